// Running out of tile memory in `quarn prepare`, one diagnostic for every stage. The generator
// reports a tile whose tensors do not fit as a `workload::MemoryShortage`; the runtime's placement
// operations (the packers, the search for a free region, relocation's arena search) report a
// lack of room in fixed texts, which `room_failure` recognizes and `describe_room_failure` turns
// into the same shortage, on the graph as it stood when the stage failed. `memory_failure` makes
// the stage's failure text of a shortage and writes the tile's memory map beside the package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "prepare_stages.hpp"
#include "quarn/runtime/error.hpp"
#include "quarn/runtime/executable_graph.hpp"
#include "quarn/workload/memory_shortage.hpp"

namespace quarn::tools {

// What one of the runtime's lack-of-room texts says.
struct RoomFailure {
  // The tile, unless the text is about the code every tile shares.
  std::optional<std::uint16_t> tile{};
  // The tensor relocation could not move.
  std::optional<std::size_t> tensor{};
  // 'kernel code', 'the common code', 'static data', 'relocated tensor 812'.
  std::string needed_for{};
  std::uint64_t needed = 0;
  // The free bytes the text gives (relocation's gives none).
  std::optional<std::uint64_t> free{};
  friend bool operator==(const RoomFailure&, const RoomFailure&) = default;
};

// The lack of room `message` reports, when it is one of the runtime's texts for it: a packer's
// 'no tile-memory gap can hold ...', the executable and data region searches' 'no ...
// tile-memory interval can hold ...', or relocation's 'cannot relocate transient tensor ... no
// arena can hold ...'. Nothing for any other text.
[[nodiscard]] std::optional<RoomFailure> room_failure(std::string_view message);

// The shortage behind `failure` on `graph`: on the tile it names (for the common code, the tile
// with the fewest executable bytes free), at the tile's busiest phase, or for relocation at the
// tensor's first phase with the relocation arena's free bytes then. Fails as
// `workload::describe_memory_shortage` does.
[[nodiscard]] runtime::Result<workload::MemoryShortage> describe_room_failure(
    const RoomFailure& failure, const runtime::ExecutableGraph& graph,
    std::span<const std::pair<std::size_t, std::size_t>> layers);

// Where the memory map of logical `tile` goes for the package at `output`:
// '{output}.tile-{tile}.svg'.
[[nodiscard]] std::filesystem::path memory_map_path(const std::filesystem::path& output,
                                                    std::uint16_t tile);

// `stage`'s failure for `shortage`: the stage name, the diagnostic, and a last line
// 'its memory map: {path}' once the tile's map is written there (or 'cannot write its memory
// map '{path}'').
[[nodiscard]] std::string memory_failure(Stage stage, const workload::MemoryShortage& shortage,
                                         const std::filesystem::path& output);

// `stage`'s failure with `message`: `memory_failure` when the message reports a lack of room that
// `graph` describes, else `stage_failure`.
[[nodiscard]] std::string stage_failure_on(
    Stage stage, std::string_view message, const runtime::ExecutableGraph& graph,
    std::span<const std::pair<std::size_t, std::size_t>> layers,
    const std::filesystem::path& output);

}  // namespace quarn::tools
