// `lifecycle offboard`: the plan from the onboarding record and the stores it
// is pointed at, and with --apply the revocations, the seal and the stored
// offboarding record.
#include <algorithm>
#include <ostream>

#include "internal/access/access.h"
#include "internal/approval/approval.h"
#include "internal/base/flags/flags.h"
#include "internal/base/fs/fs.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/canonical_path.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/seal.h"
#include "internal/lifecycle/store.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/journal/close.h"
#include "internal/tevuctl/lifecycle/lifecycle.h"
#include "internal/tevuctl/output.h"
#include "internal/tevuctl/person_act.h"
#include "internal/tevuctl/simulate/simulate.h"

namespace tevu::tevuctl::lifecycle {

using base::Result;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

constexpr std::string_view kPrefix = "tevuctl lifecycle offboard:";

// The record of `agent_id`: in `tenant` when one is named, else the one
// record of that id in the whole register.
Result<lifecycle::Record> FindAgent(lifecycle::Store& reg, std::string_view tenant,
                                    std::string_view agent_id) {
  if (!tenant.empty()) return reg.Get(tenant, agent_id);
  Result<std::vector<lifecycle::Record>> all = reg.List();
  if (!all) return all.error();
  std::vector<lifecycle::Record> found;
  for (lifecycle::Record& r : *all) {
    if (r.agent_id == agent_id) found.push_back(std::move(r));
  }
  if (found.empty()) {
    return Errorf(
        "lifecycle: the register holds no agent %q; pass --tenant if it holds one of that id in a "
        "tenant you did not name",
        agent_id);
  }
  if (found.size() > 1) {
    return Errorf("lifecycle: agent %q exists in %d tenants; pass --tenant to say which one",
                  agent_id, found.size());
  }
  return std::move(found.front());
}

// The stores an offboarding's blockers are read from, held open while it
// is judged and, when applied, carried out and sealed: opened for writing,
// their locks keep out a new approval or grant until the offboarding is
// stored; a plan opens them read-only. Closed when dropped.
struct FactSources {
  std::unique_ptr<approval::FileStore> approvals;
  std::unique_ptr<journal::JournalStore> sink;  // the access register's, in memory
  std::unique_ptr<access::AccessStore> access;

  FactSources() = default;
  FactSources(FactSources&&) = default;
  FactSources& operator=(FactSources&&) = default;
  ~FactSources() {
    if (access) (void)access->Close();
    if (approvals) (void)approvals->Close();
  }
};

// Whether `dir` is a directory a writable open can take without making it:
// anything else is opened read-only, whose refusal names it and makes
// nothing.
bool LockableDir(const std::string& dir, fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> info = fs.Stat(dir);
  return info && info->is_dir;
}

// The approval register: a directory that does not exist is an error, never
// a register made empty on the spot.
Result<std::unique_ptr<approval::FileStore>> OpenApprovalFacts(const std::string& dir, bool lock,
                                                               const Io& io) {
  if (lock && LockableDir(dir, io.fs)) {
    return approval::OpenFileStore(dir, approval::Decider{}, &io.clock, io.fs);
  }
  return approval::OpenFileStoreReadOnly(dir, approval::Decider{}, &io.clock, io.fs);
}

// The access register, its evidence sink an in-memory journal, so the read
// can reach no journal on disk; a directory that does not exist is an error.
Result<void> OpenAccessFacts(const std::string& dir, const std::string& bundle, bool lock,
                             const Io& io, FactSources& out) {
  out.sink = journal::NewMemStore();
  access::Options o;
  o.dir = dir;
  o.journal = out.sink.get();
  o.bundle_id = bundle;
  o.clock = &io.clock;
  o.fs = &io.fs;
  o.read_only = !(lock && LockableDir(dir, io.fs));
  Result<std::unique_ptr<access::AccessStore>> st = access::NewFileStore(o);
  if (!st) return st.error();
  out.access = *std::move(st);
  return base::Ok();
}

// The ids of the tenant's pending approvals raised by or for the agent.
Result<std::vector<std::string>> PendingApprovals(approval::FileStore& st, std::string_view tenant,
                                                  std::string_view agent_id) {
  Result<std::vector<types::Approval>> pending = st.ListPending(tenant);
  if (!pending) return pending.error();
  std::vector<std::string> ids;
  for (const types::Approval& a : *pending) {
    if (a.requester == agent_id || a.requester_sponsor == agent_id) ids.push_back(a.approval_id);
  }
  return ids;
}

// The agent's entitlements that the register cannot show to be unusable at
// `now`: every one that is neither revoked nor past its recorded expiry. A
// work-bound grant counts whatever its work says, since no work register is
// read here, and a scheduled grant counts outside its hours, since its next
// window opens it again.
Result<std::vector<lifecycle::EntitlementHeld>> LiveEntitlements(access::AccessStore& st,
                                                                 std::string_view tenant,
                                                                 std::string_view agent_id,
                                                                 base::Time now) {
  Result<std::vector<access::Entitlement>> ents = st.Entitlements(tenant, agent_id, now);
  if (!ents) return ents.error();
  std::vector<lifecycle::EntitlementHeld> out;
  for (const access::Entitlement& e : *ents) {
    if (!e.revoked_at.IsZero() || !e.expires_at.After(now)) continue;
    out.push_back({.entitlement_id = e.request_id,
                   .capability = e.capability,
                   .expires_at = e.expires_at,
                   .source = "access store"});
  }
  return out;
}

// The tenant's pending requests for the agent whose approvals hold a
// granted decision that the request does not list: a grant stopped after
// the approval record took it and before the access register stored it.
// No entitlement stands for it yet, and no approval is pending, but the
// approver's rerun, or the next writer that completes it, still issues it.
Result<std::vector<std::string>> UnstoredGrants(const access::AccessStore& access,
                                                const approval::FileStore& approvals,
                                                std::string_view tenant,
                                                std::string_view agent_id) {
  Result<std::vector<access::Request>> pending = access.Pending(tenant);
  if (!pending) return pending.error();
  std::vector<std::string> ids;
  for (const access::Request& r : *pending) {
    if (!r.CoversActor(agent_id)) continue;
    Result<std::vector<types::Approval>> listed =
        approvals.ForIntent(tenant, access::IntentIDFor(r.request_id));
    if (!listed) return listed.error();
    for (const types::Approval& a : *listed) {
      if (a.state == types::ApprovalState::kGranted &&
          std::find(r.decided_by.begin(), r.decided_by.end(), a.approver) == r.decided_by.end()) {
        ids.push_back(r.request_id);
        break;
      }
    }
  }
  return ids;
}

// The facts of the agent from the stores named, opened into `sources` (for
// writing when `lock`, so that they stay as read until `sources` is
// dropped). A store that cannot be opened or read is an error entry.
lifecycle::Facts OffboardFacts(const std::string& approvals_dir, const std::string& access_dir,
                               const std::string& bundle, std::string_view tenant,
                               std::string_view agent_id, base::Time now, bool lock, const Io& io,
                               FactSources& sources) {
  lifecycle::Facts f;
  if (!approvals_dir.empty()) {
    Result<std::vector<std::string>> ids = base::Error::New("not read");
    Result<std::unique_ptr<approval::FileStore>> st = OpenApprovalFacts(approvals_dir, lock, io);
    if (st) {
      sources.approvals = *std::move(st);
      ids = PendingApprovals(*sources.approvals, tenant, agent_id);
    } else {
      ids = st.error();
    }
    if (ids) {
      for (std::string& id : *ids) f.pending_approvals.push_back(std::move(id));
      f.sources.push_back("approval store " + approvals_dir);
    } else {
      f.errors.push_back(Sprintf("approval store %s: %v", approvals_dir, ids.error().Message()));
    }
  }
  if (!access_dir.empty()) {
    Result<std::vector<lifecycle::EntitlementHeld>> ents = base::Error::New("not read");
    if (Result<void> opened = OpenAccessFacts(access_dir, bundle, lock, io, sources); opened) {
      ents = LiveEntitlements(*sources.access, tenant, agent_id, now);
    } else {
      ents = opened.error();
    }
    if (ents) {
      for (lifecycle::EntitlementHeld& e : *ents) f.entitlements.push_back(std::move(e));
      f.sources.push_back("access store " + access_dir);
    } else {
      f.errors.push_back(Sprintf("access store %s: %v", access_dir, ents.error().Message()));
    }
  }
  if (sources.approvals && sources.access) {
    Result<std::vector<std::string>> unstored =
        UnstoredGrants(*sources.access, *sources.approvals, tenant, agent_id);
    if (unstored) {
      for (std::string& id : *unstored) f.unstored_grants.push_back(std::move(id));
    } else {
      f.errors.push_back(Sprintf("access store %s: %v", access_dir, unstored.error().Message()));
    }
  }
  return f;
}

std::string JoinBlockers(const base::List<std::string>& blockers) {
  std::string out;
  for (size_t i = 0; i < blockers.size(); ++i) {
    if (i > 0) out += "; ";
    out += blockers[i];
  }
  return out;
}

// Refuses a path that does not exist before a store is opened over it, since
// opening would create it empty.
Result<void> MustExist(std::string_view flag, std::string_view path, std::string_view what,
                       fsutil::FileSystem& fs) {
  Result<base::fs::FileInfo> info = fs.Stat(path);
  if (!info) {
    return Errorf(
        "lifecycle: %s %s: %w; a %s that does not exist holds nothing, and revoking against one "
        "made empty now would confirm releases that never happened",
        flag, path, info.error(), what);
  }
  return base::Ok();
}

}  // namespace

std::vector<lifecycle::Revoker*> LifecycleRevokers::List() const {
  std::vector<lifecycle::Revoker*> out;
  if (secret_revoker) out.push_back(secret_revoker.get());
  if (surface_revoker) out.push_back(surface_revoker.get());
  return out;
}

Result<LifecycleRevokers> WireLifecycleRevokers(std::string_view secret_dir,
                                                std::string_view master_key_path,
                                                std::string_view surfaces_path, bool plan_only,
                                                const Io& io) {
  if (!master_key_path.empty() && secret_dir.empty()) {
    return base::Error::New("lifecycle: --master-key was given without --secret-store");
  }
  if (!secret_dir.empty() && master_key_path.empty()) {
    return base::Error::New("lifecycle: --secret-store requires --master-key");
  }
  // Both missing-store checks come before anything is opened, so a refusal
  // leaves no directory or file behind.
  if (!secret_dir.empty()) {
    if (Result<void> ok = MustExist("--secret-store", secret_dir, "custody directory", io.fs);
        !ok) {
      return ok.error();
    }
  }
  if (!surfaces_path.empty()) {
    if (Result<void> ok = MustExist("--surfaces", surfaces_path, "surface register", io.fs); !ok) {
      return ok.error();
    }
  }
  LifecycleRevokers out;
  if (!secret_dir.empty()) {
    Result<std::string> key = secret::LoadMasterKey(master_key_path, io.fs);
    if (!key) return key.error();
    secret::WipeOnExit wipe(*key);
    Result<std::unique_ptr<secret::Custody>> custody =
        secret::NewFileStore(secret_dir, *key, io.fs, {.clock = &io.clock});
    if (!custody) return custody.error();
    // The access log names the tool as the actor of every deletion.
    out.custody = (*custody)->As("tevuctl");
    out.secret_revoker = std::make_unique<lifecycle::SecretRevoker>();
    out.secret_revoker->store = out.custody.get();
  }
  if (!surfaces_path.empty() && plan_only) {
    out.surface_revoker = std::make_unique<lifecycle::SurfaceRevoker>();
  } else if (!surfaces_path.empty()) {
    Result<std::unique_ptr<surface::Registry>> reg =
        surface::NewFileStore(surfaces_path, io.fs, {.clock = &io.clock});
    if (!reg) return reg.error();
    out.surfaces = *std::move(reg);
    out.surface_revoker = std::make_unique<lifecycle::SurfaceRevoker>();
    out.surface_revoker->registry = out.surfaces.get();
  }
  return out;
}

std::string RenderOffboardPlan(const lifecycle::OffboardPlan& plan) {
  std::string out;
  LabelRows row{out, 24};
  row("agent:", plan.agent_id);
  row("tenant:", plan.tenant_id);
  row("manager:", plan.manager);
  row("planned at:", lifecycle::FormatMoment(plan.planned_at));
  if (!plan.operator_id.empty()) row("operator:", plan.operator_id);
  if (plan.forced) row("FORCED:", "yes: " + plan.force_reason);
  if (plan.refused) {
    row("REFUSED:", "the plan revokes nothing until the blockers are cleared or --force is given");
  }
  for (const std::string& note : plan.notes) out += "  note: " + note + "\n";
  out += Sprintf("\nholdings to revoke programmatically (%d)\n", plan.programmatic.size());
  for (const lifecycle::HoldingStep& s : plan.programmatic) {
    out += Sprintf("  REVOKE  %-16s %-28s via %s\n", s.kind, s.locator, s.revoker);
  }
  out += Sprintf("\nholdings a person must release (%d)\n", plan.manual.size());
  for (const lifecycle::HoldingStep& s : plan.manual) {
    out +=
        Sprintf("  MANUAL  %-16s %-28s %s\n", s.kind, s.locator,
                simulate::OneLine(TrimSpace(s.human_action).empty() ? s.reason : s.human_action));
  }
  if (!plan.blockers.empty()) {
    out += Sprintf("\nblockers (%d)\n", plan.blockers.size());
    for (const std::string& b : plan.blockers) out += "  - " + b + "\n";
  }
  out += "\nwhat was read\n";
  if (plan.facts.sources.empty()) {
    out += "  no external store was read; the plan rests on the onboarding record alone\n";
  }
  for (const std::string& s : plan.facts.sources) out += "  read: " + s + "\n";
  for (const std::string& e : plan.facts.errors) out += "  COULD NOT READ: " + e + "\n";
  return out;
}

std::string RenderOffboarding(const lifecycle::Offboarding& off) {
  std::string out;
  LabelRows row{out, 22};
  row("offboarding:", off.offboarding_id);
  row("agent:", off.agent_id);
  row("operator:", off.operator_id);
  row("sealed at:", lifecycle::FormatMoment(off.sealed_at));
  if (off.forced) row("FORCED:", "yes: " + off.force_reason);
  row("counts:",
      Sprintf("%d confirmed revoked, %d UNCONFIRMED", off.confirmed_count, off.unconfirmed_count));
  out += Sprintf("\nconfirmed revoked (%d)\n", off.confirmed.size());
  for (const lifecycle::Confirmation& c : off.confirmed) {
    out += Sprintf("  CONFIRMED  %-16s %-28s %s\n", c.kind, c.locator, c.detail);
  }
  out += Sprintf("\nNOT confirmed (%d)\n", off.unconfirmed.size());
  for (const lifecycle::Confirmation& c : off.unconfirmed) {
    out += Sprintf("  %-16s %-28s %s\n", c.kind, c.locator, c.detail);
  }
  if (!off.blockers.empty()) {
    out += Sprintf("\nblockers overridden by force (%d)\n", off.blockers.size());
    for (const std::string& b : off.blockers) out += "  - " + b + "\n";
  }
  row("plan hash:", off.plan_hash);
  row("record hash:", off.record_hash);
  row("journal record:", off.journal_intent_id.empty()
                             ? std::string("none: this offboarding is sealed by content hash only")
                             : off.journal_intent_id);
  return out;
}

namespace {

// The flags of `lifecycle offboard`.
struct OffboardFlags {
  std::string agent, tenant, store_dir, reason, operator_id, now, approvals_dir, access_dir,
      secret_dir, master_key, surfaces_path, journal_dir, bundle;
  bool apply = false;
  bool force = false;
  bool as_json = false;

  void Bind(base::flags::FlagSet& fs);
};

void OffboardFlags::Bind(base::flags::FlagSet& fs) {
  fs.StringVar(&agent, "agent", "", "agent id to offboard (required)");
  fs.StringVar(&tenant, "tenant", "", "tenant id (default: resolved from the register)");
  fs.StringVar(&store_dir, "store", "", "onboarding register directory (required)");
  fs.BoolVar(&apply, "apply", false, "perform the programmatic revocations and seal the record");
  fs.BoolVar(&force, "force", false,
             "override the refusal when the agent still has a pending approval or an "
             "unexpired entitlement");
  fs.StringVar(&reason, "reason", "", "why the offboarding was forced (recorded)");
  fs.StringVar(&operator_id, "operator", "",
               "operator performing the offboarding (required with --apply)");
  fs.StringVar(&now, "now", "", "evaluate the plan at this RFC3339 instant (default now)");
  fs.StringVar(&approvals_dir, "approvals", "",
               "approval store directory to read pending approvals from");
  fs.StringVar(&access_dir, "access", "", "access store directory to read live entitlements from");
  fs.StringVar(&secret_dir, "secret-store", "", "custody directory holding credentials to revoke");
  fs.StringVar(&master_key, "master-key", "", "custody master key file (with --secret-store)");
  fs.StringVar(&surfaces_path, "surfaces", "",
               "surface register file holding surfaces to deprovision");
  fs.StringVar(&journal_dir, "journal", "", "journal directory for the sealed offboarding record");
  fs.StringVar(&bundle, "bundle", DefaultBundleID(), "policy bundle the sealed record names");
  fs.BoolVar(&as_json, "json", false, "print the plan or the sealed record as JSON");
}

// The instant the plan is evaluated at: --now, or `clock`'s.
Result<base::Time> OffboardNow(std::string_view now_arg, const base::Clock& clock) {
  if (now_arg.empty()) return clock.Now().UTC();
  Result<base::Time> t = base::Parse(base::kRFC3339, now_arg);
  if (!t) return t.error();
  return t->UTC();
}

lifecycle::Options OffboardOptions(const OffboardFlags& f, const lifecycle::Record& rec,
                                   base::Time now, const LifecycleRevokers& revokers) {
  lifecycle::Options opts;
  opts.tenant_id = rec.tenant_id;
  opts.now = now;
  opts.force = f.force;
  opts.force_reason = f.reason;
  opts.operator_id = std::string(TrimSpace(f.operator_id));
  opts.revokers = revokers.List();
  opts.bundle_id = f.bundle;
  return opts;
}

// A dry run: the plan, and exit code 1 when it is refused.
int PrintDryRun(const lifecycle::OffboardPlan& plan, bool as_json, const std::string& prefix,
                Io& io) {
  if (as_json) {
    PrintJSON(io, plan);
  } else {
    io.out << RenderOffboardPlan(plan)
           << "dry run: --apply was not given, so nothing was revoked\n";
  }
  if (int code = FinishOutput(io, prefix); code != 0) return code;
  if (plan.refused) return Fail(io, 1, prefix, "refused: ", JoinBlockers(plan.blockers));
  return 0;
}

// The stored offboarding at `path`, and exit code 1 when a revocation was
// not confirmed.
int PrintOffboarding(const lifecycle::Offboarding& off, const std::string& path, bool as_json,
                     const std::string& prefix, Io& io) {
  if (as_json) {
    PrintJSON(io, off);
  } else {
    io.out << RenderOffboarding(off) << "sealed offboarding record written to " << path << "\n";
  }
  if (int code = FinishOutput(io, prefix); code != 0) return code;
  for (const lifecycle::Confirmation& c : off.unconfirmed) {
    if (c.manual) continue;
    return Fail(io, 1, prefix, c.kind, " ", c.locator, " was not confirmed: ", c.detail);
  }
  return 0;
}

// Whether the stored offboarding `off` already stands for the agent's
// onboarding `rec`: it was made after that onboarding (an agent onboarded
// again since has not been offboarded) and nothing a revoker was to release
// stayed unconfirmed (a rerun then releases what is still held).
bool Stands(const lifecycle::Offboarding& off, const lifecycle::Record& rec) {
  if (off.started_at.Before(rec.onboarded_at)) return false;
  for (const lifecycle::Confirmation& c : off.unconfirmed) {
    if (!c.manual) return false;
  }
  return true;
}

// The applied offboarding: what an earlier writer left staged is put right
// first (with the journal, under its lock), and an offboarding of the agent
// that already stands is answered; otherwise the blockers are judged under
// the locks of the stores they are read from, held until the offboarding is
// stored, the revocations made, and the record sealed in the journal when
// one is named and saved beside the onboarding. A revocation that was not
// confirmed is exit code 1.
int ApplyOffboarding(const OffboardFlags& f, lifecycle::Store& reg, Result<lifecycle::Record> rec,
                     base::Time now, const std::string& prefix, Io& io) {
  const bool sealing = !TrimSpace(f.journal_dir).empty();
  // Only a journal that exists can hold the seal of an onboarding staged
  // and not yet stored; an agent the register does not hold is otherwise
  // refused before anything is opened.
  if (!rec && !(sealing && io.fs.Stat(f.journal_dir))) {
    return Fail(io, 2, prefix, rec.error().Message());
  }
  if (TrimSpace(f.operator_id).empty()) {
    return Fail(io, 2, prefix,
                "--operator is required with --apply; an offboarding nobody signed is not "
                "evidence");
  }
  // A seal that is bound to fail is refused before anything is revoked: the
  // revocations would stand and the offboarding that proves them would not be
  // stored.
  if (sealing && TrimSpace(f.bundle).empty()) {
    return Fail(io, 1, prefix,
                "lifecycle: sealing an offboarding requires the policy bundle in force; a record "
                "that guessed would not say what governed the offboarding");
  }
  // The revokers are wired once the agent is known and before a journal is
  // made, so that a refusal of either leaves nothing behind.
  Result<LifecycleRevokers> revokers = base::Error::New("not wired");
  auto wire = [&] {
    revokers = WireLifecycleRevokers(f.secret_dir, f.master_key, f.surfaces_path, false, io);
    return revokers.has_value();
  };
  if (rec && !wire()) return Fail(io, 2, prefix, revokers.error().Message());
  std::unique_ptr<journal::JournalStore> journal;
  journal::JournalCloser closer(journal);
  std::string canonical;
  if (sealing) {
    Result<std::unique_ptr<journal::JournalStore>> j = journal::NewFileStore(f.journal_dir, io.fs);
    if (!j) return Fail(io, 2, prefix, "open journal: ", j.error().Message());
    journal = *std::move(j);
    Result<std::string> c =
        fsutil::CanonicalPath(f.journal_dir, io.fs, fsutil::DanglingLink::kRefuse);
    if (!c) return Fail(io, 1, prefix, c.error().Message());
    canonical = *std::move(c);
    // What an earlier writer sealed and did not store is put right before
    // the agent is judged: its onboarding may be among it.
    Result<std::vector<lifecycle::Store::Resolved>> resolved =
        reg.ResolvePending(*journal, canonical);
    if (!resolved) return Fail(io, 1, prefix, resolved.error().Message());
    ReportResolved(*resolved, prefix, io);
    if (!rec) {
      rec = FindAgent(reg, TrimSpace(f.tenant), f.agent);
      if (!rec) return Fail(io, 2, prefix, rec.error().Message());
      if (!wire()) return Fail(io, 2, prefix, revokers.error().Message());
    }
  }
  // An offboarding of this agent that stands (this run's own, stored by
  // whichever writer, or one made before) is the answer: it is not carried
  // out and sealed a second time.
  if (Result<lifecycle::Offboarding> done = reg.GetOffboarding(rec->tenant_id, rec->agent_id);
      done && Stands(*done, *rec)) {
    io.err << prefix
           << Sprintf(
                  "agent %s of tenant %s was offboarded already (%s, sealed at %s); that "
                  "offboarding is shown, and nothing was revoked or sealed again\n",
                  rec->agent_id, rec->tenant_id, done->offboarding_id,
                  lifecycle::FormatMoment(done->sealed_at));
    return PrintOffboarding(*done, reg.OffboardingPath(rec->tenant_id, rec->agent_id), f.as_json,
                            prefix, io);
  }
  FactSources sources;
  lifecycle::Facts facts = OffboardFacts(f.approvals_dir, f.access_dir, f.bundle, rec->tenant_id,
                                         rec->agent_id, now, /*lock=*/true, io, sources);
  lifecycle::Options opts = OffboardOptions(f, *rec, now, *revokers);
  Result<lifecycle::OffboardPlan> plan = lifecycle::PlanOffboarding(*rec, opts, facts);
  if (!plan) return Fail(io, 2, prefix, plan.error().Message());
  if (plan->refused) return Fail(io, 1, prefix, "refused: ", JoinBlockers(plan->blockers));
  // The record's file is asked before anything is revoked or sealed.
  if (Result<void> ok = reg.CheckOffboardingTarget(rec->tenant_id, rec->agent_id); !ok) {
    return Fail(io, 1, prefix, ok.error().Message());
  }
  Result<lifecycle::Offboarding> off = lifecycle::Apply(nullptr, *rec, *plan, opts);
  if (!off) return Fail(io, 1, prefix, off.error().Message());
  Result<std::string> path = base::Error::New("not stored");
  if (!sealing) {
    path = reg.SaveOffboarding(*off);
    if (!path) return Fail(io, 1, prefix, path.error().Message());
  } else {
    // Staged, sealed, installed: a stop between any two steps leaves the
    // next writer what it needs to put it right.
    Result<lifecycle::JournalMark> mark =
        lifecycle::MarkJournal(*journal, canonical, rec->tenant_id);
    if (!mark) return Fail(io, 1, prefix, mark.error().Message());
    off->journal_intent_id = off->offboarding_id;
    path = reg.StageOffboarding(*off, *mark);
    if (!path) return Fail(io, 1, prefix, path.error().Message());
    Result<journal::AuditRecord> sealed = lifecycle::SealOffboarding(*journal, f.bundle, *off);
    if (!sealed) {
      if (Result<std::vector<lifecycle::Store::Resolved>> now_resolved =
              reg.ResolvePending(*journal, canonical);
          now_resolved) {
        ReportResolved(*now_resolved, prefix, io);
      }
      return Fail(io, 1, prefix, sealed.error().Message());
    }
    if (Result<void> ok = reg.Install(*path); !ok) return Fail(io, 1, prefix, ok.error().Message());
  }
  return PrintOffboarding(*off, *path, f.as_json, prefix, io);
}

}  // namespace

int CmdLifecycleOffboard(std::span<const std::string> args, Io& io) {
  base::flags::FlagSet fs("tevuctl lifecycle offboard",
                          base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, LifecycleUsageText(), io);
  OffboardFlags f;
  f.Bind(fs);
  if (Result<void> parsed = fs.Parse(args); !parsed) {
    return base::Is(parsed.error(), base::flags::ErrHelp()) ? 0 : 2;
  }
  if (!NoLeftoverArgs(fs, io)) return 2;
  const std::string prefix = std::string(kPrefix) + " ";
  if (TrimSpace(f.agent).empty() || TrimSpace(f.store_dir).empty()) {
    return Fail(io, 2, kPrefix, " --agent and --store are required");
  }

  const StoreFlag kinds[] = {
      {"store", f.store_dir, fsutil::StoreKind::kLifecycle},
      {"approvals", f.approvals_dir, fsutil::StoreKind::kApprovals},
      {"access", f.access_dir, fsutil::StoreKind::kAccess},
      {"secret-store", f.secret_dir, fsutil::StoreKind::kCustody},
      {"surfaces", f.surfaces_path, fsutil::StoreKind::kSurface, true},
      {"journal", f.journal_dir, fsutil::StoreKind::kJournal},
  };
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, prefix, k.error().Message());
  }
  // The offboard command never creates a register.
  if (Result<base::fs::FileInfo> info = io.fs.Stat(f.store_dir); !info) {
    return Fail(io, 2, prefix, info.error().Message());
  }
  Result<lifecycle::Store> reg = lifecycle::OpenStore(f.store_dir, io.fs);
  if (!reg) return Fail(io, 2, prefix, reg.error().Message());
  Result<lifecycle::Record> rec = FindAgent(*reg, TrimSpace(f.tenant), f.agent);
  if (!rec && !f.apply) return Fail(io, 2, prefix, rec.error().Message());
  Result<base::Time> now = OffboardNow(f.now, io.clock);
  if (!now) return Fail(io, 2, prefix, "--now: ", now.error().Message());
  if (f.apply) return ApplyOffboarding(f, *reg, std::move(rec), *now, prefix, io);

  // Wired for a dry run too: the plan says which holdings a revoker takes.
  Result<LifecycleRevokers> revokers =
      WireLifecycleRevokers(f.secret_dir, f.master_key, f.surfaces_path, true, io);
  if (!revokers) return Fail(io, 2, prefix, revokers.error().Message());
  FactSources sources;
  lifecycle::Facts facts = OffboardFacts(f.approvals_dir, f.access_dir, f.bundle, rec->tenant_id,
                                         rec->agent_id, *now, /*lock=*/false, io, sources);
  lifecycle::Options opts = OffboardOptions(f, *rec, *now, *revokers);
  Result<lifecycle::OffboardPlan> plan = lifecycle::PlanOffboarding(*rec, opts, facts);
  if (!plan) return Fail(io, 2, prefix, plan.error().Message());
  return PrintDryRun(*plan, f.as_json, prefix, io);
}

}  // namespace tevu::tevuctl::lifecycle
