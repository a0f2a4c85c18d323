// The stages of `quarn prepare` after relocation (see prepare_parallel.hpp), as units of one
// `Pipeline`: the memory profile in MEMORY_CHUNKS pieces of consecutive tiles first (the writer
// takes them in order as they come), then the profiled tiles PROFILE_BATCH_TILES at a time (their
// steps built together so that the schedule is read once for all of them, then each tile's
// readings simulated into a sample block and decoded from it), and last every tile's data and
// plans, which nothing waits for. The package writer is the pipeline's consumer: bindings,
// memory chunks in order, then each profiled tile in order, and the commit once every unit has
// succeeded. With several threads the writer has a thread of its own, and the calling thread,
// which made the workload, frees it once every unit is done with it (a thread that frees what
// another one allocated contends with it for its heap).
#include "prepare_parallel.hpp"

#include <algorithm>
#include <future>
#include <span>
#include <thread>
#include <utility>

#include "prepare_cycle_model.hpp"
#include "prepare_pipeline.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/runtime/profile/decode.hpp"
#include "quarn/runtime/profile/memory_profile.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"

namespace quarn::tools {

namespace {

using Done = Pipeline::Done;
using Failure = std::unexpected<std::string>;
using workload::EncoderWorkload;

// The memory profile is built and written in this many pieces of consecutive tiles: enough for
// the writer to start early and the threads to share the work, few enough that the pass over
// the whole schedule each piece makes stays small.
constexpr std::size_t MEMORY_CHUNKS = 12;
// Profiled tiles whose steps are built together, reading the schedule once.
constexpr std::size_t PROFILE_BATCH_TILES = 16;

// The named phase ranges of the profile: the embedding before the first layer, each layer, and
// the final LayerNorm after the last.
std::vector<runtime::StaticProfileRegion> semantic_regions(const EncoderWorkload& w) {
  std::vector<runtime::StaticProfileRegion> regions;
  const auto& layers = w.layer_phases;
  if (!layers.empty() && layers.front().first > 0) {
    regions.push_back({"embedding", {0, layers.front().first}});
  }
  for (std::size_t l = 0; l < layers.size(); ++l) {
    regions.push_back({support::format("encoder_layer_{}", l), layers[l]});
  }
  const std::size_t tail = layers.empty() ? 0 : layers.back().second;
  const std::size_t phases = w.graph.schedule.phases.size();
  if (tail < phases) regions.push_back({"post_layernorm", {tail, phases}});
  return regions;
}

// Prefixes a unit's error with its stage.
Done in_stage(Stage stage, Done result) {
  if (!result) return Failure(stage_failure(stage, result.error()));
  return result;
}

class ParallelStages {
 public:
  ParallelStages(EncoderWorkload w, std::vector<TilePlacement> placements,
                 std::vector<TileRanges> ranges, runtime::AddressRange common,
                 const PrepareOptions& options, StageClock& clock)
      : w_(std::move(w)),
        placements_(std::move(placements)),
        ranges_(std::move(ranges)),
        common_(common),
        options_(options),
        clock_(clock),
        regions_(semantic_regions(w_)) {
    const std::size_t tiles = w_.programs.size();
    const std::size_t profiled = std::min<std::size_t>(options.profile_tiles, tiles);
    profile_steps_.resize(profiled);
    samples_.resize(profiled);
    tile_plans_.resize(tiles);
    add_memory_units(tiles);
    for (std::size_t k = 0; k < profiled; k += PROFILE_BATCH_TILES) {
      batch_units_.push_back(pipeline_.add([this, k] { return profile_batch(k); }));
    }
    for (std::size_t t = 0; t < tiles; ++t) {
      pipeline_.add([this, t] {
        return in_stage(Stage::Plans, clock_.timed(Stage::Plans, [&] { return plan(t); }));
      });
    }
  }

  std::expected<ParallelCounts, std::string> run(unsigned threads) {
    std::promise<void> released;
    auto bindings_released = released.get_future();
    QUARN_TRY(pipeline_.run(
        threads, [&] { return write_package(released, threads > 1); },
        [&] {
          // Every unit is done with the workload; once the writer has its bindings, it goes.
          bindings_released.wait();
          EncoderWorkload freed = std::move(w_);
        }));
    ParallelCounts counts = counts_;
    counts.semantic_regions = regions_.size();
    for (std::size_t t = 0; t < tile_plans_.size(); ++t) {
      counts.plans.runs += tile_plans_[t].runs;
      counts.plans.templates += tile_plans_[t].templates;
      counts.plans.records += tile_plans_[t].records;
      counts.plans.bytes += tile_plans_[t].bytes;
      counts.data_objects += placements_[t].kernels;
    }
    return counts;
  }

 private:
  void add_memory_units(std::size_t tiles) {
    for (std::size_t c = 0; c < MEMORY_CHUNKS; ++c) {
      const auto first = static_cast<std::uint16_t>(c * tiles / MEMORY_CHUNKS);
      const auto last = static_cast<std::uint16_t>((c + 1) * tiles / MEMORY_CHUNKS);
      if (first == last) continue;
      const std::size_t chunk = memory_tiles_.size();
      memory_tiles_.emplace_back();
      memory_units_.push_back(pipeline_.add([this, chunk, first, last] {
        return in_stage(Stage::MemoryProfile, clock_.timed(Stage::MemoryProfile, [&] {
          return memory(chunk, first, last);
        }));
      }));
    }
  }

  // The logical tile of profiled tile `k`: the profiled tiles are spread evenly.
  std::size_t profiled_tile(std::size_t k) const {
    return k * w_.programs.size() / profile_steps_.size();
  }

  Done memory(std::size_t chunk, std::uint16_t first, std::uint16_t last) {
    auto tiles = runtime::allocator_tile_memories(w_.graph, first, last);
    if (!tiles) return Failure(tiles.error().message);
    memory_tiles_[chunk] = std::move(*tiles);
    return {};
  }

  // Profiled tiles `first` .. `first` + PROFILE_BATCH_TILES − 1: their steps, then each tile's
  // simulated readings decoded.
  Done profile_batch(std::size_t first) {
    const std::size_t last = std::min(first + PROFILE_BATCH_TILES, profile_steps_.size());
    QUARN_TRY(in_stage(Stage::ProfileSteps,
                       clock_.timed(Stage::ProfileSteps, [&] { return profile(first, last); })));
    for (std::size_t k = first; k < last; ++k) {
      QUARN_TRY(in_stage(Stage::Decode, clock_.timed(Stage::Decode, [&] { return decode(k); })));
    }
    return {};
  }

  Done profile(std::size_t first, std::size_t last) {
    std::vector<const compiler::LoweredTileProgram*> programs;
    for (std::size_t k = first; k < last; ++k) programs.push_back(&w_.programs[profiled_tile(k)]);
    auto steps =
        runtime::profile_steps(w_.graph.schedule, programs, runtime::ProfileGranularity::Phase);
    for (std::size_t k = first; k < last; ++k) {
      auto& tile_steps = steps[k - first].steps;
      if (auto annotated = runtime::annotate_semantic_regions(tile_steps, regions_); !annotated) {
        return Failure(annotated.error().message);
      }
      profile_steps_[k] = {.physical_tile = exchange::zelk_logical_to_physical(
                               static_cast<std::uint16_t>(profiled_tile(k))),
                           .steps = std::move(tile_steps)};
    }
    return {};
  }

  // The tile's readings, simulated into its sample block of a host result of its own and
  // decoded from there.
  Done decode(std::size_t k) {
    auto& tile = profile_steps_[k];
    const auto block = runtime::profile_sample_block_size(tile.steps.size(), true);
    if (!block) return Failure("profile sample size overflow");
    std::vector<std::uint8_t> host_result(PROFILE_OUTPUT_OFFSET + *block, 0);
    simulate_readings(tile, std::span(host_result).subspan(PROFILE_OUTPUT_OFFSET));
    // The layout holds the steps while decoding; they come back afterwards.
    runtime::ProfileLayout layout{.output_offset = PROFILE_OUTPUT_OFFSET, .tiles = {}};
    layout.tiles.push_back({.physical_tile = tile.physical_tile,
                            .file_offset = 0,
                            .steps = std::move(tile.steps),
                            .boundary_samples = true});
    auto decoded = layout.decode(host_result, SIMULATED_CLOCK_HZ);
    tile.steps = std::move(layout.tiles.front().steps);
    if (!decoded) return Failure(decoded.error().message);
    samples_[k] = std::move(decoded->tiles.front());
    return {};
  }

  Done plan(std::size_t t) {
    auto plans = place_data_and_plan(w_, t, ranges_[t], placements_[t], common_);
    if (!plans) return Failure(plans.error());
    tile_plans_[t] = *plans;
    return {};
  }

  // The pipeline's consumer: the package, part by part. `released` is set once the writer reads
  // the workload no more, whatever happens.
  Done write_package(std::promise<void>& released, bool free_profile) {
    struct Release {
      std::promise<void>& promise;
      bool done = false;
      void operator()() {
        if (!done) promise.set_value();
        done = true;
      }
      ~Release() { (*this)(); }
    } release{released};
    clock_.begin(Stage::Write);
    auto writer = package::PackageWriter::create(options_.output);
    if (!writer) return Failure(stage_failure(Stage::Write, writer.error().message));
    const auto& graph = w_.graph;
    auto done = writer->write_bindings(graph.outputs, graph.host_weights, graph.host_inputs,
                                       graph.host_outputs);
    release();
    if (!done) return Failure(stage_failure(Stage::Write, done.error().message));
    if (auto written = write_parts(*writer, free_profile); !written || !pipeline_.wait_all()) {
      return written;
    }
    if (auto committed = writer->commit(); !committed) {
      return Failure(stage_failure(Stage::Write, committed.error().message));
    }
    clock_.end(Stage::Write);
    return {};
  }

  // The memory chunks in order, then each profiled tile as soon as its readings are decoded.
  Done write_parts(package::PackageWriter& writer, bool free_profile) {
    const auto failed = [](const package::PackageError& error) {
      return Failure(stage_failure(Stage::Write, error.message));
    };
    for (std::size_t c = 0; c < memory_units_.size(); ++c) {
      if (!pipeline_.wait_for(memory_units_[c])) return {};
      for (const auto& tile : memory_tiles_[c]) counts_.memory_regions += tile.regions.size();
      if (auto done = writer.write_memory_tiles(package::TILE_MEMORY_BASE,
                                                package::TILE_MEMORY_SIZE, memory_tiles_[c]);
          !done) {
        return failed(done.error());
      }
    }
    // The clock even without any profiled tile.
    if (auto done = writer.write_profile_tiles({}, {}, SIMULATED_CLOCK_HZ); !done) {
      return failed(done.error());
    }
    counts_.host_result_bytes = PROFILE_OUTPUT_OFFSET;
    for (std::size_t k = 0; k < samples_.size(); ++k) {
      if (!pipeline_.wait_for(batch_units_[k / PROFILE_BATCH_TILES])) return {};
      if (auto done = writer.write_profile_tiles(std::span(&profile_steps_[k], 1),
                                                 std::span(&samples_[k], 1), SIMULATED_CLOCK_HZ);
          !done) {
        return failed(done.error());
      }
      counts_.profile_steps += profile_steps_[k].steps.size();
      counts_.samples += samples_[k].samples.size();
      counts_.host_result_bytes +=
          runtime::profile_sample_block_size(profile_steps_[k].steps.size(), true).value_or(0);
    }
    counts_.profiled_tiles = profile_steps_.size();
    if (free_profile) {
      // Freeing the written parts, millions of small blocks made on other threads, takes a while;
      // another thread does it meanwhile, off the writer's way.
      profile_freer_ =
          std::jthread([steps = std::move(profile_steps_), samples = std::move(samples_),
                        memory = std::move(memory_tiles_)]() mutable {
            steps = {};
            samples = {};
            memory = {};
          });
    }
    return {};
  }

  EncoderWorkload w_;
  std::vector<TilePlacement> placements_;
  // The allocation ranges of every tile after relocation.
  std::vector<TileRanges> ranges_;
  runtime::AddressRange common_;
  const PrepareOptions& options_;
  StageClock& clock_;
  std::vector<runtime::StaticProfileRegion> regions_;

  Pipeline pipeline_;
  std::vector<std::size_t> memory_units_;
  std::vector<std::size_t> batch_units_;
  // Each written by its own unit, read by the writer once that unit has finished.
  std::vector<package::ProfileTileSteps> profile_steps_;
  std::vector<package::TileProfile> samples_;
  std::vector<std::vector<package::memory_profile::TileMemory>> memory_tiles_;
  std::vector<TilePlans> tile_plans_;
  // Counted by the writer as it writes, before the written parts may be freed.
  ParallelCounts counts_;
  // Joined last: the thread freeing the written parts.
  std::jthread profile_freer_;
};

}  // namespace

std::expected<ParallelCounts, std::string> run_parallel_stages(
    EncoderWorkload w, std::vector<TilePlacement> placements, std::vector<TileRanges> ranges,
    runtime::AddressRange common, const PrepareOptions& options, StageClock& clock) {
  ParallelStages stages(std::move(w), std::move(placements), std::move(ranges), common, options,
                        clock);
  return stages.run(std::max(1u, options.threads));
}

}  // namespace quarn::tools
