// Code and data placement of `quarn prepare` (see prepare_placement.hpp). The code model: every
// distinct kernel a tile runs links into its image at a fixed size (GEMM kernels larger) and
// brings a table of constants. Images are linked at IMAGE_BASE and moved into tile memory by the
// runtime's packers, which find the gaps; the plans are measured with a cursor at 0 first, then
// planned again where that much memory is free.
#include "prepare_placement.hpp"

#include <algorithm>
#include <span>
#include <variant>

#include "prepare_cycle_model.hpp"
#include "quarn/runtime/static_codegen/planner.hpp"
#include "quarn/runtime/static_codegen/run_tables.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"

namespace quarn::tools {

namespace {

using compiler::Allocation;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using runtime::AddressRange;

// The code model: each distinct kernel a tile runs links into its image at this size.
constexpr std::uint32_t GEMM_KERNEL_CODE_BYTES = 0x1800;
constexpr std::uint32_t KERNEL_CODE_BYTES = 0xC00;
// Each distinct kernel also brings a table of constants.
constexpr std::uint32_t KERNEL_CONSTANT_BYTES = 0x200;
// Linked images start at this address; the packers move them into tile memory.
constexpr std::uint32_t IMAGE_BASE = 0x10000000;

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

// Plans the tile's exchange plans, run tables and layer template from `cursor`; returns the
// counts and the cursor after them.
std::expected<std::pair<TilePlans, std::uint32_t>, std::string> plan_tile(
    const workload::EncoderWorkload& w, std::size_t tile, std::uint32_t cursor) {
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

}  // namespace

std::expected<std::vector<TileRanges>, std::string> tile_ranges(const compiler::Schedule& schedule,
                                                                std::size_t tiles) {
  std::vector<TileRanges> ranges(tiles);
  for (const Allocation& a : schedule.allocations) {
    if (a.tile >= tiles) return std::unexpected(support::format("allocation on tile {}", a.tile));
    const auto range = runtime::allocation_range(a);
    if (!range) return std::unexpected(range.error().message);
    ranges[a.tile].all.push_back(*range);
    if (!runtime::is_transient(a)) ranges[a.tile].fixed.push_back(*range);
  }
  return ranges;
}

std::expected<std::uint32_t, std::string> common_code_base(const std::vector<TileRanges>& ranges) {
  std::vector<AddressRange> fixed_anywhere;
  for (const auto& tile : ranges) {
    fixed_anywhere.insert(fixed_anywhere.end(), tile.fixed.begin(), tile.fixed.end());
  }
  const auto base = runtime::executable_region_base_for_tile(fixed_anywhere, std::nullopt,
                                                             RUNTIME_END, COMMON_CODE_BYTES, {});
  if (!base) return std::unexpected(base.error().message);
  return *base;
}

std::expected<TilePlacement, std::string> place_code(const LoweredTileProgram& program,
                                                     const TileRanges& ranges,
                                                     AddressRange common) {
  TilePlacement placement;
  const auto kernels = tile_kernels(program);
  placement.kernels = kernels.size();
  std::uint32_t code_bytes = 0;
  for (const auto& kernel : kernels) {
    code_bytes += is_gemm_kernel(kernel) ? GEMM_KERNEL_CODE_BYTES : KERNEL_CODE_BYTES;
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

std::expected<TilePlans, std::string> place_data_and_plan(const workload::EncoderWorkload& w,
                                                          std::size_t t, const TileRanges& ranges,
                                                          const TilePlacement& placement,
                                                          AddressRange common) {
  const auto tile = static_cast<std::uint16_t>(t);
  // Measure the area with a cursor at 0, then plan again where that much memory is free.
  QUARN_TRY_ASSIGN(const auto measured, plan_tile(w, t, 0));
  QUARN_TRY_ASSIGN(const auto data,
                   place_data(tile, placement.kernels, ranges, common, placement.code));
  std::vector<AddressRange> reserved{common, placement.code};
  reserved.insert(reserved.end(), data.begin(), data.end());
  const auto cursor = runtime::data_region_base_for_tile(
      ranges.all, tile, RUNTIME_END, std::max<std::uint32_t>(measured.second, 4), 4, reserved);
  if (!cursor) return std::unexpected(cursor.error().message);
  QUARN_TRY_ASSIGN(const auto plans, plan_tile(w, t, *cursor));
  return plans.first;
}

}  // namespace quarn::tools
