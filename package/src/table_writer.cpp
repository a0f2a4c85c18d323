// Filling a package's tables (see table_writer.hpp), schema version 3. Every part appends after
// what earlier calls wrote, so ids and positions continue from call to call and a producer may
// hand its parts over in pieces. Texts are interned: every distinct metadata entry, step shape
// and region name is stored once and rows refer to it by id. A step is looked up by the identity
// of its shared texts and list first (steps copied from one builder share them), by content only
// on a miss. A sampled tile whose samples are its list's steps keeps its readings in the list's
// step rows, so that the common case, one sample per listed step, costs one row. Each table
// reports to the test hook once it is filled.
#include "table_writer.hpp"

#include <algorithm>
#include <cstring>

#include "package_messages.hpp"
#include "package_text.hpp"
#include "quarn/support/narrow.hpp"
#include "quarn/support/try.hpp"
#include "schema.hpp"

namespace quarn::package {

namespace {

using schema::stored;

// How many recent step identities are held before they are forgotten (the texts and lists they
// hold are then released).
constexpr std::size_t RECENT_SHAPES = 1 << 15;

// The length goes first, as 8 raw bytes in host byte order, so that the pairs ("ab", "c") and
// ("a", "bc") give different keys. The key is only a map key in memory and is never stored.
void append_sized(std::string& out, std::string_view text) {
  const std::uint64_t size = text.size();
  out.append(reinterpret_cast<const char*>(&size), sizeof size);
  out.append(text);
}

}  // namespace

// The hash uses the addresses of the shared texts and of the metadata list, not their content.
// Equal texts at different addresses hash apart, and such steps fall through to the content lookup
// in `shape_id`.
std::size_t TableWriter::ShapeIdentityHash::operator()(const ShapeIdentity& key) const noexcept {
  std::size_t h = std::hash<const void*>{}(key.operation);
  for (const void* part : {key.kernel, key.metadata}) {
    h ^= std::hash<const void*>{}(part) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  }
  return h ^ static_cast<std::size_t>(key.kind);
}

PackageError TableWriter::failed(std::string_view what, std::string_view message) const {
  return messages::write_failure(path_, what, message);
}

// Failures of plain SQL text are tagged "sql", whatever statement it was.
PackageResult<void> TableWriter::execute(std::string_view sql) {
  if (auto done = database_.execute(sql); !done)
    return std::unexpected(failed("sql", done.error()));
  return {};
}

PackageResult<sqlite::Statement> TableWriter::prepare(std::string_view sql) {
  auto statement = database_.prepare(sql);
  if (!statement) return std::unexpected(messages::write_failure(path_, statement.error()));
  return std::move(*statement);
}

// With no hook, every checkpoint succeeds. A hook's error is returned as is and stops the write at
// that table.
PackageResult<void> TableWriter::checkpoint(std::string_view stage) {
  if (options_.checkpoint) return options_.checkpoint(stage);
  return {};
}

// Values are bound from parameter 1 in order, then `run` executes and resets the statement for the
// next row. A bind or run failure is reported with the table name.
template <typename... Values>
PackageResult<void> TableWriter::insert(sqlite::Statement& statement, std::string_view table,
                                        const Values&... values) {
  auto bound = bind_values(statement, 1, values...);
  if (bound) bound = statement.run();
  if (!bound) return std::unexpected(failed(table, bound.error()));
  return {};
}

// The transaction opens before the schema statements, so the tables and every row written
// afterwards commit together in `finish`.
PackageResult<void> TableWriter::begin() {
  QUARN_TRY(execute("BEGIN"));
  for (const auto sql : schema::statements()) QUARN_TRY(execute(sql));
  return {};
}

// The cached statements and recent step identities are dropped first. The profile regions are
// written here, not in `write_profile`, because every step written widens a region's phase range,
// so the ranges are final only after the last profile part. `package_info` and `COMMIT` come last.
PackageResult<void> TableWriter::finish(std::uint64_t clock_hz, std::uint32_t memory_base,
                                        std::uint32_t memory_size, bool simulated_samples) {
  memory_.reset();
  profile_.reset();
  recent_shapes_.clear();
  QUARN_TRY(write_regions());
  QUARN_TRY_ASSIGN(auto statement, prepare("INSERT INTO package_info VALUES (?, ?, ?, ?, ?)"));
  QUARN_TRY(insert(statement, "package_info", PACKAGE_SCHEMA_VERSION, stored(clock_hz),
                   std::int64_t{memory_base}, std::int64_t{memory_size},
                   std::int64_t{simulated_samples}));
  QUARN_TRY(checkpoint("package_info"));
  return execute("COMMIT");
}

// Binding and slice ids restart at 0 within this call. They are numbered in role order, then list
// order. The role is stored as its `BINDING_ROLES` text, which the reader matches back to a list.
PackageResult<void> TableWriter::write_bindings(
    std::span<const std::vector<Binding>* const, 4> lists) {
  QUARN_TRY_ASSIGN(auto binding, prepare("INSERT INTO bindings VALUES (?, ?, ?, ?, ?)"));
  QUARN_TRY_ASSIGN(auto slice, prepare("INSERT INTO binding_slices VALUES (?, ?, ?, ?, ?, ?)"));
  std::int64_t binding_id = 0;
  std::int64_t slice_id = 0;
  for (std::size_t role = 0; role < lists.size(); ++role) {
    for (const Binding& entry : *lists[role]) {
      QUARN_TRY(insert(binding, "bindings", binding_id, schema::BINDING_ROLES[role],
                       std::string_view(entry.name), std::string_view(entry.dtype),
                       std::string_view(text::encode_numbers(entry.shape))));
      for (const RegionSlice& piece : entry.slices) {
        // `binding_id` is still the id of the binding just inserted; it advances only after that
        // binding's slices.
        QUARN_TRY(insert(slice, "binding_slices", slice_id++, binding_id, std::int64_t{piece.tile},
                         std::int64_t{piece.tile_address}, stored(piece.file_offset),
                         stored(piece.size)));
      }
      ++binding_id;
    }
  }
  QUARN_TRY(checkpoint("bindings"));
  return checkpoint("binding_slices");
}

// Writes one row per distinct `semantic_region` value, with the lowest and highest phase seen. For
// example, steps in region "x" with phases 5, 2 and 9 give first 2 and last 9.
PackageResult<void> TableWriter::write_regions() {
  QUARN_TRY_ASSIGN(auto statement, prepare("INSERT INTO profile_regions VALUES (?, ?, ?)"));
  for (const RegionPhases& region : regions_) {
    QUARN_TRY(insert(statement, "profile_regions", std::string_view(region.name),
                     std::int64_t{region.first}, std::int64_t{region.last}));
  }
  return checkpoint("profile_regions");
}

// Prepared on the first `write_profile` and kept, so later parts reuse the same statements. The
// returned pointer is valid until `finish` resets `profile_`.
PackageResult<TableWriter::ProfileStatements*> TableWriter::profile_statements() {
  if (!profile_) {
    QUARN_TRY_ASSIGN(auto step_tile, prepare("INSERT INTO profile_step_tiles VALUES (?, ?, ?, ?)"));
    auto steps = StepRows::prepare(database_, "profile_steps");
    if (!steps) return std::unexpected(failed("profile_steps", steps.error()));
    QUARN_TRY_ASSIGN(auto local_index,
                     prepare("INSERT INTO profile_step_local_indices VALUES (?, ?)"));
    QUARN_TRY_ASSIGN(auto sample_tile,
                     prepare("INSERT INTO profile_sample_tiles VALUES (?, ?, ?, ?, ?)"));
    QUARN_TRY_ASSIGN(auto shape, prepare("INSERT INTO profile_step_shapes VALUES (?, ?, ?, ?, ?)"));
    QUARN_TRY_ASSIGN(auto entry, prepare("INSERT INTO profile_metadata_entries VALUES (?, ?, ?)"));
    profile_.emplace(ProfileStatements{std::move(step_tile), std::move(*steps),
                                       std::move(local_index), std::move(sample_tile),
                                       std::move(shape), std::move(entry)});
  }
  return &*profile_;
}

// Each step list is paired with at most one sampled tile, and each sampled tile with at most one
// list. The tile must be the first unpaired one on the same physical tile whose samples, step by
// step, equal the start of the list. Example: a list on tile 7 with steps A, B, C pairs with a
// tile-7 sampled tile holding samples of A and B. A tile with more samples than the list has steps
// never pairs. A tile with no samples pairs with any list on its tile.
std::vector<std::optional<std::size_t>> TableWriter::pair_samples(
    std::span<const ProfileTileSteps> profile_steps, std::span<const TileProfile> tiles) {
  std::vector<std::optional<std::size_t>> sampled_by(profile_steps.size());
  std::vector<bool> paired(tiles.size(), false);
  std::unordered_map<std::uint32_t, std::vector<std::size_t>> tiles_of;
  for (std::size_t j = 0; j < tiles.size(); ++j) tiles_of[tiles[j].physical_tile].push_back(j);
  for (std::size_t k = 0; k < profile_steps.size(); ++k) {
    const auto& list = profile_steps[k];
    const auto found = tiles_of.find(list.physical_tile);
    if (found == tiles_of.end()) continue;
    for (const std::size_t j : found->second) {
      const auto& samples = tiles[j].samples;
      if (paired[j] || samples.size() > list.steps.size()) continue;
      const bool same =
          std::equal(samples.begin(), samples.end(), list.steps.begin(),
                     [](const CycleSample& s, const ProfileStep& p) { return s.step == p; });
      if (!same) continue;
      paired[j] = true;
      sampled_by[k] = j;
      break;
    }
  }
  return sampled_by;
}

PackageResult<void> TableWriter::write_profile(std::span<const ProfileTileSteps> profile_steps,
                                               std::span<const TileProfile> tiles) {
  QUARN_TRY_ASSIGN(ProfileStatements * statements, profile_statements());
  const auto sampled_by = pair_samples(profile_steps, tiles);
  // Where the readings of each paired sampled tile went: its list's first step.
  std::vector<std::optional<std::int64_t>> first_step(tiles.size());
  for (std::size_t k = 0; k < profile_steps.size(); ++k) {
    const TileProfile* sampled = sampled_by[k] ? &tiles[*sampled_by[k]] : nullptr;
    // Recorded before `write_list`, because the list's first step takes `next_step_id_`, and
    // writing the list advances it.
    if (sampled != nullptr) first_step[*sampled_by[k]] = next_step_id_;
    QUARN_TRY(write_list(*statements, profile_steps[k], sampled));
  }
  // Every sampled tile gets a row. A paired tile points at its list's steps; an unpaired one
  // writes steps of its own.
  for (std::size_t j = 0; j < tiles.size(); ++j) {
    QUARN_TRY(write_sampled_tile(*statements, tiles[j], first_step[j]));
  }
  if (auto done = statements->steps.finish(); !done) {
    return std::unexpected(failed("profile_steps", done.error()));
  }
  QUARN_TRY(checkpoint("profile_metadata_entries"));
  QUARN_TRY(checkpoint("profile_step_shapes"));
  QUARN_TRY(checkpoint("profile_step_tiles"));
  QUARN_TRY(checkpoint("profile_steps"));
  QUARN_TRY(checkpoint("profile_step_local_indices"));
  return checkpoint("profile_sample_tiles");
}

PackageResult<void> TableWriter::write_list(ProfileStatements& statements,
                                            const ProfileTileSteps& list,
                                            const TileProfile* sampled) {
  // The row holds the list's position, its physical tile, the id its first step is about to get,
  // and its step count. The steps follow with consecutive ids.
  QUARN_TRY(insert(statements.step_tile, "profile_step_tiles", next_step_list_++,
                   std::int64_t{list.physical_tile}, next_step_id_,
                   static_cast<std::int64_t>(list.steps.size())));
  for (std::size_t i = 0; i < list.steps.size(); ++i) {
    // A paired tile's i-th sample gives its readings to the list's i-th step. Steps past the last
    // sample carry none.
    const CycleSample* sample =
        sampled != nullptr && i < sampled->samples.size() ? &sampled->samples[i] : nullptr;
    QUARN_TRY(write_step(statements, list.steps[i], i, sample));
  }
  return {};
}

PackageResult<void> TableWriter::write_sampled_tile(ProfileStatements& statements,
                                                    const TileProfile& tile,
                                                    std::optional<std::int64_t> first_step) {
  // `next_sample_` advances by the sample count for every tile, paired or not, so sample numbers
  // run on across tiles and calls.
  const auto count = static_cast<std::int64_t>(tile.samples.size());
  // An unpaired tile's samples become new steps, each with its readings. These steps belong to no
  // list row.
  if (!first_step) {
    // Steps only these samples hold, with their readings.
    first_step = next_step_id_;
    for (std::size_t i = 0; i < tile.samples.size(); ++i) {
      QUARN_TRY(write_step(statements, tile.samples[i].step, i, &tile.samples[i]));
    }
  }
  QUARN_TRY(insert(statements.sample_tile, "profile_sample_tiles", next_sample_tile_++,
                   std::int64_t{tile.physical_tile}, *first_step, count, next_sample_));
  next_sample_ += count;
  return {};
}

// The shape is interned before the id is taken. `shape_id` does not touch `next_step_id_`, so the
// ids written here stay consecutive within a list.
PackageResult<void> TableWriter::write_step(ProfileStatements& statements, const ProfileStep& step,
                                            std::size_t position, const CycleSample* sample) {
  QUARN_TRY_ASSIGN(const std::uint32_t shape, shape_id(statements, step));
  // `shape_region_` gets one element per new shape in `shape_id`, so every shape id indexes it.
  if (const auto region = shape_region_[shape]) {
    RegionPhases& phases = regions_[*region];
    phases.first = std::min(phases.first, step.phase);
    phases.last = std::max(phases.last, step.phase);
  }
  const std::int64_t id = next_step_id_++;
  // A local index other than the step's position is rare: it has a row of its own.
  if (step.local_index != position) {
    QUARN_TRY(insert(statements.local_index, "profile_step_local_indices", id,
                     std::int64_t{step.local_index}));
  }
  // A sample's readings as its start and its length (modulo 2^32), which takes fewer bytes
  // than its end.
  OptionalInteger start;
  OptionalInteger cycles;
  if (sample != nullptr) {
    start = std::int64_t{sample->start_cycle};
    // Example: start 4294967290 and end 10 give cycles 16, because the unsigned subtraction wraps.
    cycles = std::int64_t{static_cast<std::uint32_t>(sample->end_cycle - sample->start_cycle)};
  }
  if (auto done = statements.steps.add(id, std::int64_t{step.phase}, std::int64_t{step.epoch},
                                       std::int64_t{shape}, start, cycles);
      !done) {
    return std::unexpected(failed("profile_steps", done.error()));
  }
  return {};
}

// First comes the fast path by identity. On a miss, the metadata is interned and a content key is
// built from the kind byte, the sized operation and kernel, and the metadata entry ids. An unseen
// content key gets the next shape id and a `profile_step_shapes` row. Either way the identity is
// cached, holding the step's texts and metadata, for the next lookup.
PackageResult<std::uint32_t> TableWriter::shape_id(ProfileStatements& statements,
                                                   const ProfileStep& step) {
  const ShapeIdentity identity{step.operation.data(), step.kernel.data(), step.metadata.identity(),
                               step.kind};
  if (const auto found = recent_shapes_.find(identity); found != recent_shapes_.end()) {
    return found->second.id;
  }
  QUARN_TRY(intern_metadata(statements.entry, step.metadata));
  std::string metadata_text;
  text::append_numbers(metadata_text, entry_ids_);
  shape_key_.clear();
  shape_key_.push_back(static_cast<char>(step.kind));
  append_sized(shape_key_, step.operation);
  append_sized(shape_key_, step.kernel);
  shape_key_.append(metadata_text);
  auto known = shape_by_content_.find(shape_key_);
  if (known == shape_by_content_.end()) {
    // The shape id is the count of distinct shapes so far. Past the 32-bit range the write fails
    // instead of wrapping.
    const auto id = support::checked_narrow<std::uint32_t>(shape_by_content_.size());
    if (!id) return std::unexpected(failed("profile_step_shapes", "too many distinct shapes"));
    QUARN_TRY(insert(statements.shape, "profile_step_shapes", std::int64_t{*id},
                     step.operation.view(), std::string_view(to_string(step.kind)),
                     step.kernel.view(), std::string_view(metadata_text)));
    known = shape_by_content_.emplace(shape_key_, *id).first;
    shape_region_.push_back(region_of(step.metadata));
  }
  // The cache is cleared whole when full, not trimmed, which bounds memory. Steps seen before the
  // clear are then found again by content.
  if (recent_shapes_.size() >= RECENT_SHAPES) recent_shapes_.clear();
  recent_shapes_.emplace(identity,
                         HeldShape{step.operation, step.kernel, step.metadata, known->second});
  return known->second;
}

// Only the first entry named "semantic_region" counts. Regions get indexes in first-seen order. A
// new region starts with first at `UINT32_MAX` and last at 0, so the first step's phase sets both
// bounds in `write_step`.
std::optional<std::size_t> TableWriter::region_of(const ProfileMetadataList& metadata) {
  for (const ProfileMetadata& entry : metadata) {
    if (entry.name != "semantic_region") continue;
    const auto [found, added] = region_index_.try_emplace(entry.value, regions_.size());
    if (added) regions_.push_back({entry.value, UINT32_MAX, 0});
    return found->second;
  }
  return std::nullopt;
}

// Leaves in `entry_ids_` the id of each entry, in list order. A repeated name and value gets its
// existing id again. A new pair is inserted before it is remembered, so a failed insert leaves no
// id in the map without a row.
PackageResult<void> TableWriter::intern_metadata(sqlite::Statement& insert_entry,
                                                 const ProfileMetadataList& metadata) {
  entry_ids_.clear();
  for (const ProfileMetadata& entry : metadata) {
    const TextPairView key{entry.name, entry.value};
    auto found = entry_id_.find(key);
    if (found == entry_id_.end()) {
      const auto id = support::checked_narrow<std::uint32_t>(entry_id_.size());
      if (!id) {
        return std::unexpected(failed("profile_metadata_entries", "too many distinct entries"));
      }
      QUARN_TRY(insert(insert_entry, "profile_metadata_entries", std::int64_t{*id},
                       std::string_view(entry.name), std::string_view(entry.value)));
      found = entry_id_.emplace(TextPair{entry.name, entry.value}, *id).first;
    }
    entry_ids_.push_back(found->second);
  }
  return {};
}

// Prepared on the first `write_memory_tiles` and kept until `finish`, like the profile statements.
PackageResult<TableWriter::MemoryStatements*> TableWriter::memory_statements() {
  if (!memory_) {
    QUARN_TRY_ASSIGN(auto tile, prepare("INSERT INTO memory_tiles VALUES (?, ?, ?, ?, ?)"));
    auto regions = RegionRows::prepare(database_, "memory_region_rows");
    if (!regions) return std::unexpected(failed("memory_region_rows", regions.error()));
    QUARN_TRY_ASSIGN(auto name, prepare("INSERT INTO memory_region_names VALUES (?, ?, ?)"));
    memory_.emplace(MemoryStatements{std::move(tile), std::move(*regions), std::move(name)});
  }
  return &*memory_;
}

PackageResult<void> TableWriter::write_memory_tiles(
    std::span<const memory_profile::TileMemory> tiles) {
  QUARN_TRY_ASSIGN(MemoryStatements * statements, memory_statements());
  for (const memory_profile::TileMemory& tile : tiles) {
    QUARN_TRY(write_memory_tile(*statements, tile));
  }
  if (auto done = statements->regions.finish(); !done) {
    return std::unexpected(failed("memory_region_rows", done.error()));
  }
  QUARN_TRY(checkpoint("memory_tiles"));
  QUARN_TRY(checkpoint("memory_region_names"));
  return checkpoint("memory_region_rows");
}

PackageResult<void> TableWriter::write_memory_tile(MemoryStatements& statements,
                                                   const memory_profile::TileMemory& tile) {
  // The tile row holds its position, both tile numbers, the id of its first region and the region
  // count. Region ids run on across tiles and calls.
  QUARN_TRY(insert(statements.tile, "memory_tiles", next_memory_tile_++,
                   std::int64_t{tile.logical_tile}, std::int64_t{tile.physical_tile},
                   next_memory_region_, static_cast<std::int64_t>(tile.regions.size())));
  for (const memory_profile::MemoryRegion& region : tile.regions) {
    QUARN_TRY_ASSIGN(const std::int64_t name, region_name_id(statements.name, region));
    OptionalInteger tensor;
    if (region.tensor) tensor = stored(*region.tensor);
    if (auto done = statements.regions.add(next_memory_region_++, std::int64_t{region.address},
                                           std::int64_t{region.size}, name, tensor,
                                           stored(region.live_from), stored(region.live_until));
        !done) {
      return std::unexpected(failed("memory_region_rows", done.error()));
    }
  }
  return {};
}

// Interns the pair of category and name the same way metadata entries are interned. Lookup goes
// through a view, and the pair is copied only when it is new.
PackageResult<std::int64_t> TableWriter::region_name_id(sqlite::Statement& insert_name,
                                                        const memory_profile::MemoryRegion& r) {
  const TextPairView key{r.category, r.name};
  auto found = region_name_id_.find(key);
  if (found == region_name_id_.end()) {
    const auto id = support::checked_narrow<std::uint32_t>(region_name_id_.size());
    if (!id) return std::unexpected(failed("memory_region_names", "too many distinct names"));
    QUARN_TRY(insert(insert_name, "memory_region_names", std::int64_t{*id},
                     std::string_view(r.category), std::string_view(r.name)));
    found = region_name_id_.emplace(TextPair{r.category, r.name}, *id).first;
  }
  return std::int64_t{found->second};
}

}  // namespace quarn::package
