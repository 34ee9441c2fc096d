/*
 * Pins the exact text Sprintf produces for its verbs, flags and misuse, and both the message and
 * the wrapped errors that Errorf produces. The Sprintf tests build tables of got/want rows, so
 * formatting is done while the table is being built, and ExpectAll then compares the rows. The
 * operand types at the top differ in whether they supply String() and TypeName(), which lets the
 * rows show how each combination changes the output. The Errorf tests look beyond the message,
 * using Is, Unwrapped and SameAs to check which error objects are carried, not just equal text.
 */
#include "internal/base/text/format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tevu::base::text {

// Operand types that describe themselves, as the system's own types do.
namespace fmt_test_types {

// Has both String() and TypeName(): %v and %s print "blue", %d prints the underlying 1, and a verb
// that fits neither reports the type, as in "%!f(types.Color=1)".
enum class Color { kRed, kBlue };
std::string String(Color c) { return c == Color::kRed ? "red" : "blue"; }
std::string_view TypeName(const Color&) { return "types.Color"; }

// An enum that supplies neither function. %v falls back to the number, and a misused verb has no
// type name to show, so kHigh under %s gives "%!s(?=2)".
enum Level { kLow = 1, kHigh = 2 };  // no String()

// Has a type name but no String(), so %s is refused as "%!s(policy.Tier=1)" while %v still prints
// 1.
enum class Tier { kOne = 1 };
std::string_view TypeName(const Tier&) { return "policy.Tier"; }

// Supplies String() as a member, where Color and Id use a free function; the rows expect both
// forms to be honoured.
struct Path {
  std::string value;
  std::string String() const { return "path:" + value; }
};
std::string_view TypeName(const Path&) { return "fsutil.Path"; }

// Has String() but no TypeName(), so %v gives "id-7" while %T can only give "?".
struct Id {
  int n;
};
// Stays in the namespace of Id, where argument-dependent lookup can find it; the
// using-declarations further down bring in types and enumerators, not these functions.
std::string String(const Id& id) { return "id-" + std::to_string(id.n); }

}  // namespace fmt_test_types

namespace {

using fmt_test_types::Color;
using fmt_test_types::Id;
using fmt_test_types::kHigh;
using fmt_test_types::kLow;
using fmt_test_types::Path;
using fmt_test_types::Tier;
using ::testing::ElementsAre;

struct Case {
  std::string got;
  std::string want;
};

// EXPECT_EQ does not stop the loop, so one bad row does not hide the rows after it. A failure is
// reported at the comparison in here, not at the row, so the trace adds the zero-based index and
// the wanted text to identify it.
void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + cases[i].want);
    EXPECT_EQ(cases[i].got, cases[i].want);
  }
}

// Width counts the sign, so %06d of -12 is "-00012". With %#08x it counts digits only, and the 0x
// prefix comes on top, making ten characters.
TEST(SprintfTest, IntegerVerbsAndFlags) {
  // A precision sets the least number of digits and turns zero padding off: %08.3d of 7 becomes
  // "007" and is then padded with spaces to eight. Precision 0 with value 0 prints no digits, only
  // padding. The int64 minimum is here because its magnitude does not fit in int64_t.
  ExpectAll({
      {Sprintf("%d", 12345), "12345"},
      {Sprintf("%v", -12345), "-12345"},
      {Sprintf("%+d", 12345), "+12345"},
      {Sprintf("% d|% d", 12, -12), " 12|-12"},
      {Sprintf("%6d|%-6d|", 12, 12), "    12|12    |"},
      {Sprintf("%06d|%06d", 12, -12), "000012|-00012"},
      {Sprintf("%+06d", 12), "+00012"},
      {Sprintf("%-06d|", 12), "12    |"},
      {Sprintf("%.3d|%08.3d", 7, 7), "007|     007"},
      {Sprintf("%.0d|%3.0d|", 0, 0), "|   |"},
      {Sprintf("%x|%X|%#x|%#X", 255, 255, 255, 255), "ff|FF|0xff|0XFF"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%#08x", 255), "0x000000ff"},
      {Sprintf("%o|%#o|%#o|%O", 8, 8, 0, 8), "10|010|0|0o10"},
      {Sprintf("%04o|%04o|%o", 0755, 0644, 0600), "0755|0644|600"},
      {Sprintf("%b|%#b", 5, 5), "101|0b101"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%x", uint8_t{0xAB}), "ab"},
      {Sprintf("%d|%v", 'A', 'A'), "65|65"},  // a char is a byte
      {Sprintf("%#v|%#v", 10, 10u), "10|0xa"},
  });
}

// A char32_t prints as a number under %d and %v and as a character under %c, %q and %U. Width
// counts characters, not bytes: é takes two bytes in UTF-8, yet %3c puts two spaces before it.
TEST(SprintfTest, RunesAsCharactersAndNumbers) {
  // A surrogate or a value beyond U+10FFFF prints as U+FFFD, while U+0378 is a valid but
  // unassigned code point and so keeps its own number in the escape.
  ExpectAll({
      {Sprintf("%c|%c|%c", U'x', U'\u263a', U'\U0001F600'), "x|☺|😀"},
      {Sprintf("%d|%v", U'x', U'x'), "120|120"},
      {Sprintf("%q|%q|%q", U'x', U'\n', U'\''), R"('x'|'\n'|'\'')"},
      {Sprintf("%q|%+q", U'\u263a', U'\u263a'), "'☺'|'\\u263a'"},
      {Sprintf("%q", char32_t{0x0378}), R"('\u0378')"},
      {Sprintf("%c|%q", char32_t{0xD800}, char32_t{0x110000}), "\uFFFD|'\uFFFD'"},
      {Sprintf("%U|%#U|%#U", U'\u263a', U'\u263a', U'\n'), "U+263A|U+263A '☺'|U+000A"},
      {Sprintf("%3c|%-3c|", U'é', U'é'), "  é|é  |"},
  });
}

// nullptr, an empty optional and a null const char* share the <nil> text, and verbs other than %v
// and %T wrap it in a misuse marker. An optional that holds a value formats as that value.
TEST(SprintfTest, BooleansAndNil) {
  ExpectAll({
      {Sprintf("%t|%v|%6t|", true, false, true), "true|false|  true|"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%v|%5v|%T", nullptr, nullptr, nullptr), "<nil>|<nil>|<nil>"},
      {Sprintf("%d|%s", nullptr, nullptr), "%!d(<nil>)|%!s(<nil>)"},
      {Sprintf("%v|%d", std::optional<int>(5), std::optional<int>(5)), "5|5"},
      {Sprintf("%v|%d", std::optional<int>(), std::optional<int>()), "<nil>|%!d(<nil>)"},
      {Sprintf("%s", static_cast<const char*>(nullptr)), "%!s(<nil>)"},
  });
}

// "日本語" is nine bytes but three runes, so a width of 10 adds seven spaces. Precision cuts before
// width pads: %5.1s keeps one rune and adds four spaces. A negative width passed through * means
// left alignment.
TEST(SprintfTest, StringsCountRunesForWidthAndPrecision) {
  std::string s = "abc";
  std::string_view sv = "xyz";
  ExpectAll({
      {Sprintf("%s|%v|%s|%s", s, s, sv, "lit"), "abc|abc|xyz|lit"},
      {Sprintf("%5s|%-5s|", "abc", "abc"), "  abc|abc  |"},
      {Sprintf("%5s|%-5s|", "é", "é"), "    é|é    |"},
      {Sprintf("%-10s|%10s", "日本語", "日本語"), "日本語       |       日本語"},
      {Sprintf("%.2s|%.1s|%.0s|", "abc", "日本", "x"), "ab|日||"},
      {Sprintf("%5.1s|", "日本"), "    日|"},
      {Sprintf("%*s|%-*s|", 4, "a", 4, "b"), "   a|b   |"},
      {Sprintf("%*s|", -4, "a"), "a   |"},
      {Sprintf("%.*s", 2, "abcdef"), "ab"},
  });
}

// Precision counts input bytes, not hex digits, so %.1x of "hi" gives "68". Width applies to the
// finished hex text.
TEST(SprintfTest, HexOfStrings) {
  // The last row passes an explicit length of 2, because building the string from the bare literal
  // would stop at its zero byte.
  ExpectAll({
      {Sprintf("%x|%X", "hello", "hi"), "68656c6c6f|6869"},
      {Sprintf("% x|%#x|%# x", "hi", "hi", "hi"), "68 69|0x6869|0x68 0x69"},
      {Sprintf("%.1x|%6x|%-6x|", "hi", "hi", "hi"), "68|  6869|6869  |"},
      {Sprintf("%x|%5x|", "", ""), "|     |"},
      {Sprintf("%x", std::string("\xff\x00", 2)), "ff00"},
  });
}

// Precision cuts the input before quoting, so %.2q still ends with a closing quote, and width
// counts the quotes. The # flag asks for back quotes and falls back to double quotes when the text
// holds a back quote; it also wins over +, leaving ☺ unescaped.
TEST(SprintfTest, QuoteVerb) {
  ExpectAll({
      {Sprintf("%q", "a\tb\"\x01\xff☺\u00a0"), R"("a\tb\"\x01\xff☺\u00a0")"},
      {Sprintf("%q", "\a\b\f\n\r\t\v\\"), R"("\a\b\f\n\r\t\v\\")"},
      {Sprintf("%q", "\u00ad\u2028\U000E0001"), R"("\u00ad\u2028\U000e0001")"},
      {Sprintf("%+q", "é☺😀"), R"("\u00e9\u263a\U0001f600")"},
      {Sprintf("%#q|%#q", "abc", "a`b"), "`abc`|\"a`b\""},
      {Sprintf("%#+q", "☺"), "`☺`"},
      {Sprintf("%8q|%-8q|", "ab", "ab"), "    \"ab\"|\"ab\"    |"},
      {Sprintf("%.2q", "abc"), R"("ab")"},
      {Sprintf("%#v", "a\n"), R"("a\n")"},
  });
}

// %v prints the fewest digits that identify the value at its own size, so 0.1f is "0.1" and not
// the longer expansion it has as a double. It turns to an exponent from 1e6 upwards and below
// 1e-4: 100000 and 0.0001 stay plain.
TEST(SprintfTest, FloatVerbs) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN and the infinities are never zero padded: %05.1f of infinity gives " +Inf".
  const double inf = std::numeric_limits<double>::infinity();
  // Values such as 2.5, 0.125 and 0.375 are exact in binary, so they are true ties and round to
  // the even digit: "2", "0.12" and "0.38". The %b row reads as 4503599627370496 times 2 to the
  // power -52, which is 1.
  ExpectAll({
      {Sprintf("%v|%v|%v", 1e6, 100000.0, 1.5), "1e+06|100000|1.5"},
      {Sprintf("%v|%v|%v", 1e-5, 0.0001, 123456789.0), "1e-05|0.0001|1.23456789e+08"},
      {Sprintf("%v|%v|%v", 0.1f, 1.0f / 3, 1.0 / 3), "0.1|0.33333334|0.3333333333333333"},
      {Sprintf("%v|%v|%v", -0.0, 0.0, 1e21), "-0|0|1e+21"},
      {Sprintf("%.2f|%.2f|%.2f|%.2f", 3.14159, nan, inf, -inf), "3.14|NaN|+Inf|-Inf"},
      {Sprintf("%v|%v|%v", nan, inf, -inf), "NaN|+Inf|-Inf"},
      {Sprintf("%+f|% f|%5.2f|%05.1f", nan, nan, nan, inf), "+NaN| NaN|  NaN| +Inf"},
      {Sprintf("%f|%F|%.0f|%.1f", 1.0, 1.0, 2.5, 0.25), "1.000000|1.000000|2|0.2"},
      {Sprintf("%.2f|%.2f|%.2f", 0.125, 0.375, -0.0), "0.12|0.38|-0.00"},
      {Sprintf("%8.2f|%-8.2f|%08.2f|%+.2f|% .2f", 3.14159, 3.14159, -3.14159, 3.14159, 3.14159),
       "    3.14|3.14    |-0003.14|+3.14| 3.14"},
      {Sprintf("%e|%E|%.2e", 1234.5678, 1234.5678, 0.0), "1.234568e+03|1.234568E+03|0.00e+00"},
      {Sprintf("%g|%.3g|%G|%.3g", 1234.5678, 1234.5678, 1e-10, 100.0),
       "1234.5678|1.23e+03|1E-10|100"},
      {Sprintf("%#g|%#.0f|%#.3g|%#e", 1.0, 1.0, 2.0, 1.0), "1.00000|1.|2.00|1.000000e+00"},
      {Sprintf("%x|%X|%b", 1.0, -0.5, 1.0), "0x1p+00|-0X1P-01|4503599627370496p-52"},
      {Sprintf("%.3v|%10.3v|", 3.14159, 3.14159), "3.14|      3.14|"},
      {Sprintf("%d", 1.5), "%!d(float64=1.5)"},
      {Sprintf("%s", 0.1f), "%!s(float32=0.1)"},
  });
}

// Flags, width and misuse markers apply to the elements, not to the list: %3v of {1, 2} gives "[
// 1   2]", and a wrong verb is reported inside the brackets. The map row lists b first but expects
// a first, since std::map iterates in key order.
TEST(SprintfTest, ListsPrintEachElementWithTheVerb) {
  std::vector<std::string> abc = {"a", "b", "c"};
  ExpectAll({
      {Sprintf("%v|%s", abc, abc), "[a b c]|[a b c]"},
      {Sprintf("%q", abc), R"(["a" "b" "c"])"},
      {Sprintf("%v|%d|%x", std::vector<int>{1, 2}, std::vector<int>{1, 2},
               std::vector<int>{255, 16}),
       "[1 2]|[1 2]|[ff 10]"},
      {Sprintf("%3v", std::vector<int>{1, 2}), "[  1   2]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]"},
      {Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
      {Sprintf("%v", std::vector<double>{1e6, 0.5}), "[1e+06 0.5]"},
      {Sprintf("%v", std::vector<Color>{Color::kRed, Color::kBlue}), "[red blue]"},
      {Sprintf("%#v", abc), R"([]string{"a", "b", "c"})"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%#v", std::map<std::string, int>{{"a", 1}}), R"(map[string]int{"a":1})"},
  });
}

// A vector of uint8_t is one piece of text for %s, %q and %x, so %x gives "6869" without brackets,
// whereas a vector of int gives "[ff 10]". Under %v and %d it is a list of numbers.
TEST(SprintfTest, ByteListsPrintAsTextForStringVerbs) {
  std::vector<uint8_t> hi = {'h', 'i'};
  ExpectAll({
      {Sprintf("%s|%q|%x|%X", hi, hi, hi, hi), "hi|\"hi\"|6869|6869"},
      {Sprintf("%v|%d", hi, hi), "[104 105]|[104 105]"},
      {Sprintf("%T", hi), "[]uint8"},
  });
}

// %x on a type with String() encodes its text: "blue" becomes 626c7565. %d reaches the number
// behind an enum, but Path has none, so the marker shows its String() text instead.
TEST(SprintfTest, EnumsAndStringers) {
  ExpectAll({
      {Sprintf("%v|%s|%d", Color::kBlue, Color::kBlue, Color::kBlue), "blue|blue|1"},
      {Sprintf("%q|%x|%6v|", Color::kBlue, Color::kBlue, Color::kRed), "\"blue\"|626c7565|   red|"},
      {Sprintf("%f", Color::kBlue), "%!f(types.Color=1)"},
      {Sprintf("%v|%d|%03d", kHigh, kHigh, kLow), "2|2|001"},
      {Sprintf("%s", kHigh), "%!s(?=2)"},
      {Sprintf("%s|%v", Tier::kOne, Tier::kOne), "%!s(policy.Tier=1)|1"},
      {Sprintf("%v|%s|%q", Path{"a"}, Path{"a"}, Path{"a"}), "path:a|path:a|\"path:a\""},
      {Sprintf("%-8s|", Path{"a"}), "path:a  |"},
      {Sprintf("%d", Path{"a"}), "%!d(fsutil.Path=path:a)"},
      {Sprintf("%v|%T", Id{7}, Id{7}), "id-7|?"},
      {Sprintf("%v", std::optional<Path>(Path{"b"})), "path:b"},
  });
}

// The name comes from the static type, so an empty vector still reports its element type. The
// three string forms share the name "string", and char32_t is reported as int32.
TEST(SprintfTest, TypeNames) {
  ExpectAll({
      {Sprintf("%T|%T|%T", std::string("a"), "a", std::string_view("a")), "string|string|string"},
      {Sprintf("%T|%T|%T|%T", 1, int64_t{1}, uint8_t{1}, uint64_t{1}), "int|int64|uint8|uint64"},
      {Sprintf("%T|%T|%T", 1.5, 1.5f, true), "float64|float32|bool"},
      {Sprintf("%T|%T", std::vector<std::string>{}, std::vector<int>{1}), "[]string|[]int"},
      {Sprintf("%T", std::map<std::string, int>{}), "map[string]int"},
      {Sprintf("%T", Error::New("x")), "*errors.errorString"},
      {Sprintf("%T|%T|%T", Color::kRed, Path{}, U'x'), "types.Color|fsutil.Path|int32"},
      {Sprintf("%T", std::vector<Path>{Path{}}), "[]fsutil.Path"},
      {Sprintf("%8T|%-5T|", 1, true), "     int|bool |"},
  });
}

// Sprintf does not accept %w, so the whole error lands in a misuse marker. %d is instead applied
// to the message inside the error, which puts the marker within the braces.
TEST(SprintfTest, ErrorOperandsPrintTheirMessage) {
  Error err = Error::New("disk full");
  ExpectAll({
      {Sprintf("%v|%s|%q", err, err, err), "disk full|disk full|\"disk full\""},
      {Sprintf("%12v|", err), "   disk full|"},
      {Sprintf("%d", err), "&{%!d(string=disk full)}"},
      {Sprintf("%w", err), "%!w(*errors.errorString=&{disk full})"},
      {Sprintf("%#v", err), R"(&errors.errorString{s:"disk full"})"},
      {Sprintf("%v", std::vector<Error>{err, Error::New("b")}), "[disk full b]"},
  });
}

// Misuse never throws here; it leaves a marker in the output and formatting goes on. A bad *
// operand is still consumed, so "%*d" with "x" and 42 prints the marker and then 42. In "%5d" of
// "x" the width pads the value inside the marker. "%%" and "%5%" use up no operand.
TEST(SprintfTest, MisuseIsWrittenIntoTheText) {
  ExpectAll({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%5d", "x"), "%!d(string=    x)"},
      {Sprintf("%z", 1), "%!z(int=1)"},
      {Sprintf("%ä", 1), "%!ä(int=1)"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Sprintf("%d %d", 1), "1 %!d(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("x", 1, "a"), "x%!(EXTRA int=1, string=a)"},
      {Sprintf("x", nullptr, Error::New("e")), "x%!(EXTRA <nil>, *errors.errorString=e)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("abc%-"), "abc%!(NOVERB)"},
      {Sprintf("%d %%|%5%", 5), "5 %|%"},
      {Sprintf("%*d", "x", 42), "%!(BADWIDTH)42"},
      {Sprintf("%.*d", "x", 42), "%!(BADPREC)42"},
      {Sprintf("%*d", 10000000, 1), "%!(BADWIDTH)1"},
      {Sprintf("%!", 1), "%!!(int=1)"},
      {Sprintf("no verbs"), "no verbs"},
  });
}

// A verb without an index continues after the last one used, so "%[1]d %d" prints operands 1 and
// 2. In "%[1]*d" the index picks the width, 3, and the value is the next operand, 4.
TEST(SprintfTest, ExplicitOperandIndexes) {
  ExpectAll({
      {Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {Sprintf("%[1]d %d", 1, 2), "1 2"},
      {Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {Sprintf("%[0]d|%[x]d", 1), "%!d(BADINDEX)|%!d(BADINDEX)"},
      {Sprintf("%[1]*d", 3, 4), "  4"},
      {Sprintf("%d %[1]d", 1, 2), "1 1"},  // reordered: unused operands are not reported
  });
}

TEST(ErrorfTest, WrapsEveryPercentWOperandInOrder) {
  Error uncertain = Error::New("append uncertain");
  Error cause = Error::New("no space left on device");
  Error other = Error::New("other");
  Error err = Errorf("%w: write %s: %w", uncertain, "/data/log", cause);
  EXPECT_EQ(err.Message(), "append uncertain: write /data/log: no space left on device");
  EXPECT_TRUE(Is(err, uncertain));
  EXPECT_TRUE(Is(err, cause));
  EXPECT_FALSE(Is(err, other));
  // An assertion, because the two lines below index the list and must not run if it is shorter.
  ASSERT_EQ(err.Unwrapped().size(), 2u);
  EXPECT_TRUE(err.Unwrapped()[0].SameAs(uncertain));
  EXPECT_TRUE(err.Unwrapped()[1].SameAs(cause));

  // Wrapping reaches through several levels.
  Error outer = Errorf("commit: %w", err);
  EXPECT_TRUE(Is(outer, cause));
  EXPECT_EQ(outer.Message(), "commit: append uncertain: write /data/log: no space left on device");
}

TEST(ErrorfTest, OnlyPercentWWraps) {
  Error cause = Error::New("boom");
  // %v copies the text of the cause but keeps no link to it, so Is cannot find it.
  Error shown = Errorf("failed: %v", cause);
  EXPECT_EQ(shown.Message(), "failed: boom");
  EXPECT_FALSE(Is(shown, cause));
  EXPECT_TRUE(shown.Unwrapped().empty());

  Error plain = Errorf("count %d", 3);
  EXPECT_EQ(plain.Message(), "count 3");
  EXPECT_FALSE(plain.SameAs(Errorf("count %d", 3)));  // every call is a new identity

  // Only an error operand can be wrapped. The 5 leaves a marker in the message and the list of
  // wrapped errors stays empty.
  Error not_error = Errorf("bad: %w", 5);
  EXPECT_EQ(not_error.Message(), "bad: %!w(int=5)");
  EXPECT_TRUE(not_error.Unwrapped().empty());

  Error nil_error = Errorf("bad: %w", std::optional<Error>());
  EXPECT_EQ(nil_error.Message(), "bad: %!w(<nil>)");
}

TEST(ErrorfTest, ReorderedOperandsWrapOnceInOperandOrder) {
  Error a = Error::New("a");
  Error b = Error::New("b");
  // The message follows the order of the verbs, while the wrapped list follows the order of the
  // operands and holds b once although it is printed twice.
  Error err = Errorf("%[2]w %[1]w %[2]w", a, b);
  EXPECT_EQ(err.Message(), "b a b");
  ASSERT_EQ(err.Unwrapped().size(), 2u);
  EXPECT_TRUE(err.Unwrapped()[0].SameAs(a));
  EXPECT_TRUE(err.Unwrapped()[1].SameAs(b));
}

TEST(ErrorfTest, MissingOperandIsNotWrapped) {
  // The second %w has no operand, so it adds a marker to the message and nothing to the wrapped
  // list.
  Error err = Errorf("%w %w", Error::New("only"));
  EXPECT_EQ(err.Message(), "only %!w(MISSING)");
  EXPECT_EQ(err.Unwrapped().size(), 1u);
}

}  // namespace
}  // namespace tevu::base::text
