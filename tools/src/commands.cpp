/*
 * Runs the `quarn` command line: CLI11 parses exactly one of four subcommands, `prepare` builds
 * and writes a package, and `inspect`, `trace` and `memory-map` first load a package and then
 * print a summary or export one of its profiles to a file. The inspection summary lists the
 * bindings, the memory regions by category, the five tiles with the highest peak memory use, and
 * the profile step and sample counts. That peak comes from a sweep over each tile's live ranges
 * that measures the union of the live address ranges. The return values are 0 for success or help,
 * 1 for a failed run, and 2 for a command-line error.
 */
#include "quarn/tools/commands.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quarn/support/format.hpp"
#include "quarn/tools/prepare.hpp"

namespace quarn::tools {

namespace {

using support::format;

// Sums the slice sizes, so a binding with no slices counts zero bytes.
std::uint64_t binding_bytes(const package::Binding& binding) {
  std::uint64_t bytes = 0;
  for (const auto& slice : binding.slices) bytes += slice.size;
  return bytes;
}

// Joins the dimensions with 'x', for example {2, 3, 4} gives "2x3x4"; an empty shape is "scalar".
std::string shape_text(const std::vector<std::uint32_t>& shape) {
  std::string out;
  for (std::size_t i = 0; i < shape.size(); ++i) out += format(i == 0 ? "{}" : "x{}", shape[i]);
  return shape.empty() ? "scalar" : out;
}

// Reads the package at `path`, or prints the reader's message.
std::optional<package::ApplicationPackage> load(const std::string& path, std::ostream& err) {
  auto read = package::read_application_package(path);
  if (!read) {
    err << "quarn: " << read.error().message << "\n";
    return std::nullopt;
  }
  // The package is moved out of the result rather than copied.
  return std::move(*read);
}

// Opens `path` for writing, or prints why it cannot.
std::optional<std::ofstream> open_output(const std::string& path, std::ostream& err) {
  // Truncates any existing file, so a failed export that is not cleaned up may leave the file
  // empty.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    err << "quarn: cannot write '" << path << "'\n";
    return std::nullopt;
  }
  return file;
}

// The busiest phase of a tile: the most bytes its live regions cover at once (a byte that several
// regions share, like an alias and its source, counts once), and the first phase where that is
// reached.
struct PeakUse {
  std::uint64_t bytes = 0;
  std::uint64_t phase = 0;
};

// Sweeps the phases in order. At each phase where some region starts, it first drops the ranges
// that have ended, then adds the new ones, then measures the union of the live address ranges.
// Coverage can only rise when a region starts, so only start phases are measured. With no usable
// regions the result is {0, 0}.
PeakUse peak_use(const package::memory_profile::TileMemory& tile) {
  // Starts and ends of live ranges, by phase; a range ending at a phase is gone in it.
  std::vector<std::pair<std::uint64_t, std::size_t>> starts;
  std::vector<std::pair<std::uint64_t, std::size_t>> ends;
  for (std::size_t r = 0; r < tile.regions.size(); ++r) {
    const auto& region = tile.regions[r];
    // A region with an empty or inverted live range, or with no bytes, never covers anything, so
    // it is left out of the sweep.
    if (region.live_from >= region.live_until || region.size == 0) continue;
    starts.emplace_back(region.live_from, r);
    ends.emplace_back(region.live_until, r);
  }
  // Sorting by (phase, region index) lets both lists be walked once, in step with each other.
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::vector<std::size_t> live;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  PeakUse peak;
  auto end = ends.begin();
  for (auto start = starts.begin(); start != starts.end();) {
    const std::uint64_t phase = start->first;
    // Ends at or before this phase are removed before the starts are added, so a region ending at
    // phase 5 and one starting at phase 5 never count together.
    for (; end != ends.end() && end->first <= phase; ++end) std::erase(live, end->second);
    // Every region starting at this phase is added before measuring, so a phase is measured only
    // once, with all of its starts in.
    for (; start != starts.end() && start->first == phase; ++start) live.push_back(start->second);
    ranges.clear();
    for (const std::size_t r : live) {
      const auto& region = tile.regions[r];
      // The end address is widened to 64 bits before the size is added, so it cannot wrap in a
      // narrower address type.
      ranges.emplace_back(region.address, std::uint64_t{region.address} + region.size);
    }
    std::sort(ranges.begin(), ranges.end());
    std::uint64_t covered = 0;
    std::uint64_t reach = 0;
    // Merges the sorted ranges. For example, [0,100), [50,150) and [200,210) give 100 + 50 + 10 =
    // 160 covered bytes. A range wholly inside the reach so far adds nothing.
    for (const auto& [first, last] : ranges) {
      if (last <= reach) continue;
      covered += last - std::max(first, reach);
      reach = last;
    }
    // The strict comparison keeps the first phase at which the maximum is reached.
    if (covered > peak.bytes) peak = {covered, phase};
  }
  return peak;
}

}  // namespace

// Writes the four binding lists, the memory profile with its per-category totals and its five
// busiest tiles, then the profile step and sample counts, with at most eight sample tiles listed.
void write_inspection(const package::ApplicationPackage& package, std::ostream& out) {
  out << "bindings\n";
  // This table fixes the order of the roles in the output.
  const std::pair<const char*, const std::vector<package::Binding>*> lists[] = {
      {"output", &package.outputs},
      {"host weight", &package.host_weights},
      {"host input", &package.host_inputs},
      {"host output", &package.host_outputs}};
  for (const auto& [role, list] : lists) {
    for (const auto& binding : *list) {
      out << format("  {} '{}' {} {}: {} slices, {} bytes\n", role, binding.name, binding.dtype,
                    shape_text(binding.shape), binding.slices.size(), binding_bytes(binding));
    }
  }

  const auto& memory = package.memory_profile;
  // Maps each category to its region count and byte total; std::map prints the categories in name
  // order.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> categories;
  std::vector<std::pair<PeakUse, std::size_t>> use;  // busiest phase, tile index
  std::size_t regions = 0;
  for (std::size_t t = 0; t < memory.tiles.size(); ++t) {
    for (const auto& region : memory.tiles[t].regions) {
      auto& [count, total] = categories[region.category];
      ++count;
      total += region.size;
    }
    regions += memory.tiles[t].regions.size();
    use.emplace_back(peak_use(memory.tiles[t]), t);
  }
  // The end of memory is widened before adding, so base plus size cannot wrap.
  out << format("memory profile: {} tiles, {} regions, memory [0x{}, 0x{})\n", memory.tiles.size(),
                regions, support::Hex{memory.memory_base},
                support::Hex{std::uint64_t{memory.memory_base} + memory.memory_size});
  for (const auto& [category, totals] : categories) {
    out << format("  {}: {} regions, {} bytes\n", category, totals.first, totals.second);
  }
  // Sorts by peak bytes, descending; equal peaks keep the order of the tiles' indices.
  std::sort(use.begin(), use.end(), [](const auto& a, const auto& b) {
    return a.first.bytes != b.first.bytes ? a.first.bytes > b.first.bytes : a.second < b.second;
  });
  out << "  highest memory use (bytes live at once, at the busiest phase)\n";
  // At most five tiles are listed, or fewer if the profile has fewer.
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
    // After eight tiles the rest are counted, not listed. For example, 20 tiles give eight lines
    // and then "... 12 more tiles".
    if (i == 8) {
      out << format("  ... {} more tiles\n", package.profile_report.tiles.size() - i);
      break;
    }
    const auto& tile = package.profile_report.tiles[i];
    out << format("  physical tile {}: {} samples\n", tile.physical_tile, tile.samples.size());
  }
}

int run_quarn(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  CLI::App app{"quarn: prepare and look into application packages"};
  app.name("quarn");
  // Exactly one subcommand must be given, so after a successful parse exactly one of the four
  // reports parsed().
  app.require_subcommand(1);
  // These are shared by the inspect, trace and memory-map subcommands; only one of them is parsed,
  // so the values cannot clash.
  std::string path;
  std::string output;
  std::uint16_t tile = 0;

  PrepareOptions prepare_options;
  auto* prepare = app.add_subcommand(
      "prepare", "prepare the reference encoder for the zelk card and write its package");
  prepare->add_option("--layers", prepare_options.layers, "encoder layers (default 27)");
  prepare->add_option("--tiles", prepare_options.tiles, "tiles used (default 1472)")
      ->check(CLI::Range(1, 1472));
  prepare->add_option("--profile-tiles", prepare_options.profile_tiles,
                      "tiles profiled, spread evenly (default 64)");
  prepare
      ->add_option("--threads", prepare_options.threads,
                   "worker threads of the per-tile stages (default 1)")
      ->check(CLI::Range(1, 256));
  // Prepare has its own output with a default, unlike trace and memory-map, whose output is
  // required.
  std::string prepare_output = "encoder.quarn";
  prepare->add_option("-o,--output", prepare_output,
                      "the package to write (default encoder.quarn)");
  auto* inspect = app.add_subcommand("inspect", "print a summary of a package");
  inspect->add_option("package", path, "the package file")->required();
  auto* trace = app.add_subcommand(
      "trace", "write the profile as trace JSON for the Perfetto UI or chrome://tracing");
  trace->add_option("package", path, "the package file")->required();
  trace->add_option("-o,--output", output, "the trace file to write")->required();
  auto* memory_map =
      app.add_subcommand("memory-map", "draw one tile's memory over time as an SVG picture");
  memory_map->add_option("package", path, "the package file")->required();
  memory_map->add_option("--tile", tile, "the logical tile")->required();
  memory_map->add_option("-o,--output", output, "the SVG file to write")->required();

  try {
    // CLI11's vector overload of parse takes the arguments in reverse order and consumes them from
    // the back.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return 0;
  } catch (const CLI::ParseError& error) {
    // A subcommand's --help arrives here too, as the subcommand's own help request.
    if (error.get_exit_code() == 0) {
      // The parsed subcommand's own help is printed; with none parsed, the application's help is
      // printed.
      for (auto* command : {prepare, inspect, trace, memory_map}) {
        if (command->parsed()) {
          out << command->help();
          return 0;
        }
      }
      out << app.help();
      return 0;
    }
    std::string message = error.what();
    // Newlines in CLI11's message are replaced so that the error stays on one line.
    std::replace(message.begin(), message.end(), '\n', ' ');
    err << "quarn: " << message << " (see quarn --help)\n";
    return 2;
  }

  if (prepare->parsed()) {
    // The output path is only moved into the options once the parse has succeeded.
    prepare_options.output = prepare_output;
    const auto report = prepare_encoder_package(prepare_options, err);
    if (!report) {
      err << "quarn: " << report.error() << "\n";
      return 1;
    }
    write_stage_table(*report, out);
    return 0;
  }

  // Every subcommand left here needs a package, so it is loaded before dispatching.
  const auto package = load(path, err);
  if (!package) return 1;
  if (inspect->parsed()) {
    write_inspection(*package, out);
    return 0;
  }
  auto file = open_output(output, err);
  if (!file) return 1;
  // Only trace and memory-map remain at this point, so anything not trace is memory-map.
  const auto written = trace->parsed() ? write_trace(package->profile_report, *file)
                                       : write_memory_map(package->memory_profile, tile, *file);
  if (!written) {
    err << "quarn: " << written.error() << "\n";
    // The file is closed before it is removed, so that a failed export leaves no partial file
    // behind.
    file->close();
    std::filesystem::remove(output);
    return 1;
  }
  // Flushing and then checking the stream catches write errors that were still buffered when the
  // writer returned success.
  file->flush();
  if (!*file) {
    err << "quarn: cannot write '" << output << "'\n";
    return 1;
  }
  return 0;
}

}  // namespace quarn::tools
