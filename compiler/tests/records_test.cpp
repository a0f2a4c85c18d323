// The compiler records: ids, allocation kinds, GEMM data types, errors, texts, shared kernel
// commands and lowered steps.
#include <gtest/gtest.h>

#include <cstdint>
#include <unordered_set>

#include "quarn/compiler/error.hpp"
#include "quarn/compiler/gemm.hpp"
#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"

namespace quarn::compiler {
namespace {

// Checks the compiler records one behaviour at a time: which AllocationKind variants carry a home
// address, and how kinds and ids print. It also covers the weight element size of each GEMM data
// type, id equality, ordering and hashing, and CompileError display text, debug text and cause.
// The Text type's constant or owned storage is checked too. Kernel-command handles are shared by
// copies and duplicated only by make_unique_command. Lowered steps are checked for their phase and
// for reading through to the kernel command they hold.
TEST(AllocationKind, HomeAddressAndDebugText) {
  EXPECT_TRUE(AllocationKind{AllocationKind::Home{}}.has_home_address());
  EXPECT_TRUE(AllocationKind{AllocationKind::HomeAlias{TensorId{3}}}.has_home_address());
  EXPECT_FALSE(AllocationKind{AllocationKind::ExchangeStaging{9}}.has_home_address());
  EXPECT_EQ(debug_string(AllocationKind{AllocationKind::Home{}}), "Home");
  EXPECT_EQ(debug_string(AllocationKind{AllocationKind::HomeAlias{TensorId{7}}}),
            "HomeAlias { source: TensorId(7) }");
  EXPECT_EQ(debug_string(AllocationKind{AllocationKind::ExchangeStaging{3}}),
            "ExchangeStaging { phase: 3 }");
  EXPECT_EQ(debug_string(TensorId{7}), "TensorId(7)");
}

// F16F8Weights and F8F143 use one-byte weights whatever their parameters; F16 takes 2 bytes and
// F32 takes 4.
TEST(GemmDataType, WeightElementBytes) {
  EXPECT_EQ(GemmDataType{GemmDataType::F16{}}.weight_element_bytes(), 2u);
  EXPECT_EQ(GemmDataType{GemmDataType::F16F8Weights{-3}}.weight_element_bytes(), 1u);
  EXPECT_EQ((GemmDataType{GemmDataType::F8F143{5, -7}}.weight_element_bytes()), 1u);
  EXPECT_EQ(GemmDataType{GemmDataType::F32{}}.weight_element_bytes(), 4u);
}

TEST(Ids, CompareAndHashAsTheirNumber) {
  EXPECT_EQ(TensorId{7}, TensorId{7});
  EXPECT_LT(TensorId{6}, TensorId{7});
  // The duplicate TensorId{1} collapses, so hashing and equality follow the number.
  std::unordered_set<TensorId> set{TensorId{1}, TensorId{1}, TensorId{2}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(CompileError, DisplayDebugAndCause) {
  const CompileError memory = CompileError::Memory{"no room"};
  EXPECT_EQ(to_string(memory), "SRAM allocation failed: no room");
  EXPECT_EQ(debug_string(memory), "Memory(\"no room\")");
  EXPECT_EQ(memory.cause(), nullptr);

  const CompileError graph = CompileError::Graph{"cycle"};
  EXPECT_EQ(to_string(graph), "invalid graph: cycle");
  EXPECT_EQ(graph.cause(), nullptr);

  // Only the Exchange error has a cause. Its text is the outer message with the prefix removed.
  const CompileError exchange =
      CompileError::Exchange{exchange::ExchangeError{exchange::ExchangeError::DuplicateTile{}}};
  EXPECT_EQ(to_string(exchange), "exchange lowering failed: exchange endpoints must be distinct");
  EXPECT_EQ(debug_string(exchange), "Exchange(DuplicateTile)");
  ASSERT_NE(exchange.cause(), nullptr);
  EXPECT_EQ(exchange::to_string(*exchange.cause()), "exchange endpoints must be distinct");
}

TEST(Text, ConstantOrOwnedComparesByContent) {
  const Text constant = "add_f16";
  const Text owned = std::string("add_f16");
  EXPECT_TRUE(constant.is_constant());
  EXPECT_FALSE(owned.is_constant());
  EXPECT_EQ(constant, owned);
  const Text copy = constant;
  EXPECT_TRUE(copy.is_constant());
  EXPECT_EQ(copy.view().data(), constant.view().data());  // the name is not copied
  // shape_text joins the dimensions with 'x'.
  EXPECT_EQ(shape_text({4, 8, 16}), "4x8x16");
}

// Shared fixture with tile 1, output tensor 3, inputs 1 and 2, the single argument 7, an add_f16
// specialization and a label.
KernelCommand add_command() {
  return KernelCommand{
      .tile = 1,
      .output = TensorId{3},
      .inputs = {TensorId{1}, TensorId{2}},
      .arguments = {7},
      .specialization =
          {.operation = "add_f16", .shape = {64}, .worker_count = 6, .role = "", .alignment = 8},
      .metadata = {{"label", "residual"}},
  };
}

TEST(KernelCommand, CopiedPhasesShareCommandsUntilMadeUnique) {
  Phase::Compute first{OpId{0}, {make_kernel_command(add_command())}};
  Phase::Compute second = first;
  EXPECT_EQ(first.commands[0], second.commands[0]);  // the same record, not a copy

  // The record is shared, so make_unique_command gives second its own copy before the change, and
  // first keeps argument 7.
  KernelCommand& changed = make_unique_command(second.commands[0]);
  changed.arguments = {9};
  EXPECT_NE(first.commands[0], second.commands[0]);
  EXPECT_EQ(first.commands[0]->arguments, std::vector<std::uint32_t>{7});
  EXPECT_EQ(second.commands[0]->arguments, std::vector<std::uint32_t>{9});

  // The only handle is changed in place.
  const KernelCommand* before = second.commands[0].get();
  make_unique_command(second.commands[0]).arguments = {10};
  EXPECT_EQ(second.commands[0].get(), before);
}

LoweredTileStep compute_step(std::size_t phase, KernelCommandHandle command) {
  return LoweredTileStep::Compute{LoweredComputeCommand{
      .op = OpId{4},
      .phase = phase,
      .command = std::move(command),
      .output_address = 0x80000,
      .input_addresses = {0x50000, 0x60000},
  }};
}

TEST(LoweredTileStep, PhaseOfEachKind) {
  // Exchange keeps its phase in its first field, IdleCompute in its second, and a compute step in
  // its phase member.
  EXPECT_EQ(lowered_step_phase(LoweredTileStep::Exchange{4, 2, make_exchange_row({1, 2})}), 4u);
  EXPECT_EQ(lowered_step_phase(LoweredTileStep::IdleCompute{OpId{9}, 6}), 6u);
  EXPECT_EQ(lowered_step_phase(compute_step(3, make_kernel_command(add_command()))), 3u);
}

TEST(LoweredComputeCommand, ReadsThroughToTheKernelCommand) {
  const LoweredTileStep step = compute_step(5, make_kernel_command(add_command()));
  // The accessors such as tile() and inputs() forward to the kernel record, while the input and
  // output addresses live on the lowered command itself.
  const LoweredComputeCommand& lowered = *std::get<LoweredTileStep::Compute>(step).command;
  EXPECT_EQ(lowered.tile(), 1u);
  EXPECT_EQ(lowered.output(), TensorId{3});
  EXPECT_EQ(lowered.inputs(), (std::vector<TensorId>{TensorId{1}, TensorId{2}}));
  EXPECT_EQ(lowered.arguments(), std::vector<std::uint32_t>{7});
  EXPECT_EQ(lowered.specialization().operation, "add_f16");
  EXPECT_EQ(lowered.metadata().at("label"), "residual");
  EXPECT_EQ(lowered.input_addresses[0], 0x50000u);
  EXPECT_EQ(lowered.input_addresses[1], 0x60000u);

  // A copied step shares the command; making the copy's command unique leaves the first alone.
  LoweredTileStep copy = step;
  auto& copied = *std::get<LoweredTileStep::Compute>(copy).command;
  // The copied step holds its own LoweredComputeCommand, but its kernel handle points at the same
  // record. That sharing is what make_unique_command splits below.
  EXPECT_EQ(copied.command, lowered.command);
  make_unique_command(copied.command).inputs = {TensorId{8}};
  EXPECT_EQ(lowered.inputs(), (std::vector<TensorId>{TensorId{1}, TensorId{2}}));
  EXPECT_EQ(copied.inputs(), std::vector<TensorId>{TensorId{8}});
}

}  // namespace
}  // namespace quarn::compiler
