// The pipeline under `quarn prepare`: every unit runs once whatever the thread count, failures
// and exceptions are judged in unit order and reach the caller, and gates hold units back.
#include "../src/prepare_pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using quarn::tools::Pipeline;
using Done = Pipeline::Done;

constexpr unsigned THREAD_COUNTS[] = {1, 2, 4};

TEST(Pipeline, EveryUnitRunsOnceAndTheConsumerTakesResultsInItsOrder) {
  for (const unsigned threads : THREAD_COUNTS) {
    SCOPED_TRACE(threads);
    constexpr std::size_t UNITS = 40;
    std::vector<int> results(UNITS, 0);
    std::vector<std::atomic<int>> runs(UNITS);
    Pipeline pipeline;
    for (std::size_t i = 0; i < UNITS; ++i) {
      pipeline.add([&, i] {
        ++runs[i];
        results[i] = static_cast<int>(i) * 3;
        return Done();
      });
    }
    std::vector<int> consumed;
    bool after_units_saw_everything = false;
    const auto done = pipeline.run(
        threads,
        [&]() -> Done {
          // Backwards, so that the consumer waits for units that are not its next.
          for (std::size_t i = UNITS; i-- > 0;) {
            if (!pipeline.wait_for(i)) return {};
            consumed.push_back(results[i]);
          }
          return {};
        },
        [&] {
          after_units_saw_everything = true;
          for (const auto& count : runs) after_units_saw_everything &= count == 1;
        });
    ASSERT_TRUE(done) << done.error();
    for (std::size_t i = 0; i < UNITS; ++i) {
      EXPECT_EQ(runs[i], 1);
      EXPECT_EQ(consumed[UNITS - 1 - i], static_cast<int>(i) * 3);
    }
    // Only with a thread of its own does the calling thread wait for the units.
    EXPECT_EQ(after_units_saw_everything, threads > 1);
  }
}

TEST(Pipeline, TheFirstFailingUnitInUnitOrderWinsAndLaterUnitsAreSkipped) {
  for (const unsigned threads : THREAD_COUNTS) {
    SCOPED_TRACE(threads);
    Pipeline pipeline;
    std::atomic<int> ran_after_failures{0};
    for (std::size_t i = 0; i < 200; ++i) {
      pipeline.add([&, i]() -> Done {
        if (i == 7 || i == 3) return std::unexpected("unit " + std::to_string(i));
        if (i > 3) ++ran_after_failures;
        return {};
      });
    }
    const auto done = pipeline.run(threads, [&]() -> Done {
      if (pipeline.wait_all()) ADD_FAILURE() << "no failure seen";
      return std::unexpected(std::string("consumer"));
    });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "unit 3");
    // One thread runs the units in order and skips every one after the failure; with more, only
    // those already under way when it happened run.
    if (threads == 1) {
      EXPECT_EQ(ran_after_failures, 0);
    }
  }
  // The consumer's failure counts when every unit succeeded.
  Pipeline quiet;
  quiet.add([] { return Done(); });
  const auto done = quiet.run(2, [] { return Done(std::unexpected(std::string("consumer"))); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "consumer");
}

TEST(Pipeline, ExceptionsReachTheCallerInsteadOfEndingTheProcess) {
  const struct {
    const char* name;
    bool unit_throws;
    bool consumer_throws;
    const char* expected;
  } cases[] = {
      {"unit", true, false, "from unit 5"},
      {"consumer", false, true, "from the consumer"},
      // An exception outranks a failure; among exceptions the units come first.
      {"both", true, true, "from unit 5"},
  };
  for (const auto& test : cases) {
    for (const unsigned threads : THREAD_COUNTS) {
      SCOPED_TRACE(std::string(test.name) + " on " + std::to_string(threads) + " threads");
      Pipeline pipeline;
      for (std::size_t i = 0; i < 20; ++i) {
        pipeline.add([&, i]() -> Done {
          if (test.unit_throws && i == 5) throw std::runtime_error("from unit 5");
          if (i == 9) return std::unexpected(std::string("unit 9 failed"));
          return {};
        });
      }
      try {
        (void)pipeline.run(threads, [&]() -> Done {
          (void)pipeline.wait_all();
          if (test.consumer_throws) throw std::logic_error("from the consumer");
          return {};
        });
        ADD_FAILURE() << "no exception";
      } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), test.expected);
      }
    }
  }
}

TEST(Pipeline, GatesHoldUnitsBackUntilEarlierUnitsFinishOrTheConsumerCatchesUp) {
  for (const unsigned threads : THREAD_COUNTS) {
    SCOPED_TRACE(threads);
    constexpr std::size_t STREAM = 12;
    constexpr std::size_t WINDOW = 2;
    Pipeline pipeline;
    std::atomic<std::size_t> consumed{0};
    std::atomic<std::size_t> first_units_done{0};
    std::atomic<bool> gate_broken{false};
    // Four units everything after them waits for.
    for (std::size_t i = 0; i < 4; ++i) {
      pipeline.add([&] {
        ++first_units_done;
        return Done();
      });
    }
    std::vector<std::size_t> stream;
    for (std::size_t i = 0; i < STREAM; ++i) {
      // Unit i of the stream starts only once the consumer has taken all but WINDOW before it.
      const std::size_t needed = i >= WINDOW ? i - WINDOW + 1 : 0;
      stream.push_back(pipeline.add(
          [&, needed] {
            if (first_units_done != 4 || consumed < needed) gate_broken = true;
            return Done();
          },
          {.after = 4, .consumed = needed}));
    }
    // Units without gates after the stream run meanwhile.
    for (std::size_t i = 0; i < 30; ++i) pipeline.add([] { return Done(); });
    const auto done = pipeline.run(threads, [&]() -> Done {
      for (std::size_t i = 0; i < STREAM; ++i) {
        if (!pipeline.wait_for(stream[i])) return {};
        consumed = i + 1;
        pipeline.consumed(i + 1);
      }
      return {};
    });
    ASSERT_TRUE(done) << done.error();
    EXPECT_FALSE(gate_broken);
  }
}

}  // namespace
