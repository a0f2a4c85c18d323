// The encoder generator's internals: the named parts of a layer (its GEMMs, the row sets of its
// exchanges, the accumulator slots), the tile memory slots, and `Builder`, which emits phases,
// lowered steps and allocations together so that the schedule and the programs never disagree.
//
// The builder is split over several sources by concept: encoder_phases.cpp emits compute and
// exchange phases, encoder_layout.cpp lays out tile memory, encoder_layer.cpp builds a layer out
// of its parts, encoder.cpp builds the whole workload around the layers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quarn/compiler/kernel_command.hpp"
#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/exchange/instructions.hpp"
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

class Builder {
 public:
  Builder(const EncoderConfig& config, std::vector<GemmShape> gemms)
      : config_(config), gemms_(std::move(gemms)) {}

  [[nodiscard]] runtime::Result<EncoderWorkload> build();

 private:
  // encoder_layout.cpp
  [[nodiscard]] runtime::Result<void> lay_out_memory();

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
    return align(std::uint32_t{GEMM_ROW_BLOCK_ROWS} * shape(gemm).output_block_columns * F16_BYTES);
  }
  [[nodiscard]] std::uint32_t waves(Gemm gemm) const {
    return (shape(gemm).blocks + config_.tiles - 1) / config_.tiles;
  }
  // One weight block of `gemm` (one inner block of its output block's columns), as staged.
  [[nodiscard]] std::uint32_t stage_bytes(Gemm gemm) const {
    return align(std::uint32_t{GEMM_INNER_BLOCK_COLUMNS} * shape(gemm).output_block_columns *
                 F16_BYTES);
  }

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
  // Exchange phases: a tile takes part when a transfer names it; every tile gets `epochs` steps.
  // Returns the phase's index.
  std::size_t exchange(std::vector<compiler::Transfer> transfers, RowSet rows, std::size_t epochs);
  [[nodiscard]] compiler::ExchangeRow row(RowSet rows, Role role, std::size_t epoch);

  // encoder_layer.cpp
  // The residual stream: the current tensor per shard, and the one the last residual addition
  // read, which the LayerNorm after it reads too once the addition is fused into it.
  struct Stream {
    Produced current;
    Produced added;
  };
  [[nodiscard]] Produced gemm(Gemm gemm, bool per_inner_block = false);
  // The LayerNorm phase that reads the stream ends the stream's live ranges it reads.
  void stream_read_by(std::size_t phase);
  // Each returns what the phase made (the streamed layout reads none of it again).
  Produced layer_norm(const char* label);
  Produced attention(const Produced& qkv);
  Produced gelu(const Produced& up);
  [[nodiscard]] Produced gather(RowSet rows, std::uint32_t slot, const char* label);
  void residual_add(Produced sum, const char* label);
  void layer();

  // encoder.cpp
  void bind_memory_in_use_to_end();
  void bind_input();
  void final_layer_norm();

  EncoderConfig config_;
  std::vector<GemmShape> gemms_;
  EncoderWorkload workload_;
  Slots slots_;
  std::size_t next_tensor_ = 0;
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
