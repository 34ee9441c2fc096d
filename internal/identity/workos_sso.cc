// WorkOS single sign-on: the authorization URL the console redirects the
// browser to, and the exchange of the returned code for the profile.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/json/value.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/base/url/url.h"
#include "internal/identity/errors.h"
#include "internal/identity/workos.h"

namespace tevu::identity {

using base::json::Value;
using base::text::Errorf;
using base::text::TrimSpace;

namespace {

// The profile of a code exchange, read leniently (unknown keys ignored, keys
// matched ignoring letter case). Any access token beside it is not used.
struct WorkOSProfile {
  std::string id;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::vector<std::string> groups;
  std::string organization_id;
  std::string connection_id;
};

struct TokenResponse {
  std::optional<WorkOSProfile> profile;
};

const base::json::RecordCodec<WorkOSProfile>& JsonCodec(const WorkOSProfile*) {
  using R = WorkOSProfile;
  static const base::json::RecordCodec<R> codec("identity.workosProfile",
                                                {
                                                    {"id", &R::id},
                                                    {"email", &R::email},
                                                    {"first_name", &R::first_name},
                                                    {"last_name", &R::last_name},
                                                    {"groups", &R::groups},
                                                    {"organization_id", &R::organization_id},
                                                    {"connection_id", &R::connection_id},
                                                });
  return codec;
}

const base::json::RecordCodec<TokenResponse>& JsonCodec(const TokenResponse*) {
  static const base::json::RecordCodec<TokenResponse> codec("identity.tokenResponse",
                                                            {{"profile", &TokenResponse::profile}});
  return codec;
}

// The `profile` object of the answer, or, when it is absent or null, the
// profile keys at the answer's top level.
base::Result<WorkOSProfile> ParseTokenResponse(std::string_view body) {
  base::Result<TokenResponse> r = base::json::Decode<TokenResponse>(body);
  if (!r) return r.error();
  if (r->profile) return *std::move(r->profile);
  return base::json::Decode<WorkOSProfile>(body);
}

base::Result<AssertedIdentity> IdentityOf(WorkOSProfile p) {
  if (TrimSpace(p.id).empty()) {
    return Errorf("%w: the WorkOS profile carries no id", ErrCredential());
  }
  if (p.groups.size() > kWorkOSMaxGroups) {
    return Errorf("%w: the profile carries more than %d groups", ErrCredential(),
                  static_cast<int64_t>(kWorkOSMaxGroups));
  }
  AssertedIdentity id{.subject = std::move(p.id),
                      .email = std::move(p.email),
                      .name = std::string(TrimSpace(p.first_name + " " + p.last_name)),
                      .issuer = "workos",
                      .groups = std::move(p.groups),
                      .authenticated_at = base::SystemClockInstance().Now().UTC()};
  if (!p.organization_id.empty()) id.issuer += ":organization/" + p.organization_id;
  if (!p.connection_id.empty()) id.issuer += ":connection/" + p.connection_id;
  return id;
}

// A connection id a caller may name: no white space that would split it and
// nothing that would end or restructure the query it goes into.
bool ConnectionSelector(std::string_view id) {
  return id.size() <= kWorkOSMaxConnectionIDBytes &&
         id.find_first_of(" \t\r\n&?/#") == std::string_view::npos;
}

}  // namespace

base::Result<std::string> WorkOS::AuthorizeURL(std::string_view state,
                                               std::string_view selector_key,
                                               std::string_view selector) const {
  base::Result<base::url::Url> u = base::url::Parse(base_url_ + "/sso/authorize");
  if (!u || u->host.empty()) {
    return Errorf("%w: WorkOS authorize URL could not be built", ErrInvalid());
  }
  u->raw_query = base::url::EncodeQuery({
      {"client_id", {config_.client_id}},
      {"redirect_uri", {std::string(TrimSpace(config_.redirect_uri))}},
      {"response_type", {"code"}},
      {"state", {std::string(state)}},
      {std::string(selector_key), {std::string(selector)}},
  });
  return u->String();
}

base::Result<std::string> WorkOS::AuthorizationURL(std::string_view state,
                                                   std::string_view /*nonce*/) const {
  if (TrimSpace(state).empty()) return Errorf("%w: empty authorization state", ErrInvalid());
  if (!InteractiveReady()) {
    return Errorf("%w: WorkOS interactive SSO is not configured", ErrNotConfigured());
  }
  if (std::string_view c = TrimSpace(config_.connection_id); !c.empty()) {
    return AuthorizeURL(state, "connection", c);
  }
  if (std::string_view o = TrimSpace(config_.organization_id); !o.empty()) {
    return AuthorizeURL(state, "organization", o);
  }
  return AuthorizeURL(state, "provider", TrimSpace(config_.provider));
}

base::Result<std::string> WorkOS::AuthorizationURLForConnection(
    std::string_view state, std::string_view connection_id) const {
  const std::string_view id = TrimSpace(connection_id);
  if (id.empty()) return Errorf("%w: empty WorkOS connection id", ErrInvalid());
  if (!ConnectionSelector(id)) {
    return Errorf("%w: WorkOS connection id is not a connection selector", ErrInvalid());
  }
  if (TrimSpace(state).empty()) return Errorf("%w: empty authorization state", ErrInvalid());
  if (!InteractiveReady()) {
    return Errorf("%w: WorkOS interactive SSO is not configured", ErrNotConfigured());
  }
  return AuthorizeURL(state, "connection", id);
}

base::Result<AssertedIdentity> WorkOS::Authenticate(const base::Context* ctx,
                                                    std::string_view code) {
  const std::string trimmed(TrimSpace(code));
  if (trimmed.empty()) return Errorf("%w: empty WorkOS authorization code", ErrCredential());
  std::vector<std::string> secrets;
  for (const std::string* s : {&config_.api_key, &trimmed}) {
    if (s->size() >= kWorkOSMinSecretBytes) secrets.push_back(*s);
  }

  Value payload = Value::EmptyObject();
  payload.Set("client_id", Value::FromString(config_.client_id));
  payload.Set("client_secret", Value::FromString(config_.api_key));
  payload.Set("code", Value::FromString(trimmed));
  payload.Set("grant_type", Value::FromString("authorization_code"));
  base::Result<std::string> body =
      api_.PostJSONAnonymous(ctx, "/sso/token", payload, ErrCredential());
  if (!body) return RedactError(body.error(), secrets);

  base::Result<WorkOSProfile> profile = ParseTokenResponse(*body);
  if (!profile) {
    return RedactError(
        Errorf("%w: the WorkOS response is not JSON: %v", ErrCredential(), profile.error()),
        secrets);
  }
  return IdentityOf(*std::move(profile));
}

base::Result<AssertedIdentity> WorkOS::Exchange(const base::Context* ctx, std::string_view code,
                                                std::string_view /*nonce*/) {
  return Authenticate(ctx, code);
}

}  // namespace tevu::identity
