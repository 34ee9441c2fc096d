// Caller transport identity: which identity source each tenant's callers must
// use, and the one verified identity a request's connection and token give.
//
//   Config cfg{.tenants = {{.tenant_id = "t1", .mode = Mode::kMTLS,
//                           .peer = {.trust_domains = {"prod.example"}}}}};
//   Result<PeerIdentity> id = cfg.IdentityFor("t1", &state, token);
//   id->String();  // "mtls:spiffe://prod.example/agent/a1"
//
// A tenant's callers use its mode and no other: a certificate is refused for a
// bearer tenant and a token for an mTLS tenant. Every refusal wraps one of the
// sentinels below. The operations keep no state but the process-wide bearer
// naming key and are safe to call from any thread.
#ifndef TEVU_INTERNAL_TRANSPORT_TRANSPORT_H_
#define TEVU_INTERNAL_TRANSPORT_TRANSPORT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

// OpenSSL's types, so that this header does not pull in its headers.
typedef struct x509_st X509;
typedef struct ssl_st SSL;

namespace tevu::transport {

// Declared for the TLS listener that serves mTLS tenants; nothing here reads them.
inline constexpr uint16_t kMinVersion = 771;        // TLS 1.2
inline constexpr uint16_t kPreferredVersion = 772;  // TLS 1.3
enum class ClientAuthMode : int {
  kClientAuthNone = 0,
  kClientAuthOptional = 1,
  kClientAuthRequired = 2
};

// A tenant's identity mode: exactly "bearer" or "mtls" (case-sensitive).
struct Mode {
  std::string value;
  bool Valid() const;
  // The value when valid, else "unknown".
  std::string String() const;
  friend bool operator==(const Mode&, const Mode&) = default;
};
inline const Mode kModeBearer{"bearer"};
inline const Mode kModeMTLS{"mtls"};

// Where a verified identity came from: "mtls" or "bearer".
struct Source {
  std::string value;
  bool Valid() const;
  std::string String() const;  // "unknown" for any other value
  friend bool operator==(const Source&, const Source&) = default;
};
inline const Source kSourceMTLS{"mtls"};
inline const Source kSourceBearer{"bearer"};

// The trust domain of every bearer identity and of no mTLS identity.
inline constexpr std::string_view kBearerNamespace = "bearer";

// The identities a tenant's client certificates may carry.
struct PeerPolicy {
  // Compared trimmed and without regard to letter case.
  std::vector<std::string> trust_domains;
  // Read trimmed, one leading "." removed and lower-cased; empty ones ignored.
  std::vector<std::string> dns_suffixes;

  bool AcceptsTrustDomain(std::string_view trust_domain) const;
  // The normalised suffix that `dns_name` falls under, if any. A name with
  // "*" matches nothing; the name must equal the suffix or end in "." + suffix.
  std::optional<std::string> MatchedDNSSuffix(std::string_view dns_name) const;
};

struct TenantPolicy {
  std::string tenant_id;  // compared byte for byte
  Mode mode;
  PeerPolicy peer;  // read in mode "mtls" only
};

// One verified transport identity.
struct PeerIdentity {
  Source source;
  std::string trust_domain;  // the accepted domain or suffix; "bearer" for bearer
  std::string id;            // SPIFFE URI, lower-cased DNS name or "token-" + 24 hex
  base::Time verified_at;    // UTC

  // "mtls:spiffe://..." / "bearer:token-..." / "unknown:..."
  std::string String() const;
  // The consistency check of a derived identity; failures wrap ErrNoPeerIdentity.
  [[nodiscard]] base::Result<void> Validate() const;

  friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;
};

// The stored form: source, trust_domain (left out when empty), id, verified_at.
[[nodiscard]] base::Result<std::string> MarshalPeerIdentity(const PeerIdentity& id);

// What the identity is read from in a client certificate.
struct CertificateURI {
  std::string scheme;
  std::string host;
  std::string text;  // the URI as written
};
struct Certificate {
  base::Time not_before;
  base::Time not_after;
  std::string common_name;
  std::vector<CertificateURI> uris;
  std::vector<std::string> dns_names;
};

// What the TLS layer reports for one connection: the peer's certificates,
// leaf first (possibly none), and whether a chain verified the leaf against
// the listener's client CA pool.
struct ConnectionState {
  std::vector<Certificate> peer_certificates;
  bool chain_verified = false;
};

// The parts of `cert` the identity reads.
[[nodiscard]] base::Result<Certificate> CertificateFromX509(X509* cert);
// The state of a connection whose handshake has completed: the peer's chain
// as it was presented, and whether OpenSSL verified it.
[[nodiscard]] base::Result<ConnectionState> ConnectionStateFromSSL(SSL* ssl);

struct Config {
  std::vector<TenantPolicy> tenants;

  // The first policy for exactly `tenant_id`.
  [[nodiscard]] base::Result<TenantPolicy> Policy(std::string_view tenant_id) const;
  // The verified identity of one request under its tenant's mode. `state` is
  // null for a connection without TLS.
  [[nodiscard]] base::Result<PeerIdentity> IdentityFor(std::string_view tenant_id,
                                                       const ConnectionState* state,
                                                       std::string_view token) const;
  // As IdentityFor with `now` as the current time.
  [[nodiscard]] base::Result<PeerIdentity> IdentityForAt(std::string_view tenant_id,
                                                         const ConnectionState* state,
                                                         std::string_view token,
                                                         base::Time now) const;
};

// The bearer identity of a token: "token-" and the first 12 bytes, in hex, of
// HMAC-SHA-256 under a key drawn once per process over the token exactly as
// given. A blank token gives an empty id, which Validate refuses. Never fails.
PeerIdentity BearerIdentity(std::string_view token);
PeerIdentity BearerIdentityAt(std::string_view token, base::Time now);

// The mTLS identity of a verified client certificate under `policy`.
[[nodiscard]] base::Result<PeerIdentity> PeerIdentityFromState(const ConnectionState* state,
                                                               const PeerPolicy& policy);
[[nodiscard]] base::Result<PeerIdentity> PeerIdentityFromStateAt(const ConnectionState* state,
                                                                 const PeerPolicy& policy,
                                                                 base::Time now);

const base::Error& ErrNoPeerCertificate();
const base::Error& ErrUnverifiedChain();
const base::Error& ErrNoPeerIdentity();
const base::Error& ErrUnknownTrustDomain();
const base::Error& ErrAmbiguousPeerIdentity();
const base::Error& ErrPeerCertificateExpired();
const base::Error& ErrPeerCertificateNotYetValid();
const base::Error& ErrInvalidMode();
const base::Error& ErrTenantNotConfigured();
const base::Error& ErrModeMismatch();
const base::Error& ErrNoBearerToken();

}  // namespace tevu::transport

#endif  // TEVU_INTERNAL_TRANSPORT_TRANSPORT_H_
