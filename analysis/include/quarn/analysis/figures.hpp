// Load-balance figures of a profiled run: per phase, per layer, per tile and for the whole run.
//
// Time base. Cycle counts come from raw 32-bit counter readings, and every time here is a count
// of counter cycles:
// - Each tile's readings are unwrapped on their own, as a trace viewer's track is: a sample starts
//   after the tile's previous sample by the difference of the two start readings modulo 2^32, and
//   lasts its end reading minus its start reading modulo 2^32. So no sample, and no gap between two
//   consecutive starts of one tile, may last 2^32 cycles or more (2.3 s at 1.85 GHz).
// - Tiles are put on one time line by their first readings: the counters of all tiles are taken to
//   count one clock and to agree with one another at any instant, and the first readings of all
//   tiles to lie within 2^31 cycles of one another, so that a first reading taken just after the
//   counter wrapped is placed after one taken just before. Time 0 is the earliest first reading
//   of any tile. The package's clock turns cycles into seconds.
//
// Regions. A region is a phase (the `phase` of the samples' steps), a layer (the last
// "semantic_region" metadata entry of the samples' steps; a step without one lies in no layer) or
// the whole run (every sample). A tile takes part in a region when at least one of its samples
// lies in it; every figure of a region is taken over the samples that lie in it.
// - `start`, `end`: the earliest start and the latest end of those samples over the tiles;
//   `duration` = end − start.
// - A tile's useful compute: the cycles of its `Compute` samples. `total_compute` sums it over the
//   tiles taking part, `max_compute` is its largest value.
// - Critical tile: the tile whose `Compute` sample ends last (the lowest physical number among
//   equals); absent when no sample of the region is a `Compute` sample.
// - Efficiencies, when some tile has useful compute (`max_compute` > 0):
//     load balance  = (total_compute / tiles) / max_compute
//     communication = max_compute / duration     (the most useful share of the region's time)
//     parallel      = load balance × communication = (total_compute / tiles) / duration
//   A region without useful compute (an exchange phase, a layer of idle tiles) has no
//   efficiencies: they are absent, never 0/0, and tools show them as "–". Values above 0.8 are
//   usually taken as acceptable. Samples of one tile that overlap in time are each counted, so on
//   such readings communication efficiency can pass 1.
// - `imbalance_cycles` = tiles × max_compute − total_compute: the compute cycles the tiles taking
//   part wait for the slowest one, summed over them; 0 when balanced or without compute.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarn/analysis/peak_use.hpp"

namespace quarn::analysis {

// Cycles of samples by the kind of their step.
struct KindCycles {
  std::uint64_t compute = 0;
  std::uint64_t idle = 0;
  std::uint64_t synchronization = 0;
  std::uint64_t exchange = 0;

  [[nodiscard]] std::uint64_t total() const { return compute + idle + synchronization + exchange; }
  friend bool operator==(const KindCycles&, const KindCycles&) = default;
};

// `part` / `whole`, or 0 when `whole` is 0.
[[nodiscard]] double share(std::uint64_t part, std::uint64_t whole);

// The three efficiencies of a region (see the top of this file).
struct Efficiency {
  double load_balance = 0;
  double communication = 0;
  double parallel = 0;
  friend bool operator==(const Efficiency&, const Efficiency&) = default;
};

// The figures of one region: a phase, a layer or the whole run.
struct RegionFigures {
  // Cycles from time 0; both 0 when no tile takes part.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t duration = 0;
  // Tiles taking part.
  std::size_t tiles = 0;
  std::uint64_t total_compute = 0;
  std::uint64_t max_compute = 0;
  std::optional<std::uint32_t> critical_tile;
  // Absent when no tile has useful compute.
  std::optional<Efficiency> efficiency;
  std::uint64_t imbalance_cycles = 0;
  friend bool operator==(const RegionFigures&, const RegionFigures&) = default;
};

// One phase of the run.
struct PhaseFigures {
  std::uint32_t phase = 0;
  // Index in `Analysis::layers` of the first layer (in that order) that a sample of the phase
  // names; absent when none does.
  std::optional<std::size_t> layer;
  RegionFigures figures;
  friend bool operator==(const PhaseFigures&, const PhaseFigures&) = default;
};

// One layer (semantic region) of the run.
struct LayerFigures {
  std::string name;
  // The lowest and highest phase of its samples.
  std::uint32_t first_phase = 0;
  std::uint32_t last_phase = 0;
  RegionFigures figures;
  friend bool operator==(const LayerFigures&, const LayerFigures&) = default;
};

// One tile's part of one phase.
struct TilePhase {
  std::uint32_t phase = 0;
  // The earliest start and latest end of the tile's samples in the phase, from time 0.
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  KindCycles cycles;
  friend bool operator==(const TilePhase&, const TilePhase&) = default;
};

// A tile's cycles in one layer.
struct TileLayer {
  std::size_t layer = 0;  // index in `Analysis::layers`
  KindCycles cycles;
  friend bool operator==(const TileLayer&, const TileLayer&) = default;
};

// One physical tile: its memory map's peak, if the memory profile has the tile, and its samples,
// if the profile has it.
struct TileFigures {
  std::uint32_t physical_tile = 0;
  // From the memory profile.
  std::optional<std::uint16_t> logical_tile;
  std::optional<PeakUse> peak;
  // True when the profile has the tile (even without samples).
  bool profiled = false;
  std::size_t samples = 0;
  // The whole run; shares are `share(cycles.compute, cycles.total())` and so on.
  KindCycles cycles;
  // The phases the tile takes part in, in phase order.
  std::vector<TilePhase> phases;
  // The layers the tile takes part in, in the order of `Analysis::layers`: only those, so that
  // tiles times layers never has to fit in memory, whatever names a package's steps carry.
  std::vector<TileLayer> layers;
  friend bool operator==(const TileFigures&, const TileFigures&) = default;
};

// Everything `Accumulator::finish` gives.
struct Analysis {
  RegionFigures run;
  // In phase order.
  std::vector<PhaseFigures> phases;
  // By first phase, then by name.
  std::vector<LayerFigures> layers;
  // By physical tile number.
  std::vector<TileFigures> tiles;
  friend bool operator==(const Analysis&, const Analysis&) = default;
};

// Indices into `analysis.phases` of at most `count` phases with the most imbalance cycles (more
// than 0), most first, then in phase order.
[[nodiscard]] std::vector<std::size_t> phases_by_imbalance(const Analysis& analysis,
                                                           std::size_t count);

// `value` with `decimals` digits after the point (at most 6), rounded half away from zero:
// fixed_text(2.0 / 3.0, 3) is "0.667". "n/a" for a value that is not finite or not below 10^12.
// Showing an absent value ("–") is the caller's.
[[nodiscard]] std::string fixed_text(double value, unsigned decimals);

}  // namespace quarn::analysis
