// The rules an approval record keeps: what a raise may carry, what every
// stored line must hold, and which record may follow which. The register runs
// the stored checks and the successor rules on every line it reads, and
// escalation runs the successor rules before it writes, so a register this
// package wrote always reads back.
#include <string>

#include "internal/approval/approval.h"
#include "internal/approval/internal.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/types/action.h"

namespace tevu::approval::internal {
namespace {

using base::Result;
using base::text::Errorf;
using types::ApprovalState;
using types::ApproverClass;

// Serves the functions that return Result<void>. ManagerGrowth returns Result<bool> and so builds
// its failures directly, for the reason given above it.
Result<void> Fail(base::Error e) { return base::Unexpected(std::move(e)); }

// Trims before testing, so a requester of " \t" counts as missing just as "" does.
bool Blank(std::string_view s) { return base::text::TrimSpace(s).empty(); }

// An empty action is accepted, so a record may leave it out; anything else must parse. The raise
// check and the stored check share this test, so an action accepted at raise time is not refused
// for its name when the line is read back.
bool KnownAction(std::string_view action) {
  return action.empty() || types::ParseAction(action).has_value();
}

// Nothing a decision writes may arrive with a raise.
Result<void> RefuseArrivedDecided(const types::Approval& a) {
  // Tested before the other decision fields, so a raise that sets several of them is reported by
  // the approver it names.
  if (!a.approver.empty()) {
    return Fail(Errorf("%w: approval %s arrived naming approver %s, but nobody has decided it",
                       ErrInvalid(), a.approval_id, a.approver));
  }
  // kHuman and kGranted are the values an undecided approval carries, so they have to pass here.
  // Any other kind or authority, or a single filled sponsor or model field, is enough to refuse
  // the raise.
  if (a.approver_kind != ApproverClass::kHuman ||
      a.approver_authority != types::ApprovalAuthority::kGranted || !a.approver_sponsor.empty() ||
      !a.approver_model_provider.empty() || !a.approver_model_family.empty() ||
      !a.approver_model.empty() || !a.approver_model_source.empty()) {
    return Fail(
        Errorf("%w: approval %s arrived naming an approver kind, authority or model, but nobody "
               "has decided it; the store writes those fields at decision time from the directory",
               ErrInvalid(), a.approval_id));
  }
  if (!a.decided_at.IsZero()) {
    return Fail(Errorf("%w: approval %s arrived with a decision time, but nobody has decided it",
                       ErrInvalid(), a.approval_id));
  }
  return base::Ok();
}

// The requester is not among the required fields: a stored line without one passes, although
// ValidateRequest refuses such a raise.
Result<void> ValidateStoredIdentifiers(const types::Approval& a) {
  if (a.approval_id.empty() || a.tenant_id.empty() || a.work_id.empty() || a.intent_id.empty()) {
    return Fail(Errorf("approval %s is missing an identifying field", a.approval_id));
  }
  // A missing time is refused before the two are compared, so the ordering check below works on
  // times that are both set.
  if (a.created_at.IsZero() || a.expires_at.IsZero()) {
    return Fail(Errorf("approval %s has no creation time or no expiry", a.approval_id));
  }
  // The expiry must be strictly later: created and expiring at the same instant fails, and one
  // nanosecond of life passes.
  if (!a.expires_at.After(a.created_at)) {
    return Fail(Errorf("approval %s expires at or before the time it was created", a.approval_id));
  }
  return base::Ok();
}

// Relies on ValidateStored having checked approver_kind first, because whatever is not kAgent
// falls through to the rule for people and services. It runs on undecided records too, which pass
// with a human kind and empty model fields.
Result<void> ValidateStoredApprover(const types::Approval& a) {
  if (a.approver_kind == ApproverClass::kAgent) {
    // All three model fields must be filled and the source must be exactly "registered"; a source
    // of "declared" is refused even when the model itself is complete.
    if (a.approver_model_provider.empty() || a.approver_model_family.empty() ||
        a.approver_model.empty() || a.approver_model_source != "registered") {
      return Fail(
          Errorf("approval %s is an agent approval without a complete registered model "
                 "identity",
                 a.approval_id));
    }
    return base::Ok();
  }
  if (!a.approver_model_provider.empty() || !a.approver_model_family.empty() ||
      !a.approver_model.empty() || !a.approver_model_source.empty() ||
      !a.approver_sponsor.empty()) {
    return Fail(
        Errorf("approval %s is a %s approval carrying an agent's model identity or "
               "manager, which this package never writes",
               a.approval_id, a.approver_kind));
  }
  return base::Ok();
}

// Ties the state to the decision fields: pending and expired carry neither an approver nor a
// decision time, granted and rejected carry both. Half a decision is refused in either group.
Result<void> ValidateStoredDecision(const types::Approval& a) {
  switch (a.state) {
    case ApprovalState::kPending:
    case ApprovalState::kExpired:
      if (!a.approver.empty() || !a.decided_at.IsZero()) {
        return Fail(Errorf("approval %s is %s but carries a decision", a.approval_id, a.state));
      }
      return base::Ok();
    case ApprovalState::kGranted:
    case ApprovalState::kRejected:
      if (a.approver.empty() || a.decided_at.IsZero()) {
        return Fail(Errorf("approval %s is %s without an approver or a decision time",
                           a.approval_id, a.state));
      }
      // Strictly after, so a decision at the very instant of expiry stands and one a nanosecond
      // later does not.
      if (a.decided_at.After(a.expires_at)) {
        return Fail(Errorf("approval %s was decided after it had expired", a.approval_id));
      }
      return base::Ok();
    // kNotRequired ends here along with numbers outside the enum. A raise may arrive with that
    // state, but a stored line may not hold it.
    default:
      return Fail(Errorf("approval %s has unusable state %s", a.approval_id, a.state));
  }
}

// Times are compared as instants through Equal, so a record whose times are expressed in another
// zone still matches. The manager set is left out because it may grow; CheckSuccessor handles it
// separately.
bool SameRaiseFacts(const types::Approval& a, const types::Approval& b) {
  return a.tenant_id == b.tenant_id && a.work_id == b.work_id && a.intent_id == b.intent_id &&
         a.requester == b.requester && a.requester_sponsor == b.requester_sponsor &&
         a.requester_model_provider == b.requester_model_provider &&
         a.requester_model_family == b.requester_model_family &&
         a.requester_model == b.requester_model && a.sponsor == b.sponsor &&
         a.created_at.Equal(b.created_at) && a.expires_at.Equal(b.expires_at);
}

bool SameRaisePayload(const types::Approval& a, const types::Approval& b) {
  return a.payload_hash == b.payload_hash && a.bundle_hash == b.bundle_hash &&
         a.engine_version == b.engine_version && a.action == b.action &&
         a.approval_policy_id == b.approval_policy_id;
}

// Whether `next` grew `before` by deciding persons; an error names how it
// changed otherwise. (Failures are built as Unexpected: a Result<void> would
// convert to a Result<bool> holding false.)
Result<bool> ManagerGrowth(const types::ManagerSet& before, const types::ManagerSet& next) {
  // False means the set is unchanged and is not a failure. Callers test the Result for an error
  // first and then read the bool.
  if (types::Equal(before, next)) return false;
  if (next.size() < before.size())
    return base::Unexpected(base::Error::New("the sealed manager set shrank"));
  // Each earlier entry must survive with the same kind, role and primary flag. Going from {p1, p2}
  // to {p1, p3} keeps the size but fails here, since p2 is not found. Position is not compared.
  for (const types::ManagerEntry& e : before) {
    std::optional<types::ManagerEntry> found = types::Find(next, e.actor_id);
    if (!found || found->kind != e.kind || found->role != e.role || found->primary != e.primary) {
      return base::Unexpected(
          base::Error::New("the sealed manager set was rewritten rather than grown"));
    }
  }
  bool added = false;
  for (const types::ManagerEntry& e : next) {
    // Entries already present were compared in the loop above, so the rule for newcomers applies
    // to new actor ids alone.
    if (types::Find(before, e.actor_id)) continue;
    if (e.kind != types::ActorKind::kHuman || !e.Deciding()) {
      return base::Unexpected(base::Error::New(
          "the sealed manager set grew by a non-deciding or entry that is not a person"));
    }
    added = true;
  }
  // Reached when the sets differ yet no id is new, as when {p1, p2} becomes {p2, p1}.
  if (!added) {
    return base::Unexpected(
        base::Error::New("the sealed manager set changed without adding a deciding person"));
  }
  return true;
}

}  // namespace

// The first failing check decides the message. The approval id is tested first because the later
// messages quote it, and each refusal carries ErrInvalid so that callers can match on it.
Result<void> ValidateRequest(const types::Approval& a) {
  if (a.approval_id.empty()) {
    return Fail(Errorf("%w: an approval requires an approval id", ErrInvalid()));
  }
  if (a.tenant_id.empty()) {
    return Fail(Errorf("%w: approval %s requires a tenant", ErrInvalid(), a.approval_id));
  }
  if (a.work_id.empty()) {
    return Fail(Errorf("%w: approval %s requires a work id", ErrInvalid(), a.approval_id));
  }
  if (a.intent_id.empty()) {
    return Fail(
        Errorf("%w: approval %s names no intent, and an approval that names no intent "
               "authorises nothing",
               ErrInvalid(), a.approval_id));
  }
  if (Blank(a.requester)) {
    return Fail(
        Errorf("%w: approval %s names no requester, and an approval that names no "
               "requester cannot be checked for self-approval",
               ErrInvalid(), a.approval_id));
  }
  if (Result<void> ok = RefuseArrivedDecided(a); !ok) return ok;
  if (!KnownAction(a.action)) {
    return Fail(Errorf("%w: approval %s records an unknown action %q", ErrInvalid(), a.approval_id,
                       a.action));
  }
  // Runs after RefuseArrivedDecided, so a granted raise that also names an approver is reported
  // for the approver and not for its state.
  if (a.state != ApprovalState::kNotRequired && a.state != ApprovalState::kPending) {
    return Fail(Errorf("%w: approval %s arrived already %s", ErrInvalid(), a.approval_id, a.state));
  }
  // A raise without managers is allowed and skips this check. A set that is present is judged
  // together with the requester, so one listing the requester as a manager is refused.
  if (!a.requester_managers.empty()) {
    if (Result<void> ok = types::ValidateSealed(a.requester_managers, a.requester); !ok) {
      return Fail(Errorf("%w: approval %s: %v", ErrInvalid(), a.approval_id, ok.error()));
    }
  }
  if (Result<void> ok = types::Validate(a.requester_managers_source); !ok) {
    return Fail(Errorf("%w: approval %s: %v", ErrInvalid(), a.approval_id, ok.error()));
  }
  return base::Ok();
}

// The order matters: both enum checks come before ValidateStoredApprover, which would otherwise
// take an unknown kind such as 3 for a non-agent and accept it when its model fields are empty.
Result<void> ValidateStored(const types::Approval& a) {
  if (Result<void> ok = ValidateStoredIdentifiers(a); !ok) return ok;
  if (Result<void> ok = types::Validate(a.approver_kind); !ok) {
    return Fail(Errorf("approval %s: %w", a.approval_id, ok.error()));
  }
  if (Result<void> ok = types::Validate(a.approver_authority); !ok) {
    return Fail(Errorf("approval %s: %w", a.approval_id, ok.error()));
  }
  if (Result<void> ok = ValidateStoredApprover(a); !ok) return ok;
  if (!KnownAction(a.action)) {
    return Fail(Errorf("approval %s records an unknown action %q", a.approval_id, a.action));
  }
  return ValidateStoredDecision(a);
}

// Judges `next` only in relation to `before`; whether `next` is well formed by itself is for
// ValidateStored to say.
Result<void> CheckSuccessor(const types::Approval& before, const types::Approval& next) {
  if (!SameRaiseFacts(before, next) || !SameRaisePayload(before, next)) {
    return Fail(
        Errorf("approval %s changed a field that was fixed when it was raised", next.approval_id));
  }
  // The answer is kept for the state check below, where growth is what separates an escalation
  // from a repeated pending record.
  Result<bool> grew = ManagerGrowth(before.requester_managers, next.requester_managers);
  if (!grew) return Fail(Errorf("approval %s: %w", next.approval_id, grew.error()));
  if (before.requester_managers_source != next.requester_managers_source) {
    return Fail(
        Errorf("approval %s changed a field that was fixed when it was raised", next.approval_id));
  }
  // A pending record may be followed by another pending one only if its managers grew. Moving to
  // any other state passes here, and ValidateStored rejects the states a line may not hold.
  if (before.state == ApprovalState::kPending) {
    if (next.state == ApprovalState::kPending && !*grew) {
      return Fail(Errorf("approval %s has two pending records", next.approval_id));
    }
    return base::Ok();
  }
  // Granted, rejected and expired are final: even an identical copy of such a record is refused.
  return Fail(Errorf("approval %s was rewritten after it was %s", next.approval_id, before.state));
}

}  // namespace tevu::approval::internal
