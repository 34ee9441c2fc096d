/*
 * Loads, validates and serves a tenant's theme, along with the images and fonts it refers to by
 * path. HandleAPITheme takes the tenant id from the operator; LoadTheme turns it into a path,
 * reads the file, decodes it through the JsonCodec overloads and runs ValidateTheme before
 * returning it. HandleTenantAsset takes a separate route: name check, type by extension, then a
 * bounded read. Both depend on PortableFileName, which must pass before a tenant id or asset name
 * is joined to the data directory. The functions here keep no state beyond codecs and patterns
 * built on first use.
 */
#include "internal/console/theme.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/fsutil/fsutil.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;
using base::text::Errorf;

// The pointer argument is unnamed and unread; its type alone selects the overload. The codec is a
// function-local static, so it is built on the first call and shared by later ones.
const base::json::RecordCodec<TenantThemeFont>& JsonCodec(const TenantThemeFont*) {
  static const base::json::RecordCodec<TenantThemeFont> codec(
      "console.tenantThemeFont", {
                                     {"family", &TenantThemeFont::family},
                                     {"url", &TenantThemeFont::url, base::json::kOmitEmpty},
                                 });
  return codec;
}

const base::json::RecordCodec<TenantThemeLogo>& JsonCodec(const TenantThemeLogo*) {
  static const base::json::RecordCodec<TenantThemeLogo> codec("console.tenantThemeLogo",
                                                              {
                                                                  {"url", &TenantThemeLogo::url},
                                                                  {"alt", &TenantThemeLogo::alt},
                                                              });
  return codec;
}

const base::json::RecordCodec<TenantThemeFonts>& JsonCodec(const TenantThemeFonts*) {
  static const base::json::RecordCodec<TenantThemeFonts> codec(
      "console.tenantThemeFonts", {
                                      {"sans", &TenantThemeFonts::sans},
                                      {"mono", &TenantThemeFonts::mono},
                                  });
  return codec;
}

// The order listed here is the order of the members in the JSON that HandleAPITheme sends.
const base::json::RecordCodec<TenantTheme>& JsonCodec(const TenantTheme*) {
  static const base::json::RecordCodec<TenantTheme> codec(
      "console.tenantTheme", {
                                 {"version", &TenantTheme::version},
                                 {"appearance", &TenantTheme::appearance},
                                 {"colors", &TenantTheme::colors},
                                 {"fonts", &TenantTheme::fonts},
                                 {"logo", &TenantTheme::logo},
                             });
  return codec;
}

namespace {

// Traced for "lpt9 .txt": the stem is "lpt9 ", the blank is dropped, upper-casing gives "LPT9",
// and the last test matches. A name such as "nul.tar.gz" is cut at the first dot, not the last,
// and matches as "NUL".
bool DeviceName(std::string_view name) {
  // Windows resolves the part before the first "." (trailing blanks
  // dropped) to the device whatever extension follows.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::transform(stem.begin(), stem.end(), stem.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  });
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" ||
      stem == "CONOUT$") {
    return true;
  }
  // The length test comes first so that stem[3] exists. It also lets longer names through: "COM10"
  // has five characters and counts as an ordinary name.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) &&
         stem[3] >= '0' && stem[3] <= '9';
}

}  // namespace

bool PortableFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Bytes are read as unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and fall
  // under the 0x20 test. Names beyond ASCII are therefore accepted.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return !DeviceName(name);
}

bool ValidTenantFileName(std::string_view tenant_id) { return PortableFileName(tenant_id); }

std::optional<std::string> ThemePath(std::string_view data_dir, std::string_view tenant_id) {
  // The id is checked before the join, so "a/b" yields no path at all instead of one in another
  // directory.
  if (data_dir.empty() || !ValidTenantFileName(tenant_id)) return std::nullopt;
  return base::fs::Join(data_dir, "themes", std::string(tenant_id) + ".json");
}

bool ThemeColor(std::string_view text) {
  static const re2::RE2 hex("^#([0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$");
  // Both spellings take three or four components: "rgb(1,2,3,50%)" matches, and so does
  // "rgba(1,2,3)". The pattern checks shape, not numeric range.
  static const re2::RE2 rgb(
      "^rgba?\\(\\s*\\d{1,3}%?\\s*,\\s*\\d{1,3}%?\\s*,\\s*\\d{1,3}%?\\s*(,\\s*[0-9.]+%?\\s*)?\\)$");
  const re2::StringPiece in(text.data(), text.size());
  return re2::RE2::FullMatch(in, hex) || re2::RE2::FullMatch(in, rgb);
}

bool ThemeFamily(std::string_view text, bool allow_empty) {
  if (text.empty()) return allow_empty;
  // The size is in bytes, which equals characters for any text that passes, because the accepted
  // set below is pure ASCII.
  if (text.size() > 200) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '_' || c == '"' || c == ',' || c == '\'' || c == '-';
  });
}

base::Result<void> ValidateThemeAsset(std::string_view text) {
  static const re2::RE2 data_url("^data:image/(png|jpeg|webp);base64,[a-zA-Z0-9+/=\\s]+$");
  if (text.starts_with("data:image/")) {
    if (!re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), data_url)) {
      return Errorf("asset data URL is not a PNG, JPEG or WebP image");
    }
    // The bound covers the whole string, prefix included, and exactly 614400 bytes still pass. The
    // pattern runs first, so an overlong GIF is reported for its type and not its size.
    if (text.size() > kMaxThemeDataURLBytes) return Errorf("asset data URL exceeds the size bound");
    return base::Ok();
  }
  if (text.starts_with(kTenantAssetPrefix)) {
    // TenantAssetName refuses these same sequences, so a theme holding a reference that the asset
    // route would turn away for them is rejected when it is loaded.
    if (text.find("..") != std::string_view::npos ||
        text.find_first_of("#%\\") != std::string_view::npos) {
      return Errorf("asset %q is not a plain managed path", text);
    }
    return base::Ok();
  }
  return Errorf("asset %q is not under %s", text, kTenantAssetPrefix);
}

namespace {

// A font that is not set is valid, and so is one with a family but no url. The name is used in the
// messages only.
base::Result<void> ValidateThemeFont(std::string_view name,
                                     const std::optional<TenantThemeFont>& f) {
  if (!f) return base::Ok();
  if (!ThemeFamily(f->family)) return Errorf("font %q has an invalid family", name);
  if (f->url.empty()) return base::Ok();
  if (auto r = ValidateThemeAsset(f->url); !r) return Errorf("font %q: %w", name, r.error());
  // This also rules out data URLs: one that passes ValidateThemeAsset has no "." in it and so
  // cannot end in ".woff2".
  if (!f->url.ends_with(".woff2")) return Errorf("font %q must be a WOFF2 asset", name);
  return base::Ok();
}

}  // namespace

base::Result<void> ValidateTheme(const TenantTheme& t) {
  if (t.version != 1) return Errorf("version %d is unsupported", t.version);
  if (t.appearance != "dark" && t.appearance != "light") {
    return Errorf("appearance %q is unsupported", t.appearance);
  }
  // Nil and empty are different here. An empty map passes this line and fails in the loop with
  // "bg" reported as missing, since that is the first key checked.
  if (t.colors.is_nil()) return Errorf("colors are required");
  // The loop walks the required keys, not the map, so extra colours are accepted without a look at
  // their values.
  for (std::string_view key : kThemeColorKeys) {
    auto it = t.colors.find(std::string(key));
    if (it == t.colors.end()) return Errorf("color %q is missing", key);
    if (!ThemeColor(it->second)) return Errorf("color %q is not hex, rgb() or rgba()", key);
  }
  if (auto r = ValidateThemeFont("sans", t.fonts.sans); !r) return r;
  if (auto r = ValidateThemeFont("mono", t.fonts.mono); !r) return r;
  if (t.logo) {
    // Trimming serves the emptiness test alone. The upper limit applies to the text as stored, so
    // 160 letters and a trailing blank are refused.
    const std::string_view alt = base::text::TrimSpace(t.logo->alt);
    if (alt.empty() || t.logo->alt.size() > 160) {
      return Errorf("the logo description must be 1 to 160 characters");
    }
    if (auto r = ValidateThemeAsset(t.logo->url); !r) return Errorf("logo: %w", r.error());
  }
  return base::Ok();
}

base::Result<std::string> ReadThemeFile(std::string_view path, fsutil::FileSystem& fs) {
  // A theme file, like an asset, is only a regular file in its own
  // directory: a link planted there is never followed out of it.
  return fsutil::ReadFileAtMost(path, kMaxThemeFileBytes, fsutil::Links::kRefuse, fs);
}

bool ThemeFileAbsent(const base::Error& err) {
  return base::Is(err, base::fs::ErrNotExist()) || base::Is(err, fsutil::ErrNotRegular());
}

base::Result<std::optional<TenantTheme>> LoadTheme(std::string_view data_dir,
                                                   std::string_view tenant_id,
                                                   fsutil::FileSystem& fs) {
  const std::optional<std::string> path = ThemePath(data_dir, tenant_id);
  if (!path) return std::optional<TenantTheme>();
  auto data = ReadThemeFile(*path, fs);
  if (!data) {
    if (ThemeFileAbsent(data.error())) return std::optional<TenantTheme>();
    return Errorf("read %s: %w", *path, data.error());
  }
  // ReadThemeFile returns up to one byte more than the limit, and that extra byte is how an
  // oversized file shows: 2097152 bytes pass, 2097153 do not. Without this test a cut-off file
  // would reach the decoder.
  if (data->size() > kMaxThemeFileBytes) {
    return Errorf("read %s: the theme file exceeds %d bytes", *path, kMaxThemeFileBytes);
  }
  auto theme = base::json::Decode<TenantTheme>(*data);
  if (!theme) return Errorf("parse %s: %w", *path, theme.error());
  if (auto r = ValidateTheme(*theme); !r) return Errorf("validate %s: %w", *path, r.error());
  return std::optional<TenantTheme>(*std::move(theme));
}

bool ThemeExists(std::string_view data_dir, std::string_view tenant_id, fsutil::FileSystem& fs) {
  const std::optional<std::string> path = ThemePath(data_dir, tenant_id);
  if (!path) return false;
  // Lstat describes the entry itself, so a link to a regular file is not regular here. This agrees
  // with LoadTheme, which reads such a link as no theme.
  auto info = fs.Lstat(*path);
  if (!info) return !base::Is(info.error(), base::fs::ErrNotExist());
  return info->is_regular;
}

std::optional<std::string_view> TenantAssetType(std::string_view name) {
  // The last dot decides, so "logo.old.PNG" is typed by ".PNG", lowered to ".png".
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  if (ext == ".woff2") return "font/woff2";
  return std::nullopt;
}

bool TenantAssetName(std::string_view name) {
  return PortableFileName(name) && name.find_first_of("%#") == std::string_view::npos &&
         name.find("..") == std::string_view::npos;
}

namespace {
// Shared by refused names, missing files, links and oversized files, so the answer does not tell
// them apart.
constexpr std::string_view kNoAsset = "No managed asset by that name exists.";
}  // namespace

void Server::HandleAPITheme(ResponseWriter& w, ServerRequest& r) {
  // Set before the outcome is known, so that the 404 answer carries it as well as the theme.
  w.header().Set("Cache-Control", "private, no-store");
  auto theme = LoadTheme(deps_.data_dir, Operator(r).tenant_id, Files());
  if (!theme) {
    ServerError(w, r, "The tenant theme could not be loaded", theme.error());
    return;
  }
  // The outer result has succeeded at this point; an empty inner optional means no theme, which is
  // an ordinary 404. The double dereference below unwraps both layers.
  if (!theme->has_value()) {
    WriteJSON(w, 404, APIErrorView{"not_found", "No theme is registered for this tenant."});
    return;
  }
  WriteJSON(w, 200, **theme);
}

void Server::HandleTenantAsset(ResponseWriter& w, ServerRequest& r) {
  const std::string name(r.PathValue("name"));
  if (deps_.data_dir.empty() || !TenantAssetName(name)) {
    NotFound(w, r, kNoAsset);
    return;
  }
  const std::optional<std::string_view> type = TenantAssetType(name);
  if (!type) {
    NotFound(w, r, "Managed assets are images and fonts only.");
    return;
  }
  // Only a regular file of the asset directory is served: a link there,
  // to anywhere, is answered as a missing asset.
  auto data = fsutil::ReadFileAtMost(base::fs::Join(deps_.data_dir, "tenant-assets", name),
                                     kMaxTenantAssetBytes, fsutil::Links::kRefuse, Files());
  // Any read error ends as a 404 here, not just a missing file. A file over 16777216 bytes is
  // treated the same way, because its data would be incomplete.
  if (!data || data->size() > kMaxTenantAssetBytes) {
    NotFound(w, r, kNoAsset);
    return;
  }
  w.header().Set("Content-Type", std::string(*type));
  // Set only after the read succeeded, so a 404 does not get the one-day public caching.
  w.header().Set("Cache-Control", "public, max-age=86400");
  w.WriteHeader(200);
  (void)w.Write(*data);
}

}  // namespace tevu::console
