/*
 * Checks peak_use on hand-picked region maps and against a brute-force count of every live byte on
 * random maps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <set>

#include "quarn/analysis/peak_use.hpp"

namespace {

using quarn::analysis::peak_use;
using quarn::analysis::PeakUse;
using quarn::package::memory_profile::MemoryRegion;
using quarn::package::memory_profile::TileMemory;

// Used as live_until, it keeps a region live at every later phase.
constexpr std::size_t END = std::numeric_limits<std::size_t>::max();

MemoryRegion region(std::uint32_t address, std::uint32_t size, std::size_t from,
                    std::size_t until) {
  return MemoryRegion{address, size, "home", "r", std::nullopt, from, until};
}

TEST(PeakUse, BytesLiveAtOnceAtTheFirstBusiestPhase) {
  const struct {
    const char* what;
    std::vector<MemoryRegion> regions;
    PeakUse peak;
  } cases[] = {
      {"no regions", {}, {0, 0}},
      {"an alias inside its source adds nothing; a region reaching past them adds its own part",
       {region(0x60000, 0x100, 0, 4), region(0x60080, 0x40, 1, 2), region(0x60080, 0x180, 3, 5)},
       {0x200, 3}},
      {"regions that never live together",
       {region(0x60000, 0x180, 0, 2), region(0x70000, 0x180, 2, END)},
       {0x180, 0}},
      {"touching ranges add up",
       {region(0x60000, 0x100, 0, 3), region(0x60100, 0x100, 1, 2)},
       {0x200, 1}},
      {"no bytes or no phases count nothing",
       {region(0x60000, 0, 0, 5), region(0x60000, 0x100, 4, 4), region(0x60000, 0x100, 6, 2)},
       {0, 0}},
      {"live to the end, reaching the top of the address space",
       {region(0xFFFFFF00, 0x100, 7, END), region(0xFFFFFE00, 0x100, 9, END)},
       {0x200, 9}},
      {"a later, equal peak keeps the first phase",
       {region(0x60000, 0x100, 1, 2), region(0x70000, 0x100, 5, 6)},
       {0x100, 1}},
  };
  // In the alias case, at phase 3 the first region covers 0x60000 to 0x60100 and the third covers
  // 0x60080 to 0x60200. Their union is 0x200 bytes, and the inner alias has already ended.
  for (const auto& test : cases) {
    EXPECT_EQ(peak_use(TileMemory{0, 0, test.regions}), test.peak) << test.what;
  }
}

// The plain definition: every phase where something starts, every byte.
PeakUse naive_peak(const std::vector<MemoryRegion>& regions) {
  // Only regions with bytes and a non-empty lifetime add a phase, the same regions the sweep
  // keeps.
  std::set<std::size_t> phases;
  for (const auto& r : regions) {
    if (r.live_from < r.live_until && r.size > 0) phases.insert(r.live_from);
  }
  PeakUse peak;
  for (const std::size_t phase : phases) {
    std::set<std::uint64_t> bytes;
    for (const auto& r : regions) {
      // A region is live from live_from up to, but not including, live_until.
      if (r.live_from <= phase && phase < r.live_until) {
        for (std::uint64_t b = r.address; b < std::uint64_t{r.address} + r.size; ++b)
          bytes.insert(b);
      }
    }
    // The set yields phases in ascending order, and the strict comparison keeps the first of equal
    // peaks.
    if (bytes.size() > peak.bytes) peak = {bytes.size(), phase};
  }
  return peak;
}

TEST(PeakUse, AgreesWithCountingEveryByteOnRandomMaps) {
  // The fixed seed makes every round reproducible, and SCOPED_TRACE names the round that fails.
  std::mt19937 random(16);
  for (int round = 0; round < 300; ++round) {
    std::vector<MemoryRegion> regions(random() % 12);
    for (auto& r : regions) {
      // Addresses fall on 8-byte steps within 512 bytes, so ranges often overlap. Sizes below 96
      // include zero, and lifetimes can be empty or can run to END.
      const std::size_t from = random() % 8;
      r = region(0x60000 + (random() % 64) * 8, random() % 96, from,
                 random() % 5 == 0 ? END : from + random() % 6);
    }
    SCOPED_TRACE(round);
    EXPECT_EQ(peak_use(TileMemory{0, 0, regions}), naive_peak(regions));
  }
}

}  // namespace
