#include "internal/provision/request.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/provision/internal.h"

namespace tevu::provision {
namespace {

using internal_provision::CheckText;
using internal_provision::LongestKeyRun;
using internal_provision::LooksLikeCredential;

GrantRequest Valid() {
  GrantRequest r;
  r.tenant_id = "t1";
  r.grant_id = "g-1";
  r.provider = "saas_share";
  r.target_kind = "saas_share";
  r.target_id = "doc-1";
  r.principal = "agent@example.com";
  r.role = "editor";
  r.owner = "owner@example.com";
  return r;
}

const std::string kBad = "provision: the grant request is not usable: ";

// `n` bytes of text with no long base64 run in it (hyphens break runs).
std::string Filler(size_t n) {
  std::string s;
  while (s.size() < n) s += s.size() % 8 == 7 ? '-' : 'r';
  return s;
}

TEST(GrantRequestTest, ValidateRefusesEachFieldWithItsMessage) {
  struct Case {
    const char* name;
    void (*edit)(GrantRequest&);
    std::string want;  // "" passes
  };
  const Case cases[] = {
      {"valid", [](GrantRequest&) {}, ""},
      {"blank tenant and grant reports the tenant",
       [](GrantRequest& r) { r.tenant_id = " ", r.grant_id = ""; },
       kBad + "a grant request needs a tenant"},
      {"no provider", [](GrantRequest& r) { r.provider = "\t"; },
       kBad + "grant \"g-1\" names no provider"},
      {"kind in other case", [](GrantRequest& r) { r.target_kind = "SaaS_share"; },
       kBad + "grant \"g-1\" names target kind \"SaaS_share\"; access is granted on one of "
              "entra_group, teams_team, sharepoint_site, google_group, saas_share"},
      {"kind with a leading blank", [](GrantRequest& r) { r.target_kind = " saas_share"; },
       kBad + "grant \"g-1\" names target kind \" saas_share\"; access is granted on one of "
              "entra_group, teams_team, sharepoint_site, google_group, saas_share"},
      {"no owner", [](GrantRequest& r) { r.owner = ""; },
       kBad + "grant \"g-1\" names no accountable person"},
      {"role of 64 bytes", [](GrantRequest& r) { r.role = Filler(64); }, ""},
      {"role of 65 bytes", [](GrantRequest& r) { r.role = Filler(65); },
       kBad + "role is 65 bytes; the bound is 64"},
      {"principal with a tab", [](GrantRequest& r) { r.principal = "a\tb"; },
       kBad + "principal contains a control character"},
      {"principal with DEL", [](GrantRequest& r) { r.principal = "a\x7f"; },
       kBad + "principal contains a control character"},
      {"principal with a C1 character", [](GrantRequest& r) { r.principal = "a\u0085b"; }, ""},
      {"mode revoke in other case", [](GrantRequest& r) { r.mode = " Revoke "; },
       kBad + "mode \" Revoke \" is not one this package knows; the modes are grant, revoke, "
              "replace"},
      {"mode revoke with blanks", [](GrantRequest& r) { r.mode = " revoke "; }, ""},
      {"replace passes validation", [](GrantRequest& r) { r.mode = "replace"; }, ""},
      {"32 spec entries",
       [](GrantRequest& r) {
         for (int i = 0; i < 32; ++i) r.spec.map()["k" + std::to_string(i)] = "v";
       },
       ""},
      {"33 spec entries before any entry is looked at",
       [](GrantRequest& r) {
         for (int i = 0; i < 32; ++i) r.spec.map()["k" + std::to_string(i)] = "v";
         r.spec.map()["   "] = "v";
       },
       kBad + "grant \"g-1\" declares 33 spec entries; the bound is 32"},
      {"spec key of blanks", [](GrantRequest& r) { r.spec.map()["   "] = "v"; },
       kBad + "grant \"g-1\" has a spec entry with an empty key"},
      {"spec value with a newline", [](GrantRequest& r) { r.spec.map()["k"] = "a\nb"; },
       kBad + "grant \"g-1\" spec entry \"k\" contains a control character"},
      {"spec value a JWT",
       [](GrantRequest& r) { r.spec.map()["tok"] = "eyJhbGciOi.eyJzdWIi.c2ln"; },
       kBad + "spec tok \"eyJh\u2026[redacted]\" looks like a credential; a grant is "
              "registration data and never holds a secret, so register the credential "
              "reference in custody and put the provider's own identifier here"},
      {"secret ref id a token",
       [](GrantRequest& r) { r.secret_ref.secret_ref_id = " ghp_abcdef "; },
       kBad + "SecretRefID \"ghp_\u2026[redacted]\" looks like a credential; a grant is "
              "registration data and never holds a secret, so register the credential "
              "reference in custody and put the provider's own identifier here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GrantRequest r = Valid();
    c.edit(r);
    auto v = r.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
      continue;
    }
    ASSERT_FALSE(v);
    EXPECT_TRUE(base::Is(v.error(), ErrBadRequest()));
    EXPECT_EQ(v.error().Message(), c.want);
  }
}

TEST(GrantRequestTest, ModeAndSpecAccessors) {
  GrantRequest r = Valid();
  EXPECT_EQ(r.ModeOrDefault(), "grant");
  r.mode = "  revoke ";
  EXPECT_EQ(r.ModeOrDefault(), "revoke");
  r.spec.map() = {{"b", " x "}, {"a", "  "}};
  EXPECT_EQ(r.SpecKeys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.SpecValue("b"), "x");
  EXPECT_EQ(r.SpecValue("a"), std::nullopt);  // blank counts as absent
  EXPECT_EQ(r.SpecValue("B"), std::nullopt);  // exact key only
}

TEST(TextGuardTest, LooksLikeCredential) {
  const std::string run39(39, 'A');
  struct Case {
    std::string value;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"   ", false},
      {"agent@example.com", false},
      {"Bearer abc", true},
      {"  BASIC dXNlcg==", true},
      {"sk_live_123", true},
      {"GHP_abc", true},
      {"xoxb-1-2", true},
      {"AKIAIOSFODNN7EXAMPLE", true},
      {"-----BEGIN PRIVATE KEY-----", true},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", true},
      {"eyJ.only-one-dot", false},
      {"eyJa.b.c.d", false},  // three full stops: not a JWT
      {"https://user:pass@example.com/x", true},
      {"https://user@example.com/x", true},
      {"https://example.com/x", false},
      {"https://example.com/x?Signature=abc", true},
      {"https://example.com/x?page=2", false},
      {"https://example.com/x?ACCESS_TOKEN=1&page=2", true},
      {"prefix " + run39 + "A suffix", true},  // 40 base64 characters
      {run39 + "-more-letters", false},
      {run39, false},
      {std::string(20, 'a') + "_" + std::string(20, 'b'), false},
      {std::string(20, 'a') + "+/=" + std::string(17, 'b'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(LooksLikeCredential(c.value), c.want);
  }
  EXPECT_EQ(LongestKeyRun("ab-cde+f_g"), 5u);
}

TEST(TextGuardTest, CheckTextBoundIsBytes) {
  EXPECT_TRUE(CheckText("owner", Filler(256), 256));
  auto r = CheckText("owner", Filler(255) + "\u00e9", 256);  // 257 bytes
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), kBad + "owner is 257 bytes; the bound is 256");
  // An invalid byte reads as the replacement character, which passes.
  EXPECT_TRUE(CheckText("owner",
                        "a\xff"
                        "b",
                        256));
  auto short_secret = CheckText("ProviderRef", "sk-1", 64);
  ASSERT_FALSE(short_secret);
  EXPECT_NE(short_secret.error().Message().find("\"[redacted]\""), std::string::npos);
  EXPECT_EQ(short_secret.error().Message().find("sk-1"), std::string::npos);
}

TEST(SafeDetailTest, RedactsAndBounds) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  std::string words;
  while (words.size() < 600) words += "word ";
  words.resize(600);
  const Case cases[] = {
      {"empty", "  \n ", ""},
      {"header and scheme", "Authorization: Bearer abc123 tail", "[redacted] tail"},
      {"scheme inside a word", "xtoken abc next", "x[redacted] next"},
      {"credential word", "the key ghp_1234 was refused", "the key [redacted] was refused"},
      {"white space folded", " a\n\t b  c ", "a b c"},
      {"600 plain bytes", words, words.substr(0, 509) + "\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SafeDetail(c.in), c.want);
  }
  EXPECT_EQ(SafeDetail(words).size(), 512u);
}

TEST(SafeDetailTest, CutsOnACharacterBoundary) {
  // "é" is two bytes; after 508 ASCII bytes one straddles the 509 cut.
  std::string in = Filler(508);
  for (int i = 0; i < 20; ++i) in += "\u00e9";
  const std::string out = SafeDetail(in);
  EXPECT_LE(out.size(), 512u);
  EXPECT_EQ(out, Filler(508) + "\u2026");
  // An invalid byte early in the text: the cut lands on it.
  std::string bad = "ab\xff" + Filler(600);
  EXPECT_EQ(SafeDetail(bad), "ab\u2026");
}

TEST(SafeErrorTest, KeepsTheErrorWhenNothingChangesAndTheSentinelOtherwise) {
  const base::Error plain = base::Error::Wrap("read failed: timeout", {ErrProviderUnavailable()});
  EXPECT_TRUE(SafeError(plain).SameAs(plain));
  const base::Error leaky =
      base::Error::Wrap("read failed: Authorization: Bearer s3cr3t", {ErrProviderUnavailable()});
  const base::Error safe = SafeError(leaky);
  EXPECT_FALSE(safe.SameAs(leaky));
  EXPECT_EQ(safe.Message(), "read failed: [redacted]");
  EXPECT_TRUE(base::Is(safe, ErrProviderUnavailable()));
}

}  // namespace
}  // namespace tevu::provision
