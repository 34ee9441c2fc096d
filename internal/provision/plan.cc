// Entries, rosters, plans and results: matching, digests and validation.
#include "internal/provision/plan.h"

#include <algorithm>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/hash/canonical.h"
#include "internal/provision/internal.h"
#include "internal/types/provider_result.h"

namespace tevu::provision {

using base::Error;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;
using namespace internal_provision;  // NOLINT: the package's own helpers

// Prefers the ref and falls back to the id, both trimmed; the result is empty when both are blank.
std::string Entry::Handle() const {
  const std::string_view r = TrimSpace(ref);
  return std::string(r.empty() ? TrimSpace(id) : r);
}

// Decides whether an entry belongs to the principal: its id, its ref or one of its names must
// equal the principal, ignoring case and outer blanks. WriteSet, GuardMutation, Holds and Others
// all rest on this test, so loosening it widens what counts as the principal's own and may be
// dropped from a list.
bool Entry::Matches(std::string_view principal) const {
  const std::string_view p = TrimSpace(principal);
  // Needed because a blank ref equals a blank principal: without this line an empty principal
  // would match every entry that has no ref.
  if (p.empty()) return false;
  if (base::text::EqualFold(TrimSpace(id), p) || base::text::EqualFold(TrimSpace(ref), p)) {
    return true;
  }
  return std::any_of(names.begin(), names.end(),
                     [p](const std::string& n) { return base::text::EqualFold(TrimSpace(n), p); });
}

// Returns the first match in roster order; further entries of the same principal are not reported.
std::optional<Entry> Roster::Holds(std::string_view principal) const {
  for (const Entry& e : entries) {
    if (e.Matches(principal)) return e;
  }
  return std::nullopt;
}

// The complement of Matches: for a blank principal it returns the whole roster. Sorting by id,
// then ref, keeps texts built from it the same whatever order the provider listed the entries in.
std::vector<Entry> Roster::Others(std::string_view principal) const {
  std::vector<Entry> out;
  for (const Entry& e : entries) {
    if (!e.Matches(principal)) out.push_back(e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) {
    // Plain string comparison, so capitals sort before small letters: "Bob" comes ahead of
    // "alice".
    return a.id != b.id ? a.id < b.id : a.ref < b.ref;
  });
  return out;
}

// Ids are given as stored, neither trimmed nor freed of duplicates.
std::vector<std::string> Roster::IDs() const {
  std::vector<std::string> ids;
  for (const Entry& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Fingerprint of a read. The entries are sorted first, so the same list returned as b, a or as a,
// b gives one digest, while a different revision or more flag enters the hash even when the
// entries are equal.
base::Result<std::string> Roster::Digest() const {
  base::List<Entry> sorted = entries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
    // Role comes before ref here, unlike in Others; changing this order would change the digest of
    // rosters that hold one id several times.
    if (a.id != b.id) return a.id < b.id;
    if (a.role != b.role) return a.role < b.role;
    return a.ref < b.ref;
  });
  // Brings every empty list into the same state before hashing, so it does not matter how the list
  // came to be empty.
  if (sorted.empty()) sorted.Reset();
  return hash::HashObject(
      hash::GenericMap{{"entries", sorted}, {"revision", revision}, {"more", more}});
}

std::string String(Scope s) {
  switch (s) {
    case Scope::kEntry:
      return "entry";
    case Scope::kList:
      return "list";
  }
  // Reached for a number outside the enum, such as one cast from an integer: 7 gives "unknown(7)".
  // Leaving out a default case lets compilers warn when a new scope is not handled above.
  return Sprintf("unknown(%d)", static_cast<int>(s));
}

bool ScopeValid(Scope s) { return s == Scope::kEntry || s == Scope::kList; }

// Without a method the path stands alone, with no leading blank.
std::string Endpoint::String() const { return method.empty() ? path : method + " " + path; }

// The closed set of codes a plan may carry: Plan::Validate rejects a refusal whose code is not
// listed here, so a new code has to be added before a plan can use it.
const std::vector<std::string>& RefusalCodes() {
  static const std::vector<std::string> codes = {
      "replace",        "no_conflict_check", "shared_target",   "read_truncated",
      "affects_others", "step_replaces",     "target_not_found"};
  return codes;
}

// Several codes share one sentinel, so a caller testing with base::Is learns the class of the
// refusal and must read the code for the exact cause.
std::optional<Error> internal_provision::SentinelFor(std::string_view code) {
  if (code == "replace") return ErrReplaceRefused();
  if (code == "no_conflict_check") return ErrNoConflictCheck();
  if (code == "shared_target" || code == "read_truncated" || code == "affects_others") {
    return ErrSharedTarget();
  }
  if (code == "target_not_found") return ErrNoTarget();
  // Both an unknown code and "step_replaces" end here; callers then add no sentinel and keep just
  // the reason text.
  return std::nullopt;
}

Spec CopySpec(const Spec& spec) {
  // An empty spec comes back default-constructed, whatever state the source was in.
  if (spec.empty()) return Spec();
  return Spec(spec.map());
}

base::Result<std::string> Plan::Canonical() const { return hash::CanonicalJSON(*this); }

// SHA-256 in hex over exactly the text Canonical() returns. If that text cannot be made, its error
// is passed on and nothing is hashed.
base::Result<std::string> Plan::Digest() const {
  auto c = Canonical();
  if (!c) return c.error();
  return hash::SHA256Hex(*c);
}

// Checks that a plan is well formed, not that it may be applied: a plan with properly written
// refusals passes here and is stopped by Refused(). The first problem found is returned.
base::Result<void> Plan::Validate() const {
  // Comes first because the later messages name the plan by this id.
  if (TrimSpace(plan_id).empty()) return Errorf("%w: a plan names no plan id", ErrBadRequest());
  if (TrimSpace(grant_id).empty()) {
    return Errorf("%w: plan %s names no grant", ErrBadRequest(), plan_id);
  }
  if (!IsTargetKind(target_kind)) {
    return Errorf("%w: plan %s names target kind %q", ErrBadRequest(), plan_id, target_kind);
  }
  // A blank mode counts as "grant". Any other text is compared as it stands, so " grant " with
  // blanks is not a known mode here.
  const std::string m = ModeOrDefaultMode();
  // The iterators come from separate calls, which is valid only as long as Modes() returns a
  // reference to one and the same vector.
  if (std::find(Modes().begin(), Modes().end(), m) == Modes().end()) {
    return Errorf("%w: plan %s names mode %q", ErrBadRequest(), plan_id, mode);
  }
  // "replace" is among the known modes and so passes the check above; it is turned away here with
  // ErrReplaceRefused() instead of ErrBadRequest().
  if (m == "replace") {
    return Errorf("%w: plan %s is a %s plan; this package does not carry one", ErrReplaceRefused(),
                  plan_id, "replace");
  }
  // An enum can hold a number that no enumerator names, so the value is checked before anyone acts
  // on it.
  if (!ScopeValid(scope)) {
    return Errorf("%w: plan %s names an unknown scope %d", ErrBadRequest(), plan_id,
                  static_cast<int>(scope));
  }
  for (const Refusal& r : refusals) {
    const auto& codes = RefusalCodes();
    if (std::find(codes.begin(), codes.end(), r.code) == codes.end()) {
      return Errorf("%w: plan %s carries refusal code %q, which this package does not name",
                    ErrBadRequest(), plan_id, r.code);
    }
    // The reason is what Refused() later prints, so a blank one would leave a refusal unexplained.
    if (TrimSpace(r.reason).empty()) {
      return Errorf(
          "%w: plan %s carries refusal code %q with no reason; a refusal nobody can read is not a "
          "refusal",
          ErrBadRequest(), plan_id, r.code);
    }
  }
  for (const Step& s : steps) {
    if (auto r = CheckDetail("step detail", s.detail); !r) return r;
  }
  return base::Ok();
}

// Returns Ok when nothing speaks against the plan, otherwise one error with every reason. The
// steps are examined along with the refusals, so a plan with an empty refusals list is still
// refused when a step has the verb "replace" or affects others.
base::Result<void> Plan::Refused() const {
  const bool refused =
      !refusals.empty() || std::any_of(steps.begin(), steps.end(), [](const Step& s) {
        return s.verb == "replace" || s.affects_others;
      });
  if (!refused) return base::Ok();
  // ErrPlanRefused() is always present; the sentinels added below let base::Is also find the
  // particular causes.
  std::vector<Error> sentinels = {ErrPlanRefused()};
  std::vector<std::string> reasons;
  for (const Refusal& r : refusals) {
    reasons.push_back(r.reason);
    // The reason is kept even when the code has no sentinel.
    if (auto s = SentinelFor(r.code)) sentinels.push_back(*s);
  }
  // The two tests are independent: a "replace" step that also affects others adds two reasons and
  // two sentinels.
  for (const Step& s : steps) {
    if (s.verb == "replace") {
      reasons.push_back(Sprintf(
          "step %s would %s the whole access list; this package does not perform a call that "
          "replaces a list",
          s.id, "replace"));
      sentinels.push_back(ErrReplaceRefused());
    }
    if (s.affects_others) {
      reasons.push_back(
          Sprintf("step %s would change an entry that is not %s's own", s.id, principal));
      sentinels.push_back(ErrSharedTarget());
    }
  }
  // Refusal reasons come first, then step reasons in step order, joined by "; " after the plan id.
  return Errorf("%w: plan %s: %s", base::Join(std::move(sentinels)), plan_id,
                base::text::Join(reasons, "; "));
}

// Rebuilds the request from the fields the plan carries, so code that works on a GrantRequest can
// serve a plan too.
GrantRequest Plan::Request() const {
  // The values are assigned by position and must follow the field order of GrantRequest.
  // Neighbours such as tenant_id and grant_id are both text, so swapping them would compile and
  // mix them up silently.
  return GrantRequest{tenant_id, grant_id, provider, target_kind, target_id,     principal,
                      role,      owner,    mode,     secret_ref,  CopySpec(spec)};
}

// A mode that is not blank is returned unchanged, outer blanks included.
std::string Plan::ModeOrDefaultMode() const { return TrimSpace(mode).empty() ? "grant" : mode; }

std::vector<std::string> Plan::SpecKeys() const { return SortedKeys(spec); }

// Delegates to the request so that both share one lookup rule; each call builds a whole
// GrantRequest for it.
std::optional<std::string> Plan::SpecValue(std::string_view key) const {
  return Request().SpecValue(key);
}

std::string String(Outcome o) {
  switch (o) {
    case Outcome::kApplied:
      return "applied";
    case Outcome::kUnchanged:
      return "unchanged";
    case Outcome::kRevoked:
      return "revoked";
    case Outcome::kAlreadyGone:
      return "already_gone";
    case Outcome::kUnconfirmed:
      return "unconfirmed";
  }
  // As with scopes, a number outside the enum is shown as it is rather than hidden.
  return Sprintf("unknown(%d)", static_cast<int>(o));
}

// A range check that relies on the enumerators starting at 0, having no gaps and ending with
// kUnconfirmed. An outcome placed after kUnconfirmed would be invalid until the upper bound is
// moved; String and Outcomes() need the new value too.
bool OutcomeValid(Outcome o) {
  return static_cast<int>(o) >= 0 && static_cast<int>(o) <= static_cast<int>(Outcome::kUnconfirmed);
}

const std::vector<Outcome>& Outcomes() {
  static const std::vector<Outcome> all = {Outcome::kApplied, Outcome::kUnchanged,
                                           Outcome::kRevoked, Outcome::kAlreadyGone,
                                           Outcome::kUnconfirmed};
  return all;
}

// Confirmation alone is not enough: kUnconfirmed and numbers outside the enum fail even when
// confirmed is set. kUnchanged and kAlreadyGone do count as success once confirmed.
bool Result::Success() const {
  return confirmed && outcome != Outcome::kUnconfirmed && OutcomeValid(outcome);
}

// Narrower than Success(): a confirmed kApplied or kUnchanged succeeds but says nothing about
// access having ended. An entry that was already gone counts the same as one removed now.
bool Result::RevocationConfirmed() const {
  return confirmed && (outcome == Outcome::kRevoked || outcome == Outcome::kAlreadyGone);
}

base::Result<void> Result::Validate() const {
  // Also filled by position. Of the two flags before confirmed, the first is set for kRevoked and
  // not for kAlreadyGone, the second for kUnconfirmed.
  if (auto r = types::CheckProviderResult(
          {"grant", grant_id, OutcomeValid(outcome), static_cast<int64_t>(outcome),
           outcome == Outcome::kRevoked, outcome == Outcome::kUnconfirmed, confirmed},
          ErrBadRequest());
      !r) {
    return r;
  }
  // A blank reference is allowed and skips the credential check.
  if (!TrimSpace(provider_ref).empty()) {
    if (auto r = CheckNoCredential("ProviderRef", provider_ref); !r) return r;
  }
  return CheckDetail("Detail", detail);
}

// The pointer parameter is unnamed and never read; its type alone selects the overload, so a null
// pointer of that type will do. The same holds for the overloads below.
const base::json::RecordCodec<Entry>& JsonCodec(const Entry*) {
  // Built on the first call and kept for the life of the program, which makes the returned
  // reference lasting; C++ guarantees that a local static is initialised once even when threads
  // race. The quoted names are the record's JSON names, separate from the C++ names, so a member
  // can be renamed without changing the JSON.
  static const base::json::RecordCodec<Entry> codec("provision.Entry",
                                                    {
                                                        {"ID", &Entry::id},
                                                        {"Ref", &Entry::ref},
                                                        {"Names", &Entry::names},
                                                        {"Role", &Entry::role},
                                                        {"Display", &Entry::display},
                                                    });
  return codec;
}

// The revision and the more flag are stored beside the entries, so a roster read back still tells
// whether the read was complete.
const base::json::RecordCodec<Roster>& JsonCodec(const Roster*) {
  static const base::json::RecordCodec<Roster> codec("provision.Roster",
                                                     {
                                                         {"Entries", &Roster::entries},
                                                         {"Revision", &Roster::revision},
                                                         {"More", &Roster::more},
                                                     });
  return codec;
}

const base::json::RecordCodec<Endpoint>& JsonCodec(const Endpoint*) {
  static const base::json::RecordCodec<Endpoint> codec("provision.Endpoint",
                                                       {
                                                           {"Method", &Endpoint::method},
                                                           {"Path", &Endpoint::path},
                                                       });
  return codec;
}

const base::json::RecordCodec<Receipt>& JsonCodec(const Receipt*) {
  static const base::json::RecordCodec<Receipt> codec("provision.Receipt",
                                                      {
                                                          {"Confirmed", &Receipt::confirmed},
                                                          {"ProviderRef", &Receipt::provider_ref},
                                                          {"Detail", &Receipt::detail},
                                                      });
  return codec;
}

// Satisfied and Required are separate, so a record can show an unmet condition that is not
// required.
const base::json::RecordCodec<Precondition>& JsonCodec(const Precondition*) {
  static const base::json::RecordCodec<Precondition> codec(
      "provision.Precondition", {
                                    {"Kind", &Precondition::kind},
                                    {"Name", &Precondition::name},
                                    {"Detail", &Precondition::detail},
                                    {"Satisfied", &Precondition::satisfied},
                                    {"Required", &Precondition::required},
                                });
  return codec;
}

const base::json::RecordCodec<Refusal>& JsonCodec(const Refusal*) {
  static const base::json::RecordCodec<Refusal> codec("provision.Refusal",
                                                      {
                                                          {"Code", &Refusal::code},
                                                          {"Reason", &Refusal::reason},
                                                      });
  return codec;
}

// Scope and AffectsOthers are part of the record; Plan::Refused() relies on the latter, and on
// Verb, when it judges a plan.
const base::json::RecordCodec<Step>& JsonCodec(const Step*) {
  static const base::json::RecordCodec<Step> codec("provision.Step",
                                                   {
                                                       {"ID", &Step::id},
                                                       {"Verb", &Step::verb},
                                                       {"Object", &Step::object},
                                                       {"Detail", &Step::detail},
                                                       {"Method", &Step::method},
                                                       {"Path", &Step::path},
                                                       {"Scope", &Step::scope},
                                                       {"IdempotencyKey", &Step::idempotency_key},
                                                       {"AffectsOthers", &Step::affects_others},
                                                   });
  return codec;
}

// StepID ties a result to its step by id and not by position in the list.
const base::json::RecordCodec<StepResult>& JsonCodec(const StepResult*) {
  static const base::json::RecordCodec<StepResult> codec(
      "provision.StepResult", {
                                  {"StepID", &StepResult::step_id},
                                  {"Verb", &StepResult::verb},
                                  {"Object", &StepResult::object},
                                  {"Performed", &StepResult::performed},
                                  {"Detail", &StepResult::detail},
                                  {"ProviderRef", &StepResult::provider_ref},
                              });
  return codec;
}

// Holds every field Plan::Request() reads, so a decoded plan can be turned back into its request.
// A field added to Plan has to be listed here as well, or it is left out of the record.
const base::json::RecordCodec<Plan>& JsonCodec(const Plan*) {
  static const base::json::RecordCodec<Plan> codec("provision.Plan",
                                                   {
                                                       {"PlanID", &Plan::plan_id},
                                                       {"TenantID", &Plan::tenant_id},
                                                       {"GrantID", &Plan::grant_id},
                                                       {"Provider", &Plan::provider},
                                                       {"TargetKind", &Plan::target_kind},
                                                       {"TargetID", &Plan::target_id},
                                                       {"Principal", &Plan::principal},
                                                       {"Role", &Plan::role},
                                                       {"Owner", &Plan::owner},
                                                       {"Mode", &Plan::mode},
                                                       {"SecretRef", &Plan::secret_ref},
                                                       {"Spec", &Plan::spec},
                                                       {"APIVersions", &Plan::api_versions},
                                                       {"Scope", &Plan::scope},
                                                       {"Roster", &Plan::roster},
                                                       {"RosterMore", &Plan::roster_more},
                                                       {"RosterDigest", &Plan::roster_digest},
                                                       {"Steps", &Plan::steps},
                                                       {"Preconditions", &Plan::preconditions},
                                                       {"Refusals", &Plan::refusals},
                                                       {"Notes", &Plan::notes},
                                                   });
  return codec;
}

// Outcome and Confirmed are stored separately because Success() and RevocationConfirmed() need
// both.
const base::json::RecordCodec<Result>& JsonCodec(const Result*) {
  static const base::json::RecordCodec<Result> codec("provision.Result",
                                                     {
                                                         {"PlanID", &Result::plan_id},
                                                         {"GrantID", &Result::grant_id},
                                                         {"Provider", &Result::provider},
                                                         {"TargetKind", &Result::target_kind},
                                                         {"TargetID", &Result::target_id},
                                                         {"Principal", &Result::principal},
                                                         {"Outcome", &Result::outcome},
                                                         {"ProviderRef", &Result::provider_ref},
                                                         {"Detail", &Result::detail},
                                                         {"Steps", &Result::steps},
                                                         {"Confirmed", &Result::confirmed},
                                                     });
  return codec;
}

const base::json::RecordCodec<Inspection>& JsonCodec(const Inspection*) {
  static const base::json::RecordCodec<Inspection> codec(
      "provision.Inspection", {
                                  {"Present", &Inspection::present},
                                  {"ProviderRef", &Inspection::provider_ref},
                                  {"Detail", &Inspection::detail},
                                  {"Others", &Inspection::others},
                              });
  return codec;
}

}  // namespace tevu::provision
