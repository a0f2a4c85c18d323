// Runs the tool as a child process: fork, limits and redirections in the child, exec; the parent
// polls the child every few milliseconds for its end, its time and its resident memory.
#include "tool_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace quarn::tools::testing {

namespace {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Resident memory of `pid` in KiB (VmRSS), or 0 once it is gone.
std::uint64_t resident_kib(pid_t pid) {
  // Reading /proc/<pid>/status works only while the child is not yet reaped, so the watchdog
  // samples it between wait4 polls.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix test finds the line, and stoull skips the spaces and stops at the unit: "VmRSS:
    // 5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

std::filesystem::path fresh_scratch() {
  static std::atomic<int> next{0};
  // The pid keeps concurrent test processes apart and the counter keeps each ToolProcess of one
  // process apart.
  auto path = std::filesystem::temp_directory_path() /
              ("quarn-tool-process-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
  // Clears a leftover directory of the same name, so the child's files start empty.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// In the child, after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(char* const* argv, const Limits& limits, const char* out_path,
                             const char* err_path) {
  const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(err_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Exit 127 is also the exit code of a failed exec, so the parent sees either failure the same
  // way.
  if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
  const int in = ::open("/dev/null", O_RDONLY);
  if (in >= 0) ::dup2(in, 0);
  if (!UNDER_ADDRESS_SANITIZER) {
    // Soft and hard limits are equal, so the child cannot raise its own limit.
    const rlimit space{limits.address_space_bytes, limits.address_space_bytes};
    ::setrlimit(RLIMIT_AS, &space);
  }
  if (limits.file_size_bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit size{*limits.file_size_bytes, *limits.file_size_bytes};
    ::setrlimit(RLIMIT_FSIZE, &size);
  }
  if (limits.unprivileged && ::geteuid() == 0) {
    // Groups and gid go first, because after setuid the process can no longer change them; 126
    // tells a failed drop apart from a failed exec.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(126);
    }
  }
  ::execv(argv[0], argv);
  ::_exit(127);
}

}  // namespace

std::filesystem::path tool_path() {
  // Another build of the tool can be put to the same tests (an earlier one, say).
  if (const char* other = std::getenv("QUARN_TOOL_UNDER_TEST"); other != nullptr && *other != 0) {
    // An empty variable falls back to the build's path.
    return other;
  }
  return QUARN_TOOL;
}

std::string describe(const Outcome& outcome) {
  std::string text;
  // Kills by the watchdog take precedence; otherwise an exit code or, failing that, the signal is
  // reported.
  if (outcome.timed_out) {
    text = "killed after the timeout";
  } else if (outcome.over_memory) {
    text = "killed over the memory limit";
  } else if (outcome.exit_code) {
    text = "exit " + std::to_string(*outcome.exit_code);
  } else {
    text = "signal " + std::to_string(outcome.signal);
  }
  return text + " after " + std::to_string(outcome.seconds) + " s, peak " +
         std::to_string(outcome.peak_resident_bytes >> 20) + " MiB; stderr: " + outcome.err;
}

ToolProcess::ToolProcess(const std::vector<std::string>& arguments, const Limits& limits)
    : limits_(limits), scratch_(fresh_scratch()) {
  const std::string out =
      limits.standard_output ? limits.standard_output->string() : (scratch_ / "out").string();
  const std::string err = (scratch_ / "err").string();
  const std::string tool = tool_path().string();
  // argv is built before fork because the child may make only async-signal-safe calls; its
  // pointers stay valid in the child's copy of memory until exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  // Taken before fork, so time and timeout include starting the tool.
  start_ = std::chrono::steady_clock::now();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) exec_child(argv.data(), limits, out.c_str(), err.c_str());
}

ToolProcess::~ToolProcess() {
  // Only a child not yet reaped is killed and then reaped; the scratch directory goes either way,
  // ignoring errors.
  if (!outcome_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(scratch_, ignored);
}

void ToolProcess::send(int signal) const {
  ::kill(pid_, signal);
}

bool ToolProcess::ended() {
  if (outcome_) return true;
  rusage usage{};
  // WNOHANG returns 0 while the child runs; once reaped, rusage reports the kernel's own peak in
  // KiB.
  const pid_t done = ::wait4(pid_, &status_, WNOHANG, &usage);
  if (done != pid_) return false;
  Outcome outcome;
  outcome.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  if (WIFEXITED(status_)) outcome.exit_code = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) outcome.signal = WTERMSIG(status_);
  outcome.timed_out = timed_out_;
  outcome.over_memory = over_memory_;
  // The kernel's peak catches spikes between 2 ms samples; shifting by 10 turns KiB into bytes,
  // e.g. 2048 KiB into 2097152.
  outcome.peak_resident_bytes =
      std::max<std::uint64_t>(peak_kib_, static_cast<std::uint64_t>(usage.ru_maxrss)) << 10;
  // With standard output sent elsewhere, `out` stays empty.
  if (!limits_.standard_output) outcome.out = file_text(scratch_ / "out");
  outcome.err = file_text(scratch_ / "err");
  // Cached, so later calls to ended() and wait() return at once with the same outcome.
  outcome_ = std::move(outcome);
  return true;
}

void ToolProcess::watch() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const std::uint64_t kib = resident_kib(pid_);
  peak_kib_ = std::max(peak_kib_, kib);
  // Each limit kills at most once, and the timeout is checked first.
  if (elapsed > limits_.timeout && !timed_out_ && !over_memory_) {
    timed_out_ = true;
    ::kill(pid_, SIGKILL);
  } else if ((kib << 10) > limits_.resident_bytes && !timed_out_ && !over_memory_) {
    over_memory_ = true;
    ::kill(pid_, SIGKILL);
  }
  // The poll interval: memory held for less than this may escape the VmRSS samples.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

Outcome ToolProcess::wait() {
  while (!ended()) watch();
  return *outcome_;
}

}  // namespace quarn::tools::testing
