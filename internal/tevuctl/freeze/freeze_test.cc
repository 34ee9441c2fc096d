#include "internal/tevuctl/freeze/freeze.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/person_act.h"
#include "internal/tevuctl/testing/faults.h"
#include "internal/tevuctl/testing/run.h"

namespace tevu::tevuctl::freeze {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::Ran;
using testing::RunArgs;
using ::testing::StartsWith;

constexpr std::string_view kRegister = R"({
  "version": 1,
  "tenant_id": "t1",
  "role_mapping": {"ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "sponsor": "alice", "active": true},
    {"actor_id": "alice", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "bob", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "carol", "kind": "human", "groups": ["ops"], "active": false}
  ]
}
)";

std::string ReadAll(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  return data ? *data : "<missing>";
}

std::string JsonText(const std::string& doc, const std::string& key) {
  base::Result<base::json::Value> v = base::json::ParseOne(doc);
  if (!v || !v->is_object()) return "<not an object>";
  for (const auto& [k, val] : v->object()) {
    if (k == key) return val.is_string() ? val.string_value() : "<not a string>";
  }
  return "<absent>";
}

class FreezeCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::fs::WriteFile(dir_.Join("identity.json"), kRegister, 0600));
  }

  std::vector<std::string> Act(const std::string& action, const std::string& op,
                               const std::string& reason, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {
        "freeze",   action, "--freeze",   freeze_dir(), "--journal",  dir_.Join("journal"),
        "--tenant", "t1",   "--operator", op,           "--identity", dir_.Join("identity.json"),
        "--reason", reason};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  Ran Status(bool json) {
    std::vector<std::string> a = {"freeze", "status", "--freeze", freeze_dir(), "--tenant", "t1"};
    if (json) a.push_back("--json");
    return RunArgs(a);
  }
  std::string freeze_dir() const { return dir_.Join("freeze"); }
  std::string FreezeFile() const { return freeze::FileStore::PathFor(freeze_dir(), "t1"); }
  std::vector<journal::AuditRecord> Records() {
    if (!base::fs::Stat(dir_.Join("journal"))) return {};
    auto j = journal::NewFileStoreReadOnly(dir_.Join("journal"), fsutil::RealFileSystem());
    EXPECT_TRUE(j) << j.error().Message();
    if (!j) return {};
    auto recs = (*j)->Records("t1", 0);
    return recs ? *recs : std::vector<journal::AuditRecord>{};
  }

  base::testing::TempDir dir_;
};

TEST_F(FreezeCmdTest, DispatcherForms) {
  const std::string usage(FreezeUsageText());
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"freeze"}, 2, "", usage},
      {{"freeze", "help"}, 0, usage, ""},
      {{"freeze", "--help"}, 0, usage, ""},
      {{"freeze", "pause"}, 2, "", "tevuctl freeze: unknown subcommand \"pause\"\n" + usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // A verb's help is the family's text and then the verb's own flags.
  for (const auto& [verb, flag] :
       {std::pair{"engage", "  -at-revision string\n"}, std::pair{"lift", "  -reason string\n"},
        std::pair{"status", "  -freeze string\n"}}) {
    SCOPED_TRACE(verb);
    Ran help = RunArgs({"freeze", verb, "-h"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out, "");
    EXPECT_THAT(help.err, StartsWith(usage + "\nflags of tevuctl freeze " + verb + ":\n"));
    EXPECT_THAT(help.err, HasSubstr(flag));
  }
  Ran bad = RunArgs({"freeze", "lift", "--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, StartsWith("flag provided but not defined: -bogus\n" + usage +
                                  "\nflags of tevuctl freeze lift:\n"));
}

TEST_F(FreezeCmdTest, UsageMatchesGolden) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(std::string(FreezeUsageText()), ReadAll(base::fs::Join(dir, "freeze_usage.txt")));
}

TEST_F(FreezeCmdTest, EngageStatusLiftRoundWithRevisions) {
  Ran engaged = RunArgs(Act("engage", "alice", "incident 42", {"--now", "2026-01-01T10:00:00Z"}));
  ASSERT_EQ(engaged.code, 0) << engaged.err;
  EXPECT_EQ(engaged.out,
            "the fleet is frozen: operator alice engaged the freeze at 2026-01-01T10:00:00Z "
            "because incident 42; every action is refused until a person lifts it\n");

  Ran st = Status(true);
  ASSERT_EQ(st.code, 0) << st.err;
  const std::string rev1 = JsonText(st.out, "revision");
  EXPECT_THAT(rev1, base::testing::FullyMatches("[0-9a-f]{64}"));
  EXPECT_EQ(st.out,
            "{\n  \"frozen\": true,\n  \"tenant_id\": \"t1\",\n  \"state\": \"engaged\",\n"
            "  \"engaged_by\": \"alice\",\n  \"engaged_at\": \"2026-01-01T10:00:00Z\",\n"
            "  \"engage_reason\": \"incident 42\",\n  \"revision\": \"" +
                rev1 + "\"\n}\n");

  const std::string file_before = ReadAll(FreezeFile());
  Ran again = RunArgs(Act("engage", "bob", "second", {"--now", "2026-01-01T11:00:00Z"}));
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "tevuctl freeze engage: freeze: the fleet is already frozen: tenant t1\n");
  EXPECT_EQ(ReadAll(FreezeFile()), file_before);

  // A stale pin: another act changed the record after rev1 was printed.
  Ran lifted = RunArgs(Act("lift", "bob", "resolved", {"--now", "2026-01-01T12:00:00Z"}));
  ASSERT_EQ(lifted.code, 0) << lifted.err;
  EXPECT_EQ(lifted.out,
            "the freeze for tenant t1 was lifted by bob at 2026-01-01T12:00:00Z because "
            "resolved\n");
  Ran stale = RunArgs(
      Act("engage", "alice", "again", {"--now", "2026-01-01T13:00:00Z", "--at-revision", rev1}));
  EXPECT_EQ(stale.code, 1);
  EXPECT_EQ(stale.out, "");
  EXPECT_EQ(stale.err,
            "tevuctl freeze engage: freeze: the current state changed; reload before acting\n"
            "tevuctl freeze engage: the freeze record changed since it was read; run freeze "
            "status --json and act on the revision it prints now\n");

  Ran st2 = Status(true);
  const std::string rev2 = JsonText(st2.out, "revision");
  EXPECT_NE(rev2, rev1);
  EXPECT_EQ(JsonText(st2.out, "state"), "lifted");
  EXPECT_EQ(JsonText(st2.out, "engaged_by"), "alice");
  EXPECT_EQ(JsonText(st2.out, "lifted_by"), "bob");
  EXPECT_EQ(JsonText(st2.out, "lift_reason"), "resolved");
  EXPECT_THAT(st2.out, HasSubstr("\"frozen\": false"));

  Ran fresh =
      RunArgs(Act("engage", "alice", "again",
                  {"--now", "2026-01-01T13:00:00Z", "--at-revision", " " + rev2 + " ", "--json"}));
  ASSERT_EQ(fresh.code, 0) << fresh.err;
  EXPECT_EQ(JsonText(fresh.out, "state"), "engaged");
  EXPECT_EQ(JsonText(fresh.out, "lifted_by"), "bob");  // the last lift is kept
  EXPECT_EQ(JsonText(fresh.out, "revision"), "<absent>");

  // Three accepted acts, one governance record each, and nothing for the
  // refused ones.
  std::vector<journal::AuditRecord> recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  const char* actions[] = {"engage", "lift", "engage"};
  for (size_t i = 0; i < recs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].intent.kind, "governance");
    EXPECT_EQ(recs[i].intent.capability, "tevu.freeze");
    EXPECT_EQ(recs[i].intent.action, actions[i]);
    EXPECT_EQ(recs[i].decision.matched_rule_id, "ADR-014/freeze");
    EXPECT_EQ(recs[i].policy_bundle_id, DefaultBundleID());
  }
}

// Counts the journal's records at the moment the freeze file is put in place.
struct RenameSpy {
  RenameSpy(std::string journal_dir, std::string freeze_dir) {
    fs.OnCall([this, journal_dir = std::move(journal_dir),
               freeze_dir = std::move(freeze_dir)](const fsutil::testing::Call& c) {
      if (c.op != fsutil::testing::Op::kRename || !c.to.starts_with(freeze_dir)) return;
      auto j = journal::NewFileStoreReadOnly(journal_dir, fsutil::RealFileSystem());
      if (j) {
        auto recs = (*j)->Records("t1", 0);
        records_at_rename = recs ? static_cast<int>(recs->size()) : -2;
      }
    });
  }

  fsutil::testing::FaultFileSystem fs;
  int records_at_rename = -1;
};

TEST_F(FreezeCmdTest, EvidenceIsSealedBeforeTheFileIsReplaced) {
  RenameSpy spy(dir_.Join("journal"), freeze_dir());
  Ran r = RunArgs(Act("engage", "alice", "incident"), "", spy.fs);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(spy.records_at_rename, 1);
}

TEST_F(FreezeCmdTest, FailedReplacementKeepsTheFileAndSealsAnAbort) {
  ASSERT_EQ(RunArgs(Act("engage", "alice", "incident", {"--now", "2026-01-01T10:00:00Z"})).code, 0);
  const std::string before = ReadAll(FreezeFile());
  fsutil::testing::FaultFileSystem fs;
  testing::FailRenamesInto(fs, {freeze_dir()}, EIO);
  Ran r = RunArgs(Act("lift", "bob", "resolved", {"--now", "2026-01-01T11:00:00Z"}), "", fs);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("tevuctl freeze lift: "));
  EXPECT_THAT(r.err, HasSubstr("input/output error"));
  EXPECT_EQ(ReadAll(FreezeFile()), before);
  std::vector<journal::AuditRecord> recs = Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].intent.action, "lift");
  EXPECT_EQ(recs[2].intent.action, "abort");
  EXPECT_FALSE(recs[2].decision.allowed);
  EXPECT_EQ(JsonText(Status(true).out, "state"), "engaged");
}

TEST_F(FreezeCmdTest, RefusalsAndTheirExitCodes) {
  const std::string reg = dir_.Join("identity.json");
  const std::string other = dir_.Join("other.json");
  std::string other_reg(kRegister);
  other_reg.replace(other_reg.find("\"t1\""), 4, "\"t2\"");
  ASSERT_TRUE(base::fs::WriteFile(other, other_reg, 0600));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string err;            // a prefix of standard error
    bool stores_exist = false;  // both store directories are made first
  } cases[] = {
      {"blank reason", Act("engage", "alice", "   "), 2,
       "tevuctl freeze engage: -reason is required\n"},
      {"blank operator", Act("lift", " ", "x"), 2, "tevuctl freeze lift: -operator is required\n"},
      {"no identity", Act("engage", "alice", "x", {"--identity", ""}), 2,
       "tevuctl freeze engage: -identity is required\n"},
      {"bad now", Act("engage", "alice", "x", {"--now", "yesterday"}), 2,
       "tevuctl freeze engage: --now must be RFC3339: "},
      {"register of another tenant", Act("engage", "alice", "x", {"--identity", other}), 2,
       "tevuctl freeze engage: register " + other + " is for tenant \"t2\", not \"t1\"\n"},
      {"unregistered operator", Act("engage", "mallory", "x"), 1,
       "tevuctl freeze engage: actor \"mallory\" is not in the operator register"},
      {"agent operator", Act("engage", "a1", "x"), 1,
       "tevuctl freeze engage: actor \"a1\" is registered as \"agent\""},
      {"inactive operator", Act("engage", "carol", "x"), 1,
       "tevuctl freeze engage: operator \"carol\" is inactive"},
      {"reason over the bound", Act("engage", "alice", std::string(1025, 'r')), 2,
       "tevuctl freeze engage: freeze: invalid freeze record: reason is 1025 bytes"},
      {"no bundle", Act("engage", "alice", "x", {"--bundle", ""}), 1,
       "tevuctl freeze engage: freeze: the freeze act was not recorded: a policy bundle id is "
       "required"},
      {"revision not the one in place", Act("engage", "alice", "x", {"--at-revision", "ab"}), 1,
       "tevuctl freeze engage: freeze: the current state changed; reload before acting\n"},
      {"lift of a tenant never frozen", Act("lift", "alice", "x"), 1,
       "tevuctl freeze lift: freeze: the fleet is not frozen: tenant t1\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stores_exist) {
      ASSERT_TRUE(base::fs::MkdirAll(freeze_dir(), 0700));
      ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("journal"), 0700));
    }
    Ran r = RunArgs(c.args);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(ReadAll(FreezeFile()), "<missing>");
    EXPECT_TRUE(Records().empty());
    if (!c.stores_exist) {
      // A refusal leaves no store directory behind, and no lock or id in one.
      EXPECT_FALSE(base::fs::Stat(freeze_dir()));
      EXPECT_FALSE(base::fs::Stat(dir_.Join("journal")));
    }
  }
  (void)reg;
}

TEST_F(FreezeCmdTest, LiftOverAMistypedDirectoryLeavesTheFreezeInForce) {
  ASSERT_EQ(RunArgs(Act("engage", "alice", "incident", {"--now", "2026-01-01T10:00:00Z"})).code, 0);
  const std::string before = ReadAll(FreezeFile());
  const std::string typo = dir_.Join("frezee");
  struct Case {
    std::string flag;
    std::string dir;
  } cases[] = {{"--freeze", typo}, {"--journal", dir_.Join("jornal")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Ran r = RunArgs(Act("lift", "bob", "resolved", {c.flag, c.dir}));
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tevuctl freeze lift: " + c.flag + ": store directory " + c.dir +
                         " does not exist; a lift ends a freeze an earlier engage stored, so "
                         "nothing was opened, created or sealed\n");
    EXPECT_FALSE(base::fs::Stat(c.dir));
  }
  EXPECT_EQ(ReadAll(FreezeFile()), before);
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(JsonText(Status(true).out, "state"), "engaged");
}

// A freeze directory that cannot be shown to be the one the tenant's acts
// were sealed against (removed and made again, empty, or another name) is
// never a reason to refuse an engage: the engage is sealed against the
// directory given, the act sealed against the earlier store is left as the
// journal holds it and named, and the new store serves every act after it.
TEST_F(FreezeCmdTest, AReplacedFreezeDirectoryIsEngagedAgain) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // the acts on the first store, in order
    std::string last;                 // the act left as sealed
  } cases[] = {
      {"after an engage", {"engage"}, "engage"},
      {"after a lift", {"engage", "lift"}, "lift"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::testing::TempDir run;
    ASSERT_TRUE(base::fs::WriteFile(run.Join("identity.json"), kRegister, 0600));
    auto act = [&](const std::string& action, const std::string& dir, const std::string& now) {
      return RunArgs({"freeze", action, "--freeze", dir, "--journal", run.Join("journal"),
                      "--tenant", "t1", "--operator", "alice", "--identity",
                      run.Join("identity.json"), "--reason", action + " " + now, "--now", now});
    };
    int hour = 10;
    for (const std::string& a : c.before) {
      Ran r = act(a, run.Join("freeze"), base::text::Sprintf("2026-01-01T%02d:00:00Z", hour++));
      ASSERT_EQ(r.code, 0) << r.err;
    }
    auto journal_records = [&] {
      auto j = journal::NewFileStoreReadOnly(run.Join("journal"), fsutil::RealFileSystem());
      EXPECT_TRUE(j) << j.error().Message();
      return j ? *(*j)->Records("t1", 0) : std::vector<journal::AuditRecord>{};
    };
    const std::string left = journal_records().back().intent.intent_id.str();
    ASSERT_TRUE(base::fs::RemoveAll(run.Join("freeze")));

    Ran again = act("engage", run.Join("freeze"), "2026-01-01T13:00:00Z");
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_THAT(
        again.err,
        StartsWith("tevuctl freeze engage: freeze: the freeze store cannot be shown to be "
                   "the one the journal's act was sealed against: the last " +
                   c.last + " of tenant t1 (" + left + ") was sealed against freeze store "));
    EXPECT_THAT(again.err,
                HasSubstr(" at " + run.Join("freeze") +
                          ", and this store has no id yet; it is left as sealed, and "
                          "nothing is reconciled against it; this engage is made in "
                          "the freeze store now at " +
                          run.Join("freeze") + ", not in the one that act was sealed against\n"));
    Ran status =
        RunArgs({"freeze", "status", "--freeze", run.Join("freeze"), "--tenant", "t1", "--json"});
    ASSERT_EQ(status.code, 0) << status.err;
    EXPECT_EQ(JsonText(status.out, "state"), "engaged");
    EXPECT_EQ(JsonText(status.out, "engage_reason"), "engage 2026-01-01T13:00:00Z");
    std::vector<journal::AuditRecord> recs = journal_records();
    ASSERT_EQ(recs.size(), c.before.size() + 1);
    EXPECT_EQ(recs.back().intent.action, "engage");

    // The new store is the one its acts were sealed against from now on.
    Ran lift = act("lift", run.Join("freeze"), "2026-01-01T14:00:00Z");
    ASSERT_EQ(lift.code, 0) << lift.err;
    EXPECT_EQ(lift.err, "");
    Ran engage = act("engage", run.Join("freeze"), "2026-01-01T15:00:00Z");
    ASSERT_EQ(engage.code, 0) << engage.err;
    EXPECT_EQ(engage.err, "");
    EXPECT_EQ(journal_records().size(), c.before.size() + 3);
  }
}

// An engage through another directory (an empty one, a mistyped name) is
// sealed against that directory; a lift there finds nothing to lift. The
// store the tenant's acts were sealed against is untouched either way.
TEST_F(FreezeCmdTest, AnActThroughAnotherDirectoryLeavesTheFirstStoreAsItIs) {
  ASSERT_EQ(RunArgs(Act("engage", "alice", "incident", {"--now", "2026-01-01T10:00:00Z"})).code, 0);
  const std::string before = ReadAll(FreezeFile());
  const std::string empty = dir_.Join("empty");
  ASSERT_TRUE(base::fs::MkdirAll(empty, 0700));
  Ran lift = RunArgs(Act("lift", "bob", "x", {"--freeze", empty, "--now", "2026-01-01T11:00:00Z"}));
  EXPECT_EQ(lift.code, 1);
  EXPECT_THAT(lift.err, HasSubstr("it is left as sealed"));
  EXPECT_THAT(lift.err, EndsWith("tevuctl freeze lift: freeze: the fleet is not frozen: tenant "
                                 "t1\n"));
  EXPECT_EQ(Records().size(), 1u);

  const std::string typo = dir_.Join("frezee");
  Ran engage =
      RunArgs(Act("engage", "bob", "typo", {"--freeze", typo, "--now", "2026-01-01T12:00:00Z"}));
  ASSERT_EQ(engage.code, 0) << engage.err;
  EXPECT_THAT(engage.err, HasSubstr("it is left as sealed"));
  // The engage says plainly what it did not freeze, and where that store is.
  EXPECT_THAT(engage.err, HasSubstr(" at " + freeze_dir() + ", and this store has no id yet;"));
  EXPECT_THAT(engage.err, HasSubstr("; this engage is made in the freeze store at " + typo +
                                    " alone: a fleet that reads the store at " + freeze_dir() +
                                    " is not frozen by it\n"));
  ASSERT_EQ(Records().size(), 2u);
  EXPECT_EQ(Records()[1].intent.resource_id, typo);
  // A reader of the first store with the journal is told where the last act
  // went, and reads that store's own state.
  Ran read = RunArgs({"freeze", "status", "--freeze", freeze_dir(), "--journal",
                      dir_.Join("journal"), "--tenant", "t1"});
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_THAT(read.out, StartsWith("the fleet is frozen: operator alice engaged the freeze at "
                                   "2026-01-01T10:00:00Z because incident;"));
  EXPECT_EQ(read.err,
            "tevuctl freeze status: the last act of tenant t1 in the journal, the engage "
            "sealed as " +
                Records()[1].intent.intent_id.str() +
                ", was sealed against another freeze store (" +
                Records()[1].intent.correlation_id.str().substr(13) + " at " + typo +
                "): shown is this store's own state, which that act did not change\n");
  EXPECT_NE(Records()[1].intent.correlation_id, Records()[0].intent.correlation_id);
  Ran typo_status = RunArgs({"freeze", "status", "--freeze", typo, "--tenant", "t1", "--json"});
  EXPECT_EQ(JsonText(typo_status.out, "engage_reason"), "typo");
  EXPECT_EQ(ReadAll(FreezeFile()), before);
  EXPECT_EQ(JsonText(Status(true).out, "engage_reason"), "incident");
}

// An act sealed before freeze stores took ids names no store: none can be
// shown to be its own, so no store completes or retracts it.
TEST_F(FreezeCmdTest, ActSealedWithoutAStoreIsLeftAsSealed) {
  {
    auto j = journal::NewFileStore(dir_.Join("journal"), fsutil::RealFileSystem());
    ASSERT_TRUE(j) << j.error().Message();
    const base::Time at = *base::Parse(base::kRFC3339, "2026-01-01T09:00:00Z");
    journal::AuditRecord rec;
    rec.intent.intent_id = "t1/freeze/engage/2026-01-01T09:00:00Z/0001-01-01T00:00:00Z";
    rec.intent.tenant_id = "t1";
    rec.intent.actor_id = "alice";
    rec.intent.kind = "governance";
    rec.intent.capability = "tevu.freeze";
    rec.intent.action = "engage";
    rec.intent.requested_at = at;
    rec.decision.allowed = true;
    rec.decision.matched_rule_id = "ADR-014/freeze";
    rec.decision.reason = "operator alice engaged the freeze for tenant t1 because old";
    rec.decision.decided_at = at;
    rec.policy_bundle_id = "pb";
    rec.sealed_at = at;
    ASSERT_TRUE((*j)->Record(rec));
    ASSERT_TRUE((*j)->Close());
  }
  Ran r = RunArgs(Act("engage", "bob", "new", {"--now", "2026-01-01T10:00:00Z"}));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(JsonText(Status(true).out, "engage_reason"), "new");
  std::vector<journal::AuditRecord> recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[1].intent.action, "engage");
  EXPECT_EQ(recs[1].intent.actor_id, "bob");
}

TEST_F(FreezeCmdTest, HeldJournalIsAnOpenFailure) {
  auto j = journal::NewFileStore(dir_.Join("journal"), fsutil::RealFileSystem());
  ASSERT_TRUE(j);
  Ran r = RunArgs(Act("engage", "alice", "x"));
  EXPECT_EQ(r.code, 2);
  EXPECT_THAT(r.err, HasSubstr("tevuctl freeze engage: open the journal: journal: store "
                               "directory "));
  EXPECT_EQ(ReadAll(FreezeFile()), "<missing>");
}

TEST_F(FreezeCmdTest, StatusOfATenantWithoutARecord) {
  // A mistyped directory is not an unfrozen fleet: it is named, and not made.
  for (bool as_json : {false, true}) {
    Ran typo = Status(as_json);
    EXPECT_EQ(typo.code, 2);
    EXPECT_EQ(typo.out, "");
    EXPECT_EQ(typo.err, "tevuctl freeze status: freeze store directory " + freeze_dir() +
                            " does not exist\n");
    EXPECT_FALSE(base::fs::Stat(freeze_dir()));
  }
  ASSERT_TRUE(base::fs::Mkdir(freeze_dir(), 0700));
  Ran text = Status(false);
  EXPECT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out, "the fleet for tenant t1 is not frozen\n");

  Ran json = RunArgs({"freeze", "status", "--freeze", freeze_dir(), "--tenant", " t1 ", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"frozen\": false,\n  \"tenant_id\": \"t1\",\n  \"revision\": \"\"\n}\n");

  Ran missing = RunArgs({"freeze", "status", "--freeze", " ", "--tenant", "t1"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "tevuctl freeze status: -freeze is required\n");
}

TEST_F(FreezeCmdTest, StatusOfAnUnreadableRecordFails) {
  ASSERT_EQ(RunArgs(Act("engage", "alice", "incident")).code, 0);
  ASSERT_TRUE(base::fs::WriteFile(FreezeFile(), "{\"version\":1}\n", 0600));
  Ran r = Status(false);
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith(
                         "tevuctl freeze status: the freeze record for tenant t1 could not be "
                         "read (freeze: stored file failed integrity verification"));
  EXPECT_EQ(r.out, "");
}

// An engage and a lift on a file system held in memory read the operator
// register from it and write the freeze record and the journal there alone,
// stamped by the command's clock; status reads the record back from it.
TEST(FreezeMemoryTest, EngageAndLiftWriteOnlyTheCommandsFileSystem) {
#ifdef _WIN32
  GTEST_SKIP() << "an absolute path is made absolute on a drive, which the in-memory file system "
                  "does not hold";
#endif
  fsutil::testing::MemoryFileSystem mem;
  ASSERT_TRUE(mem.MkdirAll("/mem-freeze", 0700));
  ASSERT_TRUE(fsutil::WriteFile("/mem-freeze/identity.json", kRegister, 0600, mem));
  base::FakeClock clock(*base::Parse(base::kRFC3339, "2026-03-01T10:00:00Z"));
  auto act = [&](const std::string& action, const std::string& op, const std::string& reason) {
    return RunArgs({"freeze", action, "--freeze", "/mem-freeze/freeze", "--journal",
                    "/mem-freeze/journal", "--tenant", "t1", "--operator", op, "--identity",
                    "/mem-freeze/identity.json", "--reason", reason, "--json"},
                   "", mem, clock);
  };
  Ran engaged = act("engage", "alice", "incident 42");
  ASSERT_EQ(engaged.code, 0) << engaged.err;
  EXPECT_EQ(JsonText(engaged.out, "engaged_at"), "2026-03-01T10:00:00Z");
  clock.Advance(base::Duration::kHour);
  Ran lifted = act("lift", "bob", "resolved");
  ASSERT_EQ(lifted.code, 0) << lifted.err;
  EXPECT_EQ(JsonText(lifted.out, "state"), "lifted");
  EXPECT_EQ(JsonText(lifted.out, "lifted_at"), "2026-03-01T11:00:00Z");

  EXPECT_FALSE(base::fs::Lstat("/mem-freeze"));
  std::optional<std::string> file =
      mem.Contents(freeze::FileStore::PathFor("/mem-freeze/freeze", "t1"));
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("resolved"));
  auto j = journal::NewFileStoreReadOnly("/mem-freeze/journal", mem);
  ASSERT_TRUE(j) << j.error().Message();
  auto recs = (*j)->Records("t1", 0);
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].intent.action, "engage");
  EXPECT_EQ((*recs)[1].intent.action, "lift");

  Ran status = RunArgs({"freeze", "status", "--freeze", "/mem-freeze/freeze", "--tenant", "t1"}, "",
                       mem, clock);
  ASSERT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(status.out,
            "the freeze for tenant t1 was lifted by bob at 2026-03-01T11:00:00Z because "
            "resolved\n");
}

}  // namespace
}  // namespace tevu::tevuctl::freeze
