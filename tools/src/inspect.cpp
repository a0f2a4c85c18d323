// `quarn inspect` (see inspect.hpp): the summary is gathered part by part, so that the same code
// serves a package read tile by tile and records in memory. Byte totals are 128-bit (a package may
// hold any number of 64-bit sizes); a tile's busiest phase is analysis::peak_use, and the
// load-balance figures come from the analysis accumulator, fed the same tiles.
#include "quarn/tools/inspect.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn/analysis/accumulator.hpp"
#include "quarn/analysis/package_tiles.hpp"
#include "quarn/analysis/peak_use.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "quarn/tools/report.hpp"
#include "text_escape.hpp"

namespace quarn::tools {

namespace {

using analysis::PeakUse;
using support::format;

// Joins the dimensions with 'x', for example {2, 3} gives "2x3"; an empty shape is "scalar".
std::string shape_text(const std::vector<std::uint32_t>& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) out += format(i == 0 ? "{}" : "x{}", shape[i]);
  return shape.empty() ? "scalar" : out;
}

// A count of bytes that cannot wrap.
class ByteTotal {
 public:
  // The 128-bit sum cannot wrap for any realistic number of 64-bit sizes.
  void add(std::uint64_t bytes) { value_ += bytes; }
  // Builds the decimal text by repeated division, putting each digit in front. For example, 1234
  // builds "4", then "34", "234" and "1234".
  [[nodiscard]] std::string text() const {
    if (value_ == 0) return "0";
    std::string digits;
    for (Wide rest = value_; rest != 0; rest /= 10) {
      digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(rest % 10)));
    }
    return digits;
  }

 private:
  // __extension__ keeps pedantic builds from warning about the compiler-specific 128-bit type.
  __extension__ using Wide = unsigned __int128;
  Wide value_ = 0;
};

// The summary, gathered part by part, then written.
class Inspection {
 public:
  // Each binding's line is written straight into text, so bindings cost nothing to keep once
  // formatted; names and types pass through terminal_text.
  void bindings(const char* role, const std::vector<package::Binding>& list) {
    for (const auto& binding : list) {
      ByteTotal bytes;
      for (const auto& slice : binding.slices) bytes.add(slice.size);
      bindings_ += format("  {} '{}' {} {}: {} slices, {} bytes\n", role,
                          terminal_text(binding.name), terminal_text(binding.dtype),
                          shape_text(binding.shape), binding.slices.size(), bytes.text());
    }
  }

  // Adds one tile's regions to the category totals and offers its peak to the five busiest. Order
  // is the tile's arrival number, starting at 1, so equal peaks keep the order of arrival.
  void memory_tile(const package::memory_profile::TileMemory& tile) {
    for (const auto& region : tile.regions) {
      auto& [count, total] = categories_[region.category];
      ++count;
      total.add(region.size);
    }
    regions_ += tile.regions.size();
    ++memory_tiles_;
    // Only the five busiest tiles are kept.
    use_.push_back(
        {analysis::peak_use(tile), tile.logical_tile, tile.physical_tile, memory_tiles_});
    // Sorting at most six entries and dropping the last keeps the five with the most bytes, with
    // the earliest arrivals first among equals.
    std::sort(use_.begin(), use_.end(), [](const Use& a, const Use& b) {
      return a.peak.bytes != b.peak.bytes ? a.peak.bytes > b.peak.bytes : a.order < b.order;
    });
    if (use_.size() > 5) use_.pop_back();
  }

  void write(const package::PackageSummary& summary,
             const std::vector<package::SampleTileSummary>& sample_tiles, std::ostream& out) const {
    // A schema version of 0 prints no package line at all.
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
    // Step and sample totals come from the summary, not from counting here, so both callers supply
    // them.
    out << format("profile steps: {} tiles, {} steps\n", summary.step_lists, summary.listed_steps);
    out << format("profile samples: {} tiles, {} samples, clock {} Hz\n", sample_tiles.size(),
                  summary.samples, summary.clock_hz);
    // Only the first eight sample tiles are listed; the rest are counted in one line.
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
    // The arrival number, used only to break ties between equal peaks.
    std::size_t order = 0;
  };
  std::string bindings_;
  // Category name to region count and byte total, printed in name order.
  std::map<std::string, std::pair<std::uint64_t, ByteTotal>> categories_;
  std::vector<Use> use_;
  std::size_t regions_ = 0;
  std::size_t memory_tiles_ = 0;
};

// Fixes the order of the four roles in the output.
void add_bindings(Inspection& inspection, const package::PackageBindings& bindings) {
  inspection.bindings("output", bindings.outputs);
  inspection.bindings("host weight", bindings.host_weights);
  inspection.bindings("host input", bindings.host_inputs);
  inspection.bindings("host output", bindings.host_outputs);
}

}  // namespace

package::PackageResult<void> write_inspection(package::PackageReader& reader, std::ostream& out) {
  // Returns an error only when reading the package fails. Nothing is written to `out` until every
  // tile has been read, so a read failure prints no partial summary.
  Inspection inspection;
  QUARN_TRY_ASSIGN(const auto bindings, reader.bindings());
  add_bindings(inspection, bindings);
  // The memory tiles feed the summary and the load balance alike, then the profile tiles the
  // load balance; one tile is held at a time. Figures that cannot be made (a tile given twice)
  // are said in their place; the rest of the summary stands.
  analysis::Accumulator accumulator;
  std::optional<std::string> unanalysable;
  // Keeps only the first analysis error. After it, the checks below stop feeding the accumulator,
  // but the rest of the summary is still built.
  const auto feed = [&](std::expected<void, analysis::AnalysisError> added) {
    if (!added && !unanalysable) unanalysable = std::move(added.error().message);
  };
  const auto read = analysis::read_package_tiles(
      reader,
      {.memory = [&](const package::memory_profile::TileMemory& tile)
           -> std::expected<void, analysis::AnalysisError> {
         // The summary takes every memory tile, whether or not the analysis has failed.
         inspection.memory_tile(tile);
         if (!unanalysable) feed(accumulator.add_memory_tile(tile));
         return {};
       },
       .profile =
           [&](const package::TileProfile& tile) -> std::expected<void, analysis::AnalysisError> {
         if (!unanalysable) feed(accumulator.add_profile_tile(tile));
         return {};
       }});
  // The reader's error is passed on as a package error.
  if (!read) return std::unexpected(package::PackageError{read.error().message});
  inspection.write(reader.summary(), reader.sample_tiles(), out);
  if (unanalysable) {
    out << format("load balance: {}\n", terminal_text(*unanalysable));
  } else {
    // The accumulator is finished only when every tile was accepted, and it is consumed in the
    // process.
    write_load_balance(std::move(accumulator).finish(), reader.summary().clock_hz, out);
  }
  return {};
}

// Builds, from the package held in memory, the same summary the reader supplies, so the output
// matches the streamed path.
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
  // Step lists and steps are counted here, since no reader summary exists for a package in memory.
  for (const auto& list : package.profile_steps) summary.listed_steps += list.steps.size();
  std::vector<package::SampleTileSummary> sample_tiles;
  for (const auto& tile : package.profile_report.tiles) {
    sample_tiles.push_back({tile.physical_tile, tile.samples.size()});
    summary.samples += tile.samples.size();
  }
  inspection.write(summary, sample_tiles, out);
  // The load balance is analysed from the whole package; a failure replaces only the load-balance
  // line, after the rest has been written.
  const auto analysed = analysis::analyse_package(package);
  if (!analysed) {
    out << format("load balance: {}\n", terminal_text(analysed.error().message));
    return;
  }
  write_load_balance(analysed->analysis, package.profile_report.clock_hz, out);
}

}  // namespace quarn::tools
