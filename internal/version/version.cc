#include "internal/version/version.h"

#include "internal/base/text/unicode.h"

// The build stamps these through compile definitions (see CMakeLists.txt).
#ifndef TEVU_STAMP_VERSION
#define TEVU_STAMP_VERSION ""
#endif
#ifndef TEVU_STAMP_COMMIT
#define TEVU_STAMP_COMMIT ""
#endif
#ifndef TEVU_STAMP_BUILT_AT
#define TEVU_STAMP_BUILT_AT ""
#endif

#define TEVU_STR2(x) #x
#define TEVU_STR(x) TEVU_STR2(x)

namespace tevu::version {
namespace {

std::string OrPlaceholder(std::string_view stamped, std::string_view placeholder) {
  std::string_view trimmed = base::text::TrimSpace(stamped);
  return std::string(trimmed.empty() ? placeholder : trimmed);
}

}  // namespace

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
  return FactsFrom(TEVU_STAMP_VERSION, TEVU_STAMP_COMMIT, TEVU_STAMP_BUILT_AT, Toolchain());
}

}  // namespace tevu::version
