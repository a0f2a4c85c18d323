// The peak bytes live at once on a tile: a sweep over the phases at which regions start, keeping
// the union of the live address ranges in a segment tree over the regions' distinct addresses. Each
// node counts the live ranges that cover its whole span and knows how many of its bytes some range
// covers, so adding or removing a range and reading the covered bytes cost O(log n). The peak can
// only grow where a region starts, so only those phases are read.
#include "quarn/analysis/peak_use.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace quarn::analysis {

namespace {

class CoverTree {
 public:
  explicit CoverTree(std::vector<std::uint64_t> points)
      : points_(std::move(points)), count_(4 * points_.size()), covered_(4 * points_.size()) {}

  // Adds `delta` (+1 or -1) cover to the addresses [first, last).
  void cover(std::uint64_t first, std::uint64_t last, int delta) {
    update(1, 0, points_.size() - 1, index(first), index(last), delta);
  }
  std::uint64_t covered() const { return points_.size() < 2 ? 0 : covered_[1]; }

 private:
  std::size_t index(std::uint64_t point) const {
    return static_cast<std::size_t>(std::lower_bound(points_.begin(), points_.end(), point) -
                                    points_.begin());
  }
  // Node `node` spans the points [low, high]; the update spans [first, last].
  void update(std::size_t node, std::size_t low, std::size_t high, std::size_t first,
              std::size_t last, int delta) {
    if (last <= low || high <= first) return;
    if (first <= low && high <= last) {
      count_[node] += delta;
    } else {
      const std::size_t middle = (low + high) / 2;
      update(2 * node, low, middle, first, last, delta);
      update(2 * node + 1, middle, high, first, last, delta);
    }
    if (count_[node] > 0) {
      covered_[node] = points_[high] - points_[low];
    } else if (high - low == 1) {
      covered_[node] = 0;
    } else {
      covered_[node] = covered_[2 * node] + covered_[2 * node + 1];
    }
  }

  std::vector<std::uint64_t> points_;
  std::vector<int> count_;
  std::vector<std::uint64_t> covered_;
};

}  // namespace

PeakUse peak_use(const package::memory_profile::TileMemory& tile) {
  struct Range {
    std::uint64_t first;
    std::uint64_t last;
  };
  std::vector<Range> ranges;
  // (phase, range index): starts, and ends (a range ending at a phase is gone in it).
  std::vector<std::pair<std::uint64_t, std::size_t>> starts;
  std::vector<std::pair<std::uint64_t, std::size_t>> ends;
  std::vector<std::uint64_t> points;
  for (const auto& region : tile.regions) {
    if (region.live_from >= region.live_until || region.size == 0) continue;
    const std::uint64_t first = region.address;
    const std::uint64_t last = first + region.size;
    starts.emplace_back(region.live_from, ranges.size());
    ends.emplace_back(region.live_until, ranges.size());
    ranges.push_back({first, last});
    points.push_back(first);
    points.push_back(last);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());

  CoverTree tree(std::move(points));
  PeakUse peak;
  auto end = ends.begin();
  for (auto start = starts.begin(); start != starts.end();) {
    const std::uint64_t phase = start->first;
    for (; end != ends.end() && end->first <= phase; ++end) {
      tree.cover(ranges[end->second].first, ranges[end->second].last, -1);
    }
    for (; start != starts.end() && start->first == phase; ++start) {
      tree.cover(ranges[start->second].first, ranges[start->second].last, +1);
    }
    if (tree.covered() > peak.bytes) peak = {tree.covered(), phase};
  }
  return peak;
}

}  // namespace quarn::analysis
