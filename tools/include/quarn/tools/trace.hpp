// `quarn trace`: the profile report of a package as a trace for trace viewers.
//
//   auto reader = package::PackageReader::open("encoder.quarn");
//   TraceSelection selection;
//   selection.layers = parse_ranges("3").value();       // encoder layer 3 on every tile
//   auto written = write_trace(*reader, selection, out);  // written->events, written->bytes
//
// A whole-card profile holds millions of samples, more than a trace viewer loads (browser trace
// viewers fail on JSON traces from a few hundred MB to about 1 GB), so a trace holds the tiles and
// phases asked for, and an export estimated above TRACE_EXPORT_LIMIT bytes is refused before
// anything is written, naming the options that select less.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/package/package_reader.hpp"
#include "quarn/package/profile.hpp"

namespace quarn::tools {

// Inclusive ranges of numbers, as written on the command line.
using NumberRanges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// "0-63,700" → [0, 63], [700, 700]. Fails with a message naming the bad part for anything else
// (an empty part, a range whose end is below its start, a number beyond 32 bits).
[[nodiscard]] std::expected<NumberRanges, std::string> parse_ranges(std::string_view text);

// Which samples a trace holds. Empty lists select everything; phases and layers together select
// the phases of either.
struct TraceSelection {
  // Physical tiles (the trace's tracks).
  NumberRanges tiles;
  // Schedule phases.
  NumberRanges phases;
  // Encoder layers: the phases of the steps whose semantic region is "encoder_layer_{n}".
  NumberRanges layers;
};

// The most bytes of JSON `write_trace` writes; a larger export is refused.
inline constexpr std::uint64_t TRACE_EXPORT_LIMIT = 1'000'000'000;

// What `write_trace` wrote.
struct TraceWritten {
  std::size_t events = 0;
  std::size_t tracks = 0;
  // Bytes of JSON (before any compression).
  std::uint64_t bytes = 0;
};

// The selected samples as trace-event JSON: one named track per physical tile and
// one complete event per sample, times in microseconds from the package's clock counted from the
// earliest first selected reading, durations taken modulo 2^32, the step's metadata as the
// event's arguments (with "cycles"). Reads the package tile by tile. Fails before writing
// anything when the package has no clock, a layer is not in the package, or the export is
// estimated above `limit` bytes; fails with the reader's message for a damaged package.
[[nodiscard]] std::expected<TraceWritten, std::string> write_trace(
    package::PackageReader& reader, const TraceSelection& selection, std::ostream& out,
    std::uint64_t limit = TRACE_EXPORT_LIMIT);

// The whole report of records in memory, in the same form.
[[nodiscard]] std::expected<void, std::string> write_trace(const package::ProfileReport& report,
                                                           std::ostream& out);

}  // namespace quarn::tools
