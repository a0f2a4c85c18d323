// `quarn inspect` of a package read tile by tile: what it shows of the package, texts made safe
// for the terminal, and a damaged value refused rather than summed.
#include "quarn/tools/inspect.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <string>

#include "quarn/test_support/package_fixtures.hpp"
#include "quarn/tools/commands.hpp"

namespace {

using namespace quarn;
using package::testing::small_package;
using package::testing::TemporaryDirectory;
using ::testing::HasSubstr;
using ::testing::Not;

// Writes the small package with a host input name holding an ESC colour sequence and a newline,
// then compares the inspection streamed from disk with the one made from the records in memory.
TEST(Inspect, ReadsThePackageTileByTileAsTheWholePackageShowsIt) {
  TemporaryDirectory directory("quarn-inspect");
  package::ApplicationPackage package = small_package();
  package.simulated_samples = true;
  package.host_inputs[0].name = "left\x1b[31m\nfake line";
  const auto path = directory / "p.quarn";
  ASSERT_TRUE(package::write_application_package(package, path));
  // The reader opens the file just written, so the streamed inspection reads what the file holds,
  // not what is in memory.
  auto reader = package::PackageReader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  std::ostringstream streamed;
  ASSERT_TRUE(tools::write_inspection(*reader, streamed));
  std::ostringstream whole;
  tools::write_inspection(package, whole);
  const std::string text = streamed.str();
  // The package's own line comes first; the rest reads as the records in memory do.
  EXPECT_THAT(text,
              ::testing::StartsWith(
                  "package: schema version 3, profile readings simulated by a cycle model\n"));
  // Once the first line is dropped, the streamed text must equal the in-memory text byte for byte.
  EXPECT_EQ(text.substr(text.find('\n') + 1), whole.str());
  // The ESC byte and the newline appear as the literal escapes \x1b and \n, so the name cannot
  // colour the terminal or fake a line.
  EXPECT_THAT(text, HasSubstr("host input 'left\\x1b[31m\\nfake line' f32 1024: 1 slices, "
                              "4096 bytes\n"));
  // No raw ESC byte may reach the output anywhere.
  EXPECT_THAT(text, Not(HasSubstr("\x1b")));
  EXPECT_THAT(text, HasSubstr("profile samples: 3 tiles, 5 samples, clock 1500000000 Hz\n"));
  // A slice size near 2^64 adds up without wrapping.
  EXPECT_THAT(text, HasSubstr("host output 'result \"final\"\\n' u32 1: 1 slices, "
                              "9223372036854775813 bytes\n"));
}

TEST(Inspect, AVersion1PackageSaysItDoesNotRecordWhereItsReadingsCameFrom) {
  std::ostringstream out, err;
  // Exit status 0 means success; on failure, err's text is printed with the assertion.
  ASSERT_EQ(tools::run_quarn({"inspect", std::string(QUARN_PACKAGE_TEST_DATA) + "/version1.quarn"},
                             out, err),
            0)
      << err.str();
  EXPECT_THAT(out.str(), ::testing::StartsWith(
                             "package: schema version 1, profile readings of unrecorded origin\n"));
  EXPECT_THAT(out.str(), HasSubstr("profile samples: 3 tiles, 5 samples, clock 1500000000 Hz\n"));
}

// Damages the file directly through SQLite, outside the package writer.
TEST(Inspect, ADamagedSizeIsRefusedNotSummed) {
  TemporaryDirectory directory("quarn-inspect-damaged");
  const auto path = directory / "p.quarn";
  ASSERT_TRUE(package::write_application_package(small_package(), path));
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  // A size of -1, read as unsigned 64-bit, would be 2^64-1 = 18446744073709551615.
  ASSERT_EQ(sqlite3_exec(database, "UPDATE memory_region_rows SET size = -1 WHERE id = 0", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(database);
  std::ostringstream out, err;
  // Exit status 1, with an error that names the table and the row of the damaged value.
  EXPECT_EQ(tools::run_quarn({"inspect", path.string()}, out, err), 1);
  EXPECT_EQ(err.str(), "quarn: package '" + path.string() +
                           "' is corrupt: invalid size in memory_region_rows row 0\n");
  // This prefix of 2^64-1 would show if -1 were taken as a size and summed.
  EXPECT_THAT(out.str(), Not(HasSubstr("18446744073709551")));
}

}  // namespace
