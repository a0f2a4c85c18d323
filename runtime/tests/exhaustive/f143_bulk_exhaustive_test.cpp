// Checks every conversion path of the F143 span functions (the scalar loop and each vector path
// this CPU runs) against the scalar functions: every one of the 2^32 float bit patterns encoded
// under several scales, every byte decoded under every scale, and the block maximum of every
// float. The paths are called on pieces of many lengths (single values, tails shorter than a
// vector, one vector either side of a whole number) that start at every alignment.
//
// Each scale's encoding check is its own test, so that CTest can run them side by side; most of
// their time is the scalar reference (about 2 ns a value), the vector paths take a fraction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../src/blocked_data_paths.hpp"
#include "quarn/runtime/blocked_data.hpp"

namespace {

using namespace quarn::runtime::blocked_data;
using detail::ConversionPath;

// Scale 0, a negative and a positive block scale, and the +infinity and +0.0 multipliers of -128
// and 127. (The unit tests take the float subnormal edges, -127..-126 and 126, on values around
// every byte.)
constexpr int SCALES[] = {0, -9, 13, -128, 127};

// The lengths the paths are called on, in turn: every residue modulo the vector steps (16 and 32
// values) and pieces longer than a few steps.
constexpr std::size_t PIECE_LENGTHS[] = {1,  2,  3,  5,  7,  8,  9,   15,  16,   17,  31,
                                         32, 33, 47, 63, 64, 65, 100, 127, 1000, 4109};
constexpr std::size_t CHUNK = std::size_t{1} << 16;
constexpr std::uint64_t CHUNKS = (std::uint64_t{1} << 32) / CHUNK;
constexpr std::size_t MAX_OFFSET = 16;

std::vector<const ConversionPath*> supported_paths() {
  std::vector<const ConversionPath*> paths;
  for (const ConversionPath* path : detail::conversion_paths()) {
    if (path->supported()) {
      paths.push_back(path);
    } else {
      std::printf("path %.*s: not run, this CPU lacks its instructions\n",
                  static_cast<int>(path->name.size()), path->name.data());
    }
  }
  return paths;
}

struct Mismatch {
  std::string path;
  int scale;
  std::uint32_t bits;
  std::uint32_t got;
  std::uint32_t expected;
};

class Mismatches {
 public:
  // Adds `count` mismatches, of which `example` is the first.
  void add(const Mismatch& example, std::uint64_t count = 1) {
    const std::lock_guard lock(mutex_);
    if (examples_.size() < 16) examples_.push_back(example);
    count_ += count;
  }
  void report(const char* what) const {
    EXPECT_EQ(count_, 0u) << what;
    for (const Mismatch& m : examples_) {
      ADD_FAILURE() << "path " << m.path << " scale " << m.scale << " input 0x" << std::hex
                    << m.bits << ": " << what << " 0x" << m.got << ", the scalar function 0x"
                    << m.expected;
    }
  }

 private:
  std::mutex mutex_;
  std::vector<Mismatch> examples_;
  std::uint64_t count_ = 0;
};

enum class Order { Sequential, Scrambled };

// Chunk `chunk` of the 2^32 float bit patterns, `offset` floats into a new buffer, in order or
// scrambled within the chunk (an odd multiplier permutes the indices modulo the chunk size).
struct FloatChunk {
  std::vector<float> buffer;
  float* values;

  FloatChunk(std::uint64_t chunk, std::size_t offset, Order order)
      : buffer(CHUNK + MAX_OFFSET), values(buffer.data() + offset) {
    const std::size_t multiplier = order == Order::Scrambled ? 40503 : 1;
    for (std::size_t i = 0; i < CHUNK; ++i) {
      const std::uint64_t index = chunk * CHUNK + (i * multiplier) % CHUNK;
      values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(index));
    }
  }
};

// Runs `work(chunk)` for chunks 0..count-1 on every hardware thread.
template <typename Work>
void for_each_chunk(std::uint64_t count, Work work) {
  std::atomic<std::uint64_t> next{0};
  const unsigned thread_count = std::max(2u, std::thread::hardware_concurrency());
  std::vector<std::jthread> threads;
  for (unsigned t = 0; t < thread_count; ++t) {
    threads.emplace_back([&] {
      for (std::uint64_t chunk; (chunk = next.fetch_add(1)) < count;) work(chunk);
    });
  }
}

// Calls `call(first, count)` over [0, size) in pieces of the lengths above, starting at `turn`.
template <typename Call>
void in_pieces(std::size_t size, std::size_t turn, Call call) {
  std::size_t first = 0;
  for (std::size_t i = turn; first < size; ++i) {
    const std::size_t count = std::min(PIECE_LENGTHS[i % std::size(PIECE_LENGTHS)], size - first);
    call(first, count);
    first += count;
  }
}

class F143BulkExhaustiveEncoding : public testing::TestWithParam<int> {};

TEST_P(F143BulkExhaustiveEncoding, EveryFloatEncodesAsTheScalarFunctionOnEveryPath) {
  const auto scale = static_cast<std::int8_t>(GetParam());
  // The scalar loop is the scalar function called value by value: it is checked once, under
  // scale 0, rather than under every scale at the cost of a second scalar pass each time.
  std::vector<const ConversionPath*> paths = supported_paths();
  if (scale != 0) std::erase(paths, &detail::SCALAR_PATH);
  Mismatches mismatches;
  for_each_chunk(CHUNKS, [&](std::uint64_t chunk) {
    // The floats start `offset` floats into their buffer and the bytes `offset` bytes into theirs.
    // They are in order: the scalar function's branches then follow a pattern, which keeps it fast.
    const std::size_t offset = chunk % MAX_OFFSET;
    const FloatChunk floats(chunk, offset, Order::Sequential);
    const float* values = floats.values;
    std::vector<std::uint8_t> expected(CHUNK);
    for (std::size_t i = 0; i < CHUNK; ++i) expected[i] = f143_from_f32(values[i], scale);
    std::vector<std::uint8_t> byte_buffer(CHUNK + MAX_OFFSET);
    std::uint8_t* bytes = byte_buffer.data() + offset;
    for (const ConversionPath* path : paths) {
      in_pieces(CHUNK, chunk, [&](std::size_t first, std::size_t count) {
        path->encode(values + first, count, scale, bytes + first);
      });
      if (std::memcmp(bytes, expected.data(), CHUNK) == 0) continue;
      std::uint64_t wrong_count = 0;
      for (std::size_t i = 0; i < CHUNK; ++i) wrong_count += bytes[i] != expected[i] ? 1 : 0;
      const auto wrong = std::mismatch(bytes, bytes + CHUNK, expected.begin()).first - bytes;
      mismatches.add({std::string(path->name), scale, std::bit_cast<std::uint32_t>(values[wrong]),
                      bytes[wrong], expected[wrong]},
                     wrong_count);
    }
  });
  mismatches.report("encodes as");
}

INSTANTIATE_TEST_SUITE_P(Scales, F143BulkExhaustiveEncoding, testing::ValuesIn(SCALES),
                         [](const testing::TestParamInfo<int>& info) {
                           return info.param < 0 ? "minus" + std::to_string(-info.param)
                                                 : std::to_string(info.param);
                         });

TEST(F143BulkExhaustive, EveryFloatCountsInTheBlockMaximumAsInTheScalarScale) {
  const std::vector<const ConversionPath*> paths = supported_paths();
  Mismatches mismatches;
  for_each_chunk(CHUNKS, [&](std::uint64_t chunk) {
    // Scrambled, so that a piece's largest value sits anywhere in it.
    const FloatChunk floats(chunk, chunk % MAX_OFFSET, Order::Scrambled);
    const float* values = floats.values;
    std::vector<std::uint32_t> expected;
    in_pieces(CHUNK, chunk, [&](std::size_t first, std::size_t count) {
      expected.push_back(std::bit_cast<std::uint32_t>(
          detail::scalar_largest_finite_magnitude(values + first, count)));
    });
    for (const ConversionPath* path : paths) {
      std::size_t piece = 0;
      in_pieces(CHUNK, chunk, [&](std::size_t first, std::size_t count) {
        const auto got =
            std::bit_cast<std::uint32_t>(path->largest_finite_magnitude(values + first, count));
        if (got != expected[piece]) {
          mismatches.add({std::string(path->name), 0, std::bit_cast<std::uint32_t>(values[first]),
                          got, expected[piece]});
        }
        ++piece;
      });
    }
  });
  mismatches.report("the largest finite magnitude of the piece starting there is");
}

TEST(F143BulkExhaustive, EveryByteDecodesAsTheScalarFunctionUnderEveryScaleOnEveryPath) {
  // Every byte at every position of a 64-byte window, twice over, so that each byte meets every
  // lane of every vector width.
  std::vector<std::uint8_t> bytes;
  for (int round = 0; round < 64 * 2; ++round) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<std::uint8_t>(b * 5 + round));
  }
  Mismatches mismatches;
  std::vector<float> values(bytes.size() + MAX_OFFSET);
  for (const ConversionPath* path : supported_paths()) {
    for (int scale = -128; scale <= 127; ++scale) {
      const auto s = static_cast<std::int8_t>(scale);
      const auto shifted = static_cast<std::size_t>(static_cast<std::uint8_t>(s) ^ 0x80u);
      const std::size_t offset = shifted % MAX_OFFSET;
      in_pieces(bytes.size(), shifted, [&](std::size_t first, std::size_t count) {
        path->decode(bytes.data() + first, count, s, values.data() + offset + first);
      });
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto got = std::bit_cast<std::uint32_t>(values[offset + i]);
        const auto expected = std::bit_cast<std::uint32_t>(f143_to_f32(bytes[i], s));
        if (got != expected)
          mismatches.add({std::string(path->name), scale, bytes[i], got, expected});
      }
    }
  }
  mismatches.report("decodes as");
}

}  // namespace
