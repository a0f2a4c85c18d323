// Executable and data regions of a tile, built on the address space and the gap packers.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarn/runtime/placement/address_space.hpp"
#include "quarn/runtime/placement/tile_regions.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/ranges.hpp"
#include "quarn/support/try.hpp"

namespace quarn::runtime {
namespace {

// Totals over a list of gaps, used only to word the failure messages of the placement searches.
struct RegionTotals {
  std::uint64_t free_bytes = 0;
  std::uint64_t largest = 0;
};

// Each range is half-open, so its size is end − start. For example, {[0x100, 0x180), [0x200,
// 0x400)} gives free_bytes 0x80 + 0x200 = 0x280 and largest 0x200. An empty list gives zeros for
// both.
RegionTotals totals(const std::vector<AddressRange>& regions) {
  RegionTotals result;
  for (const auto& [start, end] : regions) {
    result.free_bytes += end - start;
    result.largest = std::max<std::uint64_t>(result.largest, end - start);
  }
  return result;
}

// The data window [TILE_MEMORY_BASE, TILE_MEMORY_END), with the end computed under overflow
// detection.
Result<AddressRange> data_window() {
  // The sum is formed in 64 bits so that an end past 32 bits is seen by the check below instead of
  // wrapping to a small address.
  const std::uint64_t end = std::uint64_t{TILE_MEMORY_BASE} + TILE_MEMORY_SIZE;
  if (end > UINT32_MAX) return fail("tile memory range overflow");
  return AddressRange{TILE_MEMORY_BASE, static_cast<std::uint32_t>(end)};
}

}  // namespace

// An allocation becomes the half-open range [address, address + size). For example, address
// 0xFFFFFF00 with size 0x200 sums to 0x1_0000_0100 and fails. An end of exactly UINT32_MAX is
// still accepted.
Result<AddressRange> allocation_range(const compiler::Allocation& allocation) {
  const std::uint64_t end = std::uint64_t{allocation.address} + allocation.size;
  if (end > UINT32_MAX) return fail("allocation address overflow");
  return AddressRange{allocation.address, static_cast<std::uint32_t>(end)};
}

// Takes the executable window and reserves the fixed reservations, the interleaved window, the
// runtime's range up to runtime_end, the tile's allocations and any extra ranges. What is left is
// returned as free gaps. MEMORY_ELEMENT_SIZE is passed to free_regions here, where the data paths
// pass 1.
std::vector<AddressRange> executable_regions_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint32_t runtime_end,
    std::span<const AddressRange> additional_reserved) {
  placement::AddressSpace space(EXECUTABLE_WINDOW);
  const AddressRange fixed[] = {INTERLEAVED_WINDOW, runtime_range(runtime_end)};
  // The capacity counts the fixed list, the two entries of `fixed`, the allocations and the
  // extras.
  space.reserved.reserve(FIXED_RESERVATIONS.size() + 2 + allocation_ranges.size() +
                         additional_reserved.size());
  space.reserve_all(FIXED_RESERVATIONS, fixed, allocation_ranges, additional_reserved);
  return std::move(space).free_regions(MEMORY_ELEMENT_SIZE);
}

// First fit: the result is the start of the first gap, in the order free_regions gives them, whose
// size reaches the request rounded up to whole elements. The mask rounding needs
// MEMORY_ELEMENT_SIZE to be a power of two. For an 8-byte element, a request of 13 becomes 16.
Result<std::uint32_t> executable_region_base_for_tile(
    std::span<const AddressRange> allocation_ranges, std::optional<std::uint16_t> tile,
    std::uint32_t runtime_end, std::uint32_t required_size,
    std::span<const AddressRange> additional_reserved) {
  const auto regions =
      executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // A size within one element of 2^32 rounds past 32 bits: no region can hold it.
  const std::uint64_t required = (std::uint64_t{required_size} + MEMORY_ELEMENT_SIZE - 1) &
                                 ~std::uint64_t{MEMORY_ELEMENT_SIZE - 1};
  for (const auto& [start, end] : regions) {
    // `required` is 64-bit, so the gap size is compared after widening and a request rounded past
    // 32 bits fails every gap.
    if (end - start >= required) return start;
  }
  const RegionTotals sums = totals(regions);
  // The prefix names the tile, or reads "common " when there is no tile, as for
  // executable_region_base. The message then reads "no tile 3 tile-memory…" or "no common
  // tile-memory…".
  const std::string prefix = tile ? support::format("tile {} ", *tile) : std::string("common ");
  return fail(support::format(
      "no {}tile-memory interval can hold {} bytes of executable code: {} executable bytes free, "
      "{}-byte largest gap",
      prefix, required, sums.free_bytes, sums.largest));
}

// A graph-wide search. Every allocation of the schedule is reserved, the first one that overflows
// ends the call with its failure, and there is no tile and no extra reservation.
Result<std::uint32_t> executable_region_base(const ExecutableGraph& graph,
                                             std::uint32_t runtime_end,
                                             std::uint32_t required_size) {
  const auto& allocations = graph.schedule.allocations;
  std::vector<AddressRange> ranges;
  ranges.reserve(allocations.size());
  for (const compiler::Allocation& allocation : allocations) {
    QUARN_TRY_ASSIGN(const AddressRange range, allocation_range(allocation));
    ranges.push_back(range);
  }
  return executable_region_base_for_tile(ranges, std::nullopt, runtime_end, required_size, {});
}

Result<std::uint32_t> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                                std::uint16_t tile, std::uint32_t runtime_end,
                                                std::uint32_t required_size,
                                                std::uint32_t alignment,
                                                std::span<const AddressRange> additional_reserved) {
  // has_single_bit rejects an alignment of 0 as well as values such as 12. A size of 0 is rejected
  // before any search.
  if (required_size == 0 || !std::has_single_bit(alignment)) {
    return fail("data region size must be nonzero and alignment must be a power of two");
  }
  QUARN_TRY_ASSIGN(const AddressRange window, data_window());
  placement::AddressSpace space(window);
  // Unlike the executable search, the interleaved window is not reserved here, so data may be
  // placed in it.
  const AddressRange runtime[] = {runtime_range(runtime_end)};
  space.reserved.reserve(FIXED_RESERVATIONS.size() + 1 + allocation_ranges.size() +
                         additional_reserved.size());
  space.reserve_all(FIXED_RESERVATIONS, runtime, allocation_ranges, additional_reserved);
  const auto intervals = std::move(space).free_regions(1);
  for (const auto& [start, end] : intervals) {
    // A null align_up result skips the interval. The fit test is done in 64 bits. For example, in
    // [0x1003, 0x1100) with alignment 0x10 and size 0x40, the base is 0x1010, and 0x1050 ≤ 0x1100
    // accepts it.
    const auto base = align_up(start, alignment);
    if (base && std::uint64_t{*base} + required_size <= end) return *base;
  }
  // The totals are taken before alignment, so the largest gap reported can exceed the request and
  // still fail once its start is aligned.
  const RegionTotals sums = totals(intervals);
  return fail(support::format(
      "no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, "
      "{}-byte largest gap",
      required_size, tile, sums.free_bytes, sums.largest));
}

// Free gaps for static data at byte granularity, handed to pack_objects_in_gaps. The interleaved
// window is reserved only when allow_interleaved is false.
Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
  QUARN_TRY_ASSIGN(const AddressRange window, data_window());
  placement::AddressSpace space(window);
  space.reserved.reserve(FIXED_RESERVATIONS.size() + 2 + allocation_ranges.size() +
                         additional_reserved.size());
  space.reserve_all(FIXED_RESERVATIONS);
  space.reserve(runtime_range(runtime_end));
  if (!allow_interleaved) space.reserve(INTERLEAVED_WINDOW);
  space.reserve_all(allocation_ranges, additional_reserved);
  return pack_objects_in_gaps(tile, objects, std::move(space).free_regions(1), "static data");
}

Result<PackedExecutableObjects> pack_executable_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, std::uint16_t tile, std::uint32_t runtime_end,
    std::span<const AddressRange> objects, std::span<const AddressRange> additional_reserved,
    std::span<const AddressRange> additional_available) {
  auto gaps = executable_regions_for_tile(allocation_ranges, runtime_end, additional_reserved);
  // The extra available ranges are appended after the computed gaps, so the packer sees them last.
  gaps.insert(gaps.end(), additional_available.begin(), additional_available.end());
  QUARN_TRY_ASSIGN(auto packed,
                   pack_objects_in_gaps(tile, objects, std::move(gaps), "static executable"));

  // Widen every placed range to whole elements. A placed end is at most 2^32 − 1, so its element
  // end can only leave 32 bits in an `additional_available` gap at the very top; such an element
  // is clamped to the last address rather than wrapped to 0.
  std::vector<AddressRange> widened;
  widened.reserve(packed.placed.size());
  for (const auto& [start, end] : packed.placed) {
    // Widening example, for an 8-byte element: placed [0x1003, 0x100D) becomes [0x1000, 0x1010).
    const std::uint32_t element_end = align_up(end, MEMORY_ELEMENT_SIZE).value_or(UINT32_MAX);
    widened.emplace_back(align_down(start, MEMORY_ELEMENT_SIZE), element_end);
  }
  // The widened ranges go through support::merge_ranges, while `placed` keeps the exact object
  // ranges.
  std::vector<AddressRange> elements = support::merge_ranges(std::move(widened));
  return PackedExecutableObjects{std::move(packed.relocation_map), std::move(packed.placed),
                                 std::move(elements)};
}

}  // namespace quarn::runtime
