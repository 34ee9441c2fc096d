/*
 * Drives the access register page and the revocation route through the server's handler, with
 * fakes standing in for the journal, the clock, the roles and the register. Tests load requests
 * into the fake register, send a GET or POST as operator p1 of tenant t1, and then compare the
 * status, the notice or summary cut from the HTML, the sealed records and the revocations that
 * reached the register. A wrapper around the fake register can make a revocation fail and notes
 * how many acts were sealed before it, which is how the seal-first order is proved. Request dates
 * are offsets from a time fixed when the fixture is built, while the Get and Post helpers move the
 * clock on by a second after each call.
 */
#include "internal/console/access_pages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json/parse.h"
#include "internal/base/text/format.h"
#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using base::http::ServerRequest;
using testing::Env;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Duration kDay = base::Duration::kHour * 24;

// Gives the raw HTML between the first error notice's opening tag and the next closing div, or an
// empty string when the page has no such notice. The exact class text is matched, so a change to
// the template's markup makes these tests fail.
std::string ErrorNotice(const std::string& body) {
  constexpr std::string_view kOpen = "<div class=\"notice bad\">";
  size_t at = body.find(kOpen);
  if (at == std::string::npos) return "";
  at += kOpen.size();
  return body.substr(at, body.find("</div>", at) - at);
}

// The marker for a missing paragraph differs from an empty string, so a page without a summary
// cannot be mistaken for one whose summary is empty.
std::string Summary(const std::string& body) {
  constexpr std::string_view kOpen = "<p class=\"summary\">";
  size_t at = body.find(kOpen);
  if (at == std::string::npos) return "<absent>";
  at += kOpen.size();
  return body.substr(at, body.find("</p>", at) - at);
}

// The register's read side as the fake holds it, with revocations that can
// be told to fail and that note how many operator acts were sealed first.
class SteeredEntitlements final : public EntitlementSource {
 public:
  // Holds the journal by reference, so the journal must outlive this object.
  explicit SteeredEntitlements(testing::FakeJournal& journal) : journal_(journal) {}
  base::Result<std::vector<access::Entitlement>> Entitlements(std::string_view t,
                                                              std::string_view a) override {
    return inner.Entitlements(t, a);
  }
  // Passed straight through; a failing read is set up with FailWith on the inner fake instead.
  base::Result<std::vector<access::Request>> Requests(std::string_view t) override {
    return inner.Requests(t);
  }
  // The count is noted before the error is considered, so a revocation told to fail is noted as
  // well. An empty sealed_before_revoke therefore proves that the server never called Revoke.
  base::Result<void> Revoke(std::string_view t, std::string_view id, std::string_view by) override {
    sealed_before_revoke.push_back(journal_.Governance("t1").size());
    // The inner fake is not reached in this case, so the request stays granted and the same id can
    // be revoked again by the next case.
    if (revoke_error) return *revoke_error;
    return inner.Revoke(t, id, by);
  }

  testing::FakeEntitlements inner;
  // Stays in force for each later call until it is replaced or cleared.
  std::optional<base::Error> revoke_error;
  // One entry per call to Revoke, in call order, each the number of records sealed for t1 at that
  // moment.
  std::vector<size_t> sealed_before_revoke;

 private:
  testing::FakeJournal& journal_;
};

// The state is taken as free text, which lets a test store one the console does not know. No
// expiry or decision is set; Granted adds those.
access::Request Req(std::string id, std::string state, base::Time created) {
  access::Request r;
  r.request_id = std::move(id);
  r.tenant_id = "t1";
  r.actor_id = "a1";
  r.capability = "mail.send";
  r.state = access::State(state);
  r.created_at = created;
  r.work_id = "w1";
  return r;
}

class AccessPageTest : public ::testing::Test {
 protected:
  // now_ is read once and does not follow the clock, so dates built from it stay fixed while
  // requests advance the time.
  AccessPageTest() : ents_(env_.journal) { now_ = env_.clock.Now(); }

  // May be called again within a test to replace the server, as the tests without a register do
  // with false. The fakes keep their contents across a rebuild, but p1 is made owner again.
  void Build(bool with_register = true) {
    Deps deps = env_.WithRoles();
    if (with_register) deps.entitlements = &ents_;
    base::Result<std::unique_ptr<Server>> s = New(deps);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    env_.roles.Set("t1", "p1", {types::Role::kOwner});
  }
  void SetUp() override { Build(); }

  ResponseRecorder Get(std::string_view target) {
    ServerRequest r = testing::Request("GET", target);
    testing::WithBearer(r, "tok-p1");
    ResponseRecorder w;
    server_->Handler()(w, r);
    env_.clock.Advance(base::Duration::kSecond);  // each sealed act gets its own intent id
    return w;
  }
  ResponseRecorder Post(std::string_view target, std::string body = "") {
    ServerRequest r = testing::FormPost(target, std::move(body));
    testing::WithBearer(r, "tok-p1");
    ResponseRecorder w;
    server_->Handler()(w, r);
    env_.clock.Advance(base::Duration::kSecond);  // each sealed act gets its own intent id
    return w;
  }
  // The stored state is granted whatever the expiry. A time in the past therefore gives a lapsed
  // grant, which the console must show as expired by itself.
  access::Request Granted(std::string id, base::Time expires) {
    access::Request r = Req(std::move(id), "granted", now_.Add(-kDay));
    r.decided_by = base::List<std::string>{"p1"};
    r.decided_at = now_.Add(-kDay);
    r.expires_at = expires;
    return r;
  }
  // Counts the records of t1 whose capability equals the given name exactly, so sealed page reads
  // and sealed revocations can be counted apart.
  size_t Sealed(std::string_view operation) {
    size_t n = 0;
    for (const journal::AuditRecord& rec : env_.journal.Governance("t1")) {
      if (rec.intent.capability == operation) ++n;
    }
    return n;
  }

  Env env_;
  // Declared after env_ because it is built from env_.journal, and members are initialised in
  // declaration order.
  SteeredEntitlements ents_;
  std::unique_ptr<Server> server_;
  base::Time now_;
};

TEST_F(AccessPageTest, OneRequestInEachStateGivesTheSummary) {
  ents_.inner.AddRequest(Req("r-pending", "pending", now_));
  ents_.inner.AddRequest(Granted("r-granted", now_.Add(kDay)));
  ents_.inner.AddRequest(Req("r-denied", "denied", now_));
  ents_.inner.AddRequest(Req("r-expired", "expired", now_));
  ents_.inner.AddRequest(Req("r-revoked", "revoked", now_));
  ents_.inner.AddRequest(Req("r-returned", "returned", now_));
  ResponseRecorder w = Get("/access");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Summary(w.body()), "1 pending, 1 granted, 1 rejected, 1 expired, 1 revoked");
  EXPECT_THAT(w.body(), HasSubstr("r-returned"));  // listed, counted nowhere
  EXPECT_EQ(Sealed("console/access"), 1u);

  // Added to the same register, so the five earlier figures must stay as they were while the extra
  // part appears.
  ents_.inner.AddRequest(Req("r-odd", "suspended", now_));
  EXPECT_EQ(Summary(Get("/access").body()),
            "1 pending, 1 granted, 1 rejected, 1 expired, 1 revoked, 1 in a state this console "
            "does not recognise");
}

// The cases sit on either side of the seven-day lead: a standing grant six days from expiry is due
// and one eight days away is not. One an hour past its expiry counts as expired and is still due.
// With an open obligation and two days left, only the obligation is counted.
TEST_F(AccessPageTest, ReviewCountsTakeAnObligationOnceAndStandingGrantsInsideSevenDays) {
  struct Case {
    std::string name;
    base::Duration expires_in;
    bool standing;
    bool review_required;
    std::string summary;
  } cases[] = {
      {"due in 6 days", kDay * 6, true, false,
       "0 pending, 1 granted, 0 rejected, 0 expired, 0 revoked; 1 standing grant(s) due for "
       "review"},
      {"due in 8 days", kDay * 8, true, false,
       "0 pending, 1 granted, 0 rejected, 0 expired, 0 revoked"},
      {"past its expiry", -base::Duration::kHour, true, false,
       "0 pending, 0 granted, 0 rejected, 1 expired, 0 revoked; 1 standing grant(s) due for "
       "review"},
      {"obligation on a standing grant near expiry", kDay * 2, true, true,
       "0 pending, 1 granted, 0 rejected, 0 expired, 0 revoked; 1 post-hoc review "
       "obligation(s) OPEN"},
  };
  // Each case has its own environment, so requests do not pile up from one case to the next. The
  // dates come from the fixture's now_ while the server reads the new environment's clock, so the
  // two clocks must start at the same time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Env env;
    SteeredEntitlements ents(env.journal);
    access::Request r = Granted("r1", now_.Add(c.expires_in));
    if (c.standing) r.duration = types::AccessDuration::kStanding;
    r.review_required = c.review_required;
    ents.inner.AddRequest(r);
    Deps deps = env.WithRoles();
    deps.entitlements = &ents;
    auto s = New(deps);
    ASSERT_TRUE(s.has_value());
    env.roles.Set("t1", "p1", {types::Role::kOwner});
    ServerRequest req = testing::Request("GET", "/access");
    testing::WithBearer(req, "tok-p1");
    ResponseRecorder w;
    (*s)->Handler()(w, req);
    EXPECT_EQ(Summary(w.body()), c.summary);
  }
}

// The requests are added in neither expected order, so a page that kept insertion order would
// fail.
TEST_F(AccessPageTest, RowsAreNewestFirstWithTiesByRequestID) {
  ents_.inner.AddRequest(Req("r-b", "pending", now_));
  ents_.inner.AddRequest(Req("r-old", "pending", now_.Add(-kDay)));
  ents_.inner.AddRequest(Req("r-a", "pending", now_));
  const std::string body = Get("/access").body();
  const size_t a = body.find(">r-a<"), b = body.find(">r-b<"), old = body.find(">r-old<");
  // Checking the last id is enough: npos is the largest size_t, so if either of the other ids were
  // missing one of the comparisons below would fail.
  ASSERT_NE(old, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, old);
}

// Three situations in turn: a register that cannot be read, a journal that refuses to seal, and no
// register at all. Each is undone before the next, so that every answer has one cause.
TEST_F(AccessPageTest, PageStatesAbsenceAndRefusesWhatCannotBeRead) {
  ents_.inner.FailWith(base::Error::New("disk gone"));
  ResponseRecorder w = Get("/access");
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(ErrorNotice(w.body()), "The access register could not be read: disk gone");

  ents_.inner.FailWith(std::nullopt);
  env_.journal.Refuse(true);
  w = Get("/access");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(ErrorNotice(w.body()), HasSubstr("evidence could not be sealed"));
  // The register is readable again here, so the missing summary shows that a read which cannot be
  // sealed discloses nothing.
  EXPECT_THAT(w.body(), Not(HasSubstr("class=\"summary\"")));

  env_.journal.Refuse(false);
  Build(false);
  w = Get("/access?outcome=revoked");
  EXPECT_EQ(w.status(), 200);
  EXPECT_THAT(w.body(), HasSubstr("no access register wired"));
  // The notice depends on the query alone, so it appears even with no register wired.
  EXPECT_THAT(w.body(), HasSubstr("The entitlement is revoked, attributed to the operator"));
}

TEST_F(AccessPageTest, RevokeSealsFirstThenEndsTheEntitlement) {
  ents_.inner.AddRequest(Granted("r1", now_.Add(kDay)));
  ResponseRecorder w = Post("/access/r1/revoke");
  ASSERT_EQ(w.status(), 303) << w.body();
  EXPECT_EQ(w.header().Get("Location"), "/access?outcome=revoked");
  ASSERT_EQ(ents_.inner.Revocations().size(), 1u);
  EXPECT_EQ(ents_.inner.Revocations()[0],
            std::make_tuple(std::string("t1"), std::string("r1"), std::string("p1")));
  // Exactly one record existed when Revoke was called, which shows that the seal came first; the
  // final count of records could not show that.
  ASSERT_EQ(ents_.sealed_before_revoke, std::vector<size_t>{1});
  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].intent.capability, "console/entitlement");
  EXPECT_THAT(sealed[0].decision.reason,
              HasSubstr("revoked the live entitlement of access request r1 for actor a1"));
}

// The lapsed grant is stored as granted, so its 409 comes from the derived state. No page is read
// in this test, so the journal must be completely empty and not merely free of revocations.
TEST_F(AccessPageTest, RevokeRefusalsBeforeSealing) {
  ents_.inner.AddRequest(Granted("r-lapsed", now_.Add(-base::Duration::kMinute)));
  ents_.inner.AddRequest(Req("r-pending", "pending", now_));
  struct Case {
    std::string id;
    int status;
    std::string message;
  } cases[] = {
      {"missing", 404,
       "No access request with id missing exists in this tenant, so there is no entitlement to "
       "revoke. Nothing was revoked."},
      {"r-lapsed", 409,
       "That request is expired, so it has no live entitlement to revoke. Nothing was revoked."},
      {"r-pending", 409,
       "That request is pending, so it has no live entitlement to revoke. Nothing was revoked."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ResponseRecorder w = Post("/access/" + c.id + "/revoke");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(ErrorNotice(w.body()), c.message);
  }
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
  EXPECT_TRUE(ents_.inner.Revocations().empty());

  // An owner gets 409 for this same request, so the 403 shows that the role is checked before the
  // request's state.
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  EXPECT_EQ(Post("/access/r-pending/revoke").status(), 403);
}

// Covers errors the register returns after the act is sealed. Some are wrapped with extra text and
// one is bare, so the handler has to recognise the error's kind and not its message.
TEST_F(AccessPageTest, RevokeRegisterErrorsKeepTheEvidence) {
  ents_.inner.AddRequest(Granted("r1", now_.Add(kDay)));
  struct Case {
    base::Error err;
    int status;
    std::string message;
  } cases[] = {
      {base::text::Errorf("%w: gone", access::ErrNotFound()), 404,
       "No access request with id r1 exists in this tenant, so there is no entitlement to "
       "revoke. Nothing was revoked."},
      {base::text::Errorf("%w: late", access::ErrNotDecided()), 409,
       "The register refused the revocation because that request has no entitlement to end. "
       "Nothing was revoked: access: access request has no entitlement to revoke: late"},
      {access::ErrNotPending(), 409,
       "The register refused the revocation because that request has no entitlement to end. "
       "Nothing was revoked: access: access request is not pending"},
      {base::text::Errorf("%w: blank", access::ErrInvalid()), 400,
       "The register refused the revocation. Nothing was revoked: access: invalid access "
       "request: blank"},
      {base::Error::New("disk full"), 500,
       "The revocation could not be recorded, so nothing was revoked and the entitlement is "
       "unchanged: disk full"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ents_.revoke_error = c.err;
    ResponseRecorder w = Post("/access/r1/revoke");
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(ErrorNotice(w.body()), c.message);
    // Each failed attempt adds one record: the count goes from 1 to 5 over the five cases, since
    // evidence already sealed is not withdrawn.
    EXPECT_EQ(Sealed("console/entitlement"), ++n);
  }
}

TEST_F(AccessPageTest, ARefusingJournalRevokesNothing) {
  ents_.inner.AddRequest(Granted("r1", now_.Add(kDay)));
  env_.journal.Refuse(true);
  ResponseRecorder w = Post("/access/r1/revoke");
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(ErrorNotice(w.body()),
              HasSubstr("The write was refused because its evidence could not be sealed: "));
  // Empty here means that Revoke was not even attempted, which the inner fake's empty list alone
  // would not prove.
  EXPECT_TRUE(ents_.sealed_before_revoke.empty());
  EXPECT_TRUE(ents_.inner.Revocations().empty());
}

TEST_F(AccessPageTest, RevokeWithoutARegisterAnswers503) {
  Build(false);
  ResponseRecorder w = Post("/access/r1/revoke");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(ErrorNotice(w.body()),
            "This deployment has no access register wired to the console, so no entitlement can "
            "be revoked here. Nothing was revoked.");
}

// The same handler reached by the workflow path: the redirect becomes a 200 with the outcome, and
// the error page becomes a JSON document with an error code.
TEST_F(AccessPageTest, TheJSONTwinAnswersTheOutcomeAndJSONErrors) {
  ents_.inner.AddRequest(Granted("r1", now_.Add(kDay)));
  ResponseRecorder w = Post("/api/workflows/access/r1/revoke");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), "{\"outcome\":\"revoked\"}\n");
  w = Post("/api/workflows/access/nope/revoke");
  EXPECT_EQ(w.status(), 404);
  base::Result<base::json::Value> doc = base::json::ParseOne(w.body());
  ASSERT_TRUE(doc.has_value()) << w.body();
  EXPECT_EQ(doc->Find("error")->string_value(), "not_found");
}

}  // namespace
}  // namespace tevu::console
