/*
 * Maps the enums that describe capabilities and receipts to their stored names and back, and
 * answers a few policy questions about them. Each name table is indexed by the enum's number, and
 * the lookups go through one bounds-checked helper, so an out-of-range value gets a marker instead
 * of a bad read. The parsers search the same tables, which keeps printing and parsing in step. The
 * tables are constant and nothing else is shared.
 */
#include "internal/types/vocabulary.h"

#include <array>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::types {
namespace {

// The name at `value` of `names`, or nullptr out of range.
template <size_t N>
const std::string_view* NameAt(const std::array<std::string_view, N>& names, int64_t value) {
  // The sign is tested before the cast to size_t, since -1 would otherwise turn into a huge index.
  if (value < 0 || value >= static_cast<int64_t>(N)) return nullptr;
  return &names[static_cast<size_t>(value)];
}

// The name, or "unknown(N)".
template <size_t N>
std::string NumberedName(const std::array<std::string_view, N>& names, int64_t value) {
  // The number is kept in the text, so a value of 9 prints as "unknown(9)" and can be traced in a
  // log.
  if (const std::string_view* name = NameAt(names, value)) return std::string(*name);
  return base::text::Sprintf("unknown(%d)", value);
}

// The name, or "unknown".
template <size_t N>
std::string PlainName(const std::array<std::string_view, N>& names, int64_t value) {
  if (const std::string_view* name = NameAt(names, value)) return std::string(*name);
  return "unknown";
}

// In these tables a name's position is the enum's stored number: "phi" at index 3 is kPHI.
// Inserting or reordering entries without the enum would rename values already stored.
constexpr std::array<std::string_view, 5> kDataClasses = {"public", "internal", "pii", "phi",
                                                          "financial"};
constexpr std::array<std::string_view, 5> kCustodyKinds = {
    "inline", "customer_vault", "identity_federation", "pass_through", "customer_broker"};
constexpr std::array<std::string_view, 7> kConnectorKinds = {"http",  "mcp",       "cli",    "sql",
                                                             "email", "telephony", "browser"};
constexpr std::array<std::string_view, 4> kInjections = {"header", "query", "body", "mcp"};
constexpr std::array<std::string_view, 3> kLocations = {"inline", "kms", "idp"};
constexpr std::array<std::string_view, 3> kResultModes = {"digest", "inline_bounded", "rendezvous"};
constexpr std::array<std::string_view, 4> kEffectClasses = {"denied", "minted_unused", "executed",
                                                            "authorized"};
constexpr std::array<std::string_view, 3> kEnforcements = {"enforced", "observed", "inventory"};

// Widens an enum to the signed type NameAt expects, so negative values reach its range check
// unchanged.
int64_t Num(auto e) { return static_cast<int64_t>(e); }

}  // namespace

std::string String(CapabilityKind kind) {
  return kind == CapabilityKind::kSkill ? "skill" : "tool";
}
std::string String(DataClassification data_class) {
  return PlainName(kDataClasses, Num(data_class));
}
std::string String(CustodyKind custody) { return NumberedName(kCustodyKinds, Num(custody)); }
std::string String(ConnectorKind connector) {
  return NumberedName(kConnectorKinds, Num(connector));
}
std::string String(Injection inject) { return PlainName(kInjections, Num(inject)); }
std::string String(Location location) { return PlainName(kLocations, Num(location)); }
std::string String(ResultMode mode) { return NumberedName(kResultModes, Num(mode)); }
std::string String(EffectClass effect) { return NumberedName(kEffectClasses, Num(effect)); }
std::string String(Enforcement enforcement) {
  return NumberedName(kEnforcements, Num(enforcement));
}

bool Valid(DataClassification data_class) {
  return NameAt(kDataClasses, Num(data_class)) != nullptr;
}

bool Valid(ResultMode mode) { return NameAt(kResultModes, Num(mode)) != nullptr; }

bool Regulated(DataClassification data_class) {
  return data_class == DataClassification::kPII || data_class == DataClassification::kPHI ||
         data_class == DataClassification::kFinancial;
}

std::optional<CustodyKind> ParseCustodyKind(std::string_view raw) {
  for (size_t i = 0; i < kCustodyKinds.size(); ++i) {
    // The index that matches is the enum value: "pass_through" is found at 3, which is
    // kPassThrough.
    if (kCustodyKinds[i] == raw) return static_cast<CustodyKind>(i);
  }
  return std::nullopt;
}

std::vector<CustodyKind> CustodyKinds() {
  std::vector<CustodyKind> out;
  for (size_t i = 0; i < kCustodyKinds.size(); ++i) out.push_back(static_cast<CustodyKind>(i));
  return out;
}

bool IsEnforcement(CustodyKind custody) { return custody != CustodyKind::kPassThrough; }

std::optional<ResultMode> ParseResultMode(std::string_view raw) {
  // The input is normalised once, before the search, so " Digest " matches "digest"; the table
  // names must therefore stay lower case.
  std::string want = base::text::ToLower(base::text::TrimSpace(raw));
  for (size_t i = 0; i < kResultModes.size(); ++i) {
    if (kResultModes[i] == want) return static_cast<ResultMode>(i);
  }
  return std::nullopt;
}

std::vector<ResultMode> ResultModes() {
  // Listed by hand, unlike CustodyKinds(), so a mode added to kResultModes has to be added here
  // too.
  return {ResultMode::kDigest, ResultMode::kInlineBounded, ResultMode::kRendezvous};
}

std::string ResultModeVocabulary() {
  std::string out;
  for (std::string_view name : kResultModes) {
    // The separator goes in front of every name but the first, which leaves none trailing.
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

bool CountsTowardCoverage(EffectClass effect) { return effect == EffectClass::kExecuted; }

Enforcement EnforcementFor(CustodyKind custody, bool live_path) {
  // Decided before live_path is looked at: an observed kind stays observed even when a live path
  // exists.
  if (custody == CustodyKind::kPassThrough) return Enforcement::kObserved;
  // The range check has to precede live_path, or CustodyKind{9} with a live path would be reported
  // as enforced.
  if (NameAt(kCustodyKinds, Num(custody)) == nullptr) return Enforcement::kInventory;
  return live_path ? Enforcement::kEnforced : Enforcement::kInventory;
}

bool ASCIIEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Works on bytes without the locale: 'Q' becomes 'q', while bytes outside A-Z, including those
  // of multi-byte UTF-8 characters, must match exactly.
  auto lower = [](char c) { return ('A' <= c && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace tevu::types
