// `quarn report`: the load-balance report of a package as one self-contained HTML page, to open
// from disk in a browser:
//
//   quarn report model.quarn -o report.html
//
// The page holds everything it shows (no network, no external scripts, styles or fonts): a header
// with the package's name, tile count, clock, whether the readings are simulated and the command
// that exports a trace of the selected tile; the whole run's efficiencies; a card map with one
// cell per tile on the card's grid of physical tile numbers, coloured by peak memory, compute
// share or synchronisation wait; a sortable table of the layers or phases with their duration,
// critical tile and efficiencies, worst first; and, for a clicked tile, its memory over the phases
// and its steps over the selected layer. The figures are those of `analysis::Accumulator`; the
// page carries them per tile and phase, never every step, so a whole card's page stays a few
// megabytes. Every text from the package is escaped where it goes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>

#include "quarn/analysis/figures.hpp"
#include "quarn/tools/interrupts.hpp"

namespace quarn::tools {

// What a written report holds.
struct ReportOutcome {
  std::size_t tiles = 0;
  std::size_t profiled_tiles = 0;
  std::size_t phases = 0;
  std::size_t layers = 0;
  // Bytes of the page.
  std::uint64_t bytes = 0;
};

// Reads the package at `package` tile by tile and writes its report page to `out`. `package` is
// shown as the package's name (its file name) and in the trace command (as given, quoted for a
// POSIX shell where needed). Fails with the reader's message.
[[nodiscard]] std::expected<ReportOutcome, std::string> write_report(
    const std::filesystem::path& package, std::ostream& out);

// `quarn report PACKAGE -o PAGE`: writes the page, then says what it holds on `out`
// ("report.html: 1234 bytes, 64 tiles (64 profiled), 65 phases, 3 layers"); returns the exit
// code, with one line on `err` on failure. The page is written beside its target and renamed
// into place only once complete (`OutputFile`, which `watch` lets an interrupt remove); a target
// that cannot be written, or that is the package itself, is refused before the package is read.
[[nodiscard]] int run_report(const std::filesystem::path& package,
                             const std::filesystem::path& output, std::ostream& out,
                             std::ostream& err, PartialFileWatch* watch);

// How many phases `write_load_balance` lists.
inline constexpr std::size_t IMBALANCED_PHASES_SHOWN = 10;

// The whole run's efficiencies and the phases that lose the most cycles to imbalance, with their
// critical tiles, as text (`quarn inspect`):
//   load balance: 64 tiles over 1234567 cycles (667.3 us at 1850000000 Hz)
//     whole run: load balance 0.912, communication 0.850, parallel 0.775, critical tile 12
//     phases losing the most cycles to imbalance (tile-cycles spent waiting for the slowest
//     tile's compute)
//       phase 12 (encoder_layer_0): 123456 cycles lost, 4567 cycles long, load balance 0.500,
//       critical tile 7
// The time in microseconds only with a clock; "–" for absent figures; layer names with control
// characters made visible.
void write_load_balance(const analysis::Analysis& analysis, std::uint64_t clock_hz,
                        std::ostream& out);

}  // namespace quarn::tools
