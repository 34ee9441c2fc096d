/*
 * Pins what callers can observe of the provisioning records: the canonical bytes and digest of a
 * plan, the rules for refusing or validating one, the registration built from a result, and how a
 * live state is compared with a registered one. The tests start from small builders that return a
 * fresh value on each call, so a test may change its copy freely. Many expectations quote whole
 * error messages, so rewording an error fails here as well as a change of behaviour. Inspection
 * runs against in-memory providers with fixed answers; only the golden plan comparison reads a
 * file.
 */
#include "internal/surface/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/ids/ids.h"

namespace tevu::surface {
namespace {

// Looks in the directory named by TEVU_TESTDATA, or in "testdata" under the working directory when
// that is unset. The file is opened in binary mode so that no newline translation alters bytes
// that are compared exactly. A file that cannot be opened yields an empty string rather than a
// failure, so the caller has to check for that.
std::string ReadTestdata(const std::string& name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  std::ifstream in(std::string(dir != nullptr ? dir : "testdata") + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Dereferences the parse result unchecked, so the text must be valid RFC 3339.
base::Time At(std::string_view text) { return *base::Time::Parse(base::kRFC3339, text); }

// The baseline that passes Validate; tests break or loosen one field at a time. Expected messages
// quote "num-1", and the registration test reads back the owner and the country, so changing a
// value here means changing those too. Designated initializers must follow the member order of the
// header, so reordering the struct stops this from compiling.
ProvisioningRequest GoodRequest() {
  return ProvisioningRequest{
      .tenant_id = "acme",
      .surface_id = "num-1",
      .kind = kKindNumber,
      .provider = "m365",
      .owner = "ops@acme.example",
      .data_class = types::DataClassification::kInternal,
      .residency = "eu",
      .principal = "agent-7@acme.example",
      .spec = Spec{{"country", "GB"}},
      .secret_ref = types::SecretRef{.secret_ref_id = "graph-app", .tenant_id = "acme"},
  };
}

// A plan with every field set, so that the golden form shows each one.
ProvisioningPlan FullPlan() {
  // Any value changed here changes the canonical bytes, so the golden file and the digest literal
  // have to be renewed together with it.
  ProvisioningPlan p;
  p.plan_id = PlanID("acme", "num-1", "m365");
  p.tenant_id = "acme";
  p.surface_id = "num-1";
  p.provider = "m365";
  p.kind = kKindNumber;
  p.principal = "agent-7@acme.example";
  p.owner = "ops@acme.example";
  p.data_class = types::DataClassification::kInternal;
  p.residency = "eu";
  // The expiry carries a half second and a +02:00 offset while the creation time is plain UTC, so
  // the golden bytes also settle how fractions and offsets are written.
  p.secret_ref = types::SecretRef{.secret_ref_id = "graph-app",
                                  .tenant_id = "acme",
                                  .name = "graph",
                                  .location = types::Location::kKMS,
                                  .handle = "kms://key/1",
                                  .expires_at = At("2027-01-02T03:04:05.5+02:00"),
                                  .created_at = At("2026-01-02T03:04:05Z")};
  // The keys are out of alphabetical order, and one entry contains < and &, which JSON encoders
  // may either escape or leave alone. The golden bytes therefore fix both the key order and the
  // escaping.
  p.spec = Spec{{"zone", "b"}, {"country", "GB"}, {"a<b", "x&y"}};
  p.api_versions = {"v1.0", "beta"};
  p.steps = {Step{.id = "telephony/assign-number",
                  .verb = "assign",
                  .object = "+44 20 7946 0000",
                  .detail = "assign the number",
                  .method = "POST",
                  .path = "/admin/teams/telephoneNumbers",
                  .idempotency_key = "idem-1",
                  .license = "Teams Phone",
                  .monthly_cost_usd = 8.25}};
  p.preconditions = {Precondition{.kind = "license",
                                  .name = "Teams Phone",
                                  .detail = "one seat free",
                                  .satisfied = true,
                                  .required = true}};
  p.licenses = {"Teams Phone"};
  // Large enough that the choice between plain digits and an exponent matters to the bytes. It is
  // not the sum of the steps, which is 8.25, and the plan still encodes: Canonical writes the
  // total as given and does not reconcile it.
  p.monthly_cost_usd = 1e21;
  // Present but without elements, to stand beside a list that was never set; the two encode
  // differently.
  p.refusals = base::List<std::string>::Empty();
  return p;  // Notes stays absent
}

// Compares the entire encoding, because the digest covers every byte: a renamed field, a new field
// or another number format would give the same plan a different digest from the one an operator
// approved.
TEST(PlanTest, CanonicalGolden) {
  auto c = FullPlan().Canonical();
  ASSERT_TRUE(c) << c.error().Message();
  const std::string golden = ReadTestdata("full_plan.canonical.json");
  // Catches a missing or misplaced golden file before the comparison reports it as a wrong
  // encoding.
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(*c, golden);
  // sha256sum testdata/full_plan.canonical.json
  auto d = FullPlan().Digest();
  ASSERT_TRUE(d);
  // A literal rather than a hash computed here, so that a change in the hashing itself is noticed.
  // The golden file must hold exactly the hashed bytes; an editor that appends a newline breaks
  // the match.
  EXPECT_EQ(*d, "d2a328584a6a06a4d6dee8d30fd6ae552d86837f80347b6f5189d86354865ce3");
  EXPECT_EQ(FullPlan().plan_id, "plan_6df5a67cf6d4cd90");
}

TEST(PlanTest, DigestIgnoresSpecInsertionOrderAndTellsNullFromEmpty) {
  ProvisioningPlan a = FullPlan();
  ProvisioningPlan b = FullPlan();
  // Emptied first so that the keys go in as a<b, country, zone, the reverse of the order FullPlan
  // uses.
  b.spec = Spec();
  b.spec["a<b"] = "x&y";
  b.spec["country"] = "GB";
  b.spec["zone"] = "b";
  EXPECT_EQ(*a.Digest(), *b.Digest());

  // From here the plans differ only in absent against empty notes, and that alone changes the
  // digest. Code that copies or stores a plan between approval and apply has to preserve the
  // difference.
  b.notes = base::List<std::string>::Empty();
  EXPECT_NE(*a.Digest(), *b.Digest());
  EXPECT_NE(b.Canonical()->find("\"Notes\":[]"), std::string::npos);
  EXPECT_NE(a.Canonical()->find("\"Notes\":null"), std::string::npos);
}

// JSON has no form for NaN. Digest hands on the encoder's failure unchanged instead of hashing
// something partial, so such a plan has no digest to approve.
TEST(PlanTest, NonFiniteCostCannotBeEncoded) {
  ProvisioningPlan p = FullPlan();
  p.monthly_cost_usd = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(p.Canonical());
  auto d = p.Digest();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), p.Canonical().error().Message());
}

TEST(PlanTest, PlanIDIsDeterministic) {
  EXPECT_EQ(PlanID("acme", "num-1", "m365"), ids::Deterministic("plan", {"acme", "num-1", "m365"}));
  // Five characters for "plan_" and sixteen for the hex digits.
  EXPECT_EQ(PlanID("acme", "num-1", "m365").size(), 5u + 16u);
  // One trailing space gives another id, so callers must pass the parts in the same spelling each
  // time.
  EXPECT_NE(PlanID("acme", "num-1", "m365"), PlanID("acme ", "num-1", "m365"));
  // Both pairs join to "acmenum-1", so this holds only if the boundaries between the parts enter
  // the hash and not just their joined text.
  EXPECT_NE(PlanID("ac", "menum-1", "m365"), PlanID("acme", "num-1", "m365"));
}

TEST(PlanTest, RequestRoundTrip) {
  ProvisioningPlan p = FullPlan();
  ProvisioningRequest r = p.Request();
  EXPECT_EQ(r.surface_id, "num-1");
  EXPECT_EQ(r.secret_ref, p.secret_ref);
  EXPECT_EQ(r.spec, p.spec);
  // The request must own its spec: if it shared storage with the plan, this write would alter a
  // plan whose digest may already have been approved.
  r.spec["zone"] = "c";
  EXPECT_EQ(p.spec.at("zone"), "b");
}

TEST(PlanTest, Refused) {
  struct Case {
    std::string name;
    base::List<Precondition> preconditions;
    base::List<std::string> refusals;
    std::string message;  // empty: may be applied
  };
  // A blank name falls back to the kind, here "license", and a blank detail to a standard
  // sentence. In the second case the satisfied "api" entry is passed over, " agent " and " not
  // found " are trimmed to "agent: not found", and neither the later precondition nor the refusal
  // is mentioned. Refusals are joined with "; " and count only when no required precondition
  // fails; a present but empty list refuses nothing.
  const Case cases[] = {
      {"blank name and detail",
       {Precondition{.kind = "license", .name = " ", .detail = "", .required = true}},
       {},
       "surface: the plan states a precondition that is not met: plan plan_x: license: required "
       "precondition is not satisfied"},
      {"first required unsatisfied wins",
       {Precondition{
            .kind = "api", .name = "graph", .detail = "ok", .satisfied = true, .required = true},
        Precondition{.kind = "user", .name = " agent ", .detail = " not found ", .required = true},
        Precondition{.kind = "target", .name = "later", .required = true}},
       {"ignored"},
       "surface: the plan states a precondition that is not met: plan plan_x: agent: not found"},
      {"unsatisfied but not required", {Precondition{.kind = "license", .name = "E5"}}, {}, ""},
      {"two refusals",
       {},
       {"no seat", "no number"},
       "surface: the plan states a precondition that is not met: plan plan_x: no seat; no number"},
      {"empty refusals", {}, base::List<std::string>::Empty(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything else keeps its default, so the accepted cases also show that a plan without steps
    // is not refused for that.
    ProvisioningPlan p;
    p.plan_id = "plan_x";
    p.preconditions = c.preconditions;
    p.refusals = c.refusals;
    auto r = p.Refused();
    if (c.message.empty()) {
      EXPECT_TRUE(r);
      continue;
    }
    ASSERT_FALSE(r);
    // Callers branch on the sentinel and operators read the text, so both are checked.
    EXPECT_TRUE(base::Is(r.error(), ErrPlanRefused()));
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(RequestTest, Validate) {
  struct Case {
    std::string name;
    std::function<void(ProvisioningRequest&)> edit;
    std::string message;
    bool invalid = false;  // ErrInvalid rather than ErrBadRequest
  };
  // The text that ErrBadRequest puts before the reason; the two credential cases carry the other
  // prefix and so spell out their whole message.
  const std::string bad = "surface: the provisioning request is not usable: ";
  // A single space or a tab counts as missing, since blank text is treated like empty text. The
  // credential cases show that the message keeps only the first four characters, "xoxb" after
  // trimming and "QQQQ", and replaces the rest with an ellipsis and "[redacted]"; errors end up in
  // logs, so the full value must not appear in them.
  const Case cases[] = {
      {"no tenant", [](auto& r) { r.tenant_id = " "; },
       bad + "a provisioning request needs a tenant"},
      {"no surface", [](auto& r) { r.surface_id = ""; },
       bad + "a provisioning request needs a surface id, because the plan an operator approves "
             "and the record that is written must name the same surface"},
      {"api kind", [](auto& r) { r.kind = types::ResourceKind::kAPI; },
       bad + "kind api is not a work surface; a surface is one of mailbox, number, chat_handle, "
             "browser_profile, desktop, and a table, bucket, repo, queue, API or graph is data or "
             "an endpoint rather than somewhere an agent works from"},
      {"no provider", [](auto& r) { r.provider = ""; },
       bad + "surface \"num-1\" names no provider"},
      {"owner a sentence", [](auto& r) { r.owner = "the on-call person"; },
       bad + "surface \"num-1\" names owner \"the on-call person\", which is not a registered "
             "person identifier"},
      {"data class", [](auto& r) { r.data_class = static_cast<types::DataClassification>(-1); },
       bad + "surface \"num-1\" has an unknown data classification -1"},
      {"no principal", [](auto& r) { r.principal = "\t"; },
       bad + "surface \"num-1\" names no principal; a surface is given to an agent identity, and "
             "a surface with no principal belongs to nobody and can be revoked by nobody"},
      {"secret ref id a token", [](auto& r) { r.secret_ref.secret_ref_id = " xoxb-123 "; },
       "surface: not registrable: SecretRefID \"xoxb\xE2\x80\xA6[redacted]\" looks like a "
       "credential; a surface record is registration data and never holds a secret, so register "
       "the credential reference in custody and put the provider's own identifier here",
       true},
      {"spec value of 40 base64 characters", [](auto& r) { r.spec["pin"] = std::string(40, 'Q'); },
       "surface: not registrable: spec pin \"QQQQ\xE2\x80\xA6[redacted]\" looks like a "
       "credential; a surface record is registration data and never holds a secret, so register "
       "the credential reference in custody and put the provider's own identifier here",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case so that one edit cannot cause the failure expected of the next.
    ProvisioningRequest r = GoodRequest();
    c.edit(r);
    auto v = r.Validate();
    ASSERT_FALSE(v);
    EXPECT_TRUE(base::Is(v.error(), c.invalid ? ErrInvalid() : ErrBadRequest()));
    EXPECT_EQ(v.error().Message(), c.message);
  }
  ProvisioningRequest loose = GoodRequest();
  loose.surface_id = "num 1";  // a request is not held to the identifier rules
  EXPECT_TRUE(loose.Validate());
}

TEST(ResultTest, ValidateAndRevocation) {
  // A claimed revocation without confirmation is invalid as a result, which is stricter than
  // merely reporting RevocationConfirmed as false.
  Result revoked{.surface_id = "num-1", .outcome = Outcome::kRevoked, .confirmed = false};
  auto v = revoked.Validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().Message(),
            "surface: the provisioning request is not usable: provider result for surface "
            "\"num-1\" claims a revocation it did not confirm; a revocation the provider did not "
            "confirm is not a revocation");
  // An unconfirmed "already gone" is a valid answer but still no proof of revocation, so callers
  // need RevocationConfirmed and cannot rely on Validate alone.
  Result gone{.surface_id = "num-1", .outcome = Outcome::kAlreadyGone, .confirmed = false};
  EXPECT_TRUE(gone.Validate());
  EXPECT_FALSE(gone.RevocationConfirmed());
  gone.confirmed = true;
  EXPECT_TRUE(gone.RevocationConfirmed());
  revoked.confirmed = true;
  EXPECT_TRUE(revoked.RevocationConfirmed());
  Result applied{.surface_id = "num-1", .outcome = Outcome::kApplied, .confirmed = true};
  EXPECT_FALSE(applied.RevocationConfirmed());

  // One past the last enumerator, kAlreadyGone, which is 3.
  Result odd{.surface_id = "num-1", .outcome = static_cast<Outcome>(4)};
  EXPECT_EQ(odd.Validate().error().Message(),
            "surface: the provisioning request is not usable: provider result for surface "
            "\"num-1\" has an unknown outcome 4");
  // The outcome defaults to kApplied, which is valid, so it is the credential-shaped handle that
  // fails, and with ErrInvalid rather than ErrBadRequest.
  Result keyed{.surface_id = "num-1", .provider_ref = "ASIA123"};
  EXPECT_TRUE(base::Is(keyed.Validate().error(), ErrInvalid()));
  EXPECT_EQ(String(Outcome::kAlreadyGone), "already_gone");
}

TEST(RecordTest, ValidateAndLine) {
  Record r{.action = "apply",
           .surface_id = "num-1",
           .tenant_id = "acme",
           .kind = kKindNumber,
           .provider = "m365",
           .kind_name = KindString(kKindNumber),
           .plan_id = "plan_0123456789abcdef",
           .plan_digest = std::string(64, 'a'),
           .outcome = Outcome::kApplied,
           .provider_ref = "+442079460000",
           .detail = "assigned",
           .at = At("2026-03-04T05:06:07.25Z")};
  EXPECT_TRUE(r.Validate());
  // Kind and Outcome are written as numbers, 7 and 0, which is why the line also carries KindName.
  // Readers of these lines depend on the key names and their order, so the whole string is
  // compared.
  EXPECT_EQ(*base::json::Encode(r),
            "{\"Action\":\"apply\",\"SurfaceID\":\"num-1\",\"TenantID\":\"acme\",\"Kind\":7,"
            "\"Provider\":\"m365\",\"KindName\":\"number\",\"PlanID\":\"plan_0123456789abcdef\","
            "\"PlanDigest\":\"" +
                std::string(64, 'a') +
                "\",\"Outcome\":0,\"ProviderRef\":\"+442079460000\",\"Detail\":\"assigned\","
                "\"At\":\"2026-03-04T05:06:07.25Z\"}");
  r.kind_name = " ";
  EXPECT_EQ(r.Validate().error().Message(),
            "surface: the provisioning request is not usable: a record needs an action, a "
            "surface, a tenant and a kind name");
}

TEST(SurfaceForTest, BuildsTheRegistration) {
  // Given with an offset on purpose: the registration must store it as UTC, 05:08:09 on the same
  // day.
  const base::Time at = At("2026-05-06T07:08:09+02:00");
  struct Case {
    std::string name;
    Result result;
    std::string message;  // empty: built
    State state = State::kProvisioning;
    std::string ref;
  };
  // The handle is trimmed before it decides the state: two spaces become empty and leave the
  // surface provisioning, while " +4420" becomes "+4420" and makes it active. A result for another
  // surface, or one that reports a revocation, builds nothing.
  const Case cases[] = {
      {"handle of two spaces",
       Result{.surface_id = "num-1", .outcome = Outcome::kUnchanged, .provider_ref = "  "}, "",
       State::kProvisioning, ""},
      {"handle with a leading space",
       Result{.surface_id = "num-1", .outcome = Outcome::kApplied, .provider_ref = " +4420"}, "",
       State::kActive, "+4420"},
      {"another surface",
       Result{.surface_id = "num-2", .provider = "m365", .outcome = Outcome::kApplied},
       "surface: the provisioning request is not usable: result names surface \"num-2\" but the "
       "request named \"num-1\"; a handle from one surface must never be filed against another"},
      {"revoked", Result{.surface_id = "num-1", .outcome = Outcome::kRevoked, .confirmed = true},
       "surface: the provisioning request is not usable: result for surface \"num-1\" is revoked, "
       "so it does not describe a surface that exists"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SurfaceFor(GoodRequest(), c.result, at);
    if (!c.message.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Message(), c.message);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ(s->state, c.state);
    EXPECT_EQ(s->provider_ref, c.ref);
    EXPECT_EQ(s->created_at, at.UTC());
    EXPECT_EQ(s->updated_at, at.UTC());
    // Taken from the request's owner, not from its principal.
    EXPECT_EQ(s->provisioned_by, "ops@acme.example");
    EXPECT_EQ(s->custody, types::CustodyKind::kInline);
    EXPECT_EQ(s->revision, 0u);
    EXPECT_EQ(s->spec.at("country"), "GB");
  }
  // A registration is held to the identifier rules the request is not.
  ProvisioningRequest loose = GoodRequest();
  // The request and the result both use "num 1", so the check that they name the same surface
  // passes and the identifier rule is what fails.
  loose.surface_id = "num 1";
  auto s = SurfaceFor(loose, Result{.surface_id = "num 1"}, at);
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), ErrInvalid()));
}

// A provider answering from fixed values, optionally also a reporter.
class FixedProvider : public Provider {
 public:
  // Holds either a state or an error, so one class serves both the answering and the failing
  // provider; a bare State or Error converts at the call.
  explicit FixedProvider(base::Result<State> state) : state_(std::move(state)) {}
  // Apply, Plan and Revoke are here because the contract declares them pure virtual; the
  // inspection tests do not use their empty answers.
  base::Result<Result> Apply(const base::Context*, const ProvisioningPlan&) override {
    return Result{};
  }
  base::Result<State> Inspect(const base::Context*, const Surface&) override { return state_; }
  base::Result<ProvisioningPlan> Plan(const base::Context*, const ProvisioningRequest&) override {
    return ProvisioningPlan{};
  }
  base::Result<Result> Revoke(const base::Context*, const Surface&) override { return Result{}; }

 private:
  base::Result<State> state_;
};

// Implements both interfaces, so that InspectSurface, given it as a Provider, has to notice that
// it is a Reporter too.
class FixedReporter final : public FixedProvider, public Reporter {
 public:
  // The active state given to the base is what Inspect would answer. The odd-state case expects a
  // 9 in its message, which can only come from InspectDetail, so falling back to Inspect would be
  // noticed.
  explicit FixedReporter(Inspection in) : FixedProvider(State::kActive), in_(std::move(in)) {}
  base::Result<Inspection> InspectDetail(const base::Context*, const Surface&) override {
    return in_;
  }

 private:
  Inspection in_;
};

TEST(InspectSurfaceTest, AnswersAndChecks) {
  const Surface registered{
      .surface_id = "num-1", .tenant_id = "acme", .provider_ref = "+4420", .state = State::kActive};
  // A null provider produces an error in the answer instead of being dereferenced. The null
  // context is harmless here because the fixtures ignore it.
  InspectAnswer none = InspectSurface(nullptr, nullptr, registered);
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.error->Message(), "surface: the provider is unavailable: no provider");

  // Plain Inspect returns only a state, so the rest is filled in: deprovisioned means not found,
  // and the handle is the registered "+4420". The register still says active, hence the drift.
  FixedProvider gone(State::kDeprovisioned);
  InspectAnswer a = InspectSurface(nullptr, &gone, registered);
  EXPECT_FALSE(a.error.has_value());
  EXPECT_FALSE(a.inspection.found);
  EXPECT_EQ(a.inspection.provider_ref, "+4420");
  EXPECT_TRUE(a.inspection.Drift(registered));

  // The provider's own error comes through with no added prefix.
  FixedProvider failing(base::Error::New("graph: 503"));
  a = InspectSurface(nullptr, &failing, registered);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->Message(), "graph: 503");

  // Found but without a handle: the answer cannot be compared with the register, so it is reported
  // as not confirmed.
  FixedReporter empty_handle(Inspection{.state = State::kActive, .found = true});
  a = InspectSurface(nullptr, &empty_handle, registered);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_TRUE(base::Is(*a.error, ErrNotApplied()));
  EXPECT_TRUE(a.inspection.found);  // what the provider said is still shown
  EXPECT_EQ(a.error->Message(),
            "surface: the provider did not confirm the step: provider reported surface \"num-1\" "
            "as present with no handle; a present surface has a handle the register can be "
            "compared against");

  // The handle "x" is set so that the missing-handle check cannot be the one that fails; the state
  // 9 is.
  FixedReporter odd_state(
      Inspection{.state = static_cast<State>(9), .provider_ref = "x", .found = true});
  a = InspectSurface(nullptr, &odd_state, registered);
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->Message(),
            "surface: the provider is unavailable: provider reported an unknown state 9 for "
            "surface \"num-1\"");
}

TEST(DriftTest, Table) {
  struct Case {
    Inspection live;
    State registered;
    std::string registered_ref;
    bool drift;
  };
  // A surface that is not found drifts unless it is registered as deprovisioned. One that is found
  // drifts if exactly one side says deprovisioned, or if it is suspended while registered active;
  // the reverse, active while registered suspended, does not count, nor does still provisioning.
  // Handles are compared only when both are non-empty: "r2" against "r" drifts, "r2" against ""
  // does not.
  const Case cases[] = {
      {{.state = State::kDeprovisioned, .found = false}, State::kActive, "r", true},
      {{.state = State::kDeprovisioned, .found = false}, State::kDeprovisioned, "r", false},
      {{.state = State::kActive, .provider_ref = "r", .found = true},
       State::kDeprovisioned,
       "r",
       true},
      {{.state = State::kDeprovisioned, .provider_ref = "r", .found = true},
       State::kActive,
       "r",
       true},
      {{.state = State::kSuspended, .provider_ref = "r", .found = true}, State::kActive, "r", true},
      {{.state = State::kActive, .provider_ref = "r", .found = true},
       State::kSuspended,
       "r",
       false},
      {{.state = State::kProvisioning, .provider_ref = "r", .found = true},
       State::kActive,
       "r",
       false},
      {{.state = State::kActive, .provider_ref = "", .found = true}, State::kActive, "r", false},
      {{.state = State::kActive, .provider_ref = "r2", .found = true}, State::kActive, "", false},
      {{.state = State::kActive, .provider_ref = "r2", .found = true}, State::kActive, "r", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The rows have no names, so a failure is identified by its zero-based position in the table.
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    Surface s{.provider_ref = c.registered_ref, .state = c.registered};
    EXPECT_EQ(c.live.Drift(s), c.drift);
  }
}

}  // namespace
}  // namespace tevu::surface
