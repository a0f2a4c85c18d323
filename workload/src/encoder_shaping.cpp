// Residual fusion over the whole encoder workload, and the exchange plan inputs of a tile.
#include <algorithm>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quarn/runtime/siglip/residual_fusion.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/parallel.hpp"
#include "quarn/support/try.hpp"
#include "quarn/workload/encoder.hpp"

namespace quarn::workload {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::KernelCommandHandle;
using compiler::LIVE_TO_END;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::Phase;
using support::format;

// A phase number after removing the sorted phases `removed`; also right for range ends.
std::size_t renumber(std::size_t phase, std::span<const std::size_t> removed) {
  if (phase == LIVE_TO_END) return phase;
  return phase - static_cast<std::size_t>(std::lower_bound(removed.begin(), removed.end(), phase) -
                                          removed.begin());
}

std::size_t& step_phase(LoweredTileStep& step) {
  if (auto* compute = std::get_if<LoweredTileStep::Compute>(&step)) return compute->command->phase;
  if (auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step)) return exchange->phase;
  return std::get<LoweredTileStep::IdleCompute>(step).phase;
}

// The generated number of the phase now at `phase`, given every phase removed so far (as
// generated): the inverse of `renumber`.
std::size_t generated_phase(std::size_t phase, std::vector<std::size_t> removed) {
  std::sort(removed.begin(), removed.end());
  for (const std::size_t gone : removed) {
    if (gone <= phase) ++phase;
  }
  return phase;
}

// The first compute phase at or after `phase` (the LayerNorm a deferred addition is fused
// into), or the phase count when there is none.
std::size_t next_compute(const compiler::Schedule& schedule, std::size_t phase) {
  for (std::size_t p = phase; p < schedule.phases.size(); ++p) {
    if (std::holds_alternative<Phase::Compute>(schedule.phases[p])) return p;
  }
  return schedule.phases.size();
}

// Drops the removed phases' steps from a program and lets the rest follow the renumbering; the
// steps of fused LayerNorms (in `fused_phases`, numbered as generated) run the fused command with
// the residual's address (the address the removed addition read it from) as their second input.
// One pass, compacting the steps in place.
runtime::Result<void> follow_fusion(
    LoweredTileProgram& program, std::span<const std::size_t> removed,
    std::span<const std::size_t> fused_phases,
    const std::unordered_map<const KernelCommand*, KernelCommandHandle>& fused_commands) {
  // The residual address each removed addition read, by the tensor it added into.
  std::vector<std::pair<std::size_t, std::uint32_t>> residual_address;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < program.steps.size(); ++i) {
    LoweredTileStep& step = program.steps[i];
    const std::size_t phase = step_phase(step);
    auto* compute = std::get_if<LoweredTileStep::Compute>(&step);
    if (std::binary_search(removed.begin(), removed.end(), phase)) {
      if (compute != nullptr) {
        const auto& command = *compute->command;
        if (command.command && command.input_addresses.size() >= 2) {
          residual_address.emplace_back(command.output().value, command.input_addresses[1]);
        }
      }
      continue;
    }
    if (compute != nullptr && std::binary_search(fused_phases.begin(), fused_phases.end(), phase)) {
      auto& command = *compute->command;
      const auto found = fused_commands.find(command.command.get());
      if (found != fused_commands.end()) {
        command.command = found->second;
        const std::size_t tensor = command.inputs().at(0).value;
        // The latest addition into the tensor is the one this LayerNorm takes.
        const auto residual =
            std::find_if(residual_address.rbegin(), residual_address.rend(),
                         [&](const auto& entry) { return entry.first == tensor; });
        if (residual == residual_address.rend() || command.input_addresses.empty()) {
          return runtime::fail(
              format("tile {} has no residual address for tensor {}", program.tile, tensor));
        }
        command.input_addresses.insert(command.input_addresses.begin() + 1, residual->second);
      }
    }
    step_phase(step) = renumber(phase, removed);
    if (kept != i) program.steps[kept] = std::move(step);
    ++kept;
  }
  program.steps.resize(kept, LoweredTileStep{LoweredTileStep::IdleCompute{}});
  return {};
}

// The allocations of the residual tensors that the additions add (their commands' second
// inputs), by tensor. A fusion looks only at the allocations of its sources, so it is handed
// those alone, which spares it a pass over every allocation of the schedule per addition.
class ResidualAllocations {
 public:
  ResidualAllocations(const compiler::Schedule& schedule, std::span<const std::size_t> adds) {
    for (const std::size_t add : adds) {
      if (add >= schedule.phases.size()) continue;
      const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[add]);
      if (compute == nullptr) continue;
      for (const auto& command : compute->commands) {
        if (command && command->inputs.size() >= 2) tensors_.push_back(command->inputs[1].value);
      }
    }
    std::sort(tensors_.begin(), tensors_.end());
    tensors_.erase(std::unique(tensors_.begin(), tensors_.end()), tensors_.end());
    allocations_.resize(tensors_.size());
    for (const Allocation& a : schedule.allocations) {
      const auto found = std::lower_bound(tensors_.begin(), tensors_.end(), a.tensor.value);
      if (found != tensors_.end() && *found == a.tensor.value) {
        allocations_[static_cast<std::size_t>(found - tensors_.begin())].push_back(a);
      }
    }
  }

  // Every allocation of the sources of `deferred`, or nothing when one of them is not a
  // residual tensor seen here.
  std::optional<std::vector<Allocation>> of(
      const runtime::siglip::DeferredResidualAdd& deferred) const {
    std::vector<std::size_t> sources;
    for (const auto& [destination, source] : deferred.sources) sources.push_back(source.value);
    std::sort(sources.begin(), sources.end());
    sources.erase(std::unique(sources.begin(), sources.end()), sources.end());
    std::vector<Allocation> picked;
    for (const std::size_t source : sources) {
      const auto found = std::lower_bound(tensors_.begin(), tensors_.end(), source);
      if (found == tensors_.end() || *found != source) return std::nullopt;
      const auto& bucket = allocations_[static_cast<std::size_t>(found - tensors_.begin())];
      picked.insert(picked.end(), bucket.begin(), bucket.end());
    }
    return picked;
  }

 private:
  std::vector<std::size_t> tensors_;
  std::vector<std::vector<Allocation>> allocations_;
};

// Puts the schedule's allocations back when it goes, however the fusion ends.
class AllocationsLent {
 public:
  AllocationsLent(compiler::Schedule& schedule, std::vector<Allocation>& lent)
      : schedule_(schedule), held_(lent) {
    std::swap(schedule_.allocations, held_);
  }
  AllocationsLent(const AllocationsLent&) = delete;
  AllocationsLent& operator=(const AllocationsLent&) = delete;
  ~AllocationsLent() { std::swap(schedule_.allocations, held_); }

 private:
  compiler::Schedule& schedule_;
  std::vector<Allocation>& held_;
};

// What the fusions so far did: the removed phases and the fused LayerNorm phases (as generated),
// and each unfused LayerNorm command with its fused replacement.
struct Fused {
  ResidualFusion counts;
  std::vector<std::size_t> removed;
  std::vector<std::size_t> layer_norm_phases;
  std::unordered_map<const KernelCommand*, KernelCommandHandle> commands;
};

// Defers the residual addition of phase `add` (cutting the schedule after it, so that deferral
// finds it at the end) and fuses it into the LayerNorm after it.
runtime::Result<void> fuse_one(compiler::Schedule& schedule, std::size_t add,
                               const ResidualAllocations& residual_allocations, Fused& fused) {
  if (add == 0 || add >= schedule.phases.size()) {
    return runtime::fail(format("phase {} is not a residual add", add));
  }
  std::vector<Phase> tail(
      std::make_move_iterator(schedule.phases.begin() + static_cast<std::ptrdiff_t>(add) + 1),
      std::make_move_iterator(schedule.phases.end()));
  schedule.phases.resize(add + 1);
  auto deferred = runtime::siglip::defer_terminal_residual_add(schedule);
  const std::size_t next = schedule.phases.size();
  for (auto& phase : tail) schedule.phases.push_back(std::move(phase));
  QUARN_TRY(deferred);
  if (!*deferred) return runtime::fail(format("phase {} is not a residual add", add));

  const std::size_t layer_norm_phase = next_compute(schedule, next);
  const Phase::Compute* layer_norm =
      layer_norm_phase < schedule.phases.size()
          ? &std::get<Phase::Compute>(schedule.phases[layer_norm_phase])
          : nullptr;
  const std::vector<KernelCommandHandle> before =
      layer_norm ? layer_norm->commands : std::vector<KernelCommandHandle>{};
  fused.counts.commands += (**deferred).sources.size();
  auto sources = residual_allocations.of(**deferred);
  std::optional<AllocationsLent> lent;
  if (sources) lent.emplace(schedule, *sources);
  auto done = runtime::siglip::fuse_deferred_residual_into_layer_norm(schedule, next,
                                                                      std::move(**deferred));
  lent.reset();
  QUARN_TRY(done);
  const auto& after = std::get<Phase::Compute>(schedule.phases[layer_norm_phase]).commands;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (before[i] != after[i]) fused.commands.emplace(before[i].get(), after[i]);
  }
  fused.removed.push_back(add - 1);
  fused.removed.push_back(add);
  fused.layer_norm_phases.push_back(generated_phase(layer_norm_phase, fused.removed));
  ++fused.counts.additions;
  return {};
}

// Everything of the workload that names a phase, except the programs, follows the removal of
// the sorted phases `removed`.
void renumber_phases(EncoderWorkload& w, std::span<const std::size_t> removed) {
  for (Allocation& a : w.graph.schedule.allocations) {
    a.live_from = renumber(a.live_from, removed);
    a.live_until = renumber(a.live_until, removed);
    if (auto* staging = std::get_if<AllocationKind::ExchangeStaging>(&a.kind)) {
      staging->phase = renumber(staging->phase, removed);
    }
  }
  for (auto& [first, last] : w.layer_phases) {
    first = renumber(first, removed);
    last = renumber(last, removed);
  }
  const std::size_t phase_count = w.graph.schedule.phases.size();
  for (auto& region : w.template_regions) {
    for (auto& [first, last] : region.phase_instances) {
      first = std::min(renumber(first, removed) + 1, phase_count);
      last = std::min(renumber(last, removed) + 1, phase_count);
    }
  }
}

}  // namespace

runtime::Result<ResidualFusion> fuse_residual_additions(EncoderWorkload& w, unsigned threads) {
  auto& schedule = w.graph.schedule;
  Fused fused;
  const ResidualAllocations residual_allocations(schedule, w.residual_add_phases);
  for (auto add = w.residual_add_phases.rbegin(); add != w.residual_add_phases.rend(); ++add) {
    QUARN_TRY(fuse_one(schedule, *add, residual_allocations, fused));
  }
  std::sort(fused.removed.begin(), fused.removed.end());
  std::sort(fused.layer_norm_phases.begin(), fused.layer_norm_phases.end());
  fused.counts.phases_removed = fused.removed.size();
  renumber_phases(w, fused.removed);
  w.residual_add_phases.clear();
  // The programs are independent and follow on `threads` threads; the lowest failing tile's
  // error is the one reported.
  std::vector<std::optional<runtime::RuntimeError>> errors(w.programs.size());
  support::for_each_index(w.programs.size(), threads, [&](std::size_t t) {
    auto followed =
        follow_fusion(w.programs[t], fused.removed, fused.layer_norm_phases, fused.commands);
    if (!followed) errors[t] = followed.error();
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  return fused.counts;
}

ExchangePlanInputs exchange_plan_inputs(const EncoderWorkload& w, std::size_t tile,
                                        std::uint32_t plans) {
  ExchangePlanInputs result;
  std::uint32_t in_layer = 0;
  std::uint32_t most = 0;
  std::size_t layer = SIZE_MAX;
  for (const auto& step : w.programs.at(tile).steps) {
    const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step);
    if (exchange == nullptr) continue;
    // The layer whose range holds the phase (the count of layers ending at or before it).
    const auto l = static_cast<std::size_t>(
        std::upper_bound(
            w.layer_phases.begin(), w.layer_phases.end(), exchange->phase,
            [](std::size_t phase, const auto& range) { return phase < range.second; }) -
        w.layer_phases.begin());
    if (l != layer) in_layer = 0;
    layer = l;
    result.addresses.push_back(plans + EXCHANGE_PLAN_BYTES * in_layer++);
    most = std::max(most, in_layer);
    result.rows.push_back(exchange->row ? *exchange->row : std::vector<std::uint32_t>{});
  }
  result.bytes = EXCHANGE_PLAN_BYTES * most;
  return result;
}

}  // namespace quarn::workload
