#include "internal/console/dashboards/spend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/console/dashboards/test_util_test.h"

namespace tevu::console::dashboards {
namespace {

using base::Duration;

const base::Time kNow = T("2026-03-31T00:00:00Z");
const views::Window kWindow = views::LastDays(kNow, 30);

types::Work Work(std::string id, double budget, double committed, std::string sponsor = "m1",
                 std::string assignee = "a1") {
  types::Work w;
  w.work_id = std::move(id);
  w.tenant_id = "t1";
  w.title = "Title " + w.work_id;
  w.state = types::WorkState::kOpen;
  w.sponsor = std::move(sponsor);
  w.assignee = std::move(assignee);
  w.budget_usd = budget;
  w.committed_usd = committed;
  return w;
}

work::Event Ev(std::string kind, std::string work, std::string step, double amount, base::Time at) {
  work::Event e;
  e.kind = std::move(kind);
  e.effect_key = {std::move(work), std::move(step)};
  e.amount_usd = amount;
  e.at = at;
  return e;
}

SpendInput Input() {
  SpendInput in;
  in.tenant_id = "t1";
  in.window = kWindow;
  in.now = kNow;
  in.currency = "USD";
  return in;
}

journal::AuditRecord Spending(std::string intent, bool allowed, std::string work, std::string step,
                              std::string capability, base::Time at) {
  journal::AuditRecord r = Rec(std::move(intent), allowed, at, "a1", std::move(capability));
  r.intent.work_id = work;
  r.intent.effect_key = work + "\x1f" + step;
  return r;
}

TEST(ComputeSpendTest, NoWorkIsTheGoldenEmptyDocument) {
  SpendInput in = Input();
  in.window = views::WindowOf(T("2026-03-01T00:00:00Z"), kNow);
  base::Result<std::string> doc = base::json::Encode(ComputeSpend(in));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(
      *doc,
      R"({"tenant_id":"t1","window":{"start":"2026-03-01T00:00:00Z","end":"2026-03-31T00:00:00Z"},)"
      R"("currency":"USD","currency_known":true,"currency_note":"every amount is stated in USD, )"
      R"(the denomination of the work ledger's own budget_usd / committed_usd fields and the )"
      R"(sealed intent's amount_at_risk_usd field.","works":0,)"
      R"("cap":{"value":0,"declared":false},"committed":{"value":0,"declared":false},)"
      R"("remaining":{"value":0,"declared":false},"works_with_cap":0,"works_without_cap":[],)"
      R"("agents":[],"teams":[],"capabilities":[],"top":null,)"
      R"("unattributed":{"value":0,"declared":false},"unattributed_keys":0,)"
      R"("unattributed_works":0,"ledger_discrepancies":[],"unattributed_note":"",)"
      R"("ceiling_hit_refusals":[],"ceiling_hit_refusal_total":0,)"
      R"("amount_at_risk":{"value":0,"declared":false},"allowed_decisions":0,)"
      R"("allowed_decisions_with_amount":0,"projections":[]})");
}

TEST(ProjectBreachTest, Cases) {
  struct Case {
    const char* name;
    double cap, committed, burn;
    views::Window window;
    base::Time at;
    const char* note;
  } cases[] = {
      {"forty of a hundred over thirty days", 100, 40, 40, kWindow,
       kNow.Add(Duration::kHour * 24 * 45),
       "projected from this period's average rate; a change in the rate moves it"},
      {"no burn",
       100,
       100,
       0,
       kWindow,
       {},
       "nothing was committed in this period, so there is no rate to project"},
      {"at the cap", 100, 100, 5, kWindow, kNow,
       "already at or above the cap: the ceiling has been reached"},
      {"zero window",
       100,
       40,
       40,
       {},
       {},
       "no period was established, so there is no rate to project"},
      {"beyond range",
       1e12,
       0,
       1e-6,
       kWindow,
       {},
       "the projected breach is beyond the representable range at this rate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BreachProjection p = ProjectBreach(c.cap, c.committed, c.burn, c.window, kNow);
    EXPECT_EQ(p.at, c.at);
    EXPECT_EQ(p.note, c.note);
  }
  EXPECT_NEAR(ProjectBreach(100, 40, 40, kWindow, kNow).rate_per_day, 40.0 / 30, 1e-12);
}

TEST(CeilingRefusalKindTest, MarkersInAnyCase) {
  struct Case {
    const char* reason;
    std::optional<std::string> kind;
  } cases[] = {
      {"Work budget EXCEEDED", "work budget"},
      {"work: work \"w1\" has 1.00 remaining of 5.00 and cannot cover 2.00", "work budget"},
      {"directory: amount 9.00 exceeds per-task cap 5.00, the tightest", "scope spend cap"},
      {"declared amount above the registered cost ceiling", "capability cost ceiling"},
      {"policy says no", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(CeilingRefusalKind(c.reason), c.kind);
  }
}

TEST(ComputeSpendTest, BurnRateAndBreachOfOneWorkItem) {
  SpendInput in = Input();
  in.works = {Work("w1", 100, 40)};
  in.history["w1"] = {Ev("create", "", "", 0, T("2026-03-01T00:00:00Z")),
                      Ev("commit", "w1", "s1", 40, T("2026-03-10T00:00:00Z"))};
  in.records = Held(std::vector<journal::AuditRecord>{
      Spending("i1", true, "w1", "s1", "pay@2", T("2026-03-10T00:00:00Z"))});
  Spend s = ComputeSpend(in);
  ASSERT_EQ(s.projections.size(), 1u);
  const WorkProjection& p = s.projections[0];
  EXPECT_EQ(p.burn_in_window, 40);
  EXPECT_EQ(p.projected_breach_at, kNow.Add(Duration::kHour * 24 * 45));
  ASSERT_EQ(s.capabilities.size(), 1u);
  EXPECT_EQ(s.capabilities[0].capability, "pay");
  EXPECT_EQ(s.capabilities[0].committed.value, 40);
  EXPECT_EQ(s.unattributed_keys, 0);
  EXPECT_FALSE(s.unattributed.declared);
  EXPECT_TRUE(s.unattributed_note.empty());
  ASSERT_EQ(s.agents.size(), 1u);
  EXPECT_EQ(s.agents[0].burn_in_window, 40);
}

TEST(ComputeSpendTest, ALedgerThatDisagreesWithItsLogIsNamed) {
  SpendInput in = Input();
  in.works = {Work("w1", 100, 40), Work("w2", 100, 30.0000000001)};
  in.history["w1"] = {Ev("commit", "w1", "s1", 30, T("2026-03-10T00:00:00Z"))};
  in.history["w2"] = {Ev("commit", "w2", "s1", 30, T("2026-03-10T00:00:00Z"))};
  Spend s = ComputeSpend(in);
  EXPECT_EQ(s.ledger_discrepancies.size(), 1u);
  EXPECT_EQ(s.ledger_discrepancies[0],
            "work w1 reports 40.00 committed and its transition log folds to 30.00; the 10.00 "
            "difference is reported as unattributed");
  // 10 from the fold and the two unowned keys (30 each).
  EXPECT_NEAR(s.unattributed.value, 70, 1e-6);
  EXPECT_EQ(s.unattributed_keys, 2);
  EXPECT_FALSE(s.unattributed_note.empty());
}

TEST(ComputeSpendTest, AWorkItemWithoutAReadableLogIsUnattributedWhole) {
  SpendInput in = Input();
  in.works = {Work("w1", 100, 25), Work("w2", 10, 0)};
  in.history_unavailable = {"w1", "w2"};
  Spend s = ComputeSpend(in);
  EXPECT_EQ(s.unattributed.value, 25);
  EXPECT_TRUE(s.unattributed.declared);
  EXPECT_EQ(s.unattributed_works, 1);
}

TEST(ComputeSpendTest, AReleaseInsideTheWindowOfAnEarlierCommit) {
  SpendInput in = Input();
  in.works = {Work("w1", 100, 0)};
  in.history["w1"] = {Ev("commit", "w1", "s1", 20, T("2026-02-01T00:00:00Z")),
                      Ev("release", "w1", "s1", 20, T("2026-03-10T00:00:00Z"))};
  in.records = Held(std::vector<journal::AuditRecord>{
      Spending("i1", true, "w1", "s1", "pay", T("2026-02-01T00:00:00Z"))});
  Spend s = ComputeSpend(in);
  EXPECT_EQ(s.projections[0].burn_in_window, 0);
  EXPECT_TRUE(s.projections[0].released_more);
  EXPECT_EQ(s.agents[0].burn_in_window, -20);
  EXPECT_TRUE(s.teams[0].released_more);
  EXPECT_TRUE(s.capabilities.empty());  // a released key belongs to no capability
  EXPECT_EQ(s.unattributed_keys, 0);
}

TEST(ComputeSpendTest, TheLatestAllowedDecisionOwnsAKey) {
  SpendInput in = Input();
  in.works = {Work("w1", 100, 10)};
  in.history["w1"] = {Ev("commit", "w1", "s1", 10, T("2026-03-10T00:00:00Z"))};
  const base::Time at = T("2026-03-09T00:00:00Z");
  in.records = Held(std::vector<journal::AuditRecord>{
      Spending("i2", true, "w1", "s1", "late", at.Add(Duration::kSecond)),
      Spending("i1", true, "w1", "s1", "early", at),
      Spending("i3", false, "w1", "s1", "refused", at.Add(Duration::kHour)),
      Spending("i0", true, "w1", "s1", "tie-small", at.Add(Duration::kSecond))});
  Spend s = ComputeSpend(in);
  ASSERT_EQ(s.capabilities.size(), 1u);
  EXPECT_EQ(s.capabilities[0].capability, "late");  // equal instants: the greater intent id
}

TEST(ComputeSpendTest, TopSpendersOrderAndLength) {
  SpendInput in = Input();
  for (int i = 0; i < 4; ++i) {
    in.works.push_back(Work("w" + std::to_string(i), 100, 10 * i, "m" + std::to_string(i),
                            "a" + std::to_string(i)));
  }
  in.works.push_back(Work("w9", 100, 30, "x", "x"));
  Spend s = ComputeSpend(in);
  ASSERT_EQ(s.top.size(), 5u);
  std::vector<std::string> order;
  for (const GroupSpend& g : s.top) order.push_back(g.kind + ":" + g.key);
  EXPECT_EQ(order,
            (std::vector<std::string>{"agent:a3", "team:m3", "agent:x", "team:x", "agent:a2"}));
}

TEST(ComputeSpendTest, RefusalsAndAmountAtRiskInThePeriod) {
  SpendInput in = Input();
  journal::AuditRecord allowed = Rec("i1", true, T("2026-03-10T00:00:00Z"));
  allowed.intent.amount_at_risk_usd = 12.5;
  journal::AuditRecord zero = Rec("i2", true, T("2026-03-11T00:00:00Z"));
  journal::AuditRecord budget = Rec("i4", false, T("2026-03-12T00:00:00Z"));
  budget.decision.reason = "Budget Exceeded for w1";
  journal::AuditRecord scope = Rec("i3", false, T("2026-03-12T00:00:00Z"));
  scope.decision.reason = "amount 9.00 exceeds per-task cap 5.00";
  journal::AuditRecord plain = Rec("i5", false, T("2026-03-12T00:00:00Z"));
  journal::AuditRecord old = Rec("i6", false, T("2026-01-12T00:00:00Z"));
  old.decision.reason = "cannot cover";
  in.records = Held(std::vector<journal::AuditRecord>{allowed, zero, budget, scope, plain, old,
                                                      Governance("i7", T("2026-03-12T00:00:00Z"))});
  Spend s = ComputeSpend(in);
  EXPECT_EQ(s.allowed_decisions, 2);
  EXPECT_EQ(s.allowed_decisions_with_amount, 1);
  EXPECT_EQ(s.amount_at_risk.value, 12.5);
  ASSERT_EQ(s.ceiling_hit_refusal_total, 2);
  EXPECT_EQ(s.ceiling_hit_refusals[0].intent_id, "i3");
  EXPECT_EQ(s.ceiling_hit_refusals[0].kind, "scope spend cap");
  EXPECT_EQ(s.ceiling_hit_refusals[1].kind, "work budget");
}

TEST(ComputeSpendTest, BlankCurrencyIsKeptButNotKnown) {
  SpendInput in = Input();
  in.currency = "  ";
  Spend s = ComputeSpend(in);
  EXPECT_EQ(s.currency, "  ");
  EXPECT_FALSE(s.currency_known);
}

}  // namespace
}  // namespace tevu::console::dashboards
