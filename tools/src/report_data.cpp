// The compact encodings of the report page's per-tile data (formats in report_data.hpp). Memory
// maps are interned at three levels (region shapes, sequences of shapes, names) because the tiles
// of one program repeat one layout with other tensors in it; phase records leave out what follows
// from the previous record, because a tile's samples follow one another without gaps.
#include "report_data.hpp"

#include <limits>

namespace quarn::tools::report {

// Example: 300 is 0b10_0101100, so the first byte is 0x2C|0x80 = 0xAC and the second is 300>>7 =
// 2, giving 0xAC 0x02. Values below 128 take one byte; the largest 64-bit value takes ten.
void append_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// Each 3 input bytes become 4 characters, and `reserve` asks for exactly the final length: 4 bytes
// give (4+2)/3*4 = 8 characters.
std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Packs three bytes into 24 bits, then reads four 6-bit indices from the top down.
    const std::uint32_t word =
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(ALPHABET[(word >> shift) & 0x3F]);
  }
  // One leftover byte gives two characters and "=="; two leftover bytes give three characters and
  // "=".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t word = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2)
      word |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(ALPHABET[(word >> 18) & 0x3F]);
    out.push_back(ALPHABET[(word >> 12) & 0x3F]);
    out.push_back(rest == 2 ? ALPHABET[(word >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

// `try_emplace` inserts only a text it has not seen, under the table's size before the insert.
// Indices therefore run 0, 1, 2… in first-seen order, and a repeated text gets back its existing
// index.
std::uint32_t MemoryEncoder::intern(std::map<std::string, std::uint32_t>& table,
                                    const std::string& text) {
  return table.try_emplace(text, static_cast<std::uint32_t>(table.size())).first->second;
}

// A shape is interned by its whole tuple, including the category index. A tile's ordered list of
// shape indices is interned again as a sequence, so tiles with the same layout share one sequence
// index.
void MemoryEncoder::add(const package::memory_profile::TileMemory& tile) {
  std::vector<std::uint32_t> sequence;
  sequence.reserve(tile.regions.size());
  for (const auto& region : tile.regions) {
    const Shape shape{region.address, region.size, intern(categories_, region.category),
                      region.live_from, region.live_until};
    sequence.push_back(
        shapes_.try_emplace(shape, static_cast<std::uint32_t>(shapes_.size())).first->second);
  }
  const std::uint32_t index =
      sequences_.try_emplace(std::move(sequence), static_cast<std::uint32_t>(sequences_.size()))
          .first->second;
  // A second map of the same tile replaces the first in the page.
  offsets_[tile.physical_tile] = tiles_.size();
  append_varint(tiles_, index);
  // After the sequence index come the name indices, one per region in region order.
  for (const auto& region : tile.regions) append_varint(tiles_, intern(names_, region.name));
}

MemoryEncoder::Encoded MemoryEncoder::finish(std::span<const std::uint32_t> physical_tiles) && {
  Encoded out;
  // Tables in index order.
  std::vector<const Shape*> shapes(shapes_.size());
  for (const auto& [shape, index] : shapes_) shapes[index] = &shape;
  append_varint(out.shapes, shapes.size());
  for (const Shape* shape : shapes) {
    const auto& [address, size, category, from, until] = *shape;
    append_varint(out.shapes, address);
    append_varint(out.shapes, size);
    append_varint(out.shapes, category);
    append_varint(out.shapes, from);
    // Live to the end is written as 0, and every other value as until + 1: live_until 5 is written
    // as 6.
    append_varint(out.shapes, until == std::numeric_limits<std::uint64_t>::max() ? 0 : until + 1);
  }
  std::vector<const std::vector<std::uint32_t>*> sequences(sequences_.size());
  for (const auto& [sequence, index] : sequences_) sequences[index] = &sequence;
  append_varint(out.shapes, sequences.size());
  for (const auto* sequence : sequences) {
    append_varint(out.shapes, sequence->size());
    for (const std::uint32_t shape : *sequence) append_varint(out.shapes, shape);
  }
  for (const std::uint32_t tile : physical_tiles) {
    const auto offset = offsets_.find(tile);
    // -1 marks a page tile that was never passed to `add`.
    out.offsets.push_back(offset == offsets_.end() ? -1
                                                   : static_cast<std::int64_t>(offset->second));
  }
  // Moves the tile bytes out, which is why `finish` needs an rvalue encoder.
  out.tiles = std::move(tiles_);
  out.categories.resize(categories_.size());
  for (auto& [text, index] : categories_) out.categories[index] = text;
  out.names.resize(names_.size());
  for (auto& [text, index] : names_) out.names[index] = text;
  return out;
}

// Example: phase 0, start 0, end 10, compute 10, other cycles 0 gives flags 0x01 and then 10. The
// next record, phase 2, start 12, end 20, compute 8, gives skipped 1, gap 4 and span 8, which
// equals the total. Its flags are 0x31, followed by 1, 4 and 8.
EncodedPhases encode_tile_phases(const analysis::Analysis& analysis) {
  EncodedPhases out;
  for (const analysis::TileFigures& tile : analysis.tiles) {
    out.offsets.push_back(out.bytes.size());
    // Starting at 0 makes a first record's skip equal to its own phase number.
    std::uint64_t next_phase = 0;  // previous phase + 1
    std::uint64_t previous_end = 0;
    for (const analysis::TilePhase& phase : tile.phases) {
      const auto& cycles = phase.cycles;
      const std::uint64_t values[] = {cycles.compute, cycles.idle, cycles.synchronization,
                                      cycles.exchange};
      // Counts on each tile's phases being in ascending order.
      const std::uint64_t skipped = phase.phase - next_phase;
      // The zigzag code of a signed gap: 0, -1, 1, -2, ... as 0, 1, 2, 3, ...
      const std::uint64_t gap = phase.start >= previous_end ? 2 * (phase.start - previous_end)
                                                            : 2 * (previous_end - phase.start) - 1;
      const std::uint64_t span = phase.end - phase.start;
      unsigned flags = 0;
      for (unsigned kind = 0; kind < 4; ++kind) flags |= values[kind] != 0 ? 1u << kind : 0u;
      if (skipped != 0) flags |= 1u << 4;
      if (gap != 0) flags |= 1u << 5;
      // The span is only written when end − start differs from the sum of the four cycle counts.
      if (span != cycles.total()) flags |= 1u << 6;
      out.bytes.push_back(static_cast<char>(flags));
      if (skipped != 0) append_varint(out.bytes, skipped);
      if (gap != 0) append_varint(out.bytes, gap);
      if (span != cycles.total()) append_varint(out.bytes, span);
      for (const std::uint64_t value : values) {
        if (value != 0) append_varint(out.bytes, value);
      }
      next_phase = std::uint64_t{phase.phase} + 1;
      previous_end = phase.end;
    }
  }
  // The trailing offset equals the blob's length, so tile i's records lie in [offsets[i],
  // offsets[i+1]) for every tile, the last one included.
  out.offsets.push_back(out.bytes.size());
  return out;
}

// Example: a tile in layers 2, 3 and 7 writes 3, then the deltas 2, 0 and 3, each followed by its
// four cycle counts. The deltas assume layers come in ascending order.
std::string encode_tile_layers(const analysis::Analysis& analysis) {
  std::string out;
  for (const analysis::TileFigures& tile : analysis.tiles) {
    append_varint(out, tile.layers.size());
    std::size_t next = 0;
    for (const auto& [layer, cycles] : tile.layers) {
      append_varint(out, layer - next);
      next = layer + 1;
      append_varint(out, cycles.compute);
      append_varint(out, cycles.idle);
      append_varint(out, cycles.synchronization);
      append_varint(out, cycles.exchange);
    }
  }
  return out;
}

}  // namespace quarn::tools::report
