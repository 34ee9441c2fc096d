/*
 * Drives the agent register through its public calls and checks the answers, the exact error texts
 * and the files left behind. Most tests share a fixture that opens stores on a fresh temporary
 * directory, while others pass an in-memory file system or one that fails a chosen operation.
 * Damage is planted by writing files directly, past the store, and then reading through it. The
 * last two tests follow a staged record: it is staged with a journal mark, sealed or left
 * unsealed, and handed to ResolvePending, whose outcome is compared with what remains on disk.
 */
#include "internal/lifecycle/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/store_kind.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/journal/journal.h"
#include "internal/lifecycle/fixture_test.h"
#include "internal/lifecycle/seal.h"

namespace tevu::lifecycle {
namespace {

using fsutil::testing::FaultFileSystem;
using fsutil::testing::Op;
using testing::T;
using testing::ValidRecord;

// The directory is a member, so each test starts with an empty register. Stores opened within one
// test share only what is on disk, since a store keeps no state besides its path.
class StoreTest : public ::testing::Test {
 protected:
  // Checks with EXPECT rather than ASSERT because ASSERT returns without a value, which a function
  // returning a Store cannot do.
  Store Open() {
    auto st = OpenStore(dir_.path(), fsutil::RealFileSystem());
    EXPECT_TRUE(st) << st.error().Message();
    return *std::move(st);
  }
  std::string PathOf(std::string_view name) { return base::fs::Join(dir_.path(), name); }
  // Dereferences the result unchecked, so the named file must already exist.
  std::string Read(std::string_view name) { return *base::fs::ReadFile(PathOf(name)); }
  // Writes straight to the path, without the store's lock, checks or hash, which is how the tests
  // plant edited and foreign files. A failed ASSERT here leaves only this helper; the calling test
  // runs on.
  void Write(std::string_view name, std::string_view data) {
    ASSERT_TRUE(base::fs::WriteFile(PathOf(name), data, 0600));
  }
  // The names in the directory.
  std::vector<std::string> Names(std::string_view sub = "") {
    // Whatever else lies in the directory is returned, including subdirectories, staged files and
    // leftover temporaries, so comparing the result with a single name also proves that nothing
    // was left over.
    std::vector<std::string> out;
    auto entries = base::fs::ReadDir(sub.empty() ? dir_.path() : PathOf(sub));
    EXPECT_TRUE(entries);
    // The lock and the mark every store's directory holds are passed over.
    for (const auto& e : *entries) {
      if (e.name != fsutil::kStoreLockName && e.name != fsutil::kStoreMarkName) {
        out.push_back(e.name);
      }
    }
    return out;
  }
  base::testing::TempDir dir_;
};

TEST(SlugTest, Table) {
  struct Case {
    std::string id, want;
  };
  // A replaced character gives one underscore however many bytes it takes: the accented letters
  // are two bytes each, yet the fourth case gives "_t_". Bytes that are not valid UTF-8 are
  // replaced singly, so "\xff\xfe" gives two.
  const std::vector<Case> cases = {
      {"agent-7.v2_x", "agent-7.v2_x"},
      {"a/b", "a_b"},
      {"a:b", "a_b"},
      {"\u00e9t\u00e9", "_t_"},
      {"\xff\xfe", "__"},
      {"", "unnamed"},
      {"日本", "__"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Slug(c.id), c.want);
  }
}

TEST_F(StoreTest, OpenCreatesParentsAndRefusesABlankPath) {
  // A path of spaces alone counts as no directory, so it is refused before anything is created
  // under such a name.
  auto blank = OpenStore("  ", fsutil::RealFileSystem());
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "lifecycle: the register requires a directory");
  // None of the three levels exists yet, so the open has to create the parents as well as the
  // register itself.
  const std::string deep = PathOf("a/b/register");
  auto st = OpenStore(deep, fsutil::RealFileSystem());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Dir(), deep);
  // The mask drops the file type bits that a stat mode also carries, leaving the permissions:
  // owner only.
  EXPECT_EQ(base::fs::Stat(deep)->mode & 0777, 0700u);
}

TEST_F(StoreTest, SaveGetAndReplace) {
  Store st = Open();
  Record rec = ValidRecord();
  rec.display_name = "Invoice <bot>";
  auto saved = st.Save(rec);
  ASSERT_TRUE(saved) << saved.error().Message();
  // The hash of the record as passed in equals the stored one, so whatever Save fills in on its
  // copy does not enter the hash. Otherwise a record could not be checked against a hash it
  // carries itself.
  EXPECT_EQ(saved->record_hash, *Hash(rec));
  EXPECT_FALSE(saved->sealed_at.IsZero());
  const std::string text = Read("acme__agent-7.json");
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("Invoice \\u003cbot\\u003e"), std::string::npos);
  EXPECT_NE(text.find("\n  \"tenant_id\": \"acme\",\n"), std::string::npos);
  auto got = st.Get("acme", "agent-7");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, *saved);

  // The same tenant and agent again is a replacement, not a collision. The sealing time is set
  // this time, so Save must keep it rather than put in the current time.
  rec.display_name = "Renamed";
  rec.sealed_at = T("2026-04-01T00:00:00+02:00");
  auto again = st.Save(rec);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sealed_at, rec.sealed_at);
  EXPECT_EQ(st.Get("acme", "agent-7")->display_name, "Renamed");
  EXPECT_EQ(Names(), std::vector<std::string>{"acme__agent-7.json"});

  // An empty manager fails validation, so the record is refused although its file already belongs
  // to this agent.
  rec.manager = "";
  EXPECT_FALSE(st.Save(rec));
}

TEST_F(StoreTest, GetOfAnUnknownAgent) {
  Store st = Open();
  auto none = st.Get("acme", "ghost");
  ASSERT_FALSE(none);
  // The error matches the sentinel and still names the agent and tenant, so callers should test
  // with base::Is and not compare the text.
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound()));
  EXPECT_EQ(none.error().Message(),
            "lifecycle: the register holds no such agent: ghost in tenant acme");
}

TEST_F(StoreTest, CollisionsAreRefused) {
  Store st = Open();
  Record a = ValidRecord();
  // "team/bot" and "team:bot" both slug to "team_bot", so both records map to acme__team_bot.json.
  a.agent_id = "team/bot";
  ASSERT_TRUE(st.Save(a));
  Record b = a;
  b.agent_id = "team:bot";
  auto refused = st.Save(b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "lifecycle: the register file " + PathOf("acme__team_bot.json") +
                " already holds agent \"team/bot\" of tenant \"acme\"; two agents whose ids "
                "differ only in punctuation cannot share a file");
  // The refused save left the first agent's record as it was.
  EXPECT_EQ(st.Get("acme", "team/bot")->agent_id, "team/bot");
  // Get reaches the same file by the slugged name, then compares the ids inside it with those
  // asked for. Without that comparison it would answer with another agent's record.
  auto mismatch = st.Get("acme", "team:bot");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(),
            "lifecycle: " + PathOf("acme__team_bot.json") +
                " holds agent \"team/bot\" of tenant \"acme\", not \"team:bot\" of \"acme\"");

  // A file that is not JSON is no collision: it is replaced.
  Write("acme__agent-7.json", "not json");
  EXPECT_TRUE(st.Save(ValidRecord()));
}

TEST_F(StoreTest, EditedOrUnsealedFilesAreNeverAnswered) {
  Store st = Open();
  ASSERT_TRUE(st.Save(ValidRecord()));
  const std::string good = Read("acme__agent-7.json");
  struct Case {
    std::string name, from, to, want;
  };
  // The second edit renames the key instead of blanking its value. The record still decodes, with
  // the unknown key passed over and record_hash empty, and a missing hash gets its own message
  // rather than the mismatch one.
  const std::vector<Case> cases = {
      {"display name edited", "\"Invoice bot\"", "\"Invoice b0t\"",
       "lifecycle: the stored record for agent-7 does not match its own hash; it was edited after "
       "it was sealed"},
      {"record hash removed", "\"record_hash\"", "\"removed_hash\"",
       "lifecycle: the stored record for agent-7 carries no record_hash; the seal was removed "
       "after it was stored, and a record that cannot be verified cannot be answered from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts again from the good text, so the edits do not add up.
    std::string edited = good;
    edited.replace(edited.find(c.from), c.from.size(), c.to);
    Write("acme__agent-7.json", edited);
    auto got = st.Get("acme", "agent-7");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want);
    // One bad file fails the whole listing with the message Get gives, so a caller is not handed a
    // shorter list that looks complete.
    auto all = st.List();
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().Message(), c.want);
  }
  // Valid JSON of the wrong shape, an array where an object is needed, is reported as a decoding
  // failure that names the file.
  Write("acme__agent-7.json", "[1]");
  EXPECT_TRUE(st.Get("acme", "agent-7")
                  .error()
                  .Message()
                  .starts_with("lifecycle: " + PathOf("acme__agent-7.json") +
                               " is not an onboarding record: "));
  // A key named twice, the sealed value last, where a reader that keeps the
  // first would see another record under the same hash.
  std::string repeated = good;
  repeated.insert(repeated.find("\"display_name\""), "\"display_name\": \"Invoice b0t\",");
  Write("acme__agent-7.json", repeated);
  auto twice = st.Get("acme", "agent-7");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "lifecycle: " + PathOf("acme__agent-7.json") +
                " is not an onboarding record: json: key \"display_name\" appears twice; each key "
                "may appear only once");
  EXPECT_FALSE(st.List());
}

TEST_F(StoreTest, ListSortsByTenantThenAgentAndSkipsOtherFiles) {
  Store st = Open();
  // Saved out of order on purpose, with the tenants interleaved, so the sorted result cannot come
  // from the order of writing.
  for (const auto& [tenant, agent] : std::vector<std::pair<std::string, std::string>>{
           {"beta", "a1"}, {"acme", "z9"}, {"acme", "B2"}, {"beta", "A0"}}) {
    Record r = ValidRecord();
    r.tenant_id = tenant;
    r.agent_id = agent;
    ASSERT_TRUE(st.Save(r));
  }
  // Neither entry may disturb the listing: one lacks the .json suffix, and the other has it but
  // lies a level down, under offboardings.
  Write("notes.txt", "ignored");
  ASSERT_TRUE(base::fs::MkdirAll(PathOf("offboardings/x.json")));
  auto all = st.List();
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> order;
  for (const Record& r : *all) order.push_back(r.tenant_id + "/" + r.agent_id);
  EXPECT_EQ(order, (std::vector<std::string>{"acme/B2", "acme/z9", "beta/A0", "beta/a1"}));

  // A .json file directly in the register is taken for a record whatever its name, so one that is
  // no valid record fails the listing instead of being skipped.
  Write("stray.json", R"({"hello":"world"})");
  EXPECT_FALSE(st.List());
}

// An offboarding that passes the count checks as it stands: one unconfirmed item counted as 1, and
// nothing confirmed. No record_hash is set, so the save has to compute it.
Offboarding FinishedOffboarding() {
  Offboarding off;
  off.offboarding_id = "off_1";
  off.agent_id = "agent-7";
  off.tenant_id = "acme";
  off.display_name = "Invoice bot";
  off.manager = "alice";
  off.sealed_at = T("2026-05-01T10:00:00Z");
  off.unconfirmed = {Confirmation{.kind = "mailbox",
                                  .locator = "m",
                                  .manual = true,
                                  .detail = "UNCONFIRMED: a person must close it"}};
  off.unconfirmed_count = 1;
  off.plan_hash = "abc";
  return off;
}

TEST_F(StoreTest, SaveOffboardingChecksCountsAndHash) {
  Store st = Open();
  Offboarding off = FinishedOffboarding();
  auto path = st.SaveOffboarding(off);
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, PathOf("offboardings/acme__agent-7.json"));
  EXPECT_EQ(base::fs::Stat(PathOf("offboardings"))->mode & 0777, 0700u);
  auto stored = base::json::Decode<Offboarding>(*base::fs::ReadFile(*path));
  ASSERT_TRUE(stored);
  // An empty record_hash is filled in by the save, while one that is present must match, as the
  // "deadbeef" case below shows.
  EXPECT_EQ(stored->record_hash, *Hash(off));

  // Claims one confirmed item while the list of confirmed ones stays empty, so 1 is compared with
  // 0 and the save is refused.
  Offboarding counted = off;
  counted.confirmed_count = 1;
  auto bad_count = st.SaveOffboarding(counted);
  ASSERT_FALSE(bad_count);
  EXPECT_EQ(bad_count.error().Message(),
            "lifecycle: offboarding off_1 counts 1 confirmed and 1 unconfirmed but carries 0 and "
            "1; the counts and the lists disagree");

  // The message gives the same hash as for the untouched offboarding, so the record_hash field is
  // left out of the bytes that are hashed.
  Offboarding wrong = off;
  wrong.record_hash = "deadbeef";
  auto bad_hash = st.SaveOffboarding(wrong);
  ASSERT_FALSE(bad_hash);
  EXPECT_EQ(bad_hash.error().Message(),
            "lifecycle: offboarding off_1 carries hash deadbeef but "
            "its bytes hash to " +
                *Hash(off));

  Offboarding other = off;
  other.agent_id = "agent:7";
  other.tenant_id = "acme";
  // "agent:7" slugs to "agent_7", not "agent-7": no collision there.
  EXPECT_TRUE(st.SaveOffboarding(other));
  // "agent/7" slugs to "agent_7" as well, the file that "agent:7" has just taken, so this one does
  // collide.
  Offboarding twin = off;
  twin.agent_id = "agent/7";
  auto collided = st.SaveOffboarding(twin);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().Message(),
            "lifecycle: the register file " + PathOf("offboardings/acme__agent_7.json") +
                " already holds an offboarding of agent \"agent:7\" of tenant \"acme\"; two "
                "identities whose ids differ only in punctuation cannot share a file");
}

TEST(StoreMemoryTest, SavesReadsAndListsOnTheGivenFileSystemAlone) {
  fsutil::testing::MemoryFileSystem fs;
  auto st = OpenStore("/mem/register", fs);
  ASSERT_TRUE(st) << st.error().Message();
  auto saved = st->Save(ValidRecord());
  ASSERT_TRUE(saved) << saved.error().Message();
  ASSERT_TRUE(fs.Contents("/mem/register/acme__agent-7.json"));
  auto got = st->Get("acme", "agent-7");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, *saved);
  auto listed = st->List();
  ASSERT_TRUE(listed) << listed.error().Message();
  EXPECT_EQ(*listed, std::vector<Record>{*saved});
  auto path = st->SaveOffboarding(FinishedOffboarding());
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(*path, "/mem/register/offboardings/acme__agent-7.json");
  EXPECT_TRUE(fs.Contents(*path));
  // Nothing appeared at that path on the real disk, so the directory creation went through the
  // given file system too. The check needs a machine that has no /mem of its own.
  EXPECT_FALSE(base::fs::Lstat("/mem"));
}

TEST_F(StoreTest, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  {
    // The old file is laid down through the real file system, so the faults below strike only the
    // replacement.
    Store st = Open();
    ASSERT_TRUE(st.Save(ValidRecord()));
  }
  const std::string before = Read("acme__agent-7.json");
  struct Case {
    Op op;
    std::string want;
  };
  // The cases follow the order of a write: create the temporary, write, flush, close, rename. All
  // five come before or at the rename, so the old file must survive each of them.
  const std::vector<Case> cases = {
      {Op::kOpen, "lifecycle: create temporary register file: "},
      {Op::kWrite, "lifecycle: write the register file: "},
      {Op::kSync, "lifecycle: flush the register file: "},
      {Op::kClose, "lifecycle: close the register file: "},
      {Op::kRename, "lifecycle: install the register file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    FaultFileSystem fs;
    // Past the reads of the register's mark: the open's look and the look
    // again under the lock.
    fs.Fail(c.op, "", EIO, c.op == Op::kOpen || c.op == Op::kClose ? 2 : 0);
    auto st = OpenStore(dir_.path(), fs);
    ASSERT_TRUE(st);
    Record changed = ValidRecord();
    changed.display_name = std::string(5000, 'n');  // longer than a page
    auto saved = st->Save(changed);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().Message().starts_with(c.want)) << saved.error().Message();
    EXPECT_EQ(Read("acme__agent-7.json"), before);
    EXPECT_EQ(Names(), std::vector<std::string>{"acme__agent-7.json"});
  }
  // A failed directory flush leaves the new file in place and says so.
  FaultFileSystem fs;
  // This flush comes after the rename, so Save returns an error although the new record is already
  // in place. A caller cannot take a failed save to mean that the old record still stands.
  fs.Fail(Op::kSync, dir_.path(), EIO);
  auto st = OpenStore(dir_.path(), fs);
  Record changed = ValidRecord();
  changed.display_name = "New";
  EXPECT_FALSE(st->Save(changed));
  EXPECT_EQ(Store(dir_.path(), fsutil::RealFileSystem()).Get("acme", "agent-7")->display_name,
            "New");
}

// A record staged for its seal is installed by any journal that holds the
// seal, wherever it is. One whose seal is not there is discarded only by a
// journal shown to be the one it waits for (it holds the tenant's record the
// mark names, or, for a mark of no record, it is the directory named) and
// left by any other. While it waits, no save writes its file.
TEST_F(StoreTest, AStagedRecordIsDiscardedOnlyByTheJournalItWaitsFor) {
  // Two journals of the tenant, each with one record of its own.
  std::unique_ptr<journal::JournalStore> mine = journal::NewMemStore();
  // Both journals will hold exactly one record of the tenant, so the count of 1 cannot tell them
  // apart. The intent ids sealed below differ, and the marked hash is what separates the two.
  std::unique_ptr<journal::JournalStore> other = journal::NewMemStore();
  Record first = ValidRecord();
  first.agent_id = "agent-1";
  first.sealed_at = first.onboarded_at;
  ASSERT_TRUE(SealOnboardingAs(*mine, "pb_1", first, "onb_first_here"));
  ASSERT_TRUE(SealOnboardingAs(*other, "pb_1", first, "onb_first_there"));
  auto marked = MarkJournal(*mine, "/journals/a", "acme");
  ASSERT_TRUE(marked) << marked.error().Message();
  EXPECT_EQ(marked->count, 1u);
  EXPECT_FALSE(marked->last_hash.empty());
  // The count stays 0 and the hash empty, the mark of a journal with no record of the tenant, so
  // only the directory is left to compare.
  const JournalMark unmarked{.dir = "/journals/a"};

  using Outcome = Store::Outcome;
  // The first two cases show that a marked hash outweighs the path: the right journal is known
  // after a move, and another one at the old path is not mistaken for it. The last two show the
  // reverse for an empty mark, where the path decides even though the journal there now holds a
  // record.
  struct Case {
    std::string name;
    JournalMark mark;
    journal::Store* journal;
    std::string dir;  // where the journal is now
    Outcome want;
  } cases[] = {
      {"marked, its journal moved", *marked, mine.get(), "/moved/a", Outcome::kDiscarded},
      {"marked, another journal at its path", *marked, other.get(), "/journals/a", Outcome::kLeft},
      {"no record marked, at its path", unmarked, other.get(), "/journals/a", Outcome::kDiscarded},
      {"no record marked, elsewhere", unmarked, mine.get(), "/moved/a", Outcome::kLeft},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh register for each case, because a record left waiting would block the next case from
    // staging the same file.
    base::testing::TempDir dir;
    Store st(dir.path(), fsutil::RealFileSystem());
    Record rec = ValidRecord();
    // Neither journal holds this intent id, so installing is ruled out and the outcome turns on
    // the mark alone.
    rec.journal_intent_id = "onb_never_sealed";
    ASSERT_TRUE(st.StageOnboarding(rec, c.mark));
    auto saved = st.Save(ValidRecord());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(base::Is(saved.error(), ErrPending()));

    auto resolved = st.ResolvePending(*c.journal, c.dir);
    ASSERT_TRUE(resolved) << resolved.error().Message();
    ASSERT_EQ(resolved->size(), 1u);
    EXPECT_EQ((*resolved)[0].outcome, c.want);
    // The staged file must outlive the call only when it was left; a discarded one is removed.
    EXPECT_EQ(base::fs::Stat(st.RecordPath("acme", "agent-7") + ".pending").has_value(),
              c.want == Outcome::kLeft);
    if (c.want == Outcome::kLeft) {
      EXPECT_THAT((*resolved)[0].journal, ::testing::HasSubstr("/journals/a"));
    }
  }
}

// A sealed record is installed by the journal that holds its seal, moved or
// not; a record staged before journals were marked (its journal named by its
// directory alone) is read as it was written.
TEST_F(StoreTest, ASealedRecordIsInstalledWhereverItsJournalIs) {
  Store st = Open();
  std::unique_ptr<journal::JournalStore> j = journal::NewMemStore();
  Record rec = ValidRecord();
  rec.journal_intent_id = "onb_sealed";
  auto staged = st.StageOnboarding(rec, JournalMark{.dir = "/journals/a"});
  ASSERT_TRUE(staged) << staged.error().Message();
  // The form every staged record took before marks: no count, no hash.
  auto raw = base::fs::ReadFile(st.RecordPath("acme", "agent-7") + ".pending");
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, ::testing::Not(::testing::HasSubstr("journal_count")));
  // Seals the record that staging returned, not the one passed in, because that is the form that
  // will be stored, with its hash and sealing time set.
  ASSERT_TRUE(SealOnboardingAs(*j, "pb_1", *staged, "onb_sealed"));
  // The directory differs from the marked one and the mark names no record, so an unsealed record
  // would be left here. Finding the seal in the journal is enough to install it.
  auto installed = st.ResolvePending(*j, "/somewhere/else");
  ASSERT_TRUE(installed) << installed.error().Message();
  ASSERT_EQ(installed->size(), 1u);
  EXPECT_EQ((*installed)[0].outcome, Store::Outcome::kInstalled);
  EXPECT_EQ((*installed)[0].path, st.RecordPath("acme", "agent-7"));
  EXPECT_EQ(Names(), std::vector<std::string>{"acme__agent-7.json"});
  auto got = st.Get("acme", "agent-7");
  ASSERT_TRUE(got) << got.error().Message();
  // What is read back equals what staging returned, so the install stored the sealed record
  // unchanged.
  EXPECT_EQ(*got, *staged);
}

}  // namespace
}  // namespace tevu::lifecycle
