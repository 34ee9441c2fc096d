// The built tevuctl on a tenant's kill switch: engage, status, a refused
// second engage, a stale and a fresh pin, and two processes racing for one
// tenant.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/sys/process.h"
#include "internal/base/testing/child_role.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/journal/journal.h"
#include "tests/run_binary.h"

namespace tevu {
namespace {

using ::testing::HasSubstr;
using tevu::testing::Outcome;
using tevu::testing::RunBinary;
using tevu::testing::TevuctlPath;

// Drives the freeze commands as separate processes and then compares three views: what was
// printed, what the freeze store reports and how many records the journal holds. The fixture
// builds the command lines and reads the journal in process, while the revision comes from the
// status command and serves as a pin for a later act. The tests cover refusal of stale pins,
// repair of a store that lags its journal, two racing processes and runs with closed output
// streams. Counting journal records shows whether an act was sealed, which the exit code alone
// does not tell.
constexpr std::string_view kRegister = R"({
  "version": 1,
  "tenant_id": "t1",
  "actors": [
    {"actor_id": "alice", "kind": "human", "active": true},
    {"actor_id": "bob", "kind": "human", "active": true}
  ]
}
)";

class FreezeE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::WriteFile(dir_.Join("identity.json"), kRegister, 0600));
  }
  // Extra arguments go after the defaults, and a repeated flag counts on the later one winning:
  // the backup test passes a second --reason and expects that text, not "incident 42", in the
  // output.
  std::vector<std::string> Act(const std::string& action, const std::string& op,
                               const std::string& journal, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {
        "freeze",     action,       "--freeze",   dir_.Join("freeze"),
        "--journal",  journal,      "--tenant",   "t1",
        "--operator", op,           "--identity", dir_.Join("identity.json"),
        "--reason",   "incident 42"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  // A journal directory that does not exist counts as zero records, which the race needs because
  // the losing process may never create its own. The store is opened read-only, so counting cannot
  // add to what is being counted.
  size_t Records(const std::string& journal) {
    if (!base::fs::Stat(journal)) return 0;
    auto j = journal::NewFileStoreReadOnly(journal, fsutil::RealFileSystem());
    EXPECT_TRUE(j) << j.error().Message();
    if (!j) return 0;
    auto recs = (*j)->Records("t1", 0);
    return recs ? recs->size() : 0;
  }
  // Reads the revision from the JSON status of the store alone, without the journal. Output that
  // is not an object, or has no such string, gives an empty string, which the 64-digit pattern in
  // the test below rejects.
  std::string Revision() {
    Outcome st = RunBinary(TevuctlPath(), {"freeze", "status", "--freeze", dir_.Join("freeze"),
                                           "--tenant", "t1", "--json"});
    EXPECT_EQ(st.exit_code, 0) << st.err;
    base::Result<base::json::Value> v = base::json::ParseOne(st.out);
    if (!v || !v->is_object()) return "";
    for (const auto& [k, val] : v->object()) {
      if (k == "revision" && val.is_string()) return val.string_value();
    }
    return "";
  }
  base::testing::TempDir dir_;
};

TEST_F(FreezeE2ETest, EngageRefuseStalePinThenLiftOnTheFreshRevision) {
  const std::string journal = dir_.Join("journal");
  Outcome engaged = RunBinary(TevuctlPath(), Act("engage", "alice", journal));
  ASSERT_EQ(engaged.exit_code, 0) << engaged.err;
  EXPECT_THAT(engaged.out,
              base::testing::FullyMatches("the fleet is frozen: operator alice engaged the freeze "
                                          "at [0-9T:.Z-]+ because incident 42; every action is "
                                          "refused until a person lifts it\n"));
  // Taken while the tenant is frozen and kept as the pin for the lift at the end. The two refused
  // acts in between must leave it valid.
  const std::string rev = Revision();
  EXPECT_THAT(rev, base::testing::FullyMatches("[0-9a-f]{64}"));

  Outcome again = RunBinary(TevuctlPath(), Act("engage", "bob", journal));
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_THAT(again.err, HasSubstr("the fleet is already frozen: tenant t1"));

  // 64 zeros have the form of a revision, so the lift is refused for not matching the current
  // record and not for being malformed.
  const std::string stale(64, '0');
  Outcome refused = RunBinary(TevuctlPath(), Act("lift", "bob", journal, {"--at-revision", stale}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_THAT(refused.err,
              HasSubstr("\ntevuctl freeze lift: the freeze record changed since it "
                        "was read; run freeze status --json and act on the revision it "
                        "prints now\n"));
  // Still the first engage alone: neither the second engage nor the stale lift was sealed.
  EXPECT_EQ(Records(journal), 1u);

  Outcome lifted = RunBinary(TevuctlPath(), Act("lift", "bob", journal, {"--at-revision", rev}));
  ASSERT_EQ(lifted.exit_code, 0) << lifted.err;
  EXPECT_THAT(lifted.out, HasSubstr("the freeze for tenant t1 was lifted by bob at "));
  EXPECT_EQ(Records(journal), 2u);
  // A lift changes the record and so its revision, which means a pin taken before it cannot be
  // used again.
  EXPECT_NE(Revision(), rev);
}

// freeze/ restored from a backup taken before the tenant's last act: every
// reader with the journal reads the freeze the journal sealed and is told
// the store is behind, the next engage puts the store right and leaves the
// fleet frozen in one run, whichever revision it was pinned to, and a lift
// says what the journal's state says.
TEST_F(FreezeE2ETest, FreezeStoreRestoredFromABackupIsPutRightByTheNextAct) {
  const std::string journal = dir_.Join("journal");
  const std::string freeze = dir_.Join("freeze");
  // The hour is cut from the timestamp: in "2026-01-01T12:00:00Z" position 11 starts "12", so an
  // engage gets the reason "engage at 12". With --now fixed as well, the printed sentences can be
  // compared whole.
  auto act = [&](const std::string& action, const std::string& op, const std::string& now,
                 std::vector<std::string> more = {}) {
    std::vector<std::string> a = Act(
        action, op, journal,
        {"--reason", action + " at " + now.substr(11, 2), "--now", "2026-01-01T" + now.substr(11)});
    a.insert(a.end(), more.begin(), more.end());
    return RunBinary(TevuctlPath(), a);
  };
  // Without the journal this shows what the freeze store holds; with it, the state after the
  // journal has been taken into account. The test relies on that difference both for its pins and
  // for the final comparison.
  auto status = [&](bool with_journal, bool json) {
    std::vector<std::string> a = {"freeze", "status", "--freeze", freeze, "--tenant", "t1"};
    if (with_journal) a.insert(a.end(), {"--journal", journal});
    if (json) a.push_back("--json");
    return RunBinary(TevuctlPath(), a);
  };
  // Failures come back as marked texts such as "<absent>", so a mismatch tells a missing key from
  // an unreadable document.
  auto field = [](const std::string& doc, const std::string& key) -> std::string {
    base::Result<base::json::Value> v = base::json::ParseOne(doc);
    if (!v || !v->is_object()) return "<not an object>";
    for (const auto& [k, val] : v->object()) {
      if (k == key)
        return val.is_string() ? val.string_value()
               : val.is_bool() ? (val.bool_value() ? "true" : "false")
                               : "<?>";
    }
    return "<absent>";
  };
  // Acts run hourly from 10:00, so a third act falls at 12:00, a second at 11:00 and the act after
  // the restore at 13:00. The three sentences below follow from that and from alice engaging and
  // bob lifting during the history.
  const std::string engaged_12 =
      "the fleet is frozen: operator alice engaged the freeze at 2026-01-01T12:00:00Z because "
      "engage at 12; every action is refused until a person lifts it\n";
  const std::string engaged_13 =
      "the fleet is frozen: operator bob engaged the freeze at 2026-01-01T13:00:00Z because "
      "engage at 13; every action is refused until a person lifts it\n";
  const std::string lifted_11 =
      "the freeze for tenant t1 was lifted by bob at 2026-01-01T11:00:00Z because lift at 11\n";
  // kStore takes the revision of the restored, outdated file; kJournal takes the one status gives
  // when it also reads the journal.
  enum class Pin { kNone, kStore, kJournal };
  struct Case {
    std::string name;
    std::vector<std::string> acts;  // at 10:00, 11:00, ...; the backup misses the last
    std::string sealed;             // status with the journal before the next act
    std::string next;               // "engage" or "lift", by bob at 13:00
    Pin pin;
    int want_code;
    std::string want_out;  // exactly, or "" when refused
    std::string want_err;  // a part of stderr
    size_t want_records;   // after the next act
  };
  // Where the missed act was an engage, bob's engage at 13:00 succeeds but prints alice's sentence
  // from 12:00, and the count stays at 3: the store is repaired and nothing new is sealed. Where
  // it was a lift, the same engage is a new act, so 2 records become 3. A lift after a missed lift
  // is refused and leaves 2.
  const Case cases[] = {
      {"last act an engage",
       {"engage", "lift", "engage"},
       engaged_12,
       "engage",
       Pin::kNone,
       0,
       engaged_12,
       "it holds it now",
       3},
      {"last act an engage, pinned to the store",
       {"engage", "lift", "engage"},
       engaged_12,
       "engage",
       Pin::kStore,
       0,
       engaged_12,
       "it holds it now",
       3},
      {"last act a lift",
       {"engage", "lift"},
       lifted_11,
       "engage",
       Pin::kNone,
       0,
       engaged_13,
       "it holds it now",
       3},
      {"last act a lift, pinned to the store",
       {"engage", "lift"},
       lifted_11,
       "engage",
       Pin::kStore,
       0,
       engaged_13,
       "it holds it now",
       3},
      {"last act a lift, pinned to the journal",
       {"engage", "lift"},
       lifted_11,
       "engage",
       Pin::kJournal,
       0,
       engaged_13,
       "it holds it now",
       3},
      {"last act a lift, then a lift",
       {"engage", "lift"},
       lifted_11,
       "lift",
       Pin::kNone,
       1,
       "",
       "freeze: the fleet is not frozen: tenant t1",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one temporary directory, so both stores are cleared to let the next history
    // start from nothing.
    ASSERT_TRUE(base::fs::RemoveAll(journal));
    ASSERT_TRUE(base::fs::RemoveAll(freeze));
    std::string backup_id, backup_file;
    for (size_t i = 0; i < c.acts.size(); ++i) {
      // The backup is taken just before the last act: with three acts, at i = 2, after the engage
      // and the first lift. A case therefore needs at least two acts, since the first must have
      // created the files read here.
      if (i + 1 == c.acts.size()) {
        backup_id = *base::fs::ReadFile(base::fs::Join(freeze, "freeze.id"));
        backup_file = *base::fs::ReadFile(base::fs::Join(freeze, "t1.freeze.json"));
      }
      Outcome o = act(c.acts[i], c.acts[i] == "lift" ? "bob" : "alice",
                      base::text::Sprintf("2026-01-01T%02d:00:00Z", 10 + i));
      ASSERT_EQ(o.exit_code, 0) << o.err;
    }
    const size_t sealed = Records(journal);
    // Only the freeze store goes back in time. The journal keeps its last record, and that creates
    // the disagreement under test.
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(freeze, "freeze.id"), backup_id, 0600));
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(freeze, "t1.freeze.json"), backup_file, 0600));

    // Being behind is not an error for a reader: status exits with 0, gives the journal's state on
    // standard output and puts the notice on standard error.
    Outcome read = status(true, false);
    ASSERT_EQ(read.exit_code, 0) << read.err;
    EXPECT_EQ(read.out, c.sealed);
    EXPECT_THAT(read.err, HasSubstr("tevuctl freeze status: the freeze store is behind the "
                                    "journal: it does not hold the "));
    EXPECT_THAT(read.err, HasSubstr("; shown is the state the journal sealed, which the next "
                                    "freeze engage or freeze lift stores\n"));
    std::vector<std::string> more;
    if (c.pin != Pin::kNone) {
      // Only kJournal passes the journal here. For kStore the pin is the outdated revision, which
      // the next engage must still accept, as the table's exit codes show.
      Outcome pinned = status(c.pin == Pin::kJournal, true);
      ASSERT_EQ(pinned.exit_code, 0) << pinned.err;
      more = {"--at-revision", field(pinned.out, "revision")};
    }
    Outcome next = act(c.next, "bob", "2026-01-01T13:00:00Z", more);
    EXPECT_EQ(next.exit_code, c.want_code) << next.err;
    if (c.want_code == 0) {
      EXPECT_EQ(next.out, c.want_out);
    }
    EXPECT_THAT(next.err, HasSubstr(c.want_err));
    // The notice names two acts: the command being run and the one the store had missed. It is
    // expected on refusal too, so the last case reads "freeze lift" and then "the lift of tenant
    // t1".
    EXPECT_THAT(next.err,
                HasSubstr("tevuctl freeze " + c.next + ": the freeze store did not hold the " +
                          c.acts.back() + " of tenant t1 sealed in the journal as t1/freeze/"));
    EXPECT_EQ(Records(journal), c.want_records);
    EXPECT_GE(c.want_records, sealed);

    // Put right: the store alone and the store with its journal read alike.
    Outcome plain = status(false, true), with = status(true, true);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    ASSERT_EQ(with.exit_code, 0) << with.err;
    EXPECT_EQ(plain.out, with.out);
    EXPECT_EQ(with.err, "");
    // In the last case the backup was taken while frozen and the lift was refused, yet "false" is
    // expected: even a refused act must bring the store up to the journal's state.
    EXPECT_EQ(field(with.out, "frozen"), c.next == "engage" ? "true" : "false");
  }
}

TEST_F(FreezeE2ETest, TwoProcessesEngagingOneTenantOnlyOneWins) {
  // Each process seals into its own journal, so only the freeze store's own
  // lock and revision check stand between them.
  const std::string journals[] = {dir_.Join("journal-a"), dir_.Join("journal-b")};
  const std::string ops[] = {"alice", "bob"};
  std::vector<base::sys::Child> children;
  // Both children are started before either is waited for, so that their runs can overlap; waiting
  // inside this loop would turn the race into a sequence.
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> argv = Act("engage", ops[i], journals[i]);
    // StartChild takes the complete argument vector, so the program's path goes in front as
    // argv[0]; RunBinary is given the arguments without it.
    argv.insert(argv.begin(), TevuctlPath());
    base::Result<base::sys::Child> c =
        base::testing::StartChild(TevuctlPath(), argv, {.discard_stderr = true});
    ASSERT_TRUE(c) << c.error().Message();
    children.push_back(*std::move(c));
  }
  int wins = 0, losses = 0;
  for (base::sys::Child& c : children) {
    base::Result<base::sys::ChildExit> e = c.Wait();
    ASSERT_TRUE(e) << e.error().Message();
    // Another exit code counts as neither a win nor a loss, so a process that breaks down in some
    // other way fails the two checks below.
    if (e->exit_code == 0) ++wins;
    if (e->exit_code == 1) ++losses;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(losses, 1);
  // The sum does not depend on who won, and it shows that the loser sealed nothing in its own
  // journal.
  EXPECT_EQ(Records(journals[0]) + Records(journals[1]), 1u);
}

// A stream the starter closed is never taken by a store's file: what the act
// prints is lost, and the run says so as it does on a full device, while
// every lock and record file holds only what the act itself wrote.
TEST_F(FreezeE2ETest, ActsWithClosedStreamsPrintIntoNoStoreFile) {
  struct Case {
    std::string name;
    bool close_stderr;
  } cases[] = {{"standard output closed", false}, {"standard output and error closed", true}};
  // Runs on through both cases, because they share a journal: the four acts must bring the count
  // to 1, 2, 3 and 4. Each case ends with a lift, which leaves the tenant unfrozen for the next
  // engage.
  size_t records = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Within namespace tevu the name testing means tevu::testing, which is why the GoogleTest
    // matchers below need their leading colons.
    testing::RunOptions closed;
    closed.close_stdout = true;
    closed.close_stderr = c.close_stderr;
    const std::string journal = dir_.Join("journal");
    for (const std::string& action : {std::string("engage"), std::string("lift")}) {
      SCOPED_TRACE(action);
      Outcome o = RunBinary(TevuctlPath(), Act(action, "alice", journal), closed);
      // Exit code 2 reports the lost output, not a refused act: the record count below still has
      // to rise by one.
      EXPECT_EQ(o.exit_code, 2);
      if (!c.close_stderr) {
        EXPECT_THAT(o.err,
                    HasSubstr("tevuctl freeze " + action + ": write standard output failed\n"));
      }
      EXPECT_EQ(Records(journal), ++records);
      // The search covers the whole temporary directory, journal and freeze store included. A file
      // opened while a standard stream is closed can be given that stream's descriptor, and
      // printed text would then land in it.
      for (const auto& [name, content] : base::testing::ReadTree(dir_.path())) {
        SCOPED_TRACE(name);
        EXPECT_THAT(content, ::testing::Not(HasSubstr("the fleet is")));
        EXPECT_THAT(content, ::testing::Not(HasSubstr("was lifted")));
        EXPECT_THAT(content, ::testing::Not(HasSubstr("write standard output failed")));
        // Lock files must stay empty, so any stray byte in one is caught even if it matches none
        // of the three phrases above.
        if (name.ends_with(".lock")) {
          EXPECT_EQ(content, "");
        }
      }
    }
  }
}

}  // namespace
}  // namespace tevu
