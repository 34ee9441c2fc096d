// Raising approvals, the checks every stored record passes, the rules on
// which record may follow which, and expiry.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/approval/fixture_test.h"
#include "internal/approval/internal.h"
#include "internal/approval/policy_set.h"

namespace tevu::approval {
namespace {

using testing::kHour;
using testing::kT0;
using testing::Manager;
using testing::Pending;
using types::ActorKind;
using types::ApprovalState;
using types::ApproverClass;
using types::ManagerRole;

// The ErrInvalid text that opens each refused raise. The table in RefusesBeforeWritingAnything
// holds only what follows it.
constexpr std::string_view kInvalid = "approval: invalid approval: ";

class RequestTest : public testing::StoreTest {};

// Fills in fields the store is expected to replace: the id is empty, the state is kNotRequired and
// a reason is given. The result must show a generated id, a pending state, an empty reason and
// times taken from the test clock.
TEST_F(RequestTest, StampsWhatTheStoreOwns) {
  auto st = MustOpen();
  Approval a = Pending("");
  a.reason = "please";
  a.state = ApprovalState::kNotRequired;
  a.action = " PAY ";
  a.requester_managers = {Manager("p1", ManagerRole::kAccountable)};
  auto got = st->Request(a, 90 * base::Duration::kMinute);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->approval_id.starts_with("apr_"));
  // Four characters of "apr_" plus a generated part of 29, so 33 in all.
  EXPECT_EQ(got->approval_id.size(), 4 + 29u);
  EXPECT_EQ(got->state, ApprovalState::kPending);
  EXPECT_EQ(got->reason, "");
  EXPECT_EQ(got->created_at, kT0);
  // The expiry is the creation time plus the ttl, here 90 minutes after kT0.
  EXPECT_EQ(got->expires_at, kT0.Add(90 * base::Duration::kMinute));
  EXPECT_EQ(got->action, " PAY ");  // checked ignoring case and blanks, stored as given
  EXPECT_EQ(got->requester_managers.size(), 1u);

  // The copy handed out is the caller's own.
  got->requester_managers.push_back(Manager("p9", ManagerRole::kApprover));
  // The returned record now lists two managers. If the store shared that list with its caller,
  // this lookup would find two as well.
  EXPECT_EQ(st->Get("t1", got->approval_id)->requester_managers.size(), 1u);
}

// Each case spoils a raise that would otherwise be accepted and pins the message. Cases that break
// several rules at once fix the order of the checks, so moving a check in ValidateRequest can fail
// this test even though the raise is still refused.
TEST_F(RequestTest, RefusesBeforeWritingAnything) {
  auto st = MustOpen();
  struct Case {
    std::string name;
    std::function<void(Approval&)> change;
    base::Duration ttl;
    std::string want;
  };
  // The first case breaks two rules, a zero ttl and an empty tenant. Expecting the ttl message
  // shows that Request looks at the ttl before the record's fields.
  std::vector<Case> cases = {
      {"zero ttl before any other check", [](Approval& a) { a.tenant_id = ""; }, base::Duration(),
       "approval apr_1 needs a positive ttl, got 0s"},
      {"negative ttl", [](Approval&) {}, -kHour,
       "approval apr_1 needs a positive ttl, got -1h0m0s"},
      {"no tenant", [](Approval& a) { a.tenant_id = ""; }, kHour,
       "approval apr_1 requires a tenant"},
      {"no work", [](Approval& a) { a.work_id = ""; }, kHour, "approval apr_1 requires a work id"},
      {"no intent", [](Approval& a) { a.intent_id = ""; }, kHour,
       "approval apr_1 names no intent, and an approval that names no intent authorises nothing"},
      {"blank requester", [](Approval& a) { a.requester = " \t"; }, kHour,
       "approval apr_1 names no requester, and an approval that names no requester cannot be "
       "checked for self-approval"},
      {"approver named first of several",
       [](Approval& a) {
         // Three decision fields are set together, and the message must be the one about the
         // approver, which RefuseArrivedDecided tests first.
         a.approver = "p1";
         a.approver_kind = ApproverClass::kAgent;
         a.decided_at = kT0;
       },
       kHour, "approval apr_1 arrived naming approver p1, but nobody has decided it"},
      {"agent kind before decision time",
       [](Approval& a) {
         // With no approver named, the kind is the next thing tested, so it is reported ahead of
         // the decision time that is also set.
         a.approver_kind = ApproverClass::kAgent;
         a.decided_at = kT0;
       },
       kHour,
       "approval apr_1 arrived naming an approver kind, authority or model, but nobody has "
       "decided it; the store writes those fields at decision time from the directory"},
      {"model source", [](Approval& a) { a.approver_model_source = "registered"; }, kHour,
       "approval apr_1 arrived naming an approver kind, authority or model, but nobody has "
       "decided it; the store writes those fields at decision time from the directory"},
      {"decision time", [](Approval& a) { a.decided_at = kT0; }, kHour,
       "approval apr_1 arrived with a decision time, but nobody has decided it"},
      {"unknown action", [](Approval& a) { a.action = "launch"; }, kHour,
       R"(approval apr_1 records an unknown action "launch")"},
      {"already granted", [](Approval& a) { a.state = ApprovalState::kGranted; }, kHour,
       "approval apr_1 arrived already granted"},
      {"state out of range", [](Approval& a) { a.state = static_cast<ApprovalState>(9); }, kHour,
       "approval apr_1 arrived already unknown(9)"},
      {"manager set naming the requester",
       [](Approval& a) { a.requester_managers = {Manager("a1", ManagerRole::kAccountable)}; },
       kHour, "approval apr_1: "},
      {"unknown manager source",
       [](Approval& a) { a.requester_managers_source = static_cast<types::ManagerSource>(7); },
       kHour, "approval apr_1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Approval a = Pending("apr_1");
    c.change(a);
    auto r = st->Request(a, c.ttl);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    // A `want` ending in ": " asks for a matching start only. The rest of those messages comes
    // from the checks in types, whose wording this table does not fix.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(std::string(kInvalid) + c.want))
          << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), std::string(kInvalid) + c.want);
    }
  }
  // No refusal above may have created the register file, so a refused raise leaves nothing to be
  // read at the next open.
  EXPECT_FALSE(base::fs::Stat(Path("approvals.jsonl")));
}

TEST_F(RequestTest, RaisesForTheApproverTheSealingChose) {
  // A one-hop sealing seals the deciding person alone: an approver named by
  // the agent or its team, with an away approver's successor after it.
  auto st = MustOpen();
  // The first two sets hold approvers and no accountable manager, and the third holds a single
  // accountable person marked primary. A rule demanding an accountable entry in each sealed set
  // would break the first two.
  const std::vector<types::ManagerSet> sealed = {
      {Manager("bob", ManagerRole::kApprover)},
      {Manager("gina", ManagerRole::kApprover), Manager("hank", ManagerRole::kApprover)},
      {Manager("p1", ManagerRole::kAccountable, ActorKind::kHuman, true)},
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    // The ids are left for the store to generate and are collected for the lookups below; the
    // intents i0, i1 and i2 keep the three raises distinct.
    Approval a = Pending("", "i" + std::to_string(i));
    a.requester_managers = sealed[i];
    auto got = st->Request(a, kHour);
    ASSERT_TRUE(got) << got.error().Message();
    ids.push_back(got->approval_id);
  }
  // Reopening makes the comparison cover what was written and read back, not just what the first
  // store held in memory.
  st = Reopen(st);
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    auto got = st->Get("t1", ids[i]);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->requester_managers, sealed[i]);
    // Decided, the record is still a valid approval.
    Approval decided = *got;
    // Takes the last entry as approver, so in the second set hank, the successor, decides in place
    // of gina. Only the local copy is changed; nothing is sent to the store.
    decided.approver = sealed[i].back().actor_id;
    decided.state = ApprovalState::kGranted;
    decided.decided_at = kT0;
    EXPECT_TRUE(decided.Validate()) << decided.Validate().error().Message();
  }
}

TEST_F(RequestTest, DuplicateIdsAreRefusedWithinATenantOnly) {
  auto st = MustOpen();
  ASSERT_TRUE(st->Request(Pending("apr_1"), kHour));
  // A different intent does not help: the id alone makes the raise a duplicate within its tenant.
  auto dup = st->Request(Pending("apr_1", "i2"), kHour);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(base::Is(dup.error(), ErrDuplicateApproval()));
  EXPECT_EQ(dup.error().Message(), "approval: duplicate approval id: apr_1 in tenant t1");
  // The same id is free in t2, so an approval is identified by tenant and id together. Looking one
  // up by id alone would mix the two.
  EXPECT_TRUE(st->Request(Pending("apr_1", "i1", "a1", "t2"), kHour));
  st = Reopen(st);
  // Three raises were tried and two are stored, apr_1 of t1 and apr_1 of t2; the refused duplicate
  // left no line.
  EXPECT_EQ(ReadStored(dir_.path(), "")->size(), 2u);
}

TEST_F(RequestTest, PolicyIdMustResolve) {
  auto st = MustOpen();  // no policy lookup
  Approval named = Pending("apr_1");
  named.approval_policy_id = "dual";
  // With no lookup at hand a named policy cannot be resolved and the raise fails, while apr_2
  // below names no policy and is accepted.
  auto r = st->Request(named, kHour);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPolicyUnresolved()));
  EXPECT_EQ(r.error().Message(),
            "approval: the policy this approval was raised under is not resolvable: approval "
            "apr_1 names policy \"dual\", which this deployment does not hold");
  EXPECT_TRUE(st->Request(Pending("apr_2"), kHour));
  // The store is closed before the next one is opened on the same directory.
  ASSERT_TRUE(st->Close());

  // With a policy lookup, its answer decides, for the empty id as well.
  PolicySet set;
  ASSERT_TRUE(set.Add("dual", types::DefaultApprovalPolicy()));
  auto with = MustOpen(&set);
  // Reuses the id apr_1, which works because the earlier refusal wrote nothing under it.
  EXPECT_TRUE(with->Request(named, kHour));
  // Reports every policy as not found, whatever id it is given. A raise that names no policy must
  // then fail too, which shows that the lookup is asked about the empty id once there is a lookup.
  struct Nothing final : PolicyLookup {
    std::pair<ApprovalPolicy, bool> PolicyByID(std::string_view) const override {
      return {ApprovalPolicy{}, false};
    }
  } nothing;
  ASSERT_TRUE(with->Close());
  auto none = MustOpen(&nothing);
  auto def = none->Request(Pending("apr_3"), kHour);
  ASSERT_FALSE(def);
  // An empty policy id would leave a gap in the message, so the text calls it the deployment
  // default policy, without the quotes that surround a real name such as "dual".
  EXPECT_EQ(def.error().Message(),
            "approval: the policy this approval was raised under is not resolvable: approval "
            "apr_3 names policy the deployment default policy, which this deployment does not "
            "hold");
}

TEST_F(RequestTest, ExpireMovesOnlyApprovalsPastTheirExpiry) {
  auto st = MustOpen();
  ASSERT_TRUE(st->Request(Pending("apr_1"), kHour));
  // Puts a minute between the two raises: apr_1 expires at kT0 plus 60 minutes and apr_2 at kT0
  // plus 61, so a sweep just after the first expiry must leave the second alone.
  clock_.Advance(base::Duration::kMinute);
  ASSERT_TRUE(st->Request(Pending("apr_2"), kHour));
  base::Time expiry = kT0.Add(kHour);

  // Expire gives back a count and a result. At the exact expiry instant the count is 0, in line
  // with ValidateStoredDecision, which still accepts a decision made at that instant.
  auto [at_expiry, e1] = st->Expire(expiry);
  EXPECT_TRUE(e1);
  EXPECT_EQ(at_expiry, 0);
  auto [after, e2] = st->Expire(expiry.Add(base::Duration::kNanosecond));
  EXPECT_TRUE(e2);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(st->Get("t1", "apr_1")->state, ApprovalState::kExpired);
  EXPECT_EQ(st->Get("t1", "apr_2")->state, ApprovalState::kPending);
  // A second sweep at the same time finds nothing, because apr_1 is already expired and must not
  // be written again; CheckSuccessor would refuse a record that follows an expired one.
  auto [again, e3] = st->Expire(expiry.Add(base::Duration::kNanosecond));
  EXPECT_TRUE(e3);
  EXPECT_EQ(again, 0);
  st = Reopen(st);
  EXPECT_EQ(st->Get("t1", "apr_1")->state, ApprovalState::kExpired);
  // Expiry is not a decision, so no approver is recorded. A stored expired record that named one
  // would fail its check when read.
  EXPECT_TRUE(st->Get("t1", "apr_1")->approver.empty());
}

// ---- stored-record checks --------------------------------------------------

Approval StoredPending() {
  // Sets by hand the state and times that Request would stamp, so that the stored checks can be
  // tested without a store.
  Approval a = Pending("apr_1");
  a.state = ApprovalState::kPending;
  a.created_at = kT0;
  a.expires_at = kT0.Add(kHour);
  return a;
}

// Decided one minute into an hour of life, with the approver kind left as Pending sets it, which
// the checks read as a person.
Approval StoredGranted() {
  Approval a = StoredPending();
  a.state = ApprovalState::kGranted;
  a.approver = "p1";
  a.decided_at = kT0.Add(base::Duration::kMinute);
  return a;
}

// Has the complete model identity that an agent grant needs, so a case can spoil one field and be
// sure which rule refuses it.
Approval StoredAgentGrant() {
  Approval a = StoredGranted();
  a.approver_kind = ApproverClass::kAgent;
  a.approver_sponsor = "p2";
  a.approver_model_provider = "prov";
  a.approver_model_family = "fam";
  a.approver_model = "m1";
  a.approver_model_source = "registered";
  return a;
}

TEST(StoredApprovalTest, ChecksEveryLine) {
  struct Case {
    std::string name;
    Approval a;
    std::string want;  // empty: valid
  };
  // Takes the record by value and returns the changed copy, so a case cannot affect the record it
  // started from.
  auto with = [](Approval a, const std::function<void(Approval&)>& f) {
    f(a);
    return a;
  };
  std::vector<Case> cases = {
      {"raised pending", StoredPending(), ""},
      {"granted by a person", StoredGranted(), ""},
      {"granted by a registered agent", StoredAgentGrant(), ""},
      {"decided at the expiry instant",
       with(StoredGranted(), [](Approval& a) { a.decided_at = a.expires_at; }), ""},
      {"no requester, payload or bundle",
       with(StoredPending(),
            [](Approval& a) {
              // The stored checks do not ask for these fields, although a raise with an empty
              // requester is refused. This keeps the two sets of rules from being merged by
              // mistake.
              a.requester = "";
              a.payload_hash = "";
              a.bundle_hash = "";
              a.engine_version = "";
            }),
       ""},
      {"missing intent", with(StoredPending(), [](Approval& a) { a.intent_id = ""; }),
       "approval apr_1 is missing an identifying field"},
      {"no expiry", with(StoredPending(), [](Approval& a) { a.expires_at = base::Time(); }),
       "approval apr_1 has no creation time or no expiry"},
      {"expires when created",
       with(StoredPending(), [](Approval& a) { a.expires_at = a.created_at; }),
       "approval apr_1 expires at or before the time it was created"},
      {"unknown approver class",
       with(StoredGranted(), [](Approval& a) { a.approver_kind = static_cast<ApproverClass>(3); }),
       "approval apr_1: types: unknown approver class 3 (want one of human, agent, service)"},
      {"unknown authority",
       with(StoredGranted(),
            [](Approval& a) { a.approver_authority = static_cast<types::ApprovalAuthority>(2); }),
       R"(approval apr_1: types: unknown approval authority 2 (want "granted" or "recommended"))"},
      {"agent with a declared model",
       with(StoredAgentGrant(), [](Approval& a) { a.approver_model_source = "declared"; }),
       "approval apr_1 is an agent approval without a complete registered model identity"},
      {"person with a sponsor",
       with(StoredGranted(), [](Approval& a) { a.approver_sponsor = "p2"; }),
       "approval apr_1 is a human approval carrying an agent's model identity or manager, which "
       "this package never writes"},
      {"service with a model",
       with(StoredGranted(),
            [](Approval& a) {
              // One model field is enough to refuse a service, and the kind appears in the
              // message, so this also covers the non-agent rule for something other than a person.
              a.approver_kind = ApproverClass::kService;
              a.approver_model = "m";
            }),
       "approval apr_1 is a service approval carrying an agent's model identity or manager, "
       "which this package never writes"},
      {"unknown action", with(StoredPending(), [](Approval& a) { a.action = "fly"; }),
       R"(approval apr_1 records an unknown action "fly")"},
      {"pending with an approver", with(StoredPending(), [](Approval& a) { a.approver = "p1"; }),
       "approval apr_1 is pending but carries a decision"},
      {"expired with a decision time",
       with(StoredPending(),
            [](Approval& a) {
              // Only the decision time is set, with no approver, which shows that half a decision
              // is too much for an expired record.
              a.state = ApprovalState::kExpired;
              a.decided_at = kT0;
            }),
       "approval apr_1 is expired but carries a decision"},
      {"rejected without approver",
       with(StoredGranted(),
            [](Approval& a) {
              // The decision time stays in place, so the missing approver alone must cause the
              // refusal.
              a.state = ApprovalState::kRejected;
              a.approver = "";
            }),
       "approval apr_1 is rejected without an approver or a decision time"},
      {"decided a nanosecond after expiry",
       with(StoredGranted(),
            [](Approval& a) { a.decided_at = a.expires_at.Add(base::Duration::kNanosecond); }),
       "approval apr_1 was decided after it had expired"},
      {"not required",
       with(StoredPending(), [](Approval& a) { a.state = ApprovalState::kNotRequired; }),
       "approval apr_1 has unusable state not_required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = internal::ValidateStored(c.a);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      // Compared in full and without kInvalid, because the stored checks do not wrap ErrInvalid as
      // the raise checks do.
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(SuccessorTest, RecordsFollowOnlyTheStateMachine) {
  Approval pending = StoredPending();
  // Two managers are the fewest that let the cases below drop one, swap them or change a role
  // while the other stays as it was.
  pending.requester_managers = {Manager("p1", ManagerRole::kAccountable, ActorKind::kHuman, true),
                                Manager("p2", ManagerRole::kApprover)};
  auto with = [](Approval a, const std::function<void(Approval&)>& f) {
    f(a);
    return a;
  };
  // Adds one entry and leaves the state pending, so the outcome depends wholly on whether
  // ManagerGrowth accepts the newcomer.
  auto grown = [&](types::ManagerEntry e) {
    return with(pending, [&](Approval& a) { a.requester_managers.push_back(e); });
  };
  // A step that is accepted as it stands. The cases that alter a fixed field start from it, so the
  // refusal can only come from that field and not from a repeated pending state.
  auto granted = with(pending, [](Approval& a) {
    a.state = ApprovalState::kGranted;
    a.approver = "p1";
    a.decided_at = kT0;
  });
  struct Case {
    std::string name;
    Approval before, next;
    std::string want;  // empty: accepted
  };
  std::vector<Case> cases = {
      {"granted", pending, granted, ""},
      {"expired", pending, with(pending, [](Approval& a) { a.state = ApprovalState::kExpired; }),
       ""},
      {"escalated to a person approver", pending, grown(Manager("p3", ManagerRole::kApprover)), ""},
      {"times in another zone", pending,
       with(granted,
            [](Approval& a) {
              // Both times get a different zone offset but still name the same instants. Comparing
              // them by their written form would wrongly report a changed field.
              a.created_at = a.created_at.In(3600);
              a.expires_at = a.expires_at.In(-7200);
            }),
       ""},
      {"two pending records", pending, pending, "approval apr_1 has two pending records"},
      {"escalated to an informed person", pending, grown(Manager("p3", ManagerRole::kInformed)),
       "approval apr_1: the sealed manager set grew by a non-deciding or entry that is not a "
       "person"},
      {"escalated to an agent", pending,
       grown(Manager("bot", ManagerRole::kApprover, ActorKind::kAgent)),
       "approval apr_1: the sealed manager set grew by a non-deciding or entry that is not a "
       "person"},
      {"role changed", pending,
       with(pending, [](Approval& a) { a.requester_managers[1].role = ManagerRole::kInformed; }),
       "approval apr_1: the sealed manager set was rewritten rather than grown"},
      {"entry dropped", pending,
       with(pending, [](Approval& a) { a.requester_managers = {a.requester_managers[0]}; }),
       "approval apr_1: the sealed manager set shrank"},
      {"reordered", pending,
       with(pending,
            [](Approval& a) { std::swap(a.requester_managers[0], a.requester_managers[1]); }),
       "approval apr_1: the sealed manager set changed without adding a deciding person"},
      {"payload changed", pending, with(granted, [](Approval& a) { a.payload_hash = "other"; }),
       "approval apr_1 changed a field that was fixed when it was raised"},
      {"expiry moved", pending,
       with(granted, [](Approval& a) { a.expires_at = a.expires_at.Add(kHour); }),
       "approval apr_1 changed a field that was fixed when it was raised"},
      {"policy changed", pending, with(granted, [](Approval& a) { a.approval_policy_id = "x"; }),
       "approval apr_1 changed a field that was fixed when it was raised"},
      {"manager source changed", pending,
       with(granted, [](Approval& a) { a.requester_managers_source = types::ManagerSource::kSet; }),
       "approval apr_1 changed a field that was fixed when it was raised"},
      {"after a grant", granted,
       with(granted, [](Approval& a) { a.state = ApprovalState::kRejected; }),
       "approval apr_1 was rewritten after it was granted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the rule directly on the pair. The records are not passed through ValidateStored, so a
    // case needs to be right only in how `next` relates to `before`.
    auto r = internal::CheckSuccessor(c.before, c.next);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace tevu::approval
