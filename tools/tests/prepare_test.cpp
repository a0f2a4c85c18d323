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

#include "../../package/tests/package_fixtures.hpp"
#include "../../workload/tests/live_overlaps.hpp"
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

// Prepares a two-layer encoder on 1472 tiles with 16 profiled tiles and two threads. It checks the
// stage list and its counts, reads the package back to check memory and profile consistency, then
// has the inspect, trace and memory-map commands open the same file.
TEST(Prepare, WritesAPackageWithoutLiveOverlapsThatTheOtherCommandsOpen) {
  TemporaryDirectory directory("quarn-prepare");
  const PrepareOptions options{.layers = 2,
                               .tiles = 1472,
                               .profile_tiles = 16,
                               .threads = 2,
                               .output = directory / "p.quarn"};
  std::ostringstream progress;
  // Progress lines go to the given stream as the stages run; the returned report holds one entry
  // per stage, in the order they ran.
  const auto report = tools::prepare_encoder_package(options, progress);
  ASSERT_TRUE(report) << report.error();
  std::vector<std::string> names;
  for (const auto& stage : report->stages) {
    names.push_back(stage.name);
    EXPECT_FALSE(stage.counts.empty()) << stage.name;
  }
  // ElementsAre checks both the names and their order, so adding, dropping or reordering a stage
  // breaks this line.
  EXPECT_THAT(
      names, ::testing::ElementsAre("generate encoder", "fuse residual adds",
                                    "validate allocations", "place code", "relocate transients",
                                    "profile steps", "memory profile", "decode samples (simulated)",
                                    "place data, plan run tables and templates", "write package"));
  // The measured code of the token-row tiles reaches into the transient tensors, which move; the
  // output projection's accumulation runs from tables.
  EXPECT_THAT(report->stages[4].counts, ::testing::EndsWith(" allocations moved"));
  // Comparing the first two characters with "0 " rejects exactly a count of zero; a count such as
  // "10 allocations moved" starts with "10" and passes.
  EXPECT_NE(report->stages[4].counts.substr(0, 2), "0 ");
  // The leading space keeps counts such as 10 or 20 from matching, since their "0" follows a digit
  // rather than a space.
  EXPECT_THAT(report->stages[8].counts, ::testing::Not(HasSubstr(" 0 run tables")));
  // The reported byte count must equal the size of the file on disk, so the report cannot count
  // bytes that were never written.
  EXPECT_EQ(report->bytes_written, std::filesystem::file_size(options.output));
  EXPECT_THAT(progress.str(), HasSubstr("prepare: write package ..."));

  const auto package = package::read_application_package(options.output);
  ASSERT_TRUE(package) << package.error().message;
  // The memory profile holds one entry per tile asked for, not only the profiled tiles.
  ASSERT_EQ(package->memory_profile.tiles.size(), 1472u);
  for (const auto& tile : package->memory_profile.tiles) {
    ASSERT_EQ(workload::testing::overlapping_live_regions(tile), 0u)
        << "logical tile " << tile.logical_tile;
  }
  // Steps and samples are both indexed by the profiled tile k, so entry k of each list must
  // describe the same tile.
  ASSERT_EQ(package->profile_steps.size(), 16u);
  ASSERT_EQ(package->profile_report.tiles.size(), 16u);
  for (std::size_t k = 0; k < 16; ++k) {
    const auto& steps = package->profile_steps[k].steps;
    const auto& samples = package->profile_report.tiles[k].samples;
    // Each sample belongs to the step at the same index, so both lists have one entry per step in
    // the same order.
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
  // The out and err streams are shared by the three commands and keep growing, so the text printed
  // on a failure also holds the output of earlier commands.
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

// Prepares the same one-layer package with one thread and then with three, and compares the files
// byte for byte.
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
    // The first pass keeps its bytes. The later pass is compared with EXPECT_TRUE, so a failure
    // prints a short message rather than two whole packages.
    if (first.empty()) {
      first = bytes;
    } else {
      EXPECT_TRUE(bytes == first) << "the packages differ";
    }
  }
}

// Each failure must exit with code 1, print nothing on stdout, and end stderr with a line naming
// its stage. Neither failure may leave a file or a created directory behind.
TEST(Prepare, FailuresNameTheirStageAndLeaveNoPackage) {
  TemporaryDirectory directory("quarn-prepare-failures");
  const auto missing = directory / "missing" / "p.quarn";
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"prepare", "--layers", "1", "--tiles", "4", "-o", (directory / "a.quarn").string()},
       "quarn: generate encoder: encoder does not fit tile memory: 7134208 bytes per tile are "
       "needed"},
      // (No layers at all is a usage error now, refused with the option ranges in
      // tools_commands_test.cpp.)
      {{"prepare", "--layers", "1", "--tiles", "64", "-o", missing.string()},
       "quarn: write package: cannot write package '" + missing.string() +
           "': temporary file: No such file or directory"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(::testing::PrintToString(test.arguments));
    std::ostringstream out, err;
    EXPECT_EQ(tools::run_quarn(test.arguments, out, err), 1);
    // Progress lines come first; the failure is the last line.
    const std::string text = err.str();
    // Starting the search two characters before the end skips the final newline and finds the one
    // before the last line. For "a\nb\n" it finds index 1, so the substring is "b\n". With a
    // single line it finds nothing, and the whole text is used.
    const auto last = text.rfind('\n', text.size() - 2);
    EXPECT_EQ(text.substr(last == std::string::npos ? 0 : last + 1), test.error + "\n");
    EXPECT_EQ(out.str(), "");
  }
  // Nothing was left behind: no package, no temporary file.
  EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

// With a single profiled encoder layer, the table on stdout begins with its header. Each checked
// stage row starts on a line of its own, and the table says the samples are simulated.
TEST(Prepare, TheStageTableListsEveryStageAndSaysTheSamplesAreSimulated) {
  TemporaryDirectory directory("quarn-prepare-table");
  std::ostringstream out, err;
  ASSERT_EQ(tools::run_quarn({"prepare", "--layers", "1", "--tiles", "64", "--profile-tiles", "2",
                              "-o", (directory / "p.quarn").string()},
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
