/*
 * Drives one WorkStore through its public operations and checks its answers, its refusals and the
 * records it hands to its sink. The fixture gives the store a sink that copies accepted records
 * into a vector and a clock that moves only when a test advances it, so lease ends, deadlines and
 * timestamps are exact. Tests set up items through the store's own operations, then read results
 * from the returned Work, from later reads or from the record vector. Message comparisons fix the
 * order of checks as well as the wording, since several calls break more than one rule at once.
 * The last two tests use their own stores over MemSink and call them from eight threads.
 */
#include "internal/work/work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace tevu::work {
namespace {

using base::Duration;
using base::Time;
using types::EffectKey;
using types::Work;
using types::WorkState;

const Time kStart = Time::Unix(1767225600, 0);  // 2026-01-01T00:00:00Z

// Keeps every record it accepts; fails while `fail` is set.
class RecordingSink final : public Sink {
 public:
  // Both pointers are borrowed from the fixture and must outlive the sink. `fail` is a pointer
  // rather than a value so that a test can switch failure on and off while the store owns the
  // sink.
  explicit RecordingSink(std::vector<DiskRecord>* out, const bool* fail) : out_(out), fail_(fail) {}
  base::Result<void> Append(const DiskRecord& rec) override {
    // The check comes before the push, so a refused record never shows up in the vector and
    // records_.size() counts accepted records alone.
    if (*fail_) return base::Error::New("disk on fire");
    out_->push_back(rec);
    return base::Ok();
  }
  base::Result<void> Close() override { return base::Ok(); }
  base::Result<void> Ready() override { return base::Ok(); }

 private:
  std::vector<DiskRecord>* out_;
  const bool* fail_;
};

class WorkStoreTest : public ::testing::Test {
 protected:
  WorkStoreTest()
      : clock_(kStart), store_(std::make_unique<RecordingSink>(&records_, &fail_), &clock_) {}

  // Builds an item that Create accepts as it stands: tenant t1, manager mgr, budget 10 and no
  // deadline. Each test changes just the field it is about; clearing the sponsor, for one, makes
  // Create refuse the item.
  Work Item(std::string id, WorkState state = WorkState::kOpen, double budget = 10) {
    Work w;
    w.work_id = std::move(id);
    w.tenant_id = "t1";
    w.title = "Refund order";
    w.state = state;
    w.sponsor = "mgr";
    w.budget_usd = budget;
    return w;
  }

  // Uses EXPECT because an ASSERT cannot return from a function that yields a value. On failure it
  // reports the message and gives back an empty Work, so the test runs on with that.
  Work MustCreate(Work w) {
    auto r = store_.Create(w);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Work{};
  }

  Work Open(std::string id, double budget = 10) {
    return MustCreate(Item(std::move(id), WorkState::kOpen, budget));
  }

  // Takes the work id apart from the step so that a test can build a key that names a different
  // item from the one it is used on.
  EffectKey Key(std::string work, std::string step) {
    return EffectKey{std::move(work), std::move(step)};
  }

  std::vector<DiskRecord> records_;
  bool fail_ = false;
  base::FakeClock clock_;
  // Declared last on purpose: the store holds pointers to the clock and, through its sink, to
  // records_ and fail_. Members are built in declaration order and destroyed in reverse, so those
  // three exist for the store's whole life.
  WorkStore store_;
};

// Gives an empty string on success, so comparing it with an expected refusal also fails when the
// operation wrongly went through.
std::string Msg(const base::Result<Work>& r) { return r ? "" : r.error().Message(); }

TEST_F(WorkStoreTest, CreateRefusesWhatOnlyOtherOperationsMayRecord) {
  struct Case {
    std::string name;
    void (*edit)(Work&);
    // Null where the row checks the message alone, as for the missing sponsor, whose message
    // starts with types: and not work:.
    const base::Error* sentinel;
    std::string message;
  };
  const Case cases[] = {
      {"claimed", [](Work& w) { w.state = WorkState::kClaimed; }, &ErrIllegalTransition(),
       "work: illegal transition: work \"w1\" may start only draft or open, not claimed"},
      {"blocked", [](Work& w) { w.state = WorkState::kBlocked; }, &ErrIllegalTransition(),
       "work: illegal transition: work \"w1\" may start only draft or open, not blocked"},
      {"completed", [](Work& w) { w.state = WorkState::kCompleted; }, &ErrIllegalTransition(),
       "work: illegal transition: work \"w1\" may start only draft or open, not completed"},
      {"committed", [](Work& w) { w.committed_usd = 0.01; }, &ErrBudgetExceeded(),
       "work: budget exceeded: work \"w1\" must be created with nothing committed; Commit is the "
       "only way budget is committed"},
      {"whole opt-in",
       [](Work& w) {
         // All three approval fields are filled in, with the item's real sponsor, so the refusal
         // cannot be put down to a half-filled or mismatched grant.
         w.human_free_approval = true;
         w.human_free_approval_sponsor = "mgr";
         w.human_free_approval_at = kStart;
       },
       &ErrIllegalTransition(),
       "work: illegal transition: work \"w1\" carries an automated approval; that grant is "
       "recorded by OptInHumanFreeApproval, not Create"},
      {"no sponsor", [](Work& w) { w.sponsor.clear(); }, nullptr,
       "types: work \"w1\" requires an accountable manager"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh item for each row, so one edit cannot leak into the next. The id w1 can be reused
    // because a refused Create stores nothing.
    Work w = Item("w1");
    c.edit(w);
    auto r = store_.Create(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    if (c.sentinel != nullptr) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    }
  }
  EXPECT_TRUE(records_.empty());
}

TEST_F(WorkStoreTest, CreateStampsRevisionAndTimesAndRefusesTwins) {
  Work w = Item("w1", WorkState::kDraft);
  // A caller's revision is ignored: 41 goes in and 1 comes out.
  w.revision = 41;
  // The deadline is midnight on 2 January expressed at another offset. It comes back with offset 0
  // but must still be the same instant, which is why Equal is checked separately from Offset.
  w.deadline = Time::Unix(1767312000, 0).In(3600);
  w.required_approvals = {"apr_1"};
  Work got = MustCreate(w);
  EXPECT_EQ(got.revision, 1u);
  EXPECT_EQ(got.created_at, kStart);
  EXPECT_EQ(got.updated_at, kStart);
  EXPECT_EQ(got.deadline.Offset(), 0);
  EXPECT_TRUE(got.deadline.Equal(w.deadline));

  EXPECT_EQ(Msg(store_.Create(w)), "work: \"w1\" already exists in tenant \"t1\"");
  // Identity is the pair of tenant and work id, so the same w1 is a twin in t1 and a new item in
  // t2.
  w.tenant_id = "t2";
  EXPECT_TRUE(store_.Create(w));
}

TEST_F(WorkStoreTest, StateMachine) {
  struct Case {
    WorkState from;
    WorkState to;
    bool ok;
  };
  const Case cases[] = {
      {WorkState::kDraft, WorkState::kClaimed, false},
      {WorkState::kDraft, WorkState::kBlocked, false},
      {WorkState::kOpen, WorkState::kOpen, false},
      {WorkState::kOpen, WorkState::kDraft, false},
      {WorkState::kOpen, static_cast<WorkState>(9), false},
      {WorkState::kDraft, WorkState::kExpired, true},
      {WorkState::kDraft, WorkState::kOpen, true},
      {WorkState::kOpen, WorkState::kBlocked, true},
      {WorkState::kBlocked, WorkState::kClaimed, true},
      {WorkState::kClaimed, WorkState::kOpen, true},
      {WorkState::kClaimed, WorkState::kCompleted, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = "w" + std::to_string(n++);
    SCOPED_TRACE(id);
    MustCreate(Item(id, WorkState::kDraft));
    // Create accepts only draft and open, so other starting states are reached by moves: blocked,
    // for example, goes draft, open, blocked. Claimed is reached the same way, without a lease.
    if (c.from != WorkState::kDraft) {
      ASSERT_TRUE(store_.Transition("t1", id, WorkState::kOpen, ""));
      if (c.from != WorkState::kOpen) {
        ASSERT_TRUE(store_.Transition("t1", id, c.from, ""));
      }
    }
    auto r = store_.Transition("t1", id, c.to, "");
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(r.error(), ErrIllegalTransition())) << r.error().Message();
    }
  }
  // w0 belongs to the first row, whose move to claimed was refused, so it is still draft here and
  // the message says so.
  EXPECT_EQ(Msg(store_.Transition("t1", "w0", static_cast<WorkState>(9), "")),
            "work: illegal transition: work \"w0\" cannot move from draft to unknown(9)");

  Open("done");
  ASSERT_TRUE(store_.Transition("t1", "done", WorkState::kCompleted, ""));
  // A finished item answers with ErrTerminal rather than ErrIllegalTransition, so a caller can
  // tell that no other target would help.
  auto r = store_.Transition("t1", "done", WorkState::kOpen, "");
  EXPECT_TRUE(base::Is(r.error(), ErrTerminal()));
  EXPECT_EQ(Msg(r), "work: work is terminal: work \"done\" is completed and cannot move to open");
  EXPECT_EQ(Msg(store_.Transition("t1", "nope", WorkState::kOpen, "")),
            "work: not found: work \"nope\" in tenant \"t1\"");
}

TEST_F(WorkStoreTest, AbandonNeedsAReasonKeptVerbatim) {
  Open("w1");
  // A note of nothing but white space counts as no reason.
  EXPECT_EQ(Msg(store_.Transition("t1", "w1", WorkState::kAbandoned, " \t ")),
            "work: illegal transition: work \"w1\" cannot be abandoned without a reason; an "
            "abandonment with no reason is not evidence");
  ASSERT_TRUE(store_.Transition("t1", "w1", WorkState::kAbandoned, "  customer cancelled "));
  // Blankness is judged on the note, but the note itself is recorded with its surrounding spaces.
  EXPECT_EQ(records_.back().note, "  customer cancelled ");
}

TEST_F(WorkStoreTest, TransitionAtRevisionComparesAndSets) {
  Open("w1");
  // Create left the item at revision 1, so an expected revision of 0 conflicts even though open to
  // blocked is a legal move.
  EXPECT_TRUE(store_.TransitionAtRevision("t1", "w1", 0, WorkState::kBlocked, "")
                  .error()
                  .SameAs(ErrRevisionConflict()));
  EXPECT_TRUE(store_.TransitionAtRevision("t1", "nope", 1, WorkState::kBlocked, "")
                  .error()
                  .SameAs(ErrNotFound()));
  auto moved = store_.TransitionAtRevision("t1", "w1", 1, WorkState::kBlocked, "");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->revision, 2u);
  // Repeating the call that just succeeded is refused, because the first one moved the item on to
  // revision 2.
  EXPECT_TRUE(store_.TransitionAtRevision("t1", "w1", 1, WorkState::kBlocked, "")
                  .error()
                  .SameAs(ErrRevisionConflict()));
  // Spend raises the revision too, here from 2 to 3. A caller still holding 2 must read the item
  // again although its state has not changed.
  ASSERT_TRUE(store_.Commit("t1", "w1", 1, Key("w1", "s1")));
  EXPECT_TRUE(store_.TransitionAtRevision("t1", "w1", 2, WorkState::kOpen, "")
                  .error()
                  .SameAs(ErrRevisionConflict()));
}

TEST_F(WorkStoreTest, Leases) {
  Open("w1");
  auto claimed = store_.Claim("t1", "w1", "agent-a", Duration::kMinute);
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->state, WorkState::kClaimed);
  EXPECT_EQ(claimed->assignee, "agent-a");
  EXPECT_EQ(records_.back().claim_until, "2026-01-01T00:01:00Z");

  // Brings the clock to 59.999999999 seconds after the start, one nanosecond before the one-minute
  // lease ends.
  clock_.Advance(Duration::kSecond * 59 + Duration::kNanosecond * 999999999);
  // The holder is refused like anyone else while the lease runs: claiming again does not extend
  // it.
  for (std::string actor : {"agent-a", "agent-b"}) {
    auto r = store_.Claim("t1", "w1", actor, Duration::kMinute);
    EXPECT_TRUE(base::Is(r.error(), ErrAlreadyClaimed()));
    EXPECT_EQ(Msg(r),
              "work: already claimed: work \"w1\" is leased to \"agent-a\" until "
              "2026-01-01T00:01:00Z");
  }
  // A lease whose end equals the change time has lapsed.
  clock_.Advance(Duration::kNanosecond);
  // A lapsed lease is still reported as present. Nothing removes it when its time passes, so a
  // reader must compare expires_at itself.
  auto lease = store_.Lease("t1", "w1");
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->present);
  EXPECT_EQ(lease->lease.holder, "agent-a");
  // Unclaim goes by the recorded holder and not by the lease's end, so another actor cannot clear
  // even a lapsed claim.
  EXPECT_EQ(Msg(store_.Unclaim("t1", "w1", "agent-b")),
            "work: already claimed: work \"w1\" is claimed by \"agent-a\", not \"agent-b\"");
  // A lapsed claim needs no Unclaim first; the new claim replaces both holder and assignee.
  auto taken = store_.Claim("t1", "w1", "agent-b", Duration::kHour);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->assignee, "agent-b");

  // Blocking the item keeps agent-b's claim. Unclaim then removes the claim and the assignee but
  // leaves the state blocked, since it does not reopen an item that was moved elsewhere.
  ASSERT_TRUE(store_.Transition("t1", "w1", WorkState::kBlocked, ""));
  auto unclaimed = store_.Unclaim("t1", "w1", "agent-b");
  ASSERT_TRUE(unclaimed);
  EXPECT_EQ(unclaimed->state, WorkState::kBlocked);
  EXPECT_EQ(unclaimed->assignee, "");
  EXPECT_FALSE(store_.Lease("t1", "w1")->present);
  EXPECT_EQ(Msg(store_.Unclaim("t1", "w1", "agent-b")),
            "work: not found: work \"w1\" has no claim to release");

  ASSERT_TRUE(store_.Claim("t1", "w1", "agent-c", Duration::kHour));
  // Reaching a terminal state drops the claim along with it. The Unclaim below therefore breaks
  // two rules, no claim and a finished item, and must report the finished item.
  ASSERT_TRUE(store_.Transition("t1", "w1", WorkState::kCompleted, "done"));
  EXPECT_FALSE(store_.Lease("t1", "w1")->present);
  EXPECT_EQ(Msg(store_.Unclaim("t1", "w1", "agent-c")),
            "work: work is terminal: work \"w1\" is completed and cannot be unclaimed");
  EXPECT_EQ(Msg(store_.Claim("t1", "w1", "agent-c", Duration::kHour)),
            "work: work is terminal: work \"w1\" is completed and cannot be claimed");
}

TEST_F(WorkStoreTest, ClaimArgumentsAndStates) {
  MustCreate(Item("d", WorkState::kDraft));
  // The item is a draft, which cannot be claimed anyway, so these two messages show that actor and
  // lease are checked before the state.
  EXPECT_EQ(Msg(store_.Claim("t1", "d", " ", Duration::kHour)),
            "work: a claim requires an actor id");
  EXPECT_EQ(Msg(store_.Claim("t1", "d", "a", Duration())),
            "work: a claim requires a positive lease");
  EXPECT_EQ(Msg(store_.Claim("t1", "d", "a", Duration::kHour)),
            "work: illegal transition: work \"d\" is draft and must be opened before it can be "
            "claimed");
  // The draft has no claim either; the missing actor id is reported first.
  EXPECT_EQ(Msg(store_.Unclaim("t1", "d", "")), "work: unclaim requires an actor id");

  Work late = Item("late");
  late.deadline = kStart.Add(Duration::kSecond);
  MustCreate(late);
  // One millisecond past the deadline. The message quotes the deadline, 00:00:01, and not the time
  // of the call.
  clock_.Advance(Duration::kSecond + Duration::kMillisecond);
  EXPECT_EQ(Msg(store_.Claim("t1", "late", "a", Duration::kHour)),
            "work: work passed its deadline: work \"late\" passed its deadline at "
            "2026-01-01T00:00:01Z");

  // Moved to claimed without a claim: no lease, and anyone may claim it.
  Open("moved");
  ASSERT_TRUE(store_.Transition("t1", "moved", WorkState::kClaimed, ""));
  EXPECT_FALSE(store_.Lease("t1", "moved")->present);
  EXPECT_TRUE(store_.Claim("t1", "moved", "a", Duration::kHour));
}

TEST_F(WorkStoreTest, SpendRefusalsComeInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The item does not exist, yet the amount is what gets reported: NaN and infinities are turned
  // away before any lookup.
  EXPECT_EQ(Msg(store_.Commit("t1", "nope", nan, Key("nope", "s"))),
            "work: budget exceeded: work \"nope\" cannot commit an amount of NaN");
  EXPECT_EQ(
      Msg(store_.Commit("t1", "nope", -std::numeric_limits<double>::infinity(), Key("nope", "s"))),
      "work: budget exceeded: work \"nope\" cannot commit an amount of -Inf");
  Open("done");
  ASSERT_TRUE(store_.Transition("t1", "done", WorkState::kCompleted, ""));
  // The amount is negative as well, but a negative amount is judged only after the item's state,
  // so the finished item wins.
  EXPECT_EQ(Msg(store_.Commit("t1", "done", -1, Key("done", "s"))),
            "work: work is terminal: work \"done\" is completed and accepts no further spend");
  MustCreate(Item("draft", WorkState::kDraft));
  EXPECT_EQ(Msg(store_.Commit("t1", "draft", 1, Key("draft", "s"))),
            "work: illegal transition: work \"draft\" is draft and accepts no spend");
  Work late = Item("late");
  // A deadline equal to the creation time does not stop Create; the item is past it once the clock
  // has moved on.
  late.deadline = kStart;
  MustCreate(late);
  clock_.Advance(Duration::kSecond);
  // Again a negative amount that loses to an earlier check, this time the deadline.
  EXPECT_EQ(Msg(store_.Commit("t1", "late", -1, Key("late", "s"))),
            "work: work passed its deadline: work \"late\" passed its deadline at "
            "2026-01-01T00:00:00Z");
  Open("w1");
  EXPECT_EQ(Msg(store_.Commit("t1", "w1", -0.5, Key("w1", "s"))),
            "work: budget exceeded: work \"w1\" cannot commit a negative amount -0.50");
  EXPECT_EQ(Msg(store_.Commit("t1", "w1", 1, Key("w2", "s"))),
            "work: effect key names work \"w2\", not \"w1\"");
  EXPECT_EQ(Msg(store_.Commit("t1", "w1", 1, Key("w1", ""))),
            "types: an effect key requires a StepKey; without one a retry cannot be told from a "
            "new action");
}

TEST_F(WorkStoreTest, RemainingBudgetIsSpentExactly) {
  Open("w1", 10);
  // Spending the budget to the last cent is allowed; the limit itself is inclusive.
  auto all = store_.Commit("t1", "w1", 10, Key("w1", "all"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Remaining(), 0);
  // Zero fits even with nothing remaining, and it still uses up its effect key like any other
  // commit.
  EXPECT_TRUE(store_.Commit("t1", "w1", 0, Key("w1", "zero")));
  EXPECT_TRUE(*store_.EffectCommitted("t1", "w1", Key("w1", "zero")));
  auto over = store_.Commit("t1", "w1", 0.01, Key("w1", "cent"));
  EXPECT_TRUE(base::Is(over.error(), ErrBudgetExceeded()));
  EXPECT_EQ(Msg(over),
            "work: budget exceeded: work \"w1\" has 0.00 remaining of 10.00 and cannot cover 0.01");
  // The amount is 0 and would fit, so the used key is the sole ground for refusal. The budget is
  // spent, yet a retry is told that it is a duplicate and not that money ran out.
  EXPECT_EQ(Msg(store_.Commit("t1", "w1", 0, Key("w1", "all"))),
            "work: effect key already used: work \"w1\" already committed effect key \"all\"; a "
            "retry is refused, not repeated");
}

TEST_F(WorkStoreTest, ReleaseResumsTheLedgerInOrder) {
  Open("w1", 100);
  // These amounts have no exact binary form, so the order and manner of adding them shows in the
  // last bits of the total. The comparisons below use exact equality for that reason.
  ASSERT_TRUE(store_.Commit("t1", "w1", 1.10, Key("w1", "a")));
  ASSERT_TRUE(store_.Commit("t1", "w1", 2.20, Key("w1", "b")));
  auto three = store_.Commit("t1", "w1", 3.30, Key("w1", "c"));
  ASSERT_TRUE(three);
  ASSERT_EQ(three->committed_usd, 1.10 + 2.20 + 3.30);
  auto released = store_.Release("t1", "w1", Key("w1", "b"));
  ASSERT_TRUE(released);
  // The total is added up afresh from the steps left, in commit order. Subtracting 2.20 from the
  // old total would give a slightly different number, as the next line checks, and such errors
  // would pile up over many releases.
  EXPECT_EQ(released->committed_usd, 1.10 + 3.30);
  EXPECT_NE(released->committed_usd, (1.10 + 2.20 + 3.30) - 2.20);
  // Release takes no amount; the record gets it from the committed step.
  EXPECT_EQ(records_.back().amount_usd, 2.20);

  EXPECT_EQ(Msg(store_.Release("t1", "w1", Key("w1", "b"))),
            "work: effect key already used: work \"w1\" already released effect key \"b\"");
  EXPECT_EQ(Msg(store_.Release("t1", "w1", Key("w1", "z"))),
            "work: not found: work \"w1\" never committed effect key \"z\"");
  // Releasing gives the money back but not the key. The step stays in the ledger as committed and
  // not live, so a late retry of b is still refused.
  EXPECT_TRUE(base::Is(store_.Commit("t1", "w1", 1, Key("w1", "b")).error(), ErrDuplicateEffect()));
  EXPECT_TRUE(*store_.EffectCommitted("t1", "w1", Key("w1", "b")));
  auto live = store_.LiveReservation("t1", "w1", Key("w1", "b"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->amount, 2.20);
  EXPECT_FALSE(live->live);

  ASSERT_TRUE(store_.Transition("t1", "w1", WorkState::kCompleted, ""));
  // Step a is still live and could have been released a moment ago; completion freezes the ledger.
  EXPECT_EQ(Msg(store_.Release("t1", "w1", Key("w1", "a"))),
            "work: work is terminal: work \"w1\" is completed and its budget is closed");
  // A frozen ledger still answers.
  EXPECT_TRUE(store_.LiveReservation("t1", "w1", Key("w1", "a"))->live);
}

TEST_F(WorkStoreTest, CancelledStepsMayBeCommittedAgain) {
  Open("w1", 100);
  // The amounts 1, 2 and 4 give every subset of steps its own total, so a wrong entry removed
  // would show: 7 less b is 5.
  ASSERT_TRUE(store_.CommitForIntent("t1", "w1", 1, Key("w1", "a"), "int-a"));
  ASSERT_TRUE(store_.CommitForIntent("t1", "w1", 2, Key("w1", "b"), "int-b"));
  ASSERT_TRUE(store_.CommitForIntent("t1", "w1", 4, Key("w1", "c"), "int-c"));
  // The plain cancel may not touch an entry that has an owner, and below another intent may not
  // either. Neither refusal changes anything, so int-b can still cancel its own step.
  EXPECT_TRUE(
      store_.CancelReservation("t1", "w1", Key("w1", "b")).error().SameAs(ErrReservationOwner()));
  EXPECT_TRUE(store_.CancelReservationForIntent("t1", "w1", Key("w1", "b"), "int-a")
                  .error()
                  .SameAs(ErrReservationOwner()));
  auto cancelled = store_.CancelReservationForIntent("t1", "w1", Key("w1", "b"), "int-b");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->committed_usd, 5);
  EXPECT_EQ(records_.back().op, "cancel");
  EXPECT_EQ(records_.back().intent_id, "int-b");
  // Unlike a released step, a cancelled one leaves no trace in the ledger, which is what lets its
  // key be used again.
  EXPECT_FALSE(*store_.EffectCommitted("t1", "w1", Key("w1", "b")));
  // The third entry moved up and is still found by its key.
  auto rel = store_.Release("t1", "w1", Key("w1", "c"));
  ASSERT_TRUE(rel);
  // Removing b shifts c from position 1 + 1 to position 1, so the index from step key to position
  // must shift too. Releasing c takes its 4 from 5 and leaves 1, the amount of a.
  EXPECT_EQ(rel->committed_usd, 1);
  // A released step cannot be cancelled even by its owner; otherwise its key would become free for
  // a second commit.
  EXPECT_TRUE(store_.CancelReservationForIntent("t1", "w1", Key("w1", "c"), "int-c")
                  .error()
                  .SameAs(ErrDuplicateEffect()));
  EXPECT_TRUE(store_.CancelReservationForIntent("t1", "w1", Key("w1", "q"), "int-c")
                  .error()
                  .SameAs(ErrNotFound()));
  // The freed step may go to a new intent; nothing ties it to int-b any more.
  EXPECT_TRUE(store_.CommitForIntent("t1", "w1", 2, Key("w1", "b"), "int-b2"));

  ASSERT_TRUE(store_.Commit("t1", "w1", 1, Key("w1", "plain")));
  EXPECT_TRUE(store_.CancelReservation("t1", "w1", Key("w1", "plain")));
  ASSERT_TRUE(store_.Transition("t1", "w1", WorkState::kCompleted, ""));
  // Step a is live and the intent is the right one, so the finished item is what stops the cancel.
  EXPECT_TRUE(store_.CancelReservationForIntent("t1", "w1", Key("w1", "a"), "int-a")
                  .error()
                  .SameAs(ErrTerminal()));
  EXPECT_TRUE(
      store_.CancelReservation("t1", "nope", Key("nope", "a")).error().SameAs(ErrNotFound()));
}

TEST_F(WorkStoreTest, ReservationOwnersAreChecked) {
  Open("w1", 100);
  ASSERT_TRUE(store_.CommitForIntent("t1", "w1", 3, Key("w1", "a"), "int-a"));
  auto live = store_.LiveReservationForIntent("t1", "w1", Key("w1", "a"), "int-a");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->amount, 3);
  EXPECT_TRUE(live->live);
  EXPECT_TRUE(store_.LiveReservationForIntent("t1", "w1", Key("w1", "a"), "int-b")
                  .error()
                  .SameAs(ErrReservationOwner()));
  // An unknown step is an ordinary answer, amount 0 and not live, while an unknown item is an
  // error. Callers must not read the first as a failure.
  auto none = store_.LiveReservation("t1", "w1", Key("w1", "never"));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->amount, 0);
  EXPECT_FALSE(none->live);
  EXPECT_TRUE(
      base::Is(store_.LiveReservation("t1", "nope", Key("nope", "a")).error(), ErrNotFound()));

  const std::string owner_msg =
      "work: reservation belongs to a different intent: a plain nonempty intent id of at most "
      "256 bytes is required";
  // One id for each way to be malformed: a trailing space, only white space, one byte over the
  // limit and a byte that is not valid UTF-8.
  for (const std::string& bad :
       {std::string("int-a "), std::string(" "), std::string(257, 'i'), std::string("\xff")}) {
    // Refused before the item is looked up.
    auto r = store_.LiveReservationForIntent("t1", "nope", Key("nope", "a"), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), owner_msg);
    EXPECT_EQ(Msg(store_.CommitForIntent("t1", "w1", 1, Key("w1", "x"), bad)), owner_msg);
  }
  // Exactly 256 bytes is still accepted. Step x is free because the refused commits above recorded
  // nothing.
  EXPECT_TRUE(store_.CommitForIntent("t1", "w1", 1, Key("w1", "x"), std::string(256, 'i')));
  // Release checks no owner.
  EXPECT_TRUE(store_.Release("t1", "w1", Key("w1", "a")));
}

TEST_F(WorkStoreTest, EveryKeyedOperationRefusesAnotherWorksKey) {
  Open("w1");
  const std::string want = "work: effect key names work \"w2\", not \"w1\"";
  // A key from another item must be refused by reads as well as changes; a quiet false from
  // EffectCommitted would tell the caller that the step may be run.
  const EffectKey other = Key("w2", "s");
  EXPECT_EQ(Msg(store_.Commit("t1", "w1", 1, other)), want);
  EXPECT_EQ(Msg(store_.CommitForIntent("t1", "w1", 1, other, "i")), want);
  EXPECT_EQ(Msg(store_.Release("t1", "w1", other)), want);
  EXPECT_EQ(Msg(store_.CancelReservation("t1", "w1", other)), want);
  EXPECT_EQ(Msg(store_.CancelReservationForIntent("t1", "w1", other, "i")), want);
  EXPECT_EQ(store_.LiveReservation("t1", "w1", other).error().Message(), want);
  EXPECT_EQ(store_.LiveReservationForIntent("t1", "w1", other, "i").error().Message(), want);
  EXPECT_EQ(store_.EffectCommitted("t1", "w1", other).error().Message(), want);
  // Before the lookup: the same answer for an absent item.
  EXPECT_EQ(store_.EffectCommitted("t1", "nope", Key("w2", "s")).error().Message(),
            "work: effect key names work \"w2\", not \"nope\"");
}

TEST_F(WorkStoreTest, OptInIsRecordedOnceByTheSponsor) {
  Open("w1");
  EXPECT_EQ(Msg(store_.OptInHumanFreeApproval("t1", "w1", "  ")),
            "work: only the accountable manager may record the automated approval: an approval "
            "must name the manager who granted it");
  auto other = store_.OptInHumanFreeApproval("t1", "w1", "boss");
  EXPECT_TRUE(base::Is(other.error(), ErrNotSponsor()));
  EXPECT_EQ(Msg(other),
            "work: only the accountable manager may record the automated approval: work \"w1\" "
            "has accountable manager \"mgr\" and the approval came from \"boss\"");
  const size_t before = records_.size();
  // The actor id is trimmed before it is compared and recorded, so the stored name is mgr without
  // spaces.
  auto first = store_.OptInHumanFreeApproval("t1", "w1", " mgr ");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->human_free_approval_sponsor, "mgr");
  EXPECT_EQ(first->human_free_approval_at, kStart);
  EXPECT_EQ(records_.back().actor_id, "mgr");
  // A repeat succeeds without writing: the answer equals the first one, revision and times
  // included, and the record count has grown by one in total.
  auto again = store_.OptInHumanFreeApproval("t1", "w1", "mgr");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(records_.size(), before + 1);

  Open("done");
  ASSERT_TRUE(store_.Transition("t1", "done", WorkState::kCompleted, ""));
  EXPECT_EQ(Msg(store_.OptInHumanFreeApproval("t1", "done", "mgr")),
            "work: work is terminal: work \"done\" is completed and mints nothing, so its manager "
            "can no longer widen how it is approved");
}

TEST_F(WorkStoreTest, ListSortsByBytesAndFiltersOverdue) {
  for (std::string id : {"w9", "w10", "w2"}) Open(id);
  Work other = Item("w0");
  other.tenant_id = "t2";
  MustCreate(other);
  auto all = store_.List("t1", Filter{});
  ASSERT_TRUE(all);
  std::vector<std::string> ids;
  for (const Work& w : *all) ids.push_back(w.work_id);
  // Ids sort as bytes and not as numbers: after the shared w, 1 comes before 2 and 2 before 9,
  // which puts w10 first.
  EXPECT_EQ(ids, (std::vector<std::string>{"w10", "w2", "w9"}));
  // An unknown or empty tenant gets an empty list and not an error.
  EXPECT_TRUE(store_.List("t3", Filter{})->empty());
  EXPECT_TRUE(store_.List("", Filter{})->empty());

  // Deadlines are counted from kStart, so the items are made before the clock moves. Items that
  // are not open are moved there after creation, with a note because Transition takes one.
  auto with_deadline = [&](std::string id, Duration from_now, WorkState state) {
    Work w = Item(id);
    w.deadline = kStart.Add(from_now);
    MustCreate(w);
    if (state != WorkState::kOpen) {
      ASSERT_TRUE(store_.Transition("t1", id, state, "x"));
    }
  };
  with_deadline("at", Duration::kHour, WorkState::kOpen);
  with_deadline("past", Duration::kMinute, WorkState::kBlocked);
  with_deadline("claimed", Duration::kMinute, WorkState::kClaimed);
  with_deadline("expired", Duration::kMinute, WorkState::kExpired);
  with_deadline("future", Duration::kHour * 2, WorkState::kOpen);
  // The time is now exactly the deadline of the item named at, which is not yet overdue. Claimed
  // is past its deadline but filtered out by state, expired is also terminal, future has an hour
  // left, and the first three items have no deadline.
  clock_.Advance(Duration::kHour);
  Filter f;
  f.states = {WorkState::kOpen, WorkState::kBlocked};
  f.overdue = true;
  ids.clear();
  auto overdue = store_.List("t1", f);
  ASSERT_TRUE(overdue);
  for (const Work& w : *overdue) ids.push_back(w.work_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"past"}));
}

TEST_F(WorkStoreTest, HistoryHasOneEventPerRecord) {
  Open("w1");
  ASSERT_TRUE(store_.Claim("t1", "w1", "agent", Duration::kMinute * 5));
  clock_.Advance(Duration::kSecond);
  ASSERT_TRUE(store_.Commit("t1", "w1", 2.5, Key("w1", "s")));
  ASSERT_TRUE(store_.Release("t1", "w1", Key("w1", "s")));
  auto events = store_.History("t1", "w1");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 4u);
  const char* kinds[] = {"create", "claim", "commit", "release"};
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_EQ((*events)[k].kind, kinds[k]);
    // Revision and sequence agree here only because w1 is the tenant's sole item; revisions count
    // per item and sequences per tenant.
    EXPECT_EQ((*events)[k].revision, k + 1);
    EXPECT_EQ((*events)[k].seq, k + 1);
  }
  EXPECT_EQ((*events)[1].claim_until, kStart.Add(Duration::kMinute * 5));
  EXPECT_EQ((*events)[1].actor_id, "agent");
  EXPECT_EQ((*events)[2].effect_key, Key("w1", "s"));
  EXPECT_EQ((*events)[2].amount_usd, 2.5);
  EXPECT_EQ((*events)[3].amount_usd, 2.5);
  EXPECT_EQ((*events)[3].at, kStart.Add(Duration::kSecond));
  EXPECT_EQ((*events)[0].effect_key, EffectKey{});
}

TEST_F(WorkStoreTest, RecordsChainPerTenant) {
  Open("w1");
  Work other = Item("w1");
  // The second item shares its work id with the first, so just the tenant keeps the two chains
  // apart.
  other.tenant_id = "t2";
  MustCreate(other);
  ASSERT_TRUE(store_.Commit("t1", "w1", 1, Key("w1", "s")));
  ASSERT_EQ(records_.size(), 3u);
  EXPECT_EQ(records_[0].seq, 1u);
  EXPECT_EQ(records_[0].prev_hash, "");
  EXPECT_EQ(records_[1].tenant_id, "t2");
  EXPECT_EQ(records_[1].seq, 1u);
  EXPECT_EQ(records_[2].seq, 2u);
  // The link skips the t2 record written in between: t1's second record points to t1's first, and
  // t2 started its own chain at sequence 1.
  EXPECT_EQ(records_[2].prev_hash, records_[0].hash);
  EXPECT_EQ(records_[2].work.revision, 2u);
  for (const DiskRecord& r : records_) EXPECT_TRUE(VerifyRecord(r));
}

TEST_F(WorkStoreTest, FailedWriteChangesNothing) {
  Open("w1");
  ASSERT_TRUE(store_.Claim("t1", "w1", "agent", Duration::kHour));
  const Work before = *store_.Get("t1", "w1");
  // Hash of the claim's record, the last one accepted; the next successful write must link to it.
  const std::string head = records_.back().hash;
  fail_ = true;
  auto r = store_.Commit("t1", "w1", 1, Key("w1", "s"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "work: persist commit for work \"w1\" (tenant \"t1\"): disk on fire");
  // Completion would also drop the claim, so the Lease check below shows that this side effect did
  // not happen either.
  EXPECT_FALSE(store_.Transition("t1", "w1", WorkState::kCompleted, ""));
  EXPECT_FALSE(store_.Unclaim("t1", "w1", "agent"));
  EXPECT_FALSE(store_.Create(Item("w2")));
  fail_ = false;
  EXPECT_EQ(*store_.Get("t1", "w1"), before);
  EXPECT_FALSE(*store_.EffectCommitted("t1", "w1", Key("w1", "s")));
  EXPECT_TRUE(store_.Lease("t1", "w1")->present);
  EXPECT_EQ(store_.History("t1", "w1")->size(), 2u);
  EXPECT_TRUE(base::Is(store_.Get("t1", "w2").error(), ErrNotFound()));
  // The same key works now, since the failed attempt did not use it up.
  ASSERT_TRUE(store_.Commit("t1", "w1", 1, Key("w1", "s")));
  // Create took 1 and claim took 2. The four failed writes took no number, so the chain has no
  // gap.
  EXPECT_EQ(records_.back().seq, 3u);
  EXPECT_EQ(records_.back().prev_hash, head);
}

TEST_F(WorkStoreTest, ClosedStoreRefusesChangesAndStillAnswers) {
  Open("w1");
  ASSERT_TRUE(store_.Close());
  EXPECT_TRUE(store_.Transition("t1", "w1", WorkState::kBlocked, "").error().SameAs(ErrClosed()));
  // The rules of the move are checked before the closed flag, so an illegal move is still called
  // illegal after Close. ErrClosed means that the change would otherwise have been written.
  EXPECT_TRUE(base::Is(store_.Transition("t1", "w1", WorkState::kDraft, "").error(),
                       ErrIllegalTransition()));
  EXPECT_TRUE(store_.Commit("t1", "w1", 1, Key("w1", "s")).error().SameAs(ErrClosed()));
  EXPECT_TRUE(store_.Get("t1", "w1"));
  EXPECT_TRUE(store_.Ready().error().SameAs(ErrClosed()));
  EXPECT_TRUE(store_.Close());
}

TEST_F(WorkStoreTest, AnswersAreCopies) {
  Work w = Item("w1");
  w.required_approvals = {"apr_1"};
  Work created = MustCreate(w);
  // Changes the caller's input, Create's answer and Get's answer in turn; the last read must show
  // none of the three.
  w.required_approvals.push_back("apr_2");
  created.required_approvals.push_back("apr_3");
  Work got = *store_.Get("t1", "w1");
  got.required_approvals[0] = "changed";
  EXPECT_EQ(store_.Get("t1", "w1")->required_approvals, (base::List<std::string>{"apr_1"}));
}

TEST_F(WorkStoreTest, TextThatIsNotUTF8IsRefusedBeforeWriting) {
  Work bad = Item("w\xff");
  EXPECT_EQ(Msg(store_.Create(bad)), "work: work id \"w\\xff\" is not valid UTF-8");
  bad = Item("w1");
  // \xc3 opens a two-byte character that never comes, and \x80 below is a continuation byte with
  // no start, so both strings are invalid.
  bad.title = "caf\xc3";
  EXPECT_FALSE(store_.Create(bad));
  bad = Item("w1");
  bad.tenant_id = "t\x80";
  EXPECT_FALSE(store_.Create(bad));
  // Succeeds under an id that a refused Create used just before, which shows that nothing was left
  // behind.
  Open("w1");
  const size_t before = records_.size();
  EXPECT_FALSE(store_.Transition("t1", "w1", WorkState::kBlocked, "note\xfe"));
  EXPECT_FALSE(store_.Claim("t1", "w1", "agent\xfe", Duration::kHour));
  EXPECT_FALSE(store_.Commit("t1", "w1", 1, Key("w1", "step\xfe")));
  EXPECT_FALSE(store_.CommitForIntent("t1", "w1", 1, Key("w1", "s"), "int\xfe"));
  EXPECT_EQ(records_.size(), before);
}

TEST(WorkStoreConcurrency, OneEffectKeyCommitsOnce) {
  // No clock is passed, so this store runs on the system clock; the item has no deadline, so the
  // time does not affect the result.
  WorkStore store(std::make_unique<MemSink>());
  Work w;
  w.work_id = "w1";
  w.tenant_id = "t1";
  w.state = WorkState::kOpen;
  w.sponsor = "mgr";
  w.budget_usd = 1000;
  ASSERT_TRUE(store.Create(w));
  std::atomic<int> ok{0}, dup{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto r = store.Commit("t1", "w1", 1, EffectKey{"w1", "same"});
        if (r) {
          ok++;
        } else if (base::Is(r.error(), ErrDuplicateEffect())) {
          dup++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  // 8 threads making 50 attempts each give 400, of which 1 wins and 399 are duplicates. The exact
  // count also shows that no attempt failed for another reason.
  EXPECT_EQ(dup.load(), 8 * 50 - 1);
}

TEST(WorkStoreConcurrency, ThreadsNeverOverspendOneBudget) {
  WorkStore store(std::make_unique<MemSink>());
  Work w;
  w.work_id = "w1";
  w.tenant_id = "t1";
  w.state = WorkState::kOpen;
  w.sponsor = "mgr";
  w.budget_usd = 100;
  ASSERT_TRUE(store.Create(w));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while threads start. A shared one could
    // give two threads the same step names and turn budget refusals into duplicates.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 40; ++k) {
        const std::string step = std::to_string(t) + "-" + std::to_string(k);
        if (store.Commit("t1", "w1", 0.75, EffectKey{"w1", step})) ok++;
        (void)store.Get("t1", "w1");
      }
    });
  }
  for (auto& t : threads) t.join();
  auto got = store.Get("t1", "w1");
  ASSERT_TRUE(got);
  EXPECT_LE(got->committed_usd, 100);
  // The 320 attempts ask for 240 in all, so the budget must run out. 133 steps make 99.75 and one
  // more would make 100.50. As 0.75 is exact in binary, the count does not depend on thread order.
  EXPECT_EQ(ok.load(), 133);  // floor(100 / 0.75)
  // One revision for Create and one for each of the 133 commits; refused commits add none.
  EXPECT_EQ(got->revision, 134u);
}

}  // namespace
}  // namespace tevu::work
