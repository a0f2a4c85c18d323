// The encoder generator's internals: the named parts of a layer (its GEMMs, the row sets of its
// exchanges, the accumulator slots), the tile memory slots, and `Builder`, which emits phases,
// lowered steps and allocations together so that the schedule and the programs never disagree.
//
// The builder is split over several sources by concept: encoder_phases.cpp emits compute and
// exchange phases, encoder_layout.cpp lays out tile memory, encoder_work.cpp decides which tile
// computes what and where the resident weights live, encoder_layer.cpp builds a streamed layer
// and encoder_resident.cpp a resident one out of their parts, encoder.cpp builds the whole
// workload around the layers.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "quarn/compiler/gemm.hpp"
#include "quarn/compiler/kernel_command.hpp"
#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/exchange/instructions.hpp"
#include "quarn/package/tile_memory.hpp"
#include "quarn/workload/encoder.hpp"

namespace quarn::workload::detail {

// Bytes of one 16-bit float.
inline constexpr std::uint32_t F16_BYTES = 2;
// Every tensor piece and command is aligned to this.
inline constexpr std::uint32_t ALIGNMENT = 32;
// Words of kernel constants per tile.
inline constexpr std::uint32_t CONSTANT_WORDS = 64;
// The window through which streamed weights pass on every tile.
inline constexpr std::uint32_t WEIGHT_WINDOW_BYTES = 16384;
// Workers of every kernel call.
inline constexpr std::uint8_t WORKERS = 6;

// `value` rounded up to ALIGNMENT, cut to 32 bits.
[[nodiscard]] constexpr std::uint32_t align(std::uint64_t value) {
  return static_cast<std::uint32_t>((value + ALIGNMENT - 1) & ~std::uint64_t{ALIGNMENT - 1});
}

// The four GEMMs of a layer, in the order of `EncoderWorkload::gemms`.
enum class Gemm : std::size_t { Qkv, AttentionOutput, MlpUp, MlpDown };
inline constexpr std::size_t GEMM_COUNT = 4;
inline constexpr std::array<Gemm, GEMM_COUNT> GEMMS = {Gemm::Qkv, Gemm::AttentionOutput,
                                                       Gemm::MlpUp, Gemm::MlpDown};

[[nodiscard]] constexpr std::size_t index(Gemm gemm) {
  return static_cast<std::size_t>(gemm);
}

// The row sets of a layer's exchanges: each exchange of a layer has rows of its own, numbered
// into the row words. The weight exchange of a GEMM takes the GEMM's number.
enum class RowSet : std::uint32_t {
  QkvWeights,
  AttentionOutputWeights,
  MlpUpWeights,
  MlpDownWeights,
  AttentionGather,
  MlpGather,
  ResidualAdd,
  // With resident weights: queries, keys and values to the attention tiles.
  AttentionInputs,
};

[[nodiscard]] constexpr RowSet weight_rows(Gemm gemm) {
  return static_cast<RowSet>(static_cast<std::uint32_t>(gemm));
}

// The accumulator slots of a tile: one per GEMM output, and the attention output, which has the
// shape of the QKV blocks it reads.
enum class BlockSlot : std::size_t { Qkv, Attention, AttentionOutput, MlpUp, MlpDown };
inline constexpr std::size_t BLOCK_SLOT_COUNT = 5;

// The GEMM whose block shape a slot holds.
[[nodiscard]] constexpr Gemm slot_shape(BlockSlot slot) {
  switch (slot) {
    case BlockSlot::Qkv:
    case BlockSlot::Attention:
      return Gemm::Qkv;
    case BlockSlot::AttentionOutput:
      return Gemm::AttentionOutput;
    case BlockSlot::MlpUp:
      return Gemm::MlpUp;
    case BlockSlot::MlpDown:
      break;
  }
  return Gemm::MlpDown;
}

// The slot of a GEMM's output blocks.
[[nodiscard]] constexpr BlockSlot output_slot(Gemm gemm) {
  switch (gemm) {
    case Gemm::Qkv:
      return BlockSlot::Qkv;
    case Gemm::AttentionOutput:
      return BlockSlot::AttentionOutput;
    case Gemm::MlpUp:
      return BlockSlot::MlpUp;
    case Gemm::MlpDown:
      break;
  }
  return BlockSlot::MlpDown;
}

// Whether `gemm` runs on F143 data and weights.
[[nodiscard]] bool is_f143(const GemmShape& gemm);

// One weight block of `gemm` (an inner block of its output block's columns) with its F143
// scales, as it lies in tile memory and travels in one transfer.
[[nodiscard]] std::uint32_t weight_block_bytes(const GemmShape& gemm);
// One inner block of an output block's input rows in the GEMM's data type, with F143 scales.
[[nodiscard]] std::uint32_t input_block_bytes(const GemmShape& gemm);
// The inner blocks of each round of a resident GEMM on `tiles` tiles: one per round for an
// argument-free GEMM, else as few rounds as keep the staged inputs of the tile with the most
// blocks within RESIDENT_ROUND_BYTES (or one inner block per round when even that is more),
// their sizes differing by at most one.
[[nodiscard]] std::vector<std::uint32_t> resident_rounds(const GemmShape& gemm, std::uint16_t tiles,
                                                         bool per_inner_block);

// A tensor piece on one tile, as commands and lowered commands see it.
struct Placed {
  compiler::TensorId tensor;
  std::uint32_t address = 0;
};

// Tensor pieces made by one phase, and their allocations (indices into the schedule's
// allocations), whose live ranges end once the phase that last reads them is emitted.
struct Produced {
  std::vector<Placed> pieces;
  std::vector<std::size_t> allocations;
};

// What one tile does in the exchange phase being built.
enum Role : std::uint8_t { Idle = 0, Receives = 1, Sends = 2, Both = 3 };

// Tile memory: one slot per purpose, reused layer after layer, at the same address on every tile.
struct Slots {
  // The residual stream alternates between two slots.
  std::uint32_t residual[2] = {0, 0};
  std::uint32_t layer_norm = 0;
  std::uint32_t gather_staging = 0;
  std::uint32_t weight_staging = 0;
  // Per accumulator slot: one block per wave.
  std::array<std::uint32_t, BLOCK_SLOT_COUNT> blocks{};
  std::uint32_t final_output = 0;
  std::uint32_t weights = 0;
  std::uint32_t constants = 0;

  [[nodiscard]] std::uint32_t block(BlockSlot slot) const {
    return blocks[static_cast<std::size_t>(slot)];
  }
};

// The token-row slots, the same in both layouts: at one address on every tile when streamed, at
// a tile's own address with resident weights.
enum class RowSlot { Residual0, Residual1, LayerNorm, GatherStaging, FinalOutput, Constants };

// With resident weights: what one tile computes, by block or task number, ascending.
struct TileWork {
  std::array<std::vector<std::uint32_t>, GEMM_COUNT> blocks;
  // Attention tasks: task k is head k / row blocks, query row block k % row blocks.
  std::vector<std::uint32_t> attention;
  // Per GEMM, the distinct input row blocks of the tile's blocks, in first-use order, and for
  // each block the index of its row among them.
  std::array<std::vector<std::uint32_t>, GEMM_COUNT> rows;
  std::array<std::vector<std::uint32_t>, GEMM_COUNT> row_of_block;
};

// With resident weights: one tile's memory (see encoder.hpp for the picture).
struct TileLayout {
  std::array<std::uint32_t, 6> rows{};  // by RowSlot
  // The out projection's round staging (weight block and input block of each of its blocks).
  std::uint32_t round_staging = 0;
  // Per GEMM, the accumulator of the tile's first block; the next ones follow.
  std::array<std::uint32_t, GEMM_COUNT> accumulators{};
  // The attention outputs of the tile's tasks, one after another.
  std::uint32_t contexts = 0;
  // Where the fixed small tensors end and the work area may begin.
  std::uint32_t work_floor = 0;
  // The work area: every GEMM's staged inputs and attention's staged inputs and scratch, in turn.
  std::uint32_t work = 0;
  std::uint32_t work_bytes = 0;
  // The tile's resident weights: their lowest address and the room they may take.
  std::uint32_t weights = 0;
  std::uint64_t weight_room = 0;
  std::uint64_t weight_bytes = 0;

  [[nodiscard]] std::uint32_t row(RowSlot slot) const {
    return rows[static_cast<std::size_t>(slot)];
  }
  // The small tensors, the work area and the weights all fit below the end of tile memory.
  [[nodiscard]] bool fits() const {
    return std::uint64_t{work_floor} + work_bytes + weight_bytes <= package::TILE_MEMORY_END;
  }
};

// With resident weights: where one tile's staged inputs of a GEMM lie: per block its weight
// blocks, then per input row its input blocks, `inner` blocks each (the most a round stages).
struct StagingLayout {
  std::uint32_t base;
  std::uint32_t blocks;
  std::uint32_t inner;
  std::uint32_t weight_block;
  std::uint32_t input_block;

  [[nodiscard]] std::uint32_t weights(std::uint32_t block) const {
    return base + block * inner * weight_block;
  }
  [[nodiscard]] std::uint32_t inputs(std::uint32_t row) const {
    return base + blocks * inner * weight_block + row * inner * input_block;
  }
};

// With resident weights: the weight blocks of one GEMM of one layer, and where they live. Block
// (column c, inner block i) is entry c * inner blocks + i.
struct WeightPlacement {
  std::vector<std::uint16_t> holder;
  // Its offset within the holder's allocation of these weights.
  std::vector<std::uint32_t> offset;
  // The holders, ascending, with the bytes they hold, and (once bound) their allocations'
  // addresses, in the same order.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> tiles;
  std::vector<std::uint32_t> addresses;

  // The tile address of block `block` (an index into `holder`), once bound.
  [[nodiscard]] std::uint32_t address(std::size_t block) const {
    const auto found =
        std::lower_bound(tiles.begin(), tiles.end(), holder[block],
                         [](const auto& entry, std::uint16_t tile) { return entry.first < tile; });
    return addresses[static_cast<std::size_t>(found - tiles.begin())] + offset[block];
  }
};

class Builder {
 public:
  Builder(const EncoderConfig& config, std::vector<GemmShape> gemms)
      : config_(config), gemms_(std::move(gemms)) {}

  [[nodiscard]] std::expected<EncoderWorkload, EncoderError> build();

 private:
  [[nodiscard]] bool resident() const { return config_.weights != WeightsMode::Streamed; }

  // encoder_layout.cpp
  // Streamed: the slots; what they need per tile, which may be more than tile memory.
  [[nodiscard]] std::uint64_t lay_out_streamed();
  // Resident: every tile's layout but for the weights' and the work area's addresses.
  void lay_out_resident();
  // Resident, once the weights are placed: the weights and the work area below them.
  void place_weights_and_work();
  [[nodiscard]] std::uint32_t row_slot(RowSlot slot, std::uint16_t tile) const;

  // The residual stream's shards, one per token-row tile.
  [[nodiscard]] std::uint16_t shards() const { return std::min(config_.tokens, config_.tiles); }
  [[nodiscard]] std::uint32_t shard_first_row(std::uint32_t s) const {
    return static_cast<std::uint32_t>(std::uint64_t{s} * config_.tokens / shards());
  }
  [[nodiscard]] std::uint32_t shard_rows(std::uint16_t s) const {
    return shard_first_row(s + 1u) - shard_first_row(s);
  }
  [[nodiscard]] std::uint32_t shard_bytes(std::uint16_t s) const {
    return shard_rows(s) * std::uint32_t{config_.width} * F16_BYTES;
  }
  [[nodiscard]] const GemmShape& shape(Gemm gemm) const { return gemms_[index(gemm)]; }
  // One output block of `gemm`, in 16-bit floats.
  [[nodiscard]] std::uint32_t block_bytes(Gemm gemm) const {
    return align(std::uint64_t{GEMM_ROW_BLOCK_ROWS} * shape(gemm).output_block_columns * F16_BYTES);
  }
  [[nodiscard]] std::uint32_t waves(Gemm gemm) const {
    return (shape(gemm).blocks + config_.tiles - 1) / config_.tiles;
  }
  // Streamed: one weight block of `gemm` as staged.
  [[nodiscard]] std::uint32_t stage_bytes(Gemm gemm) const {
    return align(std::uint64_t{GEMM_INNER_BLOCK_COLUMNS} * shape(gemm).output_block_columns *
                 F16_BYTES);
  }
  // Attention: the columns of one head, and per task the staged queries, keys and values, the
  // scratch (scores in 32-bit floats and probabilities in 16-bit floats) and the output. A tile
  // with several tasks runs them in waves, one task per wave.
  [[nodiscard]] std::uint32_t head_columns() const { return config_.width / config_.heads; }
  [[nodiscard]] std::uint32_t attention_input_bytes() const;
  [[nodiscard]] std::uint32_t attention_scratch_bytes() const;
  [[nodiscard]] std::uint32_t context_bytes() const;
  [[nodiscard]] std::uint32_t attention_tasks() const;
  [[nodiscard]] std::uint32_t attention_waves() const {
    return (attention_tasks() + config_.tiles - 1) / config_.tiles;
  }
  // Resident: the staged inputs of `gemm` on a tile in its largest round.
  [[nodiscard]] std::uint32_t staging_bytes(Gemm gemm, const TileWork& work) const;

  // encoder_work.cpp
  // Which tile computes each block and attention task.
  void assign_work();
  // Each weight block on one of the tiles computing its columns: the one with the fewest weight
  // bytes that has room for it, else the one with the most room left (which then overflows).
  void place_weight_blocks();
  // The tiles that compute blocks of column `column` of `gemm`, without repeats.
  [[nodiscard]] std::vector<std::uint16_t> column_tiles(Gemm gemm, std::uint32_t column) const;
  // The resident weights' allocations and host weight bindings.
  void bind_resident_weights();
  // The first tile whose weights overflow their room, as a shortage.
  [[nodiscard]] std::optional<EncoderError> weight_shortage() const;

  // encoder_phases.cpp
  [[nodiscard]] compiler::TensorId new_tensor() { return compiler::TensorId{next_tensor_++}; }
  // Appends an allocation and returns its index.
  std::size_t allocate(compiler::TensorId tensor, std::uint16_t tile, std::uint32_t address,
                       std::uint32_t size, std::size_t from, std::size_t until,
                       compiler::AllocationKind kind = compiler::AllocationKind::Home{});
  // Ends the listed allocations' live ranges after `phase` (or later, when one already lives
  // longer): the phase that last reads them.
  void live_through(const std::vector<std::size_t>& allocations, std::size_t phase);
  // The listed allocations stay live through the next exchange phase, which moves them on.
  void live_through_next_exchange(const std::vector<std::size_t>& allocations);
  // Resident: notes that `tile`'s work area holds `bytes` in `phase` (the first phase holding
  // the most is where a shortage of the tile is shown).
  void note_work(std::uint16_t tile, std::uint32_t bytes, std::size_t phase);
  [[nodiscard]] compiler::Schedule& schedule() { return workload_.graph.schedule; }
  [[nodiscard]] std::size_t phase() const { return workload_.graph.schedule.phases.size(); }

  // Compute phases: commands are collected per tile, then the phase and its lowered steps are
  // emitted together. `block` is the command's output block (row, column).
  void begin_compute() { pending_.clear(); }
  void add_command(std::uint16_t tile, Placed output, std::vector<Placed> inputs,
                   const char* kernel, const char* role, const char* label,
                   std::vector<std::size_t> shape, std::vector<std::uint32_t> arguments = {},
                   std::optional<std::pair<std::uint32_t, std::uint32_t>> block = std::nullopt);
  // Emits the collected commands as the next phase and returns its index.
  std::size_t end_compute();
  // Emits the collected commands again, as they are, in a phase of their own; returns its index.
  std::size_t repeat_compute(
      const std::vector<std::pair<std::uint16_t, compiler::LoweredComputeCommand>>& calls,
      const std::vector<compiler::KernelCommandHandle>& commands);
  // Exchange phases: a tile takes part when a transfer names it; every tile gets `epochs` steps.
  // Returns the phase's index.
  std::size_t exchange(std::vector<compiler::Transfer> transfers, RowSet rows, std::size_t epochs);
  [[nodiscard]] compiler::ExchangeRow row(RowSet rows, Role role, std::size_t epoch);

  // encoder_layer.cpp: the parts both layouts share, and the streamed layer.
  // The residual stream: the current tensor per shard, and the one the last residual addition
  // read, which the LayerNorm after it reads too once the addition is fused into it.
  struct Stream {
    Produced current;
    Produced added;
  };
  [[nodiscard]] Produced streamed_gemm(Gemm gemm, bool per_inner_block = false);
  // The LayerNorm phase that reads the stream ends the stream's live ranges it reads.
  void stream_read_by(std::size_t phase);
  // Each returns what the phase made.
  Produced layer_norm(const char* label);
  Produced attention_in_place(const Produced& qkv);
  Produced gelu(const Produced& up);
  // The rows of `source`'s output blocks gathered onto the stream's tiles.
  [[nodiscard]] Produced gather(RowSet rows, Gemm source, RowSlot slot, const char* label);
  void residual_add(Produced sum, const char* label);
  void streamed_layer();

  // encoder_resident.cpp: the resident layer.
  // A GEMM whose exchange stages each computing tile's weight blocks and input rows; `inputs`
  // (the input rows) stay live through its last exchange.
  [[nodiscard]] Produced resident_gemm(Gemm gemm, const Produced& inputs,
                                       bool per_inner_block = false);
  [[nodiscard]] StagingLayout gemm_staging(Gemm gemm, std::uint16_t tile,
                                           bool per_inner_block) const;
  // The staging buffer of `gemm` on every computing tile, from the exchange phase about to be
  // emitted on; returns the allocations.
  std::vector<std::size_t> allocate_gemm_staging(Gemm gemm, compiler::TensorId stage,
                                                 bool per_inner_block);
  // One round's transfers: each computing tile's first weight block of the round (inner block
  // `first_inner` of its first block's column), from the tile holding it.
  [[nodiscard]] std::vector<compiler::Transfer> round_transfers(Gemm gemm, compiler::TensorId stage,
                                                                std::uint32_t first_inner,
                                                                bool per_inner_block) const;
  [[nodiscard]] Produced resident_attention(const Produced& qkv);
  void resident_layer();

  // encoder.cpp
  void bind_memory_in_use_to_end();
  void bind_input();
  void final_layer_norm();

  EncoderConfig config_;
  std::vector<GemmShape> gemms_;
  EncoderWorkload workload_;
  Slots slots_;
  std::vector<TileWork> work_;
  std::vector<TileLayout> layouts_;
  // [layer][GEMM]
  std::vector<std::array<WeightPlacement, GEMM_COUNT>> weights_placed_;
  // Per tile, the phase in which its work area holds the most, and how much.
  std::vector<std::pair<std::size_t, std::uint32_t>> work_peak_;
  std::size_t next_tensor_ = 0;
  std::size_t layer_ = 0;
  Stream stream_;
  std::vector<Placed> constants_;
  std::vector<Placed> weights_;
  std::vector<std::pair<std::uint16_t, compiler::LoweredComputeCommand>> pending_;
  std::vector<compiler::KernelCommandHandle> pending_commands_;
  // Allocations that stay live through the next exchange phase.
  std::vector<std::size_t> live_to_next_exchange_;
  std::vector<Role> roles_;
  // Shared exchange rows: [row set][role][epoch].
  std::vector<std::array<std::vector<compiler::ExchangeRow>, 4>> rows_;
  compiler::ExchangeRow inactive_ = compiler::make_exchange_row({exchange::sans(0)});
};

}  // namespace quarn::workload::detail
