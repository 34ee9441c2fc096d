// The vocabularies that capabilities, bindings, secret references and journal
// receipts are described with. Every type is a signed 64-bit number when
// stored; out-of-range values can be held and print a marked name ("unknown",
// "unknown(N)", or "tool" for CapabilityKind).
//
//   String(CustodyKind::kPassThrough) == "pass_through"
//   ParseCustodyKind("inline") -> CustodyKind::kInline; ParseCustodyKind("Inline") -> nullopt
//   EnforcementFor(CustodyKind::kCustomerVault, /*live_path=*/false) == Enforcement::kInventory
//
// Everything here is a pure function of its arguments, safe from any thread.
#ifndef TEVU_INTERNAL_TYPES_VOCABULARY_H_
#define TEVU_INTERNAL_TYPES_VOCABULARY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tevu::types {

// A tool (reached at a registered endpoint) or a skill.
enum class CapabilityKind : int64_t { kTool = 0, kSkill = 1 };

// The class of data a capability touches or a resource holds; pii, phi and
// financial are the regulated classes.
enum class DataClassification : int64_t {
  kPublic = 0,
  kInternal = 1,
  kPII = 2,
  kPHI = 3,
  kFinancial = 4,
};

// How the credential of an action is obtained. pass_through is observation
// only: the agent acts itself and the system never executes it.
enum class CustodyKind : int64_t {
  kInline = 0,
  kCustomerVault = 1,
  kIdentityFederation = 2,
  kPassThrough = 3,
  kCustomerBroker = 4,
};

// The transport an execution goes through.
enum class ConnectorKind : int64_t {
  kHTTP = 0,
  kMCP = 1,
  kCLI = 2,
  kSQL = 3,
  kEmail = 4,
  kTelephony = 5,
  kBrowser = 6,
};

// Where a credential is injected into a request.
enum class Injection : int64_t { kHeader = 0, kQuery = 1, kBody = 2, kMCP = 3 };

// Where the material of a secret lives.
enum class Location : int64_t { kInline = 0, kKMS = 1, kIdP = 2 };

// What becomes of a response body: digest reads it once and keeps only its
// digest (the default); inline_bounded hands the bounded body to the caller
// once; rendezvous gives the caller a registered location instead.
enum class ResultMode : int64_t { kDigest = 0, kInlineBounded = 1, kRendezvous = 2 };

// The outcome class of an intent; only executed counts toward coverage.
enum class EffectClass : int64_t {
  kDenied = 0,
  kMintedUnused = 1,
  kExecuted = 2,
  kAuthorized = 3,
};

// How far the system governs a capability (see EnforcementFor).
enum class Enforcement : int64_t { kEnforced = 0, kObserved = 1, kInventory = 2 };

// "tool" for every value but 1, which is "skill".
std::string String(CapabilityKind kind);
// "public".."financial", "unknown" outside 0..4.
std::string String(DataClassification data_class);
// "inline".."customer_broker", "unknown(N)" outside 0..4.
std::string String(CustodyKind custody);
// "http".."browser", "unknown(N)" outside 0..6.
std::string String(ConnectorKind connector);
// "header".."mcp", "unknown" outside 0..3.
std::string String(Injection inject);
// "inline", "kms", "idp", "unknown" outside 0..2.
std::string String(Location location);
// "digest", "inline_bounded", "rendezvous", "unknown(N)" outside 0..2.
std::string String(ResultMode mode);
// "denied".."authorized", "unknown(N)" outside 0..3.
std::string String(EffectClass effect);
// "enforced", "observed", "inventory", "unknown(N)" outside 0..2.
std::string String(Enforcement enforcement);

// 0..4.
bool Valid(DataClassification data_class);
// 0..2.
bool Valid(ResultMode mode);
// pii, phi or financial.
bool Regulated(DataClassification data_class);

// Exact, case-sensitive comparison with the five names, no trimming.
std::optional<CustodyKind> ParseCustodyKind(std::string_view raw);
// The five kinds in value order.
std::vector<CustodyKind> CustodyKinds();
// Whether a custody kind enforces (the system executes): false for
// pass_through only, true for every other value, out-of-range ones included.
bool IsEnforcement(CustodyKind custody);

// Trims, lower-cases and compares with the three names.
std::optional<ResultMode> ParseResultMode(std::string_view raw);
// The three modes in value order.
std::vector<ResultMode> ResultModes();
// "digest, inline_bounded, rendezvous".
std::string ResultModeVocabulary();

// True for executed only.
bool CountsTowardCoverage(EffectClass effect);

// observed for pass_through; enforced for the four other kinds when a live
// execution path exists, inventory when none does; inventory for any value
// outside 0..4.
Enforcement EnforcementFor(CustodyKind custody, bool live_path);

// Same length in bytes and equal once A-Z are mapped to a-z; no other folding.
bool ASCIIEqualFold(std::string_view a, std::string_view b);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_VOCABULARY_H_
