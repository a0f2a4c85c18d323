// What a `PackageReader` reads through: one open package of a known schema version. The bindings
// and the package's information read the same in every version; the profile and memory tables
// differ, so each version has a source of its own (source_v1.cpp, source_v2.cpp).
#pragma once

#include <memory>
#include <string>

#include "quarn/package/package_reader.hpp"
#include "row_reader.hpp"
#include "sqlite.hpp"

namespace quarn::package {

struct PackageReader::Source {
  template <typename Record>
  using Visitor = PackageReader::Visitor<Record>;

  Source(sqlite::Database opened, std::string path)
      : database(std::move(opened)), rows(database, std::move(path)) {}
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  virtual ~Source() = default;

  // Reads the counts and tile tables into `summary` and `sample_tiles`, checking them.
  [[nodiscard]] virtual PackageResult<void> load() = 0;
  [[nodiscard]] virtual PackageResult<void> for_each_memory_tile(
      const Visitor<memory_profile::TileMemory>& visit) = 0;
  [[nodiscard]] virtual PackageResult<void> for_each_step_list(
      const Visitor<ProfileTileSteps>& visit) = 0;
  [[nodiscard]] virtual PackageResult<void> for_each_profile_tile(
      const Visitor<TileProfile>& visit, const SampleSelection& selection) = 0;
  [[nodiscard]] virtual PackageResult<void> for_each_tile_cycles(
      const Visitor<TileCycles>& visit, const SampleSelection& selection) = 0;
  // Every (phase, region name) pair of a step with a "semantic_region" entry, in any order and
  // with repeats; `take` is called for each.
  [[nodiscard]] virtual PackageResult<void> for_each_region_phase(
      const std::function<void(std::uint32_t phase, std::string_view region)>& take) = 0;

  // The same in every version.
  [[nodiscard]] PackageResult<PackageBindings> read_bindings();
  // The counts of the binding tables.
  [[nodiscard]] PackageResult<void> count_bindings();

  sqlite::Database database;
  RowReader rows;
  PackageSummary summary;
  std::vector<SampleTileSummary> sample_tiles;
};

// The sources of the versions, for a package whose identity and version have been checked.
[[nodiscard]] std::unique_ptr<PackageReader::Source> version1_source(sqlite::Database database,
                                                                     std::string path);
// Versions 2 and 3 differ only in their step rows: one source reads both.
[[nodiscard]] std::unique_ptr<PackageReader::Source> version2_source(sqlite::Database database,
                                                                     std::string path,
                                                                     std::int64_t version);

// Whether `selection` keeps the report's tile at `position`; `next` walks its tile list along.
[[nodiscard]] bool tile_selected(const SampleSelection& selection, std::size_t position,
                                 std::size_t& next);

// The text of a step kind read back; nothing for an unknown text.
[[nodiscard]] std::optional<ProfileStepKind> step_kind(std::string_view text);

}  // namespace quarn::package
