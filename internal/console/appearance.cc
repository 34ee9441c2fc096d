/*
 * Serves the tenant's appearance to an editor and saves what the editor sends back. A stored theme
 * is richer than the editor's model, so reading narrows it to a few fields and saving merges those
 * fields back over the stored theme. Each stored file has a revision derived from its bytes; the
 * editor returns the one it started from, and a save is refused when the file has changed since. A
 * save runs under a mutex through read, compare, merge, validate and write, in that order.
 */
#include "internal/console/appearance.h"

#include <re2/re2.h>

#include <mutex>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::text::Errorf;

// The pointer argument is never read; its type selects the overload. The static local is built on
// first use and shared by later calls, and C++ makes that initialisation thread-safe.
const base::json::RecordCodec<EditorLogo>& JsonCodec(const EditorLogo*) {
  static const base::json::RecordCodec<EditorLogo> codec("console.editorLogo",
                                                         {
                                                             {"data_url", &EditorLogo::data_url},
                                                             {"alt", &EditorLogo::alt},
                                                         });
  return codec;
}

// These names are the contract with the editor in both directions: the save handler decodes them
// from the "theme" form field, and both handlers send them back under data.theme.
const base::json::RecordCodec<EditorTheme>& JsonCodec(const EditorTheme*) {
  static const base::json::RecordCodec<EditorTheme> codec(
      "console.editorTheme", {
                                 {"appearance", &EditorTheme::appearance},
                                 {"accent", &EditorTheme::accent},
                                 {"bg", &EditorTheme::bg},
                                 {"surface", &EditorTheme::surface},
                                 {"text", &EditorTheme::text},
                                 {"font_sans", &EditorTheme::font_sans},
                                 {"logo", &EditorTheme::logo},
                             });
  return codec;
}

// The starting palette when a dark theme has no stored dark colours to build on. The editor sets
// four of the twelve keys (accent, bg, surface, text); the other eight then come from here.
const std::map<std::string, std::string>& DarkThemeColors() {
  static const std::map<std::string, std::string> colors = {
      {"bg", "#08090a"},
      {"surface", "#101113"},
      {"surface2", "#151618"},
      {"text", "#f1f2f3"},
      {"muted", "#929398"},
      {"dim", "#61636a"},
      {"line", "rgba(255, 255, 255, 0.08)"},
      {"accent", "#9295eb"},
      {"accent-soft", "rgba(146, 149, 235, 0.1)"},
      {"ok", "#7ec9a0"},
      {"warn", "#d4b06a"},
      {"bad", "#d47a7a"},
  };
  return colors;
}

// Has the same twelve keys as the dark palette. Keep the two in step, or switching appearance
// would drop a colour.
const std::map<std::string, std::string>& LightThemeColors() {
  static const std::map<std::string, std::string> colors = {
      {"bg", "#f6f6f8"},
      {"surface", "#ffffff"},
      {"surface2", "#eeeef1"},
      {"text", "#16171c"},
      {"muted", "#565a64"},
      {"dim", "#7d818c"},
      {"line", "rgba(15, 16, 20, 0.12)"},
      {"accent", "#4b4ed6"},
      {"accent-soft", "rgba(75, 78, 214, 0.1)"},
      {"ok", "#1d7a4b"},
      {"warn", "#8a5a0b"},
      {"bad", "#b33636"},
  };
  return colors;
}

// Encodes the first 8 bytes of the digest as unpadded URL-safe base64, which gives 11 characters.
// It depends on the exact bytes, so even a change of whitespace in the file makes a new revision.
std::string ThemeRevision(std::string_view file_bytes) {
  const std::string digest = base::crypto::Sha256(file_bytes);
  return base::encoding::Base64Encode(std::string_view(digest).substr(0, 8),
                                      base::encoding::Base64::kRawURL);
}

// Checks what the editor sent, stopping at the first problem. The save handler returns the message
// to the client with a 422, so it must make sense to a person.
base::Result<void> ValidateEditorTheme(const EditorTheme& t) {
  if (t.appearance != "dark" && t.appearance != "light") {
    return Errorf("the appearance must be dark or light");
  }
  const std::pair<const char*, const std::string*> colors[] = {
      {"accent", &t.accent}, {"bg", &t.bg}, {"surface", &t.surface}, {"text", &t.text}};
  for (const auto& [key, value] : colors) {
    if (!ThemeColor(*value)) return Errorf("color %s is not hex, rgb() or rgba()", key);
  }
  // A blank font stack is accepted because MergedTheme reads it as a request to remove the sans
  // font.
  if (!ThemeFamily(t.font_sans, /*allow_empty=*/true)) {
    return Errorf("the font stack contains characters that are not allowed");
  }
  // Having no logo is valid and makes MergedTheme remove the stored one.
  if (!t.logo) return base::Ok();
  const EditorLogo& logo = *t.logo;
  // Blankness is judged after trimming, while the length is that of the untrimmed text in bytes.
  if (base::text::TrimSpace(logo.alt).empty() || logo.alt.size() > 160) {
    return Errorf("the logo description must be 1 to 160 characters");
  }
  // A logo may refer to a tenant asset instead of carrying its image. Such a reference is checked
  // by its own rule and returns here, since the data URL checks below would refuse it.
  if (logo.data_url.starts_with(kTenantAssetPrefix)) {
    if (auto r = ValidateThemeAsset(logo.data_url); !r)
      return base::Error::New(r.error().Message());
    return base::Ok();
  }
  // Compiled once, on first use. FullMatch makes the pattern cover the whole string, and the
  // payload may contain whitespace, which is stripped before decoding.
  static const re2::RE2 pattern("^data:image/(png|jpeg|webp);base64,[a-zA-Z0-9+/=\\s]+$");
  if (!re2::RE2::FullMatch(re2::StringPiece(logo.data_url.data(), logo.data_url.size()), pattern)) {
    return Errorf("the logo must be a PNG, JPEG or WebP data URL");
  }
  std::string payload;
  // The pattern guarantees a comma, so find() cannot fail here, and the payload starts right after
  // it. For example "data:image/png;base64,AA AA" yields "AAAA".
  for (char c : std::string_view(logo.data_url).substr(logo.data_url.find(',') + 1)) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') payload.push_back(c);
  }
  auto decoded = base::encoding::Base64Decode(payload, base::encoding::Base64::kStd);
  if (!decoded) return Errorf("the logo data could not be decoded");
  // The limit applies to the decoded image. Its base64 text is about a third longer, since 3 bytes
  // take 4 characters.
  if (decoded->size() > kMaxEditorLogoBytes) return Errorf("the logo is larger than 150 KB");
  return base::Ok();
}

// Narrows a stored theme to what the editor can show. A colour the theme lacks becomes an empty
// string, and a missing or empty sans family is shown as the default stack.
EditorTheme EditorModelOf(const TenantTheme& t) {
  auto color = [&](const char* key) {
    auto it = t.colors.find(key);
    return it == t.colors.end() ? std::string() : it->second;
  };
  EditorTheme m{.appearance = t.appearance,
                .accent = color("accent"),
                .bg = color("bg"),
                .surface = color("surface"),
                .text = color("text"),
                .font_sans = std::string(kDefaultFontStack)};
  if (t.fonts.sans && !t.fonts.sans->family.empty()) m.font_sans = t.fonts.sans->family;
  if (t.logo) m.logo = EditorLogo{.data_url = t.logo->url, .alt = t.logo->alt};
  return m;
}

// Builds the theme to store from the edited fields plus whatever the editor does not show. The
// result shares nothing with a half-finished state: it starts fresh and copies in what should
// survive.
TenantTheme MergedTheme(const std::optional<TenantTheme>& stored, const EditorTheme& edited) {
  TenantTheme out;
  out.version = 1;
  out.appearance = edited.appearance;
  // Stored colours survive while the appearance stays the same, so a custom "warn" outlives an
  // edit of the accent. Going from dark to light starts from the light preset instead, because the
  // eight colours the editor does not show were chosen for the other background.
  if (stored && stored->appearance == edited.appearance) {
    out.colors = stored->colors;
  } else {
    const auto& preset = edited.appearance == "light" ? LightThemeColors() : DarkThemeColors();
    out.colors = base::Map<std::string, std::string>(
        std::map<std::string, std::string, std::less<>>(preset.begin(), preset.end()));
  }
  // A stored theme may have no colour map at all, so a real empty one is put in place before the
  // four assignments below.
  if (out.colors.is_nil()) out.colors = base::Map<std::string, std::string>::Empty();
  out.colors["accent"] = edited.accent;
  out.colors["bg"] = edited.bg;
  out.colors["surface"] = edited.surface;
  out.colors["text"] = edited.text;
  // All stored fonts are copied first, so the ones the editor does not show are kept; the code
  // below changes sans alone.
  if (stored) out.fonts = stored->fonts;
  // The sans font: removed by a blank stack, kept with its file while the
  // family is unchanged, otherwise a family without a file.
  if (base::text::TrimSpace(edited.font_sans).empty()) {
    out.fonts.sans.reset();
  } else if (!(stored && stored->fonts.sans && stored->fonts.sans->family == edited.font_sans &&
               !stored->fonts.sans->url.empty())) {
    // A theme without a sans font is shown to the editor with the default stack, so saving it
    // unedited arrives here and stores that stack as the family.
    out.fonts.sans = TenantThemeFont{.family = edited.font_sans, .url = ""};
  }
  if (edited.logo) {
    out.logo = TenantThemeLogo{.url = edited.logo->data_url, .alt = edited.logo->alt};
  } else {
    out.logo.reset();
  }
  return out;
}

namespace {

struct AppearanceMeta {
  std::string state = "complete";
  std::string observed_at;
  base::List<std::string> reasons = base::List<std::string>::Empty();
};

// What the editor needs to open: the revision to send back as base_revision, whether saving is
// possible, and the theme, which stays unset when nothing is stored.
struct AppearanceData {
  std::string revision;
  bool can_edit = false;
  bool store_available = false;
  std::optional<EditorTheme> theme;
};

struct AppearanceSnapshot {
  AppearanceMeta meta;
  AppearanceData data;
};

const base::json::RecordCodec<AppearanceMeta>& JsonCodec(const AppearanceMeta*) {
  static const base::json::RecordCodec<AppearanceMeta> codec(
      "console.appearanceMeta", {
                                    {"state", &AppearanceMeta::state},
                                    {"observed_at", &AppearanceMeta::observed_at},
                                    {"reasons", &AppearanceMeta::reasons},
                                });
  return codec;
}

const base::json::RecordCodec<AppearanceData>& JsonCodec(const AppearanceData*) {
  static const base::json::RecordCodec<AppearanceData> codec(
      "console.appearanceData", {
                                    {"revision", &AppearanceData::revision},
                                    {"can_edit", &AppearanceData::can_edit},
                                    {"store_available", &AppearanceData::store_available},
                                    {"theme", &AppearanceData::theme},
                                });
  return codec;
}

const base::json::RecordCodec<AppearanceSnapshot>& JsonCodec(const AppearanceSnapshot*) {
  static const base::json::RecordCodec<AppearanceSnapshot> codec(
      "console.appearanceSnapshot", {
                                        {"meta", &AppearanceSnapshot::meta},
                                        {"data", &AppearanceSnapshot::data},
                                    });
  return codec;
}

// Used by both handlers: as a reason in the read reply, which still succeeds, and as the message
// of the 404 when a save is tried.
constexpr std::string_view kNoStore =
    "This installation has no appearance store, so the theme cannot be edited here.";

}  // namespace

// Without a role source nobody counts as an administrator. Otherwise one admin role among the
// caller's roles is enough.
bool Server::CanAdminister(const ServerRequest& r) const {
  if (deps_.roles == nullptr) return false;
  for (const types::Role& role : OperatorRoles(r)) {
    if (role == types::Role::kAdmin) return true;
  }
  return false;
}

// Uses the file system supplied in the dependencies if there is one, else the real one. Theme
// reads and writes both go through here, so a substitute sees both.
fsutil::FileSystem& Server::Files() const {
  return deps_.files != nullptr ? *deps_.files : fsutil::RealFileSystem();
}

// No theme path and no theme file both count as "nothing stored" and give a default
// StoredAppearance, not an error. A file that is too large, does not parse or fails validation is
// an error, and the save handler then stops too instead of replacing it.
base::Result<StoredAppearance> Server::ReadAppearance(std::string_view tenant_id) const {
  const std::optional<std::string> path = ThemePath(deps_.data_dir, tenant_id);
  if (!path) return StoredAppearance{};
  auto data = ReadThemeFile(*path, Files());
  if (!data) {
    if (ThemeFileAbsent(data.error())) return StoredAppearance{};
    return data.error();
  }
  if (data->size() > kMaxThemeFileBytes) {
    return Errorf("read %s: the theme file exceeds %d bytes", *path, kMaxThemeFileBytes);
  }
  auto theme = base::json::Decode<TenantTheme>(*data);
  if (!theme) return theme.error();
  if (auto r = ValidateTheme(*theme); !r) return r.error();
  StoredAppearance out;
  // Taken from the raw bytes and not the decoded theme, so it equals the revision WriteTheme
  // returned when it wrote the same bytes.
  out.revision = ThemeRevision(*data);
  // The model must be built before the next line moves the theme away.
  out.model = EditorModelOf(*theme);
  out.theme = *std::move(theme);
  return out;
}

// Returns the revision of the file it wrote. It does no locking and no comparison of its own;
// HandleAPIAppearanceSave does both before calling it.
base::Result<std::string> Server::WriteTheme(std::string_view tenant_id,
                                             const TenantTheme& theme) const {
  const std::optional<std::string> path = ThemePath(deps_.data_dir, tenant_id);
  // Unlike the read, a write with nowhere to go is an error, because success would claim that
  // something was saved.
  if (!path) return Errorf("invalid argument");
  // Encoded once: these same bytes are written and then hashed for the revision.
  auto bytes = base::json::Encode(theme, {.indent = "  "});
  if (!bytes) return bytes.error();
  if (auto r = Files().MkdirAll(base::fs::Dir(*path), 0755); !r) return r.error();
  // Eight random bytes become 16 hex digits in the temporary name, so writers outside this
  // process, which the mutex does not hold back, are very unlikely to pick the same one.
  auto suffix = base::crypto::RandomBytes(8);
  if (!suffix) return suffix.error();
  // The finished file is renamed over the old one, so a reader sees either
  // whole; a failure before the rename removes the temporary file.
  fsutil::ReplaceOptions options{.temp_name =
                                     ".theme-" + base::encoding::HexEncode(*suffix) + ".tmp"};
  if (auto r = fsutil::ReplaceFile(*path, *bytes, options, Files()); !r) return r.error();
  return ThemeRevision(*bytes);
}

void Server::HandleAPIAppearance(ResponseWriter& w, ServerRequest& r) {
  w.header().Set("Cache-Control", "private, no-store");
  auto stored = ReadAppearance(Operator(r).tenant_id);
  if (!stored) {
    ServerError(w, r, "The tenant appearance could not be loaded", stored.error());
    return;
  }
  AppearanceSnapshot doc;
  doc.meta.observed_at = Now().UTC().Format(base::kRFC3339);
  // A missing store is not a failure here: the reply is still a 200, with store_available and
  // can_edit false and the reason given.
  const bool store = !deps_.data_dir.empty();
  if (!store) doc.meta.reasons.push_back(std::string(kNoStore));
  doc.data.revision = stored->revision;
  doc.data.theme = stored->model;
  doc.data.store_available = store;
  // Tells the editor whether to offer saving. The save handler makes both checks again for itself.
  doc.data.can_edit = store && CanAdminister(r);
  WriteJSON(w, 200, doc);
}

// The checks that need no stored state run before the lock is taken, so a bad request does not
// hold up other saves.
void Server::HandleAPIAppearanceSave(ResponseWriter& w, ServerRequest& r) {
  w.header().Set("Cache-Control", "private, no-store");
  if (deps_.data_dir.empty()) {
    WriteJSON(w, 404, APIErrorView{"not_available", std::string(kNoStore)});
    return;
  }
  if (!CanAdminister(r)) {
    WriteJSON(w, 403,
              APIErrorView{"forbidden",
                           "Changing the installation appearance requires the "
                           "administrator role. Nothing was written."});
    return;
  }
  if (auto form = r.ParseForm(kMaxAppearanceBytes); !form) {
    WriteJSON(w, 400, APIErrorView{"bad_request", "The request body could not be read."});
    return;
  }
  auto edited = base::json::Decode<EditorTheme>(r.PostFormValue("theme"));
  if (!edited) {
    WriteJSON(w, 400, APIErrorView{"bad_request", "The theme document could not be parsed."});
    return;
  }
  if (auto v = ValidateEditorTheme(*edited); !v) {
    WriteJSON(w, 422, APIErrorView{"invalid_theme", v.error().Message()});
    return;
  }
  const std::string tenant = Operator(r).tenant_id;
  // One save at a time in this console: the revision read, the comparison,
  // the merge and the write are one step, so two editors that opened the
  // same revision cannot both save.
  std::lock_guard<std::mutex> lock(appearance_mu_);
  // Read again inside the lock, since the theme may have changed after the editor loaded it.
  auto stored = ReadAppearance(tenant);
  if (!stored) {
    ServerError(w, r, "The tenant appearance could not be loaded", stored.error());
    return;
  }
  // If two editors both opened revision A and the first save produces B, the second still sends A,
  // which no longer matches, and gets a 409. With nothing stored, the value to match is the
  // revision of a default StoredAppearance.
  if (r.PostFormValue("base_revision") != stored->revision) {
    WriteJSON(w, 409,
              APIErrorView{"revision_conflict",
                           "The saved appearance changed since this editor was opened. "
                           "Nothing was written; reload and reapply."});
    return;
  }
  const TenantTheme merged = MergedTheme(stored->theme, *edited);
  // ReadAppearance applies this same validation, so a merged theme that fails it would be
  // unreadable once written. The edited fields have already passed their own check, so a failure
  // here is reported as a server error and not as bad input.
  if (auto v = ValidateTheme(merged); !v) {
    ServerError(w, r, "The merged theme failed validation", v.error());
    return;
  }
  auto revision = WriteTheme(tenant, merged);
  if (!revision) {
    ServerError(w, r, "The tenant appearance could not be saved", revision.error());
    return;
  }
  AppearanceSnapshot doc;
  doc.meta.observed_at = Now().UTC().Format(base::kRFC3339);
  // The client sends this new revision as base_revision for its next save, so it can go on editing
  // without a reload.
  doc.data.revision = *revision;
  // Both flags are known to be true: the handler has already returned if the store is missing or
  // the caller is not an administrator.
  doc.data.can_edit = true;
  doc.data.store_available = true;
  // The edited model is moved into the reply; merged holds its own copies and has already been
  // written.
  doc.data.theme = *std::move(edited);
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
