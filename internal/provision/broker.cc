// Broker planning, application, revocation and inspection.
#include "internal/provision/broker.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/provision/internal.h"

namespace tevu::provision {

using base::Error;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;
using namespace internal_provision;  // NOLINT: the package's own helpers

namespace {

// What the adapter declares for one request, resolved afresh by every
// operation; nothing of it is taken from a plan.
struct PlanBasis {
  // These defaults hold only until ResolveBasis fills them in; has_revision stays false for entry
  // scope.
  Scope scope = Scope::kEntry;
  bool has_revision = false;
  Endpoint add;
  Endpoint remove;
};

Error NoAdapter() { return Errorf("%w: no adapter is wired", ErrProviderUnavailable()); }

// Takes the adapter as const, so it can ask for declarations but cannot call Read, Add or Remove.
// A failure here therefore comes before any roster is read.
base::Result<PlanBasis> ResolveBasis(const RosterAPI& api, const GrantRequest& req) {
  auto scope = api.ScopeFor(req);
  if (!scope) return scope.error();
  // Later code treats each scope other than kEntry as a whole-list write, so an unknown value has
  // to stop here.
  if (!ScopeValid(*scope)) {
    return Errorf("%w: adapter %s declares an unknown scope %d for %s", ErrBadRequest(),
                  api.ProviderName(), static_cast<int>(*scope), req.target_kind);
  }
  PlanBasis basis;
  basis.scope = *scope;
  // A token matters only where the whole list is replaced. GuardMutation receives this flag
  // together with the scope.
  if (basis.scope == Scope::kList) basis.has_revision = api.RevisionToken(req);
  auto endpoints = api.Endpoints(req);
  if (!endpoints) return endpoints.error();
  basis.add = endpoints->first;
  basis.remove = endpoints->second;
  return basis;
}

// The principal's entry on a read, and whether that read may be acted on.
struct Holding {
  // Three cases matter to callers: both fields set means a role conflict, an error alone means a
  // partial roster, and neither means the principal is proven absent.
  std::optional<Entry> entry;
  std::optional<Error> err;
};

// A blank role on either side conflicts with nothing, and case is ignored: "owner" against "OWNER"
// agrees, "reader" against "writer" conflicts, and "" against "writer" agrees.
bool RolesConflict(const Entry& e, const GrantRequest& req) {
  const std::string_view have = TrimSpace(e.role);
  const std::string_view want = TrimSpace(req.role);
  return !have.empty() && !want.empty() && !base::text::EqualFold(have, want);
}

Error PartialRosterError(const GrantRequest& req) {
  return Errorf(
      "%w: the provider returned a partial roster for %s, so %s's absence is not established",
      ErrProviderUnavailable(), TargetLabel(req), req.principal);
}

// The one matching rule of application, revocation and inspection: a
// partial list never establishes absence, and a listed principal whose role
// differs is never changed.
Holding HoldsRequested(const Roster& roster, const GrantRequest& req) {
  Holding h;
  h.entry = roster.Holds(req.principal);
  if (!h.entry) {
    // A partial roster spoils only the absent case; an entry that was found counts even when more
    // entries exist.
    if (roster.more) h.err = PartialRosterError(req);
    return h;
  }
  if (RolesConflict(*h.entry, req)) {
    h.err = Errorf("%w: %s already holds access to %s with role %q, not the requested role %q",
                   ErrBadRequest(), req.principal, TargetLabel(req), TrimSpace(h.entry->role),
                   TrimSpace(req.role));
  }
  return h;
}

// Verify steps pass a null call and so keep an empty method and path, which shows that nothing is
// sent for them. Scope and idempotency key are filled in either way.
Step MakeStep(const GrantRequest& req, const PlanBasis& basis, std::string id, std::string verb,
              std::string detail, const Endpoint* call) {
  Step s;
  s.id = std::move(id);
  s.verb = std::move(verb);
  s.object = MembershipObject(req);
  s.detail = std::move(detail);
  if (call != nullptr) {
    s.method = call->method;
    s.path = call->path;
  }
  s.scope = basis.scope;
  s.idempotency_key = IdempotencyKey(req);
  return s;
}

StepResult MakeStepResult(const GrantRequest& req, std::string id, std::string verb, bool performed,
                          std::string detail, std::string provider_ref) {
  return StepResult{std::move(id), std::move(verb),   MembershipObject(req),
                    performed,     std::move(detail), std::move(provider_ref)};
}

// Builds the notes in a fixed order: who else holds access, what kind of call is made, whether the
// read was partial, and last what the adapter adds.
std::vector<std::string> PlanNotes(const Roster& roster, const GrantRequest& req,
                                   const PlanBasis& basis, bool removing,
                                   const std::vector<std::string>& adapter_notes) {
  std::vector<std::string> notes;
  const std::string target = TargetLabel(req);
  const size_t others = roster.Others(req.principal).size();
  const std::string list = OtherPrincipals(roster, req.principal);
  if (!list.empty()) {
    const std::string count =
        others == 1 ? std::string("1 other principal") : Sprintf("%d other principals", others);
    std::string clause;
    // The clause has to match the real write. An entry call touches one name, while a list write
    // resends the others, and on a revocation leaves out the agent's own entry.
    if (basis.scope == Scope::kEntry) {
      clause = "names one entry and changes no other principal's access";
    } else if (removing) {
      clause =
          "writes the whole list, and the union it writes keeps every one of them except the "
          "agent's own entry";
    } else {
      clause = "writes the whole list, and the union it writes keeps every one of them";
    }
    notes.push_back(
        Sprintf("%s already holds access to %s: %s. This plan %s", count, target, list, clause));
  } else {
    notes.push_back(Sprintf(
        "no other principal holds access to %s, so there is nobody else on this list to preserve",
        target));
  }
  if (basis.scope == Scope::kEntry) {
    // The note quotes the call this plan would use: DELETE for a group revocation, POST for a
    // group grant.
    const Endpoint& call = removing ? basis.remove : basis.add;
    notes.push_back(Sprintf(
        "the provider's call for %s names one entry (%s), so it cannot change another principal's "
        "access by construction",
        req.target_kind, call.String()));
  } else {
    notes.push_back(Sprintf(
        "the provider's call for %s writes the WHOLE access list; TEVU carries every entry it read "
        "as a union and makes the write conditional on the revision it read",
        req.target_kind));
  }
  if (roster.more) {
    notes.push_back(Sprintf(
        "the provider holds more than %d entries on %s, so this read is partial and a list-scoped "
        "write is refused",
        200, target));
  }
  for (const std::string& n : adapter_notes) {
    // Adapter text goes through SafeDetail like other provider text, and a note that comes out
    // empty is dropped.
    std::string shown = SafeDetail(n);
    if (!shown.empty()) notes.push_back(std::move(shown));
  }
  return notes;
}

// Adds the step, the membership refusals and the notes to a plan whose
// target was found.
void PlanMembership(const RosterAPI& api, Plan& plan, const Roster& roster, const GrantRequest& req,
                    const PlanBasis& basis) {
  const bool removing = req.ModeOrDefault() == "revoke";
  const std::string target = TargetLabel(req);
  const std::optional<Entry> found = roster.Holds(req.principal);
  // A role conflict ends planning at once, so the plan carries this refusal but no step and no
  // notes.
  if (found && RolesConflict(*found, req)) {
    plan.refusals.push_back(
        {"shared_target",
         SafeDetail(Sprintf("%s already holds access to %s with role %q, not the requested role %q",
                            req.principal, target, TrimSpace(found->role), TrimSpace(req.role)))});
    return;
  }
  if (removing) {
    // Absence on a partial roster is unproven, so a revocation is refused here instead of being
    // planned as nothing to remove. A grant in the same state goes on to the add step and is left
    // to GuardMutation.
    if (!found && roster.more) {
      plan.refusals.push_back(
          {"read_truncated",
           SafeDetail(Sprintf(
               "the provider returned a partial roster for %s, so %s's absence is not established",
               target, req.principal))});
      return;
    }
    if (!found) {
      plan.steps.push_back(
          MakeStep(req, basis, "grant/verify-absent", "verify",
                   Sprintf("%s does not hold access to %s, so there is nothing to remove",
                           req.principal, target),
                   nullptr));
    } else {
      plan.steps.push_back(MakeStep(
          req, basis, "grant/remove", "revoke",
          Sprintf("remove %s's own access to %s; every other entry on the list is left exactly as "
                  "it is",
                  req.principal, target),
          &basis.remove));
    }
  } else if (found) {
    plan.steps.push_back(
        MakeStep(req, basis, "grant/verify-present", "verify",
                 Sprintf("%s already holds access to %s; applying this plan would change nothing",
                         req.principal, target),
                 nullptr));
  } else {
    plan.steps.push_back(MakeStep(
        req, basis, "grant/add", "grant",
        Sprintf("add %s to %s with role %q; every entry already on the list is left exactly as it "
                "is",
                req.principal, target, req.role),
        &basis.add));
  }
  // The guard runs after verify steps too, so one plan can hold both a step and refusals. Apply
  // checks Refused before it reads or writes anything.
  const std::vector<Entry> write = WriteSet(roster, req, removing);
  for (Refusal& r : GuardMutation(basis.scope, basis.has_revision, roster, req, write)) {
    plan.refusals.push_back(std::move(r));
  }
  const std::vector<std::string> adapter_notes = api.Notes(req);
  plan.notes = PlanNotes(roster, req, basis, removing, adapter_notes);
}

// The request's principal on a read made after a confirmed Add.
std::optional<std::string> AddReadBackProblem(const base::Result<Roster>& back,
                                              const GrantRequest& req) {
  // Returns the reason the grant cannot be called confirmed, or nullopt when the read-back lists
  // the principal with a role that does not conflict.
  const std::string target = TargetLabel(req);
  if (!back) {
    return Sprintf(
        "the addition of %s to %s was sent but could not be confirmed: the provider would not "
        "answer a read-back (%s)",
        req.principal, target, back.error().Message());
  }
  const std::optional<Entry> seen = back->Holds(req.principal);
  if (!seen) {
    // Missing from a partial list leaves the question open, while missing from a complete list
    // contradicts the provider's receipt; the two texts keep these apart.
    if (back->more) {
      return Sprintf(
          "the addition of %s to %s was sent but the confirming read is a partial roster, so "
          "presence is not established",
          req.principal, target);
    }
    return Sprintf(
        "the provider reported the addition of %s to %s but does not list it afterwards, so this "
        "is not a grant",
        req.principal, target);
  }
  // RolesConflict lets blank roles pass, so a provider that lists no role still confirms the
  // grant.
  if (RolesConflict(*seen, req)) {
    return Sprintf(
        "the provider lists %s on %s with role %q after the addition, not the requested role %q, "
        "so this is not the grant that was asked for",
        req.principal, target, TrimSpace(seen->role), TrimSpace(req.role));
  }
  return std::nullopt;
}

// `roster` is the read the caller has just made, not the one stored in the plan, and `res` arrives
// with its identifying fields set by StartResult.
base::Result<Result> AddEntry(RosterAPI& api, const Context* ctx, const GrantRequest& req,
                              const PlanBasis& basis, const Roster& roster, Result res) {
  const std::string target = TargetLabel(req);
  Holding h = HoldsRequested(roster, req);
  // Both a role conflict and a partial roster stop the grant here, before anything is sent.
  if (h.err) return *h.err;
  // The roster read is itself the proof, so the result is confirmed without a write. Applying the
  // same plan twice ends here the second time.
  if (h.entry) {
    res.outcome = Outcome::kUnchanged;
    res.confirmed = true;
    res.provider_ref = h.entry->id;
    res.detail = Sprintf("%s already holds access to %s with role %q; nothing was changed",
                         req.principal, target, RoleOf(*h.entry, req));
    res.steps = {MakeStepResult(req, "grant/verify-present", "verify", false, "already satisfied",
                                h.entry->id)};
    return res;
  }
  // The list that GuardMutation checks is the very list passed to Add; build it once and do not
  // change it in between.
  const std::vector<Entry> write = WriteSet(roster, req, false);
  if (auto refusals = GuardMutation(basis.scope, basis.has_revision, roster, req, write);
      !refusals.empty()) {
    return RefusalError(refusals);
  }
  // The list and the revision must come from the same read. If A and B were read at version 5, the
  // write is A, B and the agent under 5; should C arrive and make it 6, a conditional share
  // rejects the write instead of losing C.
  auto receipt = api.Add(ctx, req, write, roster.revision);
  if (!receipt) return WriteError(receipt.error());
  // The result names the principal, while the step below keeps the reference the provider
  // returned.
  res.provider_ref = req.principal;
  res.detail = SafeDetail(Sprintf("granted %s access to %s with role %q: %s", req.principal, target,
                                  req.role, receipt->detail));
  res.steps = {MakeStepResult(req, "grant/add", "grant", true, SafeDetail(receipt->detail),
                              receipt->provider_ref)};
  res.confirmed = receipt->confirmed;
  // A receipt that is not confirmed skips the read-back and ends as kUnconfirmed.
  if (res.confirmed) {
    // A receipt is the provider's word for the write; the grant exists only
    // when a read made after it shows the principal with the role asked for.
    if (auto problem = AddReadBackProblem(api.Read(ctx, req), req)) {
      // The step keeps performed as true because the write was sent. The caller gets an
      // unconfirmed result rather than an error, and so still learns of the write.
      res.confirmed = false;
      res.detail = SafeDetail(*problem);
    }
  }
  res.outcome = res.confirmed ? Outcome::kApplied : Outcome::kUnconfirmed;
  return res;
}

// Serves both Apply in revoke mode and Revoke. It differs from AddEntry in two ways: an unproven
// absence is a result and not an error, and the read-back is made whatever the receipt says.
base::Result<Result> RemoveEntry(RosterAPI& api, const Context* ctx, const GrantRequest& req,
                                 const PlanBasis& basis, const Roster& roster, Result res) {
  const std::string target = TargetLabel(req);
  Holding h = HoldsRequested(roster, req);
  // This test must stay ahead of the plain error check below, which would otherwise turn a partial
  // roster into an error.
  if (!h.entry && h.err) {
    res.outcome = Outcome::kUnconfirmed;
    res.confirmed = false;
    res.detail = SafeDetail(h.err->Message());
    res.steps = {MakeStepResult(req, "grant/verify-absent", "verify", false, res.detail, "")};
    return res;
  }
  // What is left is a role conflict: the principal is listed with another role, and that entry is
  // not removed.
  if (h.err) return *h.err;
  // No entry and no error means a complete list without the principal, so a repeated revocation
  // ends here, confirmed and without a write.
  if (!h.entry) {
    res.outcome = Outcome::kAlreadyGone;
    res.confirmed = true;
    res.detail = Sprintf("%s does not hold access to %s, so there was nothing to remove",
                         req.principal, target);
    res.steps = {MakeStepResult(req, "grant/verify-absent", "verify", false, "already absent", "")};
    return res;
  }
  const Entry existing = *h.entry;
  // Passing true asks for the list without the principal's own entry. The guard sees it before
  // Remove does, as in AddEntry.
  const std::vector<Entry> write = WriteSet(roster, req, true);
  if (auto refusals = GuardMutation(basis.scope, basis.has_revision, roster, req, write);
      !refusals.empty()) {
    return RefusalError(refusals);
  }
  auto receipt = api.Remove(ctx, req, existing, write, roster.revision);
  if (!receipt) return WriteError(receipt.error());
  const std::string receipt_detail = SafeDetail(receipt->detail);
  res.steps = {MakeStepResult(req, "grant/remove", "revoke", true, receipt_detail, existing.id)};
  // The result starts as unconfirmed, and each early return below leaves it so; only the end of
  // the function sets kRevoked. The receipt's own confirmed flag is not consulted.
  res.outcome = Outcome::kUnconfirmed;
  res.confirmed = false;
  auto back = api.Read(ctx, req);
  if (!back) {
    res.detail = SafeDetail(Sprintf(
        "the removal of %s from %s was sent but could not be confirmed: the provider would not "
        "answer a read-back (%s)",
        req.principal, target, back.error().Message()));
    return res;
  }
  // Tested before `more`, because a listed principal disproves the removal even on a partial
  // roster. The role plays no part here.
  if (auto seen = back->Holds(req.principal)) {
    res.provider_ref = seen->id;
    res.detail = SafeDetail(
        Sprintf("the provider still reports %s on %s after the removal, so this is not a "
                "revocation",
                req.principal, target));
    return res;
  }
  if (back->more) {
    res.detail = SafeDetail(
        Sprintf("the removal of %s from %s was sent but the confirming read is a partial roster, "
                "so absence is not established",
                req.principal, target));
    return res;
  }
  // Reached only when a read made after the removal is complete and no longer lists the principal.
  res.outcome = Outcome::kRevoked;
  res.confirmed = true;
  res.provider_ref = existing.id;
  // The receipt's text is added in brackets, or left out entirely when it is empty.
  res.detail =
      SafeDetail(Sprintf("the provider confirmed %s's access to %s is gone%s", req.principal,
                         target, receipt_detail.empty() ? "" : " (" + receipt_detail + ")"));
  return res;
}

// Copies only what identifies the grant; outcome, steps and detail are left to AddEntry or
// RemoveEntry.
Result StartResult(std::string plan_id, const GrantRequest& req) {
  Result res;
  res.plan_id = std::move(plan_id);
  res.grant_id = req.grant_id;
  res.provider = req.provider;
  res.target_kind = req.target_kind;
  res.target_id = req.target_id;
  res.principal = req.principal;
  return res;
}

// The request of a registered grant, validated and checked against the
// adapter.
base::Result<GrantRequest> GrantRequestFor(const RosterAPI& api, const Grant& g) {
  // The request is rebuilt from the stored grant, so it is validated again here. Revoke and
  // Inspect share this path, and neither calls CheckMode.
  auto req = g.Request();
  if (!req) return req.error();
  if (auto v = req->Validate(); !v) return v.error();
  if (auto k = CheckTargetKind(api, *req); !k) return k.error();
  return req;
}

}  // namespace

// Reads the provider but never writes to it. Bad input and failed reads come back as errors, while
// a missing target or a blocked change comes back as a plan that carries refusals.
base::Result<Plan> Broker::Plan(const Context* ctx, const GrantRequest& req) const {
  if (api == nullptr) return NoAdapter();
  if (auto v = req.Validate(); !v) return v.error();
  if (auto k = CheckTargetKind(*api, req); !k) return k.error();
  if (auto m = CheckMode(req); !m) return m.error();
  auto basis = ResolveBasis(*api, req);
  if (!basis) return basis.error();

  Roster roster;
  bool found = true;
  if (auto read = api->Read(ctx, req)) {
    roster = *std::move(read);
  } else if (base::Is(read.error(), ErrNoTarget())) {
    // Only a missing target is turned into a plan; the empty roster above then stands in for the
    // read.
    found = false;
  } else {
    return SafeError(read.error());
  }
  auto digest = roster.Digest();
  if (!digest) return digest.error();

  provision::Plan plan;
  // Revoke derives its id from the same three values, so its result carries the same id as this
  // plan.
  plan.plan_id = PlanIDFor(req.tenant_id, req.grant_id, req.provider);
  plan.tenant_id = req.tenant_id;
  plan.grant_id = req.grant_id;
  plan.provider = req.provider;
  plan.target_kind = req.target_kind;
  plan.target_id = req.target_id;
  plan.principal = req.principal;
  plan.role = req.role;
  plan.owner = req.owner;
  plan.mode = req.ModeOrDefault();
  plan.secret_ref = req.secret_ref;
  plan.spec = CopySpec(req.spec);
  plan.api_versions = api->APIVersions();
  plan.scope = basis->scope;
  // The plan's roster is filled only from a target that was found and has entries.
  if (found && !roster.entries.empty()) plan.roster = roster.entries;
  plan.roster_more = found && roster.more;
  plan.roster_digest = *digest;
  const std::string target = TargetLabel(req);
  plan.preconditions.push_back(
      {"target", target,
       Sprintf("%s must exist in tenant %s and be readable with the credential this run resolves",
               target, req.tenant_id),
       found, true});
  // Only list scope gets this precondition. It is recorded as unmet when the adapter has no token,
  // so the plan shows the reason beside the guard's verdict.
  if (basis->scope == Scope::kList) {
    plan.preconditions.push_back(
        {"api", "revision token",
         Sprintf("%s %s is written whole, so the write must be conditional on a revision the "
                 "provider read",
                 req.target_kind, req.target_id),
         basis->has_revision, true});
  }
  // Stops before PlanMembership, since without a target there are no steps or notes to work out.
  // The preconditions above are already in the plan.
  if (!found) {
    plan.refusals.push_back(
        {"target_not_found",
         Sprintf("%s was not found in tenant %s, so there is nothing to grant on or revoke from",
                 target, req.tenant_id)});
    return plan;
  }
  PlanMembership(*api, plan, roster, req, *basis);
  return plan;
}

// The plan's steps and roster are not replayed: the request is taken from it, and scope, calls and
// roster are resolved again. Entries that others added since planning are thus part of the list
// that is written.
base::Result<Result> Broker::Apply(const Context* ctx, const provision::Plan& plan) const {
  if (api == nullptr) return NoAdapter();
  if (auto v = plan.Validate(); !v) return v.error();
  // A refused plan stops here, before the adapter is asked for anything.
  if (auto r = plan.Refused(); !r) return r.error();
  const GrantRequest req = plan.Request();
  if (auto v = req.Validate(); !v) return v.error();
  if (auto k = CheckTargetKind(*api, req); !k) return k.error();
  if (auto m = CheckMode(req); !m) return m.error();
  auto basis = ResolveBasis(*api, req);
  if (!basis) return basis.error();
  // Both calls must be declared whatever the mode, so a grant is not made through an adapter that
  // has no call to take it back. Revoke asks for the remove call only.
  if (TrimSpace(basis->add.path).empty() || TrimSpace(basis->remove.path).empty()) {
    return Errorf("%w: adapter %s declares no call to %s an entry on %s", ErrBadRequest(),
                  api->ProviderName(), req.ModeOrDefault(), req.target_kind);
  }
  auto roster = api->Read(ctx, req);
  // A missing target is an error at this point, unlike in Plan, where it becomes a refusal.
  if (!roster) return SafeError(roster.error());
  Result res = StartResult(plan.plan_id, req);
  if (req.ModeOrDefault() == "revoke") {
    return RemoveEntry(*api, ctx, req, *basis, *roster, std::move(res));
  }
  return AddEntry(*api, ctx, req, *basis, *roster, std::move(res));
}

// Needs no plan: the stored grant supplies the request, and the removal runs whatever mode that
// request carries.
base::Result<Result> Broker::Revoke(const Context* ctx, const Grant& g) const {
  if (api == nullptr) return NoAdapter();
  auto req = GrantRequestFor(*api, g);
  if (!req) return req.error();
  auto basis = ResolveBasis(*api, *req);
  if (!basis) return basis.error();
  if (TrimSpace(basis->remove.path).empty()) {
    return Errorf("%w: adapter %s declares no call to remove an entry from %s", ErrBadRequest(),
                  api->ProviderName(), req->target_kind);
  }
  auto roster = api->Read(ctx, *req);
  if (!roster) return SafeError(roster.error());
  Result res = StartResult(PlanIDFor(req->tenant_id, req->grant_id, req->provider), *req);
  return RemoveEntry(*api, ctx, *req, *basis, *roster, std::move(res));
}

// Makes one read and no write, so it skips ResolveBasis and works without scope or endpoints.
base::Result<Inspection> Broker::Inspect(const Context* ctx, const Grant& g) const {
  if (api == nullptr) return NoAdapter();
  auto req = GrantRequestFor(*api, g);
  if (!req) return req.error();
  const std::string target = TargetLabel(*req);
  auto roster = api->Read(ctx, *req);
  if (!roster) {
    // A target that is gone is an answer and not a failure: the access is reported as not held,
    // with no other principals.
    if (base::Is(roster.error(), ErrNoTarget())) {
      return Inspection{false, "", Sprintf("%s was not found", target), 0};
    }
    return SafeError(roster.error());
  }
  // On a partial roster this counts only the entries that were returned.
  const auto others = static_cast<int64_t>(roster->Others(req->principal).size());
  Holding h = HoldsRequested(*roster, *req);
  // The entry is looked at before the error, the reverse of AddEntry. If "reader" was granted and
  // "writer" is listed, the access is reported as held with role "writer" and the conflict is not
  // raised.
  if (h.entry) {
    return Inspection{true, h.entry->id,
                      SafeDetail(Sprintf("%s holds access to %s with role %q", req->principal,
                                         target, h.entry->role)),
                      others};
  }
  // Only a partial roster gets here with an error, and it must not be reported as absence.
  if (h.err) return *h.err;
  return Inspection{false, "",
                    SafeDetail(Sprintf("%s does not hold access to %s; %s", req->principal, target,
                                       OtherPrincipals(*roster, req->principal))),
                    others};
}

}  // namespace tevu::provision
