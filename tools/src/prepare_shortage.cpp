// Running out of tile memory in `quarn prepare` (see prepare_shortage.hpp). The runtime's
// lack-of-room texts are matched against their templates, '{}' standing for a value; the values
// say the tile, the bytes needed and, mostly, the bytes free. What they do not say is measured on
// the graph: the tile with the least executable room for the common code, and for relocation the
// relocation arena's free bytes at the tensor's first phase.
#include "prepare_shortage.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "output_file.hpp"
#include "quarn/package/memory_profile.hpp"
#include "quarn/runtime/placement/relocation.hpp"
#include "quarn/runtime/placement/tile_regions.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "quarn/tools/memory_map.hpp"

namespace quarn::tools {

namespace {

using support::format;

// The texts that the '{}' of `pattern` stand for in `text`, when `text` has that shape. A value
// runs to the next literal part of the pattern.
std::optional<std::vector<std::string_view>> values_of(std::string_view pattern,
                                                       std::string_view text) {
  std::vector<std::string_view> values;
  std::size_t at = 0;
  for (;;) {
    const std::size_t hole = pattern.find("{}");
    const std::string_view literal = pattern.substr(0, hole);
    if (text.substr(at, literal.size()) != literal) return std::nullopt;
    at += literal.size();
    if (hole == std::string_view::npos) {
      if (at != text.size()) return std::nullopt;
      return values;
    }
    pattern.remove_prefix(hole + 2);
    const std::string_view next = pattern.substr(0, pattern.find("{}"));
    const std::size_t end = next.empty() ? text.size() : text.find(next, at);
    if (end == std::string_view::npos) return std::nullopt;
    values.push_back(text.substr(at, end - at));
    at = end;
  }
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The runtime's texts, each with the positions of its values: tile, needed, free, tensor (or
// none), and what needed the memory.
struct Template {
  std::string_view pattern;
  std::optional<std::size_t> tile;
  std::size_t needed;
  std::optional<std::size_t> free;
  std::optional<std::size_t> tensor;
  std::optional<std::size_t> what;
  std::string_view needed_for;
};

constexpr Template TEMPLATES[] = {
    {"no tile-memory gap can hold a {}-byte {} object on tile {}: {} free bytes, {}-byte largest "
     "gap",
     2, 0, 3, std::nullopt, 1, ""},
    {"no tile {} tile-memory interval can hold {} bytes of executable code: {} executable bytes "
     "free, {}-byte largest gap",
     0, 1, 2, std::nullopt, std::nullopt, "kernel code"},
    {"no common tile-memory interval can hold {} bytes of executable code: {} executable bytes "
     "free, {}-byte largest gap",
     std::nullopt, 0, 1, std::nullopt, std::nullopt, "the common code"},
    {"no tile-memory interval can hold {} bytes of static data on tile {}: {} free bytes, "
     "{}-byte largest gap",
     1, 0, 2, std::nullopt, std::nullopt, "static data"},
    {"cannot relocate transient tensor {} on tile {} for measured executable placement: SRAM "
     "allocation failed: no arena can hold a {}-byte SRAM allocation",
     1, 2, std::nullopt, 0, std::nullopt, ""},
};

// The executable bytes left free on `tile` by the allocations relocation cannot move.
std::uint64_t executable_room(const compiler::Schedule& schedule, std::uint16_t tile) {
  std::vector<runtime::AddressRange> fixed;
  for (const auto& a : schedule.allocations) {
    if (a.tile == tile && !runtime::is_transient(a))
      fixed.push_back({a.address, a.address + a.size});
  }
  std::uint64_t room = 0;
  for (const auto& [start, end] :
       runtime::executable_regions_for_tile(fixed, runtime::RUNTIME_RANGE_START, {})) {
    room += end - start;
  }
  return room;
}

// The bytes of the relocation arena that no region of `tile` live in `phase` takes.
std::uint64_t arena_room(const package::memory_profile::TileMemory& tile, std::size_t phase) {
  const std::uint64_t base = runtime::RELOCATION_ARENA.base;
  const std::uint64_t limit = runtime::RELOCATION_ARENA.limit;
  package::memory_profile::TileMemory clipped{
      .logical_tile = tile.logical_tile, .physical_tile = tile.physical_tile, .regions = {}};
  for (auto region : tile.regions) {
    const std::uint64_t start = std::max<std::uint64_t>(region.address, base);
    const std::uint64_t end =
        std::min<std::uint64_t>(std::uint64_t{region.address} + region.size, limit);
    if (start >= end) continue;
    region.address = static_cast<std::uint32_t>(start);
    region.size = static_cast<std::uint32_t>(end - start);
    clipped.regions.push_back(std::move(region));
  }
  return (limit - base) - workload::live_bytes(clipped, phase);
}

}  // namespace

std::optional<RoomFailure> room_failure(std::string_view message) {
  for (const Template& t : TEMPLATES) {
    const auto values = values_of(t.pattern, message);
    if (!values) continue;
    RoomFailure failure;
    const auto needed = number((*values)[t.needed]);
    if (!needed) return std::nullopt;
    failure.needed = *needed;
    if (t.tile) {
      const auto tile = number((*values)[*t.tile]);
      if (!tile || *tile > UINT16_MAX) return std::nullopt;
      failure.tile = static_cast<std::uint16_t>(*tile);
    }
    if (t.free) failure.free = number((*values)[*t.free]);
    if (t.tensor) failure.tensor = number((*values)[*t.tensor]);
    failure.needed_for =
        t.what           ? ((*values)[*t.what] == "static executable" ? std::string("kernel code")
                                                                      : std::string((*values)[*t.what]))
        : failure.tensor ? format("relocated tensor {}", *failure.tensor)
                         : std::string(t.needed_for);
    return failure;
  }
  return std::nullopt;
}

runtime::Result<workload::MemoryShortage> describe_room_failure(
    const RoomFailure& failure, const runtime::ExecutableGraph& graph,
    std::span<const std::pair<std::size_t, std::size_t>> layers) {
  const auto& schedule = graph.schedule;
  std::uint16_t tile = failure.tile.value_or(0);
  std::optional<std::uint64_t> free = failure.free;
  if (!failure.tile) {
    // The code every tile shares: shown on the tile with the least room for it.
    std::uint64_t least = UINT64_MAX;
    for (std::uint16_t t = 0; t < schedule.tile_count; ++t) {
      const std::uint64_t room = executable_room(schedule, t);
      if (room < least) {
        least = room;
        tile = t;
      }
    }
  }
  std::optional<std::size_t> phase;
  if (failure.tensor) {
    for (const auto& a : schedule.allocations) {
      if (a.tensor.value == *failure.tensor && a.tile == tile && runtime::is_transient(a)) {
        phase = a.live_from;
        break;
      }
    }
  }
  QUARN_TRY_ASSIGN(auto shortage,
                   workload::describe_memory_shortage(graph, tile, phase, failure.needed_for,
                                                      failure.needed, free.value_or(0), layers));
  if (!free) shortage.free = arena_room(shortage.memory, shortage.phase);
  return shortage;
}

std::filesystem::path memory_map_path(const std::filesystem::path& output, std::uint16_t tile) {
  std::filesystem::path path = output;
  path += format(".tile-{}.svg", tile);
  return path;
}

std::string memory_failure(Stage stage, const workload::MemoryShortage& shortage,
                           const std::filesystem::path& output) {
  const std::filesystem::path path = memory_map_path(output, shortage.tile);
  const package::memory_profile::MemoryProfile profile{.memory_base = package::TILE_MEMORY_BASE,
                                                       .memory_size = package::TILE_MEMORY_SIZE,
                                                       .tiles = {shortage.memory}};
  auto file = OutputFile::create(path, {}, nullptr);
  const bool written = file && write_memory_map(profile, shortage.tile, file->stream()) &&
                       file->commit().has_value();
  return stage_failure(stage, workload::to_string(shortage)) +
         (written ? format("\nits memory map: {}", path.string())
                  : format("\ncannot write its memory map '{}'", path.string()));
}

std::string stage_failure_on(Stage stage, std::string_view message,
                             const runtime::ExecutableGraph& graph,
                             std::span<const std::pair<std::size_t, std::size_t>> layers,
                             const std::filesystem::path& output) {
  if (const auto failure = room_failure(message)) {
    if (auto shortage = describe_room_failure(*failure, graph, layers)) {
      return memory_failure(stage, *shortage, output);
    }
  }
  return stage_failure(stage, message);
}

}  // namespace quarn::tools
