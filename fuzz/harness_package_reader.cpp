// The package readers on arbitrary file contents (the seeds are small real packages of both schema
// versions and damaged copies of them). read_application_package either refuses the file with one
// line naming the path, or returns a package; a returned package, written with
// write_application_package (version 2) and read again, comes back equal. PackageReader, piece by
// piece, gives what the whole package holds: its summary counts, its tiles with a selection of
// tiles and phases, the readings alone; and on a file the whole reader refuses, every piece either
// succeeds or fails with one line naming the path.
//
// The files live in a directory of this process's own (in /dev/shm when there is one, so that
// the writer's syncs cost nothing), removed when the process ends.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "fuzz_input.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/package/package_reader.hpp"

using namespace quarn::package;
using quarn::fuzz::require;

namespace {

// Larger inputs only slow the search down: a package of a few small records fits in 16 KiB.
constexpr std::size_t MAX_PACKAGE_BYTES = 64 * 1024;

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

 private:
  std::filesystem::path path_;
};

const ScratchDirectory& scratch() {
  static const ScratchDirectory directory;
  return directory;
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
