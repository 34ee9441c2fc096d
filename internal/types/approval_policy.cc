/*
 * Resolves a stored policy into the one in force and answers questions from that copy. Effective
 * swaps an all-zero policy for the default, and the query methods start from it, so a zero policy
 * and an explicit default give the same answers. IsZero and Validate read the raw fields instead.
 * The queries do not run Validate themselves, so a caller that relies on its rules must call it
 * first.
 */
#include "internal/types/approval_policy.h"

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"

namespace tevu::types {
namespace {

using base::text::Errorf;

constexpr std::string_view kRequester = "requester";
constexpr std::string_view kSponsorRole = "sponsor";

// Sorted bytewise with each run of equal texts kept once; absent for no input.
base::List<std::string> SortedStrings(const std::vector<std::string>& in) {
  if (in.empty()) return base::List<std::string>();
  std::vector<std::string> sorted = in;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return base::List<std::string>(std::move(sorted));
}

std::string JoinComma(const base::List<std::string>& items) {
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

std::string ClassVocabulary() {
  std::string out;
  for (ApproverClass c : ApproverClasses()) {
    if (!out.empty()) out += ", ";
    out += String(c);
  }
  return out;
}

}  // namespace

// Validate joins this list for its message but compares against the two constants directly, so a
// new role must be added both here and in that comparison.
std::vector<std::string> IndependenceRoles() {
  return {std::string(kRequester), std::string(kSponsorRole)};
}

ApprovalPolicy DefaultApprovalPolicy() {
  ApprovalPolicy p;
  p.required = 1;
  p.classes.push_back(ApproverClass::kHuman);
  p.min_humans = 1;
  return p;
}

// A field added to the struct must be tested here too. Otherwise a policy that sets just that
// field would count as zero, and Effective would replace it with the default and lose the setting.
bool ApprovalPolicy::IsZero() const {
  return required == 0 && classes.empty() && min_humans == 0 && !distinct_principals &&
         independent_of.empty() && authority == ApprovalAuthority::kGranted &&
         manager_gate == ManagerGate::kInherit && manager_quorum == 0;
}

ApprovalPolicy ApprovalPolicy::Effective() const {
  // The default replaces the policy whole; gaps are not filled field by field. A policy with just
  // required = 2 is not zero, keeps its empty class list, and so permits no class.
  if (IsZero()) return DefaultApprovalPolicy();
  ApprovalPolicy p = *this;
  if (p.classes.empty()) p.classes = base::List<ApproverClass>();
  if (p.independent_of.empty()) p.independent_of = base::List<std::string>();
  return p;
}

base::Result<void> ApprovalPolicy::Validate() const {
  // Must precede the other rules: the zero policy has no classes and would fail the class rule
  // below.
  if (IsZero()) return base::Ok();
  if (required < 0) {
    return Errorf("types: approval policy requires a non-negative count, got %d", required);
  }
  if (min_humans < 0) {
    return Errorf(
        "types: approval policy requires a non-negative minimum number of authorized persons, "
        "got %d",
        min_humans);
  }
  // Both counts are known to be non-negative here, so passing leaves 0 <= min_humans <= required.
  // A floor of 3 under a requirement of 2 fails; equal counts pass.
  if (min_humans > required) {
    return Errorf(
        "types: approval policy has a minimum number of authorized persons of %d above its total "
        "requirement of %d; no quorum could ever meet it",
        min_humans, required);
  }
  if (classes.empty()) {
    return Errorf(
        "types: approval policy names no approver class, and a requirement no class can fill is "
        "not a requirement (want one of %s)",
        ClassVocabulary());
  }
  std::set<ApproverClass> seen_classes;
  for (ApproverClass c : classes) {
    // The namespace is spelled out because a plain Validate would find this member function and
    // hide the free overloads. Checking the value before the repeat reports a doubled out-of-range
    // class as unknown.
    if (base::Result<void> ok = types::Validate(c); !ok) return ok;
    if (!seen_classes.insert(c).second) {
      return Errorf(
          "types: approval policy names the approver class %q twice; a duplicated class tells a "
          "reader the list was reviewed when it was not",
          c);
    }
  }
  if (base::Result<void> ok = types::Validate(authority); !ok) return ok;
  if (base::Result<void> ok = types::Validate(manager_gate); !ok) return ok;
  // This check and the next tie the quorum to the gate: above 0 under kQuorum, exactly 0 under
  // each other gate.
  if (manager_gate == ManagerGate::kQuorum && manager_quorum <= 0) {
    return Errorf(
        "types: approval policy names the %q manager gate with a quorum of %d; a quorum gate "
        "with no positive count can never be met",
        manager_gate, manager_quorum);
  }
  if (manager_gate != ManagerGate::kQuorum && manager_quorum != 0) {
    return Errorf(
        "types: approval policy names a manager quorum of %d under the %q gate, which does not "
        "read it",
        manager_quorum, manager_gate);
  }
  std::set<std::string> seen_roles;
  for (const std::string& role : independent_of) {
    if (role != kRequester && role != kSponsorRole) {
      return Errorf(
          "types: approval policy names an unknown independence role %q (want one of %s); an "
          "unrecognised role must not read as no requirement",
          role, base::text::Join(IndependenceRoles(), ", "));
    }
    if (!seen_roles.insert(role).second) {
      return Errorf("types: approval policy names the independence role %q twice", role);
    }
  }
  return base::Ok();
}

std::string ApprovalPolicy::Describe() const {
  ApprovalPolicy p = Effective();
  std::vector<std::string> class_names;
  for (ApproverClass c : p.classes) {
    class_names.push_back(c == ApproverClass::kHuman ? "person" : String(c));
  }
  std::vector<std::string> roles(p.independent_of.begin(), p.independent_of.end());
  std::string out = base::text::Sprintf(
      "required=%d classes=[%s] min_person_approvals=%d distinct_principals=%t "
      "independent_of=[%s] authority=%s",
      p.required, JoinComma(SortedStrings(class_names)), p.min_humans, p.distinct_principals,
      JoinComma(SortedStrings(roles)), p.authority);
  if (p.manager_gate != ManagerGate::kInherit || p.manager_quorum != 0) {
    out += base::text::Sprintf(" manager_gate=%s", p.manager_gate);
    if (p.manager_gate == ManagerGate::kQuorum) {
      out += base::text::Sprintf(" manager_quorum=%d", p.manager_quorum);
    }
  }
  return out;
}

ApprovalPolicy ApprovalPolicy::CanonicalEncoding() const {
  ApprovalPolicy p = Effective();
  // Classes in the order of their names, each once. A class without a name
  // (out of range) sorts by its "unknown(N)" text.
  std::vector<std::pair<std::string, ApproverClass>> named;
  // The name travels with the value so the sort can go by text: service, human, agent becomes
  // agent, human, service, which differs from the vocabulary order human, agent, service.
  for (ApproverClass c : p.classes) named.emplace_back(String(c), c);
  std::sort(named.begin(), named.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  named.erase(std::unique(named.begin(), named.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; }),
              named.end());
  base::List<ApproverClass> classes;
  for (const auto& [name, c] : named) classes.push_back(c);
  p.classes = std::move(classes);
  std::vector<std::string> roles(p.independent_of.begin(), p.independent_of.end());
  p.independent_of = SortedStrings(roles);
  return p;
}

bool ApprovalPolicy::Permits(ApproverClass approver) const {
  ApprovalPolicy p = Effective();
  return std::find(p.classes.begin(), p.classes.end(), approver) != p.classes.end();
}

int64_t ApprovalPolicy::HumanFloor(Action action) const {
  int64_t floor = Effective().min_humans;
  // Raises, never lowers: a floor of 3 stays 3, while 0 becomes 1 for an irreversible action, even
  // in a policy whose required count is 0.
  if (floor < 1 && Irreversible(action)) floor = 1;
  return floor;
}

bool ApprovalPolicy::AllowsHumanFreePath(Action action) const {
  // The floor is asked first so that a required count of 0 or an agent class cannot open this path
  // for an irreversible action.
  if (HumanFloor(action) > 0) return false;
  ApprovalPolicy p = Effective();
  // Nothing has to be collected, so the classes do not matter here, even if human is the sole one.
  if (p.required == 0) return true;
  return std::any_of(p.classes.begin(), p.classes.end(),
                     [](ApproverClass c) { return c != ApproverClass::kHuman; });
}

bool ApprovalPolicy::RequiresIndependence(std::string_view role) const {
  ApprovalPolicy p = Effective();
  return std::find(p.independent_of.begin(), p.independent_of.end(), role) !=
         p.independent_of.end();
}

ManagerGate ApprovalPolicy::EffectiveManagerGate(size_t set_size) const {
  ManagerGate gate = Effective().manager_gate;
  if (gate != ManagerGate::kInherit) return gate;
  return set_size <= 1 ? ManagerGate::kOff : ManagerGate::kAny;
}

int64_t ApprovalPolicy::ManagerRequirement(size_t set_size) const {
  switch (EffectiveManagerGate(set_size)) {
    case ManagerGate::kAny:
      return 1;
    case ManagerGate::kAll:
      // An empty set still asks for 1, so kAll is not met by having nobody to ask; a set of 4 asks
      // for 4.
      return set_size == 0 ? 1 : static_cast<int64_t>(set_size);
    case ManagerGate::kQuorum:
      return Effective().manager_quorum;
    default:
      return 0;
  }
}

const base::json::RecordCodec<ApprovalPolicy>& JsonCodec(const ApprovalPolicy*) {
  // Built once on the first call and shared afterwards, so the returned reference stays valid. The
  // parameter is never read and serves to pick the overload by type.
  static const base::json::RecordCodec<ApprovalPolicy> codec(
      "types.ApprovalPolicy",
      {
          {"Required", &ApprovalPolicy::required},
          {"Classes", &ApprovalPolicy::classes},
          {"MinHumans", &ApprovalPolicy::min_humans},
          {"DistinctPrincipals", &ApprovalPolicy::distinct_principals},
          {"IndependentOf", &ApprovalPolicy::independent_of},
          {"Authority", &ApprovalPolicy::authority},
          {"ManagerGate", &ApprovalPolicy::manager_gate, base::json::kOmitEmpty},
          {"ManagerQuorum", &ApprovalPolicy::manager_quorum, base::json::kOmitEmpty},
      });
  return codec;
}

}  // namespace tevu::types
