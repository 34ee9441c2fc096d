// Rosters, plans and results: the records that pass between the broker, its
// adapters and the command line, and the call set every adapter implements.
//
//   Result<Plan> plan = broker.Plan(ctx, req);
//   std::string digest = *plan->Digest();      // what the operator approves
//   if (auto r = plan->Refused(); !r) { /* Is(r.error(), ErrPlanRefused()) */ }
//
// Records are values; written as JSON their keys are their field names,
// enumerations are numbers and absent lists and mappings are null.
#ifndef TEVU_INTERNAL_PROVISION_PLAN_H_
#define TEVU_INTERNAL_PROVISION_PLAN_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/provision/request.h"
#include "internal/signing/context.h"

namespace tevu::provision {

// The caller's cancellation context, handed to every provider call. A null
// context never ends.
using Context = signing::Context;

// One principal's entry on an access list, as the provider reports it.
struct Entry {
  std::string id;                 // the principal's identifier at the provider
  std::string ref;                // the provider's own id of the entry, when it has one
  base::List<std::string> names;  // further identifiers of the same principal
  std::string role;
  std::string display;

  // The trimmed ref, else the trimmed id: how a provider call addresses it.
  std::string Handle() const;
  // False for a blank principal; otherwise whether the trimmed id, ref or any
  // name equals the trimmed principal under Unicode case folding.
  bool Matches(std::string_view principal) const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// An access list as one read returned it.
struct Roster {
  base::List<Entry> entries;  // in the provider's order
  std::string revision;       // empty when the provider gives none
  bool more = false;          // the read is partial

  // The first entry that matches `principal`, in roster order.
  std::optional<Entry> Holds(std::string_view principal) const;
  // The entries that do not match `principal`, sorted by id (then ref).
  std::vector<Entry> Others(std::string_view principal) const;
  // Every entry's id, untrimmed, ascending.
  std::vector<std::string> IDs() const;
  // Lower-case hex SHA-256 of the canonical {"entries","more","revision"}
  // object, entries sorted by id then role: independent of the read's order.
  [[nodiscard]] base::Result<std::string> Digest() const;
};

// Whether the provider's write call names one entry or writes the whole list.
enum class Scope : int { kEntry = 0, kList = 1 };
std::string String(Scope s);  // "entry", "list", else "unknown(N)"
bool ScopeValid(Scope s);

// Method and path of one provider call, shown in plans.
struct Endpoint {
  std::string method;
  std::string path;
  // "METHOD PATH", or the path alone without a method.
  std::string String() const;
};

// What an adapter's add or remove call returns.
struct Receipt {
  bool confirmed = false;
  std::string provider_ref;
  std::string detail;  // provider text; shown only through SafeDetail
};

struct Precondition {
  std::string kind;  // "target" or "api"
  std::string name;
  std::string detail;
  bool satisfied = false;
  bool required = false;
};

struct Refusal {
  std::string code;
  std::string reason;
};

struct Step {
  std::string id;
  std::string verb;  // "verify", "grant", "revoke"; "replace" refuses the plan
  std::string object;
  std::string detail;
  std::string method;
  std::string path;
  Scope scope = Scope::kEntry;
  std::string idempotency_key;
  bool affects_others = false;  // such a step refuses the plan
};

struct StepResult {
  std::string step_id;
  std::string verb;
  std::string object;
  bool performed = false;
  std::string detail;
  std::string provider_ref;
};

// The read-first plan of one grant or revocation: the document an operator
// approves by its digest.
struct Plan {
  std::string plan_id;
  std::string tenant_id;
  std::string grant_id;
  std::string provider;
  std::string target_kind;
  std::string target_id;
  std::string principal;
  std::string role;
  std::string owner;
  std::string mode;
  types::SecretRef secret_ref;
  Spec spec;
  base::List<std::string> api_versions;
  Scope scope = Scope::kEntry;
  base::List<Entry> roster;
  bool roster_more = false;
  std::string roster_digest;
  base::List<Step> steps;
  base::List<Precondition> preconditions;
  base::List<Refusal> refusals;
  base::List<std::string> notes;

  // The canonical JSON of the whole plan (keys sorted, no white space).
  [[nodiscard]] base::Result<std::string> Canonical() const;
  // SHA-256 of Canonical, 64 lower-case hex digits.
  [[nodiscard]] base::Result<std::string> Digest() const;
  // Identity, kind, mode, scope, refusal codes and step details; failures
  // wrap ErrBadRequest(), a replace plan ErrReplaceRefused().
  [[nodiscard]] base::Result<void> Validate() const;
  // None unless the plan carries a refusal, a "replace" step or a step that
  // affects others; then one error wrapping ErrPlanRefused() and the
  // sentinel of every refusal code.
  [[nodiscard]] base::Result<void> Refused() const;
  // The request the plan was made from (its Spec entries copied).
  GrantRequest Request() const;
  // The mode, "grant" when blank.
  std::string ModeOrDefaultMode() const;
  std::vector<std::string> SpecKeys() const;
  std::optional<std::string> SpecValue(std::string_view key) const;
};

// The seven refusal codes, in order.
const std::vector<std::string>& RefusalCodes();

// A copy of `spec`; nil for a nil or empty spec.
Spec CopySpec(const Spec& spec);

enum class Outcome : int {
  kApplied = 0,
  kUnchanged = 1,
  kRevoked = 2,
  kAlreadyGone = 3,
  kUnconfirmed = 4,
};
std::string String(Outcome o);  // "applied" ... "unconfirmed", else "unknown(N)"
bool OutcomeValid(Outcome o);
const std::vector<Outcome>& Outcomes();

// The outcome of applying or revoking.
struct Result {
  std::string plan_id;
  std::string grant_id;
  std::string provider;
  std::string target_kind;
  std::string target_id;
  std::string principal;
  Outcome outcome = Outcome::kApplied;
  std::string provider_ref;
  std::string detail;
  base::List<StepResult> steps;
  bool confirmed = false;

  // Confirmed, and applied, unchanged, revoked or already gone.
  bool Success() const;
  // Revoked or already gone, and confirmed.
  bool RevocationConfirmed() const;
  // Failures wrap ErrBadRequest().
  [[nodiscard]] base::Result<void> Validate() const;
};

// What an inspection of a registered grant finds now.
struct Inspection {
  bool present = false;
  std::string provider_ref;
  std::string detail;
  int64_t others = 0;
};

// The call set of one provider's access lists. The broker calls one
// implementation from one thread, one call at a time. Every call that can
// fail answers a target kind it does not serve with an error wrapping
// ErrBadRequest(); a read of a target that does not exist fails wrapping
// ErrNoTarget(); a conditional write refused because the list moved fails
// wrapping ErrRosterChanged().
class RosterAPI {
 public:
  virtual ~RosterAPI() = default;
  virtual std::vector<std::string> APIVersions() const = 0;
  // Gives the request's principal its entry. `write` is the list a
  // whole-list write leaves; `revision` the one read just before.
  [[nodiscard]] virtual base::Result<Receipt> Add(const Context* ctx, const GrantRequest& req,
                                                  const std::vector<Entry>& write,
                                                  const std::string& revision) = 0;
  // The add and the remove call for this target; a blank path: no such call.
  [[nodiscard]] virtual base::Result<std::pair<Endpoint, Endpoint>> Endpoints(
      const GrantRequest& req) const = 0;
  virtual std::vector<std::string> Notes(const GrantRequest& req) const = 0;
  virtual std::string ProviderName() const = 0;
  // The whole access list as the provider holds it now.
  [[nodiscard]] virtual base::Result<Roster> Read(const Context* ctx, const GrantRequest& req) = 0;
  // Takes the principal's entry `existing` away.
  [[nodiscard]] virtual base::Result<Receipt> Remove(const Context* ctx, const GrantRequest& req,
                                                     const Entry& existing,
                                                     const std::vector<Entry>& write,
                                                     const std::string& revision) = 0;
  // List scope only: whether a whole-list write can be made conditional.
  virtual bool RevisionToken(const GrantRequest& req) const = 0;
  [[nodiscard]] virtual base::Result<Scope> ScopeFor(const GrantRequest& req) const = 0;
  virtual std::vector<std::string> TargetKinds() const = 0;
};

const base::json::RecordCodec<Entry>& JsonCodec(const Entry*);
const base::json::RecordCodec<Roster>& JsonCodec(const Roster*);
const base::json::RecordCodec<Endpoint>& JsonCodec(const Endpoint*);
const base::json::RecordCodec<Receipt>& JsonCodec(const Receipt*);
const base::json::RecordCodec<Precondition>& JsonCodec(const Precondition*);
const base::json::RecordCodec<Refusal>& JsonCodec(const Refusal*);
const base::json::RecordCodec<Step>& JsonCodec(const Step*);
const base::json::RecordCodec<StepResult>& JsonCodec(const StepResult*);
const base::json::RecordCodec<Plan>& JsonCodec(const Plan*);
const base::json::RecordCodec<Result>& JsonCodec(const Result*);
const base::json::RecordCodec<Inspection>& JsonCodec(const Inspection*);

}  // namespace tevu::provision

#endif  // TEVU_INTERNAL_PROVISION_PLAN_H_
