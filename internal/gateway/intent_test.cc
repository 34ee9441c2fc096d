// Intent identity: payload digest, effect-key step, intent id, caller fields
// and the registered model.
#include "internal/gateway/intent.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "internal/base/errors/errors.h"
#include "internal/directory/mem_registry.h"
#include "internal/gateway/status.h"
#include "internal/hash/canonical.h"

namespace tevu::gateway {
namespace {

using base::Result;

// A request whose values need normalising: blanks round the work id, a pinned capability and a
// capitalised action. Payload and effect key step stay unset, so the digest is "" and the step
// defaults to "echo".
ActionRequest Example() {
  ActionRequest r;
  r.tenant_id = "t1";
  r.actor_id = "a1";
  r.work_id = " w1 ";
  r.capability = "echo@2";
  r.action = "Invoke";
  r.amount_usd = 12.5;
  return r;
}

// Makes the calls in the order the id needs: digest and step first, then the id from both. The
// streamed error text is evaluated only when an expectation fails, so error() is not read on
// success.
std::string IDOf(const ActionRequest& r) {
  Result<std::string> digest = PayloadDigest(r.payload.bytes);
  EXPECT_TRUE(digest.has_value()) << digest.error().Message();
  Result<std::string> step = EffectKeyStep(r);
  EXPECT_TRUE(step.has_value()) << step.error().Message();
  Result<std::string> id = IntentIDFor(*digest, *step, r);
  EXPECT_TRUE(id.has_value()) << id.error().Message();
  return id.value_or("");
}

TEST(IntentIDTest, ExampleHashesTheNineValuesCanonically) {
  // The hashed bytes written out by hand: no blanks between elements, "echo" twice because the
  // step defaults to the capability without its pin, and "" last for the absent payload.
  const std::string bytes =
      R"(["tevu/gateway/intent/1","t1","a1","w1","echo","echo","invoke",12.5,""])";
  // Checks the literal against the hand-written bytes first, so a wrong literal can be told apart
  // from a changed derivation.
  EXPECT_EQ("int_" + hash::SHA256Hex(bytes),
            "int_ff84fe6a1c70b6c86855650b67f735684b3e03219fe9bf61f2665ff5dd56b582");
  EXPECT_EQ(IDOf(Example()),
            "int_ff84fe6a1c70b6c86855650b67f735684b3e03219fe9bf61f2665ff5dd56b582");
}

// Two kinds of change must keep the id: fields that are never hashed, and spellings that normalise
// to the same value. " echo " trims to the default step, and "  INVOKE\t" becomes "invoke".
TEST(IntentIDTest, FieldsOutsideTheIdentityLeaveItUnchanged) {
  const std::string base_id = IDOf(Example());
  struct Case {
    const char* name;
    void (*change)(ActionRequest&);
  } cases[] = {
      {"grant ttl", [](ActionRequest& r) { r.grant_ttl = base::Duration::kMinute * 5; }},
      {"task", [](ActionRequest& r) { r.task_id = "task-9"; }},
      {"tier", [](ActionRequest& r) { r.tier = types::RiskTier::kR4; }},
      {"correlation", [](ActionRequest& r) { r.correlation_id = "corr-1"; }},
      {"parent", [](ActionRequest& r) { r.parent_intent_id = "int_parent"; }},
      {"contract", [](ActionRequest& r) { r.contract_id = "ct-1"; }},
      {"model", [](ActionRequest& r) { r.model = "prov/fam/m1"; }},
      {"no pin", [](ActionRequest& r) { r.capability = "echo"; }},
      {"other pin", [](ActionRequest& r) { r.capability = "echo@3.1.0"; }},
      {"effect step named as the default", [](ActionRequest& r) { r.effect_key_step = " echo "; }},
      {"action blanks and case", [](ActionRequest& r) { r.action = "  INVOKE\t"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh request for each case, so one change cannot carry over into the next.
    ActionRequest r = Example();
    c.change(r);
    EXPECT_EQ(IDOf(r), base_id);
  }
}

// Each case alters one request field, though "echo2" moves two hashed elements, the defaulted step
// and the capability. With " echo@2" the step is still "echo", because EffectKeyStep trims; the id
// differs only through the capability element, which keeps its leading blank.
TEST(IntentIDTest, IdentityFieldsChangeIt) {
  const std::string base_id = IDOf(Example());
  struct Case {
    const char* name;
    void (*change)(ActionRequest&);
  } cases[] = {
      {"tenant", [](ActionRequest& r) { r.tenant_id = "t2"; }},
      {"tenant blank kept raw", [](ActionRequest& r) { r.tenant_id = "t1 "; }},
      {"actor", [](ActionRequest& r) { r.actor_id = "a2"; }},
      {"work", [](ActionRequest& r) { r.work_id = "w2"; }},
      {"step", [](ActionRequest& r) { r.effect_key_step = "refund"; }},
      {"capability", [](ActionRequest& r) { r.capability = "echo2"; }},
      {"capability untrimmed", [](ActionRequest& r) { r.capability = " echo@2"; }},
      {"action", [](ActionRequest& r) { r.action = "read"; }},
      {"amount", [](ActionRequest& r) { r.amount_usd = 12.51; }},
      {"payload", [](ActionRequest& r) { r.payload.bytes = "{}"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionRequest r = Example();
    c.change(r);
    EXPECT_NE(IDOf(r), base_id);
  }
}

// Both payloads mean the same JSON value, but the digest covers bytes, so a client that reformats
// its payload gets a new id.
TEST(IntentIDTest, PayloadWhiteSpaceChangesItAndBlankPayloadDoesNot) {
  ActionRequest a = Example();
  a.payload.bytes = R"({"n":1})";
  ActionRequest b = Example();
  b.payload.bytes = R"({ "n": 1 })";
  EXPECT_NE(IDOf(a), IDOf(b));
  // A blank payload has the digest "", just like an absent one, so both requests share an id.
  ActionRequest blank = Example();
  blank.payload.bytes = " \n\t ";
  EXPECT_EQ(IDOf(blank), IDOf(Example()));
}

// The amount is a double, yet 12 must be hashed as 12 and not as 12.0, or the canonical bytes
// would differ.
TEST(IntentIDTest, IntegralAmountHasNoFraction) {
  ActionRequest r = Example();
  r.amount_usd = 12;
  const std::string bytes =
      R"(["tevu/gateway/intent/1","t1","a1","w1","echo","echo","invoke",12,""])";
  EXPECT_EQ(IDOf(r), "int_" + hash::SHA256Hex(bytes));
}

// NaN and infinity have no form as a JSON number, so hashing the list fails instead of giving an
// id.
TEST(IntentIDTest, NonFiniteAmountCannotBeDerived) {
  for (double amount :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    ActionRequest r = Example();
    r.amount_usd = amount;
    // Digest and step are passed in directly, which leaves the amount as the only thing that can
    // fail.
    Result<std::string> id = IntentIDFor("", "echo", r);
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().Message().starts_with("gateway: derive intent id: "))
        << id.error().Message();
  }
}

TEST(PayloadDigestTest, DigestsTheDomainAZeroByteAndTheBytesAsSent) {
  // The trailing zero in 1.50 and the blank after the colon would be lost if the payload were
  // parsed and written again before hashing.
  const std::string payload = R"({"amount": 1.50})";
  std::string material = "tevu/gateway/payload/1";
  material.push_back('\0');
  material += payload;
  Result<std::string> d = PayloadDigest(payload);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(*d, hash::SHA256Hex(material));
  // SHA-256 gives 32 bytes, at two hex digits each.
  EXPECT_EQ(d->size(), 64u);
}

TEST(PayloadDigestTest, BlankHasNoDigestAndInvalidJSONIsRefused) {
  // The fallback "x" separates the two outcomes: a refusal would yield "x", while success without
  // a digest yields "".
  EXPECT_EQ(PayloadDigest("").value_or("x"), "");
  EXPECT_EQ(PayloadDigest("  \r\n").value_or("x"), "");
  // In turn: an unclosed object, text after a complete value, a cut-off literal, a trailing comma
  // and single quotes.
  for (const char* bad : {"{", "{} x", "nul", "[1,]", "'a'"}) {
    SCOPED_TRACE(bad);
    Result<std::string> d = PayloadDigest(bad);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(base::Is(d.error(), ErrInvalidRequest()));
    EXPECT_EQ(d.error().Message(), "gateway: invalid action request: payload is not valid JSON");
  }
  // A bare number is a whole JSON value, and white space around it is allowed.
  EXPECT_TRUE(PayloadDigest(" 7 \n").has_value());
}

TEST(EffectKeyStepTest, StepAndItsRefusals) {
  // One byte over the bound; the case with 128 bytes shows that the bound itself is accepted.
  const std::string long_step(129, 's');
  // An explicit step wins over the capability. In "a@b@c" only the last "@" starts the pin,
  // leaving "a@b", while "@1" leaves nothing and is refused just like a missing capability.
  struct Case {
    std::string step;
    std::string capability;
    std::string want;  // the step, or the refusal's text after the sentinel
    bool ok;
  } cases[] = {
      {" refund ", "pay@1", "refund", true},
      {"", " pay@1.2.0 ", "pay", true},
      {"", "a@b@c", "a@b", true},
      {"", "pay", "pay", true},
      {std::string(128, 's'), "", std::string(128, 's'), true},
      {"", "",
       "an effect key requires a step key and the request names no capability to default "
       "it from",
       false},
      {"  ", "@1",
       "an effect key requires a step key and the request names no capability to "
       "default it from",
       false},
      {long_step, "pay", "effect_key_step is 129 bytes, the bound is 128", false},
      {"re\tfund", "pay", "effect_key_step contains a control character", false},
      {"re\x7f"
       "fund",
       "pay", "effect_key_step contains a control character", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + "|" + c.capability);
    ActionRequest r;
    r.effect_key_step = c.step;
    r.capability = c.capability;
    Result<std::string> step = EffectKeyStep(r);
    if (c.ok) {
      ASSERT_TRUE(step.has_value()) << step.error().Message();
      EXPECT_EQ(*step, c.want);
    } else {
      ASSERT_FALSE(step.has_value());
      EXPECT_TRUE(base::Is(step.error(), ErrInvalidRequest()));
      // The sentinel's own text comes first, so want holds only what follows it.
      EXPECT_EQ(step.error().Message(), "gateway: invalid action request: " + c.want);
    }
  }
}

// The value with a blank on either side is 130 bytes as sent but 128 once trimmed, so it passes.
// The two bytes of the accented letter are above 0x7F and are no control bytes, whereas 0x7F
// itself is refused.
TEST(CallerFieldTest, TrimsAndBoundsTheValue) {
  struct Case {
    std::string value;
    std::string want;  // the value, or the refusal's text after the sentinel
    bool ok;
  } cases[] = {
      {"  corr-1 \n", "corr-1", true},
      {std::string(128, 'c'), std::string(128, 'c'), true},
      {" " + std::string(128, 'c') + " ", std::string(128, 'c'), true},
      {"caf\xc3\xa9", "caf\xc3\xa9", true},
      {std::string(129, 'c'), "correlation_id is 129 bytes, the bound is 128", false},
      {"a\x01"
       "b",
       "correlation_id contains a control character", false},
      {"a\x7f", "correlation_id contains a control character", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    Result<std::string> v = CallerField("correlation_id", c.value);
    if (c.ok) {
      ASSERT_TRUE(v.has_value()) << v.error().Message();
      EXPECT_EQ(*v, c.want);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_TRUE(base::Is(v.error(), ErrInvalidRequest()));
      EXPECT_EQ(v.error().Message(), "gateway: invalid action request: " + c.want);
    }
  }
}

// Registers a person without a model and an agent with one, then checks each way to the fallback:
// no complete model, no such actor in the tenant, and no directory.
TEST(RegisteredModelTest, KnownModelOrUnknownSource) {
  auto dir = directory::NewMemRegistry();
  types::ActorRef person;
  person.actor_id = "p1";
  person.kind = types::ActorKind::kHuman;
  person.tenant_id = "t1";
  ASSERT_TRUE(dir->UpsertActor(person, {}).has_value());
  types::ActorRef agent;
  agent.actor_id = "a1";
  agent.kind = types::ActorKind::kAgent;
  agent.tenant_id = "t1";
  agent.sponsor = "p1";
  agent.model = types::ModelRef{"prov", "fam", "m1", types::ModelSource::kRegistered};
  ASSERT_TRUE(dir->UpsertActor(agent, {}).has_value());

  EXPECT_EQ(RegisteredModel(dir.get(), "t1", "a1"), agent.model);
  types::ModelRef unknown;
  unknown.source = types::ModelSource::kUnknown;
  EXPECT_EQ(RegisteredModel(dir.get(), "t1", "p1"), unknown);  // registered without a model
  // The same actor id under another tenant is a different actor, so the agent's model does not
  // leak across.
  EXPECT_EQ(RegisteredModel(dir.get(), "t2", "a1"), unknown);
  EXPECT_EQ(RegisteredModel(nullptr, "t1", "a1"), unknown);
}

}  // namespace
}  // namespace tevu::gateway
