/*
 * Turns what a request presents into a proven caller, or into an error that is or wraps
 * ErrUnauthenticated. ResolveCaller takes the token from the headers, lets the transport policy,
 * when there is one, choose between token and workload certificate, and then holds the resulting
 * tenant against the one the gateway serves. Minting and verifying share one MAC routine, so both
 * sides agree on the bytes it covers. The key for it can be loaded from a guarded file, where
 * base64 is tried before raw bytes.
 */
#include "internal/gateway/auth.h"

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/base64.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/gateway/gateway.h"
#include "internal/secret/secret.h"

namespace tevu::gateway {

const base::Error& ErrUnauthenticated() {
  static const base::Error e = base::Error::New("gateway: caller is not authenticated");
  return e;
}

const base::Error& ErrInvalidTokenID() {
  static const base::Error e = base::Error::New("gateway: invalid token id");
  return e;
}

std::optional<Caller> CallerFromContext(const base::Context* ctx) {
  // The cast matches when ctx itself is a CallerContext. Parents are not searched, so another kind
  // of context layered over one yields nullopt, as does a null ctx.
  if (const auto* c = dynamic_cast<const CallerContext*>(ctx); c != nullptr) return c->caller();
  return std::nullopt;
}

base::Result<HMACTokenAuthenticator> NewHMACTokenAuthenticator(std::string key) {
  if (key.size() < kMinAuthenticatorKeyBytes) {
    return base::Error::New("gateway: authenticator key must be at least 32 bytes");
  }
  return HMACTokenAuthenticator(std::move(key));
}

std::string HMACTokenAuthenticator::Mac(std::string_view tenant, std::string_view actor) const {
  std::string message;
  message.reserve(tenant.size() + 1 + actor.size());
  message.append(tenant);
  message.push_back('\x1f');
  message.append(actor);
  return base::encoding::HexEncode(base::crypto::HmacSha256(key_, message));
}

namespace {

bool HasControlByte(std::string_view s) {
  for (char c : s) {
    // Plain char may be signed: without the cast a UTF-8 byte such as 0xC3 could be negative,
    // compare below 0x20 and be refused.
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// The MAC joins the ids with 0x1F, so only ids free of control bytes keep
// two (tenant, actor) pairs from sharing one MAC.
base::Result<void> CheckTokenIDs(const base::Error& sentinel, std::string_view tenant,
                                 std::string_view actor) {
  if (HasControlByte(tenant)) {
    return base::text::Errorf("%w: tenant id %q holds a control byte", sentinel, tenant);
  }
  if (HasControlByte(actor)) {
    return base::text::Errorf("%w: actor id %q holds a control byte", sentinel, actor);
  }
  return {};
}

}  // namespace

base::Result<std::string> HMACTokenAuthenticator::Token(std::string_view tenant,
                                                        std::string_view actor) const {
  if (base::Result<void> ids = CheckTokenIDs(ErrInvalidTokenID(), tenant, actor); !ids) {
    return ids.error();
  }
  std::string token;
  token.append(tenant).append(":").append(actor).append(":").append(Mac(tenant, actor));
  return token;
}

base::Result<Caller> HMACTokenAuthenticator::Authenticate(std::string_view token) const {
  const size_t first = token.find(':');
  if (first == std::string_view::npos) return ErrUnauthenticated();
  const size_t second = token.find(':', first + 1);
  if (second == std::string_view::npos) return ErrUnauthenticated();
  // With a third colon, as in "ac:me:agent-1:<mac>", the id that owns the extra one is unknown, so
  // the token is refused instead of split by guess.
  if (token.find(':', second + 1) != std::string_view::npos) return ErrUnauthenticated();
  const std::string_view tenant = token.substr(0, first);
  // For "acme:agent-1:<mac>" first is 4 and second is 12, so the actor is the 12 - 4 - 1 = 7 bytes
  // from offset 5.
  const std::string_view actor = token.substr(first + 1, second - first - 1);
  const std::string_view mac = token.substr(second + 1);
  if (tenant.empty() || actor.empty()) return ErrUnauthenticated();
  // Before the MAC: the refusal then says nothing about the key.
  if (base::Result<void> ids = CheckTokenIDs(ErrUnauthenticated(), tenant, actor); !ids) {
    return ids.error();
  }
  // ConstantTimeEqual examines every byte; a length mismatch leaks only the
  // length, which is fixed and public.
  if (!base::crypto::ConstantTimeEqual(mac, Mac(tenant, actor))) return ErrUnauthenticated();
  return Caller{.tenant_id = std::string(tenant), .actor_id = std::string(actor)};
}

namespace {

bool HasBearerScheme(std::string_view authorization) {
  constexpr std::string_view kScheme = "bearer ";
  // Equal length fails too: "Bearer " is exactly 7 bytes and leaves no token, so TokenFromRequest
  // turns to the fallback.
  if (authorization.size() <= kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    char c = authorization[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

std::string TokenFromRequest(std::string_view authorization, std::string_view fallback) {
  if (HasBearerScheme(authorization)) {
    // 7 is the length of "bearer " with its blank. Once the scheme matches, the fallback is not
    // consulted, even if the rest trims to nothing.
    return std::string(base::text::TrimSpace(authorization.substr(7)));
  }
  return std::string(base::text::TrimSpace(fallback));
}

base::Result<std::string> LoadAuthenticatorKey(std::string_view path, fsutil::FileSystem& fs) {
  base::Result<std::string> stored = secret::ReadGuardedFile(path, fs);
  if (!stored) return stored.error();
  secret::WipeOnExit wipe_stored(*stored);  // a key taken raw is moved out first
  const std::string_view trimmed = base::text::TrimSpace(*stored);
  // Base64 goes first because its text can also pass as raw bytes: 32 key bytes encode to 44
  // characters, enough for the raw length check below.
  if (base::Result<std::string> decoded = base::encoding::Base64Decode(trimmed); decoded) {
    if (decoded->size() >= kMinAuthenticatorKeyBytes) return *std::move(decoded);
    base::crypto::SecureZero(*decoded);
  }
  // Must come before the raw check, or a file of 32 blanks would be accepted as a key.
  if (trimmed.empty()) return base::text::Errorf("gateway: key at %s is empty", path);
  if (stored->size() >= kMinAuthenticatorKeyBytes) return *std::move(stored);
  return base::text::Errorf(
      "gateway: key at %s is neither base64 of at least 32 bytes nor 32 raw bytes (got %d bytes)",
      path, stored->size());
}

namespace {

// A bearer caller must belong to the tenant the gateway serves, when it serves one.
base::Result<Caller> ServedTenantOnly(Caller caller, std::string_view served) {
  if (!served.empty() && caller.tenant_id != served) {
    return base::text::Errorf("%w: token tenant %q is not this gateway's tenant %q",
                              ErrUnauthenticated(), caller.tenant_id, served);
  }
  return caller;
}

}  // namespace

base::Result<Caller> Gateway::ResolveCaller(std::string_view claimed_tenant,
                                            const CallerCredentials& creds) const {
  const std::string token = TokenFromRequest(creds.authorization, creds.token_header);
  if (transport_ == nullptr) {
    if (auth_ == nullptr) return ErrUnauthenticated();
    base::Result<Caller> caller = auth_->Authenticate(token);
    if (!caller) return caller.error();
    return ServedTenantOnly(*std::move(caller), tenant_);
  }
  // The claimed tenant selects the policy and the directory scope; the tenant returned comes from
  // the token or the directory entry. A blank claim falls back to the gateway's own tenant.
  std::string_view policy_tenant = base::text::TrimSpace(claimed_tenant);
  if (policy_tenant.empty()) policy_tenant = tenant_;
  base::Result<transport::PeerIdentity> peer =
      transport_->IdentityFor(policy_tenant, creds.tls, token);
  if (!peer) return base::text::Errorf("%w: %w", ErrUnauthenticated(), peer.error());
  if (peer->source == transport::kSourceBearer) {
    if (auth_ == nullptr) {
      return base::text::Errorf("%w: this gateway checks no bearer tokens", ErrUnauthenticated());
    }
    base::Result<Caller> caller = auth_->Authenticate(token);
    if (!caller) return caller.error();
    // Set here because HMACTokenAuthenticator leaves the source empty; the branch without a
    // transport returns it that way.
    caller->identity_source = transport::kSourceBearer.value;
    return ServedTenantOnly(*std::move(caller), tenant_);
  }
  if (peer->source == transport::kSourceMTLS) {
    std::optional<types::ActorRef> actor;
    // Without a directory actor stays empty, so the request gets the same refusal as an
    // unregistered workload.
    if (directory_ != nullptr) actor = directory_->Actor(policy_tenant, peer->id);
    if (!actor) {
      return base::text::Errorf(
          "%w: the verified workload identity %s names no actor registered in tenant %q; "
          "register the workload as an actor or present the tenant's configured credential",
          ErrUnauthenticated(), peer->String(), policy_tenant);
    }
    // The lookup used policy_tenant, which the request may have claimed, so the entry's tenant is
    // still compared with the served one.
    if (!tenant_.empty() && actor->tenant_id != tenant_) {
      return base::text::Errorf("%w: workload tenant %q is not this gateway's tenant %q",
                                ErrUnauthenticated(), actor->tenant_id, tenant_);
    }
    return Caller{.tenant_id = actor->tenant_id,
                  .actor_id = actor->actor_id,
                  .identity_source = transport::kSourceMTLS.value};
  }
  // A source other than bearer or mTLS ends in refusal, so a new one needs its own branch above
  // before its callers are accepted.
  return base::text::Errorf(
      "%w: the transport resolved identity source %q, which this build cannot attribute",
      ErrUnauthenticated(), peer->source.value);
}

}  // namespace tevu::gateway
