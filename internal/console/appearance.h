// The appearance editor's model of a tenant theme, its revision and the
// merge of an edited model into the stored theme.
//
//   TenantTheme next = MergedTheme(stored, edited);   // stored: nullopt when none
//   std::string rev = ThemeRevision(file_bytes);      // 11 characters
//
// Pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_CONSOLE_APPEARANCE_H_
#define TEVU_INTERNAL_CONSOLE_APPEARANCE_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/console/theme.h"

namespace tevu::console {

// The largest decoded logo the editor accepts (150 KiB).
inline constexpr size_t kMaxEditorLogoBytes = 153600;
// The sans-serif stack of a theme that names none.
inline constexpr std::string_view kDefaultFontStack =
    "Inter, Geist, -apple-system, BlinkMacSystemFont, \"Segoe UI\", sans-serif";

struct EditorLogo {
  std::string data_url;  // a data URL, or the stored managed path
  std::string alt;
};

struct EditorTheme {
  std::string appearance;
  std::string accent;
  std::string bg;
  std::string surface;
  std::string text;
  std::string font_sans;
  std::optional<EditorLogo> logo;
};

const base::json::RecordCodec<EditorLogo>& JsonCodec(const EditorLogo*);
const base::json::RecordCodec<EditorTheme>& JsonCodec(const EditorTheme*);

// A tenant's stored theme as the editor reads it; all empty when there is
// none.
struct StoredAppearance {
  std::string revision;
  std::optional<EditorTheme> model;
  std::optional<TenantTheme> theme;
};

// The preset colours of "dark" and of "light".
const std::map<std::string, std::string>& DarkThemeColors();
const std::map<std::string, std::string>& LightThemeColors();

// The unpadded URL-safe base64 of the first 8 bytes of the SHA-256 of the
// theme file's bytes exactly as stored.
std::string ThemeRevision(std::string_view file_bytes);

// The editor's rules, first failure wins ("the appearance must be dark or
// light", ...). The message is the sentence a 422 answers.
[[nodiscard]] base::Result<void> ValidateEditorTheme(const EditorTheme& t);

// The model shown for a stored theme.
EditorTheme EditorModelOf(const TenantTheme& t);

// The stored theme with the edited model applied: the eight colours the
// editor does not carry come from the stored theme when its appearance is
// the model's, else from the preset; the sans font follows the model (its
// file kept while the family is unchanged); the monospace font is kept; the
// logo follows the model.
TenantTheme MergedTheme(const std::optional<TenantTheme>& stored, const EditorTheme& edited);

}  // namespace tevu::console

#endif  // TEVU_INTERNAL_CONSOLE_APPEARANCE_H_
