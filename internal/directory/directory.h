// The actor directory: who an actor of a tenant is, what it may do with each
// capability, who manages it up to a person, its agent team, and the tasks
// handed to it under delegation contracts.
//
//   MemRegistry dir;
//   dir.UpsertActor(person, {});                        // persons first
//   dir.UpsertActor(agent, {crm_scope});                // checks the manager chain
//   Result<Scope> s = dir.Authorize("t1", "a1", "crm@1.2.0", RiskTier::kR2, 40);
//   if (!s && base::Is(s.error(), ErrTierExceedsScope())) ...   // any scope refusal
//   if (const ManagerReader* m = dir.AsManagerReader()) m->HumanRoot("t1", "a1");
//
// Every entry is keyed by (tenant id, id), both compared as exact bytes, so
// one tenant's entries are never answered for another. The directory lives in
// memory only; whoever assembles a process fills it at start.
//
// A directory may answer the optional abilities ManagerReader, TeamRegistry
// and ActorLister; a caller asks through the As... accessors, which answer
// nullptr when the directory lacks the ability, and works without it.
#ifndef TEVU_INTERNAL_DIRECTORY_DIRECTORY_H_
#define TEVU_INTERNAL_DIRECTORY_DIRECTORY_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/types/action.h"
#include "internal/types/actor.h"
#include "internal/types/delegation.h"
#include "internal/types/manager.h"
#include "internal/types/scope.h"
#include "internal/types/team.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::directory {

// Sentinels. A refusal that wraps one reads as the sentinel's text, ": ", then
// the detail; callers test the sentinel, never the text.
const base::Error& ErrDepthExceeded();      // "directory: delegation depth exceeds cap"
const base::Error& ErrUnknownActor();       // "directory: unknown actor"
const base::Error& ErrSponsorNotHuman();    // "directory: sponsor is not a registered person"
const base::Error& ErrTierExceedsScope();   // "directory: requested tier exceeds actor scope"
const base::Error& ErrUnknownContract();    // "directory: unknown delegation contract"
const base::Error& ErrDuplicateContract();  // "directory: delegation contract already assigned"
const base::Error& ErrAlreadyCompleted();   // "directory: delegation contract already completed"
// "directory: agent manager is not registered"
const base::Error& ErrManagerAgentUnregistered();
// "directory: agent manager has no registered model identity"
const base::Error& ErrManagerAgentNoModel();
// "directory: manager kind disagrees with the registration"
const base::Error& ErrManagerKindMismatch();
const base::Error& ErrManagerCycle();  // "directory: cycle in the manager chain"
// "directory: manager chain does not terminate at a person"
const base::Error& ErrManagerNoHumanRoot();
// "directory: single manager field disagrees with the manager set"
const base::Error& ErrManagerSponsorConflict();

// The longest chain of open hand-offs, and the highest depth a stored
// contract carries.
inline constexpr int64_t kMaxDelegationDepth = 2;

// The most agent managers a chain passes through before it reaches a person.
inline constexpr int kMaxManagerChainLinks = 8;

// The completion of one delegation contract.
struct TaskCompletion {
  bool fulfilled = false;
  std::string note;
  base::Time completed_at;  // UTC

  friend bool operator==(const TaskCompletion&, const TaskCompletion&) = default;
};

class ManagerReader;
class TeamRegistry;
class ActorLister;

// The directory. Implementations are safe to call from several threads at
// once; every value handed out is the caller's own copy.
class Registry {
 public:
  virtual ~Registry() = default;

  // The registered actor, or nullopt.
  virtual std::optional<types::ActorRef> Actor(std::string_view tenant_id,
                                               std::string_view actor_id) const = 0;
  // Hands a task from one actor to another in `tenant_id`; see MemRegistry.
  [[nodiscard]] virtual base::Result<void> AssignTask(std::string_view tenant_id,
                                                      const types::DelegationContract& c) = 0;
  // The single effective scope that bounds `actor_id`'s use of `capability`
  // (an id, or an id and a version joined by "@") at `tier` for `amount_usd`.
  // ErrUnknownActor for an unregistered actor; every other refusal wraps
  // ErrTierExceedsScope.
  [[nodiscard]] virtual base::Result<types::Scope> Authorize(std::string_view tenant_id,
                                                             std::string_view actor_id,
                                                             std::string_view capability,
                                                             types::RiskTier tier,
                                                             double amount_usd) const = 0;
  // Records the completion of an open contract.
  [[nodiscard]] virtual base::Result<void> CompleteTask(std::string_view tenant_id,
                                                        std::string_view contract_id,
                                                        bool fulfilled, std::string_view note) = 0;
  // The completion of a contract, or nullopt while it is open or unknown.
  virtual std::optional<TaskCompletion> CompletionOf(std::string_view tenant_id,
                                                     std::string_view contract_id) const = 0;
  // The contracts of one task, in assignment order.
  [[nodiscard]] virtual base::Result<std::vector<types::DelegationContract>> Contracts(
      std::string_view tenant_id, std::string_view task_id) const = 0;
  // AssignTask in the contract's own tenant.
  [[nodiscard]] virtual base::Result<void> RegisterContract(const types::DelegationContract& c) = 0;
  // The actor's scopes in stored order; ErrUnknownActor when unregistered.
  [[nodiscard]] virtual base::Result<std::vector<types::Scope>> Scopes(
      std::string_view tenant_id, std::string_view actor_id) const = 0;
  // How many agents of the tenant name `person_id` as an accountable manager.
  [[nodiscard]] virtual base::Result<int64_t> SponsorLoad(std::string_view tenant_id,
                                                          std::string_view person_id) const = 0;
  // The contracts handed to `actor_id`, by task id then contract id.
  [[nodiscard]] virtual base::Result<std::vector<types::DelegationContract>> TasksFor(
      std::string_view tenant_id, std::string_view actor_id) const = 0;
  // Registers or replaces one actor with its scopes.
  [[nodiscard]] virtual base::Result<void> UpsertActor(const types::ActorRef& actor,
                                                       std::span<const types::Scope> scopes) = 0;

  // The optional abilities; nullptr when this directory does not answer one.
  virtual const ManagerReader* AsManagerReader() const { return nullptr; }
  virtual const TeamRegistry* AsTeamRegistry() const { return nullptr; }
  virtual TeamRegistry* AsTeamRegistry() { return nullptr; }
  virtual const ActorLister* AsActorLister() const { return nullptr; }
};

// Who manages an actor, up to the person its chain reaches.
class ManagerReader {
 public:
  virtual ~ManagerReader() = default;
  // The person the actor's manager chain reaches; nullopt for an unregistered
  // actor, a person, or a chain that is no longer sound.
  virtual std::optional<std::string> HumanRoot(std::string_view tenant_id,
                                               std::string_view actor_id) const = 0;
  // The effective managers of a registered actor (empty for a person), or
  // nullopt for an unregistered actor.
  virtual std::optional<types::ManagerSet> Managers(std::string_view tenant_id,
                                                    std::string_view actor_id) const = 0;
};

// The agent teams of each tenant.
class TeamRegistry {
 public:
  virtual ~TeamRegistry() = default;
  // The team, ids trimmed of surrounding white space; nullopt when absent.
  virtual std::optional<types::AgentTeam> Team(std::string_view tenant_id,
                                               std::string_view team_id) const = 0;
  // The tenant's teams (tenant id trimmed), by team id.
  virtual std::vector<types::AgentTeam> Teams(std::string_view tenant_id) const = 0;
  // Validates and registers or replaces one team. Manager, lead and members
  // are not checked against the registered actors.
  [[nodiscard]] virtual base::Result<void> UpsertTeam(const types::AgentTeam& team) = 0;
};

// Lists the actors of a tenant.
class ActorLister {
 public:
  virtual ~ActorLister() = default;
  // The actors whose tenant id equals `tenant_id` exactly, by actor id.
  virtual std::vector<types::ActorRef> Actors(std::string_view tenant_id) const = 0;
};

// Set intersections over the restriction lists of `scopes`, in order. A scope
// whose list is empty restricts nothing. The answer is:
//   nullopt               the restrictions do not intersect;
//   an absent (nil) list  no scope restricted anything;
//   a non-empty list      the common elements, ascending, without duplicates.
// Actions and data classes sort by their number, resource ids bytewise.
std::optional<base::List<types::Action>> IntersectActions(std::span<const types::Scope> scopes);
std::optional<base::List<std::string>> IntersectResourceIDs(std::span<const types::Scope> scopes);
std::optional<base::List<types::DataClassification>> IntersectDataClasses(
    std::span<const types::Scope> scopes);

}  // namespace tevu::directory

#endif  // TEVU_INTERNAL_DIRECTORY_DIRECTORY_H_
