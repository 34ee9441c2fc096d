// Compiled policy bundles: a rule list compiled into an immutable,
// content-addressed rule set, and fail-closed evaluation against it.
//
//   Result<Bundle> b = Compile(rules);
//   Decision d = Evaluate(&*b, req, now);   // never fails; absent bundle refuses
//   if (d.allowed) { ... honour d.requires_approval, d.grant_ttl ... }
//
// A Bundle is read-only after Compile returns it; any number of threads may
// evaluate against one bundle at once.
#ifndef TEVU_INTERNAL_POLICY_BUNDLE_H_
#define TEVU_INTERNAL_POLICY_BUNDLE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/policy/decision.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/tier.h"

namespace tevu::policy {

// The engine version every bundle is compiled for.
inline constexpr std::string_view kEngineVersion = "tevu-policy/1";

// Sentinels of the package.
const base::Error& ErrNoBundle();          // "policy: bundle has no rules"
const base::Error& ErrBundleMalformed();   // "policy: bundle envelope is malformed"
const base::Error& ErrBundleUnknownKey();  // "policy: bundle envelope names a key the store ..."
const base::Error& ErrBundleSignature();   // "policy: bundle envelope signature does not verify"
const base::Error& ErrBundleRollback();    // "policy: bundle envelope version is not greater ..."
const base::Error& ErrAdminPermission();   // "policy: administrator authority is required"
const base::Error& ErrAdminConflict();     // "policy: administrative revision conflict"
const base::Error& ErrAdminInvalid();      // "policy: invalid administrative operation"

// A compiled rule set. Built only by Compile; its rules are its own sorted
// deep copy and its id and hash depend only on the rules and kEngineVersion.
class Bundle {
 public:
  // "pb_" and the first 16 hex digits of Hash().
  const std::string& BundleID() const { return bundle_id_; }
  // kEngineVersion.
  const std::string& Version() const { return version_; }
  // Lower-case hex SHA-256 of the canonical {"rules": [...], "version": ...}.
  const std::string& BundleHash() const { return hash_; }
  // The UTC instant of compilation; not part of the hash.
  base::Time CompiledAt() const { return compiled_at_; }
  // A fresh copy of the rules, sorted by rule id.
  std::vector<Rule> Rules() const { return rules_; }

  // The decision for `req` at `at` (converted to UTC). Never fails: every
  // outcome, including an internal failure, is a decision, and only an allow
  // rule that matched and passed its checks sets `allowed`.
  Decision Evaluate(const Request& req, base::Time at) const;

  // The tier ceiling the bundle would allow for `capability`: not found (R0)
  // for a capability no rule covers or whose class holds a deny rule; R4 for
  // an allow rule without a ceiling.
  std::pair<types::RiskTier, bool> MaxTierFor(std::string_view capability) const;

 private:
  friend base::Result<Bundle> Compile(const std::vector<Rule>& rules);
  Bundle() = default;

  std::string bundle_id_;
  std::string version_;
  std::string hash_;
  base::Time compiled_at_;
  std::vector<Rule> rules_;
};

// Compiles `rules` (never modified): ErrNoBundle() for an empty list; the
// first bad rule's plain error otherwise (see bundle.cc for the checks).
[[nodiscard]] base::Result<Bundle> Compile(const std::vector<Rule>& rules);

// Evaluation and accessors that accept an absent bundle (nullptr): it refuses
// every request with "no policy bundle loaded; failing closed".
Decision Evaluate(const Bundle* bundle, const Request& req, base::Time at);
std::pair<types::RiskTier, bool> MaxTierFor(const Bundle* bundle, std::string_view capability);
std::vector<Rule> Rules(const Bundle* bundle);
std::string BundleHash(const Bundle* bundle);

// The built-in seven-rule bundle, compiled afresh on every call.
[[nodiscard]] base::Result<Bundle> DefaultBundle();

// The seven rules of DefaultBundle in their source order.
std::vector<Rule> DefaultRules();

}  // namespace tevu::policy

#endif  // TEVU_INTERNAL_POLICY_BUNDLE_H_
