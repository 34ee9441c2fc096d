// Every flag that names a store directory (or a register file), pointed at a
// store of each other kind: refused with exit 2 before anything is opened,
// naming what the directory holds, the tree untouched and no lock left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/freeze/freeze.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/store_kind.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/identity/sessions.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/store.h"
#include "internal/provision/register.h"
#include "internal/secret/secret.h"
#include "internal/signing/file_store.h"
#include "internal/surface/file_store.h"
#include "internal/tevuctl/evidence_fixture_test.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/work/file_store.h"

namespace tevu::tevuctl {
namespace {

using fsutil::StoreKind;
using ::testing::HasSubstr;
using testing::Ran;

// One directory of each kind, holding the entries that kind's store writes
// there, and the inputs the commands read.
struct Kind {
  std::string dir;
  StoreKind kind;
  std::vector<std::string> entries;  // a trailing "/" makes a directory
};

const std::vector<Kind>& Kinds() {
  static const std::vector<Kind> kinds = {
      {"journal",
       StoreKind::kJournal,
       {"acme.records.jsonl", "acme.receipts.jsonl", "acme.head.json", "store.lock"}},
      {"custody", StoreKind::kCustody, {"acme.secrets.json", "acme.access.jsonl", ".custody.lock"}},
      {"access", StoreKind::kAccess, {"access.jsonl", "access.head.json", "store.lock"}},
      {"approvals",
       StoreKind::kApprovals,
       {"approvals.jsonl", "approvals.head.json", "store.lock"}},
      {"freeze", StoreKind::kFreeze, {"acme.freeze.json", "freeze.id", "store.lock"}},
      {"work", StoreKind::kWork, {"acme.work.jsonl", "acme.head.json", "store.lock"}},
      {"lifecycle", StoreKind::kLifecycle, {"acme__agent-1.json", "offboardings/"}},
      {"sessions", StoreKind::kSessions, {"sessions.json", "store.lock"}},
      {"keys", StoreKind::kKeys, {"manifest.json", "k1.key"}},
      {"estate", StoreKind::kEstate, {"estate.json", "openapi/", "kong/", "mcp/"}},
      {"pack", StoreKind::kPack, {"MANIFEST.json", "SCOPE.md", "DOES_NOT_PROVE.md"}},
      // A pristine copy of a journal, a pack's build folder, and a store
      // known by its mark alone.
      {"pristine", StoreKind::kJournal, {"acme.records.jsonl", ".tevu-pristine-copy"}},
      {".out.tmp-0123", StoreKind::kBuild, {".tevu-store.json", "pack/"}},
      {"marked", StoreKind::kAccess, {".tevu-store.json"}},
  };
  return kinds;
}

// What the entries whose name anyone may write hold in the fixture: each
// kind's own document, as its writer writes it.
std::string Holds(const Kind& k, const std::string& entry) {
  if (entry == ".tevu-store.json") return fsutil::StoreMarkText(k.kind);
  if (entry == "manifest.json") return R"({"version": 1, "active_key_id": "k1", "keys": []})";
  if (entry == "estate.json") return R"({"schema": "tevu/estate-ingest/1", "tenant_id": "acme"})";
  if (entry == "MANIFEST.json") return R"({"schema": "tevu.evidence-pack/1", "files": []})";
  if (entry == "sessions.json") return R"({"schema": "tevu/sessions/1", "sessions": []})";
  if (entry.find("__") != std::string::npos) {
    return R"({"agent_id": "agent-1", "tenant_id": "acme", "onboarded_at": "2026-01-01T00:00:00Z"})";
  }
  return "{\"stored\": \"by " + k.dir + "\"}\n";
}

class StoreFlagsTest : public ::testing::Test {
 protected:
  StoreFlagsTest() {
    for (const Kind& k : Kinds()) {
      for (const std::string& e : k.entries) {
        if (e.ends_with("/")) {
          EXPECT_TRUE(base::fs::MkdirAll(At(k.dir + "/" + e), 0700));
        } else {
          Put(k.dir + "/" + e, Holds(k, e));
        }
      }
    }
    Put("people.json", "{}");
    Put("master.key", std::string(32, 'm'));
    Put("rules.json", R"([{"rule_id": "r1", "capability": "pay", "allow": true}])");
    Put("policy.json", "{}");
    Put("change.json", "{}");
    Put("agent.json", "{}");
    Put("people.csv", "id,email\n");
    Put("export.jsonl", "{}\n");
    Put("ledger.pub", "00");
    Put("plain", "a file, not a directory");
  }

  std::string At(std::string_view rel) const { return dir_.Join(rel); }

  void Put(std::string_view rel, std::string_view data) {
    ASSERT_TRUE(base::fs::MkdirAll(base::fs::Dir(At(rel)), 0700));
    ASSERT_TRUE(base::fs::WriteFile(At(rel), data, 0600));
  }

  base::testing::TempDir dir_;
};

// A command and one store flag it takes: `args` builds the command line with
// that flag's value; every other store flag names a store of its own kind.
struct FlagCase {
  std::string name;
  std::string flag;
  StoreKind kind;
  std::function<std::vector<std::string>(const std::string&)> args;
  std::string stdin_text = "";
};

TEST_F(StoreFlagsTest, AStoreFlagNamingAnotherKindsDirectoryIsRefusedBeforeAnythingIsMade) {
  auto with = [](std::vector<std::string> base, const std::string& flag,
                 std::vector<std::pair<std::string, std::string>> stores, const std::string& at) {
    for (auto& [f, v] : stores) {
      base.push_back("--" + f);
      base.push_back(f == flag ? at : v);
    }
    return base;
  };
  const std::string j = At("journal"), c = At("custody"), a = At("access"), p = At("approvals"),
                    f = At("freeze"), w = At("work"), l = At("lifecycle"), k = At("keys"),
                    e = At("estate"), id = At("people.json"), mk = At("master.key");
  std::vector<FlagCase> cases;
  auto add = [&](std::string name, std::vector<std::string> head,
                 std::vector<std::pair<std::string, std::string>> stores,
                 std::vector<std::pair<std::string, StoreKind>> kinds, std::string in = "") {
    for (const auto& flag_kind : kinds) {
      const std::string flag = flag_kind.first;
      cases.push_back({name, flag, flag_kind.second,
                       [=](const std::string& at) { return with(head, flag, stores, at); }, in});
    }
  };
  add("grant request",
      {"grant", "request", "--tenant", "acme", "--actor", "agent-1", "--capability", "pay",
       "--justification", "why", "--work", "w1", "--duration", "work_bound"},
      {{"access", a}, {"approvals", p}, {"journal", j}, {"work-store", w}},
      {{"access", StoreKind::kAccess},
       {"approvals", StoreKind::kApprovals},
       {"journal", StoreKind::kJournal},
       {"work-store", StoreKind::kWork}});
  add("grant approve",
      {"grant", "approve", "--tenant", "acme", "--request", "r1", "--operator", "alice",
       "--identity", id},
      {{"access", a}, {"approvals", p}, {"journal", j}, {"work-store", w}},
      {{"access", StoreKind::kAccess},
       {"approvals", StoreKind::kApprovals},
       {"journal", StoreKind::kJournal},
       {"work-store", StoreKind::kWork}});
  add("grant deny",
      {"grant", "deny", "--tenant", "acme", "--request", "r1", "--operator", "alice", "--identity",
       id, "--reason", "no"},
      {{"access", a}, {"approvals", p}, {"journal", j}},
      {{"access", StoreKind::kAccess}, {"approvals", StoreKind::kApprovals}});
  add("grant revoke",
      {"grant", "revoke", "--tenant", "acme", "--request", "r1", "--operator", "alice",
       "--identity", id},
      {{"access", a}, {"journal", j}},
      {{"access", StoreKind::kAccess}, {"journal", StoreKind::kJournal}});
  add("grant list", {"grant", "list", "--tenant", "acme"}, {{"access", a}},
      {{"access", StoreKind::kAccess}});
  add("freeze engage",
      {"freeze", "engage", "--tenant", "acme", "--operator", "alice", "--identity", id, "--reason",
       "stop"},
      {{"freeze", f}, {"journal", j}},
      {{"freeze", StoreKind::kFreeze}, {"journal", StoreKind::kJournal}});
  add("freeze lift",
      {"freeze", "lift", "--tenant", "acme", "--operator", "alice", "--identity", id, "--reason",
       "go"},
      {{"freeze", f}, {"journal", j}}, {{"freeze", StoreKind::kFreeze}});
  add("freeze status", {"freeze", "status", "--tenant", "acme"}, {{"freeze", f}},
      {{"freeze", StoreKind::kFreeze}});
  add("secret list", {"secret", "list", "--master-key", mk, "--tenant", "acme"}, {{"store", c}},
      {{"store", StoreKind::kCustody}});
  add("secret delete", {"secret", "delete", "--master-key", mk, "--tenant", "acme", "--name", "n"},
      {{"store", c}}, {{"store", StoreKind::kCustody}});
  for (std::string verb : {"put", "rotate"}) {
    add("secret " + verb,
        {"secret", verb, "--master-key", mk, "--tenant", "acme", "--name", "n", "--value-stdin"},
        {{"store", c}}, {{"store", StoreKind::kCustody}}, "token");
  }
  add("identity review",
      {"identity", "review", "--identity", id, "--tenant", "acme", "--reviewer", "alice"},
      {{"access", a}, {"journal", j}},
      {{"access", StoreKind::kAccess}, {"journal", StoreKind::kJournal}});
  add("identity import",
      {"identity", "import", "--identity", id, "--tenant", "acme", "--operator", "alice", "--csv",
       At("people.csv")},
      {{"journal", j}, {"access", a}},
      {{"journal", StoreKind::kJournal}, {"access", StoreKind::kAccess}});
  add("journal recover", {"journal", "recover"}, {{"journal", j}},
      {{"journal", StoreKind::kJournal}});
  add("inspect", {"inspect", "--intent", "i-1"}, {{"journal", j}},
      {{"journal", StoreKind::kJournal}});
  add("retention plan", {"retention", "plan", "--policy", At("policy.json")}, {{"journal", j}},
      {{"journal", StoreKind::kJournal}});
  add("simulate", {"simulate", "--change", At("change.json")}, {{"journal", j}},
      {{"journal", StoreKind::kJournal}});
  add("coverage", {"coverage", "--tenant", "acme"}, {{"journal", j}},
      {{"journal", StoreKind::kJournal}});
  add("action-bundle build",
      {"action-bundle", "build", "--tenant", "acme", "--out", At("bundle.tar.gz")},
      {{"journal", j}}, {{"journal", StoreKind::kJournal}});
  add("evidence pack",
      {"evidence", "pack", "--tenant", "acme", "--export", At("export.jsonl"), "--pubkey",
       At("ledger.pub"), "--out", At("out-pack")},
      {{"journal", j}}, {{"journal", StoreKind::kJournal}});
  add("demo",
      {"demo", "--registry", At("rules.json"), "--master-key", mk, "--tenant", "acme", "--evidence",
       At("rail.json")},
      {{"store", c}, {"journal", j}},
      {{"store", StoreKind::kCustody}, {"journal", StoreKind::kJournal}});
  add("lifecycle onboard", {"lifecycle", "onboard", "--agent", At("agent.json")},
      {{"store", l}, {"journal", j}},
      {{"store", StoreKind::kLifecycle}, {"journal", StoreKind::kJournal}});
  add("lifecycle offboard", {"lifecycle", "offboard", "--apply", "--agent", "agent-1"},
      {{"store", l}, {"approvals", p}, {"access", a}, {"secret-store", c}, {"journal", j}},
      {{"store", StoreKind::kLifecycle},
       {"approvals", StoreKind::kApprovals},
       {"access", StoreKind::kAccess},
       {"secret-store", StoreKind::kCustody},
       {"journal", StoreKind::kJournal}});
  add("bundle sign",
      {"bundle", "sign", "--rules", At("rules.json"), "--version", "1", "--out", At("b.json")},
      {{"keys", k}}, {{"keys", StoreKind::kKeys}});
  add("estate init", {"estate", "init", "--tenant", "acme", "--owner", "alice"}, {{"dir", e}},
      {{"dir", StoreKind::kEstate}});
  add("estate ingest", {"estate", "ingest", "--registry", At("registry.json")}, {{"dir", e}},
      {{"dir", StoreKind::kEstate}});

  for (const FlagCase& fc : cases) {
    for (const Kind& other : Kinds()) {
      if (other.kind == fc.kind) continue;
      SCOPED_TRACE(fc.name + " --" + fc.flag + " " + other.dir);
      const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
      Ran r = testing::RunArgs(fc.args(At(other.dir)), fc.stdin_text);
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_THAT(r.err, HasSubstr("--" + fc.flag + " " + At(other.dir) + " holds " +
                                   std::string(fsutil::StoreKindNoun(other.kind)) + " ("));
      EXPECT_THAT(r.err, HasSubstr("), not " + std::string(fsutil::StoreKindNoun(fc.kind))));
      EXPECT_EQ(base::testing::ReadTreeEntries(dir_.path()), before);
    }
  }
}

// A register kept in one file is judged by what it holds alone: a new one
// opens inside any other kind's directory, beside a user's folders and
// files and under any name; another kind's document is refused for what it
// looks like, exit 2, with nothing made (no lock beside it).
TEST_F(StoreFlagsTest, ARegisterFileIsJudgedByItsOwnContent) {
  Put("user/openapi/petstore.yaml", "openapi: 3.0.0\n");
  Put("user/manifest.json", R"({"name":"my notes"})");
  Put("user/acme__bot.json", R"({"agent_id":"bot"})");
  Put("user/README.md", "mine\n");
  Put("team.json", R"({"version":1,"tenant_id":"acme","role_mapping":{},"actors":null})");
  Put("custody/acme.secrets.json", R"({"version":1,"tenant_id":"acme","entries":null})");
  Put("journal/acme.head.json",
      R"({"version":1,"tenant_id":"acme","record_count":0,"receipt_count":0})");
  auto reads = [](const std::string& store) {
    return std::vector<std::vector<std::string>>{
        {"provision", "list", "--store", store, "--tenant", "acme"},
        {"surface", "list", "--store", store, "--tenant", "acme"}};
  };
  for (const std::string& store :
       {At("user/surfaces.json"), At("user/t1__surfaces.json"), At("lifecycle/reg.jsonl"),
        At("estate/reg.jsonl"), At("keys/reg.jsonl"), At("pack/reg.jsonl")}) {
    for (const std::vector<std::string>& args : reads(store)) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + store);
      const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
      Ran r = testing::RunArgs(args);
      EXPECT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(base::testing::ReadTreeEntries(dir_.path()), before);
    }
  }
  struct Case {
    std::string file;
    std::string looks;  // after "--store PATH "
  } others[] = {
      {"team.json", "looks like an operator register, not "},
      {"custody/acme.secrets.json", "looks like a custody secrets file, not "},
      {"journal/acme.head.json", "looks like a journal head, not "},
      {"access/access.jsonl", "is not "},
  };
  for (const Case& c : others) {
    for (std::vector<std::string> args :
         {reads(At(c.file))[0],
          reads(At(c.file))[1],
          {"surface", "add", "--store", At(c.file), "--tenant", "acme", "--surface-id", "s1",
           "--kind", "mailbox", "--provider", "fake", "--owner", "ops"}}) {
      SCOPED_TRACE(args[0] + " " + args[1] + " " + c.file);
      const std::string want = args[0] == "provision" ? "a grant register" : "a surface register";
      const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
      Ran r = testing::RunArgs(args);
      EXPECT_EQ(r.code, 2) << r.err;
      EXPECT_THAT(r.err, HasSubstr("--store " + At(c.file) + " " + c.looks + want));
      EXPECT_EQ(base::testing::ReadTreeEntries(dir_.path()), before);
    }
  }
}

// A surface register the previous release wrote, kept beside a user's own
// folders and files, is read and written as before.
TEST_F(StoreFlagsTest, APreviousReleasesSurfaceRegisterOpensBesideAUsersFiles) {
  const char* testdata = std::getenv("TEVU_TESTDATA");
  base::Result<std::string> prev = base::fs::ReadFile(base::fs::Join(
      testdata != nullptr ? testdata : "internal/tevuctl/testdata", "prev/surfaces.jsonl"));
  ASSERT_TRUE(prev) << prev.error().Message();
  Put("mine/surfaces.jsonl", *prev);
  Put("mine/openapi/petstore.yaml", "openapi: 3.0.0\n");
  ASSERT_TRUE(base::fs::MkdirAll(At("mine/mcp"), 0700));
  Put("mine/manifest.json", R"({"name":"mine"})");
  Put("mine/acme__bot.json", R"({"agent_id":"bot"})");
  const std::string store = At("mine/surfaces.jsonl");
  Ran list = testing::RunArgs({"surface", "list", "--store", store, "--tenant", "acme"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("s1"));
  Ran add =
      testing::RunArgs({"surface", "add", "--store", store, "--tenant", "acme", "--surface-id",
                        "s2", "--kind", "mailbox", "--provider", "fake", "--owner", "ops"});
  EXPECT_EQ(add.code, 0) << add.err;
  list = testing::RunArgs({"surface", "list", "--store", store, "--tenant", "acme"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("s2"));
}

// A file where a store directory is expected is refused by the store's own
// open, and makes nothing either: no lock beside it, no directory for it.
TEST_F(StoreFlagsTest, AFileWhereAStoreDirectoryIsExpectedCreatesNothing) {
  const std::string plain = At("plain");
  const std::vector<std::vector<std::string>> cases = {
      {"grant", "list", "--access", plain, "--tenant", "acme"},
      {"freeze", "status", "--freeze", plain, "--tenant", "acme"},
      {"secret", "list", "--store", plain, "--master-key", At("master.key"), "--tenant", "acme"},
      {"coverage", "--journal", plain, "--tenant", "acme"},
      {"journal", "recover", "--journal", plain},
      {"freeze", "engage", "--freeze", plain, "--journal", At("journal"), "--tenant", "acme",
       "--operator", "alice", "--identity", At("people.json"), "--reason", "stop"},
      {"grant", "request", "--access", plain, "--approvals", At("approvals"), "--journal",
       At("journal"), "--tenant", "acme", "--actor", "agent-1", "--capability", "pay",
       "--justification", "why", "--work", "w1"},
      {"lifecycle", "onboard", "--agent", At("agent.json"), "--store", plain, "--journal",
       At("journal")},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
    Ran r = testing::RunArgs(args);
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_EQ(base::testing::ReadTreeEntries(dir_.path()), before);
  }
}

// A read of a grant register takes no lock and repairs nothing: a torn last
// line stays where a writer will set it aside.
TEST_F(StoreFlagsTest, AReadOfAGrantRegisterCreatesNothing) {
  Put("reg/grants.jsonl", "{\"version\":1,\"op\":\"regi");
  const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
  for (std::string verb : {"list", "show"}) {
    SCOPED_TRACE(verb);
    Ran r = testing::RunArgs({"provision", verb, "--store", At("reg/grants.jsonl"), "--tenant",
                              "acme", "--grant-id", "g-1"});
    EXPECT_EQ(r.code, verb == "list" ? 0 : 1) << r.err;
  }
  EXPECT_EQ(base::testing::ReadTreeEntries(dir_.path()), before);
}

// Every store's own open refuses another kind's directory (a register kept
// in one file, another kind's file) before it makes anything, for the
// callers that name a store without a flag (the console, the
// demonstrations): the check is the stores', not only the commands'.
TEST(StoreOpenTest, EveryStoresOpenRefusesAnotherKindsDirectoryAndMakesNothing) {
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/s/custody", 0700));
  ASSERT_TRUE(fsutil::WriteFile("/s/custody/acme.secrets.json", "{}", 0600, mem));
  ASSERT_TRUE(mem.MkdirAll("/s/journal", 0700));
  ASSERT_TRUE(fsutil::WriteFile("/s/journal/acme.records.jsonl", "{}\n", 0600, mem));
  auto err = [](const auto& r) -> base::Error {
    if (r) return base::Error::New("opened");
    return r.error();
  };
  const std::string key(32, 'k');
  struct Case {
    std::string name;
    std::string dir;  // what must be left as it was
    base::Error err;
  } cases[] = {
      {"journal writer", "/s/custody", err(journal::NewFileStore("/s/custody", mem))},
      {"journal reader", "/s/custody", err(journal::NewFileStoreReadOnly("/s/custody", mem))},
      {"custody", "/s/journal", err(secret::NewFileStore("/s/journal", key, mem))},
      {"work", "/s/custody", err(work::NewFileStore("/s/custody", mem))},
      {"work reader", "/s/custody", err(work::ReadStored("/s/custody", "acme", mem))},
      {"freeze", "/s/custody", err(freeze::NewFileStore({.dir = "/s/custody"}, mem))},
      {"lifecycle", "/s/custody", err(lifecycle::OpenStore("/s/custody", mem))},
      {"keys", "/s/custody", err(signing::NewFileStore({.dir = "/s/custody", .fs = mem}))},
      {"sessions", "/s/custody", err(identity::NewSessions({.dir = "/s/custody", .fs = &mem}))},
      {"grant register", "/s/custody",
       err(provision::NewFileStore("/s/custody/acme.secrets.json", mem))},
      {"grant register reader", "/s/custody",
       err(provision::NewFileStoreReadOnly("/s/custody/acme.secrets.json", mem))},
      {"surface register", "/s/custody",
       err(surface::NewFileStore("/s/custody/acme.secrets.json", mem))},
      {"surface register reader", "/s/custody",
       err(surface::NewFileStoreReadOnly("/s/custody/acme.secrets.json", mem))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(c.err, fsutil::ErrOtherStoreKind())) << c.err.Message();
    base::Result<std::vector<base::fs::DirEntry>> left = mem.ReadDir(c.dir);
    ASSERT_TRUE(left);
    EXPECT_EQ(left->size(), 1u);
  }
}

// What the tool keeps in a store directory of its own kind passes, and so
// does an empty one: the check refuses only another kind's entries.
TEST_F(StoreFlagsTest, AnEmptyDirectoryStillOpensAsANewStore) {
  ASSERT_TRUE(base::fs::MkdirAll(At("new-custody"), 0700));
  Ran key = testing::RunArgs({"secret", "keygen", "--out", At("new.key")});
  ASSERT_EQ(key.code, 0) << key.err;
  Ran put = testing::RunArgs({"secret", "put", "--store", At("new-custody"), "--master-key",
                              At("new.key"), "--tenant", "acme", "--name", "n", "--value-stdin"},
                             "token");
  ASSERT_EQ(put.code, 0) << put.err;
  Ran list = testing::RunArgs({"secret", "list", "--store", At("new-custody"), "--master-key",
                               At("new.key"), "--tenant", "acme"});
  EXPECT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr("n"));
  // The same directory is now a custody store: a journal is refused there.
  Ran coverage = testing::RunArgs({"coverage", "--journal", At("new-custody"), "--tenant", "acme"});
  EXPECT_EQ(coverage.code, 2);
  EXPECT_THAT(coverage.err, HasSubstr("holds a custody store ("));
}

constexpr std::string_view kPeople = R"({
  "version": 1,
  "tenant_id": "acme",
  "role_mapping": {"ops": ["approver"]},
  "actors": [
    {"actor_id": "agent-1", "kind": "agent", "sponsor": "alice", "active": true},
    {"actor_id": "alice", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "bob", "kind": "human", "groups": ["ops"], "active": true}
  ]
}
)";

constexpr std::string_view kAgent = R"({
  "agent_id": "agent:invoice-bot",
  "tenant_id": "acme",
  "display_name": "Invoice bot",
  "manager": "human:alice",
  "model": {"provider": "anthropic", "family": "claude", "model": "claude-x", "source": "registered"},
  "work": {"description": "reconciles invoices"},
  "scopes": [{"capability": "billing.invoice", "max_tier": "R2", "actions": ["read", "write"]}],
  "holdings": [{"kind": "mailbox", "locator": "mbx-1", "human_action": "disable the mailbox"}]
}
)";

std::vector<std::string> GrantRequest(const std::string& access, const std::string& approvals,
                                      const std::string& journal, const std::string& people) {
  return {"grant",        "request",      "--access",        access, "--approvals", approvals,
          "--journal",    journal,        "--tenant",        "acme", "--actor",     "agent-1",
          "--capability", "pay",          "--justification", "why",  "--work",      "w1",
          "--duration",   "just_in_time", "--ttl",           "1h",   "--actions",   "read",
          "--identity",   people};
}

std::vector<std::string> FreezeEngage(const std::string& freeze, const std::string& journal,
                                      const std::string& people) {
  return {"freeze", "engage",     "--freeze", freeze,       "--journal", journal,    "--tenant",
          "acme",   "--operator", "alice",    "--identity", people,      "--reason", "stop"};
}

// Two store flags of one run naming one directory, however spelt: refused
// before anything is made, naming both flags.
TEST_F(StoreFlagsTest, TwoStoreFlagsNamingOneDirectoryAreRefusedNamingBoth) {
  Put("people.json", kPeople);
  Put("agent.json", kAgent);
  const std::string people = At("people.json"), agent = At("agent.json");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  std::vector<Case> cases = {
      {{"lifecycle", "onboard", "--agent", agent, "--store", At("x"), "--journal", At("x")},
       "--journal " + At("x") + " is the directory --store names"},
      {FreezeEngage(At("y"), At("y") + "/.", people),
       "--journal " + At("y") + "/. is the directory --freeze names"},
      {GrantRequest(At("z"), At("z"), At("z"), people),
       "--approvals " + At("z") + " is the directory --access names"},
  };
#ifndef _WIN32
  // Wine makes no symbolic links.
  ASSERT_TRUE(base::fs::MkdirAll(At("shared"), 0700));
  ASSERT_TRUE(base::fs::Symlink(At("shared"), At("link")));
  cases.push_back({GrantRequest(At("shared"), At("approvals-new"), At("link"), people),
                   "--journal " + At("link") + " is the directory --access names"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
    Ran r = testing::RunArgs(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.err + "; two stores cannot share a directory"));
    EXPECT_EQ(base::testing::ReadTreeEntries(dir_.path()), before);
    EXPECT_FALSE(base::fs::Lstat(At("x")));
    EXPECT_FALSE(base::fs::Lstat(At("y")));
    EXPECT_FALSE(base::fs::Lstat(At("z")));
  }
}

// Every store the previous release's commands wrote (testdata/prev_stores),
// with a user's own files beside each (a README, a .gitkeep, an editor's
// backup, an openapi/ folder, a manifest.json, an agent document and an
// estate.json of their own): read by this release, written, and read again.
TEST_F(StoreFlagsTest, ThePreviousReleasesStoresOpenWithAUsersFilesBeside) {
  const char* testdata = std::getenv("TEVU_TESTDATA");
  ASSERT_NE(testdata, nullptr);
  for (const auto& [rel, data] : base::testing::ReadTree(base::fs::Join(testdata, "prev_stores"))) {
    Put("prev/" + rel, data);
  }
  auto at = [this](std::string_view rel) { return At("prev/" + std::string(rel)); };
  for (std::string store : {"custody", "journal", "freeze", "access", "approvals", "lifecycle"}) {
    Put("prev/" + store + "/README.md", "# kept by hand\n");
    Put("prev/" + store + "/.gitkeep", "");
    Put("prev/" + store + "/notes.txt~", "old notes\n");
    Put("prev/" + store + "/manifest.json", R"({"name": "my-app", "version": "1.0.0"})");
    ASSERT_TRUE(base::fs::MkdirAll(at(store + "/openapi"), 0700));
    if (store != "lifecycle") Put("prev/" + store + "/acme__bot.json", kAgent);
    if (store != "lifecycle") Put("prev/" + store + "/estate.json", R"({"estate": "mine"})");
  }
  const std::string mk = at("master.key"), people = at("people.json");
  Put("agent2.json", std::string(kAgent).replace(kAgent.find("invoice-bot"), 11, "payroll-bot"));
  struct Step {
    std::vector<std::string> args;
    std::string in = "";
    std::string out = "";  // a part of what it prints
  };
  const Step reads[] = {
      {{"secret", "list", "--store", at("custody"), "--master-key", mk, "--tenant", "acme"},
       "",
       "n"},
      {{"freeze", "status", "--freeze", at("freeze"), "--tenant", "acme"}, "", "was lifted"},
      {{"grant", "list", "--access", at("access"), "--tenant", "acme"}, "", "agent-1"},
      {{"coverage", "--journal", at("journal"), "--tenant", "acme"}},
      {{"lifecycle", "offboard", "--agent", "agent:invoice-bot", "--tenant", "acme", "--store",
        at("lifecycle")}},
  };
  const Step writes[] = {
      {{"secret", "put", "--store", at("custody"), "--master-key", mk, "--tenant", "acme", "--name",
        "m", "--value-stdin"},
       "token"},
      {FreezeEngage(at("freeze"), at("journal"), people)},
      {GrantRequest(at("access"), at("approvals"), at("journal"), people)},
      {{"lifecycle", "onboard", "--agent", At("agent2.json"), "--store", at("lifecycle"),
        "--journal", at("journal"), "--operator", "alice"}},
  };
  auto run = [](const Step& step) {
    SCOPED_TRACE(step.args[0] + " " + step.args[1]);
    Ran r = testing::RunArgs(step.args, step.in);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(step.out));
  };
  for (const Step& step : reads) run(step);
  for (const Step& step : writes) run(step);
  for (const Step& step : reads) {
    if (step.args[0] != "freeze") run(step);
  }
  // Each store written took its mark; the user's files are as they were.
  const std::pair<std::string, StoreKind> marked[] = {
      {"custody", StoreKind::kCustody},     {"journal", StoreKind::kJournal},
      {"freeze", StoreKind::kFreeze},       {"access", StoreKind::kAccess},
      {"approvals", StoreKind::kApprovals}, {"lifecycle", StoreKind::kLifecycle}};
  for (const auto& [store, kind] : marked) {
    SCOPED_TRACE(store);
    base::Result<std::string> mark = base::fs::ReadFile(at(store + "/.tevu-store.json"));
    ASSERT_TRUE(mark);
    EXPECT_EQ(*mark, fsutil::StoreMarkText(kind));
    EXPECT_EQ(*base::fs::ReadFile(at(store + "/manifest.json")),
              R"({"name": "my-app", "version": "1.0.0"})");
  }
}

// Runs `paused` on a file system that holds it at its first lock, file
// creation or rename in `dir` (before its first entry there), runs `first`
// to its end meanwhile, then lets `paused` go on. Returns both results.
std::pair<Ran, Ran> Race(const std::vector<std::string>& paused, const std::string& in,
                         const std::string& dir, const std::vector<std::string>& first) {
  using fsutil::testing::Op;
  fsutil::testing::FaultFileSystem fs;
  std::promise<void> at_dir, go;
  std::shared_future<void> gone = go.get_future().share();
  std::atomic<bool> held{false};
  fs.OnCall([&](const fsutil::testing::Call& c) {
    const bool writes = c.op == Op::kOpenLockFile || c.op == Op::kRename ||
                        (c.op == Op::kOpen && !base::fs::Lstat(c.path));
    if (!writes || base::fs::Dir(std::string(c.path)) != dir || held.exchange(true)) return;
    at_dir.set_value();
    gone.wait();
  });
  Ran second;
  std::thread t([&] {
    second = testing::RunArgs(paused, in, fs);
    // A run that never reached the directory is let be raced by nothing.
    if (!held.exchange(true)) at_dir.set_value();
  });
  at_dir.get_future().wait();
  Ran one = testing::RunArgs(first);

  go.set_value();
  t.join();
  return {one, second};
}

// Two writers of two kinds starting in one new directory at once: the one
// that takes the directory's lock first makes its store, and the other,
// judging the directory again under the same lock, is refused having
// written nothing; the store that was made still opens.
TEST_F(StoreFlagsTest, TwoWritersOfTwoKindsRacingForANewDirectoryDoNotBothWrite) {
  Put("people.json", kPeople);
  Put("agent.json", kAgent);
  Ran key = testing::RunArgs({"secret", "keygen", "--out", At("m.key")});
  ASSERT_EQ(key.code, 0) << key.err;
  const std::string people = At("people.json");
  {
    SCOPED_TRACE("secret put beside grant request");
    auto [grant, put] = Race({"secret", "put", "--store", At("x"), "--master-key", At("m.key"),
                              "--tenant", "acme", "--name", "n", "--value-stdin"},
                             "token", At("x"), GrantRequest(At("x"), At("ap"), At("j1"), people));
    EXPECT_EQ(grant.code, 0) << grant.err;
    EXPECT_NE(put.code, 0) << put.out;
    EXPECT_THAT(put.err, HasSubstr(At("x") + " holds an access register (.tevu-store.json), not "
                                             "a custody store"));
    EXPECT_FALSE(base::fs::Lstat(At("x/acme.secrets.json")));
    Ran list = testing::RunArgs({"grant", "list", "--access", At("x"), "--tenant", "acme"});
    EXPECT_EQ(list.code, 0) << list.err;
    EXPECT_THAT(list.out, HasSubstr("agent-1"));
  }
  {
    SCOPED_TRACE("lifecycle onboard beside freeze engage");
    auto [engage, onboard] = Race({"lifecycle", "onboard", "--agent", At("agent.json"), "--store",
                                   At("y"), "--operator", "alice"},
                                  "", At("y"), FreezeEngage(At("y"), At("j2"), people));
    EXPECT_EQ(engage.code, 0) << engage.err;
    EXPECT_NE(onboard.code, 0) << onboard.out;
    EXPECT_THAT(onboard.err, HasSubstr(At("y") + " holds a freeze store (.tevu-store.json), not "
                                                 "a lifecycle register"));
    EXPECT_FALSE(base::fs::Lstat(At("y/acme__agent_invoice-bot.json")));
    Ran status = testing::RunArgs({"freeze", "status", "--freeze", At("y"), "--tenant", "acme"});
    EXPECT_EQ(status.code, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("frozen"));
  }
}

// A pack `evidence pack` wrote, and the build folder a stopped run of it
// leaves: refused by every store flag, reader and writer, the tree as it
// was.
TEST_F(StoreFlagsTest, AnEvidencePackThisToolWroteIsNoStoreOfAnyKind) {
  std::vector<journal::AuditRecord> records;
  std::vector<journal::Receipt> receipts;
  verifier::testing::GenSpec spec;
  ASSERT_NO_FATAL_FAILURE(testing::WriteBoundJournal(At("pj"), records, receipts, spec));
  Put("pexport.jsonl", verifier::testing::BuildExport(spec));
  Put("pledger.pub", verifier::testing::PublicKeyHex(spec.log_seed) + "\n");
  Ran pack = testing::RunArgs({"evidence", "pack", "--journal", At("pj"), "--export",
                               At("pexport.jsonl"), "--pubkey", At("pledger.pub"), "--out",
                               At("real-pack"), "--tenant", "acme"});
  ASSERT_EQ(pack.code, 0) << pack.err;
  Put("people.json", kPeople);
  Put("agent.json", kAgent);
  const std::string p = At("real-pack"), people = At("people.json"), mk = At("master.key");
  const std::vector<std::vector<std::string>> cases = {
      {"coverage", "--journal", p, "--tenant", "acme"},
      {"journal", "recover", "--journal", p},
      {"secret", "list", "--store", p, "--master-key", mk, "--tenant", "acme"},
      {"secret", "put", "--store", p, "--master-key", mk, "--tenant", "acme", "--name", "n",
       "--value-stdin"},
      {"freeze", "status", "--freeze", p, "--tenant", "acme"},
      FreezeEngage(p, At("journal-new"), people),
      FreezeEngage(At("freeze-new"), p, people),
      {"grant", "list", "--access", p, "--tenant", "acme"},
      GrantRequest(p, At("ap-new"), At("j-new"), people),
      {"lifecycle", "onboard", "--agent", At("agent.json"), "--store", p, "--operator", "alice"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const std::map<std::string, std::string> before = base::testing::ReadTreeEntries(dir_.path());
    Ran r = testing::RunArgs(args, "token");
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_THAT(r.err, HasSubstr(p + " holds an evidence pack ("));
    EXPECT_EQ(base::testing::ReadTreeEntries(dir_.path()), before);
  }
}

}  // namespace
}  // namespace tevu::tevuctl
