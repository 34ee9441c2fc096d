// What an agent is shown of what it may use, and the governance record every
// such disclosure leaves in the journal before it is answered.
//
//   Result<std::vector<CapabilityEntry>> slice = gw.EntitledSlice(caller, now);
//   Result<void> r = gw.RecordDisclosure(caller, slice->size(), now, kDiscoveryRead);
//   if (!r) answer 503: nothing is disclosed that was not recorded
//
// The entries themselves are never written to the journal: the record says
// who read which list when, and how many entries it held.
#ifndef TEVU_INTERNAL_GATEWAY_DISCOVERY_H_
#define TEVU_INTERNAL_GATEWAY_DISCOVERY_H_

#include <string>
#include <string_view>

#include "internal/base/json/codec.h"
#include "internal/base/json/list_map.h"
#include "internal/types/capability.h"
#include "internal/types/scope.h"

namespace tevu::gateway {

// One capability an agent may use now.
struct CapabilityEntry {
  std::string capability_id;
  std::string version;
  bool pinned = false;  // the authorising scope names a version
  std::string kind;     // "tool" or "skill"
  std::string owner;
  std::string risk_tier;  // "R0" to "R4"
  base::List<std::string> actions;
  std::string resource_id;
  std::string data_class;
  std::string custody;
  std::string enforcement;  // "enforced", "observed" or "inventory"
  std::string result_mode;  // left out for the digest mode
  std::string result_resource_id;
  std::string result_ack_owner;
  std::string result_ack_reason;
  std::string work_id;  // never set by discovery
  std::string task_id;  // never set by discovery

  friend bool operator==(const CapabilityEntry&, const CapabilityEntry&) = default;
};

// The answer of "GET /v1/capabilities".
struct CapabilitiesResponse {
  std::string tenant_id;
  std::string actor_id;
  base::List<CapabilityEntry> capabilities;  // [] when empty
};

const base::json::RecordCodec<CapabilityEntry>& JsonCodec(const CapabilityEntry*);
const base::json::RecordCodec<CapabilitiesResponse>& JsonCodec(const CapabilitiesResponse*);

// One kind of read that discloses governed information, as its record names it.
struct DisclosureRead {
  std::string_view prefix;       // of the record's intent id
  std::string_view subject;      // the record's capability
  std::string_view rule;         // the decision's matched rule
  std::string_view description;  // begins the decision's reason
  std::string_view label;        // names the read in a refusal
};

inline constexpr DisclosureRead kDiscoveryRead{"disc", "tevu.discovery.capabilities",
                                               "ADR-010/discovery", "entitled capability list read",
                                               "discovery"};
inline constexpr DisclosureRead kCatalogueRead{"cat", "tevu.catalogue.requestable",
                                               "D2/requestable-catalogue",
                                               "requestable catalogue read", "catalogue"};

// The action names an actor may perform with `c` under `scope`: the
// capability's effective actions in registration order, kept to those the
// scope lists when it lists any.
std::vector<std::string> EffectiveVerbs(const types::Capability& c, const types::Scope& scope);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_DISCOVERY_H_
