// Manager sets: the people (and agents) an agent answers to, with their roles,
// their validation, filters and routing order, and the manager gates that
// approval policies name.
//
//   ManagerSet s = SingleManagerSet(" p1 ", ActorKind::kHuman);  // p1, accountable, primary
//   if (Result<void> ok = Validate(s, "agent-7"); !ok && base::Is(ok.error(), ErrManagerSelf()))
//   ... Describe(s) == "1:p1(human,accountable,primary)"
//
// Every manager-set error wraps exactly one of the seven sentinels below;
// callers test the sentinel, never the text. Plain values, safe from any
// thread.
#ifndef TEVU_INTERNAL_TYPES_MANAGER_H_
#define TEVU_INTERNAL_TYPES_MANAGER_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/types/codec_fwd.h"

namespace tevu::types {

// Who an actor is. Prints "human" for 1 and "agent" for every other value.
enum class ActorKind : int64_t { kAgent = 0, kHuman = 1 };

// What a manager does: an accountable manager answers for the agent and can
// decide, an approver can decide, an informed manager is told and never
// decides.
enum class ManagerRole : int64_t { kAccountable = 0, kApprover = 1, kInformed = 2 };

// Where an actor's manager set came from: legacy (no set, the sponsor stands
// in), single (made from the sponsor alone), set (supplied whole).
enum class ManagerSource : int64_t { kLegacy = 0, kSingle = 1, kSet = 2 };

// How many of the deciding managers must approve under an approval policy:
// inherit (by the set's size), any (one), all, quorum (the policy's count),
// off (none).
enum class ManagerGate : int64_t {
  kInherit = 0,
  kAny = 1,
  kAll = 2,
  kQuorum = 3,
  kOff = 4,
};

std::string String(ActorKind kind);        // "human" for 1, else "agent"
std::string String(ManagerRole role);      // name or "unknown(N)"
std::string String(ManagerSource source);  // name or "unknown(N)"
std::string String(ManagerGate gate);      // name or "unknown(N)"

// The sentinels of manager-set failures.
const base::Error& ErrManagerNoAccountable();  // "manager set has no accountable manager"
const base::Error& ErrManagerSelf();           // "an actor cannot manage itself"
const base::Error& ErrManagerDuplicate();      // "manager set names a duplicate entry"
const base::Error& ErrManagerRole();           // "manager role is not one TEVU can apply"
const base::Error& ErrManagerKind();           // "manager kind is not one TEVU can name"
const base::Error&
ErrManagerMultiplePrimary();            // "manager set names more than one primary manager"
const base::Error& ErrManagerSource();  // "manager source is not one TEVU can name"

// Trims and lower-cases, then compares with the three role names; nullopt
// stands for accountable, not found.
std::optional<ManagerRole> ParseManagerRole(std::string_view s);
// Ok for 0..2; else "%w: unknown manager role N (want one of accountable,
// approver, informed)" wrapping ErrManagerRole.
[[nodiscard]] base::Result<void> Validate(ManagerRole role);
// Ok for 0..2; else "%w: unknown manager source N" wrapping ErrManagerSource.
[[nodiscard]] base::Result<void> Validate(ManagerSource source);
// Ok for 0..4; else "types: unknown manager gate N (want one of inherit, any,
// all, quorum, off)" (no sentinel).
[[nodiscard]] base::Result<void> Validate(ManagerGate gate);
// The roles and gates in number order.
std::vector<ManagerRole> ManagerRoles();
std::vector<ManagerGate> ManagerGates();

// One manager of an actor. Stored as an object under its field names.
struct ManagerEntry {
  std::string actor_id;
  ActorKind kind = ActorKind::kAgent;
  ManagerRole role = ManagerRole::kAccountable;
  bool primary = false;  // heads the routing order; only an accountable entry may

  // True unless the role is informed.
  bool Deciding() const { return role != ManagerRole::kInformed; }
  // The entry's rules for the managed actor `subject`.
  [[nodiscard]] base::Result<void> Validate(std::string_view subject) const;

  friend bool operator==(const ManagerEntry&, const ManagerEntry&) = default;
};

// An ordered list of manager entries; the order decides ties in Primary, Find
// and Routed. Like every list of a record it can be absent (nil, stored as
// null) or present and empty. Its operations are the free functions below,
// found by argument-dependent lookup (`Primary(actor.managers)`).
using ManagerSet = base::List<ManagerEntry>;

// The set's rules for the managed actor `subject`: at least one entry and one
// accountable entry, each entry valid, no actor id twice (trimmed), at most
// one primary.
[[nodiscard]] base::Result<void> Validate(const ManagerSet& set, std::string_view subject);
// The rules of the approver set sealed onto a request of `subject`: each
// entry valid, no actor id twice (trimmed), at most one primary. Unlike an
// actor's own manager list it need not hold an accountable entry: the
// sealing picks the one person who decides, and that is an approver
// whenever the actor names one or its team names a manager.
[[nodiscard]] base::Result<void> ValidateSealed(const ManagerSet& set, std::string_view subject);
// An independent copy; an absent set stays absent.
ManagerSet Copy(const ManagerSet& set);
// The entries, in set order, that are not informed / accountable / informed.
ManagerSet Deciding(const ManagerSet& set);
ManagerSet Accountable(const ManagerSet& set);
ManagerSet Informed(const ManagerSet& set);
// The first entry flagged primary, else the first accountable entry.
std::optional<ManagerEntry> Primary(const ManagerSet& set);
// The first entry whose actor id equals `actor_id` exactly.
std::optional<ManagerEntry> Find(const ManagerSet& set, std::string_view actor_id);
// The primary, the other accountable entries, the approvers, the informed.
ManagerSet Routed(const ManagerSet& set);
// Same length and the same entries position by position (absent equals empty).
bool Equal(const ManagerSet& a, const ManagerSet& b);
// The actor ids in set order, untrimmed.
std::vector<std::string> IDs(const ManagerSet& set);
// "no managers", or "1:p1(human,accountable,primary) 2:a2(agent,approver)".
std::string Describe(const ManagerSet& set);

// One entry (the trimmed id, `kind`, accountable, primary), or an absent set
// when the trimmed id is empty.
ManagerSet SingleManagerSet(std::string_view actor_id, ActorKind kind);

// The stored form of one entry; a set is a JSON array of them.
const base::json::RecordCodec<ManagerEntry>& JsonCodec(const ManagerEntry*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_MANAGER_H_
