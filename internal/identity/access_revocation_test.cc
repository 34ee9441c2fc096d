/*
 * Runs the entitlement port over a real access store: of three requests two are approved, and
 * revoking what the actor holds must return those two, leave none live and still show after the
 * store is reopened.
 */
#include <gtest/gtest.h>

#include "internal/access/fixture_test.h"
#include "internal/identity/revocation.h"

namespace tevu::identity {
namespace {

using access::testing::JIT;
using access::testing::kT0;

class AccessRevocationTest : public access::testing::StoreTest {};

TEST_F(AccessRevocationTest, RevokesEveryLiveEntitlementOfTheActorThroughTheRegister) {
  auto st = MustOpen();
  ASSERT_NE(st, nullptr);
  // Raised as r2 before r1, so the r1, r2 order expected below cannot be the order of raising.
  for (const char* id : {"r2", "r1"}) {
    access::Request r = JIT(id);
    ASSERT_TRUE(Raise(*st, r));
    ASSERT_TRUE(st->ApplyDecision("t1", r.approval_id, true, "p1", "ok", kT0));
  }
  // Raised but never decided, so it must not count as live: three requests, two entitlements.
  access::Request pending = JIT("r3");
  ASSERT_TRUE(Raise(*st, pending));
  AccessEntitlementRevocation port(*st);
  auto live = port.LiveEntitlements(nullptr, "t1", "a1", kT0);
  ASSERT_TRUE(live);
  ASSERT_EQ(live->size(), 2u);
  EXPECT_EQ((*live)[0].request_id, "r1");
  EXPECT_EQ((*live)[1].request_id, "r2");
  EXPECT_EQ((*live)[0].capability, "mail.send");

  auto revoked =
      RevokeLiveEntitlements(nullptr, port, "the deactivation", "t1", "a1", "import", "gone", kT0);
  ASSERT_TRUE(revoked) << revoked.error().Message();
  EXPECT_EQ(*revoked, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_TRUE(port.LiveEntitlements(nullptr, "t1", "a1", kT0)->empty());
  // Revoked in the register itself, and it reopens verified.
  auto again = Reopen(st);
  ASSERT_NE(again, nullptr);
  auto r1 = again->Get("t1", "r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->state, access::State::kRevoked);
}

}  // namespace
}  // namespace tevu::identity
