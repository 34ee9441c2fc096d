// Raising an access request on one agent's behalf: the form, its checks in a
// fixed order, the bound on how many requests of one agent may wait at once,
// and the sealed act before the raiser is called.
#include <optional>
#include <string>
#include <utility>

#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/console/access_pages.h"
#include "internal/console/console.h"
#include "internal/console/render.h"

namespace tevu::console {

using base::html::Value;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// The fourteen fields of the form, trimmed, in form order.
struct RaiseForm {
  // The fields stay as text, figures included; DraftFrom parses them and decides what an empty one
  // means.
  std::string actor_id;
  std::string capability;
  // A comma-separated list, taken apart by SplitList.
  std::string actions;
  std::string resource_id;
  std::string data_class;
  std::string tier;
  std::string budget_usd;
  // May be empty only when the duration is standing.
  std::string ttl_seconds;
  std::string duration;
  // May be empty for any duration, which gives a draft with 0 review days.
  std::string review_days;
  std::string work_id;
  std::string justification;
  std::string surface_resource_id;
  std::string team_id;

  // The keys are the names the form template reads. A default-built RaiseForm gives all fourteen
  // keys with empty text, which is what the blank form page is rendered from.
  Value ToValue() const {
    return Value::Map({{"ActorID", actor_id},
                       {"Capability", capability},
                       {"Actions", actions},
                       {"ResourceID", resource_id},
                       {"DataClass", data_class},
                       {"Tier", tier},
                       {"BudgetUSD", budget_usd},
                       {"TTLSeconds", ttl_seconds},
                       {"Duration", duration},
                       {"ReviewDays", review_days},
                       {"WorkID", work_id},
                       {"Justification", justification},
                       {"SurfaceResourceID", surface_resource_id},
                       {"TeamID", team_id}});
  }
};

// Read from the form-encoded body only, never from the query string.
RaiseForm RaiseFormFrom(const ServerRequest& r) {
  // Trimming here means a field holding only spaces counts as empty, so the required-field checks
  // need no trimming of their own.
  auto field = [&r](std::string_view name) {
    return std::string(base::text::TrimSpace(r.PostFormValue(name)));
  };
  // The values are matched to the members by position, and all of them are strings, so the
  // compiler would not notice two that were swapped. Keep this order the same as the declaration
  // order above.
  return RaiseForm{field("actor_id"),
                   field("capability"),
                   field("actions"),
                   field("resource_id"),
                   field("data_class"),
                   field("tier"),
                   field("budget_usd"),
                   field("ttl_seconds"),
                   field("duration"),
                   field("review_days"),
                   field("work_id"),
                   field("justification"),
                   field("surface_resource_id"),
                   field("team_id")};
}

// The text trimmed, split at every comma, each item trimmed, empty items
// dropped.
std::vector<std::string> SplitList(std::string_view text) {
  // For "read, ,send," the items seen are "read", then a blank that is dropped, then "send"; the
  // text after the last comma is empty and ends the loop, leaving two entries. Duplicates are
  // kept, and empty text gives an empty list.
  std::vector<std::string> out;
  std::string_view rest = base::text::TrimSpace(text);
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = base::text::TrimSpace(rest.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    // Needed before the next line: npos plus one wraps to zero, so remove_prefix would remove
    // nothing and the loop would never end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The auditor is the one valid role kept out. The validity test comes first so that a value that
// is no known role is not let in merely for differing from the auditor.
bool AllowedToRaise(const types::Role& role) {
  return types::Valid(role) && role != types::Role::kAuditor;
}

// Why a raise is refused: the status and the message the operator reads.
struct Refusal {
  // The HTTP status that HandleRaise passes on unchanged together with the message.
  int status;
  std::string message;
};

// The agent the request is raised for: named, registered in the tenant, and
// not a person.
std::optional<Refusal> TargetRefusal(const Deps& deps, std::string_view tenant,
                                     const RaiseForm& form) {
  if (form.actor_id.empty()) {
    return Refusal{400,
                   "An actor id is required: the request is raised on one agent's behalf, and a "
                   "request that names no agent cannot be approved for anyone. Nothing was "
                   "recorded."};
  }
  // The look-up is confined to the operator's tenant, so an agent registered only in another
  // tenant gets the same 404 as one that does not exist.
  std::optional<types::ActorRef> actor = deps.directory->Actor(tenant, form.actor_id);
  if (!actor) {
    return Refusal{404, "No actor with id " + form.actor_id +
                            " is registered in this tenant, so no request can be raised for it. "
                            "Nothing was recorded."};
  }
  // Only a human is refused; an actor of another kind passes.
  if (actor->kind == types::ActorKind::kHuman) {
    return Refusal{400,
                   "That actor is a person, and this page raises requests on an AGENT's behalf. "
                   "A person who needs a permission asks for it as themselves. Nothing was "
                   "recorded."};
  }
  return std::nullopt;
}

// The draft the form describes, its required fields present and its figures
// in range; `requested_by` is the raising operator.
std::optional<Refusal> DraftFrom(const RaiseForm& form, std::string_view requested_by,
                                 AccessRequestDraft& draft) {
  // Checks run from here down and the first failure decides the message. The draft is written only
  // after the last check, so a refusal leaves it as the caller passed it.
  if (form.capability.empty()) {
    return Refusal{400,
                   "A capability id is required: a request must name what it is asking for. "
                   "Nothing was recorded."};
  }
  if (form.work_id.empty()) {
    return Refusal{400,
                   "A work id is required: the approval that decides an access request is bound "
                   "to a unit of work, and the approval record refuses one that names none. "
                   "Nothing was recorded."};
  }
  if (form.justification.empty()) {
    return Refusal{400,
                   "A justification is required: a person cannot approve a request that does not "
                   "say why. Nothing was recorded."};
  }
  base::Result<types::AccessDuration> shape = types::ParseAccessDuration(form.duration);
  if (!shape) {
    return Refusal{400,
                   "duration must be just_in_time, standing, scheduled_window, work_bound or "
                   "break_glass. Nothing was recorded."};
  }
  // Zero stands for no lifetime given. BoundedInt's lower bound is 1, so a parsed value can never
  // be zero, and a bad value also leaves zero for the check below to catch.
  int64_t ttl = 0;
  if (!form.ttl_seconds.empty()) {
    std::optional<int64_t> n = BoundedInt(form.ttl_seconds, 1, kMaxTTLSeconds);
    if (n) ttl = *n;
  }
  // The raw text is tested again to tell an empty field from a bad one. Standing with an empty
  // field passes with ttl 0, and standing with "3600" gives 3600. Standing with "abc" is refused,
  // and so is just_in_time with an empty field.
  if (ttl == 0 && !(form.ttl_seconds.empty() && *shape == types::AccessDuration::kStanding)) {
    return Refusal{400,
                   "ttl_seconds must be a positive whole number: an entitlement with no expiry is "
                   "a scope rewrite, not an entitlement. Nothing was recorded."};
  }
  // Here an empty field is accepted for every duration and stays 0, while a typed "0" is refused
  // because the lower bound is 1. The upper bound keeps the number of days within what a duration
  // can hold.
  int64_t review_days = 0;
  if (!form.review_days.empty()) {
    std::optional<int64_t> n = BoundedInt(form.review_days, 1, kMaxReviewDays);
    if (!n) {
      return Refusal{400, "review_days must be a positive whole number. Nothing was recorded."};
    }
    review_days = *n;
  }
  // An empty budget is read as "0". FiniteFloat has already refused infinities and NaN, so the
  // comparison with zero is enough to refuse the rest, such as "-1".
  std::optional<double> budget = FiniteFloat(form.budget_usd.empty() ? "0" : form.budget_usd);
  if (!budget || *budget < 0) {
    return Refusal{400,
                   "budget_usd must be a finite number that is not negative. Nothing was "
                   "recorded."};
  }
  // Nothing below can fail, so the draft is either filled completely or not touched.
  draft.actor_id = form.actor_id;
  draft.capability = form.capability;
  draft.actions = SplitList(form.actions);
  draft.resource_id = form.resource_id;
  draft.data_class = form.data_class;
  draft.tier = form.tier;
  draft.budget_usd = *budget;
  draft.ttl_seconds = ttl;
  draft.duration = *shape;
  draft.review_days = review_days;
  draft.work_id = form.work_id;
  draft.justification = form.justification;
  draft.surface_resource_id = form.surface_resource_id;
  draft.team_id = form.team_id;
  // Taken from the signed-in operator and not from the form, so the body cannot name someone else
  // as the requester.
  draft.requested_by = std::string(requested_by);
  return std::nullopt;
}

// The register's refusal of a raise, as the operator reads it; none for a
// failure that is not a refusal.
std::optional<Refusal> RegisterRefusal(const base::Error& err) {
  // Only these three kinds carry a refusal the operator can act on, and base::Is also finds them
  // inside a wrapped error.
  if (base::Is(err, access::ErrInvalid())) {
    return Refusal{
        400, "The register refused the request: " + err.Message() + ". Nothing was recorded."};
  }
  if (base::Is(err, access::ErrDuplicate())) {
    return Refusal{409, "The register refused the request as a duplicate: " + err.Message() +
                            ". Nothing was recorded."};
  }
  if (base::Is(err, access::ErrNotFound())) {
    return Refusal{404, "The register has no such actor or capability in this tenant: " +
                            err.Message() + ". Nothing was recorded."};
  }
  // None tells HandleRaise to report a server error, so a failure such as an unreachable store is
  // not presented as a fault in the request.
  return std::nullopt;
}

}  // namespace

// The page is shown even when no raiser is wired, with RaiserWired telling the template so. A
// negative cap is passed to the template as 0.
void Server::HandleRaiseForm(ResponseWriter& w, ServerRequest& r) {
  Render(w, r, 200, "accessrequest",
         Value::Map({{"Chrome", ChromeFor(r, "Raise an access request").ToValue()},
                     {"Now", Now().UTC()},
                     {"Notice", ""},
                     {"Error", ""},
                     {"RaiserWired", deps_.access_requests != nullptr},
                     {"MaxPending", pending_access_cap_ < 0 ? int64_t{0} : pending_access_cap_},
                     {"Form", RaiseForm{}.ToValue()}}));
}

// The steps run from the cheapest refusal to the write: role, form body, raiser present, target,
// draft, lock, pending cap, seal, raise. Whatever is refused before the seal leaves neither a
// record of a write nor a request.
void Server::HandleRaise(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const base::Time now = Now().UTC();
  std::optional<types::Role> role =
      RequirePermission(w, r, "raising an access request on an agent's behalf",
                        types::Role::kSponsor, AllowedToRaise);
  if (!role) return;
  // The body must be parsed before RaiseFormFrom reads fields from it, and kMaxFormBytes bounds
  // how much is read.
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    return Fail(w, r, 400, "The request form could not be read: " + form.error().Message());
  }
  // Returns true once it has answered the refusal itself. It runs before the fields are read, so
  // text that is not UTF-8 does not reach the messages, the draft or the sealed record.
  if (RefuseNonUTF8Form(w, r)) return;
  const RaiseForm form = RaiseFormFrom(r);
  if (deps_.access_requests == nullptr) {
    return Fail(w, r, 503,
                "This deployment has no access-request write wired to the console, so an operator "
                "cannot raise a request on an agent's behalf here. Nothing was recorded. An agent "
                "asks for itself through the MCP request_access tool.");
  }
  // The target is checked before the other fields, so a form with an unknown agent and no
  // capability is answered with 404 and not with the 400 for the capability.
  if (std::optional<Refusal> no = TargetRefusal(deps_, op.tenant_id, form)) {
    return Fail(w, r, no->status, no->message);
  }
  AccessRequestDraft draft;
  if (std::optional<Refusal> no = DraftFrom(form, op.actor_id, draft)) {
    return Fail(w, r, no->status, no->message);
  }
  // The pending count, the seal and the raise hold the agent's key, so two
  // raises for one agent never both fit under the cap.
  base::sync::KeyedLockGuard subject(subject_locks_,
                                     SubjectKey("agent", op.tenant_id, draft.actor_id));
  // The pending cap; a negative cap skips it.
  if (pending_access_cap_ >= 0) {
    // The register is needed only for counting. With a negative cap the raise goes ahead without
    // one.
    if (deps_.entitlements == nullptr) {
      return Fail(w, r, 503,
                  "This deployment has no access register wired to the console, so the pending "
                  "count cannot be checked and nothing was recorded.");
    }
    base::Result<std::vector<access::Request>> requests =
        deps_.entitlements->Requests(op.tenant_id);
    if (!requests) {
      return ServerError(w, r,
                         "The access register could not be read, so the pending count is unknown "
                         "and nothing was recorded",
                         requests.error());
    }
    // The state is derived for this moment, so a request that no longer reads as pending frees its
    // place under the cap even if its stored state has not changed. Only requests of the same
    // agent count.
    int64_t waiting = 0;
    for (const access::Request& req : *requests) {
      if (req.actor_id == draft.actor_id && views::RequestState(req, now) == "pending") ++waiting;
    }
    // Equality refuses, because the new request would be one more. With a cap of 3, two waiting
    // requests allow a third and three refuse a fourth; a cap of 0 refuses every raise.
    if (waiting >= pending_access_cap_) {
      return Fail(w, r, 409,
                  base::text::Sprintf("Actor %s already has %d request(s) waiting for a person and "
                                      "this deployment's cap is %d. Nothing was recorded: one more "
                                      "request would only make the inbox harder to read.",
                                      draft.actor_id, waiting, pending_access_cap_));
    }
  }
  // Sealed while the agent's key is still held and before the raiser is called, so no request
  // exists without evidence. Should the raiser then refuse, nothing here withdraws the record. On
  // failure the response is already written.
  if (!RecordOperatorWrite(w, r, *role, "console/access-request", "raise", draft.actor_id,
                           base::text::Sprintf("raised an access request for actor %s on "
                                               "capability %s",
                                               draft.actor_id, draft.capability))) {
    return;
  }
  base::Result<access::Request> raised = deps_.access_requests->Raise(op.tenant_id, draft);
  if (!raised) {
    // A refusal keeps its own status and message; any other error goes to the 500 below.
    if (std::optional<Refusal> no = RegisterRefusal(raised.error())) {
      return Fail(w, r, no->status, no->message);
    }
    return ServerError(w, r, "The request could not be raised, so nothing was recorded",
                       raised.error());
  }
  // The 303 sends the browser to the inbox with a GET, so reloading that page does not raise a
  // second request.
  w.header().Set("Location", "/access/inbox?outcome=raised");
  w.WriteHeader(303);
}
}  // namespace tevu::console
