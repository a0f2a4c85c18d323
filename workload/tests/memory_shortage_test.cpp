// Describing a tile that runs out of memory: the bytes live at once (shared bytes counted once),
// the busiest phase, the largest live regions, what the tile does in a phase, and the text.
#include "quarn/workload/memory_shortage.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarn/compiler/schedule.hpp"

namespace {

using namespace quarn;
using compiler::LIVE_TO_END;
using package::memory_profile::MemoryRegion;
using package::memory_profile::TileMemory;

// Builds a home region of tensor 1. live_until is exclusive, as the byte counts below show: 'b',
// live until 5, no longer counts at phase 5.
MemoryRegion region(std::uint32_t address, std::uint32_t size, std::size_t from, std::size_t until,
                    std::string name) {
  return MemoryRegion{.address = address,
                      .size = size,
                      .category = "home",
                      .name = std::move(name),
                      .tensor = 1,
                      .live_from = from,
                      .live_until = until};
}

// 'a' and 'b' share 0x80 bytes in phases 2 to 4; 'c' lives from phase 5 to the end; a region of
// no bytes and one with an empty live range never count.
TileMemory fixture() {
  return TileMemory{
      .logical_tile = 3,
      .physical_tile = 9,
      .regions = {region(0x50000, 0x100, 0, 10, "a"), region(0x50080, 0x100, 2, 5, "b"),
                  region(0x60000, 0x1000, 5, LIVE_TO_END, "c"), region(0x70000, 0, 0, 20, "empty"),
                  region(0x80000, 0x1000, 3, 3, "never")}};
}

TEST(MemoryShortage, LiveBytesCountSharedBytesOnceAndTheBusiestPhaseIsTheFirstWithTheMost) {
  const TileMemory tile = fixture();
  const struct {
    std::size_t phase;
    std::uint64_t bytes;
  } cases[] = {{0, 0x100}, {2, 0x180}, {3, 0x180}, {5, 0x1100}, {9, 0x1100}, {10, 0x1000}};
  for (const auto& c : cases) EXPECT_EQ(workload::live_bytes(tile, c.phase), c.bytes) << c.phase;
  // Phases 5 through 9 all hold 0x1100, so expecting phase 5 shows that ties go to the earliest
  // phase.
  EXPECT_EQ(workload::busiest_phase(tile), (workload::BusiestPhase{.phase = 5, .bytes = 0x1100}));
  // A tile with no regions yields a value-initialized BusiestPhase rather than an error.
  EXPECT_EQ(workload::busiest_phase(TileMemory{}), workload::BusiestPhase{});
}

TEST(MemoryShortage, LargestLiveRegionsComeLargestFirstThenByAddress) {
  const TileMemory tile = fixture();
  // Reduces each result to region names so that order and count can be compared directly.
  const auto names = [&](std::size_t phase, std::size_t count) {
    std::vector<std::string> out;
    for (const auto& r : workload::largest_live_regions(tile, phase, count)) out.push_back(r.name);
    return out;
  };
  // At phase 2 'a' and 'b' both hold 0x100 bytes. 'a' comes first by its lower address, 0x50000
  // against 0x50080.
  EXPECT_EQ(names(2, 10), (std::vector<std::string>{"a", "b"}));
  // At phase 5 'b' has ended, so 'c' with 0x1000 bytes leads 'a' with 0x100.
  EXPECT_EQ(names(5, 10), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(names(5, 1), (std::vector<std::string>{"c"}));
  // A count of zero yields nothing even though regions are live.
  EXPECT_EQ(names(3, 0), std::vector<std::string>{});
}

// A schedule of four tiles: an exchange, then a compute phase in which tile 3 runs a labelled
// command, then one in which only tile 1 runs an unlabelled one.
runtime::ExecutableGraph graph() {
  runtime::ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = 4;
  // Phase 0 is the exchange, phase 1 computes on tile 3 and phase 2 on tile 1. The cases below
  // address these indices.
  schedule.phases.emplace_back(compiler::Phase::Exchange{});
  compiler::KernelCommand labelled;
  labelled.tile = 3;
  labelled.specialization.operation = compiler::Text::constant("gemm_f8f143_accumulate");
  // When a label is present, the activity text and the diagnostic show it in place of the
  // operation name.
  labelled.metadata.emplace("label", "qkv projection");
  compiler::KernelCommand bare;
  bare.tile = 1;
  bare.specialization.operation = compiler::Text::constant("gelu_f16");
  schedule.phases.emplace_back(compiler::Phase::Compute{
      .op = compiler::OpId{1}, .commands = {compiler::make_kernel_command(labelled)}});
  schedule.phases.emplace_back(compiler::Phase::Compute{
      .op = compiler::OpId{2}, .commands = {compiler::make_kernel_command(bare)}});
  // Both allocations are on tile 3. 0x8000 bytes live only in phase 1 and 0x100 bytes from phase 0
  // to the end, so phase 1 holds the most, 0x8100.
  for (const auto& [address, size, from, until] :
       {std::tuple{0x60000u, 0x8000u, std::size_t{1}, std::size_t{2}},
        std::tuple{0x90000u, 0x100u, std::size_t{0}, LIVE_TO_END}}) {
    schedule.allocations.push_back(compiler::Allocation{.tensor = compiler::TensorId{7},
                                                        .tile = 3,
                                                        .address = address,
                                                        .size = size,
                                                        .live_from = from,
                                                        .live_until = until,
                                                        .kind = compiler::AllocationKind::Home{}});
  }
  return graph;
}

TEST(MemoryShortage, ActivityNamesTheTilesWorkAndTheLayer) {
  const runtime::ExecutableGraph g = graph();
  // The single pair makes phases 0 and 1 read as layer 0; phase 2 gets no layer prefix in the
  // expected text.
  const std::pair<std::size_t, std::size_t> layers[] = {{0, 2}};
  // An exchange names the work the tile does next, if any: tile 3 next runs the labelled command,
  // tile 2 runs nothing. A compute phase with no command for the tile reads as idle. An unlabelled
  // command shows its operation, and a phase past the last is reported as such.
  const struct {
    std::uint16_t tile;
    std::size_t phase;
    std::string activity;
  } cases[] = {
      {3, 0, "layer 0, exchange for qkv projection"},
      {2, 0, "layer 0, exchange"},
      {3, 1, "layer 0, qkv projection"},
      {3, 2, "idle"},
      {1, 2, "gelu_f16"},
      {3, 3, "after the last phase"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(workload::tile_activity(g, c.tile, c.phase, layers), c.activity)
        << c.tile << " " << c.phase;
  }
}

TEST(MemoryShortage, TheDiagnosticNamesTileAndPhaseNeedAndRoomAndWhatIsLive) {
  const runtime::ExecutableGraph g = graph();
  // Without a phase, the busiest one: phase 1, where both allocations are live.
  const auto shortage =
      workload::describe_memory_shortage(g, 3, std::nullopt, "kernel code", 0x8000, 0x4000);
  // If the call fails, its error message is printed before the test stops.
  ASSERT_TRUE(shortage.has_value()) << shortage.error().message;
  EXPECT_EQ(shortage->phase, 1u);
  EXPECT_EQ(shortage->memory.logical_tile, 3u);
  EXPECT_EQ(shortage->memory.regions.size(), 2u);
  // The physical tile is read from the result because the schedule never sets one. Sizes print in
  // decimal (0x8000 as 32768) and addresses in hex, largest allocation first, with LIVE_TO_END
  // shown as "to the end".
  EXPECT_EQ(workload::to_string(*shortage),
            "tile 3 (physical " + std::to_string(shortage->physical_tile) +
                ") is out of memory at phase 1 (qkv projection): 32768 bytes needed for kernel "
                "code, 16384 free\n"
                "the largest allocations live then:\n"
                "  32768 bytes at 0x60000, live from phase 1 until 2: tensor 7 home\n"
                "  256 bytes at 0x90000, live from phase 0 to the end: tensor 7 home");

  // Tile 2 owns no allocations, so the text after the first line says nothing is live.
  const auto idle = workload::describe_memory_shortage(g, 2, 0, "static data", 64, 0);
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(workload::to_string(*idle).substr(workload::to_string(*idle).find('\n')),
            "\nno allocation is live then");
  // Tile 4 equals tile_count, one past the last tile, so an error comes back instead of a
  // description.
  const auto outside = workload::describe_memory_shortage(g, 4, 0, "static data", 64, 0);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message, "tile 4 is outside the schedule");
}

}  // namespace
