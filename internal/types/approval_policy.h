// Approval policies: what approval an action needs, and the questions the
// approval counting, the gateway and the console ask of it. The zero policy
// stands for the default: one approval by a person.
//
//   ApprovalPolicy p;                       // zero: the default
//   p.Describe() == "required=1 classes=[person] min_person_approvals=1 "
//                   "distinct_principals=false independent_of=[] authority=granted"
//   p.HumanFloor(Action::kRead) == 1
//   p.EffectiveManagerGate(2) == ManagerGate::kAny
//
// Every method reads the effective policy (except IsZero and Validate, which
// read the fields as stored) and never changes the receiver.
#ifndef TEVU_INTERNAL_TYPES_APPROVAL_POLICY_H_
#define TEVU_INTERNAL_TYPES_APPROVAL_POLICY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/types/action.h"
#include "internal/types/approval.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/manager.h"

namespace tevu::types {

// The independence roles a policy may name, in order: "requester", "sponsor".
std::vector<std::string> IndependenceRoles();

// Stored whole under its field names; "ManagerGate" and "ManagerQuorum" are
// left out when 0.
struct ApprovalPolicy {
  int64_t required = 0;               // granted approvals needed; not negative
  base::List<ApproverClass> classes;  // classes whose approvals count; at least one, none twice
  int64_t min_humans = 0;             // of required, how many from persons; 0..required
  bool distinct_principals = false;
  base::List<std::string> independent_of;  // "requester", "sponsor"; none twice
  ApprovalAuthority authority = ApprovalAuthority::kGranted;
  ManagerGate manager_gate = ManagerGate::kInherit;
  int64_t manager_quorum = 0;  // positive under the quorum gate, 0 otherwise

  // Every field zero, false or empty.
  bool IsZero() const;
  // A fresh default for the zero policy; otherwise a copy with lists of its
  // own (an empty list becomes absent).
  ApprovalPolicy Effective() const;
  // The policy's rules, first failure decides; the zero policy is valid.
  [[nodiscard]] base::Result<void> Validate() const;
  // The one-line description of the effective policy.
  std::string Describe() const;
  // The effective policy with classes and roles sorted by name and freed of
  // repeats (no roles: absent). Defined for a policy that passes Validate.
  ApprovalPolicy CanonicalEncoding() const;
  // The class is among the effective classes.
  bool Permits(ApproverClass approver) const;
  // The person approvals `action` needs: min_humans, raised to 1 for an
  // irreversible or unknown action.
  int64_t HumanFloor(Action action) const;
  // Whether `action` can be approved with no person at all.
  bool AllowsHumanFreePath(Action action) const;
  // The role is among the effective independence roles (exact comparison).
  bool RequiresIndependence(std::string_view role) const;
  // The gate in force for a manager set of `set_size` entries: inherit is off
  // for 0 or 1 entries and any for more.
  ManagerGate EffectiveManagerGate(size_t set_size) const;
  // How many manager approvals the gate in force requires.
  int64_t ManagerRequirement(size_t set_size) const;

  friend bool operator==(const ApprovalPolicy&, const ApprovalPolicy&) = default;
};

// Required 1, classes [human], min_humans 1, everything else zero.
ApprovalPolicy DefaultApprovalPolicy();

// The stored form.
const base::json::RecordCodec<ApprovalPolicy>& JsonCodec(const ApprovalPolicy*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_APPROVAL_POLICY_H_
