// The three access-request routes on a loopback server, driven by a real
// HTTP client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/http/client.h"
#include "internal/base/http/curl_transport.h"
#include "internal/base/http/recorder.h"
#include "internal/base/http/server.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/gateway/access_fixture_test.h"
#include "internal/gateway/access_request.h"
#include "internal/gateway/gateway.h"

namespace tevu::gateway {
namespace {

namespace http = base::http;
using base::Duration;
using base::Result;
using base::text::Sprintf;
using testing::AccessEnv;
using testing::CrmBody;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One HTTP answer copied out of the client's response, so a test can look at it after the exchange
// is over. The defaults matter: Call returns an empty Reply when the exchange fails, and its
// status 0 matches no status a test expects.
struct Reply {
  int status = 0;
  std::string content_type;
  std::string body;
};

// Encodes through the JSON codec of AccessRequestBody, so the body carries the keys that codec
// names. A failure is recorded with EXPECT and gives "", since the fatal ASSERT macros cannot be
// used in a function that returns a value.
std::string Json(const AccessRequestBody& b) {
  Result<std::string> s = base::json::Encode(b);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *s : "";
}

// The reason of a failure answer.
std::string ReasonOf(const Reply& r) {
  // A body that does not decode as a reason comes back inside a marker text, so the comparison
  // with the expected reason fails and prints what the server really sent.
  Result<AccessReason> a = base::json::Decode<AccessReason>(r.body);
  return a ? a->reason : "<not a reason: " + r.body + ">";
}

// Tests adjust fx_ first and then call Serve, because the gateway is built from fx_ at that
// moment; a test that changes the deps later calls Serve again. Some helpers go over HTTP (Call,
// Raise, Raised) and others straight to the fixture's register and broker (Decide, Mint, Live),
// which lets a test compare an answer with the stored state.
class AccessRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<http::CurlTransport>> t = http::CurlTransport::New({});
    ASSERT_TRUE(t) << t.error().Message();
    transport_ = *std::move(t);
    // The client is built on the transport object itself, so the transport has to be created first
    // and must outlive it.
    client_ = std::make_unique<http::Client>(*transport_);
  }
  // GoogleTest runs this after a failed ASSERT in the test body too, so the server is stopped
  // however the test ended.
  void TearDown() override { Stop(); }

  // Serves a gateway built from the fixture's deps.
  void Serve() {
    // Ending the previous server first makes Serve repeatable within one test;
    // MissingRegistersAndAuthenticator calls it three times with different deps.
    Stop();
    gw_ = fx_.Build();
    ASSERT_NE(gw_, nullptr);
    Result<std::unique_ptr<http::Server>> s = http::Server::New(gw_->Handler(), {});
    ASSERT_TRUE(s) << s.error().Message();
    server_ = *std::move(s);
    ASSERT_TRUE(server_->Start());
  }

  void Stop() {
    // The server goes before the gateway because it serves the handler taken from gw_. With
    // nothing running this does nothing, so Serve can call it before the first server exists and
    // TearDown after a test that never served.
    if (server_) server_->Stop();
    server_.reset();
    gw_.reset();
  }

  // Sends one request to the running server, so Serve must have succeeded before. An empty actor
  // leaves the Authorization header out, which is how the case tables express a caller without a
  // token.
  Reply Call(std::string_view method, std::string_view path, std::string body,
             std::string_view actor = "a1") {
    Result<http::Request> req = http::NewRequest(method, server_->Url(path), std::move(body));
    EXPECT_TRUE(req) << req.error().Message();
    if (!req) return {};
    if (!actor.empty()) req->header.Set("Authorization", "Bearer " + fx_.Token(actor));
    // The deadline turns a route that never answers into a failed test instead of one that hangs.
    req->deadline = http::Deadline(Duration::kSecond * 20);
    Result<http::Response> resp = client_->Do(*req);
    EXPECT_TRUE(resp) << resp.error().Message();
    if (!resp) return {};
    // The read is bounded at 1 << 20, or 1,048,576 bytes. If it fails, the failure is recorded and
    // the Reply still carries the status and content type, with an empty body.
    Result<std::string> text = http::ReadAll(*resp->body, 1 << 20);
    EXPECT_TRUE(text);
    return Reply{resp->status, resp->header.Get("Content-Type"), text ? *text : ""};
  }

  Reply Raise(const AccessRequestBody& b, std::string_view actor = "a1") {
    return Call("POST", "/v1/access-requests", Json(b), actor);
  }

  // Raises CrmBody as a1 and answers the new request id.
  std::string Raised() {
    // A status other than 201 is recorded but does not end the test here; if the answer does not
    // decode either, the caller goes on with an empty id.
    Reply r = Raise(CrmBody());
    EXPECT_EQ(r.status, 201) << r.body;
    Result<AccessRequestResponse> v = base::json::Decode<AccessRequestResponse>(r.body);
    EXPECT_TRUE(v);
    return v ? v->request_id : "";
  }

  // Grants (or denies) the request through its approval, as a person does.
  void Decide(const std::string& id, bool grant) {
    // A decision is addressed to the approval and not to the request, so the stored record is read
    // first to learn its approval_id.
    Result<access::Request> r = fx_.access->Get("t1", id);
    ASSERT_TRUE(r);
    auto applied = fx_.access->ApplyDecision("t1", r->approval_id, grant, "p1",
                                             grant ? "ok" : "not needed", fx_.env.clock.Now());
    ASSERT_TRUE(applied) << applied.error().Message();
    // Success alone is not enough for this helper: the second half of the result must be true as
    // well, or the test stops using it as a decided request.
    ASSERT_TRUE(applied->second);
  }

  // A live grant of `actor` at the broker.
  std::string Mint(std::string actor) {
    types::Grant g;
    // The running number keeps ids apart when one actor gets several grants: minting for a1, a2
    // and a1 again gives "gr_a1_1", "gr_a2_2" and "gr_a1_3".
    g.grant_id = "gr_" + actor + "_" + std::to_string(++minted_);
    g.actor_id = actor;
    g.tenant_id = "t1";
    g.capability = "crm";
    g.issued_at = fx_.env.clock.Now();
    // Ten minutes on the fixture's clock. The tests that mint never advance that clock, so a grant
    // that is no longer live was ended by a revocation and not by time.
    g.expires_at = fx_.env.clock.Now().Add(Duration::kMinute * 10);
    Result<types::Grant> m = fx_.env.broker->Mint(g);
    EXPECT_TRUE(m) << m.error().Message();
    return g.grant_id;
  }

  bool Live(const std::string& grant_id) const {
    return fx_.env.broker->Lookup("t1", grant_id).has_value();
  }

  // The reasons of the revocations recorded so far.
  std::vector<std::string> RevocationReasons() const {
    // The broker's order is kept, because callers compare the list with ElementsAre or take its
    // last entry as the newest.
    std::vector<std::string> out;
    for (const credentials::Revocation& r : fx_.env.broker->Revocations()) out.push_back(r.reason);
    return out;
  }

  // Members are destroyed in reverse order of declaration, so client_ goes before transport_,
  // server_ before gw_, and fx_, from which the gateway is built, goes last. Keep that order when
  // adding members.
  AccessEnv fx_;
  std::shared_ptr<Gateway> gw_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<http::CurlTransport> transport_;
  std::unique_ptr<http::Client> client_;
  int minted_ = 0;
};

TEST_F(AccessRoutesTest, RaiseAnswers201WithExactlyFiveKeys) {
  Serve();
  Reply r = Raise(CrmBody());
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  Result<AccessRequestResponse> v = base::json::Decode<AccessRequestResponse>(r.body);
  ASSERT_TRUE(v);
  EXPECT_THAT(v->request_id, StartsWith("acc_"));
  // The body is compared byte for byte, key order and closing newline included, so an added key
  // fails here. The duration is "" in this answer, while ReadAnswersTheWholeRequest expects
  // "just_in_time" for a request raised from the same body.
  EXPECT_EQ(r.body, Sprintf(R"({"request_id":"%s","state":"pending","needed":{"required":1,)"
                            R"("humans":1,"policy":"single-human"},"duration":"","reviewed":false})"
                            "\n",
                            v->request_id));

  // The approval the request waits on is bound to it.
  Result<access::Request> stored = fx_.access->Get("t1", v->request_id);
  ASSERT_TRUE(stored);
  Result<types::Approval> a = fx_.approvals->Get("t1", stored->approval_id);
  ASSERT_TRUE(a);
  // Both links are checked: intent_id names the request by its id, and payload_hash is the digest
  // of the record as stored, so a change to what is digested after the approval was opened would
  // show up here.
  EXPECT_EQ(a->intent_id, "access:" + v->request_id);
  EXPECT_EQ(a->payload_hash, access::ShownDigest(*stored));
}

TEST_F(AccessRoutesTest, RaiseShowsTheQuorumOfTheCataloguePolicy) {
  const std::string kPolicy = "ap_00000000000000aa";
  // Adding the policy to the set is what separates this test from the 503 case in RaiseRefusals,
  // where the catalogue names a policy id that was not added.
  ASSERT_TRUE(fx_.policies->Add(kPolicy, testing::TwoPersons()));
  fx_.UseCatalogue({{.tenant_id = "t1",
                     .capability_id = "crm",
                     .version = "1.0.0",
                     .requestable = true,
                     .approval_policy = kPolicy}});
  Serve();
  Reply r = Raise(CrmBody());
  ASSERT_EQ(r.status, 201) << r.body;
  // Two persons are now required instead of the one in the default "single-human" answer, and the
  // policy shown is the id from the catalogue entry.
  EXPECT_THAT(r.body,
              HasSubstr(R"("needed":{"required":2,"humans":2,"policy":")" + kPolicy + R"("})"));
}

TEST_F(AccessRoutesTest, RaiseRefusals) {
  // This id is put on the "tickets" entry but not added to fx_.policies, which is what the 503
  // case needs.
  const std::string kPolicy = "ap_00000000000000bb";
  fx_.UseCatalogue({
      {.tenant_id = "t1", .capability_id = "crm", .version = "1.0.0", .requestable = true},
      {.tenant_id = "t1",
       .capability_id = "tickets",
       .version = "1.0.0",
       .requestable = true,
       .approval_policy = kPolicy},
      {.tenant_id = "t1",
       .capability_id = "report",
       .version = "2.0.0",
       .requestable = true,
       .hops = 2},
  });
  Serve();
  // Each variant starts from CrmBody and changes what it needs to reach one particular refusal.
  // That is why two_hops also names "invoke" as its action: a verb the capability does not declare
  // would be refused with 400 before the hop rule could answer 403.
  AccessRequestBody no_why = CrmBody();
  no_why.justification = "";
  AccessRequestBody unlisted = CrmBody();
  unlisted.capability = "gone";
  AccessRequestBody unheld = CrmBody();
  unheld.capability = "tickets";
  unheld.tier = base::json::Raw{"3"};
  AccessRequestBody two_hops = CrmBody();
  two_hops.capability = "report";
  two_hops.actions = base::List<std::string>{"invoke"};
  AccessRequestBody negative = CrmBody();  // the register refuses a negative ttl
  negative.duration = "standing";
  // With any other duration BoundedTTL would refuse -1 during planning. StandingReviewTTL turns
  // down only a ttl above zero, so a standing request carries -1 on to the register, whose own
  // refusal is the one expected below.
  negative.ttl_seconds = -1;
  AccessRequestBody workless = CrmBody();  // an approval needs a work item
  // The missing work item is noticed when the approval is opened, not in planning, so the expected
  // status is 503 and the text is the approval register's.
  workless.work_id = "";

  struct Case {
    std::string name;
    std::string body;
    std::string actor;
    int status;
    std::string reason;  // a prefix
  };
  // All cases run against the same server and are expected to be refused, so their order does not
  // matter. The unknown key "ttl" shows that the decoder is strict: a misspelt ttl_seconds is
  // refused instead of being dropped.
  const std::vector<Case> cases = {
      {"no token", Json(CrmBody()), "", 401,
       "unauthenticated: present a bearer token in Authorization or X-TEVU-Token"},
      {"a key the body does not have", R"({"capability":"crm","ttl":60})", "a1", 400,
       "request body is not a valid access request: json: unknown field \"ttl\""},
      {"not JSON", "{", "a1", 400, "request body is not a valid access request: "},
      {"a planning violation", Json(no_why), "a1", 400, "justification is required;"},
      {"not on the catalogue", Json(unlisted), "a1", 400, "capability \"gone\" is not registered"},
      {"a policy this deployment does not hold", Json(unheld), "a1", 503,
       "the catalogue registration for capability \"tickets\" names approval policy"},
      {"two hops and no skip-level person", Json(two_hops), "a4", 403,
       "capability \"report\" is registered with two-hop approval"},
      {"the register refuses the record", Json(negative), "a1", 400,
       "access: invalid access request: request "},
      {"the approval register refuses", Json(workless), "a1", 503, "approval: invalid approval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("POST", "/v1/access-requests", c.body, c.actor);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    // A prefix is compared because several of these reasons go on with generated ids or longer
    // explanations.
    EXPECT_THAT(ReasonOf(r), StartsWith(c.reason));
  }
}

TEST_F(AccessRoutesTest, HeldAuthorityIsRefusedWith409) {
  types::Scope scope;
  scope.capability = "crm";
  // R2 is the tier CrmBody asks for, and a scope whose max_tier equals the requested tier covers
  // it. The scope names no actions, resources or data classes, and HeldCovers reads an empty list
  // as no restriction.
  scope.max_tier = types::RiskTier::kR2;
  ASSERT_TRUE(fx_.env.directory->UpsertActor(directory::testing::SponsoredAgent("a3", "p1"),
                                             std::vector<types::Scope>{scope}));
  Serve();
  Reply r = Raise(CrmBody(), "a3");
  EXPECT_EQ(r.status, 409);
  EXPECT_THAT(ReasonOf(r), StartsWith("actor \"a3\" already holds capability \"crm\""));
}

TEST_F(AccessRoutesTest, AnOversizedBodyIsRefusedBeforePlanning) {
  Serve();
  std::string body = Json(CrmBody());
  // The padding is trailing spaces, which JSON allows, so the size is the one thing wrong with
  // this body. It is one byte over the bound.
  body.resize(kMaxAccessBodyBytes + 1, ' ');
  Reply r = Call("POST", "/v1/access-requests", body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(ReasonOf(r),
            "request body is not a valid access request: http: request body too large");
  fx_.ExpectNothingWritten();

  // The same body at exactly the bound is read and raised.
  body.resize(kMaxAccessBodyBytes);
  // Shrinking the string drops one padding space and leaves the JSON intact. Refused at the bound
  // plus one and raised at the bound, the pair pins the limit as inclusive.
  EXPECT_EQ(Call("POST", "/v1/access-requests", body).status, 201);
}

TEST_F(AccessRoutesTest, MissingRegistersAndAuthenticator) {
  // First of three builds, each with something else missing. Without the access register all three
  // routes give a reason of their own, since each one names what it cannot do.
  fx_.env.deps.access = nullptr;
  Serve();
  EXPECT_EQ(ReasonOf(Raise(CrmBody())),
            "this deployment has no access-request record wired, so no request can be raised");
  Reply get = Call("GET", "/v1/access-requests/acc_1", "");
  EXPECT_EQ(get.status, 503);
  EXPECT_EQ(ReasonOf(get), "this deployment has no access-request record wired");
  Reply revoke = Call("POST", "/v1/access-requests/acc_1/revoke", "", "p1");
  EXPECT_EQ(revoke.status, 503);
  EXPECT_EQ(ReasonOf(revoke),
            "this deployment has no access-request record wired, so there is no entitlement to "
            "revoke");

  // The access register is put back before the approvals are taken away, so the 503 below can come
  // only from the missing approval record.
  fx_.env.deps.access = fx_.access;
  fx_.env.deps.approvals = nullptr;
  Serve();
  Reply raise = Raise(CrmBody());
  EXPECT_EQ(raise.status, 503);
  EXPECT_EQ(ReasonOf(raise),
            "this deployment has no approval record wired, so an access request cannot be "
            "routed to a person");

  // The approvals are still missing at this point, yet the raise is expected to answer 401. That
  // fixes the order: the caller is resolved before the registers are looked at.
  fx_.env.deps.auth = nullptr;
  Serve();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/access-requests"},
           {"GET", "/v1/access-requests/acc_1"},
           {"POST", "/v1/access-requests/acc_1/revoke"}}) {
    SCOPED_TRACE(method + " " + path);
    Reply r = Call(method, path, "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(ReasonOf(r),
              "this gateway was built without an authenticator, so the caller a scoped read "
              "belongs to cannot be resolved");
  }
}

TEST_F(AccessRoutesTest, ReadAnswersTheWholeRequest) {
  Serve();
  const std::string id = Raised();
  Result<access::Request> stored = fx_.access->Get("t1", id);
  ASSERT_TRUE(stored);
  const std::string apr = stored->approval_id;

  Reply r = Call("GET", "/v1/access-requests/" + id, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
  // Pins the key order and shows which keys a pending request leaves out: decided_by, decided_at,
  // expires_at and reason are absent until there is a decision.
  EXPECT_EQ(r.body,
            Sprintf(R"({"request_id":"%s","state":"pending",)"
                    R"("needed":{"required":1,"humans":1,"policy":"single-human"},)"
                    R"("tenant_id":"t1","actor_id":"a1","capability":"crm","actions":["write"],)"
                    R"("resource_id":"crm-db","data_class":"internal","tier":"R2",)"
                    R"("ttl_seconds":3600,"work_id":"w1",)"
                    R"("justification":"quarterly clean-up of stale accounts",)"
                    R"("duration":"just_in_time","reviewed":false,"approval_id":"%s",)"
                    R"("approvals":[{"approval_id":"%s","state":"pending"}],)"
                    R"("created_at":"2026-01-15T12:00:00Z"})"
                    "\n",
                    id, apr, apr));

  // Granted and then past its expiry it reads expired; the record is unchanged.
  fx_.env.clock.Advance(Duration::kMinute * 5);
  // Decided at 12:05, five minutes after the request was made. With ttl_seconds 3600 the expiry is
  // 13:05, so the time to live counts from the decision and not from created_at, which would give
  // 13:00.
  Decide(id, true);
  Reply granted = Call("GET", "/v1/access-requests/" + id, "");
  EXPECT_THAT(granted.body, HasSubstr(R"("state":"granted")"));
  EXPECT_THAT(
      granted.body,
      HasSubstr(R"("decided_by":["p1"],"decided_at":"2026-01-15T12:05:00Z",)"
                R"("expires_at":"2026-01-15T13:05:00Z","created_at":"2026-01-15T12:00:00Z",)"
                R"("reason":"ok"})"));
  // One hour on from 12:05 is exactly 13:05, so the expiry instant itself already reads as
  // expired.
  fx_.env.clock.Advance(Duration::kHour);
  Reply expired = Call("GET", "/v1/access-requests/" + id, "");
  EXPECT_THAT(expired.body, HasSubstr(R"("state":"expired")"));
  // The register still says granted: "expired" is worked out from the clock when the request is
  // read. Code that reads the stored state directly has to compare the expiry itself.
  EXPECT_EQ(fx_.access->Get("t1", id)->state, access::State::kGranted);
}

TEST_F(AccessRoutesTest, ReadRefusals) {
  Serve();
  const std::string id = Raised();
  struct Case {
    std::string name;
    std::string path;
    std::string actor;
    int status;
    std::string reason;  // empty: answered with the request
  };
  // The path segment "%20" decodes to a single space, so that case reaches the handler with an id
  // that is blank but not missing. Unlike the raise table, the reasons here are compared in full.
  const std::vector<Case> cases = {
      {"its own actor", "/v1/access-requests/" + id, "a1", 200, ""},
      {"another agent", "/v1/access-requests/" + id, "a2", 403,
       Sprintf("access request %s belongs to actor \"a1\"; only that actor or a registered "
               "operator may read it",
               id)},
      {"a registered person", "/v1/access-requests/" + id, "p3", 200, ""},
      {"an unknown id", "/v1/access-requests/acc_nope", "a1", 404,
       "no access request \"acc_nope\" in tenant \"t1\""},
      {"a blank id", "/v1/access-requests/%20", "a1", 404, "an access request id is required"},
      {"no token", "/v1/access-requests/" + id, "", 401,
       "unauthenticated: present a bearer token in Authorization or X-TEVU-Token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("GET", c.path, "", c.actor);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.reason.empty()) {
      EXPECT_THAT(r.body, HasSubstr(R"("request_id":")" + id));
    } else {
      EXPECT_EQ(ReasonOf(r), c.reason);
    }
  }
}

TEST_F(AccessRoutesTest, RevokeEndsTheRequestAndTheActorsGrants) {
  Serve();
  const std::string id = Raised();
  // One grant for the request's actor and one for an unrelated agent, so the test sees both that
  // the revocation reaches the first and that it stops there.
  const std::string grant = Mint("a1");
  const std::string other = Mint("a2");

  Reply r = Call("POST", "/v1/access-requests/" + id + "/revoke", "", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("state":"revoked")"));
  EXPECT_FALSE(Live(grant));
  EXPECT_TRUE(Live(other));
  // An empty body is accepted as a revocation without a reason, and the recorded text then ends
  // after the operator's name. ElementsAre with one entry also proves that a2's grant got no
  // revocation.
  EXPECT_THAT(RevocationReasons(),
              ::testing::ElementsAre(Sprintf("access request %s was revoked by p1", id)));
  Result<access::Request> stored = fx_.access->Get("t1", id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->revoked_by, "p1");

  // A second revocation answers the revoked record and ends new grants too.
  const std::string later = Mint("a1");
  // The grant in `later` was minted after the request was revoked, so it can only be ended if the
  // second call goes through the actor's grants again. This time a reason is given and is appended
  // after a colon.
  Reply again =
      Call("POST", "/v1/access-requests/" + id + "/revoke", R"({"reason":"twice"})", "p1");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_THAT(again.body, HasSubstr(R"("state":"revoked")"));
  EXPECT_FALSE(Live(later));
  EXPECT_EQ(RevocationReasons().back(), Sprintf("access request %s was revoked by p1: twice", id));
}

TEST_F(AccessRoutesTest, RevokingATeamRequestEndsEveryMembersGrants) {
  fx_.AddTeam();
  Serve();
  AccessRequestBody body = CrmBody();
  body.team_id = "tm";
  Reply raised = Raise(body);
  ASSERT_EQ(raised.status, 201) << raised.body;
  const std::string id = base::json::Decode<AccessRequestResponse>(raised.body)->request_id;
  // Here a1 and a2 belong to team "tm" and a3 does not. The request was raised by a1, so the end
  // of a2's grant shows that the revocation follows the team and not just the actor.
  const std::string lead = Mint("a1");
  const std::string member = Mint("a2");
  const std::string outsider = Mint("a3");

  Reply r =
      Call("POST", "/v1/access-requests/" + id + "/revoke", R"({"reason":"team done"})", "p1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Live(lead));
  EXPECT_FALSE(Live(member));
  EXPECT_TRUE(Live(outsider));
  const std::string reason = Sprintf("access request %s was revoked by p1: team done", id);
  // Two entries with the same text, for the two members' grants; a third would mean that a3 had
  // been touched.
  EXPECT_THAT(RevocationReasons(), ::testing::ElementsAre(reason, reason));
}

TEST_F(AccessRoutesTest, RevokeRefusals) {
  Serve();
  const std::string pending = Raised();
  // Raising the same body twice gives two separate requests. One is denied and the other stays
  // pending, because the refusals need both states.
  const std::string denied = Raised();
  Decide(denied, false);
  // A live grant of the request's actor, checked after the loop: a refusal that ended grants
  // before it answered would be noticed there.
  const std::string grant = Mint("a1");
  struct Case {
    std::string name;
    std::string id;
    std::string body;
    std::string actor;
    int status;
    std::string reason;  // a prefix
  };
  // The first case uses a1, who may read this request but not revoke it. The two body cases use
  // p1, who is allowed to revoke, so their 400 comes from the body and not from the caller.
  const std::vector<Case> cases = {
      {"an agent, even its own actor", pending, "", "a1", 403,
       Sprintf("revoking access request %s ends another principal's entitlement; only a "
               "registered operator in tenant \"t1\" may do it",
               pending)},
      {"a key other than reason", pending, R"({"why":"x"})", "p1", 400,
       "request body is not a valid revocation: json: unknown field \"why\""},
      {"a body that is not JSON", pending, "nope", "p1", 400,
       "request body is not a valid revocation: "},
      {"a denied request", denied, "", "p1", 409,
       "access: access request has no entitlement to revoke: request "},
      {"an unknown request", "acc_nope", "", "p1", 404, "access: access request not found"},
      {"a blank id", "%20", "", "p1", 404, "an access request id is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call("POST", "/v1/access-requests/" + c.id + "/revoke", c.body, c.actor);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_THAT(ReasonOf(r), StartsWith(c.reason));
  }
  // No refusal revoked anything.
  EXPECT_TRUE(Live(grant));
  EXPECT_EQ(fx_.access->Get("t1", pending)->state, access::State::kPending);
}

TEST_F(AccessRoutesTest, AGrantedRequestPastItsExpiryIsStillRevoked) {
  Serve();
  const std::string id = Raised();
  Decide(id, true);
  // Granted at 12:00 for 3600 seconds, the request ended at 13:00 and the clock now says 14:00. It
  // would read as expired, but the stored state is still granted, and that can be revoked.
  fx_.env.clock.Advance(Duration::kHour * 2);
  Reply r = Call("POST", "/v1/access-requests/" + id + "/revoke", "", "p1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("state":"revoked")"));
}

// --- the answer document

TEST_F(AccessRoutesTest, ViewWithoutApprovalsShowsTheDefaultQuorum) {
  // Calls the view directly on a built gateway, with no server and no stored record. With no
  // policy set at all, the quorum shown is the built-in one person under "single-human".
  fx_.env.deps.approval_policies = nullptr;
  std::shared_ptr<Gateway> gw = fx_.Build();
  access::Request r;
  r.request_id = "acc_1";
  r.state = access::State::kPending;
  r.reviewed_at = fx_.env.clock.Now();
  // Two spaces count as no reviewer: the answer still shows reviewed_by and reviewed_at as they
  // are stored, but "reviewed" stays false.
  r.reviewed_by = "  ";
  Result<std::string> doc = base::json::Encode(gw->AccessRequestView("t1", fx_.env.clock.Now(), r));
  ASSERT_TRUE(doc);
  // Fields left at their zero value either vanish from the document, as tenant_id and actions do,
  // or show their default name, as in "public", "R0" and "just_in_time".
  EXPECT_EQ(*doc,
            R"({"request_id":"acc_1","state":"pending",)"
            R"("needed":{"required":1,"humans":1,"policy":"single-human"},)"
            R"("data_class":"public","tier":"R0","duration":"just_in_time","reviewed_by":"  ",)"
            R"("reviewed_at":"2026-01-15T12:00:00Z","reviewed":false})");
}

// Three builds with three sources for the default quorum: a set given its own default policy and
// name, a set made without one, and no set. The last two must agree, so a missing policy set never
// shows a quorum of zero.
TEST_F(AccessRoutesTest, AccessQuorumOfTheDefaultPolicy) {
  fx_.env.deps.approval_policies =
      std::make_shared<approval::PolicySet>(testing::TwoPersons(), "two-persons");
  EXPECT_EQ(fx_.Build()->AccessQuorum(), (Quorum{2, 2, "two-persons"}));
  fx_.env.deps.approval_policies = std::make_shared<approval::PolicySet>();
  EXPECT_EQ(fx_.Build()->AccessQuorum(), (Quorum{1, 1, "single-human"}));
  fx_.env.deps.approval_policies = nullptr;
  EXPECT_EQ(fx_.Build()->AccessQuorum(), (Quorum{1, 1, "single-human"}));
}

}  // namespace
}  // namespace tevu::gateway
