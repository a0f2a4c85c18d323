// The SQL text of the package schema. Each statement is one table or view; the comments say what
// a reader of the raw tables needs to know that the column names do not.
#include "schema.hpp"

namespace quarn::package::schema {

namespace {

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

}  // namespace

std::span<const std::string_view> statements() {
  return SCHEMA;
}

}  // namespace quarn::package::schema
