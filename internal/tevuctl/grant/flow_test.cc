// The grant actions run in-process over real stores in a temporary
// directory: refusals that must write nothing, quorums, the recorded instant,
// a failed access append after the decision, second writers and the listing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "internal/approval/approval.h"
#include "internal/approval/policy_set.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/outside.h"
#include "internal/tevuctl/testing/faults.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/types/manager.h"
#include "internal/work/file_store.h"

namespace tevu::tevuctl::grant {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::RunArgs;
using ::testing::StartsWith;

// alice approves for a1 and reports to dave; carol stands in for alice while
// she is away; erin is inactive; a2 is an agent posing as an operator.
constexpr std::string_view kRegister = R"({
  "version": 1,
  "tenant_id": "t1",
  "role_mapping": {"ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "active": true,
     "managers": [{"actor_id": "alice", "kind": "human", "role": "accountable", "primary": true}]},
    {"actor_id": "a2", "kind": "agent", "sponsor": "carol", "active": true},
    {"actor_id": "alice", "kind": "human", "groups": ["ops"], "active": true, "reports_to": "dave"},
    {"actor_id": "carol", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "dave", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "erin", "kind": "human", "groups": ["ops"], "active": false}
  ]
}
)";

// Commands run in-process as an operator would type them, and each outcome is judged by exit code,
// printed text, the bytes on disk and the event names in the journal. SetUp lays down the operator
// register, one capability and one open work; Raise then creates a pending request whose id feeds
// Act, StateOf, Field and Events. The fixture's commands go through fs_ and outside_, so swapping
// either changes what later commands meet until it is put back. A store a test opens for writing
// must be closed before a command that needs it, or the command is refused.
class GrantFlowTest : public ::testing::Test {
 protected:
  // Nothing here names the access, approvals or journal directory, so those come into being with
  // the first request a test raises. A failed ASSERT in SetUp also keeps the test body from
  // running, so no test starts on half a fixture.
  void SetUp() override {
    ASSERT_TRUE(base::fs::WriteFile(Path("identity.json"), kRegister, 0600));
    Ran cap = Run({"capability", "add",
                   "--registry", Path("registry.json"),
                   "--id",       "crm",
                   "--version",  "1.0.0",
                   "--kind",     "tool",
                   "--tier",     "R2",
                   "--owner",    "ops",
                   "--actions",  "read,write",
                   "--endpoint", "https://crm.example/api",
                   "--egress",   "crm.example"});
    ASSERT_EQ(cap.code, 0) << cap.err;
    auto wk = work::NewFileStore(Path("work"), fsutil::RealFileSystem());
    ASSERT_TRUE(wk) << wk.error().Message();
    types::Work w;
    w.work_id = "w1";
    w.tenant_id = "t1";
    w.state = types::WorkState::kOpen;
    w.sponsor = "alice";
    w.budget_usd = 100;
    // The commands run on the system clock unless given --now, so the deadline is counted from the
    // real time; two days leaves the work in time while the tests run.
    w.deadline = Real().Add(base::Duration::kHour * 48);
    auto made = (*wk)->Create(w);
    ASSERT_TRUE(made) << made.error().Message();
    // The work store has one writer at a time. Left open here, it would refuse every command that
    // is passed --work-store.
    ASSERT_TRUE((*wk)->Close());
  }
  // One invocation on the fixture's file system and outside services.
  Ran Run(const std::vector<std::string>& args) {
    // fs_ is dereferenced at the moment of the call, so a test that repoints it changes the very
    // next command. The clock is the real one; a fixed instant has to come in through --now.
    return RunArgs(args, "", *fs_, base::SystemClockInstance(), &outside_);
  }

  std::string Path(std::string_view name) const { return dir_.Join(name); }
  static base::Time Real() { return base::SystemClockInstance().Now().UTC(); }

  // The flags for the three stores that raising or deciding a request touches. The work store is
  // left out because commands take it separately, through --work-store.
  std::vector<std::string> Stores() const {
    return {"--access",        Path("access"), "--approvals",
            Path("approvals"), "--journal",    Path("journal")};
  }
  // Takes `a` by value, so the caller's list is left as it was. The order matters: `b` lands at
  // the end, and a flag given twice takes its later value, which is how a test overrides a
  // default, as with a second --tenant t2 after --tenant t1.
  static std::vector<std::string> Cat(std::vector<std::string> a,
                                      const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Raises a request and returns its id.
  std::string Raise(const std::vector<std::string>& extra) {
    std::vector<std::string> args = Cat({"grant", "request"}, Stores());
    // The request asks for read on crm for a1, whose manager alice can then approve it. No --ttl
    // is set here, so callers give one through `extra` where the duration needs it.
    args = Cat(args, {"--tenant", "t1", "--actor", "a1", "--capability", "crm", "--actions", "read",
                      "--justification", "why", "--work", "w1", "--identity", Path("identity.json"),
                      "--json"});
    Ran r = Run(Cat(args, extra));
    // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void. A
    // refused request is reported here and the caller goes on, with an empty id when no request_id
    // can be read.
    EXPECT_EQ(r.code, 0) << r.err;
    base::Result<base::json::Value> doc = base::json::ParseOne(r.out);
    if (!doc) return "";
    for (const auto& [k, v] : doc->object()) {
      if (k == "request_id") return v.string_value();
    }
    return "";
  }

  // Acts on a request as `op`. Since `extra` comes last it can both add flags and replace the ones
  // built here, such as a store directory.
  Ran Act(std::string verb, const std::string& id, std::string op,
          const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = Cat({"grant", verb}, Stores());
    // Review and revoke are given no --approvals, unlike the acts that decide an approval. A
    // revocation can therefore go through even when the approval register has lost the approval in
    // question.
    if (verb == "review" || verb == "revoke") {
      args = {"grant", verb, "--access", Path("access"), "--journal", Path("journal")};
    }
    args = Cat(args, {"--tenant", "t1", "--request", id, "--operator", op});
    return Run(Cat(Cat(args, {"--identity", Path("identity.json")}), extra));
  }

  // The listing is handed the access directory alone, so it shows what the access register holds
  // and cannot know of a decision that so far stands only in the approval register.
  Ran List(const std::vector<std::string>& extra) {
    return Run(Cat({"grant", "list", "--access", Path("access"), "--tenant", "t1"}, extra));
  }

  // The bytes of every file of the four stores, lock files aside.
  std::map<std::string, std::string> Files() const {
    // Keyed by full path, so comparing two of these maps catches a file added, removed or changed
    // by a single byte.
    std::map<std::string, std::string> out;
    for (const char* store : {"access", "approvals", "journal", "work"}) {
      std::filesystem::path root(Path(store));
      // A store that has not been made yet adds no entries, so a file created in it later shows up
      // as a difference.
      if (!std::filesystem::exists(root)) continue;
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        // Directories leave no entry either: an empty one made by a command would go unnoticed
        // here, so tests about mistyped paths also ask whether the path exists.
        if (!e.is_regular_file() || e.path().filename() == "store.lock") continue;
        base::Result<std::string> bytes = base::fs::ReadFile(e.path().string());
        // A file that cannot be read still gets an entry, so it differs from an earlier snapshot
        // that held its real bytes instead of dropping out of the comparison.
        out[e.path().string()] = bytes ? *bytes : "unreadable";
      }
    }
    return out;
  }

  // The governance events sealed for the tenant, in journal order.
  std::vector<std::string> Events(const std::string& id) const {
    std::vector<std::string> out;
    // Opened read-only so that checking the journal cannot add to it. The caller must have closed
    // any writer of its own that a following command needs.
    auto j = journal::NewFileStoreReadOnly(Path("journal"), fsutil::RealFileSystem());
    EXPECT_TRUE(j) << j.error().Message();
    if (!j) return out;
    auto recs = (*j)->Records("t1", 0);
    EXPECT_TRUE(recs);
    // The closing slash keeps an id that is the beginning of a longer id from matching the longer
    // one's records.
    std::string prefix = "t1/" + id + "/";
    for (const journal::AuditRecord& rec : *recs) {
      if (rec.intent.intent_id.starts_with(prefix)) {
        // For id acc_legacy the intent "t1/acc_legacy/created" leaves "created". If more parts
        // follow, the next slash ends the name; if none do, find returns npos and substr takes the
        // whole rest.
        std::string rest = rec.intent.intent_id.substr(prefix.size());
        out.push_back(rest.substr(0, rest.find('/')));
      }
    }
    return out;
  }

  // The approval a request names, as the listing shows it.
  std::string ApprovalOf(const std::string& id) { return Field(id, "approval_id"); }
  std::string StateOf(const std::string& id) { return Field(id, "state"); }
  // Runs a fresh listing for every lookup, through fs_ and at the real time, so a test using a
  // faulty file system puts the real one back before asking. A request that is not listed and a
  // row without the key both give an empty string.
  std::string Field(const std::string& id, std::string_view key) {
    Ran r = List({"--json"});
    EXPECT_EQ(r.code, 0) << r.err;
    base::Result<base::json::Value> doc = base::json::ParseOne(r.out);
    if (!doc) return "";
    for (const base::json::Value& row : doc->array()) {
      // Declared inside the row loop so that a value cannot carry over from one row to the next.
      // The id and the wanted key may come in either order, so the row is read to its end before
      // the id is compared.
      std::string rid, value;
      for (const auto& [k, v] : row.object()) {
        if (k == "request_id") rid = v.string_value();
        if (k == key) value = v.string_value();
      }
      if (rid == id) return value;
    }
    return "";
  }

  base::testing::TempDir dir_;
  // Not owned. A test may point it at a local file system, which must then outlive the commands
  // run on it, or be swapped back before the next one.
  fsutil::FileSystem* fs_ = &fsutil::RealFileSystem();
  // Handed to every fixture command by pointer. Its members can point at a test's own objects,
  // such as a policy set, which must live as long as commands use them.
  Outside outside_;
};

TEST_F(GrantFlowTest, RefusalsWriteNothing) {
  // Two pending requests serve the whole table: a refusal must leave them pending, so the next
  // case can use them again.
  std::string jit = Raise({"--ttl", "1h"});
  // Raising a work-bound request needs the work store, so it is passed here. The table then
  // approves without it, which makes the missing flag at approval the one thing under test.
  std::string bound =
      Raise({"--duration", "work_bound", "--ttl", "1h", "--work-store", Path("work")});
  struct Case {
    std::string name;
    std::string verb;
    std::string id;
    std::string op;
    std::vector<std::string> extra;
    // In this table 2 means a flag's value, or the file it points at, stopped the command; 1 means
    // the record or the register refused the act itself.
    int code;
    // Compared as a whole when set. The two review cases on a just-in-time request leave it empty
    // and are held to the exit code here; the window case has its wording checked after the loop.
    std::string err;
  } cases[] = {
      {"off the sealed set",
       "approve",
       jit,
       "carol",
       {},
       1,
       "tevuctl grant approve: the approval record refused the decision: approval: the approver "
       "is not a deciding manager of the actor this approval was raised for: actor carol is not "
       "a sealed deciding manager of this access request\n"},
      {"inactive person",
       "approve",
       jit,
       "erin",
       {},
       1,
       "tevuctl grant approve: operator \"erin\" is inactive in the register for tenant \"t1\"; "
       "engage, lift, approve, review and decide are acts of an active operator only -- "
       "reactivate the person before recording the act in their name\n"},
      {"agent operator",
       "deny",
       jit,
       "a2",
       {"--reason", "no"},
       1,
       "tevuctl grant deny: actor \"a2\" is registered as \"agent\"; a review or a decision is a "
       "person act\n"},
      {"work bound without work store",
       "approve",
       bound,
       "alice",
       {},
       2,
       "tevuctl grant approve: --work-store is required: request " + bound +
           " is bound to work w1, and approving it without reading that work would issue a "
           "grant that reads as already ended\n"},
      {"escalate without reports-to",
       "escalate",
       jit,
       "carol",
       {"--reason", "help"},
       1,
       "tevuctl grant escalate: the operator names no person they report to\n"},
      {"review window on a jit grant", "approve", jit, "alice", {"--review-days", "30"}, 1, ""},
      {"review of a jit request", "review", jit, "alice", {}, 1, ""},
      {"revoke an unknown request",
       "revoke",
       "acc_nope",
       "alice",
       {},
       1,
       "tevuctl grant revoke: access: access request not found: acc_nope in tenant t1\n"},
      {"revoke by a name the register does not hold",
       "revoke",
       jit,
       "mallory@nowhere.test",
       {},
       1,
       "tevuctl grant revoke: actor \"mallory@nowhere.test\" is not in the operator register for "
       "tenant \"t1\"\n"},
      {"revoke by an inactive person",
       "revoke",
       jit,
       "erin",
       {},
       1,
       "tevuctl grant revoke: operator \"erin\" is inactive in the register for tenant \"t1\"; "
       "engage, lift, approve, review and decide are acts of an active operator only -- "
       "reactivate the person before recording the act in their name\n"},
      {"revoke by an agent",
       "revoke",
       jit,
       "a2",
       {},
       1,
       "tevuctl grant revoke: actor \"a2\" is registered as \"agent\"; a review or a decision is "
       "a person act\n"},
      {"revoke against another tenant's register",
       "revoke",
       jit,
       "alice",
       {"--tenant", "t2"},
       2,
       "tevuctl grant revoke: register " + Path("identity.json") +
           " is for tenant \"t1\", not \"t2\"\n"},
      {"ttl override not positive",
       "approve",
       jit,
       "alice",
       {"--ttl", "-5m"},
       2,
       "tevuctl grant approve: --ttl must be positive when shortening a grant\n"},
      {"review days too large",
       "approve",
       jit,
       "alice",
       {"--review-days", "106752"},
       2,
       "tevuctl grant approve: --review-days cannot exceed 106751\n"},
      {"blank reason",
       "return",
       jit,
       "alice",
       {"--reason", " "},
       2,
       "tevuctl grant return: -reason is required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, so a change is pinned on the case that made it rather than on a
    // later one.
    std::map<std::string, std::string> before = Files();
    Ran r = Act(c.verb, c.id, c.op, c.extra);
    EXPECT_EQ(r.code, c.code) << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err);
    }
    // A refusal speaks on the error stream alone, so a script that reads standard output is never
    // handed half an answer.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Files(), before);
    // acc_nope names no stored request and has no state to read. That case looks at the
    // just-in-time request instead, to show that the refused revocation did not land on a real
    // one.
    EXPECT_EQ(StateOf(c.id.starts_with("acc_nope") ? jit : c.id), "pending");
  }
  // The same act as in the table, run again for its wording: --review-days does not fit a
  // just-in-time grant.
  Ran narrowed = Act("approve", jit, "alice", {"--review-days", "30"});
  EXPECT_THAT(narrowed.err, HasSubstr("cannot be granted a review window"));
  // A revocation names the register that vouches for its revoker.
  Ran unvouched = Run({"grant", "revoke", "--access", Path("access"), "--journal", Path("journal"),
                       "--tenant", "t1", "--request", jit, "--operator", "alice"});
  // Built through Run because Act always passes --identity. Alice could revoke this request with
  // the register named, so the missing flag alone accounts for the refusal.
  EXPECT_EQ(unvouched.code, 2);
  EXPECT_EQ(unvouched.err, "tevuctl grant revoke: -identity is required\n");
  EXPECT_EQ(StateOf(jit), "pending");
}

TEST_F(GrantFlowTest, ActOnAMistypedStoreDirectoryCreatesAndSealsNothing) {
  std::string id = Raise({"--ttl", "1h"});
  // One letter short of the real access directory. The path must never come into being, whichever
  // store flag is pointed at it.
  const std::string typo = Path("acess");
  struct Case {
    std::string verb;
    std::string flag;  // the store flag pointed at a directory that does not exist
    std::vector<std::string> extra;
  } cases[] = {
      {"approve", "--access", {}},
      {"approve", "--approvals", {}},
      {"approve", "--journal", {}},
      {"deny", "--access", {"--reason", "no"}},
      {"return", "--approvals", {"--reason", "again"}},
      {"escalate", "--journal", {"--reason", "help"}},
      {"revoke", "--access", {}},
      {"revoke", "--journal", {}},
      {"review", "--access", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.flag);
    std::map<std::string, std::string> before = Files();
    // Act has already passed the right directory for this flag, and the repeated flag replaces it.
    // The other stores stay right, so one bad path among good ones must be enough to stop the act
    // before it touches any of them.
    Ran r = Act(c.verb, id, "alice", Cat({c.flag, typo}, c.extra));
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_EQ(r.err, "tevuctl grant " + c.verb + ": " + c.flag + ": store directory " + typo +
                         " does not exist; this action acts on what an earlier one stored, so "
                         "nothing was opened, created or sealed\n");
    EXPECT_EQ(r.out, "");
    // Files looks only under the four real store names, so a directory made at the mistyped path
    // has to be looked for by itself.
    EXPECT_FALSE(std::filesystem::exists(typo));
    EXPECT_EQ(Files(), before);
  }
  // Checked once after all the cases: had any act slipped through, a second event would stand
  // behind "created".
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created"}));
  EXPECT_EQ(StateOf(id), "pending");
}

// A register directory that cannot be shown to be the one the tenant's
// requests were sealed against holds none of them: each is left as sealed
// and named, an act on one of them finds nothing to act on, and an act that
// needs none of them (a new request) goes on there. A name that does not
// exist is still refused before it is made.
TEST_F(GrantFlowTest, AnotherRegisterDirectoryLeavesTheSealedRequestsAsTheyAre) {
  // One request already granted and one still pending, so the sealed history holds both a finished
  // and an unfinished request when the wrong directory is named.
  std::string granted = Raise({"--ttl", "1h"});
  ASSERT_EQ(Act("approve", granted, "alice").code, 0);
  std::string pending = Raise({"--ttl", "1h"});
  // The directory exists but holds no register. That gets past the check for a missing directory
  // and reaches the question of whose register it is.
  ASSERT_TRUE(std::filesystem::create_directory(Path("empty")));
  // Takes the access directory as its parameter, while the journal and the approvals stay the real
  // ones. The mismatch between register and journal is what the commands have to notice.
  auto request = [&](const std::string& dir) {
    return Run(Cat({"grant", "request", "--access", dir, "--approvals", Path("approvals"),
                    "--journal", Path("journal")},
                   {"--tenant", "t1", "--actor", "a1", "--capability", "crm", "--actions", "read",
                    "--justification", "why", "--work", "w1", "--ttl", "1h", "--identity",
                    Path("identity.json")}));
  };
  const std::string left = "; its creation is left as sealed, and nothing is reconciled against it";

  std::map<std::string, std::string> before = Files();
  // Raising a request would normally create the access directory. It is refused here because the
  // journal already holds requests, which makes a missing directory look like a wrong path rather
  // than a first use.
  Ran typo = request(Path("acess"));
  EXPECT_EQ(typo.code, 2) << typo.err;
  EXPECT_THAT(typo.err, StartsWith("tevuctl grant request: --access " + Path("acess") +
                                   " does not exist, and the journal holds request \""));
  EXPECT_FALSE(std::filesystem::exists(Path("acess")));
  EXPECT_EQ(Files(), before);

  for (const std::string verb : {"approve", "return"}) {
    SCOPED_TRACE(verb);
    // A return needs a reason and would be refused for lacking one, so it is given; otherwise the
    // refusal would have nothing to do with the register.
    Ran r = Act(verb, pending, "alice",
                Cat({"--access", Path("empty")}, verb == "return"
                                                     ? std::vector<std::string>{"--reason", "no"}
                                                     : std::vector<std::string>{}));
    // Only failure is required here; the message carries the meaning. It must name the directory,
    // the request and why the register does not match.
    EXPECT_NE(r.code, 0);
    EXPECT_THAT(r.err, HasSubstr("tevuctl grant " + verb + ": --access " + Path("empty") +
                                 ": access: the register cannot be shown to be the one the "
                                 "journal's act was sealed against: request " +
                                 pending + " was sealed as created against register "));
    EXPECT_THAT(r.err, HasSubstr("this register has no id yet" + left + "\n"));
    // The refused act must not start a register file. That would give the directory a register of
    // its own, which would then be one more candidate for the sealed requests.
    EXPECT_FALSE(std::filesystem::exists(Path("empty") + "/access.jsonl"));
  }

  // The same directory accepts a new request, with exit code 0. Both older requests are named on
  // the error stream as left alone, so success and warnings go together.
  Ran fresh = request(Path("empty"));
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  for (const std::string& id : {granted, pending}) {
    EXPECT_THAT(fresh.err, HasSubstr("request " + id + " was sealed as created against register "));
  }
  EXPECT_TRUE(std::filesystem::exists(Path("empty") + "/access.jsonl"));
  // The journal still tells the old story: neither request gained an ending because a different
  // register lacked it.
  EXPECT_EQ(Events(granted), (std::vector<std::string>{"created", "granted"}));
  EXPECT_EQ(Events(pending), (std::vector<std::string>{"created"}));
  // StateOf lists the original access directory, so this shows that the real register was
  // untouched while the commands worked on the other one.
  EXPECT_EQ(StateOf(granted), "granted");
  EXPECT_EQ(StateOf(pending), "pending");
}

// A register put back to a copy from before its last creations is the
// register they were sealed against, but it cannot show that their lines
// never reached it: they are left as sealed and named, never retracted,
// while the requests it holds and new ones are served. The lines it takes
// from then on stand where the lost ones stood, so later acts still cannot
// take them for those.
TEST_F(GrantFlowTest, ARestoredRegisterServesItsOwnRequestsAndNewOnes) {
  // The copy is taken after two creations and so holds two lines. `second` was then sealed against
  // a register of 2 lines and `third` against one of 3, the numbers the messages below repeat.
  std::string first = Raise({"--ttl", "1h"});
  std::string kept = Raise({"--ttl", "1h"});
  std::filesystem::copy(Path("access"), Path("backup"));
  std::string second = Raise({"--ttl", "1h"});
  std::string third = Raise({"--ttl", "1h"});
  // The live directory goes first because std::filesystem::copy, without options, fails on files
  // that already exist. Removing it also makes sure no line of `second` or `third` stays behind.
  std::filesystem::remove_all(Path("access"));
  std::filesystem::copy(Path("backup"), Path("access"));

  // The act concerns a request the copy still holds, so it succeeds; the lost requests are
  // reported beside it and do not block it.
  Ran denied = Act("deny", first, "alice", {"--reason", "no"});
  ASSERT_EQ(denied.code, 0) << denied.err;
  const std::string named = "tevuctl grant deny: --access " + Path("access") +
                            ": access: the register cannot be shown to be the one the journal's "
                            "act was sealed against: request ";
  EXPECT_THAT(denied.err, HasSubstr(named + second + " was sealed as created against register "));
  // The register has the same id and still 2 lines, since the check comes before the deny adds its
  // own. Having as many lines as were sealed is not taken as proof that the next one never
  // arrived.
  EXPECT_THAT(denied.err, HasSubstr(" holding 2 line(s), and this register is that register with 2 "
                                    "line(s); its creation is left as sealed"));
  EXPECT_THAT(denied.err, HasSubstr(named + third + " was sealed as created against register "));
  EXPECT_THAT(denied.err, HasSubstr(" holding 3 line(s), and this register is that register with 2 "
                                    "line(s); its creation is left as sealed"));
  EXPECT_EQ(StateOf(first), "denied");

  std::string fourth = Raise({"--ttl", "1h"});
  ASSERT_FALSE(fourth.empty());
  std::string fifth = Raise({"--ttl", "1h"});
  Ran approved = Act("approve", fourth, "alice");
  ASSERT_EQ(approved.code, 0) << approved.err;
  // The register now holds as many lines as the lost creations name, and
  // they are still not taken for lines that never came.
  EXPECT_THAT(approved.err, HasSubstr(second + " was sealed as created against register "));
  EXPECT_THAT(approved.err, HasSubstr(third + " was sealed as created against register "));
  // The wording changes from "that register with 2 line(s)" once new lines stand where the lost
  // ones stood. The lost creations are still named, not matched to the newcomers.
  EXPECT_THAT(approved.err, HasSubstr("and this register is register "));
  EXPECT_EQ(StateOf(fourth), "granted");
  EXPECT_EQ(StateOf(kept), "pending");
  // `kept` came back with the copy and was untouched so far. It must be decidable after the
  // register has moved on, not just straight after the restore.
  ASSERT_EQ(Act("approve", kept, "alice").code, 0);
  EXPECT_EQ(StateOf(kept), "granted");

  EXPECT_EQ(Events(first), (std::vector<std::string>{"created", "denied"}));
  EXPECT_EQ(Events(kept), (std::vector<std::string>{"created", "granted"}));
  // The two lost requests end as they began, with a single "created". An added ending would mean
  // the command had decided for itself that their lines never existed.
  EXPECT_EQ(Events(second), (std::vector<std::string>{"created"}));
  EXPECT_EQ(Events(third), (std::vector<std::string>{"created"}));
  EXPECT_EQ(Events(fourth), (std::vector<std::string>{"created", "granted"}));
  EXPECT_EQ(Events(fifth), (std::vector<std::string>{"created"}));
}

// A request a restored register lost stands in the journal with its
// approval pending, which no approval or revocation can reach: both name
// the deny that ends it, which decides the approval and seals the ending
// once. Later runs no longer name its creation as left, and a rerun of the
// deny answers it.
TEST_F(GrantFlowTest, ARequestARestoredRegisterLostIsEndedByADeny) {
  std::string kept = Raise({"--ttl", "1h"});
  std::filesystem::copy(Path("access"), Path("backup"));
  std::string lost = Raise({"--ttl", "1h"});
  // Read before the access register is replaced: the approval id comes from the request's row in
  // the listing, and the restored copy has no such row.
  const std::string approval = ApprovalOf(lost);
  ASSERT_FALSE(approval.empty());
  // A second request lost with it makes the copy one that cannot show the
  // first one's line never came.
  std::string also_lost = Raise({"--ttl", "1h"});
  const std::string also_approval = ApprovalOf(also_lost);
  std::filesystem::remove_all(Path("access"));
  std::filesystem::copy(Path("backup"), Path("access"));
  // Lists the ids of the tenant's pending approvals through a read-only open, which shows whether
  // an act really decided an approval rather than only saying so.
  auto pending = [&] {
    auto ap =
        approval::OpenFileStoreReadOnly(Path("approvals"), approval::Decider{},
                                        &base::SystemClockInstance(), fsutil::RealFileSystem());
    EXPECT_TRUE(ap) << ap.error().Message();
    std::vector<std::string> ids;
    if (!ap) return ids;
    auto listed = (*ap)->ListPending("t1");
    EXPECT_TRUE(listed);
    for (const types::Approval& a : *listed) ids.push_back(a.approval_id);
    return ids;
  };
  const std::string kept_approval = ApprovalOf(kept);
  // The approval register was not rolled back, so it still has all three pending, in the order
  // they were raised, although the access register now knows only the first.
  ASSERT_EQ(pending(), (std::vector<std::string>{kept_approval, approval, also_approval}));
  // `left` is the warning that a run prints about a creation it leaves alone, while `end` closes
  // the refusal of an act on that very request. The two come in one error stream and are checked
  // apart.
  const std::string left = "request " + lost + " was sealed as created against register ";
  const std::string end =
      "access request " + lost + " was sealed as created in the journal, and --access " +
      Path("access") +
      " holds no line of it (a register put back from before its line, or another register), so "
      "it cannot be decided or revoked there; end it with tevuctl grant deny --request " +
      lost + " --reason <why>, which decides its approval and seals that the request is ended\n";

  for (const std::string verb : {"approve", "revoke"}) {
    SCOPED_TRACE(verb);
    Ran r = Act(verb, lost, "alice");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    // EndsWith, since warnings about the lost creations come before the refusal on the error
    // stream. What the operator reads last is the command that ends the request.
    EXPECT_THAT(r.err, EndsWith("tevuctl grant " + verb + ": " + end));
  }
  EXPECT_EQ(Events(lost), (std::vector<std::string>{"created"}));

  // Deny is the one act here that works without a line in the access register: it rejects the
  // approval and seals "aborted", so nothing is left pending for a request that no register holds.
  Ran denied = Act("deny", lost, "alice", {"--reason", "lost with the register"});
  ASSERT_EQ(denied.code, 0) << denied.err;
  EXPECT_EQ(denied.out, "access request " + lost + " is ended: approval " + approval +
                            " is rejected, and the journal seals that no register holds the "
                            "request\n");
  EXPECT_THAT(denied.err, HasSubstr(left));
  EXPECT_EQ(Events(lost), (std::vector<std::string>{"created", "aborted"}));
  // Only the approval of the denied request has gone. The other lost request keeps its own until
  // someone denies it as well.
  EXPECT_EQ(pending(), (std::vector<std::string>{kept_approval, also_approval}));

  // Repeating the deny is harmless: exit code 0, a different sentence and, as the event list
  // further down confirms, no second "aborted" record.
  Ran again = Act("deny", lost, "alice", {"--reason", "lost with the register"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "access request " + lost +
                           " was ended already: no register holds it, and nothing was sealed "
                           "again\n");
  // `left` carries the id of this request, so the check covers it alone; the other lost request
  // has no sealed ending and may still be named.
  EXPECT_THAT(again.err, Not(HasSubstr(left)));
  Ran approve = Act("approve", lost, "alice");
  EXPECT_EQ(approve.code, 1);
  // The refusal differs from the earlier one because an ending is now sealed. It still points to
  // deny, which covers an approval left pending after the ending was recorded.
  EXPECT_THAT(approve.err,
              EndsWith("tevuctl grant approve: access request " + lost +
                       " was sealed as created, and its ending is sealed since: no register "
                       "holds it, so nothing decides or revokes it; an approval of it still "
                       "pending is ended with tevuctl grant deny --request " +
                       lost + " --reason <why>\n"));
  EXPECT_EQ(Events(lost), (std::vector<std::string>{"created", "aborted"}));
  // The request the copy kept is served as before.
  ASSERT_EQ(Act("approve", kept, "alice").code, 0);
  EXPECT_EQ(StateOf(kept), "granted");
}

// An approval register put back to a copy from before a request's approval
// was raised still serves the requests whose approvals it holds, and new
// ones. A pending request whose approval it lacks cannot be decided there:
// the refusal names the approval, the request and what ends it, and the
// request is then revoked and raised again.
TEST_F(GrantFlowTest, ARestoredApprovalRegisterServesItsOwnRequestsAndNamesTheStranded) {
  // The roles are reversed here: the access register and the journal stay whole, and only the
  // approval register goes back to a copy that knows `first` but not `stranded`.
  std::string first = Raise({"--ttl", "1h"});
  std::filesystem::copy(Path("approvals"), Path("backup"));
  std::string stranded = Raise({"--ttl", "1h"});
  std::filesystem::remove_all(Path("approvals"));
  std::filesystem::copy(Path("backup"), Path("approvals"));

  for (const std::string verb : {"approve", "deny"}) {
    SCOPED_TRACE(verb);
    // Both verbs have to leave every store as it was. The request cannot be decided without its
    // approval, and a half-done decision would be worse than the refusal.
    std::map<std::string, std::string> before = Files();
    Ran r = Act(
        verb, stranded, "alice",
        verb == "deny" ? std::vector<std::string>{"--reason", "no"} : std::vector<std::string>{});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The approval id can still be looked up because the access register kept the request's line.
    // The text is compared whole, so no warning may come before it: no creation is unaccounted for
    // in this setup.
    EXPECT_EQ(r.err, "tevuctl grant " + verb + ": approval " + ApprovalOf(stranded) +
                         " of request " + stranded + " is not in --approvals " + Path("approvals") +
                         ", which holds none of it (a register put back from before it was "
                         "raised), so the request cannot be decided there; end it with tevuctl "
                         "grant revoke --request " +
                         stranded + " and raise it again with tevuctl grant request\n");
    EXPECT_EQ(Files(), before);
  }
  EXPECT_EQ(Events(stranded), (std::vector<std::string>{"created"}));
  // Revoking works where deciding did not, because Act passes no --approvals for it. It ends the
  // pending request in the access register and the journal.
  Ran revoked = Act("revoke", stranded, "alice");
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(StateOf(stranded), "revoked");
  EXPECT_EQ(Events(stranded), (std::vector<std::string>{"created", "revoked"}));

  // The restored copy holds the approval of `first`, so that request is decided as usual. A
  // request raised after the restore is then taken through to a denial, which shows that the
  // register accepts new approvals too.
  ASSERT_EQ(Act("approve", first, "alice").code, 0);
  EXPECT_EQ(StateOf(first), "granted");
  std::string fresh = Raise({"--ttl", "1h"});
  Ran denied = Act("deny", fresh, "alice", {"--reason", "no"});
  ASSERT_EQ(denied.code, 0) << denied.err;
  EXPECT_EQ(StateOf(fresh), "denied");
  EXPECT_EQ(Events(first), (std::vector<std::string>{"created", "granted"}));
  EXPECT_EQ(Events(fresh), (std::vector<std::string>{"created", "denied"}));
}

// Evidence sealed before registers took ids names no register: none can be
// shown to be its own, so it is left as sealed rather than retracted.
TEST_F(GrantFlowTest, CreationSealedWithoutARegisterIsLeftAsSealed) {
  std::string id = Raise({"--ttl", "1h"});
  {
    // The old evidence is written by hand: an approval and a sealed "created" record for
    // acc_legacy, without any line in the access register. The braces end both stores' scope
    // before the command runs.
    auto ap = approval::NewFileStore(Path("approvals"), nullptr, fsutil::RealFileSystem());
    ASSERT_TRUE(ap) << ap.error().Message();
    types::Approval a;
    a.tenant_id = "t1";
    a.work_id = "w1";
    // Uses the grant code's own function for the intent name, so the approval is tied to
    // acc_legacy in the form by which the commands look approvals up.
    a.intent_id = access::IntentIDFor("acc_legacy");
    a.requester = "a1";
    a.payload_hash = "digest";
    ASSERT_TRUE((*ap)->Request(a, base::Duration::kHour));
    // Closed before the next command, which opens the approval register for writing and would
    // otherwise be refused.
    ASSERT_TRUE((*ap)->Close());
    auto j = journal::NewFileStore(Path("journal"), fsutil::RealFileSystem());
    ASSERT_TRUE(j) << j.error().Message();
    journal::AuditRecord rec;
    // The same tenant/request/event form that Events takes apart, so the record counts as the
    // creation of acc_legacy. No field set on the record names a register, which is the condition
    // under test.
    rec.intent.intent_id = "t1/acc_legacy/created";
    rec.intent.tenant_id = "t1";
    rec.intent.actor_id = "a1";
    rec.intent.work_id = "w1";
    rec.intent.kind = "governance";
    rec.intent.capability = "crm";
    rec.intent.action = "read";
    rec.intent.data_class = "public";
    rec.intent.requested_at = Real();
    rec.decision.matched_rule_id = "ADR-010/access-request";
    rec.decision.reason = "access request created for capability \"crm\"; no authority was issued";
    rec.decision.decided_at = Real();
    rec.policy_bundle_id = "pb";
    rec.sealed_at = Real();
    ASSERT_TRUE((*j)->Record(rec));
    ASSERT_TRUE((*j)->Close());
  }
  // The deny is for a different request. It is here because a run also goes over the creations in
  // the journal, and acc_legacy must come through that untouched.
  Ran r = Act("deny", id, "alice", {"--reason", "no"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("retracted")));
  EXPECT_EQ(Events("acc_legacy"), (std::vector<std::string>{"created"}));
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created", "denied"}));
}

TEST_F(GrantFlowTest, EachActAddsExactlyOneGovernanceRecord) {
  // A break-glass grant leaves a review to be closed afterwards, which gives one request the
  // longest chain of acts: created, granted, revoked, reviewed.
  std::string id = Raise({"--duration", "break_glass", "--ttl", "10m"});
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created"}));
  Ran approved = Act("approve", id, "alice", {"--reason", "incident 7"});
  ASSERT_EQ(approved.code, 0) << approved.err;
  EXPECT_THAT(approved.out, StartsWith("access request " + id + " is granted\n"));
  EXPECT_THAT(approved.out, HasSubstr("  review obligation: OPEN (a person must close it)\n"));
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created", "granted"}));

  // Carol is not among those who may approve for a1, yet she may revoke: the register has to know
  // her as an active person, not as a deciding manager.
  Ran revoked = Act("revoke", id, "carol", {"--reason", "done"});
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_THAT(revoked.out, StartsWith("access request " + id + " revoked by carol"));
  EXPECT_THAT(revoked.out,
              HasSubstr("the post-hoc review obligation is still OPEN: revoking the grant does "
                        "not close the review of what was done under it.\n"));
  // A second revocation answers the first and writes nothing.
  std::map<std::string, std::string> before = Files();
  // The second revocation succeeds but keeps the first one's answer: it still names carol although
  // alice asked, and the stores stay the same to the byte.
  Ran again = Act("revoke", id, "alice");
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, StartsWith("access request " + id + " revoked by carol"));
  EXPECT_EQ(Files(), before);

  // The review is still open after the revocation and can be closed then. Ending a grant and
  // judging what was done under it are separate acts, each with its own event.
  Ran reviewed = Act("review", id, "alice", {"--note", "looked"});
  ASSERT_EQ(reviewed.code, 0) << reviewed.err;
  EXPECT_THAT(reviewed.out, StartsWith("access request " + id +
                                       " reviewed by alice; the post-hoc obligation is closed\n"));
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created", "granted", "revoked", "reviewed"}));
  // A second review is refused with exit code 1, unlike a second revocation, and the message names
  // who closed it first.
  Ran second = Act("review", id, "carol");
  EXPECT_EQ(second.code, 1);
  EXPECT_THAT(second.err, HasSubstr("was closed by alice at "));
}

TEST_F(GrantFlowTest, EscalateAddsTheManagerWhoThenDecides) {
  std::string id = Raise({"--ttl", "1h"});
  // Alice reports to dave in the register, so he becomes the successor without being named on the
  // command line.
  Ran esc = Act("escalate", id, "alice", {"--reason", "out of my depth", "--json"});
  ASSERT_EQ(esc.code, 0) << esc.err;
  EXPECT_THAT(esc.out, HasSubstr("\"request_id\": \"" + id +
                                 "\",\n  \"state\": \"pending\",\n"
                                 "  \"successor\": \"dave\"\n}\n"));
  // The escalation adds no governance event. It widens the set of people who may decide and leaves
  // the request pending, so the journal still shows only the creation.
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created"}));
  // Dave is already on the set, so the same escalation is refused instead of adding him twice.
  Ran twice = Act("escalate", id, "alice", {"--reason", "again"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_THAT(twice.err, HasSubstr("dave is already on the sealed set of approval"));
  // Dave acts on a request that a1's own register entry would not have let him decide; the
  // escalation alone gives him that right.
  Ran ret = Act("return", id, "dave", {"--reason", "name the account"});
  ASSERT_EQ(ret.code, 0) << ret.err;
  EXPECT_EQ(ret.out, "access request " + id + " is returned for revision by dave\n");
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created", "returned"}));
}

TEST_F(GrantFlowTest, TwoPersonQuorumGrantsOnTheSecondApproval) {
  // Two approvals are needed, both by humans and by different people. With the default policy the
  // first approval would already grant the request.
  approval::PolicySet dual(types::ApprovalPolicy{.required = 2,
                                                 .classes = {types::ApproverClass::kHuman},
                                                 .min_humans = 2,
                                                 .distinct_principals = true});
  // Only the address is kept, so `dual` has to live until the last command of the test. It is set
  // before the request is raised, so creation and decisions see the same policy.
  outside_.approval_policies = &dual;
  // alice is away: carol is sealed beside her, so both may decide.
  std::string reg(kRegister);
  // 20 is the length of the replaced text, quotes and space included. The text must match
  // kRegister exactly: if find returns npos, replace throws.
  reg.replace(reg.find("\"reports_to\": \"dave\""), 20,
              "\"reports_to\": \"dave\", \"away\": true, \"successor\": \"carol\"");
  ASSERT_TRUE(base::fs::WriteFile(Path("identity.json"), reg, 0600));
  // Raised after the register was rewritten, because the people who may decide are sealed with the
  // approval at creation. A later change to alice's entry would not bring carol in.
  std::string id = Raise({"--ttl", "1h"});
  // The approval counts and the command exits with 0, but the request stays pending. Callers must
  // read the state, not the exit code, to learn whether access was granted.
  Ran first = Act("approve", id, "alice");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(first.out, StartsWith("access request " + id + " is pending\n"));
  EXPECT_THAT(first.out, HasSubstr("  granted by:   alice\n"));
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created"}));
  // The same person twice is not two persons.
  Ran again = Act("approve", id, "alice");
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_THAT(again.out, StartsWith("access request " + id + " is pending\n"));
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created"}));
  // Carol is the second person, so the quorum is met. The single "granted" event comes with the
  // approval that completes it, and both names are on the grant.
  Ran second = Act("approve", id, "carol");
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_THAT(second.out, StartsWith("access request " + id + " is granted\n"));
  EXPECT_THAT(second.out, HasSubstr("  granted by:   alice, carol\n"));
  EXPECT_EQ(Events(id), (std::vector<std::string>{"created", "granted"}));
}

TEST_F(GrantFlowTest, NowFixesEveryRecordedTimeButNotTheShownState) {
  // 03:04:05 at +02:00 is 01:04:05 UTC, the form the stored times below take.
  std::string id = Raise({"--ttl", "1h", "--now", "2020-01-02T03:04:05+02:00"});
  auto ap = approval::NewFileStore(Path("approvals"), nullptr, fsutil::RealFileSystem());
  ASSERT_TRUE(ap) << ap.error().Message();
  // The approval is found by its intent, "access:" followed by the request id, and a request has
  // exactly one.
  auto listed = (*ap)->ForIntent("t1", "access:" + id);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(GrantTimeText(listed->front().created_at), "2020-01-02T01:04:05Z");
  // The approval lapses 24 hours after it was raised. The 1h from --ttl is the length of the grant
  // and has no part in this.
  EXPECT_EQ(GrantTimeText(listed->front().expires_at), "2020-01-03T01:04:05Z");
  // Closed before the approval below, which needs the register for itself; otherwise the refusal
  // would come from the lock and not from the expiry.
  ASSERT_TRUE((*ap)->Close());
  Ran rows = List({"--now", "2020-01-02T02:00:00Z"});
  EXPECT_THAT(rows.out, HasSubstr("pending   actor a1"));
  // The approval lapsed a day after the recorded instant, and a decision
  // taken at the real time finds it so.
  Ran late = Act("approve", id, "alice");
  EXPECT_EQ(late.code, 1);
  EXPECT_THAT(late.err, HasSubstr("approval: approval has expired"));
  Ran json = List({"--json"});
  // The refused decision changed nothing in the access register, so the listing still says pending
  // even though the approval can no longer be used.
  EXPECT_THAT(json.out, HasSubstr("\"state\": \"pending\""));
}

TEST_F(GrantFlowTest, FailedAccessAppendAfterTheDecisionIsReconciledNext) {
  std::string id = Raise({"--ttl", "1h"});
  fsutil::testing::FaultFileSystem fs;
  // Only writes to the access register's line file fail. The approval register is a different
  // file, so the decision is stored before the entitlement fails to follow it.
  fs.Fail(fsutil::testing::Op::kWrite, Path("access/access.jsonl"), EIO);
  fs_ = &fs;
  // The approver shortens the requested hour to 30 minutes. The figure has to survive the failure,
  // since it is part of what was decided.
  Ran failed = Act("approve", id, "alice", {"--ttl", "30m"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_THAT(failed.err, StartsWith("tevuctl grant approve: access: the decision on approval "));
  EXPECT_THAT(failed.err, HasSubstr("is recorded, but the access entitlement it governs could "
                                    "not be issued and will be issued by reconciliation: "));
  fs_ = &fsutil::RealFileSystem();
  // The listing reads the access register alone and therefore still shows the request as pending,
  // although the decision exists.
  EXPECT_EQ(StateOf(id), "pending");
  // The next action reads the request with the approval register attached:
  // the recorded decision is issued, with its narrowing, before the act.
  Ran next = Act("approve", id, "alice");
  EXPECT_EQ(next.code, 1);
  EXPECT_THAT(next.err, HasSubstr("approval: approval was already decided"));
  Ran json = List({"--json"});
  // 30 minutes is 1800 seconds. A value of 3600 would mean that the recorded decision had been
  // carried out without its narrowing.
  EXPECT_THAT(json.out, HasSubstr("\"granted_ttl_seconds\": 1800"));
  EXPECT_EQ(StateOf(id), "granted");
}

// A request whose head files could not be replaced stands, and says so; the
// list that reads the register afterwards serves it and writes nothing, not
// even the head repair, which is the next writer's.
TEST_F(GrantFlowTest, RequestWhoseHeadWritesFailSaysSoAndTheListWritesNothing) {
  Raise({"--ttl", "1h"});
  fsutil::testing::FaultFileSystem fs;
  // Renames into the two register directories fail while appends to their line files go through.
  // The new lines are therefore on disk, but the head files that vouch for them stay one step
  // behind.
  testing::FailRenamesInto(fs, {Path("access"), Path("approvals")}, ENOSPC);
  fs_ = &fs;
  // Not raised through Raise, which drops the messages that are the subject here.
  Ran r = Run(
      Cat(Cat({"grant", "request"}, Stores()),
          {"--tenant", "t1", "--actor", "a1", "--capability", "crm", "--actions", "read", "--ttl",
           "1h", "--justification", "why", "--work", "w1", "--identity", Path("identity.json")}));
  fs_ = &fsutil::RealFileSystem();
  // The request stands, so the exit code is 0; reporting failure would invite the caller to raise
  // it a second time. The lag is told on the error stream, once for each register.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(" created, pending approval "));
  EXPECT_THAT(r.err, HasSubstr("tevuctl grant request: approval "));
  EXPECT_THAT(r.err, HasSubstr(" is durable but the approval register's head commitment could "
                               "not be updated; the next write to the register brings it "
                               "forward: approval: replace head commitment "));
  EXPECT_THAT(r.err, HasSubstr("tevuctl grant request: access request "));
  EXPECT_THAT(r.err, HasSubstr(" is durable but the access register's head commitment could not "
                               "be updated; the next write to the register brings it forward: "
                               "access: replace head commitment "));
  EXPECT_THAT(r.err, HasSubstr("no space left on device"));

  // Taken while the heads are behind, so a listing that quietly repaired them would show up as a
  // difference.
  const std::map<std::string, std::string> lagging = Files();
  Ran listed = List({"--json"});
  ASSERT_EQ(listed.code, 0) << listed.err;
  base::Result<base::json::Value> doc = base::json::ParseOne(listed.out);
  ASSERT_TRUE(doc);
  // The request from the start of the test and the one whose head writes failed: the listing
  // accepts a register whose head is one line behind.
  EXPECT_EQ(doc->array().size(), 2u);
  EXPECT_EQ(Files(), lagging);
}

TEST_F(GrantFlowTest, SecondWriterOfAnyStoreIsRefused) {
  std::string id = Raise({"--ttl", "1h"});
  auto held_journal = [&] {
    return journal::NewFileStore(Path("journal"), fsutil::RealFileSystem());
  };
  {
    // The first of four holds, one for each store. Each block closes its store before the next
    // begins, so a refusal can only come from the one being tested.
    auto ap = approval::NewFileStore(Path("approvals"), nullptr, fsutil::RealFileSystem());
    ASSERT_TRUE(ap);
    Ran r = Act("approve", id, "alice");
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("already open by another writer"));
    ASSERT_TRUE((*ap)->Close());
  }
  {
    auto j = held_journal();
    ASSERT_TRUE(j);
    Ran r = Act("deny", id, "alice", {"--reason", "no"});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("already open by another writer"));
    ASSERT_TRUE((*j)->Close());
  }
  {
    auto wk = work::NewFileStore(Path("work"), fsutil::RealFileSystem());
    ASSERT_TRUE(wk);
    // The approval of a just-in-time request does not need the work store. The flag is given so
    // that the command opens it and meets the lock.
    Ran r = Act("approve", id, "alice", {"--work-store", Path("work")});
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("already open by another writer"));
    ASSERT_TRUE((*wk)->Close());
  }
  {
    // An access register needs a journal to write to. One held in memory leaves the journal on
    // disk free, so the command gets past the journal and fails on the access register.
    auto sink = journal::NewMemStore();
    access::Options o;
    o.dir = Path("access");
    o.journal = sink.get();
    o.bundle_id = "b";
    auto acc = access::NewFileStore(o);
    ASSERT_TRUE(acc) << acc.error().Message();
    Ran r = Act("revoke", id, "alice");
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("already open by another writer"));
    // The journal the failed open took was given back.
    auto j = held_journal();
    EXPECT_TRUE(j) << j.error().Message();
    if (j) {
      ASSERT_TRUE((*j)->Close());
    }
    ASSERT_TRUE((*acc)->Close());
  }
  EXPECT_EQ(StateOf(id), "pending");
}

TEST_F(GrantFlowTest, RequestRefusedAtAHeldStoreChangesNoStore) {
  // Creates the stores, so each hold opens one that exists, and gives the comparison below real
  // bytes to compare.
  Raise({"--ttl", "1h"});
  // Each hold is another open of one store, whose lock belongs to that open.
  struct Case {
    std::string name;
    std::function<std::function<void()>()> hold;  // takes the lock; the result gives it back
  } cases[] = {
      {"journal",
       [&]() -> std::function<void()> {
         auto j = journal::NewFileStore(Path("journal"), fsutil::RealFileSystem());
         EXPECT_TRUE(j) << j.error().Message();
         // Moved into a shared_ptr because std::function needs a callable that can be copied,
         // which a lambda holding a move-only pointer is not.
         std::shared_ptr<journal::JournalStore> held = *std::move(j);
         return [held] { EXPECT_TRUE(held->Close()); };
       }},
      {"access register",
       [&]() -> std::function<void()> {
         std::shared_ptr<journal::JournalStore> sink = journal::NewMemStore();
         access::Options o;
         o.dir = Path("access");
         o.journal = sink.get();
         o.bundle_id = "b";
         auto acc = access::NewFileStore(o);
         EXPECT_TRUE(acc) << acc.error().Message();
         std::shared_ptr<access::AccessStore> held = *std::move(acc);
         // The access store was given the journal as a raw pointer. Capturing `sink` as well keeps
         // that journal alive until the store has been closed.
         return [held, sink] { EXPECT_TRUE(held->Close()); };
       }},
      {"approval register",
       [&]() -> std::function<void()> {
         auto ap = approval::NewFileStore(Path("approvals"), nullptr, fsutil::RealFileSystem());
         EXPECT_TRUE(ap) << ap.error().Message();
         std::shared_ptr<approval::FileStore> held = *std::move(ap);
         return [held] { EXPECT_TRUE(held->Close()); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the hold and compared after the release, so neither the hold nor the refused
    // command may leave a trace in the stores.
    std::map<std::string, std::string> before = Files();
    std::function<void()> release = c.hold();
    std::vector<std::string> args = Cat({"grant", "request"}, Stores());
    Ran r = Run(Cat(args, {"--tenant", "t1", "--actor", "a1", "--capability", "crm", "--actions",
                           "read", "--justification", "why", "--work", "w1", "--ttl", "1h"}));
    release();
    EXPECT_EQ(r.code, 2);
    EXPECT_THAT(r.err, HasSubstr("already open by another writer"));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(GrantFlowTest, ListRowsQueuesAndPadding) {
  // A fixed instant lets the expected times be written out in full. Every request and approval
  // below is stamped with it, and only the listings move ahead.
  base::Time t0 = *base::Parse(base::kRFC3339, "2030-01-01T00:00:00Z");
  std::string now = GrantTimeText(t0);
  std::string sched =
      Raise({"--duration", "scheduled_window", "--ttl", "8h", "--window-start", "09:00",
             "--window-end", "17:00", "--window-timezone", "UTC", "--now", now});
  // A standing grant needs the capability registry to be raised and has a review window; the 30
  // days run from t0.
  std::string standing = Raise({"--duration", "standing", "--registry", Path("registry.json"),
                                "--review-days", "30", "--now", now});
  std::string jit = Raise({"--ttl", "1h", "--now", now});
  for (const std::string& id : {sched, standing, jit}) {
    Ran a = Act("approve", id, "alice", {"--now", now});
    ASSERT_EQ(a.code, 0) << a.err;
  }
  // Two hours after the approvals, the 8h grant still runs until 08:00 while the 1h grant ended at
  // 01:00 and reads as expired, with no act having recorded its end.
  Ran all = List({"--now", "2030-01-01T02:00:00Z"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_THAT(all.out, StartsWith("3 request(s) in tenant t1 at 2030-01-01T02:00:00Z\n\n"));
  EXPECT_THAT(all.out, HasSubstr(sched + "  scheduled_window granted   actor a1 capability crm\n"
                                         "  granted by alice; expires 2030-01-01T08:00:00Z\n"));
  EXPECT_THAT(all.out, HasSubstr(jit + "  just_in_time   expired   actor a1 capability crm\n"));
  // 30 days are 720 hours, so from January 1 the expiry and the review both fall on January 31.
  EXPECT_THAT(all.out, HasSubstr(standing + "  standing       granted   actor a1 capability crm\n"
                                            "  granted by alice; expires 2030-01-31T00:00:00Z\n"
                                            "  review window 720h0m0s; review due by "
                                            "2030-01-31T00:00:00Z\n"));
  struct Case {
    std::string at;
    // The review is due on January 31. It is listed six days ahead but not eight, and it stays
    // listed once the date has passed, so an overdue review does not drop out of the queue.
    bool listed;
  } cases[] = {
      {"2030-01-25T00:00:00Z", true},   // six days ahead
      {"2030-01-23T00:00:00Z", false},  // eight days ahead
      {"2030-02-01T00:00:00Z", true},   // passed yesterday
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    Ran due = List({"--due", "--now", c.at});
    ASSERT_EQ(due.code, 0) << due.err;
    EXPECT_EQ(due.out.find(standing) != std::string::npos, c.listed) << due.out;
    // The two other grants carry no review window, so they stay out of the queue even on the last
    // date, when both have long expired.
    EXPECT_EQ(due.out.find(jit), std::string::npos);
    EXPECT_EQ(due.out.find(sched), std::string::npos);
  }
  // Open reviews come from break-glass grants that have been used. None was raised here, so the
  // standing grant's upcoming review must not appear in this queue.
  Ran none = List({"--open-reviews"});
  EXPECT_EQ(none.out, "no access request matches in tenant t1\n");
  Ran both = List({"--due", "--open-reviews"});
  EXPECT_EQ(both.code, 2);
  EXPECT_EQ(both.err,
            "tevuctl grant list: --due and --open-reviews list two different queues; ask for one "
            "of them\n");
  // A read names a store directory that is not there; it never makes one.
  Ran typo = Run({"grant", "list", "--access", Path("fresh"), "--tenant", "t9", "--json"});
  EXPECT_EQ(typo.code, 2);
  EXPECT_EQ(typo.err, "tevuctl grant list: access-request store directory " + Path("fresh") +
                          " does not exist\n");
  EXPECT_FALSE(base::fs::Stat(Path("fresh")));
  // Once the directory exists, even empty, the same listing succeeds with an empty array. A
  // missing store and a store without requests are told apart.
  ASSERT_TRUE(base::fs::Mkdir(Path("fresh"), 0700));
  Ran empty = Run({"grant", "list", "--access", Path("fresh"), "--tenant", "t9", "--json"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
}

TEST_F(GrantFlowTest, RequestRefusalsBeforeAnyStoreIsWritten) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    // Each case lacks or breaks one thing the request needs. "--duration work" is answered as
    // work_bound, so the short form is accepted and meets the same demand for a work store.
    std::string err;
  } cases[] = {
      {"no work", {"--ttl", "1h"}, 2, "tevuctl grant request: -work is required\n"},
      {"standing without registry",
       {"--work", "w1", "--duration", "standing"},
       2,
       "tevuctl grant request: --registry is required for duration standing: a standing grant "
       "must be strictly narrower than what just-in-time access could grant on demand, and "
       "without the capability registration that ceiling cannot be computed\n"},
      {"commas only",
       {"--work", "w1", "--ttl", "1h", "--actions", " , ,"},
       2,
       "tevuctl grant request: --actions is required when no --registry is given, because a "
       "request that names no action authorises nothing and no person can review it\n"},
      {"team without identity",
       {"--work", "w1", "--ttl", "1h", "--actions", "read", "--team", "t-ops"},
       2,
       "tevuctl grant request: --identity is required with --team: the roster is read from the "
       "operator register\n"},
      {"work bound without store",
       {"--work", "w1", "--ttl", "1h", "--actions", "read", "--duration", "work"},
       2,
       "tevuctl grant request: --work-store is required for duration work_bound: a grant bound "
       "to a work this command cannot read is a grant nobody can say the end of\n"},
      {"work bound over a work store that does not exist",
       {"--work", "w1", "--ttl", "1h", "--actions", "read", "--duration", "work_bound",
        "--work-store", Path("no-work")},
       2,
       "tevuctl grant request: open the work register: work store " + Path("no-work") +
           " does not exist\n"},
      {"work bound to a work the store does not hold",
       {"--work", "w9", "--ttl", "1h", "--actions", "read", "--duration", "work_bound",
        "--work-store", Path("work")},
       1,
       "tevuctl grant request: work \"w9\" of tenant \"t1\" is not in the work store " +
           Path("work") +
           "; a work-bound grant ends with its work, so the work must exist first\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args =
        Cat(Cat({"grant", "request"}, Stores()),
            {"--tenant", "t1", "--actor", "a1", "--capability", "crm", "--justification", "j"});
    Ran r = Run(Cat(args, c.args));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.err, c.err);
    // This test raises no request that succeeds, so the approval register's file should never
    // appear. Its mere presence would mean that a refusal came too late.
    EXPECT_FALSE(std::filesystem::exists(Path("approvals/approvals.jsonl")));
  }
  EXPECT_FALSE(std::filesystem::exists(Path("no-work")));
  // The flags are complete, so this request gets as far as being measured against the capability's
  // registration and is refused on its content, with exit code 1.
  Ran broad = Run(Cat(
      Cat({"grant", "request"}, Stores()),
      {"--tenant", "t1", "--actor", "a1", "--capability", "crm", "--justification", "j", "--work",
       "w1", "--duration", "standing", "--registry", Path("registry.json"), "--tier", "R4"}));
  EXPECT_EQ(broad.code, 1);
  EXPECT_THAT(broad.err, HasSubstr("is not narrower than what just-in-time access may grant"));
}

TEST_F(GrantFlowTest, TeamRequestFreezesTheRosterForTheLeadOrTheManager) {
  std::string reg(kRegister);
  // The last "]" in the register closes the actors list. It is put back with a comma and a teams
  // list behind it, which keeps the document valid JSON.
  reg.replace(reg.rfind("]"), 1,
              "],\n  \"teams\": [{\"team_id\": \"crew\", \"tenant_id\": \"t1\", \"manager_id\": "
              "\"carol\", \"lead_actor_id\": \"a1\", \"member_ids\": [\"a1\", \"a2\"]}]");
  ASSERT_TRUE(base::fs::WriteFile(Path("identity.json"), reg, 0600));
  struct Case {
    // a2 is on the roster but neither leads nor manages the team, so membership alone does not
    // allow a team-wide request. carol may ask as the manager and a1 as the lead.
    std::string actor;
    int code;
    std::string err;
  } cases[] = {
      {"a2", 2,
       "tevuctl grant request: actor \"a2\" may not ask for team \"crew\"; only the named lead "
       "(or the team manager) may raise a team-wide grant\n"},
      {"carol", 0, ""},
      {"a1", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actor);
    Ran r = Run(Cat(Cat({"grant", "request"}, Stores()),
                    {"--tenant", "t1", "--actor", c.actor, "--capability", "crm", "--actions",
                     "read", "--ttl", "1h", "--justification", "crew work", "--work", "w1",
                     "--identity", Path("identity.json"), "--team", "crew", "--json"}));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.code != 0) continue;
    base::Result<base::json::Value> doc = base::json::ParseOne(r.out);
    ASSERT_TRUE(doc);
    std::string id;
    for (const auto& [k, v] : doc->object()) {
      if (k == "request_id") id = v.string_value();
    }
    std::istringstream in;
    std::ostringstream out, err;
    // Hand-built streams and an empty environment are enough to open the access register directly
    // and read the stored request, whose roster is checked below.
    Io io{in, out, err, Env(), fsutil::RealFileSystem(), base::SystemClockInstance()};
    auto st = OpenReadOnlyAccess(Path("access"), "b", io);
    ASSERT_TRUE(st) << st.error().Message();
    auto stored = (*st)->store().Get("t1", id);
    ASSERT_TRUE(stored) << stored.error().Message();
    EXPECT_EQ(stored->team_id, "crew");
    // Both members are written into the request itself, in register order. The request thus
    // carries its own list instead of pointing at a team that may change later.
    EXPECT_EQ(stored->team_members, (base::List<std::string>{"a1", "a2"}));
    ASSERT_TRUE((*st)->Close());
  }
}

TEST_F(GrantFlowTest, TheSealedApproverRaisesAndDecides) {
  // a3 names an approver beside its accountable manager; a4's team names a
  // manager; a5's approver gina is away and hank stands in for her; a6 is on
  // the roster of a team recorded by `identity team upsert`, which leaves
  // its row naming no team.
  std::string reg(kRegister);
  const std::string more = R"(,
    {"actor_id": "a3", "kind": "agent", "active": true,
     "managers": [{"actor_id": "alice", "kind": "human", "role": "accountable", "primary": true},
                  {"actor_id": "bob", "kind": "human", "role": "approver"}]},
    {"actor_id": "a4", "kind": "agent", "active": true, "team_id": "fin",
     "managers": [{"actor_id": "dave", "kind": "human", "role": "accountable", "primary": true}]},
    {"actor_id": "a5", "kind": "agent", "active": true,
     "managers": [{"actor_id": "alice", "kind": "human", "role": "accountable", "primary": true},
                  {"actor_id": "gina", "kind": "human", "role": "approver"}]},
    {"actor_id": "a6", "kind": "agent", "active": true,
     "managers": [{"actor_id": "dave", "kind": "human", "role": "accountable", "primary": true}]},
    {"actor_id": "bob", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "gina", "kind": "human", "groups": ["ops"], "active": true, "away": true,
     "successor": "hank"},
    {"actor_id": "hank", "kind": "human", "groups": ["ops"], "active": true}
  ],
  "teams": [{"team_id": "fin", "tenant_id": "t1", "manager_id": "carol",
             "member_ids": ["a4"]}])";
  // The four replaced characters are the line break, two spaces and the bracket that end the
  // actors list. `more` begins with a comma to carry the list on and supplies the closing bracket
  // itself.
  reg.replace(reg.rfind("\n  ]"), 4, more);
  ASSERT_TRUE(base::fs::WriteFile(Path("identity.json"), reg, 0600));
  // Runs after the register is written, since it edits that file. It must also come before the
  // requests, as each one seals its approvers when it is raised.
  Ran team = Run({"identity", "team", "upsert", "--identity", Path("identity.json"), "--team",
                  "crew", "--name", "Crew", "--manager", "carol", "--members", "a6"});
  ASSERT_EQ(team.code, 0) << team.err;
  struct Case {
    std::string actor;
    std::vector<std::string> sealed;  // the approval's deciding entries, in order
    std::string outsider;             // a person of the register outside them
    std::string decider;
  };
  const Case cases[] = {
      {"a1", {"alice"}, "carol", "alice"}, {"a3", {"bob"}, "alice", "bob"},
      {"a4", {"carol"}, "dave", "carol"},  {"a5", {"gina", "hank"}, "alice", "hank"},
      {"a6", {"carol"}, "dave", "carol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actor);
    Ran raised = Run(Cat(Cat({"grant", "request"}, Stores()),
                         {"--tenant", "t1", "--actor", c.actor, "--capability", "crm", "--actions",
                          "read", "--ttl", "1h", "--justification", "why", "--work", "w1",
                          "--identity", Path("identity.json"), "--json"}));
    ASSERT_EQ(raised.code, 0) << raised.err;
    base::Result<base::json::Value> doc = base::json::ParseOne(raised.out);
    ASSERT_TRUE(doc);
    std::string id;
    for (const auto& [k, v] : doc->object()) {
      if (k == "request_id") id = v.string_value();
    }
    ASSERT_FALSE(id.empty());

    auto store = approval::NewFileStore(Path("approvals"), nullptr, fsutil::RealFileSystem());
    ASSERT_TRUE(store) << store.error().Message();
    auto listed = (*store)->ForIntent("t1", "access:" + id);
    ASSERT_TRUE(listed) << listed.error().Message();
    ASSERT_EQ(listed->size(), 1u);
    std::vector<std::string> sealed;
    for (const types::ManagerEntry& e : types::Deciding((*listed)[0].requester_managers)) {
      sealed.push_back(e.actor_id);
    }
    EXPECT_EQ(sealed, c.sealed);
    // Read and closed before the approvals below, which need to open the same register for
    // writing.
    ASSERT_TRUE((*store)->Close());

    // The outsider is often someone close to the actor: alice is accountable for a3 and dave for
    // a4, yet neither may decide once another approver is sealed.
    Ran outsider = Act("approve", id, c.outsider, {"--reason", "not mine"});
    EXPECT_EQ(outsider.code, 1);
    EXPECT_THAT(outsider.err,
                HasSubstr("actor " + c.outsider +
                          " is not a sealed deciding manager of this access request"));
    EXPECT_EQ(Events(id), (std::vector<std::string>{"created"}));

    Ran approved = Act("approve", id, c.decider, {"--reason", "ok"});
    ASSERT_EQ(approved.code, 0) << approved.err;
    EXPECT_THAT(approved.out, StartsWith("access request " + id + " is granted\n"));
    EXPECT_EQ(StateOf(id), "granted");
    EXPECT_EQ(Events(id), (std::vector<std::string>{"created", "granted"}));
  }
}

// The string value of `key` in the JSON object `doc`, or "" when it has none.
std::string Field(const std::string& doc, std::string_view key) {
  base::Result<base::json::Value> v = base::json::ParseOne(doc);
  // Text that is not JSON and JSON that is not an object both give an empty string, so the
  // caller's assertion fails with a clear message instead of reading a wrong value.
  if (!v || !v->is_object()) return "";
  for (const auto& [k, val] : v->object()) {
    if (k == key && val.is_string()) return val.string_value();
  }
  return "";
}

// A request and its approval on a file system held in memory read the
// operator register from it and write the approval register, the access
// register and the journal there alone, stamped by the command's clock; the
// listing reads them back from it.
TEST(GrantMemoryTest, RequestAndApproveWriteOnlyTheCommandsFileSystem) {
#ifdef _WIN32
  GTEST_SKIP() << "an absolute path is made absolute on a drive, which the in-memory file system "
                  "does not hold";
#endif
  fsutil::testing::MemoryFileSystem mem;
  // The directory has to be there first, since the operator register is written straight into it
  // and the stores are made below it.
  ASSERT_TRUE(mem.MkdirAll("/mem-grant", 0700));
  ASSERT_TRUE(fsutil::WriteFile("/mem-grant/identity.json", kRegister, 0600, mem));
  // The clock stands still unless the test moves it, so every time the commands record can be
  // worked out in advance.
  base::FakeClock clock(*base::Parse(base::kRFC3339, "2026-03-01T10:00:00Z"));
  const std::vector<std::string> stores = {
      "--access",   "/mem-grant/access",        "--approvals", "/mem-grant/approvals",
      "--journal",  "/mem-grant/journal",       "--tenant",    "t1",
      "--identity", "/mem-grant/identity.json", "--json"};
  // No --now is passed here: the recorded times have to come from the clock handed to RunArgs.
  std::vector<std::string> request = {
      "grant", "request", "--actor",         "a1",  "--capability", "crm", "--actions", "read",
      "--ttl", "1h",      "--justification", "why", "--work",       "w1"};
  request.insert(request.end(), stores.begin(), stores.end());
  Ran raised = RunArgs(request, "", mem, clock);
  ASSERT_EQ(raised.code, 0) << raised.err;
  const std::string id = Field(raised.out, "request_id");
  ASSERT_FALSE(id.empty()) << raised.out;
  EXPECT_EQ(Field(raised.out, "state"), "pending");

  // One minute between request and approval shows where the grant's hour begins: approved at 10:01
  // it ends at 11:01, while counting from the request would give 11:00.
  clock.Advance(base::Duration::kMinute);
  std::vector<std::string> approve = {"grant", "approve", "--request", id, "--operator", "alice"};
  approve.insert(approve.end(), stores.begin(), stores.end());
  Ran approved = RunArgs(approve, "", mem, clock);
  ASSERT_EQ(approved.code, 0) << approved.err;
  EXPECT_EQ(Field(approved.out, "state"), "granted");
  EXPECT_EQ(Field(approved.out, "expires_at"), "2026-03-01T11:01:00Z");

  // Asks the real disk for the same path. Any part of the command that went around the given file
  // system would have left the directory there.
  EXPECT_FALSE(base::fs::Lstat("/mem-grant"));
  std::optional<std::string> lines = mem.Contents("/mem-grant/access/access.jsonl");
  ASSERT_TRUE(lines);
  // One line for the request and one for the grant, so the approval was appended and did not
  // rewrite the first line.
  EXPECT_EQ(std::count(lines->begin(), lines->end(), '\n'), 2) << *lines;
  EXPECT_THAT(*lines, HasSubstr(id));
  ASSERT_TRUE(mem.Contents("/mem-grant/approvals/approvals.jsonl"));
  auto j = journal::NewFileStoreReadOnly("/mem-grant/journal", mem);
  ASSERT_TRUE(j) << j.error().Message();
  auto recs = (*j)->Records("t1", 0);
  ASSERT_TRUE(recs);
  std::vector<std::string> sealed;
  // Taken apart as in the fixture's Events, but read through the in-memory file system, which that
  // method does not use.
  const std::string prefix = "t1/" + id + "/";
  for (const journal::AuditRecord& rec : *recs) {
    const std::string intent = rec.intent.intent_id.str();
    if (!intent.starts_with(prefix)) continue;
    const std::string rest = intent.substr(prefix.size());
    sealed.push_back(rest.substr(0, rest.find('/')));
  }
  EXPECT_EQ(sealed, (std::vector<std::string>{"created", "granted"}));

  // Only the access directory is passed, so the granted state comes from the register's own lines
  // in memory. The clock still stands at 10:01, well before the grant ends.
  Ran listed =
      RunArgs({"grant", "list", "--access", "/mem-grant/access", "--tenant", "t1"}, "", mem, clock);
  ASSERT_EQ(listed.code, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(id + "  just_in_time   granted   actor a1 capability crm\n"));
}

}  // namespace
}  // namespace tevu::tevuctl::grant
