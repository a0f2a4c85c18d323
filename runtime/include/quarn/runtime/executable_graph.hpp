// `ExecutableGraph`: a compiled graph ready to be placed on the device.
//
// It owns the compiler's `Schedule`, the words that must be in tile memory before the program
// starts, and the host bindings. Placement reads and rewrites it; the memory profile reads it.
// Every `InitialBuffer::address` and `RegionSlice::tile_address` points into an allocation of the
// schedule and moves with it.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "quarn/compiler/lowered.hpp"
#include "quarn/compiler/schedule.hpp"
#include "quarn/package/binding.hpp"

namespace quarn::runtime {

// Memory contents present before the program starts.
struct InitialBuffer {
  // Logical tile number.
  std::uint16_t tile = 0;
  // Address of the first word; inside an allocation of the schedule on that tile.
  std::uint32_t address = 0;
  // Written at address, address + 4, and so on.
  std::vector<std::uint32_t> words;
  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

struct ExecutableGraph {
  compiler::Schedule schedule;
  std::vector<InitialBuffer> initial_buffers;
  // The four binding lists differ only in what the host does with them.
  std::vector<package::Binding> outputs;
  std::vector<package::Binding> host_weights;
  std::vector<package::Binding> host_inputs;
  std::vector<package::Binding> host_outputs;
  friend bool operator==(const ExecutableGraph&, const ExecutableGraph&) = default;
};

// The four binding lists in the order the application package stores them (outputs first, then
// host weights, host inputs, host outputs). Every pass over all of a graph's bindings goes
// through these, so the lists are named in one place.
[[nodiscard]] inline std::array<std::vector<package::Binding>*, 4> binding_lists(
    ExecutableGraph& graph) {
  return {&graph.outputs, &graph.host_weights, &graph.host_inputs, &graph.host_outputs};
}
[[nodiscard]] inline std::array<const std::vector<package::Binding>*, 4> binding_lists(
    const ExecutableGraph& graph) {
  return {&graph.outputs, &graph.host_weights, &graph.host_inputs, &graph.host_outputs};
}

// The phase of a lowered step (the compiler's one rule, offered at the runtime's root).
using compiler::lowered_step_phase;

}  // namespace quarn::runtime
