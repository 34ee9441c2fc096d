/*
 * Posts access-request forms to the console and checks three things: the HTTP answer, the drafts
 * that reach the raiser and the audit records sealed on the way. The fixture wires a raiser over
 * the test store into the console, and the tests build their bodies mostly from kValid or With. A
 * test that needs other wiring calls Build again with changed Deps. Together the cases pin an
 * order: field checks and the pending cap come before the seal, and the seal comes before the
 * raiser is asked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/console/access_fixture_test.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Accepted as it stands. It names no duration, so ttl_seconds has to be present: LifetimeBounds
// shows that an empty ttl_seconds is refused unless the duration is a standing one.
constexpr std::string_view kValid =
    "actor_id=a1&capability=mail.send&actions=read&ttl_seconds=3600&work_id=w1&justification=why";

class RaiseTest : public testing::AccessStoreTest {
 protected:
  // The base fixture is constructed first, so its store, approvals, directory and clock exist by
  // the time raiser_ takes them.
  RaiseTest() : raiser_(*store_, *env_.approvals, env_.directory, env_.clock) {}
  void SetUp() override {
    Build(RaiseDeps());
    // Gives the operator p1 a role that may raise, so a refusal in a test comes from the rule
    // under test and not from the role gate.
    env_.roles.Set("t1", "p1", {types::Role::kSponsor});
  }
  // A cap of 0 selects the console's default of 5 pending requests for one actor, a negative cap
  // lifts the limit.
  console::Deps RaiseDeps(int64_t cap = 0) {
    console::Deps deps = BaseDeps();
    deps.access_requests = &raiser_;
    deps.max_pending_access_requests = cap;
    return deps;
  }
  // The valid form with `field` set to `value`.
  static std::string With(std::string_view field, std::string_view value) {
    std::string out;
    for (std::string_view part :
         {std::string_view("actor_id=a1"), std::string_view("capability=mail.send"),
          std::string_view("actions=read"), std::string_view("ttl_seconds=3600"),
          std::string_view("work_id=w1"), std::string_view("justification=why")}) {
      // The "=" ties the match to the whole field name. A field that is not in the list, such as
      // duration, drops nothing and is only appended.
      if (part.starts_with(std::string(field) + "=")) continue;
      out += std::string(part) + "&";
    }
    // The old pair is dropped, not just followed by a new one, because the handler reads the first
    // value of a repeated field. The value is not escaped here, so callers pass it form-encoded.
    return out + std::string(field) + "=" + std::string(value);
  }

  testing::StoreRaiser raiser_;
};

TEST_F(RaiseTest, ARaisedRequestWaitsInTheInbox) {
  // Two "actions" pairs are sent on purpose: "read" from kValid comes first and wins over the
  // appended one.
  ResponseRecorder w = Post("/access/request", std::string(kValid) + "&actions=+read+,+,write+");
  ASSERT_EQ(w.status(), 303) << ErrorNotice(w.body());
  EXPECT_EQ(w.header().Get("Location"), "/access/inbox?outcome=raised");
  ASSERT_EQ(raiser_.drafts.size(), 1u);
  EXPECT_THAT(raiser_.drafts[0].actions, ElementsAre("read"));  // the first "actions" value
  EXPECT_EQ(raiser_.drafts[0].requested_by, "p1");
  EXPECT_EQ(Sealed("console/access-request"), 1u);
  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  bool found = false;
  for (const journal::AuditRecord& rec : sealed) {
    // Other governance records may share the tenant's journal, so the reason is checked only on
    // those of this capability.
    if (rec.intent.capability == "console/access-request") {
      found = true;
      EXPECT_THAT(rec.decision.reason,
                  HasSubstr("raised an access request for actor a1 on capability mail.send"));
    }
  }
  EXPECT_TRUE(found);
  std::string page = Unescaped(Get("/access/inbox?outcome=raised").body());
  EXPECT_THAT(page, HasSubstr("The access request was raised on the agent's behalf"));
  EXPECT_THAT(page, HasSubstr(">req-1<"));

  // A plus decodes to a space, so the value reads " read , ,write ". Splitting at commas, trimming
  // and dropping the blank middle part leaves read and write.
  ASSERT_EQ(Post("/access/request", With("actions", "+read+,+,write+")).status(), 303);
  EXPECT_THAT(raiser_.drafts[1].actions, ElementsAre("read", "write"));
  Post("/access/request", With("actions", ""));  // the raiser judges an empty list
  ASSERT_EQ(raiser_.drafts.size(), 3u);
  EXPECT_TRUE(raiser_.drafts[2].actions.empty());
}

TEST_F(RaiseTest, RefusalsInFieldOrderRecordNothing) {
  // Each body breaks one rule, or leaves out several fields to show which is judged first. The
  // body with no justification also lacks ttl_seconds, yet the justification is what the answer
  // names.
  struct Case {
    std::string body;
    int status;
    std::string message;
  } cases[] = {
      {"capability=&work_id=", 400,
       "An actor id is required: the request is raised on one agent's behalf, and a request that "
       "names no agent cannot be approved for anyone. Nothing was recorded."},
      {With("actor_id", "ghost"), 404,
       "No actor with id ghost is registered in this tenant, so no request can be raised for it. "
       "Nothing was recorded."},
      {With("actor_id", "p1"), 400,
       "That actor is a person, and this page raises requests on an AGENT's behalf. A person who "
       "needs a permission asks for it as themselves. Nothing was recorded."},
      {"actor_id=a1", 400,
       "A capability id is required: a request must name what it is asking for. Nothing was "
       "recorded."},
      {"actor_id=a1&capability=mail.send", 400,
       "A work id is required: the approval that decides an access request is bound to a unit of "
       "work, and the approval record refuses one that names none. Nothing was recorded."},
      {"actor_id=a1&capability=mail.send&work_id=w1", 400,
       "A justification is required: a person cannot approve a request that does not say why. "
       "Nothing was recorded."},
      {With("duration", "forever"), 400,
       "duration must be just_in_time, standing, scheduled_window, work_bound or break_glass. "
       "Nothing was recorded."},
      {With("review_days", "106752"), 400,
       "review_days must be a positive whole number. Nothing was recorded."},
      {With("budget_usd", "-0.01"), 400,
       "budget_usd must be a finite number that is not negative. Nothing was recorded."},
      {With("budget_usd", "inf"), 400,
       "budget_usd must be a finite number that is not negative. Nothing was recorded."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    ResponseRecorder w = Post("/access/request", c.body);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(ErrorNotice(w.body()), c.message);
  }
  // Checked after the whole loop: none of the refusals reached the raiser or left a sealed record.
  EXPECT_TRUE(raiser_.drafts.empty());
  EXPECT_EQ(Sealed("console/access-request"), 0u);
  // Fields in the query string are not read.
  EXPECT_EQ(Post("/access/request?actor_id=a1", "capability=mail.send").status(), 400);
}

TEST_F(RaiseTest, LifetimeBounds) {
  const std::string ttl_refusal =
      "ttl_seconds must be a positive whole number: an entitlement with no expiry is a scope "
      "rewrite, not an entitlement. Nothing was recorded.";
  // The largest accepted value follows from 64-bit arithmetic: 9223372036 seconds in nanoseconds
  // still fits a signed 64-bit integer, 9223372037 seconds does not. Zero, a fraction and a
  // missing value without a standing duration get the same refusal.
  struct Case {
    std::string duration;
    std::string ttl;
    bool accepted;
  } cases[] = {
      {"Standing", "", true},    {"standing_access", "", true},
      {"", "", false},           {"break_glass", "", false},
      {"standing", "0", false},  {"", "9223372036", true},
      {"", "9223372037", false}, {"", "1.5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.duration + "/" + c.ttl);
    std::string body = With("ttl_seconds", c.ttl) + "&duration=" + c.duration;
    ResponseRecorder w = Post("/access/request", body);
    if (c.accepted) {
      EXPECT_EQ(w.status(), 303) << ErrorNotice(w.body());
    } else {
      EXPECT_EQ(w.status(), 400);
      EXPECT_EQ(ErrorNotice(w.body()), ttl_refusal);
    }
  }
  // Only accepted cases leave a draft, so index 0 is "Standing", 1 is "standing_access" and 2 is
  // the largest ttl. Three drafts also stay below the default cap of 5.
  EXPECT_EQ(raiser_.drafts.at(0).duration, types::AccessDuration::kStanding);
  EXPECT_EQ(raiser_.drafts.at(0).ttl_seconds, 0);
  EXPECT_EQ(raiser_.drafts.at(2).ttl_seconds, 9223372036);
}

TEST_F(RaiseTest, TheSixthPendingRequestOfOneAgentIsRefused) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Post("/access/request", std::string(kValid)).status(), 303);
  ResponseRecorder w = Post("/access/request", std::string(kValid));
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(ErrorNotice(w.body()),
            "Actor a1 already has 5 request(s) waiting for a person and this deployment's cap is "
            "5. Nothing was recorded: one more request would only make the inbox harder to read.");
  // The refused sixth post sealed nothing, so the count stays at the five accepted ones.
  EXPECT_EQ(Sealed("console/access-request"), 5u);
  // A decided request no longer counts.
  env_.roles.Set("t1", "p1", {types::Role::kApprover});
  // Returning req-1 and granting req-2 brings the pending count from 5 to 3. Two more posts fill
  // it again and the third is refused.
  ASSERT_EQ(Post("/access/inbox/req-1/decide", "decision=return&reason=narrower").status(), 303);
  ASSERT_EQ(Post("/access/inbox/req-2/decide", "decision=grant").status(), 303);
  EXPECT_EQ(Post("/access/request", std::string(kValid)).status(), 303);
  EXPECT_EQ(Post("/access/request", std::string(kValid)).status(), 303);
  EXPECT_EQ(Post("/access/request", std::string(kValid)).status(), 409);
}

TEST_F(RaiseTest, ANegativeCapNeverRefuses) {
  // Seven posts go past the default of 5, which shows that -1 is not treated like 0.
  Build(RaiseDeps(-1));
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(Post("/access/request", std::string(kValid)).status(), 303) << i;
  }
  EXPECT_THAT(Get("/access/request").body(), Not(HasSubstr("at most")));
  Build(RaiseDeps(0));
  EXPECT_THAT(Get("/access/request").body(), HasSubstr("at most 5 request(s) waiting"));
}

TEST_F(RaiseTest, TheRoleGateRefusesOnlyAnAuditor) {
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  EXPECT_EQ(Post("/access/request", std::string(kValid)).status(), 403);
  // The gate looks at the whole role set: an auditor who is also an owner may raise.
  env_.roles.Set("t1", "p1", {types::Role::kAuditor, types::Role::kOwner});
  EXPECT_EQ(Post("/access/request", std::string(kValid)).status(), 303);
}

TEST_F(RaiseTest, RaiserRefusalsKeepTheEvidence) {
  // Each case pairs an error from the raiser with its status and notice. The first one wraps
  // ErrInvalid, so the handler has to match through the wrapping.
  struct Case {
    base::Error err;
    int status;
    std::string message;
  } cases[] = {
      {base::text::Errorf("%w: tier", access::ErrInvalid()), 400,
       "The register refused the request: access: invalid access request: tier. Nothing was "
       "recorded."},
      {access::ErrDuplicate(), 409,
       "The register refused the request as a duplicate: access: duplicate access request id. "
       "Nothing was recorded."},
      {access::ErrNotFound(), 404,
       "The register has no such actor or capability in this tenant: access: access request not "
       "found. Nothing was recorded."},
      {base::Error::New("disk full"), 500,
       "The request could not be raised, so nothing was recorded: disk full"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    raiser_.refuse = c.err;
    ResponseRecorder w = Post("/access/request", std::string(kValid));
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(ErrorNotice(w.body()), c.message);
    // The count grows by one even though the raise fails, because the handler seals its record
    // before it calls the raiser.
    EXPECT_EQ(Sealed("console/access-request"), ++n);
  }
}

TEST_F(RaiseTest, WithoutTheSeams) {
  console::Deps deps = RaiseDeps();
  // Leaves the register in place and removes only the write, so the 503 can be traced to this one
  // dependency.
  deps.access_requests = nullptr;
  Build(deps);
  ResponseRecorder w = Post("/access/request", std::string(kValid));
  EXPECT_EQ(w.status(), 503);
  EXPECT_THAT(ErrorNotice(w.body()), HasSubstr("no access-request write wired"));
  // Starts from full wiring again, so that only the register is absent in the second half.
  deps = RaiseDeps();
  deps.entitlements = nullptr;
  Build(deps);
  w = Post("/access/request", std::string(kValid));
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(ErrorNotice(w.body()),
            "This deployment has no access register wired to the console, so the pending count "
            "cannot be checked and nothing was recorded.");
}

TEST_F(RaiseTest, TheJSONTwinAnswersRaised) {
  ResponseRecorder w = Post("/api/workflows/access/request", std::string(kValid));
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"outcome\":\"raised\"}\n");
  // The other fields are filled in, so the unknown actor alone causes the 404, given here as an
  // error code in JSON.
  w = Post("/api/workflows/access/request",
           "actor_id=ghost&capability=x&work_id=w&justification=j");
  EXPECT_EQ(w.status(), 404);
  EXPECT_THAT(w.body(), HasSubstr("\"error\":\"not_found\""));
}

}  // namespace
}  // namespace tevu::console
