// The package readers on arbitrary file contents (the seeds are small real packages of both schema
// versions and damaged copies of them). read_application_package either refuses the file with one
// line naming the path, or returns a package; a returned package, written with
// write_application_package (version 2) and read again, comes back equal. PackageReader, piece by
// piece, gives what the whole package holds: its summary counts, its tiles with a selection of
// tiles and phases, the readings alone; and on a file the whole reader refuses, every piece either
// succeeds or fails with one line naming the path.
//
// Then the tool's commands read the same file as a user would run them (`quarn inspect`, `quarn
// trace -o` whole and with selections of tiles, phases and a layer, `quarn memory-map --tile -o`
// for the first tiles, `quarn report -o`): each ends in exit 0 or 1, never
// throws, prints one line on failure, writes text without control characters, a trace that
// parses as JSON and a picture that parses as XML, and leaves no file but its output.
//
// The files live in a directory of this process's own (in /dev/shm when there is one, so that
// the writer's syncs cost nothing), removed when the process ends.
#include <unistd.h>

#include <expat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_input.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/package/package_reader.hpp"
#include "quarn/tools/commands.hpp"

using namespace quarn::package;
using quarn::fuzz::require;

namespace {

// Larger inputs only slow the search down: a package of a few small records fits in 16 KiB.
constexpr std::size_t MAX_PACKAGE_BYTES = std::size_t{64} * 1024;

class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::error_code error;
    const std::filesystem::path shm = "/dev/shm";
    const auto root =
        std::filesystem::is_directory(shm, error) ? shm : std::filesystem::temp_directory_path();
    path_ = root / ("quarn-fuzz-package-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_, error);
    std::filesystem::create_directories(path_);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

const ScratchDirectory& scratch() {
  static const ScratchDirectory directory;
  return directory;
}

std::size_t entry_count(const std::filesystem::path& directory) {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    (void)entry;
    ++count;
  }
  return count;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool inert(const std::string& text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\n') || byte == 0x7f) return false;
  }
  return true;
}

bool well_formed_xml(const std::string& text) {
  XML_Parser parser = XML_ParserCreate("UTF-8");
  const bool ok =
      XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) != XML_STATUS_ERROR;
  XML_ParserFree(parser);
  return ok;
}

// Runs one command of the tool on the input and checks what a user would see; returns whether
// it succeeded.
bool run_command(const std::vector<std::string>& arguments, const std::filesystem::path& output) {
  const std::size_t before = entry_count(scratch().path());
  std::ostringstream out, err;
  const int code = quarn::tools::run_quarn(arguments, out, err);
  require(code == 0 || code == 1, "a command ended with neither success nor failure");
  require(inert(out.str()), "a command printed a control character");
  if (code == 1) {
    const std::string message = err.str();
    require(message.starts_with("quarn: ") && message.find('\n') == message.size() - 1 &&
                inert(message.substr(0, message.size() - 1)),
            "a failure is not one visible line");
    require(output.empty() || !std::filesystem::exists(output), "a failed command left output");
    require(entry_count(scratch().path()) == before, "a failed command left a file");
    return false;
  }
  require(err.str().empty(), "a successful command printed an error");
  return true;
}

void check_commands(const std::filesystem::path& input, const ApplicationPackage* package) {
  run_command({"inspect", input.string()}, {});
  const auto trace = scratch() / "trace.json";
  // The whole trace, then selections of tiles, phases and a layer.
  for (const std::vector<std::string>& selection : {std::vector<std::string>{},
                                                    {"--tiles", "0-3,1023", "--phases", "1-40"},
                                                    {"--layers", "0"}}) {
    std::vector<std::string> arguments = {"trace", input.string(), "-o", trace.string()};
    arguments.insert(arguments.end(), selection.begin(), selection.end());
    if (run_command(arguments, trace)) {
      const auto parsed = nlohmann::json::parse(file_text(trace), nullptr, false);
      require(!parsed.is_discarded(), "a trace is not JSON");
      std::filesystem::remove(trace);
    }
  }
  const auto page = scratch() / "report.html";
  if (run_command({"report", input.string(), "-o", page.string()}, page)) {
    const std::string html = file_text(page);
    require(html.find("</html>") != std::string::npos, "a report page is incomplete");
    std::filesystem::remove(page);
  }
  const auto map = scratch() / "map.svg";
  std::vector<std::string> tiles = {"0"};
  if (package != nullptr) {
    for (std::size_t t = 0; t < package->memory_profile.tiles.size() && t < 2; ++t) {
      tiles.push_back(std::to_string(package->memory_profile.tiles[t].logical_tile));
    }
  }
  for (const auto& tile : tiles) {
    if (run_command({"memory-map", input.string(), "--tile", tile, "-o", map.string()}, map)) {
      require(well_formed_xml(file_text(map)), "a memory map is not XML");
      std::filesystem::remove(map);
    }
  }
}

void require_refusal(const PackageError& error, const std::filesystem::path& path) {
  require(!error.message.empty(), "empty message");
  require(error.message.find('\n') == std::string::npos, "message of more than one line");
  require(error.message.find("'" + path.string() + "'") != std::string::npos,
          "message does not name the file");
}

// The pieces of the package through `reader` match `whole`.
void require_pieces(PackageReader& reader, const ApplicationPackage& whole) {
  const PackageSummary& summary = reader.summary();
  std::size_t listed = 0;
  for (const auto& list : whole.profile_steps) listed += list.steps.size();
  std::size_t samples = 0;
  for (const auto& tile : whole.profile_report.tiles) samples += tile.samples.size();
  require(summary.step_lists == whole.profile_steps.size() && summary.listed_steps == listed,
          "summary counts of the step lists");
  require(summary.sample_tiles == whole.profile_report.tiles.size() && summary.samples == samples,
          "summary counts of the samples");
  require(summary.memory_tiles == whole.memory_profile.tiles.size(), "summary count of tiles");
  // The first and last tile, phases 0 and 2 .. 3.
  SampleSelection selection;
  selection.tiles = std::vector<std::size_t>{0};
  if (whole.profile_report.tiles.size() > 1) {
    selection.tiles->push_back(whole.profile_report.tiles.size() - 1);
  }
  selection.phases = std::vector<PhaseRange>{{2, 4}, {0, 1}};
  std::vector<TileProfile> expected;
  for (const std::size_t position : *selection.tiles) {
    if (position >= whole.profile_report.tiles.size()) continue;
    TileProfile tile{whole.profile_report.tiles[position].physical_tile, {}};
    for (const auto& sample : whole.profile_report.tiles[position].samples) {
      if (selection.selects_phase(sample.step.phase)) tile.samples.push_back(sample);
    }
    expected.push_back(std::move(tile));
  }
  std::vector<TileProfile> tiles;
  std::vector<TileCycles> cycles;
  require(reader
              .for_each_profile_tile(
                  [&](TileProfile tile) {
                    tiles.push_back(std::move(tile));
                    return PackageResult<void>();
                  },
                  selection)
              .has_value(),
          "selected tiles of a readable package cannot be read");
  require(reader
              .for_each_tile_cycles(
                  [&](TileCycles tile) {
                    cycles.push_back(std::move(tile));
                    return PackageResult<void>();
                  },
                  selection)
              .has_value(),
          "readings of a readable package cannot be read");
  require(tiles == expected, "selected tiles differ from the whole package's");
  require(cycles.size() == tiles.size(), "readings of another number of tiles");
  for (std::size_t k = 0; k < tiles.size(); ++k) {
    require(cycles[k].cycles.size() == tiles[k].samples.size(), "readings of other samples");
  }
}

// On a file the whole reader refuses: every piece succeeds or fails with one line naming `path`.
void require_refused_pieces(const std::filesystem::path& path) {
  auto reader = PackageReader::open(path);
  if (!reader) {
    require_refusal(reader.error(), path);
    return;
  }
  const auto ignore = [](auto) { return PackageResult<void>(); };
  const PackageResult<void> results[] = {
      reader->for_each_memory_tile(ignore), reader->for_each_step_list(ignore),
      reader->for_each_profile_tile(ignore), reader->for_each_tile_cycles(ignore)};
  for (const auto& result : results) {
    if (!result) require_refusal(result.error(), path);
  }
  if (auto bindings = reader->bindings(); !bindings) require_refusal(bindings.error(), path);
  if (auto regions = reader->semantic_regions(); !regions) require_refusal(regions.error(), path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > MAX_PACKAGE_BYTES) return 0;
  const auto input = scratch() / "input.quarn";
  const auto copy = scratch() / "copy.quarn";
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    require(file.good(), "cannot write the input file");
  }
  const auto read = read_application_package(input);
  check_commands(input, read ? &*read : nullptr);
  if (!read) {
    require_refusal(read.error(), input);
    require_refused_pieces(input);
    std::filesystem::remove(input);
    return 0;
  }
  {
    auto reader = PackageReader::open(input);
    require(reader.has_value(), "a readable package cannot be opened piece by piece");
    require_pieces(*reader, *read);
    const auto regions = reader->semantic_regions();
    if (!regions) require_refusal(regions.error(), input);
  }
  std::filesystem::remove(input);

  const auto written = write_application_package(*read, copy);
  require(written.has_value(), "a package that was read cannot be written");
  const auto again = read_application_package(copy);
  std::filesystem::remove(copy);
  require(again.has_value(), "a written package cannot be read");
  require(*again == *read, "package changes in a write and read");
  return 0;
}
