/*
 * Drives the console's work write routes with form posts and compares each answer with what the
 * request left behind. Every test builds a server over the shared fixture, posts as the operator
 * behind a bearer token, and reads back some mix of the body, the audit records sealed under
 * console/work, the ledger and the work store. Together they pin the order of a write: check the
 * form, seal the evidence, then touch the store. So a form that fails a check adds no record, a
 * move the store refuses is already sealed, and a failed seal creates no work.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/console/admin_fixture_test.h"
#include "internal/operations/ledger.h"

namespace tevu::console {
namespace {

using ::testing::HasSubstr;

// Adds a ledger kept in a real file to the admin fixture. Tests that do not read ledger entries
// build from env_.WithRoles() directly.
class WorkWorkflowTest : public AdminFixture {
 protected:
  // The ledger file lives under the inherited dir_. EXPECT_TRUE is used because gtest's ASSERT
  // macros return from the function, which a constructor does not allow.
  WorkWorkflowTest() {
    auto ledger = operations::Ledger::Open(dir_.Join("operations.jsonl"), fsutil::RealFileSystem());
    EXPECT_TRUE(ledger) << ledger.error().Message();
    ledger_ = *std::move(ledger);
  }

  // Lends the ledger to the server as a raw pointer. The fixture keeps ownership, and a server
  // held by a local in the test body is gone before the fixture is torn down.
  Deps WithLedger() {
    Deps d = env_.WithRoles();
    d.operations = ledger_.get();
    return d;
  }

  // A form that passes every check as it stands, so a test can change one field and know that
  // field caused the result. It has no assignee or deadline; both are optional and are appended
  // where needed.
  Form Create(std::string id, std::string budget = "25.5") {
    return {{"id", std::move(id)},
            {"title", "Reconcile invoices"},
            {"reason", "month end"},
            {"budget_usd", std::move(budget)}};
  }

  // Keeps the order in which Sealed returns the records, because callers match reasons by index.
  std::vector<std::string> SealedReasons() {
    std::vector<std::string> out;
    for (const journal::AuditRecord& rec : Sealed("console/work")) {
      out.push_back(rec.decision.reason);
    }
    return out;
  }

  // Declared in the derived class, so it is destroyed before the inherited dir_ that its file was
  // opened in.
  std::unique_ptr<operations::Ledger> ledger_;
};

TEST_F(WorkWorkflowTest, CreateClaimUnclaimTransition) {
  auto s = Build(WithLedger());
  ASSERT_TRUE(s);
  Form form = Create("w1");
  form.push_back({"assignee", "a1"});
  // Given with a +02:00 offset, so the answer must show it converted to UTC: 10:00 becomes 08:00Z.
  form.push_back({"deadline", "2026-03-02T10:00:00+02:00"});
  auto created = Post(*s, "/api/workflows/work", form);
  ASSERT_EQ(created.status(), 201) << created.body();
  EXPECT_THAT(created.body(), HasSubstr("{\"outcome\":\"created\",\"work\":{\"id\":\"w1\","
                                        "\"title\":\"Reconcile invoices\",\"state\":\"draft\","
                                        "\"sponsor\":\"p1\",\"assignee\":\"a1\""));
  EXPECT_THAT(created.body(), HasSubstr("\"deadline\":\"2026-03-02T08:00:00Z\""));
  EXPECT_THAT(created.body(), HasSubstr("\"revision\":1"));

  // Creation answered revision 1, which is what this move must quote. The move itself advances the
  // revision, so quoting 1 again later is stale.
  auto opened = Post(*s, "/api/workflows/work/w1/transition",
                     {{"revision", "1"}, {"state", "open"}, {"reason", "ready"}});
  ASSERT_EQ(opened.status(), 200) << opened.body();
  EXPECT_THAT(opened.body(), HasSubstr("{\"outcome\":\"transition\",\"work\":{\"id\":\"w1\""));
  EXPECT_THAT(opened.body(), HasSubstr("\"state\":\"open\""));

  // The item must be open before it can be claimed here, and the form names a1 as actor although
  // the token belongs to p1.
  auto claimed = Post(*s, "/api/workflows/work/w1/claim",
                      {{"ttl_seconds", "600"}, {"reason", "taking it"}, {"actor", "a1"}});
  ASSERT_EQ(claimed.status(), 200) << claimed.body();
  // The claim is the operator's own, whatever the form says.
  EXPECT_THAT(claimed.body(), HasSubstr("\"state\":\"claimed\",\"sponsor\":\"p1\","
                                        "\"assignee\":\"p1\""));

  auto released = Post(*s, "/api/workflows/work/w1/unclaim", {{"reason", "done"}});
  ASSERT_EQ(released.status(), 200) << released.body();
  EXPECT_THAT(released.body(), HasSubstr("{\"outcome\":\"unclaim\""));

  // A move from the first revision read: sealed, then refused by the store.
  auto stale = Post(*s, "/api/workflows/work/w1/transition",
                    {{"revision", "1"}, {"state", "completed"}, {"reason", "finished"}});
  EXPECT_EQ(stale.status(), 409);
  EXPECT_THAT(stale.body(), HasSubstr("The work operation was refused. Refresh the work before "
                                      "retrying: "));
  EXPECT_THAT(stale.body(), HasSubstr("work: revision conflict"));

  const std::vector<std::string> reasons = SealedReasons();
  // One record for each of the five posts, including the last one that ended in 409, since sealing
  // comes before the store's revision check.
  ASSERT_EQ(reasons.size(), 5u);
  EXPECT_THAT(reasons[0], HasSubstr("requested creation of governed work: month end"));
  EXPECT_THAT(reasons[1], HasSubstr("requested transition to open: ready"));
  EXPECT_THAT(reasons[2], HasSubstr("requested a lease for the verified operator: taking it"));
  EXPECT_THAT(reasons[3], HasSubstr("requested release of the verified operator's lease: done"));
  EXPECT_THAT(reasons[4], HasSubstr("requested transition to completed: finished"));
  for (const std::string& r : reasons) EXPECT_THAT(r, HasSubstr("target=w1"));

  // Only the creation reaches the ledger. The claim, the release and the transitions leave audit
  // records but no entry.
  const std::vector<operations::Entry> entries = ledger_->Recent(0, "t1");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command, "console/work.create");
  EXPECT_EQ(entries[0].outcome, "created");
  EXPECT_EQ(entries[0].actor_id, "p1");
}

// Each case changes one field of a valid form and sits on or just past a limit, so 256 passes
// where 257 fails. An ID is measured after trimming, but a budget with a leading space is refused
// rather than trimmed.
TEST_F(WorkWorkflowTest, CreateFormBounds) {
  auto s = Build(WithLedger());
  ASSERT_TRUE(s);
  const std::string kBounded = "A bounded work ID, title and reason are required.";
  const std::string kBudget = "Budget must be a finite nonnegative USD amount.";
  const std::string kDeadline = "Deadline must be a future RFC3339 timestamp.";
  struct Case {
    const char* name;
    std::string field;
    std::string value;
    int status;
    std::string message;  // empty: created
  };
  const Case cases[] = {
      {"id 257", "id", std::string(257, 'i'), 400, kBounded},
      {"id 256 trimmed", "id", " " + std::string(256, 'i') + " ", 201, ""},
      {"title 513", "title", std::string(513, 't'), 400, kBounded},
      {"title 512", "title", std::string(512, 't'), 201, ""},
      {"reason 4097", "reason", std::string(4097, 'r'), 400, kBounded},
      {"reason 4096", "reason", std::string(4096, 'r'), 201, ""},
      {"blank title", "title", "   ", 400, kBounded},
      {"budget empty", "budget_usd", "", 400, kBudget},
      {"budget NaN", "budget_usd", "NaN", 400, kBudget},
      {"budget Inf", "budget_usd", "Inf", 400, kBudget},
      {"budget negative", "budget_usd", "-1", 400, kBudget},
      {"budget spaced", "budget_usd", " 1", 400, kBudget},
      {"budget zero", "budget_usd", "0", 201, ""},
      {"deadline now", "deadline", "NOW", 400, kDeadline},
      {"deadline a second later", "deadline", "NOW+1", 201, ""},
      {"deadline not RFC 3339", "deadline", "2026-03-02", 400, kDeadline},
      {"deadline empty", "deadline", "", 201, ""},
      {"assignee unknown", "assignee", "nobody", 404,
       "The assignee is not registered in this workspace."},
  };
  // Numbers the IDs so that created items do not collide from one case to the next. The two id
  // cases overwrite the number with their own value.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Form form = Create("w" + std::to_string(++n));
    bool replaced = false;
    for (auto& [k, v] : form) {
      if (k == c.field) {
        v = c.value;
        replaced = true;
      }
    }
    // Deadline and assignee are not in the base form. Appending a field that is already there
    // would send it twice, so this happens only when the loop found nothing to replace.
    if (!replaced) form.push_back({c.field, c.value});
    // Post moves the clock one second on before the request is served.
    const base::Time now = env_.clock.Now().Add(base::Duration::kSecond);
    // Turns the placeholders into times at the moment of use, because the clock moves with each
    // post. With the clock at 10:00:00 the request is served at 10:00:01, so NOW becomes 10:00:01
    // and is refused as not in the future, while NOW+1 becomes 10:00:02 and passes.
    for (auto& [k, v] : form) {
      if (v == "NOW") v = now.Format(base::kRFC3339);
      if (v == "NOW+1") v = now.Add(base::Duration::kSecond).Format(base::kRFC3339);
    }
    const size_t sealed = Sealed("console/work").size();
    auto w = Post(*s, "/api/workflows/work", form);
    EXPECT_EQ(w.status(), c.status) << w.body().substr(0, 200);
    if (!c.message.empty()) {
      EXPECT_THAT(w.body(), HasSubstr(c.message));
      // A refused form must not add an audit record, and that includes the unknown assignee, which
      // is found by a lookup and not by a bound.
      EXPECT_EQ(Sealed("console/work").size(), sealed);
    }
  }
}

// Several cases are wrong in more than one way, and the expected message shows which check runs
// first: the item is looked up, then the reason, the action name, and last the fields of that
// action.
TEST_F(WorkWorkflowTest, ChangeFormChecksInOrder) {
  auto s = Build(env_.WithRoles());
  ASSERT_TRUE(s);
  ASSERT_EQ(Post(*s, "/api/workflows/work", Create("w1")).status(), 201);
  // Leaves w1 open at revision 2, the number the state cases quote so that only their state is at
  // fault.
  ASSERT_EQ(Post(*s, "/api/workflows/work/w1/transition",
                 {{"revision", "1"}, {"state", "open"}, {"reason", "go"}})
                .status(),
            200);
  const std::string kLease = "A claim lease must be between 1 and 86400 seconds.";
  const std::string kRevision = "The current work revision is required.";
  const std::string kState =
      "Choose an explicit supported lifecycle state. Claims require a lease.";
  struct Case {
    const char* name;
    std::string target;
    Form form;
    int status;
    std::string message;
  };
  // The first case also lacks a reason, yet expects 404, so the lookup wins. The revision 0 case
  // also has a bogus state, yet expects the revision message.
  const Case cases[] = {
      {"unknown item",
       "/api/workflows/work/nope/claim",
       {{"ttl_seconds", "1"}},
       404,
       "No matching work or claim exists in this workspace."},
      {"missing reason before action",
       "/api/workflows/work/w1/Claim",
       {},
       400,
       "A reason of at most 4096 bytes is required."},
      {"capital action",
       "/api/workflows/work/w1/Claim",
       {{"reason", "x"}},
       404,
       "Unknown work operation."},
      {"lease 0",
       "/api/workflows/work/w1/claim",
       {{"reason", "x"}, {"ttl_seconds", "0"}},
       400,
       kLease},
      {"lease 86401",
       "/api/workflows/work/w1/claim",
       {{"reason", "x"}, {"ttl_seconds", "86401"}},
       400,
       kLease},
      {"lease missing", "/api/workflows/work/w1/claim", {{"reason", "x"}}, 400, kLease},
      {"revision 0",
       "/api/workflows/work/w1/transition",
       {{"reason", "x"}, {"revision", "0"}, {"state", "bogus"}},
       400,
       kRevision},
      {"state claimed",
       "/api/workflows/work/w1/transition",
       {{"reason", "x"}, {"revision", "2"}, {"state", "claimed"}},
       400,
       kState},
      {"state draft",
       "/api/workflows/work/w1/transition",
       {{"reason", "x"}, {"revision", "2"}, {"state", "draft"}},
       400,
       kState},
      {"state Open",
       "/api/workflows/work/w1/transition",
       {{"reason", "x"}, {"revision", "2"}, {"state", "Open"}},
       400,
       kState},
  };
  // Counted after the setup posts, which seal records of their own. None of the refused changes
  // may add to it.
  const size_t sealed = Sealed("console/work").size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Post(*s, c.target, c.form);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(c.message));
  }
  EXPECT_EQ(Sealed("console/work").size(), sealed);

  // Both ends of the lease range are accepted. The release in each round puts the item back in a
  // state where the next claim can succeed.
  for (const char* ttl : {"1", "86400"}) {
    SCOPED_TRACE(ttl);
    auto w = Post(*s, "/api/workflows/work/w1/claim", {{"reason", "x"}, {"ttl_seconds", ttl}});
    EXPECT_EQ(w.status(), 200) << w.body().substr(0, 300);
    ASSERT_EQ(Post(*s, "/api/workflows/work/w1/unclaim", {{"reason", "x"}}).status(), 200);
  }
}

// Here w1 belongs to p1, the default operator, and the other tokens try to act on it or to create
// work of their own.
TEST_F(WorkWorkflowTest, RoleGate) {
  auto s = Build(env_.WithRoles());
  ASSERT_TRUE(s);
  ASSERT_EQ(Post(*s, "/api/workflows/work", Create("w1")).status(), 201);

  // A sponsor manages only what they sponsor, and is told so only after the
  // item is found.
  env_.roles.Set("t1", "p2", {types::Role::kSponsor});
  auto other = Post(*s, "/api/workflows/work/w1/unclaim", {{"reason", "x"}}, "tok-p2");
  EXPECT_EQ(other.status(), 403);
  EXPECT_THAT(other.body(),
              HasSubstr("Only the accountable sponsor or an administrator may manage this work."));
  EXPECT_EQ(Post(*s, "/api/workflows/work/none/unclaim", {{"reason", "x"}}, "tok-p2").status(),
            404);
  EXPECT_EQ(Post(*s, "/api/workflows/work", Create("w2"), "tok-p2").status(), 201);

  // An administrator who is also a sponsor acts as admin on others' work.
  env_.roles.Set("t1", "p2", {types::Role::kSponsor, types::Role::kAdmin});
  // Revision 1 still matches because the refused release above changed nothing.
  EXPECT_EQ(Post(*s, "/api/workflows/work/w1/transition",
                 {{"revision", "1"}, {"state", "open"}, {"reason", "x"}}, "tok-p2")
                .status(),
            200);

  auto auditor = Post(*s, "/api/workflows/work", Create("w3"), "tok-p3");
  EXPECT_EQ(auditor.status(), 403);
  EXPECT_THAT(auditor.body(), HasSubstr("The verified operator is refused: managing work requires "
                                        "the &#34;manager&#34; role, and this identity carries "
                                        "auditor. Nothing was recorded."));

  auto plain = Build(env_.Required());
  ASSERT_TRUE(plain);
  for (const char* target : {"/api/workflows/work", "/api/workflows/work/w1/claim"}) {
    SCOPED_TRACE(target);
    // The body is not valid percent-encoding, so a 503 rather than a complaint about the form
    // shows that the missing role source is noticed before the body is parsed.
    auto w = PostBody(*plain, target, "%zz");
    EXPECT_EQ(w.status(), 503);
    EXPECT_THAT(w.body(),
                HasSubstr("Operator roles must be configured before work changes are enabled."));
  }
}

// Two creations under one correlation ID both succeed and both reach the work store, but the
// ledger holds a single entry for that ID.
TEST_F(WorkWorkflowTest, RepeatedCorrelationIDKeepsTheFirstEntry) {
  auto s = Build(WithLedger());
  ASSERT_TRUE(s);
  for (const char* id : {"w1", "w2"}) {
    SCOPED_TRACE(id);
    env_.clock.Advance(base::Duration::kSecond);
    // Built by hand because the correlation header has to be set on the request. This path also
    // has to advance the clock itself.
    base::http::ServerRequest r = testing::FormPost("/api/workflows/work", Encode(Create(id)));
    testing::WithBearer(r, "tok-p1");
    r.header.Set("X-Correlation-ID", "corr-1");
    base::http::ResponseRecorder w;
    (*s).Handler()(w, r);
    EXPECT_EQ(w.status(), 201) << w.body();
  }
  const std::vector<operations::Entry> entries = ledger_->Recent(0, "t1");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].request_id, "corr-1");
  EXPECT_TRUE(env_.work->Get("t1", "w2"));

  // A sealing failure leaves the store untouched.
  env_.journal.Refuse(true);
  auto refused = Post(*s, "/api/workflows/work", Create("w3"));
  EXPECT_EQ(refused.status(), 500);
  EXPECT_THAT(refused.body(),
              HasSubstr("The write was refused because its evidence could not be sealed: "));
  EXPECT_FALSE(env_.work->Get("t1", "w3"));
}

}  // namespace
}  // namespace tevu::console
