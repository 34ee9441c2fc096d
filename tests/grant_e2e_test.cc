// The built tevuctl takes every duration shape through request, approve,
// review where the shape has one, and revoke, each act sealing exactly one
// governance record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/journal/journal.h"
#include "internal/work/file_store.h"
#include "tests/run_binary.h"

namespace tevu {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tevu::testing::Outcome;
using tevu::testing::RunBinary;
using tevu::testing::TevuctlPath;

// The only group alice belongs to, ops, maps to approver, so she can be the operator of each
// approval, review and revocation below, while a1, the agent she sponsors, is the actor the
// requests name.
constexpr std::string_view kRegister = R"({
  "version": 1,
  "tenant_id": "t1",
  "role_mapping": {"ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "sponsor": "alice", "active": true},
    {"actor_id": "alice", "kind": "human", "groups": ["ops"], "active": true}
  ]
}
)";

// Each test starts in a fresh directory holding the identity register, a registry with the
// capability crm and a work store with the open item w1. SetUp hands no journal to what it runs,
// so Records counts what the grant commands seal and nothing from the preparation.
class GrantE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::WriteFile(dir_.Join("identity.json"), kRegister, 0600));
    Outcome cap = Run({"capability", "add",
                       "--registry", dir_.Join("registry.json"),
                       "--id",       "crm",
                       "--version",  "1.0.0",
                       "--kind",     "tool",
                       "--tier",     "R2",
                       "--owner",    "ops",
                       "--actions",  "read,write",
                       "--endpoint", "https://crm.example/api",
                       "--egress",   "crm.example"});
    ASSERT_EQ(cap.exit_code, 0) << cap.err;
    auto wk = work::NewFileStore(dir_.Join("work"), fsutil::RealFileSystem());
    ASSERT_TRUE(wk) << wk.error().Message();
    types::Work w;
    w.work_id = "w1";
    w.tenant_id = "t1";
    w.state = types::WorkState::kOpen;
    w.sponsor = "alice";
    w.budget_usd = 10;
    // The deadline is taken from the running clock, not a fixed date, and at 48 hours it lies well
    // past the longest --ttl used here, 8h, so w1 cannot run out during a case.
    w.deadline = base::SystemClockInstance().Now().UTC().Add(base::Duration::kHour * 48);
    ASSERT_TRUE((*wk)->Create(w));
    // The store is closed before tevuctl, a separate process, opens the same directory through
    // --work-store.
    ASSERT_TRUE((*wk)->Close());
  }

  static Outcome Run(const std::vector<std::string>& args) {
    return RunBinary(TevuctlPath(), args);
  }

  // Builds the start of a grant command line; the caller appends what its action needs besides.
  // Request and approve also get --approvals, while review and revoke run without it.
  std::vector<std::string> Common(const std::string& action) const {
    std::vector<std::string> a = {
        "grant",    action, "--access", dir_.Join("access"), "--journal", dir_.Join("journal"),
        "--tenant", "t1"};
    if (action != "review" && action != "revoke") {
      a.insert(a.end(), {"--approvals", dir_.Join("approvals")});
    }
    a.insert(a.end(), {"--identity", dir_.Join("identity.json")});
    return a;
  }

  // Opens the journal anew on each call, so the count includes what the last child process sealed.
  // A failed open fails the test and yields 0; a failed read only yields 0, which the callers'
  // comparisons catch because they expect at least 1.
  size_t Records() const {
    auto j = journal::NewFileStoreReadOnly(dir_.Join("journal"), fsutil::RealFileSystem());
    EXPECT_TRUE(j) << j.error().Message();
    if (!j) return 0;
    auto recs = (*j)->Records("t1", 0);
    return recs ? recs->size() : 0;
  }

  base::testing::TempDir dir_;
};

// Finds top-level string members only. Text that does not parse, a document that is no object, an
// absent key and a value of another type all give the empty string, so a match on a real value
// also shows that the output was valid JSON.
std::string JsonField(const std::string& doc, const std::string& key) {
  base::Result<base::json::Value> v = base::json::ParseOne(doc);
  if (!v || !v->is_object()) return "";
  for (const auto& [k, val] : v->object()) {
    if (k == key && val.is_string()) return val.string_value();
  }
  return "";
}

TEST_F(GrantE2ETest, EveryShapeFromRequestToRevocation) {
  // The flags alternate name and value and are appended to the request alone. The paths after
  // --registry and --work-store lie in the test's directory and are set by the loop.
  struct Case {
    std::string shape;
    std::vector<std::string> flags;
    bool reviewed;
  } cases[] = {
      {"just_in_time", {"--ttl", "1h"}, false},
      {"standing", {"--registry", "", "--review-days", "30"}, true},
      {"scheduled_window",
       {"--ttl", "8h", "--window-start", "09:00", "--window-end", "17:00", "--window-timezone",
        "Europe/Berlin"},
       false},
      {"work_bound", {"--ttl", "2h", "--work-store", ""}, false},
      {"break_glass", {"--ttl", "15m"}, true},
  };
  // One running total for all shapes, since they share a journal. A shape without a review adds 3
  // records (request, approve, revoke) and one with a review adds 4, so the total is 3 after
  // just_in_time, 7 after standing and 17 at the end.
  size_t records = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.shape);
    // The bound keeps i + 1 inside the vector. For standing, i = 0 finds --registry and flags[1]
    // receives the path.
    for (size_t i = 0; i + 1 < c.flags.size(); ++i) {
      if (c.flags[i] == "--registry") c.flags[i + 1] = dir_.Join("registry.json");
      if (c.flags[i] == "--work-store") c.flags[i + 1] = dir_.Join("work");
    }
    std::vector<std::string> req = Common("request");
    req.insert(req.end(),
               {"--actor", "a1", "--capability", "crm", "--actions", "read", "--justification",
                "quarter close", "--work", "w1", "--duration", c.shape, "--json"});
    req.insert(req.end(), c.flags.begin(), c.flags.end());
    Outcome created = Run(req);
    ASSERT_EQ(created.exit_code, 0) << created.err;
    EXPECT_EQ(JsonField(created.out, "state"), "pending");
    std::string id = JsonField(created.out, "request_id");
    // This must stop the test on failure, because the approve, review and revoke commands below
    // all take this id; a missing field would arrive here as an empty string.
    ASSERT_THAT(id, StartsWith("acc_"));
    // The expected total is raised before the comparison, so both a missing record and a second
    // one for the same act fail.
    EXPECT_EQ(Records(), ++records);

    std::vector<std::string> approve = Common("approve");
    approve.insert(approve.end(), {"--request", id, "--operator", "alice", "--json"});
    // The work store given to the request came from the case's flags, which approve does not get,
    // so it is named again here.
    if (c.shape == "work_bound") approve.insert(approve.end(), {"--work-store", dir_.Join("work")});
    Outcome approved = Run(approve);
    ASSERT_EQ(approved.exit_code, 0) << approved.err;
    EXPECT_EQ(JsonField(approved.out, "state"), "granted");
    EXPECT_EQ(JsonField(approved.out, "duration"), c.shape);
    EXPECT_EQ(Records(), ++records);

    // Review is tried for every shape while its request is granted and not yet revoked. For a
    // shape without a review, the command must exit 1 and leave the total as it was, hence the
    // comparison without an increment.
    std::vector<std::string> review = Common("review");
    review.insert(review.end(), {"--request", id, "--operator", "alice", "--note", "checked"});
    Outcome reviewed = Run(review);
    if (c.reviewed) {
      ASSERT_EQ(reviewed.exit_code, 0) << reviewed.err;
      EXPECT_THAT(reviewed.out, StartsWith("access request " + id +
                                           (c.shape == "standing" ? " re-attested by alice"
                                                                  : " reviewed by alice")));
      EXPECT_EQ(Records(), ++records);
    } else {
      EXPECT_EQ(reviewed.exit_code, 1);
      EXPECT_THAT(reviewed.err, HasSubstr("carries no review to record"));
      EXPECT_EQ(Records(), records);
    }

    std::vector<std::string> revoke = Common("revoke");
    revoke.insert(revoke.end(), {"--request", id, "--operator", "alice", "--reason", "done"});
    Outcome revoked = Run(revoke);
    ASSERT_EQ(revoked.exit_code, 0) << revoked.err;
    EXPECT_THAT(revoked.out, StartsWith("access request " + id + " revoked by alice at "));
    EXPECT_EQ(Records(), ++records);
  }
  // Revoked requests stay in the list, so the five shapes give five entries, and the unchanged
  // total afterwards shows that listing seals nothing.
  Outcome list = Run({"grant", "list", "--access", dir_.Join("access"), "--tenant", "t1"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("5 request(s) in tenant t1 at "));
  EXPECT_EQ(Records(), records);
}

// A request made with standard output and error closed prints into none of
// the stores it opens: the run says its output was lost by its exit code,
// and every lock file stays empty.
TEST_F(GrantE2ETest, ARequestWithItsStreamsClosedPrintsIntoNoStoreFile) {
  std::vector<std::string> req = Common("request");
  req.insert(req.end(),
             {"--actor", "a1", "--capability", "crm", "--actions", "read", "--justification",
              "quarter close", "--work", "w1", "--duration", "just_in_time", "--ttl", "1h"});
  // With descriptors 1 and 2 closed, the next files a process opens get the lowest free numbers,
  // so text meant for a stream could land in a store file unless the program guards against it.
  testing::RunOptions closed;
  closed.close_stdout = true;
  closed.close_stderr = true;
  Outcome o = RunBinary(TevuctlPath(), req, closed);
  EXPECT_EQ(o.exit_code, 2);
  // The exit code reports the lost output, not a failed request: the record is sealed all the
  // same.
  EXPECT_EQ(Records(), 1u);
  for (const auto& [name, content] : base::testing::ReadTree(dir_.path())) {
    SCOPED_TRACE(name);
    EXPECT_THAT(content, ::testing::Not(HasSubstr(" created, pending approval ")));
    // Other files have contents of their own and are only searched for the printed phrase; a lock
    // file must hold nothing at all.
    if (name.ends_with(".lock")) {
      EXPECT_EQ(content, "");
    }
  }
}

}  // namespace
}  // namespace tevu
