// Describing a tile that runs out of memory: its regions come from the memory profile (so that
// the names are the ones the memory map and `quarn inspect` show), the busiest phase and the live
// bytes from one sweep over the regions' live ranges, what the tile does from its commands.
#include "quarn/workload/memory_shortage.hpp"

#include <algorithm>
#include <variant>

#include "quarn/compiler/schedule.hpp"
#include "quarn/runtime/profile/memory_profile.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"

namespace quarn::workload {

namespace {

using package::memory_profile::MemoryRegion;
using package::memory_profile::TileMemory;
using support::format;

// A region counts as live over its half-open range, from `live_from` up to but not including
// `live_until`; a zero-size region never counts.
bool live_in(const MemoryRegion& region, std::size_t phase) {
  return region.live_from <= phase && phase < region.live_until && region.size > 0;
}

}  // namespace

// Counts the bytes covered by the union of the live regions' address ranges, so overlapping
// regions are counted once rather than summed.
std::uint64_t live_bytes(const TileMemory& tile, std::size_t phase) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const MemoryRegion& region : tile.regions) {
    if (live_in(region, phase)) {
      ranges.emplace_back(region.address, std::uint64_t{region.address} + region.size);
    }
  }
  // Sorting by start address lets one sweep merge the ranges, with `reach` holding the highest end
  // covered so far.
  std::sort(ranges.begin(), ranges.end());
  std::uint64_t covered = 0;
  std::uint64_t reach = 0;
  for (const auto& [first, last] : ranges) {
    // A range ending inside what is already covered adds nothing.
    if (last <= reach) continue;
    // Only the part past `reach` is new. For example, ranges [0,100) and [50,120) give 100, then
    // 120-100=20, so 120 bytes rather than 170.
    covered += last - std::max(first, reach);
    reach = last;
  }
  return covered;
}

// Measures the live bytes only at each distinct phase where some region starts. With no nonempty
// region it returns a default-constructed `BusiestPhase`.
BusiestPhase busiest_phase(const TileMemory& tile) {
  // The live bytes change only where a region starts, so those phases are the candidates.
  std::vector<std::size_t> starts;
  starts.reserve(tile.regions.size());
  for (const MemoryRegion& region : tile.regions) {
    // This uses the same test as `live_in` (nonempty range, nonzero size), so every candidate
    // start has at least that region live.
    if (region.live_from < region.live_until && region.size > 0) {
      starts.push_back(region.live_from);
    }
  }
  std::sort(starts.begin(), starts.end());
  // Duplicate starts are removed so each candidate phase is swept once.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  BusiestPhase busiest;
  for (const std::size_t phase : starts) {
    const std::uint64_t bytes = live_bytes(tile, phase);
    // The strict comparison keeps the earliest phase among equal peaks.
    if (bytes > busiest.bytes) busiest = {phase, bytes};
  }
  return busiest;
}

// Returns up to `count` live regions, largest first. Equal sizes are ordered by lower address, so
// the list is deterministic.
std::vector<MemoryRegion> largest_live_regions(const TileMemory& tile, std::size_t phase,
                                               std::size_t count) {
  std::vector<MemoryRegion> live;
  for (const MemoryRegion& region : tile.regions) {
    if (live_in(region, phase)) live.push_back(region);
  }
  const auto larger = [](const MemoryRegion& a, const MemoryRegion& b) {
    return a.size != b.size ? a.size > b.size : a.address < b.address;
  };
  // When fewer regions are live than `count`, all of them are kept.
  const std::size_t kept = std::min(count, live.size());
  std::partial_sort(live.begin(), live.begin() + static_cast<std::ptrdiff_t>(kept), live.end(),
                    larger);
  live.resize(kept);
  return live;
}

// Builds a short text of what the tile does at `phase`, prefixed by the layer whose half-open
// phase range holds it. If several ranges hold it, the last one wins.
std::string tile_activity(const runtime::ExecutableGraph& graph, std::uint16_t tile,
                          std::size_t phase,
                          std::span<const std::pair<std::size_t, std::size_t>> layers) {
  std::string prefix;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    if (layers[l].first <= phase && phase < layers[l].second) prefix = format("layer {}, ", l);
  }
  const auto& phases = graph.schedule.phases;
  // The label (or kernel) of the tile's first command in a compute phase.
  const auto work = [&](std::size_t p) -> std::optional<std::string> {
    if (p >= phases.size()) return std::nullopt;
    const auto* compute = std::get_if<compiler::Phase::Compute>(&phases[p]);
    if (compute == nullptr) return std::nullopt;
    for (const auto& command : compute->commands) {
      // Null commands and commands of other tiles are skipped. The first command of this tile
      // gives its `label` metadata, or else its operation name.
      if (!command || command->tile != tile) continue;
      const auto label = command->metadata.find("label");
      return label != command->metadata.end() ? label->second
                                              : command->specialization.operation.str();
    }
    return std::nullopt;
  };
  if (phase >= phases.size()) return prefix + "after the last phase";
  // An exchange phase is described by the compute work in the phase after it, when that phase has
  // work for this tile.
  if (std::holds_alternative<compiler::Phase::Exchange>(phases[phase])) {
    const auto next = work(phase + 1);
    return prefix + (next ? "exchange for " + *next : std::string("exchange"));
  }
  const auto label = work(phase);
  return prefix + (label ? *label : std::string("idle"));
}

// Fails for a tile outside the schedule. Otherwise it takes the tile's memory from the allocator
// profile for the one-tile range [tile, tile+1), which is why only `front()` is read.
runtime::Result<MemoryShortage> describe_memory_shortage(
    const runtime::ExecutableGraph& graph, std::uint16_t tile, std::optional<std::size_t> phase,
    std::string needed_for, std::uint64_t needed, std::uint64_t free,
    std::span<const std::pair<std::size_t, std::size_t>> layers) {
  if (tile >= graph.schedule.tile_count) {
    return runtime::fail(format("tile {} is outside the schedule", tile));
  }
  QUARN_TRY_ASSIGN(auto memories, runtime::allocator_tile_memories(
                                      graph, tile, static_cast<std::uint16_t>(tile + 1)));
  // Without a given phase, the phase with the most live bytes is used.
  const std::size_t at = phase ? *phase : busiest_phase(memories.front()).phase;
  MemoryShortage shortage{
      .tile = tile,
      .physical_tile = memories.front().physical_tile,
      .phase = at,
      .activity = tile_activity(graph, tile, at, layers),
      .needed_for = std::move(needed_for),
      .needed = needed,
      .free = free,
      .memory = std::move(memories.front()),
  };
  return shortage;
}

std::string to_string(const MemoryShortage& shortage) {
  std::string text = format(
      "tile {} (physical {}) is out of memory at phase {} ({}): {} bytes needed for {}, {} free",
      shortage.tile, shortage.physical_tile, shortage.phase, shortage.activity, shortage.needed,
      shortage.needed_for, shortage.free);
  // The listed regions are those live at the shortage's phase, so they match the reported
  // activity.
  const auto largest = largest_live_regions(shortage.memory, shortage.phase);
  if (largest.empty()) return text + "\nno allocation is live then";
  text += "\nthe largest allocations live then:";
  for (const MemoryRegion& region : largest) {
    const std::string until = region.live_until == compiler::LIVE_TO_END
                                  ? std::string("to the end")
                                  : format("until {}", region.live_until);
    text += format("\n  {} bytes at 0x{}, live from phase {} {}: {}", region.size,
                   support::Hex{region.address}, region.live_from, until, region.name);
  }
  return text;
}

}  // namespace quarn::workload
