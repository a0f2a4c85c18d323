// Half-open address ranges [start, end): the end of a range in 32-bit tile addresses, and the
// sorted union of a list of ranges.
//
// Tile addresses are 32-bit, but an address plus a size may pass 2^32 - 1 on bad input.
// `saturating_end` holds such an end as the last address, which every range test of the 32-bit
// space answers as 2^32 would. Several placement steps reduce a list of occupied or placed
// (start, end) ranges to its sorted union, where ranges that overlap or only touch become one;
// `merge_ranges` is that one step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace quarn::support {

// min(start + length, 2^32 - 1), without overflow for any length.
[[nodiscard]] constexpr std::uint32_t saturating_end(std::uint32_t start, std::uint64_t length) {
  constexpr std::uint32_t LAST = UINT32_MAX;
  return length >= LAST - start ? LAST : static_cast<std::uint32_t>(start + length);
}

// Sorts `ranges` by (start, end) and merges every range whose start is not above the previous
// end (overlapping or touching) into it. Returns the merged list, ascending and disjoint.
template <typename Address>
[[nodiscard]] std::vector<std::pair<Address, Address>> merge_ranges(
    std::vector<std::pair<Address, Address>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<Address, Address>> merged;
  merged.reserve(ranges.size());
  for (const auto& range : ranges) {
    if (!merged.empty() && merged.back().second >= range.first) {
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

}  // namespace quarn::support
