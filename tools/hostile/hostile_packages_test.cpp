// Hostile packages: the mutations of hostile_mutations.cpp applied to small real packages of
// every schema version (the package fixture with every awkward record, and one `quarn prepare`
// writes), each read by every command of the tool (inspect, trace whole and with selections,
// memory-map, report) as a child process with a timeout and a memory limit. Every run must end as
// the mutation expects: exit 0 with output that parses where it goes (trace JSON, gzip, SVG as
// XML, a page without the package's markup live, text without control characters) and is bounded
// by the package's size, or exit 1 with one line on stderr (naming the file, table, column and row
// of a damaged value) and no output file; never a signal, never the timeout or the memory limit,
// and never a file left beside the package or the output.
#include <expat.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "hostile_mutations.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/test_support/package_fixtures.hpp"
#include "tool_process.hpp"

namespace quarn::tools::testing {
namespace {

using package::testing::TemporaryDirectory;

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

// The base packages, made once per test process: the fixture's records as versions 1 and 2 wrote
// them (files kept with the package tests), as this build writes them, and a package `quarn
// prepare` writes (the only one with an encoder layer).
struct Base {
  std::string name;
  std::filesystem::path path;
  std::int64_t schema = package::PACKAGE_SCHEMA_VERSION;
  bool has_layers = false;
};

struct Bases {
  TemporaryDirectory directory{"quarn-hostile-bases"};
  std::vector<Base> packages;
  Bases() {
    const std::filesystem::path data = QUARN_PACKAGE_TEST_DATA;
    packages.push_back({"version-1 fixture", data / "version1.quarn", 1});
    packages.push_back({"version-2 fixture", data / "version2.quarn", 2});
    const auto fixture = directory / "fixture.quarn";
    EXPECT_TRUE(package::write_application_package(package::testing::small_package(), fixture));
    packages.push_back({"fixture", fixture});
    const auto prepared = directory / "prepared.quarn";
    // Streamed weights: one layer's resident weights do not fit 64 tiles.
    ToolProcess prepare({"prepare", "--layers", "1", "--tiles", "64", "--weights", "streamed",
                         "--profile-tiles", "2", "-o", prepared.string()});
    const Outcome outcome = prepare.wait();
    EXPECT_EQ(outcome.exit_code, 0) << describe(outcome);
    packages.push_back({"prepared", prepared, package::PACKAGE_SCHEMA_VERSION, true});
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

// The text of a gzip file, or nothing when it is not one.
std::optional<std::string> inflated(const std::filesystem::path& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[1 << 16];
  int read = 0;
  while ((read = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, read);
  const bool ok = read == 0;
  gzclose(file);
  if (!ok) return std::nullopt;
  return text;
}

// Output of a successful command may be larger than the package, but only by a bounded factor.
constexpr std::uintmax_t OUTPUT_BYTES_PER_PACKAGE_BYTE = 256;
constexpr std::uintmax_t OUTPUT_BYTES_ALLOWED = 16 << 20;

constexpr Command EVERY_COMMAND[] = {Command::Inspect,        Command::Trace,
                                     Command::TraceSelection, Command::TraceLayer,
                                     Command::MemoryMap,      Command::Report};

const char* command_name(Command command) {
  switch (command) {
    case Command::Inspect:
      return "inspect";
    case Command::Trace:
      return "trace";
    case Command::TraceSelection:
      return "trace with a selection";
    case Command::TraceLayer:
      return "trace of a layer";
    case Command::MemoryMap:
      return "memory-map";
    case Command::Report:
      return "report";
  }
  return "?";
}

std::vector<std::string> command_arguments(Command command, const std::string& package,
                                           const std::string& output) {
  switch (command) {
    case Command::Inspect:
      return {"inspect", package};
    case Command::Trace:
      return {"trace", package, "-o", output};
    case Command::TraceSelection:
      return {"trace", package, "--tiles", "0-15,1024", "--phases", "0-40", "-o", output};
    case Command::TraceLayer:
      return {"trace", package, "--layers", "0", "-o", output};
    case Command::MemoryMap:
      return {"memory-map", package, "--tile", "0", "-o", output};
    case Command::Report:
      return {"report", package, "-o", output};
  }
  return {};
}

const char* output_name(Command command) {
  switch (command) {
    case Command::TraceSelection:
      return "out.json.gz";
    case Command::Trace:
    case Command::TraceLayer:
      return "out.json";
    case Command::MemoryMap:
      return "out.svg";
    case Command::Report:
      return "out.html";
    case Command::Inspect:
      break;
  }
  return "";
}

// Checks what a successful command wrote.
void check_output(Command command, const Outcome& outcome, const std::filesystem::path& output,
                  std::uintmax_t package_bytes) {
  EXPECT_EQ(outcome.err, "");
  const std::uintmax_t allowed =
      OUTPUT_BYTES_ALLOWED + OUTPUT_BYTES_PER_PACKAGE_BYTE * package_bytes;
  if (command == Command::Inspect) {
    EXPECT_TRUE(inert_text(outcome.out));
    EXPECT_NE(outcome.out.find("bindings\n"), std::string::npos) << outcome.out.substr(0, 200);
    EXPECT_LE(outcome.out.size(), allowed);
    return;
  }
  EXPECT_LE(std::filesystem::file_size(output), allowed);
  std::string written = file_text(output);
  switch (command) {
    case Command::TraceSelection: {
      const auto text = inflated(output);
      ASSERT_TRUE(text) << "the trace is not gzip";
      written = *text;
      [[fallthrough]];
    }
    case Command::Trace:
    case Command::TraceLayer: {
      const auto trace = nlohmann::json::parse(written, nullptr, false);
      EXPECT_TRUE(trace.is_object() && trace.contains("traceEvents") &&
                  trace.at("traceEvents").is_array())
          << written.substr(0, 400);
      break;
    }
    case Command::MemoryMap:
      EXPECT_TRUE(well_formed_xml(written)) << written.substr(0, 400);
      EXPECT_EQ(written.find("<script"), std::string::npos);
      break;
    case Command::Report:
      EXPECT_NE(written.find("</html>"), std::string::npos);
      for (const char* live : {"<script>alert", "<svg onload", "</title><svg", "</script><b>"}) {
        EXPECT_EQ(written.find(live), std::string::npos) << live;
      }
      EXPECT_EQ(written.find('\x1b'), std::string::npos);
      break;
    case Command::Inspect:
      break;
  }
}

// Removes what a killed run left beside its output: partial files are for the next run to remove.
void remove_partial_files(const std::filesystem::path& directory) {
  for (const auto& name : entries(directory)) {
    if (name.find(".partial-") != std::string::npos) std::filesystem::remove(directory / name);
  }
}

// Runs every command on `mutation` of `base` and checks each run: the commands expected to read
// or be refused, or only those pending a fix elsewhere.
void check_mutation(const Base& base, const Mutation& mutation, bool pending) {
  SCOPED_TRACE(base.name + " package, " + mutation.name);
  TemporaryDirectory directory("quarn-hostile-case");
  const auto package = directory / "p.quarn";
  std::filesystem::copy_file(base.path, package);
  ::chmod(package.c_str(), 0644);
  if (!mutation.sql.empty()) run_sql(package, mutation.sql);
  if (mutation.file) mutation.file(package);
  const auto before = entries(directory.path());
  std::error_code no_size;
  const std::uintmax_t package_bytes = std::filesystem::file_size(package, no_size);

  for (const Command command : EVERY_COMMAND) {
    if (command == Command::TraceLayer && !base.has_layers) continue;
    SCOPED_TRACE(command_name(command));
    Expect expect = mutation.expect[command];
    if ((expect == Expect::Pending) != pending) continue;
    if (pending) expect = Expect::Either;
    const auto output = directory / output_name(command);
    ToolProcess run(command_arguments(command, package.string(), output.string()));
    const Outcome outcome = run.wait();
    if (outcome.exit_code != 0 && outcome.exit_code != 1) {
      ADD_FAILURE() << describe(outcome);
      if (command != Command::Inspect) std::filesystem::remove(output);
      remove_partial_files(directory.path());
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
      if (!mutation.refusal.empty() && expect == Expect::Refused) {
        EXPECT_NE(outcome.err.find("'" + package.string() + "'"), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find(mutation.refusal), std::string::npos) << outcome.err;
      }
      EXPECT_EQ(after, before);
      continue;
    }
    check_output(command, outcome, output, package_bytes);
    if (command != Command::Inspect) {
      EXPECT_EQ(after.erase(output.filename().string()), 1u);
      std::filesystem::remove(output);
    }
    EXPECT_EQ(after, before);
  }
}

// Checks every mutation of `mutations` on every base package whose schema `takes` (every one
// when empty): the commands with an expectation, or only those pending a fix elsewhere.
void check_mutations(const std::vector<Mutation>& mutations, bool pending,
                     const std::function<bool(std::int64_t)>& takes = {}) {
  for (const Mutation& mutation : mutations) {
    if (pending && mutation.pending.empty()) continue;
    if (!pending && !mutation.pending.empty()) {
      std::cout << "left out, pending (" << mutation.pending << "): " << mutation.name << "\n";
    }
    for (const Base& base : bases().packages) {
      if (!takes || takes(base.schema)) check_mutation(base, mutation, pending);
    }
  }
}

bool is_version1(std::int64_t schema) {
  return schema == 1;
}
bool has_dictionaries(std::int64_t schema) {
  return schema >= 2;
}
bool is_version2(std::int64_t schema) {
  return schema == 2;
}
bool is_version3(std::int64_t schema) {
  return schema == 3;
}

TEST(HostilePackages, Unchanged) {
  check_mutations({{"unchanged", ""}}, false);
}

TEST(HostilePackages, Version1) {
  check_mutations(version1_mutations(), false, is_version1);
}

TEST(HostilePackages, Dictionaries) {
  check_mutations(dictionary_mutations(), false, has_dictionaries);
}

TEST(HostilePackages, StepsOfVersions2And3) {
  check_mutations(version2_step_mutations(), false, is_version2);
  check_mutations(version3_step_mutations(), false, is_version3);
}

TEST(HostilePackages, DamagedFiles) {
  check_mutations(file_mutations(), false);
}

// The commands that wait for a fix on another branch (each mutation's `pending` names it): run
// with --gtest_also_run_disabled_tests; once a mutation passes, give it its expectations.
TEST(HostilePackages, DISABLED_PendingFixes) {
  check_mutations(version1_mutations(), true, is_version1);
  check_mutations(dictionary_mutations(), true, has_dictionaries);
  check_mutations(version2_step_mutations(), true, is_version2);
  check_mutations(version3_step_mutations(), true, is_version3);
  check_mutations(file_mutations(), true);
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
  std::filesystem::copy_file(bases().packages.front().path, package);
  ::chmod(package.c_str(), 0644);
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
