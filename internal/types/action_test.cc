/*
 * Pins the exact texts and answers of risk tiers, actions, action groups and access durations.
 * Expected values are mostly written out as literals instead of being read from the tables under
 * test, so a changed row, name or order shows up as a failure. Most tests loop over a list of
 * cases and put the current input in a SCOPED_TRACE, which tells the cases apart when one fails.
 * Error messages are compared in full where the wording matters, so rewording one means changing
 * it here too.
 */
#include "internal/types/action.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/types/internal_vocabulary.h"
#include "internal/types/tier.h"

namespace tevu::types {
namespace {

// A number off the scale keeps its value behind "R?", so 5 prints as "R?5" and cannot be mistaken
// for a real tier.
TEST(RiskTierTest, StringInsideAndOutsideTheScale) {
  EXPECT_EQ(String(RiskTier::kR0), "R0");
  EXPECT_EQ(String(RiskTier::kR4), "R4");
  EXPECT_EQ(String(kMaxRiskTier), "R4");
  EXPECT_EQ(String(RiskTier{5}), "R?5");
  EXPECT_EQ(String(RiskTier{7}), "R?7");
  EXPECT_EQ(String(RiskTier::kUnspecified), "R?-1");
}

// Tier names are matched strictly, unlike action names: neither case nor surrounding space is
// forgiven.
TEST(RiskTierTest, ParseAcceptsExactlyTheFiveNames) {
  for (int i = 0; i <= 4; ++i) {
    std::string name = "R" + std::to_string(i);
    base::Result<RiskTier> tier = ParseRiskTier(name);
    // ASSERT instead of EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(tier.has_value()) << name;
    EXPECT_EQ(*tier, static_cast<RiskTier>(i));
  }
  // Near misses: wrong case, one past either end of the scale, stray space on each side, nothing
  // at all, a bare letter and a number with an extra digit.
  for (std::string bad : {"r4", "R5", "R-1", " R1", "R1 ", "", "R", "R10"}) {
    SCOPED_TRACE(bad);
    base::Result<RiskTier> tier = ParseRiskTier(bad);
    ASSERT_FALSE(tier.has_value());
    EXPECT_EQ(tier.error().Message(), "types: invalid risk tier \"" + bad + "\"");
  }
}

// R2 is the last tier that passes. The two off-scale values lie on opposite sides, so a plain "at
// most R2" comparison would wrongly admit kUnspecified, which is below R0.
TEST(RiskTierTest, OnlyTheLowTiersRunWithoutAPerson) {
  EXPECT_TRUE(AutoExecutable(RiskTier::kR0));
  EXPECT_TRUE(AutoExecutable(RiskTier::kR1));
  EXPECT_TRUE(AutoExecutable(RiskTier::kR2));
  EXPECT_FALSE(AutoExecutable(RiskTier::kR3));
  EXPECT_FALSE(AutoExecutable(RiskTier::kR4));
  EXPECT_FALSE(AutoExecutable(RiskTier{5}));
  EXPECT_FALSE(AutoExecutable(RiskTier::kUnspecified));
}

// Checks the four lookups against one row per action, which catches a table in action.cc that has
// slipped against the enum's numbering.
TEST(ActionTest, TableOfNamesFloorsIrreversibilityAndGroups) {
  struct Row {
    Action action;
    std::string name;
    RiskTier floor;
    bool irreversible;
    std::string group;
  };
  const Row rows[] = {
      {Action::kRead, "read", RiskTier::kR0, false, "observe"},
      {Action::kWrite, "write", RiskTier::kR2, false, "change"},
      {Action::kCreate, "create", RiskTier::kR2, false, "change"},
      {Action::kUpdate, "update", RiskTier::kR2, false, "change"},
      {Action::kDelete, "delete", RiskTier::kR3, true, "irreversible"},
      {Action::kSend, "send", RiskTier::kR3, true, "irreversible"},
      {Action::kExecute, "execute", RiskTier::kR2, false, "run"},
      {Action::kPay, "pay", RiskTier::kR3, true, "irreversible"},
      {Action::kDeploy, "deploy", RiskTier::kR3, true, "irreversible"},
      {Action::kInvoke, "invoke", RiskTier::kR2, false, "run"},
      {Action::kApprove, "approve", RiskTier::kR3, true, "irreversible"},
      {Action::kShare, "share", RiskTier::kR3, true, "irreversible"},
      {Action::kTransfer, "transfer", RiskTier::kR3, true, "irreversible"},
      // Out of range, negative included: the most cautious answers.
      {Action::kUnspecified, "unknown(-1)", RiskTier::kR4, true, "irreversible"},
      {Action{13}, "unknown(13)", RiskTier::kR4, true, "irreversible"},
  };
  // EXPECT throughout, so a wrong floor does not hide a wrong group in the same row.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(String(r.action), r.name);
    EXPECT_EQ(MinTier(r.action), r.floor);
    EXPECT_EQ(Irreversible(r.action), r.irreversible);
    EXPECT_EQ(Group(r.action), r.group);
  }
}

TEST(ActionTest, VocabularyIsInValueOrder) {
  std::vector<Action> all = ActionVocabulary();
  ASSERT_EQ(all.size(), 13u);
  // The position must equal the enum value, since String and ParseAction both convert between the
  // two by index.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(static_cast<size_t>(all[i]), i);
  EXPECT_EQ(internal_types::ActionVocabularyText(),
            "read, write, create, update, delete, send, execute, pay, deploy, invoke, approve, "
            "share, transfer");
}

TEST(ActionTest, ParseTrimsAndLowerCases) {
  EXPECT_EQ(ParseAction("  PAY "), Action::kPay);
  EXPECT_EQ(ParseAction("Transfer"), Action::kTransfer);
  EXPECT_EQ(ParseAction("\u00a0read\t"), Action::kRead);  // Unicode white space
  EXPECT_EQ(ParseAction(""), std::nullopt);
  EXPECT_EQ(ParseAction("   "), std::nullopt);
  // The text String gives for an undefined action must not parse back into one.
  EXPECT_EQ(ParseAction("unknown(13)"), std::nullopt);
  // Only surrounding space is trimmed; a gap inside a name stays and spoils the match.
  EXPECT_EQ(ParseAction("re ad"), std::nullopt);
}

// Covers both ends of the defined range, 0 and 12, and the first value beyond each end, 13 and -1.
TEST(ActionTest, ValidateRefusesUndefinedActions) {
  EXPECT_TRUE(Validate(Action::kRead).has_value());
  EXPECT_TRUE(Validate(Action::kTransfer).has_value());
  base::Result<void> bad = Validate(Action{13});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "unknown action 13; TEVU refuses to name an action it does not define (want one of "
            "read, write, create, update, delete, send, execute, pay, deploy, invoke, approve, "
            "share, transfer)");
  base::Result<void> negative = Validate(Action::kUnspecified);
  ASSERT_FALSE(negative.has_value());
  // Only the start is compared, since the list of names that follows is already checked in full
  // above.
  EXPECT_THAT(negative.error().Message(), testing::StartsWith("unknown action -1; "));
}

// CheckActions stops at the first entry it refuses, so the cases place an undefined action and a
// repeat in both orders to show that position, not the kind of problem, picks the message.
TEST(CheckActionsTest, FirstOffendingEntryDecides) {
  struct Case {
    std::string name;
    std::vector<Action> actions;
    std::string message;  // empty: passes
  };
  // CheckActions carries the message of Validate unchanged behind its own prefix, so the two cases
  // that end this way share the text.
  const std::string unknown13 =
      "unknown action 13; TEVU refuses to name an action it does not define (want one of read, "
      "write, create, update, delete, send, execute, pay, deploy, invoke, approve, share, "
      "transfer)";
  const Case cases[] = {
      {"empty passes", {}, ""},
      {"distinct pass", {Action::kRead, Action::kPay}, ""},
      {"duplicate",
       {Action::kRead, Action::kRead},
       "capability \"c1\" names the action \"read\" twice; a duplicated action tells a reader "
       "the list was reviewed when it was not"},
      {"unusable",
       {Action::kRead, Action{13}},
       "capability \"c1\" names an unusable action: " + unknown13},
      // The unusable entry comes before the repeat, so it decides.
      {"unusable before duplicate",
       {Action{13}, Action::kRead, Action::kRead},
       "capability \"c1\" names an unusable action: " + unknown13},
      // The repeat comes first.
      {"duplicate before unusable",
       {Action::kSend, Action::kSend, Action{13}},
       "capability \"c1\" names the action \"send\" twice; a duplicated action tells a reader "
       "the list was reviewed when it was not"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first argument is used as the opening words of the message, so the quotes around c1 come
    // from this string and are not added by CheckActions.
    base::Result<void> r = internal_types::CheckActions("capability \"c1\"", c.actions);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value());
    } else {
      // The message may only be read once the result is known to be a failure, so this check must
      // end the test when it does not hold.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

TEST(ActionGroupTest, LabelsAndOrder) {
  std::vector<ActionGroup> groups = ActionGroups();
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0], "observe");
  EXPECT_EQ(groups[1], "change");
  EXPECT_EQ(groups[2], "run");
  EXPECT_EQ(groups[3], "irreversible");
  for (const ActionGroup& g : groups) EXPECT_EQ(Label(g), g.text());
  // A group is a text value, so one outside the four known names can be built, and Label hands it
  // back as it is.
  EXPECT_EQ(Label(ActionGroup("custom")), "custom");
  EXPECT_EQ(String(ActionGroup::kRun), "run");
}

TEST(FormatActionsGroupedTest, GroupsInFixedOrderKeepingListOrder) {
  struct Case {
    std::vector<Action> actions;
    std::string want;
  };
  // In the second case update comes last in the list, yet it joins write under change, and read
  // moves to the front because observe is the first group. The last case shows that an undefined
  // action is displayed, not dropped.
  const Case cases[] = {
      {{}, ""},
      {{Action::kWrite, Action::kSend, Action::kRead, Action::kInvoke, Action::kUpdate},
       "observe: read; change: write, update; run: invoke; irreversible: send"},
      {{Action::kDelete, Action::kDelete}, "irreversible: delete, delete"},
      {{Action::kExecute}, "run: execute"},
      {{Action{13}, Action::kRead}, "observe: read; irreversible: unknown(13)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatActionsGrouped(c.actions), c.want);
  }
}

// Each accepted spelling must come out as its canonical name, with case and surrounding space
// varied on some of them.
TEST(AccessDurationTest, ParseAcceptsNamesAndAliases) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "just_in_time"},
      {"   ", "just_in_time"},
      {" JIT ", "just_in_time"},
      {"just-in-time", "just_in_time"},
      {"just_in_time", "just_in_time"},
      {"standing", "standing"},
      {"Standing_Access", "standing"},
      {"window", "scheduled_window"},
      {"scheduled", "scheduled_window"},
      {"scheduled-window", "scheduled_window"},
      {"scheduled_window", "scheduled_window"},
      {"work", "work_bound"},
      {"work-bound", "work_bound"},
      {"WORK_BOUND", "work_bound"},
      {"emergency", "break_glass"},
      {"breakglass", "break_glass"},
      {"Break-Glass", "break_glass"},
      {"break_glass", "break_glass"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    base::Result<AccessDuration> d = ParseAccessDuration(c.in);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->text(), c.want);
  }
}

// The message must quote the raw input: " Forever " keeps its capital and both spaces even though
// matching uses a trimmed, lower-cased copy. "standing access" fails because the alias has an
// underscore, and "jit!" because an alias must match whole.
TEST(AccessDurationTest, ParseRefusalQuotesTheInputAsGiven) {
  for (std::string bad : {"standing access", " Forever ", "jit!"}) {
    SCOPED_TRACE(bad);
    base::Result<AccessDuration> d = ParseAccessDuration(bad);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message(),
              "types: unknown access duration \"" + bad +
                  "\" (want one of break_glass, just_in_time, scheduled_window, standing, "
                  "work_bound)");
  }
}

TEST(AccessDurationTest, ValidityDefaultAndReviewControl) {
  EXPECT_FALSE(Valid(AccessDuration()));
  EXPECT_EQ(OrJustInTime(AccessDuration()), AccessDuration::kJustInTime);
  EXPECT_EQ(OrJustInTime(AccessDuration::kStanding), AccessDuration::kStanding);
  EXPECT_EQ(String(AccessDuration()), "");
  // Ties the two functions together: each shape that is listed must also be valid.
  for (const AccessDuration& d : AccessDurations()) EXPECT_TRUE(Valid(d)) << d.text();
  // ParseAccessDuration would accept these three texts, but Valid takes canonical names only, so a
  // value built directly from user text can fail here.
  EXPECT_FALSE(Valid(AccessDuration("Standing")));
  EXPECT_FALSE(Valid(AccessDuration(" standing")));
  EXPECT_FALSE(Valid(AccessDuration("jit")));

  // The empty value is read as just_in_time first, which is not review controlled.
  EXPECT_FALSE(ReviewControlled(AccessDuration()));
  EXPECT_TRUE(ReviewControlled(AccessDuration::kStanding));
  EXPECT_TRUE(ReviewControlled(AccessDuration::kBreakGlass));
  EXPECT_FALSE(ReviewControlled(AccessDuration::kJustInTime));
  EXPECT_FALSE(ReviewControlled(AccessDuration::kScheduledWindow));
  EXPECT_FALSE(ReviewControlled(AccessDuration::kWorkBound));
}

// The two orders differ on purpose: break_glass comes first in the sorted text but last among the
// shapes. Sorting kDurationOrder itself would break the second half.
TEST(AccessDurationTest, VocabularyIsSortedWhileShapesKeepTheirOrder) {
  EXPECT_EQ(AccessDurationVocabulary(),
            "break_glass, just_in_time, scheduled_window, standing, work_bound");
  std::vector<AccessDuration> shapes = AccessDurations();
  ASSERT_EQ(shapes.size(), 5u);
  EXPECT_EQ(shapes.front(), AccessDuration::kJustInTime);
  EXPECT_EQ(shapes.back(), AccessDuration::kBreakGlass);
}

}  // namespace
}  // namespace tevu::types
