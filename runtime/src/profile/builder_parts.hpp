// The parts the public step builders are made of, shared with the tile program walk so that it
// can work out what one tile does in a phase once and build every step of that phase from it.
//
// Everything here gives exactly the steps the public builders give; the builders themselves are
// one-shot uses of these parts. Given a `ProfileInterner`, the parts share equal texts and
// metadata lists with the steps made before through the same interner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "interning.hpp"
#include "quarn/compiler/ids.hpp"
#include "quarn/compiler/kernel_command.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/package/profile.hpp"

namespace quarn::runtime::profile_parts {

// The phase at `phase`; throws `std::logic_error` when the schedule has no such phase.
const compiler::Phase& schedule_phase(const compiler::Schedule& schedule, std::size_t phase);

// What one tile finds in a compute phase's command list (null handles skipped).
struct ComputePhaseScan {
  // The first command of the phase.
  const compiler::KernelCommand* first = nullptr;
  // The tile's first command, and how many commands the tile has.
  const compiler::KernelCommand* first_on_tile = nullptr;
  std::size_t on_tile = 0;

  // The command an exchange before this phase is followed by on the tile.
  const compiler::KernelCommand* next_command() const {
    return first_on_tile != nullptr ? first_on_tile : first;
  }
};

ComputePhaseScan scan_compute_phase(const compiler::Phase::Compute& compute, std::uint16_t tile);

// The phase after `phase` when there is one and it is a compute phase, else null.
const compiler::Phase::Compute* following_compute_phase(const compiler::Schedule& schedule,
                                                        std::size_t phase);

// The command that follows an exchange in `phase` for `tile`: in the next phase, when it is a
// compute phase, the tile's first command, else that phase's first command; null otherwise.
// Stops at the tile's first command.
const compiler::KernelCommand* next_command(const compiler::Schedule& schedule, std::uint16_t tile,
                                            std::size_t phase);

// The step of `idle_compute_profile_step` for an idle slot with `op` in `phase`: `compute` is the
// phase when it is a compute phase (else null) and `first` its first command (null when none).
package::ProfileStep idle_step(const compiler::Phase::Compute* compute,
                               const compiler::KernelCommand* first, std::size_t local_index,
                               compiler::OpId op, std::size_t phase,
                               ProfileInterner* interner = nullptr);

// The step of `phase_compute_profile_step` for the compute phase `compute` at `phase`, given the
// tile's scan of it.
package::ProfileStep phase_compute_step(const compiler::Phase::Compute& compute,
                                        const ComputePhaseScan& scan, std::size_t local_index,
                                        std::size_t phase, ProfileInterner* interner = nullptr);

// One tile's transfers in one exchange phase, in transfer order, with their byte totals.
struct TileTransfers {
  std::vector<const compiler::Transfer*> sent;
  std::vector<const compiler::Transfer*> received;
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
};

// The tile's transfers of an exchange phase (none for a null phase).
TileTransfers tile_transfers(const compiler::Phase::Exchange* exchange, std::uint16_t tile);

// The synchronisation and exchange steps of one tile in one exchange phase. The step of each
// kind and activity is worked out once, on first use, and each epoch's step is a copy of it with
// the epoch's index filled in, sharing its texts and metadata.
class ExchangeProfile {
 public:
  // Throws `std::logic_error` when the schedule has no phase `phase`. `next` is the command that
  // follows the exchange for `tile` (see `next_command`), or null. A compute phase at `phase`
  // gives steps without transfers. `transfers`, when given, are the tile's transfers of the phase
  // (as `tile_transfers` finds them), gathered beforehand; otherwise the phase is scanned.
  ExchangeProfile(const compiler::Schedule& schedule, std::uint16_t tile, std::size_t phase,
                  const compiler::KernelCommand* next, const TileTransfers* transfers = nullptr,
                  ProfileInterner* interner = nullptr);

  std::size_t phase() const { return phase_; }

  package::ProfileStep synchronization_step(std::size_t local_index, std::size_t epoch,
                                            bool active);
  // With `compact`, the step as `compact_exchange_profile` leaves it.
  package::ProfileStep exchange_step(std::size_t local_index, std::size_t epoch, bool active,
                                     bool compact);

 private:
  package::ProfileStep make_synchronization(bool active) const;
  package::ProfileStep make_exchange(bool compact, bool active) const;
  package::ProfileStep make_step(const package::SharedText& operation,
                                 package::ProfileStepKind kind,
                                 std::vector<package::ProfileMetadata> metadata) const;

  const compiler::Phase::Exchange* exchange_;
  const TileTransfers* transfers_;
  std::uint16_t tile_;
  std::size_t phase_;
  const compiler::KernelCommand* next_;
  ProfileInterner* interner_;
  // The steps' operation texts.
  package::SharedText operation_;
  package::SharedText synchronization_operation_;
  // By activity (inactive, active).
  std::optional<package::ProfileStep> synchronization_[2];
  std::optional<package::ProfileStep> compact_[2];
  std::optional<package::ProfileStep> full_[2];
};

}  // namespace quarn::runtime::profile_parts
