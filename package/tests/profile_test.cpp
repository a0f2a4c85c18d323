#include "quarn/package/profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "quarn/support/format.hpp"

namespace {

using namespace quarn::package;

TEST(ProfileMetadata, RendersEachValueKind) {
  const std::string borrowed = "inner-block";
  struct Case {
    ProfileMetadata entry;
    std::string_view name;
    std::string_view value;
  };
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
  CycleSample copy = first;
  copy.step.metadata.edit()[0].value = "false";
  copy.step.metadata.push_back(profile_metadata("send_count", std::size_t{0}));
  ASSERT_EQ(first.step.metadata.size(), 1u);
  EXPECT_EQ(first.step.metadata[0].value, "true");
  EXPECT_NE(first, copy);
}

// Copies share their texts and metadata (so that copying allocates nothing) until one of them is
// changed; every kind of change leaves the other copies as they were.
TEST(ProfileRecords, CopiesShareUntilChangedAndStayIndependent) {
  const ProfileStep original{.local_index = 3,
                             .phase = 7,
                             .epoch = 0,
                             .operation = "layer 0 qkv",
                             .kind = ProfileStepKind::Compute,
                             .kernel = "gemm_f16",
                             .metadata = {profile_metadata("role", "inner"),
                                          profile_metadata("active_commands", std::size_t{2})}};
  const CycleSample sample{original, 10, 20};
  const struct {
    const char* name;
    void (*change)(ProfileStep&);
  } changes[] = {
      {"an entry's value", [](ProfileStep& s) { s.metadata.edit()[1].value = "3"; }},
      {"an entry appended",
       [](ProfileStep& s) {
         s.metadata.push_back({"extra", "x"});
       }},
      {"the entries cleared", [](ProfileStep& s) { s.metadata.edit().clear(); }},
      {"the whole list",
       [](ProfileStep& s) {
         s.metadata = {{"role", "outer"}};
       }},
      {"the operation", [](ProfileStep& s) { s.operation = std::string("layer 1 qkv"); }},
      {"the kernel", [](ProfileStep& s) { s.kernel = "gemm_f32"; }},
      {"the index", [](ProfileStep& s) { s.local_index = 4; }},
  };
  for (const auto& test : changes) {
    SCOPED_TRACE(test.name);
    CycleSample copy = sample;
    EXPECT_TRUE(copy.step.operation.shares_block_with(original.operation));
    EXPECT_TRUE(copy.step.kernel.shares_block_with(original.kernel));
    EXPECT_TRUE(copy.step.metadata.shares_entries_with(original.metadata));
    ProfileStep step_copy = copy.step;
    test.change(copy.step);
    EXPECT_NE(copy.step, original);
    EXPECT_EQ(sample.step, original);
    EXPECT_EQ(step_copy, original);
    EXPECT_EQ(original.metadata.size(), 2u);
    EXPECT_EQ(original.metadata[1].value, "2");
    EXPECT_EQ(original.operation, "layer 0 qkv");
    EXPECT_EQ(original.kernel, "gemm_f16");
  }
  // Lists made apart with equal entries are equal, as are texts.
  EXPECT_EQ(original.metadata, ProfileMetadataList(original.metadata.to_vector()));
  EXPECT_FALSE(
      original.metadata.shares_entries_with(ProfileMetadataList(original.metadata.to_vector())));
}

TEST(SharedText, ReadsLikeAStringAndComparesByContent) {
  const std::string owned = "exchange for add_u32 (elementwise)";
  const SharedText text = owned;
  const SharedText empty;
  EXPECT_EQ(text, owned);
  EXPECT_EQ(owned, text);
  EXPECT_EQ(text, "exchange for add_u32 (elementwise)");
  EXPECT_EQ("exchange for add_u32 (elementwise)", text);
  EXPECT_EQ(text, std::string_view(owned));
  EXPECT_NE(text, "exchange");
  EXPECT_EQ(text, SharedText(owned));
  EXPECT_LT(SharedText("a"), SharedText("b"));
  EXPECT_EQ(text.view(), owned);
  EXPECT_EQ(text.str(), owned);
  EXPECT_EQ(text.size(), owned.size());
  EXPECT_EQ(quarn::support::format("[{}]", text), "[" + owned + "]");
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty, "");
  EXPECT_EQ(empty, SharedText(std::string()));
  // Any bytes, a zero byte included.
  const std::string bytes("a\0b\xff", 4);
  EXPECT_EQ(SharedText(bytes).view(), bytes);
  // Assigning to one copy leaves the others.
  SharedText changed = text;
  changed = "idle";
  EXPECT_EQ(text, owned);
  EXPECT_EQ(changed, "idle");
}

}  // namespace
