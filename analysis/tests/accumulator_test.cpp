#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "quarn/analysis/accumulator.hpp"

namespace {

using namespace quarn::analysis;
using quarn::package::CycleSample;
using quarn::package::ProfileMetadata;
using quarn::package::ProfileStep;
using quarn::package::ProfileStepKind;
using quarn::package::TileProfile;
using quarn::package::memory_profile::MemoryRegion;
using quarn::package::memory_profile::TileMemory;

constexpr auto COMPUTE = ProfileStepKind::Compute;
constexpr auto IDLE = ProfileStepKind::Idle;
constexpr auto SYNC = ProfileStepKind::Synchronization;
constexpr auto EXCHANGE = ProfileStepKind::Exchange;

CycleSample sample(ProfileStepKind kind, std::uint32_t phase, std::uint32_t start,
                   std::uint32_t end, std::vector<ProfileMetadata> metadata = {}) {
  ProfileStep step;
  step.phase = phase;
  step.kind = kind;
  step.metadata = std::move(metadata);
  return {step, start, end};
}

std::vector<ProfileMetadata> in(const std::string& layer) {
  return {{"role", "inner"}, {"semantic_region", layer}};
}

Analysis analyse(const std::vector<TileProfile>& tiles,
                 const std::vector<TileMemory>& memory = {}) {
  Accumulator accumulator;
  for (const auto& tile : memory) EXPECT_TRUE(accumulator.add_memory_tile(tile));
  for (const auto& tile : tiles) EXPECT_TRUE(accumulator.add_profile_tile(tile));
  return std::move(accumulator).finish();
}

// Three tiles, a compute phase and an exchange phase. The counters read 100 at time 0.
//   tile 4: compute [100, 400); sync [400, 500); exchange [500, 550)
//   tile 2: compute [100, 200); sync [200, 500); exchange [500, 560)
//   tile 9: idle    [100, 140); sync [140, 500); exchange [500, 540)
std::vector<TileProfile> bulk_synchronous_run() {
  return {
      {4,
       {sample(COMPUTE, 0, 100, 400, in("layer")), sample(SYNC, 1, 400, 500, in("layer")),
        sample(EXCHANGE, 1, 500, 550, in("layer"))}},
      {2,
       {sample(COMPUTE, 0, 100, 200, in("layer")), sample(SYNC, 1, 200, 500, in("layer")),
        sample(EXCHANGE, 1, 500, 560, in("layer"))}},
      {9,
       {sample(IDLE, 0, 100, 140, in("layer")), sample(SYNC, 1, 140, 500, in("layer")),
        sample(EXCHANGE, 1, 500, 540, in("layer"))}},
  };
}

TEST(LoadBalance, PhasesLayersAndTheWholeRunOfABulkSynchronousRun) {
  const Analysis analysis = analyse(bulk_synchronous_run());

  // Compute phase: tiles compute 300, 100 and 0 cycles; tile 4 ends last.
  const double balance = (400.0 / 3.0) / 300.0;
  ASSERT_EQ(analysis.phases.size(), 2u);
  const RegionFigures compute = analysis.phases[0].figures;
  EXPECT_EQ(analysis.phases[0].phase, 0u);
  EXPECT_EQ(analysis.phases[0].layer, 0u);
  EXPECT_EQ(compute.start, 0u);
  EXPECT_EQ(compute.end, 300u);
  EXPECT_EQ(compute.duration, 300u);
  EXPECT_EQ(compute.tiles, 3u);
  EXPECT_EQ(compute.total_compute, 400u);
  EXPECT_EQ(compute.max_compute, 300u);
  EXPECT_EQ(compute.critical_tile, 4u);
  ASSERT_TRUE(compute.efficiency);
  EXPECT_DOUBLE_EQ(compute.efficiency->load_balance, balance);
  EXPECT_DOUBLE_EQ(compute.efficiency->communication, 1.0);
  EXPECT_DOUBLE_EQ(compute.efficiency->parallel, balance);
  EXPECT_EQ(compute.imbalance_cycles, 3u * 300u - 400u);

  // Exchange phase: from tile 9's arrival at 140 to tile 2's last end at 560; no compute at all.
  const RegionFigures exchange = analysis.phases[1].figures;
  EXPECT_EQ(exchange.start, 40u);
  EXPECT_EQ(exchange.end, 460u);
  EXPECT_EQ(exchange.duration, 420u);
  EXPECT_EQ(exchange.tiles, 3u);
  EXPECT_EQ(exchange.critical_tile, std::nullopt);
  EXPECT_EQ(exchange.efficiency, std::nullopt);
  EXPECT_EQ(exchange.imbalance_cycles, 0u);

  // The whole run, and its one layer, span both phases.
  for (const RegionFigures& whole : {analysis.run, analysis.layers.at(0).figures}) {
    EXPECT_EQ(whole.start, 0u);
    EXPECT_EQ(whole.duration, 460u);
    EXPECT_EQ(whole.critical_tile, 4u);
    ASSERT_TRUE(whole.efficiency);
    EXPECT_DOUBLE_EQ(whole.efficiency->load_balance, balance);
    EXPECT_DOUBLE_EQ(whole.efficiency->communication, 300.0 / 460.0);
    EXPECT_DOUBLE_EQ(whole.efficiency->parallel, balance * 300.0 / 460.0);
    EXPECT_EQ(whole.imbalance_cycles, 500u);
  }
  ASSERT_EQ(analysis.layers.size(), 1u);
  EXPECT_EQ(analysis.layers[0].name, "layer");
  EXPECT_EQ(analysis.layers[0].first_phase, 0u);
  EXPECT_EQ(analysis.layers[0].last_phase, 1u);

  // Tiles by physical number, with their cycles by kind and their phases on the shared time line.
  ASSERT_EQ(analysis.tiles.size(), 3u);
  const TileFigures& tile2 = analysis.tiles[0];
  EXPECT_EQ(tile2.physical_tile, 2u);
  EXPECT_TRUE(tile2.profiled);
  EXPECT_EQ(tile2.samples, 3u);
  EXPECT_EQ(tile2.cycles, (KindCycles{100, 0, 300, 60}));
  EXPECT_DOUBLE_EQ(share(tile2.cycles.synchronization, tile2.cycles.total()), 300.0 / 460.0);
  EXPECT_THAT(tile2.phases, ::testing::ElementsAre(TilePhase{0, 0, 100, {100, 0, 0, 0}},
                                                   TilePhase{1, 100, 460, {0, 0, 300, 60}}));
  EXPECT_THAT(tile2.layers, ::testing::ElementsAre(TileLayer{0, {100, 0, 300, 60}}));
  EXPECT_EQ(analysis.tiles[2].cycles, (KindCycles{0, 40, 360, 40}));
  EXPECT_EQ(analysis.tiles[2].logical_tile, std::nullopt);
  EXPECT_EQ(analysis.tiles[2].peak, std::nullopt);
}

TEST(LoadBalance, WrappedCountersAreUnwrappedPerTileAndAcrossTiles) {
  // Tile 1 starts at 0xffffff00 and its counter wraps during its compute; tile 3 starts 0x110
  // cycles later, after the wrap, at 0x10. Then tile 1 waits, and its next start is read after a
  // further wrap of the whole counter (a gap of 0xffffff00 cycles, less than 2^32).
  const std::vector<TileProfile> tiles = {
      {1,
       {sample(COMPUTE, 0, 0xFFFFFF00, 0x100), sample(SYNC, 1, 0x100, 0x180),
        sample(EXCHANGE, 1, 0x0, 0x40)}},
      {3, {sample(COMPUTE, 0, 0x10, 0x90), sample(SYNC, 1, 0x90, 0x180)}},
  };
  const Analysis analysis = analyse(tiles);
  const RegionFigures& compute = analysis.phases.at(0).figures;
  EXPECT_EQ(compute.start, 0u);
  EXPECT_EQ(compute.end, 0x200u);
  EXPECT_EQ(compute.critical_tile, 1u);
  EXPECT_EQ(compute.max_compute, 0x200u);
  EXPECT_EQ(compute.total_compute, 0x280u);
  EXPECT_DOUBLE_EQ(compute.efficiency->load_balance, (0x280 / 2.0) / 0x200);
  const RegionFigures& exchange = analysis.phases.at(1).figures;
  EXPECT_EQ(exchange.start, 0x190u);
  // Tile 1's exchange starts 0xffffff00 cycles after its sync: at 0x200 + 0xffffff00.
  EXPECT_EQ(exchange.end, std::uint64_t{0x200} + 0xFFFFFF00u + 0x40u);
  EXPECT_EQ(analysis.tiles[0].cycles, (KindCycles{0x200, 0, 0x80, 0x40}));
  EXPECT_EQ(analysis.tiles[1].phases.at(0), (TilePhase{0, 0x110, 0x190, {0x80, 0, 0, 0}}));

  // The same readings in the other order give the same figures: tile 3 is the reference then.
  EXPECT_EQ(analyse({tiles[1], tiles[0]}), analysis);
}

TEST(LoadBalance, RegionsWithoutComputeHaveNoEfficiencies) {
  // Every tile idles in phase 0; tile 5 takes part in nothing; tile 6 only exchanges.
  const std::vector<TileProfile> tiles = {
      {7, {sample(IDLE, 0, 10, 20), sample(SYNC, 1, 20, 30)}},
      {5, {}},
      {6, {sample(IDLE, 0, 10, 15), sample(EXCHANGE, 1, 15, 30)}},
  };
  const Analysis analysis = analyse(tiles);
  for (const RegionFigures& figures :
       {analysis.run, analysis.phases.at(0).figures, analysis.phases.at(1).figures}) {
    EXPECT_EQ(figures.tiles, 2u);
    EXPECT_EQ(figures.efficiency, std::nullopt);
    EXPECT_EQ(figures.critical_tile, std::nullopt);
    EXPECT_EQ(figures.imbalance_cycles, 0u);
  }
  EXPECT_EQ(analysis.run.duration, 20u);
  EXPECT_TRUE(analysis.layers.empty());
  EXPECT_EQ(analysis.phases.at(0).layer, std::nullopt);
  const TileFigures& idle = analysis.tiles.at(0);
  EXPECT_EQ(idle.physical_tile, 5u);
  EXPECT_TRUE(idle.profiled);
  EXPECT_EQ(idle.cycles.total(), 0u);
  EXPECT_EQ(share(idle.cycles.compute, idle.cycles.total()), 0.0);
  EXPECT_TRUE(idle.phases.empty());

  // A compute sample of no cycles names a critical tile but gives no efficiencies.
  const Analysis empty_compute = analyse({{8, {sample(COMPUTE, 0, 50, 50)}}});
  EXPECT_EQ(empty_compute.run.critical_tile, 8u);
  EXPECT_EQ(empty_compute.run.efficiency, std::nullopt);

  // Nothing profiled at all.
  const Analysis nothing = analyse({});
  EXPECT_EQ(nothing.run, RegionFigures{});
  EXPECT_TRUE(nothing.phases.empty());
}

TEST(LoadBalance, LayersComeFromTheLastSemanticRegionOfEachStep) {
  // Phases 0-1 in "b", phase 2 in "a", phase 3 in no layer. The later "semantic_region" entry of a
  // step wins over an earlier one. Tile 0 goes back to phase 1 after phase 2.
  const std::vector<TileProfile> tiles = {
      {0,
       {sample(COMPUTE, 0, 0, 10, in("b")), sample(COMPUTE, 1, 10, 30, in("b")),
        sample(COMPUTE, 2, 30, 60, {{"semantic_region", "b"}, {"semantic_region", "a"}}),
        sample(COMPUTE, 1, 60, 65, in("b")), sample(EXCHANGE, 3, 65, 70)}},
      {1,
       {sample(COMPUTE, 0, 0, 40, in("b")), sample(IDLE, 1, 40, 45, in("b")),
        sample(COMPUTE, 2, 45, 50, in("a")), sample(EXCHANGE, 3, 50, 70)}},
  };
  const Analysis analysis = analyse(tiles);
  ASSERT_EQ(analysis.layers.size(), 2u);
  EXPECT_EQ(analysis.layers[0].name, "b");
  EXPECT_EQ(analysis.layers[0].first_phase, 0u);
  EXPECT_EQ(analysis.layers[0].last_phase, 1u);
  EXPECT_EQ(analysis.layers[1].name, "a");
  std::vector<std::optional<std::size_t>> layers;
  for (const auto& phase : analysis.phases) layers.push_back(phase.layer);
  EXPECT_THAT(layers, ::testing::ElementsAre(0u, 0u, 1u, std::nullopt));

  // Layer "b": tile 0 computes 10 + 20 + 5 and ends its compute at 65, tile 1 computes 40.
  const RegionFigures& b = analysis.layers[0].figures;
  EXPECT_EQ(b.start, 0u);
  EXPECT_EQ(b.end, 65u);
  EXPECT_EQ(b.total_compute, 75u);
  EXPECT_EQ(b.max_compute, 40u);
  EXPECT_EQ(b.critical_tile, 0u);
  EXPECT_DOUBLE_EQ(b.efficiency->communication, 40.0 / 65.0);
  // Phase 1 on tile 0: both of its visits.
  EXPECT_EQ(analysis.tiles[0].phases[1], (TilePhase{1, 10, 65, {25, 0, 0, 0}}));
  EXPECT_EQ(analysis.phases[1].figures.critical_tile, 0u);
  EXPECT_THAT(analysis.tiles[1].layers,
              ::testing::ElementsAre(TileLayer{0, {40, 5, 0, 0}}, TileLayer{1, {5, 0, 0, 0}}));
  // Phase 3 lies in no layer but in the run.
  EXPECT_EQ(analysis.run.end, 70u);
}

TEST(LoadBalance, TheCriticalTileOfEqualEndsIsTheLowestAndTheOrderOfTilesDoesNotMatter) {
  std::vector<TileProfile> tiles = {
      {30, {sample(COMPUTE, 0, 0, 80), sample(COMPUTE, 1, 80, 100)}},
      {12, {sample(IDLE, 0, 0, 20), sample(COMPUTE, 0, 20, 80), sample(COMPUTE, 1, 80, 90)}},
      {20, {sample(COMPUTE, 0, 0, 70), sample(SYNC, 1, 70, 100)}},
  };
  const Analysis analysis = analyse(tiles);
  EXPECT_EQ(analysis.phases[0].figures.critical_tile, 12u);
  EXPECT_EQ(analysis.phases[1].figures.critical_tile, 30u);
  EXPECT_EQ(analysis.run.critical_tile, 30u);
  std::sort(tiles.begin(), tiles.end(),
            [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; });
  do {
    EXPECT_EQ(analyse(tiles), analysis);
  } while (std::next_permutation(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) {
    return a.physical_tile < b.physical_tile;
  }));
}

TEST(LoadBalance, MemoryTilesGiveThePeakOfTheirPhysicalTile) {
  const std::vector<TileMemory> memory = {
      {3, 40, {MemoryRegion{0x60000, 0x100, "home", "a", 1, 2, 5}}},
      {4, 2, {}},
  };
  const Analysis analysis = analyse(bulk_synchronous_run(), memory);
  ASSERT_EQ(analysis.tiles.size(), 4u);
  EXPECT_EQ(analysis.tiles[0].physical_tile, 2u);
  EXPECT_EQ(analysis.tiles[0].logical_tile, 4u);
  EXPECT_EQ(analysis.tiles[0].peak, (PeakUse{0, 0}));
  EXPECT_TRUE(analysis.tiles[0].profiled);
  EXPECT_EQ(analysis.tiles[3].physical_tile, 40u);
  EXPECT_EQ(analysis.tiles[3].peak, (PeakUse{0x100, 2}));
  EXPECT_FALSE(analysis.tiles[3].profiled);
  EXPECT_EQ(analysis.run.tiles, 3u);
}

TEST(LoadBalance, ATileTwiceIsRefused) {
  Accumulator accumulator;
  ASSERT_TRUE(accumulator.add_memory_tile({0, 7, {}}));
  ASSERT_TRUE(accumulator.add_profile_tile({7, {}}));
  const auto memory = accumulator.add_memory_tile({1, 7, {}});
  ASSERT_FALSE(memory);
  EXPECT_EQ(memory.error().message, "physical tile 7 has two memory maps");
  const auto profile = accumulator.add_profile_tile({7, {sample(COMPUTE, 0, 0, 1)}});
  ASSERT_FALSE(profile);
  EXPECT_EQ(profile.error().message, "physical tile 7 is profiled twice");
}

TEST(LoadBalance, FixedTextRoundsHalfAwayFromZero) {
  const struct {
    double value;
    unsigned decimals;
    const char* text;
  } cases[] = {
      {2.0 / 3.0, 3, "0.667"}, {0.0, 3, "0.000"},  {1.0, 3, "1.000"},
      {0.0625, 3, "0.063"},    {-0.25, 1, "-0.3"}, {-0.0001, 2, "0.00"},
      {12.5, 0, "13"},         {1e12, 1, "n/a"},   {0.1, 7, "n/a"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(fixed_text(test.value, test.decimals), test.text) << test.value;
  }
}

}  // namespace
