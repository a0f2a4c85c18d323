// Passing a failure up: the one way a function hands a callee's error to its own caller.
//
//   QUARN_TRY(check(schedule));                        // returns the error if there is one
//   QUARN_TRY_ASSIGN(auto placed, place(tile, size));  // else `placed` holds the value
//
// Both work on any `std::expected`; the error is moved, never copied, into a `std::unexpected` that
// converts to the enclosing function's result type. Where the error must change type on the way
// (a compiler error becoming a runtime error), the caller converts it by hand instead.
#pragma once

#include <expected>
#include <utility>

#define QUARN_TRY_CONCAT_INNER(a, b) a##b
#define QUARN_TRY_CONCAT(a, b) QUARN_TRY_CONCAT_INNER(a, b)
#define QUARN_TRY_NAME QUARN_TRY_CONCAT(quarn_try_result_, __LINE__)

// Evaluates `expression` (a `std::expected`); when it holds an error, returns that error.
#define QUARN_TRY(expression)                                          \
  do {                                                                 \
    auto&& quarn_try_result = (expression);                            \
    if (!quarn_try_result) {                                           \
      return ::std::unexpected(::std::move(quarn_try_result).error()); \
    }                                                                  \
  } while (false)

// Evaluates `expression` (a `std::expected` of a value); when it holds an error, returns that
// error, otherwise initialises or assigns `target` from the value (moved out). `target` may be a
// declaration (`auto x`, `const auto& x`) or an existing variable, so it cannot be parenthesised.
// Takes one line of its own.
#define QUARN_TRY_ASSIGN(target, expression)                                          \
  auto&& QUARN_TRY_NAME = (expression);                                               \
  if (!QUARN_TRY_NAME) return ::std::unexpected(::std::move(QUARN_TRY_NAME).error()); \
  target = *::std::move(QUARN_TRY_NAME) /* NOLINT(bugprone-macro-parentheses) */
