/*
 * Tests the package writer and reader through their public calls. Each part of a package
 * round-trips, alone and all together, at small and batched sizes. An existing package survives an
 * injected failure at every write stage, a process that dies mid-write, and a writer that is
 * dropped. Misusing `PackageWriter` throws `std::logic_error`. Files that are truncated, foreign,
 * of another schema version or with damaged values are refused with one-line messages naming the
 * file and the place. The stage callback in `PackageWriteOptions` reaches each stage in a fixed
 * order, and the failure and crash tests depend on that order.
 */
#include "quarn/package/application_package.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/support/format.hpp"
#include "quarn/test_support/package_fixtures.hpp"

namespace {

using namespace quarn::package;
using quarn::package::testing::small_package;
using quarn::package::testing::TemporaryDirectory;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads the whole file unformatted, so the byte offsets that the refusal tests patch match the
// file on disk.
std::vector<char> file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Truncates first, so the file holds exactly `bytes`. An empty vector leaves an empty file, which
// the "empty" refusal case uses.
void write_bytes(const std::filesystem::path& path, const std::vector<char>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Only the names are returned, in the directory iterator's unspecified order. Callers therefore
// compare sizes or expect a single entry.
std::vector<std::string> directory_entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Each case holds one part of `small_package()` on its own, and the last holds all of them, so a
// part that fails to round-trip is named by the trace.
TEST(ApplicationPackage, EveryRecordKindRoundTrips) {
  const ApplicationPackage everything = small_package();
  ApplicationPackage bindings_only;
  bindings_only.outputs = everything.outputs;
  bindings_only.host_weights = everything.host_weights;
  bindings_only.host_inputs = everything.host_inputs;
  bindings_only.host_outputs = everything.host_outputs;
  ApplicationPackage steps_only;
  steps_only.profile_steps = everything.profile_steps;
  ApplicationPackage report_only;
  report_only.profile_report = everything.profile_report;
  ApplicationPackage memory_only;
  memory_only.memory_profile = everything.memory_profile;
  // The window gets non-default values, and the size is the largest `std::uint32_t`, so the stored
  // row must keep the full unsigned range.
  memory_only.memory_profile.memory_base = 0x1000;
  memory_only.memory_profile.memory_size = 0xFFFFFFFF;

  const struct {
    const char* name;
    ApplicationPackage package;
  } cases[] = {
      {"empty", ApplicationPackage{}}, {"bindings", bindings_only}, {"steps", steps_only},
      {"report", report_only},         {"memory", memory_only},     {"everything", everything},
  };
  TemporaryDirectory directory("quarn-package-round-trip");
  // Every case writes its own file in the shared directory, so no case reads back another case's
  // package.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto path = directory / (std::string(test.name) + ".quarn");
    ASSERT_TRUE(write_application_package(test.package, path)) << test.name;
    const auto read = read_application_package(path);
    ASSERT_TRUE(read) << read.error().message;
    // Whole-record equality: any field that is lost or altered anywhere in the package fails the
    // case.
    EXPECT_EQ(*read, test.package);
  }
}

// tests/data/version1.quarn and version2.quarn were written by the writers of those versions
// from `small_package()`.
TEST(ApplicationPackage, OlderVersionsStillRead) {
  // The files come from `QUARN_PACKAGE_TEST_DATA`, a path given to the build. Both must equal
  // today's `small_package()`, so changing that fixture breaks this test.
  for (const char* name : {"version1.quarn", "version2.quarn"}) {
    SCOPED_TRACE(name);
    const auto read =
        read_application_package(std::filesystem::path(QUARN_PACKAGE_TEST_DATA) / name);
    // On failure the reader's message is printed, since a refused data file is the likeliest way
    // this breaks.
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, small_package());
  }
}

// Writing to a path that already holds a package must replace it and leave no `.partial-XXXXXX`
// file from `create_temporary_file` behind.
TEST(ApplicationPackage, WritingAgainReplacesThePackageAndLeavesNoTemporaryFile) {
  TemporaryDirectory directory("quarn-package-replace");
  const auto path = directory / "model.quarn";
  ASSERT_TRUE(write_application_package(small_package(), path));
  ApplicationPackage second;
  // A package quite unlike `small_package()`, so reading it back shows the second write really
  // replaced the first.
  second.host_inputs = {Binding{"input", "u32", {1}, {{0, 0x60008, 0, 4}}}};
  ASSERT_TRUE(write_application_package(second, path));
  EXPECT_EQ(read_application_package(path), second);
  // A single entry shows the temporary file was renamed into place, not left beside the target.
  EXPECT_THAT(directory_entries(directory.path()), ::testing::ElementsAre("model.quarn"));
}

// The stages that `write_application_package` reports for `small_package()`, in order. Adding,
// renaming or moving a checkpoint in the writer requires changing this list, and each entry is
// made to fail in turn below.
const std::vector<std::string> STAGES = {"bindings",
                                         "binding_slices",
                                         "profile_metadata_entries",
                                         "profile_step_shapes",
                                         "profile_step_tiles",
                                         "profile_steps",
                                         "profile_step_local_indices",
                                         "profile_sample_tiles",
                                         "memory_tiles",
                                         "memory_region_names",
                                         "memory_region_rows",
                                         "profile_regions",
                                         "package_info",
                                         "commit"};

// The earlier package is written first, so that every failed write has something it must not
// disturb.
TEST(ApplicationPackage, AFailureAtAnyStageLeavesTheEarlierPackageIntact) {
  TemporaryDirectory directory("quarn-package-failure");
  const auto path = directory / "model.quarn";
  ApplicationPackage earlier;
  earlier.outputs = {Binding{"earlier", "f32", {4}, {{1, 0x50000, 0, 16}}}};
  ASSERT_TRUE(write_application_package(earlier, path));

  std::vector<std::string> visited;
  // This callback only records and never fails, so it shows which stages a full write passes
  // through.
  PackageWriteOptions recording{[&](std::string_view stage) -> PackageResult<void> {
    visited.emplace_back(stage);
    return {};
  }};
  const auto other = directory / "other.quarn";
  // Written to another path so that the recording run does not replace `path`.
  ASSERT_TRUE(write_application_package(small_package(), other, recording));
  EXPECT_EQ(visited, STAGES);
  // Removed so that the later checks see only `model.quarn`.
  std::filesystem::remove(other);

  // For each stage, an error returned by the callback aborts the write. The error must come back
  // with its message unchanged, the earlier package must still read back, and the temporary file
  // must be gone.
  for (const std::string& failing : STAGES) {
    SCOPED_TRACE(failing);
    PackageWriteOptions options{[&](std::string_view stage) -> PackageResult<void> {
      if (stage == failing) return std::unexpected(PackageError{"injected failure"});
      return {};
    }};
    const auto written = write_application_package(small_package(), path, options);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "injected failure");
    EXPECT_EQ(read_application_package(path), earlier);
    EXPECT_THAT(directory_entries(directory.path()), ::testing::ElementsAre("model.quarn"));
  }
}

// `EXPECT_EXIT` runs the write in a child process, so `std::_Exit` ends it without destructors.
// The `TemporaryFile` guard therefore never removes the partial file.
TEST(ApplicationPackageDeathTest, ACrashMidwayLeavesTheEarlierPackageIntact) {
  TemporaryDirectory directory("quarn-package-crash");
  const auto path = directory / "model.quarn";
  ApplicationPackage earlier;
  earlier.host_weights = {Binding{"earlier", "f32", {4}, {{1, 0x50000, 0, 16}}}};
  ASSERT_TRUE(write_application_package(earlier, path));

  // One stage inside the transaction and one at its end. In both, the target must still hold the
  // earlier package after the child dies.
  for (const char* crashing : {"profile_steps", "commit"}) {
    SCOPED_TRACE(crashing);
    // The child process dies inside the write, without unwinding or cleaning up.
    PackageWriteOptions options{[&](std::string_view stage) -> PackageResult<void> {
      if (stage == crashing) std::_Exit(3);
      return {};
    }};
    // The child must exit with the code the callback passes to `std::_Exit`; the empty pattern
    // places no demand on its output.
    EXPECT_EXIT((void)write_application_package(small_package(), path, options),
                ::testing::ExitedWithCode(3), "");
    EXPECT_EQ(read_application_package(path), earlier);
    // The dead writer's temporary file is still there: the crash really happened mid-write.
    EXPECT_EQ(directory_entries(directory.path()).size(), 2u);
    // The leftover file is cleared, so that the next iteration's count of two entries is its own.
    for (const auto& name : directory_entries(directory.path())) {
      if (name != "model.quarn") std::filesystem::remove(directory / name);
    }
  }
  // A later write succeeds despite a temporary file a crash left behind.
  PackageWriteOptions crash_late{[&](std::string_view stage) -> PackageResult<void> {
    if (stage == "commit") std::_Exit(3);
    return {};
  }};
  EXPECT_EXIT((void)write_application_package(small_package(), path, crash_late),
              ::testing::ExitedWithCode(3), "");
  // Works because `mkstemp` picks a fresh name for the new temporary file, so the file left by the
  // crashed child is never reused or opened.
  ASSERT_TRUE(write_application_package(small_package(), path));
  EXPECT_EQ(read_application_package(path), small_package());
}

// Enough rows that the large tables go in through their batched statements, with a remainder
// that does not fill a batch, and texts both short and too long to be kept inside a string.
TEST(ApplicationPackage, ManyRowsRoundTrip) {
  ApplicationPackage many;
  many.profile_report.clock_hz = 1'000'000'000;
  // Three tiles with 150, 151 and 152 steps. Each list and its sampled tile share the physical
  // tile `tile * 2`, and the samples are that list's steps in order. Under
  // `TableWriter::write_profile`, the readings therefore go into the list's own step rows.
  for (std::uint32_t tile = 0; tile < 3; ++tile) {
    ProfileTileSteps list{tile * 2, {}};
    TileProfile sampled{tile * 2, {}};
    memory_profile::TileMemory memory{
        static_cast<std::uint16_t>(tile), static_cast<std::uint16_t>(tile * 2), {}};
    // One text in three is short, for example "s3" is not made but "s0" and "s3"... at i = 0 the
    // text is "s0"; at i = 1 it is 41 'a' characters followed by "1". Both short and long texts
    // are stored.
    for (std::uint32_t i = 0; i < 150 + tile; ++i) {
      // Built with format: g++ 12 at -O3 reports a false -Wrestrict in a literal + std::string.
      const std::string text =
          i % 3 == 0 ? quarn::support::format("s{}", i)
                     : quarn::support::format("{}{}", std::string(40 + i % 7, 'a'), i);
      // Eight entries, so that the list of entry ids is a long text too.
      std::vector<ProfileMetadata> metadata = {{"n", std::to_string(i % 11)}, {"long", text}};
      // Six more entries, keys "k0" to "k5", each with the value `i`, for eight entries per step.
      for (int k = 0; k < 6; ++k) metadata.push_back({"k" + std::to_string(k), std::to_string(i)});
      // Step kinds alternate with `i`, and the last text is empty for even `i`, so empty and
      // non-empty texts both round-trip.
      list.steps.push_back(quarn::package::testing::step(
          i, i / 2, i % 2 ? ProfileStepKind::Compute : ProfileStepKind::Synchronization, text,
          std::move(metadata), i % 2 ? "k" + text : ""));
      // A copy of the step just pushed, with cycles `i * 10` to `i * 10 + 7`, so every sample
      // matches its list position.
      sampled.samples.push_back(CycleSample{list.steps.back(), i * 10, i * 10 + 7});
      // Every fifth region has `std::nullopt` in the field that `RegionRows` stores in its
      // optional tensor column, so NULL and integer values both round-trip.
      memory.regions.push_back(memory_profile::MemoryRegion{
          0x60000 + i * 64, 64, i % 2 ? "home" : "exchange_staging", text,
          i % 5 == 0 ? std::nullopt : std::optional<std::size_t>(i), i, i + 1});
    }
    many.profile_steps.push_back(std::move(list));
    many.profile_report.tiles.push_back(std::move(sampled));
    many.memory_profile.tiles.push_back(std::move(memory));
  }
  TemporaryDirectory directory("quarn-package-many");
  const auto path = directory / "many.quarn";
  ASSERT_TRUE(write_application_package(many, path));
  // All three parts must come back whole, even though their rows went in through batches plus a
  // remainder.
  EXPECT_EQ(read_application_package(path), many);
}

// Parts go to one `PackageWriter` in an order unlike storage order, and in several calls each.
// They must read back equal to the package written in one go.
TEST(PackageWriter, PartsInAnyOrderAndMemoryInChunksReadBackAsOnePackage) {
  TemporaryDirectory directory("quarn-package-writer");
  const ApplicationPackage whole = small_package();
  const auto& memory = whole.memory_profile;
  ASSERT_GE(memory.tiles.size(), 2u);
  const auto path = directory / "model.quarn";
  // `create` only sets up the temporary file; nothing exists at `path` until `commit`.
  auto writer = PackageWriter::create(path);
  ASSERT_TRUE(writer) << writer.error().message;
  // The memory profile comes first, one tile at a time; the package is not there yet.
  for (const auto& tile : memory.tiles) {
    // The same memory window goes with every call. A different one throws, as
    // `MisuseIsACallerError` shows.
    ASSERT_TRUE(
        writer->write_memory_tiles(memory.memory_base, memory.memory_size, std::span(&tile, 1)));
  }
  // The profile one step list and then one sampled tile at a time, each in a call of its own, so
  // that no sample finds its list in the same call.
  const std::uint64_t clock = whole.profile_report.clock_hz;
  for (const auto& list : whole.profile_steps) {
    // Every call passes the same clock; a second clock value throws.
    ASSERT_TRUE(writer->write_profile_tiles(std::span(&list, 1), {}, clock));
  }
  for (const auto& tile : whole.profile_report.tiles) {
    ASSERT_TRUE(writer->write_profile_tiles({}, std::span(&tile, 1), clock));
  }
  ASSERT_TRUE(writer->write_bindings(whole.outputs, whole.host_weights, whole.host_inputs,
                                     whole.host_outputs));
  // Before `commit` the target is absent: the parts so far exist only in the temporary file.
  EXPECT_FALSE(std::filesystem::exists(path));
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(read_application_package(path), whole);
  EXPECT_THAT(directory_entries(directory.path()), ::testing::ElementsAre("model.quarn"));

  // Parts never written are stored empty, and the memory window keeps the record's defaults.
  auto bindings_only = PackageWriter::create(path);
  ASSERT_TRUE(bindings_only);
  ASSERT_TRUE(bindings_only->write_bindings(whole.outputs, {}, {}, {}));
  ASSERT_TRUE(bindings_only->commit());
  ApplicationPackage expected;
  expected.outputs = whole.outputs;
  EXPECT_EQ(read_application_package(path), expected);
}

// A writer destroyed without `commit`, or after a failed write, must remove its temporary file and
// leave the existing package untouched.
TEST(PackageWriter, AnUncommittedOrFailedWriterLeavesNothingBehind) {
  TemporaryDirectory directory("quarn-package-writer-drop");
  const auto path = directory / "model.quarn";
  ASSERT_TRUE(write_application_package(small_package(), path));
  {
    auto dropped = PackageWriter::create(path);
    ASSERT_TRUE(dropped);
    ASSERT_TRUE(dropped->write_bindings({}, {}, {}, {}));
    // Two entries: the target and the live writer's temporary file.
    EXPECT_EQ(directory_entries(directory.path()).size(), 2u);
  }
  EXPECT_THAT(directory_entries(directory.path()), ::testing::ElementsAre("model.quarn"));
  EXPECT_EQ(read_application_package(path), small_package());

  // Fails at the stage that inserts memory region rows.
  PackageWriteOptions failing{[](std::string_view stage) -> PackageResult<void> {
    if (stage == "memory_region_rows") return std::unexpected(PackageError{"injected failure"});
    return {};
  }};
  {
    auto writer = PackageWriter::create(path, failing);
    ASSERT_TRUE(writer);
    // The injected error comes back even with no tiles, so this stage is reached for an empty
    // call.
    const auto written = writer->write_memory_tiles(0x4C000, 0x9C000, {});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "injected failure");
    // After a failure the writer can only be dropped.
    try {
      (void)writer->commit();
      ADD_FAILURE() << "a commit after a failure was accepted";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "package writer used after a failed write");
    }
  }
  EXPECT_THAT(directory_entries(directory.path()), ::testing::ElementsAre("model.quarn"));
  EXPECT_EQ(read_application_package(path), small_package());
}

// Each part may be written only once, or in chunks with the same clock or memory window. A second
// `commit` throws too. These mistakes are errors in the calling code, so they throw rather than
// return a `PackageResult`.
TEST(PackageWriter, MisuseIsACallerError) {
  TemporaryDirectory directory("quarn-package-writer-misuse");
  const auto path = directory / "model.quarn";
  // Returns `what()` of a thrown `std::logic_error`, or "no error" if the call returns normally,
  // so each expectation names the exact message.
  const auto message_of = [](auto&& call) {
    try {
      call();
    } catch (const std::logic_error& error) {
      return std::string(error.what());
    }
    return std::string("no error");
  };
  auto writer = PackageWriter::create(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_bindings({}, {}, {}, {}));
  // `write_profile` takes its clock from the report, here 5. The later `write_profile_tiles` with
  // clock 6 conflicts with it.
  ASSERT_TRUE(writer->write_profile({}, ProfileReport{.clock_hz = 5, .tiles = {}}));
  ASSERT_TRUE(writer->write_memory_tiles(0x4C000, 0x9C000, {}));
  EXPECT_EQ(message_of([&] { (void)writer->write_bindings({}, {}, {}, {}); }),
            "package bindings written twice");
  EXPECT_EQ(message_of([&] { (void)writer->write_profile_tiles({}, {}, 6); }),
            "package profile written with two clocks");
  EXPECT_EQ(message_of([&] { (void)writer->write_memory_tiles(0x4C000, 0x1000, {}); }),
            "package memory tiles written with two memory windows");
  ASSERT_TRUE(writer->commit());
  EXPECT_EQ(message_of([&] { (void)writer->commit(); }),
            "package writer used after commit or move");
}

// A target in a directory that does not exist makes `mkstemp` fail with ENOENT.
// `create_temporary_file` reports this as "temporary file" with the errno text.
TEST(ApplicationPackage, WriteFailuresAreReported) {
  TemporaryDirectory directory("quarn-package-write-failure");
  const auto missing = directory / "missing" / "model.quarn";
  const auto written = write_application_package(small_package(), missing);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "cannot write package '" + missing.string() +
                                         "': temporary file: No such file or directory");

  // A directory at the target is refused before anything is written: nothing replaced, nothing
  // left behind.
  std::filesystem::create_directories(directory / "taken.quarn" / "inside");
  const auto blocked = write_application_package(small_package(), directory / "taken.quarn");
  ASSERT_FALSE(blocked);
  EXPECT_THAT(blocked.error().message, HasSubstr("': not a regular file (a directory)"));
  // Only the blocking directory remains, so the refusal came before any temporary file was
  // created.
  EXPECT_THAT(directory_entries(directory.path()), ::testing::ElementsAre("taken.quarn"));
}

// A valid package is written, then copied with changed bytes, so each case damages one known part
// of the file.
TEST(ApplicationPackage, FilesThatAreNotIntactPackagesAreRefused) {
  TemporaryDirectory directory("quarn-package-refused");
  const auto good = directory / "good.quarn";
  ASSERT_TRUE(write_application_package(small_package(), good));
  const std::vector<char> bytes = file_bytes(good);
  // The offsets below assume 4096-byte pages, SQLite's default page size, and a file of more than
  // four pages.
  ASSERT_GT(bytes.size(), 4096u * 4);

  // Returns a copy of the good bytes with `replacement` written over them from `offset`.
  auto patched = [&](std::size_t offset, std::vector<char> replacement) {
    std::vector<char> copy = bytes;
    std::copy(replacement.begin(), replacement.end(), copy.begin() + static_cast<long>(offset));
    return copy;
  };
  std::vector<char> garbage_page = bytes;
  constexpr std::ptrdiff_t PAGE = 4096;
  // All of the third 4096-byte page is overwritten with one constant byte.
  std::fill(garbage_page.begin() + PAGE * 2, garbage_page.begin() + PAGE * 3, '\xA5');
  // The first cell pointer of page 2 (package_info's rows) pointing past the page: SQLite's
  // structural check reports it on several lines.
  const std::vector<char> bad_cell = patched(4096 + 8, {'\xFF', '\xFF'});

  const struct {
    const char* name;
    std::vector<char> contents;
    std::string message;  // after "'<path>' " or "package '<path>' "
  } cases[] = {
      {"empty", {}, "is not a quarn package: not an SQLite database"},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "is not a quarn package: not an SQLite database"},
      {"header only", std::vector<char>(bytes.begin(), bytes.begin() + 50),
       "is truncated: 50 of at least 100 bytes"},
      {"half",
       std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)),
       "is truncated: " + std::to_string(bytes.size() / 2) + " of " + std::to_string(bytes.size()) +
           " bytes"},
      // SQLite keeps the application id at byte 68 and the schema version at byte 60.
      {"foreign", patched(68, {0, 0, 0, 1}),
       "is not a quarn package: an SQLite database of another application"},
      {"older version", patched(60, {0, 0, 0, 0}),
       "has schema version 0; this build reads versions 1 to 3"},
      {"newer version", patched(60, {0, 0, 0, 4}),
       "has schema version 4; this build reads versions 1 to 3"},
      {"garbage page", garbage_page, "is corrupt: "},
      {"bad cell pointer", bad_cell, "is corrupt: "},
  };
  // Each case's bytes go to their own file. The message must contain the quoted path and then the
  // expected detail, all on one line.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto path = directory / (std::string(test.name) + ".quarn");
    write_bytes(path, test.contents);
    const auto read = read_application_package(path);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message,
                HasSubstr(quarn::support::format("'{}' {}", path.string(), test.message)));
    // One line, without the check's own heading.
    EXPECT_THAT(read.error().message, Not(HasSubstr("\n")));
    EXPECT_THAT(read.error().message, Not(HasSubstr("***")));
  }

  // A missing file is refused at open, with the plain "no such file" text.
  const auto missing = read_application_package(directory / "missing.quarn");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "cannot open package '" + (directory / "missing.quarn").string() + "': no such file");
  // A directory is refused as not a regular file.
  const auto folder = read_application_package(directory.path());
  ASSERT_FALSE(folder);
  EXPECT_THAT(folder.error().message, HasSubstr("': not a regular file"));
}

// Applies `sql` to a package with SQLite directly, as a damaged or hand-edited file would be.
void alter(const std::filesystem::path& path, const std::string& sql) {
  // Opens the package with SQLite directly, so changes bypass the writer's checks.
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  char* error = nullptr;
  const int code = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &error);
  // The error text is copied before `sqlite3_free` releases it, and the database is closed before
  // the check, so a failed statement leaves nothing open.
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(database);
  ASSERT_EQ(code, SQLITE_OK) << message;
}

// The layout of `small_package()` as it is written (version 3) and in the version-2 fixture:
// steps 0-3 list tile 7 and step 4 tile 9; tile 7's
// samples differ from its list in their last step, so they are steps 5-8 of their own, and the
// unlisted tile 13's sample is step 9; seven shapes; three regions on memory tile 0.
TEST(ApplicationPackage, DamagedValuesAreReportedWithTheirPlace) {
  TemporaryDirectory directory("quarn-package-damaged");
  const std::filesystem::path data(QUARN_PACKAGE_TEST_DATA);
  // For example, with the layout above there are ten steps, 0 to 9. Setting `first_step` to 11 for
  // tile 9's list points past them. A `step_count` of 7 from step 4 would end at step 11. Shape 7
  // is one past the seven shapes 0 to 6.
  const struct {
    int version;
    // Deleting step 6 leaves ids 5 and 7 adjacent, which the reader reports as rows out of order.
    // Local index row 10 names a step that does not exist.
    const char* sql;
    // 4294967296 is one past the largest `std::uint32_t`. 70000 exceeds 65535, the range of the
    // `std::uint16_t` physical tiles. A `region_count` of 4 exceeds the three regions on memory
    // tile 0.
    const char* detail;
  } cases[] = {
      {3, "UPDATE profile_step_shapes SET kind = 'Sleep' WHERE id = 2",
       "invalid kind in profile_step_shapes row 2"},
      {3, "UPDATE profile_step_shapes SET metadata = '[[\"role\"]]' WHERE id = 0",
       "invalid metadata in profile_step_shapes row 0"},
      {3, "UPDATE profile_step_shapes SET metadata = '[0,999]' WHERE id = 2",
       "invalid metadata in profile_step_shapes row 2"},
      {3, "UPDATE profile_step_shapes SET operation = x'41' WHERE id = 1",
       "invalid operation in profile_step_shapes row 1"},
      {3, "UPDATE profile_metadata_entries SET value = x'00' WHERE id = 1",
       "invalid value in profile_metadata_entries row 1"},
      {3, "UPDATE profile_steps SET phase = -1 WHERE id = 1",
       "invalid phase in profile_steps row 1"},
      {3, "INSERT OR REPLACE INTO profile_step_local_indices VALUES (4, 'x')",
       "invalid local_index in profile_step_local_indices row 4"},
      {3, "INSERT INTO profile_step_local_indices VALUES (10, 0)",
       "invalid step in profile_step_local_indices row 10"},
      {3, "UPDATE profile_steps SET shape = 7 WHERE id = 1",
       "invalid shape in profile_steps row 1"},
      {3, "UPDATE profile_steps SET cycles = 'late' WHERE id = 7",
       "invalid cycles in profile_steps row 7"},
      {2, "UPDATE profile_steps SET local_index = 'x' WHERE id = 4",
       "invalid local_index in profile_steps row 4"},
      {2, "UPDATE profile_steps SET end_cycle = 'late' WHERE id = 7",
       "invalid end_cycle in profile_steps row 7"},
      {3, "UPDATE profile_steps SET start_cycle = NULL WHERE id = 9",
       "invalid start_cycle in profile_steps row 9"},
      {3, "UPDATE profile_step_tiles SET first_step = 11 WHERE position = 1",
       "invalid first_step in profile_step_tiles row 1"},
      {3, "UPDATE profile_step_tiles SET step_count = 7 WHERE position = 1",
       "invalid step_count in profile_step_tiles row 1"},
      {3, "UPDATE profile_sample_tiles SET sample_count = -1 WHERE position = 2",
       "invalid sample_count in profile_sample_tiles row 2"},
      {3, "UPDATE profile_sample_tiles SET first_sample = 0 WHERE position = 1",
       "invalid first_sample in profile_sample_tiles row 1"},
      {3, "UPDATE profile_sample_tiles SET physical_tile = -13 WHERE position = 1",
       "invalid physical_tile in profile_sample_tiles row 1"},
      {3, "DELETE FROM profile_steps WHERE id = 6", "profile_steps rows are not numbered in order"},
      {3, "UPDATE binding_slices SET tile = 4294967296 WHERE id = 0",
       "invalid tile in binding_slices row 0"},
      {3, "UPDATE binding_slices SET binding = 99 WHERE id = 1",
       "invalid binding in binding_slices row 1"},
      {3, "UPDATE bindings SET role = 'input' WHERE id = 0", "invalid role in bindings row 0"},
      {3, "UPDATE bindings SET shape = '[1,-2]' WHERE id = 1", "invalid shape in bindings row 1"},
      {3, "UPDATE memory_tiles SET physical_tile = 70000 WHERE position = 1",
       "invalid physical_tile in memory_tiles row 1"},
      {3, "UPDATE memory_tiles SET region_count = 4 WHERE position = 0",
       "invalid region_count in memory_tiles row 0"},
      {3, "UPDATE memory_region_names SET name = x'41' WHERE id = 0",
       "invalid name in memory_region_names row 0"},
      {3, "UPDATE memory_region_rows SET name = 3 WHERE id = 0",
       "invalid name in memory_region_rows row 0"},
      {3, "UPDATE memory_region_rows SET size = -1 WHERE id = 1",
       "invalid size in memory_region_rows row 1"},
      {3, "INSERT INTO package_info VALUES (2, 0, 0, 0, 0)", "package_info has more than one row"},
      {3, "UPDATE package_info SET simulated_samples = 2",
       "invalid simulated_samples in package_info row 0"},
      {3, "UPDATE package_info SET memory_size = -1", "invalid memory_size in package_info row 0"},
      {3, "UPDATE package_info SET schema_version = 2",
       "invalid schema_version in package_info row 0"},
      {3, "DELETE FROM package_info", "package_info has no row"},
      {3, "DROP TABLE memory_region_rows", "no such table: memory_region_rows"},
      // The last step gone: the tile whose sample it held points past the table.
      {3, "DELETE FROM profile_steps WHERE id = 9",
       "invalid sample_count in profile_sample_tiles row 1"},
      {1, "UPDATE profile_steps SET kind = 'Sleep' WHERE id = 2",
       "invalid kind in profile_steps row 2"},
      {1, "UPDATE profile_steps SET metadata = '[[\"role\"]]' WHERE id = 0",
       "invalid metadata in profile_steps row 0"},
      {1, "UPDATE profile_steps SET metadata = '[0,999]' WHERE id = 2",
       "invalid metadata in profile_steps row 2"},
      {1, "UPDATE profile_metadata_entries SET value = x'00' WHERE id = 1",
       "invalid value in profile_metadata_entries row 1"},
      {1, "UPDATE profile_steps SET phase = -1 WHERE id = 1",
       "invalid phase in profile_steps row 1"},
      {1, "UPDATE profile_steps SET tile_position = 3 WHERE id = 1",
       "invalid tile_position in profile_steps row 1"},
      {1, "UPDATE profile_samples SET step = 1000 WHERE id = 0",
       "invalid step in profile_samples row 0"},
      {1, "UPDATE profile_samples SET end_cycle = 'late' WHERE id = 2",
       "invalid end_cycle in profile_samples row 2"},
      {1, "UPDATE profile_samples SET tile_position = 9 WHERE id = 3",
       "invalid tile_position in profile_samples row 3"},
      {1, "UPDATE memory_tiles SET physical_tile = 70000 WHERE position = 1",
       "invalid physical_tile in memory_tiles row 1"},
      {1, "UPDATE memory_regions SET name = x'41' WHERE id = 0",
       "invalid name in memory_regions row 0"},
      {1, "UPDATE memory_regions SET tile_position = 2 WHERE id = 0",
       "invalid tile_position in memory_regions row 0"},
      {1, "DELETE FROM profile_samples WHERE id = 1",
       "profile_samples rows are not numbered in order"},
      {1, "INSERT INTO package_info VALUES (1, 0, 0, 0)", "package_info has more than one row"},
      {1, "DELETE FROM package_info", "package_info has no row"},
      {1, "DROP TABLE memory_regions", "no such table: memory_regions"},
  };
  // Each case starts from a fresh file, so no earlier alteration carries over.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.sql);
    const auto path = directory / "damaged.quarn";
    // Versions below `PACKAGE_SCHEMA_VERSION` copy that version's data file, so the reader's
    // handling of the older tables is what the case checks. The current version writes
    // `small_package()` anew.
    if (test.version < PACKAGE_SCHEMA_VERSION) {
      std::filesystem::copy_file(data / ("version" + std::to_string(test.version) + ".quarn"), path,
                                 std::filesystem::copy_options::overwrite_existing);
    } else {
      ASSERT_TRUE(write_application_package(small_package(), path));
    }
    alter(path, test.sql);
    const auto read = read_application_package(path);
    ASSERT_FALSE(read);
    // The whole message must match: the reader has to name the table, the column and the row id,
    // or the table-wide fault.
    EXPECT_EQ(read.error().message, "package '" + path.string() + "' is corrupt: " + test.detail);
  }
}

}  // namespace
