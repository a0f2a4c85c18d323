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

// What one `profile_steps` call has worked out about its tile: the exchange profile of the
// latest exchange phase, and the tile's scan of the latest compute phase scanned in full. An
// exchange phase's steps need the command that follows it, which the scan of the following
// compute phase gives, and that compute phase's step is built from the same scan.
class TileWalk {
 public:
  TileWalk(const compiler::Schedule& schedule, std::uint16_t tile)
      : schedule_(schedule), tile_(tile) {}

  // For the steps of one exchange phase. With `scan_next`, the following compute phase is
  // scanned in full (for its own step to come); otherwise the search stops at the tile's first
  // command there.
  ExchangeProfile& exchange(std::size_t phase, bool scan_next) {
    if (!exchange_ || exchange_->phase() != phase) {
      exchange_.reset();
      const compiler::KernelCommand* next = nullptr;
      if (!scan_next) {
        next = profile_parts::next_command(schedule_, tile_, phase);
      } else if (const auto* compute = profile_parts::following_compute_phase(schedule_, phase)) {
        next = scan(*compute, phase + 1).next_command();
      }
      exchange_.emplace(schedule_, tile_, phase, next);
    }
    return *exchange_;
  }

  // The step of `phase_compute_profile_step` for compute phase `phase`.
  ProfileStep phase_compute(std::size_t local_index, std::size_t phase) {
    const auto* compute =
        std::get_if<compiler::Phase::Compute>(&profile_parts::schedule_phase(schedule_, phase));
    if (compute == nullptr) throw std::logic_error("expected a compute phase");
    return profile_parts::phase_compute_step(*compute, scan(*compute, phase), local_index, phase);
  }

 private:
  const ComputePhaseScan& scan(const compiler::Phase::Compute& compute, std::size_t phase) {
    if (scanned_phase_ != phase) {
      scan_ = profile_parts::scan_compute_phase(compute, tile_);
      scanned_phase_ = phase;
    }
    return scan_;
  }

  const compiler::Schedule& schedule_;
  std::uint16_t tile_;
  std::optional<ExchangeProfile> exchange_;
  std::optional<std::size_t> scanned_phase_;
  ComputePhaseScan scan_;
};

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

ProfileSteps profile_steps(const compiler::Schedule& schedule,
                           const compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity) {
  ProfileSteps result;
  result.boundaries.resize(program.steps.size());
  auto& steps = result.steps;
  auto& boundaries = result.boundaries;
  TileWalk walk(schedule, program.tile);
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

Result<void> annotate_semantic_regions(std::vector<ProfileStep>& steps,
                                       std::span<const StaticProfileRegion> regions) {
  for (ProfileStep& step : steps) {
    const std::size_t phase = step.phase;
    // The first region that ends after the phase; every region before it ends at or before it.
    const auto region = std::partition_point(
        regions.begin(), regions.end(),
        [phase](const StaticProfileRegion& r) { return r.phases.second <= phase; });
    if (region == regions.end() || region->phases.first > phase) {
      return fail(support::format("profile phase {} is outside the semantic regions", phase));
    }
    step.metadata.push_back(package::profile_metadata("semantic_region", region->name));
  }
  return {};
}

}  // namespace quarn::runtime
