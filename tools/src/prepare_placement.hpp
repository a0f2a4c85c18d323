// Code and data placement of `quarn prepare`: the code model of the encoder's kernels, where each
// tile's kernel image and constant tables go among its allocations, and the exchange plans, run
// tables and layer template each tile gets at a memory cursor where its memory is free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/runtime/memory/ranges.hpp"
#include "quarn/runtime/memory/relocation.hpp"
#include "quarn/runtime/memory/tile_regions.hpp"
#include "quarn/workload/encoder.hpp"

namespace quarn::tools {

// Where the runtime's own range ends: it is empty, the encoder keeps no runtime data there.
inline constexpr std::uint32_t RUNTIME_END = runtime::RUNTIME_RANGE_START;
// The code every tile shares (supervisor, template and table loops), placed at one common base.
inline constexpr std::uint32_t COMMON_CODE_BYTES = 0x4000;

// The byte ranges of a tile's allocations: all of them, and those relocation never moves.
struct TileRanges {
  std::vector<runtime::AddressRange> all;
  std::vector<runtime::AddressRange> fixed;
};

// The ranges of every tile 0 .. tiles − 1; fails for an allocation on another tile or one whose
// range is not a 32-bit range.
[[nodiscard]] std::expected<std::vector<TileRanges>, std::string> tile_ranges(
    const compiler::Schedule& schedule, std::size_t tiles);

// The common code's base: where no tile holds an allocation that relocation cannot move.
[[nodiscard]] std::expected<std::uint32_t, std::string> common_code_base(
    const std::vector<TileRanges>& ranges);

// Where one tile's code went.
struct TilePlacement {
  // The memory elements of the tile's kernel image.
  runtime::AddressRange code{0, 0};
  // The distinct kernels the tile runs.
  std::size_t kernels = 0;
};

// Packs the tile's linked kernel image (its kernels' code end to end) among the allocations that
// relocation cannot move, clear of the common code; the transient ones in its way move afterwards.
[[nodiscard]] std::expected<TilePlacement, std::string> place_code(
    const compiler::LoweredTileProgram& program, const TileRanges& ranges,
    runtime::AddressRange common);

// What one tile's plans hold.
struct TilePlans {
  std::size_t runs = 0;
  std::size_t templates = 0;
  std::size_t records = 0;
  std::uint32_t bytes = 0;
};

// The data and plans of tile `tile` after relocation: its kernels' constant tables packed among
// every allocation, clear of the code, then its exchange plans, run tables and layer template at
// the first place where the memory they take is free.
[[nodiscard]] std::expected<TilePlans, std::string> place_data_and_plan(
    const workload::EncoderWorkload& w, std::size_t tile, const TileRanges& ranges,
    const TilePlacement& placement, runtime::AddressRange common);

}  // namespace quarn::tools
