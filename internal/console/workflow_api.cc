// The read documents of the JSON workflow interface and its route group.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/url/url.h"
#include "internal/console/console.h"
#include "internal/console/render.h"
#include "internal/console/view_sources.h"
#include "internal/console/views/access_views.h"
#include "internal/console/views/inbox_rows.h"
#include "internal/console/views/review_rows.h"
#include "internal/console/views/views.h"
#include "internal/types/manager.h"

namespace tevu::console {

using base::http::Mux;
using base::http::ResponseWriter;
using base::http::ServerRequest;

namespace {

// The documents are written with their keys in ascending byte order.

struct WorkListDoc {
  // True when the caller holds a recognized sponsor or admin role. It is worked out afresh for
  // each request.
  bool can_create = false;
  base::Time observed_at;
  std::vector<views::WorkView> works;
};

// The unnamed pointer only selects the overload and is never read. The codec is a local static,
// built once on the first call and returned by reference, so it outlives every caller. The other
// JsonCodec functions here follow the same pattern.
const base::json::RecordCodec<WorkListDoc>& JsonCodec(const WorkListDoc*) {
  static const base::json::RecordCodec<WorkListDoc> codec(
      "console.workflowWork", {
                                  {"can_create", &WorkListDoc::can_create},
                                  {"observed_at", &WorkListDoc::observed_at},
                                  {"works", &WorkListDoc::works},
                              });
  return codec;
}

// One commit or release of a work item's spend.
struct EffectView {
  // Copied from the event the effect was made from, so an effect can be matched to its event.
  uint64_t seq = 0;
  std::string step_key;
  double amount_usd = 0;
  // True for a release and false for a commit. The amount is copied as the event has it, so this
  // flag is what tells the two apart.
  bool released = false;
  base::Time at;
};

// The keys are capitalized and follow the order of the struct, with Seq first, unlike the
// lower-case sorted keys of the documents around it. Clients see these exact names.
const base::json::RecordCodec<EffectView>& JsonCodec(const EffectView*) {
  static const base::json::RecordCodec<EffectView> codec("console.effectView",
                                                         {
                                                             {"Seq", &EffectView::seq},
                                                             {"StepKey", &EffectView::step_key},
                                                             {"AmountUSD", &EffectView::amount_usd},
                                                             {"Released", &EffectView::released},
                                                             {"At", &EffectView::at},
                                                         });
  return codec;
}

struct WorkDetailDoc {
  // True for an admin on any item, and for a sponsor only on an item they sponsor themselves.
  bool can_manage = false;
  std::vector<EffectView> effects;
  // Derived from the receipts in this same document, not read separately.
  views::EnforcementView enforcement;
  std::vector<views::EventView> events;
  // Tells an item without events apart from a server that has no history to offer. In both cases
  // the events and effects lists are empty.
  bool history_available = false;
  base::Time observed_at;
  std::vector<views::ReceiptView> receipts;
  views::WorkView work;
};

const base::json::RecordCodec<WorkDetailDoc>& JsonCodec(const WorkDetailDoc*) {
  static const base::json::RecordCodec<WorkDetailDoc> codec(
      "console.workflowWorkDetail", {
                                        {"can_manage", &WorkDetailDoc::can_manage},
                                        {"effects", &WorkDetailDoc::effects},
                                        {"enforcement", &WorkDetailDoc::enforcement},
                                        {"events", &WorkDetailDoc::events},
                                        {"history_available", &WorkDetailDoc::history_available},
                                        {"observed_at", &WorkDetailDoc::observed_at},
                                        {"receipts", &WorkDetailDoc::receipts},
                                        {"work", &WorkDetailDoc::work},
                                    });
  return codec;
}

// The flags say what the caller may do, and the lists are filled only when the entitlement
// register is configured.
struct AccessDoc {
  // Depends on the caller's roles alone. The other three flags also need the dependency that would
  // carry out the action.
  bool can_decide = false;
  bool can_request = false;
  bool can_review = false;
  bool can_revoke = false;
  std::vector<views::InboxRow> inbox;
  base::Time observed_at;
  // When false, the empty lists mean that there is no register, not that nobody has asked for
  // access.
  bool register_wired = false;
  std::vector<views::AccessRequestView> requests;
  std::vector<views::ReviewRow> reviews;
};

const base::json::RecordCodec<AccessDoc>& JsonCodec(const AccessDoc*) {
  static const base::json::RecordCodec<AccessDoc> codec(
      "console.workflowAccess", {
                                    {"can_decide", &AccessDoc::can_decide},
                                    {"can_request", &AccessDoc::can_request},
                                    {"can_review", &AccessDoc::can_review},
                                    {"can_revoke", &AccessDoc::can_revoke},
                                    {"inbox", &AccessDoc::inbox},
                                    {"observed_at", &AccessDoc::observed_at},
                                    {"register_wired", &AccessDoc::register_wired},
                                    {"requests", &AccessDoc::requests},
                                    {"reviews", &AccessDoc::reviews},
                                });
  return codec;
}

// Describes the caller and which identity features are configured. The wired flags report only
// that a dependency was supplied, not that it works.
struct IdentityDoc {
  std::string actor_id;
  bool can_administer = false;
  // Sent as an empty set, never as nil; the handler replaces nil before writing.
  types::ManagerSet managers;
  bool mfa_wired = false;
  bool oidc_wired = false;
  bool policy_wired = false;
  std::string reports_to;
  base::List<std::string> roles;  // nil when the operator has none
  bool saml_wired = false;
  bool sessions_wired = false;
  std::string tenant_id;
};

const base::json::RecordCodec<IdentityDoc>& JsonCodec(const IdentityDoc*) {
  static const base::json::RecordCodec<IdentityDoc> codec(
      "console.workflowIdentity", {
                                      {"actor_id", &IdentityDoc::actor_id},
                                      {"can_administer", &IdentityDoc::can_administer},
                                      {"managers", &IdentityDoc::managers},
                                      {"mfa_wired", &IdentityDoc::mfa_wired},
                                      {"oidc_wired", &IdentityDoc::oidc_wired},
                                      {"policy_wired", &IdentityDoc::policy_wired},
                                      {"reports_to", &IdentityDoc::reports_to},
                                      {"roles", &IdentityDoc::roles},
                                      {"saml_wired", &IdentityDoc::saml_wired},
                                      {"sessions_wired", &IdentityDoc::sessions_wired},
                                      {"tenant_id", &IdentityDoc::tenant_id},
                                  });
  return codec;
}

// The roles that may create work. Ownership of a single item is a separate question, answered in
// the detail handler.
bool SponsorOrAdmin(const types::Role& role) {
  return role == types::Role::kSponsor || role == types::Role::kAdmin;
}

// Decided by types::ReadOnly rather than by comparing with the auditor role, so a change to what
// counts as read-only changes who may request access.
bool AnyButAuditor(const types::Role& role) { return !types::ReadOnly(role); }

}  // namespace

// Answers whether at least one recognized role of the caller satisfies the predicate. An
// unrecognized role is skipped here, whereas WorkflowWrite refuses the whole request for it. An
// operator with "superuser" and sponsor therefore sees can_create as true but is refused by routes
// behind that gate.
bool Server::WorkflowMay(const ServerRequest& r,
                         const std::function<bool(const types::Role&)>& predicate) const {
  // Without a role source nobody may do anything, yet the read routes still answer, with their
  // flags false.
  if (deps_.roles == nullptr) return false;
  for (const types::Role& role : OperatorRoles(r)) {
    if (types::Valid(role) && predicate(role)) return true;
  }
  return false;
}

void Server::RoutesWorkflows(Mux& mux) {
  mux.Handle("GET /api/workflows/work", Bind(&Server::HandleWorkflowWork));
  // The writes of the work and identity registers answer JSON themselves;
  // the access writes are the page handlers behind the write interface.
  mux.Handle("POST /api/workflows/work", Bind(&Server::HandleWorkflowCreate));
  // The action is a wildcard, so an unknown one still reaches the handler, which can refuse it
  // with a message of its own.
  mux.Handle("POST /api/workflows/work/{id}/{action}", Bind(&Server::HandleWorkflowChange));
  mux.Handle("GET /api/workflows/work/{id}", Bind(&Server::HandleWorkflowWorkDetail));
  mux.Handle("GET /api/workflows/access", Bind(&Server::HandleWorkflowAccess));
  mux.Handle("GET /api/workflows/identity", Bind(&Server::HandleWorkflowIdentity));
  RegisterIdentityRoutes(mux);
  // Without sessions there is nothing to sign out of, and the route is not registered here. It
  // uses WorkflowWrap and not WorkflowWrite, so it also works where no roles are configured.
  if (deps_.sessions != nullptr) {
    // The sign-out needs no role: it ends the caller's own session.
    mux.Handle("POST /api/workflows/logout", WorkflowWrap(Bind(&Server::HandleLogout)));
  }
  // The access writes (the page handlers behind the write interface) are
  // registered with the access pages (RegisterAccessRoutes).
}

void Server::HandleWorkflowWork(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  // The tenant comes from the verified caller and not from the request, here and in the other
  // handlers below.
  auto items = deps_.work->List(op.tenant_id, work::Filter{});
  if (!items) {
    FailJSON(w, r, 500, "Work could not be read: " + items.error().Message());
    return;
  }
  // One reading of the clock serves every row and observed_at, so the rows agree with the time the
  // document states.
  const base::Time now = Now().UTC();
  WorkListDoc doc{.can_create = WorkflowMay(r, SponsorOrAdmin), .observed_at = now};
  for (const types::Work& item : *items) doc.works.push_back(views::ViewWork(item, now));
  WriteJSON(w, 200, doc);
}

// Loads the item, its history and its receipts before building anything. A failure in any of them
// ends the request with an error, so a partial document is never sent.
void Server::HandleWorkflowWorkDetail(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  const std::string id = r.PathValue("id");
  auto item = deps_.work->Get(op.tenant_id, id);
  if (!item) {
    // Only a missing item is a 404. Other store errors become 500, so an outage is not mistaken
    // for an absent item.
    if (base::Is(item.error(), work::ErrNotFound())) {
      FailJSON(w, r, 404, "No work with that id exists in this tenant.");
    } else {
      FailJSON(w, r, 500, "Work could not be read: " + item.error().Message());
    }
    return;
  }
  const views::Sources src = ViewSources(deps_);
  // The result has two layers: an error ends in 500, while a success that holds no value means
  // history is not available and the document is still served.
  auto history = views::History(src, op.tenant_id, id);
  if (!history) {
    FailJSON(w, r, 500, "History could not be read: " + history.error().Message());
    return;
  }
  auto receipts = views::ReceiptsForWork(src, op.tenant_id, id);
  if (!receipts) {
    FailJSON(w, r, 500, "Receipts could not be read: " + receipts.error().Message());
    return;
  }
  const std::string sponsor = item->sponsor;
  WorkDetailDoc doc;
  // With sponsor p1, the operator p1 passes as sponsor or admin, while another sponsor fails the
  // comparison and gets false.
  doc.can_manage = WorkflowMay(r, [&](const types::Role& role) {
    return role == types::Role::kAdmin || (role == types::Role::kSponsor && sponsor == op.actor_id);
  });
  doc.work = views::ViewWork(*item, Now().UTC());
  doc.history_available = history->has_value();
  // The first dereference opens the result and the second the optional inside it, so the events
  // are reached only when both hold a value.
  if (*history) {
    doc.events = views::ViewEvents(src, op.tenant_id, **history);
    for (const work::Event& e : **history) {
      // Effects are the spending events only. Events of other kinds still appear in the events
      // list built above.
      if (e.kind != "commit" && e.kind != "release") continue;
      doc.effects.push_back(EffectView{.seq = e.seq,
                                       .step_key = e.effect_key.step_key,
                                       .amount_usd = e.amount_usd,
                                       .released = e.kind == "release",
                                       .at = e.at});
    }
  }
  // The receipts are moved into the document first, and enforcement is then computed from that
  // copy. In the other order it would be computed from an empty list.
  doc.receipts = *std::move(receipts);
  doc.enforcement = views::EnforcementOf(doc.receipts);
  doc.observed_at = Now().UTC();
  WriteJSON(w, 200, doc);
}

// Records the read before any register data is loaded, then fills the flags and, if there is a
// register, the three lists.
void Server::HandleWorkflowAccess(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  // A false return ends the request with no further output from here, so the document is not sent
  // unless the read was recorded.
  if (!RecordOperatorRead(w, r, "console/access", op.tenant_id, "read the access register")) {
    return;
  }
  const base::Time now = Now().UTC();
  AccessDoc doc;
  doc.observed_at = now;
  doc.register_wired = deps_.entitlements != nullptr;
  doc.can_request = deps_.access_requests != nullptr && WorkflowMay(r, AnyButAuditor);
  doc.can_decide = WorkflowMay(r, types::CanApprove);
  doc.can_revoke = deps_.entitlements != nullptr && WorkflowMay(r, types::CanEndEntitlement);
  doc.can_review = deps_.access_reviews != nullptr && WorkflowMay(r, types::CanEndEntitlement);
  // With no register the document is still a 200, with register_wired false and all three lists
  // empty.
  if (deps_.entitlements != nullptr) {
    auto requests = deps_.entitlements->Requests(op.tenant_id);
    if (!requests) {
      FailJSON(w, r, 500, "Access requests could not be read: " + requests.error().Message());
      return;
    }
    auto pending = deps_.approvals->ListPending(op.tenant_id);
    if (!pending) {
      FailJSON(w, r, 500, "Pending approvals could not be read: " + pending.error().Message());
      return;
    }
    const views::Sources src = ViewSources(deps_);
    for (const access::Request& req : *requests) {
      doc.requests.push_back(views::AccessRequestRow(src, op.tenant_id, req, now));
      // Every request gets a row in requests, but only those reported as due also get one in
      // reviews. The period passed is 24 * 7 = 168 hours, or seven days.
      auto [row, due] =
          views::ReviewRowFor(src, op.tenant_id, req, now, base::Duration::kHour * 24 * 7);
      if (due) doc.reviews.push_back(std::move(row));
    }
    const std::vector<types::Role> roles = OperatorRoles(r);
    const base::url::ParsedQuery query = base::url::ParseQuery(r.raw_query);
    auto view = query.values.find("view");
    // Only the first view value counts, and it must be exactly "all". With view=mine&view=all the
    // result is false, as it is when the parameter is absent.
    const bool view_all =
        view != query.values.end() && !view->second.empty() && view->second.front() == "all";
    doc.inbox = views::AssembleInboxRows(src, op.tenant_id, op.actor_id, *requests, *pending, now,
                                         views::InboxYoursOnly(view_all, roles));
  }
  WriteJSON(w, 200, doc);
}

void Server::HandleWorkflowIdentity(ResponseWriter& w, ServerRequest& r) {
  const Caller op = Operator(r);
  // If the lookup yields no actor, a default one is used, so the document is still served with an
  // empty reports_to.
  const types::ActorRef actor =
      deps_.directory->Actor(op.tenant_id, op.actor_id).value_or(types::ActorRef{});
  IdentityDoc doc;
  doc.actor_id = op.actor_id;
  doc.tenant_id = op.tenant_id;
  // Lists the roles as they are held, recognized or not, while can_administer counts only
  // recognized ones. With no roles the loop never runs and the list stays nil.
  for (const types::Role& role : OperatorRoles(r)) doc.roles.push_back(types::String(role));
  doc.reports_to = actor.reports_to;
  doc.managers = actor.EffectiveManagers();
  if (doc.managers.is_nil()) doc.managers = types::ManagerSet::Empty();
  doc.sessions_wired = deps_.sessions != nullptr;
  doc.mfa_wired = deps_.mfa != nullptr;
  doc.policy_wired = deps_.policy != nullptr;
  doc.can_administer = WorkflowMay(r, types::CanChangeIdentityPolicy);
  doc.oidc_wired = deps_.login_provider != nullptr;
  doc.saml_wired = deps_.saml_provider != nullptr;
  WriteJSON(w, 200, doc);
}

}  // namespace tevu::console
