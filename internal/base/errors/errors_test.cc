/*
 * Checks error identity, wrapping, joining and payload lookup, then that Result keeps values and
 * errors apart. The static assertions at the end run at compile time and fix which types may
 * convert into a Result<bool>.
 */
#include "internal/base/errors/errors.h"

#include <gtest/gtest.h>

namespace tevu::base {
namespace {

const Error& ErrSentinel() {
  // The static gives every call the same identity; an error built anew on each call would never
  // match an earlier one in Is.
  static const Error e = Error::New("pkg: sentinel");
  return e;
}

struct StatusPayload : ErrorPayload {
  explicit StatusPayload(int s) : status(s) {}
  int status;
};

TEST(ErrorTest, IdentityNotText) {
  Error same_text = Error::New("pkg: sentinel");
  EXPECT_FALSE(Is(same_text, ErrSentinel()));
  Error copy = ErrSentinel();
  EXPECT_TRUE(Is(copy, ErrSentinel()));
}

TEST(ErrorTest, IsWalksEveryBranch) {
  Error other = Error::New("other");
  Error a = Error::Wrap("a: other", {other});
  Error b = Error::Wrap("b: sentinel", {ErrSentinel()});
  // The sentinel sits under the second branch only, so a search that followed just the first
  // wrapped error would miss it.
  Error both = Error::Wrap("both", {a, b});
  EXPECT_TRUE(Is(both, ErrSentinel()));
  EXPECT_TRUE(Is(both, other));
  EXPECT_FALSE(Is(a, ErrSentinel()));
}

TEST(ErrorTest, JoinPutsMessagesOnLines) {
  Error j = Join(Error::New("first"), ErrSentinel());
  EXPECT_EQ(j.Message(), "first\npkg: sentinel");
  EXPECT_TRUE(Is(j, ErrSentinel()));
}

TEST(ErrorTest, AsFindsTypedPayload) {
  Error typed = Error::Typed("http: 503", StatusPayload(503));
  // The payload is behind an outer error and a sibling that carry none, so As must get past both
  // null payloads to reach 503.
  Error outer = Error::Wrap("call: http: 503", {Error::New("x"), typed});
  const StatusPayload* p = As<StatusPayload>(outer);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->status, 503);
  EXPECT_EQ(As<StatusPayload>(Error::New("plain")), nullptr);
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Error::New("odd");
  return x / 2;
}

TEST(ResultTest, ValueOrError) {
  Result<int> ok = Half(4);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 2);
  Result<int> bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "odd");
  // Unlike *bad, which would abort here, value_or is allowed on a failed Result and gives the
  // fallback.
  EXPECT_EQ(bad.value_or(-1), -1);
  Result<void> done = Ok();
  EXPECT_TRUE(done.has_value());
  Result<void> failed = Unexpected(Error::New("no"));
  EXPECT_FALSE(failed.has_value());
}

TEST(ResultTest, HoldsErrorValueType) {
  // A Result of a type constructible from anything still keeps errors apart.
  Result<std::string> s = std::string("text");
  EXPECT_EQ(*s, "text");
  Result<std::string> e = Error::New("fail");
  EXPECT_FALSE(e.has_value());
}

}  // namespace
}  // namespace tevu::base

namespace tevu::base {
namespace {

// A failed Result<void> must never pass as a Result<bool> holding false.
static_assert(!std::is_constructible_v<Result<bool>, Result<void>>);
static_assert(!std::is_convertible_v<Result<void>, Result<bool>>);
// Without the IsResult rule, a successful Result<int> holding 0 would become true, since its
// explicit bool reports success and not the number.
static_assert(!std::is_constructible_v<Result<bool>, Result<int>>);
// Guards the other side: the constraint must still let a plain bool in.
static_assert(std::is_constructible_v<Result<bool>, bool>);

}  // namespace
}  // namespace tevu::base
