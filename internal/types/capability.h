// Capabilities: one registered tool or skill at one version, with the rules
// every registration passes, and the wiring of a capability at execution.
//
//   Capability c{...};
//   if (Result<void> ok = c.Validate(); !ok) refuse(ok.error());
//   Result<std::string> authority = c.EndpointAuthority();  // "Api.Example.com:8443"
//   c.EgressAllowed(*authority);
//
// Plain values; every method is a pure function of the record, safe from any
// thread.
#ifndef TEVU_INTERNAL_TYPES_CAPABILITY_H_
#define TEVU_INTERNAL_TYPES_CAPABILITY_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/list_map.h"
#include "internal/base/time/time.h"
#include "internal/types/action.h"
#include "internal/types/codec_fwd.h"
#include "internal/types/tier.h"
#include "internal/types/vocabulary.h"

namespace tevu::types {

// A person's acceptance of inline results over regulated data. Stored under
// the keys "owner" and "reason".
struct ResultAcknowledgement {
  std::string owner;   // the accountable person accepting the risk
  std::string reason;  // why inline results are acceptable; recorded, never interpreted

  friend bool operator==(const ResultAcknowledgement&, const ResultAcknowledgement&) = default;
};

// One registered tool or skill at a version. Stored whole under its field
// names, except the result fields: "result_mode" (left out when digest),
// "result_resource_id" (left out when empty) and "result_ack" (left out when
// absent).
struct Capability {
  std::string capability_id;
  CapabilityKind kind = CapabilityKind::kTool;
  std::string version;  // id and version together name one registration
  std::string source;   // the signed or audited origin of the registration
  RiskTier risk_tier = RiskTier::kR0;
  DataClassification data_class = DataClassification::kPublic;
  base::List<Action> actions;  // empty behaves as [invoke] (EffectiveActions)
  std::string resource_id;
  double cost_ceiling_usd = 0;
  // The authorities (host or host:port) a tool may reach. Absent (nil, stored
  // as null) and present but empty are different states.
  base::List<std::string> egress_allowlist;
  std::string endpoint;  // the registered destination URL of a tool
  std::string method;    // the registered operation; for HTTP its method
  bool requires_review = false;
  std::string owner;          // the accountable owner
  std::string secret_ref_id;  // the secret whose credential is injected; empty when none
  Injection inject = Injection::kHeader;
  std::string inject_name;  // the name at the injection point
  CustodyKind custody = CustodyKind::kInline;
  base::Time registered_at;
  ResultMode result_mode = ResultMode::kDigest;
  std::string result_resource_id;  // where a rendezvous result lands
  std::optional<ResultAcknowledgement> result_ack;

  // The registration rules, in order; the first failure decides. Messages name
  // the capability by %q of capability_id ("tool" for the tool-only rules).
  [[nodiscard]] base::Result<void> Validate() const;

  // A copy of `actions`, or [invoke] when it is empty.
  std::vector<Action> EffectiveActions() const;

  // secret_ref_id is not empty (no trimming).
  bool IsCredentialed() const { return !secret_ref_id.empty(); }

  // The owner of the result acknowledgement, or the empty text.
  std::string ResultAcknowledgementOwner() const;

  // The authority of the absolute endpoint: its host with the port when one
  // is written, exactly as written (letter case kept, IPv6 in brackets, no
  // default port added). Refuses an empty, unparseable (wrapping the parser's
  // error), scheme-less, credential-carrying (any "@" in the authority) or
  // host-less endpoint.
  [[nodiscard]] base::Result<std::string> EndpointAuthority() const;

  // True when an allowlist entry equals `authority` under ASCIIEqualFold; no
  // trimming, wildcard or suffix match; false for an absent or empty list.
  bool EgressAllowed(std::string_view authority) const;

  friend bool operator==(const Capability&, const Capability&) = default;
};

// How one capability is wired for execution; the gateway's binding source
// returns it and the executor reads it.
struct CapabilityBinding {
  CustodyKind custody = CustodyKind::kInline;
  ConnectorKind connector = ConnectorKind::kHTTP;
  std::string secret_ref_id;
  Injection inject = Injection::kHeader;
  std::string inject_name;
  std::string endpoint;
  std::string method;
  std::string effect_key_step;  // the step half of the effect key of an execution

  friend bool operator==(const CapabilityBinding&, const CapabilityBinding&) = default;
};

// The stored form ("owner", "reason").
const base::json::RecordCodec<ResultAcknowledgement>& JsonCodec(const ResultAcknowledgement*);

// The stored form.
const base::json::RecordCodec<Capability>& JsonCodec(const Capability*);

}  // namespace tevu::types

#endif  // TEVU_INTERNAL_TYPES_CAPABILITY_H_
