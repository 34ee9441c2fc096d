/*
 * Checks the application shell at three levels: the pure helpers on small trees, the answers of a
 * built server, and the page as a headless browser runs it. The route tests send requests through
 * the server's handler; where a test needs its own tree or session state, it reaches ServeSPA
 * through ServerTestPeer instead. The recurring points are that header and script element carry
 * the same nonce, that a missing asset does not yield HTML, and that values in the bootstrap
 * cannot break out of the script.
 */
#include "internal/console/spa.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/sys/process.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kBootstrapStart = "<script nonce=\"";

// The nonce of the document's bootstrap script element.
std::string ScriptNonce(const std::string& body) {
  const size_t at = body.find(kBootstrapStart);
  if (at == std::string::npos) return "<none>";
  const size_t start = at + kBootstrapStart.size();
  return body.substr(start, body.find('"', start) - start);
}

std::string PolicyNonce(const std::string& csp) {
  const std::string key = "'nonce-";
  const size_t at = csp.find(key);
  if (at == std::string::npos) return "<none>";
  const size_t start = at + key.size();
  return csp.substr(start, csp.find('\'', start) - start);
}

TEST(SPATest, EmbeddedDocument) {
  auto doc = FindSPAFile(ConsoleDist(), "index.html");
  ASSERT_TRUE(doc.has_value());
  // Pins the exact size of the embedded build, so a regenerated document of another length needs
  // this number changed with it.
  EXPECT_EQ(doc->size(), 781u);
  EXPECT_THAT(std::string(*doc), HasSubstr("<title>TEVU console</title>"));
  EXPECT_THAT(std::string(*doc), HasSubstr("<div id=\"root\"></div>"));
  EXPECT_THAT(std::string(*doc), HasSubstr("\"#08090a\""));
  EXPECT_NE(doc->find("</head>"), std::string_view::npos);
}

TEST(SPATest, TreePathsAndTypes) {
  const SPAFile tree[] = {{"index.html", "doc"}, {"assets/a.js", "js"}, {"robots", "r"}};
  struct Case {
    std::string name;
    bool found;
  };
  // The names after "robots" up to the empty one are refused for their shape, though several would
  // reach a real file if normalised: "assets/../index.html" would become "index.html". "missing"
  // is well formed and fails in the lookup.
  const Case cases[] = {
      {"index.html", true},
      {"assets/a.js", true},
      {"robots", true},
      {"/index.html", false},
      {"assets/../index.html", false},
      {"./index.html", false},
      {"assets//a.js", false},
      {"assets/a.js/", false},
      {"assets\\a.js", false},
      {"", false},
      {"missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindSPAFile(tree, c.name).has_value(), c.found);
  }
  EXPECT_EQ(SPAContentType("assets/x.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(SPAContentType("a.map"), "application/json");
  EXPECT_EQ(SPAContentType("a.woff2"), "font/woff2");
  EXPECT_EQ(SPAContentType("a.JS"), "application/octet-stream");
  EXPECT_EQ(SPAContentType("LICENSE"), "application/octet-stream");
}

TEST(SPATest, BootstrapGoesBeforeTheFirstHeadEnd) {
  // The second "</head>" must stay as it is; the next case has none, so the script goes to the
  // front.
  EXPECT_EQ(InsertBootstrap("<head></head><p></head>", "N", "{}"),
            "<head><script nonce=\"N\">window.__TEVU_CONSOLE__ = {};</script></head><p></head>");
  EXPECT_EQ(InsertBootstrap("<p>x", "N", "{}"),
            "<script nonce=\"N\">window.__TEVU_CONSOLE__ = {};</script><p>x");
  auto nonce = CSPNonce();
  ASSERT_TRUE(nonce);
  // 16 bytes are 128 bits; at 6 bits a character that takes 21.33, so 22 characters without
  // padding.
  EXPECT_EQ(nonce->size(), 22u);
}

// Builds real servers over the fixture's roles and a temporary data directory. The servers are
// locals of the tests, so they are destroyed before env_ and dir_.
class SPARoutesTest : public ::testing::Test {
 protected:
  std::unique_ptr<Server> Build(std::string label = "") {
    Deps d = env_.WithRoles();
    d.data_dir = dir_.path();
    d.workspace_label = std::move(label);
    // A failed New is reported here and becomes nullptr, so callers assert on the pointer before
    // using it.
    auto s = New(d);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *std::move(s) : nullptr;
  }

  // Goes through the full handler, so routing and authentication apply. An empty session means the
  // bearer token is sent, otherwise the session cookie goes in its place.
  ResponseRecorder Get(Server& s, std::string_view target, std::string_view session = "") {
    base::http::ServerRequest r = testing::Request("GET", target);
    if (session.empty()) {
      testing::WithBearer(r, "tok-p1");
    } else {
      testing::WithSessionCookie(r, session);
    }
    ResponseRecorder w;
    s.Handler()(w, r);
    return w;
  }

  testing::Env env_;
  base::testing::TempDir dir_;
};

TEST_F(SPARoutesTest, DocumentAnswers) {
  auto s = Build();
  ASSERT_TRUE(s);
  auto redirect = Get(*s, "/app");
  EXPECT_EQ(redirect.status(), 301);
  EXPECT_EQ(redirect.headers().Get("Location"), "/app/");

  std::vector<std::string> nonces;
  // The root, a client-side route, the explicit file name and the root again: each must give the
  // same document with its own nonce.
  for (const char* target : {"/app/", "/app/work/w1", "/app/index.html", "/app/"}) {
    SCOPED_TRACE(target);
    auto w = Get(*s, target);
    ASSERT_EQ(w.status(), 200);
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.headers().Get("X-Frame-Options"), "DENY") << "the other security headers stay";
    const std::string csp = w.headers().Get("Content-Security-Policy");
    const std::string nonce = ScriptNonce(w.body());
    EXPECT_EQ(nonce.size(), 22u);
    EXPECT_EQ(PolicyNonce(csp), nonce);
    EXPECT_EQ(csp, SPAContentSecurityPolicy(nonce));
    // A bearer caller has no session, so no operator.
    EXPECT_THAT(w.body(),
                HasSubstr("\">window.__TEVU_CONSOLE__ = {\"themeEnabled\":false,\"identity\":{"
                          "\"workspaceLabel\":\"t1\",\"operator\":null}};</script></head>"));
    // The document itself is untouched around the one inserted element.
    const size_t script_start = w.body().find(kBootstrapStart);
    // 9 is the length of "</script>", so script_end lies just past the inserted element.
    const size_t script_end = w.body().find("</script>", script_start) + 9;
    EXPECT_EQ(w.body().substr(0, script_start) + w.body().substr(script_end),
              *FindSPAFile(ConsoleDist(), "index.html"));
    nonces.push_back(nonce);
  }
  // Compares neighbours, which is enough to catch a nonce fixed at start-up or reused for the next
  // answer.
  for (size_t i = 1; i < nonces.size(); ++i) EXPECT_NE(nonces[i], nonces[i - 1]);
}

TEST_F(SPARoutesTest, MissingAssetIsNeverTheDocument) {
  auto s = Build();
  ASSERT_TRUE(s);
  auto w = Get(*s, "/app/assets/missing.js");
  EXPECT_EQ(w.status(), 404);
  // The name is echoed in the message, and the apostrophe arrives as "&#39;" because the error
  // text is HTML-escaped.
  EXPECT_THAT(w.body(), HasSubstr("The console asset assets/missing.js is not in this binary&#39;s "
                                  "build; a hard refresh or a rebuilt binary is the fix."));
  EXPECT_THAT(w.body(), Not(HasSubstr("__TEVU_CONSOLE__")));
}

TEST_F(SPARoutesTest, BootstrapFollowsThemeAndSession) {
  auto s = Build();
  ASSERT_TRUE(s);
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("themes"), 0755));
  // The theme file is named after tenant t1. One server sees it appear and vanish, so the flag
  // must be read per request and not cached.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("themes/t1.json"), "{}", 0600));
  EXPECT_THAT(Get(*s, "/app/").body(), HasSubstr("{\"themeEnabled\":true,"));
  ASSERT_TRUE(base::fs::Remove(dir_.Join("themes/t1.json")));
  EXPECT_THAT(Get(*s, "/app/").body(), HasSubstr("{\"themeEnabled\":false,"));

  const identity::Session with_subject = env_.SessionOf("p1");
  EXPECT_THAT(Get(*s, "/app/", with_subject.token).body(),
              HasSubstr("\"operator\":{\"displayName\":\"p1\",\"handle\":\"subject-p1\"}"));
  // The issuer never makes a session without a subject; one stored that way
  // names the actor twice.
  ServerTestPeer peer(*s);
  base::http::ServerRequest r = testing::Request("GET", "/app/");
  identity::Session bare;
  bare.tenant_id = "t1";
  bare.actor_id = "p1";
  ResponseRecorder w;
  // Puts the caller and session into the request state directly, so no token or cookie is needed,
  // and calls ServeSPA past the router.
  WithState(r, RequestState{.caller = {"t1", "p1"}, .session = bare},
            [&] { peer.ServeSPA(w, r, ConsoleDist(), "/app/"); });
  EXPECT_THAT(w.body(), HasSubstr("\"operator\":{\"displayName\":\"p1\",\"handle\":\"p1\"}"));
}

TEST_F(SPARoutesTest, WorkspaceLabelIsEscaped) {
  auto s = Build("</script><script>alert(1)</script>&");
  ASSERT_TRUE(s);
  auto w = Get(*s, "/app/");
  EXPECT_THAT(w.body(), HasSubstr("\"workspaceLabel\":\"\\u003c/script\\u003e\\u003cscript"
                                  "\\u003ealert(1)\\u003c/script\\u003e\\u0026\""));
  EXPECT_THAT(w.body(), Not(HasSubstr("alert(1)</script>")));
}

TEST_F(SPARoutesTest, OtherFilesOfTheTree) {
  auto s = Build();
  ASSERT_TRUE(s);
  static const SPAFile tree[] = {
      {"index.html", "<html><head></head></html>"},
      {"assets/app.js", "js"},
      {"robots.txt", "r"},
      {"LICENSE", "l"},
  };
  static const SPAFile no_document[] = {{"assets/app.js", "js"}};
  ServerTestPeer peer(*s);
  peer.Handle("GET /t/", [&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    peer.ServeSPA(w, r, tree, "/t/");
  });
  peer.Handle("GET /bare/", [&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    peer.ServeSPA(w, r, no_document, "/bare/");
  });
  struct Case {
    std::string target;
    int status;
    std::string type;
    std::string cache;
    std::string body;
  };
  // ".txt" is not in the type table, so robots.txt gets the same type as LICENSE, which has no
  // extension.
  const Case cases[] = {
      {"/t/assets/app.js", 200, "text/javascript; charset=utf-8",
       "public, max-age=31536000, immutable", "js"},
      {"/t/robots.txt", 200, "application/octet-stream", "no-cache", "r"},
      {"/t/LICENSE", 200, "application/octet-stream", "no-cache", "l"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(*s, c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.headers().Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers().Get("Cache-Control"), c.cache);
    EXPECT_EQ(w.body(), c.body);
  }
  // "settings" is not under "assets/", so ServeSPA tries the document, finds none in this tree and
  // answers 404.
  auto bare = Get(*s, "/bare/settings");
  EXPECT_EQ(bare.status(), 404);
  EXPECT_THAT(bare.body(), HasSubstr("The console interface build is not present in this binary."));
}

// The shell in a real browser: the bootstrap runs under its nonce, an inline
// script without it does not, and the label stays text.
TEST_F(SPARoutesTest, HeadlessChromiumRunsOnlyTheNoncedScript) {
  const std::string chromium = "/usr/bin/chromium";
  if (!base::fs::Stat(chromium)) GTEST_SKIP() << "no chromium on this machine";
  auto s = Build("</script><b id=\"injected\">x</b>");
  ASSERT_TRUE(s);
  // The inline script has no nonce and would change the title if it ran. app.js loads under
  // 'self'; as a module it waits until the document is parsed, so it finds the bootstrap although
  // that is inserted after its tag.
  static const SPAFile tree[] = {
      {"index.html",
       "<!doctype html><html><head><title>t</title>"
       "<script>document.title = 'inline-ran';</script>"
       "<script type=\"module\" src=\"/t/assets/app.js\"></script></head>"
       "<body><div id=\"root\"></div></body></html>"},
      {"assets/app.js",
       "const b = window.__TEVU_CONSOLE__;\n"
       "document.getElementById('root').textContent =\n"
       "  'label=' + b.identity.workspaceLabel + ';theme=' + b.themeEnabled;\n"},
  };
  ServerTestPeer peer(*s);
  peer.Handle("GET /t/", [&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    peer.ServeSPA(w, r, tree, "/t/");
  });
  // The browser cannot send a bearer token itself; the loopback adds it.
  testing::Loopback loop([&](base::http::ResponseWriter& w, base::http::ServerRequest& r) {
    testing::WithBearer(r, "tok-p1");
    s->Handler()(w, r);
  });
  // Each call uses a fresh profile directory. The DOM is printed after the scripts have had their
  // virtual time, and a failed run gives an empty string, which the HasSubstr checks then reject.
  auto dump = [&](std::string_view path) {
    base::testing::TempDir profile;
    const std::vector<std::string> args = {chromium,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-dev-shm-usage",
                                           "--user-data-dir=" + profile.path(),
                                           "--virtual-time-budget=5000",
                                           "--dump-dom",
                                           loop.Url(path)};
    auto ran = base::sys::RunCapture(chromium, args, 1 << 20);
    EXPECT_TRUE(ran) << ran.error().Message();
    return ran ? ran->out : std::string();
  };
  const std::string page = dump("/t/");
  EXPECT_THAT(page, HasSubstr("<title>t</title>")) << "the inline script without a nonce ran";
  // The label reaches the page through textContent, so the dumped DOM shows its "<" as "&lt;"; a
  // real b element would mean it had been parsed as markup.
  EXPECT_THAT(page,
              HasSubstr("label=&lt;/script&gt;&lt;b id=\"injected\"&gt;x&lt;/b&gt;;theme=false"));
  EXPECT_THAT(page, Not(HasSubstr("<b id=\"injected\">")));

  // These go through the server's own "/app/" routes to the embedded tree, once at the root and
  // once at a client-side route.
  for (const char* path : {"/app/", "/app/work/w1"}) {
    SCOPED_TRACE(path);
    const std::string doc = dump(path);
    EXPECT_THAT(doc, HasSubstr("<title>TEVU console</title>"));
    EXPECT_THAT(doc, HasSubstr("<div id=\"root\"></div>"));
  }
}

}  // namespace
}  // namespace tevu::console
