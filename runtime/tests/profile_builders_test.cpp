// The step profile builders, each on its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/runtime/profile/builders.hpp"
#include "quarn/test_support/internal_error.hpp"
#include "quarn/test_support/records.hpp"

namespace {

using namespace quarn;
using compiler::KernelCommand;
using compiler::KernelCommandHandle;
using compiler::Metadata;
using compiler::OpId;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;
using compiler::Transfer;
using package::ProfileStep;
using package::ProfileStepKind;
using quarn::test_support::compute_phase;
using quarn::test_support::exchange_phase;
using quarn::test_support::profiled_command;
using quarn::test_support::transfer;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattens a step's metadata into name/value pairs in stored order, so a test can compare the
// whole list, order included, with one EXPECT_EQ.
Entries entries(const ProfileStep& step) {
  Entries out;
  for (const auto& entry : step.metadata) out.emplace_back(entry.name, entry.value);
  return out;
}

// The GEMM call of an inner block, lowered in phase 7.
compiler::LoweredComputeCommand gemm_call(Metadata metadata, std::string role) {
  // Each field set here reappears as a metadata entry in the first test below: the specialization
  // gives role, shape, worker_count and alignment, the tensors give the output and input entries,
  // and the arguments give argument_N.
  KernelCommand c;
  c.tile = 0;
  c.output = TensorId{11};
  c.inputs = {TensorId{9}, TensorId{10}};
  c.arguments = {64};
  c.specialization.operation = "gemm_f32_accumulate";
  c.specialization.shape = {64, 64, 64};
  c.specialization.worker_count = 6;
  c.specialization.role = std::move(role);
  c.specialization.alignment = 32;
  c.metadata = std::move(metadata);
  compiler::LoweredComputeCommand lowered;
  lowered.op = OpId{3};
  lowered.phase = 7;
  // The command is held through a handle; the input-pairing test gets a mutable reference to it
  // with make_unique_command before changing its inputs.
  lowered.command = compiler::make_kernel_command(std::move(c));
  // Addresses are written in hexadecimal in the metadata, so this becomes "0x80000", and the two
  // input addresses pair with inputs 9 and 10 by position.
  lowered.output_address = 0x80000;
  lowered.input_addresses = {0x50000, 0x54000};
  return lowered;
}

// The expected list fixes the order: specialization entries first, with shape joined by 'x', then
// output tensor and address, then each input's tensor and address, then arguments, and the
// command's own metadata last in its given order. The label becomes the operation and also stays
// in the metadata. Epoch is 0 because this builder takes no epoch.
TEST(ComputeProfileStep, GemmCommandListsItsMetadataInOrder) {
  // The first argument is the local index stored in the step; the phase comes from the lowered
  // command.
  const auto step = runtime::compute_profile_step(
      8, gemm_call({{"label", "GEMM block (2, 5) inner block 3"}, {"output_block_row", "2"}},
                   "inner-block-3"));
  EXPECT_EQ(step.operation, "GEMM block (2, 5) inner block 3");
  EXPECT_EQ(step.kernel, "gemm_f32_accumulate");
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.local_index, 8u);
  EXPECT_EQ(step.phase, 7u);
  EXPECT_EQ(step.epoch, 0u);
  EXPECT_EQ(entries(step), (Entries{
                               {"role", "inner-block-3"},
                               {"shape", "64x64x64"},
                               {"worker_count", "6"},
                               {"alignment", "32"},
                               {"output_tensor", "11"},
                               {"output_address", "0x80000"},
                               {"input_0_tensor", "9"},
                               {"input_0_address", "0x50000"},
                               {"input_1_tensor", "10"},
                               {"input_1_address", "0x54000"},
                               {"argument_0", "64"},
                               {"label", "GEMM block (2, 5) inner block 3"},
                               {"output_block_row", "2"},
                           }));
}

// With no label the operation is built from the kernel name, with the role in parentheses only
// when the role is non-empty.
TEST(ComputeProfileStep, OperationFallsBackToKernelAndRole) {
  EXPECT_EQ(runtime::compute_profile_step(0, gemm_call({}, "inner-block-3")).operation,
            "gemm_f32_accumulate (inner-block-3)");
  EXPECT_EQ(runtime::compute_profile_step(0, gemm_call({}, "")).operation, "gemm_f32_accumulate");
}

// Input 12 is added with no matching address, so only indices below the shorter of the two lists
// are listed: inputs 0 and 1 appear, and tensor 12 appears nowhere.
TEST(ComputeProfileStep, PairsInputsWithAddressesUpToTheShorterList) {
  auto lowered = gemm_call({}, "");
  // The mutable reference is what lets the test append a third input to the command held by
  // lowered.
  auto& c = compiler::make_unique_command(lowered.command);
  c.inputs.push_back(TensorId{12});
  // A zero address is still listed, formatted as 0x0.
  lowered.output_address = 0;
  const auto step = runtime::compute_profile_step(0, lowered);
  Entries inputs;
  for (const auto& [name, value] : entries(step)) {
    if (name.starts_with("input_")) inputs.emplace_back(name, value);
  }
  EXPECT_EQ(inputs, (Entries{{"input_0_tensor", "9"},
                             {"input_0_address", "0x50000"},
                             {"input_1_tensor", "10"},
                             {"input_1_address", "0x54000"}}));
  // Index 5 is output_address because role, shape, worker_count, alignment and output_tensor take
  // positions 0 to 4.
  EXPECT_EQ(entries(step)[5], (std::pair<std::string, std::string>{"output_address", "0x0"}));
}

// Indices arrive as std::size_t but are stored in 32 bits: (1 << 32) + 5 keeps 5, (1 << 32) + 9
// keeps 9, and an epoch of (3 << 32) + 2 keeps 2.
TEST(ComputeProfileStep, StoresLowThirtyTwoBitsOfIndices) {
  auto lowered = gemm_call({}, "");
  lowered.phase = (std::size_t{1} << 32) + 9;
  const auto step = runtime::compute_profile_step((std::size_t{1} << 32) + 5, lowered);
  EXPECT_EQ(step.local_index, 5u);
  EXPECT_EQ(step.phase, 9u);

  Schedule schedule;
  schedule.phases = {exchange_phase()};
  // After the schedule the arguments are tile, local index, phase, epoch and whether the tile is
  // active, as the exchange tests below show.
  const auto sync =
      runtime::synchronization_profile_step(schedule, 0, 0, 0, (std::size_t{3} << 32) + 2, true);
  EXPECT_EQ(sync.epoch, 2u);
}

// Tile 7 owns two of the phase's commands; the step describes the first of them, ignores the
// second one's label, and counts both in active_commands. The label becomes the operation and,
// unlike in compute_profile_step, is not repeated in the metadata.
TEST(PhaseComputeProfileStep, DescribesTheTilesFirstCommand) {
  Schedule schedule;
  schedule.phases = {
      compute_phase(1, {profiled_command(3, "add_u32", "elementwise", {64}),
                        profiled_command(7, "gelu_c16_to_a8", "activation", {64, 64},
                                         {{"label", "layer 3 GeLU"}, {"layer", "3"}}),
                        profiled_command(7, "gelu_c16_to_a8", "activation", {64, 64},
                                         {{"label", "second command"}, {"layer", "3"}})})};
  // Arguments are tile 7, local index 4 and phase 0.
  const auto step = runtime::phase_compute_profile_step(schedule, 7, 4, 0);
  EXPECT_EQ(step.operation, "layer 3 GeLU");
  EXPECT_EQ(step.kernel, "gelu_c16_to_a8");
  EXPECT_EQ(step.kind, ProfileStepKind::Compute);
  EXPECT_EQ(step.local_index, 4u);
  EXPECT_EQ(entries(step), (Entries{{"role", "activation"},
                                    {"shape", "64x64"},
                                    {"worker_count", "6"},
                                    {"active_commands", "2"},
                                    {"layer", "3"}}));

  // Without a label the operation is the kernel name alone, with no role.
  EXPECT_EQ(runtime::phase_compute_profile_step(schedule, 3, 0, 0).operation, "add_u32");
}

// Tile 2 has no command in the phase, so the builder returns the same step as
// idle_compute_profile_step called with the phase's own op id 1 and the same local index.
TEST(PhaseComputeProfileStep, TileWithoutCommandsIsIdle) {
  Schedule schedule;
  schedule.phases = {compute_phase(1, {profiled_command(3, "add_u32", "elementwise", {64})})};
  const auto step = runtime::phase_compute_profile_step(schedule, 0, 2, 0);
  EXPECT_EQ(step, runtime::idle_compute_profile_step(schedule, 2, OpId{1}, 0));
  EXPECT_EQ(step.kind, ProfileStepKind::Idle);
  // Idle steps name the scheduled kernel and role from the phase's commands, and leave kernel
  // empty because the tile runs none.
  EXPECT_EQ(step.operation, "idle during add_u32 (elementwise)");
  EXPECT_EQ(step.kernel, "");
  EXPECT_EQ(entries(step), (Entries{{"active", "false"},
                                    {"scheduled_kernel", "add_u32"},
                                    {"scheduled_role", "elementwise"},
                                    {"scheduled_shape", "64"}}));
}

// The compute builder requires a compute phase and throws std::logic_error otherwise; the try
// block checks the exact message, not only the type.
TEST(PhaseComputeProfileStep, ExchangePhaseIsAnInternalError) {
  Schedule schedule;
  schedule.phases = {exchange_phase()};
  try {
    (void)runtime::phase_compute_profile_step(schedule, 0, 0, 0);
    FAIL() << "expected an internal error";
  } catch (const std::logic_error& error) {
    EXPECT_STREQ(error.what(), "expected a compute phase");
  }
}

// Each builder checks the phase index against the schedule's phase count, so phase 1 or 5 of a
// one-phase schedule fails with the same message in all three.
TEST(BuildersTest, PhaseOutsideTheScheduleIsAnInternalError) {
  Schedule schedule;
  schedule.phases = {exchange_phase()};
  using quarn::test_support::internal_error_text;
  EXPECT_EQ(internal_error_text(
                [&] { return runtime::idle_compute_profile_step(schedule, 0, OpId{0}, 1); }),
            "profile step phase 1 is outside the schedule's 1 phases");
  EXPECT_EQ(internal_error_text(
                [&] { return runtime::exchange_profile_step(schedule, 0, 0, 5, 0, true); }),
            "profile step phase 5 is outside the schedule's 1 phases");
  EXPECT_EQ(
      internal_error_text([&] { return runtime::phase_compute_profile_step(schedule, 0, 0, 1); }),
      "profile step phase 1 is outside the schedule's 1 phases");
}

// Three commands share kernel add_u32; only entries that every command holds with the same value
// survive, so layer 3 is listed, part is dropped because the third command lacks it, and label is
// dropped because its values differ.
TEST(IdleComputeProfileStep, ListsOnlyMetadataAllCommandsShare) {
  Schedule schedule;
  schedule.phases = {compute_phase(
      4, {profiled_command(1, "add_u32", "", {64}, {{"label", "a"}, {"layer", "3"}, {"part", "x"}}),
          profiled_command(2, "add_u32", "", {64}, {{"label", "b"}, {"layer", "3"}, {"part", "y"}}),
          profiled_command(3, "add_u32", "", {64}, {{"label", "c"}, {"layer", "3"}})})};
  const auto step = runtime::idle_compute_profile_step(schedule, 0, OpId{4}, 0);
  // Unlike the compute fallback, the idle name keeps the parentheses even when the role is empty.
  EXPECT_EQ(step.operation, "idle during add_u32 ()");
  EXPECT_EQ(entries(step), (Entries{{"active", "false"},
                                    {"scheduled_kernel", "add_u32"},
                                    {"scheduled_role", ""},
                                    {"scheduled_shape", "64"},
                                    {"layer", "3"}}));
}

// Phase 0 is an exchange phase and phase 1 a compute phase without commands; in both there is no
// command to describe, so the name uses the op id passed in and metadata holds only active=false.
TEST(IdleComputeProfileStep, WithoutCommandsNamesTheOp) {
  Schedule schedule;
  schedule.phases = {exchange_phase(), compute_phase(5, {})};
  for (std::size_t phase : {0u, 1u}) {
    const auto step = runtime::idle_compute_profile_step(schedule, 3, OpId{2}, phase);
    EXPECT_EQ(step.operation, "idle compute op 2");
    EXPECT_EQ(entries(step), (Entries{{"active", "false"}}));
    // The phase given is stored as the step's phase even when it is not a compute phase.
    EXPECT_EQ(step.phase, phase);
    EXPECT_EQ(step.kind, ProfileStepKind::Idle);
  }
}

// The one transfer runs from tile 1 to tile 2, so tile 0 neither sends nor receives and all counts
// are zero; no phase follows, so the name falls back to the phase index.
TEST(ExchangeProfileStep, WithoutFollowingComputePhase) {
  Schedule schedule;
  schedule.phases = {exchange_phase({transfer(1, 2, 4, 16)})};
  const auto step = runtime::exchange_profile_step(schedule, 0, 3, 0, 1, false);
  EXPECT_EQ(step.operation, "exchange phase 0");
  EXPECT_EQ(step.kind, ProfileStepKind::Exchange);
  EXPECT_EQ(step.kernel, "");
  EXPECT_EQ(step.epoch, 1u);
  EXPECT_EQ(entries(step), (Entries{{"active", "false"},
                                    {"send_count", "0"},
                                    {"receive_count", "0"},
                                    {"send_bytes", "0"},
                                    {"receive_bytes", "0"}}));

  // The synchronization step uses the same naming as the exchange step but carries no transfer
  // counts.
  const auto sync = runtime::synchronization_profile_step(schedule, 0, 3, 0, 1, false);
  EXPECT_EQ(sync.operation, "sync before exchange phase 0");
  EXPECT_EQ(sync.kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(entries(sync), (Entries{{"active", "false"}}));
  EXPECT_EQ(sync.epoch, 1u);
  EXPECT_EQ(sync.local_index, 3u);
}

// transfer takes source tile, destination tile, tensor and bytes. Tile 5 sends two (to 2, and to
// itself) and receives two (from 3, and from itself). Totals are summed without 32-bit wrap: 16 +
// 4294967295 = 4294967311 sent and 32 + 4294967295 = 4294967327 received.
TEST(ExchangeProfileStep, ListsTransfersAndCompactionKeepsTotals) {
  Schedule schedule;
  schedule.phases = {exchange_phase({transfer(5, 2, 4, 16), transfer(3, 5, 7, 32),
                                     transfer(5, 5, 8, UINT32_MAX), transfer(1, 2, 9, 8)})};
  auto step = runtime::exchange_profile_step(schedule, 5, 0, 0, 0, true);
  // Counts and byte totals come first, then one send_N entry per send and one receive_N entry per
  // receive, each in transfer order.
  EXPECT_EQ(entries(step), (Entries{{"active", "true"},
                                    {"send_count", "2"},
                                    {"receive_count", "2"},
                                    {"send_bytes", "4294967311"},
                                    {"receive_bytes", "4294967327"},
                                    {"send_0", "tensor=4,destination_tile=2,bytes=16"},
                                    {"send_1", "tensor=8,destination_tile=5,bytes=4294967295"},
                                    {"receive_0", "tensor=7,source_tile=3,bytes=32"},
                                    {"receive_1", "tensor=8,source_tile=5,bytes=4294967295"}}));
  // Compaction removes the per-transfer entries and keeps the first five; restoring the metadata
  // afterwards shows no other field changed.
  const auto before = step;
  runtime::compact_exchange_profile(step);
  EXPECT_EQ(entries(step), (Entries{{"active", "true"},
                                    {"send_count", "2"},
                                    {"receive_count", "2"},
                                    {"send_bytes", "4294967311"},
                                    {"receive_bytes", "4294967327"}}));
  step.metadata = before.metadata;
  EXPECT_EQ(step, before);
}

// Phase 1 follows the exchange and holds commands for tiles 4 and 2. A tile with its own command
// there is described by that command; any other tile falls back to the phase's first command.
TEST(ExchangeProfileStep, NextCommandPrefersTheTilesOwn) {
  Schedule schedule;
  schedule.phases = {
      exchange_phase(),
      compute_phase(1, {profiled_command(4, "add_u32", "elementwise", {64}),
                        profiled_command(2, "gelu_c16_to_a8", "activation", {64},
                                         {{"label", "x"}, {"layer", "3"}, {"a_key", "v"}})})};
  const auto own = runtime::exchange_profile_step(schedule, 2, 0, 0, 0, true);
  // The next command's metadata is listed with a next_ prefix and without its label, and
  // next_a_key comes before next_layer although the command gives them in the other order.
  EXPECT_EQ(own.operation, "exchange for gelu_c16_to_a8 (activation)");
  EXPECT_THAT(
      entries(own),
      testing::ElementsAre(testing::Pair("active", "true"), testing::Pair("send_count", "0"),
                           testing::Pair("receive_count", "0"), testing::Pair("send_bytes", "0"),
                           testing::Pair("receive_bytes", "0"),
                           testing::Pair("next_kernel", "gelu_c16_to_a8"),
                           testing::Pair("next_role", "activation"),
                           testing::Pair("next_a_key", "v"), testing::Pair("next_layer", "3")));

  const auto other = runtime::exchange_profile_step(schedule, 9, 0, 0, 0, true);
  EXPECT_EQ(other.operation, "exchange for add_u32 (elementwise)");
  // The fallback command has no metadata, so next_role ends the list.
  EXPECT_EQ(entries(other).back(),
            (std::pair<std::string, std::string>{"next_role", "elementwise"}));

  // The synchronization step names the same next command but lists only next_kernel, next_role and
  // next_layer, not next_a_key.
  const auto sync = runtime::synchronization_profile_step(schedule, 2, 0, 0, 0, true);
  EXPECT_EQ(sync.operation, "sync before exchange for gelu_c16_to_a8 (activation)");
  EXPECT_EQ(entries(sync), (Entries{{"active", "true"},
                                    {"next_kernel", "gelu_c16_to_a8"},
                                    {"next_role", "activation"},
                                    {"next_layer", "3"}}));

  // With no send_ or receive_ entries, compaction leaves the step unchanged, next_ entries
  // included.
  auto compacted = own;
  runtime::compact_exchange_profile(compacted);
  EXPECT_EQ(compacted, own);
}

// Phase 0 is followed by a compute phase with no commands and phase 2 by another exchange phase,
// so neither has a next command and both fall back to "exchange phase N".
TEST(ExchangeProfileStep, NoNextCommandAfterAnEmptyOrExchangePhase) {
  Schedule schedule;
  schedule.phases = {exchange_phase(), compute_phase(1, {}), exchange_phase(), exchange_phase()};
  EXPECT_EQ(runtime::exchange_profile_step(schedule, 0, 0, 0, 0, true).operation,
            "exchange phase 0");
  EXPECT_EQ(runtime::exchange_profile_step(schedule, 0, 0, 2, 0, true).operation,
            "exchange phase 2");
  // Called on a compute phase, the step lists no transfers.
  EXPECT_EQ(runtime::exchange_profile_step(schedule, 0, 0, 1, 0, true).metadata.size(), 5u);
}

}  // namespace
