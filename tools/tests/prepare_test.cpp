// `quarn prepare` end to end on small encoders: the package it writes, what the other commands
// make of it, its independence of the thread count, and its failures.
#include "quarn/tools/prepare.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/test_support/live_overlaps.hpp"
#include "quarn/test_support/package_fixtures.hpp"
#include "quarn/tools/commands.hpp"
#include "quarn/tools/inspect.hpp"
#include "quarn/tools/memory_map.hpp"
#include "quarn/tools/trace.hpp"

namespace {

using namespace quarn;
using package::testing::TemporaryDirectory;
using ::testing::HasSubstr;
using tools::PrepareOptions;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(Prepare, WritesAPackageWithoutLiveOverlapsThatTheOtherCommandsOpen) {
  TemporaryDirectory directory("quarn-prepare");
  const PrepareOptions options{.layers = 2,
                               .tiles = 1472,
                               .profile_tiles = 16,
                               .threads = 2,
                               .output = directory / "p.quarn"};
  std::ostringstream progress;
  const auto report = tools::prepare_encoder_package(options, progress);
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> names;
  for (const auto& stage : report->stages) {
    names.push_back(stage.name);
    EXPECT_FALSE(stage.counts.empty()) << stage.name;
  }
  EXPECT_THAT(
      names, ::testing::ElementsAre("generate encoder", "fuse residual adds",
                                    "validate allocations", "place code", "relocate transients",
                                    "profile steps", "memory profile", "decode samples (simulated)",
                                    "place data, plan run tables and templates", "write package"));
  // The measured code of the token-row tiles reaches into the transient tensors, which move; the
  // output projection's accumulation runs from tables.
  EXPECT_THAT(report->stages[4].counts, ::testing::EndsWith(" allocations moved"));
  EXPECT_NE(report->stages[4].counts.substr(0, 2), "0 ");
  EXPECT_THAT(report->stages[8].counts, ::testing::Not(HasSubstr(" 0 run tables")));
  EXPECT_EQ(report->bytes_written, std::filesystem::file_size(options.output));
  EXPECT_THAT(progress.str(), HasSubstr("prepare: write package ..."));

  const auto package = package::read_application_package(options.output);
  ASSERT_TRUE(package) << package.error().message;
  ASSERT_EQ(package->memory_profile.tiles.size(), 1472u);
  for (const auto& tile : package->memory_profile.tiles) {
    ASSERT_EQ(workload::testing::overlapping_live_regions(tile), 0u)
        << "logical tile " << tile.logical_tile;
  }
  ASSERT_EQ(package->profile_steps.size(), 16u);
  ASSERT_EQ(package->profile_report.tiles.size(), 16u);
  for (std::size_t k = 0; k < 16; ++k) {
    const auto& steps = package->profile_steps[k].steps;
    const auto& samples = package->profile_report.tiles[k].samples;
    ASSERT_EQ(samples.size(), steps.size());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      ASSERT_EQ(samples[i].step, steps[i]);
      // Boundary readings: each step ends where the next begins.
      if (i > 0) {
        ASSERT_EQ(samples[i].start_cycle, samples[i - 1].end_cycle);
      }
    }
  }
  EXPECT_EQ(package->host_inputs.at(0).name, "patch_embeddings");

  std::ostringstream out, err;
  EXPECT_EQ(tools::run_quarn({"inspect", options.output.string()}, out, err), 0) << err.str();
  EXPECT_THAT(out.str(), HasSubstr("memory profile: 1472 tiles"));
  const auto trace = directory / "trace.json";
  EXPECT_EQ(tools::run_quarn({"trace", options.output.string(), "-o", trace.string()}, out, err), 0)
      << err.str();
  EXPECT_THAT(file_text(trace), HasSubstr("\"traceEvents\""));
  const auto map = directory / "map.svg";
  EXPECT_EQ(
      tools::run_quarn({"memory-map", options.output.string(), "--tile", "0", "-o", map.string()},
                       out, err),
      0)
      << err.str();
  EXPECT_THAT(file_text(map), HasSubstr("<svg"));
}

TEST(Prepare, ThePackageDoesNotDependOnTheThreadCount) {
  TemporaryDirectory directory("quarn-prepare-threads");
  std::string first;
  for (const unsigned threads : {1u, 3u}) {
    const PrepareOptions options{.layers = 1,
                                 .tiles = 512,
                                 .profile_tiles = 8,
                                 .threads = threads,
                                 .output = directory / ("p" + std::to_string(threads) + ".quarn")};
    std::ostringstream progress;
    const auto report = tools::prepare_encoder_package(options, progress);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->threads, threads);
    const std::string bytes = file_text(options.output);
    if (first.empty()) {
      first = bytes;
    } else {
      EXPECT_TRUE(bytes == first) << "the packages differ";
    }
  }
}

// Every tile is profiled by default, group by group; the package holds what one write of the whole
// profile holds, the readings are marked simulated, and every tile leaves each barrier together.
TEST(Prepare, StreamedGroupsHoldWhatOneWriteOfTheWholeProfileHolds) {
  TemporaryDirectory directory("quarn-prepare-streamed");
  std::vector<package::ApplicationPackage> packages;
  for (const std::size_t group : {std::size_t{16}, std::size_t{0}}) {
    PrepareOptions options{.layers = 1, .tiles = 256, .threads = 2};
    options.profile_group_tiles = group;
    options.output = directory / ("p" + std::to_string(group) + ".quarn");
    std::ostringstream progress;
    const auto report = tools::prepare_encoder_package(options, progress);
    ASSERT_TRUE(report) << report.error();
    auto read = package::read_application_package(options.output);
    ASSERT_TRUE(read) << read.error().message;
    packages.push_back(std::move(*read));
  }
  EXPECT_TRUE(packages[0] == packages[1]) << "the streamed package differs from the one-shot one";
  const package::ApplicationPackage& streamed = packages[0];
  EXPECT_TRUE(streamed.simulated_samples);
  ASSERT_EQ(streamed.profile_steps.size(), 256u);
  ASSERT_EQ(streamed.profile_report.tiles.size(), 256u);

  // The one-shot writer, given the records read back, writes the same content again.
  const auto again = directory / "again.quarn";
  ASSERT_TRUE(package::write_application_package(streamed, again));
  EXPECT_TRUE(package::read_application_package(again) == streamed);

  // Bulk-synchronous readings: the n-th synchronisation of every tile ends at one reading.
  std::vector<std::uint32_t> release;
  for (const auto& tile : streamed.profile_report.tiles) {
    std::size_t barrier = 0;
    for (const auto& sample : tile.samples) {
      if (sample.step.kind != package::ProfileStepKind::Synchronization) continue;
      if (barrier == release.size()) release.push_back(sample.end_cycle);
      ASSERT_EQ(sample.end_cycle, release[barrier]) << "tile " << tile.physical_tile;
      ++barrier;
    }
  }
  EXPECT_GT(release.size(), 10u);
}

TEST(Prepare, FailuresNameTheirStageAndLeaveNoPackage) {
  TemporaryDirectory directory("quarn-prepare-failures");
  const auto missing = directory / "missing" / "p.quarn";
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"prepare", "--layers", "1", "--tiles", "4", "--weights", "streamed", "-o",
        (directory / "a.quarn").string()},
       "quarn: generate encoder: tile 0 (physical 0) is out of memory at phase 3 (layer 0, "
       "self-attention): 7134208 bytes needed for its tensors, 638976 free"},
      // (No layers at all is a usage error now, refused with the option ranges in
      // tools_commands_test.cpp.)
      {{"prepare", "--layers", "1", "--tiles", "64", "--weights", "streamed", "-o",
        missing.string()},
       "quarn: write package: cannot write package '" + missing.string() +
           "': temporary file: No such file or directory"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    std::ostringstream out, err;
    EXPECT_EQ(tools::run_quarn(test.arguments, out, err), 1);
    // Progress lines come first; the failure follows, its first line the one that says why.
    const std::string text = err.str();
    const auto first = text.find("quarn: ");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_EQ(text.substr(first, text.find('\n', first) + 1 - first), test.error + "\n");
    EXPECT_EQ(out.str(), "");
  }
  // Nothing was left behind, no package and no temporary file, but the memory map of the tile
  // that ran out of memory.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(directory.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"a.quarn.tile-0.svg"});
}

TEST(Prepare, TheStageTableListsEveryStageAndSaysTheSamplesAreSimulated) {
  TemporaryDirectory directory("quarn-prepare-table");
  std::ostringstream out, err;
  ASSERT_EQ(tools::run_quarn({"prepare", "--layers", "1", "--tiles", "64", "--weights", "streamed",
                              "--profile-tiles", "2", "-o", (directory / "p.quarn").string()},
                             out, err),
            0)
      << err.str();
  const std::string table = out.str();
  EXPECT_EQ(table.substr(0, 5), "stage");
  for (const char* row : {"\ngenerate encoder ", "\nrelocate transients ", "\nwrite package ",
                          "\ntotal ", "1 thread "}) {
    EXPECT_THAT(table, HasSubstr(row));
  }
  EXPECT_THAT(table, HasSubstr("the profile samples are simulated"));
}

}  // namespace
