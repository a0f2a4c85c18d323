// Partial files: what may be replaced, what is left behind, and which leftovers of other
// processes the next writer removes (those of dead processes) or keeps (those being written).
#include "quarn/package/partial_file.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "quarn/package/application_package.hpp"
#include "quarn/test_support/package_fixtures.hpp"

namespace {

using namespace quarn::package;
using quarn::package::testing::small_package;
using quarn::package::testing::TemporaryDirectory;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Names only, not paths, of the entries directly in `directory`, as a set so that comparisons
// ignore iteration order; subdirectories are not entered, so a leftover directory counts as one
// name.
std::set<std::string> entries(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Reads the whole file in binary mode; a missing or unreadable file gives an empty string instead
// of failing.
std::string text_of(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Writes through the raw descriptor a partial file hands out and asserts that the whole text went
// out in one call, so a short write fails the test.
void write_text(int descriptor, const std::string& text) {
  ASSERT_EQ(::write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The pid of a process that has ended.
pid_t dead_pid() {
  // The child exits at once and `waitpid` reaps it, so the returned pid names no running process
  // unless the system reuses it.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// Sets the modification time `by` into the past, so that a leftover looks untouched for that long.
void age(const std::filesystem::path& path, std::chrono::seconds by) {
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - by);
}

TEST(PartialFile, TargetsThatAreNotRegularFilesOrAreInputsAreRefusedUntouched) {
  TemporaryDirectory directory("quarn-partial-refused");
  const auto input = directory / "p.quarn";
  std::ofstream(input) << "input";
  std::filesystem::create_directory(directory / "folder");
  ASSERT_EQ(::mkfifo((directory / "fifo").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/null", directory / "to-device");
  std::filesystem::create_symlink(directory / "folder", directory / "to-folder");
  std::filesystem::create_symlink(directory / "nothing", directory / "dangling");
  std::filesystem::create_symlink(input, directory / "to-input");
  std::filesystem::create_hard_link(input, directory / "same-input");
  // Each refused create below is compared with this listing, showing that a refusal leaves no
  // partial file or any other new entry.
  const auto before = entries(directory.path());
  const struct {
    std::filesystem::path target;
    std::string reason;
  } cases[] = {
      {directory / "folder", "not a regular file (a directory)"},
      {directory / "fifo", "not a regular file (a FIFO)"},
      {directory / "to-device", "not a regular file (a character device)"},
      {directory / "to-folder", "not a regular file (a directory)"},
      {directory / "dangling", "a symbolic link that leads nowhere: No such file or directory"},
      {directory / "folder/", "no file name"},
      {directory / "folder" / "..", "no file name"},
      {input, "it is also an input ('" + input.string() + "')"},
      {directory / "to-input", "it is also an input ('" + input.string() + "')"},
      {directory / "same-input", "it is also an input ('" + input.string() + "')"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.target);
    // One of the two inputs does not exist, and that must not produce an error of its own. The
    // input is matched through a symlink and a hard link as well as by its own path.
    const std::filesystem::path inputs[] = {directory / "unrelated", input};
    const auto file = PartialFile::create(test.target, inputs);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), test.reason);
    EXPECT_EQ(entries(directory.path()), before);
  }
  // After the refusals the FIFO is still a FIFO and the device is still a character device, so
  // neither was replaced.
  EXPECT_TRUE(std::filesystem::is_fifo(directory / "fifo"));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
  EXPECT_EQ(text_of(input), "input");

  // The package writer refuses them the same way, before writing anything.
  const auto written = write_application_package(small_package(), directory / "fifo");
  ASSERT_FALSE(written);
  // The package writer's message wraps the partial file's reason in "cannot write package
  // '<path>': ".
  EXPECT_EQ(written.error().message, "cannot write package '" + (directory / "fifo").string() +
                                         "': not a regular file (a FIFO)");
  EXPECT_EQ(entries(directory.path()), before);

  // A read-only file, for a process that file permissions apply to.
  if (::geteuid() != 0) {
    // Root ignores the 0444 mode, which is why this check runs only for other users. The refusal
    // comes at create, and the file keeps its contents.
    const auto protected_file = directory / "read-only";
    std::ofstream(protected_file) << "kept";
    ::chmod(protected_file.c_str(), 0444);
    const auto file = PartialFile::create(protected_file);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Permission denied");
    EXPECT_EQ(text_of(protected_file), "kept");
  }
}

TEST(PartialFile, ReplacesTheTargetOnlyOnCommitKeepingItsLinkAndMode) {
  TemporaryDirectory directory("quarn-partial-commit");
  const auto real = directory / "real.svg";
  std::ofstream(real) << "earlier";
  ::chmod(real.c_str(), 0600);
  std::filesystem::create_symlink(real, directory / "link.svg");
  {
    // Created through a symlink, the partial file works on the file the link leads to: `target()`
    // is the real file, and the partial file sits beside it, named after it with "partial-<pid>-"
    // and a suffix.
    auto file = PartialFile::create(directory / "link.svg");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->target(), real);
    EXPECT_THAT(file->path().filename().string(),
                StartsWith("real.svg.partial-" + std::to_string(::getpid()) + "-"));
    write_text(file->descriptor(), "new");
    // Until commit, the target keeps its earlier contents.
    EXPECT_EQ(text_of(real), "earlier");
    ASSERT_TRUE(file->commit());
    // A second commit on the same file is a caller error and throws.
    EXPECT_THROW((void)file->commit(), std::logic_error);
  }
  EXPECT_EQ(text_of(directory / "link.svg"), "new");
  // After commit the link is still a link, the real file keeps its 0600 mode, and no partial file
  // is left.
  EXPECT_TRUE(std::filesystem::is_symlink(directory / "link.svg"));
  EXPECT_EQ(std::filesystem::status(real).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(entries(directory.path()), (std::set<std::string>{"link.svg", "real.svg"}));

  // Dropped before commit: the target keeps its contents and nothing else remains.
  {
    // Destroying a partial file without committing it deletes it.
    auto file = PartialFile::create(real);
    ASSERT_TRUE(file);
    write_text(file->descriptor(), "abandoned");
  }
  EXPECT_EQ(text_of(real), "new");
  EXPECT_EQ(entries(directory.path()), (std::set<std::string>{"link.svg", "real.svg"}));

  // A new file gets 0666 less the umask.
  const mode_t mask = ::umask(027);
  auto fresh = PartialFile::create(directory / "fresh");
  ASSERT_TRUE(fresh && fresh->commit());
  ::umask(mask);
  EXPECT_EQ(
      std::filesystem::status(directory / "fresh").permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
          std::filesystem::perms::group_read);
}

// Leftovers of every kind beside a target; the next writer removes exactly the abandoned ones.
TEST(PartialFile, TheNextWriterRemovesAbandonedPartialFilesOnly) {
  TemporaryDirectory directory("quarn-partial-stale");
  const auto target = directory / "t.svg";
  std::ofstream(target) << "target";
  const std::string dead = std::to_string(dead_pid());
  const std::string own = std::to_string(::getpid());
  // Writes a leftover and ages it by `old`; the default of zero seconds leaves it as recent.
  const auto make = [&](const std::string& name, std::chrono::seconds old = {}) {
    std::ofstream(directory / name) << "leftover";
    age(directory / name, old);
  };
  using namespace std::chrono_literals;
  make("t.svg.partial-" + dead + "-abc123");       // its process is gone
  make("t.svg.partial-" + own + "-fresh1");        // could be locking it right now
  make("t.svg.partial-" + own + "-old111", 120s);  // unlocked for too long
  make("t.svg.partial-Ab3dE9");                    // an earlier writer's, recent
  make("t.svg.partial-Zz9yY8", 7200s);             // an earlier writer's, abandoned
  make("t.svg.partial-" + dead + "-abc123.svg");   // not a partial-file name
  make("other.svg.partial-" + dead + "-abc123");   // another target's
  make("t.svg.partial-" + dead + "-toolong1");     // not a partial-file name
  std::filesystem::create_directory(directory / ("t.svg.partial-" + dead + "-dirdir"));
  std::filesystem::create_symlink(target, directory / ("t.svg.partial-" + dead + "-lnklnk"));
  // Being written: its writer holds the lock, whatever its name says.
  make("t.svg.partial-" + dead + "-locked");
  // The lock is taken through this separate descriptor, so the sweep sees the file as being
  // written even though the pid in its name belongs to no running process.
  const int holder = ::open((directory / ("t.svg.partial-" + dead + "-locked")).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  // Create sweeps the target's leftovers before it makes its own partial file.
  auto file = PartialFile::create(target);
  ASSERT_TRUE(file) << file.error();
  const std::string mine = file->path().filename().string();
  // Removed: the dead pid's file, this pid's file aged 120 seconds, and the pid-less one aged two
  // hours. Kept: their recent counterparts, names whose suffix is not like "abc123" (".svg" added,
  // eight characters), the directory, the symlink and the locked file.
  EXPECT_EQ(entries(directory.path()),
            (std::set<std::string>{
                "t.svg", mine, "t.svg.partial-" + own + "-fresh1", "t.svg.partial-Ab3dE9",
                "t.svg.partial-" + dead + "-abc123.svg", "other.svg.partial-" + dead + "-abc123",
                "t.svg.partial-" + dead + "-toolong1", "t.svg.partial-" + dead + "-dirdir",
                "t.svg.partial-" + dead + "-lnklnk", "t.svg.partial-" + dead + "-locked"}));
  ::close(holder);
  EXPECT_EQ(text_of(target), "target");

  // An interrupted process removes its own partial files of the target, and no others.
  EXPECT_EQ(remove_partial_files(target, ::getpid()), 2u);
  EXPECT_FALSE(std::filesystem::exists(file->path()));
  EXPECT_TRUE(std::filesystem::exists(directory / ("t.svg.partial-" + dead + "-locked")));
}

// Another process writing the same target keeps its partial file while this one writes and
// commits; the one killed with SIGKILL mid-write leaves a file that the next writer removes.
TEST(PartialFile, AConcurrentWriterIsLeftAloneAndAKilledOneIsCleanedUp) {
  TemporaryDirectory directory("quarn-partial-concurrent");
  const auto target = directory / "out.quarn";
  // `ready` carries the child's 'y' or 'n' once it has created its partial file; `finish` holds
  // the child until the parent has committed.
  int ready[2];
  int finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    auto file = PartialFile::create(target);
    char byte = file ? 'y' : 'n';
    if (file) ::write(file->descriptor(), "other", 5);
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(finish[0], &byte, 1);  // until told to commit, or killed
    ::_exit(file && file->commit() ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // The child's partial file is named with the child's pid.
  const std::string partial = "out.quarn.partial-" + std::to_string(writer) + "-";
  const auto theirs = [&] {
    for (const auto& name : entries(directory.path())) {
      if (name.starts_with(partial)) return true;
    }
    return false;
  };
  {
    // The sweep at this create leaves the child's partial file alone while the child is still
    // writing it.
    auto file = PartialFile::create(target);
    ASSERT_TRUE(file);
    EXPECT_TRUE(theirs());
    write_text(file->descriptor(), "mine");
    ASSERT_TRUE(file->commit());
  }
  EXPECT_TRUE(theirs());
  EXPECT_EQ(text_of(target), "mine");
  // Releasing the child lets it commit after the parent did, so the last commit wins and the
  // target ends as "other", with no partial files left.
  ASSERT_EQ(::write(finish[1], "c", 1), 1);
  int status = 0;
  ::waitpid(writer, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text_of(target), "other");
  EXPECT_EQ(entries(directory.path()), (std::set<std::string>{"out.quarn"}));

  // Killed while writing: its file stays until the next writer of the target.
  const pid_t killed = ::fork();
  if (killed == 0) {
    auto file = PartialFile::create(target);
    char ok = file ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  // The target plus the killed child's leftover.
  EXPECT_EQ(entries(directory.path()).size(), 2u);
  // The killed child's pid no longer runs, so this create removes its leftover.
  auto next = PartialFile::create(target);
  ASSERT_TRUE(next);
  EXPECT_EQ(entries(directory.path()),
            (std::set<std::string>{"out.quarn", next->path().filename().string()}));
  for (const int end : {ready[0], ready[1], finish[0], finish[1]}) ::close(end);
}

}  // namespace
