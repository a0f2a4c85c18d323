// The pipeline of `quarn prepare` (see prepare_pipeline.hpp). One mutex guards the schedule:
// which units have started and finished, how far the consumer has got, and the first failure.
// Units are coarse (a chunk of tiles each), so taking the lock once per unit costs nothing
// measurable, and every change of state wakes every waiter, which then looks again.
#include "prepare_pipeline.hpp"

#include <algorithm>
#include <thread>

namespace quarn::tools {

std::size_t Pipeline::add(std::function<Done()> work, Gate gate) {
  units_.push_back(Unit{std::move(work), gate});
  return units_.size() - 1;
}

bool Pipeline::all_started() {
  while (next_unstarted_ < units_.size() && units_[next_unstarted_].started) ++next_unstarted_;
  return next_unstarted_ == units_.size();
}

std::optional<std::size_t> Pipeline::startable() {
  if (all_started()) return std::nullopt;
  for (std::size_t i = next_unstarted_; i < units_.size(); ++i) {
    const Unit& unit = units_[i];
    if (unit.started) continue;
    // After a failure every remaining unit is skipped at once, whatever its gate.
    if (failed_ || (unit.gate.after <= finished_prefix_ && unit.gate.consumed <= consumed_)) {
      return i;
    }
  }
  return std::nullopt;
}

bool Pipeline::run_one(std::unique_lock<std::mutex>& lock) {
  const auto next = startable();
  if (!next) return false;
  Unit& unit = units_[*next];
  unit.started = true;
  Done result;
  std::exception_ptr exception;
  if (!failed_) {
    lock.unlock();
    try {
      result = unit.work();
    } catch (...) {
      exception = std::current_exception();
    }
    lock.lock();
  }
  unit.finished = true;
  ++finished_count_;
  while (finished_prefix_ < units_.size() && units_[finished_prefix_].finished) {
    ++finished_prefix_;
  }
  record(*next, std::move(result), exception);
  changed_.notify_all();
  return true;
}

void Pipeline::record(std::size_t unit, Done result, std::exception_ptr exception) {
  if (exception) {
    if (!exception_ || unit < exception_->first) exception_.emplace(unit, exception);
    failed_ = true;
  } else if (!result) {
    if (!error_ || unit < error_->first) error_.emplace(unit, std::move(result.error()));
    failed_ = true;
  }
}

void Pipeline::work() {
  std::unique_lock lock(mutex_);
  while (!all_started()) {
    if (!run_one(lock)) changed_.wait(lock);
  }
}

bool Pipeline::wait_for(std::size_t unit) {
  std::unique_lock lock(mutex_);
  while (!failed_ && !units_.at(unit).finished) {
    if (!run_one(lock)) changed_.wait(lock);
  }
  return !failed_;
}

bool Pipeline::wait_all() {
  std::unique_lock lock(mutex_);
  while (!failed_ && finished_count_ < units_.size()) {
    if (!run_one(lock)) changed_.wait(lock);
  }
  return !failed_;
}

void Pipeline::consumed(std::size_t count) {
  std::lock_guard lock(mutex_);
  consumed_ = std::max(consumed_, count);
  changed_.notify_all();
}

Pipeline::Done Pipeline::run(unsigned threads, const std::function<Done()>& consume,
                             const std::function<void()>& after_units) {
  const auto consumer = [&] {
    Done result;
    std::exception_ptr exception;
    try {
      result = consume();
    } catch (...) {
      exception = std::current_exception();
    }
    std::lock_guard lock(mutex_);
    record(CONSUMER, std::move(result), exception);
    changed_.notify_all();
  };
  if (std::max(1u, threads) == 1) {
    consumer();
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.emplace_back(consumer);
    for (unsigned i = 2; i < threads; ++i) pool.emplace_back([this] { work(); });
    work();
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return finished_count_ == units_.size(); });
    }
    if (after_units) after_units();
  }
  // Every thread has stopped (the pool joins above when it goes out of scope).
  if (exception_) std::rethrow_exception(exception_->second);
  if (error_) return std::unexpected(std::move(error_->second));
  return {};
}

}  // namespace quarn::tools
