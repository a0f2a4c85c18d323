// The scalar F143 conversions and the block scale rule. Encoding works on the float's bits after
// one multiplication by the scale, so its rounding is the format's own (nearest, ties to even)
// whatever the thread's rounding mode; decoding reads a table of the 256 exact byte values.
#include "quarn/runtime/blocked_data.hpp"

#include "blocked_data_paths.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace quarn::runtime::blocked_data {

using namespace detail;

namespace {

// value / 2^shift rounded to the nearest integer, ties to even; shift is 1..31 and value below
// 2^31. Adding half a step less one, plus the kept part's low bit, rounds without a branch on the
// (data-dependent, unpredictable) discarded bits.
constexpr std::uint32_t shift_right_round_even(std::uint32_t value, std::uint32_t shift) {
  const std::uint32_t odd = (value >> shift) & 1;
  return (value + (1u << (shift - 1)) - 1 + odd) >> shift;
}

// The unscaled value of every byte, 0x80 (NaN) included.
constexpr std::array<float, 256> BYTE_VALUES = [] {
  std::array<float, 256> values{};
  for (std::uint32_t bits = 0; bits < 256; ++bits) {
    const std::uint32_t exponent = (bits >> F143_MANTISSA_BITS) & 0xF;
    const std::uint32_t mantissa = bits & 0x7;
    float magnitude;
    if (exponent == 0) {
      magnitude = static_cast<float>(mantissa) * 0.0009765625f;  // M x 2^-10
    } else {
      // (1 + M/8) x 2^(E - 8): the same exponent and leading mantissa bits as a float.
      magnitude = std::bit_cast<float>(
          ((exponent - F143_EXPONENT_BIAS + FLOAT_EXPONENT_BIAS) << FLOAT_MANTISSA_BITS) |
          (mantissa << DROPPED_MANTISSA_BITS));
    }
    values[bits] = (bits & 0x80) != 0 ? -magnitude : magnitude;
  }
  values[NAN_BYTE] = std::bit_cast<float>(DECODED_NAN_BITS);
  return values;
}();

}  // namespace

float f143_to_f32(std::uint8_t bits, std::int8_t scale) {
  if (bits == NAN_BYTE) return BYTE_VALUES[NAN_BYTE];
  return BYTE_VALUES[bits] * decode_factor(scale);
}

std::uint8_t f143_from_f32(float value, std::int8_t scale) {
  return f143_from_scaled_f32(value * encode_multiplier(scale));
}

// Works on the float's bits rather than with float rounding, so the result does not depend on the
// thread's floating-point rounding mode.
std::uint8_t f143_from_scaled_f32(float value) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
  const std::uint8_t sign = static_cast<std::uint8_t>((bits >> 24) & 0x80);
  const std::uint32_t magnitude = bits & 0x7FFFFFFF;
  if (magnitude > INFINITY_BITS) return NAN_BYTE;
  if (magnitude >= MAX_VALUE_BITS) return sign | MAX_MAGNITUDE_BYTE;

  if (magnitude >= MIN_NORMAL_BITS) {
    // Rebase the float exponent onto the F143 bias; the byte is then the top 3 mantissa bits with
    // the exponent above them, rounded at the 20th bit. A mantissa that rounds up to 8 carries
    // into the exponent by itself (7.75 gives 8.0).
    const std::uint32_t rebased = magnitude - EXPONENT_REBASE;
    const std::uint32_t byte = shift_right_round_even(rebased, DROPPED_MANTISSA_BITS);
    return sign | static_cast<std::uint8_t>(std::min<std::uint32_t>(byte, MAX_MAGNITUDE_BYTE));
  }

  // Subnormal range: the byte is |value| x 2^10 rounded to an integer 0..8 (8 is 0x08, the
  // smallest normal value). |value| = significand x 2^(field - 150) for a normal float and
  // significand x 2^-149 for a float subnormal.
  const std::uint32_t field = magnitude >> FLOAT_MANTISSA_BITS;
  const std::uint32_t fraction = magnitude & ((1u << FLOAT_MANTISSA_BITS) - 1);
  const std::uint32_t significand = field == 0 ? fraction : fraction | (1u << FLOAT_MANTISSA_BITS);
  const std::uint32_t shift = field == 0 ? 139 : 140 - field;
  // Below 2^-11 (shift 25 and more, significand < 2^24) the value is under half the smallest
  // step and rounds to zero.
  const std::uint32_t steps = shift >= 25 ? 0 : shift_right_round_even(significand, shift);
  // Zero has no negative form: an underflow is 0x00 whatever the sign, since 0x80 is NaN.
  if (steps == 0) return 0x00;
  return sign | static_cast<std::uint8_t>(steps);
}

std::int8_t f143_scale(std::span<const float> values) {
  return scale_for_largest_magnitude(scalar_largest_finite_magnitude(values.data(), values.size()));
}

float detail::scalar_largest_finite_magnitude(const float* values, std::size_t count) {
  float largest = 0.0f;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::isfinite(values[i])) largest = std::max(largest, std::fabs(values[i]));
  }
  return largest;
}

std::int8_t detail::scale_for_largest_magnitude(float largest) {
  if (largest == 0.0f) return 0;
  const float ratio = largest / 240.0f;
  // A ratio that underflows to zero would give log2 = -infinity: clamped to -32 all the same.
  if (ratio == 0.0f) return -32;
  const float scale = std::ceil(std::log2(ratio));
  return static_cast<std::int8_t>(std::clamp(scale, -32.0f, 31.0f));
}

namespace {

// The scalar path: the scalar functions in a loop, the fallback on every CPU.
void scalar_encode(const float* values, std::size_t count, std::int8_t scale, std::uint8_t* bytes) {
  for (std::size_t i = 0; i < count; ++i) bytes[i] = f143_from_f32(values[i], scale);
}

void scalar_decode(const std::uint8_t* bytes, std::size_t count, std::int8_t scale, float* values) {
  for (std::size_t i = 0; i < count; ++i) values[i] = f143_to_f32(bytes[i], scale);
}

// The scalar functions block by block: f143_scale, then f143_from_f32 under it.
void scalar_encode_blocks(const float* values, std::size_t count, std::size_t block_size,
                          std::uint8_t* bytes, std::int8_t* scales) {
  for (std::size_t block = 0; block * block_size < count; ++block) {
    const std::size_t first = block * block_size;
    const std::size_t size = std::min(block_size, count - first);
    scales[block] = f143_scale({values + first, size});
    scalar_encode(values + first, size, scales[block], bytes + first);
  }
}

bool always_supported() {
  return true;
}

}  // namespace

constinit const ConversionPath detail::SCALAR_PATH{
    "scalar",
    always_supported,
    scalar_encode,
    scalar_decode,
    scalar_largest_finite_magnitude,
    scalar_encode_blocks,
};

}  // namespace quarn::runtime::blocked_data
