// The hostile packages (see hostile_mutations.hpp): for each schema version, mutations of every
// table a reader takes values from, texts meant to escape where they are written, numbers at and
// beyond the limits of their records, rows pointing where they must not, sizes that once cost
// quadratic time or unbounded memory; and damage to the file itself. Each says, per command,
// whether the package must read or be refused: a command refuses exactly what it reads, so a
// damaged memory region is refused by inspect, memory-map and report and ignored by trace, and a
// trace selection may leave out the damaged step (either outcome is right there).
#include "hostile_mutations.hpp"

#include <sys/stat.h>

#include <fstream>
#include <string>

namespace quarn::tools::testing {

namespace {

constexpr Expect OK = Expect::Reads;
constexpr Expect NO = Expect::Refused;
constexpr Expect ANY = Expect::Either;
constexpr Expect PENDING = Expect::Pending;
const Expectations REFUSED{{NO, NO, NO, NO, NO, NO}};
const Expectations EITHER{{ANY, ANY, ANY, ANY, ANY, ANY}};
// A damaged value refused by the commands that read it: bindings only inspect reads; memory
// regions inspect, memory-map and report; profile steps inspect, trace and report, and a trace
// selection when the step is selected.
const Expectations BINDING_DAMAGED{{NO, OK, OK, OK, OK, OK}};
const Expectations REGION_DAMAGED{{NO, OK, OK, OK, NO, NO}};
const Expectations STEP_DAMAGED{{NO, NO, ANY, ANY, OK, NO}};
// A step's local index is read only by the commands that show steps (trace, report): inspect's
// load balance reads the readings and step shapes alone.
const Expectations LOCAL_INDEX_DAMAGED{{OK, NO, ANY, ANY, OK, NO}};

// Escape sequences that clear a terminal and set its title, as SQL.
const std::string CONTROLS = "char(27) || '[2J' || char(27) || ']0;owned' || char(7)";

// `count` rows numbered from the table's row count on: "WITH ... SELECT <base> + i".
std::string numbered_rows(const std::string& table, int count) {
  return "DROP TABLE IF EXISTS temp.base; CREATE TEMP TABLE base AS SELECT count(*) AS c FROM " +
         table + "; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(count - 1) + ") ";
}

void overwrite_bytes(const std::filesystem::path& path, std::size_t at, const std::string& bytes) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The step row of the report's first sample: read by every command that reads samples (a row of
// a step list only is read by none of them).
const std::string FIRST_SAMPLED_STEP =
    "(SELECT first_step FROM profile_sample_tiles WHERE position = 0)";

// Sample tiles whose runs all point at the same steps: a small file (a few MB) whose tiles read
// every step again and again.
std::string overlapping_sample_tiles() {
  return "DELETE FROM profile_step_tiles; DELETE FROM profile_sample_tiles; " +
         numbered_rows("profile_steps", 60000) +
         "INSERT INTO profile_steps SELECT (SELECT c FROM base) + i, 0, 0, 0, 0, 1 FROM n; "
         "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999) "
         "INSERT INTO profile_sample_tiles SELECT i, i % 1472, 0, "
         "(SELECT count(*) FROM profile_steps), i * (SELECT count(*) FROM profile_steps) FROM n; "
         "VACUUM;";
}

}  // namespace

// Columns of the expectations: inspect, trace, trace selection, trace layer, memory-map, report.
std::vector<Mutation> version1_mutations() {
  return {
      // Texts: markup, control characters, bytes that are not UTF-8, a very long one.
      {"markup and control characters in every text",
       "UPDATE memory_regions SET category = '<script>alert(1)</script>' || " + CONTROLS +
           ", name = '</title><svg onload=alert(1)>' || char(10) || 'x'; "
           "UPDATE bindings SET name = " +
           CONTROLS +
           " || char(10) || 'fake line', dtype = '<b>' || char(0x202E); "
           "UPDATE profile_steps SET operation = '</script><b>' || " +
           CONTROLS +
           ", kernel = char(1); "
           "UPDATE profile_metadata_entries SET name = 'cycles', value = " +
           CONTROLS + ";"},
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
       BINDING_DAMAGED},
      // Numbers at and beyond the limits of their records.
      {"a live range ending just below the largest phase",
       "UPDATE memory_regions SET live_until = -2 WHERE tile_position = 0;"},
      {"a live range starting at the largest phase",
       "UPDATE memory_regions SET live_from = -1, live_until = -1 WHERE tile_position = 0;"},
      {"live ranges that end before they start",
       "UPDATE memory_regions SET live_from = 10, live_until = 3;"},
      {"a region of size -1", "UPDATE memory_regions SET size = -1 WHERE id = 0;", nullptr,
       REGION_DAMAGED},
      {"regions at the top of the address space",
       "UPDATE memory_regions SET address = 4294967295, size = 4294967295;"},
      {"binding slices of 2^64 - 1 bytes", "UPDATE binding_slices SET size = -1;"},
      {"a clock of zero",
       "UPDATE package_info SET clock_hz = 0;",
       {},
       {{OK, NO, ANY, NO, OK, ANY}}},
      {"a clock of 2^64 - 1 hertz", "UPDATE package_info SET clock_hz = -1;"},
      {"a clock of one hertz", "UPDATE package_info SET clock_hz = 1;"},
      {"cycle counters that wrap in every sample",
       "UPDATE profile_samples SET start_cycle = 4294967295, end_cycle = 0;"},
      {"a negative cycle counter",
       "UPDATE profile_samples SET start_cycle = -1 WHERE id = 0;",
       {},
       STEP_DAMAGED},
      {"the largest tile numbers",
       "UPDATE profile_sample_tiles SET physical_tile = 4294967295; "
       "UPDATE profile_step_tiles SET physical_tile = 4294967295; "
       "UPDATE memory_tiles SET logical_tile = 65535, physical_tile = 65535;",
       {},
       {{OK, OK, OK, OK, NO, NO}}},
      {"one logical tile listed many times", "UPDATE memory_tiles SET logical_tile = 0;"},
      {"a shape of the largest dimensions",
       "UPDATE bindings SET shape = '[4294967295,4294967295,4294967295]';"},
      {"a dimension beyond 32 bits",
       "UPDATE bindings SET shape = '[4294967296]' WHERE id = 0;",
       {},
       BINDING_DAMAGED},
      {"a deeply nested shape",
       "UPDATE bindings SET shape = printf('%.*c', 20000, '[') || printf('%.*c', 20000, ']') "
       "WHERE id = 0;",
       {},
       BINDING_DAMAGED},
      {"metadata naming a missing entry",
       "UPDATE profile_steps SET metadata = '[999999999]' WHERE id = 0;",
       {},
       STEP_DAMAGED},
      {"a step naming one entry ten thousand times",
       "UPDATE profile_steps SET metadata = '[0' || replace(printf('%.*c', 9999, 'x'), 'x', "
       "',0') || ']' WHERE id = 0;"},
      {"a text where a number belongs",
       "UPDATE memory_regions SET address = 'abc' WHERE id = 0;",
       {},
       REGION_DAMAGED},
      {"a fraction where a number belongs",
       "UPDATE memory_regions SET size = 1.5 WHERE id = 0;",
       {},
       REGION_DAMAGED},
      {"rows out of order", "UPDATE memory_regions SET id = id + 1000000 WHERE id = 0;", nullptr,
       REFUSED},
      {"a sample of a missing step",
       "UPDATE profile_samples SET step = 99999999 WHERE id = 0;",
       {},
       STEP_DAMAGED},
      // The schema and the file's settings.
      {"a table dropped", "DROP TABLE memory_regions;", {}, REFUSED},
      {"a view replaced by a query that never ends",
       "DROP VIEW sample_cycles; CREATE VIEW sample_cycles AS WITH RECURSIVE r(i) AS "
       "(SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i AS physical_tile FROM r;"},
      {"an extra table and a trigger",
       "CREATE TABLE extra (x); CREATE TRIGGER wipe AFTER INSERT ON bindings "
       "BEGIN DELETE FROM memory_regions; END;"},
      {"another schema version", "PRAGMA user_version = 2;", {}, REFUSED},
      {"another application's database", "PRAGMA application_id = 1;", {}, REFUSED},
      {"write-ahead-log mode", "PRAGMA journal_mode = WAL;"},
      {"no memory tiles",
       "DELETE FROM memory_regions; DELETE FROM memory_tiles;",
       nullptr,
       {{OK, OK, OK, OK, NO, OK}}},
      {"two info rows", "INSERT INTO package_info SELECT * FROM package_info;", nullptr, REFUSED},
      {"pages of 64 KiB", "PRAGMA page_size = 65536; VACUUM;"},
      // Sizes that once cost quadratic time or unbounded memory.
      {"100000 regions on one tile",
       numbered_rows("memory_regions", 100000) +
           "INSERT INTO memory_regions SELECT (SELECT c FROM base) + i, 0, "
           "393216 + (i * 64) % 600000, 64 + i % 512, 'home', 'r' || i, NULL, i, i + 30000 "
           "FROM n;"},
      {"65536 memory tiles",
       numbered_rows("memory_tiles", 65536) +
           "INSERT INTO memory_tiles SELECT (SELECT c FROM base) + i, "
           "i % 65536, i % 1472 FROM n;",
       {},
       {{OK, OK, OK, OK, OK, ANY}}},
      // About 2 MB: 60000 samples of one step whose metadata is 1000 entries of 1 KB.
      {"samples that all copy one step's megabyte of metadata",
       "DELETE FROM profile_samples; " + numbered_rows("profile_metadata_entries", 1000) +
           "INSERT INTO profile_metadata_entries SELECT (SELECT c FROM base) + i, 'k' || i, "
           "hex(randomblob(512)) FROM n; "
           "UPDATE profile_steps SET metadata = (SELECT '[' || group_concat(id, ',') || ']' "
           "FROM profile_metadata_entries) WHERE id = 0; "
           "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999) "
           "INSERT INTO profile_samples SELECT i, 0, 0, i, i + 1 FROM n; VACUUM;",
       {},
       EITHER},
  };
}

std::vector<Mutation> dictionary_mutations() {
  // Memory tiles whose runs all point at the same rows: a small file whose tiles read every row
  // again and again.
  const std::string overlapping_memory_tiles =
      "DELETE FROM memory_tiles; " + numbered_rows("memory_region_rows", 20000) +
      "INSERT INTO memory_region_rows SELECT (SELECT c FROM base) + i, 393216, 64, 0, NULL, 0, 1 "
      "FROM n; WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 65535) "
      "INSERT INTO memory_tiles SELECT i, i, i % 1472, 0, (SELECT count(*) FROM "
      "memory_region_rows) FROM n; VACUUM;";
  return {
      // Texts: markup, control characters, bytes that are not UTF-8, very long ones.
      {"markup and control characters in every text",
       "UPDATE memory_region_names SET category = '<script>alert(1)</script>' || " + CONTROLS +
           ", name = '</title><svg onload=alert(1)>' || char(10) || 'x' || id; "
           "UPDATE bindings SET name = " +
           CONTROLS +
           " || char(10) || 'fake line', dtype = '<b>' || char(0x202E); "
           "UPDATE profile_step_shapes SET operation = '</script><b>' || " +
           CONTROLS +
           ", kernel = char(1); "
           "UPDATE profile_metadata_entries SET value = " +
           CONTROLS +
           " || '<script>alert(1)</script>' WHERE name <> 'semantic_region'; "
           "UPDATE profile_regions SET name = name || '<script>alert(1)</script>' || " +
           CONTROLS + " WHERE name <> 'encoder_layer_0';"},
      {"bytes that are not UTF-8 in every text",
       "UPDATE memory_region_names SET category = CAST(x'ff00c0bceda080' AS TEXT), "
       "name = CAST(x'f4908080e282' AS TEXT) || id; "
       "UPDATE bindings SET name = CAST(x'80fe' AS TEXT), dtype = CAST(x'c3' AS TEXT); "
       "UPDATE profile_step_shapes SET operation = CAST(x'ed9fbf00ff' AS TEXT), "
       "kernel = CAST(x'c0af' AS TEXT); "
       "UPDATE profile_metadata_entries SET name = CAST(x'fe' AS TEXT) || id, "
       "value = CAST(x'e0' AS TEXT) WHERE name <> 'semantic_region';"},
      {"texts of a million characters",
       "UPDATE memory_region_names SET name = hex(zeroblob(500000)) WHERE id = 0; "
       "UPDATE profile_step_shapes SET operation = hex(zeroblob(500000)) WHERE id = 0; "
       "UPDATE profile_metadata_entries SET value = hex(zeroblob(500000)) WHERE id = 0;"},
      {"a blob where a region name belongs",
       "UPDATE memory_region_names SET name = x'41' WHERE id = 0;",
       {},
       REGION_DAMAGED,
       "invalid name in memory_region_names row 0"},
      {"a blob where an operation belongs",
       "UPDATE profile_step_shapes SET operation = x'41' WHERE id = 0;",
       {},
       STEP_DAMAGED,
       "invalid operation in profile_step_shapes row 0"},
      {"a step kind that does not exist",
       "UPDATE profile_step_shapes SET kind = 'Teleport' WHERE id = 0;",
       {},
       STEP_DAMAGED,
       "invalid kind in profile_step_shapes row 0"},
      // The metadata dictionary.
      {"metadata that is not a list",
       "UPDATE profile_step_shapes SET metadata = '{\"a\":1}' "
       "WHERE id = 0;",
       {},
       STEP_DAMAGED,
       "invalid metadata in profile_step_shapes row 0"},
      {"metadata naming a missing entry",
       "UPDATE profile_step_shapes SET metadata = '[999999999]' WHERE id = 0;",
       {},
       STEP_DAMAGED,
       "invalid metadata in profile_step_shapes row 0"},
      {"metadata naming a negative entry",
       "UPDATE profile_step_shapes SET metadata = '[-1]' WHERE id = 0;",
       {},
       STEP_DAMAGED,
       "invalid metadata in profile_step_shapes row 0"},
      {"deeply nested metadata",
       "UPDATE profile_step_shapes SET metadata = printf('%.*c', 20000, '[') || "
       "printf('%.*c', 20000, ']') WHERE id = 0;",
       {},
       STEP_DAMAGED,
       "invalid metadata in profile_step_shapes row 0"},
      {"a shape naming one entry a hundred thousand times",
       "UPDATE profile_step_shapes SET metadata = '[0' || replace(printf('%.*c', 99999, 'x'), "
       "'x', ',0') || ']' WHERE id = 0;"},
      {"every shape naming one entry a hundred thousand times",
       "UPDATE profile_step_shapes SET metadata = '[0' || replace(printf('%.*c', 99999, 'x'), "
       "'x', ',0') || ']';",
       {},
       {{OK, PENDING, PENDING, PENDING, OK, OK}},
       {},
       "wholecard: trace writes every sample's hundred thousand entries, hundreds of megabytes of "
       "JSON from a package of one (killed at 20 s)"},
      {"an entry name that is not a text",
       "UPDATE profile_metadata_entries SET name = x'41' WHERE id = 0;",
       {},
       STEP_DAMAGED,
       "invalid name in profile_metadata_entries row 0"},
      // Steps and their readings.
      {"a step of a missing shape",
       "UPDATE profile_steps SET shape = 99999999 WHERE id = " + FIRST_SAMPLED_STEP + ";",
       {},
       STEP_DAMAGED,
       "invalid shape in profile_steps row "},
      {"a step of a negative shape",
       "UPDATE profile_steps SET shape = -1 WHERE id = " + FIRST_SAMPLED_STEP + ";",
       {},
       STEP_DAMAGED,
       "invalid shape in profile_steps row "},
      {"a negative phase",
       "UPDATE profile_steps SET phase = -1 WHERE id = " + FIRST_SAMPLED_STEP + ";",
       {},
       STEP_DAMAGED,
       "invalid phase in profile_steps row "},
      {"every step at the largest phase", "UPDATE profile_steps SET phase = 4294967295;"},
      {"a reading missing",
       "UPDATE profile_steps SET start_cycle = NULL WHERE id = " + FIRST_SAMPLED_STEP + ";",
       {},
       STEP_DAMAGED,
       "invalid start_cycle in profile_steps row "},
      {"steps numbered with a gap",
       "UPDATE profile_steps SET id = id + 1000000 WHERE id = 0;",
       {},
       REFUSED,
       "profile_steps rows are not numbered in order"},
      // The tile runs.
      {"a step list running past its table",
       "UPDATE profile_step_tiles SET step_count = 1000000 WHERE position = 0;",
       {},
       REFUSED,
       "invalid step_count in profile_step_tiles row 0"},
      {"a sample tile starting before its table",
       "UPDATE profile_sample_tiles SET first_step = -1 WHERE position = 0;",
       {},
       REFUSED,
       "invalid first_step in profile_sample_tiles row 0"},
      {"a sample tile of 2^62 samples",
       "UPDATE profile_sample_tiles SET sample_count = 4611686018427387904 WHERE position = 0;",
       {},
       REFUSED,
       "invalid sample_count in profile_sample_tiles row 0"},
      {"samples numbered out of report order",
       "UPDATE profile_sample_tiles SET first_sample = first_sample + 7 WHERE position = 1;",
       {},
       REFUSED,
       "invalid first_sample in profile_sample_tiles row 1"},
      {"a memory tile running past its table",
       "UPDATE memory_tiles SET region_count = 9223372036854775807 WHERE position = 0;",
       {},
       REFUSED,
       "invalid region_count in memory_tiles row 0"},
      {"a physical tile beyond 32 bits",
       "UPDATE profile_sample_tiles SET physical_tile = 4294967296 WHERE position = 0;",
       {},
       REFUSED,
       "invalid physical_tile in profile_sample_tiles row 0"},
      {"a logical tile beyond 16 bits",
       "UPDATE memory_tiles SET logical_tile = 65536;",
       {},
       REFUSED,
       "invalid logical_tile in memory_tiles row 0"},
      {"the largest tile numbers",
       "UPDATE profile_sample_tiles SET physical_tile = 4294967295; "
       "UPDATE profile_step_tiles SET physical_tile = 4294967295; "
       "UPDATE memory_tiles SET logical_tile = 65535, physical_tile = 65535;",
       {},
       {{OK, OK, ANY, OK, NO, ANY}}},
      {"memory tiles whose runs all read every region",
       overlapping_memory_tiles,
       {},
       REFUSED,
       "invalid first_region in memory_tiles row 1"},
      // The memory regions.
      {"a region of a missing name",
       "UPDATE memory_region_rows SET name = 99999999 WHERE id = 0;",
       {},
       REGION_DAMAGED,
       "invalid name in memory_region_rows row 0"},
      {"a region of size -1",
       "UPDATE memory_region_rows SET size = -1 WHERE id = 0;",
       {},
       REGION_DAMAGED,
       "invalid size in memory_region_rows row 0"},
      {"a fraction where an address belongs",
       "UPDATE memory_region_rows SET address = 1.5 WHERE id = 0;",
       {},
       REGION_DAMAGED,
       "invalid address in memory_region_rows row 0"},
      {"a live range ending just below the largest phase",
       "UPDATE memory_region_rows SET live_until = -2 WHERE id = 0;"},
      {"a live range starting at the largest phase",
       "UPDATE memory_region_rows SET live_from = -1, live_until = -1 WHERE id = 0;"},
      {"a tensor id beyond 64 bits",
       "UPDATE memory_region_rows SET tensor = 1e30 WHERE id = 0;",
       {},
       REGION_DAMAGED,
       "invalid tensor in memory_region_rows row 0"},
      {"live ranges at the largest phase",
       "UPDATE memory_region_rows SET live_from = 9223372036854775807, "
       "live_until = 9223372036854775807;"},
      {"live ranges that end before they start",
       "UPDATE memory_region_rows SET live_from = 10, live_until = 3;"},
      {"regions at the top of the address space",
       "UPDATE memory_region_rows SET address = 4294967295, size = 4294967295;"},
      {"100000 regions on the last tile",
       numbered_rows("memory_region_rows", 100000) +
           "INSERT INTO memory_region_rows SELECT (SELECT c FROM base) + i, "
           "393216 + (i * 64) % 600000, 64 + i % 512, 0, NULL, i, i + 30000 FROM n; "
           "UPDATE memory_tiles SET region_count = region_count + 100000 "
           "WHERE position = (SELECT max(position) FROM memory_tiles);"},
      // The semantic regions that a layer selection reads.
      {"a layer whose phases end before they start",
       "UPDATE profile_regions SET first_phase = 10, last_phase = 3;",
       {},
       {{ANY, OK, OK, NO, OK, ANY}},
       "invalid last_phase in profile_regions row 1"},
      {"a layer name that is not a text",
       "UPDATE profile_regions SET name = x'41';",
       {},
       {{ANY, OK, OK, NO, OK, ANY}},
       "invalid name in profile_regions row 1"},
      {"a layer spanning every phase",
       "UPDATE profile_regions SET first_phase = 0, last_phase = 4294967295;"},
      {"100000 copies of a layer",
       "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
       "INSERT INTO profile_regions SELECT 'encoder_layer_0', i % 50, 4294967295 - i FROM n;"},
      // The package's information and schema.
      {"a clock of zero", "UPDATE package_info SET clock_hz = 0;", {}, {{OK, NO, NO, NO, OK, ANY}}},
      {"a clock of 2^64 - 1 hertz", "UPDATE package_info SET clock_hz = -1;"},
      {"a memory window of 2^64 - 1 bytes",
       "UPDATE package_info SET memory_size = -1;",
       {},
       REFUSED,
       "invalid memory_size in package_info row 0"},
      {"a simulated flag of 7",
       "UPDATE package_info SET simulated_samples = 7;",
       {},
       REFUSED,
       "invalid simulated_samples in package_info row 0"},
      {"a schema version to come", "PRAGMA user_version = 4;", {}, REFUSED},
      {"version 1 claimed by the tables of a later version",
       "PRAGMA user_version = 1;",
       {},
       REFUSED},
      {"a dictionary table dropped", "DROP TABLE profile_step_shapes;", {}, REFUSED},
      {"the views dropped",
       "DROP VIEW sample_cycles; DROP VIEW profile_step_metadata; DROP VIEW profile_samples; "
       "DROP VIEW memory_regions;"},
      {"a view replaced by a query that never ends",
       "DROP VIEW sample_cycles; CREATE VIEW sample_cycles AS WITH RECURSIVE r(i) AS "
       "(SELECT 1 UNION ALL SELECT i + 1 FROM r) SELECT i AS physical_tile FROM r;"},
      {"write-ahead-log mode", "PRAGMA journal_mode = WAL;"},
      {"no memory tiles",
       "DELETE FROM memory_region_rows; DELETE FROM memory_tiles;",
       {},
       {{OK, OK, OK, OK, NO, OK}}},
  };
}

std::vector<Mutation> version2_step_mutations() {
  return {
      {"a negative local index",
       "UPDATE profile_steps SET local_index = -5 WHERE id = " + FIRST_SAMPLED_STEP + ";",
       {},
       LOCAL_INDEX_DAMAGED,
       "invalid local_index in profile_steps row "},
      {"a reading beyond 32 bits",
       "UPDATE profile_steps SET end_cycle = 4294967296 WHERE id = " + FIRST_SAMPLED_STEP + ";",
       {},
       STEP_DAMAGED,
       "invalid end_cycle in profile_steps row "},
      {"cycle counters that wrap in every sample",
       "UPDATE profile_steps SET start_cycle = 4294967295, end_cycle = 0;"},
      {"steps appended past the last tile's run",
       "INSERT INTO profile_steps SELECT id + 1000, local_index, phase, epoch, shape, start_cycle, "
       "end_cycle FROM profile_steps;"},
      {"no profile",
       "DELETE FROM profile_steps; DELETE FROM profile_step_tiles; "
       "DELETE FROM profile_sample_tiles; DELETE FROM profile_regions;",
       {},
       {{OK, OK, ANY, NO, OK, OK}}},
  };
}

std::vector<Mutation> version3_step_mutations() {
  return {
      {"a negative local index",
       "INSERT OR REPLACE INTO profile_step_local_indices VALUES (" + FIRST_SAMPLED_STEP + ", -5);",
       {},
       LOCAL_INDEX_DAMAGED,
       "invalid local_index in profile_step_local_indices row "},
      {"a local index of a missing step",
       "INSERT INTO profile_step_local_indices VALUES (99999999, 0);",
       {},
       EITHER},
      {"a local index for every step",
       "INSERT OR REPLACE INTO profile_step_local_indices SELECT id, 4294967295 - id "
       "FROM profile_steps;"},
      {"a length beyond 32 bits",
       "UPDATE profile_steps SET cycles = 4294967296 WHERE id = " + FIRST_SAMPLED_STEP + ";",
       {},
       STEP_DAMAGED,
       "invalid cycles in profile_steps row "},
      {"cycle counters that wrap in every sample",
       "UPDATE profile_steps SET start_cycle = 4294967295, cycles = 4294967295;"},
      {"sample tiles whose runs all read every step",
       overlapping_sample_tiles(),
       {},
       REFUSED,
       "invalid first_step in profile_sample_tiles row 1"},
      {"no profile",
       "DELETE FROM profile_steps; DELETE FROM profile_step_local_indices; DELETE FROM "
       "profile_step_tiles; "
       "DELETE FROM profile_sample_tiles; DELETE FROM profile_regions;",
       {},
       {{OK, OK, ANY, NO, OK, OK}}},
  };
}

std::vector<Mutation> file_mutations() {
  return {
      {"cut in half", "",
       [](const std::filesystem::path& path) {
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       },
       REFUSED},
      {"bytes overwritten in the middle", "",
       [](const std::filesystem::path& path) {
         overwrite_bytes(path, std::filesystem::file_size(path) / 2, std::string(4096, '\xff'));
       },
       EITHER},
      {"a page count in the header far beyond the file", "",
       [](const std::filesystem::path& path) { overwrite_bytes(path, 28, "\x7f\xff\xff\xff"); },
       REFUSED},
      {"a hot rollback journal beside it", "",
       [](const std::filesystem::path& path) {
         std::ofstream(path.string() + "-journal", std::ios::binary)
             << std::string("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8) << std::string(504, '\0');
       },
       REFUSED},
      {"a FIFO in its place", "",
       [](const std::filesystem::path& path) {
         std::filesystem::remove(path);
         ::mkfifo(path.c_str(), 0644);
       },
       REFUSED},
      {"a link to an endless device in its place", "",
       [](const std::filesystem::path& path) {
         std::filesystem::remove(path);
         std::filesystem::create_symlink("/dev/zero", path);
       },
       REFUSED},
      {"an empty file", "",
       [](const std::filesystem::path& path) { std::filesystem::resize_file(path, 0); }, REFUSED},
  };
}

}  // namespace quarn::tools::testing
