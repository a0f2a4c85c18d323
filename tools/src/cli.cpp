// The `quarn` command line: parses the arguments, runs the chosen command and turns its outcome
// into messages and an exit code.
#include "quarn/tools/commands.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gzip_stream.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/package/package_reader.hpp"
#include "quarn/support/format.hpp"
#include "quarn/tools/inspect.hpp"
#include "quarn/tools/memory_map.hpp"
#include "quarn/tools/prepare.hpp"
#include "quarn/tools/trace.hpp"

namespace quarn::tools {

namespace {

// Opens the package at `path`, or prints the reader's message.
std::optional<package::PackageReader> open_package(const std::string& path, std::ostream& err) {
  auto reader = package::PackageReader::open(path);
  if (!reader) {
    err << "quarn: " << reader.error().message << "\n";
    return std::nullopt;
  }
  return std::move(*reader);
}

// The memory profile with only logical tile `tile` (none when the package has no such tile).
package::PackageResult<package::memory_profile::MemoryProfile> memory_tile(
    package::PackageReader& reader, std::uint16_t tile) {
  package::memory_profile::MemoryProfile profile;
  profile.memory_base = reader.summary().memory_base;
  profile.memory_size = reader.summary().memory_size;
  auto done = reader.for_each_memory_tile(
      [&](package::memory_profile::TileMemory memory) -> package::PackageResult<void> {
        if (memory.logical_tile == tile && profile.tiles.empty()) {
          profile.tiles.push_back(std::move(memory));
        }
        return {};
      });
  if (!done) return std::unexpected(done.error());
  return profile;
}

// The trace, written gzip-compressed when the output's name ends in ".gz"; says what it wrote.
std::expected<void, std::string> export_trace(package::PackageReader& reader,
                                              const TraceSelection& selection,
                                              const std::string& output, std::ostream& file,
                                              std::ostream& out) {
  std::optional<GzipStream> gzip;
  if (is_gzip_path(output)) gzip.emplace(file);
  std::ostream& target = gzip ? static_cast<std::ostream&>(*gzip) : file;
  const auto written = write_trace(reader, selection, target);
  if (!written) return std::unexpected(written.error());
  std::string compressed;
  if (gzip) {
    if (auto finished = gzip->finish(); !finished) {
      return std::unexpected(support::format("cannot write '{}': {}", output, finished.error()));
    }
    compressed = support::format(", {} bytes gzip", gzip->compressed_bytes());
  }
  out << support::format("trace: {} events on {} tracks, {} bytes of JSON{} written to {}\n",
                         written->events, written->tracks, written->bytes, compressed, output);
  return {};
}

// Opens `path` for writing, or prints why it cannot.
std::optional<std::ofstream> open_output(const std::string& path, std::ostream& err) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) {
    err << "quarn: cannot write '" << path << "'\n";
    return std::nullopt;
  }
  return file;
}

// The trace options as a selection, or nothing after printing why one cannot be read.
std::optional<TraceSelection> trace_selection(const std::string& tiles, const std::string& phases,
                                              const std::string& layers, std::ostream& err) {
  TraceSelection selection;
  for (const auto& [text, ranges] :
       {std::pair{&tiles, &selection.tiles}, std::pair{&phases, &selection.phases},
        std::pair{&layers, &selection.layers}}) {
    if (text->empty()) continue;
    auto parsed = parse_ranges(*text);
    if (!parsed) {
      err << "quarn: " << parsed.error() << " (see quarn --help)\n";
      return std::nullopt;
    }
    *ranges = std::move(*parsed);
  }
  return selection;
}

// The trace (with `selection`) or else the memory map of `tile`, written to `output`; the exit
// code.
int write_output(package::PackageReader& reader, const std::optional<TraceSelection>& selection,
                 std::uint16_t tile, const std::string& output, std::ostream& out,
                 std::ostream& err) {
  std::expected<package::memory_profile::MemoryProfile, std::string> memory;
  if (!selection) {
    auto read = memory_tile(reader, tile);
    if (!read) {
      err << "quarn: " << read.error().message << "\n";
      return 1;
    }
    memory = std::move(*read);
  }
  auto file = open_output(output, err);
  if (!file) return 1;
  const auto written = selection ? export_trace(reader, *selection, output, *file, out)
                                 : write_memory_map(*memory, tile, *file);
  if (!written) {
    err << "quarn: " << written.error() << "\n";
    file->close();
    std::filesystem::remove(output);
    return 1;
  }
  file->flush();
  if (!*file) {
    err << "quarn: cannot write '" << output << "'\n";
    return 1;
  }
  return 0;
}

}  // namespace

int run_quarn(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  CLI::App app{"quarn: prepare and look into application packages"};
  app.name("quarn");
  app.require_subcommand(1);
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
                      "tiles profiled, spread evenly (default all)");
  prepare
      ->add_option("--threads", prepare_options.threads,
                   "worker threads of the per-tile stages (default 1)")
      ->check(CLI::Range(1, 256));
  std::string prepare_output = "encoder.quarn";
  prepare->add_option("-o,--output", prepare_output,
                      "the package to write (default encoder.quarn)");
  auto* inspect = app.add_subcommand("inspect", "print a summary of a package");
  inspect->add_option("package", path, "the package file")->required();
  auto* trace = app.add_subcommand(
      "trace", "write the profile as trace JSON for the Perfetto UI or chrome://tracing");
  trace->add_option("package", path, "the package file")->required();
  trace->add_option("-o,--output", output, "the trace file to write (gzip when it ends in .gz)")
      ->required();
  std::string trace_tiles;
  std::string trace_phases;
  std::string trace_layers;
  trace->add_option("--tiles", trace_tiles, "physical tiles, as in 0-63,700 (default all)");
  trace->add_option("--phases", trace_phases, "schedule phases, as in 100-140 (default all)");
  trace->add_option("--layers", trace_layers, "encoder layers, as in 3 or 0-1 (default all)");
  auto* memory_map =
      app.add_subcommand("memory-map", "draw one tile's memory over time as an SVG picture");
  memory_map->add_option("package", path, "the package file")->required();
  memory_map->add_option("--tile", tile, "the logical tile")->required();
  memory_map->add_option("-o,--output", output, "the SVG file to write")->required();

  try {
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
    std::replace(message.begin(), message.end(), '\n', ' ');
    err << "quarn: " << message << " (see quarn --help)\n";
    return 2;
  }

  if (prepare->parsed()) {
    prepare_options.output = prepare_output;
    const auto report = prepare_encoder_package(prepare_options, err);
    if (!report) {
      err << "quarn: " << report.error() << "\n";
      return 1;
    }
    write_stage_table(*report, out);
    return 0;
  }

  std::optional<TraceSelection> selection;
  if (trace->parsed()) {
    selection = trace_selection(trace_tiles, trace_phases, trace_layers, err);
    if (!selection) return 2;
  }
  auto reader = open_package(path, err);
  if (!reader) return 1;
  if (inspect->parsed()) {
    if (auto done = write_inspection(*reader, out); !done) {
      err << "quarn: " << done.error().message << "\n";
      return 1;
    }
    return 0;
  }
  return write_output(*reader, selection, tile, output, out, err);
}

}  // namespace quarn::tools
