/*
 * Checks offboarding from plan to sealed record: a record's holdings are sorted into programmatic
 * and manual steps, the steps are carried out through revokers, and the outcome is written to a
 * journal. The planning tests use records in memory and fake revokers, while the execution and
 * seal tests run against file stores for secrets, surfaces and the journal in a temporary
 * directory. Messages are compared word for word and JSON against golden files, so a change of
 * wording or field layout shows up here. Several tests apply a plan twice or edit it in between,
 * to show what survives a failure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/hash/canonical.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/fixture_test.h"
#include "internal/lifecycle/offboard.h"
#include "internal/lifecycle/revokers.h"
#include "internal/lifecycle/seal.h"
#include "internal/secret/secret.h"
#include "internal/surface/file_store.h"
#include "internal/surface/surface.h"

namespace tevu::lifecycle {
namespace {

using testing::FakeRevoker;
using testing::T;
using testing::ValidRecord;

// The same moment as 10:00:00Z. The offset is there so that an expected text in UTC fails if a
// conversion is left out.
const base::Time kNow = T("2026-05-01T12:00:00+02:00");

// Ends with a newline to match the golden files. A value that cannot be encoded fails the test and
// gives an empty string, so the result is never dereferenced without a value.
std::string Indented(const auto& v) {
  auto text = base::json::Encode(v, {.indent = "  "});
  EXPECT_TRUE(text) << text.error().Message();
  return text ? *text + "\n" : "";
}

// ---- Planning ----

TEST(PlanTest, GoldenPlanWritesNoProgrammaticStepsAsNull) {
  Record rec = ValidRecord();
  rec.model.source = "registered";
  // The only holding names no revoker, so it becomes a manual step and the programmatic list stays
  // nil.
  rec.holdings = {Holding{
      .kind = "mailbox", .locator = "bot@acme.example", .human_action = "close the mailbox"}};
  auto plan = PlanOffboarding(rec, {.now = T("2026-05-01T12:00:00+02:00")}, {});
  ASSERT_TRUE(plan) << plan.error().Message();
  const std::string golden = testing::ReadTestdata("plan.json");
  EXPECT_EQ(Indented(*plan), golden);
  // Decoding and encoding again must give the same bytes, so a plan kept as JSON loses nothing,
  // including the difference between a nil and an empty list.
  auto back = base::json::Decode<OffboardPlan>(golden);
  ASSERT_TRUE(back);
  EXPECT_EQ(Indented(*back), golden);
}

TEST(PlanTest, BlockersAndRefusal) {
  struct Case {
    std::string name;
    // Edits a fresh record, options and facts before planning, so no case sees the changes of
    // another.
    std::function<void(Record&, Options&, Facts&)> edit;
    std::vector<std::string> blockers;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"nothing blocks", [](Record&, Options&, Facts&) {}, {}, false},
      {"pending approval",
       [](Record&, Options&, Facts& f) { f.pending_approvals = {"apr_1"}; },
       {"pending approval apr_1 is not decided; decide it, or force the offboarding and record "
        "that you did"},
       true},
      {"pending approval forced",
       [](Record&, Options& o, Facts& f) {
         // Forcing lifts the refusal but not the blocker: the same text is still expected in the
         // plan, with refused false.
         f.pending_approvals = {"apr_1"};
         o.force = true;
       },
       {"pending approval apr_1 is not decided; decide it, or force the offboarding and record "
        "that you did"},
       false},
      {"entitlement expiring at the plan moment",
       [](Record&, Options&, Facts& f) {
         // 10:00:00Z is exactly kNow. An entitlement that ends at the plan moment counts as
         // expired and does not block.
         f.entitlements = {{.entitlement_id = "ent_1",
                            .capability = "c",
                            .expires_at = T("2026-05-01T10:00:00Z")}};
       },
       {},
       false},
      {"entitlement expiring a second later, zero one not",
       [](Record&, Options&, Facts& f) {
         // One second past kNow is enough to block, and the message gives the time in UTC:
         // 12:00:01+02:00 becomes 10:00:01Z. ent_0 has no expiry and does not block, unlike an
         // entitlement holding of the record without one.
         f.entitlements = {{.entitlement_id = "ent_1",
                            .capability = "c",
                            .expires_at = T("2026-05-01T12:00:01+02:00")},
                           {.entitlement_id = "ent_0", .capability = "c"}};
       },
       {"entitlement ent_1 (c) is unexpired until 2026-05-01T10:00:01Z"},
       true},
      {"entitlement holdings",
       [](Record& r, Options&, Facts&) {
         // An entitlement holding without an expiry counts as unexpired and blocks.
         r.holdings.push_back({.kind = "entitlement", .locator = "grant-1", .human_action = "x"});
         // Midnight and a half second at +01:00 is 23:00:00.5Z on the day before; the expected
         // message drops the fraction.
         r.holdings.push_back({.kind = "entitlement",
                               .locator = "grant-2",
                               .expires_at = T("2026-06-01T00:00:00.5+01:00"),
                               .human_action = "x"});
         // Expired months before kNow, so it adds no blocker and is missing from the expected
         // list.
         r.holdings.push_back({.kind = "entitlement",
                               .locator = "grant-3",
                               .expires_at = T("2026-01-01T00:00:00Z"),
                               .human_action = "x"});
         r.holdings[0].expires_at = T("2030-01-01T00:00:00Z");  // a credential never blocks
       },
       {"the onboarding record holds unexpired entitlement grant-1 (no expiry)",
        "the onboarding record holds unexpired entitlement grant-2 (expires "
        "2026-05-31T23:00:00Z)"},
       true},
      {"unreadable source",
       [](Record&, Options&, Facts& f) { f.errors = {"approvals: open x: permission denied"}; },
       {"could not confirm there is no blocker: approvals: open x: permission denied"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec = ValidRecord();
    Options opts{.now = kNow};
    Facts facts;
    c.edit(rec, opts, facts);
    auto plan = PlanOffboarding(rec, opts, facts);
    ASSERT_TRUE(plan) << plan.error().Message();
    // With nothing to report the list must be nil, not just empty, which decides whether it is
    // written to JSON.
    EXPECT_EQ(plan->blockers.is_nil(), c.blockers.empty());
    EXPECT_EQ(std::as_const(plan->blockers).vector(), c.blockers);
    EXPECT_EQ(plan->refused, c.refused);
    EXPECT_EQ(plan->forced, opts.force);
  }
}

// Force is recorded even when there was nothing to override, so forced does not imply that
// blockers exist.
TEST(PlanTest, ForceWithoutBlockersAndTrimmedTexts) {
  auto plan = PlanOffboarding(
      ValidRecord(),
      {.now = kNow, .force = true, .force_reason = " left ", .operator_id = " ops-2 "}, {});
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->forced);
  EXPECT_FALSE(plan->refused);
  EXPECT_EQ(plan->force_reason, "left");
  EXPECT_EQ(plan->operator_id, "ops-2");
  EXPECT_EQ(plan->planned_at.UTC().Format(base::kRFC3339), "2026-05-01T10:00:00Z");
  // A nil blocker list is left out of the JSON altogether.
  EXPECT_EQ(Indented(*plan).find("\"blockers\""), std::string::npos);
}

TEST(PlanTest, Classification) {
  FakeRevoker secrets("secret-store", "credential");
  FakeRevoker surfaces("surface-registry", "surface");
  struct Case {
    std::string name;
    Holding holding;
    std::vector<Revoker*> revokers;
    std::string revoker;  // programmatic when set
    std::string reason;
  };
  // A holding is programmatic only if its revoker is wired under exactly that name and handles the
  // kind. Names are not trimmed, as the case with the leading blank shows, and each way of missing
  // has its own reason text for the person who takes over.
  const std::vector<Case> cases = {
      {"no revoker",
       {.kind = "token", .locator = "t1", .human_action = "x"},
       {},
       "",
       "a person must release this by hand"},
      {"not wired",
       {.kind = "credential", .locator = "sec_9", .revoker = "secret-store"},
       {},
       "",
       "the revoker \"secret-store\" is not wired in this run; wire it, or release sec_9 by hand "
       "and record it"},
      {"wired",
       {.kind = "credential", .locator = "sec_9", .revoker = "secret-store"},
       {&secrets},
       "secret-store",
       ""},
      {"does not handle the kind",
       {.kind = "mailbox", .locator = "m@x", .revoker = "surface-registry"},
       {&surfaces},
       "",
       "the revoker \"surface-registry\" does not handle a mailbox holding; wire a revoker that "
       "does, or release m@x by hand"},
      {"leading blank in the name",
       {.kind = "credential", .locator = "sec_9", .revoker = " secret-store"},
       {&secrets},
       "",
       "the revoker \" secret-store\" is not wired in this run; wire it, or release sec_9 by hand "
       "and record it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record rec = ValidRecord();
    // Replaces the fixture's holdings, so the plan has exactly one step, in one list or the other.
    rec.holdings = {c.holding};
    auto plan = PlanOffboarding(rec, {.now = kNow, .revokers = c.revokers}, {});
    ASSERT_TRUE(plan) << plan.error().Message();
    if (!c.revoker.empty()) {
      ASSERT_EQ(plan->programmatic.size(), 1u);
      EXPECT_TRUE(plan->manual.is_nil());
      EXPECT_EQ(plan->programmatic[0].revoker, c.revoker);
      // The holding names no tenant; the step takes it from the record. The revoker depends on
      // this, because it is handed the step and not the record.
      EXPECT_EQ(plan->programmatic[0].tenant_id, "acme");
    } else {
      ASSERT_EQ(plan->manual.size(), 1u);
      EXPECT_TRUE(plan->programmatic.is_nil());
      EXPECT_EQ(plan->manual[0].reason, c.reason);
      EXPECT_EQ(plan->manual[0].tenant_id, "acme");
    }
  }
  // The later of two revokers with one name is the one asked.
  FakeRevoker first("secret-store", "credential");
  // Only this one handles tokens, so the step can be programmatic only if the later revoker was
  // asked. Apply builds its map by the same rule, and the two must agree or a planned step would
  // reach a different revoker.
  FakeRevoker later("secret-store", "token");
  Record rec = ValidRecord();
  rec.holdings = {{.kind = "token", .locator = "t1", .revoker = "secret-store"}};
  auto plan = PlanOffboarding(rec, {.now = kNow, .revokers = {&first, &later}}, {});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->programmatic.size(), 1u);
}

TEST(PlanTest, Refusals) {
  Record bad = ValidRecord();
  // A record without a manager is invalid, and planning checks the record before using it.
  bad.manager = "";
  EXPECT_FALSE(PlanOffboarding(bad, {.now = kNow}, {}));
  auto no_clock = PlanOffboarding(ValidRecord(), {}, {});
  ASSERT_FALSE(no_clock);
  EXPECT_EQ(no_clock.error().Message(),
            "lifecycle: an offboarding plan requires a clock; without one it cannot say whether "
            "an entitlement has expired");
  Record hf = ValidRecord();
  // 03:04:05.9+02:00 is expected as 01:04:05Z: converted to UTC, with the fraction cut off and not
  // rounded up.
  hf.human_free = HumanFree{.sponsor = "alice", .granted_at = T("2026-01-02T03:04:05.9+02:00")};
  auto plan = PlanOffboarding(hf, {.now = kNow}, {});
  ASSERT_TRUE(plan);
  // The index ties the test to the order of the notes; a note added ahead of this one moves it.
  EXPECT_EQ(plan->notes[2], "automated approval: granted by alice at 2026-01-02T01:04:05Z");
}

TEST(OffboardingTest, GoldenRecordAndHashCoversSealedAt) {
  const std::string golden = testing::ReadTestdata("offboarding.json");
  auto off = base::json::Decode<Offboarding>(golden);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_EQ(Indented(*off), golden);
  auto h = Hash(*off);
  ASSERT_TRUE(h);
  Offboarding other = *off;
  // The hash leaves out its own field and the journal intent id, so changing both must not alter
  // it.
  other.record_hash = "x";
  other.journal_intent_id = "off_1";
  EXPECT_EQ(*Hash(other), *h);
  // sealed_at is covered, which is why Apply takes over the journal's time before it computes
  // record_hash.
  other.sealed_at = T("2026-05-01T10:00:01Z");
  EXPECT_NE(*Hash(other), *h);
}

// ---- Execution ----

class ApplyTest : public ::testing::Test {
 protected:
  // Puts in place what the fixture record's holdings point at: the secret sec_1 and the active
  // surface mbx-1, both of tenant acme. The record's third holding, a mailbox, has no store behind
  // it and ends up with a person.
  void SetUp() override {
    auto custody =
        secret::NewFileStore(base::fs::Join(dir_.path(), "custody"),
                             std::string(secret::kMasterKeyLen, 'k'), fsutil::RealFileSystem());
    ASSERT_TRUE(custody) << custody.error().Message();
    custody_ = *std::move(custody);
    ASSERT_TRUE(
        custody_->Put({.secret_ref_id = "sec_1", .tenant_id = "acme", .name = "api"}, "material"));
    auto reg = surface::NewFileStore(base::fs::Join(dir_.path(), "surfaces.jsonl"),
                                     fsutil::RealFileSystem());
    ASSERT_TRUE(reg) << reg.error().Message();
    surfaces_ = *std::move(reg);
    ASSERT_TRUE(surfaces_->Register({.surface_id = "mbx-1",
                                     .tenant_id = "acme",
                                     .kind = surface::kKindMailbox,
                                     .provider = "m365",
                                     .provider_ref = "bot@acme.example",
                                     .data_class = types::DataClassification::kInternal,
                                     .owner = "alice",
                                     .state = surface::State::kActive,
                                     .created_at = T("2026-01-02T03:04:05Z"),
                                     .updated_at = T("2026-01-02T03:04:05Z")}));
    auto j =
        journal::NewFileStore(base::fs::Join(dir_.path(), "journal"), fsutil::RealFileSystem());
    ASSERT_TRUE(j) << j.error().Message();
    journal_ = *std::move(j);
    secret_revoker_.store = custody_.get();
    // Two seconds after kNow, so a test can tell the time a revocation was observed from the time
    // of the plan.
    secret_revoker_.now = [] { return T("2026-05-01T10:00:02Z"); };
    surface_revoker_.registry = surfaces_.get();
  }

  // The returned options point at the fixture's revokers and journal without owning them. Tests
  // change their own copy, for example dropping the journal to apply without sealing.
  Options Opts() {
    return Options{.now = kNow,
                   .operator_id = "ops-2",
                   .revokers = {&secret_revoker_, &surface_revoker_},
                   .journal = journal_.get(),
                   .bundle_id = "bundle-1"};
  }

  // Declared first and so destroyed last: the stores below keep their files in it and must be gone
  // before the directory is.
  base::testing::TempDir dir_;
  std::unique_ptr<secret::Custody> custody_;
  std::unique_ptr<surface::Registry> surfaces_;
  std::unique_ptr<journal::JournalStore> journal_;
  // The revokers hold plain pointers to the stores above. Being declared later, they are destroyed
  // before them.
  SecretRevoker secret_revoker_;
  SurfaceRevoker surface_revoker_;
};

TEST_F(ApplyTest, RevokesConfirmsAndSeals) {
  const Record rec = ValidRecord();
  const Options opts = Opts();
  auto plan = PlanOffboarding(rec, opts, {});
  ASSERT_TRUE(plan);
  auto off = Apply(nullptr, rec, *plan, opts);
  ASSERT_TRUE(off) << off.error().Message();

  // Asks the stores themselves, so the test does not rest on what the offboarding record says
  // about its own work.
  auto gone = custody_->Describe("acme", "sec_1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), secret::ErrNotFound()));
  auto s = surfaces_->Get("acme", "mbx-1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->state, surface::State::kDeprovisioned);

  ASSERT_EQ(off->confirmed.size(), 2u);
  EXPECT_EQ(off->confirmed[0].detail,
            "the custody store holds no such secret reference after Delete");
  EXPECT_EQ(off->confirmed[0].revoker, "secret-store");
  EXPECT_EQ(off->confirmed[0].observed_at, T("2026-05-01T10:00:02Z"));
  // The wording claims only what was observed: the register's state changed, while the release at
  // the provider was not attempted.
  EXPECT_EQ(off->confirmed[1].detail,
            "the surface register records state deprovisioned; the provider-side release is a "
            "separate call this run did not make");
  ASSERT_EQ(off->unconfirmed.size(), 1u);
  EXPECT_TRUE(off->unconfirmed[0].manual);
  EXPECT_EQ(off->unconfirmed[0].detail, "UNCONFIRMED: a person must close the mailbox");
  EXPECT_EQ(off->confirmed_count, 2);
  EXPECT_EQ(off->unconfirmed_count, 1);
  EXPECT_TRUE(off->offboarding_id.starts_with("off_"));
  // The offboarding id serves as the journal intent id, so either one finds the sealed entry, as
  // the Seal call below does.
  EXPECT_EQ(off->journal_intent_id, off->offboarding_id);
  // Hashing the finished record must give the stored value; a covered field changed after Apply
  // computed it would break this.
  EXPECT_EQ(*Hash(*off), off->record_hash);
  EXPECT_EQ(off->plan_hash, *hash::HashObject(*plan));

  auto records = journal_->Records("acme", 0);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const journal::AuditRecord& gov = (*records)[0];
  EXPECT_EQ(gov.intent.capability, "lifecycle.offboard");
  EXPECT_EQ(gov.intent.kind, "governance");
  EXPECT_EQ(gov.intent.actor_id, "ops-2");
  EXPECT_EQ(gov.intent.correlation_id, off->offboarding_id);
  EXPECT_EQ(gov.decision.matched_rule_id, "lifecycle-offboarding");
  // The decision's reason is the offboarding summary, carrying both counts and the plan's hash.
  // That ties the journal entry to one exact plan.
  EXPECT_EQ(gov.decision.reason,
            "lifecycle=offboard; agent=agent-7; tenant=acme; operator=ops-2; confirmed=2; "
            "unconfirmed=1; forced=false; plan=" +
                off->plan_hash);
  auto sealed = journal_->Seal(off->offboarding_id);
  ASSERT_TRUE(sealed);
  // Apply started with kNow in sealed_at; what it returns must be the journal's value.
  EXPECT_EQ(off->sealed_at, sealed->sealed_at);
}

TEST_F(ApplyTest, AlreadyReleasedHoldingsAreConfirmedWithoutAWrite) {
  // Both releases happen before planning, yet the plan still lists the two steps, since it is made
  // from the record and not from the stores.
  ASSERT_TRUE(custody_->Delete("acme", "sec_1"));
  ASSERT_TRUE(surfaces_->Transition("acme", "mbx-1", surface::State::kDeprovisioned));
  Options opts = Opts();
  opts.journal = nullptr;
  const Record rec = ValidRecord();
  // The plan is a temporary that lives until the whole statement ends, so it outlasts the call
  // that reads it.
  auto off = Apply(nullptr, rec, *PlanOffboarding(rec, opts, {}), opts);
  ASSERT_TRUE(off) << off.error().Message();
  ASSERT_EQ(off->confirmed.size(), 2u);
  // Custody distinguishes a reference that was deleted from one it never held. Only the first
  // counts as confirmed; the next test covers the second.
  EXPECT_EQ(off->confirmed[0].detail,
            "the custody store holds no such secret reference, so there was nothing to revoke");
  EXPECT_EQ(off->confirmed[1].detail, "the surface register already records state deprovisioned");
  EXPECT_TRUE(off->journal_intent_id.empty());
  // Without a journal the sealing time stays the one given in the options, turned into UTC.
  EXPECT_EQ(off->sealed_at, kNow.UTC());
  EXPECT_EQ(Indented(*off).find("journal_intent_id"), std::string::npos);
}

TEST_F(ApplyTest, ALocatorCustodyNeverHeldIsNotConfirmed) {
  // "sec_l" for "sec_1": custody holds no such reference and never did.
  Record rec = ValidRecord();
  for (Holding& h : rec.holdings) {
    if (h.locator == "sec_1") h.locator = "sec_l";
  }
  Options opts = Opts();
  opts.journal = nullptr;
  auto off = Apply(nullptr, rec, *PlanOffboarding(rec, opts, {}), opts);
  ASSERT_TRUE(off) << off.error().Message();
  ASSERT_FALSE(off->unconfirmed.empty());
  EXPECT_EQ(off->unconfirmed[0].locator, "sec_l");
  // An attempt that was not confirmed is not a manual step: the flag is set only for steps the
  // plan gave to a person.
  EXPECT_FALSE(off->unconfirmed[0].manual);
  EXPECT_EQ(off->unconfirmed[0].detail,
            "the revoker did not confirm the revocation: the custody store never held the secret "
            "reference \"sec_l\", so nothing was revoked; the credential this holding was meant "
            "to name may still be in custody under another reference");
  // The revoker did look and could not confirm, so the entry carries a time of observation. A call
  // that fails outright leaves it zero.
  EXPECT_EQ(off->unconfirmed[0].observed_at, T("2026-05-01T10:00:02Z"));
  for (const Confirmation& c : off->confirmed) EXPECT_NE(c.locator, "sec_l");
  // The real secret is untouched.
  EXPECT_TRUE(custody_->Describe("acme", "sec_1"));
}

// A custody store whose Delete does nothing, or that fails.
class StubbornCustody final : public secret::Store {
 public:
  // False makes Delete report success while the secret stays; true makes it return an error.
  bool fail_delete = false;
  base::Result<types::SecretRef> Put(const types::SecretRef& r, std::string_view) override {
    return r;
  }
  base::Result<std::string> Open(std::string_view, std::string_view) override {
    return secret::ErrNotFound();
  }
  // Finds whatever it is asked for, also after Delete. That is how the revoker comes to see the
  // reference still held.
  base::Result<types::SecretRef> Describe(std::string_view t, std::string_view id) override {
    return types::SecretRef{.secret_ref_id = std::string(id), .tenant_id = std::string(t)};
  }
  base::Result<std::vector<types::SecretRef>> List(std::string_view) override {
    return std::vector<types::SecretRef>{};
  }
  base::Result<types::SecretRef> Rotate(std::string_view, std::string_view,
                                        std::string_view) override {
    return secret::ErrNotFound();
  }
  base::Result<void> Delete(std::string_view, std::string_view) override {
    if (fail_delete) return secret::ErrAccessLog();
    return base::Ok();
  }
};

TEST_F(ApplyTest, UnconfirmedAndFailedRevocationsSayWhy) {
  StubbornCustody stubborn;
  SecretRevoker still;
  still.store = &stubborn;
  Record rec = ValidRecord();
  // Adds a second credential for the wired revoker and a token whose revoker is wired nowhere, so
  // the plan has two programmatic and three manual steps.
  rec.holdings.push_back({.kind = "credential", .locator = "sec_2", .revoker = "secret-store"});
  rec.holdings.push_back({.kind = "token", .locator = "tok-1", .revoker = "vault"});
  Options opts = Opts();
  opts.journal = nullptr;
  // Leaves out the surface revoker, which turns the mbx-1 holding into a manual step.
  opts.revokers = {&still};
  auto plan = PlanOffboarding(rec, opts, {});
  ASSERT_TRUE(plan);
  auto off = Apply(nullptr, rec, *plan, opts);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_TRUE(off->confirmed.empty());
  // An empty confirmed list must still be a list, so the JSON reads [] and states that nothing was
  // confirmed. A nil list would be written differently.
  EXPECT_FALSE(off->confirmed.is_nil());
  // Two attempts come first, sec_1 and sec_2, then the three manual steps in plan order.
  ASSERT_EQ(off->unconfirmed.size(), 5u);
  EXPECT_EQ(off->unconfirmed[0].detail,
            "the revoker did not confirm the revocation: the custody store STILL holds the secret "
            "reference after Delete");
  EXPECT_FALSE(off->unconfirmed[0].manual);
  EXPECT_EQ(off->unconfirmed[1].locator, "sec_2");
  // Manual steps follow: the surface (its revoker not wired), the mailbox, the token.
  EXPECT_EQ(off->unconfirmed[2].detail,
            "UNCONFIRMED: the revoker \"surface-registry\" is not wired in this run; wire it, or "
            "release mbx-1 by hand and record it");
  EXPECT_EQ(off->unconfirmed[3].detail, "UNCONFIRMED: a person must close the mailbox");
  // Manual entries do not take over the revoker name from the step; the field is filled only when
  // a revoker was really called.
  EXPECT_TRUE(off->unconfirmed[4].revoker.empty());
  EXPECT_EQ(off->confirmed_count, 0);
  EXPECT_NE(Indented(*off).find("\"confirmed\": []"), std::string::npos);

  // The same plan is applied again, now with Delete failing. Apply still returns a record, because
  // a failed revocation is an outcome to note and not an error of the run.
  stubborn.fail_delete = true;
  auto failed = Apply(nullptr, rec, *plan, opts);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->unconfirmed[0].detail,
            "the revocation FAILED and must not be read as done: delete sec_1 from custody: "
            "secret: access log could not be written");
  // No evidence came back from the failed call, so there is no time to record.
  EXPECT_TRUE(failed->unconfirmed[0].observed_at.IsZero());

  // A revoker wired at planning but not at apply time is not attempted.
  opts.revokers = {};
  auto unwired = Apply(nullptr, rec, *plan, opts);
  ASSERT_TRUE(unwired);
  EXPECT_EQ(unwired->unconfirmed[0].detail,
            "the revoker \"secret-store\" was not wired when the plan was applied; nothing was "
            "attempted");
  EXPECT_TRUE(unwired->unconfirmed[0].revoker.empty());
}

TEST_F(ApplyTest, AFailingRevokerDoesNotStopTheNextStep) {
  FakeRevoker fake("fake", "token");
  fake.fail = true;
  Record rec = ValidRecord();
  // Both steps go to the same failing revoker, so a count of two calls shows that the first
  // failure did not end the loop.
  rec.holdings = {{.kind = "token", .locator = "t1", .revoker = "fake"},
                  {.kind = "token", .locator = "t2", .revoker = "fake"}};
  Options opts{.now = kNow, .revokers = {&fake}};
  auto plan = PlanOffboarding(rec, opts, {});
  ASSERT_TRUE(plan);
  fake.fail = true;
  auto off = Apply(nullptr, rec, *plan, opts);
  ASSERT_TRUE(off);
  EXPECT_EQ(fake.calls, 2);
  EXPECT_EQ(off->unconfirmed.size(), 2u);
  EXPECT_EQ(off->unconfirmed[1].detail,
            "the revocation FAILED and must not be read as done: provider down");
  // Neither holding names a tenant; it reached the revoker by way of the plan step, which got it
  // from the record.
  EXPECT_EQ(fake.seen[0].tenant_id, "acme");
}

TEST_F(ApplyTest, RefusalsTouchNoRevoker) {
  FakeRevoker fake("secret-store", "credential");
  const Record rec = ValidRecord();
  // Only the credential revoker is wired, so programmatic[0] is sec_1 and manual[0] is the surface
  // mbx-1. The edits below rely on those positions.
  Options opts{.now = kNow, .revokers = {&fake}};
  auto plan = PlanOffboarding(rec, opts, {});
  ASSERT_TRUE(plan);
  struct Case {
    std::string name;
    std::function<void(OffboardPlan&, Options&)> edit;
    std::string want;
  };
  // Each case spoils one thing in a plan that would otherwise apply, so the message shows which
  // check caught it.
  const std::vector<Case> cases = {
      {"another agent", [](OffboardPlan& p, Options&) { p.agent_id = "agent-8"; },
       "lifecycle: the plan is for agent \"agent-8\" of tenant \"acme\", not agent \"agent-7\" "
       "of tenant \"acme\""},
      {"same agent in another tenant", [](OffboardPlan& p, Options&) { p.tenant_id = "beta"; },
       "lifecycle: the plan is for agent \"agent-7\" of tenant \"beta\", not agent \"agent-7\" "
       "of tenant \"acme\""},
      {"options tenant", [](OffboardPlan&, Options& o) { o.tenant_id = " beta "; },
       "lifecycle: options name tenant \"beta\" but the record is tenant \"acme\""},
      {"step of another tenant",
       [](OffboardPlan& p, Options&) { p.programmatic[0].tenant_id = "beta"; },
       "lifecycle: plan step credential \"sec_1\" names tenant \"beta\", not \"acme\""},
      {"step not held", [](OffboardPlan& p, Options&) { p.programmatic[0].locator = "sec_9"; },
       "lifecycle: plan step credential \"sec_9\" is not a holding of agent \"agent-7\""},
      {"manual step of another tenant",
       [](OffboardPlan& p, Options&) { p.manual[0].tenant_id = "beta"; },
       "lifecycle: plan step surface \"mbx-1\" names tenant \"beta\", not \"acme\""},
      {"refused",
       [](OffboardPlan& p, Options&) {
         // Set by hand on the plan: Apply goes by the refused flag, does not work the blockers out
         // again, and joins them with "; ".
         p.refused = true;
         p.blockers = {"a", "b"};
       },
       "lifecycle: the offboarding of agent-7 is refused (a; b); re-run with force to override, "
       "and the record will say you did"},
      {"no clock", [](OffboardPlan&, Options& o) { o.now = base::Time(); },
       "lifecycle: an offboarding requires a clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Edits go to copies, so the good plan is still there for the next case and for the run after
    // the loop.
    OffboardPlan p = *plan;
    Options o = opts;
    c.edit(p, o);
    auto off = Apply(nullptr, rec, p, o);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().Message(), c.want);
  }
  // A manual step need not be a holding of the record.
  OffboardPlan extra = *plan;
  // Has neither an action nor a reason, so the entry falls back to the fixed text. It comes last
  // because manual entries keep the plan's order.
  extra.manual.push_back({.kind = "desktop", .locator = "vm-9", .tenant_id = "acme"});
  auto ok = Apply(nullptr, rec, extra, opts);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->unconfirmed.back().detail, "UNCONFIRMED: a person must release it by hand");
  // The single call belongs to the successful run just above. The eight refused cases made none,
  // so each check comes before the first revocation.
  EXPECT_EQ(fake.calls, 1);
}

TEST_F(ApplyTest, ForcedPlanKeepsItsBlockers) {
  const Record rec = ValidRecord();
  Options opts = Opts();
  opts.force = true;
  opts.journal = nullptr;
  // One undecided approval would refuse the plan; with force it goes through, and the blocker and
  // the source consulted are carried into the record.
  Facts facts{.pending_approvals = {"apr_1"}, .sources = {"approvals /x"}, .errors = {}};
  auto plan = PlanOffboarding(rec, opts, facts);
  ASSERT_TRUE(plan);
  auto off = Apply(nullptr, rec, *plan, opts);
  ASSERT_TRUE(off) << off.error().Message();
  EXPECT_TRUE(off->forced);
  EXPECT_EQ(off->blockers.size(), 1u);
  EXPECT_EQ(off->sources.vector(), std::vector<std::string>{"approvals /x"});
}

TEST_F(ApplyTest, ASealFailureKeepsTheRevocationsAndReturnsNoRecord) {
  const Record rec = ValidRecord();
  Options opts = Opts();
  // A blank bundle id is rejected only when sealing, and by then the revocations have been made.
  opts.bundle_id = " ";
  auto off = Apply(nullptr, rec, *PlanOffboarding(rec, opts, {}), opts);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(),
            "lifecycle: sealing an offboarding requires the policy bundle in force; a record that "
            "guessed would not say what governed the offboarding");
  // The error left the stores changed: the secret is gone and the surface is deprovisioned,
  // although the caller got no record.
  EXPECT_FALSE(custody_->Describe("acme", "sec_1"));
  EXPECT_EQ(surfaces_->Get("acme", "mbx-1")->state, surface::State::kDeprovisioned);

  opts.bundle_id = "bundle-1";
  // Repeating the run is the way to a record after a failed seal. It plans afresh, finds both
  // holdings already released and confirms them with the texts for that case.
  auto again = Apply(nullptr, rec, *PlanOffboarding(rec, opts, {}), opts);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_EQ(again->confirmed.size(), 2u);
  EXPECT_EQ(again->confirmed[0].detail,
            "the custody store holds no such secret reference, so there was nothing to revoke");
  EXPECT_EQ(again->confirmed[1].detail, "the surface register already records state deprovisioned");

  // Without an operator the journal refuses the record.
  opts.operator_id = "";
  auto anonymous = Apply(nullptr, rec, *PlanOffboarding(rec, opts, {}), opts);
  ASSERT_FALSE(anonymous);
  // Only the prefix is compared, because the rest is the journal's own message.
  EXPECT_TRUE(
      anonymous.error().Message().starts_with("lifecycle: seal the offboarding of agent-7: "))
      << anonymous.error().Message();
}

TEST(RevokerTest, RefusalsWithoutAStoreOrATenant) {
  // Both start without a store, and a revocation must then return an error and not touch the null
  // pointer.
  SecretRevoker s;
  SurfaceRevoker r;
  const Holding h{.kind = "credential", .locator = "sec_1", .tenant_id = "acme"};
  EXPECT_EQ(s.Revoke(nullptr, h).error().Message(),
            "lifecycle: no custody store is wired for the secret-store revoker");
  EXPECT_EQ(r.Revoke(nullptr, h).error().Message(),
            "lifecycle: no surface register is wired for the surface-registry revoker");
  // This stub accepts a blank tenant without complaint, so the refusal below can only come from
  // the revoker itself.
  StubbornCustody c;
  s.store = &c;
  EXPECT_EQ(s.Revoke(nullptr, {.kind = "credential", .locator = "sec_1"}).error().Message(),
            "lifecycle: the credential holding \"sec_1\" names no tenant");
  EXPECT_TRUE(s.Handles("credential"));
  EXPECT_FALSE(s.Handles("surface"));
  EXPECT_TRUE(r.Handles("surface"));
  EXPECT_EQ(r.Name(), "surface-registry");
}

// ---- Onboarding seal ----

class SealTest : public ApplyTest {};

TEST_F(SealTest, TwoOnboardingsGiveTwoIntentsCorrelatedByTheAgent) {
  Record rec = ValidRecord();
  // Sealing an onboarding does not read a clock: the caller sets the moment, and the journal
  // entries must carry it in UTC, here 03:06:07Z.
  rec.sealed_at = T("2026-03-04T05:06:07+02:00");
  // Taken before sealing, to show further down that adding the intent id leaves the record's hash
  // as it was.
  const std::string h = *Hash(rec);
  auto a = SealOnboarding(*journal_, "bundle-1", rec);
  auto b = SealOnboarding(*journal_, "bundle-1", rec);
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b);
  EXPECT_TRUE(a->journal_intent_id.starts_with("onb_"));
  // Each call makes a new intent, even for an unchanged record, so sealing twice leaves two
  // entries.
  EXPECT_NE(a->journal_intent_id, b->journal_intent_id);
  EXPECT_EQ(*Hash(*a), h);
  auto records = journal_->Records("acme", 0);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 2u);
  for (const journal::AuditRecord& r : *records) {
    // Onboarding entries are tied together by the agent id, while an offboarding uses its own id
    // for this.
    EXPECT_EQ(r.intent.correlation_id, "agent-7");
    EXPECT_EQ(r.intent.capability, "lifecycle.onboard");
    EXPECT_EQ(r.intent.actor_id, "ops-1");
    EXPECT_EQ(r.decision.matched_rule_id, "lifecycle-onboarding");
    EXPECT_EQ(r.policy_bundle_id, "bundle-1");
    EXPECT_EQ(r.sealed_at, rec.sealed_at.UTC());
  }
}

TEST_F(SealTest, RefusedBeforeAnythingIsWritten) {
  Record rec = ValidRecord();
  // The record has no sealing time yet, and that alone must stop the seal.
  auto zero = SealOnboarding(*journal_, "bundle-1", rec);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(),
            "lifecycle: sealing an onboarding requires the moment it happened");
  rec.sealed_at = kNow;
  auto blank = SealOnboarding(*journal_, " ", rec);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(),
            "lifecycle: sealing an onboarding requires the policy bundle in force");
  // Covers both refusals above: neither may leave an entry behind.
  EXPECT_TRUE(journal_->Records("acme", 0)->empty());
}

// A journal that keeps what it is given but cannot read it back.
class NoReadBack final : public journal::Store {
 public:
  // Keeps a reference to the wrapped store, which has to outlive this object.
  explicit NoReadBack(journal::Store& inner) : inner_(inner) {}
  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return inner_.ByIntent(id);
  }
  base::Result<void> Close() override { return inner_.Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return inner_.Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    return inner_.Receipts(t);
  }
  // Writes go through to the real journal, so tests can look there for what was stored in spite of
  // the error.
  base::Result<void> Record(journal::AuditRecord rec) override { return inner_.Record(rec); }
  base::Result<void> RecordReceipt(journal::Receipt r) override { return inner_.RecordReceipt(r); }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    return inner_.Records(t, from);
  }
  // The one call that does not forward. Sealing reads the entry back through it after writing,
  // which makes this the step that fails.
  base::Result<journal::AuditRecord> Seal(std::string_view) override {
    return base::Error::New("journal: disk unreadable");
  }

 private:
  journal::Store& inner_;
};

TEST_F(SealTest, AFailedReadBackIsReportedAfterTheWrite) {
  NoReadBack j(*journal_);
  Record rec = ValidRecord();
  rec.sealed_at = kNow;
  auto onb = SealOnboarding(j, "bundle-1", rec);
  ASSERT_FALSE(onb);
  EXPECT_EQ(onb.error().Message(),
            "lifecycle: the onboarding of agent-7 was recorded but could not be read back: "
            "journal: disk unreadable");
  // The entry was written before the error came back. Calling again would add a second one under a
  // new intent, so the message says that the onboarding was recorded.
  EXPECT_EQ(journal_->Records("acme", 0)->size(), 1u);

  Options opts = Opts();
  opts.journal = &j;
  // Takes the same failure through Apply, which passes the seal's error on and returns no record,
  // though the journal has been written to.
  auto off = Apply(nullptr, rec, *PlanOffboarding(rec, opts, {}), opts);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().Message(),
            "lifecycle: the offboarding of agent-7 was recorded but could not be read back: "
            "journal: disk unreadable");
}

TEST(SummaryTest, Golden) {
  Record rec = ValidRecord();
  EXPECT_EQ(OnboardingSummary(rec),
            "lifecycle=onboard; agent=agent-7; tenant=acme; manager=alice; onboarded_by=ops-1; "
            "model=anthropic/claude/claude-x; scopes=1; holdings=3; human_free=none");
  // With an approval, "none" gives way to sponsor@time. 03:04:05.7+02:00 turns into 01:04:05Z, the
  // fraction dropped.
  rec.human_free = HumanFree{.sponsor = "alice", .granted_at = T("2026-01-02T03:04:05.7+02:00")};
  EXPECT_EQ(OnboardingSummary(rec),
            "lifecycle=onboard; agent=agent-7; tenant=acme; manager=alice; onboarded_by=ops-1; "
            "model=anthropic/claude/claude-x; scopes=1; holdings=3; "
            "human_free=alice@2026-01-02T01:04:05Z");
  // The entry lists are left empty while the counts say 2 and 1. The summary goes by the count
  // fields, so Apply has to fill them before it seals.
  Offboarding off{.agent_id = "agent-7",
                  .tenant_id = "acme",
                  .operator_id = "ops-2",
                  .forced = true,
                  .confirmed_count = 2,
                  .unconfirmed_count = 1,
                  .plan_hash = "abc"};
  EXPECT_EQ(OffboardingSummary(off),
            "lifecycle=offboard; agent=agent-7; tenant=acme; operator=ops-2; confirmed=2; "
            "unconfirmed=1; forced=true; plan=abc");
}

}  // namespace
}  // namespace tevu::lifecycle
