#include "quarn/tools/prepare.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <variant>

#include "quarn/compiler/lowered.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/runtime/placement/relocation.hpp"
#include "quarn/runtime/placement/tile_regions.hpp"
#include "quarn/runtime/profile/decode.hpp"
#include "quarn/runtime/profile/memory_profile.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"
#include "quarn/runtime/static_codegen/planner.hpp"
#include "quarn/runtime/static_codegen/run_tables.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/parallel.hpp"
#include "quarn/workload/encoder.hpp"

namespace quarn::tools {

namespace {

using compiler::Allocation;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::TensorId;
using runtime::AddressRange;
using support::format;
using workload::EncoderWorkload;

using Clock = std::chrono::steady_clock;

// Where the runtime's own range ends: it is empty, the encoder keeps no runtime data there.
constexpr std::uint32_t RUNTIME_END = runtime::RUNTIME_RANGE_START;
// The code every tile shares (supervisor, template and table loops), placed at one common base.
constexpr std::uint32_t COMMON_CODE_BYTES = 0x4000;
// The code model: each distinct kernel a tile runs links into its image at this size.
constexpr std::uint32_t GEMM_KERNEL_CODE_BYTES = 0x1800;
constexpr std::uint32_t KERNEL_CODE_BYTES = 0xC00;
// Each distinct kernel also brings a table of constants.
constexpr std::uint32_t KERNEL_CONSTANT_BYTES = 0x200;
// Linked images start at this address; the packers move them into tile memory.
constexpr std::uint32_t IMAGE_BASE = 0x10000000;

// The simulated device: the clock and the cycle model of one profile step.
constexpr std::uint64_t SIMULATED_CLOCK_HZ = 1'850'000'000;
// The profile area follows a small header in the host result.
constexpr std::size_t PROFILE_OUTPUT_OFFSET = 64;

std::string thousands(std::uint64_t value) {
  const std::string digits = format("{}", value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Progress lines, from any worker thread.
class Progress {
 public:
  explicit Progress(std::ostream& out) : out_(out) {}
  void line(const std::string& text) {
    std::lock_guard lock(mutex_);
    out_ << "prepare: " << text << "\n" << std::flush;
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

// Runs `work(tile)` for every tile on `threads` threads. Tiles are independent; the error of the
// lowest failing tile is returned, so the result does not depend on the thread count.
template <typename Work>
std::expected<void, std::string> for_each_tile(std::size_t tiles, unsigned threads,
                                               Progress& progress, const std::string& stage,
                                               Work&& work) {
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
  if (first_error) return std::unexpected(std::move(first_error->second));
  return {};
}

// The byte ranges of a tile's allocations: all of them, and those relocation never moves.
struct TileRanges {
  std::vector<AddressRange> all;
  std::vector<AddressRange> fixed;
};

std::expected<std::vector<TileRanges>, std::string> tile_ranges(const compiler::Schedule& schedule,
                                                                std::size_t tiles) {
  std::vector<TileRanges> ranges(tiles);
  for (const Allocation& a : schedule.allocations) {
    if (a.tile >= tiles) return std::unexpected(format("allocation on tile {}", a.tile));
    const auto range = runtime::allocation_range(a);
    if (!range) return std::unexpected(range.error().message);
    ranges[a.tile].all.push_back(*range);
    if (!runtime::is_transient(a)) ranges[a.tile].fixed.push_back(*range);
  }
  return ranges;
}

// Where one tile's code and data went.
struct TilePlacement {
  // The memory elements of the tile's kernel image.
  AddressRange code{0, 0};
  std::size_t kernels = 0;
};

bool is_gemm(std::string_view kernel) {
  return kernel.substr(0, 5) == "gemm_";
}

// The distinct kernels a tile runs, by name.
std::vector<std::string> tile_kernels(const LoweredTileProgram& program) {
  std::vector<std::string> kernels;
  for (const auto& step : program.steps) {
    if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step)) {
      kernels.push_back(compute->command->specialization().operation.str());
    }
  }
  std::sort(kernels.begin(), kernels.end());
  kernels.erase(std::unique(kernels.begin(), kernels.end()), kernels.end());
  return kernels;
}

// Packs the tile's linked kernel image (one object: its kernels' code end to end) among the
// allocations that relocation cannot move; the transient ones in its way move afterwards.
std::expected<TilePlacement, std::string> place_code(const LoweredTileProgram& program,
                                                     const TileRanges& ranges,
                                                     AddressRange common) {
  TilePlacement placement;
  const auto kernels = tile_kernels(program);
  placement.kernels = kernels.size();
  std::uint32_t code_bytes = 0;
  for (const auto& kernel : kernels) {
    code_bytes += is_gemm(kernel) ? GEMM_KERNEL_CODE_BYTES : KERNEL_CODE_BYTES;
  }
  if (code_bytes == 0) return placement;
  const AddressRange image{IMAGE_BASE, IMAGE_BASE + code_bytes};
  const AddressRange reserved[] = {common};
  auto code = runtime::pack_executable_objects_for_tile(ranges.fixed, program.tile, RUNTIME_END,
                                                        std::span(&image, 1), reserved, {});
  if (!code) return std::unexpected(code.error().message);
  if (code->elements.empty()) return std::unexpected("kernel image placed nowhere");
  placement.code = {code->elements.front().first, code->elements.back().second};

  return placement;
}

// Packs the constant tables of the tile's kernels among every allocation (after relocation, so
// that nothing moves onto them), clear of the code; returns the ranges they take.
std::expected<std::vector<AddressRange>, std::string> place_data(std::uint16_t tile,
                                                                 std::size_t kernels,
                                                                 const TileRanges& ranges,
                                                                 AddressRange common,
                                                                 AddressRange code) {
  std::vector<AddressRange> tables;
  for (std::size_t k = 0; k < kernels; ++k) {
    const auto start = IMAGE_BASE + static_cast<std::uint32_t>(k) * KERNEL_CONSTANT_BYTES;
    tables.push_back({start, start + KERNEL_CONSTANT_BYTES});
  }
  if (tables.empty()) return std::vector<AddressRange>{};
  const AddressRange reserved[] = {common, code};
  auto data =
      runtime::pack_data_objects_for_tile(ranges.all, tile, RUNTIME_END, tables, false, reserved);
  if (!data) return std::unexpected(data.error().message);
  return std::move(data->placed);
}

// The moves of relocation, found by comparing addresses, by tile and tensor.
struct TileMoves {
  // Sorted by tensor; every moved range of that tensor on the tile, in allocation order.
  std::vector<runtime::RelocationEntry> entries;
};

std::vector<TileMoves> moves_by_tile(const std::vector<std::uint32_t>& before,
                                     const std::vector<Allocation>& allocations,
                                     std::size_t tiles) {
  std::vector<TileMoves> moves(tiles);
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (a.address == before[i] || a.tile >= tiles) continue;
    moves[a.tile].entries.push_back(runtime::RelocationEntry{
        .tensor = a.tensor,
        .tile = a.tile,
        .old_start = before[i],
        .old_end = before[i] + a.size,
        .new_start = a.address,
    });
  }
  for (auto& tile : moves) {
    std::stable_sort(tile.entries.begin(), tile.entries.end(),
                     [](const auto& a, const auto& b) { return a.tensor < b.tensor; });
  }
  return moves;
}

// Carries the moves into one lowered program: an address of a command's output or input follows
// the moved allocation of that tensor on the tile.
void carry_moves(const TileMoves& moves, LoweredTileProgram& program) {
  if (moves.entries.empty()) return;
  const auto follow = [&](TensorId tensor, std::uint32_t& address) {
    const auto [first, last] = std::equal_range(
        moves.entries.begin(), moves.entries.end(), runtime::RelocationEntry{.tensor = tensor},
        [](const auto& a, const auto& b) { return a.tensor < b.tensor; });
    if (first != last) {
      runtime::relocate_literal_address(program.tile, address, std::span(first, last));
    }
  };
  for (auto& step : program.steps) {
    auto* compute = std::get_if<LoweredTileStep::Compute>(&step);
    if (compute == nullptr) continue;
    auto& command = *compute->command;
    follow(command.output(), command.output_address);
    const auto& inputs = command.inputs();
    for (std::size_t k = 0; k < inputs.size() && k < command.input_addresses.size(); ++k) {
      follow(inputs[k], command.input_addresses[k]);
    }
  }
}

struct TilePlans {
  std::size_t runs = 0;
  std::size_t templates = 0;
  std::size_t records = 0;
  std::uint32_t bytes = 0;
};

// Plans the tile's exchange plans, run tables and layer template from `cursor`; returns the
// counts and the cursor after them.
std::expected<std::pair<TilePlans, std::uint32_t>, std::string> plan_tile(const EncoderWorkload& w,
                                                                          std::size_t tile,
                                                                          std::uint32_t cursor) {
  const auto& program = w.programs[tile];
  const auto plans = workload::exchange_plan_inputs(w, tile, cursor);
  auto runs = runtime::static_codegen::plan_exchange_compute_runs(program, plans.addresses,
                                                                  cursor + plans.bytes, true);
  if (!runs) return std::unexpected(runs.error().message);
  auto templates = runtime::static_codegen::plan_static_templates(
      program, plans.addresses, plans.rows, {}, std::span(&w.template_regions[tile], 1),
      runs->cursor, true);
  if (!templates) return std::unexpected(templates.error().message);
  TilePlans counts{.runs = runs->runs.size(), .templates = templates->plans.size()};
  for (const auto& plan : templates->plans) counts.records += plan.records.size();
  counts.bytes = templates->cursor - cursor;
  return std::pair{counts, templates->cursor};
}

// The cycle model of the simulated device: what one profile step takes.
std::uint32_t simulated_cycles(const package::ProfileStep& step, std::uint32_t physical_tile) {
  const auto value = [&](std::string_view name) -> std::uint64_t {
    for (const auto& entry : step.metadata) {
      if (entry.name == name) {
        std::uint64_t v = 0;
        for (char c : entry.value) {
          if (c < '0' || c > '9') return 0;
          v = v * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return v;
      }
    }
    return 0;
  };
  switch (step.kind) {
    case package::ProfileStepKind::Compute:
      return static_cast<std::uint32_t>(
          400 + 1200 * std::max<std::uint64_t>(1, value("active_commands")) *
                    (is_gemm(step.kernel) ? 8 : 1));
    case package::ProfileStepKind::Idle:
      return 40;
    case package::ProfileStepKind::Synchronization:
      // Tiles reach the barrier at slightly different times.
      return 150 + (physical_tile * 7 + step.phase) % 64;
    case package::ProfileStepKind::Exchange:
      return static_cast<std::uint32_t>(
          80 + std::min<std::uint64_t>(value("send_bytes") + value("receive_bytes"), 1u << 24) / 8);
  }
  return 0;
}

// The device's readings of one profiled tile, as the device would write them into its block of
// the host result: the counter before the first step and after each step, little-endian.
void simulate_readings(const package::ProfileTileSteps& tile, std::span<std::uint8_t> block) {
  std::uint32_t clock = 1000 + tile.physical_tile % 32;
  std::size_t at = 0;
  const auto put = [&](std::uint32_t value) {
    for (int b = 0; b < 4; ++b) block[at++] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  put(clock);
  for (const auto& step : tile.steps) {
    clock += simulated_cycles(step, tile.physical_tile);
    put(clock);
  }
}

// The rows of the stage table, in order.
enum class Stage : std::size_t {
  Generate,
  Fuse,
  Validate,
  PlaceCode,
  Relocate,
  ProfileSteps,
  MemoryProfile,
  Decode,
  Plans,
  Write,
};
constexpr std::size_t STAGE_COUNT = static_cast<std::size_t>(Stage::Write) + 1;
constexpr const char* STAGE_NAMES[STAGE_COUNT] = {
    "generate encoder", "fuse residual adds",         "validate allocations",
    "place code",       "relocate transients",        "profile steps",
    "memory profile",   "decode samples (simulated)", "place data, plan run tables and templates",
    "write package",
};

// Each stage's wall time: from the first start of its work to the last end, on any thread.
class StageClock {
 public:
  explicit StageClock(Progress& progress) : progress_(progress), origin_(Clock::now()) {}

  void begin(Stage stage) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    Span& span = spans_[static_cast<std::size_t>(stage)];
    if (!span.started) {
      span.started = true;
      span.first = now;
      progress_.line(std::string(STAGE_NAMES[static_cast<std::size_t>(stage)]) + " ...");
    }
  }
  void end(Stage stage) {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    Span& span = spans_[static_cast<std::size_t>(stage)];
    span.last = std::max(span.last, now);
  }
  template <typename Work>
  auto timed(Stage stage, Work&& work) {
    begin(stage);
    auto result = work();
    end(stage);
    return result;
  }

  double seconds(Stage stage) const {
    const Span& span = spans_[static_cast<std::size_t>(stage)];
    return span.started ? std::chrono::duration<double>(span.last - span.first).count() : 0.0;
  }
  double elapsed() const { return std::chrono::duration<double>(Clock::now() - origin_).count(); }

 private:
  struct Span {
    bool started = false;
    Clock::time_point first{};
    Clock::time_point last{};
  };
  Progress& progress_;
  Clock::time_point origin_;
  std::mutex mutex_;
  Span spans_[STAGE_COUNT];
};

using Failure = std::unexpected<std::string>;
using Done = std::expected<void, std::string>;

// The memory profile is built and written in this many pieces of consecutive tiles: enough for
// the writer to start early and the threads to share the work, few enough that the pass over
// the whole schedule each piece makes stays small.
constexpr std::size_t MEMORY_CHUNKS = 12;
// Profiled tiles whose steps are built together, reading the schedule once.
constexpr std::size_t PROFILE_BATCH_TILES = 16;

// What the work after relocation produced, for the stage table.
struct FinishCounts {
  std::size_t profile_steps = 0;
  std::size_t samples = 0;
  std::size_t profiled_tiles = 0;
  std::size_t semantic_regions = 0;
  std::size_t memory_regions = 0;
  std::size_t host_result_bytes = 0;
  std::size_t data_objects = 0;
  TilePlans plans;
};

// The work after relocation, as units on `threads` threads: the memory profile in chunks of
// tiles, every tile's data and plans, the profiled tiles' steps and the decoding of their
// simulated readings. Meanwhile the package is written as its parts become ready (bindings,
// memory chunks in order, then the profile) by a thread of its own, which runs units whenever
// it would otherwise wait; with one thread, the calling thread does both. The package is
// committed only once every unit has succeeded; otherwise the error of the first failing unit,
// in unit order, is returned, whatever the thread count.
class Finish {
 public:
  Finish(EncoderWorkload w, std::vector<TilePlacement> placements, std::vector<TileRanges> ranges,
         AddressRange common, const PrepareOptions& options, StageClock& clock)
      : w_(std::move(w)),
        placements_(std::move(placements)),
        ranges_(std::move(ranges)),
        common_(common),
        options_(options),
        clock_(clock) {
    const auto tiles = static_cast<std::uint16_t>(w_.programs.size());
    const std::size_t profiled = std::min<std::size_t>(options.profile_tiles, tiles);
    // The memory chunks first: the writer takes them in order as they come. Then the profile
    // steps and their decoding (which waits for all of them), whose tiles the writer takes in
    // order too, and last the plans, which nothing waits for: while the package is completed,
    // the calling thread frees the workload that every unit is then done with.
    for (std::size_t c = 0; c < MEMORY_CHUNKS; ++c) {
      const auto first = static_cast<std::uint16_t>(c * tiles / MEMORY_CHUNKS);
      const auto last = static_cast<std::uint16_t>((c + 1) * tiles / MEMORY_CHUNKS);
      if (first == last) continue;
      units_.push_back({Kind::Memory, memory_chunks_.size()});
      memory_chunks_.push_back({first, last});
    }
    for (std::size_t k = 0; k < profiled; k += PROFILE_BATCH_TILES) {
      units_.push_back({Kind::Profile, k});
      ++profile_units_;
    }
    first_decode_unit_ = units_.size();
    for (std::size_t k = 0; k < profiled; ++k) units_.push_back({Kind::Decode, k});
    for (std::size_t t = 0; t < tiles; ++t) units_.push_back({Kind::Plan, t});
    done_.assign(units_.size(), false);
    profile_steps_.resize(profiled);
    samples_.resize(profiled);
    memory_tiles_.resize(memory_chunks_.size());
    tile_plans_.resize(tiles);
    regions_ = semantic_regions();
  }

  // With several threads, the package is written on a thread of its own, and the calling thread,
  // which made the workload, frees it once every unit is done, while the package is still being
  // completed (a thread that frees what another one allocated contends with it for its heap).
  std::expected<FinishCounts, std::string> run(unsigned threads) {
    if (threads <= 1) {
      write_package(false);
    } else {
      std::jthread writer([this] { write_package(true); });
      std::vector<std::jthread> workers;
      for (unsigned i = 2; i < threads; ++i) {
        workers.emplace_back([this] {
          while (run_one()) {
          }
        });
      }
      while (run_one()) {
      }
      free_workload();
    }
    if (error_) return Failure(error_->second);
    FinishCounts counts;
    counts.profiled_tiles = profiled_tiles_;
    counts.semantic_regions = regions_.size();
    counts.profile_steps = profile_step_count_;
    counts.samples = sample_count_;
    counts.memory_regions = memory_regions_;
    counts.host_result_bytes = host_result_.size();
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
  enum class Kind { Profile, Memory, Decode, Plan };
  struct Unit {
    Kind kind;
    std::size_t index;
  };

  // The named phase ranges of the profile: the embedding before the first layer, each layer,
  // and the final LayerNorm after the last.
  std::vector<runtime::StaticProfileRegion> semantic_regions() const {
    std::vector<runtime::StaticProfileRegion> regions;
    const auto& layers = w_.layer_phases;
    if (!layers.empty() && layers.front().first > 0) {
      regions.push_back({"embedding", {0, layers.front().first}});
    }
    for (std::size_t l = 0; l < layers.size(); ++l) {
      regions.push_back({format("encoder_layer_{}", l), layers[l]});
    }
    const std::size_t tail = layers.empty() ? 0 : layers.back().second;
    const std::size_t phases = w_.graph.schedule.phases.size();
    if (tail < phases) regions.push_back({"post_layernorm", {tail, phases}});
    return regions;
  }

  // The logical tile of profiled tile `k`: the profiled tiles are spread evenly.
  std::size_t profiled_tile(std::size_t k) const {
    return k * w_.programs.size() / profile_steps_.size();
  }

  static Stage stage_of(Kind kind) {
    switch (kind) {
      case Kind::Profile:
        return Stage::ProfileSteps;
      case Kind::Memory:
        return Stage::MemoryProfile;
      case Kind::Decode:
        return Stage::Decode;
      case Kind::Plan:
        break;
    }
    return Stage::Plans;
  }

  Done run(const Unit& unit) {
    switch (unit.kind) {
      case Kind::Profile:
        return clock_.timed(Stage::ProfileSteps, [&] { return profile(unit.index); });
      case Kind::Memory:
        return clock_.timed(Stage::MemoryProfile, [&] { return memory(unit.index); });
      case Kind::Decode:
        return decode(unit.index);
      case Kind::Plan:
        return clock_.timed(Stage::Plans, [&] { return plan(unit.index); });
    }
    return {};
  }

  // Profiled tiles `first` .. `first` + PROFILE_BATCH_TILES − 1, profiled together so that the
  // schedule is read once for all of them.
  Done profile(std::size_t first) {
    const std::size_t last = std::min(first + PROFILE_BATCH_TILES, profile_steps_.size());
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

  Done memory(std::size_t c) {
    auto tiles = runtime::allocator_tile_memories(w_.graph, memory_chunks_[c].first,
                                                  memory_chunks_[c].second);
    if (!tiles) return Failure(tiles.error().message);
    memory_tiles_[c] = std::move(*tiles);
    return {};
  }

  // Waits for every tile's profile steps, which fix where each tile's block lies in the host
  // result; then this tile's readings are simulated into its block and decoded from it.
  Done decode(std::size_t k) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return profiles_done_ == profile_units_; });
      if (block_offsets_.empty()) {
        std::size_t offset = 0;
        for (const auto& tile : profile_steps_) {
          block_offsets_.push_back(offset);
          offset += 4 * (tile.steps.size() + 1);
        }
        host_result_.assign(PROFILE_OUTPUT_OFFSET + offset, 0);
      }
    }
    if (failed_) return {};
    clock_.begin(Stage::Decode);
    auto& tile = profile_steps_[k];
    const std::size_t at = PROFILE_OUTPUT_OFFSET + block_offsets_[k];
    simulate_readings(tile, std::span(host_result_).subspan(at, 4 * (tile.steps.size() + 1)));
    // The layout holds the steps while decoding; they come back afterwards.
    runtime::ProfileLayout layout{.output_offset = PROFILE_OUTPUT_OFFSET, .tiles = {}};
    layout.tiles.push_back({.physical_tile = tile.physical_tile,
                            .file_offset = block_offsets_[k],
                            .steps = std::move(tile.steps),
                            .boundary_samples = true});
    auto decoded = layout.decode(host_result_, SIMULATED_CLOCK_HZ);
    tile.steps = std::move(layout.tiles.front().steps);
    clock_.end(Stage::Decode);
    if (!decoded) return Failure(decoded.error().message);
    samples_[k] = std::move(decoded->tiles.front());
    return {};
  }

  Done plan(std::size_t t) {
    const auto tile = static_cast<std::uint16_t>(t);
    const TileRanges& ranges = ranges_[t];
    // Measure the area with a cursor at 0, then plan again where that much memory is free.
    auto measured = plan_tile(w_, t, 0);
    if (!measured) return Failure(measured.error());
    auto data = place_data(tile, placements_[t].kernels, ranges, common_, placements_[t].code);
    if (!data) return Failure(data.error());
    std::vector<AddressRange> reserved{common_, placements_[t].code};
    reserved.insert(reserved.end(), data->begin(), data->end());
    const auto cursor = runtime::data_region_base_for_tile(
        ranges.all, tile, RUNTIME_END, std::max<std::uint32_t>(measured->second, 4), 4, reserved);
    if (!cursor) return Failure(cursor.error().message);
    auto plans = plan_tile(w_, t, *cursor);
    if (!plans) return Failure(plans.error());
    tile_plans_[t] = plans->first;
    return {};
  }

  // Claims and runs the next unit; false when every unit has been claimed.
  bool run_one() {
    const std::size_t i = next_.fetch_add(1);
    if (i >= units_.size()) return false;
    Done result;
    if (!failed_) result = run(units_[i]);
    std::lock_guard lock(mutex_);
    if (!result && (!error_ || i < error_->first)) {
      error_.emplace(
          i, std::string(STAGE_NAMES[static_cast<std::size_t>(stage_of(units_[i].kind))]) + ": " +
                 result.error());
      failed_ = true;
    }
    done_[i] = true;
    ++units_done_;
    if (units_[i].kind == Kind::Profile) ++profiles_done_;
    changed_.notify_all();
    return true;
  }

  // Runs units until `ready` (checked under the lock) holds, then waits for it.
  template <typename Ready>
  void wait_until(Ready ready) {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (ready() || failed_) return;
      }
      if (!run_one()) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready() || failed_; });
        return;
      }
    }
  }

  // Frees the workload when every unit is done with it and the writer has its bindings.
  void free_workload() {
    EncoderWorkload freed;
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return units_done_ == units_.size() && bindings_written_; });
    freed = std::move(w_);
    lock.unlock();
  }

  void write_package(bool free_profile) {
    auto written = write_parts(free_profile);
    if (!written) failed_ = true;
    {
      // Whatever happened, the writer reads the workload no more.
      std::lock_guard lock(mutex_);
      bindings_written_ = true;
      changed_.notify_all();
    }
    // Every unit ends before the package is judged, so that a unit's failure wins.
    wait_until([&] { return units_done_ == units_.size(); });
    std::lock_guard lock(mutex_);
    if (!written && !error_) {
      error_.emplace(units_.size(),
                     std::string(STAGE_NAMES[static_cast<std::size_t>(Stage::Write)]) + ": " +
                         written.error());
    }
  }

  Done write_parts(bool free_profile) {
    clock_.begin(Stage::Write);
    auto writer = package::PackageWriter::create(options_.output);
    if (!writer) return Failure(writer.error().message);
    const auto& graph = w_.graph;
    if (auto done = writer->write_bindings(graph.outputs, graph.host_weights, graph.host_inputs,
                                           graph.host_outputs);
        !done) {
      return Failure(done.error().message);
    }
    {
      std::lock_guard lock(mutex_);
      bindings_written_ = true;
      changed_.notify_all();
    }
    std::size_t memory_unit = 0;
    for (std::size_t c = 0; c < memory_chunks_.size(); ++c, ++memory_unit) {
      wait_until([&] { return done_[memory_unit]; });
      if (failed_) return {};
      for (const auto& tile : memory_tiles_[c]) memory_regions_ += tile.regions.size();
      if (auto done = writer->write_memory_tiles(package::TILE_MEMORY_BASE,
                                                 package::TILE_MEMORY_SIZE, memory_tiles_[c]);
          !done) {
        return Failure(done.error().message);
      }
    }
    // Each profiled tile as soon as its readings are decoded; the clock even without any.
    if (auto done = writer->write_profile_tiles({}, {}, SIMULATED_CLOCK_HZ); !done) {
      return Failure(done.error().message);
    }
    for (std::size_t k = 0; k < samples_.size(); ++k) {
      wait_until([&] { return done_[first_decode_unit_ + k]; });
      if (failed_) return {};
      if (auto done = writer->write_profile_tiles(std::span(&profile_steps_[k], 1),
                                                  std::span(&samples_[k], 1), SIMULATED_CLOCK_HZ);
          !done) {
        return Failure(done.error().message);
      }
      profile_step_count_ += profile_steps_[k].steps.size();
      sample_count_ += samples_[k].samples.size();
    }
    profiled_tiles_ = profile_steps_.size();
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
    wait_until([&] { return units_done_ == units_.size(); });
    if (failed_) return {};
    if (auto done = writer->commit(); !done) return Failure(done.error().message);
    clock_.end(Stage::Write);
    return {};
  }

  EncoderWorkload w_;
  std::vector<TilePlacement> placements_;
  // The allocation ranges of every tile after relocation.
  std::vector<TileRanges> ranges_;
  AddressRange common_;
  const PrepareOptions& options_;
  StageClock& clock_;
  std::vector<runtime::StaticProfileRegion> regions_;

  std::vector<Unit> units_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  // Under `mutex_`.
  std::vector<bool> done_;
  std::size_t units_done_ = 0;
  std::size_t profiles_done_ = 0;
  std::size_t profile_units_ = 0;
  std::size_t first_decode_unit_ = 0;
  std::optional<std::pair<std::size_t, std::string>> error_;
  std::vector<std::size_t> block_offsets_;

  // Each written by its own unit.
  std::vector<package::ProfileTileSteps> profile_steps_;
  std::vector<package::TileProfile> samples_;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> memory_chunks_;
  std::vector<std::vector<package::memory_profile::TileMemory>> memory_tiles_;
  std::vector<TilePlans> tile_plans_;
  std::vector<std::uint8_t> host_result_;
  std::size_t memory_regions_ = 0;
  // Counted as the profile is written, before it may be freed.
  std::size_t profiled_tiles_ = 0;
  std::size_t profile_step_count_ = 0;
  std::size_t sample_count_ = 0;
  // Under `mutex_`: the writer is done with the workload's bindings.
  bool bindings_written_ = false;
  // Joined last: the thread freeing the written parts.
  std::jthread profile_freer_;
};

}  // namespace

std::expected<PrepareReport, std::string> prepare_encoder_package(const PrepareOptions& options,
                                                                  std::ostream& progress_stream) {
  Progress progress(progress_stream);
  StageClock clock(progress);
  const unsigned threads = std::max(1u, options.threads);
  std::string counts[STAGE_COUNT];
  const auto fail = [](Stage stage, const std::string& message) {
    return Failure(std::string(STAGE_NAMES[static_cast<std::size_t>(stage)]) + ": " + message);
  };

  clock.begin(Stage::Generate);
  auto generated = workload::generate_encoder({.layers = options.layers, .tiles = options.tiles});
  if (!generated) return fail(Stage::Generate, generated.error().message);
  EncoderWorkload w = std::move(*generated);
  auto& graph = w.graph;
  auto& schedule = graph.schedule;
  const std::size_t tiles = w.programs.size();
  std::size_t lowered_steps = 0;
  for (const auto& program : w.programs) lowered_steps += program.steps.size();
  clock.end(Stage::Generate);
  counts[0] = format("{} layers, {} tiles, {} phases, {} allocations, {} lowered steps",
                     w.config.layers, tiles, schedule.phases.size(),
                     thousands(schedule.allocations.size()), thousands(lowered_steps));

  clock.begin(Stage::Fuse);
  const auto fusion = workload::fuse_residual_additions(w, threads);
  if (!fusion) return fail(Stage::Fuse, fusion.error().message);
  clock.end(Stage::Fuse);
  counts[1] = format("{} additions ({} commands) fused, {} phases removed", fusion->additions,
                     thousands(fusion->commands), fusion->phases_removed);

  clock.begin(Stage::Validate);
  if (auto valid = schedule.validate_allocations(); !valid) {
    return fail(Stage::Validate, to_string(valid.error()));
  }
  clock.end(Stage::Validate);
  counts[2] = format("{} allocations checked", thousands(schedule.allocations.size()));

  clock.begin(Stage::PlaceCode);
  auto ranges = tile_ranges(schedule, tiles);
  if (!ranges) return fail(Stage::PlaceCode, ranges.error());
  // The common code goes where no tile holds an allocation that relocation cannot move.
  std::vector<AddressRange> fixed_anywhere;
  for (const auto& tile : *ranges) {
    fixed_anywhere.insert(fixed_anywhere.end(), tile.fixed.begin(), tile.fixed.end());
  }
  const auto base = runtime::executable_region_base_for_tile(fixed_anywhere, std::nullopt,
                                                             RUNTIME_END, COMMON_CODE_BYTES, {});
  fixed_anywhere = {};
  if (!base) return fail(Stage::PlaceCode, base.error().message);
  const AddressRange common{*base, *base + COMMON_CODE_BYTES};
  std::vector<TilePlacement> placements(tiles);
  auto placed = for_each_tile(tiles, threads, progress, "place code", [&](std::size_t t) -> Done {
    auto placement = place_code(w.programs[t], (*ranges)[t], common);
    if (!placement) return Failure(placement.error());
    placements[t] = std::move(*placement);
    return {};
  });
  ranges = {};
  if (!placed) return fail(Stage::PlaceCode, placed.error());
  std::size_t kernel_images = 0;
  for (const auto& p : placements) kernel_images += p.code.second > p.code.first;
  clock.end(Stage::PlaceCode);
  counts[3] = format("executable base 0x{}, {} kernel images", support::Hex{*base},
                     thousands(kernel_images));

  clock.begin(Stage::Relocate);
  const auto topology = exchange::Topology::zelk();
  std::vector<runtime::TileReservations> reservations(topology.tile_count(), {{0, 0}, {0, 0}});
  for (std::size_t t = 0; t < tiles && t < reservations.size(); ++t) {
    reservations[t] = {common, placements[t].code};
  }
  std::vector<std::uint32_t> addresses_before;
  addresses_before.reserve(schedule.allocations.size());
  for (const auto& a : schedule.allocations) addresses_before.push_back(a.address);
  const auto moved =
      runtime::relocate_transient_allocations_for_executables(graph, topology, reservations);
  if (!moved) return fail(Stage::Relocate, moved.error().message);
  // The lowered programs are not part of the graph: the moves are carried into them here.
  const auto moves = moves_by_tile(addresses_before, schedule.allocations, tiles);
  addresses_before = {};
  auto carried = for_each_tile(tiles, threads, progress, "relocate", [&](std::size_t t) -> Done {
    carry_moves(moves[t], w.programs[t]);
    return {};
  });
  if (!carried) return fail(Stage::Relocate, carried.error());
  clock.end(Stage::Relocate);
  counts[4] = format("{} allocations moved", thousands(*moved));

  // The plans and data go where the tile's memory is free after relocation.
  ranges = tile_ranges(schedule, tiles);
  if (!ranges) return fail(Stage::Plans, ranges.error());
  Finish finish(std::move(w), std::move(placements), std::move(*ranges), common, options, clock);
  const auto finished = finish.run(threads);
  if (!finished) return Failure(finished.error());
  std::error_code error;
  PrepareReport report;
  report.bytes_written = std::filesystem::file_size(options.output, error);
  report.threads = threads;
  counts[5] = format("{} profile steps on {} tiles, {} semantic regions",
                     thousands(finished->profile_steps), finished->profiled_tiles,
                     finished->semantic_regions);
  counts[6] = format("{} regions on {} tiles", thousands(finished->memory_regions), tiles);
  counts[7] = format("{} samples from {} bytes of simulated readings, clock {} Hz",
                     thousands(finished->samples), thousands(finished->host_result_bytes),
                     SIMULATED_CLOCK_HZ);
  counts[8] = format("{} data objects, {} run tables, {} templates, {} records, {} bytes of plans",
                     thousands(finished->data_objects), thousands(finished->plans.runs),
                     thousands(finished->plans.templates), thousands(finished->plans.records),
                     thousands(finished->plans.bytes));
  counts[9] =
      format("{} bytes written to {}", thousands(report.bytes_written), options.output.string());
  for (std::size_t s = 0; s < STAGE_COUNT; ++s) {
    report.stages.push_back({STAGE_NAMES[s], std::move(counts[s]), clock.seconds(Stage(s))});
  }
  report.total_seconds = clock.elapsed();
  return report;
}

void write_stage_table(const PrepareReport& report, std::ostream& out) {
  std::size_t name_width = 5;
  std::size_t counts_width = 6;
  for (const auto& stage : report.stages) {
    name_width = std::max(name_width, stage.name.size());
    counts_width = std::max(counts_width, stage.counts.size());
  }
  const auto row = [&](const std::string& name, const std::string& counts,
                       const std::string& time) {
    out << name << std::string(name_width - name.size() + 2, ' ') << counts
        << std::string(counts_width - counts.size() + 2, ' ')
        << std::string(time.size() < 8 ? 8 - time.size() : 0, ' ') << time << "\n";
  };
  const auto seconds = [](double s) {
    const auto ms = static_cast<std::uint64_t>(s * 1000 + 0.5);
    return format("{}.{}{}{} s", ms / 1000, ms / 100 % 10, ms / 10 % 10, ms % 10);
  };
  row("stage", "counts", "wall");
  for (const auto& stage : report.stages) row(stage.name, stage.counts, seconds(stage.seconds));
  row("total", format("{} thread{}", report.threads, report.threads == 1 ? "" : "s"),
      seconds(report.total_seconds));
  out << "the stages after relocation run at the same time, with the package written as its parts "
         "are ready; their wall times overlap\n";
  if (report.simulated_samples) {
    out << "the profile samples are simulated: no device was reachable, a cycle model of the "
           "profile steps wrote them\n";
  }
}

}  // namespace quarn::tools
