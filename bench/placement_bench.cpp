// Placement on card-sized inputs: relocation, the common executable base and the packers.
#include <benchmark/benchmark.h>

#include "bench_scale.hpp"

#include <cstdint>
#include <random>
#include <vector>

#include "quarn/exchange/topology.hpp"
#include "quarn/runtime/placement/packing.hpp"
#include "quarn/runtime/placement/relocation.hpp"
#include "quarn/runtime/placement/tile_regions.hpp"

namespace {

using namespace quarn::runtime;
using quarn::compiler::Allocation;
using quarn::compiler::AllocationKind;
using quarn::compiler::TensorId;

// Every zelk tile holds `per_tile` transient allocations of 0x100 bytes stacked from 0x58000, in
// 8 generations of live ranges, so the reservation [0x58000, 0x60000) catches the first ones.
ExecutableGraph card_graph(std::uint32_t per_tile) {
  ExecutableGraph graph;
  graph.schedule.tile_count = quarn::exchange::ZELK_TILE_COUNT;
  // Tensor ids keep counting across tiles, so none repeats on the card.
  std::size_t tensor = 0;
  for (std::uint16_t tile = 0; tile < quarn::exchange::ZELK_TILE_COUNT; ++tile) {
    for (std::uint32_t i = 0; i < per_tile; ++i) {
      // The eight allocations with the same i / 8 share one address and have disjoint live ranges
      // [2g, 2g + 2). For example, i = 10 lands at 0x58100 and is live from 4 to 6.
      const std::size_t generation = i % 8;
      graph.schedule.allocations.push_back(Allocation{.tensor = TensorId{tensor++},
                                                      .tile = tile,
                                                      .address = 0x58000 + (i / 8) * 0x100,
                                                      .size = 0x100,
                                                      .live_from = generation * 2,
                                                      .live_until = generation * 2 + 2,
                                                      .kind = AllocationKind::Home{}});
    }
  }
  return graph;
}

void BM_RelocateCard(benchmark::State& state) {
  const auto per_tile = static_cast<std::uint32_t>(state.range(0));
  const ExecutableGraph original = card_graph(per_tile);
  const auto topology = quarn::exchange::Topology::zelk();
  // Every tile reserves [0x58000, 0x5C000) and [0x5C000, 0x60000). At 400 per tile the highest
  // allocation, i = 399, lies at 0x58000 + 49 * 0x100 = 0x5B100 and ends at 0x5B200, inside the
  // first reservation, so every allocation sits in reserved space.
  const std::vector<TileReservations> reservations(topology.tile_count(),
                                                   {{0x58000, 0x5C000}, {0x5C000, 0x60000}});
  std::size_t moved = 0;
  for (auto _ : state) {
    // Relocation rewrites the graph it is given, so each iteration starts from a fresh untimed
    // copy of the original.
    state.PauseTiming();
    ExecutableGraph graph = original;
    state.ResumeTiming();
    const auto result =
        relocate_transient_allocations_for_executables(graph, topology, reservations);
    if (!result) state.SkipWithError(result.error().message.c_str());
    // Only the last iteration's count survives into the "moves" counter.
    moved = result.value_or(0);
    benchmark::DoNotOptimize(graph);
  }
  state.counters["moves"] = static_cast<double>(moved);
}
BENCHMARK(BM_RelocateCard)
    ->Arg(quarn::bench::sized(100, 2))
    ->Arg(quarn::bench::sized(400, 3))
    ->Unit(benchmark::kMillisecond);

void BM_ExecutableRegionBaseCard(benchmark::State& state) {
  const ExecutableGraph graph = card_graph(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    // Arguments 0x58000 and 0x4000 match the window the allocations were built in.
    auto base = executable_region_base(graph, 0x58000, 0x4000);
    benchmark::DoNotOptimize(base);
  }
  // Items are allocations, so the reported rate is per allocation on the card.
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(graph.schedule.allocations.size()));
}
BENCHMARK(BM_ExecutableRegionBaseCard)
    ->Arg(quarn::bench::sized(100, 2))
    ->Arg(quarn::bench::sized(400, 3))
    ->Unit(benchmark::kMillisecond);

// One tile's worth of packing: `count` objects of mixed sizes into the data gaps of a tile with
// hundreds of allocation ranges.
std::vector<AddressRange> tile_allocation_ranges(std::size_t count) {
  std::vector<AddressRange> ranges;
  for (std::size_t i = 0; i < count; ++i) {
    // Ranges start every 0x400 bytes and are 0x300 long, leaving a 0x100 hole after each. With 300
    // ranges the last one is [0xA2C00, 0xA2F00).
    const auto start = static_cast<std::uint32_t>(0x58000 + i * 0x400);
    ranges.emplace_back(start, start + 0x300);
  }
  return ranges;
}

void BM_PackDataObjectsForTile(benchmark::State& state) {
  const auto ranges = tile_allocation_ranges(300);
  std::mt19937 random(3);
  std::vector<AddressRange> objects;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    // Object sizes are drawn uniformly from 8 to 256 bytes with a fixed seed, so every run packs
    // the same set.
    const std::uint32_t size = std::uniform_int_distribution<std::uint32_t>(8, 0x100)(random);
    // Objects start 0x1000 apart, so none of them overlap in their input addresses.
    objects.emplace_back(static_cast<std::uint32_t>(i) * 0x1000,
                         static_cast<std::uint32_t>(i) * 0x1000 + size);
  }
  for (auto _ : state) {
    auto packed = pack_data_objects_for_tile(ranges, 0, 0x58000, objects, false, {});
    if (!packed) state.SkipWithError(packed.error().message.c_str());
    benchmark::DoNotOptimize(packed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PackDataObjectsForTile)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_PackSizedObjectsInGaps(benchmark::State& state) {
  std::vector<AddressRange> gaps;
  // Gaps of 0x300 bytes every 0x400, the same layout as tile_allocation_ranges.
  for (std::uint32_t i = 0; i < 300; ++i)
    gaps.emplace_back(0x58000 + i * 0x400, 0x58300 + i * 0x400);
  std::mt19937 random(5);
  std::vector<std::uint32_t> sizes;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    // Sizes from 4 to 128 bytes, drawn with their own fixed seed.
    sizes.push_back(std::uniform_int_distribution<std::uint32_t>(4, 0x80)(random));
  }
  for (auto _ : state) {
    auto placed = pack_sized_objects_in_gaps(0, sizes, gaps, 4, "record");
    if (!placed) state.SkipWithError(placed.error().message.c_str());
    benchmark::DoNotOptimize(placed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PackSizedObjectsInGaps)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

void BM_PackExecutableObjectsForTile(benchmark::State& state) {
  const auto ranges = tile_allocation_ranges(300);
  std::vector<AddressRange> objects;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    const auto start = static_cast<std::uint32_t>(i) * 0x100;
    // Sizes cycle through 0x40 to 0x70 in steps of 8; for example, i = 6 gives 0x40 + 48 = 0x70.
    objects.emplace_back(start, start + 0x40 + static_cast<std::uint32_t>(i % 7) * 8);
  }
  // One extra range, [0x90000, 0xA0000), passed alongside the tile's allocation ranges.
  const std::vector<AddressRange> extra = {{0x90000, 0xA0000}};
  for (auto _ : state) {
    auto packed = pack_executable_objects_for_tile(ranges, 0, 0x58000, objects, {}, extra);
    if (!packed) state.SkipWithError(packed.error().message.c_str());
    benchmark::DoNotOptimize(packed);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PackExecutableObjectsForTile)->Arg(100)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace
