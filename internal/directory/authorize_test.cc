/*
 * Runs Authorize on small sets of scopes and checks either the folded scope it returns or the
 * exact text of its refusal. Four of the tests are tables handed to RunCases, which registers one
 * agent with the scopes of a case and makes a single request. The last test calls the registry
 * directly, because it looks at fields and errors that the tables do not cover. Cases are filled
 * in by position, so the field order of Case and Want matters to every table.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/directory/mem_registry.h"
#include "internal/directory/test_util.h"

namespace tevu::directory {
namespace {

using namespace testing;  // NOLINT: the directory's test builders
using types::Action;
using types::DataClassification;
using types::RiskTier;
using types::Scope;

// With the defaults the scope has no spend cap, since 0 is no bound, and asks for no dual control.
// Actions, resources and data classes stay absent, which leaves the scope unrestricted in all
// three.
Scope S(std::string capability, RiskTier tier, double cap = 0, bool dual = false) {
  Scope s;
  s.capability = std::move(capability);
  s.max_tier = tier;
  s.spend_cap_usd = cap;
  s.requires_dual = dual;
  return s;
}

// Works on its own copy of the scope, so it can wrap a call to S inside a table row.
Scope WithActions(Scope s, base::List<Action> actions) {
  s.actions = std::move(actions);
  return s;
}

// The fields compared on success. Trailing ones may be left out: {"crm", RiskTier::kR3} expects
// cap 0, no dual control and absent actions. Resources and data classes are not compared, so a
// case that narrows them would need a field here.
struct Want {
  std::string capability;
  RiskTier tier;
  double cap = 0;
  bool dual = false;
  base::List<Action> actions;
};

// An empty message means the request must be allowed; otherwise want is ignored and rows leave it
// as {}. The message holds only what follows the prefix that RunCases adds.
struct Case {
  std::string name;
  std::vector<Scope> scopes;
  std::string capability;
  RiskTier tier;
  double amount;
  Want want;            // when message is empty
  std::string message;  // the refusal, which wraps ErrTierExceedsScope
};

// A failed ASSERT returns from this function, so the remaining cases of the table are then
// skipped; a failed EXPECT lets them run.
void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry for each case keeps the scopes of one row from reaching the next, and lets
    // every row reuse the actor id a1.
    MemRegistry dir;
    Register(dir, {Person("p1")});
    ASSERT_TRUE(dir.UpsertActor(SponsoredAgent("a1", "p1"), c.scopes));
    base::Result<Scope> got = dir.Authorize(kTenant, "a1", c.capability, c.tier, c.amount);
    if (!c.message.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), ErrTierExceedsScope()));
      // The whole text is compared, so rewording a refusal in Authorize, or the error it wraps,
      // breaks these rows.
      EXPECT_EQ(got.error().Message(),
                "directory: requested tier exceeds actor scope: " + c.message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    // This is the text of the winning scope, not of the request: a request for erp@3 served by the
    // star scope gives back "*".
    EXPECT_EQ(got->capability, c.want.capability);
    // The folded maximum, which may lie above the requested tier.
    EXPECT_EQ(got->max_tier, c.want.tier);
    // Exact comparison of doubles is sound here, because the cap is one of the stored values
    // picked out, not the result of arithmetic.
    EXPECT_EQ(got->spend_cap_usd, c.want.cap);
    EXPECT_EQ(got->requires_dual, c.want.dual);
    EXPECT_EQ(got->actions, c.want.actions);
  }
}

// Classes are tried in the order pinned, unpinned, wildcard, and the first that is not empty
// decides alone. The split at the last @ turns "crm@1@2" into the id "crm@1" and the version "2",
// so a scope on "crm" does not match it and only the wildcard is left.
TEST(AuthorizeTest, PinnedUnpinnedAndWildcardClasses) {
  // The narrower scope is the pinned one. At version 1.2.0 both match, but R1 decides and a
  // request for R2 is refused; at 2.0.0 the pinned scope drops out and R3 applies.
  const std::vector<Scope> crm = {S("crm", RiskTier::kR3), S("crm@1.2.0", RiskTier::kR1)};
  RunCases({
      {"pinned class wins and bounds the tier",
       crm,
       "crm@1.2.0",
       RiskTier::kR2,
       0,
       {},
       "capability \"crm\" allows up to R1, requested R2"},
      {"pinned scope within its tier",
       crm,
       "crm@1.2.0",
       RiskTier::kR1,
       0,
       {"crm@1.2.0", RiskTier::kR1},
       ""},
      {"unpinned request", crm, "crm", RiskTier::kR2, 0, {"crm", RiskTier::kR3}, ""},
      {"other version falls to the unpinned scope",
       crm,
       "crm@2.0.0",
       RiskTier::kR2,
       0,
       {"crm", RiskTier::kR3},
       ""},
      {"trailing @ reads as unpinned", crm, "crm@", RiskTier::kR2, 0, {"crm", RiskTier::kR3}, ""},
      {"star serves every capability",
       {S("*", RiskTier::kR2)},
       "erp@3",
       RiskTier::kR2,
       0,
       {"*", RiskTier::kR2},
       ""},
      {"star at a version serves that version",
       {S("*@1.2.0", RiskTier::kR2)},
       "erp@1.2.0",
       RiskTier::kR0,
       0,
       {"*@1.2.0", RiskTier::kR2},
       ""},
      {"star at a version does not serve an unpinned request",
       {S("*@1.2.0", RiskTier::kR2)},
       "erp",
       RiskTier::kR0,
       0,
       {},
       "actor \"a1\" has no scope for capability \"erp\""},
      {"a scope on the capability outranks the wildcard",
       {S("*", RiskTier::kR4), S("crm", RiskTier::kR1)},
       "crm",
       RiskTier::kR2,
       0,
       {},
       "capability \"crm\" allows up to R1, requested R2"},
      {"pinned scope needs a pinned request",
       {S("crm@1.2.0", RiskTier::kR4)},
       "crm",
       RiskTier::kR0,
       0,
       {},
       "actor \"a1\" has no scope for capability \"crm\""},
      {"another capability",
       {S("crm", RiskTier::kR4)},
       "erp@1",
       RiskTier::kR0,
       0,
       {},
       "actor \"a1\" has no scope for capability \"erp@1\""},
      {"no scopes at all",
       {},
       "crm",
       RiskTier::kR0,
       0,
       {},
       "actor \"a1\" has no scope for capability \"crm\""},
      {"two @ split at the last: only wildcards serve",
       {S("crm", RiskTier::kR4), S("*", RiskTier::kR1)},
       "crm@1@2",
       RiskTier::kR1,
       0,
       {"*", RiskTier::kR1},
       ""},
      {"two @ named in the tier refusal by the id before the last",
       {S("*", RiskTier::kR1)},
       "crm@1@2",
       RiskTier::kR3,
       0,
       {},
       "capability \"crm@1\" allows up to R1, requested R3"},
  });
}

// Dual control and tier may come from different scopes: in the first row the R3 scope asks for
// dual control and the R2 scope sets the tier. In the tie both scopes are wildcards matching x@2,
// and "*" sorts before "*@2" because it is a prefix of it.
TEST(AuthorizeTest, FoldingTierDualAndBase) {
  RunCases({
      {"lowest tier and any dual control",
       {S("crm", RiskTier::kR3, 0, true), S("crm", RiskTier::kR2)},
       "crm",
       RiskTier::kR2,
       0,
       {"crm", RiskTier::kR2, 0, true},
       ""},
      {"tier above the folded maximum",
       {S("crm", RiskTier::kR3, 0, true), S("crm", RiskTier::kR2)},
       "crm",
       RiskTier::kR3,
       0,
       {},
       "capability \"crm\" allows up to R2, requested R3"},
      {"ties at one tier take the text that sorts first",
       {S("*@2", RiskTier::kR2), S("*", RiskTier::kR2)},
       "x@2",
       RiskTier::kR0,
       0,
       {"*", RiskTier::kR2},
       ""},
  });
}

// A scope without a list does not narrow the others: {read, write}, {write} and an absent list
// fold to {write}. Lists with nothing in common end in a refusal, not in an empty list. In the
// last row the wildcard's {write} would clash with {read}, but it is outside the winning class and
// is not looked at.
TEST(AuthorizeTest, RestrictionsIntersectOrFailClosed) {
  // Each pair differs in one kind of restriction only. Authorize intersects actions, then
  // resources, then data classes, and names the first kind that is disjoint, so a pair differing
  // in two would show just the earlier one.
  Scope res_a = S("crm", RiskTier::kR3), res_b = S("crm", RiskTier::kR3);
  res_a.resource_ids = {"r1"};
  res_b.resource_ids = {"r2"};
  Scope dc_a = S("crm", RiskTier::kR3), dc_b = S("crm", RiskTier::kR3);
  dc_a.data_classes = {DataClassification::kPII};
  dc_b.data_classes = {DataClassification::kPublic};
  RunCases({
      {"actions narrowed",
       {WithActions(S("crm", RiskTier::kR3), {Action::kRead, Action::kWrite}),
        WithActions(S("crm", RiskTier::kR3), {Action::kWrite}), S("crm", RiskTier::kR3)},
       "crm",
       RiskTier::kR1,
       0,
       {"crm", RiskTier::kR3, 0, false, {Action::kWrite}},
       ""},
      {"actions outside each other",
       {WithActions(S("crm", RiskTier::kR3), {Action::kRead}),
        WithActions(S("crm", RiskTier::kR3), {Action::kWrite})},
       "crm",
       RiskTier::kR1,
       0,
       {},
       "the scopes matching capability \"crm\" restrict actions that do not intersect; failing "
       "closed"},
      {"resources outside each other",
       {res_a, res_b},
       "crm",
       RiskTier::kR1,
       0,
       {},
       "the scopes matching capability \"crm\" restrict resources that do not intersect; failing "
       "closed"},
      {"data classes outside each other",
       {dc_a, dc_b},
       "crm",
       RiskTier::kR1,
       0,
       {},
       "the scopes matching capability \"crm\" restrict data classes that do not intersect; "
       "failing closed"},
      {"only the winning class is intersected",
       {WithActions(S("crm", RiskTier::kR3), {Action::kRead}),
        WithActions(S("*", RiskTier::kR3), {Action::kWrite})},
       "crm",
       RiskTier::kR1,
       0,
       {"crm", RiskTier::kR3, 0, false, {Action::kRead}},
       ""},
  });
}

// Unlike tier and restrictions, the cap is taken over all three classes. The order of checks shows
// as well: the tier is compared before the amount, so a NaN requested at R4 gets the tier refusal.
TEST(AuthorizeTest, SpendCapsOverEveryMatchingScope) {
  // NaN > 50 is false, so the cap comparison alone would let it through, and with no cap that
  // comparison is not reached at all. The finite check therefore comes first and does not depend
  // on a cap.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The unpinned scope wins and allows R3, while the wildcard lowers the cap from 100 to 50. So 60
  // is refused although the winner's own cap would allow it, and 50 passes because only a larger
  // amount is refused.
  const std::vector<Scope> capped = {S("crm", RiskTier::kR3, 100), S("*", RiskTier::kR1, 50)};
  RunCases({
      {"the wildcard's tighter cap bounds the unpinned winner",
       capped,
       "crm",
       RiskTier::kR2,
       60,
       {},
       "amount 60.00 exceeds per-task cap 50.00, the tightest cap among the scopes that match "
       "\"crm\""},
      {"an amount equal to the cap passes",
       capped,
       "crm",
       RiskTier::kR2,
       50,
       {"crm", RiskTier::kR3, 50},
       ""},
      {"a negative amount passes",
       capped,
       "crm",
       RiskTier::kR2,
       -5,
       {"crm", RiskTier::kR3, 50},
       ""},
      {"cap 0 is no bound",
       {S("crm", RiskTier::kR3, 0), S("crm@1", RiskTier::kR3, 0)},
       "crm@1",
       RiskTier::kR2,
       1e12,
       {"crm@1", RiskTier::kR3, 0},
       ""},
      {"a scope that does not match sets no cap",
       {S("crm", RiskTier::kR3), S("erp", RiskTier::kR3, 1)},
       "crm",
       RiskTier::kR2,
       1e6,
       {"crm", RiskTier::kR3, 0},
       ""},
      {"not a number without any cap",
       {S("crm", RiskTier::kR3)},
       "crm",
       RiskTier::kR2,
       nan,
       {},
       "amount NaN is not a finite dollar amount; a value that compares false against every cap "
       "cannot be bounds-checked, failing closed"},
      {"infinity",
       capped,
       "crm@9",
       RiskTier::kR2,
       inf,
       {},
       "amount +Inf is not a finite dollar amount; a value that compares false against every cap "
       "cannot be bounds-checked, failing closed"},
      {"tier is refused before the amount",
       capped,
       "crm",
       RiskTier::kR4,
       nan,
       {},
       "capability \"crm\" allows up to R3, requested R4"},
      {"cap refusal names the id without its version",
       capped,
       "crm@2",
       RiskTier::kR0,
       75.5,
       {},
       "amount 75.50 exceeds per-task cap 50.00, the tightest cap among the scopes that match "
       "\"crm\""},
  });
}

TEST(AuthorizeTest, DualControlAndUnknownActor) {
  MemRegistry dir;
  Register(dir, {Person("p1")});
  ASSERT_TRUE(dir.UpsertActor(SponsoredAgent("a1", "p1"),
                              {{S("crm", RiskTier::kR2), S("crm", RiskTier::kR3, 0, true)}}));
  // R2 equals the folded maximum and is allowed; only a tier above it is refused.
  base::Result<Scope> got = dir.Authorize(kTenant, "a1", "crm", RiskTier::kR2, 0);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->requires_dual);
  EXPECT_EQ(got->max_tier, RiskTier::kR2);
  // Absent restrictions stay absent: unrestricted.
  EXPECT_TRUE(got->actions.is_nil());
  EXPECT_TRUE(got->resource_ids.is_nil());
  EXPECT_TRUE(got->data_classes.is_nil());

  // No actor a9 was registered, so the scope lookup fails and Authorize hands that error back
  // before any matching. A known actor without a matching scope gets ErrTierExceedsScope instead,
  // and callers can tell the two apart.
  base::Result<Scope> unknown = dir.Authorize(kTenant, "a9", "crm", RiskTier::kR0, 0);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrUnknownActor()));
  EXPECT_FALSE(base::Is(unknown.error(), ErrTierExceedsScope()));
  EXPECT_EQ(unknown.error().Message(), "directory: unknown actor");
  // Another tenant's registration does not authorise.
  EXPECT_TRUE(
      base::Is(dir.Authorize("t2", "a1", "crm", RiskTier::kR0, 0).error(), ErrUnknownActor()));
}

}  // namespace
}  // namespace tevu::directory
