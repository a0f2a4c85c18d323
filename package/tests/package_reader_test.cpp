// Reading a package piece by piece: the summary, the bindings, the memory tiles, the step lists
// and the report's tiles, with sample selections, for both schema versions.
#include "quarn/package/package_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarn/test_support/package_fixtures.hpp"

namespace {

using namespace quarn::package;
using quarn::package::testing::small_package;
using quarn::package::testing::TemporaryDirectory;

// The version-1 and version-2 fixtures and a package of the same records as written now.
std::vector<std::filesystem::path> every_version(const TemporaryDirectory& directory) {
  // The written copy goes in the test's own directory, while the two fixtures are read in place
  // from QUARN_PACKAGE_TEST_DATA. The order version1, version2, written is relied on by callers
  // that count schema versions along the list.
  const auto written = directory / "written.quarn";
  EXPECT_TRUE(write_application_package(small_package(), written));
  const std::filesystem::path data(QUARN_PACKAGE_TEST_DATA);
  return {data / "version1.quarn", data / "version2.quarn", written};
}

TEST(PackageReader, ReadsEachPartOfEveryVersionAsTheWholePackageHoldsIt) {
  TemporaryDirectory directory("quarn-package-reader");
  const ApplicationPackage expected = small_package();
  // The counter follows the order from every_version, so the fixtures must report versions 1 and
  // 2, and a freshly written package must report 3.
  std::int64_t version = 1;
  for (const auto& path : every_version(directory)) {
    SCOPED_TRACE(path.string());
    auto reader = PackageReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    const PackageSummary& summary = reader->summary();
    EXPECT_EQ(summary.schema_version, version++);
    EXPECT_EQ(summary.clock_hz, expected.profile_report.clock_hz);
    EXPECT_EQ(summary.memory_base, expected.memory_profile.memory_base);
    EXPECT_EQ(summary.memory_size, expected.memory_profile.memory_size);
    EXPECT_FALSE(summary.simulated_samples);
    // These counts come from small_package and must match for every file, so the fixtures have to
    // hold exactly those records.
    EXPECT_EQ(summary.bindings, 5u);
    EXPECT_EQ(summary.binding_slices, 5u);
    EXPECT_EQ(summary.step_lists, 3u);
    EXPECT_EQ(summary.listed_steps, 5u);
    EXPECT_EQ(summary.sample_tiles, 3u);
    EXPECT_EQ(summary.samples, 5u);
    EXPECT_EQ(summary.memory_tiles, 2u);
    EXPECT_EQ(summary.memory_regions, 3u);
    // The three entries run in report order (tiles 7, 13, 9). Their second values 4 + 1 + 0 add up
    // to the 5 in summary.samples.
    EXPECT_THAT(reader->sample_tiles(),
                ::testing::ElementsAre(SampleTileSummary{7, 4}, SampleTileSummary{13, 1},
                                       SampleTileSummary{9, 0}));

    const auto bindings = reader->bindings();
    ASSERT_TRUE(bindings) << bindings.error().message;
    EXPECT_EQ(bindings->outputs, expected.outputs);
    EXPECT_EQ(bindings->host_weights, expected.host_weights);
    EXPECT_EQ(bindings->host_inputs, expected.host_inputs);
    EXPECT_EQ(bindings->host_outputs, expected.host_outputs);

    std::vector<memory_profile::TileMemory> memory;
    // Returning an empty PackageResult<void> lets the walk continue, while returning an error
    // stops it (see AVisitorsErrorEndsTheWalk). Each record is moved out so the vector can be
    // compared whole.
    ASSERT_TRUE(reader->for_each_memory_tile([&](memory_profile::TileMemory tile) {
      memory.push_back(std::move(tile));
      return PackageResult<void>();
    }));
    EXPECT_EQ(memory, expected.memory_profile.tiles);
    std::vector<ProfileTileSteps> lists;
    ASSERT_TRUE(reader->for_each_step_list([&](ProfileTileSteps list) {
      lists.push_back(std::move(list));
      return PackageResult<void>();
    }));
    EXPECT_EQ(lists, expected.profile_steps);
    std::vector<TileProfile> tiles;
    ASSERT_TRUE(reader->for_each_profile_tile([&](TileProfile tile) {
      tiles.push_back(std::move(tile));
      return PackageResult<void>();
    }));
    EXPECT_EQ(tiles, expected.profile_report.tiles);
    // A reader answers again from the start.
    EXPECT_EQ(reader->read_all(), expected);
  }
}

TEST(PackageReader, ReadsOnlyTheSelectedTilesAndPhases) {
  TemporaryDirectory directory("quarn-package-reader-selection");
  const auto& report = small_package().profile_report;
  for (const auto& path : every_version(directory)) {
    SCOPED_TRACE(path.string());
    auto reader = PackageReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    using Phases = std::vector<PhaseRange>;
    using Tiles = std::vector<std::size_t>;
    // Passing nullopt for tiles or phases means no filter on that axis. An empty Tiles list
    // selects nothing.
    const auto selection = [](std::optional<Tiles> tiles, std::optional<Phases> phases) {
      SampleSelection made;
      made.tiles = std::move(tiles);
      made.phases = phases;
      return made;
    };
    struct Case {
      const char* name;
      SampleSelection selection;
      std::vector<TileProfile> expected;
    };
    // Tile numbers here are positions in the report (0, 1, 2 are physical tiles 7, 13, 9), not
    // physical numbers. Index 5 is past the end and is skipped rather than refused. Phase ranges
    // are half-open, so {1, 2} picks phase 1 alone and {1, 1} picks nothing. A phase filter still
    // yields every selected tile, with empty samples where nothing matches. Output order follows
    // the tiles, not the order of the ranges.
    const std::vector<Case> cases = {
        {"first and last tile",
         selection(Tiles{0, 2}, std::nullopt),
         {report.tiles[0], report.tiles[2]}},
        {"no tile", selection(Tiles{}, std::nullopt), {}},
        {"a tile past the end", selection(Tiles{1, 5}, std::nullopt), {report.tiles[1]}},
        {"phase 1",
         selection(std::nullopt, Phases{{1, 2}}),
         {TileProfile{7, {report.tiles[0].samples[2], report.tiles[0].samples[3]}},
          TileProfile{13, {}}, TileProfile{9, {}}}},
        {"phases 0 to 2 of tile 13", selection(Tiles{1}, Phases{{0, 3}}), {report.tiles[1]}},
        {"phases 0 and 2",
         selection(std::nullopt, Phases{{2, 3}, {0, 1}}),
         {TileProfile{7, {report.tiles[0].samples[0], report.tiles[0].samples[1]}}, report.tiles[1],
          TileProfile{9, {}}}},
        {"an empty phase range",
         selection(std::nullopt, Phases{{1, 1}}),
         {TileProfile{7, {}}, TileProfile{13, {}}, TileProfile{9, {}}}},
    };
    for (const auto& test : cases) {
      SCOPED_TRACE(test.name);
      std::vector<TileProfile> tiles;
      ASSERT_TRUE(reader->for_each_profile_tile(
          [&](TileProfile tile) {
            tiles.push_back(std::move(tile));
            return PackageResult<void>();
          },
          test.selection));
      EXPECT_EQ(tiles, test.expected);
      // The readings alone of the same samples.
      std::vector<TileCycles> cycles;
      // The cycle walk must yield the same tiles in the same order as the full walk, carrying only
      // each sample's start and end cycle.
      ASSERT_TRUE(reader->for_each_tile_cycles(
          [&](TileCycles tile) {
            cycles.push_back(std::move(tile));
            return PackageResult<void>();
          },
          test.selection));
      ASSERT_EQ(cycles.size(), tiles.size());
      for (std::size_t k = 0; k < tiles.size(); ++k) {
        EXPECT_EQ(cycles[k].physical_tile, tiles[k].physical_tile);
        ASSERT_EQ(cycles[k].cycles.size(), tiles[k].samples.size());
        for (std::size_t i = 0; i < tiles[k].samples.size(); ++i) {
          EXPECT_EQ(cycles[k].cycles[i],
                    std::pair(tiles[k].samples[i].start_cycle, tiles[k].samples[i].end_cycle));
        }
      }
    }
  }
}

TEST(PackageReader, SemanticRegionsSpanThePhasesOfTheirSteps) {
  TemporaryDirectory directory("quarn-package-reader-regions");
  // Tile 7's samples 0 and 1 are in phase 0 and samples 2 and 3 in phase 1. Tile 13's single
  // sample is in phase 2.
  ApplicationPackage package = small_package();
  // Regions on the listed steps of tile 7 (phases 0, 0, 1, 1) and on tile 13's sample (phase 2).
  auto& listed = package.profile_steps[0].steps;
  // For i < 2 the first two listed steps (phase 0) get "embedding" and the rest (phase 1) get
  // "encoder_layer_0".
  for (std::size_t i = 0; i < listed.size(); ++i) {
    listed[i].metadata.push_back({"semantic_region", i < 2 ? "embedding" : "encoder_layer_0"});
  }
  package.profile_report.tiles[1].samples[0].step.metadata.push_back(
      {"semantic_region", "encoder_layer_0"});
  // A region's span runs over the phases of all steps that carry it, from both step lists and
  // samples. So embedding spans 0..0 and encoder_layer_0 spans 1..2, with the last phase
  // inclusive, unlike the half-open selection ranges.
  const auto path = directory / "regions.quarn";
  ASSERT_TRUE(write_application_package(package, path));
  auto reader = PackageReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  const auto regions = reader->semantic_regions();
  ASSERT_TRUE(regions) << regions.error().message;
  EXPECT_THAT(*regions, ::testing::ElementsAre(SemanticRegionPhases{"embedding", 0, 0},
                                               SemanticRegionPhases{"encoder_layer_0", 1, 2}));
  // A damaged region row is named.
  sqlite3* database = nullptr;
  // Corrupts a stored region row directly through SQLite, outside the package writer.
  ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(database, "UPDATE profile_regions SET last_phase = -1 WHERE rowid = 2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(database);
  // Opening still succeeds with the bad row, because the row is checked only when semantic_regions
  // reads it. The error then names the table, the column and the rowid.
  auto damaged = PackageReader::open(path);
  ASSERT_TRUE(damaged);
  const auto refused = damaged->semantic_regions();
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message,
      "package '" + path.string() + "' is corrupt: invalid last_phase in profile_regions row 2");
  // Version 1 packages hold no region of the fixture's steps.
  auto old = PackageReader::open(std::filesystem::path(QUARN_PACKAGE_TEST_DATA) / "version1.quarn");
  ASSERT_TRUE(old);
  const auto none = old->semantic_regions();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
}

TEST(PackageReader, AVisitorsErrorEndsTheWalk) {
  TemporaryDirectory directory("quarn-package-reader-stop");
  for (const auto& path : every_version(directory)) {
    SCOPED_TRACE(path.string());
    auto reader = PackageReader::open(path);
    ASSERT_TRUE(reader) << reader.error().message;
    std::size_t visited = 0;
    // The generic lambda accepts whatever record type each walk passes. It fails on its first
    // call, so every walk should call it exactly once.
    const auto stop = [&](auto) -> PackageResult<void> {
      ++visited;
      return std::unexpected(PackageError{"enough"});
    };
    // Each walk has at least one record in every file (2 memory tiles, 3 step lists, 3 tiles), so
    // four calls give visited == 4. The visitor's error comes back with its message unchanged.
    const PackageResult<void> results[] = {
        reader->for_each_memory_tile(stop),
        reader->for_each_step_list(stop),
        reader->for_each_profile_tile(stop),
        reader->for_each_tile_cycles(stop),
    };
    for (const auto& result : results) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, "enough");
    }
    EXPECT_EQ(visited, 4u);
  }
}

// PackageReader::open refuses the same inputs as read_application_package, so a missing file fails
// at open and no reader is ever returned.
TEST(PackageReader, OpeningRefusesWhatReadingRefuses) {
  TemporaryDirectory directory("quarn-package-reader-refused");
  const auto missing = directory / "missing.quarn";
  const auto opened = PackageReader::open(missing);
  ASSERT_FALSE(opened);
  // The error message includes the path as given, followed by the reason.
  EXPECT_EQ(opened.error().message, "cannot open package '" + missing.string() + "': no such file");
}

}  // namespace
