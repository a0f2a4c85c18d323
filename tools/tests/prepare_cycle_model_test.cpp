// The simulated device's cycle model: steps of more work take longer, and a barrier releases
// every tile when the slowest has arrived, so that imbalance shows as synchronisation time.
#include "../src/prepare_cycle_model.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace quarn;
using package::ProfileStep;
using package::ProfileStepKind;
using package::ProfileTileSteps;
using tools::BARRIER_CYCLES;

ProfileStep compute(std::size_t calls, const char* kernel = "add_u32") {
  return ProfileStep{.local_index = 0,
                     .phase = 1,
                     .epoch = 0,
                     .operation = "add",
                     .kind = ProfileStepKind::Compute,
                     .kernel = kernel,
                     .metadata = {package::profile_metadata("active_commands", calls)}};
}

ProfileStep synchronization() {
  return ProfileStep{.local_index = 0,
                     .phase = 2,
                     .epoch = 0,
                     .operation = "sync before exchange phase 2",
                     .kind = ProfileStepKind::Synchronization,
                     .kernel = "",
                     .metadata = {package::profile_metadata("active", true)}};
}

ProfileStep exchange(std::uint64_t bytes) {
  return ProfileStep{.local_index = 0,
                     .phase = 2,
                     .epoch = 0,
                     .operation = "exchange phase 2",
                     .kind = ProfileStepKind::Exchange,
                     .kernel = "",
                     .metadata = {package::profile_metadata("send_bytes", bytes),
                                  package::profile_metadata("receive_bytes", std::uint64_t{0})}};
}

// The readings the model writes for `tile`, as counter values.
std::vector<std::uint32_t> readings(const tools::BarrierSchedule& schedule,
                                    const ProfileTileSteps& tile) {
  std::vector<std::uint8_t> block(4 * (tile.steps.size() + 1));
  tools::StepCycles cycles;
  schedule.simulate_readings(tile, block, cycles);
  std::vector<std::uint32_t> values;
  for (std::size_t at = 0; at < block.size(); at += 4) {
    values.push_back(static_cast<std::uint32_t>(block[at]) |
                     static_cast<std::uint32_t>(block[at + 1]) << 8 |
                     static_cast<std::uint32_t>(block[at + 2]) << 16 |
                     static_cast<std::uint32_t>(block[at + 3]) << 24);
  }
  return values;
}

TEST(CycleModel, MoreWorkTakesLonger) {
  EXPECT_LT(tools::step_cycles(compute(1)), tools::step_cycles(compute(2)));
  EXPECT_LT(tools::step_cycles(compute(2)), tools::step_cycles(compute(2, "gemm_f16_accumulate")));
  EXPECT_LT(tools::step_cycles(exchange(64)), tools::step_cycles(exchange(6400)));
  // Step kinds the metadata says nothing about still take time, except a synchronisation,
  // which lasts until its barrier's release.
  EXPECT_GT(tools::step_cycles(compute(0)), 0u);
  EXPECT_EQ(tools::step_cycles(synchronization()), 0u);
}

// Two phases of three tiles: the tile with the most work before a barrier is the slowest there;
// it waits only the barrier's own latency, the others wait for it, and all leave together.
TEST(CycleModel, SynchronisationTimeReflectsTheSlowestTileOfThePhase) {
  const std::vector<ProfileTileSteps> tiles = {
      {0, {compute(1), synchronization(), exchange(800), compute(5), synchronization()}},
      {1, {compute(4), synchronization(), exchange(800), compute(1), synchronization()}},
      {2, {compute(2), synchronization(), exchange(8000), compute(1), synchronization()}},
  };
  tools::BarrierWork work;
  // In two units, merged, as the driver's groups do.
  work.add(std::span(tiles).first(1));
  tools::BarrierWork rest;
  rest.add(std::span(tiles).subspan(1));
  work.merge(rest);
  const tools::BarrierSchedule schedule(work);
  ASSERT_EQ(schedule.barriers(), 2u);

  std::vector<std::vector<std::uint32_t>> read;
  for (const auto& tile : tiles) read.push_back(readings(schedule, tile));
  const auto duration = [&](std::size_t tile, std::size_t step) {
    return read[tile][step + 1] - read[tile][step];
  };
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    SCOPED_TRACE(t);
    // Every tile leaves each barrier at its release.
    EXPECT_EQ(read[t][2], schedule.release(0));
    EXPECT_EQ(read[t][5], schedule.release(1));
    // Its own steps take their own cycles, whatever the others do.
    EXPECT_EQ(duration(t, 0), tools::step_cycles(tiles[t].steps[0]));
    EXPECT_EQ(duration(t, 2), tools::step_cycles(tiles[t].steps[2]));
  }
  // Barrier 0: tile 1 (four calls) is the slowest to arrive.
  EXPECT_EQ(duration(1, 1), BARRIER_CYCLES);
  EXPECT_GT(duration(0, 1), duration(2, 1));
  EXPECT_GT(duration(2, 1), duration(1, 1));
  // The waits differ by exactly the differences in arrival.
  EXPECT_EQ(duration(0, 1) - duration(1, 1), read[1][1] - read[0][1]);
  // Barrier 1: tile 0 (five calls after a short exchange) is the slowest; tile 2's long exchange
  // does not make up for its single call.
  const auto arrival = [&](std::size_t tile) { return read[tile][4]; };
  const std::size_t slowest =
      std::max_element(read.begin(), read.end(),
                       [](const auto& a, const auto& b) { return a[4] < b[4]; }) -
      read.begin();
  EXPECT_EQ(slowest, 0u);
  EXPECT_EQ(duration(slowest, 4), BARRIER_CYCLES);
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    EXPECT_EQ(duration(t, 4), BARRIER_CYCLES + (arrival(slowest) - arrival(t)));
  }
}

// Tiles start a little apart; the first barrier aligns them.
TEST(CycleModel, TheFirstBarrierAlignsTilesThatStartApart) {
  const std::vector<ProfileTileSteps> tiles = {{5, {compute(1), synchronization(), compute(1)}},
                                               {6, {compute(1), synchronization(), compute(1)}}};
  tools::BarrierWork work;
  work.add(tiles);
  const tools::BarrierSchedule schedule(work);
  const auto first = readings(schedule, tiles[0]);
  const auto second = readings(schedule, tiles[1]);
  EXPECT_NE(first[0], second[0]);
  EXPECT_EQ(first[2], second[2]);
  EXPECT_EQ(first[3], second[3]);
}

}  // namespace
