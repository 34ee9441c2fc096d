// What the Google and the Microsoft clients do alike around one request: the
// bearer token resolved for a tenant, the request sent with it through the
// retrying client, every form of the token scrubbed from what comes back,
// and a successful answer's body read as JSON.
//
//   base::Result<std::string> token =
//       BearerToken(ctx, c.credentials, c.secret_ref, tenant, "google/" + tenant);
//   ProviderAnswer a = SendBearer(ctx, {c.doer, c.http_client}, *token, "GET", url, "",
//                                 "GET /v1/spaces/s1", &ParseGoogleError);
//   if (a.error) return *a.error;
//   base::Result<Space> space = DecodeAnswer<Space>("GET /v1/spaces/s1", a.result);
//
// No error, result or detail built here carries the token. Nothing here
// holds state or takes a lock.
#ifndef TEVU_INTERNAL_SURFACE_BEARER_H_
#define TEVU_INTERNAL_SURFACE_BEARER_H_

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/http/client.h"
#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/surface/provider.h"
#include "internal/surface/retry/retry.h"
#include "internal/types/secret_ref.h"

namespace tevu::surface {

// What one request gave: the retrying client's result as it left it (also
// beside an error), and the failure, if any. The body is to be read only
// when there is no error.
struct ProviderAnswer {
  retry::Result result;
  std::optional<base::Error> error;
};

// The bearer token for `tenant_id`, resolved from `creds` for `ref` bound to
// the tenant (BindSecretRef, `default_ref_id` filling an empty reference id),
// the source's bytes overwritten with zeros; not trimmed. Every failure (no
// source, a refused reference, the source's failure, an empty token) wraps
// ErrNoCredential().
[[nodiscard]] base::Result<std::string> BearerToken(const base::Context* ctx,
                                                    CredentialSource* creds,
                                                    const types::SecretRef& ref,
                                                    std::string_view tenant_id,
                                                    std::string_view default_ref_id);

// `body` as the JSON text of a request: empty for a null body. A value
// holding number text that is not a number does not encode to JSON that
// reads back, and is refused with "%w: the request body could not be
// encoded", wrapping ErrBadRequest().
[[nodiscard]] base::Result<std::string> EncodeBody(const base::json::Value* body);

// Where a request is sent: through `doer` when set, otherwise through a fresh
// retrying client over `http_client` (null: its default). Neither is owned.
struct Sender {
  const retry::Doer* doer = nullptr;
  const base::http::Client* http_client = nullptr;
};

// The error an error answer of the provider (retry::ErrBadResponse()) becomes,
// `op` naming the request.
using ErrorParser = base::Error (*)(std::string_view op, const retry::Result& result);

// Sends `method` at the absolute `url` with "Authorization: Bearer <token>"
// as the only header of its own and `body` (none when empty), then
// overwrites `token` with zeros. The answer's body and header values come
// back with every form of the token replaced by "[redacted]". An error
// answer becomes `parse(op, result)`; any other failure of the exchange is
// "%w: <op>: %w" wrapping ErrProviderUnavailable() and the cause (scrubbed
// too).
ProviderAnswer SendBearer(const base::Context* ctx, const Sender& sender, std::string& token,
                          std::string_view method, const std::string& url, std::string_view body,
                          const std::string& op, ErrorParser parse);

// A successful answer's body read as JSON into a T, leniently (unknown keys
// ignored, keys matched in any letter case). A body that does not read, an
// empty one included, fails with UnreadableAnswer: "%w: %s: the answer could
// not be read" wrapping ErrProviderUnavailable(), `op` naming the request.
base::Error UnreadableAnswer(std::string_view op);
template <base::json::Codable T>
[[nodiscard]] base::Result<T> DecodeAnswer(std::string_view op, const retry::Result& result) {
  base::Result<T> out = base::json::Decode<T>(result.body, base::json::DecodeMode::kLenient);
  if (!out) return UnreadableAnswer(op);
  return out;
}

// `base_url` without surrounding white space and trailing "/"; `fallback`
// when nothing is left.
std::string RootOr(std::string_view base_url, std::string_view fallback);

}  // namespace tevu::surface

#endif  // TEVU_INTERNAL_SURFACE_BEARER_H_
