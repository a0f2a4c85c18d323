// The hostile packages: SQL and file mutations of small real packages, each with what every
// command of the tool must do with it. The tables live in hostile_mutations.cpp; the suite that
// runs them is hostile_packages_test.cpp.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quarn::tools::testing {

// What a command must do with a mutated package.
enum class Expect {
  Reads,    // exit 0 with valid, bounded output
  Refused,  // exit 1 with one line naming the package
  Either,   // either of the two
  // A known defect being fixed on another branch (Mutation::pending says which and where): left
  // out of the suite, run by HostilePackages.DISABLED_PendingFixes, where it must read or be
  // refused within the limits. Once that passes, the expectation replaces this.
  Pending,
};

// The commands the suite runs on every package.
enum class Command {
  Inspect,         // quarn inspect P
  Trace,           // quarn trace P -o out.json
  TraceSelection,  // quarn trace P --tiles 0-15,1023 --phases 0-40 -o out.json.gz
  TraceLayer,      // quarn trace P --layers 0 -o out.json (packages with encoder layers only)
  MemoryMap,       // quarn memory-map P --tile 0 -o out.svg
  Report,          // quarn report P -o out.html
};
inline constexpr std::size_t COMMANDS = 6;

// One expectation per command, in the order of `Command`.
struct Expectations {
  Expect by_command[COMMANDS] = {Expect::Reads, Expect::Reads, Expect::Reads,
                                 Expect::Reads, Expect::Reads, Expect::Reads};
  [[nodiscard]] Expect operator[](Command command) const {
    return by_command[static_cast<std::size_t>(command)];
  }
};

struct Mutation {
  std::string name;
  std::string sql;
  // A change of the file itself, after the SQL.
  std::function<void(const std::filesystem::path&)> file = {};
  Expectations expect = {};
  // Text every refusal holds beyond the package's path ("invalid shape in profile_steps row 0"),
  // when the damage is one value the reader names.
  std::string refusal = {};
  // A defect being fixed elsewhere, named with where the fix lands: the mutation runs only in the
  // disabled test HostilePackages.DISABLED_PendingFixes until the fix is merged and this is
  // cleared.
  std::string pending = {};
};

// Mutations of version-1 packages (the tables of that schema).
[[nodiscard]] std::vector<Mutation> version1_mutations();
// Mutations of packages of version 2 and later (texts in dictionary tables, tiles as runs of
// rows): the dictionaries, the tile runs, the steps, the regions, the semantic regions.
[[nodiscard]] std::vector<Mutation> dictionary_mutations();
// Mutations of the step rows of version 2 (local index and end cycle in the row) and of version 3
// (a table of the local indices that differ, a length instead of the end).
[[nodiscard]] std::vector<Mutation> version2_step_mutations();
[[nodiscard]] std::vector<Mutation> version3_step_mutations();
// Mutations of the file, whatever its schema.
[[nodiscard]] std::vector<Mutation> file_mutations();

}  // namespace quarn::tools::testing
