// `PackageReader` (see package_reader.hpp) and `read_application_package` on top of it. Opening
// checks, in order: that the path is a regular file, its SQLite header (truncation), the
// application id, the schema version, SQLite's structural check of every page, the one row of
// `package_info`, then the version's tile tables; only then are rows read, and every value is
// checked again as it is read. The tables both versions share (bindings) are read here.
#include "quarn/package/package_reader.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <map>

#include "file_header.hpp"
#include "package_messages.hpp"
#include "package_source.hpp"
#include "package_text.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "schema.hpp"

namespace quarn::package {

namespace {

using support::format;

// Returns the four lists in the order outputs, host weights, host inputs, host outputs.
// `read_bindings` indexes this array by a role's position in `schema::BINDING_ROLES`, so the two
// orders must agree or rows land in the wrong list.
std::array<std::vector<Binding>*, 4> binding_lists(PackageBindings& bindings) {
  return {&bindings.outputs, &bindings.host_weights, &bindings.host_inputs, &bindings.host_outputs};
}

// The package's application id and schema version; then SQLite's structural check of every
// page, so that damage the reads would not notice (a broken index, a bad free list) is reported
// before any record is trusted.
PackageResult<std::int64_t> check_identity(const RowReader& rows, sqlite::Database& database) {
  const auto pragma = [&](std::string_view sql) -> PackageResult<std::int64_t> {
    auto statement = database.prepare(sql);
    if (!statement) return rows.not_a_package(statement.error());
    auto row = statement->step();
    if (!row) return rows.not_a_package(row.error());
    if (!*row || statement->column_type(0) != SQLITE_INTEGER) {
      return rows.not_a_package("unreadable header");
    }
    return statement->column_int64(0);
  };
  QUARN_TRY_ASSIGN(const auto application_id, pragma("PRAGMA application_id"));
  if (application_id != PACKAGE_APPLICATION_ID) {
    return rows.not_a_package("an SQLite database of another application");
  }
  // Read only after the application id matches, so a foreign database is named as such rather than
  // as an unsupported version.
  QUARN_TRY_ASSIGN(const auto version, pragma("PRAGMA user_version"));
  // Versions below the oldest readable one and above the one this build writes are both refused;
  // the accepted version decides which source reads the tables later.
  if (version < schema::OLDEST_SCHEMA_VERSION || version > PACKAGE_SCHEMA_VERSION) {
    return std::unexpected(PackageError{
        format("package '{}' has schema version {}; this build reads versions {} to {}",
               rows.path(), version, schema::OLDEST_SCHEMA_VERSION, PACKAGE_SCHEMA_VERSION)});
  }
  // `quick_check(1)` stops at its first problem. An intact file yields the single text "ok";
  // anything else is that problem's text, which becomes the corruption message.
  QUARN_TRY_ASSIGN(auto check, rows.prepare("PRAGMA quick_check(1)"));
  QUARN_TRY_ASSIGN(const bool row, rows.step(check));
  if (!row || check.column_type(0) != SQLITE_TEXT) return rows.corrupt("integrity check failed");
  if (check.column_text(0) != "ok") return rows.corrupt(check.column_text(0));
  return version;
}

// The one row of `package_info`; version 2 adds whether the samples are simulated.
PackageResult<void> read_info(const RowReader& rows, std::int64_t version,
                              PackageSummary& summary) {
  // Version 1 has no `simulated_samples` column, so its query selects a constant 0 in that place.
  // Both versions then read the same five columns by position.
  QUARN_TRY_ASSIGN(auto statement,
                   rows.prepare(version == 1 ? "SELECT schema_version, clock_hz, memory_base, "
                                               "memory_size, 0 FROM package_info"
                                             : "SELECT schema_version, clock_hz, memory_base, "
                                               "memory_size, simulated_samples FROM package_info"));
  QUARN_TRY_ASSIGN(bool row, rows.step(statement));
  if (!row) return rows.corrupt("package_info has no row");
  // Each column is read and validated before any field of `summary` is written, so a failing row
  // leaves `summary` as it was.
  const auto stored_version = integer_column(statement, 0);
  const auto clock_hz = wide_column(statement, 1);
  const auto base = narrow_column<std::uint32_t>(statement, 2);
  const auto size = narrow_column<std::uint32_t>(statement, 3);
  const auto simulated = integer_column(statement, 4);
  // The one row is row 0, as the first row of the other tables.
  constexpr std::string_view TABLE = "package_info";
  if (!stored_version || *stored_version != version) {
    return rows.bad_value(TABLE, "schema_version", 0);
  }
  if (!clock_hz) return rows.bad_value(TABLE, "clock_hz", 0);
  if (!base) return rows.bad_value(TABLE, "memory_base", 0);
  if (!size) return rows.bad_value(TABLE, "memory_size", 0);
  // Only 0 and 1 are accepted, e.g. a stored 2 is refused rather than read as true.
  if (!simulated || (*simulated != 0 && *simulated != 1)) {
    return rows.bad_value(TABLE, "simulated_samples", 0);
  }
  summary.schema_version = version;
  summary.clock_hz = *clock_hz;
  summary.memory_base = *base;
  summary.memory_size = *size;
  summary.simulated_samples = *simulated == 1;
  // A second step must find nothing: `package_info` holds exactly one row.
  QUARN_TRY_ASSIGN(row, rows.step(statement));
  if (row) return rows.corrupt("package_info has more than one row");
  return {};
}

}  // namespace

// Without a phase list every phase is selected. Ranges are half-open, e.g. a list {[2,5)} selects
// phases 2, 3 and 4 but not 5.
bool SampleSelection::selects_phase(std::uint32_t phase) const {
  if (!phases) return true;
  for (const auto& [first, end] : *phases) {
    if (first <= phase && phase < end) return true;
  }
  return false;
}

// Returns the smallest range covering every non-empty range, skipping empty ones. For example,
// {[4,6), [1,3), [7,7)} gives [1,6). With no non-empty range the result is [0,0); with no list at
// all it is every phase.
PhaseRange SampleSelection::phase_bounds() const {
  if (!phases) return {0, UINT32_MAX};
  PhaseRange bounds{UINT32_MAX, 0};
  for (const auto& [first, end] : *phases) {
    if (first >= end) continue;
    bounds.first = std::min(bounds.first, first);
    bounds.second = std::max(bounds.second, end);
  }
  return bounds.first < bounds.second ? bounds : PhaseRange{0, 0};
}

// Tiles must be listed in ascending order and positions asked in ascending order. `next` only
// moves forward, so one pass over the report walks the list once. Example with tiles {1,4}:
// position 0 gives false, 1 gives true, 2 moves `next` to 4 and gives false.
bool tile_selected(const SampleSelection& selection, std::size_t position, std::size_t& next) {
  if (!selection.tiles) return true;
  const auto& tiles = *selection.tiles;
  while (next < tiles.size() && tiles[next] < position) ++next;
  return next < tiles.size() && tiles[next] == position;
}

// A linear search comparing `text` with the text of each kind in `schema::STEP_KINDS`; the search
// is exact and case-sensitive.
std::optional<ProfileStepKind> step_kind(std::string_view text) {
  for (const ProfileStepKind kind : schema::STEP_KINDS) {
    if (text == to_string(kind)) return kind;
  }
  return std::nullopt;
}

PackageResult<void> PackageReader::Source::count_bindings() {
  QUARN_TRY_ASSIGN(summary.bindings, rows.numbered_rows("bindings"));
  QUARN_TRY_ASSIGN(summary.binding_slices, rows.numbered_rows("binding_slices"));
  return {};
}

// Gives equal step shapes one id across all tiles. A shape is keyed by its metadata's identity and
// its kind, and the first time a key is seen it gets the next index in `shapes`.
PackageResult<void> PackageReader::Source::for_each_tile_readings(
    const Visitor<TileReadings>& visit) {
  // The shapes hold a copy of each list, so that no identity is reused.
  std::vector<StepShape> shapes;
  // The key holds only an address; the copy kept in `shapes` keeps that metadata alive, so the
  // address cannot be freed and reused by a different shape during the walk.
  std::map<std::pair<const void*, ProfileStepKind>, std::uint32_t> shape_ids;
  return for_each_profile_tile(
      [&](TileProfile tile) -> PackageResult<void> {
        TileReadings readings{tile.physical_tile, {}, {}};
        readings.readings.reserve(tile.samples.size());
        for (const CycleSample& sample : tile.samples) {
          const auto [found, added] =
              shape_ids.try_emplace({sample.step.metadata.identity(), sample.step.kind},
                                    static_cast<std::uint32_t>(shapes.size()));
          if (added) shapes.push_back({sample.step.kind, sample.step.metadata});
          readings.readings.push_back(
              {sample.step.phase, found->second, sample.start_cycle, sample.end_cycle});
        }
        // Each tile receives every shape seen so far, not only its own. Ids from earlier tiles
        // therefore stay valid in later ones.
        readings.shapes = shapes;
        return visit(std::move(readings));
      },
      {});
}

// Reads the bindings first, then attaches each slice to its owner. `places[i]` records where the
// i-th binding read went, so a slice's `binding` column is an index into `places`.
PackageResult<PackageBindings> PackageReader::Source::read_bindings() {
  PackageBindings bindings;
  const auto lists = binding_lists(bindings);
  const auto& roles = schema::BINDING_ROLES;
  // For each binding id, the list (by role) and the position it was read into.
  std::vector<std::pair<std::size_t, std::size_t>> places;
  QUARN_TRY_ASSIGN(auto binding,
                   rows.prepare("SELECT id, role, name, dtype, shape FROM bindings ORDER BY id"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, rows.next_row(binding, "bindings", id));
    if (!row) break;
    const auto role = text_column(binding, 1);
    // `roles.size()` marks "no role matched"; a missing or unknown role keeps that mark and is
    // refused.
    std::size_t list = roles.size();
    for (std::size_t r = 0; role && r < roles.size(); ++r) {
      if (*role == roles[r]) list = r;
    }
    if (list == roles.size()) return rows.bad_value("bindings", "role", id);
    auto name = text_column(binding, 2);
    auto dtype = text_column(binding, 3);
    if (!name) return rows.bad_value("bindings", "name", id);
    if (!dtype) return rows.bad_value("bindings", "dtype", id);
    std::vector<std::uint32_t> shape;
    // The shape must be stored as text and decode as a list of numbers; a NULL or a number in this
    // column is refused.
    if (binding.column_type(4) != SQLITE_TEXT ||
        !text::decode_numbers(binding.column_text(4), shape)) {
      return rows.bad_value("bindings", "shape", id);
    }
    // The place is recorded before the push, so the position is the new binding's index in its
    // list.
    places.emplace_back(list, lists[list]->size());
    lists[list]->push_back(Binding{std::move(*name), std::move(*dtype), std::move(shape), {}});
  }

  QUARN_TRY_ASSIGN(auto slice, rows.prepare("SELECT id, binding, tile, tile_address, "
                                            "file_offset, size FROM binding_slices ORDER BY id"));
  for (std::int64_t id = 0;; ++id) {
    QUARN_TRY_ASSIGN(const bool row, rows.next_row(slice, "binding_slices", id));
    if (!row) break;
    const auto owner = narrow_column<std::size_t>(slice, 1);
    // The owner must name a binding already read, e.g. with 3 bindings only 0, 1 and 2 are
    // accepted.
    if (!owner || *owner >= places.size()) return rows.bad_value("binding_slices", "binding", id);
    const auto tile = narrow_column<std::uint32_t>(slice, 2);
    const auto address = narrow_column<std::uint32_t>(slice, 3);
    const auto offset = wide_column(slice, 4);
    const auto size = wide_column(slice, 5);
    if (!tile) return rows.bad_value("binding_slices", "tile", id);
    if (!address) return rows.bad_value("binding_slices", "tile_address", id);
    if (!offset) return rows.bad_value("binding_slices", "file_offset", id);
    if (!size) return rows.bad_value("binding_slices", "size", id);
    const auto [list, position] = places[*owner];
    (*lists[list])[position].slices.push_back(RegionSlice{*tile, *address, *offset, *size});
  }
  return bindings;
}

// Every check runs before any profile row is read; the first failure is returned. `rows` refers to
// `*database` and is used only before the database moves into the source.
PackageResult<PackageReader> PackageReader::open(const std::filesystem::path& path) {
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
  QUARN_TRY(check_file_header(path, shown));
  auto database = sqlite::Database::open(shown, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!database) {
    return std::unexpected(PackageError{
        format("cannot open package '{}': {}", shown, messages::one_line(database.error()))});
  }
  const RowReader rows(*database, shown);
  QUARN_TRY_ASSIGN(const auto version, check_identity(rows, *database));
  PackageSummary summary;
  QUARN_TRY(read_info(rows, version, summary));
  // Version 1 has its own source; versions 2 and 3 share one, which is told the version.
  auto source = version == 1 ? version1_source(std::move(*database), shown)
                             : version2_source(std::move(*database), shown, version);
  // Set before `count_bindings` and `load`, which add their counts to it.
  source->summary = summary;
  QUARN_TRY(source->count_bindings());
  QUARN_TRY(source->load());
  return PackageReader(std::move(source));
}

// The special members are defined here, where `Source` is complete, because the `unique_ptr` to it
// needs the full type to be destroyed.
PackageReader::PackageReader(std::unique_ptr<Source> source) : source_(std::move(source)) {}
PackageReader::PackageReader(PackageReader&&) noexcept = default;
PackageReader& PackageReader::operator=(PackageReader&&) noexcept = default;
PackageReader::~PackageReader() = default;

const PackageSummary& PackageReader::summary() const {
  return source_->summary;
}

PackageResult<PackageBindings> PackageReader::bindings() {
  return source_->read_bindings();
}

const std::vector<SampleTileSummary>& PackageReader::sample_tiles() const {
  return source_->sample_tiles;
}

PackageResult<void> PackageReader::for_each_memory_tile(
    const Visitor<memory_profile::TileMemory>& visit) {
  return source_->for_each_memory_tile(visit);
}

PackageResult<void> PackageReader::for_each_step_list(const Visitor<ProfileTileSteps>& visit) {
  return source_->for_each_step_list(visit);
}

PackageResult<void> PackageReader::for_each_profile_tile(const Visitor<TileProfile>& visit,
                                                         const SampleSelection& selection) {
  return source_->for_each_profile_tile(visit, selection);
}

PackageResult<void> PackageReader::for_each_tile_cycles(const Visitor<TileCycles>& visit,
                                                        const SampleSelection& selection) {
  return source_->for_each_tile_cycles(visit, selection);
}

PackageResult<void> PackageReader::for_each_tile_readings(const Visitor<TileReadings>& visit) {
  return source_->for_each_tile_readings(visit);
}

// A `std::less<>` map finds names by `string_view` without building a string. Each region keeps
// the minimum and maximum phase seen. Sorting is by first phase, and ties keep name order.
// Example: (5,"a"), (2,"b"), (3,"a") gives b [2,2], then a [3,5].
PackageResult<std::vector<SemanticRegionPhases>> PackageReader::semantic_regions() {
  std::map<std::string, SemanticRegionPhases, std::less<>> regions;
  QUARN_TRY(source_->for_each_region_phase([&](std::uint32_t phase, std::string_view name) {
    auto found = regions.find(name);
    if (found == regions.end()) {
      found =
          regions.emplace(std::string(name), SemanticRegionPhases{std::string(name), phase, phase})
              .first;
    }
    found->second.first_phase = std::min(found->second.first_phase, phase);
    found->second.last_phase = std::max(found->second.last_phase, phase);
  }));
  std::vector<SemanticRegionPhases> ordered;
  for (auto& [name, region] : regions) ordered.push_back(std::move(region));
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.first_phase < b.first_phase; });
  return ordered;
}

// Reads every table into one package, taking profile tiles with an empty selection. The first
// failure returns at once and the partly filled package is dropped.
PackageResult<ApplicationPackage> PackageReader::read_all() {
  ApplicationPackage package;
  QUARN_TRY_ASSIGN(auto bindings, source_->read_bindings());
  package.outputs = std::move(bindings.outputs);
  package.host_weights = std::move(bindings.host_weights);
  package.host_inputs = std::move(bindings.host_inputs);
  package.host_outputs = std::move(bindings.host_outputs);
  QUARN_TRY(for_each_step_list([&](ProfileTileSteps list) -> PackageResult<void> {
    package.profile_steps.push_back(std::move(list));
    return {};
  }));
  package.profile_report.clock_hz = source_->summary.clock_hz;
  QUARN_TRY(for_each_profile_tile([&](TileProfile tile) -> PackageResult<void> {
    package.profile_report.tiles.push_back(std::move(tile));
    return {};
  }));
  package.memory_profile.memory_base = source_->summary.memory_base;
  package.memory_profile.memory_size = source_->summary.memory_size;
  QUARN_TRY(for_each_memory_tile([&](memory_profile::TileMemory tile) -> PackageResult<void> {
    package.memory_profile.tiles.push_back(std::move(tile));
    return {};
  }));
  package.simulated_samples = source_->summary.simulated_samples;
  return package;
}

// Opening runs every check in `open`, then `read_all` loads the whole package.
PackageResult<ApplicationPackage> read_application_package(const std::filesystem::path& path) {
  QUARN_TRY_ASSIGN(auto reader, PackageReader::open(path));
  return reader.read_all();
}

}  // namespace quarn::package
