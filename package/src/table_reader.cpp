// Reading a package's tables (see table_reader.hpp). Every table is read in id order and every
// value goes through a column reader that checks its stored type and the range of the record's
// field, so that no damaged value reaches a record. Steps are read before the samples that refer
// to them; a sample takes a copy of its step, and the listed steps then move into their lists.
#include "table_reader.hpp"

#include <sqlite3.h>

#include <bit>
#include <utility>

#include "package_messages.hpp"
#include "package_text.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "schema.hpp"

namespace quarn::package {

namespace {

using support::format;

std::array<std::vector<Binding>*, 4> binding_lists(ApplicationPackage& package) {
  return {&package.outputs, &package.host_weights, &package.host_inputs, &package.host_outputs};
}

// Column readers: each checks the stored type and the range of the record's field.
std::optional<std::int64_t> integer(const sqlite::Statement& row, int column) {
  // Only a value SQLite stores as an integer passes; NULL, REAL, TEXT and BLOB give nothing.
  // Checking the type before reading means SQLite never converts, for example, the text "12" into
  // 12.
  if (row.column_type(column) != SQLITE_INTEGER) return std::nullopt;
  return row.column_int64(column);
}
// An integer that does not fit `Unsigned` is refused rather than truncated. With `std::uint32_t`,
// -1 and 4294967296 both give nothing, while 4294967295 passes.
template <typename Unsigned>
std::optional<Unsigned> narrow(const sqlite::Statement& row, int column) {
  const auto value = integer(row, column);
  if (!value || !std::in_range<Unsigned>(*value)) return std::nullopt;
  return static_cast<Unsigned>(*value);
}
// Any stored integer passes, and its bits are reinterpreted as unsigned. The whole 64-bit range
// therefore comes back: a stored -1 reads as 18446744073709551615.
std::optional<std::uint64_t> wide(const sqlite::Statement& row, int column) {
  const auto value = integer(row, column);
  if (!value) return std::nullopt;
  return std::bit_cast<std::uint64_t>(*value);
}
// The text is copied because `column_text` is only valid until the next step or reset, and records
// outlive the statement.
std::optional<std::string> text_column(const sqlite::Statement& row, int column) {
  if (row.column_type(column) != SQLITE_TEXT) return std::nullopt;
  return std::string(row.column_text(column));
}

}  // namespace

// Every failure after the identity check takes this form: the package path, then the detail passed
// through `messages::one_line`. SQLite's own messages reach the user through here as well.
std::unexpected<PackageError> TableReader::corrupt(std::string_view detail) const {
  return std::unexpected(
      PackageError{format("package '{}' is corrupt: {}", path_, messages::one_line(detail))});
}

// The row is the id the loop expected, which equals the stored id once `next_row` has checked it.
// For example, `bad_value("bindings", "role", 3)` reports "invalid role in bindings row 3".
std::unexpected<PackageError> TableReader::bad_value(std::string_view table,
                                                     std::string_view column,
                                                     std::int64_t row) const {
  return corrupt(format("invalid {} in {} row {}", column, table, row));
}

std::unexpected<PackageError> TableReader::not_a_package(std::string_view detail) const {
  return std::unexpected(
      PackageError{format("'{}' is not a quarn package: {}", path_, messages::one_line(detail))});
}

// A failure to prepare, for example a missing table or column, is reported as corruption with
// SQLite's message.
PackageResult<sqlite::Statement> TableReader::prepare(std::string_view sql) {
  auto statement = database_.prepare(sql);
  if (!statement) return corrupt(statement.error());
  return std::move(*statement);
}

PackageResult<bool> TableReader::step(sqlite::Statement& statement) {
  auto row = statement.step();
  if (!row) return corrupt(row.error());
  return *row;
}

// Reads the first column of the first row as an integer. Any failure to prepare or step, an empty
// result or a non-integer value means the header cannot be trusted, so the file is reported as not
// a package.
PackageResult<std::int64_t> TableReader::pragma(std::string_view sql) {
  auto statement = database_.prepare(sql);
  if (!statement) return not_a_package(statement.error());
  auto row = statement->step();
  if (!row) return not_a_package(row.error());
  if (!*row || statement->column_type(0) != SQLITE_INTEGER) {
    return not_a_package("unreadable header");
  }
  return statement->column_int64(0);
}

// Because every query orders by id, the stored ids must run 0, 1, 2, ... exactly. A gap (0, 1, 3)
// or a repeat (0, 0) is corruption. This is what lets later code use an id directly as a vector
// index, for example a slice's binding or a sample's step.
PackageResult<bool> TableReader::next_row(sqlite::Statement& statement, std::string_view table,
                                          std::int64_t id) {
  QUARN_TRY_ASSIGN(const bool row, step(statement));
  if (!row) return false;
  const auto stored_id = integer(statement, 0);
  if (!stored_id || *stored_id != id) {
    return corrupt(format("{} rows are not numbered in order", table));
  }
  return true;
}

// Identity comes first so that nothing is decoded from a foreign file or another schema version.
// On the first error the half-filled package is dropped and only the error is returned.
PackageResult<ApplicationPackage> TableReader::read() {
  QUARN_TRY(check_identity());
  ApplicationPackage package;
  QUARN_TRY(read_info(package));
  QUARN_TRY(read_bindings(package));
  QUARN_TRY(read_profile(package));
  QUARN_TRY(read_memory(package.memory_profile));
  return package;
}

PackageResult<void> TableReader::check_identity() {
  // The application id is checked before the version. A database of another application is then
  // reported as not a package, not as a version mismatch.
  QUARN_TRY_ASSIGN(const auto application_id, pragma("PRAGMA application_id"));
  if (application_id != PACKAGE_APPLICATION_ID) {
    return not_a_package("an SQLite database of another application");
  }
  QUARN_TRY_ASSIGN(const auto version, pragma("PRAGMA user_version"));
  if (version != PACKAGE_SCHEMA_VERSION) {
    return std::unexpected(
        PackageError{format("package '{}' has schema version {}; this build reads version {}",
                            path_, version, PACKAGE_SCHEMA_VERSION)});
  }
  // A structural check of every page: damage that the reads below would not notice (a broken
  // index, a bad free list) is reported before any record is trusted.
  QUARN_TRY_ASSIGN(auto check, prepare("PRAGMA quick_check(1)"));
  // With a limit of 1, `quick_check` yields one row: the text "ok" when it finds no problem,
  // otherwise its first problem. That problem becomes the corruption detail.
  QUARN_TRY_ASSIGN(const bool row, step(check));
  if (!row || check.column_type(0) != SQLITE_TEXT) return corrupt("integrity check failed");
  if (check.column_text(0) != "ok") return corrupt(check.column_text(0));
  return {};
}

PackageResult<void> TableReader::read_info(ApplicationPackage& package) {
  QUARN_TRY_ASSIGN(auto statement,
                   prepare("SELECT schema_version, clock_hz, memory_base, memory_size, rowid "
                           "FROM package_info"));
  // `package_info` must hold exactly one row. Its `schema_version` must also equal
  // `PACKAGE_SCHEMA_VERSION`, a second check of `user_version`. `clock_hz` is read wide so that
  // the full unsigned 64-bit range survives.
  QUARN_TRY_ASSIGN(bool row, step(statement));
  if (!row) return corrupt("package_info has no row");
  const auto version = integer(statement, 0);
  const auto clock_hz = wide(statement, 1);
  const auto base = narrow<std::uint32_t>(statement, 2);
  const auto size = narrow<std::uint32_t>(statement, 3);
  if (!version || *version != PACKAGE_SCHEMA_VERSION || !clock_hz || !base || !size) {
    return corrupt("invalid package_info row");
  }
  package.profile_report.clock_hz = *clock_hz;
  package.memory_profile.memory_base = *base;
  package.memory_profile.memory_size = *size;
  // The same statement is stepped again: a second row is corruption, not ignored.
  QUARN_TRY_ASSIGN(row, step(statement));
  if (row) return corrupt("package_info has more than one row");
  return {};
}

PackageResult<void> TableReader::read_bindings(ApplicationPackage& package) {
  QUARN_TRY_ASSIGN(const BindingPlaces places, read_binding_rows(package));
  return read_slice_rows(package, places);
}

PackageResult<TableReader::BindingPlaces> TableReader::read_binding_rows(
    ApplicationPackage& package) {
  // The pointers refer into `package`. They are rebuilt in `read_slice_rows`, and `places` records
  // indexes rather than pointers, so vectors growing as bindings are pushed leave earlier places
  // valid.
  const auto lists = binding_lists(package);
  const auto& roles = schema::BINDING_ROLES;
  BindingPlaces places;
  QUARN_TRY_ASSIGN(auto binding,
                   prepare("SELECT id, role, name, dtype, shape FROM bindings ORDER BY id"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, next_row(binding, "bindings", id));
    if (!row) break;
    const auto role = text_column(binding, 1);
    // `roles.size()` marks "no role matched". A missing or non-text role leaves `role` empty, the
    // loop does not run, and the row is refused. The array from `binding_lists` is in the same
    // order as `BINDING_ROLES`, so index `r` picks the matching list.
    std::size_t list = roles.size();
    for (std::size_t r = 0; role && r < roles.size(); ++r) {
      if (*role == roles[r]) list = r;
    }
    if (list == roles.size()) return bad_value("bindings", "role", id);
    auto name = text_column(binding, 2);
    auto dtype = text_column(binding, 3);
    if (!name) return bad_value("bindings", "name", id);
    if (!dtype) return bad_value("bindings", "dtype", id);
    std::vector<std::uint32_t> shape;
    // The shape is stored as text and must decode into a list of numbers. A wrong type or an
    // undecodable text both count as a bad shape.
    if (binding.column_type(4) != SQLITE_TEXT ||
        !text::decode_numbers(binding.column_text(4), shape)) {
      return bad_value("bindings", "shape", id);
    }
    // One place is pushed per row, and ids run from 0. The place of binding id n is therefore
    // `places[n]`, which `read_slice_rows` relies on.
    places.emplace_back(list, lists[list]->size());
    // Slices start empty; `read_slice_rows` appends them afterwards.
    lists[list]->push_back(Binding{std::move(*name), std::move(*dtype), std::move(shape), {}});
  }
  return places;
}

PackageResult<void> TableReader::read_slice_rows(ApplicationPackage& package,
                                                 const BindingPlaces& places) {
  const auto lists = binding_lists(package);
  QUARN_TRY_ASSIGN(auto slice, prepare("SELECT id, binding, tile, tile_address, file_offset, "
                                       "size FROM binding_slices ORDER BY id"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, next_row(slice, "binding_slices", id));
    if (!row) break;
    // The `binding` column is a binding id. It must index `places`, so a slice cannot name a
    // binding that was not read. Slices are appended to their binding in slice id order.
    const auto owner = narrow<std::size_t>(slice, 1);
    if (!owner || *owner >= places.size()) return bad_value("binding_slices", "binding", id);
    const auto tile = narrow<std::uint32_t>(slice, 2);
    const auto address = narrow<std::uint32_t>(slice, 3);
    const auto offset = wide(slice, 4);
    const auto size = wide(slice, 5);
    if (!tile) return bad_value("binding_slices", "tile", id);
    if (!address) return bad_value("binding_slices", "tile_address", id);
    if (!offset) return bad_value("binding_slices", "file_offset", id);
    if (!size) return bad_value("binding_slices", "size", id);
    const auto [list, position] = places[*owner];
    (*lists[list])[position].slices.push_back(RegionSlice{*tile, *address, *offset, *size});
  }
  return {};
}

// Column 0, the position, is checked by `next_row`. The returned vector is therefore indexed by
// position, which is what the `tile_position` columns of steps and samples refer to.
PackageResult<std::vector<std::uint32_t>> TableReader::read_tiles(std::string_view sql,
                                                                  std::string_view table) {
  std::vector<std::uint32_t> tiles;
  QUARN_TRY_ASSIGN(auto statement, prepare(sql));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, next_row(statement, table, id));
    if (!row) break;
    const auto tile = narrow<std::uint32_t>(statement, 1);
    if (!tile) return bad_value(table, "physical_tile", id);
    tiles.push_back(*tile);
  }
  return tiles;
}

PackageResult<void> TableReader::read_profile(ApplicationPackage& package) {
  // Order matters here. Step tiles come first to size the lists. Metadata entries come before
  // steps, because step rows refer to entry ids. Steps come before samples, because samples refer
  // to step ids and copy the step.
  QUARN_TRY_ASSIGN(
      const auto step_tiles,
      read_tiles("SELECT position, physical_tile FROM profile_step_tiles ORDER BY position",
                 "profile_step_tiles"));
  package.profile_steps.reserve(step_tiles.size());
  for (const std::uint32_t tile : step_tiles) {
    package.profile_steps.push_back(ProfileTileSteps{tile, {}});
  }
  QUARN_TRY_ASSIGN(const auto entries, read_metadata_entries());
  QUARN_TRY_ASSIGN(auto stored_steps, read_steps(entries, step_tiles.size()));
  QUARN_TRY(read_samples(stored_steps.steps, package.profile_report));
  // The listed steps move into their lists, in id order.
  for (std::size_t id = 0; id < stored_steps.steps.size(); ++id) {
    // A step with no list, because its `tile_position` is NULL, exists only to be sampled. It has
    // already been copied into its samples and is dropped here.
    if (const auto list = stored_steps.list[id]) {
      package.profile_steps[*list].steps.push_back(std::move(stored_steps.steps[id]));
    }
  }
  return {};
}

// Ids are checked to run from 0, so an entry's id is its index in the returned vector;
// `read_step_row` looks ids up that way.
PackageResult<std::vector<ProfileMetadata>> TableReader::read_metadata_entries() {
  std::vector<ProfileMetadata> entries;
  QUARN_TRY_ASSIGN(auto dictionary,
                   prepare("SELECT id, name, value FROM profile_metadata_entries ORDER BY id"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, next_row(dictionary, "profile_metadata_entries", id));
    if (!row) break;
    auto name = text_column(dictionary, 1);
    auto value = text_column(dictionary, 2);
    if (!name) return bad_value("profile_metadata_entries", "name", id);
    if (!value) return bad_value("profile_metadata_entries", "value", id);
    entries.push_back(ProfileMetadata{std::move(*name), std::move(*value)});
  }
  return entries;
}

PackageResult<TableReader::StoredSteps> TableReader::read_steps(
    const std::vector<ProfileMetadata>& entries, std::size_t lists) {
  StoredSteps stored_steps;
  QUARN_TRY_ASSIGN(auto statement,
                   prepare("SELECT id, tile_position, local_index, phase, epoch, operation, "
                           "kind, kernel, metadata FROM profile_steps ORDER BY id"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, next_row(statement, "profile_steps", id));
    if (!row) break;
    std::optional<std::size_t> list;
    // NULL marks a sample-only step. Any other value must be an integer below the number of step
    // lists; for example, with 4 lists only 0 to 3 pass.
    if (statement.column_type(1) != SQLITE_NULL) {
      list = narrow<std::size_t>(statement, 1);
      if (!list || *list >= lists) return bad_value("profile_steps", "tile_position", id);
    }
    ProfileStep entry;
    QUARN_TRY(read_step_row(statement, id, entries, entry));
    stored_steps.steps.push_back(std::move(entry));
    stored_steps.list.push_back(list);
  }
  return stored_steps;
}

// All columns are read first, then checked in column order, so the error names the first bad
// column. `step` may be partly filled on failure; `read_steps` then discards it.
PackageResult<void> TableReader::read_step_row(const sqlite::Statement& row, std::int64_t id,
                                               const std::vector<ProfileMetadata>& entries,
                                               ProfileStep& step) {
  const auto local_index = narrow<std::uint32_t>(row, 2);
  const auto phase = narrow<std::uint32_t>(row, 3);
  const auto epoch = narrow<std::uint32_t>(row, 4);
  auto operation = text_column(row, 5);
  const auto kind = text_column(row, 6);
  auto kernel = text_column(row, 7);
  const bool has_metadata = row.column_type(8) == SQLITE_TEXT;
  if (!local_index) return bad_value("profile_steps", "local_index", id);
  if (!phase) return bad_value("profile_steps", "phase", id);
  if (!epoch) return bad_value("profile_steps", "epoch", id);
  if (!operation) return bad_value("profile_steps", "operation", id);
  if (!kernel) return bad_value("profile_steps", "kernel", id);
  bool known_kind = false;
  // The kind text is compared with `to_string` of each `STEP_KINDS` value. A missing or unmatched
  // text leaves `known_kind` false.
  for (const ProfileStepKind candidate : schema::STEP_KINDS) {
    if (kind && *kind == to_string(candidate)) {
      step.kind = candidate;
      known_kind = true;
    }
  }
  if (!known_kind) return bad_value("profile_steps", "kind", id);
  // `entry_ids_` is a member so its buffer is reused across rows instead of being allocated per
  // step. A non-text value, or text that does not decode into numbers, is a bad metadata value.
  if (!has_metadata || !text::decode_numbers(row.column_text(8), entry_ids_)) {
    return bad_value("profile_steps", "metadata", id);
  }
  step.metadata.reserve(entry_ids_.size());
  for (const std::uint32_t entry_id : entry_ids_) {
    // Each id must name an entry that was read. The entry is copied, so several steps may hold the
    // same entry.
    if (entry_id >= entries.size()) return bad_value("profile_steps", "metadata", id);
    step.metadata.push_back(entries[entry_id]);
  }
  step.local_index = *local_index;
  step.phase = *phase;
  step.epoch = *epoch;
  step.operation = std::move(*operation);
  step.kernel = std::move(*kernel);
  return {};
}

// Each sample names a sample tile by position and a step by id. The step may be listed or
// sample-only. The step is copied into the `CycleSample`, so `steps` must still be intact when
// this runs.
PackageResult<void> TableReader::read_samples(const std::vector<ProfileStep>& steps,
                                              ProfileReport& report) {
  QUARN_TRY_ASSIGN(
      const auto sample_tiles,
      read_tiles("SELECT position, physical_tile FROM profile_sample_tiles ORDER BY position",
                 "profile_sample_tiles"));
  auto& tiles = report.tiles;
  tiles.reserve(sample_tiles.size());
  for (const std::uint32_t tile : sample_tiles) tiles.push_back(TileProfile{tile, {}});

  QUARN_TRY_ASSIGN(auto sample, prepare("SELECT id, tile_position, step, start_cycle, end_cycle "
                                        "FROM profile_samples ORDER BY id"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, next_row(sample, "profile_samples", id));
    if (!row) break;
    const auto tile = narrow<std::size_t>(sample, 1);
    const auto reference = narrow<std::size_t>(sample, 2);
    const auto start = narrow<std::uint32_t>(sample, 3);
    const auto end = narrow<std::uint32_t>(sample, 4);
    // A tile position must be below the number of sample tiles, and a step id below the number of
    // stored steps. Each cycle value must fit 32 bits.
    if (!tile || *tile >= tiles.size()) return bad_value("profile_samples", "tile_position", id);
    if (!reference || *reference >= steps.size()) return bad_value("profile_samples", "step", id);
    if (!start) return bad_value("profile_samples", "start_cycle", id);
    if (!end) return bad_value("profile_samples", "end_cycle", id);
    tiles[*tile].samples.push_back(CycleSample{steps[*reference], *start, *end});
  }
  return {};
}

// Tiles are read before regions, because each region names its tile by position.
PackageResult<void> TableReader::read_memory(memory_profile::MemoryProfile& profile) {
  QUARN_TRY(read_memory_tiles(profile));
  return read_memory_regions(profile);
}

PackageResult<void> TableReader::read_memory_tiles(memory_profile::MemoryProfile& profile) {
  QUARN_TRY_ASSIGN(auto tile, prepare("SELECT position, logical_tile, physical_tile "
                                      "FROM memory_tiles ORDER BY position"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, next_row(tile, "memory_tiles", id));
    if (!row) break;
    // Both tile numbers must fit 16 bits: 65535 passes, 65536 is refused.
    const auto logical = narrow<std::uint16_t>(tile, 1);
    const auto physical = narrow<std::uint16_t>(tile, 2);
    if (!logical) return bad_value("memory_tiles", "logical_tile", id);
    if (!physical) return bad_value("memory_tiles", "physical_tile", id);
    profile.tiles.push_back(memory_profile::TileMemory{*logical, *physical, {}});
  }
  return {};
}

PackageResult<void> TableReader::read_memory_regions(memory_profile::MemoryProfile& profile) {
  QUARN_TRY_ASSIGN(auto region,
                   prepare("SELECT id, tile_position, address, size, category, name, tensor, "
                           "live_from, live_until FROM memory_regions ORDER BY id"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, next_row(region, "memory_regions", id));
    if (!row) break;
    // The position must index a tile already read by `read_memory_tiles`. Regions are appended to
    // that tile in region id order.
    const auto position = narrow<std::size_t>(region, 1);
    if (!position || *position >= profile.tiles.size()) {
      return bad_value("memory_regions", "tile_position", id);
    }
    QUARN_TRY_ASSIGN(auto entry, read_region_row(region, id));
    profile.tiles[*position].regions.push_back(std::move(entry));
  }
  return {};
}

// `tensor` is optional: NULL leaves `entry.tensor` empty, and any other value must be an integer
// that fits `std::size_t`. `live_from` and `live_until` are read wide, then must fit
// `std::size_t`, so with a 32-bit `size_t` a value above 4294967295 is refused.
PackageResult<memory_profile::MemoryRegion> TableReader::read_region_row(
    const sqlite::Statement& row, std::int64_t id) {
  memory_profile::MemoryRegion entry;
  const auto address = narrow<std::uint32_t>(row, 2);
  const auto size = narrow<std::uint32_t>(row, 3);
  auto category = text_column(row, 4);
  auto name = text_column(row, 5);
  const auto live_from = wide(row, 7);
  const auto live_until = wide(row, 8);
  if (!address) return bad_value("memory_regions", "address", id);
  if (!size) return bad_value("memory_regions", "size", id);
  if (!category) return bad_value("memory_regions", "category", id);
  if (!name) return bad_value("memory_regions", "name", id);
  if (row.column_type(6) != SQLITE_NULL) {
    const auto tensor = wide(row, 6);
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
  return entry;
}

}  // namespace quarn::package
