/*
 * Turns version texts into Semver values and ranks them. ParseSemver cuts the text into core
 * numbers and pre-release identifiers and refuses anything malformed, so the comparisons can rely
 * on what it accepted. CompareSemver orders two parsed values, CompareVersions adds a rank for
 * texts that do not parse, and VersionBetter breaks the remaining ties on the raw text.
 */
#include "internal/capability/semver.h"

#include <algorithm>
#include <limits>

namespace tevu::capability {
namespace {

// Empty text is not a number, so empty parts such as the middle of "1..0" are refused.
bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A numeric identifier: digits only, no leading zero unless it is "0", and
// a value that fits in 64 unsigned bits.
std::optional<uint64_t> ParseNumericIdentifier(std::string_view s) {
  if (!IsDigits(s)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  uint64_t v = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : s) {
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. For
    // 18446744073709551616 the last step has v = 1844674407370955161 and d = 6, the limit is
    // 1844674407370955160, and the text is refused; with a last digit of 5 it fits.
    if (v > (kMax - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool ValidPreIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  // Only an all-digit identifier must obey the number rules: "01" is refused, "0a1" is fine.
  return !IsDigits(s) || ParseNumericIdentifier(s).has_value();
}

// Keeps empty parts, so "a." gives "a" and "", and the caller can refuse them. The views point
// into s.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

int CompareUint(uint64_t a, uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

int CompareBytes(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Numeric identifiers by value and below every alphanumeric one; two
// alphanumeric identifiers in ASCII order.
int ComparePreIdentifier(std::string_view a, std::string_view b) {
  bool an = IsDigits(a);
  bool bn = IsDigits(b);
  if (an && bn) {
    // Both were checked when parsed, so they fit.
    return CompareUint(*ParseNumericIdentifier(a), *ParseNumericIdentifier(b));
  }
  if (an) return -1;
  if (bn) return 1;
  return CompareBytes(a, b);
}

}  // namespace

std::optional<Semver> ParseSemver(std::string_view text) {
  // Build metadata goes first, so that a '-' inside it is not taken for the start of a
  // pre-release.
  std::string_view rest = text.substr(0, text.find('+'));
  Semver v;
  if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
    std::string_view pre = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
    if (pre.empty()) return std::nullopt;
    for (std::string_view id : SplitDots(pre)) {
      if (!ValidPreIdentifier(id)) return std::nullopt;
      v.pre.emplace_back(id);
    }
    v.has_pre = true;
  }
  std::vector<std::string_view> core = SplitDots(rest);
  if (core.size() != 3) return std::nullopt;
  std::optional<uint64_t> major = ParseNumericIdentifier(core[0]);
  std::optional<uint64_t> minor = ParseNumericIdentifier(core[1]);
  std::optional<uint64_t> patch = ParseNumericIdentifier(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

// Expects pre as ParseSemver fills it, because ComparePreIdentifier dereferences the parsed
// numbers without checking.
int CompareSemver(const Semver& a, const Semver& b) {
  if (int c = CompareUint(a.major, b.major); c != 0) return c;
  if (int c = CompareUint(a.minor, b.minor); c != 0) return c;
  if (int c = CompareUint(a.patch, b.patch); c != 0) return c;
  // A release ranks above its own pre-releases.
  if (a.has_pre != b.has_pre) return a.has_pre ? -1 : 1;
  size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = ComparePreIdentifier(a.pre[i], b.pre[i]); c != 0) return c;
  }
  // With all shared identifiers equal, the longer list wins: alpha.1 is above alpha.
  return CompareUint(a.pre.size(), b.pre.size());
}

int CompareVersions(std::string_view a, std::string_view b) {
  std::optional<Semver> sa = ParseSemver(a);
  std::optional<Semver> sb = ParseSemver(b);
  if (sa && sb) return CompareSemver(*sa, *sb);
  if (sa) return 1;
  if (sb) return -1;
  return CompareBytes(a, b);
}

bool VersionBetter(std::string_view a, std::string_view b) {
  int c = CompareVersions(a, b);
  return c > 0 || (c == 0 && a > b);
}

}  // namespace tevu::capability
