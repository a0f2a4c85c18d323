// The cycle model of the simulated device (see prepare_cycle_model.hpp). A step's own cycles come
// only from what the step says about itself: its kind, its kernel, and the call count and byte
// sums its metadata holds. Barrier n releases at R(n) = R(n − 1) + W(n) + BARRIER_CYCLES, where
// W(n) is the most work any tile does between the two barriers (R(−1) = 0, and a tile's first
// reading counts as work before its barrier 0): every tile leaves barrier n − 1 at R(n − 1), the
// slowest arrives at barrier n after W(n) more cycles, and the others wait for it.
#include "prepare_cycle_model.hpp"

#include <algorithm>
#include <stdexcept>

namespace quarn::tools {

namespace {

// A compute step: a fixed cost, and a cost per kernel call on the tile (at least one), GEMM
// calls costing GEMM_CALL_FACTOR times as much.
constexpr std::uint64_t COMPUTE_STEP_CYCLES = 400;
constexpr std::uint64_t CYCLES_PER_CALL = 1200;
constexpr std::uint64_t GEMM_CALL_FACTOR = 8;
// An idle compute slot.
constexpr std::uint64_t IDLE_STEP_CYCLES = 40;
// An exchange: a fixed cost plus the bytes sent and received at EXCHANGE_BYTES_PER_CYCLE, with
// the bytes counted up to EXCHANGE_BYTES_LIMIT.
constexpr std::uint64_t EXCHANGE_STEP_CYCLES = 80;
constexpr std::uint64_t EXCHANGE_BYTES_PER_CYCLE = 8;
constexpr std::uint64_t EXCHANGE_BYTES_LIMIT = 1u << 24;
// The counter's value before a tile's first step: FIRST_READING plus the tile's number modulo
// FIRST_READING_SPREAD (tiles do not start together; the first barrier aligns them).
constexpr std::uint64_t FIRST_READING = 1000;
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

bool is_synchronization(const package::ProfileStep& step) {
  return step.kind == package::ProfileStepKind::Synchronization;
}

}  // namespace

bool is_gemm_kernel(std::string_view kernel) {
  return kernel.substr(0, 5) == "gemm_";
}

std::uint64_t step_cycles(const package::ProfileStep& step) {
  switch (step.kind) {
    case package::ProfileStepKind::Compute: {
      const std::uint64_t calls =
          std::max<std::uint64_t>(1, metadata_number(step, "active_commands"));
      return COMPUTE_STEP_CYCLES +
             CYCLES_PER_CALL * calls * (is_gemm_kernel(step.kernel) ? GEMM_CALL_FACTOR : 1);
    }
    case package::ProfileStepKind::Idle:
      return IDLE_STEP_CYCLES;
    case package::ProfileStepKind::Synchronization:
      return 0;
    case package::ProfileStepKind::Exchange: {
      const std::uint64_t bytes =
          metadata_number(step, "send_bytes") + metadata_number(step, "receive_bytes");
      return EXCHANGE_STEP_CYCLES +
             std::min(bytes, EXCHANGE_BYTES_LIMIT) / EXCHANGE_BYTES_PER_CYCLE;
    }
  }
  return 0;
}

std::uint64_t first_reading(std::uint32_t physical_tile) {
  return FIRST_READING + physical_tile % FIRST_READING_SPREAD;
}

std::size_t StepCycles::KeyHash::operator()(const Key& key) const noexcept {
  const std::size_t h = std::hash<const void*>{}(key.metadata);
  return (h * 31 + std::hash<const void*>{}(key.kernel)) * 31 + static_cast<std::size_t>(key.kind);
}

std::uint64_t StepCycles::operator()(const package::ProfileStep& step) {
  const Key key{step.metadata.identity(), step.kernel.data(), step.kind};
  const auto found = cycles_.find(key);
  if (found != cycles_.end()) return found->second;
  const std::uint64_t cycles = step_cycles(step);
  cycles_.emplace(key, cycles);
  return cycles;
}

void BarrierWork::add(std::span<const package::ProfileTileSteps> tiles) {
  StepCycles cycles;
  for (const auto& tile : tiles) {
    std::uint64_t work = first_reading(tile.physical_tile);
    std::size_t barrier = 0;
    for (const auto& step : tile.steps) {
      if (!is_synchronization(step)) {
        work += cycles(step);
        continue;
      }
      if (barrier == most_.size()) most_.push_back(0);
      most_[barrier] = std::max(most_[barrier], work);
      ++barrier;
      work = 0;
    }
  }
}

void BarrierWork::merge(const BarrierWork& other) {
  if (other.most_.size() > most_.size()) most_.resize(other.most_.size(), 0);
  for (std::size_t n = 0; n < other.most_.size(); ++n) {
    most_[n] = std::max(most_[n], other.most_[n]);
  }
}

BarrierSchedule::BarrierSchedule(const BarrierWork& work) {
  std::uint64_t release = 0;
  for (const std::uint64_t most : work.most()) {
    release += most + BARRIER_CYCLES;
    release_.push_back(release);
  }
}

void BarrierSchedule::simulate_readings(const package::ProfileTileSteps& tile,
                                        std::span<std::uint8_t> block, StepCycles& cycles) const {
  std::uint64_t clock = first_reading(tile.physical_tile);
  std::size_t at = 0;
  const auto put = [&](std::uint64_t value) {
    for (int b = 0; b < 4; ++b) block[at++] = static_cast<std::uint8_t>(value >> (8 * b));
  };
  put(clock);
  std::size_t barrier = 0;
  for (const auto& step : tile.steps) {
    if (is_synchronization(step)) {
      if (barrier >= release_.size()) {
        throw std::logic_error("a tile with more barriers than the simulated card");
      }
      clock = release_[barrier++];
    } else {
      clock += cycles(step);
    }
    put(clock);
  }
}

}  // namespace quarn::tools
