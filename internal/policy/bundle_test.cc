/*
 * Checks rule compilation, evaluation and the stored JSON of the policy records through the
 * package's public functions. Small builders make rules and requests that set only the fields a
 * case needs; most tests compile a rule list and then evaluate at one fixed instant, so whole
 * decisions can be compared. Error texts, reasons, hashes and encoded JSON are compared exactly,
 * which means a change of wording, key order or number form fails here. No state is shared between
 * tests.
 */
#include "internal/policy/bundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/hash/canonical.h"

namespace tevu::policy {
namespace {

using base::Duration;
using base::Result;
using base::Time;
using types::RiskTier;

// Whole seconds, so the encoded form carries no fraction and can be written as a literal in the
// round-trip test.
Time At() { return Time::Unix(1767225600, 0); }  // 2026-01-01T00:00:00Z

// A lifetime of 0 means the request asks for none, which an allowed decision answers with the full
// fifteen minutes.
Request Req(std::string cap, RiskTier tier, double amount = 0, int64_t ttl_ns = 0) {
  return Request{.tenant_id = "t1",
                 .actor_id = "agent-1",
                 .task_id = "task-1",
                 .capability = std::move(cap),
                 .tier = tier,
                 .amount_usd = amount,
                 .grant_ttl = Duration::FromNanos(ttl_ns)};
}

// Leaves the ceiling absent and both thresholds at 0, so the rule allows every tier and arms no
// amount gate until a test sets one.
Rule Allow(std::string id, std::string cap) {
  return Rule{.rule_id = std::move(id), .capability = std::move(cap), .allow = true};
}
// Relies on `allow` defaulting to false. With an empty reason the decision falls back to "denied
// by rule <id>".
Rule Deny(std::string id, std::string cap, std::string reason = "") {
  return Rule{.rule_id = std::move(id), .capability = std::move(cap), .deny_reason = reason};
}

// 15 * 60 * 10^9 nanoseconds. It is both the lifetime granted when none is asked for and the
// longest one a request can get.
constexpr int64_t kFifteenMinutes = 900'000'000'000;

// An empty list has its own sentinel, so a caller can tell "no rules" from "a bad rule".
TEST(CompileTest, EmptyListIsNoBundle) {
  Result<Bundle> b = Compile({});
  ASSERT_FALSE(b);
  EXPECT_TRUE(base::Is(b.error(), ErrNoBundle()));
  EXPECT_EQ(b.error().Message(), "policy: bundle has no rules");
}

// The literal hash pins the default rules, their canonical encoding and the engine version
// together. Changing one of them changes the bundle id too, and an envelope signed under the
// former id then fails Envelope::Compile. The id list is in rule-id order, which is the order that
// gets hashed, not the source order of DefaultRules.
TEST(CompileTest, DefaultBundleIdentityIsFixed) {
  Result<Bundle> b = DefaultBundle();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(b->BundleID(), "pb_" + b->BundleHash().substr(0, 16));
  EXPECT_EQ(b->BundleHash(), "a247bea5eb9827a2b86730bbfdff485efb77a08edf98cd50a82c320907d0f1b0");
  EXPECT_EQ(b->BundleID(), "pb_a247bea5eb9827a2");
  EXPECT_EQ(b->Version(), "tevu-policy/1");
  std::vector<std::string> ids;
  for (const Rule& r : b->Rules()) ids.push_back(r.rule_id);
  EXPECT_THAT(ids, ::testing::ElementsAre(
                       "allow-draft", "allow-external-comms", "allow-internal-state", "allow-read",
                       "allow-spend-capped", "deny-destructive", "fallback-deny"));
}

// Rebuilds the hashed text by hand. Keys are sorted by name at both levels, unlike the declared
// order that plain encoding uses; the zero threshold and the false flag are written out, while the
// empty deny_reason is left out.
TEST(CompileTest, HashCoversCanonicalRulesAndVersion) {
  Rule r{.rule_id = "r1",
         .capability = "mail",
         .max_tier = RiskTier::kR2,
         .require_human_approval_above_usd = 1.5,
         .allow = true};
  Result<Bundle> b = Compile({r});
  ASSERT_TRUE(b);
  const std::string canonical =
      R"({"rules":[{"allow":true,"capability":"mail","max_tier":2,)"
      R"("require_dual_control_above_usd":0,"require_human_approval_above_usd":1.5,)"
      R"("require_step_up":false,"rule_id":"r1"}],"version":"tevu-policy/1"})";
  EXPECT_EQ(b->BundleHash(), hash::SHA256Hex(canonical));
}

// Compiles the same rules forwards and backwards. The identity must match because sorting comes
// before hashing, and comparing with `before` shows that the sorting is done on a copy and not in
// the caller's list.
TEST(CompileTest, OrderDoesNotChangeIdentityAndCallerListIsKept) {
  std::vector<Rule> rules = DefaultRules();
  std::vector<Rule> reversed(rules.rbegin(), rules.rend());
  const std::vector<Rule> before = reversed;
  Result<Bundle> a = Compile(rules);
  Result<Bundle> b = Compile(reversed);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->BundleID(), b->BundleID());
  EXPECT_EQ(a->BundleHash(), b->BundleHash());
  EXPECT_EQ(reversed, before);
  // The bundle owns its rules: changing a copy changes nothing.
  std::vector<Rule> copy = a->Rules();
  // Index 0 is "allow-draft" after sorting, an allow rule, so clearing the flag would show in the
  // bundle if the copy shared storage with it.
  copy[0].allow = false;
  EXPECT_TRUE(a->Rules()[0].allow);
}

// Each row gives a rule list and the full message it must be refused with. The message also fixes
// which check answers first: the infinite dual-control threshold has no approval threshold beside
// it, which the pairing check would refuse as well, yet the non-finite error is the one reported.
// The two-allows row lists z-spend first and expects a-spend named first, since rules are judged
// in id order.
TEST(CompileTest, RefusesBadRules) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<Rule> rules;
    std::string message;
  };
  // Tiers run from 0 to 4, so 5 and -1 sit just outside the two ends.
  Rule tier5 = Allow("t", "x");
  tier5.max_tier = RiskTier{5};
  Rule tier_neg = Allow("t", "x");
  tier_neg.max_tier = RiskTier{-1};
  Rule negative = Allow("n", "x");
  negative.require_human_approval_above_usd = -0.5;
  Rule infinite = Allow("i", "x");
  infinite.require_dual_control_above_usd = inf;
  // Thresholds are checked on deny rules as well, although a denial never weighs an amount.
  Rule nan_deny = Deny("d", "x");
  nan_deny.require_human_approval_above_usd = std::nan("");
  // 100 is greater than the approval threshold of 0, but 0 means that gate is off. A rule that
  // asked for dual control without approval would break the promise that requires_dual_control
  // comes only with requires_approval.
  Rule dual_only = Allow("q", "x");
  dual_only.require_dual_control_above_usd = 100;
  // Keeps the dual-control threshold of 100 and adds an approval threshold of 500, so amounts
  // between them would arm the second gate before the first.
  Rule dual_below = dual_only;
  dual_below.require_human_approval_above_usd = 500;
  const Case cases[] = {
      {"empty id", {Allow("", "x")}, "policy: rule with empty RuleID"},
      {"duplicate id", {Allow("a", "x"), Deny("a", "y")}, "policy: duplicate rule id \"a\""},
      {"tier 5", {tier5}, "policy: rule \"t\" has invalid tier"},
      {"tier -1", {tier_neg}, "policy: rule \"t\" has invalid tier"},
      {"negative",
       {negative},
       "policy: rule \"n\" has a negative require_human_approval_above_usd (-0.50); a threshold "
       "below zero arms the gate for every action and is refused rather than read as a disabled "
       "gate"},
      {"infinite",
       {infinite},
       "policy: rule \"i\" has a non-finite require_dual_control_above_usd (+Inf), which compares "
       "false against every amount and would read as a gate that never arms"},
      {"nan on a deny rule",
       {nan_deny},
       "policy: rule \"d\" has a non-finite require_human_approval_above_usd (NaN), which "
       "compares false against every amount and would read as a gate that never arms"},
      {"two allows, smaller id first",
       {Allow("z-spend", "spend"), Allow("a-spend", "spend")},
       "policy: capability class \"spend\" carries two allow rules (a-spend, z-spend); Evaluate "
       "answers with the first, so the second is inert authority -- refuse the ambiguous bundle"},
      {"dual without approval",
       {dual_only},
       "policy: rule \"q\" dual-control threshold below approval threshold"},
      {"dual below approval",
       {dual_below},
       "policy: rule \"q\" dual-control threshold below approval threshold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Bundle> b = Compile(c.rules);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.message);
    // A bad rule must not match the sentinel kept for an empty list.
    EXPECT_FALSE(base::Is(b.error(), ErrNoBundle()));
  }
}

// Lists that come close to a refusal but are valid: equal thresholds, where both gates arm at the
// same amount; two allow rules in different classes, "spend" and "*"; and one class with an allow
// rule and several deny rules, since only a second allow rule makes a class ambiguous.
TEST(CompileTest, AcceptsBoundaryRules) {
  Rule equal = Allow("e", "x");
  equal.require_human_approval_above_usd = 100;
  equal.require_dual_control_above_usd = 100;
  EXPECT_TRUE(Compile({equal}));
  EXPECT_TRUE(Compile({Allow("a", "spend"), Allow("b", "*")}));
  EXPECT_TRUE(Compile({Allow("a", "spend"), Deny("b", "spend"), Deny("c", "spend")}));
}

// One request and the decision expected for it, laid out flat so that a table row stays short;
// `ttl` is in nanoseconds.
struct EvalCase {
  const char* name;
  Request req;
  bool allowed;
  bool approval;
  bool dual;
  bool step_up;
  std::string rule;
  std::string reason;
  int64_t ttl;
};

TEST(EvaluateTest, DefaultBundleDecisions) {
  Result<Bundle> b = DefaultBundle();
  ASSERT_TRUE(b);
  const std::string fallback = "no capability rule matched; failing closed";
  // The rows with NaN and infinite amounts must be refused even by the read rule. NaN compares
  // false against every threshold and -Inf lies below them all, so without a check of its own such
  // an amount would pass as one that arms no gate. "Read" reaches the wildcard rule because
  // capabilities match by exact case.
  const EvalCase cases[] = {
      {"read R0", Req("read", RiskTier::kR0), true, false, false, false, "allow-read",
       "allowed by rule allow-read", kFifteenMinutes},
      {"read R1", Req("read", RiskTier::kR1), false, false, false, false, "allow-read",
       "tier R1 exceeds maximum R0 permitted by rule allow-read", 0},
      {"draft R1", Req("draft", RiskTier::kR1, 0, 60'000'000'000), true, false, false, false,
       "allow-draft", "allowed by rule allow-draft", 60'000'000'000},
      {"internal_state R2", Req("internal_state", RiskTier::kR2), true, false, false, false,
       "allow-internal-state", "allowed by rule allow-internal-state", kFifteenMinutes},
      {"spend 200.00", Req("spend", RiskTier::kR3, 200.00), true, false, false, false,
       "allow-spend-capped", "allowed by rule allow-spend-capped", kFifteenMinutes},
      {"spend 200.01", Req("spend", RiskTier::kR3, 200.01), true, true, false, false,
       "allow-spend-capped", "allowed by rule allow-spend-capped", kFifteenMinutes},
      {"spend 10000.01", Req("spend", RiskTier::kR3, 10000.01), true, true, true, false,
       "allow-spend-capped", "allowed by rule allow-spend-capped", kFifteenMinutes},
      {"spend R4", Req("spend", RiskTier::kR4, 1), false, false, false, false, "allow-spend-capped",
       "tier R4 exceeds maximum R3 permitted by rule allow-spend-capped", 0},
      {"external_comms 1.50", Req("external_comms", RiskTier::kR3, 1.50), true, true, false, false,
       "allow-external-comms", "allowed by rule allow-external-comms", kFifteenMinutes},
      {"external_comms 1.00", Req("external_comms", RiskTier::kR2, 1.00), true, false, false, false,
       "allow-external-comms", "allowed by rule allow-external-comms", kFifteenMinutes},
      {"destructive", Req("destructive", RiskTier::kR1), false, false, false, false,
       "deny-destructive",
       "destructive actions require an explicit approval contract signed by a person", 0},
      {"unknown capability", Req("payments", RiskTier::kR0), false, false, false, false,
       "fallback-deny", fallback, 0},
      {"case-sensitive match", Req("Read", RiskTier::kR0), false, false, false, false,
       "fallback-deny", fallback, 0},
      {"spend NaN", Req("spend", RiskTier::kR3, std::nan("")), false, false, false, false,
       "allow-spend-capped",
       "amount NaN is not a finite number, so rule allow-spend-capped cannot weigh it against its "
       "thresholds; failing closed",
       0},
      {"spend +Inf", Req("spend", RiskTier::kR3, HUGE_VAL), false, false, false, false,
       "allow-spend-capped",
       "amount +Inf is not a finite number, so rule allow-spend-capped cannot weigh it against "
       "its thresholds; failing closed",
       0},
      {"read -Inf", Req("read", RiskTier::kR0, -HUGE_VAL), false, false, false, false, "allow-read",
       "amount -Inf is not a finite number, so rule allow-read cannot weigh it against its "
       "thresholds; failing closed",
       0},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Decision d = b->Evaluate(c.req, At());
    EXPECT_EQ(d.allowed, c.allowed);
    EXPECT_EQ(d.requires_approval, c.approval);
    EXPECT_EQ(d.requires_dual_control, c.dual);
    EXPECT_EQ(d.requires_step_up, c.step_up);
    EXPECT_EQ(d.matched_rule_id, c.rule);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_EQ(d.grant_ttl.Nanoseconds(), c.ttl);
    EXPECT_TRUE(d.decided_at.Equal(At()));
  }
}

// The two refusals that no rule decides, told apart by their reason: no bundle at all, and a
// bundle with neither the requested class nor a wildcard. The first is asked with a time at offset
// 3600 and must answer in UTC, as the offset check shows.
TEST(EvaluateTest, FailsClosedWithoutBundleOrMatch) {
  Decision none = Evaluate(nullptr, Req("read", RiskTier::kR0), At().In(3600));
  EXPECT_EQ(none,
            (Decision{.reason = "no policy bundle loaded; failing closed", .decided_at = At()}));
  EXPECT_EQ(none.decided_at.Offset(), 0);
  Result<Bundle> b = Compile({Allow("mail", "mail")});
  ASSERT_TRUE(b);
  Decision d = b->Evaluate(Req("payments", RiskTier::kR0), At());
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.reason, "no matching rule; failing closed");
  EXPECT_EQ(d.matched_rule_id, "");
}

// A capability with a class of its own never reaches the wildcard: "mail" is allowed although "*"
// denies, while "chat" has no class and falls to "*".
TEST(EvaluateTest, ClassesAndDenyPrecedence) {
  Result<Bundle> wildcard = Compile({Allow("mail", "mail"), Deny("zz", "*")});
  ASSERT_TRUE(wildcard);
  EXPECT_TRUE(wildcard->Evaluate(Req("mail", RiskTier::kR0), At()).allowed);
  Decision other = wildcard->Evaluate(Req("chat", RiskTier::kR0), At());
  EXPECT_FALSE(other.allowed);
  EXPECT_EQ(other.reason, "denied by rule zz");
  // A deny rule decides its class whichever id sorts first.
  for (const auto& [allow_id, deny_id] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
    Result<Bundle> b = Compile({Allow(allow_id, "mail"), Deny(deny_id, "mail", "no mail")});
    ASSERT_TRUE(b);
    Decision d = b->Evaluate(Req("mail", RiskTier::kR0), At());
    EXPECT_FALSE(d.allowed);
    EXPECT_EQ(d.matched_rule_id, deny_id);
    EXPECT_EQ(d.reason, "no mail");
    EXPECT_EQ(d.grant_ttl.Nanoseconds(), 0);
  }
}

// Tier R4 brings approval and step-up by itself, even from a rule that asks for neither, but it
// does not bring dual control.
TEST(EvaluateTest, ObligationsAndGrantLifetime) {
  Rule open = Allow("open", "x");
  Result<Bundle> b = Compile({open});
  ASSERT_TRUE(b);
  Decision r4 = b->Evaluate(Req("x", RiskTier::kR4), At());
  EXPECT_TRUE(r4.allowed);
  EXPECT_TRUE(r4.requires_approval);
  EXPECT_TRUE(r4.requires_step_up);
  EXPECT_FALSE(r4.requires_dual_control);

  // The rule's step-up flag takes effect from tier R3 upwards, so R2 passes without it.
  Rule step = Allow("step", "s");
  step.require_step_up = true;
  Result<Bundle> sb = Compile({step});
  ASSERT_TRUE(sb);
  EXPECT_FALSE(sb->Evaluate(Req("s", RiskTier::kR2), At()).requires_step_up);
  EXPECT_TRUE(sb->Evaluate(Req("s", RiskTier::kR3), At()).requires_step_up);

  // Twenty minutes is cut to fifteen. Zero and negative lifetimes count as not asked for and get
  // the full fifteen, while one nanosecond is granted as it is, since there is no lower bound.
  const struct {
    int64_t asked;
    int64_t granted;
  } ttls[] = {{20 * 60'000'000'000LL, kFifteenMinutes},
              {0, kFifteenMinutes},
              {-1, kFifteenMinutes},
              {1, 1},
              {kFifteenMinutes, kFifteenMinutes},
              {10 * 60'000'000'000LL, 10 * 60'000'000'000LL}};
  for (const auto& t : ttls) {
    SCOPED_TRACE(t.asked);
    EXPECT_EQ(b->Evaluate(Req("x", RiskTier::kR0, 0, t.asked), At()).grant_ttl.Nanoseconds(),
              t.granted);
  }
}

// "open" has no ceiling and answers R4. "mail" has an allow rule, but the deny rule in its class
// makes it not found, and "unnamed" takes the wildcard's R2. The second member of the pair matters
// because R0 alone could also be a real ceiling.
TEST(MaxTierForTest, AnswersPerClass) {
  Result<Bundle> b = Compile(
      {Allow("open", "open"), Deny("deny", "mail"), Allow("mail-a", "mail"),
       Rule{.rule_id = "wild", .capability = "*", .max_tier = RiskTier::kR2, .allow = true}});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->MaxTierFor("open"), std::pair(RiskTier::kR4, true));
  EXPECT_EQ(b->MaxTierFor("mail"), std::pair(RiskTier::kR0, false));
  EXPECT_EQ(b->MaxTierFor("unnamed"), std::pair(RiskTier::kR2, true));
  EXPECT_EQ(MaxTierFor(nullptr, "open"), std::pair(RiskTier::kR0, false));
  EXPECT_EQ(BundleHash(nullptr), "");
  EXPECT_TRUE(Rules(nullptr).empty());
}

// Fixes the stored text of the three records and checks that decisions and requests decode back to
// equal values. Keys here follow declared order, not the sorted order of the canonical form, and
// false flags are written out.
TEST(StoredFormTest, DecisionAndRequestRoundTrip) {
  Decision d{.allowed = true,
             .requires_approval = true,
             .matched_rule_id = "allow-read",
             .reason = "allowed by rule allow-read",
             .grant_ttl = Duration::FromNanos(kFifteenMinutes),
             .decided_at = At()};
  Result<std::string> text = base::json::Encode(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"allowed":true,"requires_approval":true,"requires_dual_control":false,)"
                   R"("requires_step_up":false,"matched_rule_id":"allow-read",)"
                   R"("reason":"allowed by rule allow-read","grant_ttl":900000000000,)"
                   R"("decided_at":"2026-01-01T00:00:00Z"})");
  Result<Decision> back = base::json::Decode<Decision>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  Request req = Req("spend", RiskTier::kR3, 12.5, 5);
  Result<std::string> rt = base::json::Encode(req);
  ASSERT_TRUE(rt);
  EXPECT_EQ(*rt,
            R"({"tenant_id":"t1","actor_id":"agent-1","task_id":"task-1","capability":"spend",)"
            R"("tier":3,"amount_usd":12.5,"grant_ttl":5})");
  Result<Request> rback = base::json::Decode<Request>(*rt);
  ASSERT_TRUE(rback);
  EXPECT_EQ(*rback, req);

  // Index 6 is the last rule in source order, the wildcard denial. It has no ceiling, so max_tier
  // is missing from the text, while the zero thresholds and false flags stay.
  Rule deny = DefaultRules()[6];
  Result<std::string> rule_text = base::json::Encode(deny);
  ASSERT_TRUE(rule_text);
  EXPECT_EQ(*rule_text,
            R"({"rule_id":"fallback-deny","capability":"*",)"
            R"("require_human_approval_above_usd":0,"require_dual_control_above_usd":0,)"
            R"("require_step_up":false,"allow":false,)"
            R"("deny_reason":"no capability rule matched; failing closed"})");
}

}  // namespace
}  // namespace tevu::policy
