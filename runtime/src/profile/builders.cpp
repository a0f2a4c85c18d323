// The step builders (see builders.hpp) and the parts they are made of (builder_parts.hpp). Each
// builder renders its texts and metadata entries in their fixed order and makes the step from
// them; with an interner the texts and the list are shared with equal ones made before. An
// exchange phase's steps are worked out once per kind and activity and copied for each epoch.
#include "quarn/runtime/profile/builders.hpp"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "builder_parts.hpp"
#include "quarn/support/format.hpp"

namespace quarn::runtime {

namespace {

using compiler::KernelCommand;
using compiler::Phase;
using compiler::Schedule;
using package::profile_metadata;
using package::ProfileMetadata;
using package::ProfileStep;
using package::ProfileStepKind;
using support::format;
using support::Hex;

// Renders an address as "0x" followed by its Hex formatting.
std::string address_text(std::uint32_t address) {
  return format("0x{}", Hex{address});
}

// The value of the command's "label", or null.
const std::string* label_of(const KernelCommand& command) {
  // The pointer refers into the command's own metadata, so it is valid only while the command
  // lives.
  const auto found = command.metadata.find("label");
  return found == command.metadata.end() ? nullptr : &found->second;
}

// A step with its texts and list shared through `interner` when there is one.
ProfileStep make_step(std::size_t local_index, std::size_t phase, std::size_t epoch,
                      std::string_view operation, ProfileStepKind kind, std::string_view kernel,
                      std::vector<ProfileMetadata> metadata,
                      profile_parts::ProfileInterner* interner) {
  // Index, phase and epoch are cast to 32 bits. With an interner, the operation, the kernel and
  // the metadata list come from the interner, so equal values are shared with steps made earlier.
  // Without one, they are assigned directly.
  ProfileStep step{
      .local_index = static_cast<std::uint32_t>(local_index),
      .phase = static_cast<std::uint32_t>(phase),
      .epoch = static_cast<std::uint32_t>(epoch),
      .operation = {},
      .kind = kind,
      .kernel = {},
      .metadata = {},
  };
  if (interner != nullptr) {
    step.operation = interner->text(operation);
    step.kernel = interner->text(kernel);
    step.metadata = interner->list(std::move(metadata));
  } else {
    step.operation = operation;
    step.kernel = kernel;
    step.metadata = std::move(metadata);
  }
  return step;
}

// The idle step of a compute slot in `phase`: `compute` is the phase when it is a compute phase
// (else null) and `first` its first command (null when it has none).
ProfileStep make_idle_step(const Phase::Compute* compute, const KernelCommand* first,
                           std::size_t local_index, compiler::OpId op, std::size_t phase,
                           profile_parts::ProfileInterner* interner) {
  // Every idle step starts with active=false. When the phase has no command, that entry is its
  // only metadata and the operation reads "idle compute op N".
  std::vector<ProfileMetadata> metadata;
  metadata.push_back(profile_metadata("active", false));
  if (first == nullptr) {
    return make_step(local_index, phase, 0, format("idle compute op {}", op.value),
                     ProfileStepKind::Idle, "", std::move(metadata), interner);
  }

  // The scheduled_* entries describe the phase's first command, not this tile.
  const auto& key = first->specialization;
  metadata.push_back(profile_metadata("scheduled_kernel", key.operation.view()));
  metadata.push_back(profile_metadata("scheduled_role", key.role.view()));
  metadata.push_back(profile_metadata("scheduled_shape", compiler::shape_text(key.shape)));
  // An entry of the first command, other than "label", is copied only when every non-null command
  // of the phase has the same name with an equal value. For example, layer=3 on all commands is
  // kept, but it is dropped if one command has layer=4 or lacks it. `compute` is dereferenced
  // here; callers pass it whenever `first` is set.
  for (const auto& [name, value] : first->metadata) {
    if (name == "label") continue;
    const bool shared =
        std::all_of(compute->commands.begin(), compute->commands.end(), [&](const auto& command) {
          // A null command handle does not stop an entry from being shared.
          if (!command) return true;
          const auto found = command->metadata.find(name);
          return found != command->metadata.end() && found->second == value;
        });
    if (shared) metadata.push_back(profile_metadata(name, value));
  }
  return make_step(local_index, phase, 0,
                   format("idle during {} ({})", key.operation.view(), key.role.view()),
                   ProfileStepKind::Idle, "", std::move(metadata), interner);
}

// The synchronisation step keeps, of the next command's own entries, those whose "next_" name is
// "next_kernel", "next_role" or begins with "next_layer".
bool kept_before_synchronization(std::string_view key) {
  // For example, "layer_index" passes and is later written as "next_layer_index", while "shape" is
  // dropped.
  return key == "kernel" || key == "role" || key.starts_with("layer");
}

// "next_kernel", "next_role" and "next_{key}" for the next command's own entries except "label"
// that `keep` accepts.
template <typename Keep>
void append_next_entries(std::vector<ProfileMetadata>& metadata, const KernelCommand& next,
                         Keep keep) {
  // next_kernel and next_role always come from the specialization. Then the next command's entries
  // follow in the metadata map's iteration order, each renamed with a "next_" prefix.
  const auto& key = next.specialization;
  metadata.push_back(profile_metadata("next_kernel", key.operation.view()));
  metadata.push_back(profile_metadata("next_role", key.role.view()));
  for (const auto& [name, value] : next.metadata) {
    if (name == "label" || !keep(name)) continue;
    std::string entry_name;
    // 5 is the length of "next_".
    entry_name.reserve(5 + name.size());
    entry_name.append("next_").append(name);
    metadata.push_back(ProfileMetadata{std::move(entry_name), value});
  }
}

// A copy of `model` with the index and epoch of one epoch's step.
ProfileStep stamp(const ProfileStep& model, std::size_t local_index, std::size_t epoch) {
  // Only the index and epoch differ from the model; phase, kind, texts and metadata are carried
  // over as they are.
  ProfileStep step = model;
  step.local_index = static_cast<std::uint32_t>(local_index);
  step.epoch = static_cast<std::uint32_t>(epoch);
  return step;
}

}  // namespace

namespace profile_parts {

ProfileStep idle_step(const Phase::Compute* compute, const KernelCommand* first,
                      std::size_t local_index, compiler::OpId op, std::size_t phase,
                      ProfileInterner* interner) {
  return make_idle_step(compute, first, local_index, op, phase, interner);
}

// A transfer whose source and destination are both this tile lands in both lists and counts in
// both totals. A null exchange gives empty lists and zero totals.
TileTransfers tile_transfers(const Phase::Exchange* exchange, std::uint16_t tile) {
  TileTransfers transfers;
  if (exchange == nullptr) return transfers;
  for (const auto& transfer : exchange->transfers) {
    if (transfer.source_tile == tile) {
      transfers.sent.push_back(&transfer);
      transfers.send_bytes += transfer.bytes;
    }
    if (transfer.destination_tile == tile) {
      transfers.received.push_back(&transfer);
      transfers.receive_bytes += transfer.bytes;
    }
  }
  return transfers;
}

const Phase& schedule_phase(const Schedule& schedule, std::size_t phase) {
  if (phase >= schedule.phases.size()) {
    throw std::logic_error(format("profile step phase {} is outside the schedule's {} phases",
                                  phase, schedule.phases.size()));
  }
  return schedule.phases[phase];
}

// One pass over the commands: `first` is the first non-null command overall, and the tile's first
// command and count are gathered from the same pass.
ComputePhaseScan scan_compute_phase(const Phase::Compute& compute, std::uint16_t tile) {
  ComputePhaseScan scan;
  for (const auto& command : compute.commands) {
    const KernelCommand* c = command.get();
    if (c == nullptr) continue;
    if (scan.first == nullptr) scan.first = c;
    if (c->tile != tile) continue;
    if (scan.first_on_tile == nullptr) scan.first_on_tile = c;
    ++scan.on_tile;
  }
  return scan;
}

const Phase::Compute* following_compute_phase(const Schedule& schedule, std::size_t phase) {
  // The test phase + 1 < size is written as size − phase ≥ 2 so that phase + 1 cannot overflow.
  // For example, with 3 phases, phase 1 looks at 2 and phase 2 gives null. get_if also gives null
  // when the following phase is an exchange.
  if (phase >= schedule.phases.size() || schedule.phases.size() - phase < 2) return nullptr;
  return std::get_if<Phase::Compute>(&schedule.phases[phase + 1]);
}

// This returns the same command as scan_compute_phase(...).next_command() would, but it stops as
// soon as the tile's first command is seen.
const KernelCommand* next_command(const Schedule& schedule, std::uint16_t tile, std::size_t phase) {
  const auto* compute = following_compute_phase(schedule, phase);
  if (compute == nullptr) return nullptr;
  const KernelCommand* first = nullptr;
  for (const auto& command : compute->commands) {
    if (!command) continue;
    if (command->tile == tile) return command.get();
    if (first == nullptr) first = command.get();
  }
  return first;
}

ProfileStep phase_compute_step(const Phase::Compute& compute, const ComputePhaseScan& scan,
                               std::size_t local_index, std::size_t phase,
                               ProfileInterner* interner) {
  // A tile with no command in the phase gets the idle step, with the phase's own op and the
  // phase's first command.
  const KernelCommand* first = scan.first_on_tile;
  if (first == nullptr) {
    return make_idle_step(&compute, scan.first, local_index, compute.op, phase, interner);
  }

  const auto& key = first->specialization;
  const std::string* label = label_of(*first);
  std::vector<ProfileMetadata> metadata;
  metadata.reserve(4 + first->metadata.size());
  metadata.push_back(profile_metadata("role", key.role.view()));
  metadata.push_back(profile_metadata("shape", compiler::shape_text(key.shape)));
  metadata.push_back(profile_metadata("worker_count", key.worker_count));
  // active_commands counts all of the tile's commands, while the entries that follow describe only
  // its first command.
  metadata.push_back(profile_metadata("active_commands", scan.on_tile));
  for (const auto& [name, value] : first->metadata) {
    if (name != "label") metadata.push_back(profile_metadata(name, value));
  }
  // The operation is the label when there is one, else the kernel's operation name. The kernel
  // field is always the operation name.
  return make_step(local_index, phase, 0, label ? std::string_view(*label) : key.operation.view(),
                   ProfileStepKind::Compute, key.operation.view(), std::move(metadata), interner);
}

// exchange_ is null when `phase` is a compute phase. Transfers are then scanned from null and come
// out empty.
ExchangeProfile::ExchangeProfile(const Schedule& schedule, std::uint16_t tile, std::size_t phase,
                                 const KernelCommand* next, const TileTransfers* transfers,
                                 ProfileInterner* interner)
    : exchange_(std::get_if<Phase::Exchange>(&schedule_phase(schedule, phase))),
      transfers_(transfers),
      tile_(tile),
      phase_(phase),
      next_(next),
      interner_(interner) {
  // With both a next command and an interner, the two texts come from the interner and the
  // constructor returns early. Otherwise they are formatted. For example, operation "matmul" with
  // role "lhs" gives "exchange for matmul (lhs)" and "sync before exchange for matmul (lhs)". With
  // no next command the text is "exchange phase N".
  if (next_ != nullptr && interner_ != nullptr) {
    const auto& key = next_->specialization;
    const auto& texts = interner_->exchange_operations(key.operation.view(), key.role.view());
    operation_ = texts.exchange;
    synchronization_operation_ = texts.synchronization;
    return;
  }
  if (next_ != nullptr) {
    const auto& key = next_->specialization;
    operation_ = format("exchange for {} ({})", key.operation.view(), key.role.view());
  } else {
    operation_ = format("exchange phase {}", phase);
  }
  synchronization_operation_ = format("sync before {}", operation_.view());
}

ProfileStep ExchangeProfile::make_step(const package::SharedText& operation, ProfileStepKind kind,
                                       std::vector<ProfileMetadata> metadata) const {
  // The local index and epoch are left at 0 in the model, and stamp fills them for each epoch.
  // Exchange-side steps have an empty kernel.
  return ProfileStep{
      .local_index = 0,
      .phase = static_cast<std::uint32_t>(phase_),
      .epoch = 0,
      .operation = operation,
      .kind = kind,
      .kernel = {},
      .metadata = interner_ != nullptr ? interner_->list(std::move(metadata))
                                       : package::ProfileMetadataList(std::move(metadata)),
  };
}

ProfileStep ExchangeProfile::make_synchronization(bool active) const {
  std::vector<ProfileMetadata> metadata;
  // The capacity covers active, next_kernel and next_role, plus each entry of the next command.
  metadata.reserve(next_ ? 3 + next_->metadata.size() : 1);
  metadata.push_back(profile_metadata("active", active));
  if (next_ != nullptr) append_next_entries(metadata, *next_, kept_before_synchronization);
  return make_step(synchronization_operation_, ProfileStepKind::Synchronization,
                   std::move(metadata));
}

ProfileStep ExchangeProfile::make_exchange(bool compact, bool active) const {
  std::optional<TileTransfers> scanned;
  // A scan happens only when no transfers were given. `scanned` lives to the end of the function,
  // so the reference bound below stays valid.
  if (transfers_ == nullptr) scanned = tile_transfers(exchange_, tile_);
  const TileTransfers& transfers = transfers_ != nullptr ? *transfers_ : *scanned;
  const auto& sent = transfers.sent;
  const auto& received = transfers.received;
  const std::uint64_t send_bytes = transfers.send_bytes;
  const std::uint64_t receive_bytes = transfers.receive_bytes;

  std::vector<ProfileMetadata> metadata;
  // The capacity covers five counters, one entry per transfer unless compact, and next_kernel,
  // next_role and the next command's entries.
  metadata.reserve(5 + (compact ? 0 : sent.size() + received.size()) +
                   (next_ ? 2 + next_->metadata.size() : 0));
  metadata.push_back(profile_metadata("active", active));
  metadata.push_back(profile_metadata("send_count", sent.size()));
  metadata.push_back(profile_metadata("receive_count", received.size()));
  metadata.push_back(profile_metadata("send_bytes", send_bytes));
  metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
  if (!compact) {
    // Each transfer gets one entry, numbered in transfer order. For example, send_0 reads
    // "tensor=7,destination_tile=12,bytes=256".
    for (std::size_t i = 0; i < sent.size(); ++i) {
      metadata.push_back(
          profile_metadata(format("send_{}", i),
                           format("tensor={},destination_tile={},bytes={}", sent[i]->tensor.value,
                                  sent[i]->destination_tile, sent[i]->bytes)));
    }
    for (std::size_t i = 0; i < received.size(); ++i) {
      metadata.push_back(
          profile_metadata(format("receive_{}", i),
                           format("tensor={},source_tile={},bytes={}", received[i]->tensor.value,
                                  received[i]->source_tile, received[i]->bytes)));
    }
  }
  // All of the next command's entries; compaction keeps every "next_" name.
  if (next_ != nullptr) {
    append_next_entries(metadata, *next_, [](std::string_view) { return true; });
  }
  return make_step(operation_, ProfileStepKind::Exchange, std::move(metadata));
}

ProfileStep ExchangeProfile::synchronization_step(std::size_t local_index, std::size_t epoch,
                                                  bool active) {
  // One model is kept per activity. The first call builds it, and every later call returns a
  // stamped copy. Models are never rebuilt, so they always reflect the constructor's arguments.
  auto& model = synchronization_[active ? 1 : 0];
  if (!model) model = make_synchronization(active);
  return stamp(*model, local_index, epoch);
}

ProfileStep ExchangeProfile::exchange_step(std::size_t local_index, std::size_t epoch, bool active,
                                           bool compact) {
  // There are four exchange models, one for each pairing of compact or full with inactive or
  // active.
  auto& model = (compact ? compact_ : full_)[active ? 1 : 0];
  if (!model) model = make_exchange(compact, active);
  return stamp(*model, local_index, epoch);
}

}  // namespace profile_parts

ProfileStep compute_profile_step(std::size_t local_index,
                                 const compiler::LoweredComputeCommand& command) {
  // A lowered command without its kernel command is a logic error, not a recoverable failure.
  if (!command.command) {
    throw std::logic_error("lowered compute command without a kernel command");
  }
  const KernelCommand& c = *command.command;
  const auto& key = c.specialization;

  // The operation is chosen in order: the label, then the bare operation when the role is empty,
  // else "operation (role)". For example, "matmul (lhs)".
  std::string operation;
  if (const std::string* label = label_of(c)) {
    operation = *label;
  } else if (key.role.empty()) {
    operation = key.operation.str();
  } else {
    operation = format("{} ({})", key.operation.view(), key.role.view());
  }

  // Only indices that have both an input tensor and an input address are listed, so any surplus on
  // either side is left out.
  const std::size_t paired = std::min(c.inputs.size(), command.input_addresses.size());
  std::vector<ProfileMetadata> metadata;
  // The capacity counts the six fixed entries, two per paired input, and one per argument and per
  // metadata entry.
  metadata.reserve(6 + 2 * paired + c.arguments.size() + c.metadata.size());
  metadata.push_back(profile_metadata("role", key.role.view()));
  metadata.push_back(profile_metadata("shape", compiler::shape_text(key.shape)));
  metadata.push_back(profile_metadata("worker_count", key.worker_count));
  metadata.push_back(profile_metadata("alignment", key.alignment));
  metadata.push_back(profile_metadata("output_tensor", c.output.value));
  metadata.push_back(profile_metadata("output_address", address_text(command.output_address)));
  for (std::size_t i = 0; i < paired; ++i) {
    metadata.push_back(profile_metadata(format("input_{}_tensor", i), c.inputs[i].value));
    metadata.push_back(
        profile_metadata(format("input_{}_address", i), address_text(command.input_addresses[i])));
  }
  for (std::size_t i = 0; i < c.arguments.size(); ++i) {
    metadata.push_back(profile_metadata(format("argument_{}", i), c.arguments[i]));
  }
  // Unlike the phase step, every metadata entry is copied here, "label" included.
  for (const auto& [name, value] : c.metadata) metadata.push_back(profile_metadata(name, value));

  return make_step(local_index, command.phase, 0, operation, ProfileStepKind::Compute,
                   key.operation.view(), std::move(metadata), nullptr);
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, std::size_t local_index,
                                      compiler::OpId op, std::size_t phase) {
  // For an exchange phase, `compute` stays null and so does `first`, which yields the "idle
  // compute op N" step.
  const auto* compute =
      std::get_if<Phase::Compute>(&profile_parts::schedule_phase(schedule, phase));
  const KernelCommand* first = nullptr;
  if (compute != nullptr) {
    for (const auto& command : compute->commands) {
      if (command) {
        first = command.get();
        break;
      }
    }
  }
  return make_idle_step(compute, first, local_index, op, phase, nullptr);
}

ProfileStep exchange_profile_step(const Schedule& schedule, std::uint16_t tile,
                                  std::size_t local_index, std::size_t phase, std::size_t epoch,
                                  bool active) {
  // A fresh profile is built for each call, so nothing is cached across calls. The full,
  // uncompacted step is returned.
  profile_parts::ExchangeProfile profile(schedule, tile, phase,
                                         profile_parts::next_command(schedule, tile, phase));
  return profile.exchange_step(local_index, epoch, active, false);
}

ProfileStep synchronization_profile_step(const Schedule& schedule, std::uint16_t tile,
                                         std::size_t local_index, std::size_t phase,
                                         std::size_t epoch, bool active) {
  profile_parts::ExchangeProfile profile(schedule, tile, phase,
                                         profile_parts::next_command(schedule, tile, phase));
  return profile.synchronization_step(local_index, epoch, active);
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, std::uint16_t tile,
                                       std::size_t local_index, std::size_t phase) {
  const auto* compute =
      std::get_if<Phase::Compute>(&profile_parts::schedule_phase(schedule, phase));
  if (compute == nullptr) throw std::logic_error("expected a compute phase");
  return profile_parts::phase_compute_step(
      *compute, profile_parts::scan_compute_phase(*compute, tile), local_index, phase);
}

void compact_exchange_profile(ProfileStep& step) {
  // Kept are the five counters and every "next_" entry. The per-transfer send_i and receive_i
  // entries are dropped.
  const auto kept = [](std::string_view name) {
    return name == "active" || name == "send_count" || name == "receive_count" ||
           name == "send_bytes" || name == "receive_bytes" || name.starts_with("next_");
  };
  // A list that keeps every entry stays shared.
  if (std::all_of(step.metadata.begin(), step.metadata.end(),
                  [&](const ProfileMetadata& entry) { return kept(entry.name); })) {
    return;
  }
  // Erasing goes through edit() and keeps the surviving entries in their order.
  std::erase_if(step.metadata.edit(),
                [&](const ProfileMetadata& entry) { return !kept(entry.name); });
}

}  // namespace quarn::runtime
