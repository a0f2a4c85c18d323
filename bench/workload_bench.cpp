// The public operations on the reference encoder workload at card scale, at 1x, 2x and 4x the
// layers (27, 54 and 108 layers on 1472 tiles) with streamed weights: generation, residual
// fusion, allocation checking, relocation, the executable base, arena search, both packers and
// the packing of code and data as `quarn prepare` does it, the memory profile, profile steps (a
// program at a time and 64 at once), sample decoding, template and run-table planning, the
// package writer and F143. Some sit next to a baseline measured in the same run so that the
// figures read as ratios: allocation checking against a sort of as many sweep events,
// relocation against a direct transcription of the algorithm that scans every allocation for
// every move, the packers against a sort of the same sizes, F143 encoding and decoding against
// memcpy of the same values. The operations whose work depends on how full tile memory is (arena
// search, the packers, relocation, generation, checking and the memory profile) run again on the
// card whose weights are resident in F143 (1x only: twice the layers do not fit), named '/f143',
// so that their cost under pressure reads against the streamed card's. bench/run.sh prints the
// ratios.
//
// The benchmarks are registered workload by workload, so that one workload is generated for each.
#include <benchmark/benchmark.h>

#include "bench_scale.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quarn/compiler/arena.hpp"
#include "quarn/exchange/topology.hpp"
#include "quarn/package/application_package.hpp"
#include "quarn/package/tile_memory.hpp"
#include "quarn/runtime/blocked_data.hpp"
#include "quarn/runtime/placement/packing.hpp"
#include "quarn/runtime/placement/relocation.hpp"
#include "quarn/runtime/placement/tile_regions.hpp"
#include "quarn/runtime/profile/decode.hpp"
#include "quarn/runtime/profile/memory_profile.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"
#include "quarn/runtime/static_codegen/planner.hpp"
#include "quarn/runtime/static_codegen/run_tables.hpp"
#include "quarn/support/format.hpp"
#include "quarn/test_support/reference_relocation.hpp"
#include "quarn/workload/encoder.hpp"

namespace {

using namespace quarn::runtime;
using quarn::compiler::Allocation;
using quarn::compiler::AllocationKind;
using quarn::compiler::LIVE_TO_END;
using quarn::exchange::Topology;
using quarn::support::format;
using quarn::workload::EncoderConfig;
using quarn::workload::EncoderWorkload;
using quarn::workload::WeightsMode;

using quarn::reference::reference_relocate;

// Which encoder a benchmark runs on: `size` times 27 layers on the card, with `weights`.
struct Load {
  int size = 1;
  WeightsMode weights = WeightsMode::Streamed;
  friend bool operator==(const Load&, const Load&) = default;
};

// The encoder of `load`; in a smoke run two layers on 128 tiles (narrower with resident weights,
// so that they fit).
EncoderConfig config(Load load) {
  if (quarn::bench::smoke_run()) {
    if (load.weights == WeightsMode::Streamed) {
      return EncoderConfig{.layers = 2, .tiles = 128, .weights = load.weights};
    }
    return EncoderConfig{.layers = 2,
                         .tiles = 128,
                         .width = 256,
                         .mlp_width = 512,
                         .heads = 4,
                         .weights = load.weights};
  }
  return EncoderConfig{.layers = 27 * static_cast<std::size_t>(load.size), .weights = load.weights};
}

// The workload of `load`; one is kept at a time.
const EncoderWorkload& workload(Load load) {
  static std::optional<Load> cached;
  static std::unique_ptr<EncoderWorkload> held;
  if (cached != load) {
    held.reset();
    auto generated = quarn::workload::generate_encoder(config(load));
    if (!generated) throw std::runtime_error(generated.error().message);
    held = std::make_unique<EncoderWorkload>(std::move(*generated));
    cached = load;
  }
  return *held;
}

void BM_WorkloadGenerate(benchmark::State& state, Load load) {
  for (auto _ : state) {
    auto generated = quarn::workload::generate_encoder(config(load));
    if (!generated) state.SkipWithError("generation failed");
    benchmark::DoNotOptimize(generated);
  }
}

void BM_WorkloadValidateAllocations(benchmark::State& state, Load load) {
  const auto& schedule = workload(load).graph.schedule;
  for (auto _ : state) {
    auto result = schedule.validate_allocations();
    if (!result) state.SkipWithError("unexpected validation failure");
    benchmark::DoNotOptimize(result);
  }
  state.counters["allocations"] = static_cast<double>(schedule.allocations.size());
}

// The floor: one start and one end event per allocation, keyed by (tile, address), sorted.
void BM_WorkloadSortSweepEvents(benchmark::State& state, Load load) {
  const auto& allocations = workload(load).graph.schedule.allocations;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> events;
  for (auto _ : state) {
    events.clear();
    events.reserve(allocations.size() * 2);
    for (std::uint32_t i = 0; i < allocations.size(); ++i) {
      const Allocation& a = allocations[i];
      const std::uint64_t tile = std::uint64_t{a.tile} << 33;
      events.emplace_back(tile | (std::uint64_t{a.address} << 1) | 1, i);
      events.emplace_back(tile | ((std::uint64_t{a.address} + a.size) << 1), i);
    }
    std::sort(events.begin(), events.end());
    benchmark::DoNotOptimize(events.data());
  }
  state.counters["allocations"] = static_cast<double>(allocations.size());
}

// Every 64th tile's measured code needs the memory element above the compiler's estimate, where
// its first transient tensors lie: a few thousand moves on the card.
std::vector<TileReservations> card_reservations() {
  using quarn::workload::TRANSIENT_BASE;
  std::vector<TileReservations> reservations(quarn::exchange::ZELK_TILE_COUNT, {{0, 0}, {0, 0}});
  for (std::size_t t = 0; t < reservations.size(); t += 64) {
    reservations[t] = {{TRANSIENT_BASE, TRANSIENT_BASE + 0x4000}, {0, 0}};
  }
  return reservations;
}

template <bool Reference>
void BM_WorkloadRelocate(benchmark::State& state, Load load) {
  const auto& original = workload(load).graph;
  const Topology topology = Topology::zelk();
  const auto reservations = card_reservations();
  std::size_t moved = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ExecutableGraph graph = original;
    state.ResumeTiming();
    auto result =
        Reference ? reference_relocate(graph, topology, reservations)
                  : relocate_transient_allocations_for_executables(graph, topology, reservations);
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      break;
    }
    moved = *result;
    state.PauseTiming();
    if (Reference) {
      // Identical results: the indexed relocation gives the same graph.
      ExecutableGraph indexed = original;
      const auto again =
          relocate_transient_allocations_for_executables(indexed, topology, reservations);
      if (!again || *again != moved || !(indexed == graph)) {
        state.SkipWithError("indexed and reference relocation differ");
      }
    }
    { const ExecutableGraph discard = std::move(graph); }
    state.ResumeTiming();
  }
  state.counters["moves"] = static_cast<double>(moved);
}

void BM_WorkloadMemoryProfile(benchmark::State& state, Load load) {
  const auto& graph = workload(load).graph;
  for (auto _ : state) {
    auto profile = allocator_memory_profile(graph);
    if (!profile) state.SkipWithError("unexpected memory profile failure");
    benchmark::DoNotOptimize(profile);
  }
}

// Phase granularity over every tile program.
void BM_WorkloadProfileSteps(benchmark::State& state, Load load) {
  const auto& w = workload(load);
  std::size_t steps = 0;
  for (auto _ : state) {
    steps = 0;
    for (const auto& program : w.programs) {
      auto result = profile_steps(w.graph.schedule, program, ProfileGranularity::Phase);
      steps += result.steps.size();
      benchmark::DoNotOptimize(result);
    }
  }
  state.counters["profile_steps"] = static_cast<double>(steps);
}

// The same steps, 64 tile programs to a call (all 1472 at once would hold every step in memory).
void BM_WorkloadProfileStepsTogether(benchmark::State& state, Load load) {
  const auto& w = workload(load);
  std::vector<const quarn::compiler::LoweredTileProgram*> programs;
  for (const auto& program : w.programs) programs.push_back(&program);
  std::size_t steps = 0;
  for (auto _ : state) {
    steps = 0;
    for (std::size_t first = 0; first < programs.size(); first += 64) {
      const std::span batch(programs.data() + first,
                            std::min<std::size_t>(64, programs.size() - first));
      auto results = profile_steps(w.graph.schedule, batch, ProfileGranularity::Phase);
      for (const auto& result : results) steps += result.steps.size();
      benchmark::DoNotOptimize(results);
    }
  }
  state.counters["profile_steps"] = static_cast<double>(steps);
}

// Deferral and fusion of every residual addition, with the programs following, on a copy.
void BM_WorkloadFuseResidualAdditions(benchmark::State& state, Load load) {
  const auto& original = workload(load);
  std::size_t fused = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EncoderWorkload copy = original;
    state.ResumeTiming();
    auto result = quarn::workload::fuse_residual_additions(copy);
    if (!result) state.SkipWithError(result.error().message.c_str());
    fused = result ? result->additions : 0;
    state.PauseTiming();
    { const EncoderWorkload discard = std::move(copy); }
    state.ResumeTiming();
  }
  state.counters["additions"] = static_cast<double>(fused);
}

// The common executable base over every allocation of the card.
void BM_WorkloadExecutableRegionBase(benchmark::State& state, Load load) {
  const auto& graph = workload(load).graph;
  for (auto _ : state) {
    auto base = executable_region_base(graph, RUNTIME_RANGE_START, 0x4000);
    if (!base) state.SkipWithError(base.error().message.c_str());
    benchmark::DoNotOptimize(base);
  }
}

// A free region in the relocation arena for a 1 KiB tensor live through the first layer, on
// every tile, among that tile's allocations. On a full card some tiles have none: the search
// then scans to the arena's end and fails, and the counter says on how many tiles.
void BM_WorkloadFindFreeRegion(benchmark::State& state, Load load) {
  const auto& w = workload(load);
  std::vector<std::vector<Allocation>> by_tile(w.programs.size());
  for (const Allocation& a : w.graph.schedule.allocations) by_tile[a.tile].push_back(a);
  const quarn::compiler::MemoryArena arenas[] = {RELOCATION_ARENA};
  std::size_t full = 0;
  for (auto _ : state) {
    full = 0;
    for (std::size_t t = 0; t < by_tile.size(); ++t) {
      auto address = quarn::compiler::find_free_region_in_arenas(
          by_tile[t], static_cast<std::uint16_t>(t), 1024, 0, w.layer_phases.front().second, arenas,
          RELOCATION_ALIGNMENT);
      full += address ? 0 : 1;
      benchmark::DoNotOptimize(address);
    }
  }
  state.counters["full_tiles"] = static_cast<double>(full);
}

// Every tile's allocation ranges, all of them and those relocation never moves, as `quarn
// prepare` packs code among the latter and data among the former.
struct TileRanges {
  std::vector<std::vector<AddressRange>> all;
  std::vector<std::vector<AddressRange>> fixed;
};

TileRanges tile_ranges(const EncoderWorkload& w) {
  TileRanges ranges;
  ranges.all.resize(w.config.tiles);
  ranges.fixed.resize(w.config.tiles);
  for (const Allocation& a : w.graph.schedule.allocations) {
    const AddressRange range{a.address, a.address + a.size};
    ranges.all[a.tile].push_back(range);
    if (!is_transient(a)) ranges.fixed[a.tile].push_back(range);
  }
  return ranges;
}

// The code every tile shares and one memory element of a tile's own kernels, as `quarn prepare`
// places them: the packer searches the gaps that the allocations relocation cannot move leave in
// the executable window.
constexpr AddressRange COMMON_CODE{0x58000, 0x5C000};
constexpr std::uint32_t IMAGE_BASE = 0x10000000;

void BM_WorkloadPlaceCode(benchmark::State& state, Load load) {
  const TileRanges ranges = tile_ranges(workload(load));
  const AddressRange image{IMAGE_BASE, IMAGE_BASE + 0x3000};
  const AddressRange reserved[] = {COMMON_CODE};
  for (auto _ : state) {
    for (std::size_t t = 0; t < ranges.fixed.size(); ++t) {
      auto placed =
          pack_executable_objects_for_tile(ranges.fixed[t], static_cast<std::uint16_t>(t),
                                           RUNTIME_RANGE_START, std::span(&image, 1), reserved, {});
      if (!placed) state.SkipWithError(placed.error().message.c_str());
      benchmark::DoNotOptimize(placed);
    }
  }
}

// Six kernels' constant tables on every tile, among every allocation of the tile and clear of
// its code: the gaps that no allocation takes at any time.
void BM_WorkloadPlaceData(benchmark::State& state, Load load) {
  const TileRanges ranges = tile_ranges(workload(load));
  std::vector<AddressRange> tables;
  for (std::uint32_t k = 0; k < 6; ++k)
    tables.push_back({IMAGE_BASE + k * 0x200, IMAGE_BASE + (k + 1) * 0x200});
  const AddressRange reserved[] = {COMMON_CODE, {0x5C000, 0x60000}};
  std::size_t gaps = 0;
  for (auto _ : state) {
    for (std::size_t t = 0; t < ranges.all.size(); ++t) {
      auto placed = pack_data_objects_for_tile(ranges.all[t], static_cast<std::uint16_t>(t),
                                               RUNTIME_RANGE_START, tables, false, reserved);
      if (!placed) state.SkipWithError(placed.error().message.c_str());
      benchmark::DoNotOptimize(placed);
    }
  }
  for (const auto& tile : ranges.all) gaps += tile.size();
  state.counters["ranges"] = static_cast<double>(gaps);
}

// Decoding boundary readings of every step of 64 profiled tiles.
void BM_WorkloadDecodeProfile(benchmark::State& state, Load load) {
  const auto& w = workload(load);
  ProfileLayout layout{.output_offset = 0, .tiles = {}};
  std::size_t offset = 0;
  for (std::size_t k = 0; k < 64 && k < w.programs.size(); ++k) {
    auto steps = profile_steps(w.graph.schedule, w.programs[k * w.programs.size() / 64],
                               ProfileGranularity::Phase)
                     .steps;
    const std::size_t block = 4 * (steps.size() + 1);
    layout.tiles.push_back({.physical_tile = static_cast<std::uint32_t>(k),
                            .file_offset = offset,
                            .steps = std::move(steps),
                            .boundary_samples = true});
    offset += block;
  }
  std::vector<std::uint8_t> readings(offset);
  for (std::size_t i = 0; i < readings.size(); ++i) readings[i] = static_cast<std::uint8_t>(i * 7);
  for (auto _ : state) {
    auto report = layout.decode(readings, 1'850'000'000);
    if (!report) state.SkipWithError(report.error().message.c_str());
    benchmark::DoNotOptimize(report);
  }
}

// Writing the card's bindings and memory profile into a package.
void BM_WorkloadWritePackage(benchmark::State& state, Load load) {
  const auto& graph = workload(load).graph;
  auto memory = allocator_memory_profile(graph);
  if (!memory) {
    state.SkipWithError(memory.error().message.c_str());
    return;
  }
  const auto path = std::filesystem::temp_directory_path() /
                    ("quarn-bench-" + std::to_string(::getpid()) + ".quarn");
  for (auto _ : state) {
    auto writer = quarn::package::PackageWriter::create(path);
    if (!writer) {
      state.SkipWithError(writer.error().message.c_str());
      break;
    }
    auto done = writer->write_bindings(graph.outputs, graph.host_weights, graph.host_inputs,
                                       graph.host_outputs);
    if (done)
      done = writer->write_memory_tiles(memory->memory_base, memory->memory_size, memory->tiles);
    if (done) done = writer->commit();
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
  std::filesystem::remove(path);
}

// Per tile, every allocation's size as an object for the gaps of a wide address window (so that
// all of them fit): objects grow with the layers.
struct PackingInput {
  std::vector<std::vector<std::uint32_t>> sizes;
  std::vector<std::vector<AddressRange>> objects;
  std::vector<AddressRange> gaps;
};

PackingInput packing_input(const EncoderWorkload& w) {
  PackingInput input;
  input.sizes.resize(w.config.tiles);
  input.objects.resize(w.config.tiles);
  std::uint64_t largest = 0;
  std::uint64_t largest_object = 0;
  for (const Allocation& a : w.graph.schedule.allocations) {
    largest_object = std::max<std::uint64_t>(largest_object, a.size);
    input.sizes[a.tile].push_back(std::max<std::uint32_t>(a.size, 8));
    input.objects[a.tile].push_back({a.address, a.address + std::max<std::uint32_t>(a.size, 8)});
  }
  for (const auto& sizes : input.sizes) {
    std::uint64_t total = 0;
    for (const auto s : sizes) total += s + 32;
    largest = std::max(largest, total);
  }
  // 64 gaps of 64 KiB apart, holding the largest tile's objects with room to spare, each of
  // them wider than the largest object.
  const std::uint64_t gap = std::max((largest * 2) / 64, largest_object) + 0x10000;
  for (std::uint64_t k = 0; k < 64; ++k) {
    const std::uint64_t start = 0x1000000 + k * (gap + 0x10000);
    input.gaps.push_back(
        {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + gap)});
  }
  return input;
}

void BM_WorkloadPackSizedObjects(benchmark::State& state, Load load) {
  const PackingInput input = packing_input(workload(load));
  for (auto _ : state) {
    for (std::size_t t = 0; t < input.sizes.size(); ++t) {
      auto placed = pack_sized_objects_in_gaps(static_cast<std::uint16_t>(t), input.sizes[t],
                                               input.gaps, 32, "static data");
      if (!placed) state.SkipWithError(placed.error().message.c_str());
      benchmark::DoNotOptimize(placed);
    }
  }
}

void BM_WorkloadPackObjects(benchmark::State& state, Load load) {
  const PackingInput input = packing_input(workload(load));
  for (auto _ : state) {
    for (std::size_t t = 0; t < input.objects.size(); ++t) {
      auto placed = pack_objects_in_gaps(static_cast<std::uint16_t>(t), input.objects[t],
                                         input.gaps, "static data");
      if (!placed) state.SkipWithError(placed.error().message.c_str());
      benchmark::DoNotOptimize(placed);
    }
  }
}

// The floor of both packers: sorting the same sizes, largest first.
void BM_WorkloadSortObjectSizes(benchmark::State& state, Load load) {
  const PackingInput input = packing_input(workload(load));
  std::vector<std::uint32_t> sizes;
  for (auto _ : state) {
    for (const auto& tile : input.sizes) {
      sizes.assign(tile.begin(), tile.end());
      std::sort(sizes.begin(), sizes.end(), std::greater<>());
      benchmark::DoNotOptimize(sizes.data());
    }
  }
}

// The per-layer template of every tile, with one plan address per exchange step.
void BM_WorkloadPlanStaticTemplates(benchmark::State& state, Load load) {
  const auto& w = workload(load);
  std::vector<quarn::workload::ExchangePlanInputs> plans;
  for (std::size_t t = 0; t < w.programs.size(); ++t) {
    plans.push_back(quarn::workload::exchange_plan_inputs(w, t, 0xC0000));
  }
  for (auto _ : state) {
    for (std::size_t t = 0; t < w.programs.size(); ++t) {
      auto planned = static_codegen::plan_static_templates(
          w.programs[t], plans[t].addresses, plans[t].rows, {},
          std::span(&w.template_regions[t], 1), 0xD0000, true);
      if (!planned) state.SkipWithError(planned.error().message.c_str());
      benchmark::DoNotOptimize(planned);
    }
  }
}

void BM_WorkloadPlanExchangeComputeRuns(benchmark::State& state, Load load) {
  const auto& w = workload(load);
  std::vector<std::vector<std::uint32_t>> addresses;
  for (std::size_t t = 0; t < w.programs.size(); ++t) {
    addresses.push_back(quarn::workload::exchange_plan_inputs(w, t, 0xC0000).addresses);
  }
  std::size_t runs = 0;
  for (auto _ : state) {
    runs = 0;
    for (std::size_t t = 0; t < w.programs.size(); ++t) {
      auto planned =
          static_codegen::plan_exchange_compute_runs(w.programs[t], addresses[t], 0xD0000, true);
      if (!planned) state.SkipWithError(planned.error().message.c_str());
      runs += planned ? planned->runs.size() : 0;
      benchmark::DoNotOptimize(planned);
    }
  }
  state.counters["runs"] = static_cast<double>(runs);
}

// F143 over as many values as the encoder's activations for all its layers (tokens x width x
// layers), one scale per 64-value block.
std::vector<float> activation_values(int size) {
  std::mt19937 random(143);
  std::normal_distribution<float> normal(0.0f, 40.0f);
  std::vector<float> values(quarn::bench::sized(
      std::size_t{729} * 1152 * 27 * static_cast<std::size_t>(size) / 4, std::size_t{4096}));
  for (auto& v : values) v = normal(random);
  return values;
}

constexpr std::size_t F143_BLOCK = 64;

void BM_WorkloadF143Encode(benchmark::State& state, Load load) {
  const std::vector<float> values = activation_values(load.size);
  std::vector<std::uint8_t> bytes(values.size());
  std::vector<std::int8_t> scales(values.size() / F143_BLOCK + 1);
  for (auto _ : state) {
    for (std::size_t b = 0; b * F143_BLOCK < values.size(); ++b) {
      const std::size_t first = b * F143_BLOCK;
      const std::size_t count = std::min(F143_BLOCK, values.size() - first);
      const std::int8_t scale = blocked_data::f143_scale({values.data() + first, count});
      scales[b] = scale;
      for (std::size_t i = first; i < first + count; ++i) {
        bytes[i] = blocked_data::f143_from_f32(values[i], scale);
      }
    }
    benchmark::DoNotOptimize(bytes.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * 4));
}

void BM_WorkloadF143Decode(benchmark::State& state, Load load) {
  const std::vector<float> values = activation_values(load.size);
  std::vector<std::uint8_t> bytes(values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    bytes[i] = blocked_data::f143_from_f32(values[i], 3);
  std::vector<float> decoded(values.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      decoded[i] =
          blocked_data::f143_to_f32(bytes[i], static_cast<std::int8_t>(i / F143_BLOCK % 8));
    }
    benchmark::DoNotOptimize(decoded.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * 4));
}

// memcpy of the same float values.
void BM_WorkloadMemcpy(benchmark::State& state, Load load) {
  const std::vector<float> values = activation_values(load.size);
  std::vector<float> copy(values.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), values.data(), values.size() * sizeof(float));
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * values.size() * 4));
}

const bool REGISTERED = [] {
  using Function = void (*)(benchmark::State&, Load);
  // The operations whose work depends on how full tile memory is run on the card with resident
  // F143 weights too.
  struct Entry {
    const char* name;
    Function function;
    bool under_pressure;
  };
  const Entry benchmarks[] = {
      {"BM_WorkloadGenerate", BM_WorkloadGenerate, true},
      {"BM_WorkloadValidateAllocations", BM_WorkloadValidateAllocations, true},
      {"BM_WorkloadSortSweepEvents", BM_WorkloadSortSweepEvents, true},
      {"BM_WorkloadRelocate", BM_WorkloadRelocate<false>, true},
      {"BM_WorkloadRelocateReference", BM_WorkloadRelocate<true>, true},
      {"BM_WorkloadMemoryProfile", BM_WorkloadMemoryProfile, true},
      {"BM_WorkloadFuseResidualAdditions", BM_WorkloadFuseResidualAdditions, false},
      {"BM_WorkloadExecutableRegionBase", BM_WorkloadExecutableRegionBase, true},
      {"BM_WorkloadFindFreeRegion", BM_WorkloadFindFreeRegion, true},
      {"BM_WorkloadDecodeProfile", BM_WorkloadDecodeProfile, false},
      {"BM_WorkloadWritePackage", BM_WorkloadWritePackage, false},
      {"BM_WorkloadProfileSteps", BM_WorkloadProfileSteps, false},
      {"BM_WorkloadProfileStepsTogether", BM_WorkloadProfileStepsTogether, false},
      {"BM_WorkloadPackSizedObjects", BM_WorkloadPackSizedObjects, true},
      {"BM_WorkloadPackObjects", BM_WorkloadPackObjects, true},
      {"BM_WorkloadSortObjectSizes", BM_WorkloadSortObjectSizes, true},
      {"BM_WorkloadPlaceCode", BM_WorkloadPlaceCode, true},
      {"BM_WorkloadPlaceData", BM_WorkloadPlaceData, true},
      {"BM_WorkloadPlanStaticTemplates", BM_WorkloadPlanStaticTemplates, false},
      {"BM_WorkloadPlanExchangeComputeRuns", BM_WorkloadPlanExchangeComputeRuns, false},
      {"BM_WorkloadF143Encode", BM_WorkloadF143Encode, false},
      {"BM_WorkloadF143Decode", BM_WorkloadF143Decode, false},
      {"BM_WorkloadMemcpy", BM_WorkloadMemcpy, false},
  };
  const auto add = [](const Entry& entry, Load load, const std::string& suffix) {
    auto* b = benchmark::RegisterBenchmark(format("{}/{}", entry.name, suffix).c_str(),
                                           entry.function, load);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
    const std::string name = entry.name;
    if (name == "BM_WorkloadRelocateReference" || name == "BM_WorkloadGenerate" ||
        name == "BM_WorkloadFuseResidualAdditions" || name == "BM_WorkloadWritePackage") {
      b->Iterations(1);
    }
  };
  for (const int size :
       quarn::bench::smoke_run() ? std::vector<int>{1} : std::vector<int>{1, 2, 4}) {
    for (const Entry& entry : benchmarks) add(entry, Load{.size = size}, format("{}x", size));
    if (size != 1) continue;
    for (const Entry& entry : benchmarks) {
      if (entry.under_pressure) add(entry, Load{.size = 1, .weights = WeightsMode::F143}, "f143");
    }
  }
  return true;
}();

}  // namespace
