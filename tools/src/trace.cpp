// `quarn trace` (see trace.hpp). The trace is written in one pass over the selected tiles, each
// read from the package with its samples and dropped once written, so memory holds one tile. A
// first pass over the readings alone (no step texts) finds the time origin and counts the
// events; a second pass adds up the bytes of every selected event's texts, rendering each
// distinct step shape once, so that a package whose few shapes carry long metadata and are
// sampled many times is seen to amplify, and the export is refused when the estimate exceeds
// the limit (the writing stops as well should it pass the limit).
#include "quarn/tools/trace.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>
#include <unordered_map>

#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"

namespace quarn::tools {

namespace {

using support::format;
using Failure = std::unexpected<std::string>;

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An event's arguments: the sample's cycles and its step's metadata. Event arguments are an
// object; a name already taken (a repeated name, or "cycles") keeps its value under the next free
// numbered key.
nlohmann::json event_args(const package::ProfileMetadataList& metadata, std::uint32_t cycles) {
  nlohmann::json args = {{"cycles", cycles}};
  std::unordered_map<std::string_view, std::uint64_t> next_number;
  for (const package::ProfileMetadata& entry : metadata) {
    std::string key = entry.name;
    for (std::uint64_t& number = next_number.try_emplace(entry.name, 2).first->second;
         args.contains(key); ++number) {
      key = format("{} ({})", entry.name, number);
    }
    args[key] = entry.value;
  }
  return args;
}

// One complete event.
nlohmann::json event_json(std::string_view name, std::string_view category,
                          std::uint32_t physical_tile, double start, double duration,
                          nlohmann::json args) {
  return {{"ph", "X"},       {"name", name},           {"cat", category},
          {"pid", 0},        {"tid", physical_tile},   {"ts", start},
          {"dur", duration}, {"args", std::move(args)}};
}

// The track of a tile.
std::string track_text(std::uint32_t physical_tile) {
  return ",\n" + dump({{"ph", "M"},
                       {"name", "thread_name"},
                       {"pid", 0},
                       {"tid", physical_tile},
                       {"args", {{"name", format("tile {}", physical_tile)}}}});
}

// A tile's samples placed on one time line: counters are 32-bit and wrap, so each start is placed
// after the previous one by the difference modulo 2^32 and the track stays in order across a
// wrap. `visit(sample, time)` is called for each sample in order.
template <typename Visit>
void place_samples(const package::TileProfile& tile, Visit&& visit) {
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
    if (!visit(sample, time)) return;
  }
}

// Converts cycles to the trace's microseconds from the time origin.
class TraceClock {
 public:
  TraceClock(std::uint64_t clock_hz, std::uint64_t origin)
      : microseconds_per_cycle_(1e6 / static_cast<double>(clock_hz)), origin_(origin) {}
  [[nodiscard]] double start(std::uint64_t time) const {
    const double cycles = time >= origin_ ? static_cast<double>(time - origin_)
                                          : -static_cast<double>(origin_ - time);
    return cycles * microseconds_per_cycle_;
  }
  [[nodiscard]] double duration(std::uint32_t cycles) const {
    return static_cast<double>(cycles) * microseconds_per_cycle_;
  }

 private:
  double microseconds_per_cycle_;
  std::uint64_t origin_;
};

// Writes the trace's parts and counts them; stops once more than `limit` bytes are written.
class TraceOutput {
 public:
  TraceOutput(std::ostream& out, TraceClock clock, std::uint64_t limit)
      : out_(out), clock_(clock), limit_(limit) {}

  void begin() {
    put("{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n");
    put(dump(
        {{"ph", "M"}, {"name", "process_name"}, {"pid", 0}, {"args", {{"name", "device tiles"}}}}));
  }

  // The tile's track and one event per sample; false when the limit was passed.
  [[nodiscard]] bool tile(const package::TileProfile& tile) {
    ++written_.tracks;
    put(track_text(tile.physical_tile));
    place_samples(tile, [&](const package::CycleSample& sample, std::uint64_t time) {
      const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
      put(",\n");
      put(dump(event_json(sample.step.operation.view(), package::to_string(sample.step.kind),
                          tile.physical_tile, clock_.start(time), clock_.duration(cycles),
                          event_args(sample.step.metadata, cycles))));
      ++written_.events;
      return written_.bytes <= limit_;
    });
    return written_.bytes <= limit_;
  }

  void end() { put("\n]}\n"); }
  [[nodiscard]] const TraceWritten& written() const { return written_; }

 private:
  void put(std::string_view text) {
    out_ << text;
    written_.bytes += text.size();
  }

  std::ostream& out_;
  TraceClock clock_;
  std::uint64_t limit_;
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
  std::uint64_t origin = std::numeric_limits<std::uint64_t>::max();
};

std::expected<Census, std::string> census(package::PackageReader& reader,
                                          const package::SampleSelection& selection) {
  Census counted;
  auto done = reader.for_each_tile_cycles(
      [&](package::TileCycles tile) -> package::PackageResult<void> {
        counted.events += tile.cycles.size();
        if (!tile.cycles.empty()) {
          counted.origin = std::min<std::uint64_t>(counted.origin, tile.cycles.front().first);
        }
        return {};
      },
      selection);
  if (!done) return std::unexpected(done.error().message);
  return counted;
}

// The bytes of JSON the texts of a step's event take (its name and category, and its metadata
// as arguments), measured once per distinct text and metadata list: a few shapes that millions
// of samples refer to cost one rendering each, however long their metadata. Copies of the texts
// and lists are held, so that no identity is reused while it is a key.
class StepTextBytes {
 public:
  std::uint64_t operator()(const package::ProfileStep& step) {
    return operation(step.operation) + metadata(step.metadata) +
           (dump(package::to_string(step.kind)).size() - 2);
  }

 private:
  std::uint64_t operation(const package::SharedText& text) {
    auto [found, added] = operations_.try_emplace(text.data(), text, 0);
    if (added) found->second.second = dump(text.view()).size() - 2;
    return found->second.second;
  }

  std::uint64_t metadata(const package::ProfileMetadataList& list) {
    if (list.empty()) return 0;
    auto [found, added] = lists_.try_emplace(list.identity(), list, 0);
    if (added) {
      found->second.second = dump(event_args(list, 0)).size() - dump(event_args({}, 0)).size();
    }
    return found->second.second;
  }

  std::unordered_map<const char*, std::pair<package::SharedText, std::uint64_t>> operations_;
  std::unordered_map<const void*, std::pair<package::ProfileMetadataList, std::uint64_t>> lists_;
};

// Events whose numbers are rendered to measure the bytes an event's numbers take.
constexpr std::size_t NUMBER_PREVIEW_EVENTS = 4096;

// The bytes of the whole export: every selected event's texts counted exactly (per distinct step
// shape, see StepTextBytes), its numbers by the average of the first events. The walk holds one
// tile at a time and stops as soon as the export is certain to exceed `limit`; the estimate is
// then extrapolated from the events seen.
std::expected<std::uint64_t, std::string> estimated_bytes(package::PackageReader& reader,
                                                          const package::SampleSelection& selection,
                                                          const Census& counted,
                                                          const TraceClock& clock,
                                                          std::uint64_t limit) {
  StepTextBytes texts;
  std::uint64_t text_bytes = 0;
  std::uint64_t track_bytes = 0;
  std::uint64_t number_bytes = 0;
  std::size_t measured = 0;
  std::size_t events = 0;
  const auto total = [&]() -> std::uint64_t {
    if (events == 0) return track_bytes;
    const double per_event = (static_cast<double>(text_bytes) + static_cast<double>(number_bytes) /
                                                                    static_cast<double>(measured) *
                                                                    static_cast<double>(events)) /
                             static_cast<double>(events);
    return track_bytes + static_cast<std::uint64_t>(
                             per_event * static_cast<double>(std::max(events, counted.events)));
  };
  bool over = false;
  auto done = reader.for_each_profile_tile(
      [&](package::TileProfile tile) -> package::PackageResult<void> {
        track_bytes += track_text(tile.physical_tile).size();
        place_samples(tile, [&](const package::CycleSample& sample, std::uint64_t time) {
          text_bytes += texts(sample.step);
          if (measured < NUMBER_PREVIEW_EVENTS) {
            const std::uint32_t cycles = sample.end_cycle - sample.start_cycle;
            number_bytes += 2 + dump(event_json("", "", tile.physical_tile, clock.start(time),
                                                clock.duration(cycles), {{"cycles", cycles}}))
                                    .size();
            ++measured;
          }
          ++events;
          return true;
        });
        if (total() <= limit) return {};
        over = true;
        return std::unexpected(package::PackageError{"over the limit"});
      },
      selection);
  if (!done && !over) return std::unexpected(done.error().message);
  return total();
}

std::string too_large(std::size_t events, std::uint64_t bytes, std::uint64_t limit) {
  return format(
      "the trace would hold {} events, about {} bytes of JSON, more than trace viewers load "
      "({} bytes); select fewer with --tiles, --phases or --layers",
      events, bytes, limit);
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
  const TraceClock clock(
      clock_hz, counted.origin == std::numeric_limits<std::uint64_t>::max() ? 0 : counted.origin);
  QUARN_TRY_ASSIGN(const std::uint64_t estimate,
                   estimated_bytes(reader, chosen, counted, clock, limit));
  if (estimate > limit) return Failure(too_large(counted.events, estimate, limit));
  // The estimate's numbers are an average: the writing stops too if it passes the limit.
  TraceOutput output(out, clock, limit);
  output.begin();
  bool over = false;
  auto done = reader.for_each_profile_tile(
      [&](package::TileProfile tile) -> package::PackageResult<void> {
        if (output.tile(tile)) return {};
        over = true;
        return std::unexpected(package::PackageError{"over the limit"});
      },
      chosen);
  if (over) {
    return Failure(
        format("the trace passed {} bytes of JSON, more than trace viewers load; select fewer with "
               "--tiles, --phases or --layers",
               limit));
  }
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
  TraceOutput output(
      out,
      TraceClock(report.clock_hz, origin == std::numeric_limits<std::uint64_t>::max() ? 0 : origin),
      std::numeric_limits<std::uint64_t>::max());
  output.begin();
  for (const package::TileProfile& tile : report.tiles) static_cast<void>(output.tile(tile));
  output.end();
  return {};
}

}  // namespace quarn::tools
