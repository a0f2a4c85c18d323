// The parts of an encoder layer that both layouts share (LayerNorm, GELU, the gather of a GEMM's
// rows onto the residual stream's tiles, the residual addition) and the streamed layer, whose
// GEMMs stream their weight blocks from the host and whose attention runs in place on the QKV
// blocks: LayerNorm, the QKV GEMM, attention, the output projection, gather and addition; then the
// same for the MLP (LayerNorm, up projection, GELU in place, down projection, gather, addition).
//
// Live ranges are not computed ahead: an activation's allocation stays open until the phase that
// last reads it is emitted. A GEMM's blocks and the other activations stay live through the
// exchange after them, which moves them on (the QKV blocks through the attention that reads them
// in place); the residual stream through the LayerNorm that reads it, directly or, once the
// residual addition before that LayerNorm is fused into it, as the addition's source.
#include <algorithm>
#include <utility>

#include "encoder_builder.hpp"
#include "quarn/runtime/siglip/residual_fusion.hpp"

namespace quarn::workload::detail {

using compiler::AllocationKind;
using compiler::KernelCommandHandle;
using compiler::LoweredComputeCommand;
using compiler::OpId;
using compiler::TensorId;

// A GEMM and the exchange of its weight blocks; the result holds one accumulator per output
// block, in block order, each live from the GEMM's first compute phase on.
//
// Whole: one exchange phase with one epoch per inner block, then one phase in which each block's
// call takes the inner block count as its argument and loops over the staged blocks itself.
// Per inner block: an exchange phase of one epoch and an accumulate phase, once per inner block;
// every accumulate phase runs the same argument-free calls (the same command records).
Produced Builder::streamed_gemm(Gemm g, bool per_inner_block) {
  const GemmShape& gemm = shape(g);
  const std::size_t inner_blocks = gemm.inner / GEMM_INNER_BLOCK_COLUMNS;
  const std::size_t rounds = per_inner_block ? inner_blocks : 1;
  const std::size_t epochs = per_inner_block ? 1 : inner_blocks;
  const std::size_t first_exchange = phase();
  const TensorId stage = new_tensor();
  const auto busy = static_cast<std::uint16_t>(std::min<std::uint32_t>(gemm.blocks, config_.tiles));
  std::vector<compiler::Transfer> transfers;
  std::vector<std::size_t> staging;
  transfers.reserve(busy);
  for (std::uint16_t t = 0; t < busy; ++t) {
    staging.push_back(allocate(stage, t, slots_.weight_staging, stage_bytes(g), first_exchange,
                               first_exchange + 1,
                               AllocationKind::ExchangeStaging{.phase = first_exchange}));
    transfers.push_back(compiler::Transfer{
        .source_tile = static_cast<std::uint16_t>((t + 1u) % config_.tiles),
        .destination_tile = t,
        .tensor = stage,
        .bytes = stage_bytes(g),
        .staging_address = slots_.weight_staging,
    });
  }

  const std::uint32_t slot = slots_.block(output_slot(g));
  std::vector<TensorId> wave_tensors(waves(g));
  for (auto& tensor : wave_tensors) tensor = new_tensor();
  Produced outputs;
  outputs.pieces.reserve(gemm.blocks);
  outputs.allocations.reserve(gemm.blocks);
  std::vector<std::pair<std::uint16_t, LoweredComputeCommand>> calls;
  std::vector<KernelCommandHandle> commands;
  std::size_t last_compute = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    // Each round's exchange takes a copy of the transfers; the last takes them.
    exchange(
        round + 1 < rounds ? transfers : std::move(transfers),  // NOLINT(bugprone-use-after-move)
        weight_rows(g), epochs);
    if (round > 0) {
      // The same calls again, in this phase.
      last_compute = repeat_compute(calls, commands);
      continue;
    }
    const std::size_t c = phase();
    begin_compute();
    for (std::uint32_t b = 0; b < gemm.blocks; ++b) {
      const std::uint16_t tile = gemm.block_tile(b, config_.tiles);
      const std::uint32_t wave = b / config_.tiles;
      const Placed out{wave_tensors[wave], slot + wave * block_bytes(g)};
      outputs.allocations.push_back(
          allocate(out.tensor, tile, out.address, block_bytes(g), c, c + 1));
      std::vector<std::uint32_t> arguments;
      if (!per_inner_block) arguments.push_back(static_cast<std::uint32_t>(inner_blocks));
      add_command(tile, out, {Placed{stage, slots_.weight_staging}, weights_[tile]},
                  "gemm_f16_accumulate", "inner-block", gemm.label.c_str(),
                  {GEMM_ROW_BLOCK_ROWS, GEMM_INNER_BLOCK_COLUMNS, gemm.output_block_columns},
                  std::move(arguments), std::pair{gemm.block_row(b), gemm.block_column(b)});
      outputs.pieces.push_back(out);
    }
    if (rounds > 1) {
      calls = pending_;
      commands = pending_commands_;
    }
    last_compute = end_compute();
  }
  live_through(staging, last_compute);
  return outputs;
}

void Builder::stream_read_by(std::size_t p) {
  live_through(stream_.current.allocations, p);
  live_through(stream_.added.allocations, p);
  stream_.added = {};
}

// A token-row phase: one command per shard, reading the stream and the tile's constants.
Produced Builder::layer_norm(const char* label) {
  const TensorId out = new_tensor();
  Produced normalized;
  begin_compute();
  for (std::uint16_t s = 0; s < shards(); ++s) {
    const Placed piece{out, row_slot(RowSlot::LayerNorm, s)};
    normalized.allocations.push_back(
        allocate(out, s, piece.address, shard_bytes(s), phase(), phase() + 1));
    normalized.pieces.push_back(piece);
    add_command(s, piece, {stream_.current.pieces[s], constants_[s]},
                runtime::siglip::LAYER_NORM_KERNEL, "row", label, {shard_rows(s), config_.width});
  }
  stream_read_by(end_compute());
  live_through_next_exchange(normalized.allocations);
  return normalized;
}

// Attention on the QKV blocks, in place on their tiles: one block of output per QKV block.
Produced Builder::attention_in_place(const Produced& qkv) {
  const GemmShape& gemm = shape(Gemm::Qkv);
  const std::size_t p = phase();
  const std::uint32_t slot = slots_.block(BlockSlot::Attention);
  std::vector<TensorId> tensors(waves(Gemm::Qkv));
  for (auto& tensor : tensors) tensor = new_tensor();
  Produced attended;
  begin_compute();
  for (std::uint32_t b = 0; b < gemm.blocks; ++b) {
    const std::uint16_t tile = gemm.block_tile(b, config_.tiles);
    const std::uint32_t wave = b / config_.tiles;
    const Placed out{tensors[wave], slot + wave * block_bytes(Gemm::Qkv)};
    attended.allocations.push_back(
        allocate(out.tensor, tile, out.address, block_bytes(Gemm::Qkv), p, p + 1));
    add_command(tile, out, {qkv.pieces[b]}, "attention_f16", "head-block", "self-attention",
                {GEMM_ROW_BLOCK_ROWS, gemm.output_block_columns}, {config_.heads});
    attended.pieces.push_back(out);
  }
  live_through(qkv.allocations, end_compute());
  live_through_next_exchange(attended.allocations);
  return attended;
}

// GELU in place on the MLP up blocks: each output aliases its input.
Produced Builder::gelu(const Produced& up) {
  const GemmShape& gemm = shape(Gemm::MlpUp);
  const std::size_t p = phase();
  std::vector<TensorId> tensors(waves(Gemm::MlpUp));
  for (auto& tensor : tensors) tensor = new_tensor();
  Produced activated;
  begin_compute();
  for (std::uint32_t b = 0; b < gemm.blocks; ++b) {
    const std::uint16_t tile = gemm.block_tile(b, config_.tiles);
    const std::uint32_t wave = b / config_.tiles;
    const Placed out{tensors[wave], up.pieces[b].address};
    activated.allocations.push_back(
        allocate(out.tensor, tile, out.address, block_bytes(Gemm::MlpUp), p, p + 1,
                 AllocationKind::HomeAlias{.source = up.pieces[b].tensor}));
    add_command(tile, out, {up.pieces[b]}, "gelu_f16", "in-place", "MLP activation",
                {GEMM_ROW_BLOCK_ROWS, gemm.output_block_columns});
    activated.pieces.push_back(out);
  }
  end_compute();
  live_through_next_exchange(activated.allocations);
  return activated;
}

// Gather of `source`'s output rows onto the stream's tiles, then the gathered rows' new tensors.
// Streamed, each shard's rows come from the tile `shards` further on; resident, from the tile of
// the first block of their row.
Produced Builder::gather(RowSet rows, Gemm source, RowSlot slot, const char* label) {
  const std::uint16_t n = shards();
  const GemmShape& gemm = shape(source);
  const TensorId stage = new_tensor();
  const std::size_t x = phase();
  std::vector<compiler::Transfer> transfers;
  std::vector<std::size_t> staging;
  transfers.reserve(n);
  for (std::uint16_t s = 0; s < n; ++s) {
    const std::uint32_t address = row_slot(RowSlot::GatherStaging, s);
    staging.push_back(allocate(stage, s, address, shard_bytes(s), x, x + 1,
                               AllocationKind::ExchangeStaging{.phase = x}));
    const std::uint32_t first_block =
        shard_first_row(s) / GEMM_ROW_BLOCK_ROWS * gemm.column_blocks();
    transfers.push_back(compiler::Transfer{
        .source_tile = resident() ? gemm.block_tile(first_block, config_.tiles)
                                  : static_cast<std::uint16_t>((s + n) % config_.tiles),
        .destination_tile = s,
        .tensor = stage,
        .bytes = shard_bytes(s),
        .staging_address = address,
    });
  }
  exchange(std::move(transfers), rows, 1);
  Produced gathered;
  begin_compute();
  for (std::uint16_t s = 0; s < n; ++s) {
    const Placed piece{new_tensor(), row_slot(slot, s)};
    gathered.allocations.push_back(
        allocate(piece.tensor, s, piece.address, shard_bytes(s), phase(), phase() + 1));
    add_command(s, piece, {Placed{stage, row_slot(RowSlot::GatherStaging, s)}}, "gather_rows_f16",
                "row", label, {shard_rows(s), config_.width});
    gathered.pieces.push_back(piece);
  }
  live_through(staging, end_compute());
  return gathered;
}

// The residual addition: an exchange that moves nothing, then "add_f16" of the stream into `sum`
// in place; `sum` becomes the stream.
void Builder::residual_add(Produced sum, const char* label) {
  exchange({}, RowSet::ResidualAdd, 1);
  workload_.residual_add_phases.push_back(phase());
  begin_compute();
  for (std::uint16_t s = 0; s < shards(); ++s) {
    add_command(s, sum.pieces[s], {sum.pieces[s], stream_.current.pieces[s]},
                runtime::siglip::ADD_KERNEL, "row", label, {shard_rows(s), config_.width});
  }
  end_compute();
  stream_.added = std::move(stream_.current);
  stream_.current = std::move(sum);
}

// The layer's input stays in residual slot 0 until the MLP LayerNorm; the attention sum takes
// slot 1 and the MLP sum (the next layer's input) slot 0 again.
void Builder::streamed_layer() {
  const std::size_t first = phase();
  // Attention.
  layer_norm("attention LayerNorm");
  const Produced qkv = streamed_gemm(Gemm::Qkv);
  attention_in_place(qkv);
  const Produced projected = streamed_gemm(Gemm::AttentionOutput, true);
  live_through_next_exchange(projected.allocations);
  residual_add(gather(RowSet::AttentionGather, Gemm::AttentionOutput, RowSlot::Residual1,
                      "attention output rows"),
               "attention residual");

  // MLP.
  layer_norm("MLP LayerNorm");
  const Produced up = streamed_gemm(Gemm::MlpUp);
  live_through_next_exchange(up.allocations);
  gelu(up);
  const Produced down = streamed_gemm(Gemm::MlpDown);
  live_through_next_exchange(down.allocations);
  residual_add(gather(RowSet::MlpGather, Gemm::MlpDown, RowSlot::Residual0, "MLP output rows"),
               "MLP residual");
  workload_.layer_phases.emplace_back(first, phase());
}

}  // namespace quarn::workload::detail
