/*
 * Drives a console with fake stores and a fake clock through two test routes, one a governed write
 * and one a sealed read, and checks what reaches the journal, the work store and the response.
 * Each fixture test first calls Build with the dependencies it wants, then sets roles and sends
 * requests through Serve. The journal, clock, roles and work store live in the shared environment,
 * so a test can change them between requests and inspect them afterwards. The reason text parser
 * is tested on its own, without a server.
 */
#include "internal/console/evidence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/console/console.h"
#include "internal/console/testing/console_testing.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;
using base::http::ServerRequest;
using testing::Env;
using ::testing::HasSubstr;

// Returns the inner HTML of the first error notice, or an empty string when the page has none.
// Without a closing tag the count runs past the end and substr clips it to the rest of the body.
std::string Notice(const std::string& body) {
  constexpr std::string_view kOpen = "<div class=\"notice bad\">";
  size_t at = body.find(kOpen);
  if (at == std::string::npos) return "";
  at += kOpen.size();
  return body.substr(at, body.find("</div>", at) - at);
}

// A console whose test route "POST /test/work" is a governed write: the
// sponsor gate, the seal, then the work item.
class EvidenceTest : public ::testing::Test {
 protected:
  // Has to run before Serve, because server_ is null until then. The handlers make their own peer
  // for each request, since the one declared here is gone once Build returns.
  void Build(const Deps& deps) {
    base::Result<std::unique_ptr<Server>> s = New(deps);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    server_ = std::move(*s);
    ServerTestPeer peer(*server_);
    peer.Handle("POST /test/work", [this](base::http::ResponseWriter& w, ServerRequest& r) {
      ServerTestPeer p(*server_);
      std::optional<types::Role> role =
          p.RequirePermission(w, r, "managing work", types::Role::kSponsor,
                              [](const types::Role& x) { return !types::ReadOnly(x); });
      if (!role) return;
      // Sealing stands between the permission check and Create. On false the handler leaves with
      // the error response in place, which is what lets the tests tell a refused seal from a
      // changed store.
      if (!p.RecordOperatorWrite(w, r, *role, "console/work", "create", "w-1",
                                 "requested creation of governed work: ship it; today")) {
        return;
      }
      types::Work item;
      item.work_id = "w-1";
      item.tenant_id = Operator(r).tenant_id;
      item.title = "Ship it";
      item.sponsor = Operator(r).actor_id;
      item.state = types::WorkState::kOpen;
      base::Result<types::Work> made = env_.work->Create(item);
      // A fatal assertion is allowed here because the lambda returns void; when it fails, the
      // handler ends before the 201 is written.
      ASSERT_TRUE(made.has_value()) << made.error().Message();
      w.WriteHeader(201);
    });
    peer.Handle("GET /test/read", [this](base::http::ResponseWriter& w, ServerRequest& r) {
      if (!ServerTestPeer(*server_).RecordOperatorRead(w, r, "console/evidence", "w-1",
                                                       "read the evidence")) {
        return;
      }
      w.WriteHeader(200);
    });
  }

  // Takes the request by value because the handler needs one it can modify; callers move theirs in
  // and build a new one for the next call.
  ResponseRecorder Serve(ServerRequest r) {
    ResponseRecorder w;
    server_->Handler()(w, r);
    return w;
  }

  bool WorkExists() { return env_.work->Get("t1", "w-1").has_value(); }

  Env env_;
  std::unique_ptr<Server> server_;
};

// Follows one write from the request to the sealed record: the operation becomes the capability,
// the verb the action, and the role that passed the gate ends the rule id.
TEST_F(EvidenceTest, AGovernedWriteLeavesOneGovernanceRecordBeforeTheStoreChanges) {
  Build(env_.WithRoles());
  env_.roles.Set("t1", "p1", {types::Role::kSponsor});
  ServerRequest r = testing::FormPost("/test/work", "x=1");
  testing::WithBearer(r, "tok-p1");
  r.header.Set("X-Correlation-ID", "corr-7");
  ResponseRecorder w = Serve(std::move(r));
  ASSERT_EQ(w.status(), 201) << w.body();
  EXPECT_TRUE(WorkExists());

  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  ASSERT_EQ(sealed.size(), 1u);
  const journal::AuditRecord& rec = sealed[0];
  EXPECT_EQ(rec.intent.kind, "governance");
  EXPECT_EQ(rec.intent.capability, "console/work");
  EXPECT_EQ(rec.intent.action, "create");
  EXPECT_EQ(rec.intent.actor_id, "p1");
  EXPECT_EQ(rec.intent.correlation_id, "corr-7");
  // The fake clock stands still during the request, so the nanoseconds in the intent id can be
  // compared exactly.
  EXPECT_EQ(rec.intent.intent_id,
            "operator/create/w-1/" + std::to_string(env_.clock.Now().UnixNano()));
  EXPECT_EQ(rec.policy_bundle_id, "bundle-console");
  EXPECT_TRUE(rec.decision.allowed);
  EXPECT_EQ(rec.decision.matched_rule_id, "identity/role-gate/sponsor");
  EXPECT_EQ(rec.decision.reason,
            "role=sponsor; subject=none; actor=p1; correlation=corr-7; operation=console/work; "
            "verb=create; target=w-1; outcome=permitted; note=requested creation of governed "
            "work: ship it; today");
  // The note contains "; " itself, so this also shows that a sealed text survives the trip back
  // through the parser without being cut at the separator.
  auto [target, note] = OperatorWriteReasonFields(rec.decision.reason);
  EXPECT_EQ(target, "w-1");
  EXPECT_EQ(note, "requested creation of governed work: ship it; today");
}

// A failed seal must surface as a 500 carrying the journal's own error, and the handler must stop
// before Create. The role is valid here, so the journal is the sole cause of the refusal.
TEST_F(EvidenceTest, ARefusingJournalRefusesTheWriteAndLeavesTheStoreUntouched) {
  Build(env_.WithRoles());
  env_.roles.Set("t1", "p1", {types::Role::kSponsor});
  env_.journal.Refuse(true);
  ServerRequest r = testing::FormPost("/test/work", "x=1");
  testing::WithBearer(r, "tok-p1");
  ResponseRecorder w = Serve(std::move(r));
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(Notice(w.body()),
            "The write was refused because its evidence could not be sealed: identity: seal the "
            "operator action for p1: fake journal: told to refuse the record");
  EXPECT_FALSE(WorkExists());
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
}

// With no role model both routes succeed and the journal stays empty. The read is sent as well
// because RecordOperatorRead has its own early return, ahead of the role lookup.
TEST_F(EvidenceTest, WithoutARoleModelTheWriteGoesAheadUnsealed) {
  Build(env_.Required());
  ServerRequest r = testing::FormPost("/test/work", "x=1");
  testing::WithBearer(r, "tok-p1");
  EXPECT_EQ(Serve(std::move(r)).status(), 201);
  EXPECT_TRUE(WorkExists());
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
  ServerRequest read = testing::Request("GET", "/test/read");
  testing::WithBearer(read, "tok-p1");
  EXPECT_EQ(Serve(std::move(read)).status(), 200);
}

// The value "a;b" gets through the console's header check and fails only at sealing. An auditor
// reaches that point on the read route alone, as the write route answers 403 before it tries to
// seal.
TEST_F(EvidenceTest, ACorrelationIDTheIdentitySideRefusesRefusesTheRequest) {
  Build(env_.WithRoles());
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  for (std::string_view path : {"/test/work", "/test/read"}) {
    SCOPED_TRACE(path);
    ServerRequest r =
        path == "/test/work" ? testing::FormPost(path, "x=1") : testing::Request("GET", path);
    testing::WithBearer(r, "tok-p1");
    r.header.Set("X-Correlation-ID", "a;b");
    ResponseRecorder w = Serve(std::move(r));
    if (path == "/test/work") {
      EXPECT_EQ(w.status(), 403);  // an auditor cannot write at all
      continue;
    }
    EXPECT_EQ(w.status(), 500);
    EXPECT_THAT(
        Notice(w.body()),
        ::testing::StartsWith("The page was refused because its evidence could not be sealed: "));
  }
  // An owner passes the write gate, so the same correlation id now fails at the seal and the write
  // wording appears instead of the page wording.
  env_.roles.Set("t1", "p1", {types::Role::kOwner});
  ServerRequest r = testing::FormPost("/test/work", "x=1");
  testing::WithBearer(r, "tok-p1");
  r.header.Set("X-Correlation-ID", "a;b");
  ResponseRecorder w = Serve(std::move(r));
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(Notice(w.body()),
              ::testing::StartsWith("The write was refused because its evidence could not be "
                                    "sealed: "));
  EXPECT_FALSE(WorkExists());
}

// The unknown role "overseer" comes first in the list and is skipped, so the record carries the
// auditor role.
TEST_F(EvidenceTest, AReadIsSealedUnderTheFirstRoleOfTheVocabulary) {
  Build(env_.WithRoles());
  env_.roles.Set("t1", "p1", {types::Role("overseer"), types::Role::kAuditor});
  ServerRequest r = testing::Request("GET", "/test/read");
  testing::WithBearer(r, "tok-p1");
  ASSERT_EQ(Serve(std::move(r)).status(), 200);
  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(sealed[0].intent.action, "read");
  EXPECT_EQ(sealed[0].decision.matched_rule_id, "identity/role-gate/auditor");

  // With only the unknown role left, the read goes to the identity side with a default role and is
  // refused. The count stays at 1, the record of the earlier read.
  env_.roles.Set("t1", "p1", {types::Role("overseer")});
  ServerRequest refused = testing::Request("GET", "/test/read");
  testing::WithBearer(refused, "tok-p1");
  ResponseRecorder w = Serve(std::move(refused));
  EXPECT_EQ(w.status(), 500);
  EXPECT_THAT(Notice(w.body()),
              ::testing::StartsWith("The page was refused because its evidence could not be "
                                    "sealed: "));
  EXPECT_EQ(env_.journal.Governance("t1").size(), 1u);
}

// The same person reads twice, once by session cookie and once by bearer token; only the session
// has a subject to seal, and its absence is written as "none".
TEST_F(EvidenceTest, ASessionSealsItsSubjectAndABearerTokenNone) {
  Build(env_.WithRoles());
  env_.roles.Set("t1", "p1", {types::Role::kAuditor});
  identity::Session s = env_.SessionOf("p1");
  ServerRequest r = testing::Request("GET", "/test/read");
  testing::WithSessionCookie(r, s.token);
  ASSERT_EQ(Serve(std::move(r)).status(), 200);
  ServerRequest b = testing::Request("GET", "/test/read");
  testing::WithBearer(b, "tok-p1");
  // The intent id is built from verb, target and time, so without this step both reads would carry
  // the same id.
  env_.clock.Advance(base::Duration::kSecond);
  ASSERT_EQ(Serve(std::move(b)).status(), 200);
  std::vector<journal::AuditRecord> sealed = env_.journal.Governance("t1");
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_THAT(sealed[0].decision.reason, HasSubstr("; subject=subject-p1; "));
  EXPECT_THAT(sealed[1].decision.reason, HasSubstr("; subject=none; "));
}

// Calls CorrelationID directly through the peer, without serving a request. The clock isn't
// advanced, so the fallback computed here equals the one the server builds.
TEST_F(EvidenceTest, TheCorrelationIDComesFromTheHeadersOrTheClock) {
  Build(env_.WithRoles());
  ServerTestPeer peer(*server_);
  const std::string fallback = "console-" + std::to_string(env_.clock.Now().UnixNano());
  struct Case {
    std::string name;
    std::optional<std::string> correlation;
    std::optional<std::string> request;
    std::string want;
  };
  // An absent optional means the header isn't set at all, while an empty string sets it with no
  // value; both must fall through. The 128 and 129 byte rows sit on either side of the limit. The
  // DEL row splits its literal because a hex escape would otherwise swallow the following "b" as
  // another digit.
  const Case cases[] = {
      {"abc", "abc", std::nullopt, "abc"},
      {"trimmed", "  abc \t", std::nullopt, "abc"},
      {"128 bytes", std::string(128, 'c'), "rid", std::string(128, 'c')},
      {"129 bytes falls back", std::string(129, 'c'), "rid", "rid"},
      {"a tab inside falls back", "a\tb", "rid", "rid"},
      {"a DEL inside falls back",
       "a\x7f"
       "b",
       "rid", "rid"},
      {"empty falls back", "", "rid", "rid"},
      {"both unusable", std::string(129, 'c'), "", fallback},
      {"none", std::nullopt, std::nullopt, fallback},
      {"a semicolon passes here", "a;b", std::nullopt, "a;b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerRequest r = testing::Request("GET", "/");
    if (c.correlation) r.header.Set("X-Correlation-ID", *c.correlation);
    if (c.request) r.header.Set("X-Request-ID", *c.request);
    EXPECT_EQ(peer.CorrelationID(r), c.want);
  }
}

// The shared prefix ends right after its eighth field, so each case decides what follows it: a
// note, nothing, or a field the parser doesn't know.
TEST(OperatorWriteReasonFieldsTest, ReadsTheTargetAndTheWholeNote) {
  const std::string fields =
      "role=admin; subject=s; actor=p1; correlation=c; operation=console/agents; verb=update; "
      "target=agent-3; outcome=permitted";
  struct Case {
    std::string reason;
    std::string target;
    std::string note;
  };
  // The unknown trailing field costs only the note, as all eight fields before it were in place.
  // Swapped fields fail on the first key, and the text that stops after the actor fails on
  // "correlation=" with nothing left to read; both lose the target as well.
  const Case cases[] = {
      {fields + "; note=moved; then renamed; done", "agent-3", "moved; then renamed; done"},
      {fields, "agent-3", ""},
      {fields + "; other=x", "agent-3", ""},
      {"subject=s; role=admin; actor=p1", "", ""},
      {"role=admin; subject=s; actor=p1", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto [target, note] = OperatorWriteReasonFields(c.reason);
    EXPECT_EQ(target, c.target);
    EXPECT_EQ(note, c.note);
  }
}

}  // namespace
}  // namespace tevu::console
