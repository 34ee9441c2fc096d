/*
 * Runs the broker's four operations through the Google groups and share adapters over in-memory
 * fakes. A typical test seeds a fake, plans, sometimes changes the fake, then applies or revokes,
 * and checks both the returned result and what the fake now holds or has counted. When a fake is
 * changed matters: a change made before Plan shapes the plan, while one made between Plan and
 * Apply is met only by Apply's own fresh read or its write. The last test repeats the share flow
 * over random lists to check that the other principals keep their entries.
 */
#include "internal/provision/broker.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/provision/adapters.h"
#include "internal/provision/fakes.h"

namespace tevu::provision {
namespace {

// The base request the tests vary. An empty mode plans as a grant: the plan made from ShareReq()
// comes back with mode "grant".
GrantRequest ShareReq(std::string mode = "") {
  GrantRequest r;
  r.tenant_id = "t1";
  r.grant_id = "g-1";
  r.provider = "saas_share";
  r.target_kind = "saas_share";
  r.target_id = "doc-1";
  r.principal = "agent@example.com";
  r.role = "editor";
  r.owner = "owner@example.com";
  r.mode = std::move(mode);
  return r;
}

// Starts from ShareReq so that the tenant, grant id, principal and owner stay the same; only the
// provider, the target and the role differ. "MEMBER" is also the role the fake directory stores
// when an insert names none.
GrantRequest GoogleReq(std::string mode = "") {
  GrantRequest r = ShareReq(std::move(mode));
  r.provider = "google_workspace";
  r.target_kind = "google_group";
  r.target_id = "eng@example.com";
  r.role = "MEMBER";
  return r;
}

Entry E(std::string id, std::string role = "viewer") {
  Entry e;
  e.id = std::move(id);
  e.role = std::move(role);
  return e;
}

// Builds the registered record straight from a request, so Revoke and Inspect can be tested
// without an Apply first. The request's mode is not carried over, so a grant request and a revoke
// request give the same record.
Grant GrantOf(const GrantRequest& req) {
  Grant g;
  g.grant_id = req.grant_id;
  g.tenant_id = req.tenant_id;
  g.provider = req.provider;
  g.target_kind = req.target_kind;
  g.target_id = req.target_id;
  g.principal = req.principal;
  g.role = req.role;
  g.owner = req.owner;
  // A fixed instant instead of the clock keeps the record identical from run to run.
  g.created_at = base::Time::Unix(1767225600, 0);
  return g;
}

// Members are initialized in declaration order, and each later one holds a pointer to the one
// before it, so the order share, adapter, broker must stay.
struct ShareFixture {
  FakeShare share;
  SaasShare adapter{&share};
  Broker broker{&adapter};
  ShareFixture() {
    // Set before Seed, because Seed only advances the version of a versioned share: doc-1 starts
    // at version 1 with two entries.
    share.versioned = true;
    share.Seed("doc-1", {E("alice@example.com", "owner"), E("bob@example.com")});
  }
};

TEST(BrokerTest, NoAdapterIsWired) {
  Broker broker;
  auto p = broker.Plan(nullptr, ShareReq());
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrProviderUnavailable()));
  EXPECT_EQ(p.error().Message(), "provision: the provider is unavailable: no adapter is wired");
  // An empty plan is enough here, since without an adapter the call has to fail whatever it is
  // given.
  EXPECT_FALSE(broker.Apply(nullptr, Plan{}));
  EXPECT_FALSE(broker.Revoke(nullptr, GrantOf(ShareReq())));
  EXPECT_FALSE(broker.Inspect(nullptr, GrantOf(ShareReq())));
}

TEST(BrokerPlanTest, SharePlanGrantsWithTheUnionNote) {
  ShareFixture f;
  auto plan = f.broker.Plan(nullptr, ShareReq());
  ASSERT_TRUE(plan) << plan.error().Message();
  // A true value from Refused() is the go-ahead: this plan has a step to carry out, and the other
  // tests apply plans just like it.
  EXPECT_TRUE(plan->Refused());
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].id, "grant/add");
  EXPECT_EQ(plan->steps[0].method, "PUT");
  // The key is made of the target kind, the target and the principal, with no grant id or mode in
  // it.
  EXPECT_EQ(plan->steps[0].idempotency_key, "membership:saas_share:doc-1:agent@example.com");
  EXPECT_EQ(plan->mode, "grant");
  ASSERT_EQ(plan->preconditions.size(), 2u);
  EXPECT_TRUE(plan->preconditions[1].satisfied);
  ASSERT_GE(plan->notes.size(), 2u);
  // The agent is not on the list yet, so the count covers alice and bob only. The note speaks of a
  // union because a share is written as a whole list, unlike a group, where one entry is named.
  EXPECT_EQ(plan->notes[0],
            "2 other principals already holds access to saas_share doc-1: alice@example.com, "
            "bob@example.com. This plan writes the whole list, and the union it writes keeps "
            "every one of them");
  EXPECT_EQ(std::get<1>(f.share.Counts()), 0);  // planning never writes
  // The same grant planned over another list: same id, another roster digest.
  f.share.Seed("doc-1", {E("carol@example.com")});
  // Seed appends, so the list is now alice, bob and carol. The request did not change, which is
  // why the id must hold while the digest moves.
  auto again = f.broker.Plan(nullptr, ShareReq());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->plan_id, plan->plan_id);
  EXPECT_NE(again->roster_digest, plan->roster_digest);
}

// Refusals come back inside a successful plan, so each case asserts that Plan returned a value and
// then compares the refusal codes in order.
TEST(BrokerPlanTest, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    const char* name;
    bool versioned;
    std::vector<Entry> seed;
    std::string mode;
    std::vector<std::string> codes;
    size_t steps;
  };
  // The first case refuses although the agent already holds the wanted role and the only step is a
  // check. In the next two the list says "owner" and the request says "editor", so no step is
  // planned in either mode. The last shows that both id and role are compared without regard to
  // case.
  const Case cases[] = {
      {"no version: no_conflict_check also for a verify step",
       false,
       {E("agent@example.com", "editor")},
       "",
       {"no_conflict_check"},
       1},
      {"role conflict in grant mode",
       true,
       {E("agent@example.com", "owner")},
       "",
       {"shared_target"},
       0},
      {"role conflict in revoke mode",
       true,
       {E("agent@example.com", "owner")},
       "revoke",
       {"shared_target"},
       0},
      {"role differing only in case does not conflict",
       true,
       {E("AGENT@example.com", "EDITOR")},
       "",
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeShare share;
    share.versioned = c.versioned;
    share.Seed("doc-1", c.seed);
    SaasShare adapter(&share);
    auto plan = Broker(&adapter).Plan(nullptr, ShareReq(c.mode));
    ASSERT_TRUE(plan) << plan.error().Message();
    std::vector<std::string> codes;
    for (const Refusal& r : plan->refusals) codes.push_back(r.code);
    EXPECT_EQ(codes, c.codes);
    EXPECT_EQ(plan->steps.size(), c.steps);
    // A plan without steps must not carry notes describing a write.
    if (c.steps == 0) {
      EXPECT_TRUE(plan->notes.empty());
    }
  }
}

TEST(BrokerPlanTest, ReplaceModeIsRefusedBeforeAnyRead) {
  ShareFixture f;
  auto plan = f.broker.Plan(nullptr, ShareReq("replace"));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(base::Is(plan.error(), ErrReplaceRefused()));
  // The first count is reads: zero shows that the mode was rejected before the adapter was asked
  // for the list.
  EXPECT_EQ(std::get<0>(f.share.Counts()), 0);
}

// The agent is not in the group, so a revoke plan has nothing to remove and its single step
// verifies the absence.
TEST(BrokerPlanTest, GoogleEntryScopeNotes) {
  FakeGoogleDirectory dir;
  dir.Seed("eng@example.com", {{"alice@example.com", "OWNER", "1"}});
  GoogleGroups adapter(&dir);
  auto plan = Broker(&adapter).Plan(nullptr, GoogleReq("revoke"));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->steps.size(), 1u);
  EXPECT_EQ(plan->steps[0].id, "grant/verify-absent");
  EXPECT_EQ(plan->notes[0],
            "1 other principal already holds access to google_group eng@example.com: "
            "alice@example.com. This plan names one entry and changes no other principal's "
            "access");
  EXPECT_EQ(plan->notes[1],
            "the provider's call for google_group names one entry (DELETE "
            "/admin/directory/v1/groups/eng@example.com/members/{memberKey}), so it cannot change "
            "another principal's access by construction");
  EXPECT_EQ(plan->notes.size(), 4u);  // and the adapter's two
}

TEST(BrokerApplyTest, ShareGrantIsAppliedAndOthersKept) {
  ShareFixture f;
  auto plan = f.broker.Plan(nullptr, ShareReq());
  ASSERT_TRUE(plan);
  auto res = f.broker.Apply(nullptr, *plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kApplied);
  EXPECT_TRUE(res->confirmed);
  EXPECT_EQ(res->provider_ref, "agent@example.com");
  EXPECT_TRUE(res->detail.starts_with("granted agent@example.com access to saas_share doc-1"));
  EXPECT_TRUE(res->Validate());
  // Entries returns the list sorted by id, so the expected order is alphabetical and not the order
  // of writing. Alice must still be an owner and bob a viewer after the whole list was replaced.
  const std::vector<Entry> want = {E("agent@example.com", "editor"),
                                   E("alice@example.com", "owner"), E("bob@example.com")};
  EXPECT_EQ(f.share.Entries("doc-1"), want);
  // A second apply of the same plan finds the principal: unchanged, nothing sent.
  auto again = f.broker.Apply(nullptr, *plan);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, Outcome::kUnchanged);
  EXPECT_EQ(again->steps[0].step_id, "grant/verify-present");
  // Still one write after two applies, so the second apply sent nothing.
  EXPECT_EQ(std::get<1>(f.share.Counts()), 1);
}

// Covers the gap between Apply's fresh read and its write. Apply reads version 1, the tamper hook
// runs inside SetACL and moves the list to version 2, and the write naming version 1 is turned
// down.
TEST(BrokerApplyTest, TamperBetweenReadAndWriteAsksForANewPlan) {
  ShareFixture f;
  auto plan = f.broker.Plan(nullptr, ShareReq());
  ASSERT_TRUE(plan);
  f.share.tamper = [&f] { f.share.Seed("doc-1", {E("late@example.com")}); };
  auto res = f.broker.Apply(nullptr, *plan);
  ASSERT_FALSE(res);
  EXPECT_TRUE(base::Is(res.error(), ErrRosterChanged()));
  EXPECT_NE(res.error().Message().find("re-plan"), std::string::npos);
  // The fake's own wording must not reach the caller; the broker's message asks for a new plan
  // instead.
  EXPECT_EQ(res.error().Message().find("fake share"), std::string::npos);
  EXPECT_EQ(f.share.Entries("doc-1").size(), 3u);  // the late arrival is still there
}

// The plan was acceptable when made, so only a check on Apply's fresh read can stop this write.
TEST(BrokerApplyTest, UnversionedListWriteIsRefusedWithNothingWritten) {
  ShareFixture f;
  auto plan = f.broker.Plan(nullptr, ShareReq());
  ASSERT_TRUE(plan);
  f.share.versioned = false;  // the provider stopped offering a version
  auto res = f.broker.Apply(nullptr, *plan);
  ASSERT_FALSE(res);
  // The error matches both sentinels, so a caller may test for the general shared-target refusal
  // or for the specific cause.
  EXPECT_TRUE(base::Is(res.error(), ErrSharedTarget()));
  EXPECT_TRUE(base::Is(res.error(), ErrNoConflictCheck()));
  EXPECT_EQ(std::get<1>(f.share.Counts()), 0);
}

TEST(BrokerApplyTest, SwallowedWritesAreUnconfirmed) {
  // The share accepts the write and does not make it.
  ShareFixture f;
  auto plan = f.broker.Plan(nullptr, ShareReq());
  ASSERT_TRUE(plan);
  // Set after planning; SetACL then reports success without storing the list, so only the
  // read-back can tell that the agent was not added.
  f.share.swallow_write = true;
  auto res = f.broker.Apply(nullptr, *plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnconfirmed);
  EXPECT_FALSE(res->confirmed);
  EXPECT_TRUE(res->Validate());
  // An unconfirmed result is a valid result but not a grant, so GrantFor must refuse to make a
  // record from it.
  auto g = GrantFor(plan->Request(), *plan, *res, base::Time::Unix(1767225600, 0));
  ASSERT_FALSE(g);
  EXPECT_TRUE(base::Is(g.error(), ErrUnconfirmed()));
  // The add is what was not confirmed, and the message says so.
  EXPECT_EQ(g.error().Message(),
            "provision: the grant was not confirmed: outcome unconfirmed is not a grant; only a "
            "call the provider confirmed is registered");

  // The directory accepts the delete and keeps the member.
  FakeGoogleDirectory dir;
  dir.Seed("eng@example.com", {{"agent@example.com", "MEMBER", ""}});
  dir.swallow_delete = true;
  GoogleGroups adapter(&dir);
  auto rev = Broker(&adapter).Revoke(nullptr, GrantOf(GoogleReq()));
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(rev->outcome, Outcome::kUnconfirmed);
  EXPECT_EQ(rev->provider_ref, "agent@example.com");
  EXPECT_EQ(rev->detail,
            "the provider still reports agent@example.com on google_group eng@example.com after "
            "the removal, so this is not a revocation");
}

TEST(BrokerApplyTest, AddWhoseReadBackFailsIsUnconfirmed) {
  FakeGoogleDirectory dir;
  // Read 1 is Plan's, read 2 is Apply's fresh read and read 3 is the read-back. The insert has
  // already been accepted by then, so the outcome is unconfirmed rather than an error.
  dir.fail_read_from = 3;  // plan and apply read; the read-back fails
  GoogleGroups adapter(&dir);
  Broker broker(&adapter);
  auto plan = broker.Plan(nullptr, GoogleReq());
  ASSERT_TRUE(plan);
  auto res = broker.Apply(nullptr, *plan);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->outcome, Outcome::kUnconfirmed);
  EXPECT_NE(res->detail.find("would not answer a read-back"), std::string::npos);
}

// The group is empty at planning time, so the plan is to add the agent. The entry seeded
// afterwards must be seen by Apply.
TEST(BrokerApplyTest, ApplyGuardsAgainstTheFreshRead) {
  struct Case {
    const char* name;
    std::vector<GoogleMember> after_plan;
    const base::Error* want;
  };
  const Case cases[] = {
      {"listed since planning with another role",
       {{"agent@example.com", "OWNER", ""}},
       &ErrBadRequest()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGoogleDirectory dir;
    GoogleGroups adapter(&dir);
    Broker broker(&adapter);
    auto plan = broker.Plan(nullptr, GoogleReq());
    ASSERT_TRUE(plan);
    dir.Seed("eng@example.com", c.after_plan);
    auto res = broker.Apply(nullptr, *plan);
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), *c.want));
    // The second count is inserts: the role conflict has to be found before anything is sent.
    EXPECT_EQ(std::get<1>(dir.Counts()), 0);
  }
}

TEST(BrokerRevokeTest, RevokedAlreadyGoneAndFailedReadBack) {
  FakeGoogleDirectory dir;
  dir.Seed("eng@example.com",
           {{"agent@example.com", "MEMBER", "m1"}, {"alice@example.com", "OWNER", "m2"}});
  GoogleGroups adapter(&dir);
  Broker broker(&adapter);
  const Grant g = GrantOf(GoogleReq());
  auto rev = broker.Revoke(nullptr, g);
  ASSERT_TRUE(rev) << rev.error().Message();
  EXPECT_EQ(rev->outcome, Outcome::kRevoked);
  EXPECT_TRUE(rev->confirmed);
  EXPECT_EQ(rev->detail,
            "the provider confirmed agent@example.com's access to google_group eng@example.com "
            "is gone (Google Directory accepted the member removal)");
  auto plan = broker.Plan(nullptr, GoogleReq());
  ASSERT_TRUE(plan);
  // The revocation carries the same plan id as a grant plan for the same request, made after the
  // list had changed, so the id follows neither the mode nor the list.
  EXPECT_EQ(rev->plan_id, plan->plan_id);
  EXPECT_EQ(dir.Members("eng@example.com").size(), 1u);

  // Revoking twice is harmless: the second call finds no entry, sends nothing and still counts as
  // a confirmed revocation.
  auto gone = broker.Revoke(nullptr, g);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->outcome, Outcome::kAlreadyGone);
  EXPECT_TRUE(gone->RevocationConfirmed());

  FakeGoogleDirectory flaky;
  flaky.Seed("eng@example.com", {{"agent@example.com", "MEMBER", ""}});
  // Revoke takes no plan, so its fresh read is read 1 and its read-back is read 2. The delete goes
  // through between them, but its effect cannot be shown.
  flaky.fail_read_from = 2;
  GoogleGroups flaky_adapter(&flaky);
  auto unsure = Broker(&flaky_adapter).Revoke(nullptr, g);
  ASSERT_TRUE(unsure);
  EXPECT_EQ(unsure->outcome, Outcome::kUnconfirmed);
  EXPECT_NE(unsure->detail.find("told to fail its read"), std::string::npos);
}

// The grant says "MEMBER" and the group says "OWNER"; Inspect reports the role that is on the
// list. The others count leaves out the agent itself, hence zero.
TEST(BrokerInspectTest, PresentAbsentAndOthers) {
  FakeGoogleDirectory dir;
  dir.Seed("eng@example.com", {{"agent@example.com", "OWNER", ""}});
  GoogleGroups adapter(&dir);
  Broker broker(&adapter);
  auto ins = broker.Inspect(nullptr, GrantOf(GoogleReq()));
  ASSERT_TRUE(ins);
  EXPECT_TRUE(ins->present);
  EXPECT_EQ(ins->detail,
            "agent@example.com holds access to google_group eng@example.com with role \"OWNER\"");
  EXPECT_EQ(ins->others, 0);
  GrantRequest other = GoogleReq();
  // A group that was never seeded lists as empty and not as an error, so Inspect can answer that
  // the agent is absent.
  other.target_id = "empty@example.com";
  auto absent = broker.Inspect(nullptr, GrantOf(other));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->present);
  EXPECT_EQ(absent->detail,
            "agent@example.com does not hold access to google_group empty@example.com;");
}

// Every other principal's entry is byte for byte what it was, whatever the
// list held and whatever was asked.
TEST(BrokerPropertyTest, OtherEntriesAreNeverTouched) {
  // A fixed seed makes the generator repeat its numbers, so a failing round, named by
  // SCOPED_TRACE, can be run again.
  std::mt19937 rng(20261215);
  const std::vector<std::string> roles = {"viewer", "editor", "owner", ""};
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    FakeShare share;
    // About one round in four has no version, which exercises the refusal path as well as the
    // write path.
    share.versioned = rng() % 4 != 0;
    std::vector<Entry> seed;
    const int n = static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) {
      // Ids come from only 20 values, so a list of up to seven entries can hold the same id twice;
      // such duplicates must survive too.
      Entry e = E("p" + std::to_string(rng() % 20) + "@example.com", roles[rng() % roles.size()]);
      if (rng() % 3 == 0) e.names = {"P" + std::to_string(i)};
      if (rng() % 4 == 0) e.display = "display " + std::to_string(i);
      seed.push_back(e);
    }
    // Indexes 1 and 2 are "editor" and "owner": the agent is listed either with the requested role
    // or with a conflicting one.
    if (rng() % 2 == 0) seed.push_back(E("agent@example.com", roles[rng() % 2 + 1]));
    share.Seed("doc-1", seed);
    SaasShare adapter(&share);
    Broker broker(&adapter);
    GrantRequest req = ShareReq(rng() % 2 == 0 ? "grant" : "revoke");
    // Snapshots the entries of everyone but the agent as encoded JSON, so a lost name or display
    // text shows up and not just a lost id. Sorting leaves the order of the list out of the
    // comparison.
    auto others_before = [&] {
      std::vector<std::string> out;
      for (const Entry& e : share.Entries("doc-1")) {
        if (!e.Matches(req.principal)) out.push_back(*base::json::Encode(e));
      }
      std::sort(out.begin(), out.end());
      return out;
    };
    const auto before = others_before();
    auto plan = broker.Plan(nullptr, req);
    ASSERT_TRUE(plan);
    if (plan->Refused()) {
      // The hook fires only when a write reaches SetACL. If Apply sends nothing, it stays armed
      // and may fire during the Revoke below.
      if (rng() % 3 == 0) share.tamper = [&share] { share.Seed("doc-1", {E("late@x")}); };
      (void)broker.Apply(nullptr, *plan);
    }
    if (rng() % 3 == 0) (void)broker.Revoke(nullptr, GrantOf(req));
    auto after = others_before();
    // The late arrival is added by the test itself and is missing from the first snapshot, so it
    // is dropped before comparing.
    std::erase(after, *base::json::Encode(E("late@x")));
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace tevu::provision
