// The routes of reports and reads: discovery, the catalogue, observation
// reports, grant presentation and receipts, and manager cards. Every answer
// is one JSON document; a refusal is {"reason": ...}.
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/credentials/broker.h"
#include "internal/directory/directory.h"
#include "internal/gateway/catalogue.h"
#include "internal/gateway/gateway.h"
#include "internal/gateway/handler.h"
#include "internal/gateway/manager_cards.h"
#include "internal/gateway/reports_internal.h"
#include "internal/transport/transport.h"

namespace tevu::gateway {
namespace {

namespace http = base::http;
namespace json = base::json;
using reports_internal::WriteReason;

// 403 for an actor the directory does not know, 503 for anything else.
int ReadRefusalStatus(const base::Error& err) {
  // Shared by the discovery and catalogue routes, so both answer an unknown actor alike.
  return base::Is(err, directory::ErrUnknownActor()) ? 403 : 503;
}

// The card answers, written with their keys in byte order.
struct ManagerCardsAnswer {
  std::string actor_id;
  // Left unset when the inbox is empty; HandleManagerCards depends on that for the written form.
  base::List<AgentCard> cards;
  std::string note;
  std::string tenant_id;
};

// The pointer parameter is unnamed and never read; its type alone selects the overload. The codec
// is built on the first call and shared afterwards. A new field of the struct needs a row here,
// placed so that the keys stay in byte order.
const json::RecordCodec<ManagerCardsAnswer>& JsonCodec(const ManagerCardsAnswer*) {
  static const json::RecordCodec<ManagerCardsAnswer> codec(
      "gateway.managerCardsAnswer", {
                                        {"actor_id", &ManagerCardsAnswer::actor_id},
                                        {"cards", &ManagerCardsAnswer::cards},
                                        {"note", &ManagerCardsAnswer::note},
                                        {"tenant_id", &ManagerCardsAnswer::tenant_id},
                                    });
  return codec;
}

struct ManagerCardDecisionAnswer {
  std::string actor_id;
  std::string approval_id;
  std::string card_id;
  // Starts as false, and the handler sets it to true only after the decider has accepted the
  // decision.
  bool recorded = false;
  std::string tenant_id;
};

// Chosen by type like the codec above, and its rows must also stay in byte order of their keys.
const json::RecordCodec<ManagerCardDecisionAnswer>& JsonCodec(const ManagerCardDecisionAnswer*) {
  static const json::RecordCodec<ManagerCardDecisionAnswer> codec(
      "gateway.managerCardDecisionAnswer",
      {
          {"actor_id", &ManagerCardDecisionAnswer::actor_id},
          {"approval_id", &ManagerCardDecisionAnswer::approval_id},
          {"card_id", &ManagerCardDecisionAnswer::card_id},
          {"recorded", &ManagerCardDecisionAnswer::recorded},
          {"tenant_id", &ManagerCardDecisionAnswer::tenant_id},
      });
  return codec;
}

constexpr std::string_view kNotAnAgent =
    "the agent manager card surface is served to a registered agent, and this caller is not one";

// Whether the caller is refused the agent manager card surface for not being
// a registered agent; the 403 answer is written when it is.
bool RefusedAsNotAgent(http::ResponseWriter& w, const directory::Registry& directory,
                       const Caller& caller) {
  // An unknown actor and a known actor of another kind get the same answer, so the caller cannot
  // tell the two cases apart. When this returns true the response is already written, and the
  // handler must return without writing again.
  std::optional<types::ActorRef> actor = directory.Actor(caller.tenant_id, caller.actor_id);
  if (actor && actor->kind == types::ActorKind::kAgent) return false;
  WriteReason(w, 403, kNotAnAgent);
  return true;
}

}  // namespace

// The steps run in a fixed order: authenticate, read the slice, record the disclosure, answer. One
// `now` serves both the slice and the record, so the record carries the time at which the
// entitlements were judged.
void Gateway::HandleCapabilities(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = AuthenticateCaller(w, r);
  if (!caller) return;
  const base::Time now = Now();
  base::Result<std::vector<CapabilityEntry>> slice = EntitledSlice(*caller, now);
  if (!slice) {
    WriteReason(w, ReadRefusalStatus(slice.error()), slice.error().Message());
    return;
  }
  // The record must be written before anything is sent; if it fails, the caller gets a 503 and
  // none of the entries. The size is taken here because the slice is moved into the response
  // below: three entries are recorded as 3.
  if (base::Result<void> rec = RecordDisclosure(*caller, slice->size(), now, kDiscoveryRead);
      !rec) {
    WriteReason(w, 503,
                "the discovery read could not be recorded, so the entitled slice is withheld: " +
                    rec.error().Message());
    return;
  }
  WriteJSON(w, 200,
            CapabilitiesResponse{.tenant_id = caller->tenant_id,
                                 .actor_id = caller->actor_id,
                                 .capabilities = std::move(*slice)});
}

void Gateway::HandleCatalogue(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = AuthenticateCaller(w, r);
  if (!caller) return;
  // Tested after authentication and before the slice is read, so an unauthenticated caller does
  // not get this answer and no read is recorded for a catalogue that cannot be served.
  if (access_ == nullptr || approvals_ == nullptr) {
    WriteReason(w, 503,
                "this deployment has no access-request record or no approval record wired, so "
                "nothing can be asked for and a catalogue would advertise requests that cannot be "
                "decided");
    return;
  }
  const base::Time now = Now();
  base::Result<std::vector<CatalogueEntryView>> slice = CatalogueSlice(*caller, now);
  if (!slice) {
    WriteReason(w, ReadRefusalStatus(slice.error()), slice.error().Message());
    return;
  }
  // As in discovery, the read is recorded before the list leaves the gateway, and a failed record
  // withholds the whole list.
  if (base::Result<void> rec = RecordCatalogue(*caller, slice->size(), now); !rec) {
    WriteReason(w, 503,
                "the catalogue read could not be recorded, so the requestable list is withheld: " +
                    rec.error().Message());
    return;
  }
  WriteJSON(w, 200,
            CatalogueResponse{.tenant_id = caller->tenant_id,
                              .actor_id = caller->actor_id,
                              .requestable = std::move(*slice)});
}

// The body is decoded only after the caller is known, and within the size limit of observation
// reports. A body that cannot be decoded is a 400; a report that Observe turns down gets the
// status ObservationStatus derives from its error.
void Gateway::HandleObserve(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = AuthenticateCaller(w, r);
  if (!caller) return;
  ObserveRequest req;
  if (base::Result<void> d = DecodeRequestBody(r, req, kMaxObserveBodyBytes); !d) {
    WriteReason(w, 400, "request body is not a valid observation report: " + d.error().Message());
    return;
  }
  base::Result<ObserveResponse> got = Observe(*caller, req);
  if (!got) {
    WriteReason(w, ObservationStatus(got.error()), got.error().Message());
    return;
  }
  WriteJSON(w, 200, *got);
}

// Gives the caller for the two grant routes. An empty result means that a 401 has been written and
// the handler has to stop.
std::optional<Caller> Gateway::GrantRouteCaller(http::ResponseWriter& w,
                                                http::ServerRequest& r) const {
  // Presenter binding means nothing without a verified caller.
  if (auth_ == nullptr && transport_ == nullptr) {
    WriteReason(w, 401, "presenter binding requires an authenticated caller");
    return std::nullopt;
  }
  base::Result<Caller> caller = ResolveCaller("", r);
  if (!caller) {
    // With a transport the caller is told why it was not recognised; without one it gets the fixed
    // hint and the error's own text is left out.
    WriteReason(w, 401,
                transport_ != nullptr ? "unauthenticated: " + caller.error().Message()
                                      : std::string(kUnauthenticatedHint));
    return std::nullopt;
  }
  return *std::move(caller);
}

// The tenant and the actor come from the resolved caller and only the grant id from the body, so
// knowing another actor's grant id is not enough to present it. An empty result means the refusal
// is already written.
std::optional<types::Grant> Gateway::PresentedGrant(http::ResponseWriter& w, const Caller& caller,
                                                    std::string_view grant_id) const {
  if (grant_id.empty()) {
    WriteReason(w, 400, "grant_id is required");
    return std::nullopt;
  }
  base::Result<types::Grant> grant =
      credentials_->Verify(caller.tenant_id, grant_id, caller.actor_id);
  // ErrRevoked alone gives 404. An error that is also ErrTransfer gives 403, as does any error
  // that is not ErrRevoked, so the transfer test has to stay in the condition.
  if (!grant) {
    // Another actor's grant is refused; one that is not live is not found.
    const int status = base::Is(grant.error(), credentials::ErrRevoked()) &&
                               !base::Is(grant.error(), credentials::ErrTransfer())
                           ? 404
                           : 403;
    WriteReason(w, status, grant.error().Message());
    return std::nullopt;
  }
  return *std::move(grant);
}

void Gateway::HandlePresentGrant(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = GrantRouteCaller(w, r);
  if (!caller) return;
  GrantPresentRequest body;
  if (base::Result<void> d = DecodeRequestBody(r, body); !d) {
    WriteReason(w, 400,
                "request body is not a valid grant present request: " + d.error().Message());
    return;
  }
  // The receipt route goes through this same check, so a grant is judged by the same rules on both
  // routes.
  std::optional<types::Grant> grant = PresentedGrant(w, *caller, body.grant_id);
  if (!grant) return;
  // The answer is a view made from the grant, not the grant itself.
  WriteJSON(w, 200, GrantPresentViewOf(*grant));
}

void Gateway::HandleGrantReceipt(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = GrantRouteCaller(w, r);
  if (!caller) return;
  GrantReceiptRequest body;
  if (base::Result<void> d = DecodeRequestBody(r, body); !d) {
    WriteReason(w, 400, "request body is not a valid grant receipt report: " + d.error().Message());
    return;
  }
  // The grant is verified again here; an earlier present call is not relied on, so a grant revoked
  // in between is refused before a receipt is recorded.
  std::optional<types::Grant> grant = PresentedGrant(w, *caller, body.grant_id);
  if (!grant) return;
  base::Result<GrantReceiptView> view = RecordPresentedGrantReceipt(*caller, *grant, body);
  // The grant has passed verification by now, so this failure concerns the receipt, and
  // GrantReceiptStatus picks its status from the error.
  if (!view) {
    WriteReason(w, GrantReceiptStatus(view.error()), view.error().Message());
    return;
  }
  WriteJSON(w, 200, *view);
}

void Gateway::HandleManagerCards(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = AuthenticateCaller(w, r);
  // The order of the two tests matters: the second dereferences the caller and must not run when
  // there is none. In both cases the refusal has been written by the function that failed.
  if (!caller || RefusedAsNotAgent(w, *directory_, *caller)) return;
  // Comes after the agent check, so a caller that is not an agent gets 403 even where no inbox is
  // wired.
  if (agent_cards_ == nullptr) {
    WriteReason(w, 503,
                "no agent manager inbox is wired to this gateway, so no card could be served; a "
                "card for an agent manager is delivered through the MCP tool and never by email");
    return;
  }
  base::Result<std::vector<AgentCard>> cards =
      agent_cards_->AgentCards(caller->tenant_id, caller->actor_id, Now());
  if (!cards) {
    WriteReason(w, 503, "the agent manager inbox could not be read: " + cards.error().Message());
    return;
  }
  // Designated initialisers must follow the order of declaration. `cards` is skipped here and
  // filled in below, once it is known whether there are any.
  ManagerCardsAnswer answer{
      .actor_id = caller->actor_id,
      .note =
          "Each card carries the payload hash and policy id the decision must name. An "
          "informed manager's card is shown and its decision fills no quorum slot.",
      .tenant_id = caller->tenant_id,
  };
  // An empty inbox is written as null, the form of a source that returned none.
  if (!cards->empty()) answer.cards = std::move(*cards);
  WriteJSON(w, 200, answer);
}

// Nothing reaches the decider until the caller is a registered agent and the body has been read,
// parsed and validated.
void Gateway::HandleManagerCardDecide(http::ResponseWriter& w, http::ServerRequest& r) const {
  std::optional<Caller> caller = AuthenticateCaller(w, r);
  if (!caller || RefusedAsNotAgent(w, *directory_, *caller)) return;
  if (agent_card_decider_ == nullptr) {
    WriteReason(w, 503,
                "no agent manager inbox is wired to this gateway, so no card decision could be "
                "recorded");
    return;
  }
  base::Result<std::string> bytes = ReadRequestBody(r, kMaxManagerCardBodyBytes);
  // A failed read is carried over as the error of the parse result, so an unreadable or oversized
  // body and malformed JSON share the one 400 branch below.
  base::Result<ManagerCardDecision> d =
      bytes ? ParseManagerCardDecision(*bytes) : base::Result<ManagerCardDecision>(bytes.error());
  if (!d) {
    WriteReason(w, 400, "the decision body is not valid JSON: " + d.error().Message());
    return;
  }
  // The sense is the reverse of a Result: a value here is the error, and an empty optional means
  // the decision is well formed.
  if (std::optional<base::Error> bad = d->Validate()) {
    WriteReason(w, 400, bad->Message());
    return;
  }
  // The decider is given the authenticated tenant and actor, so the body cannot name who decides.
  // Any error it returns is answered as 403 with its message.
  if (base::Result<void> ok =
          agent_card_decider_->DecideManagerCard(caller->tenant_id, caller->actor_id, *d);
      !ok) {
    WriteReason(w, 403, ok.error().Message());
    return;
  }
  // Reached only after the decider succeeded, which is what lets `recorded` be written as true.
  // The approval and card ids are repeated from the decision that was sent.
  WriteJSON(w, 200,
            ManagerCardDecisionAnswer{.actor_id = caller->actor_id,
                                      .approval_id = d->approval_id,
                                      .card_id = d->card_id,
                                      .recorded = true,
                                      .tenant_id = caller->tenant_id});
}

}  // namespace tevu::gateway
