/*
 * Exercises the theme functions directly and the /api/settings/appearance route through a whole
 * console server. The direct tests feed a small editor model and a synthetic stored theme to
 * validation, merge and revision, using colour values that reveal where a merged colour came from.
 * The route tests post a form with the model as JSON and the revision the editor last saw, then
 * compare the reply with the file under themes/. A save succeeds only from the current revision,
 * so tests that save twice must carry the revision forward from the previous reply or file.
 */
#include "internal/console/appearance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding/base64.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using ::testing::HasSubstr;

// The four colours differ from each other, from the presets' values checked below and from the
// #abcabc of Stored(), so an assertion on a colour shows its source. The family matches the one in
// Stored(), and there is no logo unless a test adds one.
EditorTheme Model(std::string appearance = "light") {
  return EditorTheme{.appearance = std::move(appearance),
                     .accent = "#111111",
                     .bg = "#222222",
                     .surface = "#333333",
                     .text = "#444444",
                     .font_sans = "Inter"};
}

std::string ModelJSON(const EditorTheme& m) { return *base::json::Encode(m); }

// The size counts decoded bytes, not the length of the URL: 3 bytes become the 4 characters
// "f39/". The bytes are filler and no real PNG, so a case that expects acceptance also shows that
// the image content is not examined.
std::string DataURL(size_t decoded_bytes) {
  return "data:image/png;base64," +
         base::encoding::Base64Encode(std::string(decoded_bytes, '\x7f'));
}

// Each case changes one field of an otherwise valid model, so the message can come only from that
// field. An empty want means the model is accepted; otherwise the full sentence must match,
// because it is what the client is shown.
TEST(AppearanceTest, EditorValidation) {
  struct Case {
    const char* name;
    std::function<void(EditorTheme&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](EditorTheme&) {}, ""},
      {"appearance", [](EditorTheme& m) { m.appearance = "grey"; },
       "the appearance must be dark or light"},
      {"accent blue", [](EditorTheme& m) { m.accent = "blue"; },
       "color accent is not hex, rgb() or rgba()"},
      {"text", [](EditorTheme& m) { m.text = "#12"; }, "color text is not hex, rgb() or rgba()"},
      {"empty stack", [](EditorTheme& m) { m.font_sans = ""; }, ""},
      {"stack with brace", [](EditorTheme& m) { m.font_sans = "a}b"; },
       "the font stack contains characters that are not allowed"},
      {"logo alt blank",
       [](EditorTheme& m) {
         // Two spaces would pass a plain count of 1 to 160 characters, so this case holds only if
         // blanks do not count as a description.
         m.logo = EditorLogo{DataURL(3), "  "};
       },
       "the logo description must be 1 to 160 characters"},
      {"logo managed",
       [](EditorTheme& m) {
         m.logo = EditorLogo{"/tenant-assets/l.png", "L"};
       },
       ""},
      {"logo managed escape",
       [](EditorTheme& m) {
         // The prefix is right but the ".." segment leads out of the directory, so matching the
         // prefix alone would not be enough.
         m.logo = EditorLogo{"/tenant-assets/../l.png", "L"};
       },
       "asset \"/tenant-assets/../l.png\" is not a plain managed path"},
      {"logo svg",
       [](EditorTheme& m) {
         m.logo = EditorLogo{"data:image/svg+xml;base64,AA", "L"};
       },
       "the logo must be a PNG, JPEG or WebP data URL"},
      {"logo undecodable",
       [](EditorTheme& m) {
         // One base64 character carries 6 bits, less than a byte, so the type is accepted and the
         // decoding is what fails.
         m.logo = EditorLogo{"data:image/png;base64,A", "L"};
       },
       "the logo data could not be decoded"},
      {"logo 153600",
       [](EditorTheme& m) {
         // The limit is inclusive: 153600 bytes equal kMaxEditorLogoBytes and pass, while one byte
         // more in the next case is refused.
         m.logo = EditorLogo{DataURL(153600), "L"};
       },
       ""},
      {"logo 153601",
       [](EditorTheme& m) {
         m.logo = EditorLogo{DataURL(153601), "L"};
       },
       "the logo is larger than 150 KB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorTheme m = Model();
    c.edit(m);
    auto r = ValidateEditorTheme(m);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want);
  }
}

// Gives every key in kThemeColorKeys the same colour and adds "brand", a key the light preset
// lacks, so a merge can be seen to keep or drop extras. Both fonts have files and the logo is a
// managed path, which lets the merge tests tell a kept file from a lost one.
TenantTheme Stored(std::string appearance) {
  TenantTheme t;
  t.version = 1;
  t.appearance = std::move(appearance);
  t.colors = base::Map<std::string, std::string>::Empty();
  for (std::string_view key : kThemeColorKeys) t.colors[std::string(key)] = "#abcabc";
  t.colors["brand"] = "#fff";
  t.fonts.sans = TenantThemeFont{"Inter", "/tenant-assets/inter.woff2"};
  t.fonts.mono = TenantThemeFont{"Mono", "/tenant-assets/mono.woff2"};
  t.logo = TenantThemeLogo{"/tenant-assets/logo.png", "Logo"};
  return t;
}

TEST(AppearanceTest, MergeColoursByAppearance) {
  const TenantTheme stored = Stored("dark");
  const TenantTheme same = MergedTheme(stored, Model("dark"));
  EXPECT_EQ(same.colors.at("muted"), "#abcabc") << "same appearance keeps the stored eight";
  EXPECT_EQ(same.colors.at("brand"), "#fff");
  EXPECT_EQ(same.colors.at("accent"), "#111111");
  const TenantTheme switched = MergedTheme(stored, Model("light"));
  for (const auto& [key, value] : LightThemeColors()) {
    // These four come from the model even when the appearance switches, so comparing them with the
    // preset would fail: accent is #111111 here.
    if (key == "accent" || key == "bg" || key == "surface" || key == "text") continue;
    EXPECT_EQ(switched.colors.at(key), value) << key;
  }
  // After a switch the remaining colours are taken from the preset alone, so a stored extra key
  // does not survive, unlike in the same-appearance merge above.
  EXPECT_FALSE(switched.colors.contains("brand"));
  const TenantTheme fresh = MergedTheme(std::nullopt, Model("dark"));
  EXPECT_EQ(fresh.colors.at("line"), "rgba(255, 255, 255, 0.08)");
  EXPECT_FALSE(fresh.fonts.mono.has_value());
  // A theme built with no stored one must still pass the stored theme's own rules, or the first
  // save of a tenant would produce a file that cannot be loaded.
  EXPECT_TRUE(ValidateTheme(fresh));
}

// The family is compared exactly as typed: "Inter" keeps its file, while "Inter " counts as a new
// family and loses it. Only a wholly blank stack removes the font.
TEST(AppearanceTest, MergeFontsAndLogo) {
  const TenantTheme stored = Stored("dark");
  struct Case {
    const char* name;
    std::string font_sans;
    std::optional<TenantThemeFont> want_sans;
  };
  const Case cases[] = {
      {"same family keeps the file", "Inter",
       TenantThemeFont{"Inter", "/tenant-assets/inter.woff2"}},
      {"new family drops the file", "Geist", TenantThemeFont{"Geist", ""}},
      {"untrimmed differs", "Inter ", TenantThemeFont{"Inter ", ""}},
      {"blank removes", "  ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorTheme m = Model("dark");
    m.font_sans = c.font_sans;
    const TenantTheme t = MergedTheme(stored, m);
    ASSERT_EQ(t.fonts.sans.has_value(), c.want_sans.has_value());
    if (c.want_sans) {
      EXPECT_EQ(t.fonts.sans->family, c.want_sans->family);
      EXPECT_EQ(t.fonts.sans->url, c.want_sans->url);
    }
    ASSERT_TRUE(t.fonts.mono.has_value()) << "the monospace font is never changed";
    EXPECT_EQ(t.fonts.mono->url, "/tenant-assets/mono.woff2");
    EXPECT_FALSE(t.logo.has_value()) << "a model without a logo removes it";
  }
  EditorTheme with_logo = Model("dark");
  // Takes the logo through the editor's model and back: data_url then holds the managed path
  // instead of image data, and the merge must return that path unchanged.
  with_logo.logo = EditorModelOf(stored).logo;
  const TenantTheme kept = MergedTheme(stored, with_logo);
  ASSERT_TRUE(kept.logo.has_value());
  EXPECT_EQ(kept.logo->url, "/tenant-assets/logo.png");
}

// 8 bytes are 64 bits, which make ten characters of 6 bits and an eleventh for the last 4. For the
// empty input, e3 b0 c4 gives "47DE", 42 98 fc gives "Qpj8" and 1c 14 gives "HBQ".
TEST(AppearanceTest, RevisionIsElevenUrlSafeCharacters) {
  EXPECT_EQ(ThemeRevision("").size(), 11u);
  // SHA-256("") begins e3 b0 c4 42 98 fc 1c 14.
  EXPECT_EQ(ThemeRevision(""), "47DEQpj8HBQ");
  EXPECT_NE(ThemeRevision("a"), ThemeRevision("b"));
}

// Drives the route as p1 of tenant t1, who is an administrator unless a test sets another role.
// Each test holds its server in a local variable, so the server is destroyed before env_ and dir_.
class AppearanceRoutesTest : public ::testing::Test {
 protected:
  AppearanceRoutesTest() { env_.roles.Set("t1", "p1", {types::Role::kAdmin}); }

  // A null fs leaves the server on the real disk, where ThemeFile() looks. A failed build is
  // reported but only yields null, so callers must assert the pointer before using it.
  std::unique_ptr<Server> Build(bool data_dir = true, bool roles = true,
                                fsutil::FileSystem* fs = nullptr) {
    Deps d = roles ? env_.WithRoles() : env_.Required();
    if (data_dir) d.data_dir = dir_.path();
    d.files = fs;
    auto s = New(d);
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *std::move(s) : nullptr;
  }

  ResponseRecorder Get(Server& s) {
    base::http::ServerRequest r = testing::Request("GET", "/api/settings/appearance");
    testing::WithBearer(r, "tok-p1");
    ResponseRecorder w;
    s.Handler()(w, r);
    return w;
  }

  // The values must be form-encoded, since the JSON contains characters such as "#" and quotes. An
  // empty base says that the editor saw no stored theme.
  ResponseRecorder Save(Server& s, const std::string& theme, const std::string& base) {
    base::url::Values form;
    form["theme"].push_back(theme);
    form["base_revision"].push_back(base);
    return SaveBody(s, base::url::EncodeQuery(form));
  }

  // Takes the body as it is, so that a test can send one that Save() would never build.
  ResponseRecorder SaveBody(Server& s, std::string body) {
    base::http::ServerRequest r = testing::FormPost("/api/settings/appearance", std::move(body));
    testing::WithBearer(r, "tok-p1");
    ResponseRecorder w;
    s.Handler()(w, r);
    return w;
  }

  // Reads the disk directly, not through the server, so it also catches a write the reply does not
  // admit. Any read failure gives "<missing>", which no saved JSON can equal.
  std::string ThemeFile() {
    auto data = base::fs::ReadFile(dir_.Join("themes/t1.json"));
    return data ? *data : "<missing>";
  }

  // A plain search for the first "key":" in the body, enough for revisions, whose alphabet has no
  // quotes or escapes. A null or non-string value gives "<absent>", while an empty string gives
  // "".
  static std::string Field(const std::string& body, std::string_view key) {
    const std::string k = "\"" + std::string(key) + "\":\"";
    const size_t at = body.find(k);
    if (at == std::string::npos) return "<absent>";
    const size_t start = at + k.size();
    return body.substr(start, body.find('"', start) - start);
  }

  testing::Env env_;
  base::testing::TempDir dir_;
};

TEST_F(AppearanceRoutesTest, ThemeIsSavedAndReadOnTheConsolesFileSystem) {
  fsutil::testing::MemoryFileSystem files;
  Deps d = env_.WithRoles();
  d.data_dir = "/mem/data";
  d.files = &files;
  auto built = New(d);
  ASSERT_TRUE(built) << built.error().Message();
  Server& s = **built;
  EXPECT_FALSE(ThemeExists(d.data_dir, "t1", files));
  auto saved = Save(s, ModelJSON(Model("dark")), "");
  ASSERT_EQ(saved.status(), 200) << saved.body();
  auto file = files.Contents("/mem/data/themes/t1.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(Field(saved.body(), "revision"), ThemeRevision(*file));
  EXPECT_TRUE(ThemeExists(d.data_dir, "t1", files));
  auto again = Get(s);
  EXPECT_EQ(again.status(), 200);
  EXPECT_EQ(Field(again.body(), "revision"), ThemeRevision(*file));
  // The data directory exists only in memory; if any step had gone to the real disk, /mem could
  // have appeared there.
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

TEST_F(AppearanceRoutesTest, FirstSaveWritesTheLightPreset) {
  auto s = Build();
  ASSERT_TRUE(s);
  auto get = Get(*s);
  EXPECT_EQ(get.status(), 200);
  EXPECT_EQ(get.headers().Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(get.body(),
            "{\"meta\":{\"state\":\"complete\",\"observed_at\":\"2026-03-01T10:00:00Z\","
            "\"reasons\":[]},\"data\":{\"revision\":\"\",\"can_edit\":true,"
            "\"store_available\":true,\"theme\":null}}\n");

  auto saved = Save(*s, ModelJSON(Model("light")), "");
  ASSERT_EQ(saved.status(), 200) << saved.body();
  const std::string file = ThemeFile();
  // The reply must carry the revision of the bytes just written, because the editor sends it as
  // the base of its next save.
  EXPECT_EQ(Field(saved.body(), "revision"), ThemeRevision(file));
  EXPECT_EQ(Field(saved.body(), "revision").size(), 11u);
  EXPECT_FALSE(file.ends_with("\n"));
  EXPECT_THAT(file, HasSubstr("\n  \"version\": 1,\n  \"appearance\": \"light\",\n"));
  // The model has no muted colour, so this value can only come from the light preset.
  EXPECT_THAT(file, HasSubstr("\"muted\": \"#565a64\""));
  EXPECT_THAT(file, HasSubstr("\"accent\": \"#111111\""));
  EXPECT_THAT(file, HasSubstr("\"logo\": null"));
  auto entries = base::fs::ReadDir(dir_.Join("themes"));
  ASSERT_TRUE(entries);
  // The theme file must be the only entry, so the write leaves no temporary file behind.
  EXPECT_EQ(entries->size(), 1u);

  auto again = Get(*s);
  EXPECT_EQ(Field(again.body(), "revision"), ThemeRevision(file));
  EXPECT_THAT(again.body(),
              HasSubstr("\"theme\":{\"appearance\":\"light\",\"accent\":\"#111111\""));
}

TEST_F(AppearanceRoutesTest, StaleRevisionIsRefused) {
  auto s = Build();
  ASSERT_TRUE(s);
  auto first = Save(*s, ModelJSON(Model("dark")), "");
  ASSERT_EQ(first.status(), 200);
  const std::string rev1 = Field(first.body(), "revision");
  // An empty base is not a way round the check: once a theme exists, it is as stale as any other
  // old revision.
  auto stale = Save(*s, ModelJSON(Model("light")), "");
  EXPECT_EQ(stale.status(), 409);
  EXPECT_EQ(stale.body(),
            "{\"error\":\"revision_conflict\",\"message\":\"The saved appearance changed since "
            "this editor was opened. Nothing was written; reload and reapply.\"}\n");
  const std::string before = ThemeFile();
  auto second = Save(*s, ModelJSON(Model("light")), rev1);
  ASSERT_EQ(second.status(), 200);
  EXPECT_NE(ThemeFile(), before);
  const std::string after = ThemeFile();
  // rev1 was accepted once, but the second save moved the file on, so replaying it must fail.
  EXPECT_EQ(Save(*s, ModelJSON(Model("dark")), rev1).status(), 409);
  EXPECT_EQ(ThemeFile(), after);
}

// Two saves start from the same revision, and exactly one may win. This holds only if the
// comparison and the write act as one step; otherwise both could pass the check and the later
// would overwrite the earlier.
TEST_F(AppearanceRoutesTest, ConcurrentSavesFromOneRevision) {
  auto s = Build();
  ASSERT_TRUE(s);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string base = Field(Get(*s).body(), "revision");
    std::vector<int> statuses(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // i is captured by value because the loop changes it; the rest is by reference and outlives
      // the threads, which are joined within the round. Each thread writes its own element of
      // statuses, so no lock is needed.
      threads.emplace_back([&, i] {
        EditorTheme m = Model(i == 0 ? "dark" : "light");
        // Gives each round new bytes, for example "#000003" in round 3. If a winner rewrote the
        // bytes already stored, the revision would not move and the second save could succeed too.
        // More than ten rounds would break the six-digit form.
        m.accent = "#00000" + std::to_string(round);
        statuses[i] = Save(*s, ModelJSON(m), base == "<absent>" ? "" : base).status();
      });
    }
    for (auto& t : threads) t.join();
    // Which thread wins is not fixed, so the statuses are sorted before the comparison.
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
  }
}

TEST_F(AppearanceRoutesTest, RefusalsChangeNothing) {
  auto s = Build();
  ASSERT_TRUE(s);
  ASSERT_EQ(Save(*s, ModelJSON(Model()), "").status(), 200);
  const std::string before = ThemeFile();
  // Sending the current revision rules out a conflict as the cause of a refusal.
  const std::string rev = ThemeRevision(before);
  EditorTheme blue = Model();
  blue.accent = "blue";
  struct Case {
    const char* name;
    ResponseRecorder w;
    int status;
    std::string body;
  };
  // The requests run while this array is built, before the loop starts, so the single file check
  // at the end covers all three. The long body passes the limit by the 6 bytes of "theme=".
  Case cases[] = {
      {"bad model", Save(*s, "{not json", rev), 400,
       "{\"error\":\"bad_request\",\"message\":\"The theme document could not be parsed.\"}\n"},
      {"invalid", Save(*s, ModelJSON(blue), rev), 422,
       "{\"error\":\"invalid_theme\",\"message\":\"color accent is not hex, rgb() or rgba()\"}\n"},
      {"too long", SaveBody(*s, "theme=" + std::string(kMaxAppearanceBytes, 'a')), 400,
       "{\"error\":\"bad_request\",\"message\":\"The request body could not be read.\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.w.status(), c.status);
    EXPECT_EQ(c.w.body(), c.body);
  }
  EXPECT_EQ(ThemeFile(), before);
}

TEST_F(AppearanceRoutesTest, OnlyAdministratorsMayEdit) {
  env_.roles.Set("t1", "p1", {types::Role::kApprover});
  // First p1 holds a role that is not administrator, then the server has no role source at all;
  // both must refuse, so missing roles never count as permission.
  for (bool roles : {true, false}) {
    SCOPED_TRACE(roles);
    auto s = Build(true, roles);
    ASSERT_TRUE(s);
    EXPECT_THAT(Get(*s).body(), HasSubstr("\"can_edit\":false"));
    auto w = Save(*s, ModelJSON(Model()), "");
    EXPECT_EQ(w.status(), 403);
    EXPECT_EQ(w.body(),
              "{\"error\":\"forbidden\",\"message\":\"Changing the installation appearance "
              "requires the administrator role. Nothing was written.\"}\n");
  }
  EXPECT_EQ(ThemeFile(), "<missing>");
}

// Reading still answers 200 and gives the reason, while saving answers 404. can_edit is false
// although p1 is an administrator, because there is nowhere to write.
TEST_F(AppearanceRoutesTest, WithoutADataDirectory) {
  auto s = Build(false);
  ASSERT_TRUE(s);
  auto get = Get(*s);
  EXPECT_EQ(get.status(), 200);
  EXPECT_THAT(get.body(),
              HasSubstr("\"reasons\":[\"This installation has no appearance store, so the theme "
                        "cannot be edited here.\"]"));
  EXPECT_THAT(get.body(), HasSubstr("\"can_edit\":false,\"store_available\":false"));
  auto post = Save(*s, ModelJSON(Model()), "");
  EXPECT_EQ(post.status(), 404);
  EXPECT_THAT(post.body(), HasSubstr("\"error\":\"not_available\""));
}

TEST_F(AppearanceRoutesTest, StoredThemeThatFailsValidationIsNeverReplaced) {
  auto s = Build();
  ASSERT_TRUE(s);
  ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("themes"), 0755));
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("themes/t1.json"), "{\"version\":3}", 0600));
  auto get = Get(*s);
  EXPECT_EQ(get.status(), 500);
  EXPECT_THAT(get.body(), HasSubstr("The tenant appearance could not be loaded: version 3 is "
                                    "unsupported"));
  // The base matches the stored bytes, so the 500 comes from the unreadable theme and not from a
  // stale revision.
  auto post = Save(*s, ModelJSON(Model()), ThemeRevision("{\"version\":3}"));
  EXPECT_EQ(post.status(), 500);
  EXPECT_EQ(ThemeFile(), "{\"version\":3}");
}

TEST_F(AppearanceRoutesTest, FailedCreateOrRenameKeepsTheOldFile) {
  using fsutil::testing::Op;
  fsutil::testing::FaultFileSystem fs;
  auto s = Build(true, true, &fs);
  ASSERT_TRUE(s);
  ASSERT_EQ(Save(*s, ModelJSON(Model()), "").status(), 200);
  const std::string before = ThemeFile();
  for (Op op : {Op::kOpen, Op::kRename, Op::kSync}) {
    SCOPED_TRACE(static_cast<int>(op));
    fs.Reset();
    // The save reads the stored file first: a failed open skips that one.
    fs.Fail(op, "", EIO, op == Op::kOpen ? 1 : 0, 1);
    // The same base stays valid in each round because the previous failed save left the file
    // unchanged.
    auto w = Save(*s, ModelJSON(Model("dark")), ThemeRevision(before));
    EXPECT_EQ(w.status(), 500);
    EXPECT_THAT(w.body(), HasSubstr("The tenant appearance could not be saved: "));
    EXPECT_EQ(ThemeFile(), before);
    auto entries = base::fs::ReadDir(dir_.Join("themes"));
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u) << "no temporary file is left";
  }
}

}  // namespace
}  // namespace tevu::console
