/*
 * Checks the channel refusals from one shared table that pairs each listed accessor's object with
 * its expected text. One test compares the texts exactly; the other wraps each refusal and matches
 * it against the whole table, so an added row is covered by both.
 */
#include "internal/approval/channel/errors.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "internal/base/text/format.h"

namespace tevu::approval::channel {
namespace {

struct Case {
  // A reference, not a copy, so that a row names the very object its accessor returns; the address
  // comparison in the identity test depends on this.
  const base::Error& err;
  // Views a string literal, which lives as long as the program, so the static table cannot outlast
  // it.
  std::string_view text;
};

const std::vector<Case>& Cases() {
  // Kept by hand: a new refusal is untested until it gets a row here.
  static const std::vector<Case> cases = {
      {ErrInvalid(), "approvals: invalid request"},
      {ErrNoReachableChannel(), "approvals: no reachable channel for the person who must be asked"},
      {ErrActorNotHuman(), "approvals: the identity is not a registered person"},
      {ErrUnknownIdentity(), "approvals: the asserted identity is not registered"},
      {ErrIdentityMismatch(),
       "approvals: the asserted identity is not the person this approval names"},
      {ErrUnverifiedAssertion(), "approvals: the channel did not verify the identity it asserts"},
      {ErrChannelCannotDecide(), "approvals: this channel cannot carry an approval decision"},
      {ErrChannelMismatch(),
       "approvals: the decision arrived through a different channel from the card"},
      {ErrUnknownCard(), "approvals: no live card with that id was issued"},
      {ErrCardExpired(), "approvals: the card has expired"},
      {ErrApprovalExpired(), "approvals: the approval has expired"},
      {ErrAlreadyDecided(), "approvals: the approval was already decided"},
      {ErrPayloadMismatch(), "approvals: the decision is bound to a different payload"},
      {ErrPolicyMismatch(), "approvals: the decision is bound to a different policy"},
      {ErrPolicyUnresolved(), "approvals: the approval's policy is not resolvable"},
      {ErrLinkUnknown(), "approvals: the link token is not recognised"},
      {ErrLinkUsed(), "approvals: the link has already been used"},
      {ErrLinkExpired(), "approvals: the link has expired"},
      {ErrDelegationExpired(), "approvals: the delegation window has closed"},
      {ErrDelegationConflict(), "approvals: an active delegation already covers this approval"},
  };
  return cases;
}

TEST(ChannelErrorsTest, TextsAreTheChannelsOwn) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.err.Message(), c.text);
  }
}

// Each refusal is its own identity: a wrapped one is found through the wrap,
// and no other refusal of the channels matches it, whatever the texts share.
TEST(ChannelErrorsTest, EachRefusalIsItsOwnIdentity) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.text);
    // The %w verb keeps the refusal reachable as a cause, which is what base::Is looks for below.
    const base::Error wrapped = base::text::Errorf("redeem %q: %w", "tok-1", c.err);
    EXPECT_TRUE(base::Is(wrapped, c.err));
    for (const Case& other : Cases()) {
      // Skips the row under test, which would rightly match itself. With 20 rows, each refusal is
      // checked against the 19 others.
      if (&other.err == &c.err) continue;
      EXPECT_FALSE(base::Is(wrapped, other.err)) << other.text;
    }
  }
}

}  // namespace
}  // namespace tevu::approval::channel
