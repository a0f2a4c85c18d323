// `quarn inspect`: the readable summary of a package: its bindings, the memory profile by category
// with the tiles that use the most memory at once, and the profile's tiles and samples.
#include "quarn/tools/inspect.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn/support/format.hpp"
#include "text_escape.hpp"

namespace quarn::tools {

namespace {

using support::format;

std::string shape_text(const std::vector<std::uint32_t>& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) out += format(i == 0 ? "{}" : "x{}", shape[i]);
  return shape.empty() ? "scalar" : out;
}

// The busiest phase of a tile: the most bytes its live regions cover at once (a byte that several
// regions share, like an alias and its source, counts once), and the first phase where that is
// reached.
struct PeakUse {
  std::uint64_t bytes = 0;
  std::uint64_t phase = 0;
};

// O(n log n) in the tile's n regions: a sweep over the phases where live ranges start and end,
// with a segment tree over the distinct region boundaries that keeps, per node, how many live
// regions cover the node's whole span and how many of its bytes are covered. The use only grows
// where a range starts, so only those phases are candidates.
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
  // Node k spans the elementary intervals [lo, hi) of `bounds`; children 2k and 2k + 1.
  const std::size_t leaves = bounds.size() - 1;
  std::vector<std::uint32_t> cover(4 * leaves, 0);
  std::vector<std::uint64_t> covered(4 * leaves, 0);
  const auto update = [&](auto& self, std::size_t node, std::size_t lo, std::size_t hi,
                          std::size_t from, std::size_t to, int change) -> void {
    if (to <= lo || hi <= from) return;
    if (from <= lo && hi <= to) {
      cover[node] = static_cast<std::uint32_t>(static_cast<std::int64_t>(cover[node]) + change);
    } else {
      const std::size_t mid = lo + (hi - lo) / 2;
      self(self, 2 * node, lo, mid, from, to, change);
      self(self, 2 * node + 1, mid, hi, from, to, change);
    }
    if (cover[node] > 0) {
      covered[node] = bounds[hi] - bounds[lo];
    } else {
      covered[node] = hi - lo == 1 ? 0 : covered[2 * node] + covered[2 * node + 1];
    }
  };
  const auto index_of = [&](std::uint64_t bound) {
    return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), bound) -
                                    bounds.begin());
  };
  PeakUse peak;
  for (std::size_t e = 0; e < events.size();) {
    const std::uint64_t phase = events[e].phase;
    bool started = false;
    for (; e < events.size() && events[e].phase == phase; ++e) {
      update(update, 1, 0, leaves, index_of(events[e].first), index_of(events[e].last),
             events[e].change);
      started = started || events[e].change > 0;
    }
    if (started && covered[1] > peak.bytes) peak = {covered[1], phase};
  }
  return peak;
}

// A count of bytes that cannot wrap: a package may hold any 64-bit slice size, and any number of
// slices.
class ByteTotal {
 public:
  void add(std::uint64_t bytes) { value_ += bytes; }
  std::string text() const {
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

}  // namespace

void write_inspection(const package::ApplicationPackage& package, std::ostream& out) {
  out << "bindings\n";
  const std::pair<const char*, const std::vector<package::Binding>*> lists[] = {
      {"output", &package.outputs},
      {"host weight", &package.host_weights},
      {"host input", &package.host_inputs},
      {"host output", &package.host_outputs}};
  for (const auto& [role, list] : lists) {
    for (const auto& binding : *list) {
      ByteTotal bytes;
      for (const auto& slice : binding.slices) bytes.add(slice.size);
      out << format("  {} '{}' {} {}: {} slices, {} bytes\n", role, terminal_text(binding.name),
                    terminal_text(binding.dtype), shape_text(binding.shape), binding.slices.size(),
                    bytes.text());
    }
  }

  const auto& memory = package.memory_profile;
  std::map<std::string, std::pair<std::uint64_t, ByteTotal>> categories;
  std::vector<std::pair<PeakUse, std::size_t>> use;  // busiest phase, tile index
  std::size_t regions = 0;
  for (std::size_t t = 0; t < memory.tiles.size(); ++t) {
    for (const auto& region : memory.tiles[t].regions) {
      auto& [count, total] = categories[region.category];
      ++count;
      total.add(region.size);
    }
    regions += memory.tiles[t].regions.size();
    use.emplace_back(peak_use(memory.tiles[t]), t);
  }
  out << format("memory profile: {} tiles, {} regions, memory [0x{}, 0x{})\n", memory.tiles.size(),
                regions, support::Hex{memory.memory_base},
                support::Hex{std::uint64_t{memory.memory_base} + memory.memory_size});
  for (const auto& [category, totals] : categories) {
    out << format("  {}: {} regions, {} bytes\n", terminal_text(category), totals.first,
                  totals.second.text());
  }
  std::sort(use.begin(), use.end(), [](const auto& a, const auto& b) {
    return a.first.bytes != b.first.bytes ? a.first.bytes > b.first.bytes : a.second < b.second;
  });
  out << "  highest memory use (bytes live at once, at the busiest phase)\n";
  for (std::size_t i = 0; i < std::min<std::size_t>(5, use.size()); ++i) {
    const auto& tile = memory.tiles[use[i].second];
    out << format("    logical tile {} (physical {}): {} bytes at phase {}\n", tile.logical_tile,
                  tile.physical_tile, use[i].first.bytes, use[i].first.phase);
  }

  std::size_t steps = 0;
  for (const auto& list : package.profile_steps) steps += list.steps.size();
  out << format("profile steps: {} tiles, {} steps\n", package.profile_steps.size(), steps);
  std::size_t samples = 0;
  for (const auto& tile : package.profile_report.tiles) samples += tile.samples.size();
  out << format("profile samples: {} tiles, {} samples, clock {} Hz\n",
                package.profile_report.tiles.size(), samples, package.profile_report.clock_hz);
  for (std::size_t i = 0; i < package.profile_report.tiles.size(); ++i) {
    if (i == 8) {
      out << format("  ... {} more tiles\n", package.profile_report.tiles.size() - i);
      break;
    }
    const auto& tile = package.profile_report.tiles[i];
    out << format("  physical tile {}: {} samples\n", tile.physical_tile, tile.samples.size());
  }
}

}  // namespace quarn::tools
