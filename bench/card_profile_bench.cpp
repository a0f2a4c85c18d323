// Whole-card profiling, each figure next to its floor measured in the same run: the profile steps
// of every tile program of the card-scale encoder (after residual fusion, as `quarn prepare`
// profiles it) at Phase granularity on one thread, next to a walk of the same programs that only
// finds their phase runs; and the decoding of 64 profiled tiles' readings, next to the same loop
// building samples whose step is empty (reading the cycles and filling the sample lists).
// bench/card_profile.sh prints the ratios with the card-scale runs of the tool.
#include <benchmark/benchmark.h>

#include "bench_scale.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "quarn/compiler/lowered.hpp"
#include "quarn/runtime/profile/decode.hpp"
#include "quarn/runtime/profile/tile_profile.hpp"
#include "quarn/workload/encoder.hpp"

namespace {

using quarn::compiler::LoweredTileProgram;
using quarn::runtime::ProfileGranularity;
using quarn::runtime::ProfileLayout;
using quarn::workload::EncoderWorkload;

// The card-scale encoder with its residual additions fused, as prepare makes it; in a smoke run,
// two layers on 128 tiles, with streamed weights (128 tiles cannot hold them resident).
const EncoderWorkload& card() {
  static const std::unique_ptr<EncoderWorkload> held = [] {
    quarn::workload::EncoderConfig config;
    if (quarn::bench::smoke_run()) {
      config = {.layers = 2, .tiles = 128, .weights = quarn::workload::WeightsMode::Streamed};
    }
    auto generated = quarn::workload::generate_encoder(config);
    if (!generated) throw std::runtime_error(generated.error().message);
    auto w = std::make_unique<EncoderWorkload>(std::move(*generated));
    if (auto fused = quarn::workload::fuse_residual_additions(*w); !fused) {
      throw std::runtime_error(fused.error().message);
    }
    return w;
  }();
  return *held;
}

std::vector<const LoweredTileProgram*> all_programs() {
  std::vector<const LoweredTileProgram*> programs;
  for (const auto& program : card().programs) programs.push_back(&program);
  return programs;
}

// Every program of the card, as `quarn prepare` profiles them: one index of the schedule, then
// groups of 16 programs, each group's steps dropped before the next.
void BM_CardProfileSteps(benchmark::State& state) {
  const auto programs = all_programs();
  std::size_t steps = 0;
  for (auto _ : state) {
    const quarn::runtime::ProfileScheduleIndex index(card().graph.schedule);
    steps = 0;
    for (std::size_t first = 0; first < programs.size(); first += 16) {
      const std::span group(programs.data() + first,
                            std::min<std::size_t>(16, programs.size() - first));
      auto results = quarn::runtime::profile_steps(index, group, ProfileGranularity::Phase);
      for (const auto& result : results) steps += result.steps.size();
      benchmark::DoNotOptimize(results);
    }
  }
  state.counters["steps"] = static_cast<double>(steps);
}

// The floor: the phase runs of every program, as the Phase walk finds them, without steps.
void BM_CardProfileStepsFloor(benchmark::State& state) {
  std::size_t runs = 0;
  for (auto _ : state) {
    runs = 0;
    for (const auto& program : card().programs) {
      std::size_t previous = SIZE_MAX;
      for (const auto& step : program.steps) {
        const std::size_t phase = quarn::compiler::lowered_step_phase(step);
        runs += phase != previous;
        previous = phase;
      }
    }
    benchmark::DoNotOptimize(runs);
  }
  state.counters["runs"] = static_cast<double>(runs);
}

// 64 tiles spread over the card, their steps and readings.
struct DecodeInput {
  ProfileLayout layout;
  std::vector<std::uint8_t> readings;
};

const DecodeInput& decode_input() {
  static const DecodeInput input = [] {
    DecodeInput made{.layout = {.output_offset = 0, .tiles = {}}, .readings = {}};
    const auto& w = card();
    std::vector<const LoweredTileProgram*> programs;
    for (std::size_t k = 0; k < 64; ++k)
      programs.push_back(&w.programs[k * w.programs.size() / 64]);
    auto results =
        quarn::runtime::profile_steps(w.graph.schedule, programs, ProfileGranularity::Phase);
    std::size_t offset = 0;
    for (std::size_t k = 0; k < results.size(); ++k) {
      const std::size_t block =
          *quarn::runtime::profile_sample_block_size(results[k].steps.size(), true);
      made.layout.tiles.push_back({.physical_tile = static_cast<std::uint32_t>(k),
                                   .file_offset = offset,
                                   .steps = std::move(results[k].steps),
                                   .boundary_samples = true});
      offset += block;
    }
    made.readings.resize(offset);
    for (std::size_t i = 0; i < offset; ++i) made.readings[i] = static_cast<std::uint8_t>(i * 7);
    return made;
  }();
  return input;
}

void BM_CardDecode(benchmark::State& state) {
  const auto& input = decode_input();
  std::size_t samples = 0;
  for (auto _ : state) {
    auto report = input.layout.decode(input.readings, 1'850'000'000);
    if (!report) state.SkipWithError(report.error().message.c_str());
    samples = 0;
    for (const auto& tile : report->tiles) samples += tile.samples.size();
    benchmark::DoNotOptimize(report);
  }
  state.counters["samples"] = static_cast<double>(samples);
}

// The floor: the same loop with samples whose step is empty.
void BM_CardDecodeFloor(benchmark::State& state) {
  const auto& input = decode_input();
  const std::span<const std::uint8_t> bytes = input.readings;
  const auto read = [&](std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
           static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
  };
  for (auto _ : state) {
    quarn::package::ProfileReport report{.clock_hz = 1'850'000'000, .tiles = {}};
    report.tiles.reserve(input.layout.tiles.size());
    for (const auto& tile : input.layout.tiles) {
      quarn::package::TileProfile profile{.physical_tile = tile.physical_tile, .samples = {}};
      profile.samples.reserve(tile.steps.size());
      for (std::size_t i = 0; i < tile.steps.size(); ++i) {
        profile.samples.push_back(quarn::package::CycleSample{
            .step = {},
            .start_cycle = read(tile.file_offset + 4 * i),
            .end_cycle = read(tile.file_offset + 4 * (i + 1)),
        });
      }
      report.tiles.push_back(std::move(profile));
    }
    benchmark::DoNotOptimize(report);
  }
}

BENCHMARK(BM_CardProfileSteps)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CardProfileStepsFloor)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CardDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CardDecodeFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
