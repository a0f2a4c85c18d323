// Internal to the F143 conversions: the rules every conversion shares, and the bulk conversion
// paths (the scalar loop and one per vector unit) behind the public span functions.
//
// Every path gives exactly the scalar functions' bytes and floats on every input, in the caller's
// floating-point environment: the only float operations are the scale multiplication (the same
// single multiply as the scalar code, so flush-to-zero and denormals-are-zero act on both alike)
// and operations that are exact in every rounding mode. Tests, the fuzz harness and benchmarks
// call each path directly; the public functions use `fastest_supported_path()`.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace quarn::runtime::blocked_data::detail {

constexpr std::uint32_t FLOAT_MANTISSA_BITS = 23;
constexpr std::uint32_t FLOAT_EXPONENT_BIAS = 127;
constexpr std::uint32_t F143_EXPONENT_BIAS = 8;
constexpr std::uint32_t F143_MANTISSA_BITS = 3;
// A float and a normal F143 byte share their top mantissa bits; the float has this many more.
constexpr std::uint32_t DROPPED_MANTISSA_BITS = FLOAT_MANTISSA_BITS - F143_MANTISSA_BITS;
// What rebases a float's exponent field onto the F143 bias (subtracted to encode, added to decode).
constexpr std::uint32_t EXPONENT_REBASE = (FLOAT_EXPONENT_BIAS - F143_EXPONENT_BIAS)
                                          << FLOAT_MANTISSA_BITS;
// The only NaN byte, and the largest magnitude byte (240).
constexpr std::uint8_t NAN_BYTE = 0x80;
constexpr std::uint8_t MAX_MAGNITUDE_BYTE = 0x7F;
// Float bit patterns (sign cleared) of +infinity, 240 and 2^-7, the smallest normal F143 value.
constexpr std::uint32_t INFINITY_BITS = 0x7F800000;
constexpr std::uint32_t MAX_VALUE_BITS = 0x43700000;
constexpr std::uint32_t MIN_NORMAL_BITS = 0x3C000000;
// The float bits of a quiet NaN, what 0x80 decodes to.
constexpr std::uint32_t DECODED_NAN_BITS = 0x7FC00000;
static_assert(std::bit_cast<std::uint32_t>(240.0f) == MAX_VALUE_BITS);
static_assert(std::bit_cast<std::uint32_t>(0.0078125f) == MIN_NORMAL_BITS);

// The encoding multiplier of a scale: the float whose exponent field is 127 - scale (1..255) and
// whose mantissa is zero, that is 2^-scale, or +0.0 for scale 127 and +infinity for -128.
[[nodiscard]] inline float encode_multiplier(std::int8_t scale) {
  return std::bit_cast<float>(
      static_cast<std::uint32_t>(static_cast<std::int32_t>(FLOAT_EXPONENT_BIAS) - scale)
      << FLOAT_MANTISSA_BITS);
}

// The decoding factor 2^scale as repeated doubling gives it: exact for -127..127; for -128 the
// reciprocal of an overflowed 2^128, that is 0.
[[nodiscard]] inline float decode_factor(std::int8_t scale) {
  if (scale >= -126) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(FLOAT_EXPONENT_BIAS + scale)
                                << FLOAT_MANTISSA_BITS);
  }
  if (scale == -127) return std::bit_cast<float>(0x00400000u);  // 2^-127, a float subnormal
  return 0.0f;
}

// The largest magnitude among the finite values, 0 when there is none: the first half of
// `f143_scale`, as the scalar code computes it.
[[nodiscard]] float scalar_largest_finite_magnitude(const float* values, std::size_t count);

// The second half of `f143_scale`: the scale of a block whose largest finite magnitude is
// `largest`.
[[nodiscard]] std::int8_t scale_for_largest_magnitude(float largest);

// One way of converting many values. `count` values are read from one pointer and written to the
// other; the ranges do not overlap.
struct ConversionPath {
  std::string_view name;
  // Whether this CPU can run the path (checked at run time; the scalar path always can).
  bool (*supported)();
  // bytes[i] = f143_from_f32(values[i], scale).
  void (*encode)(const float* values, std::size_t count, std::int8_t scale, std::uint8_t* bytes);
  // values[i] = f143_to_f32(bytes[i], scale).
  void (*decode)(const std::uint8_t* bytes, std::size_t count, std::int8_t scale, float* values);
  // The largest magnitude among the finite values, 0 when there is none. Where the scalar loop's
  // float comparisons treat subnormals as zero (denormals-are-zero mode), a vector path may return
  // a subnormal instead of 0; `scale_for_largest_magnitude` gives both the same scale.
  float (*largest_finite_magnitude)(const float* values, std::size_t count);
  // f143_encode_blocks: scales[k] = the scale of values [k x block_size, (k + 1) x block_size)
  // (the last block maybe short) and the block's bytes under it; block_size > 0.
  void (*encode_blocks)(const float* values, std::size_t count, std::size_t block_size,
                        std::uint8_t* bytes, std::int8_t* scales);
};

// Every path built for this architecture, the scalar loop first.
[[nodiscard]] std::span<const ConversionPath* const> conversion_paths();

// The path named `name`, or nullptr when none is built under that name.
[[nodiscard]] const ConversionPath* find_conversion_path(std::string_view name);

// The widest path this CPU supports (the last such in `conversion_paths()`), chosen on the first
// call (a thread-safe static) and kept.
[[nodiscard]] const ConversionPath& fastest_supported_path();

// The public bulk functions on a given path, with the same size checks.
void f143_from_f32(const ConversionPath& path, std::span<const float> values, std::int8_t scale,
                   std::span<std::uint8_t> bytes);
void f143_to_f32(const ConversionPath& path, std::span<const std::uint8_t> bytes, std::int8_t scale,
                 std::span<float> values);
void f143_encode_blocks(const ConversionPath& path, std::span<const float> values,
                        std::size_t block_size, std::span<std::uint8_t> bytes,
                        std::span<std::int8_t> scales);

// The paths, each defined with constant initialisation: the scalar loop beside the scalar
// functions, the vector paths where their instruction sets can be compiled.
extern const ConversionPath SCALAR_PATH;
#if defined(__x86_64__) && defined(__GNUC__)
#define QUARN_F143_X86_PATHS 1
extern const ConversionPath SSE2_PATH;
extern const ConversionPath AVX2_PATH;
extern const ConversionPath AVX512_PATH;
#endif

}  // namespace quarn::runtime::blocked_data::detail
