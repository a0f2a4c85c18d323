// The span forms of the F143 conversions: their size checks, and the choice of a conversion path.
// The paths are listed widest last; the first call picks the widest one the CPU supports (a
// function-local static, so the choice is made once and safely under threads) and every later
// call uses it.
#include "blocked_data_paths.hpp"

#include <array>
#include <stdexcept>

#include "quarn/runtime/blocked_data.hpp"
#include "quarn/support/format.hpp"

namespace quarn::runtime::blocked_data {

using namespace detail;
using support::format;

namespace {

constexpr std::array PATHS = {
    &SCALAR_PATH,
#ifdef QUARN_F143_X86_PATHS
    &SSE2_PATH,
    &AVX2_PATH,
    &AVX512_PATH,
#endif
};

const ConversionPath& choose_path() {
#ifdef QUARN_F143_X86_PATHS
  // The CPU features are read before main; this covers a first call from a static constructor.
  __builtin_cpu_init();
#endif
  for (auto path = PATHS.rbegin(); path != PATHS.rend(); ++path) {
    if ((*path)->supported()) return **path;
  }
  return SCALAR_PATH;
}

// The number of blocks of `block_size` values that hold `count` values, the last one maybe short.
std::size_t block_count(std::size_t count, std::size_t block_size) {
  return count / block_size + (count % block_size != 0 ? 1 : 0);
}

}  // namespace

std::span<const ConversionPath* const> detail::conversion_paths() {
  return PATHS;
}

const ConversionPath* detail::find_conversion_path(std::string_view name) {
  for (const ConversionPath* path : PATHS) {
    if (path->name == name) return path;
  }
  return nullptr;
}

const ConversionPath& detail::fastest_supported_path() {
  static const ConversionPath& path = choose_path();
  return path;
}

void detail::f143_from_f32(const ConversionPath& path, std::span<const float> values,
                           std::int8_t scale, std::span<std::uint8_t> bytes) {
  if (values.size() != bytes.size()) {
    throw std::logic_error(
        format("f143_from_f32 of {} values into {} bytes", values.size(), bytes.size()));
  }
  path.encode(values.data(), values.size(), scale, bytes.data());
}

void detail::f143_to_f32(const ConversionPath& path, std::span<const std::uint8_t> bytes,
                         std::int8_t scale, std::span<float> values) {
  if (bytes.size() != values.size()) {
    throw std::logic_error(
        format("f143_to_f32 of {} bytes into {} values", bytes.size(), values.size()));
  }
  path.decode(bytes.data(), bytes.size(), scale, values.data());
}

void detail::f143_encode_blocks(const ConversionPath& path, std::span<const float> values,
                                std::size_t block_size, std::span<std::uint8_t> bytes,
                                std::span<std::int8_t> scales) {
  if (block_size == 0) throw std::logic_error("f143_encode_blocks with a block size of 0");
  if (values.size() != bytes.size()) {
    throw std::logic_error(
        format("f143_encode_blocks of {} values into {} bytes", values.size(), bytes.size()));
  }
  const std::size_t blocks = block_count(values.size(), block_size);
  if (scales.size() != blocks) {
    throw std::logic_error(
        format("f143_encode_blocks of {} values in blocks of {} needs {} "
               "scales, not {}",
               values.size(), block_size, blocks, scales.size()));
  }
  path.encode_blocks(values.data(), values.size(), block_size, bytes.data(), scales.data());
}

void f143_from_f32(std::span<const float> values, std::int8_t scale,
                   std::span<std::uint8_t> bytes) {
  detail::f143_from_f32(fastest_supported_path(), values, scale, bytes);
}

void f143_to_f32(std::span<const std::uint8_t> bytes, std::int8_t scale, std::span<float> values) {
  detail::f143_to_f32(fastest_supported_path(), bytes, scale, values);
}

void f143_encode_blocks(std::span<const float> values, std::size_t block_size,
                        std::span<std::uint8_t> bytes, std::span<std::int8_t> scales) {
  detail::f143_encode_blocks(fastest_supported_path(), values, block_size, bytes, scales);
}

}  // namespace quarn::runtime::blocked_data
