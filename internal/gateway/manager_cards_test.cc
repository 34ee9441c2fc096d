/*
 * Drives the manager card routes through a Gateway whose card source and decider are in-memory
 * fakes, and compares statuses and texts exactly. The fixture registers agent a1, hands both fakes
 * to the gateway as dependencies and keeps shared pointers to them, so a test can change what they
 * answer after the gateway is built. Listing shows what the source was asked and how its cards are
 * written out; deciding shows which bodies are refused before the decider sees them. The remaining
 * cases are callers that are not registered agents and a gateway built with neither fake.
 */
#include "internal/gateway/manager_cards.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "internal/gateway/gateway.h"
#include "internal/gateway/reports_fixture_test.h"

namespace tevu::gateway {
namespace {

using testing::ReportsEnv;

// Returns `cards` whichever tenant and actor ask, so it cannot show any filtering; a test reads
// `asked` for that. The member is mutable because the interface method is const, and it holds the
// latest call only.
class FakeCards : public AgentCardSource {
 public:
  base::Result<std::vector<AgentCard>> AgentCards(std::string_view tenant, std::string_view actor,
                                                  base::Time at) const override {
    // Written before the failure check, so a failing call leaves its trace too. The form is
    // tenant/actor@time, for instance "t1/a1@2026-01-15T12:00:00Z".
    asked = std::string(tenant) + "/" + std::string(actor) + "@" + at.Format(base::kRFC3339);
    if (fail) return base::Error::New("inbox: the queue is down");
    return cards;
  }
  std::vector<AgentCard> cards;
  bool fail = false;
  mutable std::string asked;
};

class FakeDecider : public AgentCardDecider {
 public:
  base::Result<void> DecideManagerCard(std::string_view tenant, std::string_view actor,
                                       const ManagerCardDecision& d) override {
    std::lock_guard lock(mu);
    // The call is stored before a refusal is returned, so `decided` counts decisions handed over,
    // not decisions accepted.
    decided.push_back({std::string(tenant), std::string(actor), d});
    if (refuse) return base::Error::New("inbox: the payload hash does not match the card");
    return base::Ok();
  }
  struct Call {
    std::string tenant, actor;
    ManagerCardDecision decision;
  };
  std::mutex mu;
  std::vector<Call> decided;
  bool refuse = false;
};

class ManagerCardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    e_.AddAgent("a1", {});
    cards_ = std::make_shared<FakeCards>();
    decider_ = std::make_shared<FakeDecider>();
  }

  std::shared_ptr<Gateway> Build(bool wired = true) {
    // The dependencies have to be in place before e_.Build() makes the gateway. With `wired` false
    // both are null, the state in which the two routes answer 503.
    e_.env.deps.agent_cards = wired ? cards_ : nullptr;
    e_.env.deps.agent_card_decider = wired ? decider_ : nullptr;
    return e_.Build();
  }

  base::http::ResponseRecorder List(const Gateway& gw, std::string_view actor = "a1") {
    return e_.Serve(&Gateway::HandleManagerCards, gw, "GET", "/v1/manager-cards", "", actor);
  }
  base::http::ResponseRecorder Decide(const Gateway& gw, std::string body,
                                      std::string_view actor = "a1") {
    return e_.Serve(&Gateway::HandleManagerCardDecide, gw, "POST", "/v1/manager-cards/decide",
                    std::move(body), actor);
  }

  ReportsEnv e_;
  std::shared_ptr<FakeCards> cards_;
  std::shared_ptr<FakeDecider> decider_;
};

constexpr char kGoodDecision[] =
    R"({"card_id":"c1","approval_id":"ap1","payload_hash":"ph","policy_id":"","grant":true,)"
    R"("reason":"fine"})";

TEST_F(ManagerCardsTest, TheInboxIsPassedThrough) {
  // Every member is filled, so a key missing from the answer shows. The 5 nanoseconds of raised_at
  // prove that the fraction is kept, and expires_at is 3600 seconds after 12:00:00, hence
  // 13:00:00.
  AgentCard card{.card_id = "c1",
                 .approval_id = "ap1",
                 .intent_id = "int-1",
                 .work_id = "w1",
                 .approver = "a1",
                 .payload_hash = "ph",
                 .policy_id = "ap_0123456789abcdef",
                 .action = "pay",
                 .summary = "pay <vendor>",
                 .quorum = "1 of 1",
                 .raised_at = base::Time::Unix(1768478400, 5),
                 .expires_at = base::Time::Unix(1768482000, 0),
                 .via = "team",
                 .for_approver = "a1"};
  cards_->cards = {card};
  auto gw = Build();
  auto w = List(*gw);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(cards_->asked, "t1/a1@2026-01-15T12:00:00Z");
  // Compared byte for byte: the top-level keys are in alphabetical order, the angle brackets of
  // the summary are escaped, and the body ends with a newline.
  EXPECT_EQ(w.body(),
            R"({"actor_id":"a1","cards":[{"CardID":"c1","ApprovalID":"ap1","IntentID":"int-1",)"
            R"("WorkID":"w1","Approver":"a1","PayloadHash":"ph","PolicyID":"ap_0123456789abcdef",)"
            R"("Action":"pay","Summary":"pay \u003cvendor\u003e","Quorum":"1 of 1",)"
            R"("RaisedAt":"2026-01-15T12:00:00.000000005Z","ExpiresAt":"2026-01-15T13:00:00Z",)"
            R"("Via":"team","ForApprover":"a1"}],"note":"Each card carries the payload hash and )"
            R"(policy id the decision must name. An informed manager's card is shown and its )"
            R"(decision fills no quorum slot.","tenant_id":"t1"})"
            "\n");

  // The gateway shares this FakeCards, so emptying it changes the next answer without a rebuild.
  // An empty inbox is written as null, not as [], and clients see that difference.
  cards_->cards.clear();
  EXPECT_NE(List(*gw).body().find(R"("cards":null)"), std::string::npos);
  cards_->fail = true;
  w = List(*gw);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(testing::Reason(w),
            "the agent manager inbox could not be read: inbox: the queue is down");
}

TEST_F(ManagerCardsTest, DecisionsAreCheckedAndHandedOver) {
  auto gw = Build();
  // Well-formed JSON whose reason alone is 2097152 bytes, twice kMaxManagerCardBodyBytes, so its
  // size is the one thing wrong with it.
  const std::string big = R"({"card_id":"c1","approval_id":"ap1","payload_hash":"ph","reason":")" +
                          std::string(2 << 20, 'r') + "\"}";
  struct Case {
    std::string name;
    std::string body;
    int want_status;
    std::string want_reason;  // empty: recorded
  } cases[] = {
      {"a good decision", kGoodDecision, 200, ""},
      {"an extra key", R"({"card_id":"c1","approval_id":"ap1","payload_hash":"ph","x":1})", 200,
       ""},
      {"text after the value", std::string(kGoodDecision) + " trailing", 200, ""},
      {"a blank card id", R"({"card_id":"  ","approval_id":"ap1","payload_hash":"ph"})", 400,
       "agent manager card: a decision names no card"},
      {"no approval id", R"({"card_id":"c1","payload_hash":"ph"})", 400,
       "agent manager card: a decision names no approval"},
      {"a blank payload hash", R"({"card_id":"c1","approval_id":"ap1","payload_hash":" "})", 400,
       "agent manager card: a decision carries no payload hash, so it is not bound to what the "
       "agent was shown"},
      {"not JSON", "{card", 400,
       "the decision body is not valid JSON: invalid character at offset 1 looking for beginning "
       "of "
       "object key string"},
      {"a wrong type", R"({"card_id":"c1","grant":"yes"})", 400,
       "the decision body is not valid JSON: json: cannot unmarshal string into Go struct field "
       "ManagerCardDecision.grant of type bool"},
      {"a body of 2 MiB", big, 400,
       "the decision body is not valid JSON: http: request body too large"},
  };
  // Decisions expected at the decider so far. The three accepted rows come first and raise it to
  // 3, where it stays through the refused rows.
  size_t handed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Decide(*gw, c.body);
    EXPECT_EQ(w.status(), c.want_status) << w.body();
    if (c.want_reason.empty()) {
      ++handed;
      EXPECT_EQ(w.body(), R"({"actor_id":"a1","approval_id":"ap1","card_id":"c1","recorded":true,)"
                          R"("tenant_id":"t1"})"
                          "\n");
    } else {
      EXPECT_EQ(testing::Reason(w), c.want_reason);
    }
    // Tested after refused rows as well: a body answered with 400 but still handed to the decider
    // would make the two counts differ.
    EXPECT_EQ(decider_->decided.size(), handed);
  }
  ASSERT_FALSE(decider_->decided.empty());
  EXPECT_EQ(decider_->decided[0].tenant, "t1");
  EXPECT_EQ(decider_->decided[0].actor, "a1");
  // policy_id is left out here and so is empty, equal to the "" in kGoodDecision. A decision
  // without a policy id is therefore accepted by the gateway and left to the decider.
  EXPECT_EQ(decider_->decided[0].decision, (ManagerCardDecision{.card_id = "c1",
                                                                .approval_id = "ap1",
                                                                .payload_hash = "ph",
                                                                .grant = true,
                                                                .reason = "fine"}));

  // A refusal by the decider is answered with 403 and its own text, with nothing put in front,
  // unlike the inbox failure of the listing.
  decider_->refuse = true;
  auto w = Decide(*gw, kGoodDecision);
  EXPECT_EQ(w.status(), 403);
  EXPECT_EQ(testing::Reason(w), "inbox: the payload hash does not match the card");
}

TEST_F(ManagerCardsTest, OnlyARegisteredAgentIsServed) {
  auto gw = Build();
  // SetUp registers a1 alone, so neither name is an agent here. Both routes have to give the same
  // refusal, even for a well-formed decision.
  for (const char* who : {"p1", "ghost"}) {
    SCOPED_TRACE(who);
    for (auto w : {List(*gw, who), Decide(*gw, kGoodDecision, who)}) {
      EXPECT_EQ(w.status(), 403);
      EXPECT_EQ(testing::Reason(w),
                "the agent manager card surface is served to a registered agent, and this caller "
                "is not one");
    }
  }
  // An empty actor is a caller without credentials: 401, where a known caller of the wrong kind
  // gets 403.
  auto w = List(*gw, "");
  EXPECT_EQ(w.status(), 401);
  EXPECT_TRUE(decider_->decided.empty());
}

TEST_F(ManagerCardsTest, WithoutAnInboxBothRoutesAnswer503) {
  auto gw = Build(false);
  auto w = List(*gw);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(testing::Reason(w),
            "no agent manager inbox is wired to this gateway, so no card could be served; a card "
            "for an agent manager is delivered through the MCP tool and never by email");
  // The body is not read: a malformed one gets the same answer.
  w = Decide(*gw, "{not json");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(testing::Reason(w),
            "no agent manager inbox is wired to this gateway, so no card decision could be "
            "recorded");
}

}  // namespace
}  // namespace tevu::gateway
