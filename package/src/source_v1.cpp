// Reading a version-1 package (see package_source.hpp). Version 1 stores every step with its
// texts and one row per sample, each row naming its tile; a tile's rows are read in one pass over
// the table ordered by tile, so that memory stays bounded by one tile. Equal texts and metadata
// lists read from different rows are shared, as the builders share them.
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "package_source.hpp"
#include "package_text.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"

namespace quarn::package {

namespace {

// Walks a version-1 package, whose steps and samples are rows carrying their own texts. load fills
// the tile tables that every walk indexes (list_tiles_, sample_tiles, memory_tiles_), so it must
// come first. Each walk then streams one query ordered by tile and cuts it into tiles as the tile
// position grows. Texts, metadata lists and recently sampled steps are cached in the members for
// the source's whole life, so repeated walks reuse them.
class Version1Source final : public PackageReader::Source {
 public:
  using Source::Source;

  // Sample tiles are listed with a count of 0 before count_samples fills the counts by position.
  // numbered_rows checks that the ids of profile_steps, profile_samples and memory_regions run 0
  // .. count − 1.
  PackageResult<void> load() override {
    QUARN_TRY_ASSIGN(list_tiles_, read_tiles("profile_step_tiles"));
    // Only the numbering check is wanted here; the count itself is dropped.
    QUARN_TRY(rows.numbered_rows("profile_steps"));
    // Steps whose tile_position is NULL are left out of the listed count.
    QUARN_TRY_ASSIGN(const auto listed, rows.single_integer("SELECT COUNT(*) FROM profile_steps "
                                                            "WHERE tile_position IS NOT NULL"));
    summary.step_lists = list_tiles_.size();
    summary.listed_steps = static_cast<std::size_t>(listed);
    QUARN_TRY_ASSIGN(const auto sampled, read_tiles("profile_sample_tiles"));
    QUARN_TRY_ASSIGN(summary.samples, rows.numbered_rows("profile_samples"));
    // Every sample tile starts with 0 samples. A tile that no sample row names keeps 0.
    for (const std::uint32_t tile : sampled) sample_tiles.push_back({tile, 0});
    QUARN_TRY(count_samples());
    summary.sample_tiles = sample_tiles.size();
    QUARN_TRY(load_memory_tiles());
    QUARN_TRY_ASSIGN(summary.memory_regions, rows.numbered_rows("memory_regions"));
    return {};
  }

  // Streams the listed steps ordered by tile position and hands a list over when a row of a later
  // position arrives. The positions in between are visited empty, so each position 0 ..
  // list_tiles_.size() − 1 is visited once, in order. For example, with three lists and rows at
  // positions 0, 0 and 2, the row at 2 sends list 0 with two steps and an empty list 1; the loop's
  // end then sends list 2 with one step.
  PackageResult<void> for_each_step_list(const Visitor<ProfileTileSteps>& visit) override {
    QUARN_TRY_ASSIGN(auto statement,
                     rows.prepare("SELECT id, tile_position, local_index, phase, epoch, "
                                  "operation, kind, kernel, metadata FROM profile_steps "
                                  "WHERE tile_position IS NOT NULL ORDER BY tile_position, id"));
    std::size_t position = 0;
    ProfileTileSteps list;
    for (;;) {
      QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
      if (!row) break;
      // An id that is not an integer becomes -1. It only names the row in a message.
      const auto id = integer_column(statement, 0).value_or(-1);
      const auto owner = narrow_column<std::size_t>(statement, 1);
      // A position before the current one is refused, so a list already visited never gets more
      // steps. A NULL, negative or too large position is refused as well.
      if (!owner || *owner >= list_tiles_.size() || *owner < position) {
        return rows.bad_value("profile_steps", "tile_position", id);
      }
      for (; position < *owner; ++position) QUARN_TRY(emit_list(position, list, visit));
      // Columns 2 .. 8 are local_index through metadata, the layout read_step expects from its
      // `first` column.
      QUARN_TRY_ASSIGN(auto step, read_step(statement, 2, "profile_steps", id));
      list.steps.push_back(std::move(step));
    }
    // Sends the last filled list and any trailing empty ones. With no listed step at all, every
    // list is visited empty.
    for (; position < list_tiles_.size(); ++position) QUARN_TRY(emit_list(position, list, visit));
    return {};
  }

  // Works the same way as the step lists, over samples ordered by tile. The LEFT JOIN keeps a
  // sample whose step row is missing: p.id comes back NULL in column 12, and read_sample reports
  // it. Without the join the sample would silently drop out.
  PackageResult<void> for_each_profile_tile(const Visitor<TileProfile>& visit,
                                            const SampleSelection& selection) override {
    QUARN_TRY_ASSIGN(auto statement,
                     rows.prepare("SELECT s.id, s.tile_position, s.step, s.start_cycle, "
                                  "s.end_cycle, p.local_index, p.phase, p.epoch, p.operation, "
                                  "p.kind, p.kernel, p.metadata, p.id FROM profile_samples s "
                                  "LEFT JOIN profile_steps p ON p.id = s.step "
                                  "ORDER BY s.tile_position, s.id"));
    std::size_t position = 0;
    // `next` is passed to every tile_selected call of this walk, with positions asked in
    // increasing order.
    std::size_t next = 0;
    TileProfile tile;
    for (;;) {
      QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
      if (!row) break;
      const auto id = integer_column(statement, 0).value_or(-1);
      const auto owner = narrow_column<std::size_t>(statement, 1);
      if (!owner || *owner >= sample_tiles.size() || *owner < position) {
        return rows.bad_value("profile_samples", "tile_position", id);
      }
      for (; position < *owner; ++position) {
        QUARN_TRY(emit_tile(position, selection, next, tile, visit));
      }
      // Only a selected tile's rows are checked and read. Rows of other tiles are skipped unread.
      if (!tile_selected(selection, position, next)) continue;
      QUARN_TRY(read_sample(statement, id, selection, tile));
    }
    // Sends the last tile and the trailing tiles that have no sample row, each only if it is
    // selected.
    for (; position < sample_tiles.size(); ++position) {
      QUARN_TRY(emit_tile(position, selection, next, tile, visit));
    }
    return {};
  }

  // Each sample is still read with its whole step, texts and metadata included; only its start and
  // end are kept.
  PackageResult<void> for_each_tile_cycles(const Visitor<TileCycles>& visit,
                                           const SampleSelection& selection) override {
    // Through the samples with their steps: the phase decides what a selection keeps.
    return for_each_profile_tile(
        [&](TileProfile tile) -> PackageResult<void> {
          TileCycles cycles{tile.physical_tile, {}};
          cycles.cycles.reserve(tile.samples.size());
          for (const auto& sample : tile.samples) {
            cycles.cycles.emplace_back(sample.start_cycle, sample.end_cycle);
          }
          return visit(std::move(cycles));
        },
        selection);
  }

  // Calls `take` once per step and semantic_region entry in its metadata, in no set order. A
  // region is therefore taken once for every step naming it. A value that is not text is reported
  // against profile_metadata_entries, named by the step's id.
  PackageResult<void> for_each_region_phase(
      const std::function<void(std::uint32_t, std::string_view)>& take) override {
    QUARN_TRY_ASSIGN(auto statement,
                     rows.prepare("SELECT p.id, p.phase, e.value FROM profile_steps p, "
                                  "json_each(p.metadata) j JOIN profile_metadata_entries e "
                                  "ON e.id = j.value WHERE e.name = 'semantic_region'"));
    for (;;) {
      QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
      if (!row) break;
      const auto id = integer_column(statement, 0).value_or(-1);
      const auto phase = narrow_column<std::uint32_t>(statement, 1);
      if (!phase) return rows.bad_value("profile_steps", "phase", id);
      if (statement.column_type(2) != SQLITE_TEXT) {
        return rows.bad_value("profile_metadata_entries", "value", id);
      }
      take(*phase, statement.column_text(2));
    }
    return {};
  }

  // Regions stream ordered by tile. `tile` starts as a copy of memory tile 0 with empty regions;
  // emit hands it over and loads a copy of the next tile. Tiles without regions are visited empty,
  // so each memory tile is visited once, in order.
  PackageResult<void> for_each_memory_tile(
      const Visitor<memory_profile::TileMemory>& visit) override {
    QUARN_TRY_ASSIGN(auto statement,
                     rows.prepare("SELECT id, tile_position, address, size, category, name, "
                                  "tensor, live_from, live_until FROM memory_regions "
                                  "ORDER BY tile_position, id"));
    std::size_t position = 0;
    memory_profile::TileMemory tile =
        memory_tiles_.empty() ? memory_profile::TileMemory{} : memory_tiles_.front();
    const auto emit = [&]() -> PackageResult<void> {
      QUARN_TRY(visit(std::move(tile)));
      ++position;
      if (position < memory_tiles_.size()) tile = memory_tiles_[position];
      return {};
    };
    for (;;) {
      QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
      if (!row) break;
      const auto id = integer_column(statement, 0).value_or(-1);
      const auto owner = narrow_column<std::size_t>(statement, 1);
      if (!owner || *owner >= memory_tiles_.size() || *owner < position) {
        return rows.bad_value("memory_regions", "tile_position", id);
      }
      while (position < *owner) QUARN_TRY(emit());
      QUARN_TRY_ASSIGN(auto region, read_region(statement, id));
      tile.regions.push_back(std::move(region));
    }
    while (position < memory_tiles_.size()) QUARN_TRY(emit());
    return {};
  }

 private:
  // The physical tiles of a tile table whose rows are numbered 0, 1, 2, ...
  PackageResult<std::vector<std::uint32_t>> read_tiles(std::string_view table) {
    // next_row checks each row's position against its index, so an index into the returned vector
    // is the table position.
    std::vector<std::uint32_t> tiles;
    QUARN_TRY_ASSIGN(auto statement,
                     rows.prepare(support::format(
                         "SELECT position, physical_tile FROM {} ORDER BY position", table)));
    for (std::int64_t id = 0;; ++id) {
      QUARN_TRY_ASSIGN(const bool row, rows.next_row(statement, table, id));
      if (!row) break;
      const auto tile = narrow_column<std::uint32_t>(statement, 1);
      if (!tile) return rows.bad_value(table, "physical_tile", id);
      tiles.push_back(*tile);
    }
    return tiles;
  }

  // Each sampled tile's sample count; a sample of no tile is named by its row.
  PackageResult<void> count_samples() {
    // Groups samples by tile. MIN(id) names one sample of a bad group in the message. A NULL
    // tile_position forms a group of its own and is refused, because it does not narrow to a
    // position.
    QUARN_TRY_ASSIGN(auto statement, rows.prepare("SELECT tile_position, COUNT(*), MIN(id) FROM "
                                                  "profile_samples GROUP BY tile_position"));
    for (;;) {
      QUARN_TRY_ASSIGN(const bool row, rows.step(statement));
      if (!row) break;
      const auto owner = narrow_column<std::size_t>(statement, 0);
      const auto count = narrow_column<std::size_t>(statement, 1);
      if (!owner || *owner >= sample_tiles.size() || !count) {
        return rows.bad_value("profile_samples", "tile_position",
                              integer_column(statement, 2).value_or(-1));
      }
      // GROUP BY yields each position at most once, so each count is set once.
      sample_tiles[*owner].samples = *count;
    }
    return {};
  }

  // Keeps each tile's numbers with an empty region list; each walk copies these as its templates.
  // Both tile numbers must fit in 16 bits.
  PackageResult<void> load_memory_tiles() {
    QUARN_TRY_ASSIGN(auto tile, rows.prepare("SELECT position, logical_tile, physical_tile "
                                             "FROM memory_tiles ORDER BY position"));
    for (std::int64_t id = 0;; ++id) {
      QUARN_TRY_ASSIGN(const bool row, rows.next_row(tile, "memory_tiles", id));
      if (!row) break;
      const auto logical = narrow_column<std::uint16_t>(tile, 1);
      const auto physical = narrow_column<std::uint16_t>(tile, 2);
      if (!logical) return rows.bad_value("memory_tiles", "logical_tile", id);
      if (!physical) return rows.bad_value("memory_tiles", "physical_tile", id);
      memory_tiles_.push_back({*logical, *physical, {}});
    }
    summary.memory_tiles = memory_tiles_.size();
    return {};
  }

  // The list is reset after the move, so the next list starts with no steps whatever the
  // moved-from vector holds.
  PackageResult<void> emit_list(std::size_t position, ProfileTileSteps& list,
                                const Visitor<ProfileTileSteps>& visit) {
    list.physical_tile = list_tiles_[position];
    QUARN_TRY(visit(std::move(list)));
    list = {};
    return {};
  }

  // The tile is visited only if selected, and is reset either way.
  PackageResult<void> emit_tile(std::size_t position, const SampleSelection& selection,
                                std::size_t& next, TileProfile& tile,
                                const Visitor<TileProfile>& visit) {
    if (tile_selected(selection, position, next)) {
      tile.physical_tile = sample_tiles[position].physical_tile;
      QUARN_TRY(visit(std::move(tile)));
    }
    tile = {};
    return {};
  }

  // Column 2 is the sample's step reference. Column 12 is the joined step's id, NULL when no step
  // has that id. Columns 5 .. 11 are the step in read_step's layout.
  PackageResult<void> read_sample(const sqlite::Statement& row, std::int64_t id,
                                  const SampleSelection& selection, TileProfile& tile) {
    const auto reference = narrow_column<std::size_t>(row, 2);
    if (!reference || is_null(row, 12)) return rows.bad_value("profile_samples", "step", id);
    const auto start = narrow_column<std::uint32_t>(row, 3);
    const auto end = narrow_column<std::uint32_t>(row, 4);
    if (!start) return rows.bad_value("profile_samples", "start_cycle", id);
    if (!end) return rows.bad_value("profile_samples", "end_cycle", id);
    // Samples of a step met lately share its step without reading its texts again, so that
    // many samples of a step with a long metadata list cost one reading of the list.
    auto& [cached_id, cached_step] = recent_steps_[*reference % RECENT_STEPS];
    // A direct-mapped cache of 4096 slots keyed by step id modulo 4096. Steps 5000 and 904 share
    // slot 904, so samples alternating between them re-read the step each time. A slot's -1 never
    // matches, since a narrowed reference is never negative.
    if (cached_id != static_cast<std::int64_t>(*reference)) {
      QUARN_TRY_ASSIGN(cached_step,
                       read_step(row, 5, "profile_steps", static_cast<std::int64_t>(*reference)));
      cached_id = static_cast<std::int64_t>(*reference);
    }
    // The phase filter applies per sample after the step is read, so an unselected step is still
    // read and cached.
    if (!selection.selects_phase(cached_step.phase)) return {};
    // The sample gets a copy of the cached step, whose texts share the cached blocks.
    tile.samples.push_back(CycleSample{cached_step, *start, *end});
    return {};
  }

  // The step in columns `first` (local_index), phase, epoch, operation, kind, kernel, metadata.
  PackageResult<ProfileStep> read_step(const sqlite::Statement& row, int first,
                                       std::string_view table, std::int64_t id) {
    // Every column is checked before any field is set. When several columns are bad, the first in
    // this order is the one named.
    ProfileStep step;
    const auto local_index = narrow_column<std::uint32_t>(row, first);
    const auto phase = narrow_column<std::uint32_t>(row, first + 1);
    const auto epoch = narrow_column<std::uint32_t>(row, first + 2);
    if (!local_index) return rows.bad_value(table, "local_index", id);
    if (!phase) return rows.bad_value(table, "phase", id);
    if (!epoch) return rows.bad_value(table, "epoch", id);
    if (row.column_type(first + 3) != SQLITE_TEXT) return rows.bad_value(table, "operation", id);
    // A kind is a text that step_kind recognizes; any other type or text is refused.
    const auto kind = row.column_type(first + 4) == SQLITE_TEXT
                          ? step_kind(row.column_text(first + 4))
                          : std::nullopt;
    if (!kind) return rows.bad_value(table, "kind", id);
    if (row.column_type(first + 5) != SQLITE_TEXT) return rows.bad_value(table, "kernel", id);
    if (row.column_type(first + 6) != SQLITE_TEXT) return rows.bad_value(table, "metadata", id);
    // Lists are cached by their exact stored text. Two texts naming the same ids but spelled
    // differently therefore make two lists.
    QUARN_TRY_ASSIGN(auto metadata, metadata_list(row.column_text(first + 6), table, id));
    step.local_index = *local_index;
    step.phase = *phase;
    step.epoch = *epoch;
    step.operation = shared(row.column_text(first + 3));
    step.kind = *kind;
    step.kernel = shared(row.column_text(first + 5));
    step.metadata = std::move(metadata);
    return step;
  }

  // One block per distinct text read.
  SharedText shared(std::string_view text) {
    // The map keeps every distinct text for the source's life. Each call returns a copy that
    // shares the stored block.
    auto found = texts_.find(text);
    if (found == texts_.end()) found = texts_.emplace(std::string(text), SharedText(text)).first;
    return found->second;
  }

  // One list per distinct list of entry ids read.
  PackageResult<ProfileMetadataList> metadata_list(std::string_view ids, std::string_view table,
                                                   std::int64_t id) {
    // A hit returns the cached list before the dictionary is touched. On a miss the dictionary is
    // loaded once and the ids are decoded into the reused entry_ids_. Each id then indexes
    // entries_, which read_metadata_entries gives in id order; an id at or past its size is
    // refused.
    if (const auto found = lists_.find(ids); found != lists_.end()) return found->second;
    QUARN_TRY(load_entries());
    if (!text::decode_numbers(ids, entry_ids_)) return rows.bad_value(table, "metadata", id);
    std::vector<ProfileMetadata> entries;
    entries.reserve(entry_ids_.size());
    for (const std::uint32_t entry : entry_ids_) {
      if (entry >= entries_.size()) return rows.bad_value(table, "metadata", id);
      entries.push_back(entries_[entry]);
    }
    return lists_.emplace(std::string(ids), ProfileMetadataList(std::move(entries))).first->second;
  }

  // The flag is set only after a successful read, so a failed read is tried again on the next
  // call.
  PackageResult<void> load_entries() {
    if (entries_loaded_) return {};
    QUARN_TRY_ASSIGN(entries_, read_metadata_entries(rows));
    entries_loaded_ = true;
    return {};
  }

  // tensor may be NULL, meaning no tensor. live_from and live_until keep their bits, so a stored
  // -1 becomes the largest 64-bit value. std::in_range accepts that only where size_t has 64 bits.
  PackageResult<memory_profile::MemoryRegion> read_region(const sqlite::Statement& row,
                                                          std::int64_t id) {
    constexpr std::string_view TABLE = "memory_regions";
    memory_profile::MemoryRegion region;
    const auto address = narrow_column<std::uint32_t>(row, 2);
    const auto size = narrow_column<std::uint32_t>(row, 3);
    auto category = text_column(row, 4);
    auto name = text_column(row, 5);
    const auto live_from = wide_column(row, 7);
    const auto live_until = wide_column(row, 8);
    if (!address) return rows.bad_value(TABLE, "address", id);
    if (!size) return rows.bad_value(TABLE, "size", id);
    if (!category) return rows.bad_value(TABLE, "category", id);
    if (!name) return rows.bad_value(TABLE, "name", id);
    if (!is_null(row, 6)) {
      const auto tensor = wide_column(row, 6);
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
    region.category = std::move(*category);
    region.name = std::move(*name);
    region.live_from = static_cast<std::size_t>(*live_from);
    region.live_until = static_cast<std::size_t>(*live_until);
    return region;
  }

  // Transparent hashing together with std::equal_to<> lets find take a string_view without
  // building a std::string.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  template <typename Value>
  using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

  // The physical tile of each step list, indexed by list position.
  std::vector<std::uint32_t> list_tiles_;
  std::vector<memory_profile::TileMemory> memory_tiles_;
  // The metadata dictionary, loaded on the first metadata list that is not already cached.
  std::vector<ProfileMetadata> entries_;
  bool entries_loaded_ = false;
  // Scratch buffer for decoded entry ids, reused from one list to the next.
  std::vector<std::uint32_t> entry_ids_;
  TextMap<SharedText> texts_;
  TextMap<ProfileMetadataList> lists_;
  // The steps samples referred to lately, by step id modulo RECENT_STEPS (-1: none).
  static constexpr std::size_t RECENT_STEPS = 4096;
  std::vector<std::pair<std::int64_t, ProfileStep>> recent_steps_ =
      std::vector<std::pair<std::int64_t, ProfileStep>>(RECENT_STEPS, {-1, ProfileStep{}});
};

}  // namespace

std::unique_ptr<PackageReader::Source> version1_source(sqlite::Database database,
                                                       std::string path) {
  return std::make_unique<Version1Source>(std::move(database), std::move(path));
}

}  // namespace quarn::package
