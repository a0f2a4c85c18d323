// The tool as a process: interrupted by each signal a user or a session sends, killed outright,
// run twice at once on one target, and writing onto a full disk. The target named by -o holds the
// earlier file or the complete new one, and no partial file outlives the run that could remove it.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "quarn/package/application_package.hpp"
#include "quarn/test_support/package_fixtures.hpp"
#include "tool_process.hpp"

namespace quarn::tools::testing {
namespace {

using package::testing::TemporaryDirectory;

std::string bytes_of(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// True while a partial file of `target` made by `pid` exists.
bool has_partial_file(const std::filesystem::path& target, pid_t pid) {
  const std::string prefix = target.filename().string() + ".partial-" + std::to_string(pid) + "-";
  for (const auto& name : entries(target.parent_path())) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

// A card-wide preparation: long enough (about a second) to be caught while it writes.
std::vector<std::string> long_prepare(const std::filesystem::path& target, int layers = 2) {
  return {"prepare", "--layers", std::to_string(layers), "--tiles", "1472", "--profile-tiles",
          "4",       "-o",       target.string()};
}

// Streamed weights: one layer's resident weights do not fit 64 tiles.
std::vector<std::string> short_prepare(const std::filesystem::path& target) {
  return {"prepare",  "--layers",        "1", "--tiles", "64",           "--weights",
          "streamed", "--profile-tiles", "2", "-o",      target.string()};
}

TEST(ToolProcess, AnInterruptRemovesThePartialFileAndKeepsTheEarlierPackage) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    TemporaryDirectory directory("quarn-process-interrupt");
    const auto target = directory / "p.quarn";
    ASSERT_TRUE(package::write_application_package(package::testing::small_package(), target));
    const std::string earlier = bytes_of(target);
    ToolProcess run(long_prepare(target));
    ASSERT_TRUE(run.wait_until([&] { return has_partial_file(target, run.pid()); }))
        << describe(run.wait());
    run.send(signal);
    const Outcome outcome = run.wait();
    EXPECT_FALSE(outcome.exit_code) << describe(outcome);
    EXPECT_EQ(outcome.signal, signal) << describe(outcome);
    EXPECT_EQ(entries(directory.path()), std::set<std::string>{"p.quarn"});
    EXPECT_EQ(bytes_of(target), earlier);
  }
}

TEST(ToolProcess, AKilledRunsPartialFileIsRemovedByTheNextRunOnly) {
  TemporaryDirectory directory("quarn-process-kill");
  const auto target = directory / "p.quarn";
  ToolProcess killed(long_prepare(target));
  ASSERT_TRUE(killed.wait_until([&] { return has_partial_file(target, killed.pid()); }));
  killed.send(SIGKILL);
  EXPECT_EQ(killed.wait().signal, SIGKILL);
  ASSERT_TRUE(has_partial_file(target, killed.pid()));

  // Another target's run leaves it alone; the next run of the same target removes it.
  ToolProcess other(short_prepare(directory / "other.quarn"));
  EXPECT_EQ(other.wait().exit_code, 0);
  EXPECT_TRUE(has_partial_file(target, killed.pid()));
  ToolProcess next(short_prepare(target));
  const Outcome outcome = next.wait();
  EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
  EXPECT_EQ(entries(directory.path()), (std::set<std::string>{"other.quarn", "p.quarn"}));
}

// Two runs on one target at once: the second starts while the first is writing its partial
// file and must leave it alone, or the first could not rename it into place; both succeed and
// the target holds one complete package.
TEST(ToolProcess, ConcurrentRunsOnOneTargetLeaveEachOtherAlone) {
  TemporaryDirectory directory("quarn-process-concurrent");
  const auto target = directory / "p.quarn";
  ToolProcess slow(long_prepare(target, 3));
  ASSERT_TRUE(slow.wait_until([&] { return has_partial_file(target, slow.pid()); }));
  ToolProcess fast(short_prepare(target));
  const Outcome fast_outcome = fast.wait();
  EXPECT_EQ(fast_outcome.exit_code, 0) << describe(fast_outcome);
  const Outcome slow_outcome = slow.wait();
  EXPECT_EQ(slow_outcome.exit_code, 0) << describe(slow_outcome);
  EXPECT_EQ(entries(directory.path()), std::set<std::string>{"p.quarn"});
  const auto package = package::read_application_package(target);
  ASSERT_TRUE(package) << package.error().message;
  const std::size_t tiles = package->memory_profile.tiles.size();
  EXPECT_TRUE(tiles == 1472 || tiles == 64) << tiles;
}

// A write that fails as on a full disk (here: beyond the file size limit) says why, and leaves
// the earlier file and nothing else.
TEST(ToolProcess, AFullDiskIsReportedWithItsReasonAndLeavesTheEarlierFile) {
  TemporaryDirectory directory("quarn-process-full");
  const auto package = directory / "p.quarn";
  ToolProcess prepare(short_prepare(package));
  ASSERT_EQ(prepare.wait().exit_code, 0);
  const auto earlier = directory / "earlier";
  std::ofstream(earlier) << "earlier";
  const struct {
    std::vector<std::string> arguments;
    std::string error;
  } cases[] = {
      {{"trace", package.string(), "-o", earlier.string()},
       "quarn: cannot write '" + earlier.string() + "': write: File too large\n"},
      {{"memory-map", package.string(), "--tile", "0", "-o", earlier.string()},
       "quarn: cannot write '" + earlier.string() + "': write: File too large\n"},
      {short_prepare(earlier), ""},
  };
  const auto before = entries(directory.path());
  for (const auto& test : cases) {
    SCOPED_TRACE(test.arguments.front());
    ToolProcess run(test.arguments, {.file_size_bytes = 4096});
    const Outcome outcome = run.wait();
    EXPECT_EQ(outcome.exit_code, 1) << describe(outcome);
    if (!test.error.empty()) {
      EXPECT_EQ(outcome.err, test.error);
    } else {
      // prepare's progress comes first; the reason closes the last line.
      EXPECT_NE(outcome.err.find("quarn: write package: cannot write package '" + earlier.string() +
                                 "': "),
                std::string::npos)
          << outcome.err;
    }
    EXPECT_EQ(bytes_of(earlier), "earlier");
    EXPECT_EQ(entries(directory.path()), before);
  }

  ToolProcess inspect({"inspect", package.string()}, {.standard_output = "/dev/full"});
  const Outcome outcome = inspect.wait();
  EXPECT_EQ(outcome.exit_code, 1) << describe(outcome);
  EXPECT_EQ(outcome.err, "quarn: cannot write the standard output: No space left on device\n");
}

}  // namespace
}  // namespace quarn::tools::testing
