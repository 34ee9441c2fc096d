/*
 * Pins down the JSON codec by encoding and decoding small record types and comparing the exact
 * text, values and error messages. Record types pair with a JsonCodec overload that holds a static
 * table of keys and member pointers; the codec templates work from the value's type, so the tests
 * pass plain values and texts. Helpers turn a result into a string, with "<ok>" or the failure's
 * message, so one comparison covers success and failure alike. Several tests run two routes over
 * the same input, such as a direct decode against a fully parsed tree or a large decode against a
 * plain one, and require equal outcomes. Expected texts depend on table order, so a changed table
 * changes the literals too.
 */
#include "internal/base/json/codec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <sstream>
#include <string>

#include "internal/base/json/decode_error.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/floats.h"

namespace tevu::codec_test {

namespace json = base::json;
using base::Bytes;
using base::Duration;
using base::List;
using base::Map;
using base::Result;
using base::Time;

// The int8_t base sets the range a decode accepts and the type a refusal names: 2 reads as kR2,
// while 128 is refused as "type int8". It is written as a number, not as a name.
enum class Tier : int8_t { kR0, kR1, kR2 };

// Tests build this positionally, as in Scope{"n", 5}, so the order of the two members matters as
// well as their types.
struct Scope {
  std::string name;
  int64_t limit = 0;
  friend bool operator==(const Scope&, const Scope&) = default;
};

// The unnamed pointer is not read; its type alone selects the overload. The table is built on the
// first call and lives until the program ends, so returning a reference is sound. The name
// "test.Scope" shows up in messages, whole in "of type test.Scope" and cut to "Scope" in "struct
// field Scope.nested.limit".
const json::RecordCodec<Scope>& JsonCodec(const Scope*) {
  static const json::RecordCodec<Scope> codec("test.Scope", {
                                                                {"name", &Scope::name},
                                                                {"limit", &Scope::limit},
                                                            });
  return codec;
}

// One member for each kind of value the codec must handle. The defaulted equality covers all of
// them, so a round-trip check notices a difference in any member.
struct Grant {
  std::string id;
  List<std::string> scopes;
  // Unset is written as null, which keeps it apart from a stored 0.
  std::optional<int64_t> ttl;
  Time issued_at;
  Tier tier = Tier::kR0;
  Duration window;
  Bytes signature;
  // Holds JSON text as it stands. Empty bytes are written as null, but null is read back as the
  // four bytes "null", so the two states are not equal after a round trip.
  json::Raw extra;
  Map<std::string, int64_t> limits;
  List<Scope> nested;
  double ratio = 0;
  float weight = 0;
  bool active = false;
  // Treated as a number from 0 to 255, not as a character: 300 and -1 are refused as out of range
  // for uint8.
  uint8_t small = 0;
  json::Value meta;
  std::optional<Scope> primary;
  friend bool operator==(const Grant&, const Grant&) = default;
};

// Rows are written in this order, which kFullGrantJson and the zero-record literal spell out. A
// new row needs both literals extended, and the canonical one too, where the keys stand sorted.
const json::RecordCodec<Grant>& JsonCodec(const Grant*) {
  static const json::RecordCodec<Grant> codec("test.Grant", {
                                                                {"id", &Grant::id},
                                                                {"scopes", &Grant::scopes},
                                                                {"ttl", &Grant::ttl},
                                                                {"issued_at", &Grant::issued_at},
                                                                {"tier", &Grant::tier},
                                                                {"window", &Grant::window},
                                                                {"signature", &Grant::signature},
                                                                {"extra", &Grant::extra},
                                                                {"limits", &Grant::limits},
                                                                {"nested", &Grant::nested},
                                                                {"ratio", &Grant::ratio},
                                                                {"weight", &Grant::weight},
                                                                {"active", &Grant::active},
                                                                {"small", &Grant::small},
                                                                {"meta", &Grant::meta},
                                                                {"primary", &Grant::primary},
                                                            });
  return codec;
}

// Every kind under kOmitEmpty.
struct Sparse {
  std::string s;
  int32_t i = 0;
  uint64_t u = 0;
  double d = 0;
  bool b = false;
  List<int> list;
  Map<std::string, int> map;
  // Empty here means unset: an optional that holds "" is still written.
  std::optional<std::string> opt;
  Bytes bytes;
  json::Raw raw;
  json::Value value;
  Duration dur;
  Tier tier = Tier::kR0;
  // This member and rec below are written even under kOmitEmpty, since neither a zero time nor a
  // zero record counts as empty.
  Time at;
  Scope rec;
};

// All rows carry the flag, so what is left when a default Sparse is encoded shows which kinds
// ignore it.
const json::RecordCodec<Sparse>& JsonCodec(const Sparse*) {
  using json::kOmitEmpty;
  static const json::RecordCodec<Sparse> codec("test.Sparse",
                                               {
                                                   {"s", &Sparse::s, kOmitEmpty},
                                                   {"i", &Sparse::i, kOmitEmpty},
                                                   {"u", &Sparse::u, kOmitEmpty},
                                                   {"d", &Sparse::d, kOmitEmpty},
                                                   {"b", &Sparse::b, kOmitEmpty},
                                                   {"list", &Sparse::list, kOmitEmpty},
                                                   {"map", &Sparse::map, kOmitEmpty},
                                                   {"opt", &Sparse::opt, kOmitEmpty},
                                                   {"bytes", &Sparse::bytes, kOmitEmpty},
                                                   {"raw", &Sparse::raw, kOmitEmpty},
                                                   {"value", &Sparse::value, kOmitEmpty},
                                                   {"dur", &Sparse::dur, kOmitEmpty},
                                                   {"tier", &Sparse::tier, kOmitEmpty},
                                                   {"at", &Sparse::at, kOmitEmpty},
                                                   {"rec", &Sparse::rec, kOmitEmpty},
                                               });
  return codec;
}

// A text enumeration with a form of its own, and a field with its own form.
enum class Role { kViewer, kAdmin };

// Only kAdmin gives "admin"; another value falls through to "viewer".
Result<json::Value> EncodeRole(const Role& r) {
  return json::Value::FromString(r == Role::kAdmin ? "admin" : "viewer");
}
// The match is exact, letter case included, and r is assigned only on a known word, so a refused
// value leaves the caller's role as it was. A null would be refused here as a wrong type; the
// custom-forms test expects null to be accepted, so it has to be handled before this function is
// reached.
Result<void> DecodeRole(const json::Value& v, Role& r) {
  if (!v.is_string()) return json::ErrWrongType();
  if (v.string_value() == "admin") {
    r = Role::kAdmin;
  } else if (v.string_value() == "viewer") {
    r = Role::kViewer;
  } else {
    return base::Error::New("unknown role " + v.string_value());
  }
  return base::Ok();
}

// A TypeCodec gives the type one form wherever it appears, including inside List<Role>, whose type
// name becomes "[]types.Role".
const json::TypeCodec<Role>& JsonCodec(const Role*) {
  static const json::TypeCodec<Role> codec{"types.Role", &EncodeRole, &DecodeRole};
  return codec;
}

// Writes whole units, a dot and two digits of cents. For 1205, 1205 / 100 is 12 and 1205 % 100 is
// 5, which is below 10 and gets a leading zero, giving "12.05"; 1234 gives "12.34".
Result<json::Value> EncodeCents(const int64_t& cents) {
  return json::Value::FromString(std::to_string(cents / 100) + "." + (cents % 100 < 10 ? "0" : "") +
                                 std::to_string(cents % 100));
}
// Reverses EncodeCents: "12.05" splits at the dot into 12 and "05", and 12 * 100 + 5 gives 1205.
Result<void> DecodeCents(const json::Value& v, int64_t& cents) {
  if (!v.is_string()) return json::ErrWrongType();
  const std::string& s = v.string_value();
  const size_t dot = s.find('.');
  // This has to come before the split. With npos, dot + 1 would wrap to 0 and the whole text would
  // be read once as units and once more as cents.
  if (dot == std::string::npos) return base::Error::New("bad amount");
  cents = std::stoll(s.substr(0, dot)) * 100 + std::stoll(s.substr(dot + 1));
  return base::Ok();
}

struct Account {
  Role role = Role::kViewer;
  List<Role> extra_roles;
  int64_t cents = 0;
  friend bool operator==(const Account&, const Account&) = default;
};

// The custom form belongs to the "amount" row alone, so other int64_t fields keep their number
// form. A value of the wrong kind is still reported against the member's own type, int64, and the
// key, not the member name, appears in the message.
const json::RecordCodec<Account>& JsonCodec(const Account*) {
  static const json::RecordCodec<Account> codec(
      "test.Account",
      {
          {"role", &Account::role},
          {"extra_roles", &Account::extra_roles, json::kOmitEmpty},
          {"amount", &Account::cents, json::Custom<int64_t>{&EncodeCents, &DecodeCents}},
      });
  return codec;
}

// Two fields whose keys differ only in case.
struct Twins {
  std::string lower;
  std::string upper;
  // The keys of this member and the next begin with k and s, letters that also have a non-ASCII
  // character folding to them: the Kelvin sign and the long s.
  std::string kind;
  std::string scheme;
};

// Row order decides loose matches: "Id" equals neither key exactly, so it goes to the first row
// that folds to it, "id", and fills lower.
const json::RecordCodec<Twins>& JsonCodec(const Twins*) {
  static const json::RecordCodec<Twins> codec("test.Twins", {
                                                                {"id", &Twins::lower},
                                                                {"ID", &Twins::upper},
                                                                {"kind", &Twins::kind},
                                                                {"scheme", &Twins::scheme},
                                                            });
  return codec;
}

// The same fields under the exact rule, with a lenient record nested in it:
// each record follows its own codec's rule.
struct ExactHead {
  std::string root;
  int64_t size = 0;
  Scope scope;
};

// kExact governs the three keys listed here and does not reach into scope, whose own table still
// ignores letter case.
const json::RecordCodec<ExactHead>& JsonCodec(const ExactHead*) {
  static const json::RecordCodec<ExactHead> codec("test.ExactHead",
                                                  {
                                                      {"root", &ExactHead::root},
                                                      {"size", &ExactHead::size},
                                                      {"scope", &ExactHead::scope},
                                                  },
                                                  json::KeyMatch::kExact);
  return codec;
}

// Stops the program on a literal that does not parse, since a mistyped time would otherwise
// surface as a confusing mismatch later in the test.
Time At(std::string_view rfc3339) {
  Result<Time> t = base::Parse(base::kRFC3339, rfc3339);
  if (!t) std::abort();
  return *t;
}

// The fully populated record that kFullGrantJson spells out. The two must change together.
Grant FullGrant() {
  Grant g;
  g.id = "g<1>";
  g.scopes = {"read", "write"};
  g.ttl = 3600;
  // The offset and the half second must both survive; normalising to UTC would change the written
  // text.
  g.issued_at = At("2026-01-02T03:04:05.5+02:00");
  g.tier = Tier::kR2;
  // 90 seconds, written as the plain nanosecond count 90000000000.
  g.window = Duration::FromNanos(90'000'000'000);
  // Bytes are written in base64: 01 02 03 splits into the six-bit groups 0, 16, 8 and 3, which
  // read "AQID".
  g.signature = Bytes(std::string("\x01\x02\x03"));
  g.extra = json::Raw{R"({"k":[1,"<"]})"};
  // Inserted with "b" first but written with "a" first, which shows that map keys are sorted on
  // output. The object in meta below is out of order for the same reason.
  g.limits = {{"b", 2}, {"a", 1}};
  g.nested = {Scope{"n", 5}};
  g.ratio = 0.25;
  // Must be written as 0.1. Widened to double before formatting, the float would show its rounding
  // error as extra digits.
  g.weight = 0.1f;
  g.active = true;
  g.small = 255;
  g.meta = *json::ParseOne(R"({"z":[true],"a":1})");
  g.primary = Scope{"p", 0};
  return g;
}

// The whole text expected for FullGrant under default options: no spaces, members in table order,
// and "<" and ">" escaped, even inside the raw member.
constexpr std::string_view kFullGrantJson =
    R"({"id":"g\u003c1\u003e","scopes":["read","write"],"ttl":3600,)"
    R"("issued_at":"2026-01-02T03:04:05.5+02:00","tier":2,"window":90000000000,)"
    R"("signature":"AQID","extra":{"k":[1,"\u003c"]},"limits":{"a":1,"b":2},)"
    R"("nested":[{"name":"n","limit":5}],"ratio":0.25,"weight":0.1,"active":true,"small":255,)"
    R"("meta":{"a":1,"z":[true]},"primary":{"name":"p","limit":0}})";

// Does not abort in spite of its name: a failure comes back as "<error: ...>", so a test can
// compare it as a string. That form starts with "<", which no JSON text does, so the two cannot be
// confused.
std::string EncodeOrDie(const auto& v, const json::WriteOptions& options = {}) {
  Result<std::string> r = json::Encode(v, options);
  if (!r) return "<error: " + r.error().Message() + ">";
  return *r;
}

// T cannot be deduced from the text and must be named by the caller. The decoded value is thrown
// away; tests that need it call json::Decode themselves.
template <typename T>
std::string DecodeError(std::string_view text, json::DecodeMode mode = json::DecodeMode::kLenient) {
  Result<T> r = json::Decode<T>(text, mode);
  if (r) return "<ok>";
  return r.error().Message();
}

TEST(CodecTest, EncodesEveryKindInTableOrder) {
  EXPECT_EQ(EncodeOrDie(FullGrant()), kFullGrantJson);
}

// Nil lists, maps and bytes, an unset optional, an empty raw and a null value come out as null,
// while strings, numbers and booleans come out as their zero. The zero time is the first second of
// year 1.
TEST(CodecTest, EncodesTheZeroRecord) {
  EXPECT_EQ(EncodeOrDie(Grant{}),
            R"({"id":"","scopes":null,"ttl":null,"issued_at":"0001-01-01T00:00:00Z","tier":0,)"
            R"("window":0,"signature":null,"extra":null,"limits":null,"nested":null,"ratio":0,)"
            R"("weight":0,"active":false,"small":0,"meta":null,"primary":null})");
}

TEST(CodecTest, EscapeHtmlOffAndIndentation) {
  Scope s{"<a&b>", 1};
  json::WriteOptions plain;
  plain.escape_html = false;
  EXPECT_EQ(EncodeOrDie(s, plain), R"({"name":"<a&b>","limit":1})");
  Grant g;
  g.extra = json::Raw{"[\"<\"]"};
  // The switch reaches into raw JSON as well, which is otherwise re-escaped on its way out.
  EXPECT_NE(EncodeOrDie(g, plain).find(R"("extra":["<"])"), std::string::npos);
  json::WriteOptions indent;
  indent.indent = "  ";
  EXPECT_EQ(EncodeOrDie(s, indent),
            "{\n  \"name\": \"\\u003ca\\u0026b\\u003e\",\n  \"limit\": 1\n}");
}

// Written to a stream, a value reads as Encode gives it, in every form; a
// value with no JSON form writes nothing and fails as Encode does.
TEST(CodecTest, EncodeToWritesWhatEncodeGives) {
  const Grant g = FullGrant();
  json::WriteOptions indent;
  indent.indent = "  ";
  json::WriteOptions plain;
  plain.escape_html = false;
  json::WriteOptions prefixed;
  prefixed.prefix = "#";
  prefixed.indent = "\t";
  // Covers default, indented, unescaped and prefixed output. EncodeTo and Encode must agree byte
  // for byte in all four.
  for (const json::WriteOptions& o : {json::WriteOptions{}, indent, plain, prefixed}) {
    std::ostringstream out;
    ASSERT_TRUE(json::EncodeTo(out, g, o));
    EXPECT_EQ(out.str(), EncodeOrDie(g, o));
  }
  Grant nan;
  nan.ratio = std::numeric_limits<double>::quiet_NaN();
  std::ostringstream out;
  Result<void> r = json::EncodeTo(out, nan, indent);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");
  // The failing ratio follows ten other keys in the table, so an encoder that sent members to the
  // stream as it went would have left half an object here.
  EXPECT_EQ(out.str(), "");
}

TEST(CodecTest, CanonicalRecordsFromTheirFields) {
  // Keys sorted bytewise, strings in the canonical hashing form (HTML-safe,
  // an invalid byte as the raw bytes of U+FFFD), integers as their digits,
  // empty fields under kOmitEmpty left out.
  std::string out = "<";
  // The buffer already holds "<", which proves the record is appended and not assigned. The lone
  // byte ff becomes the three bytes of U+FFFD, e2 80 a8 is U+2028 and is written as an escape, and
  // "limit" moves ahead of "name".
  ASSERT_TRUE(json::AppendCanonicalRecord(out, Scope{"b<\xff\xe2\x80\xa8", -12}));
  EXPECT_EQ(out, "<{\"limit\":-12,\"name\":\"b\\u003c\xef\xbf\xbd\\u2028\"}");
  out.clear();
  ASSERT_TRUE(json::AppendCanonicalRecord(out, Twins{"a", "b", "", ""}));
  // Bytewise order puts capitals first, as "I" is 0x49 and "i" is 0x69, so the result differs from
  // table order.
  EXPECT_EQ(out, R"({"ID":"b","id":"a","kind":"","scheme":""})");
  // Forms of their own that write plain strings.
  out.clear();
  ASSERT_TRUE(json::AppendCanonicalRecord(out, Account{Role::kAdmin, {}, 1234}));
  // The empty extra_roles is left out under kOmitEmpty, and "amount" sorts before "role".
  EXPECT_EQ(out, R"({"amount":"12.34","role":"admin"})");
  out.clear();
  Grant zero;
  zero.extra = json::Raw{"null"};
  ASSERT_TRUE(json::AppendCanonicalRecord(out, zero));
  EXPECT_EQ(out,
            R"({"active":false,"extra":null,"id":"","issued_at":"0001-01-01T00:00:00Z",)"
            R"("limits":null,"meta":null,"nested":null,"primary":null,"ratio":0,"scopes":null,)"
            R"("signature":null,"small":0,"tier":0,"ttl":null,"weight":0,"window":0})");

  // Anything else is left to the general writer, with `out` as it was: a
  // list, a nested record, a float, a string the encoder escapes, a value
  // that does not encode.
  Grant listed;
  listed.scopes = {"a"};
  // A default Sparse is enough to be refused: its rec member is written even when zero, which
  // makes it a nested record.
  Sparse nested;
  Grant fraction;
  fraction.ratio = 0.5;
  Grant escaped;
  // The raw text spells the letter A as an escape, so its bytes are not the form the encoder would
  // give the same string.
  escaped.extra = json::Raw{"\"a\\u0041\""};
  Grant far;
  // The first second of year 10000, which cannot be encoded as a time at all.
  far.issued_at = Time::Unix(253402300800, 0);
  // A nonempty buffer makes a partial append visible: after five refusals it must still read
  // exactly "kept".
  out = "kept";
  EXPECT_FALSE(json::AppendCanonicalRecord(out, listed));
  EXPECT_FALSE(json::AppendCanonicalRecord(out, nested));
  EXPECT_FALSE(json::AppendCanonicalRecord(out, fraction));
  EXPECT_FALSE(json::AppendCanonicalRecord(out, escaped));
  EXPECT_FALSE(json::AppendCanonicalRecord(out, far));
  EXPECT_EQ(out, "kept");
}

TEST(CodecTest, OmitEmptyNeverOmitsTimesOrRecords) {
  // Thirteen of the fifteen members are left out; the time and the record stay.
  EXPECT_EQ(EncodeOrDie(Sparse{}), R"({"at":"0001-01-01T00:00:00Z","rec":{"name":"","limit":0}})");

  Sparse present;
  present.list = List<int>::Empty();  // present but empty: still omitted
  present.map = Map<std::string, int>::Empty();
  present.bytes = Bytes(std::string());
  // Negative zero compares equal to zero and is omitted here, although a bare -0.0 is written as
  // "-0".
  present.d = -0.0;
  present.opt = "";  // a present optional is not empty
  // An empty object is still a value: {} is kept, where the default null value is omitted.
  present.value = json::Value::EmptyObject();
  EXPECT_EQ(EncodeOrDie(present),
            R"({"opt":"","value":{},"at":"0001-01-01T00:00:00Z","rec":{"name":"","limit":0}})");
}

// A nil container and an empty one are different states with different texts, null against [], {}
// or "". Both directions are checked, since losing the difference in either one would break a
// round trip.
TEST(CodecTest, ListsMapsAndBytesKeepNilApartFromEmpty) {
  Grant g;
  g.scopes = List<std::string>::Empty();
  g.limits = Map<std::string, int64_t>::Empty();
  g.signature = Bytes(std::string());
  g.nested = List<Scope>::Empty();
  const std::string out = EncodeOrDie(g);
  EXPECT_NE(out.find(R"("scopes":[])"), std::string::npos);
  EXPECT_NE(out.find(R"("limits":{})"), std::string::npos);
  EXPECT_NE(out.find(R"("signature":"")"), std::string::npos);
  EXPECT_NE(out.find(R"("nested":[])"), std::string::npos);

  Result<Grant> back = json::Decode<Grant>(out);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->scopes.is_nil());
  EXPECT_FALSE(back->limits.is_nil());
  EXPECT_FALSE(back->signature.is_nil());
  // null gives nil, in contrast to the empty forms decoded just above.
  Result<Grant> nil = json::Decode<Grant>(R"({"scopes":null,"limits":null,"signature":null})");
  ASSERT_TRUE(nil);
  EXPECT_TRUE(nil->scopes.is_nil());
  EXPECT_TRUE(nil->limits.is_nil());
  EXPECT_TRUE(nil->signature.is_nil());
}

TEST(CodecTest, TimesKeepTheirOffsetAndFraction) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Trailing zeros of the fraction are dropped, so .120000000 becomes .12, and a zero offset is
  // written as Z even when it was read as +00:00.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.120000000-05:30", "2026-01-02T03:04:05.12-05:30"},
      {"2026-01-02T03:04:05.000000001+00:00", "2026-01-02T03:04:05.000000001Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Grant g;
    g.issued_at = At(c.in);
    const std::string out = EncodeOrDie(g);
    EXPECT_NE(out.find("\"issued_at\":\"" + std::string(c.out) + "\""), std::string::npos) << out;
    Result<Grant> back = json::Decode<Grant>(out);
    ASSERT_TRUE(back);
    // Shortening the text must not change the time: the decoded value still equals the one read
    // from the longer spelling.
    EXPECT_EQ(back->issued_at, g.issued_at);
  }
}

TEST(CodecTest, EncodingFailuresReadAsTheReference) {
  Grant far;
  far.issued_at = Time::Unix(253402300800, 0);  // year 10000
  EXPECT_EQ(EncodeOrDie(far),
            "<error: json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
            "outside of range [0,9999]>");
  Grant before_zero;
  before_zero.issued_at = Time::Unix(-62167219201, 0);  // the last second of year -1
  EXPECT_EQ(EncodeOrDie(before_zero),
            "<error: json: error calling MarshalJSON for type time.Time: Time.MarshalJSON: year "
            "outside of range [0,9999]>");
  // The year is the one the time's own offset shows.
  for (const Time edge : {Time::Unix(-62167219200, 0), Time::Unix(253402300799, 999999999),
                          far.issued_at.In(-3600)}) {
    // The first two edges are the first second of year 0 and the last nanosecond of year 9999. The
    // third is the instant refused above, moved one hour west: it then reads 23:00 on the last day
    // of 9999 and so has a form.
    Grant g;
    g.issued_at = edge;
    EXPECT_NE(EncodeOrDie(g).find("\"issued_at\":\"" + edge.Format(base::kRFC3339Nano) + "\""),
              std::string::npos)
        << EncodeOrDie(g);
  }
  Grant nan;
  nan.ratio = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(EncodeOrDie(nan), "<error: json: unsupported value: NaN>");
  Grant inf;
  // The sign must survive into the message, and a float member fails just as a double does.
  inf.weight = -std::numeric_limits<float>::infinity();
  EXPECT_EQ(EncodeOrDie(inf), "<error: json: unsupported value: -Inf>");
  Grant raw;
  // Raw text is checked when it is written; copied unchecked, a lone "{" would spoil the document
  // around it.
  raw.extra = json::Raw{"{"};
  EXPECT_EQ(EncodeOrDie(raw),
            "<error: json: error calling MarshalJSON for type json.RawMessage: unexpected end of "
            "JSON input>");
  // JSON does not allow a leading zero, so a Number that holds arbitrary text is checked too. An
  // empty Number is written as 0.
  json::Number bad{"01"};
  EXPECT_EQ(EncodeOrDie(bad), R"(<error: json: invalid number literal "01">)");
  EXPECT_EQ(EncodeOrDie(json::Number{}), "0");
}

TEST(CodecTest, FloatsUseTheEncodersShortestForm) {
  struct Case {
    double d;
    std::string_view out;
  };
  // Exponents begin at 1e21 upward and below 1e-6 downward, hence the neighbours 1e20 and
  // 0.000001, which stay plain. An exponent of one digit is not padded: 1e-7, not 1e-07.
  const Case cases[] = {
      {3.0, "3"},     {-0.0, "-0"},           {1e21, "1e+21"},     {1e20, "100000000000000000000"},
      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123.456, "123.456"}};
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeOrDie(c.d), c.out) << c.d;
  }
  // A float is shortened at its own precision; as a double it would need many more digits to read
  // back.
  EXPECT_EQ(EncodeOrDie(0.1f), "0.1");
  EXPECT_EQ(EncodeOrDie(1e21f), "1e+21");
  // Whole numbers take a shorter way; they must read as the general writer's.
  for (double d = 1; d < 1e22; d *= 7) {
    // Powers of seven, with both signs and a neighbour, walk through all magnitudes up to 1e22,
    // past the change to exponent form at 1e21. FormatFloatJSON serves as the yardstick.
    for (const double w : {std::trunc(d), -std::trunc(d), std::trunc(d) + 1, 0.0}) {
      EXPECT_EQ(EncodeOrDie(w), base::text::FormatFloatJSON(w, 64)) << w;
    }
  }
  // 9007199254740992 is 2^53, beyond which doubles can no longer hold each integer. The values sit
  // just below, on and just above it, with both signs at the first two.
  for (const double w : {9007199254740991.0, 9007199254740992.0, -9007199254740991.0,
                         -9007199254740992.0, 9007199254740994.0}) {
    EXPECT_EQ(EncodeOrDie(w), base::text::FormatFloatJSON(w, 64)) << w;
  }
}

TEST(CodecTest, RawValuesKeepTheirBytesWhenDecoded) {
  const std::string_view text = R"({"extra": { "k" : [1.50, "\u00e9<"] } ,"id":"x"})";
  Result<Grant> g = json::Decode<Grant>(text);
  ASSERT_TRUE(g) << g.error().Message();
  // The bytes are those of the source, inner spaces included, without the blanks that surround the
  // value.
  EXPECT_EQ(g->extra.bytes, R"({ "k" : [1.50, "\u00e9<"] })");
  const std::string out = EncodeOrDie(*g);
  EXPECT_NE(out.find(R"("extra":{"k":[1.50,"\u00e9\u003c"]})"), std::string::npos) << out;

  // Without the source text the value is rewritten compactly.
  Grant again;
  ASSERT_TRUE(json::DecodeInto(*json::ParseOne(text), again));
  EXPECT_EQ(again.extra.bytes, "{\"k\":[1.50,\"\xc3\xa9<\"]}");
  Result<Grant> null_raw = json::Decode<Grant>(R"({"extra":null})");
  ASSERT_TRUE(null_raw);
  EXPECT_EQ(null_raw->extra.bytes, "null");
}

TEST(CodecTest, LenientDecodingMatchesKeysIgnoringCase) {
  Result<Grant> g = json::Decode<Grant>(
      R"({"ID":"a","Scopes":["x"],"ISSUED_AT":"2026-01-02T03:04:05Z","unknown":[1,{"x":2}],"Small":7})");
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->id, "a");
  EXPECT_EQ(g->scopes, List<std::string>({"x"}));
  EXPECT_EQ(g->issued_at, At("2026-01-02T03:04:05Z"));
  EXPECT_EQ(g->small, 7);

  // An exact match wins; otherwise the first field equal under folding.
  Result<Twins> t = json::Decode<Twins>(
      "{\"ID\":\"upper\",\"Id\":\"lower\",\"\xe2\x84\xaaind\":\"kelvin\",\"\xc5\xbf"
      "CHEME\":\"long s\"}");
  // e2 84 aa is the Kelvin sign, which folds to k, and c5 bf is the long s, which folds to s, so
  // both odd keys find their fields. The literal is split before CHEME because C is a hex digit
  // and would be taken into the \xbf escape.
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->upper, "upper");
  EXPECT_EQ(t->lower, "lower");
  EXPECT_EQ(t->kind, "kelvin");
  EXPECT_EQ(t->scheme, "long s");
}

TEST(CodecTest, ExactRecordsIgnoreCaseTwins) {
  // Upper-case and folded twins ("ſ" folds to "s") beside the exact keys, in
  // both orders: the exact keys alone decide, whichever comes last.
  for (const char* text : {
           "{\"root\":\"a\",\"ROOT\":\"b\",\"size\":1,\"\xc5\xbfize\":2}",
           "{\"ROOT\":\"b\",\"root\":\"a\",\"\xc5\xbfize\":2,\"size\":1}",
       }) {
    SCOPED_TRACE(text);
    Result<ExactHead> h = json::Decode<ExactHead>(text);
    ASSERT_TRUE(h) << h.error().Message();
    EXPECT_EQ(h->root, "a");
    EXPECT_EQ(h->size, 1);
  }
  // A twin alone is an unknown key: ignored when lenient, refused when strict.
  Result<ExactHead> alone = json::Decode<ExactHead>(R"({"Root":"b"})");
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->root, "");
  // The same text that passes above fails in strict mode, and the message shows the key as written
  // in the document.
  EXPECT_EQ(DecodeError<ExactHead>(R"({"Root":"b"})", json::DecodeMode::kStrict),
            "json: unknown field \"Root\"");
  // The nested record keeps the folding rule of its own codec, and a wrong
  // value under an ignored twin does not fail the decode.
  Result<ExactHead> nested =
      json::Decode<ExactHead>(R"({"scope":{"NAME":"n","limit":3},"SIZE":"not a number"})");
  ASSERT_TRUE(nested) << nested.error().Message();
  EXPECT_EQ(nested->scope.name, "n");
  EXPECT_EQ(nested->scope.limit, 3);
  EXPECT_EQ(nested->size, 0);
}

TEST(CodecTest, NullLeavesScalarsAndClearsReferences) {
  Grant g = FullGrant();
  // Decodes over a record that is already full, so a field that null leaves alone can be told from
  // one that null clears.
  ASSERT_TRUE(json::DecodeInto(
      *json::ParseOne(
          R"({"id":null,"ttl":null,"scopes":null,"tier":null,"issued_at":null,)"
          R"("signature":null,"limits":null,"meta":null,"primary":null,"active":null})"),
      g));
  const Grant full = FullGrant();
  // Strings, numbers, times and booleans have no null state and keep their old value. Optionals,
  // lists, bytes, maps and generic values do have one and are cleared.
  EXPECT_EQ(g.id, full.id);
  EXPECT_EQ(g.tier, full.tier);
  EXPECT_EQ(g.issued_at, full.issued_at);
  EXPECT_TRUE(g.active);
  EXPECT_FALSE(g.ttl.has_value());
  EXPECT_TRUE(g.scopes.is_nil());
  EXPECT_TRUE(g.signature.is_nil());
  EXPECT_TRUE(g.limits.is_nil());
  EXPECT_TRUE(g.meta.is_null());
  EXPECT_FALSE(g.primary.has_value());
}

// A rare part held on the heap reads and writes as an optional does.
struct Boxed {
  std::optional<Scope> inline_scope;
  // Written and read like the inline member above; the two rows differ only in kOmitEmpty, so an
  // unset heap_scope disappears where inline_scope shows null.
  base::HeapOptional<Scope> heap_scope;
  friend bool operator==(const Boxed&, const Boxed&) = default;
};

const json::RecordCodec<Boxed>& JsonCodec(const Boxed*) {
  static const json::RecordCodec<Boxed> codec(
      "test.Boxed", {
                        {"inline_scope", &Boxed::inline_scope},
                        {"heap_scope", &Boxed::heap_scope, json::kOmitEmpty},
                    });
  return codec;
}

TEST(CodecTest, HeapOptionalHasTheFormOfAnOptional) {
  EXPECT_EQ(*json::Encode(Boxed{}), R"({"inline_scope":null})");
  Boxed b;
  b.inline_scope = Scope{.name = "a", .limit = 1};
  b.heap_scope = Scope{.name = "a", .limit = 1};
  EXPECT_EQ(*json::Encode(b), R"({"inline_scope":{"name":"a","limit":1},)"
                              R"("heap_scope":{"name":"a","limit":1}})");
  Result<Boxed> back = json::Decode<Boxed>(*json::Encode(b));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, b);
  // A copy holds its own value; null empties the field.
  Boxed copy = b;
  // Would also change b if copies shared the heap value, which the next two checks rule out.
  copy.heap_scope->limit = 2;
  EXPECT_EQ(b.heap_scope->limit, 1);
  EXPECT_NE(copy, b);
  ASSERT_TRUE(json::DecodeInto(*json::ParseOne(R"({"heap_scope":null})"), copy));
  EXPECT_FALSE(copy.heap_scope.has_value());
  // A value of the wrong type is refused as for the inline optional.
  Result<Boxed> wrong = json::Decode<Boxed>(R"({"heap_scope":1})");
  Result<Boxed> wrong_inline = json::Decode<Boxed>(R"({"inline_scope":1})");
  ASSERT_FALSE(wrong);
  ASSERT_FALSE(wrong_inline);
  std::string expected = wrong_inline.error().Message();
  // The two messages may differ only in the key, so the twelve characters of "inline_scope" are
  // swapped for "heap_scope" before comparing.
  expected.replace(expected.find("inline_scope"), 12, "heap_scope");
  EXPECT_EQ(wrong.error().Message(), expected);
}

TEST(CodecTest, LaterDuplicateKeyWinsAndNestedRecordsMerge) {
  Result<Grant> g =
      json::Decode<Grant>(R"({"id":"a","primary":{"name":"p"},"id":"b","primary":{"limit":3}})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->id, "b");
  // The name "p" is gone: a key repeated with the same spelling keeps only its last value, so the
  // first object is not merged into the second.
  EXPECT_EQ(g->primary, (Scope{"", 3}));

  Grant existing;
  existing.primary = Scope{"kept", 1};
  ASSERT_TRUE(json::DecodeInto(*json::ParseOne(R"({"primary":{"limit":9}})"), existing));
  // Merging happens against what the record already held: the document sets limit to 9 and name
  // stays "kept".
  EXPECT_EQ(existing.primary, (Scope{"kept", 9}));
}

TEST(CodecTest, MismatchesFailWithTheReferenceMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The number's text appears in the message when the field is numeric but cannot hold it, as with
  // 1.5; a number meant for a bool or a string is just "number". For nested records the innermost
  // type comes first and then the path of keys, as in Scope.nested.limit. With two mismatches the
  // earlier one is reported.
  const Case cases[] = {
      {R"({"ttl":"x"})",
       "json: cannot unmarshal string into Go struct field Grant.ttl of type int64"},
      {R"({"ttl":1.5})",
       "json: cannot unmarshal number 1.5 into Go struct field Grant.ttl of type int64"},
      {R"({"ttl":1e2})",
       "json: cannot unmarshal number 1e2 into Go struct field Grant.ttl of type int64"},
      {R"({"ttl":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Grant.ttl of type "
       "int64"},
      {R"({"small":300})",
       "json: cannot unmarshal number 300 into Go struct field Grant.small of type uint8"},
      {R"({"small":-1})",
       "json: cannot unmarshal number -1 into Go struct field Grant.small of type uint8"},
      {R"({"tier":128})",
       "json: cannot unmarshal number 128 into Go struct field Grant.tier of type int8"},
      {R"({"active":1})",
       "json: cannot unmarshal number into Go struct field Grant.active of type bool"},
      {R"({"id":{}})",
       "json: cannot unmarshal object into Go struct field Grant.id of type string"},
      {R"({"scopes":"x"})",
       "json: cannot unmarshal string into Go struct field Grant.scopes of type []string"},
      {R"({"scopes":[1]})",
       "json: cannot unmarshal number into Go struct field Grant.scopes of type string"},
      {R"({"limits":[]})",
       "json: cannot unmarshal array into Go struct field Grant.limits of type map[string]int64"},
      {R"({"primary":5})",
       "json: cannot unmarshal number into Go struct field Grant.primary of type test.Scope"},
      {R"({"nested":[{"limit":"x"}]})",
       "json: cannot unmarshal string into Go struct field Scope.nested.limit of type int64"},
      {R"({"window":"1h"})",
       "json: cannot unmarshal string into Go struct field Grant.window of type time.Duration"},
      {R"({"ratio":1e400})",
       "json: cannot unmarshal number 1e400 into Go struct field Grant.ratio of type float64"},
      {R"({"weight":1e39})",
       "json: cannot unmarshal number 1e39 into Go struct field Grant.weight of type float32"},
      {R"({"signature":7})",
       "json: cannot unmarshal number into Go struct field Grant.signature of type []uint8"},
      {R"({"signature":"!!"})", "illegal base64 data at input byte 0"},
      {R"({"issued_at":5})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"ttl":"x","small":300})",
       "json: cannot unmarshal string into Go struct field Grant.ttl of type int64"},
      {R"([1])", "json: cannot unmarshal array into Go value of type test.Grant"},
      {R"({"id":"a"} x)", "invalid character at offset 11 after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  // Offsets in syntax messages count bytes from 0: in {"id":"a"} x the brace closes at 9, the
  // blank is at 10 and the stray x at 11.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DecodeError<Grant>(c.text), c.message);
  }
  // Outside a record there is no field to name, so the text says "Go value". In a list the type is
  // that of the element, uint16, not of the list.
  EXPECT_EQ(DecodeError<int64_t>(R"("7")"),
            "json: cannot unmarshal string into Go value of type int64");
  EXPECT_EQ(DecodeError<List<uint16_t>>("[1,70000]"),
            "json: cannot unmarshal number 70000 into Go value of type uint16");
  EXPECT_EQ(DecodeError<json::Number>(R"("abc")"),
            R"(json: invalid number literal, trying to unmarshal "\"abc\"" into Number)");
  // rfind with position 0 yields 0 only when the text starts with the prefix, so just the opening
  // of the message is pinned.
  EXPECT_EQ(DecodeError<Grant>(R"({"issued_at":"x"})").rfind("parsing time \"x\" as ", 0), 0u);
  // A stored time is RFC 3339 as written, not what a lax reader makes of it.
  for (const char* lax : {"2026-01-02T3:04:05Z", "2026-01-02T03:04:05,25Z",
                          "2026-01-02T03:04:05+00:60", "2026-01-02T03:04:05+24:00"}) {
    // The four times have, in turn, a one-digit hour, a comma before the fraction, an offset of 60
    // minutes and an offset of 24 hours.
    SCOPED_TRACE(lax);
    EXPECT_EQ(DecodeError<Grant>(std::string(R"({"issued_at":")") + lax + "\"}")
                  .rfind(std::string("parsing time \"") + lax + "\"", 0),
              0u);
  }
}

TEST(CodecTest, MismatchesRecordWhereInTheDocumentTheyStand) {
  struct Case {
    // The path locates the exact element, with list positions and quoted map keys, which the
    // message leaves out. The number is filled only where the message quotes it.
    std::string text, found, number, type_name, path;
  } cases[] = {
      {R"({"ttl":"x","small":300})", "string", "", "int64", "ttl"},
      {R"({"scopes":["a",{"x":1}]})", "object", "", "string", "scopes[1]"},
      {R"({"limits":{"a b":"x"}})", "string", "", "int64", "limits[\"a b\"]"},
      {R"({"nested":[{"limit":1.5}]})", "number", "1.5", "int64", "nested[0].limit"},
      {R"([1])", "array", "", "test.Grant", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Grant> g = json::Decode<Grant>(c.text);
    ASSERT_FALSE(g);
    // The message is only text; the details are reached by asking the error for its TypeMismatch,
    // which is null for other kinds of failure.
    const json::TypeMismatch* m = base::As<json::TypeMismatch>(g.error());
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->located);
    EXPECT_EQ(m->found, c.found);
    EXPECT_EQ(m->number, c.number);
    EXPECT_EQ(m->type_name, c.type_name);
    EXPECT_EQ(m->path, c.path);
  }
  // The first mismatch is the one described, as it is the one reported.
  Result<List<List<int64_t>>> two = json::Decode<List<List<int64_t>>>(R"([[1],[2,"x"],[true]])");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().Message(), "json: cannot unmarshal string into Go value of type int64");
  ASSERT_NE(base::As<json::TypeMismatch>(two.error()), nullptr);
  // "x" is element 1 of inner list 1. The later true at [2][0] is wrong as well, but must not
  // replace it.
  EXPECT_EQ(base::As<json::TypeMismatch>(two.error())->path, "[1][1]");
}

// An export-like document: an envelope around a long list of records.
struct Export {
  // The scalar beside the list lets a case put a mismatch before or after the long array and check
  // which one is reported.
  int64_t count = 0;
  List<Grant> items;
  friend bool operator==(const Export&, const Export&) = default;
};

const json::RecordCodec<Export>& JsonCodec(const Export*) {
  static const json::RecordCodec<Export> codec("test.Export", {
                                                                  {"count", &Export::count},
                                                                  {"items", &Export::items},
                                                              });
  return codec;
}

// What a decode gave, in a form two decodes can be compared by.
template <typename T>
std::string Outcome(const Result<T>& r) {
  if (r) return "<ok>";
  std::string out = r.error().Message();
  // Adds the place of a mismatch, because the same message could come from two different items and
  // hide a wrong choice between them.
  if (const json::TypeMismatch* m = base::As<json::TypeMismatch>(r.error())) {
    out += " at " + m->path;
  }
  return out;
}

TEST(CodecTest, LargeDecodesGiveWhatDecodeGives) {
  // Enough items for the array to be split between threads, with the
  // changes of each case made to the items it names.
  constexpr size_t kItems = 20000;
  // Builds the array text, using the replacement for an index found in the map and a standard item
  // elsewhere: items({{7, twins}}) swaps item 7 alone.
  auto items = [](const std::map<size_t, std::string>& changed) {
    std::string out = "[";
    for (size_t k = 0; k < kItems; ++k) {
      if (k > 0) out += ",";
      auto it = changed.find(k);
      out += it != changed.end()
                 ? it->second
                 : R"({"id":"g)" + std::to_string(k) + R"(","ttl":)" + std::to_string(k) +
                       R"(,"scopes":["a","b"],"nested":[{"name":"n","limit":1}]})";
    }
    return out + "]";
  };
  const std::string bad_ttl = R"({"id":"x","ttl":"x"})";
  const std::string bad_limit = R"({"nested":[{"limit":1.5}]})";
  const std::string bad_base64 = R"({"signature":"!!"})";
  const std::string bad_time = R"({"issued_at":"x"})";
  const std::string time_of_a_number = R"({"issued_at":5})";
  const std::string unknown = R"({"id":"x","unknown":1})";
  // Three spellings of one key: the last in the document, "third", has to win even when the item
  // is decoded apart from the others.
  const std::string twins = R"({"ID":"first","id":"second","Id":"third"})";
  struct Case {
    std::string name;
    std::string text;
    json::DecodeMode mode = json::DecodeMode::kLenient;
  };
  // Pairs of bad items lie far apart, so they can fall into different slices. The one reported
  // must depend on the document, not on which slice ends first, and Decode on the same text says
  // which it is.
  const Case cases[] = {
      {"every item whole", R"({"count":1,"items":)" + items({}) + "}"},
      {"case twins", R"({"items":)" + items({{7, twins}, {19000, twins}}) + "}"},
      {"a mismatch in the last slice", R"({"items":)" + items({{19990, bad_ttl}}) + "}"},
      {"the earlier of two mismatches",
       R"({"items":)" + items({{17000, bad_ttl}, {3, bad_limit}}) + "}"},
      {"a mismatch before the array", R"({"count":"x","items":)" + items({{10, bad_ttl}}) + "}"},
      {"a mismatch after the array",
       R"({"items":)" + items({{15000, bad_limit}}) + R"(,"count":"x"})"},
      {"a failure after a mismatch",
       R"({"items":)" + items({{100, bad_ttl}, {16000, bad_base64}}) + "}"},
      {"a mismatch after a failure",
       R"({"items":)" + items({{100, bad_time}, {16000, bad_ttl}}) + "}"},
      {"two failures",
       R"({"items":)" + items({{12000, bad_time}, {18000, time_of_a_number}}) + "}"},
      {"a bad base64 text", R"({"items":)" + items({{12000, bad_base64}}) + "}"},
      {"an unknown key, strict", R"({"items":)" + items({{14000, unknown}}) + "}",
       json::DecodeMode::kStrict},
      {"an item of the wrong kind", R"({"items":)" + items({{9000, "7"}}) + "}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Export> one = json::Decode<Export>(c.text, c.mode);
    Result<Export> large = json::DecodeLarge<Export>(c.text, c.mode);
    EXPECT_EQ(Outcome(large), Outcome(one));
    // Values are compared only when both succeed. Using == inside EXPECT_TRUE keeps a failure from
    // printing 20000 records.
    if (one && large) {
      EXPECT_TRUE(*large == *one);
    }
  }
  // A bare list, and lists inside the items of a long one.
  std::string nested = "[";
  for (size_t k = 0; k < kItems; ++k)
    nested += k == 0 ? "[1,2]" : (k == 18000 ? ",[3,\"x\"]" : ",[4]");
  nested += "]";
  EXPECT_EQ(Outcome(json::DecodeLarge<List<List<int64_t>>>(nested)),
            Outcome(json::Decode<List<List<int64_t>>>(nested)));
  // The two routes agreeing is not enough if both were wrong, so the place is spelled out too:
  // item 18000, second element.
  EXPECT_EQ(Outcome(json::DecodeLarge<List<List<int64_t>>>(nested)),
            "json: cannot unmarshal string into Go value of type int64 at [18000][1]");
  Result<List<Grant>> bare = json::DecodeLarge<List<Grant>>(items({}));
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), kItems);
  // The last item carries its own index, so a dropped, repeated or reordered slice would show
  // here.
  EXPECT_EQ((*bare)[kItems - 1].id, "g19999");
  EXPECT_EQ((*bare)[kItems - 1].ttl, static_cast<int64_t>(kItems - 1));
}

// The text of EncodeTo, or its failure, and the text written before a
// failure (which must be nothing).
template <typename T>
std::string EncodedTo(const T& value, bool large) {
  std::ostringstream out;
  json::WriteOptions indented;
  indented.indent = "  ";
  Result<void> r =
      large ? json::EncodeLargeTo(out, value, indented) : json::EncodeTo(out, value, indented);
  // Text written before a failure is put into the result, so output left behind by one route makes
  // the comparison fail.
  return r ? out.str() : "error: " + r.error().Message() + " after \"" + out.str() + "\"";
}

TEST(CodecTest, LargeEncodesGiveWhatEncodeGives) {
  // Enough items for several batches side by side, a list inside each.
  constexpr size_t kItems = 20000;
  Export whole;
  whole.count = 7;
  // Starts from an empty list instead of the nil one a default Export holds.
  whole.items = List<Grant>::Empty();
  for (size_t k = 0; k < kItems; ++k) {
    Grant g;
    // The brackets here and U+2028 in the scopes both need escaping, so the batches do more than
    // copy plain text.
    g.id = "g<" + std::to_string(k) + ">";
    g.ttl = static_cast<int64_t>(k);
    g.scopes = List<std::string>(std::vector<std::string>{"a", "\u2028"});
    g.nested = List<Scope>(std::vector<Scope>{{"n", static_cast<int64_t>(k)}});
    // Half of k is whole for even k and has a fraction for odd k, so both ways of writing a double
    // are used.
    g.ratio = 0.5 * static_cast<double>(k);
    whole.items.push_back(std::move(g));
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::vector<size_t> not_a_number;  // the items given a NaN ratio, which has no JSON form
  };
  const Case cases[] = {
      {"every item whole", {}},
      {"a failure in the last batch", {19990}},
      {"the earlier of two failures", {17000, 4100}},
      {"a failure in the first item", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case: the NaN values go into e, and whole has to stay encodable for
    // the cases and checks that follow.
    Export e = whole;
    for (size_t k : c.not_a_number) e.items[k].ratio = nan;
    const std::string one = EncodedTo(e, /*large=*/false);
    EXPECT_EQ(EncodedTo(e, /*large=*/true), one);
    // Confirms that a case fails exactly when it was given a NaN; otherwise two equal but
    // unintended outcomes would pass.
    EXPECT_EQ(one.starts_with("error: "), !c.not_a_number.empty());
  }
  // A bare list; long lists inside a short one, an empty and a short list
  // between them; and a short list, which is encoded in turn.
  EXPECT_EQ(EncodedTo(whole.items, /*large=*/true), EncodedTo(whole.items, /*large=*/false));
  Export empty, short_one;
  short_one.items = List<Grant>(std::vector<Grant>(3, whole.items[5]));
  // Long lists stand at both ends with an empty and a three-item one between them, so the output
  // must be joined in the right order across lists treated differently.
  const List<Export> several(std::vector<Export>{whole, empty, short_one, whole});
  EXPECT_EQ(EncodedTo(several, /*large=*/true), EncodedTo(several, /*large=*/false));
  const List<int64_t> few(std::vector<int64_t>{1, 2, 3});
  EXPECT_EQ(EncodedTo(few, /*large=*/true), "[\n  1,\n  2,\n  3\n]");
}

TEST(CodecTest, IntegersDecodeExactlyAtTheirBounds) {
  EXPECT_EQ(*json::Decode<int8_t>("-128"), -128);
  EXPECT_EQ(*json::Decode<int64_t>("-9223372036854775808"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(*json::Decode<uint64_t>("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(*json::Decode<int32_t>("-0"), 0);
  // One above the largest uint64_t, which must be refused and not wrap to 0.
  EXPECT_FALSE(json::Decode<uint64_t>("18446744073709551616"));
  // An unsigned type refuses the minus sign itself, though the value is zero; the signed decode
  // above accepts the same text.
  EXPECT_FALSE(json::Decode<uint32_t>("-0"));
  // A whole value is not enough: a number written with a fraction is refused for integers.
  EXPECT_FALSE(json::Decode<int16_t>("1.0"));
  EXPECT_EQ(*json::Decode<Tier>("2"), Tier::kR2);
}

TEST(CodecTest, StrictModeRefusesUnknownKeysAndReadsTheFirstValue) {
  using json::DecodeMode;
  EXPECT_EQ(DecodeError<Scope>(R"({"name":"a","bogus":1})", DecodeMode::kStrict),
            R"(json: unknown field "bogus")");
  // Strict mode concerns unknown keys only; a known key in another letter case is still matched.
  EXPECT_EQ(DecodeError<Scope>(R"({"NAME":"a"})", DecodeMode::kStrict), "<ok>");
  EXPECT_EQ(DecodeError<Grant>(R"({"nested":[{"x<":1}]})", DecodeMode::kStrict),
            R"(json: unknown field "x<")");
  // The unknown key stands before the wrong type and is the one reported.
  EXPECT_EQ(DecodeError<Scope>(R"({"bogus":1,"limit":"x"})", DecodeMode::kStrict),
            R"(json: unknown field "bogus")");
  // Strict mode stops after the first value and does not look at what follows, whereas the lenient
  // mode refuses trailing text.
  EXPECT_EQ(DecodeError<Scope>(R"({"name":"a"} trailing)", DecodeMode::kStrict), "<ok>");
  // Strict mode has its own wording for input that ends early: "EOF" when there is nothing at all
  // and "unexpected EOF" in mid-value.
  EXPECT_EQ(DecodeError<Scope>("", DecodeMode::kStrict), "EOF");
  EXPECT_EQ(DecodeError<Scope>(R"({"name":)", DecodeMode::kStrict), "unexpected EOF");
  EXPECT_EQ(DecodeError<Scope>(R"({"bogus":1})"), "<ok>");
}

// The outcome of decoding `text` through the whole parsed tree, with no
// member left out: what Decode must match.
template <typename T>
std::pair<std::string, T> DecodeWhole(std::string_view text, json::DecodeMode mode) {
  Result<json::Value> v = json::ParseOne(text);
  if (mode == json::DecodeMode::kStrict) {
    // ParseOne insists on a single value, but a strict decode reads just the first, so its result
    // is replaced by that of ParseNext.
    Result<json::ParseResult> r = json::ParseNext(text);
    v = r ? Result<json::Value>(std::move(r->value)) : Result<json::Value>(r.error());
  }
  if (!v) return {v.error().Message(), T{}};
  T out{};
  // The source text goes along with the tree so that raw members can take their original bytes, as
  // they do in Decode.
  Result<void> r = json::DecodeInto(*v, out, mode, text);
  // The record is returned even on failure, when it may be half filled; callers compare it only
  // after "<ok>".
  return {r ? "<ok>" : r.error().Message(), std::move(out)};
}

TEST(CodecTest, DecodeLeavesOutWhatNoFieldReadsWithTheSameOutcome) {
  const std::string deep_ignored =
      R"({"id":"g","ignored":)" + std::string(json::kMaxNestingDepth, '[');
  // One bracket fewer than the limit, because the enclosing object takes a level itself: this text
  // reaches the limit exactly and the one above passes it by one.
  const std::string deepest_ignored = R"({"id":"g","ignored":)" +
                                      std::string(json::kMaxNestingDepth - 1, '[') +
                                      std::string(json::kMaxNestingDepth - 1, ']') + "}";
  const std::string texts[] = {
      // Ignored members of every kind around kept ones; a Raw keeps its bytes.
      R"({"x":{"deep":[1,2,{"y":"z"}]},"id":"g","extra":{"a" : [1, 2.50]},"q":[true,null]})",
      R"({"nested":[{"name":"n","bogus":{"q":1}}],"primary":{"limit":3,"zzz":[1]}})",
      R"({"limits":{"a":1,"b":2},"meta":{"z":1,"a":[true,null,"\u00e9"]}})",
      // Repeated keys, kept and ignored, and keys matched ignoring case.
      R"({"id":"a","ignored":1,"ID":"b","ignored":{"c":2},"id":"c"})",
      "{\"Id\":\"x\",\"\xc5\xbf"
      "copes\":[\"s\"]}",
      // Invalid UTF-8 in kept and ignored strings and keys.
      "{\"id\":\"\xc3(\",\"\xff\":\"\xff\",\"scopes\":[\"\xed\xa0\x80\"]}",
      // Wrong types, where only the kind decides.
      R"({"scopes":{"a":[1,2]},"ttl":"x"})",
      R"({"nested":{"name":"n"},"primary":[{"name":"p"}]})",
      R"({"ttl":1.5,"ignored":[1,2,3]})",
      "[1,2]",
      "null",
      // Syntax faults inside ignored members fail as anywhere else.
      R"({"id":"g","ignored":[1,2 3]})",
      R"({"ignored":"\u12G4"})",
      R"({"ignored":tru})",
      "{\"ignored\":\"a\tb\"}",
      R"({"ignored":01})",
      R"({"ignored":[1,]})",
      R"({"ignored":{"a":1,}})",
      R"({"ignored":{"a" 1}})",
      R"({"ignored":{"a":)",
      R"({"ignored":"abc)",
      R"({"ignored":-})",
      R"({"id":"x"} y)",
      R"({"id":"x"} {"id":"y"})",
      "",
      deep_ignored,
      deepest_ignored,
  };
  for (json::DecodeMode mode : {json::DecodeMode::kLenient, json::DecodeMode::kStrict}) {
    for (const std::string& text : texts) {
      // Cut to 80 characters, as the deeply nested texts run to thousands of brackets.
      SCOPED_TRACE(text.substr(0, 80));
      SCOPED_TRACE(mode == json::DecodeMode::kStrict ? "strict" : "lenient");
      auto [want_message, want] = DecodeWhole<Grant>(text, mode);
      Result<Grant> got = json::Decode<Grant>(text, mode);
      EXPECT_EQ(got ? "<ok>" : got.error().Message(), want_message);
      if (got && want_message == "<ok>") {
        EXPECT_EQ(*got, want);
        EXPECT_EQ(got->extra.bytes, want.extra.bytes);
      }
    }
  }
  // Spot checks of what the comparison above relies on.
  Result<Grant> g = json::Decode<Grant>(texts[0]);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->extra.bytes, R"({"a" : [1, 2.50]})");
  // The part before the brackets is 20 bytes long, so offset 10019 is the 10000th bracket, at
  // depth 10001 counting the outer object.
  EXPECT_EQ(DecodeError<Grant>(deep_ignored),
            "invalid character at offset 10019 exceeded max depth");
  // The list opens at offset 20, so the 3 that follows without a comma is at 25. An ignored member
  // is still checked for syntax.
  EXPECT_EQ(DecodeError<Grant>(R"({"id":"g","ignored":[1,2 3]})"),
            "invalid character at offset 25 after array element");
  EXPECT_EQ(DecodeError<Grant>(R"({"ok":1,"bogus":[1]})", json::DecodeMode::kStrict),
            R"(json: unknown field "ok")");
}

// In {"id":"1","ID":"2","id":"3"} the parsed object holds id with "3" in first place and ID with
// "2" in second. Applying members as they stand would leave "2", so the order has to come from the
// document, which gives "3".
TEST(CodecTest, CaseTwinsAndRepeatsApplyInDocumentOrder) {
  // A repeated key is one member of the parsed object, in its first place;
  // its last value must still land after a case twin that came between.
  struct Case {
    std::string_view text;
    std::string id;
    Scope primary;
  } cases[] = {
      {R"({"id":"1","ID":"2","id":"3"})", "3", {}},
      {R"({"ID":"1","id":"2","ID":"3"})", "3", {}},
      {R"({"id":"1","ID":"2"})", "2", {}},
      {R"({"ID":"1","id":"2"})", "2", {}},
      {R"({"Id":"1","iD":"2","Id":"3","ID":"4"})", "4", {}},
      {R"({"iD":"1","Id":"2","iD":"3","ID":"4","Id":"5"})", "5", {}},
      {R"({"id":"1","ID":"2","id":"3","ID":"4"})", "4", {}},
      // Other members between the twins keep their own values.
      {R"({"id":"1","primary":{"limit":1},"ID":"2","small":1,"id":"3"})", "3", {"", 1}},
      // Nested: the twins of a nested record, and twins of the nested record's key, whose
      // values merge in document order.
      {R"({"primary":{"name":"a","NAME":"b","name":"c"}})", "", {"c", 0}},
      {R"({"primary":{"limit":1},"PRIMARY":{"name":"x","limit":5},"primary":{"limit":2}})",
       "",
       {"x", 2}},
  };
  for (const Case& c : cases) {
    for (json::DecodeMode mode : {json::DecodeMode::kLenient, json::DecodeMode::kStrict}) {
      SCOPED_TRACE(std::string(c.text) + (mode == json::DecodeMode::kStrict ? " strict" : ""));
      Result<Grant> g = json::Decode<Grant>(c.text, mode);
      ASSERT_TRUE(g) << g.error().Message();
      EXPECT_EQ(g->id, c.id);
      // An unset primary is compared as a default Scope. In the last case the first {"limit":1} is
      // replaced by the repeat of its own key; PRIMARY then gives name "x" and limit 5, and the
      // repeat lowers limit to 2.
      EXPECT_EQ(g->primary.value_or(Scope{}), c.primary);
      // Decoding a tree parsed whole gives the same record.
      auto [whole_err, whole] = DecodeWhole<Grant>(c.text, mode);
      EXPECT_EQ(whole_err, "<ok>");
      EXPECT_EQ(whole, *g);
    }
  }
  // A strict decode still names an unknown key among the twins.
  EXPECT_EQ(DecodeError<Scope>(R"({"name":"a","NAME":"b","bogus":1,"name":"c"})",
                               json::DecodeMode::kStrict),
            R"(json: unknown field "bogus")");
  // An object built in code has no document order: its members apply as they stand.
  json::Value built = json::Value::EmptyObject();
  built.Set("ID", json::Value::FromString("first"));
  built.Set("id", json::Value::FromString("second"));
  Grant from_code;
  ASSERT_TRUE(json::DecodeInto(built, from_code));
  EXPECT_EQ(from_code.id, "second");
}

// What a checked decode of T gives for `text`, by Decode and by a refusing
// parse decoded with DecodeInto, which must agree.
template <typename T>
std::string CheckedDecodeError(std::string_view text, json::DecodeMode mode) {
  constexpr json::RepeatedKeys kRefuse = json::RepeatedKeys::kRefuse;
  Result<T> direct = json::Decode<T>(text, mode, kRefuse);
  std::string via_tree = "<ok>";
  // The parse knows nothing of T, so it cannot tell that two spellings fill one field. That is why
  // DecodeInto below is given kRefuse as well.
  Result<json::ParseResult> parsed = json::ParseNext(text, {}, kRefuse);
  T into{};
  Result<void> decoded =
      parsed ? json::DecodeInto(parsed->value, into, mode, text, kRefuse) : parsed.error();
  if (!decoded) via_tree = decoded.error().Message();
  std::string out = direct ? "<ok>" : direct.error().Message();
  // Marks a failure of another kind, so a test expecting a repeated-key message does not pass on
  // matching text alone.
  if (!direct && !base::Is(direct.error(), json::ErrRepeatedKey())) out += " (not ErrRepeatedKey)";
  // Checked here so that each use of this helper also compares the two routes; the marker added
  // above is left out of the comparison.
  EXPECT_EQ(via_tree, direct ? "<ok>" : direct.error().Message());
  return out;
}

TEST(CodecTest, CheckedDocumentsRefuseARepeatedKey) {
  const std::string twice = "; each key may appear only once";
  std::string wide = "{";  // more keys than the small objects' screen compares pairwise
  // Writes k0 to k39, after which k33 is repeated as the 41st member, far from its first
  // appearance.
  for (int k = 0; k < 40; ++k) wide += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  wide += R"("k33":0})";
  struct Case {
    std::string text;
    std::string grant_error;  // decoded as the case-folding Grant
    std::string exact_error;  // decoded as the exact ExactHead
  } cases[] = {
      {R"({"id":"a","active":false,"ttl":1,"active":true})",
       "json: key \"active\" appears twice" + twice, "json: key \"active\" appears twice" + twice},
      // Deep inside, in a map, in a generic value and under a key no field reads.
      {R"({"limits":{"a":1,"a":2}})", "json: key \"a\" appears twice" + twice,
       "json: key \"a\" appears twice" + twice},
      {R"({"meta":[{"x":{"y":1,"y":1}}]})", "json: key \"y\" appears twice" + twice,
       "json: key \"y\" appears twice" + twice},
      {R"({"other":{"z":1,"z":2}})", "json: key \"z\" appears twice" + twice,
       "json: key \"z\" appears twice" + twice},
      {wide, "json: key \"k33\" appears twice" + twice, "json: key \"k33\" appears twice" + twice},
      // Keys in another letter case that fill one field; an exact record refuses the
      // twin that a reader ignoring case would read in the field's place.
      {R"({"root":"a","ID":"x","ROOT":"b","id":"y"})",
       "json: keys \"ID\" and \"id\" fill one field" + twice,
       "json: keys \"root\" and \"ROOT\" fill one field" + twice},
      {R"({"scope":{"name":"n","NAME":"m"}})", "<ok>",
       "json: keys \"name\" and \"NAME\" fill one field" + twice},
      {R"({"primary":{"limit":1,"LIMIT":2}})",
       "json: keys \"limit\" and \"LIMIT\" fill one field" + twice, "<ok>"},
      // Keys that fill different fields, or one each, pass.
      {R"({"id":"a","active":true,"Root":"r","limits":{"a":1,"A":2}})", "<ok>", "<ok>"},
  };
  constexpr json::DecodeMode kLenient = json::DecodeMode::kLenient;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text is read under both key rules. Grant does not know "root" and objects to the ID
    // pair, while ExactHead does not know "id" and objects to root beside ROOT.
    EXPECT_EQ(CheckedDecodeError<Grant>(c.text, kLenient), c.grant_error);
    EXPECT_EQ(CheckedDecodeError<ExactHead>(c.text, kLenient), c.exact_error);
    // A strict decode refuses the repeat before any unknown key.
    if (c.grant_error != "<ok>") {
      // Texts that pass are skipped here because they hold keys Grant does not know, such as
      // "scope", which strict mode would refuse for that reason.
      EXPECT_EQ(CheckedDecodeError<Grant>(c.text, json::DecodeMode::kStrict), c.grant_error);
    }
    // Read as the reference reads it, the same text decodes.
    EXPECT_TRUE(json::Decode<Grant>(c.text));
  }
  // Two fields whose keys differ only in case are each filled once.
  EXPECT_EQ(CheckedDecodeError<Twins>(R"({"ID":"u","id":"l"})", json::DecodeMode::kStrict), "<ok>");
  // "ID" and "id" match their own fields exactly. "Id" folds to the first row, which "id" has
  // already filled, so these two are the ones named.
  EXPECT_EQ(
      CheckedDecodeError<Twins>(R"({"ID":"u","id":"l","Id":"x"})", json::DecodeMode::kLenient),
      "json: keys \"id\" and \"Id\" fill one field" + twice);
}

TEST(CodecTest, CustomFormsForTypesAndFields) {
  // 1205 is chosen for its single-digit cents: without the padding zero it would be written as
  // "12.5".
  Account a{Role::kAdmin, {Role::kViewer, Role::kAdmin}, 1205};
  const std::string out = EncodeOrDie(a);
  EXPECT_EQ(out, R"({"role":"admin","extra_roles":["viewer","admin"],"amount":"12.05"})");
  Result<Account> back = json::Decode<Account>(out);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, a);

  EXPECT_EQ(DecodeError<Account>(R"({"role":1})"),
            "json: cannot unmarshal number into Go struct field Account.role of type types.Role");
  // The message of DecodeRole comes through as it is, with no field or path added, unlike the
  // wrong-type refusal above.
  EXPECT_EQ(DecodeError<Account>(R"({"extra_roles":["x"]})"), "unknown role x");
  // A number is refused for this field although its member is an integer, since the custom form
  // reads strings only.
  EXPECT_EQ(DecodeError<Account>(R"({"amount":12})"),
            "json: cannot unmarshal number into Go struct field Account.amount of type int64");
  Result<Account> kept = json::Decode<Account>(R"({"role":null})");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->role, Role::kViewer);
  EXPECT_EQ(json::TypeName<List<Role>>(), "[]types.Role");
}

// Records of every shape survive decode then encode byte for byte.
TEST(CodecTest, RoundTripReencodesToTheSameBytes) {
  std::vector<Grant> grants;
  grants.push_back(Grant{});
  Grant full = FullGrant();
  full.extra = json::Raw{R"({"k":[1,"x"]})"};            // no HTML characters: read back unchanged
  full.meta = *json::ParseOne(R"({"a":1,"z":[true]})");  // keys in the order they are written
  grants.push_back(full);
  Grant empties;
  empties.scopes = List<std::string>::Empty();
  empties.limits = Map<std::string, int64_t>::Empty();
  empties.nested = List<Scope>::Empty();
  empties.signature = Bytes(std::string());
  // An empty array must come back as [] and not as null.
  empties.meta = json::Value::EmptyArray();
  empties.issued_at = At("1999-12-31T23:59:59.999999999-11:45");
  grants.push_back(empties);
  Grant odd = FullGrant();
  // Takes in the escapes strings need: U+2028, a quote, a backslash and a control character, next
  // to an accented letter.
  odd.id = "\xe2\x80\xa8 \xc3\xa9 \"q\" \\ \x01";
  odd.ttl = std::numeric_limits<int64_t>::min();
  odd.extra = json::Raw{R"([1.10,{"a":"\u00e9"},null])"};
  odd.primary.reset();
  odd.issued_at = At("2026-06-01T12:00:00.5+14:00");
  // 33 bytes divide evenly into groups of three and give 44 base64 characters with no padding.
  odd.signature = Bytes(std::string(33, '\xff'));
  // 1.0e3 has to come back in that spelling; rewritten as 1000 it would change the bytes.
  odd.meta = *json::ParseOne(R"({"n":1.0e3,"s":[]})");
  grants.push_back(odd);

  for (const Grant& g : grants) {
    const std::string first = EncodeOrDie(g);
    SCOPED_TRACE(first);
    Result<Grant> decoded = json::Decode<Grant>(first);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    // Compares text before values: equal bytes show that no spelling, order or null state was lost
    // on the way.
    EXPECT_EQ(EncodeOrDie(*decoded), first);
    Grant expected = g;
    if (expected.extra.bytes.empty()) expected.extra.bytes = "null";  // written null, read "null"
    EXPECT_EQ(*decoded, expected);

    // The lenient reader takes the same document with its keys in other letter
    // cases (each value kept byte for byte).
    json::Value doc = *json::ParseOne(first);
    std::string recased_text = "{";
    // Alternates between whole keys in capitals and keys with only the first letter raised, giving
    // "ID", "Scopes", "TTL", "Issued_at" and so on.
    bool upper = true;
    for (const json::Value::Member& m : doc.object()) {
      std::string key = m.key;
      if (upper) {
        // toupper is undefined for negative arguments other than EOF, and char may be signed,
        // hence the cast to unsigned char first.
        for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else {
        key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
      }
      upper = !upper;
      // Longer than the opening brace means that a member has already been written, so a comma is
      // due.
      if (recased_text.size() > 1) recased_text += ",";
      json::AppendQuoted(recased_text, key);
      recased_text += ":";
      // Cuts the value's own bytes out of first, the text doc was parsed from. Encoding m.value
      // again could alter raw text or number spellings and spoil the byte comparison below.
      recased_text += first.substr(m.value.source_offset(), m.value.source_length());
    }
    recased_text += "}";
    Result<Grant> recased = json::Decode<Grant>(recased_text);
    ASSERT_TRUE(recased) << recased.error().Message();
    EXPECT_EQ(EncodeOrDie(*recased), first);
  }
}

// The same two fields, held as std::string and as the compact text.
struct PlainNote {
  std::string id;
  std::string note;
};
struct CompactNote {
  base::text::CompactString id;
  base::text::CompactString note;
};
// Shares the name "test.Note" with the compact version, so that the refusals of the two types can
// be compared word for word.
const json::RecordCodec<PlainNote>& JsonCodec(const PlainNote*) {
  static const json::RecordCodec<PlainNote> codec(
      "test.Note", {{"id", &PlainNote::id}, {"note", &PlainNote::note, json::kOmitEmpty}});
  return codec;
}
// Must keep the keys, order and flags of the PlainNote table; only the member type may differ, or
// the comparisons would test something else.
const json::RecordCodec<CompactNote>& JsonCodec(const CompactNote*) {
  static const json::RecordCodec<CompactNote> codec(
      "test.Note", {{"id", &CompactNote::id}, {"note", &CompactNote::note, json::kOmitEmpty}});
  return codec;
}

TEST(CodecTest, CompactTextHasTheFormOfAString) {
  // Empty, in place, on the heap, escaped, invalid UTF-8 and a line break:
  // encoded, hashed canonically and decoded, each gives what std::string does.
  const std::string texts[] = {"",
                               "abc",
                               "fifteen-bytes-x",
                               "sixteen-bytes-xy",
                               "a<b>&",
                               "b\xff\xe2\x80\xa8",
                               std::string(300, 'x'),
                               "a\nb"};
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const PlainNote plain{t, t};
    const CompactNote compact{t, t};
    EXPECT_EQ(EncodeOrDie(compact), EncodeOrDie(plain));
    std::string a, b;
    // Compares the two return values without demanding success: a text one type leaves to the
    // general writer must be left by the other too, and the buffers must match either way.
    ASSERT_EQ(json::AppendCanonicalRecord(a, compact), json::AppendCanonicalRecord(b, plain));
    EXPECT_EQ(a, b);
    const std::string line = EncodeOrDie(plain);
    Result<CompactNote> back = json::Decode<CompactNote>(line);
    ASSERT_TRUE(back) << back.error().Message();
    Result<PlainNote> want = json::Decode<PlainNote>(line);
    ASSERT_TRUE(want);
    // Compared with what PlainNote reads back and not with t, because an invalid byte such as ff
    // is not kept through encoding.
    EXPECT_EQ(back->id, want->id);
    EXPECT_EQ(back->note, want->note);
  }
  // null leaves the field as it was; another type is the string's refusal.
  Result<CompactNote> kept = json::Decode<CompactNote>(R"({"id":null})");
  ASSERT_TRUE(kept);
  // The field started out empty, so being empty after null shows that null was accepted and stored
  // no text.
  EXPECT_TRUE(kept->id.empty());
  Result<CompactNote> wrong = json::Decode<CompactNote>(R"({"id":7})");
  Result<PlainNote> wrong_plain = json::Decode<PlainNote>(R"({"id":7})");
  ASSERT_FALSE(wrong);
  ASSERT_FALSE(wrong_plain);
  EXPECT_EQ(wrong.error().Message(), wrong_plain.error().Message());
  EXPECT_EQ(wrong.error().Message(),
            "json: cannot unmarshal number into Go struct field Note.id of type string");
}

}  // namespace tevu::codec_test
