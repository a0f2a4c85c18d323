// Interrupts of the `quarn` process: SIGINT, SIGTERM and SIGHUP remove the partial files the
// process is writing before it ends.
//
//   int main(...) {
//     static auto* partial_files = new PartialFileWatch;   // process state, owned by `main`
//     handle_interrupts(*partial_files);                     // first, before any other thread
//     return run_quarn(arguments, std::cout, std::cerr, partial_files);
//   }
//
// `handle_interrupts` blocks the three signals in the calling thread, so in every thread started
// after it, and waits for them on a thread of its own. No code runs inside a signal handler: the
// waiting thread removes the files as any thread would, then ends the process by the same signal
// (so the shell sees an interrupted command). Commands tell the watch which targets they write
// before they create a partial file of one; the files removed are `<target>.partial-<pid>-*` of
// this process only (see quarn/package/partial_file.hpp). A partial file that an interrupt
// cannot remove (SIGKILL, a power loss) is removed by the next run that writes the same target.
#pragma once

#include <filesystem>
#include <mutex>
#include <vector>

namespace quarn::tools {

// The targets whose partial files this process may be writing.
class PartialFileWatch {
 public:
  void watch(const std::filesystem::path& target);
  // Removes this process's partial files of every watched target. Safe on any thread, also
  // while another thread is inside `watch` or is ending the process.
  void remove_partial_files() noexcept;

 private:
  std::mutex mutex_;
  std::vector<std::filesystem::path> targets_;
};

// Starts the thread that waits for SIGINT, SIGTERM and SIGHUP (see the top of this file). Call
// once, before any other thread starts; `watch` must outlive the process.
void handle_interrupts(PartialFileWatch& watch);

}  // namespace quarn::tools
