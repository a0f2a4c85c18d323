#include "quarn/tools/prepare.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "quarn/compiler/lowered.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/runtime/memory/relocation.hpp"
#include "quarn/runtime/memory/tile_regions.hpp"
#include "quarn/runtime/profile/decode.hpp"
#include "quarn/runtime/profile/memory_profile.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"
#include "quarn/runtime/siglip/residual_fusion.hpp"
#include "quarn/runtime/static_codegen/planner.hpp"
#include "quarn/runtime/static_codegen/run_tables.hpp"
#include "quarn/support/format.hpp"
#include "quarn/workload/encoder.hpp"

namespace quarn::tools {

namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::KernelCommandHandle;
using compiler::LIVE_TO_END;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::Phase;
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

// Runs `work(tile)` for every tile on `threads` workers. Tiles are independent; the error of the
// lowest failing tile is returned, so the result does not depend on the thread count.
std::expected<void, std::string> for_each_tile(
    std::size_t tiles, unsigned threads, Progress& progress, const std::string& stage,
    const std::function<std::expected<void, std::string>(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex error_mutex;
  std::optional<std::pair<std::size_t, std::string>> first_error;
  const auto worker = [&] {
    for (std::size_t tile; (tile = next.fetch_add(1)) < tiles;) {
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
    }
  };
  const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(tiles)));
  std::vector<std::jthread> pool;
  for (unsigned i = 1; i < count; ++i) pool.emplace_back(worker);
  worker();
  pool.clear();
  if (first_error) return std::unexpected(std::move(first_error->second));
  return {};
}

// The byte ranges of a tile's allocations: all of them, and those relocation never moves.
struct TileRanges {
  std::vector<AddressRange> all;
  std::vector<AddressRange> fixed;
};

bool is_transient(const Allocation& a) {
  return std::holds_alternative<AllocationKind::Home>(a.kind) && a.live_until != LIVE_TO_END &&
         a.size != 0;
}

std::expected<std::vector<TileRanges>, std::string> tile_ranges(const compiler::Schedule& schedule,
                                                                std::size_t tiles) {
  std::vector<TileRanges> ranges(tiles);
  for (const Allocation& a : schedule.allocations) {
    if (a.tile >= tiles) return std::unexpected(format("allocation on tile {}", a.tile));
    const auto range = runtime::allocation_range(a);
    if (!range) return std::unexpected(range.error().message);
    ranges[a.tile].all.push_back(*range);
    if (!is_transient(a)) ranges[a.tile].fixed.push_back(*range);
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

// Carries the moves of relocation (found by comparing addresses) into the lowered programs:
// an address of a command's output or input follows the allocation of that tensor on its tile.
std::size_t carry_moves(const std::vector<std::uint32_t>& before,
                        const std::vector<Allocation>& allocations,
                        std::vector<LoweredTileProgram>& programs) {
  // (tile, tensor) → every moved range of that tensor on that tile.
  std::map<std::pair<std::uint16_t, std::size_t>, std::vector<runtime::RelocationEntry>> moves;
  std::size_t moved = 0;
  for (std::size_t i = 0; i < allocations.size(); ++i) {
    const Allocation& a = allocations[i];
    if (a.address == before[i]) continue;
    ++moved;
    moves[{a.tile, a.tensor.value}].push_back(runtime::RelocationEntry{
        .tensor = a.tensor,
        .tile = a.tile,
        .old_start = before[i],
        .old_end = before[i] + a.size,
        .new_start = a.address,
    });
  }
  if (moves.empty()) return moved;
  const auto follow = [&](std::uint16_t tile, TensorId tensor, std::uint32_t& address) {
    const auto found = moves.find({tile, tensor.value});
    if (found != moves.end()) runtime::relocate_literal_address(tile, address, found->second);
  };
  for (auto& program : programs) {
    for (auto& step : program.steps) {
      auto* compute = std::get_if<LoweredTileStep::Compute>(&step);
      if (compute == nullptr) continue;
      auto& command = *compute->command;
      follow(program.tile, command.output(), command.output_address);
      const auto& inputs = command.inputs();
      for (std::size_t k = 0; k < inputs.size() && k < command.input_addresses.size(); ++k) {
        follow(program.tile, inputs[k], command.input_addresses[k]);
      }
    }
  }
  return moved;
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

// The host result the device would write: a header, then per tile N + 1 boundary readings.
std::vector<std::uint8_t> simulated_host_result(const runtime::ProfileLayout& layout) {
  std::size_t size = layout.output_offset;
  for (const auto& tile : layout.tiles) {
    size = std::max(size, layout.output_offset + tile.file_offset + 4 * (tile.steps.size() + 1));
  }
  std::vector<std::uint8_t> bytes(size, 0);
  for (const auto& tile : layout.tiles) {
    std::uint32_t clock = 1000 + tile.physical_tile % 32;
    std::size_t at = layout.output_offset + tile.file_offset;
    const auto put = [&](std::uint32_t v) {
      for (int b = 0; b < 4; ++b) bytes[at++] = static_cast<std::uint8_t>(v >> (8 * b));
    };
    put(clock);
    for (const auto& step : tile.steps) {
      clock += simulated_cycles(step, tile.physical_tile);
      put(clock);
    }
  }
  return bytes;
}

class Stages {
 public:
  Stages(PrepareReport& report, Progress& progress) : report_(report), progress_(progress) {}
  void begin(std::string name) {
    name_ = std::move(name);
    progress_.line(name_ + " ...");
    start_ = Clock::now();
  }
  void end(std::string counts) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    report_.stages.push_back({name_, std::move(counts), seconds});
  }
  std::string fail(const std::string& message) const { return name_ + ": " + message; }

 private:
  PrepareReport& report_;
  Progress& progress_;
  std::string name_;
  Clock::time_point start_;
};

}  // namespace

std::expected<PrepareReport, std::string> prepare_encoder_package(const PrepareOptions& options,
                                                                  std::ostream& progress_stream) {
  Progress progress(progress_stream);
  PrepareReport report;
  Stages stage(report, progress);
  const unsigned threads = std::max(1u, options.threads);
  using Failure = std::unexpected<std::string>;

  stage.begin("generate encoder");
  auto generated = workload::generate_encoder({.layers = options.layers, .tiles = options.tiles});
  if (!generated) return Failure(stage.fail(generated.error().message));
  EncoderWorkload w = std::move(*generated);
  auto& graph = w.graph;
  auto& schedule = graph.schedule;
  const std::size_t tiles = w.programs.size();
  std::size_t lowered_steps = 0;
  for (const auto& program : w.programs) lowered_steps += program.steps.size();
  stage.end(format("{} layers, {} tiles, {} phases, {} allocations, {} lowered steps",
                   w.config.layers, tiles, schedule.phases.size(),
                   thousands(schedule.allocations.size()), thousands(lowered_steps)));

  stage.begin("fuse residual adds");
  const auto fusion = workload::fuse_residual_additions(w);
  if (!fusion) return Failure(stage.fail(fusion.error().message));
  stage.end(format("{} additions ({} commands) fused, {} phases removed", fusion->additions,
                   thousands(fusion->commands), fusion->phases_removed));

  stage.begin("validate allocations");
  if (auto valid = schedule.validate_allocations(); !valid) {
    return Failure(stage.fail(to_string(valid.error())));
  }
  stage.end(format("{} allocations checked", thousands(schedule.allocations.size())));

  stage.begin("place code");
  auto ranges = tile_ranges(schedule, tiles);
  if (!ranges) return Failure(stage.fail(ranges.error()));
  // The common code goes where no tile holds an allocation that relocation cannot move.
  std::vector<AddressRange> fixed_anywhere;
  for (const auto& tile : *ranges) {
    fixed_anywhere.insert(fixed_anywhere.end(), tile.fixed.begin(), tile.fixed.end());
  }
  const auto base = runtime::executable_region_base_for_tile(fixed_anywhere, std::nullopt,
                                                             RUNTIME_END, COMMON_CODE_BYTES, {});
  fixed_anywhere = {};
  if (!base) return Failure(stage.fail(base.error().message));
  const AddressRange common{*base, *base + COMMON_CODE_BYTES};
  std::vector<TilePlacement> placements(tiles);
  auto placed = for_each_tile(tiles, threads, progress, "place", [&](std::size_t t) {
    auto placement = place_code(w.programs[t], (*ranges)[t], common);
    if (!placement) return std::expected<void, std::string>(std::unexpected(placement.error()));
    placements[t] = std::move(*placement);
    return std::expected<void, std::string>();
  });
  if (!placed) return Failure(stage.fail(placed.error()));
  std::size_t kernel_images = 0;
  std::size_t data_objects = 0;
  for (const auto& p : placements) {
    kernel_images += p.code.second > p.code.first;
    data_objects += p.kernels;
  }
  stage.end(format("executable base 0x{}, {} kernel images", support::Hex{*base},
                   thousands(kernel_images)));

  stage.begin("relocate transients");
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
  if (!moved) return Failure(stage.fail(moved.error().message));
  carry_moves(addresses_before, schedule.allocations, w.programs);
  addresses_before = {};
  stage.end(format("{} allocations moved", thousands(*moved)));

  stage.begin("place data, plan run tables and templates");
  ranges = tile_ranges(schedule, tiles);
  if (!ranges) return Failure(stage.fail(ranges.error()));
  std::vector<TilePlans> tile_plans(tiles);
  auto planned = for_each_tile(
      tiles, threads, progress, "plan", [&](std::size_t t) -> std::expected<void, std::string> {
        // Measure the area with a cursor at 0, then plan again where that much memory is free.
        auto measured = plan_tile(w, t, 0);
        if (!measured) return std::unexpected(measured.error());
        auto data = place_data(static_cast<std::uint16_t>(t), placements[t].kernels, (*ranges)[t],
                               common, placements[t].code);
        if (!data) return std::unexpected(data.error());
        std::vector<AddressRange> reserved{common, placements[t].code};
        reserved.insert(reserved.end(), data->begin(), data->end());
        const auto cursor = runtime::data_region_base_for_tile(
            (*ranges)[t].all, static_cast<std::uint16_t>(t), RUNTIME_END,
            std::max<std::uint32_t>(measured->second, 4), 4, reserved);
        if (!cursor) return std::unexpected(cursor.error().message);
        auto plans = plan_tile(w, t, *cursor);
        if (!plans) return std::unexpected(plans.error());
        tile_plans[t] = plans->first;
        return {};
      });
  if (!planned) return Failure(stage.fail(planned.error()));
  TilePlans total;
  for (const auto& p : tile_plans) {
    total.runs += p.runs;
    total.templates += p.templates;
    total.records += p.records;
    total.bytes += p.bytes;
  }
  stage.end(format("{} data objects, {} run tables, {} templates, {} records, {} bytes of plans",
                   thousands(data_objects), total.runs, thousands(total.templates),
                   thousands(total.records), thousands(total.bytes)));

  stage.begin("build profile steps");
  std::vector<runtime::StaticProfileRegion> regions;
  if (!w.layer_phases.empty() && w.layer_phases.front().first > 0) {
    regions.push_back({"embedding", {0, w.layer_phases.front().first}});
  }
  for (std::size_t l = 0; l < w.layer_phases.size(); ++l) {
    regions.push_back({format("encoder_layer_{}", l), w.layer_phases[l]});
  }
  const std::size_t tail = w.layer_phases.empty() ? 0 : w.layer_phases.back().second;
  if (tail < schedule.phases.size()) {
    regions.push_back({"post_layernorm", {tail, schedule.phases.size()}});
  }
  // The tiles profiled: `profile_tiles` of them, spread evenly over the tiles used.
  const std::size_t profiled = std::min<std::size_t>(options.profile_tiles, tiles);
  std::vector<package::ProfileTileSteps> profile_steps(profiled);
  auto built = for_each_tile(
      profiled, threads, progress, "profile",
      [&](std::size_t k) -> std::expected<void, std::string> {
        const std::size_t t = k * tiles / profiled;
        auto steps =
            runtime::profile_steps(schedule, w.programs[t], runtime::ProfileGranularity::Phase);
        if (auto annotated = runtime::annotate_semantic_regions(steps.steps, regions); !annotated) {
          return std::unexpected(annotated.error().message);
        }
        profile_steps[k] = {.physical_tile = topology.logical_to_physical[t],
                            .steps = std::move(steps.steps)};
        return {};
      });
  if (!built) return Failure(stage.fail(built.error()));
  std::size_t step_count = 0;
  for (const auto& tile : profile_steps) step_count += tile.steps.size();
  stage.end(format("{} profile steps on {} tiles, {} semantic regions", thousands(step_count),
                   profiled, regions.size()));

  stage.begin("build memory profile");
  auto memory = runtime::allocator_memory_profile(graph);
  if (!memory) return Failure(stage.fail(memory.error().message));
  std::size_t memory_regions = 0;
  for (const auto& tile : memory->tiles) memory_regions += tile.regions.size();
  stage.end(format("{} regions on {} tiles", thousands(memory_regions), memory->tiles.size()));

  stage.begin("decode samples (simulated)");
  runtime::ProfileLayout layout{.output_offset = PROFILE_OUTPUT_OFFSET, .tiles = {}};
  std::size_t offset = 0;
  for (auto& tile : profile_steps) {
    const std::size_t block = 4 * (tile.steps.size() + 1);
    layout.tiles.push_back({.physical_tile = tile.physical_tile,
                            .file_offset = offset,
                            .steps = std::move(tile.steps),
                            .boundary_samples = true});
    offset += block;
  }
  const auto host_result = simulated_host_result(layout);
  auto decoded = layout.decode(host_result, SIMULATED_CLOCK_HZ);
  for (std::size_t t = 0; t < profile_steps.size(); ++t) {
    profile_steps[t].steps = std::move(layout.tiles[t].steps);
  }
  if (!decoded) return Failure(stage.fail(decoded.error().message));
  stage.end(format("{} samples from {} bytes of simulated readings, clock {} Hz",
                   thousands(step_count), thousands(host_result.size()), SIMULATED_CLOCK_HZ));

  stage.begin("write package");
  package::ApplicationPackage application{
      .outputs = std::move(graph.outputs),
      .host_weights = std::move(graph.host_weights),
      .host_inputs = std::move(graph.host_inputs),
      .host_outputs = std::move(graph.host_outputs),
      .profile_steps = std::move(profile_steps),
      .profile_report = std::move(*decoded),
      .memory_profile = std::move(*memory),
  };
  if (auto written = package::write_application_package(application, options.output); !written) {
    return Failure(stage.fail(written.error().message));
  }
  std::error_code error;
  report.bytes_written = std::filesystem::file_size(options.output, error);
  stage.end(
      format("{} bytes written to {}", thousands(report.bytes_written), options.output.string()));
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
  double total = 0;
  for (const auto& stage : report.stages) {
    row(stage.name, stage.counts, seconds(stage.seconds));
    total += stage.seconds;
  }
  row("total", "", seconds(total));
  if (report.simulated_samples) {
    out << "the profile samples are simulated: no device was reachable, a cycle model of the "
           "profile steps wrote them\n";
  }
}

}  // namespace quarn::tools
