// Form text that is not UTF-8 is refused with 400 before anything is sealed
// or written: the journal's files and the stores are left as they were.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/json/parse.h"
#include "internal/console/access_fixture_test.h"
#include "internal/journal/journal.h"

namespace tevu::console {
namespace {

using base::http::ResponseRecorder;

// Puts a file-backed journal under the fixture's directory, so that anything it writes shows up
// when the tests compare the directory tree.
class FormTextTest : public testing::AccessStoreTest {
 protected:
  void SetUp() override {
    base::Result<std::unique_ptr<journal::JournalStore>> j =
        journal::NewFileStore(dir_.Join("journal"), fsutil::RealFileSystem());
    ASSERT_TRUE(j.has_value()) << j.error().Message();
    journal_ = std::move(*j);
    env_.roles.Set("t1", "p1", {types::Role::kAdmin, types::Role::kApprover});
    Deps deps = BaseDeps();
    // The server borrows the journal through a bare pointer, and journal_ keeps ownership.
    deps.journal = journal_.get();
    Build(deps);
  }

  // The refusal's text, from the JSON error or from the error page.
  static std::string Refusal(const ResponseRecorder& w) {
    // A body that opens with a brace is read as JSON, and any other as the HTML error page. A
    // missing message becomes an empty string, which then fails the caller's comparison.
    if (!w.body().starts_with("{")) return ErrorNotice(w.body());
    base::Result<base::json::Value> doc = base::json::ParseOne(w.body());
    if (!doc || doc->Find("message") == nullptr) return "";
    return doc->Find("message")->string_value();
  }

  std::unique_ptr<journal::JournalStore> journal_;
};

TEST_F(FormTextTest, TextThatIsNotUTF8IsRefusedBeforeAnythingIsSealed) {
  // The approval has to exist first, because its id is part of the path in the last case.
  const access::Request pending = Raise("r1");
  // A first sealed act, so that the journal has files to keep unchanged.
  ASSERT_EQ(Post("/api/workflows/work", "id=w-ok&title=Fine&reason=why&budget_usd=1").status(),
            201);
  struct Case {
    std::string name;
    std::string path;
    std::string body;
    std::string field;
  };
  // Each body is malformed differently: bytes that UTF-8 never uses, a lead byte without its
  // continuation, and an encoded surrogate.
  const Case cases[] = {
      {"work title", "/api/workflows/work", "id=w-new&title=%ff%fe&reason=why&budget_usd=1",
       "title"},
      {"registration note", "/api/agents/register", "actor_id=a-new&sponsor=p1&note=x%c3%28",
       "note"},
      {"decision reason", "/approvals/" + pending.approval_id + "/decide",
       "decision=reject&reason=%ed%a0%80", "reason"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The snapshot is taken afresh for each case, so a failure points at the case that caused the
    // change.
    const std::map<std::string, std::string> before = base::testing::ReadTree(dir_.path());
    const size_t sealed_before = journal_->Records("t1", 0)->size();
    ResponseRecorder w = Post(c.path, c.body);
    EXPECT_EQ(w.status(), 400) << w.body();
    EXPECT_EQ(Refusal(w), "The form field \"" + c.field +
                              "\" holds text that is not UTF-8. Nothing was recorded.")
        << w.body();
    EXPECT_EQ(base::testing::ReadTree(dir_.path()), before);
    EXPECT_EQ(journal_->Records("t1", 0)->size(), sealed_before);
  }
  // These look at the stores directly, since a refused form must leave no work item, no agent and
  // no decision behind.
  EXPECT_FALSE(env_.work->Get("t1", "w-new").has_value());
  EXPECT_FALSE(env_.directory.Actor("t1", "a-new").has_value());
  EXPECT_EQ(access::String(Stored("r1").state), "pending");
  EXPECT_EQ(env_.approvals->Get("t1", pending.approval_id)->state, types::ApprovalState::kPending);
}

}  // namespace
}  // namespace tevu::console
