// The Microsoft Graph client every Microsoft 365 adapter reaches Graph
// through. A Client is a plain value of settings: it fetches a fresh bearer
// token from its credential source for every request, sends it only to its
// own root or to a Graph host, overwrites its copies of the token once the
// request is done, and keeps nothing between requests.
//
//   microsoft::Client graph{.credentials = &source};   // the public Graph root
//   base::Result<microsoft::Inventory> inv = graph.SubscribedSKUs(&ctx, "acme");
//   if (!inv && microsoft::IsNotFound(inv.error())) { ... }  // a 404 answer
//   // A Graph refusal wraps surface::ErrProviderRefused(); no answer at all,
//   // surface::ErrProviderUnavailable(); no token, surface::ErrNoCredential().
//
// No error, result or detail of this package carries the bearer token, in
// its own form, in base64 or in hex, even when Graph echoes it back.
//
// A Client holds no mutable state and takes no lock; it is as safe to share
// as its credential source, retrying client and HTTP client.
#ifndef TEVU_INTERNAL_SURFACE_MICROSOFT_CLIENT_H_
#define TEVU_INTERNAL_SURFACE_MICROSOFT_CLIENT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/surface/provider.h"
#include "internal/surface/retry/retry.h"
#include "internal/types/secret_ref.h"

namespace tevu::surface::microsoft {

// The public Microsoft Graph root, and the two Graph hosts (the global one
// and the US Government one) to which a followed "Location" may take the
// bearer token over HTTPS.
inline constexpr std::string_view kPublicRoot = "https://graph.microsoft.com";
inline constexpr std::string_view kGlobalHost = "graph.microsoft.com";
inline constexpr std::string_view kUSGovHost = "graph.microsoft.us";

// The Graph API versions the adapters call.
inline constexpr std::string_view kV1 = "v1.0";
inline constexpr std::string_view kBeta = "beta";

// One subscribed SKU of a tenant.
struct Sku {
  std::string sku_id;           // Graph's "skuId"
  std::string sku_part_number;  // "skuPartNumber", in Graph's own letter case
  int64_t consumed_units = 0;   // "consumedUnits"
  int64_t enabled_units = 0;    // "prepaidUnits"."enabled"

  friend bool operator==(const Sku&, const Sku&) = default;
};

// A tenant's subscription inventory, keyed by part number trimmed and
// lower-cased; of two SKUs whose part numbers fold to one key, the later in
// Graph's answer is kept.
struct Inventory {
  std::map<std::string, Sku> skus;

  // Whether the part number, trimmed and lower-cased, is held.
  bool Has(std::string_view part_number) const;
  std::optional<Sku> Lookup(std::string_view part_number) const;
  // Every SKU's part number in Graph's letter case, ascending by byte.
  std::vector<std::string> PartNumbers() const;
};

struct Client {
  // The Graph root; blank: kPublicRoot. Surrounding white space and trailing
  // "/" are dropped.
  std::string base_url;
  // Resolves the bearer token; required for every request. Not owned.
  CredentialSource* credentials = nullptr;
  // The reference resolved; normally empty, then bound to the operation's
  // tenant with the reference id "microsoft_graph/" + the tenant id.
  types::SecretRef secret_ref;
  // Used for every request when set; otherwise a fresh retrying client over
  // `http_client` per request. Not owned.
  const retry::Doer* doer = nullptr;
  // Handed to retry::New when `doer` is null; null: its default. Not owned.
  const base::http::Client* http_client = nullptr;

  // The root every request URL begins with.
  std::string Root() const;

  // The tenant's subscribed SKUs: one GET of /v1.0/subscribedSkus (a next
  // link is not followed). Errors are the request's and the decoder's.
  [[nodiscard]] base::Result<Inventory> SubscribedSKUs(const base::Context* ctx,
                                                       std::string_view tenant_id) const;
};

// What an error answer of Graph (below 500, not 408 or 429) carries; found
// with base::As<GraphError>() on the error, which wraps
// surface::ErrProviderRefused() and prints as Message().
struct GraphError : base::ErrorPayload {
  std::string op;  // "GET /v1.0/subscribedSkus": method, version and path, no query
  int status = 0;
  std::string code;     // Graph's error code; "HTTP_" + status when the body names none
  std::string message;  // Graph's message, trimmed and bounded; may be empty

  // "microsoft: %s answered %d %s: %s", "no message" for an empty message.
  std::string Message() const;
};

// The error `g` becomes.
base::Error NewGraphError(GraphError g);

// The result an operation had built when it failed after acting
// (surface::PartialResult).
using surface::PartialResult;
using surface::WithPartialResult;

// Whether `err` is or wraps a GraphError with status 404: how an adapter
// tells "absent" from "failed".
bool IsNotFound(const base::Error& err);

}  // namespace tevu::surface::microsoft

#endif  // TEVU_INTERNAL_SURFACE_MICROSOFT_CLIENT_H_
