/*
 * Checks the quoting functions against exact expected text, then the rune tests and lookup helpers
 * beneath them. Tables pair an input with its wanted output, and SCOPED_TRACE names the entry,
 * since the failing line is shared by the whole loop. Many wanted values are raw string literals,
 * in which a backslash stands for itself, so they read just as the output does.
 */
#include "internal/base/text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace tevu::base::text {
namespace {

// The input is a std::string and not a C string, so that a case with a zero byte can keep its full
// length.
struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, KeepsPrintableAndEscapesTheRest) {
  // The case with \x00 passes its length, 3, because the literal alone would be read as empty. In
  // the invalid UTF-8 cases the decoder moves on by one byte per failure, so the four bytes of a
  // sequence beyond U+10FFFF give four \x escapes.
  const QuoteCase cases[] = {
      {"a\tb\"\x01\xff☺\u00a0", R"("a\tb\"\x01\xff☺\u00a0")"},
      {"", R"("")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"back\\slash \"q\" 'single'", R"("back\\slash \"q\" 'single'")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      // Printable non-ASCII stays as it is, in every plane.
      {"é日本😀𝄞\u0301\uFFFD", "\"é日本😀𝄞\u0301\uFFFD\""},
      // Non-printable in the Basic Multilingual Plane: \u.
      {"\u00ad\u2028\u3000\u200b\uFEFF\uE000", R"("\u00ad\u2028\u3000\u200b\ufeff\ue000")"},
      {"\u0378", R"("\u0378")"},  // unassigned
      // Non-printable beyond it: \U.
      {"\U000E0001\U000F0000", R"("\U000e0001\U000f0000")"},
      // Bytes that are not valid UTF-8 show as themselves, one at a time.
      {"\xc0\x80", R"("\xc0\x80")"},                  // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate
      {"\xe2\x98", R"("\xe2\x98")"},                  // truncated
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(QuoteTest, ToASCIIEscapesEveryNonASCIIRune) {
  const QuoteCase cases[] = {
      {"abc ~", R"("abc ~")"},           {"é☺\n", R"("\u00e9\u263a\n")"}, {"😀", R"("\U0001f600")"},
      {"\uFFFD\xff", R"("\ufffd\xff")"}, {"\"\\", R"("\"\\")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteToASCII(c.in), c.want);
  }
}

TEST(QuoteTest, ToGraphicKeepsSpaceSeparators) {
  // U+00A0 and U+3000 are space separators, which Quote would escape.
  EXPECT_EQ(QuoteToGraphic("a\u00a0b\u3000c"), "\"a\u00a0b\u3000c\"");
  // U+2028 is a line separator, a different category from the space separators, so it is escaped
  // in this mode too.
  EXPECT_EQ(QuoteToGraphic("\t\u2028"), R"("\t\u2028")");
}

TEST(QuoteTest, AppendAddsToExistingText) {
  std::string out = "key=";
  AppendQuote(out, "v\n");
  EXPECT_EQ(out, R"(key="v\n")");
  AppendQuoteToASCII(out, "é");
  // The second call writes straight after the first closing quote: no separator is added and the
  // earlier text is left alone.
  EXPECT_EQ(out, R"(key="v\n""\u00e9")");
}

TEST(QuoteTest, EchoedCutsAValueLongerThanAMessageRepeats) {
  // These numbers rest on kEchoedValueBytes being 256: a value of exactly that size is quoted
  // whole, and one more byte triggers the cut.
  const std::string full(256, 'a');
  EXPECT_EQ(QuoteEchoed(full), Quote(full));
  EXPECT_EQ(QuoteEchoed(full + "b"), Quote(full) + "... (257 bytes)");
  // A cut inside a character leaves its first bytes, escaped as any invalid byte.
  const std::string wide = std::string(255, 'a') + "\u00e9";
  // The input is 255 + 2 + 1 = 258 bytes. The cut at 256 keeps the 255 letters and only the first
  // byte of U+00E9, which is 0xc3.
  EXPECT_EQ(QuoteEchoed(wide + "z"), "\"" + std::string(255, 'a') + "\\xc3\"... (258 bytes)");
}

TEST(QuoteRuneTest, SingleQuotesAndEscapes) {
  EXPECT_EQ(QuoteRune(U'a'), "'a'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  // A double quote needs no backslash between single quotes, the reverse of what Quote does.
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(U'\u263a'), "'☺'");
  // A control character takes the two-digit \x form here as it does in strings.
  EXPECT_EQ(QuoteRune(char32_t{0x00}), R"('\x00')");
  EXPECT_EQ(QuoteRune(char32_t{0x2028}), R"('\u2028')");
  EXPECT_EQ(QuoteRune(char32_t{0xE0001}), R"('\U000e0001')");
  // Values that are not code points quote as U+FFFD.
  EXPECT_EQ(QuoteRune(char32_t{0xD800}), "'\uFFFD'");
  // One past the largest code point, U+10FFFF.
  EXPECT_EQ(QuoteRune(char32_t{0x110000}), "'\uFFFD'");
  EXPECT_EQ(QuoteRuneToASCII(U'\u263a'), R"('\u263a')");
  EXPECT_EQ(QuoteRuneToASCII(U'\U0001F600'), R"('\U0001f600')");
}

TEST(LetterEscapeTest, OnlyTheEscapesJSONShares) {
  // The empty entries mark the limits of the helper: \a and \v have letters in Quote but not here,
  // and the double quote is left to the caller to escape.
  const std::pair<char32_t, std::string_view> cases[] = {
      {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"}, {'\r', "\\r"}, {'\t', "\\t"},
      {'\a', ""},    {'\v', ""},    {0, ""},       {'"', ""},     {U'\u2028', ""},
  };
  for (const auto& [r, want] : cases) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_EQ(LetterEscape(r), want);
  }
}

TEST(HTMLEntityTest, TheFiveSpecialCharacters) {
  // '#' and ';' occur inside the entities but are not escaped themselves.
  const std::pair<char, std::string_view> cases[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"},
      {'a', ""},      {'\0', ""},    {';', ""},     {'#', ""},
  };
  for (const auto& [c, want] : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(HTMLEntity(c), want);
  }
}

TEST(CanBackquoteTest, SingleLineWithoutBackquoteOrControls) {
  EXPECT_TRUE(CanBackquote("abc ☺"));
  EXPECT_TRUE(CanBackquote("a\tb"));
  // Empty text passes because the scan finds nothing to reject.
  EXPECT_TRUE(CanBackquote(""));
  EXPECT_FALSE(CanBackquote("a`b"));
  EXPECT_FALSE(CanBackquote("a\nb"));
  EXPECT_FALSE(CanBackquote("a\x7f"));
  EXPECT_FALSE(CanBackquote("\xff"));
  // U+FEFF is valid UTF-8 and is refused by a check of its own.
  EXPECT_FALSE(CanBackquote("\uFEFF"));
}

TEST(IsPrintTest, LettersMarksNumbersPunctuationSymbolsAndASCIISpace) {
  // Includes a combining mark, an Arabic digit and U+FFFD, so categories beyond letters and ASCII
  // are covered.
  const char32_t printable[] = {U'a', U' ', U'~',          U'é',      U'\u0301', U'٣',
                                U'¿', U'€', U'\U0001F600', U'\uFFFD', U'日'};
  for (char32_t r : printable) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_TRUE(IsPrint(r));
    EXPECT_TRUE(IsGraphic(r));
  }
  // Covers the separate reasons for refusal: controls (0x85 lies above ASCII), format characters
  // such as 0xAD and 0x200B, a line separator, a surrogate, private use, an unassigned code point
  // and a value beyond Unicode. None is a space separator, so IsGraphic refuses them as well.
  const char32_t not_printable[] = {U'\t',
                                    U'\n',
                                    char32_t{0x7F},
                                    char32_t{0x85},
                                    char32_t{0xAD},
                                    char32_t{0x200B},
                                    char32_t{0x2028},
                                    char32_t{0xD800},
                                    char32_t{0xE000},
                                    char32_t{0x0378},
                                    char32_t{0x110000}};
  for (char32_t r : not_printable) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_FALSE(IsPrint(r));
    EXPECT_FALSE(IsGraphic(r));
  }
  // Space separators other than U+0020 are graphic but not printable.
  for (char32_t r : {char32_t{0xA0}, char32_t{0x2000}, char32_t{0x3000}}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_FALSE(IsPrint(r));
    // Together with the line above, this pins the one difference between the two functions.
    EXPECT_TRUE(IsGraphic(r));
  }
}

}  // namespace
}  // namespace tevu::base::text
