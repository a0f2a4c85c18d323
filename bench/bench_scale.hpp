// The size of the benchmark inputs: the real sizes, or tiny ones when the environment variable
// QUARN_BENCH_SMOKE is set. CI runs every benchmark once at the tiny sizes, only to prove that the
// suite still builds and runs; the figures of such a run mean nothing.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace quarn::bench {

inline bool smoke_run() {
  static const bool smoke = std::getenv("QUARN_BENCH_SMOKE") != nullptr;
  return smoke;
}

// `real` normally, `smoke` in a smoke run.
template <typename T>
T sized(T real, T smoke) {
  return smoke_run() ? smoke : real;
}

}  // namespace quarn::bench
