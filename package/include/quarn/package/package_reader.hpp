// Reading an application package without loading it whole: a reader opens the package once and
// answers from it piece by piece, each piece with memory bounded by one tile.
//
//   auto reader = PackageReader::open("encoder.quarn");
//   if (!reader) ...reader.error().message...
//   const PackageSummary& summary = reader->summary();          // counts, clock, memory window
//   auto bindings = reader->bindings();
//   auto done = reader->for_each_memory_tile(
//       [&](memory_profile::TileMemory tile) -> PackageResult<void> { ...; return {}; });
//   done = reader->for_each_profile_tile([&](TileProfile tile) -> PackageResult<void> { ... });
//
// It reads schema versions 1 and 2. Every value is checked as it is read: a package that is not
// a package, is truncated, is corrupt, or whose rows point at rows that do not exist is refused
// with one line naming the file and, for a damaged value, the table, the column and the row. A
// visitor's error stops the walk and is returned as it is. `read_all` reads the whole package
// (what `read_application_package` gives). One reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn/package/application_package.hpp"

namespace quarn::package {

// What a package holds, counted without reading its rows.
struct PackageSummary {
  std::int64_t schema_version = 0;
  std::uint64_t clock_hz = 0;
  std::uint32_t memory_base = 0;
  std::uint32_t memory_size = 0;
  bool simulated_samples = false;
  std::size_t bindings = 0;
  std::size_t binding_slices = 0;
  // Lists of profile steps, and the steps in them.
  std::size_t step_lists = 0;
  std::size_t listed_steps = 0;
  // Tiles of the profile report, and their samples.
  std::size_t sample_tiles = 0;
  std::size_t samples = 0;
  std::size_t memory_tiles = 0;
  std::size_t memory_regions = 0;
  friend bool operator==(const PackageSummary&, const PackageSummary&) = default;
};

// The four host binding lists.
struct PackageBindings {
  std::vector<Binding> outputs;
  std::vector<Binding> host_weights;
  std::vector<Binding> host_inputs;
  std::vector<Binding> host_outputs;
  friend bool operator==(const PackageBindings&, const PackageBindings&) = default;
};

// One tile of the profile report without its samples.
struct SampleTileSummary {
  std::uint32_t physical_tile = 0;
  std::size_t samples = 0;
  friend bool operator==(const SampleTileSummary&, const SampleTileSummary&) = default;
};

// A half-open range [first, second) of phase indices.
using PhaseRange = std::pair<std::uint32_t, std::uint32_t>;

// Which samples `for_each_profile_tile` reads: all by default.
struct SampleSelection {
  // Only the report's tiles at these positions (ascending; the report's order).
  std::optional<std::vector<std::size_t>> tiles;
  // Only the samples whose step's phase lies in one of these ranges.
  std::optional<std::vector<PhaseRange>> phases;

  // True when `phases` keeps `phase`.
  [[nodiscard]] bool selects_phase(std::uint32_t phase) const;
  // The smallest range holding every phase `phases` keeps ([0, 0) when it keeps none).
  [[nodiscard]] PhaseRange phase_bounds() const;
};

// One selected tile of the profile report with its samples' readings only.
struct TileCycles {
  std::uint32_t physical_tile = 0;
  // (start_cycle, end_cycle) of each selected sample, in order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> cycles;
  friend bool operator==(const TileCycles&, const TileCycles&) = default;
};

// What every step of one shape shares that a walk of readings needs.
struct StepShape {
  ProfileStepKind kind = ProfileStepKind::Exchange;
  ProfileMetadataList metadata;
};

// One sample's reading with its step named by phase and shape only.
struct StepReading {
  std::uint32_t phase = 0;
  // An index into the tile's `shapes`.
  std::uint32_t shape = 0;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  friend bool operator==(const StepReading&, const StepReading&) = default;
};

// One tile of the profile report as the readings of its samples, in order.
struct TileReadings {
  std::uint32_t physical_tile = 0;
  std::vector<StepReading> readings;
  // The reader's shapes, valid until the next tile is handed over; every shape a reading names
  // is filled in.
  std::span<const StepShape> shapes;
};

// The phases a semantic region's steps lie in.
struct SemanticRegionPhases {
  std::string name;
  std::uint32_t first_phase = 0;
  std::uint32_t last_phase = 0;
  friend bool operator==(const SemanticRegionPhases&, const SemanticRegionPhases&) = default;
};

class PackageReader {
 public:
  template <typename Record>
  using Visitor = std::function<PackageResult<void>(Record record)>;

  // Opens the package at `path` and checks its header, identity, version, structure and tile
  // tables.
  [[nodiscard]] static PackageResult<PackageReader> open(const std::filesystem::path& path);
  PackageReader(PackageReader&&) noexcept;
  PackageReader& operator=(PackageReader&&) noexcept;
  ~PackageReader();

  [[nodiscard]] const PackageSummary& summary() const;
  [[nodiscard]] PackageResult<PackageBindings> bindings();
  // The report's tiles in order, with their sample counts.
  [[nodiscard]] const std::vector<SampleTileSummary>& sample_tiles() const;

  // Each memory tile in order, regions included.
  [[nodiscard]] PackageResult<void> for_each_memory_tile(
      const Visitor<memory_profile::TileMemory>& visit);
  // Each list of profile steps in order.
  [[nodiscard]] PackageResult<void> for_each_step_list(const Visitor<ProfileTileSteps>& visit);
  // Each selected tile of the profile report in order, with its selected samples.
  [[nodiscard]] PackageResult<void> for_each_profile_tile(const Visitor<TileProfile>& visit,
                                                          const SampleSelection& selection = {});

  // The same tiles and samples with their readings only: no step is read, which is cheaper.
  [[nodiscard]] PackageResult<void> for_each_tile_cycles(const Visitor<TileCycles>& visit,
                                                         const SampleSelection& selection = {});
  // Every tile of the profile report in order, each sample as its step's phase and shape with its
  // readings: the texts, epoch and local index of a step are not read, and a shape's kind and
  // metadata are read once, which makes this the cheapest walk that still tells steps apart.
  [[nodiscard]] PackageResult<void> for_each_tile_readings(const Visitor<TileReadings>& visit);
  // Each semantic region named by the steps' "semantic_region" entries, with the first and last
  // phase of its steps, ordered by first phase.
  [[nodiscard]] PackageResult<std::vector<SemanticRegionPhases>> semantic_regions();

  // The whole package.
  [[nodiscard]] PackageResult<ApplicationPackage> read_all();

  struct Source;

 private:
  explicit PackageReader(std::unique_ptr<Source> source);
  std::unique_ptr<Source> source_;
};

}  // namespace quarn::package
