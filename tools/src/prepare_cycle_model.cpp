// The cycle model of the simulated device (see prepare_cycle_model.hpp). It reads only what a
// profile step says about itself: its kind, its kernel, and the counts and byte sums its metadata
// holds, so that a step of more work takes longer; a tile's first reading and its waits at
// synchronisation vary a little with the tile, as real tiles never arrive together.
#include "prepare_cycle_model.hpp"

#include <algorithm>

namespace quarn::tools {

namespace {

// A compute step: a fixed cost, and a cost per kernel call on the tile (at least one), GEMM
// calls costing GEMM_CALL_FACTOR times as much.
constexpr std::uint64_t COMPUTE_STEP_CYCLES = 400;
constexpr std::uint64_t CYCLES_PER_CALL = 1200;
constexpr std::uint64_t GEMM_CALL_FACTOR = 8;
// An idle compute slot.
constexpr std::uint32_t IDLE_STEP_CYCLES = 40;
// A synchronisation: a fixed cost plus a spread that varies with the tile and the phase.
constexpr std::uint32_t SYNCHRONIZATION_CYCLES = 150;
constexpr std::uint32_t SYNCHRONIZATION_SPREAD = 64;
constexpr std::uint32_t SYNCHRONIZATION_TILE_STRIDE = 7;
// An exchange: a fixed cost plus the bytes sent and received at EXCHANGE_BYTES_PER_CYCLE, with
// the bytes counted up to EXCHANGE_BYTES_LIMIT.
constexpr std::uint64_t EXCHANGE_STEP_CYCLES = 80;
constexpr std::uint64_t EXCHANGE_BYTES_PER_CYCLE = 8;
constexpr std::uint64_t EXCHANGE_BYTES_LIMIT = 1u << 24;
// The counter's value before a tile's first step: FIRST_READING plus the tile's number modulo
// FIRST_READING_SPREAD.
constexpr std::uint32_t FIRST_READING = 1000;
constexpr std::uint32_t FIRST_READING_SPREAD = 32;

// The decimal value of the step's metadata entry `name`; 0 when absent or not a number.
std::uint64_t metadata_number(const package::ProfileStep& step, std::string_view name) {
  for (const auto& entry : step.metadata) {
    if (entry.name == name) {
      std::uint64_t v = 0;
      for (char c : entry.value) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
      }
      return v;
    }
  }
  return 0;
}

}  // namespace

bool is_gemm_kernel(std::string_view kernel) {
  return kernel.substr(0, 5) == "gemm_";
}

std::uint32_t simulated_cycles(const package::ProfileStep& step, std::uint32_t physical_tile) {
  switch (step.kind) {
    case package::ProfileStepKind::Compute: {
      const std::uint64_t calls =
          std::max<std::uint64_t>(1, metadata_number(step, "active_commands"));
      return static_cast<std::uint32_t>(COMPUTE_STEP_CYCLES +
                                        CYCLES_PER_CALL * calls *
                                            (is_gemm_kernel(step.kernel) ? GEMM_CALL_FACTOR : 1));
    }
    case package::ProfileStepKind::Idle:
      return IDLE_STEP_CYCLES;
    case package::ProfileStepKind::Synchronization:
      return SYNCHRONIZATION_CYCLES +
             (physical_tile * SYNCHRONIZATION_TILE_STRIDE + step.phase) % SYNCHRONIZATION_SPREAD;
    case package::ProfileStepKind::Exchange: {
      const std::uint64_t bytes =
          metadata_number(step, "send_bytes") + metadata_number(step, "receive_bytes");
      return static_cast<std::uint32_t>(
          EXCHANGE_STEP_CYCLES + std::min(bytes, EXCHANGE_BYTES_LIMIT) / EXCHANGE_BYTES_PER_CYCLE);
    }
  }
  return 0;
}

void simulate_readings(const package::ProfileTileSteps& tile, std::span<std::uint8_t> block) {
  std::uint32_t clock = FIRST_READING + tile.physical_tile % FIRST_READING_SPREAD;
  std::size_t at = 0;
  const auto put = [&](std::uint32_t value) {
    for (int b = 0; b < 4; ++b) block[at++] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  put(clock);
  for (const auto& step : tile.steps) {
    clock += simulated_cycles(step, tile.physical_tile);
    put(clock);
  }
}

}  // namespace quarn::tools
