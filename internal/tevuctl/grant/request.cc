// `grant request`: raises an access request for one agent in one of the five
// duration shapes, bound to a new pending approval. It grants nothing.
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/capability/registry_file.h"
#include "internal/directory/directory.h"
#include "internal/ids/ids.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/vocabulary.h"
#include "internal/types/team.h"
#include "internal/types/tier.h"
#include "internal/work/work.h"

namespace tevu::tevuctl::grant {

using base::Result;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// Turns the command's flags into one access request and one pending approval that refer to each
// other. The flags become a request in memory, the capability registration fills its blanks, and
// then the stores are opened, the managers and the team roster are read, and the approval is
// raised before the request is created. That order matters: the checks and the opening of both
// registers come before the first write, and the request needs the id that raising the approval
// returns. Once the stores start to open, each exit passes through one closure that closes them.
constexpr std::string_view kPrefix = "tevuctl grant request:";

// Every member points at a flag value handed out by the FlagSet, so it holds the default until
// Parse has run and the operator's text after that. The struct frees nothing.
struct GrantRequestInputs {
  std::string* access_dir;
  std::string* approvals_dir;
  std::string* journal_dir;
  std::string* bundle;
  std::string* tenant;
  std::string* actor;
  std::string* capability_arg;
  std::string* actions_arg;
  std::string* tier_arg;
  std::string* resource_arg;
  std::string* surface_arg;
  std::string* team_arg;
  std::string* data_class_arg;
  double* budget;
  std::string* work_arg;
  std::string* work_store_dir;
  std::string* justification;
  std::string* duration_arg;
  std::string* ttl_arg;
  int64_t* review_days;
  std::string* registry_path;
  std::string* window_start;
  std::string* window_end;
  std::string* window_timezone;
  std::string* now_arg;
  std::string* identity_path;
  bool* as_json;
};

// Must run before Parse, since it is what makes the flags known. A flag whose help says "required"
// is not enforced here: CmdGrantRequest checks the ones needed by all shapes, and later steps
// check those that depend on the duration or on another flag.
GrantRequestInputs BindRequestFlags(base::flags::FlagSet& fs) {
  GrantRequestInputs in;
  in.access_dir = fs.String("access", "", "access-request store directory");
  in.approvals_dir = fs.String("approvals", "", "approval store directory");
  in.journal_dir = fs.String("journal", "", "journal directory for the sealed evidence");
  in.bundle = fs.String("bundle", DefaultBundleID(), "policy bundle the evidence names");
  in.tenant = fs.String("tenant", "", "tenant the request belongs to");
  in.actor = fs.String("actor", "", "actor the permission is for");
  in.capability_arg = fs.String("capability", "", "capability id, optionally id@version");
  in.actions_arg =
      fs.String("actions", "", "actions, comma-separated (blank = the capability's own)");
  in.tier_arg = fs.String("tier", "", "risk tier R0..R4 (blank = the registered tier)");
  in.resource_arg = fs.String("resource", "", "resource id (blank = the registered one)");
  in.surface_arg = fs.String("surface", "", "work-surface id recorded on the request");
  in.team_arg = fs.String("team", "",
                          "agent team id: freeze the roster and issue one entitlement per member");
  in.data_class_arg = fs.String("data-class", "", "data class (blank = the registered one)");
  in.budget = fs.Float64("budget", 0, "per-action budget cap in USD (0 = none)");
  in.work_arg = fs.String("work", "", "unit of work the request belongs to");
  in.work_store_dir =
      fs.String("work-store", "", "work register directory (required for duration work_bound)");
  in.justification =
      fs.String("justification", "", "why the permission is needed (shown to the approver)");
  in.duration_arg =
      fs.String("duration", "", "just_in_time|standing|scheduled_window|work_bound|break_glass");
  in.ttl_arg = fs.String("ttl", "", "how long the grant lasts (required except for standing)");
  // Zero stands for "not given" and is handed on as it is to ResolveGrantShape.
  in.review_days =
      fs.Int("review-days", 0, "standing review window in days (default 90, at most 365)");
  in.registry_path = fs.String(
      "registry", "",
      "capability registry file (REQUIRED for standing: the just-in-time ceiling it must be "
      "narrower than)");
  in.window_start = fs.String("window-start", "", "scheduled window start, HH:MM (inclusive)");
  in.window_end = fs.String("window-end", "", "scheduled window end, HH:MM (exclusive)");
  in.window_timezone =
      fs.String("window-timezone", "", "scheduled window IANA timezone, e.g. Europe/Berlin");
  in.now_arg = fs.String("now", "", "the moment to record (RFC3339; default now)");
  in.identity_path = fs.String(
      "identity", "", "operator register that seals the actor's managers onto the raised approval");
  in.as_json = fs.Bool("json", false, "print the created request as JSON");
  return in;
}

// The request keeps the capability exactly as typed, version included; capability_id and pin are
// its two halves, kept apart for the lookup in the registry.
struct BuiltRequest {
  access::Request request;
  GrantRequestShape shape;
  std::string capability_id;
  std::string pin;
};

// Works from the flags alone and opens no store or registry, so the caller can treat any error as
// a usage error. It stops at the first bad value, with the duration shape checked before the rest.
// Blank optional flags leave their fields at the default for ApplyGrantRegistry to fill.
Result<BuiltRequest> BuildGrantRequest(const GrantRequestInputs& in) {
  access::Window window{std::string(TrimSpace(*in.window_start)),
                        std::string(TrimSpace(*in.window_end)),
                        std::string(TrimSpace(*in.window_timezone))};
  Result<GrantRequestShape> shape =
      ResolveGrantShape(*in.duration_arg, *in.ttl_arg, *in.review_days, window,
                        kGrantMaxStandingDays, kGrantMaxBreakGlassTTL);
  if (!shape) return shape.error();
  BuiltRequest out;
  out.shape = *shape;
  access::Request& r = out.request;
  // A fresh id on each run: repeating the same command raises a second request rather than finding
  // the first.
  r.request_id = ids::New("acc");
  r.tenant_id = std::string(TrimSpace(*in.tenant));
  r.actor_id = std::string(TrimSpace(*in.actor));
  r.capability = std::string(TrimSpace(*in.capability_arg));
  r.resource_id = std::string(TrimSpace(*in.resource_arg));
  r.surface_resource_id = std::string(TrimSpace(*in.surface_arg));
  r.team_id = std::string(TrimSpace(*in.team_arg));
  r.work_id = std::string(TrimSpace(*in.work_arg));
  r.justification = std::string(TrimSpace(*in.justification));
  r.budget_usd = *in.budget;
  r.ttl = shape->ttl;
  r.duration = shape->shape;
  r.review_ttl = shape->review_ttl;
  r.window = shape->window;
  // An empty list is a meaningful result here: it tells ApplyGrantRegistry to take the
  // capability's own actions, and CmdGrantRequest refuses the request if the list is still empty
  // after that.
  if (!in.actions_arg->empty()) {
    base::List<std::string> pieces = SplitList(*in.actions_arg);
    Result<base::List<types::Action>> actions = capability::ParseActions(pieces);
    if (!actions) return actions.error();
    r.actions = *std::move(actions);
  }
  if (!in.tier_arg->empty()) {
    Result<types::RiskTier> tier = ParseTierFlag(TrimSpace(*in.tier_arg));
    if (!tier) return tier.error();
    r.tier = *tier;
  }
  if (!in.data_class_arg->empty()) {
    Result<types::DataClassification> dc =
        capability::ParseDataClass(TrimSpace(*in.data_class_arg));
    if (!dc) return dc.error();
    r.data_class = *dc;
  }
  size_t at = r.capability.find('@');
  out.capability_id = at == std::string::npos ? r.capability : r.capability.substr(0, at);
  out.pin = at == std::string::npos ? std::string() : r.capability.substr(at + 1);
  return out;
}

// Fills what the operator left blank from the registration and holds a
// standing request to the just-in-time ceiling; 0 or the exit code.
int ApplyGrantRegistry(BuiltRequest& b, const GrantRequestInputs& in, Io& io) {
  access::Request& r = b.request;
  // Without a registry the blanks stay blank and the other shapes pass through. Only a standing
  // request is refused, because its ceiling comes from the registration.
  if (TrimSpace(*in.registry_path).empty()) {
    if (types::OrJustInTime(r.duration) == types::AccessDurationNames::kStanding) {
      return Fail(io, 2, kPrefix,
                  " --registry is required for duration standing: a standing grant must be "
                  "strictly narrower than what just-in-time access could grant on demand, and "
                  "without the capability registration that ceiling cannot be computed");
    }
    return 0;
  }
  // A registry file that cannot be loaded is a usage error, exit code 2. A capability whose
  // ceiling cannot be worked out, or a standing request that is too wide, ends with exit code 1.
  Result<capability::FileRegistry> reg =
      capability::RegistryFromFile(TrimSpace(*in.registry_path), io.fs);
  if (!reg) {
    return Fail(io, 2, kPrefix, " ", reg.error().Message());
  }
  Result<GrantCeiling> ceiling = GrantJITCeiling(*reg->registry, b.capability_id, b.pin);
  if (!ceiling) {
    return Fail(io, 1, kPrefix, " ", ceiling.error().Message());
  }
  const types::Capability& cap = ceiling->capability;
  // Only what the operator left blank is taken from the registration; a value given on the command
  // line stays.
  if (r.actions.empty()) {
    r.actions = base::List<types::Action>(cap.EffectiveActions());
  }
  // Tier and data class are tested through the flag text, because the field itself does not show
  // whether its value was chosen or is just the default. Actions and resource can be tested on the
  // request, where empty means blank.
  if (in.tier_arg->empty()) r.tier = cap.risk_tier;
  if (r.resource_id.empty()) r.resource_id = cap.resource_id;
  if (in.data_class_arg->empty()) r.data_class = cap.data_class;
  // Has to follow the filling above, so that the comparison sees the final request. With a blank
  // --tier, for example, it is the capability's registered tier that is held against the ceiling.
  if (types::OrJustInTime(r.duration) == types::AccessDurationNames::kStanding) {
    if (Result<void> ok = access::NarrowerThanJIT(r, ceiling->ceiling); !ok) {
      return Fail(io, 1, kPrefix, " ", ok.error().Message());
    }
  }
  return 0;
}

// Freezes the roster of the request's team onto it.
Result<void> GrantApplyTeam(std::string_view identity_path, std::string_view tenant,
                            std::string_view actor_id, access::Request& r, const Io& io) {
  // A request without a team needs no operator register, so this comes before the check for
  // --identity.
  if (r.team_id.empty()) return base::Ok();
  if (TrimSpace(identity_path).empty()) {
    return base::Error::New(
        "--identity is required with --team: the roster is read from the operator register");
  }
  Result<OperatorRegister> id = LoadOperatorRegister(identity_path, tenant, io.fs, io.clock);
  if (!id) return id.error();
  // Borrowed from `id`, which owns the directory and must stay in scope for as long as the roster
  // is used.
  const directory::TeamRegistry* roster = id->directory.get();
  std::optional<types::AgentTeam> team = roster->Team(tenant, r.team_id);
  if (!team) return Errorf("team %q is not in tenant %q", r.team_id, tenant);
  // Either role is enough: the request is refused only when the actor neither may raise for the
  // team nor is its manager.
  if (!team->MayRaiseForTeam(actor_id) && actor_id != team->manager_id) {
    return Errorf(
        "actor %q may not ask for team %q; only the named lead (or the team manager) may raise a "
        "team-wide grant",
        actor_id, r.team_id);
  }
  // The id is taken over as the register holds it, together with the members. The caller passes
  // tenant and actor as views into this same request, so this function must not assign those two
  // fields while it still uses the views.
  r.team_id = team->team_id;
  r.team_members = team->member_ids;
  return base::Ok();
}

// A register directory that does not exist yet is made by the first
// request; one mistyped would hold none of the tenant's requests, and the
// next reconciliation would then be refused against it. When the journal
// already holds requests of the tenant, sealed against a register, whose
// approvals are in --approvals, that register exists elsewhere: the request
// is refused before any directory is made. 0 to go on, else the exit code
// after the message. Stores that cannot be read here are left to the open,
// which reports them.
int RefuseNewRegisterOfSealedRequests(const GrantRequestInputs& in, std::string_view tenant,
                                      const base::Clock& clock, Io& io) {
  // The check goes on only when the access directory is absent while the journal and approvals
  // directories are both there. An existing access register is not being created, and without the
  // other two there is nothing to compare.
  if (RequireStoreDir(*in.access_dir, "store directory", io.fs) ||
      !RequireStoreDir(*in.journal_dir, "store directory", io.fs) ||
      !RequireStoreDir(*in.approvals_dir, "store directory", io.fs)) {
    return 0;
  }
  // Both stores are opened read-only, since this is a look ahead of the real opens. A failure
  // returns 0 here, which means "go on", not "found nothing".
  Result<std::unique_ptr<journal::JournalStore>> j =
      journal::NewFileStoreReadOnly(*in.journal_dir, io.fs);
  if (!j) return 0;
  Result<std::unique_ptr<approval::FileStore>> ap =
      approval::OpenFileStoreReadOnly(*in.approvals_dir, approval::Decider{}, &clock, io.fs);
  if (!ap) {
    (void)(*j)->Close();
    return 0;
  }
  access::RegisterApprovals view(**ap);
  Result<std::string> sealed = access::RequestSealedAgainstARegister(**j, view, tenant);
  (void)(*ap)->Close();
  (void)(*j)->Close();
  // An empty id means that the journal holds no such request, so a first register may be made.
  // Otherwise the id found is named in the message, to help the operator find the right directory.
  if (!sealed || sealed->empty()) return 0;
  return Fail(io, 2, kPrefix, " --access ", ShownPath(*in.access_dir),
              " does not exist, and the journal holds request ", ShownValue(*sealed),
              " of this tenant sealed against an access register that does; nothing was "
              "created or sealed");
}

}  // namespace

// Exit code 0 means the approval and the request are both recorded and the output was written.
// Flags, stores and the operator register that cannot be used give 2; a refusal by the registry
// ceiling, a missing work item, or a failure to raise the approval or create the request gives 1.
int CmdGrantRequest(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("grant request", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, GrantUsageText(), io);
  GrantRequestInputs in = BindRequestFlags(fs);
  // Asking for help also arrives as a parse error, but it counts as success.
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  // The work id is needed for every shape, while the work store is not in this list because only a
  // work-bound request opens it.
  const std::pair<const char*, const std::string*> required[] = {
      {"-access", in.access_dir},
      {"-approvals", in.approvals_dir},
      {"-journal", in.journal_dir},
      {"-tenant", in.tenant},
      {"-actor", in.actor},
      {"-capability", in.capability_arg},
      {"-justification", in.justification},
      {"-work", in.work_arg},
  };
  if (const char* missing = MissingFlag(required)) {
    return Fail(io, 2, kPrefix, " ", missing, " is required");
  }
  const StoreFlag stores[] = {
      {"access", *in.access_dir, fsutil::StoreKind::kAccess},
      {"approvals", *in.approvals_dir, fsutil::StoreKind::kApprovals},
      {"journal", *in.journal_dir, fsutil::StoreKind::kJournal},
      {"work-store", *in.work_store_dir, fsutil::StoreKind::kWork},
  };
  if (Result<void> kinds = CheckStoreFlags(stores, io.fs); !kinds) {
    return Fail(io, 2, kPrefix, " ", kinds.error().Message());
  }
  Result<base::Time> now = ActInstant(*in.now_arg, io.clock);
  if (!now) {
    return Fail(io, 2, kPrefix, " ", now.error().Message());
  }
  // The moment is fixed once and shared by the approval and access registers, so the records of
  // one request do not drift apart by the time spent between the steps. With --now it is the
  // operator's instant instead of the current one.
  base::FakeClock clock(*now);
  Result<BuiltRequest> built = BuildGrantRequest(in);
  if (!built) {
    return Fail(io, 2, kPrefix, " ", built.error().Message());
  }
  access::Request& r = built->request;

  std::unique_ptr<GrantWork> work;
  // For the other shapes `work` stays null, and the access register is later opened with a null
  // work reader.
  if (built->shape.shape == types::AccessDurationNames::kWorkBound) {
    Result<std::unique_ptr<GrantWork>> w = OpenGrantWork(*in.work_store_dir, io);
    if (!w) {
      return Fail(io, 2, kPrefix, " ", w.error().Message());
    }
    work = *std::move(w);
    // The grant ends with this work; one the register does not hold is
    // refused before an approval is raised for it.
    if (Result<types::Work> item = work->reader()->Get(r.tenant_id, r.work_id); !item) {
      (void)work->Close();
      // Tells "the register could not be read" (2) from "the register was read and has no such
      // work" (1). The closure that closes everything does not exist yet, so the work register is
      // closed by hand on this path.
      if (!base::Is(item.error(), work::ErrNotFound())) {
        return Fail(io, 2, kPrefix, " read the work register: ", item.error().Message());
      }
      return Fail(io, 1, kPrefix, " work ", ShownValue(r.work_id), " of tenant ",
                  ShownValue(r.tenant_id), " is not in the work store ",
                  ShownPath(TrimSpace(*in.work_store_dir)),
                  "; a work-bound grant ends with its work, so the work must exist first");
    }
  }
  // Closes what was opened, in the reverse order of opening.
  std::unique_ptr<approval::FileStore> approvals;
  std::unique_ptr<AccessOwningJournal> store;
  // Captures by reference and tests each pointer, so it closes whatever is open at the moment of
  // the call, and it returns the code unchanged. Every return below must go through it. The access
  // register goes first, because it was opened over the approvals view and the work reader.
  auto finish = [&](int code) {
    if (store) (void)store->Close();
    if (approvals) (void)approvals->Close();
    if (work) (void)work->Close();
    return code;
  };

  if (int code = ApplyGrantRegistry(*built, in, io); code != 0) return finish(code);
  // Reached with an empty list when no registry supplied the actions. It stands ahead of the store
  // opens, so a request refused here touches neither register.
  if (r.actions.empty()) {
    return finish(
        Fail(io, 2, kPrefix,
             " --actions is required when no --registry is given, because a request that names "
             "no action authorises nothing and no person can review it"));
  }

  // Must stay ahead of the two opens below: once the access directory has been made, the check
  // would find it present and let the request through.
  if (int code = RefuseNewRegisterOfSealedRequests(in, r.tenant_id, clock, io); code != 0) {
    return finish(code);
  }
  Result<std::unique_ptr<approval::FileStore>> ap =
      OpenGrantApprovals(*in.approvals_dir, nullptr, clock, io);
  if (!ap) {
    return finish(Fail(io, 2, kPrefix, " open the approval record: ", ap.error().Message()));
  }
  approvals = *std::move(ap);
  // Every store this request writes is opened, and its writer lock taken,
  // before the first of them is written: a store another writer holds then
  // refuses the request while the approval register is still untouched.
  access::RegisterApprovals view(*approvals);
  Result<std::unique_ptr<AccessOwningJournal>> st =
      OpenAccessForGrant(*in.access_dir, *in.journal_dir, *in.bundle, &view,
                         work ? work->reader() : nullptr, clock, io);
  if (!st) {
    return finish(Fail(io, 2, kPrefix, " ", st.error().Message()));
  }
  store = *std::move(st);
  // The managers go onto the approval, not onto the request. They are read before anything is
  // raised, so an unusable operator register leaves no approval behind.
  Result<std::pair<types::ManagerSet, types::ManagerSource>> managers =
      GrantRequesterManagers(*in.identity_path, r.tenant_id, r.actor_id, io);
  if (!managers) {
    return finish(Fail(io, 2, kPrefix, " ", managers.error().Message()));
  }
  // Changes the request, so it has to come before the digest taken below; otherwise the approval
  // would be bound to a request without its roster.
  if (Result<void> ok = GrantApplyTeam(*in.identity_path, r.tenant_id, r.actor_id, r, io); !ok) {
    return finish(Fail(io, 2, kPrefix, " ", ok.error().Message()));
  }
  types::Approval pending;
  pending.tenant_id = r.tenant_id;
  pending.work_id = r.work_id;
  // Derived from the request id, which ties the approval to this request before the request itself
  // is stored.
  pending.intent_id = access::IntentIDFor(r.request_id);
  pending.requester = r.actor_id;
  // The digest fixes what the approver decides on. Registry defaults and the team roster are
  // already in the request by now; a step that changes the request's contents belongs above this
  // line.
  pending.payload_hash = access::ShownDigest(r);
  pending.requester_managers = managers->first;
  pending.requester_managers_source = managers->second;
  // Runs with both registers open and before the new approval is raised; a non-zero code ends the
  // command without adding one.
  if (int code = SettleUnstoredGrantActs(*store, *in.access_dir, r.tenant_id,
                                         std::string(kPrefix) + " ", io);
      code != 0) {
    return finish(code);
  }
  Result<types::Approval> raised = approvals->Request(std::move(pending), kGrantApprovalTTL);
  if (!raised) {
    return finish(Fail(io, 1, kPrefix, " raise the approval: ", raised.error().Message()));
  }
  // The id exists only once the approval is raised, which is why the request is created second. It
  // is the one field set after the digest was taken.
  r.approval_id = raised->approval_id;

  // From here on the output uses `created`, the request as the register returned it, rather than
  // the local `r`.
  Result<access::Request> created = store->store().Create(r);
  if (!created) {
    return finish(Fail(io, 1, kPrefix, " ", created.error().Message()));
  }
  // Both lines stand even when a head file behind them could not be
  // replaced; the operator is told, since the register's head then lags
  // until the next write to it.
  auto report_heads = [&] {
    // A lagging head is a warning only: it goes to the error stream, so the JSON on the output
    // stays parseable, and the exit code does not change. The two registers are reported
    // separately, as either can lag alone.
    if (Result<void> ok = approvals->HeadCommitted(); !ok) {
      io.err << kPrefix << " approval " << created->approval_id
             << " is durable but the approval register's head commitment could not be updated; "
                "the next write to the register brings it forward: "
             << ok.error().Message() << "\n";
    }
    if (Result<void> ok = store->store().HeadCommitted(); !ok) {
      io.err << kPrefix << " access request " << created->request_id
             << " is durable but the access register's head commitment could not be updated; "
                "the next write to the register brings it forward: "
             << ok.error().Message() << "\n";
    }
  };
  // The output is judged at the real time, not at --now. A request recorded with a past --now
  // therefore shows the state it has today.
  base::Time real_now = io.clock.Now().UTC();
  if (*in.as_json) {
    // The code is kept while the heads are reported, because report_heads asks the open stores and
    // so must run before finish closes them.
    int code = WriteGrantJSON(io, GrantRequestJSON(*created, real_now), kPrefix);
    report_heads();
    return finish(code);
  }
  io.out << "access request " << created->request_id << " created, pending approval "
         << created->approval_id << "\n";
  RenderGrantRequest(io.out, *created, real_now);
  io.out << "nothing is granted yet: the entitlement is issued only from the decision the "
            "approval record holds (tevuctl grant approve).\n";
  report_heads();
  // A failure to write the text shows up only in the exit code; the approval and the request are
  // already recorded.
  return finish(FinishOutput(io, std::string(kPrefix) + " "));
}

}  // namespace tevu::tevuctl::grant
