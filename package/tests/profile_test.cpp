/*
 * Tests for the profile records: `profile_metadata` turns integers of several widths, booleans and
 * strings into a name and a value text, `to_string` names each `ProfileStepKind` and throws for a
 * value outside the enumeration, and a copied `CycleSample` does not share its metadata with the
 * original.
 */
#include "quarn/package/profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

using namespace quarn::package;

TEST(ProfileMetadata, RendersEachValueKind) {
  // The names and values below come from a std::string, from string_views of it, from a
  // concatenated temporary and from literals; each of these forms gives the same text.
  const std::string borrowed = "inner-block";
  struct Case {
    ProfileMetadata entry;
    std::string_view name;
    std::string_view value;
  };
  // A uint8_t renders as decimal digits, not as a character, and UINT64_MAX renders with all
  // twenty digits. Booleans give "true" or "false". String values are kept as written, with quotes
  // and commas unescaped, and an empty value is allowed.
  const Case cases[] = {
      {profile_metadata("worker_count", std::uint8_t{6}), "worker_count", "6"},
      {profile_metadata("worker_count", std::uint8_t{255}), "worker_count", "255"},
      {profile_metadata("alignment", std::uint32_t{32}), "alignment", "32"},
      {profile_metadata("send_bytes", std::uint64_t{0}), "send_bytes", "0"},
      {profile_metadata("send_bytes", UINT64_MAX), "send_bytes", "18446744073709551615"},
      {profile_metadata("output_tensor", std::size_t{11}), "output_tensor", "11"},
      {profile_metadata("active", false), "active", "false"},
      {profile_metadata("active", true), "active", "true"},
      {profile_metadata("role", borrowed), "role", "inner-block"},
      {profile_metadata(std::string_view("role"), std::string_view(borrowed)), "role",
       "inner-block"},
      {profile_metadata(borrowed + "_x", "a \"quoted\", text"), "inner-block_x",
       "a \"quoted\", text"},
      {profile_metadata("empty", ""), "empty", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.entry.name, c.name);
    EXPECT_EQ(c.entry.value, c.value) << c.name;
  }
}

TEST(ProfileStepKind, PrintsVariantName) {
  EXPECT_EQ(to_string(ProfileStepKind::Exchange), "Exchange");
  EXPECT_EQ(to_string(ProfileStepKind::Compute), "Compute");
  EXPECT_EQ(to_string(ProfileStepKind::Synchronization), "Synchronization");
  EXPECT_EQ(to_string(ProfileStepKind::Idle), "Idle");
}

TEST(ProfileStepKind, ValueOutsideTheEnumerationIsAnInternalError) {
  try {
    (void)to_string(static_cast<ProfileStepKind>(9));
    FAIL() << "expected an internal error";
  } catch (const std::logic_error& error) {
    // The exact message is checked, so changing it breaks this test.
    EXPECT_STREQ(error.what(), "unknown profile step kind");
  }
}

TEST(ProfileRecords, CopiedSampleOwnsItsMetadata) {
  CycleSample first{
      .step = ProfileStep{.local_index = 1,
                          .phase = 0,
                          .epoch = 0,
                          .operation = "exchange phase 0",
                          .kind = ProfileStepKind::Exchange,
                          .kernel = "",
                          .metadata = {profile_metadata("active", true)}},
      .start_cycle = 5,
      .end_cycle = 9,
  };
  // Changing and growing the copy's metadata must leave the original's one "true" entry as it was.
  CycleSample copy = first;
  copy.step.metadata[0].value = "false";
  copy.step.metadata.push_back(profile_metadata("send_count", std::size_t{0}));
  ASSERT_EQ(first.step.metadata.size(), 1u);
  EXPECT_EQ(first.step.metadata[0].value, "true");
  // Equality compares the metadata too, so the changed copy is unequal to the original.
  EXPECT_NE(first, copy);
}

}  // namespace
