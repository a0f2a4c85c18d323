// Independent pieces of work on several threads, for the drivers that sequence the library's
// operations over many tiles (the operations themselves are single synchronous calls).
//
//   support::for_each_index(tiles, threads, [&](std::size_t t) { plan(t); });
//
// The calling thread works too; every call has returned when `for_each_index` returns. An
// exception thrown by `work` on any thread stops the handing out of further indices and is
// rethrown to the caller once every thread has stopped (the first one thrown, when several are).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace quarn::support {

// Calls `work(i)` once for every i in [0, count) on up to `threads` threads (0 is taken as 1),
// each thread taking the next index in turn, until one call throws.
template <typename Work>
void for_each_index(std::size_t count, unsigned threads, Work&& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto worker = [&]() noexcept {
    try {
      for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < count;)
        work(i);
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
      stop = true;
    }
  };
  const std::size_t helpers = std::min<std::size_t>(std::max(1u, threads), count);
  {
    std::vector<std::jthread> pool;
    for (std::size_t k = 1; k < helpers; ++k) pool.emplace_back(worker);
    worker();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace quarn::support
