// The memory profile of an executable graph: one pass over the schedule gathers every tile's
// allocations, commands, staged transfers and host binding slices, then each tile's regions are
// named from those lists alone.
//
// Binding slices are kept per physical tile sorted by start with a running greatest end, so the
// bindings under a region are found by bisection; each tile's first writer of every tensor is a
// sorted list, so the command naming an output is found the same way. The regions of a tile
// range are therefore the tiles of the whole profile, which lets ranges be built on threads.
#include "quarn/runtime/profile/memory_profile.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "quarn/exchange/topology.hpp"
#include "quarn/runtime/placement/ranges.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/ranges.hpp"
#include "quarn/support/small_vector.hpp"
#include "quarn/support/try.hpp"

namespace quarn::runtime {

namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::Phase;
using package::memory_profile::MemoryRegion;
using support::format;
using support::saturating_end;

// The bytes of one binding slice on one physical tile.
struct BindingInterval {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string_view name;
};

// One physical tile's intervals sorted by (start, end), with `reach[i]` the greatest end among
// intervals 0 to i.
struct TileIntervals {
  std::vector<BindingInterval> intervals;
  std::vector<std::uint32_t> reach;

  void finish() {
    std::sort(intervals.begin(), intervals.end(),
              [](const BindingInterval& a, const BindingInterval& b) {
                return a.start != b.start ? a.start < b.start : a.end < b.end;
              });
    reach.resize(intervals.size());
    std::uint32_t running = 0;
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      running = std::max(running, intervals[i].end);
      reach[i] = running;
    }
  }

  // The distinct names of the intervals overlapping [start, end), sorted. Bisects for the
  // intervals that start before `end`, then walks back until no earlier interval can reach past
  // `start`.
  void names_overlapping(std::uint32_t start, std::uint32_t end,
                         support::SmallVector<std::string_view, 4>& names) const {
    const auto before_end = std::partition_point(
        intervals.begin(), intervals.end(),
        [end](const BindingInterval& interval) { return interval.start < end; });
    for (auto i = static_cast<std::size_t>(before_end - intervals.begin()); i > 0; --i) {
      if (reach[i - 1] <= start) break;
      const BindingInterval& interval = intervals[i - 1];
      if (!ranges_overlap({interval.start, interval.end}, {start, end})) continue;
      if (std::find(names.begin(), names.end(), interval.name) == names.end()) {
        names.push_back(interval.name);
      }
    }
    std::sort(names.begin(), names.end());
  }
};

std::string_view category_of(const AllocationKind& kind) {
  return std::visit(
      [](const auto& alternative) {
        using Kind = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<Kind, AllocationKind::Home>) {
          return package::memory_profile::HOME_CATEGORY;
        } else if constexpr (std::is_same_v<Kind, AllocationKind::HomeAlias>) {
          return package::memory_profile::HOME_ALIAS_CATEGORY;
        } else {
          static_assert(std::is_same_v<Kind, AllocationKind::ExchangeStaging>);
          return package::memory_profile::EXCHANGE_STAGING_CATEGORY;
        }
      },
      kind);
}

std::string_view label_or_kernel(const KernelCommand& command) {
  const auto label = command.metadata.find("label");
  if (label != command.metadata.end()) return label->second;
  return command.specialization.operation.view();
}

}  // namespace

std::string allocation_command_name(const KernelCommand& command) {
  const std::string_view kernel = command.specialization.operation.view();
  if (kernel.starts_with("gemm_")) {
    const auto row = command.metadata.find("output_block_row");
    const auto column = command.metadata.find("output_block_column");
    if (row != command.metadata.end() && column != command.metadata.end()) {
      return format("GEMM accumulator block ({}, {})", row->second, column->second);
    }
  }
  return format("output of {}", label_or_kernel(command));
}

namespace {

// The name rules after the binding names, with the output name looked up by `output_name`
// (tile, tensor) → optional text, so that the profile can keep its own per-tile index.
template <typename OutputName>
std::string profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                         std::span<const std::string_view> binding_names,
                         const OutputName& output_name,
                         std::span<const KernelCommand* const> next_phase_commands) {
  if (!binding_names.empty()) return support::join(binding_names, ", ");
  if (std::optional<std::string> output = output_name(allocation.tile, allocation.tensor)) {
    return std::move(*output);
  }
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind)) {
    const auto& phases = graph.schedule.phases;
    // Written so that a phase index at the largest machine word does not wrap to phase 0.
    if (staging->phase < phases.size() && staging->phase + 1 < phases.size() &&
        std::holds_alternative<Phase::Compute>(phases[staging->phase + 1])) {
      for (const KernelCommand* command : next_phase_commands) {
        if (command->tile != allocation.tile) continue;
        const auto& inputs = command->inputs;
        if (std::find(inputs.begin(), inputs.end(), allocation.tensor) != inputs.end()) {
          return format("input to {}", label_or_kernel(*command));
        }
      }
    }
  }
  return std::visit(
      [&](const auto& kind) -> std::string {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, AllocationKind::Home>) {
          return format("tensor {} home", allocation.tensor.value);
        } else if constexpr (std::is_same_v<Kind, AllocationKind::HomeAlias>) {
          return format("tensor {} alias of {}", allocation.tensor.value, kind.source.value);
        } else {
          return format("tensor {} staging for phase {}", allocation.tensor.value, kind.phase);
        }
      },
      allocation.kind);
}

// The non-null commands of a compute phase, or none.
std::vector<const KernelCommand*> phase_commands(const compiler::Schedule& schedule,
                                                 std::size_t phase) {
  std::vector<const KernelCommand*> commands;
  if (phase >= schedule.phases.size()) return commands;
  if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[phase])) {
    for (const auto& command : compute->commands) {
      if (command) commands.push_back(command.get());
    }
  }
  return commands;
}

// One logical tile's commands, in phase order and command order within a phase.
struct TileCommand {
  std::size_t phase;
  const KernelCommand* command;
};

// What naming one tile's regions needs: its commands by phase, and the first command writing
// each tensor (by tensor, for bisection).
struct TileCommands {
  std::vector<TileCommand> by_phase;
  std::vector<std::pair<std::size_t, const KernelCommand*>> first_writer;

  void finish() {
    first_writer.reserve(by_phase.size());
    for (const TileCommand& entry : by_phase) {
      first_writer.emplace_back(entry.command->output.value, entry.command);
    }
    // Stable: among the commands writing one tensor the first in phase order stays first.
    std::stable_sort(first_writer.begin(), first_writer.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    first_writer.erase(std::unique(first_writer.begin(), first_writer.end(),
                                   [](const auto& a, const auto& b) { return a.first == b.first; }),
                       first_writer.end());
  }

  const KernelCommand* writer_of(compiler::TensorId tensor) const {
    const auto found =
        std::lower_bound(first_writer.begin(), first_writer.end(), tensor.value,
                         [](const auto& entry, std::size_t value) { return entry.first < value; });
    return found != first_writer.end() && found->first == tensor.value ? found->second : nullptr;
  }

  // The tile's commands of `phase`, in command order.
  std::vector<const KernelCommand*> in_phase(std::size_t phase) const {
    const auto first = std::lower_bound(
        by_phase.begin(), by_phase.end(), phase,
        [](const TileCommand& entry, std::size_t value) { return entry.phase < value; });
    std::vector<const KernelCommand*> commands;
    for (auto it = first; it != by_phase.end() && it->phase == phase; ++it) {
      commands.push_back(it->command);
    }
    return commands;
  }
};

}  // namespace

std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string_view> binding_names,
                                    const OutputNameMap& output_names) {
  const auto output_name = [&](std::uint16_t tile,
                               compiler::TensorId tensor) -> std::optional<std::string> {
    const auto found = output_names.find(TileTensor{tile, tensor});
    if (found == output_names.end()) return std::nullopt;
    return found->second;
  };
  std::vector<const KernelCommand*> next;
  if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation.kind)) {
    if (staging->phase < graph.schedule.phases.size()) {
      next = phase_commands(graph.schedule, staging->phase + 1);
    }
  }
  return profile_name(graph, allocation, binding_names, output_name, next);
}

namespace {

// The physical tile of each logical tile first .. last − 1. Fails first for a binding slice on a
// tile number the card lacks, wherever it is, then for the first logical tile not on the card.
Result<std::vector<std::uint16_t>> physical_tiles(const ExecutableGraph& graph,
                                                  const exchange::Topology& topology,
                                                  std::uint16_t first, std::uint16_t last) {
  for (const auto* bindings : binding_lists(graph)) {
    for (const package::Binding& binding : *bindings) {
      for (const package::RegionSlice& slice : binding.slices) {
        if (slice.tile >= topology.tile_count()) {
          return fail("host binding references a physical tile outside the topology");
        }
      }
    }
  }
  std::vector<std::uint16_t> physical(last - first);
  for (std::uint16_t t = first; t < last; ++t) {
    const auto mapped = topology.physical(t);
    if (!mapped) return std::unexpected(RuntimeError::from(mapped.error()));
    physical[t - first] = *mapped;
  }
  return physical;
}

// The binding intervals of each tile of the range, whose physical tiles are `physical`. The order
// of the binding lists does not matter: a region's binding names are sorted.
std::vector<TileIntervals> binding_intervals(const ExecutableGraph& graph,
                                             const exchange::Topology& topology,
                                             std::span<const std::uint16_t> physical) {
  constexpr std::size_t NOT_IN_RANGE = SIZE_MAX;
  std::vector<std::size_t> slot_of_physical(topology.tile_count(), NOT_IN_RANGE);
  for (std::size_t k = 0; k < physical.size(); ++k) slot_of_physical[physical[k]] = k;
  std::vector<TileIntervals> intervals(physical.size());
  for (const auto* bindings : binding_lists(graph)) {
    for (const package::Binding& binding : *bindings) {
      for (const package::RegionSlice& slice : binding.slices) {
        const std::size_t slot = slot_of_physical[slice.tile];
        if (slot == NOT_IN_RANGE) continue;
        intervals[slot].intervals.push_back(BindingInterval{
            .start = slice.tile_address,
            .end = saturating_end(slice.tile_address, slice.size),
            .name = binding.name,
        });
      }
    }
  }
  for (TileIntervals& tile : intervals) tile.finish();
  return intervals;
}

// A transfer that stages its tensor on its destination tile, with the phase it is in.
struct Staged {
  std::size_t phase;
  const compiler::Transfer* transfer;
};

// The range's commands, allocations and staged transfers, tile by tile in schedule order.
struct RangeContents {
  std::vector<TileCommands> commands;
  std::vector<std::vector<const Allocation*>> allocations;
  std::vector<std::vector<Staged>> staged;
};

RangeContents range_contents(const compiler::Schedule& schedule, std::uint16_t first,
                             std::uint16_t last) {
  const std::size_t count = last - first;
  RangeContents range{std::vector<TileCommands>(count),
                      std::vector<std::vector<const Allocation*>>(count),
                      std::vector<std::vector<Staged>>(count)};
  for (std::size_t k = 0; k < schedule.phases.size(); ++k) {
    if (const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[k])) {
      for (const auto& command : compute->commands) {
        if (!command || command->tile < first || command->tile >= last) continue;
        range.commands[command->tile - first].by_phase.push_back(TileCommand{k, command.get()});
      }
    } else {
      for (const auto& transfer : std::get<Phase::Exchange>(schedule.phases[k]).transfers) {
        if (transfer.staging_address && transfer.destination_tile >= first &&
            transfer.destination_tile < last) {
          range.staged[transfer.destination_tile - first].push_back(Staged{k, &transfer});
        }
      }
    }
  }
  for (TileCommands& tile : range.commands) tile.finish();
  for (const Allocation& allocation : schedule.allocations) {
    if (allocation.tile >= first && allocation.tile < last) {
      range.allocations[allocation.tile - first].push_back(&allocation);
    }
  }
  return range;
}

// The regions of one tile, sorted by (address, live_from, live_until): its allocations, named
// from its binding intervals and commands, then its staged transfers.
std::vector<MemoryRegion> tile_regions(const ExecutableGraph& graph, const TileIntervals& intervals,
                                       const TileCommands& tile_commands,
                                       std::span<const Allocation* const> allocations,
                                       std::span<const Staged> staged) {
  const auto output_name = [&](std::uint16_t,
                               compiler::TensorId tensor) -> std::optional<std::string> {
    const KernelCommand* writer = tile_commands.writer_of(tensor);
    if (writer == nullptr) return std::nullopt;
    return allocation_command_name(*writer);
  };
  std::vector<MemoryRegion> regions;
  regions.reserve(allocations.size() + staged.size());
  support::SmallVector<std::string_view, 4> names;
  for (const Allocation* allocation : allocations) {
    names.clear();
    intervals.names_overlapping(allocation->address,
                                saturating_end(allocation->address, allocation->size), names);
    std::vector<const KernelCommand*> next;
    if (const auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&allocation->kind)) {
      if (staging->phase < graph.schedule.phases.size()) {
        next = tile_commands.in_phase(staging->phase + 1);
      }
    }
    regions.push_back(MemoryRegion{
        .address = allocation->address,
        .size = allocation->size,
        .category = std::string(category_of(allocation->kind)),
        .name = profile_name(graph, *allocation, names, output_name, next),
        .tensor = allocation->tensor.value,
        .live_from = allocation->live_from,
        .live_until = allocation->live_until,
    });
  }
  for (const Staged& s : staged) {
    regions.push_back(MemoryRegion{
        .address = *s.transfer->staging_address,
        .size = s.transfer->bytes,
        .category = std::string(package::memory_profile::EXCHANGE_STAGING_CATEGORY),
        .name = format("exchange staging tensor {}", s.transfer->tensor.value),
        .tensor = s.transfer->tensor.value,
        .live_from = s.phase,
        .live_until = s.phase + 1,
    });
  }
  std::stable_sort(regions.begin(), regions.end(),
                   [](const MemoryRegion& a, const MemoryRegion& b) {
                     if (a.address != b.address) return a.address < b.address;
                     if (a.live_from != b.live_from) return a.live_from < b.live_from;
                     return a.live_until < b.live_until;
                   });
  return regions;
}

}  // namespace

Result<std::vector<package::memory_profile::TileMemory>> allocator_tile_memories(
    const ExecutableGraph& graph, std::uint16_t first, std::uint16_t last) {
  const compiler::Schedule& schedule = graph.schedule;
  if (first > last || last > schedule.tile_count) {
    throw std::logic_error(
        format("memory profile tile range {}..{} is outside the {}-tile schedule", first, last,
               schedule.tile_count));
  }
  const exchange::Topology topology = exchange::Topology::zelk();
  QUARN_TRY_ASSIGN(const auto physical, physical_tiles(graph, topology, first, last));
  const std::vector<TileIntervals> intervals = binding_intervals(graph, topology, physical);
  const RangeContents range = range_contents(schedule, first, last);

  std::vector<package::memory_profile::TileMemory> tiles;
  tiles.reserve(physical.size());
  for (std::size_t k = 0; k < physical.size(); ++k) {
    tiles.push_back(package::memory_profile::TileMemory{
        .logical_tile = static_cast<std::uint16_t>(first + k),
        .physical_tile = physical[k],
        .regions = tile_regions(graph, intervals[k], range.commands[k], range.allocations[k],
                                range.staged[k]),
    });
  }
  return tiles;
}

Result<package::memory_profile::MemoryProfile> allocator_memory_profile(
    const ExecutableGraph& graph) {
  QUARN_TRY_ASSIGN(auto tiles, allocator_tile_memories(graph, 0, graph.schedule.tile_count));
  package::memory_profile::MemoryProfile profile;
  profile.memory_base = package::TILE_MEMORY_BASE;
  profile.memory_size = package::TILE_MEMORY_SIZE;
  profile.tiles = std::move(tiles);
  return profile;
}

}  // namespace quarn::runtime
