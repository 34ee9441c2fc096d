// Reads arbitrary bytes as an export and verifies whatever loads, and reads
// the same bytes as an RFC 3161 response against a fixed root. Nothing may
// crash; a refusal must wrap the malformed-export sentinel; the exact line
// decoder alone must read the bytes to the same entries and preimages, or
// refuse them with the same text; a verification must end with "ok" exactly
// when it has no error lines, and never more than the bounded number of
// them; no token made of random bytes may verify.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/verifier/export.h"
#include "internal/verifier/internal_line.h"
#include "internal/verifier/timestamp.h"
#include "internal/verifier/verify.h"

namespace verifier = tevu::verifier;

namespace {

// A self-signed Ed25519 root, made once.
std::string RootPem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz root"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

const verifier::TSARoots& Roots() {
  static const verifier::TSARoots roots = *verifier::ParseTSARootsPEM(RootPem());
  return roots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  verifier::TimestampView ts;
  ts.token = tevu::base::Bytes(text);
  if (VerifyTimestampWithTrust(&Roots(), tevu::base::Time(), ts)) std::abort();

  tevu::base::Result<verifier::ExportFile> f = verifier::ParseExport(text);
  // The exact decoder alone reads the same export, or refuses it alike.
  tevu::base::Result<verifier::ExportFile> exact =
      verifier::internal::ParseExportUsing(text, verifier::internal::LineDecoders::kExactOnly);
  if (bool(f) != bool(exact)) std::abort();
  if (!f) {
    if (!tevu::base::Is(f.error(), verifier::ErrMalformed())) std::abort();
    if (f.error().Message() != exact.error().Message()) std::abort();
    return 0;
  }
  if (f->entries.size() != exact->entries.size()) std::abort();
  for (size_t i = 0; i < f->entries.size(); ++i) {
    tevu::base::Result<std::string> got = verifier::Preimage(f->entries[i]);
    tevu::base::Result<std::string> want = verifier::internal::EncodedPreimage(exact->entries[i]);
    if (bool(got) != bool(want) || (got && *got != *want)) std::abort();
    (void)verifier::RecomputeLeaf(f->entries[i]);
  }
  verifier::VerifyOptions opts;
  opts.require_independent = size % 2 == 1;
  opts.tsa_roots = &Roots();
  verifier::VerifyResult r = verifier::VerifyParsed(*f, std::string_view(), opts);
  if (r.ok != r.errors.empty() || r.errors.size() > 26) std::abort();
  return 0;
}
