#include "internal/hash/chain.h"

#include <gtest/gtest.h>

#include "internal/hash/canonical.h"

namespace tevu::hash {
namespace {

TEST(ChainTest, FirstLinkStartsFromTheGenesisText) {
  const std::string first = Chain("", "entry");
  EXPECT_EQ(first, "8817949442063bf0418c2272389d644bc71ce56f454f8ca64f56df80d434fd37");
  EXPECT_EQ(Chain("tevu/genesis", "entry"), first);
  EXPECT_EQ(Chain(first, "second"),
            "8e8be26e8e49d920e687077699526ce012d2c50bde1bfc34aa47aa3389961dad");
}

TEST(ChainTest, HashesPreviousTextZeroByteAndEntry) {
  EXPECT_EQ(Chain("not hex", std::string_view("a\0b", 3)),
            SHA256Hex(std::string_view("not hex\0a\0b", 11)));
  EXPECT_NE(Chain("ab", "c"), Chain("a", "bc"));
  EXPECT_EQ(Chain("", "").size(), 64u);
}

// The writing forms give the returning forms' texts, also over a string
// that held the previous link and is read as this one's input.
TEST(ChainTest, WritingFormsEqualTheReturningOnes) {
  std::string out = "left over from before, longer than a digest's sixty-four hex digits...";
  SHA256HexTo({"ab", "", "c"}, out);
  EXPECT_EQ(out, SHA256Hex("abc"));
  ChainTo("", "entry", out);
  EXPECT_EQ(out, Chain("", "entry"));
  const std::string first = out;
  ChainTo(out, "second", out);
  EXPECT_EQ(out, Chain(first, "second"));
}

}  // namespace
}  // namespace tevu::hash
