/*
 * Applies a planned directory import to a register so that the journal holds a record of each
 * change before the register file does. ApplyImport checks the options, stages the future rows in
 * memory, revokes the live entitlements of deactivated people, seals the changes and then
 * publishes all rows in one call. If an apply stops between sealing and publishing, the journal is
 * ahead of the register. The next apply finds such seals by comparing the two, and either reuses
 * them as its own evidence or retracts them.
 */
#include "internal/identity/apply.h"

#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/identity/errors.h"
#include "internal/identity/evidence.h"

namespace tevu::identity {

using base::text::Errorf;
using base::text::Join;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Added to the reason in two places, when looking for a reusable seal and when sealing anew; the
// texts must agree or a bootstrap import run again would not find its own seals.
constexpr std::string_view kBootstrapSuffix = "; bootstrap import into an empty register";

// What is settled before anything is written. The staged rows and the operator acts of one apply
// share the one `at`.
struct applyPrep {
  base::Time at;
  std::string operator_id;
  types::Role role;
  bool bootstrap = false;
};

// `actor` points into the plan's lists, so the plan must outlive the changes.
struct importChange {
  std::string verb;
  const PlannedActor* actor;
  std::string reason;
};

// Only checks and looks up, so a refusal here leaves no trace. A dry run still needs an operator
// and a correlation id, but no bundle id, as it seals nothing.
base::Result<applyPrep> prepareApplyImport(const Register& reg, const ApplyOptions& options) {
  applyPrep prep;
  prep.at = (options.clock ? options.clock() : base::SystemClockInstance().Now()).UTC();
  // Trimmed before the emptiness test, so an id of blanks is refused, and the trimmed form is used
  // for the role lookup and the records.
  prep.operator_id = std::string(TrimSpace(options.operator_id));
  if (prep.operator_id.empty()) {
    return Errorf("%w: an import must name the operator applying it", ErrInvalid());
  }
  if (TrimSpace(options.correlation_id).empty()) {
    return Errorf("%w: an import must carry a correlation id", ErrInvalid());
  }
  base::Result<ImportRole> role = ImportOperatorRole(reg, prep.operator_id);
  if (!role) return role.error();
  prep.role = role->role;
  prep.bootstrap = role->bootstrap;
  if (!options.dry_run && TrimSpace(options.bundle_id).empty()) {
    return Errorf("%w: an import must name the policy bundle its records are sealed under",
                  ErrInvalid());
  }
  return prep;
}

std::string PlanSource(const ImportPlan& plan) {
  return plan.source.empty() ? std::string("import") : plan.source;
}

// The register's future actor set: every row copied, then the created and
// updated people, then the deactivated ones, each validated.
base::Result<std::map<std::string, RegisterActor>> stageImportActors(const Register& reg,
                                                                     const ImportPlan& plan,
                                                                     base::Time at) {
  std::map<std::string, RegisterActor> staged;
  for (RegisterActor& row : reg.Actors()) {
    // The key is copied out first because moving the row may empty its actor_id.
    std::string id = row.actor_id;
    staged.emplace(std::move(id), std::move(row));
  }
  // Files the row that validation returns, under that row's id. One invalid row fails the whole
  // staging, and as only this map has changed by then, the register is untouched.
  auto store = [&](const RegisterActor& row) -> base::Result<void> {
    base::Result<RegisterActor> valid = ValidateRegisterActor(row);
    if (!valid) return valid.error();
    staged.insert_or_assign(valid->actor_id, *std::move(valid));
    return base::Ok();
  };
  for (const std::vector<PlannedActor>* list : {&plan.created, &plan.updated}) {
    for (const PlannedActor& p : *list) {
      // An updated person keeps what the directory does not supply (sponsor,
      // scopes, away and successor ..., and reports-to when it names nobody);
      // a created one has none.
      RegisterActor row;
      // Only an updated person already staged starts from the stored row. A created one starts
      // blank even if the id is present, and so does an updated one whose id is not.
      if (auto it = staged.find(p.actor_id); it != staged.end() && list == &plan.updated) {
        row = it->second;
      }
      row.actor_id = p.actor_id;
      row.kind = "human";
      row.subject = p.subject;
      row.email = p.email;
      row.name = p.name;
      row.groups = p.groups;
      row.roles = p.roles;
      row.active = p.active;
      if (!p.reports_to.empty()) row.reports_to = p.reports_to;
      row.source = PlanSource(plan);
      row.updated_at = at;
      if (base::Result<void> ok = store(row); !ok) return ok.error();
    }
  }
  // Runs after the created and updated lists, so a person who is also in one of those still ends
  // inactive. The row keeps its name, email and other fields; an id that is not staged is skipped.
  for (const PlannedActor& p : plan.deactivated) {
    auto it = staged.find(p.actor_id);
    if (it == staged.end()) continue;
    RegisterActor row = it->second;
    row.active = false;
    row.groups = p.groups;
    row.roles = p.roles;
    row.source = PlanSource(plan);
    row.updated_at = at;
    if (base::Result<void> ok = store(row); !ok) return ok.error();
  }
  return staged;
}

// Revoked request ids by actor id.
base::Result<std::map<std::string, std::vector<std::string>>> revokePlannedDeactivations(
    const base::Context* ctx, const Register& reg, const ImportPlan& plan,
    const ApplyOptions& options, base::Time at) {
  std::map<std::string, std::vector<std::string>> revoked;
  for (const PlannedActor& p : plan.deactivated) {
    if (!reg.Actor(p.actor_id)) continue;
    // Asked only once a person the register holds is to be deactivated, so an import without such
    // people works with no revocation wired.
    if (options.entitlements == nullptr) {
      return Errorf(
          "%w: the import deactivates %q and no entitlement revocation is wired; a person whose "
          "authority cannot be withdrawn is not marked gone",
          ErrNotConfigured(), p.actor_id);
    }
    // These revocations happen at once and are not undone if a later step of the apply fails. A
    // second run may therefore find nothing left to revoke, which SameRegistration allows for.
    base::Result<std::vector<std::string>> ids = RevokeLiveEntitlements(
        ctx, *options.entitlements, Sprintf("the import deactivating %q", p.actor_id),
        reg.TenantID(), p.actor_id, options.operator_id,
        "import: " + p.actor_id + " deactivated by the directory import", at);
    if (!ids) return ids.error();
    // People with nothing revoked get no entry, so their reason carries no revoked list.
    if (!ids->empty()) revoked[p.actor_id] = *std::move(ids);
  }
  return revoked;
}

// Lists created, then updated, then deactivated people, which is also the order of the seals and
// intent ids. The reasons must come out the same when the same plan is applied again, because an
// earlier seal is recognised by its text.
std::vector<importChange> stageImportChanges(
    const ImportPlan& plan, const std::map<std::string, std::vector<std::string>>& revoked,
    std::vector<std::string>& revoked_out) {
  std::vector<importChange> changes;
  for (const PlannedActor& p : plan.created) {
    changes.push_back({"create", &p,
                       "create actor " + p.actor_id + " roles=" + types::RolesText(p.roles) +
                           " groups=" + Join(p.groups, ",")});
  }
  for (const PlannedActor& p : plan.updated) {
    changes.push_back({"update", &p, "update actor " + p.actor_id + ": " + Join(p.changes, "; ")});
  }
  for (const PlannedActor& p : plan.deactivated) {
    std::string why = "the directory reports the account inactive";
    // The first change that is not blank becomes the reason: {" ", "left"} gives "left". With
    // none, the general sentence above stands.
    for (const std::string& c : p.changes) {
      if (!TrimSpace(c).empty()) {
        why = std::string(TrimSpace(c));
        break;
      }
    }
    std::string reason = "deactivate actor " + p.actor_id + " (" + why + ")";
    if (auto it = revoked.find(p.actor_id); it != revoked.end()) {
      // SameRegistration looks for "; revoked " right after the rest of the text, so this opening
      // must stay as it is. With r1 and r2 revoked it reads "; revoked 2 live entitlement(s):
      // r1,r2".
      reason += Sprintf("; revoked %d live entitlement(s): %s",
                        static_cast<int64_t>(it->second.size()), Join(it->second, ","));
      revoked_out.insert(revoked_out.end(), it->second.begin(), it->second.end());
    }
    changes.push_back({"deactivate", &p, std::move(reason)});
  }
  return changes;
}

// The journal scan picks registration records by this text, and the acts sealed here carry it as
// their operation. The abort verb tells retractions from changes.
constexpr std::string_view kRegistration = "identity/registration";
constexpr std::string_view kAbortVerb = "abort";

// The text of `reason` after "KEY=" up to the next ";" (the keys before the
// note hold no ';'), or "".
std::string_view ReasonValue(std::string_view reason, std::string_view key) {
  // The leading "; " keeps a key from matching the tail of a longer one, and means a key at the
  // very start is not found. From "verb=update; target=u1; note=x" the key "target" gives "u1".
  const std::string needle = "; " + std::string(key) + "=";
  const size_t at = reason.find(needle);
  if (at == std::string_view::npos) return {};
  // The result is a view into `reason` and lasts only as long as that text.
  std::string_view rest = reason.substr(at + needle.size());
  return rest.substr(0, rest.find(';'));
}

// The note of the retraction of the change sealed as `intent_id`.
std::string RetractionNote(std::string_view verb, std::string_view intent_id) {
  // The wording is also a format: findUnstoredSeals reads the intent id back from between " sealed
  // as " and " never reached". Reworded on one side only, retractions would go unrecognised and
  // the same seal could be retracted again by a later apply.
  return Sprintf(
      "the registration %s sealed as %s never reached the register file, so it did not take "
      "effect and this record retracts it",
      verb, intent_id);
}

// A registration change an earlier apply sealed and then stopped before the
// register file was written: its row is missing, or older than the seal.
struct unstoredSeal {
  journal::AuditRecord record;
  std::string verb;
  std::string target;
  // Set once a change of the current plan claims the seal. That keeps a second change from
  // claiming it and keeps it from being retracted.
  bool reused = false;
};

// Reads one snapshot twice: first for the ids already retracted, then for registration changes the
// register does not show. One pass would not do, as a retraction is written after the seal it
// names.
base::Result<std::vector<unstoredSeal>> findUnstoredSeals(const Register& reg,
                                                          journal::Store* journal) {
  std::vector<unstoredSeal> out;
  base::Result<journal::TenantView> view = journal->Snapshot(reg.TenantID(), 0);
  if (!view) {
    return Errorf("identity: read the journal of tenant %s: %w", reg.TenantID(), view.error());
  }
  constexpr std::string_view kSealedAs = " sealed as ";
  std::set<std::string, std::less<>> retracted;
  for (const journal::AuditRecord& rec : view->records) {
    if (rec.intent.capability.view() != kRegistration || rec.intent.action.view() != kAbortVerb) {
      continue;
    }
    const std::string_view why = rec.decision.reason;
    const size_t from = why.find(kSealedAs);
    const size_t to = why.find(" never reached");
    if (from != std::string_view::npos && to != std::string_view::npos && to > from) {
      retracted.emplace(why.substr(from + kSealedAs.size(), to - from - kSealedAs.size()));
    }
  }
  for (const journal::AuditRecord& rec : view->records) {
    const std::string_view verb = rec.intent.action.view();
    if (rec.intent.capability.view() != kRegistration || verb == kAbortVerb ||
        retracted.contains(rec.intent.intent_id.view())) {
      continue;
    }
    const std::string target(ReasonValue(rec.decision.reason, "target"));
    // Without a target there is no row to compare with, so the record is left alone.
    if (target.empty()) continue;
    std::optional<RegisterActor> row = reg.Actor(target);
    // A row stamped at or after the seal's request time counts as stored. For a seal requested at
    // 10:00, a row of 10:00 passes, while a row of 09:00 or no row at all makes the seal unstored.
    if (row && !row->updated_at.Before(rec.intent.requested_at)) continue;
    out.push_back({rec, std::string(verb), target});
  }
  return out;
}

// Whether `sealed` is the evidence of `act`: the same act apart from its
// correlation and time. A deactivation run again after its revocations were
// made finds nothing left to revoke, so its note may lack the revoked list.
bool SameRegistration(const unstoredSeal& sealed, const OperatorAction& act) {
  // The cheap fields are compared first. The operator must match too, so a seal made by another
  // operator is not taken over.
  if (sealed.reused || sealed.verb != act.verb || sealed.target != act.target_id ||
      sealed.record.intent.actor_id.view() != act.actor_id) {
    return false;
  }
  // A copy is given the sealed correlation id, so that a run under a new one can still produce the
  // sealed text.
  OperatorAction as_sealed = act;
  as_sealed.correlation_id = sealed.record.intent.correlation_id.str();
  const std::string want = as_sealed.ReasonText();
  const std::string_view got = sealed.record.decision.reason;
  // The allowance goes one way: a sealed "... (left); revoked 1 live entitlement(s): r1" matches a
  // rerun's "... (left)", but a rerun that has revoked something does not match a seal without the
  // list.
  return got == want || (act.verb == "deactivate" && got.starts_with(want + "; revoked "));
}

base::Result<void> sealImportChanges(const Register& reg, journal::Store* journal,
                                     const std::vector<importChange>& changes,
                                     const ApplyOptions& options, const applyPrep& prep,
                                     std::vector<std::string>& intent_ids) {
  // A change that an earlier apply of this plan sealed without writing the
  // register is this apply's evidence already; a sealed change that no
  // change of this plan repeats never took effect, and is retracted.
  base::Result<std::vector<unstoredSeal>> unstored = findUnstoredSeals(reg, journal);
  // If the journal cannot be read, nothing is sealed, since it is unknown which changes already
  // have evidence.
  if (!unstored) return unstored.error();
  // The unstored seals by what they register, in journal order, so that a
  // change meets only the seals of its own verb and target.
  std::map<std::pair<std::string_view, std::string_view>, std::vector<unstoredSeal*>> by_change;
  // The keys are views and the values pointers into `unstored`, so that vector must not grow or
  // move while the map is in use.
  for (unstoredSeal& sealed : *unstored) by_change[{sealed.verb, sealed.target}].push_back(&sealed);
  // One slot per change, by the same index; an empty slot means the change needs a seal of its
  // own.
  std::vector<std::string> reused(changes.size());
  for (size_t i = 0; i < changes.size(); ++i) {
    const importChange& c = changes[i];
    auto candidates = by_change.find({c.verb, c.actor->actor_id});
    if (candidates == by_change.end()) continue;
    // Built only for the comparison and never recorded, hence without intent id, correlation id or
    // time.
    const OperatorAction act{
        .tenant_id = reg.TenantID(),
        .actor_id = prep.operator_id,
        .subject = options.operator_subject,
        .role = prep.role,
        .operation = std::string(kRegistration),
        .verb = c.verb,
        .target_id = c.actor->actor_id,
        .reason = prep.bootstrap ? c.reason + std::string(kBootstrapSuffix) : c.reason};
    for (unstoredSeal* sealed : candidates->second) {
      if (SameRegistration(*sealed, act)) {
        sealed->reused = true;
        reused[i] = sealed->record.intent.intent_id.str();
        break;
      }
    }
  }
  // Retractions come before the new seals. If an earlier apply sealed an update of u1 and this
  // plan does not repeat it, that seal is closed here, and a failure to do so stops the import.
  for (const unstoredSeal& sealed : *unstored) {
    if (sealed.reused) continue;
    const OperatorAction abort{
        .intent_id = NewOperatorIntentID("registration-abort", sealed.target, prep.at),
        .tenant_id = reg.TenantID(),
        .actor_id = prep.operator_id,
        .subject = options.operator_subject,
        .role = prep.role,
        .correlation_id = options.correlation_id,
        .operation = std::string(kRegistration),
        .verb = std::string(kAbortVerb),
        .target_id = sealed.target,
        .reason = RetractionNote(sealed.verb, sealed.record.intent.intent_id.view()),
        .at = prep.at};
    base::Result<journal::AuditRecord> retracted =
        RecordOperatorWrite(journal, options.bundle_id, abort);
    if (!retracted) return retracted.error();
  }
  for (size_t i = 0; i < changes.size(); ++i) {
    const importChange& c = changes[i];
    // Reused and new ids go into the one list, so it follows the order of `changes`.
    if (!reused[i].empty()) {
      intent_ids.push_back(reused[i]);
      continue;
    }
    OperatorAction act{
        .intent_id = NewOperatorIntentID("registration-" + c.verb, c.actor->actor_id, prep.at),
        .tenant_id = reg.TenantID(),
        .actor_id = prep.operator_id,
        .subject = options.operator_subject,
        .role = prep.role,
        .correlation_id = options.correlation_id,
        .operation = "identity/registration",
        .verb = c.verb,
        .target_id = c.actor->actor_id,
        .reason = prep.bootstrap ? c.reason + std::string(kBootstrapSuffix) : c.reason,
        .at = prep.at};
    base::Result<journal::AuditRecord> sealed =
        RecordOperatorWrite(journal, options.bundle_id, act);
    // Seals made before this failure stay in the journal, with their ids already in the list. The
    // register is still unwritten, so a later apply finds them as unstored.
    if (!sealed) return sealed.error();
    intent_ids.push_back(sealed->intent.intent_id.str());
  }
  return base::Ok();
}

}  // namespace

// The order of steps matters. Staging comes first so that an invalid row is refused before anyone
// loses an entitlement, revoking comes before sealing so that the records can list what was
// revoked, and sealing comes before publishing so that no row is written without its record.
ApplyOutcome ApplyImport(const base::Context* ctx, Register* reg, const ImportPlan& plan,
                         journal::Store* journal, const ApplyOptions& options) {
  ApplyOutcome out;
  // Hands over `out` with whatever it has gathered, so a late failure still reports the revoked
  // requests and sealed ids. `out` is moved from, so each use must return at once.
  auto fail = [&](base::Error e) {
    out.error = std::move(e);
    return std::move(out);
  };
  if (reg == nullptr) return fail(Errorf("%w: no register to import into", ErrNotConfigured()));
  // A plan with a blank tenant is accepted for whichever register is given.
  if (!TrimSpace(plan.tenant_id).empty() && plan.tenant_id != reg->TenantID()) {
    return fail(Errorf("%w: plan is for tenant %q, register is tenant %q", ErrInvalid(),
                       plan.tenant_id, reg->TenantID()));
  }
  base::Result<applyPrep> prep = prepareApplyImport(*reg, options);
  if (!prep) return fail(prep.error());
  ApplyResult result{.plan = plan, .role = prep->role, .bootstrap = prep->bootstrap};
  // A dry run ends here, before the journal is needed, with the plan and the operator's role but
  // nothing staged or validated row by row.
  if (options.dry_run) return ApplyOutcome{.result = std::move(result)};
  if (journal == nullptr) {
    return fail(Errorf("%w: an import cannot be written without a journal to record it",
                       ErrNotConfigured()));
  }
  out.result = std::move(result);

  // The journal is judged against the register, and the register written,
  // under one hold of the register's lock, taken on a file that still holds
  // what the plan was made against: otherwise a writer that came between
  // would have its sealed changes judged unstored here and retracted, and
  // this apply would seal its own before the write is refused.
  if (base::Result<void> held = reg->HoldFile(); !held) return fail(held.error());
  // Made only after the hold succeeded, so a refused hold is not released, while each return below
  // gives the lock back.
  struct Release {
    Register* reg;
    ~Release() { reg->ReleaseFile(); }
  } release{reg};

  base::Result<std::map<std::string, RegisterActor>> staged =
      stageImportActors(*reg, plan, prep->at);
  if (!staged) return fail(staged.error());
  auto revoked = revokePlannedDeactivations(ctx, *reg, plan, options, prep->at);
  if (!revoked) return fail(revoked.error());
  const std::vector<importChange> changes = stageImportChanges(plan, *revoked, out.result.revoked);
  if (base::Result<void> ok =
          sealImportChanges(*reg, journal, changes, options, *prep, out.result.intent_ids);
      !ok) {
    return fail(
        Errorf("identity: the import was refused because its evidence could not be "
               "sealed: %w",
               ok.error()));
  }
  // On failure the seals remain without their rows, which is the state findUnstoredSeals looks for
  // on the next apply.
  if (base::Result<void> ok = reg->PublishActors(*std::move(staged)); !ok) {
    return fail(
        Errorf("identity: the changes were recorded but the register file was not "
               "written: %w",
               ok.error()));
  }
  // Set nowhere else, so false together with intent ids means sealed but not stored.
  out.result.written = true;
  return out;
}

}  // namespace tevu::identity
