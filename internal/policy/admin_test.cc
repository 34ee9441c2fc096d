/*
 * Drives the policy administration workflow against real files: save a draft, simulate it, have a
 * second administrator review it, then publish a signed envelope. The fixture supplies keys,
 * administrators and the active bundle; a test stages its starting envelope, builds an Admin from
 * that state, then calls it with the revision it expects to be current. An accepted change raises
 * the revision by one, so the numbers passed in form a chain that must be renumbered when a step
 * is added or removed. State passes between Admin instances through two files, the draft record
 * and the startup bundle, which several tests edit directly to provoke refusals.
 */
#include "internal/policy/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/base/time/time.h"
#include "internal/policy/testing_keys_test.h"

namespace tevu::policy {
namespace {

using base::Error;
using base::Result;
using types::RiskTier;

// Lowers the spend approval threshold from 200 to 50, so a spend of 60 needs approval here but not
// under DefaultRules. The index relies on the order in which DefaultRules lists its rules, not on
// the sorted order that Compile produces; inserting a rule ahead of the spend rule would silently
// tighten another one.
std::vector<Rule> TightRules() {
  std::vector<Rule> rules = DefaultRules();
  rules[3].require_human_approval_above_usd = 50;  // allow-spend-capped
  return rules;
}

// Builds a scenario together with its expected outcome: `allowed` and `approval` are what the
// simulation is compared with, not inputs to it. The foreign tenant is deliberate, since the full
// workflow test checks that the stored result carries the Admin's own tenant instead.
AdminCase Case(std::string name, std::string cap, RiskTier tier, double amount, bool allowed,
               bool approval = false) {
  return AdminCase{.name = std::move(name),
                   .request = Request{.tenant_id = "someone-else",
                                      .actor_id = "agent",
                                      .capability = std::move(cap),
                                      .tier = tier,
                                      .amount_usd = amount},
                   .allowed = allowed,
                   .approval = approval};
}

// Both expectations hold under TightRules. The spend of 60 is above 50, so it is allowed with
// approval; tier R3 equals that rule's maximum and passes. No rule names "payments", so the
// wildcard deny rule decides it. Under DefaultRules the first case would not match, because 60 is
// below 200.
std::vector<AdminCase> PassingCases() {
  return {Case("spend over 50", "spend", RiskTier::kR3, 60, true, true),
          Case("payments", "payments", RiskTier::kR0, 0, false)};
}

class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_ = std::make_shared<testing::MemoryKeys>();
    signer_ = keys_->AddKey("k-admin-1");
    bundle_path_ = dir_.Join("startup.json");
    admins_ = {"alice", "bob", "carol"};
    // The active policy is the default one, the same rules that StageActive signs, so a staged
    // envelope agrees with it by content unless a test replaces the file.
    active_ = std::make_shared<const Bundle>(*DefaultBundle());
  }

  // Starts from an envelope of `version` holding the active rules on disk.
  void StageActive(uint64_t version) {
    active_version_ = version;
    // Version 0 stands for having no accepted envelope, so no file is written and the bundle path
    // stays absent.
    if (version == 0) return;
    Result<Envelope> env =
        SignBundle(DefaultRules(), version, base::Time::Unix(1767225600, 0), signer_.get());
    // A failed ASSERT leaves this helper but not the calling test, which would carry on without a
    // staged envelope.
    ASSERT_TRUE(env);
    ASSERT_TRUE(WriteEnvelope(bundle_path_, *env, fsutil::RealFileSystem()));
  }

  // Builds an Admin from the fixture as it stands now, so call StageActive and set bundle_path_
  // beforehand. Calling it twice gives two instances over the same directory, which is how tests
  // show that state comes from disk and not from memory.
  std::unique_ptr<Admin> Make() {
    return std::make_unique<Admin>(
        AdminConfig{.tenant_id = "t1",
                    .directory = dir_.path(),
                    .bundle_path = bundle_path_,
                    .keys = keys_,
                    .active = active_,
                    .active_version = active_version_,
                    .authorize = [this](std::string_view, std::string_view actor) -> Result<void> {
                      // The callback captures the fixture, not a copy of the set, so erasing a
                      // name from admins_ also takes authority away in an Admin that already
                      // exists. The fixture must outlive the Admin for the same reason.
                      if (admins_.count(std::string(actor)) == 0) {
                        return base::text::Errorf("actor %q is not a policy administrator", actor);
                      }
                      return {};
                    },
                    .fs = fsutil::RealFileSystem()});
  }

  // Save by alice, simulate, review by bob: the revision after the review.
  uint64_t Reviewed(Admin& admin) {
    // Expects a directory with no record yet: the save passes revision 0 and yields 1, the
    // simulation yields 2 and the review yields 3. The author is alice, so the reviewer has to be
    // someone else.
    Result<AdminSnapshot> s = admin.Save("t1", "alice", 0, TightRules(), "tighten spend");
    EXPECT_TRUE(s) << s.error().Message();
    s = admin.Simulate("t1", "alice", 1, PassingCases());
    EXPECT_TRUE(s) << s.error().Message();
    s = admin.Review("t1", "bob", 2, "scenarios checked");
    EXPECT_TRUE(s) << s.error().Message();
    return 3;
  }

  // Dereferences the read without checking it, so a record must already have been saved.
  std::string RecordText() { return *base::fs::ReadFile(dir_.Join("policy-admin.json")); }

  base::testing::TempDir dir_;
  std::shared_ptr<testing::MemoryKeys> keys_;
  std::shared_ptr<const signing::Ed25519Signer> signer_;
  std::string bundle_path_;
  std::set<std::string> admins_;
  std::shared_ptr<const Bundle> active_;
  uint64_t active_version_ = 0;
};

// Checks both the error kind, through base::Is, and the exact text, so rewording a message breaks
// these tests. The ASSERT comes first because it returns from the helper on success, before
// error() is read from a result that holds none.
void ExpectError(const Result<AdminSnapshot>& r, const Error& sentinel, std::string_view message) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), sentinel)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), message);
}

TEST_F(AdminTest, ReadBeforeAnythingSaved) {
  StageActive(3);
  auto admin = Make();
  Result<AdminSnapshot> s = admin->Read("t1", "alice");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->draft.revision, 0u);
  EXPECT_EQ(s->draft.tenant_id, "t1");
  // With no record saved, the draft is filled from the active bundle, whose rules are in compiled
  // order, sorted by rule id.
  EXPECT_EQ(s->draft.rules, active_->Rules());
  EXPECT_EQ(s->draft.hash, active_->BundleHash());
  EXPECT_EQ(s->draft.author, "");
  EXPECT_TRUE(s->draft.events.empty());
  EXPECT_EQ(s->active_version, 3u);
  EXPECT_EQ(s->staged_version, 3u);
  EXPECT_EQ(s->staged_hash, *LoadEnvelope(bundle_path_, fsutil::RealFileSystem())->ContentHash());
  // The staged envelope is version 3, as is the active policy, so a restart would change nothing.
  EXPECT_FALSE(s->restart_required);
  EXPECT_FALSE(s->staged_on_disk);
  // Reading must not create the record as a side effect.
  EXPECT_FALSE(base::fs::Stat(dir_.Join("policy-admin.json")));
}

TEST_F(AdminTest, FullWorkflowPublishesNextEnvelope) {
  StageActive(3);
  auto admin = Make();
  // Taken before anything is published, because publishing overwrites the file; the draft and its
  // publication are both compared with this value later.
  const std::string base_hash =
      *LoadEnvelope(bundle_path_, fsutil::RealFileSystem())->ContentHash();
  Result<AdminSnapshot> s = admin->Save("t1", "alice", 0, TightRules(), "tighten spend");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->draft.revision, 1u);
  EXPECT_EQ(s->draft.author, "alice");
  EXPECT_EQ(s->draft.base_hash, base_hash);
  // The draft's hash is the compiled bundle's hash, which does not depend on the order of the
  // rules, so compiling them again here gives the same value.
  EXPECT_EQ(s->draft.hash, Compile(TightRules())->BundleHash());

  s = admin->Simulate("t1", "alice", 1, PassingCases());
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_EQ(s->draft.results.size(), 2u);
  // The scenario was built for "someone-else"; simulation replaces the tenant with the Admin's
  // own, so a caller cannot simulate on behalf of another tenant.
  EXPECT_EQ(s->draft.results.vector()[0].scenario.request.tenant_id, "t1");
  EXPECT_TRUE(s->draft.results.vector()[0].matches);
  EXPECT_EQ(s->draft.events.back().reason, "pure policy simulation");

  // The author cannot approve their own draft.
  ExpectError(admin->Review("t1", "alice", 2, "self"), ErrAdminInvalid(),
              "policy: invalid administrative operation: review requires a different authorized "
              "administrator from the author");
  // Nor can anything be published before review.
  ExpectError(admin->Publish(nullptr, "t1", "alice", 2, "early"), ErrAdminInvalid(),
              "policy: invalid administrative operation: reviewed simulation required");
  // The two refusals used revision 2, which is still current, so neither advanced the record nor
  // touched the envelope.
  EXPECT_EQ(LoadEnvelope(bundle_path_, fsutil::RealFileSystem())->version, 3u);

  s = admin->Review("t1", "bob", 2, "scenarios checked");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->draft.reviewer, "bob");

  // The publisher, carol, is neither the author nor the reviewer. Revision 3 is the one the review
  // produced.
  s = admin->Publish(nullptr, "t1", "carol", 3, "ship it");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->draft.revision, 4u);
  ASSERT_TRUE(s->draft.publication.has_value());
  EXPECT_EQ(s->draft.publication->base_hash, base_hash);
  EXPECT_EQ(s->draft.publication->actor_id, "carol");
  // The active version and the staged version are both 3, so the next one is 4. The running policy
  // stays at 3, hence restart_required.
  EXPECT_EQ(s->staged_version, 4u);
  EXPECT_TRUE(s->staged_on_disk);
  EXPECT_TRUE(s->restart_required);
  std::vector<std::string> kinds;
  for (const AdminEvent& e : s->draft.events) kinds.push_back(e.kind);
  // The history holds one event for each accepted change; the refused review and publication left
  // no trace in it.
  EXPECT_THAT(kinds, ::testing::ElementsAre("draft", "simulate", "review", "publish"));

  Result<Envelope> on_disk = LoadEnvelope(bundle_path_, fsutil::RealFileSystem());
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->version, 4u);
  EXPECT_EQ(*on_disk, s->draft.publication->envelope);
  // Checked against 3, the version the running policy has accepted, as a restart would have to do
  // before taking version 4.
  EXPECT_TRUE(VerifyEnvelopeNotStale(&*on_disk, keys_.get(), 3));
  EXPECT_EQ(on_disk->Compile()->BundleHash(), s->draft.hash);

  // Every read re-verifies the record and the envelope: a fresh instance
  // answers the same state.
  Result<AdminSnapshot> again = Make()->Read("t1", "bob");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->draft, s->draft);

  // Publishing again writes the identical envelope and records another event.
  s = admin->Publish(nullptr, "t1", "carol", 4, "again");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->draft.revision, 5u);
  // Equality covers the version, issue time and signature too, so repeating a publication neither
  // consumes a version nor signs again.
  EXPECT_EQ(*LoadEnvelope(bundle_path_, fsutil::RealFileSystem()), *on_disk);

  // After staging, a new draft is based on the staged envelope.
  s = admin->Save("t1", "bob", 5, DefaultRules(), "next");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_FALSE(s->draft.publication.has_value());
  EXPECT_EQ(s->draft.base_hash, *on_disk->ContentHash());
}

TEST_F(AdminTest, StaleRevisionIsRefusedAndWritesNothing) {
  auto admin = Make();
  ASSERT_TRUE(admin->Save("t1", "alice", 0, TightRules(), "one"));
  const std::string before = RecordText();
  // Pins the key order and the form of empty fields in the stored JSON, so reordering or renaming
  // a field shows up here as a format change.
  EXPECT_THAT(before,
              ::testing::StartsWith(R"({"tenant_id":"t1","revision":1,"rules":[{"rule_id":)"));
  EXPECT_THAT(
      before,
      ::testing::HasSubstr(
          R"("simulation_hash":"","results":null,"publication":null,"events":[{"revision":1,"kind":"draft","actor_id":"alice",)"));
  EXPECT_EQ(before.back(), '\n');
  // The mask keeps the permission bits alone; the record must be readable and writable by its
  // owner and by nobody else.
  EXPECT_EQ(base::fs::Stat(dir_.Join("policy-admin.json"))->mode & 0777, 0600u);
  // A second instance still believes the revision is 0 while the record on disk is at 1. The
  // conflict must be found from the file, since this instance has seen no earlier save.
  Result<AdminSnapshot> second = Make()->Save("t1", "bob", 0, DefaultRules(), "two");
  ExpectError(second, ErrAdminConflict(), "policy: administrative revision conflict");
  EXPECT_EQ(RecordText(), before);
}

TEST_F(AdminTest, SaveValidatesBeforeAuthority) {
  auto admin = Make();
  // All 501 rules share one id, yet the expected message is about the count, so the size limit is
  // checked before duplicates.
  std::vector<Rule> many(501, Rule{.rule_id = "r", .capability = "x"});
  Rule long_id{.rule_id = std::string(257, 'a'), .capability = "x"};
  Rule blank_cap{.rule_id = "a", .capability = "   "};
  // The administrative layer reports bad thresholds in its own words, so these messages differ
  // from those Compile gives for the same values.
  Rule negative{.rule_id = "a", .capability = "x", .require_dual_control_above_usd = -1};
  Rule infinite{.rule_id = "a",
                .capability = "x",
                .require_human_approval_above_usd = std::numeric_limits<double>::infinity()};
  const std::string bounded =
      "policy: invalid administrative operation: bounded rule IDs, capabilities and reasons "
      "required";
  const std::string thresholds =
      "policy: invalid administrative operation: thresholds must be finite and nonnegative; zero "
      "disables a threshold";
  const struct {
    const char* name;
    std::vector<Rule> rules;
    std::string message;
  } cases[] = {
      {"none", {}, "policy: invalid administrative operation: between 1 and 500 rules required"},
      {"501", many, "policy: invalid administrative operation: between 1 and 500 rules required"},
      {"long id", {long_id}, bounded},
      {"blank capability", {blank_cap}, bounded},
      {"negative", {negative}, thresholds},
      {"infinite", {infinite}, thresholds},
      {"duplicate",
       {Rule{.rule_id = "a", .capability = "x"}, Rule{.rule_id = "a", .capability = "y"}},
       "policy: invalid administrative operation: policy: duplicate rule id \"a\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // mallory is no administrator, so getting a validation error here shows that the rules are
    // examined before authority is asked.
    ExpectError(admin->Save("t1", "mallory", 0, c.rules, "x"), ErrAdminInvalid(), c.message);
  }
  // The same actor with valid rules now reaches the authority check, whose message is wrapped in
  // the permission error.
  ExpectError(admin->Save("t1", "mallory", 0, TightRules(), "x"), ErrAdminPermission(),
              "policy: administrator authority is required: actor \"mallory\" is not a policy "
              "administrator");
  ExpectError(admin->Save("t2", "alice", 0, TightRules(), "x"), ErrAdminInvalid(),
              "policy: invalid administrative operation: verified tenant and actor required");
  // One reason is all whitespace and the other is 4097 characters long; blank and oversized
  // reasons get the same refusal.
  for (const std::string& reason : {std::string(" \t\n"), std::string(4097, 'r')}) {
    ExpectError(admin->Save("t1", "alice", 0, TightRules(), reason), ErrAdminInvalid(),
                "policy: invalid administrative operation: bounded reason required");
  }
  // Not one of the refused saves may leave a record behind.
  EXPECT_FALSE(base::fs::Stat(dir_.Join("policy-admin.json")));
}

TEST_F(AdminTest, SimulationRulesAndReviewerReset) {
  auto admin = Make();
  // 51 scenarios exceed the limit of 50. The count is checked before authority and before a draft
  // is looked for, since mallory has neither and still gets this message.
  ExpectError(admin->Simulate("t1", "mallory", 0, std::vector<AdminCase>(51)), ErrAdminInvalid(),
              "policy: invalid administrative operation: provide between 1 and 50 scenarios");
  ASSERT_TRUE(admin->Save("t1", "alice", 0, TightRules(), "tighten"));
  AdminCase tier5 = Case("bad", "spend", RiskTier{5}, 1, true);
  AdminCase negative = Case("bad", "spend", RiskTier::kR1, -1, true);
  for (const AdminCase& bad : {tier5, negative}) {
    // The valid scenario comes first, so the refusal shows that one bad entry rejects the whole
    // list and not just itself.
    ExpectError(admin->Simulate("t1", "alice", 1, {PassingCases()[0], bad}), ErrAdminInvalid(),
                "policy: invalid administrative operation: invalid simulation scenario");
  }
  // A fresh instance reads the revision from disk: still 1, so the refused simulations stored
  // nothing.
  EXPECT_EQ(Make()->Read("t1", "alice")->draft.revision, 1u);

  // A failing expectation is stored but blocks review.
  Result<AdminSnapshot> s =
      admin->Simulate("t1", "alice", 1, {Case("wrong", "spend", RiskTier::kR3, 60, true, false)});
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->draft.results.vector()[0].matches);
  ExpectError(admin->Review("t1", "bob", 2, "look"), ErrAdminInvalid(),
              "policy: invalid administrative operation: all simulation expectations must pass "
              "before review");
  // Simulating again replaces the failed results (revision 3), which lets the review through
  // (revision 4).
  ASSERT_TRUE(admin->Simulate("t1", "alice", 2, PassingCases()));
  ASSERT_TRUE(admin->Review("t1", "bob", 3, "ok"));
  // A new simulation voids the review, so publication needs another one.
  s = admin->Simulate("t1", "alice", 4, PassingCases());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->draft.reviewer, "");
  ExpectError(admin->Publish(nullptr, "t1", "bob", 5, "ship"), ErrAdminInvalid(),
              "policy: invalid administrative operation: reviewed simulation required");
}

TEST_F(AdminTest, HandEditedRecordIsRefused) {
  auto admin = Make();
  ASSERT_TRUE(admin->Save("t1", "alice", 0, TightRules(), "tighten"));
  ASSERT_TRUE(admin->Simulate("t1", "alice", 1, PassingCases()));
  const std::string good = RecordText();
  const struct {
    const char* name;
    std::string from;
    std::string to;
    std::string message;
  } cases[] = {
      {"rule edited", "\"require_human_approval_above_usd\":50",
       "\"require_human_approval_above_usd\":40",
       "policy: administrative rule commitment is invalid"},
      {"decision reason", "\"reason\":\"allowed by rule allow-spend-capped\"",
       "\"reason\":\"fine\"", "policy: simulation result does not match the saved rules"},
      {"revision", "\"revision\":2,", "\"revision\":3,",
       "policy: administrative state does not match tenant/revision"},
      {"unknown key",
       "\"author\":", "\"surplus\":1,\"author\":", "json: unknown field \"surplus\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string edited = good;
    size_t at = edited.find(c.from);
    // Without this check, a change in the JSON layout would make the replacement fail for a reason
    // unrelated to the case.
    ASSERT_NE(at, std::string::npos);
    edited.replace(at, c.from.size(), c.to);
    ASSERT_TRUE(base::fs::WriteFile(dir_.Join("policy-admin.json"), edited, 0600));
    Result<AdminSnapshot> r = admin->Read("t1", "alice");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.message);
    // Revision 2 is the correct current one, so the refusal comes from the damaged record; a save
    // must not paper over it with a new draft.
    EXPECT_FALSE(admin->Save("t1", "alice", 2, DefaultRules(), "x"));
  }
  // The JSON value itself is intact here, so decoding must also insist that nothing follows it.
  ASSERT_TRUE(base::fs::WriteFile(dir_.Join("policy-admin.json"), good + "x", 0600));
  Result<AdminSnapshot> r = admin->Read("t1", "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "policy: trailing data in administrative state");
}

TEST_F(AdminTest, EnvelopeOnDiskMustFitActivePolicy) {
  StageActive(3);
  // Version 3 is still recorded as active while its file is gone, unlike a start at version 0,
  // where a missing file is normal.
  ASSERT_TRUE(base::fs::Remove(bundle_path_));
  auto admin = Make();
  const std::string missing =
      "policy: administrative revision conflict: accepted startup bundle "
      "is missing";
  ExpectError(admin->Read("t1", "alice"), ErrAdminConflict(), missing);
  ExpectError(admin->Save("t1", "alice", 0, TightRules(), "x"), ErrAdminConflict(), missing);
  EXPECT_FALSE(base::fs::Stat(dir_.Join("policy-admin.json")));

  // Version 2 is correctly signed but below the active 3, so accepting it as a base would move the
  // policy backwards.
  Result<Envelope> older = SignBundle(DefaultRules(), 2, base::Time::Unix(1, 0), signer_.get());
  ASSERT_TRUE(WriteEnvelope(bundle_path_, *older, fsutil::RealFileSystem()));
  ExpectError(admin->Read("t1", "alice"), ErrAdminConflict(),
              "policy: administrative revision conflict: startup bundle is older than active "
              "policy");
  // The version equals the active one but the rules differ, so comparing version numbers alone
  // would miss the replacement.
  Result<Envelope> replaced = SignBundle(TightRules(), 3, base::Time::Unix(1, 0), signer_.get());
  ASSERT_TRUE(WriteEnvelope(bundle_path_, *replaced, fsutil::RealFileSystem()));
  ExpectError(admin->Read("t1", "alice"), ErrAdminConflict(),
              "policy: administrative revision conflict: startup artifact replaced the active "
              "version");
}

TEST_F(AdminTest, NextVersionIsAboveActiveAndStaged) {
  StageActive(3);
  // An envelope at version 5 is waiting for a restart while 3 is running. The next version must
  // exceed both, so 6 and not 4.
  Result<Envelope> staged = SignBundle(DefaultRules(), 5, base::Time::Unix(2, 0), signer_.get());
  ASSERT_TRUE(WriteEnvelope(bundle_path_, *staged, fsutil::RealFileSystem()));
  auto admin = Make();
  uint64_t rev = Reviewed(*admin);
  Result<AdminSnapshot> s = admin->Publish(nullptr, "t1", "bob", rev, "ship");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->staged_version, 6u);
  EXPECT_EQ(LoadEnvelope(bundle_path_, fsutil::RealFileSystem())->version, 6u);
}

TEST_F(AdminTest, FirstPublicationWithoutEnvelopeIsVersionOne) {
  auto admin = Make();
  Result<AdminSnapshot> s = admin->Read("t1", "alice");
  ASSERT_TRUE(s);
  // With neither an active version nor a file, the staged version reads as 0 and publishing yields
  // 0 + 1 = 1.
  EXPECT_EQ(s->staged_version, 0u);
  uint64_t rev = Reviewed(*admin);
  s = admin->Publish(nullptr, "t1", "alice", rev, "ship");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(LoadEnvelope(bundle_path_, fsutil::RealFileSystem())->version, 1u);
  EXPECT_EQ(s->draft.publication->base_hash, "");
}

TEST_F(AdminTest, StartupChangedSinceSaveIsRefused) {
  StageActive(3);
  auto admin = Make();
  uint64_t rev = Reviewed(*admin);
  // The draft was based on the version 3 envelope. Another writer now stages version 4, so
  // publishing would overwrite a change that the reviewer has not seen.
  Result<Envelope> other = SignBundle(DefaultRules(), 4, base::Time::Unix(9, 0), signer_.get());
  ASSERT_TRUE(WriteEnvelope(bundle_path_, *other, fsutil::RealFileSystem()));
  ExpectError(admin->Publish(nullptr, "t1", "bob", rev, "ship"), ErrAdminConflict(),
              "policy: administrative revision conflict: startup bundle changed since this draft "
              "was saved; create and review a fresh draft");
  // The refusal must leave the other writer's envelope exactly as it was.
  EXPECT_EQ(*LoadEnvelope(bundle_path_, fsutil::RealFileSystem()), *other);
}

TEST_F(AdminTest, InterruptedPublicationResumesWithSameEnvelope) {
  StageActive(3);
  // Kept as raw bytes, so that the file can later be put back exactly as it was before
  // publication.
  const std::string original = *base::fs::ReadFile(bundle_path_);
  auto admin = Make();
  uint64_t rev = Reviewed(*admin);
  Result<AdminSnapshot> s = admin->Publish(nullptr, "t1", "bob", rev, "ship");
  ASSERT_TRUE(s) << s.error().Message();
  const Envelope prepared = s->draft.publication->envelope;
  // Put the envelope it was prepared on back: the record is prepared, not staged.
  ASSERT_TRUE(base::fs::WriteFile(bundle_path_, original, 0600));
  s = admin->Read("t1", "bob");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->staged_on_disk);
  // Publishing moved the record to rev + 1. Editing now would discard an envelope that has been
  // signed but has not reached the bundle path.
  ExpectError(admin->Save("t1", "alice", rev + 1, DefaultRules(), "edit"), ErrAdminConflict(),
              "policy: administrative revision conflict: finish the pending publication before "
              "editing");
  ExpectError(admin->Simulate("t1", "alice", rev + 1, PassingCases()), ErrAdminConflict(),
              "policy: administrative revision conflict: create a new draft before changing a "
              "published candidate");
  // Resuming writes the envelope kept in the record instead of signing a new one; a second
  // signature for the same version could carry another issue time.
  s = admin->Publish(nullptr, "t1", "bob", rev + 1, "finish");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_TRUE(s->staged_on_disk);
  EXPECT_TRUE(s->restart_required);
  EXPECT_EQ(*LoadEnvelope(bundle_path_, fsutil::RealFileSystem()),
            prepared);  // same version, issue time and signature
}

TEST_F(AdminTest, AuthorityAndSignerAreCheckedAtPublication) {
  StageActive(3);
  auto admin = Make();
  uint64_t rev = Reviewed(*admin);
  const std::string before = RecordText();
  // With no active key nothing can be signed, and the refusal has to come before the record is
  // written, or it would hold a publication without an envelope.
  keys_->ClearActive();
  Result<AdminSnapshot> r = admin->Publish(nullptr, "t1", "carol", rev, "ship");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), signing::ErrNoActiveKey()));
  EXPECT_EQ(RecordText(), before);
  keys_->AddKey("k-admin-2");
  // carol still has authority; the error names bob, so publication asks again about the reviewer
  // as well as the publisher. The live callback lets the existing Admin see the change.
  admins_.erase("bob");  // the reviewer lost authority since the review
  ExpectError(admin->Publish(nullptr, "t1", "carol", rev, "ship"), ErrAdminPermission(),
              "policy: administrator authority is required: actor \"bob\" is not a policy "
              "administrator");
  EXPECT_EQ(RecordText(), before);
  EXPECT_EQ(LoadEnvelope(bundle_path_, fsutil::RealFileSystem())->version, 3u);
}

TEST_F(AdminTest, SymbolicLinkBundlePathIsPublishedAtItsTarget) {
  const std::string real = dir_.Join("real-startup.json");
  // The envelope is staged under the real name first, then the path is switched to the link before
  // Make, so the Admin knows the link alone.
  bundle_path_ = real;
  StageActive(3);
  const std::string link = dir_.Join("startup-link.json");
  ASSERT_TRUE(base::fs::Symlink(real, link));
  bundle_path_ = link;
  auto admin = Make();
  uint64_t rev = Reviewed(*admin);
  // A writer that spells the path through the link meets the same lock.
  auto held = internal_envelope::LockBundlePath(
      *internal_envelope::CanonicalBundlePath(real, fsutil::RealFileSystem()),
      fsutil::RealFileSystem());
  ASSERT_TRUE(held);
  ExpectError(admin->Publish(nullptr, "t1", "bob", rev, "ship"), ErrAdminConflict(),
              "policy: administrative revision conflict: another policy writer owns the startup "
              "artifact");
  // Closing the handle releases the lock, so the same publication at the same revision now
  // succeeds; the refused attempt did not use up the revision.
  ASSERT_TRUE((*held)->Close());
  Result<AdminSnapshot> s = admin->Publish(nullptr, "t1", "bob", rev, "ship");
  ASSERT_TRUE(s) << s.error().Message();
  // Replacing the file at the link's own path would turn the link into a regular file and leave
  // the target at version 3.
  EXPECT_TRUE(base::fs::Lstat(link)->is_symlink);
  EXPECT_EQ(LoadEnvelope(real, fsutil::RealFileSystem())->version, 4u);
  EXPECT_TRUE(WriteEnvelope(real, *LoadEnvelope(real, fsutil::RealFileSystem()),
                            fsutil::RealFileSystem()));  // still one file behind both names
}

TEST_F(AdminTest, BusyLockRefusesEveryOperation) {
  StageActive(3);
  auto admin = Make();
  auto held = internal_envelope::LockBundlePath(
      *internal_envelope::CanonicalBundlePath(bundle_path_, fsutil::RealFileSystem()),
      fsutil::RealFileSystem());
  ASSERT_TRUE(held);
  const std::string busy =
      "policy: administrative revision conflict: another policy writer owns the startup artifact";
  // Reading takes the lock too, so a snapshot cannot mix the record and the envelope from two
  // different moments of a publication.
  ExpectError(admin->Read("t1", "alice"), ErrAdminConflict(), busy);
  ExpectError(admin->Save("t1", "alice", 0, TightRules(), "x"), ErrAdminConflict(), busy);
  ASSERT_TRUE((*held)->Close());
  EXPECT_TRUE(admin->Read("t1", "alice"));
}

TEST_F(AdminTest, HistoryLimitRefusesChangesButReads) {
  auto admin = Make();
  ASSERT_TRUE(admin->Save("t1", "alice", 0, TightRules(), "start"));
  Result<AdminDraft> d = base::json::Decode<AdminDraft>(RecordText());
  ASSERT_TRUE(d);
  // Extends the history to the limit by copying the last event with the next revision, giving
  // events 1 to 500 without 499 real saves.
  while (d->events.size() < 500) {
    AdminEvent e = d->events.back();
    e.revision += 1;
    d->events.push_back(e);
  }
  // The draft's revision has to agree with the last event, or the record would be refused as
  // inconsistent before the limit is reached. The rules are untouched, so their hash still holds.
  d->revision = 500;
  ASSERT_TRUE(
      base::fs::WriteFile(dir_.Join("policy-admin.json"), *base::json::Encode(*d) + "\n", 0600));
  ExpectError(admin->Save("t1", "alice", 500, TightRules(), "more"), ErrAdminInvalid(),
              "policy: invalid administrative operation: archive this administrative history "
              "before further changes");
  EXPECT_TRUE(admin->Read("t1", "alice"));
}

// The record and the startup bundle are read through a bound: a record past
// its limit is refused without being read whole, and a FIFO planted under
// either name is refused at once, never waited on.
TEST_F(AdminTest, RecordAndBundleAreReadThroughABoundAndOnlyAsRegularFiles) {
  const std::string record = dir_.Join("policy-admin.json");
  // One byte above 8 MiB. The content is plain spaces, so the size limit has to answer before any
  // JSON error does.
  ASSERT_TRUE(base::fs::WriteFile(record, std::string(8 * 1024 * 1024 + 1, ' '), 0600));
  auto admin = Make();
  Result<AdminSnapshot> r = admin->Read("t1", "alice");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "policy: administrative record exceeds limit");
  ASSERT_TRUE(base::fs::Remove(record));
#ifndef _WIN32
  for (const std::string& path : {record, bundle_path_}) {
    SCOPED_TRACE(path);
    // mkfifo fails if the name exists, so the oversized record was removed above and no envelope
    // is staged. Nothing ever writes to the pipe, so an ordinary blocking open for reading would
    // hang the test.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    r = admin->Read("t1", "alice");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr("not a regular file"));
    // The pipe must go before the next pass, otherwise the record's refusal would hide the check
    // on the bundle path.
    ASSERT_TRUE(base::fs::Remove(path));
  }
#endif
}

}  // namespace
}  // namespace tevu::policy
