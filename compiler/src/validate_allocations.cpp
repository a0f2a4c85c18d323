// Schedule::validate_allocations.
//   1. In schedule order: tile range and address overflow up to the first failing allocation,
//      noting the aliases and counting the swept allocations of each tile.
//   2. Alias backing, in schedule order, against a sorted index of the allocations (with a home
//      address) of the tensors that aliases name; an unbacked alias before the first range
//      failure is reported first, as schedule order requires.
//   3. Per tile, sweep start and end events in phase order over an ordered live set keyed by
//      (address, index). The live set never holds two overlapping allocations, so comparing a new
//      allocation with its two address neighbours finds any conflict: O(n log n) per tile. The
//      tiles' lists are one array cut by tile, and the live set's nodes come from a buffer that
//      is reused from tile to tile.
#include <algorithm>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn/compiler/schedule.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/ranges.hpp"
#include "quarn/support/try.hpp"

namespace quarn::compiler {
namespace {

using support::format;
using support::Hex;
using support::saturating_end;

// One entry of the source index: an allocation with a home address of a tensor that some alias
// names as its source. The index is these entries sorted by (tensor, tile, index), so that the
// entries of one (tensor, tile) are a contiguous run in schedule order.
struct SourceEntry {
  std::size_t tensor;
  std::uint16_t tile;
  std::size_t index;
  friend auto operator<=>(const SourceEntry&, const SourceEntry&) = default;
};

using SourceIndex = std::vector<SourceEntry>;

// The entries of (tensor, tile), in schedule order.
std::span<const SourceEntry> source_entries(const SourceIndex& sources, TensorId tensor,
                                            std::uint16_t tile) {
  const auto first =
      std::lower_bound(sources.begin(), sources.end(), SourceEntry{tensor.value, tile, 0});
  auto last = first;
  while (last != sources.end() && last->tensor == tensor.value && last->tile == tile) ++last;
  return {first, last};
}

std::uint64_t end_of(const Allocation& a) {
  return static_cast<std::uint64_t>(a.address) + a.size;
}

// "{phase}:{operation}:{role}" for the first three compute commands that read or write `tensor`.
std::string tensor_uses(const Schedule& schedule, TensorId tensor) {
  std::vector<std::string> uses;
  for (std::size_t index = 0; index < schedule.phases.size() && uses.size() < 3; ++index) {
    const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[index]);
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      if (uses.size() == 3) break;
      if (!command) continue;
      const bool uses_tensor = command->output == tensor ||
                               std::find(command->inputs.begin(), command->inputs.end(), tensor) !=
                                   command->inputs.end();
      if (uses_tensor) {
        uses.push_back(format("{}:{}:{}", index, command->specialization.operation.view(),
                              command->specialization.role.view()));
      }
    }
  }
  return support::join(uses, ", ");
}

std::string unbacked_alias_message(const Schedule& schedule, const SourceIndex& sources,
                                   const Allocation& alias, TensorId source) {
  std::vector<std::string> local;
  for (const SourceEntry& entry : source_entries(sources, source, alias.tile)) {
    const Allocation& c = schedule.allocations[entry.index];
    local.push_back(format("0x{}..0x{}@{}..{} {}", Hex{c.address},
                           Hex{saturating_end(c.address, c.size)}, c.live_from, c.live_until,
                           debug_string(c.kind)));
  }
  std::vector<std::string> global;
  for (const Allocation& c : schedule.allocations) {
    if (c.tensor != source) continue;
    global.push_back(format("tile{}:0x{}..0x{}@{}..{} {}", c.tile, Hex{c.address},
                            Hex{saturating_end(c.address, c.size)}, c.live_from, c.live_until,
                            debug_string(c.kind)));
  }
  return format(
      "tensor {} alias 0x{}..0x{}@{}..{} on tile {} is not backed by source tensor {} (local: {}; "
      "global: {})",
      alias.tensor.value, Hex{alias.address}, Hex{end_of(alias)}, alias.live_from, alias.live_until,
      alias.tile, source.value, support::join(local, ", "), support::join(global, ", "));
}

bool is_backed(const Schedule& schedule, const SourceIndex& sources, const Allocation& alias,
               TensorId source) {
  const auto entries = source_entries(sources, source, alias.tile);
  const std::uint64_t alias_end = end_of(alias);
  return std::any_of(entries.begin(), entries.end(), [&](const SourceEntry& entry) {
    const Allocation& c = schedule.allocations[entry.index];
    return c.address <= alias.address && saturating_end(c.address, c.size) >= alias_end &&
           c.live_from <= alias.live_from && c.live_until >= alias.live_until;
  });
}

// A phase at which an allocation of a tile's list starts or ends, with its position in the list.
struct PhaseEvent {
  std::size_t phase;
  std::size_t position;
  friend auto operator<=>(const PhaseEvent&, const PhaseEvent&) = default;
};

// Sorts events that are in position order by (phase, position). A tile's phases usually span
// little more than its allocation count, so a counting sort over the span does it in linear
// time; a wide span falls back to a comparison sort.
void sort_by_phase(std::vector<PhaseEvent>& events, std::vector<PhaseEvent>& scratch,
                   std::vector<std::size_t>& counts) {
  if (events.size() < 2) return;
  const auto [low, high] = std::minmax_element(
      events.begin(), events.end(),
      [](const PhaseEvent& a, const PhaseEvent& b) { return a.phase < b.phase; });
  const std::size_t first = low->phase;
  const std::size_t span = high->phase - first;
  if (span > 4 * events.size() + 64) {
    std::sort(events.begin(), events.end());
    return;
  }
  counts.assign(span + 2, 0);
  for (const PhaseEvent& event : events) ++counts[event.phase - first + 1];
  for (std::size_t k = 1; k < counts.size(); ++k) counts[k] += counts[k - 1];
  scratch.resize(events.size());
  // Stable: events of one phase keep their position order.
  for (const PhaseEvent& event : events) scratch[counts[event.phase - first]++] = event;
  events.swap(scratch);
}

std::string overlap_message(const Schedule& schedule, std::uint16_t tile, const Allocation& a,
                            const Allocation& b) {
  return format(
      "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{}..0x{} at phases {}..{} "
      "and 0x{}..0x{} at phases {}..{}",
      a.tensor.value, debug_string(a.kind), tensor_uses(schedule, a.tensor), b.tensor.value,
      debug_string(b.kind), tensor_uses(schedule, b.tensor), tile, Hex{a.address}, Hex{end_of(a)},
      a.live_from, a.live_until, Hex{b.address}, Hex{end_of(b)}, b.live_from, b.live_until);
}

// What the sweep reads of one allocation, copied out of the schedule so that a tile's sweep
// works on contiguous memory. `end` fits 32 bits: overflowing allocations fail before the sweep.
struct Swept {
  std::uint32_t address;
  std::uint32_t end;
  std::size_t live_from;
  std::size_t live_until;
  std::size_t index;
};

// A live allocation, ordered by (address, index); `end` rides along.
struct Live {
  std::uint32_t address;
  std::uint32_t end;
  std::size_t index;
};
struct LiveOrder {
  bool operator()(const Live& a, const Live& b) const {
    return a.address != b.address ? a.address < b.address : a.index < b.index;
  }
};

// The live set of a sweep, ordered by (address, index). It is a sorted array while small, which
// is fast for the few tensors a tile holds at once, and becomes a balanced tree once it grows
// past SMALL entries, so that a sweep stays O(n log n) however many allocations are live.
class LiveSet {
 public:
  static constexpr std::size_t SMALL = 64;
  explicit LiveSet(std::pmr::monotonic_buffer_resource& arena) : tree_(&arena) {}

  // The live neighbours of `key` in (address, index) order: the greatest below and the least at
  // or above; each may be absent.
  std::pair<const Live*, const Live*> neighbours(const Live& key) const {
    if (large_) {
      const auto above = tree_.lower_bound(key);
      return {above == tree_.begin() ? nullptr : &*std::prev(above),
              above == tree_.end() ? nullptr : &*above};
    }
    const auto above = std::lower_bound(small_.begin(), small_.end(), key, LiveOrder{});
    return {above == small_.begin() ? nullptr : &*std::prev(above),
            above == small_.end() ? nullptr : &*above};
  }
  void insert(const Live& key) {
    if (large_) {
      tree_.insert(key);
      return;
    }
    small_.insert(std::lower_bound(small_.begin(), small_.end(), key, LiveOrder{}), key);
    if (small_.size() > SMALL) {
      tree_.insert(small_.begin(), small_.end());
      small_.clear();
      large_ = true;
    }
  }
  void erase(const Live& key) {
    if (large_) {
      tree_.erase(key);
      return;
    }
    const auto found = std::lower_bound(small_.begin(), small_.end(), key, LiveOrder{});
    if (found != small_.end() && found->index == key.index) small_.erase(found);
  }

 private:
  bool large_ = false;
  std::vector<Live> small_;
  std::pmr::set<Live, LiveOrder> tree_;
};

// Reusable buffers of the sweep.
struct SweepBuffers {
  std::vector<PhaseEvent> starts;
  std::vector<PhaseEvent> ends;
  std::vector<PhaseEvent> scratch;
  std::vector<std::size_t> counts;
  std::pmr::monotonic_buffer_resource arena;
};

// Sweeps one tile's allocations in phase order, ends before starts of the same phase and each
// kind in schedule order; returns the (inserted, live) schedule indices of the first conflict.
std::optional<std::pair<std::size_t, std::size_t>> find_overlap(std::span<const Swept> listed,
                                                                SweepBuffers& buffers) {
  auto& starts = buffers.starts;
  auto& ends = buffers.ends;
  starts.clear();
  ends.clear();
  for (std::size_t position = 0; position < listed.size(); ++position) {
    const Swept& a = listed[position];
    starts.push_back({a.live_from, position});
    if (a.live_until != LIVE_TO_END) ends.push_back({a.live_until, position});
  }
  sort_by_phase(starts, buffers.scratch, buffers.counts);
  sort_by_phase(ends, buffers.scratch, buffers.counts);

  LiveSet live(buffers.arena);
  auto end = ends.begin();
  for (const PhaseEvent& start : starts) {
    for (; end != ends.end() && end->phase <= start.phase; ++end) {
      const Swept& gone = listed[end->position];
      live.erase(Live{gone.address, gone.end, gone.index});
    }
    const Swept& a = listed[start.position];
    const Live key{a.address, a.end, a.index};
    const auto [below, above] = live.neighbours(key);
    if (below != nullptr && below->end > a.address) return std::pair{a.index, below->index};
    if (above != nullptr && above->address < a.end) return std::pair{a.index, above->index};
    live.insert(key);
  }
  return std::nullopt;
}

// What one pass in schedule order finds: the tile and address checks up to the first failing
// allocation, and the allocations each later check needs.
struct RangeScan {
  std::optional<CompileError> failure;
  // The aliases before the failure, in schedule order.
  std::vector<std::size_t> aliases;
  // Per tile, the allocations the sweep sees (nonzero size and live range, not an alias).
  std::vector<std::size_t> tile_counts;
};

RangeScan scan_ranges(const Schedule& schedule) {
  RangeScan scan{std::nullopt, {}, std::vector<std::size_t>(schedule.tile_count, 0)};
  for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
    const Allocation& a = schedule.allocations[index];
    if (a.tile >= schedule.tile_count) {
      scan.failure =
          memory_error(format("tensor {} is allocated on tile {}, outside the {}-tile schedule",
                              a.tensor.value, a.tile, schedule.tile_count));
      break;
    }
    if (end_of(a) > UINT32_MAX) {
      scan.failure = memory_error(
          format("tensor {} allocation address overflows on tile {}", a.tensor.value, a.tile));
      break;
    }
    if (a.size == 0 || a.live_from >= a.live_until) continue;
    if (std::holds_alternative<AllocationKind::HomeAlias>(a.kind)) {
      scan.aliases.push_back(index);
    } else {
      ++scan.tile_counts[a.tile];
    }
  }
  return scan;
}

// The allocations with a home address of the tensors that `aliases` name as their source. Only
// those tensors are ever looked up, so only their allocations are indexed; the answers are those
// of a full index.
SourceIndex alias_source_index(const Schedule& schedule, std::span<const std::size_t> aliases) {
  const std::vector<Allocation>& allocations = schedule.allocations;
  std::vector<std::size_t> alias_sources;
  alias_sources.reserve(aliases.size());
  for (const std::size_t index : aliases) {
    alias_sources.push_back(
        std::get<AllocationKind::HomeAlias>(allocations[index].kind).source.value);
  }
  std::sort(alias_sources.begin(), alias_sources.end());
  alias_sources.erase(std::unique(alias_sources.begin(), alias_sources.end()), alias_sources.end());
  // Membership by bitmap when the tensor numbers are dense enough, else by bisection.
  const std::size_t highest = alias_sources.back();
  std::vector<bool> is_source;
  if (highest / 64 <= allocations.size()) {
    is_source.assign(highest + 1, false);
    for (const std::size_t tensor : alias_sources) is_source[tensor] = true;
  }
  const auto named = [&](std::size_t tensor) {
    if (!is_source.empty()) return tensor <= highest && is_source[tensor];
    return std::binary_search(alias_sources.begin(), alias_sources.end(), tensor);
  };
  SourceIndex sources;
  for (std::size_t index = 0; index < allocations.size(); ++index) {
    const Allocation& a = allocations[index];
    if (a.kind.has_home_address() && named(a.tensor.value)) {
      sources.push_back({a.tensor.value, a.tile, index});
    }
  }
  std::sort(sources.begin(), sources.end());
  return sources;
}

// The first of `aliases` (in schedule order) that no allocation of its source backs.
std::expected<void, CompileError> check_alias_backing(const Schedule& schedule,
                                                      std::span<const std::size_t> aliases) {
  if (aliases.empty()) return {};
  const SourceIndex sources = alias_source_index(schedule, aliases);
  for (const std::size_t index : aliases) {
    const Allocation& a = schedule.allocations[index];
    const TensorId source = std::get<AllocationKind::HomeAlias>(a.kind).source;
    if (!is_backed(schedule, sources, a, source)) {
      return std::unexpected(memory_error(unbacked_alias_message(schedule, sources, a, source)));
    }
  }
  return {};
}

// The swept allocations of every tile, in schedule order, as one list cut by tile: tile t's are
// `swept[tile_start[t] .. tile_start[t + 1])`.
struct SweptByTile {
  std::vector<Swept> swept;
  std::vector<std::size_t> tile_start;
};

SweptByTile swept_by_tile(const Schedule& schedule, std::span<const std::size_t> tile_counts) {
  SweptByTile lists{{}, std::vector<std::size_t>(tile_counts.size() + 1, 0)};
  std::vector<std::size_t>& tile_start = lists.tile_start;
  for (std::size_t t = 0; t < tile_counts.size(); ++t) {
    tile_start[t + 1] = tile_start[t] + tile_counts[t];
  }
  lists.swept.resize(tile_start.back());
  std::vector<std::size_t> next(tile_start.begin(), tile_start.end() - 1);
  for (std::size_t index = 0; index < schedule.allocations.size(); ++index) {
    const Allocation& a = schedule.allocations[index];
    if (a.size == 0 || a.live_from >= a.live_until) continue;
    if (std::holds_alternative<AllocationKind::HomeAlias>(a.kind)) continue;
    lists.swept[next[a.tile]++] =
        Swept{a.address, static_cast<std::uint32_t>(end_of(a)), a.live_from, a.live_until, index};
  }
  return lists;
}

}  // namespace

std::expected<void, CompileError> Schedule::validate_allocations() const {
  // An alias before the first range failure is checked for backing before that failure is
  // reported, as schedule order requires.
  RangeScan scan = scan_ranges(*this);
  QUARN_TRY(check_alias_backing(*this, scan.aliases));
  if (scan.failure) return std::unexpected(std::move(*scan.failure));

  const SweptByTile lists = swept_by_tile(*this, scan.tile_counts);
  SweepBuffers buffers;
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    const std::span<const Swept> listed(lists.swept.data() + lists.tile_start[tile],
                                        lists.swept.data() + lists.tile_start[tile + 1]);
    const auto conflict = find_overlap(listed, buffers);
    buffers.arena.release();
    if (conflict) {
      return std::unexpected(memory_error(overlap_message(*this, tile, allocations[conflict->first],
                                                          allocations[conflict->second])));
    }
  }
  return {};
}

}  // namespace quarn::compiler
