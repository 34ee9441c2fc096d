/*
 * Ties the agent card and the decision on it to their JSON keys, and reads a decision from a
 * request body. ParseManagerCardDecision parses the text and then decodes the value into a struct,
 * and Validate checks that a decision names what it decides. The codecs are shared by all callers.
 */
#include "internal/gateway/manager_cards.h"

#include "internal/base/json/parse.h"
#include "internal/base/text/unicode.h"

namespace tevu::gateway {
namespace {

namespace json = base::json;

// Gives the refusals from Validate one common prefix.
base::Error ManagerCardTypeError(std::string_view what) {
  return base::Error::New("agent manager card: " + std::string(what));
}

}  // namespace

// The pointer is unnamed and never read; its type alone selects the overload. The static codec is
// built once, on the first call, even when threads race, so the returned reference stays usable
// after the call.
const json::RecordCodec<AgentCard>& JsonCodec(const AgentCard*) {
  static const json::RecordCodec<AgentCard> codec("gateway.AgentCard",
                                                  {
                                                      {"CardID", &AgentCard::card_id},
                                                      {"ApprovalID", &AgentCard::approval_id},
                                                      {"IntentID", &AgentCard::intent_id},
                                                      {"WorkID", &AgentCard::work_id},
                                                      {"Approver", &AgentCard::approver},
                                                      {"PayloadHash", &AgentCard::payload_hash},
                                                      {"PolicyID", &AgentCard::policy_id},
                                                      {"Action", &AgentCard::action},
                                                      {"Summary", &AgentCard::summary},
                                                      {"Quorum", &AgentCard::quorum},
                                                      {"RaisedAt", &AgentCard::raised_at},
                                                      {"ExpiresAt", &AgentCard::expires_at},
                                                      {"Via", &AgentCard::via},
                                                      {"ForApprover", &AgentCard::for_approver},
                                                  });
  return codec;
}

// These keys are lower case with underscores, unlike the capitalised keys of AgentCard, so the two
// tables cannot share spellings.
const json::RecordCodec<ManagerCardDecision>& JsonCodec(const ManagerCardDecision*) {
  static const json::RecordCodec<ManagerCardDecision> codec(
      "gateway.ManagerCardDecision", {
                                         {"card_id", &ManagerCardDecision::card_id},
                                         {"approval_id", &ManagerCardDecision::approval_id},
                                         {"payload_hash", &ManagerCardDecision::payload_hash},
                                         {"policy_id", &ManagerCardDecision::policy_id},
                                         {"grant", &ManagerCardDecision::grant},
                                         {"reason", &ManagerCardDecision::reason},
                                     });
  return codec;
}

// Reports the first problem found, in the order card, approval, payload hash; nullopt means all
// three are present. A value of only white space counts as missing. The policy id, grant and
// reason are not checked.
std::optional<base::Error> ManagerCardDecision::Validate() const {
  if (base::text::TrimSpace(card_id).empty())
    return ManagerCardTypeError("a decision names no card");
  if (base::text::TrimSpace(approval_id).empty()) {
    return ManagerCardTypeError("a decision names no approval");
  }
  if (base::text::TrimSpace(payload_hash).empty()) {
    return ManagerCardTypeError(
        "a decision carries no payload hash, so it is not bound to what the agent was shown");
  }
  return std::nullopt;
}

// Parse and decode errors go back to the caller as they are. This body does not call Validate
// itself.
base::Result<ManagerCardDecision> ParseManagerCardDecision(std::string_view body) {
  base::Result<json::ParseResult> v = json::ParseNext(body);
  if (!v) return v.error();
  ManagerCardDecision d;
  // A failed decode returns here, so a partly filled d never reaches the caller.
  if (base::Result<void> r = json::DecodeInto(v->value, d); !r) return r.error();
  return d;
}

}  // namespace tevu::gateway
