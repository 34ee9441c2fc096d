/*
 * Checks the approval record's enums, its Validate, and the two questions asked of it later,
 * Usable and BoundToBundle. Granted builds a record that passes all three, and the table cases
 * each start from a fresh copy, so a failure comes from that case's change or arguments alone.
 * Many cases break two rules at once to pin which one is reported first. Messages are compared
 * whole, so rewording one in the code means changing it here.
 */
#include "internal/types/approval.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"

namespace tevu::types {
namespace {

// The offset of 7200 seconds makes 12:00 local time 10:00 in UTC, which is the hour the late case
// in the Usable test expects.
const base::Time kExpiry = base::Time::Date(2026, 5, 1, 12, 0, 0, 500, 7200).value();

Approval Granted() {
  Approval a;
  a.approval_id = "ap1";
  a.tenant_id = "t1";
  a.work_id = "w1";
  // Matches the intent passed in many of the Usable cases. The class and authority are left at
  // their defaults, which the valid case shows to pass.
  a.intent_id = "int-1";
  a.approver = "p1";
  a.state = ApprovalState::kGranted;
  a.bundle_hash = "pbhash-1";
  a.expires_at = kExpiry;
  return a;
}

TEST(ApprovalEnumsTest, StringsParseAndValidate) {
  EXPECT_EQ(String(ApprovalState::kNotRequired), "not_required");
  EXPECT_EQ(String(ApprovalState::kExpired), "expired");
  // Out-of-range values print their number instead of failing, so a bad value can still be named
  // in a message.
  EXPECT_EQ(String(ApprovalState{5}), "unknown(5)");
  EXPECT_EQ(String(ApproverClass::kService), "service");
  EXPECT_EQ(String(ApproverClass{3}), "unknown(3)");
  EXPECT_EQ(String(ApprovalAuthority::kRecommended), "recommended");
  EXPECT_EQ(String(ApprovalAuthority{2}), "unknown(2)");

  // Case and surrounding spaces are ignored, but person, the word policies print for the human
  // class, is not accepted.
  EXPECT_EQ(ParseApproverClass(" AGENT "), ApproverClass::kAgent);
  EXPECT_EQ(ParseApproverClass("person"), std::nullopt);
  EXPECT_EQ(ApproverClasses().size(), 3u);

  base::Result<void> cls = Validate(ApproverClass{3});
  ASSERT_FALSE(cls.has_value());
  EXPECT_EQ(cls.error().Message(),
            "types: unknown approver class 3 (want one of human, agent, service)");
  base::Result<void> auth = Validate(ApprovalAuthority{2});
  ASSERT_FALSE(auth.has_value());
  EXPECT_EQ(auth.error().Message(),
            "types: unknown approval authority 2 (want \"granted\" or \"recommended\")");
  EXPECT_TRUE(Decisive(ApprovalAuthority::kGranted));
  EXPECT_FALSE(Decisive(ApprovalAuthority::kRecommended));
  // An unknown authority counts as not decisive, so a bad value cannot pass as a grant.
  EXPECT_FALSE(Decisive(ApprovalAuthority{2}));
}

TEST(ApprovalValidateTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Approval&)> change;
    // Null when just the text is checked; otherwise the error that must still be found inside the
    // wrapped one.
    const base::Error* sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"valid", [](Approval&) {}, nullptr, ""},
      {"rule 1",
       [](Approval& a) {
         // With the approver missing too, the missing id is reported first.
         a.work_id.clear();
         a.approver.clear();
       },
       nullptr, "types: approval requires ApprovalID, TenantID and WorkID"},
      {"rule 2",
       [](Approval& a) {
         // The expiry is also unset, but the approver is checked before it.
         a.approver.clear();
         a.expires_at = base::Time();
       },
       nullptr, "types: approval \"ap1\" has no approver"},
      {"rule 3",
       [](Approval& a) {
         a.expires_at = base::Time();
         // The bad class would fail as well; the missing expiry comes first.
         a.approver_kind = ApproverClass{4};
       },
       nullptr, "types: approval \"ap1\" never expires; an approval must be bounded"},
      {"rule 4.1",
       [](Approval& a) {
         a.approver_kind = ApproverClass{4};
         // Class and authority are both out of range, and the class is checked first.
         a.approver_authority = ApprovalAuthority{3};
       },
       nullptr,
       "types: approval \"ap1\": types: unknown approver class 4 (want one of human, agent, "
       "service)"},
      {"rule 4.2", [](Approval& a) { a.approver_authority = ApprovalAuthority{3}; }, nullptr,
       "types: approval \"ap1\": types: unknown approval authority 3 (want \"granted\" or "
       "\"recommended\")"},
      {"rule 4.3: an agent approver without a model",
       [](Approval& a) {
         a.approver_kind = ApproverClass::kAgent;
         // Provider and family are not enough: without approver_model the identity is incomplete.
         a.approver_model_provider = "prov";
         a.approver_model_family = "fam";
       },
       nullptr,
       "types: approval \"ap1\" was decided by an agent but records no registered model "
       "identity"},
      {"an agent approver with a model but no source",
       [](Approval& a) {
         a.approver_kind = ApproverClass::kAgent;
         a.approver_model_provider = "prov";
         a.approver_model_family = "fam";
         a.approver_model = "m1";
       },
       nullptr, ""},
      {"a service approver needs no model",
       [](Approval& a) { a.approver_kind = ApproverClass::kService; }, nullptr, ""},
      {"rule 5: the requester's set keeps its sentinel",
       [](Approval& a) {
         a.requester = "agent-7";
         // agent-7 is both requester and manager, which breaks the set's own rule. The unknown
         // source 4 would fail too, so this also shows that the set is checked first.
         a.requester_managers = {
             ManagerEntry{"agent-7", ActorKind::kAgent, ManagerRole::kAccountable, false}};
         a.requester_managers_source = ManagerSource{4};
       },
       &ErrManagerSelf(),
       "types: approval \"ap1\": an actor cannot manage itself: actor \"agent-7\" names itself "
       "as its own manager (entry 0)"},
      {"an empty requester set is not validated",
       [](Approval& a) { a.requester_managers = ManagerSet::Empty(); }, nullptr, ""},
      {"rule 6",
       [](Approval& a) {
         a.requester_managers_source = ManagerSource{4};
         // An unknown action is refused by a later rule; the source error wins.
         a.action = "launch";
       },
       &ErrManagerSource(),
       "types: approval \"ap1\": manager source is not one TEVU can name: unknown manager source "
       "4"},
      {"rule 7", [](Approval& a) { a.action = "launch"; }, nullptr,
       "types: approval \"ap1\" records an unknown action \"launch\""},
      {"an action name", [](Approval& a) { a.action = "pay"; }, nullptr, ""},
      {"an action name as ParseAction reads it", [](Approval& a) { a.action = " Pay "; }, nullptr,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Approval a = Granted();
    c.change(a);
    base::Result<void> r = a.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.message);
    if (c.sentinel != nullptr) {
      // The message carries the approval's prefix, so identity is tested with base::Is, which must
      // see through that wrapping.
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    }
  }
}

TEST(ApprovalUsableTest, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(Approval&)> change;
    std::string intent;
    base::Time at;
    std::string message;
  };
  const base::Time before = kExpiry.Add(-base::Duration::kHour);
  // One nanosecond past the expiry is the first refused instant, since the expiry itself is still
  // usable.
  const base::Time after = kExpiry.Add(base::Duration::kNanosecond);
  // The cases run through the rules in order: state, approver, expiry set, expiry passed, intent
  // named, intent equal. The pending case, for example, is late and has another intent, yet the
  // state is reported.
  const Case cases[] = {
      {"usable before expiry", [](Approval&) {}, "int-1", before, ""},
      {"usable at exactly the expiry", [](Approval&) {}, "int-1", kExpiry, ""},
      {"pending", [](Approval& a) { a.state = ApprovalState::kPending; }, "other", after,
       "approval \"ap1\" is pending"},
      {"rejected", [](Approval& a) { a.state = ApprovalState::kRejected; }, "int-1", before,
       "approval \"ap1\" is rejected"},
      {"expired state", [](Approval& a) { a.state = ApprovalState::kExpired; }, "int-1", before,
       "approval \"ap1\" is expired"},
      {"not required", [](Approval& a) { a.state = ApprovalState::kNotRequired; }, "int-1", before,
       "approval \"ap1\" is not_required"},
      {"no approver",
       [](Approval& a) {
         a.approver.clear();
         // Both the approver and the expiry are missing; the approver is reported.
         a.expires_at = base::Time();
       },
       "int-1", before, "approval \"ap1\" is granted but names no approver"},
      {"no expiry", [](Approval& a) { a.expires_at = base::Time(); }, "", before,
       "approval \"ap1\" has no expiry; an unbounded approval is not an approval"},
      {"a nanosecond late, shown in UTC to whole seconds", [](Approval&) {}, "other", after,
       "approval \"ap1\" expired at 2026-05-01T10:00:00Z"},
      {"no intent on either side", [](Approval& a) { a.intent_id.clear(); }, "", before,
       "approval \"ap1\" and the requested action must both name an intent"},
      {"no requested intent", [](Approval&) {}, "", before,
       "approval \"ap1\" and the requested action must both name an intent"},
      {"another intent", [](Approval&) {}, "int-2", before,
       "approval \"ap1\" authorises a different action"},
      {"authority is not Usable's question",
       [](Approval& a) { a.approver_authority = ApprovalAuthority::kRecommended; }, "int-1", before,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Approval a = Granted();
    c.change(a);
    base::Result<void> r = a.Usable(c.intent, c.at);
    if (c.message.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), c.message);
    }
  }
}

// A missing hash is never treated as a match, and the message names the side that lacks it.
TEST(ApprovalBoundToBundleTest, FailsClosedAndSaysWhichSideLacksAHash) {
  Approval a = Granted();
  EXPECT_TRUE(a.BoundToBundle("pbhash-1").has_value());

  base::Result<void> other = a.BoundToBundle("pbhash-2");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().Message(),
            "approval \"ap1\" was raised under policy bundle pbhash-1 but this decision is taken "
            "under policy bundle pbhash-2; an approval by a person does not carry across a policy "
            "change, so the action must be approved under the bundle it will run under");

  // The approval still has its hash, so the decision is the side without one.
  base::Result<void> decision_empty = a.BoundToBundle("");
  ASSERT_FALSE(decision_empty.has_value());
  EXPECT_EQ(decision_empty.error().Message(),
            "this decision records no policy bundle, so approval \"ap1\" cannot be checked "
            "against the rules it was raised under; failing closed");

  Approval unbound = Granted();
  unbound.bundle_hash.clear();
  // Both hashes are empty and so equal, yet the check fails. The approval's side is tested first,
  // which is why the message is about the approval.
  base::Result<void> approval_empty = unbound.BoundToBundle("");
  ASSERT_FALSE(approval_empty.has_value());
  EXPECT_EQ(approval_empty.error().Message(),
            "approval \"ap1\" records no policy bundle, so no decision can be shown to have been "
            "taken under the rules the approver saw; it must be raised again under the current "
            "bundle");
}

}  // namespace
}  // namespace tevu::types
