/*
 * Tests the configuration endpoints against an in-memory seam that keeps one draft and one
 * revision. The tests send requests and then look at three places: the answer, the calls the fake
 * recorded and the records sealed in the journal. The last two show how far a refused request got:
 * a bad form leaves neither, a refusal by the seam leaves both, and a failed seal leaves no call.
 */
#include "internal/console/configuration_admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json/codec.h"
#include "internal/base/text/format.h"
#include "internal/console/admin_fixture_test.h"

namespace tevu::console {
namespace {

using ::testing::HasSubstr;

// Configuration staging in memory: one draft per console with a revision
// raised by every accepted change. Every call is recorded.
class FakeConfigurationAdmin final : public ConfigurationAdmin {
 public:
  struct Call {
    std::string method;
    std::string tenant_id;
    std::string actor_id;
    uint64_t revision = 0;
    std::string reason;
    ConfigurationRegistration registration;
  };

  base::Result<ConfigurationSnapshot> Read(std::string_view tenant_id,
                                           std::string_view actor_id) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Read does not consult fail_, so a set failure hits only the three changes.
    calls_.push_back({"Read", std::string(tenant_id), std::string(actor_id)});
    return SnapshotLocked(actor_id);
  }
  base::Result<ConfigurationSnapshot> Save(std::string_view tenant_id, std::string_view actor_id,
                                           uint64_t revision, const ConfigurationRegistration& reg,
                                           std::string_view reason) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The call is recorded before the check, so refused calls are counted too. A failed check
    // leaves the draft and the revision as they were.
    calls_.push_back({"Save", std::string(tenant_id), std::string(actor_id), revision,
                      std::string(reason), reg});
    if (auto c = CheckLocked(revision); !c) return c.error();
    draft_ = reg;
    ++revision_;
    return SnapshotLocked(actor_id);
  }
  base::Result<ConfigurationSnapshot> Review(std::string_view tenant_id, std::string_view actor_id,
                                             uint64_t revision, std::string_view reason) override {
    return Act("Review", tenant_id, actor_id, revision, reason);
  }
  base::Result<ConfigurationSnapshot> Publish(std::string_view tenant_id, std::string_view actor_id,
                                              uint64_t revision, std::string_view reason) override {
    return Act("Publish", tenant_id, actor_id, revision, reason);
  }

  // The error sticks for later changes until nullopt clears it.
  void FailWith(std::optional<base::Error> err) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = std::move(err);
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  // Review and Publish differ only in the recorded name: both raise the revision and leave the
  // draft as it is.
  base::Result<ConfigurationSnapshot> Act(std::string method, std::string_view tenant_id,
                                          std::string_view actor_id, uint64_t revision,
                                          std::string_view reason) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(
        {method, std::string(tenant_id), std::string(actor_id), revision, std::string(reason)});
    if (auto c = CheckLocked(revision); !c) return c.error();
    ++revision_;
    return SnapshotLocked(actor_id);
  }
  // The caller must hold mu_, which is not recursive, so this must not lock it again. A set
  // failure wins over a revision mismatch. The conflict is wrapped with %w, which keeps its kind
  // recognisable to base::Is while the text gains the current revision.
  base::Result<void> CheckLocked(uint64_t revision) {
    if (fail_) return *fail_;
    if (revision != revision_) {
      return base::text::Errorf("%w: the draft is at revision %d", ErrConfigurationConflict(),
                                revision_);
    }
    return {};
  }
  // Also needs mu_ held. Fields not set here keep their defaults and appear in the JSON as false,
  // empty strings or empty lists.
  ConfigurationSnapshot SnapshotLocked(std::string_view actor_id) {
    ConfigurationSnapshot s;
    s.draft.revision = revision_;
    s.draft.registration = draft_;
    s.current_actor_id = std::string(actor_id);
    return s;
  }

  std::mutex mu_;
  uint64_t revision_ = 0;                           // guarded by mu_
  std::optional<ConfigurationRegistration> draft_;  // guarded by mu_
  std::optional<base::Error> fail_;                 // guarded by mu_
  std::vector<Call> calls_;                         // guarded by mu_
};

// The keys stand in the codec's order and without spaces, so the text the console writes back can
// be compared with this literal character for character.
constexpr char kRegistration[] =
    R"({"profile":"customer_hosted","capability_id":"crm.update","version":"1","risk_tier":"R2",)"
    R"("action":"update","endpoint":"https://crm.example/api","method":"POST","custody":"broker",)"
    R"("secret_ref_id":"ref-1","resource_id":"res-1","resource_kind":"crm",)"
    R"("resource_locator":"crm://tenant","data_class":"internal","owner_id":"p1",)"
    R"("agent_id":"a1","agent_name":"Agent","manager_id":"p1"})";

class ConfigurationAdminTest : public AdminFixture {
 protected:
  // The Deps hold a plain pointer to seam_, which the fixture owns. A test's server is a local of
  // the test body, so it is gone before the fixture is.
  Deps WithSeam() {
    Deps d = env_.WithRoles();
    d.configuration_admin = &seam_;
    return d;
  }

  FakeConfigurationAdmin seam_;
};

TEST_F(ConfigurationAdminTest, DraftReviewPublishAtTheReadRevision) {
  auto s = Build(WithSeam());
  ASSERT_TRUE(s);
  auto read = Get(*s, "/api/configuration-admin");
  ASSERT_EQ(read.status(), 200) << read.body();
  EXPECT_EQ(read.headers().Get("Cache-Control"), "private, no-store");
  // Compares the whole body, so key order, null for the unset registration, [] for empty lists and
  // the closing newline are all pinned.
  EXPECT_EQ(read.body(),
            "{\"draft\":{\"revision\":0,\"registration\":null,\"digest\":\"\",\"author\":\"\","
            "\"reviewer\":\"\"},\"published\":[],\"published_digest\":\"\",\"active_digest\":\"\","
            "\"restart_required\":false,\"sources_changed\":false,\"bootstrap\":false,"
            "\"current_actor_id\":\"p1\",\"managers\":[],\"references\":[],\"events\":[],"
            "\"limitations\":[]}\n");

  // note is not an accepted field, but here it sits in the query and not in the body, so the draft
  // goes through. The three changes run at 0, 1 and 2 because each accepted one raises the
  // revision by one.
  auto draft = Post(*s, "/api/configuration-admin/draft?note=ignored",
                    {{"revision", "0"}, {"registration", kRegistration}, {"reason", "stage crm"}});
  ASSERT_EQ(draft.status(), 200) << draft.body();
  EXPECT_EQ(draft.headers().Get("Cache-Control"), "private, no-store");
  EXPECT_THAT(draft.body(), HasSubstr(std::string("\"registration\":") + kRegistration));
  auto review =
      Post(*s, "/api/configuration-admin/review", {{"revision", "1"}, {"reason", "ok"}}, "tok-p2");
  ASSERT_EQ(review.status(), 200) << review.body();
  auto publish =
      Post(*s, "/api/configuration-admin/publish", {{"revision", "2"}, {"reason", "go"}});
  ASSERT_EQ(publish.status(), 200) << publish.body();

  const std::vector<FakeConfigurationAdmin::Call> calls = seam_.Calls();
  // calls[0] is the GET. Reading seals nothing, which is why three records are expected below and
  // not four.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[1].method, "Save");
  EXPECT_EQ(calls[1].reason, "stage crm");
  EXPECT_EQ(calls[1].registration.resource_label, "crm://tenant");
  EXPECT_EQ(calls[2].method, "Review");
  EXPECT_EQ(calls[2].actor_id, "p2");
  EXPECT_EQ(calls[3].method, "Publish");
  EXPECT_EQ(calls[3].revision, 2u);

  const std::vector<journal::AuditRecord> sealed = Sealed("configuration/admin");
  ASSERT_EQ(sealed.size(), 3u);
  for (const journal::AuditRecord& rec : sealed) {
    EXPECT_THAT(rec.decision.reason, HasSubstr("target=configuration-draft"));
    EXPECT_THAT(rec.decision.reason,
                HasSubstr("requested a revision-checked configuration operation"));
    EXPECT_THAT(rec.decision.reason, ::testing::Not(HasSubstr("stage crm")));
  }
}

TEST_F(ConfigurationAdminTest, FormRefusalsSealNothing) {
  auto s = Build(WithSeam());
  ASSERT_TRUE(s);
  std::string extra = kRegistration;
  // The insertion point is just before the closing brace, so the JSON stays valid and differs only
  // by the added key.
  extra.insert(extra.size() - 1, R"(,"colour":"red")");
  std::string folded = kRegistration;
  // Nine characters are the seven letters of profile and its two quotes. Only the key's case
  // changes, which puts exact key matching to the test.
  folded.replace(folded.find("\"profile\""), 9, "\"Profile\"");
  struct Case {
    const char* name;
    std::string target;
    Form form;
    int status;
    std::string message;
  };
  // Some rows pin the order of the checks. The delete row has both a bad revision and an unknown
  // action and must be told about the revision. The Draft row has a valid revision and shows that
  // the action is matched by case.
  const Case cases[] = {
      {"body key outside the four",
       "/api/configuration-admin/review",
       {{"revision", "0"}, {"note", "x"}},
       400,
       "Unknown configuration form fields are not accepted."},
      {"missing revision",
       "/api/configuration-admin/review",
       {{"reason", "x"}},
       400,
       "The current configuration revision is required."},
      {"revision before action",
       "/api/configuration-admin/delete",
       {{"revision", "x"}},
       400,
       "The current configuration revision is required."},
      {"unknown action",
       "/api/configuration-admin/Draft",
       {{"revision", "0"}},
       404,
       "Unknown configuration operation."},
      {"draft without registration",
       "/api/configuration-admin/draft",
       {{"revision", "0"}},
       400,
       "The registration must contain only the documented configuration fields."},
      {"registration with another key",
       "/api/configuration-admin/draft",
       {{"revision", "0"}, {"registration", extra}},
       400,
       "The registration must contain only the documented configuration fields."},
      {"registration key in another case",
       "/api/configuration-admin/draft",
       {{"revision", "0"}, {"registration", folded}},
       400,
       "The registration must contain only the documented configuration fields."},
      {"registration and trailing data",
       "/api/configuration-admin/draft",
       {{"revision", "0"}, {"registration", std::string(kRegistration) + "{}"}},
       400,
       "The registration must contain only the documented configuration fields."},
      {"registration an array",
       "/api/configuration-admin/draft",
       {{"revision", "0"}, {"registration", "[]"}},
       400,
       "The registration must contain only the documented configuration fields."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = Post(*s, c.target, c.form);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(c.message));
    // A refusal is the error page with the pipeline's own cache rule.
    EXPECT_EQ(w.headers().Get("Cache-Control"), "no-store");
  }
  // Checked once after the loop: the nine refusals together must leave no sealed record and no
  // seam call.
  EXPECT_TRUE(env_.journal.Governance("t1").empty());
  EXPECT_TRUE(seam_.Calls().empty());
}

TEST_F(ConfigurationAdminTest, SeamRefusalsAfterSealing) {
  auto s = Build(WithSeam());
  ASSERT_TRUE(s);
  // The fake is at revision 0, so 7 is stale. The form itself is well formed, so the act is sealed
  // before the seam refuses it, which gives one record along with the 409.
  auto stale = Post(*s, "/api/configuration-admin/review", {{"revision", "7"}, {"reason", "x"}});
  EXPECT_EQ(stale.status(), 409);
  EXPECT_THAT(stale.body(),
              HasSubstr("configuration: revision conflict: the draft is at revision 0"));
  EXPECT_EQ(Sealed("configuration/admin").size(), 1u);

  struct Case {
    base::Error err;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {ErrConfigurationInvalid(), 400, "configuration: invalid operation"},
      {ErrConfigurationPermission(), 403, "configuration: administrator required"},
      {base::Error::New("disk gone"), 500,
       "The configuration state could not be verified; refresh before retrying: disk gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    seam_.FailWith(c.err);
    // Revision 0 would be accepted, so the set failure alone decides the status. The missing
    // reason is not a form error: the console passes it on to the seam.
    auto w = Post(*s, "/api/configuration-admin/publish", {{"revision", "0"}});
    EXPECT_EQ(w.status(), c.status);
    EXPECT_THAT(w.body(), HasSubstr(c.message));
  }
  // One record from the stale review and one from each of the three cases.
  EXPECT_EQ(Sealed("configuration/admin").size(), 4u);

  env_.journal.Refuse(true);
  // Clearing the failure leaves the refusing journal as the one cause of the 500 below.
  seam_.FailWith(std::nullopt);
  const size_t calls = seam_.Calls().size();
  auto unsealed = Post(*s, "/api/configuration-admin/review", {{"revision", "0"}});
  EXPECT_EQ(unsealed.status(), 500);
  EXPECT_THAT(unsealed.body(),
              HasSubstr("The write was refused because its evidence could not be sealed: "));
  // An unchanged count shows that the seam was not reached once sealing had failed.
  EXPECT_EQ(seam_.Calls().size(), calls);
}

// The blocks go through the gate's three refusals: wrong role, no seam and no role model.
TEST_F(ConfigurationAdminTest, Gates) {
  {
    auto s = Build(WithSeam());
    ASSERT_TRUE(s);
    auto w = Post(*s, "/api/configuration-admin/review", {{"revision", "0"}}, "tok-p3");
    EXPECT_EQ(w.status(), 403);
    // The page escapes the quotes around the role name, so the expected text holds character
    // references in their place.
    EXPECT_THAT(w.body(), HasSubstr("reviewing deployment configuration requires the "
                                    "&#34;admin&#34; role, and this identity carries auditor."));
  }
  {
    auto s = Build(env_.WithRoles());
    ASSERT_TRUE(s);
    auto w = Get(*s, "/api/configuration-admin");
    EXPECT_EQ(w.status(), 503);
    EXPECT_THAT(w.body(), HasSubstr("Configuration staging requires a durable tenant identity "
                                    "register and configured custody source."));
  }
  {
    // The seam is set here, so the 503 comes from the missing role model and not from unwired
    // staging.
    Deps d = env_.Required();
    d.configuration_admin = &seam_;
    auto s = Build(d);
    ASSERT_TRUE(s);
    auto w = Get(*s, "/api/configuration-admin");
    EXPECT_EQ(w.status(), 503);
    EXPECT_THAT(w.body(), HasSubstr("Configuration changes require configured operator roles."));
  }
  EXPECT_TRUE(seam_.Calls().empty());
}

}  // namespace
}  // namespace tevu::console
