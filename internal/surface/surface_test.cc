#include "internal/surface/surface.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/text/unicode.h"
#include "internal/surface/internal.h"

namespace tevu::surface {
namespace {

using types::CustodyKind;
using types::ResourceKind;

Surface Good() {
  return Surface{.surface_id = "mbx-1",
                 .tenant_id = "acme",
                 .kind = kKindMailbox,
                 .provider = "m365",
                 .provider_ref = "agent.one@acme.example",
                 .owner = "ops.lead@acme.example",
                 .state = State::kActive};
}

constexpr std::string_view kNotRegistrable = "surface: not registrable: ";

TEST(SurfaceKindTest, NamesAndOrder) {
  EXPECT_EQ(KindsList(), "mailbox, number, chat_handle, browser_profile, desktop");
  EXPECT_EQ(KindString(ResourceKind::kChannel), "chat_handle");
  EXPECT_EQ(KindString(ResourceKind::kBucket), "bucket");
  EXPECT_FALSE(ParseSurfaceKind("channel").has_value());
  EXPECT_EQ(ParseSurfaceKind("  CHAT_HANDLE \t"), ResourceKind::kChannel);
  EXPECT_FALSE(IsSurfaceKind(ResourceKind::kAPI));
  EXPECT_EQ(String(State::kDeprovisioned), "deprovisioned");
  EXPECT_EQ(String(static_cast<State>(7)), "unknown(7)");
  EXPECT_FALSE(Valid(static_cast<State>(-1)));
}

// Each case breaks one rule of a valid surface; the first failing check
// decides, so the message is exact.
TEST(SurfaceValidateTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Surface&)> edit;
    std::string message;  // after "surface: not registrable: " unless `bad_request`
    bool bad_request = false;
  };
  const std::string id256(256, 'a');
  const Case cases[] = {
      {"empty id", [](Surface& s) { s.surface_id = "  "; },
       "a surface needs a SurfaceID; a registration with no id cannot be read, reviewed or "
       "revoked"},
      {"257-byte id", [](Surface& s) { s.surface_id = std::string(257, 'a'); },
       "surface id \"" + std::string(257, 'a') +
           "\" is not a usable identifier; use a single token of at most 256 bytes with no "
           "whitespace"},
      {"inner space", [](Surface& s) { s.surface_id = "mbx 1"; },
       "surface id \"mbx 1\" is not a usable identifier; use a single token of at most 256 bytes "
       "with no whitespace"},
      {"inner tab", [](Surface& s) { s.surface_id = "mbx\t1"; },
       "surface id \"mbx\\t1\" is not a usable identifier; use a single token of at most 256 bytes "
       "with no whitespace"},
      {"no tenant", [](Surface& s) { s.tenant_id = ""; },
       "surface \"mbx-1\" has no TenantID; a registration that cannot be keyed to a tenant is not "
       "one"},
      {"tenant with space", [](Surface& s) { s.tenant_id = "ac me"; },
       "surface \"mbx-1\" names tenant \"ac me\", which is not a usable identifier; use a single "
       "token of at most 256 bytes with no whitespace"},
      {"bucket kind", [](Surface& s) { s.kind = ResourceKind::kBucket; },
       "surface \"mbx-1\" names kind bucket, which is not a work surface; a surface is one of "
       "mailbox, number, chat_handle, browser_profile, desktop, and a table, bucket, repo, queue, "
       "API, MCP server or graph is data or an endpoint rather than somewhere an agent works "
       "from"},
      {"no provider", [](Surface& s) { s.provider = " "; },
       "surface \"mbx-1\" has no Provider; a surface is provided by a system the client already "
       "runs, and an unnamed provider cannot be reviewed, brokered or revoked"},
      {"provider of 129 bytes", [](Surface& s) { s.provider = std::string(129, 'p'); },
       "surface \"mbx-1\" names provider \"" + std::string(129, 'p') +
           "\", which is not a usable identifier; use a single token of at most 128 bytes with "
           "no whitespace"},
      {"provider is a token", [](Surface& s) { s.provider = "ghp_abcdef"; },
       "Provider \"ghp_\xE2\x80\xA6[redacted]\" looks like a credential; a surface record is "
       "registration data and never holds a secret, so register the credential reference in "
       "custody and put the provider's own identifier here"},
      {"reference of three spaces", [](Surface& s) { s.provider_ref = "   "; },
       "surface \"mbx-1\" has a provider reference with leading or trailing whitespace; a "
       "registration is stored as written and reviewed as written"},
      {"reference of 513 bytes", [](Surface& s) { s.provider_ref = std::string(513, '-'); },
       "surface \"mbx-1\" has a provider reference of 513 bytes; the bound is 512"},
      {"reference with a control",
       [](Surface& s) {
         s.provider_ref =
             "a\x01"
             "b";
       },
       "surface \"mbx-1\" has a provider reference containing a control character"},
      {"active with no reference", [](Surface& s) { s.provider_ref = ""; },
       "surface \"mbx-1\" is active with no provider reference; an active surface must name the "
       "provider's own identifier, because that reference is what ties the record to the account "
       "it acts through and what a broker resolves"},
      {"owner a sentence", [](Surface& s) { s.owner = "the ops team"; },
       "surface \"mbx-1\" names Owner \"the ops team\", which is not a registered person "
       "identifier; every surface has an accountable person, and a token, a sentence or a blank "
       "is not one"},
      {"owner is a key", [](Surface& s) { s.owner = "AKIAIOSFODNN7EXAMPLE"; },
       "Owner \"AKIA\xE2\x80\xA6[redacted]\" looks like a credential; a surface record is "
       "registration data and never holds a secret, so register the credential reference in "
       "custody and put the provider's own identifier here"},
      {"data class 5", [](Surface& s) { s.data_class = static_cast<types::DataClassification>(5); },
       "surface \"mbx-1\" has an unknown data classification 5; a classification TEVU cannot name "
       "is not one it may record as public"},
      {"custody 9", [](Surface& s) { s.custody = static_cast<CustodyKind>(9); },
       "surface \"mbx-1\" names an unknown custody model \"unknown(9)\"; the custody model is "
       "what decides whether the surface is enforced or observed, so it cannot be guessed"},
      {"state 4", [](Surface& s) { s.state = static_cast<State>(4); },
       "surface \"mbx-1\" names an unknown state 4; the states are provisioning, active, "
       "suspended, deprovisioned"},
      {"locator with a trailing space",
       [](Surface& s) { s.locator = std::string(3000, 'l') + " "; },
       "Locator has leading or trailing whitespace; registration data is stored as written and "
       "reviewed as written"},
      {"locator of 2049 bytes", [](Surface& s) { s.locator = std::string(2049, 'l'); },
       "Locator is 2049 bytes; the bound is 2048"},
      {"residency with a line feed", [](Surface& s) { s.residency = "eu\nwest"; },
       "Residency contains a control character"},
      {"spec key a space", [](Surface& s) { s.spec[" "] = "x"; },
       "surface: the provisioning request is not usable: surface mbx-1 has a spec entry with an "
       "empty key",
       true},
      {"spec value with a line feed", [](Surface& s) { s.spec["licence"] = "E3\n"; },
       "surface: the provisioning request is not usable: surface mbx-1 spec entry \"licence\" "
       "contains a control character",
       true},
      {"spec value a JWT", [](Surface& s) { s.spec["session"] = "eyJhbGciOi.eyJzdWIi.sig"; },
       "spec session \"eyJh\xE2\x80\xA6[redacted]\" looks like a credential; a surface record is "
       "registration data and never holds a secret, so register the credential reference in "
       "custody and put the provider's own identifier here"},
      {"provisioned by 257 bytes", [](Surface& s) { s.provisioned_by = std::string(257, 'x'); },
       "ProvisionedBy is 257 bytes; the bound is 256"},
      {"entitlement ref a bearer", [](Surface& s) { s.entitlement_ref = "Bearer x"; },
       "EntitlementRef \"Bear\xE2\x80\xA6[redacted]\" looks like a credential; a surface record "
       "is registration data and never holds a secret, so register the credential reference in "
       "custody and put the provider's own identifier here"},
      {"id not UTF-8", [](Surface& s) { s.surface_id = "mbx-\xff"; },
       "SurfaceID is not valid UTF-8; registration data is stored and compared byte for byte, so "
       "a text that cannot be read back exactly as written is not registrable"},
      {"spec value not UTF-8", [](Surface& s) { s.spec["plan"] = "e\xc3"; },
       "spec plan is not valid UTF-8; registration data is stored and compared byte for byte, so "
       "a text that cannot be read back exactly as written is not registrable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s = Good();
    c.edit(s);
    auto r = s.Validate();
    ASSERT_FALSE(r);
    if (c.bad_request) {
      EXPECT_TRUE(base::Is(r.error(), ErrBadRequest()));
      EXPECT_FALSE(base::Is(r.error(), ErrInvalid()));
      EXPECT_EQ(r.error().Message(), c.message);
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
      EXPECT_EQ(r.error().Message(), std::string(kNotRegistrable) + c.message);
    }
  }
}

TEST(SurfaceValidateTest, BoundsAndShapesThatPass) {
  struct Case {
    std::string name;
    std::function<void(Surface&)> edit;
  };
  const Case cases[] = {
      {"256-byte id", [](Surface& s) { s.surface_id = std::string(256, 'a'); }},
      {"owner with a full stop and @", [](Surface& s) { s.owner = "a.b@c"; }},
      {"locator of 2048 bytes", [](Surface& s) { s.locator = std::string(2048, '-'); }},
      {"provisioning with no reference",
       [](Surface& s) {
         s.state = State::kProvisioning;
         s.provider_ref = "";
       }},
      {"C1 code points are not control characters", [](Surface& s) { s.residency = "eu\u0085x"; }},
      {"no spec at all", [](Surface& s) { s.spec = Spec(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Surface s = Good();
    c.edit(s);
    EXPECT_TRUE(s.Validate()) << s.Validate().error().Message();
  }
}

TEST(SurfaceValidateTest, OwnerShapes) {
  const std::string owner129 = std::string(129, 'o');
  for (std::string_view bad :
       {std::string_view(".dot"), std::string_view("a b"), std::string_view(""),
        std::string_view(owner129), std::string_view("ops+1@x"), std::string_view(" ops")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(internal::ValidOwnerShape(bad));
  }
  for (std::string_view good : {"a", "A-b_c.d@e", "7", "ops@acme.example"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(internal::ValidOwnerShape(good));
  }
}

TEST(CredentialTest, Prefixes) {
  // Each prefix family in mixed case with a plausible tail.
  const char* hits[] = {
      "Bearer abc",
      "bAsIc dXNlcg",
      "SK-proj-abc",
      "Sk_Live_51H",
      "sk_TEST_4e",
      "RK_live_x",
      "rk_test_x",
      "GHP_abc",
      "gho_abc",
      "Ghu_abc",
      "ghs_abc",
      "GHR_abc",
      "GitHub_Pat_11AB",
      "XOXB-1-2",
      "xoxp-1",
      "xoxa-2",
      "xoxr-1",
      "XoXs-1",
      "akiaIOSFODNN7",
      "ASIAxyz",
      "AIzaSyD",
      "Ya29.a0Af",
      "glpat-xyz",
      "NPM_abc",
      "pypi-AgEI",
      "Secret_x",
      "TOKEN_x",
      "API_KEY=1",
      "ApiKey1",
      "private_key_1",
      "-----BEGIN RSA PRIVATE KEY-----",
      "  ghp_leading_spaces_trimmed",
  };
  for (const char* v : hits) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(internal::LooksLikeCredential(v));
  }
  const char* misses[] = {"",       "   ",   "sk",    "ghp",  "bearer",    "xox-1",  "githubpat",
                          "secret", "token", "glpat", "pypi", "skim-milk", "ask-me", "m365"};
  for (const char* v : misses) {
    SCOPED_TRACE(v);
    EXPECT_FALSE(internal::LooksLikeCredential(v));
  }
}

TEST(CredentialTest, ShapesOtherThanPrefixes) {
  struct Case {
    std::string value;
    bool credential;
  };
  const std::string run40(40, 'A');
  const std::string run39(39, 'A');
  const std::string opaque43 = "QmFzZTY0T3BhcXVlSWRlbnRpZmllcjEyMzQ1Njc4OTA";
  const Case cases[] = {
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln", true},
      {"eyJ.a.b", true},
      {"eyJ.a", false},      // one full stop
      {"eyJ.a.b.c", false},  // three
      {"EYJ.a.b", false},    // case as written
      {"https://user:pw@host.example/x", true},
      {"https://user@host.example/x", true},
      {"https://host.example/x?Token=abc", true},
      {"https://host.example/x?a=1&SIG=zz", true},
      {"https://host.example/x?access%5Ftoken=1", true},  // the name is decoded
      {"https://host.example/x?tokens=abc", false},
      {"https://host.example/x?q=token", false},
      {"https://host.example/x", false},
      {run40, true},
      {run39, false},
      {"x-" + run39 + "-y", false},
      {"ab+/=" + std::string(35, 'z'), true},
      {opaque43, true},
      {opaque43.substr(0, 20) + "-" + opaque43.substr(20, 20) + "-" + opaque43.substr(40), false},
      {std::string(20, 'a') + "_" + std::string(20, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(internal::LooksLikeCredential(c.value), c.credential);
  }
}

TEST(CredentialTest, LocatorWithTokenQueryIsRefused) {
  Surface s = Good();
  s.locator = "https://admin.example/users?ToKeN=abc123";
  auto r = s.Validate();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
  EXPECT_NE(r.error().Message().find("Locator \"http\xE2\x80\xA6[redacted]\""), std::string::npos);
  EXPECT_EQ(r.error().Message().find("abc123"), std::string::npos);
  s.locator = "https://admin.example/users?tokens=abc123";
  EXPECT_TRUE(s.Validate());
}

TEST(CredentialTest, Redaction) {
  EXPECT_EQ(internal::Redact("abc"), "[redacted]");
  EXPECT_EQ(internal::Redact("abcd"), "[redacted]");
  EXPECT_EQ(internal::Redact("abcde"), "abcd\xE2\x80\xA6[redacted]");
  auto r = internal::CheckNoCredential("ProviderRef", "sk-");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "surface: not registrable: ProviderRef \"[redacted]\" looks like a credential; a "
            "surface record is registration data and never holds a secret, so register the "
            "credential reference in custody and put the provider's own identifier here");
}

TEST(BoundedDetailTest, CutsAtACharacterBoundary) {
  std::string two_byte;
  for (int i = 0; i < 300; ++i) two_byte += "\xC3\xA9";  // 600 bytes of é
  const std::string cut = BoundedDetail(two_byte);
  EXPECT_LE(cut.size(), kMaxDetailBytes);
  EXPECT_TRUE(cut.ends_with("\xE2\x80\xA6"));
  EXPECT_TRUE(base::text::ValidUTF8(cut));
  EXPECT_EQ(cut.size(), 508u + 3u);  // 254 whole characters, then the ellipsis

  const std::string exact(512, 'd');
  EXPECT_EQ(BoundedDetail(exact), exact);
  EXPECT_EQ(BoundedDetail("  short  "), "short");
}

TEST(DetailTest, Checks) {
  EXPECT_TRUE(internal::CheckDetail("Detail", ""));
  auto r = internal::CheckDetail("Detail", std::string(513, 'd'));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrBadRequest()));
  EXPECT_EQ(r.error().Message(),
            "surface: the provisioning request is not usable: Detail is 513 bytes; the bound is "
            "512, because a detail is a sentence about an action and not a payload");
  r = internal::CheckDetail("Detail", "line\nfeed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "surface: the provisioning request is not usable: Detail contains a control character");
  r = internal::CheckDetail("Detail", "Bearer abc");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
}

TEST(SessionRefTest, Refusals) {
  struct Case {
    SessionRef ref;
    std::string message;  // empty: passes
  };
  const Case cases[] = {
      {{.surface_id = " ", .handle = "h"},
       "a session reference must name the surface it identifies; a handle with no surface cannot "
       "be tied to an action"},
      {{.surface_id = "b1", .handle = "  "},
       "session reference for surface \"b1\" has an empty handle; an empty handle is not a "
       "session"},
      {{.surface_id = "b1", .handle = std::string(257, 'h')},
       "session reference for surface \"b1\" has a handle of 257 bytes; the bound is 256, because "
       "a handle is the provider's name for a session and not a payload"},
      {{.surface_id = "b1", .handle = "{\"id\":1}"},
       "session reference for surface \"b1\" has a handle that opens like a serialized body; a "
       "session handle identifies a session in the provider's system and must never be used to "
       "carry content"},
      {{.surface_id = "b1", .handle = "ses 1"},
       "session reference for surface \"b1\" has a handle that contains whitespace; a session "
       "handle identifies a session in the provider's system and must never be used to carry "
       "content"},
      {{.surface_id = "b1", .handle = "ses\x7f"},
       "session reference for surface \"b1\" has a handle that contains a control character; a "
       "session handle identifies a session in the provider's system and must never be used to "
       "carry content"},
      {{.surface_id = "b1", .handle = std::string(256, 'h')}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = c.ref.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    EXPECT_EQ(r.error().Message(), std::string(kNotRegistrable) + c.message);
  }
}

TEST(BindSecretRefTest, BindsToTheOperationTenant) {
  types::SecretRef same{.secret_ref_id = "", .tenant_id = "acme"};
  auto bound = BindSecretRef(same, "  acme ", "browserbase-default");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->tenant_id, "acme");
  EXPECT_EQ(bound->secret_ref_id, "browserbase-default");

  types::SecretRef named{.secret_ref_id = "mine"};
  bound = BindSecretRef(named, "acme", "default");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->secret_ref_id, "mine");
  EXPECT_EQ(bound->tenant_id, "acme");

  auto other = BindSecretRef(types::SecretRef{.tenant_id = "globex"}, "acme", "d");
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrNoCredential()));
  EXPECT_EQ(other.error().Message(),
            "surface: no credential is available for this call: secret reference tenant "
            "\"globex\" does not match operation tenant \"acme\"");

  auto none = BindSecretRef(same, "   ", "d");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "surface: no credential is available for this call: credential resolution requires "
            "a tenant");
}

TEST(EnforcementTest, FollowsCustodyAndWiring) {
  Surface s = Good();
  s.custody = CustodyKind::kPassThrough;
  EXPECT_EQ(Enforcement(s), types::Enforcement::kObserved);
  s.custody = CustodyKind::kInline;
  EXPECT_EQ(Enforcement(s), types::Enforcement::kEnforced);
  s.state = State::kProvisioning;
  EXPECT_EQ(Enforcement(s), types::Enforcement::kInventory);
  s.state = State::kActive;
  s.provider_ref = " ";
  EXPECT_EQ(Enforcement(s), types::Enforcement::kInventory);
}

TEST(SpecTest, CopyKeysAndValues) {
  EXPECT_TRUE(CopySpec(Spec::Empty()).is_nil());
  Spec spec{{"b", " 2 "}, {"a", "1"}, {"c", "  "}};
  Spec copy = CopySpec(spec);
  copy["a"] = "changed";
  EXPECT_EQ(spec.at("a"), "1");
  EXPECT_EQ(SpecKeys(spec), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SpecValue(spec, "b"), "2");
  EXPECT_FALSE(SpecValue(spec, "c").has_value());
  EXPECT_FALSE(SpecValue(spec, "z").has_value());
}

TEST(SentinelTest, RevisionWrapsInvalid) {
  EXPECT_EQ(ErrRevision().Message(),
            "surface: not registrable: the surface revision does not match");
  EXPECT_TRUE(base::Is(ErrRevision(), ErrInvalid()));
}

}  // namespace
}  // namespace tevu::surface
