/*
 * Checks the base32 encoder and decoder against published vectors, by round trips over many
 * lengths, and with malformed text whose exact error offset is known. The vectors are stored in
 * padded form and StripPadding derives the raw forms from them. ExpectDecodes is shared by the
 * tests that expect success.
 */
#include "internal/base/encoding/base32.h"

#include <gtest/gtest.h>

#include <string>

namespace tevu::base::encoding {
namespace {

// One input with its padded text in both alphabets.
struct Vector {
  const char* bytes;
  const char* std_text;
  const char* hex_text;
};

// RFC 4648 section 10.
constexpr Vector kRFCVectors[] = {
    {"", "", ""},
    {"f", "MY======", "CO======"},
    {"fo", "MZXQ====", "CPNG===="},
    {"foo", "MZXW6===", "CPNMU==="},
    {"foob", "MZXW6YQ=", "CPNMUOG="},
    {"fooba", "MZXW6YTB", "CPNMUOJ1"},
    {"foobar", "MZXW6YTBOI======", "CPNMUOJ1E8======"},
};

std::string StripPadding(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

void ExpectDecodes(std::string_view text, Base32 form, std::string_view bytes) {
  Result<std::string> r = Base32Decode(text, form);
  // The assertion leaves only this helper, not the calling test, but it keeps *r below from being
  // read on an error. The message is evaluated only on failure, so error() is not called on a
  // success.
  ASSERT_TRUE(r.has_value()) << text << ": " << r.error().Message();
  EXPECT_EQ(*r, bytes);
}

TEST(Base32Test, RFCVectorsBothWaysInEveryForm) {
  for (const Vector& v : kRFCVectors) {
    SCOPED_TRACE(v.bytes);
    EXPECT_EQ(Base32Encode(v.bytes), v.std_text);
    EXPECT_EQ(Base32Encode(v.bytes, Base32::kHex), v.hex_text);
    EXPECT_EQ(Base32Encode(v.bytes, Base32::kRawStd), StripPadding(v.std_text));
    EXPECT_EQ(Base32Encode(v.bytes, Base32::kRawHex), StripPadding(v.hex_text));
    ExpectDecodes(v.std_text, Base32::kStd, v.bytes);
    ExpectDecodes(v.hex_text, Base32::kHex, v.bytes);
    ExpectDecodes(StripPadding(v.std_text), Base32::kRawStd, v.bytes);
    ExpectDecodes(StripPadding(v.hex_text), Base32::kRawHex, v.bytes);
  }
}

TEST(Base32Test, RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Base32 form : {Base32::kStd, Base32::kHex, Base32::kRawStd, Base32::kRawHex}) {
    // Lengths 0 to 11 reach every remainder modulo 5, with up to two full groups before it.
    for (size_t n = 0; n <= 11; ++n) {
      // Takes the last n bytes, which have the high bit set and would expose sign extension. For n
      // = 0, substr(256) starts at the end and is empty.
      const std::string bytes = all.substr(256 - n);
      ExpectDecodes(Base32Encode(bytes, form), form, bytes);
    }
    // 256 bytes are 51 full groups and one byte over.
    ExpectDecodes(Base32Encode(all, form), form, all);
  }
}

TEST(Base32Test, PaddedDecoderReportsOffsetOfEachFault) {
  // When data stops inside a group, the offset is where that group began: nine 'M' give 9 - 1 = 8.
  // When padding is too short, it is the total length, so "AA=" gives 3. Lower-case letters are
  // outside the alphabet and fail at once.
  struct Case {
    const char* text;
    int offset;  // -1: decodes
  } cases[] = {
      {"", -1},
      {"!!!!", 0},
      {"x===", 0},
      {"mzxq====", 0},
      {"AA=A====", 2},
      {"AAA=AAAA", 3},
      {"MMMMMMMMM", 8},
      {"MMMMMM", 0},
      {"A=", 1},
      {"AA=", 3},
      {"AA==", 4},
      {"AA===", 5},
      {"AAAA=", 5},
      {"AAAA==", 6},
      {"AAAAA=", 6},
      {"AAAAA==", 7},
      {"A=======", 1},
      {"AA======", -1},
      {"AAA=====", 3},
      {"AAAA====", -1},
      {"AAAAA===", -1},
      {"AAAAAA==", 6},
      {"AAAAAAA=", -1},
      {"AAAAAAAA", -1},
      // Offsets count the input with its line breaks removed.
      {"MZ\r\nXQ====", -1},
      {"MZ\nX!====", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = Base32Decode(c.text);
    if (c.offset < 0) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    // Must stop the test here, since error() is read next.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "illegal base32 data at input byte " + std::to_string(c.offset));
    // The payload has to agree with the number in the message, so callers can use it without
    // parsing text.
    const Base32CorruptInput* payload = As<Base32CorruptInput>(r.error());
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->offset, c.offset);
  }
}

TEST(Base32Test, RawDecoderRefusesPadding) {
  Result<std::string> r = Base32Decode("MZXQ====", Base32::kRawStd);
  ASSERT_FALSE(r.has_value());
  // '=' is not in the raw alphabet, so the first one, after the four data characters, is the
  // fault.
  EXPECT_EQ(r.error().Message(), "illegal base32 data at input byte 4");
  ExpectDecodes("MZ\nXQ", Base32::kRawStd, "fo");
}

}  // namespace
}  // namespace tevu::base::encoding
