/*
 * Checks how a request's certificate or token becomes one identity, or a refusal with an exact
 * message. Most certificate cases issue a real X.509 leaf with OpenSSL, read it back through
 * CertificateFromX509 and pass the result to IdentityForAt under a shared set of tenant policies
 * and a fixed clock. Chain verification is a hand-set flag there; the last test instead runs a TLS
 * handshake on loopback against the real clock. The bearer naming key belongs to the process, so
 * one test starts a second process to see the same token named differently.
 */
#include "internal/transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/sys/testing/loopback.h"
#include "internal/base/testing/matchers.h"

namespace tevu::transport {
namespace {

using ::testing::HasSubstr;

// 2026-01-01T00:00:00Z: the instant the certificate tests take as now.
constexpr int64_t kNow = 1767225600;
const base::Time kNowTime = base::Time::Unix(kNow, 0);

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// The key stays with its certificate because it signs whatever is issued below it. Both are freed
// when the struct goes, so an issuer must outlive the Issue call that borrows it.
struct Issued {
  Key key;
  Cert cert;
};

// The default window runs an hour either side of kNow, so a table case sets just the field it is
// about. Tests on the real clock must set both bounds themselves.
struct LeafSpec {
  std::string cn = "agent";
  std::vector<std::string> uris;
  std::vector<std::string> dns;
  int64_t not_before = kNow - 3600;
  int64_t not_after = kNow + 3600;
};

// `value` uses the syntax of OpenSSL configuration files, such as "critical,CA:TRUE". A failed
// ASSERT leaves this function alone, which is why it returns void; Issue carries on and the test
// is still marked failed.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  // Commas separate entries in this syntax, so a URI or DNS name that contains one would be split
  // here.
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  ASSERT_NE(ext, nullptr) << value;
  // OpenSSL adds a copy at the end of the list, so the original still has to be freed below.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `spec`, signed by `issuer` (self-signed when null).
Issued Issue(const LeafSpec& spec, const Issued* issuer, bool ca) {
  Issued out{Key(EVP_EC_gen("P-256")), Cert(X509_new())};
  X509* c = out.cert.get();
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  // The counter gives each certificate in the process its own serial number. It is unsynchronised,
  // so Issue must stay on the test's main thread.
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  ASN1_TIME_set(X509_getm_notBefore(c), static_cast<time_t>(spec.not_before));
  ASN1_TIME_set(X509_getm_notAfter(c), static_cast<time_t>(spec.not_after));
  X509_NAME* name = X509_get_subject_name(c);
  // The first -1 takes the length from the terminating null, the second appends the entry, and the
  // 0 starts a new name component.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  // A self-signed certificate copies its own subject here, so the CN must already have been added.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(c, out.key.get());
  X509* signer_cert = issuer ? issuer->cert.get() : c;
  // OpenSSL accepts a v3 certificate as an issuer in a chain when it is marked as a CA. Without
  // this the handshake test could not get a verified chain.
  if (ca) AddExt(c, signer_cert, NID_basic_constraints, "critical,CA:TRUE");
  std::string san;
  for (const std::string& u : spec.uris) san += (san.empty() ? "" : ",") + ("URI:" + u);
  for (const std::string& d : spec.dns) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  if (!san.empty()) AddExt(c, signer_cert, NID_subject_alt_name, san);
  // Signing comes last because the signature covers every field and extension set above; a later
  // change would invalidate it.
  X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256());
  return out;
}

// Issues a leaf under a throwaway CA and reads it back as the TLS layer's report would. No chain
// is checked: `verified` is copied into the state as given, which lets one leaf serve as both a
// verified and an unverified peer.
ConnectionState StateOf(const LeafSpec& spec, bool verified = true) {
  Issued ca = Issue({.cn = "test ca"}, nullptr, true);
  Issued leaf = Issue(spec, &ca, false);
  base::Result<Certificate> c = CertificateFromX509(leaf.cert.get());
  // The streamed message is evaluated on failure alone, so error() is not called on a good result.
  // If the read fails, an empty certificate stands in and the test goes on, already marked failed.
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return ConnectionState{{c ? *c : Certificate{}}, verified};
}

// The entries are deliberately untidy: "m1" has padding and capitals in a trust domain, a leading
// dot and a blank among the suffixes, and "bearer" as a suffix so that a DNS name can reach the
// reserved-namespace check. "none" accepts nothing. The second "t1" is mTLS, so picking it by
// mistake would turn the bearer cases into mode mismatches.
Config TestConfig() {
  return Config{{
      {.tenant_id = "t1", .mode = kModeBearer},
      {.tenant_id = "m1",
       .mode = kModeMTLS,
       .peer = {.trust_domains = {" Prod.Example ", "other.example"},
                .dns_suffixes = {".svc.example", "  ", "bearer"}}},
      {.tenant_id = "bad", .mode = Mode{"MTLS"}},
      {.tenant_id = "empty", .mode = Mode{""}},
      {.tenant_id = "none", .mode = kModeMTLS},
      {.tenant_id = "t1", .mode = kModeMTLS},  // a second policy: never used
  }};
}

// "MTLS" shows that modes are case-sensitive: it is not folded to "mtls" but prints as unknown,
// just as an empty value does.
TEST(ModeTest, ValidAndString) {
  EXPECT_TRUE(kModeBearer.Valid());
  EXPECT_TRUE(kModeMTLS.Valid());
  EXPECT_EQ(Mode{"MTLS"}.String(), "unknown");
  EXPECT_EQ(Mode{""}.String(), "unknown");
  EXPECT_EQ(Source{"mtls"}.String(), "mtls");
  EXPECT_EQ(Source{"x"}.String(), "unknown");
}

// Covers refusals that come before any name in the certificate is judged. The leaf itself would be
// accepted for "m1", so each refusal is due to the tenant, the mode, the token or the chain flag.
TEST(IdentityForTest, ModeAndPolicyRefusals) {
  const Config cfg = TestConfig();
  const ConnectionState cert = StateOf({.uris = {"spiffe://prod.example/a"}});
  const ConnectionState unverified = StateOf({.uris = {"spiffe://prod.example/a"}}, false);
  const ConnectionState no_tls_certs;
  // A null state is a connection without TLS. On a bearer tenant the presence of a certificate is
  // what counts: an unverified one is refused just like a verified one, even beside a usable
  // token. An empty certificate list counts as no certificate, so that case goes on to the token
  // check, where " \t" is blank.
  struct Case {
    std::string name;
    std::string tenant;
    const ConnectionState* state;
    std::string token;
    const base::Error* sentinel;
    std::string text;
  } cases[] = {
      {"no policy", "T1", nullptr, "abc", &ErrTenantNotConfigured(),
       R"(transport: tenant has no transport policy: "T1")"},
      {"no policy, spaces", " t1", nullptr, "abc", &ErrTenantNotConfigured(),
       R"(transport: tenant has no transport policy: " t1")"},
      {"upper-case mode", "bad", nullptr, "abc", &ErrInvalidMode(),
       R"(transport: unknown identity mode: tenant "bad" names "unknown")"},
      {"empty mode", "empty", nullptr, "abc", &ErrInvalidMode(),
       R"(transport: unknown identity mode: tenant "empty" names "unknown")"},
      {"certificate on bearer", "t1", &cert, "abc", &ErrModeMismatch(),
       R"(transport: credential does not match the tenant's identity mode: tenant "t1" is )"
       R"(configured for bearer tokens; a client certificate is not accepted, so no caller )"
       R"(can switch this tenant's identity source)"},
      {"unverified certificate on bearer", "t1", &unverified, "abc", &ErrModeMismatch(),
       R"(transport: credential does not match the tenant's identity mode: tenant "t1" is )"
       R"(configured for bearer tokens; a client certificate is not accepted, so no caller )"
       R"(can switch this tenant's identity source)"},
      {"no token", "t1", &no_tls_certs, " \t", &ErrNoBearerToken(),
       R"(transport: bearer tenant requires a token: tenant "t1")"},
      {"token on mtls", "m1", &cert, "abc", &ErrModeMismatch(),
       R"(transport: credential does not match the tenant's identity mode: tenant "m1" is )"
       R"(configured for mTLS; a bearer token is not accepted)"},
      {"no client certificate", "m1", nullptr, "", &ErrNoPeerCertificate(),
       R"(transport: tenant "m1": transport: peer presented no certificate: the connection )"
       R"(presented no client certificate)"},
      {"empty certificate list", "m1", &no_tls_certs, "", &ErrNoPeerCertificate(),
       R"(transport: tenant "m1": transport: peer presented no certificate: the connection )"
       R"(presented no client certificate)"},
      {"unverified chain", "m1", &unverified, "", &ErrUnverifiedChain(),
       R"(transport: tenant "m1": transport: peer certificate chain was not verified: the )"
       R"(chain was not verified against the listener's client CA pool)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<PeerIdentity> id = cfg.IdentityForAt(c.tenant, c.state, c.token, kNowTime);
    ASSERT_FALSE(id.has_value());
    // The sentinel may lie under added context, as in the "m1" messages with their tenant prefix,
    // so it is looked up with Is. The text is then compared whole, so any change of wording must
    // be made here too.
    EXPECT_TRUE(base::Is(id.error(), *c.sentinel));
    EXPECT_EQ(id.error().Message(), c.text);
  }
  // A blank token on an mTLS tenant counts as none: the certificate is read.
  base::Result<PeerIdentity> id = cfg.IdentityForAt("m1", &cert, "  ", kNowTime);
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->String(), "mtls:spiffe://prod.example/a");
}

TEST(IdentityForTest, CertificateIdentities) {
  const Config cfg = TestConfig();
  // A SPIFFE URI decides alone: a foreign one is refused even when a DNS name would match. DNS
  // names are lower-cased and lose a trailing dot, so "Web.SVC.example." becomes
  // "web.svc.example". Duplicates are not merged: "a.svc.example" and "A.svc.example." normalise
  // to the same name and are still ambiguous. Both window bounds are inclusive, as the last case
  // shows with each set to kNow.
  struct Case {
    std::string name;
    LeafSpec leaf;
    std::string trust_domain;  // empty: refused
    std::string id;
    const base::Error* sentinel = nullptr;
    std::string text;
  } cases[] = {
      {"upper-case SPIFFE host",
       {.uris = {"spiffe://PROD.example/agent/a1"}},
       "prod.example",
       "spiffe://PROD.example/agent/a1"},
      {"SPIFFE beats DNS",
       {.uris = {"spiffe://evil.example/a"}, .dns = {"a.svc.example"}},
       "",
       "",
       &ErrUnknownTrustDomain(),
       R"(transport: tenant "m1": transport: peer trust domain is not configured: certificate )"
       R"(names trust domain(s) "evil.example"; the policy accepts "prod.example", )"
       R"("other.example")"},
      {"one of two SPIFFE accepted",
       {.uris = {"spiffe://evil.example/a", "spiffe://prod.example/b"}},
       "prod.example",
       "spiffe://prod.example/b"},
      {"two SPIFFE accepted",
       {.uris = {"spiffe://prod.example/a", "spiffe://other.example/b"}},
       "",
       "",
       &ErrAmbiguousPeerIdentity(),
       R"(transport: tenant "m1": transport: peer certificate names more than one accepted )"
       R"(identity: "spiffe://prod.example/a", "spiffe://other.example/b")"},
      {"other URI schemes ignored",
       {.uris = {"https://prod.example/a"}, .dns = {"Web.SVC.example."}},
       "svc.example",
       "web.svc.example"},
      {"DNS equal to suffix", {.dns = {"svc.example"}}, "svc.example", "svc.example"},
      {"DNS without dot before suffix",
       {.dns = {"evilsvc.example"}},
       "",
       "",
       &ErrNoPeerIdentity(),
       R"(transport: tenant "m1": transport: certificate carries no accepted identity: )"
       R"(certificate DNS names "evilsvc.example" match none of the configured suffixes )"
       R"(".svc.example", "  ", "bearer")"},
      {"wildcard",
       {.dns = {"*.svc.example"}},
       "",
       "",
       &ErrNoPeerIdentity(),
       R"(transport: tenant "m1": transport: certificate carries no accepted identity: )"
       R"(certificate DNS names "*.svc.example" match none of the configured suffixes )"
       R"(".svc.example", "  ", "bearer")"},
      {"same name twice",
       {.dns = {"a.svc.example", "A.svc.example."}},
       "",
       "",
       &ErrAmbiguousPeerIdentity(),
       R"(transport: tenant "m1": transport: peer certificate names more than one accepted )"
       R"(identity: "a.svc.example", "a.svc.example")"},
      {"reserved bearer namespace",
       {.dns = {"host.bearer"}},
       "",
       "",
       &ErrNoPeerIdentity(),
       R"(transport: tenant "m1": transport: certificate carries no accepted identity: mTLS )"
       R"(identity claims the reserved bearer namespace "bearer")"},
      {"expired a second ago",
       {.cn = "agent-a", .uris = {"spiffe://prod.example/a"}, .not_after = kNow - 1},
       "",
       "",
       &ErrPeerCertificateExpired(),
       R"(transport: tenant "m1": transport: peer certificate has expired: agent-a expired at )"
       R"(2025-12-31T23:59:59Z)"},
      {"valid a second from now",
       {.cn = "agent-b", .uris = {"spiffe://prod.example/a"}, .not_before = kNow + 1},
       "",
       "",
       &ErrPeerCertificateNotYetValid(),
       R"(transport: tenant "m1": transport: peer certificate is not yet valid: agent-b is not )"
       R"(valid before 2026-01-01T00:00:01Z)"},
      {"window bounds are inside",
       {.uris = {"spiffe://prod.example/a"}, .not_before = kNow, .not_after = kNow},
       "prod.example",
       "spiffe://prod.example/a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is always marked verified, so a refusal here comes from the validity window or the
    // names.
    const ConnectionState state = StateOf(c.leaf);
    base::Result<PeerIdentity> id = cfg.IdentityForAt("m1", &state, "", kNowTime);
    // The sentinel, not the empty trust_domain, selects the branch. A refusal case added without
    // one would be checked as a success.
    if (c.sentinel == nullptr) {
      ASSERT_TRUE(id.has_value()) << id.error().Message();
      EXPECT_EQ(id->source, kSourceMTLS);
      EXPECT_EQ(id->trust_domain, c.trust_domain);
      EXPECT_EQ(id->id, c.id);
      EXPECT_EQ(id->verified_at, kNowTime);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_TRUE(base::Is(id.error(), *c.sentinel));
      EXPECT_EQ(id.error().Message(), c.text);
    }
  }
}

// The URI has an empty host and the policy an empty list. The two must not match each other, and
// the message has to show both plainly: "" for the host and (none) for the list.
TEST(IdentityForTest, EmptyTrustDomainListPrintsNone) {
  const Config cfg = TestConfig();
  const ConnectionState state = StateOf({.uris = {"spiffe:///no-host"}});
  base::Result<PeerIdentity> id = cfg.IdentityForAt("none", &state, "", kNowTime);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(),
            R"(transport: tenant "none": transport: peer trust domain is not configured: )"
            R"(certificate names trust domain(s) ""; the policy accepts (none))");
}

// Trimming decides only whether a token is blank; the name is taken over the raw bytes, so "abc"
// and " abc" are two callers.
TEST(BearerIdentityTest, NamesTokensExactlyAsGiven) {
  const Config cfg = TestConfig();
  base::Result<PeerIdentity> a = cfg.IdentityForAt("t1", nullptr, "abc", kNowTime);
  base::Result<PeerIdentity> spaced = cfg.IdentityForAt("t1", nullptr, " abc", kNowTime);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(spaced.has_value()) << spaced.error().Message();
  EXPECT_THAT(a->id, base::testing::FullyMatches("token-[0-9a-f]{24}"));
  EXPECT_NE(a->id, spaced->id);
  // Holds because both calls share the process's key and the time plays no part in the id.
  EXPECT_EQ(BearerIdentity("abc").id, a->id);
  EXPECT_EQ(a->trust_domain, "bearer");
  EXPECT_EQ(a->source, kSourceBearer);
  EXPECT_EQ(a->String(), "bearer:" + a->id);
  // A blank token still gets a verification time, so the empty id is what marks the identity as
  // unusable.
  EXPECT_FALSE(BearerIdentity("").verified_at.IsZero());
  EXPECT_TRUE(BearerIdentity(" ").id.empty());
}

// A second process: reports the id it gives the token "abc".
TEVU_CHILD_ROLE(PrintBearerID) {
  (void)args;
  // The id travels to the parent as a progress line, which is matched there by its "token-"
  // prefix.
  base::testing::ReportProgress(BearerIdentity("abc").id);
  return 0;
}

TEST(BearerIdentityTest, AnotherProcessNamesTheTokenDifferently) {
  base::testing::ProgressPipe child("PrintBearerID", {});
  // Only the prefix can be awaited, since the digits depend on the child's own key.
  ASSERT_TRUE(child.Await("token-"));
  EXPECT_EQ(child.Wait().exit_code, 0);
  const std::string id = child.lines().back();
  EXPECT_THAT(id, base::testing::FullyMatches("token-[0-9a-f]{24}"));
  // Each id holds 12 bytes, or 96 bits, so two different keys giving the same one by chance is not
  // a practical concern.
  EXPECT_NE(id, BearerIdentity("abc").id);
}

// Each refused row breaks one rule and keeps the rest valid, so its message shows which check
// fired. The reserved name is compared differently by source: an mTLS identity is refused for
// "BEARER" in any case tried here, while a bearer identity must carry exactly "bearer". A blank id
// counts as none, and a default Time as unset.
TEST(PeerIdentityTest, ValidateRefusals) {
  struct Case {
    PeerIdentity id;
    std::string text;  // empty: valid
  } cases[] = {
      {{kSourceMTLS, "prod.example", "spiffe://prod.example/a", kNowTime}, ""},
      {{kSourceMTLS, "", "x", kNowTime},
       "transport: certificate carries no accepted identity: an mTLS identity names no trust "
       "domain or accepted DNS suffix"},
      {{kSourceMTLS, "BEARER", "x", kNowTime},
       R"(transport: certificate carries no accepted identity: mTLS identity claims the )"
       R"(reserved bearer namespace "bearer")"},
      {{kSourceBearer, "Bearer", "x", kNowTime},
       R"(transport: certificate carries no accepted identity: a bearer identity carries )"
       R"(trust domain "Bearer", want the reserved "bearer")"},
      {{Source{"MTLS"}, "d", "x", kNowTime},
       R"(transport: certificate carries no accepted identity: identity source "unknown")"},
      {{kSourceBearer, "bearer", " ", kNowTime},
       "transport: certificate carries no accepted identity: identity has no id"},
      {{kSourceBearer, "bearer", "x", base::Time()},
       "transport: certificate carries no accepted identity: identity has no verification time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.String());
    base::Result<void> r = c.id.Validate();
    if (c.text.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(base::Is(r.error(), ErrNoPeerIdentity()));
      EXPECT_EQ(r.error().Message(), c.text);
    }
  }
}

// Marshalling does not validate. The second identity has an unknown source, which is written as
// the raw "x" rather than "unknown", and its empty trust domain drops the field.
TEST(PeerIdentityTest, StoredForm) {
  base::Result<std::string> out =
      MarshalPeerIdentity({kSourceMTLS, "prod.example", "spiffe://prod.example/a", kNowTime});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            R"({"source":"mtls","trust_domain":"prod.example","id":"spiffe://prod.example/a",)"
            R"("verified_at":"2026-01-01T00:00:00Z"})");
  out = MarshalPeerIdentity({Source{"x"}, "", "i", kNowTime});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"source":"x","id":"i","verified_at":"2026-01-01T00:00:00Z"})");
}

// --- a real handshake on loopback

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Accepts the peer whatever the verification says, so that the connection
// state can report an unverified chain instead of the handshake failing.
int AcceptAnyPeer(int, X509_STORE_CTX*) { return 1; }

// Runs one handshake between a server trusting `ca` and a client presenting
// `client`; returns the server's view of the connection.
ConnectionState Handshake(const Issued& ca, const Issued& server, const Issued& client) {
  // The contexts take their own references to the certificates and keys, so the caller's Issued
  // values remain the caller's to free.
  std::unique_ptr<SSL_CTX, CtxFree> sctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(sctx.get(), server.cert.get());
  SSL_CTX_use_PrivateKey(sctx.get(), server.key.get());
  // This is the server's whole trust store, so a client leaf from any other CA ends up with an
  // unverified chain.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(sctx.get()), ca.cert.get());
  // SSL_VERIFY_PEER makes the server ask for a client certificate; without it the client would
  // send none. The callback lets the handshake continue, while OpenSSL keeps the verification
  // error for ConnectionStateFromSSL to find.
  SSL_CTX_set_verify(sctx.get(), SSL_VERIFY_PEER, AcceptAnyPeer);
  std::unique_ptr<SSL_CTX, CtxFree> cctx(SSL_CTX_new(TLS_client_method()));
  SSL_CTX_use_certificate(cctx.get(), client.cert.get());
  SSL_CTX_use_PrivateKey(cctx.get(), client.key.get());
  // The client does not check the server, so the server's certificate needs no trust anchor on
  // this side.
  SSL_CTX_set_verify(cctx.get(), SSL_VERIFY_NONE, nullptr);

  // Listening starts before the client thread does, so the connection has a port to reach.
  base::sys::testing::LoopbackSocket listener = base::sys::testing::LoopbackSocket::Listen(1);
  const int port = listener.port();
  // Each side of a handshake blocks waiting for the other, so the client needs its own thread. It
  // borrows locals by reference and must be joined before this function returns.
  std::thread client_thread([&] {
    base::sys::testing::LoopbackSocket c = base::sys::testing::LoopbackSocket::Connect(port);
    if (c.valid()) {
      std::unique_ptr<SSL, SslFree> ssl(SSL_new(cctx.get()));
      SSL_set_fd(ssl.get(), c.ssl_fd());
      // In TLS 1.3 this can return before the server has processed the client's certificate, so
      // the client must keep its socket open a little longer.
      if (SSL_connect(ssl.get()) == 1) {
        char b;
        SSL_read(ssl.get(), &b, 1);  // waits for the server to finish
      }
    }
  });
  base::sys::testing::LoopbackSocket conn = listener.Accept(-1);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(sctx.get()));
  SSL_set_fd(ssl.get(), conn.ssl_fd());
  ConnectionState state;
  if (SSL_accept(ssl.get()) == 1) {
    // The state is read only after a completed handshake, when the peer's chain and the
    // verification result are settled.
    base::Result<ConnectionState> s = ConnectionStateFromSSL(ssl.get());
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    if (s) state = *s;
    // This byte releases the client from its SSL_read.
    SSL_write(ssl.get(), "x", 1);
  } else {
    ADD_FAILURE() << "handshake failed";
  }
  SSL_shutdown(ssl.get());
  // The SSL object uses the socket without owning it, so it is dropped before the socket closes.
  ssl.reset();
  // Closing comes before the join. After a failed handshake no byte was sent, and a client still
  // blocked on the socket would otherwise keep the join waiting.
  conn.Close();
  client_thread.join();
  return state;
}

// OpenSSL checks chain dates against the system clock and IdentityFor reads the current time, so
// the windows here are built around the real time instead of kNow.
TEST(HandshakeTest, ClientCertificateYieldsTheConnectionState) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  Issued ca =
      Issue({.cn = "client ca", .not_before = now - 60, .not_after = now + 3600}, nullptr, true);
  Issued server =
      Issue({.cn = "server", .dns = {"localhost"}, .not_before = now - 60, .not_after = now + 3600},
            &ca, false);
  Issued client = Issue({.cn = "agent-1",
                         .uris = {"spiffe://prod.example/agent/1"},
                         .not_before = now - 60,
                         .not_after = now + 3600},
                        &ca, false);
  const Config cfg{
      {{.tenant_id = "m1", .mode = kModeMTLS, .peer = {.trust_domains = {"prod.example"}}}}};

  ConnectionState state = Handshake(ca, server, client);
  ASSERT_FALSE(state.peer_certificates.empty());
  EXPECT_TRUE(state.chain_verified);
  // The leaf must be at the front because the identity is read from there. OpenSSL's own peer
  // chain leaves the leaf out on the server side, so the order is worth checking.
  EXPECT_EQ(state.peer_certificates.front().common_name, "agent-1");
  base::Result<PeerIdentity> id = cfg.IdentityFor("m1", &state, "");
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->String(), "mtls:spiffe://prod.example/agent/1");

  // The same leaf under a CA the listener does not trust.
  Issued other_ca =
      Issue({.cn = "other ca", .not_before = now - 60, .not_after = now + 3600}, nullptr, true);
  // The trust domain is one the policy accepts, so the issuing CA is the only reason left to
  // refuse this client.
  Issued stranger = Issue({.cn = "agent-2",
                           .uris = {"spiffe://prod.example/agent/2"},
                           .not_before = now - 60,
                           .not_after = now + 3600},
                          &other_ca, false);
  state = Handshake(ca, server, stranger);
  // The certificate must still be reported, or the refusal below would be for a missing
  // certificate instead of an unverified chain.
  ASSERT_FALSE(state.peer_certificates.empty());
  EXPECT_FALSE(state.chain_verified);
  id = cfg.IdentityFor("m1", &state, "");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(base::Is(id.error(), ErrUnverifiedChain()));
}

}  // namespace
}  // namespace tevu::transport
