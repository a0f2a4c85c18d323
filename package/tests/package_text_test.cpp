// The JSON number lists the package stores in single columns (binding shapes, a step's metadata
// entry ids): what they encode to and which texts decode.
#include "../src/package_text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace quarn::package;

TEST(PackageText, NumberListsDecodeOnlyTheirOwnForm) {
  std::vector<std::uint32_t> numbers;
  EXPECT_EQ(text::encode_numbers({1024, 3}), "[1024,3]");
  EXPECT_EQ(text::encode_numbers({}), "[]");
  // Other writers' spacing is read too.
  ASSERT_TRUE(text::decode_numbers(" [ 1024 ,3 ] ", numbers));
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1024, 3}));
  ASSERT_TRUE(text::decode_numbers("[]", numbers));
  EXPECT_TRUE(numbers.empty());
  ASSERT_TRUE(text::decode_numbers("[0,4294967295]", numbers));
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{0, 4294967295u}));
  for (const char* bad : {"", "[", "]", "[4294967296]", "[01]", "[-1]", "[1,]", "[,1]", "[1 2]",
                          "[1.5]", "[\"1\"]", "[1]]", "[1] x", "{}"}) {
    EXPECT_FALSE(text::decode_numbers(bad, numbers)) << bad;
  }
}

}  // namespace
