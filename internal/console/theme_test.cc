/*
 * Checks the theme rules, the file name rules and the two HTTP routes. The first tests are tables
 * that call the validators directly and compare exact messages, where an empty message means
 * success. The ThemeRoutesTest cases put real files into a temporary data directory and send
 * requests through a newly built server. Several of them plant a file that would give a visibly
 * different answer if it were read, so a passing check shows that the file was left alone. Within
 * one test the directory persists between requests, so the order of the steps matters.
 */
#include "internal/console/theme.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// A theme that passes every rule; cases edit one thing.
TenantTheme GoodTheme() {
  TenantTheme t;
  t.version = 1;
  t.appearance = "dark";
  // A default map is nil and would fail with "colors are required", so the map is made empty but
  // present before the keys are filled in.
  t.colors = base::Map<std::string, std::string>::Empty();
  for (std::string_view key : kThemeColorKeys) t.colors[std::string(key)] = "#000";
  return t;
}

// Folds success into an empty string, so that one EXPECT_EQ per case covers both outcomes and a
// failure prints the message.
std::string Message(const base::Result<void>& r) { return r ? "" : r.error().Message(); }

// Each case edits a fresh valid theme, so the first rule to fail must be the one the edit broke.
// The texts are compared whole, which fixes the wording and the font or logo prefix too.
TEST(ThemeTest, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(TenantTheme&)> edit;
    std::string want;  // empty: valid
  };
  // The hex cases sit around the gap in the allowed lengths: 4 and 8 digits pass, 5 does not.
  // Assigning {} to colors makes the map nil, unlike erasing one key, which leads to the "is
  // missing" message.
  const Case cases[] = {
      {"valid", [](TenantTheme&) {}, ""},
      {"version 2", [](TenantTheme& t) { t.version = 2; }, "version 2 is unsupported"},
      {"appearance", [](TenantTheme& t) { t.appearance = "Dark"; },
       "appearance \"Dark\" is unsupported"},
      {"no colors", [](TenantTheme& t) { t.colors = {}; }, "colors are required"},
      {"missing bad", [](TenantTheme& t) { t.colors.erase("bad"); }, "color \"bad\" is missing"},
      {"five hex digits", [](TenantTheme& t) { t.colors["bg"] = "#12345"; },
       "color \"bg\" is not hex, rgb() or rgba()"},
      {"four hex digits", [](TenantTheme& t) { t.colors["bg"] = "#1234"; }, ""},
      {"eight hex digits", [](TenantTheme& t) { t.colors["bg"] = "#12345678"; }, ""},
      {"rgba", [](TenantTheme& t) { t.colors["line"] = "rgba(1, 2, 3, 0.5)"; }, ""},
      {"rgb percent", [](TenantTheme& t) { t.colors["line"] = "rgb(10%,20%,30%)"; }, ""},
      {"rgb with four", [](TenantTheme& t) { t.colors["line"] = "rgb( 1 ,2, 3 ,50% )"; }, ""},
      {"rgb of two", [](TenantTheme& t) { t.colors["line"] = "rgb(1,2)"; },
       "color \"line\" is not hex, rgb() or rgba()"},
      {"colour name", [](TenantTheme& t) { t.colors["accent"] = "blue"; },
       "color \"accent\" is not hex, rgb() or rgba()"},
      {"extra key kept", [](TenantTheme& t) { t.colors["brand"] = "anything"; }, ""},
      {"sans woff2",
       [](TenantTheme& t) {
         t.fonts.sans = TenantThemeFont{"Inter", "/tenant-assets/inter.woff2"};
       },
       ""},
      {"sans ttf",
       [](TenantTheme& t) {
         // The path is a good managed asset, so the check gets as far as the file suffix.
         t.fonts.sans = TenantThemeFont{"Inter", "/tenant-assets/inter.ttf"};
       },
       "font \"sans\" must be a WOFF2 asset"},
      {"family 201",
       [](TenantTheme& t) {
         // One character past the limit of 200; the letters themselves are allowed.
         t.fonts.mono = TenantThemeFont{std::string(201, 'a'), ""};
       },
       "font \"mono\" has an invalid family"},
      {"family with semicolon",
       [](TenantTheme& t) {
         t.fonts.mono = TenantThemeFont{"a;b", ""};
       },
       "font \"mono\" has an invalid family"},
      {"family without url",
       [](TenantTheme& t) {
         // Double quotes, blanks and commas are in the accepted set, so a fallback list passes.
         // With an empty url the asset check is skipped.
         t.fonts.sans = TenantThemeFont{"\"Segoe UI\", x", ""};
       },
       ""},
      {"font on the web",
       [](TenantTheme& t) {
         // The suffix would satisfy the WOFF2 rule, but the asset check runs before it and its
         // message is the one reported.
         t.fonts.sans = TenantThemeFont{"Inter", "https://x/a.woff2"};
       },
       "font \"sans\": asset \"https://x/a.woff2\" is not under /tenant-assets/"},
      {"logo web address",
       [](TenantTheme& t) {
         t.logo = TenantThemeLogo{"https://example.com/l.png", "Logo"};
       },
       "logo: asset \"https://example.com/l.png\" is not under /tenant-assets/"},
      {"logo empty url",
       [](TenantTheme& t) {
         // Unlike a font, a logo has no form without a file: an empty url goes to the asset check
         // and is refused there.
         t.logo = TenantThemeLogo{"", "Logo"};
       },
       "logo: asset \"\" is not under /tenant-assets/"},
      {"logo svg",
       [](TenantTheme& t) {
         // The text starts with "data:image/", so it is judged as a data URL and fails the
         // pattern; the "is not under" message belongs to the other branch.
         t.logo = TenantThemeLogo{"data:image/svg+xml;base64,AAAA", "Logo"};
       },
       "logo: asset data URL is not a PNG, JPEG or WebP image"},
      {"logo alt 161",
       [](TenantTheme& t) {
         // The description is checked before the url, and 161 is one past the limit.
         t.logo = TenantThemeLogo{"/tenant-assets/l.png", std::string(161, 'a')};
       },
       "the logo description must be 1 to 160 characters"},
      {"logo alt blank",
       [](TenantTheme& t) {
         // Two characters long, but nothing is left after trimming.
         t.logo = TenantThemeLogo{"/tenant-assets/l.png", " \t"};
       },
       "the logo description must be 1 to 160 characters"},
      {"logo png",
       [](TenantTheme& t) {
         // Four base64 characters are enough, since the payload is matched against a character set
         // and not decoded as an image.
         t.logo = TenantThemeLogo{"data:image/png;base64,iVBO", "L"};
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TenantTheme t = GoodTheme();
    c.edit(t);
    EXPECT_EQ(Message(ValidateTheme(t)), c.want);
  }
}

TEST(ThemeTest, AssetReferences) {
  // The prefix is 22 bytes, so this string has 614422. Cut to 614400 it is exactly at the bound
  // and passes; whole, it matches the pattern and fails on size alone.
  const std::string big = "data:image/png;base64," + std::string(kMaxThemeDataURLBytes, 'A');
  struct Case {
    std::string text;
    std::string want;
  };
  // In the backslash case the input holds one backslash and the message two, because %q escapes
  // it. The JPEG case holds a line break, which the pattern allows inside the payload.
  const Case cases[] = {
      {"/tenant-assets/logo.png", ""},
      {"/tenant-assets/../secret",
       "asset \"/tenant-assets/../secret\" is not a plain managed path"},
      {"/tenant-assets/a%2e", "asset \"/tenant-assets/a%2e\" is not a plain managed path"},
      {"/tenant-assets/a#b", "asset \"/tenant-assets/a#b\" is not a plain managed path"},
      {"/tenant-assets/a\\b", "asset \"/tenant-assets/a\\\\b\" is not a plain managed path"},
      {"data:image/jpeg;base64,AAAA\nBBBB", ""},
      {"data:image/gif;base64,AAAA", "asset data URL is not a PNG, JPEG or WebP image"},
      {big.substr(0, kMaxThemeDataURLBytes), ""},
      {big, "asset data URL exceeds the size bound"},
      {"/other/logo.png", "asset \"/other/logo.png\" is not under /tenant-assets/"},
  };
  for (const Case& c : cases) {
    // Shortened because two of the texts are about 600 KiB long.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(Message(ValidateThemeAsset(c.text)), c.want);
  }
}

TEST(ThemeTest, TenantIdsThatNameNoThemeFile) {
  struct Case {
    std::string id;
    bool ok;
  };
  // "CONSOLE" and "COM10" begin like device names but must stay usable, while "AUX " and
  // "lpt9.theme" reduce to a device once the blank or extension is dropped. The explicit length of
  // 8 keeps the NUL and the "x" after it, which a plain literal would lose.
  const Case cases[] = {
      {"t1", true},
      {"Tenant One", true},
      {"tenant.example", true},
      {"CONSOLE", true},
      {"COM10", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a.json\0x", 8), false},  // a NUL ends the path where the system reads it
      {"a:stream", false},                   // an alternate data stream on Windows
      {"CON", false},
      {"con", false},
      {"Nul.txt", false},
      {"COM1", false},
      {"lpt9.theme", false},
      {"AUX ", false},
      {"CONOUT$", false},
      {"a\nb", false},
      {"a?b", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidTenantFileName(c.id), c.ok);
    // ThemePath must agree with ValidTenantFileName in each case, since a caller sees the refusal
    // only as a missing path.
    EXPECT_EQ(ThemePath("/data", c.id).has_value(), c.ok);
  }
  EXPECT_EQ(ThemePath("/data", "t1"), std::optional<std::string>("/data/themes/t1.json"));
  EXPECT_FALSE(ThemePath("", "t1").has_value());
}

TEST(ThemeTest, NulInTenantIdNeverReachesAnotherTenantsTheme) {
  base::testing::TempDir dir;
  ASSERT_TRUE(base::fs::MkdirAll(dir.Join("themes"), 0755));
  // The content is deliberately not JSON. If the id below were cut at its NUL and led to this
  // file, LoadTheme would return a parse error and the first assertion would fail.
  ASSERT_TRUE(base::fs::WriteFile(dir.Join("themes/a.json"), "not json", 0600));
  const std::string id("a.json\0x", 8);
  auto t = LoadTheme(dir.path(), id, fsutil::RealFileSystem());
  // Success with an empty optional is required: the id has no theme path, which is not an error.
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->has_value());
  EXPECT_FALSE(ThemeExists(dir.path(), id, fsutil::RealFileSystem()));
  EXPECT_TRUE(ThemeExists(dir.path(), "a", fsutil::RealFileSystem()))
      << "the file belongs to tenant a";
}

// Holds one temporary data directory per test and builds a new server for each request, so what
// carries over from one Get to the next is what lies on disk.
class ThemeRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("themes"), 0755));
    ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("tenant-assets"), 0755));
  }

  // With data_dir false the directory is not passed to the server, although its files are still
  // there. A server that cannot be built is reported with EXPECT and an empty recorder is
  // returned, because ASSERT macros cannot be used in a function that returns a value.
  ResponseRecorder Get(std::string_view target, bool data_dir = true) {
    Deps d = env_.WithRoles();
    if (data_dir) d.data_dir = dir_.path();
    auto s = New(d);
    EXPECT_TRUE(s) << s.error().Message();
    ResponseRecorder w;
    if (!s) return w;
    base::http::ServerRequest r = testing::Request("GET", target);
    // The theme tests rely on this bearer belonging to tenant t1, whose file WriteTheme writes.
    testing::WithBearer(r, "tok-p1");
    (*s)->Handler()(w, r);
    return w;
  }

  void WriteTheme(std::string_view body) {
    ASSERT_TRUE(base::fs::WriteFile(dir_.Join("themes/t1.json"), body, 0600));
  }

  testing::Env env_;
  base::testing::TempDir dir_;
};

// The colors object is left open on purpose. A caller appends "}}" to close it and the theme, or
// first adds another colour, as the "brand" case does.
constexpr std::string_view kColors =
    "\"colors\":{\"bg\":\"#000\",\"surface\":\"#000\",\"surface2\":\"#000\",\"text\":\"#000\","
    "\"muted\":\"#000\",\"dim\":\"#000\",\"line\":\"#000\",\"accent\":\"#000\","
    "\"accent-soft\":\"#000\",\"ok\":\"#000\",\"warn\":\"#000\",\"bad\":\"#000\"";

TEST_F(ThemeRoutesTest, ApiThemeAnswers) {
  // Must run before the first WriteTheme, while the tenant still has no file.
  auto none = Get("/api/theme");
  EXPECT_EQ(none.status(), 404);
  EXPECT_EQ(none.body(),
            "{\"error\":\"not_found\",\"message\":\"No theme is registered for this tenant.\"}\n");
  EXPECT_EQ(none.headers().Get("Cache-Control"), "private, no-store");

  // Keys beyond the format are dropped, extra colours kept, absent parts null.
  WriteTheme("{\"version\":1,\"appearance\":\"light\",\"extra\":true," + std::string(kColors) +
             ",\"brand\":\"#fff\"}}");
  auto ok = Get("/api/theme");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.headers().Get("Content-Type"), "application/json; charset=utf-8");
  // The colours come back sorted by key, not in the order they were written, so "brand" lands
  // between "bg" and "dim".
  EXPECT_EQ(ok.body(),
            "{\"version\":1,\"appearance\":\"light\",\"colors\":{\"accent\":\"#000\","
            "\"accent-soft\":\"#000\",\"bad\":\"#000\",\"bg\":\"#000\",\"brand\":\"#fff\","
            "\"dim\":\"#000\",\"line\":\"#000\",\"muted\":\"#000\",\"ok\":\"#000\","
            "\"surface\":\"#000\",\"surface2\":\"#000\",\"text\":\"#000\",\"warn\":\"#000\"},"
            "\"fonts\":{\"sans\":null,\"mono\":null},\"logo\":null}\n");

  WriteTheme("{\"version\":2,\"appearance\":\"light\"," + std::string(kColors) + "}}");
  auto v2 = Get("/api/theme");
  EXPECT_EQ(v2.status(), 500);
  // Matched in pieces because the path of the temporary directory stands between them.
  EXPECT_THAT(v2.body(), HasSubstr("The tenant theme could not be loaded: validate "));
  EXPECT_THAT(v2.body(), HasSubstr("version 2 is unsupported"));

  // Cut off after the first member, so decoding fails before any theme rule is tried; the message
  // says parse and not validate.
  WriteTheme("{\"version\":1,");
  auto broken = Get("/api/theme");
  EXPECT_EQ(broken.status(), 500);
  EXPECT_THAT(broken.body(), HasSubstr("The tenant theme could not be loaded: parse "));

  // The broken file is still on disk. A 404 in place of the 500 above shows that it was not read.
  auto no_dir = Get("/api/theme", false);
  EXPECT_EQ(no_dir.status(), 404);
}

TEST_F(ThemeRoutesTest, ThemeExistsFollowsTheFile) {
  EXPECT_FALSE(ThemeExists(dir_.path(), "t1", fsutil::RealFileSystem()));
  // This body has no valid version and would fail validation, yet the tenant counts as having a
  // theme.
  WriteTheme("{}");
  EXPECT_TRUE(ThemeExists(dir_.path(), "t1", fsutil::RealFileSystem()))
      << "present even when it will not load";
  ASSERT_TRUE(base::fs::Remove(dir_.Join("themes/t1.json")));
  // A directory at the theme path has a readable status but is not a regular file. The file has to
  // be removed first to free the name.
  ASSERT_TRUE(base::fs::Mkdir(dir_.Join("themes/t1.json")));
  EXPECT_FALSE(ThemeExists(dir_.path(), "t1", fsutil::RealFileSystem()));
  EXPECT_FALSE(ThemeExists("", "t1", fsutil::RealFileSystem()));
}

// A symbolic link at `link`; where the system cannot make one (a Windows
// account without the privilege), the test is skipped.
void PlantLink(const std::string& target, const std::string& link) {
  base::Result<void> planted = base::fs::Symlink(target, link);
#ifdef _WIN32
  if (!planted) GTEST_SKIP() << "no symbolic links here: " << planted.error().Message();
#endif
  ASSERT_TRUE(planted) << planted.error().Message();
}

// A link planted as an asset or as a theme file, whether it points at a
// file inside the data directory or outside it, is answered as missing:
// nothing behind it is served, and the theme reads as absent.
TEST_F(ThemeRoutesTest, PlantedLinksAreNeverFollowed) {
  base::testing::TempDir outside;
  const std::string theme =
      "{\"version\":1,\"appearance\":\"light\"," + std::string(kColors) + "}}";
  // The words "secret" here and "outside-bytes" below are what the body checks look for if a link
  // were followed.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("identity.json"), "{\"secret\":\"inside\"}", 0600));
  // A valid theme, so following a link to it would give a 200 and not an error that might pass for
  // a refusal.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("theme-copy.json"), theme, 0600));
  ASSERT_TRUE(base::fs::WriteFile(outside.Join("secret.png"), "outside-bytes", 0600));
  ASSERT_TRUE(base::fs::WriteFile(outside.Join("theme.json"), theme, 0600));
  struct Case {
    std::string name;
    std::string target;  // what the link points at
  };
  // The relative target is resolved from the directory of the link, tenant-assets, so it names the
  // same identity.json as the first case.
  const Case cases[] = {
      {"inside", dir_.Join("identity.json")},
      {"inside, relative", "../identity.json"},
      {"outside", outside.Join("secret.png")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The name passes both the name check and the type check, so the 404 must come from the read
    // refusing the link.
    const std::string link = dir_.Join("tenant-assets/register.png");
    (void)base::fs::Remove(link);
    PlantLink(c.target, link);
    // GTEST_SKIP inside PlantLink returns from that function only, so the test has to stop itself
    // here.
    if (::testing::Test::IsSkipped()) return;
    auto w = Get("/tenant-assets/register.png");
    EXPECT_EQ(w.status(), 404);
    EXPECT_THAT(w.body(), HasSubstr("No managed asset by that name exists."));
    EXPECT_THAT(w.body(), Not(HasSubstr("secret")));
    EXPECT_THAT(w.body(), Not(HasSubstr("outside-bytes")));
    EXPECT_NE(w.headers().Get("Cache-Control"), "public, max-age=86400");
  }
  for (const std::string& target : {dir_.Join("theme-copy.json"), outside.Join("theme.json")}) {
    SCOPED_TRACE(target);
    const std::string link = dir_.Join("themes/t1.json");
    (void)base::fs::Remove(link);
    PlantLink(target, link);
    auto w = Get("/api/theme");
    EXPECT_EQ(w.status(), 404);
    // The same bytes as for a tenant without a theme file, so the answer does not reveal that a
    // link is there.
    EXPECT_EQ(
        w.body(),
        "{\"error\":\"not_found\",\"message\":\"No theme is registered for this tenant.\"}\n");
    EXPECT_FALSE(ThemeExists(dir_.path(), "t1", fsutil::RealFileSystem()));
  }
}

TEST_F(ThemeRoutesTest, TenantAssets) {
  // The upper-case extension covers the lowering in TenantAssetType; the file itself is still
  // looked up under the name as requested.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("tenant-assets/logo.PNG"), "png-bytes", 0644));
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("tenant-assets/inter.woff2"), "font", 0644));
  // This file exists, so its 404 below comes from the type rule and not from a failed lookup.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("tenant-assets/notes.txt"), "text", 0644));
  auto png = Get("/tenant-assets/logo.PNG");
  EXPECT_EQ(png.status(), 200);
  EXPECT_EQ(png.body(), "png-bytes");
  EXPECT_EQ(png.headers().Get("Content-Type"), "image/png");
  EXPECT_EQ(png.headers().Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(Get("/tenant-assets/inter.woff2").headers().Get("Content-Type"), "font/woff2");

  // Repeated here because the constant in theme.cc sits in an unnamed namespace and is not visible
  // to the test.
  constexpr std::string_view kNoAsset = "No managed asset by that name exists.";
  struct Case {
    std::string target;
    std::string_view want;
  };
  // The message shows which check answered. A name without a listed extension gets the type
  // message whether the file exists, like notes.txt, or not, like noextension. A refused name gets
  // the same text as missing.png, even when its type is unknown, because the name check runs
  // first. Two cases begin with logo.PNG, a file that exists, so a name cut short at the NUL or
  // the colon would be answered with 200.
  const Case cases[] = {
      {"/tenant-assets/notes.txt", "Managed assets are images and fonts only."},
      {"/tenant-assets/noextension", "Managed assets are images and fonts only."},
      {"/tenant-assets/missing.png", kNoAsset},
      {"/tenant-assets/a%25b.png", kNoAsset},
      {"/tenant-assets/a..png", kNoAsset},
      {"/tenant-assets/logo.PNG%00.png", kNoAsset},
      {"/tenant-assets/logo.PNG:stream.png", kNoAsset},
      {"/tenant-assets/CON.png", kNoAsset},
      {"/tenant-assets/com1.woff2", kNoAsset},
      {"/tenant-assets/a%5Cb.png", kNoAsset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto w = Get(c.target);
    EXPECT_EQ(w.status(), 404);
    EXPECT_THAT(w.body(), HasSubstr(std::string(c.want)));
  }
  // The file was served at the start of this test, so the missing data directory is the one thing
  // that differs.
  auto no_dir = Get("/tenant-assets/logo.PNG", false);
  EXPECT_EQ(no_dir.status(), 404);
  EXPECT_THAT(no_dir.body(), HasSubstr(std::string(kNoAsset)));
}

}  // namespace
}  // namespace tevu::console
