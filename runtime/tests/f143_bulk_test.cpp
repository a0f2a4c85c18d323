// The span forms of the F143 conversions. Each conversion path (the scalar loop and every vector
// unit this CPU has) is checked against the scalar functions on values around every byte and
// rounding boundary, at the lengths and alignments a vector loop treats differently, under every
// rounding mode and the flush-to-zero modes; then the blocks of f143_encode_blocks, the choice of
// a path and the size errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "../src/blocked_data_paths.hpp"
#include "quarn/runtime/blocked_data.hpp"
#include "quarn/test_support/internal_error.hpp"

namespace {

using namespace quarn::runtime::blocked_data;
using detail::ConversionPath;
using quarn::test_support::internal_error_text;

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr std::uint8_t UNWRITTEN = 0x5A;

// Scales that reach every case of the multiplier and the decoding factor: ordinary block scales,
// the clamp limits of f143_scale, the float subnormal and overflow edges, and the +0.0 and
// +infinity multipliers of 127 and -128.
constexpr int SCALES[] = {0, -1, 3, -20, 17, -32, 31, -126, -127, 126, 127, -128};

std::uint32_t bits_of(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

// Values that probe every decision of the encoder under `scale`: each byte's value, the midpoint
// of each pair of neighbouring bytes (the ties) and the floats either side of both, all times
// 2^scale, of both signs; zeros, float subnormals, infinities, NaNs of both signs with payloads,
// the largest float, and pseudo-random bit patterns.
std::vector<float> probe_values(int scale) {
  std::vector<float> magnitudes;
  for (int byte = 0; byte < 128; ++byte) {
    const float value = f143_to_f32(static_cast<std::uint8_t>(byte), 0);
    magnitudes.push_back(value);
    if (byte < 127) {
      magnitudes.push_back((value + f143_to_f32(static_cast<std::uint8_t>(byte + 1), 0)) / 2);
    }
  }
  std::vector<float> values;
  for (const float magnitude : magnitudes) {
    const float scaled = std::ldexp(magnitude, scale);
    for (const float v : {scaled, std::nextafter(scaled, 0.0f), std::nextafter(scaled, INF)}) {
      values.push_back(v);
      values.push_back(-v);
    }
  }
  for (const std::uint32_t bits :
       {0x00000000u, 0x80000000u, 0x00000001u, 0x80400000u, 0x007FFFFFu, 0x7F800000u, 0xFF800000u,
        0x7FC00000u, 0xFFC00000u, 0x7F800001u, 0xFFBFFFFFu, 0x7F7FFFFFu, 0xFF7FFFFFu}) {
    values.push_back(std::bit_cast<float>(bits));
  }
  std::mt19937 random(static_cast<unsigned>(scale + 1000));
  for (int i = 0; i < 256; ++i)
    values.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(random())));
  return values;
}

std::vector<std::uint8_t> scalar_bytes(std::span<const float> values, int scale) {
  std::vector<std::uint8_t> bytes;
  for (const float v : values) bytes.push_back(f143_from_f32(v, static_cast<std::int8_t>(scale)));
  return bytes;
}

// Every byte in order, then in reverse, so each byte sits at every position of a vector.
std::vector<std::uint8_t> every_byte_twice() {
  std::vector<std::uint8_t> bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b));
  for (int b = 255; b >= 0; --b) bytes.push_back(static_cast<std::uint8_t>(b));
  return bytes;
}

// The (first, count) pieces a conversion is tried on: every start 0..16 (vector alignments), with
// every count 0..70 (empty, tails alone, one and several vectors plus tails) and the whole rest.
std::vector<std::pair<std::size_t, std::size_t>> pieces(std::size_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  for (std::size_t first = 0; first <= 16 && first <= size; ++first) {
    for (std::size_t count = 0; count <= 70 && first + count <= size; ++count) {
      out.emplace_back(first, count);
    }
    out.emplace_back(first, size - first);
  }
  return out;
}

// The tests of one conversion path, named by the parameter.
class F143Path : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!path().supported()) GTEST_SKIP() << "this CPU cannot run " << GetParam();
  }
  const ConversionPath& path() const { return *detail::find_conversion_path(GetParam()); }

  // Encodes every piece of `values` on the path and compares with the scalar bytes; bytes outside
  // the piece must stay unwritten.
  void expect_encodes_like_scalar(std::span<const float> values, int scale) const {
    const std::vector<std::uint8_t> expected = scalar_bytes(values, scale);
    for (const auto& [first, count] : pieces(values.size())) {
      std::vector<std::uint8_t> bytes(values.size(), UNWRITTEN);
      detail::f143_from_f32(path(), values.subspan(first, count), static_cast<std::int8_t>(scale),
                            std::span(bytes).subspan(first, count));
      for (std::size_t i = 0; i < values.size(); ++i) {
        const bool inside = i >= first && i < first + count;
        ASSERT_EQ(int{bytes[i]}, int{inside ? expected[i] : UNWRITTEN})
            << "scale " << scale << " piece " << first << "+" << count << " index " << i
            << " value bits 0x" << std::hex << bits_of(values[i]);
      }
    }
  }

  void expect_decodes_like_scalar(std::span<const std::uint8_t> bytes, int scale) const {
    const auto s = static_cast<std::int8_t>(scale);
    constexpr float UNWRITTEN_VALUE = -12345.0f;
    for (const auto& [first, count] : pieces(bytes.size())) {
      std::vector<float> values(bytes.size(), UNWRITTEN_VALUE);
      detail::f143_to_f32(path(), bytes.subspan(first, count), s,
                          std::span(values).subspan(first, count));
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool inside = i >= first && i < first + count;
        ASSERT_EQ(bits_of(values[i]), bits_of(inside ? f143_to_f32(bytes[i], s) : UNWRITTEN_VALUE))
            << "scale " << scale << " piece " << first << "+" << count << " byte " << int{bytes[i]};
      }
    }
  }

  void expect_blocks_like_scalar(std::span<const float> values, std::size_t block_size) const {
    const std::size_t blocks = (values.size() + block_size - 1) / block_size;
    std::vector<std::uint8_t> bytes(values.size(), UNWRITTEN);
    std::vector<std::int8_t> scales(blocks, 99);
    detail::f143_encode_blocks(path(), values, block_size, bytes, scales);
    for (std::size_t block = 0; block < blocks; ++block) {
      const auto block_values = values.subspan(
          block * block_size, std::min(block_size, values.size() - block * block_size));
      const std::int8_t scale = f143_scale(block_values);
      ASSERT_EQ(scales[block], scale) << "block size " << block_size << " block " << block;
      for (std::size_t i = 0; i < block_values.size(); ++i) {
        ASSERT_EQ(bytes[block * block_size + i], f143_from_f32(block_values[i], scale))
            << "block size " << block_size << " block " << block << " index " << i;
      }
    }
  }
};

TEST_P(F143Path, EncodesLikeTheScalarFunctionAtEveryLengthAndAlignment) {
  for (const int scale : SCALES) expect_encodes_like_scalar(probe_values(scale), scale);
  // Values far from their scale: everything saturates, underflows or meets 0 x infinity.
  expect_encodes_like_scalar(probe_values(-40), 40);
  expect_encodes_like_scalar(probe_values(40), -40);
}

TEST_P(F143Path, DecodesLikeTheScalarFunctionAtEveryLengthAndAlignment) {
  const std::vector<std::uint8_t> bytes = every_byte_twice();
  for (const int scale : SCALES) expect_decodes_like_scalar(bytes, scale);
}

TEST_P(F143Path, EncodesBlocksLikeTheScalarScaleAndEncoding) {
  // Blocks of shrinking magnitudes so that neighbouring blocks get different scales, with
  // infinities and NaNs (skipped by the scale) and blocks of only zeros and float subnormals.
  std::vector<float> values;
  std::mt19937 random(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int i = 0; i < 1000; ++i) values.push_back(std::ldexp(normal(random), 40 - i / 12));
  values[5] = INF;
  values[77] = -INF;
  values[300] = std::numeric_limits<float>::quiet_NaN();
  std::fill(values.begin() + 640, values.begin() + 704, 0.0f);
  for (int i = 704; i < 768; i += 3) values[i] = std::bit_cast<float>(0x00000100u * i);
  for (const std::size_t block_size : {1, 2, 3, 15, 16, 17, 32, 33, 64, 100, 999, 1000, 5000}) {
    expect_blocks_like_scalar(values, block_size);
  }
  expect_blocks_like_scalar(probe_values(0), 32);
  expect_blocks_like_scalar({}, 32);
}

TEST_P(F143Path, LastShortBlockTakesItsScaleFromItsOwnValues) {
  const float values[] = {1000.0f, 1.0f, 0.5f, 0.25f, 0.001f};
  std::uint8_t bytes[5];
  std::int8_t scales[3];
  detail::f143_encode_blocks(path(), values, 2, bytes, scales);
  EXPECT_EQ(std::vector<int>(scales, scales + 3), (std::vector<int>{3, -8, -17}));
  // 1000 / 8 = 125 rounds up to 128, 1 / 8 = 0.125; 0.5 x 256 = 128, 0.25 x 256 = 64; 0.001 x
  // 2^17 = 131.072 rounds to 128.
  EXPECT_EQ(std::vector<int>(bytes, bytes + 5), (std::vector<int>{0x78, 0x28, 0x78, 0x70, 0x78}));
}

// The rounding of every path is the format's own, whatever the thread's rounding mode; flush-to-
// zero and denormals-are-zero act on every path as on the scalar code.
TEST_P(F143Path, GivesTheScalarResultsUnderEveryRoundingAndFlushMode) {
  const std::vector<float> values = probe_values(-3);
  const std::vector<std::uint8_t> nearest = scalar_bytes(values, -3);
  const std::vector<std::uint8_t> every_byte = every_byte_twice();
  const auto check_all = [&](const char* mode) {
    SCOPED_TRACE(mode);
    for (const int scale : SCALES) expect_encodes_like_scalar(probe_values(scale), scale);
    for (const int scale : {0, -127, 100}) expect_decodes_like_scalar(every_byte, scale);
    for (const std::size_t block_size : {1, 2, 32}) expect_blocks_like_scalar(values, block_size);
  };
  const int saved = std::fegetround();
  for (const int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO, FE_TONEAREST}) {
    ASSERT_EQ(std::fesetround(mode), 0);
    std::vector<std::uint8_t> bytes(values.size());
    detail::f143_from_f32(path(), values, -3, bytes);
    const bool same = bytes == nearest;
    check_all(("rounding mode " + std::to_string(mode)).c_str());
    std::fesetround(saved);
    ASSERT_TRUE(same) << "rounding mode " << mode << " changes the bytes";
  }
#if defined(__x86_64__)
  const unsigned int csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8040);  // flush-to-zero and denormals-are-zero
  check_all("flush-to-zero and denormals-are-zero");
  _mm_setcsr(csr);
#endif
}

std::vector<std::string> path_names() {
  std::vector<std::string> names;
  for (const ConversionPath* path : detail::conversion_paths()) names.emplace_back(path->name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(EveryPath, F143Path, testing::ValuesIn(path_names()),
                         [](const auto& info) { return info.param; });

TEST(F143Bulk, UsesTheWidestPathTheCpuSupports) {
  const auto paths = detail::conversion_paths();
  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front()->name, "scalar");
  EXPECT_TRUE(paths.front()->supported());
  const ConversionPath& chosen = detail::fastest_supported_path();
  EXPECT_TRUE(chosen.supported());
  const auto at = std::find(paths.begin(), paths.end(), &chosen);
  ASSERT_NE(at, paths.end());
  EXPECT_TRUE(std::none_of(at + 1, paths.end(), [](auto* p) { return p->supported(); }));
  for (const ConversionPath* path : paths) {
    EXPECT_EQ(detail::find_conversion_path(path->name), path);
  }
  EXPECT_EQ(detail::find_conversion_path("none"), nullptr);
  testing::Test::RecordProperty("f143_path", std::string(chosen.name));
}

TEST(F143Bulk, PublicFunctionsConvertLikeTheScalarOnes) {
  const std::vector<float> values = probe_values(2);
  std::vector<std::uint8_t> bytes(values.size());
  f143_from_f32(values, 2, bytes);
  EXPECT_EQ(bytes, scalar_bytes(values, 2));
  std::vector<float> decoded(values.size());
  f143_to_f32(bytes, 2, decoded);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bits_of(decoded[i]), bits_of(f143_to_f32(bytes[i], 2))) << i;
  }
  std::vector<std::int8_t> scales((values.size() + 31) / 32);
  f143_encode_blocks(values, 32, bytes, scales);
  for (std::size_t block = 0; block < scales.size(); ++block) {
    const auto block_values = std::span(values)
                                  .subspan(block * 32)
                                  .first(std::min<std::size_t>(32, values.size() - block * 32));
    ASSERT_EQ(scales[block], f143_scale(block_values)) << block;
  }
}

TEST(F143Bulk, MismatchedSizesAreInternalErrorsThatWriteNothing) {
  const std::vector<float> values(5, 1.0f);
  std::vector<std::uint8_t> four_bytes(4, UNWRITTEN);
  std::vector<std::uint8_t> five_bytes(5, UNWRITTEN);
  std::vector<float> four_values(4, 2.0f);
  std::vector<std::int8_t> two_scales(2, 99);
  std::vector<std::int8_t> three_scales(3, 99);
  std::vector<std::int8_t> four_scales(4, 99);
  struct Case {
    std::function<void()> call;
    std::string text;
  };
  const Case cases[] = {
      {[&] { f143_from_f32(values, 0, four_bytes); }, "f143_from_f32 of 5 values into 4 bytes"},
      {[&] { f143_to_f32(five_bytes, 0, four_values); }, "f143_to_f32 of 5 bytes into 4 values"},
      {[&] { f143_encode_blocks(values, 0, five_bytes, three_scales); },
       "f143_encode_blocks with a block size of 0"},
      {[&] { f143_encode_blocks(values, 2, four_bytes, three_scales); },
       "f143_encode_blocks of 5 values into 4 bytes"},
      {[&] { f143_encode_blocks(values, 2, five_bytes, two_scales); },
       "f143_encode_blocks of 5 values in blocks of 2 needs 3 scales, not 2"},
      {[&] { f143_encode_blocks(values, 2, five_bytes, four_scales); },
       "f143_encode_blocks of 5 values in blocks of 2 needs 3 scales, not 4"},
      {[&] { f143_encode_blocks({}, 4, {}, two_scales); },
       "f143_encode_blocks of 0 values in blocks of 4 needs 0 scales, not 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(internal_error_text([&] {
                c.call();
                return 0;
              }),
              c.text);
  }
  const auto all_equal = [](const auto& range, auto value) {
    return std::all_of(range.begin(), range.end(), [&](auto v) { return v == value; });
  };
  EXPECT_TRUE(all_equal(four_bytes, UNWRITTEN));
  EXPECT_TRUE(all_equal(five_bytes, UNWRITTEN));
  EXPECT_TRUE(all_equal(four_values, 2.0f));
  EXPECT_TRUE(all_equal(two_scales, std::int8_t{99}));
  EXPECT_TRUE(all_equal(three_scales, std::int8_t{99}));
  EXPECT_TRUE(all_equal(four_scales, std::int8_t{99}));
}

}  // namespace
