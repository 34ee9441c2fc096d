/*
 * Pins the exact bytes of the JSON writers: string escapes, member order, indentation, compaction
 * of given text and the text of numbers. Most expectations are literals, but the piecewise and
 * stream indenters are compared with AppendIndented, whose own layout is pinned through literals
 * given to Write. Values are built by the Value constructors or by ParseOne, so a failure here can
 * also come from the parser.
 */
#include "internal/base/json/write.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "internal/base/json/parse.h"

namespace tevu::base::json {
namespace {

// AppendQuoted only appends, so starting from an empty string makes the result the quoted text
// alone.
std::string Quoted(std::string_view s, bool escape_html = true) {
  std::string out;
  AppendQuoted(out, s, escape_html);
  return out;
}

TEST(WriteTest, EscapesStringsAsTheEncoder) {
  struct Case {
    std::string_view in;
    std::string_view html;   // escape_html on
    std::string_view plain;  // escape_html off
  };
  // The row with control bytes passes its length, because a string_view made from the bare literal
  // would end at the leading zero byte.
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")", R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")",
       R"("<a href='x'>&</a>")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\x7f/\xc3\xa9\xf0\x9f\x98\x80", "\"\x7f/\xc3\xa9\xf0\x9f\x98\x80\"",
       "\"\x7f/\xc3\xa9\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")", R"("a\ufffdz")"},
      {"\xe2\x80", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quoted(c.in, true), c.html);
    EXPECT_EQ(Quoted(c.in, false), c.plain);
  }
}

// Long strings are scanned several bytes at a time: a byte that needs more
// than copying is found at every place in such a run, and bytes that only
// look alike to the scan (0x7f, '!', '=', '?', '[', '^') are copied.
TEST(WriteTest, EscapesAtEveryPlaceOfALongString) {
  // Here html and plain hold just the text that replaces `in`; the loop below adds the quotes and
  // the filler around it.
  struct Case {
    std::string_view in;
    std::string_view html;
    std::string_view plain;
  };
  const Case cases[] = {
      {"\"", R"(\")", R"(\")"},
      {"\\", R"(\\)", R"(\\)"},
      {"\n", R"(\n)", R"(\n)"},
      {std::string_view("\x00", 1), R"(\u0000)", R"(\u0000)"},
      {"\x1f", R"(\u001f)", R"(\u001f)"},
      {"<", R"(\u003c)", "<"},
      {">", R"(\u003e)", ">"},
      {"&", R"(\u0026)", "&"},
      {"\xe2\x80\xa8", R"(\u2028)", R"(\u2028)"},
      {"\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
      {"\xff", R"(\ufffd)", R"(\ufffd)"},
      {"\x7f!=?[^", "\x7f!=?[^", "\x7f!=?[^"},
  };
  // Escapes at every place of two 16-byte runs and the tail after them.
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKL";
  for (const Case& c : cases) {
    // Head and tail together are 40 filler bytes for each `at`, so only the place of the piece
    // changes. At 17 it starts on the second byte of the second 16-byte run with 23 bytes after
    // it; at 15 the three bytes of U+2028 lie across the border between the first two runs.
    for (size_t at = 0; at <= 40; ++at) {
      const std::string head = filler.substr(0, at);
      const std::string tail = filler.substr(at, 40 - at);
      SCOPED_TRACE(head + "|" + std::string(c.in));
      const std::string in = head + std::string(c.in) + tail;
      EXPECT_EQ(Quoted(in, true), "\"" + head + std::string(c.html) + tail + "\"");
      EXPECT_EQ(Quoted(in, false), "\"" + head + std::string(c.plain) + tail + "\"");
    }
  }
}

// Sets the canonical form apart from AppendQuoted: the stray 0xff comes out as the raw bytes ef bf
// bd, while "<", the tab, 0x01 and U+2028 still become escapes.
TEST(WriteTest, CanonicalQuotingWritesReplacementBytes) {
  std::string out;
  AppendCanonicalQuoted(out, "<\xff\t\x01\xe2\x80\xa8/\xc3\xa9");
  EXPECT_EQ(out, "\"\\u003c\xef\xbf\xbd\\t\\u0001\\u2028/\xc3\xa9\"");
}

TEST(WriteTest, WritesCompactInMemberOrder) {
  Value v = Value::EmptyObject();
  v.Set("z", Value::FromInt(-5));
  v.Set("a", Value::FromArray({Value(), Value::FromBool(true), Value::FromString("<")}));
  v.Set("m", Value::EmptyObject());
  // Setting "z" again replaces its value but keeps its first place, so it is still written before
  // "a". The number is the largest uint64_t, which a signed 64-bit integer could not carry.
  v.Set("z", Value::FromUint(18446744073709551615u));
  EXPECT_EQ(Write(v), R"({"z":18446744073709551615,"a":[null,true,"\u003c"],"m":{}})");
  WriteOptions plain;
  plain.escape_html = false;
  EXPECT_EQ(Write(v, plain), R"({"z":18446744073709551615,"a":[null,true,"<"],"m":{}})");
}

TEST(WriteTest, IndentsAsTheReference) {
  // The strings hold commas, colons, braces, a bracket and an escaped quote, so an indenter that
  // took bytes inside a string for structure would break lines in the wrong places.
  Result<Value> v = ParseOne(R"({"a":[1,{"b":"x, y: {z}"}],"e":[],"o":{},"s":"\"]"})");
  ASSERT_TRUE(v);
  WriteOptions two;
  two.indent = "  ";
  EXPECT_EQ(Write(*v, two),
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": \"x, y: {z}\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": [],\n"
            "  \"o\": {},\n"
            "  \"s\": \"\\\"]\"\n"
            "}");
  WriteOptions prefixed;
  prefixed.prefix = ">";
  prefixed.indent = "\t";
  // The prefix starts each line but the first, and the indent follows it once per level: the 1
  // sits at depth two, hence ">" and two tabs.
  EXPECT_EQ(Write(*ParseOne(R"({"a":[1]})"), prefixed), "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
  // A lone number and an empty array have nothing to put on a line of its own, so the indent
  // option changes nothing.
  EXPECT_EQ(Write(Value::FromInt(7), two), "7");
  EXPECT_EQ(Write(Value::EmptyArray(), two), "[]");
}

// A document indented in pieces cut anywhere, a string's escape, an empty
// container's brackets and a number or literal among the cuts, is the document indented whole;
// and so is the text written out in pieces.
TEST(WriteTest, IndentsInPiecesAsWhole) {
  const std::string doc =
      R"({"a":[1,{"b":"x, y: {z} \" \\"}],"e":[],"o":{},"s":"\"]","n":[[[]],{"k":{}}],)"
      R"("t":[true,null,-12.5e3,false]})";
  std::string whole;
  AppendIndented(whole, doc, ">", "  ");
  // Piece sizes run from single bytes, which cut at each possible place, up to the whole document
  // in one Feed.
  for (size_t piece = 1; piece <= doc.size(); ++piece) {
    SCOPED_TRACE(piece);
    // An Indenter carries its depth and string state from one Feed to the next, so each run over
    // the document needs a fresh one.
    Indenter indenter(">", "  ");
    std::string fed;
    for (size_t at = 0; at < doc.size(); at += piece) {
      indenter.Feed(std::string_view(doc).substr(at, piece), fed);
    }
    EXPECT_EQ(fed, whole);
  }
  // Builds an array of 30000 small objects, about 400 kB of compact text, so that the stream
  // writer is tried on a long document as well.
  std::string big = "[";
  for (int i = 0; i < 30000; ++i)
    big += (i > 0 ? ",{\"k\":\"" : "{\"k\":\"") + std::to_string(i) + "\"}";
  big += "]";
  std::string big_whole;
  AppendIndented(big_whole, big, "", "\t");
  std::ostringstream written;
  WriteIndented(written, big, "", "\t");
  EXPECT_EQ(written.str(), big_whole);
}

TEST(WriteTest, CompactKeepsEscapesAndEscapesHtml) {
  std::string out;
  ASSERT_TRUE(
      AppendCompact(out, " { \"a\" : [ 1.50 , \"<x> \\u00e9 \\/\" ] ,\n\"b\":\"\xe2\x80\xa8\" } "));
  EXPECT_EQ(out, R"({"a":[1.50,"\u003cx\u003e \u00e9 \/"],"b":"\u2028"})");

  std::string plain;
  // With escape_html off the raw U+2029 is kept too, unlike in AppendQuoted, which escapes it
  // under either setting.
  ASSERT_TRUE(AppendCompact(plain, "[\"<&>\", \"\xe2\x80\xa9\"]", false));
  EXPECT_EQ(plain, "[\"<&>\",\"\xe2\x80\xa9\"]");

  // The text already in `bad` shows that a failure appends nothing, not even the valid "[1,"
  // before the error. Offsets count from zero, so 3 is the closing bracket.
  std::string bad = "keep";
  Result<void> r = AppendCompact(bad, "[1,]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid character at offset 3 looking for beginning of value");
  EXPECT_EQ(bad, "keep");
  // Two values in a row and an empty text both fail, since a document is exactly one value.
  EXPECT_FALSE(AppendCompact(bad, "1 2"));
  EXPECT_FALSE(AppendCompact(bad, ""));
}

TEST(WriteTest, ParsedDocumentsRewriteToTheirCompactForm) {
  // Each text is already in the form the writer gives, so parsing and writing must return it
  // unchanged. That holds for -0 and 2.5e-3 only if a number keeps its spelling and is not printed
  // anew from a double.
  const std::string_view docs[] = {
      R"({"a":[1,2.5e-3,-0,"x\u003cy"],"b":{"c":null,"d":[true,false]}})",
      R"([[],{},"",0])",
      R"("\u2028")",
  };
  for (std::string_view doc : docs) {
    SCOPED_TRACE(doc);
    Result<Value> v = ParseOne(doc);
    ASSERT_TRUE(v);
    EXPECT_EQ(Write(*v), doc);
  }
}

// JSON has no leading zeros, NaN or infinities, so the constructors refuse them with an error and
// the writer never meets such a value.
TEST(WriteTest, ValueConstructorsCheckTheirInput) {
  EXPECT_TRUE(Value::FromNumber("-1.5e3"));
  Result<Value> bad = Value::FromNumber("01");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(json: invalid number literal "01")");
  Result<Value> nan = Value::FromDouble(std::numeric_limits<double>::quiet_NaN());
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  Result<Value> inf = Value::FromDouble(-std::numeric_limits<double>::infinity());
  ASSERT_FALSE(inf);
  EXPECT_EQ(inf.error().Message(), "json: unsupported value: -Inf");
  // These values lie around the switch between plain and exponent form: 0.000001 is still written
  // out, while 1e-7 and 1e21 take an exponent, which has a plus sign when positive and no padding
  // zero.
  EXPECT_EQ(Write(*Value::FromDouble(1e21)), "1e+21");
  EXPECT_EQ(Write(*Value::FromDouble(0.000001)), "0.000001");
  EXPECT_EQ(Write(*Value::FromDouble(1e-7)), "1e-7");
}

}  // namespace
}  // namespace tevu::base::json
