// The text form of the load-balance figures, for `quarn inspect`. Layer names are package texts
// and reach the terminal through `terminal_text`.
#include <string>

#include "quarn/support/format.hpp"
#include "quarn/tools/report.hpp"
#include "text_escape.hpp"

namespace quarn::tools {

namespace {

using analysis::fixed_text;
using analysis::PhaseFigures;
using analysis::RegionFigures;
using support::format;

// A region without efficiency figures shows dashes and the reason.
std::string efficiency_text(const RegionFigures& figures) {
  if (!figures.efficiency) {
    return "load balance –, communication –, parallel – (no compute)";
  }
  return format("load balance {}, communication {}, parallel {}",
                fixed_text(figures.efficiency->load_balance, 3),
                fixed_text(figures.efficiency->communication, 3),
                fixed_text(figures.efficiency->parallel, 3));
}

std::string critical_text(const RegionFigures& figures) {
  return figures.critical_tile ? format("critical tile {}", *figures.critical_tile)
                               : std::string("no critical tile");
}

}  // namespace

// Stops after one line when no tile has samples.
void write_load_balance(const analysis::Analysis& analysis, std::uint64_t clock_hz,
                        std::ostream& out) {
  const RegionFigures& run = analysis.run;
  if (run.tiles == 0) {
    out << "load balance: no profile samples\n";
    return;
  }
  out << format("load balance: {} tiles over {} cycles", run.tiles, run.duration);
  // A clock of 0 leaves out the time. Otherwise, 1,330,000 cycles at 1,330,000,000 Hz gives 1000.0
  // us.
  if (clock_hz > 0) {
    const double microseconds =
        static_cast<double>(run.duration) * 1e6 / static_cast<double>(clock_hz);
    out << format(" ({} us at {} Hz)", fixed_text(microseconds, 1), clock_hz);
  }
  out << format("\n  whole run: {}, {}\n", efficiency_text(run), critical_text(run));
  // Indices into `analysis.phases`, at most `IMBALANCED_PHASES_SHOWN` of them.
  const auto ranked = analysis::phases_by_imbalance(analysis, IMBALANCED_PHASES_SHOWN);
  // An empty list means no phase lost cycles to imbalance, and the output stops there.
  if (ranked.empty()) {
    out << "  no phase loses cycles to imbalance\n";
    return;
  }
  out << "  phases losing the most cycles to imbalance (tile-cycles spent waiting for the slowest "
         "tile's compute)\n";
  for (const std::size_t index : ranked) {
    const PhaseFigures& phase = analysis.phases[index];
    // Layer names are package text, so they reach the terminal through `terminal_text`.
    const std::string layer =
        phase.layer ? format(" ({})", terminal_text(analysis.layers[*phase.layer].name))
                    : std::string();
    out << format("    phase {}{}: {} cycles lost, {} cycles long, load balance {}, {}\n",
                  phase.phase, layer, phase.figures.imbalance_cycles, phase.figures.duration,
                  phase.figures.efficiency ? fixed_text(phase.figures.efficiency->load_balance, 3)
                                           : std::string("–"),
                  critical_text(phase.figures));
  }
}

}  // namespace quarn::tools
