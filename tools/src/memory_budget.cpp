// The memory model of `quarn prepare` and the available-memory figures of Linux.
//
// The model is linear in the layers. The schedule, allocations and lowered programs of a layer
// grow with the tiles used; resident weights add the exchange transfers of their weight blocks,
// more of them the fewer tiles hold the weights (16-bit weights twice as many as F143); profiled
// tiles cost little, since their steps and samples are made, written and freed a group at a time
// (PrepareOptions::profile_group_tiles) with at most a few groups held. It was calibrated on the
// peak resident set (`/usr/bin/time -f %M`, RelWithDebInfo, 2 threads) of 1 to 27 layers on 64,
// 368, 736 and 1472 tiles, with 0 to 1472 tiles profiled, in the three weights modes: from 2
// layers up the model (before the headroom) is within -4% and +16% of every run but three that ran
// out of tile memory part-way (up to +75%); the card-scale request (27 layers on 1472 tiles, every
// tile profiled, F143 weights, 2 threads) measured 755 MiB, the model gives 839 MiB and the
// estimate 923 MiB (921 MiB on one thread). Each thread beyond the first added about 1.5 MiB. To
// re-calibrate: measure the same points, fit the constants below, and update these figures.
#include "memory_budget.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <string_view>

#include "quarn/support/format.hpp"

namespace quarn::tools {

namespace {

constexpr std::uint64_t KIB = 1024;
constexpr std::uint64_t MIB = 1024 * KIB;
// The process, the tile-independent records, and the per-tile records that do not grow with
// the layers.
constexpr std::uint64_t BASE_BYTES = 20 * MIB;
constexpr std::uint64_t BASE_BYTES_PER_TILE = 6 * KIB;
constexpr std::uint64_t BASE_BYTES_PER_THREAD = 2 * MIB;
// Each layer: its schedule, allocations and lowered programs, spread over the tiles used, and the
// share of the profile groups in flight.
constexpr std::uint64_t LAYER_BYTES = 14 * MIB;
constexpr std::uint64_t LAYER_BYTES_PER_TILE = 8 * KIB;
constexpr std::uint64_t LAYER_BYTES_PER_PROFILED_TILE = 1 * KIB;
// Each layer's resident weights: a fixed part, and a part for each tile of the card not used
// (the weight blocks of a layer go to fewer tiles, each with more transfers).
struct ResidentWeightsBytes {
  std::uint64_t per_layer = 0;
  std::uint64_t per_layer_per_unused_tile = 0;
};

ResidentWeightsBytes resident_weights_bytes(workload::WeightsMode mode) {
  switch (mode) {
    case workload::WeightsMode::F143:
      return {3 * MIB, 15 * KIB};
    case workload::WeightsMode::F16:
      return {12 * MIB, 34 * KIB};
    case workload::WeightsMode::Streamed:
      break;
  }
  return {};
}

// The estimate must not fall short of the peak: it is raised by this many percent.
constexpr std::uint64_t HEADROOM_PERCENT = 10;

// The value of a "Name: <number> kB" line of /proc/meminfo.
std::optional<std::uint64_t> meminfo_bytes(std::string_view name) {
  std::ifstream file("/proc/meminfo");
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
    const std::size_t digits = line.find_first_of("0123456789", name.size());
    if (digits == std::string::npos) return std::nullopt;
    std::uint64_t value = 0;
    const char* end = line.data() + line.size();
    if (std::from_chars(line.data() + digits, end, value).ec != std::errc{}) return std::nullopt;
    return value * KIB;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> number_in_file(const std::string& path) {
  std::ifstream file(path);
  std::string text;
  if (!(file >> text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Room under the control-group memory limit: version 2 ("0::<path>" in /proc/self/cgroup,
// memory.max and memory.current), else version 1 as mounted inside a container. "max" and the
// huge value version 1 uses for "no limit" both mean none.
std::optional<std::uint64_t> cgroup_room() {
  std::ifstream cgroups("/proc/self/cgroup");
  std::string line;
  std::string directory = "/sys/fs/cgroup/memory";
  std::string limit_file = "memory.limit_in_bytes";
  std::string usage_file = "memory.usage_in_bytes";
  while (std::getline(cgroups, line)) {
    if (line.starts_with("0::")) {
      directory = "/sys/fs/cgroup" + line.substr(3);
      limit_file = "memory.max";
      usage_file = "memory.current";
    }
  }
  const auto limit = number_in_file(directory + "/" + limit_file);
  const auto usage = number_in_file(directory + "/" + usage_file);
  if (!limit || !usage || *limit >= (std::uint64_t{1} << 60)) return std::nullopt;
  return *limit > *usage ? *limit - *usage : 0;
}

}  // namespace

std::uint64_t prepare_memory_estimate(const PrepareOptions& options) {
  const std::uint64_t tiles = options.tiles;
  const std::uint64_t unused =
      exchange::ZELK_TILE_COUNT - std::min<std::uint64_t>(tiles, exchange::ZELK_TILE_COUNT);
  const std::uint64_t profiled = std::min<std::uint64_t>(options.profile_tiles, tiles);
  const std::uint64_t threads = std::max(options.threads, 1u);
  const ResidentWeightsBytes weights = resident_weights_bytes(options.weights);
  const std::uint64_t per_layer = LAYER_BYTES + LAYER_BYTES_PER_TILE * tiles +
                                  LAYER_BYTES_PER_PROFILED_TILE * profiled + weights.per_layer +
                                  weights.per_layer_per_unused_tile * unused;
  // The option ranges keep this far below 2^64: at most 10000 layers of under 100 MiB each, and
  // 256 threads.
  const std::uint64_t peak = BASE_BYTES + BASE_BYTES_PER_TILE * tiles +
                             BASE_BYTES_PER_THREAD * (threads - 1) + options.layers * per_layer;
  return peak + peak / 100 * HEADROOM_PERCENT;
}

std::optional<AvailableMemory> available_memory() {
  std::optional<AvailableMemory> available;
  if (const auto bytes = meminfo_bytes("MemAvailable")) {
    available = AvailableMemory{*bytes, "MemAvailable"};
  }
  if (const auto room = cgroup_room(); room && (!available || *room < available->bytes)) {
    available = AvailableMemory{*room, "the memory limit of the process's control group"};
  }
  return available;
}

std::optional<std::string> prepare_memory_refusal(const PrepareOptions& options,
                                                  const std::optional<AvailableMemory>& available) {
  if (!available) return std::nullopt;
  const std::uint64_t needed = prepare_memory_estimate(options);
  if (needed <= available->bytes) return std::nullopt;
  return support::format(
      "prepare needs about {} MiB of memory for {} layers on {} tiles with {} profiled; {} MiB "
      "is available ({})",
      (needed + MIB - 1) / MIB, options.layers, options.tiles,
      std::min<std::size_t>(options.profile_tiles, options.tiles), available->bytes / MIB,
      available->source);
}

}  // namespace quarn::tools
