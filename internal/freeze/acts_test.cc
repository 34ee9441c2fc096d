#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"
#include "internal/base/testing/matchers.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/text/format.h"
#include "internal/flock/flock.h"
#include "internal/freeze/freeze.h"
#include "internal/freeze/internal.h"
#include "internal/freeze/test_util.h"
#include "internal/fsutil/testing/fault_file_system.h"

namespace tevu::freeze {
namespace {

using base::text::Sprintf;
using fsutil::testing::FaultFileSystem;
using fsutil::testing::Op;
using testing::At;
using ::testing::ElementsAre;
using testing::Env;
using ::testing::IsEmpty;
using testing::kBundle;
using testing::kTenant;
using testing::Read;

const base::Time kEngage1 = At("2024-05-01T10:00:00Z");
const base::Time kLift = At("2024-05-02T09:30:00Z");
const base::Time kEngage2 = At("2024-05-03T08:00:00Z");

TEST(Acts, SealEvidenceWithTheirIntentIDs) {
  Env env;
  FaultFileSystem fs;
  FileStore& st = env.Open({}, /*no_journal=*/false, fs);
  ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
  ASSERT_TRUE(st.Lift(kTenant, " op-18 ", " fixed ", kLift));
  fs.Fail(Op::kRename, "", EIO, 0, 1);
  ASSERT_FALSE(st.Engage(kTenant, "op-17", "incident 43", kEngage2));
  EXPECT_THAT(env.Evidence(),
              ElementsAre("engage tenant-7/freeze/engage/2024-05-01T10:00:00Z/",
                          "lift tenant-7/freeze/lift/2024-05-02T09:30:00Z/2024-05-02T09:30:00Z",
                          "engage tenant-7/freeze/engage/2024-05-03T08:00:00Z/2024-05-02T09:30:00Z",
                          "abort tenant-7/freeze/abort/2024-05-03T08:00:00Z/2024-05-02T09:30:00Z"));

  const std::vector<journal::AuditRecord> recs = env.Reopened();
  ASSERT_EQ(recs.size(), 4u);
  const journal::AuditRecord& e = recs[0];
  EXPECT_EQ(e.intent.tenant_id, kTenant);
  EXPECT_EQ(e.intent.actor_id, "op-17");
  EXPECT_EQ(e.intent.kind, "governance");
  EXPECT_EQ(e.intent.capability, "tevu.freeze");
  EXPECT_EQ(e.intent.tier, types::RiskTier::kR0);
  EXPECT_EQ(e.intent.requested_at, kEngage1);
  EXPECT_TRUE(e.decision.allowed);
  EXPECT_EQ(e.decision.matched_rule_id, "ADR-014/freeze");
  EXPECT_EQ(e.decision.reason,
            "operator op-17 engaged the freeze for tenant tenant-7 because incident 42");
  EXPECT_EQ(e.decision.decided_at, kEngage1);
  EXPECT_EQ(e.policy_bundle_id, kBundle);
  EXPECT_EQ(e.sealed_at, kEngage1);
  EXPECT_EQ(recs[1].intent.actor_id, "op-18");
  EXPECT_EQ(recs[1].decision.reason,
            "operator op-18 lifted the freeze for tenant tenant-7 because fixed");
  const journal::AuditRecord& abort = recs[3];
  EXPECT_EQ(abort.intent.action, "abort");
  EXPECT_EQ(abort.intent.capability, "tevu.freeze");
  EXPECT_FALSE(abort.decision.allowed);
  EXPECT_EQ(abort.decision.matched_rule_id, "ADR-014/freeze");
  // The replacement's error names the temporary file, whose name is random.
  EXPECT_THAT(abort.decision.reason,
              base::testing::FullyMatches(
                  "the engage of the freeze for tenant tenant-7 by operator op-17 was sealed but "
                  "the freeze file could not be replaced \\(freeze: replace .*/tenant-7\\.freeze\\."
                  "json: rename .*: input/output error\\), so the act did not take effect and this "
                  "record retracts it"));
  EXPECT_EQ(abort.intent.requested_at, kEngage2);
}

// Whether "store.lock" in `dir` is free: another handle can take it now.
bool LockIsFree(const std::string& dir) {
  auto f = base::fs::File::Open(base::fs::Join(dir, "store.lock"),
                                base::fs::OpenFlag::kReadWrite | base::fs::OpenFlag::kCreate, 0600);
  return f && flock::LockExclusive(*f);
}

// The entries of `dir` whose names hold ".tmp-".
std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : base::fs::ReadDir(dir).value_or(std::vector<base::fs::DirEntry>{})) {
    if (e.name.find(".tmp-") != std::string::npos) out.push_back(e.name);
  }
  return out;
}

TEST(Acts, FollowTheStateTable) {
  Env env;
  FileStore& st = env.Open();
  auto lift = st.Lift(kTenant, "op-18", "nothing to lift", kEngage1);
  ASSERT_FALSE(lift);
  EXPECT_TRUE(base::Is(lift.error(), ErrNotEngaged()));
  EXPECT_EQ(lift.error().Message(), "freeze: the fleet is not frozen: tenant tenant-7");

  ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
  auto again = st.Engage(" tenant-7", "op-19", "incident 42 again", kLift);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrAlreadyEngaged()));
  EXPECT_EQ(again.error().Message(), "freeze: the fleet is already frozen: tenant tenant-7");

  auto lifted = st.Lift(kTenant, "op-18", "fixed <ok>", kLift);
  ASSERT_TRUE(lifted) << lifted.error().Message();
  EXPECT_FALSE(lifted->Engaged());
  EXPECT_TRUE(base::Is(st.Lift(kTenant, "op-18", "twice", kEngage2).error(), ErrNotEngaged()));
  EXPECT_EQ(env.Evidence().size(), 2u);  // nothing sealed for a refused act
}

TEST(Acts, CheckOperatorAndReason) {
  struct Case {
    std::string op;
    std::string reason;
    std::string want;  // empty: accepted
  };
  const std::string bad = "freeze: invalid freeze record: ";
  const Case cases[] = {
      {"op-17", std::string(1024, 'r'), ""},
      {"op-17", "line one\nline two\tand a tab", ""},
      {"op-17", " \t ",
       bad + "reason is required: a freeze or a lift with no reason is an act "
             "nobody can explain"},
      {"op-17", " " + std::string(1025, 'r'), bad + "reason is 1025 bytes, the bound is 1024"},
      {"op-17", "line one\r\nline two", bad + "reason contains a control character"},
      {"op-17", "bell\x07", bad + "reason contains a control character"},
      {"op-17", "incident \xc3", bad + "reason is not valid UTF-8"},
      {"  ", "incident 42", bad + "operator is required"},
      {std::string(161, 'o'), "incident 42", bad + "operator is 161 bytes, the bound is 160"},
      {"op\x1b[0m", "incident 42", bad + "operator contains a control character"},
      {"op-\xfe", "incident 42", bad + "operator is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op + " / " + c.reason);
    Env env;
    auto r = env.Open().Engage(kTenant, c.op, c.reason, kEngage1);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(env.Evidence().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(Read(env.File()), "<missing>");
    EXPECT_THAT(env.Evidence(), IsEmpty());
    EXPECT_TRUE(LockIsFree(env.dir));  // taken by the act, and released
  }
}

TEST(Acts, RefuseATenantThatIsNotValidUTF8) {
  Env env;
  auto r = env.Open().Engage("tenant-\xff", "op-17", "incident 42", kEngage1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
  EXPECT_EQ(r.error().Message(), "freeze: invalid freeze record: tenant_id is not valid UTF-8");
  EXPECT_THAT(TempFiles(env.dir), IsEmpty());
  EXPECT_EQ(base::fs::ReadDir(env.dir)->size(), 2u);  // store.lock and the mark alone
}

// A lift given the time of an earlier lift would carry that lift's intent id
// and be taken for its completion; an act must come after the act it follows.
TEST(Acts, RefuseAnActNotAfterTheLastAct) {
  Env env;
  FileStore& st = env.Open();
  ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
  auto early_lift = st.Lift(kTenant, "op-18", "fixed", kEngage1);
  ASSERT_FALSE(early_lift);
  EXPECT_TRUE(base::Is(early_lift.error(), ErrInvalid()));
  EXPECT_EQ(early_lift.error().Message(),
            "freeze: invalid freeze record: the lift at 2024-05-01T10:00:00Z is not after the "
            "engage of tenant tenant-7 at 2024-05-01T10:00:00Z");
  ASSERT_TRUE(st.Lift(kTenant, "op-18", "fixed", kLift));
  EXPECT_TRUE(base::Is(st.Engage(kTenant, "op-17", "incident 43", kLift).error(), ErrInvalid()));
  EXPECT_TRUE(base::Is(st.Engage(kTenant, "op-17", "incident 43", kEngage1).error(), ErrInvalid()));
  ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 43", kEngage2));
  const std::string before = Read(env.File());

  // The replayed lift: same operator, reason and time as the first lift.
  auto replay = st.Lift(kTenant, "op-18", "fixed", kLift);
  ASSERT_FALSE(replay);
  EXPECT_TRUE(base::Is(replay.error(), ErrInvalid()));
  EXPECT_EQ(replay.error().Message(),
            "freeze: invalid freeze record: the lift at 2024-05-02T09:30:00Z is not after the "
            "engage of tenant tenant-7 at 2024-05-03T08:00:00Z");
  EXPECT_EQ(Read(env.File()), before);
  EXPECT_EQ(env.Evidence().size(), 3u);
  auto cur = st.Get(kTenant);
  ASSERT_TRUE(cur && cur->has_value());
  EXPECT_TRUE((*cur)->Engaged());
}

TEST(Acts, AreUnrecordedWithoutAJournalOrABundleID) {
  Env env;
  FileStore& none = env.Open({}, /*no_journal=*/true);
  auto r = none.Engage(kTenant, "op-17", "incident 42", kEngage1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnrecorded()));
  EXPECT_EQ(r.error().Message(),
            "freeze: the freeze act was not recorded: a journal is required: a freeze that is not "
            "sealed is a freeze nobody can date");
  // The input and state checks come first.
  EXPECT_TRUE(base::Is(none.Lift(kTenant, "op-17", "r", kEngage1).error(), ErrNotEngaged()));
  EXPECT_TRUE(none.Get(kTenant));

  FileStore& unbundled = env.Open({.journal = &env.forward, .bundle_id = " \t"});
  auto u = unbundled.Engage(kTenant, "op-17", "incident 42", kEngage1);
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrUnrecorded()));
  EXPECT_EQ(u.error().Message(),
            "freeze: the freeze act was not recorded: a policy bundle id is required; an evidence "
            "record without one cannot be replayed");
  EXPECT_EQ(Read(env.File()), "<missing>");
  EXPECT_THAT(env.Evidence(), IsEmpty());
}

TEST(Acts, ReplacementFaultAtEachHook) {
  struct Case {
    std::string name;
    Op op;
    bool on_dir;  // the fault names the store directory, else any path
    int skip;
    std::string want;  // the message's start; "DIR" and "FILE" stand for the paths
    bool in_force;
  };
  const Case cases[] = {
      // The first open is the read of the current record.
      {"create", Op::kOpen, false, 1, "freeze: create temporary freeze file: open DIR/.tenant-7",
       false},
      {"write", Op::kWrite, false, 0, "freeze: write DIR/.tenant-7.freeze.json.tmp-", false},
      {"flush", Op::kSync, false, 0, "freeze: flush DIR/.tenant-7.freeze.json.tmp-", false},
      {"close", Op::kClose, false, 0, "freeze: close DIR/.tenant-7.freeze.json.tmp-", false},
      {"rename", Op::kRename, false, 0, "freeze: replace FILE: rename DIR/.tenant-7", false},
      {"directory flush", Op::kSync, true, 0,
       "freeze: the freeze act is in force; only its durability flush failed: FILE was replaced, "
       "only the directory flush failed: fsutil: flush directory DIR: sync DIR: input/output error",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    FaultFileSystem fs;
    FileStore& st = env.Open({}, /*no_journal=*/false, fs);
    ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
    const std::string before = Read(env.File());

    fs.Fail(c.op, c.on_dir ? env.dir : "", EIO, c.skip, c.op == Op::kClose ? -1 : 1);
    auto r = st.Lift(kTenant, "op-18", "fixed <ok>", kLift);
    ASSERT_FALSE(r);
    std::string want = c.want;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"FILE", env.File()}, {"DIR", env.dir}}) {
      for (size_t at = want.find(from); at != std::string::npos; at = want.find(from, at)) {
        want.replace(at, from.size(), to);
        at += to.size();
      }
    }
    EXPECT_EQ(r.error().Message().substr(0, want.size()), want);
    EXPECT_THAT(TempFiles(env.dir), IsEmpty());
    fs.Reset();

    if (c.in_force) {
      EXPECT_TRUE(base::Is(r.error(), ErrStateInForce()));
      EXPECT_EQ(Read(env.File()), Read(testing::Testdata("lifted.freeze.json")));
      EXPECT_THAT(env.Evidence(), ElementsAre("engage tenant-7/freeze/engage/2024-05-01T10:00:00Z/",
                                              "lift tenant-7/freeze/lift/2024-05-02T09:30:00Z/"
                                              "2024-05-02T09:30:00Z"));
      continue;
    }
    EXPECT_FALSE(base::Is(r.error(), ErrStateInForce()));
    EXPECT_EQ(Read(env.File()), before);
    EXPECT_THAT(env.Evidence(),
                ElementsAre("engage tenant-7/freeze/engage/2024-05-01T10:00:00Z/",
                            "lift tenant-7/freeze/lift/2024-05-02T09:30:00Z/2024-05-02T09:30:00Z",
                            "abort tenant-7/freeze/abort/2024-05-02T09:30:00Z/"
                            "2024-05-02T09:30:00Z"));

    auto retry = st.Lift(kTenant, "op-18", "fixed <ok>", kLift);
    ASSERT_FALSE(retry);
    EXPECT_TRUE(base::Is(retry.error(), ErrUnrecorded()));
    EXPECT_EQ(retry.error().Message(),
              "freeze: the freeze act was not recorded: the lift of freeze for tenant tenant-7 at "
              "2024-05-02T09:30:00Z was sealed and then aborted; retry with a fresh timestamp so "
              "the new act is recorded as itself");
    EXPECT_EQ(Read(env.File()), before);

    const base::Time fresh = kLift.Add(base::Duration::kSecond);
    auto again = st.Lift(kTenant, "op-18", "fixed <ok>", fresh);
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(again->lifted_at, fresh);
    const auto recs = env.Reopened();
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[3].intent.intent_id,
              "tenant-7/freeze/lift/2024-05-02T09:30:01Z/2024-05-02T09:30:01Z");
  }
}

TEST(Acts, AbortThatCannotBeSealedIsJoinedToTheReplacementError) {
  Env env;
  FaultFileSystem fs;
  FileStore& st = env.Open({}, /*no_journal=*/false, fs);
  ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
  const std::string before = Read(env.File());
  fs.Fail(Op::kRename, "", EIO);
  env.forward.records_allowed = 1;  // the evidence, not its retraction
  auto r = st.Lift(kTenant, "op-18", "fixed <ok>", kLift);
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  const size_t nl = msg.find('\n');
  ASSERT_NE(nl, std::string::npos) << msg;
  const std::string replace = "freeze: replace " + env.File() + ":";
  EXPECT_EQ(msg.substr(0, replace.size()), replace);
  EXPECT_EQ(msg.substr(nl + 1),
            "freeze: seal the abort record for the lift of tenant tenant-7: journal: disk quota "
            "exceeded");
  EXPECT_EQ(Read(env.File()), before);
  EXPECT_EQ(env.Evidence().size(), 2u);  // the engage and the lift's evidence only
}

TEST(Acts, JournalHeadFailureIsUnrecordedAndTheRepeatCompletes) {
  Env env;
  FaultFileSystem jfs;
  env.OpenJournal(jfs);
  FileStore& st = env.Open();
  ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
  const std::string before = Read(env.File());
  jfs.Fail(Op::kRename, "", EIO);  // every head replacement of the journal from now on
  auto r = st.Lift(kTenant, "op-18", "fixed <ok>", kLift);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrUnrecorded()));
  EXPECT_NE(r.error().Message().find("is durable but its head commitment is not"),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(Read(env.File()), before);

  env.OpenJournal();  // the writable open repairs the head
  EXPECT_EQ(env.Evidence().size(), 2u);

  auto repeat = st.Lift(kTenant, "op-18", "fixed <ok>", kLift);
  ASSERT_TRUE(repeat) << repeat.error().Message();
  EXPECT_EQ(Read(env.File()), Read(testing::Testdata("lifted.freeze.json")));
  EXPECT_THAT(env.Evidence(),
              ElementsAre("engage tenant-7/freeze/engage/2024-05-01T10:00:00Z/",
                          "lift tenant-7/freeze/lift/2024-05-02T09:30:00Z/2024-05-02T09:30:00Z"));

  // The same time with another reason is another act, on a freeze now lifted.
  auto other = st.Lift(kTenant, "op-18", "fixed again", kLift);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), ErrNotEngaged())) << other.error().Message();
  EXPECT_EQ(Read(env.File()), Read(testing::Testdata("lifted.freeze.json")));
  EXPECT_EQ(env.Evidence().size(), 2u);
}

// A lift sealed while its file was never replaced (the replacement and its
// retraction both failed, as a writer stopped between the seal and the
// rename leaves it) is put right by the next act of the tenant: completed
// from its evidence while it still follows from the file, retracted once it
// does not; the act asked for then runs on the settled file, and a rerun of
// the completed act at another time answers it without a second record.
TEST(Acts, NextActSettlesASealedActTheFileDoesNotHold) {
  const std::string lift_id = "tenant-7/freeze/lift/2024-05-02T09:30:00Z/2024-05-02T09:30:00Z";
  const base::Time later = kLift.Add(base::Duration::kHour);
  const base::Time drill_over = At("2024-04-02T10:00:00Z");
  // A record no act in the journal made, on which the sealed acts do not
  // follow.
  const Record foreign{
      kTenant, StateNames::kLifted, "op-99",     At("2024-04-01T10:00:00Z"), "drill",
      "op-99", drill_over,          "drill over"};
  enum class File { kKept, kGone, kForeign };
  struct Case {
    std::string name;
    File file;
    bool engage;
    std::string op, reason;
    std::vector<std::string> want;  // the actions sealed after the lift's evidence
    std::string want_file;          // testdata name, or "" for the answer's own
    std::string want_error;         // the act's refusal, or ""
    base::Time want_lifted;         // the lift time of the answer's record
  };
  const Case cases[] = {
      {"rerun at another time",
       File::kKept,
       false,
       "op-18",
       "fixed <ok>",
       {},
       "lifted.freeze.json",
       "",
       kLift},
      {"rerun by another operator",
       File::kKept,
       false,
       "op-19",
       "fixed <ok>",
       {},
       "lifted.freeze.json",
       "freeze: the fleet is not frozen: tenant tenant-7",
       kLift},
      {"another act", File::kKept, true, "op-17", "incident 43", {"engage"}, "", "", kLift},
      // The journal alone says what its acts made: the engage and the lift
      // are stored again before the act goes on.
      {"file gone", File::kGone, true, "op-17", "incident 43", {"engage"}, "", "", kLift},
      {"file replaced",
       File::kForeign,
       true,
       "op-17",
       "incident 43",
       {"abort", "engage"},
       "",
       "",
       drill_over},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    FaultFileSystem fs;
    FileStore& st = env.Open({}, /*no_journal=*/false, fs);
    ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
    fs.Fail(Op::kRename, "", EIO, 0, 1);
    env.forward.records_allowed = 1;  // the evidence, not its retraction
    ASSERT_FALSE(st.Lift(kTenant, "op-18", "fixed <ok>", kLift));
    env.forward.records_allowed = -1;
    // Every reader sees the lift the journal sealed; the file still holds
    // the engage.
    auto seen = st.Read(kTenant);
    ASSERT_TRUE(seen) << seen.error().Message();
    EXPECT_TRUE(seen->stored->Engaged());
    EXPECT_FALSE(seen->record->Engaged());
    EXPECT_EQ(seen->behind->intent_id, lift_id);
    EXPECT_FALSE((*st.Get(kTenant))->Engaged());
    if (c.file == File::kGone) {
      ASSERT_TRUE(base::fs::Remove(env.File()));
    } else if (c.file == File::kForeign) {
      auto bytes = internal_freeze::EncodeFile(foreign);
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(base::fs::WriteFile(env.File(), *bytes, 0600));
    }

    auto r = c.engage ? st.Engage(kTenant, c.op, c.reason, later)
                      : st.Lift(kTenant, c.op, c.reason, later);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want_error);
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->lifted_at, c.want_lifted);
    }
    if (!c.want_file.empty()) {
      EXPECT_EQ(Read(env.File()), Read(testing::Testdata(c.want_file)));
    } else {
      ASSERT_TRUE(r);
      EXPECT_TRUE(r->Engaged());
      EXPECT_EQ(r->engaged_at, later);
    }
    const std::vector<journal::AuditRecord> recs = env.Reopened();
    ASSERT_EQ(recs.size(), 2 + c.want.size());
    EXPECT_EQ(recs[1].intent.intent_id, lift_id);
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_EQ(recs[2 + i].intent.action, c.want[i]);
    if (c.file == File::kForeign) {
      const journal::AuditRecord& abort = recs[2];
      EXPECT_EQ(abort.intent.intent_id,
                "tenant-7/freeze/abort/2024-05-02T09:30:00Z/2024-05-02T09:30:00Z");
      EXPECT_EQ(abort.intent.actor_id, "op-18");
      EXPECT_FALSE(abort.decision.allowed);
      EXPECT_EQ(abort.decision.reason,
                "the lift of the freeze for tenant tenant-7 by operator op-18 was sealed but the "
                "freeze file could not be replaced (its writer stopped before replacing it, and "
                "the file no longer holds the state the act was made on), so the act did not "
                "take effect and this record retracts it");
    }
    // Settled once: the next act finds nothing left to put right.
    auto again = st.Read(kTenant);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->behind.has_value());
    const std::string settled = Read(env.File());
    auto refused = st.Lift(kTenant, "op-18", "", later.Add(base::Duration::kHour));
    ASSERT_FALSE(refused);
    EXPECT_EQ(Read(env.File()), settled);
    EXPECT_EQ(env.Reopened().size(), 2 + c.want.size());
  }
}

// A store that cannot be shown to be the one the tenant's last act was
// sealed against settles nothing of it: the act stays as the journal holds
// it (neither completed nor retracted) and is reported, and the act asked
// for is judged on this store as it stands. Evidence sealed against the
// other store is never taken for an act's own here.
TEST(Acts, AnotherStoreLeavesTheSealedActAndJudgesTheActOnItself) {
  const std::string lift_id = "tenant-7/freeze/lift/2024-05-02T09:30:00Z/2024-05-02T09:30:00Z";
  Env env;
  FaultFileSystem fs;
  FileStore& first = env.Open({}, /*no_journal=*/false, fs);
  ASSERT_TRUE(first.Engage(kTenant, "op-17", "incident 42", kEngage1));
  fs.Fail(Op::kRename, "", EIO, 0, 1);
  env.forward.records_allowed = 1;  // the lift's evidence, not its retraction
  ASSERT_FALSE(first.Lift(kTenant, "op-18", "fixed", kLift));
  env.forward.records_allowed = -1;
  const std::string first_file = Read(env.File());

  std::vector<std::string> told;
  Options other{.dir = env.tmp.Join("other"),
                .unproven = [&](const base::Error& e) { told.push_back(e.Message()); }};
  FileStore& st = env.Open(other);
  auto lift = st.Lift(kTenant, "op-18", "fixed", kLift);
  ASSERT_FALSE(lift);
  EXPECT_EQ(lift.error().Message(), "freeze: the fleet is not frozen: tenant tenant-7");
  auto same_time = st.Engage(kTenant, "op-17", "incident 42", kEngage1);
  ASSERT_FALSE(same_time);
  EXPECT_TRUE(base::Is(same_time.error(), ErrUnrecorded())) << same_time.error().Message();
  EXPECT_FALSE((*st.Get(kTenant)).has_value());

  const base::Time later = kLift.Add(base::Duration::kHour);
  auto engaged = st.Engage(kTenant, "op-19", "incident 43", later);
  ASSERT_TRUE(engaged) << engaged.error().Message();
  EXPECT_TRUE((*st.Get(kTenant))->Engaged());
  ASSERT_EQ(told.size(), 3u);
  const std::string head =
      "freeze: the freeze store cannot be shown to be the one the journal's act was sealed "
      "against: the last lift of tenant tenant-7 (" +
      lift_id + ") was sealed against freeze store " +
      Read(base::fs::Join(env.dir, kStoreIDFile)).substr(0, 32) + " at " + env.dir +
      ", and this store ";
  const std::string left = "; it is left as sealed, and nothing is reconciled against it; this ";
  const std::string alone = " is made in the freeze store at " + env.tmp.Join("other") + " alone: ";
  const std::string not_frozen =
      "a fleet that reads the store at " + env.dir + " is not frozen by it";
  EXPECT_EQ(told[0], head + "has no id yet" + left + "lift" + alone + "a freeze in the store at " +
                         env.dir + " is not lifted by it");
  // The refused engage went as far as taking the store's id.
  const std::string here = Read(base::fs::Join(env.tmp.Join("other"), kStoreIDFile)).substr(0, 32);
  EXPECT_EQ(told[1], head + "has no id yet" + left + "engage" + alone + not_frozen);
  EXPECT_EQ(told[2], head + "is store " + here + left + "engage" + alone + not_frozen);
  const std::vector<journal::AuditRecord> recs = env.Reopened();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[1].intent.intent_id, lift_id);
  EXPECT_EQ(recs[1].intent.resource_id, env.dir);
  EXPECT_EQ(recs[2].intent.action, "engage");
  EXPECT_EQ(recs[2].intent.actor_id, "op-19");
  EXPECT_EQ(recs[2].intent.resource_id, env.tmp.Join("other"));
  // A reader of either store is told where the last act was sealed.
  auto reading = st.Read(kTenant);
  ASSERT_TRUE(reading);
  EXPECT_FALSE(reading->elsewhere.has_value());
  auto first_reading = env.Open().Read(kTenant);
  ASSERT_TRUE(first_reading);
  ASSERT_TRUE(first_reading->elsewhere.has_value());
  EXPECT_EQ(first_reading->elsewhere->path, env.tmp.Join("other"));
  EXPECT_EQ(first_reading->elsewhere->store_id, here);
  // The first store's own sealed lift is still behind its file: its reader
  // reads the lift, which its next act stores.
  EXPECT_FALSE(first_reading->record->Engaged());
  EXPECT_EQ(first_reading->behind->intent_id, lift_id);
  EXPECT_EQ(Read(env.File()), first_file);
}

// A lift whose evidence line could not be flushed is refused and the freeze
// stays; the journal takes the line back before it reports, so no later open
// finds evidence of a lift that never happened. Either disk fault, either way.
TEST(Acts, JournalFlushFailureIsRefusedAndLeavesNoEvidence) {
  for (int errnum : {EIO, ENOSPC}) {
    SCOPED_TRACE(errnum);
    Env env;
    FaultFileSystem jfs;
    env.OpenJournal(jfs);
    FileStore& st = env.Open();
    ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
    const std::string before = Read(env.File());
    jfs.Fail(Op::kSync, journal::RecordPath(env.journal_dir, kTenant), errnum, 0, 1);
    auto r = st.Lift(kTenant, "op-18", "fixed <ok>", kLift);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUnrecorded())) << r.error().Message();
    EXPECT_EQ(Read(env.File()), before);
    EXPECT_TRUE((*st.Get(kTenant))->Engaged());

    env.OpenJournal();  // a writable open, which adopts whole lines behind a head
    EXPECT_THAT(env.Evidence(), ElementsAre("engage tenant-7/freeze/engage/2024-05-01T10:00:00Z/"));
    auto repeat = st.Lift(kTenant, "op-18", "fixed <ok>", kLift);
    ASSERT_TRUE(repeat) << repeat.error().Message();
    EXPECT_EQ(env.Evidence().size(), 2u);
  }
}

TEST(Acts, ChangeAtRevisionComparesAndActs) {
  Env env;
  FileStore& st = env.Open();
  auto first = st.ChangeAtRevision(kTenant, "op-17", "incident 42", kEngage1, true, "");
  ASSERT_TRUE(first) << first.error().Message();
  const std::string seen = Revision(*first);
  EXPECT_EQ(Revision(*st.Get(kTenant)), seen);

  auto empty = st.ChangeAtRevision(kTenant, "op-18", "fixed", kLift, false, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "freeze: the current state changed; reload before acting");
  EXPECT_TRUE(base::Is(empty.error(), ErrRevisionConflict()));

  ASSERT_TRUE(st.ChangeAtRevision(kTenant, "op-18", "fixed", kLift, false, seen));
  // A second operator acting on the state read before the lift.
  auto stale = st.ChangeAtRevision(kTenant, "op-19", "", kEngage2, true, seen);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(base::Is(stale.error(), ErrRevisionConflict()));  // before the empty reason
  EXPECT_EQ(env.Evidence().size(), 2u);
}

TEST(Acts, TwoOperatorsOnOneRevisionOneSucceeds) {
  Env env;
  FileStore& st = env.Open();
  ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
  const std::string seen = Revision(*st.Get(kTenant));
  std::atomic<int> ok{0}, conflict{0};
  std::vector<std::thread> ops;
  for (int i = 0; i < 2; ++i) {
    ops.emplace_back([&, i] {
      auto r = st.ChangeAtRevision(kTenant, "op-" + std::to_string(20 + i), "fixed",
                                   kLift.Add(base::Duration::kSecond * i), false, seen);
      if (r) {
        ++ok;
      } else if (base::Is(r.error(), ErrRevisionConflict())) {
        ++conflict;
      }
    });
  }
  for (auto& t : ops) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(conflict.load(), 1);
  EXPECT_EQ(env.Evidence().size(), 2u);
}

// Takes the lock file `args[0]`, reports "locked" and holds it until killed.
TEVU_CHILD_ROLE(HoldStoreLock) {
  auto f = base::fs::File::Open(args[0],
                                base::fs::OpenFlag::kReadWrite | base::fs::OpenFlag::kCreate, 0600);
  if (!f || !flock::LockExclusive(*f)) return 1;
  base::testing::ReportProgress("locked");
  base::testing::WaitToBeKilled();
}

TEST(Acts, AnotherProcessHoldingTheLockRefusesActsNotReads) {
  Env env;
  FileStore& st = env.Open();
  ASSERT_TRUE(st.Engage(kTenant, "op-17", "incident 42", kEngage1));
  const std::string lock_path = base::fs::Join(env.dir, "store.lock");
  base::testing::ProgressPipe holder("HoldStoreLock", {lock_path});
  ASSERT_TRUE(holder.Await("locked"));

  auto r = st.Lift(kTenant, "op-18", "fixed", kLift);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            Sprintf("freeze: store directory %s is already open by another writer", env.dir));
  auto got = st.Get(kTenant);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->has_value() && (*got)->Engaged());

  holder.Kill();
  (void)holder.Wait();
  EXPECT_EQ(env.Evidence().size(), 1u);
  EXPECT_TRUE(st.Lift(kTenant, "op-18", "fixed", kLift));
}

TEST(Acts, TimesAreUTCAndZeroMeansTheClock) {
  Env env;
  base::FakeClock clock(At("2024-05-02T11:30:00+02:00"));
  FileStore& st = env.Open({.clock = &clock});
  auto e = st.Engage(kTenant, "op-17", "incident 42", At("2024-05-01T12:00:00+02:00"));
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->engaged_at.Offset(), 0);
  EXPECT_EQ(e->engaged_at, kEngage1);
  auto l = st.Lift(kTenant, "op-18", "fixed <ok>", base::Time());
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->lifted_at, kLift);
  EXPECT_EQ(Read(env.File()), Read(testing::Testdata("lifted.freeze.json")));
  EXPECT_THAT(env.Evidence(),
              ElementsAre("engage tenant-7/freeze/engage/2024-05-01T10:00:00Z/",
                          "lift tenant-7/freeze/lift/2024-05-02T09:30:00Z/2024-05-02T09:30:00Z"));
}

}  // namespace
}  // namespace tevu::freeze
