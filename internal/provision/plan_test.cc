/*
 * Exercises the plan records from single entries up to a whole plan. The early tests build
 * entries, rosters, plans and results by hand and compare exact error texts as well as the wrapped
 * sentinels, so rewording a message breaks them. Minimal gives the plan tests a common valid
 * start, which they spoil one property at a time. The last test runs a broker over an in-memory
 * share and compares the plan's canonical form and digest with a file found through an environment
 * variable.
 */
#include "internal/provision/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/text/unicode.h"
#include "internal/provision/adapters.h"
#include "internal/provision/broker.h"
#include "internal/provision/fakes.h"

namespace tevu::provision {
namespace {

// The arguments run id, role, ref, unlike the fields of Entry, where ref comes second; names and
// display stay empty.
Entry E(std::string id, std::string role, std::string ref = "") {
  Entry e;
  e.id = std::move(id);
  e.role = std::move(role);
  e.ref = std::move(ref);
  return e;
}

TEST(EntryTest, MatchesAndHandle) {
  Entry e = E("obj-1", "member");
  e.names = {"x@example.com", " agent@example.com "};
  // Only the second name can match: both sides carry blanks and differ in case, so trimming and
  // folding are both needed.
  EXPECT_TRUE(e.Matches("Agent@Example.com "));
  // Trimmed, the blank principal equals this entry's empty id, so only the rule for blank
  // principals keeps it from matching.
  EXPECT_FALSE(E("", "").Matches("  "));
  EXPECT_EQ(E(" id-7 ", "", "  ").Handle(), "id-7");
  EXPECT_EQ(E("id-7", "", " perm-1 ").Handle(), "perm-1");
}

TEST(RosterTest, DigestIgnoresOrderAndCoversRevisionAndMore) {
  Roster a;
  a.entries = {E("b", "r"), E("a", "r")};
  Roster b;
  b.entries = {E("a", "r"), E("b", "r")};
  EXPECT_EQ(*a.Digest(), *b.Digest());
  EXPECT_EQ(a.entries[0].id, "b");  // the roster keeps its order
  // Each copy differs from a in one field, so a digest that left that field out would come out
  // equal.
  Roster more = a;
  more.more = true;
  Roster rev = a;
  rev.revision = "2";
  EXPECT_NE(*more.Digest(), *a.Digest());
  EXPECT_NE(*rev.Digest(), *a.Digest());
}

// The least these tests need for a plan that validates; mode stays blank, which counts as "grant".
Plan Minimal() {
  Plan p;
  p.plan_id = "grantplan_x";
  p.grant_id = "g-1";
  p.target_kind = "saas_share";
  p.principal = "agent";
  return p;
}

TEST(PlanTest, RefusedWrapsTheSentinelOfEachCode) {
  Plan p = Minimal();
  p.refusals = {{"target_not_found", "not found"}, {"no_conflict_check", "no revision"}};
  auto r = p.Refused();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrPlanRefused()));
  EXPECT_TRUE(base::Is(r.error(), ErrNoTarget()));
  EXPECT_TRUE(base::Is(r.error(), ErrNoConflictCheck()));
  // The sentinels come one per line, in refusal order after ErrPlanRefused(), then the plan id and
  // the reasons joined by "; ".
  EXPECT_EQ(r.error().Message(),
            "provision: the plan states a reason it cannot be applied\n"
            "provision: the target does not exist at the provider\n"
            "provision: the provider offers no way to detect a concurrent change: plan "
            "grantplan_x: not found; no revision");
  p.refusals = {{"step_replaces", "x"}};
  EXPECT_TRUE(base::Is(p.Refused().error(), ErrPlanRefused()));
  EXPECT_FALSE(base::Is(p.Refused().error(), ErrSharedTarget()));
  p.refusals = {{"read_truncated", "x"}};
  EXPECT_TRUE(base::Is(p.Refused().error(), ErrSharedTarget()));
  // With the refusals cleared, the step's affects_others flag alone must refuse the plan.
  p.refusals = {};
  p.steps = {Step{.id = "s", .verb = "grant", .affects_others = true}};
  EXPECT_TRUE(base::Is(p.Refused().error(), ErrSharedTarget()));
}

TEST(PlanTest, ValidateCases) {
  struct Case {
    const char* name;
    void (*edit)(Plan&);
    std::string want;
  };
  // An empty want means the plan must validate. The last two cases straddle the bound: "abc " is 4
  // bytes, so 128 repeats make 512, and the added x makes 513.
  const Case cases[] = {
      {"valid", [](Plan&) {}, ""},
      {"mode with a blank", [](Plan& p) { p.mode = " revoke"; },
       "provision: the grant request is not usable: plan grantplan_x names mode \" revoke\""},
      {"replace", [](Plan& p) { p.mode = "replace"; },
       "provision: an access list is never replaced: plan grantplan_x is a replace plan; this "
       "package does not carry one"},
      {"code in capitals",
       [](Plan& p) {
         p.refusals = {{"Replace", "x"}};
       },
       "provision: the grant request is not usable: plan grantplan_x carries refusal code "
       "\"Replace\", which this package does not name"},
      {"step detail of 512 bytes",
       [](Plan& p) { p.steps = {Step{.detail = base::text::Repeat("abc ", 128)}}; }, ""},
      {"step detail of 513 bytes",
       [](Plan& p) { p.steps = {Step{.detail = base::text::Repeat("abc ", 128) + "x"}}; },
       "provision: the grant request is not usable: step detail is 513 bytes; the bound is 512"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = Minimal();
    c.edit(p);
    auto v = p.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(v) << v.error().Message();
    } else {
      // Ends the test here if validation passed, because the next line reads the error.
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().Message(), c.want);
    }
  }
}

TEST(ResultTest, ValidateAndOutcomeNames) {
  Result r;
  r.grant_id = "g-1";
  // A well-formed result is not yet a success: confirmed is still false, so both questions below
  // answer no.
  r.outcome = Outcome::kAlreadyGone;
  EXPECT_TRUE(r.Validate());
  EXPECT_FALSE(r.Success());
  EXPECT_FALSE(r.RevocationConfirmed());
  // One past kUnconfirmed, which is 4, the last named outcome.
  r.outcome = static_cast<Outcome>(5);
  EXPECT_EQ(r.Validate().error().Message(),
            "provision: the grant request is not usable: provider result for grant \"g-1\" has "
            "an unknown outcome 5");
  EXPECT_EQ(String(r.outcome), "unknown(5)");
}

// The canonical form and digest of a plan over a fixed list are fixed in a
// golden file: any change to the plan's fields, texts or encoding shows here.
TEST(PlanGoldenTest, CanonicalFormAndDigest) {
  FakeShare share;
  share.versioned = true;
  share.Seed("doc-1", {E("alice@example.com", "owner"), E("bob@example.com", "viewer")});
  SaasShare adapter(&share);
  GrantRequest req;
  req.tenant_id = "t1";
  req.grant_id = "g-1";
  req.provider = "saas_share";
  req.target_kind = "saas_share";
  req.target_id = "doc-1";
  req.principal = "agent@example.com";
  req.role = "editor";
  req.owner = "owner@example.com";
  req.spec.map()["label"] = "q4";
  auto plan = Broker(&adapter).Plan(nullptr, req);
  ASSERT_TRUE(plan);
  const std::string got = *plan->Canonical() + "\n" + *plan->Digest() + "\n";
  const char* dir = std::getenv("TEVU_TESTDATA");
  // Must come before the path is built, since a std::string cannot be made from a null pointer.
  ASSERT_NE(dir, nullptr);
  const std::string path = std::string(dir) + "/plan_golden.txt";
  // Setting the variable to any value rewrites the file first, so the comparison below then checks
  // the plan against itself; only a run without it tests anything.
  if (std::getenv("TEVU_UPDATE_GOLDEN") != nullptr) {
    ASSERT_TRUE(base::fs::WriteFile(path, got, 0644));
  }
  auto want = base::fs::ReadFile(path);
  ASSERT_TRUE(want);
  EXPECT_EQ(got, *want);
}

}  // namespace
}  // namespace tevu::provision
