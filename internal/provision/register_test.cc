/*
 * Exercises the grant register end to end: each test opens a store, calls it, and then checks both
 * the returned values and the exact bytes in the grant file. Expected file content is built from
 * one JSON grant literal, which the tests wrap into log lines and alter by text replacement. A
 * reopen replays the file, so many tests close a store first, because the folder lock admits one
 * writer at a time. Stores run on a real temporary folder, on a file system that fails chosen
 * calls, or on one held in memory. Two child roles run the same code in another process, for the
 * lock and for being killed while writing.
 */
#include "internal/provision/register.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <random>
#include <set>
#include <string>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/unicode.h"
#include "internal/base/time/clock.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::provision {
namespace {

using base::testing::TempDir;

// The fields are chosen so that G("g-1") serialises to exactly kGrant; change one and the other
// must follow. The state is left at its default, which the register writes as 0 and reads back as
// State::kGranted.
Grant G(std::string id, std::string tenant = "t1") {
  Grant g;
  g.grant_id = std::move(id);
  g.tenant_id = std::move(tenant);
  g.provider = "saas_share";
  g.target_kind = "saas_share";
  g.target_id = "doc-1";
  g.principal = "agent@example.com";
  g.role = "editor";
  g.owner = "owner@example.com";
  g.created_at = base::Time::Unix(1767323045, 0);  // 2026-01-02T03:04:05Z
  g.updated_at = g.created_at;
  return g;
}

// The outer ids are fixed at t1 and g-1 whatever `grant` holds, so a grant with another inner id
// gives a line that contradicts itself. `op` and `grant` are spliced in unescaped. The line ends
// in "}\n", and LineBoundIsOneMebibyte relies on those last two bytes.
std::string Line(std::string_view op, std::string_view grant, int version = 1) {
  return "{\"version\":" + std::to_string(version) + ",\"op\":\"" + std::string(op) +
         "\",\"tenant_id\":\"t1\",\"grant_id\":\"g-1\",\"grant\":" + std::string(grant) + "}\n";
}

// Field order and spacing matter here, since written files are compared with this text byte for
// byte. The empty spec, secret reference and provider reference have no key at all.
const std::string kGrant =
    "{\"grant_id\":\"g-1\",\"tenant_id\":\"t1\",\"provider\":\"saas_share\",\"target_kind\":"
    "\"saas_share\",\"target_id\":\"doc-1\",\"principal\":\"agent@example.com\",\"role\":"
    "\"editor\",\"owner\":\"owner@example.com\",\"state\":0,\"created_at\":"
    "\"2026-01-02T03:04:05Z\",\"updated_at\":\"2026-01-02T03:04:05Z\"}";

// Replaces the first match only, so `from` must be long enough to pick the right field.
// "2026-01-02T03:04:05Z\",\"updated" reaches created_at, because only that time is followed by the
// updated_at key. If `from` is not found, std::string::replace throws std::out_of_range, so a
// pattern that no longer fits kGrant cannot pass unnoticed.
std::string With(std::string grant, std::string_view from, std::string_view to) {
  grant.replace(grant.find(from), from.size(), to);
  return grant;
}

TEST(GrantRegisterTest, RegisterWritesTheDocumentedLine) {
  TempDir dir;
  const std::string path = dir.Join("reg/grants.jsonl");
  // The blanks around the path must be trimmed, or the file would not be found at `path` further
  // down. The folder reg does not exist yet, so the open has to create it.
  auto store = NewFileStore("  " + path + " ", fsutil::RealFileSystem());
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_FALSE(base::fs::Stat(path));  // nothing but the directory and the lock yet
  EXPECT_EQ(base::testing::PermissionsOf(dir.Join("reg")), 0700u);
  ASSERT_TRUE((*store)->Register(G("g-1")));
  EXPECT_EQ(base::testing::PermissionsOf(path), 0600u);
  auto data = base::fs::ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, Line("register", kGrant));

  // The second grant fills the optional fields that kGrant leaves out. Its 120000000 nanoseconds
  // must come out as ".12", with trailing zeros dropped.
  Grant rich = G("g-2");
  rich.created_at = base::Time::Unix(1767323045, 120000000);
  rich.spec.map()["b&c"] = "<x>";
  rich.secret_ref.secret_ref_id = "sec-1";
  rich.secret_ref.location = types::Location::kKMS;
  rich.provider_ref = "perm-7";
  ASSERT_TRUE((*store)->Register(rich));
  data = base::fs::ReadFile(path);
  ASSERT_TRUE(data);
  EXPECT_NE(data->find("\"provider_ref\":\"perm-7\",\"created_at\":\"2026-01-02T03:04:05.12Z\""),
            std::string::npos);
  EXPECT_NE(data->find("\"spec\":{\"b\\u0026c\":\"\\u003cx\\u003e\"},\"secret_ref_id\":\"sec-1\""
                       ",\"secret_ref_location\":1}"),
            std::string::npos);
}

TEST(GrantRegisterTest, OperationsAndReopen) {
  TempDir dir;
  const std::string path = dir.Join("grants.jsonl");
  // Later than the creation time G uses, so an updated_at taken from this clock can be told from
  // one left as it was.
  base::FakeClock clock(base::Time::Unix(1767400000, 0));
  {
    auto store = NewFileStore(path, fsutil::RealFileSystem(), {.clock = &clock});
    ASSERT_TRUE(store);
    // Registered out of order on purpose: List returns ids in text order, where "g-10" comes
    // before "g-2" because '1' sorts before '2'.
    for (const char* id : {"g-3", "g-10", "g-2"}) ASSERT_TRUE((*store)->Register(G(id)));
    // The same store holds a second tenant, whose g-1 must not turn up in the listing for t1.
    ASSERT_TRUE((*store)->Register(G("g-1", "t2")));
    auto dup = (*store)->Register(G("g-2"));
    ASSERT_FALSE(dup);
    EXPECT_TRUE(base::Is(dup.error(), ErrAlreadyRegistered()));
    EXPECT_EQ(dup.error().Message(),
              "provision: a grant is already registered under that id: grant g-2 in tenant t1 is "
              "already registered (agent@example.com on doc-1)");
    auto list = (*store)->List("t1");
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const Grant& g : *list) ids.push_back(g.grant_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"g-10", "g-2", "g-3"}));
    // List takes the tenant as given, so " t1 " matches nothing and yields an empty list, not an
    // error. Get on the next line trims both ids and finds the grant.
    EXPECT_TRUE((*store)->List(" t1 ")->empty());
    EXPECT_TRUE((*store)->Get(" t1 ", " g-2 "));
    auto missing = (*store)->Get("t1", "g-9");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Message(),
              "provision: no grant is registered under that id: grant g-9 in tenant t1");
    EXPECT_TRUE(base::Is((*store)->Get(" ", "g-2").error(), ErrBadRequest()));
    // Moving a grant to the state it already has succeeds and leaves updated_at alone. It still
    // appends a line, which the count of six below includes.
    auto same = (*store)->Transition("t1", "g-2", State::kGranted);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->updated_at.Equal(G("g-2").updated_at));
    auto moved = (*store)->Transition("t1", "g-2", State::kRevoked);
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->updated_at.Equal(clock.Now()));
    // No state is named for 7, so the call is refused and no line is written for it.
    EXPECT_TRUE(base::Is((*store)->Transition("t1", "g-2", static_cast<State>(7)).error(),
                         ErrBadRequest()));
    ASSERT_TRUE((*store)->Close());
    // A second Close on the same store must succeed too.
    EXPECT_TRUE((*store)->Close());
  }
  auto data = base::fs::ReadFile(path);
  ASSERT_TRUE(data);
  // The refused duplicate and the refused state 7 add nothing to the count, so a rejected call
  // leaves no trace in the file.
  EXPECT_EQ(std::count(data->begin(), data->end(), '\n'), 6);  // 4 registers, 2 transitions
  // Nothing but the file carries over from the first store, so the revoked state found below comes
  // from replaying the transition line.
  auto reopened = NewFileStore(path, fsutil::RealFileSystem());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  auto g = (*reopened)->Get("t1", "g-2");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->state, State::kRevoked);
}

// An open register writes only into the folder whose lock it holds: with a
// copy of that folder at its path a grant is refused and the copy left as
// it was; with the folder back the grant is kept in it.
TEST(GrantRegisterTest, WritesOnlyIntoTheFolderItLocked) {
  TempDir dir;
  const std::string folder = dir.Join("reg");
  const std::string aside = dir.Join("reg.aside");
  const std::string path = base::fs::Join(folder, "grants.jsonl");
  auto store = NewFileStore(path, fsutil::RealFileSystem());
  ASSERT_TRUE(store) << store.error().Message();
  ASSERT_TRUE((*store)->Register(G("g-1")));

  // The open store keeps its hold on the renamed folder, while its path is about to lead to a
  // different one.
  ASSERT_TRUE(base::fs::Rename(folder, aside));
  ASSERT_TRUE(base::fs::MkdirAll(folder, 0700));
  // With the same names and contents in both folders, the store can't tell them apart by looking
  // at files; only the identity of the directory differs.
  for (const auto& [name, data] : base::testing::ReadTree(aside)) {
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(folder, name), data, 0600));
  }
  const auto copy = base::testing::ReadTreeEntries(folder);
  auto refused = (*store)->Register(G("g-2"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), fsutil::ErrStoreDirMoved()));
  EXPECT_EQ(refused.error().Message(),
            "provision: store directory " + folder +
                " is no longer the one this writer locked (moved or replaced since it was "
                "opened); nothing was written");
  EXPECT_EQ(base::testing::ReadTreeEntries(folder), copy);

  // The copy has to go first, since a rename onto a directory that isn't empty fails.
  ASSERT_TRUE(base::fs::RemoveAll(folder));
  ASSERT_TRUE(base::fs::Rename(aside, folder));
  // The refusal does not stick: the same open store writes again once its own folder is back at
  // the path.
  ASSERT_TRUE((*store)->Register(G("g-2")));
  ASSERT_TRUE((*store)->Close());
  auto reopened = NewFileStore(path, fsutil::RealFileSystem());
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_TRUE((*reopened)->Get("t1", "g-2"));
}

// Exits 0 when the grant file `args[0]` opens, 7 when it is refused.
TEVU_CHILD_ROLE(OpenGrantFile) { return NewFileStore(args[0], fsutil::RealFileSystem()) ? 0 : 7; }

TEST(GrantRegisterTest, SecondOpenIsRefusedInThisProcessAndAnother) {
  TempDir dir;
  auto first = NewFileStore(dir.Join("a.jsonl"), fsutil::RealFileSystem());
  ASSERT_TRUE(first);
  // The lock covers the folder and not the single file, so b.jsonl is refused while a.jsonl is
  // open beside it.
  auto second = NewFileStore(dir.Join("b.jsonl"), fsutil::RealFileSystem());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "provision: store directory " + dir.path() + " is already open by another writer");
  // The child tries the very file held here and must exit with 7, which shows that the lock also
  // holds between processes.
  EXPECT_EQ(base::testing::RunChildRole("OpenGrantFile", {dir.Join("a.jsonl")}), 7);
  ASSERT_TRUE((*first)->Close());
  // Closing the first store freed the folder, so the file refused above now opens.
  EXPECT_TRUE(NewFileStore(dir.Join("b.jsonl"), fsutil::RealFileSystem()));
}

TEST(GrantRegisterTest, BlankPathIsRefused) {
  auto s = NewFileStore(" \t ", fsutil::RealFileSystem());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "provision: a grant file store requires a path");
}

TEST(GrantRegisterTest, ReplayRefusesEachBadLine) {
  // A later form of kGrant with state 1 and a new updated_at. The last case applies it and then
  // returns to kGrant, so replay has to accept a transition whose state and time go backwards.
  const std::string transition_state =
      With(With(kGrant, "\"state\":0", "\"state\":1"), "\"updated_at\":\"2026-01-02T03:04:05Z\"",
           "\"updated_at\":\"2026-02-01T00:00:00Z\"");
  struct Case {
    const char* name;
    std::string content;
    std::string want;  // after "provision: PATH"; "" opens
  };
  const Case cases[] = {
      {"blank lines are counted", "\n  \n" + Line("register", kGrant, 2),
       " line 3 carries format version 2; this build reads 1"},
      {"no version", "{\"op\":\"register\",\"grant_id\":\"g-1\",\"grant\":{}}\n",
       " line 1 carries format version 0; this build reads 1"},
      {"not JSON", "{oops\n", " line 1 is not readable: "},
      {"another kind's document", R"({"version":1,"tenant_id":"acme","actors":null})",
       " looks like an operator register, not a grant register"},
      {"registered twice",
       Line("register", kGrant) + Line("register", With(kGrant, "agent@", "other@")),
       " line 2 registers grant g-1 twice (already agent@example.com)"},
      {"transition first", Line("transition", kGrant),
       " line 1 moves grant g-1 before it is registered"},
      {"transition changes the principal",
       Line("register", kGrant) + Line("transition", With(kGrant, "agent@", "other@")),
       " line 2 rewrites a registration field of grant g-1; a transition changes the state and "
       "nothing else"},
      {"outer and inner ids differ", Line("register", With(kGrant, "\"g-1\"", "\"g-2\"")),
       " line 1 names grant t1/g-1 and holds t1/g-2"},
      {"state 7", Line("register", With(kGrant, "\"state\":0", "\"state\":7")),
       " line 1: provision: the grant request is not usable: grant \"g-1\" is in state 7, which "
       "this package does not name"},
      {"unknown op", Line("rename", kGrant),
       " line 1 carries operation \"rename\", which this build does not know"},
      {"unreadable time",
       Line("register", With(kGrant, "2026-01-02T03:04:05Z\",\"updated", "yesterday\",\"updated")),
       " line 1: provision: the grant request is not usable: the register holds an unreadable "
       "time \"yesterday\""},
      {"state and updated time may change either way",
       Line("register", kGrant) + Line("transition", transition_state) + Line("transition", kGrant),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case keeps locks and files of earlier cases out of the way.
    TempDir dir;
    const std::string path = dir.Join("grants.jsonl");
    ASSERT_TRUE(base::fs::WriteFile(path, c.content, 0600));
    auto s = NewFileStore(path, fsutil::RealFileSystem());
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().Message();
      continue;
    }
    ASSERT_FALSE(s);
    // Only the start is compared, because the text after "is not readable: " comes from the JSON
    // parser and is not fixed by the case.
    EXPECT_TRUE(s.error().Message().starts_with("provision: " + path + c.want))
        << s.error().Message();
    // A file of another kind is refused before its lock is made; any other
    // failed open released the lock.
    if (std::string_view(c.name) == "another kind's document") {
      EXPECT_FALSE(base::fs::Lstat(dir.Join("store.lock")));
    }
    // The lock belongs to the folder, so opening a sibling file succeeds only if the failed open
    // gave it back.
    EXPECT_TRUE(NewFileStore(path + ".other", fsutil::RealFileSystem()));
  }
}

TEST(GrantRegisterTest, LineBoundIsOneMebibyte) {
  TempDir dir;
  const std::string path = dir.Join("grants.jsonl");
  std::string line = Line("register", kGrant);
  // The blanks go in front of the final "}\n", where JSON allows whitespace, so the line stays
  // valid and only its length changes. The amount is worked out from the old size, giving 1048576
  // bytes with the newline included.
  line.insert(line.size() - 2, std::string((1 << 20) - line.size(), ' '));  // blanks inside
  ASSERT_EQ(line.size(), size_t{1} << 20);
  ASSERT_TRUE(base::fs::WriteFile(path, line, 0600));
  EXPECT_TRUE(NewFileStore(path, fsutil::RealFileSystem()));
  // One blank more makes 1048577 bytes, the smallest line that must fail. The store opened just
  // above was a temporary and is already destroyed, so its lock does not get in the way.
  line.insert(line.size() - 2, " ");
  ASSERT_TRUE(base::fs::WriteFile(path, line, 0600));
  auto s = NewFileStore(path, fsutil::RealFileSystem());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("provision: read " + path + ": "))
      << s.error().Message();
}

// A failed flush is settled before it is reported: the line is cut back,
// the register goes on, and a reopened one does not hold the grant.
TEST(GrantRegisterTest, FailedFlushIsUndoneAndNotReplayed) {
  TempDir dir;
  const std::string path = dir.Join("grants.jsonl");
  fsutil::testing::FaultFileSystem fs;
  auto store = NewFileStore(path, fs);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Register(G("g-1")));
  // Taken before the fault is armed, so the comparison after the failed Register shows whether the
  // partial append was fully removed.
  const std::string before = *base::fs::ReadFile(path);
  // The fault has to be spent by the next Register, since the Transition further down flushes the
  // same file and must succeed.
  fs.Fail(fsutil::testing::Op::kSync, path, ENOSPC, 0, 1);
  auto r = (*store)->Register(G("g-2"));
  ASSERT_FALSE(r);
  // The cut worked, so the outcome is known and the error must not be the uncertain one. That
  // difference decides whether the store may go on.
  EXPECT_FALSE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  EXPECT_TRUE(base::Is((*store)->Get("t1", "g-2").error(), ErrNotFound()));
  EXPECT_EQ(*base::fs::ReadFile(path), before);
  ASSERT_TRUE((*store)->Transition("t1", "g-1", State::kRevoked));
  ASSERT_TRUE((*store)->Close());
  // Reopened on the real file system, so what is read is what the disk holds, with no faults in
  // between.
  auto again = NewFileStore(path, fsutil::RealFileSystem());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_TRUE(base::Is((*again)->Get("t1", "g-2").error(), ErrNotFound()));
  EXPECT_EQ((*again)->Get("t1", "g-1")->state, State::kRevoked);
}

TEST(GrantRegisterTest, UncertainAppendForgetsTheGrantAndLatches) {
  TempDir dir;
  const std::string path = dir.Join("grants.jsonl");
  fsutil::testing::FaultFileSystem fs;
  auto store = NewFileStore(path, fs);
  ASSERT_TRUE(store);
  ASSERT_TRUE((*store)->Register(G("g-1")));
  // The flush fails, and so does the cut that would undo the append.
  fs.Fail(fsutil::testing::Op::kSync, path, EIO, 0, 1);
  // With the cut failing as well, the store can't know whether the line for g-2 is in the file.
  // This is what turns an ordinary failure into ErrAppendUncertain.
  fs.Fail(fsutil::testing::Op::kTruncate, path, EIO, 0, 1);
  auto r = (*store)->Register(G("g-2"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  // The grant was never confirmed, so the open store must not show it, whatever bytes were left in
  // the file.
  EXPECT_TRUE(base::Is((*store)->Get("t1", "g-2").error(), ErrNotFound()));
  auto later = (*store)->Transition("t1", "g-1", State::kRevoked);
  ASSERT_FALSE(later);  // latched: refused until reopened
  EXPECT_TRUE(base::Is(later.error(), fsutil::ErrAppendUncertain()));
  // Reads still work while changes are refused, and the refused transition left the state in
  // memory as it was.
  EXPECT_EQ((*store)->Get("t1", "g-1")->state, State::kGranted);
}

TEST(GrantRegisterTest, TornLastLineIsSetAsideOnOpen) {
  TempDir dir;
  const std::string path = dir.Join("grants.jsonl");
  const std::string whole = Line("register", kGrant);
  // The second line has no newline, which marks it as an append that never finished.
  ASSERT_TRUE(base::fs::WriteFile(path, whole + "{\"version\":1,\"op\":\"regi", 0600));
  auto s = NewFileStore(path, fsutil::RealFileSystem());
  ASSERT_TRUE(s) << s.error().Message();
  // The open itself cut the file back to the last complete line, before anything new was written.
  EXPECT_EQ(*base::fs::ReadFile(path), whole);
  ASSERT_TRUE((*s)->Register(G("g-2")));  // appends after the cut, never fused
  ASSERT_TRUE((*s)->Close());
  auto again = NewFileStore(path, fsutil::RealFileSystem());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->List("t1")->size(), 2u);
}

// A read serves what is whole and changes nothing: the torn or cut last line
// stays where it is, no lock file or directory is made, and a change is
// refused.
TEST(GrantRegisterTest, AReadOnlyOpenRepairsAndCreatesNothing) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string whole = Line("register", kGrant);
  // Stands for a 4997-byte line whose first 4096 bytes came back as zeros while its tail and its
  // newline survived.
  const std::string lost = std::string(4096, '\0') + std::string(900, 'x') + "\n";
  struct Case {
    std::string name;
    std::string content;
    size_t grants;
  } cases[] = {
      {"whole", whole, 1},
      {"a torn last line", whole + "{\"version\":1,\"op\":\"regi", 1},
      {"a last line that lost its first sector", whole + lost, 1},
  };
  // Only the folder is made beforehand. A lock file found in it later could only have come from
  // the open.
  ASSERT_TRUE(fs.MkdirAll("/mem/reg", 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fsutil::WriteFile("/mem/reg/grants.jsonl", c.content, 0600, fs));
    auto s = NewFileStoreReadOnly("/mem/reg/grants.jsonl", fs);
    ASSERT_TRUE(s) << s.error().Message();
    // The damaged tail is skipped for reading, so each case still yields its one whole grant.
    EXPECT_EQ((*s)->List("t1")->size(), c.grants);
    auto changed = (*s)->Register(G("g-2"));
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().Message(),
              "provision: the grant register /mem/reg/grants.jsonl was opened read-only");
    ASSERT_TRUE((*s)->Close());
    // Compared with the full content, damaged tail included, where an open for writing would have
    // cut it off.
    EXPECT_EQ(fs.Contents("/mem/reg/grants.jsonl"), c.content);
    auto listed = fs.ReadDir("/mem/reg");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 1u);  // no store.lock, no side file
  }
  // A register not written yet reads as empty, in a directory not made.
  auto none = NewFileStoreReadOnly("/mem/none/grants.jsonl", fs);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE((*none)->List("t1")->empty());
  // Opening and listing an absent register must not create its folder as a side effect.
  EXPECT_FALSE(fs.Lstat("/mem/none"));
}

// A power loss can keep an append's newline and lose its first sector: a
// last line that begins with zero bytes was never flushed and is set aside;
// followed by another line it is damage.
TEST(GrantRegisterTest, LastLineThatLostItsFirstSectorIsSetAsideOnOpen) {
  TempDir dir;
  const std::string path = dir.Join("grants.jsonl");
  const std::string whole = Line("register", kGrant);
  // The newline at the end makes this look like a finished line, so the zero bytes at its start
  // are the only sign that it was lost.
  std::string lost = std::string(4096, '\0') + std::string(900, 'x') + "\n";
  struct Case {
    std::string name;
    std::string content;
    size_t grants;
  } cases[] = {
      {"the only line", lost, 0},
      {"after a whole line", whole + lost, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::WriteFile(path, c.content, 0600));
    auto s = NewFileStore(path, fsutil::RealFileSystem());
    ASSERT_TRUE(s) << s.error().Message();
    EXPECT_EQ((*s)->List("t1")->size(), c.grants);
    // The expected rest is the content minus the lost line: nothing for the first case, the whole
    // line for the second.
    EXPECT_EQ(*base::fs::ReadFile(path), c.content.substr(0, c.content.size() - lost.size()));
    ASSERT_TRUE((*s)->Close());
  }
  // The order is now reversed. With a complete line after it the zeroed line is no longer the tail
  // of the file, so the open is refused and must leave the file untouched.
  ASSERT_TRUE(base::fs::WriteFile(path, lost + whole, 0600));
  auto refused = NewFileStore(path, fsutil::RealFileSystem());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find(" line 1 is not readable"), std::string::npos)
      << refused.error().Message();
  EXPECT_EQ(*base::fs::ReadFile(path), lost + whole);
}

TEST(GrantRegisterTest, OpensLocksAppendsAndReplaysOnTheGivenFileSystemAlone) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string path = "/mem/reg/grants.jsonl";
  {
    auto store = NewFileStore(path, fs);
    ASSERT_TRUE(store) << store.error().Message();
    // The folder lock has to work on the in-memory file system as well, though no real file stands
    // behind it.
    auto second = NewFileStore("/mem/reg/other.jsonl", fs);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(),
              "provision: store directory /mem/reg is already open by another writer");
    ASSERT_TRUE((*store)->Register(G("g-1")));
    EXPECT_EQ(fs.Contents(path), Line("register", kGrant));
    ASSERT_TRUE((*store)->Close());
  }
  // A torn last line is set aside on that file system too.
  auto f = fs.Open(path, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kAppend, 0);
  ASSERT_TRUE(f);
  // Writes half a line past the store, as an interrupted append would leave it.
  ASSERT_TRUE((*f)->Write("{\"version\":1,\"op\":\"regi"));
  ASSERT_TRUE((*f)->Close());
  auto again = NewFileStore(path, fs);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fs.Contents(path), Line("register", kGrant));
  ASSERT_TRUE((*again)->Get("t1", "g-1"));
  ASSERT_TRUE((*again)->Register(G("g-2")));
  EXPECT_EQ((*again)->List("t1")->size(), 2u);
  // Nothing may have leaked onto the real disk, so the path used in memory must not exist there.
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

// Registers grants into `args[0]` from id `args[1]` on until killed,
// reporting each id once Register reported it.
TEVU_CHILD_ROLE(RegisterForever) {
  auto store = NewFileStore(args[0], fsutil::RealFileSystem());
  if (!store) return 3;
  // Each id is new, because registering one twice would fail and end the child with exit code 4.
  for (int n = std::stoi(args[1]);; ++n) {
    Grant g = G("g-" + std::to_string(n));
    // Some lines longer than a page, so a kill can land inside one write.
    g.spec.map()["pad"] = base::text::Repeat("pad-", n % 3 == 0 ? 2500 : 25);
    if (!(*store)->Register(g)) return 4;
    // Runs only after Register succeeded, so every reported id is one the register has promised to
    // keep. A kill between the two steps leaves a grant that is held but not reported, which the
    // test allows.
    base::testing::ReportProgress(std::to_string(n));
  }
}

// A child registers grants in a loop, reporting each id once Register
// reported it; it is killed at a random moment. Every reopen must open and
// hold every reported grant.
TEST(GrantRegisterCrashTest, KilledWriterLosesNoReportedGrant) {
  TempDir dir;
  const std::string path = dir.Join("grants.jsonl");
  // A fixed seed gives the same series of delays on each run, though where a kill lands still
  // depends on scheduling.
  std::mt19937 rng(39);
  std::uniform_int_distribution<int> delay_ms(5, 40);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Round 2 starts at 200000, for example. All rounds write to one file, so a later child also
    // replays what the killed ones before it left behind.
    const int first = 100000 * round;  // each child its own ids
    base::testing::ProgressPipe progress("RegisterForever", {path, std::to_string(first)});
    // The kill lands at a random moment after the child's first grant.
    const bool registered = progress.Await();
    if (registered) progress.TakeFor(std::chrono::milliseconds(delay_ms(rng)));
    // Killed even when nothing was registered, so that Wait returns and the checks below can
    // report it.
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    // A child that ended by itself, with 3 for a failed open or 4 for a failed Register, was not
    // killed and fails here with its exit code.
    ASSERT_TRUE(exit.killed) << "child exited with " << exit.exit_code;
    ASSERT_TRUE(registered) << "the child registered nothing";

    auto store = NewFileStore(path, fsutil::RealFileSystem());
    ASSERT_TRUE(store) << store.error().Message();
    auto list = (*store)->List("t1");
    ASSERT_TRUE(list);
    std::set<std::string> held;
    for (const Grant& g : *list) held.insert(g.grant_id);
    // Checked in one direction only: a reported id must be held, while extra grants in the
    // register are fine.
    for (const std::string& id : progress.lines()) {
      EXPECT_TRUE(held.contains("g-" + id)) << "reported grant g-" << id << " was lost";
    }
  }
}

}  // namespace
}  // namespace tevu::provision
