// Filling the tables of one package inside one transaction, part by part: the bindings once, the
// memory tiles and the profile tiles in any number of calls each, then `finish` with the one row
// of `package_info`. `PackageWriter` owns the file and the connection and drives this class.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/package/application_package.hpp"
#include "row_batch.hpp"
#include "sqlite.hpp"

namespace quarn::package {

class TableWriter {
 public:
  // `path` is the package's path as messages show it.
  TableWriter(sqlite::Database& database, const PackageWriteOptions& options, std::string path)
      : database_(database), options_(options), path_(std::move(path)) {}

  // Opens the transaction and creates every table.
  [[nodiscard]] PackageResult<void> begin();

  // The one row of `package_info`, then the end of the transaction. Every statement is
  // finalised, so that the connection can close.
  [[nodiscard]] PackageResult<void> finish(std::uint64_t clock_hz, std::uint32_t memory_base,
                                           std::uint32_t memory_size);

  // The four binding lists in storage order (see `schema::BINDING_ROLES`).
  [[nodiscard]] PackageResult<void> write_bindings(
      std::span<const std::vector<Binding>* const, 4> lists);

  // Appends step lists and sampled tiles after those of earlier calls: list positions, step ids,
  // sample tile positions and sample ids continue. A sample refers to the listed step at its
  // index in the first list of its physical tile given in the same call when the two steps are
  // equal; any other sample's step is stored as a step of no list. The package reads back the
  // same either way.
  [[nodiscard]] PackageResult<void> write_profile(std::span<const ProfileTileSteps> profile_steps,
                                                  std::span<const TileProfile> tiles);

  // Appends tiles after those of earlier calls; positions and region ids continue.
  [[nodiscard]] PackageResult<void> write_memory_tiles(
      std::span<const memory_profile::TileMemory> tiles);

 private:
  using StepRows =
      RowBatch<std::int64_t, std::optional<std::int64_t>, std::int64_t, std::int64_t, std::int64_t,
               std::string_view, std::string, std::string_view, std::string>;
  using SampleRows = RowBatch<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
  using RegionRows =
      RowBatch<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::string_view,
               std::string_view, std::optional<std::int64_t>, std::int64_t, std::int64_t>;

  // The statements of the profile tables, which are filled over several calls.
  struct ProfileStatements {
    sqlite::Statement step_tile;
    StepRows steps;
    sqlite::Statement sample_tile;
    SampleRows samples;
    sqlite::Statement entry;
  };

  // Where the listed steps of one `write_profile` call went: the id of each list's first step,
  // and the list of each physical tile (the first one given).
  struct ListedSteps {
    std::vector<std::int64_t> first_step_id;
    std::unordered_map<std::uint32_t, std::size_t> list_of_tile;
  };

  [[nodiscard]] PackageError failed(std::string_view what, std::string_view message) const;
  [[nodiscard]] PackageResult<void> execute(std::string_view sql);
  [[nodiscard]] PackageResult<sqlite::Statement> prepare(std::string_view sql);
  [[nodiscard]] PackageResult<void> checkpoint(std::string_view stage);
  [[nodiscard]] PackageResult<ProfileStatements*> profile_statements();

  // Binds `values` to parameters 1, 2, ... and runs the statement once.
  template <typename... Values>
  [[nodiscard]] PackageResult<void> insert(sqlite::Statement& statement, std::string_view table,
                                           const Values&... values);

  [[nodiscard]] PackageResult<ListedSteps> write_step_lists(
      ProfileStatements& statements, std::span<const ProfileTileSteps> profile_steps);
  [[nodiscard]] PackageResult<void> write_sampled_tiles(
      ProfileStatements& statements, std::span<const ProfileTileSteps> profile_steps,
      const ListedSteps& listed, std::span<const TileProfile> tiles);
  [[nodiscard]] PackageResult<void> write_memory_tile(const memory_profile::TileMemory& tile);

  // Gives each distinct metadata entry an id, inserting it on first sight, and fills
  // `entry_ids_` with the ids of `metadata` in order.
  [[nodiscard]] PackageResult<void> intern_metadata(sqlite::Statement& insert_entry,
                                                    const std::vector<ProfileMetadata>& metadata);
  [[nodiscard]] PackageResult<void> insert_step(ProfileStatements& statements, std::int64_t id,
                                                std::optional<std::int64_t> tile_position,
                                                const ProfileStep& step);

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

}  // namespace quarn::package
