#include "internal/verifier/timestamp.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "internal/base/crypto/crypto.h"
#include "internal/base/encoding/hex.h"
#include "internal/base/text/format.h"
#include "internal/base/text/unicode.h"
#include "internal/verifier/export.h"

namespace tevu::verifier {

using base::Error;
using base::Result;
using base::text::Sprintf;

base::Result<TSARoots> ParseTSARootsPEM(std::string_view pem) {
  if (base::text::TrimSpace(pem).empty()) {
    return base::Error::New("verifier: TSA roots PEM is empty");
  }
  TSARoots roots;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return base::Error::New("verifier: TSA roots PEM could not be read");
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) break;
    if (std::string_view(name) == "CERTIFICATE" && header != nullptr && header[0] == '\0') {
      const unsigned char* p = data;
      X509* cert = d2i_X509(nullptr, &p, len);
      if (cert != nullptr) {
        roots.der_.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        X509_free(cert);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  BIO_free(bio);
  ERR_clear_error();
  if (roots.der_.empty()) {
    return base::Error::New("verifier: TSA roots PEM contains no certificates");
  }
  return roots;
}

namespace {

// A minimal DER reader: one tag-length-value element at a time.
struct Tlv {
  uint8_t tag = 0;
  std::string_view full;     // the whole encoding
  std::string_view content;  // the value octets
};

constexpr uint8_t kInteger = 0x02, kOctetString = 0x04, kOid = 0x06, kSequence = 0x30, kSet = 0x31,
                  kGeneralizedTime = 0x18, kContext0 = 0xa0, kContext1 = 0xa1, kContextPrim0 = 0x80;

Result<Tlv> ReadTlv(std::string_view& in) {
  if (in.size() < 2) return Error::New("asn1: truncated tag or length");
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  uint8_t tag = p[0];
  if ((tag & 0x1f) == 0x1f) return Error::New("asn1: high-tag-number form not supported");
  size_t len = p[1];
  size_t head = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0) return Error::New("asn1: indefinite length found (not DER)");
    if (n > 4 || in.size() < 2 + n) return Error::New("asn1: length too large");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
    if (p[2] == 0 || len < 0x80) return Error::New("asn1: non-minimal length");
    head += n;
  }
  if (in.size() - head < len) return Error::New("asn1: data truncated");
  Tlv t{tag, in.substr(0, head + len), in.substr(head, len)};
  in.remove_prefix(head + len);
  return t;
}

Result<Tlv> Expect(std::string_view& in, uint8_t tag) {
  Result<Tlv> t = ReadTlv(in);
  if (!t) return t;
  if (t->tag != tag) {
    return Error::New(Sprintf("asn1: structure error: tags don't match (%d vs %d)", tag, t->tag));
  }
  return t;
}

// The dotted decimal form of an OBJECT IDENTIFIER's content.
std::string OidText(std::string_view c) {
  std::string out;
  uint64_t v = 0;
  bool first = true;
  for (unsigned char b : c) {
    v = (v << 7) | (b & 0x7f);
    if (b & 0x80) continue;
    if (first) {
      uint64_t a = v < 80 ? v / 40 : 2;
      out = Sprintf("%d.%d", a, v - a * 40);
      first = false;
    } else {
      out += Sprintf(".%d", v);
    }
    v = 0;
  }
  return out;
}

constexpr std::string_view kSha256Oid = "2.16.840.1.101.3.4.2.1";
constexpr std::string_view kSignedDataOid = "1.2.840.113549.1.7.2";
constexpr std::string_view kTstInfoOid = "1.2.840.113549.1.9.16.1.4";
constexpr std::string_view kMessageDigestOid = "1.2.840.113549.1.9.4";

Result<int64_t> SmallInteger(const Tlv& t) {
  if (t.content.empty() || t.content.size() > 8) return Error::New("asn1: invalid integer");
  int64_t v = static_cast<int8_t>(t.content[0]);
  for (size_t i = 1; i < t.content.size(); ++i) {
    v = v * 256 + static_cast<unsigned char>(t.content[i]);
  }
  return v;
}

// YYYYMMDDHHMMSS[.fraction]Z.
Result<base::Time> GeneralizedTime(std::string_view s) {
  auto digits = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int y = digits(0, 4), mo = digits(4, 2), d = digits(6, 2), h = digits(8, 2), mi = digits(10, 2),
      se = digits(12, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 ||
      se < 0 || se > 59 || s.size() < 15 || s.back() != 'Z') {
    return Error::New("asn1: invalid GeneralizedTime");
  }
  int64_t nsec = 0;
  std::string_view rest = s.substr(14, s.size() - 15);
  if (!rest.empty()) {
    if (rest[0] != '.' || rest.size() < 2 || rest.size() > 10) {
      return Error::New("asn1: invalid GeneralizedTime");
    }
    int64_t scale = 100000000;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return Error::New("asn1: invalid GeneralizedTime");
      nsec += (c - '0') * scale;
      scale /= 10;
    }
  }
  return base::Time::Date(y, mo, d, h, mi, se, static_cast<int>(nsec), 0);
}

struct SignerInfo {
  Tlv sid;
  std::string digest_oid;
  std::optional<Tlv> signed_attrs;
  std::string signature;
};

Result<SignerInfo> ParseSignerInfo(std::string_view in) {
  Result<Tlv> seq = Expect(in, kSequence);
  if (!seq) return std::move(seq).error();
  if (!in.empty()) return Error::New("asn1: trailing data");
  std::string_view c = seq->content;
  SignerInfo si;
  if (Result<Tlv> v = Expect(c, kInteger); !v) return std::move(v).error();
  Result<Tlv> sid = ReadTlv(c);
  if (!sid) return std::move(sid).error();
  si.sid = *sid;
  Result<Tlv> alg = Expect(c, kSequence);
  if (!alg) return std::move(alg).error();
  std::string_view ac = alg->content;
  Result<Tlv> oid = Expect(ac, kOid);
  if (!oid) return std::move(oid).error();
  si.digest_oid = OidText(oid->content);
  std::string_view peek = c;
  if (Result<Tlv> next = ReadTlv(peek); next && next->tag == kContext0) {
    si.signed_attrs = *next;
    c = peek;
  }
  if (Result<Tlv> sig_alg = Expect(c, kSequence); !sig_alg) return std::move(sig_alg).error();
  Result<Tlv> sig = Expect(c, kOctetString);
  if (!sig) return std::move(sig).error();
  si.signature = std::string(sig->content);
  return si;
}

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

std::string OpenSSLReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "signature mismatch";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Finds the certificate a SignerInfo names, or null.
X509* FindCertificate(const SignerInfo& si, const std::vector<X509Ptr>& certs) {
  if (si.sid.tag == kSequence) {
    std::string_view c = si.sid.content;
    Result<Tlv> issuer = Expect(c, kSequence);
    Result<Tlv> serial = issuer ? Expect(c, kInteger) : Result<Tlv>(issuer.error());
    if (issuer && serial && c.empty()) {
      for (const X509Ptr& cert : certs) {
        const ASN1_INTEGER* sn = X509_get0_serialNumber(cert.get());
        std::string_view sn_bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sn)),
                                  static_cast<size_t>(ASN1_STRING_length(sn)));
        // Compare the serial as its DER content: strip a sign octet.
        std::string_view want = serial->content;
        while (want.size() > 1 && want[0] == '\0') want.remove_prefix(1);
        if (sn_bytes != want || ASN1_STRING_type(sn) == V_ASN1_NEG_INTEGER) continue;
        const unsigned char* der = nullptr;
        size_t der_len = 0;
        if (X509_NAME_get0_der(X509_get_issuer_name(cert.get()), &der, &der_len) != 1) continue;
        if (std::string_view(reinterpret_cast<const char*>(der), der_len) == issuer->full) {
          return cert.get();
        }
      }
    }
  }
  if (si.sid.tag == kContextPrim0 && !si.sid.content.empty()) {
    for (const X509Ptr& cert : certs) {
      const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(cert.get());
      if (ski == nullptr || ASN1_STRING_length(ski) == 0) continue;
      std::string_view v(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                         static_cast<size_t>(ASN1_STRING_length(ski)));
      if (v == si.sid.content) return cert.get();
    }
  }
  return nullptr;
}

Result<void> VerifySignerInfo(const SignerInfo& si, X509* cert, std::string_view econtent) {
  if (si.digest_oid != kSha256Oid) {
    return Error::New(Sprintf("CMS digest algorithm is %v, not SHA-256", si.digest_oid));
  }
  EVP_PKEY* key = X509_get0_pubkey(cert);
  int type = key == nullptr ? 0 : EVP_PKEY_get_base_id(key);
  if (type != EVP_PKEY_RSA && type != EVP_PKEY_EC && type != EVP_PKEY_ED25519) {
    const char* name = key == nullptr ? nullptr : EVP_PKEY_get0_type_name(key);
    return Error::New(
        Sprintf("unsupported CMS public key type %s", name != nullptr ? name : "unknown"));
  }
  std::string message;
  if (si.signed_attrs) {
    std::string_view attrs = si.signed_attrs->content;
    bool saw_digest = false;
    const std::string want = base::crypto::Sha256(econtent);
    while (!attrs.empty()) {
      Result<Tlv> attr = Expect(attrs, kSequence);
      if (!attr) return Error::New(Sprintf("signedAttrs do not parse: %v", attr.error()));
      std::string_view ac = attr->content;
      Result<Tlv> oid = Expect(ac, kOid);
      Result<Tlv> values = oid ? Expect(ac, kSet) : Result<Tlv>(oid.error());
      if (!values) return Error::New(Sprintf("signedAttrs do not parse: %v", values.error()));
      if (OidText(oid->content) != kMessageDigestOid) continue;
      saw_digest = true;
      std::string_view vc = values->content;
      if (vc.empty()) return Error::New("the message-digest signed attribute has no value");
      Result<Tlv> digest = Expect(vc, kOctetString);
      if (!digest) {
        return Error::New(Sprintf("the message-digest signed attribute is not an OCTET STRING: %v",
                                  digest.error()));
      }
      if (digest->content != want) {
        return Error::New(
            "the message-digest signed attribute does not match the encapsulated "
            "content");
      }
    }
    if (!saw_digest) {
      return Error::New("signedAttrs are present but carry no message-digest attribute");
    }
    // The signature covers the attributes as a universal SET.
    message = std::string(si.signed_attrs->full);
    message[0] = static_cast<char>(kSet);
  } else {
    message = std::string(econtent);
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const EVP_MD* md = type == EVP_PKEY_ED25519 ? nullptr : EVP_sha256();
  bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(si.signature.data()),
                       si.signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) {
    return Error::New(Sprintf("the CMS SignerInfo signature does not verify: %v", OpenSSLReason()));
  }
  ERR_clear_error();
  return base::Ok();
}

std::string DerOf(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<const char*>(der), n) : std::string();
  OPENSSL_free(der);
  return out;
}

Result<void> VerifyChain(const TSARoots& roots, base::Time now, X509* signer,
                         const std::vector<X509Ptr>& certs) {
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  std::string reason;
  auto cleanup = [&] {
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
  };
  for (const std::string& der : roots.der()) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr root(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (root) X509_STORE_add_cert(store, root.get());
  }
  const std::string signer_der = DerOf(signer);
  for (const X509Ptr& c : certs) {
    if (DerOf(c.get()) != signer_der) sk_X509_push(untrusted, c.get());
  }
  if (X509_STORE_CTX_init(ctx, store, signer, untrusted) != 1) {
    cleanup();
    return Error::New("the token signer does not chain to a supplied root: chain setup failed");
  }
  if (!now.IsZero()) X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(now.Unix()));
  // A supplied certificate is a trust anchor whether or not it is
  // self-signed: an auditor may pin the issuing intermediate or the TSA's
  // own certificate.
  X509_STORE_CTX_set_flags(ctx, X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(ctx) != 1) {
    reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  } else {
    // Every certificate that restricts its extended key usage must allow time stamping.
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      X509* c = sk_X509_value(chain, i);
      if ((X509_get_extension_flags(c) & EXFLAG_XKUSAGE) == 0) continue;
      if ((X509_get_extended_key_usage(c) & (XKU_TIMESTAMP | XKU_ANYEKU)) == 0) {
        reason = "certificate specifies an incompatible key usage";
        break;
      }
    }
  }
  cleanup();
  ERR_clear_error();
  if (!reason.empty()) {
    return Error::New(Sprintf("the token signer does not chain to a supplied root: %v", reason));
  }
  return base::Ok();
}

// The signer must be a certificate for time stamping alone: an extended key
// usage extension, marked critical, whose only purpose is timeStamping.
Result<void> CheckSignerPurpose(X509* signer) {
  int crit = 0;
  auto* eku =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(signer, NID_ext_key_usage, &crit, nullptr));
  if (eku == nullptr) {
    ERR_clear_error();
    return Error::New(crit == -1
                          ? "the token signer certificate carries no extended key usage; a "
                            "time-stamping authority's certificate names timeStamping as its "
                            "only purpose"
                          : "the token signer certificate's extended key usage does not parse");
  }
  const int purposes = sk_ASN1_OBJECT_num(eku);
  const bool only_timestamping =
      purposes == 1 && OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)) == NID_time_stamp;
  EXTENDED_KEY_USAGE_free(eku);
  if (!only_timestamping) {
    return Error::New(
        "the token signer certificate's extended key usage names other purposes beside "
        "timeStamping");
  }
  if (crit != 1) {
    return Error::New(
        "the token signer certificate's extended key usage is not marked critical; a "
        "time-stamping authority's certificate must restrict it to timeStamping");
  }
  return base::Ok();
}

// The token a granted TimeStampResp carries.
Result<std::string_view> ReadGrantedResponse(std::string_view in) {
  Result<Tlv> resp = Expect(in, kSequence);
  if (!resp) return Error::New(Sprintf("response is not DER: %v", resp.error()));
  if (!in.empty()) return Error::New(Sprintf("%d bytes follow the response", in.size()));
  std::string_view rc = resp->content;
  Result<Tlv> status_info = Expect(rc, kSequence);
  if (!status_info) return Error::New(Sprintf("response is not DER: %v", status_info.error()));
  std::string_view sc = status_info->content;
  Result<Tlv> status_tlv = Expect(sc, kInteger);
  Result<int64_t> status =
      status_tlv ? SmallInteger(*status_tlv) : Result<int64_t>(status_tlv.error());
  if (!status) return Error::New(Sprintf("response is not DER: %v", status.error()));
  if (*status != 0 && *status != 1) {
    return Error::New(Sprintf("the authority answered with PKIStatus %d", *status));
  }
  if (rc.empty()) return Error::New("a granted response carries no token");
  return rc;
}

// What the checks read from a token's ContentInfo and SignedData.
struct SignedData {
  std::optional<Tlv> certificates;  // the [0] certificates field
  Tlv signer_infos;
  std::string_view econtent;  // the encapsulated TSTInfo
};

Result<SignedData> ReadSignedData(std::string_view token) {
  // ContentInfo.
  Result<Tlv> ci = Expect(token, kSequence);
  if (ci && !token.empty()) ci = Error::New("trailing data after the ContentInfo");
  std::string_view cc = ci ? ci->content : std::string_view();
  Result<Tlv> ctype = ci ? Expect(cc, kOid) : Result<Tlv>(ci.error());
  Result<Tlv> content = ctype ? Expect(cc, kContext0) : Result<Tlv>(ctype.error());
  if (content && !cc.empty()) content = Error::New("trailing data inside the ContentInfo");
  if (!content) return Error::New(Sprintf("the token is not a ContentInfo: %v", content.error()));
  if (OidText(ctype->content) != kSignedDataOid) {
    return Error::New(Sprintf("the token is %v, not signed data", OidText(ctype->content)));
  }

  // SignedData.
  SignedData out;
  std::string_view sdw = content->content;
  Result<Tlv> sd = Expect(sdw, kSequence);
  if (sd && !sdw.empty()) sd = Error::New("trailing data after the SignedData");
  std::string_view sdc = sd ? sd->content : std::string_view();
  Result<Tlv> version = sd ? Expect(sdc, kInteger) : Result<Tlv>(sd.error());
  Result<Tlv> digest_algs = version ? Expect(sdc, kSet) : Result<Tlv>(version.error());
  Result<Tlv> encap = digest_algs ? Expect(sdc, kSequence) : Result<Tlv>(digest_algs.error());
  Result<Tlv> signer_infos = encap;
  if (encap) {
    Result<Tlv> next = ReadTlv(sdc);
    if (next && next->tag == kContext0) {
      out.certificates = *next;
      next = ReadTlv(sdc);
    }
    if (next && next->tag == kContext1) next = ReadTlv(sdc);
    if (next && next->tag != kSet) next = Error::New("asn1: missing signerInfos");
    if (next && !sdc.empty()) next = Error::New("trailing data inside the SignedData");
    signer_infos = next;
  }
  if (!signer_infos) {
    return Error::New(Sprintf("the token is not SignedData: %v", signer_infos.error()));
  }
  out.signer_infos = *signer_infos;
  std::string_view ec = encap->content;
  Result<Tlv> etype = Expect(ec, kOid);
  if (!etype) return Error::New(Sprintf("the token is not SignedData: %v", etype.error()));
  if (OidText(etype->content) != kTstInfoOid) {
    return Error::New(
        Sprintf("the encapsulated content is %v, not a TSTInfo", OidText(etype->content)));
  }
  if (!ec.empty()) {
    Result<Tlv> wrapper = Expect(ec, kContext0);
    std::string_view wc = wrapper ? wrapper->content : std::string_view();
    Result<Tlv> octets = wrapper ? Expect(wc, kOctetString) : Result<Tlv>(wrapper.error());
    if (!octets) return Error::New(Sprintf("the token is not SignedData: %v", octets.error()));
    out.econtent = octets->content;
  }
  if (out.econtent.empty()) return Error::New("the encapsulated TSTInfo is absent");
  return out;
}

// Checks that the TSTInfo imprints the SHA-256 `digest` (hex) and that its
// GenTime is the timestamp's `time` to the second.
Result<void> CheckTstInfo(std::string_view econtent, std::string_view digest, base::Time time) {
  std::string_view tw = econtent;
  Result<Tlv> tst = Expect(tw, kSequence);
  if (tst && !tw.empty()) tst = Error::New("trailing data after the TSTInfo");
  std::string_view tc = tst ? tst->content : std::string_view();
  Result<Tlv> tversion = tst ? Expect(tc, kInteger) : Result<Tlv>(tst.error());
  Result<Tlv> policy = tversion ? Expect(tc, kOid) : Result<Tlv>(tversion.error());
  Result<Tlv> imprint = policy ? Expect(tc, kSequence) : Result<Tlv>(policy.error());
  Result<Tlv> serial = imprint ? Expect(tc, kInteger) : Result<Tlv>(imprint.error());
  Result<Tlv> gen_time = serial ? Expect(tc, kGeneralizedTime) : Result<Tlv>(serial.error());
  std::string_view ic = imprint ? imprint->content : std::string_view();
  Result<Tlv> hash_alg = gen_time ? Expect(ic, kSequence) : Result<Tlv>(gen_time.error());
  Result<Tlv> hashed = hash_alg ? Expect(ic, kOctetString) : Result<Tlv>(hash_alg.error());
  std::string_view hc = hash_alg ? hash_alg->content : std::string_view();
  Result<Tlv> hash_oid = hashed ? Expect(hc, kOid) : Result<Tlv>(hashed.error());
  Result<base::Time> gen =
      hash_oid ? GeneralizedTime(gen_time->content) : Result<base::Time>(hash_oid.error());
  if (!gen) return Error::New(Sprintf("the TSTInfo does not parse: %v", gen.error()));

  if (OidText(hash_oid->content) != kSha256Oid) {
    return Error::New(Sprintf("the token imprints %v, not SHA-256", OidText(hash_oid->content)));
  }
  const std::string imprint_hex = base::encoding::HexEncode(hashed->content);
  if (imprint_hex != digest) {
    return Error::New(Sprintf("the token imprints %s, not %s", imprint_hex, digest));
  }
  if (time.IsZero() || gen->IsZero() || time.Unix() != gen->Unix()) {
    return Error::New(Sprintf("the timestamp time %s is not the token GenTime %s",
                              time.UTC().Format(base::kRFC3339Nano),
                              gen->UTC().Format(base::kRFC3339Nano)));
  }
  return base::Ok();
}

// The DER of each certificate the token carries; at least one.
Result<std::vector<std::string_view>> CertificateDER(const std::optional<Tlv>& field) {
  std::vector<std::string_view> der;
  if (field) {
    std::string_view fc = field->content;
    if (fc.empty()) return Error::New("the token certificate field is present but empty");
    while (!fc.empty()) {
      Result<Tlv> c = ReadTlv(fc);
      if (!c) {
        return Error::New(Sprintf(
            "the token certificate field is not a sequence of certificates: %v", c.error()));
      }
      der.push_back(c->full);
    }
  }
  if (der.empty()) return Error::New("the token carries no signer certificate");
  return der;
}

// The token's one SignerInfo, in a list.
Result<std::vector<SignerInfo>> ReadSignerInfos(const Tlv& set) {
  std::string_view sic = set.content;
  if (sic.empty()) {
    return Error::New("the token carries no SignerInfos; an empty SET is not a signer");
  }
  std::vector<SignerInfo> infos;
  while (!sic.empty()) {
    Result<Tlv> one = ReadTlv(sic);
    Result<SignerInfo> si = one ? ParseSignerInfo(one->full) : Result<SignerInfo>(one.error());
    if (!si) return Error::New(Sprintf("SignerInfo does not parse: %v", si.error()));
    if (si->signature.empty()) return Error::New("a SignerInfo carries no signature");
    infos.push_back(*std::move(si));
  }
  // A time-stamp token carries the authority's signature and no other.
  if (infos.size() > 1) {
    return Error::New(Sprintf(
        "the token carries %d SignerInfos; a time-stamp token is signed by its authority alone",
        infos.size()));
  }
  return infos;
}

Result<std::vector<X509Ptr>> ParseCertificates(const std::vector<std::string_view>& der) {
  std::vector<X509Ptr> certs;
  for (size_t i = 0; i < der.size(); ++i) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der[i].data());
    X509Ptr c(d2i_X509(nullptr, &p, static_cast<long>(der[i].size())), X509_free);
    if (!c || p != reinterpret_cast<const unsigned char*>(der[i].data()) + der[i].size()) {
      std::string why = OpenSSLReason();
      return Error::New(Sprintf("token certificate %d does not parse: %v", i, why));
    }
    certs.push_back(std::move(c));
  }
  return certs;
}

// The carried certificate whose key made a SignerInfo's signature over
// `econtent`; otherwise the last SignerInfo's failure.
Result<X509*> FindSigner(const std::vector<SignerInfo>& infos, const std::vector<X509Ptr>& certs,
                         std::string_view econtent) {
  std::optional<Error> last;
  for (const SignerInfo& si : infos) {
    X509* cert = FindCertificate(si, certs);
    if (cert == nullptr) {
      last = Error::New("a SignerInfo names no certificate carried in the token");
      continue;
    }
    if (Result<void> v = VerifySignerInfo(si, cert, econtent); !v) {
      last = v.error();
      continue;
    }
    return cert;
  }
  return *last;
}

}  // namespace

base::Result<void> VerifyTimestampWithTrust(const TSARoots* roots, base::Time now,
                                            const TimestampView& ts) {
  if (roots == nullptr || roots->size() == 0) return Error::New("no TSA trust roots supplied");
  if (ts.noop) return Error::New("timestamp is a noop placeholder");
  if (ts.token.empty()) return Error::New("timestamp carries no RFC 3161 token");

  Result<std::string_view> token = ReadGrantedResponse(ts.token.view());
  if (!token) return std::move(token).error();
  Result<SignedData> sd = ReadSignedData(*token);
  if (!sd) return std::move(sd).error();
  if (Result<void> t = CheckTstInfo(sd->econtent, ts.digest, ts.time); !t) return t;
  Result<std::vector<std::string_view>> der = CertificateDER(sd->certificates);
  if (!der) return std::move(der).error();
  Result<std::vector<SignerInfo>> infos = ReadSignerInfos(sd->signer_infos);
  if (!infos) return std::move(infos).error();
  Result<std::vector<X509Ptr>> certs = ParseCertificates(*der);
  if (!certs) return std::move(certs).error();
  Result<X509*> signer = FindSigner(*infos, *certs, sd->econtent);
  if (!signer) return std::move(signer).error();
  if (Result<void> p = CheckSignerPurpose(*signer); !p) return p;
  return VerifyChain(*roots, now, *signer, *certs);
}

}  // namespace tevu::verifier
