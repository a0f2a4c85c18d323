// Units of work on several threads, with one consumer taking their results in an order of its
// own while later units are still being made: the shape of every stage of `quarn prepare` after
// relocation, where the per-tile work feeds one package writer.
//
//   Pipeline pipeline;
//   for (std::size_t c = 0; c < chunks; ++c) pipeline.add([&, c] { return build(c); });
//   auto done = pipeline.run(threads, [&]() -> Pipeline::Done {
//     for (std::size_t c = 0; c < chunks; ++c) {
//       if (!pipeline.wait_for(c)) return {};   // a unit failed: stop consuming
//       QUARN_TRY(write(c));
//       pipeline.consumed(c + 1);
//     }
//     return {};
//   });
//
// Units start in the order they were added, each as soon as a thread is free and its gate is
// open: a gate can hold a unit back until every earlier unit up to some index has finished, or
// until the consumer has consumed some number of results (which bounds how far production runs
// ahead of consumption). The consumer runs units itself while it waits, so one thread suffices.
// Errors: the first failing unit in unit order wins, whatever the thread count, and the
// consumer's error counts only when no unit failed; after a failure the units not yet started
// are skipped. An exception thrown by a unit or the consumer does not end the process: once every
// thread has stopped, `run` rethrows the first one (in the same order) on the calling thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarn::tools {

class Pipeline {
 public:
  using Done = std::expected<void, std::string>;

  // What must have happened before a unit may start.
  struct Gate {
    // Units 0 .. after − 1 have all finished.
    std::size_t after = 0;
    // The consumer has reported at least this many results consumed.
    std::size_t consumed = 0;
  };

  Pipeline() = default;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Adds a unit and returns its index. Units are added before `run`; a gate names only earlier
  // units.
  std::size_t add(std::function<Done()> work, Gate gate);
  std::size_t add(std::function<Done()> work) { return add(std::move(work), Gate{}); }
  [[nodiscard]] std::size_t size() const { return units_.size(); }

  // Runs every unit and `consume` at the same time on `threads` threads (0 is taken as 1). With
  // one thread the calling thread consumes, running units while it waits. With more, `consume`
  // runs on a thread of its own and the calling thread and threads − 2 more run units; once no
  // unit is left to start, the calling thread waits for every unit to finish and then calls
  // `after_units` (if given), while the consumer may still be at work. Returns the first error
  // (see above), or rethrows the first exception.
  [[nodiscard]] Done run(unsigned threads, const std::function<Done()>& consume,
                         const std::function<void()>& after_units = {});

  // For the consumer: runs startable units until unit `unit` has finished. False when a unit
  // has failed, so that the consumer stops.
  [[nodiscard]] bool wait_for(std::size_t unit);
  // For the consumer: runs startable units until every unit has finished. False when a unit has
  // failed.
  [[nodiscard]] bool wait_all();
  // For the consumer: `count` results have been consumed (counts only grow).
  void consumed(std::size_t count);

 private:
  struct Unit {
    std::function<Done()> work;
    Gate gate;
    bool started = false;
    bool finished = false;
  };
  // The order in which failures and exceptions are judged: units by index, the consumer last.
  static constexpr std::size_t CONSUMER = static_cast<std::size_t>(-1);

  // Under the lock: the first unit that may start now, or none.
  std::optional<std::size_t> startable();
  // Under the lock: every unit has started.
  [[nodiscard]] bool all_started();
  // Starts one startable unit and runs it to the end; false when none could start.
  bool run_one(std::unique_lock<std::mutex>& lock);
  // Runs units until none is left to start (waiting for gates to open), then returns.
  void work();
  // Records the outcome of `unit` (or the consumer) under the lock.
  void record(std::size_t unit, Done result, std::exception_ptr exception);

  std::vector<Unit> units_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Under `mutex_`.
  std::size_t next_unstarted_ = 0;
  std::size_t finished_prefix_ = 0;
  std::size_t finished_count_ = 0;
  std::size_t consumed_ = 0;
  bool failed_ = false;
  std::optional<std::pair<std::size_t, std::string>> error_;
  std::optional<std::pair<std::size_t, std::exception_ptr>> exception_;
};

}  // namespace quarn::tools
