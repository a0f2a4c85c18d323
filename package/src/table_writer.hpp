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
                                           std::uint32_t memory_size, bool simulated_samples);

  // The four binding lists in storage order (see `schema::BINDING_ROLES`).
  [[nodiscard]] PackageResult<void> write_bindings(
      std::span<const std::vector<Binding>* const, 4> lists);

  // Appends step lists and sampled tiles after those of earlier calls: list positions, step ids,
  // sample tile positions and sample numbers continue. A sampled tile whose samples are, in
  // order, the steps at the start of a list of the same physical tile given in the same call
  // (each list serving one sampled tile) keeps its readings in that list's step rows; any other
  // sampled tile's steps are stored as steps of no list. The package reads back the same either
  // way.
  [[nodiscard]] PackageResult<void> write_profile(std::span<const ProfileTileSteps> profile_steps,
                                                  std::span<const TileProfile> tiles);

  // Appends tiles after those of earlier calls; positions and region ids continue.
  [[nodiscard]] PackageResult<void> write_memory_tiles(
      std::span<const memory_profile::TileMemory> tiles);

 private:
  using OptionalInteger = std::optional<std::int64_t>;
  // id, phase, epoch, shape, start_cycle, cycles.
  using StepRows = RowBatch<std::int64_t, std::int64_t, std::int64_t, std::int64_t, OptionalInteger,
                            OptionalInteger>;
  // id, address, size, name, tensor, live_from, live_until.
  using RegionRows = RowBatch<std::int64_t, std::int64_t, std::int64_t, std::int64_t,
                              OptionalInteger, std::int64_t, std::int64_t>;

  // The statements of the profile tables, which are filled over several calls.
  struct ProfileStatements {
    sqlite::Statement step_tile;
    StepRows steps;
    sqlite::Statement local_index;
    sqlite::Statement sample_tile;
    sqlite::Statement shape;
    sqlite::Statement entry;
  };
  // The statements of the memory tables.
  struct MemoryStatements {
    sqlite::Statement tile;
    RegionRows regions;
    sqlite::Statement name;
  };

  [[nodiscard]] PackageError failed(std::string_view what, std::string_view message) const;
  [[nodiscard]] PackageResult<void> execute(std::string_view sql);
  [[nodiscard]] PackageResult<sqlite::Statement> prepare(std::string_view sql);
  [[nodiscard]] PackageResult<void> checkpoint(std::string_view stage);
  [[nodiscard]] PackageResult<ProfileStatements*> profile_statements();
  [[nodiscard]] PackageResult<MemoryStatements*> memory_statements();

  // Binds `values` to parameters 1, 2, ... and runs the statement once.
  template <typename... Values>
  [[nodiscard]] PackageResult<void> insert(sqlite::Statement& statement, std::string_view table,
                                           const Values&... values);

  // For each list of the call, the sampled tile whose readings its step rows keep, if any.
  [[nodiscard]] static std::vector<std::optional<std::size_t>> pair_samples(
      std::span<const ProfileTileSteps> profile_steps, std::span<const TileProfile> tiles);
  [[nodiscard]] PackageResult<void> write_list(ProfileStatements& statements,
                                               const ProfileTileSteps& list,
                                               const TileProfile* sampled);
  [[nodiscard]] PackageResult<void> write_sampled_tile(ProfileStatements& statements,
                                                       const TileProfile& tile,
                                                       std::optional<std::int64_t> first_step);
  // One step row with `id`; `position` is the step's place in its list or sampled tile.
  [[nodiscard]] PackageResult<void> write_step(ProfileStatements& statements,
                                               const ProfileStep& step, std::size_t position,
                                               const CycleSample* sample);
  [[nodiscard]] PackageResult<void> write_memory_tile(MemoryStatements& statements,
                                                      const memory_profile::TileMemory& tile);

  // The id of the step's shape, inserting the shape and its new metadata entries on first sight.
  [[nodiscard]] PackageResult<std::uint32_t> shape_id(ProfileStatements& statements,
                                                      const ProfileStep& step);
  // Fills `entry_ids_` with the ids of `metadata` in order, inserting new entries.
  [[nodiscard]] PackageResult<void> intern_metadata(sqlite::Statement& insert_entry,
                                                    const ProfileMetadataList& metadata);
  [[nodiscard]] PackageResult<std::int64_t> region_name_id(sqlite::Statement& insert_name,
                                                           const memory_profile::MemoryRegion& r);

  sqlite::Database& database_;
  const PackageWriteOptions& options_;
  std::string path_;

  // Text interning: the id of every (name, value) entry and every (category, name) pair seen
  // (the keys own their texts; lookups go by views of the texts at hand).
  using TextPair = std::pair<std::string, std::string>;
  using TextPairView = std::pair<std::string_view, std::string_view>;
  struct TextPairHash {
    using is_transparent = void;
    std::size_t operator()(const TextPairView& key) const noexcept {
      const std::size_t name = std::hash<std::string_view>{}(key.first);
      return name ^ (std::hash<std::string_view>{}(key.second) + 0x9E3779B97F4A7C15ull +
                     (name << 6) + (name >> 2));
    }
    std::size_t operator()(const TextPair& key) const noexcept {
      return (*this)(TextPairView{key.first, key.second});
    }
  };
  struct TextPairEqual {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
      return std::string_view(a.first) == std::string_view(b.first) &&
             std::string_view(a.second) == std::string_view(b.second);
    }
  };
  using TextPairIds = std::unordered_map<TextPair, std::uint32_t, TextPairHash, TextPairEqual>;
  TextPairIds entry_id_;
  TextPairIds region_name_id_;
  std::vector<std::uint32_t> entry_ids_;
  // Step shapes by content (kind, operation, kernel and entry ids, each length-prefixed), and by
  // the identity of the shared texts and list of steps seen lately: steps copied from one
  // builder share them, so most steps are found without reading their texts. The recent steps'
  // texts and lists are held, so that no identity is reused while it is a key.
  std::unordered_map<std::string, std::uint32_t> shape_by_content_;
  struct ShapeIdentity {
    const void* operation;
    const void* kernel;
    const void* metadata;
    ProfileStepKind kind;
    friend bool operator==(const ShapeIdentity&, const ShapeIdentity&) = default;
  };
  struct ShapeIdentityHash {
    std::size_t operator()(const ShapeIdentity& key) const noexcept;
  };
  struct HeldShape {
    SharedText operation;
    SharedText kernel;
    ProfileMetadataList metadata;
    std::uint32_t id = 0;
  };
  std::unordered_map<ShapeIdentity, HeldShape, ShapeIdentityHash> recent_shapes_;
  std::string shape_key_;

  // The semantic region of each shape (by shape id), and each region's phases.
  struct RegionPhases {
    std::string name;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
  };
  std::vector<std::optional<std::size_t>> shape_region_;
  std::vector<RegionPhases> regions_;
  std::unordered_map<std::string, std::size_t> region_index_;
  [[nodiscard]] PackageResult<void> write_regions();
  // The region a shape's metadata names, first seen now or before.
  [[nodiscard]] std::optional<std::size_t> region_of(const ProfileMetadataList& metadata);

  std::optional<ProfileStatements> profile_;
  std::int64_t next_step_list_ = 0;
  std::int64_t next_step_id_ = 0;
  std::int64_t next_sample_tile_ = 0;
  std::int64_t next_sample_ = 0;
  std::optional<MemoryStatements> memory_;
  std::int64_t next_memory_tile_ = 0;
  std::int64_t next_memory_region_ = 0;
};

}  // namespace quarn::package
