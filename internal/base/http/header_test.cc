#include "internal/base/http/header.h"

#include <gtest/gtest.h>

namespace tevu::base::http {
namespace {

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
  EXPECT_TRUE(IsToken("!#$%&'*+-.^_`|~09azAZ"));
  EXPECT_FALSE(IsToken(""));
  EXPECT_FALSE(IsToken("X Api"));
  EXPECT_FALSE(IsToken("a:b"));
  EXPECT_FALSE(IsToken("caf\xc3\xa9"));
}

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
