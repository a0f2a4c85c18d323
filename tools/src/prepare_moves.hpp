// Carrying relocation's moves into the lowered programs. Relocation rewrites the allocations of
// the graph, but the lowered programs are not part of the graph: their commands' literal input
// and output addresses must follow the moved allocations, tile by tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/runtime/memory/relocation.hpp"

namespace quarn::tools {

// The moves of relocation on one tile.
struct TileMoves {
  // Sorted by tensor; every moved range of that tensor on the tile, in allocation order.
  std::vector<runtime::RelocationEntry> entries;
};

// The moves, found by comparing each allocation's address with its address `before` relocation
// (same positions), by tile 0 .. tiles − 1.
[[nodiscard]] std::vector<TileMoves> moves_by_tile(const std::vector<std::uint32_t>& before,
                                                   const std::vector<compiler::Allocation>& after,
                                                   std::size_t tiles);

// Carries the tile's moves into its lowered program: an address of a command's output or input
// follows the moved allocation of that tensor on the tile.
void carry_moves(const TileMoves& moves, compiler::LoweredTileProgram& program);

}  // namespace quarn::tools
