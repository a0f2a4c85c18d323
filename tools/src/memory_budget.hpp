// The memory `quarn prepare` needs for a request, and the memory the machine has for it, so that
// a request that cannot fit is refused in a moment instead of failing after minutes (or bringing
// in the kernel's out-of-memory killer).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quarn/tools/prepare.hpp"

namespace quarn::tools {

// The peak resident memory of `prepare_encoder_package(options)`, in bytes: the calibrated model
// of memory_budget.cpp (re-calibrate it there when the preparation changes).
[[nodiscard]] std::uint64_t prepare_memory_estimate(const PrepareOptions& options);

// Memory the process may still take, and where the figure comes from.
struct AvailableMemory {
  std::uint64_t bytes = 0;
  // "MemAvailable" or "the memory limit of the process's control group".
  std::string source;
};

// The smaller of the kernel's MemAvailable (/proc/meminfo) and the room left under the process's
// control-group memory limit, when there is one; nothing when neither can be read.
[[nodiscard]] std::optional<AvailableMemory> available_memory();

// Why `options` cannot be prepared within `available` ("prepare needs about 921 MiB of memory for
// 27 layers on 1472 tiles with 1472 profiled; 800 MiB is available (MemAvailable)"), or nothing
// when it fits or nothing is known of the available memory.
[[nodiscard]] std::optional<std::string> prepare_memory_refusal(
    const PrepareOptions& options, const std::optional<AvailableMemory>& available);

}  // namespace quarn::tools
