// The stages of `quarn prepare` as the stage table shows them: their names, the wall time each
// takes on any thread, what each did (the counts), and the progress lines printed meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

namespace quarn::tools {

// The rows of the stage table, in order.
enum class Stage : std::size_t {
  Generate,
  Fuse,
  Validate,
  PlaceCode,
  Relocate,
  ProfileSteps,
  MemoryProfile,
  Decode,
  Plans,
  Write,
};
inline constexpr std::size_t STAGE_COUNT = static_cast<std::size_t>(Stage::Write) + 1;

// The stage's name in the table ("relocate transients") and in the messages of its failures.
[[nodiscard]] std::string_view stage_name(Stage stage);

// `message` as a failure of `stage`: "{stage name}: {message}".
[[nodiscard]] std::string stage_failure(Stage stage, std::string_view message);

// '1,234,567'.
[[nodiscard]] std::string thousands(std::uint64_t value);

// Progress lines ("prepare: ..."), from any thread.
class Progress {
 public:
  explicit Progress(std::ostream& out) : out_(out) {}
  void line(const std::string& text);

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

// Each stage's wall time: from the first start of its work to the last end, on any thread. The
// first start of a stage prints its progress line.
class StageClock {
 public:
  explicit StageClock(Progress& progress);

  void begin(Stage stage);
  void end(Stage stage);
  // Runs `work` between `begin` and `end` of `stage` and returns its result.
  template <typename Work>
  auto timed(Stage stage, Work&& work) {
    begin(stage);
    auto result = work();
    end(stage);
    return result;
  }

  [[nodiscard]] double seconds(Stage stage) const;
  // Since the clock was made.
  [[nodiscard]] double elapsed() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Span {
    bool started = false;
    Clock::time_point first{};
    Clock::time_point last{};
  };
  Progress& progress_;
  Clock::time_point origin_;
  std::mutex mutex_;
  std::array<Span, STAGE_COUNT> spans_{};
};

// What each stage did, for the table, filled by stage.
class StageCounts {
 public:
  std::string& operator[](Stage stage) { return counts_[static_cast<std::size_t>(stage)]; }

 private:
  std::array<std::string, STAGE_COUNT> counts_;
};

}  // namespace quarn::tools
