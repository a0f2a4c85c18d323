// The check that a memory profile holds no two regions of one tile that share bytes while both
// are live, for the workload and tool tests.
#pragma once

#include <cstddef>

#include "quarn/package/memory_profile.hpp"
#include "quarn/runtime/placement/ranges.hpp"

namespace quarn::workload::testing {

// Pairs of regions of `tile` that overlap in address and live range. Only an alias and what it
// aliases, or a staging allocation and the transfer that stages into it (the same tensor), may
// share bytes. The regions are sorted by address, as the memory profile lists them.
inline std::size_t overlapping_live_regions(const package::memory_profile::TileMemory& tile) {
  std::size_t overlaps = 0;
  const auto& regions = tile.regions;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    for (std::size_t j = i + 1; j < regions.size(); ++j) {
      const auto& a = regions[i];
      const auto& b = regions[j];
      if (b.address >= a.address + a.size) break;
      if (a.category == package::memory_profile::HOME_ALIAS_CATEGORY ||
          b.category == package::memory_profile::HOME_ALIAS_CATEGORY || a.tensor == b.tensor) {
        continue;
      }
      if (a.live_from < b.live_until && b.live_from < a.live_until &&
          runtime::ranges_overlap(a.address, a.address + a.size, b.address, b.address + b.size)) {
        ++overlaps;
      }
    }
  }
  return overlaps;
}

}  // namespace quarn::workload::testing
