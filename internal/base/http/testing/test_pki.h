// Certificates made at test time for TLS tests: a self-signed authority and
// the leaves it signs, as PEM text ready to be written to files.
//
//   TestCertificate ca = IssueCertificate({.cn = "test ca", .ca = true}, nullptr);
//   TestCertificate server = IssueCertificate({.cn = "server", .ips = {"127.0.0.1"}}, &ca);
//   TestCertificate agent =
//       IssueCertificate({.cn = "agent", .uris = {"spiffe://prod.example/agent/1"}}, &ca);
//   WriteFile(dir.Join("ca.pem"), ca.cert_pem, 0600);
//
// Keys are P-256. A failure of OpenSSL here ends the process: no test can go
// on without its certificates.
#ifndef TEVU_INTERNAL_BASE_HTTP_TESTING_TEST_PKI_H_
#define TEVU_INTERNAL_BASE_HTTP_TESTING_TEST_PKI_H_

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace tevu::base::http::testing {

struct CertificateSpec {
  std::string cn = "test";
  std::vector<std::string> uris;
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  bool ca = false;
  // Validity relative to now, in seconds.
  long not_before = -3600;
  long not_after = 3600;
};

struct TestCertificate {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
  std::string cert_pem;
  std::string key_pem;
};

namespace internal_pki {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

inline void AddExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) Fail("extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

template <typename Write>
std::string Pem(Write write) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || write(bio) != 1) Fail("PEM encoding");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

}  // namespace internal_pki

// A certificate for `spec` signed by `issuer` (self-signed when null).
inline TestCertificate IssueCertificate(const CertificateSpec& spec,
                                        const TestCertificate* issuer) {
  using internal_pki::AddExtension;
  TestCertificate out;
  out.key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
  out.cert.reset(X509_new(), X509_free);
  if (!out.key || !out.cert) internal_pki::Fail("key generation");
  X509* c = out.cert.get();
  X509_set_version(c, 2);
  static long serial = 1;
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  const time_t now = std::time(nullptr);
  ASN1_TIME_set(X509_getm_notBefore(c), now + spec.not_before);
  ASN1_TIME_set(X509_getm_notAfter(c), now + spec.not_after);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(c, out.key.get());
  X509* signer = issuer ? issuer->cert.get() : c;
  if (spec.ca) {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  std::string san;
  auto add = [&san](const std::string& kind, const std::string& v) {
    san += (san.empty() ? "" : ",") + kind + ":" + v;
  };
  for (const std::string& u : spec.uris) add("URI", u);
  for (const std::string& d : spec.dns) add("DNS", d);
  for (const std::string& ip : spec.ips) add("IP", ip);
  if (!san.empty()) AddExtension(c, signer, NID_subject_alt_name, san);
  if (X509_sign(c, issuer ? issuer->key.get() : out.key.get(), EVP_sha256()) == 0) {
    internal_pki::Fail("signing");
  }
  out.cert_pem = internal_pki::Pem([c](BIO* b) { return PEM_write_bio_X509(b, c); });
  EVP_PKEY* k = out.key.get();
  out.key_pem = internal_pki::Pem([k](BIO* b) {
    return PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  });
  return out;
}

}  // namespace tevu::base::http::testing

#endif  // TEVU_INTERNAL_BASE_HTTP_TESTING_TEST_PKI_H_
