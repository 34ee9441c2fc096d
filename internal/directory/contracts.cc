// Delegation contracts: recorded hand-offs of a task between actors, kept
// acyclic and at most two hand-offs deep among the open ones.

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <tuple>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/directory/mem_registry.h"

namespace tevu::directory {
namespace {

using base::text::Errorf;
using types::DelegationContract;

}  // namespace

// Takes the tenant from the contract itself. A tenant of white space alone is refused here because
// AssignTask tests only for an empty id.
base::Result<void> MemRegistry::RegisterContract(const DelegationContract& c) {
  if (base::text::TrimSpace(c.tenant_id).empty()) {
    return Errorf(
        "directory: contract %q names no tenant; RegisterContract will not invent one from its "
        "manager",
        c.contract_id);
  }
  return AssignTask(c.tenant_id, c);
}

// The first failing check decides the error, and nothing is stored until all have passed. The
// checks before the lock read only the arguments. Those after it must share one exclusive lock
// with the inserts, or two threads could both pass the duplicate check with the same id, or
// together close a cycle.
base::Result<void> MemRegistry::AssignTask(std::string_view tenant_id,
                                           const DelegationContract& given) {
  if (tenant_id.empty())
    return Errorf("directory: contract %q requires a tenant", given.contract_id);
  if (!given.tenant_id.empty() && given.tenant_id != tenant_id) {
    return Errorf("directory: contract %q carries tenant %q but was assigned in tenant %q",
                  given.contract_id, given.tenant_id, tenant_id);
  }
  DelegationContract c = given;
  c.tenant_id = std::string(tenant_id);
  // The given depth is only held against the cap and is replaced further down: 3 is refused here,
  // while 2 passes and may be stored as 1.
  if (c.depth > kMaxDelegationDepth) {
    return Errorf("%w: contract %q has depth %d, cap is %d", ErrDepthExceeded(), c.contract_id,
                  c.depth, kMaxDelegationDepth);
  }
  // Validation runs on the copy, after the tenant is filled in, so a contract given without one is
  // judged with the tenant it will be stored under.
  if (base::Result<void> ok = c.Validate(); !ok) return ok;

  std::unique_lock lock(mu_);
  Key id_key = MakeKey(tenant_id, c.contract_id);
  // Completion does not remove an entry from by_contract_, so an id stays taken in its tenant
  // afterwards.
  if (by_contract_.contains(id_key)) {
    return Errorf("%w: %s in tenant %s", ErrDuplicateContract(), c.contract_id, tenant_id);
  }
  if (base::Result<void> ok = RequireDelegationActorsLocked(tenant_id, c); !ok) return ok;
  if (base::Result<void> ok = RefuseOpenGraphLocked(tenant_id, c); !ok) return ok;
  // The walk above counts open edges, while this reads depths stored at assignment, so each
  // refuses cases the other lets through. With A to B completed and B to C still open at stored
  // depth 2, C to D makes a path of two open edges but a depth of 3.
  int64_t depth = DelegationDepthLocked(tenant_id, c.from_actor);
  if (depth > kMaxDelegationDepth) {
    return Errorf("%w: contract %q would have depth %d from open contracts, cap is %d",
                  ErrDepthExceeded(), c.contract_id, depth, kMaxDelegationDepth);
  }
  c.depth = depth;
  StoredContract stored{std::string(tenant_id), std::move(c)};
  // Each map holds its own copy, so the depth must be final before this point. The list under the
  // task id keeps assignment order; the copy for it is made first because the next line moves from
  // stored.
  contracts_[MakeKey(tenant_id, stored.contract.task_id)].push_back(stored);
  by_contract_.emplace(std::move(id_key), std::move(stored));
  return base::Ok();
}

base::Result<void> MemRegistry::RequireDelegationActorsLocked(std::string_view tenant_id,
                                                              const DelegationContract& c) const {
  for (const std::string* id : {&c.from_actor, &c.to_actor, &c.sponsor}) {
    if (FindActorLocked(tenant_id, *id) == nullptr) {
      return Errorf("%w: %s in tenant %s", ErrUnknownActor(), *id, tenant_id);
    }
  }
  // The loop above found this id under the same lock, so the pointer is not null.
  const types::ActorRef* sponsor = FindActorLocked(tenant_id, c.sponsor);
  if (sponsor->kind != types::ActorKind::kHuman) {
    return Errorf("%w: contract %q names sponsor %q, registered as a %s", ErrSponsorNotHuman(),
                  c.contract_id, c.sponsor, sponsor->kind);
  }
  return base::Ok();
}

// The caller must hold mu_ for as long as it uses the result, since the pointers refer to entries
// inside by_contract_. A contract is open while completions_ has no entry under its key.
std::vector<const DelegationContract*> MemRegistry::OpenContractsLocked(
    std::string_view tenant_id) const {
  std::vector<const DelegationContract*> open;
  // The empty id sorts before any other, so the scan begins at the tenant's first contract and
  // ends at the first key of another tenant.
  for (auto it = by_contract_.lower_bound(MakeKey(tenant_id, ""));
       it != by_contract_.end() && it->first.first == tenant_id; ++it) {
    if (!completions_.contains(it->first)) open.push_back(&it->second.contract);
  }
  return open;
}

// Adds the new hand-off to the open ones and walks the resulting graph, so a chain is measured on
// both sides of the new edge. The views in edges point into stored contracts and into c, which
// both outlive the walk while the caller holds the lock.
base::Result<void> MemRegistry::RefuseOpenGraphLocked(std::string_view tenant_id,
                                                      const DelegationContract& c) const {
  std::map<std::string_view, std::vector<std::string_view>> edges;
  for (const DelegationContract* open : OpenContractsLocked(tenant_id)) {
    edges[open->from_actor].push_back(open->to_actor);
  }
  edges[c.from_actor].push_back(c.to_actor);

  // Depth first from every delegator, each path its own copy. Paths are at
  // most three edges long before the walk refuses, so the walk stays small.
  std::function<base::Result<void>(std::string_view, std::vector<std::string_view>, int64_t)>
      visit = [&](std::string_view actor, std::vector<std::string_view> path,
                  int64_t taken) -> base::Result<void> {
    // Tested before the depth, so a loop of three hand-offs, which comes back to its start at
    // taken 3, is reported as a cycle and not as a long chain.
    if (std::find(path.begin(), path.end(), actor) != path.end()) {
      return Errorf("%w: contract %q would close a cycle at %q", ErrDepthExceeded(), c.contract_id,
                    actor);
    }
    if (taken > kMaxDelegationDepth) {
      return Errorf("%w: contract %q would have depth %d from open contracts, cap is %d",
                    ErrDepthExceeded(), c.contract_id, taken, kMaxDelegationDepth);
    }
    // The path holds only the actors above this one. With A to B, A to C and B to C, the walk
    // meets C twice on separate paths, which is no cycle.
    path.push_back(actor);
    auto out = edges.find(actor);
    if (out == edges.end()) return base::Ok();
    for (std::string_view next : out->second) {
      if (base::Result<void> ok = visit(next, path, taken + 1); !ok) return ok;
    }
    return base::Ok();
  };
  // Every delegator has to be a start, because the new edge may be the last of a chain that begins
  // elsewhere. Starts run in ascending order: with A to B open, adding B to A is reported at A.
  for (const auto& [start, targets] : edges) {
    if (base::Result<void> ok = visit(start, {}, 0); !ok) return ok;
  }
  return base::Ok();
}

// One more than the deepest open contract handed to from_actor, or 1 when there is none. It relies
// on stored depths and does not follow the chain further up.
int64_t MemRegistry::DelegationDepthLocked(std::string_view tenant_id,
                                           std::string_view from_actor) const {
  int64_t deepest = 0;
  for (const DelegationContract* open : OpenContractsLocked(tenant_id)) {
    if (open->to_actor == from_actor) deepest = std::max(deepest, open->depth);
  }
  return deepest + 1;
}

// Lists completed contracts as well as open ones. An actor that has none, registered or not, gets
// an empty list and no error.
base::Result<std::vector<DelegationContract>> MemRegistry::TasksFor(
    std::string_view tenant_id, std::string_view actor_id) const {
  if (tenant_id.empty() || actor_id.empty()) {
    return Errorf("directory: tasks require a tenant and an actor id");
  }
  std::shared_lock lock(mu_);
  std::vector<DelegationContract> out;
  for (auto it = by_contract_.lower_bound(MakeKey(tenant_id, ""));
       it != by_contract_.end() && it->first.first == tenant_id; ++it) {
    if (it->second.contract.to_actor == actor_id) out.push_back(it->second.contract);
  }
  // The scan yields contract id order, but the task id comes first in the answer: c2 of task-a
  // goes before c1 of task-b.
  std::stable_sort(out.begin(), out.end(),
                   [](const DelegationContract& a, const DelegationContract& b) {
                     return std::tie(a.task_id, a.contract_id) < std::tie(b.task_id, b.contract_id);
                   });
  return out;
}

base::Result<void> MemRegistry::CompleteTask(std::string_view tenant_id,
                                             std::string_view contract_id, bool fulfilled,
                                             std::string_view note) {
  if (tenant_id.empty() || contract_id.empty()) {
    return Errorf("directory: completing a contract requires a tenant and a contract id");
  }
  // The two lookups and the insert share one exclusive lock, so of two threads completing the same
  // contract one records its outcome and the other gets ErrAlreadyCompleted.
  std::unique_lock lock(mu_);
  Key key = MakeKey(tenant_id, contract_id);
  if (!by_contract_.contains(key)) {
    return Errorf("%w: %s in tenant %s", ErrUnknownContract(), contract_id, tenant_id);
  }
  if (completions_.contains(key)) {
    return Errorf("%w: %s in tenant %s", ErrAlreadyCompleted(), contract_id, tenant_id);
  }
  // This entry alone closes the contract: from here on OpenContractsLocked leaves it out, so it no
  // longer counts towards cycles or depth.
  completions_.emplace(std::move(key),
                       TaskCompletion{fulfilled, std::string(note), clock_.Now().UTC()});
  return base::Ok();
}

std::optional<TaskCompletion> MemRegistry::CompletionOf(std::string_view tenant_id,
                                                        std::string_view contract_id) const {
  std::shared_lock lock(mu_);
  auto it = completions_.find(MakeKey(tenant_id, contract_id));
  if (it == completions_.end()) return std::nullopt;
  return it->second;
}

// Copies the list under the lock. An unknown task gives an empty list, not an error.
base::Result<std::vector<DelegationContract>> MemRegistry::Contracts(
    std::string_view tenant_id, std::string_view task_id) const {
  std::shared_lock lock(mu_);
  std::vector<DelegationContract> out;
  auto it = contracts_.find(MakeKey(tenant_id, task_id));
  if (it != contracts_.end()) {
    for (const StoredContract& s : it->second) out.push_back(s.contract);
  }
  return out;
}

}  // namespace tevu::directory
