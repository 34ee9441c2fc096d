// The tenant theme: the file the single-page console applies to itself (an
// appearance, twelve named colours, optional fonts and logo), its
// validation, and the name checks of the theme and asset routes.
//
//   auto t = LoadTheme(data_dir, tenant);   // nullopt: the tenant has no theme
//   if (!t) return t.error();                // unreadable, not JSON or invalid
//
// The theme of a tenant is DATA_DIR/themes/TENANT.json; the images and fonts
// a theme names by path live flat in DATA_DIR/tenant-assets. Pure functions
// over the file system, safe from any thread.
#ifndef TEVU_INTERNAL_CONSOLE_THEME_H_
#define TEVU_INTERNAL_CONSOLE_THEME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/fsutil/file_system.h"

namespace tevu::console {

// The largest theme file read back, and the largest asset served.
inline constexpr size_t kMaxThemeFileBytes = 2 << 20;
inline constexpr size_t kMaxTenantAssetBytes = 16 << 20;
// The longest data URL a theme may hold (600 KiB).
inline constexpr size_t kMaxThemeDataURLBytes = 614400;
inline constexpr std::string_view kTenantAssetPrefix = "/tenant-assets/";

// The colour keys every theme holds, in the order they are checked.
inline constexpr std::array<std::string_view, 12> kThemeColorKeys = {
    "bg",   "surface", "surface2",    "text", "muted", "dim",
    "line", "accent",  "accent-soft", "ok",   "warn",  "bad"};

struct TenantThemeFont {
  std::string family;
  std::string url;  // empty: no file
};

struct TenantThemeLogo {
  std::string url;  // a data URL or a managed asset path
  std::string alt;
};

struct TenantThemeFonts {
  std::optional<TenantThemeFont> sans;
  std::optional<TenantThemeFont> mono;
};

struct TenantTheme {
  int64_t version = 0;
  std::string appearance;
  base::Map<std::string, std::string> colors;  // nil: absent or null
  TenantThemeFonts fonts;
  std::optional<TenantThemeLogo> logo;
};

const base::json::RecordCodec<TenantThemeFont>& JsonCodec(const TenantThemeFont*);
const base::json::RecordCodec<TenantThemeLogo>& JsonCodec(const TenantThemeLogo*);
const base::json::RecordCodec<TenantThemeFonts>& JsonCodec(const TenantThemeFonts*);
const base::json::RecordCodec<TenantTheme>& JsonCodec(const TenantTheme*);

// Whether `name` may stand as one file name in a directory the console reads
// on every system it ships for: not empty, not "." or "..", no "/", "\",
// ":" (an alternate data stream on Windows), NUL or other control byte, none
// of < > " | ? *, and not a Windows device name (CON, PRN, AUX, NUL, COM0-9,
// LPT0-9, CONIN$, CONOUT$, in any case, with any extension or trailing
// blanks). Refused alike on every build, so that a name means one file
// everywhere.
bool PortableFileName(std::string_view name);

// Whether a tenant id may name its theme file (PortableFileName).
bool ValidTenantFileName(std::string_view tenant_id);
// DATA_DIR/themes/TENANT.json, or nullopt without a data directory or for a
// tenant id ValidTenantFileName refuses.
std::optional<std::string> ThemePath(std::string_view data_dir, std::string_view tenant_id);

// A "#" hex colour of 3, 4, 6 or 8 digits, or an rgb()/rgba() colour.
bool ThemeColor(std::string_view text);
// 1 to 200 characters, each a letter, digit, blank, "_", double quote, ",",
// apostrophe or "-" (0 to 200 with `allow_empty`).
bool ThemeFamily(std::string_view text, bool allow_empty = false);

// A data URL of a PNG, JPEG or WebP image within the size bound, or a plain
// managed path under "/tenant-assets/".
[[nodiscard]] base::Result<void> ValidateThemeAsset(std::string_view text);
// The theme's rules, first failure wins ("version 2 is unsupported", ...).
[[nodiscard]] base::Result<void> ValidateTheme(const TenantTheme& t);

// The tenant's theme read and validated; nullopt when the tenant has no theme
// path or no theme file (ThemeFileAbsent). Errors: "read PATH: cause",
// "parse PATH: cause", "validate PATH: cause".
[[nodiscard]] base::Result<std::optional<TenantTheme>> LoadTheme(std::string_view data_dir,
                                                                 std::string_view tenant_id,
                                                                 fsutil::FileSystem& fs);

// The bytes of the theme file at `path`, at most kMaxThemeFileBytes + 1 of
// them, read as fsutil::ReadFileAtMost reads with links refused: a symbolic
// link at the theme's name is never followed.
[[nodiscard]] base::Result<std::string> ReadThemeFile(std::string_view path,
                                                      fsutil::FileSystem& fs);

// Whether a ReadThemeFile error says there is no theme file: nothing at the
// name, or an entry that is not a regular file of the themes directory (a
// link, a FIFO, a device, a directory).
bool ThemeFileAbsent(const base::Error& err);

// Whether the tenant has a theme file: true only when a regular file (not a
// link to one) stands at its theme path, or when the entry's status cannot be
// read (loading then reports why).
bool ThemeExists(std::string_view data_dir, std::string_view tenant_id, fsutil::FileSystem& fs);

// The content type of a managed asset by its extension, in lower case
// (".jpg", ".jpeg", ".png", ".webp", ".woff2"); nullopt for any other.
std::optional<std::string_view> TenantAssetType(std::string_view name);
// Whether a requested asset name is one the route may look up.
bool TenantAssetName(std::string_view name);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_THEME_H_
