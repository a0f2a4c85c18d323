// Relocation of transient allocations: select, move largest first, carry addresses, validate.
//
// Nothing in the graph is written until every move and every carried address has been computed.
// The moves are then applied and the schedule validated; a failed validation puts the old
// addresses back. Each arena search sees only the allocations of its own tile, held in a per-tile
// index that is kept current as allocations move.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quarn/compiler/arena.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/runtime/placement/relocation.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/narrow.hpp"
#include "quarn/support/ranges.hpp"
#include "quarn/support/try.hpp"

namespace quarn::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;

using support::saturating_end;

constexpr std::int32_t NO_SLOT = -1;

// [align_down(address), align_up(address + size)) on memory elements. The end is computed from the
// saturated allocation end; an element end past 2^32 is held as the last address, which overlaps
// exactly the ranges 2^32 would.
AddressRange element_extent(const Allocation& allocation) {
  const std::uint32_t end = saturating_end(allocation.address, allocation.size);
  return {align_down(allocation.address, MEMORY_ELEMENT_SIZE),
          align_up(end, MEMORY_ELEMENT_SIZE).value_or(UINT32_MAX)};
}

bool touches_arena(const Allocation& allocation) {
  const std::uint32_t start = std::max(allocation.address, RELOCATION_ARENA.base);
  const std::uint64_t end = std::min<std::uint64_t>(
      saturating_end(allocation.address, allocation.size), RELOCATION_ARENA.limit);
  return start < end;
}

// Per-tile views of the allocations and of the relocation entries, for the tiles that have
// candidates.
struct TileIndex {
  // Logical tile → slot, NO_SLOT for tiles without candidates.
  std::vector<std::int32_t> slot_of_tile;
  // Per slot: copies of the tile's allocations an arena search can see (every candidate, and
  // every other allocation reaching into the arena). Kept current as candidates move.
  std::vector<std::vector<Allocation>> allocations;
  // Per slot: positions in the relocation list, in list order.
  std::vector<std::vector<std::size_t>> entries;

  std::int32_t slot(std::uint16_t tile) const {
    return tile < slot_of_tile.size() ? slot_of_tile[tile] : NO_SLOT;
  }
};

// The relocated form of `address` on `tile`, or nothing when no entry holds it.
std::optional<std::uint32_t> relocated(const TileIndex& index,
                                       const std::vector<RelocationEntry>& entries,
                                       std::uint16_t tile, std::uint32_t address) {
  const std::int32_t slot = index.slot(tile);
  if (slot == NO_SLOT) return std::nullopt;
  for (const std::size_t position : index.entries[slot]) {
    const RelocationEntry& entry = entries[position];
    if (entry.old_start <= address && address < entry.old_end) {
      return entry.new_start + (address - entry.old_start);
    }
  }
  return std::nullopt;
}

struct Candidate {
  std::size_t index;
  std::uint32_t size;
};

// Physical tile → logical tile, NO_SLOT for numbers no logical tile maps to. Should two logical
// tiles share a physical number, the later one wins.
Result<std::vector<std::int32_t>> logical_of_physical_tiles(const exchange::Topology& topology,
                                                            std::uint16_t tile_count) {
  std::vector<std::int32_t> logical_of_physical;
  for (std::uint16_t logical = 0; logical < tile_count; ++logical) {
    const auto physical = topology.physical(logical);
    if (!physical) return std::unexpected(RuntimeError::from(physical.error()));
    if (*physical >= logical_of_physical.size()) {
      logical_of_physical.resize(*physical + 1u, NO_SLOT);
    }
    logical_of_physical[*physical] = logical;
  }
  return logical_of_physical;
}

// The transient allocations of nonzero size whose elements touch a reservation, largest first
// (in schedule order among equal sizes).
struct Candidates {
  std::vector<Candidate> largest_first;
  std::vector<bool> is_candidate;
  std::size_t highest_tile = 0;
};

Result<Candidates> select_candidates(const std::vector<Allocation>& allocations,
                                     std::span<const TileReservations> reservations) {
  Candidates candidates{{}, std::vector<bool>(allocations.size(), false), 0};
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (!is_transient(a)) continue;
    if (a.tile >= reservations.size()) {
      return fail(support::format(
          "transient tensor {} on tile {} has no reserved ranges: reserved ranges are given for "
          "{} tiles",
          a.tensor.value, a.tile, reservations.size()));
    }
    const AddressRange extent = element_extent(a);
    const auto& [first, second] = reservations[a.tile];
    if (ranges_overlap(extent, first) || ranges_overlap(extent, second)) {
      candidates.largest_first.push_back({i, a.size});
      candidates.is_candidate[i] = true;
      candidates.highest_tile = std::max<std::size_t>(candidates.highest_tile, a.tile);
    }
  }
  std::stable_sort(candidates.largest_first.begin(), candidates.largest_first.end(),
                   [](const Candidate& x, const Candidate& y) { return x.size > y.size; });
  return candidates;
}

// The per-tile index of the tiles with candidates, and the position of each indexed allocation
// in its tile's list.
struct IndexedAllocations {
  TileIndex index;
  std::vector<std::size_t> position_in_tile;
};

IndexedAllocations index_candidate_tiles(const std::vector<Allocation>& allocations,
                                         const Candidates& candidates) {
  IndexedAllocations indexed{{}, std::vector<std::size_t>(allocations.size(), 0)};
  TileIndex& index = indexed.index;
  if (!candidates.largest_first.empty()) {
    index.slot_of_tile.assign(candidates.highest_tile + 1, NO_SLOT);
  }
  for (const Candidate& candidate : candidates.largest_first) {
    std::int32_t& slot = index.slot_of_tile[allocations[candidate.index].tile];
    if (slot == NO_SLOT) {
      slot = static_cast<std::int32_t>(index.allocations.size());
      index.allocations.emplace_back();
    }
  }
  index.entries.resize(index.allocations.size());
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    const std::int32_t slot = index.slot(a.tile);
    if (slot == NO_SLOT) continue;
    // Allocations that never reach into the arena are clipped away by every search; candidates
    // are kept because they move into it.
    if (!candidates.is_candidate[i] && !touches_arena(a)) continue;
    indexed.position_in_tile[i] = index.allocations[slot].size();
    index.allocations[slot].push_back(a);
  }
  return indexed;
}

// The moves, largest first, each to the lowest free address of its tile at that moment; the
// index follows every move.
Result<std::vector<RelocationEntry>> plan_moves(const std::vector<Allocation>& allocations,
                                                const Candidates& candidates,
                                                IndexedAllocations& indexed) {
  std::vector<RelocationEntry> entries;
  entries.reserve(candidates.largest_first.size());
  const compiler::MemoryArena arenas[] = {RELOCATION_ARENA};
  for (const Candidate& candidate : candidates.largest_first) {
    const Allocation& a = allocations[candidate.index];
    const std::int32_t slot = indexed.index.slot(a.tile);
    std::vector<Allocation>& tile_allocations = indexed.index.allocations[slot];
    const auto address =
        compiler::find_free_region_in_arenas(tile_allocations, a.tile, candidate.size, a.live_from,
                                             a.live_until, arenas, RELOCATION_ALIGNMENT);
    if (!address) {
      return fail(support::format(
          "cannot relocate transient tensor {} on tile {} for measured executable placement: {}",
          a.tensor.value, a.tile, compiler::to_string(address.error())));
    }
    const std::uint64_t old_end = std::uint64_t{a.address} + candidate.size;
    if (old_end > UINT32_MAX) return fail("allocation relocation range overflow");
    tile_allocations[indexed.position_in_tile[candidate.index]].address = *address;
    indexed.index.entries[slot].push_back(entries.size());
    entries.push_back({a.tensor, a.tile, a.address, static_cast<std::uint32_t>(old_end), *address});
  }
  return entries;
}

// A new address for the element at a position of some list.
template <typename Position>
using Moves = std::vector<std::pair<Position, std::uint32_t>>;

// Aliases move with the first moved allocation of their source that holds them whole.
Moves<std::size_t> alias_moves(const std::vector<Allocation>& allocations, const TileIndex& index,
                               const std::vector<RelocationEntry>& entries) {
  Moves<std::size_t> moves;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    const auto* alias = std::get_if<AllocationKind::HomeAlias>(&a.kind);
    if (!alias) continue;
    const std::int32_t slot = index.slot(a.tile);
    if (slot == NO_SLOT) continue;
    const std::uint64_t end = saturating_end(a.address, a.size);
    for (const std::size_t position : index.entries[slot]) {
      const RelocationEntry& entry = entries[position];
      if (entry.tensor == alias->source && entry.old_start <= a.address && end <= entry.old_end) {
        moves.emplace_back(i, entry.new_start + (a.address - entry.old_start));
        break;
      }
    }
  }
  return moves;
}

// Initial buffers and binding slices move with the moved allocation that holds their address.
Moves<std::size_t> buffer_moves(const ExecutableGraph& graph, const TileIndex& index,
                                const std::vector<RelocationEntry>& entries) {
  Moves<std::size_t> moves;
  for (std::size_t i = 0; i < graph.initial_buffers.size(); ++i) {
    const InitialBuffer& buffer = graph.initial_buffers[i];
    if (const auto moved = relocated(index, entries, buffer.tile, buffer.address)) {
      moves.emplace_back(i, *moved);
    }
  }
  return moves;
}

Result<Moves<package::RegionSlice*>> slice_moves(
    ExecutableGraph& graph, const std::vector<std::int32_t>& logical_of_physical,
    const TileIndex& index, const std::vector<RelocationEntry>& entries) {
  Moves<package::RegionSlice*> moves;
  for (auto* bindings : binding_lists(graph)) {
    for (package::Binding& binding : *bindings) {
      for (package::RegionSlice& slice : binding.slices) {
        if (slice.tile >= logical_of_physical.size() ||
            logical_of_physical[slice.tile] == NO_SLOT) {
          return fail("host binding references a physical tile outside the topology");
        }
        const auto logical = static_cast<std::uint16_t>(logical_of_physical[slice.tile]);
        if (const auto moved = relocated(index, entries, logical, slice.tile_address)) {
          moves.emplace_back(&slice, *moved);
        }
      }
    }
  }
  return moves;
}

// Applies the schedule's moves and validates it; a failure puts the old addresses back.
Result<void> move_and_validate(compiler::Schedule& schedule, const Candidates& candidates,
                               const std::vector<RelocationEntry>& entries,
                               const Moves<std::size_t>& aliases) {
  std::vector<Allocation>& allocations = schedule.allocations;
  const std::vector<Candidate>& moved = candidates.largest_first;
  for (std::size_t c = 0; c < moved.size(); ++c) {
    allocations[moved[c].index].address = entries[c].new_start;
  }
  std::vector<std::uint32_t> alias_old;
  alias_old.reserve(aliases.size());
  for (const auto& [i, address] : aliases) {
    alias_old.push_back(allocations[i].address);
    allocations[i].address = address;
  }
  if (const auto valid = schedule.validate_allocations(); !valid) {
    for (std::size_t c = 0; c < moved.size(); ++c) {
      allocations[moved[c].index].address = entries[c].old_start;
    }
    for (std::size_t k = 0; k < aliases.size(); ++k) {
      allocations[aliases[k].first].address = alias_old[k];
    }
    return std::unexpected(RuntimeError::from(valid.error()));
  }
  return {};
}

}  // namespace

void relocate_literal_address(std::uint16_t tile, std::uint32_t& address,
                              std::span<const RelocationEntry> entries) {
  for (const RelocationEntry& entry : entries) {
    if (entry.tile == tile && entry.old_start <= address && address < entry.old_end) {
      address = entry.new_start + (address - entry.old_start);
      return;
    }
  }
}

Result<std::size_t> relocate_transient_allocations_for_executables(
    ExecutableGraph& graph, const exchange::Topology& topology,
    std::span<const TileReservations> reservations) {
  const auto tile_count = support::checked_narrow<std::uint16_t>(topology.tile_count());
  if (!tile_count) return fail_integral_conversion();
  QUARN_TRY_ASSIGN(const auto logical_of_physical,
                   logical_of_physical_tiles(topology, *tile_count));
  if (reservations.size() < *tile_count) {
    return fail(support::format(
        "reserved ranges are given for {} tiles but the topology has {} logical tiles",
        reservations.size(), *tile_count));
  }

  // Every move and every carried address is worked out before the graph is written.
  const std::vector<Allocation>& allocations = graph.schedule.allocations;
  QUARN_TRY_ASSIGN(const auto candidates, select_candidates(allocations, reservations));
  IndexedAllocations indexed = index_candidate_tiles(allocations, candidates);
  QUARN_TRY_ASSIGN(const auto entries, plan_moves(allocations, candidates, indexed));
  const auto aliases = alias_moves(allocations, indexed.index, entries);
  const auto buffers = buffer_moves(graph, indexed.index, entries);
  QUARN_TRY_ASSIGN(const auto slices,
                   slice_moves(graph, logical_of_physical, indexed.index, entries));

  QUARN_TRY(move_and_validate(graph.schedule, candidates, entries, aliases));
  for (const auto& [i, address] : buffers) graph.initial_buffers[i].address = address;
  for (const auto& [slice, address] : slices) slice->tile_address = address;
  return entries.size();
}

}  // namespace quarn::runtime
