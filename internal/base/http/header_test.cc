/*
 * Covers the name and value grammars on their own, then the Header class and ValidateHeader, which
 * build on them.
 */
#include "internal/base/http/header.h"

#include <gtest/gtest.h>

namespace tevu::base::http {
namespace {

// "a--b" shows that a hyphen leaves the next letter due for upper case even after another hyphen,
// and "bad name" that a name with a space is left alone.
TEST(HeaderTest, CanonicalKeys) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"x-effect-id", "X-Effect-Id"},
      {"CONTENT-TYPE", "Content-Type"},
      {"www", "Www"},
      {"a--b", "A--B"},
      {"bad name", "bad name"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

TEST(HeaderTest, TokenGrammar) {
  EXPECT_TRUE(IsToken("X-Api-Key"));
  // Holds all the permitted punctuation and both ends of the digit and letter ranges.
  EXPECT_TRUE(IsToken("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("X Api"));
  EXPECT_FALSE(IsToken("a:b"));
  EXPECT_FALSE(IsToken("caf\xc3\xa9"));
}

TEST(HeaderTest, ValuesRefuseControlBytesButTheTab) {
  struct Case {
    std::string value;
    bool ok;
  };
  // 0x1f is the last refused byte below the space. The value with a NUL is built with an explicit
  // length, as the literal would otherwise end at that byte.
  const Case cases[] = {
      {"", true},
      {"Bearer abc.def", true},
      {"a\tb", true},
      {"caf\xc3\xa9 \x80\xff", true},  // obs-text
      {"a\rb", false},
      {"a\nb", false},
      {"a\r\nX-Injected: 1", false},
      {std::string("a\0b", 3), false},
      {"a\x01", false},
      {"a\x1f", false},
      {"a\x7f", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value));
    EXPECT_EQ(IsValidHeaderValue(c.value), c.ok);
  }
}

// Comparing the whole message proves that the "s3cret" part of each refused field does not leak
// into it.
TEST(HeaderTest, ValidateNamesTheFieldAndNeverItsValue) {
  struct Case {
    std::string name, value, want;  // want empty: accepted
  };
  const Case cases[] = {
      {"X-Tab", "a\tb", ""},
      {"X-Obs", "\xc3\xa9\x80", ""},
      {"authorization", "Bearer s3cret\r\nX-Injected: 1",
       "net/http: invalid header field value for \"Authorization\""},
      {"X-Nul", std::string("s3cret\0", 7), "net/http: invalid header field value for \"X-Nul\""},
      {"X-A\r\nX-B", "s3cret", "net/http: invalid header field name \"X-A\\r\\nX-B\""},
      {"X A", "s3cret", "net/http: invalid header field name \"X A\""},
      {"", "s3cret", "net/http: invalid header field name \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    Header h;
    // A valid field is stored beside the one under test, so a refusal has to single out the right
    // one.
    h.Set("Accept", "*/*");
    // Set stores "authorization" in canonical form, hence the capital in the expected message; the
    // names that are not tokens come back as given, with CR and LF escaped by the quoting.
    h.Set(c.name, c.value);
    Result<void> r = ValidateHeader(h);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrInvalidHeader()));
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// Add under two spellings must collect both values in one field in call order, whereas Set must
// drop the earlier "text/plain".
TEST(HeaderTest, NamesMatchWithoutRegardToCase) {
  Header h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Get("X-a"), "1");
  ASSERT_NE(h.Values("x-A"), nullptr);
  EXPECT_EQ(*h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  h.Set("Content-Type", "application/json");
  EXPECT_EQ(*h.Values("CONTENT-TYPE"), std::vector<std::string>{"application/json"});
  h.Del("x-a");
  EXPECT_FALSE(h.Has("X-A"));
  EXPECT_EQ(h.Get("missing"), "");
}

}  // namespace
}  // namespace tevu::base::http
