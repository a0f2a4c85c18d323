// The stages of `quarn prepare` after relocation (see prepare_parallel.hpp), as units of one
// `Pipeline`. The profiled tiles go in groups of `profile_group_tiles`, in two passes: the first
// works out what every tile does before each barrier of the bulk-synchronous cycle model (and
// drops the steps); the second makes each group's steps again, simulates and decodes their
// readings, and hands them to the writer, which frees them once written. The memory profile goes
// in MEMORY_CHUNKS pieces of consecutive tiles. Memory chunks and groups are made at most
// WRITE_WINDOW ahead of the writer, so that memory does not grow with the number of profiled
// tiles; meanwhile the threads make every tile's data and plans, which nothing waits for. The
// package writer is the pipeline's consumer: bindings, memory chunks in order, groups in order,
// and the commit once every unit has succeeded. With several threads the writer has a thread of
// its own, and the calling thread, which made the workload, frees it once every unit is done with
// it.
#include "prepare_parallel.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "prepare_cycle_model.hpp"
#include "prepare_pipeline.hpp"
#include "prepare_shortage.hpp"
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
// How many parts (memory chunks, groups of profiled tiles) may be made before the writer has
// taken the earlier ones: enough to keep the threads busy, few enough that memory does not grow
// with the card.
constexpr std::size_t WRITE_WINDOW = 3;

// The gate of the part the writer takes as its `item`-th: made only once the writer has taken
// all but WRITE_WINDOW − 1 of the parts before it.
Pipeline::Gate written_window(std::size_t item, std::size_t after = 0) {
  return {.after = after, .consumed = item >= WRITE_WINDOW ? item - WRITE_WINDOW + 1 : 0};
}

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

// The profile of one group of profiled tiles, made by one unit and written by the writer.
struct ProfileGroup {
  std::vector<package::ProfileTileSteps> steps;
  std::vector<package::TileProfile> samples;
};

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
    profiled_ = std::min<std::size_t>(options.profile_tiles, tiles);
    group_tiles_ = options.profile_group_tiles == 0 ? std::max<std::size_t>(profiled_, 1)
                                                    : options.profile_group_tiles;
    const std::size_t groups = (profiled_ + group_tiles_ - 1) / group_tiles_;
    groups_.resize(groups);
    tile_plans_.resize(tiles);
    // First the index of the schedule that every group's steps are made with, then every
    // group's work before its barriers, which the readings of every group need.
    pipeline_.add([this] {
      return in_stage(Stage::ProfileSteps, clock_.timed(Stage::ProfileSteps, [&] {
        index_.emplace(w_.graph.schedule);
        return Done();
      }));
    });
    for (std::size_t g = 0; g < groups; ++g) {
      pipeline_.add(
          [this, g] {
            return in_stage(Stage::ProfileSteps,
                            clock_.timed(Stage::ProfileSteps, [&] { return barrier_work(g); }));
          },
          {.after = 1});
    }
    shortages_.resize(tiles);
    add_memory_units(tiles);
    for (std::size_t g = 0; g < groups; ++g) {
      group_units_.push_back(pipeline_.add([this, g] { return profile_group(g); },
                                           written_window(memory_units_.size() + g, 1 + groups)));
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
    auto ran = pipeline_.run(
        threads, [&] { return write_package(released); },
        [&] {
          // Every unit is done with the workload; once the writer has its bindings, it goes.
          bindings_released.wait();
          index_.reset();
          EncoderWorkload freed = std::move(w_);
        });
    if (!ran) return Failure(with_memory_map(std::move(ran.error())));
    ParallelCounts counts = counts_;
    counts.semantic_regions = regions_.size();
    counts.barriers = barriers_ ? barriers_->barriers() : 0;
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
      memory_units_.push_back(pipeline_.add(
          [this, chunk, first, last] {
            return in_stage(Stage::MemoryProfile, clock_.timed(Stage::MemoryProfile, [&] {
              return memory(chunk, first, last);
            }));
          },
          written_window(chunk)));
    }
  }

  // The logical tile of profiled tile `k`: the profiled tiles are spread evenly.
  std::size_t profiled_tile(std::size_t k) const { return k * w_.programs.size() / profiled_; }

  Done memory(std::size_t chunk, std::uint16_t first, std::uint16_t last) {
    auto tiles = runtime::allocator_tile_memories(w_.graph, first, last);
    if (!tiles) return Failure(tiles.error().message);
    memory_tiles_[chunk] = std::move(*tiles);
    return {};
  }

  // The profile steps of group `g`'s tiles, built together so that the schedule is read once for
  // all of them.
  std::vector<package::ProfileTileSteps> group_steps(std::size_t g) const {
    const std::size_t first = g * group_tiles_;
    const std::size_t last = std::min(first + group_tiles_, profiled_);
    std::vector<const compiler::LoweredTileProgram*> programs;
    for (std::size_t k = first; k < last; ++k) programs.push_back(&w_.programs[profiled_tile(k)]);
    auto built = runtime::profile_steps(*index_, programs, runtime::ProfileGranularity::Phase);
    std::vector<package::ProfileTileSteps> steps;
    steps.reserve(built.size());
    for (std::size_t k = first; k < last; ++k) {
      steps.push_back({.physical_tile = exchange::zelk_logical_to_physical(
                           static_cast<std::uint16_t>(profiled_tile(k))),
                       .steps = std::move(built[k - first].steps)});
    }
    return steps;
  }

  // The first pass: what the group's tiles do before each barrier. The steps are made again by
  // the second pass rather than held, so that memory does not grow with the card.
  Done barrier_work(std::size_t g) {
    BarrierWork work;
    work.add(group_steps(g));
    std::lock_guard lock(work_mutex_);
    work_.merge(work);
    return {};
  }

  // The second pass: the group's steps with their semantic regions, then each tile's readings
  // simulated into its sample block and decoded from there.
  Done profile_group(std::size_t g) {
    std::call_once(barriers_made_, [&] { barriers_.emplace(work_); });
    ProfileGroup group;
    QUARN_TRY(in_stage(Stage::ProfileSteps, clock_.timed(Stage::ProfileSteps, [&]() -> Done {
      group.steps = group_steps(g);
      std::vector<runtime::ProfileSteps> lists(group.steps.size());
      for (std::size_t k = 0; k < lists.size(); ++k) {
        lists[k].steps = std::move(group.steps[k].steps);
      }
      auto annotated = runtime::annotate_semantic_regions(lists, regions_);
      for (std::size_t k = 0; k < lists.size(); ++k) {
        group.steps[k].steps = std::move(lists[k].steps);
      }
      if (!annotated) return Failure(annotated.error().message);
      return {};
    })));
    QUARN_TRY(in_stage(Stage::Decode, clock_.timed(Stage::Decode, [&] { return decode(group); })));
    groups_[g] = std::move(group);
    return {};
  }

  Done decode(ProfileGroup& group) {
    StepCycles cycles;
    for (auto& tile : group.steps) {
      const auto block = runtime::profile_sample_block_size(tile.steps.size(), true);
      if (!block) return Failure("profile sample size overflow");
      std::vector<std::uint8_t> host_result(PROFILE_OUTPUT_OFFSET + *block, 0);
      barriers_->simulate_readings(tile, std::span(host_result).subspan(PROFILE_OUTPUT_OFFSET),
                                   cycles);
      // The layout holds the steps while decoding; they come back afterwards.
      runtime::ProfileLayout layout{.output_offset = PROFILE_OUTPUT_OFFSET, .tiles = {}};
      layout.tiles.push_back({.physical_tile = tile.physical_tile,
                              .file_offset = 0,
                              .steps = std::move(tile.steps),
                              .boundary_samples = true});
      auto decoded = layout.decode(host_result, SIMULATED_CLOCK_HZ);
      tile.steps = std::move(layout.tiles.front().steps);
      if (!decoded) return Failure(decoded.error().message);
      group.samples.push_back(std::move(decoded->tiles.front()));
    }
    return {};
  }

  // A data and plans failure for lack of room, as every stage reports one: with the tile's map.
  std::string with_memory_map(std::string error) const {
    for (const auto& shortage : shortages_) {
      if (shortage && error == stage_failure(Stage::Plans, workload::to_string(*shortage))) {
        return memory_failure(Stage::Plans, *shortage, options_.output);
      }
    }
    return error;
  }

  Done plan(std::size_t t) {
    auto plans = place_data_and_plan(w_, t, ranges_[t], placements_[t], common_);
    if (!plans) {
      // A lack of room is described now, while the workload is there; its map is written once
      // the pipeline has chosen the failure it reports.
      if (const auto failure = room_failure(plans.error())) {
        if (auto shortage = describe_room_failure(*failure, w_.graph, w_.layer_phases)) {
          shortages_[t] = std::move(*shortage);
          return Failure(workload::to_string(*shortages_[t]));
        }
      }
      return Failure(plans.error());
    }
    tile_plans_[t] = *plans;
    return {};
  }

  // The pipeline's consumer: the package, part by part. `released` is set once the writer reads
  // the workload no more, whatever happens.
  Done write_package(std::promise<void>& released) {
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
    if (auto written = write_parts(*writer); !written || !pipeline_.wait_all()) return written;
    writer->set_samples_simulated(true);
    if (auto committed = writer->commit(); !committed) {
      return Failure(stage_failure(Stage::Write, committed.error().message));
    }
    clock_.end(Stage::Write);
    return {};
  }

  // The memory chunks in order, then each group of profiled tiles as soon as it is decoded; each
  // part is freed once written, which lets the next ones be made.
  Done write_parts(package::PackageWriter& writer) {
    const auto failed = [](const package::PackageError& error) {
      return Failure(stage_failure(Stage::Write, error.message));
    };
    std::size_t item = 0;
    for (std::size_t c = 0; c < memory_units_.size(); ++c) {
      if (!pipeline_.wait_for(memory_units_[c])) return {};
      for (const auto& tile : memory_tiles_[c]) counts_.memory_regions += tile.regions.size();
      if (auto done = writer.write_memory_tiles(package::TILE_MEMORY_BASE,
                                                package::TILE_MEMORY_SIZE, memory_tiles_[c]);
          !done) {
        return failed(done.error());
      }
      memory_tiles_[c] = {};
      pipeline_.consumed(++item);
    }
    // The clock even without any profiled tile.
    if (auto done = writer.write_profile_tiles({}, {}, SIMULATED_CLOCK_HZ); !done) {
      return failed(done.error());
    }
    counts_.host_result_bytes = PROFILE_OUTPUT_OFFSET;
    for (std::size_t g = 0; g < groups_.size(); ++g) {
      if (!pipeline_.wait_for(group_units_[g])) return {};
      ProfileGroup& group = groups_[g];
      if (auto done = writer.write_profile_tiles(group.steps, group.samples, SIMULATED_CLOCK_HZ);
          !done) {
        return failed(done.error());
      }
      for (std::size_t k = 0; k < group.steps.size(); ++k) {
        counts_.profile_steps += group.steps[k].steps.size();
        counts_.samples += group.samples[k].samples.size();
        counts_.host_result_bytes +=
            runtime::profile_sample_block_size(group.steps[k].steps.size(), true).value_or(0);
      }
      counts_.profiled_tiles += group.steps.size();
      group = {};
      pipeline_.consumed(++item);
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
  std::size_t profiled_ = 0;
  std::size_t group_tiles_ = 1;

  Pipeline pipeline_;
  // What the profile steps read of the schedule, for every tile, made by the first unit.
  std::optional<runtime::ProfileScheduleIndex> index_;
  std::vector<std::size_t> memory_units_;
  std::vector<std::size_t> group_units_;
  // The first pass's work before each barrier, merged by its units; then, once every one of them
  // has finished, the release of every barrier.
  std::mutex work_mutex_;
  BarrierWork work_;
  std::once_flag barriers_made_;
  std::optional<BarrierSchedule> barriers_;
  // Each written by its own unit, read by the writer once that unit has finished.
  std::vector<ProfileGroup> groups_;
  std::vector<std::vector<package::memory_profile::TileMemory>> memory_tiles_;
  std::vector<TilePlans> tile_plans_;
  // Per tile, its data and plans' lack of room, when that is why they failed.
  std::vector<std::optional<workload::MemoryShortage>> shortages_;
  // Counted by the writer as it writes, before the written parts are freed.
  ParallelCounts counts_;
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
