// Access reviews: counts, findings, the reason and the sealed record.
#include "internal/identity/review.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/identity/evidence.h"
#include "internal/identity/test_util.h"

namespace tevu::identity {
namespace {

using testing::Person;
using testing::T;

// The review time shared by these tests. The seven-day window from it ends at
// 2026-05-08T12:00:00Z, which the expected texts below rely on.
const base::Time kAt = T("2026-05-01T12:00:00Z");

// Builds the review's own actor type directly, so these tests need no register and can combine
// roles and activity freely.
ReviewActor Human(std::string id, std::vector<types::Role> roles, bool active = true) {
  return {.actor_id = std::move(id), .kind = "human", .active = active, .roles = std::move(roles)};
}

// The defaults, active with one scope, produce no finding. A test that wants the missing-scope
// finding has to pass zero scopes.
ReviewActor Bot(std::string id, std::string kind = "agent", size_t scopes = 1) {
  ReviewActor a{.actor_id = std::move(id), .kind = std::move(kind), .active = true};
  for (size_t i = 0; i < scopes; ++i) a.scopes.push_back({.capability = "cap" + std::to_string(i)});
  return a;
}

std::vector<std::string> FindingsOf(std::vector<ReviewActor> actors) {
  return BuildReview({.tenant_id = "t1", .at = kAt, .actors = std::move(actors)}).findings;
}

// Every case reviews a single actor, so the expected list is everything that actor gives rise to.
TEST(BuildReviewTest, FindingsTable) {
  // The agent is active and has a scope, which leaves the entitlement's end as the only possible
  // source of a finding.
  auto ending = [](std::string id, base::Time end) {
    ReviewActor a = Bot("a1");
    a.entitlements.push_back({.request_id = std::move(id), .expires_at = end});
    return a;
  };
  struct Case {
    const char* name;
    ReviewActor actor;
    std::vector<std::string> want;
  };
  // The first two cases sit on either side of the inclusive limit. The past end is written as
  // 10:00:00.75 at +02:00 and reported as 08:00:00Z, which pins both the conversion to UTC and the
  // dropped fraction. The inactive person's two findings come back in text order, "carries" before
  // "is", not in the order the checks run. The service case keeps the scope check tied to the
  // exact kind "agent".
  const Case cases[] = {
      {"exactly seven days",
       ending("r1", kAt.Add(kReviewFindingWindow)),
       {"entitlement r1 for a1 expires at 2026-05-08T12:00:00Z"}},
      {"seven days and a nanosecond",
       ending("r1", kAt.Add(kReviewFindingWindow + base::Duration::FromNanos(1))),
       {}},
      {"already past",
       ending("r1", T("2026-04-01T10:00:00.75+02:00")),
       {"entitlement r1 for a1 expires at 2026-04-01T08:00:00Z"}},
      {"no end", ending("r1", base::Time()), {}},
      {"inactive person without roles",
       Human("p1", {}, /*active=*/false),
       {"actor p1 carries no operator role", "actor p1 is inactive but still registered"}},
      {"agent without scopes", Bot("a1", "agent", 0), {"agent a1 has no registered scope"}},
      {"service without scopes", Bot("s1", "service", 0), {}},
      {"healthy person", Human("p1", {"auditor"}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindingsOf({c.actor}), c.want);
  }
}

TEST(BuildReviewTest, CountsAndSortedFindings) {
  ReviewActor late = Bot("a2");
  // r2 ends at the review time itself, a difference of zero, and so is a finding. r1 has no end
  // and only adds to the entitlement count.
  late.entitlements = {{.request_id = "r2", .expires_at = kAt}, {.request_id = "r1"}};
  // The agents are zz, a2 and the service s1, and their scopes add up to 0 + 1 + 2 = 3. p0 holds a
  // role but is inactive, while p1 is active but holds none, so each person gives one finding.
  Review r = BuildReview({.tenant_id = "t1",
                          .at = kAt,
                          .actors = {Bot("zz", "agent", 0), late, Bot("s1", "service", 2),
                                     Human("p1", {}), Human("p0", {"admin"}, false)}});
  EXPECT_EQ(r.counts.actors, 5);
  EXPECT_EQ(r.counts.humans, 2);
  EXPECT_EQ(r.counts.agents, 3);
  EXPECT_EQ(r.counts.scopes, 3);
  EXPECT_EQ(r.counts.entitlements, 2);
  EXPECT_EQ(r.counts.findings, 4);
  // Bytewise order groups the texts by their first word: "actor", then "agent", then
  // "entitlement".
  EXPECT_EQ(r.findings, (std::vector<std::string>{
                            "actor p0 is inactive but still registered",
                            "actor p1 carries no operator role",
                            "agent zz has no registered scope",
                            "entitlement r2 for a2 expires at 2026-05-01T12:00:00Z",
                        }));
  EXPECT_EQ(r.outcome, "findings");
  EXPECT_EQ(r.ActorIDs(), (std::vector<std::string>{"a2", "p0", "p1", "s1", "zz"}));
  // r2 was added before r1, so this order shows the sort at work.
  EXPECT_EQ(r.EntitlementIDs(), (std::vector<std::string>{"r1", "r2"}));
}

TEST(ReviewReasonTest, EmptyReviewGoldenString) {
  // The subject's trailing newline must vanish, or the reason would no longer be one line.
  // Correlation and both sources are left empty to show the two treatments: "none" for the first,
  // no part at all for the others.
  Review r = BuildReview({.tenant_id = "t1",
                          .reviewer = "p1",
                          .reviewer_subject = "p1@idp\n",
                          .reviewer_role = "auditor",
                          .at = kAt});
  EXPECT_EQ(r.outcome, "no-findings");
  // The whole string is compared, so adding, renaming or moving a part of the reason fails here.
  EXPECT_EQ(r.ReasonText(),
            "role=auditor; subject=p1@idp; actor=p1; correlation=none; outcome=no-findings; "
            "actors=0; actor_ids=none; operators=0; agents=0; scopes=0; entitlements=0; "
            "entitlement_ids=none; findings=0");
}

// Both list limits are passed by exactly one: 65 actors against 64 ids, and nine findings against
// eight.
TEST(ReviewReasonTest, NineFindingsAndSixtyFiveActorsAreCut) {
  ReviewInput in{.tenant_id = "t1",
                 .reviewer = "p1",
                 .reviewer_role = "admin",
                 .at = kAt,
                 .scope_source = "/etc/tevu/identity.json",
                 .entitlement_source = "/var/lib/tevu/access\n",
                 .correlation_id = "run-1"};
  // The ids run from a00 to a64. Two digits with a leading zero make bytewise order equal numeric
  // order, so a64 is the id left out. The first nine agents get no scope and supply the nine
  // findings.
  for (int i = 0; i < 65; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "a%02d", i);
    in.actors.push_back(Bot(id, "agent", i < 9 ? 0 : 1));
  }
  Review r = BuildReview(in);
  ASSERT_EQ(r.counts.findings, 9);
  const std::string reason = r.ReasonText();
  // None of the values used here contains "; ", so splitting gives back the parts as they were
  // joined.
  std::vector<std::string> parts = base::text::Split(reason, "; ");
  std::vector<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(r.ActorIDs()[i]);
  const std::string want_ids = "actor_ids=" + base::text::Join(ids, ",") + ",+1";
  // Comparing with a whole part is stricter than searching the text: an extra id or a wrong suffix
  // would fail.
  EXPECT_NE(std::find(parts.begin(), parts.end(), want_ids), parts.end()) << reason;
  EXPECT_NE(std::find(parts.begin(), parts.end(), "scope_source=/etc/tevu/identity.json"),
            parts.end());
  // The input ends in a newline, which OneLine has to remove for this match.
  EXPECT_NE(std::find(parts.begin(), parts.end(), "entitlement_source=/var/lib/tevu/access"),
            parts.end());
  EXPECT_EQ(std::count_if(parts.begin(), parts.end(),
                          [](const std::string& p) { return p.rfind("finding=", 0) == 0; }),
            8);
  // The truncation note comes last, directly after the eighth finding. That one is a07, so a08 is
  // the finding left out. Both lines would also fail if the length limit had cut the end of the
  // reason.
  EXPECT_EQ(parts.back(), "findings_truncated=1");
  EXPECT_EQ(parts[parts.size() - 2], "finding=agent a07 has no registered scope");
}

TEST(ReviewRoleForTest, FirstAuditorOrAdminRoleWins) {
  auto reg = NewRegister("t1", nullptr, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(reg);
  RegisterActor both = Person("both", {}, {"admin", "auditor"});
  ASSERT_TRUE((*reg)->Upsert(both));
  ASSERT_TRUE((*reg)->Upsert(Person("approver", {}, {"approver", "sponsor"})));
  // This person holds the auditor role, so the refusal further down can only come from being
  // inactive.
  ASSERT_TRUE((*reg)->Upsert(Person("idle", {}, {"auditor"}, /*active=*/false)));

  // Stored in vocabulary order, auditor precedes admin.
  EXPECT_EQ(ReviewRoleFor(reg->get(), " both ").value(), types::Role("auditor"));

  base::Result<types::Role> refused = ReviewRoleFor(reg->get(), "approver");
  ASSERT_FALSE(refused);
  // A missing role is reported as its own error type, which a caller can tell apart from an
  // unknown or inactive reviewer.
  const types::RoleRefusalError* role = base::As<types::RoleRefusalError>(refused.error());
  ASSERT_NE(role, nullptr);
  EXPECT_EQ(refused.error().Message(),
            "types: performing an access review requires the \"auditor\" role; the identity "
            "carries approver,manager");
  // The quoted id keeps its trailing space although the lookup trims it.
  EXPECT_EQ(ReviewRoleFor(reg->get(), "ghost ").error().Message(),
            "identity: invalid: reviewer \"ghost \" is not registered");
  EXPECT_EQ(ReviewRoleFor(reg->get(), "idle").error().Message(),
            "identity: invalid: reviewer \"idle\" is inactive");
  EXPECT_TRUE(base::Is(ReviewRoleFor(nullptr, "both").error(), ErrNotConfigured()));
}

// Owner does not entitle anyone to review, so the role found here has to be admin.
TEST(ReviewRoleForTest, AdministratorWithoutAuditorReviewsAsAdmin) {
  auto reg = NewRegister("t1", nullptr, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(reg);
  ASSERT_TRUE((*reg)->Upsert(Person("p1", {}, {"admin", "owner"})));
  EXPECT_EQ(ReviewRoleFor(reg->get(), "p1").value(), types::Role("admin"));
}

using ReviewRecordTest = testing::JournalTest;

TEST_F(ReviewRecordTest, SealsOneGovernanceRecord) {
  // The time has an offset and a single nanosecond, so the checks below show that the record is in
  // UTC and that the intent id keeps full precision. The tenant contains a space, which becomes
  // "-" in the intent id alone.
  Review r = BuildReview({.tenant_id = "tenant one",
                          .reviewer = "p1",
                          .reviewer_role = "admin",
                          .at = T("2026-05-01T14:00:00.000000001+02:00"),
                          .actors = {Human("p1", {"admin"})},
                          .correlation_id = "run-9"});
  base::Result<journal::AuditRecord> sealed = r.Record(store_.get(), "bundle-1");
  ASSERT_TRUE(sealed) << sealed.error().Message();
  const base::Time at = T("2026-05-01T12:00:00.000000001Z");
  EXPECT_EQ(sealed->intent.intent_id,
            "identity-review/tenant-one/" + std::to_string(at.UnixNano()));
  EXPECT_EQ(sealed->intent.tenant_id, "tenant one");
  EXPECT_EQ(sealed->intent.actor_id, "p1");
  EXPECT_EQ(sealed->intent.kind, "governance");
  EXPECT_EQ(sealed->intent.capability, "identity/access-review");
  EXPECT_EQ(sealed->intent.action, "review");
  EXPECT_EQ(sealed->intent.correlation_id, "run-9");
  EXPECT_EQ(sealed->intent.tier, types::RiskTier::kR0);
  EXPECT_EQ(sealed->intent.requested_at, at);
  // The matched rule ends in the role the review was made under.
  EXPECT_EQ(sealed->decision.matched_rule_id, "identity/role-gate/admin");
  // ReasonText depends only on the Review, so calling it again gives the text that was sealed.
  EXPECT_EQ(sealed->decision.reason, r.ReasonText());
  EXPECT_EQ(sealed->sealed_at, at);
  EXPECT_EQ(sealed->policy_bundle_id, "bundle-1");

  // The same review again shares the intent id and is a duplicate.
  base::Result<journal::AuditRecord> again = r.Record(store_.get(), "bundle-1");
  // The duplicate is caught while recording, hence the "seal the access review" prefix and not the
  // one for a failed read-back.
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), journal::ErrDuplicateIntent()));
  EXPECT_EQ(again.error().Message().rfind("identity: seal the access review: ", 0), 0u);
}

TEST_F(ReviewRecordTest, RefusalsAndTheJournalsOwnChecks) {
  // BuildReview accepts the role "owner" without complaint; it is Record that refuses it.
  Review r =
      BuildReview({.tenant_id = "t1", .reviewer = "p1", .reviewer_role = "owner", .at = kAt});
  base::Result<journal::AuditRecord> owner = r.Record(store_.get(), "bundle-1");
  ASSERT_FALSE(owner);
  EXPECT_TRUE(base::Is(owner.error(), ErrInvalid()));
  EXPECT_EQ(owner.error().Message(),
            "identity: invalid: \"owner\" may not perform an access review");

  // The input is edited in place, and the previous problem is repaired before the next is
  // introduced, so each message has a single cause. The blank reviewer is a space, which shows
  // that the check trims.
  r.input.reviewer_role = "auditor";
  r.input.reviewer = " ";
  EXPECT_EQ(r.Record(store_.get(), "bundle-1").error().Message(),
            "identity: invalid: a review must name the reviewer");
  r.input.reviewer = "p1";
  EXPECT_EQ(r.Record(nullptr, "bundle-1").error().Message(),
            "identity: not configured: no journal is wired, so the review cannot be sealed");

  // Record does not look at the bundle id itself. The journal refuses the empty one, and its error
  // stays reachable through the added prefix.
  base::Result<journal::AuditRecord> blank = r.Record(store_.get(), "");
  ASSERT_FALSE(blank);
  EXPECT_TRUE(base::Is(blank.error(), journal::ErrMissingBundle()));
  EXPECT_EQ(blank.error().Message().rfind(
                "identity: seal the access review: journal: record has no policy bundle id", 0),
            0u)
      << blank.error().Message();
}

// The review time is left zero, so the record takes the clock's: 08:08:08 at +01:00 becomes
// 07:08:08Z.
TEST_F(ReviewRecordTest, ZeroTimeUsesTheClock) {
  base::FakeClock clock(T("2026-08-08T08:08:08+01:00"));
  Review r = BuildReview({.tenant_id = "t1", .reviewer = "p1", .reviewer_role = "auditor"});
  base::Result<journal::AuditRecord> sealed = r.Record(store_.get(), "bundle-1", clock);
  ASSERT_TRUE(sealed) << sealed.error().Message();
  EXPECT_EQ(sealed->intent.requested_at.Format(base::kRFC3339), "2026-08-08T07:08:08Z");
}

}  // namespace
}  // namespace tevu::identity
