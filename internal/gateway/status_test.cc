/*
 * Checks the mapping from decision outcome to HTTP status and the text form of a latency. The
 * status cases pair an error with an allowed, refused or sealed response, so that they also show
 * which signal wins when two disagree.
 */
#include "internal/gateway/status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/base/text/format.h"

namespace tevu::gateway {
namespace {

TEST(DecisionStatusTest, WholeTableInOrder) {
  ActionResponse allowed{.allowed = true};
  ActionResponse refused;
  ActionResponse sealed;
  // A non-empty hash is all that marks a response as sealed.
  sealed.receipt.record_hash = "sha256:ab";
  // Wraps the sentinel so that its text changes, which shows that it is found through the chain
  // and not by comparing messages.
  const auto wrap = [](const base::Error& e) {
    return std::optional<base::Error>(base::text::Errorf("%w: detail", e));
  };
  // Matches no sentinel, so the response alone decides: 403 when sealed, 503 otherwise.
  const std::optional<base::Error> infra = base::Error::New("journal: disk full");
  struct Case {
    const char* label;
    std::optional<base::Error> err;
    ActionResponse resp;
    int want;
  } cases[] = {
      {"allowed", std::nullopt, allowed, 200},
      {"invalid request", wrap(ErrInvalidRequest()), sealed, 400},
      {"unauthenticated", wrap(ErrUnauthenticated()), sealed, 401},
      {"identity mismatch", wrap(ErrIdentityMismatch()), refused, 403},
      {"effect committed", wrap(ErrEffectAlreadyCommitted()), sealed, 409},
      {"work budget", wrap(ErrWorkBudget()), refused, 403},
      {"sealed refusal with an error", infra, sealed, 403},
      {"refusal without an error", std::nullopt, refused, 403},
      {"sealed refusal without an error", std::nullopt, sealed, 403},
      {"unrecorded failure", infra, refused, 503},
      // An error wins over an answer that says allowed.
      {"allowed but failed", infra, allowed, 503},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecisionStatus(c.err, c.resp), c.want) << c.label;
  }
}

TEST(LatencyMillisTest, ThreeDecimals) {
  EXPECT_EQ(LatencyMillis(base::Duration::FromNanos(0)), "0.000");
  // 1.234567 ms rounds up in the third decimal.
  EXPECT_EQ(LatencyMillis(base::Duration::FromNanos(1'234'567)), "1.235");
  EXPECT_EQ(LatencyMillis(base::Duration::FromNanos(999)), "0.001");
  EXPECT_EQ(LatencyMillis(base::Duration::FromNanos(2'500'000'000)), "2500.000");
}

}  // namespace
}  // namespace tevu::gateway
