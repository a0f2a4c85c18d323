// The stage table of `quarn prepare` (see prepare_stages.hpp) and its printing. Stage times are
// spans from the first start to the last end of a stage's work on any thread, so that a stage
// whose units interleave with others' on several threads still shows how long it was under way.
#include "prepare_stages.hpp"

#include <algorithm>
#include <cmath>

#include "quarn/support/format.hpp"
#include "quarn/tools/prepare.hpp"

namespace quarn::tools {

using support::format;

std::string_view stage_name(Stage stage) {
  static constexpr std::array<std::string_view, STAGE_COUNT> NAMES = {
      "generate encoder", "fuse residual adds",         "validate allocations",
      "place code",       "relocate transients",        "profile steps",
      "memory profile",   "decode samples (simulated)", "place data, plan run tables and templates",
      "write package",    "write weights file",
  };
  // The names are indexed by the Stage value, so they must stay in the enumerators' order: a new
  // stage needs its name at the same position.
  return NAMES[static_cast<std::size_t>(stage)];
}

std::string stage_failure(Stage stage, std::string_view message) {
  return format("{}: {}", stage_name(stage), message);
}

std::string thousands(std::uint64_t value) {
  const std::string digits = format("{}", value);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit with a multiple of three digits after it, never first:
    // 1234567 has seven digits, so commas go before positions 1 and 4, giving '1,234,567'.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

void Progress::line(const std::string& text) {
  // The lock keeps lines from several threads whole, and the flush shows each line at once.
  std::lock_guard lock(mutex_);
  out_ << "prepare: " << text << "\n" << std::flush;
}

StageClock::StageClock(Progress& progress) : progress_(progress), origin_(Clock::now()) {}

void StageClock::begin(Stage stage) {
  // The time is read before the lock, so waiting for the lock does not count toward the stage.
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  Span& span = spans_[static_cast<std::size_t>(stage)];
  // Only the first begin on any thread sets the span's start and prints the progress line.
  if (!span.started) {
    span.started = true;
    span.first = now;
    progress_.line(format("{} ...", stage_name(stage)));
  }
}

void StageClock::end(Stage stage) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  Span& span = spans_[static_cast<std::size_t>(stage)];
  // Ends can arrive out of order across threads, so the latest one wins.
  span.last = std::max(span.last, now);
}

double StageClock::seconds(Stage stage) const {
  const Span& span = spans_[static_cast<std::size_t>(stage)];
  // A stage that never began shows 0 s.
  return span.started ? std::chrono::duration<double>(span.last - span.first).count() : 0.0;
}

double StageClock::elapsed() const {
  return std::chrono::duration<double>(Clock::now() - origin_).count();
}

void write_stage_table(const PrepareReport& report, std::ostream& out) {
  // The starting widths are those of the 'stage' and 'counts' headings.
  std::size_t name_width = 5;
  std::size_t counts_width = 6;
  for (const auto& stage : report.stages) {
    name_width = std::max(name_width, stage.name.size());
    counts_width = std::max(counts_width, stage.counts.size());
  }
  const auto row = [&](const std::string& name, const std::string& counts,
                       const std::string& time) {
    // Name and counts are left-aligned with two spaces after each; the time is right-aligned in
    // eight columns.
    out << name << std::string(name_width - name.size() + 2, ' ') << counts
        << std::string(counts_width - counts.size() + 2, ' ')
        << std::string(time.size() < 8 ? 8 - time.size() : 0, ' ') << time << "\n";
  };
  const auto seconds = [](double s) {
    // The milliseconds are rounded and printed digit by digit to keep three decimals: 0.05 s gives
    // 50 ms, printed '0.050 s'.
    const auto ms = static_cast<std::uint64_t>(std::llround(s * 1000));
    return format("{}.{}{}{} s", ms / 1000, ms / 100 % 10, ms / 10 % 10, ms % 10);
  };
  row("stage", "counts", "wall");
  for (const auto& stage : report.stages) row(stage.name, stage.counts, seconds(stage.seconds));
  // The total row puts the thread count in the counts column, with 'thread' singular for one.
  row("total", format("{} thread{}", report.threads, report.threads == 1 ? "" : "s"),
      seconds(report.total_seconds));
  out << "the stages after relocation run at the same time, with the package written as its parts "
         "are ready; their wall times overlap\n";
  if (report.simulated_samples) {
    out << "the profile samples are simulated: no device was reachable, a cycle model of the "
           "profile steps wrote them\n";
  }
}

}  // namespace quarn::tools
