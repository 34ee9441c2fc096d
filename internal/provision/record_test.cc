/*
 * Checks how RecordFor joins a request, a plan and a result into a record, how that record is
 * encoded, and what Record::Validate says about a broken one. The small builders at the top give
 * the tests matching inputs for one grant, and a test that needs a variation edits its own copy or
 * the finished record. Messages and the JSON line are compared as whole strings, so a change of
 * wording or key order fails here.
 */
#include "internal/provision/record.h"

#include <gtest/gtest.h>

#include "internal/base/json/codec.h"

namespace tevu::provision {
namespace {

GrantRequest Req() {
  GrantRequest r;
  r.tenant_id = "t1";
  r.grant_id = "g-1";
  r.provider = "saas_share";
  r.target_kind = "saas_share";
  r.target_id = "doc-1";
  r.principal = "agent@example.com";
  r.role = "editor";
  r.owner = "o";
  return r;
}

Plan P() {
  Plan p;
  p.plan_id = "grantplan_1";
  p.grant_id = "g-1";
  p.target_kind = "saas_share";
  return p;
}

Result R(Outcome o, bool confirmed) {
  Result r;
  r.grant_id = "g-1";
  r.outcome = o;
  r.confirmed = confirmed;
  return r;
}

// Half a second past 03:04:05 UTC, held in a zone two hours ahead, so the expected "03:04:05.5Z"
// shows both the conversion to UTC and the kept fraction.
const base::Time kAt = base::Time::Unix(1767323045, 500000000).In(2 * 3600);

TEST(RecordTest, LineHasSixteenKeysInOrderAndUTC) {
  auto rec = RecordFor("apply", Req(), P(), R(Outcome::kApplied, true), kAt);
  ASSERT_TRUE(rec) << rec.error().Message();
  EXPECT_EQ(rec->plan_digest, *P().Digest());
  // The digest covers the plan's notes: one added note is enough to give another value.
  Plan changed = P();
  changed.notes = {"n"};
  EXPECT_NE(rec->plan_digest, *changed.Digest());
  EXPECT_EQ(*base::json::Encode(*rec),
            "{\"Action\":\"apply\",\"GrantID\":\"g-1\",\"TenantID\":\"t1\",\"Provider\":"
            "\"saas_share\",\"TargetKind\":\"saas_share\",\"TargetID\":\"doc-1\",\"Principal\":"
            "\"agent@example.com\",\"Role\":\"editor\",\"PlanID\":\"grantplan_1\",\"PlanDigest\":"
            "\"" +
                rec->plan_digest +
                "\",\"Outcome\":0,\"OutcomeName\":\"applied\",\"Confirmed\":true,\"ProviderRef\":"
                "\"\",\"Detail\":\"\",\"At\":\"2026-01-02T03:04:05.5Z\"}");
}

TEST(RecordTest, RevokeRecordCarriesNoDigest) {
  // P() is passed in just as for an apply, so the empty digest comes from the action and not from
  // a lack of a plan.
  auto rec = RecordFor("revoke", Req(), P(), R(Outcome::kAlreadyGone, false), kAt);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->plan_digest, "");
  rec->plan_digest = "ab";
  EXPECT_EQ(rec->Validate().error().Message(),
            "provision: the grant request is not usable: a revoke record carries no plan digest");
}

TEST(RecordTest, ValidateStopsAtTheFirstFailure) {
  const std::string bad = "provision: the grant request is not usable: ";
  struct Case {
    const char* name;
    void (*edit)(Record&);
    std::string want;
  };
  const Case cases[] = {
      {"action in capitals", [](Record& r) { r.action = "Apply"; },
       bad + "record action \"Apply\" is not one of plan, apply, revoke, inspect"},
      {"unconfirmed and confirmed before the name",
       [](Record& r) { r.outcome = 4, r.confirmed = true; },
       bad + "apply record for grant \"g-1\" is unconfirmed and confirmed at once"},
      {"name in capitals", [](Record& r) { r.outcome_name = "Applied"; },
       bad + "apply record for grant \"g-1\" names outcome 0 as \"Applied\"; the name and the "
             "outcome must agree"},
      {"unconfirmed revocation",
       [](Record& r) {
         // Digest and name are brought in line with a revoke as well; otherwise one of those
         // checks could give the message instead of the missing confirmation.
         r.action = "revoke", r.plan_digest = "", r.outcome = 2, r.outcome_name = "revoked",
         r.confirmed = false;
       },
       bad + "revoke record for grant \"g-1\" claims a revocation it did not confirm"},
      {"detail of 512 bytes", [](Record& r) { r.detail = std::string(512, '.'); }, ""},
      {"detail of 513 bytes", [](Record& r) { r.detail = std::string(513, '.'); },
       bad + "Detail is 513 bytes; the bound is 512"},
      {"JWT handle", [](Record& r) { r.provider_ref = "eyJhbGciOi.eyJzdWIi.c2ln"; },
       bad + "ProviderRef \"eyJh\u2026[redacted]\" looks like a credential; a grant is "
             "registration data and never holds a secret, so register the credential reference "
             "in custody and put the provider's own identifier here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid record, so one edit cannot carry over into the next.
    auto rec = RecordFor("apply", Req(), P(), R(Outcome::kApplied, true), kAt);
    ASSERT_TRUE(rec);
    c.edit(*rec);
    auto v = rec->Validate();
    // An empty want marks an edit that must stay valid, such as the detail of exactly 512 bytes.
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tevu::provision
