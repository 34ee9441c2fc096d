/*
 * Checks ComputeAdoption from the outside: each test builds an AdoptionInput in memory, calls the
 * function and compares the returned Adoption with figures worked out by hand. Input() supplies
 * the tenant and a fixed March window, and a test adds just the records, receipts, requests,
 * actors or capabilities it is about. Because the result depends on the input alone, some tests
 * extend one input and compute again to show what a single extra record changes. Counts are read
 * from the figures themselves, and the records behind them through Metric(), so that a figure and
 * its evidence are held to the same population.
 */
#include "internal/console/dashboards/adoption.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "internal/console/dashboards/test_util_test.h"

namespace tevu::console::dashboards {
namespace {

using base::Duration;

// Thirty days. The window before it, used for the trend, therefore reaches back into February and
// covers the i-prior record below, while a decision on 2026-02-28 falls outside this one.
const views::Window kWindow = views::WindowOf(T("2026-03-01T00:00:00Z"), T("2026-03-31T00:00:00Z"));

// Leaves false_denial_window unset, so tests built on this run with the one-hour default.
AdoptionInput Input() {
  AdoptionInput in;
  in.tenant_id = "t1";
  in.window = kWindow;
  return in;
}

// The tenant matches Input(), since actors are resolved within the tenant being computed. An empty
// sponsor makes an agent that contributes no manager.
types::ActorRef Agent(std::string id, std::string sponsor) {
  types::ActorRef a;
  a.actor_id = std::move(id);
  a.tenant_id = "t1";
  a.kind = types::ActorKind::kAgent;
  a.sponsor = std::move(sponsor);
  return a;
}

types::ActorRef Person(std::string id) {
  types::ActorRef a = Agent(std::move(id), "");
  a.kind = types::ActorKind::kHuman;
  return a;
}

// Empty input must still yield a full set of metrics, each with its source sentence, so that a
// reader can look up a metric without first checking that it has data.
TEST(ComputeAdoptionTest, NothingGivesZeroFiguresAndAllFourteenMetrics) {
  Adoption a = ComputeAdoption(Input());
  EXPECT_EQ(a.coverage.decisions, 0);
  EXPECT_EQ(a.allowed + a.denied + a.refused_then_granted, 0);
  EXPECT_EQ(a.unclassified_trend, views::Trend::kUnknown);
  EXPECT_EQ(a.false_denial_window, Duration::kHour);
  // In ascending order by name, which is the order the evidence must have: the loop compares by
  // index, so a new metric has to be inserted here at its sorted place.
  const std::vector<std::string> names = {
      "active-agents", "active-managers", "allowed",       "capabilities",
      "decisions",     "denied",          "false-denials", "governance-events",
      "observed",      "rail-confirmed",  "refusals",      "refused-then-granted",
      "requests",      "unclassified"};
  ASSERT_EQ(a.evidence.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(a.evidence[i].metric, names[i]);
    EXPECT_FALSE(a.evidence[i].source.empty());
    EXPECT_EQ(a.evidence[i].total, 0);
    EXPECT_EQ(a.evidence[i].window, kWindow);
  }
  EXPECT_EQ(a.Metric("decisions").source,
            "sealed ACTION records with a decision instant inside the window");
  // Lookup is case-sensitive, and an unknown name gives an empty entry rather than a failure. The
  // empty source tells it apart from a known metric that merely counted nothing.
  MetricEvidence none = a.Metric("Decisions");
  EXPECT_TRUE(none.source.empty());
  EXPECT_EQ(none.total, 0);
}

TEST(ComputeAdoptionTest, TheKnownMixSplitsDecisionsAndSetsGovernanceApart) {
  const base::Time at = T("2026-03-10T09:00:00Z");
  AdoptionInput in = Input();
  in.records = Held(std::vector<journal::AuditRecord>{
      Rec("i-denied", false, at), Rec("i-confirmed", true, at), Rec("i-unconfirmed", true, at),
      Rec("i-observed", true, at), Governance("i-gov", at)});
  in.receipts =
      Held(std::vector<journal::Receipt>{Executed("r-confirmed", "i-confirmed", at, "inline", true),
                                         Executed("r-unconfirmed", "i-unconfirmed", at),
                                         Executed("r-observed", "i-observed", at, "pass_through")});
  // Its custody text is empty, which on an executed receipt would count as observed. Only the
  // claimed state keeps it out, so this receipt guards the check on execution state.
  journal::Receipt control = Executed("r-claim", "i-unconfirmed", at, "");
  control.execution_state = "claimed";
  in.receipts.push_back(Held(control));
  // Rail evidence names i-confirmed alone. i-unconfirmed has an executed receipt too, yet must not
  // raise rail_confirmed.
  in.rail = {{"i-confirmed", "eff-r-confirmed", at, "rail"}};
  Adoption a = ComputeAdoption(in);
  EXPECT_EQ(a.coverage.decisions, 4);
  EXPECT_EQ(a.allowed, 3);
  EXPECT_EQ(a.denied, 1);
  EXPECT_EQ(a.refusals, 1);
  EXPECT_EQ(a.coverage.rail_confirmed, 1);
  EXPECT_EQ(a.coverage.observed, 1);
  EXPECT_EQ(a.coverage.governance_events, 1);
  // One decision in four: 10000 * 1 / 4 = 2500. The governance record is not in the divisor; with
  // it the figure would be 2000.
  EXPECT_EQ(a.coverage.coverage_basis_points, 2500);
  EXPECT_EQ(a.Metric("governance-events").total, 1);
  EXPECT_EQ(a.Metric("decisions").total, 4);
  // The pass-through receipt is observed; the execution control offers nothing.
  MetricEvidence observed = a.Metric("observed");
  ASSERT_EQ(observed.refs.size(), 1u);
  EXPECT_EQ(observed.refs[0].id, "i-observed");
}

// No records are supplied, so these references come from the receipts alone. Empty custody text
// counts as observed and customer_vault does not. An inline receipt counts once reported_by is
// set, so the custody text does not settle the matter by itself.
TEST(ComputeAdoptionTest, ObservedReferencesFollowTheCustodyText) {
  const base::Time at = T("2026-03-10T09:00:00Z");
  AdoptionInput in = Input();
  journal::Receipt reported = Executed("r1", "i-reported", at, "inline");
  reported.reported_by = "a1";
  in.receipts = Held(std::vector<journal::Receipt>{Executed("r2", "i-empty", at, ""),
                                                   Executed("r3", "i-vault", at, "customer_vault"),
                                                   reported});
  MetricEvidence observed = ComputeAdoption(in).Metric("observed");
  std::vector<std::string> ids;
  for (const EvidenceRef& r : observed.refs) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"i-empty", "i-reported"}));
}

// Separates two measures. refused_then_granted needs just an allowed retry at or after the
// refusal, however late; a false-denial candidate also needs an approval id on the retry and a gap
// within the follow-up window. With the refusal at 10:00:00, a retry at 11:00:00 has a gap of
// exactly one hour and is a candidate, while 11:00:01 still counts as granted but is not. The last
// case shows that the retry may lie beyond the reporting window, as long as the refusal is inside
// it.
TEST(ComputeAdoptionTest, FalseDenialCandidatesByTheFollowUpWindow) {
  struct Case {
    const char* name;
    const char* retry_at;
    std::string approval;
    int64_t refused_then_granted;
    size_t candidates;
  } cases[] = {
      {"thirty minutes later", "2026-03-10T10:30:00Z", "ap-1", 1, 1},
      {"exactly one hour", "2026-03-10T11:00:00Z", "ap-1", 1, 1},
      {"one second too late", "2026-03-10T11:00:01Z", "ap-1", 1, 0},
      {"no approval named", "2026-03-10T10:30:00Z", "", 1, 0},
      {"at the very instant", "2026-03-10T10:00:00Z", "ap-1", 1, 1},
      {"before the refusal", "2026-03-10T09:59:59Z", "ap-1", 0, 0},
      {"after the window's end", "2026-03-31T00:00:00Z", "", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AdoptionInput in = Input();
    journal::AuditRecord refused = Rec("i-refused", false, T("2026-03-10T10:00:00Z"));
    // Refusal and retry must share the work id, or they would not be matched as the same action.
    refused.intent.work_id = "w1";
    journal::AuditRecord retry = Rec("i-retry", true, T(c.retry_at));
    retry.intent.work_id = "w1";
    retry.intent.approval_id = c.approval;
    in.records = Held(std::vector<journal::AuditRecord>{refused, retry});
    Adoption a = ComputeAdoption(in);
    EXPECT_EQ(a.refused_then_granted, c.refused_then_granted);
    ASSERT_EQ(a.false_denials.size(), c.candidates);
    if (c.candidates == 1) {
      EXPECT_EQ(a.false_denials[0].gap, T(c.retry_at).Sub(T("2026-03-10T10:00:00Z")));
      EXPECT_EQ(a.false_denials[0].allowed_intent_id, "i-retry");
    }
  }
}

// The first retry decides, even when a later one would qualify. i-c comes earliest but belongs to
// other work, so i-a at 10:10 is the match; it has no approval, and i-b at 10:20 does not take its
// place. i-before-window is refused before the window opens, so the count stays at 1.
TEST(ComputeAdoptionTest, OnlyTheFirstRetryOfTheSameActionIsJudged) {
  AdoptionInput in = Input();
  journal::AuditRecord late_unapproved = Rec("i-a", true, T("2026-03-10T10:10:00Z"));
  late_unapproved.intent.approval_id = "";
  journal::AuditRecord approved = Rec("i-b", true, T("2026-03-10T10:20:00Z"));
  journal::AuditRecord other_work = Rec("i-c", true, T("2026-03-10T10:05:00Z"));
  other_work.intent.work_id = "w-other";
  other_work.intent.approval_id = "ap-c";
  in.records = Held(std::vector<journal::AuditRecord>{
      Rec("i-refused", false, T("2026-03-10T10:00:00Z")), late_unapproved, approved, other_work,
      Rec("i-before-window", false, T("2026-02-28T10:00:00Z"))});
  Adoption a = ComputeAdoption(in);
  EXPECT_EQ(a.refused_then_granted, 1);
  EXPECT_TRUE(a.false_denials.empty());
}

TEST(ComputeAdoptionTest, EachRefusalMeetsTheFirstRetryAtOrAfterIt) {
  AdoptionInput in = Input();
  const base::Time base = T("2026-03-10T10:00:00Z");
  auto at = [&base](int minutes) { return base.Add(Duration::kMinute * minutes); };
  std::vector<journal::AuditRecord> records;
  // One busy action key: retries and refusals interleaved, out of time order.
  for (int m : {30, 10, 20}) records.push_back(Rec("i-ok-" + std::to_string(m), true, at(m)));
  // Expected matches by minute: 5 meets 10, 20 meets the retry at the same minute with a gap of
  // zero, 25 meets 30, and 31 finds nothing. Matching in journal order instead of time order would
  // pair 5 with 30.
  for (int m : {25, 5, 31, 20}) records.push_back(Rec("i-no-" + std::to_string(m), false, at(m)));
  for (journal::AuditRecord& r : records) {
    r.intent.work_id = "w1";
    if (r.decision.allowed) r.intent.approval_id = "ap";
  }
  in.records = Held(std::move(records));
  Adoption a = ComputeAdoption(in);
  EXPECT_EQ(a.refused_then_granted, 3);
  std::vector<std::string> pairs;
  for (const FalseDenial& d : a.false_denials) {
    pairs.push_back(d.refused_intent_id + ">" + d.allowed_intent_id);
  }
  // Newest refusal first; the one after every retry has none.
  EXPECT_EQ(pairs,
            (std::vector<std::string>{"i-no-25>i-ok-30", "i-no-20>i-ok-20", "i-no-5>i-ok-10"}));
}

// The busy key above for each of many works, their records interleaved
// across the journal, so that the records are read and the retries sorted
// on several threads: each refusal still meets its own key's first retry,
// and each kept reference names that retry.
TEST(ComputeAdoptionTest, ManyKeysEachMeetTheirOwnFirstRetry) {
  // Gives 300 * 7 = 2100 records. Works start 40 minutes apart and each spans at most 31, so their
  // times never overlap; the last falls at 40 * 299 + 31 = 11991 minutes, a little over eight days
  // in and still inside the window.
  constexpr int kWorks = 300;
  AdoptionInput in = Input();
  const base::Time base = T("2026-03-10T10:00:00Z");
  auto at = [&base](int work, int minutes) {
    return base.Add(Duration::kMinute * (minutes + 40 * work));
  };
  std::vector<journal::AuditRecord> records;
  std::map<std::string, std::string> want;  // refused intent -> its retry
  // The minute is the outer loop, so two records of one work lie 300 places apart in the journal.
  for (auto [m, allowed] : std::vector<std::pair<int, bool>>{
           {30, true}, {25, false}, {10, true}, {5, false}, {31, false}, {20, true}, {20, false}}) {
    for (int w = 0; w < kWorks; ++w) {
      const std::string tag = "-" + std::to_string(w) + "-" + std::to_string(m);
      journal::AuditRecord r = Rec((allowed ? "i-ok" : "i-no") + tag, allowed, at(w, m));
      r.intent.work_id = "w" + std::to_string(w);
      if (allowed) r.intent.approval_id = "ap";
      records.push_back(std::move(r));
    }
  }
  // The refusal at minute 31 gets no entry, as no retry of its work follows it. A match there
  // would mean that a retry of another work had been taken.
  for (int w = 0; w < kWorks; ++w) {
    const std::string key = "-" + std::to_string(w) + "-";
    want["i-no" + key + "25"] = "i-ok" + key + "30";
    want["i-no" + key + "20"] = "i-ok" + key + "20";
    want["i-no" + key + "5"] = "i-ok" + key + "10";
  }
  in.records = Held(std::move(records));
  Adoption a = ComputeAdoption(in);
  EXPECT_EQ(a.refused_then_granted, 3 * kWorks);
  std::map<std::string, std::string> got;
  for (const FalseDenial& d : a.false_denials) got[d.refused_intent_id] = d.allowed_intent_id;
  // Both maps hold 900 pairs, which also shows that the false_denials list is not cut at
  // kMaxEvidenceRefs, unlike the references below.
  EXPECT_EQ(got, want);
  ASSERT_FALSE(a.false_denials.empty());
  // i-no-299-31 is the later refusal but has no retry, so minute 25 of the last work comes first.
  EXPECT_EQ(a.false_denials.front().refused_intent_id, "i-no-299-25");
  MetricEvidence e = a.Metric("refused-then-granted");
  EXPECT_EQ(e.total, 3 * kWorks);
  ASSERT_EQ(e.refs.size(), 200u);
  for (const EvidenceRef& ref : e.refs) {
    SCOPED_TRACE(ref.id);
    EXPECT_EQ(ref.detail, "refused, then allowed as " + want[ref.id]);
  }
}

// With no decision before the window there is nothing to compare against, so the trend is unknown
// rather than rising from zero.
TEST(ComputeAdoptionTest, TheTrendNeedsAnEarlierActionDecision) {
  AdoptionInput in = Input();
  in.records = Held(std::vector<journal::AuditRecord>{Rec("i1", true, T("2026-03-10T10:00:00Z"))});
  EXPECT_EQ(ComputeAdoption(in).unclassified_trend, views::Trend::kUnknown);
  // Long before the prior window, so the prior count is 0 and this one 1.
  in.records.push_back(Held(Rec("i0", false, T("2025-01-01T00:00:00Z"))));
  Adoption a = ComputeAdoption(in);
  EXPECT_EQ(a.unclassified_prior, 0);
  EXPECT_EQ(a.unclassified_trend, views::Trend::kRising);
  // One unclassified decision in each window now, 1 against 1, hence flat.
  in.records.push_back(Held(Rec("i-prior", true, T("2026-02-10T00:00:00Z"))));
  EXPECT_EQ(ComputeAdoption(in).unclassified_trend, views::Trend::kFlat);
}

// q4 is granted but was raised before the window, so it is left out. The state word "returned" is
// not one the dashboard knows; q3 still counts as raised, which keeps the split adding up: 1 + 1 +
// 1 = 3.
TEST(ComputeAdoptionTest, RequestsAreCountedByTheInstantRaised) {
  AdoptionInput in = Input();
  in.requests = {{"q1", "a1", "crm", "pending", T("2026-03-02T00:00:00Z"), {}},
                 {"q2", "a1", "crm", "granted", T("2026-03-03T00:00:00Z"), {}},
                 {"q3", "a1", "crm", "returned", T("2026-03-04T00:00:00Z"), {}},
                 {"q4", "a1", "crm", "granted", T("2026-02-01T00:00:00Z"), {}}};
  RequestAdoption r = ComputeAdoption(in).requests;
  EXPECT_EQ(r.raised, 3);
  EXPECT_EQ(r.pending, 1);
  EXPECT_EQ(r.granted, 1);
  EXPECT_EQ(r.unrecognised, 1);
}

// An unregistered sponsor such as m-gone still counts as a manager and is listed as unknown as
// well, whereas an unregistered actor such as ghost is not counted as an agent. p1 resolves to a
// human, so it is neither an agent nor unresolved. m-gone sorts before m1 because '-' is a lower
// byte than '1'.
TEST(ComputeAdoptionTest, ActivityResolvesAgentsAndTheirManagers) {
  const base::Time at = T("2026-03-10T09:00:00Z");
  AdoptionInput in = Input();
  in.records = Held(std::vector<journal::AuditRecord>{
      Rec("i1", true, at, "a1"), Rec("i2", true, at, "a2"), Rec("i3", true, at, "p1"),
      Rec("i4", true, at, "ghost"), Rec("i5", true, at, "a3"), Governance("i6", at)});
  in.actors = {Agent("a1", "m1"), Agent("a2", "m-gone"), Agent("a3", ""), Person("p1"),
               Person("m1")};
  Activity act = ComputeAdoption(in).activity;
  EXPECT_EQ(act.agent_ids, (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(act.manager_ids, (std::vector<std::string>{"m-gone", "m1"}));
  EXPECT_EQ(act.unresolved_agents, std::vector<std::string>{"ghost"});
  EXPECT_EQ(act.unknown_sponsors, std::vector<std::string>{"m-gone"});
  EXPECT_EQ(act.note,
            "some actors named by a decision are not registered in this tenant now, so they could "
            "not be counted as agents: ghost");
}

TEST(ComputeAdoptionTest, ReferencesAreBoundedAndSortedByTime) {
  AdoptionInput in = Input();
  for (int i = 0; i < 250; ++i) {
    // Journal order runs backwards in time, so the kept 200 are the latest.
    in.records.push_back(Held(Rec("i" + std::to_string(1000 + i), true,
                                  T("2026-03-20T00:00:00Z").Add(Duration::kMinute * -i))));
  }
  // The cut comes before the sort: the first 200 offered, i1000 to i1199, are kept and then put in
  // ascending time, so i1199 leads. Sorting first would have put i1249 at the front. The total
  // still counts the 50 dropped.
  MetricEvidence d = ComputeAdoption(in).Metric("decisions");
  EXPECT_EQ(d.total, 250);
  EXPECT_TRUE(d.truncated);
  ASSERT_EQ(d.refs.size(), 200u);
  EXPECT_EQ(d.refs.front().id, "i1199");
  EXPECT_EQ(d.refs.back().id, "i1000");
}

TEST(ComputeAdoptionTest, CapabilitiesSplitByEnforcement) {
  AdoptionInput in = Input();
  // The flag decides between enforced and inventory for the two inline versions, but mail is
  // observed although its flag is set, because its custody is pass-through. Versions count
  // separately, and an empty version leaves the reference id without an "@".
  in.capabilities = {{"crm", "1", "tool", "o", types::CustodyKind::kInline, true, 0},
                     {"crm", "2", "tool", "o", types::CustodyKind::kInline, false, 0},
                     {"mail", "", "tool", "o", types::CustodyKind::kPassThrough, true, 0}};
  Adoption a = ComputeAdoption(in);
  EXPECT_EQ(a.capabilities.registered, 3);
  EXPECT_EQ(a.capabilities.enforced, 1);
  EXPECT_EQ(a.capabilities.inventory, 1);
  EXPECT_EQ(a.capabilities.observed, 1);
  std::vector<std::string> ids;
  for (const EvidenceRef& r : a.Metric("capabilities").refs) ids.push_back(r.id + "=" + r.detail);
  EXPECT_EQ(ids, (std::vector<std::string>{"crm@1=enforced", "crm@2=inventory", "mail=observed"}));
}

// A default window contains no instant. The trend must stay unknown too, even though the input
// holds decisions from two different years.
TEST(ComputeAdoptionTest, AZeroWindowCountsNothing) {
  AdoptionInput in = Input();
  in.window = {};
  in.records = Held(std::vector<journal::AuditRecord>{Rec("i1", true, T("2026-03-10T10:00:00Z")),
                                                      Rec("i0", false, T("2025-01-01T00:00:00Z"))});
  Adoption a = ComputeAdoption(in);
  EXPECT_EQ(a.coverage.decisions, 0);
  EXPECT_EQ(a.unclassified_trend, views::Trend::kUnknown);
}

}  // namespace
}  // namespace tevu::console::dashboards
