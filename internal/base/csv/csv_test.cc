/*
 * Feeds short texts to the reader through a string stream and compares the records and the error
 * text with what is expected. ReadAll loops until the end or the first error and returns both, so
 * a case can also check how many records came out before a failure.
 */
#include "internal/base/csv/csv.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tevu::base::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Every record of `in`, or the text of the error that stopped the reading.
std::pair<Records, std::string> ReadAll(const std::string& in, size_t max = kMaxRecordBytes) {
  std::istringstream s(in);
  Reader r(s, max);
  Records out;
  for (;;) {
    auto rec = r.Read();
    // Records read before the error are kept, which lets a case count them.
    if (!rec) return {out, rec.error().Message()};
    if (!*rec) return {out, ""};
    out.push_back(**rec);
  }
}

TEST(CSVReaderTest, ReadsRecords) {
  struct Case {
    std::string in;
    Records want;
  };
  // The cases cover a missing final line break, trailing empty fields, blank lines between
  // records, untrimmed spaces, and a "\r\n" inside quotes that reads as "\n".
  const Case cases[] = {
      {"", {}},
      {"a,b\n", {{"a", "b"}}},
      {"a,b", {{"a", "b"}}},
      {"a,b\r\nc\r\n", {{"a", "b"}, {"c"}}},
      {"a,,\n", {{"a", "", ""}}},
      {"\n\na\n\n\nb\n", {{"a"}, {"b"}}},
      {" a , b \n", {{" a ", " b "}}},
      {"\"x,y\",\"say \"\"hi\"\"\"\n", {{"x,y", "say \"hi\""}}},
      {"\"two\r\nlines\",z\n", {{"two\nlines", "z"}}},
      {"\"\"\n", {{""}}},
      {"a,b,c\nd\n", {{"a", "b", "c"}, {"d"}}},
  };
  for (const Case& c : cases) {
    auto [got, err] = ReadAll(c.in);
    EXPECT_EQ(err, "") << c.in;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(CSVReaderTest, RefusesMalformedQuotesAndLongRecords) {
  struct Case {
    std::string in;
    size_t max;
    size_t good;  // records read before the error
    std::string want;
  };
  const Case cases[] = {
      {"ok\na\"b\n", kMaxRecordBytes, 1,
       "parse error on line 2, column 2: bare \" in non-quoted field"},
      {"\"abc\n", kMaxRecordBytes, 0,
       "parse error on line 1, column 1: extraneous or missing \" in quoted-field"},
      {"\"ab\"c\n", kMaxRecordBytes, 0,
       "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"abcd\n", 3, 0, "record on line 1: record is longer than 3 bytes"},
      {"ab,\"cd\"\n", 3, 0, "record on line 1: record is longer than 3 bytes"},
  };
  for (const Case& c : cases) {
    auto [got, err] = ReadAll(c.in, c.max);
    EXPECT_EQ(err, c.want) << c.in;
    EXPECT_EQ(got.size(), c.good) << c.in;
  }
}

TEST(CSVReaderTest, ErrorIsSticky) {
  std::istringstream s("a\"\nb\n");
  Reader r(s);
  // This stops just after the bare quote. Parsing on from there would skip the line break and
  // return "b", so the second call shows that the stored error wins.
  ASSERT_FALSE(r.Read());
  auto again = r.Read();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(),
            "parse error on line 1, column 2: bare \" in non-quoted field");
}

}  // namespace
}  // namespace tevu::base::csv
