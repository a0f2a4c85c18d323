// Filling a package's tables (see table_writer.hpp). Every part appends after what earlier calls
// wrote, so ids and positions continue from call to call and a producer may hand its parts over
// in pieces. The large tables (steps, samples, memory regions) go through `RowBatch`; metadata
// entries are interned, so that every distinct (name, value) pair is stored once and a step
// refers to its entries by id. Each table reports to the test hook once it is filled.
#include "table_writer.hpp"

#include <algorithm>

#include "package_messages.hpp"
#include "package_text.hpp"
#include "quarn/support/narrow.hpp"
#include "quarn/support/try.hpp"
#include "schema.hpp"

namespace quarn::package {

using schema::stored;

PackageError TableWriter::failed(std::string_view what, std::string_view message) const {
  return messages::write_failure(path_, what, message);
}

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

PackageResult<void> TableWriter::checkpoint(std::string_view stage) {
  if (options_.checkpoint) return options_.checkpoint(stage);
  return {};
}

template <typename... Values>
PackageResult<void> TableWriter::insert(sqlite::Statement& statement, std::string_view table,
                                        const Values&... values) {
  auto bound = bind_values(statement, 1, values...);
  if (bound) bound = statement.run();
  if (!bound) return std::unexpected(failed(table, bound.error()));
  return {};
}

PackageResult<void> TableWriter::begin() {
  QUARN_TRY(execute("BEGIN"));
  for (const auto sql : schema::statements()) QUARN_TRY(execute(sql));
  return {};
}

PackageResult<void> TableWriter::finish(std::uint64_t clock_hz, std::uint32_t memory_base,
                                        std::uint32_t memory_size) {
  memory_tile_.reset();
  memory_regions_.reset();
  profile_.reset();
  QUARN_TRY_ASSIGN(auto statement, prepare("INSERT INTO package_info VALUES (?, ?, ?, ?)"));
  QUARN_TRY(insert(statement, "package_info", PACKAGE_SCHEMA_VERSION, stored(clock_hz),
                   std::int64_t{memory_base}, std::int64_t{memory_size}));
  QUARN_TRY(checkpoint("package_info"));
  return execute("COMMIT");
}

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

PackageResult<TableWriter::ProfileStatements*> TableWriter::profile_statements() {
  if (!profile_) {
    QUARN_TRY_ASSIGN(auto step_tile, prepare("INSERT INTO profile_step_tiles VALUES (?, ?)"));
    auto step = StepRows::prepare(database_, "profile_steps");
    if (!step) return std::unexpected(failed("profile_steps", step.error()));
    QUARN_TRY_ASSIGN(auto sample_tile, prepare("INSERT INTO profile_sample_tiles VALUES (?, ?)"));
    auto sample = SampleRows::prepare(database_, "profile_samples");
    if (!sample) return std::unexpected(failed("profile_samples", sample.error()));
    QUARN_TRY_ASSIGN(auto entry, prepare("INSERT INTO profile_metadata_entries VALUES (?, ?, ?)"));
    profile_.emplace(ProfileStatements{std::move(step_tile), std::move(*step),
                                       std::move(sample_tile), std::move(*sample),
                                       std::move(entry)});
  }
  return &*profile_;
}

PackageResult<void> TableWriter::write_profile(std::span<const ProfileTileSteps> profile_steps,
                                               std::span<const TileProfile> tiles) {
  QUARN_TRY_ASSIGN(ProfileStatements * statements, profile_statements());
  QUARN_TRY_ASSIGN(const ListedSteps listed, write_step_lists(*statements, profile_steps));
  QUARN_TRY(checkpoint("profile_step_tiles"));
  QUARN_TRY(write_sampled_tiles(*statements, profile_steps, listed, tiles));
  // The rows refer to texts of this call's steps: every row is in before the call returns.
  if (auto done = statements->steps.finish(); !done) {
    return std::unexpected(failed("profile_steps", done.error()));
  }
  if (auto done = statements->samples.finish(); !done) {
    return std::unexpected(failed("profile_samples", done.error()));
  }
  QUARN_TRY(checkpoint("profile_metadata_entries"));
  QUARN_TRY(checkpoint("profile_steps"));
  QUARN_TRY(checkpoint("profile_sample_tiles"));
  return checkpoint("profile_samples");
}

// Steps of the lists get ids in list order.
PackageResult<TableWriter::ListedSteps> TableWriter::write_step_lists(
    ProfileStatements& statements, std::span<const ProfileTileSteps> profile_steps) {
  ListedSteps listed;
  listed.first_step_id.resize(profile_steps.size());
  for (std::size_t k = 0; k < profile_steps.size(); ++k) {
    const ProfileTileSteps& list = profile_steps[k];
    listed.list_of_tile.emplace(list.physical_tile, k);
    const std::int64_t position = next_step_list_++;
    QUARN_TRY(insert(statements.step_tile, "profile_step_tiles", position,
                     std::int64_t{list.physical_tile}));
    listed.first_step_id[k] = next_step_id_;
    for (const ProfileStep& step : list.steps) {
      QUARN_TRY(insert_step(statements, next_step_id_++, position, step));
    }
  }
  return listed;
}

PackageResult<void> TableWriter::write_sampled_tiles(
    ProfileStatements& statements, std::span<const ProfileTileSteps> profile_steps,
    const ListedSteps& listed, std::span<const TileProfile> tiles) {
  for (const TileProfile& tile : tiles) {
    const std::int64_t position = next_sample_tile_++;
    QUARN_TRY(insert(statements.sample_tile, "profile_sample_tiles", position,
                     std::int64_t{tile.physical_tile}));
    const auto found = listed.list_of_tile.find(tile.physical_tile);
    const ProfileTileSteps* list =
        found == listed.list_of_tile.end() ? nullptr : &profile_steps[found->second];
    for (std::size_t index = 0; index < tile.samples.size(); ++index) {
      const CycleSample& taken = tile.samples[index];
      std::int64_t reference = 0;
      if (list != nullptr && index < list->steps.size() && list->steps[index] == taken.step) {
        reference = listed.first_step_id[found->second] + static_cast<std::int64_t>(index);
      } else {
        reference = next_step_id_++;
        QUARN_TRY(insert_step(statements, reference, std::nullopt, taken.step));
      }
      if (auto done = statements.samples.add(next_sample_id_++, position, reference,
                                             std::int64_t{taken.start_cycle},
                                             std::int64_t{taken.end_cycle});
          !done) {
        return std::unexpected(failed("profile_samples", done.error()));
      }
    }
  }
  return {};
}

PackageResult<void> TableWriter::write_memory_tiles(
    std::span<const memory_profile::TileMemory> tiles) {
  if (!memory_tile_) {
    QUARN_TRY_ASSIGN(auto tile, prepare("INSERT INTO memory_tiles VALUES (?, ?, ?)"));
    auto regions = RegionRows::prepare(database_, "memory_regions");
    if (!regions) return std::unexpected(failed("memory_regions", regions.error()));
    memory_tile_ = std::move(tile);
    memory_regions_.emplace(std::move(*regions));
  }
  for (const memory_profile::TileMemory& tile : tiles) QUARN_TRY(write_memory_tile(tile));
  // The regions refer to texts of `tiles`: every row is in before the call returns.
  if (auto done = memory_regions_->finish(); !done) {
    return std::unexpected(failed("memory_regions", done.error()));
  }
  QUARN_TRY(checkpoint("memory_tiles"));
  return checkpoint("memory_regions");
}

PackageResult<void> TableWriter::write_memory_tile(const memory_profile::TileMemory& tile) {
  const auto tile_position = next_memory_tile_++;
  QUARN_TRY(insert(*memory_tile_, "memory_tiles", tile_position, std::int64_t{tile.logical_tile},
                   std::int64_t{tile.physical_tile}));
  for (const memory_profile::MemoryRegion& piece : tile.regions) {
    std::optional<std::int64_t> tensor;
    if (piece.tensor) tensor = stored(*piece.tensor);
    if (auto done =
            memory_regions_->add(next_memory_region_++, tile_position, std::int64_t{piece.address},
                                 std::int64_t{piece.size}, std::string_view(piece.category),
                                 std::string_view(piece.name), tensor, stored(piece.live_from),
                                 stored(piece.live_until));
        !done) {
      return std::unexpected(failed("memory_regions", done.error()));
    }
  }
  return {};
}

PackageResult<void> TableWriter::intern_metadata(sqlite::Statement& insert_entry,
                                                 const std::vector<ProfileMetadata>& metadata) {
  entry_ids_.clear();
  for (const ProfileMetadata& entry : metadata) {
    const EntryView key{entry.name, entry.value};
    auto found = entry_id_.find(key);
    if (found == entry_id_.end()) {
      const auto id = support::checked_narrow<std::uint32_t>(entry_id_.size());
      if (!id) {
        return std::unexpected(failed("profile_metadata_entries", "too many distinct entries"));
      }
      QUARN_TRY(insert(insert_entry, "profile_metadata_entries", std::int64_t{*id},
                       std::string_view(entry.name), std::string_view(entry.value)));
      found = entry_id_.emplace(EntryKey{entry.name, entry.value}, *id).first;
    }
    entry_ids_.push_back(found->second);
  }
  return {};
}

PackageResult<void> TableWriter::insert_step(ProfileStatements& statements, std::int64_t id,
                                             std::optional<std::int64_t> tile_position,
                                             const ProfileStep& step) {
  QUARN_TRY(intern_metadata(statements.entry, step.metadata));
  std::string metadata_text;
  text::append_numbers(metadata_text, entry_ids_);
  auto done = statements.steps.add(id, tile_position, std::int64_t{step.local_index},
                                   std::int64_t{step.phase}, std::int64_t{step.epoch},
                                   std::string_view(step.operation), to_string(step.kind),
                                   std::string_view(step.kernel), std::move(metadata_text));
  if (!done) return std::unexpected(failed("profile_steps", done.error()));
  return {};
}

}  // namespace quarn::package
