// The encoder's tile memory layouts and the sizes they are made of.
//
// Streamed: one slot per purpose at the same address on every tile, reused layer after layer.
// Exchange staging buffers take the bottom of tile memory (relocation never moves them, so they
// stay clear of the kernel code); transient tensors start above the compiler's estimate of the
// code, at TRANSIENT_BASE; memory in use to the end takes the top, clear of the relocation
// arena's low end, where moved tensors go.
//
// Resident: every tile has a layout of its own, since tiles compute different blocks and hold
// different weights. [0x4C000, 0x50000) is left to the static data and plans placed after the
// compiler; the small tensors (exchange buffers of the token rows and of the output projection,
// constants, the stream's rows, accumulators and attention outputs) fill [0x50000, 0x58000) and
// go on above TRANSIENT_BASE when that is full; the weights take the top, and the work area, where
// each GEMM stages its inputs and attention its inputs and scratch in turn, lies right below
// them. On the stream's tiles, which run the token-row kernels as well and so need more code, the
// output projection's accumulators take the memory element above TRANSIENT_BASE and nothing that
// relocation cannot move comes below the next element: code outgrowing the estimate there finds
// only tensors that are dead during the phases in which the work area is busy, so relocation can
// move them into it.
#include <algorithm>

#include "encoder_builder.hpp"
#include "quarn/package/tile_memory.hpp"

namespace quarn::workload::detail {

namespace {

// Where the small tensors of a resident layout go first, and the part of tile memory left free
// for static data and plans below it.
constexpr std::uint32_t SMALL_TENSORS_BASE = 0x50000;
constexpr std::uint32_t SMALL_TENSORS_END = 0x58000;

// Takes memory upward from `next`.
struct Cursor {
  std::uint64_t next;
  std::uint64_t end;
  [[nodiscard]] bool fits(std::uint64_t bytes) const { return next + align(bytes) <= end; }
  std::uint32_t take(std::uint64_t bytes) {
    const auto address = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, UINT32_MAX));
    next += align(bytes);
    return address;
  }
};

}  // namespace

bool is_f143(const GemmShape& gemm) {
  return std::holds_alternative<compiler::GemmDataType::F8F143>(gemm.data_type);
}

std::uint32_t weight_block_bytes(const GemmShape& gemm) {
  const std::uint32_t weights = std::uint32_t{GEMM_INNER_BLOCK_COLUMNS} * gemm.output_block_columns;
  return weights * gemm.data_type.weight_element_bytes() +
         (is_f143(gemm) ? weights / F143_SCALE_BLOCK : 0);
}

std::uint32_t input_block_bytes(const GemmShape& gemm) {
  const std::uint32_t values = std::uint32_t{GEMM_ROW_BLOCK_ROWS} * GEMM_INNER_BLOCK_COLUMNS;
  return is_f143(gemm) ? values + values / F143_SCALE_BLOCK : values * F16_BYTES;
}

std::vector<std::uint32_t> resident_rounds(const GemmShape& gemm, std::uint16_t tiles,
                                           bool per_inner_block) {
  const std::uint32_t inner = gemm.inner_blocks();
  if (per_inner_block) return std::vector<std::uint32_t>(inner, 1);
  // The busiest tile stages one weight block and one input block per output block it computes.
  const std::uint64_t waves =
      (std::uint64_t{gemm.blocks} + tiles - 1) / std::max<std::uint16_t>(tiles, 1);
  const std::uint64_t per_block =
      std::max<std::uint64_t>(1, waves) * (weight_block_bytes(gemm) + input_block_bytes(gemm));
  const auto most =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, RESIDENT_ROUND_BYTES / per_block));
  const std::uint32_t rounds = std::max<std::uint32_t>(1, (inner + most - 1) / most);
  std::vector<std::uint32_t> sizes(rounds, inner / rounds);
  for (std::uint32_t r = 0; r < inner % rounds; ++r) ++sizes[r];
  return sizes;
}

std::uint32_t Builder::attention_input_bytes() const {
  // The keys and values of every token and the block's queries.
  return align((std::uint64_t{config_.tokens} * 2 + GEMM_ROW_BLOCK_ROWS) * head_columns() *
               F16_BYTES);
}

std::uint32_t Builder::attention_scratch_bytes() const {
  return align(std::uint64_t{GEMM_ROW_BLOCK_ROWS} * config_.tokens * (4 + F16_BYTES));
}

std::uint32_t Builder::attention_tasks() const {
  return std::uint32_t{config_.heads} * shape(Gemm::Qkv).row_blocks();
}

std::uint32_t Builder::context_bytes() const {
  return align(std::uint64_t{GEMM_ROW_BLOCK_ROWS} * head_columns() * F16_BYTES);
}

std::uint32_t Builder::staging_bytes(Gemm g, const TileWork& work) const {
  const GemmShape& gemm = shape(g);
  const auto& blocks = work.blocks[index(g)];
  if (blocks.empty()) return 0;
  const auto rounds = resident_rounds(gemm, config_.tiles, false);
  const std::uint64_t inner = *std::max_element(rounds.begin(), rounds.end());
  return align(inner * (blocks.size() * weight_block_bytes(gemm) +
                        work.rows[index(g)].size() * input_block_bytes(gemm)));
}

std::uint64_t Builder::lay_out_streamed() {
  std::uint32_t shard_slot = 0;
  for (std::uint16_t s = 0; s < shards(); ++s) shard_slot = std::max(shard_slot, shard_bytes(s));
  shard_slot = align(shard_slot);
  Cursor low{package::TILE_MEMORY_BASE, UINT64_MAX};
  std::uint32_t largest_stage = 0;
  for (const Gemm gemm : GEMMS) largest_stage = std::max(largest_stage, stage_bytes(gemm));
  slots_.weight_staging = low.take(largest_stage);
  slots_.gather_staging = low.take(shard_slot);
  low.next = std::max<std::uint64_t>(low.next, TRANSIENT_BASE);
  for (std::size_t k = 0; k < BLOCK_SLOT_COUNT; ++k) {
    const Gemm gemm = slot_shape(static_cast<BlockSlot>(k));
    slots_.blocks[k] = low.take(std::uint64_t{block_bytes(gemm)} * waves(gemm));
  }
  slots_.residual[0] = low.take(shard_slot);
  slots_.residual[1] = low.take(shard_slot);
  slots_.layer_norm = low.take(shard_slot);
  std::uint64_t high = package::TILE_MEMORY_END;
  const auto take_high = [&](std::uint64_t bytes) {
    high -= std::min<std::uint64_t>(high, align(bytes));
    return static_cast<std::uint32_t>(high);
  };
  slots_.constants = take_high(std::uint64_t{CONSTANT_WORDS} * 4);
  slots_.weights = take_high(WEIGHT_WINDOW_BYTES);
  slots_.final_output = take_high(shard_slot);
  const std::uint64_t needed =
      (low.next - package::TILE_MEMORY_BASE) + (package::TILE_MEMORY_END - high);
  // Slots that meet or cross are a layout that does not fit, whatever the sum says.
  return low.next > high ? std::max<std::uint64_t>(needed, package::TILE_MEMORY_SIZE + 1) : needed;
}

void Builder::lay_out_resident() {
  layouts_.assign(config_.tiles, TileLayout{});
  for (std::uint16_t t = 0; t < config_.tiles; ++t) {
    TileLayout& layout = layouts_[t];
    const TileWork& work = work_[t];
    const bool stream = t < shards();
    const auto count = [&](Gemm g) { return std::uint64_t{work.blocks[index(g)].size()}; };
    Cursor small{SMALL_TENSORS_BASE, SMALL_TENSORS_END};
    Cursor main{TRANSIENT_BASE, package::TILE_MEMORY_END};
    const auto place = [&](std::uint64_t bytes) {
      return small.fits(bytes) ? small.take(bytes) : main.take(bytes);
    };
    const std::uint64_t accumulators =
        count(Gemm::AttentionOutput) * block_bytes(Gemm::AttentionOutput);
    auto& rows = layout.rows;
    if (stream) {
      rows[static_cast<std::size_t>(RowSlot::GatherStaging)] = place(shard_bytes(t));
      layout.accumulators[index(Gemm::AttentionOutput)] = main.take(accumulators);
      main.next = std::max<std::uint64_t>(main.next, TRANSIENT_BASE + package::MEMORY_ELEMENT_SIZE);
    }
    const GemmShape& out = shape(Gemm::AttentionOutput);
    layout.round_staging =
        place(count(Gemm::AttentionOutput) *
              align(std::uint64_t{weight_block_bytes(out)} + input_block_bytes(out)));
    rows[static_cast<std::size_t>(RowSlot::Constants)] = place(std::uint64_t{CONSTANT_WORDS} * 4);
    if (stream) {
      for (const RowSlot slot :
           {RowSlot::FinalOutput, RowSlot::Residual0, RowSlot::Residual1, RowSlot::LayerNorm}) {
        rows[static_cast<std::size_t>(slot)] = place(shard_bytes(t));
      }
    } else {
      layout.accumulators[index(Gemm::AttentionOutput)] = place(accumulators);
    }
    for (const Gemm g : {Gemm::Qkv, Gemm::MlpUp, Gemm::MlpDown}) {
      layout.accumulators[index(g)] = place(count(g) * block_bytes(g));
    }
    layout.contexts = place(std::uint64_t{work.attention.size()} * context_bytes());
    layout.work_floor = static_cast<std::uint32_t>(std::min<std::uint64_t>(main.next, UINT32_MAX));
    layout.work_bytes = std::max(
        {staging_bytes(Gemm::Qkv, work), staging_bytes(Gemm::MlpUp, work),
         staging_bytes(Gemm::MlpDown, work),
         // A tile runs its attention tasks one per wave.
         work.attention.empty() ? 0u : attention_input_bytes() + attention_scratch_bytes()});
    const std::uint64_t taken = std::uint64_t{layout.work_floor} + layout.work_bytes;
    layout.weight_room = taken < package::TILE_MEMORY_END ? package::TILE_MEMORY_END - taken : 0;
  }
}

void Builder::place_weights_and_work() {
  for (TileLayout& layout : layouts_) {
    if (layout.fits()) {
      layout.weights = package::TILE_MEMORY_END - static_cast<std::uint32_t>(layout.weight_bytes);
      layout.work = layout.weights - layout.work_bytes;
    } else {
      // The weights do not fit: the work area keeps its floor, and the weights take what is left
      // above it (the ones beyond are left out; the generator reports the tile's shortage).
      layout.work = layout.work_floor;
      layout.weights = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::uint64_t{layout.work_floor} + layout.work_bytes, package::TILE_MEMORY_END));
    }
  }
}

std::uint32_t Builder::row_slot(RowSlot slot, std::uint16_t tile) const {
  if (resident()) return layouts_[tile].row(slot);
  switch (slot) {
    case RowSlot::Residual0:
      return slots_.residual[0];
    case RowSlot::Residual1:
      return slots_.residual[1];
    case RowSlot::LayerNorm:
      return slots_.layer_norm;
    case RowSlot::GatherStaging:
      return slots_.gather_staging;
    case RowSlot::FinalOutput:
      return slots_.final_output;
    case RowSlot::Constants:
      break;
  }
  return slots_.constants;
}

}  // namespace quarn::workload::detail
