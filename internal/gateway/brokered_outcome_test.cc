/*
 * Checks the closing receipt and the delivery rules through their free functions, without building
 * a gateway. Most tests use a hand-made sealed record and small outcomes, and compare the fields
 * or the exact refusal text. The delivery tests add in-memory registries and run one table through
 * the whole chain of checks, so each case is set up to pass every check before the one it aims at.
 * The last test uses a real in-memory journal, since it needs a receipt hash and a duplicate
 * refusal.
 */
#include "internal/gateway/brokered_outcome.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "internal/gateway/auth.h"

namespace tevu::gateway {
namespace {

using ::testing::StartsWith;
using types::EffectClass;
using types::ResultMode;

// Has an offset of one hour on purpose: a receipt that kept the time as given would fail the check
// that its offset is 0.
const base::Time kNow = base::Time::Unix(1767225600, 500).In(3600);

// Filled in by hand, with a record hash that no journal computed. That suffices where the hash is
// just copied into a receipt; the journal test clears it and seals for real.
journal::AuditRecord Sealed() {
  journal::AuditRecord rec;
  rec.intent.intent_id = "int-1";
  rec.intent.tenant_id = "acme";
  rec.intent.actor_id = "agent-1";
  rec.intent.work_id = "w1";
  rec.intent.approval_id = "ap-1";
  rec.intent.capability = "pay";
  rec.intent.capability_version = "1.0.0";
  rec.record_hash = "rh-1";
  rec.decision.allowed = true;
  return rec;
}

// Sets every field that the marker or the receipt reads from an outcome with a body. The body
// "hello" is five bytes long, which is the size the marker test expects.
Outcome WithBody() {
  return Outcome{.executed = true,
                 .rail_effect_id = "eff-1",
                 .rail_confirmed = true,
                 .response_digest = "sha256:00ff",
                 .result = ResultBody{.content_type = "text/plain", .data = "hello"}};
}

// Names a location and has no body, so it takes the rendezvous branch. The location is a parameter
// so that cases can use a registered or an unregistered one.
Outcome WithLocation(std::string where) {
  return Outcome{.executed = true, .result_resource_id = std::move(where)};
}

// Takes the three possible outcomes in turn: a body, a location, and neither. Each starts from an
// empty receipt, as the marker function does not clear fields set earlier.
TEST(ResultMarkerTest, MarksWhatTheOutcomeCarries) {
  journal::Receipt body;
  ApplyResultMarker(body, WithBody());
  EXPECT_EQ(body.result_mode, "inline_bounded");
  EXPECT_TRUE(body.payload_returned);
  EXPECT_EQ(body.result_bytes, 5);
  EXPECT_EQ(body.result_content_type, "text/plain");
  EXPECT_EQ(body.result_digest, "sha256:00ff");
  EXPECT_EQ(body.result_resource_id, "");

  journal::Receipt location;
  ApplyResultMarker(location, WithLocation("bucket-out"));
  EXPECT_EQ(location.result_mode, "rendezvous");
  EXPECT_FALSE(location.payload_returned);
  EXPECT_EQ(location.result_resource_id, "bucket-out");

  journal::Receipt nothing;
  // A digest without a body must not create a marker. Comparing whole receipts also catches a
  // change to a field that is not named here.
  ApplyResultMarker(nothing, Outcome{.executed = true, .response_digest = "d"});
  EXPECT_EQ(nothing, journal::Receipt{});
}

// Builds four receipts from one set of facts, changing the facts between them. The changes add up:
// the last receipt is both unconfirmed and refused delivery.
TEST(OutcomeReceiptTest, ReusesTheDecisionsReceiptAndConfirmsOnlyAnExecutedEffect) {
  const journal::AuditRecord sealed = Sealed();
  journal::Receipt decision;
  decision.receipt_id = "rcpt_decision";
  decision.custody = "inline";
  decision.grant_id = "gr-decision";
  decision.policy_bundle_hash = "bh";
  decision.input_hash = "ih";
  decision.engine_version = "tevu-policy/1";
  decision.class_ = EffectClass::kAuthorized;
  const types::Grant grant{.grant_id = "gr-other"};
  const Outcome outcome = WithBody();

  // Custody and grant id differ on purpose between the decision's receipt and these facts, so the
  // expectations show which source wins.
  OutcomeReceiptFacts f{.decision_receipt = &decision,
                        .custody = "broker",
                        .grant = &grant,
                        .sealed = &sealed,
                        .effect_class = EffectClass::kExecuted,
                        .rail_confirmed = true,
                        .outcome = &outcome,
                        .now = kNow};
  journal::Receipt r = BuildOutcomeReceipt(f);
  EXPECT_EQ(r.receipt_id, "rcpt_decision");
  EXPECT_EQ(r.execution_state, "");
  EXPECT_EQ(r.intent_id, "int-1");
  EXPECT_EQ(r.tenant_id, "acme");
  EXPECT_EQ(r.work_id, "w1");
  EXPECT_EQ(r.approval_id, "ap-1");
  EXPECT_EQ(r.custody, "inline");
  EXPECT_EQ(r.grant_id, "gr-decision");
  EXPECT_EQ(r.record_hash, "rh-1");
  EXPECT_EQ(r.effect_id, "eff-1");
  EXPECT_EQ(r.effect, "executed");
  EXPECT_EQ(r.class_, EffectClass::kExecuted);
  EXPECT_EQ(r.issued_at, kNow.UTC());
  // Checked apart from the time itself, in case equality looks at the instant alone and ignores
  // the offset.
  EXPECT_EQ(r.issued_at.Offset(), 0);
  EXPECT_TRUE(r.rail_confirmed);
  EXPECT_EQ(r.confirmed_at, r.issued_at);
  EXPECT_EQ(r.result_mode, "inline_bounded");
  EXPECT_EQ(r.policy_bundle_hash, "bh");
  EXPECT_EQ(r.engine_version, "tevu-policy/1");

  // An unused grant never states a confirmation, whatever the executor said.
  f.effect_class = EffectClass::kMintedUnused;
  // The facts still say the rail confirmed and the outcome still carries a body; only the class
  // has changed. This isolates the class as the reason the confirmation is dropped.
  r = BuildOutcomeReceipt(f);
  EXPECT_EQ(r.effect, "minted_unused");
  EXPECT_FALSE(r.rail_confirmed);
  EXPECT_EQ(r.confirmed_at, base::Time{});

  // Executed without confirmation: no confirmation time either.
  f.effect_class = EffectClass::kExecuted;
  f.rail_confirmed = false;
  r = BuildOutcomeReceipt(f);
  EXPECT_FALSE(r.rail_confirmed);
  EXPECT_EQ(r.confirmed_at, base::Time{});

  // A refused result leaves no marker; the effect stays executed.
  f.delivery_refused = true;
  // The outcome still holds its five-byte body, so a size of 0 shows that the marker was skipped,
  // not that there was nothing to mark.
  r = BuildOutcomeReceipt(f);
  EXPECT_EQ(r.class_, EffectClass::kExecuted);
  EXPECT_EQ(r.result_mode, "");
  EXPECT_FALSE(r.payload_returned);
  EXPECT_EQ(r.result_bytes, 0);
}

// The decision receipt is present but has an empty id, which must count the same as having none.
// Custody and grant id then come from the facts, and the policy hash stays blank because there was
// nothing to copy.
TEST(OutcomeReceiptTest, WithoutADecisionReceiptStartsAFreshOne) {
  const journal::AuditRecord sealed = Sealed();
  const journal::Receipt none;
  const types::Grant grant{.grant_id = "gr-1"};
  const Outcome nothing;
  journal::Receipt r = BuildOutcomeReceipt({.decision_receipt = &none,
                                            .custody = "broker",
                                            .grant = &grant,
                                            .sealed = &sealed,
                                            .effect_class = EffectClass::kDenied,
                                            .outcome = &nothing,
                                            .now = kNow});
  EXPECT_THAT(r.receipt_id.str(), StartsWith("rcpt_"));
  EXPECT_EQ(r.custody, "broker");
  EXPECT_EQ(r.grant_id, "gr-1");
  EXPECT_EQ(r.effect, "denied");
  EXPECT_EQ(r.class_, EffectClass::kDenied);
  EXPECT_EQ(r.policy_bundle_hash, "");
  // A second build must produce another id. The effect class is left out here and falls back to
  // its default, which does not matter for comparing ids.
  EXPECT_NE(BuildOutcomeReceipt({.decision_receipt = &none,
                                 .grant = &grant,
                                 .sealed = &sealed,
                                 .outcome = &nothing,
                                 .now = kNow})
                .receipt_id,
            r.receipt_id);
}

// Holds one capability for each result mode the table needs, plus a retired version and a single
// registered location.
class ResultDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register("pay", "1.0.0", ResultMode::kInlineBounded, "");
    Register("pay", "0.9.0", ResultMode::kInlineBounded, "");
    Register("digest", "1.0.0", ResultMode::kDigest, "");
    Register("fetch", "1.0.0", ResultMode::kRendezvous, "bucket-out");
    // Version 0.9.0 is registered and then retired, to stand for a registration that disappears
    // between the decision and the delivery. Version 1.0.0 of the same capability stays active and
    // must not be used in its place.
    ASSERT_TRUE(capabilities_->Retire("pay", "0.9.0").has_value());
    types::Resource bucket{.resource_id = "bucket-out",
                           .tenant_id = "acme",
                           .locator = "s3://acme-out",
                           .owner = "ops@example.com"};
    ASSERT_TRUE(resources_->Register(bucket).has_value());
  }

  // The assertion returns from this helper only, so SetUp would go on after a failed registration,
  // although the test is already marked as failed.
  void Register(std::string id, std::string version, ResultMode mode, std::string where) {
    types::Capability c;
    c.capability_id = std::move(id);
    c.version = std::move(version);
    c.owner = "ops@example.com";
    c.result_mode = mode;
    c.result_resource_id = std::move(where);
    ASSERT_TRUE(capabilities_->Register(c).has_value());
  }

  std::shared_ptr<capability::MemRegistry> capabilities_ =
      std::make_shared<capability::MemRegistry>();
  std::shared_ptr<resource::Registry> resources_ = resource::NewMemRegistry();
};

// Cases are built so that a single condition is wrong. When the request names another actor, for
// example, the verified caller is still the right one, and the reverse holds for the case with
// another caller.
TEST_F(ResultDeliveryTest, EachCheckRefusesWithItsSentence) {
  const ActionRequest own{.tenant_id = "acme", .actor_id = "agent-1"};
  const Caller agent{.tenant_id = "acme", .actor_id = "agent-1"};
  const Caller other{.tenant_id = "acme", .actor_id = "agent-2"};
  // The first row names the unregistered capability "gone" with a blank version and still passes:
  // with no result to deliver, the registry is not consulted.
  struct Case {
    std::string name;
    std::string capability;
    std::string version;
    Outcome outcome;
    ActionRequest action;
    std::optional<Caller> caller;
    bool authenticated = true;
    bool with_resources = true;
    // Holds only the part that differs between cases; the common prefix is added when the messages
    // are compared.
    std::string refusal;  // after the sentinel's text; empty: delivered
  } cases[] = {
      {"nothing to deliver", "gone", "", Outcome{.executed = true}, own, agent, true, true, ""},
      {"body under inline_bounded", "pay", "1.0.0", WithBody(), own, agent, true, true, ""},
      {"body under digest", "digest", "1.0.0", WithBody(), own, agent, true, true,
       R"(the executor returned a body for capability "digest" version "1.0.0", whose )"
       "registered result mode is digest; a result path is registration data and an "
       "unregistered one is refused"},
      {"location under inline_bounded", "pay", "1.0.0", WithLocation("bucket-out"), own, agent,
       true, true,
       R"(the executor returned location "bucket-out" for capability "pay" version "1.0.0", )"
       "whose registered result mode is inline_bounded; only a rendezvous capability returns a "
       "location"},
      {"registered location", "fetch", "1.0.0", WithLocation("bucket-out"), own, agent, true, true,
       ""},
      {"unregistered location", "fetch", "1.0.0", WithLocation("bucket-rail"), own, agent, true,
       true,
       R"(result resource "bucket-rail" is not registered for tenant "acme"; a rendezvous )"
       "returns a registered location, never one the rail named"},
      {"no resource registry", "fetch", "1.0.0", WithLocation("bucket-out"), own, agent, true,
       false,
       R"(the outcome names result resource "bucket-out" and this deployment wires no )"
       "resource registry, so the location cannot be resolved to a registration"},
      // A registration that cannot be read lets nothing through.
      {"version retired since the decision", "pay", "0.9.0", WithBody(), own, agent, true, true,
       R"(the registration of capability "pay" version "0.9.0" cannot be read, so its result )"
       "mode is unknown; a result is delivered only in the mode its registration names"},
      {"blank version", "digest", "", WithBody(), own, agent, true, true,
       R"(the registration of capability "digest" version "" cannot be read, so its result )"
       "mode is unknown; a result is delivered only in the mode its registration names"},
      {"addressed to another actor", "pay", "1.0.0", WithBody(),
       ActionRequest{.tenant_id = "acme", .actor_id = "agent-2"}, agent, true, true,
       "the response is addressed to acme/agent-2 and the record was sealed for acme/agent-1"},
      {"another verified caller", "pay", "1.0.0", WithBody(), own, other, true, true,
       "the verified caller acme/agent-2 is not the actor the record was sealed for "
       "(acme/agent-1); a result is returned to the caller that made the call and to nobody "
       "else"},
      {"no caller on a verifying gateway", "pay", "1.0.0", WithBody(), own, std::nullopt, true,
       true, "the gateway authenticated this call and the result path received no verified caller"},
      {"no caller on an open gateway", "pay", "1.0.0", WithBody(), own, std::nullopt, false, true,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    journal::AuditRecord sealed = Sealed();
    // The version is passed to the check separately, so the "1.0.0" inside the sealed intent stays
    // the same even in the cases that test 0.9.0 or a blank version.
    sealed.intent.capability = c.capability;
    const ResultDeliverySources sources{.capabilities = capabilities_.get(),
                                        .resources = c.with_resources ? resources_.get() : nullptr,
                                        .authenticated = c.authenticated};
    base::Result<void> r;
    // The caller context is a local object passed by address, so the check has to run inside this
    // block while it is alive. Without a caller the context is null, which must read as "no
    // verified caller".
    if (c.caller) {
      CallerContext ctx = WithCaller(nullptr, *c.caller);
      r = CheckResultDelivery(sources, &ctx, sealed, c.action, c.outcome, c.version);
    } else {
      r = CheckResultDelivery(sources, nullptr, sealed, c.action, c.outcome, c.version);
    }
    if (c.refusal.empty()) {
      // The error is streamed only when the expectation fails, so it is not read from a successful
      // result.
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The sentinel is checked as well as the text, because callers recognise a refused delivery by
    // the error it wraps and not by its wording.
    EXPECT_TRUE(base::Is(r.error(), ErrResultDelivery()));
    EXPECT_EQ(r.error().Message(),
              "gateway: the result may not be delivered to this caller: " + c.refusal);
  }
}

// Runs a record through Record and Seal first, so that the receipt refers to an intent the journal
// really holds.
TEST(PersistOutcomeReceiptTest, KeepsTheSealedFormWhereTheJournalOffersIt) {
  std::unique_ptr<journal::JournalStore> st = journal::NewMemStore();
  journal::AuditRecord rec = Sealed();
  // The made-up hash is removed before the record goes in; the receipt below is built from the
  // record that Seal returned.
  rec.record_hash.clear();
  rec.policy_bundle_id = "pb_0123456789abcdef";
  rec.sealed_at = kNow;
  ASSERT_TRUE(st->Record(rec).has_value());
  base::Result<journal::AuditRecord> sealed = st->Seal("int-1");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().Message();

  const types::Grant grant{.grant_id = "gr-1"};
  const Outcome outcome = WithBody();
  // No decision receipt is given, so the builder creates a new id. Built once and reused, that id
  // is what makes the second attempt below a duplicate.
  journal::Receipt built = BuildOutcomeReceipt({.grant = &grant,
                                                .sealed = &*sealed,
                                                .effect_class = EffectClass::kExecuted,
                                                .rail_confirmed = true,
                                                .outcome = &outcome,
                                                .now = kNow});
  // The receipt is passed by value, so the original is still intact for the id comparison and for
  // the repeated call.
  base::Result<journal::Receipt> kept = PersistOutcomeReceipt(*st, built);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_FALSE(kept->receipt_hash.empty());
  EXPECT_EQ(kept->receipt_id, built.receipt_id);

  // The same id again is the journal's refusal, returned as it is.
  base::Result<journal::Receipt> again = PersistOutcomeReceipt(*st, built);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), journal::ErrDuplicateReceipt()));
}

}  // namespace
}  // namespace tevu::gateway
