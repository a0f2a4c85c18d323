// The encoder's tile memory layout, as the compiler lays it out: one slot per purpose at the same
// address on every tile, reused layer after layer. Exchange staging buffers take the bottom of
// tile memory (relocation never moves them, so they stay clear of the kernel code); transient
// tensors start above the compiler's estimate of the code, at TRANSIENT_BASE; memory in use to
// the end takes the top, clear of the relocation arena's low end, where moved tensors go.
#include <algorithm>

#include "encoder_builder.hpp"
#include "quarn/package/tile_memory.hpp"
#include "quarn/support/format.hpp"

namespace quarn::workload::detail {

runtime::Result<void> Builder::lay_out_memory() {
  std::uint32_t shard_slot = 0;
  for (std::uint16_t s = 0; s < shards(); ++s) shard_slot = std::max(shard_slot, shard_bytes(s));
  shard_slot = align(shard_slot);
  std::uint64_t low = package::TILE_MEMORY_BASE;
  const auto take = [&](std::uint64_t bytes) {
    const auto address = static_cast<std::uint32_t>(std::min<std::uint64_t>(low, UINT32_MAX));
    low += align(bytes);
    return address;
  };
  std::uint32_t largest_stage = 0;
  for (const Gemm gemm : GEMMS) largest_stage = std::max(largest_stage, stage_bytes(gemm));
  slots_.weight_staging = take(largest_stage);
  slots_.gather_staging = take(shard_slot);
  low = std::max<std::uint64_t>(low, TRANSIENT_BASE);
  for (std::size_t k = 0; k < BLOCK_SLOT_COUNT; ++k) {
    const Gemm gemm = slot_shape(static_cast<BlockSlot>(k));
    slots_.blocks[k] = take(std::uint64_t{block_bytes(gemm)} * waves(gemm));
  }
  slots_.residual[0] = take(shard_slot);
  slots_.residual[1] = take(shard_slot);
  slots_.layer_norm = take(shard_slot);
  std::uint64_t high = package::TILE_MEMORY_END;
  const auto take_high = [&](std::uint64_t bytes) {
    high -= std::min<std::uint64_t>(high, align(bytes));
    return static_cast<std::uint32_t>(high);
  };
  slots_.constants = take_high(CONSTANT_WORDS * 4);
  slots_.weights = take_high(WEIGHT_WINDOW_BYTES);
  slots_.final_output = take_high(shard_slot);
  const std::uint64_t needed =
      (low - package::TILE_MEMORY_BASE) + (package::TILE_MEMORY_END - high);
  if (low > high || needed > package::TILE_MEMORY_SIZE) {
    return runtime::fail(
        support::format("encoder does not fit tile memory: {} bytes per tile are needed", needed));
  }
  return {};
}

}  // namespace quarn::workload::detail
