// The records of the sign-in and directory seams.
#include "internal/identity/ports.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "internal/base/encoding/base64.h"
#include "internal/base/url/url.h"
#include "internal/identity/errors.h"

namespace tevu::identity {
namespace {

TEST(AssertedIdentityTest, Validate) {
  EXPECT_TRUE((AssertedIdentity{.subject = std::string(512, 's')}.Validate()));
  EXPECT_TRUE((AssertedIdentity{.subject = "s", .groups = {"a", "b"}}.Validate()));
  struct Case {
    AssertedIdentity id;
    const base::Error& sentinel;
    std::string want;
  };
  const Case cases[] = {
      {{.subject = "   "},
       ErrCredential(),
       "identity: credential refused: an asserted identity carries no subject"},
      {{.subject = std::string(513, 's')},
       ErrInvalid(),
       "identity: invalid: subject is 513 bytes, the bound is 512"},
      {{.subject = "s", .groups = {"a", " ", ""}},
       ErrInvalid(),
       "identity: invalid: group at index 1 is empty"},
  };
  for (const Case& c : cases) {
    base::Result<void> r = c.id.Validate();
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(base::Is(r.error(), c.sentinel));
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(HumanTest, CloneSharesNoList) {
  Human h{.subject = "s", .groups = {"ops"}};
  Human c = h.Clone();
  c.groups.push_back("eng");
  EXPECT_EQ(h.groups, std::vector<std::string>{"ops"});
}

TEST(CheckIssuerTransportTest, RuleTable) {
  struct Case {
    std::string url;
    bool insecure;
    std::string want;  // empty: accepted
  };
  const std::string plain =
      "\" is plain http; an ID token read over plaintext can be rewritten in transit";
  const Case cases[] = {
      {"https://idp.example.com", false, ""},
      {"HTTPS://idp.example.com", false, ""},
      {"http://localhost", false, ""},
      {"http://localhost:8080/scim", false, ""},
      {"http://127.0.0.1:9000", false, ""},
      {"http://127.45.6.7", false, ""},
      {"http://[::1]:8443", false, ""},
      {"http://[::ffff:127.0.0.1]", false, ""},
      {"http://idp.example.com", true, ""},
      {"http://LOCALHOST", false, "identity: invalid: issuer \"http://LOCALHOST" + plain},
      {"http://localhost.evil.io", false,
       "identity: invalid: issuer \"http://localhost.evil.io" + plain},
      {"http://128.0.0.1", false, "identity: invalid: issuer \"http://128.0.0.1" + plain},
      {"http://ops:s3cret@idp.example.com/x", false,
       "identity: invalid: issuer \"http://ops:xxxxx@idp.example.com/x" + plain},
      {"ftp://idp.example.com", true,
       "identity: invalid: issuer scheme \"ftp\" is neither https nor http"},
  };
  for (const Case& c : cases) {
    auto u = base::url::Parse(c.url);
    ASSERT_TRUE(u) << c.url;
    base::Result<void> r = CheckIssuerTransport(*u, c.insecure);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

std::string RawInflate(const std::string& data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  EXPECT_EQ(inflateInit2(&z, -15), Z_OK);
  std::string out(1 << 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  inflateEnd(&z);
  return out;
}

TEST(AuthnRequestTest, RedirectURLCarriesTheDeflatedRequest) {
  const std::string xml =
      "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"_r1\" "
      "Version=\"2.0\"><saml:Issuer>tevu</saml:Issuer></samlp:AuthnRequest>";
  AuthnRequest req{.id = "_r1",
                   .destination = "https://idp.example.com/sso?old=1&x=2#frag",
                   .relay_state = "state 1/+",
                   .xml = xml};
  auto got = req.RedirectURL();
  ASSERT_TRUE(got) << got.error().Message();
  auto u = base::url::Parse(*got);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "idp.example.com");
  EXPECT_EQ(u->path, "/sso");
  EXPECT_EQ(u->fragment, "frag");
  ASSERT_TRUE(u->raw_query.starts_with("RelayState=state+1%2F%2B&SAMLRequest=")) << u->raw_query;
  auto q = base::url::ParseQuery(u->raw_query);
  ASSERT_FALSE(q.error);
  EXPECT_EQ(q.values.size(), 2u);
  auto raw = base::encoding::Base64Decode(q.values["SAMLRequest"].at(0));
  ASSERT_TRUE(raw);
  EXPECT_EQ(RawInflate(*raw), xml);

  req.relay_state = "";
  auto single = req.RedirectURL();
  ASSERT_TRUE(single);
  auto su = base::url::Parse(*single);
  ASSERT_TRUE(su);
  EXPECT_TRUE(su->raw_query.starts_with("SAMLRequest=")) << su->raw_query;
  EXPECT_EQ(base::url::ParseQuery(su->raw_query).values.size(), 1u);
}

TEST(AuthnRequestTest, RedirectURLRefusals) {
  auto none = AuthnRequest{.destination = "  "}.RedirectURL();
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotConfigured()));
  EXPECT_EQ(none.error().Message(),
            "identity: not configured: no identity provider single sign-on URL is configured, so "
            "a request cannot be redirected anywhere");
  auto bad = AuthnRequest{.destination = "http://[::1"}.RedirectURL();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "identity: invalid: single sign-on URL \"http://[::1\" is not a URL");
}

}  // namespace
}  // namespace tevu::identity
