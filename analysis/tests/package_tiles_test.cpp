/*
 * Checks that a package written to a file and read back through per-tile visitors gives the same
 * tiles and analysis as its in-memory records. It also checks that errors from opening the file,
 * from the accumulator and from a visitor are returned unchanged.
 */
#include <gtest/gtest.h>

#include "quarn/analysis/package_tiles.hpp"
#include "quarn/test_support/package_fixtures.hpp"

namespace {

using namespace quarn::analysis;
using quarn::package::testing::small_package;
using quarn::package::testing::TemporaryDirectory;

TEST(PackageTiles, AWrittenPackageGivesTheSameTilesAndFiguresAsItsRecords) {
  const auto package = small_package();
  TemporaryDirectory directory("quarn-analysis");
  const auto path = directory / "model.quarn";
  ASSERT_TRUE(quarn::package::write_application_package(package, path));

  std::vector<std::uint32_t> seen;
  // The profile visitor adds 1000 to each tile number so one list shows both the kind and the
  // order of the calls. The expected list has memory maps 7 and 9 first, then profiled tiles 7, 13
  // and 9.
  const auto summary = read_package_tiles(
      path, {.memory = [&](const auto& tile) -> std::expected<void, AnalysisError> {
               seen.push_back(tile.physical_tile);
               return {};
             },
             .profile = [&](const auto& tile) -> std::expected<void, AnalysisError> {
               seen.push_back(1000 + tile.physical_tile);
               return {};
             }});
  ASSERT_TRUE(summary) << summary.error().message;
  // A version-2 package records whether its readings are simulated; this one says they are not.
  EXPECT_EQ(*summary, (PackageSummary{1'500'000'000, 0x4C000, 0x9C000, false, 2, 3, 5}));
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{7, 9, 1007, 1013, 1009}));

  const auto from_file = analyse_package(path);
  const auto from_records = analyse_package(package);
  ASSERT_TRUE(from_file && from_records);
  EXPECT_EQ(from_file->analysis, from_records->analysis);
  // 7, 9 and 13; tile 11 has a step list but no samples.
  EXPECT_EQ(from_file->analysis.tiles.size(), 3u);
  EXPECT_EQ(from_file->analysis.run.critical_tile, 7u);
}

TEST(PackageTiles, TheReadersAndTheVisitorsErrorsArePassedOn) {
  TemporaryDirectory directory("quarn-analysis-errors");
  const auto missing = directory / "missing.quarn";
  const auto read = analyse_package(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message, "cannot open package '" + missing.string() + "': no such file");

  auto package = small_package();
  package.profile_report.tiles.push_back(package.profile_report.tiles[0]);
  const auto twice = analyse_package(package);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message, "physical tile 7 is profiled twice");

  int visited = 0;
  // The memory visitor fails on its first call, and visited staying at 1 shows that the walk stops
  // at the first error.
  const auto stopped = visit_package_tiles(
      small_package(), {.memory = [&](const auto&) -> std::expected<void, AnalysisError> {
                          ++visited;
                          return std::unexpected(AnalysisError{"stop"});
                        },
                        .profile = {}});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stop");
  EXPECT_EQ(visited, 1);
}

}  // namespace
