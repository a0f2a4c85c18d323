// Decoding of device sample blocks into a profile report, and its refusals.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quarn/runtime/profile/decode.hpp"

namespace {

using namespace quarn;
using package::ProfileStep;
using runtime::ProfileLayout;
using runtime::ProfileTileLayout;
using Bytes = std::vector<std::uint8_t>;
using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Each step gets a distinct local index and operation, so comparing a decoded sample's step with
// the layout's step shows which step it was paired with.
std::vector<ProfileStep> steps(std::size_t count) {
  std::vector<ProfileStep> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i].local_index = static_cast<std::uint32_t>(i);
    out[i].operation = "step " + std::to_string(i);
  }
  return out;
}

// file_offset is measured from the layout's output_offset. With boundary_samples a tile of n steps
// reads n + 1 consecutive 32-bit readings, each step spanning one reading to the next; without it,
// it reads 2n readings as start/end pairs.
ProfileTileLayout tile(std::uint32_t physical, std::size_t file_offset, std::size_t step_count,
                       bool boundary_samples) {
  return ProfileTileLayout{.physical_tile = physical,
                           .file_offset = file_offset,
                           .steps = steps(step_count),
                           .boundary_samples = boundary_samples};
}

// Reduces a decoded tile to its (start, end) cycle pairs in sample order.
Pairs cycles(const package::TileProfile& profile) {
  Pairs out;
  for (const auto& sample : profile.samples) out.emplace_back(sample.start_cycle, sample.end_cycle);
  return out;
}

// Twelve bytes, which the tests read as three 32-bit readings.
const Bytes ELEVEN_23_47 = {0x0B, 0, 0, 0, 0x17, 0, 0, 0, 0x2F, 0, 0, 0};

// Two steps with boundaries use all three readings: step 0 runs from the first to the second and
// step 1 from the second to the third, so the middle reading ends one sample and starts the next.
// The clock rate is copied into the report unchanged.
TEST(ProfileDecode, BoundarySamplesShareReadings) {
  const ProfileLayout layout{.output_offset = 0, .tiles = {tile(7, 0, 2, true)}};
  const auto report = layout.decode(ELEVEN_23_47, 1500000000);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->clock_hz, 1500000000u);
  ASSERT_EQ(report->tiles.size(), 1u);
  EXPECT_EQ(report->tiles[0].physical_tile, 7u);
  EXPECT_EQ(cycles(report->tiles[0]), (Pairs{{11, 23}, {23, 47}}));
  EXPECT_EQ(report->tiles[0].samples[1].step, layout.tiles[0].steps[1]);
}

// Two pair samples need four readings, sixteen bytes; the twelve-byte block is refused as a whole,
// not decoded in part.
TEST(ProfileDecode, PairSamples) {
  const ProfileLayout layout{.output_offset = 0, .tiles = {tile(7, 0, 2, false)}};
  const auto short_block = layout.decode(ELEVEN_23_47, 1);
  ASSERT_FALSE(short_block);
  EXPECT_EQ(short_block.error().message, "profile tile range exceeds host result");

  // An end below its start is stored as read.
  const Bytes pairs = {1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 3, 0, 0, 0};
  const auto report = layout.decode(pairs, 1);
  ASSERT_TRUE(report);
  EXPECT_EQ(cycles(report->tiles[0]), (Pairs{{1, 2}, {4, 3}}));
}

TEST(ProfileDecode, ReadsLittleEndianAtAnyAlignment) {
  // Profile area from byte 1; tile block at area offset 2, so the values lie at odd addresses.
  Bytes output = {0xEE, 0xEE, 0xEE, 0x78, 0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xEE};
  // The block starts at byte 1 + 2 = 3; one step with boundaries reads bytes 3 to 10, and byte 11
  // lies outside it. A clock of 0 is accepted.
  const ProfileLayout layout{.output_offset = 1, .tiles = {tile(3, 2, 1, true)}};
  const auto report = layout.decode(output, 0);
  ASSERT_TRUE(report);
  EXPECT_EQ(cycles(report->tiles[0]), (Pairs{{0x12345678, 0xFFFFFFFF}}));
}

TEST(ProfileDecode, TilesInAnyOrderAndOverlapping) {
  // Two tiles whose blocks lie in reverse order and share the reading 23; a third reads the same
  // bytes as pairs. The report follows the layout's order.
  const ProfileLayout layout{
      .output_offset = 0,
      .tiles = {tile(9, 4, 1, true), tile(2, 0, 1, true), tile(5, 0, 1, false)}};
  // Tile 9 starts at byte 4 and so reads the second and third readings; tiles 2 and 5 both start
  // at byte 0, where one boundary step and one pair read the same two words.
  const auto report = layout.decode(ELEVEN_23_47, 0);
  ASSERT_TRUE(report);
  ASSERT_EQ(report->tiles.size(), 3u);
  EXPECT_EQ(report->tiles[0].physical_tile, 9u);
  EXPECT_EQ(cycles(report->tiles[0]), (Pairs{{23, 47}}));
  EXPECT_EQ(cycles(report->tiles[1]), (Pairs{{11, 23}}));
  EXPECT_EQ(cycles(report->tiles[2]), (Pairs{{11, 23}}));
}

// Each case decodes zero-filled bytes of the given length; a success yields one tile per layout
// tile, all without samples, and the clock of 5.
TEST(ProfileDecode, EmptyBlocksAndOffsets) {
  struct Case {
    const char* what;
    ProfileLayout layout;
    std::size_t output_length;
    const char* error;  // null: succeeds
  };
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // A boundary tile with no steps still needs its one reading, so 3 bytes fail and 4 succeed. An
  // output offset equal to the length is allowed, one past it gets its own message, and a block
  // past the area's end fails even when empty. max - 3 plus one boundary step's 8 bytes overflows
  // std::size_t and is refused. In the last case the first tile uses all 12 bytes and the second
  // needs bytes 8 to 15, so the whole decode fails.
  const Case cases[] = {
      {"no tiles", {0, {}}, 0, nullptr},
      {"no steps with boundaries needs one reading",
       {0, {tile(1, 0, 0, true)}},
       3,
       "profile tile range exceeds host result"},
      {"no steps with boundaries, one reading", {0, {tile(1, 0, 0, true)}}, 4, nullptr},
      {"no steps without boundaries needs nothing", {0, {tile(1, 0, 0, false)}}, 0, nullptr},
      {"offset one past the end", {13, {}}, 12, "profile output offset exceeds host result"},
      {"offset at the end, empty block", {12, {tile(1, 0, 0, false)}}, 12, nullptr},
      {"offset at the end, empty block beyond it",
       {12, {tile(1, 1, 0, false)}},
       12,
       "profile tile range exceeds host result"},
      {"block offset past the area",
       {4, {tile(1, 9, 0, false)}},
       12,
       "profile tile range exceeds host result"},
      {"block end wraps the machine word",
       {0, {tile(1, max - 3, 1, true)}},
       12,
       "profile tile range exceeds host result"},
      {"block at the largest offset",
       {0, {tile(1, max, 0, true)}},
       12,
       "profile tile range exceeds host result"},
      {"later tile out of range",
       {0, {tile(1, 0, 2, true), tile(2, 8, 1, false)}},
       12,
       "profile tile range exceeds host result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes output(c.output_length, 0);
    const auto report = c.layout.decode(output, 5);
    if (c.error == nullptr) {
      ASSERT_TRUE(report) << report.error().message;
      EXPECT_EQ(report->tiles.size(), c.layout.tiles.size());
      for (const auto& t : report->tiles) EXPECT_TRUE(t.samples.empty());
      EXPECT_EQ(report->clock_hz, 5u);
    } else {
      ASSERT_FALSE(report);
      EXPECT_EQ(report.error().message, c.error);
    }
  }
}

}  // namespace
