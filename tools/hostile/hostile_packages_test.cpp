// Hostile packages: SQL and file mutations of two small real packages (the package fixture with
// every awkward record, and one `quarn prepare` writes), each read by every command of the tool
// as a child process with a timeout and a memory limit. Every run must end in a correct result or
// in a clean refusal: exit 0 with output that parses where it goes (trace JSON, SVG as XML, text
// without control characters), or exit 1 with one line on stderr and no output file; never a
// signal, never the timeout or the memory limit, and never a file left beside the package or the
// output.
#include <expat.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "quarn/package/application_package.hpp"
#include "quarn/test_support/package_fixtures.hpp"
#include "tool_process.hpp"

namespace quarn::tools::testing {
namespace {

using package::testing::TemporaryDirectory;

// What a command must do with a mutated package.
enum class Expect {
  Reads,    // exit 0 with valid output
  Refused,  // exit 1 with one line
  Either,   // either of the two
};

struct Mutation {
  std::string name;
  std::string sql;
  // A change of the file itself, after the SQL.
  std::function<void(const std::filesystem::path&)> file = {};
  Expect inspect = Expect::Reads;
  Expect trace = Expect::Reads;
  Expect memory_map = Expect::Reads;
};

void run_sql(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* database = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &database), SQLITE_OK);
  char* error = nullptr;
  const int code = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(database);
  ASSERT_EQ(code, SQLITE_OK) << message << "\n" << sql;
}

std::string file_text(const std::filesystem::path& path) {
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

// The reader does not yet read a package tile by tile: reading copies every sample's step, so a
// small package can ask for more memory than any limit (a refusal for lack of memory is then
// the clean end). Under AddressSanitizer, where an allocation failure cannot be caught, such a
// package is left out until the reader is bounded by the file.
constexpr bool READER_BOUNDED_BY_FILE =
#if __has_include("quarn/package/package_reader.hpp")
    true;
#else
    false;
#endif

// `count` rows numbered from the table's row count on: "WITH ... SELECT <base> + i".
std::string numbered_rows(const std::string& table, int count) {
  return "DROP TABLE IF EXISTS temp.base; CREATE TEMP TABLE base AS SELECT count(*) AS c FROM " +
         table + "; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count - 1) + ") ";
}

void append_bytes(const std::filesystem::path& path, std::size_t at, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<Mutation> mutations() {
  const std::string controls = "char(27) || '[2J' || char(27) || ']0;owned' || char(7)";
  return {
      {"unchanged", ""},
      // Texts: markup, control characters, bytes that are not UTF-8, a very long one.
      {"markup and control characters in every text",
       "UPDATE memory_regions SET category = '<script>alert(1)</script>' || " + controls +
           ", name = '</title><svg onload=alert(1)>' || char(10) || 'x'; "
           "UPDATE bindings SET name = " +
           controls +
           " || char(10) || 'fake line', dtype = '<b>' || char(0x202E); "
           "UPDATE profile_steps SET operation = '</script><b>' || " +
           controls +
           ", kernel = char(1); "
           "UPDATE profile_metadata_entries SET name = 'cycles', value = " +
           controls + ";"},
      {"bytes that are not UTF-8 in every text",
       "UPDATE memory_regions SET category = CAST(x'ff00c0bceda080' AS TEXT), "
       "name = CAST(x'f4908080e282' AS TEXT); "
       "UPDATE bindings SET name = CAST(x'80fe' AS TEXT), dtype = CAST(x'c3' AS TEXT); "
       "UPDATE profile_steps SET operation = CAST(x'ed9fbf00ff' AS TEXT); "
       "UPDATE profile_metadata_entries SET name = CAST(x'fe' AS TEXT), "
       "value = CAST(x'e0' AS TEXT);"},
      {"a name of a million characters",
       "UPDATE bindings SET name = hex(zeroblob(500000)) WHERE id = 0; "
       "UPDATE memory_regions SET name = hex(zeroblob(500000)) WHERE id = 0;"},
      {"a blob where a text belongs", "UPDATE bindings SET name = x'41' WHERE id = 0;", nullptr,
       Expect::Refused, Expect::Refused, Expect::Refused},
      // Numbers at and beyond the limits of their records.
      {"a live range ending just below the largest phase",
       "UPDATE memory_regions SET live_until = -2 WHERE tile_position = 0;"},
      {"a live range starting at the largest phase",
       "UPDATE memory_regions SET live_from = -1, live_until = -1 WHERE tile_position = 0;"},
      {"live ranges that end before they start",
       "UPDATE memory_regions SET live_from = 10, live_until = 3;"},
      {"a region of size -1", "UPDATE memory_regions SET size = -1 WHERE id = 0;", nullptr,
       Expect::Refused, Expect::Refused, Expect::Refused},
      {"regions at the top of the address space",
       "UPDATE memory_regions SET address = 4294967295, size = 4294967295;"},
      {"binding slices of 2^64 - 1 bytes", "UPDATE binding_slices SET size = -1;"},
      {"a clock of zero", "UPDATE package_info SET clock_hz = 0;", nullptr, Expect::Reads,
       Expect::Refused, Expect::Reads},
      {"a clock of 2^64 - 1 hertz", "UPDATE package_info SET clock_hz = -1;"},
      {"a clock of one hertz", "UPDATE package_info SET clock_hz = 1;"},
      {"cycle counters that wrap in every sample",
       "UPDATE profile_samples SET start_cycle = 4294967295, end_cycle = 0;"},
      {"a negative cycle counter", "UPDATE profile_samples SET start_cycle = -1 WHERE id = 0;",
       nullptr, Expect::Refused, Expect::Refused, Expect::Refused},
      {"the largest tile numbers",
       "UPDATE profile_sample_tiles SET physical_tile = 4294967295; "
       "UPDATE profile_step_tiles SET physical_tile = 4294967295; "
       "UPDATE memory_tiles SET logical_tile = 65535, physical_tile = 65535;",
       nullptr, Expect::Reads, Expect::Reads, Expect::Refused},
      {"one logical tile listed many times", "UPDATE memory_tiles SET logical_tile = 0;"},
      {"a shape of the largest dimensions",
       "UPDATE bindings SET shape = '[4294967295,4294967295,4294967295]';"},
      {"a dimension beyond 32 bits", "UPDATE bindings SET shape = '[4294967296]' WHERE id = 0;",
       nullptr, Expect::Refused, Expect::Refused, Expect::Refused},
      {"a deeply nested shape",
       "UPDATE bindings SET shape = printf('%.*c', 20000, '[') || printf('%.*c', 20000, ']') "
       "WHERE id = 0;",
       nullptr, Expect::Refused, Expect::Refused, Expect::Refused},
      {"metadata naming a missing entry",
       "UPDATE profile_steps SET metadata = '[999999999]' WHERE id = 0;", nullptr, Expect::Refused,
       Expect::Refused, Expect::Refused},
      {"a step naming one entry ten thousand times",
       "UPDATE profile_steps SET metadata = '[0' || replace(printf('%.*c', 9999, 'x'), 'x', "
       "',0') || ']' WHERE id = 0;"},
      {"a text where a number belongs", "UPDATE memory_regions SET address = 'abc' WHERE id = 0;",
       nullptr, Expect::Refused, Expect::Refused, Expect::Refused},
      {"a fraction where a number belongs", "UPDATE memory_regions SET size = 1.5 WHERE id = 0;",
       nullptr, Expect::Refused, Expect::Refused, Expect::Refused},
      {"rows out of order", "UPDATE memory_regions SET id = id + 1000000 WHERE id = 0;", nullptr,
       Expect::Refused, Expect::Refused, Expect::Refused},
      {"a sample of a missing step", "UPDATE profile_samples SET step = 99999999 WHERE id = 0;",
       nullptr, Expect::Refused, Expect::Refused, Expect::Refused},
      // The schema and the file's settings.
      {"a table dropped", "DROP TABLE memory_regions;", nullptr, Expect::Refused, Expect::Refused,
       Expect::Refused},
      {"a view replaced by a query that never ends",
       "DROP VIEW sample_cycles; CREATE VIEW sample_cycles AS WITH RECURSIVE r(i) AS "
       "(SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i AS physical_tile FROM r;"},
      {"an extra table and a trigger",
       "CREATE TABLE extra (x); CREATE TRIGGER wipe AFTER INSERT ON bindings "
       "BEGIN DELETE FROM memory_regions; END;"},
      {"another schema version", "PRAGMA user_version = 2;", nullptr, Expect::Refused,
       Expect::Refused, Expect::Refused},
      {"another application's database", "PRAGMA application_id = 1;", nullptr, Expect::Refused,
       Expect::Refused, Expect::Refused},
      {"write-ahead-log mode", "PRAGMA journal_mode = WAL;"},
      {"no memory tiles", "DELETE FROM memory_regions; DELETE FROM memory_tiles;", nullptr,
       Expect::Reads, Expect::Reads, Expect::Refused},
      {"two info rows", "INSERT INTO package_info SELECT * FROM package_info;", nullptr,
       Expect::Refused, Expect::Refused, Expect::Refused},
      {"pages of 64 KiB", "PRAGMA page_size = 65536; VACUUM;"},
      // Sizes that once cost quadratic time or unbounded memory.
      {"100000 regions on one tile",
       numbered_rows("memory_regions", 100000) +
           "INSERT INTO memory_regions SELECT (SELECT c FROM base) + i, 0, "
           "393216 + (i * 64) % 600000, 64 + i % 512, 'home', 'r' || i, NULL, i, i + 30000 "
           "FROM n;"},
      {"65536 memory tiles", numbered_rows("memory_tiles", 65536) +
                                 "INSERT INTO memory_tiles SELECT (SELECT c FROM base) + i, "
                                 "i % 65536, i % 1472 FROM n;"},
      // About 2 MB: 60000 samples of one step whose metadata is 1000 entries of 1 KB.
      {"samples that all copy one step's megabyte of metadata",
       "DELETE FROM profile_samples; " + numbered_rows("profile_metadata_entries", 1000) +
           "INSERT INTO profile_metadata_entries SELECT (SELECT c FROM base) + i, 'k' || i, "
           "hex(randomblob(512)) FROM n; "
           "UPDATE profile_steps SET metadata = (SELECT '[' || group_concat(id, ',') || ']' "
           "FROM profile_metadata_entries) WHERE id = 0; "
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999) "
           "INSERT INTO profile_samples SELECT i, 0, 0, i, i + 1 FROM n; VACUUM;",
       nullptr, Expect::Either, Expect::Either, Expect::Either},
      // The file itself.
      {"cut in half", "",
       [](const std::filesystem::path& path) {
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       },
       Expect::Refused, Expect::Refused, Expect::Refused},
      {"bytes overwritten in the middle", "",
       [](const std::filesystem::path& path) {
         append_bytes(path, std::filesystem::file_size(path) / 2, std::string(4096, '\xff'));
       },
       Expect::Either, Expect::Either, Expect::Either},
      {"a page count in the header far beyond the file", "",
       [](const std::filesystem::path& path) { append_bytes(path, 28, "\x7f\xff\xff\xff"); },
       Expect::Refused, Expect::Refused, Expect::Refused},
      {"a hot rollback journal beside it", "",
       [](const std::filesystem::path& path) {
         std::ofstream(path.string() + "-journal", std::ios::binary)
             << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) << std::string(504, '\0');
       },
       Expect::Refused, Expect::Refused, Expect::Refused},
      {"a FIFO in its place", "",
       [](const std::filesystem::path& path) {
         std::filesystem::remove(path);
         ::mkfifo(path.c_str(), 0644);
       },
       Expect::Refused, Expect::Refused, Expect::Refused},
      {"a link to an endless device in its place", "",
       [](const std::filesystem::path& path) {
         std::filesystem::remove(path);
         std::filesystem::create_symlink("/dev/zero", path);
       },
       Expect::Refused, Expect::Refused, Expect::Refused},
      {"an empty file", "",
       [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 0); },
       Expect::Refused, Expect::Refused, Expect::Refused},
  };
}

// The two base packages, made once per test process.
struct Bases {
  TemporaryDirectory directory{"quarn-hostile-bases"};
  std::vector<std::pair<std::string, std::filesystem::path>> packages;
  Bases() {
    const auto fixture = directory / "fixture.quarn";
    EXPECT_TRUE(package::write_application_package(package::testing::small_package(), fixture));
    packages.emplace_back("fixture", fixture);
    const auto prepared = directory / "prepared.quarn";
    // Streamed weights: one layer's resident weights do not fit 64 tiles.
    ToolProcess prepare({"prepare", "--layers", "1", "--tiles", "64", "--weights", "streamed",
                         "--profile-tiles", "2", "-o", prepared.string()});
    const Outcome outcome = prepare.wait();
    EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
    packages.emplace_back("prepared", prepared);
  }
};

const Bases& bases() {
  static const Bases made;
  return made;
}

bool well_formed_xml(const std::string& text) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_ERROR;
  XML_ParserFree(parser);
  return ok;
}

// Output a terminal shows as it is: printable text and line ends only.
bool inert_text(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) return false;
  }
  return true;
}

enum class Command { Inspect, Trace, MemoryMap };

// Runs `command` on every mutation of every base package and checks each run.
void check_every_mutation(Command command) {
  for (const Mutation& mutation : mutations()) {
    const Expect expect = command == Command::Inspect ? mutation.inspect
                          : command == Command::Trace ? mutation.trace
                                                      : mutation.memory_map;
    for (const auto& [base_name, base] : bases().packages) {
      SCOPED_TRACE(base_name + " package, " + mutation.name);
      const bool amplifying = mutation.name.starts_with("samples that all copy");
      if (amplifying && UNDER_ADDRESS_SANITIZER && !READER_BOUNDED_BY_FILE) {
        std::cout << "left out under AddressSanitizer until the reader is bounded by the file: "
                  << base_name << " package, " << mutation.name << "\n";
        continue;
      }
      TemporaryDirectory directory("quarn-hostile-case");
      const auto package = directory / "p.quarn";
      std::filesystem::copy_file(base, package);
      if (!mutation.sql.empty()) run_sql(package, mutation.sql);
      if (mutation.file) mutation.file(package);
      const auto before = entries(directory.path());

      const auto output = directory / (command == Command::Trace ? "out.json" : "out.svg");
      std::vector<std::string> arguments;
      switch (command) {
        case Command::Inspect:
          arguments = {"inspect", package.string()};
          break;
        case Command::Trace:
          arguments = {"trace", package.string(), "-o", output.string()};
          break;
        case Command::MemoryMap:
          arguments = {"memory-map", package.string(), "--tile", "0", "-o", output.string()};
          break;
      }
      ToolProcess run(arguments);
      const Outcome outcome = run.wait();
      if (outcome.exit_code != 0 && outcome.exit_code != 1) {
        ADD_FAILURE() << describe(outcome);
        continue;
      }
      if (expect == Expect::Reads) {
        EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
      } else if (expect == Expect::Refused) {
        EXPECT_EQ(outcome.exit_code, 1) << describe(outcome);
      }

      auto after = entries(directory.path());
      if (*outcome.exit_code == 1) {
        EXPECT_TRUE(outcome.err.starts_with("quarn: ")) << outcome.err;
        EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << outcome.err;
        EXPECT_TRUE(inert_text(outcome.err)) << outcome.err;
        EXPECT_EQ(after, before);
        continue;
      }
      EXPECT_EQ(outcome.err, "");
      if (command == Command::Inspect) {
        EXPECT_TRUE(inert_text(outcome.out));
        EXPECT_NE(outcome.out.find("bindings\n"), std::string::npos) << outcome.out.substr(0, 200);
      } else {
        EXPECT_EQ(after.erase(output.filename().string()), 1u);
        const std::string written = file_text(output);
        if (command == Command::Trace) {
          const auto trace = nlohmann::json::parse(written, nullptr, false);
          EXPECT_TRUE(trace.is_object() && trace.contains("traceEvents") &&
                      trace.at("traceEvents").is_array())
              << written.substr(0, 400);
        } else {
          EXPECT_TRUE(well_formed_xml(written)) << written.substr(0, 400);
          EXPECT_EQ(written.find("<script"), std::string::npos);
        }
      }
      EXPECT_EQ(after, before);
    }
  }
}

TEST(HostilePackages, Inspect) {
  check_every_mutation(Command::Inspect);
}

TEST(HostilePackages, Trace) {
  check_every_mutation(Command::Trace);
}

TEST(HostilePackages, MemoryMap) {
  check_every_mutation(Command::MemoryMap);
}

// A package in write-ahead-log mode in a directory its reader cannot write reads, and leaves
// nothing beside it (the reader runs as an unprivileged user when the tests run as root).
TEST(HostilePackages, AWriteAheadLogPackageReadsFromAReadOnlyDirectory) {
  TemporaryDirectory directory("quarn-hostile-read-only");
  std::filesystem::permissions(directory.path(), std::filesystem::perms::owner_all |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::group_exec |
                                                     std::filesystem::perms::others_read |
                                                     std::filesystem::perms::others_exec);
  const auto package = directory / "p.quarn";
  std::filesystem::copy_file(bases().packages.front().second, package);
  run_sql(package, "PRAGMA journal_mode = WAL;");
  ::chmod(package.c_str(), 0644);
  ::chmod(directory.path().c_str(), 0555);
  ToolProcess run({"inspect", package.string()}, {.unprivileged = true});
  const Outcome outcome = run.wait();
  ::chmod(directory.path().c_str(), 0755);
  EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
  EXPECT_EQ(entries(directory.path()), std::set<std::string>{"p.quarn"});
}

}  // namespace
}  // namespace quarn::tools::testing
