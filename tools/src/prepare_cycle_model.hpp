// The simulated device of `quarn prepare`. The device is not reachable from the host tools, so
// the profile readings come from a simple cycle model of the profile steps, written into sample
// blocks exactly as the device would write them and decoded by the runtime like real readings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "quarn/package/application_package.hpp"

namespace quarn::tools {

// The clock the simulated readings are counted in.
inline constexpr std::uint64_t SIMULATED_CLOCK_HZ = 1'850'000'000;
// The profile area follows a small header in the host result.
inline constexpr std::size_t PROFILE_OUTPUT_OFFSET = 64;

// GEMM kernels ("gemm_...") are larger in the code model and slower in the cycle model.
[[nodiscard]] bool is_gemm_kernel(std::string_view kernel);

// The cycles one profile step takes on `physical_tile`.
[[nodiscard]] std::uint32_t simulated_cycles(const package::ProfileStep& step,
                                             std::uint32_t physical_tile);

// The device's readings of one profiled tile, as the device writes them into its block of the
// host result: the counter before the first step and after each step, little-endian. `block`
// holds the tile's boundary-sample block, (steps + 1) × 4 bytes.
void simulate_readings(const package::ProfileTileSteps& tile, std::span<std::uint8_t> block);

}  // namespace quarn::tools
