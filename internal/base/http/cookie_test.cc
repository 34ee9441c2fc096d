/*
 * Pins the exact text of Set-Cookie values, the refusals, and the parsing of Cookie fields. The
 * writing cases are tables run through SetCookieValue, with a ResponseRecorder standing in for the
 * answer where SetCookie is tested. The reading cases share one Header with two Cookie fields, so
 * that order and duplicates across fields are covered too.
 */
#include "internal/base/http/cookie.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/http/recorder.h"

namespace tevu::base::http {
namespace {

TEST(SetCookieTest, WritesTheAttributesInOrder) {
  struct Case {
    Cookie cookie;
    std::string want;
  };
  // The initializers follow the member order of Cookie, which differs from the order written:
  // HttpOnly comes before Secure in the output though secure is declared first. The last row shows
  // a value quoted for its space and comma.
  const Case cases[] = {
      {{.name = "a", .value = "1"}, "a=1"},
      {{.name = "tevu_session",
        .value = "tok",
        .path = "/",
        .max_age = 28800,
        .secure = true,
        .http_only = true,
        .same_site = SameSite::kLax},
       "tevu_session=tok; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Lax"},
      {{.name = "x", .value = "", .path = "/", .max_age = -1, .same_site = SameSite::kNone},
       "x=; Path=/; Max-Age=0; SameSite=None"},
      {{.name = "s", .value = "v", .domain = "example.com", .same_site = SameSite::kStrict},
       "s=v; Domain=example.com; SameSite=Strict"},
      {{.name = "q", .value = "a b,c"}, "q=\"a b,c\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> v = SetCookieValue(c.cookie);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
}

TEST(SetCookieTest, RefusesWhatWouldBreakTheField) {
  struct Case {
    Cookie cookie;
    std::string want;
  };
  // Some rows give the whole message and others only its tail, which is why the check below looks
  // for a substring. The high byte row leaves the printed byte out and pins only the cookie and
  // the part.
  const Case cases[] = {
      {{.name = "", .value = "v"}, "http: invalid cookie: invalid cookie name \"\""},
      {{.name = "a b", .value = "v"}, "http: invalid cookie: invalid cookie name \"a b\""},
      {{.name = "a;b", .value = "v"}, "http: invalid cookie: invalid cookie name \"a;b\""},
      {{.name = "a", .value = "v;Secure"},
       "http: invalid cookie: invalid byte \";\" in cookie a value"},
      {{.name = "a", .value = "v\r\nX: y"},
       "http: invalid cookie: invalid byte \"\\r\" in cookie a value"},
      {{.name = "a", .value = "\"q\""},
       "http: invalid cookie: invalid byte \"\\\"\" in cookie a value"},
      {{.name = "a", .value = "caf\xC3\xA9"}, "in cookie a value"},
      {{.name = "a", .value = "v", .path = "/;x"}, "invalid byte \";\" in cookie a path"},
      {{.name = "a", .value = "v", .domain = "e\n"}, "invalid byte \"\\n\" in cookie a domain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Result<std::string> v = SetCookieValue(c.cookie);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(Is(v.error(), ErrInvalidCookie()));
    EXPECT_THAT(v.error().Message(), ::testing::HasSubstr(c.want));
    // The same cookie goes through SetCookie, to show that a refusal leaves the header without the
    // field, not with a partial one.
    ResponseRecorder w;
    EXPECT_FALSE(SetCookie(w, c.cookie).has_value());
    EXPECT_FALSE(w.header().Has("Set-Cookie"));
  }
}

TEST(SetCookieTest, AddsOneFieldPerCookie) {
  ResponseRecorder w;
  ASSERT_TRUE(SetCookie(w, {.name = "a", .value = "1"}).has_value());
  ASSERT_TRUE(SetCookie(w, {.name = "b", .value = "2", .http_only = true}).has_value());
  ASSERT_NE(w.header().Values("Set-Cookie"), nullptr);
  // Two separate values in the order added; joining them in one field would fail here.
  EXPECT_EQ(*w.header().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2; HttpOnly"}));
}

TEST(ReadCookiesTest, SplitsTrimsUnquotesAndSkipsMalformedPairs) {
  Header h;
  // Three pieces must vanish: the blank one between semicolons, "bad name" for its space, and d
  // for its backslash. The empty value of c is valid and stays.
  h.Add("Cookie", "a=1; b=\"two\";c=;  ; bad name=x; d=x\\y; e=3");
  h.Add("Cookie", "a=again");
  std::vector<Cookie> all = ReadCookies(h);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Cookie& c : all) got.emplace_back(c.name, c.value);
  // The repeated a is kept, and comes last because it stands in the second field.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a", "1"}, {"b", "two"}, {"c", ""}, {"e", "3"}, {"a", "again"}}));

  std::optional<Cookie> a = FindCookie(h, "a");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->value, "1");
  // The name filter runs over both fields and so finds a twice, while FindCookie above returned
  // the earlier value.
  EXPECT_EQ(ReadCookies(h, "a").size(), 2u);
  EXPECT_FALSE(FindCookie(h, "A").has_value());  // names are case-sensitive
  EXPECT_FALSE(FindCookie(Header(), "a").has_value());
}

}  // namespace
}  // namespace tevu::base::http
