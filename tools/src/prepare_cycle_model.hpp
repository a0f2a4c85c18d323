// The simulated device of `quarn prepare`. The device is not reachable from the host tools, so
// the profile readings come from a simple cycle model of the profile steps, written into sample
// blocks exactly as the device would write them and decoded by the runtime like real readings.
//
// The model is bulk-synchronous: every compute, idle and exchange step takes cycles of its own
// (more work, more cycles), and the n-th synchronisation step of every tile is one barrier of the
// whole card, which every tile leaves when the slowest tile has arrived (and the barrier's own
// latency has passed). A tile that arrives early waits, so imbalance between tiles shows as
// synchronisation time. The release time of each barrier needs every tile's work before it:
//
//   BarrierWork work;                          // per unit of tiles, merged afterwards
//   for (tile) work.add(tile_steps);           // first pass over every simulated tile
//   const BarrierSchedule barriers(work);      // the release of every barrier
//   barriers.simulate_readings(tile_steps, block);   // second pass, tile by tile
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quarn/package/application_package.hpp"

namespace quarn::tools {

// The clock the simulated readings are counted in.
inline constexpr std::uint64_t SIMULATED_CLOCK_HZ = 1'850'000'000;
// The profile area follows a small header in the host result.
inline constexpr std::size_t PROFILE_OUTPUT_OFFSET = 64;
// A barrier's own latency: the synchronisation step of the slowest tile takes this long.
inline constexpr std::uint64_t BARRIER_CYCLES = 150;

// GEMM kernels ("gemm_...") are larger in the code model and slower in the cycle model.
[[nodiscard]] bool is_gemm_kernel(std::string_view kernel);

// The cycles one compute, idle or exchange step takes (synchronisation steps last until their
// barrier's release instead; 0 for them).
[[nodiscard]] std::uint64_t step_cycles(const package::ProfileStep& step);

// The cycle counter of `physical_tile` before its first step.
[[nodiscard]] std::uint64_t first_reading(std::uint32_t physical_tile);

// The cycles of steps, remembered by the identity of their shared texts and metadata: steps of
// one shape cost the same, so a list that thousands of steps share is read once. Identities are
// valid only while the steps are alive: one cache serves one batch of steps at a time.
class StepCycles {
 public:
  [[nodiscard]] std::uint64_t operator()(const package::ProfileStep& step);

 private:
  struct Key {
    const void* metadata;
    const void* kernel;
    package::ProfileStepKind kind;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  std::unordered_map<Key, std::uint64_t, KeyHash> cycles_;
};

// The greatest work any tile does before each of its barriers: entry n is the most cycles a tile
// spends from leaving its barrier n − 1 (from its first reading, for n = 0) to arriving at its
// barrier n.
class BarrierWork {
 public:
  // Adds the steps of some tiles.
  void add(std::span<const package::ProfileTileSteps> tiles);
  // Adds another unit's work.
  void merge(const BarrierWork& other);
  [[nodiscard]] const std::vector<std::uint64_t>& most() const { return most_; }

 private:
  std::vector<std::uint64_t> most_;
};

// When each barrier releases its tiles, and the readings of a tile that follow.
class BarrierSchedule {
 public:
  explicit BarrierSchedule(const BarrierWork& work);

  // Barrier n releases its tiles at this counter value.
  [[nodiscard]] std::uint64_t release(std::size_t n) const { return release_.at(n); }
  [[nodiscard]] std::size_t barriers() const { return release_.size(); }

  // The device's readings of one profiled tile, as the device writes them into its block of the
  // host result: the counter (modulo 2^32) before the first step and after each step,
  // little-endian. `block` holds the tile's boundary-sample block, (steps + 1) × 4 bytes. The
  // tile must have been added to the work this schedule was made from.
  void simulate_readings(const package::ProfileTileSteps& tile, std::span<std::uint8_t> block,
                         StepCycles& cycles) const;

 private:
  std::vector<std::uint64_t> release_;
};

}  // namespace quarn::tools
