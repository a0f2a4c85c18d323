// Reading a package writes nothing: whatever journal mode its header names, no file appears
// beside it, and a change still outside the file (a write-ahead log, a hot rollback journal) is
// refused rather than silently left out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "quarn/package/application_package.hpp"
#include "quarn/test_support/package_fixtures.hpp"

namespace {

using namespace quarn::package;
using quarn::package::testing::small_package;
using quarn::package::testing::TemporaryDirectory;
using ::testing::HasSubstr;

std::set<std::string> entries(const std::filesystem::path& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// An open read-write connection, as the sqlite3 shell would hold one.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &database_), SQLITE_OK);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { sqlite3_close(database_); }
  void run(const std::string& sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(database_, sql.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(code, SQLITE_OK) << (error != nullptr ? error : "");
    sqlite3_free(error);
  }

 private:
  sqlite3* database_ = nullptr;
};

// Leaves the directory read-only while it lives (for a process without the right to ignore it).
class ReadOnlyDirectory {
 public:
  explicit ReadOnlyDirectory(std::filesystem::path path) : path_(std::move(path)) {
    ::chmod(path_.c_str(), 0555);
  }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;
  ~ReadOnlyDirectory() { ::chmod(path_.c_str(), 0755); }

 private:
  std::filesystem::path path_;
};

TEST(ReadOnlyPackage, ReadsInEveryJournalModeAndCreatesNothingBesideIt) {
  for (const std::string mode : {"DELETE", "WAL", "TRUNCATE", "PERSIST", "MEMORY", "OFF"}) {
    SCOPED_TRACE(mode);
    TemporaryDirectory directory("quarn-read-only-" + mode);
    // A name with URI syntax in it reads as a plain file name.
    const auto path = directory / "model ?#%41.quarn";
    ASSERT_TRUE(write_application_package(small_package(), path));
    {
      Connection connection(path);
      connection.run("PRAGMA journal_mode = " + mode);
    }
    const auto before = entries(directory.path());
    ReadOnlyDirectory read_only(directory.path());
    const auto read = read_application_package(path);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, small_package());
    EXPECT_EQ(entries(directory.path()), before);
  }
}

TEST(ReadOnlyPackage, AChangeStillOutsideTheFileIsRefused) {
  TemporaryDirectory directory("quarn-read-only-pending");
  const auto path = directory / "model.quarn";
  ASSERT_TRUE(write_application_package(small_package(), path));
  {
    Connection writer(path);
    writer.run("PRAGMA journal_mode = WAL");
    writer.run("PRAGMA wal_autocheckpoint = 0");
    writer.run("UPDATE bindings SET name = 'changed' WHERE id = 0");
    // The change lives in the log while the connection is open.
    const auto pending = read_application_package(path);
    ASSERT_FALSE(pending);
    EXPECT_EQ(pending.error().message, "cannot open package '" + path.string() + "': changes in '" +
                                           path.string() +
                                           "-wal' are not in the file yet (an SQLite connection "
                                           "that can write beside it merges them when it closes)");
  }
  // Closing merged it.
  const auto merged = read_application_package(path);
  ASSERT_TRUE(merged) << merged.error().message;
  EXPECT_EQ(merged->outputs.at(0).name, "changed");

  // A rollback journal that still holds a change, and one whose header says it is finished.
  const unsigned char hot[] = {0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7, 0, 0, 0, 0};
  std::ofstream(directory / "model.quarn-journal", std::ios::binary)
      .write(reinterpret_cast<const char*>(hot), sizeof hot);
  const auto unfinished = read_application_package(path);
  ASSERT_FALSE(unfinished);
  EXPECT_THAT(unfinished.error().message,
              HasSubstr("': an unfinished change is in '" + path.string() + "-journal'"));
  std::ofstream(directory / "model.quarn-journal", std::ios::binary | std::ios::trunc)
      .write(std::string(12, '\0').data(), 12);
  EXPECT_TRUE(read_application_package(path));
}

}  // namespace
