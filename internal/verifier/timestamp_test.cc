#include "internal/verifier/timestamp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <sstream>

#include "internal/base/encoding/base64.h"
#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/text/unicode.h"
#include "internal/verifier/testing/export_writer.h"
#include "internal/verifier/verify.h"

namespace tevu::verifier {
namespace {

namespace gen = testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Tokens made by `openssl ts` (testdata/tsa/make_tokens.sh) over the head
// of the anchor that covers all five entries of the export below.
std::string Tsa(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  std::string path = base::fs::Join(
      base::fs::Join(dir != nullptr ? dir : "internal/verifier/testdata", "tsa"), name);
  base::Result<std::string> text = base::fs::ReadFile(path);
  EXPECT_TRUE(text) << path;
  return text ? *text : std::string();
}

std::string TokenTime(std::string_view token) {
  return std::string(base::text::TrimSpace(Tsa(std::string(token) + ".time")));
}

TSARoots Roots(std::string_view file) {
  base::Result<TSARoots> r = ParseTSARootsPEM(Tsa(file));
  EXPECT_TRUE(r);
  return *r;
}

std::string ExportWith(std::string_view token, size_t on_anchor, std::string time) {
  gen::GenSpec spec{.log_seed = gen::Seed(1), .entries = gen::Entries(5)};
  spec.anchors = {gen::GenAnchor{.tree_size = 3}, gen::GenAnchor{.tree_size = 5}};
  spec.anchors[on_anchor].timestamp_token =
      base::encoding::Base64Encode(Tsa(std::string(token) + ".tsr"));
  spec.anchors[on_anchor].timestamp_time = std::move(time);
  return gen::BuildExport(spec);
}

VerifyResult Verify(const std::string& text, const TSARoots* roots, bool require = false) {
  std::istringstream in(text);
  return VerifyExportReaderWithOptions(
      in, *ParsePublicKey(gen::PublicKeyHex(gen::Seed(1))),
      VerifyOptions{.tsa_roots = roots, .require_independent = require});
}

TEST(Timestamp, TokenFromTrustedAuthorityIsIndependent) {
  TSARoots roots = Roots("root.pem");
  VerifyResult r = Verify(ExportWith("good", 1, TokenTime("good")), &roots, true);
  EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
  EXPECT_EQ(r.timestamps_checked, 1);
  EXPECT_EQ(r.timestamps_independent, 1);

  // Without roots the same export is checked but independence is not claimed.
  VerifyResult no_roots = Verify(ExportWith("good", 1, TokenTime("good")), nullptr);
  EXPECT_EQ(no_roots.timestamps_independent, 0);
  EXPECT_THAT(no_roots.warnings, Contains("no TSA trust roots were supplied; timestamps were not "
                                          "counted as independent"));
}

TEST(Timestamp, RefusedTokensAreNotIndependent) {
  TSARoots roots = Roots("root.pem");
  TSARoots other = Roots("other_root.pem");
  const std::string time = TokenTime("good");
  struct Case {
    std::string name;
    std::string text;
    const TSARoots* roots;
    std::string warning;
  };
  const Case cases[] = {
      {"other bytes", ExportWith("good", 0, time), &roots,
       "anchor 0: timestamp is not "
       "independent: the token imprints "},
      {"untrusted root", ExportWith("good", 1, time), &other,
       "anchor 1: timestamp is not independent: the token signer does not chain to a supplied "
       "root: "},
      {"expired", ExportWith("expired", 1, TokenTime("expired")), &roots,
       "anchor 1: timestamp is not independent: the token signer does not chain to a supplied "
       "root: certificate has expired"},
      {"wrong purpose", ExportWith("wrong_purpose", 1, TokenTime("wrong_purpose")), &roots,
       "anchor 1: timestamp is not independent: the token signer does not chain to a supplied "
       "root: certificate specifies an incompatible key usage"},
      {"time", ExportWith("good", 1, "2020-01-01T00:00:00Z"), &roots,
       "anchor 1: timestamp is not independent: the timestamp time 2020-01-01T00:00:00Z is not "
       "the token GenTime "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyResult r = Verify(c.text, c.roots);
    EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.timestamps_independent, 0);
    bool found = false;
    for (const std::string& w : r.warnings) found = found || w.starts_with(c.warning);
    EXPECT_TRUE(found) << ::testing::PrintToString(r.warnings);
    EXPECT_THAT(r.warnings, Contains("no timestamp token verified against the supplied TSA roots"));
    // Required independence moves the anchor's warning to the errors; the
    // summary names no limit of the evidence and stays a warning.
    VerifyResult strict = Verify(c.text, c.roots, true);
    EXPECT_FALSE(strict.ok);
    EXPECT_THAT(strict.warnings,
                ElementsAre("no timestamp token verified against the supplied TSA roots"));
    found = false;
    for (const std::string& e : strict.errors) found = found || e.starts_with(c.warning);
    EXPECT_TRUE(found) << ::testing::PrintToString(strict.errors);
  }
}

TEST(Timestamp, ResponseDecoding) {
  TSARoots roots = Roots("root.pem");
  const std::string good = Tsa("good.tsr");
  TimestampView ts{.digest = "", .time = {}, .token = base::Bytes(good)};
  // The digest of the head the tokens cover, as the generator states it.
  std::string text = ExportWith("good", 1, TokenTime("good"));
  size_t at = text.rfind("\"digest\":\"");
  ts.digest = text.substr(at + 10, 64);
  ts.time = *base::Time::Parse(base::kRFC3339, TokenTime("good"));
  EXPECT_TRUE(VerifyTimestampWithTrust(&roots, base::Time(), ts));
  // 500 ms later within the same second still agrees.
  TimestampView later = ts;
  later.time = base::Time::Unix(ts.time.Unix(), 500000000);
  EXPECT_TRUE(VerifyTimestampWithTrust(&roots, base::Time(), later));

  struct Case {
    std::string name;
    std::string token;
    std::string want;
  };
  std::string rejected = good;
  rejected[8] = 2;                    // PKIStatus
  std::string bare = good.substr(9);  // the ContentInfo alone
  const Case cases[] = {
      {"status", rejected, "the authority answered with PKIStatus 2"},
      {"bare content info", bare, "response is not DER: "},
      {"trailing", good + "x", "1 bytes follow the response"},
      {"not der", "junk", "response is not DER: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimestampView t = ts;
    t.token = base::Bytes(c.token);
    base::Result<void> r = VerifyTimestampWithTrust(&roots, base::Time(), t);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
  }
  TimestampView sha1 = ts;
  sha1.token = base::Bytes(Tsa("sha1.tsr"));
  EXPECT_EQ(VerifyTimestampWithTrust(&roots, base::Time(), sha1).error().Message(),
            "the token imprints 1.3.14.3.2.26, not SHA-256");
  TimestampView no_time = ts;
  no_time.time = base::Time();
  EXPECT_THAT(VerifyTimestampWithTrust(&roots, base::Time(), no_time).error().Message(),
              HasSubstr("is not the token GenTime"));
  EXPECT_EQ(VerifyTimestampWithTrust(nullptr, base::Time(), ts).error().Message(),
            "no TSA trust roots supplied");
}

// A small DER editor for tests: splits an encoding into its children and
// writes elements back with fresh lengths.
struct Element {
  uint8_t tag;
  std::string content;
};

std::vector<Element> Children(std::string_view c) {
  std::vector<Element> out;
  while (!c.empty()) {
    uint8_t tag = static_cast<uint8_t>(c[0]);
    size_t len = static_cast<uint8_t>(c[1]), head = 2;
    if (len & 0x80) {
      size_t n = len & 0x7f;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(c[2 + i]);
      head += n;
    }
    out.push_back({tag, std::string(c.substr(head, len))});
    c.remove_prefix(head + len);
  }
  return out;
}

std::string Enc(uint8_t tag, const std::string& content) {
  std::string len;
  if (content.size() < 0x80) {
    len = std::string(1, static_cast<char>(content.size()));
  } else {
    for (size_t n = content.size(); n > 0; n >>= 8) len.insert(len.begin(), static_cast<char>(n));
    len.insert(len.begin(), static_cast<char>(0x80 | len.size()));
  }
  return std::string(1, static_cast<char>(tag)) + len + content;
}

std::string EncAll(const std::vector<Element>& els) {
  std::string out;
  for (const Element& e : els) out += Enc(e.tag, e.content);
  return out;
}

// Rewrites the SignerInfos of a response with `edit`, given the SignerInfo
// elements and the certificates the token carries.
std::string EditSigners(const std::string& resp,
                        std::string (*edit)(const std::string& signer, const std::string& cert)) {
  std::vector<Element> top = Children(Children(resp)[0].content);  // status, ContentInfo
  std::vector<Element> ci = Children(top[1].content);              // oid, [0]
  std::vector<Element> sd = Children(Children(ci[1].content)[0].content);
  std::string cert = Enc(0x30, Children(sd[3].content)[0].content);
  std::string signer = Enc(0x30, Children(sd[4].content)[0].content);
  sd[4].content = edit(signer, cert);
  ci[1].content = Enc(0x30, EncAll(sd));
  top[1].content = EncAll(ci);
  return Enc(0x30, EncAll(top));
}

std::string BadSignature(const std::string& signer) {
  std::string bad = signer;
  bad.back() ^= 1;  // the signature is the SignerInfo's last element
  return bad;
}

TEST(Timestamp, SignerSelection) {
  TSARoots roots = Roots("root.pem");
  std::string text = ExportWith("good", 1, TokenTime("good"));
  size_t at = text.rfind("\"digest\":\"");
  TimestampView ts{.digest = text.substr(at + 10, 64),
                   .time = *base::Time::Parse(base::kRFC3339, TokenTime("good"))};
  auto check = [&](const std::string& token) {
    TimestampView t = ts;
    t.token = base::Bytes(token);
    return VerifyTimestampWithTrust(&roots, base::Time(), t);
  };
  const std::string good = Tsa("good.tsr");
  ASSERT_TRUE(check(EditSigners(good, [](const std::string& s, const std::string&) { return s; })));

  // A second SignerInfo is refused whichever of the two verifies.
  for (auto edit : {+[](const std::string&s, const std::string&) { return BadSignature(s) + s; },
                    +[](const std::string&s, const std::string&) { return s + s; }}) {
    EXPECT_EQ(check(EditSigners(good, edit)).error().Message(),
              "the token carries 2 SignerInfos; a time-stamp token is signed by its authority "
              "alone");
  }
  base::Result<void> bad = check(
      EditSigners(good, [](const std::string& s, const std::string&) { return BadSignature(s); }));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("the CMS SignerInfo signature does not verify: "))
      << bad.error().Message();
  base::Result<void> none = check(
      EditSigners(good, [](const std::string&, const std::string&) { return std::string(); }));
  EXPECT_EQ(none.error().Message(),
            "the token carries no SignerInfos; an empty SET is not a signer");

  // A SignerInfo naming its certificate by subject key identifier.
  EXPECT_TRUE(check(EditSigners(good, [](const std::string& s, const std::string& cert) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(cert.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert.size()));
    const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x);
    std::string id(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
                   static_cast<size_t>(ASN1_STRING_length(ski)));
    X509_free(x);
    std::vector<Element> fields = Children(Children(s)[0].content);
    fields[1] = Element{0x80, id};
    return Enc(0x30, EncAll(fields));
  })));
  // One naming a certificate the token does not carry.
  base::Result<void> unknown =
      check(EditSigners(good, [](const std::string& s, const std::string&) {
        std::vector<Element> fields = Children(Children(s)[0].content);
        fields[1] = Element{0x80, "nope"};
        return Enc(0x30, EncAll(fields));
      }));
  EXPECT_EQ(unknown.error().Message(), "a SignerInfo names no certificate carried in the token");
}

TEST(Timestamp, SuppliedCertificatesAreTrustAnchorsEvenWhenNotSelfSigned) {
  struct Case {
    std::string token, roots;
  };
  const Case cases[] = {
      {"good", "pinned_tsa.pem"},           // the TSA's own certificate
      {"under_inter", "pinned_inter.pem"},  // the intermediate that issued it
      {"under_inter", "root.pem"},          // the root above that intermediate
      {"cms_good", "root.pem"},             // the control of the CMS-made tokens below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token + " under " + c.roots);
    TSARoots roots = Roots(c.roots);
    VerifyResult r = Verify(ExportWith(c.token, 1, TokenTime(c.token)), &roots, true);
    EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.timestamps_independent, 1);
  }
  // A pinned intermediate vouches for nothing it did not issue.
  TSARoots inter = Roots("pinned_inter.pem");
  EXPECT_EQ(Verify(ExportWith("good", 1, TokenTime("good")), &inter).timestamps_independent, 0);
}

TEST(Timestamp, SignerMustBeATimeStampingAuthorityAlone) {
  TSARoots roots = Roots("root.pem");
  struct Case {
    std::string token, want;
  };
  const Case cases[] = {
      {"no_eku",
       "the token signer certificate carries no extended key usage; a time-stamping "
       "authority's certificate names timeStamping as its only purpose"},
      {"noncritical_eku",
       "the token signer certificate's extended key usage is not marked critical; a "
       "time-stamping authority's certificate must restrict it to timeStamping"},
      {"extra_purpose",
       "the token signer certificate's extended key usage names other purposes beside "
       "timeStamping"},
      {"two_signers",
       "the token carries 2 SignerInfos; a time-stamp token is signed by its authority alone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    VerifyResult r = Verify(ExportWith(c.token, 1, TokenTime(c.token)), &roots);
    EXPECT_TRUE(r.ok) << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.timestamps_independent, 0);
    EXPECT_THAT(r.warnings, Contains("anchor 1: timestamp is not independent: " + c.want));
  }
}

TEST(ParseTSARootsPEM, Refusals) {
  EXPECT_EQ(ParseTSARootsPEM(" \n\t").error().Message(), "verifier: TSA roots PEM is empty");
  EXPECT_EQ(ParseTSARootsPEM("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n")
                .error()
                .Message(),
            "verifier: TSA roots PEM contains no certificates");
  EXPECT_EQ(Roots("root.pem").size(), 1u);
}

}  // namespace
}  // namespace tevu::verifier
