// Memory per package byte of the commands that read a package. Two packages of the same tiles, one
// of SMALL_TILES and one of LARGE_TILES, are read by inspect, trace, memory-map and report as child
// processes, and each command's peak resident memory may grow from the smaller to the larger only
// by its bound: trace and memory-map read the package tile by tile and hold nothing per tile worth
// counting, so they grow by less than a few tiles of the file; inspect and report keep the
// analysis's figures of every (tile, phase) pair with samples (about 56 bytes each), so they grow
// with the profile, by less than a byte per byte of package (a quarter to a half of one here). A
// reader holding the whole package would need several bytes per byte.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "quarn/package/application_package.hpp"
#include "quarn/package/tile_memory.hpp"
#include "quarn/test_support/package_fixtures.hpp"
#include "tool_process.hpp"

namespace quarn::tools::testing {
namespace {

using package::testing::TemporaryDirectory;

constexpr std::uint32_t SMALL_TILES = 4;
constexpr std::uint32_t LARGE_TILES = 192;
// One tile: its steps, each sampled, over a thousand phases, and its memory regions, whose names
// every tile shares (a prepared package's regions take their names from the tensors: 3155 names
// for the 40153 regions of one layer on the card). The package stores each text once and a reader
// holds that dictionary whole, so distinct names would grow a reader by their bytes.
constexpr std::uint32_t STEPS_PER_TILE = 4000;
constexpr std::uint32_t REGIONS_PER_TILE = 3000;
// The growth allowed from the smaller package to the larger: in tiles of the larger's file for the
// commands that hold one tile at a time, in bytes per byte of package for those that keep figures
// per tile and phase.
constexpr std::uint64_t TILES_OF_GROWTH = 16;
constexpr double BYTES_PER_PACKAGE_BYTE = 1.0;

package::ProfileTileSteps tile_steps(std::uint32_t tile) {
  static const std::vector<package::ProfileMetadata> metadata = {
      {"semantic_region", "encoder_layer_0"}, {"role", "inner"}, {"shape", "64x64x64"}};
  package::ProfileTileSteps list{tile, {}};
  for (std::uint32_t k = 0; k < STEPS_PER_TILE; ++k) {
    list.steps.push_back(package::ProfileStep{k, k / 4, 0, "operation " + std::to_string(k % 40),
                                              package::ProfileStepKind::Compute, "kernel",
                                              metadata});
  }
  return list;
}

package::TileProfile tile_samples(const package::ProfileTileSteps& list) {
  package::TileProfile tile{list.physical_tile, {}};
  for (const auto& step : list.steps) {
    tile.samples.push_back({step, step.local_index * 10, step.local_index * 10 + 7});
  }
  return tile;
}

package::memory_profile::TileMemory tile_memory(std::uint16_t tile) {
  package::memory_profile::TileMemory memory{tile, tile, {}};
  for (std::uint32_t k = 0; k < REGIONS_PER_TILE; ++k) {
    memory.regions.push_back({package::TILE_MEMORY_BASE + 64 * (k % 4000), 64, "home",
                              "tensor " + std::to_string(k), k, k % 1000, k % 1000 + 20});
  }
  return memory;
}

void write_package(const std::filesystem::path& path, std::uint32_t tiles) {
  auto writer = package::PackageWriter::create(path);
  ASSERT_TRUE(writer) << writer.error().message;
  ASSERT_TRUE(writer->write_bindings({}, {}, {}, {}));
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const auto memory = tile_memory(static_cast<std::uint16_t>(t));
    ASSERT_TRUE(writer->write_memory_tiles(package::TILE_MEMORY_BASE, package::TILE_MEMORY_SIZE,
                                           std::span(&memory, 1)));
  }
  for (std::uint32_t t = 0; t < tiles; ++t) {
    const auto steps = tile_steps(t);
    const auto samples = tile_samples(steps);
    ASSERT_TRUE(
        writer->write_profile_tiles(std::span(&steps, 1), std::span(&samples, 1), 1'850'000'000));
  }
  ASSERT_TRUE(writer->commit());
}

TEST(ReaderMemory, PeakGrowsByTilesOrByBytesOfPackageAsEachCommandKeeps) {
  if (UNDER_ADDRESS_SANITIZER) {
    GTEST_SKIP() << "an instrumented build's memory (shadow, quarantine) is not the tool's";
  }
  TemporaryDirectory directory("quarn-reader-memory");
  const auto small = directory / "small.quarn";
  const auto large = directory / "large.quarn";
  // Written by a child process: a child's peak resident set counts the pages it shares with this
  // process when forked, which must stay small beside the readers' peaks.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    write_package(small, SMALL_TILES);
    write_package(large, LARGE_TILES);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::uint64_t small_bytes = std::filesystem::file_size(small);
  const std::uint64_t large_bytes = std::filesystem::file_size(large);
  const std::uint64_t tile_bytes = large_bytes / LARGE_TILES;
  const auto output = directory / "out";

  struct Command {
    std::vector<std::string> arguments;
    // True: bounded by tiles of the file; false: by bytes of package.
    bool tile_by_tile = true;
  };
  const std::vector<Command> commands = {
      {{"inspect"}, false},
      {{"trace", "-o", output.string() + ".json"}},
      {{"memory-map", "--tile", "0", "-o", output.string() + ".svg"}},
      {{"report", "-o", output.string() + ".html"}, false},
  };
  for (const auto& [command, tile_by_tile] : commands) {
    std::uint64_t peak[2] = {};
    for (const int which : {0, 1}) {
      std::vector<std::string> arguments = command;
      arguments.insert(arguments.begin() + 1, (which == 0 ? small : large).string());
      ToolProcess run(arguments, {.timeout = std::chrono::seconds(120)});
      const Outcome outcome = run.wait();
      ASSERT_EQ(outcome.exit_code, 0) << command.front() << ": " << describe(outcome);
      peak[which] = outcome.peak_resident_bytes;
    }
    const std::uint64_t growth = peak[1] > peak[0] ? peak[1] - peak[0] : 0;
    const std::uint64_t allowed =
        tile_by_tile ? TILES_OF_GROWTH * tile_bytes
                     : static_cast<std::uint64_t>(BYTES_PER_PACKAGE_BYTE *
                                                  static_cast<double>(large_bytes - small_bytes));
    std::cout << command.front() << ": peak " << (peak[0] >> 10) << " KiB for "
              << (small_bytes >> 10) << " KiB of package, " << (peak[1] >> 10) << " KiB for "
              << (large_bytes >> 10) << " KiB (a tile is " << (tile_bytes >> 10)
              << " KiB of the file); " << (allowed >> 10) << " KiB of growth allowed\n";
    EXPECT_LE(growth, allowed) << command.front() << " grew by " << (growth >> 10) << " KiB for "
                               << ((large_bytes - small_bytes) >> 10) << " KiB more package";
  }
}

}  // namespace
}  // namespace quarn::tools::testing
