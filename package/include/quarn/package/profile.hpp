// Execution profile records: the profiled steps of each tile and their measured cycle intervals.
//
// The runtime builds one `ProfileStep` list per tile (what the tile does between two reads of its
// cycle counter), and after a device run decodes the counter readings into a `ProfileReport`.
// Both are handed to the application-package writer as they are. A step's texts and metadata list
// are immutable and shared between copies (`SharedText`, `ProfileMetadataList`), so that copying
// a step or a sample allocates nothing, whatever its metadata; a copy is still an independent
// value: changing a copy's metadata gives the copy a list of its own and leaves the original as it
// was. Step metadata is an ordered list of (name, value) texts made only by `profile_metadata`;
// order is part of the content and a name may occur more than once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quarn/package/profile_metadata.hpp"
#include "quarn/package/shared_text.hpp"

namespace quarn::package {

// What a profiled step is. Compared by variant; printed by variant name.
enum class ProfileStepKind {
  // The tile's part of one exchange epoch (sending and receiving tensors).
  Exchange,
  // One kernel call, or all of a tile's kernel calls in one compute phase.
  Compute,
  // The wait for the other tiles that precedes an exchange epoch.
  Synchronization,
  // A compute phase, or a compute slot, in which the tile runs no kernel.
  Idle,
};

// "Exchange", "Compute", "Synchronization" or "Idle".
[[nodiscard]] std::string to_string(ProfileStepKind kind);

// One profiled step of one tile.
struct ProfileStep {
  // Position of the step in its tile's step list, from 0.
  std::uint32_t local_index = 0;
  // Index of the schedule phase the step belongs to.
  std::uint32_t phase = 0;
  // Exchange epoch within the phase for `Exchange` and `Synchronization` steps; 0 otherwise.
  std::uint32_t epoch = 0;
  // Readable label of what the step does.
  SharedText operation;
  ProfileStepKind kind = ProfileStepKind::Exchange;
  // The kernel name for `Compute` steps; empty for the other kinds.
  SharedText kernel;
  // In the order the builder appended the entries.
  ProfileMetadataList metadata;
  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// One step with its measured interval: raw 32-bit counter readings, stored as read. The step is a
// copy of the profiled step (sharing its texts and metadata).
struct CycleSample {
  ProfileStep step;
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;
  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

// The decoded samples of one tile, one per profiled step, in step order.
struct TileProfile {
  std::uint32_t physical_tile = 0;
  std::vector<CycleSample> samples;
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

// The decoded profile of one run.
struct ProfileReport {
  // The device clock, so that a reader can turn cycles into time; stored, never used.
  std::uint64_t clock_hz = 0;
  // In the order of the tile layouts that produced them.
  std::vector<TileProfile> tiles;
  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace quarn::package
