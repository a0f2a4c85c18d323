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
// granularity, with semantic regions) of the profiled tiles (every tile by default) and the
// decoding of their readings, group by group, the memory profile in chunks of tiles, and each
// tile's static data, run tables and layer template at a memory cursor; meanwhile the package is
// written as its parts become ready, each part freed once written, and committed once everything
// has succeeded. The device is not reachable here: the readings come from a bulk-synchronous
// cycle model of the profile steps (prepare_cycle_model.hpp), the package records that they are
// simulated, and the report says so. With a weights file asked for, it is written right after
// generation, its row last in the table. Per-tile work runs on `threads` threads; the package does
// not depend on the thread count or the group size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "quarn/exchange/topology.hpp"
#include "quarn/workload/encoder.hpp"

namespace quarn::tools {

// What to prepare and where to write it. The defaults are the card-scale encoder.
struct PrepareOptions {
  std::size_t layers = 27;
  std::uint16_t tiles = exchange::ZELK_TILE_COUNT;
  // Where the encoder's weights live: resident in F143, streamed through a window, or resident
  // in 16-bit floats (which the card cannot hold).
  workload::WeightsMode weights = workload::WeightsMode::F143;
  // Tiles whose profile steps and samples go into the package, spread evenly over the tiles used
  // (all of them when larger than the tile count, as by default).
  std::size_t profile_tiles = exchange::ZELK_TILE_COUNT;
  // Profiled tiles whose steps are made, decoded and written together (0: all at once). Memory
  // holds a few such groups at a time, whatever the number of profiled tiles.
  std::size_t profile_group_tiles = 16;
  // Worker threads of the per-tile stages; 0 is taken as 1.
  unsigned threads = 1;
  std::filesystem::path output = "encoder.quarn";
  // Where to write the host weights file that the weight bindings' slices point into
  // (`workload::encode_weight_slice`), written atomically; none by default, since it holds every
  // weight of the model.
  std::optional<std::filesystem::path> weights_file{};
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
// the output path is then left as it was. A stage that fails for lack of tile memory (the
// generator, code placement, relocation, data and plans) says so in one way: the tile and phase,
// the bytes needed and free and the largest allocations live there then
// (`workload::MemoryShortage`), and a last line naming the tile's memory map, written beside the
// package as '{output}.tile-{tile}.svg'.
[[nodiscard]] std::expected<PrepareReport, std::string> prepare_encoder_package(
    const PrepareOptions& options, std::ostream& progress);

// The stage table: one row per stage with its counts and wall time, then the total.
void write_stage_table(const PrepareReport& report, std::ostream& out);

}  // namespace quarn::tools
