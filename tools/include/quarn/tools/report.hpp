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
// code, with one line on `err` on failure. The package is read before the page is opened, so a
// package that cannot be read leaves the output path as it was; an output that is the package
// itself is refused; a page that cannot be written completely is removed.
[[nodiscard]] int run_report(const std::filesystem::path& package,
                             const std::filesystem::path& output, std::ostream& out,
                             std::ostream& err);

}  // namespace quarn::tools
