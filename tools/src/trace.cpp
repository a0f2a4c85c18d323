// `quarn trace` (see trace.hpp). The trace is written in one pass over the selected tiles, each
// read from the package with its samples and dropped once written, so memory holds one tile. A
// first pass over the readings alone (no step texts) finds the time origin and counts the
// events; a few tiles spread over the selection are rendered to measure the bytes of an average
// event, and the export is refused when the estimate exceeds the limit.
#include "quarn/tools/trace.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>

#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"

namespace quarn::tools {

namespace {

using support::format;
using Failure = std::unexpected<std::string>;

// Tiles rendered to measure an average event.
constexpr std::size_t PREVIEW_TILES = 4;

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Writes the trace's parts and counts them.
class TraceOutput {
 public:
  TraceOutput(std::ostream& out, std::uint64_t clock_hz, std::uint64_t origin)
      : out_(out), microseconds_per_cycle_(1e6 / static_cast<double>(clock_hz)), origin_(origin) {}

  void begin() {
    put("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
    put(dump(
        {{"ph", "M"}, {"name", "process_name"}, {"pid", 0}, {"args", {{"name", "device tiles"}}}}));
  }

  // The tile's track and one event per sample.
  void tile(const package::TileProfile& tile) {
    ++written_.tracks;
    put(",\n");
    put(dump({{"ph", "M"},
              {"name", "thread_name"},
              {"pid", 0},
              {"tid", tile.physical_tile},
              {"args", {{"name", format("tile {}", tile.physical_tile)}}}}));
    // Counters are 32-bit and wrap: each start is placed after the previous one by the
    // difference modulo 2^32, so the track stays in order across a wrap.
    std::uint64_t time = 0;
    std::uint32_t previous_start = 0;
    bool first = true;
    for (const package::CycleSample& sample : tile.samples) {
      if (first) {
        time = sample.start_cycle;
        first = false;
      } else {
        time += static_cast<std::uint32_t>(sample.start_cycle - previous_start);
      }
      previous_start = sample.start_cycle;
      put(",\n");
      put(event(tile.physical_tile, sample, time));
      ++written_.events;
    }
  }

  void end() { put("\n]}\n"); }
  [[nodiscard]] const TraceWritten& written() const { return written_; }

 private:
  std::string event(std::uint32_t physical_tile, const package::CycleSample& sample,
                    std::uint64_t time) const {
    const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
    nlohmann::json args = {{"cycles", cycles}};
    std::unordered_map<std::string_view, std::uint64_t> next_number;
    for (const package::ProfileMetadata& entry : sample.step.metadata) {
      // Event arguments are an object; a name already taken (a repeated name, or "cycles")
      // keeps its value under the next free numbered key.
      std::string key = entry.name;
      for (std::uint64_t& number = next_number.try_emplace(entry.name, 2).first->second;
           args.contains(key); ++number) {
        key = format("{} ({})", entry.name, number);
      }
      args[key] = entry.value;
    }
    const double start = time >= origin_ ? static_cast<double>(time - origin_)
                                         : -static_cast<double>(origin_ - time);
    return dump({{"ph", "X"},
                 {"name", sample.step.operation.view()},
                 {"cat", package::to_string(sample.step.kind)},
                 {"pid", 0},
                 {"tid", physical_tile},
                 {"ts", start * microseconds_per_cycle_},
                 {"dur", static_cast<double>(cycles) * microseconds_per_cycle_},
                 {"args", std::move(args)}});
  }

  void put(std::string_view text) {
    out_ << text;
    written_.bytes += text.size();
  }

  std::ostream& out_;
  double microseconds_per_cycle_;
  std::uint64_t origin_;
  TraceWritten written_;
};

std::unexpected<std::string> no_clock() {
  return std::unexpected(std::string("the package has no clock frequency to convert cycles"));
}

// The reader's selection for `selection`: tile positions of the report and phase ranges.
std::expected<package::SampleSelection, std::string> sample_selection(
    package::PackageReader& reader, const TraceSelection& selection) {
  package::SampleSelection chosen;
  if (!selection.tiles.empty()) {
    chosen.tiles.emplace();
    const auto& tiles = reader.sample_tiles();
    for (std::size_t p = 0; p < tiles.size(); ++p) {
      const std::uint32_t tile = tiles[p].physical_tile;
      if (std::any_of(selection.tiles.begin(), selection.tiles.end(), [&](const auto& range) {
            return range.first <= tile && tile <= range.second;
          })) {
        chosen.tiles->push_back(p);
      }
    }
  }
  if (selection.phases.empty() && selection.layers.empty()) return chosen;
  chosen.phases.emplace();
  const auto to_end = [](std::uint32_t last) {
    return last == std::numeric_limits<std::uint32_t>::max() ? last : last + 1;
  };
  for (const auto& [first, last] : selection.phases)
    chosen.phases->emplace_back(first, to_end(last));
  if (selection.layers.empty()) return chosen;
  auto regions = reader.semantic_regions();
  if (!regions) return std::unexpected(regions.error().message);
  for (const auto& [first, last] : selection.layers) {
    for (std::uint64_t layer = first; layer <= last; ++layer) {
      const std::string name = format("encoder_layer_{}", layer);
      const auto found = std::find_if(regions->begin(), regions->end(),
                                      [&](const auto& region) { return region.name == name; });
      if (found == regions->end()) {
        return Failure(
            format("the package has no steps of encoder layer {} (no semantic region "
                   "'{}')",
                   layer, name));
      }
      chosen.phases->emplace_back(found->first_phase, to_end(found->last_phase));
    }
  }
  return chosen;
}

// The selected events and the earliest first reading of the selected tiles.
struct Census {
  std::size_t events = 0;
  std::vector<std::size_t> tiles_with_events;
  std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
};

std::expected<Census, std::string> census(package::PackageReader& reader,
                                          const package::SampleSelection& selection) {
  Census counted;
  std::size_t next = 0;
  auto done = reader.for_each_tile_cycles(
      [&](package::TileCycles tile) -> package::PackageResult<void> {
        // The selected positions come in order.
        const std::size_t position = selection.tiles ? (*selection.tiles)[next] : next;
        ++next;
        counted.events += tile.cycles.size();
        if (!tile.cycles.empty()) {
          counted.tiles_with_events.push_back(position);
          counted.origin = std::min<std::uint64_t>(counted.origin, tile.cycles.front().first);
        }
        return {};
      },
      selection);
  if (!done) return std::unexpected(done.error().message);
  return counted;
}

// The bytes of the whole export, from a few tiles spread over the selection rendered in memory.
std::expected<std::uint64_t, std::string> estimated_bytes(package::PackageReader& reader,
                                                          const package::SampleSelection& selection,
                                                          const Census& counted) {
  if (counted.events == 0) return std::uint64_t{0};
  package::SampleSelection preview = selection;
  preview.tiles.emplace();
  const auto& candidates = counted.tiles_with_events;
  for (std::size_t k = 0; k < PREVIEW_TILES && k < candidates.size(); ++k) {
    const std::size_t position = candidates[k * candidates.size() / PREVIEW_TILES];
    if (preview.tiles->empty() || preview.tiles->back() != position) {
      preview.tiles->push_back(position);
    }
  }
  std::ostringstream sink;
  TraceOutput rendered(sink, 1, counted.origin);
  auto done = reader.for_each_profile_tile(
      [&](package::TileProfile tile) -> package::PackageResult<void> {
        rendered.tile(tile);
        return {};
      },
      preview);
  if (!done) return std::unexpected(done.error().message);
  const TraceWritten& sample = rendered.written();
  if (sample.events == 0) return std::uint64_t{0};
  const double per_event = static_cast<double>(sample.bytes) / static_cast<double>(sample.events);
  return static_cast<std::uint64_t>(per_event * static_cast<double>(counted.events));
}

}  // namespace

std::expected<NumberRanges, std::string> parse_ranges(std::string_view text) {
  NumberRanges ranges;
  const auto number = [](std::string_view part) -> std::optional<std::uint32_t> {
    std::uint32_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) {
      return std::nullopt;
    }
    return value;
  };
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = text.substr(start, comma - start);
    const std::size_t dash = part.find('-');
    const auto first = number(part.substr(0, dash));
    const auto last = dash == std::string_view::npos ? first : number(part.substr(dash + 1));
    if (!first || !last || *last < *first) {
      return Failure(format("'{}' is not a number or a range of numbers (as in 0-63,700)", part));
    }
    ranges.emplace_back(*first, *last);
    start = comma + 1;
  }
  return ranges;
}

std::expected<TraceWritten, std::string> write_trace(package::PackageReader& reader,
                                                     const TraceSelection& selection,
                                                     std::ostream& out, std::uint64_t limit) {
  const std::uint64_t clock_hz = reader.summary().clock_hz;
  if (clock_hz == 0) return no_clock();
  QUARN_TRY_ASSIGN(const auto chosen, sample_selection(reader, selection));
  QUARN_TRY_ASSIGN(const Census counted, census(reader, chosen));
  QUARN_TRY_ASSIGN(const std::uint64_t estimate, estimated_bytes(reader, chosen, counted));
  if (estimate > limit) {
    return Failure(
        format("the trace would hold {} events, about {} bytes of JSON, more than "
               "trace viewers load ({} bytes); select fewer with --tiles, --phases "
               "or --layers",
               counted.events, estimate, limit));
  }
  TraceOutput output(
      out, clock_hz,
      counted.origin == std::numeric_limits<std::uint64_t>::max() ? 0 : counted.origin);
  output.begin();
  auto done = reader.for_each_profile_tile(
      [&](package::TileProfile tile) -> package::PackageResult<void> {
        output.tile(tile);
        return {};
      },
      chosen);
  if (!done) return std::unexpected(done.error().message);
  output.end();
  return output.written();
}

std::expected<void, std::string> write_trace(const package::ProfileReport& report,
                                             std::ostream& out) {
  if (report.clock_hz == 0) return no_clock();
  // Time 0 is the earliest first reading of any tile.
  std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
  for (const package::TileProfile& tile : report.tiles) {
    if (!tile.samples.empty()) {
      origin = std::min<std::uint64_t>(origin, tile.samples[0].start_cycle);
    }
  }
  TraceOutput output(out, report.clock_hz,
                     origin == std::numeric_limits<std::uint64_t>::max() ? 0 : origin);
  output.begin();
  for (const package::TileProfile& tile : report.tiles) output.tile(tile);
  output.end();
  return {};
}

}  // namespace quarn::tools
