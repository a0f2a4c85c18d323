// `quarn inspect`: the readable summary of a package: its bindings, the memory profile by category
// with the tiles that use the most memory at once, the profile's tiles and samples, and the
// load-balance figures of the profile (report.hpp).
#include "quarn/tools/inspect.hpp"

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn/analysis/package_tiles.hpp"
#include "quarn/analysis/peak_use.hpp"
#include "quarn/support/format.hpp"
#include "quarn/tools/report.hpp"
#include "text_escape.hpp"

namespace quarn::tools {

namespace {

using analysis::PeakUse;
using support::format;

std::string shape_text(const std::vector<std::uint32_t>& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) out += format(i == 0 ? "{}" : "x{}", shape[i]);
  return shape.empty() ? "scalar" : out;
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
    use.emplace_back(analysis::peak_use(memory.tiles[t]), t);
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

  const auto analysed = analysis::analyse_package(package);
  if (!analysed) {
    out << format("load balance: {}\n", terminal_text(analysed.error().message));
    return;
  }
  write_load_balance(analysed->analysis, package.profile_report.clock_hz, out);
}

}  // namespace quarn::tools
