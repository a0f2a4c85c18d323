// `quarn inspect` (see inspect.hpp): the summary is gathered part by part, so that the same code
// serves a package read tile by tile and records in memory. Byte totals are 128-bit (a package may
// hold any number of 64-bit sizes), and a tile's busiest phase is found in O(n log n) of its n
// regions by a sweep over the phases with a segment tree over the region boundaries.
#include "quarn/tools/inspect.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "text_escape.hpp"

namespace quarn::tools {

namespace {

using support::format;

std::string shape_text(const std::vector<std::uint32_t>& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) out += format(i == 0 ? "{}" : "x{}", shape[i]);
  return shape.empty() ? "scalar" : out;
}

// A count of bytes that cannot wrap.
class ByteTotal {
 public:
  void add(std::uint64_t bytes) { value_ += bytes; }
  [[nodiscard]] std::string text() const {
    if (value_ == 0) return "0";
    std::string digits;
    for (Wide rest = value_; rest != 0; rest /= 10) {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    }
    return digits;
  }

 private:
  __extension__ using Wide = unsigned __int128;
  Wide value_ = 0;
};

// The busiest phase of a tile: the most bytes its live regions cover at once (a byte that several
// regions share, like an alias and its source, counts once), and the first phase where that is
// reached.
struct PeakUse {
  std::uint64_t bytes = 0;
  std::uint64_t phase = 0;
};

// Covered bytes of a set of address intervals, with intervals added and removed: a segment tree
// over the sorted distinct boundaries; a node keeps how many intervals cover its whole span and
// how many of its bytes are covered.
class Coverage {
 public:
  explicit Coverage(std::vector<std::uint64_t> bounds)
      : bounds_(std::move(bounds)),
        leaves_(bounds_.size() - 1),
        cover_(4 * leaves_, 0),
        covered_(4 * leaves_, 0) {}

  void change(std::uint64_t first, std::uint64_t last, int by) {
    update(1, 0, leaves_, index_of(first), index_of(last), by);
  }
  [[nodiscard]] std::uint64_t covered() const { return covered_[1]; }

 private:
  std::size_t index_of(std::uint64_t bound) const {
    return static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), bound) -
                                    bounds_.begin());
  }
  void update(std::size_t node, std::size_t lo, std::size_t hi, std::size_t from, std::size_t to,
              int by) {
    if (to <= lo || hi <= from) return;
    if (from <= lo && hi <= to) {
      cover_[node] += by;
    } else {
      const std::size_t mid = lo + (hi - lo) / 2;
      update(2 * node, lo, mid, from, to, by);
      update(2 * node + 1, mid, hi, from, to, by);
    }
    if (cover_[node] > 0) {
      covered_[node] = bounds_[hi] - bounds_[lo];
    } else {
      covered_[node] = hi - lo == 1 ? 0 : covered_[2 * node] + covered_[2 * node + 1];
    }
  }

  std::vector<std::uint64_t> bounds_;
  std::size_t leaves_;
  std::vector<std::int64_t> cover_;
  std::vector<std::uint64_t> covered_;
};

PeakUse peak_use(const package::memory_profile::TileMemory& tile) {
  struct Event {
    std::uint64_t phase;
    int change;  // +1: the region becomes live; -1: it is gone
    std::uint64_t first;
    std::uint64_t last;
  };
  std::vector<Event> events;
  std::vector<std::uint64_t> bounds;
  for (const auto& region : tile.regions) {
    if (region.live_from >= region.live_until || region.size == 0) continue;
    const std::uint64_t first = region.address;
    const std::uint64_t last = first + region.size;
    events.push_back({region.live_from, +1, first, last});
    events.push_back({region.live_until, -1, first, last});
    bounds.push_back(first);
    bounds.push_back(last);
  }
  if (events.empty()) return {};
  // Within a phase, ranges that end there go before those that start there.
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.phase != b.phase ? a.phase < b.phase : a.change < b.change;
  });
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  Coverage coverage(std::move(bounds));
  PeakUse peak;
  for (std::size_t e = 0; e < events.size();) {
    const std::uint64_t phase = events[e].phase;
    bool started = false;
    for (; e < events.size() && events[e].phase == phase; ++e) {
      coverage.change(events[e].first, events[e].last, events[e].change);
      started = started || events[e].change > 0;
    }
    // The use only grows where a range starts.
    if (started && coverage.covered() > peak.bytes) peak = {coverage.covered(), phase};
  }
  return peak;
}

// The summary, gathered part by part, then written.
class Inspection {
 public:
  void bindings(const char* role, const std::vector<package::Binding>& list) {
    for (const auto& binding : list) {
      ByteTotal bytes;
      for (const auto& slice : binding.slices) bytes.add(slice.size);
      bindings_ += format("  {} '{}' {} {}: {} slices, {} bytes\n", role, terminal_text(binding.name),
                          terminal_text(binding.dtype), shape_text(binding.shape), binding.slices.size(),
                          bytes.text());
    }
  }

  void memory_tile(const package::memory_profile::TileMemory& tile) {
    for (const auto& region : tile.regions) {
      auto& [count, total] = categories_[region.category];
      ++count;
      total.add(region.size);
    }
    regions_ += tile.regions.size();
    ++memory_tiles_;
    // Only the five busiest tiles are kept.
    use_.push_back({peak_use(tile), tile.logical_tile, tile.physical_tile, memory_tiles_});
    std::sort(use_.begin(), use_.end(), [](const Use& a, const Use& b) {
      return a.peak.bytes != b.peak.bytes ? a.peak.bytes > b.peak.bytes : a.order < b.order;
    });
    if (use_.size() > 5) use_.pop_back();
  }

  void write(const package::PackageSummary& summary,
             const std::vector<package::SampleTileSummary>& sample_tiles, std::ostream& out) const {
    if (summary.schema_version == 1) {
      // Version 1 did not record where the readings came from.
      out << "package: schema version 1, profile readings of unrecorded origin\n";
    } else if (summary.schema_version != 0) {
      out << format("package: schema version {}, profile readings {}\n", summary.schema_version,
                    summary.simulated_samples ? "simulated by a cycle model" : "from a device");
    }
    out << "bindings\n" << bindings_;
    out << format("memory profile: {} tiles, {} regions, memory [0x{}, 0x{})\n", memory_tiles_,
                  regions_, support::Hex{summary.memory_base},
                  support::Hex{std::uint64_t{summary.memory_base} + summary.memory_size});
    for (const auto& [category, totals] : categories_) {
      out << format("  {}: {} regions, {} bytes\n", terminal_text(category), totals.first,
                    totals.second.text());
    }
    out << "  highest memory use (bytes live at once, at the busiest phase)\n";
    for (const Use& tile : use_) {
      out << format("    logical tile {} (physical {}): {} bytes at phase {}\n", tile.logical,
                    tile.physical, tile.peak.bytes, tile.peak.phase);
    }
    out << format("profile steps: {} tiles, {} steps\n", summary.step_lists, summary.listed_steps);
    out << format("profile samples: {} tiles, {} samples, clock {} Hz\n", sample_tiles.size(),
                  summary.samples, summary.clock_hz);
    for (std::size_t i = 0; i < sample_tiles.size(); ++i) {
      if (i == 8) {
        out << format("  ... {} more tiles\n", sample_tiles.size() - i);
        break;
      }
      out << format("  physical tile {}: {} samples\n", sample_tiles[i].physical_tile,
                    sample_tiles[i].samples);
    }
  }

 private:
  struct Use {
    PeakUse peak;
    std::uint16_t logical = 0;
    std::uint16_t physical = 0;
    std::size_t order = 0;
  };
  std::string bindings_;
  std::map<std::string, std::pair<std::uint64_t, ByteTotal>> categories_;
  std::vector<Use> use_;
  std::size_t regions_ = 0;
  std::size_t memory_tiles_ = 0;
};

void add_bindings(Inspection& inspection, const package::PackageBindings& bindings) {
  inspection.bindings("output", bindings.outputs);
  inspection.bindings("host weight", bindings.host_weights);
  inspection.bindings("host input", bindings.host_inputs);
  inspection.bindings("host output", bindings.host_outputs);
}

}  // namespace

package::PackageResult<void> write_inspection(package::PackageReader& reader, std::ostream& out) {
  Inspection inspection;
  QUARN_TRY_ASSIGN(const auto bindings, reader.bindings());
  add_bindings(inspection, bindings);
  QUARN_TRY(reader.for_each_memory_tile(
      [&](package::memory_profile::TileMemory tile) -> package::PackageResult<void> {
        inspection.memory_tile(tile);
        return {};
      }));
  inspection.write(reader.summary(), reader.sample_tiles(), out);
  return {};
}

void write_inspection(const package::ApplicationPackage& package, std::ostream& out) {
  Inspection inspection;
  add_bindings(inspection,
               {package.outputs, package.host_weights, package.host_inputs, package.host_outputs});
  for (const auto& tile : package.memory_profile.tiles) inspection.memory_tile(tile);
  package::PackageSummary summary;
  summary.clock_hz = package.profile_report.clock_hz;
  summary.memory_base = package.memory_profile.memory_base;
  summary.memory_size = package.memory_profile.memory_size;
  summary.simulated_samples = package.simulated_samples;
  summary.step_lists = package.profile_steps.size();
  for (const auto& list : package.profile_steps) summary.listed_steps += list.steps.size();
  std::vector<package::SampleTileSummary> sample_tiles;
  for (const auto& tile : package.profile_report.tiles) {
    sample_tiles.push_back({tile.physical_tile, tile.samples.size()});
    summary.samples += tile.samples.size();
  }
  inspection.write(summary, sample_tiles, out);
}

}  // namespace quarn::tools
