// The x86-64 vector paths of the F143 span conversions: SSE2 (every x86-64 CPU), AVX2 and
// AVX-512, chosen at run time by `__builtin_cpu_supports`.
//
// The arithmetic of one register of lanes is written once, with the compiler's vector types, and
// always inlined; each instruction set adds only how bytes are packed and unpacked. The functions
// of a path carry that path's `target` attribute, so the instructions of a wider unit appear only
// in code that runs after the check.
//
// Each lane computes exactly what the scalar functions compute:
// - encoding multiplies by the scale's multiplier (one float multiply, as the scalar code does)
//   and then works on the product's bits: the normal range rounds the rebased bits at bit 20, the
//   subnormal range rounds |x| x 2^34 (exact, then truncated to an integer) at bit 24, both to
//   nearest with ties to even by integer arithmetic, so the rounding mode plays no part;
// - decoding builds each byte's exact value from its bits (a subnormal byte as M x 2^-10 from the
//   small integer M, exact), multiplies by the same 2^scale as the scalar code and puts back the
//   quiet NaN for 0x80;
// - the block maximum compares magnitudes as integers, which orders finite floats as the float
//   comparison does.
#include "blocked_data_paths.hpp"

#ifdef QUARN_F143_X86_PATHS

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace quarn::runtime::blocked_data::detail {

namespace {

#define QUARN_INLINE [[gnu::always_inline]] inline

// One register of LANES unsigned, signed and float lanes. (The vector attribute is lost on a
// dependent alias, hence one specialisation per width.)
template <std::size_t LANES>
struct Register;

#define QUARN_F143_REGISTER(LANES)                                       \
  template <>                                                            \
  struct Register<LANES> {                                               \
    typedef std::uint32_t U32 __attribute__((vector_size(4 * (LANES)))); \
    typedef std::int32_t I32 __attribute__((vector_size(4 * (LANES))));  \
    typedef float F32 __attribute__((vector_size(4 * (LANES))));         \
  };
QUARN_F143_REGISTER(4)
QUARN_F143_REGISTER(8)
QUARN_F143_REGISTER(16)
#undef QUARN_F143_REGISTER

template <std::size_t LANES>
using U32s = typename Register<LANES>::U32;
template <std::size_t LANES>
using I32s = typename Register<LANES>::I32;
template <std::size_t LANES>
using F32s = typename Register<LANES>::F32;

constexpr std::uint32_t ABSOLUTE_MASK = 0x7FFFFFFF;
// |x| below 2^-7 times 2^34 is below 2^27: whole 2^-24 steps of the smallest byte step.
constexpr float SUBNORMAL_FIXED_POINT = 17179869184.0f;
constexpr int SUBNORMAL_FIXED_BITS = 24;
constexpr float SUBNORMAL_BYTE_STEP = 0.0009765625f;  // 2^-10

// The lane helpers pass vectors by reference only: a vector wider than SSE2's registers passed or
// returned by value from a function compiled without the wider unit has a different calling
// convention, which compilers warn about or refuse even when the function is always inlined.

template <typename Vector>
QUARN_INLINE void load(const void* from, Vector& vector) {
  std::memcpy(&vector, from, sizeof vector);
}

template <typename Vector>
QUARN_INLINE void store(void* to, const Vector& vector) {
  std::memcpy(to, &vector, sizeof vector);
}

// x / 2^shift rounded to the nearest integer, ties to even (x below 2^31).
template <typename Vector>
QUARN_INLINE void shift_right_round_even(const Vector& x, int shift, Vector& rounded) {
  const Vector odd = (x >> shift) & 1;
  rounded = (x + ((1u << (shift - 1)) - 1) + odd) >> shift;
}

// The F143 bytes (in the low 8 bits of each lane) of values x multiplier.
template <std::size_t LANES>
QUARN_INLINE void encode_lanes(const F32s<LANES>& values, float multiplier, U32s<LANES>& bytes) {
  using U = U32s<LANES>;
  using I = I32s<LANES>;
  const U bits = reinterpret_cast<U>(values * multiplier);
  const U magnitude = bits & ABSOLUTE_MASK;
  // Magnitudes are below 2^31, so signed comparisons order them.
  const I signed_magnitude = reinterpret_cast<I>(magnitude);
  const I normal = signed_magnitude >= static_cast<std::int32_t>(MIN_NORMAL_BITS);

  U normal_byte;
  shift_right_round_even<U>(magnitude - EXPONENT_REBASE, DROPPED_MANTISSA_BITS, normal_byte);
  // Normal magnitudes become 0 before the conversion, which then stays in range.
  const U small = normal ? U{} : magnitude;
  const U fixed = reinterpret_cast<U>(
      __builtin_convertvector(reinterpret_cast<F32s<LANES>>(small) * SUBNORMAL_FIXED_POINT, I));
  U subnormal_byte;
  shift_right_round_even(fixed, SUBNORMAL_FIXED_BITS, subnormal_byte);

  const U saturated = U{} + MAX_MAGNITUDE_BYTE;
  U byte = normal ? normal_byte : subnormal_byte;
  byte = signed_magnitude >= static_cast<std::int32_t>(MAX_VALUE_BITS) ? saturated : byte;
  // The sign goes on every byte but zero, which has no negative form.
  byte |= byte != 0 ? (bits >> 24) & 0x80 : U{};
  const U nan = U{} + NAN_BYTE;
  bytes = signed_magnitude > static_cast<std::int32_t>(INFINITY_BITS) ? nan : byte;
}

// The floats of F143 bytes (one in each lane) times factor.
template <std::size_t LANES>
QUARN_INLINE void decode_lanes(const U32s<LANES>& bytes, float factor, F32s<LANES>& values) {
  using U = U32s<LANES>;
  using I = I32s<LANES>;
  using F = F32s<LANES>;
  const U magnitude_byte = bytes & 0x7F;
  // A normal byte is a float with the byte's exponent (rebased) and mantissa bits.
  const U normal = (magnitude_byte << DROPPED_MANTISSA_BITS) + EXPONENT_REBASE;
  const F subnormal =
      __builtin_convertvector(reinterpret_cast<I>(bytes & 7), F) * SUBNORMAL_BYTE_STEP;
  const U magnitude =
      reinterpret_cast<I>(magnitude_byte) > 7 ? normal : reinterpret_cast<U>(subnormal);
  const F value = reinterpret_cast<F>(magnitude | ((bytes & 0x80) << 24)) * factor;
  const U nan = U{} + DECODED_NAN_BITS;
  values = reinterpret_cast<F>(bytes == NAN_BYTE ? nan : reinterpret_cast<U>(value));
}

// Raises `largest` to the bits of the values' finite magnitudes, lane by lane (infinities and
// NaNs count as 0).
template <std::size_t LANES>
QUARN_INLINE void largest_lanes(const F32s<LANES>& values, U32s<LANES>& largest) {
  using I = I32s<LANES>;
  const I magnitude = reinterpret_cast<I>(reinterpret_cast<U32s<LANES>>(values) & ABSOLUTE_MASK);
  const I finite = magnitude < static_cast<std::int32_t>(INFINITY_BITS) ? magnitude : I{};
  const I current = reinterpret_cast<I>(largest);
  largest = reinterpret_cast<U32s<LANES>>(finite > current ? finite : current);
}

template <std::size_t LANES>
QUARN_INLINE std::uint32_t largest_lane(const U32s<LANES>& largest) {
  std::uint32_t result = 0;
  for (std::size_t lane = 0; lane < LANES; ++lane) result = std::max(result, largest[lane]);
  return result;
}

// Each instruction set: STEP values a step in registers of LANES lanes, and the packing of the
// registers' bytes (low 8 bits of each lane) and the unpacking of STEP bytes into lanes.

struct Sse2 {
  static constexpr std::size_t LANES = 4;
  static constexpr std::size_t STEP = 16;
  QUARN_INLINE static void pack(const U32s<4> (&lanes)[4], std::uint8_t* bytes) {
    const __m128i low =
        _mm_packs_epi32(reinterpret_cast<__m128i>(lanes[0]), reinterpret_cast<__m128i>(lanes[1]));
    const __m128i high =
        _mm_packs_epi32(reinterpret_cast<__m128i>(lanes[2]), reinterpret_cast<__m128i>(lanes[3]));
    store(bytes, _mm_packus_epi16(low, high));
  }
  QUARN_INLINE static void unpack(const std::uint8_t* bytes, U32s<4> (&lanes)[4]) {
    const __m128i zero = _mm_setzero_si128();
    __m128i all;
    load(bytes, all);
    const __m128i low = _mm_unpacklo_epi8(all, zero);
    const __m128i high = _mm_unpackhi_epi8(all, zero);
    lanes[0] = reinterpret_cast<U32s<4>>(_mm_unpacklo_epi16(low, zero));
    lanes[1] = reinterpret_cast<U32s<4>>(_mm_unpackhi_epi16(low, zero));
    lanes[2] = reinterpret_cast<U32s<4>>(_mm_unpacklo_epi16(high, zero));
    lanes[3] = reinterpret_cast<U32s<4>>(_mm_unpackhi_epi16(high, zero));
  }
};

#define QUARN_AVX2 __attribute__((target("avx2")))

struct Avx2 {
  static constexpr std::size_t LANES = 8;
  static constexpr std::size_t STEP = 32;
  QUARN_INLINE QUARN_AVX2 static void pack(const U32s<8> (&lanes)[4], std::uint8_t* bytes) {
    // The packs work within 128-bit halves: the 4-byte groups come out as the low halves of
    // registers 0..3 and then their high halves; the permutation interleaves them back.
    const __m256i low = _mm256_packs_epi32(reinterpret_cast<__m256i>(lanes[0]),
                                           reinterpret_cast<__m256i>(lanes[1]));
    const __m256i high = _mm256_packs_epi32(reinterpret_cast<__m256i>(lanes[2]),
                                            reinterpret_cast<__m256i>(lanes[3]));
    const __m256i packed = _mm256_packus_epi16(low, high);
    store(bytes, _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
  }
  QUARN_INLINE QUARN_AVX2 static void unpack(const std::uint8_t* bytes, U32s<8> (&lanes)[4]) {
    for (int k = 0; k < 4; ++k) {
      std::int64_t eight;  // exactly 8 bytes: a 16-byte load would read past the step
      load(bytes + std::ptrdiff_t{8} * k, eight);
      lanes[k] = reinterpret_cast<U32s<8>>(_mm256_cvtepu8_epi32(_mm_cvtsi64_si128(eight)));
    }
  }
};

#define QUARN_AVX512 __attribute__((target("avx512f")))

struct Avx512 {
  static constexpr std::size_t LANES = 16;
  static constexpr std::size_t STEP = 16;
  typedef std::uint8_t Bytes __attribute__((vector_size(16)));
  QUARN_INLINE QUARN_AVX512 static void pack(const U32s<16> (&lanes)[1], std::uint8_t* bytes) {
    store(bytes, __builtin_convertvector(lanes[0], Bytes));  // one truncating move
  }
  QUARN_INLINE QUARN_AVX512 static void unpack(const std::uint8_t* bytes, U32s<16> (&lanes)[1]) {
    // The zero-masked form with every lane selected: the plain one trips g++ 12's
    // uninitialised-value warning inside the intrinsic.
    __m128i sixteen;
    load(bytes, sixteen);
    lanes[0] = reinterpret_cast<U32s<16>>(_mm512_maskz_cvtepu8_epi32(0xFFFF, sixteen));
  }
};

// The registers of one step of Isa::STEP values, encoded and decoded.
template <typename Isa>
using StepLanes = U32s<Isa::LANES>[Isa::STEP / Isa::LANES];

template <typename Isa>
QUARN_INLINE void encode_registers(const float* values, float multiplier, StepLanes<Isa>& lanes) {
  for (std::size_t k = 0; k < Isa::STEP / Isa::LANES; ++k) {
    F32s<Isa::LANES> floats;
    load(values + k * Isa::LANES, floats);
    encode_lanes<Isa::LANES>(floats, multiplier, lanes[k]);
  }
}

template <typename Isa>
QUARN_INLINE void decode_registers(const StepLanes<Isa>& lanes, float factor, float* values) {
  for (std::size_t k = 0; k < Isa::STEP / Isa::LANES; ++k) {
    F32s<Isa::LANES> floats;
    decode_lanes<Isa::LANES>(lanes[k], factor, floats);
    store(values + k * Isa::LANES, floats);
  }
}

// A path's functions: whole steps, then the tail through a zero-padded step on the stack. They
// are spelled out for each path, under its target, rather than shared through templates: the
// packing of a wider unit may only be inlined into a function compiled for that unit.
// TARGET is an attribute and ISA a type name, neither of which may stand in parentheses.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QUARN_F143_PATH(NAME, TARGET, ISA, SUPPORTED)                                              \
  QUARN_INLINE TARGET void NAME##_encode_multiplied(const float* values, std::size_t count,        \
                                                    float multiplier, std::uint8_t* bytes) {       \
    std::size_t i = 0;                                                                             \
    for (; i + ISA::STEP <= count; i += ISA::STEP) {                                               \
      StepLanes<ISA> lanes;                                                                        \
      encode_registers<ISA>(values + i, multiplier, lanes);                                        \
      ISA::pack(lanes, bytes + i);                                                                 \
    }                                                                                              \
    if (i == count) return;                                                                        \
    float tail[ISA::STEP] = {};                                                                    \
    std::uint8_t tail_bytes[ISA::STEP];                                                            \
    std::memcpy(tail, values + i, (count - i) * sizeof(float));                                    \
    StepLanes<ISA> lanes;                                                                          \
    encode_registers<ISA>(tail, multiplier, lanes);                                                \
    ISA::pack(lanes, tail_bytes);                                                                  \
    std::memcpy(bytes + i, tail_bytes, count - i);                                                 \
  }                                                                                                \
  TARGET void NAME##_encode(const float* values, std::size_t count, std::int8_t scale,             \
                            std::uint8_t* bytes) {                                                 \
    NAME##_encode_multiplied(values, count, encode_multiplier(scale), bytes);                      \
  }                                                                                                \
  TARGET void NAME##_decode(const std::uint8_t* bytes, std::size_t count, std::int8_t scale,       \
                            float* values) {                                                       \
    const float factor = decode_factor(scale);                                                     \
    std::size_t i = 0;                                                                             \
    for (; i + ISA::STEP <= count; i += ISA::STEP) {                                               \
      StepLanes<ISA> lanes;                                                                        \
      ISA::unpack(bytes + i, lanes);                                                               \
      decode_registers<ISA>(lanes, factor, values + i);                                            \
    }                                                                                              \
    if (i == count) return;                                                                        \
    std::uint8_t tail[ISA::STEP] = {};                                                             \
    float tail_values[ISA::STEP];                                                                  \
    std::memcpy(tail, bytes + i, count - i);                                                       \
    StepLanes<ISA> lanes;                                                                          \
    ISA::unpack(tail, lanes);                                                                      \
    decode_registers<ISA>(lanes, factor, tail_values);                                             \
    std::memcpy(values + i, tail_values, (count - i) * sizeof(float));                             \
  }                                                                                                \
  QUARN_INLINE TARGET float NAME##_largest_inline(const float* values, std::size_t count) {        \
    constexpr std::size_t LANES = ISA::LANES;                                                      \
    U32s<LANES> largest{};                                                                         \
    F32s<LANES> floats;                                                                            \
    std::size_t i = 0;                                                                             \
    for (; i + LANES <= count; i += LANES) {                                                       \
      load(values + i, floats);                                                                    \
      largest_lanes<LANES>(floats, largest);                                                       \
    }                                                                                              \
    if (i < count) {                                                                               \
      float tail[LANES] = {};                                                                      \
      std::memcpy(tail, values + i, (count - i) * sizeof(float));                                  \
      load(tail, floats);                                                                          \
      largest_lanes<LANES>(floats, largest);                                                       \
    }                                                                                              \
    return std::bit_cast<float>(largest_lane<LANES>(largest));                                     \
  }                                                                                                \
  TARGET float NAME##_largest(const float* values, std::size_t count) {                            \
    return NAME##_largest_inline(values, count);                                                   \
  }                                                                                                \
  /* The blocks in one loop, so that each block's maximum and bytes stay in this function. */      \
  TARGET void NAME##_encode_blocks(const float* values, std::size_t count, std::size_t block_size, \
                                   std::uint8_t* bytes, std::int8_t* scales) {                     \
    for (std::size_t block = 0; block * block_size < count; ++block) {                             \
      const std::size_t first = block * block_size;                                                \
      const std::size_t size = std::min(block_size, count - first);                                \
      const std::int8_t scale =                                                                    \
          scale_for_largest_magnitude(NAME##_largest_inline(values + first, size));                \
      scales[block] = scale;                                                                       \
      NAME##_encode_multiplied(values + first, size, encode_multiplier(scale), bytes + first);     \
    }                                                                                              \
  }                                                                                                \
  /* __builtin_cpu_init has run: before main, or in the dispatch's first call. */                  \
  bool NAME##_supported() {                                                                        \
    return SUPPORTED;                                                                              \
  }

QUARN_F143_PATH(sse2, , Sse2, true)
QUARN_F143_PATH(avx2, QUARN_AVX2, Avx2, __builtin_cpu_supports("avx2"))
QUARN_F143_PATH(avx512, QUARN_AVX512, Avx512, __builtin_cpu_supports("avx512f"))

// NOLINTEND(bugprone-macro-parentheses)
#undef QUARN_F143_PATH

}  // namespace

constinit const ConversionPath SSE2_PATH{
    "sse2", sse2_supported, sse2_encode, sse2_decode, sse2_largest, sse2_encode_blocks,
};
constinit const ConversionPath AVX2_PATH{
    "avx2", avx2_supported, avx2_encode, avx2_decode, avx2_largest, avx2_encode_blocks,
};
constinit const ConversionPath AVX512_PATH{
    "avx512", avx512_supported, avx512_encode, avx512_decode, avx512_largest, avx512_encode_blocks,
};

}  // namespace quarn::runtime::blocked_data::detail

#endif
