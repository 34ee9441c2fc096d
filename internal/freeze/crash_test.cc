// An act killed between any two of its file operations, the journal's
// included, leaves a state that the next open serves: the freeze file is the
// old record or the new one, never the new one without its evidence, and
// repeating the act completes it with exactly one evidence record.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "internal/base/testing/child_role.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/freeze/freeze.h"
#include "internal/freeze/test_util.h"
#include "internal/fsutil/testing/kill_file_system.h"

namespace tevu::freeze {
namespace {

using testing::At;
using testing::Env;
using testing::kTenant;

// Ends the process (exit 0) at the `kill_at`-th call (counting from 0) of
// any kind, the reads, stats, listings and the lock included. A write of the freeze file is cut in
// half first, as a kill in the middle of it would leave it; the journal's lines here are shorter
// than a page and land whole.
fsutil::testing::KillOptions KillAt(int kill_at) {
  return {.at = kill_at + 1,
          .exit_code = 0,
          .counted = fsutil::testing::EveryOp(),
          .tear = fsutil::testing::Tear::kHalf,
          .tear_only_in = ".freeze.json"};
}

const base::Time kLifted = At("2024-05-02T09:30:00Z");

// Lifts the freeze of the store in `args[1]` (journal in `args[0]`) with the
// reason `args[2]`, its process ended at file-system call `args[3]`: exits 0
// when the kill came, 1 when the act completed before it, 2 when the stores
// would not open, 3 when the act failed by itself.
TEVU_CHILD_ROLE(LiftKilledAt) {
  fsutil::testing::KillFileSystem fs(KillAt(std::stoi(args[3])));
  auto j = journal::NewFileStore(args[0], fs);
  if (!j) return 2;
  auto st = NewFileStore({.dir = args[1], .journal = j->get(), .bundle_id = testing::kBundle}, fs);
  if (!st) return 2;
  auto r = (*st)->Lift(kTenant, "op-18", args[2], kLifted);
  return r ? 1 : 3;
}

TEST(Crash, KilledActLeavesOldOrEvidencedNewStateAndRepeatCompletes) {
  const base::Time engaged = At("2024-05-01T10:00:00Z");
  const base::Time lifted = kLifted;
  // A reason at the bound, so that the journal's line and the freeze file
  // are each written in more than one piece of a page.
  const std::string reason = "fixed: " + std::string(kMaxReasonBytes - 7, 'r');
  bool completed = false;
  int old_kept = 0, new_in_place = 0;
  for (int kill_at = 0; !completed && kill_at < 200; ++kill_at) {
    SCOPED_TRACE(kill_at);
    Env env;
    ASSERT_TRUE(env.Open().Engage(kTenant, "op-17", "incident 42", engaged));
    const std::string before = testing::Read(env.File());
    (void)env.journal->Close();
    env.journal.reset();

    const int code = base::testing::RunChildRole(
        "LiftKilledAt", {env.journal_dir, env.dir, reason, std::to_string(kill_at)});
    ASSERT_GE(code, 0) << "the child did not exit by itself";
    ASSERT_NE(code, 2) << "the child could not open its stores";
    ASSERT_NE(code, 3) << "the act failed without a kill";
    completed = code == 1;

    env.OpenJournal();
    ASSERT_TRUE(env.journal);
    FileStore& st = env.Open();
    auto cur = st.Get(kTenant);
    ASSERT_TRUE(cur) << cur.error().Message();
    ASSERT_TRUE(cur->has_value());
    const std::string lift_id = "tenant-7/freeze/lift/2024-05-02T09:30:00Z/2024-05-02T09:30:00Z";
    if (!(*cur)->Engaged()) {
      // The new record is in place: its evidence must be sealed.
      ++new_in_place;
      EXPECT_TRUE(env.journal->ByIntent(lift_id).second);
    } else {
      ++old_kept;
      EXPECT_EQ(testing::Read(env.File()), before);
      auto again = st.Lift(kTenant, "op-18", reason, lifted);
      ASSERT_TRUE(again) << again.error().Message();
    }
    auto recs = env.Reopened();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[1].intent.intent_id, lift_id);
  }
  EXPECT_TRUE(completed);
  // Kills landed both before and after the file's rename.
  EXPECT_GT(old_kept, 0);
  EXPECT_GT(new_in_place, 0);
}

// Engages the freeze of the store in `args[1]` (journal in `args[0]`) with
// the reason `args[2]`, every file operation counted by one file system
// that, at call `args[3]` (from 0, reads and the lock included), reports
// "kill" and waits to be killed, a write cut in half first: exits 0 when the
// act completed before it, 2 when the stores would not open, 3 when the act
// failed by itself.
TEVU_CHILD_ROLE(EngageStoppedAt) {
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[3]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .counted = fsutil::testing::EveryOp(),
                                      .tear = fsutil::testing::Tear::kHalf});
  auto j = journal::NewFileStore(args[0], fs);
  if (!j) return 2;
  auto st = NewFileStore({.dir = args[1], .journal = j->get(), .bundle_id = testing::kBundle}, fs);
  if (!st) return 2;
  auto r = (*st)->Engage(kTenant, "op-17", args[2], At("2024-05-01T10:00:00Z"));
  return r ? 0 : 3;
}

// An engage killed between any two of its steps (the journal's append, its
// head, the freeze file's temporary file, its rename) and then run again an
// hour later, as an operator reruns it without a fixed time: the file ends
// engaged under exactly one sealed engage that no record retracts, the one
// whose time it holds.
TEST(Crash, RerunOfAKilledEngageSealsItOnce) {
  // Escaped as \u003c in both the journal's line and the freeze file, so
  // that each is longer than a page.
  const std::string reason = "incident <" + std::string(kMaxReasonBytes - 11, '<') + ">";
  bool completed = false;
  int kills = 0, completed_from_evidence = 0;
  for (int kill_at = 0; !completed && kill_at < 300; ++kill_at) {
    SCOPED_TRACE(kill_at);
    Env env;
    (void)env.journal->Close();
    env.journal.reset();
    base::testing::ProgressPipe child("EngageStoppedAt",
                                      {env.journal_dir, env.dir, reason, std::to_string(kill_at)});
    if (child.Await("kill")) {
      child.Kill();
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_TRUE(exit.killed) << "the act ended by itself: " << exit.exit_code;
      ++kills;
    } else {
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_EQ(exit.exit_code, 0) << "the act failed without a kill";
      completed = true;
    }

    env.OpenJournal();
    ASSERT_TRUE(env.journal);
    FileStore& st = env.Open();
    const bool sealed_before = !env.Reopened().empty();
    auto before = st.Read(kTenant);
    ASSERT_TRUE(before) << before.error().Message();
    const bool stored_before = before->stored.has_value();
    // Every reader sees the freeze the journal sealed, stored or not.
    EXPECT_EQ(before->record.has_value() && before->record->Engaged(), sealed_before);
    auto rerun = st.Engage(kTenant, "op-17", reason, At("2024-05-01T11:00:00Z"));
    if (stored_before) {
      // The act took effect before the kill (or completed): the freeze is on.
      ASSERT_FALSE(rerun);
      EXPECT_TRUE(base::Is(rerun.error(), ErrAlreadyEngaged()));
    } else {
      ASSERT_TRUE(rerun) << rerun.error().Message();
    }
    if (sealed_before && !stored_before) ++completed_from_evidence;

    std::vector<journal::AuditRecord> engages;
    std::set<std::string> aborted;
    for (const journal::AuditRecord& r : env.Reopened()) {
      if (r.intent.action == "abort") aborted.insert(r.intent.intent_id.str());
    }
    for (const journal::AuditRecord& r : env.Reopened()) {
      std::string abort_id = r.intent.intent_id.str();
      abort_id.replace(abort_id.find("/engage/"), 8, "/abort/");
      if (r.intent.action == "engage" && !aborted.contains(abort_id)) engages.push_back(r);
    }
    ASSERT_EQ(engages.size(), 1u);
    auto cur = st.Get(kTenant);
    ASSERT_TRUE(cur && cur->has_value());
    EXPECT_TRUE((*cur)->Engaged());
    EXPECT_EQ((*cur)->engaged_at, engages[0].intent.requested_at);
    EXPECT_EQ((*cur)->engage_reason, reason);
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(kills, 10);
  // Kills landed between the seal and the rename.
  EXPECT_GT(completed_from_evidence, 0);
}

}  // namespace
}  // namespace tevu::freeze
