// The `quarn` executable as a child process with limits, for the tests that must see what a user
// sees: exit codes, signals, files on disk, time and memory.
//
//   ToolProcess child({"inspect", "p.quarn"}, {.timeout = 10s});
//   const Outcome outcome = child.wait();   // killed at the timeout or the memory limit
//
// The memory limit is an address-space limit (RLIMIT_AS, so an allocation beyond it fails inside
// the tool) in a plain build, and a resident-memory watchdog in every build (an address-space
// limit cannot be used under AddressSanitizer, which reserves terabytes of address space).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quarn::tools::testing {

// True when the tests (and so the tool, built with the same flags) run under AddressSanitizer.
constexpr bool UNDER_ADDRESS_SANITIZER =
#if defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

// The tool's path: the build's, or the one QUARN_TOOL_UNDER_TEST names.
std::filesystem::path tool_path();

struct Limits {
  std::chrono::milliseconds timeout{UNDER_ADDRESS_SANITIZER ? 120'000 : 20'000};
  // Resident memory at which the watchdog kills the child.
  std::uint64_t resident_bytes =
      UNDER_ADDRESS_SANITIZER ? (std::uint64_t{3} << 30) : (std::uint64_t{3} << 29);
  // The address-space limit of a plain build (ignored under AddressSanitizer): below the
  // resident limit, so that a plain build meets it as a failing allocation first.
  std::uint64_t address_space_bytes = std::uint64_t{1} << 30;
  // RLIMIT_FSIZE, with SIGXFSZ ignored, so a write beyond it fails like one on a full disk.
  std::optional<std::uint64_t> file_size_bytes = std::nullopt;
  // Runs the child as the unprivileged user 65534 when the tests run as root (so that file
  // permissions apply to it).
  bool unprivileged = false;
  // The child's standard output goes here when given (for example /dev/full).
  std::optional<std::filesystem::path> standard_output = std::nullopt;
};

struct Outcome {
  // The exit code, or nothing when a signal ended the child.
  std::optional<int> exit_code;
  int signal = 0;
  bool timed_out = false;
  bool over_memory = false;
  std::string out;
  std::string err;
  std::uint64_t peak_resident_bytes = 0;
  double seconds = 0;
};

// "exit 1", "signal 6", "killed after the timeout", ... with the error output, for messages.
std::string describe(const Outcome& outcome);

class ToolProcess {
 public:
  ToolProcess(const std::vector<std::string>& arguments, const Limits& limits = {});
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  // Kills and reaps a child still running.
  ~ToolProcess();

  pid_t pid() const { return pid_; }
  // Sends `signal` to the child.
  void send(int signal) const;
  // Waits, watching the limits, until the child ends; the first call returns the outcome.
  Outcome wait();
  // Waits like `wait` until `ready()` holds or the child ends; true when `ready()` held.
  template <typename Ready>
  bool wait_until(Ready&& ready) {
    while (!ended()) {
      if (ready()) return true;
      watch();
    }
    return false;
  }

 private:
  bool ended();
  void watch();

  Limits limits_;
  std::filesystem::path scratch_;
  pid_t pid_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::optional<Outcome> outcome_;
  int status_ = 0;
  std::uint64_t peak_kib_ = 0;
  bool timed_out_ = false;
  bool over_memory_ = false;
};

}  // namespace quarn::tools::testing
