/*
 * Checks HexEncode and HexDecode against fixed strings, against each other and on malformed input.
 * Accepted input is compared as whole byte strings; refused input is compared by exact message,
 * then by error identity and payload. The tests share no state, so they can run in any order.
 */
#include "internal/base/encoding/hex.h"

#include <gtest/gtest.h>

#include <string>

namespace tevu::base::encoding {
namespace {

TEST(HexTest, EncodesLowerCase) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode("foobar"), "666f6f626172");
  // The explicit length 4 keeps the bytes after the leading NUL; a string built from the literal
  // alone would end there and be empty.
  EXPECT_EQ(HexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
}

TEST(HexTest, DecodesEitherCase) {
  // RFC 4648 base16 vectors are upper case; our own output is lower case.
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {{"", ""},
               {"f", "66"},
               {"fo", "666F"},
               {"foo", "666F6F"},
               {"foob", "666F6F62"},
               {"fooba", "666F6F6261"},
               {"foobar", "666F6F626172"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> upper = HexDecode(c.hex);
    // This must stop the test on failure, because reading *upper from a failed Result aborts the
    // whole program.
    ASSERT_TRUE(upper.has_value()) << upper.error().Message();
    EXPECT_EQ(*upper, c.text);
    std::string lower = HexEncode(c.text);
    Result<std::string> back = HexDecode(lower);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.text);
  }
  Result<std::string> mixed = HexDecode("aBcD");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(*mixed, "\xab\xcd");
}

TEST(HexTest, RoundTripsEveryByte) {
  std::string all;
  // Covers NUL and the bytes from 0x80 up, which are negative where char is signed.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  Result<std::string> back = HexDecode(HexEncode(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(HexTest, ReportsFirstInvalidByteThenLength) {
  // In "00 1" the pair 00 decodes, then the space is the high digit at offset 2. In "abz" the loop
  // ends with i = 3, so the leftover z is tested at offset 2. The "\xe9" literal is split because
  // a hex escape would also take in the 0.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"0g", "encoding/hex: invalid byte at offset 1"},
      {"g0", "encoding/hex: invalid byte at offset 0"},
      {"zg", "encoding/hex: invalid byte at offset 0"},
      {"00 1", "encoding/hex: invalid byte at offset 2"},
      {"0\n", "encoding/hex: invalid byte at offset 1"},
      {"\xe9"
       "0",
       "encoding/hex: invalid byte at offset 0"},
      // An odd length with a bad last digit reports the digit.
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte at offset 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = HexDecode(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(HexTest, ErrorsAreTyped) {
  Result<std::string> odd = HexDecode("abc");
  ASSERT_FALSE(odd.has_value());
  EXPECT_TRUE(Is(odd.error(), ErrHexLength()));

  // The 0 is a valid high digit and the x fails as the low one, hence offset 1: a 0x prefix is not
  // skipped.
  Result<std::string> bad = HexDecode("0x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(Is(bad.error(), ErrHexLength()));
  const HexInvalidByte* payload = As<HexInvalidByte>(bad.error());
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(payload->offset, 1u);
}

}  // namespace
}  // namespace tevu::base::encoding
