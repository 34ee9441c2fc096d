// Semantic versions: the ordering that picks the best registered version of a
// capability.
//
//   ParseSemver("1.0.0-rc.1+build.5") -> {1, 0, 0, pre {"rc", "1"}}
//   ParseSemver("v1.0.0") -> nullopt (no prefix, no trimming)
//   CompareVersions("1.10.0", "1.9.0") == +1
//   VersionBetter("1.0.0+b", "1.0.0+a")  // equal precedence; the text breaks the tie
//
// The syntax is SemVer 2.0.0: three numeric identifiers (no leading zero, each
// at most 2^64-1), an optional pre-release of dot-separated identifiers of
// ASCII letters, digits and '-' (a numeric one without a leading zero), and
// optional build metadata after '+', which is dropped unchecked.
//
// Pure functions, safe from any thread.
#ifndef TEVU_INTERNAL_CAPABILITY_SEMVER_H_
#define TEVU_INTERNAL_CAPABILITY_SEMVER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevu::capability {

struct Semver {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers, in order
  bool has_pre = false;
};

// The version `text` spells, or nullopt when it is not a semantic version.
std::optional<Semver> ParseSemver(std::string_view text);

// -1, 0 or +1 by semantic-version precedence (build metadata plays no part).
int CompareSemver(const Semver& a, const Semver& b);

// -1, 0 or +1 for two version texts: two semantic versions by precedence; a
// semantic version ranks above a text that is not one; two texts that are not
// versions in byte order.
int CompareVersions(std::string_view a, std::string_view b);

// Whether version text `a` ranks above `b`: CompareVersions says +1, or 0 and
// `a` is greater in byte order. A strict total order on distinct texts, so a
// choice among versions never depends on the order they were stored in.
bool VersionBetter(std::string_view a, std::string_view b);

}  // namespace tevu::capability

#endif  // TEVU_INTERNAL_CAPABILITY_SEMVER_H_
