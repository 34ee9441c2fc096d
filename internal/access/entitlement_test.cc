// The access store's after-grant side against approval readers the tests
// steer: reconciliation rules, work-bound decisions, the order of
// entitlements, review queues and the plain reads.
#include <gtest/gtest.h>

#include "internal/access/fixture_test.h"

namespace tevu::access {
namespace {

using namespace testing;  // NOLINT
using base::Result;
using types::AccessDuration;
using types::Approval;
using types::ApprovalState;

// Approvals answered by id and listed by intent, newest first.
class ListedApprovals final : public Approvals, public IntentLister {
 public:
  // Putting an approval again under the same id replaces the earlier one, which is how the tests
  // move it from pending to decided without telling the store.
  void Put(const Approval& a) { by_id_[a.approval_id] = a; }
  Result<Approval> Get(std::string_view, std::string_view id) const override {
    auto it = by_id_.find(std::string(id));
    if (it == by_id_.end()) return base::Error::New("approval: approval not found");
    return it->second;
  }
  // Matches on the intent alone: the tenant argument goes unused, and results follow approval id
  // order because by_id_ is a sorted map.
  Result<std::vector<Approval>> ForIntent(std::string_view,
                                          std::string_view intent) const override {
    std::vector<Approval> out;
    for (const auto& [id, a] : by_id_) {
      if (a.intent_id == intent) out.push_back(a);
    }
    return out;
  }

 private:
  std::map<std::string, Approval> by_id_;
};

Approval Of(const Request& r, std::string id, ApprovalState state, std::string reason = "") {
  Approval a;
  a.approval_id = std::move(id);
  a.tenant_id = r.tenant_id;
  a.work_id = r.work_id;
  a.intent_id = IntentIDFor(r.request_id);
  a.requester = r.actor_id;
  a.payload_hash = ShownDigest(r);
  a.state = state;
  a.reason = std::move(reason);
  a.expires_at = kT0.Add(kDay);
  // Pending and expired approvals carry no approver or decision time. Decided ones use one minute
  // past kT0, so a test can tell the approval's time from the fixture clock, which starts at kT0.
  if (state == ApprovalState::kGranted || state == ApprovalState::kRejected) {
    a.approver = "p1";
    a.decided_at = kT0.Add(base::Duration::kMinute);
  }
  return a;
}

class ListedTest : public StoreTest {
 protected:
  // Swaps approvals_ for listed_ and keeps the directory, journal, work and clock. Reopen goes
  // through MustOpen, which builds plain Opts() again, so a store opened that way reads
  // approvals_, not listed_.
  std::unique_ptr<AccessStore> OpenListed() {
    Options o = Opts();
    o.approvals = &listed_;
    auto st = NewFileStore(o);
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *std::move(st) : nullptr;
  }
  // Returns the stored request so that later approvals, whose intent id and digest are computed
  // from it, can be built with Of.
  Request Create(AccessStore& st, Request r) {
    listed_.Put(Of(r, r.approval_id, ApprovalState::kPending));
    auto c = st.Create(r);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  ListedApprovals listed_;
};

TEST_F(ListedTest, ReconciliationFollowsTheApprovalsOfTheIntent) {
  auto st = OpenListed();
  Request rejected = Create(*st, JIT("rejected"));
  // The approver's reason is a lone space, and the expected stored reason is "denied": a blank one
  // gives way to a default.
  listed_.Put(Of(rejected, rejected.approval_id, ApprovalState::kRejected, " "));
  Request granted = Create(*st, JIT("granted"));
  listed_.Put(Of(granted, granted.approval_id, ApprovalState::kGranted, "fine"));
  Request mixed = Create(*st, JIT("mixed"));
  listed_.Put(Of(mixed, mixed.approval_id, ApprovalState::kExpired));
  // An expired and a pending approval now share one intent. The open one keeps the request
  // pending, whereas `lapsed` below, whose single approval expired, moves on.
  listed_.Put(Of(mixed, "apr-mixed-2", ApprovalState::kPending));
  Request lapsed = Create(*st, JIT("lapsed"));
  listed_.Put(Of(lapsed, lapsed.approval_id, ApprovalState::kExpired));
  Request stale = Create(*st, JIT("stale"));
  Approval stale_a = Of(stale, stale.approval_id, ApprovalState::kPending);
  // The approval still says pending although its deadline is an hour before kT0. The request is
  // expected to stay pending, so reconciliation follows the recorded state and not the deadline.
  stale_a.expires_at = kT0.Add(-kHour);
  listed_.Put(stale_a);

  auto [moved, ok] = st->Reconcile("t1");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(moved, 3);
  struct Want {
    std::string id;
    State state;
    std::string reason;
  };
  Want wants[] = {
      {"rejected", State::kDenied, "denied"},
      {"granted", State::kGranted, "fine"},
      {"mixed", State::kPending, ""},
      {"lapsed", State::kExpired,
       "the approval that governed this request lapsed before it was decided"},
      {"stale", State::kPending, ""},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    auto r = st->Get("t1", w.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->state, w.state);
    EXPECT_EQ(r->reason, w.reason);
  }
  // The window runs from the approval's decision, not from the clock at reconciliation: 10:01 plus
  // the 1h ttl gives 11:01, where the clock would give 11:00.
  EXPECT_EQ(st->Get("t1", "granted")->expires_at, kT0.Add(base::Duration::kMinute).Add(kHour));
  // A lapse has no decider, so its decision time is the moment the approval expired, one day after
  // kT0.
  EXPECT_EQ(st->Get("t1", "lapsed")->decided_at, kT0.Add(kDay));
  auto [again, ok2] = st->Reconcile("t1");
  ASSERT_TRUE(ok2);
  EXPECT_EQ(again, 0);
  st = Reopen(st);
  EXPECT_EQ(st->Get("t1", "rejected")->state, State::kDenied);
}

TEST_F(ListedTest, UngovernedApprovalIsNotFoundAndLaterApprovalsFindTheirRequest) {
  auto st = OpenListed();
  Request r = Create(*st, JIT("r1"));
  auto none = st->ApplyDecision("t1", "apr-unknown", true, "p1", "ok", kT0);
  ASSERT_TRUE(none);
  // An approval that governs no request is a successful answer with `second` false, not an error,
  // so callers must look at both.
  EXPECT_FALSE(none->second);
  // r1 names apr-r1 as its approval. apr-second is tied to it by the intent id alone, so the store
  // has to find the request through the approval's intent.
  listed_.Put(Of(r, "apr-second", ApprovalState::kPending));
  auto found = st->ApplyDecision("t1", "apr-second", true, "p1", "ok", kT0);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_TRUE(found->second);
  EXPECT_EQ(found->first.state, State::kGranted);
}

TEST_F(StoreTest, WorkBoundGrantLapsesWhenItsWorkHasEnded) {
  types::Work w;
  w.tenant_id = "t1";
  w.work_id = "w1";
  w.state = types::WorkState::kOpen;
  work_.Put(w);
  auto st = MustOpen();
  Request r = JIT("r1");
  r.duration = AccessDuration::kWorkBound;
  ASSERT_TRUE(Raise(*st, r));
  // The work is open when the request is raised and completed before the decision, so the lapse
  // has to be noticed at decision time.
  w.state = types::WorkState::kCompleted;
  work_.Put(w);
  // The approver says yes and the call succeeds, yet the request ends as expired: ended work is an
  // outcome to record, not a failed call.
  auto d = st->ApplyDecision("t1", r.approval_id, true, "p1", "ok", kT0);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->first.state, State::kExpired);
  EXPECT_EQ(d->first.reason,
            "the work this request was bound to ended before it was decided: the grant is bound "
            "to work w1, which is completed; a work-bound grant ends with its work");
  // Journal intents here read tenant/request/outcome. A granted record would show authority that
  // was never issued.
  EXPECT_FALSE(journal_.ByIntent("t1/r1/granted").second);
  EXPECT_TRUE(journal_.ByIntent("t1/r1/expired").second);
}

TEST_F(StoreTest, DecisionNotesNameTheShapeAndTheNarrowing) {
  auto st = MustOpen();
  struct Case {
    Request req;
    GrantOverride narrow;
    std::string note;
  };
  Request budget = JIT("jit");
  budget.budget_usd = 10;
  // Every expiry counts from 10:00. The first case is cut from 1h to 30m and ends at 10:30,
  // break-glass has ten minutes, the scheduled request keeps the 1h set by JIT, and the standing
  // one is cut from 90 days (2160h) to 30 (720h), which lands on 31 March.
  Case cases[] = {
      {budget,
       {.ttl = base::Duration::kMinute * 30, .budget_usd = 4},
       "access request jit granted by p1 as a just_in_time grant for capability \"mail.send\"; "
       "the entitlement expires at 2026-03-01T10:30:00Z; the agent asked for 1h0m0s and the "
       "approver granted 30m0s; the agent asked for a budget of 10.00 and the approver granted "
       "4.00"},
      {BreakGlass("glass"),
       {},
       "access request glass granted by p1 as a break_glass grant for capability \"mail.send\"; "
       "the entitlement expires at 2026-03-01T10:10:00Z; BREAK-GLASS: a MANDATORY post-hoc "
       "review obligation is now OPEN and stays open until a person closes it"},
      {Scheduled("sched"),
       {},
       "access request sched granted by p1 as a scheduled_window grant for capability "
       "\"mail.send\"; the entitlement expires at 2026-03-01T11:00:00Z; it is honoured only "
       "inside 09:00-17:00 Europe/Berlin"},
      {Standing("stand"),
       {.review_ttl = kDay * 30},
       "access request stand granted by p1 as a standing grant for capability \"mail.send\"; "
       "the entitlement expires at 2026-03-31T10:00:00Z; the agent asked for 2160h0m0s and the "
       "approver granted 720h0m0s; it must be re-attested at that review date, and a review "
       "taken while it is live extends it by one more bounded window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.request_id);
    ASSERT_TRUE(Raise(*st, c.req));
    auto d = st->ApplyDecisionGrant("t1", c.req.approval_id, true, "p1", "ok", kT0, c.narrow);
    ASSERT_TRUE(d) << d.error().Message();
    auto [rec, found] = journal_.ByIntent("t1/" + c.req.request_id + "/granted");
    ASSERT_TRUE(found);
    EXPECT_EQ(rec.decision.reason, c.note);
    EXPECT_TRUE(rec.decision.allowed);
  }
}

TEST_F(StoreTest, EntitlementsComeLaterExpiryFirstThenByRequestID) {
  auto st = MustOpen();
  Request longer = JIT("c");
  // c expires at 12:00, a and b at 11:00. Raising b before a keeps creation order from passing as
  // the id tie-break.
  longer.ttl = kHour * 2;
  for (const Request& r : {JIT("b"), JIT("a"), longer}) {
    ASSERT_TRUE(Raise(*st, r));
    ASSERT_TRUE(st->ApplyDecision("t1", r.approval_id, true, "p1", "ok", kT0));
  }
  // The padded name must still match a1's grants, while each entitlement echoes the actor exactly
  // as the caller wrote it.
  auto list = st->Entitlements("t1", " a1 ", kT0);
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const Entitlement& e : *list) {
    ids.push_back(e.request_id);
    EXPECT_EQ(e.actor_id, " a1 ");
    EXPECT_EQ(e.granted_by, "p1");
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  auto none = st->Entitlements("t1", "a2", kT0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto blank = st->Entitlements("t1", " ", kT0);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), ErrInvalid()));
  // A blank actor is an invalid question, but a blank request id merely names nothing, so Get
  // answers not found.
  auto get = st->Get("t1", " ");
  ASSERT_FALSE(get);
  EXPECT_TRUE(base::Is(get.error(), ErrNotFound()));
}

TEST_F(ListedTest, EntitlementsOfEachAnswerWhatEachActorsOwnReadAnswers) {
  auto st = OpenListed();
  // Each granted approval is caught up in its actor's turn: a1's two
  // requests, a team's (members m1 and m2, raised by its lead) and a1's in
  // another tenant; a2's approval stays pending.
  Request longer = JIT("longer");
  longer.ttl = kHour * 2;
  Request team = JIT("team", "t1", "lead");
  team.team_id = "team-1";
  team.team_members = base::List<std::string>{"m1", "m2"};
  for (const Request& r : {JIT("own"), longer, team, JIT("elsewhere", "t2")}) {
    Request made = Create(*st, r);
    listed_.Put(Of(made, made.approval_id, ApprovalState::kGranted, "ok"));
  }
  Create(*st, JIT("waiting", "t1", "a2"));

  // Answers are matched by position, hence m2 ahead of m1. lead raised the team request but is not
  // on its roster, so its answer is empty.
  const std::vector<std::string> actors = {" a1 ", "m2", "m1", "a2", "lead", "nobody"};
  auto each = st->EntitlementsOfEach("t1", actors, kT0);
  ASSERT_TRUE(each) << each.error().Message();
  ASSERT_EQ(each->size(), actors.size());
  const std::vector<std::vector<std::string>> want = {
      {"longer", "own"}, {"team"}, {"team"}, {}, {}, {}};
  for (size_t i = 0; i < actors.size(); ++i) {
    SCOPED_TRACE(actors[i]);
    std::vector<std::string> ids;
    for (const Entitlement& e : (*each)[i]) {
      ids.push_back(e.request_id);
      EXPECT_EQ(e.actor_id, actors[i]);
      EXPECT_EQ(e.granted_by, "p1");
    }
    EXPECT_EQ(ids, want[i]);
    auto alone = st->Entitlements("t1", actors[i], kT0);
    ASSERT_TRUE(alone);
    ASSERT_EQ(alone->size(), (*each)[i].size());
    for (size_t k = 0; k < alone->size(); ++k) {
      EXPECT_EQ((*alone)[k].request_id, (*each)[i][k].request_id);
      EXPECT_EQ((*alone)[k].expires_at, (*each)[i][k].expires_at);
    }
  }
  EXPECT_EQ(st->Get("t1", "waiting")->state, State::kPending);
  // A register opened afresh indexes what it reads the same way.
  st = Reopen(st);
  // The reopened store reads approvals_, which is empty in this test, so the grants must come from
  // the register itself and not from catching up again.
  auto reopened = st->EntitlementsOfEach("t1", actors, kT0);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  for (size_t i = 0; i < actors.size(); ++i) {
    SCOPED_TRACE(actors[i]);
    std::vector<std::string> ids;
    for (const Entitlement& e : (*reopened)[i]) ids.push_back(e.request_id);
    EXPECT_EQ(ids, want[i]);
  }

  const std::vector<std::string> blank = {"a1", " "};
  // One blank name refuses the whole batch, even though a1 alone would be answered.
  auto refused = st->EntitlementsOfEach("t1", blank, kT0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrInvalid()));
}

TEST_F(StoreTest, ReviewQueuesListDueGrantsAndOpenObligations) {
  auto st = MustOpen();
  Request stand = Standing("stand", kDay * 10);
  Request glass = BreakGlass("glass");
  for (const Request& r : {stand, glass}) {
    ASSERT_TRUE(Raise(*st, r));
    ASSERT_TRUE(st->ApplyDecision("t1", r.approval_id, true, "p1", "ok", kT0));
  }
  // The review date is day 10. On day 2, eight days ahead, the grant is not yet listed; on day 3,
  // seven days ahead, it is. Changing the default lead can therefore break this test.
  auto early = st->ReviewDue("t1", kT0.Add(kDay * 2), kDefaultReviewLead);
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->empty());
  auto due = st->ReviewDue("t1", kT0.Add(kDay * 3), kDefaultReviewLead);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);
  EXPECT_EQ(due->front().request_id, "stand");
  auto open = st->OpenObligations("t1");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(open->front().request_id, "glass");

  // A standing grant reviewed after its expiry is recorded, not renewed.
  auto late = st->Review("t1", "stand", "p2", "late", kT0.Add(kDay * 11));
  ASSERT_TRUE(late) << late.error().Message();
  EXPECT_EQ(late->expires_at, kT0.Add(kDay * 10));
  // The intent carries the reviewer and the review time to the nanosecond, so reviews of one grant
  // at different times get separate records.
  auto [rec, found] = journal_.ByIntent(
      "t1/stand/reviewed/p2/" + kT0.Add(kDay * 11).UTC().Format("2006-01-02T15:04:05.000000000Z"));
  ASSERT_TRUE(found);
  EXPECT_FALSE(rec.decision.allowed);
  auto bad = st->Review("t1", "glass", "p2", std::string("a\x01"), kT0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "access: invalid access request: review_note contains a control character");
}

}  // namespace
}  // namespace tevu::access
