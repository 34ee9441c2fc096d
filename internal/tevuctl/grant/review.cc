// Acts on a decided access request and the listing: `grant review` closes a
// break-glass obligation or re-attests a live standing grant, `grant revoke`
// ends an entitlement at once, `grant list` shows requests and the two review
// queues without writing anything.
#include <ostream>

#include "internal/base/flags/flags.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/tevuctl/args.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/output.h"

namespace tevu::tevuctl::grant {

using base::Result;
using base::text::Sprintf;
using base::text::TrimSpace;
using D = types::AccessDurationNames;

namespace {

// The flags every act on one decided request reads besides its own; `verb`,
// `doing` and `doer` word their help ("revoke", "revoking", "revoker").
struct RequestActFlags {
  // The pointers come from the FlagSet and show only defaults until it has parsed, so read them
  // after OpenRequestAct has returned -1.
  std::string *access_dir, *journal_dir, *bundle, *tenant, *request_id, *operator_id,
      *identity_path, *now_arg;
};

// Must run before OpenRequestAct, which does the parsing. The caller registers its own flags, such
// as -note or -reason, between the two calls, so that one parse sees them all.
RequestActFlags BindRequestAct(base::flags::FlagSet& fs, std::string_view verb,
                               std::string_view doing, std::string_view doer, Io& io) {
  SetFamilyUsage(fs, GrantUsageText(), io);
  RequestActFlags f;
  f.access_dir = fs.String("access", "", "access-request store directory");
  f.journal_dir = fs.String("journal", "", "journal directory for the sealed evidence");
  f.bundle = fs.String("bundle", DefaultBundleID(), "policy bundle the evidence names");
  f.tenant = fs.String("tenant", "", "tenant the request belongs to");
  f.request_id = fs.String("request", "", Sprintf("access request id to %s", verb));
  f.operator_id =
      fs.String("operator", "", Sprintf("the person %s, from the operator register", doing));
  f.identity_path = fs.String(
      "identity", "", Sprintf("operator register file (the %s must be a registered person)", doer));
  f.now_arg = fs.String("now", "", "the moment to record (RFC3339; default now)");
  return f;
}

// Parses `args`, checks the required flags, fixes the instant, checks the
// operator against the register, opens the access register for writing and
// checks the operator again under its lock:
// -1 with `now` and `store` set to go on (the register and its journal close
// when `store` goes), else the exit code, the message written after `prefix`.
int OpenRequestAct(base::flags::FlagSet& fs, std::span<const std::string> args,
                   const RequestActFlags& f, std::string_view prefix, Io& io, base::Time& now,
                   std::unique_ptr<AccessOwningJournal>& store) {
  // The table holds pointers because it is built before parsing; the strings behind them get their
  // values inside the call below. -bundle and -now are left out because each has a default to fall
  // back on.
  const std::pair<const char*, const std::string*> required[] = {
      {"-access", f.access_dir},  {"-journal", f.journal_dir},  {"-tenant", f.tenant},
      {"-request", f.request_id}, {"-operator", f.operator_id}, {"-identity", f.identity_path},
  };
  // Here a negative code means go on and 0 already ends the command, whereas the helpers further
  // down use 0 for go on. The two tests are not interchangeable.
  if (int code = ParsePersonActFlags(fs, args, required, f.now_arg, prefix, io, now); code >= 0) {
    return code;
  }
  // Both paths are checked for the kind of store they name before the operator register is
  // consulted or anything is opened. A mismatch ends with exit code 2.
  const StoreFlag kinds[] = {{"access", *f.access_dir, fsutil::StoreKind::kAccess},
                             {"journal", *f.journal_dir, fsutil::StoreKind::kJournal}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, prefix, " ", k.error().Message());
  }
  // The operator's name is sealed into the journal, so it is a name the operator register
  // vouches for; any active person of the register may review or revoke, whatever else holds.
  const std::string spaced = std::string(prefix) + " ";
  // First of two identical checks. This one turns an unsuitable operator away before the stores
  // are opened for writing; the one after the open is what the act relies on, since the register
  // may change in between.
  if (int refused = JudgeActiveOperator(*f.identity_path, *f.tenant, *f.operator_id, spaced, io);
      refused != 0) {
    return refused;
  }
  const std::pair<std::string_view, std::string_view> stores[] = {{"access", *f.access_dir},
                                                                  {"journal", *f.journal_dir}};
  // Both directories have to pass here before the open below, which is the first step that takes
  // them for writing.
  if (int code = RefuseMissingGrantStores(stores, std::string(prefix) + " ", io); code != 0) {
    return code;
  }
  Result<std::unique_ptr<AccessOwningJournal>> st =
      OpenAccessForGrant(*f.access_dir, *f.journal_dir, *f.bundle, nullptr, nullptr, io.clock, io);
  if (!st) {
    return Fail(io, 2, prefix, " ", st.error().Message());
  }
  // Handed to the caller before the remaining checks, so a refusal below still leaves the store
  // with an owner, and it closes when the caller's pointer goes out of scope.
  store = *std::move(st);
  // Judged again under the locks of the stores the act writes, from the
  // register as it stands now.
  if (int refused = JudgeActiveOperator(*f.identity_path, *f.tenant, *f.operator_id, spaced, io);
      refused != 0) {
    return refused;
  }
  // Needs the open store, and comes before the caller reads or changes its request. A nonzero code
  // stops the command with the request itself not yet acted on.
  if (int code = SettleUnstoredGrantActs(*store, *f.access_dir, *f.tenant, spaced, io); code != 0) {
    return code;
  }
  // Callers test for `code >= 0`, so the go-on value has to stay negative: 0 would be returned as
  // the command's exit code and the act skipped.
  return -1;
}

}  // namespace

// Reads the request, reviews it, then compares the two copies to word the outcome. Failures of
// flags or of opening the stores come back from OpenRequestAct; a failed read or review ends with
// exit code 1.
int CmdGrantReview(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl grant review:";
  base::flags::FlagSet fs("grant review", base::flags::ErrorHandling::kContinueOnError);
  RequestActFlags f = BindRequestAct(fs, "review", "reviewing", "reviewer", io);
  std::string* note =
      fs.String("note", "", "what the review found (recorded with the closure or re-attestation)");
  bool* as_json = fs.Bool("json", false, "print the reviewed request as JSON");
  base::Time now;
  // Lives until the command returns, so the read, the review and the output all happen while the
  // register is held open, and each return path closes it.
  std::unique_ptr<AccessOwningJournal> store;
  if (int code = OpenRequestAct(fs, args, f, kPrefix, io, now, store); code >= 0) return code;
  // This copy must be taken before the review: the sentence printed below depends on the old
  // expiry and on whether a review was required at that time.
  Result<access::Request> before = store->store().Get(*f.tenant, *f.request_id);
  if (!before) {
    return Fail(io, 1, kPrefix, " ", before.error().Message());
  }
  Result<access::Request> after =
      store->store().Review(*f.tenant, *f.request_id, *f.operator_id, *note, now);
  if (!after) {
    return Fail(io, 1, kPrefix, " ", after.error().Message());
  }
  // The review is already recorded by now, so the output form affects only what is printed. JSON
  // replaces both the sentence and the rendered request.
  if (*as_json) return WriteGrantJSON(io, GrantRequestJSON(*after, now), kPrefix);
  // Being a standing grant is not enough; the expiry must also have moved later. A grant that
  // expired on 1 June before the review and expires on 1 September after it is reported as
  // re-attested. If both copies say 1 June, control falls through to the next two cases.
  if (types::OrJustInTime(before->duration) == D::kStanding &&
      after->expires_at.After(before->expires_at)) {
    io.out << "access request " << after->request_id << " re-attested by " << after->reviewed_by
           << " for one more bounded window; it now expires at " << GrantTimeText(after->expires_at)
           << "\n";
  } else if (before->review_required) {
    io.out << "access request " << after->request_id << " reviewed by " << after->reviewed_by
           << "; the post-hoc obligation is closed\n";
  } else {
    io.out << "access request " << after->request_id << " reviewed by " << after->reviewed_by
           << "; it had already lapsed and is not resurrected by the review\n";
  }
  // Rendered against the clock's present moment, while the JSON form above is built with `now`,
  // the instant recorded for the review. The two differ when -now is given.
  RenderGrantRequest(io.out, *after, io.clock.Now().UTC());
  return FinishOutput(io, std::string(kPrefix) + " ");
}

// Follows the same path as CmdGrantReview up to the open store, but needs no earlier copy of the
// request: the result of Revoke carries everything the output uses.
int CmdGrantRevoke(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl grant revoke:";
  base::flags::FlagSet fs("grant revoke", base::flags::ErrorHandling::kContinueOnError);
  RequestActFlags f = BindRequestAct(fs, "revoke", "revoking", "revoker", io);
  std::string* reason = fs.String("reason", "", "the reason recorded with the revocation");
  bool* as_json = fs.Bool("json", false, "print the revoked request as JSON");
  base::Time now;
  std::unique_ptr<AccessOwningJournal> store;
  if (int code = OpenRequestAct(fs, args, f, kPrefix, io, now, store); code >= 0) return code;
  Result<access::Request> revoked =
      store->store().Revoke(*f.tenant, *f.request_id, *f.operator_id, *reason, now);
  if (!revoked) {
    // Only a not-found error gets a second lookup, which can explain why the register does not
    // hold the request. If that lookup fails or answers kNone, the original error is printed
    // instead. Either way the exit code is 1.
    if (base::Is(revoked.error(), access::ErrNotFound())) {
      Result<access::Unheld> unheld = store->store().UnheldRequest(*f.tenant, *f.request_id);
      if (unheld && *unheld != access::Unheld::kNone) {
        return Fail(io, 1, kPrefix, " ", UnheldRequestText(*f.request_id, *f.access_dir, *unheld));
      }
    }
    return Fail(io, 1, kPrefix, " ", revoked.error().Message());
  }
  if (*as_json) return WriteGrantJSON(io, GrantRequestJSON(*revoked, now), kPrefix);
  io.out << "access request " << revoked->request_id << " revoked by " << revoked->revoked_by
         << " at " << GrantTimeText(revoked->revoked_at) << "\n";
  RenderGrantRequest(io.out, *revoked, io.clock.Now().UTC());
  // Tested on the request as it stands after the revocation. Revoking leaves the obligation in
  // place, so the reader is told that `grant review` is still needed.
  if (revoked->ReviewOpen()) {
    io.out << "the post-hoc review obligation is still OPEN: revoking the grant does not close "
              "the review of what was done under it.\n";
  }
  return FinishOutput(io, std::string(kPrefix) + " ");
}

namespace {

// Expects at least one row; CmdGrantList words the empty listing itself. States and review text
// are judged at `moment`, so a listing read at another -now can show other states for the same
// rows.
void PrintGrantRows(std::ostream& out, const std::vector<access::Request>& rows,
                    std::string_view tenant, base::Time moment, bool open_reviews) {
  out << Sprintf("%d request(s) in tenant %s at %s", rows.size(), tenant, GrantTimeText(moment));
  if (open_reviews) {
    // Counted row by row with ReviewOpen instead of reusing the row total, so the number printed
    // rests on each request's own state.
    int64_t open = 0;
    for (const access::Request& r : rows) open += r.ReviewOpen() ? 1 : 0;
    out << Sprintf("; %d unclosed post-hoc review obligation(s)", open);
  }
  out << "\n\n";
  for (const access::Request& r : rows) {
    types::AccessDuration shape = types::OrJustInTime(r.duration);
    out << Sprintf("%s  %-14s %-9s actor %s capability %s\n", r.request_id, shape.text(),
                   access::String(r.StateAt(moment)), r.actor_id, r.capability);
    out << "  granted by " << GrantGrantedBy(r) << "; expires " << GrantExpiryText(r) << "\n";
    // A review window is printed for standing grants alone. The obligation line below depends on
    // `review_required`, not on the shape, so a row may have either line, both or neither.
    if (shape == D::kStanding) {
      out << "  review window " << r.review_ttl.String() << "; review "
          << GrantReviewText(r, moment) << "\n";
    }
    if (r.review_required) {
      out << "  post-hoc review obligation " << GrantObligationText(r) << "\n";
    }
  }
}

}  // namespace

// Takes no journal, operator or identity flags, since it records nothing. Wrong flags and a store
// that cannot be opened end with exit code 2, a failed query with 1, and an empty result is not an
// error.
int CmdGrantList(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl grant list:";
  base::flags::FlagSet fs("grant list", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, GrantUsageText(), io);
  std::string* access_dir = fs.String("access", "", "access-request store directory");
  std::string* bundle =
      fs.String("bundle", DefaultBundleID(), "policy bundle the store is opened under");
  std::string* tenant = fs.String("tenant", "", "tenant to list");
  bool* due = fs.Bool("due", false, "list only standing grants whose review is due");
  bool* open_reviews =
      fs.Bool("open-reviews", false, "list only unclosed post-hoc review obligations");
  // Parsed and defaulted on every run, but read only by the --due query.
  base::Duration* within =
      fs.Duration("within", access::kDefaultReviewLead,
                  "how far ahead of its review date a standing grant is listed by --due");
  std::string* now_arg = fs.String("now", "", "the moment to read at (RFC3339; default now)");
  bool* as_json = fs.Bool("json", false, "print the rows as JSON");
  const std::pair<const char*, const std::string*> required[] = {
      {"-access", access_dir},
      {"-tenant", tenant},
  };
  base::Time moment;
  if (int code = ParsePersonActFlags(fs, args, required, now_arg, kPrefix, io, moment); code >= 0) {
    return code;
  }
  // Checked before the store is touched. Without it the selection below would silently prefer
  // --due, because that is tested first.
  if (*due && *open_reviews) {
    return Fail(io, 2, kPrefix,
                " --due and --open-reviews list two different queues; ask for one of them");
  }
  const StoreFlag kinds[] = {{"access", *access_dir, fsutil::StoreKind::kAccess}};
  if (Result<void> k = CheckStoreFlags(kinds, io.fs); !k) {
    return Fail(io, 2, kPrefix, " ", k.error().Message());
  }
  if (Result<void> dir = RequireStoreDir(*access_dir, "access-request store directory", io.fs);
      !dir) {
    return Fail(io, 2, kPrefix, " ", dir.error().Message());
  }
  Result<std::unique_ptr<AccessOwningJournal>> st = OpenReadOnlyAccess(*access_dir, *bundle, io);
  if (!st) {
    return Fail(io, 2, kPrefix, " ", st.error().Message());
  }
  std::unique_ptr<AccessOwningJournal> store = *std::move(st);
  // One query runs per call. Only ReviewDue is given the moment and the lead; the other two select
  // by tenant alone, and `moment` then matters only for how their rows are shown.
  Result<std::vector<access::Request>> rows =
      *due            ? store->store().ReviewDue(*tenant, moment, *within)
      : *open_reviews ? store->store().OpenObligations(*tenant)
                      : store->store().Requests(*tenant);
  if (!rows) {
    return Fail(io, 1, kPrefix, " ", rows.error().Message());
  }
  // Comes before the empty check, so a script that gets no rows still receives an array and not
  // the sentence meant for people.
  if (*as_json) {
    base::json::Value::Array docs;
    for (const access::Request& r : *rows) docs.push_back(GrantRequestJSON(r, moment));
    return WriteGrantJSON(io, base::json::Value::FromArray(std::move(docs)), kPrefix);
  }
  if (rows->empty()) {
    io.out << "no access request matches in tenant " << *tenant << "\n";
  } else {
    PrintGrantRows(io.out, *rows, *tenant, moment, *open_reviews);
  }
  return FinishOutput(io, std::string(kPrefix) + " ");
}

}  // namespace tevu::tevuctl::grant
