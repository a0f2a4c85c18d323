// `quarn prepare` (see prepare.hpp): the stages up to relocation one after another, each a
// function of its own that fills its row of the stage table, then the stages after relocation at
// the same time (prepare_parallel.cpp), then the report. The helpers live beside this file: the
// stage table (prepare_stages), the pipeline (prepare_pipeline), the cycle model of the
// simulated device (prepare_cycle_model), code and data placement (prepare_placement) and the
// moves of relocation (prepare_moves).
#include "quarn/tools/prepare.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "prepare_cycle_model.hpp"
#include "prepare_moves.hpp"
#include "prepare_parallel.hpp"
#include "prepare_placement.hpp"
#include "prepare_stages.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/runtime/memory/relocation.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/parallel.hpp"
#include "quarn/support/try.hpp"
#include "quarn/workload/encoder.hpp"

namespace quarn::tools {

namespace {

using support::format;
using workload::EncoderWorkload;

using Done = std::expected<void, std::string>;
using Failure = std::unexpected<std::string>;

// Runs `work(tile)` for every tile on `threads` threads. Tiles are independent; the error of the
// lowest failing tile is returned, so the result does not depend on the thread count.
template <typename Work>
Done for_each_tile(std::size_t tiles, unsigned threads, Progress& progress,
                   const std::string& stage, Work&& work) {
  std::atomic<std::size_t> done{0};
  std::mutex error_mutex;
  std::optional<std::pair<std::size_t, std::string>> first_error;
  support::for_each_index(tiles, threads, [&](std::size_t tile) {
    auto result = work(tile);
    if (!result) {
      std::lock_guard lock(error_mutex);
      if (!first_error || tile < first_error->first) first_error.emplace(tile, result.error());
    }
    const std::size_t finished = done.fetch_add(1) + 1;
    // A line at every quarter, so long stages show that they move.
    if (tiles >= 64 && finished % (tiles / 4) == 0 && finished != tiles) {
      progress.line(format("  {}: {} of {} tiles", stage, finished, tiles));
    }
  });
  if (first_error) return Failure(std::move(first_error->second));
  return {};
}

// One preparation: the workload as the stages change it, and what they report.
class Preparation {
 public:
  Preparation(const PrepareOptions& options, std::ostream& progress)
      : options_(options),
        threads_(std::max(1u, options.threads)),
        progress_(progress),
        clock_(progress_) {}

  std::expected<PrepareReport, std::string> run() {
    QUARN_TRY(generate());
    QUARN_TRY(fuse());
    QUARN_TRY(validate());
    QUARN_TRY(place_code());
    QUARN_TRY(relocate());
    return finish();
  }

 private:
  Done generate() {
    clock_.begin(Stage::Generate);
    auto generated =
        workload::generate_encoder({.layers = options_.layers, .tiles = options_.tiles});
    if (!generated) return fail(Stage::Generate, generated.error().message);
    w_ = std::move(*generated);
    tiles_ = w_.programs.size();
    std::size_t lowered_steps = 0;
    for (const auto& program : w_.programs) lowered_steps += program.steps.size();
    clock_.end(Stage::Generate);
    const auto& schedule = w_.graph.schedule;
    counts_[Stage::Generate] =
        format("{} layers, {} tiles, {} phases, {} allocations, {} lowered steps", w_.config.layers,
               tiles_, schedule.phases.size(), thousands(schedule.allocations.size()),
               thousands(lowered_steps));
    return {};
  }

  Done fuse() {
    clock_.begin(Stage::Fuse);
    const auto fusion = workload::fuse_residual_additions(w_, threads_);
    if (!fusion) return fail(Stage::Fuse, fusion.error().message);
    clock_.end(Stage::Fuse);
    counts_[Stage::Fuse] =
        format("{} additions ({} commands) fused, {} phases removed", fusion->additions,
               thousands(fusion->commands), fusion->phases_removed);
    return {};
  }

  Done validate() {
    clock_.begin(Stage::Validate);
    const auto& schedule = w_.graph.schedule;
    if (auto valid = schedule.validate_allocations(); !valid) {
      return fail(Stage::Validate, to_string(valid.error()));
    }
    clock_.end(Stage::Validate);
    counts_[Stage::Validate] =
        format("{} allocations checked", thousands(schedule.allocations.size()));
    return {};
  }

  // The common code's base, then every tile's kernel image.
  Done place_code() {
    clock_.begin(Stage::PlaceCode);
    auto ranges = tile_ranges(w_.graph.schedule, tiles_);
    if (!ranges) return fail(Stage::PlaceCode, ranges.error());
    const auto base = common_code_base(*ranges);
    if (!base) return fail(Stage::PlaceCode, base.error());
    common_ = {*base, *base + COMMON_CODE_BYTES};
    placements_.resize(tiles_);
    auto placed = for_each_tile(tiles_, threads_, progress_, "place code", [&](std::size_t t) {
      auto placement = tools::place_code(w_.programs[t], (*ranges)[t], common_);
      if (!placement) return Done(Failure(placement.error()));
      placements_[t] = *placement;
      return Done();
    });
    if (!placed) return fail(Stage::PlaceCode, placed.error());
    std::size_t kernel_images = 0;
    for (const auto& p : placements_) kernel_images += p.code.second > p.code.first;
    clock_.end(Stage::PlaceCode);
    counts_[Stage::PlaceCode] = format("executable base 0x{}, {} kernel images",
                                       support::Hex{*base}, thousands(kernel_images));
    return {};
  }

  // Relocation of the transients the code reservations touch, carried into the programs.
  Done relocate() {
    clock_.begin(Stage::Relocate);
    auto& schedule = w_.graph.schedule;
    const auto topology = exchange::Topology::zelk();
    std::vector<runtime::TileReservations> reservations(topology.tile_count(), {{0, 0}, {0, 0}});
    for (std::size_t t = 0; t < tiles_ && t < reservations.size(); ++t) {
      reservations[t] = {common_, placements_[t].code};
    }
    std::vector<std::uint32_t> addresses_before;
    addresses_before.reserve(schedule.allocations.size());
    for (const auto& a : schedule.allocations) addresses_before.push_back(a.address);
    const auto moved =
        runtime::relocate_transient_allocations_for_executables(w_.graph, topology, reservations);
    if (!moved) return fail(Stage::Relocate, moved.error().message);
    // The lowered programs are not part of the graph: the moves are carried into them here.
    const auto moves = moves_by_tile(addresses_before, schedule.allocations, tiles_);
    addresses_before = {};
    auto carried = for_each_tile(tiles_, threads_, progress_, "relocate", [&](std::size_t t) {
      carry_moves(moves[t], w_.programs[t]);
      return Done();
    });
    if (!carried) return fail(Stage::Relocate, carried.error());
    clock_.end(Stage::Relocate);
    counts_[Stage::Relocate] = format("{} allocations moved", thousands(*moved));
    return {};
  }

  // The stages after relocation, then the report.
  std::expected<PrepareReport, std::string> finish() {
    // The plans and data go where the tile's memory is free after relocation.
    auto ranges = tile_ranges(w_.graph.schedule, tiles_);
    if (!ranges) return fail(Stage::Plans, ranges.error());
    QUARN_TRY_ASSIGN(const auto counts,
                     run_parallel_stages(std::move(w_), std::move(placements_), std::move(*ranges),
                                         common_, options_, clock_));
    PrepareReport report;
    std::error_code error;
    report.bytes_written = std::filesystem::file_size(options_.output, error);
    report.threads = threads_;
    count_parallel_stages(counts, report.bytes_written);
    for (std::size_t s = 0; s < STAGE_COUNT; ++s) {
      const Stage stage{s};
      report.stages.push_back(
          {std::string(stage_name(stage)), std::move(counts_[stage]), clock_.seconds(stage)});
    }
    report.total_seconds = clock_.elapsed();
    return report;
  }

  void count_parallel_stages(const ParallelCounts& counts, std::uintmax_t bytes_written) {
    counts_[Stage::ProfileSteps] =
        format("{} profile steps on {} tiles, {} semantic regions", thousands(counts.profile_steps),
               counts.profiled_tiles, counts.semantic_regions);
    counts_[Stage::MemoryProfile] =
        format("{} regions on {} tiles", thousands(counts.memory_regions), tiles_);
    counts_[Stage::Decode] =
        format("{} samples from {} bytes of simulated readings, clock {} Hz",
               thousands(counts.samples), thousands(counts.host_result_bytes), SIMULATED_CLOCK_HZ);
    counts_[Stage::Plans] =
        format("{} data objects, {} run tables, {} templates, {} records, {} bytes of plans",
               thousands(counts.data_objects), thousands(counts.plans.runs),
               thousands(counts.plans.templates), thousands(counts.plans.records),
               thousands(counts.plans.bytes));
    counts_[Stage::Write] =
        format("{} bytes written to {}", thousands(bytes_written), options_.output.string());
  }

  static Failure fail(Stage stage, std::string_view message) {
    return Failure(stage_failure(stage, message));
  }

  const PrepareOptions& options_;
  const unsigned threads_;
  Progress progress_;
  StageClock clock_;
  StageCounts counts_;
  EncoderWorkload w_;
  std::size_t tiles_ = 0;
  runtime::AddressRange common_{0, 0};
  std::vector<TilePlacement> placements_;
};

}  // namespace

std::expected<PrepareReport, std::string> prepare_encoder_package(const PrepareOptions& options,
                                                                  std::ostream& progress) {
  return Preparation(options, progress).run();
}

}  // namespace quarn::tools
