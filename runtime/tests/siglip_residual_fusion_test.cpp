// Deferral of a terminal residual addition and its fusion into the next affine LayerNorm.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarn/compiler/kernel_command.hpp"
#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/runtime/siglip/residual_fusion.hpp"
#include "quarn/test_support/records.hpp"

namespace {

using namespace quarn::compiler;
using quarn::runtime::siglip::defer_terminal_residual_add;
using quarn::runtime::siglip::DeferredResidualAdd;
using quarn::runtime::siglip::fuse_deferred_residual_into_layer_norm;
using quarn::test_support::allocation;
using quarn::test_support::command;

// Wraps a plain number as a TensorId, so the cases below can name the fixture's tensors 1 to 4 by
// number.
TensorId T(std::size_t n) {
  return TensorId{n};
}

// The residual addition of the example layer: tensor 1 += tensor 2 on tile 0.
KernelCommandHandle add_command() {
  // The output is tensor 1 and the first input is also tensor 1. This in-place form is what the
  // deferral tests accept, and the rejection test breaks exactly this input layout.
  KernelCommand c;
  c.tile = 0;
  c.output = T(1);
  c.inputs = {T(1), T(2)};
  c.arguments = {1, 16, 1};
  // Shape {1, 16}, six workers and alignment 8 are the values the first test also gives its
  // LayerNorm command.
  c.specialization = SpecializationKey{
      .operation = "add_f16", .shape = {1, 16}, .worker_count = 6, .role = "", .alignment = 8};
  return make_kernel_command(std::move(c));
}

// The op defaults to 1. The first test passes 5 so that it can check that fusion keeps the phase's
// op.
Phase compute(std::vector<KernelCommandHandle> commands, std::size_t op = 1) {
  return Phase::Compute{.op = OpId{op}, .commands = std::move(commands)};
}
// An exchange with no transfers. In the expectations below, only this kind of exchange directly
// before the final addition phase lets the addition be deferred.
Phase empty_exchange() {
  return Phase::Exchange{};
}
// Carries one transfer, which is why "preceded by a moving exchange" defers nothing.
Phase moving_exchange() {
  return Phase::Exchange{.transfers = {quarn::test_support::transfer(0, 1, 3, 32)}};
}

// Tensors 1 to 4 at home on tiles 0 and 1, live from phase 0 to the end, and no phases.
Schedule two_tile_schedule() {
  // Each tensor t gets 32 bytes at 0x60000 + t * 0x100 on both tiles, for example tensor 2 at
  // 0x60200. Every source is therefore colocated with any LayerNorm unless a case replaces these
  // allocations.
  Schedule s;
  s.tile_count = 2;
  for (std::uint16_t tile = 0; tile < 2; ++tile) {
    for (std::size_t t = 1; t <= 4; ++t) {
      s.allocations.push_back(
          allocation(t, tile, static_cast<std::uint32_t>(0x60000 + t * 0x100), 32));
    }
  }
  return s;
}

// The handles of every compute command, to check that nothing was replaced.
std::vector<const KernelCommand*> handles(const Schedule& s) {
  // Collects raw record pointers. Comparing them before and after shows whether a command was
  // swapped for a new record, even one whose contents compare equal.
  std::vector<const KernelCommand*> out;
  for (const auto& phase : s.phases) {
    if (const auto* c = std::get_if<Phase::Compute>(&phase)) {
      for (const auto& h : c->commands) out.push_back(h.get());
    }
  }
  return out;
}

// std::get throws std::bad_variant_access if the indexed phase is an exchange, so callers pass
// only indices of compute phases.
const KernelCommand& command_at(const Schedule& s, std::size_t phase, std::size_t index) {
  return *std::get<Phase::Compute>(s.phases[phase]).commands[index];
}

TEST(SiglipResidualFusion, DefersTheTerminalAdditionAndFusesItIntoTheNextLayerNorm) {
  Schedule s = two_tile_schedule();
  // Shrinks the fixture to tile 0 alone, to match the single addition command on that tile.
  s.tile_count = 1;
  std::erase_if(s.allocations, [](const Allocation& a) { return a.tile != 0; });
  s.phases = {empty_exchange(), compute({add_command()})};
  // Saved so that both deferral and fusion can be checked to leave the allocations untouched.
  const auto allocations = s.allocations;

  // The outer result carries errors. The inner optional is empty when nothing is deferred; here it
  // holds the source pairs taken from the addition.
  auto deferred = defer_terminal_residual_add(s);
  ASSERT_TRUE(deferred.has_value()) << deferred.error().message;
  ASSERT_TRUE(deferred->has_value());
  EXPECT_EQ((*deferred)->sources, (std::vector<std::pair<TensorId, TensorId>>{{T(1), T(2)}}));
  // Deferral removes both the empty exchange and the addition phase, leaving no phases.
  EXPECT_TRUE(s.phases.empty());
  EXPECT_EQ(s.allocations, allocations);

  // The arguments and metadata set below are expected to survive fusion unchanged, apart from the
  // label.
  KernelCommand layer_norm = *command(0, "layer_norm_affine_f16", 4, {1, 3});
  layer_norm.arguments = {7, 9};
  layer_norm.specialization.shape = {1, 16};
  layer_norm.specialization.worker_count = 6;
  layer_norm.specialization.alignment = 8;
  layer_norm.metadata = {{"label", "ln_1"}, {"output_block_row", "0"}};
  s.phases = {empty_exchange(), compute({make_kernel_command(layer_norm)}, 5)};

  // The deferred source, tensor 2, is expected right after the LayerNorm's first input, tensor 1,
  // so inputs {1, 3} become {1, 2, 3}. The operation gains the "add_" prefix, the role becomes
  // "add-and-normalize", and output_block_row stays in the metadata.
  const auto fused = fuse_deferred_residual_into_layer_norm(s, 0, std::move(**deferred));
  ASSERT_TRUE(fused.has_value()) << fused.error().message;
  KernelCommand expected = layer_norm;
  expected.inputs = {T(1), T(2), T(3)};
  expected.specialization.operation = "add_layer_norm_affine_f16";
  expected.specialization.role = "add-and-normalize";
  expected.metadata["label"] = "fused residual add and LayerNorm";
  EXPECT_EQ(command_at(s, 1, 0), expected);
  EXPECT_EQ(std::get<Phase::Compute>(s.phases[1]).op, OpId{5});
  EXPECT_EQ(s.allocations, allocations);
}

TEST(SiglipResidualFusion, LoweredHoldersOfTheCommandKeepTheUnfusedCommand) {
  Schedule s = two_tile_schedule();
  // Same inputs on tile 1. The fixture gives tile 1 its own copies of tensors 1 and 2, so this
  // command fuses as well.
  const KernelCommandHandle first = command(0, "layer_norm_affine_f16", 4, {1, 3});
  const KernelCommandHandle second = command(1, "layer_norm_affine_f16", 4, {1, 3});
  s.phases = {compute({first, second})};
  // A lowered program made from the phase shares the first command's record.
  const LoweredComputeCommand lowered{.op = OpId{1},
                                      .phase = 0,
                                      .command = first,
                                      .output_address = 0x60400,
                                      .input_addresses = {}};
  // A copy by value, so the later check compares against the original contents rather than a
  // shared record.
  const KernelCommand before = *first;

  // Two pairs match the two LayerNorm shards in count, as "counts differ" requires. Both shards
  // have tensor 1 as their first input, so both take source tensor 2.
  const auto fused = fuse_deferred_residual_into_layer_norm(
      s, 0, DeferredResidualAdd{{{T(1), T(2)}, {T(3), T(4)}}});
  ASSERT_TRUE(fused.has_value()) << fused.error().message;
  // Fusion gives the phase a new record instead of editing the shared one, so the lowered command
  // still sees the unfused operation.
  EXPECT_EQ(*lowered.command, before);
  EXPECT_EQ(lowered.specialization().operation.view(), "layer_norm_affine_f16");
  EXPECT_NE(std::get<Phase::Compute>(s.phases[0]).commands[0], first);
  EXPECT_EQ(command_at(s, 0, 0).specialization.operation.view(), "add_layer_norm_affine_f16");
  EXPECT_EQ(command_at(s, 0, 0).inputs, (std::vector{T(1), T(2), T(3)}));
  EXPECT_EQ(command_at(s, 0, 1).tile, 1);
  EXPECT_EQ(command_at(s, 0, 1).inputs, (std::vector{T(1), T(2), T(3)}));
}

// Each case's phases replace the fixture's empty phase list.
struct NotDeferredCase {
  const char* what;
  std::vector<Phase> phases;
};

TEST(SiglipResidualFusion, DefersNothingUnlessAnEmptyExchangeIsFollowedByAdditionsOnly) {
  // Deferral is expected only when the last phase is a non-empty compute phase of additions alone,
  // directly after a transfer-free exchange. Any other shape returns an empty result rather than
  // an error.
  const NotDeferredCase cases[] = {
      {"no phases", {}},
      {"last phase exchange", {empty_exchange(), compute({add_command()}), empty_exchange()}},
      {"last compute empty", {empty_exchange(), compute({})}},
      {"another kernel",
       {empty_exchange(), compute({add_command(), command(0, "gemm_f16_accumulate", 3, {1, 2})})}},
      {"preceded by compute", {compute({add_command()}), compute({add_command()})}},
      {"preceded by a moving exchange", {moving_exchange(), compute({add_command()})}},
      {"single addition phase", {compute({add_command()})}},
  };
  // A fresh fixture for each case, so no case sees changes made by an earlier one.
  for (const auto& c : cases) {
    Schedule s = two_tile_schedule();
    s.phases = c.phases;
    const Schedule before = s;
    const auto before_handles = handles(s);
    const auto deferred = defer_terminal_residual_add(s);
    ASSERT_TRUE(deferred.has_value()) << c.what << ": " << deferred.error().message;
    EXPECT_FALSE(deferred->has_value()) << c.what;
    EXPECT_EQ(s, before) << c.what;
    EXPECT_EQ(handles(s), before_handles) << c.what;
  }
}

TEST(SiglipResidualFusion, RejectsAdditionsThatDoNotUpdateTheirFirstInputInPlace) {
  // The first three break the in-place form: reversed inputs, a third input, or a missing second
  // input.
  const std::vector<std::vector<KernelCommandHandle>> phases = {
      {command(0, "add_f16", 1, {2, 1})},
      {command(0, "add_f16", 1, {1, 2, 3})},
      {command(0, "add_f16", 1, {1})},
      // A compatible command first: the whole schedule is still left as it was.
      {add_command(), command(1, "add_f16", 1, {1, 2, 3})},
  };
  // An error is expected, not an empty result. The schedule must stay as it was, even when an
  // earlier command in the phase was acceptable.
  for (const auto& commands : phases) {
    Schedule s = two_tile_schedule();
    s.phases = {empty_exchange(), compute(commands)};
    const Schedule before = s;
    const auto deferred = defer_terminal_residual_add(s);
    ASSERT_FALSE(deferred.has_value());
    EXPECT_EQ(deferred.error().message, "terminal residual add has an incompatible command ABI");
    EXPECT_EQ(s, before);
  }
}

struct FusionErrorCase {
  const char* what;
  std::vector<Phase> phases;
  // The first phase index at which the search for an all-LayerNorm phase may begin.
  std::size_t phase_start;
  DeferredResidualAdd deferred;
  std::string message;
  // Replaces the fixture's allocations when not empty.
  std::vector<Allocation> allocations = {};
};

TEST(SiglipResidualFusion, FailedFusionLeavesTheScheduleExactlyAsItWas) {
  // A single pair for one shard and two pairs for two shards, matching the shard counts the cases
  // use.
  const DeferredResidualAdd one{{{T(1), T(2)}}};
  const DeferredResidualAdd two{{{T(1), T(2)}, {T(3), T(4)}}};
  const auto ln = [](std::uint16_t tile, std::vector<std::size_t> inputs) {
    return command(tile, "layer_norm_affine_f16", 4, std::move(inputs));
  };
  const std::string no_layer_norm = "deferred residual add has no following affine LayerNorm";
  const std::string no_source = "deferred residual add has no source for a LayerNorm shard";
  const std::string not_colocated = "deferred residual source is not colocated with LayerNorm";
  // Each failure must come before any change, including the cases where an earlier shard could
  // have been fused.
  const FusionErrorCase cases[] = {
      {"no phases", {}, 0, one, no_layer_norm},
      {"mixed kernels and empty phases pass",
       {compute({ln(0, {1, 3}), command(0, "add_f16", 1, {1, 2})}), compute({}), empty_exchange()},
       0,
       one,
       no_layer_norm},
      {"LayerNorm before phase_start",
       {compute({ln(0, {1, 3})}), empty_exchange()},
       1,
       one,
       no_layer_norm},
      {"counts differ",
       {compute({ln(0, {1, 3}), ln(1, {1, 3})})},
       0,
       one,
       "deferred residual add and LayerNorm shard counts differ"},
      {"duplicate destinations",
       {compute({ln(0, {1, 3}), ln(1, {1, 3})})},
       0,
       DeferredResidualAdd{{{T(1), T(2)}, {T(1), T(3)}}},
       "deferred residual add has duplicate destination shards"},
      {"first input not a destination", {compute({ln(0, {3, 1})})}, 0, one, no_source},
      {"no inputs", {compute({ln(0, {})})}, 0, one, no_source},
      {"source only on another tile",
       {empty_exchange(), compute({ln(0, {1, 3})})},
       0,
       one,
       not_colocated,
       std::vector{allocation(1, 0, 0x60100, 32), allocation(2, 1, 0x60200, 32)}},
      {"source dead by the LayerNorm phase",
       {empty_exchange(), compute({ln(0, {1, 3})})},
       0,
       one,
       not_colocated,
       std::vector{allocation(1, 0, 0x60100, 32), allocation(2, 0, 0x60200, 32, 0, 1)}},
      {"source not yet live",
       {empty_exchange(), compute({ln(0, {1, 3})})},
       0,
       one,
       not_colocated,
       std::vector{allocation(2, 0, 0x60200, 32, 2, LIVE_TO_END)}},
      // The first command could be fused; the second fails, and neither is changed.
      {"second shard has no source", {compute({ln(0, {1, 3}), ln(1, {2, 3})})}, 0, two, no_source},
      {"second shard has no inputs", {compute({ln(0, {1, 3}), ln(1, {})})}, 0, two, no_source},
      {"second shard not colocated",
       {compute({ln(0, {1, 3}), ln(1, {3, 1})})},
       0,
       two,
       not_colocated,
       std::vector{allocation(2, 0, 0x60200, 32), allocation(2, 1, 0x60200, 32),
                   allocation(4, 0, 0x60400, 32)}},
  };
  // Checking both value equality and record identity shows that nothing was rewritten or replaced.
  for (const auto& c : cases) {
    Schedule s = two_tile_schedule();
    if (!c.allocations.empty()) s.allocations = c.allocations;
    s.phases = c.phases;
    const Schedule before = s;
    const auto before_handles = handles(s);
    const auto fused = fuse_deferred_residual_into_layer_norm(s, c.phase_start, c.deferred);
    ASSERT_FALSE(fused.has_value()) << c.what;
    EXPECT_EQ(fused.error().message, c.message) << c.what;
    EXPECT_EQ(s, before) << c.what;
    EXPECT_EQ(handles(s), before_handles) << c.what;
  }
}

TEST(SiglipResidualFusion, FusesTheFirstAllLayerNormPhaseFromPhaseStart) {
  Schedule s = two_tile_schedule();
  // One handle is reused in four phases. The unfused phases are compared against it by value
  // afterwards.
  const auto ln = command(0, "layer_norm_affine_f16", 4, {1, 3});
  // Phase 0 is before phase_start, phase 2 mixes kernels, phase 3 is the one to fuse, phase 4 is
  // a later LayerNorm that stays as it is.
  s.phases = {compute({ln}), empty_exchange(),
              compute({ln, command(0, "gemm_f16_accumulate", 3, {1, 2})}), compute({ln}),
              compute({ln})};
  // Tensor 2 is live on tile 0 only from phase 3.
  std::erase_if(s.allocations, [](const Allocation& a) { return a.tensor == T(2); });
  // Live from phase 3, the phase that is fused. Compare "source not yet live", whose start lies
  // after the LayerNorm phase and fails.
  s.allocations.push_back(allocation(2, 0, 0x60200, 32, 3, 4));

  // Phase start 1 skips phase 0. Phase 2 is passed over because a GEMM shares it, so phase 3 is
  // the first phase made only of LayerNorms, and phase 4 is left alone.
  const auto fused =
      fuse_deferred_residual_into_layer_norm(s, 1, DeferredResidualAdd{{{T(1), T(2)}}});
  ASSERT_TRUE(fused.has_value()) << fused.error().message;
  // Phases 0, 2 and 4 must still equal the original LayerNorm command.
  for (const std::size_t p : {0u, 4u}) EXPECT_EQ(command_at(s, p, 0), *ln) << p;
  EXPECT_EQ(command_at(s, 2, 0), *ln);
  EXPECT_EQ(command_at(s, 3, 0).specialization.operation.view(), "add_layer_norm_affine_f16");
  EXPECT_EQ(command_at(s, 3, 0).inputs, (std::vector{T(1), T(2), T(3)}));
}

}  // namespace
