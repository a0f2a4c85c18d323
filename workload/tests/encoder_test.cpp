// The reference encoder: valid, deterministic, ready for residual fusion, usable by placement and
// the memory profile; with resident F143 weights it fills the card, with 16-bit weights it does
// not fit, and the streamed layout stays the reference it was.
#include "quarn/workload/encoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "quarn/exchange/instructions.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/package/tile_memory.hpp"
#include "quarn/runtime/placement/ranges.hpp"
#include "quarn/runtime/placement/relocation.hpp"
#include "quarn/runtime/profile/memory_profile.hpp"
#include "quarn/runtime/siglip/gemm_width.hpp"
#include "quarn/runtime/siglip/residual_fusion.hpp"
#include "quarn/runtime/static_codegen/run_tables.hpp"
#include "quarn/test_support/live_overlaps.hpp"
#include "quarn/workload/memory_shortage.hpp"

namespace {

using namespace quarn;
using compiler::AllocationKind;
using compiler::LIVE_TO_END;
using compiler::LoweredTileStep;
using compiler::Phase;
using workload::EncoderConfig;
using workload::EncoderWorkload;
using workload::WeightsMode;

// Small encoders of 40 token rows on 48 tiles: streamed, and with resident F143 weights (narrower,
// so that its weights fit 48 tiles).
const EncoderConfig SMALL{.layers = 3, .tiles = 48, .tokens = 40, .weights = WeightsMode::Streamed};
const EncoderConfig SMALL_RESIDENT{.layers = 3,
                                   .tiles = 48,
                                   .tokens = 40,
                                   .width = 256,
                                   .mlp_width = 512,
                                   .heads = 4,
                                   .weights = WeightsMode::F143};
const EncoderConfig SMALL_CONFIGS[] = {SMALL, SMALL_RESIDENT};

EncoderWorkload generate(const EncoderConfig& config) {
  auto generated = workload::generate_encoder(config);
  if (!generated) throw std::runtime_error(generated.error().message);
  return std::move(*generated);
}

// The card-scale workloads, made once for the tests that only read them.
const EncoderWorkload& card() {
  static const EncoderWorkload workload = generate(EncoderConfig{.weights = WeightsMode::F143});
  return workload;
}
const EncoderWorkload& streamed_card() {
  static const EncoderWorkload workload = generate(EncoderConfig{.weights = WeightsMode::Streamed});
  return workload;
}

std::string mode_name(const EncoderConfig& config) {
  return std::string(workload::to_string(config.weights));
}

// Checks what every generated workload must satisfy.
void expect_well_formed(const EncoderWorkload& w) {
  const auto& schedule = w.graph.schedule;
  ASSERT_TRUE(schedule.validate_allocations().has_value())
      << compiler::to_string(schedule.validate_allocations().error());
  EXPECT_EQ(schedule.tile_count, w.config.tiles);
  EXPECT_EQ(schedule.phases.size(), w.config.layers * workload::layer_phase_count(w.config) + 1);
  ASSERT_EQ(w.programs.size(), w.config.tiles);
  for (std::size_t t = 0; t < w.programs.size(); ++t) {
    const auto& program = w.programs[t];
    ASSERT_EQ(program.tile, t);
    std::size_t previous = 0;
    std::vector<bool> seen(schedule.phases.size(), false);
    for (const LoweredTileStep& step : program.steps) {
      const std::size_t phase = compiler::lowered_step_phase(step);
      ASSERT_GE(phase, previous) << "tile " << t;
      ASSERT_LT(phase, schedule.phases.size());
      previous = phase;
      seen[phase] = true;
      // A step's family is its phase's kind.
      ASSERT_EQ(std::holds_alternative<LoweredTileStep::Exchange>(step),
                std::holds_alternative<Phase::Exchange>(schedule.phases[phase]));
      if (const auto* compute = std::get_if<LoweredTileStep::Compute>(&step)) {
        ASSERT_EQ(compute->command->tile(), t);
      }
    }
    // Every tile has a step in every phase (an idle slot or an inactive row without work).
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](bool b) { return b; })) << "tile " << t;
  }
}

// The card at scale: its phase count, and hundreds of allocations and steps on every tile, each
// tile holding all three kinds of allocation with both kinds of range.
void expect_card_of_the_right_size(const EncoderWorkload& w, std::size_t phases) {
  expect_well_formed(w);
  const auto& schedule = w.graph.schedule;
  EXPECT_EQ(schedule.phases.size(), phases);
  struct Seen {
    std::size_t count = 0;
    bool home = false, alias = false, staging = false, finite = false, to_end = false;
  };
  std::vector<Seen> seen(schedule.tile_count);
  for (const auto& a : schedule.allocations) {
    Seen& s = seen[a.tile];
    ++s.count;
    s.home |= std::holds_alternative<AllocationKind::Home>(a.kind);
    s.alias |= std::holds_alternative<AllocationKind::HomeAlias>(a.kind);
    s.staging |= std::holds_alternative<AllocationKind::ExchangeStaging>(a.kind);
    s.finite |= a.live_until != LIVE_TO_END;
    s.to_end |= a.live_until == LIVE_TO_END;
  }
  for (std::size_t t = 0; t < seen.size(); ++t) {
    ASSERT_TRUE(seen[t].home && seen[t].alias && seen[t].staging && seen[t].finite &&
                seen[t].to_end)
        << "tile " << t;
    ASSERT_GE(seen[t].count, 100u) << "tile " << t;
    ASSERT_LE(seen[t].count, 1000u) << "tile " << t;
  }
  for (const auto& program : w.programs) {
    ASSERT_GE(program.steps.size(), 1500u);
    ASSERT_LE(program.steps.size(), 3000u);
  }
}

TEST(EncoderWorkload, CardScaleIsValidAndOfTheRightSize) {
  // Resident weights add the exchange before attention and a second round of the MLP GEMMs.
  for (const auto& [w, phases] :
       {std::pair{&card(), 27u * 41 + 1}, std::pair{&streamed_card(), 27u * 36 + 1}}) {
    SCOPED_TRACE(mode_name(w->config));
    expect_card_of_the_right_size(*w, phases);
  }
}

TEST(EncoderWorkload, LayerPhaseCountsFollowTheWeights) {
  EXPECT_EQ(workload::layer_phase_count({.weights = WeightsMode::Streamed}), 36u);
  EXPECT_EQ(workload::layer_phase_count({.weights = WeightsMode::F143}), 41u);
  // 16-bit weights take two waves of QKV blocks and more rounds for both MLP GEMMs.
  EXPECT_EQ(workload::layer_phase_count({.weights = WeightsMode::F16}), 49u);
  EXPECT_EQ(workload::layer_phase_count({.layers = 0}), 0u);
  for (const WeightsMode mode : {WeightsMode::F143, WeightsMode::Streamed, WeightsMode::F16}) {
    EXPECT_EQ(workload::weights_mode_from_string(workload::to_string(mode)), mode);
  }
  EXPECT_EQ(workload::weights_mode_from_string("f32"), std::nullopt);
}

TEST(EncoderWorkload, GemmsUseTheWidthsChosenForTheirDataTypeAndCarryBlockMetadata) {
  // F143 weights take one byte each, so the QKV blocks are twice as wide as with 16-bit weights.
  const struct {
    const EncoderWorkload* w;
    compiler::GemmDataType data_type;
    const char* kernel;
    std::uint16_t qkv_width;
  } cases[] = {
      {&card(), compiler::GemmDataType::F8F143{}, "gemm_f8f143_accumulate", 128},
      {&streamed_card(), compiler::GemmDataType::F16{}, "gemm_f16_accumulate", 64},
  };
  for (const auto& c : cases) {
    const EncoderWorkload& w = *c.w;
    SCOPED_TRACE(mode_name(w.config));
    ASSERT_EQ(w.gemms.size(), 4u);
    for (const auto& gemm : w.gemms) {
      EXPECT_EQ(gemm.data_type, c.data_type) << gemm.label;
      const auto width = runtime::siglip::choose_gemm_output_block_columns(
          gemm.rows, workload::GEMM_ROW_BLOCK_ROWS, workload::GEMM_INNER_BLOCK_COLUMNS,
          gemm.columns, w.config.tiles, gemm.data_type, 0);
      ASSERT_TRUE(width.has_value());
      EXPECT_EQ(gemm.output_block_columns, *width) << gemm.label;
    }
    EXPECT_EQ(w.gemms[0].output_block_columns, c.qkv_width);
    // The MLP runs on its width rounded up to whole inner blocks.
    EXPECT_EQ(w.gemms[2].columns, 4352);
    EXPECT_EQ(w.gemms[3].inner, 4352);

    // The QKV GEMM of the first layer: one command per block, block coordinates row-major, each
    // on its block's tile.
    const auto& qkv = std::get<Phase::Compute>(w.graph.schedule.phases[2]);
    ASSERT_EQ(qkv.commands.size(), w.gemms[0].blocks);
    const std::uint32_t column_blocks = w.gemms[0].column_blocks();
    for (const auto& command : qkv.commands) {
      ASSERT_EQ(command->specialization.operation, c.kernel);
      const std::uint32_t row = std::stoul(command->metadata.at("output_block_row"));
      const std::uint32_t column = std::stoul(command->metadata.at("output_block_column"));
      EXPECT_EQ(w.gemms[0].block_tile(row * column_blocks + column, w.config.tiles), command->tile);
      EXPECT_EQ(command->metadata.at("label"), "qkv projection");
    }
    // Every command of every phase is labelled.
    for (const auto& phase : w.graph.schedule.phases) {
      if (const auto* compute = std::get_if<Phase::Compute>(&phase)) {
        for (const auto& command : compute->commands)
          ASSERT_TRUE(command->metadata.contains("label"));
      }
    }
  }
}

// The bytes live at once at each tile's busiest phase, ascending.
std::vector<std::uint64_t> busiest_bytes(const EncoderWorkload& w) {
  const auto profile = runtime::allocator_memory_profile(w.graph);
  if (!profile) throw std::runtime_error(profile.error().message);
  std::vector<std::uint64_t> bytes;
  for (const auto& tile : profile->tiles) bytes.push_back(workload::busiest_phase(tile).bytes);
  std::sort(bytes.begin(), bytes.end());
  return bytes;
}

// The streamed layout is the reference the resident ones are measured against: every tile's
// weight window at one address, and at most 41472 bytes live at once on any tile.
TEST(EncoderWorkload, StreamedLayoutIsTheReferenceItWas) {
  const EncoderWorkload& w = streamed_card();
  ASSERT_EQ(w.graph.host_weights.size(), 1u);
  const auto& window = w.graph.host_weights[0];
  EXPECT_EQ(window.name, "weights");
  EXPECT_EQ(window.dtype, "f16");
  EXPECT_EQ(window.shape, (std::vector<std::uint32_t>{1472, 8192}));
  ASSERT_EQ(window.slices.size(), 1472u);
  for (const auto& slice : window.slices) {
    ASSERT_EQ(slice.tile_address, 0xe3f00u);
    ASSERT_EQ(slice.size, 16384u);
  }
  EXPECT_TRUE(w.weight_bindings.empty());
  EXPECT_EQ(busiest_bytes(w).back(), 41472u);
}

// Resident F143 weights fill the card: the busiest tile has at least 85 % of its memory live at
// once and the median tile at least 60 %, while the whole layout stays valid. The weights take
// one byte per weight and one scale per 128 weights, each byte once on the card.
TEST(EncoderWorkload, ResidentF143WeightsFillTheCard) {
  const EncoderWorkload& w = card();
  const auto bytes = busiest_bytes(w);
  const double memory = package::TILE_MEMORY_SIZE;
  EXPECT_GE(static_cast<double>(bytes.back()) / memory, 0.85);
  EXPECT_GE(static_cast<double>(bytes[bytes.size() / 2]) / memory, 0.60);
  EXPECT_LE(bytes.back(), package::TILE_MEMORY_SIZE);

  std::uint64_t weight_bytes = 0;
  for (const auto& binding : w.graph.host_weights) {
    for (const auto& slice : binding.slices) weight_bytes += slice.size;
  }
  std::uint64_t weights = 0;
  for (const auto& gemm : w.gemms) weights += std::uint64_t{gemm.inner} * gemm.columns;
  EXPECT_EQ(weight_bytes, 27 * (weights + weights / workload::F143_SCALE_BLOCK));
  EXPECT_EQ(weight_bytes, 417291264u);
}

// Each weight block lives on a tile that computes with it: every tile holding a slice of a
// layer's GEMM weights computes blocks of that GEMM in that layer, and the GEMM's exchanges
// bring weight blocks from such tiles.
TEST(EncoderWorkload, ResidentWeightsLiveOnTilesThatComputeWithThem) {
  const EncoderWorkload small = generate(SMALL_RESIDENT);
  for (const EncoderWorkload* w : {&small, &card()}) {
    SCOPED_TRACE(w->config.tiles);
    const auto& schedule = w->graph.schedule;
    const auto topology = exchange::Topology::zelk();
    std::vector<std::uint16_t> logical(topology.tile_count());
    for (std::size_t t = 0; t < topology.tile_count(); ++t) {
      logical[topology.logical_to_physical[t]] = static_cast<std::uint16_t>(t);
    }
    // (layer, GEMM label, tile) of every GEMM command.
    std::set<std::tuple<std::size_t, std::string, std::uint16_t>> computes;
    for (std::size_t l = 0; l < w->layer_phases.size(); ++l) {
      for (std::size_t p = w->layer_phases[l].first; p < w->layer_phases[l].second; ++p) {
        const auto* compute = std::get_if<Phase::Compute>(&schedule.phases[p]);
        if (compute == nullptr) continue;
        for (const auto& command : compute->commands) {
          if (command->specialization.operation.view().starts_with("gemm_")) {
            computes.emplace(l, command->metadata.at("label"), command->tile);
          }
        }
      }
    }
    std::set<std::tuple<std::size_t, std::string, std::uint16_t>> holds;
    ASSERT_EQ(w->weight_bindings.size(), w->graph.host_weights.size());
    for (std::size_t k = 0; k < w->weight_bindings.size(); ++k) {
      const auto [layer, gemm] = w->weight_bindings[k];
      for (const auto& slice : w->graph.host_weights[k].slices) {
        holds.emplace(layer, w->gemms[gemm].label, logical[slice.tile]);
      }
    }
    for (const auto& held : holds) {
      ASSERT_TRUE(computes.contains(held)) << std::get<1>(held) << " on " << std::get<2>(held);
    }
    // The first layer's QKV exchange brings weight blocks from tiles holding them.
    const auto& exchange = std::get<Phase::Exchange>(schedule.phases[1]);
    ASSERT_FALSE(exchange.transfers.empty());
    for (const auto& transfer : exchange.transfers) {
      ASSERT_TRUE(holds.contains({0, "qkv projection", transfer.source_tile}));
    }
  }
}

TEST(EncoderWorkload, LayersEndInAnEmptyExchangeAndAResidualAddBeforeALayerNorm) {
  const EncoderWorkload& w = card();
  const auto& phases = w.graph.schedule.phases;
  ASSERT_EQ(w.residual_add_phases.size(), 2 * w.config.layers);
  for (const std::size_t add : w.residual_add_phases) {
    const auto& exchange = std::get<Phase::Exchange>(phases.at(add - 1));
    EXPECT_TRUE(exchange.transfers.empty());
    const auto& compute = std::get<Phase::Compute>(phases.at(add));
    ASSERT_EQ(compute.commands.size(), 729u);
    for (const auto& c : compute.commands) ASSERT_EQ(c->specialization.operation, "add_f16");
    const auto& next = std::get<Phase::Compute>(phases.at(add + 1));
    for (const auto& c : next.commands) {
      ASSERT_EQ(c->specialization.operation, "layer_norm_affine_f16");
    }
  }
  ASSERT_EQ(w.layer_phases.size(), w.config.layers);
  EXPECT_EQ(w.layer_phases.back().second + 1, phases.size());
  EXPECT_EQ(w.residual_add_phases.back(), w.layer_phases.back().second - 1);

  // Tiles without exchange work have inactive rows: in the empty exchange every tile does.
  for (const auto& program : w.programs) {
    for (const auto& step : program.steps) {
      const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step);
      if (exchange == nullptr || exchange->phase != w.residual_add_phases[0] - 1) continue;
      ASSERT_TRUE(exchange::is_inactive_row(*exchange->row));
    }
  }
  // Tiles past the residual stream's rows idle in the residual additions.
  const auto& last = w.programs.back();
  const auto idle = std::find_if(last.steps.begin(), last.steps.end(), [&](const auto& step) {
    return compiler::lowered_step_phase(step) == w.residual_add_phases[0];
  });
  ASSERT_NE(idle, last.steps.end());
  EXPECT_TRUE(std::holds_alternative<LoweredTileStep::IdleCompute>(*idle));
}

TEST(EncoderWorkload, HostBindingSlicesNamePhysicalTiles) {
  const auto topology = exchange::Topology::zelk();
  for (const EncoderWorkload* w : {&card(), &streamed_card()}) {
    SCOPED_TRACE(mode_name(w->config));
    ASSERT_EQ(w->graph.host_inputs.size(), 1u);
    const auto& input = w->graph.host_inputs[0];
    ASSERT_EQ(input.slices.size(), 729u);
    std::uint64_t bytes = 0;
    for (std::size_t s = 0; s < input.slices.size(); ++s) {
      EXPECT_EQ(input.slices[s].tile, topology.logical_to_physical[s]);
      EXPECT_EQ(input.slices[s].file_offset, bytes);
      bytes += input.slices[s].size;
    }
    EXPECT_EQ(bytes, 729u * 1152 * 2);
    EXPECT_EQ(w->graph.host_outputs.at(0), w->graph.outputs.at(0));
    EXPECT_EQ(w->graph.initial_buffers.size(), 1472u);
  }
  // The weights' slices lie end to end in the host weights file, each on a physical tile, at
  // the address of an allocation of its tile that lives to the end.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> to_end;
  for (const auto& a : card().graph.schedule.allocations) {
    if (a.live_until == LIVE_TO_END)
      to_end[{topology.logical_to_physical[a.tile], a.address}] = a.size;
  }
  const auto& weights = card().graph.host_weights;
  ASSERT_EQ(weights.size(), 27u * 4);
  std::uint64_t offset = 0;
  for (const auto& binding : weights) {
    EXPECT_EQ(binding.dtype, "f143") << binding.name;
    for (const auto& slice : binding.slices) {
      ASSERT_EQ(slice.file_offset, offset) << binding.name;
      const auto found = to_end.find({slice.tile, slice.tile_address});
      ASSERT_NE(found, to_end.end()) << binding.name;
      EXPECT_EQ(found->second, slice.size) << binding.name;
      offset += slice.size;
    }
  }
  EXPECT_EQ(weights.front().name, "layer 0 qkv projection weights");
  EXPECT_EQ(weights.back().name, "layer 26 MLP down projection weights");
  EXPECT_EQ(card().weight_bindings.size(), weights.size());
  EXPECT_EQ(card().weight_bindings.back(), (std::pair<std::size_t, std::size_t>{26, 3}));
}

TEST(EncoderWorkload, SharesRowsAndCommandsWithTheSchedule) {
  const EncoderWorkload& w = card();
  // The inactive row is one record for the whole card.
  const std::vector<std::uint32_t>* inactive = nullptr;
  for (const auto& program : w.programs) {
    for (const auto& step : program.steps) {
      const auto* exchange = std::get_if<LoweredTileStep::Exchange>(&step);
      if (exchange == nullptr || !exchange::is_inactive_row(*exchange->row)) continue;
      if (inactive == nullptr) inactive = exchange->row.get();
      ASSERT_EQ(exchange->row.get(), inactive);
    }
  }
  // A lowered command holds the schedule's own record.
  const auto& qkv = std::get<Phase::Compute>(w.graph.schedule.phases[2]);
  const auto& first = w.programs[0].steps;
  const auto found = std::find_if(first.begin(), first.end(), [](const auto& step) {
    return std::holds_alternative<LoweredTileStep::Compute>(step) &&
           compiler::lowered_step_phase(step) == 2;
  });
  ASSERT_NE(found, first.end());
  EXPECT_EQ(std::get<LoweredTileStep::Compute>(*found).command->command.get(),
            qkv.commands[0].get());
}

TEST(EncoderWorkload, IsDeterministic) {
  for (EncoderConfig config : SMALL_CONFIGS) {
    SCOPED_TRACE(mode_name(config));
    EXPECT_EQ(generate(config), generate(config));
    const EncoderWorkload first = generate(config);
    config.tokens = 41;
    EXPECT_NE(first.graph, generate(config).graph);
  }
}

TEST(EncoderWorkload, SmallerAndLargerInstancesAreWellFormed) {
  for (const EncoderConfig& config : {
           EncoderConfig{.layers = 1,
          .tiles = 1,
          .tokens = 4,
          .width = 128,
          .mlp_width = 200,
          .heads = 2,
          .weights = WeightsMode::F143},
           EncoderConfig{.layers = 1,
           .tiles = 1,
           .tokens = 4,
           .width = 128,
           .mlp_width = 200,
           .heads = 2,
           .weights = WeightsMode::Streamed},
           EncoderConfig{.layers = 2, .tiles = 16, .tokens = 32, .weights = WeightsMode::Streamed},
           EncoderConfig{.layers = 2, .tiles = 64, .tokens = 16, .weights = WeightsMode::Streamed},
           // Several blocks of every GEMM and two attention tasks per tile: GEMMs in rounds of
           // fewer inner blocks, attention in two waves.
           EncoderConfig{.layers = 1, .tiles = 512, .weights = WeightsMode::F143},
           SMALL_RESIDENT,
           EncoderConfig{.layers = 4, .tiles = 1472, .tokens = 729, .weights = WeightsMode::F143},
       }) {
    SCOPED_TRACE(mode_name(config) + " on " + std::to_string(config.tiles) + " tiles");
    expect_well_formed(generate(config));
  }
}

TEST(EncoderWorkload, RejectsConfigurationsItCannotBuild) {
  const struct {
    EncoderConfig config;
    std::string message;
  } cases[] = {
      {{.layers = 0}, "encoder workload needs at least one layer, tile, token and head"},
      {{.tiles = 0}, "encoder workload needs at least one layer, tile, token and head"},
      {{.heads = 0}, "encoder workload needs at least one layer, tile, token and head"},
      {{.tiles = 1473}, "encoder workload has 1473 tiles but the zelk card has 1472"},
      {{.width = 1000}, "encoder width 1000 must be a multiple of 128 and of the head count 16"},
      {{.width = 1152, .heads = 7},
       "encoder width 1152 must be a multiple of 128 and of the head count 7"},
  };
  for (const auto& c : cases) {
    const auto result = workload::generate_encoder(c.config);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().shortage.has_value());
  }
}

// The card with 16-bit weights does not fit: the lowest tile whose weights exceed their room is
// reported with what it holds when its work area is fullest.
TEST(EncoderWorkload, SixteenBitWeightsDoNotFitTheCard) {
  const auto result = workload::generate_encoder({.weights = WeightsMode::F16});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "tile 0 (physical 0) is out of memory at phase 2 (layer 0, qkv projection): 606208 "
            "bytes needed for its weights, 325632 free\n"
            "the largest allocations live then:\n"
            "  204800 bytes at 0x66800, live from phase 1 until 5: input to qkv projection\n"
            "  16384 bytes at 0x9c000, live from phase 0 to the end: layer 13 qkv projection "
            "weights\n"
            "  16384 bytes at 0xa0000, live from phase 0 to the end: layer 12 MLP down projection "
            "weights\n"
            "  16384 bytes at 0xa4000, live from phase 0 to the end: layer 12 attention output "
            "projection weights\n"
            "  16384 bytes at 0xa8000, live from phase 0 to the end: layer 11 qkv projection "
            "weights\n"
            "  16384 bytes at 0xac000, live from phase 0 to the end: layer 10 attention output "
            "projection weights\n"
            "  16384 bytes at 0xb0000, live from phase 0 to the end: layer 9 MLP down projection "
            "weights\n"
            "  16384 bytes at 0xb4000, live from phase 0 to the end: layer 9 attention output "
            "projection weights\n"
            "  16384 bytes at 0xb8000, live from phase 0 to the end: layer 8 MLP down projection "
            "weights\n"
            "  16384 bytes at 0xbc000, live from phase 0 to the end: layer 7 qkv projection "
            "weights");
  const auto& shortage = result.error().shortage;
  ASSERT_TRUE(shortage.has_value());
  EXPECT_EQ(shortage->tile, 0u);
  EXPECT_EQ(shortage->memory.logical_tile, 0u);
  EXPECT_EQ(workload::to_string(*shortage), result.error().message);
}

// Every layout that does not fit says so in the same way; the streamed layout's slots are the
// same on every tile, so tile 0 stands for all.
TEST(EncoderWorkload, OverfullLayoutsReportTheirShortage) {
  const struct {
    EncoderConfig config;
    std::string first_line;
  } cases[] = {
      {{.layers = 1, .tiles = 4, .weights = WeightsMode::Streamed},
       "tile 0 (physical 0) is out of memory at phase 3 (layer 0, self-attention): 7134208 bytes "
       "needed for its tensors, 638976 free"},
      {{.layers = 2, .tiles = 64, .tokens = 16, .weights = WeightsMode::F143},
       "tile 0 (physical 0) is out of memory at phase 32 (layer 0, MLP down projection): "
       "1007232 bytes needed for its weights, 365216 free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(mode_name(c.config));
    const auto result = workload::generate_encoder(c.config);
    ASSERT_FALSE(result.has_value());
    const std::string& message = result.error().message;
    EXPECT_EQ(message.substr(0, message.find('\n')), c.first_line);
    ASSERT_TRUE(result.error().shortage.has_value());
    EXPECT_FALSE(workload::largest_live_regions(result.error().shortage->memory,
                                                result.error().shortage->phase)
                     .empty());
  }
}

// The residual allocation of `tensor` on `tile` live in `phase`, or nothing.
std::optional<std::uint32_t> address_of(const compiler::Schedule& schedule,
                                        compiler::TensorId tensor, std::uint16_t tile,
                                        std::size_t phase) {
  for (const auto& a : schedule.allocations) {
    if (a.tensor == tensor && a.tile == tile && a.live_from <= phase && phase < a.live_until) {
      return a.address;
    }
  }
  return std::nullopt;
}

TEST(EncoderWorkload, ResidualAdditionsFuseIntoTheNextLayerNormInScheduleAndPrograms) {
  for (const EncoderConfig& config : SMALL_CONFIGS) {
    SCOPED_TRACE(mode_name(config));
    EncoderWorkload w = generate(config);
    // A copy shares the command records; fusion must leave the copy's commands as they were.
    const EncoderWorkload original = w;
    const std::size_t additions = w.residual_add_phases.size();
    const std::size_t phases = w.graph.schedule.phases.size();
    const auto fusion = workload::fuse_residual_additions(w);
    ASSERT_TRUE(fusion.has_value()) << fusion.error().message;
    EXPECT_EQ(*fusion, (workload::ResidualFusion{.additions = additions,
                                                 .commands = additions * 40,
                                                 .phases_removed = 2 * additions}));
    EXPECT_TRUE(w.residual_add_phases.empty());

    const auto& schedule = w.graph.schedule;
    ASSERT_EQ(schedule.phases.size(), phases - 2 * additions);
    EXPECT_TRUE(schedule.validate_allocations().has_value());
    std::size_t fused = 0;
    for (const auto& phase : schedule.phases) {
      const auto* compute = std::get_if<Phase::Compute>(&phase);
      if (compute == nullptr) continue;
      for (const auto& c : compute->commands) {
        ASSERT_NE(c->specialization.operation, "add_f16");
        if (c->specialization.operation == "add_layer_norm_affine_f16") {
          ++fused;
          ASSERT_EQ(c->inputs.size(), 3u);
        }
      }
    }
    EXPECT_EQ(fused, additions * 40);

    // The programs follow: steps in the remaining phases, each lowered call the schedule's own
    // record, and a fused call reads the residual where the schedule holds it.
    std::size_t fused_steps = 0;
    for (const auto& program : w.programs) {
      std::size_t previous = 0;
      for (const auto& step : program.steps) {
        const std::size_t p = compiler::lowered_step_phase(step);
        ASSERT_LT(p, schedule.phases.size());
        ASSERT_GE(p, previous);
        previous = p;
        const auto* compute = std::get_if<LoweredTileStep::Compute>(&step);
        if (compute == nullptr) continue;
        const auto& commands = std::get<Phase::Compute>(schedule.phases[p]).commands;
        ASSERT_TRUE(std::any_of(commands.begin(), commands.end(),
                                [&](const auto& c) { return c == compute->command->command; }));
        if (compute->command->specialization().operation != "add_layer_norm_affine_f16") continue;
        ++fused_steps;
        ASSERT_EQ(compute->command->input_addresses.size(), 3u);
        EXPECT_EQ(compute->command->input_addresses[1],
                  address_of(schedule, compute->command->inputs()[1], program.tile, p));
      }
    }
    EXPECT_EQ(fused_steps, additions * 40);
    // Every layer still runs from one template.
    for (std::size_t t : {std::size_t{0}, std::size_t{47}}) {
      const auto plans = workload::exchange_plan_inputs(w, t, 0xC0000);
      const auto planned = runtime::static_codegen::plan_static_templates(
          w.programs[t], plans.addresses, plans.rows, {}, std::span(&w.template_regions[t], 1),
          0xD0000, true);
      ASSERT_TRUE(planned.has_value()) << planned.error().message;
      EXPECT_EQ(planned->plans.at(0).instance_steps.size(), config.layers);
    }

    // The copy is untouched: its programs and schedule equal a fresh generation.
    EXPECT_EQ(original, generate(config));
    // Following on several threads changes nothing.
    EncoderWorkload threaded = generate(config);
    ASSERT_TRUE(workload::fuse_residual_additions(threaded, 3).has_value());
    EXPECT_EQ(threaded, w);
  }
}

TEST(EncoderWorkload, RelocatesOutOfExecutableReservationsAndProfilesWithoutOverlaps) {
  for (const EncoderConfig& config : SMALL_CONFIGS) {
    SCOPED_TRACE(mode_name(config));
    EncoderWorkload w = generate(config);
    const auto topology = exchange::Topology::zelk();
    // Every tile's executable needs the two elements where the accumulators were placed.
    constexpr std::uint32_t base = workload::TRANSIENT_BASE;
    std::vector<runtime::TileReservations> reservations(
        topology.tile_count(), {{base, base + 0x4000}, {base + 0x4000, base + 0x8000}});
    const runtime::ExecutableGraph before = w.graph;
    const auto moved =
        runtime::relocate_transient_allocations_for_executables(w.graph, topology, reservations);
    ASSERT_TRUE(moved.has_value()) << moved.error().message;
    if (config.weights == WeightsMode::Streamed) {
      EXPECT_GT(*moved, 100u);
    } else {
      // Resident, only the output projection's accumulators lie there, on the stream's tiles.
      std::size_t accumulators = 0;
      for (std::uint32_t b = 0; b < w.gemms[1].blocks; ++b) {
        accumulators += w.gemms[1].block_tile(b, config.tiles) < config.tokens ? 1 : 0;
      }
      EXPECT_EQ(*moved, accumulators * config.layers);
    }
    ASSERT_TRUE(w.graph.schedule.validate_allocations().has_value());
    for (const auto& a : w.graph.schedule.allocations) {
      if (!std::holds_alternative<AllocationKind::Home>(a.kind) || a.live_until == LIVE_TO_END)
        continue;
      const std::uint32_t first = a.address & ~0x3FFFu;
      const std::uint32_t last = (a.address + a.size + 0x3FFF) & ~0x3FFFu;
      ASSERT_FALSE(runtime::ranges_overlap(first, last, base, base + 0x8000)) << a.tensor.value;
    }
    EXPECT_NE(before.schedule.allocations, w.graph.schedule.allocations);

    for (const runtime::ExecutableGraph* graph : {&before, &std::as_const(w.graph)}) {
      const auto profile = runtime::allocator_memory_profile(*graph);
      ASSERT_TRUE(profile.has_value()) << profile.error().message;
      ASSERT_EQ(profile->tiles.size(), config.tiles);
      for (const auto& tile : profile->tiles) {
        EXPECT_EQ(workload::testing::overlapping_live_regions(tile), 0u)
            << "tile " << tile.logical_tile;
        EXPECT_EQ(tile.physical_tile, topology.logical_to_physical[tile.logical_tile]);
      }
    }
    // The profile names regions for people: the input binding, GEMM blocks, staged inputs.
    const auto profile = runtime::allocator_memory_profile(w.graph);
    const auto& regions = profile->tiles[0].regions;
    const auto named = [&](const std::string& name) {
      return std::any_of(regions.begin(), regions.end(),
                         [&](const auto& r) { return r.name == name; });
    };
    EXPECT_TRUE(named("patch_embeddings"));
    EXPECT_TRUE(named("last_hidden_state"));
    if (config.weights == WeightsMode::Streamed) {
      EXPECT_TRUE(named("weights"));
    } else {
      EXPECT_TRUE(std::any_of(regions.begin(), regions.end(), [](const auto& r) {
        return r.name.starts_with("layer ") && r.name.ends_with(" projection weights");
      }));
    }
    EXPECT_TRUE(named("GEMM accumulator block (0, 0)"));
    EXPECT_TRUE(named("input to qkv projection"));
  }
}

}  // namespace

namespace {

// Plans the layer template of `tile` with one plan address per exchange position in a layer
// and the lowered rows as plan rows.
quarn::runtime::Result<quarn::runtime::static_codegen::StaticTemplatePlans> plan_layer_template(
    const EncoderWorkload& w, std::size_t tile) {
  const auto plans = workload::exchange_plan_inputs(w, tile, 0xC0000);
  return quarn::runtime::static_codegen::plan_static_templates(
      w.programs[tile], plans.addresses, plans.rows, {}, std::span(&w.template_regions[tile], 1),
      0xD0000, true);
}

TEST(EncoderWorkload, OneLayerTemplatePerTilePlansEveryLayer) {
  for (const EncoderConfig& config : SMALL_CONFIGS) {
    SCOPED_TRACE(mode_name(config));
    const EncoderWorkload w = generate(config);
    ASSERT_EQ(w.template_regions.size(), config.tiles);
    for (std::size_t t : {std::size_t{0}, std::size_t{39}, std::size_t{47}}) {
      const auto& region = w.template_regions[t];
      EXPECT_EQ(region.name, "encoder_layer");
      EXPECT_EQ(region.phase_instances, w.layer_phases);
      const auto planned = plan_layer_template(w, t);
      ASSERT_TRUE(planned.has_value()) << planned.error().message;
      ASSERT_EQ(planned->plans.size(), 1u);
      const auto& plan = planned->plans[0];
      EXPECT_EQ(plan.instance_steps.size(), config.layers);
      EXPECT_EQ(plan.instance_steps.front().first, 0u);
      // The final LayerNorm is the one step after the last layer.
      EXPECT_EQ(plan.instance_steps.back().second + 1, w.programs[t].steps.size());
      EXPECT_EQ(plan.patches.size(), config.layers + 1);
    }
  }
}

}  // namespace

namespace {

// The output projection accumulates one inner block per exchange: on a tile with one block of it
// that is a run of (width / 128) exchange/call pairs per layer, which the run-table planner loops.
TEST(EncoderWorkload, OutputProjectionAccumulatesFromARunTablePerLayer) {
  for (const EncoderConfig& config :
       {SMALL, SMALL_RESIDENT,
        EncoderConfig{.layers = 2, .tiles = 1472, .weights = WeightsMode::F143},
        EncoderConfig{.layers = 2, .tiles = 1472, .weights = WeightsMode::Streamed}}) {
    SCOPED_TRACE(mode_name(config) + " on " + std::to_string(config.tiles) + " tiles");
    const EncoderWorkload w = generate(config);
    const auto& projection = w.gemms.at(1);
    const std::size_t inner_blocks = projection.inner / workload::GEMM_INNER_BLOCK_COLUMNS;
    std::size_t tiles_with_runs = 0;
    for (std::size_t t = 0; t < w.programs.size(); ++t) {
      const std::uint32_t blocks =
          projection.blocks / config.tiles + (t < projection.blocks % config.tiles ? 1 : 0);
      const auto plans = workload::exchange_plan_inputs(w, t, 0xC0000);
      const auto runs = runtime::static_codegen::plan_exchange_compute_runs(
          w.programs[t], plans.addresses, 0xD0000, true);
      ASSERT_TRUE(runs.has_value()) << runs.error().message;
      // Two calls after each exchange are no run; neither is an idle tile.
      ASSERT_EQ(runs->runs.size(), blocks == 1 ? config.layers : 0) << "tile " << t;
      for (const auto& run : runs->runs) {
        EXPECT_EQ(run.iterations, inner_blocks);
        // Every layer's run uses the same plans: the entries of the first layer's table.
        EXPECT_EQ(run.table_entries, runs->runs.front().table_entries);
      }
      tiles_with_runs += runs->runs.empty() ? 0 : 1;
    }
    EXPECT_GT(tiles_with_runs, 0u);
  }
}

}  // namespace

namespace {

// A workload changed since it was generated cannot be fused; each failure names what is wrong.
// Each change returns the message it must cause.
TEST(EncoderWorkload, FusionOfAChangedWorkloadFailsWithItsReason) {
  const struct {
    const char* what;
    std::string (*change)(EncoderWorkload&);
  } cases[] = {
      {"a phase that is no residual addition",
       [](EncoderWorkload& w) -> std::string {
         w.residual_add_phases.back() = 3;
         return "phase 3 is not a residual add";
       }},
      {"a phase outside the schedule",
       [](EncoderWorkload& w) -> std::string {
         w.residual_add_phases.back() = w.graph.schedule.phases.size();
         return "phase " + std::to_string(w.graph.schedule.phases.size()) +
                " is not a residual add";
       }},
      {"a program that lost its first addition",
       [](EncoderWorkload& w) -> std::string {
         const std::size_t add = w.residual_add_phases.front();
         std::erase_if(w.programs[1].steps, [&](const LoweredTileStep& step) {
           return compiler::lowered_step_phase(step) == add;
         });
         // The LayerNorm after it on tile 1 then finds no residual for its stream shard.
         const auto& layer_norm = std::get<Phase::Compute>(w.graph.schedule.phases[add + 1]);
         return "tile 1 has no residual address for tensor " +
                std::to_string(layer_norm.commands[1]->inputs[0].value);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EncoderWorkload w = generate(SMALL);
    const std::string message = c.change(w);
    const auto fused = workload::fuse_residual_additions(w);
    ASSERT_FALSE(fused.has_value());
    EXPECT_EQ(fused.error().message, message);
  }
}

}  // namespace
