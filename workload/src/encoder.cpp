// The reference encoder as a whole: the configuration checks and the four GEMM shapes (each cut
// into output blocks of the width the GEMM width chooser picks), then the workload around the
// layers: memory in use to the end (kernel constants, the weight window), the input rows, the
// layers, the final LayerNorm and its output rows, and each tile's highest memory use.
#include "quarn/workload/encoder.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "encoder_builder.hpp"
#include "quarn/compiler/gemm.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/package/tile_memory.hpp"
#include "quarn/runtime/siglip/gemm_width.hpp"
#include "quarn/runtime/siglip/residual_fusion.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/narrow.hpp"
#include "quarn/support/try.hpp"

namespace quarn::workload {

namespace detail {

using compiler::LIVE_TO_END;
using compiler::TensorId;

// Each tile's kernel constants (an initial buffer) and weight window (a host weight binding),
// in use to the end.
void Builder::bind_memory_in_use_to_end() {
  // Tile numbers here are logical; the zelk topology maps each one to the physical tile that the
  // host bindings name.
  const std::uint16_t tiles = config_.tiles;
  const exchange::Topology topology = exchange::Topology::zelk();
  auto& graph = workload_.graph;
  const TensorId constants = new_tensor();
  const TensorId weights = new_tensor();
  // Indexed by tile, so later commands can name their tile's constants and weight window
  // (constants_[s] in final_layer_norm, weights_[tile] in streamed_gemm).
  constants_.resize(tiles);
  weights_.resize(tiles);
  package::Binding binding{.name = "weights",
                           .dtype = "f16",
                           .shape = {tiles, WEIGHT_WINDOW_BYTES / F16_BYTES},
                           .slices = {}};
  binding.slices.reserve(tiles);
  graph.initial_buffers.reserve(tiles);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    constants_[t] = Placed{constants, slots_.constants};
    weights_[t] = Placed{weights, slots_.weights};
    // 64 words of 4 bytes give 256 bytes per tile, live from phase 0 with no end.
    allocate(constants, t, slots_.constants, CONSTANT_WORDS * 4, 0, LIVE_TO_END);
    allocate(weights, t, slots_.weights, WEIGHT_WINDOW_BYTES, 0, LIVE_TO_END);
    std::vector<std::uint32_t> words(CONSTANT_WORDS);
    for (std::uint32_t i = 0; i < CONSTANT_WORDS; ++i) {
      // Each word joins a fixed high part, its index shifted left by 8, and the low byte of the
      // tile number, so the words differ by index and by tile (tiles up to 255).
      words[i] = 0x3C000000u | (i << 8) | (t & 0xFF);
    }
    graph.initial_buffers.push_back(
        runtime::InitialBuffer{.tile = t, .address = slots_.constants, .words = std::move(words)});
    // Tile t reads its own window of the weights file. With 16384-byte windows, tile 2 starts at
    // offset 32768, which matches the binding's shape of 8192 f16 values per tile.
    binding.slices.push_back(package::RegionSlice{
        .tile = topology.logical_to_physical[t],
        .tile_address = slots_.weights,
        .file_offset = std::uint64_t{t} * WEIGHT_WINDOW_BYTES,
        .size = WEIGHT_WINDOW_BYTES,
    });
  }
  graph.host_weights.push_back(std::move(binding));
}

// The input rows: the first residual stream, one shard per token-row tile.
void Builder::bind_input() {
  const exchange::Topology topology = exchange::Topology::zelk();
  auto& schedule = workload_.graph.schedule;
  package::Binding input{.name = "patch_embeddings",
                         .dtype = "f16",
                         .shape = {config_.tokens, config_.width},
                         .slices = {}};
  // shards() is min(tokens, tiles), and shard s covers rows s*tokens/shards up to the next shard's
  // start. For example, 10 tokens on 4 tiles give first rows 0, 2, 5, 7, 10, so the shards hold 2,
  // 3, 2 and 3 rows.
  for (std::uint16_t s = 0; s < shards(); ++s) {
    const Placed shard{new_tensor(), slots_.residual[0]};
    stream_.current.pieces.push_back(shard);
    stream_.current.allocations.push_back(
        allocate(shard.tensor, s, shard.address, shard_bytes(s), 0, 1));
    schedule.layouts.push_back(compiler::Layout{.tensor = shard.tensor,
                                                .tiles = {s},
                                                .sharding = compiler::Sharding::Rows,
                                                .alignment = ALIGNMENT});
    input.slices.push_back(package::RegionSlice{
        .tile = topology.logical_to_physical[s],
        .tile_address = shard.address,
        .file_offset = std::uint64_t{shard_first_row(s)} * config_.width * F16_BYTES,
        .size = shard_bytes(s),
    });
  }
  workload_.graph.host_inputs.push_back(std::move(input));
}

// The final LayerNorm writes the output rows, kept to the end for the host.
void Builder::final_layer_norm() {
  const exchange::Topology topology = exchange::Topology::zelk();
  auto& graph = workload_.graph;
  const TensorId out = new_tensor();
  package::Binding output{.name = "last_hidden_state",
                          .dtype = "f16",
                          .shape = {config_.tokens, config_.width},
                          .slices = {}};
  // begin_compute clears the pending commands. The allocation below starts at phase(), which is
  // the index of the phase end_compute emits.
  begin_compute();
  for (std::uint16_t s = 0; s < shards(); ++s) {
    allocate(out, s, slots_.final_output, shard_bytes(s), phase(), LIVE_TO_END);
    // Reads the last residual sum's shard and the tile's constants, which were bound at the start.
    add_command(s, Placed{out, slots_.final_output}, {stream_.current.pieces[s], constants_[s]},
                runtime::siglip::LAYER_NORM_KERNEL, "row", "post LayerNorm",
                {shard_rows(s), config_.width});
    output.slices.push_back(package::RegionSlice{
        .tile = topology.logical_to_physical[s],
        .tile_address = slots_.final_output,
        .file_offset = std::uint64_t{shard_first_row(s)} * config_.width * F16_BYTES,
        .size = shard_bytes(s),
    });
  }
  // The stream's shards, and any addition source still open, stay live through this phase and no
  // further.
  stream_read_by(end_compute());
  graph.schedule.layouts.push_back(compiler::Layout{
      .tensor = out, .tiles = {}, .sharding = compiler::Sharding::Rows, .alignment = ALIGNMENT});
  // One row-sharded layout spans every shard tile, from 0 to shards()-1.
  for (std::uint16_t s = 0; s < shards(); ++s) graph.schedule.layouts.back().tiles.push_back(s);
  // The binding is copied into outputs before it is moved into host_outputs. Swapping these two
  // lines would leave outputs with a moved-from binding.
  graph.outputs.push_back(output);
  graph.host_outputs.push_back(std::move(output));
}

runtime::Result<EncoderWorkload> Builder::build() {
  // The slot addresses in slots_ come from this layout, so it must succeed before anything below
  // allocates.
  QUARN_TRY(lay_out_memory());
  workload_.config = config_;
  workload_.gemms = gemms_;
  const std::uint16_t tiles = config_.tiles;
  auto& schedule = workload_.graph.schedule;
  schedule.tile_count = tiles;
  workload_.programs.resize(tiles);
  // A step per phase, one more per further exchange epoch, and room for a second wave of calls.
  const std::size_t layer_phases = layer_phase_count(config_);
  // Example: for width 768 and MLP width 3072, layer_phases is 18+2*6=30. The inner blocks add
  // 6+6+6+24=42, which gives 30+8+42=80 steps per layer. These figures only reserve capacity.
  std::size_t steps_per_layer = layer_phases + 8;
  for (const GemmShape& gemm : gemms_) steps_per_layer += gemm.inner / GEMM_INNER_BLOCK_COLUMNS;
  for (std::uint16_t t = 0; t < tiles; ++t) {
    workload_.programs[t].tile = t;
    // The extra step is for the final LayerNorm.
    workload_.programs[t].steps.reserve(config_.layers * steps_per_layer + 1);
  }
  schedule.phases.reserve(config_.layers * layer_phases + 1);
  schedule.allocations.reserve(static_cast<std::size_t>(tiles) * (config_.layers * 16 + 4));

  // The order is fixed: the long-lived memory and the input stream must exist before the first
  // layer reads them.
  bind_memory_in_use_to_end();
  bind_input();
  for (std::size_t l = 0; l < config_.layers; ++l) layer();
  // Every layer runs the same steps on a tile, so one template serves all of them.
  workload_.template_regions.assign(
      tiles, runtime::StaticTemplateRegion{.name = LAYER_TEMPLATE,
                                           .phase_instances = workload_.layer_phases});
  final_layer_norm();

  // Each tile's highest use: the top of the stack of slots it touches.
  for (const compiler::Allocation& a : schedule.allocations) {
    auto& peak = schedule.peak_sram[a.tile];
    // The peak is measured from TILE_MEMORY_BASE. For example, an allocation at base+4096 of 256
    // bytes raises the tile's peak to at least 4352.
    peak = std::max(peak, a.address + a.size - package::TILE_MEMORY_BASE);
  }
  return std::move(workload_);
}

}  // namespace detail

std::size_t layer_phase_count(const EncoderConfig& config) {
  // Example: width 768 gives 18 + 2*(768/128) = 30 phases per layer.
  return 18 + 2 * (std::size_t{config.width} / GEMM_INNER_BLOCK_COLUMNS);
}

runtime::Result<EncoderWorkload> generate_encoder(const EncoderConfig& config) {
  using support::format;
  // Zero heads would make the width check below divide by zero.
  if (config.layers == 0 || config.tiles == 0 || config.tokens == 0 || config.heads == 0) {
    return runtime::fail("encoder workload needs at least one layer, tile, token and head");
  }
  // Beyond this count, the topology's logical-to-physical table has no entry for a tile.
  if (config.tiles > exchange::ZELK_TILE_COUNT) {
    return runtime::fail(format("encoder workload has {} tiles but the zelk card has {}",
                                config.tiles, exchange::ZELK_TILE_COUNT));
  }
  // Width must split into whole 128-column inner blocks and into whole head columns (width /
  // heads).
  if (config.width % GEMM_INNER_BLOCK_COLUMNS != 0 || config.width % config.heads != 0) {
    return runtime::fail(
        format("encoder width {} must be a multiple of 128 and of the head count {}", config.width,
               config.heads));
  }
  // The MLP width is rounded up to a whole inner block; for example, 3000 becomes 3072.
  const std::uint32_t mlp = (std::uint32_t{config.mlp_width} + GEMM_INNER_BLOCK_COLUMNS - 1) /
                            GEMM_INNER_BLOCK_COLUMNS * GEMM_INNER_BLOCK_COLUMNS;
  const auto mlp_columns = support::checked_narrow<std::uint16_t>(mlp);
  if (!mlp_columns) return runtime::fail(std::string(support::INTEGRAL_CONVERSION_MESSAGE));
  // The QKV output has 3*width columns and must fit 16 bits. Width 768 gives 2304, while width
  // 21888 gives 65664, which fails.
  const auto qkv_columns = support::checked_narrow<std::uint16_t>(std::uint32_t{config.width} * 3);
  if (!qkv_columns) return runtime::fail(std::string(support::INTEGRAL_CONVERSION_MESSAGE));

  const struct {
    const char* label;
    std::uint16_t columns;
    std::uint16_t inner;
  } shapes[detail::GEMM_COUNT] = {
      {"qkv projection", *qkv_columns, config.width},
      {"attention output projection", config.width, config.width},
      {"MLP up projection", *mlp_columns, config.width},
      {"MLP down projection", config.width, *mlp_columns},
  };
  // This is ceiling division, so a token count one past a multiple of the block rows gets an extra
  // partial row block.
  const std::uint32_t row_blocks = (config.tokens + GEMM_ROW_BLOCK_ROWS - 1) / GEMM_ROW_BLOCK_ROWS;
  std::vector<GemmShape> gemms;
  for (const auto& shape : shapes) {
    // A failure from the width chooser returns at once as this function's result.
    QUARN_TRY_ASSIGN(const std::uint16_t width,
                     runtime::siglip::choose_gemm_output_block_columns(
                         config.tokens, GEMM_ROW_BLOCK_ROWS, GEMM_INNER_BLOCK_COLUMNS,
                         shape.columns, config.tiles, compiler::GemmDataType::F16{}, 0));
    // For example, 3 row blocks and 2304 columns cut 256 wide give 3*9=27 blocks.
    gemms.push_back(GemmShape{
        .label = shape.label,
        .rows = config.tokens,
        .columns = shape.columns,
        .inner = shape.inner,
        .output_block_columns = width,
        .blocks = row_blocks * (shape.columns / width),
    });
  }
  return detail::Builder(config, std::move(gemms)).build();
}

}  // namespace quarn::workload
