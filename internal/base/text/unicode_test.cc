/*
 * Pins the text helpers to exact results, through tables where many inputs share one check and
 * through single expectations elsewhere. Decoding cases come first, since the later helpers step
 * through text by the sizes the decoder returns. Invalid UTF-8 recurs throughout, because each
 * helper treats it in its own way: some replace it, some keep it and some reject it. Table loops
 * label each case with SCOPED_TRACE, so a failure names its input.
 */
#include "internal/base/text/unicode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tevu::base::text {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both results are needed: kRuneError with size 1 is an invalid byte, with size 3 an encoded
// U+FFFD, and with size 0 empty input.
struct DecodeCase {
  std::string in;
  char32_t rune;
  int size;
};

TEST(DecodeRuneTest, ValidAndInvalidEncodings) {
  // The inputs are built from plain literals and so end at their first NUL byte; a case with a NUL
  // inside would need an explicit length.
  const DecodeCase cases[] = {
      {"", kRuneError, 0},
      {"a", U'a', 1},
      {"é!", U'é', 2},
      {"☺", U'☺', 3},
      {"😀", U'\U0001F600', 4},
      {"\xef\xbf\xbd", kRuneError, 3},  // an encoded U+FFFD is valid
      {"\xf4\x8f\xbf\xbf", char32_t{0x10FFFF}, 4},
      // Every invalid form is U+FFFD of size 1.
      {"\x80", kRuneError, 1},              // lone continuation byte
      {"\xc0\x80", kRuneError, 1},          // overlong NUL
      {"\xc1\xbf", kRuneError, 1},          // overlong 2-byte
      {"\xe0\x80\xaf", kRuneError, 1},      // overlong 3-byte
      {"\xf0\x8f\xbf\xbf", kRuneError, 1},  // overlong 4-byte
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate U+D800
      {"\xed\xbf\xbf", kRuneError, 1},      // surrogate U+DFFF
      {"\xf4\x90\x80\x80", kRuneError, 1},  // beyond U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
      {"\xe2\x98", kRuneError, 1},   // truncated
      {"\xe2\x98x", kRuneError, 1},  // interrupted
      {"\xf0\x9f\x98", kRuneError, 1},
  };
  for (const DecodeCase& c : cases) {
    // PrintToString escapes unprintable bytes, which keeps the label readable for invalid input.
    SCOPED_TRACE(testing::PrintToString(c.in));
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(DecodeRuneTest, LastRune) {
  // When the tail is invalid, only its last byte is reported, however many bad bytes come before
  // it. The run of five 0x80 bytes is longer than the four-byte window the backward scan looks at.
  const DecodeCase cases[] = {
      {"", kRuneError, 0},
      {"ab", U'b', 1},
      {"a☺", U'☺', 3},
      {"x😀", U'\U0001F600', 4},
      {"a\x80", kRuneError, 1},
      {"\xe2\x98", kRuneError, 1},
      {"☺\x98", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},
      {"\x80\x80\x80\x80\x80", kRuneError, 1},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    DecodedRune d = DecodeLastRune(c.in);
    EXPECT_EQ(d.rune, c.rune);
    EXPECT_EQ(d.size, c.size);
  }
}

TEST(AppendRuneTest, EncodesAndReplacesNonCodePoints) {
  std::string out;
  // These cover each encoded length, 1, 2, 3 and 4 bytes, and end with the largest code point.
  for (char32_t r : {U'a', U'é', U'☺', U'\U0001F600', char32_t{0x10FFFF}}) AppendRune(out, r);
  EXPECT_EQ(out, "aé☺😀\xf4\x8f\xbf\xbf");
  out.clear();
  // One value lies inside the surrogate range and the next is one past the largest code point;
  // each is written as U+FFFD.
  AppendRune(out, char32_t{0xD800});
  AppendRune(out, char32_t{0x110000});
  EXPECT_EQ(out, "\uFFFD\uFFFD");
  EXPECT_EQ(RuneLen(U'a'), 1);
  EXPECT_EQ(RuneLen(U'é'), 2);
  EXPECT_EQ(RuneLen(U'☺'), 3);
  EXPECT_EQ(RuneLen(U'\U0001F600'), 4);
}

TEST(Utf8Test, ValidityCountAndRepair) {
  EXPECT_TRUE(ValidUTF8(""));
  // The U+FFFD here is properly encoded, so it must not be taken for a decoding error.
  EXPECT_TRUE(ValidUTF8("a☺😀\uFFFD"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));
  EXPECT_FALSE(ValidUTF8("\xe2\x98"));

  EXPECT_EQ(RuneCount(""), 0u);
  EXPECT_EQ(RuneCount("a☺😀"), 3u);
  EXPECT_EQ(RuneCount("é"), 1u);
  EXPECT_EQ(RuneCount("\xff\xfe"), 2u);
  // A truncated sequence is not one unit: E2 fails for want of a third byte, then 98 fails as a
  // lone continuation byte, which makes two.
  EXPECT_EQ(RuneCount("\xe2\x98"), 2u);

  // A run of invalid bytes becomes one replacement.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b\xe2\x98"
                        "c",
                        "?"),
            "a?b?c");
  // An empty replacement deletes the invalid bytes. The literal is split because b is a hex digit
  // and would extend the \xff escape.
  EXPECT_EQ(ToValidUTF8("a\xff"
                        "b",
                        ""),
            "ab");
  // The encoded U+FFFD is valid and copied as it is, so it does not merge with the invalid byte
  // after it and two remain.
  EXPECT_EQ(ToValidUTF8("\uFFFD\xff", "\uFFFD"), "\uFFFD\uFFFD");
}

TEST(PropertiesTest, Space) {
  // The values below 0x100 are answered by direct comparison and the rest by ICU, so the list
  // reaches both branches.
  for (char32_t r : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x1680}, char32_t{0x2000}, char32_t{0x200A}, char32_t{0x2028},
                     char32_t{0x2029}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_TRUE(IsSpace(r));
  }
  // The first few look blank or have no width but lack the White_Space property. kRuneError must
  // also be false, or trimming would eat invalid bytes.
  for (char32_t r : {U'a', char32_t{0x200B}, char32_t{0x180E}, char32_t{0xFEFF}, kRuneError,
                     char32_t{0x110000}}) {
    SCOPED_TRACE(static_cast<uint32_t>(r));
    EXPECT_FALSE(IsSpace(r));
  }
}

TEST(PropertiesTest, Categories) {
  EXPECT_TRUE(IsLetter(U'a'));
  EXPECT_TRUE(IsLetter(U'é'));
  EXPECT_TRUE(IsLetter(U'日'));
  EXPECT_FALSE(IsLetter(U'1'));
  // A combining accent is a mark, so it is not a letter even though it is written on one.
  EXPECT_FALSE(IsLetter(U'\u0301'));
  EXPECT_TRUE(IsDigit(U'7'));
  EXPECT_TRUE(IsDigit(U'\u0663'));   // ARABIC-INDIC DIGIT THREE
  EXPECT_FALSE(IsDigit(U'\u2167'));  // ROMAN NUMERAL EIGHT is Nl
  EXPECT_TRUE(IsNumber(U'\u2167'));
  EXPECT_TRUE(IsUpper(U'A'));
  EXPECT_TRUE(IsUpper(U'É'));
  EXPECT_FALSE(IsUpper(U'a'));
  // Titlecase is a category of its own, so U+01C5 is neither upper nor lower case.
  EXPECT_FALSE(IsUpper(U'\u01C5'));  // titlecase
  EXPECT_TRUE(IsTitle(U'\u01C5'));
  EXPECT_TRUE(IsLower(U'ß'));
  EXPECT_FALSE(IsLower(U'A'));
  EXPECT_TRUE(IsPunct(U'!'));
  EXPECT_TRUE(IsControl(U'\n'));
  // Past the last code point the category mask is zero, so the answer is false.
  EXPECT_FALSE(IsLetter(char32_t{0x110000}));
}

TEST(CaseTest, SimpleRuneMappings) {
  EXPECT_EQ(ToLowerRune(U'A'), U'a');
  EXPECT_EQ(ToLowerRune(U'À'), U'à');
  EXPECT_EQ(ToUpperRune(U'à'), U'À');
  EXPECT_EQ(ToUpperRune(U'ß'), U'ß');  // no one-rune uppercase
  EXPECT_EQ(ToUpperRune(U'ÿ'), U'\u0178');
  EXPECT_EQ(ToLowerRune(U'\u0130'), U'i');
  EXPECT_EQ(ToUpperRune(U'\u0131'), U'I');
  // Upper-casing goes straight to U+01C4 and passes over the titlecase form U+01C5.
  EXPECT_EQ(ToUpperRune(U'\u01C6'), U'\u01C4');
  EXPECT_EQ(ToLowerRune(U'\u01C5'), U'\u01C6');
  EXPECT_EQ(ToLowerRune(U'1'), U'1');
  EXPECT_EQ(ToLowerRune(char32_t{0x110000}), char32_t{0x110000});
}

TEST(CaseTest, SimpleFoldWalksTheOrbitInAscendingOrder) {
  struct Step {
    char32_t from, to;
  };
  // The steps of an orbit together close its ring, which checks the order and the wrap: U+00B5 to
  // U+039C to U+03BC and back to U+00B5.
  const Step steps[] = {
      {U'A', U'a'},
      {U'a', U'A'},
      {U'K', U'k'},
      {U'k', U'\u212A'},
      {U'\u212A', U'K'},
      {U'S', U's'},
      {U's', U'\u017F'},
      {U'\u017F', U'S'},
      {U'\u00B5', U'\u039C'},
      {U'\u039C', U'\u03BC'},
      {U'\u03BC', U'\u00B5'},
      {U'\u03A3', U'\u03C2'},
      {U'\u03C2', U'\u03C3'},
      {U'\u03C3', U'\u03A3'},
      {U'\u00DF', U'\u1E9E'},
      {U'\u1E9E', U'\u00DF'},
      {U'\u01C4', U'\u01C5'},
      {U'\u01C5', U'\u01C6'},
      {U'\u01C6', U'\u01C4'},
      {U'\U00010400', U'\U00010428'},  // Deseret
      // Runes without case equivalents fold to themselves, even when they
      // have a case mapping outside simple folding.
      {U'1', U'1'},
      {U'\u0130', U'\u0130'},
      {U'\u0131', U'\u0131'},
      {U'日', U'日'},
      {char32_t{0x110000}, char32_t{0x110000}},
  };
  for (const Step& s : steps) {
    // The cast makes the label the number of the code point.
    SCOPED_TRACE(static_cast<uint32_t>(s.from));
    EXPECT_EQ(SimpleFold(s.from), s.to);
  }
}

TEST(CaseTest, ToLowerAndToUpper) {
  EXPECT_EQ(ToLower("ABC def"), "abc def");
  EXPECT_EQ(ToLower("ÀB"), "àb");
  EXPECT_EQ(ToUpper("àb"), "ÀB");
  // One rune maps to one rune, so ß stays instead of becoming SS.
  EXPECT_EQ(ToUpper("straße"), "STRAßE");
  EXPECT_EQ(ToLower("\u0130"), "i");
  EXPECT_EQ(ToLower("ΣΑΣ"), "σασ");  // simple mapping: no final sigma
  // Invalid bytes become U+FFFD.
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\uFFFDb");
  // Each invalid byte gets its own U+FFFD here, unlike ToValidUTF8, which writes one replacement
  // for a whole run.
  EXPECT_EQ(ToUpper("\xe2\x98"
                    "a"),
            "\uFFFD\uFFFDA");
  EXPECT_EQ(ToLower(""), "");
}

TEST(CaseTest, EqualFold) {
  struct FoldCase {
    std::string a, b;
    bool want;
  };
  const FoldCase cases[] = {
      {"Go", "GO", true},
      {"", "", true},
      {"K", "\u212A", true},
      {"k", "\u212A", true},
      {"ſ", "S", true},
      {"é", "É", true},
      {"σ", "ς", true},
      {"Σ", "ς", true},
      {"\u00B5", "\u039C", true},
      {"ß", "\u1E9E", true},
      {"ß", "ss", false},
      {"straße", "STRASSE", false},
      {"i", "\u0130", false},
      {"a", "ab", false},
      {"ab", "a", false},
      {"a", "b", false},
      {"[", "{", false},  // differ by 0x20 but are not letters
      {"CapabilityID", "capabilityid", true},
      {"\xff", "\xfe", true},  // both decode as U+FFFD
  };
  for (const FoldCase& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(EqualFold(c.a, c.b), c.want);
    // EqualFold puts the smaller rune first before it walks the orbit, so swapping the arguments
    // must not change the answer.
    EXPECT_EQ(EqualFold(c.b, c.a), c.want);
  }
}

TEST(TrimTest, TrimSpaceUsesUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t a b \n\r"), "a b");
  EXPECT_EQ(TrimSpace("\u00A0x\u3000"), "x");
  EXPECT_EQ(TrimSpace("\u0085x y\u0085"), "x y");
  EXPECT_EQ(TrimSpace("\u2028\u205Fx"), "x");
  EXPECT_EQ(TrimSpace("\u200Bx"), "\u200Bx");  // zero width space is not white space
  // The spaces lie inside the invalid bytes, which are not white space, so nothing is trimmed from
  // either end.
  EXPECT_EQ(TrimSpace("\xff x \xff"), "\xff x \xff");
  EXPECT_EQ(TrimSpace(" \u00A0 "), "");
  EXPECT_EQ(TrimSpace(""), "");
  // ASCII and multi-byte spaces alternate at both ends, so each loop has to switch between its two
  // branches.
  EXPECT_EQ(TrimSpace("\u00A0 \t\u3000x\u2028\v \u0085"), "x");
  // Each ASCII byte at either end is trimmed exactly when it is white space.
  for (int c = 0; c < 0x80; ++c) {
    // The count-and-character constructor keeps a NUL byte, so c == 0 is tested as a real
    // character.
    const std::string b(1, static_cast<char>(c));
    const std::string t = b + "x" + b;
    EXPECT_EQ(TrimSpace(t), IsSpace(static_cast<char32_t>(c)) ? "x" : t) << c;
  }
}

TEST(TrimTest, FirstNonEmptySkipsBlankTextsAndTrimsTheOneItPicks) {
  // The blank entries are skipped, the no-break space is trimmed off the chosen text, and the
  // later "principal" is ignored.
  EXPECT_EQ(FirstNonEmpty({"", " \t", "\u00A0 member@x \n", "principal"}), "member@x");
  EXPECT_EQ(FirstNonEmpty({"a", "b"}), "a");
  EXPECT_EQ(FirstNonEmpty({" ", "\u3000"}), "");
  EXPECT_EQ(FirstNonEmpty({}), "");
}

TEST(TrimTest, CutsetsPrefixesAndSuffixes) {
  EXPECT_EQ(Trim("xxhixx", "x"), "hi");
  // A cutset is a set of runes, so its order is irrelevant, and the two-byte ¡ is matched whole
  // and not byte by byte.
  EXPECT_EQ(Trim("¡¡hola!!", "!¡"), "hola");
  EXPECT_EQ(Trim("abc", ""), "abc");
  // The left trim already consumes everything, so the right trim starts from an empty view.
  EXPECT_EQ(Trim("aaaa", "a"), "");
  EXPECT_EQ(TrimLeft("xxhixx", "x"), "hixx");
  EXPECT_EQ(TrimRight("xxhixx", "x"), "xxhi");
  EXPECT_EQ(TrimRight("hi☺☺", "☺"), "hi");
  EXPECT_EQ(TrimPrefix("prefix-body", "prefix-"), "body");
  EXPECT_EQ(TrimPrefix("body", "prefix-"), "body");
  EXPECT_EQ(TrimSuffix("file.json", ".json"), "file");
  EXPECT_EQ(TrimSuffix("file.json", ".txt"), "file.json");
  EXPECT_TRUE(HasPrefix("abc", "ab"));
  EXPECT_TRUE(HasPrefix("abc", ""));
  EXPECT_FALSE(HasPrefix("ab", "abc"));
  EXPECT_TRUE(HasSuffix("abc", "bc"));
  EXPECT_FALSE(HasSuffix("c", "bc"));
  EXPECT_TRUE(Contains("abc", "b"));
  // An empty text is found at position 0 of any string.
  EXPECT_TRUE(Contains("abc", ""));
  EXPECT_FALSE(Contains("abc", "d"));
}

TEST(SplitTest, SplitJoinAndFields) {
  EXPECT_THAT(Split("a,b,c", ","), ElementsAre("a", "b", "c"));
  EXPECT_THAT(Split("a,b,", ","), ElementsAre("a", "b", ""));
  EXPECT_THAT(Split("a--b", "--"), ElementsAre("a", "b"));
  EXPECT_THAT(Split("abc", "x"), ElementsAre("abc"));
  // Empty input still gives one empty part when there is a separator; without one, as checked at
  // the end of this group, it gives no parts.
  EXPECT_THAT(Split("", ","), ElementsAre(""));
  EXPECT_THAT(Split("a☺\xff", ""), ElementsAre("a", "☺", "\xff"));
  EXPECT_THAT(Split("", ""), IsEmpty());

  EXPECT_EQ(Join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"x"}, ","), "x");

  // No-break and ideographic spaces separate fields just as ASCII ones do, and leading or trailing
  // space adds no empty field.
  EXPECT_THAT(Fields("  a b\u00A0c\n\u3000d  "), ElementsAre("a", "b", "c", "d"));
  EXPECT_THAT(Fields("one"), ElementsAre("one"));
  EXPECT_THAT(Fields(" \t "), IsEmpty());
  EXPECT_THAT(Fields(""), IsEmpty());
}

TEST(ReplaceTest, RepeatAndReplaceAll) {
  EXPECT_EQ(Repeat("ab", 3), "ababab");
  EXPECT_EQ(Repeat("x", 0), "");
  EXPECT_EQ(ReplaceAll("a.b.c", ".", "-"), "a-b-c");
  // Matches are taken from the left without overlap: the first two letters become b and the third
  // is left.
  EXPECT_EQ(ReplaceAll("aaa", "aa", "b"), "ba");
  EXPECT_EQ(ReplaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(ReplaceAll("a☺", "", "-"), "-a-☺-");
  EXPECT_EQ(ReplaceAll("", "", "-"), "-");
}

}  // namespace
}  // namespace tevu::base::text
