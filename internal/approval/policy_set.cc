/*
 * Holds approval policies by id and picks the one that governs an action: a binding of the work
 * item first, then one of the capability, then the default. Add has to come before Use or UseWork
 * for a named policy, since a binding to an id the set does not hold is refused. Changes take mu_
 * exclusively and lookups share it; the Locked helpers take no lock themselves. The free functions
 * at the end answer for a null set too.
 */
#include "internal/approval/policy_set.h"

#include <mutex>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::approval {

using base::Result;
using base::text::Errorf;

PolicySet::PolicySet(ApprovalPolicy def, std::string def_id)
    : def_(std::move(def)), def_id_(std::move(def_id)) {
  // The default is also held under its own id, so that an approval raised
  // under the id For answered resolves again when it is decided.
  if (!def_id_.empty()) by_id_.emplace(def_id_, def_);
}

Result<void> PolicySet::Add(std::string_view id, ApprovalPolicy policy) {
  if (id.empty()) {
    return Errorf("approval: a named policy needs an id; the empty id is the deployment default");
  }
  // Checked before the lock is taken, as it touches only the caller's argument.
  if (Result<void> ok = policy.Validate(); !ok) {
    return Errorf("approval: policy %q: %w", id, ok.error());
  }
  std::unique_lock lock(mu_);
  // emplace would silently keep the old entry, so a duplicate is refused here. The default's own
  // id, if it has one, counts as held from construction.
  if (by_id_.contains(id)) {
    return Errorf("approval: policy %q is already held", id);
  }
  by_id_.emplace(std::string(id), std::move(policy));
  return base::Ok();
}

// The empty id is known without an entry, because it stands for the default.
bool PolicySet::KnownLocked(std::string_view policy_id) const {
  return policy_id.empty() || by_id_.contains(policy_id);
}

Result<void> PolicySet::BindLocked(std::map<PolicyScope, std::string>& bindings,
                                   std::string_view what, std::string_view tenant_id,
                                   std::string_view id, std::string_view policy_id) {
  if (tenant_id.empty() || id.empty()) {
    return Errorf("approval: binding a policy to a %s requires a tenant and a %s id", what, what);
  }
  if (!KnownLocked(policy_id)) {
    return Errorf(
        "approval: cannot bind %s %q of tenant %q to policy %q, which the set does not "
        "hold",
        what, id, tenant_id, policy_id);
  }
  // Assignment replaces an earlier binding of the same tenant and id, so binding again is no
  // error, unlike adding a policy twice.
  bindings[PolicyScope(tenant_id, id)] = std::string(policy_id);
  return base::Ok();
}

Result<void> PolicySet::Use(std::string_view tenant_id, std::string_view capability_id,
                            std::string_view policy_id) {
  std::unique_lock lock(mu_);
  return BindLocked(caps_, "capability", tenant_id, capability_id, policy_id);
}

Result<void> PolicySet::UseWork(std::string_view tenant_id, std::string_view work_id,
                                std::string_view policy_id) {
  std::unique_lock lock(mu_);
  return BindLocked(works_, "work item", tenant_id, work_id, policy_id);
}

ResolvedPolicy PolicySet::ResolveLocked(std::string_view policy_id) const {
  if (policy_id.empty()) return ResolvedPolicy{def_.Effective(), def_id_, true};
  auto it = by_id_.find(policy_id);
  // The id is handed back even when nothing is held under it, so a caller can name it; found tells
  // the two cases apart.
  if (it == by_id_.end()) return ResolvedPolicy{ApprovalPolicy{}, std::string(policy_id), false};
  return ResolvedPolicy{it->second, std::string(policy_id), true};
}

std::pair<ApprovalPolicy, std::string> PolicySet::Default() const {
  std::shared_lock lock(mu_);
  return {def_.Effective(), def_id_};
}

ResolvedPolicy PolicySet::For(std::string_view tenant_id, std::string_view capability_id,
                              std::string_view work_id) const {
  std::shared_lock lock(mu_);
  if (!work_id.empty()) {
    // A binding that is found ends the search, even one to the empty id: with w1 bound to "" and
    // c1 to "strict", both in t1, For("t1", "c1", "w1") answers the default, not "strict".
    if (auto it = works_.find(PolicyScope(tenant_id, work_id)); it != works_.end()) {
      return ResolveLocked(it->second);
    }
  }
  if (!capability_id.empty()) {
    if (auto it = caps_.find(PolicyScope(tenant_id, capability_id)); it != caps_.end()) {
      return ResolveLocked(it->second);
    }
  }
  return ResolvedPolicy{def_.Effective(), def_id_, true};
}

std::pair<ApprovalPolicy, bool> PolicySet::PolicyByID(std::string_view policy_id) const {
  std::shared_lock lock(mu_);
  ResolvedPolicy r = ResolveLocked(policy_id);
  return {r.policy, r.found};
}

std::pair<ApprovalPolicy, std::string> Default(const PolicySet* set) {
  if (set == nullptr) return {ApprovalPolicy{}, ""};
  return set->Default();
}

ResolvedPolicy For(const PolicySet* set, std::string_view tenant_id, std::string_view capability_id,
                   std::string_view work_id) {
  if (set == nullptr) return ResolvedPolicy{types::DefaultApprovalPolicy(), "", true};
  return set->For(tenant_id, capability_id, work_id);
}

std::pair<ApprovalPolicy, bool> PolicyByID(const PolicySet* set, std::string_view policy_id) {
  if (set == nullptr) {
    if (policy_id.empty()) return {types::DefaultApprovalPolicy(), true};
    // Without a set no named policy can be resolved; only the empty id has an answer.
    return {ApprovalPolicy{}, false};
  }
  return set->PolicyByID(policy_id);
}

}  // namespace tevu::approval
