/*
 * Checks that a default memory profile starts with fixed base and size values and holds no tiles.
 */
#include "quarn/package/memory_profile.hpp"

#include <gtest/gtest.h>

namespace {

using namespace quarn::package;

TEST(MemoryProfileRecords, DefaultsDescribeTileMemory) {
  const memory_profile::MemoryProfile profile;
  EXPECT_EQ(profile.memory_base, 0x4C000u);
  EXPECT_EQ(profile.memory_size, 0x9C000u);
  EXPECT_TRUE(profile.tiles.empty());
}

}  // namespace
