// The deployment's approval policies: a default with its id, named policies,
// and bindings that make a named policy govern one capability or one work
// item of a tenant.
//
//   PolicySet set(ApprovalPolicy{}, "default");   // the one-person default
//   set.Add("dual", dual);
//   set.Use("t1", "payments.send", "dual");
//   auto [policy, id, found] = set.For("t1", "payments.send", work_id);
//   if (!found) refuse();                          // never the default in its place
//
// Callers may hold no set at all: the free functions below take a pointer and
// answer the one-person default for a null one. A PolicySet is a PolicyLookup
// for a store's Decider. Thread-safe: lookups share a read lock, changes take
// it exclusively, and nothing outside the set is called under it.
#ifndef TEVU_INTERNAL_APPROVAL_POLICY_SET_H_
#define TEVU_INTERNAL_APPROVAL_POLICY_SET_H_

#include <map>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/approval/approval.h"
#include "internal/base/errors/errors.h"
#include "internal/types/approval_policy.h"

namespace tevu::approval {

// A policy, the id it was resolved under and whether it resolved.
struct ResolvedPolicy {
  ApprovalPolicy policy;
  std::string id;
  bool found = false;

  friend bool operator==(const ResolvedPolicy&, const ResolvedPolicy&) = default;
};

class PolicySet final : public PolicyLookup {
 public:
  // A set whose default is `def` (the zero policy: one approval by a person)
  // under the id `def_id`, which may be empty; a non-empty id also names the
  // default as stored, for PolicyByID.
  explicit PolicySet(ApprovalPolicy def = {}, std::string def_id = "");

  // Holds `policy` under the non-empty `id`, which must not be held already
  // (the default's id included); the policy must pass its own checks.
  [[nodiscard]] base::Result<void> Add(std::string_view id, ApprovalPolicy policy);
  // Binds the policy `policy_id` (held by the set; empty for the default) to
  // a capability / a work item of a tenant; a later binding replaces an
  // earlier.
  [[nodiscard]] base::Result<void> Use(std::string_view tenant_id, std::string_view capability_id,
                                       std::string_view policy_id);
  [[nodiscard]] base::Result<void> UseWork(std::string_view tenant_id, std::string_view work_id,
                                           std::string_view policy_id);

  // The effective default and its id.
  std::pair<ApprovalPolicy, std::string> Default() const;
  // The policy that governs an action: the work binding when the work id is
  // bound (found or not: no fall-back), else the capability binding, else the
  // default.
  ResolvedPolicy For(std::string_view tenant_id, std::string_view capability_id,
                     std::string_view work_id) const;
  // The empty id gives the effective default; any other id the policy as
  // stored, or the zero policy and false.
  std::pair<ApprovalPolicy, bool> PolicyByID(std::string_view policy_id) const override;

 private:
  // (tenant id, capability or work id), compared byte for byte.
  using PolicyScope = std::pair<std::string, std::string>;

  ResolvedPolicy ResolveLocked(std::string_view policy_id) const;
  bool KnownLocked(std::string_view policy_id) const;
  base::Result<void> BindLocked(std::map<PolicyScope, std::string>& bindings, std::string_view what,
                                std::string_view tenant_id, std::string_view id,
                                std::string_view policy_id);

  mutable std::shared_mutex mu_;
  ApprovalPolicy def_;                                        // guarded by mu_
  std::string def_id_;                                        // guarded by mu_
  std::map<std::string, ApprovalPolicy, std::less<>> by_id_;  // guarded by mu_
  std::map<PolicyScope, std::string> caps_;                   // guarded by mu_
  std::map<PolicyScope, std::string> works_;                  // guarded by mu_
};

// The lookups for a caller that may hold no set: a null set answers the zero
// policy and the empty id (Default), the one-person default found (For), and
// for PolicyByID the one-person default for the empty id and not found for any
// other.
std::pair<ApprovalPolicy, std::string> Default(const PolicySet* set);
ResolvedPolicy For(const PolicySet* set, std::string_view tenant_id, std::string_view capability_id,
                   std::string_view work_id);
std::pair<ApprovalPolicy, bool> PolicyByID(const PolicySet* set, std::string_view policy_id);

}  // namespace tevu::approval

#endif  // TEVU_INTERNAL_APPROVAL_POLICY_SET_H_
