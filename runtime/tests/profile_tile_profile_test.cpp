// The profile steps of tile programs at each granularity, and semantic regions.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/exchange/instructions.hpp"
#include "quarn/runtime/profile/builders.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"
#include "quarn/test_support/internal_error.hpp"
#include "quarn/test_support/records.hpp"

namespace {

using namespace quarn;
using compiler::KernelCommand;
using compiler::KernelCommandHandle;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::OpId;
using compiler::Phase;
using compiler::Schedule;
using compiler::TensorId;
using compiler::Transfer;
using package::ProfileStep;
using package::ProfileStepKind;
using quarn::test_support::profiled_command;
using runtime::ProfileBoundary;
using runtime::ProfileGranularity;
using runtime::StaticProfileRegion;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Flattens a step's metadata into name/value pairs in stored order, so a comparison checks order
// and values together and keeps any repeated name.
Entries entries(const ProfileStep& step) {
  Entries out;
  for (const auto& entry : step.metadata) out.emplace_back(entry.name, entry.value);
  return out;
}

// The row is always built from the given words, so an empty vector still gives a row with no
// words, unlike the null row at the end of ActivityComesFromTheRowsFirstWord.
LoweredTileStep exchange_step(std::size_t phase, std::size_t epoch,
                              std::vector<std::uint32_t> row) {
  return LoweredTileStep::Exchange{phase, epoch, compiler::make_exchange_row(std::move(row))};
}

// Takes the op before the phase, as IdleCompute stores them, so idle_step(2, 1) is op 2 in phase
// 1.
LoweredTileStep idle_step(std::size_t op, std::size_t phase) {
  return LoweredTileStep::IdleCompute{OpId{op}, phase};
}

// Every compute step made here is op 0 with only an output address set; the phase argument decides
// which run the step joins at Phase granularity.
LoweredTileStep compute_step(const KernelCommandHandle& handle, std::size_t phase) {
  compiler::LoweredComputeCommand lowered;
  lowered.op = OpId{0};
  lowered.phase = phase;
  lowered.command = handle;
  lowered.output_address = 0x60000;
  return LoweredTileStep::Compute{std::move(lowered)};
}

// Two tiles: phase 0 an exchange without transfers, phase 1 op 2 with "add_u32" on tile 1. Tile 0
// is inactive in the exchange and idle in the compute phase.
struct TwoTileProgram {
  Schedule schedule;
  LoweredTileProgram program;
  // Only tile 0 gets a program: an exchange step of phase 0, epoch 0, then an idle step for op 2,
  // since the only call of phase 1 is on tile 1.
  TwoTileProgram() {
    schedule.tile_count = 2;
    schedule.phases = {
        Phase{Phase::Exchange{}},
        Phase{Phase::Compute{OpId{2}, {profiled_command(1, "add_u32", "elementwise", {64})}}}};
    program.tile = 0;
    program.steps = {exchange_step(0, 0, {exchange::sans(0)}), idle_step(2, 1)};
  }
};

// Each phase of the fixture lowers to one step, so Phase and Step granularity must give the same
// three profile steps.
TEST(ProfileSteps, TwoTileProgramAtPhaseAndStepGranularity) {
  const TwoTileProgram fixture;
  const Entries full_exchange = {{"active", "false"},         {"send_count", "0"},
                                 {"receive_count", "0"},      {"send_bytes", "0"},
                                 {"receive_bytes", "0"},      {"next_kernel", "add_u32"},
                                 {"next_role", "elementwise"}};
  for (const auto granularity : {ProfileGranularity::Phase, ProfileGranularity::Step}) {
    SCOPED_TRACE(runtime::to_string(granularity));
    const auto result = runtime::profile_steps(fixture.schedule, fixture.program, granularity);
    // The exchange step yields a synchronisation step and an exchange step, and the idle step
    // yields one more.
    ASSERT_EQ(result.steps.size(), 3u);
    const auto& [sync, exchange, idle] =
        std::tie(result.steps[0], result.steps[1], result.steps[2]);
    EXPECT_EQ(sync.kind, ProfileStepKind::Synchronization);
    EXPECT_EQ(exchange.kind, ProfileStepKind::Exchange);
    EXPECT_EQ(idle.kind, ProfileStepKind::Idle);
    // Local indices number the profile steps from zero in list order, whatever lowered step they
    // came from.
    for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(result.steps[k].local_index, k);
    // There is one boundary per lowered step: the exchange step ends both the synchronisation and
    // the exchange profile step, so both its flags are set, while the idle step ends only its own
    // step.
    EXPECT_EQ(result.boundaries,
              (std::vector<ProfileBoundary>{{.after_sync = true, .after_step = true},
                                            {.after_sync = false, .after_step = true}}));

    // The exchange is named after the kernel and role of the next compute phase's call, even
    // though that call belongs to tile 1.
    EXPECT_EQ(exchange.operation, "exchange for add_u32 (elementwise)");
    // Nothing of this exchange is removed by compaction, so both granularities agree.
    EXPECT_EQ(entries(exchange), full_exchange);
    // The synchronisation step keeps the exchange's operation under a prefix and only the "active"
    // and "next_" entries.
    EXPECT_EQ(sync.operation, "sync before exchange for add_u32 (elementwise)");
    EXPECT_EQ(
        entries(sync),
        (Entries{{"active", "false"}, {"next_kernel", "add_u32"}, {"next_role", "elementwise"}}));
    EXPECT_EQ(idle.operation, "idle during add_u32 (elementwise)");
    EXPECT_EQ(idle.phase, 1u);
  }
}

// Tile 0 is the source of one 64-byte transfer, so the full exchange step gains one per-transfer
// entry that compaction at Phase granularity drops: 7 entries against 8.
TEST(ProfileSteps, ExchangeMetadataIsCompactedOnlyAtPhaseGranularity) {
  TwoTileProgram fixture;
  std::get<Phase::Exchange>(fixture.schedule.phases[0]).transfers = {
      Transfer{.source_tile = 0,
               .destination_tile = 1,
               .tensor = TensorId{4},
               .bytes = 64,
               .staging_address = std::nullopt}};
  const auto phase =
      runtime::profile_steps(fixture.schedule, fixture.program, ProfileGranularity::Phase);
  const auto step =
      runtime::profile_steps(fixture.schedule, fixture.program, ProfileGranularity::Step);
  EXPECT_EQ(phase.steps[1].metadata.size(), 7u);
  ASSERT_EQ(step.steps[1].metadata.size(), 8u);
  // The per-transfer entry follows "active" and the four counts and byte totals (indices 0 to 4),
  // ahead of the next-command entries.
  EXPECT_EQ(step.steps[1].metadata[5].name, "send_0");
}

// Graph granularity still sizes the boundaries to the lowered steps, one per step, with no flag
// set.
TEST(ProfileSteps, GraphGranularityHasNoSteps) {
  const TwoTileProgram fixture;
  const auto result =
      runtime::profile_steps(fixture.schedule, fixture.program, ProfileGranularity::Graph);
  EXPECT_TRUE(result.steps.empty());
  EXPECT_EQ(result.boundaries, std::vector<ProfileBoundary>(2));
}

// Three lowered calls of one compute phase: Phase granularity folds them into a single compute
// step counting 3 active commands, flagged after the last lowered step only, while Step
// granularity gives one step and one flag each.
TEST(ProfileSteps, ComputePhaseOfThreeCalls) {
  Schedule schedule;
  const auto call = profiled_command(0, "add_u32", "elementwise", {64});
  schedule.phases = {Phase{Phase::Compute{OpId{0}, {call, call, call}}}};
  LoweredTileProgram program;
  program.steps = {compute_step(call, 0), compute_step(call, 0), compute_step(call, 0)};

  const auto phase = runtime::profile_steps(schedule, program, ProfileGranularity::Phase);
  ASSERT_EQ(phase.steps.size(), 1u);
  EXPECT_EQ(phase.steps[0].kind, ProfileStepKind::Compute);
  EXPECT_EQ(phase.steps[0].metadata[3].value, "3");  // active_commands
  // Only the third lowered step ends the single profile step; the first two carry empty
  // boundaries.
  EXPECT_EQ(phase.boundaries, (std::vector<ProfileBoundary>{{}, {}, {false, true}}));

  const auto step = runtime::profile_steps(schedule, program, ProfileGranularity::Step);
  ASSERT_EQ(step.steps.size(), 3u);
  EXPECT_EQ(step.boundaries, std::vector<ProfileBoundary>(3, ProfileBoundary{false, true}));
  for (const auto& s : step.steps) EXPECT_EQ(s.operation, "add_u32 (elementwise)");
}

// Only the first word of the row decides activity: 0x40C00000 first means inactive, whatever
// follows, and any other first word or no word at all means active.
TEST(ProfileSteps, ActivityComesFromTheRowsFirstWord) {
  struct Case {
    std::vector<std::uint32_t> row;
    const char* active;
  };
  const Case cases[] = {
      {{0x40C00000}, "false"}, {{0x40C00000, 0x40C00001}, "false"}, {{0}, "true"},
      {{0x40C00001}, "true"},  {{0x40C00001, 0x40C00000}, "true"},  {{}, "true"},
  };
  Schedule schedule;
  schedule.phases = {Phase{Phase::Exchange{}}};
  for (const auto& c : cases) {
    LoweredTileProgram program;
    program.steps = {exchange_step(0, 0, c.row)};
    const auto result = runtime::profile_steps(schedule, program, ProfileGranularity::Step);
    ASSERT_EQ(result.steps.size(), 2u);
    // Both the synchronisation and the exchange step open their metadata with "active", so both
    // must agree with the row.
    for (const auto& step : result.steps) {
      EXPECT_EQ(step.metadata[0].name, "active");
      EXPECT_EQ(step.metadata[0].value, c.active) << testing::PrintToString(c.row);
    }
  }

  // A step without a row holds no words and counts as active.
  LoweredTileProgram program;
  // A null row is handled like an empty one, and at Phase granularity the first profile step is
  // still the synchronisation step carrying "active".
  program.steps = {LoweredTileStep::Exchange{0, 0, nullptr}};
  EXPECT_EQ(runtime::profile_steps(schedule, program, ProfileGranularity::Phase)
                .steps[0]
                .metadata[0]
                .value,
            "true");
}

// At Phase granularity a run is the consecutive steps of one phase, and its kind is taken from its
// first step.
TEST(ProfileSteps, MixedStepKindsInOnePhase) {
  Schedule schedule;
  const auto call = profiled_command(0, "add_u32", "", {64});
  schedule.phases = {Phase{Phase::Compute{OpId{0}, {call}}}};
  LoweredTileProgram program;

  // A run that opens with an exchange step must hold only exchange steps.
  program.steps = {exchange_step(0, 0, {1}), compute_step(call, 0)};
  try {
    (void)runtime::profile_steps(schedule, program, ProfileGranularity::Phase);
    FAIL() << "expected an internal error";
  } catch (const std::logic_error& error) {
    // The exchange-led run reaches the compute step of the same phase and is rejected as a
    // logic_error.
    EXPECT_STREQ(error.what(), "one phase lowered to mixed step kinds");
  }

  // A run that opens with a compute step is one compute step; its other steps are not examined.
  program.steps = {compute_step(call, 0), exchange_step(0, 0, {1})};
  const auto result = runtime::profile_steps(schedule, program, ProfileGranularity::Phase);
  ASSERT_EQ(result.steps.size(), 1u);
  EXPECT_EQ(result.steps[0].kind, ProfileStepKind::Compute);
  // The single compute step is flagged after the run's last lowered step, here the exchange step
  // at index 1.
  EXPECT_EQ(result.boundaries, (std::vector<ProfileBoundary>{{}, {false, true}}));
}

// Index 1 is the idle step and index 2 is past the end of the program; both are refused with the
// same message.
TEST(AppendExchangeProfile, RejectsOtherSteps) {
  const TwoTileProgram fixture;
  std::vector<ProfileStep> steps;
  std::vector<ProfileBoundary> boundaries(2);
  for (std::size_t index : {1u, 2u}) {
    try {
      runtime::append_exchange_profile(fixture.schedule, fixture.program, steps, boundaries, index,
                                       false);
      FAIL() << "expected an internal error";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "expected a lowered exchange step");
    }
  }
  // A boundary list shorter than the program is refused with the same text even though index 0 is
  // an exchange step.
  std::vector<ProfileBoundary> short_list;
  EXPECT_EQ(quarn::test_support::internal_error_text([&] {
              runtime::append_exchange_profile(fixture.schedule, fixture.program, steps, short_list,
                                               0, false);
              return 0;
            }),
            "expected a lowered exchange step");
  // None of the refused calls appended a step.
  EXPECT_TRUE(steps.empty());
}

// Four steps are already in the list, so the appended synchronisation and exchange steps take
// local indices 4 and 5, and only the boundary of lowered step 0 is flagged.
TEST(AppendExchangeProfile, NumbersStepsAfterThoseAlreadyInTheList) {
  const TwoTileProgram fixture;
  std::vector<ProfileStep> steps(4);
  std::vector<ProfileBoundary> boundaries(2);
  runtime::append_exchange_profile(fixture.schedule, fixture.program, steps, boundaries, 0, true);
  ASSERT_EQ(steps.size(), 6u);
  EXPECT_EQ(steps[4].local_index, 4u);
  EXPECT_EQ(steps[4].kind, ProfileStepKind::Synchronization);
  EXPECT_EQ(steps[5].local_index, 5u);
  EXPECT_EQ(steps[5].kind, ProfileStepKind::Exchange);
  EXPECT_EQ(boundaries, (std::vector<ProfileBoundary>{{true, true}, {}}));
}

// A schedule of several tiles: exchange phases with several epochs, compute phases with calls on
// some tiles only, an empty compute phase, and a phase that recurs in the program after another.
Schedule varied_schedule() {
  Schedule schedule;
  schedule.tile_count = 3;
  schedule.phases = {
      Phase{Phase::Exchange{{Transfer{.source_tile = 0,
                                      .destination_tile = 1,
                                      .tensor = TensorId{1},
                                      .bytes = 32,
                                      .staging_address = std::nullopt}}}},
      Phase{Phase::Compute{OpId{1},
                           {profiled_command(0, "gemm_f16", "inner", {8, 8, 8}),
                            profiled_command(0, "gemm_f16", "inner", {8, 8, 8}),
                            profiled_command(1, "add_u32", "", {8})}}},
      Phase{Phase::Exchange{}},
      Phase{Phase::Compute{OpId{3}, {}}},
      Phase{Phase::Compute{OpId{4}, {profiled_command(2, "gelu", "act", {8})}}},
  };
  return schedule;
}

std::vector<LoweredTileProgram> varied_programs(const Schedule& schedule) {
  const auto& p1 = std::get<Phase::Compute>(schedule.phases[1]).commands;
  const auto& p4 = std::get<Phase::Compute>(schedule.phases[4]).commands;
  // Five programs: tiles 0 and 1 appear twice each, and the last program has no steps, so all its
  // results are empty.
  std::vector<LoweredTileProgram> programs(5);
  programs[0].tile = 0;
  programs[0].steps = {exchange_step(0, 0, {1}), exchange_step(0, 1, {exchange::sans(0)}),
                       compute_step(p1[0], 1),   compute_step(p1[1], 1),
                       exchange_step(2, 0, {}),  idle_step(3, 3),
                       idle_step(4, 4)};
  programs[1].tile = 1;
  programs[1].steps = {exchange_step(0, 0, {7}), compute_step(p1[2], 1), idle_step(3, 3),
                       idle_step(4, 4)};
  programs[2].tile = 2;
  programs[2].steps = {idle_step(1, 1), exchange_step(2, 0, {}), exchange_step(2, 1, {}),
                       exchange_step(2, 2, {}), compute_step(p4[0], 4)};
  // Phase 1 recurs after phase 2: a run of its own.
  programs[3].tile = 0;
  // Phase 1 returns after an exchange step of phase 2, so Phase granularity gives two separate
  // compute steps for it, one per run.
  programs[3].steps = {compute_step(p1[0], 1), exchange_step(2, 0, {}), compute_step(p1[1], 1)};
  programs[4].tile = 1;  // empty program
  return programs;
}

// Checks, for every varied program and granularity, that local indices are 0, 1, 2 and so on, and
// that walking the boundary flags in lowered order meets each profile step exactly once with a
// matching kind and phase.
TEST(ProfileSteps, IndicesAndBoundaryFlagsAgreeWithTheSteps) {
  const Schedule schedule = varied_schedule();
  for (const auto& program : varied_programs(schedule)) {
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
      SCOPED_TRACE(testing::Message()
                   << "tile " << program.tile << " steps " << program.steps.size() << " "
                   << runtime::to_string(granularity));
      const auto result = runtime::profile_steps(schedule, program, granularity);
      ASSERT_EQ(result.boundaries.size(), program.steps.size());
      for (std::size_t k = 0; k < result.steps.size(); ++k) {
        EXPECT_EQ(result.steps[k].local_index, k);
      }
      // The k-th set flag ends the k-th step: a synchronisation flag ends a synchronisation step
      // of the same exchange, and a step flag ends a step of the lowered step's phase.
      std::size_t k = 0;
      for (std::size_t i = 0; i < program.steps.size(); ++i) {
        const auto& boundary = result.boundaries[i];
        const auto phase = compiler::lowered_step_phase(program.steps[i]);
        const bool exchange = std::holds_alternative<LoweredTileStep::Exchange>(program.steps[i]);
        if (boundary.after_sync) {
          ASSERT_LT(k, result.steps.size());
          EXPECT_EQ(result.steps[k].kind, ProfileStepKind::Synchronization);
          EXPECT_EQ(result.steps[k].phase, phase);
          ++k;
        }
        if (boundary.after_step) {
          ASSERT_LT(k, result.steps.size());
          EXPECT_EQ(result.steps[k].kind == ProfileStepKind::Exchange, exchange);
          EXPECT_EQ(result.steps[k].phase, phase);
          ++k;
        }
      }
      // Every profile step was ended by exactly one flag, none left over.
      EXPECT_EQ(k, result.steps.size());
    }
  }
}

TEST(ProfileSteps, PhaseRunsOfTheVariedPrograms) {
  const Schedule schedule = varied_schedule();
  const auto programs = varied_programs(schedule);
  auto kinds = [&](const LoweredTileProgram& program) {
    std::string out;
    for (const auto& step :
         runtime::profile_steps(schedule, program, ProfileGranularity::Phase).steps) {
      out += package::to_string(step.kind).front();
    }
    return out;
  };
  // Tile 0: two exchange steps of phase 0 give S E twice, its two calls of phase 1 give one C,
  // phase 2 gives S E, and the idle steps of ops 3 and 4 give I I.
  EXPECT_EQ(kinds(programs[0]), "SESECSEII");
  EXPECT_EQ(kinds(programs[1]), "SECII");
  // Even at Phase granularity each of the three exchange steps of phase 2 keeps its own S E pair;
  // only compute runs are folded.
  EXPECT_EQ(kinds(programs[2]), "ISESESEC");
  EXPECT_EQ(kinds(programs[3]), "CSEC");
  EXPECT_EQ(kinds(programs[4]), "");
  const auto tile0 = runtime::profile_steps(schedule, programs[0], ProfileGranularity::Phase);
  // Profile step 4 is the folded compute step of phase 1, counting both of tile 0's calls.
  EXPECT_EQ(tile0.steps[4].metadata[3].value, "2");  // both calls of phase 1
  // Profile step 3 is the exchange step of the second exchange step of phase 0, so it keeps epoch
  // 1.
  EXPECT_EQ(tile0.steps[3].epoch, 1u);
}

TEST(AnnotateSemanticRegions, LabelsEachStepWithItsRegion) {
  // Region phase ranges are half-open: embedding covers phases 0 and 1, and encoder covers phases
  // 2 to 5, so phase 2 is encoder and phase 5 still fits.
  const std::vector<StaticProfileRegion> regions = {{"embedding", {0, 2}}, {"encoder", {2, 6}}};
  std::vector<ProfileStep> steps(3);
  steps[0].phase = 0;
  steps[1].phase = 2;
  steps[2].phase = 5;
  steps[2].metadata = {package::profile_metadata("active", true)};
  ASSERT_TRUE(runtime::annotate_semantic_regions(steps, regions));
  EXPECT_EQ(entries(steps[0]), (Entries{{"semantic_region", "embedding"}}));
  EXPECT_EQ(entries(steps[1]), (Entries{{"semantic_region", "encoder"}}));
  // The region label is appended after any entries the step already has.
  EXPECT_EQ(entries(steps[2]), (Entries{{"active", "true"}, {"semantic_region", "encoder"}}));
}

// Many lists at once: each step labelled as one list at a time labels it, and steps whose lists
// were shared before keep sharing one after their label.
TEST(AnnotateSemanticRegions, ManyListsKeepEqualMetadataShared) {
  // Every step starts from the one shared list; phases 1 and 4 fall in embedding and encoder.
  const std::vector<StaticProfileRegion> regions = {{"embedding", {0, 2}}, {"encoder", {2, 6}}};
  const package::ProfileMetadataList shared = {package::profile_metadata("active", true)};
  std::vector<runtime::ProfileSteps> lists(3);
  for (auto& list : lists) {
    list.steps.resize(2);
    list.steps[0].phase = 1;
    list.steps[1].phase = 4;
    for (auto& step : list.steps) step.metadata = shared;
  }
  // The last step of the third list has phase 7, outside both regions, so the call over all lists
  // fails there.
  lists[2].steps[1].phase = 7;
  // A copy taken before the batch call, to be labelled one list at a time for comparison.
  auto one_at_a_time = lists;
  const auto result = runtime::annotate_semantic_regions(std::span(lists), regions);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "profile phase 7 is outside the semantic regions");
  for (std::size_t k = 0; k < 2; ++k) {
    // For the first two lists, labelling them in the batch gives exactly what labelling each alone
    // gives.
    ASSERT_TRUE(runtime::annotate_semantic_regions(one_at_a_time[k].steps, regions));
    EXPECT_EQ(lists[k], one_at_a_time[k]);
  }
  EXPECT_EQ(entries(lists[0].steps[1]),
            (Entries{{"active", "true"}, {"semantic_region", "encoder"}}));
  // Steps of equal phase that shared entries before labelling still share them afterwards, across
  // different lists.
  EXPECT_TRUE(lists[0].steps[0].metadata.shares_entries_with(lists[1].steps[0].metadata));
  // Steps labelled with different regions no longer share entries.
  EXPECT_TRUE(lists[0].steps[1].metadata.shares_entries_with(lists[2].steps[0].metadata) == false);
  EXPECT_TRUE(lists[1].steps[1].metadata.shares_entries_with(lists[0].steps[1].metadata));
  // The failing step and the later ones are unchanged; the original list is untouched.
  EXPECT_EQ(lists[2].steps[1].metadata, shared);
  // The shared list itself still holds one entry, so labelling did not add to the list the steps
  // came from.
  EXPECT_EQ(shared.size(), 1u);
}

TEST(AnnotateSemanticRegions, PhaseOutsideTheRegions) {
  struct Case {
    std::vector<StaticProfileRegion> regions;
    std::uint32_t phase;
  };
  // Each case places the failing phase somewhere no region covers; the empty range {3, 3} covers
  // no phase at all.
  const Case cases[] = {
      {{{"embedding", {0, 2}}, {"encoder", {2, 6}}}, 6},  // after the last region
      {{{"embedding", {0, 2}}, {"encoder", {4, 6}}}, 3},  // in a gap
      {{{"embedding", {1, 2}}}, 0},                       // before the first region
      {{{"empty", {3, 3}}, {"encoder", {4, 6}}}, 3},      // in an empty range
      {{}, 0},                                            // no regions at all
  };
  for (const auto& c : cases) {
    std::vector<ProfileStep> steps(3);
    // Step 0 is given the first phase of the last region, so it gets labelled before the failure;
    // with no regions it takes the failing phase.
    steps[0].phase =
        c.regions.empty() ? c.phase : static_cast<std::uint32_t>(c.regions.back().phases.first);
    steps[1].phase = c.phase;
    steps[2].phase = steps[0].phase;
    const auto result = runtime::annotate_semantic_regions(steps, c.regions);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "profile phase " + std::to_string(c.phase) + " is outside the semantic regions");
    // Steps before the failing one keep their label; it and the later ones are unchanged.
    EXPECT_EQ(steps[0].metadata.size(), c.regions.empty() ? 0u : 1u);
    EXPECT_TRUE(steps[1].metadata.empty());
    EXPECT_TRUE(steps[2].metadata.empty());
  }

  // An empty step list succeeds even with no regions, since no phase needs a region.
  std::vector<ProfileStep> none;
  EXPECT_TRUE(runtime::annotate_semantic_regions(none, {}));
}

}  // namespace
