// The busiest phase of a tile's memory map.
#pragma once

#include <cstdint>

#include "quarn/package/memory_profile.hpp"

namespace quarn::analysis {

// The most bytes a tile's live regions cover at once, and the first phase where that is reached.
struct PeakUse {
  std::uint64_t bytes = 0;
  std::uint64_t phase = 0;
  friend bool operator==(const PeakUse&, const PeakUse&) = default;
};

// The peak of `tile`: over the phases, the bytes covered by the regions live in the phase
// (`live_from` <= phase < `live_until`; a byte several regions share, like an alias and its
// source, counts once). Regions without bytes or phases count nothing; a tile with none gives
// {0, 0}. O(n log n) in the number of regions.
[[nodiscard]] PeakUse peak_use(const package::memory_profile::TileMemory& tile);

}  // namespace quarn::analysis
