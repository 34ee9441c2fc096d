#include "internal/gateway/brokered_wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "internal/base/json/codec.h"
#include "internal/gateway/status.h"

namespace tevu::gateway {
namespace {

using base::Duration;
using ::testing::HasSubstr;
using ::testing::Not;

// `levels` objects nested around `leaf`, which ends `levels` below the top.
std::string Nest(int levels, const std::string& leaf) {
  std::string s = leaf;
  for (int i = 0; i < levels; ++i) s = R"({"a":)" + s + "}";
  return s;
}

// A top-level object holding one array of `zeros` zeros: zeros + 2 values.
std::string WideArray(int zeros) {
  std::string s = R"({"a":[)";
  for (int i = 0; i < zeros; ++i) s += i == 0 ? "0" : ",0";
  return s + "]}";
}

TEST(CallerRouteGuardTest, RefusesWhatIsNotOneObjectNamingTheKind) {
  const std::string prefix =
      "gateway: invalid action request: brokered payload names a destination, request shape or "
      "credential: ";
  struct Case {
    std::string payload;
    std::string reason;  // after the two sentinels' texts
  } cases[] = {
      {"[]",
       "brokered payload is a JSON array, not an object; a brokered payload carries the "
       "fields of one intent"},
      {"3",
       "brokered payload is a JSON number, not an object; a brokered payload carries the "
       "fields of one intent"},
      {"null",
       "brokered payload is a JSON null, not an object; a brokered payload carries the "
       "fields of one intent"},
      {R"("s")",
       "brokered payload is a JSON string, not an object; a brokered payload carries "
       "the fields of one intent"},
      {"true",
       "brokered payload is a JSON boolean, not an object; a brokered payload carries "
       "the fields of one intent"},
      {"false",
       "brokered payload is a JSON boolean, not an object; a brokered payload carries "
       "the fields of one intent"},
      {"{", "brokered payload is not JSON"},
      // A second value would reach the executor without being inspected.
      {R"({} {"url":"https://evil"})", "brokered payload is not JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    base::Result<void> r = CallerRouteGuard(c.payload);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), prefix + c.reason);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRequest()));
    EXPECT_TRUE(base::Is(r.error(), ErrCallerRoute()));
  }
}

TEST(CallerRouteGuardTest, NamesForbiddenFieldsAsWrittenAndLetOthersPass) {
  const std::string prefix =
      "gateway: invalid action request: brokered payload names a destination, request shape or "
      "credential: ";
  struct Case {
    std::string payload;
    std::string refusal;  // empty: passes
  } cases[] = {
      {R"({"URL":"https://x"})", R"(destination field "URL")"},
      {R"({"X-Api-Key":"k"})", R"(credential field "X-Api-Key")"},
      {R"({"target_url":"u"})", R"(destination field "target_url")"},
      {R"({"xurl":"u"})", R"(destination field "xurl")"},
      {R"({"Authorization":"Bearer t"})", R"(credential field "Authorization")"},
      {R"({"Query-Params":{}})", R"(request shape field "Query-Params")"},
      {R"({"api key":1})", R"(credential field "api key")"},
      // Inside an array of objects, deep but within the limit.
      {R"({"items":[{"ok":1},{"Host":"h"}]})", R"(destination field "Host")"},
      {Nest(7, R"({"webhook":1})"), R"(destination field "webhook")"},
      // Of two offenders the one that sorts first, wherever it stands.
      {R"({"url":1,"host":2})", R"(destination field "host")"},
      {R"({"zz":{"url":1},"auth":1})", R"(credential field "auth")"},
      {R"({"b":{"token":1},"a":{"url":1}})", R"(destination field "url")"},
      // A non-ASCII key is refused even when its ASCII letters are harmless.
      {R"({"amount":1,"nämé":2})",
       "payload field \"nämé\" contains characters outside ASCII, so it cannot be compared with "
       "the names this path refuses; rename it in ASCII or remove it"},
      {R"({"x":1})", ""},
      {R"({"xab":1})", ""},
      {R"({"amount":12.50,"memo":"url host token","items":[1,"two",null,true]})", ""},
      {"{}", ""},
      {" \n\t ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    base::Result<void> r = CallerRouteGuard(c.payload);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), prefix + c.refusal);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRequest()));
    EXPECT_TRUE(base::Is(r.error(), ErrCallerRoute()));
  }
}

TEST(CallerRouteGuardTest, DepthAndSizeLimitsAreExactAndRefuseAsInvalid) {
  const std::string too_deep =
      "gateway: invalid action request: brokered payload nests deeper than 8 levels; refusing";
  const std::string too_large =
      "gateway: invalid action request: brokered payload is too large to inspect; refusing";
  struct Case {
    std::string name;
    std::string payload;
    std::string refusal;  // empty: passes
  } cases[] = {
      {"scalar eight below", Nest(8, "1"), ""},
      {"scalar nine below", Nest(9, "1"), too_deep},
      {"empty object nine below", Nest(9, "{}"), too_deep},
      {"arrays eight below", R"({"a":[[[[[[[1]]]]]]]})", ""},
      {"arrays nine below", R"({"a":[[[[[[[[1]]]]]]]]})", too_deep},
      // An object nine levels down is refused for its depth before its keys are read.
      {"forbidden nine below", Nest(9, R"({"url":1})"), too_deep},
      {"4096 values", WideArray(4094), ""},
      {"4097 values", WideArray(4095), too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<void> r = CallerRouteGuard(c.payload);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.refusal);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidRequest()));
    EXPECT_FALSE(base::Is(r.error(), ErrCallerRoute()));
  }
}

TEST(BrokeredRequestTest, GoldenRoundTrip) {
  const std::string body =
      R"({"tenant_id":"acme","actor_id":"agent-1","work_id":"w1","capability":"pay@2",)"
      R"("tier":2,"action":"pay","amount_usd":4.25,"grant_ttl_ms":1500,)"
      R"("payload":{"amount": 4.25, "memo":"rent"}})";
  base::Result<BrokeredRequest> req = ParseBrokeredRequest(body);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->action_request.grant_ttl, Duration::FromNanos(1'500'000'000));
  EXPECT_EQ(req->payload.bytes, R"({"amount": 4.25, "memo":"rent"})");
  EXPECT_TRUE(req->action_request.payload.bytes.empty());
  EXPECT_EQ(req->action_request.tier, types::RiskTier::kR2);

  base::Result<std::string> out = MarshalBrokeredRequest(*req);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, R"({"tenant_id":"acme","actor_id":"agent-1","work_id":"w1","capability":"pay@2",)"
                  R"("tier":"R2","action":"pay","amount_usd":4.25,"grant_ttl_ms":1500,)"
                  R"("payload":{"amount":4.25,"memo":"rent"}})");

  // 1.9999 ms is written as whole milliseconds, truncated.
  req->action_request.grant_ttl = Duration::FromNanos(1'999'900);
  out = MarshalBrokeredRequest(*req);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, HasSubstr(R"("grant_ttl_ms":1,)"));
}

TEST(BrokeredRequestTest, WritesTheEmbeddedPayloadOnlyWhenTheBrokeredOneIsBlank) {
  BrokeredRequest req{.action_request = {.tenant_id = "t", .actor_id = "a", .capability = "c"}};
  req.action_request.payload.bytes = R"({"from":"embedded"})";
  req.payload.bytes = "  ";
  base::Result<std::string> out = MarshalBrokeredRequest(req);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, HasSubstr(R"("payload":{"from":"embedded"})"));
  req.payload.bytes = R"({"from":"brokered"})";
  out = MarshalBrokeredRequest(req);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, HasSubstr(R"("payload":{"from":"brokered"})"));
}

TEST(BrokeredRequestTest, RefusesWhatDoesNotRead) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"tenant_id":"t","url":"x"})", R"(json: unknown field "url")"},
      {R"({"tier":"R9"})", R"(types: invalid risk tier "R9")"},
      {R"({"tier":5})", "gateway: tier 5 is out of range"},
      // More nanoseconds than a duration holds must not wrap into a short grant.
      {R"({"grant_ttl_ms":9223372036855})",
       "gateway: grant_ttl_ms 9223372036855 does not fit a duration"},
      {R"({"grant_ttl_ms":-9223372036855})",
       "gateway: grant_ttl_ms -9223372036855 does not fit a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<BrokeredRequest> r = ParseBrokeredRequest(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

journal::Receipt SampleReceipt(std::string id) {
  journal::Receipt r;
  r.receipt_id = std::move(id);
  r.intent_id = "int-1";
  r.tenant_id = "acme";
  r.effect = "executed";
  r.class_ = types::EffectClass::kExecuted;
  r.issued_at = base::Time::Unix(1700000000, 0);
  return r;
}

TEST(BrokeredResponseTest, GoldenAnswerWithSortedKeysOutcomeAndReplacedReceipt) {
  BrokeredResponse resp;
  resp.action_response = ActionResponse{
      .allowed = true,
      .reason = "allowed by rule r1",
      .intent_id = "int-1",
      .receipt = SampleReceipt("rcpt-decision"),
      .latency_added = Duration::FromNanos(2'500'000),
  };
  resp.outcome = Outcome{
      .executed = true,
      .status_code = 201,
      .rail_effect_id = "eff-9",
      .rail_confirmed = true,
      .latency_added = Duration::FromNanos(1'250'000),
      .response_digest = "sha256:ab",
      .result = ResultBody{.content_type = "application/json", .data = R"({"ok":true})"},
  };
  resp.receipt = SampleReceipt("rcpt-outcome");
  base::Result<std::string> receipt_json = base::json::Encode(resp.receipt);
  ASSERT_TRUE(receipt_json.has_value());

  base::Result<std::string> out = MarshalBrokeredResponse(resp);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_EQ(*out, R"({"allowed":true,"intent_id":"int-1","latency_added_ms":2.5,)"
                  R"("outcome":{"executed":true,"status_code":201,"rail_effect_id":"eff-9",)"
                  R"("rail_confirmed":true,"latency_added_ms":1.25,)"
                  R"("response_digest":"sha256:ab","result":{"mode":"inline_bounded",)"
                  R"("content_type":"application/json","bytes":11,"digest":"sha256:ab",)"
                  R"("body_base64":"eyJvayI6dHJ1ZX0="}},"reason":"allowed by rule r1",)"
                  R"("receipt":)" +
                      *receipt_json + "}");
  EXPECT_THAT(*receipt_json, HasSubstr(R"("receipt_id":"rcpt-outcome")"));

  base::Result<BrokeredResponse> back = ParseBrokeredResponse(*out);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->outcome, resp.outcome);
  EXPECT_EQ(back->receipt, resp.receipt);
  EXPECT_EQ(back->action_response.receipt, resp.receipt);
  EXPECT_EQ(back->action_response.latency_added, resp.action_response.latency_added);
}

TEST(BrokeredResponseTest, EmptyBrokeredReceiptKeepsTheDecisionsAndNothingRanHasNoResult) {
  BrokeredResponse resp;
  resp.action_response.reason = "no executor is configured; failing closed";
  base::Result<std::string> out = MarshalBrokeredResponse(resp);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"allowed":false,"latency_added_ms":0,)"
                  R"("outcome":{"executed":false,"rail_confirmed":false,"latency_added_ms":0},)"
                  R"("reason":"no executor is configured; failing closed"})");

  resp.action_response.receipt = SampleReceipt("rcpt-decision");
  resp.outcome.rail_effect_id = "eff-1";
  out = MarshalBrokeredResponse(resp);
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, HasSubstr(R"("receipt_id":"rcpt-decision")"));
  EXPECT_THAT(*out, Not(HasSubstr(R"("result")")));
}

TEST(BrokeredResponseTest, RefusesAnOutcomeLatencyThatDoesNotFit) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"allowed":false,"latency_added_ms":0,"outcome":{"executed":true,)"
       R"("rail_confirmed":false,"latency_added_ms":1e13}})",
       "gateway: outcome latency_added_ms 1e+13 does not fit a duration"},
      {R"({"allowed":false,"latency_added_ms":-1e13})",
       "gateway: latency_added_ms -1e+13 does not fit a duration"},
      {R"({"allowed":false,"outcome":{"result":{"body_base64":"!!"}}})",
       "gateway: outcome result body_base64: illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<BrokeredResponse> r = ParseBrokeredResponse(c.body);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Truncated to whole nanoseconds.
  base::Result<BrokeredResponse> r = ParseBrokeredResponse(
      R"({"allowed":true,"outcome":{"executed":true,"latency_added_ms":1.0000019}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->outcome.latency_added, Duration::FromNanos(1'000'001));
}

}  // namespace
}  // namespace tevu::gateway
