// A reference vision-transformer encoder, compiled for the zelk card: what the compiler hands
// over for a real model, made deterministically so that the library can be run and measured on a
// workload of the size it exists for.
//
//   auto workload = quarn::workload::generate_encoder();   // 27 layers on 1472 tiles, F143 weights
//   auto small = quarn::workload::generate_encoder({.layers = 2, .tiles = 16, .tokens = 32,
//                                                   .weights = WeightsMode::Streamed});
//
// The residual stream is split by token rows over the first min(tokens, tiles) tiles. Each layer
// runs an affine LayerNorm, the QKV projection (an exchange, then the GEMM), attention, the output
// projection, a gather of the output rows onto the stream's tiles, an exchange that moves nothing
// and an "add_f16" residual phase; then the same again for the MLP (LayerNorm, up projection, GELU
// in place, down projection, gather, empty exchange, "add_f16"). The schedule ends with the final
// affine LayerNorm, so every residual addition is followed by an affine LayerNorm that it can be
// fused into. The output projection accumulates one inner block at a time: an exchange of one
// block, then the same argument-free accumulate call, once per block, which is the shape that
// exchange/compute run tables replace by a loop.
//
// Weights (`WeightsMode`). Resident (F143, the default, or F16): each GEMM's weights are cut into
// weight blocks of GEMM_INNER_BLOCK_COLUMNS rows by the output block width (one exchange transfer
// each, with their F143 scales), and every block lives, to the end, on one of the tiles that
// compute output blocks of its columns: each tile holds weight slices of the output blocks it
// computes, as evenly as the tiles' room allows. A GEMM's exchange brings every computing tile the
// weight blocks of its columns from the tiles holding them, and its input rows (in the GEMM's data
// type) from the tiles that made them; attention gathers a head's keys and values of every token
// and a block's queries onto the tile of each block of query rows. The schedule lists one
// transfer per receiving tile and exchange phase, its first weight block (or queries); the
// phase's other epochs bring the rest the same way. Streamed: the reference layout from before
// weights were resident, kept for comparison: weight blocks stream from the host through a 16 KiB
// window on every tile.
//
// Tile memory, as the compiler lays it out. Streamed: exchange staging buffers from the bottom of
// tile memory; [0x58000, TRANSIENT_BASE) left for kernel code (the compiler's estimate: two memory
// elements); transient tensors from TRANSIENT_BASE up; memory in use to the end at the top.
// Resident: [0x4C000, 0x50000) left to the static data and plans placed after the compiler; the
// small tensors (exchange buffers of the token rows and of the output projection, constants, the
// stream's rows, accumulators, attention outputs) in [0x50000, 0x58000), and above
// TRANSIENT_BASE when that is full; at the top the weights and, right below them, the work area
// that each GEMM's or attention's staged inputs and scratch take in turn. The stream's tiles run
// the token-row kernels as well and so need more code: there the output projection's
// accumulators take the memory element at TRANSIENT_BASE and nothing relocation cannot move comes
// below the next one. A tile whose measured code needs more than the estimate has transient
// tensors in its way, which relocation moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn/compiler/gemm.hpp"
#include "quarn/compiler/lowered.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/runtime/error.hpp"
#include "quarn/runtime/executable_graph.hpp"
#include "quarn/runtime/static_codegen/planner.hpp"
#include "quarn/workload/memory_shortage.hpp"

namespace quarn::workload {

// Where the encoder's GEMM weights live.
enum class WeightsMode : std::uint8_t {
  // Resident in the 8-bit F143 format: one byte per weight and one scale byte per
  // F143_SCALE_BLOCK weights. The GEMMs run on F143 data and weights.
  F143,
  // Streamed from the host through a 16 KiB window on every tile, in 16-bit floats.
  Streamed,
  // Resident in 16-bit floats: twice the bytes of F143, more than the card holds.
  F16,
};

// "f143", "streamed", "f16".
[[nodiscard]] std::string_view to_string(WeightsMode mode);
// The mode `to_string` names, or nothing.
[[nodiscard]] std::optional<WeightsMode> weights_mode_from_string(std::string_view text);

// Weights per F143 block scale: one scale for each run of this many weights of a weight block, so
// that a weight block of 128 x 128 weights and its scales (16,512 bytes) travel in one transfer.
inline constexpr std::uint32_t F143_SCALE_BLOCK = 128;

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
  WeightsMode weights = WeightsMode::F143;
  friend bool operator==(const EncoderConfig&, const EncoderConfig&) = default;
};

// Where the compiler starts placing transient tensors, above its estimate of the kernel code.
inline constexpr std::uint32_t TRANSIENT_BASE = 0x60000;

// The phases of one layer: 20, plus two for every inner block of the output projection after the
// first (its exchange and accumulate call are a phase each); with resident weights one more for
// the exchange before attention, two for every further wave of attention (a tile with several
// attention tasks runs them one per wave), and two for every round of a GEMM after its first (a
// GEMM whose inputs would take more than RESIDENT_ROUND_BYTES on a tile is staged in rounds). 0
// for a configuration that cannot be generated.
[[nodiscard]] std::size_t layer_phase_count(const EncoderConfig& config);

// The name of the per-layer static template region.
inline constexpr char LAYER_TEMPLATE[] = "encoder_layer";

// The rows of every GEMM output block and the inner block of every weight transfer.
inline constexpr std::uint16_t GEMM_ROW_BLOCK_ROWS = 16;
inline constexpr std::uint16_t GEMM_INNER_BLOCK_COLUMNS = 128;

// With resident weights, the most bytes a tile's staged inputs of a GEMM (weight blocks and input
// rows) take in one round; a GEMM whose inputs take more runs in rounds of fewer inner blocks.
inline constexpr std::uint32_t RESIDENT_ROUND_BYTES = 0x38000;

// One of a layer's four GEMMs as it was cut into output blocks.
struct GemmShape {
  std::string label;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  // The inner (reduction) dimension.
  std::uint16_t inner = 0;
  // From `runtime::siglip::choose_gemm_output_block_columns`, given `data_type`.
  std::uint16_t output_block_columns = 0;
  // Output blocks, numbered row-major; block b runs on tile (b + first_tile) % tiles in wave
  // b / tiles. The tiles computing one column's blocks are thus spread over the card.
  std::uint32_t blocks = 0;
  // The data and weight type the width was chosen for and the blocks run on.
  compiler::GemmDataType data_type = compiler::GemmDataType::F16{};
  std::uint16_t first_tile = 0;

  [[nodiscard]] std::uint32_t row_blocks() const {
    return (std::uint32_t{rows} + GEMM_ROW_BLOCK_ROWS - 1) / GEMM_ROW_BLOCK_ROWS;
  }
  [[nodiscard]] std::uint32_t column_blocks() const {
    return output_block_columns == 0 ? 0 : columns / output_block_columns;
  }
  [[nodiscard]] std::uint32_t inner_blocks() const { return inner / GEMM_INNER_BLOCK_COLUMNS; }
  [[nodiscard]] std::uint32_t block_row(std::uint32_t block) const {
    return block / column_blocks();
  }
  [[nodiscard]] std::uint32_t block_column(std::uint32_t block) const {
    return block % column_blocks();
  }
  [[nodiscard]] std::uint16_t block_tile(std::uint32_t block, std::uint16_t tiles) const {
    return static_cast<std::uint16_t>((std::uint64_t{block} + first_tile) % tiles);
  }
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
  // With resident weights, the layer and the GEMM (index into `gemms`) of each host weight
  // binding, in binding order; each binding's slices hold whole weight blocks. Empty when
  // streamed.
  std::vector<std::pair<std::size_t, std::size_t>> weight_bindings;
  friend bool operator==(const EncoderWorkload&, const EncoderWorkload&) = default;
};

// Why the encoder could not be generated: the message, and when a tile's tensors do not fit its
// memory, the shortage (whose text is the message).
struct EncoderError {
  std::string message;
  std::optional<MemoryShortage> shortage;
  EncoderError(std::string text) : message(std::move(text)) {}  // NOLINT: converts like a text
  EncoderError(runtime::RuntimeError error) : message(std::move(error.message)) {}  // NOLINT
  explicit EncoderError(MemoryShortage lack)
      : message(to_string(lack)), shortage(std::move(lack)) {}
};

// Generates the encoder. Fails, with the GEMM width chooser's text passed on, or with
// "encoder workload needs at least one layer, tile, token and head",
// "encoder workload has {} tiles but the zelk card has 1472",
// "encoder width {} must be a multiple of 128 and of the head count {}", or, when the tensors of
// a tile do not fit its memory, with the shortage of the lowest such tile (`to_string` of it).
[[nodiscard]] std::expected<EncoderWorkload, EncoderError> generate_encoder(
    const EncoderConfig& config = {});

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
