// The duration shapes: the deployment bounds, the work tie, the approver's
// shortening override and the record rules on what a grant shortened.
#include <cmath>

#include "internal/access/access.h"
#include "internal/access/internal.h"
#include "internal/base/text/format.h"

namespace tevu::access {

using base::Result;
using base::text::Errorf;
using types::AccessDuration;

namespace {

// Both record validators use this to pick out the states in which a request must not carry granted
// values. Pending, denied, returned and expired count; a record in another state may hold a
// shortened window or cap.
bool Settled(const State& s) {
  return s == State::kPending || s == State::kDenied || s == State::kReturned ||
         s == State::kExpired;
}

}  // namespace

// Zero and negative values both mean the approver left that field alone, so an override of -1h, 0
// and -1 counts as empty and changes nothing.
bool GrantOverride::Empty() const {
  // A NaN budget compares false against 0, so it is not empty.
  return ttl <= base::Duration() && review_ttl <= base::Duration() && budget_usd <= 0;
}

// Negative input is refused before zero is read as "use the default". The ceiling itself is
// allowed: with a ceiling of 365, 365 comes back unchanged and 366 is an error.
Result<int> BoundMaxStandingDays(int days) {
  if (days < 0) {
    return base::Error::New(
        "a negative maximum standing window is not a bound; nothing becomes permanent, so a "
        "deployment must name a finite one");
  }
  if (days == 0) return kDefaultMaxStandingDays;
  if (days > kMaxStandingDaysCeiling) {
    return base::Error::New(base::text::Sprintf(
        "maximum standing window of %d day(s) exceeds the product maximum of %d day(s); a "
        "standing grant must be re-attested, and a year is the longest window TEVU will issue",
        days, kMaxStandingDaysCeiling));
  }
  return days;
}

// A positive request is returned as it stands, even above the maximum: 120 days against a maximum
// of 30 stays 120. The limit on a raised request is applied by CheckShapeBounds, which refuses
// rather than trims.
int DefaultedStandingDays(int requested, int max_standing_days) {
  if (requested > 0) return requested;
  if (max_standing_days <= 0) return 0;
  // With nothing requested, the default must still fit the deployment: a default of 90 under a
  // maximum of 30 gives 30.
  return std::min(kDefaultStandingDays, max_standing_days);
}

namespace internal {

// A granted field of zero means the approver shortened nothing, so the asked value stands.
// ApplyGrantOverride relies on this when it leaves the field alone for an equal value. The two
// helpers below follow the same convention.
base::Duration GrantedTTL(const Request& r) {
  return r.granted_ttl > base::Duration() ? r.granted_ttl : r.ttl;
}
base::Duration GrantedReviewTTL(const Request& r) {
  return r.granted_review_ttl > base::Duration() ? r.granted_review_ttl : r.review_ttl;
}
// NaN is not greater than 0, so it falls back to the asked cap here; ValidateGrantedBudget is what
// rejects it on a record.
double GrantedBudgetUSD(const Request& r) {
  return r.granted_budget_usd > 0 ? r.granted_budget_usd : r.budget_usd;
}

// Writes granted_budget_usd when the approver sets a lower cap, or sets one where the request had
// none. A zero or negative finite budget is no override and leaves r unchanged.
Result<void> ApplyBudgetOverride(Request& r, const GrantOverride& grant) {
  double b = grant.budget_usd;
  if (!std::isnan(b) && b <= 0) return base::Ok();
  if (std::isnan(b) || std::isinf(b)) {
    return Errorf("%w: request %s cannot be granted a non-finite budget", ErrInvalid(),
                  r.request_id);
  }
  // A request with no positive budget has no cap to exceed, so a positive finite grant is recorded
  // as its cap: 25 on an uncapped request stores 25.
  if (r.budget_usd > 0) {
    if (b > r.budget_usd) {
      return Errorf(
          "%w: request %s asked for a budget of %.2f and the approver granted %.2f; an approver "
          "may shorten a cap, never lengthen it",
          ErrInvalid(), r.request_id, r.budget_usd, b);
    }
    // An equal cap shortens nothing. The field stays as it was, and GrantedBudgetUSD still answers
    // with the asked figure.
    if (b == r.budget_usd) return base::Ok();
  }
  r.granted_budget_usd = b;
  return base::Ok();
}

// Copies an approver's override into the granted fields of r, leaving the asked fields untouched
// so that both can be compared later by the validators. The shape decides which window may be
// shortened: the review window for a standing request, the ttl for the others.
Result<void> ApplyGrantOverride(Request& r, const GrantOverride& grant) {
  if (grant.Empty()) return base::Ok();
  const std::string& id = r.request_id;
  if (ShapeOf(r) == AccessDuration::kStanding) {
    // Tested before the review window, so a ttl on a standing request is refused even when the
    // review window beside it is acceptable.
    if (grant.ttl > base::Duration()) {
      return Errorf(
          "%w: standing request %s cannot be granted a ttl of %s; its life is its review window, "
          "and shortening that window is --review-days / review_days",
          ErrInvalid(), id, grant.ttl);
    }
    if (grant.review_ttl > base::Duration()) {
      if (grant.review_ttl > r.review_ttl) {
        return Errorf(
            "%w: standing request %s asked for a review window of %s and the approver granted %s; "
            "an approver may shorten a window, never lengthen it",
            ErrInvalid(), id, r.review_ttl, grant.review_ttl);
      }
      // The strict comparison keeps an equal window out of the record: 90 days granted on 90 asked
      // leaves the field unset, while 30 days is stored.
      if (grant.review_ttl < r.review_ttl) r.granted_review_ttl = grant.review_ttl;
    }
  } else {
    // A zero or negative review window passes as "not given", so an override that carries just a
    // ttl or a budget gets through.
    if (grant.review_ttl > base::Duration()) {
      return Errorf(
          "%w: request %s is %s and cannot be granted a review window; shortening the clock is "
          "the ttl",
          ErrInvalid(), id, ShapeOf(r).text());
    }
    if (grant.ttl > base::Duration()) {
      if (grant.ttl > r.ttl) {
        return Errorf(
            "%w: request %s asked for %s and the approver granted %s; an approver may shorten a "
            "window, never lengthen it",
            ErrInvalid(), id, r.ttl, grant.ttl);
      }
      if (grant.ttl < r.ttl) r.granted_ttl = grant.ttl;
    }
  }
  // The cap is independent of the shape, so standing requests and clock-bound ones share this last
  // step.
  return ApplyBudgetOverride(r, grant);
}

// Checks a stored record, however its fields were set, against the same limits ApplyGrantOverride
// applies to an override. The first broken rule is the one reported.
Result<void> ValidateGrantedDuration(const Request& r) {
  const std::string& id = r.request_id;
  AccessDuration shape = ShapeOf(r);
  // The state comes first: a pending request with an overlong granted ttl is reported for being
  // pending, not for the length.
  if (Settled(r.state) &&
      (r.granted_ttl > base::Duration() || r.granted_review_ttl > base::Duration())) {
    return Errorf(
        "%w: request %s records a granted window while it is %s; a shortened window is a fact of "
        "the grant, not of the ask",
        ErrInvalid(), id, r.state.text());
  }
  // GrantedTTL skips values at or below zero, so without this test a negative ttl would quietly
  // read as the full asked one.
  if (r.granted_ttl < base::Duration()) {
    return Errorf("%w: request %s names a negative granted ttl of %s", ErrInvalid(), id,
                  r.granted_ttl);
  }
  if (r.granted_review_ttl < base::Duration()) {
    return Errorf("%w: request %s names a negative granted review window of %s", ErrInvalid(), id,
                  r.granted_review_ttl);
  }
  if (r.granted_ttl > base::Duration()) {
    if (shape == AccessDuration::kStanding) {
      return Errorf(
          "%w: standing request %s names a granted ttl of %s; a standing grant's life is its "
          "review window",
          ErrInvalid(), id, r.granted_ttl);
    }
    // Equality is accepted here, although ApplyGrantOverride would have left the field unset in
    // that case.
    if (r.granted_ttl > r.ttl) {
      return Errorf(
          "%w: request %s was granted %s and asked for %s; an approver may shorten a window, "
          "never lengthen it",
          ErrInvalid(), id, r.granted_ttl, r.ttl);
    }
  }
  if (r.granted_review_ttl > base::Duration()) {
    if (shape != AccessDuration::kStanding) {
      return Errorf(
          "%w: request %s names a granted review window of %s and is %s; a review horizon on a "
          "grant whose control is the clock is a bound nothing enforces",
          ErrInvalid(), id, r.granted_review_ttl, shape.text());
    }
    if (r.granted_review_ttl > r.review_ttl) {
      return Errorf(
          "%w: standing request %s was granted a review window of %s and asked for %s; an "
          "approver may shorten a window, never lengthen it",
          ErrInvalid(), id, r.granted_review_ttl, r.review_ttl);
    }
  }
  return base::Ok();
}

Result<void> ValidateGrantedBudget(const Request& r) {
  const std::string& id = r.request_id;
  double g = r.granted_budget_usd;
  if (Settled(r.state) && g > 0) {
    return Errorf(
        "%w: request %s records a granted budget while it is %s; a shortened cap is a fact of the "
        "grant, not of the ask",
        ErrInvalid(), id, r.state.text());
  }
  // NaN fails the g > 0 test above, so it arrives here in whatever state the record is. Once past
  // this point g is finite and not negative, which makes the comparison below meaningful.
  if (!std::isfinite(g) || g < 0) {
    return Errorf(
        "%w: request %s names a granted budget %.2f; a cap that is negative or non-finite compares "
        "false against every bound and would read as unlimited",
        ErrInvalid(), id, g);
  }
  // The budget_usd > 0 condition exempts uncapped requests: 11 granted on no cap is valid, 11
  // granted on a cap of 10 is not.
  if (g > 0 && r.budget_usd > 0 && g > r.budget_usd) {
    return Errorf(
        "%w: request %s was granted a budget of %.2f and asked for %.2f; an approver may shorten a "
        "cap, never lengthen it",
        ErrInvalid(), id, g, r.budget_usd);
  }
  return base::Ok();
}

}  // namespace internal

// Gives one of three answers: an error when the lookup fails, a non-empty ended text when the
// grant cannot stand, or the work's deadline with ended empty. Callers need to look at them in
// that order, because the deadline is zero both for ended work and for work that has none.
Result<internal::WorkBound> StoreImpl::WorkBoundOf(std::string_view tenant,
                                                   std::string_view work_id) {
  // Missing wiring is reported through ended rather than as an error, so a grant whose work cannot
  // be consulted is treated as over.
  if (work == nullptr) {
    return internal::WorkBound{
        base::Time(),
        base::text::Sprintf("the grant is bound to work %s and this deployment wires no work "
                            "record, so the work it must end with cannot be read",
                            work_id)};
  }
  Result<types::Work> w = work->Get(tenant, work_id);
  if (!w) return w.error();
  if (types::Terminal(w->state)) {
    return internal::WorkBound{base::Time(),
                               base::text::Sprintf("the grant is bound to work %s, which is %s; a "
                                                   "work-bound grant ends with its work",
                                                   work_id, types::String(w->state))};
  }
  // A deadline already in the past is returned like any other and does not count as ended;
  // comparing it with the clock is left to the caller.
  return internal::WorkBound{w->deadline, ""};
}

// Folds a failed lookup into ended, so there is no separate error to handle. Check ended before
// limit: a zero limit goes with an ended grant, but also with a live one that has neither expiry
// nor deadline.
internal::WorkClamp StoreImpl::ClampToWork(const Request& r) {
  Result<internal::WorkBound> bound = WorkBoundOf(r.tenant_id, r.work_id);
  if (!bound) {
    return internal::WorkClamp{
        base::Time(), base::Time(),
        base::text::Sprintf("the grant is bound to work %s, which could not be read (%v), so "
                            "whether it still stands cannot be established",
                            r.work_id, bound.error())};
  }
  if (!bound->ended.empty()) return internal::WorkClamp{base::Time(), base::Time(), bound->ended};
  base::Time limit = r.expires_at;
  // The earlier instant wins, and a zero time means "none", not "earliest". A grant expiring in 1h
  // on work due in 30m is limited to 30m; with no deadline it keeps its own expiry.
  if (!bound->deadline.IsZero() && (limit.IsZero() || bound->deadline.Before(limit))) {
    limit = bound->deadline;
  }
  return internal::WorkClamp{limit, bound->deadline, ""};
}

// Holds a request to the deployment's limits by shape. Unlike the validators above it needs the
// store, for the work record and the configured maximums.
Result<void> StoreImpl::CheckShapeBounds(const Request& r) {
  AccessDuration shape = internal::ShapeOf(r);
  const std::string& id = r.request_id;
  if (shape == AccessDuration::kWorkBound) {
    // WorkBoundOf would also report missing wiring, but testing here first gives the message in
    // terms of the request.
    if (work == nullptr) {
      return Errorf(
          "%w: work-bound request %s names work %s and this deployment wires no work record, so "
          "the grant could not be shown to end with its work",
          ErrInvalid(), id, r.work_id);
    }
    Result<internal::WorkBound> bound = WorkBoundOf(r.tenant_id, r.work_id);
    if (!bound) {
      return Errorf("%w: work-bound request %s names work %s, which cannot be read: %v",
                    ErrInvalid(), id, r.work_id, bound.error());
    }
    if (!bound->ended.empty()) {
      return Errorf("%w: work-bound request %s: %s", ErrInvalid(), id, bound->ended);
    }
    return base::Ok();
  }
  if (shape == AccessDuration::kBreakGlass) {
    if (r.ttl > max_break_glass_ttl) {
      return Errorf(
          "%w: break-glass request %s asks for %s and this deployment's maximum break-glass ttl "
          "is %s; break-glass is short because its review is post-hoc, and a longer window is a "
          "standing grant wearing an emergency's name",
          ErrInvalid(), id, r.ttl, max_break_glass_ttl);
    }
    return base::Ok();
  }
  if (shape == AccessDuration::kStanding) {
    // Widening to int64_t before multiplying keeps the hour count out of int arithmetic. A maximum
    // of 30 days becomes 720h, and a window of exactly 720h passes.
    base::Duration bound = base::Duration::kHour * (int64_t{24} * max_standing_days);
    if (r.review_ttl > bound) {
      return Errorf(
          "%w: standing request %s asks for a review window of %s and this deployment's maximum "
          "standing window is %d day(s); a standing grant that is not re-attested inside the "
          "bound is refused rather than stored",
          ErrInvalid(), id, r.review_ttl, max_standing_days);
    }
  }
  return base::Ok();
}

}  // namespace tevu::access
