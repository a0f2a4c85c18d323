// Hash mixing for the unordered containers keyed by small records (a tensor on a tile, a pair of
// texts, a run of template words): one way to fold several numbers into one bucket hash.
//
//   const std::uint64_t h = support::hash_combine(tensor.value, tile);
//
// Hash values only choose buckets; every lookup compares the keys themselves, so a poor spread
// costs time, never a wrong answer.
#pragma once

#include <cstdint>

namespace quarn::support {

// 2^64 divided by the golden ratio, rounded to odd: its bits are spread evenly, so multiplying by
// it carries every bit of a small key into the high bits.
inline constexpr std::uint64_t GOLDEN_RATIO_64 = 0x9E3779B97F4A7C15ull;

// The 64-bit finaliser of splitmix64: each input bit flips about half of the output bits.
[[nodiscard]] constexpr std::uint64_t mix64(std::uint64_t h) noexcept {
  h = (h ^ (h >> 30)) * 0xBF58476D1CE4E5B9ull;
  h = (h ^ (h >> 27)) * 0x94D049BB133111EBull;
  return h ^ (h >> 31);
}

// `seed` with `value` folded in. Order matters: a sequence is hashed by folding its elements into
// a running seed one after another.
[[nodiscard]] constexpr std::uint64_t hash_combine(std::uint64_t seed,
                                                   std::uint64_t value) noexcept {
  return mix64(seed * GOLDEN_RATIO_64 + value);
}

}  // namespace quarn::support
