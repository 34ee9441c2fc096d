// `identity review` in-process: the role gate, the live entitlements and the
// seven-day finding at its nanosecond edge, the sealed record and its cut
// reason, and the access register it never creates.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/access/fixture_test.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/matchers.h"
#include "internal/tevuctl/identity/fixture_test.h"

namespace tevu::tevuctl::identity {
namespace {

using access::testing::kT0;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// root audits; bob approves; a1 is an agent with one scope.
constexpr std::string_view kReviewRegister = R"({
  "version": 1, "tenant_id": "t1", "updated_at": "2026-01-01T00:00:00Z",
  "role_mapping": {"audit": ["auditor"], "ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "sponsor": "root", "active": true,
     "scopes": [{"capability": "crm", "max_tier": 2}], "updated_at": "2026-01-01T00:00:00Z"},
    {"actor_id": "bob", "kind": "human", "groups": ["ops"], "roles": ["approver"],
     "active": true, "updated_at": "2026-01-01T00:00:00Z"},
    {"actor_id": "root", "kind": "human", "groups": ["audit"], "roles": ["auditor"],
     "active": true, "updated_at": "2026-01-01T00:00:00Z"}
  ]
}
)";

// Runs the command on a clock fixed at kT0, 2026-03-01T10:00:00Z, with the register above in
// place. The access directory is left out on purpose: a test makes it with Seed or MkdirAll, or
// checks the refusal when it is absent.
class IdentityReviewTest : public IdentityCommandTest {
 protected:
  IdentityReviewTest() : clock_(kT0) {}
  void SetUp() override {
    Write("identity.json", kReviewRegister);
    // A pointer to the member, so a later `clock_.Set` moves the time seen by the next run.
    run_clock_ = &clock_;
  }

  // The order matters to callers: index 4 is the tenant's value, which one test overwrites. Extra
  // flags go at the end.
  std::vector<std::string> Args(std::string reviewer, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {
        "review", "--identity", Path("identity.json"), "--tenant",  "t1",           "--reviewer",
        reviewer, "--access",   Path("access"),        "--journal", Path("journal")};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // The entitlement ends at `decided_at` plus `ttl`, not at its creation plus `ttl`.
  struct Grant {
    std::string id;
    base::Time decided_at;
    base::Duration ttl;
  };
  // Grants a1 each of `grants`, then does `more` with the open register.
  void Seed(const std::vector<Grant>& grants,
            const std::function<void(access::AccessStore&, access::testing::FakeApprovals&)>& more =
                nullptr) {
    // The same journal directory the command is given later, so a seeded test must not assume that
    // the review is its only record.
    auto jr = journal::NewFileStore(Path("journal"), fsutil::RealFileSystem());
    ASSERT_TRUE(jr) << jr.error().Message();
    access::testing::FakeApprovals approvals;
    // Set three hours back, at 07:00, so that requests are created before the earliest decision
    // used here, at 09:00. It never moves; the decision time is passed in separately.
    base::FakeClock clock(kT0.Add(-base::Duration::kHour * 3));
    access::Options o;
    o.dir = Path("access");
    o.approvals = &approvals;
    o.journal = jr->get();
    o.bundle_id = "b1";
    o.clock = &clock;
    auto st = access::NewFileStore(o);
    ASSERT_TRUE(st) << st.error().Message();
    for (const Grant& g : grants) {
      access::Request r = access::testing::JIT(g.id, "t1", "a1");
      r.ttl = g.ttl;
      r.created_at = clock.Now();
      approvals.Raise(r);
      ASSERT_TRUE((*st)->Create(r));
      auto d = (*st)->ApplyDecision("t1", r.approval_id, true, "root", "ok", g.decided_at);
      ASSERT_TRUE(d) << d.error().Message();
    }
    // Runs once all grants are decided and before the stores close, so it can revoke any of them.
    if (more) more(**st, approvals);
    // Both stores are closed here so that the command can open them itself. A failed ASSERT ends
    // only this helper, not the test that called it.
    ASSERT_TRUE((*st)->Close());
    ASSERT_TRUE((*jr)->Close());
  }

  base::FakeClock clock_;
};

TEST_F(IdentityReviewTest, OnlyAnActiveAuditorOrAdminMayReview) {
  // Without this directory the run would stop at the path check with exit 2 and never reach the
  // role gate.
  ASSERT_TRUE(base::fs::MkdirAll(Path("access"), 0700));
  Ran r = RunIdentity(Args("bob"));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "tevuctl identity review: types: performing an access review requires the "
            "\"auditor\" role; the identity carries approver\n");
  // Shows that the role is judged before the journal is opened, since opening it would leave the
  // directory.
  EXPECT_FALSE(Exists("journal"));

  Ran stranger = RunIdentity(Args("zed"));
  EXPECT_EQ(stranger.code, 1);
  EXPECT_THAT(stranger.err, HasSubstr("reviewer \"zed\" is not registered"));
}

TEST_F(IdentityReviewTest, InputRefusalsExitTwoAndCreateNothing) {
  // Only the journal flag is left out. The access directory does not exist either, but blank flags
  // are reported before paths are looked at.
  Ran missing = RunIdentity({"review", "--identity", Path("identity.json"), "--tenant", "t1",
                             "--reviewer", "root", "--access", Path("access")});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "tevuctl identity review: -journal is required\n");

  // An --access that names no store directory is refused naming the flag.
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "a file" : "nothing");
    // The first pass finds nothing at the path, the second finds a plain file.
    if (file) {
      ASSERT_TRUE(base::fs::WriteFile(Path("access"), "x", 0600));
    }
    Ran no_access = RunIdentity(Args("root"));
    EXPECT_EQ(no_access.code, 2);
    EXPECT_EQ(no_access.err, "tevuctl identity review: --access: access-request store directory " +
                                 Path("access") +
                                 (file ? " is not a directory" : " does not exist") +
                                 "; name the directory that grant request keeps its access "
                                 "register in (its --access)\n");
    // After the first pass the path must still be absent; after the second the file is the one
    // written above.
    EXPECT_EQ(Exists("access"), file);
    EXPECT_FALSE(Exists("journal"));
  }
  // The file has to go before a directory can take its name.
  ASSERT_TRUE(base::fs::Remove(Path("access")));

  ASSERT_TRUE(base::fs::MkdirAll(Path("access"), 0700));
  std::vector<std::string> other = Args("root");
  // Replaces the value after `--tenant`. A register for another tenant is refused as input, with
  // 2, unlike a missing role, which gives 1.
  other[4] = "t2";
  Ran wrong_tenant = RunIdentity(other);
  EXPECT_EQ(wrong_tenant.code, 2);
  EXPECT_EQ(wrong_tenant.err, "tevuctl identity review: register " + Path("identity.json") +
                                  " is for tenant \"t1\", not \"t2\"\n");
}

TEST_F(IdentityReviewTest, TheSevenDayFindingEndsAtTheNanosecond) {
  const base::Duration week = base::Duration::kHour * 168;
  // The review runs at kT0. r-edge ends exactly 168 hours later and is reported; r-later ends one
  // nanosecond after that and is only listed. r-revoked would match r-edge but is revoked below.
  // r-ended was decided at 09:00 for one hour, so it ends at the review instant and is not live.
  Seed({{"r-edge", kT0, week},
        {"r-later", kT0, week + base::Duration::FromNanos(1)},
        {"r-revoked", kT0, week},
        {"r-ended", kT0.Add(-base::Duration::kHour), base::Duration::kHour}},
       [&](access::AccessStore& st, access::testing::FakeApprovals&) {
         ASSERT_TRUE(st.Revoke("t1", "r-revoked", "root", "done", kT0));
       });
  Ran r = RunIdentity(Args("root", {"--correlation", "c-2"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("  finding: entitlement r-edge for a1 expires at "
                               "2026-03-08T10:00:00Z\n"));
  EXPECT_THAT(r.out, Not(HasSubstr("finding: entitlement r-later")));
  // Prints the same second as r-edge because the text has no fraction; only the missing finding
  // tells the two apart.
  EXPECT_THAT(r.out, HasSubstr("r-later (mail.send, expires 2026-03-08T10:00:00Z)"));
  // Revoked, or ended at the review instant: neither listed nor counted.
  EXPECT_THAT(r.out, Not(HasSubstr("r-revoked (")));
  EXPECT_THAT(r.out, Not(HasSubstr("r-ended (")));
  // The two live ones are r-edge and r-later; the one scope is a1's.
  EXPECT_THAT(r.out, HasSubstr("saw: 3 actor(s), 1 registered scope(s), 2 live entitlement(s)\n"));
  EXPECT_THAT(r.out, HasSubstr("outcome: findings\n"));
  const std::vector<journal::AuditRecord> recs = Records();
  ASSERT_FALSE(recs.empty());
  // Read from the end, since the grants were seeded through the same journal.
  EXPECT_EQ(recs.back().intent.correlation_id, "c-2");
  // The sealed reason names each live entitlement, r-later included, though it has no finding.
  EXPECT_THAT(recs.back().decision.reason, HasSubstr("entitlement_ids=r-edge,r-later"));
}

TEST_F(IdentityReviewTest, PrintsAndSealsTheReview) {
  // No grants, but opening the store creates the access directory the command insists on. It adds
  // no journal record, so the review is the only one.
  Seed({});
  Ran r = RunIdentity(Args("root"));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<journal::AuditRecord> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  const journal::AuditRecord& rec = recs[0];
  // The id is built from the tenant and the review instant in nanoseconds.
  EXPECT_EQ(rec.intent.intent_id, "identity-review/t1/" + std::to_string(kT0.UnixNano()));
  EXPECT_EQ(rec.intent.capability, "identity/access-review");
  EXPECT_EQ(rec.intent.action, "review");
  EXPECT_EQ(rec.intent.kind, "governance");
  EXPECT_EQ(rec.decision.matched_rule_id, "identity/role-gate/auditor");
  // No `--correlation` was given, so the command makes one from the clock.
  EXPECT_THAT(rec.intent.correlation_id,
              base::testing::FullyMatches("tevuctl-identity-review-[0-9]+"));
  EXPECT_THAT(rec.decision.reason, HasSubstr("correlation=" + rec.intent.correlation_id));
  // The reason must not carry the capabilities of registered scopes, here a1's.
  EXPECT_THAT(rec.decision.reason, ::testing::Not(HasSubstr("crm")));
  EXPECT_EQ(r.out,
            "access review of tenant t1 at 2026-03-01T10:00:00Z\n"
            "reviewer: root (role auditor)\n"
            "saw: 3 actor(s), 1 registered scope(s), 0 live entitlement(s)\n"
            "  a1                           kind=agent active=true roles=none               "
            "scopes=1 live=none\n"
            "  bob                          kind=person active=true roles=approver           "
            "scopes=0 live=none\n"
            "  root                         kind=person active=true roles=auditor            "
            "scopes=0 live=none\n"
            "outcome: no-findings\n"
            "sealed review: " +
                rec.intent.intent_id + " (sequence " + std::to_string(rec.intent.sequence) +
                ", 2026-03-01T10:00:00Z)\n");

  // One second on, the second review gets an intent id of its own, and the JSON shows 10:00:01 as
  // the sealing time.
  clock_.Set(kT0.Add(base::Duration::kSecond));
  Ran j = RunIdentity(Args("root", {"--json"}));
  ASSERT_EQ(j.code, 0) << j.err;
  auto doc = base::json::ParseOne(j.out);
  ASSERT_TRUE(doc) << j.out;
  EXPECT_THAT(j.out, StartsWith("{\n  \"tenant\": \"t1\",\n  \"reviewer\": \"root\",\n  \"role\": "
                                "\"auditor\",\n  \"outcome\": \"no-findings\",\n  \"counts\": {\n"
                                "    \"Actors\": 3,\n    \"Humans\": 2,\n    \"Agents\": 1,\n"));
  // An empty list of findings is written as [], while the scope's missing actions below are null;
  // readers of the JSON see both forms.
  EXPECT_THAT(j.out, HasSubstr("\"findings\": [],\n"));
  EXPECT_THAT(j.out, HasSubstr("\"Scopes\": [\n        {\n          \"Capability\": \"crm\",\n"
                               "          \"MaxTier\": 2,\n          \"Actions\": null\n"));
  EXPECT_THAT(j.out, HasSubstr("\"sealed_at\": \"2026-03-01T10:00:01Z\"\n}\n"));
  // Printing as JSON seals a record just as the text form does.
  EXPECT_EQ(Records().size(), 2u);
}

TEST_F(IdentityReviewTest, OverEightFindingsArePrintedButTheSealedReasonIsCut) {
  // The actors array is left open here; the loop adds entries that each start with a comma, and
  // the closing brackets follow it.
  std::string reg = R"({"version": 1, "tenant_id": "t1", "role_mapping": {"audit": ["auditor"]},
  "actors": [{"actor_id": "root", "kind": "human", "groups": ["audit"], "roles": ["auditor"],
              "active": true})";
  // Nine agents without a scope give nine findings. Single digits keep the sorted order equal to
  // the numeric one, so agent-8 is the last.
  for (int i = 0; i < 9; ++i) {
    reg += R"(, {"actor_id": "agent-)" + std::to_string(i) +
           R"(", "kind": "agent", "sponsor": "root", "active": true})";
  }
  reg += "]}\n";
  Write("identity.json", reg);
  // An empty directory is enough, as this review needs no grants.
  ASSERT_TRUE(base::fs::MkdirAll(Path("access"), 0700));
  Ran r = RunIdentity(Args("root"));
  ASSERT_EQ(r.code, 0) << r.err;
  for (int i = 0; i < 9; ++i) {
    EXPECT_THAT(r.out, HasSubstr("  finding: agent agent-" + std::to_string(i) +
                                 " has no registered scope\n"));
  }
  EXPECT_THAT(r.out, HasSubstr("outcome: findings\n"));
  const std::vector<journal::AuditRecord> recs = Records();
  ASSERT_EQ(recs.size(), 1u);
  const std::string& reason = recs[0].decision.reason;
  // The reason keeps the first eight, agent-0 to agent-7, and counts the rest: 9 - 8 = 1. Root has
  // no scope either but is a person and adds no finding.
  EXPECT_THAT(reason, HasSubstr("finding=agent agent-7 has no registered scope"));
  EXPECT_THAT(reason, ::testing::Not(HasSubstr("agent-8 has no registered scope")));
  EXPECT_THAT(reason, HasSubstr("findings_truncated=1"));
}

}  // namespace
}  // namespace tevu::tevuctl::identity
