// Carrying relocation's moves into the lowered programs (see prepare_moves.hpp). The moves are
// found by comparing addresses before and after relocation, sorted by tensor per tile, and each
// command address is rewritten by `runtime::relocate_literal_address` with the moves of its
// tensor, the same rule relocation itself applies to aliases, buffers and binding slices.
#include "prepare_moves.hpp"

#include <algorithm>
#include <span>
#include <variant>

namespace quarn::tools {

std::vector<TileMoves> moves_by_tile(const std::vector<std::uint32_t>& before,
                                     const std::vector<compiler::Allocation>& after,
                                     std::size_t tiles) {
  std::vector<TileMoves> moves(tiles);
  for (std::size_t i = 0; i < after.size(); ++i) {
    const compiler::Allocation& a = after[i];
    if (a.address == before[i] || a.tile >= tiles) continue;
    moves[a.tile].entries.push_back(runtime::RelocationEntry{
        .tensor = a.tensor,
        .tile = a.tile,
        .old_start = before[i],
        .old_end = before[i] + a.size,
        .new_start = a.address,
    });
  }
  for (auto& tile : moves) {
    std::stable_sort(tile.entries.begin(), tile.entries.end(),
                     [](const auto& a, const auto& b) { return a.tensor < b.tensor; });
  }
  return moves;
}

void carry_moves(const TileMoves& moves, compiler::LoweredTileProgram& program) {
  if (moves.entries.empty()) return;
  const auto follow = [&](compiler::TensorId tensor, std::uint32_t& address) {
    const auto [first, last] = std::equal_range(
        moves.entries.begin(), moves.entries.end(), runtime::RelocationEntry{.tensor = tensor},
        [](const auto& a, const auto& b) { return a.tensor < b.tensor; });
    if (first != last) {
      runtime::relocate_literal_address(program.tile, address, std::span(first, last));
    }
  };
  for (auto& step : program.steps) {
    auto* compute = std::get_if<compiler::LoweredTileStep::Compute>(&step);
    if (compute == nullptr) continue;
    auto& command = *compute->command;
    follow(command.output(), command.output_address);
    const auto& inputs = command.inputs();
    for (std::size_t k = 0; k < inputs.size() && k < command.input_addresses.size(); ++k) {
      follow(inputs[k], command.input_addresses[k]);
    }
  }
}

}  // namespace quarn::tools
