// Who is calling the gateway: the HMAC bearer token agents present, read from
// a request's headers and checked against the gateway's secret key.
//
//   Result<HMACTokenAuthenticator> a = NewHMACTokenAuthenticator(*LoadAuthenticatorKey(path, fs));
//   Result<std::string> token = a->Token("acme", "agent-1");  // "acme:agent-1:<64 hex digits>"
//   Result<Caller> c = a->Authenticate(TokenFromRequest(authorization, x_tevu_token));
//
// The authenticator holds only its immutable key and is safe from any number
// of threads.
#ifndef TEVU_INTERNAL_GATEWAY_AUTH_H_
#define TEVU_INTERNAL_GATEWAY_AUTH_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"
#include "internal/transport/transport.h"

namespace tevu::gateway {

// "gateway: caller is not authenticated"
const base::Error& ErrUnauthenticated();
// "gateway: invalid token id"
const base::Error& ErrInvalidTokenID();

// The proven identity of a request. The source is "bearer" when the tenant's
// transport policy chose bearer tokens, "mtls" for a verified workload, and
// empty when the gateway has no transport policy (read as bearer).
struct Caller {
  std::string tenant_id;
  std::string actor_id;
  std::string identity_source;

  friend bool operator==(const Caller&, const Caller&) = default;
};

// A context that carries the request's proven caller and ends when its
// parent does (a null parent never ends). Only the gateway, and callers that
// build a context for a direct call, attach a caller.
class CallerContext final : public base::Context {
 public:
  CallerContext(const base::Context* parent, Caller caller)
      : parent_(parent), caller_(std::move(caller)) {}
  std::optional<base::Error> Err() const override { return base::ContextErr(parent_); }
  std::optional<base::Time> Deadline() const override { return base::ContextDeadline(parent_); }
  const Caller& caller() const { return caller_; }

 private:
  const base::Context* parent_;
  Caller caller_;
};

// `parent` with `caller` attached; `parent` must outlive the result.
inline CallerContext WithCaller(const base::Context* parent, Caller caller) {
  return CallerContext(parent, std::move(caller));
}

// What authenticating one request gives the rest of its route: the caller
// (empty when the gateway verifies no callers) and the context carrying it,
// which the request's context then points at. Keep it alive while the
// request is served.
struct Authentication {
  Caller caller;
  std::unique_ptr<CallerContext> context;  // null when nothing was attached
};

// The caller attached to `ctx`, or nullopt when it carries none.
std::optional<Caller> CallerFromContext(const base::Context* ctx);

// What a request presents to prove its caller: its "Authorization" and
// "X-TEVU-Token" header values and its verified TLS state (null without TLS).
struct CallerCredentials {
  std::string authorization;
  std::string token_header;
  const transport::ConnectionState* tls = nullptr;
};

// The smallest authenticator key, in bytes.
inline constexpr size_t kMinAuthenticatorKeyBytes = 32;

// Verifies a bearer token and names its caller.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  [[nodiscard]] virtual base::Result<Caller> Authenticate(std::string_view token) const = 0;
};

// Bearer tokens. An id holding a control byte (0x00-0x1F, 0x7F) is refused
// both when a token is minted and when one is authenticated: the MAC covers
// tenant, 0x1F and actor, so without that refusal a token minted for tenant
// "acme" and actor "bob\x1fops" would authenticate as tenant "acme\x1fbob"
// and actor "ops".
class HMACTokenAuthenticator final : public Authenticator {
 public:
  // The token of `tenant` and `actor`: "tenant:actor:" and the lower-case hex
  // HMAC-SHA256 under the key of tenant, one 0x1F byte and actor. A tenant or
  // actor id holding a control byte is refused, wrapping ErrInvalidTokenID()
  // ("%w: tenant id %q holds a control byte", likewise "actor id"). Nothing
  // else is checked: an id holding ":", or an empty one, yields a token that
  // never authenticates.
  [[nodiscard]] base::Result<std::string> Token(std::string_view tenant,
                                                std::string_view actor) const;

  // The caller a token names, with an empty identity source. A tenant or
  // actor part holding a control byte is refused before the MAC is computed,
  // "%w: tenant id %q holds a control byte" (likewise "actor id") wrapping
  // ErrUnauthenticated(); anything else but three ":"-parts with a non-empty
  // tenant and actor and exactly the expected lower-case MAC is
  // ErrUnauthenticated itself (no detail). The MAC is compared in constant
  // time.
  [[nodiscard]] base::Result<Caller> Authenticate(std::string_view token) const override;

 private:
  friend base::Result<HMACTokenAuthenticator> NewHMACTokenAuthenticator(std::string key);
  explicit HMACTokenAuthenticator(std::string key) : key_(std::move(key)) {}
  std::string Mac(std::string_view tenant, std::string_view actor) const;

  std::string key_;
};

// The authenticator over `key`, held as given; a key shorter than 32 bytes is
// refused with "gateway: authenticator key must be at least 32 bytes".
[[nodiscard]] base::Result<HMACTokenAuthenticator> NewHMACTokenAuthenticator(std::string key);

// The token of a request: the rest of `authorization` after a "Bearer "
// scheme word (any case) when there is more than the word, otherwise the
// `fallback` value (the "X-TEVU-Token" header); surrounding white space removed.
std::string TokenFromRequest(std::string_view authorization, std::string_view fallback);

// The authenticator key stored at `path`, read through the guarded reader
// (a file writable by group or others is refused): padded standard base64 of
// at least 32 bytes (surrounding white space ignored), or else at least 32 raw
// bytes taken exactly as stored, white space included. Read through `fs`.
[[nodiscard]] base::Result<std::string> LoadAuthenticatorKey(std::string_view path,
                                                             fsutil::FileSystem& fs);

}  // namespace tevu::gateway

#endif  // TEVU_INTERNAL_GATEWAY_AUTH_H_
