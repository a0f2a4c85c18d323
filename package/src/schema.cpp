// The SQL text of the package schema, version 3. Each statement is one table or view; the comments
// say what a reader of the raw tables needs to know that the column names do not. The large
// tables hold only numbers: texts are stored once in the dictionary tables (metadata entries,
// step shapes, region names) and rows refer to them; the rows of one tile are a run of
// consecutive ids, named by the tile's row, so that a reader takes a tile with one range of ids.
#include "schema.hpp"

namespace quarn::package::schema {

namespace {

// Each statement is several literals joined, one per line of SQL, not a list missing commas.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
constexpr std::string_view SCHEMA[] = {
    "CREATE TABLE package_info (schema_version INTEGER NOT NULL, clock_hz INTEGER NOT NULL, "
    "memory_base INTEGER NOT NULL, memory_size INTEGER NOT NULL, "
    "simulated_samples INTEGER NOT NULL)",
    "CREATE TABLE bindings (id INTEGER PRIMARY KEY, role TEXT NOT NULL, name TEXT NOT NULL, "
    "dtype TEXT NOT NULL, shape TEXT NOT NULL)",
    "CREATE TABLE binding_slices (id INTEGER PRIMARY KEY, binding INTEGER NOT NULL "
    "REFERENCES bindings(id), tile INTEGER NOT NULL, tile_address INTEGER NOT NULL, "
    "file_offset INTEGER NOT NULL, size INTEGER NOT NULL)",
    // Every distinct (name, value) metadata entry once.
    "CREATE TABLE profile_metadata_entries (id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
    "value TEXT NOT NULL)",
    // Every distinct step shape once: what a step is, apart from where it stands. `metadata` is
    // the JSON array of its entry ids, in order.
    "CREATE TABLE profile_step_shapes (id INTEGER PRIMARY KEY, operation TEXT NOT NULL, "
    "kind TEXT NOT NULL, kernel TEXT NOT NULL, metadata TEXT NOT NULL)",
    // The step lists: list `position` is the steps first_step .. first_step + step_count - 1.
    "CREATE TABLE profile_step_tiles (position INTEGER PRIMARY KEY, "
    "physical_tile INTEGER NOT NULL, first_step INTEGER NOT NULL, step_count INTEGER NOT NULL)",
    // Every step once: the listed steps list by list, then the steps only a sample holds. A
    // sampled step holds its readings: its start and its length in cycles (the end is the start
    // plus the length, modulo 2^32).
    "CREATE TABLE profile_steps (id INTEGER PRIMARY KEY, phase INTEGER NOT NULL, "
    "epoch INTEGER NOT NULL, shape INTEGER NOT NULL REFERENCES profile_step_shapes(id), "
    "start_cycle INTEGER, cycles INTEGER)",
    // The local index of each step whose index is not its position in its list (or in its
    // sample tile); every other step's local index is its position.
    "CREATE TABLE profile_step_local_indices (step INTEGER PRIMARY KEY "
    "REFERENCES profile_steps(id), local_index INTEGER NOT NULL)",
    // The report's tiles: the samples of tile `position` are the readings of the steps
    // first_step .. first_step + sample_count - 1, and samples first_sample .. of the report.
    "CREATE TABLE profile_sample_tiles (position INTEGER PRIMARY KEY, "
    "physical_tile INTEGER NOT NULL, first_step INTEGER NOT NULL, "
    "sample_count INTEGER NOT NULL, first_sample INTEGER NOT NULL)",
    // Each semantic region that steps name (a "semantic_region" metadata entry), with the first
    // and last phase of its steps: what a reader selects by region without reading every step.
    "CREATE TABLE profile_regions (name TEXT NOT NULL, first_phase INTEGER NOT NULL, "
    "last_phase INTEGER NOT NULL)",
    // Memory tile `position` holds the regions first_region .. first_region + region_count - 1.
    "CREATE TABLE memory_tiles (position INTEGER PRIMARY KEY, logical_tile INTEGER NOT NULL, "
    "physical_tile INTEGER NOT NULL, first_region INTEGER NOT NULL, "
    "region_count INTEGER NOT NULL)",
    // Every distinct (category, name) of a region once.
    "CREATE TABLE memory_region_names (id INTEGER PRIMARY KEY, category TEXT NOT NULL, "
    "name TEXT NOT NULL)",
    "CREATE TABLE memory_region_rows (id INTEGER PRIMARY KEY, address INTEGER NOT NULL, "
    "size INTEGER NOT NULL, name INTEGER NOT NULL REFERENCES memory_region_names(id), "
    "tensor INTEGER, live_from INTEGER NOT NULL, live_until INTEGER NOT NULL)",
    // Every sample with its tile, step and duration; counters wrap at 2^32.
    "CREATE VIEW sample_cycles AS SELECT t.physical_tile AS physical_tile, "
    "t.first_sample + (s.id - t.first_step) AS sample, "
    "COALESCE((SELECT l.local_index FROM profile_step_local_indices l WHERE l.step = s.id), "
    "s.id - t.first_step) AS local_index, s.phase AS phase, "
    "h.operation AS operation, h.kind AS kind, h.kernel AS kernel, "
    "s.start_cycle AS start_cycle, ((s.start_cycle + s.cycles) & 4294967295) AS end_cycle, "
    "s.cycles AS cycles, s.id AS step "
    "FROM profile_sample_tiles t JOIN profile_steps s "
    "ON s.id >= t.first_step AND s.id < t.first_step + t.sample_count "
    "JOIN profile_step_shapes h ON h.id = s.shape",
    // Every step's metadata entries in order, one row each.
    "CREATE VIEW profile_step_metadata AS SELECT s.id AS step, j.key AS position, "
    "e.name AS name, e.value AS value FROM profile_steps s "
    "JOIN profile_step_shapes h ON h.id = s.shape, json_each(h.metadata) j "
    "JOIN profile_metadata_entries e ON e.id = j.value",
    // Every sample as a row of its own, as version 1 stored them.
    "CREATE VIEW profile_samples AS SELECT t.first_sample + (s.id - t.first_step) AS id, "
    "t.position AS tile_position, s.id AS step, s.start_cycle AS start_cycle, "
    "((s.start_cycle + s.cycles) & 4294967295) AS end_cycle FROM profile_sample_tiles t "
    "JOIN profile_steps s "
    "ON s.id >= t.first_step AND s.id < t.first_step + t.sample_count",
    // Every region with its tile and texts, as version 1 stored them.
    "CREATE VIEW memory_regions AS SELECT r.id AS id, t.position AS tile_position, "
    "r.address AS address, r.size AS size, n.category AS category, n.name AS name, "
    "r.tensor AS tensor, r.live_from AS live_from, r.live_until AS live_until "
    "FROM memory_tiles t JOIN memory_region_rows r "
    "ON r.id >= t.first_region AND r.id < t.first_region + t.region_count "
    "JOIN memory_region_names n ON n.id = r.name",
};
// NOLINTEND(bugprone-suspicious-missing-comma)

}  // namespace

std::span<const std::string_view> statements() {
  return SCHEMA;
}

}  // namespace quarn::package::schema
