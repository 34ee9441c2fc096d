// A named person's approval of a pending access request, optionally
// narrowing the grant: `grant approve`. The approval register is written
// first; the access register then seals its governance record before it
// appends the request.
#include <cmath>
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
using base::text::Errorf;
using base::text::TrimSpace;
using internal_decide::FinishDecided;
using internal_decide::Prepare;
using internal_decide::Prepared;
using internal_decide::PrepareInputs;

namespace {

// 106751 days make 9,223,286,400,000,000,000 ns, just under the signed 64-bit limit of
// 9,223,372,036,854,775,807; one day more would pass it.
constexpr int64_t kMaxReviewDays = 106751;  // the most whole days a signed 64-bit ns count holds
// The int64_t factor makes the last multiplication 64-bit; the product, 86,400,000,000,000, would
// not fit a 32-bit int.
constexpr int64_t kDayNanos = 24 * 3600 * int64_t{1000000000};

// Whether the approval now stands decided, so that a failure reported with
// it happened after the person's decision was recorded.
bool DecisionRecorded(const approval::Store& approvals, std::string_view tenant,
                      std::string_view approval_id) {
  Result<types::Approval> a = approvals.Get(tenant, approval_id);
  // An approval that cannot be read counts as not recorded. Any state but pending counts as
  // decided, including one left by an earlier run, so a true result does not prove that this call
  // made the decision.
  return a && a->state != types::ApprovalState::kPending;
}

// Checks only what the flags can show by themselves: nothing here knows the ask, so a value longer
// than the ask still passes. A blank ttl, 0 review days and a 0 budget are what the flags hold
// when not given.
Result<access::GrantOverride> GrantOverrideFromFlags(std::string_view ttl_raw, int64_t review_days,
                                                     double budget) {
  access::GrantOverride g;
  if (std::string_view t = TrimSpace(ttl_raw); !t.empty()) {
    Result<base::Duration> d = base::ParseDuration(t);
    if (!d) {
      return base::Error::New("--ttl must be a duration such as 2h30m: " + d.error().Message());
    }
    // The flag is a string, so a given 0s can be told from an absent flag and is refused, where 0
    // for the other two flags reads as not given.
    if (d->Nanoseconds() <= 0) {
      return base::Error::New("--ttl must be positive when shortening a grant");
    }
    g.ttl = *d;
  }
  if (review_days < 0) return base::Error::New("--review-days cannot be negative");
  // Must come before the multiplication below, which would otherwise overflow a signed integer.
  if (review_days > kMaxReviewDays) {
    return Errorf("--review-days cannot exceed %d", kMaxReviewDays);
  }
  // NaN compares false with everything, so the sign test alone would let it through; isfinite
  // stops it and positive infinity.
  if (budget < 0 || !std::isfinite(budget)) {
    return base::Error::New("--budget must be a positive amount when shortening a grant");
  }
  // For example, 7 days become 604,800,000,000,000 ns.
  g.review_ttl = base::Duration::FromNanos(review_days * kDayNanos);
  // Negative zero passes the check above, as it is not less than 0, and is stored here as plain 0.
  g.budget_usd = budget > 0 ? budget : 0;
  return g;
}
}  // namespace

int CmdGrantApprove(std::span<const std::string> args, Io& io) {
  constexpr std::string_view kPrefix = "tevuctl grant approve:";
  base::flags::FlagSet fs("grant approve", base::flags::ErrorHandling::kContinueOnError);
  SetFamilyUsage(fs, GrantUsageText(), io);
  std::string* access_dir = fs.String("access", "", "access-request store directory");
  std::string* approvals_dir = fs.String("approvals", "", "approval store directory");
  std::string* journal_dir = fs.String("journal", "", "journal directory for the sealed evidence");
  std::string* bundle = fs.String("bundle", DefaultBundleID(), "policy bundle the evidence names");
  std::string* tenant = fs.String("tenant", "", "tenant the request belongs to");
  std::string* request_id = fs.String("request", "", "access request id to approve");
  std::string* operator_id =
      fs.String("operator", "", "the person approving, from the operator register");
  std::string* identity_path = fs.String(
      "identity", "", "operator register file (the approver must be a registered person)");
  std::string* work_store_dir = fs.String(
      "work-store", "", "work register directory (required to approve a work-bound request)");
  std::string* reason = fs.String("reason", "", "the reason recorded with the decision");
  std::string* ttl_grant =
      fs.String("ttl", "", "shorten the granted ttl; must be shorter than the ask");
  int64_t* review_grant = fs.Int(
      "review-days", 0, "shorten the granted standing review window; must be shorter than the ask");
  double* budget_grant =
      fs.Float64("budget", 0, "shorten the granted per-action budget; must be lower than the ask");
  std::string* now_arg = fs.String("now", "", "the moment to record (RFC3339; default now)");
  bool* as_json = fs.Bool("json", false, "print the decided request as JSON");
  const std::pair<const char*, const std::string*> required[] = {
      {"-access", access_dir},      {"-approvals", approvals_dir}, {"-journal", journal_dir},
      {"-tenant", tenant},          {"-request", request_id},      {"-operator", operator_id},
      {"-identity", identity_path},
  };
  base::Time now;
  // A negative code means go on, so 0 also ends the command here; Prepare below instead uses 0 for
  // go on.
  if (int code = ParsePersonActFlags(fs, args, required, now_arg, kPrefix, io, now); code >= 0) {
    return code;
  }
  Prepared p;
  PrepareInputs pin{"approve",   *access_dir,  *approvals_dir, *journal_dir,    *bundle, *tenant,
                    *request_id, *operator_id, *identity_path, *work_store_dir, now};
  if (int code = Prepare(pin, p, io); code != 0) return code;

  // The duration is known only once Prepare has loaded the request, so the flag cannot be in the
  // required list. The check stays ahead of DecideGrant so that no decision is recorded for a
  // grant that cannot be issued properly.
  if (types::OrJustInTime(p.pending.duration) == types::AccessDurationNames::kWorkBound &&
      p.work == nullptr) {
    return Fail(io, 2, kPrefix, " --work-store is required: request ", p.pending.request_id,
                " is bound to work ", p.pending.work_id,
                ", and approving it without reading that work would issue a grant that reads as "
                "already ended");
  }
  // Also read before DecideGrant: a malformed override exits with 2 while the approval is still
  // undecided.
  Result<access::GrantOverride> grant =
      GrantOverrideFromFlags(*ttl_grant, *review_grant, *budget_grant);
  if (!grant) {
    return Fail(io, 2, kPrefix, " ", grant.error().Message());
  }
  // Built on the stores and clock that p holds, so p has to outlive it.
  access::AwareApprovals aware(*p.approvals, &p.store->store(), kGrantApprovalTTL, p.clock.get());
  std::string approval_id = GrantLiveApproval(*p.approvals, p.pending);
  Result<types::Approval> decided =
      aware.DecideGrant(*tenant, approval_id, *operator_id, true, *reason, *grant);
  // The error alone does not tell which side of the decision it fell on, so the approval is read
  // again under the same id. A rerun for a request revoked since its approval, for instance, takes
  // the first branch and prints the error without calling it a refusal. Both branches exit with 1.
  if (!decided) {
    // After the decision is on the approval record the failure is the
    // register's to catch up on, and must not read as a refusal.
    if (DecisionRecorded(*p.approvals, *tenant, approval_id)) {
      io.err << kPrefix << " " << decided.error().Message() << "\n";
    } else {
      io.err << kPrefix
             << " the approval record refused the decision: " << decided.error().Message() << "\n";
    }
    return 1;
  }
  // p.pending was loaded before the decision, so the request is read again to print what the
  // register now holds. A failure here exits with 1 although the decision stands.
  Result<access::Request> after = p.store->store().Get(*tenant, *request_id);
  if (!after) {
    return Fail(io, 1, kPrefix, " ", after.error().Message());
  }
  if (int code = FinishDecided(io, "approve", *as_json, *after, p.now); code >= 0) return code;
  io.out << "access request " << after->request_id << " is " << access::String(after->state)
         << "\n";
  // Rendered against the current reading of io.clock, not the moment given with --now.
  RenderGrantRequest(io.out, *after, io.clock.Now().UTC());
  return FinishOutput(io, std::string(kPrefix) + " ");
}

}  // namespace tevu::tevuctl::grant
