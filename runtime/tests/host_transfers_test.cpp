// The number of exchange phases host transfers take.
#include <gtest/gtest.h>

#include <cstdint>

#include "quarn/runtime/host_transfers.hpp"

namespace quarn::runtime {
namespace {

// Expected counts follow 2n − 1 for n ≥ 1 and 0 for n = 0; for example n = 2 gives 3, and the
// largest accepted n, 0x7FFFFFFF, gives 4294967293.
TEST(HostTransferPhaseCount, TwoPhasesPerTransferLessTheDeferredRendezvous) {
  EXPECT_EQ(host_transfer_phase_count(0), 0u);
  EXPECT_EQ(host_transfer_phase_count(1), 1u);
  EXPECT_EQ(host_transfer_phase_count(2), 3u);
  EXPECT_EQ(host_transfer_phase_count(1023), 2045u);
  EXPECT_EQ(host_transfer_phase_count(0x7FFFFFFFu), 4294967293u);
  // Checks the same rule by inversion: every count for n up to 1023 is odd, and (count + 1) / 2
  // gives n back.
  for (std::uint32_t n = 1; n <= 1023; ++n) {
    const auto count = host_transfer_phase_count(n);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count % 2, 1u);
    EXPECT_EQ((*count + 1) / 2, n);
  }
}

TEST(HostTransferPhaseCount, OverflowIsReported) {
  // 0x80000000 already fails, even though 2n − 1 would be 0xFFFFFFFF and fit in 32 bits.
  for (const std::uint32_t n : {0x80000000u, 0xFFFFFFFFu}) {
    const auto count = host_transfer_phase_count(n);
    ASSERT_FALSE(count);
    EXPECT_EQ(to_string(count.error()), "host phase count overflow");
  }
}

}  // namespace
}  // namespace quarn::runtime
