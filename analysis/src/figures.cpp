// The small helpers of the load-balance figures: shares, the imbalance ranking and ratio texts.
#include "quarn/analysis/figures.hpp"

#include <algorithm>
#include <cmath>

#include "quarn/support/format.hpp"

namespace quarn::analysis {

double share(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

std::vector<std::size_t> phases_by_imbalance(const Analysis& analysis, std::size_t count) {
  std::vector<std::size_t> ranked;
  for (std::size_t i = 0; i < analysis.phases.size(); ++i) {
    if (analysis.phases[i].figures.imbalance_cycles > 0) ranked.push_back(i);
  }
  const auto more_lost = [&](std::size_t a, std::size_t b) {
    const auto& x = analysis.phases[a];
    const auto& y = analysis.phases[b];
    return x.figures.imbalance_cycles != y.figures.imbalance_cycles
               ? x.figures.imbalance_cycles > y.figures.imbalance_cycles
               : x.phase < y.phase;
  };
  const std::size_t kept = std::min(count, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                    ranked.end(), more_lost);
  ranked.resize(kept);
  return ranked;
}

std::string fixed_text(double value, unsigned decimals) {
  // Efficiencies and times are finite and small; anything else has no fixed-point form here.
  if (decimals > 6 || !(std::fabs(value) < 1e12)) return "n/a";
  std::uint64_t scale = 1;
  for (unsigned d = 0; d < decimals; ++d) scale *= 10;
  const auto scaled =
      static_cast<std::uint64_t>(std::floor(std::fabs(value) * static_cast<double>(scale) + 0.5));
  std::string out = value < 0 && scaled > 0 ? "-" : "";
  support::append_decimal(out, scaled / scale);
  if (decimals == 0) return out;
  out += '.';
  const std::string fraction = support::format("{}", scaled % scale + scale);
  out += fraction.substr(1);  // the digits after the leading 1 of `scale`
  return out;
}

}  // namespace quarn::analysis
