/*
 * Names, validates, filters and orders the managers of an actor. Entry rules live in
 * ManagerEntry::Validate; ValidateEntries applies them across a set and gathers counts, from which
 * the two set-level validators draw their different conclusions. The filters and the routing order
 * do no validation themselves, so they expect a set that has already passed. The functions share
 * no mutable state, and the name tables at the top drive both printing and parsing.
 */
#include "internal/types/manager.h"

#include <array>
#include <set>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::types {
namespace {

using base::text::Errorf;

// Each table is indexed by the numeric value of its enum, so the order here must match the
// declarations in the header. ParseManagerRole also turns an index back into a role, so a swap
// would change what is parsed as well as what is printed.
constexpr std::array<std::string_view, 3> kManagerRoles = {"accountable", "approver", "informed"};
constexpr std::array<std::string_view, 3> kManagerSources = {"legacy", "single", "set"};
constexpr std::array<std::string_view, 5> kManagerGates = {"inherit", "any", "all", "quorum",
                                                           "off"};

template <size_t N>
std::string NumberedName(const std::array<std::string_view, N>& names, int64_t v) {
  // The sign is tested before the cast, because a negative number converted to size_t becomes a
  // huge index. With three names, 2 yields the last one and 3 yields "unknown(3)".
  if (v >= 0 && v < static_cast<int64_t>(N)) return std::string(names[static_cast<size_t>(v)]);
  return base::text::Sprintf("unknown(%d)", v);
}

template <size_t N>
std::string Vocabulary(const std::array<std::string_view, N>& names) {
  std::string out;
  for (std::string_view name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// N appears in no parameter, so callers must spell it out, as in InRange<kManagerRoles.size()>(v).
template <size_t N>
bool InRange(int64_t v) {
  return v >= 0 && v < static_cast<int64_t>(N);
}

std::string Trimmed(std::string_view s) { return std::string(base::text::TrimSpace(s)); }

}  // namespace

// There is no "unknown" form for a kind: a value such as 7 prints as "agent".
// ManagerEntry::Validate therefore reports a bad kind by its number.
std::string String(ActorKind kind) { return kind == ActorKind::kHuman ? "human" : "agent"; }
std::string String(ManagerRole role) {
  return NumberedName(kManagerRoles, static_cast<int64_t>(role));
}
std::string String(ManagerSource source) {
  return NumberedName(kManagerSources, static_cast<int64_t>(source));
}
std::string String(ManagerGate gate) {
  return NumberedName(kManagerGates, static_cast<int64_t>(gate));
}

// Each sentinel is a function-local static, built on the first call and shared by all later ones,
// so it can be used during static initialisation without depending on the order of source files.
const base::Error& ErrManagerNoAccountable() {
  static const base::Error e = base::Error::New("manager set has no accountable manager");
  return e;
}
const base::Error& ErrManagerSelf() {
  static const base::Error e = base::Error::New("an actor cannot manage itself");
  return e;
}
const base::Error& ErrManagerDuplicate() {
  static const base::Error e = base::Error::New("manager set names a duplicate entry");
  return e;
}
const base::Error& ErrManagerRole() {
  static const base::Error e = base::Error::New("manager role is not one TEVU can apply");
  return e;
}
const base::Error& ErrManagerKind() {
  static const base::Error e = base::Error::New("manager kind is not one TEVU can name");
  return e;
}
const base::Error& ErrManagerMultiplePrimary() {
  static const base::Error e = base::Error::New("manager set names more than one primary manager");
  return e;
}
const base::Error& ErrManagerSource() {
  static const base::Error e = base::Error::New("manager source is not one TEVU can name");
  return e;
}

// " Approver " becomes "approver", matches index 1 and returns kApprover. Blank text matches no
// name and returns nullopt.
std::optional<ManagerRole> ParseManagerRole(std::string_view s) {
  std::string want = base::text::ToLower(base::text::TrimSpace(s));
  for (size_t i = 0; i < kManagerRoles.size(); ++i) {
    if (kManagerRoles[i] == want) return static_cast<ManagerRole>(i);
  }
  return std::nullopt;
}

// An enum with a fixed underlying type can hold any int64_t, for instance after a cast from a
// stored number, so the range has to be tested at run time.
base::Result<void> Validate(ManagerRole role) {
  auto v = static_cast<int64_t>(role);
  if (InRange<kManagerRoles.size()>(v)) return base::Ok();
  return Errorf("%w: unknown manager role %d (want one of %s)", ErrManagerRole(), v,
                Vocabulary(kManagerRoles));
}

base::Result<void> Validate(ManagerSource source) {
  auto v = static_cast<int64_t>(source);
  if (InRange<kManagerSources.size()>(v)) return base::Ok();
  return Errorf("%w: unknown manager source %d", ErrManagerSource(), v);
}

base::Result<void> Validate(ManagerGate gate) {
  auto v = static_cast<int64_t>(gate);
  if (InRange<kManagerGates.size()>(v)) return base::Ok();
  return Errorf("types: unknown manager gate %d (want one of %s)", v, Vocabulary(kManagerGates));
}

// Written out by hand, not derived from the name table, so a new role must be added in both
// places.
std::vector<ManagerRole> ManagerRoles() {
  return {ManagerRole::kAccountable, ManagerRole::kApprover, ManagerRole::kInformed};
}

std::vector<ManagerGate> ManagerGates() {
  return {ManagerGate::kInherit, ManagerGate::kAny, ManagerGate::kAll, ManagerGate::kQuorum,
          ManagerGate::kOff};
}

// Checks run from identity to role, kind and primary flag, and the first failure is returned. The
// id is trimmed for the checks only; the entry keeps its text as stored.
base::Result<void> ManagerEntry::Validate(std::string_view subject) const {
  std::string id = Trimmed(actor_id);
  if (id.empty()) {
    return Errorf("%w: actor %q has a manager entry with no actor id", ErrManagerKind(), subject);
  }
  // An empty subject skips the self test. The subject is compared as given, while the manager's id
  // is trimmed: for subject "a1", an entry " a1 " is refused.
  if (!subject.empty() && subject == id) {
    return Errorf("%w: actor %q names itself as its own manager", ErrManagerSelf(), subject);
  }
  // The types:: qualifier is needed because the member Validate hides the free functions of that
  // name. Wrapping with %w keeps ErrManagerRole testable through the longer message.
  if (base::Result<void> ok = types::Validate(role); !ok) {
    return Errorf("types: actor %q manager %q: %w", subject, id, ok.error());
  }
  if (kind != ActorKind::kAgent && kind != ActorKind::kHuman) {
    return Errorf("%w: actor %q manager %q has unknown kind %d (want %s or %s)", ErrManagerKind(),
                  subject, id, static_cast<int64_t>(kind), "human", "agent");
  }
  // The role is known to be in range by now, so this refuses exactly approvers and informed
  // managers flagged as primary.
  if (primary && role != ManagerRole::kAccountable) {
    return Errorf(
        "%w: actor %q names %q as its primary manager with role %q; the primary manager is the "
        "one who answers for the actor, so only an accountable manager may be primary",
        ErrManagerRole(), subject, id, role);
  }
  return base::Ok();
}

namespace {

// What the entry loop found: the number of primary entries and whether one
// entry is accountable.
struct EntryCounts {
  int64_t primaries = 0;
  bool accountable = false;
};

// The rules every entry of a set keeps, checked in set order: each entry
// valid, no actor id twice.
base::Result<EntryCounts> ValidateEntries(const ManagerSet& set, std::string_view subject) {
  // Holds trimmed ids, so "p1" and " p1 " count as the same manager.
  std::set<std::string> seen;
  EntryCounts counts;
  for (size_t i = 0; i < set.size(); ++i) {
    const ManagerEntry& e = set[i];
    if (base::Result<void> ok = e.Validate(subject); !ok) {
      // The index is zero-based, so the first entry is reported as entry 0, whereas Describe
      // numbers from 1.
      return Errorf("%w (entry %d)", ok.error(), i);
    }
    std::string id = Trimmed(e.actor_id);
    // insert reports false in second when the id was already present, which makes one call both
    // the lookup and the record.
    if (!seen.insert(id).second) {
      return Errorf(
          "%w: actor %q names manager %q twice; a duplicate entry tells a reader the set was "
          "reviewed when it was not",
          ErrManagerDuplicate(), subject, id);
    }
    if (e.primary) ++counts.primaries;
    if (e.role == ManagerRole::kAccountable) counts.accountable = true;
  }
  return counts;
}

// Zero primaries is accepted, because Primary then falls back to the first accountable entry.
base::Result<void> OnePrimary(const EntryCounts& counts, std::string_view subject) {
  if (counts.primaries > 1) {
    return Errorf(
        "%w: actor %q names %d primary managers; at most one entry may head the routing order",
        ErrManagerMultiplePrimary(), subject, counts.primaries);
  }
  return base::Ok();
}

}  // namespace

base::Result<void> Validate(const ManagerSet& set, std::string_view subject) {
  if (set.empty()) {
    return Errorf("%w: actor %q has no manager entry", ErrManagerNoAccountable(), subject);
  }
  // Entry faults are reported ahead of set-level ones: a set holding one approver with a blank id
  // fails with ErrManagerKind, not ErrManagerNoAccountable.
  base::Result<EntryCounts> counts = ValidateEntries(set, subject);
  if (!counts) return counts.error();
  if (!counts->accountable) {
    return Errorf(
        "%w: actor %q names no accountable manager; approvers and informed managers cannot "
        "answer for the agent",
        ErrManagerNoAccountable(), subject);
  }
  return OnePrimary(*counts, subject);
}

// Leaves counts.accountable unread, which is the difference from Validate. An empty set passes
// too, since there is no entry to fail and no primary to count.
base::Result<void> ValidateSealed(const ManagerSet& set, std::string_view subject) {
  base::Result<EntryCounts> counts = ValidateEntries(set, subject);
  if (!counts) return counts.error();
  return OnePrimary(*counts, subject);
}

ManagerSet Copy(const ManagerSet& set) { return set; }

ManagerSet Deciding(const ManagerSet& set) {
  ManagerSet out;
  for (const ManagerEntry& e : set) {
    if (e.Deciding()) out.push_back(e);
  }
  return out;
}

ManagerSet Accountable(const ManagerSet& set) {
  ManagerSet out;
  for (const ManagerEntry& e : set) {
    if (e.role == ManagerRole::kAccountable) out.push_back(e);
  }
  return out;
}

ManagerSet Informed(const ManagerSet& set) {
  ManagerSet out;
  for (const ManagerEntry& e : set) {
    if (e.role == ManagerRole::kInformed) out.push_back(e);
  }
  return out;
}

// Two passes are needed so that a flag beats position: with a1 accountable followed by p1
// accountable and primary, the answer is p1. A set of unflagged approvers yields nullopt.
std::optional<ManagerEntry> Primary(const ManagerSet& set) {
  for (const ManagerEntry& e : set) {
    if (e.primary) return e;
  }
  for (const ManagerEntry& e : set) {
    if (e.role == ManagerRole::kAccountable) return e;
  }
  return std::nullopt;
}

// Compares without trimming, unlike validation, so an entry stored as " p1 " is not found by "p1".
std::optional<ManagerEntry> Find(const ManagerSet& set, std::string_view actor_id) {
  for (const ManagerEntry& e : set) {
    if (e.actor_id == actor_id) return e;
  }
  return std::nullopt;
}

// For i1 informed, a1 accountable, v1 approver and p1 accountable primary, the result is p1, a1,
// v1, i1. Within each group the set's order is kept.
ManagerSet Routed(const ManagerSet& set) {
  ManagerSet out;
  std::optional<ManagerEntry> primary = Primary(set);
  if (primary.has_value()) out.push_back(*primary);
  for (const ManagerEntry& e : set) {
    // Skips the entry already placed at the head, recognised by its actor id. The approver and
    // informed loops make no such test; they rely on the primary being accountable, as
    // ManagerEntry::Validate requires.
    if (e.role == ManagerRole::kAccountable &&
        !(primary.has_value() && e.actor_id == primary->actor_id)) {
      out.push_back(e);
    }
  }
  for (const ManagerEntry& e : set) {
    if (e.role == ManagerRole::kApprover) out.push_back(e);
  }
  for (const ManagerEntry& e : set) {
    if (e.role == ManagerRole::kInformed) out.push_back(e);
  }
  return out;
}

bool Equal(const ManagerSet& a, const ManagerSet& b) {
  // Comparing sizes first keeps b[i] within bounds below. Order counts: the same entries in
  // another sequence are not equal.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(a[i] == b[i])) return false;
  }
  return true;
}

std::vector<std::string> IDs(const ManagerSet& set) {
  std::vector<std::string> out;
  for (const ManagerEntry& e : set) out.push_back(e.actor_id);
  return out;
}

std::string Describe(const ManagerSet& set) {
  if (set.empty()) return "no managers";
  std::string out;
  for (size_t i = 0; i < set.size(); ++i) {
    const ManagerEntry& e = set[i];
    if (i > 0) out += ' ';
    out += base::text::Sprintf("%d:%s(%s,%s%s)", i + 1, e.actor_id, e.kind, e.role,
                               e.primary ? ",primary" : "");
  }
  return out;
}

// The result is flagged primary and accountable, so it meets the set rules as long as the kind is
// known and the id is not the subject's own.
ManagerSet SingleManagerSet(std::string_view actor_id, ActorKind kind) {
  std::string id = Trimmed(actor_id);
  // A blank id gives an absent set instead of an entry that ManagerEntry::Validate would refuse.
  if (id.empty()) return ManagerSet();
  ManagerSet out;
  out.push_back(ManagerEntry{id, kind, ManagerRole::kAccountable, true});
  return out;
}

// These keys are the stored field names, so renaming one changes the stored form even if the C++
// member keeps its name.
const base::json::RecordCodec<ManagerEntry>& JsonCodec(const ManagerEntry*) {
  static const base::json::RecordCodec<ManagerEntry> codec("types.ManagerEntry",
                                                           {
                                                               {"ActorID", &ManagerEntry::actor_id},
                                                               {"Kind", &ManagerEntry::kind},
                                                               {"Role", &ManagerEntry::role},
                                                               {"Primary", &ManagerEntry::primary},
                                                           });
  return codec;
}

}  // namespace tevu::types
