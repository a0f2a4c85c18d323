// The load-balance figures as text for people: the whole run's efficiencies and the phases that
// lose the most cycles to imbalance, with their critical tiles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "quarn/analysis/figures.hpp"

namespace quarn::analysis {

// How many phases `write_load_balance` lists.
inline constexpr std::size_t IMBALANCED_PHASES_SHOWN = 10;

// For example:
//   load balance: 64 tiles over 1234567 cycles (667.3 us at 1850000000 Hz)
//     whole run: load balance 0.912, communication 0.850, parallel 0.775, critical tile 12
//     phases losing the most cycles to imbalance (tile-cycles spent waiting for the slowest
//     tile's compute):
//       phase 12 (encoder_layer_0): 123456 cycles lost, 4567 cycles long, load balance 0.500,
//       critical tile 7
// The time in microseconds only with a clock; "–" for absent figures.
void write_load_balance(const Analysis& analysis, std::uint64_t clock_hz, std::ostream& out);

}  // namespace quarn::analysis
