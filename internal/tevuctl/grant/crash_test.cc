// `grant request` and `grant revoke` stopped between any two file
// operations of their stores (the approval register, the journal, the access
// register): the next writer of the access register retracts, once, a
// creation that was sealed and never stored, and completes a revocation that
// was sealed and never stored. `grant approve` of a work-bound request
// stopped after its decision: only a writer that reads the work completes
// it, and the approver's rerun answers it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/json/parse.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/kill_file_system.h"
#include "internal/journal/journal.h"
#include "internal/tevuctl/grant/grant.h"
#include "internal/tevuctl/testing/run.h"
#include "internal/work/file_store.h"

namespace tevu::tevuctl::grant {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Ran;
using testing::RunArgs;
using ::testing::StartsWith;

// Escaped as \u003c in the register's line, so that the line is written in
// more than one page.
const std::string& LongJustification() {
  static const std::string text = "needed for <" + std::string(2000, '<') + ">";
  return text;
}

std::vector<std::string> RequestArgs(const std::string& dir) {
  return {"grant",           "request",
          "--access",        dir + "/access",
          "--approvals",     dir + "/approvals",
          "--journal",       dir + "/journal",
          "--tenant",        "t1",
          "--actor",         "a1",
          "--capability",    "crm",
          "--actions",       "read",
          "--ttl",           "1h",
          "--work",          "w1",
          "--justification", LongJustification(),
          "--json"};
}

// Raises a request in the stores under `args[0]`, every file operation of
// the command counted by one file system that, at call `args[1]` (from
// 0), reports "kill" and waits to be killed, a write cut in half first: exits
// 0 when the request completed before it, 3 when it failed by itself.
TEVU_CHILD_ROLE(GrantRequestKilledAt) {
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[1]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  Ran r = RunArgs(RequestArgs(args[0]), "", fs);
  return r.code == 0 ? 0 : 3;
}

// The request id a --json request printed.
std::string RequestID(const Ran& r) {
  base::Result<base::json::Value> doc = base::json::ParseOne(r.out);
  if (!doc) return "";
  for (const auto& [k, v] : doc->object()) {
    if (k == "request_id") return v.string_value();
  }
  return "";
}

// The access events sealed for each request of tenant t1, in journal order.
std::map<std::string, std::vector<std::string>> SealedEvents(const std::string& journal_dir) {
  std::map<std::string, std::vector<std::string>> out;
  auto j = journal::NewFileStoreReadOnly(journal_dir, fsutil::RealFileSystem());
  EXPECT_TRUE(j) << j.error().Message();
  if (!j) return out;
  auto recs = (*j)->Records("t1", 0);
  EXPECT_TRUE(recs);
  if (!recs) return out;
  for (const journal::AuditRecord& rec : *recs) {
    std::string id = rec.intent.intent_id.str();
    if (rec.decision.matched_rule_id != "ADR-010/access-request") continue;
    id = id.substr(3);  // "t1/"
    const size_t slash = id.find('/');
    out[id.substr(0, slash)].push_back(id.substr(slash + 1));
  }
  return out;
}

// The request ids the access register holds for t1.
std::vector<std::string> Stored(const std::string& dir) {
  std::vector<std::string> out;
  auto rows = access::ReadStored(dir + "/access", "t1");
  if (!rows) return out;
  for (const access::StoredRequest& r : *rows) out.push_back(r.request_id);
  return out;
}

TEST(GrantCrash, SealedCreationNeverStoredIsRetractedOnceByTheNextWriter) {
  bool completed = false;
  int kills = 0, retracted = 0;
  for (int kill_at = 0; !completed && kill_at < 400; ++kill_at) {
    SCOPED_TRACE(kill_at);
    base::testing::TempDir run;
    base::testing::ProgressPipe child("GrantRequestKilledAt",
                                      {run.path(), std::to_string(kill_at)});
    if (child.Await("kill")) {
      child.Kill();
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_TRUE(exit.killed) << "the request ended by itself: " << exit.exit_code;
      ++kills;
    } else {
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_EQ(exit.exit_code, 0) << "the request failed without a kill";
      completed = true;
    }

    // Two more requests: the first is the next writer, the second finds
    // nothing left to put right.
    Ran next = RunArgs(RequestArgs(run.path()));
    ASSERT_EQ(next.code, 0) << next.err;
    Ran after = RunArgs(RequestArgs(run.path()));
    ASSERT_EQ(after.code, 0) << after.err;
    EXPECT_THAT(after.err, ::testing::Not(HasSubstr("retracted")));

    const std::vector<std::string> stored = Stored(run.path());
    for (const auto& [id, events] : SealedEvents(run.path() + "/journal")) {
      SCOPED_TRACE(id);
      ASSERT_FALSE(events.empty());
      EXPECT_EQ(events.front(), "created");
      const bool held = std::find(stored.begin(), stored.end(), id) != stored.end();
      if (held) {
        EXPECT_EQ(events, std::vector<std::string>{"created"});
      } else {
        EXPECT_EQ(events, (std::vector<std::string>{"created", "aborted"}));
        EXPECT_THAT(next.err, HasSubstr("access request \"" + id +
                                        "\" was sealed as created but never stored, so it was "
                                        "never created; its creation is retracted in the "
                                        "journal"));
        ++retracted;
      }
    }
    EXPECT_EQ(std::count(stored.begin(), stored.end(), RequestID(next)), 1);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), RequestID(after)), 1);
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(kills, 10);
  // Kills landed between the seal and the register's line.
  EXPECT_GT(retracted, 0);
}

// A creation sealed while its line failed to append reads as a kill there
// leaves it; the decision verbs retract it before they look the request up,
// and then do not find it.
TEST(GrantCrash, FailedCreationIsRetractedByApproveWhichThenFindsNoRequest) {
  base::testing::TempDir run;
  ASSERT_TRUE(base::fs::WriteFile(run.Join("identity.json"), R"({
  "version": 1, "tenant_id": "t1",
  "actors": [{"actor_id": "alice", "kind": "human", "active": true}]
})",
                                  0600));
  fsutil::testing::FaultFileSystem fs;
  fs.Fail(fsutil::testing::Op::kWrite, run.Join("access/access.jsonl"), EIO);
  Ran failed = RunArgs(RequestArgs(run.path()), "", fs);
  ASSERT_EQ(failed.code, 1);
  std::map<std::string, std::vector<std::string>> sealed = SealedEvents(run.Join("journal"));
  ASSERT_EQ(sealed.size(), 1u);
  const std::string orphan = sealed.begin()->first;
  EXPECT_EQ(sealed[orphan], std::vector<std::string>{"created"});

  Ran approve = RunArgs({"grant", "approve", "--access", run.Join("access"), "--approvals",
                         run.Join("approvals"), "--journal", run.Join("journal"), "--tenant", "t1",
                         "--request", orphan, "--operator", "alice", "--identity",
                         run.Join("identity.json")});
  EXPECT_EQ(approve.code, 1);
  EXPECT_THAT(approve.err, HasSubstr("tevuctl grant approve: access request \"" + orphan +
                                     "\" was sealed as created but never stored"));
  EXPECT_THAT(approve.err,
              EndsWith("tevuctl grant approve: access request " + orphan +
                       " was sealed as created, and its ending is sealed since: no register holds "
                       "it, so nothing decides or revokes it; an approval of it still pending is "
                       "ended with tevuctl grant deny --request " +
                       orphan + " --reason <why>\n"));
  EXPECT_EQ(SealedEvents(run.Join("journal"))[orphan],
            (std::vector<std::string>{"created", "aborted"}));
  // The retraction record names the approval that now governs nothing.
  auto j = journal::NewFileStoreReadOnly(run.Join("journal"), fsutil::RealFileSystem());
  ASSERT_TRUE(j);
  auto [rec, found] = (*j)->ByIntent("t1/" + orphan + "/aborted");
  ASSERT_TRUE(found);
  EXPECT_FALSE(rec.decision.allowed);
  // (No character classes: the test framework's regular expressions on
  // Windows have none.)
  EXPECT_THAT(rec.decision.reason,
              ::testing::AllOf(
                  ::testing::StartsWith("access request " + orphan +
                                        " was sealed as created but its line never reached the "
                                        "access register, so the request was never created and "
                                        "this record retracts it; approval apr_"),
                  ::testing::EndsWith(" governs no request"),
                  ::testing::Not(::testing::HasSubstr("apr_ "))));
  EXPECT_EQ(rec.intent.actor_id, "a1");
  EXPECT_EQ(rec.intent.capability, "crm");
}

// A journal two deployments seal into: a sealed creation is retracted only
// by the access register whose approval register raised its approval, never
// by the other one, which cannot tell it from a request it does not hold.
TEST(GrantCrash, OnlyTheRegisterWhoseApprovalGovernsARequestRetractsIt) {
  base::testing::TempDir run;
  auto args_in = [&](const std::string& side) {
    std::vector<std::string> args = RequestArgs(run.Join(side));
    args[7] = run.Join("journal");  // the value of --journal
    return args;
  };
  ASSERT_EQ(args_in("a")[6], "--journal");
  fsutil::testing::FaultFileSystem fs;
  fs.Fail(fsutil::testing::Op::kWrite, run.Join("a/access/access.jsonl"), EIO);
  ASSERT_EQ(RunArgs(args_in("a"), "", fs).code, 1);
  std::map<std::string, std::vector<std::string>> sealed = SealedEvents(run.Join("journal"));
  ASSERT_EQ(sealed.size(), 1u);
  const std::string orphan = sealed.begin()->first;

  Ran other = RunArgs(args_in("b"));
  ASSERT_EQ(other.code, 0) << other.err;
  EXPECT_THAT(other.err, ::testing::Not(HasSubstr("retracted")));
  EXPECT_EQ(SealedEvents(run.Join("journal"))[orphan], std::vector<std::string>{"created"});

  Ran own = RunArgs(args_in("a"));
  ASSERT_EQ(own.code, 0) << own.err;
  EXPECT_THAT(own.err, HasSubstr("access request \"" + orphan + "\" was sealed as created"));
  EXPECT_EQ(SealedEvents(run.Join("journal"))[orphan],
            (std::vector<std::string>{"created", "aborted"}));
}

// alice decides for a1; carol is another active person.
constexpr std::string_view kPeople = R"({
  "version": 1,
  "tenant_id": "t1",
  "role_mapping": {"ops": ["approver"]},
  "actors": [
    {"actor_id": "a1", "kind": "agent", "active": true,
     "managers": [{"actor_id": "alice", "kind": "human", "role": "accountable", "primary": true}]},
    {"actor_id": "alice", "kind": "human", "groups": ["ops"], "active": true},
    {"actor_id": "carol", "kind": "human", "groups": ["ops"], "active": true}
  ]
}
)";

std::vector<std::string> RevokeArgs(const std::string& dir, const std::string& id,
                                    const std::string& op) {
  return {"grant",      "revoke",
          "--access",   dir + "/access",
          "--journal",  dir + "/journal",
          "--tenant",   "t1",
          "--request",  id,
          "--operator", op,
          "--identity", dir + "/identity.json",
          "--reason",   "the work is over"};
}

// Revokes request `args[1]` in the stores under `args[0]` as alice, every
// file operation of the command (the operator register's read, the
// journal's and the access register's) counted by one file system that, at call `args[2]` (from 0),
// reports "kill" and waits to be killed, a write cut in half first: exits 0 when the revocation
// completed before it, 3 when it failed by itself.
TEVU_CHILD_ROLE(GrantRevokeKilledAt) {
  fsutil::testing::KillFileSystem fs({.at = std::stoi(args[2]) + 1,
                                      .action = fsutil::testing::AtStep::kReportAndWait,
                                      .tear = fsutil::testing::Tear::kHalf});
  Ran r = RunArgs(RevokeArgs(args[0], args[1], "alice"), "", fs);
  return r.code == 0 ? 0 : 3;
}

// A revocation killed between any two of its steps (the journal's seal and
// head, the register's line and head) is completed by the next writer from
// its sealed record, so that another person's revocation then finds the
// request revoked instead of being refused for the used intent, and the
// entitlement never outlives a sealed revocation.
TEST(GrantCrash, SealedRevocationNeverStoredIsCompletedByTheNextWriter) {
  bool completed = false;
  int kills = 0, completed_from_evidence = 0;
  for (int kill_at = 0; !completed && kill_at < 200; ++kill_at) {
    SCOPED_TRACE(kill_at);
    base::testing::TempDir run;
    ASSERT_TRUE(base::fs::WriteFile(run.Join("identity.json"), kPeople, 0600));
    std::vector<std::string> request = RequestArgs(run.path());
    request.insert(request.end(), {"--identity", run.Join("identity.json")});
    Ran raised = RunArgs(request);
    ASSERT_EQ(raised.code, 0) << raised.err;
    const std::string id = RequestID(raised);
    Ran approved =
        RunArgs({"grant", "approve", "--access", run.Join("access"), "--approvals",
                 run.Join("approvals"), "--journal", run.Join("journal"), "--tenant", "t1",
                 "--request", id, "--operator", "alice", "--identity", run.Join("identity.json")});
    ASSERT_EQ(approved.code, 0) << approved.err;

    base::testing::ProgressPipe child("GrantRevokeKilledAt",
                                      {run.path(), id, std::to_string(kill_at)});
    if (child.Await("kill")) {
      child.Kill();
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_TRUE(exit.killed) << "the revocation ended by itself: " << exit.exit_code;
      ++kills;
    } else {
      const base::sys::ChildExit exit = child.Wait();
      ASSERT_EQ(exit.exit_code, 0) << "the revocation failed without a kill";
      completed = true;
    }

    Ran next = RunArgs(RevokeArgs(run.path(), id, "carol"));
    ASSERT_EQ(next.code, 0) << next.err;
    if (next.err.find("the revocation is completed from its sealed record") != std::string::npos) {
      ++completed_from_evidence;
      EXPECT_THAT(next.out, HasSubstr("revoked by alice"));
    }
    std::vector<std::string> events = SealedEvents(run.Join("journal"))[id];
    EXPECT_EQ(std::count(events.begin(), events.end(), "revoked"), 1);
    auto rows = access::ReadStored(run.Join("access"), "t1");
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(rows->back().state, "revoked");
  }
  EXPECT_TRUE(completed);
  EXPECT_GT(kills, 5);
  // Kills landed between the seal and the register's line.
  EXPECT_GT(completed_from_evidence, 0);
}

// An open work item w1 of t1 in `dir`, due in two days.
void MakeOpenWork(const std::string& dir) {
  auto wk = work::NewFileStore(dir, fsutil::RealFileSystem());
  ASSERT_TRUE(wk) << wk.error().Message();
  types::Work w;
  w.work_id = "w1";
  w.tenant_id = "t1";
  w.state = types::WorkState::kOpen;
  w.sponsor = "alice";
  w.deadline = base::SystemClockInstance().Now().UTC().Add(base::Duration::kHour * 48);
  ASSERT_TRUE((*wk)->Create(w));
  ASSERT_TRUE((*wk)->Close());
}

// A decision verb on request `id` in the stores under `dir`, by `op`, with
// the work register when `work` is set.
std::vector<std::string> DecideArgs(const std::string& verb, const std::string& dir,
                                    const std::string& id, const std::string& op, bool work) {
  std::vector<std::string> args = {"grant",       verb,
                                   "--access",    dir + "/access",
                                   "--approvals", dir + "/approvals",
                                   "--journal",   dir + "/journal",
                                   "--tenant",    "t1",
                                   "--request",   id,
                                   "--operator",  op,
                                   "--identity",  dir + "/identity.json"};
  if (verb != "approve") args.insert(args.end(), {"--reason", "not needed after all"});
  if (work) args.insert(args.end(), {"--work-store", dir + "/work"});
  return args;
}

// Approves request `args[1]` in the stores under `args[0]` as alice, with
// the work register, and stops at the step `args[2]` names: reports "kill"
// and waits to be killed once the decision's line is flushed into the
// approval register ("decision"), or once the journal has sealed the grant,
// before the access register's line ("granted"). Exits 3 when the approval
// ended first.
TEVU_CHILD_ROLE(GrantApproveStoppedAt) {
  const std::string& step = args[2];
  auto stop = [] {
    base::testing::ReportProgress("kill");
    base::testing::WaitToBeKilled();
  };
  fsutil::testing::FaultFileSystem fs;
  fs.OnCall(
      [&](const fsutil::testing::Call& c) {
        if (step == "granted" && c.op == fsutil::testing::Op::kWrite &&
            c.path.ends_with("access/access.jsonl")) {
          stop();
        }
      },
      [&](const fsutil::testing::Call& c) {
        if (step == "decision" && c.op == fsutil::testing::Op::kSync &&
            c.path.ends_with("approvals/approvals.jsonl")) {
          stop();
        }
      });
  RunArgs(DecideArgs("approve", args[0], args[1], "alice", true), "", fs);
  return 3;
}

// The state the access register's last line of `id` holds.
std::string StoredState(const std::string& dir, const std::string& id) {
  auto rows = access::ReadStored(dir + "/access", "t1");
  EXPECT_TRUE(rows) << rows.error().Message();
  std::string state;
  if (rows) {
    for (const access::StoredRequest& r : *rows) {
      if (r.request_id == id) state = r.state;
    }
  }
  return state;
}

// A work-bound approval stopped after its decision is recorded (and, at the
// later step, after the journal sealed the grant): a deny without the work
// register leaves it as it stands and names --work-store, one with it
// completes the grant, and either way the deny is refused as the approval
// is decided. The approver's rerun then answers it, and so does every later
// writer, with the grant sealed exactly once and nothing ever lapsed.
TEST(GrantCrash, StoppedWorkBoundApprovalIsCompletedOnlyWithItsWork) {
  struct Case {
    std::string step;
    std::vector<std::string> sealed_at_stop;
    bool deny_reads_work;
  };
  const std::vector<std::string> created = {"created"};
  const std::vector<std::string> granted = {"created", "granted"};
  const Case cases[] = {
      {"decision", created, false},
      {"decision", created, true},
      {"granted", granted, false},
      {"granted", granted, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step + (c.deny_reads_work ? " deny with the work" : " deny without the work"));
    base::testing::TempDir run;
    ASSERT_TRUE(base::fs::WriteFile(run.Join("identity.json"), kPeople, 0600));
    MakeOpenWork(run.Join("work"));
    std::vector<std::string> request = RequestArgs(run.path());
    request.insert(request.end(), {"--identity", run.Join("identity.json"), "--duration",
                                   "work_bound", "--work-store", run.Join("work")});
    Ran raised = RunArgs(request);
    ASSERT_EQ(raised.code, 0) << raised.err;
    const std::string id = RequestID(raised);

    base::testing::ProgressPipe child("GrantApproveStoppedAt", {run.path(), id, c.step});
    ASSERT_TRUE(child.Await("kill")) << "the approval ended before its step";
    child.Kill();
    ASSERT_TRUE(child.Wait().killed);
    EXPECT_EQ(SealedEvents(run.Join("journal"))[id], c.sealed_at_stop);
    EXPECT_EQ(StoredState(run.path(), id), "pending");

    Ran deny = RunArgs(DecideArgs("deny", run.path(), id, "alice", c.deny_reads_work));
    EXPECT_EQ(deny.code, 1);
    EXPECT_THAT(deny.err, HasSubstr("tevuctl grant deny: approval: approval was already decided: "
                                    "approval apr_"));
    EXPECT_THAT(deny.err, HasSubstr(" was granted at "));
    EXPECT_THAT(deny.err, ::testing::EndsWith(" by alice\n"));
    const std::string waiting = "tevuctl grant deny: access request \"" + id +
                                "\" is bound to work \"w1\" and approval \"apr_";
    if (c.deny_reads_work) {
      EXPECT_THAT(deny.err, ::testing::Not(HasSubstr(waiting)));
      EXPECT_EQ(SealedEvents(run.Join("journal"))[id], granted);
      EXPECT_EQ(StoredState(run.path(), id), "granted");
    } else {
      EXPECT_THAT(deny.err, HasSubstr(waiting));
      EXPECT_THAT(deny.err,
                  HasSubstr("\" holds its grant by \"alice\", which is not stored yet; this run "
                            "reads no work register, so the grant is neither issued nor lapsed "
                            "and nothing was sealed for it: --work-store naming the work register "
                            "completes it\n"));
      EXPECT_EQ(SealedEvents(run.Join("journal"))[id], c.sealed_at_stop);
      EXPECT_EQ(StoredState(run.path(), id), "pending");
    }

    // The approver's rerun completes or answers the approval, and so does
    // the next one; a deny after them is refused and seals nothing.
    for (int rerun = 0; rerun < 2; ++rerun) {
      SCOPED_TRACE(rerun);
      Ran again = RunArgs(DecideArgs("approve", run.path(), id, "alice", true));
      ASSERT_EQ(again.code, 0) << again.err;
      EXPECT_THAT(again.out, ::testing::StartsWith("access request " + id + " is granted\n"));
      EXPECT_THAT(again.out, HasSubstr("  granted by:   alice\n"));
      EXPECT_EQ(again.err, "");
    }
    Ran late = RunArgs(DecideArgs("deny", run.path(), id, "alice", false));
    EXPECT_EQ(late.code, 1);
    EXPECT_THAT(late.err, HasSubstr("approval: approval was already decided"));
    EXPECT_THAT(late.err, ::testing::Not(HasSubstr("holds its grant")));
    EXPECT_EQ(SealedEvents(run.Join("journal"))[id], granted);
    EXPECT_EQ(StoredState(run.path(), id), "granted");
  }
}

// The agent a1 of t1 as an onboarding document.
constexpr std::string_view kAgentDoc = R"({
  "agent_id": "a1", "tenant_id": "t1", "display_name": "Bot", "manager": "alice",
  "model": {"provider": "anthropic", "family": "claude", "model": "claude-x",
            "source": "registered"},
  "work": {"description": "reconciles invoices"},
  "scopes": [{"capability": "crm", "max_tier": "R1", "actions": ["read"]}],
  "holdings": [{"kind": "mailbox", "locator": "mbx-1", "human_action": "disable the mailbox"}]
})";

// Stores under a fresh `run` with three work-bound requests of a1 raised,
// the first one's approval by alice stopped once the journal sealed the
// grant and before the access register stored it; the three ids.
std::vector<std::string> StoppedGrantBesideTwoRequests(const base::testing::TempDir& run) {
  EXPECT_TRUE(base::fs::WriteFile(run.Join("identity.json"), kPeople, 0600));
  MakeOpenWork(run.Join("work"));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> request = RequestArgs(run.path());
    request.insert(request.end(), {"--identity", run.Join("identity.json"), "--duration",
                                   "work_bound", "--work-store", run.Join("work")});
    Ran raised = RunArgs(request);
    EXPECT_EQ(raised.code, 0) << raised.err;
    ids.push_back(RequestID(raised));
  }
  base::testing::ProgressPipe child("GrantApproveStoppedAt", {run.path(), ids[0], "granted"});
  EXPECT_TRUE(child.Await("kill")) << "the approval ended before its step";
  child.Kill();
  EXPECT_TRUE(child.Wait().killed);
  EXPECT_EQ(SealedEvents(run.Join("journal"))[ids[0]],
            (std::vector<std::string>{"created", "granted"}));
  EXPECT_EQ(StoredState(run.path(), ids[0]), "pending");
  return ids;
}

// A decision on another request completes the stopped grant when it reads
// the work, and names --work-store as what completes it when it does not;
// either way the grant is sealed once and the listing then agrees with the
// journal.
TEST(GrantCrash, AStoppedWorkBoundGrantIsCompletedByAnyDecisionThatReadsTheWork) {
  base::testing::TempDir run;
  const std::vector<std::string> ids = StoppedGrantBesideTwoRequests(run);
  const std::string& stopped = ids[0];

  Ran blind = RunArgs(DecideArgs("deny", run.path(), ids[1], "alice", false));
  ASSERT_EQ(blind.code, 0) << blind.err;
  EXPECT_THAT(blind.err, HasSubstr("tevuctl grant deny: access request \"" + stopped +
                                   "\" is bound to work \"w1\" and approval \"apr_"));
  EXPECT_THAT(blind.err, HasSubstr("--work-store naming the work register completes it\n"));
  EXPECT_EQ(StoredState(run.path(), stopped), "pending");

  Ran read = RunArgs(DecideArgs("deny", run.path(), ids[2], "alice", true));
  ASSERT_EQ(read.code, 0) << read.err;
  EXPECT_EQ(read.err, "tevuctl grant deny: access request \"" + stopped +
                          "\" is bound to work \"w1\" and its grant was decided on the approval "
                          "record but never stored; read with the work register, it is completed "
                          "now and the request is granted\n");
  EXPECT_EQ(read.out, "access request " + ids[2] + " is denied\n");
  EXPECT_EQ(StoredState(run.path(), stopped), "granted");
  EXPECT_EQ(StoredState(run.path(), ids[2]), "denied");
  EXPECT_EQ(SealedEvents(run.Join("journal"))[stopped],
            (std::vector<std::string>{"created", "granted"}));
  Ran list = RunArgs({"grant", "list", "--access", run.Join("access"), "--tenant", "t1"});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr(stopped + "  work_bound     granted   actor a1"));

  // The approver's rerun answers the grant; nothing is named again.
  Ran again = RunArgs(DecideArgs("approve", run.path(), stopped, "alice", true));
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(SealedEvents(run.Join("journal"))[stopped],
            (std::vector<std::string>{"created", "granted"}));
}

// The stopped grant revoked before the approver's rerun: the rerun says the
// request is revoked and grants nothing, with no promise of a later issue
// and no zero time, and the request stays revoked.
TEST(GrantCrash, TheRerunOfAStoppedGrantSinceRevokedSaysItIsRevoked) {
  base::testing::TempDir run;
  const std::string stopped = StoppedGrantBesideTwoRequests(run)[0];
  Ran revoked = RunArgs({"grant", "revoke", "--access", run.Join("access"), "--journal",
                         run.Join("journal"), "--tenant", "t1", "--request", stopped, "--operator",
                         "carol", "--reason", "agent leaves", "--now", "2030-01-02T03:04:05Z",
                         "--identity", run.Join("identity.json")});
  ASSERT_EQ(revoked.code, 0) << revoked.err;

  Ran rerun = RunArgs(DecideArgs("approve", run.path(), stopped, "alice", true));
  EXPECT_EQ(rerun.code, 1);
  EXPECT_THAT(rerun.err,
              StartsWith("tevuctl grant approve: access: the decision on approval apr_"));
  EXPECT_THAT(rerun.err,
              EndsWith(" is recorded, but the access request it governs takes no decision and "
                       "stays as it is: access: access request is not pending: request " +
                       stopped +
                       " was revoked by carol at 2030-01-02T03:04:05Z, so it can take no "
                       "decision\n"));
  EXPECT_THAT(rerun.err, Not(HasSubstr("reconciliation")));
  EXPECT_THAT(rerun.err, Not(HasSubstr("0001-01-01")));
  EXPECT_EQ(StoredState(run.path(), stopped), "revoked");
  EXPECT_EQ(SealedEvents(run.Join("journal"))[stopped],
            (std::vector<std::string>{"created", "granted", "revoked"}));
}

// An offboarding of the agent whose grant was decided and never stored is
// refused, naming the request and what ends it, and the refusal writes
// nothing; once the request is revoked the offboarding goes on, and the
// approver's rerun then issues nothing to the offboarded agent.
TEST(GrantCrash, AnOffboardingIsRefusedWhileAGrantDecidedForTheAgentIsNotStored) {
  base::testing::TempDir run;
  const std::vector<std::string> ids = StoppedGrantBesideTwoRequests(run);
  const std::string& stopped = ids[0];
  // The other two requests are decided, so that only the stopped grant
  // stands between the agent and its offboarding.
  for (int i = 1; i < 3; ++i) {
    Ran denied = RunArgs(DecideArgs("deny", run.path(), ids[i], "alice", false));
    ASSERT_EQ(denied.code, 0) << denied.err;
  }
  ASSERT_TRUE(base::fs::WriteFile(run.Join("agent.json"), kAgentDoc, 0600));
  Ran onboarded = RunArgs({"lifecycle", "onboard", "--agent", run.Join("agent.json"), "--store",
                           run.Join("agents"), "--operator", "op-1"});
  ASSERT_EQ(onboarded.code, 0) << onboarded.err;
  const std::vector<std::string> offboard = {
      "lifecycle",           "offboard", "--agent",         "a1",   "--store",
      run.Join("agents"),    "--apply",  "--operator",      "op-2", "--approvals",
      run.Join("approvals"), "--access", run.Join("access")};
  const std::string blocker =
      "access request " + stopped +
      " holds a grant decided on the approval record and not yet stored, which the approver's "
      "rerun of tevuctl grant approve would issue (with --work-store for a work-bound request); "
      "withdraw it with tevuctl grant revoke --request " +
      stopped + ", or force the offboarding and record that you did";
  Ran refused = RunArgs(offboard);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, "tevuctl lifecycle offboard: refused: " + blocker + "\n");
  EXPECT_FALSE(base::fs::Stat(run.Join("agents/offboardings")).has_value());
  EXPECT_EQ(StoredState(run.path(), stopped), "pending");

  Ran revoked =
      RunArgs({"grant", "revoke", "--access", run.Join("access"), "--journal", run.Join("journal"),
               "--tenant", "t1", "--request", stopped, "--operator", "carol", "--reason",
               "agent leaves", "--identity", run.Join("identity.json")});
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  Ran done = RunArgs(offboard);
  ASSERT_EQ(done.code, 0) << done.err;
  Ran rerun = RunArgs(DecideArgs("approve", run.path(), stopped, "alice", true));
  EXPECT_EQ(rerun.code, 1);
  EXPECT_EQ(StoredState(run.path(), stopped), "revoked");
}

}  // namespace
}  // namespace tevu::tevuctl::grant
