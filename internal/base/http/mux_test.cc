/*
 * Checks routing through a Mux, and the test doubles it is checked with, without a connection. A
 * table of requests runs against one set of patterns; since each Echo handler answers with its own
 * pattern, the body tells which route won. Separate tests cover path values, late registration and
 * patterns that abort. The last ones pin down the recorder and request rules that the routing
 * tests rest on.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/http/recorder.h"
#include "internal/base/http/server.h"

namespace tevu::base::http {
namespace {

// A handler that answers with its own pattern and the wildcard values it got.
Handler Echo(std::string name) {
  return [name](ResponseWriter& w, ServerRequest& r) {
    std::string out = name;
    // Captured values follow the pattern, as in "GET /v1/items/{id} id=abc", so comparing the body
    // checks the captures too.
    for (const auto& [key, value] : r.path_values) out += " " + key + "=" + value;
    (void)w.Write(out);
  };
}

Mux TestMux() {
  Mux mux;
  // Overlapping entries let the table check precedence: "special" against "{id}", and three routes
  // on "/m" that differ only in method.
  for (const char* p :
       {"GET /healthz", "POST /v1/action", "GET /v1/items/{id}", "GET /v1/items/special",
        "POST /v1/access-requests/{id}/revoke", "GET /files/{rest...}", "/static/", "GET /v1/{$}",
        "/any", "GET /m", "/m", "HEAD /m", "DELETE /v1/items/{id}"}) {
    mux.Handle(p, Echo(p));
  }
  return mux;
}

TEST(MuxTest, RoutesByMethodAndMostSpecificPattern) {
  // Both `allow` and `location` are compared for every row, so one that leaves them out also
  // checks that neither header carries a value.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
    const char* allow = "";
    const char* location = "";
  };
  // Each row is a single pass through Serve: "/static/b/.." is sent to "/static", and the slash
  // that "/static/" needs would take a second request.
  const Case cases[] = {
      {"GET", "/healthz", 200, "GET /healthz"},
      {"HEAD", "/healthz", 200, "GET /healthz"},
      {"POST", "/healthz", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"GET", "/v1/action", 405, "Method Not Allowed\n", "POST"},
      {"PUT", "/v1/items/a", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"GET", "/nope", 404, "404 page not found\n"},
      {"GET", "/healthz/", 404, "404 page not found\n"},
      {"GET", "/v1/items/abc", 200, "GET /v1/items/{id} id=abc"},
      {"GET", "/v1/items/a%20b", 200, "GET /v1/items/{id} id=a b"},
      {"DELETE", "/v1/items/abc", 200, "DELETE /v1/items/{id} id=abc"},
      {"GET", "/v1/items/special", 200, "GET /v1/items/special"},
      // A wildcard never takes an empty segment.
      {"GET", "/v1/items/", 404, "404 page not found\n"},
      {"POST", "/v1/access-requests/r-1/revoke", 200,
       "POST /v1/access-requests/{id}/revoke id=r-1"},
      {"GET", "/files/a/b/c", 200, "GET /files/{rest...} rest=a/b/c"},
      {"GET", "/files/", 200, "GET /files/{rest...} rest="},
      {"GET", "/files", 301, "", "", "/files/"},
      {"PUT", "/static/x/y", 200, "/static/"},
      {"GET", "/static?q=1", 301, "", "", "/static/?q=1"},
      {"GET", "/v1/", 200, "GET /v1/{$}"},
      {"GET", "/v1/zzz", 404, "404 page not found\n"},
      {"DELETE", "/any", 200, "/any"},
      // A pattern with a method beats one without; HEAD prefers its own route.
      {"GET", "/m", 200, "GET /m"},
      {"POST", "/m", 200, "/m"},
      {"HEAD", "/m", 200, "HEAD /m"},
      // Paths that are not clean are sent to their clean form.
      {"GET", "/a/../healthz", 301, "", "", "/healthz"},
      {"GET", "//healthz", 301, "", "", "/healthz"},
      {"POST", "/v1/./action", 301, "", "", "/v1/action"},
      {"GET", "", 301, "", "", "/"},
      {"GET", "healthz", 301, "", "", "/healthz"},
      {"GET", "/a/..", 301, "", "", "/"},
      {"GET", "/static/b/..", 301, "", "", "/static"},
      {"GET", "/static//b/", 301, "", "", "/static/b/"},
  };
  const Mux mux = TestMux();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Both are built afresh for each row, since a recorder keeps its first status and Serve stores
    // path values in the request.
    ResponseRecorder w;
    ServerRequest r = NewTestRequest(c.method, c.target);
    mux.Serve(w, r);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.headers().Get("Allow"), c.allow);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
    // These answers come from WriteError, which sets both headers.
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(MuxTest, PathValueOfAnUnknownNameIsEmpty) {
  Mux mux;
  // A starting value that is not empty makes the check below fail if the handler never runs.
  std::string seen = "unset";
  mux.Handle("GET /v1/items/{id}",
             [&](ResponseWriter&, ServerRequest& r) { seen = r.PathValue("other"); });
  ResponseRecorder w;
  ServerRequest r = NewTestRequest("GET", "/v1/items/x");
  mux.Serve(w, r);
  EXPECT_EQ(seen, "");
  // Serve stores the values in the caller's request, so they can still be read after it returns.
  EXPECT_EQ(r.PathValue("id"), "x");
}

TEST(MuxTest, AsHandlerSeesRoutesAddedLater) {
  Mux mux;
  // Taken before the route exists, so the handler must look in the shared table at each call.
  Handler h = mux.AsHandler();
  mux.Handle("GET /late", Echo("late"));
  ResponseRecorder w;
  ServerRequest r = NewTestRequest("GET", "/late");
  h(w, r);
  EXPECT_EQ(w.body(), "late");
}

TEST(MuxDeathTest, MalformedOrRepeatedPatternsAbort) {
  // In order: no leading slash, an empty pattern, a colon in the method, a repeated name, a
  // segment after a "..." wildcard, a wildcard that is only part of a segment, a name starting
  // with a digit, and "{$}" before the end.
  for (const char* p :
       {"GET healthz", "", "G:T /x", "/a/{x}/{x}", "/{rest...}/b", "/a/b{x}", "/{1x}", "/{$}/a"}) {
    SCOPED_TRACE(p);
    // The statement runs in a child process, so the abort ends only that one; the expected text is
    // matched against its stderr.
    EXPECT_DEATH(
        {
          Mux mux;
          mux.Handle(p, Echo(p));
        },
        "http: pattern");
  }
  // Only the wildcard names differ, which does not set two patterns apart. The braces are escaped
  // because the expected text is a regular expression.
  EXPECT_DEATH(
      {
        Mux mux;
        mux.Handle("GET /v1/{id}", Echo("a"));
        mux.Handle("GET /v1/{other}", Echo("b"));
      },
      "conflicts with GET /v1/\\{id\\}");
}

TEST(RecorderTest, FirstStatusWinsAndHeaderIsFixedWhenItIsWritten) {
  ResponseRecorder w;
  EXPECT_EQ(w.status(), 200);
  EXPECT_FALSE(w.wrote_header());
  w.header().Set("X-A", "1");
  // This call fixes both status and header: the 500 after it is ignored, and X-B, set later, is
  // not recorded.
  w.WriteHeader(418);
  w.WriteHeader(500);
  w.header().Set("X-B", "late");
  ASSERT_TRUE(w.Write("a").has_value());
  ASSERT_TRUE(w.Write("b").has_value());
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(w.headers().Get("X-A"), "1");
  EXPECT_FALSE(w.headers().Has("X-B"));
  EXPECT_EQ(w.body(), "ab");

  // Write without a status implies 200. wrote_header() tells that from the default 200 that `w`
  // reported before anything was written.
  ResponseRecorder plain;
  ASSERT_TRUE(plain.Write("x").has_value());
  EXPECT_TRUE(plain.wrote_header());
  EXPECT_EQ(plain.status(), 200);
}

TEST(RecorderTest, TestRequestBodyIsBoundedAndReadOnce) {
  ServerRequest exact = NewTestRequest("POST", "/x?a=b%20c", "12345");
  EXPECT_EQ(exact.path, "/x");
  EXPECT_EQ(exact.raw_query, "a=b%20c");
  ASSERT_NE(exact.context, nullptr);
  EXPECT_FALSE(exact.context->Err().has_value());
  Result<std::string> body = exact.ReadBody(5);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "12345");
  // The first call gives up the body reader, so a second one returns an empty string, not an
  // error.
  Result<std::string> again = exact.ReadBody(5);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, "");

  // Six bytes are refused at a limit of 5, where five passed above: the limit is inclusive.
  ServerRequest over = NewTestRequest("POST", "/x", "123456");
  Result<std::string> refused = over.ReadBody(5);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrRequestBodyTooLarge()));
  EXPECT_EQ(refused.error().Message(), "http: request body too large");
}

}  // namespace
}  // namespace tevu::base::http
