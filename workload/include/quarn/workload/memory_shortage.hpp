// A tile that runs out of memory, described so that a user can act on it: which tile, at which
// phase and doing what; how many bytes were needed and how many were free; the largest
// allocations live there then; and the tile's whole memory, from which its memory map is drawn.
// Every stage that fails for lack of tile memory (the encoder generator, code and data placement,
// relocation) reports one, built the same way:
//
//   auto shortage = describe_memory_shortage(graph, tile, phase, "kernel code", needed, free);
//   std::cerr << to_string(*shortage);
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn/package/memory_profile.hpp"
#include "quarn/runtime/error.hpp"
#include "quarn/runtime/executable_graph.hpp"

namespace quarn::workload {

struct MemoryShortage {
  std::uint16_t tile = 0;
  std::uint32_t physical_tile = 0;
  // The phase the shortage is judged at, and what the tile does in it ('layer 2, self-attention').
  std::size_t phase = 0;
  std::string activity;
  // What needed the memory ('its tensors', 'kernel code', 'relocated tensor 812').
  std::string needed_for;
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
  // Every region of the tile, named as the memory profile names them.
  package::memory_profile::TileMemory memory;
  friend bool operator==(const MemoryShortage&, const MemoryShortage&) = default;
};

// How many of the largest live allocations a shortage lists.
inline constexpr std::size_t SHORTAGE_ALLOCATIONS = 10;

// Bytes of `tile`'s regions live in `phase`; a byte that several regions share counts once.
[[nodiscard]] std::uint64_t live_bytes(const package::memory_profile::TileMemory& tile,
                                       std::size_t phase);

// The first phase in which the most bytes of `tile`'s regions are live at once, and those bytes
// (phase 0 and no bytes for a tile without regions).
struct BusiestPhase {
  std::size_t phase = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const BusiestPhase&, const BusiestPhase&) = default;
};
[[nodiscard]] BusiestPhase busiest_phase(const package::memory_profile::TileMemory& tile);

// The `count` largest regions of `tile` live in `phase`, largest first (equal sizes by address).
[[nodiscard]] std::vector<package::memory_profile::MemoryRegion> largest_live_regions(
    const package::memory_profile::TileMemory& tile, std::size_t phase,
    std::size_t count = SHORTAGE_ALLOCATIONS);

// What logical `tile` does in `phase` of `graph`'s schedule: the label (or kernel) of its first
// command there, or 'idle'; in an exchange phase 'exchange for {}' with what it does in the next
// phase, or 'exchange'; prefixed with 'layer {}, ' when the phase lies in one of `layers`
// (half-open phase ranges, as `EncoderWorkload::layer_phases`).
[[nodiscard]] std::string tile_activity(
    const runtime::ExecutableGraph& graph, std::uint16_t tile, std::size_t phase,
    std::span<const std::pair<std::size_t, std::size_t>> layers = {});

// The shortage of logical `tile` at `phase` (its busiest phase when not given), with the tile's
// regions as the memory profile of `graph` names them. Fails as
// `runtime::allocator_tile_memories` does, or with "tile {} is outside the schedule".
[[nodiscard]] runtime::Result<MemoryShortage> describe_memory_shortage(
    const runtime::ExecutableGraph& graph, std::uint16_t tile, std::optional<std::size_t> phase,
    std::string needed_for, std::uint64_t needed, std::uint64_t free,
    std::span<const std::pair<std::size_t, std::size_t>> layers = {});

// The diagnostic: one line with the tile, phase, activity and the bytes needed and free, then the
// largest allocations live in the phase, one per line:
//   'tile 812 (physical 836) is out of memory at phase 4 (layer 0, self-attention): 612352 bytes
//   needed for its tensors, 589824 free'
//   'the largest allocations live then:'
//   '  270336 bytes at 0x9c000, live from phase 0 to the end: layer 0 MLP down projection weights'
[[nodiscard]] std::string to_string(const MemoryShortage& shortage);

}  // namespace quarn::workload
