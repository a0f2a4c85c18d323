// Internal errors that only a broken caller reaches: each throws `std::logic_error` with its text.
#include <gtest/gtest.h>

#include <string>

#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/runtime/profile/builders.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"
#include "quarn/runtime/siglip/residual_fusion.hpp"
#include "quarn/runtime/static_codegen/planner.hpp"
#include "quarn/runtime/static_codegen/run_tables.hpp"
#include "quarn/test_support/internal_error.hpp"
#include "static_codegen_fixtures.hpp"

namespace {

using namespace quarn;
using compiler::Phase;
using quarn::test_support::internal_error_text;

TEST(BadInput, LoweredComputeCommandWithoutKernelCommand) {
  // The command carries nullptr where its kernel command belongs, so building the profile step for
  // it throws before anything else is read.
  const compiler::LoweredComputeCommand command{compiler::OpId{1}, 0, nullptr, 0x4C000, {}};
  EXPECT_EQ(internal_error_text([&] { return runtime::compute_profile_step(0, command); }),
            "lowered compute command without a kernel command");
}

// The static code planners read a call's operation and arguments through its handle: a call
// without one is the same internal error as in the profile builders, wherever it sits.
TEST(BadInput, StaticCodePlannersRefuseACallWithoutKernelCommand) {
  using namespace runtime::static_codegen;
  using namespace runtime::static_codegen::test_fixtures;
  // Takes the step by value, clears the kernel command its compute part points to, and hands the
  // step back to be pushed in the call's place.
  const auto without_command = [](LoweredTileStep step) {
    std::get<LoweredTileStep::Compute>(step).command->command = nullptr;
    return step;
  };
  // Exchange/accumulate pairs that would form a run, with the handle gone at call `broken`.
  const auto pairs = [&](std::size_t broken) {
    std::vector<LoweredTileStep> steps;
    for (std::size_t i = 0; i < 3; ++i) {
      // Exchange steps take even ids and calls odd ids, so the six steps alternate as three
      // exchange/accumulate pairs, each exchange with the same row as `rows` below.
      steps.push_back(test_fixtures::exchange(2 * i, {0x40C00001}));
      auto call = compute(2 * i + 1, "gemm_f16_accumulate", {0x50000, 0x54000});
      steps.push_back(i == broken ? without_command(std::move(call)) : std::move(call));
    }
    return program_of(std::move(steps));
  };
  // One entry per pair, 0x20 apart, for the three pairs.
  const std::vector<std::uint32_t> plans{0x52000, 0x52020, 0x52040};
  const std::vector<std::vector<std::uint32_t>> rows(3, std::vector<std::uint32_t>{0x40C00001});
  // One region, "layer", whose three repeats are steps [0,2), [2,4) and [4,6), one
  // exchange/accumulate pair each.
  const std::vector<runtime::StaticTemplateRegion> regions{{"layer", {{0, 2}, {2, 4}, {4, 6}}}};
  // The broken call is tried first, in the middle and last, so each position reaches the same
  // error.
  for (const std::size_t broken : {0u, 1u, 2u}) {
    SCOPED_TRACE(broken);
    const auto program = pairs(broken);
    EXPECT_EQ(internal_error_text(
                  [&] { return plan_exchange_compute_runs(program, plans, 0x53000, true); }),
              "lowered compute command without a kernel command");
    EXPECT_EQ(internal_error_text([&] {
                return plan_static_templates(program, plans, rows, {}, regions, 0x53000, true);
              }),
              "lowered compute command without a kernel command");
  }
  // Only the copy loses its kernel command, so the comparison meets one whole call and one broken
  // one.
  const auto call = command(1, "add", {0x50000});
  auto broken = call;
  broken.command = nullptr;
  EXPECT_EQ(internal_error_text([&] { return same_compute_abi(call, broken); }),
            "lowered compute command without a kernel command");
  TemplateRecords records(2);
  // The second list holds the broken call.
  const std::vector<TemplateCallList> calls{{&call}, {&broken}};
  EXPECT_EQ(internal_error_text(
                [&] { return plan_template_compute_step(calls, 0, records, "layer", 0); }),
            "lowered compute command without a kernel command");
}

TEST(BadInput, GranularityOutsideTheEnumeration) {
  // 7 is cast past the enumerators, so to_string throws instead of returning a name.
  EXPECT_EQ(internal_error_text(
                [] { return runtime::to_string(static_cast<runtime::ProfileGranularity>(7)); }),
            "unknown profile granularity");
}

TEST(BadInput, NullKernelCommandInATerminalAddPhase) {
  // The add phase is the last one and its only command is null.
  compiler::Schedule schedule;
  schedule.phases = {Phase::Exchange{},
                     Phase::Compute{.op = compiler::OpId{1}, .commands = {nullptr}}};
  EXPECT_EQ(
      internal_error_text([&] { return runtime::siglip::defer_terminal_residual_add(schedule); }),
      "compute phase holds a null kernel command");
  // After the throw, the schedule still holds both of its phases.
  EXPECT_EQ(schedule.phases.size(), 2u);
}

}  // namespace
