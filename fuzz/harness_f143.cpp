// The F143 functions against references built from the 255 byte values.
// - Decoding a byte other than 0x80 under a block scale (-32..31, what f143_scale produces) and
//   encoding the value under the same scale gives the byte back; so does any scale in -127..126
//   under which the decoded value stays a finite float.
// - f143_to_f32 is the byte's exact value times 2^scale in float; 0x80 is the NaN 0x7FC00000.
// - f143_from_scaled_f32 of any float is the nearest byte: the value is compared with the exact
//   midpoints of neighbouring byte values, ties go to the even byte, zero is 0x00, NaN 0x80, and
//   magnitudes from 240 saturate. f143_from_f32 is it applied to value times 2^-scale.
// - f143_scale of any floats is in -32..31 and puts the largest finite magnitude in (120, 240]
//   (a few float ulps above 240 allowed) unless the clamp applies; 0 without a nonzero magnitude.
// - The span functions, on every conversion path this CPU runs and through the public entry
//   points, give exactly the scalar functions' results on up to 300 values (bit patterns, and
//   byte values and ties under the scale, nudged) starting at any of 16 alignments: encoding
//   under any scale, decoding any bytes, and f143_encode_blocks with any block size 1..70 (the
//   scales from f143_scale over each block, the last one maybe short).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "../runtime/src/blocked_data_paths.hpp"
#include "fuzz_input.hpp"
#include "quarn/runtime/blocked_data.hpp"

using quarn::fuzz::FuzzInput;
using quarn::fuzz::require;
using namespace quarn::runtime::blocked_data;

namespace {

// The exact value of a byte other than 0x80.
double exact(std::uint8_t b) {
  const int exponent = (b >> 3) & 0xF;
  const int mantissa = b & 7;
  const double magnitude =
      exponent == 0 ? std::ldexp(mantissa, -10) : std::ldexp(8 + mantissa, exponent - 8 - 3);
  return (b & 0x80) ? -magnitude : magnitude;
}

struct Entry {
  double value;
  std::uint8_t byte;
};

const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = [] {
    std::vector<Entry> out;
    for (int b = 0; b < 256; ++b) {
      if (b == 0x80) continue;
      out.push_back({exact(static_cast<std::uint8_t>(b)), static_cast<std::uint8_t>(b)});
    }
    std::sort(out.begin(), out.end(),
              [](const Entry& a, const Entry& b) { return a.value < b.value; });
    return out;
  }();
  return entries;
}

std::uint8_t nearest(float value) {
  if (std::isnan(value)) return 0x80;
  const double v = value;
  const auto& t = table();
  if (v >= t.back().value) return t.back().byte;
  if (v <= t.front().value) return t.front().byte;
  const auto hi =
      std::lower_bound(t.begin(), t.end(), v, [](const Entry& e, double x) { return e.value < x; });
  if (hi->value == v) return hi->byte;
  const auto lo = hi - 1;
  const double mid = (lo->value + hi->value) / 2;  // exact: both have few significant bits
  if (v < mid) return lo->byte;
  if (v > mid) return hi->byte;
  return (lo->byte & 1) == 0 ? lo->byte : hi->byte;
}

float factor(int exponent_field) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(exponent_field & 0xFF) << 23);
}

// Any float bit pattern, or a byte value nudged by a few ulps (scaled into a random binade of
// blocks).
float fuzz_value(FuzzInput& in) {
  float v = std::bit_cast<float>(in.u32());
  if (in.boolean()) {
    const auto& t = table();
    const float grid = static_cast<float>(t[in.below(t.size())].value);
    const int ulps = static_cast<int>(in.below(9)) - 4;
    std::uint32_t bits = std::bit_cast<std::uint32_t>(grid);
    if (grid != 0.0f) bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(bits) + ulps);
    v = std::bit_cast<float>(bits);
  }
  return v;
}

std::uint32_t bits_of(float value) {
  return std::bit_cast<std::uint32_t>(value);
}

// Any float bit pattern, or a byte value or the midpoint of two neighbouring byte values (a tie)
// times 2^scale, exact or nudged by up to 4 ulps: the values whose bytes a block under `scale`
// decides.
float span_value(FuzzInput& in, std::int8_t scale) {
  const std::uint32_t kind = in.below(4);
  if (kind == 0) return std::bit_cast<float>(in.u32());
  const auto& t = table();
  const std::size_t k = in.below(static_cast<std::uint32_t>(t.size() - 1));
  const bool tie = kind == 2 || (kind == 3 && in.boolean());
  const double grid = tie ? (t[k].value + t[k + 1].value) / 2 : t[k].value;
  const float scaled = static_cast<float>(std::ldexp(grid, scale));
  const int ulps = kind == 3 ? static_cast<int>(in.below(9)) - 4 : 0;
  std::uint32_t bits = bits_of(scaled);
  if (scaled != 0.0f) bits = static_cast<std::uint32_t>(static_cast<std::int64_t>(bits) + ulps);
  return std::bit_cast<float>(bits);
}

const std::vector<const detail::ConversionPath*>& supported_paths() {
  static const std::vector<const detail::ConversionPath*> paths = [] {
    std::vector<const detail::ConversionPath*> out;
    for (const auto* path : detail::conversion_paths()) {
      if (path->supported()) out.push_back(path);
    }
    return out;
  }();
  return paths;
}

// The span functions against the scalar ones, on the rest of the input.
void check_span_functions(FuzzInput& in) {
  const auto scale = static_cast<std::int8_t>(in.u8());
  const std::size_t block_size = 1 + in.below(70);
  const std::size_t start = in.below(16);
  // As many values as the input holds (each takes 2 to 6 bytes), up to 300.
  const std::size_t count = std::min<std::size_t>(in.below(300), in.remaining() / 4);
  std::vector<float> value_buffer(start + count);
  std::vector<std::uint8_t> byte_buffer(start + count);
  for (std::size_t i = start; i < start + count; ++i) {
    value_buffer[i] = span_value(in, scale);
    byte_buffer[i] = in.u8();
  }
  const std::span<const float> values = std::span(value_buffer).subspan(start);
  const std::span<const std::uint8_t> bytes = std::span(byte_buffer).subspan(start);

  std::vector<std::uint8_t> encoded(count);
  std::vector<std::uint32_t> decoded(count);
  for (std::size_t i = 0; i < count; ++i) {
    encoded[i] = f143_from_f32(values[i], scale);
    decoded[i] = bits_of(f143_to_f32(bytes[i], scale));
  }
  const std::size_t blocks = (count + block_size - 1) / block_size;
  std::vector<std::int8_t> block_scales(blocks);
  std::vector<std::uint8_t> block_bytes(count);
  for (std::size_t block = 0; block < blocks; ++block) {
    const auto block_values =
        values.subspan(block * block_size, std::min(block_size, count - block * block_size));
    block_scales[block] = f143_scale(block_values);
    for (std::size_t i = 0; i < block_values.size(); ++i) {
      block_bytes[block * block_size + i] = f143_from_f32(block_values[i], block_scales[block]);
    }
  }

  // The output of each call starts at the same alignment as its input.
  std::vector<std::uint8_t> out_bytes(start + count);
  std::vector<float> out_values(start + count);
  std::vector<std::int8_t> out_scales(blocks);
  const auto check = [&](const detail::ConversionPath* path) {
    const auto bytes_out = std::span(out_bytes).subspan(start);
    const auto values_out = std::span(out_values).subspan(start);
    if (path != nullptr) {
      detail::f143_from_f32(*path, values, scale, bytes_out);
    } else {
      f143_from_f32(values, scale, bytes_out);
    }
    require(std::equal(bytes_out.begin(), bytes_out.end(), encoded.begin()),
            "span encoding differs from the scalar function");
    if (path != nullptr) {
      detail::f143_to_f32(*path, bytes, scale, values_out);
    } else {
      f143_to_f32(bytes, scale, values_out);
    }
    for (std::size_t i = 0; i < count; ++i) {
      require(bits_of(values_out[i]) == decoded[i],
              "span decoding differs from the scalar function");
    }
    if (path != nullptr) {
      detail::f143_encode_blocks(*path, values, block_size, bytes_out, out_scales);
    } else {
      f143_encode_blocks(values, block_size, bytes_out, out_scales);
    }
    require(out_scales == block_scales, "block scales differ from f143_scale");
    require(std::equal(bytes_out.begin(), bytes_out.end(), block_bytes.begin()),
            "block bytes differ from the scalar function");
  };
  for (const auto* path : supported_paths()) check(path);
  check(nullptr);  // the public functions, on the path chosen for this CPU
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput in(data, size);
  const std::uint8_t byte = in.u8();
  const std::int8_t scale = static_cast<std::int8_t>(in.u8());

  const float decoded = f143_to_f32(byte, scale);
  if (byte == 0x80) {
    require(std::bit_cast<std::uint32_t>(decoded) == 0x7FC00000u, "0x80 decodes as the quiet NaN");
  } else {
    const float two_to_scale = scale == -128 ? 0.0f : std::ldexp(1.0f, scale);
    require(std::bit_cast<std::uint32_t>(decoded) ==
                std::bit_cast<std::uint32_t>(static_cast<float>(exact(byte)) * two_to_scale),
            "decoded value");
    // Every block scale keeps the value a finite float; wider scales do while it does not overflow.
    if ((scale >= -32 && scale <= 31) ||
        (scale >= -127 && scale <= 126 && std::isfinite(decoded))) {
      require(f143_from_f32(decoded, scale) == byte, "decode then encode is not the identity");
    }
  }

  // Encoding arbitrary floats: every bit pattern, and values near the byte grid.
  const std::uint32_t count = 1 + in.below(8);
  std::vector<float> values;
  for (std::uint32_t i = 0; i < count; ++i) {
    const float v = fuzz_value(in);
    values.push_back(v);
    const std::uint8_t got = f143_from_scaled_f32(v);
    require(got == nearest(v), "encoding is not the nearest byte");
    const std::int8_t s = static_cast<std::int8_t>(in.u8());
    require(f143_from_f32(v, s) == nearest(v * factor(127 - s)), "scaled encoding");
  }

  const std::int8_t block_scale = f143_scale(values);
  require(block_scale >= -32 && block_scale <= 31, "block scale out of -32..31");
  float largest = 0.0f;
  for (const float v : values) {
    if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
  }
  if (largest == 0.0f) {
    require(block_scale == 0, "scale of a block without magnitude");
  } else {
    const double ratio = std::ldexp(static_cast<double>(largest), -block_scale);
    if (block_scale > -32) require(ratio > 120.0, "largest magnitude at or below 120");
    if (block_scale < 31) require(ratio <= 240.0 * (1 + 0x1p-20), "largest magnitude above 240");
  }

  check_span_functions(in);
  return 0;
}
