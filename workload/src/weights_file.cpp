// The host weights file's bytes (see weights_file.hpp). Each slice draws its weights from a
// generator seeded by its binding and slice index (splitmix64, cheap and good enough for test
// data), one draw per weight; a normal value is the sum of three uniform ones, rescaled (its tails
// end at 3 standard deviations, which the outliers go beyond). Every run of F143_SCALE_BLOCK
// weights has a spread of its own, between half and twice WEIGHT_SPREAD, so that the block scales
// differ as they do in a trained model.
#include "quarn/workload/weights_file.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "quarn/runtime/blocked_data.hpp"

namespace quarn::workload {

namespace {

// One weight in this many is an outlier, this many times the run's spread.
constexpr std::uint64_t OUTLIER_EVERY = 4096;
constexpr float OUTLIER_SIZE = 8.0f;

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [0, 1).
  float uniform() { return static_cast<float>(next() >> 40) * 0x1.0p-24f; }
  // Close to a standard normal value: three uniform 16-bit values of `bits` summed, centred and
  // rescaled (the sum of three has variance 1/4); the top 16 bits are left to the caller.
  static float normal(std::uint64_t bits) {
    const auto sum = static_cast<std::int32_t>((bits & 0xFFFF) + ((bits >> 16) & 0xFFFF) +
                                               ((bits >> 32) & 0xFFFF));
    return static_cast<float>(sum - 3 * 0x8000) * 0x1.0p-15f;
  }

 private:
  std::uint64_t state_;
};

// Fills `values` with weights, one spread per run of F143_SCALE_BLOCK.
void draw_weights(Random& random, std::span<float> values) {
  for (std::size_t first = 0; first < values.size(); first += F143_SCALE_BLOCK) {
    const float spread = WEIGHT_SPREAD * std::exp2(2.0f * random.uniform() - 1.0f);
    const std::size_t last = std::min<std::size_t>(first + F143_SCALE_BLOCK, values.size());
    for (std::size_t i = first; i < last; ++i) {
      const std::uint64_t bits = random.next();
      const float value = Random::normal(bits) * spread;
      values[i] = (bits >> 48) % OUTLIER_EVERY == 0 ? value * OUTLIER_SIZE : value;
    }
  }
}

void put_halves(std::span<const float> values, std::span<std::uint8_t> bytes) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint16_t half = f16_bits(values[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(half);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(half >> 8);
  }
}

}  // namespace

std::uint16_t f16_bits(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000);
  const std::uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude > 0x7F800000) return sign | 0x7E00;   // NaN
  if (magnitude >= 0x477FF000) return sign | 0x7C00;  // 65520 and above round to infinity
  if (magnitude < 0x38800000) {                       // below 2^-14: subnormal halves
    const float scaled = std::bit_cast<float>(magnitude) * 0x1.0p24f;
    return sign | static_cast<std::uint16_t>(std::lrint(scaled));
  }
  // Rebias the exponent and round the mantissa to 10 bits, ties to even.
  const std::uint32_t rounded = magnitude + 0xFFF + ((magnitude >> 13) & 1);
  return sign | static_cast<std::uint16_t>((rounded - 0x38000000) >> 13);
}

std::uint64_t weights_file_size(const EncoderWorkload& workload) {
  std::uint64_t size = 0;
  for (const auto& binding : workload.graph.host_weights) {
    for (const auto& slice : binding.slices) size = std::max(size, slice.file_offset + slice.size);
  }
  return size;
}

void encode_weight_slice(const EncoderWorkload& workload, std::size_t binding, std::size_t slice,
                         std::span<std::uint8_t> bytes) {
  const auto& bindings = workload.graph.host_weights;
  if (binding >= bindings.size() || slice >= bindings[binding].slices.size()) {
    throw std::logic_error("no such weight slice");
  }
  if (bytes.size() != bindings[binding].slices[slice].size) {
    throw std::logic_error("weight slice size differs");
  }
  Random random((std::uint64_t{binding} << 32) ^ slice ^ 0x5155524E);
  if (workload.weight_bindings.empty()) {
    // Streamed: a window of 16-bit floats.
    std::vector<float> values(bytes.size() / 2);
    draw_weights(random, values);
    put_halves(values, bytes.first(values.size() * 2));
    return;
  }
  const GemmShape& gemm = workload.gemms.at(workload.weight_bindings.at(binding).second);
  const bool f143 = std::holds_alternative<compiler::GemmDataType::F8F143>(gemm.data_type);
  const std::size_t weights = std::size_t{GEMM_INNER_BLOCK_COLUMNS} * gemm.output_block_columns;
  const std::size_t block = f143 ? weights + weights / F143_SCALE_BLOCK : weights * 2;
  if (bytes.size() % block != 0) throw std::logic_error("weight slice size differs");
  std::vector<float> values(weights);
  std::vector<std::int8_t> scales(weights / F143_SCALE_BLOCK);
  for (std::size_t at = 0; at < bytes.size(); at += block) {
    draw_weights(random, values);
    if (f143) {
      runtime::blocked_data::f143_encode_blocks(values, F143_SCALE_BLOCK,
                                                bytes.subspan(at, weights), scales);
      std::memcpy(bytes.data() + at + weights, scales.data(), scales.size());
    } else {
      put_halves(values, bytes.subspan(at, block));
    }
  }
}

}  // namespace quarn::workload
