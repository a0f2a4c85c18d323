/*
 * Decodes per-tile cycle samples out of a device result buffer. The layout gives an offset into
 * the buffer and, for each tile, a block offset, its list of steps and whether samples are
 * boundary samples. decode checks that each tile's block fits inside the buffer, then reads 32-bit
 * little-endian counters from it as each step's start and end cycles. profile_sample_block_size
 * gives the block's byte size in either format, and read_u32_le expects its caller to keep offset
 * + 4 within the span.
 */
#include "quarn/runtime/profile/decode.hpp"

#include <limits>
#include <optional>

namespace quarn::runtime {

namespace {

// The unsigned 32-bit little-endian value at `bytes[offset]`, assembled byte by byte so that
// neither the host's byte order nor the alignment of `offset` matters.
std::uint32_t read_u32_le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint32_t>(bytes[offset]) |
         static_cast<std::uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

}  // namespace

// With boundary samples there are steps + 1 counters of 4 bytes, and neighbouring steps share one,
// so 3 steps take 16 bytes. Otherwise each step has its own two counters, so 3 steps take 24
// bytes. The result is null when the size would not fit in size_t.
std::optional<std::size_t> profile_sample_block_size(std::size_t steps, bool boundary_samples) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  if (boundary_samples) {
    // steps == max is tested first so that steps + 1 cannot wrap.
    if (steps == max || steps + 1 > max / 4) return std::nullopt;
    return (steps + 1) * 4;
  }
  if (steps > max / 8) return std::nullopt;
  return steps * 8;
}

Result<package::ProfileReport> ProfileLayout::decode(std::span<const std::uint8_t> output,
                                                     std::uint64_t clock_hz) const {
  // An offset equal to the buffer size is allowed and leaves an empty area.
  if (output_offset > output.size()) return fail("profile output offset exceeds host result");
  const std::span<const std::uint8_t> area = output.subspan(output_offset);

  package::ProfileReport report;
  // clock_hz is only recorded in the report; the counters are stored as raw cycles.
  report.clock_hz = clock_hz;
  report.tiles.reserve(tiles.size());
  for (const ProfileTileLayout& tile : tiles) {
    const std::optional<std::size_t> size =
        profile_sample_block_size(tile.steps.size(), tile.boundary_samples);
    if (!size) return fail("profile sample size overflow");
    // Compared without forming file_offset + size, which may not be a machine word.
    if (tile.file_offset > area.size() || *size > area.size() - tile.file_offset) {
      return fail("profile tile range exceeds host result");
    }
    const std::span<const std::uint8_t> block = area.subspan(tile.file_offset, *size);

    package::TileProfile profile;
    profile.physical_tile = tile.physical_tile;
    profile.samples.reserve(tile.steps.size());
    for (std::size_t i = 0; i < tile.steps.size(); ++i) {
      // For example, at i = 2 boundary samples read offsets 8 and 12, while paired samples read 16
      // and 20. Every read stays inside the block sized above.
      const std::size_t start = tile.boundary_samples ? 4 * i : 8 * i;
      const std::size_t end = tile.boundary_samples ? 4 * (i + 1) : 8 * i + 4;
      profile.samples.push_back(package::CycleSample{
          .step = tile.steps[i],
          .start_cycle = read_u32_le(block, start),
          .end_cycle = read_u32_le(block, end),
      });
    }
    report.tiles.push_back(std::move(profile));
  }
  return report;
}

}  // namespace quarn::runtime
