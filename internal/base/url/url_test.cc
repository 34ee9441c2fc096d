#include "internal/base/url/url.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tevu::base::url {
namespace {

struct Parsed {
  std::string scheme{};
  std::string opaque{};
  std::optional<Userinfo> user{};
  std::string host{};
  std::string path{};
  std::string raw_path{};
  bool force_query = false;
  std::string raw_query{};
  std::string fragment{};
  std::string raw_fragment{};
};

Userinfo User(std::string name) { return Userinfo{std::move(name), "", false}; }
Userinfo UserPassword(std::string name, std::string password) {
  return Userinfo{std::move(name), std::move(password), true};
}

struct ParseCase {
  std::string in;
  Parsed want;
  std::string round_trip;  // String() of the result; empty means the input itself
};

TEST(ParseTest, ComponentsAndRoundTrip) {
  const ParseCase cases[] = {
      {"http://www.example.com", {.scheme = "http", .host = "www.example.com"}, ""},
      {"http://www.example.com/", {.scheme = "http", .host = "www.example.com", .path = "/"}, ""},
      {"http://www.example.com/report%20q1%26q2",
       {.scheme = "http",
        .host = "www.example.com",
        .path = "/report q1&q2",
        .raw_path = "/report%20q1%26q2"},
       ""},
      {"http://www.example.com/#report%20q1%26q2",
       {.scheme = "http",
        .host = "www.example.com",
        .path = "/",
        .fragment = "report q1&q2",
        .raw_fragment = "report%20q1%26q2"},
       ""},
      {"ftp://ops@www.example.com/",
       {.scheme = "ftp", .user = User("ops"), .host = "www.example.com", .path = "/"},
       ""},
      {"ftp://jane%20roe@www.example.com/",
       {.scheme = "ftp", .user = User("jane roe"), .host = "www.example.com", .path = "/"},
       ""},
      {"http://www.example.com/?",
       {.scheme = "http", .host = "www.example.com", .path = "/", .force_query = true},
       ""},
      {"http://www.example.com/?k=v?",
       {.scheme = "http", .host = "www.example.com", .path = "/", .raw_query = "k=v?"},
       ""},
      {"http://www.example.com/?q=tevu+audit#sec%26ops",
       {.scheme = "http",
        .host = "www.example.com",
        .path = "/",
        .raw_query = "q=tevu+audit",
        .fragment = "sec&ops",
        .raw_fragment = "sec%26ops"},
       ""},
      {"mailto:ops@example.org", {.scheme = "mailto", .opaque = "ops@example.org"}, ""},
      {"MaIlTo:ops@example.org",
       {.scheme = "mailto", .opaque = "ops@example.org"},
       "mailto:ops@example.org"},
      {"mailto:?subject=hi", {.scheme = "mailto", .raw_query = "subject=hi"}, ""},
      {"/foo?query=http://bad", {.path = "/foo", .raw_query = "query=http://bad"}, ""},
      {"//foo", {.host = "foo"}, ""},
      {"//user@foo/path?a=b",
       {.user = User("user"), .host = "foo", .path = "/path", .raw_query = "a=b"},
       ""},
      {"///threeslashes", {.path = "///threeslashes"}, ""},
      {"http://user:password@example.net",
       {.scheme = "http", .user = UserPassword("user", "password"), .host = "example.net"},
       ""},
      {"http://j@ne:password@example.net",
       {.scheme = "http", .user = UserPassword("j@ne", "password"), .host = "example.net"},
       "http://j%40ne:password@example.net"},
      {"http://jane:p@ssword@example.net",
       {.scheme = "http", .user = UserPassword("jane", "p@ssword"), .host = "example.net"},
       "http://jane:p%40ssword@example.net"},
      {"http://%3Fam:pa%3Fsword@example.net",
       {.scheme = "http", .user = UserPassword("?am", "pa?sword"), .host = "example.net"},
       ""},
      {"file:///home/ops/notes", {.scheme = "file", .path = "/home/ops/notes"}, ""},
      {"a/b/c", {.path = "a/b/c"}, ""},
      {"http://[fe80::1]:8080/", {.scheme = "http", .host = "[fe80::1]:8080", .path = "/"}, ""},
      {"http://[fe80::1%25en0]/", {.scheme = "http", .host = "[fe80::1%en0]", .path = "/"}, ""},
      {"http://[fe80::1%25%65%6e%301-._~]/",
       {.scheme = "http", .host = "[fe80::1%en01-._~]", .path = "/"},
       "http://[fe80::1%25en01-._~]/"},
      {"http://store.example.io/a%2fb/c%2Fd?view=raw",
       {.scheme = "http",
        .host = "store.example.io",
        .path = "/a/b/c/d",
        .raw_path = "/a%2fb/c%2Fd",
        .raw_query = "view=raw"},
       ""},
      {"pg://h1,h2,h3/db", {.scheme = "pg", .host = "h1,h2,h3", .path = "/db"}, ""},
      {"scheme://!$&'()*+,;=node!:1/path",
       {.scheme = "scheme", .host = "!$&'()*+,;=node!:1", .path = "/path"},
       ""},
      {"http://host/!$&'()*+,;=:@[node]",
       {.scheme = "http",
        .host = "host",
        .path = "/!$&'()*+,;=:@[node]",
        .raw_path = "/!$&'()*+,;=:@[node]"},
       ""},
      {"http://caf%c3%a9.example.com/foo",
       {.scheme = "http", .host = "caf\xc3\xa9.example.com", .path = "/foo"},
       "http://caf%C3%A9.example.com/foo"},
      {"http://example.com//foo", {.scheme = "http", .host = "example.com", .path = "//foo"}, ""},
      {"myscheme://auth<\"x\">/foo",
       {.scheme = "myscheme", .host = "auth<\"x\">", .path = "/foo"},
       ""},
      {"tcp://[fd00::1:2%25eth%20zero]:7443",
       {.scheme = "tcp", .host = "[fd00::1:2%eth zero]:7443"},
       ""},
      {"http:", {.scheme = "http"}, ""},
      {"*", {.path = "*"}, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Url> u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().Message();
    EXPECT_EQ(u->scheme, c.want.scheme);
    EXPECT_EQ(u->opaque, c.want.opaque);
    ASSERT_EQ(u->user.has_value(), c.want.user.has_value());
    if (u->user.has_value()) {
      EXPECT_EQ(u->user->username, c.want.user->username);
      EXPECT_EQ(u->user->password, c.want.user->password);
      EXPECT_EQ(u->user->password_set, c.want.user->password_set);
    }
    EXPECT_EQ(u->host, c.want.host);
    EXPECT_EQ(u->path, c.want.path);
    EXPECT_EQ(u->raw_path, c.want.raw_path);
    EXPECT_EQ(u->force_query, c.want.force_query);
    EXPECT_EQ(u->raw_query, c.want.raw_query);
    EXPECT_EQ(u->fragment, c.want.fragment);
    EXPECT_EQ(u->raw_fragment, c.want.raw_fragment);
    EXPECT_EQ(u->String(), c.round_trip.empty() ? c.in : c.round_trip);
  }
}

TEST(ParseTest, EmptyAuthorityKeepsThePathAndOmitsTheHost) {
  Result<Url> u = Parse("file:/etc/passwd");
  ASSERT_TRUE(u.has_value());
  EXPECT_TRUE(u->omit_host);
  EXPECT_EQ(u->host, "");
  EXPECT_EQ(u->String(), "file:/etc/passwd");

  Result<Url> empty_authority = Parse("https:///path");
  ASSERT_TRUE(empty_authority.has_value());
  EXPECT_EQ(empty_authority->host, "");
  EXPECT_EQ(empty_authority->path, "/path");
}

TEST(ParseTest, AnAtWithNothingBeforeItIsAnEmptyUser) {
  Result<Url> u = Parse("https://@example.com/x");
  ASSERT_TRUE(u.has_value());
  ASSERT_TRUE(u->user.has_value());
  EXPECT_EQ(u->user->username, "");
  EXPECT_FALSE(u->user->password_set);
  EXPECT_EQ(u->host, "example.com");
}

TEST(ParseTest, RefusalsReadAsTheReferenceWritesThem) {
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"http://[::1]:namedport",
       "parse \"http://[::1]:namedport\": invalid port \":namedport\" "
       "after host"},
      {"http://x:namedport",
       "parse \"http://x:namedport\": invalid port \":namedport\" after host"},
      {"http://[::1]a", "parse \"http://[::1]a\": invalid port \"a\" after host"},
      {"http://[fe80::1%2en0]/", "parse \"http://[fe80::1%2en0]/\": invalid URL escape \"%2e\""},
      {"http://%41:8080/", "parse \"http://%41:8080/\": invalid URL escape \"%41\""},
      {"http://ho st/", "parse \"http://ho st/\": invalid character \" \" in host name"},
      {"http://us er@host/", "parse \"http://us er@host/\": net/url: invalid userinfo"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1http://x", "parse \"1http://x\": first path segment in URL cannot contain colon"},
      {"http://foo\x7f.com/",
       "parse \"http://foo\\x7f.com/\": net/url: invalid control character in URL"},
      {"http://x/%zz#frag", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/#%zz", "parse \"http://x/#%zz\": invalid URL escape \"%zz\""},
      {"http://x/%", "parse \"http://x/%\": invalid URL escape \"%\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Url> u = Parse(c.in);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().Message(), c.message);
    const UrlError* info = As<UrlError>(u.error());
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->op, "parse");
    ASSERT_EQ(u.error().Unwrapped().size(), 1u);
  }
}

TEST(ParseTest, HostnameAndPortSplitTheHost) {
  struct Case {
    std::string in;
    std::string hostname;
    std::string port;
  };
  const Case cases[] = {
      {"http://Api.Example.com:8443/v1", "Api.Example.com", "8443"},
      {"http://example.com/", "example.com", ""},
      {"http://[::1]:80/", "::1", "80"},
      {"http://[::1]/", "::1", ""},
      {"http://example.com:/", "example.com", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<Url> u = Parse(c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
  }
}

TEST(ParseTest, RedactedHidesOnlyAPassword) {
  Result<Url> u = Parse("https://user:secret@example.com/p");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@example.com/p");
  Result<Url> no_password = Parse("https://user@example.com/p");
  ASSERT_TRUE(no_password.has_value());
  EXPECT_EQ(no_password->Redacted(), "https://user@example.com/p");
}

TEST(ParseRequestURITest, RefusesRelativeReferencesAndKeepsFragmentText) {
  Result<Url> rel = ParseRequestURI("foo/bar");
  ASSERT_FALSE(rel.has_value());
  EXPECT_EQ(rel.error().Message(), "parse \"foo/bar\": invalid URI for request");
  Result<Url> empty = ParseRequestURI("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "parse \"\": empty url");
  Result<Url> abs = ParseRequestURI("/a/b?x=1#y");
  ASSERT_TRUE(abs.has_value());
  EXPECT_EQ(abs->path, "/a/b");
  EXPECT_EQ(abs->raw_query, "x=1#y");
  Result<Url> slashes = ParseRequestURI("///x");
  ASSERT_TRUE(slashes.has_value());
  EXPECT_EQ(slashes->host, "");
  EXPECT_EQ(slashes->path, "///x");
}

TEST(EscapeTest, QueryAndPathEscaping) {
  const std::string every = " ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;";
  EXPECT_EQ(QueryEscape(every),
            "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27"
            "%28%29%2A%2C%3B");
  EXPECT_EQ(PathEscape(every),
            "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%"
            "2C%3B");
  EXPECT_EQ(QueryEscape("one two"), "one+two");
  EXPECT_EQ(PathEscape("one two"), "one%20two");
  EXPECT_EQ(QueryEscape("10%"), "10%25");
  EXPECT_EQ(QueryEscape("abc-_.~XYZ019"), "abc-_.~XYZ019");
}

TEST(EscapeTest, UnescapeReversesAndRefusesMalformedEscapes) {
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");
  EXPECT_EQ(QueryUnescape("%E2%98%BA").value(), "\xe2\x98\xba");
  EXPECT_EQ(PathUnescape("%2F").value(), "/");
  struct Case {
    std::string in;
    std::string message;
  };
  const Case cases[] = {
      {"%", "invalid URL escape \"%\""},        {"%a", "invalid URL escape \"%a\""},
      {"%1", "invalid URL escape \"%1\""},      {"123%45%6", "invalid URL escape \"%6\""},
      {"%zzzzz", "invalid URL escape \"%zz\""}, {"%gh&%ij", "invalid URL escape \"%gh\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> q = QueryUnescape(c.in);
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().Message(), c.message);
    Result<std::string> p = PathUnescape(c.in);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().Message(), c.message);
  }
}

TEST(StringTest, BuildsFromFieldsWithDefaultEscaping) {
  Url u;
  u.scheme = "https";
  u.host = "example.com";
  u.path = "/a b/c?d";
  u.raw_query = "x=1";
  u.fragment = "frag ment";
  EXPECT_EQ(u.String(), "https://example.com/a%20b/c%3Fd?x=1#frag%20ment");

  Url relative;
  relative.path = "this:that";
  EXPECT_EQ(relative.String(), "./this:that");

  Url no_slash;
  no_slash.host = "h";
  no_slash.path = "p";
  EXPECT_EQ(no_slash.String(), "//h/p");
}

TEST(ResolveReferenceTest, ResolvesTheReferenceExamplesOfRfc3986) {
  // The normal and abnormal examples of RFC 3986 section 5.4 against its base.
  Result<Url> base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref;
    std::string want;
  };
  const Case cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ref);
    Result<Url> ref = Parse(c.ref);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ResolveReference(*base, *ref).String(), c.want);
  }
}

TEST(QueryTest, ParseKeepsGoodPairsAndReportsTheFirstBadOne) {
  ParsedQuery q = ParseQuery("b=2&a=x+y&a=%41&bad=%zz&c&;d=1");
  EXPECT_EQ(q.values, (Values{{"a", {"x y", "A"}}, {"b", {"2"}}, {"c", {""}}}));
  ASSERT_TRUE(q.error.has_value());
  EXPECT_EQ(q.error->Message(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(ParseQuery("a=1&b=2").error.has_value());
}

TEST(QueryTest, EncodeSortsNamesAndEscapesBothSides) {
  Values v{{"z", {"1"}}, {"a b", {"x&y", "="}}, {"m", {""}}};
  EXPECT_EQ(EncodeQuery(v), "a+b=x%26y&a+b=%3D&m=&z=1");
  EXPECT_EQ(EncodeQuery({}), "");
}

}  // namespace
}  // namespace tevu::base::url
