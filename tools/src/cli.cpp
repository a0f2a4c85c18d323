// The `quarn` command line: parses the arguments, runs the chosen command and turns its outcome
// into messages and an exit code. Every message is one line on the error stream, with whatever
// text it quotes made visible (terminal_text); usage errors exit 2, failures 1. No exception
// leaves `run_quarn`: one that reaches it (out of memory, an internal error) is a failure too.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gzip_stream.hpp"
#include "memory_budget.hpp"
#include "output_file.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/package/package_reader.hpp"
#include "quarn/package/partial_file.hpp"
#include "quarn/support/format.hpp"
#include "quarn/tools/commands.hpp"
#include "quarn/tools/inspect.hpp"
#include "quarn/tools/memory_map.hpp"
#include "quarn/tools/prepare.hpp"
#include "quarn/tools/report.hpp"
#include "quarn/tools/trace.hpp"
#include "text_escape.hpp"

namespace quarn::tools {

namespace {

using support::format;

// Prints "quarn: <message>" as one visible line; returns `code`.
int fail(std::ostream& err, const std::string& message, int code = 1) {
  err << "quarn: " << terminal_text(message) << "\n";
  return code;
}

// A failure of `quarn prepare`, whose texts come from the encoder it generates, not from a
// package: its lines (a lack of tile memory is described over several) stay lines, each made
// safe for the terminal.
int fail_in_lines(std::ostream& err, const std::string& message) {
  std::string_view rest = message;
  std::string_view prefix = "quarn: ";
  for (;;) {
    const std::size_t end = rest.find('\n');
    err << prefix << terminal_text(rest.substr(0, end)) << "\n";
    if (end == std::string_view::npos) return 1;
    rest.remove_prefix(end + 1);
    prefix = "";
  }
}

// Accepts an option's text only when it is a whole number in [low, high], written in decimal
// digits alone (no sign, no space, not empty), so that no text converts to a surprising value.
CLI::Validator whole_number(std::uint64_t low, std::uint64_t high) {
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        std::uint64_t value = 0;
        const char* end = text.data() + text.size();
        const auto parsed = std::from_chars(text.data(), end, value);
        const bool digits =
            !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || parsed.ec != std::errc{} || value < low || value > high) {
          return format("'{}' is not a whole number from {} to {}", terminal_text(text), low, high);
        }
        return {};
      },
      format("INT in [{} - {}]", low, high));
}

// The ranges of the numeric options.
constexpr std::uint64_t MAX_LAYERS = 10000;
constexpr std::uint64_t CARD_TILES = 1472;
constexpr std::uint64_t MAX_THREADS = 256;
constexpr std::uint64_t MAX_LOGICAL_TILE = 65535;

// Opens the package at `path`, or prints the reader's message.
std::optional<package::PackageReader> open_package(const std::string& path, std::ostream& err) {
  auto reader = package::PackageReader::open(path);
  if (!reader) {
    fail(err, reader.error().message);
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
      return std::unexpected(format("cannot write '{}': {}", output, finished.error()));
    }
    compressed = format(", {} bytes gzip", gzip->compressed_bytes());
  }
  out << format("trace: {} events on {} tracks, {} bytes of JSON{} written to {}\n",
                written->events, written->tracks, written->bytes, compressed,
                terminal_text(output));
  return {};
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
      fail(err, parsed.error() + " (see quarn --help)");
      return std::nullopt;
    }
    *ranges = std::move(*parsed);
  }
  return selection;
}

// The trace (with `selection`) or else the memory map of `tile`, written to `output`; the exit
// code. The output is checked, and its partial file made, before the package is read: a target
// that cannot be written, or that is the package itself, is refused before any work.
int write_output(const std::string& path, const std::optional<TraceSelection>& selection,
                 std::uint16_t tile, const std::string& output, std::ostream& out,
                 std::ostream& err, PartialFileWatch* watch) {
  const std::filesystem::path inputs[] = {path};
  auto file = OutputFile::create(output, inputs, watch);
  if (!file) return fail(err, format("cannot write '{}': {}", output, file.error()));
  auto reader = open_package(path, err);
  if (!reader) return 1;
  std::expected<void, std::string> written;
  if (selection) {
    written = export_trace(*reader, *selection, output, file->stream(), out);
  } else {
    auto memory = memory_tile(*reader, tile);
    if (!memory) return fail(err, memory.error().message);
    written = write_memory_map(*memory, tile, file->stream());
  }
  if (!written) return fail(err, written.error());
  if (auto done = file->commit(); !done) {
    return fail(err, format("cannot write '{}': {}", output, done.error()));
  }
  return 0;
}

int run_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
                PartialFileWatch* watch) {
  CLI::App app{"quarn: prepare and look into application packages"};
  app.name("quarn");
  app.require_subcommand(1);
  std::string path;
  std::string output;
  std::uint16_t tile = 0;

  PrepareOptions prepare_options;
  auto* prepare = app.add_subcommand(
      "prepare", "prepare the reference encoder for the zelk card and write its package");
  prepare->add_option("--layers", prepare_options.layers, "encoder layers (default 27)")
      ->check(whole_number(1, MAX_LAYERS));
  prepare->add_option("--tiles", prepare_options.tiles, "tiles used (default 1472)")
      ->check(whole_number(1, CARD_TILES));
  std::string weights = "f143";
  prepare
      ->add_option("--weights", weights,
                   "where the weights live: f143 (resident, the default), streamed (through a "
                   "window, the former layout), f16 (resident, does not fit)")
      ->check(CLI::IsMember({"f143", "streamed", "f16"}));
  std::string weights_file;
  prepare->add_option("--weights-file", weights_file,
                      "also write the host weights file the weight bindings point into");
  prepare
      ->add_option("--profile-tiles", prepare_options.profile_tiles,
                   "tiles profiled, spread evenly (default all)")
      ->check(whole_number(0, CARD_TILES));
  prepare
      ->add_option("--threads", prepare_options.threads,
                   "worker threads of the per-tile stages (default 1)")
      ->check(whole_number(1, MAX_THREADS));
  std::string prepare_output = "encoder.quarn";
  prepare->add_option("-o,--output", prepare_output,
                      "the package to write (default encoder.quarn)");
  auto* inspect = app.add_subcommand("inspect", "print a summary of a package");
  inspect->add_option("package", path, "the package file")->required();
  auto* trace = app.add_subcommand("trace", "write the profile as trace JSON for trace viewers");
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
  memory_map->add_option("--tile", tile, "the logical tile")
      ->required()
      ->check(whole_number(0, MAX_LOGICAL_TILE));
  memory_map->add_option("-o,--output", output, "the SVG file to write")->required();
  auto* report_page = app.add_subcommand(
      "report", "write the load-balance report of a package as one HTML page to open in a browser");
  report_page->add_option("package", path, "the package file")->required();
  report_page->add_option("-o,--output", output, "the HTML file to write")->required();

  // A first word that is no option and no command is a command the user thinks exists.
  if (!arguments.empty() && !arguments[0].starts_with('-') &&
      app.get_subcommands([&](CLI::App* command) { return command->check_name(arguments[0]); })
          .empty()) {
    return fail(err, format("unknown command '{}' (see quarn --help)", arguments[0]), 2);
  }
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
      for (auto* command : {prepare, inspect, trace, memory_map, report_page}) {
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
    return fail(err, message + " (see quarn --help)", 2);
  }

  if (prepare->parsed()) {
    prepare_options.output = prepare_output;
    prepare_options.weights = *workload::weights_mode_from_string(weights);
    if (!weights_file.empty()) prepare_options.weights_file = weights_file;
    // Refused before anything is computed: a target that cannot be replaced, and a request that
    // cannot fit in memory.
    const auto target = package::output_target(prepare_options.output);
    if (!target) {
      return fail(err, format("cannot write package '{}': {}", prepare_output, target.error()));
    }
    if (const auto refusal = prepare_memory_refusal(prepare_options, available_memory())) {
      return fail(err, *refusal);
    }
    if (watch != nullptr) watch->watch(*target);
    const auto report = prepare_encoder_package(prepare_options, err);
    if (!report) return fail_in_lines(err, report.error());
    write_stage_table(*report, out);
    return 0;
  }

  if (report_page->parsed()) return run_report(path, output, out, err, watch);
  if (inspect->parsed()) {
    auto reader = open_package(path, err);
    if (!reader) return 1;
    if (auto done = write_inspection(*reader, out); !done) return fail(err, done.error().message);
    return 0;
  }
  std::optional<TraceSelection> selection;
  if (trace->parsed()) {
    selection = trace_selection(trace_tiles, trace_phases, trace_layers, err);
    if (!selection) return 2;
  }
  return write_output(path, selection, tile, output, out, err, watch);
}

}  // namespace

int run_quarn(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err,
              PartialFileWatch* watch) {
  try {
    return run_command(arguments, out, err, watch);
  } catch (const std::bad_alloc&) {
    return fail(err, "out of memory");
  } catch (const std::exception& error) {
    return fail(err, format("internal error: {}", error.what()));
  } catch (...) {
    return fail(err, "internal error");
  }
}

}  // namespace quarn::tools
