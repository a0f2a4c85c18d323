// Building a `ProfileScheduleIndex` (see tile_profile.hpp and schedule_index.hpp): one pass over
// the schedule's phases, each compute phase's commands and each exchange phase's transfers
// sorted into the rows of the indexed tiles, so that a program's walk finds what its tile does in
// a phase by position instead of scanning the phase.
#include "schedule_index.hpp"

#include <algorithm>
#include <variant>

namespace quarn::runtime {

namespace {

using profile_parts::ComputePhaseScan;
using profile_parts::TileTransfers;
using Data = ProfileScheduleIndex::Data;

void index_compute(Data& data, std::size_t p, const compiler::Phase::Compute& compute) {
  // Rows are numbered among compute phases only. With 3 tiles, after two compute phases scans
  // holds 6 entries, so this phase gets slot 6 / 3 = 2 and fills scans[6..8]. The max keeps the
  // division defined when no tile is indexed; then every compute phase gets slot 0 and an empty
  // row.
  data.phase_slot[p] = data.scans.size() / std::max<std::size_t>(data.tiles, 1);
  data.scans.resize(data.scans.size() + data.tiles);
  // Taken after resize, because resize may reallocate.
  ComputePhaseScan* row = data.scans.data() + data.scans.size() - data.tiles;
  for (const auto& command : compute.commands) {
    const compiler::KernelCommand* c = command.get();
    if (c == nullptr) continue;
    // first[p] records the phase's first non-null command, whatever its tile.
    if (data.first[p] == nullptr) data.first[p] = c;
    // Commands for which covers is false count only toward first[p].
    if (!data.covers(c->tile)) continue;
    ComputePhaseScan& scan = row[data.slot_of_tile[c->tile]];
    if (scan.first_on_tile == nullptr) scan.first_on_tile = c;
    ++scan.on_tile;
  }
}

void index_exchange(Data& data, std::size_t p, const compiler::Phase::Exchange& exchange) {
  // Exchange rows have their own numbering, so a phase_slot value is read together with the
  // phase's kind.
  data.phase_slot[p] = data.transfer_rows.size() / std::max<std::size_t>(data.tiles, 1);
  data.transfer_rows.resize(data.transfer_rows.size() + data.tiles);
  TileTransfers* row = data.transfer_rows.data() + data.transfer_rows.size() - data.tiles;
  for (const auto& transfer : exchange.transfers) {
    // A transfer between two indexed tiles is listed in both rows; one from a tile to itself lands
    // in both lists of one row.
    if (data.covers(transfer.source_tile)) {
      TileTransfers& from = row[data.slot_of_tile[transfer.source_tile]];
      // The pointers point into the schedule's transfers, so the schedule must outlive the index
      // and stay unchanged.
      from.sent.push_back(&transfer);
      from.send_bytes += transfer.bytes;
    }
    if (data.covers(transfer.destination_tile)) {
      TileTransfers& to = row[data.slot_of_tile[transfer.destination_tile]];
      to.received.push_back(&transfer);
      to.receive_bytes += transfer.bytes;
    }
  }
}

}  // namespace

ProfileScheduleIndex::ProfileScheduleIndex(const compiler::Schedule& schedule,
                                           std::span<const std::uint16_t> tiles)
    : data_(std::make_unique<Data>()) {
  Data& data = *data_;
  data.schedule = &schedule;
  // Slots follow first appearance, and repeated tiles are skipped. For tiles {5, 2, 5},
  // slot_of_tile grows to 6 entries, tile 5 gets slot 0, tile 2 gets slot 1, and tiles ends at 2.
  for (const std::uint16_t tile : tiles) {
    if (tile >= data.slot_of_tile.size()) {
      data.slot_of_tile.resize(tile + std::size_t{1}, Data::NO_SLOT);
    }
    if (data.slot_of_tile[tile] == Data::NO_SLOT) data.slot_of_tile[tile] = data.tiles++;
  }
  const auto& phases = schedule.phases;
  data.phase_slot.assign(phases.size(), Data::NO_SLOT);
  data.first.assign(phases.size(), nullptr);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    // Any phase that isn't compute is read as an exchange; std::get throws bad_variant_access if
    // it holds something else.
    if (const auto* compute = std::get_if<compiler::Phase::Compute>(&phases[p])) {
      index_compute(data, p, *compute);
    } else {
      index_exchange(data, p, std::get<compiler::Phase::Exchange>(phases[p]));
    }
  }
}

ProfileScheduleIndex::ProfileScheduleIndex(const compiler::Schedule& schedule)
    : ProfileScheduleIndex(schedule, [&] {
        std::vector<std::uint16_t> tiles(schedule.tile_count);
        for (std::size_t t = 0; t < tiles.size(); ++t) tiles[t] = static_cast<std::uint16_t>(t);
        return tiles;
      }()) {}

// Defaulted in this file, where Data is complete, as std::unique_ptr's deleter requires.
ProfileScheduleIndex::ProfileScheduleIndex(ProfileScheduleIndex&&) noexcept = default;
ProfileScheduleIndex& ProfileScheduleIndex::operator=(ProfileScheduleIndex&&) noexcept = default;
ProfileScheduleIndex::~ProfileScheduleIndex() = default;

const compiler::Schedule& ProfileScheduleIndex::schedule() const {
  // Not for a moved-from index, whose data_ the defaulted move leaves null.
  return *data_->schedule;
}

}  // namespace quarn::runtime
