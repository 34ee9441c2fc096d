/*
 * Carries a tenant's bearer token from the credential source through one request and scrubs it
 * from what comes back. BearerToken hands out a private copy; SendBearer uses it and leaves the
 * caller's string wiped, so another request needs a token resolved again. EncodeBody prepares the
 * body beforehand, and RootOr settles the root a URL is built on.
 */
#include "internal/surface/bearer.h"

#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/json/parse.h"
#include "internal/base/json/write.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/custody/custody.h"
#include "internal/surface/retry/scrub.h"
#include "internal/surface/surface.h"

namespace tevu::surface {

using base::Error;
using base::text::Errorf;

base::Result<std::string> BearerToken(const base::Context* ctx, CredentialSource* creds,
                                      const types::SecretRef& ref, std::string_view tenant_id,
                                      std::string_view default_ref_id) {
  if (creds == nullptr) {
    return Errorf("%w: no credential source is wired for tenant %q", ErrNoCredential(), tenant_id);
  }
  // Binding comes before Resolve, so a reference refused for this tenant never reaches the source.
  base::Result<types::SecretRef> bound = BindSecretRef(ref, tenant_id, default_ref_id);
  if (!bound) return bound.error();
  base::Result<std::string> got = creds->Resolve(ctx, *bound);
  // Both causes are wrapped, so a caller can match ErrNoCredential or the source's own error.
  if (!got) return Errorf("%w: tenant %q: %w", ErrNoCredential(), tenant_id, got.error());
  if (got->empty()) {
    return Errorf("%w: the source returned nothing for tenant %q", ErrNoCredential(), tenant_id);
  }
  // The material rule of custody: a private copy, the source's bytes zeroed.
  return custody::Take(types::CustodyKind::kInline, *got, base::Ok(), *bound);
}

ProviderAnswer SendBearer(const base::Context* ctx, const Sender& sender, std::string& token,
                          std::string_view method, const std::string& url, std::string_view body,
                          const std::string& op, ErrorParser parse) {
  base::http::Header header;
  {
    std::string auth = "Bearer " + token;
    header.Set("Authorization", auth);
    base::crypto::SecureZero(auth);
  }
  retry::Answer sent;
  if (sender.doer != nullptr) {
    sent = sender.doer->Do(ctx, method, url, header, body);
  } else {
    retry::Doer doer = retry::New({.client = sender.http_client});
    sent = doer.Do(ctx, method, url, header, body);
  }
  ProviderAnswer out{std::move(sent.result), std::nullopt};
  // The forms must be taken before the token is zeroed, as the error text below is scrubbed with
  // them afterwards. The result is scrubbed ahead of parse, which may copy parts of it into its
  // error.
  retry::Scrubber forms(token);
  forms.Scrub(out.result);
  base::crypto::SecureZero(token);
  if (!sent.error) return out;
  if (base::Is(*sent.error, retry::ErrBadResponse())) {
    out.error = parse(op, out.result);
    return out;
  }
  Error cause = *sent.error;
  const std::string shown = forms.Scrub(cause.Message());
  // The cause is rebuilt only if scrubbing altered its text; otherwise it keeps its own chain of
  // wrapped errors. A rebuilt one wraps just ErrUnavailable.
  if (shown != cause.Message()) cause = Error::Wrap(shown, {retry::ErrUnavailable()});
  out.error = Errorf("%w: %s: %w", ErrProviderUnavailable(), op, cause);
  return out;
}

Error UnreadableAnswer(std::string_view op) {
  return Errorf("%w: %s: the answer could not be read", ErrProviderUnavailable(), op);
}

base::Result<std::string> EncodeBody(const base::json::Value* body) {
  if (body == nullptr) return std::string();
  // Checked here rather than sent as something the provider cannot read.
  base::Result<std::string> e = base::json::Encode(*body);
  if (!e || !base::json::ParseOne(*e)) {
    return Errorf("%w: the request body could not be encoded", ErrBadRequest());
  }
  return e;
}

std::string RootOr(std::string_view base_url, std::string_view fallback) {
  // " host/api// " gives "host/api"; "//" or a blank gives the fallback, which is returned as
  // passed, without trimming.
  std::string_view root = base::text::TrimSpace(base_url);
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  return root.empty() ? std::string(fallback) : std::string(root);
}

}  // namespace tevu::surface
