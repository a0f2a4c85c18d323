// The interrupt thread of the `quarn` process: the three signals are blocked everywhere and
// received synchronously with sigwait, so the partial files are removed by ordinary code on an
// ordinary thread rather than inside a signal handler.
#include "quarn/tools/interrupts.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "quarn/package/partial_file.hpp"

namespace quarn::tools {

namespace {

sigset_t interrupt_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void PartialFileWatch::watch(const std::filesystem::path& target) {
  std::lock_guard lock(mutex_);
  targets_.push_back(target);
}

void PartialFileWatch::remove_partial_files() noexcept {
  // The lock may be held by a thread that has just failed fatally inside `watch` and will never
  // release it: after a short wait the files are left to the next run.
  std::unique_lock lock(mutex_, std::defer_lock);
  for (int attempt = 0; attempt < 100 && !lock.try_lock(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!lock.owns_lock()) return;
  for (const auto& target : targets_) package::remove_partial_files(target, ::getpid());
}

void handle_interrupts(PartialFileWatch& watch) {
  const sigset_t set = interrupt_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([&watch, set] {
    int signal_number = 0;
    while (sigwait(&set, &signal_number) != 0) {
    }
    watch.remove_partial_files();
    // Ends the process by the same signal, with its default action.
    ::signal(signal_number, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
  }).detach();
}

}  // namespace quarn::tools
