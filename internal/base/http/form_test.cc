/*
 * Checks ParseForm through requests built in memory: which source a field comes from, which bodies
 * are read at all, what survives an error, and that only the first call parses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/http/recorder.h"
#include "internal/base/http/server.h"

namespace tevu::base::http {
namespace {

using Values = std::vector<std::string>;

// An empty `content_type` leaves the header out altogether instead of setting it to an empty
// value.
ServerRequest FormRequest(std::string_view method, std::string_view target, std::string body,
                          std::string content_type = "application/x-www-form-urlencoded") {
  ServerRequest r = NewTestRequest(method, target, std::move(body));
  if (!content_type.empty()) r.header.Set("Content-Type", std::move(content_type));
  return r;
}

TEST(ParseFormTest, TellsBodyFieldsFromTheQuery) {
  ServerRequest r = FormRequest("POST", "/x?csrf=fromquery&q=1", "csrf=frombody&name=a+b&name=c");
  ASSERT_TRUE(r.ParseForm(1024).has_value());
  EXPECT_EQ(r.PostFormValue("csrf"), "frombody");
  EXPECT_EQ(r.PostFormValue("q"), "");
  EXPECT_EQ(r.FormValue("q"), "1");
  EXPECT_EQ(r.post_form.at("name"), (Values{"a b", "c"}));
  // The order matters here: the body's value comes before the query's, which is why FormValue
  // would answer "frombody".
  EXPECT_EQ(r.form.at("csrf"), (Values{"frombody", "fromquery"}));
}

// A body that is not read is no error: ParseForm succeeds, the query still counts, and the body's
// csrf field stays unseen.
TEST(ParseFormTest, ReadsOnlyUrlEncodedBodiesOfWritingMethods) {
  struct Case {
    std::string method;
    std::string content_type;
  };
  const Case cases[] = {
      {"POST", "application/json"},
      {"POST", ""},
      {"POST", "multipart/form-data; boundary=x"},
      {"GET", "application/x-www-form-urlencoded"},
      {"DELETE", "application/x-www-form-urlencoded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.content_type);
    ServerRequest r = FormRequest(c.method, "/x?q=1", "csrf=t", c.content_type);
    ASSERT_TRUE(r.ParseForm(1024).has_value());
    EXPECT_EQ(r.PostFormValue("csrf"), "");
    EXPECT_EQ(r.FormValue("q"), "1");
  }
  for (std::string_view method : {"PUT", "PATCH"}) {
    // The mixed case and the charset parameter must both be ignored when the media type is
    // compared.
    ServerRequest r =
        FormRequest(method, "/x", "csrf=t", "Application/X-WWW-Form-Urlencoded; charset=utf-8");
    ASSERT_TRUE(r.ParseForm(1024).has_value());
    EXPECT_EQ(r.PostFormValue("csrf"), "t");
  }
}

TEST(ParseFormTest, BoundsTheBodyAndReportsMalformedPairs) {
  // The body is 102 bytes long, "a=" and 100 more, against a limit of 50.
  ServerRequest big = FormRequest("POST", "/x", "a=" + std::string(100, 'x'));
  Result<void> r = big.ParseForm(50);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrRequestBodyTooLarge()));
  EXPECT_EQ(r.error().Message(), "http: request body too large");

  // Only the pair with the bad escape is lost. The fields on either side of it and those of the
  // query remain readable although ParseForm reports an error.
  ServerRequest bad = FormRequest("POST", "/x?ok=1", "a=1&b=%zz&c=3");
  r = bad.ParseForm(1024);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(bad.PostFormValue("a"), "1");  // what parsed is kept
  EXPECT_EQ(bad.PostFormValue("c"), "3");
  EXPECT_EQ(bad.FormValue("ok"), "1");

  // Here the body is well formed, so the query's own error is the one reported.
  ServerRequest bad_query = FormRequest("POST", "/x?a;b", "c=1");
  r = bad_query.ParseForm(1024);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "invalid semicolon separator in query");
}

TEST(ParseFormTest, ParsesOnceAndAnswersTheFirstResultAgain) {
  ServerRequest r = FormRequest("POST", "/x", "a=" + std::string(100, 'x'));
  ASSERT_FALSE(r.ParseForm(10).has_value());
  // The new limit would be ample for the 102 bytes, so a failure here can only be the stored one.
  Result<void> again = r.ParseForm(1 << 20);  // the body is not read twice
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(Is(again.error(), ErrRequestBodyTooLarge()));

  ServerRequest ok = FormRequest("POST", "/x", "a=1");
  ASSERT_TRUE(ok.ParseForm(1024).has_value());
  // A limit of 1 is too small for the three-byte body; success shows that the first result is
  // returned again.
  ASSERT_TRUE(ok.ParseForm(1).has_value());
  EXPECT_EQ(ok.PostFormValue("a"), "1");
}

}  // namespace
}  // namespace tevu::base::http
