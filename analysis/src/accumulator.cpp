// The load-balance accumulator. Each profile tile is unwrapped and summed per phase and per layer
// as it arrives, and its sums are folded into the region sums at once; so only the per-tile sums
// stay, never the samples. Times are kept relative to the first reading of the first profiled
// tile (a reference that is as good as any other, since all first readings lie within 2^31
// cycles of one another) and moved to time 0, the earliest first reading, in `finish`. Every
// choice among equals (critical tile, layer order, a phase's layer) is made on numbers and names,
// never on arrival order, so the result does not depend on the order of the tiles.
#include "quarn/analysis/accumulator.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <numeric>
#include <set>
#include <span>
#include <stdexcept>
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

  void add(std::int64_t from, std::int64_t until, std::uint32_t phase, ProfileStepKind kind,
           std::uint32_t cycles_count) {
    start = std::min(start, from);
    end = std::max(end, until);
    add_cycles(cycles, kind, cycles_count);
    if (kind == ProfileStepKind::Compute) compute_end = std::max(compute_end, until);
    first_phase = std::min(first_phase, phase);
    last_phase = std::max(last_phase, phase);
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

// What the sums need of one sample: its step's phase, kind and layer id (NO_LAYER for none),
// and its readings.
constexpr std::uint32_t NO_LAYER = std::numeric_limits<std::uint32_t>::max();
struct Reading {
  std::uint32_t phase = 0;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  std::uint32_t layer = NO_LAYER;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
};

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

  // `read(sample)` gives the Reading of each of `samples`, which are not empty.
  template <typename Samples, typename Read>
  void add_samples(std::uint32_t physical_tile, Tile& tile, const Samples& samples, Read&& read);
  template <typename Samples, typename Read>
  TileSums sum(const Samples& samples, std::int64_t time, Read&& read);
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

  // The kind and layer of each shape of a walk of readings, found when a sample first names the
  // shape. An entry holds a copy of the shape's list and is found again only for a shape with
  // the same list and kind, so that shapes of another walk are never taken for these.
  struct ShapeClass {
    package::ProfileMetadataList metadata;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    std::uint32_t layer = NO_LAYER;
    bool known = false;
  };
  std::vector<ShapeClass> shape_classes;
  const ShapeClass& shape_class(std::span<const package::StepShape> shapes, std::uint32_t id) {
    if (id >= shapes.size()) throw std::logic_error("a reading names a shape the tile lacks");
    if (id >= shape_classes.size()) shape_classes.resize(shapes.size());
    ShapeClass& entry = shape_classes[id];
    const package::StepShape& shape = shapes[id];
    if (entry.known && entry.kind == shape.kind &&
        entry.metadata.identity() == shape.metadata.identity()) {
      return entry;
    }
    const std::string* name = last_semantic_region(shape.metadata);
    entry = {shape.metadata, shape.kind, name == nullptr ? NO_LAYER : layer_id(*name), true};
    return entry;
  }
};

template <typename Samples, typename Read>
void Accumulator::State::add_samples(std::uint32_t physical_tile, Tile& tile,
                                     const Samples& samples, Read&& read) {
  const std::uint32_t first_start = read(samples.front()).start_cycle;
  if (!reference) reference = first_start;
  const std::int64_t first = static_cast<std::int32_t>(first_start - *reference);
  origin = std::min(origin, first);
  TileSums sums = sum(samples, first, read);
  fold(physical_tile, tile, sums);
}

// Unwraps the tile's readings onto the shared time line, its first start at `time`, and sums
// them per phase and per layer.
template <typename Samples, typename Read>
Accumulator::State::TileSums Accumulator::State::sum(const Samples& samples, std::int64_t time,
                                                     Read&& read) {
  TileSums sums;
  std::unordered_map<std::uint32_t, std::size_t> phase_slot;
  std::unordered_map<std::uint32_t, std::size_t> layer_slot;  // layer id -> index in sums.layers
  std::uint32_t previous_start = read(samples.front()).start_cycle;
  std::uint32_t last_layer = NO_LAYER;
  std::size_t layer_part = 0;
  for (const auto& sample : samples) {
    const Reading step = read(sample);
    time += static_cast<std::uint32_t>(step.start_cycle - previous_start);
    previous_start = step.start_cycle;
    const std::uint32_t cycles = step.end_cycle - step.start_cycle;
    const std::int64_t until = time + cycles;
    sums.whole.add(time, until, step.phase, step.kind, cycles);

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
    parts.back().second.add(time, until, step.phase, step.kind, cycles);

    if (step.layer == NO_LAYER) continue;
    if (step.layer != last_layer) {
      last_layer = step.layer;
      // A map, not a search: steps may alternate between any number of names.
      const auto [part, added] = layer_slot.try_emplace(last_layer, sums.layers.size());
      if (added) sums.layers.emplace_back(last_layer, TilePart{});
      layer_part = part->second;
    }
    sums.layers[layer_part].second.add(time, until, step.phase, step.kind, cycles);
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
  // The phases come in ascending order, so each is found at or just before the place after the
  // one before (a hint the map takes in constant time).
  auto at = phases.begin();
  const auto phase_sum = [&](std::uint32_t phase) -> PhaseSum& {
    at = phases.try_emplace(at, phase);
    return (at++)->second;
  };
  for (const auto& [phase, part] : sums.phases) {
    phase_sum(phase).sum.add(part, physical_tile);
    tile.phases.push_back({phase, static_cast<std::uint64_t>(part.start),
                           static_cast<std::uint64_t>(part.end), part.cycles});
  }
  auto& phase_layers = sums.phase_layers;
  std::sort(phase_layers.begin(), phase_layers.end());
  phase_layers.erase(std::unique(phase_layers.begin(), phase_layers.end()), phase_layers.end());
  at = phases.begin();
  for (const auto& [phase, layer] : phase_layers) {
    if (at != phases.begin() && std::prev(at)->first == phase) --at;
    std::set<std::uint32_t>& named = phase_sum(phase).layers;
    named.insert(named.end(), layer);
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
  if (tile.samples.empty()) return {};
  // The layer id of the last name met, so that a run of steps of one layer is looked up once.
  const std::string* last_name = nullptr;
  std::uint32_t last_layer = NO_LAYER;
  State& state = *state_;
  state.add_samples(
      tile.physical_tile, entry, tile.samples, [&](const package::CycleSample& sample) {
        const package::ProfileStep& step = sample.step;
        const std::string* name = state.layer_name(step);
        if (name == nullptr) {
          return Reading{step.phase, step.kind, NO_LAYER, sample.start_cycle, sample.end_cycle};
        }
        if (last_name == nullptr || (name != last_name && *name != *last_name)) {
          last_layer = state.layer_id(*name);
        }
        last_name = name;
        return Reading{step.phase, step.kind, last_layer, sample.start_cycle, sample.end_cycle};
      });
  return {};
}

std::expected<void, AnalysisError> Accumulator::add_tile_readings(
    const package::TileReadings& tile) {
  State::Tile& entry = state_->tiles[tile.physical_tile];
  if (entry.profiled) {
    return std::unexpected(
        AnalysisError{support::format("physical tile {} is profiled twice", tile.physical_tile)});
  }
  entry.profiled = true;
  entry.samples = tile.readings.size();
  if (tile.readings.empty()) return {};
  State& state = *state_;
  state.add_samples(
      tile.physical_tile, entry, tile.readings, [&](const package::StepReading& reading) {
        const State::ShapeClass& shape = state.shape_class(tile.shapes, reading.shape);
        return Reading{reading.phase, shape.kind, shape.layer, reading.start_cycle,
                       reading.end_cycle};
      });
  return {};
}

std::optional<PeakUse> Accumulator::peak(std::uint32_t physical_tile) const {
  const auto found = state_->tiles.find(physical_tile);
  if (found == state_->tiles.end()) return std::nullopt;
  return found->second.peak;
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
