// The records of the approval channels that a decision carries back: the
// card sent to a person, the identity assertion a channel made about who
// answered, and the delivery of a card through one channel. They have no
// stored form here; a channel or link source fills them and the console
// passes them on.
//
//   approval::channel::Card card{.card_id = "c-1", .approval_id = "ap-1", .to = mailbox};
//   approval::channel::Delivery sent{.kind = "email", .card_id = card.card_id};
#ifndef TEVU_INTERNAL_APPROVAL_CHANNEL_RECORDS_H_
#define TEVU_INTERNAL_APPROVAL_CHANNEL_RECORDS_H_

#include <optional>
#include <string>

#include "internal/base/time/time.h"

namespace tevu::approval::channel {

// A delegation under which an approval was asked for or decided.
struct DelegationRef {
  std::string delegation_id;
  std::string from;
  std::string to;
  base::Time starts_at;
  base::Time ends_at;
};

// One approval card: what a person was asked to decide, for whom, and how
// the answer comes back.
struct Card {
  std::string card_id;
  std::string tenant_id;
  std::string approval_id;
  std::string work_id;
  std::string intent_id;
  std::string approver;
  std::string for_approver;
  std::string approver_name;
  std::string payload_hash;
  std::string policy_id;
  std::string action;
  std::string summary;
  std::string quorum;
  base::Time expires_at;
  base::Time raised_at;
  std::string to;
  std::string link;
  std::string link_token_id;
  std::optional<DelegationRef> delegation;
  std::string via;
  bool notification_only = false;
  std::string notification_reason;
};

// What a channel asserted about the identity that answered a card. `kind`
// names the channel.
struct Assertion {
  std::string kind;
  std::string subject;
  std::string message_id;
  std::string conversation_id;
  bool verified = false;
  std::string method;
  bool asserts_human = false;
  base::Time at;
};

// One delivery of a card through a channel. `kind` names the channel.
struct Delivery {
  std::string kind;
  std::string card_id;
  std::string tenant_id;
  std::string approval_id;
  std::string approver;
  std::string recipient;
  std::string channel_name;
  std::string message_id;
  std::string conversation_id;
  std::string confirmation;
  std::string identity_method;
  bool decision_capable = false;
  bool notification_only = false;
  base::Time at;
};

}  // namespace tevu::approval::channel

#endif  // TEVU_INTERNAL_APPROVAL_CHANNEL_RECORDS_H_
