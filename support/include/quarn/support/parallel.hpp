// Independent pieces of work on several threads, for the drivers that sequence the library's
// operations over many tiles (the operations themselves are single synchronous calls).
//
//   support::for_each_index(tiles, threads, [&](std::size_t t) { plan(t); });
//
// The calling thread works too; every call has returned when `for_each_index` returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace quarn::support {

// Calls `work(i)` once for every i in [0, count) on up to `threads` threads (0 is taken as 1),
// each thread taking the next index in turn.
template <typename Work>
void for_each_index(std::size_t count, unsigned threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
  };
  const std::size_t helpers = std::min<std::size_t>(std::max(1u, threads), count);
  std::vector<std::jthread> pool;
  for (std::size_t k = 1; k < helpers; ++k) pool.emplace_back(worker);
  worker();
}

}  // namespace quarn::support
