/*
 * Runs one access request through raise, approval and revocation in a real store, and checks after
 * approval and after revocation what AccessEntitlements reports for it.
 */
#include <gtest/gtest.h>

#include "internal/access/fixture_test.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {
namespace {

using access::testing::JIT;
using access::testing::kHour;
using access::testing::kT0;

class AccessEntitlementsTest : public access::testing::StoreTest {};

TEST_F(AccessEntitlementsTest, CarriesTheRegistersEntitlementsAndTheirScope) {
  auto st = MustOpen();
  ASSERT_NE(st, nullptr);
  access::Request r = JIT("r1");
  ASSERT_TRUE(Raise(*st, r));
  ASSERT_TRUE(st->ApplyDecision("t1", r.approval_id, true, "p1", "ok", kT0));
  AccessEntitlements source(*st);
  auto got = source.Entitlements("t1", "a1", kT0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  // The expected scope comes from the store's own answer to the same query, so the check holds
  // whatever form Scope() takes.
  auto want = st->Entitlements("t1", "a1", kT0);
  ASSERT_TRUE(want);
  const Entitlement& e = (*got)[0];
  EXPECT_EQ(e.request_id, "r1");
  EXPECT_EQ(e.capability, "mail.send");
  EXPECT_EQ(e.tier, types::RiskTier::kR2);
  EXPECT_EQ(e.expires_at, kT0.Add(kHour));
  EXPECT_EQ(e.scope, (*want)[0].Scope());
  EXPECT_TRUE(e.revoked_at.IsZero());

  ASSERT_TRUE(st->Revoke("t1", "r1", "p1", "left the team", kT0.Add(base::Duration::kMinute)));
  // Asked at minute two, after a revocation at minute one and well inside the hour: the entry is
  // still listed, now marked revoked, so callers must look at revoked_at.
  got = source.Entitlements("t1", "a1", kT0.Add(base::Duration::kMinute * 2));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].revoked_by, "p1");
  EXPECT_FALSE((*got)[0].revoked_at.IsZero());
  // An id with no entitlements yields an empty list, while a blank one is an error.
  EXPECT_TRUE(source.Entitlements("t1", "a2", kT0)->empty());
  EXPECT_FALSE(source.Entitlements("t1", " ", kT0));
}

}  // namespace
}  // namespace tevu::gateway
