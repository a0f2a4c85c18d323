// Running out of tile memory in `quarn prepare`: every lack-of-room text of the runtime, made by
// the runtime's own operations on a tile that is full, is recognized and described as the same
// kind of shortage; the card with 16-bit weights fails to generate with that diagnostic and the
// tile's memory map beside the package.
#include "../src/prepare_shortage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/compiler/schedule.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/runtime/placement/packing.hpp"
#include "quarn/runtime/placement/relocation.hpp"
#include "quarn/runtime/placement/tile_regions.hpp"
#include "quarn/test_support/package_fixtures.hpp"
#include "quarn/tools/commands.hpp"

namespace {

using namespace quarn;
using compiler::Allocation;
using compiler::LIVE_TO_END;
using package::testing::TemporaryDirectory;
using ::testing::HasSubstr;
using tools::RoomFailure;

Allocation allocation(std::size_t tensor, std::uint16_t tile, std::uint32_t address,
                      std::uint32_t size, std::size_t from, std::size_t until) {
  return Allocation{.tensor = compiler::TensorId{tensor},
                    .tile = tile,
                    .address = address,
                    .size = size,
                    .live_from = from,
                    .live_until = until,
                    .kind = compiler::AllocationKind::Home{}};
}

// Two tiles. Tile 0 is full: memory in use to the end over all of the executable window but its
// first element, and over the whole relocation arena but 0x1000 bytes; a transient tensor 5 of
// one element in that first element, live in phases 1 and 2. Tile 1 is empty.
runtime::ExecutableGraph full_tile() {
  runtime::ExecutableGraph graph;
  auto& schedule = graph.schedule;
  schedule.tile_count = 2;
  for (std::size_t p = 0; p < 4; ++p) {
    schedule.phases.emplace_back(compiler::Phase::Compute{.op = compiler::OpId{p}, .commands = {}});
  }
  schedule.allocations = {
      allocation(1, 0, 0x5C000, 0x24000, 0, LIVE_TO_END),
      allocation(2, 0, 0x89000, 0x5F000, 0, LIVE_TO_END),
      allocation(5, 0, 0x58000, 0x4000, 1, 3),
  };
  return graph;
}

std::vector<runtime::AddressRange> ranges(const runtime::ExecutableGraph& graph, std::uint16_t tile,
                                          bool fixed_only) {
  std::vector<runtime::AddressRange> out;
  for (const auto& a : graph.schedule.allocations) {
    if (a.tile == tile && (!fixed_only || !runtime::is_transient(a))) {
      out.push_back({a.address, a.address + a.size});
    }
  }
  return out;
}

// Each placement operation's failure on the full tile, as the runtime words it.
struct Case {
  const char* what;
  std::string message;
  RoomFailure failure;
  // The phase and free bytes the shortage shows.
  std::size_t phase;
  std::uint64_t free;
};

std::vector<Case> cases(const runtime::ExecutableGraph& graph) {
  constexpr std::uint32_t START = runtime::RUNTIME_RANGE_START;
  const runtime::AddressRange image{0x10000000, 0x10008000};
  const auto code = runtime::pack_executable_objects_for_tile(ranges(graph, 0, true), 0, START,
                                                              std::span(&image, 1), {}, {});
  const auto common = runtime::executable_region_base_for_tile(ranges(graph, 0, true), std::nullopt,
                                                               START, 0x8000, {});
  const auto tile_code =
      runtime::executable_region_base_for_tile(ranges(graph, 0, true), 0, START, 0x8000, {});
  const auto data =
      runtime::data_region_base_for_tile(ranges(graph, 0, false), 0, START, 0x40000, 4, {});
  runtime::ExecutableGraph moved = graph;
  std::vector<runtime::TileReservations> reservations(exchange::ZELK_TILE_COUNT, {{0, 0}, {0, 0}});
  reservations[0] = {{0x58000, 0x5C000}, {0, 0}};
  const auto relocated = runtime::relocate_transient_allocations_for_executables(
      moved, exchange::Topology::zelk(), reservations);
  if (code || common || tile_code || data || relocated) throw std::logic_error("the tile fits");
  // The busiest phases are 1 and 2 (every allocation live); the relocation arena leaves 0x1000
  // bytes free.
  return {
      {"a packer", code.error().message,
       RoomFailure{.tile = 0, .needed_for = "kernel code", .needed = 0x8000, .free = 0x4000}, 1,
       0x4000},
      {"the common code's base", common.error().message,
       RoomFailure{.needed_for = "the common code", .needed = 0x8000, .free = 0x4000}, 1, 0x4000},
      {"a tile's code base", tile_code.error().message,
       RoomFailure{.tile = 0, .needed_for = "kernel code", .needed = 0x8000, .free = 0x4000}, 1,
       0x4000},
      {"static data", data.error().message,
       // Free: below the reserved ranges, and the interleaved window up to the memory in use.
       RoomFailure{.tile = 0, .needed_for = "static data", .needed = 0x40000, .free = 0xCFE8}, 1,
       0xCFE8},
      {"relocation", relocated.error().message,
       RoomFailure{.tile = 0, .tensor = 5, .needed_for = "relocated tensor 5", .needed = 0x4000}, 1,
       0x1000},
  };
}

TEST(PrepareShortage, EveryLackOfRoomOfThePlacementOperationsIsDescribedOnTheTile) {
  const runtime::ExecutableGraph graph = full_tile();
  for (const Case& c : cases(graph)) {
    SCOPED_TRACE(c.what);
    const auto failure = tools::room_failure(c.message);
    ASSERT_TRUE(failure.has_value()) << c.message;
    EXPECT_EQ(*failure, c.failure);
    const auto shortage = tools::describe_room_failure(*failure, graph, {});
    ASSERT_TRUE(shortage.has_value()) << shortage.error().message;
    EXPECT_EQ(shortage->tile, 0u);
    EXPECT_EQ(shortage->phase, c.phase);
    EXPECT_EQ(shortage->needed, c.failure.needed);
    EXPECT_EQ(shortage->free, c.free);
    EXPECT_EQ(shortage->needed_for, c.failure.needed_for);
    EXPECT_EQ(shortage->memory.regions.size(), 3u);
  }
}

TEST(PrepareShortage, OtherFailuresAreNoLackOfRoom) {
  for (const char* message :
       {"no tile-memory gap can hold a 12-byte static data object on tile 70000: 1 free bytes, "
        "1-byte largest gap",
        "no tile-memory gap can hold a many-byte static data object on tile 0: 1 free bytes, "
        "1-byte largest gap",
        "cannot relocate transient tensor 5 on tile 0 for measured executable placement: "
        "host binding references a physical tile outside the topology",
        "SRAM allocation failed: no arena can hold a 64-byte SRAM allocation", ""}) {
    EXPECT_EQ(tools::room_failure(message), std::nullopt) << message;
  }
  // A stage failure that is no lack of room is the stage's message as it is.
  const runtime::ExecutableGraph graph = full_tile();
  EXPECT_EQ(tools::stage_failure_on(tools::Stage::Relocate, "allocation relocation range overflow",
                                    graph, {}, "p.quarn"),
            "relocate transients: allocation relocation range overflow");
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(PrepareShortage, AStageFailureForLackOfRoomWritesTheTilesMemoryMap) {
  TemporaryDirectory directory("quarn-prepare-shortage");
  const runtime::ExecutableGraph graph = full_tile();
  const auto output = directory / "p.quarn";
  const std::string text = tools::stage_failure_on(tools::Stage::Relocate,
                                                   cases(graph).back().message, graph, {}, output);
  const auto map = directory / "p.quarn.tile-0.svg";
  EXPECT_EQ(tools::memory_map_path(output, 0), map);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            "relocate transients: tile 0 (physical 0) is out of memory at phase 1 (idle): 16384 "
            "bytes needed for relocated tensor 5, 4096 free");
  EXPECT_EQ(text.substr(text.rfind('\n') + 1), "its memory map: " + map.string());
  EXPECT_THAT(file_text(map), HasSubstr("<svg"));

  // A map that cannot be written is said so, and nothing is left of it.
  const auto missing = directory / "missing" / "p.quarn";
  const std::string unwritten = tools::stage_failure_on(
      tools::Stage::Relocate, cases(graph).back().message, graph, {}, missing);
  EXPECT_EQ(unwritten.substr(unwritten.rfind('\n') + 1),
            "cannot write its memory map '" + tools::memory_map_path(missing, 0).string() + "'");
}

// The card with 16-bit weights: generation fails for lack of memory, the diagnostic names the
// tile and phase, the bytes needed and free and the largest allocations live then, and the
// tile's memory map lies beside where the package would have gone; no package is written.
TEST(PrepareShortage, SixteenBitWeightsFailToGenerateWithTheTilesDiagnostic) {
  TemporaryDirectory directory("quarn-prepare-f16");
  const auto output = directory / "encoder.quarn";
  std::ostringstream out, err;
  EXPECT_EQ(tools::run_quarn({"prepare", "--weights", "f16", "-o", output.string()}, out, err), 1);
  const std::string text = err.str();
  const auto map = directory / "encoder.quarn.tile-0.svg";
  EXPECT_EQ(
      text.substr(text.find("quarn: ")),
      "quarn: generate encoder: tile 0 (physical 0) is out of memory at phase 2 (layer 0, qkv "
      "projection): 606208 bytes needed for its weights, 325632 free\n"
      "the largest allocations live then:\n"
      "  204800 bytes at 0x66800, live from phase 1 until 5: input to qkv projection\n"
      "  16384 bytes at 0x9c000, live from phase 0 to the end: layer 13 qkv projection weights\n"
      "  16384 bytes at 0xa0000, live from phase 0 to the end: layer 12 MLP down projection "
      "weights\n"
      "  16384 bytes at 0xa4000, live from phase 0 to the end: layer 12 attention output "
      "projection weights\n"
      "  16384 bytes at 0xa8000, live from phase 0 to the end: layer 11 qkv projection weights\n"
      "  16384 bytes at 0xac000, live from phase 0 to the end: layer 10 attention output "
      "projection weights\n"
      "  16384 bytes at 0xb0000, live from phase 0 to the end: layer 9 MLP down projection "
      "weights\n"
      "  16384 bytes at 0xb4000, live from phase 0 to the end: layer 9 attention output "
      "projection weights\n"
      "  16384 bytes at 0xb8000, live from phase 0 to the end: layer 8 MLP down projection "
      "weights\n"
      "  16384 bytes at 0xbc000, live from phase 0 to the end: layer 7 qkv projection weights\n"
      "its memory map: " +
          map.string() + "\n");
  EXPECT_EQ(out.str(), "");
  EXPECT_THAT(file_text(map), HasSubstr("<svg"));
  EXPECT_FALSE(std::filesystem::exists(output));
}

}  // namespace
