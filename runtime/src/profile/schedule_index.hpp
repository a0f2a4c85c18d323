// The data of a `ProfileScheduleIndex` (see tile_profile.hpp): for every indexed tile, its scan of
// each compute phase and its transfers of each exchange phase, laid out as one row per phase with
// one entry per indexed tile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "builder_parts.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"

namespace quarn::runtime {

struct ProfileScheduleIndex::Data {
  static constexpr std::size_t NO_SLOT = static_cast<std::size_t>(-1);

  const compiler::Schedule* schedule = nullptr;
  // The entry of each tile in a row, NO_SLOT for a tile not indexed.
  std::vector<std::size_t> slot_of_tile;
  std::size_t tiles = 0;
  // Per phase: its row in `scans` or `transfers`.
  std::vector<std::size_t> phase_slot;
  // Per phase: its first command (compute phases), or null.
  std::vector<const compiler::KernelCommand*> first;
  std::vector<profile_parts::ComputePhaseScan> scans;
  std::vector<profile_parts::TileTransfers> transfer_rows;

  [[nodiscard]] bool covers(std::uint16_t tile) const {
    return tile < slot_of_tile.size() && slot_of_tile[tile] != NO_SLOT;
  }
  // The tile's scan of compute phase `phase`.
  [[nodiscard]] profile_parts::ComputePhaseScan scan(std::size_t phase, std::uint16_t tile) const {
    profile_parts::ComputePhaseScan scan = scans[phase_slot[phase] * tiles + slot_of_tile[tile]];
    scan.first = first[phase];
    return scan;
  }
  // The tile's transfers of exchange phase `phase`.
  [[nodiscard]] const profile_parts::TileTransfers* transfers(std::size_t phase,
                                                              std::uint16_t tile) const {
    return &transfer_rows[phase_slot[phase] * tiles + slot_of_tile[tile]];
  }
};

}  // namespace quarn::runtime
