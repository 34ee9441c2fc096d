// The in-memory actor directory, the only implementation of Registry. It
// answers ManagerReader, TeamRegistry and ActorLister as well.
//
//   MemRegistry dir;                                  // completions stamped by the system clock
//   dir.UpsertActor({.actor_id = "p1", .kind = ActorKind::kHuman, .tenant_id = "t1"}, {});
//   dir.UpsertActor({.actor_id = "a1", .tenant_id = "t1", .sponsor = "p1"}, scopes);
//   dir.HumanRoot("t1", "a1");                         // "p1"
//
// Thread safety: one reader-writer lock guards every map. UpsertActor,
// UpsertTeam, AssignTask, RegisterContract and CompleteTask write under it;
// every other operation reads under it. Authorize decides on the copy of the
// scopes it read, so a concurrent registration affects only later calls.
// Values handed in are copied before they are stored and values handed out
// are copies, so callers may keep or change what they receive.
#ifndef TEVU_INTERNAL_DIRECTORY_MEM_REGISTRY_H_
#define TEVU_INTERNAL_DIRECTORY_MEM_REGISTRY_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/directory/directory.h"

namespace tevu::directory {

class MemRegistry final : public Registry,
                          public ManagerReader,
                          public TeamRegistry,
                          public ActorLister {
 public:
  // An empty directory. `clock` stamps completions and must outlive it.
  explicit MemRegistry(const base::Clock& clock = base::SystemClockInstance());
  MemRegistry(const MemRegistry&) = delete;
  MemRegistry& operator=(const MemRegistry&) = delete;

  // Registry.
  std::optional<types::ActorRef> Actor(std::string_view tenant_id,
                                       std::string_view actor_id) const override;
  // Refusals, checked in order, none of which stores anything:
  //   an empty tenant id, or a contract naming another tenant (plain texts);
  //   a given depth above the cap (ErrDepthExceeded); the contract's own
  //   validation, unchanged; a contract id already assigned in the tenant
  //   (ErrDuplicateContract); a from actor, to actor or sponsor that is not
  //   registered (ErrUnknownActor), a sponsor registered as an agent
  //   (ErrSponsorNotHuman); a hand-off that closes a cycle among the open
  //   contracts or makes a chain of more than two (ErrDepthExceeded).
  // The stored contract carries the tenant and a depth of 1 plus the deepest
  // open contract handed to its delegator; the given depth is replaced.
  [[nodiscard]] base::Result<void> AssignTask(std::string_view tenant_id,
                                              const types::DelegationContract& c) override;
  [[nodiscard]] base::Result<types::Scope> Authorize(std::string_view tenant_id,
                                                     std::string_view actor_id,
                                                     std::string_view capability,
                                                     types::RiskTier tier,
                                                     double amount_usd) const override;
  // ErrUnknownContract, ErrAlreadyCompleted, or a plain text for an empty id.
  [[nodiscard]] base::Result<void> CompleteTask(std::string_view tenant_id,
                                                std::string_view contract_id, bool fulfilled,
                                                std::string_view note) override;
  std::optional<TaskCompletion> CompletionOf(std::string_view tenant_id,
                                             std::string_view contract_id) const override;
  // Never fails; completed contracts included.
  [[nodiscard]] base::Result<std::vector<types::DelegationContract>> Contracts(
      std::string_view tenant_id, std::string_view task_id) const override;
  [[nodiscard]] base::Result<void> RegisterContract(const types::DelegationContract& c) override;
  [[nodiscard]] base::Result<std::vector<types::Scope>> Scopes(
      std::string_view tenant_id, std::string_view actor_id) const override;
  // Never fails.
  [[nodiscard]] base::Result<int64_t> SponsorLoad(std::string_view tenant_id,
                                                  std::string_view person_id) const override;
  // A plain text for an empty tenant or actor id; completed contracts included.
  [[nodiscard]] base::Result<std::vector<types::DelegationContract>> TasksFor(
      std::string_view tenant_id, std::string_view actor_id) const override;
  // Validates the actor (an agent's sponsor is compared with the person its
  // manager chain reaches rather than with its primary entry), checks the
  // agent's manager chain, turns a lone sponsor into a one-entry manager set,
  // validates each scope and refuses a capability text with two or more "@".
  // A known model identity is stored with source "registered". Validation and
  // manager-chain refusals come back unchanged, scope refusals as
  // "directory: scope for actor %q: ..."; nothing is stored on any refusal.
  // Other agents' chains are not re-checked.
  [[nodiscard]] base::Result<void> UpsertActor(const types::ActorRef& actor,
                                               std::span<const types::Scope> scopes) override;

  const ManagerReader* AsManagerReader() const override { return this; }
  const TeamRegistry* AsTeamRegistry() const override { return this; }
  TeamRegistry* AsTeamRegistry() override { return this; }
  const ActorLister* AsActorLister() const override { return this; }

  // ManagerReader.
  std::optional<std::string> HumanRoot(std::string_view tenant_id,
                                       std::string_view actor_id) const override;
  std::optional<types::ManagerSet> Managers(std::string_view tenant_id,
                                            std::string_view actor_id) const override;

  // TeamRegistry.
  std::optional<types::AgentTeam> Team(std::string_view tenant_id,
                                       std::string_view team_id) const override;
  std::vector<types::AgentTeam> Teams(std::string_view tenant_id) const override;
  [[nodiscard]] base::Result<void> UpsertTeam(const types::AgentTeam& team) override;

  // ActorLister.
  std::vector<types::ActorRef> Actors(std::string_view tenant_id) const override;

 private:
  // (tenant id, second id); compared as exact bytes.
  using Key = std::pair<std::string, std::string>;
  static Key MakeKey(std::string_view tenant_id, std::string_view id) {
    return Key(std::string(tenant_id), std::string(id));
  }

  struct StoredContract {
    std::string tenant_id;
    types::DelegationContract contract;
  };

  // The methods ending in Locked run with mu_ already held and never take it.
  const types::ActorRef* FindActorLocked(std::string_view tenant_id,
                                         std::string_view actor_id) const;
  [[nodiscard]] base::Result<types::ActorRef> MigrateLocked(std::string_view tenant_id,
                                                            types::ActorRef actor) const;
  [[nodiscard]] base::Result<std::string> HumanRootLocked(std::string_view tenant_id,
                                                          std::string_view subject,
                                                          const types::ManagerSet& set,
                                                          const std::set<std::string>& path,
                                                          int depth) const;
  [[nodiscard]] base::Result<std::string> ManagerBranchRootLocked(std::string_view tenant_id,
                                                                  std::string_view subject,
                                                                  const types::ManagerEntry& entry,
                                                                  const std::set<std::string>& path,
                                                                  int depth) const;
  [[nodiscard]] base::Result<void> RequireRegisteredHumanLocked(std::string_view tenant_id,
                                                                std::string_view id) const;
  [[nodiscard]] base::Result<void> RequireDelegationActorsLocked(
      std::string_view tenant_id, const types::DelegationContract& c) const;
  [[nodiscard]] base::Result<void> RefuseOpenGraphLocked(std::string_view tenant_id,
                                                         const types::DelegationContract& c) const;
  int64_t DelegationDepthLocked(std::string_view tenant_id, std::string_view from_actor) const;
  // The tenant's contracts that have no completion, in contract id order.
  std::vector<const types::DelegationContract*> OpenContractsLocked(
      std::string_view tenant_id) const;

  const base::Clock& clock_;
  mutable std::shared_mutex mu_;
  std::map<Key, types::ActorRef> actors_;                 // guarded by mu_
  std::map<Key, std::vector<types::Scope>> scopes_;       // guarded by mu_
  std::map<Key, std::vector<StoredContract>> contracts_;  // by task; guarded by mu_
  std::map<Key, StoredContract> by_contract_;             // guarded by mu_
  std::map<Key, TaskCompletion> completions_;             // guarded by mu_
  std::map<Key, types::AgentTeam> teams_;                 // guarded by mu_
};

// A new, empty in-memory directory.
std::unique_ptr<MemRegistry> NewMemRegistry(const base::Clock& clock = base::SystemClockInstance());

}  // namespace tevu::directory

#endif  // TEVU_INTERNAL_DIRECTORY_MEM_REGISTRY_H_
