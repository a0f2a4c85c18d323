// The load-balance accumulator. Each profile tile is unwrapped and summed per phase and per layer
// as it arrives, and its sums are folded into the region sums at once; so only the per-tile sums
// stay, never the samples. Times are kept relative to the first reading of the first profiled
// tile (a reference that is as good as any other, since all first readings lie within 2^31
// cycles of one another) and moved to time 0, the earliest first reading, in `finish`. Every
// choice among equals (critical tile, layer order, a phase's layer) is made on numbers and names,
// never on arrival order, so the result does not depend on the order of the tiles.
#include "quarn/analysis/accumulator.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/support/format.hpp"

namespace quarn::analysis {

namespace {

using package::ProfileStepKind;

constexpr std::int64_t EARLIEST = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t LATEST = std::numeric_limits<std::int64_t>::max();

void add_cycles(KindCycles& cycles, ProfileStepKind kind, std::uint64_t count) {
  switch (kind) {
    case ProfileStepKind::Compute:
      cycles.compute += count;
      return;
    case ProfileStepKind::Idle:
      cycles.idle += count;
      return;
    case ProfileStepKind::Synchronization:
      cycles.synchronization += count;
      return;
    case ProfileStepKind::Exchange:
      cycles.exchange += count;
      return;
  }
}

// One tile's samples in one region.
struct TilePart {
  std::int64_t start = LATEST;
  std::int64_t end = EARLIEST;
  KindCycles cycles;
  // The end of its last-ending compute sample; EARLIEST when it has none.
  std::int64_t compute_end = EARLIEST;
  std::uint32_t first_phase = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t last_phase = 0;

  void add(std::int64_t from, std::int64_t until, const package::ProfileStep& step,
           std::uint32_t cycles_count) {
    start = std::min(start, from);
    end = std::max(end, until);
    add_cycles(cycles, step.kind, cycles_count);
    if (step.kind == ProfileStepKind::Compute) compute_end = std::max(compute_end, until);
    first_phase = std::min(first_phase, step.phase);
    last_phase = std::max(last_phase, step.phase);
  }
};

// The parts of the tiles taking part in one region.
struct RegionSum {
  std::int64_t start = LATEST;
  std::int64_t end = EARLIEST;
  std::size_t tiles = 0;
  std::uint64_t total_compute = 0;
  std::uint64_t max_compute = 0;
  std::int64_t compute_end = EARLIEST;
  std::uint32_t critical_tile = 0;

  void add(const TilePart& part, std::uint32_t tile) {
    start = std::min(start, part.start);
    end = std::max(end, part.end);
    ++tiles;
    total_compute += part.cycles.compute;
    max_compute = std::max(max_compute, part.cycles.compute);
    if (part.compute_end == EARLIEST) return;
    if (compute_end == EARLIEST || part.compute_end > compute_end ||
        (part.compute_end == compute_end && tile < critical_tile)) {
      compute_end = part.compute_end;
      critical_tile = tile;
    }
  }

  RegionFigures figures(std::int64_t origin) const {
    RegionFigures out;
    if (tiles == 0) return out;
    out.start = static_cast<std::uint64_t>(start - origin);
    out.end = static_cast<std::uint64_t>(end - origin);
    out.duration = static_cast<std::uint64_t>(end - start);
    out.tiles = tiles;
    out.total_compute = total_compute;
    out.max_compute = max_compute;
    if (compute_end != EARLIEST) out.critical_tile = critical_tile;
    if (max_compute > 0) {
      const double average = static_cast<double>(total_compute) / static_cast<double>(tiles);
      Efficiency efficiency;
      efficiency.load_balance = average / static_cast<double>(max_compute);
      // A compute sample lies inside the region, so the duration is at least its cycles.
      efficiency.communication =
          static_cast<double>(max_compute) / static_cast<double>(out.duration);
      efficiency.parallel = efficiency.load_balance * efficiency.communication;
      out.efficiency = efficiency;
    }
    out.imbalance_cycles = tiles * max_compute - total_compute;
    return out;
  }
};

// The name of the layer a step with `metadata` lies in: its last "semantic_region" entry.
const std::string* last_semantic_region(const package::ProfileMetadataList& metadata) {
  for (std::size_t i = metadata.size(); i-- > 0;) {
    const package::ProfileMetadata& entry = metadata[i];
    if (entry.name == "semantic_region") return &entry.value;
  }
  return nullptr;
}

}  // namespace

struct Accumulator::State {
  struct Tile {
    std::optional<std::uint16_t> logical_tile;
    std::optional<PeakUse> peak;
    bool profiled = false;
    std::size_t samples = 0;
    KindCycles cycles;
    // Times relative to the reference, as the bits of a signed value.
    std::vector<TilePhase> phases;
    std::vector<std::pair<std::uint32_t, KindCycles>> layers;  // layer id, cycles
  };
  struct PhaseSum {
    RegionSum sum;
    std::set<std::uint32_t> layers;  // ids of the layers its samples name
  };
  struct LayerSum {
    std::string name;
    RegionSum sum;
    std::uint32_t first_phase = std::numeric_limits<std::uint32_t>::max();
    std::uint32_t last_phase = 0;
  };

  std::map<std::uint32_t, Tile> tiles;
  std::optional<std::uint32_t> reference;
  std::int64_t origin = LATEST;
  std::map<std::uint32_t, PhaseSum> phases;
  std::unordered_map<std::string, std::uint32_t> layer_ids;
  std::vector<LayerSum> layers;
  RegionSum run;

  std::uint32_t layer_id(const std::string& name) {
    const auto [entry, added] = layer_ids.try_emplace(name, layers.size());
    if (added) {
      LayerSum layer;
      layer.name = name;
      layers.push_back(std::move(layer));
    }
    return entry->second;
  }
  // One tile's samples summed per phase and per layer, on the shared time line.
  struct TileSums {
    std::vector<std::pair<std::uint32_t, TilePart>> phases;  // phase, part
    std::vector<std::pair<std::uint32_t, TilePart>> layers;  // layer id, part
    std::vector<std::pair<std::uint32_t, std::uint32_t>> phase_layers;
    TilePart whole;
  };

  void add_samples(std::uint32_t physical_tile, Tile& tile,
                   const std::vector<package::CycleSample>& samples);
  TileSums sum(const std::vector<package::CycleSample>& samples, std::int64_t time);
  void fold(std::uint32_t physical_tile, Tile& tile, TileSums& sums);

  // The layer name of a step, found once per metadata list: millions of samples share a few
  // lists, which may be long. A copy of each list is held, so that no identity is reused.
  std::unordered_map<const void*, std::pair<package::ProfileMetadataList, const std::string*>>
      layer_names;
  const std::string* layer_name(const package::ProfileStep& step) {
    const auto [found, added] =
        layer_names.try_emplace(step.metadata.identity(), step.metadata, nullptr);
    if (added) found->second.second = last_semantic_region(found->second.first);
    return found->second.second;
  }
};

void Accumulator::State::add_samples(std::uint32_t physical_tile, Tile& tile,
                                     const std::vector<package::CycleSample>& samples) {
  if (!reference) reference = samples.front().start_cycle;
  const std::int64_t first = static_cast<std::int32_t>(samples.front().start_cycle - *reference);
  origin = std::min(origin, first);
  TileSums sums = sum(samples, first);
  fold(physical_tile, tile, sums);
}

// Unwraps the tile's readings onto the shared time line, its first start at `time`, and sums
// them per phase and per layer.
Accumulator::State::TileSums Accumulator::State::sum(
    const std::vector<package::CycleSample>& samples, std::int64_t time) {
  TileSums sums;
  std::unordered_map<std::uint32_t, std::size_t> phase_slot;
  std::unordered_map<std::uint32_t, std::size_t> layer_slot;  // layer id -> index in sums.layers
  std::uint32_t previous_start = samples.front().start_cycle;
  const std::string* last_name = nullptr;
  std::uint32_t last_layer = 0;
  std::size_t layer_part = 0;
  for (const package::CycleSample& sample : samples) {
    time += static_cast<std::uint32_t>(sample.start_cycle - previous_start);
    previous_start = sample.start_cycle;
    const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
    const std::int64_t until = time + cycles;
    const package::ProfileStep& step = sample.step;
    sums.whole.add(time, until, step, cycles);

    auto& parts = sums.phases;
    if (parts.empty() || parts.back().first != step.phase) {
      const auto [slot, added] = phase_slot.try_emplace(step.phase, parts.size());
      if (added) parts.emplace_back(step.phase, TilePart{});
      if (slot->second + 1 != parts.size()) {
        // Back in an earlier phase: move it to the end so the test above finds it next time.
        std::swap(parts[slot->second], parts.back());
        phase_slot[parts[slot->second].first] = slot->second;
        slot->second = parts.size() - 1;
      }
    }
    parts.back().second.add(time, until, step, cycles);

    const std::string* name = layer_name(step);
    if (name == nullptr) continue;
    if (last_name == nullptr || *name != *last_name) {
      last_layer = layer_id(*name);
      last_name = name;
      // A map, not a search: steps may alternate between any number of names.
      const auto [part, added] = layer_slot.try_emplace(last_layer, sums.layers.size());
      if (added) sums.layers.emplace_back(last_layer, TilePart{});
      layer_part = part->second;
    }
    sums.layers[layer_part].second.add(time, until, step, cycles);
    if (sums.phase_layers.empty() ||
        sums.phase_layers.back() != std::pair{step.phase, last_layer}) {
      sums.phase_layers.emplace_back(step.phase, last_layer);
    }
  }
  return sums;
}

// Keeps the tile's own sums and adds them to the phases, layers and run they take part in.
void Accumulator::State::fold(std::uint32_t physical_tile, Tile& tile, TileSums& sums) {
  std::sort(sums.phases.begin(), sums.phases.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  tile.phases.reserve(sums.phases.size());
  for (const auto& [phase, part] : sums.phases) {
    phases[phase].sum.add(part, physical_tile);
    tile.phases.push_back({phase, static_cast<std::uint64_t>(part.start),
                           static_cast<std::uint64_t>(part.end), part.cycles});
  }
  auto& phase_layers = sums.phase_layers;
  std::sort(phase_layers.begin(), phase_layers.end());
  phase_layers.erase(std::unique(phase_layers.begin(), phase_layers.end()), phase_layers.end());
  for (const auto& [phase, layer] : phase_layers) {
    phases[phase].layers.insert(layer);
  }
  for (const auto& [layer, part] : sums.layers) {
    LayerSum& total = layers[layer];
    total.sum.add(part, physical_tile);
    total.first_phase = std::min(total.first_phase, part.first_phase);
    total.last_phase = std::max(total.last_phase, part.last_phase);
    tile.layers.emplace_back(layer, part.cycles);
  }
  run.add(sums.whole, physical_tile);
  tile.cycles = sums.whole.cycles;
}

Accumulator::Accumulator() : state_(std::make_unique<State>()) {}
Accumulator::Accumulator(Accumulator&&) noexcept = default;
Accumulator& Accumulator::operator=(Accumulator&&) noexcept = default;
Accumulator::~Accumulator() = default;

std::expected<void, AnalysisError> Accumulator::add_memory_tile(
    const package::memory_profile::TileMemory& tile) {
  State::Tile& entry = state_->tiles[tile.physical_tile];
  if (entry.peak) {
    return std::unexpected(
        AnalysisError{support::format("physical tile {} has two memory maps", tile.physical_tile)});
  }
  entry.logical_tile = tile.logical_tile;
  entry.peak = peak_use(tile);
  return {};
}

std::expected<void, AnalysisError> Accumulator::add_profile_tile(const package::TileProfile& tile) {
  State::Tile& entry = state_->tiles[tile.physical_tile];
  if (entry.profiled) {
    return std::unexpected(
        AnalysisError{support::format("physical tile {} is profiled twice", tile.physical_tile)});
  }
  entry.profiled = true;
  entry.samples = tile.samples.size();
  if (!tile.samples.empty()) state_->add_samples(tile.physical_tile, entry, tile.samples);
  return {};
}

Analysis Accumulator::finish() && {
  State& state = *state_;
  const std::int64_t origin = state.origin == LATEST ? 0 : state.origin;
  Analysis out;

  // Layers by first phase, then name; `position[id]` is a layer's index in the result.
  std::vector<std::uint32_t> order(state.layers.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const auto& x = state.layers[a];
    const auto& y = state.layers[b];
    return x.first_phase != y.first_phase ? x.first_phase < y.first_phase : x.name < y.name;
  });
  std::vector<std::size_t> position(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const auto& layer = state.layers[order[i]];
    position[order[i]] = i;
    out.layers.push_back(
        {layer.name, layer.first_phase, layer.last_phase, layer.sum.figures(origin)});
  }

  for (const auto& [phase, sum] : state.phases) {
    PhaseFigures figures{phase, std::nullopt, sum.sum.figures(origin)};
    for (const std::uint32_t id : sum.layers) {
      figures.layer = std::min(figures.layer.value_or(position[id]), position[id]);
    }
    out.phases.push_back(std::move(figures));
  }
  out.run = state.run.figures(origin);

  const auto shift = static_cast<std::uint64_t>(origin);
  for (auto& [physical, tile] : state.tiles) {
    TileFigures figures{physical,    tile.logical_tile,      tile.peak, tile.profiled, tile.samples,
                        tile.cycles, std::move(tile.phases), {}};
    for (TilePhase& phase : figures.phases) {
      phase.start -= shift;
      phase.end -= shift;
    }
    for (const auto& [id, cycles] : tile.layers) figures.layers.push_back({position[id], cycles});
    std::sort(figures.layers.begin(), figures.layers.end(),
              [](const TileLayer& a, const TileLayer& b) { return a.layer < b.layer; });
    out.tiles.push_back(std::move(figures));
  }
  return out;
}

}  // namespace quarn::analysis
