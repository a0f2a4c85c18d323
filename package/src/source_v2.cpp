// Reading a version-2 or version-3 package (see package_source.hpp and schema.cpp). Version 3
// differs only in its step rows: a reading is kept as its start and its length, and the few
// local indices that are not a step's position are a table of their own. At open the tile tables
// are read and each tile's run of rows is checked to lie inside its table, so that afterwards a
// tile is one range query of consecutive ids. Texts come from the dictionary tables: metadata
// entries and region names are read once, step shapes when a step first refers to them, and
// every step of one shape shares the shape's texts and metadata list. The walk of readings reads
// only a step's phase, shape and reading, the cheapest way through millions of rows. The file is
// longer than most because every walk shares the source's statements and shape dictionary.
#include <sqlite3.h>
#include <algorithm>

#include <functional>
#include <optional>
#include <string_view>

#include "package_source.hpp"
#include "package_text.hpp"
#include "quarn/support/try.hpp"

namespace quarn::package {

namespace {

// One tile's run of rows: [first, first + count).
struct Run {
  // The id of the run's first row. load_runs keeps it between 0 and the table's extent, with first
  // + count inside the extent.
  std::int64_t first = 0;
  std::int64_t count = 0;
};

// What a step is, apart from where it stands, shared by every step of the shape.
struct Shape {
  // operation and kernel are SharedText, so every step copying them shares one block of
  // characters.
  SharedText operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  SharedText kernel;
  ProfileMetadataList metadata;
};

// Walks a version-2 or version-3 package. load checks the tile tables and keeps each tile's run of
// row ids. Each walk then binds one run at a time to a statement prepared once and kept in the
// members. version_ picks the step columns: from 3 on, cycles are stored as a length and local
// indices come from their own sparse table. Shapes are loaded when first met and kept by id in
// shapes_ and step_shapes_.
class Version2Source final : public PackageReader::Source {
 public:
  Version2Source(sqlite::Database opened, std::string path, std::int64_t version)
      : Source(std::move(opened), std::move(path)), version_(version) {}

  // The extents come first because runs are checked against them, shape ids against shapes_'s
  // size, and local-index steps against step_rows_.
  PackageResult<void> load() override {
    QUARN_TRY_ASSIGN(step_rows_, rows.row_extent("profile_steps"));
    if (version_ >= 3) QUARN_TRY(check_local_indices());
    QUARN_TRY_ASSIGN(region_rows_, rows.row_extent("memory_region_rows"));
    QUARN_TRY_ASSIGN(const auto shapes, rows.row_extent("profile_step_shapes"));
    // An unloaded shape is an empty optional. step_shapes_ keeps a default entry until its shape
    // loads.
    shapes_.resize(shapes);
    step_shapes_.resize(shapes);
    QUARN_TRY(load_step_lists());
    QUARN_TRY(load_sample_tiles());
    return load_memory_tiles();
  }

  // Each list is its run, read without a selection and without cycles; the run's count sizes the
  // list up front.
  PackageResult<void> for_each_step_list(const Visitor<ProfileTileSteps>& visit) override {
    for (std::size_t k = 0; k < lists_.size(); ++k) {
      ProfileTileSteps list{list_tiles_[k], {}};
      list.steps.reserve(static_cast<std::size_t>(lists_[k].count));
      QUARN_TRY(read_steps(lists_[k], nullptr, Reading::Steps, [&](ProfileStep step, auto, auto) {
        list.steps.push_back(std::move(step));
      }));
      QUARN_TRY(visit(std::move(list)));
    }
    return {};
  }

  // Tiles the selection drops are skipped without a query. Without a phase selection every step of
  // the run becomes a sample, so the tile's sample count is reserved exactly. With one, that count
  // is only an upper bound, so nothing is reserved.
  PackageResult<void> for_each_profile_tile(const Visitor<TileProfile>& visit,
                                            const SampleSelection& selection) override {
    std::size_t next = 0;
    for (std::size_t p = 0; p < sample_runs_.size(); ++p) {
      if (!tile_selected(selection, p, next)) continue;
      TileProfile tile{sample_tiles[p].physical_tile, {}};
      if (!selection.phases) tile.samples.reserve(sample_tiles[p].samples);
      QUARN_TRY(read_steps(sample_runs_[p], &selection, Reading::Samples,
                           [&](ProfileStep step, std::uint32_t start, std::uint32_t end) {
                             tile.samples.push_back(CycleSample{std::move(step), start, end});
                           }));
      QUARN_TRY(visit(std::move(tile)));
    }
    return {};
  }

  // Like for_each_profile_tile, but each step comes empty: no shape, epoch or local index is read.
  PackageResult<void> for_each_tile_cycles(const Visitor<TileCycles>& visit,
                                           const SampleSelection& selection) override {
    std::size_t next = 0;
    for (std::size_t p = 0; p < sample_runs_.size(); ++p) {
      if (!tile_selected(selection, p, next)) continue;
      TileCycles tile{sample_tiles[p].physical_tile, {}};
      if (!selection.phases) tile.cycles.reserve(sample_tiles[p].samples);
      QUARN_TRY(read_steps(sample_runs_[p], &selection, Reading::Cycles,
                           [&](const ProfileStep&, std::uint32_t start, std::uint32_t end) {
                             tile.cycles.emplace_back(start, end);
                           }));
      QUARN_TRY(visit(std::move(tile)));
    }
    return {};
  }

  // Visits every sample tile, with no selection, handing over each step's raw phase, shape id and
  // cycles. Each shape met is loaded before the visit, so every reading's shape is present in
  // tile.shapes.
  PackageResult<void> for_each_tile_readings(const Visitor<TileReadings>& visit) override {
    if (!reading_statement_) {
      // The ids are not read: the range gives the run's rows in order, each id once, so that
      // exactly `count` rows come back only when none is missing.
      QUARN_TRY_ASSIGN(reading_statement_,
                       rows.prepare(version_ >= 3 ? "SELECT phase, shape, start_cycle, cycles "
                                                    "FROM profile_steps WHERE id >= ? AND id < ? "
                                                    "ORDER BY id"
                                                  : "SELECT phase, shape, start_cycle, end_cycle "
                                                    "FROM profile_steps WHERE id >= ? AND id < ? "
                                                    "ORDER BY id"));
    }
    sqlite::Statement& statement = *reading_statement_;
    for (std::size_t p = 0; p < sample_runs_.size(); ++p) {
      const Run run = sample_runs_[p];
      TileReadings tile{sample_tiles[p].physical_tile, {}, {}};
      tile.readings.reserve(sample_tiles[p].samples);
      QUARN_TRY(bind_run(statement, run));
      for (std::int64_t id = run.first; id < run.first + run.count; ++id) {
        QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
        if (!row) return rows.corrupt("profile_steps rows are not numbered in order");
        QUARN_TRY_ASSIGN(const auto reading, read_reading(statement, id));
        tile.readings.push_back(reading);
      }
      // A copy of every shape loaded so far, including those this tile's readings loaded; ids not
      // yet loaded keep a default entry.
      tile.shapes = step_shapes_;
      QUARN_TRY(visit(std::move(tile)));
    }
    return {};
  }

  // Each region's stored first phase is taken, then its last. rowid names the row in messages,
  // since the table has no id column.
  PackageResult<void> for_each_region_phase(
      const std::function<void(std::uint32_t, std::string_view)>& take) override {
    QUARN_TRY_ASSIGN(auto statement, rows.prepare("SELECT rowid, name, first_phase, last_phase "
                                                  "FROM profile_regions"));
    for (;;) {
      QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
      if (!row) break;
      const auto id = integer_column(statement, 0).value_or(-1);
      const auto first = narrow_column<std::uint32_t>(statement, 2);
      const auto last = narrow_column<std::uint32_t>(statement, 3);
      if (statement.column_type(1) != SQLITE_TEXT) {
        return rows.bad_value("profile_regions", "name", id);
      }
      if (!first) return rows.bad_value("profile_regions", "first_phase", id);
      if (!last || *last < *first) return rows.bad_value("profile_regions", "last_phase", id);
      take(*first, statement.column_text(1));
      take(*last, statement.column_text(1));
    }
    return {};
  }

  // Region names are loaded once, before the first tile. Unlike the readings walk, next_row checks
  // each region's id against the one expected.
  PackageResult<void> for_each_memory_tile(
      const Visitor<memory_profile::TileMemory>& visit) override {
    QUARN_TRY(load_region_names());
    QUARN_TRY_ASSIGN(auto statement,
                     rows.prepare("SELECT id, address, size, name, tensor, live_from, live_until "
                                  "FROM memory_region_rows WHERE id >= ? AND id < ? ORDER BY id"));
    for (std::size_t t = 0; t < memory_tiles_.size(); ++t) {
      memory_profile::TileMemory tile = memory_tiles_[t];
      const Run run = region_runs_[t];
      tile.regions.reserve(static_cast<std::size_t>(run.count));
      QUARN_TRY(bind_run(statement, run));
      for (std::int64_t id = run.first; id < run.first + run.count; ++id) {
        QUARN_TRY_ASSIGN(const bool row, rows.next_row(statement, "memory_region_rows", id));
        if (!row) return rows.corrupt("memory_region_rows rows are not numbered in order");
        QUARN_TRY_ASSIGN(auto region, read_region(statement, id));
        tile.regions.push_back(std::move(region));
      }
      QUARN_TRY(visit(std::move(tile)));
    }
    return {};
  }

 private:
  // Reads the run table `sql` (position, physical tile, first row, count[, first sample]) and
  // checks each run against the `rows_in_table` rows of the table it points into. Runs of one
  // table never share a row: one that overlaps another is refused, so that no row is read twice
  // and a small file cannot make its readers read every row once per tile.
  template <typename Row>
  PackageResult<void> load_runs(std::string_view sql, std::string_view table,
                                std::string_view first_column, std::string_view count_column,
                                std::size_t rows_in_table, Row&& row) {
    QUARN_TRY_ASSIGN(auto statement, rows.prepare(sql));
    // Runs are bounded by the table's extent, so no run points past its greatest id + 1.
    const auto limit = static_cast<std::int64_t>(rows_in_table);
    struct PlacedRun {
      std::int64_t first;
      std::int64_t count;
      std::int64_t id;
    };
    std::vector<PlacedRun> runs;
    for (std::int64_t id = 0;; ++id) {
      QUARN_TRY_ASSIGN(const bool more, rows.next_row(statement, table, id));
      if (!more) break;
      const auto first = integer_column(statement, 2);
      const auto count = integer_column(statement, 3);
      // first may equal the extent, which makes an empty run at the end. count is checked as count
      // ≤ limit − first, so no sum can overflow. With limit 10 and first 8, counts up to 2 pass
      // and 3 is refused.
      if (!first || *first < 0 || *first > limit) return rows.bad_value(table, first_column, id);
      if (!count || *count < 0 || *count > limit - *first) {
        return rows.bad_value(table, count_column, id);
      }
      // The caller's callback runs for each row in position order, before the overlap check. If
      // two runs overlap, load fails after the callbacks have already filled their lists.
      QUARN_TRY(row(statement, id, Run{*first, *count}));
      // Empty runs hold no row, so they cannot overlap and are left out of the check.
      if (*count > 0) runs.push_back({*first, *count, id});
    }
    // Sorted by first row, each run must start where the one before it has ended.
    std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : a.id < b.id;
    });
    // Only overlap is refused; a gap between runs, or rows that no run covers, pass. For runs
    // (first 0, count 5, row 0) and (first 3, count 4, row 1), 3 < 0 + 5, so first_step of row 1
    // is named.
    for (std::size_t k = 1; k < runs.size(); ++k) {
      if (runs[k].first < runs[k - 1].first + runs[k - 1].count) {
        return rows.bad_value(table, first_column, std::max(runs[k].id, runs[k - 1].id));
      }
    }
    return {};
  }

  // lists_ and list_tiles_ grow together, so index k of each is list position k.
  PackageResult<void> load_step_lists() {
    QUARN_TRY(load_runs(
        "SELECT position, physical_tile, first_step, step_count FROM profile_step_tiles "
        "ORDER BY position",
        "profile_step_tiles", "first_step", "step_count", step_rows_,
        [&](const sqlite::Statement& row, std::int64_t id, Run run) -> PackageResult<void> {
          const auto tile = narrow_column<std::uint32_t>(row, 1);
          if (!tile) return rows.bad_value("profile_step_tiles", "physical_tile", id);
          list_tiles_.push_back(*tile);
          lists_.push_back(run);
          summary.listed_steps += static_cast<std::size_t>(run.count);
          return {};
        }));
    summary.step_lists = lists_.size();
    return {};
  }

  // Sample runs point into profile_steps just as the step lists do, but overlap is checked only
  // among runs of one table. A step may therefore be both listed and sampled.
  PackageResult<void> load_sample_tiles() {
    QUARN_TRY(load_runs(
        "SELECT position, physical_tile, first_step, sample_count, first_sample "
        "FROM profile_sample_tiles ORDER BY position",
        "profile_sample_tiles", "first_step", "sample_count", step_rows_,
        [&](const sqlite::Statement& row, std::int64_t id, Run run) -> PackageResult<void> {
          const auto tile = narrow_column<std::uint32_t>(row, 1);
          if (!tile) return rows.bad_value("profile_sample_tiles", "physical_tile", id);
          // Samples are numbered in report order.
          const auto first_sample = integer_column(row, 4);
          // first_sample must equal summary.samples, which each run's count then increases.
          // Starting from 0, counts 3, 0 and 2 need first samples 0, 3 and 3.
          if (!first_sample || *first_sample != static_cast<std::int64_t>(summary.samples)) {
            return rows.bad_value("profile_sample_tiles", "first_sample", id);
          }
          sample_tiles.push_back({*tile, static_cast<std::size_t>(run.count)});
          sample_runs_.push_back(run);
          summary.samples += static_cast<std::size_t>(run.count);
          return {};
        }));
    summary.sample_tiles = sample_tiles.size();
    return {};
  }

  // physical_tile is selected last so that columns 2 and 3 are the first region and count, where
  // load_runs reads a run.
  PackageResult<void> load_memory_tiles() {
    QUARN_TRY(load_runs(
        "SELECT position, logical_tile, first_region, region_count, physical_tile "
        "FROM memory_tiles ORDER BY position",
        "memory_tiles", "first_region", "region_count", region_rows_,
        [&](const sqlite::Statement& row, std::int64_t id, Run run) -> PackageResult<void> {
          const auto logical = narrow_column<std::uint16_t>(row, 1);
          const auto physical = narrow_column<std::uint16_t>(row, 4);
          if (!logical) return rows.bad_value("memory_tiles", "logical_tile", id);
          if (!physical) return rows.bad_value("memory_tiles", "physical_tile", id);
          memory_tiles_.push_back({*logical, *physical, {}});
          region_runs_.push_back(run);
          summary.memory_regions += static_cast<std::size_t>(run.count);
          return {};
        }));
    summary.memory_tiles = memory_tiles_.size();
    return {};
  }

  // Resetting first lets a statement left mid-run, or at its end, be bound again. The range is
  // half-open, [first, first + count). first + count stays within the extent, so the sum cannot
  // overflow.
  PackageResult<void> bind_run(sqlite::Statement& statement, Run run) {
    auto bound = statement.reset();
    if (bound) bound = statement.bind(1, run.first);
    if (bound) bound = statement.bind(2, run.first + run.count);
    if (!bound) return rows.corrupt(bound.error());
    return {};
  }

  // What `read_steps` reads of each step: the step, the step and its readings, the readings.
  enum class Reading { Steps, Samples, Cycles };

  // Reads the steps of `run` that `selection` keeps (all when null) and hands each to `take` with
  // its readings, which samples must have; for `Cycles` the step handed over is empty.
  template <typename Take>
  PackageResult<void> read_steps(Run run, const SampleSelection* selection, Reading reading,
                                 Take&& take) {
    // Two statements are kept: one whose WHERE also bounds the phase, used when the selection has
    // phases, and one for whole runs. A null selection, or one without phases, reads every step.
    // Version 3 selects NULL in place of local_index so both layouts keep the same column numbers.
    const bool filtered = selection != nullptr && selection->phases;
    auto& cached = filtered ? phase_statement_ : step_statement_;
    if (!cached) {
      // A damaged phase must be reported, not filtered out, when no phase is selected.
      const std::string columns = version_ >= 3 ? "SELECT id, NULL, phase, epoch, shape, "
                                                  "start_cycle, cycles FROM profile_steps "
                                                : "SELECT id, local_index, phase, epoch, shape, "
                                                  "start_cycle, end_cycle FROM profile_steps ";
      QUARN_TRY_ASSIGN(cached, rows.prepare(columns + (filtered ? "WHERE id >= ?1 AND id < ?2 "
                                                                  "AND phase >= ?3 AND phase < "
                                                                  "?4 ORDER BY id"
                                                                : "WHERE id >= ?1 AND id < ?2 "
                                                                  "ORDER BY id")));
    }
    sqlite::Statement& statement = *cached;
    QUARN_TRY(bind_run(statement, run));
    // Version 3's sparse local indices for this run are loaded first, on their own statement. A
    // cycles-only walk never uses them.
    if (version_ >= 3 && reading != Reading::Cycles) QUARN_TRY(load_local_indices(run));
    if (filtered) {
      // The phase range in SQL only narrows the rows; read_step still asks the selection about
      // each phase.
      const PhaseRange bounds = selection->phase_bounds();
      auto bound = statement.bind(3, std::int64_t{bounds.first});
      if (bound) bound = statement.bind(4, std::int64_t{bounds.second});
      if (!bound) return rows.corrupt(bound.error());
    }
    // Ids must rise, and without a filter each must be the very next one. For a run with first 10
    // and count 3, ids 10, 11, 12 leave expected at 13 = 10 + 3. A missing 11 fails when 12
    // arrives.
    std::int64_t expected = run.first;
    for (;;) {
      QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
      if (!row) break;
      const auto id = integer_column(statement, 0);
      // Without a phase selection every id of the run comes, in order.
      if (!id || *id < expected || (!filtered && *id != expected)) {
        return rows.corrupt("profile_steps rows are not numbered in order");
      }
      expected = *id + 1;
      // id − run.first is the step's place in its run, which is the default local index.
      QUARN_TRY(read_step(statement, *id, *id - run.first, selection, reading, take));
    }
    if (!filtered && expected != run.first + run.count) {
      return rows.corrupt("profile_steps rows are not numbered in order");
    }
    return {};
  }

  // The phase is checked first, so a step the selection drops costs no shape load. For Cycles the
  // step stays default-constructed.
  template <typename Take>
  PackageResult<void> read_step(const sqlite::Statement& row, std::int64_t id,
                                std::int64_t position, const SampleSelection* selection,
                                Reading reading, Take&& take) {
    const auto phase = narrow_column<std::uint32_t>(row, 2);
    if (!phase) return rows.bad_value("profile_steps", "phase", id);
    if (selection != nullptr && !selection->selects_phase(*phase)) return {};
    ProfileStep step;
    step.phase = *phase;
    if (reading != Reading::Cycles) {
      if (version_ >= 3) {
        // local_index needs ids in increasing order within the run, which read_steps enforces
        // before calling here.
        step.local_index = local_index(id, position);
      } else if (is_null(row, 1)) {
        step.local_index = static_cast<std::uint32_t>(position);
      } else {
        const auto local_index = narrow_column<std::uint32_t>(row, 1);
        if (!local_index) return rows.bad_value("profile_steps", "local_index", id);
        step.local_index = *local_index;
      }
      const auto epoch = narrow_column<std::uint32_t>(row, 3);
      const auto shape_id = narrow_column<std::size_t>(row, 4);
      if (!epoch) return rows.bad_value("profile_steps", "epoch", id);
      if (!shape_id || *shape_id >= shapes_.size()) {
        return rows.bad_value("profile_steps", "shape", id);
      }
      // An id below shapes_.size() may still be missing from the table; load_shape reports such a
      // gap.
      QUARN_TRY_ASSIGN(const Shape* shape, load_shape(*shape_id));
      step.epoch = *epoch;
      step.operation = shape->operation;
      step.kind = shape->kind;
      step.kernel = shape->kernel;
      step.metadata = shape->metadata;
    }
    // Default construction makes both values 0 when the cycles are not read, as for Steps.
    std::pair<std::uint32_t, std::uint32_t> cycles;
    if (reading != Reading::Steps) {
      QUARN_TRY_ASSIGN(cycles, read_cycles(row, 5, id));
    }
    take(std::move(step), cycles.first, cycles.second);
    return {};
  }

  // The start and end of the reading of step `id`, from columns `column` and `column + 1`.
  PackageResult<std::pair<std::uint32_t, std::uint32_t>> read_cycles(const sqlite::Statement& row,
                                                                     int column, std::int64_t id) {
    // In version 3, a start of 4294967290 and a length of 10 give an end of 4, because the sum
    // wraps in 32 bits.
    const auto start = narrow_column<std::uint32_t>(row, column);
    const auto last = narrow_column<std::uint32_t>(row, column + 1);
    if (!start) return rows.bad_value("profile_steps", "start_cycle", id);
    if (!last) return rows.bad_value("profile_steps", version_ >= 3 ? "cycles" : "end_cycle", id);
    // Version 3 keeps the length; the end is the start plus the length, modulo 2^32.
    return std::pair{*start, version_ >= 3 ? *start + *last : *last};
  }

  // Row `id` (phase, shape, start, cycles or end) as a reading, its shape loaded.
  PackageResult<StepReading> read_reading(const sqlite::Statement& row, std::int64_t id) {
    // Only phase, shape and cycles are read. The shape is loaded here so that it appears in the
    // tile's shapes.
    const auto phase = narrow_column<std::uint32_t>(row, 0);
    const auto shape_id = narrow_column<std::uint32_t>(row, 1);
    if (!phase) return rows.bad_value("profile_steps", "phase", id);
    if (!shape_id || *shape_id >= shapes_.size()) {
      return rows.bad_value("profile_steps", "shape", id);
    }
    // A shape is loaded only when first seen, so each shape row is read at most once.
    if (!shapes_[*shape_id]) QUARN_TRY(load_shape(*shape_id));
    QUARN_TRY_ASSIGN(const auto cycles, read_cycles(row, 2, id));
    return StepReading{*phase, *shape_id, cycles.first, cycles.second};
  }

  // Every local index must belong to a step of the package (its rows are sparse: only the steps
  // whose local index is not their position have one).
  PackageResult<void> check_local_indices() {
    // Only the least and greatest step are checked, and that bounds every row between them. An
    // empty table gives 0 and -1 and passes. A negative step is named by its own value.
    QUARN_TRY_ASSIGN(const auto first, rows.single_integer("SELECT COALESCE(MIN(step), 0) FROM "
                                                           "profile_step_local_indices"));
    if (first < 0) return rows.bad_value("profile_step_local_indices", "step", first);
    // -1 when the table is empty.
    QUARN_TRY_ASSIGN(const auto last, rows.single_integer("SELECT COALESCE(MAX(step), -1) FROM "
                                                          "profile_step_local_indices"));
    if (last >= 0 && static_cast<std::size_t>(last) >= step_rows_) {
      return rows.bad_value("profile_step_local_indices", "step", last);
    }
    return {};
  }

  // The local indices of the steps of `run` that have one, in step order.
  PackageResult<void> load_local_indices(Run run) {
    // Resets the cursor that local_index walks. Rows come in step order and at most once each,
    // since step is the primary key.
    run_local_indices_.clear();
    next_local_index_ = 0;
    if (!local_index_statement_) {
      QUARN_TRY_ASSIGN(local_index_statement_,
                       rows.prepare("SELECT step, local_index FROM profile_step_local_indices "
                                    "WHERE step >= ? AND step < ? ORDER BY step"));
    }
    sqlite::Statement& statement = *local_index_statement_;
    QUARN_TRY(bind_run(statement, run));
    for (;;) {
      QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
      if (!row) break;
      const auto step = integer_column(statement, 0).value_or(-1);
      const auto index = narrow_column<std::uint32_t>(statement, 1);
      if (!index) return rows.bad_value("profile_step_local_indices", "local_index", step);
      run_local_indices_.emplace_back(step, *index);
    }
    return {};
  }

  // The local index of step `id` at `position` of its run (read in order of ids).
  std::uint32_t local_index(std::int64_t id, std::int64_t position) {
    // Advances a cursor through the run's sorted entries, so calls must come in increasing id
    // after load_local_indices. For run 100 .. 104 with one entry (102, 7): 100 and 101 give 0 and
    // 1, 102 gives 7, and 103 gives 3.
    while (next_local_index_ < run_local_indices_.size() &&
           run_local_indices_[next_local_index_].first < id) {
      ++next_local_index_;
    }
    if (next_local_index_ < run_local_indices_.size() &&
        run_local_indices_[next_local_index_].first == id) {
      return run_local_indices_[next_local_index_].second;
    }
    return static_cast<std::uint32_t>(position);
  }

  // Returns the kept shape if it is already loaded. Otherwise the dictionary is loaded first, then
  // the row is fetched by id, and next_row confirms it is that id; a missing row inside the extent
  // is a gap.
  PackageResult<const Shape*> load_shape(std::size_t id) {
    if (shapes_[id]) return &*shapes_[id];
    QUARN_TRY(load_entries());
    if (!shape_statement_) {
      QUARN_TRY_ASSIGN(shape_statement_,
                       rows.prepare("SELECT id, operation, kind, kernel, metadata "
                                    "FROM profile_step_shapes WHERE id = ?"));
    }
    sqlite::Statement& statement = *shape_statement_;
    const auto row_id = static_cast<std::int64_t>(id);
    auto bound = statement.reset();
    if (bound) bound = statement.bind(1, row_id);
    if (!bound) return rows.corrupt(bound.error());
    QUARN_TRY_ASSIGN(const bool row, rows.next_row(statement, "profile_step_shapes", row_id));
    if (!row) return rows.corrupt("profile_step_shapes rows are not numbered in order");
    const auto operation = text_column(statement, 1);
    const auto kind = statement.column_type(2) == SQLITE_TEXT ? step_kind(statement.column_text(2))
                                                              : std::nullopt;
    const auto kernel = text_column(statement, 3);
    if (!operation) return rows.bad_value("profile_step_shapes", "operation", row_id);
    if (!kind) return rows.bad_value("profile_step_shapes", "kind", row_id);
    if (!kernel) return rows.bad_value("profile_step_shapes", "kernel", row_id);
    std::vector<ProfileMetadata> metadata;
    // entry_ids_ is a decode buffer reused across shapes. Each decoded id must index entries_.
    if (statement.column_type(4) != SQLITE_TEXT ||
        !text::decode_numbers(statement.column_text(4), entry_ids_)) {
      return rows.bad_value("profile_step_shapes", "metadata", row_id);
    }
    metadata.reserve(entry_ids_.size());
    for (const std::uint32_t entry : entry_ids_) {
      if (entry >= entries_.size())
        return rows.bad_value("profile_step_shapes", "metadata", row_id);
      metadata.push_back(entries_[entry]);
    }
    // Kept by id for the source's life. step_shapes_ gets the shape's kind and metadata for
    // readings walks.
    shapes_[id] = Shape{*operation, *kind, *kernel, std::move(metadata)};
    step_shapes_[id] = StepShape{shapes_[id]->kind, shapes_[id]->metadata};
    return &*shapes_[id];
  }

  // Loaded once; the flag is set only after success, so a failed read is tried again.
  PackageResult<void> load_entries() {
    if (entries_loaded_) return {};
    QUARN_TRY_ASSIGN(entries_, read_metadata_entries(rows));
    entries_loaded_ = true;
    return {};
  }

  // next_row makes each name's id equal to its index in names_, which is what region rows' name
  // ids index.
  PackageResult<void> load_region_names() {
    if (names_loaded_) return {};
    QUARN_TRY_ASSIGN(
        auto statement,
        rows.prepare("SELECT id, category, name FROM memory_region_names ORDER BY id"));
    for (std::int64_t id = 0;; ++id) {
      QUARN_TRY_ASSIGN(const bool row, rows.next_row(statement, "memory_region_names", id));
      if (!row) break;
      auto category = text_column(statement, 1);
      auto name = text_column(statement, 2);
      if (!category) return rows.bad_value("memory_region_names", "category", id);
      if (!name) return rows.bad_value("memory_region_names", "name", id);
      names_.emplace_back(std::move(*category), std::move(*name));
    }
    names_loaded_ = true;
    return {};
  }

  // The name column is an id into names_, whose category and name are copied into each region. A
  // stored -1 in live_until keeps its bits and reads as the largest 64-bit value.
  PackageResult<memory_profile::MemoryRegion> read_region(const sqlite::Statement& row,
                                                          std::int64_t id) {
    constexpr std::string_view TABLE = "memory_region_rows";
    memory_profile::MemoryRegion region;
    const auto address = narrow_column<std::uint32_t>(row, 1);
    const auto size = narrow_column<std::uint32_t>(row, 2);
    const auto name = narrow_column<std::size_t>(row, 3);
    const auto live_from = wide_column(row, 5);
    const auto live_until = wide_column(row, 6);
    if (!address) return rows.bad_value(TABLE, "address", id);
    if (!size) return rows.bad_value(TABLE, "size", id);
    if (!name || *name >= names_.size()) return rows.bad_value(TABLE, "name", id);
    if (!is_null(row, 4)) {
      const auto tensor = wide_column(row, 4);
      if (!tensor || !std::in_range<std::size_t>(*tensor))
        return rows.bad_value(TABLE, "tensor", id);
      region.tensor = static_cast<std::size_t>(*tensor);
    }
    if (!live_from || !std::in_range<std::size_t>(*live_from)) {
      return rows.bad_value(TABLE, "live_from", id);
    }
    if (!live_until || !std::in_range<std::size_t>(*live_until)) {
      return rows.bad_value(TABLE, "live_until", id);
    }
    region.address = *address;
    region.size = *size;
    region.category = names_[*name].first;
    region.name = names_[*name].second;
    region.live_from = static_cast<std::size_t>(*live_from);
    region.live_until = static_cast<std::size_t>(*live_until);
    return region;
  }

  std::int64_t version_ = 0;
  // One past the greatest id of profile_steps: the bound for every step run and every local-index
  // step.
  std::size_t step_rows_ = 0;
  std::size_t region_rows_ = 0;
  // Indexed by list position, alongside lists_.
  std::vector<std::uint32_t> list_tiles_;
  std::vector<Run> lists_;
  // Indexed by sample tile position, alongside sample_tiles.
  std::vector<Run> sample_runs_;
  // Memory tiles with empty regions, alongside region_runs_. Each walk copies one as its template.
  std::vector<memory_profile::TileMemory> memory_tiles_;
  std::vector<Run> region_runs_;
  std::vector<std::optional<Shape>> shapes_;
  // The kind and metadata of each loaded shape, for walks of readings.
  std::vector<StepShape> step_shapes_;
  std::vector<ProfileMetadata> entries_;
  bool entries_loaded_ = false;
  std::vector<std::pair<std::string, std::string>> names_;
  bool names_loaded_ = false;
  // Scratch buffer for decoded metadata ids.
  std::vector<std::uint32_t> entry_ids_;
  // Statements prepared on first use and kept, then rebound for each run or id.
  std::optional<sqlite::Statement> step_statement_;
  std::optional<sqlite::Statement> phase_statement_;
  std::optional<sqlite::Statement> reading_statement_;
  std::optional<sqlite::Statement> shape_statement_;
  std::optional<sqlite::Statement> local_index_statement_;
  // The local indices of the run read_steps is reading, walked by the cursor next_local_index_.
  std::vector<std::pair<std::int64_t, std::uint32_t>> run_local_indices_;
  std::size_t next_local_index_ = 0;
};

}  // namespace

std::unique_ptr<PackageReader::Source> version2_source(sqlite::Database database, std::string path,
                                                       std::int64_t version) {
  return std::make_unique<Version2Source>(std::move(database), std::move(path), version);
}

}  // namespace quarn::package
