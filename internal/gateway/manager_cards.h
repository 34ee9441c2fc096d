// Manager cards: the inbox of an agent that manages other agents. Each card
// shows one pending approval, with the payload hash and approval policy a
// decision on it must name; a decision on a card is handed to the
// deployment's decider.
//
//   Result<ManagerCardDecision> d = ParseManagerCardDecision(body);
//   if (d) if (auto bad = d->Validate()) return 400 with bad->Message();
//
// The cards and decisions are owned by the deployment's card source and
// decider; the gateway keeps no card state.
#ifndef TEVU_INTERNAL_GATEWAY_MANAGER_CARDS_H_
#define TEVU_INTERNAL_GATEWAY_MANAGER_CARDS_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"

namespace tevu::gateway {

// One card, passed through as the source returns it. Its JSON keys are its
// field names ("CardID", "ApprovalID", ...).
struct AgentCard {
  std::string card_id;
  std::string approval_id;
  std::string intent_id;
  std::string work_id;
  std::string approver;
  std::string payload_hash;
  std::string policy_id;
  std::string action;
  std::string summary;
  std::string quorum;
  base::Time raised_at;
  base::Time expires_at;
  std::string via;
  std::string for_approver;

  friend bool operator==(const AgentCard&, const AgentCard&) = default;
};

// A manager's decision on one card.
struct ManagerCardDecision {
  std::string card_id;
  std::string approval_id;
  std::string payload_hash;
  std::string policy_id;
  bool grant = false;  // true grants, false rejects
  std::string reason;

  // Nothing when the decision names its card and approval and is bound to a
  // payload hash (each tested trimmed); otherwise the refusal, whose text is
  // "agent manager card: " and what is missing.
  std::optional<base::Error> Validate() const;

  friend bool operator==(const ManagerCardDecision&, const ManagerCardDecision&) = default;
};

const base::json::RecordCodec<AgentCard>& JsonCodec(const AgentCard*);
const base::json::RecordCodec<ManagerCardDecision>& JsonCodec(const ManagerCardDecision*);

// The largest decision body that is read.
inline constexpr size_t kMaxManagerCardBodyBytes = 1 << 20;

// Reads the first JSON value of `body` as a decision: keys it does not have
// are ignored and what follows the value is not read. The decoder's error on
// failure.
[[nodiscard]] base::Result<ManagerCardDecision> ParseManagerCardDecision(std::string_view body);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_MANAGER_CARDS_H_
