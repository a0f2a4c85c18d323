// Emitting the encoder's phases: each compute or exchange phase goes into the schedule and, at
// the same time, into every tile's lowered program, so that a tile has a step in every phase (an
// idle slot or an inactive exchange row when it has no work there). Commands are made once and
// shared by the schedule and the lowered steps; exchange rows are shared by every tile and phase
// that has the same role in the same row set and epoch.
#include <algorithm>
#include <utility>

#include "encoder_builder.hpp"
#include "quarn/runtime/siglip/residual_fusion.hpp"

namespace quarn::workload::detail {

using compiler::Allocation;
using compiler::KernelCommand;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileStep;
using compiler::OpId;
using compiler::Phase;

// Records each compute or exchange phase both in the schedule and in every tile's step list, so
// each tile gets a step in every phase: an idle compute step or an inactive exchange row when it
// has nothing to do there. add_command builds a kernel command once and queues it for the schedule
// and for its tile, until end_compute flushes the queue in tile order. exchange derives each
// tile's send/receive role from the transfers and emits one step per epoch. Allocations are kept
// by index into the schedule so live_through can later widen their live range.
std::size_t Builder::allocate(compiler::TensorId tensor, std::uint16_t tile, std::uint32_t address,
                              std::uint32_t size, std::size_t from, std::size_t until,
                              compiler::AllocationKind kind) {
  schedule().allocations.push_back(Allocation{
      .tensor = tensor,
      .tile = tile,
      .address = address,
      .size = size,
      .live_from = from,
      .live_until = until,
      .kind = kind,
  });
  // The index is returned rather than a reference, since later push_backs may reallocate the
  // vector; callers keep it to widen live_until afterwards.
  return schedule().allocations.size() - 1;
}

void Builder::live_through(const std::vector<std::size_t>& allocations, std::size_t phase) {
  for (const std::size_t a : allocations) {
    auto& until = schedule().allocations[a].live_until;
    // live_until is exclusive (a tensor used only in phase c is allocated from c to c + 1), so
    // phase + 1 keeps it alive through phase; std::max never shortens a longer range already set.
    until = std::max(until, phase + 1);
  }
}

void Builder::live_through_next_exchange(const std::vector<std::size_t>& allocations) {
  // These indices stay pending until the next call to exchange, which extends them through its
  // phase and then clears the list.
  live_to_next_exchange_.insert(live_to_next_exchange_.end(), allocations.begin(),
                                allocations.end());
}

compiler::ExchangeRow Builder::row(RowSet rows, Role role, std::size_t epoch) {
  // A tile with no transfer gets the single inactive row, not one built per row set and epoch.
  if (role == Idle) return inactive_;
  const auto set = static_cast<std::size_t>(rows);
  if (rows_.size() <= set) rows_.resize(set + 1);
  auto& list = rows_[set][role];
  // Rows are built lazily and cached per row set, role and epoch, so all tiles and phases with the
  // same triple share one row; asking first for epoch 3 builds epochs 0 to 3.
  while (list.size() <= epoch) {
    const auto e = static_cast<std::uint32_t>(list.size());
    list.push_back(
        compiler::make_exchange_row({exchange::sans(static_cast<std::uint8_t>(role)),
                                     static_cast<std::uint32_t>(rows), e, exchange::sans(0xFF)}));
  }
  return list[epoch];
}

void Builder::add_command(std::uint16_t tile, Placed output, std::vector<Placed> inputs,
                          const char* kernel, const char* role, const char* label,
                          std::vector<std::size_t> shape, std::vector<std::uint32_t> arguments,
                          std::optional<std::pair<std::uint32_t, std::uint32_t>> block) {
  KernelCommand command;
  command.tile = tile;
  command.output = output.tensor;
  command.inputs.reserve(inputs.size());
  std::vector<std::uint32_t> addresses;
  addresses.reserve(inputs.size());
  for (const Placed& input : inputs) {
    command.inputs.push_back(input.tensor);
    addresses.push_back(input.address);
  }
  command.arguments = std::move(arguments);
  command.specialization = compiler::SpecializationKey{
      .operation = compiler::Text::constant(kernel),
      .shape = std::move(shape),
      .worker_count = WORKERS,
      .role = compiler::Text::constant(role),
      .alignment = ALIGNMENT,
  };
  command.metadata.emplace(runtime::siglip::LABEL_KEY, label);
  // Block position metadata is added only when a block is given.
  if (block) {
    command.metadata.emplace("output_block_row", std::to_string(block->first));
    command.metadata.emplace("output_block_column", std::to_string(block->second));
  }
  // The same handle goes into pending_commands_ for the schedule's compute phase and into
  // pending_, paired with its tile, for the lowered step.
  auto handle = compiler::make_kernel_command(std::move(command));
  pending_commands_.push_back(handle);
  pending_.emplace_back(tile, LoweredComputeCommand{
                                  .op = OpId{phase()},
                                  .phase = phase(),
                                  .command = std::move(handle),
                                  .output_address = output.address,
                                  .input_addresses = std::move(addresses),
                              });
}

std::size_t Builder::end_compute() {
  const std::size_t p = phase();
  // Commands in tile order (stable: a tile's calls keep their order), so each program takes its
  // calls from one contiguous run.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // One cursor walks the sorted queue while tiles go in order; with calls only on tiles 0 and 2 of
  // 3, tile 1 finds tile 2 at the cursor and gets an IdleCompute step.
  std::size_t next = 0;
  for (std::uint16_t t = 0; t < config_.tiles; ++t) {
    auto& steps = workload_.programs[t].steps;
    if (next == pending_.size() || pending_[next].first != t) {
      steps.emplace_back(LoweredTileStep::IdleCompute{.op = OpId{p}, .phase = p});
      continue;
    }
    while (next < pending_.size() && pending_[next].first == t) {
      steps.emplace_back(LoweredTileStep::Compute{.command = std::move(pending_[next].second)});
      ++next;
    }
  }
  schedule().phases.emplace_back(
      Phase::Compute{.op = OpId{p}, .commands = std::move(pending_commands_)});
  // The vectors were moved from, which leaves them valid but unspecified, so clearing makes the
  // next compute phase start empty.
  pending_commands_.clear();
  pending_.clear();
  return p;
}

std::size_t Builder::exchange(std::vector<compiler::Transfer> transfers, RowSet rows,
                              std::size_t epochs) {
  const std::size_t p = phase();
  roles_.assign(config_.tiles, Idle);
  for (const auto& transfer : transfers) {
    // Roles are bit flags ORed together: a tile that both sends and receives ends with Sends |
    // Receives, and a tile in no transfer stays Idle.
    roles_[transfer.source_tile] = static_cast<Role>(roles_[transfer.source_tile] | Sends);
    roles_[transfer.destination_tile] =
        static_cast<Role>(roles_[transfer.destination_tile] | Receives);
  }
  for (std::uint16_t t = 0; t < config_.tiles; ++t) {
    auto& steps = workload_.programs[t].steps;
    // Every tile gets one step per epoch, idle ones included, so step lists stay aligned across
    // tiles.
    for (std::size_t e = 0; e < epochs; ++e) {
      steps.emplace_back(
          LoweredTileStep::Exchange{.phase = p, .epoch = e, .row = row(rows, roles_[t], e)});
    }
  }
  schedule().phases.emplace_back(Phase::Exchange{.transfers = std::move(transfers)});
  // Allocations queued by live_through_next_exchange stay live through this exchange phase.
  live_through(live_to_next_exchange_, p);
  live_to_next_exchange_.clear();
  return p;
}

}  // namespace quarn::workload::detail
