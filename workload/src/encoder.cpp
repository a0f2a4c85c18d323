// The reference encoder as a whole: the configuration checks and the four GEMM shapes (each cut
// into output blocks of the width the GEMM width chooser picks for the weights' data type), then
// the workload around the layers: memory in use to the end (kernel constants, the weight window
// or the resident weights), the input rows, the layers, the final LayerNorm and its output rows,
// each tile's highest memory use, and the check that every tile's tensors fit its memory.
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

// Each tile's kernel constants (an initial buffer) and, streamed, its weight window (a host weight
// binding), in use to the end.
void Builder::bind_memory_in_use_to_end() {
  const std::uint16_t tiles = config_.tiles;
  const exchange::Topology topology = exchange::Topology::zelk();
  auto& graph = workload_.graph;
  const TensorId constants = new_tensor();
  const TensorId weights = resident() ? TensorId{} : new_tensor();
  constants_.resize(tiles);
  weights_.resize(tiles);
  package::Binding binding{.name = "weights",
                           .dtype = "f16",
                           .shape = {tiles, WEIGHT_WINDOW_BYTES / F16_BYTES},
                           .slices = {}};
  binding.slices.reserve(resident() ? 0 : tiles);
  graph.initial_buffers.reserve(tiles);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    const std::uint32_t address = row_slot(RowSlot::Constants, t);
    constants_[t] = Placed{constants, address};
    allocate(constants, t, address, CONSTANT_WORDS * 4, 0, LIVE_TO_END);
    if (!resident()) {
      weights_[t] = Placed{weights, slots_.weights};
      allocate(weights, t, slots_.weights, WEIGHT_WINDOW_BYTES, 0, LIVE_TO_END);
    }
    std::vector<std::uint32_t> words(CONSTANT_WORDS);
    for (std::uint32_t i = 0; i < CONSTANT_WORDS; ++i) {
      words[i] = 0x3C000000u | (i << 8) | (t & 0xFF);
    }
    graph.initial_buffers.push_back(
        runtime::InitialBuffer{.tile = t, .address = address, .words = std::move(words)});
    if (resident()) continue;
    binding.slices.push_back(package::RegionSlice{
        .tile = topology.logical_to_physical[t],
        .tile_address = slots_.weights,
        .file_offset = std::uint64_t{t} * WEIGHT_WINDOW_BYTES,
        .size = WEIGHT_WINDOW_BYTES,
    });
  }
  if (!resident()) graph.host_weights.push_back(std::move(binding));
}

// The input rows: the first residual stream, one shard per token-row tile.
void Builder::bind_input() {
  const exchange::Topology topology = exchange::Topology::zelk();
  auto& schedule = workload_.graph.schedule;
  package::Binding input{.name = "patch_embeddings",
                         .dtype = "f16",
                         .shape = {config_.tokens, config_.width},
                         .slices = {}};
  for (std::uint16_t s = 0; s < shards(); ++s) {
    const Placed shard{new_tensor(), row_slot(RowSlot::Residual0, s)};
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
  begin_compute();
  for (std::uint16_t s = 0; s < shards(); ++s) {
    const std::uint32_t address = row_slot(RowSlot::FinalOutput, s);
    allocate(out, s, address, shard_bytes(s), phase(), LIVE_TO_END);
    add_command(s, Placed{out, address}, {stream_.current.pieces[s], constants_[s]},
                runtime::siglip::LAYER_NORM_KERNEL, "row", "post LayerNorm",
                {shard_rows(s), config_.width});
    output.slices.push_back(package::RegionSlice{
        .tile = topology.logical_to_physical[s],
        .tile_address = address,
        .file_offset = std::uint64_t{shard_first_row(s)} * config_.width * F16_BYTES,
        .size = shard_bytes(s),
    });
  }
  stream_read_by(end_compute());
  graph.schedule.layouts.push_back(compiler::Layout{
      .tensor = out, .tiles = {}, .sharding = compiler::Sharding::Rows, .alignment = ALIGNMENT});
  for (std::uint16_t s = 0; s < shards(); ++s) graph.schedule.layouts.back().tiles.push_back(s);
  graph.outputs.push_back(output);
  graph.host_outputs.push_back(std::move(output));
}

std::expected<EncoderWorkload, EncoderError> Builder::build() {
  std::uint64_t streamed_needs = 0;
  if (resident()) {
    assign_work();
    lay_out_resident();
    place_weight_blocks();
    place_weights_and_work();
  } else {
    streamed_needs = lay_out_streamed();
  }
  workload_.config = config_;
  workload_.gemms = gemms_;
  const std::uint16_t tiles = config_.tiles;
  auto& schedule = workload_.graph.schedule;
  schedule.tile_count = tiles;
  workload_.programs.resize(tiles);
  work_peak_.assign(tiles, {0, 0});
  // A step per phase, one more per further exchange epoch, and room for a second wave of calls.
  const std::size_t layer_phases = layer_phase_count(config_);
  std::size_t steps_per_layer = layer_phases + 8;
  for (const GemmShape& gemm : gemms_) steps_per_layer += gemm.inner_blocks();
  for (std::uint16_t t = 0; t < tiles; ++t) {
    workload_.programs[t].tile = t;
    workload_.programs[t].steps.reserve(config_.layers * steps_per_layer + 1);
  }
  schedule.phases.reserve(config_.layers * layer_phases + 1);
  schedule.allocations.reserve(static_cast<std::size_t>(tiles) * (config_.layers * 16 + 4));

  bind_memory_in_use_to_end();
  if (resident()) bind_resident_weights();
  bind_input();
  for (layer_ = 0; layer_ < config_.layers; ++layer_) {
    if (resident()) {
      resident_layer();
    } else {
      streamed_layer();
    }
  }
  // Every layer runs the same steps on a tile, so one template serves all of them.
  workload_.template_regions.assign(
      tiles, runtime::StaticTemplateRegion{.name = LAYER_TEMPLATE,
                                           .phase_instances = workload_.layer_phases});
  final_layer_norm();

  // Each tile's highest use: the top of the stack of slots it touches.
  for (const compiler::Allocation& a : schedule.allocations) {
    auto& peak = schedule.peak_sram[a.tile];
    peak = std::max(peak, a.address + a.size - package::TILE_MEMORY_BASE);
  }
  if (resident()) {
    if (auto shortage = weight_shortage()) return std::unexpected(std::move(*shortage));
  } else if (streamed_needs > package::TILE_MEMORY_SIZE) {
    // Every tile has the same slots; tile 0 stands for all of them.
    auto shortage =
        describe_memory_shortage(workload_.graph, 0, std::nullopt, "its tensors", streamed_needs,
                                 package::TILE_MEMORY_SIZE, workload_.layer_phases);
    if (!shortage) return std::unexpected(EncoderError(std::move(shortage.error())));
    return std::unexpected(EncoderError(std::move(*shortage)));
  }
  return std::move(workload_);
}

}  // namespace detail

namespace {

// The four GEMM shapes of `config`, each with the output block width chosen for its data type
// and, with resident weights, the tile its blocks start at: the QKV, output and down projections'
// blocks from the first tile, the up projection's and attention's after the stream's tiles, so
// that the tiles with a third wave of up blocks are tiles with an attention task as well (both
// use the work area, in turn), not the stream's.
runtime::Result<std::vector<GemmShape>> gemm_shapes(const EncoderConfig& config) {
  using support::format;
  if (config.layers == 0 || config.tiles == 0 || config.tokens == 0 || config.heads == 0) {
    return runtime::fail("encoder workload needs at least one layer, tile, token and head");
  }
  if (config.tiles > exchange::ZELK_TILE_COUNT) {
    return runtime::fail(format("encoder workload has {} tiles but the zelk card has {}",
                                config.tiles, exchange::ZELK_TILE_COUNT));
  }
  if (config.width % GEMM_INNER_BLOCK_COLUMNS != 0 || config.width % config.heads != 0) {
    return runtime::fail(
        format("encoder width {} must be a multiple of 128 and of the head count {}", config.width,
               config.heads));
  }
  const std::uint32_t mlp = (std::uint32_t{config.mlp_width} + GEMM_INNER_BLOCK_COLUMNS - 1) /
                            GEMM_INNER_BLOCK_COLUMNS * GEMM_INNER_BLOCK_COLUMNS;
  const auto mlp_columns = support::checked_narrow<std::uint16_t>(mlp);
  if (!mlp_columns) return runtime::fail(std::string(support::INTEGRAL_CONVERSION_MESSAGE));
  const auto qkv_columns = support::checked_narrow<std::uint16_t>(std::uint32_t{config.width} * 3);
  if (!qkv_columns) return runtime::fail(std::string(support::INTEGRAL_CONVERSION_MESSAGE));

  const bool resident = config.weights != WeightsMode::Streamed;
  const compiler::GemmDataType data_type =
      config.weights == WeightsMode::F143 ? compiler::GemmDataType{compiler::GemmDataType::F8F143{}}
                                          : compiler::GemmDataType{compiler::GemmDataType::F16{}};
  const auto after_stream =
      static_cast<std::uint16_t>(std::min(config.tokens, config.tiles) % config.tiles);
  const struct {
    const char* label;
    std::uint16_t columns;
    std::uint16_t inner;
    std::uint16_t first_tile;
  } shapes[detail::GEMM_COUNT] = {
      {"qkv projection", *qkv_columns, config.width, 0},
      {"attention output projection", config.width, config.width, 0},
      {"MLP up projection", *mlp_columns, config.width, after_stream},
      {"MLP down projection", config.width, *mlp_columns, 0},
  };
  std::vector<GemmShape> gemms;
  for (const auto& shape : shapes) {
    QUARN_TRY_ASSIGN(const std::uint16_t width,
                     runtime::siglip::choose_gemm_output_block_columns(
                         config.tokens, GEMM_ROW_BLOCK_ROWS, GEMM_INNER_BLOCK_COLUMNS,
                         shape.columns, config.tiles, data_type, 0));
    GemmShape gemm{.label = shape.label,
                   .rows = config.tokens,
                   .columns = shape.columns,
                   .inner = shape.inner,
                   .output_block_columns = width,
                   .blocks = 0,
                   .data_type = data_type,
                   .first_tile = resident ? shape.first_tile : std::uint16_t{0}};
    gemm.blocks = gemm.row_blocks() * gemm.column_blocks();
    gemms.push_back(std::move(gemm));
  }
  return gemms;
}

}  // namespace

std::string_view to_string(WeightsMode mode) {
  switch (mode) {
    case WeightsMode::F143:
      return "f143";
    case WeightsMode::Streamed:
      return "streamed";
    case WeightsMode::F16:
      break;
  }
  return "f16";
}

std::optional<WeightsMode> weights_mode_from_string(std::string_view text) {
  for (const WeightsMode mode : {WeightsMode::F143, WeightsMode::Streamed, WeightsMode::F16}) {
    if (text == to_string(mode)) return mode;
  }
  return std::nullopt;
}

std::size_t layer_phase_count(const EncoderConfig& config) {
  const auto gemms = gemm_shapes(config);
  if (!gemms) return 0;
  const auto& out = (*gemms)[detail::index(detail::Gemm::AttentionOutput)];
  std::size_t phases = 18 + 2 * std::size_t{out.inner_blocks()};
  if (config.weights == WeightsMode::Streamed) return phases;
  // The exchange before attention and every further wave of attention; every further round of
  // the other GEMMs.
  const auto& qkv = (*gemms)[detail::index(detail::Gemm::Qkv)];
  const std::size_t tasks = std::size_t{config.heads} * qkv.row_blocks();
  phases += 1 + 2 * ((tasks + config.tiles - 1) / config.tiles - 1);
  for (const detail::Gemm g : {detail::Gemm::Qkv, detail::Gemm::MlpUp, detail::Gemm::MlpDown}) {
    phases +=
        2 * (detail::resident_rounds((*gemms)[detail::index(g)], config.tiles, false).size() - 1);
  }
  return phases;
}

std::expected<EncoderWorkload, EncoderError> generate_encoder(const EncoderConfig& config) {
  QUARN_TRY_ASSIGN(auto gemms, gemm_shapes(config));
  return detail::Builder(config, std::move(gemms)).build();
}

}  // namespace quarn::workload
