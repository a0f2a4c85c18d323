// `profile_steps` and `append_exchange_profile` against a plain composition of the public step
// builders, one builder call per profile step, on hand-made schedules with the awkward cases
// (self transfers, null command handles, next-command metadata whose names look like the fixed
// ones, exchange phases back to back or at the end, phases revisited out of order) and on a small
// generated encoder.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/runtime/profile/builders.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"
#include "quarn/test_support/records.hpp"
#include "quarn/workload/encoder.hpp"

namespace {

using namespace quarn;
using compiler::KernelCommand;
using compiler::KernelCommandHandle;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::Metadata;
using compiler::OpId;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;
using compiler::Transfer;
using package::ProfileStep;
using package::ProfileStepKind;
using quarn::test_support::transfer;
using runtime::ProfileBoundary;
using runtime::ProfileGranularity;
using runtime::ProfileSteps;

constexpr std::uint32_t INACTIVE_WORD = 0x40C00000;

bool row_is_active(const compiler::ExchangeRow& row) {
  return !row || row->empty() || row->front() != INACTIVE_WORD;
}

// The two profile steps of the lowered exchange step at `index`, each from its own builder call.
void reference_exchange(const Schedule& schedule, const LoweredTileProgram& program,
                        std::size_t index, bool compact, std::vector<ProfileStep>& steps,
                        std::vector<ProfileBoundary>& boundaries) {
  const auto& exchange = std::get<LoweredTileStep::Exchange>(program.steps[index]);
  const bool active = row_is_active(exchange.row);
  steps.push_back(runtime::synchronization_profile_step(schedule, program.tile, steps.size(),
                                                        exchange.phase, exchange.epoch, active));
  boundaries[index].after_sync = true;
  auto step = runtime::exchange_profile_step(schedule, program.tile, steps.size(), exchange.phase,
                                             exchange.epoch, active);
  if (compact) runtime::compact_exchange_profile(step);
  steps.push_back(std::move(step));
  boundaries[index].after_step = true;
}

ProfileSteps reference_profile_steps(const Schedule& schedule, const LoweredTileProgram& program,
                                     ProfileGranularity granularity) {
  ProfileSteps result;
  result.boundaries.resize(program.steps.size());
  auto& steps = result.steps;
  if (granularity == ProfileGranularity::Step) {
    for (std::size_t i = 0; i < program.steps.size(); ++i) {
      const auto& step = program.steps[i];
      if (std::holds_alternative<LoweredTileStep::Exchange>(step)) {
        reference_exchange(schedule, program, i, false, steps, result.boundaries);
        continue;
      }
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step)) {
        steps.push_back(runtime::compute_profile_step(steps.size(), *compute->command));
      } else {
        const auto& idle = std::get<LoweredTileStep::IdleCompute>(step);
        steps.push_back(
            runtime::idle_compute_profile_step(schedule, steps.size(), idle.op, idle.phase));
      }
      result.boundaries[i].after_step = true;
    }
  } else if (granularity == ProfileGranularity::Phase) {
    for (std::size_t start = 0; start < program.steps.size();) {
      const std::size_t phase = compiler::lowered_step_phase(program.steps[start]);
      std::size_t end = start;
      while (end < program.steps.size() &&
             compiler::lowered_step_phase(program.steps[end]) == phase) {
        ++end;
      }
      if (std::holds_alternative<LoweredTileStep::Exchange>(program.steps[start])) {
        for (std::size_t k = start; k < end; ++k) {
          reference_exchange(schedule, program, k, true, steps, result.boundaries);
        }
      } else {
        steps.push_back(
            runtime::phase_compute_profile_step(schedule, program.tile, steps.size(), phase));
        result.boundaries[end - 1].after_step = true;
      }
      start = end;
    }
  }
  return result;
}

// A command on `tile` writing tensor tile + 100 from tensors 3 and 4, with arguments and a full
// specialisation, so that every metadata entry a step can carry is there.
KernelCommandHandle command(std::uint16_t tile, std::string kernel, std::string role,
                            Metadata metadata = {}) {
  KernelCommand c = quarn::test_support::kernel_command(tile, std::move(kernel), tile + 100u,
                                                        {3, 4}, std::move(metadata));
  c.arguments = {7, 8};
  c.specialization.role = std::move(role);
  c.specialization.shape = {16, 8};
  c.specialization.worker_count = 6;
  c.specialization.alignment = 8;
  return compiler::make_kernel_command(std::move(c));
}

// Four tiles. The next command of phase 0 for tile 1 carries metadata whose "next_" names look
// like the fixed ones or share a prefix with "next_layer".
Schedule awkward_schedule() {
  Schedule schedule;
  schedule.tile_count = 4;
  const Metadata tricky = {{"", "empty key"}, {"a", "first"},  {"kernel", "k"},
                           {"label", "own"},  {"layer", "3"},  {"layer_index", "4"},
                           {"layers", "x"},   {"lay", "no"},   {"next", "n"},
                           {"role", "r"},     {"send_0", "s"}, {"zeta", "last"}};
  schedule.phases = {
      Phase{Phase::Exchange{{transfer(0, 1, 1, 64), transfer(1, 0, 2, 32), transfer(0, 0, 3, 8),
                             transfer(2, 1, 4, UINT32_MAX), transfer(0, 2, 5, UINT32_MAX)}}},
      Phase{Phase::Compute{OpId{1},
                           {nullptr, command(1, "gelu", "act", tricky),
                            command(0, "gemm", "inner", {{"layer", "3"}, {"part", "a"}}),
                            command(0, "gemm", "inner", {{"layer", "3"}, {"part", "b"}})}}},
      Phase{Phase::Exchange{{transfer(3, 3, 6, 4), transfer(1, 3, 7, 12)}}},
      Phase{Phase::Exchange{}},
      Phase{Phase::Compute{OpId{4}, {nullptr}}},
      Phase{Phase::Exchange{{transfer(2, 0, 8, 16)}}},
      Phase{Phase::Compute{OpId{6},
                           {command(2, "add", "", {{"label", "a"}, {"layer", "5"}}),
                            command(2, "add", "", {{"label", "b"}, {"layer", "5"}})}}},
      Phase{Phase::Compute{OpId{7}, {}}},
      Phase{Phase::Exchange{{transfer(3, 1, 9, 2)}}},
  };
  return schedule;
}

LoweredTileStep compute_step(const KernelCommandHandle& handle, std::size_t phase, std::size_t op) {
  compiler::LoweredComputeCommand lowered;
  lowered.op = OpId{op};
  lowered.phase = phase;
  lowered.command = handle;
  lowered.output_address = 0x1000;
  lowered.input_addresses = {0x2000, 0x3000};
  return LoweredTileStep::Compute{std::move(lowered)};
}

LoweredTileStep exchange_step(std::size_t phase, std::size_t epoch) {
  // Rows cycle through active, inactive, empty and missing.
  compiler::ExchangeRow row;
  switch (epoch % 4) {
    case 0:
      row = compiler::make_exchange_row({1, INACTIVE_WORD});
      break;
    case 1:
      row = compiler::make_exchange_row({INACTIVE_WORD});
      break;
    case 2:
      row = compiler::make_exchange_row({});
      break;
    default:
      break;
  }
  return LoweredTileStep::Exchange{phase, epoch, std::move(row)};
}

// The program a lowering would give `tile`: `epochs` exchange steps per exchange phase, the
// tile's calls in each compute phase, or an idle step when it has none.
LoweredTileProgram lowered_program(const Schedule& schedule, std::uint16_t tile,
                                   std::size_t epochs) {
  LoweredTileProgram program;
  program.tile = tile;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p])) {
      const std::size_t before = program.steps.size();
      for (const auto& c : compute->commands) {
        if (c && c->tile == tile) program.steps.push_back(compute_step(c, p, compute->op.value));
      }
      if (program.steps.size() == before) {
        program.steps.push_back(LoweredTileStep::IdleCompute{compute->op, p});
      }
    } else {
      for (std::size_t e = 0; e < epochs; ++e) program.steps.push_back(exchange_step(p, e));
    }
  }
  return program;
}

// Every granularity of every program gives what the builders give one call at a time.
void expect_reference_profiles(const Schedule& schedule,
                               const std::vector<LoweredTileProgram>& programs) {
  for (const auto& program : programs) {
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
      SCOPED_TRACE(testing::Message() << "tile " << program.tile << ", " << program.steps.size()
                                      << " lowered steps, " << runtime::to_string(granularity));
      const auto actual = runtime::profile_steps(schedule, program, granularity);
      const auto expected = reference_profile_steps(schedule, program, granularity);
      ASSERT_EQ(actual.boundaries, expected.boundaries);
      ASSERT_EQ(actual.steps.size(), expected.steps.size());
      for (std::size_t k = 0; k < actual.steps.size(); ++k) {
        ASSERT_EQ(actual.steps[k], expected.steps[k]) << "profile step " << k;
      }
    }
  }
  // Many programs at once give what each gives alone, in the order asked, repeats included.
  std::vector<const LoweredTileProgram*> batch;
  for (auto program = programs.rbegin(); program != programs.rend(); ++program) {
    batch.push_back(&*program);
  }
  batch.push_back(&programs.front());
  for (const auto granularity :
       {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(runtime::to_string(granularity));
    const auto together = runtime::profile_steps(schedule, batch, granularity);
    ASSERT_EQ(together.size(), batch.size());
    for (std::size_t k = 0; k < batch.size(); ++k) {
      ASSERT_EQ(together[k], runtime::profile_steps(schedule, *batch[k], granularity))
          << "program " << k << " of the batch, tile " << batch[k]->tile;
    }
    // One index of the batch's tiles serves calls of one program each, as well as one call of
    // all.
    std::vector<std::uint16_t> tiles;
    for (const auto* program : batch) tiles.push_back(program->tile);
    const runtime::ProfileScheduleIndex index(schedule, tiles);
    for (std::size_t k = 0; k < batch.size(); ++k) {
      const auto alone = runtime::profile_steps(index, std::span(&batch[k], 1), granularity);
      ASSERT_EQ(alone.size(), 1u);
      ASSERT_EQ(alone.front(), together[k]) << "program " << k << " with the shared index";
    }
  }
}

// An index of the schedule's tiles does not cover a program of a tile beyond them.
TEST(ProfileStepsReference, AProgramOutsideTheIndexIsACallerError) {
  const Schedule schedule = awkward_schedule();
  const LoweredTileProgram program = lowered_program(schedule, schedule.tile_count, 1);
  const runtime::ProfileScheduleIndex index(schedule);
  const LoweredTileProgram* programs[] = {&program};
  try {
    (void)runtime::profile_steps(index, programs, ProfileGranularity::Phase);
    FAIL() << "expected a caller error";
  } catch (const std::logic_error& error) {
    EXPECT_EQ(std::string(error.what()), "profile program of tile " +
                                             std::to_string(schedule.tile_count) +
                                             " outside the tiles of the schedule index");
  }
}

TEST(ProfileStepsReference, AwkwardSchedule) {
  const Schedule schedule = awkward_schedule();
  std::vector<LoweredTileProgram> programs;
  for (std::uint16_t tile = 0; tile < 5; ++tile) {
    for (std::size_t epochs : {1u, 5u}) programs.push_back(lowered_program(schedule, tile, epochs));
  }
  // Exchange phases revisited, out of order and interleaved, so that nothing worked out for one
  // phase is reused for another; compute phases split by another phase, and one that does not
  // follow the exchange before it.
  const auto& p1 = std::get<Phase::Compute>(schedule.phases[1]).commands;
  LoweredTileProgram revisits;
  revisits.tile = 0;
  revisits.steps = {exchange_step(2, 0), exchange_step(0, 0), exchange_step(0, 1),
                    exchange_step(2, 1), compute_step(p1[2], 1, 1), exchange_step(8, 0),
                    compute_step(p1[3], 1, 1), exchange_step(5, 3), exchange_step(0, 2),
                    LoweredTileStep::IdleCompute{OpId{6}, 6}, exchange_step(3, 0),
                    exchange_step(3, 1),
                    // An exchange step lowered for a compute phase lists no transfers.
                    exchange_step(6, 0)};
  programs.push_back(revisits);
  revisits.tile = 1;
  programs.push_back(revisits);
  expect_reference_profiles(schedule, programs);
}

TEST(ProfileStepsReference, GeneratedEncoder) {
  // Streamed weights, and resident ones (narrower, so that they fit 16 tiles).
  for (const workload::EncoderConfig& config :
       {workload::EncoderConfig{
            .layers = 2, .tiles = 16, .tokens = 32, .weights = workload::WeightsMode::Streamed},
        workload::EncoderConfig{.layers = 2,
        .tiles = 16,
        .tokens = 32,
        .width = 256,
        .mlp_width = 512,
        .heads = 4,
        .weights = workload::WeightsMode::F143}}) {
    const auto generated = workload::generate_encoder(config);
    ASSERT_TRUE(generated) << generated.error().message;
    expect_reference_profiles(generated->graph.schedule, generated->programs);
  }
}

TEST(ProfileStepsReference, AppendExchangeProfileAfterExistingSteps) {
  const Schedule schedule = awkward_schedule();
  for (std::uint16_t tile = 0; tile < 4; ++tile) {
    const auto program = lowered_program(schedule, tile, 5);
    for (const bool compact : {false, true}) {
      std::vector<ProfileStep> actual(3);
      std::vector<ProfileStep> expected(3);
      std::vector<ProfileBoundary> actual_boundaries(program.steps.size());
      std::vector<ProfileBoundary> expected_boundaries(program.steps.size());
      // In reverse, so that consecutive calls change phase.
      for (std::size_t i = program.steps.size(); i-- > 0;) {
        if (!std::holds_alternative<LoweredTileStep::Exchange>(program.steps[i])) continue;
        runtime::append_exchange_profile(schedule, program, actual, actual_boundaries, i, compact);
        reference_exchange(schedule, program, i, compact, expected, expected_boundaries);
      }
      SCOPED_TRACE(testing::Message() << "tile " << tile << (compact ? " compact" : " full"));
      EXPECT_EQ(actual_boundaries, expected_boundaries);
      ASSERT_EQ(actual.size(), expected.size());
      for (std::size_t k = 0; k < actual.size(); ++k) {
        ASSERT_EQ(actual[k], expected[k]) << "profile step " << k;
      }
    }
  }
}

// The synchronisation step is the exchange step reduced to "active", "next_kernel", "next_role"
// and names beginning with "next_layer", under 'sync before {operation}'.
TEST(ProfileStepsReference, SynchronizationIsTheReducedExchangeStep) {
  const Schedule schedule = awkward_schedule();
  for (std::uint16_t tile = 0; tile < 5; ++tile) {
    for (std::size_t phase = 0; phase < schedule.phases.size(); ++phase) {
      for (const bool active : {false, true}) {
        SCOPED_TRACE(testing::Message() << "tile " << tile << " phase " << phase);
        ProfileStep expected = runtime::exchange_profile_step(schedule, tile, 9, phase, 2, active);
        expected.operation = "sync before " + expected.operation.str();
        expected.kind = ProfileStepKind::Synchronization;
        std::erase_if(expected.metadata.edit(), [](const package::ProfileMetadata& entry) {
          const std::string_view name = entry.name;
          return !(name == "active" || name == "next_kernel" || name == "next_role" ||
                   name.starts_with("next_layer"));
        });
        EXPECT_EQ(runtime::synchronization_profile_step(schedule, tile, 9, phase, 2, active),
                  expected);
      }
    }
  }
}

}  // namespace
