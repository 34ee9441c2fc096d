// Decisions through the access-aware approvals over a real approval register
// and a real access register: the life of each shape, the two-step crash
// seam, returns, quorums, the sealed-set refusal and revocation.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <limits>

#include "internal/access/aware.h"
#include "internal/access/fixture_test.h"
#include "internal/approval/approval.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::access {
namespace {

using namespace testing;  // NOLINT
using types::AccessDuration;
using types::Approval;
using types::ApprovalState;
using types::ManagerRole;

// Persons p1, p2 and p3 of tenant t1; agent a1, managed by p1 and p2.
class Directory final : public approval::ActorLookup {
 public:
  // Persons are told by the prefix alone, so a test can name a new one, such as p4, without
  // listing it anywhere.
  bool IsHuman(std::string_view, std::string_view id) const override { return id.starts_with("p"); }
  std::pair<approval::ActorIdentity, bool> LookupActor(std::string_view,
                                                       std::string_view id) const override {
    approval::ActorIdentity a;
    if (id.starts_with("p")) {
      a.kind = types::ActorKind::kHuman;
      return {a, true};
    }
    // The only agent there is. Its sponsor p3 is left out of the managers on purpose of the tests:
    // p3 is a known person who still may not decide for a1.
    if (id == "a1") {
      a.kind = types::ActorKind::kAgent;
      a.sponsor = "p3";
      a.managers = Managers();
      return {a, true};
    }
    return {a, false};
  }
  // Raise seals this same set on every approval, so the directory and the sealed approvals agree
  // on who may decide.
  static types::ManagerSet Managers() {
    return types::ManagerSet{
        types::ManagerEntry{"p1", types::ActorKind::kHuman, ManagerRole::kAccountable, true},
        types::ManagerEntry{"p2", types::ActorKind::kHuman, ManagerRole::kAccountable, false}};
  }
};

// Gives the three answers a lookup can give: the default policy for an empty id, a stricter one
// for "dual", and not found for the rest.
class Policies final : public approval::PolicyLookup {
 public:
  std::pair<types::ApprovalPolicy, bool> PolicyByID(std::string_view id) const override {
    if (id.empty()) return {types::DefaultApprovalPolicy(), true};
    // Starts from the default and raises both numbers to two, so one person's grant leaves the
    // quorum open.
    if (id == "dual") {
      types::ApprovalPolicy p = types::DefaultApprovalPolicy();
      p.required = 2;
      p.min_humans = 2;
      return {p, true};
    }
    return {types::ApprovalPolicy{}, false};
  }
};

// Wires the real pieces together: aware_ writes decisions to register_ and moves requests in
// access_, while access_ reads approvals back through reader_. Members are destroyed in reverse
// order, so aware_ and access_, which borrow from the others, go first.
class AwareTest : public StoreTest {
 protected:
  void SetUp() override {
    // The approval register is opened once for each test. Only the access register is reopened
    // later, which is how a test acts out a stop between the two steps of a decision.
    auto ap = approval::OpenFileStore(approvals_dir_.path(), approval::Decider{&dir_, &policies_},
                                      &clock_, fsutil::RealFileSystem());
    ASSERT_TRUE(ap) << ap.error().Message();
    register_ = *std::move(ap);
    reader_ = std::make_unique<RegisterApprovals>(*register_);
    OpenAccess(nullptr);
  }

  // Opens the register again on `fs`, reading the work store unless
  // `with_work` is false.
  void OpenAccess(fsutil::FileSystem* fs, bool with_work = true) {
    if (access_) {
      // The old store is closed and dropped before another opens on the same directory. From here
      // until the end of this helper aware_ still points at the dropped store, so nothing may
      // decide through it.
      ASSERT_TRUE(access_->Close());
    }
    access_.reset();
    Options o = Opts();
    if (!with_work) o.work = nullptr;
    o.approvals = reader_.get();
    o.policies = &policies_;
    o.fs = fs;
    auto st = NewFileStore(o);
    ASSERT_TRUE(st) << st.error().Message();
    access_ = *std::move(st);
    // Built anew on each opening because the wrapper keeps a plain pointer to the access store.
    aware_ = std::make_unique<AwareApprovals>(*register_, access_.get(), kDay, &clock_);
  }

  // Raises the governing approval as the gateway does, then the request.
  Request Raise(Request r, std::string policy = "") {
    Approval a;
    a.tenant_id = r.tenant_id;
    a.work_id = r.work_id;
    // This intent id is the link that leads from an approval back to its request, also for
    // approvals the request does not name itself.
    a.intent_id = IntentIDFor(r.request_id);
    a.requester = r.actor_id;
    a.payload_hash = ShownDigest(r);
    a.bundle_hash = "bh";
    a.engine_version = "e1";
    a.requester_managers = Directory::Managers();
    a.requester_managers_source = types::ManagerSource::kSet;
    a.approval_policy_id = std::move(policy);
    auto raised = register_->Request(a, kDay);
    EXPECT_TRUE(raised) << raised.error().Message();
    // The register hands out the approval id, so the approval has to exist before the request that
    // carries it can be created.
    r.approval_id = raised->approval_id;
    auto created = access_->Create(r);
    EXPECT_TRUE(created) << created.error().Message();
    return created ? *created : r;
  }

  // Goes through Get, which catches up with decided approvals first. The state returned may
  // therefore have been moved by this very call.
  Request Stored(const std::string& id) {
    auto r = access_->Get("t1", id);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Request();
  }

  // The governance events sealed for a request, in journal order.
  std::vector<std::string> Events(const std::string& id) {
    std::vector<std::string> out;
    auto recs = journal_.Records("t1", 0);
    EXPECT_TRUE(recs);
    for (const journal::AuditRecord& rec : *recs) {
      // The trailing slash keeps the events of "r1" apart from those of a request such as "r10".
      // From "t1/r1/granted/..." the part kept below is "granted".
      std::string prefix = "t1/" + id + "/";
      if (rec.intent.intent_id.starts_with(prefix)) {
        std::string rest = rec.intent.intent_id.substr(prefix.size());
        out.push_back(rest.substr(0, rest.find('/')));
      }
    }
    return out;
  }

  // An entitlement that has lapsed or been revoked is still listed, so having a value does not
  // mean the grant is usable; callers go on to ask Usable or Lapse. Nullopt means no entitlement
  // was listed for the request.
  std::optional<Entitlement> Held(const std::string& id, base::Time now) {
    auto list = access_->Entitlements("t1", "a1", now);
    EXPECT_TRUE(list) << list.error().Message();
    for (const Entitlement& e : *list) {
      if (e.request_id == id) return e;
    }
    return std::nullopt;
  }

  base::testing::TempDir approvals_dir_;
  Directory dir_;
  Policies policies_;
  std::unique_ptr<approval::FileStore> register_;
  std::unique_ptr<RegisterApprovals> reader_;
  std::unique_ptr<AccessStore> access_;
  std::unique_ptr<AwareApprovals> aware_;
};

// Each shape from raising to revocation, every transition sealed.
TEST_F(AwareTest, EachShapeLivesFromGrantToRevocation) {
  types::Work work;
  work.tenant_id = "t1";
  work.work_id = "w1";
  work.state = types::WorkState::kOpen;
  work.deadline = kT0.Add(kHour * 3);
  work_.Put(work);
  Request jit = JIT("jit");
  jit.budget_usd = 50;
  Request bound = JIT("bound");
  bound.duration = AccessDuration::kWorkBound;
  // Five hours is longer than the three left until the work's deadline, so in this case the
  // deadline has to set the expiry.
  bound.ttl = kHour * 5;
  // Where `outside` equals `expires`, the case also shows that the end is exclusive: the
  // just-in-time grant works at minute 29 and no longer at minute 30. The scheduled one differs:
  // it is tried at 11:40 in Berlin, after its window shut at 11:30 but before the entitlement
  // expires at 12:00.
  struct Case {
    Request req;
    GrantOverride narrow;
    base::Time expires;       // expected expiry of the entitlement
    base::Time inside;        // usable here
    base::Time outside;       // not usable here, before revocation
    std::string outside_why;  // its lapse text
    bool reviewable;
    std::vector<std::string> events;
  };
  // kT0 is 10:00Z, 11:00 in Berlin.
  std::vector<Case> cases = {
      {jit,
       {.ttl = base::Duration::kMinute * 30, .budget_usd = 20},
       kT0.Add(base::Duration::kMinute * 30),
       kT0.Add(base::Duration::kMinute * 29),
       kT0.Add(base::Duration::kMinute * 30),
       "the entitlement expired at 2026-03-01T10:30:00Z",
       false,
       {"created", "granted", "revoked"}},
      {Scheduled("sched", {"10:00", "11:30", "Europe/Berlin"}),
       {},
       kT0.Add(kHour),
       kT0.Add(base::Duration::kMinute * 20),
       kT0.Add(base::Duration::kMinute * 40),
       "the scheduled window 10:00-11:30 Europe/Berlin is closed at 11:40 CET; a scheduled grant "
       "authorises nothing outside its hours",
       false,
       {"created", "granted", "revoked"}},
      {bound,
       {},
       kT0.Add(kHour * 3),
       kT0.Add(kHour * 2),
       kT0.Add(kHour * 3),
       "the entitlement expired at 2026-03-01T13:00:00Z",
       false,
       {"created", "granted", "revoked"}},
      {BreakGlass("glass"),
       {},
       kT0.Add(base::Duration::kMinute * 10),
       kT0.Add(base::Duration::kMinute * 5),
       kT0.Add(base::Duration::kMinute * 10),
       "the entitlement expired at 2026-03-01T10:10:00Z",
       true,
       {"created", "granted", "reviewed", "revoked"}},
      {Standing("stand"),
       {.review_ttl = kDay * 30},
       kT0.Add(kDay * 30),
       kT0.Add(kDay * 29),
       kT0.Add(kDay * 30),
       "the entitlement expired at 2026-03-01T10:00:00Z",
       true,
       {"created", "granted", "reviewed", "revoked"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.req.request_id);
    // All the expected times are fixed offsets from kT0, so every case has to start with the clock
    // there.
    clock_.Set(kT0);
    Request r = Raise(c.req);
    // These approvals carry no policy id, so the default policy applies and p1 alone completes the
    // grant.
    auto decided = aware_->DecideGrant("t1", r.approval_id, "p1", true, "go", c.narrow);
    ASSERT_TRUE(decided) << decided.error().Message();
    Request granted = Stored(r.request_id);
    ASSERT_EQ(granted.state, State::kGranted);
    EXPECT_EQ(granted.decided_by, (base::List<std::string>{"p1"}));
    std::optional<Entitlement> e = Held(r.request_id, kT0);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->expires_at, c.expires);
    EXPECT_TRUE(e->Usable(c.inside)) << e->Lapse(c.inside);
    EXPECT_EQ(e->Lapse(c.inside), "");
    if (c.req.request_id == "stand") {
      // A review while live moves the review date one bounded window on.
      base::Time at = kT0.Add(kDay * 10);
      auto reviewed = access_->Review("t1", r.request_id, "p2", "still needed", at);
      ASSERT_TRUE(reviewed) << reviewed.error().Message();
      // The review adds the window the approver granted, counted from the review and not from the
      // old expiry: day 10 plus 30 days is day 40, which is 10 April.
      EXPECT_EQ(reviewed->expires_at, at.Add(kDay * 30));
      e = Held(r.request_id, kT0);
      // Day 35 lies beyond the first expiry on day 30, so only the review can make the grant
      // usable then.
      EXPECT_TRUE(e->Usable(kT0.Add(kDay * 35)));
      EXPECT_FALSE(e->Usable(at.Add(kDay * 30)));
      EXPECT_EQ(e->Lapse(at.Add(kDay * 30)), "the entitlement expired at 2026-04-10T10:00:00Z");
    } else {
      EXPECT_FALSE(e->Usable(c.outside));
      EXPECT_EQ(e->Lapse(c.outside), c.outside_why);
      if (c.req.request_id == "bound") {
        // Read once the work's deadline has passed, the grant has lapsed with it.
        EXPECT_EQ(Held(r.request_id, c.outside)->Lapse(c.inside),
                  "the work w1 this grant was bound to ended at its deadline "
                  "2026-03-01T13:00:00Z; a work-bound grant ends with its work");
      }
      if (c.reviewable) {
        EXPECT_TRUE(e->ReviewOpen());
        // The review is made an hour in, when the ten minutes of break-glass access are long over:
        // the obligation outlives the grant. It can be met once, and the second try is refused.
        ASSERT_TRUE(access_->Review("t1", r.request_id, "p2", "looked", kT0.Add(kHour)));
        auto again = access_->Review("t1", r.request_id, "p2", "again", kT0.Add(kHour));
        ASSERT_FALSE(again);
        EXPECT_TRUE(base::Is(again.error(), ErrAlreadyReviewed()));
      } else {
        // Shapes without a review obligation refuse a review even while the grant is live.
        auto review = access_->Review("t1", r.request_id, "p2", "", kT0);
        ASSERT_FALSE(review);
        EXPECT_TRUE(base::Is(review.error(), ErrNotReviewable()));
      }
    }
    // One second before a moment at which the grant was just shown to be usable, so the refusal
    // that follows can only come from the revocation. For the just-in-time case that is 10:28:59
    // against 10:29:00.
    base::Time revoke_at = c.inside.Add(-base::Duration::kSecond);
    auto revoked = access_->Revoke("t1", r.request_id, "p2", "left the team", revoke_at);
    ASSERT_TRUE(revoked) << revoked.error().Message();
    // The entitlement held so far was read before the revocation, so it has to be fetched again to
    // show it.
    e = Held(r.request_id, kT0);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->Usable(c.inside));
    EXPECT_EQ(e->Lapse(c.inside),
              "the entitlement was revoked at " + internal::MessageTime(revoke_at) + " by p2");
    // The refused reviews above leave no event: a shape that takes none has only three, and the
    // second break-glass review adds nothing to the first.
    EXPECT_EQ(Events(r.request_id), c.events);
  }
  // The narrowing of the just-in-time grant is stored with it.
  Request jit_stored = Stored("jit");
  EXPECT_EQ(jit_stored.granted_ttl, base::Duration::kMinute * 30);
  EXPECT_EQ(jit_stored.granted_budget_usd, 20);
  // The cap follows the approver's 20 and not the 50 the agent asked for.
  EXPECT_EQ(Held("jit", kT0)->Scope().spend_cap_usd, 20);
  // Everything written re-verifies.
  OpenAccess(nullptr);
  EXPECT_EQ(Stored("stand").state, State::kRevoked);
}

TEST_F(AwareTest, LapsedJustInTimeGrantIsListedButNotUsable) {
  Request r = Raise(JIT("r1"));
  ASSERT_TRUE(aware_->Decide("t1", r.approval_id, "p1", true, "ok"));
  // Granted at 10:00 for one hour, the entitlement ended at 11:00, and the clock now stands at
  // 12:00.
  clock_.Advance(kHour * 2);
  std::optional<Entitlement> e = Held("r1", clock_.Now());
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Usable(clock_.Now()));
  EXPECT_EQ(e->Lapse(clock_.Now()), "the entitlement expired at 2026-03-01T11:00:00Z");
}

// The approval is decided, then the access write fails (nothing written, a
// torn line, a line whose flush failed): the next open reconciles the request
// exactly as the person decided it. Lines are longer than a page.
TEST_F(AwareTest, FailedAccessWriteIsReconciledWithTheNarrowingKept) {
  // Each case brings the fault it sets on the access register's file; the rest of the run is the
  // same for all of them.
  struct Case {
    std::string id;
    std::function<void(fsutil::testing::FaultFileSystem&, const std::string&)> fail;
  };
  Case cases[] = {
      {"nothing",
       [](auto& fs, const std::string& path) {
         fs.Fail(fsutil::testing::Op::kWrite, path, ENOSPC, 0, 1);
       }},
      {"torn", [](auto& fs, const std::string& path) { fs.TornWrite(path, 4096, EIO); }},
      {"unflushed",
       [](auto& fs, const std::string& path) {
         fs.Fail(fsutil::testing::Op::kSync, path, EIO, 0, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Request req = JIT(c.id);
    req.justification = std::string(2000, 'j');
    // Raised through the healthy store, so the request is safely created and only the write of the
    // decision meets the fault.
    Request r = Raise(req);
    fsutil::testing::FaultFileSystem fs;
    OpenAccess(&fs);
    // Set after the store has opened, so that opening does not use up the fault.
    c.fail(fs, Path(internal::kLinesFile));
    // At 1000 bytes the words stay under the 1024 that a stored reason is cut to, so they can be
    // compared whole at the end.
    std::string words(1000, 'w');
    auto decided = aware_->DecideGrant("t1", r.approval_id, "p1", true, words,
                                       {.ttl = base::Duration::kMinute * 20});
    ASSERT_FALSE(decided);
    // Position zero means the message starts with this text, telling the caller that the decision
    // itself stands.
    EXPECT_EQ(decided.error().Message().find("access: the decision on approval " + r.approval_id +
                                             " is recorded, but the access entitlement"),
              0u)
        << decided.error().Message();
    auto approval = register_->Get("t1", r.approval_id);
    ASSERT_TRUE(approval);
    // The first step is kept although the second failed, and this record is what the
    // reconciliation below works from.
    EXPECT_EQ(approval->state, ApprovalState::kGranted);

    // The store with the fault is replaced by one on the ordinary file system, over the same
    // directory.
    OpenAccess(nullptr);
    auto [moved, ok] = access_->Reconcile("t1");
    ASSERT_TRUE(ok) << ok.error().Message();
    Request got = Stored(c.id);
    EXPECT_EQ(got.state, State::kGranted);
    EXPECT_EQ(got.granted_ttl, base::Duration::kMinute * 20);
    // The expiry counts from the decision time kept on the approval, so a late reconciliation
    // gives no extra time.
    EXPECT_EQ(got.expires_at, approval->decided_at.Add(base::Duration::kMinute * 20));
    EXPECT_EQ(got.reason, words);
    // The failed attempt and the catch-up together leave a single granted event.
    EXPECT_EQ(Events(c.id), (std::vector<std::string>{"created", "granted"}));
  }
}

TEST_F(AwareTest, FailedReturnIsReconciledAsReturned) {
  Request r = Raise(JIT("r1"));
  fsutil::testing::FaultFileSystem fs;
  OpenAccess(&fs);
  // Only the access register's file is made to fail, so the rejection still reaches the approval
  // register.
  fs.Fail(fsutil::testing::Op::kWrite, Path(internal::kLinesFile), ENOSPC, 0, 1);
  auto returned = aware_->Return("t1", r.approval_id, "p1", "narrow the resource");
  ASSERT_FALSE(returned);
  EXPECT_NE(returned.error().Message().find("could not be marked returned"), std::string::npos);

  OpenAccess(nullptr);
  Request got = Stored("r1");  // a read reconciles first
  // The approval is merely rejected, which by itself would read as a denial. The mark kept with
  // the stored reason is what makes the catch-up choose returned, and the reason comes back
  // without that mark.
  EXPECT_EQ(got.state, State::kReturned);
  EXPECT_EQ(got.reason, "narrow the resource");
  EXPECT_EQ(Events("r1"), (std::vector<std::string>{"created", "returned"}));
}

// A grant of a work-bound request decided by a store that cannot read the
// work: neither the decision nor any catch-up issues or lapses it, it is
// listed as waiting, and the first store that reads the work issues it.
TEST_F(AwareTest, WorkBoundGrantWaitsForAStoreThatReadsTheWork) {
  types::Work work;
  work.tenant_id = "t1";
  work.work_id = "w1";
  work.state = types::WorkState::kOpen;
  work.deadline = kT0.Add(kHour * 3);
  work_.Put(work);
  Request bound = JIT("bound");
  bound.duration = AccessDuration::kWorkBound;
  Request r = Raise(bound);
  // The request was created while the work could be read; only its decision meets a store that
  // cannot.
  OpenAccess(nullptr, /*with_work=*/false);

  auto decided = aware_->DecideGrant("t1", r.approval_id, "p1", true, "ok", {});
  ASSERT_FALSE(decided);
  // The call fails, but the approval stays granted, as the next check shows. The error reports
  // that the entitlement could not be issued yet.
  EXPECT_TRUE(base::Is(decided.error(), ErrNoWorkReader())) << decided.error().Message();
  EXPECT_EQ(register_->Get("t1", r.approval_id)->state, ApprovalState::kGranted);
  auto [moved, ok] = access_->Reconcile("t1");
  ASSERT_TRUE(ok) << ok.error().Message();
  // A catch-up that meets a decision it cannot judge succeeds and moves nothing, so one waiting
  // request does not make the whole run fail.
  EXPECT_EQ(moved, 0);
  EXPECT_EQ(Stored("bound").state, State::kPending);
  EXPECT_FALSE(Held("bound", kT0).has_value());
  EXPECT_EQ(Events("bound"), std::vector<std::string>{"created"});
  auto waiting = access_->DecisionsAwaitingWork("t1");
  ASSERT_TRUE(waiting) << waiting.error().Message();
  // The waiting list pairs the request with the approval that decided it, so it can be seen who
  // decided and what is held up.
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ((*waiting)[0].request.request_id, "bound");
  EXPECT_EQ((*waiting)[0].approval.approval_id, r.approval_id);
  EXPECT_EQ((*waiting)[0].approval.approver, "p1");

  OpenAccess(nullptr);
  Request got = Stored("bound");  // a read catches up first
  EXPECT_EQ(got.state, State::kGranted);
  // Here the one-hour ttl ends before the work's deadline at 13:00, so the ttl sets the expiry,
  // the opposite of the bound case in the first test.
  EXPECT_EQ(got.expires_at, kT0.Add(kHour));
  EXPECT_EQ(Events("bound"), (std::vector<std::string>{"created", "granted"}));
  waiting = access_->DecisionsAwaitingWork("t1");
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
}

// A decision stopped after the approval was decided (here: its access write
// failed) is completed by the same person's same call, which answers it
// without deciding again; the same person asking for anything else is told
// the approval was already decided.
TEST_F(AwareTest, RerunOfARecordedDecisionCompletesAndAnswersIt) {
  // The action takes the wrapper as an argument because the first run and the rerun go through
  // different ones: reopening the access register replaces aware_.
  struct Case {
    std::string id;
    std::function<base::Result<Approval>(AwareApprovals&, const std::string&, std::string_view)>
        act;
    State state;
    std::string event;
  };
  const std::string words(1000, 'w');
  Case cases[] = {
      {"grant",
       [](AwareApprovals& a, const std::string& apr, std::string_view why) {
         return a.DecideGrant("t1", apr, "p1", true, why, {.ttl = base::Duration::kMinute * 20});
       },
       State::kGranted, "granted"},
      {"deny",
       [](AwareApprovals& a, const std::string& apr, std::string_view why) {
         return a.Decide("t1", apr, "p1", false, why);
       },
       State::kDenied, "denied"},
      {"return",
       [](AwareApprovals& a, const std::string& apr, std::string_view why) {
         return a.Return("t1", apr, "p1", why);
       },
       State::kReturned, "returned"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Request req = JIT(c.id);
    req.justification = std::string(2000, 'j');
    Request r = Raise(req);
    fsutil::testing::FaultFileSystem fs;
    OpenAccess(&fs);
    fs.Fail(fsutil::testing::Op::kWrite, Path(internal::kLinesFile), ENOSPC, 0, 1);
    ASSERT_FALSE(c.act(*aware_, r.approval_id, words));
    // A copy of the approval as the first run left it, to be compared with what the rerun answers.
    const Approval recorded = *register_->Get("t1", r.approval_id);

    // Reopened without a work store, which shows that completing a request not bound to any work
    // does not need one.
    OpenAccess(nullptr, /*with_work=*/false);
    auto again = c.act(*aware_, r.approval_id, words);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->decided_at, recorded.decided_at);
    EXPECT_EQ(Stored(c.id).state, c.state);
    EXPECT_EQ(Events(c.id), (std::vector<std::string>{"created", c.event}));
    // Answered again, and nothing more is sealed.
    ASSERT_TRUE(c.act(*aware_, r.approval_id, words));
    EXPECT_EQ(Events(c.id), (std::vector<std::string>{"created", c.event}));
    // The same person and the same decision with different words do not count as a rerun, so the
    // recorded decision stands and this one is refused.
    auto other = c.act(*aware_, r.approval_id, "other words");
    ASSERT_FALSE(other);
    EXPECT_TRUE(base::Is(other.error(), approval::ErrAlreadyDecided())) << other.error().Message();
    // p2 is a deciding manager too, so the refusal comes from the approval being decided and not
    // from who is asking. For the denied and returned cases the flag is false, matching the
    // direction already recorded.
    auto by_p2 = aware_->Decide("t1", r.approval_id, "p2", c.state == State::kGranted, words);
    ASSERT_FALSE(by_p2);
    EXPECT_TRUE(base::Is(by_p2.error(), approval::ErrAlreadyDecided()));
    EXPECT_EQ(Events(c.id), (std::vector<std::string>{"created", c.event}));
  }
}

TEST_F(AwareTest, NarrowingTheRequestCannotTakeIsRefusedBeforeDeciding) {
  // The cases are a ttl of two hours on a request for one, a review window on a shape that has no
  // review, a ttl on a standing request that runs by review date, and a budget that is not a
  // number. NaN compares false with everything, so a plain range comparison alone would not notice
  // it.
  struct Case {
    Request req;
    GrantOverride narrow;
  };
  Case cases[] = {
      {JIT("longer"), {.ttl = kHour * 2}},
      {JIT("review"), {.review_ttl = kDay}},
      {Standing("ttl"), {.ttl = kHour}},
      {JIT("nan"), {.budget_usd = std::numeric_limits<double>::quiet_NaN()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.request_id);
    Request r = Raise(c.req);
    auto decided = aware_->DecideGrant("t1", r.approval_id, "p1", true, "ok", c.narrow);
    ASSERT_FALSE(decided);
    EXPECT_TRUE(base::Is(decided.error(), ErrInvalid())) << decided.error().Message();
    // The narrowing is checked before the approval is touched, so the approver can still decide
    // with one that fits.
    EXPECT_EQ(register_->Get("t1", r.approval_id)->state, ApprovalState::kPending);
    EXPECT_EQ(Stored(r.request_id).state, State::kPending);
  }
}

TEST_F(AwareTest, SealedSetRefusesAnyoneElseByteForByte) {
  Request r = Raise(JIT("r1"));
  // A different case, a leading blank and the agent's sponsor. The names are compared exactly as
  // given here; the trimming done when approvers are listed does not apply to this test.
  for (std::string who : {"P1", " p1", "p3"}) {
    SCOPED_TRACE(who);
    auto d = aware_->Decide("t1", r.approval_id, who, true, "ok");
    ASSERT_FALSE(d);
    EXPECT_TRUE(base::Is(d.error(), approval::ErrNotManager()));
    EXPECT_EQ(d.error().Message(),
              "approval: the approver is not a deciding manager of the actor this approval was "
              "raised for: actor " +
                  who + " is not a sealed deciding manager of this access request");
  }
  // None of the three attempts used up the approval.
  EXPECT_EQ(register_->Get("t1", r.approval_id)->state, ApprovalState::kPending);

  auto outsider = aware_->Escalate("t1", r.approval_id, "p3", "p4", "on leave");
  ASSERT_FALSE(outsider);
  EXPECT_TRUE(base::Is(outsider.error(), approval::ErrNotManager()));
  // p1 passes the manager test that stopped p3 above, so this refusal is about the blank reason
  // alone.
  auto unexplained = aware_->Escalate("t1", r.approval_id, "p1", "p3", " ");
  ASSERT_FALSE(unexplained);
  EXPECT_EQ(unexplained.error().Message(),
            "access: invalid access request: an escalation requires a reason");
}

TEST_F(AwareTest, ApprovalOfAnotherIntentPassesTheSealedSetTest) {
  Approval a;
  a.tenant_id = "t1";
  a.work_id = "w1";
  // No access request has this intent, and the approval is raised without sealed managers. That is
  // why p3, refused for an access request of the same agent, can decide it; the access register
  // finds nothing to move and the decision is simply answered.
  a.intent_id = "deploy:42";
  a.requester = "a1";
  a.payload_hash = "ph";
  a.bundle_hash = "bh";
  a.engine_version = "e1";
  auto raised = register_->Request(a, kDay);
  ASSERT_TRUE(raised) << raised.error().Message();
  auto d = aware_->Decide("t1", raised->approval_id, "p3", true, "ok");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->state, ApprovalState::kGranted);
}

TEST_F(AwareTest, DualPolicyWaitsForTheSecondPersonAndRaisesTheNextApproval) {
  Request r = Raise(JIT("r1"), "dual");
  ASSERT_TRUE(aware_->Decide("t1", r.approval_id, "p1", true, "first"));
  Request half = Stored("r1");
  EXPECT_EQ(half.state, State::kPending);
  // The first approver is already recorded on the request while it waits, although no event is
  // sealed for that.
  EXPECT_EQ(half.decided_by, (base::List<std::string>{"p1"}));
  EXPECT_EQ(Events("r1"), (std::vector<std::string>{"created"}));
  auto listed = register_->ForIntent("t1", IntentIDFor("r1"));
  ASSERT_TRUE(listed);
  // The approval that was just granted and the one raised for the second person.
  ASSERT_EQ(listed->size(), 2u);
  // Picks the new approval by its id, so the test does not depend on the order of the listing.
  const Approval& next =
      listed->front().approval_id == r.approval_id ? listed->back() : listed->front();
  EXPECT_EQ(next.state, ApprovalState::kPending);
  EXPECT_EQ(next.approval_policy_id, "dual");
  // The second person is asked to approve the very same content as the first.
  EXPECT_EQ(next.payload_hash, ShownDigest(r));

  // Approvers are listed by decision time with ties broken by approval id. Without this minute
  // both decisions would fall at the same instant, and the expected order p1, p2 would depend on
  // the ids.
  clock_.Advance(base::Duration::kMinute);
  // Decides the second approval, whose id the request does not carry; the request is found through
  // the intent both approvals share.
  auto second = aware_->Decide("t1", next.approval_id, "p2", true, "second");
  ASSERT_TRUE(second) << second.error().Message();
  Request full = Stored("r1");
  EXPECT_EQ(full.state, State::kGranted);
  EXPECT_EQ(full.decided_by, (base::List<std::string>{"p1", "p2"}));
  EXPECT_EQ(Events("r1"), (std::vector<std::string>{"created", "granted"}));
}

TEST_F(AwareTest, DenialAndReturnNeedReasons) {
  Request r = Raise(JIT("r1"));
  // The blank reason is refused before the approval is touched, which is why the denial below can
  // still go through.
  auto ret = aware_->Return("t1", r.approval_id, "p1", " ");
  ASSERT_FALSE(ret);
  EXPECT_EQ(ret.error().Message(), "access: invalid access request: a return requires a reason");
  // The access register checks the reason itself as well, for callers that do not come through the
  // wrapper.
  auto store_ret = access_->ApplyReturn("t1", r.approval_id, "p1", "", kT0);
  ASSERT_FALSE(store_ret);
  EXPECT_TRUE(base::Is(store_ret.error(), ErrInvalid()));
  auto denied = aware_->Decide("t1", r.approval_id, "p1", false, "not now");
  ASSERT_TRUE(denied) << denied.error().Message();
  EXPECT_EQ(Stored("r1").state, State::kDenied);
  // Repeats that change nothing, and a return on a decided request.
  auto again = access_->ApplyDecision("t1", r.approval_id, false, "p1", "again", kT0);
  ASSERT_TRUE(again);
  // The repeat succeeds but leaves the first denial as it was, so the new word "again" is not
  // stored.
  EXPECT_EQ(again->first.reason, "not now");
  auto late = access_->ApplyReturn("t1", r.approval_id, "p1", "revise", kT0);
  // A denied request cannot be turned into a returned one, though a denial of a returned request
  // would be accepted as a repeat.
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), ErrNotPending()));
}

TEST_F(AwareTest, RevocationEndsAuthorityAndARefusedOneChangesNothing) {
  Request r = Raise(JIT("r1"));
  ASSERT_TRUE(aware_->Decide("t1", r.approval_id, "p1", true, "ok"));
  // The file's raw content, so that even a line that changed no visible state would show up in the
  // comparisons below.
  std::string lines_before = Read(internal::kLinesFile);

  auto blank = access_->Revoke("t1", "r1", " ", "x", kT0);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(),
            "access: invalid access request: a revocation must name the principal that made it");
  // The name holds a control character, which is refused just as a blank one is.
  auto unplain = access_->Revoke("t1", "r1", "p\x01", "x", kT0);
  ASSERT_FALSE(unplain);
  EXPECT_TRUE(base::Is(unplain.error(), ErrInvalid()));
  EXPECT_EQ(Read(internal::kLinesFile), lines_before);
  EXPECT_TRUE(Held("r1", kT0)->Usable(kT0));

  // Called with a zero time, where the other calls in this test name one.
  auto revoked = access_->Revoke("t1", "r1", "p2", "done", base::Time());
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(Held("r1", kT0)->Usable(kT0));
  std::string lines_revoked = Read(internal::kLinesFile);
  // A second revocation succeeds and answers with the first one: p2 stays the person who revoked,
  // and the file does not grow.
  auto twice = access_->Revoke("t1", "r1", "p1", "again", kT0);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->revoked_by, "p2");
  EXPECT_EQ(Read(internal::kLinesFile), lines_revoked);
  EXPECT_EQ(Events("r1"), (std::vector<std::string>{"created", "granted", "revoked"}));

  Request d = Raise(JIT("r2"));
  ASSERT_TRUE(aware_->Decide("t1", d.approval_id, "p1", false, "no"));
  // A denied request never had an entitlement, so unlike the repeated revocation above this is an
  // error.
  auto refused = access_->Revoke("t1", "r2", "p1", "x", kT0);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotDecided()));
  EXPECT_EQ(refused.error().Message(),
            "access: access request has no entitlement to revoke: request r2 is denied");
}

TEST(DecisionReasonTest, RoundTripsWordsNarrowingAndReturns) {
  // Each case is checked in both directions, from the parts to the stored text and back. In the
  // narrowed case one minute is written as 60000000000 nanoseconds, and the review window that was
  // not set is written as 0.
  struct Case {
    DecisionReason d;
    std::string stored;
  };
  // Each reason is built as a whole value before it goes into its case: g++ 12
  // at -O3 wrongly reports the string of a nested aggregate that inner braces
  // initialise in place as maybe used uninitialized.
  Case cases[] = {
      {DecisionReason{"ok", {}, false}, "ok"},
      {DecisionReason{"ok", {.ttl = base::Duration::kMinute, .budget_usd = 12.5}, false},
       "ok [narrowed ttl=60000000000 review_ttl=0 budget_usd=12.5]"},
      {DecisionReason{"fix it", {}, true}, "fix it [returned for revision]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(EncodeDecisionReason(c.d), c.stored);
    DecisionReason back = DecodeDecisionReason(c.stored);
    EXPECT_EQ(back.reason, c.d.reason);
    EXPECT_EQ(back.returned, c.d.returned);
    EXPECT_EQ(back.grant.ttl, c.d.grant.ttl);
    EXPECT_EQ(back.grant.budget_usd, c.d.grant.budget_usd);
  }
  // Words that merely look like a trailer stay words.
  DecisionReason odd = DecodeDecisionReason("x [narrowed ttl=abc review_ttl=0 budget_usd=1]");
  EXPECT_EQ(odd.reason, "x [narrowed ttl=abc review_ttl=0 budget_usd=1]");
  // "abc" is not a number, so the whole text is kept as the person's words and no narrowing is
  // taken from the parts that could be read.
  EXPECT_TRUE(odd.grant.Empty());
}

}  // namespace
}  // namespace tevu::access
