// With resident weights: which tile computes each GEMM block and attention task, and on which
// tile each weight block lives.
//
// Blocks go to tiles as the GEMM shapes say (row-major, from each GEMM's first tile), so the tiles
// computing one column's blocks are spread over the card. Each weight block lives on one of the
// tiles that compute its column, so a tile holds weight slices only of the output blocks it
// computes. Weights are placed layer by layer, the GEMMs whose weights weigh most on each of their
// tiles first; a block goes to the candidate with the fewest weight bytes that still has room for
// it, which keeps the weights even where the tiles' room allows and fills the tiles whose work area
// leaves them less room. When no candidate has room, the block goes to the one with the most room
// left, which then overflows: the generator reports that tile's shortage.
#include <algorithm>

#include "encoder_builder.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/package/tile_memory.hpp"
#include "quarn/support/format.hpp"

namespace quarn::workload::detail {

using compiler::LIVE_TO_END;

void Builder::assign_work() {
  const std::uint16_t tiles = config_.tiles;
  work_.assign(tiles, TileWork{});
  for (const Gemm g : GEMMS) {
    const GemmShape& gemm = shape(g);
    for (std::uint32_t b = 0; b < gemm.blocks; ++b) {
      TileWork& work = work_[gemm.block_tile(b, tiles)];
      work.blocks[index(g)].push_back(b);
      auto& rows = work.rows[index(g)];
      const std::uint32_t row = gemm.block_row(b);
      const auto found = std::find(rows.begin(), rows.end(), row);
      work.row_of_block[index(g)].push_back(static_cast<std::uint32_t>(found - rows.begin()));
      if (found == rows.end()) rows.push_back(row);
    }
  }
  for (std::uint32_t k = 0; k < attention_tasks(); ++k) {
    work_[(std::uint64_t{k} + shards()) % tiles].attention.push_back(k);
  }
}

std::vector<std::uint16_t> Builder::column_tiles(Gemm g, std::uint32_t column) const {
  const GemmShape& gemm = shape(g);
  std::vector<std::uint16_t> tiles;
  for (std::uint32_t r = 0; r < gemm.row_blocks(); ++r) {
    const std::uint16_t tile = gemm.block_tile(r * gemm.column_blocks() + column, config_.tiles);
    if (std::find(tiles.begin(), tiles.end(), tile) == tiles.end()) tiles.push_back(tile);
  }
  return tiles;
}

void Builder::place_weight_blocks() {
  const std::uint16_t tiles = config_.tiles;
  // The candidates of every column, made once for all layers.
  std::array<std::vector<std::vector<std::uint16_t>>, GEMM_COUNT> candidates;
  for (const Gemm g : GEMMS) {
    for (std::uint32_t c = 0; c < shape(g).column_blocks(); ++c) {
      candidates[index(g)].push_back(column_tiles(g, c));
    }
  }
  // The GEMMs whose weights weigh most on each of their tiles first.
  const auto load = [&](Gemm g) {
    const GemmShape& gemm = shape(g);
    const std::uint64_t tiles_used =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(gemm.blocks, tiles));
    return std::uint64_t{gemm.column_blocks()} * gemm.inner_blocks() * weight_block_bytes(gemm) /
           tiles_used;
  };
  std::array<Gemm, GEMM_COUNT> order = GEMMS;
  std::stable_sort(order.begin(), order.end(), [&](Gemm a, Gemm b) { return load(a) > load(b); });
  std::vector<std::uint64_t> used(tiles, 0);
  std::vector<std::uint32_t> taken(tiles, 0);
  weights_placed_.assign(config_.layers, {});
  for (std::size_t l = 0; l < config_.layers; ++l) {
    for (const Gemm g : order) {
      const GemmShape& gemm = shape(g);
      const std::uint32_t bytes = weight_block_bytes(gemm);
      const std::uint32_t inner = gemm.inner_blocks();
      WeightPlacement& placed = weights_placed_[l][index(g)];
      placed.holder.resize(std::size_t{gemm.column_blocks()} * inner);
      placed.offset.resize(placed.holder.size());
      std::fill(taken.begin(), taken.end(), 0);
      for (std::uint32_t c = 0; c < gemm.column_blocks(); ++c) {
        const auto& tiles_of_column = candidates[index(g)][c];
        for (std::uint32_t i = 0; i < inner; ++i) {
          std::optional<std::uint16_t> best;
          for (const std::uint16_t t : tiles_of_column) {
            if (used[t] + bytes <= layouts_[t].weight_room && (!best || used[t] < used[*best])) {
              best = t;
            }
          }
          if (!best) {
            const auto room = [&](std::uint16_t t) {
              return static_cast<std::int64_t>(layouts_[t].weight_room) -
                     static_cast<std::int64_t>(used[t]);
            };
            best = *std::max_element(tiles_of_column.begin(), tiles_of_column.end(),
                                     [&](auto a, auto b) { return room(a) < room(b); });
          }
          placed.holder[std::size_t{c} * inner + i] = *best;
          placed.offset[std::size_t{c} * inner + i] = taken[*best];
          taken[*best] += bytes;
          used[*best] += bytes;
        }
      }
      for (std::uint16_t t = 0; t < tiles; ++t) {
        if (taken[t] > 0) placed.tiles.emplace_back(t, taken[t]);
      }
    }
  }
  for (std::uint16_t t = 0; t < tiles; ++t) layouts_[t].weight_bytes = used[t];
}

void Builder::bind_resident_weights() {
  const exchange::Topology topology = exchange::Topology::zelk();
  auto& graph = workload_.graph;
  std::vector<std::uint32_t> top(config_.tiles, package::TILE_MEMORY_END);
  std::uint64_t file_offset = 0;
  for (std::size_t l = 0; l < config_.layers; ++l) {
    for (const Gemm g : GEMMS) {
      const GemmShape& gemm = shape(g);
      WeightPlacement& placed = weights_placed_[l][index(g)];
      const compiler::TensorId tensor = new_tensor();
      package::Binding binding{.name = support::format("layer {} {} weights", l, gemm.label),
                               .dtype = is_f143(gemm) ? "f143" : "f16",
                               .shape = {gemm.inner, gemm.columns},
                               .slices = {}};
      compiler::Layout layout{.tensor = tensor,
                              .tiles = {},
                              .sharding = compiler::Sharding::Columns,
                              .alignment = ALIGNMENT};
      placed.addresses.reserve(placed.tiles.size());
      for (const auto& [t, bytes] : placed.tiles) {
        top[t] -= std::min(top[t], bytes);
        placed.addresses.push_back(top[t]);
        // Weights beyond the tile's room are left out of a tile that cannot hold them.
        if (top[t] < layouts_[t].weights) continue;
        allocate(tensor, t, top[t], bytes, 0, LIVE_TO_END);
        binding.slices.push_back(package::RegionSlice{
            .tile = topology.logical_to_physical[t],
            .tile_address = top[t],
            .file_offset = file_offset,
            .size = bytes,
        });
        file_offset += bytes;
        layout.tiles.push_back(t);
      }
      graph.schedule.layouts.push_back(std::move(layout));
      graph.host_weights.push_back(std::move(binding));
      workload_.weight_bindings.emplace_back(l, index(g));
    }
  }
}

std::optional<EncoderError> Builder::weight_shortage() const {
  for (std::uint16_t t = 0; t < config_.tiles; ++t) {
    const TileLayout& layout = layouts_[t];
    if (layout.fits()) continue;
    auto shortage = describe_memory_shortage(
        workload_.graph, t,
        work_peak_[t].second > 0 ? std::optional(work_peak_[t].first) : std::nullopt, "its weights",
        layout.weight_bytes, layout.weight_room, workload_.layer_phases);
    if (!shortage) return EncoderError(std::move(shortage.error()));
    return EncoderError(std::move(*shortage));
  }
  return std::nullopt;
}

}  // namespace quarn::workload::detail
