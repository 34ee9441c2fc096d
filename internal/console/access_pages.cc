// The access register page and the early end of a live entitlement.
#include "internal/console/access_pages.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

#include "internal/base/text/floats.h"
#include "internal/base/text/format.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/operator_views.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"
#include "internal/console/views/operator_rows.h"
#include "internal/console/views/review_rows.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// HandleAccess shows this text only when the query's outcome is exactly revoked, which is the
// address HandleRevoke redirects to.
constexpr std::string_view kRevokedNotice =
    "The entitlement is revoked, attributed to the operator shown above. It authorises nothing "
    "from now on; the request and its record remain.";

}  // namespace

// The keys are the names a template looks up, so a key renamed here must be renamed in the
// template as well. The list grows in place: identity fields first, then whatever
// AppendPermissionValues adds, then the rest, and it is moved into the map at the end.
Value AccessRowValue(const views::AccessRequestView& v) {
  Value::Members m = {{"RequestID", v.request_id},   {"ActorID", v.actor_id},
                      {"ActorReach", v.actor_reach}, {"ActorKind", v.actor_kind},
                      {"Capability", v.capability},  {"CapabilityID", v.capability_id},
                      {"Version", v.version}};
  AppendPermissionValues(m, v);
  m.insert(m.end(), {{"TTL", v.ttl},
                     {"TTLNote", v.ttl_note},
                     {"Justification", v.justification},
                     {"State", v.state},
                     {"StateLabel", v.state_label},
                     {"StateTone", v.state_tone},
                     {"DecidedBy", v.decided_by},
                     {"DecidedByNote", v.decided_by_note},
                     {"Reason", v.reason},
                     {"CreatedAt", v.created_at},
                     {"ExpiresAt", v.expires_at},
                     {"Revocable", v.revocable},
                     {"Duration", v.duration},
                     {"DurationNote", v.duration_note},
                     {"ReviewTTL", v.review_ttl},
                     {"ReviewNote", v.review_note},
                     {"Window", v.window},
                     {"WindowNote", v.window_note},
                     {"ReviewDue", v.review_due},
                     {"ReviewDueNote", v.review_due_note},
                     {"ReviewObligation", v.review_obligation},
                     {"ReviewedBy", v.reviewed_by},
                     {"ReviewedAt", v.reviewed_at},
                     {"Reviewed", v.reviewed},
                     {"Live", v.live},
                     {"Surface", v.surface},
                     {"TeamID", v.team_id},
                     {"TeamMembers", v.team_members}});
  return Value::Map(std::move(m));
}

// A linear scan that returns a copy, so the result outlives the vector it came from. An empty list
// or an unknown id gives nullopt.
std::optional<access::Request> FindRequest(const std::vector<access::Request>& requests,
                                           std::string_view request_id) {
  for (const access::Request& req : requests) {
    if (req.request_id == request_id) return req;
  }
  return std::nullopt;
}

// The sign is taken off by hand because std::from_chars accepts a minus but not a plus. "+42"
// becomes the digits "42" and gives 42; "-5" is read as 5 and then negated, so with a lower bound
// of 1 it is refused.
std::optional<int64_t> BoundedInt(std::string_view text, int64_t lo, int64_t hi) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A digit must follow the sign. Without this check "--5" would lose one minus here, from_chars
  // would read "-5", and the negation below would turn it into 5. Empty text and a lone sign stop
  // here too.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be consumed, so "12x" and "12 " are refused rather than read as 12. A
  // number too large for 64 bits sets ec and is refused, not clamped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // The value read is zero or more at this point, so negating it cannot overflow.
  if (negative) n = -n;
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

std::optional<double> FiniteFloat(std::string_view text) {
  double v = 0;
  if (base::text::ParseFloat(text, &v) != base::text::ParseFloatStatus::kOk) return std::nullopt;
  // An infinity or a NaN is refused here, which lets callers compare the result with plain bounds:
  // a NaN would make a test such as less than zero come out false.
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

// An absent key and a key with an empty value both give an empty string, so a caller cannot tell
// them apart. The query is parsed again on each call.
std::string FirstQueryValue(const ServerRequest& r, std::string_view key) {
  base::url::ParsedQuery q = base::url::ParseQuery(r.raw_query);
  auto it = q.values.find(std::string(key));
  if (it == q.values.end() || it->second.empty()) return "";
  return it->second.front();
}

// The name in braces must stay requestID, because HandleRevoke reads the path value under that
// name.
void Server::RegisterAccessRoutes(base::http::Mux& mux) {
  static constexpr std::pair<std::string_view, Route> kPages[] = {
      {"GET /access", &Server::HandleAccess},
      {"POST /access/{requestID}/revoke", &Server::HandleRevoke},
      {"GET /access/inbox", &Server::HandleRequestInbox},
      {"POST /access/inbox/{requestID}/decide", &Server::HandleInboxDecide},
      {"GET /access/request", &Server::HandleRaiseForm},
      {"POST /access/request", &Server::HandleRaise},
      {"GET /access/reviews", &Server::HandleReviews},
      {"POST /access/{requestID}/review", &Server::HandleReview},
      {"GET /api/reviews/reminders", &Server::HandleAPIReviewReminders},
      {"GET /api/reviews/export", &Server::HandleAPIReviewExport},
  };
  // The same four write handlers as in the page table, reached by a second path and wrapped in
  // WorkflowWrite, which changes the answer's form: a revocation that redirects with 303 on the
  // page path answers 200 with a JSON outcome here. A change to one of these handlers therefore
  // affects both paths.
  static constexpr std::pair<std::string_view, Route> kWorkflows[] = {
      {"POST /api/workflows/access/{requestID}/revoke", &Server::HandleRevoke},
      {"POST /api/workflows/access/{requestID}/decide", &Server::HandleInboxDecide},
      {"POST /api/workflows/access/request", &Server::HandleRaise},
      {"POST /api/workflows/access/{requestID}/review", &Server::HandleReview},
  };
  for (const auto& [pattern, route] : kPages) mux.Handle(pattern, Bind(route));
  for (const auto& [pattern, route] : kWorkflows) mux.Handle(pattern, WorkflowWrite(Bind(route)));
}

// Seals the read, loads the register, derives one row per request, counts, and renders. A register
// that is not wired is not an error: the page still answers 200, with no rows, zero counts and an
// empty summary.
void Server::HandleAccess(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  // The read is sealed before the register is touched, so nothing is shown without evidence. On
  // failure the response has already been written, hence the bare return.
  if (!RecordOperatorRead(w, r, "console/access", op.tenant_id, "read the access register")) {
    return;
  }
  // One instant serves the row states, the review counts and the time given to the template, so a
  // request that expires while the page is being built cannot appear in two states.
  const base::Time now = Now().UTC();
  const bool wired = deps_.entitlements != nullptr;
  const std::string notice =
      FirstQueryValue(r, "outcome") == "revoked" ? std::string(kRevokedNotice) : "";
  std::vector<views::AccessRequestView> rows;
  int64_t pending = 0, granted = 0, denied = 0, expired = 0, revoked = 0, unrecognised = 0;
  int64_t review_due = 0, open_reviews = 0;
  std::string summary;
  if (wired) {
    base::Result<std::vector<access::Request>> requests =
        deps_.entitlements->Requests(op.tenant_id);
    if (!requests)
      return ServerError(w, r, "The access register could not be read", requests.error());
    const views::Sources src = ViewSources(deps_);
    for (const access::Request& req : *requests) {
      rows.push_back(views::AccessRequestRow(src, op.tenant_id, req, now));
    }
    views::SortNewestFirst(rows);
    // The counts use the row's derived state, not the stored one: a grant stored as granted whose
    // expiry has passed counts as expired. A state with no counter, such as returned, is still
    // listed but adds to none of them.
    for (const views::AccessRequestView& row : rows) {
      if (row.state == "pending") ++pending;
      if (row.state == "granted") ++granted;
      if (row.state == "denied") ++denied;
      if (row.state == "expired") ++expired;
      if (row.state == "revoked") ++revoked;
      if (row.state == "unrecognised") ++unrecognised;
    }
    // An open obligation is counted once, never also as a standing review.
    for (const access::Request& req : *requests) {
      // A standing grant that expires in two days and still owes a review adds one to open_reviews
      // and nothing to review_due. Once reviewed_at is set the request falls through to the
      // standing check.
      if (req.review_required && req.reviewed_at.IsZero()) {
        ++open_reviews;
      } else if (views::StandingReviewDue(req, now, access::kDefaultReviewLead)) {
        ++review_due;
      }
    }
    // These five figures are printed even when zero; the parts added below appear only when their
    // count is above zero.
    summary = base::text::Sprintf("%d pending, %d granted, %d rejected, %d expired, %d revoked",
                                  pending, granted, denied, expired, revoked);
    if (unrecognised > 0) {
      summary +=
          base::text::Sprintf(", %d in a state this console does not recognise", unrecognised);
    }
    if (open_reviews > 0) {
      summary += base::text::Sprintf("; %d post-hoc review obligation(s) OPEN", open_reviews);
    }
    if (review_due > 0) {
      summary += base::text::Sprintf("; %d standing grant(s) due for review", review_due);
    }
  }
  const Chrome chrome = ChromeFor(r, "Access");
  Value::List list;
  for (const views::AccessRequestView& row : rows) list.push_back(AccessRowValue(row));
  Render(w, r, 200, "access",
         Value::Map({{"Chrome", chrome.ToValue()},
                     {"Now", now},
                     {"Notice", notice},
                     {"RegisterWired", wired},
                     {"Requests", Value::ListOf(std::move(list))},
                     {"StateSummary", summary},
                     {"Pending", pending},
                     {"Granted", granted},
                     {"Denied", denied},
                     {"Expired", expired},
                     {"Revoked", revoked},
                     {"Unrecognised", unrecognised},
                     {"ReviewDue", review_due},
                     {"OpenReviews", open_reviews}}));
}

// The order of steps matters: permission, register present, lock, look-up, state, seal, revoke.
// Each refusal before the seal leaves no evidence of a write and no change in the register.
void Server::HandleRevoke(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("requestID");
  const base::Time now = Now().UTC();
  // RequirePermission answers the refusal itself, so an empty role only needs a return. The role
  // is kept because the sealed record needs it.
  std::optional<types::Role> role = RequirePermission(
      w, r, "revoking a live entitlement", types::Role::kOwner, types::CanEndEntitlement);
  if (!role) return;
  if (deps_.entitlements == nullptr) {
    return Fail(w, r, 503,
                "This deployment has no access register wired to the console, so no entitlement "
                "can be revoked here. Nothing was revoked.");
  }
  // The state check, the seal and the revocation hold the request's key: a
  // second revocation then finds the entitlement ended.
  base::sync::KeyedLockGuard subject(subject_locks_,
                                     SubjectKey("access-request", op.tenant_id, id));
  // The register is read after the lock is taken. A list read earlier could still show the
  // entitlement as granted after a concurrent revocation had finished.
  base::Result<std::vector<access::Request>> requests = deps_.entitlements->Requests(op.tenant_id);
  if (!requests) {
    return ServerError(w, r, "The access register could not be read, so nothing was revoked",
                       requests.error());
  }
  // Built once because two paths use it: the look-up below, and the register reporting not found
  // when the revocation itself is made.
  const std::string not_found = "No access request with id " + id +
                                " exists in this tenant, so there is no entitlement to revoke. "
                                "Nothing was revoked.";
  std::optional<access::Request> req = FindRequest(*requests, id);
  if (!req) return Fail(w, r, 404, not_found);
  // The state is derived for this moment, so a grant one minute past its expiry reads as expired
  // and gets a 409 although its stored state is granted.
  const std::string state = views::RequestState(*req, now);
  if (state != "granted") {
    return Fail(w, r, 409,
                "That request is " + state +
                    ", so it has no live entitlement to revoke. Nothing was revoked.");
  }
  // The act is sealed before the register changes. If sealing fails, Revoke is not called; if
  // Revoke then fails, the sealed record stays as evidence of the attempt.
  if (!RecordOperatorWrite(w, r, *role, "console/entitlement", "revoke", id,
                           "revoked the live entitlement of access request " + req->request_id +
                               " for actor " + req->actor_id)) {
    return;
  }
  base::Result<void> done = deps_.entitlements->Revoke(op.tenant_id, id, op.actor_id);
  if (!done) {
    const base::Error& err = done.error();
    if (base::Is(err, access::ErrNotFound())) return Fail(w, r, 404, not_found);
    // Both errors mean the request has no entitlement to end, so they share the 409. Errors are
    // matched with base::Is, which also finds them inside a wrapped error; whatever matches none
    // of these cases becomes the 500 below.
    if (base::Is(err, access::ErrNotDecided()) || base::Is(err, access::ErrNotPending())) {
      return Fail(w, r, 409,
                  "The register refused the revocation because that request has no entitlement "
                  "to end. Nothing was revoked: " +
                      err.Message());
    }
    if (base::Is(err, access::ErrInvalid())) {
      return Fail(w, r, 400,
                  "The register refused the revocation. Nothing was revoked: " + err.Message());
    }
    return ServerError(w, r,
                       "The revocation could not be recorded, so nothing was revoked and the "
                       "entitlement is unchanged",
                       err);
  }
  // A 303 makes the browser fetch the register with GET, so reloading the resulting page does not
  // send the revocation again.
  w.header().Set("Location", "/access?outcome=revoked");
  w.WriteHeader(303);
}

}  // namespace tevu::console
