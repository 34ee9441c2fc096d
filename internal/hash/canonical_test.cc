/*
 * Compares canonical text and digests for the kinds of value the hash functions take. Scalars and
 * generic lists or maps are written directly, while records and typed lists are first encoded as
 * JSON and that text is then rewritten, which is why the same time or float can come out
 * differently on the two routes. The legacy tests repeat parts of this with numbers read as
 * floats. Helpers turn errors into bracketed text so that failures are compared like results. The
 * last tests run the deepest accepted nesting on the main thread and on a started one.
 */
#include "internal/hash/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/hash/logid.h"

namespace tevu::hash {
namespace {

namespace json = base::json;
using base::Result;

std::string Canon(const Generic& v) {
  Result<std::string> r = CanonicalJSON(v);
  if (!r) return "<" + r.error().Message() + ">";
  return *r;
}

std::string LegacyCanon(const Generic& v) {
  Result<std::string> r = LegacyCanonicalJSON(v);
  if (!r) return "<" + r.error().Message() + ">";
  return *r;
}

// Dereferences the parse result directly, so the text must be a valid RFC 3339 time.
base::Time At(std::string_view text) { return *base::Parse(base::kRFC3339, text); }

// Covers a string, a float, a time and a number kept as text. The declared order differs from the
// sorted key order, so the expected texts also show the sorting.
struct Sample {
  std::string name;
  double ratio = 0;
  base::Time at;
  json::Number amount;
};

// The unnamed pointer only selects this overload by type. The codec is built on the first call and
// shared afterwards.
const json::RecordCodec<Sample>& JsonCodec(const Sample*) {
  static const json::RecordCodec<Sample> codec("test.Sample", {
                                                                  {"name", &Sample::name},
                                                                  {"ratio", &Sample::ratio},
                                                                  {"at", &Sample::at},
                                                                  {"amount", &Sample::amount},
                                                              });
  return codec;
}

TEST(CanonicalTest, TheThirtyByteExample) {
  // The keys are given as b, a and must come out as a, b.
  const std::string c = Canon(GenericMap{{"b", 1.5}, {"a", GenericList{true, nullptr, "ok"}}});
  EXPECT_EQ(c, R"({"a":[true,null,"ok"],"b":1.5})");
  EXPECT_EQ(c.size(), 30u);
  EXPECT_EQ(*HashObject(GenericMap{{"b", 1.5}, {"a", GenericList{true, nullptr, "ok"}}}),
            "6611d7332327248ce3a03c55f7fbfed92392f1d6e3a4de764933514e14d62df2");
}

TEST(CanonicalTest, EmptyValues) {
  EXPECT_EQ(Canon(nullptr), "null");
  EXPECT_EQ(Canon(Generic()), "null");
  EXPECT_EQ(Canon(GenericList{}), "[]");
  EXPECT_EQ(Canon(GenericMap{}), "{}");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(CanonicalTest, ScalarsDirectly) {
  EXPECT_EQ(Canon(true), "true");
  // An int8_t is a character type in C++, so this guards against writing it as a character.
  EXPECT_EQ(Canon(int8_t{-128}), "-128");
  EXPECT_EQ(Canon(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  // This value and the minimum above lie far outside the range where doubles hold every integer,
  // so the exact digits show that integers are not written through a float.
  EXPECT_EQ(Canon(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Canon(3.0), "3");
  EXPECT_EQ(Canon(-0.0), "0");
  EXPECT_EQ(Canon(1e21), "1000000000000000000000");
  // The float is widened to a double first, which exposes the digits beyond its own shortest form.
  EXPECT_EQ(Canon(0.1f), "0.10000000149011612");
  EXPECT_EQ(Canon(std::numeric_limits<double>::quiet_NaN()),
            "<hash: non-finite float cannot be canonicalised>");
  EXPECT_EQ(Canon(json::Number{"-0.50"}), "-0.5");
  EXPECT_EQ(Canon(json::Number{"1e100001"}),
            R"(<hash: JSON number "1e100001" exponent exceeds 100000>)");
}

TEST(CanonicalTest, StringEscapes) {
  EXPECT_EQ(Canon("<>&\xe2\x80\xa8\t\x01"), R"("\u003c\u003e\u0026\u2028\t\u0001")");
  // The byte 0xff is not valid UTF-8 and is replaced by U+FFFD.
  EXPECT_EQ(Canon("a\xffz"), "\"a\xef\xbf\xbdz\"");
  // Slash, non-ASCII letters and 0x7f stay as they are.
  EXPECT_EQ(Canon("/\xc3\xa9\x7f"), "\"/\xc3\xa9\x7f\"");
  EXPECT_EQ(Canon(std::string_view("\"\\\b\f\n\r\x1f", 7)), R"("\"\\\b\f\n\r\u001f")");
}

TEST(CanonicalTest, KeysSortByTheirUnescapedBytes) {
  // Byte order puts B (0x42) before _ (0x5f) before a (0x61).
  EXPECT_EQ(Canon(GenericMap{{"a", 1}, {"_", 2}, {"B", 3}}), R"({"B":3,"_":2,"a":1})");
  // Unescaped, < (0x3c) sorts before = (0x3d). Sorting the escaped text would reverse them, as a
  // backslash is 0x5c.
  EXPECT_EQ(Canon(GenericMap{{"a=", 1}, {"a<", 2}}), R"({"a\u003c":2,"a=":1})");
  // "&" (0x26) sorts before "'" (0x27) although its escape begins with a backslash.
  EXPECT_EQ(Canon(GenericMap{{"'", 1}, {"&", 2}}), R"({"\u0026":2,"'":1})");
  // U+FFFD (EF BF BD) before U+1F600 (F0 9F 98 80): byte order, not UTF-16 order.
  EXPECT_EQ(Canon(GenericMap{{"\xf0\x9f\x98\x80", 1}, {"\xef\xbf\xbd", 2}}),
            "{\"\xef\xbf\xbd\":2,\"\xf0\x9f\x98\x80\":1}");
  // The same rule for objects read from text, whatever their member order.
  Result<json::Value> one = json::ParseOne(R"({"b":{"y":1,"x":[2]},"a":"\u00e9","_":null})");
  // The same object as above with its members reordered and the escaped letter written out, so
  // text and digest must both agree.
  Result<json::Value> two = json::ParseOne(R"({"_":null,"a":"é","b":{"x":[2],"y":1}})");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*CanonicalJSON(*one), "{\"_\":null,\"a\":\"\xc3\xa9\",\"b\":{\"x\":[2],\"y\":1}}");
  EXPECT_EQ(*CanonicalJSON(*one), *CanonicalJSON(*two));
  EXPECT_EQ(*HashObject(*one), *HashObject(*two));
}

TEST(CanonicalTest, TimesDirectlyAreWrittenInUTC) {
  // Two hours are taken off for the +02:00 offset, so 03:04:05 becomes 01:04:05Z.
  EXPECT_EQ(Canon(At("2026-01-02T03:04:05+02:00")), R"("2026-01-02T01:04:05Z")");
  EXPECT_EQ(Canon(At("2026-01-02T12:00:00.5Z")), R"("2026-01-02T12:00:00.5Z")");
  EXPECT_EQ(Canon(At("2026-01-02T12:00:00.000000001-00:30")),
            R"("2026-01-02T12:30:00.000000001Z")");
  EXPECT_EQ(Canon(base::Time()), R"("0001-01-01T00:00:00Z")");
  EXPECT_EQ(Canon(GenericList{At("2026-01-02T03:04:05+02:00")}), R"(["2026-01-02T01:04:05Z"])");
  EXPECT_EQ(Canon(GenericMap{{"t", At("2026-01-02T03:04:05-01:00")}}),
            R"({"t":"2026-01-02T04:04:05Z"})");
}

TEST(CanonicalTest, RecordsGoThroughTheirOrdinaryEncoding) {
  // The record's time keeps its +02:00 offset because it is already a string when the canonical
  // form is written. Its fraction .120 was shortened to .12 by then, whereas the amount 1.50 is
  // still a number and becomes 1.5.
  Sample s{"<x>", 0.1, At("2026-01-02T03:04:05.120+02:00"), json::Number{"1.50"}};
  EXPECT_EQ(
      Canon(s),
      R"({"amount":1.5,"at":"2026-01-02T03:04:05.12+02:00","name":"\u003cx\u003e","ratio":0.1})");
  EXPECT_EQ(*HashObject(s), SHA256Hex(*CanonicalJSON(s)));
  // Typed lists too: a float keeps its encoder form, a time its offset.
  EXPECT_EQ(Canon(std::vector<float>{0.1f}), "[0.1]");
  // The typed list above is encoded with the float's shortest form, 0.1, while a generic list
  // widens its element to a double.
  EXPECT_EQ(Canon(GenericList{0.1f}), "[0.10000000149011612]");
  EXPECT_EQ(Canon(base::List<base::Time>{At("2026-01-02T03:04:05+02:00")}),
            R"(["2026-01-02T03:04:05+02:00"])");
  // A default-constructed typed list is null, unlike the empty GenericList, which is [].
  EXPECT_EQ(Canon(base::List<int>()), "null");
  EXPECT_EQ(Canon(std::optional<int>()), "null");
  // The first 16 characters reach into the nested record and show that its own keys are sorted
  // too, with amount first.
  EXPECT_EQ(Canon(GenericMap{{"rec", s}, {"n", 1}}).substr(0, 16), R"({"n":1,"rec":{"a)");
}

TEST(CanonicalTest, UnencodableRecordsAreRefusedNamingTheType) {
  Sample nan;
  // JSON has no infinity, so the encoder fails and the error carries the name given to the codec.
  nan.ratio = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Canon(nan), "<hash: unsupported type test.Sample: json: unsupported value: +Inf>");
  TreeHead far;
  // The first second of the year 10000 in UTC, just outside the range the message names.
  far.signed_at = base::Time::Unix(253402300800, 0);
  EXPECT_EQ(Canon(far),
            "<hash: unsupported type hash.TreeHead: json: error calling MarshalJSON for type "
            "time.Time: Time.MarshalJSON: year outside of range [0,9999]>");
  Sample bad_number;
  // The record encodes without trouble and its number is refused only when the text is rewritten,
  // so the message names no type.
  bad_number.amount = json::Number{"1e100001"};
  EXPECT_EQ(Canon(bad_number), R"(<hash: JSON number "1e100001" exponent exceeds 100000>)");
}

TEST(CanonicalTest, RawValues) {
  struct Case {
    std::string_view raw;
    std::string_view out;
  };
  // After the first value only whitespace may follow. A complete second value, a malformed one and
  // a truncated one each have their own message, and input without any value reports EOF.
  const Case cases[] = {
      {" \n[1.0, {\"b\":1,\"a\":\"<\"}] \t", R"([1,{"a":"\u003c","b":1}])"},
      {"\"\xff\"", "\"\xef\xbf\xbd\""},
      {"1 2", "<hash: trailing JSON after the first value>"},
      {"{} {}", "<hash: trailing JSON after the first value>"},
      {"1 x",
       "<hash: trailing JSON after the first value: invalid character at offset 1 looking for "
       "beginning of value>"},
      {"1 [", "<hash: trailing JSON after the first value: unexpected EOF>"},
      {"", "<hash: raw message is not valid JSON: EOF>"},
      {"  ", "<hash: raw message is not valid JSON: EOF>"},
      {"[1", "<hash: raw message is not valid JSON: unexpected EOF>"},
      {"{]",
       "<hash: raw message is not valid JSON: invalid character at offset 1 looking for beginning "
       "of object key string>"},
      {"1e100001", R"(<hash: JSON number "1e100001" exponent exceeds 100000>)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Canon(json::Raw{std::string(c.raw)}), c.out) << c.raw;
  }
}

TEST(CanonicalTest, LegacyFormReadsNumbersAsFloats) {
  EXPECT_EQ(LegacyCanon(json::Number{"0.1"}), "0.1");
  EXPECT_EQ(LegacyCanon(json::Number{"123456789012345678"}), "123456789012345680");
  EXPECT_EQ(Canon(json::Number{"123456789012345678"}), "123456789012345678");
  EXPECT_EQ(LegacyCanon(json::Number{""}), "<hash: empty JSON number>");
  EXPECT_EQ(
      LegacyCanon(json::Number{"1e400"}),
      R"(<hash: JSON number "1e400": strconv.ParseFloat: parsing "1e400": value out of range>)");
  EXPECT_EQ(LegacyCanon(json::Raw{"[1.10, 1e2]"}), "[1.1,100]");
  // Two numbers are out of range and the error names the first.
  EXPECT_EQ(LegacyCanon(json::Raw{"[1, 1e400, 1e500]"}),
            "<hash: raw message is not valid JSON: json: cannot unmarshal number 1e400 into Go "
            "value of type float64>");
  // The legacy form reads the text as one whole document, so the same input gives a different
  // message from the canonical form.
  EXPECT_EQ(
      LegacyCanon(json::Raw{"1 2"}),
      "<hash: raw message is not valid JSON: invalid character at offset 2 after top-level value>");
  EXPECT_EQ(LegacyCanon(json::Raw{""}),
            "<hash: raw message is not valid JSON: unexpected end of JSON input>");
  EXPECT_EQ(LegacyCanon(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // Written directly, as above, the integer stays exact. Inside a typed list it is encoded and
  // read back as a float, which rounds it to 2^64, and the shortest digits of that are padded with
  // zeros.
  EXPECT_EQ(LegacyCanon(std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}),
            "[18446744073709552000]");
  Sample s{"x", 0.25, base::Time(), json::Number{"1e400"}};
  // The number fails while the record's encoded text is read back, so the message lacks the
  // "hash:" prefix that a Number passed directly gets.
  EXPECT_EQ(LegacyCanon(s), "<json: cannot unmarshal number 1e400 into Go value of type float64>");
  Result<json::Value> v = json::ParseOne(R"({"b":2.50,"a":[1e2]})");
  EXPECT_EQ(*LegacyCanonicalJSON(*v), R"({"a":[100],"b":2.5})");
  EXPECT_EQ(*LegacyHashObject(*v), SHA256Hex(R"({"a":[100],"b":2.5})"));
  EXPECT_EQ(*LegacyHashObject(GenericList{1}), SHA256Hex("[1]"));
}

TEST(CanonicalTest, AppendCanonicalTextRewritesEncodedJson) {
  // Existing content shows that the text is appended, and that the failing call further down
  // leaves the string as it was.
  std::string out = "x";
  ASSERT_TRUE(AppendCanonicalText(out, R"({"b":1.0,"a":null})"));
  EXPECT_EQ(out, R"(x{"a":null,"b":1})");
  EXPECT_FALSE(AppendCanonicalText(out, "1 2"));
  EXPECT_EQ(out, R"(x{"a":null,"b":1})");
}

}  // namespace
}  // namespace tevu::hash

namespace tevu::hash {
namespace {

// Parses, copies, compares and writes the deepest nesting the reader
// accepts: each step recurses once per level.
void WriteDeepNesting() {
  // The innermost array is empty and there is no whitespace, so this text is already its own
  // canonical form and serves as every expected result.
  const std::string deep = std::string(base::json::kMaxNestingDepth, '[') +
                           std::string(base::json::kMaxNestingDepth, ']');
  Result<base::json::Value> v = base::json::ParseOne(deep);
  // A fatal assertion returns from the enclosing function without a value, so this helper has to
  // return void.
  ASSERT_TRUE(v);
  EXPECT_EQ(base::json::Write(*v), deep);
  EXPECT_EQ(*CanonicalJSON(*v), deep);
  base::json::Value copy = *v;
  EXPECT_TRUE(copy == *v);
  EXPECT_EQ(*CanonicalJSON(base::json::Raw{deep}), deep);
  EXPECT_EQ(*LegacyCanonicalJSON(copy), deep);
}

TEST(CanonicalTest, DeepNestingIsWrittenWithinTheStack) { WriteDeepNesting(); }

// A started thread gets the stack reserve its platform gives threads by
// default (on Windows the executable's own reserve), which must hold the
// same depth as the main thread's.
TEST(CanonicalTest, DeepNestingIsWrittenWithinAStartedThreadsStack) {
  std::thread t(WriteDeepNesting);
  // The join is required, as destroying a joinable std::thread ends the program.
  t.join();
}

}  // namespace
}  // namespace tevu::hash
