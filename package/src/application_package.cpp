#include "quarn/package/application_package.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "package_text.hpp"
#include "quarn/package/partial_file.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/narrow.hpp"
#include "sqlite.hpp"

namespace quarn::package {

namespace {

using support::format;

// The tables, in the order the writer fills them. Integers that the records hold as unsigned
// 64-bit values are stored as the signed 64-bit integer with the same bits.
constexpr std::string_view SCHEMA[] = {
    "CREATE TABLE package_info (schema_version INTEGER NOT NULL, clock_hz INTEGER NOT NULL, "
    "memory_base INTEGER NOT NULL, memory_size INTEGER NOT NULL)",
    "CREATE TABLE bindings (id INTEGER PRIMARY KEY, role TEXT NOT NULL, name TEXT NOT NULL, "
    "dtype TEXT NOT NULL, shape TEXT NOT NULL)",
    "CREATE TABLE binding_slices (id INTEGER PRIMARY KEY, binding INTEGER NOT NULL "
    "REFERENCES bindings(id), tile INTEGER NOT NULL, tile_address INTEGER NOT NULL, "
    "file_offset INTEGER NOT NULL, size INTEGER NOT NULL)",
    // Every distinct (name, value) metadata entry once; a step lists its entries by id.
    "CREATE TABLE profile_metadata_entries (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "value TEXT NOT NULL)",
    "CREATE TABLE profile_step_tiles (position INTEGER PRIMARY KEY, "
    "physical_tile INTEGER NOT NULL)",
    "CREATE TABLE profile_steps (id INTEGER PRIMARY KEY, tile_position INTEGER "
    "REFERENCES profile_step_tiles(position), local_index INTEGER NOT NULL, "
    "phase INTEGER NOT NULL, epoch INTEGER NOT NULL, operation TEXT NOT NULL, "
    "kind TEXT NOT NULL, kernel TEXT NOT NULL, metadata TEXT NOT NULL)",
    "CREATE TABLE profile_sample_tiles (position INTEGER PRIMARY KEY, "
    "physical_tile INTEGER NOT NULL)",
    "CREATE TABLE profile_samples (id INTEGER PRIMARY KEY, tile_position INTEGER NOT NULL "
    "REFERENCES profile_sample_tiles(position), step INTEGER NOT NULL "
    "REFERENCES profile_steps(id), start_cycle INTEGER NOT NULL, end_cycle INTEGER NOT NULL)",
    "CREATE TABLE memory_tiles (position INTEGER PRIMARY KEY, logical_tile INTEGER NOT NULL, "
    "physical_tile INTEGER NOT NULL)",
    "CREATE TABLE memory_regions (id INTEGER PRIMARY KEY, tile_position INTEGER NOT NULL "
    "REFERENCES memory_tiles(position), address INTEGER NOT NULL, size INTEGER NOT NULL, "
    "category TEXT NOT NULL, name TEXT NOT NULL, tensor INTEGER, live_from INTEGER NOT NULL, "
    "live_until INTEGER NOT NULL)",
    // Every sample with its tile, step and duration; counters wrap at 2^32.
    "CREATE VIEW sample_cycles AS SELECT t.physical_tile AS physical_tile, s.id AS sample, "
    "p.local_index AS local_index, p.phase AS phase, p.operation AS operation, p.kind AS kind, "
    "p.kernel AS kernel, s.start_cycle AS start_cycle, s.end_cycle AS end_cycle, "
    "((s.end_cycle - s.start_cycle) & 4294967295) AS cycles FROM profile_samples s "
    "JOIN profile_sample_tiles t ON t.position = s.tile_position "
    "JOIN profile_steps p ON p.id = s.step",
    // Every step's metadata entries in order, one row each.
    "CREATE VIEW profile_step_metadata AS SELECT s.id AS step, j.key AS position, "
    "e.name AS name, e.value AS value FROM profile_steps s, json_each(s.metadata) j "
    "JOIN profile_metadata_entries e ON e.id = j.value",
};

// The binding lists in storage order with their role texts.
constexpr std::array<std::string_view, 4> ROLES = {"output", "host_weight", "host_input",
                                                   "host_output"};

std::array<std::vector<Binding>*, 4> binding_lists(ApplicationPackage& package) {
  return {&package.outputs, &package.host_weights, &package.host_inputs, &package.host_outputs};
}

constexpr std::array<ProfileStepKind, 4> KINDS = {
    ProfileStepKind::Exchange, ProfileStepKind::Compute, ProfileStepKind::Synchronization,
    ProfileStepKind::Idle};

std::int64_t stored(std::uint64_t value) {
  return std::bit_cast<std::int64_t>(value);
}

// SQLite's text as one line of a message: the structural check puts each problem on a line of
// its own under a "*** in database main ***" heading, and a damaged schema may be quoted with
// its line breaks. The heading is dropped and the remaining lines are joined with "; ".
std::string one_line(std::string_view text) {
  constexpr std::string_view HEADING = "*** in database main ***";
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line != HEADING) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Writing

// Binds one value of a row: an integer, an optional integer (NULL when absent) or a text.
sqlite::Expected<void> bind_value(sqlite::Statement& statement, int index, std::int64_t value) {
  return statement.bind(index, value);
}
sqlite::Expected<void> bind_value(sqlite::Statement& statement, int index, std::string_view value) {
  return statement.bind(index, value);
}
sqlite::Expected<void> bind_value(sqlite::Statement& statement, int index,
                                  const std::string& value) {
  return statement.bind(index, std::string_view(value));
}
sqlite::Expected<void> bind_value(sqlite::Statement& statement, int index,
                                  const std::optional<std::int64_t>& value) {
  return value ? statement.bind(index, *value) : statement.bind_null(index);
}

// Binds `values` to the parameters from `first` on; stops at the first failure.
template <typename... Values>
sqlite::Expected<void> bind_values(sqlite::Statement& statement, int first,
                                   const Values&... values) {
  int index = first - 1;
  sqlite::Expected<void> bound;
  ((bound = bound ? bind_value(statement, ++index, values) : bound), ...);
  return bound;
}

// Rows of one table, inserted BATCH_ROWS at a time by one multi-row statement, which saves most of
// SQLite's work per statement; rows left over at `finish` go one by one. Values are held until
// they are bound: integers, optional integers, texts that outlive the batch (`std::string_view`)
// and texts the batch keeps (`std::string`).
template <typename... Values>
class RowBatch {
 public:
  static constexpr std::size_t BATCH_ROWS = 64;

  RowBatch(sqlite::Statement single, sqlite::Statement batch)
      : single_(std::move(single)), batch_(std::move(batch)) {
    rows_.reserve(BATCH_ROWS);
  }

  // The statements for `table`: one row, and BATCH_ROWS rows.
  static sqlite::Expected<RowBatch> prepare(sqlite::Database& database, std::string_view table) {
    std::string row = "(?";
    for (std::size_t k = 1; k < sizeof...(Values); ++k) row += ", ?";
    row += ")";
    const std::string insert = format("INSERT INTO {} VALUES ", table);
    std::string rows = insert + row;
    for (std::size_t k = 1; k < BATCH_ROWS; ++k) rows += ", " + row;
    auto single = database.prepare(insert + row);
    if (!single) return std::unexpected(single.error());
    auto batch = database.prepare(rows);
    if (!batch) return std::unexpected(batch.error());
    return RowBatch(std::move(*single), std::move(*batch));
  }

  sqlite::Expected<void> add(Values... values) {
    rows_.emplace_back(std::move(values)...);
    if (rows_.size() < BATCH_ROWS) return {};
    sqlite::Expected<void> bound;
    for (std::size_t row = 0; row < rows_.size() && bound; ++row) {
      bound = bind_row(batch_, static_cast<int>(row * sizeof...(Values)) + 1, rows_[row]);
    }
    // The bound texts point into the rows: they go only after the statement has run.
    if (bound) bound = batch_.run();
    rows_.clear();
    return bound;
  }

  sqlite::Expected<void> finish() {
    sqlite::Expected<void> done;
    for (std::size_t row = 0; row < rows_.size() && done; ++row) {
      done = bind_row(single_, 1, rows_[row]);
      if (done) done = single_.run();
    }
    rows_.clear();
    return done;
  }

 private:
  static sqlite::Expected<void> bind_row(sqlite::Statement& statement, int first,
                                         const std::tuple<Values...>& row) {
    return std::apply(
        [&](const auto&... values) { return bind_values(statement, first, values...); }, row);
  }

  sqlite::Statement single_;
  sqlite::Statement batch_;
  std::vector<std::tuple<Values...>> rows_;
};

using StepRows =
    RowBatch<std::int64_t, std::optional<std::int64_t>, std::int64_t, std::int64_t, std::int64_t,
             std::string_view, std::string, std::string_view, std::string>;
using SampleRows = RowBatch<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
using RegionRows =
    RowBatch<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string_view,
             std::string_view, std::optional<std::int64_t>, std::int64_t, std::int64_t>;

class Writer {
  // The statements of the profile tables, which are filled over several calls.
  struct ProfileStatements {
    sqlite::Statement step_tile;
    StepRows steps;
    sqlite::Statement sample_tile;
    SampleRows samples;
    sqlite::Statement entry;
  };

 public:
  Writer(sqlite::Database& database, const PackageWriteOptions& options, std::string path)
      : database_(database), options_(options), path_(std::move(path)) {}

  // Opens the transaction and creates every table.
  PackageResult<void> begin() {
    if (auto done = execute("BEGIN"); !done) return done;
    for (const auto sql : SCHEMA) {
      if (auto done = execute(sql); !done) return done;
    }
    return {};
  }

  // The one row of `package_info`, then the end of the transaction. Every statement is
  // finalised, so that the connection can close.
  PackageResult<void> finish(std::uint64_t clock_hz, std::uint32_t memory_base,
                             std::uint32_t memory_size) {
    memory_tile_.reset();
    memory_regions_.reset();
    profile_.reset();
    auto statement = prepare("INSERT INTO package_info VALUES (?, ?, ?, ?)");
    if (!statement) return std::unexpected(statement.error());
    if (auto done = insert(*statement, "package_info", PACKAGE_SCHEMA_VERSION, stored(clock_hz),
                           std::int64_t{memory_base}, std::int64_t{memory_size});
        !done) {
      return done;
    }
    if (auto done = checkpoint("package_info"); !done) return done;
    return execute("COMMIT");
  }

  PackageResult<void> write_bindings(std::span<const std::vector<Binding>* const, 4> lists) {
    auto binding = prepare("INSERT INTO bindings VALUES (?, ?, ?, ?, ?)");
    if (!binding) return std::unexpected(binding.error());
    auto slice = prepare("INSERT INTO binding_slices VALUES (?, ?, ?, ?, ?, ?)");
    if (!slice) return std::unexpected(slice.error());
    std::int64_t binding_id = 0;
    std::int64_t slice_id = 0;
    for (std::size_t role = 0; role < lists.size(); ++role) {
      for (const Binding& entry : *lists[role]) {
        if (auto done = insert(*binding, "bindings", binding_id, ROLES[role],
                               std::string_view(entry.name), std::string_view(entry.dtype),
                               std::string_view(text::encode_numbers(entry.shape)));
            !done) {
          return done;
        }
        for (const RegionSlice& piece : entry.slices) {
          if (auto done = insert(*slice, "binding_slices", slice_id++, binding_id,
                                 std::int64_t{piece.tile}, std::int64_t{piece.tile_address},
                                 stored(piece.file_offset), stored(piece.size));
              !done) {
            return done;
          }
        }
        ++binding_id;
      }
    }
    if (auto done = checkpoint("bindings"); !done) return done;
    return checkpoint("binding_slices");
  }

  // Appends step lists and sampled tiles after those of earlier calls: list positions, step ids,
  // sample tile positions and sample ids continue. A sample refers to the listed step at its
  // index in the first list of its physical tile given in the same call when the two steps are
  // equal; any other sample's step is stored as a step of no list. The package reads back the
  // same either way.
  PackageResult<void> write_profile(std::span<const ProfileTileSteps> profile_steps,
                                    std::span<const TileProfile> tiles) {
    if (!profile_) {
      auto step_tile = prepare("INSERT INTO profile_step_tiles VALUES (?, ?)");
      if (!step_tile) return std::unexpected(step_tile.error());
      auto step = StepRows::prepare(database_, "profile_steps");
      if (!step) return failed("profile_steps", step.error());
      auto sample_tile = prepare("INSERT INTO profile_sample_tiles VALUES (?, ?)");
      if (!sample_tile) return std::unexpected(sample_tile.error());
      auto sample = SampleRows::prepare(database_, "profile_samples");
      if (!sample) return failed("profile_samples", sample.error());
      auto entry = prepare("INSERT INTO profile_metadata_entries VALUES (?, ?, ?)");
      if (!entry) return std::unexpected(entry.error());
      profile_.emplace(ProfileStatements{std::move(*step_tile), std::move(*step),
                                         std::move(*sample_tile), std::move(*sample),
                                         std::move(*entry)});
    }
    ProfileStatements& statements = *profile_;

    // Steps of the lists get ids in list order.
    std::vector<std::int64_t> first_step_id(profile_steps.size());
    std::unordered_map<std::uint32_t, std::size_t> list_of_tile;
    for (std::size_t k = 0; k < profile_steps.size(); ++k) {
      const ProfileTileSteps& list = profile_steps[k];
      list_of_tile.emplace(list.physical_tile, k);
      const std::int64_t position = next_step_list_++;
      if (auto done = insert(statements.step_tile, "profile_step_tiles", position,
                             std::int64_t{list.physical_tile});
          !done) {
        return done;
      }
      first_step_id[k] = next_step_id_;
      for (const ProfileStep& listed : list.steps) {
        if (auto done = insert_step(statements, next_step_id_++, position, listed); !done) {
          return done;
        }
      }
    }
    if (auto done = checkpoint("profile_step_tiles"); !done) return done;

    for (const TileProfile& tile : tiles) {
      const std::int64_t position = next_sample_tile_++;
      if (auto done = insert(statements.sample_tile, "profile_sample_tiles", position,
                             std::int64_t{tile.physical_tile});
          !done) {
        return done;
      }
      const auto found = list_of_tile.find(tile.physical_tile);
      const ProfileTileSteps* list =
          found == list_of_tile.end() ? nullptr : &profile_steps[found->second];
      for (std::size_t index = 0; index < tile.samples.size(); ++index) {
        const CycleSample& taken = tile.samples[index];
        std::int64_t reference = 0;
        if (list != nullptr && index < list->steps.size() && list->steps[index] == taken.step) {
          reference = first_step_id[found->second] + static_cast<std::int64_t>(index);
        } else {
          reference = next_step_id_++;
          if (auto done = insert_step(statements, reference, std::nullopt, taken.step); !done) {
            return done;
          }
        }
        if (auto done = statements.samples.add(next_sample_id_++, position, reference,
                                               std::int64_t{taken.start_cycle},
                                               std::int64_t{taken.end_cycle});
            !done) {
          return failed("profile_samples", done.error());
        }
      }
    }
    // The rows refer to texts of this call's steps: every row is in before the call returns.
    if (auto done = statements.steps.finish(); !done) return failed("profile_steps", done.error());
    if (auto done = statements.samples.finish(); !done) {
      return failed("profile_samples", done.error());
    }
    if (auto done = checkpoint("profile_metadata_entries"); !done) return done;
    if (auto done = checkpoint("profile_steps"); !done) return done;
    if (auto done = checkpoint("profile_sample_tiles"); !done) return done;
    return checkpoint("profile_samples");
  }

  // Appends tiles after those of earlier calls; positions and region ids continue.
  PackageResult<void> write_memory_tiles(std::span<const memory_profile::TileMemory> tiles) {
    if (!memory_tile_) {
      auto tile = prepare("INSERT INTO memory_tiles VALUES (?, ?, ?)");
      if (!tile) return std::unexpected(tile.error());
      auto regions = RegionRows::prepare(database_, "memory_regions");
      if (!regions) return failed("memory_regions", regions.error());
      memory_tile_ = std::move(*tile);
      memory_regions_.emplace(std::move(*regions));
    }
    for (const memory_profile::TileMemory& entry : tiles) {
      const auto tile_position = next_memory_tile_++;
      if (auto done = insert(*memory_tile_, "memory_tiles", tile_position,
                             std::int64_t{entry.logical_tile}, std::int64_t{entry.physical_tile});
          !done) {
        return done;
      }
      for (const memory_profile::MemoryRegion& piece : entry.regions) {
        std::optional<std::int64_t> tensor;
        if (piece.tensor) tensor = stored(*piece.tensor);
        if (auto done =
                memory_regions_->add(next_memory_region_++, tile_position,
                                     std::int64_t{piece.address}, std::int64_t{piece.size},
                                     std::string_view(piece.category), std::string_view(piece.name),
                                     tensor, stored(piece.live_from), stored(piece.live_until));
            !done) {
          return failed("memory_regions", done.error());
        }
      }
    }
    // The regions refer to texts of `tiles`: every row is in before the call returns.
    if (auto done = memory_regions_->finish(); !done) return failed("memory_regions", done.error());
    if (auto done = checkpoint("memory_tiles"); !done) return done;
    return checkpoint("memory_regions");
  }

 private:
  PackageResult<void> failed(std::string_view what, const std::string& message) const {
    return std::unexpected(
        PackageError{format("cannot write package '{}': {}: {}", path_, what, message)});
  }
  PackageResult<void> execute(std::string_view sql) {
    if (auto done = database_.execute(sql); !done) return failed("sql", done.error());
    return {};
  }
  PackageResult<sqlite::Statement> prepare(std::string_view sql) {
    auto statement = database_.prepare(sql);
    if (!statement) {
      return std::unexpected(
          PackageError{format("cannot write package '{}': {}", path_, statement.error())});
    }
    return std::move(*statement);
  }
  PackageResult<void> checkpoint(std::string_view stage) {
    if (options_.checkpoint) return options_.checkpoint(stage);
    return {};
  }

  // Binds `values` to parameters 1, 2, ... and runs the statement once.
  template <typename... Values>
  PackageResult<void> insert(sqlite::Statement& statement, std::string_view table,
                             const Values&... values) {
    auto bound = bind_values(statement, 1, values...);
    if (bound) bound = statement.run();
    if (!bound) return failed(table, bound.error());
    return {};
  }

  // Gives each distinct metadata entry an id, inserting it on first sight, and fills
  // `entry_ids_` with the ids of `metadata` in order.
  PackageResult<void> intern_metadata(sqlite::Statement& insert_entry,
                                      const std::vector<ProfileMetadata>& metadata) {
    entry_ids_.clear();
    for (const ProfileMetadata& entry : metadata) {
      const EntryView key{entry.name, entry.value};
      auto found = entry_id_.find(key);
      if (found == entry_id_.end()) {
        const auto id = support::checked_narrow<std::uint32_t>(entry_id_.size());
        if (!id) return failed("profile_metadata_entries", "too many distinct entries");
        if (auto done = insert(insert_entry, "profile_metadata_entries", std::int64_t{*id},
                               std::string_view(entry.name), std::string_view(entry.value));
            !done) {
          return done;
        }
        found = entry_id_.emplace(EntryKey{entry.name, entry.value}, *id).first;
      }
      entry_ids_.push_back(found->second);
    }
    return {};
  }

  PackageResult<void> insert_step(ProfileStatements& statements, std::int64_t id,
                                  std::optional<std::int64_t> tile_position,
                                  const ProfileStep& step) {
    StepRows& rows = statements.steps;
    if (auto done = intern_metadata(statements.entry, step.metadata); !done) return done;
    std::string metadata_text;
    text::append_numbers(metadata_text, entry_ids_);
    auto done =
        rows.add(id, tile_position, std::int64_t{step.local_index}, std::int64_t{step.phase},
                 std::int64_t{step.epoch}, std::string_view(step.operation), to_string(step.kind),
                 std::string_view(step.kernel), std::move(metadata_text));
    if (!done) return failed("profile_steps", done.error());
    return {};
  }

  sqlite::Database& database_;
  const PackageWriteOptions& options_;
  std::string path_;
  // Metadata interning: the id of every entry seen (the key owns its texts; lookups go by views
  // of the entry at hand), and a buffer reused from step to step.
  using EntryKey = std::pair<std::string, std::string>;
  using EntryView = std::pair<std::string_view, std::string_view>;
  struct EntryHash {
    using is_transparent = void;
    std::size_t operator()(const EntryView& key) const noexcept {
      const std::size_t name = std::hash<std::string_view>{}(key.first);
      return name ^ (std::hash<std::string_view>{}(key.second) + 0x9E3779B97F4A7C15ull +
                     (name << 6) + (name >> 2));
    }
    std::size_t operator()(const EntryKey& key) const noexcept {
      return (*this)(EntryView{key.first, key.second});
    }
  };
  struct EntryEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return std::string_view(a.first) == std::string_view(b.first) &&
             std::string_view(a.second) == std::string_view(b.second);
    }
  };
  std::unordered_map<EntryKey, std::uint32_t, EntryHash, EntryEqual> entry_id_;
  std::vector<std::uint32_t> entry_ids_;
  // The profile tables are filled over several calls.
  std::optional<ProfileStatements> profile_;
  std::int64_t next_step_list_ = 0;
  std::int64_t next_step_id_ = 0;
  std::int64_t next_sample_tile_ = 0;
  std::int64_t next_sample_id_ = 0;
  // The memory tables are filled over several calls.
  std::optional<sqlite::Statement> memory_tile_;
  std::optional<RegionRows> memory_regions_;
  std::int64_t next_memory_tile_ = 0;
  std::int64_t next_memory_region_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reading

class Reader {
 public:
  Reader(sqlite::Database& database, std::string path)
      : database_(database), path_(std::move(path)) {}

  PackageResult<ApplicationPackage> read() {
    if (auto done = check_identity(); !done) return std::unexpected(done.error());
    ApplicationPackage package;
    if (auto done = read_info(package); !done) return std::unexpected(done.error());
    if (auto done = read_bindings(package); !done) return std::unexpected(done.error());
    if (auto done = read_profile(package); !done) return std::unexpected(done.error());
    if (auto done = read_memory(package.memory_profile); !done) {
      return std::unexpected(done.error());
    }
    return package;
  }

 private:
  std::unexpected<PackageError> corrupt(std::string_view detail) const {
    return std::unexpected(
        PackageError{format("package '{}' is corrupt: {}", path_, one_line(detail))});
  }
  std::unexpected<PackageError> bad_value(std::string_view table, std::string_view column,
                                          std::int64_t row) const {
    return corrupt(format("invalid {} in {} row {}", column, table, row));
  }

  PackageResult<sqlite::Statement> prepare(std::string_view sql) {
    auto statement = database_.prepare(sql);
    if (!statement) return corrupt(statement.error());
    return std::move(*statement);
  }
  PackageResult<bool> step(sqlite::Statement& statement) {
    auto row = statement.step();
    if (!row) return corrupt(row.error());
    return *row;
  }

  PackageResult<std::int64_t> pragma(std::string_view sql) {
    auto statement = database_.prepare(sql);
    if (!statement) return not_a_package(statement.error());
    auto row = statement->step();
    if (!row) return not_a_package(row.error());
    if (!*row || statement->column_type(0) != SQLITE_INTEGER) {
      return not_a_package("unreadable header");
    }
    return statement->column_int64(0);
  }
  std::unexpected<PackageError> not_a_package(std::string_view detail) const {
    return std::unexpected(
        PackageError{format("'{}' is not a quarn package: {}", path_, one_line(detail))});
  }

  PackageResult<void> check_identity() {
    const auto application_id = pragma("PRAGMA application_id");
    if (!application_id) return std::unexpected(application_id.error());
    if (*application_id != PACKAGE_APPLICATION_ID) {
      return not_a_package("an SQLite database of another application");
    }
    const auto version = pragma("PRAGMA user_version");
    if (!version) return std::unexpected(version.error());
    if (*version != PACKAGE_SCHEMA_VERSION) {
      return std::unexpected(
          PackageError{format("package '{}' has schema version {}; this build reads version {}",
                              path_, *version, PACKAGE_SCHEMA_VERSION)});
    }
    // A structural check of every page: damage that the reads below would not notice (a broken
    // index, a bad free list) is reported before any record is trusted.
    auto check = prepare("PRAGMA quick_check(1)");
    if (!check) return std::unexpected(check.error());
    auto row = step(*check);
    if (!row) return std::unexpected(row.error());
    if (!*row || check->column_type(0) != SQLITE_TEXT) return corrupt("integrity check failed");
    if (check->column_text(0) != "ok") return corrupt(check->column_text(0));
    return {};
  }

  // Column readers: each checks the stored type and the range of the record's field.
  static std::optional<std::int64_t> integer(const sqlite::Statement& row, int column) {
    if (row.column_type(column) != SQLITE_INTEGER) return std::nullopt;
    return row.column_int64(column);
  }
  template <typename Unsigned>
  static std::optional<Unsigned> narrow(const sqlite::Statement& row, int column) {
    const auto value = integer(row, column);
    if (!value || !std::in_range<Unsigned>(*value)) return std::nullopt;
    return static_cast<Unsigned>(*value);
  }
  static std::optional<std::uint64_t> wide(const sqlite::Statement& row, int column) {
    const auto value = integer(row, column);
    if (!value) return std::nullopt;
    return std::bit_cast<std::uint64_t>(*value);
  }
  static std::optional<std::string> text_column(const sqlite::Statement& row, int column) {
    if (row.column_type(column) != SQLITE_TEXT) return std::nullopt;
    return std::string(row.column_text(column));
  }

  PackageResult<void> read_info(ApplicationPackage& package) {
    auto statement = prepare(
        "SELECT schema_version, clock_hz, memory_base, memory_size, rowid FROM package_info");
    if (!statement) return std::unexpected(statement.error());
    auto row = step(*statement);
    if (!row) return std::unexpected(row.error());
    if (!*row) return corrupt("package_info has no row");
    const auto version = integer(*statement, 0);
    const auto clock_hz = wide(*statement, 1);
    const auto base = narrow<std::uint32_t>(*statement, 2);
    const auto size = narrow<std::uint32_t>(*statement, 3);
    if (!version || *version != PACKAGE_SCHEMA_VERSION || !clock_hz || !base || !size) {
      return corrupt("invalid package_info row");
    }
    package.profile_report.clock_hz = *clock_hz;
    package.memory_profile.memory_base = *base;
    package.memory_profile.memory_size = *size;
    row = step(*statement);
    if (!row) return std::unexpected(row.error());
    if (*row) return corrupt("package_info has more than one row");
    return {};
  }

  // Checks that row ids run 0, 1, 2, ... so that positions and references are exact.
  PackageResult<std::int64_t> row_id(const sqlite::Statement& row, std::string_view table,
                                     std::int64_t expected) const {
    const auto id = integer(row, 0);
    if (!id || *id != expected) return corrupt(format("{} rows are not numbered in order", table));
    return *id;
  }

  PackageResult<void> read_bindings(ApplicationPackage& package) {
    const auto lists = binding_lists(package);
    // For each binding id, the list and position it was read into.
    std::vector<std::pair<std::size_t, std::size_t>> where;
    auto binding = prepare("SELECT id, role, name, dtype, shape FROM bindings ORDER BY id");
    if (!binding) return std::unexpected(binding.error());
    for (std::int64_t id = 0;; ++id) {
      auto row = step(*binding);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto checked = row_id(*binding, "bindings", id); !checked) {
        return std::unexpected(checked.error());
      }
      const auto role = text_column(*binding, 1);
      std::size_t list = ROLES.size();
      for (std::size_t r = 0; role && r < ROLES.size(); ++r) {
        if (*role == ROLES[r]) list = r;
      }
      if (list == ROLES.size()) return bad_value("bindings", "role", id);
      auto name = text_column(*binding, 2);
      auto dtype = text_column(*binding, 3);
      if (!name) return bad_value("bindings", "name", id);
      if (!dtype) return bad_value("bindings", "dtype", id);
      std::vector<std::uint32_t> shape;
      if (binding->column_type(4) != SQLITE_TEXT ||
          !text::decode_numbers(binding->column_text(4), shape)) {
        return bad_value("bindings", "shape", id);
      }
      where.emplace_back(list, lists[list]->size());
      lists[list]->push_back(Binding{std::move(*name), std::move(*dtype), std::move(shape), {}});
    }

    auto slice = prepare(
        "SELECT id, binding, tile, tile_address, file_offset, size FROM binding_slices "
        "ORDER BY id");
    if (!slice) return std::unexpected(slice.error());
    for (std::int64_t id = 0;; ++id) {
      auto row = step(*slice);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto checked = row_id(*slice, "binding_slices", id); !checked) {
        return std::unexpected(checked.error());
      }
      const auto owner = narrow<std::size_t>(*slice, 1);
      if (!owner || *owner >= where.size()) return bad_value("binding_slices", "binding", id);
      const auto tile = narrow<std::uint32_t>(*slice, 2);
      const auto address = narrow<std::uint32_t>(*slice, 3);
      const auto offset = wide(*slice, 4);
      const auto size = wide(*slice, 5);
      if (!tile) return bad_value("binding_slices", "tile", id);
      if (!address) return bad_value("binding_slices", "tile_address", id);
      if (!offset) return bad_value("binding_slices", "file_offset", id);
      if (!size) return bad_value("binding_slices", "size", id);
      const auto [list, position] = where[*owner];
      (*lists[list])[position].slices.push_back(RegionSlice{*tile, *address, *offset, *size});
    }
    return {};
  }

  // Reads the physical tiles of a tile table whose rows are numbered 0, 1, 2, ...
  PackageResult<std::vector<std::uint32_t>> read_tiles(std::string_view sql,
                                                       std::string_view table) {
    std::vector<std::uint32_t> tiles;
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    for (std::int64_t id = 0;; ++id) {
      auto row = step(*statement);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto checked = row_id(*statement, table, id); !checked) {
        return std::unexpected(checked.error());
      }
      const auto tile = narrow<std::uint32_t>(*statement, 1);
      if (!tile) return bad_value(table, "physical_tile", id);
      tiles.push_back(*tile);
    }
    return tiles;
  }

  PackageResult<void> read_profile(ApplicationPackage& package) {
    const auto step_tiles =
        read_tiles("SELECT position, physical_tile FROM profile_step_tiles ORDER BY position",
                   "profile_step_tiles");
    if (!step_tiles) return std::unexpected(step_tiles.error());
    package.profile_steps.reserve(step_tiles->size());
    for (const std::uint32_t tile : *step_tiles) {
      package.profile_steps.push_back(ProfileTileSteps{tile, {}});
    }

    std::vector<ProfileMetadata> entries;
    auto dictionary = prepare("SELECT id, name, value FROM profile_metadata_entries ORDER BY id");
    if (!dictionary) return std::unexpected(dictionary.error());
    for (std::int64_t id = 0;; ++id) {
      auto row = step(*dictionary);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto checked = row_id(*dictionary, "profile_metadata_entries", id); !checked) {
        return std::unexpected(checked.error());
      }
      auto name = text_column(*dictionary, 1);
      auto value = text_column(*dictionary, 2);
      if (!name) return bad_value("profile_metadata_entries", "name", id);
      if (!value) return bad_value("profile_metadata_entries", "value", id);
      entries.push_back(ProfileMetadata{std::move(*name), std::move(*value)});
    }

    // Every stored step by id, and the list each one belongs to (none for sample-only steps).
    std::vector<ProfileStep> steps;
    std::vector<std::uint32_t> entry_ids;
    std::vector<std::optional<std::size_t>> step_list;
    auto statement = prepare(
        "SELECT id, tile_position, local_index, phase, epoch, operation, kind, kernel, metadata "
        "FROM profile_steps ORDER BY id");
    if (!statement) return std::unexpected(statement.error());
    for (std::int64_t id = 0;; ++id) {
      auto row = step(*statement);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto checked = row_id(*statement, "profile_steps", id); !checked) {
        return std::unexpected(checked.error());
      }
      std::optional<std::size_t> list;
      if (statement->column_type(1) != SQLITE_NULL) {
        list = narrow<std::size_t>(*statement, 1);
        if (!list || *list >= step_tiles->size()) {
          return bad_value("profile_steps", "tile_position", id);
        }
      }
      ProfileStep entry;
      const auto local_index = narrow<std::uint32_t>(*statement, 2);
      const auto phase = narrow<std::uint32_t>(*statement, 3);
      const auto epoch = narrow<std::uint32_t>(*statement, 4);
      auto operation = text_column(*statement, 5);
      const auto kind = text_column(*statement, 6);
      auto kernel = text_column(*statement, 7);
      const bool has_metadata = statement->column_type(8) == SQLITE_TEXT;
      if (!local_index) return bad_value("profile_steps", "local_index", id);
      if (!phase) return bad_value("profile_steps", "phase", id);
      if (!epoch) return bad_value("profile_steps", "epoch", id);
      if (!operation) return bad_value("profile_steps", "operation", id);
      if (!kernel) return bad_value("profile_steps", "kernel", id);
      bool known_kind = false;
      for (const ProfileStepKind candidate : KINDS) {
        if (kind && *kind == to_string(candidate)) {
          entry.kind = candidate;
          known_kind = true;
        }
      }
      if (!known_kind) return bad_value("profile_steps", "kind", id);
      if (!has_metadata || !text::decode_numbers(statement->column_text(8), entry_ids)) {
        return bad_value("profile_steps", "metadata", id);
      }
      entry.metadata.reserve(entry_ids.size());
      for (const std::uint32_t entry_id : entry_ids) {
        if (entry_id >= entries.size()) return bad_value("profile_steps", "metadata", id);
        entry.metadata.push_back(entries[entry_id]);
      }
      entry.local_index = *local_index;
      entry.phase = *phase;
      entry.epoch = *epoch;
      entry.operation = std::move(*operation);
      entry.kernel = std::move(*kernel);
      steps.push_back(std::move(entry));
      step_list.push_back(list);
    }

    const auto sample_tiles =
        read_tiles("SELECT position, physical_tile FROM profile_sample_tiles ORDER BY position",
                   "profile_sample_tiles");
    if (!sample_tiles) return std::unexpected(sample_tiles.error());
    auto& tiles = package.profile_report.tiles;
    tiles.reserve(sample_tiles->size());
    for (const std::uint32_t tile : *sample_tiles) tiles.push_back(TileProfile{tile, {}});

    auto sample = prepare(
        "SELECT id, tile_position, step, start_cycle, end_cycle FROM profile_samples ORDER BY id");
    if (!sample) return std::unexpected(sample.error());
    for (std::int64_t id = 0;; ++id) {
      auto row = step(*sample);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto checked = row_id(*sample, "profile_samples", id); !checked) {
        return std::unexpected(checked.error());
      }
      const auto tile = narrow<std::size_t>(*sample, 1);
      const auto reference = narrow<std::size_t>(*sample, 2);
      const auto start = narrow<std::uint32_t>(*sample, 3);
      const auto end = narrow<std::uint32_t>(*sample, 4);
      if (!tile || *tile >= tiles.size()) return bad_value("profile_samples", "tile_position", id);
      if (!reference || *reference >= steps.size()) return bad_value("profile_samples", "step", id);
      if (!start) return bad_value("profile_samples", "start_cycle", id);
      if (!end) return bad_value("profile_samples", "end_cycle", id);
      tiles[*tile].samples.push_back(CycleSample{steps[*reference], *start, *end});
    }

    // The listed steps move into their lists, in id order.
    for (std::size_t id = 0; id < steps.size(); ++id) {
      if (step_list[id])
        package.profile_steps[*step_list[id]].steps.push_back(std::move(steps[id]));
    }
    return {};
  }

  PackageResult<void> read_memory(memory_profile::MemoryProfile& profile) {
    auto tile =
        prepare("SELECT position, logical_tile, physical_tile FROM memory_tiles ORDER BY position");
    if (!tile) return std::unexpected(tile.error());
    for (std::int64_t id = 0;; ++id) {
      auto row = step(*tile);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto checked = row_id(*tile, "memory_tiles", id); !checked) {
        return std::unexpected(checked.error());
      }
      const auto logical = narrow<std::uint16_t>(*tile, 1);
      const auto physical = narrow<std::uint16_t>(*tile, 2);
      if (!logical) return bad_value("memory_tiles", "logical_tile", id);
      if (!physical) return bad_value("memory_tiles", "physical_tile", id);
      profile.tiles.push_back(memory_profile::TileMemory{*logical, *physical, {}});
    }

    auto region = prepare(
        "SELECT id, tile_position, address, size, category, name, tensor, live_from, live_until "
        "FROM memory_regions ORDER BY id");
    if (!region) return std::unexpected(region.error());
    for (std::int64_t id = 0;; ++id) {
      auto row = step(*region);
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      if (auto checked = row_id(*region, "memory_regions", id); !checked) {
        return std::unexpected(checked.error());
      }
      const auto position = narrow<std::size_t>(*region, 1);
      if (!position || *position >= profile.tiles.size()) {
        return bad_value("memory_regions", "tile_position", id);
      }
      memory_profile::MemoryRegion entry;
      const auto address = narrow<std::uint32_t>(*region, 2);
      const auto size = narrow<std::uint32_t>(*region, 3);
      auto category = text_column(*region, 4);
      auto name = text_column(*region, 5);
      const auto live_from = wide(*region, 7);
      const auto live_until = wide(*region, 8);
      if (!address) return bad_value("memory_regions", "address", id);
      if (!size) return bad_value("memory_regions", "size", id);
      if (!category) return bad_value("memory_regions", "category", id);
      if (!name) return bad_value("memory_regions", "name", id);
      if (region->column_type(6) != SQLITE_NULL) {
        const auto tensor = wide(*region, 6);
        if (!tensor || !std::in_range<std::size_t>(*tensor)) {
          return bad_value("memory_regions", "tensor", id);
        }
        entry.tensor = static_cast<std::size_t>(*tensor);
      }
      if (!live_from || !std::in_range<std::size_t>(*live_from)) {
        return bad_value("memory_regions", "live_from", id);
      }
      if (!live_until || !std::in_range<std::size_t>(*live_until)) {
        return bad_value("memory_regions", "live_until", id);
      }
      entry.address = *address;
      entry.size = *size;
      entry.category = std::move(*category);
      entry.name = std::move(*name);
      entry.live_from = static_cast<std::size_t>(*live_from);
      entry.live_until = static_cast<std::size_t>(*live_until);
      profile.tiles[*position].regions.push_back(std::move(entry));
    }
    return {};
  }

  sqlite::Database& database_;
  std::string path_;
};

std::uint32_t big_endian(const unsigned char* bytes, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// Checks the SQLite file header before SQLite reads the file: the magic text, and that the file
// holds every page its header counts, which catches a package cut short.
PackageResult<void> check_header(const std::filesystem::path& path, const std::string& shown) {
  std::error_code error;
  const auto file_size = std::filesystem::file_size(path, error);
  if (error) {
    return std::unexpected(
        PackageError{format("cannot open package '{}': {}", shown, error.message())});
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return std::unexpected(PackageError{format("cannot open package '{}': unreadable", shown)});
  }
  std::array<unsigned char, 100> header{};
  file.read(reinterpret_cast<char*>(header.data()), header.size());
  const auto got = static_cast<std::size_t>(file.gcount());
  static constexpr char kMagic[] = "SQLite format 3";  // with its terminating zero byte
  if (got < sizeof kMagic || std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(
        PackageError{format("'{}' is not a quarn package: not an SQLite database", shown)});
  }
  if (got < header.size()) {
    return std::unexpected(PackageError{
        format("package '{}' is truncated: {} of at least 100 bytes", shown, file_size)});
  }
  std::uint64_t page_size = big_endian(&header[16], 2);
  if (page_size == 1) page_size = 65536;
  const std::uint32_t page_count = big_endian(&header[28], 4);
  const bool count_valid = big_endian(&header[24], 4) == big_endian(&header[92], 4);
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) {
    return std::unexpected(
        PackageError{format("package '{}' is corrupt: invalid page size {}", shown, page_size)});
  }
  const std::uint64_t expected = page_size * page_count;
  if (count_valid && file_size < expected) {
    return std::unexpected(PackageError{
        format("package '{}' is truncated: {} of {} bytes", shown, file_size, expected)});
  }
  return {};
}

}  // namespace

// One package being written: the partial file beside the target, its connection and the
// writer, alive from `create` until `commit` or destruction.
struct PackageWriter::State {
  State(std::string shown, const PackageWriteOptions& options, PartialFile partial)
      : shown(std::move(shown)), options(options), partial(std::move(partial)) {}

  std::string shown;
  PackageWriteOptions options;
  // Declared before the connection, so that the connection closes before the file is removed.
  PartialFile partial;
  std::optional<sqlite::Database> database;
  std::optional<Writer> writer;
  bool bindings_written = false;
  bool profile_written = false;
  bool memory_written = false;
  std::uint64_t clock_hz = 0;
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  // Set by the first failure: the package can then only be abandoned.
  bool failed = false;
};

PackageResult<PackageWriter> PackageWriter::create(const std::filesystem::path& path,
                                                   const PackageWriteOptions& options) {
  const std::string shown = path.string();
  auto fail = [&](std::string_view what, const std::string& message) {
    return std::unexpected(
        PackageError{format("cannot write package '{}': {}: {}", shown, what, message)});
  };
  // The partial file lies beside the target, so that the rename stays on one file system; a
  // target that is not a regular file is refused before anything is written.
  auto partial = PartialFile::create(path);
  if (!partial) {
    return std::unexpected(
        PackageError{format("cannot write package '{}': {}", shown, partial.error())});
  }
  auto state = std::make_unique<State>(shown, options, std::move(*partial));

  auto database = sqlite::Database::open(state->partial.path().string(),
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!database) return fail("open", database.error());
  state->database.emplace(std::move(*database));
  // The journal only has to serve a rollback inside this one transaction, and the file is made
  // durable by the explicit sync in `commit`, before it replaces anything.
  for (const std::string& pragma :
       {std::string("PRAGMA journal_mode = MEMORY"), std::string("PRAGMA synchronous = OFF"),
        format("PRAGMA application_id = {}", PACKAGE_APPLICATION_ID),
        format("PRAGMA user_version = {}", PACKAGE_SCHEMA_VERSION)}) {
    if (auto done = state->database->execute(pragma); !done) return fail("setup", done.error());
  }
  state->writer.emplace(*state->database, state->options, shown);
  if (auto begun = state->writer->begin(); !begun) return std::unexpected(begun.error());
  return PackageWriter(std::move(state));
}

PackageWriter::PackageWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
PackageWriter::PackageWriter(PackageWriter&&) noexcept = default;
PackageWriter& PackageWriter::operator=(PackageWriter&&) noexcept = default;
// Dropping an uncommitted writer closes the connection (rolling the transaction back) and
// removes the temporary file; statements are finalised first, as the connection requires.
PackageWriter::~PackageWriter() {
  if (!state_) return;
  state_->writer.reset();
  state_->database.reset();
}

PackageWriter::State& PackageWriter::usable(bool State::*part, std::string_view what) {
  if (!state_) throw std::logic_error("package writer used after commit or move");
  if (state_->failed) throw std::logic_error("package writer used after a failed write");
  if (part != nullptr) {
    if ((*state_).*part) throw std::logic_error(format("package {} written twice", what));
  }
  return *state_;
}

template <typename Write>
PackageResult<void> PackageWriter::guarded(Write&& write) {
  auto done = write();
  if (!done) state_->failed = true;
  return done;
}

PackageResult<void> PackageWriter::write_bindings(const std::vector<Binding>& outputs,
                                                  const std::vector<Binding>& host_weights,
                                                  const std::vector<Binding>& host_inputs,
                                                  const std::vector<Binding>& host_outputs) {
  State& state = usable(&State::bindings_written, "bindings");
  state.bindings_written = true;
  const std::array<const std::vector<Binding>*, 4> lists = {&outputs, &host_weights, &host_inputs,
                                                            &host_outputs};
  return guarded([&] { return state.writer->write_bindings(lists); });
}

PackageResult<void> PackageWriter::write_profile(std::span<const ProfileTileSteps> steps,
                                                 const ProfileReport& report) {
  return write_profile_tiles(steps, report.tiles, report.clock_hz);
}

PackageResult<void> PackageWriter::write_profile_tiles(std::span<const ProfileTileSteps> steps,
                                                       std::span<const TileProfile> samples,
                                                       std::uint64_t clock_hz) {
  State& state = usable(nullptr, "");
  if (state.profile_written && clock_hz != state.clock_hz) {
    throw std::logic_error("package profile written with two clocks");
  }
  state.profile_written = true;
  state.clock_hz = clock_hz;
  return guarded([&] { return state.writer->write_profile(steps, samples); });
}

PackageResult<void> PackageWriter::write_memory_tiles(
    std::uint32_t memory_base, std::uint32_t memory_size,
    std::span<const memory_profile::TileMemory> tiles) {
  State& state = usable(nullptr, "");
  if (state.memory_written &&
      (memory_base != state.memory_base || memory_size != state.memory_size)) {
    throw std::logic_error("package memory tiles written with two memory windows");
  }
  state.memory_written = true;
  state.memory_base = memory_base;
  state.memory_size = memory_size;
  return guarded([&] { return state.writer->write_memory_tiles(tiles); });
}

PackageResult<void> PackageWriter::commit() {
  State& state = usable(nullptr, "");
  const auto abandon = [&](PackageResult<void> failure) {
    state_.reset();  // closes the connection and removes the temporary file
    return failure;
  };
  const std::vector<Binding> none;
  if (!state.bindings_written) {
    if (auto done = write_bindings(none, none, none, none); !done) return abandon(done);
  }
  if (!state.profile_written) {
    if (auto done = write_profile({}, ProfileReport{}); !done) return abandon(done);
  }
  if (!state.memory_written) {
    const memory_profile::MemoryProfile empty;
    if (auto done = write_memory_tiles(empty.memory_base, empty.memory_size, {}); !done) {
      return abandon(done);
    }
  }
  if (auto done = state.writer->finish(state.clock_hz, state.memory_base, state.memory_size);
      !done) {
    return abandon(done);
  }
  state.writer.reset();
  if (auto closed = state.database->close(); !closed) {
    return abandon(std::unexpected(
        PackageError{format("cannot write package '{}': close: {}", state.shown, closed.error())}));
  }
  state.database.reset();
  if (state.options.checkpoint) {
    if (auto done = state.options.checkpoint("commit"); !done) return abandon(done);
  }
  const std::string shown = state.shown;
  auto committed = state.partial.commit();
  state_.reset();
  if (!committed) {
    return std::unexpected(
        PackageError{format("cannot write package '{}': {}", shown, committed.error())});
  }
  return {};
}

PackageResult<void> write_application_package(const ApplicationPackage& package,
                                              const std::filesystem::path& path,
                                              const PackageWriteOptions& options) {
  auto writer = PackageWriter::create(path, options);
  if (!writer) return std::unexpected(writer.error());
  if (auto done = writer->write_bindings(package.outputs, package.host_weights, package.host_inputs,
                                         package.host_outputs);
      !done) {
    return done;
  }
  if (auto done = writer->write_profile(package.profile_steps, package.profile_report); !done) {
    return done;
  }
  const auto& memory = package.memory_profile;
  if (auto done = writer->write_memory_tiles(memory.memory_base, memory.memory_size, memory.tiles);
      !done) {
    return done;
  }
  return writer->commit();
}

PackageResult<ApplicationPackage> read_application_package(const std::filesystem::path& path) {
  const std::string shown = path.string();
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    return std::unexpected(PackageError{format("cannot open package '{}': no such file", shown)});
  }
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(
        PackageError{format("cannot open package '{}': not a regular file", shown)});
  }
  if (auto checked = check_header(path, shown); !checked) return std::unexpected(checked.error());
  auto database = sqlite::Database::open(shown, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!database) {
    return std::unexpected(
        PackageError{format("cannot open package '{}': {}", shown, one_line(database.error()))});
  }
  Reader reader(*database, shown);
  return reader.read();
}

}  // namespace quarn::package
