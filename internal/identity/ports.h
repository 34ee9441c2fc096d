// The seams through which people reach the system and directories feed it:
// the identity a sign-in provider asserts, the person and group records a
// directory source returns, and the directory source interface the import
// plan reads them through.
//
// Everything here is a value or a pure function of its arguments.
#ifndef TEVU_INTERNAL_IDENTITY_PORTS_H_
#define TEVU_INTERNAL_IDENTITY_PORTS_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context/context.h"
#include "internal/base/errors/errors.h"
#include "internal/base/time/duration.h"
#include "internal/base/time/time.h"
#include "internal/base/url/url.h"

namespace tevu::identity {

// The longest asserted subject, in bytes.
inline constexpr size_t kMaxSubjectBytes = 512;

// What a sign-in provider says about the person who just signed in.
struct AssertedIdentity {
  std::string subject;  // required, at most kMaxSubjectBytes
  std::string email;
  std::string name;
  std::string issuer;               // which provider or connection asserted it
  std::vector<std::string> groups;  // none blank
  base::Time authenticated_at;      // UTC

  // Values own their lists, so a copy shares nothing.
  AssertedIdentity Clone() const { return *this; }
  // First failure wins: a blank subject ("%w: an asserted identity carries no
  // subject", ErrCredential); a subject longer than kMaxSubjectBytes ("%w:
  // subject is %d bytes, the bound is %d", ErrInvalid); a blank group ("%w:
  // group at index %d is empty", ErrInvalid, counted from 0).
  [[nodiscard]] base::Result<void> Validate() const;
};

// Checks a credential pasted into the console's direct sign-in form with the
// identity provider; a refusal is an error.
class CredentialAuthenticator {
 public:
  virtual ~CredentialAuthenticator() = default;
  [[nodiscard]] virtual base::Result<AssertedIdentity> Authenticate(
      const base::Context* ctx, std::string_view credential) = 0;
};

// One person as a directory source reports them.
struct Human {
  std::string subject;   // the stable identifier at the directory
  std::string actor_id;  // the register id the source proposes; may be empty
  std::string email;
  std::string name;
  std::vector<std::string> groups;
  bool active = false;
  std::string reports_to;  // the manager's identifier as the directory gives it
  Human Clone() const { return *this; }
  friend bool operator==(const Human&, const Human&) = default;
};

// One directory group; members are named by the source's own user ids.
struct Group {
  std::string id;
  std::string name;
  std::vector<std::string> members;
  Group Clone() const { return *this; }
  friend bool operator==(const Group&, const Group&) = default;
};

// A directory source answers the whole directory or an error, never part of
// a directory as if it were all of it.
class DirectoryImport {
 public:
  virtual ~DirectoryImport() = default;
  // Every group of the directory.
  [[nodiscard]] virtual base::Result<std::vector<Group>> Groups(const base::Context* ctx) = 0;
  // Every person of the directory, active or not.
  [[nodiscard]] virtual base::Result<std::vector<Human>> Users(const base::Context* ctx) = 0;
};

// One SAML 2.0 authentication request.
struct AuthnRequest {
  std::string id;
  base::Time issue_instant;
  std::string destination;  // the identity provider's single sign-on URL
  std::string relay_state;  // the opaque state the console expects back
  std::string xml;          // the complete request document

  // The HTTP-Redirect URL: the destination with its whole query replaced by
  // "RelayState" (when not empty) and "SAMLRequest", the raw-DEFLATE,
  // base64 form of the document, form-encoded in key order. Refusals: a
  // blank destination ("%w: no identity provider single sign-on URL is
  // configured, so a request cannot be redirected anywhere",
  // ErrNotConfigured), "%w: a request could not be compressed: %v" and
  // "%w: single sign-on URL %q is not a URL" (ErrInvalid).
  [[nodiscard]] base::Result<std::string> RedirectURL() const;
};

// What a verified SAML response says: the identity it asserts and the facts
// of the signed assertion that carried it.
struct Verified {
  AssertedIdentity identity;
  std::vector<std::string> roles;
  std::string signed_element;  // which element the signature covered
  std::string request_id;      // the AuthnRequest it answers
  std::string assertion_id;
  std::string session_index;
  base::Time authn_instant;
  base::Time expires_at;
};

// The exact text "localhost", or a loopback IP literal (127.0.0.0/8, also
// IPv4-mapped, or ::1). No name is looked up.
bool IsLoopbackHost(std::string_view host);

// The transport rule of every identity-provider and directory base URL and
// of every redirect their clients follow: https passes; http passes to a
// loopback host, or anywhere when `allow_insecure`; anything else is refused
// (ErrInvalid): "%w: issuer %q is plain http; an ID token read over
// plaintext can be rewritten in transit" (the URL with its password shown as
// "xxxxx"), "%w: issuer scheme %q is neither https nor http".
[[nodiscard]] base::Result<void> CheckIssuerTransport(const base::url::Url& u, bool allow_insecure);

// One console session as the session store issues or verifies it.
struct Session {
  std::string token;      // the bearer secret; only in what Issue returns
  std::string csrf;       // the anti-forgery token, while the issuing store holds it
  std::string csrf_hash;  // lower-case hex SHA-256 of the CSRF token
  std::string tenant_id;
  std::string subject;
  std::string actor_id;
  base::Time issued_at;
  base::Time expires_at;

  // True from the instant of expires_at on.
  bool Expired(base::Time now) const { return !now.Before(expires_at); }
  // Whether `presented` (trimmed) is this session's CSRF token: compared with
  // the plain token when held, else by its hash; in constant time.
  bool CSRFAccepts(std::string_view presented) const;
};

// One live session as listed for administration, named by its reference.
struct ManagedSession {
  std::string id;
  std::string actor_id;
  base::Time issued_at;
  base::Time expires_at;
};

// Issues and checks console sessions.
class SessionIssuer {
 public:
  virtual ~SessionIssuer() = default;
  // A time to live of zero or less asks for the store's default.
  [[nodiscard]] virtual base::Result<Session> Issue(const base::Context* ctx,
                                                    std::string_view tenant_id,
                                                    std::string_view subject,
                                                    std::string_view actor_id,
                                                    base::Duration ttl) = 0;
  [[nodiscard]] virtual base::Result<Session> Verify(std::string_view token) = 0;
  [[nodiscard]] virtual base::Result<void> Revoke(std::string_view token) = 0;
};

// Administration of live sessions without their tokens.
class SessionManager {
 public:
  virtual ~SessionManager() = default;
  [[nodiscard]] virtual base::Result<std::vector<ManagedSession>> ManagedSessions(
      std::string_view tenant_id, std::string_view actor_scope) = 0;
  [[nodiscard]] virtual base::Result<void> RevokeManagedSession(std::string_view tenant_id,
                                                                std::string_view reference,
                                                                std::string_view actor_scope) = 0;
};

}  // namespace tevu::identity

#endif  // TEVU_INTERNAL_IDENTITY_PORTS_H_
