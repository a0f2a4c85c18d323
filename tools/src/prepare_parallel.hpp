// The stages of `quarn prepare` after relocation, which run at the same time: the profile steps
// of the profiled tiles with their simulated readings decoded, the memory profile in chunks of
// tiles, each tile's static data and plans, and the package writer taking the parts in order as
// they become ready.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "prepare_placement.hpp"
#include "prepare_stages.hpp"
#include "quarn/tools/prepare.hpp"
#include "quarn/workload/encoder.hpp"

namespace quarn::tools {

// What the stages after relocation did, for the stage table.
struct ParallelCounts {
  std::size_t profile_steps = 0;
  std::size_t samples = 0;
  std::size_t profiled_tiles = 0;
  std::size_t semantic_regions = 0;
  std::size_t memory_regions = 0;
  std::size_t host_result_bytes = 0;
  std::size_t data_objects = 0;
  TilePlans plans;
};

// Runs the stages after relocation on `options.threads` threads and commits the package to
// `options.output` once every unit has succeeded; the workload is freed on the way. Fails with
// the first failing stage's error, prefixed by its name, whatever the thread count.
[[nodiscard]] std::expected<ParallelCounts, std::string> run_parallel_stages(
    workload::EncoderWorkload w, std::vector<TilePlacement> placements,
    std::vector<TileRanges> ranges, runtime::AddressRange common, const PrepareOptions& options,
    StageClock& clock);

}  // namespace quarn::tools
