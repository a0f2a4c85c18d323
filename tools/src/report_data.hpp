// The data of the `quarn report` page: the figures as JSON and the per-tile aggregates in compact
// binary blobs, base64 in the page, that the page's script decodes.
//
// Numbers in the blobs are unsigned LEB128 varints (seven bits a byte, low bits first, the high
// bit set on every byte but the last), so the usual small values take one or two bytes. The
// blobs hold aggregates per tile and phase, never every step: a whole card of 1472 tiles and
// about a thousand phases stays within a few megabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quarn/analysis/figures.hpp"
#include "quarn/package/memory_profile.hpp"

namespace quarn::tools::report {

void append_varint(std::string& out, std::uint64_t value);
// Standard base64 with padding.
[[nodiscard]] std::string base64(std::string_view bytes);

// The memory maps of the tiles, gathered tile by tile:
// - "shapes" blob: the count of distinct region shapes, each as address, size, category index,
//   live_from and live_until + 1 (0 for live to the end); then the count of distinct shape
//   sequences (a tile's regions in order), each as its length and its shape indices.
// - "tiles" blob: per tile, where `offsets` says, its sequence index and the name index of each
//   of its regions.
// Tiles of one program share their layout, so the shapes and sequences are few; names are kept
// once each.
class MemoryEncoder {
 public:
  void add(const package::memory_profile::TileMemory& tile);

  struct Encoded {
    std::string shapes;
    std::string tiles;
    // Per tile of the page (the order given to `finish`): the offset of its part of `tiles`, or
    // -1 for a tile without a memory map.
    std::vector<std::int64_t> offsets;
    std::vector<std::string> categories;
    std::vector<std::string> names;
  };
  [[nodiscard]] Encoded finish(std::span<const std::uint32_t> physical_tiles) &&;

 private:
  // address, size, category, live_from, live_until
  using Shape =
      std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint64_t, std::uint64_t>;
  static std::uint32_t intern(std::map<std::string, std::uint32_t>& table, const std::string& text);

  std::map<Shape, std::uint32_t> shapes_;
  std::map<std::vector<std::uint32_t>, std::uint32_t> sequences_;
  std::map<std::string, std::uint32_t> categories_;
  std::map<std::string, std::uint32_t> names_;
  std::string tiles_;
  std::map<std::uint32_t, std::size_t> offsets_;  // physical tile -> offset in `tiles_`
};

// Each tile's phases, tile after tile in the order of `analysis.tiles`, with the offset of each
// tile's part in `offsets` (and the blob's length last). A phase record is a flags byte, then
// the values the flags announce, in this order:
//   bit 4: phase − previous phase − 1 (the previous phase of a tile's first record is −1)
//   bit 5: start − previous end, zigzag-coded (the previous end of a first record is 0)
//   bit 6: end − start (otherwise it equals the sum of the cycles)
//   bits 0-3: compute, idle, synchronisation and exchange cycles, each when not 0
struct EncodedPhases {
  std::string bytes;
  std::vector<std::size_t> offsets;
};
[[nodiscard]] EncodedPhases encode_tile_phases(const analysis::Analysis& analysis);

// Each tile's cycles per layer: for every tile of `analysis.tiles`, the count of layers it takes
// part in, then for each, in layer order, the layer − the previous one's − 1 (the layer itself for
// the first) and its compute, idle, synchronisation and exchange cycles.
[[nodiscard]] std::string encode_tile_layers(const analysis::Analysis& analysis);

}  // namespace quarn::tools::report
