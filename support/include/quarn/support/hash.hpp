// Hash mixing for the unordered containers keyed by small records (a tensor on a tile, a pair of
// texts) and for hashes of sequences (a run of template words).
//
//   const std::uint64_t h = support::hash_combine(tensor.value, tile);
//
//   std::uint64_t state = SEED;
//   for (const std::uint64_t word : words) state = support::hash_fold(state, word);
//   const std::uint64_t h = support::mix64(state);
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

// The finished hash of a key of two numbers, `seed` and then `value` (order matters).
[[nodiscard]] constexpr std::uint64_t hash_combine(std::uint64_t seed,
                                                   std::uint64_t value) noexcept {
  return mix64(seed * GOLDEN_RATIO_64 + value);
}

// One step of hashing a sequence: `state` with `value` folded in, by one multiplication, so that
// long sequences stay cheap. The state becomes a hash once `mix64` finishes it.
[[nodiscard]] constexpr std::uint64_t hash_fold(std::uint64_t state, std::uint64_t value) noexcept {
  state = (state ^ value) * GOLDEN_RATIO_64;
  return state ^ (state >> 29);
}

}  // namespace quarn::support
