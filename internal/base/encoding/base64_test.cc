/*
 * Checks the base64 encoder and decoder in all four forms: published vectors, the two characters
 * in which the alphabets differ, round trips, and the exact error offset for malformed text. Raw
 * texts are derived from padded ones by StripPadding. Several tests are tables in which an offset
 * of -1 marks text that must decode. The remaining tests pin down leniency: line breaks in any
 * position and non-zero leftover bits are accepted.
 */
#include "internal/base/encoding/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace tevu::base::encoding {
namespace {

// One text serves both alphabets, because no vector contains '+', '/', '-' or '_'.
struct Vector {
  const char* bytes;
  const char* text;
};

// RFC 4648 section 10.
constexpr Vector kRFCVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

// Takes its argument by value so it can trim the copy and return it.
std::string StripPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(Base64Test, RFCVectorsBothWaysInEveryForm) {
  for (const Vector& v : kRFCVectors) {
    SCOPED_TRACE(v.bytes);
    const std::string raw = StripPadding(v.text);
    EXPECT_EQ(Base64Encode(v.bytes), v.text);
    EXPECT_EQ(Base64Encode(v.bytes, Base64::kURL), v.text);
    EXPECT_EQ(Base64Encode(v.bytes, Base64::kRawStd), raw);
    EXPECT_EQ(Base64Encode(v.bytes, Base64::kRawURL), raw);

    // Each form gets the text it expects: padded forms refuse a missing '=' and raw forms refuse
    // one that is present.
    for (auto [form, text] : {std::pair{Base64::kStd, std::string(v.text)},
                              std::pair{Base64::kURL, std::string(v.text)},
                              std::pair{Base64::kRawStd, raw}, std::pair{Base64::kRawURL, raw}}) {
      Result<std::string> decoded = Base64Decode(text, form);
      // Ends the test before *decoded could be read on an error.
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      EXPECT_EQ(*decoded, v.bytes);
    }
  }
}

TEST(Base64Test, AlphabetsDifferInTheLastTwoCharacters) {
  // The 24 bits split into 62, 63, 62, 63, so the output uses nothing but the two characters that
  // differ. The length is given explicitly, so the constructor does not look for a terminator.
  const std::string bytes("\xfb\xff\xbf", 3);
  EXPECT_EQ(Base64Encode(bytes), "+/+/");
  EXPECT_EQ(Base64Encode(bytes, Base64::kURL), "-_-_");

  Result<std::string> url = Base64Decode("-_-_", Base64::kURL);
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(*url, bytes);

  Result<std::string> std_in_url = Base64Decode("+/+/", Base64::kURL);
  ASSERT_FALSE(std_in_url.has_value());
  EXPECT_EQ(std_in_url.error().Message(), "illegal base64 data at input byte 0");
  // 'a' and 'b' belong to both alphabets, so the fault is found at the '-', offset 2.
  Result<std::string> url_in_std = Base64Decode("ab-_");
  ASSERT_FALSE(url_in_std.has_value());
  EXPECT_EQ(url_in_std.error().Message(), "illegal base64 data at input byte 2");
}

TEST(Base64Test, RoundTripsEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Base64 form : {Base64::kStd, Base64::kURL, Base64::kRawStd, Base64::kRawURL}) {
    // Lengths 0 to 7 cover every remainder modulo 3, with up to two full groups in front.
    for (size_t n = 0; n <= 7; ++n) {
      // The last n bytes all have the high bit set, which tests the unsigned conversions; n = 0
      // gives an empty string.
      const std::string bytes = all.substr(256 - n);
      Result<std::string> back = Base64Decode(Base64Encode(bytes, form), form);
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(*back, bytes);
    }
    // 256 is 85 groups of three and one byte over, so the long input also ends in a short group.
    Result<std::string> back = Base64Decode(Base64Encode(all, form), form);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, all);
  }
}

TEST(Base64Test, PaddedDecoderReportsOffsetOfEachFault) {
  struct Case {
    const char* text;
    int offset;  // -1: decodes
  } cases[] = {
      // Complete input, with and without trailing line breaks.
      {"", -1},
      {"\n", -1},
      {"AAAA", -1},
      {"AAAA\n", -1},
      {"AA==", -1},
      {"AAA=", -1},
      {"AAA=\n", -1},
      {"AA=\n=", -1},
      // Characters outside the alphabet, and padding where data belongs.
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"A=", 1},
      {"A==", 1},
      {"A!\n", 1},
      {"A=\n", 1},
      // Bad or missing padding; the offset points at the byte before the one
      // that should have been '=' (past any line breaks), or at the end.
      {"AA=A", 2},
      {"AA=", 3},
      {"AA=\n", 4},
      {"AA=\nA", 3},
      {"AAAAAA=", 7},
      // Unpadded final groups: the offset is the end minus the group's length.
      {"A", 0},
      {"AA", 0},
      {"AAA", 0},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"AAAA\nA", 5},
      // Anything but line breaks after the padding.
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAA=\nA", 5},
      {"YWJjZA=====", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = Base64Decode(c.text);
    // A successful result carries no error to inspect, so the offset checks below are skipped.
    if (c.offset < 0) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    // error() is read from here on, so an unexpected success has to stop the test.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset));
    // The typed payload must be present and hold the same offset as the message text.
    const Base64CorruptInput* payload = As<Base64CorruptInput>(r.error());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->offset, c.offset);
  }
}

TEST(Base64Test, RawDecoderRefusesPaddingAndLoneCharacters) {
  // The offset for a lone last character is the input length minus one, line breaks included:
  // "Zm9v\nY" has 6 bytes and gives 5. In "Zg==" the fault is the first '=', at 2.
  struct Case {
    const char* text;
    int offset;
  } cases[] = {
      {"Zg", -1},  {"Zm8", -1}, {"Zm9v", -1}, {"Zm9vY", 4},  {"Z", 0},
      {"Zg==", 2}, {"Zm8=", 3}, {"Zm9v=", 4}, {"Zm\n8", -1}, {"Zm9v\nY", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The standard alphabet without padding; the same short groups that decode here, such as "Zg",
    // are errors in the padded form.
    Result<std::string> r = Base64Decode(c.text, Base64::kRawStd);
    if (c.offset < 0) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

TEST(Base64Test, SkipsLineBreaksAnywhere) {
  // All of these are "c3VyZQ==" with breaks placed before, within and after the data, and between
  // or around the two '='.
  const char* examples[] = {
      "c3VyZQ==",     "c3VyZQ==\r",   "c3VyZQ==\n",       "c3VyZQ==\r\n",
      "c3VyZ\r\nQ==", "c3V\ryZ\nQ==", "c3V\nyZ\rQ==",     "c3VyZ\nQ==",
      "c3VyZQ\n==",   "c3VyZQ=\n=",   "c3VyZQ=\r\n\r\n=", "\n\nc3VyZQ==",
  };
  for (const char* text : examples) {
    SCOPED_TRACE(text);
    Result<std::string> r = Base64Decode(text);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(*r, "sure");
  }
  // In a raw form the trailing '\r' comes after a two-character group, so the end of input must
  // still be accepted once the break is skipped.
  Result<std::string> raw = Base64Decode("c3\r\nVy\nZQ\r", Base64::kRawURL);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "sure");
}

TEST(Base64Test, AcceptsNonZeroTrailingBits) {
  // "Zh==" and "Zm9=" carry bits past the last byte; they are ignored.
  Result<std::string> a = Base64Decode("Zh==");
  ASSERT_TRUE(a.has_value());
  // 'h' is 33, or 100001: its top two bits finish the byte 0x66 and the low 0001 is dropped.
  // "Zg==" gives the same byte.
  EXPECT_EQ(*a, "f");
  Result<std::string> b = Base64Decode("Zm9", Base64::kRawStd);
  ASSERT_TRUE(b.has_value());
  // '9' is 61, or 111101: four bits finish the 'o' and the last two, 01, are dropped.
  EXPECT_EQ(*b, "fo");
}

}  // namespace
}  // namespace tevu::base::encoding
