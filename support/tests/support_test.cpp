/*
 * Unit tests for the support headers: message formatting and its placeholder-count errors, checked
 * narrowing, the inline-then-heap vector, deep-copying boxes, range merging, the parallel index
 * loop and the error-passing macros. Each test drives a header through ordinary values and its
 * edges (zero, a type's maximum, empty input, an element read while its container grows, an
 * exception thrown on one thread) and checks the exact result. The small `std::expected` functions
 * near the end give the macros an enclosing function to return from.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarn/support/box.hpp"
#include "quarn/support/format.hpp"
#include "quarn/support/narrow.hpp"
#include "quarn/support/parallel.hpp"
#include "quarn/support/ranges.hpp"
#include "quarn/support/small_vector.hpp"
#include "quarn/support/try.hpp"

namespace quarn::support {
namespace {

TEST(Format, InsertsDecimalHexAndTextInOrder) {
  // The `uint16_t` tile takes the `DecimalInteger` overload, and `Hex` writes no "0x" because the
  // template carries it.
  EXPECT_EQ(format("tensor {} at 0x{} on tile {}", 5, Hex{0x9C000}, std::uint16_t{2}),
            "tensor 5 at 0x9c000 on tile 2");
  // Zero still yields one digit because the hex loop runs at least once; `UINT64_MAX` fills all 16
  // digit slots.
  EXPECT_EQ(format("0x{} 0x{}", Hex{0}, Hex{UINT64_MAX}), "0x0 0xffffffffffffffff");
  // The expected text has 20 digits, so `SIZE_MAX` uses the whole decimal buffer.
  EXPECT_EQ(format("{}..{}", std::size_t{0}, SIZE_MAX), "0..18446744073709551615");
  EXPECT_EQ(format("{} and {}", std::string("a"), "b"), "a and b");
  // -128 cannot be negated in `int8_t`; the code negates in `uint64_t` instead: 0 - (2^64 - 128)
  // wraps to 128.
  EXPECT_EQ(format("{}", std::int8_t{-128}), "-128");
  // `uint8_t` is not `char`, so it counts as a number and is written as 255 rather than as a
  // character.
  EXPECT_EQ(format("{}", std::uint8_t{255}), "255");
  // With no values the fold is empty, and the whole pattern is copied after the
  // leftover-placeholder check.
  EXPECT_EQ(format("no placeholders"), "no placeholders");
}

TEST(Format, MismatchedPlaceholderCountIsACallerError) {
  // Returns the `logic_error` text, so each direction of mismatch is identified by its own
  // message.
  const auto text = [](auto&& call) -> std::string {
    try {
      (void)call();
    } catch (const std::logic_error& error) {
      return error.what();
    }
    return "no internal error";
  };
  // The only value fills the first "{}"; the second is still in `rest` after the fold, which
  // triggers the check that follows it.
  EXPECT_EQ(text([] { return format("{} {}", 1); }),
            "message template has more placeholders than values");
  // The second value's search finds no marker left, so this throws before that value is appended.
  EXPECT_EQ(text([] { return format("{}", 1, 2); }),
            "message template has fewer placeholders than values");
}

TEST(Format, JoinSeparatesItems) {
  // Items go through `append_value`, so ints take the decimal overload; the separator appears only
  // between items.
  EXPECT_EQ(join(std::vector<int>{4, 8, 16}, "x"), "4x8x16");
  EXPECT_EQ(join(std::vector<std::string>{}, ", "), "");
}

TEST(CheckedNarrow, RejectsValuesOutsideTheTarget) {
  EXPECT_EQ(checked_narrow<std::uint16_t>(65535u), 65535u);
  EXPECT_EQ(checked_narrow<std::uint16_t>(65536u), std::nullopt);
  EXPECT_EQ(checked_narrow<std::uint32_t>(std::uint64_t{1} << 32), std::nullopt);
  // `std::in_range` compares signed and unsigned values by value, so -1 is rejected instead of
  // wrapping to 2^32 - 1.
  EXPECT_EQ(checked_narrow<std::uint32_t>(-1), std::nullopt);
  EXPECT_EQ(INTEGRAL_CONVERSION_MESSAGE, "out of range integral type conversion attempted");
}

TEST(SmallVector, StaysInlineUpToItsCapacityThenGrows) {
  SmallVector<std::string, 2> v;
  v.push_back("a");
  v.emplace_back("b");
  EXPECT_TRUE(v.is_inline());
  // The buffer is full, so this grows; `emplace_back` copies `v[0]` before `grow` moves the
  // strings, so the third element is "a" rather than a moved-from string.
  v.push_back(v[0]);  // an element of the vector itself, while growing
  EXPECT_FALSE(v.is_inline());
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], "a");
  EXPECT_EQ(v[1], "b");
  EXPECT_EQ(v[2], "a");
}

TEST(SmallVector, CopiesAndMovesKeepContents) {
  // `unique_ptr` cannot be copied, so these steps compile and pass only if every transfer is a
  // move.
  SmallVector<std::unique_ptr<int>, 2> owned;
  owned.push_back(std::make_unique<int>(1));
  // An inline source is moved element by element and then cleared.
  SmallVector<std::unique_ptr<int>, 2> moved = std::move(owned);
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(*moved[0], 1);
  for (int i = 2; i <= 4; ++i) moved.push_back(std::make_unique<int>(i));
  SmallVector<std::unique_ptr<int>, 2> heap_moved;
  // A heap source hands over its pointer and is reset to its own inline buffer, as the checks
  // below confirm.
  heap_moved = std::move(moved);
  ASSERT_EQ(heap_moved.size(), 4u);
  EXPECT_EQ(*heap_moved[3], 4);
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(moved.is_inline());

  // Four values with N = 3, so the list constructor already leaves the inline buffer.
  SmallVector<int, 3> a{1, 2, 3, 4};
  SmallVector<int, 3> b = a;
  EXPECT_EQ(a, b);
  b.pop_back();
  // After `pop_back` there are 3 elements; `resize(5, 9)` appends two copies of 9.
  b.resize(5, 9);
  EXPECT_EQ((std::vector<int>(b.begin(), b.end())), (std::vector<int>{1, 2, 3, 9, 9}));
  std::span<const int> view = b;
  EXPECT_EQ(view.size(), 5u);
}

TEST(Box, CopiesDeeply) {
  Box<std::string> a(std::string("x"));
  Box<std::string> b = a;
  *b = "y";
  EXPECT_EQ(*a, "x");
  EXPECT_EQ(*b, "y");
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace quarn::support

namespace quarn::support {
namespace {

TEST(MergeRanges, SortsAndJoinsOverlappingAndTouchingRanges) {
  using R = std::pair<std::uint32_t, std::uint32_t>;
  // Sorted: 0x100-0x200, 0x150-0x160 lies inside it, 0x200-0x280 only touches it and joins, and
  // 0x300-0x400 stays apart.
  EXPECT_EQ(
      merge_ranges(std::vector<R>{{0x300, 0x400}, {0x100, 0x200}, {0x200, 0x280}, {0x150, 0x160}}),
      (std::vector<R>{{0x100, 0x280}, {0x300, 0x400}}));
  // 6 is below 7, so the gap of one keeps these separate.
  EXPECT_EQ(merge_ranges(std::vector<R>{{5, 6}, {7, 8}}), (std::vector<R>{{5, 6}, {7, 8}}));
  EXPECT_TRUE(merge_ranges(std::vector<R>{}).empty());
}

}  // namespace
}  // namespace quarn::support

namespace quarn::support {
namespace {

TEST(ForEachIndex, CallsEveryIndexOnceWhateverTheThreadCount) {
  // 0 threads is taken as 1, and 64 exceeds every count tried, which the cap at `count` absorbs;
  // with count 0 the calling thread's worker finds no index.
  for (const unsigned threads : {0u, 1u, 3u, 64u}) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{1000}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, " << count << " indices");
      // Atomic counters, because different threads increment different slots.
      std::vector<std::atomic<int>> calls(count);
      for_each_index(count, threads, [&](std::size_t i) { ++calls[i]; });
      for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(calls[i].load(), 1) << i;
    }
  }
}

// A worker's exception reaches the caller instead of ending the process, whichever thread threw
// it; the indices handed out before it are still called at most once.
TEST(ForEachIndex, CarriesAnExceptionFromAnyThreadToTheCaller) {
  for (const unsigned threads : {1u, 2u, 8u}) {
    // The failing index is the first, an interior one and the last one handed out.
    for (const std::size_t failing : {std::size_t{0}, std::size_t{17}, std::size_t{999}}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, index " << failing << " throws");
      std::vector<std::atomic<int>> calls(1000);
      EXPECT_THROW(for_each_index(1000, threads,
                                  [&](std::size_t i) {
                                    ++calls[i];
                                    if (i == failing) throw std::runtime_error("unit failed");
                                  }),
                   std::runtime_error);
      EXPECT_EQ(calls[failing].load(), 1);
      // Indices after the failure may be skipped once `stop` is set, so the rule is at most once,
      // not exactly once.
      for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_LE(calls[i].load(), 1) << i;
    }
  }
}

// The error passes up unchanged and moved; on success the value reaches the target and the rest
// of the function runs.
std::expected<int, std::string> half(int value) {
  if (value % 2 != 0) return std::unexpected("odd " + std::to_string(value));
  return value / 2;
}
std::expected<int, std::string> quarter(int value) {
  // `const int once` is a declaration given as the target; the macro puts nothing around it.
  QUARN_TRY_ASSIGN(const int once, half(value));
  QUARN_TRY_ASSIGN(auto twice, half(once));
  return twice;
}
std::expected<void, std::string> check_even(int value) {
  QUARN_TRY(half(value));
  return {};
}
std::expected<std::unique_ptr<int>, std::string> boxed(bool ok) {
  if (!ok) return std::unexpected("none");
  return std::make_unique<int>(7);
}
std::expected<int, std::string> unbox(bool ok) {
  std::unique_ptr<int> value;
  // The target here is an existing variable of a move-only type, assigned from the moved-out
  // value.
  QUARN_TRY_ASSIGN(value, boxed(ok));
  return *value;
}

TEST(Try, PassesTheErrorUpOrTheValueOn) {
  // 12 halves to 6, then to 3.
  EXPECT_EQ(quarter(12), 3);
  // 6 halves to 3; the second `half(3)` fails and its error is returned unchanged.
  EXPECT_EQ(quarter(6), std::unexpected("odd 3"));
  // 5 fails at the first call, so the second `QUARN_TRY_ASSIGN` never runs.
  EXPECT_EQ(quarter(5), std::unexpected("odd 5"));
  EXPECT_TRUE(check_even(4));
  EXPECT_EQ(check_even(3), std::unexpected("odd 3"));
  EXPECT_EQ(unbox(true), 7);
  EXPECT_EQ(unbox(false), std::unexpected("none"));
}

}  // namespace
}  // namespace quarn::support
