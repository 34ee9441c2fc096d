// The sign-in helpers: refusal statuses, the role of a directory record and
// the store of sign-ins waiting for a second factor.
#include "internal/console/signin.h"

#include <gtest/gtest.h>

#include "internal/base/crypto/crypto.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/identity/errors.h"

namespace tevu::console {
namespace {

// Runs each error bare and wrapped, since callers may add context on the way up. ErrCredential and
// ErrNotConfigured stand for errors outside the lists and must reach the 500 fallback.
TEST(MFARefusalStatusTest, EachRefusalHasItsStatusWrappedOrNot) {
  struct Case {
    const base::Error& err;
    int status;
  };
  const Case cases[] = {
      {identity::ErrMFALocked(), 429},       {identity::ErrMFAAlreadyActive(), 409},
      {identity::ErrMFAInvalidCode(), 403},  {identity::ErrMFAReplay(), 403},
      {identity::ErrRecoveryInvalid(), 403}, {identity::ErrRecoveryExhausted(), 403},
      {identity::ErrMFAUnconfirmed(), 403},  {identity::ErrMFANotEnrolled(), 403},
      {identity::ErrInvalid(), 403},         {identity::ErrCredential(), 500},
      {identity::ErrNotConfigured(), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(MFARefusalStatus(c.err), c.status);
    // Passes only if base::Is follows the %w chain; comparing the outer error alone would give
    // 500.
    EXPECT_EQ(MFARefusalStatus(base::text::Errorf("store: %w", c.err)), c.status);
  }
  // The lock is tested first: a refusal that is both is a lock.
  EXPECT_EQ(MFARefusalStatus(base::Join(identity::ErrMFAInvalidCode(), identity::ErrMFALocked())),
            429);
}

TEST(ActorRoleTest, RolesListFirstThenTheLabel) {
  struct Case {
    std::string name;
    std::vector<types::Role> roles;
    std::string label;
    std::optional<std::string> want;
  };
  // The first case has a label that disagrees with the list, which shows that the list wins. The
  // third has "Admin" in the list, which is rejected there for its capital, so the label decides.
  const Case cases[] = {
      {"first recognised role of the list", {"manager", types::Role::kOwner}, "admin", "owner"},
      {"the label in capitals with blanks", {}, " ADMIN ", "admin"},
      {"an unrecognised list falls to the label", {"Admin"}, "auditor", "auditor"},
      {"nothing", {}, "operations lead", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    types::ActorRef a;
    for (const types::Role& r : c.roles) a.roles.push_back(r);
    a.role = c.label;
    std::optional<types::Role> got = ActorRole(a);
    // Asserted, not expected, so that c.want is not dereferenced below when only one side holds a
    // role.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->text(), *c.want);
    }
  }
}

TEST(CSRFEqualTest, BothPresentAndEqual) {
  EXPECT_TRUE(CSRFEqual("abc", "abc"));
  EXPECT_FALSE(CSRFEqual("", ""));
  EXPECT_FALSE(CSRFEqual("abc", "abd"));
  // The trailing blank makes the lengths 4 and 3, so this pair fails on size, whereas "abd" above
  // reaches the constant-time comparison.
  EXPECT_FALSE(CSRFEqual("abc", "abc "));
}

// Dereferenced without a check because the literal is a valid RFC 3339 time.
base::Time Start() { return *base::Parse(base::kRFC3339, "2026-03-01T10:00:00Z"); }

TEST(MFAPendingStoreTest, AnEntryLivesJustUnderFiveMinutes) {
  // Declared before the store, which keeps a reference to it, so the clock is destroyed last.
  base::FakeClock clock(Start());
  MFAPendingStore store(clock);
  auto t = store.Issue("t1", {.subject = "s", .groups = {"g"}}, types::ActorRef{.actor_id = "p1"});
  ASSERT_TRUE(t);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(t->pending.size(), 43u);
  EXPECT_NE(t->pending, t->csrf);
  std::optional<MFAPendingLogin> e = store.Get(t->pending);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->csrf, t->csrf);
  EXPECT_EQ(e->asserted.groups, std::vector<std::string>{"g"});
  EXPECT_EQ(e->expires_at, Start().Add(base::Duration::kSecond * 300));
  EXPECT_FALSE(store.Get(t->csrf));  // the form token is no pending token

  // Moves to the last live instant, one nanosecond before 10:05:00. The next step lands exactly on
  // the expiry, which already counts as expired.
  clock.Advance(base::Duration::kSecond * 300 - base::Duration::kNanosecond);
  EXPECT_TRUE(store.Get(t->pending));
  clock.Advance(base::Duration::kNanosecond);
  EXPECT_FALSE(store.Get(t->pending));
  // Size does not sweep, so zero proves that Get removed the entry and did not merely hide it.
  EXPECT_EQ(store.Size(), 0u);
}

TEST(MFAPendingStoreTest, TheFifthFailureDropsTheEntry) {
  base::FakeClock clock(Start());
  MFAPendingStore store(clock);
  auto t = store.Issue("t1", {.subject = "s"}, {});
  ASSERT_TRUE(t);
  // Failures 1 to 4 leave the entry usable, and Get does not reset the count; the fifth removes
  // it.
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(store.Fail(t->pending)) << i;
  EXPECT_EQ(store.Get(t->pending)->attempts, 4);
  EXPECT_TRUE(store.Fail(t->pending));
  EXPECT_FALSE(store.Get(t->pending));
  EXPECT_TRUE(store.Fail(t->pending));  // absent counts as dropped
}

TEST(MFAPendingStoreTest, ConsumeRemovesInEveryCaseAndSucceedsOnceWhileLive) {
  base::FakeClock clock(Start());
  MFAPendingStore store(clock);
  auto live = store.Issue("t1", {.subject = "s"}, {});
  auto late = store.Issue("t1", {.subject = "s"}, {});
  ASSERT_TRUE(live && late);
  EXPECT_TRUE(store.Consume(live->pending));
  EXPECT_FALSE(store.Consume(live->pending));
  // One second past the 300-second lifetime. Consume does not sweep first, so the late entry is
  // still found, reported as not live, and erased.
  clock.Advance(base::Duration::kSecond * 301);
  EXPECT_FALSE(store.Consume(late->pending));  // expired, and removed
  EXPECT_EQ(store.Size(), 0u);
}

class ShortRandom final : public base::crypto::RandomSource {
 public:
  // Fails without touching the buffer, so the result must come from the error and not from the
  // bytes.
  base::Result<void> Fill(std::span<uint8_t>) override {
    return base::Error::New("random: short read");
  }
};

TEST(MFAPendingStoreTest, ARandomnessFailureStoresNothing) {
  base::FakeClock clock(Start());
  MFAPendingStore store(clock);
  ShortRandom broken;
  // Stays in force to the end of the test, so the direct NewLoginSecret call below fails too.
  base::crypto::ScopedRandomSource scoped(broken);
  auto t = store.Issue("t1", {.subject = "s"}, {});
  ASSERT_FALSE(t);
  // The source's message arrives unchanged because NewLoginSecret and Issue pass the error on as
  // it is.
  EXPECT_EQ(t.error().Message(), "random: short read");
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_FALSE(NewLoginSecret());
}

TEST(MFAPendingStoreTest, IssueSweepsExpiredEntries) {
  base::FakeClock clock(Start());
  MFAPendingStore store(clock);
  ASSERT_TRUE(store.Issue("t1", {.subject = "a"}, {}));
  // Exactly the lifetime, so the first entry has just expired. The second Issue sweeps before it
  // inserts, leaving one entry instead of two.
  clock.Advance(base::Duration::kSecond * 300);
  ASSERT_TRUE(store.Issue("t1", {.subject = "b"}, {}));
  EXPECT_EQ(store.Size(), 1u);
}

}  // namespace
}  // namespace tevu::console
