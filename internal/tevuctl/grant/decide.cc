// A named person's refusal or hand-on of a pending access request:
// `grant deny`, `grant return` and `grant escalate`, and the opening of the
// stores every decision shares (`grant approve` has its own file). The
// approval register is written first; the access register then seals its
// governance record before it appends the request.
#include <optional>
#include <ostream>

#include "internal/access/aware.h"
#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/grant/internal_decide.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::grant {

using base::Result;
using base::text::TrimSpace;

namespace internal_decide {

// Opens and reads everything a decision needs; 0 and the prepared value, or
// the exit code after the message was printed (nothing left open).
int Prepare(const PrepareInputs& in, Prepared& p, Io& io) {
  const std::string prefix = "tevuctl grant " + in.verb + ": ";
  const StoreFlag kinds[] = {
      {"access", in.access_dir, fsutil::StoreKind::kAccess},
      {"approvals", in.approvals_dir, fsutil::StoreKind::kApprovals},
      {"journal", in.journal_dir, fsutil::StoreKind::kJournal},
      {"work-store", in.work_store_dir, fsutil::StoreKind::kWork},
  };
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, prefix, k.error().Message());
  }
  p.now = in.now;
  p.clock = std::make_unique<base::FakeClock>(in.now);
  Result<OperatorRegister> id = LoadOperatorRegister(in.identity_path, in.tenant, io.fs, io.clock);
  if (!id) {
    return Fail(io, 2, prefix, id.error().Message());
  }
  p.identity = *std::move(id);
  if (Result<void> ok = RequireActiveOperator(*p.identity.reg, in.tenant, in.operator_id); !ok) {
    return Fail(io, 1, prefix, ok.error().Message());
  }
  const std::pair<std::string_view, std::string_view> stores[] = {
      {"access", in.access_dir}, {"approvals", in.approvals_dir}, {"journal", in.journal_dir}};
  if (int code = RefuseMissingGrantStores(stores, prefix, io); code != 0) return code;
  Result<std::unique_ptr<approval::FileStore>> ap =
      OpenGrantApprovals(in.approvals_dir, p.identity.lookup.get(), *p.clock, io);
  if (!ap) {
    return Fail(io, 2, prefix, "open the approval record: ", ap.error().Message());
  }
  p.approvals = *std::move(ap);
  p.view = std::make_unique<access::RegisterApprovals>(*p.approvals);
  if (!TrimSpace(in.work_store_dir).empty()) {
    Result<std::unique_ptr<GrantWork>> w = OpenGrantWork(in.work_store_dir, io);
    if (!w) {
      io.err << prefix << w.error().Message() << "\n";
      p.Close();
      return 2;
    }
    p.work = *std::move(w);
  }
  Result<std::unique_ptr<AccessOwningJournal>> st =
      OpenAccessForGrant(in.access_dir, in.journal_dir, in.bundle, p.view.get(),
                         p.work ? p.work->reader() : nullptr, *p.clock, io);
  if (!st) {
    io.err << prefix << st.error().Message() << "\n";
    p.Close();
    return 2;
  }
  p.store = *std::move(st);
  // Every store the decision writes is locked now: the person is judged
  // again from the register as it stands, before anything is written.
  if (int code = JudgeActiveOperator(in.identity_path, in.tenant, in.operator_id, prefix, io);
      code != 0) {
    p.Close();
    return code;
  }
  if (int code =
          SettleUnstoredGrantActs(*p.store, in.access_dir, in.tenant, prefix, io, in.request_id);
      code != 0) {
    p.Close();
    return code;
  }
  Result<access::Request> r = p.store->store().Get(in.tenant, in.request_id);
  if (!r && base::Is(r.error(), access::ErrNotFound())) {
    // A request whose register lost it stands in the journal and keeps its
    // approval pending: a deny ends it, and every other decision says so.
    Result<access::Unheld> unheld = p.store->store().UnheldRequest(in.tenant, in.request_id);
    if (unheld && *unheld != access::Unheld::kNone) {
      if (in.verb == "deny") {
        p.unheld = *unheld;
        return 0;
      }
      io.err << prefix << UnheldRequestText(in.request_id, in.access_dir, *unheld) << "\n";
      p.Close();
      return 1;
    }
  }
  if (!r) {
    io.err << prefix << r.error().Message() << "\n";
    p.Close();
    return 1;
  }
  p.pending = *std::move(r);
  // A pending request whose approval the approval register does not hold
  // (a register put back from before it was raised) can never be decided
  // there; what ends it is named instead of the bare lookup failure.
  if (p.pending.state == access::State::kPending) {
    Result<types::Approval> a = p.approvals->Get(in.tenant, p.pending.approval_id);
    if (!a && base::Is(a.error(), approval::ErrNotFound())) {
      io.err << prefix
             << base::text::Sprintf(
                    "approval %s of request %s is not in --approvals %s, which holds none of it "
                    "(a register put back from before it was raised), so the request cannot be "
                    "decided there; end it with tevuctl grant revoke --request %s and raise it "
                    "again with tevuctl grant request\n",
                    p.pending.approval_id, p.pending.request_id, ShownPath(in.approvals_dir),
                    p.pending.request_id);
      p.Close();
      return 1;
    }
  }
  return 0;
}

// The request read back after an act, printed as JSON or by `text`.
int FinishDecided(Io& io, const std::string& verb, bool as_json, const access::Request& r,
                  base::Time moment) {
  const std::string prefix = "tevuctl grant " + verb + ":";
  if (as_json) return WriteGrantJSON(io, GrantRequestJSON(r, moment), prefix);
  return -1;
}

}  // namespace internal_decide

using internal_decide::FinishDecided;
using internal_decide::Prepare;
using internal_decide::Prepared;
using internal_decide::PrepareInputs;

namespace {

struct DecideFlags {
  std::string *access_dir, *approvals_dir, *journal_dir, *bundle, *tenant, *request_id,
      *operator_id, *identity_path, *work_store_dir, *reason, *now_arg;
  bool* as_json;
};

// Parses the shared flags of deny, return and escalate and fixes the moment;
// -1 to go on, else the exit code.
int ParseDecide(std::string_view verb, std::span<const std::string> args, Io& io,
                base::flags::FlagSet& fs, DecideFlags& f, base::Time& now) {
  const std::string prefix = "tevuctl grant " + std::string(verb) + ":";
  SetFamilyUsage(fs, GrantUsageText(), io);
  f.access_dir = fs.String("access", "", "access-request store directory");
  f.approvals_dir = fs.String("approvals", "", "approval store directory");
  f.journal_dir = fs.String("journal", "", "journal directory");
  f.bundle = fs.String("bundle", DefaultBundleID(), "policy bundle the evidence names");
  f.tenant = fs.String("tenant", "", "tenant");
  f.request_id = fs.String("request", "", "access request id");
  f.operator_id = fs.String("operator", "", "named person deciding");
  f.identity_path = fs.String("identity", "", "operator register file");
  f.work_store_dir =
      fs.String("work-store", "",
                "work register directory (completes a stopped approval of a work-bound request)");
  f.reason = fs.String("reason", "", "reason (required)");
  f.now_arg = fs.String("now", "", "the moment to record (RFC3339)");
  f.as_json = fs.Bool("json", false, "print JSON");
  const std::pair<const char*, const std::string*> required[] = {
      {"-access", f.access_dir},      {"-approvals", f.approvals_dir}, {"-journal", f.journal_dir},
      {"-tenant", f.tenant},          {"-request", f.request_id},      {"-operator", f.operator_id},
      {"-identity", f.identity_path}, {"-reason", f.reason},
  };
  return ParsePersonActFlags(fs, args, required, f.now_arg, prefix, io, now);
}

PrepareInputs DecideInputs(std::string verb, const DecideFlags& f, base::Time now) {
  return PrepareInputs{
      std::move(verb), *f.access_dir,  *f.approvals_dir, *f.journal_dir,    *f.bundle, *f.tenant,
      *f.request_id,   *f.operator_id, *f.identity_path, *f.work_store_dir, now};
}

// The deny of a request the register holds no line of (p.unheld): its
// approval is decided first, as every decision decides it, then the journal
// seals that the request is ended. A request ended already (or retracted)
// has only a pending approval left to decide, and a rerun finds none.
int EndUnheld(Prepared& p, const DecideFlags& f, Io& io) {
  const std::string prefix = "tevuctl grant deny:";
  const std::string& id = *f.request_id;
  Result<std::vector<types::Approval>> listed =
      p.approvals->ForIntent(*f.tenant, access::IntentIDFor(id));
  if (!listed) return Fail(io, 1, prefix, " ", listed.error().Message());
  // The newest pending approval is the one a person still decides; with
  // none pending, the newest one stands for the approval side (a rerun's).
  std::optional<types::Approval> approval;
  for (const types::Approval& a : *listed) {
    if (a.state == types::ApprovalState::kPending) {
      approval = a;
      break;
    }
  }
  if (!approval && !listed->empty()) approval = listed->front();
  if (!approval && p.unheld == access::Unheld::kStanding) {
    return Fail(io, 1, prefix, " access request ", id,
                " was sealed as created, and neither --access ", ShownPath(*f.access_dir),
                " nor --approvals ", ShownPath(*f.approvals_dir),
                " holds anything of it, so there is nothing here to end");
  }
  bool decided_now = false;
  if (approval && (approval->state == types::ApprovalState::kPending ||
                   (p.unheld == access::Unheld::kStanding &&
                    approval->state == types::ApprovalState::kRejected))) {
    decided_now = approval->state == types::ApprovalState::kPending;
    access::AwareApprovals aware(*p.approvals, &p.store->store(), kGrantApprovalTTL, p.clock.get());
    Result<types::Approval> decided =
        aware.Decide(*f.tenant, approval->approval_id, *f.operator_id, false, *f.reason);
    if (!decided) return Fail(io, 1, prefix, " ", decided.error().Message());
    approval = *std::move(decided);
  }
  if (p.unheld == access::Unheld::kStanding) {
    Result<bool> ended = p.store->store().EndUnheldRequest(*f.tenant, id, *approval, *f.operator_id,
                                                           *f.reason, p.now);
    if (!ended) return Fail(io, 1, prefix, " ", ended.error().Message());
  }
  if (*f.as_json) {
    base::json::Value doc = base::json::Value::EmptyObject();
    doc.Set("request_id", base::json::Value::FromString(id));
    doc.Set("approval_id", base::json::Value::FromString(approval ? approval->approval_id : ""));
    doc.Set("approval_state",
            base::json::Value::FromString(approval ? types::String(approval->state) : ""));
    doc.Set("ended", base::json::Value::FromBool(true));
    return WriteGrantJSON(io, doc, prefix);
  }
  if (p.unheld == access::Unheld::kStanding) {
    io.out << "access request " << id << " is ended: approval " << approval->approval_id << " is "
           << types::String(approval->state)
           << ", and the journal seals that no register holds the request\n";
  } else if (decided_now) {
    io.out << "access request " << id << " was ended already (no register holds it); approval "
           << approval->approval_id << " is " << types::String(approval->state) << " now\n";
  } else {
    io.out << "access request " << id
           << " was ended already: no register holds it, and nothing was sealed again\n";
  }
  return FinishOutput(io, prefix + " ");
}

// Deny (`is_return` false) or return for revision.
int CmdGrantRefuse(std::span<const std::string> args, std::string_view verb, bool is_return,
                   Io& io) {
  const std::string prefix = "tevuctl grant " + std::string(verb) + ":";
  base::flags::FlagSet fs("grant " + std::string(verb),
                          base::flags::ErrorHandling::kContinueOnError);
  DecideFlags f;
  base::Time now;
  if (int code = ParseDecide(verb, args, io, fs, f, now); code >= 0) return code;
  Prepared p;
  if (int code = Prepare(DecideInputs(std::string(verb), f, now), p, io); code != 0) return code;
  if (p.unheld != access::Unheld::kNone) return EndUnheld(p, f, io);
  access::AwareApprovals aware(*p.approvals, &p.store->store(), kGrantApprovalTTL, p.clock.get());
  std::string approval_id = GrantLiveApproval(*p.approvals, p.pending);
  Result<types::Approval> decided =
      is_return ? aware.Return(*f.tenant, approval_id, *f.operator_id, *f.reason)
                : aware.Decide(*f.tenant, approval_id, *f.operator_id, false, *f.reason);
  if (!decided) {
    return Fail(io, 1, prefix, " ", decided.error().Message());
  }
  Result<access::Request> after = p.store->store().Get(*f.tenant, *f.request_id);
  if (!after) {
    return Fail(io, 1, prefix, " ", after.error().Message());
  }
  if (int code = FinishDecided(io, std::string(verb), *f.as_json, *after, p.now); code >= 0) {
    return code;
  }
  if (is_return) {
    io.out << "access request " << after->request_id << " is returned for revision by "
           << *f.operator_id << "\n";
  } else {
    io.out << "access request " << after->request_id << " is " << access::String(after->state)
           << "\n";
  }
  return FinishOutput(io, prefix + " ");
}

}  // namespace

int CmdGrantDeny(std::span<const std::string> args, Io& io) {
  return CmdGrantRefuse(args, "deny", false, io);
}

int CmdGrantReturn(std::span<const std::string> args, Io& io) {
  return CmdGrantRefuse(args, "return", true, io);
}

int CmdGrantEscalate(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl grant escalate:";
  base::flags::FlagSet fs("grant escalate", base::flags::ErrorHandling::kContinueOnError);
  DecideFlags f;
  base::Time now;
  if (int code = ParseDecide("escalate", args, io, fs, f, now); code >= 0) return code;
  Prepared p;
  if (int code = Prepare(DecideInputs("escalate", f, now), p, io); code != 0) return code;
  std::optional<types::ActorRef> self = p.identity.directory->Actor(*f.tenant, *f.operator_id);
  if (!self || TrimSpace(self->reports_to).empty()) {
    return Fail(io, 1, kPrefix, " the operator names no person they report to");
  }
  std::string successor(TrimSpace(self->reports_to));
  approval::Escalator& escalator = *p.approvals;
  std::string approval_id = GrantLiveApproval(*p.approvals, p.pending);
  Result<types::Approval> escalated =
      escalator.Escalate(*f.tenant, approval_id, *f.operator_id, successor, *f.reason);
  if (!escalated) {
    return Fail(io, 1, kPrefix, " ", escalated.error().Message());
  }
  if (*f.as_json) {
    base::json::Value doc = base::json::Value::EmptyObject();
    doc.Set("approval_id", base::json::Value::FromString(escalated->approval_id));
    doc.Set("request_id", base::json::Value::FromString(p.pending.request_id));
    doc.Set("state", base::json::Value::FromString(types::String(escalated->state)));
    doc.Set("successor", base::json::Value::FromString(successor));
    return WriteGrantJSON(io, doc, kPrefix);
  }
  io.out << "request " << *f.request_id << " escalated to " << successor
         << "; the ask stays pending\n";
  return FinishOutput(io, std::string(kPrefix) + " ");
}

}  // namespace tevu::tevuctl::grant
