// Builders of the compiler records the tests put together by hand: allocations, kernel commands,
// transfers and phases, each with the fields a test usually chooses as arguments and every other
// field at its default.
//
//   const Allocation a = test_support::allocation(3, 0, 0x60000, 0x100, 0, 4);   // tensor 3, tile
//   0 const auto add = test_support::command(0, "add_f16", 1, {1, 2});             // 1 = 1 + 2
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn/compiler/ids.hpp"
#include "quarn/compiler/kernel_command.hpp"
#include "quarn/compiler/schedule.hpp"

namespace quarn::test_support {

// Tensor `tensor` on `tile` at [address, address + size), live over the phases
// [live_from, live_until), of kind `kind`.
inline compiler::Allocation allocation(
    std::size_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t size,
    std::size_t live_from = 0, std::size_t live_until = compiler::LIVE_TO_END,
    compiler::AllocationKind kind = compiler::AllocationKind::Home{}) {
  return compiler::Allocation{.tensor = compiler::TensorId{tensor},
                              .tile = tile,
                              .address = address,
                              .size = size,
                              .live_from = live_from,
                              .live_until = live_until,
                              .kind = std::move(kind)};
}

// Tensor `tensor` on `tile` as an alias of tensor `source`.
inline compiler::Allocation alias(std::size_t tensor, std::size_t source, std::uint16_t tile,
                                  std::uint32_t address, std::uint32_t size,
                                  std::size_t live_from = 0,
                                  std::size_t live_until = compiler::LIVE_TO_END) {
  return allocation(tensor, tile, address, size, live_from, live_until,
                    compiler::AllocationKind::HomeAlias{compiler::TensorId{source}});
}

// Tensor `tensor` on `tile` as the staging buffer of exchange phase `phase`.
inline compiler::Allocation staging(std::size_t tensor, std::size_t phase, std::uint16_t tile,
                                    std::uint32_t address, std::uint32_t size,
                                    std::size_t live_from = 0,
                                    std::size_t live_until = compiler::LIVE_TO_END) {
  return allocation(tensor, tile, address, size, live_from, live_until,
                    compiler::AllocationKind::ExchangeStaging{phase});
}

// A command on `tile` running `kernel` that writes tensor `output` from `inputs`.
inline compiler::KernelCommand kernel_command(std::uint16_t tile, std::string kernel,
                                              std::size_t output,
                                              const std::vector<std::size_t>& inputs = {},
                                              compiler::Metadata metadata = {}) {
  compiler::KernelCommand command;
  command.tile = tile;
  command.output = compiler::TensorId{output};
  for (const std::size_t input : inputs) command.inputs.push_back(compiler::TensorId{input});
  command.specialization.operation = std::move(kernel);
  command.metadata = std::move(metadata);
  return command;
}

// The same, as the shared handle a compute phase holds.
inline compiler::KernelCommandHandle command(std::uint16_t tile, std::string kernel,
                                             std::size_t output,
                                             const std::vector<std::size_t>& inputs = {},
                                             compiler::Metadata metadata = {}) {
  return compiler::make_kernel_command(
      kernel_command(tile, std::move(kernel), output, inputs, std::move(metadata)));
}

// A command writing tensor 1 on `tile` with the specialisation the profile steps show (operation
// `kernel`, role, shape, six workers), as the profile builder tests use it.
inline compiler::KernelCommandHandle profiled_command(std::uint16_t tile, std::string kernel,
                                                      std::string role,
                                                      std::vector<std::size_t> shape,
                                                      compiler::Metadata metadata = {}) {
  compiler::KernelCommand command =
      kernel_command(tile, std::move(kernel), 1, {}, std::move(metadata));
  command.specialization.role = std::move(role);
  command.specialization.shape = std::move(shape);
  command.specialization.worker_count = 6;
  return compiler::make_kernel_command(std::move(command));
}

// `bytes` of tensor `tensor` sent from tile `from` to tile `to`, without staging.
inline compiler::Transfer transfer(std::uint16_t from, std::uint16_t to, std::size_t tensor,
                                   std::uint32_t bytes) {
  return compiler::Transfer{.source_tile = from,
                            .destination_tile = to,
                            .tensor = compiler::TensorId{tensor},
                            .bytes = bytes,
                            .staging_address = std::nullopt};
}

// A compute phase of operation `op`.
inline compiler::Phase compute_phase(std::size_t op,
                                     std::vector<compiler::KernelCommandHandle> commands) {
  return compiler::Phase::Compute{.op = compiler::OpId{op}, .commands = std::move(commands)};
}

// An exchange phase.
inline compiler::Phase exchange_phase(std::vector<compiler::Transfer> transfers = {}) {
  return compiler::Phase::Exchange{.transfers = std::move(transfers)};
}

}  // namespace quarn::test_support
