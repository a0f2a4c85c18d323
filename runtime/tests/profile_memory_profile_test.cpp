// The memory profile: region names, categories and order, tile ranges, and its failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarn/compiler/schedule.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/runtime/placement/ranges.hpp"
#include "quarn/runtime/profile/memory_profile.hpp"
#include "quarn/support/format.hpp"
#include "quarn/test_support/records.hpp"

namespace {

using namespace quarn;
using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommandHandle;
using compiler::LIVE_TO_END;
using compiler::Metadata;
using compiler::OpId;
using compiler::Phase;
using compiler::TensorId;
using compiler::Transfer;
using package::Binding;
using package::RegionSlice;
using package::memory_profile::MemoryRegion;
using runtime::ExecutableGraph;
// The card's tile count; a graph of CARD_TILES + 1 tiles makes logical tile 1472 the first one out
// of range, as the failure messages below show.
constexpr std::uint16_t CARD_TILES = exchange::ZELK_TILE_COUNT;
using test_support::alias;
using test_support::allocation;
using test_support::command;
using test_support::staging;

// Only name and slices are read by the naming tests; dtype is fixed at f32 and shape is empty.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
  return Binding{.name = std::move(name), .dtype = "f32", .shape = {}, .slices = std::move(slices)};
}

// Slices address physical tiles; file_offset is 0 because only tile placement matters here.
RegionSlice slice(std::uint32_t physical_tile, std::uint32_t address, std::uint64_t size) {
  return RegionSlice{
      .tile = physical_tile, .tile_address = address, .file_offset = 0, .size = size};
}

// Profile tiles are indexed by logical tile while binding slices name physical tiles, so tests map
// through the topology to put a slice on a given logical tile.
std::uint32_t physical(std::uint16_t logical) {
  return exchange::zelk_logical_to_physical(logical);
}

// Allocations and phases go into the schedule; each test adds its bindings afterwards.
ExecutableGraph graph_with(std::uint16_t tile_count, std::vector<Allocation> allocations,
                           std::vector<Phase> phases = {}) {
  ExecutableGraph graph;
  graph.schedule.tile_count = tile_count;
  graph.schedule.allocations = std::move(allocations);
  graph.schedule.phases = std::move(phases);
  return graph;
}

// The names of the regions of logical tile `tile`, in region order.
std::vector<std::string> names(const ExecutableGraph& graph, std::uint16_t tile) {
  const auto profile = runtime::allocator_memory_profile(graph);
  // On failure the expectation records the error message and the helper returns an empty list, so
  // the caller's comparison fails too.
  EXPECT_TRUE(profile) << profile.error().message;
  std::vector<std::string> out;
  if (!profile) return out;
  for (const auto& region : profile->tiles.at(tile).regions) out.push_back(region.name);
  return out;
}

// Only logical tile 0 has an allocation; every other tile of the card still appears, in logical
// order with its physical tile, with no regions. The binding slice covers the allocation exactly,
// so its name replaces the tensor-based name, and the allocation lives from phase 0 to
// LIVE_TO_END.
TEST(MemoryProfile, CardSizedGraphWithOneBoundAllocation) {
  auto graph = graph_with(CARD_TILES, {allocation(3, 0, 0xA0000, 4096)});
  graph.host_inputs = {binding("left", {slice(physical(0), 0xA0000, 4096)})};
  graph.host_inputs[0].shape = {1024};
  const auto profile = runtime::allocator_memory_profile(graph);
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->memory_base, 0x4C000u);
  EXPECT_EQ(profile->memory_size, 0x9C000u);
  ASSERT_EQ(profile->tiles.size(), CARD_TILES);
  for (std::uint16_t t = 0; t < CARD_TILES; ++t) {
    EXPECT_EQ(profile->tiles[t].logical_tile, t);
    EXPECT_EQ(profile->tiles[t].physical_tile, physical(t));
    if (t != 0) {
      EXPECT_TRUE(profile->tiles[t].regions.empty()) << t;
    }
  }
  EXPECT_EQ(profile->tiles[0].regions, (std::vector<MemoryRegion>{{
                                           .address = 0xA0000,
                                           .size = 4096,
                                           .category = "home",
                                           .name = "left",
                                           .tensor = 3,
                                           .live_from = 0,
                                           .live_until = LIVE_TO_END,
                                       }}));
}

// Each case names the region of allocation 0x60000..0x60100 on logical tile 5 for tensor 1. Ranges
// are half-open, so a slice ending at 0x60000 or starting at 0x60100 does not overlap; overlapping
// binding names are sorted, listed once and joined with ", ", and with none the name falls back to
// "tensor 1 home".
TEST(MemoryProfile, BindingNames) {
  struct Case {
    const char* what;
    std::vector<Binding> weights;
    std::vector<Binding> outputs;
    const char* name;
  };
  const std::uint32_t p = physical(5);
  const Case cases[] = {
      {"two overlapping bindings, sorted",
       {binding("weights", {slice(p, 0x60000, 0x100)}), binding("bias", {slice(p, 0x600F0, 4)})},
       {},
       "bias, weights"},
      {"touching below and above do not count",
       {binding("below", {slice(p, 0x5FF00, 0x100)}), binding("above", {slice(p, 0x60100, 4)})},
       {},
       "tensor 1 home"},
      {"another physical tile at the same address",
       {binding("elsewhere", {slice(physical(4), 0x60000, 0x100)})},
       {},
       "tensor 1 home"},
      {"one binding with two slices, and another list, named once each",
       {binding("weights", {slice(p, 0x60000, 8), slice(p, 0x60010, 8)})},
       {binding("logits", {slice(p, 0x600F8, 0x10)})},
       "logits, weights"},
      {"a slice larger than 32 bits reaches to the end of the address space",
       {binding("huge", {slice(p, 0x50000, std::uint64_t{1} << 40)})},
       {},
       "huge"},
      {"an empty slice names nothing",
       {binding("empty", {slice(p, 0x60080, 0)})},
       {},
       "tensor 1 home"},
      {"a long interval is found behind many short ones",
       {binding("long", {slice(p, 0x4C000, 0x20000)}), binding("a", {slice(p, 0x4D000, 4)}),
        binding("b", {slice(p, 0x4E000, 4)}), binding("c", {slice(p, 0x50000, 4)}),
        binding("d", {slice(p, 0x5FFF0, 4)})},
       {},
       "long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto graph = graph_with(8, {allocation(1, 5, 0x60000, 0x100)});
    graph.host_weights = c.weights;
    // Names come from host_weights and outputs alike.
    graph.outputs = c.outputs;
    EXPECT_EQ(names(graph, 5), std::vector<std::string>{c.name});
  }
}

TEST(MemoryProfile, BindingLookupMatchesAFullScan) {
  // Random intervals and allocations on one tile; the bisected backwards walk must find exactly
  // the names a scan of every interval finds.
  std::mt19937 random(11);
  // Addresses are multiples of 0x100 from 0x4C000 up to 0x4C000 + 0x3FF00, so intervals on the one
  // tile overlap often.
  auto address = [&] { return 0x4C000u + (random() % 0x400u) * 0x100u; };
  auto graph = graph_with(1, {});
  // Forty bindings of three slices each, with sizes below 0x3000, some of them empty.
  for (int b = 0; b < 40; ++b) {
    std::vector<RegionSlice> slices;
    for (int s = 0; s < 3; ++s) slices.push_back(slice(physical(0), address(), random() % 0x3000));
    graph.host_inputs.push_back(binding(support::format("b{}", b), std::move(slices)));
  }
  for (std::size_t a = 0; a < 300; ++a) {
    // Allocation a holds tensor a and lives from phase a to a + 1.
    graph.schedule.allocations.push_back(allocation(a, 0, address(), random() % 0x2000, a, a + 1));
  }
  const auto profile = runtime::allocator_memory_profile(graph);
  ASSERT_TRUE(profile);
  std::size_t named = 0;
  for (const auto& region : profile->tiles[0].regions) {
    // Both ends are taken in 32 bits, matching the truncated slice end below.
    const std::uint32_t end = region.address + region.size;
    std::set<std::string> expected;
    for (const auto& b : graph.host_inputs) {
      for (const auto& s : b.slices) {
        const auto slice_end = static_cast<std::uint32_t>(s.tile_address + s.size);
        if (runtime::ranges_overlap({s.tile_address, slice_end}, {region.address, end})) {
          expected.insert(b.name);
        }
      }
    }
    // With no overlapping binding the expected name is the home fallback; otherwise the std::set
    // gives the sorted, de-duplicated list.
    const std::string want = expected.empty()
                                 ? support::format("tensor {} home", region.tensor.value())
                                 : support::join(expected, ", ");
    EXPECT_EQ(region.name, want) << "tensor " << region.tensor.value();
    named += !expected.empty();
  }
  // Requiring more than 100 named regions keeps the comparison from passing on regions that all
  // fall back to the tensor name.
  EXPECT_GT(named, 100u);
}

// command takes tile, kernel, output tensor, input tensors and metadata. A gemm_f32_accumulate
// command with both block coordinates gets the accumulator name, whatever its label; with one
// coordinate missing, or another kernel, the name is "output of" the label, or of the kernel when
// there is no label.
TEST(MemoryProfile, CommandNames) {
  struct Case {
    KernelCommandHandle command;
    const char* name;
  };
  const Case cases[] = {
      {command(0, "gemm_f32_accumulate", 0, {},
               {{"label", "GEMM block"}, {"output_block_row", "2"}, {"output_block_column", "5"}}),
       "GEMM accumulator block (2, 5)"},
      {command(0, "gemm_f32_accumulate", 0, {},
               {{"label", "GEMM block"}, {"output_block_row", "2"}}),
       "output of GEMM block"},
      {command(0, "add_u32", 0, {}, {{"output_block_row", "2"}, {"output_block_column", "5"}}),
       "output of add_u32"},
      {command(0, "gelu", 0, {}, {{"label", "layer 3 GeLU"}}), "output of layer 3 GeLU"},
      {command(0, "add_u32", 0), "output of add_u32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runtime::allocation_command_name(*c.command), c.name);
    // The command writes tensor 0 on tile 0, where the allocation lies, so the profile's name must
    // equal the direct call's.
    auto graph = graph_with(2, {allocation(0, 0, 0x60000, 64)},
                            {Phase{Phase::Compute{OpId{0}, {c.command}}}});
    EXPECT_EQ(names(graph, 0), std::vector<std::string>{c.name});
  }
}

// Tensor 4 has an allocation on tiles 0 and 1. Each is named by the first command on its own tile
// that writes tensor 4, in schedule order: tile 1 gets label a from phase 0, not b from phase 2,
// and tile 0 gets the kernel name.
TEST(MemoryProfile, FirstCommandWritingAnOutputNamesIt) {
  auto graph = graph_with(
      2, {allocation(4, 1, 0x60000, 64), allocation(4, 0, 0x60000, 64)},
      {Phase{Phase::Compute{
           OpId{0}, {command(0, "first_on_tile_0", 4), command(1, "x", 4, {}, {{"label", "a"}})}}},
       Phase{Phase::Exchange{}},
       Phase{Phase::Compute{OpId{1}, {command(1, "x", 4, {}, {{"label", "b"}})}}}});
  EXPECT_EQ(names(graph, 1), std::vector<std::string>{"output of a"});
  EXPECT_EQ(names(graph, 0), std::vector<std::string>{"output of first_on_tile_0"});
}

// Phases 0 to 3 are exchanges and phase 4 holds a reader of tensors 8 and 5 on tile 2, plus a
// reader of 5 on tile 1.
TEST(MemoryProfile, TensorNamesByKind) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  const auto reader = command(2, "gelu", 9, {8, 5}, {{"label", "layer 3 GeLU"}});
  std::vector<Phase> phases(4, Phase{Phase::Exchange{}});
  phases.push_back(Phase{Phase::Compute{OpId{4}, {command(1, "other", 20, {5}), reader}}});
  struct Case {
    Allocation allocation;
    const char* name;
  };
  // staging takes tensor, phase, tile, address and size. Staging for phase 3 is read by the tile-2
  // reader in phase 4, so it is named as that reader's input; staging for phase 2 or 4, whose next
  // phase is an exchange or absent, or of tensor 7, which no command reads, falls back to the
  // staging name. alias takes tensor, aliased tensor, tile, address and size.
  const Case cases[] = {
      {staging(5, 3, 2, 0x60000, 64), "input to layer 3 GeLU"},
      {staging(5, 2, 2, 0x60000, 64), "tensor 5 staging for phase 2"},
      {staging(5, 4, 2, 0x60000, 64), "tensor 5 staging for phase 4"},
      // The phase after the largest index does not wrap around to phase 0.
      {staging(5, max, 2, 0x60000, 64), "tensor 5 staging for phase 18446744073709551615"},
      {staging(7, 3, 2, 0x60000, 64), "tensor 7 staging for phase 3"},
      {allocation(5, 2, 0x60000, 64), "tensor 5 home"},
      {alias(5, 4, 2, 0x60000, 64), "tensor 5 alias of 4"},
  };
  for (const auto& c : cases) {
    auto graph = graph_with(3, {c.allocation}, phases);
    EXPECT_EQ(names(graph, 2), std::vector<std::string>{c.name});
  }
  // With a reader in phase 0, the phase after the largest index still does not wrap to it.
  auto graph =
      graph_with(3, {staging(5, max, 2, 0x60000, 64)}, {Phase{Phase::Compute{OpId{0}, {reader}}}});
  EXPECT_EQ(names(graph, 2),
            std::vector<std::string>{"tensor 5 staging for phase 18446744073709551615"});
  // Binding names given to the direct call win over every other rule.
  const std::string_view given[] = {"a", "b"};
  // The last argument is left empty; with given names the result is their join, although this
  // allocation would otherwise get a staging name.
  EXPECT_EQ(runtime::allocation_profile_name(graph, graph.schedule.allocations[0], given, {}),
            "a, b");
}

// allocation and alias take live_from and live_until after the size. Only the transfer with a
// staging address adds a region, on its destination tile 1, sized by its byte count and live from
// its exchange phase 2 to phase 3; source tiles 0 and 2 get nothing.
TEST(MemoryProfile, StagingRegionsFromTransfers) {
  auto graph = graph_with(4,
                          {allocation(3, 1, 0x70000, 16, 2, 3), alias(2, 3, 1, 0x70000, 16, 1, 5),
                           allocation(1, 1, 0x50000, 16)},
                          {Phase{Phase::Compute{OpId{0}, {}}}, Phase{Phase::Exchange{}},
                           Phase{Phase::Exchange{{Transfer{.source_tile = 0,
                                                           .destination_tile = 1,
                                                           .tensor = TensorId{7},
                                                           .bytes = 128,
                                                           .staging_address = 0x70000},
                                                  Transfer{.source_tile = 2,
                                                           .destination_tile = 1,
                                                           .tensor = TensorId{8},
                                                           .bytes = 64,
                                                           .staging_address = std::nullopt}}}}});
  const auto profile = runtime::allocator_memory_profile(graph);
  ASSERT_TRUE(profile);
  EXPECT_TRUE(profile->tiles[0].regions.empty());
  EXPECT_TRUE(profile->tiles[2].regions.empty());
  // Sorted by (address, live_from, live_until); the staging region ties with the home allocation
  // and comes after it.
  EXPECT_EQ(profile->tiles[1].regions,
            (std::vector<MemoryRegion>{
                {0x50000, 16, "home", "tensor 1 home", 1, 0, LIVE_TO_END},
                {0x70000, 16, "home_alias", "tensor 2 alias of 3", 2, 1, 5},
                {0x70000, 16, "home", "tensor 3 home", 3, 2, 3},
                {0x70000, 128, "exchange_staging", "exchange staging tensor 7", 7, 2, 3},
            }));
}

// Logical tile counts beyond the card and binding slices on physical tiles beyond it each fail the
// whole profile; host_outputs and outputs are both checked.
TEST(MemoryProfile, Failures) {
  struct Case {
    const char* what;
    ExecutableGraph graph;
    const char* message;
  };
  auto outside = graph_with(4, {});
  outside.host_outputs = {binding("x", {slice(0, 0x60000, 4)}),
                          binding("y", {slice(CARD_TILES, 0x60000, 4)})};
  auto far_outside = graph_with(4, {});
  far_outside.outputs = {binding("x", {slice(0xFFFFFFFF, 0x60000, 4)})};
  const Case cases[] = {
      {"more tiles than the card", graph_with(CARD_TILES + 1, {allocation(0, 0, 0x60000, 4)}),
       "logical tile 1472 is out of range"},
      {"slice on a tile the card lacks", outside,
       "host binding references a physical tile outside the topology"},
      {"slice on the largest tile number", far_outside,
       "host binding references a physical tile outside the topology"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto profile = runtime::allocator_memory_profile(c.graph);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().message, c.message);
  }
}

}  // namespace

namespace {

// A graph over six tiles with bindings, writers, staged inputs and transfers on every tile.
ExecutableGraph mixed_graph() {
  // Fixed seed, so the graph is the same on every run.
  std::mt19937 random(5);
  auto graph = graph_with(6, {});
  for (int b = 0; b < 6; ++b) {
    graph.host_inputs.push_back(binding(
        support::format("b{}", b),
        {slice(physical(static_cast<std::uint16_t>(b)), 0x60000 + 0x100u * (random() % 8), 0x80)}));
  }
  // Even k are exchange phases staging tensor 100 + k at 0x70000 on every tile; odd k are compute
  // phases whose commands read tensor 100 + k - 1, the one staged in the exchange just before, so
  // staged regions can be named as inputs.
  for (std::size_t k = 0; k < 8; ++k) {
    if (k % 2 == 0) {
      std::vector<Transfer> transfers;
      for (std::uint16_t t = 0; t < 6; ++t) {
        // Tile t receives from tile (t + 1) mod 6, so each tile is both a source and a destination
        // in every exchange.
        transfers.push_back(Transfer{.source_tile = static_cast<std::uint16_t>((t + 1) % 6),
                                     .destination_tile = t,
                                     .tensor = TensorId{100 + k},
                                     .bytes = 64,
                                     .staging_address = 0x70000});
      }
      graph.schedule.phases.push_back(Phase{Phase::Exchange{std::move(transfers)}});
      continue;
    }
    std::vector<KernelCommandHandle> commands;
    for (std::uint16_t t = 0; t < 6; ++t) {
      commands.push_back(
          command(t, support::format("k{}", k), random() % 12, {100 + k - 1, random() % 12}));
    }
    graph.schedule.phases.push_back(Phase{Phase::Compute{OpId{k}, std::move(commands)}});
  }
  // a % 3 picks the kind: 1 gives staging of tensor 100 + phase in that phase, 2 an alias, and 0 a
  // home allocation; each lives from its phase to the next.
  for (std::size_t a = 0; a < 120; ++a) {
    const auto tile = static_cast<std::uint16_t>(random() % 6);
    const std::size_t phase = random() % 8;
    AllocationKind kind = AllocationKind::Home{};
    if (a % 3 == 1) kind = AllocationKind::ExchangeStaging{phase};
    if (a % 3 == 2) kind = AllocationKind::HomeAlias{TensorId{random() % 12}};
    graph.schedule.allocations.push_back(allocation(a % 3 == 1 ? 100 + phase : random() % 12, tile,
                                                    0x60000 + 0x40u * (random() % 32), 0x40, phase,
                                                    phase + 1, kind));
  }
  return graph;
}

// Taking the first six characters of each name shows whether the output, input, exchange staging
// and tensor-based rules all occur.
TEST(MemoryProfile, TileRangesConcatenateToTheProfile) {
  const ExecutableGraph graph = mixed_graph();
  const auto whole = runtime::allocator_memory_profile(graph);
  ASSERT_TRUE(whole);
  std::set<std::string> kinds_of_name;
  for (const auto& tile : whole->tiles) {
    for (const auto& region : tile.regions) kinds_of_name.insert(region.name.substr(0, 6));
  }
  // Every naming rule occurs, so that the ranges are compared on all of them.
  EXPECT_TRUE(kinds_of_name.contains("output") && kinds_of_name.contains("input ") &&
              kinds_of_name.contains("exchan") && kinds_of_name.contains("tensor"));
  // Splits at 0 and 6 make one side an empty range, so empty ranges must concatenate cleanly too.
  for (const std::uint16_t split : {0, 1, 3, 6}) {
    SCOPED_TRACE(split);
    auto tiles = runtime::allocator_tile_memories(graph, 0, split);
    auto rest = runtime::allocator_tile_memories(graph, split, 6);
    ASSERT_TRUE(tiles && rest);
    tiles->insert(tiles->end(), rest->begin(), rest->end());
    // The concatenated tile lists must equal the whole profile's, names and order included.
    EXPECT_EQ(*tiles, whole->tiles);
  }
}

TEST(MemoryProfile, TileRangeFailures) {
  // Only a range holding a tile the card lacks fails for it.
  const auto card = graph_with(CARD_TILES + 1, {allocation(0, 0, 0x60000, 4)});
  // The range stops at CARD_TILES, before the tile the card lacks, so it succeeds.
  EXPECT_TRUE(runtime::allocator_tile_memories(card, 0, CARD_TILES));
  const auto beyond = runtime::allocator_tile_memories(card, CARD_TILES - 2, CARD_TILES + 1);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message, "logical tile 1472 is out of range");
  // A binding slice the card lacks fails every range, even an empty one.
  auto outside = graph_with(4, {});
  outside.outputs = {binding("x", {slice(CARD_TILES, 0x60000, 4)})};
  // Range 2..2 holds no tile, but binding slices are checked for every range.
  const auto empty = runtime::allocator_tile_memories(outside, 2, 2);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "host binding references a physical tile outside the topology");
  // A range outside the schedule is the caller's error.
  for (const auto& [first, last] : {std::pair<std::uint16_t, std::uint16_t>{3, 2}, {0, 5}}) {
    try {
      (void)runtime::allocator_tile_memories(outside, first, last);
      ADD_FAILURE() << first << ".." << last << " accepted";
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()),
                support::format("memory profile tile range {}..{} is outside the 4-tile schedule",
                                first, last));
    }
  }
}

}  // namespace
