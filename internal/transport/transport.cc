/*
 * Turns what a caller presents, a client certificate or a bearer token, into one PeerIdentity
 * under its tenant's policy, or into an error saying why not. ConnectionStateFromSSL copies the
 * certificates out of OpenSSL after the handshake, leaf first. Config::IdentityForAt then looks up
 * the tenant, and its mode decides which credential counts. Certificates go through
 * PeerIdentityFromStateAt and tokens through BearerIdentityAt, and both results must pass
 * PeerIdentity::Validate. Calls share the bearer naming key and some constants, which are built on
 * first use.
 */
#include "internal/transport/transport.h"

#include <openssl/asn1.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/text/quote.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"

namespace tevu::transport {

using base::Error;
using base::Result;
using base::text::Errorf;

// Each of these error functions builds its object on the first call, which C++ makes thread-safe,
// so it exists even when another static initialiser asks for it. The refusals below wrap it with
// %w and add the details.
const Error& ErrNoPeerCertificate() {
  static const Error e = Error::New("transport: peer presented no certificate");
  return e;
}
const Error& ErrUnverifiedChain() {
  static const Error e = Error::New("transport: peer certificate chain was not verified");
  return e;
}
const Error& ErrNoPeerIdentity() {
  static const Error e = Error::New("transport: certificate carries no accepted identity");
  return e;
}
const Error& ErrUnknownTrustDomain() {
  static const Error e = Error::New("transport: peer trust domain is not configured");
  return e;
}
const Error& ErrAmbiguousPeerIdentity() {
  static const Error e =
      Error::New("transport: peer certificate names more than one accepted identity");
  return e;
}
const Error& ErrPeerCertificateExpired() {
  static const Error e = Error::New("transport: peer certificate has expired");
  return e;
}
const Error& ErrPeerCertificateNotYetValid() {
  static const Error e = Error::New("transport: peer certificate is not yet valid");
  return e;
}
const Error& ErrInvalidMode() {
  static const Error e = Error::New("transport: unknown identity mode");
  return e;
}
const Error& ErrTenantNotConfigured() {
  static const Error e = Error::New("transport: tenant has no transport policy");
  return e;
}
const Error& ErrModeMismatch() {
  static const Error e =
      Error::New("transport: credential does not match the tenant's identity mode");
  return e;
}
const Error& ErrNoBearerToken() {
  static const Error e = Error::New("transport: bearer tenant requires a token");
  return e;
}

namespace {

std::string Lower(std::string_view s) { return base::text::ToLower(s); }

// Times in refusals: UTC, whole seconds.
std::string Stamp(base::Time t) { return t.UTC().Format(base::kRFC3339); }

// An empty list gives "(none)", so a refusal still shows plainly that nothing was found or
// configured.
std::string QuoteList(const std::vector<std::string>& items) {
  if (items.empty()) return "(none)";
  std::string out;
  for (const std::string& s : items) {
    if (!out.empty()) out += ", ";
    out += base::text::Quote(s);
  }
  return out;
}

// Brings a configured suffix to the form MatchedDNSSuffix compares: " .Example.com" becomes
// "example.com". A lone "." becomes empty, which the matcher skips.
std::string NormalizedSuffix(std::string_view suffix) {
  std::string_view s = base::text::TrimSpace(suffix);
  if (!s.empty() && s.front() == '.') s.remove_prefix(1);
  return Lower(s);
}

// The key that names bearer callers: drawn once, held in memory only.
const std::string& BearerNameKey() {
  // The initialiser runs once even when several threads arrive together, so a token keeps its name
  // for the life of the process. A restart draws another key, so these names cannot be compared
  // across runs.
  static const std::string key = [] {
    Result<std::string> k = base::crypto::RandomBytes(32);
    if (!k) {
      // Without a key no token can be named without revealing it.
      std::fprintf(stderr, "transport: cannot draw the bearer naming key: %s\n",
                   k.error().Message().c_str());
      std::abort();
    }
    return *k;
  }();
  return key;
}

// Both ends belong to the window: a leaf whose not_after equals now still passes.
Result<void> PeerCertificateWindow(const Certificate& leaf, base::Time now) {
  if (now.After(leaf.not_after)) {
    return Errorf("%w: %s expired at %s", ErrPeerCertificateExpired(), leaf.common_name,
                  Stamp(leaf.not_after));
  }
  if (now.Before(leaf.not_before)) {
    return Errorf("%w: %s is not valid before %s", ErrPeerCertificateNotYetValid(),
                  leaf.common_name, Stamp(leaf.not_before));
  }
  return base::Ok();
}

// The pointers refer into leaf.uris, so the result must not outlive the leaf. The scheme is
// compared without regard to case.
std::vector<const CertificateURI*> SpiffeURIs(const Certificate& leaf) {
  std::vector<const CertificateURI*> out;
  for (const CertificateURI& u : leaf.uris) {
    if (base::text::EqualFold(u.scheme, "spiffe")) out.push_back(&u);
  }
  return out;
}

// Returns an error on every path; it has the identity's Result type so that callers can return it
// directly.
Result<PeerIdentity> AmbiguousIdentity(const std::vector<PeerIdentity>& candidates) {
  std::vector<std::string> ids;
  for (const PeerIdentity& c : candidates) ids.push_back(c.id);
  return Errorf("%w: %s", ErrAmbiguousPeerIdentity(), QuoteList(ids));
}

std::vector<std::string> ConfiguredTrustDomains(const PeerPolicy& policy) {
  std::vector<std::string> out;
  for (const std::string& d : policy.trust_domains) out.push_back(Lower(base::text::TrimSpace(d)));
  return out;
}

Result<PeerIdentity> IdentityFromSPIFFE(const std::vector<const CertificateURI*>& uris,
                                        const PeerPolicy& policy, base::Time now) {
  std::vector<std::string> noted;
  std::vector<PeerIdentity> candidates;
  for (const CertificateURI* u : uris) {
    std::string domain = Lower(u->host);
    noted.push_back(domain);
    if (!domain.empty() && policy.AcceptsTrustDomain(domain)) {
      // The domain is stored in lower case, while the id keeps the URI as the certificate spells
      // it, so two spellings are two ids.
      candidates.push_back({kSourceMTLS, domain, u->text, now});
    }
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() > 1) return AmbiguousIdentity(candidates);
  return Errorf("%w: certificate names trust domain(s) %s; the policy accepts %s",
                ErrUnknownTrustDomain(), QuoteList(noted),
                QuoteList(ConfiguredTrustDomains(policy)));
}

Result<PeerIdentity> IdentityFromDNS(const Certificate& leaf, const PeerPolicy& policy,
                                     base::Time now) {
  std::vector<PeerIdentity> candidates;
  for (const std::string& name : leaf.dns_names) {
    std::optional<std::string> suffix = policy.MatchedDNSSuffix(name);
    if (!suffix) continue;
    std::string_view id = name;
    // With the final dot and the letter case gone, "API.example.com." and "api.example.com" give
    // the same id.
    if (!id.empty() && id.back() == '.') id.remove_suffix(1);
    candidates.push_back({kSourceMTLS, *suffix, Lower(id), now});
  }
  if (candidates.size() == 1) return candidates.front();
  if (candidates.size() > 1) return AmbiguousIdentity(candidates);
  return Errorf("%w: certificate DNS names %s match none of the configured suffixes %s",
                ErrNoPeerIdentity(), QuoteList(leaf.dns_names), QuoteList(policy.dns_suffixes));
}

}  // namespace

// The spellings are matched exactly, so "MTLS" is not valid and String shows it as "unknown".
bool Mode::Valid() const { return value == "bearer" || value == "mtls"; }
std::string Mode::String() const { return Valid() ? value : "unknown"; }
bool Source::Valid() const { return value == "mtls" || value == "bearer"; }
std::string Source::String() const { return Valid() ? value : "unknown"; }

bool PeerPolicy::AcceptsTrustDomain(std::string_view trust_domain) const {
  for (const std::string& d : trust_domains) {
    if (base::text::EqualFold(base::text::TrimSpace(d), trust_domain)) return true;
  }
  return false;
}

// Returns the first configured suffix that fits, not the longest, and IdentityFromDNS stores it as
// the trust domain. With "example.com" listed before "eu.example.com", the name "a.eu.example.com"
// gives "example.com", so reordering the list can change identities.
std::optional<std::string> PeerPolicy::MatchedDNSSuffix(std::string_view dns_name) const {
  std::string_view n = base::text::TrimSpace(dns_name);
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  const std::string name = Lower(n);
  // A wildcard name covers many hosts and so cannot name one peer.
  if (name.empty() || name.find('*') != std::string::npos) return std::nullopt;
  for (const std::string& raw : dns_suffixes) {
    std::string suffix = NormalizedSuffix(raw);
    if (suffix.empty()) continue;
    // The added dot keeps the match on a label boundary: "api.example.com" fits "example.com",
    // "badexample.com" does not.
    if (name == suffix || name.ends_with("." + suffix)) return suffix;
  }
  return std::nullopt;
}

std::string PeerIdentity::String() const { return source.String() + ":" + id; }

// The bearer namespace is reserved for tokens: an mTLS identity may not carry it in any letter
// case, and a bearer identity must carry it exactly. This keeps the two sources apart by trust
// domain as well.
Result<void> PeerIdentity::Validate() const {
  if (source == kSourceMTLS) {
    if (trust_domain.empty()) {
      return Errorf("%w: an mTLS identity names no trust domain or accepted DNS suffix",
                    ErrNoPeerIdentity());
    }
    if (base::text::EqualFold(trust_domain, kBearerNamespace)) {
      return Errorf("%w: mTLS identity claims the reserved bearer namespace %q",
                    ErrNoPeerIdentity(), kBearerNamespace);
    }
  } else if (source == kSourceBearer) {
    if (trust_domain != kBearerNamespace) {
      return Errorf("%w: a bearer identity carries trust domain %q, want the reserved %q",
                    ErrNoPeerIdentity(), trust_domain, kBearerNamespace);
    }
  } else {
    return Errorf("%w: identity source %q", ErrNoPeerIdentity(), source.String());
  }
  if (base::text::TrimSpace(id).empty())
    return Errorf("%w: identity has no id", ErrNoPeerIdentity());
  if (verified_at.IsZero()) {
    return Errorf("%w: identity has no verification time", ErrNoPeerIdentity());
  }
  return base::Ok();
}

namespace {

struct IdentityWire {
  std::string source;
  std::string trust_domain;
  std::string id;
  base::Time verified_at;
};

const base::json::RecordCodec<IdentityWire>& JsonCodec(const IdentityWire*) {
  static const base::json::RecordCodec<IdentityWire> codec(
      "transport.PeerIdentity",
      {
          {"source", &IdentityWire::source},
          {"trust_domain", &IdentityWire::trust_domain, base::json::kOmitEmpty},
          {"id", &IdentityWire::id},
          {"verified_at", &IdentityWire::verified_at},
      });
  return codec;
}

}  // namespace

// Writes the raw source value and does not call Validate, so an incomplete identity is encoded as
// it stands. An empty trust_domain leaves its key out.
Result<std::string> MarshalPeerIdentity(const PeerIdentity& id) {
  return base::json::Encode(IdentityWire{id.source.value, id.trust_domain, id.id, id.verified_at});
}

// Names a token by a keyed hash, so that the id does not reveal it. A blank token gives an empty
// id rather than an error, and it is Validate that refuses it.
PeerIdentity BearerIdentityAt(std::string_view token, base::Time now) {
  PeerIdentity out{kSourceBearer, std::string(kBearerNamespace), "", now.UTC()};
  if (base::text::TrimSpace(token).empty()) return out;
  // The token is hashed untrimmed, so "abc" and "abc " get different names.
  const std::string mac = base::crypto::HmacSha256(BearerNameKey(), token);
  // Twelve bytes of the MAC become 24 hex digits, which makes the id 30 characters long with its
  // prefix.
  out.id = "token-" + base::encoding::HexEncode(std::string_view(mac).substr(0, 12));
  return out;
}

PeerIdentity BearerIdentity(std::string_view token) {
  return BearerIdentityAt(token, base::SystemClockInstance().Now());
}

// The order matters: the names in a certificate mean nothing until its chain is verified and its
// dates hold, so they are read last. A null state counts as no certificate.
Result<PeerIdentity> PeerIdentityFromStateAt(const ConnectionState* state, const PeerPolicy& policy,
                                             base::Time now) {
  if (state == nullptr || state->peer_certificates.empty()) {
    return Errorf("%w: the connection presented no client certificate", ErrNoPeerCertificate());
  }
  if (!state->chain_verified) {
    return Errorf("%w: the chain was not verified against the listener's client CA pool",
                  ErrUnverifiedChain());
  }
  // The leaf must come first in the list, as ConnectionStateFromSSL arranges it.
  const Certificate& leaf = state->peer_certificates.front();
  now = now.UTC();
  if (Result<void> w = PeerCertificateWindow(leaf, now); !w) return std::move(w).error();
  std::vector<const CertificateURI*> spiffe = SpiffeURIs(leaf);
  // A SPIFFE URI settles the identity alone; DNS names are read only without one.
  if (!spiffe.empty()) return IdentityFromSPIFFE(spiffe, policy, now);
  return IdentityFromDNS(leaf, policy, now);
}

Result<PeerIdentity> PeerIdentityFromState(const ConnectionState* state, const PeerPolicy& policy) {
  return PeerIdentityFromStateAt(state, policy, base::SystemClockInstance().Now());
}

// Ids are compared exactly, and the first entry wins if one appears twice.
Result<TenantPolicy> Config::Policy(std::string_view tenant_id) const {
  for (const TenantPolicy& p : tenants) {
    if (p.tenant_id == tenant_id) return p;
  }
  return Errorf("%w: %q", ErrTenantNotConfigured(), tenant_id);
}

// The tenant's mode picks the path, not the credential offered, and one of the other kind is
// refused even beside a good one. A bearer tenant thus needs a token and no certificate, an mTLS
// tenant a certificate and no token.
Result<PeerIdentity> Config::IdentityForAt(std::string_view tenant_id, const ConnectionState* state,
                                           std::string_view token, base::Time now) const {
  Result<TenantPolicy> policy = Policy(tenant_id);
  if (!policy) return std::move(policy).error();
  const bool presents_certificate = state != nullptr && !state->peer_certificates.empty();
  // A token of spaces counts as none, so it neither satisfies a bearer tenant nor trips the mTLS
  // refusal.
  const bool has_token = !base::text::TrimSpace(token).empty();
  if (policy->mode == kModeBearer) {
    if (presents_certificate) {
      return Errorf(
          "%w: tenant %q is configured for bearer tokens; a client certificate is not accepted, "
          "so no caller can switch this tenant's identity source",
          ErrModeMismatch(), tenant_id);
    }
    if (!has_token) return Errorf("%w: tenant %q", ErrNoBearerToken(), tenant_id);
    PeerIdentity id = BearerIdentityAt(token, now);
    if (Result<void> v = id.Validate(); !v) {
      return Errorf("transport: tenant %q: %w", tenant_id, v.error());
    }
    return id;
  }
  if (policy->mode == kModeMTLS) {
    if (has_token) {
      return Errorf("%w: tenant %q is configured for mTLS; a bearer token is not accepted",
                    ErrModeMismatch(), tenant_id);
    }
    Result<PeerIdentity> id = PeerIdentityFromStateAt(state, policy->peer, now);
    if (!id) return Errorf("transport: tenant %q: %w", tenant_id, id.error());
    if (Result<void> v = id->Validate(); !v) {
      return Errorf("transport: tenant %q: %w", tenant_id, v.error());
    }
    return id;
  }
  return Errorf("%w: tenant %q names %q", ErrInvalidMode(), tenant_id, policy->mode.String());
}

Result<PeerIdentity> Config::IdentityFor(std::string_view tenant_id, const ConnectionState* state,
                                         std::string_view token) const {
  return IdentityForAt(tenant_id, state, token, base::SystemClockInstance().Now());
}

// --- OpenSSL

namespace {

Result<base::Time> FromASN1(const ASN1_TIME* t, std::string_view what) {
  std::tm tm{};
  // The null test must come first: ASN1_TIME_to_tm fills in the current time for a null pointer,
  // so a missing date would read as now.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    return Errorf("transport: certificate %s cannot be read", what);
  }
  Result<base::Time> at = base::Time::FromTm(tm);
  if (!at) return Errorf("transport: certificate %s cannot be read", what);
  return *at;
}

// The length comes from OpenSSL and not from a terminating NUL, so a name with a zero byte inside
// is copied whole instead of being cut to its beginning.
std::string ASN1Text(const ASN1_STRING* s) {
  if (s == nullptr) return "";
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

// Scheme and host of a URI name; the host is the authority without user
// information and port.
CertificateURI ParseURI(std::string text) {
  CertificateURI u;
  u.text = std::move(text);
  const std::string_view s = u.text;
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return u;
  u.scheme = std::string(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  // Without "//" there is no authority, so the host stays empty and IdentityFromSPIFFE makes no
  // candidate of it.
  if (!rest.starts_with("//")) return u;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  // Colons inside a bracketed IPv6 address do not introduce a port.
  if (!authority.starts_with('[')) {
    if (size_t port = authority.rfind(':'); port != std::string_view::npos) {
      authority = authority.substr(0, port);
    }
  }
  u.host = std::string(authority);
  return u;
}

}  // namespace

// Copies what it needs, so the result does not depend on cert afterwards. An unreadable date fails
// the conversion, while a missing common name or alternative name just leaves its field empty.
Result<Certificate> CertificateFromX509(X509* cert) {
  Certificate out;
  Result<base::Time> nb = FromASN1(X509_get0_notBefore(cert), "validity start");
  if (!nb) return std::move(nb).error();
  Result<base::Time> na = FromASN1(X509_get0_notAfter(cert), "validity end");
  if (!na) return std::move(na).error();
  out.not_before = *nb;
  out.not_after = *na;
  if (const X509_NAME* subject = X509_get_subject_name(cert)) {
    const int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (i >= 0) {
      out.common_name = ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
    }
  }
  // X509_get_ext_d2i returns a decoded structure that the caller must free; the subject and dates
  // above are borrowed from cert and must not be freed.
  std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
      GENERAL_NAMES_free);
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
      if (n->type == GEN_URI)
        out.uris.push_back(ParseURI(ASN1Text(n->d.uniformResourceIdentifier)));
      if (n->type == GEN_DNS) out.dns_names.push_back(ASN1Text(n->d.dNSName));
    }
  }
  return out;
}

// A peer without a certificate is no error here: the state comes back empty, which a bearer tenant
// requires and PeerIdentityFromStateAt refuses. One unreadable certificate in the chain fails the
// whole call.
Result<ConnectionState> ConnectionStateFromSSL(SSL* ssl) {
  ConnectionState state;
  // The get1 call takes a reference that X509_free gives back; the chain read below is borrowed
  // and is not freed.
  std::unique_ptr<X509, void (*)(X509*)> leaf(SSL_get1_peer_certificate(ssl), X509_free);
  if (!leaf) return state;
  Result<Certificate> c = CertificateFromX509(leaf.get());
  if (!c) return std::move(c).error();
  state.peer_certificates.push_back(std::move(*c));
  // On a server the presented chain leaves the leaf out; on a client it holds it.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      if (X509_cmp(x, leaf.get()) == 0) continue;
      Result<Certificate> ci = CertificateFromX509(x);
      if (!ci) return std::move(ci).error();
      state.peer_certificates.push_back(std::move(*ci));
    }
  }
  // Both must hold: OpenSSL recorded no verification error, and it has a verified chain to show.
  // PeerIdentityFromStateAt refuses the peer when this is false.
  state.chain_verified =
      SSL_get_verify_result(ssl) == X509_V_OK && SSL_get0_verified_chain(ssl) != nullptr;
  return state;
}

}  // namespace tevu::transport
