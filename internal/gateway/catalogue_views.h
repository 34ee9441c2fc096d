// What an agent is shown of the requestable catalogue: each capability it
// could ask for and does not hold, with the approval policy that would decide
// the request.
//
//   auto [view, held] = gw.CataloguePolicyView(entry);
//   if (!held) skip: the deployment does not hold the registration's policy
//
// Plain records; the gateway's methods that fill them are in gateway.h.
#ifndef TEVU_INTERNAL_GATEWAY_CATALOGUE_VIEWS_H_
#define TEVU_INTERNAL_GATEWAY_CATALOGUE_VIEWS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/json/codec.h"
#include "internal/base/json/list_map.h"
#include "internal/types/approval_policy.h"

namespace tevu::gateway {

// The approval policy a request would be decided under.
struct CataloguePolicyView {
  std::string policy_id;  // empty when no policy set is configured
  std::string label;      // the policy id, "deployment default" or the quorum's name
  int64_t required = 0;
  int64_t min_humans = 0;
  base::List<std::string> classes;
  std::string authority;

  friend bool operator==(const CataloguePolicyView&, const CataloguePolicyView&) = default;
};

// One capability an agent could ask for.
struct CatalogueEntryView {
  std::string capability_id;
  std::string version;
  std::string kind;
  std::string owner;
  std::string risk_tier;
  base::List<std::string> actions;
  std::string resource_id;  // left out when empty
  std::string data_class;
  std::string custody;
  CataloguePolicyView policy;

  friend bool operator==(const CatalogueEntryView&, const CatalogueEntryView&) = default;
};

// The answer of "GET /v1/catalogue".
struct CatalogueResponse {
  std::string tenant_id;
  std::string actor_id;
  base::List<CatalogueEntryView> requestable;  // [] when empty
};

const base::json::RecordCodec<CataloguePolicyView>& JsonCodec(const CataloguePolicyView*);
const base::json::RecordCodec<CatalogueEntryView>& JsonCodec(const CatalogueEntryView*);
const base::json::RecordCodec<CatalogueResponse>& JsonCodec(const CatalogueResponse*);

// The view of `policy` under `policy_id` and `label`.
CataloguePolicyView PolicyViewFor(const types::ApprovalPolicy& policy, std::string_view policy_id,
                                  std::string_view label);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_CATALOGUE_VIEWS_H_
