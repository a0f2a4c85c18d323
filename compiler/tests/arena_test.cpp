// Arena allocation: alignment, the lowest and highest fits, several arenas, and a randomised
// comparison with a search of every aligned address.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "quarn/compiler/arena.hpp"
#include "quarn/test_support/records.hpp"

namespace quarn::compiler {
namespace {

using test_support::allocation;

// Exercises the SRAM arena allocator from the bottom up: align_u32 rounding,
// allocate_from_occupied fitting one request into a sorted occupied-range list for a single arena,
// allocate_from_occupied_arenas checking a request and then trying each arena in turn, and
// find_free_region_in_arenas. That last function counts a block as occupied only when it is on the
// requested tile and its live range meets the requested phases. A brute-force scan of every
// aligned address is the reference in a randomised test. The message helper reads the Memory
// alternative with std::get, so it suits only errors of that kind.
std::string message(const CompileError& error) {
  return std::get<CompileError::Memory>(error).message;
}

constexpr MemoryArena high_arena(std::uint32_t base, std::uint32_t limit) {
  return MemoryArena{base, limit, MemoryPlacement::High};
}

// Rounding accepts an alignment of 3, so 10 becomes 12. The result is nullopt instead of a wrapped
// value: 0xFFFFFFE1 rounded to 32 would be 2^32, which has no 32-bit value.
TEST(AlignU32, RoundsUpToAnyAlignmentWithoutWrapping) {
  EXPECT_EQ(align_u32(0x88001, 32), 0x88020u);
  EXPECT_EQ(align_u32(0x88000, 32), 0x88000u);
  EXPECT_EQ(align_u32(10, 3), 12u);
  EXPECT_EQ(align_u32(0xFFFFFFFF, 1), 0xFFFFFFFFu);
  EXPECT_EQ(align_u32(0xFFFFFFE1, 32), std::nullopt);
  EXPECT_EQ(align_u32(0xFFFFFFE0, 32), 0xFFFFFFE0u);
}

// The first block ends at 0x88000, exactly the arena base, so the arena starts free. Taking
// 0x88000..0x88040 moves the fit to 0x88040. Widening that block to 0x41 bytes ends it at 0x88041,
// which rounds up to 0x88060.
TEST(FindFreeRegion, LowArenaAboveTheClippedAllocations) {
  const MemoryArena arena[] = {MemoryArena::low(0x88000, 0xE8000)};
  std::vector<Allocation> allocations{
      allocation(1, 0, 0x80000, 0x8000)};  // ends where the arena starts
  // The arguments are the allocations, tile 0, a 0x40-byte request live over phases 0..5, the
  // arenas and a 32-byte alignment.
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x40, 0, 5, arena, 32), 0x88000u);
  allocations.push_back(allocation(1, 0, 0x88000, 0x40));
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x40, 0, 5, arena, 32), 0x88040u);
  allocations.back().size = 0x41;
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x40, 0, 5, arena, 32), 0x88060u);
}

// Live ranges are half-open: 0..3 ends where the request 3..7 begins, and 7..9 starts where it
// ends. The tile-1 block is ignored. Starting the request at phase 2 meets 0..3, which covers the
// whole arena.
TEST(FindFreeRegion, OtherTilesAndEarlierLiveRangesNeverBlock) {
  const MemoryArena arena[] = {MemoryArena::low(0x88000, 0x89000)};
  const std::vector<Allocation> allocations{allocation(1, 1, 0x88000, 0x1000),
                                            allocation(1, 0, 0x88000, 0x1000, 0, 3),
                                            allocation(1, 0, 0x88000, 0x1000, 7, 9)};
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x1000, 3, 7, arena, 32), 0x88000u);
  EXPECT_FALSE(find_free_region_in_arenas(allocations, 0, 0x1000, 2, 7, arena, 32));
}

// The first two blocks touch and act as one, leaving the exact gap 0x1100..0x1180 as the lowest
// fit. From the top, the highest fit is 0x2000 - 0x80 = 0x1F80.
TEST(FindFreeRegion, TouchingAllocationsMergeAndHighArenasFillFromTheTop) {
  const std::vector<Allocation> allocations{allocation(1, 0, 0x1000, 0x80),
                                            allocation(1, 0, 0x1080, 0x80),
                                            allocation(1, 0, 0x1180, 0x80)};
  const MemoryArena low[] = {MemoryArena::low(0x1000, 0x2000)};
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x80, 0, 1, low, 16), 0x1100u);
  const MemoryArena high[] = {high_arena(0x1000, 0x2000)};
  EXPECT_EQ(find_free_region_in_arenas(allocations, 0, 0x80, 0, 1, high, 16), 0x1F80u);
}

TEST(FindFreeRegion, RequiresAnArena) {
  const auto result = find_free_region_in_arenas({}, 0, 0x40, 0, 1, {}, 32);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "SRAM allocation failed: allocation requires an SRAM arena");
}

TEST(AllocateFromOccupied, LowAndHighEdges) {
  std::vector<OccupiedRange> occupied{{0x1000, 0x1100}, {0x1180, 0x1200}};
  // The braced argument gives base, limit, alignment and placement. The chosen range is inserted
  // so the list stays sorted.
  EXPECT_EQ(allocate_from_occupied(occupied, 0x80, {0x1000, 0x2000, 16, MemoryPlacement::Low}),
            0x1100u);
  EXPECT_EQ(occupied,
            (std::vector<OccupiedRange>{{0x1000, 0x1100}, {0x1100, 0x1180}, {0x1180, 0x1200}}));

  std::vector<OccupiedRange> top{{0x1F00, 0x2000}};
  // 0x1F00 - 0x100 = 0x1E00, the highest 0x100-byte fit below the occupied range.
  EXPECT_EQ(allocate_from_occupied(top, 0x100, {0x1000, 0x2000, 16, MemoryPlacement::High}),
            0x1E00u);
  // Size larger than the cursor: no underflow, no answer.
  std::vector<OccupiedRange> none;
  const auto too_big =
      allocate_from_occupied(none, 0x3000, {0x1000, 0x2000, 16, MemoryPlacement::High});
  ASSERT_FALSE(too_big);
  // The size prints in decimal, since 0x3000 is 12288. A failed call leaves the list untouched.
  EXPECT_EQ(message(too_big.error()), "no 12288-byte region in SRAM arena");
  EXPECT_TRUE(none.empty());
}

// Unlike align_u32, which accepted 3, this allocator refuses alignments of 0 and 24 for both
// placements.
TEST(AllocateFromOccupied, AlignmentThatIsNotAPowerOfTwoIsRefused) {
  std::vector<OccupiedRange> occupied;
  for (const std::uint32_t alignment : {0u, 24u}) {
    for (const auto placement : {MemoryPlacement::Low, MemoryPlacement::High}) {
      const auto result =
          allocate_from_occupied(occupied, 0x10, {0x1000, 0x2000, alignment, placement});
      ASSERT_FALSE(result);
      EXPECT_EQ(message(result.error()), "invalid SRAM arena allocation");
    }
  }
}

TEST(AllocateFromOccupied, LowSearchNearTheTopOfTheAddressSpaceDoesNotWrap) {
  // The cursor rounds past 2^32: that is no fit, never an address below the cursor.
  std::vector<OccupiedRange> occupied{{0xFFFFFF00, 0xFFFFFFE1}};
  const auto result =
      allocate_from_occupied(occupied, 0x10, {0xFFFFFF00, 0xFFFFFFFF, 32, MemoryPlacement::Low});
  ASSERT_FALSE(result);
  EXPECT_EQ(message(result.error()), "no 16-byte region in SRAM arena");
  EXPECT_EQ(occupied.size(), 1u);
  // A gap whose start rounds past 2^32 is skipped rather than wrapped.
  std::vector<OccupiedRange> gap{{0xFFFFFF00, 0xFFFFFFE1}, {0xFFFFFFF0, 0xFFFFFFF8}};
  // Both the gap after 0xFFFFFFE1 and the room after 0xFFFFFFF8 need a boundary at 2^32, so even 4
  // bytes find nothing.
  EXPECT_FALSE(allocate_from_occupied(gap, 4, {0xFFFFFF00, 0xFFFFFFFF, 32, MemoryPlacement::Low}));
}

TEST(AllocateFromOccupiedArenas, InvalidRequestsFailBeforeAnySearch) {
  std::vector<OccupiedRange> occupied{{0x1000, 0x1010}};
  const MemoryArena good[] = {MemoryArena::low(0x1000, 0x2000)};
  const MemoryArena empty_arena[] = {MemoryArena::low(0x1000, 0x1000)};
  const MemoryArena inverted[] = {MemoryArena::low(0x1000, 0x2000),
                                  MemoryArena::low(0x3000, 0x2000)};
  struct Case {
    std::uint32_t size;
    std::span<const MemoryArena> arenas;
    std::uint32_t alignment;
  };
  // The six cases are a zero size, no arenas, alignment 0, alignment 24, an arena whose base
  // equals its limit, and a second arena whose base lies above its limit.
  const Case cases[] = {{0, good, 16},    {0x10, {}, 16},          {0x10, good, 0},
                        {0x10, good, 24}, {0x10, empty_arena, 16}, {0x10, inverted, 16}};
  for (const Case& c : cases) {
    const auto result = allocate_from_occupied_arenas(occupied, c.size, c.arenas, c.alignment);
    ASSERT_FALSE(result);
    EXPECT_EQ(to_string(result.error()), "SRAM allocation failed: invalid SRAM arena allocation");
  }
  EXPECT_EQ(occupied, (std::vector<OccupiedRange>{{0x1000, 0x1010}}));
}

TEST(AllocateFromOccupiedArenas, FallsThroughToTheNextArenaAndReportsWhenNoneFits) {
  std::vector<OccupiedRange> occupied{{0x1000, 0x1F00}};
  const MemoryArena arenas[] = {MemoryArena::low(0x1000, 0x2000), MemoryArena::low(0x4000, 0x5000)};
  // Only 0x100 bytes remain in the first arena, so the 0x200-byte request falls through to 0x4000.
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x200, arenas, 32), 0x4000u);
  EXPECT_EQ(occupied, (std::vector<OccupiedRange>{{0x1000, 0x1F00}, {0x4000, 0x4200}}));
  // A second identical request gets a different, disjoint region.
  EXPECT_EQ(allocate_from_occupied_arenas(occupied, 0x200, arenas, 32), 0x4200u);

  // The second arena is only 0x1000 bytes wide, so 0x2000 (8192) bytes fit nowhere, and the list
  // keeps its three entries.
  const auto result = allocate_from_occupied_arenas(occupied, 0x2000, arenas, 32);
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()),
            "SRAM allocation failed: no arena can hold a 8192-byte SRAM allocation");
  EXPECT_EQ(occupied.size(), 3u);
}

// Brute force over small windows: the lowest (or highest) multiple of the alignment whose range
// lies in the arena and misses every occupied byte, arena by arena.
std::optional<std::uint32_t> brute_force(const std::vector<OccupiedRange>& occupied,
                                         std::uint32_t size, std::span<const MemoryArena> arenas,
                                         std::uint32_t alignment) {
  for (const MemoryArena& arena : arenas) {
    auto is_free = [&](std::uint32_t a) {
      // The sum is widened to 64 bits so a + size cannot wrap before it is compared with the
      // limit.
      if (a < arena.base || std::uint64_t{a} + size > arena.limit) return false;
      for (const auto& [start, end] : occupied) {
        // This is the half-open overlap test of [a, a + size) against [start, end).
        if (a < end && start < a + size) return false;
      }
      return true;
    };
    std::optional<std::uint32_t> best;
    // The scan starts at the base rounded down, and is_free rejects anything below the base. A low
    // arena returns its first free candidate; a high arena keeps the last one.
    for (std::uint32_t a = arena.base / alignment * alignment; a < arena.limit; a += alignment) {
      if (!is_free(a)) continue;
      if (arena.placement == MemoryPlacement::Low) return a;
      best = a;
    }
    // The next arena is tried only when this one had no fit.
    if (best) return best;
  }
  return std::nullopt;
}

TEST(FindFreeRegion, AgreesWithBruteForceOnSmallWindows) {
  std::mt19937 random(5);
  for (int round = 0; round < 3000; ++round) {
    std::vector<Allocation> allocations;
    const int count = static_cast<int>(random() % 8);
    for (int i = 0; i < count; ++i) {
      const std::size_t from = random() % 4;
      // Blocks lie on tile 0 or 1 at multiples of 4 from 0x100. Sizes run from 0 to 44, and live
      // ranges start at phases 0 to 3 and last one to three phases.
      allocations.push_back(allocation(1, static_cast<std::uint16_t>(random() % 2),
                                       0x100 + 4 * (random() % 64), 4 * (random() % 12), from,
                                       from + 1 + random() % 3));
    }
    std::vector<MemoryArena> arenas;
    const int arena_count = 1 + static_cast<int>(random() % 2);
    for (int i = 0; i < arena_count; ++i) {
      const std::uint32_t base = 0x100 + 4 * (random() % 48);
      arenas.push_back(MemoryArena{base, base + 4 + 4 * static_cast<std::uint32_t>(random() % 32),
                                   random() % 2 ? MemoryPlacement::Low : MemoryPlacement::High});
    }
    const std::uint32_t size = 1 + random() % 40;
    const std::uint32_t alignment = 1u << (random() % 5);
    const std::size_t from = random() % 4;
    const std::size_t until = from + 1 + random() % 2;

    std::vector<OccupiedRange> occupied;
    for (const Allocation& a : allocations) {
      // The reference occupancy mirrors the search's filter: tile 0 only, non-empty blocks, and
      // live ranges meeting [from, until).
      if (a.tile == 0 && a.size != 0 && from < a.live_until && a.live_from < until) {
        occupied.emplace_back(a.address, a.address + a.size);
      }
    }
    const auto expected = brute_force(occupied, size, arenas, alignment);
    const auto actual =
        find_free_region_in_arenas(allocations, 0, size, from, until, arenas, alignment);
    ASSERT_EQ(actual.has_value(), expected.has_value()) << "round " << round;
    if (expected) {
      EXPECT_EQ(*actual, *expected) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace quarn::compiler
