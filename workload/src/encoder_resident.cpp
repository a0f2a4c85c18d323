// The resident layer: GEMMs whose weights live on the card, and attention on gathered heads.
//
// A GEMM's exchange stages on every computing tile, per output block, the weight blocks of its
// columns (from the tiles holding them) and, per distinct block row, the input rows (in the GEMM's
// data type); its calls then accumulate the staged inner blocks. A GEMM whose staged inputs for
// one output block would exceed RESIDENT_ROUND_BYTES runs in rounds, each an exchange of some
// inner blocks and the calls accumulating them; the output projection runs one inner block per
// round with the same argument-free calls every round (the run-table shape), staged in the small
// round buffer instead of the work area. The exchanges list one transfer per receiving tile and
// phase: its first weight block, from the tile holding it; the phase's other epochs bring the
// rest the same way.
//
// Attention runs one task per head and block of query rows: an exchange gathers the head's keys
// and values of every token and the block's queries into the work area of the task's tile (its
// transfer: the queries, from their QKV block's tile), then the call computes scores and
// probabilities in scratch there and writes the block's attention output. A tile with several
// tasks runs them in waves, an exchange and a compute phase each.
#include <algorithm>
#include <utility>

#include "encoder_builder.hpp"

namespace quarn::workload::detail {

using compiler::AllocationKind;
using compiler::KernelCommandHandle;
using compiler::LoweredComputeCommand;
using compiler::TensorId;

StagingLayout Builder::gemm_staging(Gemm g, std::uint16_t tile, bool per_inner_block) const {
  const GemmShape& gemm = shape(g);
  const auto blocks = static_cast<std::uint32_t>(work_[tile].blocks[index(g)].size());
  if (per_inner_block) {
    // Argument-free rounds stage one weight block and one input block per output block.
    return StagingLayout{layouts_[tile].round_staging, blocks, 1, weight_block_bytes(gemm),
                         input_block_bytes(gemm)};
  }
  const auto rounds = resident_rounds(gemm, config_.tiles, false);
  return StagingLayout{layouts_[tile].work, blocks, *std::max_element(rounds.begin(), rounds.end()),
                       weight_block_bytes(gemm), input_block_bytes(gemm)};
}

std::vector<std::size_t> Builder::allocate_gemm_staging(Gemm g, TensorId stage,
                                                        bool per_inner_block) {
  const std::size_t exchange = phase();
  std::vector<std::size_t> staging;
  for (std::uint16_t t = 0; t < config_.tiles; ++t) {
    const TileWork& work = work_[t];
    if (work.blocks[index(g)].empty()) continue;
    const StagingLayout layout = gemm_staging(g, t, per_inner_block);
    const auto rows = static_cast<std::uint32_t>(work.rows[index(g)].size());
    const std::uint32_t bytes = layout.inputs(rows) - layout.base;
    staging.push_back(allocate(stage, t, layout.base, bytes, exchange, exchange + 1,
                               AllocationKind::ExchangeStaging{.phase = exchange}));
    // The calls after the exchange read the staged inputs.
    if (!per_inner_block) note_work(t, bytes, exchange + 1);
  }
  return staging;
}

std::vector<compiler::Transfer> Builder::round_transfers(Gemm g, TensorId stage,
                                                         std::uint32_t first_inner,
                                                         bool per_inner_block) const {
  const GemmShape& gemm = shape(g);
  const WeightPlacement& placed = weights_placed_[layer_][index(g)];
  std::vector<compiler::Transfer> transfers;
  for (std::uint16_t t = 0; t < config_.tiles; ++t) {
    const auto& blocks = work_[t].blocks[index(g)];
    if (blocks.empty()) continue;
    const std::size_t block =
        std::size_t{gemm.block_column(blocks.front())} * gemm.inner_blocks() + first_inner;
    transfers.push_back(
        compiler::Transfer{.source_tile = placed.holder[block],
                           .destination_tile = t,
                           .tensor = stage,
                           .bytes = weight_block_bytes(gemm),
                           .staging_address = gemm_staging(g, t, per_inner_block).base});
  }
  return transfers;
}

Produced Builder::resident_gemm(Gemm g, const Produced& inputs, bool per_inner_block) {
  const GemmShape& gemm = shape(g);
  const std::vector<std::uint32_t> rounds = resident_rounds(gemm, config_.tiles, per_inner_block);
  // One staging buffer per computing tile, refilled by every round.
  const TensorId stage = new_tensor();
  const std::vector<std::size_t> staging = allocate_gemm_staging(g, stage, per_inner_block);
  std::vector<TensorId> wave_tensors(waves(g));
  for (auto& tensor : wave_tensors) tensor = new_tensor();
  const char* kernel = is_f143(gemm) ? "gemm_f8f143_accumulate" : "gemm_f16_accumulate";
  Produced outputs;
  std::vector<std::pair<std::uint16_t, LoweredComputeCommand>> calls;
  std::vector<KernelCommandHandle> commands;
  std::size_t last_exchange = 0;
  std::size_t last_compute = 0;
  std::uint32_t first_inner = 0;
  for (std::size_t round = 0; round < rounds.size(); ++round) {
    last_exchange = exchange(round_transfers(g, stage, first_inner, per_inner_block),
                             weight_rows(g), rounds[round]);
    first_inner += rounds[round];
    if (per_inner_block && round > 0) {
      last_compute = repeat_compute(calls, commands);
      continue;
    }
    const std::size_t c = phase();
    begin_compute();
    for (std::uint32_t b = 0; b < gemm.blocks; ++b) {
      const std::uint16_t tile = gemm.block_tile(b, config_.tiles);
      const std::uint32_t wave = b / config_.tiles;
      const Placed out{wave_tensors[wave],
                       layouts_[tile].accumulators[index(g)] + wave * block_bytes(g)};
      if (round == 0) {
        outputs.allocations.push_back(
            allocate(out.tensor, tile, out.address, block_bytes(g), c, c + 1));
        outputs.pieces.push_back(out);
      }
      const StagingLayout layout = gemm_staging(g, tile, per_inner_block);
      std::vector<std::uint32_t> arguments;
      if (!per_inner_block) arguments.push_back(rounds[round]);
      add_command(tile, out,
                  {Placed{stage, layout.weights(wave)},
                   Placed{stage, layout.inputs(work_[tile].row_of_block[index(g)][wave])}},
                  kernel, "inner-block", gemm.label.c_str(),
                  {GEMM_ROW_BLOCK_ROWS, GEMM_INNER_BLOCK_COLUMNS, gemm.output_block_columns},
                  std::move(arguments), std::pair{gemm.block_row(b), gemm.block_column(b)});
    }
    if (per_inner_block) {
      calls = pending_;
      commands = pending_commands_;
    }
    last_compute = end_compute();
  }
  live_through(staging, last_compute);
  live_through(inputs.allocations, last_exchange);
  return outputs;
}

Produced Builder::resident_attention(const Produced& qkv) {
  const GemmShape& gemm = shape(Gemm::Qkv);
  const std::uint32_t row_blocks = gemm.row_blocks();
  const std::uint32_t input = attention_input_bytes();
  const std::uint32_t scratch = attention_scratch_bytes();
  // One context tensor per task position on a tile.
  std::vector<TensorId> contexts(attention_waves());
  for (auto& tensor : contexts) tensor = new_tensor();
  Produced attended;
  for (std::uint32_t wave = 0; wave < attention_waves(); ++wave) {
    // Each tile with a task in this wave gathers its queries, keys and values into its work area.
    const std::size_t x = phase();
    const TensorId stage = new_tensor();
    const TensorId scratches = new_tensor();
    std::vector<compiler::Transfer> transfers;
    std::vector<std::size_t> staging;
    for (std::uint16_t t = 0; t < config_.tiles; ++t) {
      const auto& tasks = work_[t].attention;
      if (wave >= tasks.size()) continue;
      staging.push_back(allocate(stage, t, layouts_[t].work, input, x, x + 1,
                                 AllocationKind::ExchangeStaging{.phase = x}));
      note_work(t, input + scratch, x + 1);
      // The queries of the task's rows and head, from the QKV block holding them.
      const std::uint32_t head = tasks[wave] / row_blocks;
      const std::uint32_t query_block = (tasks[wave] % row_blocks) * gemm.column_blocks() +
                                        head * head_columns() / gemm.output_block_columns;
      transfers.push_back(compiler::Transfer{
          .source_tile = gemm.block_tile(query_block, config_.tiles),
          .destination_tile = t,
          .tensor = stage,
          .bytes = GEMM_ROW_BLOCK_ROWS * head_columns() * F16_BYTES,
          .staging_address = layouts_[t].work,
      });
    }
    exchange(std::move(transfers), RowSet::AttentionInputs, 1);
    live_through(qkv.allocations, x);
    const std::size_t c = phase();
    begin_compute();
    for (std::uint16_t t = 0; t < config_.tiles; ++t) {
      const auto& tasks = work_[t].attention;
      if (wave >= tasks.size()) continue;
      const Placed out{contexts[wave], layouts_[t].contexts + wave * context_bytes()};
      const Placed work{scratches, layouts_[t].work + input};
      attended.allocations.push_back(
          allocate(out.tensor, t, out.address, context_bytes(), c, c + 1));
      attended.pieces.push_back(out);
      allocate(work.tensor, t, work.address, scratch, c, c + 1);
      add_command(t, out, {Placed{stage, layouts_[t].work}, work}, "attention_f16", "head-block",
                  "self-attention", {GEMM_ROW_BLOCK_ROWS, head_columns()},
                  {tasks[wave] / row_blocks});
    }
    live_through(staging, end_compute());
  }
  return attended;
}

// The layer's input stays in residual slot 0 until the MLP LayerNorm; the attention sum takes
// slot 1 and the MLP sum (the next layer's input) slot 0 again.
void Builder::resident_layer() {
  const std::size_t first = phase();
  // Attention.
  const Produced attention_input = layer_norm("attention LayerNorm");
  const Produced qkv = resident_gemm(Gemm::Qkv, attention_input);
  const Produced attended = resident_attention(qkv);
  const Produced projected = resident_gemm(Gemm::AttentionOutput, attended, true);
  live_through_next_exchange(projected.allocations);
  residual_add(gather(RowSet::AttentionGather, Gemm::AttentionOutput, RowSlot::Residual1,
                      "attention output rows"),
               "attention residual");

  // MLP.
  const Produced mlp_input = layer_norm("MLP LayerNorm");
  const Produced up = resident_gemm(Gemm::MlpUp, mlp_input);
  live_through_next_exchange(up.allocations);
  Produced activated = gelu(up);
  // The down projection's exchanges move the activations, which alias the up blocks.
  activated.allocations.insert(activated.allocations.end(), up.allocations.begin(),
                               up.allocations.end());
  const Produced down = resident_gemm(Gemm::MlpDown, activated);
  live_through_next_exchange(down.allocations);
  residual_add(gather(RowSet::MlpGather, Gemm::MlpDown, RowSlot::Residual0, "MLP output rows"),
               "MLP residual");
  workload_.layer_phases.emplace_back(first, phase());
}

}  // namespace quarn::workload::detail
