/*
 * Checks how contexts end, which error they report, and how deadlines and values travel along a
 * chain of parents. A FakeClock moved by hand makes the deadline cases exact to the nanosecond,
 * with no real waiting.
 */
#include "internal/base/context/context.h"

#include <gtest/gtest.h>

#include "internal/base/time/duration.h"

namespace tevu::base {
namespace {

TEST(ContextTest, NullContextNeverEnds) {
  EXPECT_FALSE(ContextErr(nullptr).has_value());
  EXPECT_FALSE(ContextDeadline(nullptr).has_value());
}

TEST(ContextTest, FirstEndWins) {
  CancelContext ctx;
  EXPECT_FALSE(ctx.Err().has_value());
  ctx.CancelWithError(ErrDeadlineExceeded());
  // The second end must leave the recorded deadline error in place.
  ctx.Cancel();
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
  EXPECT_EQ(ctx.Err()->Message(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineEndsAtTheInstant) {
  FakeClock clock(Time::Unix(1000, 0));
  DeadlineContext ctx(clock, Time::Unix(1010, 0));
  EXPECT_FALSE(ctx.Err().has_value());
  // One nanosecond short of 1010 the context is still live; the next step reaches the deadline
  // exactly, which already counts as ended.
  clock.Advance(10 * Duration::kSecond - Duration::kNanosecond);
  EXPECT_FALSE(ctx.Err().has_value());
  clock.Advance(Duration::kNanosecond);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrDeadlineExceeded()));
}

TEST(ContextTest, CancelBeforeDeadlineIsTheAnswer) {
  FakeClock clock(Time::Unix(1000, 0));
  DeadlineContext ctx(clock, Time::Unix(1010, 0));
  // Recorded at 1000, before the deadline, so it stays the answer even at 1060.
  ctx.Cancel();
  clock.Advance(60 * Duration::kSecond);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(Is(*ctx.Err(), ErrCanceled()));
}

TEST(ContextTest, ParentEndsAndBoundsTheChild) {
  FakeClock clock(Time::Unix(1000, 0));
  CancelContext root;
  DeadlineContext parent(clock, Time::Unix(1005, 0), &root);
  DeadlineContext child(clock, Time::Unix(1010, 0), &parent);
  ASSERT_TRUE(child.Deadline().has_value());
  // The child asks for 1010, but its parent's 1005 is earlier and therefore wins.
  EXPECT_TRUE(child.Deadline()->Equal(Time::Unix(1005, 0)));
  root.Cancel();
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(Is(*child.Err(), ErrCanceled()));
}

TEST(ContextTest, ValuesAreFoundByKeyAlongTheChainAndEndsPassThrough) {
  // Both keys hold 0 on purpose: look-up compares addresses, so equal contents must not make them
  // match.
  static const int kA = 0, kB = 0;
  const std::string a = "a", b = "b";
  CancelContext root;
  ValueContext first(&root, &kA, &a);
  FakeClock clock;
  DeadlineContext deadline(clock, clock.Now().Add(Duration::kSecond), &first);
  ValueContext second(&deadline, &kB, &b);
  EXPECT_EQ(second.Value(&kA), &a);
  EXPECT_EQ(second.Value(&kB), &b);
  EXPECT_EQ(first.Value(&kB), nullptr);
  EXPECT_EQ(root.Value(&kA), nullptr);
  // The nearest context in the chain answers first, hiding the value that the outer one holds
  // under the same key.
  ValueContext shadow(&second, &kA, &b);
  EXPECT_EQ(shadow.Value(&kA), &b);
  EXPECT_EQ(ValueContext(nullptr, &kA, &a).Value(&kB), nullptr);

  EXPECT_FALSE(second.Err().has_value());
  ASSERT_TRUE(second.Deadline().has_value());
  // The end has to pass from the root through first, deadline and second, and the root's own error
  // must arrive unchanged.
  root.Cancel();
  ASSERT_TRUE(second.Err().has_value());
  EXPECT_TRUE(Is(*second.Err(), ErrCanceled()));
}

}  // namespace
}  // namespace tevu::base
