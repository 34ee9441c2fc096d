// The pieces every person act shares: the recorded instant, the operator
// register's check of the person, and that check made again from the
// register as it stands once the act holds the locks of its stores.
#include "internal/tevuctl/person_act.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl {
namespace {

TEST(ActInstantTest, ParsesRfc3339IntoUtcAndRefusesADate) {
  // The clock is set three hours ahead of UTC on purpose: a blank text must give 04:08:09Z, which
  // fails if the clock's instant is passed on unconverted.
  const base::FakeClock clock(*base::Parse(base::kRFC3339, "2031-05-06T07:08:09+03:00"));
  base::Result<base::Time> t = ActInstant(" 2030-01-02T03:04:05+02:00 ", clock);
  ASSERT_TRUE(t) << t.error().Message();
  // 03:04:05 at +02:00 is 01:04:05Z; the spaces around the argument are trimmed before parsing.
  EXPECT_EQ(t->Format(base::kRFC3339), "2030-01-02T01:04:05Z");
  base::Result<base::Time> date = ActInstant("2030-01-02", clock);
  ASSERT_FALSE(date);
  EXPECT_THAT(date.error().Message(), ::testing::StartsWith("--now must be RFC3339: "));
  // A blank text is the clock's instant, in UTC.
  base::Result<base::Time> blank = ActInstant("  ", clock);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->IsZero());
  EXPECT_EQ(blank->Format(base::kRFC3339), "2031-05-06T04:08:09Z");
}

// One actor for each outcome: a1 is active but an agent, bob is human but inactive, and alice is
// both human and active. Each refusal below therefore has a single cause.
constexpr std::string_view kRegister = R"({
  "version": 1,
  "tenant_id": "t1",
  "role_mapping": {"ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "sponsor": "alice", "active": true},
    {"actor_id": "alice", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "bob", "kind": "human", "groups": ["ops"], "active": false}
  ]
}
)";

TEST(OperatorRegisterTest, OnlyAnActivePersonActs) {
  base::testing::TempDir dir;
  std::string path = dir.Join("identity.json");
  ASSERT_TRUE(base::fs::WriteFile(path, kRegister, 0600));
  fsutil::FileSystem& fs = fsutil::RealFileSystem();
  const base::Clock& clock = base::SystemClockInstance();
  base::Result<OperatorRegister> id = LoadOperatorRegister(path, "t1", fs, clock);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(RequireActiveOperator(*id->reg, "t1", "alice"));
  // Asked through the lookup rather than the register, this shows that the directory was seeded
  // and is still reachable after the struct was returned.
  EXPECT_TRUE(id->lookup->IsHuman("t1", "alice"));
  struct Case {
    std::string op;
    std::string err;
  } cases[] = {
      {"a1", "actor \"a1\" is registered as \"agent\"; a review or a decision is a person act"},
      {"bob",
       "operator \"bob\" is inactive in the register for tenant \"t1\"; engage, lift, approve, "
       "review and decide are acts of an active operator only -- reactivate the person before "
       "recording the act in their name"},
      {" zed ", "actor \" zed \" is not in the operator register for tenant \"t1\""},
  };
  // The id " zed " is quoted back with its spaces, which pins that operator ids are looked up as
  // given and not trimmed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    base::Result<void> ok = RequireActiveOperator(*id->reg, "t1", c.op);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().Message(), c.err);
  }

  // The same readable file is loaded for another tenant, so the mismatch is the only thing that
  // can refuse it.
  base::Result<OperatorRegister> other = LoadOperatorRegister(path, "t2", fs, clock);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "register " + path + " is for tenant \"t1\", not \"t2\"");
  base::Result<OperatorRegister> blank = LoadOperatorRegister(" ", "t1", fs, clock);
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().Message(), ::testing::StartsWith("--identity is required: "));
}

// alice decides for a1 and administers; carol is another active person;
// root imports the directory.
constexpr std::string_view kPeople = R"({
  "version": 1,
  "tenant_id": "t1",
  "role_mapping": {"admins": ["admin"], "ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "active": true,
     "managers": [{"actor_id": "alice", "kind": "human", "role": "accountable", "primary": true}]},
    {"actor_id": "alice", "kind": "human", "subject": "alice", "groups": ["admins", "ops"],
     "roles": ["admin", "approver"], "active": true},
    {"actor_id": "carol", "kind": "human", "subject": "carol", "groups": ["ops"],
     "roles": ["approver"], "active": true},
    {"actor_id": "root", "kind": "human", "subject": "root", "groups": ["admins"],
     "roles": ["admin"], "active": true}
  ]
}
)";

// The directory as root imports it: alice is no longer active.
constexpr std::string_view kAliceLeft =
    "subject,actor_id,email,name,groups,active\n"
    "alice,alice,alice@x,Alice A,admins|ops,false\n"
    "carol,carol,carol@x,Carol C,ops,true\n"
    "root,root,root@x,Ro Ot,admins,true\n";

// The stores of one tenant in a temporary directory, and the acts of a
// person on them.
class PersonActStores {
 public:
  // Every command in these tests reads this register, so it has to exist before the first Run.
  // EXPECT is used because gtest's ASSERT macros cannot return from a constructor.
  PersonActStores() { EXPECT_TRUE(base::fs::WriteFile(Path("identity.json"), kPeople, 0600)); }
  std::string Path(std::string_view name) const { return dir_.Join(name); }

  // The file system is a parameter so that the act under test can run through a hooked one while
  // the setup commands and the import use the real one.
  testing::Ran Run(const std::vector<std::string>& args,
                   fsutil::FileSystem& fs = fsutil::RealFileSystem(),
                   const std::string& stdin_text = "") {
    return testing::RunArgs(args, stdin_text, fs);
  }
  std::vector<std::string> GrantStores() const {
    return {"--access",        Path("access"), "--approvals",
            Path("approvals"), "--journal",    Path("journal")};
  }
  std::vector<std::string> Person(std::string op) const {
    return {"--tenant", "t1", "--operator", std::move(op), "--identity", Path("identity.json")};
  }
  // Takes the first list by value and extends that copy, so calls can be nested to build a command
  // line from left to right.
  static std::vector<std::string> Cat(std::vector<std::string> a,
                                      const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // Raises a request of a1 and answers its id.
  std::string Raise() {
    testing::Ran r = Run(Cat(Cat({"grant", "request"}, GrantStores()),
                             {"--tenant", "t1", "--actor", "a1", "--capability", "crm", "--actions",
                              "read", "--ttl", "1h", "--justification", "why", "--work", "w1",
                              "--identity", Path("identity.json"), "--json"}));
    // A failure is recorded but does not stop the helper, since ASSERT needs a function returning
    // void. Output that does not parse, or that has no request_id, gives an empty id.
    EXPECT_EQ(r.code, 0) << r.err;
    base::Result<base::json::Value> doc = base::json::ParseOne(r.out);
    if (!doc) return "";
    for (const auto& [k, v] : doc->object()) {
      if (k == "request_id") return v.string_value();
    }
    return "";
  }
  std::vector<std::string> Decide(const std::string& verb, const std::string& id,
                                  const std::string& op) const {
    std::vector<std::string> args = Cat(Cat({"grant", verb}, GrantStores()), Person(op));
    // The reason and its text must stay the last two arguments: the grant approve case drops them
    // by cutting two from the end.
    return Cat(args, {"--request", id, "--reason", "as asked"});
  }
  std::vector<std::string> Revoke(const std::string& id, const std::string& op) const {
    return Cat(Cat({"grant", "revoke", "--access", Path("access"), "--journal", Path("journal"),
                    "--request", id},
                   Person(op)),
               {"--reason", "done"});
  }
  std::vector<std::string> Freeze(const std::string& verb, const std::string& op) const {
    return Cat(
        Cat({"freeze", verb, "--freeze", Path("freeze"), "--journal", Path("journal")}, Person(op)),
        {"--reason", "drill"});
  }
  // root runs the import because kAliceLeft keeps root active. The CSV named "-" is the text
  // handed to Run as stdin_text.
  std::vector<std::string> Import() const {
    return {"identity",   "import", "--identity", Path("identity.json"), "--tenant", "t1",
            "--operator", "root",   "--journal",  Path("journal"),       "--access", Path("access"),
            "--csv",      "-"};
  }

  // The bytes of every file of the stores, lock files aside.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> out;
    for (const char* store : {"access", "approvals", "journal", "freeze"}) {
      for (auto& [name, bytes] : base::testing::ReadTree(Path(store))) {
        // Lock files are left out because the act goes on to open its locks after the snapshot is
        // taken, and that alone must not count as a write. The store name in the key keeps files
        // of the same name in two stores apart.
        if (base::fs::Base(name) != "store.lock") out[std::string(store) + "/" + name] = bytes;
      }
    }
    return out;
  }
  // How many records the journal holds for t1.
  size_t Sealed() const {
    // The count is taken in the middle of an act as well as after it, so the journal is opened
    // read-only. If it cannot be opened or read, the failure is recorded and 0 is returned.
    auto j = journal::NewFileStoreReadOnly(Path("journal"), fsutil::RealFileSystem());
    EXPECT_TRUE(j) << j.error().Message();
    if (!j) return 0;
    auto recs = (*j)->Records("t1", 0);
    EXPECT_TRUE(recs);
    return recs ? recs->size() : 0;
  }

 private:
  base::testing::TempDir dir_;
};

// Each act is held before the first store lock it takes, after its first
// judgement of alice passed; meanwhile an import deactivating alice runs
// whole. The act then judges her again from the register as it stands under
// its locks, and is refused with nothing written: not a line, not a seal.
TEST(PersonActStandingTest, DeactivationLandingBeforeTheLocksRefusesTheAct) {
  // Starts with the colon so that each case can put its own command name in front. The review case
  // words its refusal differently and does not use it.
  const std::string inactive =
      ": operator \"alice\" is inactive in the register for tenant \"t1\"; engage, lift, "
      "approve, review and decide are acts of an active operator only -- reactivate the person "
      "before recording the act in their name\n";
  struct Case {
    std::string name;
    // Prepares the stores; answers the act.
    std::function<std::vector<std::string>(PersonActStores&)> setup;
    std::string err;
  };
  const Case cases[] = {
      {"grant approve",
       [](PersonActStores& s) {
         std::vector<std::string> args = s.Decide("approve", s.Raise(), "alice");
         args.resize(args.size() - 2);  // an approval needs no reason
         return args;
       },
       "tevuctl grant approve" + inactive},
      {"grant deny", [](PersonActStores& s) { return s.Decide("deny", s.Raise(), "alice"); },
       "tevuctl grant deny" + inactive},
      {"grant revoke",
       [](PersonActStores& s) {
         // alice approves while she is still active, so there is a grant to revoke. This runs on
         // the real file system and does not set off the import.
         std::string id = s.Raise();
         std::vector<std::string> approve = s.Decide("approve", id, "alice");
         EXPECT_EQ(s.Run(approve).code, 0);
         return s.Revoke(id, "alice");
       },
       "tevuctl grant revoke" + inactive},
      {"freeze lift",
       [](PersonActStores& s) {
         // carol engages the freeze, so there is one for alice to lift.
         EXPECT_EQ(s.Run(s.Freeze("engage", "carol")).code, 0);
         return s.Freeze("lift", "alice");
       },
       "tevuctl freeze lift" + inactive},
      {"freeze engage",
       [](PersonActStores& s) {
         // Engaging and then lifting leaves stores that have been written to but no freeze
         // standing when alice engages hers.
         EXPECT_EQ(s.Run(s.Freeze("engage", "carol")).code, 0);
         EXPECT_EQ(s.Run(s.Freeze("lift", "carol")).code, 0);
         return s.Freeze("engage", "alice");
       },
       "tevuctl freeze engage" + inactive},
      {"identity review",
       [](PersonActStores& s) {
         // The id is not needed; the call only puts something in the access store. The person is
         // named by --reviewer here, so Person() does not fit.
         s.Raise();
         return std::vector<std::string>{"identity",   "review",
                                         "--identity", s.Path("identity.json"),
                                         "--tenant",   "t1",
                                         "--reviewer", "alice",
                                         "--access",   s.Path("access"),
                                         "--journal",  s.Path("journal")};
       },
       "tevuctl identity review: identity: invalid: reviewer \"alice\" is inactive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs fresh stores: the import leaves alice inactive in identity.json, and the
    // next setup relies on her being active.
    PersonActStores stores;
    const std::vector<std::string> act = c.setup(stores);
    // No fault is set on this file system; it serves only to report the act's calls to the hook
    // below.
    fsutil::testing::FaultFileSystem fs;
    // Also the flag that makes the import run once: it stays empty until the hook has fired.
    std::optional<testing::Ran> imported;
    std::map<std::string, std::string> before;
    size_t sealed = 0;
    // Runs inside the act's own call, so the act waits until the import has finished. The import
    // goes through the real file system and so cannot re-enter this hook, which matters because
    // imported is not set until Run returns. Later lock files find it set and pass straight
    // through.
    fs.OnCall([&](const fsutil::testing::Call& call) {
      if (call.op != fsutil::testing::Op::kOpenLockFile || imported) return;
      imported = stores.Run(stores.Import(), fsutil::RealFileSystem(), std::string(kAliceLeft));
      // Taken after the import, so its own writes and records belong to the baseline and any later
      // difference comes from the act.
      before = stores.Files();
      sealed = stores.Sealed();
    });
    testing::Ran r = stores.Run(act, fs);
    // An act refused at its first judgement would open no lock and leave this empty, so the check
    // also shows that alice passed the first time.
    ASSERT_TRUE(imported) << "the act took no lock";
    ASSERT_EQ(imported->code, 0) << imported->err;
    // Shows that the import really changed one person; without this, a refusal for some other
    // cause could look like the right one.
    ASSERT_THAT(imported->out, ::testing::HasSubstr("deactivate=1"));
    // 1 is the code for a person refused; a register that could not be read would give 2.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    // The bytes are compared as well as the record count, so a change that adds no journal record
    // is caught too.
    EXPECT_EQ(stores.Files(), before);
    EXPECT_EQ(stores.Sealed(), sealed);
  }
}

}  // namespace
}  // namespace tevu::tevuctl
