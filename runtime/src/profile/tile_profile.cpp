// The profile steps of tile programs and their semantic regions (see tile_profile.hpp). Many
// programs at once are walked with an index of the schedule gathered in one pass for all of
// them, and their steps share equal texts and metadata lists through one interner, so that a
// phase that a thousand tiles idle through is described by one list.
#include "quarn/runtime/profile/tile_profile.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>

#include "builder_parts.hpp"
#include "quarn/exchange/instructions.hpp"
#include "quarn/runtime/profile/builders.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/try.hpp"
#include "schedule_index.hpp"

namespace quarn::runtime {

namespace {

using compiler::LoweredTileStep;
using package::ProfileStep;

bool is_exchange(const LoweredTileStep& step) {
  return std::holds_alternative<LoweredTileStep::Exchange>(step);
}

}  // namespace

std::string to_string(ProfileGranularity granularity) {
  switch (granularity) {
    case ProfileGranularity::Graph:
      return "Graph";
    case ProfileGranularity::Phase:
      return "Phase";
    case ProfileGranularity::Step:
      return "Step";
  }
  throw std::logic_error("unknown profile granularity");
}

namespace {

using profile_parts::ComputePhaseScan;
using profile_parts::ExchangeProfile;
using profile_parts::TileTransfers;

// The tile is active in an epoch unless its row is inactive; a missing row holds no words, and an
// empty row is active.
bool is_active(const LoweredTileStep::Exchange& exchange) {
  std::span<const std::uint32_t> row;
  if (exchange.row) row = *exchange.row;
  return !exchange::is_inactive_row(row);
}

// Appends the synchronisation step and then the exchange step of `exchange`, and marks both in
// `boundary`.
void append_exchange_steps(ExchangeProfile& profile, const LoweredTileStep::Exchange& exchange,
                           std::vector<ProfileStep>& steps, ProfileBoundary& boundary,
                           bool compact) {
  const bool active = is_active(exchange);
  steps.push_back(profile.synchronization_step(steps.size(), exchange.epoch, active));
  boundary.after_sync = true;
  steps.push_back(profile.exchange_step(steps.size(), exchange.epoch, active, compact));
  boundary.after_step = true;
}

// What one `profile_steps` call over many programs keeps beside the shared index: the idle step
// of each compute phase (the same for every idle tile) and the interner of the call's steps.
class ProfileCall {
 public:
  explicit ProfileCall(const ProfileScheduleIndex::Data& index)
      : index_(index), idle_(index.phase_slot.size()) {}

  const ProfileScheduleIndex::Data& index() const { return index_; }
  profile_parts::ProfileInterner& interner() { return interner_; }

  // The idle step of compute phase `phase` (with local index 0).
  const ProfileStep& idle(const compiler::Phase::Compute& compute, std::size_t phase) {
    if (!idle_[phase]) {
      idle_[phase] =
          profile_parts::idle_step(&compute, index_.first[phase], 0, compute.op, phase, &interner_);
    }
    return *idle_[phase];
  }

 private:
  const ProfileScheduleIndex::Data& index_;
  std::vector<std::optional<ProfileStep>> idle_;
  profile_parts::ProfileInterner interner_;
};

// What one `profile_steps` call has worked out about its tile: the exchange profile of the
// latest exchange phase, and the tile's scan of the latest compute phase scanned in full. An
// exchange phase's steps need the command that follows it, which the scan of the following
// compute phase gives, and that compute phase's step is built from the same scan. With an index,
// the scans, transfers and idle steps come from it instead.
class TileWalk {
 public:
  TileWalk(const compiler::Schedule& schedule, std::uint16_t tile, ProfileCall* index)
      : schedule_(schedule), tile_(tile), index_(index) {}

  // For the steps of one exchange phase. With `scan_next`, the following compute phase is
  // scanned in full (for its own step to come); otherwise the search stops at the tile's first
  // command there.
  ExchangeProfile& exchange(std::size_t phase, bool scan_next) {
    if (!exchange_ || exchange_->phase() != phase) {
      exchange_.reset();
      const compiler::KernelCommand* next = nullptr;
      const TileTransfers* transfers = nullptr;
      if (index_ != nullptr) {
        profile_parts::schedule_phase(schedule_, phase);  // a phase outside the schedule throws
        if (profile_parts::following_compute_phase(schedule_, phase) != nullptr) {
          next = scan(phase + 1).next_command();
        }
        if (std::holds_alternative<compiler::Phase::Exchange>(schedule_.phases[phase])) {
          transfers = index_->index().transfers(phase, tile_);
        }
      } else if (!scan_next) {
        next = profile_parts::next_command(schedule_, tile_, phase);
      } else if (profile_parts::following_compute_phase(schedule_, phase) != nullptr) {
        next = scan(phase + 1).next_command();
      }
      exchange_.emplace(schedule_, tile_, phase, next, transfers,
                        index_ != nullptr ? &index_->interner() : nullptr);
    }
    return *exchange_;
  }

  // The step of `phase_compute_profile_step` for compute phase `phase`.
  ProfileStep phase_compute(std::size_t local_index, std::size_t phase) {
    const auto* compute =
        std::get_if<compiler::Phase::Compute>(&profile_parts::schedule_phase(schedule_, phase));
    if (compute == nullptr) throw std::logic_error("expected a compute phase");
    const ComputePhaseScan& tile_scan = scan(phase);
    if (index_ != nullptr && tile_scan.first_on_tile == nullptr) {
      ProfileStep step = index_->idle(*compute, phase);
      step.local_index = static_cast<std::uint32_t>(local_index);
      return step;
    }
    return profile_parts::phase_compute_step(*compute, tile_scan, local_index, phase,
                                             index_ != nullptr ? &index_->interner() : nullptr);
  }

 private:
  // The tile's scan of compute phase `phase`.
  const ComputePhaseScan& scan(std::size_t phase) {
    if (scanned_phase_ != phase) {
      scan_ = index_ != nullptr
                  ? index_->index().scan(phase, tile_)
                  : profile_parts::scan_compute_phase(
                        std::get<compiler::Phase::Compute>(schedule_.phases[phase]), tile_);
      scanned_phase_ = phase;
    }
    return scan_;
  }

  const compiler::Schedule& schedule_;
  std::uint16_t tile_;
  ProfileCall* index_;
  std::optional<ExchangeProfile> exchange_;
  std::optional<std::size_t> scanned_phase_;
  ComputePhaseScan scan_;
};

// The profile steps of one program, walking it with the index of `call` when given.
ProfileSteps program_steps(const compiler::Schedule& schedule,
                           const compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity, ProfileCall* call);

}  // namespace

void append_exchange_profile(const compiler::Schedule& schedule,
                             const compiler::LoweredTileProgram& program,
                             std::vector<ProfileStep>& steps,
                             std::vector<ProfileBoundary>& boundaries, std::size_t step_index,
                             bool compact) {
  if (step_index >= program.steps.size() || step_index >= boundaries.size()) {
    throw std::logic_error("expected a lowered exchange step");
  }
  const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&program.steps[step_index]);
  if (exchange == nullptr) throw std::logic_error("expected a lowered exchange step");

  ExchangeProfile profile(schedule, program.tile, exchange->phase,
                          profile_parts::next_command(schedule, program.tile, exchange->phase));
  append_exchange_steps(profile, *exchange, steps, boundaries[step_index], compact);
}

namespace {

ProfileSteps program_steps(const compiler::Schedule& schedule,
                           const compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity, ProfileCall* index) {
  if (index != nullptr && !index->index().covers(program.tile)) {
    throw std::logic_error(support::format(
        "profile program of tile {} outside the tiles of the schedule index", program.tile));
  }
  ProfileSteps result;
  result.boundaries.resize(program.steps.size());
  auto& steps = result.steps;
  auto& boundaries = result.boundaries;
  TileWalk walk(schedule, program.tile, index);
  if (granularity != ProfileGranularity::Graph) {
    // Two profile steps per lowered exchange step and at most one per other lowered step.
    steps.reserve(program.steps.size() +
                  static_cast<std::size_t>(
                      std::count_if(program.steps.begin(), program.steps.end(), is_exchange)));
  }

  switch (granularity) {
    case ProfileGranularity::Graph:
      break;

    case ProfileGranularity::Step:
      for (std::size_t i = 0; i < program.steps.size(); ++i) {
        const LoweredTileStep& step = program.steps[i];
        if (const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step)) {
          append_exchange_steps(walk.exchange(exchange->phase, false), *exchange, steps,
                                boundaries[i], false);
        } else if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step)) {
          steps.push_back(compute_profile_step(steps.size(), *compute->command));
          boundaries[i].after_step = true;
        } else {
          const auto& idle = std::get<LoweredTileStep::IdleCompute>(step);
          steps.push_back(idle_compute_profile_step(schedule, steps.size(), idle.op, idle.phase));
          boundaries[i].after_step = true;
        }
      }
      break;

    case ProfileGranularity::Phase:
      for (std::size_t start = 0; start < program.steps.size();) {
        const std::size_t phase = compiler::lowered_step_phase(program.steps[start]);
        std::size_t end = start + 1;
        while (end < program.steps.size() &&
               compiler::lowered_step_phase(program.steps[end]) == phase) {
          ++end;
        }
        if (!is_exchange(program.steps[start])) {
          // A compute run: one step for the whole phase; the run's other steps are not examined.
          steps.push_back(walk.phase_compute(steps.size(), phase));
          boundaries[end - 1].after_step = true;
        } else {
          const auto first = program.steps.begin() + static_cast<std::ptrdiff_t>(start);
          const auto last = program.steps.begin() + static_cast<std::ptrdiff_t>(end);
          if (!std::all_of(first, last, is_exchange)) {
            throw std::logic_error("one phase lowered to mixed step kinds");
          }
          ExchangeProfile& profile = walk.exchange(phase, true);
          for (std::size_t k = start; k < end; ++k) {
            append_exchange_steps(profile, std::get<LoweredTileStep::Exchange>(program.steps[k]),
                                  steps, boundaries[k], true);
          }
        }
        start = end;
      }
      break;
  }
  return result;
}

}  // namespace

ProfileSteps profile_steps(const compiler::Schedule& schedule,
                           const compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  return program_steps(schedule, program, granularity, nullptr);
}

std::vector<ProfileSteps> profile_steps(
    const compiler::Schedule& schedule,
    std::span<const compiler::LoweredTileProgram* const> programs, ProfileGranularity granularity) {
  std::vector<std::uint16_t> tiles;
  tiles.reserve(programs.size());
  for (const auto* program : programs) tiles.push_back(program->tile);
  return profile_steps(ProfileScheduleIndex(schedule, tiles), programs, granularity);
}

std::vector<ProfileSteps> profile_steps(
    const ProfileScheduleIndex& index,
    std::span<const compiler::LoweredTileProgram* const> programs, ProfileGranularity granularity) {
  const compiler::Schedule& schedule = index.schedule();
  std::vector<ProfileSteps> results;
  results.reserve(programs.size());
  if (granularity == ProfileGranularity::Graph) {
    for (const auto* program : programs) {
      results.push_back(program_steps(schedule, *program, granularity, nullptr));
    }
    return results;
  }
  ProfileCall call(index.data());
  for (const auto* program : programs) {
    results.push_back(program_steps(schedule, *program, granularity, &call));
  }
  return results;
}

namespace {

// Appends each step's region entry through `interner`, so that equal lists stay shared; each
// region's entry is made once (`entries`, by region index).
Result<void> annotate(std::vector<ProfileStep>& steps, std::span<const StaticProfileRegion> regions,
                      std::vector<std::optional<package::ProfileMetadata>>& entries,
                      profile_parts::ProfileInterner& interner) {
  for (ProfileStep& step : steps) {
    const std::size_t phase = step.phase;
    // The first region that ends after the phase; every region before it ends at or before it.
    const auto region = std::partition_point(
        regions.begin(), regions.end(),
        [phase](const StaticProfileRegion& r) { return r.phases.second <= phase; });
    if (region == regions.end() || region->phases.first > phase) {
      return fail(support::format("profile phase {} is outside the semantic regions", phase));
    }
    const auto index = static_cast<std::size_t>(region - regions.begin());
    if (!entries[index]) {
      entries[index] = package::profile_metadata("semantic_region", region->name);
    }
    step.metadata = interner.appended(step.metadata, index, *entries[index]);
  }
  return {};
}

}  // namespace

Result<void> annotate_semantic_regions(std::vector<ProfileStep>& steps,
                                       std::span<const StaticProfileRegion> regions) {
  profile_parts::ProfileInterner interner;
  std::vector<std::optional<package::ProfileMetadata>> entries(regions.size());
  return annotate(steps, regions, entries, interner);
}

Result<void> annotate_semantic_regions(std::span<ProfileSteps> lists,
                                       std::span<const StaticProfileRegion> regions) {
  profile_parts::ProfileInterner interner;
  std::vector<std::optional<package::ProfileMetadata>> entries(regions.size());
  for (ProfileSteps& list : lists) {
    QUARN_TRY(annotate(list.steps, regions, entries, interner));
  }
  return {};
}

}  // namespace quarn::runtime
