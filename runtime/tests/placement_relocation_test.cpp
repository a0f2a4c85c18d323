// Relocation of transient allocations around measured executable placements.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "quarn/runtime/placement/relocation.hpp"
#include "quarn/test_support/records.hpp"

namespace {

using namespace quarn::runtime;
using quarn::compiler::Allocation;
using quarn::compiler::LIVE_TO_END;
using quarn::compiler::TensorId;
using quarn::exchange::Topology;
using quarn::package::Binding;
using quarn::package::RegionSlice;
using quarn::test_support::alias;
using quarn::test_support::allocation;

// Two tiles, physical numbers 10 and 11; tile 0 reserves [0x5C000, 0x68000).
struct Fixture {
  // Logical tile 0 is physical 10 and tile 1 is physical 11; slices name tiles by their physical
  // number.
  Topology topology{{10, 11}};
  // Tile 1's ranges are empty, so nothing on it is ever relocated.
  std::vector<TileReservations> reservations{{{0x5C000, 0x64000}, {0x64000, 0x68000}},
                                             {{0, 0}, {0, 0}}};
  ExecutableGraph graph;

  Fixture() { graph.schedule.tile_count = 2; }
  // Rewrites graph in place and returns the number of moved allocations; aliases that follow their
  // source are not counted.
  Result<std::size_t> run() {
    return relocate_transient_allocations_for_executables(graph, topology, reservations);
  }
};

// The 0x40-byte tensor at 0x60000 lies inside tile 0's reservation and moves to 0x88000; its
// alias, the initial buffer and the host-input slice all shift by the same 0x28000, while the
// count stays 1.
TEST(PlacementRelocation, ReferenceCaseOnTheCard) {
  ExecutableGraph graph;
  graph.schedule.tile_count = 1;
  graph.schedule.allocations = {allocation(1, 0, 0x60000, 0x40, 1, 2),
                                alias(2, 1, 0, 0x60010, 0x10, 1, 2)};
  graph.initial_buffers = {InitialBuffer{0, 0x60004, {7}}};
  const Topology zelk = Topology::zelk();
  graph.host_inputs = {
      Binding{"input", "u32", {1}, {RegionSlice{*zelk.physical(0), 0x60008, 0, 4}}}};
  // One reservation pair for each logical tile of the topology; every pair except tile 0's is
  // empty.
  std::vector<TileReservations> reservations(zelk.tile_count(), {{0, 0}, {0, 0}});
  reservations[0] = {{0x5C000, 0x64000}, {0x64000, 0x68000}};

  const auto moved = relocate_transient_allocations_for_executables(graph, zelk, reservations);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, 1u);
  EXPECT_EQ(graph.schedule.allocations[0].address, 0x88000u);
  EXPECT_EQ(graph.schedule.allocations[1].address, 0x88010u);
  EXPECT_EQ(graph.initial_buffers[0].address, 0x88004u);
  EXPECT_EQ(graph.host_inputs[0].slices[0].tile_address, 0x88008u);
}

TEST(PlacementRelocation, SelectsOnlyTransientHomeAllocationsTouchingElements) {
  Fixture f;
  // Only the fifth allocation moves: 0x5BF00 + 0x101 ends at 0x5C001, one byte into the
  // reservation. The first ends exactly at the reservation's start, and the others live to the
  // end, are empty or sit on a tile without reservations.
  f.graph.schedule.allocations = {
      allocation(1, 0, 0x58000, 0x4000, 0, 2),           // element ends at 0x5C000: touches only
      allocation(2, 0, 0x60000, 0x100, 0, LIVE_TO_END),  // lives to the end
      allocation(3, 0, 0x5BFFF, 0, 0, 2),                // zero size
      allocation(4, 1, 0x60000, 0x100, 0, 2),            // tile without reservations
      allocation(5, 0, 0x5BF00, 0x101, 3, 4),            // its element extent reaches 0x5C000
  };
  const auto moved = f.run();
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, 1u);
  const auto& a = f.graph.schedule.allocations;
  EXPECT_EQ(a[0].address, 0x58000u);
  EXPECT_EQ(a[1].address, 0x60000u);
  EXPECT_EQ(a[2].address, 0x5BFFFu);
  EXPECT_EQ(a[3].address, 0x60000u);
  EXPECT_EQ(a[4].address, 0x88000u);
}

TEST(PlacementRelocation, PacksCandidatesLargestFirstAroundLiveRanges) {
  Fixture f;
  // Live ranges are half-open: the 0x10 tensor over 0..4 overlaps the 0x44 one over 1..3, so it
  // must sit above 0x88044, while the 0x20 tensor over 4..6 overlaps neither and reuses 0x88000.
  f.graph.schedule.allocations = {allocation(1, 0, 0x5C000, 0x10, 0, 4),
                                  allocation(2, 0, 0x60000, 0x44, 1, 3),
                                  allocation(3, 0, 0x64000, 0x20, 4, 6)};
  const auto moved = f.run();
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(*moved, 3u);
  const auto& a = f.graph.schedule.allocations;
  EXPECT_EQ(a[1].address, 0x88000u);  // largest first
  EXPECT_EQ(a[0].address, 0x88060u);  // next 32-byte boundary after 0x88044
  EXPECT_EQ(a[2].address, 0x88000u);  // disjoint live range
}

TEST(PlacementRelocation, CarriedAddressesRespectExclusiveEnds) {
  Fixture f;
  f.graph.schedule.allocations = {allocation(1, 0, 0x60000, 0x40, 0, 2),
                                  alias(2, 1, 0, 0x60030, 0x10, 0, 2)};
  // The buffer at 0x60040 sits at the moved allocation's exclusive end and stays; 0x6003C is
  // inside and shifts by 0x28000; tile 1's buffer at 0x60000 is on another tile and stays.
  f.graph.initial_buffers = {InitialBuffer{0, 0x60040, {1}}, InitialBuffer{0, 0x6003C, {1}},
                             InitialBuffer{1, 0x60000, {1}}};
  // Slices follow the same rule by physical tile: 10 is tile 0, so only its 0x60000 slice moves,
  // and the slice on 11 is untouched.
  f.graph.outputs = {Binding{"out",
                             "f32",
                             {1},
                             {RegionSlice{10, 0x60040, 0, 4}, RegionSlice{10, 0x60000, 4, 4},
                              RegionSlice{11, 0x60000, 8, 4}}}};
  ASSERT_TRUE(f.run());
  EXPECT_EQ(f.graph.schedule.allocations[1].address, 0x88030u);
  EXPECT_EQ(f.graph.initial_buffers[0].address, 0x60040u);
  EXPECT_EQ(f.graph.initial_buffers[1].address, 0x8803Cu);
  EXPECT_EQ(f.graph.initial_buffers[2].address, 0x60000u);
  const auto& slices = f.graph.outputs[0].slices;
  EXPECT_EQ(slices[0].tile_address, 0x60040u);
  EXPECT_EQ(slices[1].tile_address, 0x88000u);
  EXPECT_EQ(slices[2].tile_address, 0x60000u);
}

TEST(PlacementRelocation, RelocateLiteralAddressTakesTheFirstHoldingEntry) {
  // The first two entries both cover tile 0's 0x100..0x200; the expected results show that an
  // address moves by its offset from the old start onto the new start.
  const RelocationEntry entries[] = {{TensorId{1}, 0, 0x100, 0x200, 0x1000},
                                     {TensorId{2}, 0, 0x100, 0x300, 0x2000},
                                     {TensorId{3}, 1, 0x100, 0x300, 0x3000}};
  // relocate_literal_address rewrites its argument in place; the lambda returns the local copy
  // after the call.
  const auto moved = [&](std::uint16_t tile, std::uint32_t address) {
    relocate_literal_address(tile, address, entries);
    return address;
  };
  // 0x180 is held by both of the first two entries and takes the first one: 0x1000 + 0x80.
  EXPECT_EQ(moved(0, 0x180), 0x1080u);
  // 0x200 is the first entry's exclusive end, so the second entry applies: 0x2000 + 0x100.
  EXPECT_EQ(moved(0, 0x200), 0x2100u);
  EXPECT_EQ(moved(1, 0x100), 0x3000u);
  // The address stays unchanged when no entry holds it: 0x300 is an exclusive end, and tile 2 has
  // no entries.
  EXPECT_EQ(moved(0, 0x300), 0x300u);
  EXPECT_EQ(moved(2, 0x180), 0x180u);
}

// Every failure leaves the graph exactly as it was.
TEST(PlacementRelocation, EveryFailureLeavesTheGraphUnchanged) {
  // setup is a plain function pointer, so the lambdas stored in it cannot capture.
  struct Case {
    const char* name;
    void (*setup)(Fixture&);
    const char* message;
  };
  // Base graph: two homes inside tile 0's two reservation ranges, an alias into the first home,
  // and a buffer and an input slice pointing into that home.
  const auto base = [](Fixture& f) {
    f.graph.schedule.allocations = {allocation(1, 0, 0x60000, 0x40, 0, 2),
                                    allocation(2, 0, 0x64000, 0x20, 0, 2),
                                    alias(3, 1, 0, 0x60010, 0x10, 0, 2)};
    f.graph.initial_buffers = {InitialBuffer{0, 0x60004, {1}}};
    f.graph.host_inputs = {Binding{"in", "u32", {1}, {RegionSlice{10, 0x60008, 0, 4}}}};
  };
  // A static local can be named inside a captureless lambda, which lets each setup start from the
  // base graph.
  static decltype(base) shared = base;
  const Case cases[] = {
      {"tile count above 65535",
       [](Fixture& f) {
         shared(f);
         // 65536 logical tiles exceed what a 16-bit tile number holds, so the count conversion
         // fails.
         f.topology.logical_to_physical.assign(65536, 0);
       },
       "out of range integral type conversion attempted"},
      {"reservations shorter than the topology",
       [](Fixture& f) {
         shared(f);
         f.reservations.pop_back();
       },
       "reserved ranges are given for 1 tiles but the topology has 2 logical tiles"},
      {"transient allocation past the reservations",
       [](Fixture& f) {
         shared(f);
         // Tile 5 has no entry in the two-element reservation list.
         f.graph.schedule.allocations.push_back(allocation(9, 5, 0x60000, 4, 0, 1));
       },
       "transient tensor 9 on tile 5 has no reserved ranges: reserved ranges are given for 2 "
       "tiles"},
      {"arena full",
       [](Fixture& f) {
         shared(f);
         // A 0x60000-byte occupant at 0x88000 that lives to the end leaves no room for tensor 1's
         // 64 bytes.
         f.graph.schedule.allocations.push_back(allocation(8, 0, 0x88000, 0x60000, 0, LIVE_TO_END));
       },
       "cannot relocate transient tensor 1 on tile 0 for measured executable placement: SRAM "
       "allocation failed: no arena can hold a 64-byte SRAM allocation"},
      {"old end overflow",
       [](Fixture& f) {
         shared(f);
         f.reservations[0].second = {0xFFFF0000, 0xFFFFFFFF};
         // 0xFFFFFFF0 + 0x20 passes 2^32, so the old range cannot be formed.
         f.graph.schedule.allocations.push_back(allocation(7, 0, 0xFFFFFFF0, 0x20, 5, 6));
       },
       "allocation relocation range overflow"},
      {"slice outside the topology",
       [](Fixture& f) {
         shared(f);
         // Physical 12 is neither 10 nor 11.
         f.graph.host_outputs = {Binding{"o", "u32", {1}, {RegionSlice{12, 0x60000, 0, 4}}}};
       },
       "host binding references a physical tile outside the topology"},
      {"updated schedule inconsistent",
       [](Fixture& f) {
         shared(f);
         // An alias reaching past its source's end stays behind, unbacked.
         f.graph.schedule.allocations[2].size = 0x40;
       },
       "SRAM allocation failed: tensor 3 alias 0x60010..0x60050@0..2 on tile 0 is not backed by "
       "source tensor 1 (local: 0x88000..0x88040@0..2 Home; global: tile0:0x88000..0x88040@0..2 "
       "Home)"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fixture, and the snapshot is taken after setup, so only the run
    // itself can change the graph.
    Fixture f;
    c.setup(f);
    const ExecutableGraph before = f.graph;
    const auto moved = f.run();
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().message, c.message) << c.name;
    EXPECT_EQ(f.graph, before) << c.name;
  }
}

TEST(PlacementRelocation, TransientOnATileWithoutReservationsIsRefused) {
  // An empty topology needs no reservations, but a transient allocation still needs its tile's.
  Fixture f;
  // Clearing both lists keeps their sizes equal, so the error comes only from tile 0's missing
  // reservations.
  f.topology.logical_to_physical.clear();
  f.reservations.clear();
  f.graph.schedule.allocations = {allocation(1, 0, 0x60000, 0x40, 0, 2)};
  const auto moved = f.run();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message,
            "transient tensor 1 on tile 0 has no reserved ranges: reserved ranges are given for 0 "
            "tiles");
}

}  // namespace
