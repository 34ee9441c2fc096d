// The writes of the JSON work workflow: create a governed work item, claim
// it for the verified operator, release that claim, or move it to another
// state at the revision last read. Every change is sealed immediately
// before its one store call, after every input check.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/unicode.h"
#include "internal/console/console.h"
#include "internal/console/policy_admin.h"
#include "internal/console/render.h"
#include "internal/console/views/views.h"
#include "internal/operations/ledger.h"

namespace tevu::console {

using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// Limits count bytes, not characters, and apply after trimming. The reason and lease limits are
// also spelled out as 4096 and 86400 in the error messages below, so change them together.
constexpr size_t kMaxWorkIDBytes = 256;
constexpr size_t kMaxWorkTitleBytes = 512;
constexpr size_t kMaxWorkReasonBytes = 4096;
constexpr int64_t kMaxLeaseSeconds = 86400;

// The success body of both handlers. The outcome is "created" for a new item and otherwise the
// action name, such as "claim".
struct WorkChangeDoc {
  std::string outcome;
  views::WorkView work;
};

// The pointer parameter is never read; it only selects the overload for this type. The static
// codec is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const base::json::RecordCodec<WorkChangeDoc>& JsonCodec(const WorkChangeDoc*) {
  static const base::json::RecordCodec<WorkChangeDoc> codec(
      "console.workChange", {
                                {"outcome", &WorkChangeDoc::outcome},
                                {"work", &WorkChangeDoc::work},
                            });
  return codec;
}

bool SponsorOrAdmin(const types::Role& role) {
  return role == types::Role::kSponsor || role == types::Role::kAdmin;
}

bool Bounded(std::string_view v, size_t max) { return !v.empty() && v.size() <= max; }

// The target states a transition may name; a claim needs a lease and a
// draft is only ever created.
std::optional<types::WorkState> TransitionTarget(std::string_view state) {
  // Matching is exact, without trimming or case folding: "Open" and "open " both give no target.
  if (state == "open") return types::WorkState::kOpen;
  if (state == "blocked") return types::WorkState::kBlocked;
  if (state == "completed") return types::WorkState::kCompleted;
  if (state == "abandoned") return types::WorkState::kAbandoned;
  if (state == "expired") return types::WorkState::kExpired;
  return std::nullopt;
}

// A base-10 signed 64-bit integer with an optional sign, as the reference
// integer parser reads it.
std::optional<int64_t> ParseSigned(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  uint64_t n = 0;
  if (text.empty()) return std::nullopt;
  // The sign was removed above and an unsigned parse accepts no further one, so "--5" and "+-5"
  // fail here.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // A negative number may have a magnitude one larger than a positive one: 9223372036854775808 is
  // accepted after a minus and refused without it.
  if (n > static_cast<uint64_t>(INT64_MAX) + (negative ? 1 : 0)) return std::nullopt;
  // Subtracting in unsigned arithmetic wraps by definition: 5 becomes 2^64 - 5, which converts to
  // -5. Negating a signed value instead would overflow for the smallest int64_t.
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace

// Gives the role under which the change is made. Both handlers return without writing when this is
// empty, so each refusal has to be answered before nullopt is returned.
std::optional<types::Role> Server::WorkflowWorkRole(ResponseWriter& w, ServerRequest& r) {
  if (deps_.roles == nullptr) {
    Fail(w, r, 503, "Operator roles must be configured before work changes are enabled.");
    return std::nullopt;
  }
  // Administrators are settled first, so a caller who is both gets kAdmin. HandleWorkflowChange
  // relies on that value to let them manage items they do not sponsor.
  if (CanAdminister(r)) return types::Role::kAdmin;
  return RequirePermission(w, r, "managing work", types::Role::kSponsor, SponsorOrAdmin);
}

void Server::HandleWorkflowCreate(ResponseWriter& w, ServerRequest& r) {
  const std::optional<types::Role> role = WorkflowWorkRole(w, r);
  if (!role) return;
  const Caller op = Operator(r);
  // The form has to be parsed before any PostFormValue call below, and the text check that follows
  // covers the fields before they are used.
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The work form could not be read.");
    return;
  }
  if (RefuseNonUTF8Form(w, r)) return;
  const std::string id(base::text::TrimSpace(r.PostFormValue("id")));
  const std::string title(base::text::TrimSpace(r.PostFormValue("title")));
  const std::string reason(base::text::TrimSpace(r.PostFormValue("reason")));
  if (!Bounded(id, kMaxWorkIDBytes) || !Bounded(title, kMaxWorkTitleBytes) ||
      !Bounded(reason, kMaxWorkReasonBytes)) {
    Fail(w, r, 400, "A bounded work ID, title and reason are required.");
    return;
  }
  const std::string assignee(base::text::TrimSpace(r.PostFormValue("assignee")));
  // An assignee is optional. When given, it is looked up in the caller's own tenant, so an actor
  // known only elsewhere is refused.
  if (!assignee.empty() && !deps_.directory->Actor(op.tenant_id, assignee)) {
    Fail(w, r, 404, "The assignee is not registered in this workspace.");
    return;
  }
  base::Result<double> budget = base::json::ParseFloat(r.PostFormValue("budget_usd"), 64);
  // The finiteness test is needed beside the comparison: NaN < 0 is false, so NaN would pass the
  // range check alone.
  if (!budget || !std::isfinite(*budget) || *budget < 0) {
    Fail(w, r, 400, "Budget must be a finite nonnegative USD amount.");
    return;
  }
  const base::Time now = Now().UTC();
  // Stays zero when the form gives no deadline. A deadline equal to the current instant is
  // refused, since it must be strictly later.
  base::Time deadline;
  if (const std::string text = r.PostFormValue("deadline"); !text.empty()) {
    base::Result<base::Time> parsed = base::Time::Parse(base::kRFC3339, text);
    if (!parsed || !parsed->After(now)) {
      Fail(w, r, 400, "Deadline must be a future RFC3339 timestamp.");
      return;
    }
    deadline = parsed->UTC();
  }
  // A false result ends the request before Create runs. Keep new input checks above this call, or
  // refused input would leave a record of a requested write. The text says "requested" because the
  // store may still refuse it.
  if (!RecordOperatorWrite(w, r, *role, "console/work", "create", id,
                           "requested creation of governed work: " + reason)) {
    return;
  }
  types::Work item;
  item.work_id = id;
  // Tenant and sponsor come from the verified caller, not the form. The sponsor set here is the
  // one HandleWorkflowChange later compares against.
  item.tenant_id = op.tenant_id;
  item.title = title;
  item.state = types::WorkState::kDraft;
  item.sponsor = op.actor_id;
  item.assignee = assignee;
  item.budget_usd = *budget;
  item.deadline = deadline;
  base::Result<types::Work> created = deps_.work->Create(item);
  if (!created) {
    WorkflowWorkError(w, r, created.error());
    return;
  }
  // The ledger is optional and is written only after the item exists.
  if (deps_.operations != nullptr) {
    auto entry = deps_.operations->Record(operations::Entry{.request_id = CorrelationID(r),
                                                            .actor_id = op.actor_id,
                                                            .tenant_id = op.tenant_id,
                                                            .command = "console/work.create",
                                                            .outcome = "created",
                                                            .at = Now().UTC()});
    // A retried request under the same correlation id keeps its first entry.
    if (!entry && !base::Is(entry.error(), operations::ErrDuplicate())) {
      // The item is not removed at this point, so the message says that it was created and the
      // caller does not take the 500 to mean nothing happened.
      Fail(w, r, 500,
           "The work was created but its operation record could not be persisted; quote the "
           "correlation id when reporting this: " +
               entry.error().Message());
      return;
    }
  }
  WriteJSON(w, 201, WorkChangeDoc{"created", views::ViewWork(*created, Now().UTC())});
}

// Runs one of three actions named in the path. Access to the item is settled first, then the
// reason, then the inputs of the chosen action; each branch seals its own record just before its
// store call and leaves the result in one shared variable.
void Server::HandleWorkflowChange(ResponseWriter& w, ServerRequest& r) {
  const std::optional<types::Role> role = WorkflowWorkRole(w, r);
  if (!role) return;
  if (base::Result<void> form = r.ParseForm(kMaxFormBytes); !form) {
    Fail(w, r, 400, "The work form could not be read.");
    return;
  }
  if (RefuseNonUTF8Form(w, r)) return;
  const Caller op = Operator(r);
  const std::string id = r.PathValue("id");
  // Reading under the caller's tenant comes before the sponsor check, which needs the stored item.
  base::Result<types::Work> item = deps_.work->Get(op.tenant_id, id);
  if (!item) {
    WorkflowWorkError(w, r, item.error());
    return;
  }
  // The assignee works the item; only its sponsor or an administrator
  // manages it.
  if (item->sponsor != op.actor_id && *role != types::Role::kAdmin) {
    Fail(w, r, 403, "Only the accountable sponsor or an administrator may manage this work.");
    return;
  }
  const std::string reason(base::text::TrimSpace(r.PostFormValue("reason")));
  if (!Bounded(reason, kMaxWorkReasonBytes)) {
    Fail(w, r, 400, "A reason of at most 4096 bytes is required.");
    return;
  }
  const std::string action = r.PathValue("action");
  // Two layers: the optional is empty until a branch has called the store, and the Result inside
  // holds that call's outcome. Every branch must either assign it or return, because it is
  // dereferenced below without a check.
  std::optional<base::Result<types::Work>> changed;
  if (action == "claim") {
    const std::optional<int64_t> ttl = ParseSigned(r.PostFormValue("ttl_seconds"));
    // Both ends are inclusive: 1 and 86400 pass, 0 and 86401 do not. Text that is not a whole
    // number gets the same answer.
    if (!ttl || *ttl < 1 || *ttl > kMaxLeaseSeconds) {
      Fail(w, r, 400, "A claim lease must be between 1 and 86400 seconds.");
      return;
    }
    if (!RecordOperatorWrite(w, r, *role, "console/work", "claim", id,
                             "requested a lease for the verified operator: " + reason)) {
      return;
    }
    // The claim is always the verified operator's own.
    changed = deps_.work->Claim(op.tenant_id, id, op.actor_id, base::Duration::kSecond * *ttl);
  } else if (action == "unclaim") {
    if (!RecordOperatorWrite(w, r, *role, "console/work", "unclaim", id,
                             "requested release of the verified operator's lease: " + reason)) {
      return;
    }
    changed = deps_.work->Unclaim(op.tenant_id, id, op.actor_id);
  } else if (action == "transition") {
    const std::optional<uint64_t> revision = ParseFormRevision(r.PostFormValue("revision"));
    // Zero is refused like unreadable text, so a transition cannot go ahead without naming a
    // revision.
    if (!revision || *revision == 0) {
      Fail(w, r, 400, "The current work revision is required.");
      return;
    }
    const std::string state = r.PostFormValue("state");
    const std::optional<types::WorkState> target = TransitionTarget(state);
    if (!target) {
      Fail(w, r, 400, "Choose an explicit supported lifecycle state. Claims require a lease.");
      return;
    }
    // Revision checks are an extra interface that a store may lack. Asking before the record is
    // sealed means that an unsupported transition leaves none behind.
    auto* transitioner = dynamic_cast<work::RevisionTransitioner*>(deps_.work);
    if (transitioner == nullptr) {
      Fail(w, r, 503, "This work store does not support safe revision-checked transitions.");
      return;
    }
    if (!RecordOperatorWrite(w, r, *role, "console/work", "transition", id,
                             "requested transition to " + state + ": " + reason)) {
      return;
    }
    // Passes the revision from the form, not one from the item read above. Using the fresh one
    // would hide a change made since the caller last looked.
    changed = transitioner->TransitionAtRevision(op.tenant_id, id, *revision, *target, reason);
  } else {
    Fail(w, r, 404, "Unknown work operation.");
    return;
  }
  // The first star opens the optional, and the test is on the Result inside; the second star below
  // reaches the work itself.
  if (!*changed) {
    WorkflowWorkError(w, r, changed->error());
    return;
  }
  // The action can be echoed as the outcome because only the three known names get this far.
  WriteJSON(w, 200, WorkChangeDoc{action, views::ViewWork(**changed, Now().UTC())});
}

// Maps store errors to one response for both handlers: 404 for a missing item or claim, 409 when
// the item's present state rules the change out, and 500 for the rest. A new store error falls
// into 500 until it is listed here.
void Server::WorkflowWorkError(ResponseWriter& w, ServerRequest& r, const base::Error& err) {
  if (base::Is(err, work::ErrNotFound())) {
    Fail(w, r, 404, "No matching work or claim exists in this workspace.");
    return;
  }
  if (base::Is(err, work::ErrRevisionConflict()) || base::Is(err, work::ErrTerminal()) ||
      base::Is(err, work::ErrIllegalTransition()) || base::Is(err, work::ErrAlreadyClaimed()) ||
      base::Is(err, work::ErrExpired())) {
    Fail(w, r, 409,
         "The work operation was refused. Refresh the work before retrying: " + err.Message());
    return;
  }
  Fail(w, r, 500, "The work operation could not be completed: " + err.Message());
}

}  // namespace tevu::console
