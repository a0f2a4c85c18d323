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
#include <utility>
#include <vector>

#include "memory_budget.hpp"
#include "output_file.hpp"
#include "quarn/package/application_package.hpp"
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

// Reads the package at `path`, or prints the reader's message.
std::optional<package::ApplicationPackage> load(const std::string& path, std::ostream& err) {
  auto read = package::read_application_package(path);
  if (!read) {
    fail(err, read.error().message);
    return std::nullopt;
  }
  return std::move(*read);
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
  prepare
      ->add_option("--profile-tiles", prepare_options.profile_tiles,
                   "tiles profiled, spread evenly (default 64)")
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
  auto* trace = app.add_subcommand(
      "trace", "write the profile as trace JSON for the Perfetto UI or chrome://tracing");
  trace->add_option("package", path, "the package file")->required();
  trace->add_option("-o,--output", output, "the trace file to write")->required();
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
    if (!report) return fail(err, report.error());
    write_stage_table(*report, out);
    return 0;
  }

  if (report_page->parsed()) return run_report(path, output, out, err, watch);
  if (inspect->parsed()) {
    const auto package = load(path, err);
    if (!package) return 1;
    write_inspection(*package, out);
    return 0;
  }
  // The output is checked, and its partial file made, before the package is read: a target that
  // cannot be written, or that is the package itself, is refused before any work.
  const std::filesystem::path inputs[] = {path};
  auto file = OutputFile::create(output, inputs, watch);
  if (!file) return fail(err, format("cannot write '{}': {}", output, file.error()));
  const auto package = load(path, err);
  if (!package) return 1;
  const auto written = trace->parsed()
                           ? write_trace(package->profile_report, file->stream())
                           : write_memory_map(package->memory_profile, tile, file->stream());
  if (!written) return fail(err, written.error());
  if (auto done = file->commit(); !done) {
    return fail(err, format("cannot write '{}': {}", output, done.error()));
  }
  return 0;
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
