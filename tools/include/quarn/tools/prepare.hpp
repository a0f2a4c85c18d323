// `quarn prepare`: the whole preparation of the reference encoder, from the compiler's records to
// an application package, as a compiler driver would sequence the library's operations.
//
//   PrepareOptions options{.layers = 2, .tiles = 64, .threads = 2, .output = "small.quarn"};
//   auto report = prepare_encoder_package(options, std::cerr);   // progress goes to the stream
//   if (report) write_stage_table(*report, std::cout);
//
// The stages, in order: generate the encoder (`workload::generate_encoder`), defer every residual
// addition and fuse it into the LayerNorm after it (`workload::fuse_residual_additions`),
// validate the allocations, choose the common executable base and pack each tile's kernel code,
// relocate the transient allocations that the measured code reservations touch (and carry the
// moves into the lowered programs). Then, at the same time: the profile steps (`Phase`
// granularity, with semantic regions) of the profiled tiles, the memory profile in chunks of
// tiles, the decoding of each profiled tile's readings, and each tile's static data, run tables
// and layer template at a memory cursor; meanwhile the package is written as its parts become
// ready and committed once everything has succeeded. The device is not reachable here: the
// readings come from a simple cycle model of the profile steps, and the report says so. Per-tile
// work runs on `threads` threads; the package does not depend on the thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "quarn/exchange/topology.hpp"

namespace quarn::tools {

// What to prepare and where to write it. The defaults are the card-scale encoder.
struct PrepareOptions {
  std::size_t layers = 27;
  std::uint16_t tiles = exchange::ZELK_TILE_COUNT;
  // Tiles whose profile steps and samples go into the package, spread evenly over the tiles used
  // (all of them when larger than the tile count). A phase profile of the whole card would hold
  // millions of steps: more than a trace viewer can show.
  std::size_t profile_tiles = 64;
  // Worker threads of the per-tile stages; 0 is taken as 1.
  unsigned threads = 1;
  std::filesystem::path output = "encoder.quarn";
};

// One row of the stage table.
struct PrepareStage {
  std::string name;
  // What the stage did, for people ("594432 allocations checked").
  std::string counts;
  double seconds = 0;
};

// What `prepare_encoder_package` did.
struct PrepareReport {
  std::vector<PrepareStage> stages;
  // Size of the written package file.
  std::uintmax_t bytes_written = 0;
  // True: the profile samples come from the cycle model, not from a device.
  bool simulated_samples = true;
  unsigned threads = 1;
  // Wall time of the whole preparation. The stages after relocation run at the same time, so
  // their times overlap and add up to more than this.
  double total_seconds = 0;
};

// Runs every stage and writes the package to `options.output`. Progress lines go to `progress`.
// Fails with the first stage's error, prefixed by the stage name ("relocate transients: ...");
// the output path is then left as it was.
[[nodiscard]] std::expected<PrepareReport, std::string> prepare_encoder_package(
    const PrepareOptions& options, std::ostream& progress);

// The stage table: one row per stage with its counts and wall time, then the total.
void write_stage_table(const PrepareReport& report, std::ostream& out);

}  // namespace quarn::tools
