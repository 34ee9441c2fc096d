/*
 * Checks the validators of secret references, model identities and delegation contracts, along
 * with secret expiry and the text and matching of model identities. Each table pairs an input with
 * the full expected message, and an empty message marks a valid input. Model rows hold finished
 * values, while contract rows hold a change applied to a fresh good contract. Some rows break two
 * rules at once, which makes the order of the checks part of what is tested.
 */
#include "internal/types/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "internal/base/time/time.h"
#include "internal/types/delegation.h"
#include "internal/types/secret_ref.h"

namespace tevu::types {
namespace {

TEST(SecretRefTest, ValidateRules) {
  struct Case {
    SecretRef ref;
    std::string message;
  };
  auto make = [](std::string id, std::string tenant, std::string name, Location loc,
                 std::string handle) {
    SecretRef r;
    r.secret_ref_id = std::move(id);
    r.tenant_id = std::move(tenant);
    r.name = std::move(name);
    r.location = loc;
    r.handle = std::move(handle);
    return r;
  };
  // A handle is demanded for KMS; the out-of-range location 9 passes without one. The row with no
  // id also lacks its KMS handle, and its message shows that the required fields are checked
  // first.
  const Case cases[] = {
      {make("s1", "t1", "api-key", Location::kKMS, "arn:key"), ""},
      {make("s1", "t1", "api-key", Location::kIdP, ""), ""},
      {make("s1", "t1", "api-key", Location::kInline, "h"), ""},
      {make("s1", "t1", "api-key", Location{9}, ""), ""},
      {make("", "t1", "api-key", Location::kKMS, ""),
       "secret reference requires SecretRefID, TenantID and Name"},
      {make("s1", "", "api-key", Location::kInline, ""),
       "secret reference requires SecretRefID, TenantID and Name"},
      {make("s1", "t1", "", Location::kInline, ""),
       "secret reference requires SecretRefID, TenantID and Name"},
      {make("s1", "t1", "api-key", Location::kKMS, ""),
       "secret \"api-key\" is KMS-backed but carries no handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    base::Result<void> r = c.ref.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(SecretRefTest, ExpiredOnlyStrictlyAfter) {
  SecretRef r;
  EXPECT_FALSE(r.Expired(base::Time::Unix(4000000000, 0)));  // zero: never
  r.expires_at = base::Time::Unix(1700000000, 0);
  // The expiry instant itself is not yet expired, but one nanosecond later is. An inclusive
  // comparison would fail here.
  EXPECT_FALSE(r.Expired(r.expires_at));
  EXPECT_TRUE(r.Expired(r.expires_at.Add(base::Duration::kNanosecond)));
  EXPECT_FALSE(r.Expired(base::Time::Unix(1600000000, 0)));
}

// Takes the source as free text, so the tests can build labels outside the two named ones, such as
// a capitalised Registered.
ModelRef Complete(std::string source) {
  return ModelRef{"prov", "fam", "m1", ModelSource(std::move(source))};
}

TEST(ModelRefTest, ValidateRulesInOrder) {
  struct Case {
    std::string name;
    ModelRef model;
    std::string message;
  };
  // The row for Provider also has a bad Model, and Provider is reported. The accented letter is
  // the two bytes c3 a9 and must come back as one quoted character. Its escape ends before the m
  // because m isn't a hex digit; a digit or a letter from a to f in that place would be read as
  // part of the escape. A part of 64 bytes passes and one of 65 fails.
  const Case cases[] = {
      {"empty without source", ModelRef{}, ""},
      {"empty, source unknown", ModelRef{"", " ", "", ModelSource::kUnknown}, ""},
      {"empty claiming registered", ModelRef{"", "", "", ModelSource::kRegistered},
       "types: a model ref with no provider, family or model cannot claim source \"registered\"; "
       "nothing was registered to attribute"},
      {"missing model", ModelRef{"prov", "fam", "", ModelSource::kRegistered},
       "types: model identity is incomplete; missing Model (provider \"prov\", family \"fam\", "
       "model \"\")"},
      {"provider alone", ModelRef{"prov", "", "  ", {}},
       "types: model identity is incomplete; missing Family, Model (provider \"prov\", family "
       "\"\", model \"  \")"},
      {"leading white space", ModelRef{"prov", "fam", " m1", ModelSource::kRegistered},
       "types: model Model \" m1\" has leading or trailing whitespace; a registration must be "
       "normalised before it is sealed"},
      {"provider checked before model", ModelRef{"prov ", "fam", "m 1", ModelSource::kRegistered},
       "types: model Provider \"prov \" has leading or trailing whitespace; a registration must "
       "be normalised before it is sealed"},
      {"inner space", ModelRef{"prov", "fam", "m 1", ModelSource::kRegistered},
       "types: model Model \"m 1\" contains ' '; only letters, digits, dot, underscore, hyphen "
       "and slash are allowed"},
      {"non-ASCII character", ModelRef{"prov", "f\xc3\xa9m", "m1", ModelSource::kRegistered},
       "types: model Family \"f\xc3\xa9m\" contains '\xc3\xa9'; only letters, digits, dot, "
       "underscore, hyphen and slash are allowed"},
      {"too long", ModelRef{"prov", "fam", std::string(65, 'm'), ModelSource::kRegistered},
       "types: model Model is 65 characters; the bound is 64"},
      {"64 bytes and allowed punctuation",
       ModelRef{"prov.x_y-z/w", "fam", std::string(64, 'm'), ModelSource::kRegistered}, ""},
      {"complete and registered", Complete("registered"), ""},
      {"complete, no source", Complete(""),
       "types: model prov/fam/m1 carries no source; an identity that does not say where it came "
       "from cannot be told from a declaration"},
      {"complete, unknown", Complete("unknown"),
       "types: model prov/fam/m1 carries a complete identity but labels its source \"unknown\"; "
       "an identity TEVU cannot attribute is a declaration, not a fact"},
      {"complete, other source", Complete("Registered"),
       "types: unknown model source \"Registered\" (want \"registered\" or \"unknown\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = c.model.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(ModelRefTest, IdentityStringAndMatching) {
  // No source is set, yet the identity is known: Known looks at the three parts and not at where
  // they came from.
  ModelRef m = Complete("");
  EXPECT_TRUE(m.Known());
  EXPECT_EQ(m.Identity(), "prov/fam/m1");
  EXPECT_EQ(m.String(), "prov/fam/m1 (unknown)");
  EXPECT_EQ(Complete("registered").String(), "prov/fam/m1 (registered)");
  EXPECT_TRUE(m.Matches(" fam "));
  EXPECT_TRUE(m.Matches("prov"));
  EXPECT_TRUE(m.Matches("m1"));
  EXPECT_TRUE(m.Matches("prov/fam/m1"));
  // A match must be a whole part or the full identity, in the same case; a leading portion such as
  // prov/fam isn't enough.
  EXPECT_FALSE(m.Matches("PROV"));
  EXPECT_FALSE(m.Matches("prov/fam"));
  EXPECT_FALSE(m.Matches("  "));

  // A model of one space counts as missing, and that switches off the other results too: even the
  // exact provider no longer matches.
  ModelRef incomplete{"prov", "fam", " ", {}};
  EXPECT_FALSE(incomplete.Known());
  EXPECT_EQ(incomplete.Identity(), "");
  EXPECT_EQ(incomplete.String(), "unknown");
  EXPECT_FALSE(incomplete.Matches("prov"));

  EXPECT_EQ(m.AsRegistered().source, ModelSource::kRegistered);
  EXPECT_EQ(m.source, ModelSource());  // the receiver is unchanged
  EXPECT_EQ(incomplete.AsRegistered(), incomplete);
}

TEST(ModelSourceTest, EmptyPrintsUnknown) {
  EXPECT_EQ(String(ModelSource()), "unknown");
  EXPECT_EQ(String(ModelSource::kRegistered), "registered");
  // Only the empty text is replaced; a label outside the named ones prints as it is.
  EXPECT_EQ(String(ModelSource("other")), "other");
}

// Depth and budget stay at their defaults, which the first row of the table shows to be valid.
DelegationContract GoodContract() {
  DelegationContract c;
  c.contract_id = "dc1";
  c.tenant_id = "t1";
  c.from_actor = "mgr";
  c.to_actor = "agent";
  c.sponsor = "mgr";  // the delegator may stay accountable
  return c;
}

TEST(DelegationContractTest, ValidateRulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(DelegationContract&)> change;
    std::string message;
  };
  // Ordered comparisons with NaN are false, so a test for a negative budget alone would let it
  // through; a separate rule has to catch it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Negative infinity is below zero too, yet it is reported as non-finite because rule 6 runs
  // before rule 7. The delegator may be the sponsor, but the actor who does the work may not. That
  // comparison takes ids as stored, so mgr with a trailing blank counts as a different actor.
  const Case cases[] = {
      {"valid with zero budget", [](DelegationContract&) {}, ""},
      {"rule 1",
       [](DelegationContract& c) {
         // Clearing the tenant breaks rule 2 as well, so the message shows that rule 1 is checked
         // first.
         c.to_actor.clear();
         c.tenant_id.clear();
       },
       "types: contract requires ContractID, FromActor and ToActor"},
      {"rule 2",
       [](DelegationContract& c) {
         c.tenant_id.clear();
         c.sponsor.clear();
       },
       "types: contract \"dc1\" requires a TenantID; an unscoped contract is not attributable"},
      {"rule 3", [](DelegationContract& c) { c.sponsor.clear(); },
       "types: contract \"dc1\" requires a manager who remains accountable"},
      {"rule 4",
       [nan](DelegationContract& c) {
         // The NaN budget would break rule 6; the depth is reported because it is checked earlier.
         c.depth = -1;
         c.budget_usd = nan;
       },
       "types: contract \"dc1\" has a negative delegation depth -1; depth is what caps a hand-off "
       "chain"},
      {"rule 5", [](DelegationContract& c) { c.depth = 3; },
       "types: delegation depth 3 exceeds cap 2"},
      {"rule 6: NaN", [nan](DelegationContract& c) { c.budget_usd = nan; },
       "types: contract \"dc1\" has a non-finite budget NaN; a budget that cannot be compared to "
       "a bound is not a bound"},
      {"rule 6: -Inf",
       [](DelegationContract& c) { c.budget_usd = -std::numeric_limits<double>::infinity(); },
       "types: contract \"dc1\" has a non-finite budget -Inf; a budget that cannot be compared "
       "to a bound is not a bound"},
      {"rule 7",
       [](DelegationContract& c) {
         // The worker is also the sponsor here, which rule 8 rejects, but the negative budget is
         // reported first.
         c.budget_usd = -0.5;
         c.to_actor = "mgr";
       },
       "types: contract \"dc1\" has a negative budget -0.50"},
      {"rule 8", [](DelegationContract& c) { c.to_actor = "mgr"; },
       "types: contract \"dc1\" names \"mgr\" as both the accountable manager and the actor who "
       "does the work; an actor cannot manage itself"},
      {"ids compared as stored", [](DelegationContract& c) { c.to_actor = "mgr "; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh contract for each row keeps one row's change from reaching the next.
    DelegationContract d = GoodContract();
    c.change(d);
    base::Result<void> r = d.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace tevu::types
