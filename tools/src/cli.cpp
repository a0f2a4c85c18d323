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

#include "quarn/package/application_package.hpp"
#include "quarn/tools/inspect.hpp"
#include "quarn/tools/memory_map.hpp"
#include "quarn/tools/prepare.hpp"
#include "quarn/tools/report.hpp"
#include "quarn/tools/trace.hpp"

namespace quarn::tools {

namespace {

// Reads the package at `path`, or prints the reader's message.
std::optional<package::ApplicationPackage> load(const std::string& path, std::ostream& err) {
  auto read = package::read_application_package(path);
  if (!read) {
    err << "quarn: " << read.error().message << "\n";
    return std::nullopt;
  }
  return std::move(*read);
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
                      "tiles profiled, spread evenly (default 64)");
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
  trace->add_option("-o,--output", output, "the trace file to write")->required();
  auto* memory_map =
      app.add_subcommand("memory-map", "draw one tile's memory over time as an SVG picture");
  memory_map->add_option("package", path, "the package file")->required();
  memory_map->add_option("--tile", tile, "the logical tile")->required();
  memory_map->add_option("-o,--output", output, "the SVG file to write")->required();
  auto* report = app.add_subcommand(
      "report", "write the load-balance report of a package as one HTML page to open in a browser");
  report->add_option("package", path, "the package file")->required();
  report->add_option("-o,--output", output, "the HTML file to write")->required();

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
      for (auto* command : {prepare, inspect, trace, memory_map, report}) {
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

  if (report->parsed()) return run_report(path, output, out, err);
  const auto package = load(path, err);
  if (!package) return 1;
  if (inspect->parsed()) {
    write_inspection(*package, out);
    return 0;
  }
  auto file = open_output(output, err);
  if (!file) return 1;
  const auto written = trace->parsed() ? write_trace(package->profile_report, *file)
                                       : write_memory_map(package->memory_profile, tile, *file);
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

}  // namespace quarn::tools
