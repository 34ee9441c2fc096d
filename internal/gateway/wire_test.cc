/*
 * Pins the gateway's JSON forms from the outside: exact text for what is written, exact values for
 * what is read, the wording of refusals, and the group each payload key falls in. The Marshal
 * helpers turn a record into text for comparison, and answers are also read back to show which
 * fields survive the trip. Requests can be read along two paths, the direct reading and the record
 * decoder; the decoder is the reference, and two tests run the same body through both and compare.
 * The tests share no mutable state, so their order does not matter.
 */
#include "internal/gateway/wire.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/gateway/wire_internal.h"

namespace tevu::gateway {
namespace {

using base::Duration;
using types::RiskTier;

// Writes a request or records a test failure and returns "", so the caller's comparison goes on
// and fails too. EXPECT is used because gtest's ASSERT macros need a function returning void. The
// streamed error is evaluated only when the expectation fails, so error() is not asked of a
// success.
std::string Marshal(const ActionRequest& req) {
  base::Result<std::string> out = MarshalActionRequest(req);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out ? *out : "";
}

// The same for an answer; overload resolution picks the form from the argument's type.
std::string Marshal(const ActionResponse& resp) {
  base::Result<std::string> out = MarshalActionResponse(resp);
  EXPECT_TRUE(out.has_value()) << out.error().Message();
  return out ? *out : "";
}

// Sets every key a request has. Only two things may differ between the body and the text written
// back: the tier, 3 against "R3", and the spaces inside the payload.
TEST(ActionRequestTest, GoldenFullAndRoundTrip) {
  // The payload holds "b" before "a" and has spaces after its colon and comma. The first shows
  // that members are not sorted on writing, the second that the spaces survive reading and go only
  // on writing.
  const std::string body =
      R"({"tenant_id":"acme","actor_id":"agent-1","task_id":"t1","work_id":"w1",)"
      R"("effect_key_step":"s1","capability":"pay@1.2.0","tier":3,"action":"pay",)"
      R"("correlation_id":"c1","parent_intent_id":"p1","contract_id":"k1","model":"m1",)"
      R"("amount_usd":12.5,"grant_ttl_ms":1500,"payload":{"b": [1, 2],"a":"x"}})";
  base::Result<ActionRequest> req = ParseActionRequest(body);
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->tier, RiskTier::kR3);
  // 1500 ms times 1,000,000 is 1,500,000,000 ns.
  EXPECT_EQ(req->grant_ttl, Duration::FromNanos(1'500'000'000));
  EXPECT_EQ(req->payload.bytes, R"({"b": [1, 2],"a":"x"})");  // kept as sent
  EXPECT_DOUBLE_EQ(req->amount_usd, 12.5);
  // Written back with the tier as its name and the payload compacted, in key order.
  EXPECT_EQ(Marshal(*req),
            R"({"tenant_id":"acme","actor_id":"agent-1","task_id":"t1","work_id":"w1",)"
            R"("effect_key_step":"s1","capability":"pay@1.2.0","tier":"R3","action":"pay",)"
            R"("correlation_id":"c1","parent_intent_id":"p1","contract_id":"k1","model":"m1",)"
            R"("amount_usd":12.5,"grant_ttl_ms":1500,"payload":{"b":[1,2],"a":"x"}})");
}

// Reading and writing are not mirror images here: a body with no tier gains "tier":"R0" when
// written back, because that key is written whatever its value, while a zero amount, a zero grant
// life and an empty payload leave no key behind.
TEST(ActionRequestTest, MinimalReadsR0AndWritesOnlyRequiredKeys) {
  base::Result<ActionRequest> req =
      ParseActionRequest(R"({"tenant_id":"acme","actor_id":"a","capability":"read"})");
  ASSERT_TRUE(req.has_value()) << req.error().Message();
  EXPECT_EQ(req->tier, RiskTier::kR0);
  EXPECT_TRUE(req->payload.bytes.empty());
  EXPECT_EQ(Marshal(*req),
            R"({"tenant_id":"acme","actor_id":"a","capability":"read","tier":"R0"})");
  // Empty required keys are still written.
  EXPECT_EQ(Marshal(ActionRequest{}),
            R"({"tenant_id":"","actor_id":"","capability":"","tier":"R0"})");
}

// A grant life is cut to whole milliseconds on writing, so anything finer than that is lost on the
// wire.
TEST(ActionRequestTest, GrantTTLTravelsAsWholeMilliseconds) {
  ActionRequest req;
  req.grant_ttl = Duration::FromNanos(999'999);
  // 999,999 ns is 0 whole milliseconds, so the key is left out although the duration itself is not
  // zero: the test for zero applies to the truncated value.
  EXPECT_THAT(Marshal(req), ::testing::Not(::testing::HasSubstr("grant_ttl_ms")));
  req.grant_ttl = Duration::FromNanos(2'999'999);
  EXPECT_THAT(Marshal(req), ::testing::HasSubstr(R"("grant_ttl_ms":2)"));
  req.grant_ttl = Duration::FromNanos(-1'500'000);  // truncated toward zero
  // -1.5 ms becomes -1; rounding down would have given -2.
  EXPECT_THAT(Marshal(req), ::testing::HasSubstr(R"("grant_ttl_ms":-1)"));
  // A tier outside R0 to R4 does not fail the write. It comes out as "R?7", which is not a tier
  // name, so the number stays visible in the text.
  req.tier = RiskTier{7};
  EXPECT_THAT(Marshal(req), ::testing::HasSubstr(R"("tier":"R?7")"));
}

// Compares whole messages, so a change in wording anywhere along the way, in the JSON layer, the
// tier names or the gateway's own checks, shows up here.
TEST(ActionRequestTest, RefusesWhatDoesNotRead) {
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"tenant_id":"a","ttl":5})", R"(json: unknown field "ttl")"},
      {R"({"tier":"r3"})", R"(types: invalid risk tier "r3")"},
      {R"({"tier":7})", "gateway: tier 7 is out of range"},
      // 9223372036855 ms is more nanoseconds than a duration holds.
      {R"({"grant_ttl_ms":9223372036855})",
       "gateway: grant_ttl_ms 9223372036855 does not fit a duration"},
      {R"({"grant_ttl_ms":-9223372036855})",
       "gateway: grant_ttl_ms -9223372036855 does not fit a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<ActionRequest> req = ParseActionRequest(c.body);
    // Must stop the test on a mismatch, since the next line asks for an error that only a refusal
    // has.
    ASSERT_FALSE(req.has_value());
    EXPECT_EQ(req.error().Message(), c.error);
  }
  // The largest whole number of milliseconds that fits is read.
  base::Result<ActionRequest> edge = ParseActionRequest(R"({"grant_ttl_ms":9223372036854})");
  // 9,223,372,036,854 ms is 9,223,372,036,854,000,000 ns, under the signed 64-bit limit of
  // 9,223,372,036,854,775,807. One millisecond more, as in the refused case above, passes that
  // limit.
  ASSERT_TRUE(edge.has_value()) << edge.error().Message();
  EXPECT_EQ(edge->grant_ttl.Nanoseconds(), 9'223'372'036'854'000'000);
  // A fractional life is refused on reading, not truncated; truncation belongs to writing. These
  // last three bodies are checked for refusal only, not for its wording.
  EXPECT_FALSE(ParseActionRequest(R"({"grant_ttl_ms":1.5})").has_value());
  EXPECT_FALSE(ParseActionRequest("[]").has_value());
  EXPECT_FALSE(ParseActionRequest("").has_value());
}

// The direct reading takes the usual bodies and leaves every other one to
// the decoder; either way a body reads, or is refused, as the decoder alone
// reads or refuses it.
TEST(ActionRequestTest, DirectReadingAgreesWithTheDecoder) {
  // One hundred nested arrays: valid JSON that the direct reading leaves to the decoder, while the
  // shallow nesting in the cases above it is taken directly.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // The split follows how much work a value needs. An escape or a non-ASCII byte in a field's own
  // string sends the body to the decoder, yet both are accepted inside the payload, which is kept
  // as raw text and needs no unescaping. Repeated keys and keys in another case also go to the
  // decoder. Only the first JSON value counts, so text after the closing brace does not matter.
  struct Case {
    std::string body;
    // Says which path takes the body, not whether it is valid: false covers both bodies the
    // decoder reads and bodies it refuses. That outcome is taken from the decoder when the test
    // runs.
    bool direct;  // taken by the direct reading
  } cases[] = {
      // Taken directly.
      {R"({"tenant_id":"t1","actor_id":"a1","capability":"echo","tier":"R2","action":"invoke",)"
       R"("amount_usd":1,"payload":{"http":1}})",
       true},
      {R"({"tenant_id":"acme","actor_id":"agent-1","task_id":"t1","work_id":"w1",)"
       R"("effect_key_step":"s1","capability":"pay@1.2.0","tier":3,"action":"pay",)"
       R"("correlation_id":"c1","parent_intent_id":"p1","contract_id":"k1","model":"m1",)"
       R"("amount_usd":12.5,"grant_ttl_ms":1500,"payload":{"b": [1, 2],"a":"x"}})",
       true},
      {"{}", true},
      {" {\n\t\"tenant_id\" : \"a b\" ,\r\n \"tier\" : 4 , \"payload\" : [ 1 , {} ] } ", true},
      {R"({"tenant_id":"a"} and then anything)", true},
      {R"({"tenant_id":""})", true},
      {R"({"tier":"R0"})", true},
      {R"({"tier":0})", true},
      {R"({"amount_usd":1.5e2})", true},
      {R"({"amount_usd":-0})", true},
      {R"({"amount_usd":0.1E-3})", true},
      {R"({"grant_ttl_ms":-1500})", true},
      {R"({"grant_ttl_ms":9223372036854})", true},
      {R"({"grant_ttl_ms":-9223372036854})", true},
      {R"({"grant_ttl_ms":-0})", true},
      {R"({"payload":[1,-2.5e-3,true,false,null,"\u00e9\n\"\\\/",{"":{}}]})", true},
      {R"({"payload":null})", true},
      {R"({"payload":"x"})", true},
      {"{\"payload\":\"caf\xc3\xa9 \xff\"}", true},
      // Left to the decoder, which reads them.
      {R"({"tenant_id":null})", false},
      {R"({"tenant_id":"a\"b"})", false},
      {R"({"tenant_id":"\u0041"})", false},
      {"{\"tenant_id\":\"\xc3\xa9\"}", false},
      {"{\"tenant_id\":\"\x7f\"}", false},
      {R"({"Tenant_ID":"a"})", false},
      {R"({"tenant_id":"a","tenant_id":"b"})", false},
      {R"({"tier":-0})", false},
      {R"({"tier":null})", false},
      {"{\"payload\":" + deep + "}", false},
      // Left to the decoder, which refuses them.
      {R"({"tenant_id":"a","ttl":5})", false},
      {R"({"tier":"r3"})", false},
      {R"({"tier":"R5"})", false},
      {R"({"tier":7})", false},
      {R"({"tier":1.0})", false},
      {R"({"tier":true})", false},
      {R"({"tier":"R2)", false},
      {R"({"grant_ttl_ms":1.5})", false},
      {R"({"grant_ttl_ms":1e3})", false},
      {R"({"grant_ttl_ms":9223372036855})", false},
      {R"({"grant_ttl_ms":99999999999999999999})", false},
      {R"({"amount_usd":1e400})", false},
      {R"({"amount_usd":"1"})", false},
      {R"({"amount_usd":01})", false},
      {R"({"amount_usd":1.})", false},
      {R"({"amount_usd":-})", false},
      {R"({"tenant_id":5})", false},
      {R"({"payload":{"a":}})", false},
      {R"({"payload":01})", false},
      {R"({"payload":tru})", false},
      {R"({"payload":truex})", false},
      {R"({"payload":"\x"})", false},
      {R"({"payload":"\u12"})", false},
      {"{\"payload\":\"a\tb\"}", false},
      {R"({"payload":[1,]})", false},
      {R"({"payload":})", false},
      {R"({"tenant_id":"a",})", false},
      {R"({"tenant_id":"a")", false},
      {R"({"tenant_id" "a"})", false},
      {R"({tenant_id:"a"})", false},
      {"[]", false},
      {"", false},
      {"   ", false},
      {"{", false},
      {"null", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<ActionRequest> decoded = wire_internal::DecodeActionRequest(c.body);
    base::Result<ActionRequest> parsed = ParseActionRequest(c.body);
    // Has to be an ASSERT: the branches below read the value or the error of both results on the
    // strength of their agreeing.
    ASSERT_EQ(parsed.has_value(), decoded.has_value());
    if (decoded) {
      EXPECT_EQ(*parsed, *decoded);
    } else {
      EXPECT_EQ(parsed.error().Message(), decoded.error().Message());
    }
    std::optional<ActionRequest> direct = wire_internal::ReadUsualActionRequest(c.body);
    // Checked in both directions. A usual body that the direct reading declines would still parse
    // correctly through the decoder, so only this line notices that the split has moved.
    EXPECT_EQ(direct.has_value(), c.direct);
    // The decoder's result is tested as well, because dereferencing it is valid only when it holds
    // a value.
    if (direct && decoded) {
      EXPECT_EQ(*direct, *decoded);
    }
  }
}

// Every body one byte away from a usual one, in the bytes JSON gives a
// meaning to, reads or is refused as the decoder reads or refuses it.
TEST(ActionRequestTest, DirectReadingAgreesOnBodiesOneByteAway) {
  // Between them the seeds hold a tier as a name and as a number, a negative and an exponent
  // number, an escape, literals, nested containers and an empty key, so one changed byte can land
  // in each kind of token.
  const std::string seeds[] = {
      R"({"tenant_id":"t1","tier":"R2","amount_usd":1.5e1,"grant_ttl_ms":-20,)"
      R"("payload":{"a":[1,true,null,"x\n"]}})",
      R"({"actor_id":"a","tier":3,"payload":[-0.5,{"":false}],"model":"m"})",
  };
  // Structural characters, the pieces of numbers and literals, then a control byte that JSON
  // forbids raw inside a string and a byte that is not valid UTF-8 by itself.
  const std::string bytes = std::string("\"\\{}[],: 0-.eE1tn") + '\x01' + '\x80';
  int taken = 0;
  for (const std::string& seed : seeds) {
    // Runs one place past the last byte so that an insertion at the very end is tried too.
    for (size_t at = 0; at <= seed.size(); ++at) {
      for (char b : bytes) {
        // Two bodies for each place and byte: the byte inserted, and the byte put over the one
        // there. Past the end there is nothing to replace, so the seed itself stands in. For
        // example, at the 3 of "tier":3 the byte 1 gives 13 and then 1.
        for (const std::string& body :
             {seed.substr(0, at) + b + seed.substr(at),
              at < seed.size() ? seed.substr(0, at) + b + seed.substr(at + 1) : seed}) {
          base::Result<ActionRequest> decoded = wire_internal::DecodeActionRequest(body);
          std::optional<ActionRequest> direct = wire_internal::ReadUsualActionRequest(body);
          // A declined body goes to the decoder anyway, so it cannot disagree. What matters is
          // that whatever the direct reading does take, the decoder reads to the same record.
          if (!direct) continue;
          ++taken;
          ASSERT_TRUE(decoded.has_value()) << body << ": " << decoded.error().Message();
          ASSERT_EQ(*direct, *decoded) << body;
        }
      }
    }
  }
  // Many of the bodies are still usual ones.
  EXPECT_GT(taken, 100);
}

// The kind of value decides the error. Any text, and null, fails as a tier name; a whole number
// fails on its range; a fraction, a literal or a container fails as not being a number of the
// right kind. Names are matched without trimming or case folding, so " R3" and "r3" are both
// refused.
TEST(ParseTierTest, NamesAndNumbers) {
  struct Case {
    std::string raw;
    RiskTier want;
    // Compared as a prefix because the JSON layer adds its own ending to the "cannot unmarshal"
    // texts. In rows with an error, want is left as {} and not looked at.
    std::string error;  // a prefix of the error's text; empty: success
  } cases[] = {
      {"", RiskTier::kR0, ""},
      {R"("R3")", RiskTier::kR3, ""},
      {"3", RiskTier::kR3, ""},
      {"0", RiskTier::kR0, ""},
      {"4", RiskTier::kR4, ""},
      {R"("r3")", {}, R"(types: invalid risk tier "r3")"},
      {R"(" R3")", {}, R"(types: invalid risk tier " R3")"},
      {"null", {}, R"(types: invalid risk tier "")"},
      {"5", {}, "gateway: tier 5 is out of range"},
      {"-1", {}, "gateway: tier -1 is out of range"},
      {"2.5", {}, "gateway: tier must be a risk tier name or number: json: cannot unmarshal"},
      {"true", {}, "gateway: tier must be a risk tier name or number: json: cannot unmarshal"},
      {"{}", {}, "gateway: tier must be a risk tier name or number: json: cannot unmarshal"},
      {"[3]", {}, "gateway: tier must be a risk tier name or number: json: cannot unmarshal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    base::Result<RiskTier> got = ParseTier(base::json::Raw{c.raw});
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().Message(), ::testing::StartsWith(c.error));
    }
  }
}

// A grant with its optional fields left empty, so the first golden text can show them absent and
// the test can then fill them in. The half second in the expiry makes fractions appear in both
// expires_at and ttl_seconds.
types::Grant SampleGrant() {
  types::Grant g;
  g.grant_id = "g1";
  g.actor_id = "agent-1";
  g.tenant_id = "acme";
  g.capability = "pay@1.2.0";
  g.tier = RiskTier::kR2;
  g.issued_at = base::Time::Unix(1767225600, 0);             // 2026-01-01T00:00:00Z
  g.expires_at = base::Time::Unix(1767225690, 500'000'000);  // 90.5 s later
  g.non_transferable = true;
  return g;
}

TEST(ActionResponseTest, GoldenWithGrantAndReceiptIntent) {
  ActionResponse resp;
  resp.allowed = true;
  resp.reason = "policy allows";
  resp.grant = SampleGrant();
  resp.receipt.intent_id = "int-9";  // no receipt id: not written, but names the intent
  // 1,500,000 ns is written as 1.5: unlike a request's grant_ttl_ms, the latency keeps its
  // fraction.
  resp.latency_added = Duration::FromNanos(1'500'000);
  // ttl_seconds is worked out from the two instants: 1767225690.5 - 1767225600 = 90.5. The receipt
  // has no id, so only its intent id reaches the text.
  EXPECT_EQ(Marshal(resp),
            R"({"allowed":true,"reason":"policy allows","intent_id":"int-9",)"
            R"("grant":{"grant_id":"g1","actor_id":"agent-1","tenant_id":"acme",)"
            R"("capability":"pay@1.2.0","tier":"R2","issued_at":"2026-01-01T00:00:00Z",)"
            R"("expires_at":"2026-01-01T00:01:30.5Z","ttl_seconds":90.5,)"
            R"("non_transferable":true},"latency_added_ms":1.5})");

  // Fills the optional grant fields, so the substrings below can fix where each falls among the
  // keys that were already there.
  resp.grant.task_id = "t1";
  resp.grant.spend_cap_usd = 25;
  resp.grant.budget_grant_id = "bg1";
  resp.grant.issuer = "key-1";
  resp.grant.signature = base::Bytes("\x01\x02\x03");
  resp.intent_id = "int-1";  // its own id wins over the receipt's
  const std::string full = Marshal(resp);
  EXPECT_THAT(full, ::testing::HasSubstr(R"("tier":"R2","task_id":"t1","issued_at")"));
  EXPECT_THAT(full, ::testing::HasSubstr(
                        R"("ttl_seconds":90.5,"spend_cap_usd":25,"non_transferable":true,)"
                        R"("budget_grant_id":"bg1","issuer":"key-1","signature":"AQID"})"));
  EXPECT_THAT(full, ::testing::HasSubstr(R"("intent_id":"int-1")"));

  base::Result<ActionResponse> back = ParseActionResponse(full);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // The grant is compared whole, so a field dropped by either the writer or the reader shows. The
  // answers are not: the receipt was not written, so its "int-9" cannot come back.
  EXPECT_EQ(back->grant, resp.grant);
  EXPECT_EQ(back->latency_added, resp.latency_added);
  EXPECT_EQ(back->intent_id, "int-1");
}

// A latency of zero is still written, where a zero grant life in a request is left out. With no
// grant, receipt, reason or intent, "allowed" and the latency are what remains.
TEST(ActionResponseTest, WithoutGrantOrReceiptWritesFourKeysAtMost) {
  ActionResponse resp;
  EXPECT_EQ(Marshal(resp), R"({"allowed":false,"latency_added_ms":0})");
  resp.reason = "refused";
  resp.intent_id = "int-2";
  EXPECT_EQ(Marshal(resp),
            R"({"allowed":false,"reason":"refused","intent_id":"int-2","latency_added_ms":0})");
}

TEST(ActionResponseTest, ReceiptWrittenWholeAndReadBack) {
  ActionResponse resp;
  resp.receipt.receipt_id = "r1";
  resp.receipt.intent_id = "int-3";
  resp.receipt.issued_at = base::Time::Unix(1767225600, 0);
  const std::string out = Marshal(resp);
  // The answer names no intent, so the outer intent_id is borrowed from the receipt. Including the
  // start of the receipt object in the match ties it to the outer key and not the receipt's own.
  EXPECT_THAT(out, ::testing::HasSubstr(R"("intent_id":"int-3","receipt":{)"));
  base::Result<ActionResponse> back = ParseActionResponse(out);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Only the receipts are compared, because the answer read back has the borrowed "int-3" as its
  // own intent_id, which the original left empty.
  EXPECT_EQ(back->receipt, resp.receipt);
}

TEST(ActionResponseTest, ReadingRules) {
  // Unknown keys are ignored; the grant's life comes from its two instants.
  base::Result<ActionResponse> r = ParseActionResponse(
      R"({"allowed":true,"extra":1,"latency_added_ms":0.0015,"grant":{"grant_id":"g",)"
      R"("tier":"R1","issued_at":"2026-01-01T00:00:00Z","expires_at":"2026-01-01T00:00:10Z",)"
      R"("ttl_seconds":999}})");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // 0.0015 ms times 1,000,000 is 1500 ns, so parts of a millisecond survive reading.
  EXPECT_EQ(r->latency_added, Duration::FromNanos(1500));
  EXPECT_EQ(r->grant.tier, RiskTier::kR1);
  // The body claims 999 seconds but its instants lie 10 seconds apart, and the instants win.
  EXPECT_EQ(r->grant.TTL(), Duration::FromNanos(10'000'000'000));

  // A grant's tier is stricter than a request's: the number 2 is refused here, and quoted in the
  // message as if it were text. 1e13 ms would be 1e19 ns, beyond the roughly 9.22e18 a duration
  // holds, on either side of zero.
  struct Case {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"grant":{"grant_id":"g","tier":2}})", R"(types: invalid risk tier "2")"},
      {R"({"grant":{"grant_id":"g","tier":"r2"}})", R"(types: invalid risk tier "r2")"},
      {R"({"latency_added_ms":1e13})", "gateway: latency_added_ms 1e+13 does not fit a duration"},
      {R"({"latency_added_ms":-1e13})", "gateway: latency_added_ms -1e+13 does not fit a duration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    base::Result<ActionResponse> got = ParseActionResponse(c.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.error);
  }
}

// Repeats the three tables by hand, so a name removed from a table fails here. A name added to a
// table should be added to its list too, with the size below raised to match.
TEST(PayloadFieldTest, TablesHoldEveryName) {
  const std::vector<std::string> destination = {
      "url",         "uri",       "endpoint",    "endpointurl",    "endpointuri", "host",
      "hostname",    "hostport",  "authority",   "domain",         "baseurl",     "baseuri",
      "targeturl",   "targeturi", "destination", "destinationurl", "dest",        "desturl",
      "proxy",       "proxyurl",  "origin",      "originurl",      "server",      "serverurl",
      "address",     "addr",      "ip",          "redirect",       "redirecturl", "callback",
      "callbackurl", "webhook",   "webhookurl",  "socket"};
  const std::vector<std::string> shape = {"method",      "headers",       "header",
                                          "httpmethod",  "requestmethod", "verb",
                                          "contenttype", "requestline",   "queryparams"};
  const std::vector<std::string> credential = {
      "authorization", "authorisation", "auth",       "bearer",       "authtoken",
      "bearertoken",   "authheader",    "authvalue",  "credential",   "credentials",
      "credentialref", "secret",        "secrets",    "secretref",    "secretrefid",
      "secretkey",     "secretvalue",   "token",      "tokens",       "accesstoken",
      "refreshtoken",  "idtoken",       "apitoken",   "sessiontoken", "tokenref",
      "tokenid",       "apikey",        "apikeyid",   "apikeysecret", "apisecret",
      "password",      "passwd",        "pwd",        "passphrase",   "privatekey",
      "privatekeyid",  "clientsecret",  "accesskey",  "accesskeyid",  "secretaccesskey",
      "signingkey",    "signature",     "cookie",     "cookies",      "setcookie",
      "session",       "sessionid",     "sessionkey", "userinfo",     "usercredentials"};
  // The sizes check the lists in this test, so a name lost from one while editing is noticed
  // before the loops run.
  ASSERT_EQ(destination.size(), 34u);
  ASSERT_EQ(shape.size(), 9u);
  ASSERT_EQ(credential.size(), 50u);
  // Each name is looked up twice: in its own table, and through the group function. The second
  // also shows that no other table claims the name first. The names are plain lower-case letters,
  // so normalising leaves them unchanged.
  for (const std::string& n : destination) {
    EXPECT_TRUE(InDestinationFields(n)) << n;
    EXPECT_EQ(PayloadFieldGroup(n), "destination") << n;
  }
  for (const std::string& n : shape) {
    EXPECT_TRUE(InShapeFields(n)) << n;
    EXPECT_EQ(PayloadFieldGroup(n), "request shape") << n;
  }
  for (const std::string& n : credential) {
    EXPECT_TRUE(InCredentialFields(n)) << n;
    EXPECT_EQ(PayloadFieldGroup(n), "credential") << n;
  }
}

// Follows keys through cleaning and the second lookup. "X-Api-Key" becomes "xapikey", is not
// found, loses its "x" and matches "apikey". A lone "x" is too short to be stripped, and "xx"
// loses one letter only. "__" cleans down to nothing and is allowed. "ip" and "address" are both
// listed, yet "ip_address" is allowed, since parts of a key are not matched.
TEST(PayloadFieldTest, KeysNormaliseBeforeTheLookup) {
  struct Case {
    std::string key;
    std::string group;
  } cases[] = {
      {"Endpoint", "destination"},
      {"redirect_url", "destination"},
      {"Base_URL", "destination"},
      {"base-url", "destination"},
      {"BaseURL", "destination"},
      {"X-Forwarded-Host", ""},  // xforwardedhost, then forwardedhost: neither listed
      {"x-api-key", "credential"},
      {"X-Api-Key", "credential"},
      {"xurl", "destination"},
      {"x", ""},
      {"xx", ""},
      {"headers", "request shape"},
      {"Content-Type", "request shape"},
      {"cookie", "credential"},
      {"ip_address", ""},  // ipaddress: only whole names match
      {"hostnames", ""},
      {"amount", ""},
      {"", ""},
      {"__", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(PayloadFieldGroup(c.key), c.group);
  }
}

}  // namespace
}  // namespace tevu::gateway
