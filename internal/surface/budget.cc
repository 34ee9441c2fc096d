/*
 * Turns budget grants into spec entries and back, works out the UTC window a grant covers at an
 * instant, and decides whether an amount may be spent. BudgetGrantFromSpec parses the text entries
 * and finishes with BudgetGrant::Validate; Spend::Decide runs Validate again before it asks for a
 * window, since its grant may come from elsewhere. The name lists, the String functions and the
 * parsers depend on one another, so a new period or policy has to be added to all of them and to
 * the number ranges in Validate. Nothing here adds up past spending: the caller supplies the
 * amount already committed in the period.
 */
#include "internal/surface/budget.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "internal/base/json/codec.h"
#include "internal/base/text/floats.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/surface/internal.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::surface {

using base::Error;
using base::Ok;
using base::Result;
using base::Time;
using base::text::Errorf;
using base::text::Sprintf;
using base::text::TrimSpace;

namespace {

// Builds the list of accepted words for error messages, so the cap policies come out as "refuse,
// require_approval".
template <typename E>
std::string NamesList(const std::vector<E>& values) {
  std::vector<std::string> names;
  for (E v : values) names.push_back(String(v));
  return base::text::Join(names, ", ");
}

// The isfinite test is needed because positive infinity would pass v >= 0; NaN fails both tests.
bool FiniteNonNegative(double v) { return std::isfinite(v) && v >= 0; }

// The start of the UTC day holding `t`, `days` days on.
Time Midnight(const Time& t, int days = 0) {
  // Day() + days may fall outside the month, so this relies on Time::Date carrying the excess into
  // the neighbouring month: day 31 plus 1 has to become the first of the next month. The result is
  // dereferenced unchecked. `t` must already be in UTC, because its calendar fields are read as
  // they stand.
  return *Time::Date(static_cast<int>(t.Year()), t.Month(), t.Day() + days, 0, 0, 0, 0, 0);
}

// `month` may run past 12, as the windows pass 13 for the end of December or of the last quarter;
// Time::Date has to carry that into January of the next year.
Time MonthStart(const Time& t, int month) {
  return *Time::Date(static_cast<int>(t.Year()), month, 1, 0, 0, 0, 0, 0);
}

std::string Seconds(const Time& t) { return t.Format(base::kRFC3339); }

// Succeeds only when the whole text is one number: "12.5" gives 12.5, while "12.5x" stops before
// the end and gives nullopt, as does a value outside the range of a double. from_chars ignores the
// locale but accepts "inf" and "nan", which BudgetGrant::Validate then rejects as caps.
std::optional<double> ParseAmount(std::string_view s) {
  double v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

}  // namespace

std::string String(BudgetPeriod period) {
  switch (period) {
    case BudgetPeriod::kWork:
      return "work";
    case BudgetPeriod::kDay:
      return "day";
    case BudgetPeriod::kWeek:
      return "week";
    case BudgetPeriod::kMonth:
      return "month";
    case BudgetPeriod::kQuarter:
      return "quarter";
  }
  // Reached by a number outside the named values, which an enum with a fixed underlying type can
  // hold.
  return Sprintf("unknown(%d)", static_cast<int64_t>(period));
}

const std::vector<BudgetPeriod>& BudgetPeriods() {
  static const std::vector<BudgetPeriod> all = {BudgetPeriod::kWork, BudgetPeriod::kDay,
                                                BudgetPeriod::kWeek, BudgetPeriod::kMonth,
                                                BudgetPeriod::kQuarter};
  return all;
}

std::optional<BudgetPeriod> ParseBudgetPeriod(std::string_view s) {
  // Matching goes through String, so the words written into a spec are the ones accepted here: "
  // Week " becomes "week" and matches kWeek. Empty text matches no period and gives nullopt, not a
  // default.
  const std::string want = base::text::ToLower(TrimSpace(s));
  for (BudgetPeriod p : BudgetPeriods()) {
    if (String(p) == want) return p;
  }
  return std::nullopt;
}

std::string String(CapPolicy policy) {
  switch (policy) {
    case CapPolicy::kRefuse:
      return "refuse";
    case CapPolicy::kRequireApproval:
      return "require_approval";
  }
  return Sprintf("unknown(%d)", static_cast<int64_t>(policy));
}

const std::vector<CapPolicy>& CapPolicies() {
  static const std::vector<CapPolicy> all = {CapPolicy::kRefuse, CapPolicy::kRequireApproval};
  return all;
}

// Works as ParseBudgetPeriod does, over the policy names.
std::optional<CapPolicy> ParseCapPolicy(std::string_view s) {
  const std::string want = base::text::ToLower(TrimSpace(s));
  for (CapPolicy p : CapPolicies()) {
    if (String(p) == want) return p;
  }
  return std::nullopt;
}

bool IsBudgetSpecKey(std::string_view key) {
  for (std::string_view k : kBudgetGrantSpecKeys) {
    if (k == key) return true;
  }
  return false;
}

Result<void> BudgetGrant::Validate() const {
  if (TrimSpace(grant_id).empty()) {
    return Errorf("%w: a budget grant needs a GrantID", ErrBudgetInvalid());
  }
  if (TrimSpace(tenant_id).empty()) {
    return Errorf("%w: budget grant %q names no tenant", ErrBudgetInvalid(), grant_id);
  }
  if (!internal::ValidOwnerShape(actor_id)) {
    return Errorf(
        "%w: budget grant %q names actor %q, which is not an actor-shaped identifier; a budget "
        "with no actor is a number attached to nobody",
        ErrBudgetInvalid(), grant_id, actor_id);
  }
  if (!internal::ValidOwnerShape(issued_by)) {
    return Errorf(
        "%w: budget grant %q names issuer %q, which is not a registered person identifier; a "
        "budget nobody gave is a budget nobody can review",
        ErrBudgetInvalid(), grant_id, issued_by);
  }
  // The range is tested on the stored number, since the enum type alone does not keep out values
  // such as 7. The upper limit must move when a period is added.
  const int64_t p = static_cast<int64_t>(period);
  if (p < 0 || p > 4) {
    return Errorf("%w: budget grant %q names an unknown period %d; the periods are %s",
                  ErrBudgetInvalid(), grant_id, p, NamesList(BudgetPeriods()));
  }
  // The isfinite test catches NaN, which would slip past cap_usd <= 0 because every ordered
  // comparison with NaN is false.
  if (!std::isfinite(cap_usd) || cap_usd <= 0) {
    return Errorf(
        "%w: budget grant %q has a cap of %v; a cap must be a positive, finite amount, because a "
        "zero cap authorises nothing and an infinite one authorises everything",
        ErrBudgetInvalid(), grant_id, cap_usd);
  }
  const int64_t a = static_cast<int64_t>(at_cap);
  if (a < 0 || a > 1) {
    return Errorf("%w: budget grant %q names an unknown at-cap policy %d; the policies are %s",
                  ErrBudgetInvalid(), grant_id, a, NamesList(CapPolicies()));
  }
  // The policy id is demanded only when it will be used; a refusing grant may leave it empty.
  if (at_cap == CapPolicy::kRequireApproval && TrimSpace(approval_policy_id).empty()) {
    return Errorf(
        "%w: budget grant %q requires an approval at the cap and names no approval policy; a "
        "requirement to obtain an approval under an unnamed policy is a requirement nobody can "
        "satisfy",
        ErrBudgetInvalid(), grant_id);
  }
  if (auto r = internal::CheckNoCredential("GrantID", grant_id); !r) return r;
  // Checked under either at-cap policy, because a refusing grant may still carry an approval
  // policy id.
  return internal::CheckNoCredential("ApprovalPolicyID", approval_policy_id);
}

GrantWindow BudgetGrant::Window(Time at) const {
  // Converting first makes the year, month, day and weekday below UTC ones, so a local time near
  // midnight lands in the right UTC day.
  const Time t = at.UTC();
  // After is strict, so the expiry instant itself is still covered. Past it the empty window is
  // returned, with `inside` false and both bounds zero.
  if (!expires_at.IsZero() && t.After(expires_at)) return {};
  const bool before_issue = !issued_at.IsZero() && t.Before(issued_at);
  if (period == BudgetPeriod::kWork) {
    if (before_issue) return {};
    // A work grant does not renew: its window opens at the issue time and the zero end stands for
    // no end.
    return {issued_at.UTC(), Time(), true};
  }
  Time start, end;
  switch (period) {
    case BudgetPeriod::kDay:
      start = Midnight(t);
      end = Midnight(t, 1);
      break;
    case BudgetPeriod::kWeek: {
      // On a Wednesday, weekday 3, `back` is (3 + 6) % 7 = 2. If that is the 1st, the start is day
      // -1, which carries back to Monday two days earlier, and the end is day 1 + 5 = 6, the next
      // Monday.
      const int back = (t.Weekday() + 6) % 7;  // Monday 0 .. Sunday 6
      start = Midnight(t, -back);
      end = Midnight(t, 7 - back);
      break;
    }
    case BudgetPeriod::kMonth:
      start = MonthStart(t, t.Month());
      end = MonthStart(t, t.Month() + 1);
      break;
    case BudgetPeriod::kQuarter: {
      // Integer division finds the first month of the quarter: May gives (5 - 1) / 3 * 3 + 1 = 4,
      // so the window runs from 1 April to 1 July. November gives 10, and its end month 13 carries
      // into January.
      const int first = (t.Month() - 1) / 3 * 3 + 1;
      start = MonthStart(t, first);
      end = MonthStart(t, first + 3);
      break;
    }
    default:
      return {};
  }
  // The issue time does not shorten the window. A monthly grant issued on 10 March has the bounds
  // 1 March and 1 April both on the 5th, with `inside` false, and on the 12th, with `inside` true.
  return {start, end, !before_issue};
}

// The tenant and surface ids are not written, as BudgetGrantFromSpec takes them as arguments.
// Optional values are left out when empty or zero, and the reader turns a missing entry back into
// the same empty or zero value.
Spec BudgetGrant::SpecEntries() const {
  Spec out = Spec::Empty();
  out["budget_cap_usd"] = base::text::FormatFloat(cap_usd, 'f', -1, 64);
  out["budget_period"] = String(period);
  out["budget_at_cap"] = String(at_cap);
  out["budget_grant_id"] = grant_id;
  out["budget_actor"] = actor_id;
  out["budget_issued_by"] = issued_by;
  if (!approval_policy_id.empty()) out["budget_approval_policy"] = approval_policy_id;
  if (!issued_at.IsZero()) out["budget_issued_at"] = Seconds(issued_at.UTC());
  if (!expires_at.IsZero()) out["budget_expires_at"] = Seconds(expires_at.UTC());
  return out;
}

GrantFromSpec BudgetGrantFromSpec(std::string_view tenant_id, std::string_view surface_id,
                                  const Spec& spec) {
  auto raw = [&spec](std::string_view key) -> std::string {
    auto it = spec.find(key);
    return it == spec.end() ? std::string() : it->second;
  };
  // The result is copied into a string while the temporary from `raw` is still alive, so no view
  // outlives it.
  auto trimmed = [&raw](std::string_view key) { return std::string(TrimSpace(raw(key))); };
  // An unreadable entry yields an empty grant marked present, so callers can tell a broken grant
  // from no grant.
  auto fail = [](Error e) { return GrantFromSpec{BudgetGrant{}, true, std::move(e)}; };

  const std::string cap_text = trimmed("budget_cap_usd");
  // The cap entry alone decides whether a grant exists; without it the other budget entries are
  // ignored.
  if (cap_text.empty()) return {};
  std::optional<double> cap = ParseAmount(cap_text);
  if (!cap) {
    return fail(
        Errorf("%w: %s %q is not a number", ErrBudgetInvalid(), "budget_cap_usd", cap_text));
  }
  std::optional<BudgetPeriod> period = ParseBudgetPeriod(raw("budget_period"));
  if (!period) {
    return fail(Errorf("%w: %s %q is not a period; the periods are %s", ErrBudgetInvalid(),
                       "budget_period", raw("budget_period"), NamesList(BudgetPeriods())));
  }
  std::optional<CapPolicy> at_cap = ParseCapPolicy(raw("budget_at_cap"));
  if (!at_cap) {
    return fail(Errorf("%w: %s %q is not an at-cap policy; the policies are %s", ErrBudgetInvalid(),
                       "budget_at_cap", raw("budget_at_cap"), NamesList(CapPolicies())));
  }
  BudgetGrant g{
      .grant_id = trimmed("budget_grant_id"),
      .tenant_id = std::string(tenant_id),
      .actor_id = trimmed("budget_actor"),
      .surface_id = std::string(surface_id),
      .period = *period,
      .cap_usd = *cap,
      .at_cap = *at_cap,
      .approval_policy_id = trimmed("budget_approval_policy"),
      .issued_by = trimmed("budget_issued_by"),
  };
  // The pointers lead into `g`, so each parsed instant is stored directly in its field. A blank
  // entry leaves the field zero, meaning no limit on that side.
  for (auto [key, field] : {std::pair{"budget_issued_at", &g.issued_at},
                            std::pair{"budget_expires_at", &g.expires_at}}) {
    const std::string text = trimmed(key);
    if (text.empty()) continue;
    Result<Time> t = base::ParseRFC3339(text);
    if (!t)
      return fail(Errorf("%w: %s %q is not an RFC3339 instant", ErrBudgetInvalid(), key, text));
    *field = *t;
  }
  // Must run before Validate, which rejects an empty id. Surface "s1" without an id entry gets
  // "grant:s1".
  if (g.grant_id.empty()) g.grant_id = "grant:" + std::string(surface_id);
  GrantFromSpec out{g, true, std::nullopt};
  // Unlike the parse failures above, a grant that parses but fails validation is returned with its
  // fields filled in beside the error.
  if (auto r = g.Validate(); !r) out.error = r.error();
  return out;
}

SpendAnswer Spend::Decide(double amount) const {
  SpendAnswer a;
  BudgetDecision& d = a.decision;
  // Returns a copy of the answer, so decision fields such as the remaining amounts and
  // needs_approval must be set before it is called.
  auto refuse = [&a](std::string_view binding, std::string reason) {
    a.decision.binding = std::string(binding);
    a.decision.reason = std::move(reason);
    a.error = Errorf("%w: %s", ErrBudgetExceeded(), a.decision.reason);
    return a;
  };
  // Faulty numbers are turned away before any comparison, as NaN would make each limit test below
  // false. These answers carry an error but no binding or reason.
  if (!FiniteNonNegative(amount)) {
    a.error = Errorf("%w: %v is not an amount", ErrBudgetExceeded(), amount);
    return a;
  }
  if (!FiniteNonNegative(committed_in_grant_period_usd)) {
    a.error = Errorf("%w: committed %v is not a finite non-negative amount", ErrBudgetInvalid(),
                     committed_in_grant_period_usd);
    return a;
  }
  if (!FiniteNonNegative(ceiling_usd)) {
    a.error = Errorf("%w: ceiling %v is not a finite non-negative amount", ErrBudgetInvalid(),
                     ceiling_usd);
    return a;
  }
  // One instant serves both the work check and the grant window, so the two cannot disagree about
  // the time.
  const Time at = now.IsZero() ? base::SystemClockInstance().Now().UTC() : now;

  // Filled before the first limit check, so refusals by the work budget, the ceiling or the grant
  // report it too.
  d.remaining_work_usd = work.Remaining();
  if (auto r = work.CanSpend(amount, at); !r) return refuse("work", r.error().Message());
  // A ceiling of 0 means none, hence the first test. An amount equal to the ceiling passes.
  if (ceiling_usd > 0 && amount > ceiling_usd) {
    return refuse("capability",
                  Sprintf("amount %.2f is above the capability's registered cost ceiling %.2f",
                          amount, ceiling_usd));
  }
  // Without a grant the work budget and the ceiling suffice, and remaining_grant_usd keeps its -1.
  if (!grant) {
    d.allowed = true;
    d.reason = Sprintf(
        "amount %.2f is within the work budget; %.2f remains and no period budget is registered "
        "for this actor",
        amount, d.remaining_work_usd);
    return a;
  }
  if (auto r = grant->Validate(); !r) {
    a.error = r.error();
    return a;
  }
  d.grant_id = grant->grant_id;
  const GrantWindow w = grant->Window(at);
  // Set before the window test, so a calendar grant asked about before its issue still reports
  // when the current period ends.
  d.period_end = w.end;
  if (!w.inside) {
    return refuse(
        "grant",
        Sprintf(
            "budget grant %s does not cover %s: its window starts at %s and it expires at %s, "
            "so it authorises nothing",
            grant->grant_id, Seconds(at), Seconds(w.start.UTC()),
            grant->expires_at.IsZero() ? std::string("never") : Seconds(grant->expires_at.UTC())));
  }
  const double remaining = grant->Remaining(committed_in_grant_period_usd);
  d.remaining_grant_usd = remaining;
  const std::string period_name = String(grant->period);
  // With a cap of 50 and 12.5 committed, 37.5 remains: 20 and exactly 37.5 pass, 40 does not. If
  // 60 is already committed the remainder is -10, and even an amount of 0 is refused.
  if (amount <= remaining) {
    d.allowed = true;
    d.reason = Sprintf(
        "amount %.2f is within grant %s over %s (%.2f of %.2f remains this %s) and within the work "
        "budget (%.2f remains)",
        amount, grant->grant_id, period_name, remaining, grant->cap_usd, period_name,
        d.remaining_work_usd);
    return a;
  }
  if (grant->at_cap == CapPolicy::kRequireApproval) {
    // This is still a refusal: `allowed` stays false and the error is set. The flag and the policy
    // id tell the caller which approval is wanted.
    d.needs_approval = true;
    d.approval_policy_id = grant->approval_policy_id;
    return refuse("grant",
                  Sprintf("amount %.2f would cross budget grant %s: %.2f of %.2f remains this %s, "
                          "so a recorded approval under policy %s is required before the action "
                          "may proceed",
                          amount, grant->grant_id, remaining, grant->cap_usd, period_name,
                          grant->approval_policy_id));
  }
  return refuse("grant",
                Sprintf("amount %.2f would cross budget grant %s: %.2f of %.2f remains this %s and "
                        "the grant refuses at the cap",
                        amount, grant->grant_id, remaining, grant->cap_usd, period_name));
}

// The pointer argument is unused and serves only to select the overload by type. The codec is
// built on the first call and lives until the program ends, so the returned reference stays valid.
const base::json::RecordCodec<BudgetDecision>& JsonCodec(const BudgetDecision*) {
  using D = BudgetDecision;
  static const base::json::RecordCodec<D> codec("surface.BudgetDecision",
                                                {
                                                    {"Allowed", &D::allowed},
                                                    {"NeedsApproval", &D::needs_approval},
                                                    {"Binding", &D::binding},
                                                    {"ApprovalPolicyID", &D::approval_policy_id},
                                                    {"RemainingWorkUSD", &D::remaining_work_usd},
                                                    {"RemainingGrantUSD", &D::remaining_grant_usd},
                                                    {"GrantID", &D::grant_id},
                                                    {"PeriodEnd", &D::period_end},
                                                    {"Reason", &D::reason},
                                                });
  return codec;
}

// These are the field names of the printed record, separate from the "budget_*" spec keys; unlike
// the spec entries, the record includes the tenant and surface ids.
const base::json::RecordCodec<BudgetGrant>& JsonCodec(const BudgetGrant*) {
  using G = BudgetGrant;
  static const base::json::RecordCodec<G> codec("surface.BudgetGrant",
                                                {
                                                    {"GrantID", &G::grant_id},
                                                    {"TenantID", &G::tenant_id},
                                                    {"ActorID", &G::actor_id},
                                                    {"SurfaceID", &G::surface_id},
                                                    {"Period", &G::period},
                                                    {"CapUSD", &G::cap_usd},
                                                    {"AtCap", &G::at_cap},
                                                    {"ApprovalPolicyID", &G::approval_policy_id},
                                                    {"IssuedBy", &G::issued_by},
                                                    {"IssuedAt", &G::issued_at},
                                                    {"ExpiresAt", &G::expires_at},
                                                });
  return codec;
}

}  // namespace tevu::surface
