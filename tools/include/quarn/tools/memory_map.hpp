// `quarn memory-map`: one tile's memory over time as an SVG picture.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>

#include "quarn/package/memory_profile.hpp"

namespace quarn::tools {

// One logical tile's memory regions: phases along x, tile addresses along y, the fixed windows
// and reservations behind them, a legend, and each region's name on hover. Fails when the memory
// profile has no such tile.
[[nodiscard]] std::expected<void, std::string> write_memory_map(
    const package::memory_profile::MemoryProfile& profile, std::uint16_t logical_tile,
    std::ostream& out);

}  // namespace quarn::tools
