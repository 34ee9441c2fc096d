// The history rules (which stored version may follow which) and the state
// rules (what a version must carry for the state it names).
#include "internal/access/access.h"
#include "internal/access/internal.h"
#include "internal/base/text/format.h"

namespace tevu::access::internal {

using base::Result;
using base::text::Errorf;
using types::AccessDuration;

namespace {

// Gives a plain error with no sentinel. History::Verify adds ErrIntegrity; a direct caller of the
// successor checks gets the bare message.
template <typename... Args>
Result<void> Refuse(std::string_view format, const Args&... args) {
  return base::Error::New(base::text::Sprintf(format, args...));
}

// The order of deciders counts: [p1, p2] and [p2, p1] are different decisions. Times are compared
// as instants.
bool SameDecision(const Request& p, const Request& s) {
  return p.decided_at.Equal(s.decided_at) && p.decided_by == s.decided_by;
}

// A time without a reviewer, or a reviewer without a time, does not count as a review.
bool RecordsReview(const Request& r) { return !r.reviewed_at.IsZero() && !Blank(r.reviewed_by); }

// Applies to every transition, whatever the two states are, and reports the first difference it
// meets. A new request field that must not change after creation belongs here or in
// CheckFixedPermission.
Result<void> CheckFixedFields(const Request& p, const Request& s) {
  const struct {
    std::string_view name;
    std::string before, after;
  } fields[] = {
      {"actor_id", p.actor_id, s.actor_id},
      {"capability", p.capability, s.capability},
      {"resource_id", p.resource_id, s.resource_id},
      {"work_id", p.work_id, s.work_id},
      {"approval_id", p.approval_id, s.approval_id},
      {"justification", p.justification, s.justification},
      {"surface_resource_id", p.surface_resource_id, s.surface_resource_id},
      {"team_id", p.team_id, s.team_id},
      {"duration", ShapeOf(p).text(), ShapeOf(s).text()},
      {"window_start", p.window.start, s.window.start},
      {"window_end", p.window.end, s.window.end},
      {"window_timezone", p.window.timezone, s.window.timezone},
  };
  for (const auto& f : fields) {
    if (f.before != f.after) {
      return Refuse("request %s changed %s from %q to %q after it was created", s.request_id,
                    f.name, f.before, f.after);
    }
  }
  if (p.team_members != s.team_members) {
    return Refuse("request %s changed the team roster it asked for after it was created",
                  s.request_id);
  }
  if (Result<void> ok = CheckFixedPermission(p, s); !ok) return ok;
  if (p.actions != s.actions) {
    return Refuse("request %s changed the actions it asks for after it was created", s.request_id);
  }
  // While p is pending the flag may still change, because the grant decision sets it. From the
  // first decided version on it is frozen.
  if (p.state != State::kPending && p.review_required != s.review_required) {
    return Refuse(
        "request %s changed whether it carries a post-hoc review obligation after it was granted; "
        "the obligation is fixed when the grant is issued",
        s.request_id);
  }
  return base::Ok();
}

Result<void> CheckPendingSuccessor(const Request& p, const Request& s) {
  const std::string& id = s.request_id;
  if (s.state == State::kGranted || s.state == State::kDenied || s.state == State::kReturned ||
      s.state == State::kRevoked || s.state == State::kExpired) {
    return base::Ok();
  }
  if (s.state != State::kPending) {
    return Refuse("request %s went from pending to %s", id, s.state.text());
  }
  // A pending rewrite exists to add a decider: [] to [p1] passes, [p1] to [p1] is refused.
  if (s.decided_by.size() <= p.decided_by.size()) {
    return Refuse("request %s went from pending to pending without recording a new decider", id);
  }
  // Earlier deciders must remain as a prefix: [p1] to [p1, p2] passes, [p1] to [p2, p3] does not.
  // The size check above keeps the index into s.decided_by in range.
  for (size_t i = 0; i < p.decided_by.size(); ++i) {
    if (p.decided_by[i] != s.decided_by[i]) {
      return Refuse("request %s rewrote its recorded deciders while still pending", id);
    }
  }
  if (s.decided_at.Before(p.decided_at)) {
    return Refuse("request %s moved its decision time backwards while still pending", id);
  }
  return base::Ok();
}

// Granted to granted has one meaning, a recorded review. What the review may do to the expiry
// depends on the shape: a standing grant can be extended, a break-glass grant cannot, and other
// shapes take no review.
Result<void> CheckReviewSuccessor(const Request& p, const Request& s) {
  const std::string& id = s.request_id;
  if (!RecordsReview(s)) {
    return Refuse(
        "request %s was rewritten as granted without a review; the only transitions a granted "
        "request may make are a revocation and a recorded review",
        id);
  }
  if (!SameDecision(p, s)) {
    return Refuse("request %s was reviewed and its decision record was rewritten", id);
  }
  AccessDuration shape = ShapeOf(s);
  if (shape == AccessDuration::kStanding) {
    // Compared with the old expiry, since s may already carry the new one. A review at the very
    // instant of expiry counts as late.
    if (s.reviewed_at.Before(p.expires_at)) {
      base::Duration window = GrantedReviewTTL(s);
      // The new window starts at the review, not at the old expiry: a 10-day grant reviewed on day
      // 4 runs to day 14, not day 20.
      if (!s.expires_at.Equal(s.reviewed_at.Add(window))) {
        return Refuse(
            "standing request %s was re-attested until %s, which is not one review window of %s "
            "from the review at %s",
            id, MessageTime(s.expires_at), window, MessageTime(s.reviewed_at));
      }
      // A review dated at the moment of the grant yields the same expiry again. It passes the
      // window check above and is refused here.
      if (!s.expires_at.After(p.expires_at)) {
        return Refuse(
            "standing request %s was reviewed at %s and its review date did not move forward "
            "from %s",
            id, MessageTime(s.reviewed_at), MessageTime(p.expires_at));
      }
      return base::Ok();
    }
    if (!s.expires_at.Equal(p.expires_at)) {
      return Refuse(
          "standing request %s was reviewed after it lapsed and its expiry moved from %s to %s; a "
          "lapsed grant is not resurrected by looking at it",
          id, MessageTime(p.expires_at), MessageTime(s.expires_at));
    }
    return base::Ok();
  }
  if (shape == AccessDuration::kBreakGlass) {
    if (!s.expires_at.Equal(p.expires_at)) {
      return Refuse(
          "break-glass request %s was reviewed and its expiry moved from %s to %s; a post-hoc "
          "review closes the obligation and changes no authority",
          id, MessageTime(p.expires_at), MessageTime(s.expires_at));
    }
    return base::Ok();
  }
  return Refuse("request %s was reviewed and is a %s grant, which carries no review", id,
                shape.text());
}

Result<void> CheckGrantedSuccessor(const Request& p, const Request& s) {
  if (s.state == State::kRevoked) {
    // A revocation must carry the review fields over untouched, including empty ones, so that an
    // open break-glass obligation is still visible afterwards and CheckRevokedReviewSuccessor can
    // accept its closing.
    if (!p.reviewed_at.Equal(s.reviewed_at) || p.reviewed_by != s.reviewed_by ||
        p.review_note != s.review_note) {
      return Refuse(
          "request %s was revoked and its review record was rewritten; revoking a grant does not "
          "close or reopen the review of it",
          s.request_id);
    }
    return base::Ok();
  }
  if (s.state == State::kGranted) return CheckReviewSuccessor(p, s);
  return Refuse(
      "request %s went from granted to %s; a granted request may only be revoked or "
      "reviewed",
      s.request_id, s.state.text());
}

// The one rewrite a revoked request may have: closing the review that a break-glass grant still
// owes. State, decision, revocation and expiry must all stay as they were.
Result<void> CheckRevokedReviewSuccessor(const Request& p, const Request& s) {
  const std::string& id = s.request_id;
  if (s.state != State::kRevoked || ShapeOf(p) != AccessDuration::kBreakGlass ||
      !p.review_required) {
    return Refuse("request %s was rewritten after it was revoked", id);
  }
  // The obligation closes once; a second review after revocation is refused even if it repeats the
  // first.
  if (!p.reviewed_at.IsZero()) {
    return Refuse("request %s was rewritten after its revoked review was already closed", id);
  }
  if (!RecordsReview(s)) {
    return Refuse(
        "request %s was rewritten after it was revoked without closing the post-hoc "
        "obligation",
        id);
  }
  if (!SameDecision(p, s)) {
    return Refuse("request %s was reviewed after revocation and its decision record was rewritten",
                  id);
  }
  if (!p.revoked_at.Equal(s.revoked_at) || p.revoked_by != s.revoked_by) {
    return Refuse(
        "request %s was reviewed after revocation and its revocation record was rewritten", id);
  }
  if (!p.expires_at.Equal(s.expires_at)) {
    return Refuse("request %s was reviewed after revocation and its expiry moved", id);
  }
  return base::Ok();
}

}  // namespace

Result<void> CheckFixedPermission(const Request& p, const Request& s) {
  if (p.data_class != s.data_class || p.tier != s.tier || p.budget_usd != s.budget_usd ||
      p.ttl != s.ttl || p.review_ttl != s.review_ttl || !p.created_at.Equal(s.created_at)) {
    return Refuse(
        "request %s changed its data class, tier, budget, ttl, review window or creation time "
        "after it was created",
        s.request_id);
  }
  // The granted values may appear in the version that leaves pending and are frozen from then on.
  // A request for 1h granted 30m has no granted_ttl while pending, gets it with the decision and
  // keeps it through review and revocation.
  if (p.state != State::kPending) {
    if (p.granted_ttl != s.granted_ttl || p.granted_review_ttl != s.granted_review_ttl ||
        p.granted_budget_usd != s.granted_budget_usd) {
      return Refuse("request %s changed its granted window or budget after it was decided",
                    s.request_id);
    }
  } else if (s.state == State::kPending &&
             (s.granted_ttl > base::Duration() || s.granted_review_ttl > base::Duration() ||
              s.granted_budget_usd > 0)) {
    return Refuse(
        "request %s recorded a granted window or budget while still pending; a shortened grant is "
        "a fact of the decision",
        s.request_id);
  }
  return base::Ok();
}

// The state of p selects the rule, after the checks that hold for every state.
Result<void> CheckSuccessor(const Request& p, const Request& s) {
  // History::Verify looks p up under the tenant and id of s, so a mismatch here can come only from
  // a caller that pairs the two itself.
  if (p.tenant_id != s.tenant_id || p.request_id != s.request_id) {
    return Refuse("stored record %s/%s follows a record for %s/%s", s.tenant_id, s.request_id,
                  p.tenant_id, p.request_id);
  }
  if (Result<void> ok = CheckFixedFields(p, s); !ok) return ok;
  if (p.state == State::kPending) return CheckPendingSuccessor(p, s);
  if (p.state == State::kGranted) return CheckGrantedSuccessor(p, s);
  if (p.state == State::kRevoked) return CheckRevokedReviewSuccessor(p, s);
  // Denied, returned and expired are final: no version may follow them, not even an identical one.
  return Refuse("request %s was rewritten after it was %s", s.request_id, p.state.text());
}

// Judges one version by itself, where CheckSuccessor compares two. A pending version passes
// without any check here.
Result<void> ValidateRequestState(const Request& r) {
  const std::string& id = r.request_id;
  bool decided = !r.decided_by.empty() && !r.decided_at.IsZero();
  if (r.state == State::kGranted) {
    if (!decided || r.expires_at.IsZero()) {
      return Errorf("%w: request %s is granted without a decider, a decision time or an expiry",
                    ErrInvalid(), id);
    }
    if (ShapeOf(r) == AccessDuration::kBreakGlass && !r.review_required) {
      return Errorf(
          "%w: request %s is a granted break-glass grant carrying no post-hoc review obligation; "
          "break-glass is the one shape whose whole control is the review, so a grant without one "
          "is refused rather than stored",
          ErrInvalid(), id);
    }
  } else if (r.state == State::kRevoked) {
    if (Blank(r.revoked_by) || r.revoked_at.IsZero()) {
      return Errorf("%w: request %s is revoked without naming who revoked it or when", ErrInvalid(),
                    id);
    }
  } else if (r.state == State::kExpired) {
    // No decider is asked for, unlike the denied and returned cases below; decided_at holds the
    // time of the lapse.
    if (r.decided_at.IsZero()) {
      return Errorf("%w: request %s is expired without a lapse time", ErrInvalid(), id);
    }
    if (Blank(r.reason)) {
      return Errorf(
          "%w: request %s is expired without a reason; a lapse the requester cannot read is not a "
          "decision",
          ErrInvalid(), id);
    }
  } else if (r.state == State::kDenied || r.state == State::kReturned) {
    if (!decided) {
      return Errorf("%w: request %s is %s without a decider or a decision time", ErrInvalid(), id,
                    r.state.text());
    }
    if (Blank(r.reason)) {
      const char* why = r.state == State::kDenied
                            ? "a refusal the requester cannot read is not a decision"
                            : "the requester cannot refile a bounce it cannot read";
      return Errorf("%w: request %s is %s without a reason; %s", ErrInvalid(), id, r.state.text(),
                    why);
    }
  }
  return base::Ok();
}

// Versions must arrive in stored order, because each is compared with the last one accepted for
// the same tenant and request id.
Result<void> History::Verify(const Request& r) {
  std::pair<std::string, std::string> key(r.tenant_id, r.request_id);
  auto it = latest_.find(key);
  if (it == latest_.end()) {
    if (r.state != State::kPending) {
      return Errorf("%w: request %s first appears as %s, without the request that created it",
                    ErrIntegrity(), r.request_id, r.state.text());
    }
    // Claims the approval for this request within its tenant, so the same approval id in two
    // tenants does not clash. Claiming it at the first version is enough, since CheckFixedFields
    // keeps approval_id from changing later.
    auto [at, fresh] = approvals_.emplace(std::pair(r.tenant_id, r.approval_id), r.request_id);
    if (!fresh) {
      return Errorf("%w: approval %s governs both request %s and request %s", ErrIntegrity(),
                    r.approval_id, at->second, r.request_id);
    }
    latest_.emplace(std::move(key), r);
    return base::Ok();
  }
  // On refusal latest_ keeps the previous version. The cause is folded in as text, so the error to
  // test for is ErrIntegrity.
  if (Result<void> ok = CheckSuccessor(it->second, r); !ok) {
    return Errorf("%w: %v", ErrIntegrity(), ok.error());
  }
  // Moves the baseline forward: the next version is judged against this one, not against the
  // request as created.
  it->second = r;
  return base::Ok();
}

// `n` and `prev_hash` come from the caller's walk through the register, so lines have to be
// checked from the first onwards with one History shared by all of them.
Result<void> VerifyLine(const Record& rec, uint64_t n, std::string_view prev_hash,
                        History& history) {
  if (rec.sequence != n) {
    return Errorf("%w: expected sequence %d, found %d", ErrIntegrity(), n, rec.sequence);
  }
  // Seals the request again with the expected predecessor's hash and compares the result. A
  // changed request or a different predecessor then shows up as a hash mismatch.
  Result<Record> sealed = SealRecord(rec.sequence, prev_hash, rec.request);
  if (!sealed) return Errorf("%w: %v", ErrIntegrity(), sealed.error());
  if (sealed->hash != rec.hash) {
    return Errorf("%w: request %s does not match the hash recorded beside it", ErrIntegrity(),
                  rec.request.request_id);
  }
  if (Result<void> ok = rec.request.Validate(); !ok) {
    return Errorf("%w: %v", ErrIntegrity(), ok.error());
  }
  // Comes last so that a line with a wrong sequence, hash or content never becomes the version
  // later lines are compared with.
  return history.Verify(rec.request);
}

}  // namespace tevu::access::internal
