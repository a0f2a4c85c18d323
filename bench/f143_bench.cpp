// F143 encode and decode throughput over a 16 Mi-value buffer, next to memcpy of the same float
// bytes as the memory-bandwidth yardstick: the scalar functions in a loop, the span functions
// (on the path chosen for this CPU, named in the label), f143_encode_blocks with blocks of 32,
// and each conversion path on its own (BM_F143Path*/<path>, only the paths this CPU runs).
// Items are values; bytes are those read and written. The ratio to compare is memcpy's time over
// a conversion's time for the same number of values.
#include <benchmark/benchmark.h>

#include "bench_scale.hpp"

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "../runtime/src/blocked_data_paths.hpp"
#include "quarn/runtime/blocked_data.hpp"

namespace {

using namespace quarn::runtime::blocked_data;
using detail::ConversionPath;

// quarn::bench::sized chooses between 16 Mi values (16 << 20 = 16777216) and 4096 (1 << 12). Every
// buffer below holds this many elements. The block benchmarks keep VALUE_COUNT / BLOCK_SIZE
// scales, which is 524288 at 16 Mi and 128 at 4096; both divide evenly, so no tail of values is
// left unencoded.
const std::size_t VALUE_COUNT = quarn::bench::sized(std::size_t{16} << 20, std::size_t{1} << 12);
// Values that share one scale in the block benchmarks, both the hand-written loop and the
// f143_encode_blocks call.
constexpr std::size_t BLOCK_SIZE = 32;

// Normally distributed values, wide enough to touch subnormal, normal and saturating bytes.
std::vector<float> sample_values() {
  // The fixed seed gives every benchmark the same sequence. Encode, decode and block runs
  // therefore convert identical inputs from run to run and from path to path.
  std::mt19937 random(143);
  std::normal_distribution<float> normal(0.0f, 40.0f);
  std::vector<float> values(VALUE_COUNT);
  // With a standard deviation of 40, most values fall within about ±120.
  for (auto& v : values) v = normal(random);
  return values;
}

// Items are values. Bytes are 5 per value: the 4-byte float and the 1-byte code, one read and the
// other written. At 16 Mi values one iteration counts 80 MiB, so the figure compares with the
// memcpy benchmarks' bytes read plus written.
void count(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * VALUE_COUNT));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * VALUE_COUNT * 5));
}

template <typename Output>
void finish_iteration(std::vector<Output>& output) {
  // Taking the output pointer and clobbering memory makes the stores count as observed, so the
  // compiler cannot drop the conversion loop as dead work.
  benchmark::DoNotOptimize(output.data());
  benchmark::ClobberMemory();
}

void BM_F143Encode(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  // One scale covers the whole buffer and is computed before the timed loop, so only the per-value
  // conversion is measured.
  const std::int8_t scale = f143_scale(values);
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  for (auto _ : state) {
    // One scalar call per value, with no help from the span entry points.
    for (std::size_t i = 0; i < VALUE_COUNT; ++i) bytes[i] = f143_from_f32(values[i], scale);
    finish_iteration(bytes);
  }
  count(state);
}
BENCHMARK(BM_F143Encode)->Unit(benchmark::kMillisecond);

void BM_F143Decode(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  const std::int8_t scale = f143_scale(values);
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  // The codes are produced once, untimed, with the same scale the decode loop uses, so decoding
  // reads realistic bytes rather than zeros.
  for (std::size_t i = 0; i < VALUE_COUNT; ++i) bytes[i] = f143_from_f32(values[i], scale);
  std::vector<float> decoded(VALUE_COUNT);
  for (auto _ : state) {
    for (std::size_t i = 0; i < VALUE_COUNT; ++i) decoded[i] = f143_to_f32(bytes[i], scale);
    finish_iteration(decoded);
  }
  count(state);
}
BENCHMARK(BM_F143Decode)->Unit(benchmark::kMillisecond);

// The scalar functions block by block, as a caller without f143_encode_blocks writes it.
void BM_F143EncodeBlocks32(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  // One scale per 32-value block, written by the loop below so that the scale work is timed along
  // with the encoding.
  std::vector<std::int8_t> scales(VALUE_COUNT / BLOCK_SIZE);
  for (auto _ : state) {
    for (std::size_t block = 0; block < scales.size(); ++block) {
      // For example, block 3 covers values 96 to 127, and its scale is computed from just those 32
      // values.
      const std::size_t first = block * BLOCK_SIZE;
      const std::int8_t scale = f143_scale({values.data() + first, BLOCK_SIZE});
      scales[block] = scale;
      for (std::size_t i = first; i < first + BLOCK_SIZE; ++i) {
        bytes[i] = f143_from_f32(values[i], scale);
      }
    }
    finish_iteration(bytes);
  }
  count(state);
}
BENCHMARK(BM_F143EncodeBlocks32)->Unit(benchmark::kMillisecond);

void BM_F143EncodeSpan(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  const std::int8_t scale = f143_scale(values);
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  for (auto _ : state) {
    // The span overload converts the whole buffer in one call with the single scale computed
    // above.
    f143_from_f32(values, scale, bytes);
    finish_iteration(bytes);
  }
  count(state);
  // The label is the name of detail::fastest_supported_path(), so each result line records the
  // path this CPU reports.
  state.SetLabel(std::string(detail::fastest_supported_path().name));
}
BENCHMARK(BM_F143EncodeSpan)->Unit(benchmark::kMillisecond);

void BM_F143DecodeSpan(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  const std::int8_t scale = f143_scale(values);
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  // The input bytes are encoded once before timing, so the loop measures decoding alone.
  f143_from_f32(values, scale, bytes);
  std::vector<float> decoded(VALUE_COUNT);
  for (auto _ : state) {
    f143_to_f32(bytes, scale, decoded);
    finish_iteration(decoded);
  }
  count(state);
  state.SetLabel(std::string(detail::fastest_supported_path().name));
}
BENCHMARK(BM_F143DecodeSpan)->Unit(benchmark::kMillisecond);

void BM_F143EncodeBlocks32Span(benchmark::State& state) {
  const std::vector<float> values = sample_values();
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  std::vector<std::int8_t> scales(VALUE_COUNT / BLOCK_SIZE);
  for (auto _ : state) {
    // A single call fills both bytes and scales, doing in one pass what BM_F143EncodeBlocks32 does
    // by hand.
    f143_encode_blocks(values, BLOCK_SIZE, bytes, scales);
    finish_iteration(bytes);
  }
  count(state);
  state.SetLabel(std::string(detail::fastest_supported_path().name));
}
BENCHMARK(BM_F143EncodeBlocks32Span)->Unit(benchmark::kMillisecond);

// memcpy of the 16 Mi floats (64 MiB) and of the 16 Mi F143 bytes (16 MiB).
template <typename Element>
void BM_F143Memcpy(benchmark::State& state) {
  // The content is irrelevant to memcpy; the fill value only gives the source defined bytes.
  const std::vector<Element> source(VALUE_COUNT, Element{1});
  std::vector<Element> destination(VALUE_COUNT);
  for (auto _ : state) {
    // At 16 Mi elements this copies 64 MiB of floats or 16 MiB of bytes.
    std::memcpy(destination.data(), source.data(), VALUE_COUNT * sizeof(Element));
    finish_iteration(destination);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * VALUE_COUNT));
  // Bytes count twice, read and written, so 16 Mi floats report 128 MiB per iteration.
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * VALUE_COUNT * sizeof(Element) * 2));
}
// Name replaces the template spelling with a plain benchmark name.
BENCHMARK(BM_F143Memcpy<float>)->Name("BM_F143MemcpyFloats")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F143Memcpy<std::uint8_t>)->Name("BM_F143MemcpyBytes")->Unit(benchmark::kMillisecond);

// Each conversion path on its own, whichever the dispatch would pick.
void path_encode(benchmark::State& state, const ConversionPath* path) {
  const std::vector<float> values = sample_values();
  const std::int8_t scale = f143_scale(values);
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  for (auto _ : state) {
    // Calling the detail overload with an explicit path bypasses dispatch, so each registered path
    // is timed even when it is not the fastest.
    detail::f143_from_f32(*path, values, scale, bytes);
    finish_iteration(bytes);
  }
  count(state);
}

void path_decode(benchmark::State& state, const ConversionPath* path) {
  const std::vector<float> values = sample_values();
  const std::int8_t scale = f143_scale(values);
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  // The input is encoded through the dispatched public function; only decoding uses the path under
  // test.
  f143_from_f32(values, scale, bytes);
  std::vector<float> decoded(VALUE_COUNT);
  for (auto _ : state) {
    detail::f143_to_f32(*path, bytes, scale, decoded);
    finish_iteration(decoded);
  }
  count(state);
}

void path_encode_blocks(benchmark::State& state, const ConversionPath* path) {
  const std::vector<float> values = sample_values();
  std::vector<std::uint8_t> bytes(VALUE_COUNT);
  std::vector<std::int8_t> scales(VALUE_COUNT / BLOCK_SIZE);
  for (auto _ : state) {
    // Blocked encoding forced onto the given path, producing the same bytes and scales layout as
    // the public call.
    detail::f143_encode_blocks(*path, values, BLOCK_SIZE, bytes, scales);
    finish_iteration(bytes);
  }
  count(state);
}

// The lambda runs during static initialisation, so these benchmarks are registered before the
// benchmark runner lists or runs anything.
const bool PATH_BENCHMARKS_REGISTERED = [] {
  for (const ConversionPath* path : detail::conversion_paths()) {
    // Unsupported paths are skipped, so the set of BM_F143Path* names differs from one CPU to
    // another.
    if (!path->supported()) continue;
    const std::string name(path->name);
    benchmark::RegisterBenchmark(("BM_F143PathEncode/" + name).c_str(), path_encode, path)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("BM_F143PathDecode/" + name).c_str(), path_decode, path)
        ->Unit(benchmark::kMillisecond);
    // Each supported path gets three benchmarks, named with the path as suffix, for example
    // BM_F143PathDecode/<path>.
    benchmark::RegisterBenchmark(("BM_F143PathEncodeBlocks32/" + name).c_str(), path_encode_blocks,
                                 path)
        ->Unit(benchmark::kMillisecond);
  }
  // The value exists only to give the lambda a variable to initialise.
  return true;
}();

}  // namespace
