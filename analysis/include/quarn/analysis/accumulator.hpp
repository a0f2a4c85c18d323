// The load-balance analysis, built from a package's per-tile records one tile at a time, so that
// it needs no more than the figures themselves in memory (a reader may hand over the memory
// profile and the profile tile by tile, from a device run or from the cycle model alike):
//
//   Accumulator accumulator;
//   for (each memory tile) QUARN_TRY(accumulator.add_memory_tile(tile));
//   for (each profile tile) QUARN_TRY(accumulator.add_profile_tile(tile));   // any order
//   Analysis analysis = std::move(accumulator).finish();
//
// The figures are defined in figures.hpp. The result does not depend on the order in which tiles
// are added.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "quarn/analysis/error.hpp"
#include "quarn/analysis/figures.hpp"
#include "quarn/package/memory_profile.hpp"
#include "quarn/package/package_reader.hpp"
#include "quarn/package/profile.hpp"

namespace quarn::analysis {

class Accumulator {
 public:
  Accumulator();
  Accumulator(Accumulator&&) noexcept;
  Accumulator& operator=(Accumulator&&) noexcept;
  ~Accumulator();

  // The peak use of one tile's memory map. Fails with "physical tile {} has two memory maps" when
  // a memory tile with the same physical tile came before.
  [[nodiscard]] std::expected<void, AnalysisError> add_memory_tile(
      const package::memory_profile::TileMemory& tile);
  // The samples of one tile. Fails with "physical tile {} is profiled twice" when a profile tile
  // with the same physical tile came before.
  [[nodiscard]] std::expected<void, AnalysisError> add_profile_tile(
      const package::TileProfile& tile);
  // The same for a tile given as readings, whose steps are named by shape (a reader's cheapest
  // walk). Throws std::logic_error "a reading names a shape the tile lacks" when a reading's
  // shape is outside `tile.shapes`.
  [[nodiscard]] std::expected<void, AnalysisError> add_tile_readings(
      const package::TileReadings& tile);
  // The peak use of the memory tile added for `physical_tile`; nothing when none was added.
  [[nodiscard]] std::optional<PeakUse> peak(std::uint32_t physical_tile) const;
  // The figures of everything added.
  [[nodiscard]] Analysis finish() &&;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace quarn::analysis
