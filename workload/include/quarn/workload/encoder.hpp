// A reference vision-transformer encoder, compiled for the zelk card: what the compiler hands
// over for a real model, made deterministically so that the library can be run and measured on a
// workload of the size it exists for.
//
//   auto workload = quarn::workload::generate_encoder();            // 27 layers on 1472 tiles
//   auto small = quarn::workload::generate_encoder({.layers = 2, .tiles = 16, .tokens = 32});
//
// The residual stream is split by token rows over the first min(tokens, tiles) tiles. Each layer
// runs an affine LayerNorm, the QKV projection (weight exchange, GEMM), attention, the output
// projection, a gather of the output rows onto the stream's tiles, an exchange that moves nothing
// and an "add_f16" residual phase; then the same again for the MLP (LayerNorm, up projection, GELU
// in place, down projection, gather, empty exchange, "add_f16"). The schedule ends with the final
// affine LayerNorm, so every residual addition is followed by an affine LayerNorm that it can be
// fused into. The output projection accumulates one inner block at a time: an exchange of one
// weight block, then the same argument-free accumulate call, once per block, which is the shape
// that exchange/compute run tables replace by a loop.
//
// Tile memory, as the compiler laid it out: exchange staging buffers from the bottom of tile
// memory; [0x58000, TRANSIENT_BASE) left for kernel code (the compiler's estimate: two memory
// elements); transient tensors from TRANSIENT_BASE up; memory in use to the end at the top. A
// tile whose measured code needs more than the estimate has transient tensors in its way, which
// relocation moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quarn/compiler/lowered.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/runtime/error.hpp"
#include "quarn/runtime/executable_graph.hpp"
#include "quarn/runtime/static_codegen/planner.hpp"

namespace quarn::workload {

// The size of the encoder. The defaults are the card-scale model.
struct EncoderConfig {
  std::size_t layers = 27;
  // Logical tiles used, 1 .. 1472 (the zelk card).
  std::uint16_t tiles = exchange::ZELK_TILE_COUNT;
  std::uint16_t tokens = 729;
  // Model width; a multiple of 128 (the inner block of every GEMM).
  std::uint16_t width = 1152;
  // MLP width; its GEMMs run on it rounded up to a multiple of 128.
  std::uint16_t mlp_width = 4304;
  // Attention heads; divides `width`.
  std::uint16_t heads = 16;
  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

// Where the compiler starts placing transient tensors, above its estimate of the kernel code.
inline constexpr std::uint32_t TRANSIENT_BASE = 0x60000;

// The phases of one layer: 20, plus two for every inner block of the output projection after the
// first (its weight exchange and accumulate call are a phase each).
[[nodiscard]] std::size_t layer_phase_count(const EncoderConfig& config);

// The name of the per-layer static template region.
inline constexpr char LAYER_TEMPLATE[] = "encoder_layer";

// The rows of every GEMM output block and the inner block of every weight transfer.
inline constexpr std::uint16_t GEMM_ROW_BLOCK_ROWS = 16;
inline constexpr std::uint16_t GEMM_INNER_BLOCK_COLUMNS = 128;

// One of a layer's four GEMMs as it was cut into output blocks.
struct GemmShape {
  std::string label;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  // The inner (reduction) dimension.
  std::uint16_t inner = 0;
  // From `runtime::siglip::choose_gemm_output_block_columns`.
  std::uint16_t output_block_columns = 0;
  // Output blocks, numbered row-major; block b runs on tile b % tiles in wave b / tiles.
  std::uint32_t blocks = 0;
  friend bool operator==(const GemmShape&, const GemmShape&) = default;
};

// The compiled encoder.
struct EncoderWorkload {
  EncoderConfig config;
  // The schedule (with its allocations), initial buffers and host bindings.
  runtime::ExecutableGraph graph;
  // One program per logical tile, tile 0 first.
  std::vector<compiler::LoweredTileProgram> programs;
  // Half-open phase range of each layer, in order; the final LayerNorm follows the last.
  std::vector<std::pair<std::size_t, std::size_t>> layer_phases;
  // The phase of every "add_f16" residual phase, ascending.
  std::vector<std::size_t> residual_add_phases;
  // One static template region per tile (same index as `programs`), named "encoder_layer", with
  // one instance per layer: `layer_phases`.
  std::vector<runtime::StaticTemplateRegion> template_regions;
  // QKV, attention output, MLP up and MLP down projections.
  std::vector<GemmShape> gemms;
  friend bool operator==(const EncoderWorkload&, const EncoderWorkload&) = default;
};

// Generates the encoder. Fails, with the GEMM width chooser's text passed on, or with
// "encoder workload needs at least one layer, tile, token and head",
// "encoder workload has {} tiles but the zelk card has 1472",
// "encoder width {} must be a multiple of 128 and of the head count {}",
// "encoder does not fit tile memory: {} bytes per tile are needed".
[[nodiscard]] runtime::Result<EncoderWorkload> generate_encoder(const EncoderConfig& config = {});

// What `fuse_residual_additions` did.
struct ResidualFusion {
  // Residual additions folded into the LayerNorm after them.
  std::size_t additions = 0;
  // Their "add_f16" commands.
  std::size_t commands = 0;
  // Phases removed from the schedule: each addition's empty exchange and addition phase.
  std::size_t phases_removed = 0;
  friend bool operator==(const ResidualFusion&, const ResidualFusion&) = default;
};

// Defers every residual addition and fuses it into the affine LayerNorm after it, last layer
// first (deferral takes only a terminal addition, so the schedule is cut after each addition in
// turn; the phases a fusion looks at keep their generated numbers). Then everything that names a
// phase follows the removal: live ranges and staging phases, `layer_phases`, the template regions
// and the lowered programs, which lose the removed phases' steps and run the fused commands with
// the residual's address as their second input. `residual_add_phases` is emptied.
//
// After fusion every layer but the first opens with the fused LayerNorm, so each template
// instance starts one phase later and takes in the next layer's fused LayerNorm (the last layer
// the final one): all layers then run from one template.
//
// Fails with the deferral's or the fusion's message, or with
// "phase {} is not a residual add" or "tile {} has no residual address for tensor {}", when the
// workload was changed since it was generated; the workload is then to be discarded.
//
// The lowered programs follow on `threads` threads (0 is taken as 1); the result does not depend
// on the count.
[[nodiscard]] runtime::Result<ResidualFusion> fuse_residual_additions(EncoderWorkload& workload,
                                                                      unsigned threads = 1);

// The exchange plan inputs of one tile, as exchange planning would hand them to the run-table
// and template planners: one plan of EXCHANGE_PLAN_BYTES per position of an exchange within its
// layer (every layer runs the same exchanges, so the same position shares one plan), laid out
// from `plans`; and the lowered rows as the normalized plan rows.
struct ExchangePlanInputs {
  // One per exchange step of the program, in program order.
  std::vector<std::uint32_t> addresses;
  std::vector<std::vector<std::uint32_t>> rows;
  // Bytes of plans laid out from `plans`.
  std::uint32_t bytes = 0;
};
inline constexpr std::uint32_t EXCHANGE_PLAN_BYTES = 16;
[[nodiscard]] ExchangePlanInputs exchange_plan_inputs(const EncoderWorkload& workload,
                                                      std::size_t tile, std::uint32_t plans);

}  // namespace quarn::workload
