// The register's file: its exact bytes, what loading refuses, and what the
// writers guard against.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/clock.h"
#include "internal/flock/flock.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/identity/register.h"
#include "internal/identity/test_util.h"

namespace tevu::identity {
namespace {

using testing::Agent;
using testing::Person;
using testing::Real;
using testing::T;
using testing::TestData;

// A failed read is recorded without stopping the test, and the caller then goes on with an empty
// string.
std::string Read(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  EXPECT_TRUE(data) << data.error().Message();
  return data ? *data : "";
}

// The register the golden file holds, built through the public operations.
std::unique_ptr<Register> GoldenRegister(const base::Clock& clock) {
  // Two groups with one and two roles, so the golden file fixes how a list of either length is
  // written.
  auto mapping = NewRoleMapping({{"ops", {"admin", "approver"}}, {"support", {"approver"}}});
  EXPECT_TRUE(mapping);
  // The spaces around the tenant are there to be trimmed: the golden test expects the loaded team
  // to carry "tenant-1".
  auto reg = NewRegister(" tenant-1 ", mapping->get(), clock, fsutil::RealFileSystem());
  EXPECT_TRUE(reg);
  RegisterActor alice = Person("alice", {"ops"}, {"admin", "approver"});
  alice.subject = "alice@idp";
  alice.email = "alice@example.com";
  // The angle brackets make the golden bytes also settle how the encoder writes characters that
  // some JSON encoders escape.
  alice.name = "Alice <Example>";
  alice.source = "scim";
  // Each row gets its own fixed time, so the encoded rows do not depend on when they were put in.
  alice.updated_at = T("2026-01-15T08:30:00Z");
  RegisterActor bob = Person("bob", {"support"}, {"approver"}, /*active=*/false);
  bob.reports_to = "alice";
  bob.updated_at = T("2026-01-16T08:30:00Z");
  RegisterActor billing = Agent("agent-billing", "",
                                {{.capability = "crm.update",
                                  .max_tier = types::RiskTier::kR2,
                                  .actions = {"read", "write"}}});
  // One manager leaves the role unset and the other states it, so both forms pass through encoding
  // and loading.
  billing.managers = {
      {.actor_id = "alice", .kind = types::ActorKind::kHuman, .primary = true},
      {.actor_id = "bob", .kind = types::ActorKind::kHuman, .role = types::ManagerRole::kApprover}};
  billing.team_id = "team-fin";
  // An offset and a half second in one value: 10:00:00.5+01:00 is the instant 09:00:00.5Z, and the
  // encoder has to settle both parts.
  billing.updated_at = T("2026-02-01T10:00:00.5+01:00");
  RegisterActor report = Agent("agent-report", "bob", {{.capability = "reports.read"}});
  report.team_id = "team-fin";
  report.updated_at = T("2026-02-02T00:00:00Z");
  for (const RegisterActor& row : {alice, bob, billing, report}) {
    EXPECT_TRUE((*reg)->Upsert(row)) << row.actor_id;
  }
  // Away and successor are set through their own operation, after the loop above has put both
  // alice and bob in the register.
  EXPECT_TRUE((*reg)->SetAway("alice", true, "bob"));
  // SetAway stamps the row; put back the time the golden file states.
  std::optional<RegisterActor> away = (*reg)->Actor("alice");
  // The optional holds a copy of the row, so the changed time reaches the register only through
  // the Upsert that follows. Taking the whole row keeps the away flag and successor that SetAway
  // has just set.
  away->updated_at = T("2026-01-15T08:30:00Z");
  EXPECT_TRUE((*reg)->Upsert(*away));
  // The foreign tenant_id is a decoy. The register puts its own tenant on the team, which the
  // golden test checks after loading.
  base::Result<void> team = (*reg)->UpsertTeam({.team_id = "team-fin",
                                                .tenant_id = "elsewhere",
                                                .name = "Finance agents",
                                                .manager_id = "alice",
                                                .lead_actor_id = "agent-billing",
                                                .member_ids = {"agent-billing", "agent-report"}});
  EXPECT_TRUE(team) << team.error().Message();
  return *std::move(reg);
}

TEST(RegisterFileTest, GoldenFileIsWrittenByteForByteAndRoundTrips) {
  // The file's own updated_at comes from this clock, so it has to stand still for the bytes to
  // match, both in the first encoding and in the save after loading.
  base::FakeClock clock(T("2026-03-01T09:00:00Z"));
  const std::string golden = Read(TestData("register_golden.json"));
  std::unique_ptr<Register> built = GoldenRegister(clock);
  base::Result<std::string> encoded = built->Encode();
  ASSERT_TRUE(encoded) << encoded.error().Message();
  // This check does not stop the test, so a changed encoding still shows whether the golden file
  // itself loads and saves back unchanged.
  EXPECT_EQ(*encoded, golden);

  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  ASSERT_TRUE(base::fs::WriteFile(path, golden, 0600));
  base::Result<std::unique_ptr<Register>> loaded =
      LoadRegister(path, clock, fsutil::RealFileSystem());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->Actors(), built->Actors());
  EXPECT_EQ((*loaded)->Teams(), built->Teams());
  EXPECT_EQ((*loaded)->Teams()[0].tenant_id, "tenant-1");
  // Saving what was just loaded must give the same bytes again. A field that loading dropped or
  // altered would show here even if the comparisons of rows and teams missed it.
  ASSERT_TRUE((*loaded)->Save());
  EXPECT_EQ(Read(path), golden);
  EXPECT_EQ(base::testing::PermissionsOf(path), 0600u);
  // The lock file stands beside the canonical path, not the path as given, and is as private as
  // the register.
  EXPECT_EQ(base::testing::PermissionsOf((Real(path) + ".lock")), 0600u);
}

TEST(RegisterFileTest, EmptyRegisterWritesEmptyMappingNullActorsAndNoTeams) {
  // The quarter second shows that a fraction is written without trailing zeros: it comes out as
  // ".25Z".
  base::FakeClock clock(T("2026-03-01T09:00:00.25Z"));
  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  // Nothing exists at the path yet. Opening it gives an empty register bound to that path, which
  // Save can then write.
  auto reg = OpenRegister(path, "tenant-1", clock, fsutil::RealFileSystem());
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_TRUE((*reg)->Save());
  // The two empty collections differ: an empty mapping is an object, while no actors is null. The
  // teams key is left out altogether.
  EXPECT_EQ(Read(path),
            "{\n"
            "  \"version\": 1,\n"
            "  \"tenant_id\": \"tenant-1\",\n"
            "  \"updated_at\": \"2026-03-01T09:00:00.25Z\",\n"
            "  \"role_mapping\": {},\n"
            "  \"actors\": null\n"
            "}\n");
  // A null actors value has to load, since this is what an empty register writes. Only a file
  // without the key is refused, as the test of other file kinds shows.
  auto again = LoadRegister(path, clock, fsutil::RealFileSystem());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->TenantID(), "tenant-1");
  EXPECT_TRUE((*again)->Actors().empty());
  EXPECT_TRUE((*again)->Teams().empty());
  EXPECT_TRUE((*again)->RoleMappingSnapshot().empty());
}

TEST(RegisterFileTest, LoadRefusesEachBadRowNamingIt) {
  struct Case {
    const char* file;
    const char* want;  // "%P" stands for the canonical path
  };
  // Where "identity: invalid:" appears twice, the loader has put the register's path in front of
  // an error that already carried the prefix. Managers are counted from one, so "manager 2" is the
  // second entry in the list. An active field of null is refused in the same words as an absent
  // one.
  const Case cases[] = {
      {"version_2.json",
       "identity: invalid: register %P is version 2; this build writes version 1"},
      {"active_absent.json",
       "identity: invalid: register %P actor \"a1\" states no active field; employment status "
       "must be written, not assumed (this build writes active on every row it saves)"},
      {"active_null.json",
       "identity: invalid: register %P actor \"a1\" states no active field; employment status "
       "must be written, not assumed (this build writes active on every row it saves)"},
      {"manager_role.json",
       "identity: invalid: register %P actor a1 manager 2 names role \"boss\", which is not one "
       "of accountable, approver, informed"},
      {"manager_kind.json",
       "identity: invalid: register %P actor a1 manager 1 names kind \"robot\" (want \"human\" or "
       "\"agent\")"},
      {"max_tier_5.json",
       "identity: invalid: register %P actor a1 scope \"erp\" has tier 5 outside R0..R4"},
      {"max_tier_minus_1.json",
       "identity: invalid: register %P actor a1 scope \"crm\" has tier -1 outside R0..R4"},
      {"agent_role.json",
       "identity: invalid: register %P: identity: invalid: agent \"a1\" carries operator roles; "
       "roles gate the operator surfaces"},
      {"agent_away.json",
       "identity: invalid: register %P: identity: invalid: agent \"a1\" carries away or "
       "successor; only a named person may be out"},
      {"person_managers.json",
       "identity: invalid: register %P: identity: invalid: actor \"p1\" is a person and carries a "
       "manager set; only an agent is managed"},
      {"person_team.json",
       "identity: invalid: register %P: identity: invalid: actor \"p1\" is a named person and "
       "carries a team_id; only an agent belongs to a team"},
      {"agent_unmanaged.json",
       "identity: invalid: register %P: identity: invalid: agent \"a1\" requires an accountable "
       "manager"},
      {"role_unknown.json",
       "identity: invalid: register %P actor p1: types: \"manager\" is not an operator role; the "
       "vocabulary is approver, owner, sponsor, auditor, admin"},
      {"mapping_empty_group.json",
       "identity: invalid: register %P: identity: invalid: group \"ops\" maps to no role; a "
       "mapped group that grants nothing reads as configured and is not"},
      {"team_manager_agent.json",
       "identity: invalid: register %P: identity: invalid: team \"t1\" names manager \"a2\" as "
       "\"agent\"; the manager must be a named person"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = TestData(std::string("refusals/") + c.file);
    auto reg = LoadRegister(path, base::SystemClockInstance(), fsutil::RealFileSystem());
    ASSERT_FALSE(reg);
    EXPECT_TRUE(base::Is(reg.error(), ErrInvalid()));
    std::string want = c.want;
    // The mark is two characters long and must occur in every expected text, since replace throws
    // when find returns npos. Only the first occurrence is replaced.
    want.replace(want.find("%P"), 2, Real(path));
    EXPECT_EQ(reg.error().Message(), want);
  }
  // This file stays out of the table because its message ends in the parser's own words. Only the
  // beginning is compared: rfind with position 0 can match nowhere but at the start.
  const std::string bad = TestData("refusals/not_json.json");
  auto reg = LoadRegister(bad, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_FALSE(reg);
  EXPECT_TRUE(base::Is(reg.error(), ErrInvalid()));
  EXPECT_EQ(
      reg.error().Message().rfind("identity: invalid: register " + Real(bad) + " is not JSON: ", 0),
      0u)
      << reg.error().Message();
}

// Each would load as a register of no actors, which a save then replaces.
TEST(RegisterFileTest, LoadAndOpenRefuseAFileOfAnotherKindNamingIt) {
  struct Case {
    std::string content;
    std::string clause;  // after "register PATH "
  };
  // None of these contents has an actors key. The first three do carry version and tenant_id, as a
  // register does, so those two cannot tell the kinds apart and the refusal has to rest on other
  // keys. The last two are too bare to be recognised as another kind and get the general message.
  const Case cases[] = {
      {R"({"version":1,"tenant_id":"tenant-1","entries":null})",
       "looks like a custody secrets file, not an operator register"},
      {R"({"version":1,"tenant_id":"tenant-1","record_count":0,"receipt_count":0})",
       "looks like a journal head, not an operator register"},
      {R"({"version":1,"tenant_id":"tenant-1","state":"engaged","engaged_by":"p1",)"
       R"("engaged_at":"2026-01-02T03:04:05Z","engage_reason":"r","hash":"ab"})",
       "looks like a freeze record, not an operator register"},
      {"{\n  \"schema\": \"tevu/capability-registry-file/1\",\n  \"capabilities\": null\n}\n",
       "looks like a capability registry, not an operator register"},
      {"{}", "is not an operator register: it lacks one of \"version\", \"actors\""},
      {R"({"version":1,"tenant_id":"tenant-1"})",
       "is not an operator register: it lacks one of \"version\", \"actors\""},
  };
  base::testing::TempDir dir;
  const std::string path = dir.Join("people.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Each case overwrites the same path, so the name "people.json" gives no hint of the kind and
    // only the content decides.
    ASSERT_TRUE(base::fs::WriteFile(path, c.content, 0600));
    const std::string want = "identity: invalid: register " + Real(path) + " " + c.clause;
    auto loaded = LoadRegister(path, base::SystemClockInstance(), fsutil::RealFileSystem());
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(base::Is(loaded.error(), ErrInvalid()));
    EXPECT_EQ(loaded.error().Message(), want);
    // Opening accepts a missing file, so it has to be shown apart from loading that a file of
    // another kind is not taken for a missing one.
    auto opened =
        OpenRegister(path, "tenant-1", base::SystemClockInstance(), fsutil::RealFileSystem());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), want);
    // Neither refusal may touch the file, which belongs to something else.
    EXPECT_EQ(Read(path), c.content);
  }
}

TEST(RegisterFileTest, LoadNormalisesRowsAndLetsTheLaterRowWin) {
  // The offset is deliberate: 12:00+02:00 is 10:00Z, and rows that state no time are expected to
  // take the clock's time in UTC.
  base::FakeClock clock(T("2026-04-01T12:00:00+02:00"));
  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  // The rows hold what a person editing by hand might write: mixed case, padding, a repeated role,
  // a repeated actor and a key the register does not know. No row states subject, source or
  // updated_at.
  ASSERT_TRUE(base::fs::WriteFile(path, R"({
  "version": 1, "tenant_id": "tenant-1", "role_mapping": {"ops": ["Admin", " approver "]},
  "unknown_key": true,
  "actors": [
    {"actor_id": "p1", "kind": "human", "roles": ["Admin", " admin ", "owner"], "active": false},
    {"actor_id": " p2 ", "kind": "human", "name": "first", "active": true},
    {"actor_id": "p2", "kind": "human", "name": "second", "active": true}
  ]
}
)",
                                  0600));
  auto reg = LoadRegister(path, clock, fsutil::RealFileSystem());
  ASSERT_TRUE(reg) << reg.error().Message();
  std::optional<RegisterActor> p1 = (*reg)->Actor("p1");
  ASSERT_TRUE(p1);
  // "Admin" and " admin " fold into one role after trimming and lowering the case. Owner then
  // comes before admin although the file had it last: this is the order of the role vocabulary,
  // not of the alphabet or the file.
  EXPECT_EQ(p1->roles, (std::vector<types::Role>{"owner", "admin"}));
  // A row without a subject takes its actor id for one, and a row without a source counts as
  // entered by hand.
  EXPECT_EQ(p1->subject, "p1");
  EXPECT_EQ(p1->source, "manual");
  EXPECT_EQ(p1->updated_at, T("2026-04-01T10:00:00Z"));
  EXPECT_EQ(p1->updated_at.Offset(), 0);
  // Three rows were read but " p2 " and "p2" are the same id once trimmed, so two remain and the
  // later name stands.
  ASSERT_EQ((*reg)->Actors().size(), 2u);
  // The id is trimmed on lookup too, so a padded one finds the row.
  EXPECT_EQ((*reg)->Actor(" p2 ")->name, "second");
  // The snapshot lists admin first, while the saved file below lists approver first. Code that
  // compares the two must not expect one order.
  EXPECT_EQ((*reg)->RoleMappingSnapshot().at("ops"),
            (std::vector<std::string>{"admin", "approver"}));

  ASSERT_TRUE((*reg)->Save());
  const std::string saved = Read(path);
  // The text is matched with its line breaks and indentation, so a change of layout fails here as
  // well as a change of role order.
  EXPECT_NE(saved.find("\"roles\": [\n        \"owner\",\n        \"admin\"\n      ]"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("\"subject\": \"p1\""), std::string::npos);
  EXPECT_NE(saved.find("\"ops\": [\n      \"approver\",\n      \"admin\"\n    ]"),
            std::string::npos);
}

// The limit has to be found by size, ahead of any parsing. The content is a brace followed by
// filler, which is not JSON either, so the message shows which check came first.
TEST(RegisterFileTest, OversizedFileIsRefusedWithoutBeingHeldWhole) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  ASSERT_TRUE(base::fs::WriteFile(path, "{", 0600));
  {
    auto f = base::fs::File::Open(path, base::fs::OpenFlag::kWrite);
    ASSERT_TRUE(f);
    // Extending the file to one byte past the limit tests the boundary without the test building
    // 64 MiB of text in memory.
    ASSERT_TRUE(f->Truncate(static_cast<int64_t>(kMaxRegisterFileBytes) + 1));
  }
  auto reg = LoadRegister(path, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_FALSE(reg);
  EXPECT_TRUE(base::Is(reg.error(), ErrInvalid()));
  // 67108864 is 64 * 1024 * 1024. The number is spelled out, so changing the constant alone makes
  // this test fail.
  EXPECT_EQ(reg.error().Message(),
            "identity: invalid: register " + Real(path) + " is larger than 67108864 bytes");
}

TEST(RegisterFileTest, OpenRefusesAnotherTenantsFileAndCreatesAMissingOne) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  auto fresh =
      OpenRegister(path, "tenant-1", base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)->Path(), path);
  // An empty digest marks a path at which no file was found. The first save of such a register
  // expects the path to be still vacant.
  EXPECT_EQ((*fresh)->DiskDigest(), "");
  ASSERT_TRUE((*fresh)->Save());

  auto other =
      OpenRegister(path, "tenant-2", base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrInvalid()));
  // This message names the path as it was given, whereas the refusals from LoadRegister above name
  // the canonical one.
  EXPECT_EQ(other.error().Message(), "identity: invalid: register " + path +
                                         " is for tenant \"tenant-1\", not \"tenant-2\"");

  // Opening does not need the directory to exist either, so success here does not mean that a file
  // could be written.
  auto missing_dir = OpenRegister(dir.Join("no/such/identity.json"), "tenant-1",
                                  base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(missing_dir) << missing_dir.error().Message();
  auto load_missing =
      LoadRegister(dir.Join("nothing.json"), base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_FALSE(load_missing);
  // A missing file keeps its own error kind when loading, so a caller can tell it from a file that
  // is there but refused.
  EXPECT_TRUE(base::Is(load_missing.error(), base::fs::ErrNotExist()));
  // The tenant is judged after trimming, so two spaces count as none. The null mapping is not the
  // reason for the refusal: the unbound register further down is built with one.
  EXPECT_FALSE(NewRegister("  ", nullptr, base::SystemClockInstance(), fsutil::RealFileSystem()));
  EXPECT_EQ(NewRegister("  ", nullptr, base::SystemClockInstance(), fsutil::RealFileSystem())
                .error()
                .Message(),
            "identity: invalid: a register requires a tenant");
}

// The path is resolved on the real file system (only "/" has to exist
// there); the register's lock, reads and writes are the given file
// system's.
TEST(RegisterFileTest, SavesLocksAndLoadsOnTheGivenFileSystemAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "the real file system resolves the path to one on a drive, which the in-memory "
                  "file system does not hold";
#endif
  fsutil::testing::MemoryFileSystem fs;
  base::FakeClock clock(T("2026-01-15T08:30:00Z"));
  const std::string path = "/identity.json";
  // The path has to be free on the real disk beforehand, or the same check after the save would
  // prove nothing.
  ASSERT_FALSE(base::fs::Lstat(path));
  auto reg = OpenRegister(path, "tenant-1", clock, fs);
  ASSERT_TRUE(reg) << reg.error().Message();
  ASSERT_TRUE((*reg)->Upsert(Person("p1")));
  ASSERT_TRUE((*reg)->Save());
  ASSERT_TRUE(fs.Contents(path));
  // The save has reached the in-memory system only. A file here would mean that some write went
  // round the given file system.
  EXPECT_FALSE(base::fs::Lstat(path));

  auto loaded = LoadRegister(path, clock, fs);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // Both registers took their digest from the same bytes, one by writing them and the other by
  // reading them.
  EXPECT_EQ((*loaded)->DiskDigest(), (*reg)->DiskDigest());
  EXPECT_EQ((*loaded)->TenantID(), "tenant-1");

  // Another holder of the lock file on that file system stops a save.
  auto holder = fs.OpenLockFile(path + ".lock");
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->LockExclusive());
  // The row is added before the refused save and stays in memory, so the save after the holder
  // closes has something new to write.
  ASSERT_TRUE((*loaded)->Upsert(Person("p2")));
  base::Result<void> saved = (*loaded)->Save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(base::Is(saved.error(), ErrInvalid()));
  // Closing the handle gives up its lock, and that alone lets the next save through.
  ASSERT_TRUE((*holder)->Close());
  EXPECT_TRUE((*loaded)->Save());
}

// Takes the lock of the register in directory `args[0]`, reports "locked"
// and holds it until killed.
TEVU_CHILD_ROLE(HoldRegisterLock) {
  // The child creates the lock file if no save has done so yet. It resolves the directory first,
  // so that its path is the one the register will lock.
  auto f = base::fs::File::Open(Real(args[0]) + "/identity.json.lock",
                                base::fs::OpenFlag::kReadWrite | base::fs::OpenFlag::kCreate, 0600);
  if (!f || !flock::LockExclusive(*f)) return 2;
  // The report comes only after the lock is held. The parent waits for it, as otherwise its save
  // could run first and succeed.
  base::testing::ReportProgress("locked");
  base::testing::WaitToBeKilled();
}

TEST(RegisterWriterTest, SaveRefusesAtOnceWhileAnotherProcessHoldsTheLock) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  auto reg = OpenRegister(path, "tenant-1", base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(reg);
  base::testing::ProgressPipe holder("HoldRegisterLock", {dir.path()});
  ASSERT_TRUE(holder.Await("locked"));
  // The holder gives the lock up only when killed further down, so a save that waited for the lock
  // would hang here instead of failing.
  base::Result<void> saved = (*reg)->Save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(base::Is(saved.error(), ErrInvalid()));
  EXPECT_EQ(saved.error().Message(),
            "identity: invalid: identity register is owned by another writer (another command or "
            "a daemon); let it finish, or stop the daemon, before CLI/import changes");
  // The refusal comes before anything is written: the register's path is still vacant.
  EXPECT_FALSE(base::fs::Stat(path));
  // Once the holder is gone the lock is free again.
  holder.Kill();
  (void)holder.Wait();
  // The system drops the lock when the killed process ends. The wait for that end comes first, so
  // this save does not race with it.
  EXPECT_TRUE((*reg)->Save());
}

// A register holding its file keeps its lock across its saves: another
// register of the same file, in the same process, can neither save nor hold
// it until the holder gives it back; holding a file changed since it was
// read is refused and keeps no lock.
TEST(RegisterWriterTest, HoldFileKeepsTheLockAcrossSavesAndRefusesAChangedFile) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  auto holder =
      OpenRegister(path, "tenant-1", base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(holder);
  // A register can hold its file before the file exists, and its first save then creates it under
  // the held lock.
  ASSERT_TRUE((*holder)->HoldFile());
  ASSERT_TRUE((*holder)->Upsert(Person("p1")));
  ASSERT_TRUE((*holder)->Save());
  ASSERT_TRUE((*holder)->Upsert(Person("p2")));
  ASSERT_TRUE((*holder)->Save());  // the held lock, not a second one

  // Loading takes no part in the locking: it succeeds while the holder still has the file.
  auto other = LoadRegister(path, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Upsert(Person("p3")));
  const std::string written = Read(path);
  // The braces run Save and then HoldFile before the loop body starts, so both attempts are made
  // while the holder has the lock.
  for (base::Result<void> refused : {(*other)->Save(), (*other)->HoldFile()}) {
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().Message(),
                ::testing::HasSubstr("identity register is owned by another writer"));
  }
  EXPECT_EQ(Read(path), written);

  (*holder)->ReleaseFile();
  // The other register was loaded after the holder's last save, so its digest still matches the
  // file and holding succeeds.
  ASSERT_TRUE((*other)->HoldFile());
  // This save changes the bytes on disk, which leaves the first register behind.
  ASSERT_TRUE((*other)->Save());
  (*other)->ReleaseFile();
  base::Result<void> stale = (*holder)->HoldFile();
  ASSERT_FALSE(stale);
  // The error kind tells the two refusals apart: a lock held elsewhere is ErrInvalid and may clear
  // by itself, while a changed file is ErrRoleRevision and calls for a reload.
  EXPECT_TRUE(base::Is(stale.error(), ErrRoleRevision()));
  // The refused hold kept no lock.
  ASSERT_TRUE((*other)->HoldFile());
}

TEST(RegisterWriterTest, FileRewrittenSinceLoadIsNeverOverwritten) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  auto first =
      OpenRegister(path, "tenant-1", base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)->Upsert(Person("p1")));
  ASSERT_TRUE((*first)->Save());
  ASSERT_TRUE((*first)->Save());  // its own write passes the check

  // Both registers start from the same bytes. Once the other one saves, the digest this one
  // remembers no longer matches the file.
  auto stale = LoadRegister(path, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(stale);
  auto other = LoadRegister(path, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Upsert(Person("p2")));
  ASSERT_TRUE((*other)->Save());
  const std::string written = Read(path);

  ASSERT_TRUE((*stale)->Upsert(Person("p3")));
  // The second attempt shows that a refusal does not take over the new digest. If it did, the
  // retry would pass and wipe out p2.
  for (int attempt = 0; attempt < 2; ++attempt) {
    base::Result<void> saved = (*stale)->Save();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(base::Is(saved.error(), ErrRoleRevision()));
    EXPECT_EQ(saved.error().Message(),
              "identity: role revision conflict: identity register changed on disk; reload "
              "before writing");
    EXPECT_EQ(Read(path), written);
  }
  // A save elsewhere takes no revision check and rebinds the register.
  const std::string copy = dir.Join("copy.json");
  // The copy already holds bytes this register has never read. A plain Save would refuse that, but
  // SaveTo replaces them.
  ASSERT_TRUE(base::fs::WriteFile(copy, "anything", 0600));
  ASSERT_TRUE((*stale)->SaveTo(copy));
  EXPECT_EQ((*stale)->Path(), Real(copy));
  // After SaveTo the register follows the copy, so an ordinary save is checked against the copy's
  // digest and passes.
  ASSERT_TRUE((*stale)->Save());
  // The row p3 has outlived both refused saves in memory and reaches the copy.
  EXPECT_TRUE(
      (*LoadRegister(copy, base::SystemClockInstance(), fsutil::RealFileSystem()))->Actor("p3"));
  EXPECT_EQ(Read(path), written);
}

TEST(RegisterWriterTest, FileCreatedAfterOpeningAMissingPathIsRefused) {
  base::testing::TempDir dir;
  // The working directory is kept so that it can be put back at the end. It belongs to the whole
  // process, and tests that run later would otherwise start in a removed directory.
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  // The relative name resolves inside the temporary directory because of the chdir, so both forms
  // of path run the same check.
  for (const std::string& path : {dir.Join("abs.json"), std::string("rel.json")}) {
    SCOPED_TRACE(path);
    auto reg =
        OpenRegister(path, "tenant-1", base::SystemClockInstance(), fsutil::RealFileSystem());
    ASSERT_TRUE(reg) << reg.error().Message();
    // The file appears between opening and saving. The register remembers that there was none, so
    // any content counts as someone else's.
    ASSERT_TRUE(base::fs::WriteFile(path, "created by someone else\n", 0600));
    base::Result<void> saved = (*reg)->Save();
    ASSERT_FALSE(saved);
    EXPECT_TRUE(base::Is(saved.error(), ErrRoleRevision()));
    // The wording differs from that for a changed file, though the error kind is the same: here
    // there was no earlier version to compare with.
    EXPECT_EQ(saved.error().Message(),
              "identity: role revision conflict: identity register was created by another "
              "writer; reload before writing");
    EXPECT_EQ(Read(path), "created by someone else\n");
  }
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(RegisterWriterTest, SymbolicLinkSavesToItsTarget) {
  base::testing::TempDir dir;
  ASSERT_TRUE(base::fs::Mkdir(dir.Join("real")));
  const std::string target = dir.Join("real/identity.json");
  const std::string link = dir.Join("identity.json");
  auto made =
      OpenRegister(target, "tenant-1", base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->Save());
  ASSERT_TRUE(base::fs::Symlink(target, link));

  auto reg = LoadRegister(link, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(reg) << reg.error().Message();
  // The link is resolved when the register is loaded, so later saves install the new file over the
  // target.
  EXPECT_EQ((*reg)->Path(), Real(target));
  ASSERT_TRUE((*reg)->Upsert(Person("p1")));
  ASSERT_TRUE((*reg)->Save());
  base::Result<base::fs::FileInfo> info = base::fs::Lstat(link);
  ASSERT_TRUE(info);
  // A rename onto the link's own path would have replaced the link with a regular file and left
  // the target old.
  EXPECT_TRUE(info->is_symlink);
  EXPECT_NE(Read(target).find("\"p1\""), std::string::npos);
  EXPECT_TRUE(base::fs::Stat(target + ".lock"));
  // The lock belongs to the target. Writers that come through the link and writers that name the
  // target therefore meet at one lock file.
  EXPECT_FALSE(base::fs::Lstat(link + ".lock"));
}

// The names in `dir`, so that a test can see a temporary file left behind.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  base::Result<std::vector<base::fs::DirEntry>> entries = base::fs::ReadDir(dir);
  EXPECT_TRUE(entries);
  // The names keep the order in which ReadDir gives them, and the caller compares them with a list
  // in name order.
  for (const base::fs::DirEntry& e : *entries) out.push_back(e.name);
  return out;
}

// A saved, empty register whose file operations go through a fault seam.
class RegisterFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto reg = OpenRegister(path_, "tenant-1", base::SystemClockInstance(), fs_);
    ASSERT_TRUE(reg);
    reg_ = *std::move(reg);
    ASSERT_TRUE(reg_->Save());
    // This row is left unsaved, so each test begins with a register that is one actor ahead of its
    // file and a save has something to write.
    ASSERT_TRUE(reg_->Upsert(Person("p1")));
  }
  base::testing::TempDir dir_;
  // Declared before the register, which goes on using it for every save, and so destroyed after
  // it.
  fsutil::testing::FaultFileSystem fs_;
  // The initialiser reads dir_, so this member has to stay below it.
  const std::string path_ = dir_.Join("identity.json");
  std::unique_ptr<Register> reg_;
};

TEST_F(RegisterFaultTest, FailedRenameLeavesTheOldFileAndNoTemporary) {
  const std::string before = Read(path_);
  const std::string digest = reg_->DiskDigest();
  fs_.Fail(fsutil::testing::Op::kRename, "", EACCES);
  base::Result<void> saved = reg_->Save();
  ASSERT_FALSE(saved);
  // Only the beginning is compared, since the rest names paths and the system's error text.
  EXPECT_EQ(saved.error().Message().rfind("identity: install the register file: rename ", 0), 0u)
      << saved.error().Message();
  EXPECT_EQ(Read(path_), before);
  // The lock file stays after a save and is expected here. A third name would be the temporary
  // file that the failed rename left.
  EXPECT_EQ(Names(dir_.path()), (std::vector<std::string>{"identity.json", "identity.json.lock"}));
  // The remembered digest must still describe the old file. Had it moved on to the new bytes, the
  // retry below would be refused as a conflict.
  EXPECT_EQ(reg_->DiskDigest(), digest);

  fs_.Reset();
  ASSERT_TRUE(reg_->Save());  // nothing changed on disk, so the retry passes
}

TEST_F(RegisterFaultTest, FailedDirectoryFlushMakesTheNextSaveRefuse) {
  // The fault is tied to the directory's path, so the flush of the file itself succeeds and the
  // save fails only after the rename has put the new file in place.
  fs_.Fail(fsutil::testing::Op::kSync, Real(dir_.path()), EIO);
  base::Result<void> saved = reg_->Save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message().rfind("identity: flush the register directory: ", 0), 0u)
      << saved.error().Message();
  EXPECT_NE(Read(path_).find("\"p1\""), std::string::npos);  // the new file is in place

  fs_.Reset();
  // The failed save did not take over the digest of the file it had installed. The register now
  // sees its own write as a foreign change, and the caller has to reload before saving again.
  base::Result<void> again = reg_->Save();
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrRoleRevision()));
}

TEST_F(RegisterFaultTest, PublishActorsRestoresTheRowsWhenTheSaveFails) {
  auto next = ValidateRegisterActor(Person("new"));
  ASSERT_TRUE(next);
  fs_.Fail(fsutil::testing::Op::kWrite, "", ENOSPC);
  // PublishActors replaces the whole set of rows and saves in one step, so p1 would be gone if
  // this succeeded.
  base::Result<void> failed = reg_->PublishActors({{"new", *next}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message().rfind("identity: write the register file: ", 0), 0u);
  // The rows are those held before the call, including p1, which was never saved. They are put
  // back from memory, not read again from disk.
  ASSERT_EQ(reg_->Actors().size(), 1u);
  EXPECT_EQ(reg_->Actors()[0].actor_id, "p1");

  fs_.Reset();
  ASSERT_TRUE(reg_->PublishActors({{"new", *next}}));
  // The result is read through the real file system, so it shows what is on disk and not what the
  // register believes.
  auto loaded = LoadRegister(path_, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(loaded);
  ASSERT_EQ((*loaded)->Actors().size(), 1u);
  EXPECT_EQ((*loaded)->Actors()[0].actor_id, "new");
}

TEST(RegisterWriterTest, UnboundRegisterHasNoPathToSaveTo) {
  auto unbound =
      NewRegister("tenant-1", nullptr, base::SystemClockInstance(), fsutil::RealFileSystem());
  ASSERT_TRUE(unbound);
  EXPECT_EQ((*unbound)->Save().error().Message(), "identity: invalid: this register has no path");
  // Publishing has to save, so it is refused in the same way, even with no actors to publish.
  EXPECT_EQ((*unbound)->PublishActors({}).error().Message(),
            "identity: invalid: this register has no path");
  // A blank path counts as none. The message differs from Save's because here the path comes from
  // the caller.
  EXPECT_EQ((*unbound)->SaveTo(" ").error().Message(),
            "identity: invalid: no path to save the register to");
}

// A row whose name spans several pages, so that a kill can land inside one
// write; the name also says which generation wrote it.
RegisterActor Generation(int gen, int row) {
  RegisterActor p = Person("p" + std::to_string(row));
  // Generation(4, 2) has the id "p2" and the name "gen4:" followed by 8000 letters. The colon
  // marks where the generation number ends, and the different lengths make a cut or swapped row
  // show.
  p.name = "gen" + std::to_string(gen) + ":" + std::string(6000 + row * 1000, 'n');
  return p;
}

// Saves generation after generation to `args[0]`, reporting each save.
TEVU_CHILD_ROLE(SaveRegisterForever) {
  auto reg =
      OpenRegister(args[0], "tenant-1", base::SystemClockInstance(), fsutil::RealFileSystem());
  // Each way of failing has its own exit code, which the parent prints when the writer ends by
  // itself.
  if (!reg) return 3;
  for (int gen = 1;; ++gen) {
    // All three rows move to the new generation before the one save, so a whole file never holds
    // two generations.
    for (int row = 0; row < 3; ++row) {
      if (!(*reg)->Upsert(Generation(gen, row))) return 4;
    }
    if (!(*reg)->Save()) return 5;
    // Reported only after Save has returned, so each report stands for one finished save.
    base::testing::ReportProgress();
  }
}

TEST(RegisterCrashTest, KilledSaveLeavesTheOldOrTheNewFileWhole) {
  base::testing::TempDir dir;
  const std::string path = dir.Join("identity.json");
  // The fixed seed repeats the same delays on every run, though where a kill lands still depends
  // on the machine's speed.
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_ms(2, 40);
  int seen = 0;  // rounds in which the writer got at least one save done
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // A fresh file each round: the writer opens the path as a new register.
    (void)base::fs::Remove(path);
    base::testing::ProgressPipe progress("SaveRegisterForever", {path});
    // The kill lands during a later save, however slow the machine is.
    const bool saved = progress.Await();
    // The writer goes on saving during this random delay of 2 to 40 ms, which moves the kill to a
    // different point in each round.
    if (saved) progress.TakeFor(std::chrono::milliseconds(delay_ms(rng)));
    // The writer is killed and waited for before any assertion, so a failing round does not leave
    // it running.
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(saved) << "writer ended before its first save: " << exit.exit_code;
    // A writer that ended with one of its own exit codes was not interrupted, and its round would
    // say nothing about crashes.
    ASSERT_TRUE(exit.killed) << "writer stopped by itself: " << exit.exit_code;

    auto reg = LoadRegister(path, base::SystemClockInstance(), fsutil::RealFileSystem());
    if (!reg && base::Is(reg.error(), base::fs::ErrNotExist())) continue;  // killed before one save
    // A half-written register would be refused by the loader here, so a successful load is the
    // first proof that the file is whole.
    ASSERT_TRUE(reg) << reg.error().Message();
    ++seen;
    std::vector<RegisterActor> rows = (*reg)->Actors();
    ASSERT_EQ(rows.size(), 3u);
    // A name starting "gen12:" gives "gen12" here, and dropping its first three characters below
    // leaves the number 12.
    const std::string gen = rows[0].name.substr(0, rows[0].name.find(':'));
    for (int row = 0; row < 3; ++row) {
      // Every row is compared in full with what the first row's generation would have written, so
      // a mixture of two generations fails as well as a shortened name. The index relies on Actors
      // giving p0, p1 and p2 in that order.
      EXPECT_EQ(rows[row].name, Generation(std::stoi(gen.substr(3)), row).name);
    }
    // The next writer saves over whatever the kill left.
    ASSERT_TRUE((*reg)->Save());
  }
  EXPECT_GT(seen, 0) << "no kill landed after a save; the test checked nothing";
}

}  // namespace
}  // namespace tevu::identity
