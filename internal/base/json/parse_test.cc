/*
 * Pins down the JSON parser's contract through tables of texts with the exact messages, offsets,
 * decoded bytes and end positions they must give. Most tests go through ParseOne; Parse and
 * ParseNext are called where the end position, the wording of an early end or agreement between
 * the readers matters. Write turns parsed values back into text, so that structure, key order and
 * number spelling can be compared in one string. The pruning test drives a small pruner of its own
 * and holds its result against a whole parse of the same text. The tests share no mutable state
 * and can run in any order.
 */
#include "internal/base/json/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json/write.h"

namespace tevu::base::json {
namespace {

// Returns "<ok>" for a text that parses, so an unexpected success shows up as a readable mismatch
// against the wanted message, and error() is only called on a failure.
std::string ErrorOf(std::string_view text) {
  Result<Value> v = ParseOne(text);
  if (v) return "<ok>";
  return v.error().Message();
}

TEST(ParseTest, ReadsEveryKindOfValue) {
  Result<Value> v =
      ParseOne(R"( {"n":null,"t":true,"f":false,"num":-1.50e+3,"s":"x","a":[1,[]],"o":{}} )");
  // ASSERT, not EXPECT, because the lines below dereference the result; a failure must end the
  // test here.
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_TRUE(v->is_object());
  EXPECT_TRUE(v->Find("n")->is_null());
  EXPECT_TRUE(v->Find("t")->bool_value());
  EXPECT_FALSE(v->Find("f")->bool_value());
  EXPECT_EQ(v->Find("num")->number_text(), "-1.50e+3");
  EXPECT_EQ(v->Find("s")->string_value(), "x");
  // The size is asserted before the next line indexes item 1.
  ASSERT_EQ(v->Find("a")->array().size(), 2u);
  EXPECT_TRUE(v->Find("a")->array()[1].is_array());
  EXPECT_TRUE(v->Find("o")->object().empty());
  // An absent key gives a null pointer, unlike "n" above, which is present and holds a JSON null.
  EXPECT_EQ(v->Find("missing"), nullptr);
  // The members must come back in the order of the text, not sorted.
  std::vector<std::string> keys;
  for (const auto& m : v->object()) keys.push_back(m.key);
  EXPECT_THAT(keys, ::testing::ElementsAre("n", "t", "f", "num", "s", "a", "o"));
}

TEST(ParseTest, NumbersKeepTheirText) {
  // These spellings would be lost in a conversion: 1.10 would drop its zero, -0 its sign as an
  // integer, and the 30-digit number exceeds 64 bits and the exact range of a double.
  for (std::string_view text : {"1.10", "-0", "1E2", "0.1e1", "123456789012345678901234567890"}) {
    Result<Value> v = ParseOne(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(v->number_text(), text);
  }
}

TEST(ParseTest, FirstValueReportsWhereItEnded) {
  struct Case {
    std::string_view text;
    size_t consumed;
    std::string_view written;
  };
  // The count includes leading white space but not what follows the value: "  [1] x" gives 2
  // spaces plus 3 bytes, so 5. A leading zero ends the number at once, so "01" reads 0 and leaves
  // the 1; "1.5.3" stops before its second point.
  const Case cases[] = {
      {"1x", 1, "1"}, {"  [1] x", 5, "[1]"},      {"truex", 4, "true"}, {"1.5.3", 3, "1.5"},
      {"01", 1, "0"}, {"\"a\"\"b\"", 3, "\"a\""}, {"{}\n{}", 2, "{}"},  {"-0 ", 2, "-0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParseResult> r = Parse(c.text);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->consumed, c.consumed);
    EXPECT_EQ(Write(r->value), c.written);
  }
}

TEST(ParseTest, RefusesWithTheReferenceMessages) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Offsets count from 0 and point at the offending byte: in {"a" 1} the 1 is byte 5. Where the
  // text ends early, the messages read as if one space followed: a space cannot continue "-",
  // "tru" or an unfinished escape, so it is named as ' ', but it fits inside "[1," or an open
  // string, which therefore give the plain end-of-input message. The NUL case passes its length
  // explicitly, since a view made from the bare literal would be empty and test something else.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \t\r\n", "unexpected end of JSON input"},
      {"x", "invalid character at offset 0 looking for beginning of value"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{\"a\"", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {R"({"a" 1})", "invalid character at offset 5 after object key"},
      {R"({"a":1 "b":2})", "invalid character at offset 7 after object key:value pair"},
      {"[1 2]", "invalid character at offset 3 after array element"},
      {"{1:2}", "invalid character at offset 1 looking for beginning of object key string"},
      {R"({"a":1,})", "invalid character at offset 7 looking for beginning of object key string"},
      {"[1,]", "invalid character at offset 3 looking for beginning of value"},
      {"[,1]", "invalid character at offset 1 looking for beginning of value"},
      {"\"a\nb\"", "invalid character at offset 2 in string literal"},
      {"\"a\tb\"", "invalid character at offset 2 in string literal"},
      {R"("\x")", "invalid character at offset 2 in string escape code"},
      {R"("\u12G4")", "invalid character at offset 5 in \\u hexadecimal character escape"},
      {"\"\\", "invalid character ' ' in string escape code"},
      {"\"\\u12", "invalid character ' ' in \\u hexadecimal character escape"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character at offset 1 in numeric literal"},
      {"+1", "invalid character at offset 0 looking for beginning of value"},
      {".5", "invalid character at offset 0 looking for beginning of value"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.a", "invalid character at offset 2 after decimal point in numeric literal"},
      {"1e", "invalid character ' ' in exponent of numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"1ex", "invalid character at offset 2 in exponent of numeric literal"},
      {"01", "invalid character at offset 1 after top-level value"},
      {"[01]", "invalid character at offset 2 after array element"},
      {"1 2", "invalid character at offset 2 after top-level value"},
      {"{} x", "invalid character at offset 3 after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"trux", "invalid character at offset 3 in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals", "invalid character ' ' in literal false (expecting 'e')"},
      {"fx", "invalid character at offset 1 in literal false (expecting 'a')"},
      {"'a'", "invalid character at offset 0 looking for beginning of value"},
      {"\"a\"'", "invalid character at offset 3 after top-level value"},
      {std::string_view("\x01", 1), "invalid character at offset 0 looking for beginning of value"},
      {std::string_view("\0", 1), "invalid character at offset 0 looking for beginning of value"},
      {"\xff", "invalid character at offset 0 looking for beginning of value"},
      {"\x80", "invalid character at offset 0 looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character at offset 0 looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrorOf(c.text), c.message);
  }
}

TEST(ParseTest, ErrorsCarryKindAndOffset) {
  Result<Value> bad = ParseOne("[1,x]");
  ASSERT_FALSE(bad);
  const SyntaxError* e = As<SyntaxError>(bad.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, SyntaxError::Kind::kInvalid);
  // The payload counts the bytes read, the bad one included: x is byte 3, so four bytes were read.
  // The offset in the message text is one less.
  EXPECT_EQ(e->offset, 4u);

  Result<Value> cut = ParseOne("[1,");
  ASSERT_FALSE(cut);
  // The kind is what tells a cut text from an empty one, since both carry the message "unexpected
  // end of JSON input".
  EXPECT_EQ(As<SyntaxError>(cut.error())->kind, SyntaxError::Kind::kTruncated);

  Result<Value> empty = ParseOne("  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(As<SyntaxError>(empty.error())->kind, SyntaxError::Kind::kEmpty);
}

TEST(ParseTest, StreamingFlavourReportsEarlyEndsAsEof) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "EOF"},
      {"  \n", "EOF"},
      {"[1,", "unexpected EOF"},
      {"-", "unexpected EOF"},
      {"\"\\u12", "unexpected EOF"},
      {"tr", "unexpected EOF"},
      {"x", "invalid character at offset 0 looking for beginning of value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<ParseResult> r = ParseNext(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
  }
  // A second value is no error for this reader: it stops after the 1, and the count lets a caller
  // go on from there.
  Result<ParseResult> two = ParseNext("1 2");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->consumed, 1u);
}

TEST(ParseTest, DecodesStringsAsTheReferenceDoes) {
  struct Case {
    std::string_view json;
    std::string_view text;
  };
  // The bytes ef bf bd are U+FFFD. The pair d83d, de00 joins to 0x10000 + (0x3d << 10) + 0x200 =
  // U+1F600. After a lone high surrogate the next escape is judged afresh, so d83d, d83d, de00
  // gives one replacement and then the pair. Broken UTF-8 gets one replacement per byte, not per
  // sequence: an encoded surrogate (ed a0 80) gives three, the overlong c0 af two, and f4 90 80
  // 80, above U+10FFFF, four. "A" stands in its own literal because \xbd would otherwise take it
  // in as a hex digit.
  const Case cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83d\u0041")",
       "\xef\xbf\xbd"
       "A"},
      {R"("\ud83dx")",
       "\xef\xbf\xbd"
       "x"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {"\"\xff\"", "\xef\xbf\xbd"},
      {"\"a\xed\xa0\x80z\"", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdz"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\xa9\xf0\x9f\x98\x80\x7f\"", "\xc3\xa9\xf0\x9f\x98\x80\x7f"},
      {R"("\u0000")", std::string_view("\0", 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<Value> v = ParseOne(c.json);
    ASSERT_TRUE(v) << v.error().Message();
    EXPECT_EQ(v->string_value(), c.text);
  }
}

TEST(ParseTest, RepeatedKeyKeepsFirstPlaceAndLastValue) {
  Result<Value> v = ParseOne(R"({"a":1,"b":2,"a":3,"c":{"x":1,"x":[2]}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v), R"({"a":3,"b":2,"c":{"x":[2]}})");

  // Large objects take another path to the same rule.
  std::string big = "{";
  // Makes 100 distinct keys with a comma after each, so the next line can add k7 once more as the
  // last member. The 101 members must come out as 100, with k7 still at index 7 and its number
  // replaced by the string.
  for (int k = 0; k < 100; ++k) big += "\"k" + std::to_string(k) + "\":" + std::to_string(k) + ",";
  big += R"("k7":"last"})";
  Result<Value> b = ParseOne(big);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->object().size(), 100u);
  EXPECT_EQ(b->object()[7].key, "k7");
  EXPECT_EQ(b->object()[7].value.string_value(), "last");
}

// The same key in two sibling objects is no repeat, so the second text is refused for its second
// item alone. Equal values do not excuse a repeat either.
TEST(ParseTest, RefusingParseNamesTheRepeatedKey) {
  // Every object is checked, however deep, and every reader refuses alike.
  for (std::string_view text : {
           R"({"a":1,"b":{"c":[{"k":1,"x":2,"k":3}]}})",
           R"([{"k":true},{"k":1,"k":1}])",
           R"({"k":1,"k":1})",
       }) {
    SCOPED_TRACE(text);
    const std::string want = R"(json: key "k" appears twice; each key may appear only once)";
    Result<ParseResult> first = Parse(text, {}, RepeatedKeys::kRefuse);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), want);
    EXPECT_TRUE(base::Is(first.error(), ErrRepeatedKey()));
    Result<ParseResult> next = ParseNext(text, {}, RepeatedKeys::kRefuse);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().Message(), want);
    Result<Value> one = ParseOne(text, {}, RepeatedKeys::kRefuse);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error().Message(), want);
    // The same text parses with the default setting, which shows that the refusal comes from
    // kRefuse and not from the syntax.
    EXPECT_TRUE(ParseOne(text));
  }
  // A syntax error before the repeat's object closes is reported as such.
  Result<Value> broken = ParseOne(R"({"k":1,"k":})", {}, RepeatedKeys::kRefuse);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), ErrRepeatedKey()));
  // Keys are compared byte for byte and per object: "K" differs from "k", and the inner "k"
  // belongs to another object.
  EXPECT_TRUE(ParseOne(R"({"k":1,"K":{"k":2}})", {}, RepeatedKeys::kRefuse));
  // A key as long as the document is named by its first bytes only, also
  // when it was written with an escape.
  const std::string key(100000, 'k');
  Result<Value> long_key = ParseOne(R"({")" + key + R"(":1,"\u006b)" + key.substr(1) + R"(":2})",
                                    {}, RepeatedKeys::kRefuse);
  ASSERT_FALSE(long_key);
  // The size named is that of the decoded key, 100000 bytes, although its second spelling takes
  // 100005 in the text.
  EXPECT_EQ(long_key.error().Message(), "json: key \"" + key.substr(0, 256) +
                                            "\"... (100000 bytes) appears twice; each key may "
                                            "appear only once");
}

TEST(ParseTest, ValuesRememberWhereTheyStood) {
  const std::string_view text = R"( {"a": [1, "x" ], "b" :true} )";
  Result<Value> v = ParseOne(text);
  ASSERT_TRUE(v);
  // Cuts a value's own bytes out of the text. Offsets count from the start of the whole text, also
  // for nested values: the array under "a" starts at 7 and is 9 bytes long, with its inner spaces
  // but none around it.
  auto span = [&](const Value& x) {
    return std::string(text.substr(x.source_offset(), x.source_length()));
  };
  EXPECT_EQ(span(*v), R"({"a": [1, "x" ], "b" :true})");
  EXPECT_EQ(span(*v->Find("a")), R"([1, "x" ])");
  EXPECT_EQ(span(v->Find("a")->array()[1]), R"("x")");
  EXPECT_EQ(span(*v->Find("b")), "true");
  // A value built in code was not read from a text, so it has no span to report.
  EXPECT_FALSE(Value::FromString("x").has_source());
}

TEST(ParseTest, NestingIsBoundedWithoutExhaustingTheStack) {
  const std::string ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(ParseOne(ok));
  const std::string deep = std::string(kMaxNestingDepth + 1, '[');
  // The refusal comes at the opening bracket that goes too deep, byte 10000 for the 10001st, so
  // the text needs no closing brackets.
  EXPECT_EQ(ErrorOf(deep), "invalid character at offset 10000 exceeded max depth");
  std::string objects;
  // Each round adds 5 bytes and one level, so the 10001st brace stands at 10000 * 5 = 50000.
  for (size_t k = 0; k <= kMaxNestingDepth; ++k) objects += "{\"a\":";
  EXPECT_EQ(ErrorOf(objects), "invalid character at offset 50000 exceeded max depth");
}

// Keeps "a" whole and "b" as a key, drops every other member, and keeps
// only the first member of an array's objects.
class TestPruner final : public Pruner {
 public:
  // Plans are told apart by address. The item plan is tested first, so that inside a list's
  // objects only "id" counts, wherever it stands, and names such as "a" get no special treatment.
  // A null child for "a" has its whole value built without asking the pruner again; "list" hands
  // on the item plan, which Item then passes to the array's objects.
  Keep Member(const void* plan, std::string_view key, const void** child) const override {
    if (plan == &kItems) return key == "id" ? Keep::kValue : Keep::kNothing;
    if (key == "a") {
      *child = nullptr;
      return Keep::kValue;
    }
    if (key == "list") {
      *child = &kItems;
      return Keep::kValue;
    }
    return key == "b" ? Keep::kKeyOnly : Keep::kNothing;
  }
  const void* Item(const void*) const override { return &kItems; }

  // Only the addresses of these two serve as plans; their numbers are not read. They must stay
  // separate objects.
  static constexpr int kTop = 0;
  static constexpr int kItems = 1;
};

TEST(ParseTest, PrunedParseBuildsOnlyWhatThePlanKeeps) {
  const TestPruner pruner;
  // The top plan must not be null, or the whole value would be built and the pruner not consulted.
  const Pruning pruning{&pruner, &TestPruner::kTop};
  const std::string_view text =
      R"({"c":{"deep":[1,{"x":"y"}]},"a":{"x":[1,"\u00e9"]},"b":[1,2],"b":"again",)"
      R"("list":[{"id":1,"n":2},{"n":3,"id":"q"},{}],"d":"\ud800"})";
  Result<Value> v = ParseOne(text, pruning);
  ASSERT_TRUE(v) << v.error().Message();
  // Two "b" members still make one key in its first place, with null for a value. Pruning removes
  // members, not array items, so the last item stays as {}.
  EXPECT_EQ(Write(*v), R"({"a":{"x":[1,"é"]},"b":null,"list":[{"id":1},{"id":"q"},{}]})");
  const Value& a = *v->Find("a");
  // Spans still refer to the full text, even though the dropped "c" stands before "a".
  EXPECT_EQ(text.substr(a.source_offset(), a.source_length()), R"({"x":[1,"\u00e9"]})");
  // The null under "b" stands in for a value that was not built, so it claims no place in the
  // text.
  EXPECT_FALSE(v->Find("b")->has_source());

  // What is left out is still checked, with the messages and offsets of a
  // whole parse.
  const std::string_view bad[] = {
      R"({"c":[1,2 3]})", R"({"c":"\x"})", R"({"c":{"k" 1}})", R"({"b":nul})",
      R"({"c":"unended)", R"({"c":1.})",   "{\"c\":\"\x01\"}", R"({"list":[{"n":[}]})",
  };
  for (std::string_view t : bad) {
    SCOPED_TRACE(t);
    Result<Value> whole = ParseOne(t);
    Result<Value> pruned = ParseOne(t, pruning);
    ASSERT_FALSE(whole);
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error().Message(), whole.error().Message());
    // Equal payload offsets show that skipping a value counts its bytes just as building it does.
    EXPECT_EQ(As<SyntaxError>(pruned.error())->offset, As<SyntaxError>(whole.error())->offset);
  }
  // The object is one level and "c" is a dropped member, so the skipped brackets must count
  // towards the same limit: the first stands at byte 5, and the 10000th, at 5 + 9999 = 10004,
  // makes level 10001.
  const std::string deep = R"({"c":)" + std::string(kMaxNestingDepth, '[');
  Result<Value> d = ParseOne(deep, pruning);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "invalid character at offset 10004 exceeded max depth");
}

}  // namespace
}  // namespace tevu::base::json
