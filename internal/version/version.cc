/*
 * Decodes the hex stamps, trims each and puts a placeholder where no text is left, so asking for
 * the build facts cannot return an error.
 */
#include "internal/version/version.h"

#include "internal/base/encoding/hex.h"
#include "internal/base/text/unicode.h"

// The build stamps these, hex-encoded, through compile definitions (see
// CMakeLists.txt).
#ifndef TEVU_STAMP_VERSION_HEX
#define TEVU_STAMP_VERSION_HEX ""
#endif
#ifndef TEVU_STAMP_COMMIT_HEX
#define TEVU_STAMP_COMMIT_HEX ""
#endif
#ifndef TEVU_STAMP_BUILT_AT_HEX
#define TEVU_STAMP_BUILT_AT_HEX ""
#endif

// Two steps are needed because # does not expand its argument: TEVU_STR2(__clang_major__) alone
// would give that name, not its number.
#define TEVU_STR2(x) #x
#define TEVU_STR(x) TEVU_STR2(x)

namespace tevu::version {
namespace {

// Hex that fails to decode becomes empty text, which OrPlaceholder later replaces.
std::string Stamped(std::string_view hex) {
  base::Result<std::string> text = base::encoding::HexDecode(hex);
  return text ? *text : std::string();
}

std::string OrPlaceholder(std::string_view stamped, std::string_view placeholder) {
  std::string_view trimmed = base::text::TrimSpace(stamped);
  return std::string(trimmed.empty() ? placeholder : trimmed);
}

}  // namespace

// Clang also defines __GNUC__, so it is tested first. Each branch returns a string literal, so the
// view never dangles.
std::string_view Toolchain() {
#if defined(__clang__)
  return "clang++ " TEVU_STR(__clang_major__) "." TEVU_STR(__clang_minor__) "." TEVU_STR(
      __clang_patchlevel__);
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown compiler";
#endif
}

BuildFacts FactsFrom(std::string_view version, std::string_view commit, std::string_view built_at,
                     std::string_view toolchain) {
  return BuildFacts{
      .version = OrPlaceholder(version, "dev"),
      .commit = OrPlaceholder(commit, "none"),
      .built_at = OrPlaceholder(built_at, "unknown"),
      .toolchain = std::string(toolchain),
  };
}

BuildFacts Facts() {
  return FactsFrom(Stamped(TEVU_STAMP_VERSION_HEX), Stamped(TEVU_STAMP_COMMIT_HEX),
                   Stamped(TEVU_STAMP_BUILT_AT_HEX), Toolchain());
}

}  // namespace tevu::version
