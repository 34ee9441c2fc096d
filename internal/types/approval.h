// Approval records: one approval of one intent, who decided it in what
// capacity, until when it holds and under which policy bundle it was raised.
//
//   if (Result<void> ok = approval.Usable(intent_id, now); !ok) refuse(ok.error());
//   if (Result<void> ok = approval.BoundToBundle(decision_bundle_hash); !ok) refuse(...);
#ifndef TEVU_INTERNAL_TYPES_APPROVAL_H_
#define TEVU_INTERNAL_TYPES_APPROVAL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/manager.h"

namespace tevu::types {

enum class ApprovalState : int64_t {
  kNotRequired = 0,
  kPending = 1,
  kGranted = 2,
  kRejected = 3,
  kExpired = 4,
};

// What kind of principal decided.
enum class ApproverClass : int64_t { kHuman = 0, kAgent = 1, kService = 2 };

// Whether an approval counts: granted is decisive, recommended is advice.
enum class ApprovalAuthority : int64_t { kGranted = 0, kRecommended = 1 };

std::string String(ApprovalState state);          // name or "unknown(N)"
std::string String(ApproverClass approver);       // name or "unknown(N)"
std::string String(ApprovalAuthority authority);  // name or "unknown(N)"

// human, agent, service.
std::vector<ApproverClass> ApproverClasses();
// Trims and lower-cases, then compares with the three class names; nullopt
// stands for human, not found.
std::optional<ApproverClass> ParseApproverClass(std::string_view s);
// Ok for 0..2; else "types: unknown approver class N (want one of human,
// agent, service)".
[[nodiscard]] base::Result<void> Validate(ApproverClass approver);
// Ok for 0..1; else `types: unknown approval authority N (want "granted" or
// "recommended")`.
[[nodiscard]] base::Result<void> Validate(ApprovalAuthority authority);
// True for granted only.
bool Decisive(ApprovalAuthority authority);

// One approval. Stored whole under its field names; the fields from
// approver_kind on are left out when they hold their zero value.
struct Approval {
  std::string approval_id;  // required
  std::string tenant_id;    // required
  std::string work_id;      // required
  std::string intent_id;
  std::string approver;  // required
  ApprovalState state = ApprovalState::kNotRequired;
  std::string reason;
  std::string payload_hash;
  std::string bundle_hash;
  std::string engine_version;
  base::Time expires_at;  // must be set
  base::Time decided_at;
  base::Time created_at;
  ApproverClass approver_kind = ApproverClass::kHuman;
  ApprovalAuthority approver_authority = ApprovalAuthority::kGranted;
  std::string approver_sponsor;
  std::string approver_model_provider;
  std::string approver_model_family;
  std::string approver_model;
  std::string approver_model_source;
  std::string requester;
  std::string requester_sponsor;
  std::string requester_model_provider;
  std::string requester_model_family;
  std::string requester_model;
  std::string sponsor;  // the work item's sponsor
  ManagerSet requester_managers;
  ManagerSource requester_managers_source = ManagerSource::kLegacy;
  std::string action;  // an action name
  std::string approval_policy_id;

  // The record's rules, first failure decides; manager-set failures keep
  // their sentinel.
  [[nodiscard]] base::Result<void> Validate() const;
  // Ok when the approval authorises `requested_intent` at `t`: granted, naming an
  // approver, bounded and not yet expired (still usable at exactly
  // expires_at), and bound to the same, non-empty intent. Fails closed.
  [[nodiscard]] base::Result<void> Usable(std::string_view requested_intent, base::Time t) const;
  // Ok when the approval was raised under `decision_bundle`; fails closed when
  // either hash is empty.
  [[nodiscard]] base::Result<void> BoundToBundle(std::string_view decision_bundle) const;

  friend bool operator==(const Approval&, const Approval&) = default;
};

// The stored form.
const base::json::RecordCodec<Approval>& JsonCodec(const Approval*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_APPROVAL_H_
