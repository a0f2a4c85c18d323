// The host weights file: every slice decodes back to weights with a transformer's spread, in the
// layout the tiles hold them; the same slice always gets the same bytes; 16-bit floats round to
// nearest, ties to even.
#include "quarn/workload/weights_file.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "quarn/runtime/blocked_data.hpp"

namespace {

using namespace quarn;
using workload::EncoderConfig;
using workload::EncoderWorkload;
using workload::WeightsMode;

// Turns a generation failure into an exception carrying its message, so a test fails with the
// reason instead of working on an empty result.
EncoderWorkload generate(const EncoderConfig& config) {
  auto generated = workload::generate_encoder(config);
  if (!generated) throw std::runtime_error(generated.error().message);
  return std::move(*generated);
}

// Two layers on 48 tiles with F143 weights. Each test regenerates its workload from this same
// config.
const EncoderConfig RESIDENT{.layers = 2,
                             .tiles = 48,
                             .tokens = 40,
                             .width = 256,
                             .mlp_width = 512,
                             .heads = 4,
                             .weights = WeightsMode::F143};

// The buffer takes the slice's recorded size exactly, because encode_weight_slice throws
// logic_error when the sizes differ, as the last test checks.
std::vector<std::uint8_t> slice_bytes(const EncoderWorkload& w, std::size_t binding,
                                      std::size_t slice) {
  std::vector<std::uint8_t> bytes(w.graph.host_weights[binding].slices[slice].size);
  workload::encode_weight_slice(w, binding, slice, bytes);
  return bytes;
}

// Decodes half-precision bits: 5 exponent bits biased by 15 and 10 mantissa bits, with a zero
// exponent meaning a subnormal of mantissa times 2^-24. For example, 0x3C00 has exponent 15 and
// mantissa 0, giving 1.0.
float half_value(std::uint16_t bits) {
  const int exponent = (bits >> 10) & 0x1F;
  const float mantissa = static_cast<float>(bits & 0x3FF);
  const float magnitude = exponent == 0 ? std::ldexp(mantissa, -24)
                                        : std::ldexp(1.0f + mantissa / 1024.0f, exponent - 15);
  return bits & 0x8000 ? -magnitude : magnitude;
}

// Every weight block of an F143 slice is its weights' bytes, then one scale per 128 of them, such
// that each run's largest weight lands in the format's top binade; the weights have a spread
// near WEIGHT_SPREAD.
TEST(WeightsFile, F143SlicesHoldWholeWeightBlocksWithTheirScales) {
  const EncoderWorkload w = generate(RESIDENT);
  ASSERT_FALSE(w.weight_bindings.empty());
  double sum_of_squares = 0;
  std::size_t count = 0;
  std::uint64_t size = 0;
  for (std::size_t b = 0; b < w.graph.host_weights.size(); ++b) {
    const auto& gemm = w.gemms[w.weight_bindings[b].second];
    // A block holds one byte per weight, the inner block columns times the GEMM's output block
    // columns, followed by one scale byte per F143_SCALE_BLOCK weights.
    const std::size_t weights =
        std::size_t{workload::GEMM_INNER_BLOCK_COLUMNS} * gemm.output_block_columns;
    const std::size_t block = weights + weights / workload::F143_SCALE_BLOCK;
    for (std::size_t s = 0; s < w.graph.host_weights[b].slices.size(); ++s) {
      const auto bytes = slice_bytes(w, b, s);
      size += bytes.size();
      // A slice must consist of whole blocks only.
      ASSERT_EQ(bytes.size() % block, 0u);
      for (std::size_t at = 0; at < bytes.size(); at += block) {
        for (std::size_t run = 0; run < weights / workload::F143_SCALE_BLOCK; ++run) {
          // Scales sit after all of the block's weight bytes, one per run, and are read as signed,
          // so negative powers of two can occur.
          const auto scale = static_cast<std::int8_t>(bytes[at + weights + run]);
          float largest = 0;
          for (std::size_t i = 0; i < workload::F143_SCALE_BLOCK; ++i) {
            const std::uint8_t byte = bytes[at + run * workload::F143_SCALE_BLOCK + i];
            ASSERT_NE(byte, 0x80) << "a weight is NaN";
            const float value = runtime::blocked_data::f143_to_f32(byte, scale);
            largest = std::max(largest, std::abs(value));
            // Squares are summed in double over every weight, so the spread below is a root mean
            // square over the whole file.
            sum_of_squares += double{value} * value;
            ++count;
          }
          // The largest lies in (120, 240] times the scale; rounded to F143, in [120, 240].
          EXPECT_GE(largest, std::ldexp(120.0f, scale));
          EXPECT_LE(largest, std::ldexp(240.0f, scale));
        }
      }
    }
  }
  // The encoded slices together must add up to the size weights_file_size reports.
  EXPECT_EQ(size, workload::weights_file_size(w));
  const double spread = std::sqrt(sum_of_squares / static_cast<double>(count));
  // A factor of two either way allows for random variation rather than demanding an exact spread.
  EXPECT_GT(spread, 0.5 * workload::WEIGHT_SPREAD);
  EXPECT_LT(spread, 2.0 * workload::WEIGHT_SPREAD);
}

TEST(WeightsFile, SlicesAreDeterministicAndDifferFromEachOther) {
  const EncoderWorkload w = generate(RESIDENT);
  // Regenerating from the same config must reproduce the bytes, while different bindings must not
  // repeat each other.
  EXPECT_EQ(slice_bytes(w, 0, 0), slice_bytes(generate(RESIDENT), 0, 0));
  EXPECT_NE(slice_bytes(w, 0, 0), slice_bytes(w, 1, 0));
  // Streamed, each tile's window holds finite 16-bit weights.
  const EncoderWorkload streamed =
      generate({.layers = 1, .tiles = 16, .tokens = 32, .weights = WeightsMode::Streamed});
  // Binding 0's fourth slice is 16384 bytes, that is 8192 weights of 16 bits.
  const auto window = slice_bytes(streamed, 0, 3);
  ASSERT_EQ(window.size(), 16384u);
  float largest = 0;
  for (std::size_t i = 0; i < window.size(); i += 2) {
    // Each weight is stored low byte first.
    const float value = half_value(static_cast<std::uint16_t>(window[i] | window[i + 1] << 8));
    ASSERT_TRUE(std::isfinite(value));
    largest = std::max(largest, std::abs(value));
  }
  EXPECT_GT(largest, workload::WEIGHT_SPREAD);
  EXPECT_LT(largest, 1.0f);
}

TEST(WeightsFile, ABrokenCallerIsToldSo) {
  const EncoderWorkload w = generate(RESIDENT);
  // One byte too many, a binding index equal to the binding count and a slice index equal to the
  // slice count each throw logic_error.
  std::vector<std::uint8_t> bytes(w.graph.host_weights[0].slices[0].size + 1);
  EXPECT_THROW(workload::encode_weight_slice(w, 0, 0, bytes), std::logic_error);
  EXPECT_THROW(workload::encode_weight_slice(w, w.graph.host_weights.size(), 0, bytes),
               std::logic_error);
  EXPECT_THROW(workload::encode_weight_slice(w, 0, w.graph.host_weights[0].slices.size(), bytes),
               std::logic_error);
}

// 65504 is the largest finite half. 65519 lies below 65520, the midpoint between 65504 and 65536,
// so it rounds down. 65520 itself is a tie that goes to the even pattern, which is infinity.
TEST(WeightsFile, HalvesRoundToNearestTiesToEven) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float value;
    std::uint16_t bits;
  } cases[] = {
      {0.0f, 0x0000},
      {-0.0f, 0x8000},
      {1.0f, 0x3C00},
      {-2.0f, 0xC000},
      {65504.0f, 0x7BFF},
      {65519.0f, 0x7BFF},
      {65520.0f, 0x7C00},
      {inf, 0x7C00},
      {-inf, 0xFC00},
      {std::ldexp(1.0f, -14), 0x0400},
      {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},
      {std::ldexp(3.0f, -25), 0x0002},
      {1.0f + std::ldexp(1.0f, -11), 0x3C00},
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},
  };
  // Ties go to even: 2^-25, midway between 0 and 2^-24, becomes 0x0000, and 3·2^-25, midway
  // between 0x0001 and 0x0002, becomes 0x0002. In the same way 1 + 2^-11 gives 0x3C00 and 1 +
  // 3·2^-11 gives 0x3C02.
  for (const auto& c : cases) EXPECT_EQ(workload::f16_bits(c.value), c.bits) << c.value;
  // A NaN only needs an all-ones exponent and a nonzero mantissa; its sign and exact payload are
  // left free.
  EXPECT_EQ(workload::f16_bits(std::numeric_limits<float>::quiet_NaN()) & 0x7C00, 0x7C00);
  EXPECT_NE(workload::f16_bits(std::numeric_limits<float>::quiet_NaN()) & 0x3FF, 0);
}

}  // namespace
