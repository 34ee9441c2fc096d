/*
 * Exercises the work store through real, fault-injecting and in-memory file systems, checking what
 * the store returns and the exact bytes it leaves on disk. Most tests follow one path: change
 * items through a store, alter the files or inject a fault, then open again for writing or read
 * with ReadStored and compare the outcome. The fixture supplies a temporary directory and a fake
 * clock that no test advances. Because one writer holds the directory at a time, a store has to be
 * closed or destroyed before the next one opens. The last test kills a child process repeatedly
 * and checks that every change it reported survived.
 */
#include "internal/work/file_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>

#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"
#include "internal/timeutil/timeutil.h"

namespace tevu::work {
namespace {

using base::Duration;
using base::Time;
using base::testing::TempDir;
using fsutil::testing::FaultFileSystem;
using fsutil::testing::Op;
using types::EffectKey;
using types::Work;
using types::WorkState;

// The fixture's clock starts here, and the timestamp strings written out in expected lines and in
// WriteChain name the same instant, so a change here must be made there too.
const Time kStart = Time::Unix(1767225600, 0);  // 2026-01-01T00:00:00Z

// Leaves revision and timestamps unset, since Create fills them in. The default budget of 10 has
// to cover the amounts the tests commit: the largest sum live at once is 1.10 + 2.20 + 3.30 =
// 6.60.
Work Item(std::string id, std::string tenant = "t1", double budget = 10) {
  Work w;
  w.work_id = std::move(id);
  w.tenant_id = std::move(tenant);
  w.title = "Refund order";
  w.state = WorkState::kOpen;
  w.sponsor = "mgr";
  w.budget_usd = budget;
  return w;
}

// Returns "<missing>" on any read failure, not just absence, so comparing with it checks that a
// file cannot be read, and two failed reads compare equal.
std::string Read(const std::string& path) {
  auto data = base::fs::ReadFile(path);
  return data ? *data : "<missing>";
}

// Splits on newline alone and keeps blank lines and carriage returns, so an index plus one is the
// physical line number. "a\n\nb" gives "a", "" and "b"; a closing newline adds no empty entry, and
// a final line without one is still returned.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::string data = Read(path);
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    out.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Ends every line with a newline, so it cannot produce a torn tail; tests that need one write raw
// bytes. A failed ASSERT here returns from this helper alone and the calling test runs on.
void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string data;
  for (const auto& l : lines) data += l + "\n";
  ASSERT_TRUE(base::fs::WriteFile(path, data, 0600));
}

// Re-seals lines in order after an edit, mending every link, as a careful
// forger would.
std::vector<std::string> Reseal(std::vector<std::string> lines, size_t from) {
  // Holds the hash of the line before, and is empty for the first line, which is the link a chain
  // starts with.
  std::string prev;
  for (size_t k = 0; k < lines.size(); ++k) {
    auto rec = base::json::Decode<DiskRecord>(lines[k]);
    EXPECT_TRUE(rec);
    if (k >= from) {
      rec->prev_hash = prev;
      rec = SealRecord(*rec);
      lines[k] = *EncodeRecord(*rec);
    }
    prev = rec->hash;
  }
  return lines;
}

// Stores are locals of the test bodies, so they are destroyed before the directory and the clock
// they point to. Helpers that only report a non-fatal failure let the test continue, which is why
// some tests check the returned pointer before using it.
class FileStoreTest : public ::testing::Test {
 public:
  FileStoreTest() : clock_(kStart) {}

  // Opens for writing on the given file system, or the real one when null. A refusal is recorded
  // as a test failure and gives a null pointer.
  std::unique_ptr<WorkStore> Open(FaultFileSystem* fs = nullptr) {
    auto st = NewFileStore(dir_.path(), fs != nullptr ? *fs : fsutil::RealFileSystem(),
                           FileStoreOptions{&clock_});
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *std::move(st) : nullptr;
  }

  // Returns the refusal's message, or "" when the open succeeds. The attempt is a real writable
  // open: on success it may already have repaired a head or moved a torn tail, and the store is
  // dropped on return.
  std::string Refusal() {
    auto st = NewFileStore(dir_.path(), fsutil::RealFileSystem(), FileStoreOptions{&clock_});
    return st ? "" : st.error().Message();
  }

  // Three records for t1 (create, claim, commit) and one for t2.
  void Populate() {
    auto st = Open();
    ASSERT_TRUE(st->Create(Item("w1")));
    ASSERT_TRUE(st->Claim("t1", "w1", "agent", Duration::kHour));
    // The "edited line" case searches the third line for this amount as text, and several cases
    // count on t1 holding exactly three records, so neither can change alone.
    ASSERT_TRUE(st->Commit("t1", "w1", 2.5, EffectKey{"w1", "s1"}));
    ASSERT_TRUE(st->Create(Item("w1", "t2")));
    ASSERT_TRUE(st->Close());
  }

  // The ids "t1" and "t2" are their own slugs, so the tenant id can be passed straight in as the
  // file name's stem.
  std::string Data(std::string slug = "t1") { return dir_.Join(slug + ".work.jsonl"); }
  std::string Head(std::string slug = "t1") { return dir_.Join(slug + ".head.json"); }

  TempDir dir_;
  base::FakeClock clock_;
};

TEST_F(FileStoreTest, FirstAppendWritesDataAndHead) {
  auto st = Open();
  // Opening an empty directory creates no head for a tenant; the first record does.
  EXPECT_EQ(Read(Head()), "<missing>");
  ASSERT_TRUE(st->Create(Item("w1")));
  const std::vector<std::string> lines = Lines(Data());
  ASSERT_EQ(lines.size(), 1u);
  auto rec = base::json::Decode<DiskRecord>(lines[0]);
  ASSERT_TRUE(rec);
  // Matches raw text rather than decoded fields, so the order and spelling of the keys are fixed
  // too. The first record has sequence 1 and an empty link.
  EXPECT_NE(lines[0].find(R"("seq":1,"op":"create","at":"2026-01-01T00:00:00Z","prev_hash":"")"),
            std::string::npos);
  EXPECT_EQ(Read(Head()), R"({"version":1,"tenant_id":"t1","record_count":1,"record_hash":")" +
                              rec->hash + "\"}\n");
  EXPECT_EQ(base::testing::PermissionsOf(Data()), 0600u);
  ASSERT_TRUE(st->Close());
  // Closing twice succeeds, while a closed store reports ErrClosed when asked whether it is ready.
  EXPECT_TRUE(st->Close());
  EXPECT_TRUE(st->Ready().error().SameAs(ErrClosed()));
}

TEST_F(FileStoreTest, ReopenRestoresEverything) {
  {
    auto st = Open();
    ASSERT_TRUE(st->Create(Item("w1")));
    ASSERT_TRUE(st->Claim("t1", "w1", "agent", Duration::kHour));
    ASSERT_TRUE(st->CommitForIntent("t1", "w1", 1.10, EffectKey{"w1", "a"}, "int-a"));
    ASSERT_TRUE(st->Commit("t1", "w1", 2.20, EffectKey{"w1", "b"}));
    ASSERT_TRUE(st->Commit("t1", "w1", 3.30, EffectKey{"w1", "c"}));
    ASSERT_TRUE(st->Release("t1", "w1", EffectKey{"w1", "b"}));
    // A cancelled key may be committed again, here under another intent. Key "b", released just
    // above, is not reused: replay refuses a second commit of a released key.
    ASSERT_TRUE(st->CancelReservationForIntent("t1", "w1", EffectKey{"w1", "a"}, "int-a"));
    ASSERT_TRUE(st->CommitForIntent("t1", "w1", 1.10, EffectKey{"w1", "a"}, "int-a2"));
    ASSERT_TRUE(st->OptInHumanFreeApproval("t1", "w1", "mgr"));
    ASSERT_TRUE(st->Transition("t1", "w1", WorkState::kAbandoned, "dropped"));
    ASSERT_TRUE(st->Create(Item("w2")));
    ASSERT_TRUE(st->Close());
  }
  auto st = Open();
  auto w1 = st->Get("t1", "w1");
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->revision, 10u);
  EXPECT_EQ(w1->state, WorkState::kAbandoned);
  // The live entries after the release and the cancel are 3.30 and then 1.10, and the comparison
  // is exact. A total kept by adding and subtracting 2.20 and 1.10 along the way could differ in
  // its last bit.
  EXPECT_EQ(w1->committed_usd, 3.30 + 1.10);
  EXPECT_EQ(st->History("t1", "w1")->size(), 10u);
  // The clock has not moved, so the one-hour lease did not lapse; a later operation ended it, and
  // the replay has to reach the same result.
  EXPECT_FALSE(st->Lease("t1", "w1")->present);
  EXPECT_TRUE(st->LiveReservationForIntent("t1", "w1", EffectKey{"w1", "a"}, "int-a2")->live);
  // Appends continue the chain.
  ASSERT_TRUE(st->Transition("t1", "w2", WorkState::kBlocked, ""));
  auto lines = Lines(Data());
  ASSERT_EQ(lines.size(), 12u);
  auto last = base::json::Decode<DiskRecord>(lines.back());
  auto before = base::json::Decode<DiskRecord>(lines[10]);
  EXPECT_EQ(last->seq, 12u);
  EXPECT_EQ(last->prev_hash, before->hash);
  auto stored = ReadStored(dir_.path(), "", fsutil::RealFileSystem());
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->size(), 12u);
  EXPECT_EQ((*stored)[0].payload, lines[0]);
}

// Each case damages a freshly populated directory, then tries both ways in. The two expected
// errors are separate because the verified read and the writable open can judge the same bytes
// differently, as with the re-spaced line.
TEST_F(FileStoreTest, OpenCases) {
  struct Case {
    std::string name;
    // Takes the fixture as a parameter because the table's lambdas capture nothing. An ASSERT that
    // fails inside one ends that lambda, not the test.
    std::function<void(FileStoreTest&)> damage;
    std::string open_error;    // "" when NewFileStore opens
    std::string stored_error;  // "" when ReadStored reads
  };
  const std::string integrity = "work: stored work file failed integrity verification: ";
  const std::vector<Case> cases = {
      {"untouched", [](FileStoreTest&) {}, "", ""},
      {"head missing", [](FileStoreTest& t) { ASSERT_TRUE(base::fs::Remove(t.Head())); }, "", ""},
      {"head lagging",
       [](FileStoreTest& t) {
         auto first = base::json::Decode<DiskRecord>(Lines(t.Data())[0]);
         ASSERT_TRUE(base::fs::WriteFile(
             t.Head(),
             R"({"version":1,"tenant_id":"t1","record_count":1,"record_hash":")" + first->hash +
                 "\"}\n",
             0600));
       },
       "", ""},
      {"tail cut",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         // Leaves one line under a head that counts three, so the message reports 3 - 1 = 2 lines
         // removed. The remaining line is intact in itself; the head alone reveals the loss.
         lines.resize(1);
         WriteLines(t.Data(), lines);
       },
       "holds 1 lines and the head commitment for tenant \"t1\" commits to 3; 2 work line(s) "
       "were removed from the tail",
       "2 work line(s) were removed from the tail"},
      {"committed line rewritten and resealed",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         auto rec = base::json::Decode<DiskRecord>(lines[1]);
         rec->actor_id = "mallory";
         rec->work.assignee = "mallory";
         lines[1] = *EncodeRecord(*rec);
         WriteLines(t.Data(), Reseal(lines, 1));
       },
       "line 3 hashes to", "the committed line was rewritten"},
      {"edited line",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         // The searched text is 16 characters long and its replacement is the same length, so the
         // line stays valid JSON of equal size and only the seal can tell.
         const size_t at = lines[2].find("\"amount_usd\":2.5");
         lines[2].replace(at, 16, "\"amount_usd\":0.5");
         WriteLines(t.Data(), lines);
       },
       "tenant \"t1\" sequence 3: stored hash does not match the stored bytes",
       "stored hash does not match"},
      {"lines swapped",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         std::swap(lines[0], lines[1]);
         WriteLines(t.Data(), lines);
       },
       "t1.work.jsonl line 1 has sequence 2, want 1", "has sequence 2, want 1"},
      {"blank lines name the physical line",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         WriteLines(t.Data(), {lines[0], "", "  \t", lines[2], lines[1]});
       },
       "t1.work.jsonl line 4 has sequence 3, want 2", "line 4 has sequence 3, want 2"},
      {"blank lines alone are skipped",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         // Blank lines and a trailing carriage return are tolerated by both readers, even by the
         // read that demands the sealed encoding.
         WriteLines(t.Data(), {"", lines[0], " ", lines[1], lines[2] + "\r"});
       },
       "", ""},
      {"line over the bound",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         // The bound includes the newline, so a line of this many bytes is one byte over once
         // WriteLines ends it.
         lines.push_back(std::string(kMaxLineBytes, 'x'));
         WriteLines(t.Data(), lines);
       },
       "t1.work.jsonl: bufio.Scanner: token too long", "bufio.Scanner: token too long"},
      {"re-spaced",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         // Adds a single space after the colon. The value is unchanged and the open accepts it,
         // but the verified read promises byte-exact lines and refuses it.
         lines[0].replace(lines[0].find("\"seq\":1"), 7, "\"seq\": 1");
         WriteLines(t.Data(), lines);
       },
       "", "tenant \"t1\" sequence 1 is not stored in its canonical encoding"},
      {"another tenant's line",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data());
         // The borrowed line also has sequence 1 where 4 is due, so the expected message shows
         // that the tenant is checked before the sequence.
         lines.push_back(Lines(t.Data("t2"))[0]);
         WriteLines(t.Data(), lines);
       },
       "line 4 holds work for tenant \"t2\", which is not the tenant the file is labelled for",
       "which is not the tenant the file is labelled for"},
      {"head of another tenant",
       [](FileStoreTest& t) {
         ASSERT_TRUE(base::fs::WriteFile(t.Head(), Read(t.Head("t2")), 0600));
       },
       "holds the head commitment for tenant \"t2\", which belongs in", "which belongs in"},
      {"bad tenant fails every read",
       [](FileStoreTest& t) {
         auto lines = Lines(t.Data("t2"));
         // Only t2 is damaged while the read below asks for t1, which proves that a read of one
         // tenant still verifies the others.
         lines[0].replace(lines[0].find("Refund"), 6, "Refunx");
         WriteLines(t.Data("t2"), lines);
       },
       "tenant \"t2\" sequence 1: stored hash does not match", "tenant \"t2\" sequence 1"},
#ifndef _WIN32  // Windows has no FIFOs
      {"data file is a FIFO",
       [](FileStoreTest& t) {
         ASSERT_TRUE(base::fs::Remove(t.Data("t2")));
         // A plain blocking open of a FIFO for reading waits until a writer appears, so without a
         // check of the file type this case would hang instead of failing.
         ASSERT_EQ(mkfifo(t.Data("t2").c_str(), 0600), 0);
       },
       "t2.work.jsonl is not a regular file", "is not a regular file"},
#endif
      {"data file is a link",
       [](FileStoreTest& t) {
         const std::string outside = t.dir_.Join("outside");
         // The linked file keeps its good bytes, so the refusal can come from the link alone.
         ASSERT_TRUE(base::fs::Rename(t.Data("t2"), outside));
         ASSERT_TRUE(base::fs::Symlink(outside, t.Data("t2")));
       },
       "t2.work.jsonl is not a regular file", "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Damage, repairs and side files stay on disk, so the directory is rebuilt for every case.
    ASSERT_TRUE(base::fs::RemoveAll(dir_.path()));
    ASSERT_TRUE(base::fs::MkdirAll(dir_.path(), 0700));
    Populate();
    c.damage(*this);
    // Must run before Refusal, whose successful open rewrites a missing or lagging head; the read
    // has to meet the damage as it was made.
    auto stored = ReadStored(dir_.path(), "t1", fsutil::RealFileSystem());
    if (c.stored_error.empty()) {
      EXPECT_TRUE(stored) << stored.error().Message();
    } else {
      ASSERT_FALSE(stored);
      EXPECT_NE(stored.error().Message().find(c.stored_error), std::string::npos)
          << stored.error().Message();
    }
    // Taken after the damage, so it is the damaged file that a refused open must leave unchanged.
    const std::string before = Read(Data());
    const std::string got = Refusal();
    if (c.open_error.empty()) {
      EXPECT_EQ(got, "");
      // Any missing or lagging head is rewritten to the whole file.
      auto lines = Lines(Data());
      // Decoding also has to cope with the case whose last line ends in a carriage return, which
      // is whitespace in JSON.
      auto last = base::json::Decode<DiskRecord>(lines.back());
      EXPECT_EQ(Read(Head()), R"({"version":1,"tenant_id":"t1","record_count":3,"record_hash":")" +
                                  last->hash + "\"}\n");
    } else {
      EXPECT_NE(got.find(c.open_error), std::string::npos) << got;
      // Content failures carry the integrity prefix; a file that cannot be read through, such as
      // one with an overlong line, carries the read prefix.
      EXPECT_EQ(got.rfind(integrity, 0) == 0 || got.starts_with("work: read "), true) << got;
      EXPECT_EQ(Read(Data()), before);  // a refused directory is left as found
    }
  }
}

// Writes a sealed chain of records for t1, each given as (op, snapshot edits,
// record edits) over the previous snapshot.
struct Step {
  std::string op;
  // Edits the running snapshot, so its effect carries into later steps, while the record edit
  // below touches one record only.
  std::function<void(WorkJSON&)> work;
  std::function<void(DiskRecord&)> rec = [](DiskRecord&) {};
};

// Produces correctly sealed and linked lines whatever the steps say, and writes no head. Sequence,
// link and seal therefore hold, and a refusal has to come from the checks on what the records
// mean.
void WriteChain(const std::string& path, const std::vector<Step>& steps) {
  std::vector<std::string> lines;
  WorkJSON w = ToWorkJSON(Item("w1"));
  w.created_at = w.updated_at = "2026-01-01T00:00:00Z";
  std::string prev;
  uint64_t seq = 0;
  for (const Step& s : steps) {
    DiskRecord rec;
    rec.version = 1;
    rec.tenant_id = "t1";
    rec.seq = ++seq;
    rec.op = s.op;
    rec.at = "2026-01-01T00:00:00Z";
    rec.prev_hash = prev;
    // Advances the revision before the step's own edit, so an ordinary step is valid by default.
    // In the "revision skipped" case the second step goes from 1 to 2 here, then to 3 in its edit,
    // where 2 is wanted.
    w.revision++;
    s.work(w);
    rec.work = w;
    s.rec(rec);
    // Sealing comes after both edits because the hash has to cover them; an edit made later would
    // fail the seal check before replay rules were reached.
    rec = *SealRecord(rec);
    prev = rec.hash;
    lines.push_back(*EncodeRecord(rec));
  }
  WriteLines(path, lines);
}

TEST_F(FileStoreTest, ReplayChecksEveryOperation) {
  auto nothing = [](WorkJSON&) {};
  // Moves the snapshot total and the record's amount together, as replay compares the two. The
  // captures are by value because the step outlives this call.
  auto commit = [](std::string key, double amount) {
    return Step{"commit", [amount](WorkJSON& w) { w.committed_usd += amount; },
                [key, amount](DiskRecord& r) {
                  r.effect_key = key;
                  r.amount_usd = amount;
                }};
  };
  auto claim = [](std::string actor, std::string until) {
    return Step{"claim",
                [actor](WorkJSON& w) {
                  w.state = 2;
                  w.assignee = actor;
                },
                [actor, until](DiskRecord& r) {
                  r.actor_id = actor;
                  r.claim_until = until;
                }};
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string error;  // "" when it replays
  };
  const std::vector<Case> cases = {
      {"created twice", {{"create", nothing}, {"create", nothing}}, "work \"w1\" is created twice"},
      {"revision skipped",
       {{"create", nothing}, {"transition", [](WorkJSON& w) { w.revision++; }}},
       "work \"w1\" sequence 2 has revision 3, want 2"},
      {"illegal move",
       {{"create", nothing}, {"transition", [](WorkJSON& w) { w.state = 0; }}},
       "work \"w1\" moves from open to draft"},
      {"abandoned silently",
       {{"create", nothing}, {"transition", [](WorkJSON& w) { w.state = 5; }}},
       "work \"w1\" is abandoned with no reason"},
      {"committed twice",
       {{"create", nothing}, commit("s", 1), commit("s", 1)},
       "work \"w1\" commits effect key \"s\" twice"},
      {"released, then committed again",
       {{"create", nothing},
        commit("s", 1),
        {"release", [](WorkJSON& w) { w.committed_usd = 0; },
         [](DiskRecord& r) {
           // The record names the key and the amount it gives back, and the snapshot total falls
           // to 0 to match. The key remains used after a release, so the commit that follows is
           // refused.
           r.effect_key = "s";
           r.amount_usd = 1;
         }},
        commit("s", 1)},
       "commits effect key \"s\" twice"},
      {"cancelled, then committed again",
       {{"create", nothing},
        commit("s", 1),
        {"cancel", [](WorkJSON& w) { w.committed_usd = 0; },
         [](DiskRecord& r) {
           // Same shape as the release above, but a cancel frees the key, so the commit that
           // follows replays.
           r.effect_key = "s";
           r.amount_usd = 1;
         }},
        commit("s", 1)},
       ""},
      {"ledger total differs",
       {{"create", nothing},
        {"commit", [](WorkJSON& w) { w.committed_usd = 2; },
         [](DiskRecord& r) {
           // The snapshot claims 2 while the ledger gains 1, so the totals disagree by 1 although
           // the record is sealed correctly.
           r.effect_key = "s";
           r.amount_usd = 1;
         }}},
       "work \"w1\" has 2.000000 committed but its effect ledger totals 1.000000"},
      {"claim over a live lease",
       {{"create", nothing},
        claim("a", "2026-01-01T01:00:00Z"),
        claim("b", "2026-01-01T02:00:00Z")},
       "work \"w1\" is claimed twice; the lease of \"a\" was live"},
      {"claim after a lapsed lease",
       {{"create", nothing},
        claim("a", "2026-01-01T00:00:01Z"),
        {"claim", [](WorkJSON& w) { w.assignee = "b"; },
         [](DiskRecord& r) {
           // Record times decide whether a lease is live, not the store's clock: the first lease
           // ends at second 1 and this claim is made at second 2. The other cases leave every
           // record at second 0.
           r.at = "2026-01-01T00:00:02Z";
           r.actor_id = "b";
           r.claim_until = "2026-01-01T02:00:00Z";
         }}},
       ""},
      {"claim with no lease",
       {{"create", nothing}, claim("a", "2026-01-01T00:00:00Z")},
       "work \"w1\" is claimed with no live lease"},
      {"unknown op",
       {{"create", nothing}, {"merge", nothing}},
       "tenant \"t1\" sequence 2 has unknown operation \"merge\""},
      {"snapshot of another tenant",
       {{"create", [](WorkJSON& w) { w.tenant_id = "t9"; }}},
       "sequence 1 holds work for tenant \"t9\" under tenant \"t1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::RemoveAll(dir_.path()));
    ASSERT_TRUE(base::fs::MkdirAll(dir_.path(), 0700));
    WriteChain(Data(), c.steps);
    const std::string got = Refusal();
    if (c.error.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
      EXPECT_TRUE(got.starts_with("work: stored work file failed integrity verification: ")) << got;
    }
  }
}

// A line that names a key twice, the hashed value last, is refused naming
// the key and the line: a reader that kept the first would see another record.
TEST_F(FileStoreTest, LineNamingAKeyTwiceIsRefused) {
  Populate();
  std::string data = Read(Data());
  const size_t second = data.find('\n') + 1;
  data.insert(data.find("\"tenant_id\"", second), R"("tenant_id":"t2",)");
  ASSERT_TRUE(base::fs::WriteFile(Data(), data, 0600));
  const std::string got = Refusal();
  EXPECT_NE(got.find("line 2 is not a work record: json: key \"tenant_id\" appears twice; each "
                     "key may appear only once"),
            std::string::npos)
      << got;
}

TEST_F(FileStoreTest, TornFinalLineIsMovedAsideByAWritableOpen) {
  Populate();
  const std::string whole = Read(Data());
  // Stops in the middle of a value and has no newline. The head commits to three lines, so this
  // fourth one lies beyond the committed count and may be moved aside.
  const std::string torn = R"({"version":1,"tenant_id":"t1","seq":4,"op":"comm)";
  ASSERT_TRUE(base::fs::WriteFile(Data(), whole + torn, 0600));
  // The verified read never writes, so it refuses the torn line that the writable open below
  // repairs.
  auto stored = ReadStored(dir_.path(), "", fsutil::RealFileSystem());
  ASSERT_FALSE(stored);
  EXPECT_NE(stored.error().Message().find("line 4 is not a work record"), std::string::npos);

  auto st = Open();
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(Read(Data()), whole);
  std::string side;
  auto entries = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) {
    // Found by prefix because the rest of the name depends on the torn bytes' offset and digest.
    if (e.name.starts_with("t1.work.jsonl.torn-")) side = dir_.Join(e.name);
  }
  ASSERT_FALSE(side.empty());
  EXPECT_EQ(Read(side), torn);
  // Takes sequence 4, the number the torn line carried, since that line was never counted.
  ASSERT_TRUE(st->Commit("t1", "w1", 1, EffectKey{"w1", "s2"}));
  ASSERT_TRUE(st->Close());
  EXPECT_TRUE(ReadStored(dir_.path(), "", fsutil::RealFileSystem()));

  // A cut line that a head commits to is not an interrupted append.
  std::string data = Read(Data());
  data.pop_back();
  ASSERT_TRUE(base::fs::WriteFile(Data(), data, 0600));
  data.resize(data.size() - 10);
  ASSERT_TRUE(base::fs::WriteFile(Data(), data, 0600));
  EXPECT_NE(Refusal().find("line 4 is not a work record"), std::string::npos);
}

// Every file operation goes through the file system the store is given: the
// store opens, locks, appends and reads back on one held in memory, with no
// real directory.
// An open store writes only into the directory whose lock it holds: with a
// copy of it at its path the next change is refused and the copy left as
// it was; back in place, a tenant file its head counts records in is never
// begun again when it has gone, and once it is back the change is taken.
TEST_F(FileStoreTest, WritesOnlyIntoTheDirectoryItLockedAndBeginsNoCountedFileAgain) {
  // A subdirectory of the temporary directory, so that it can be renamed to a sibling while the
  // store stays open.
  const std::string dir = dir_.Join("work");
  const std::string aside = dir_.Join("work.aside");
  auto st = NewFileStore(dir, fsutil::RealFileSystem(), FileStoreOptions{&clock_});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*st)->Create(Item("w1")));

  ASSERT_TRUE(base::fs::Rename(dir, aside));
  ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
  // Copies every file byte for byte, so the contents cannot tell the two directories apart; what
  // differs is that this is not the directory that was locked.
  for (const auto& [name, data] : base::testing::ReadTree(aside)) {
    ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, name), data, 0600));
  }
  const std::map<std::string, std::string> copy = base::testing::ReadTreeEntries(dir);
  const std::string moved = "work: store directory " + dir +
                            " is no longer the one this writer locked (moved or replaced since "
                            "it was opened); nothing was written";
  base::Result<Work> claimed = (*st)->Claim("t1", "w1", "agent", Duration::kHour);
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(base::Is(claimed.error(), fsutil::ErrStoreDirMoved()));
  EXPECT_EQ(claimed.error().Message(),
            "work: persist claim for work \"w1\" (tenant \"t1\"): " + moved);
  ASSERT_FALSE((*st)->Ready());
  EXPECT_EQ((*st)->Ready().error().Message(), moved);
  EXPECT_EQ(base::testing::ReadTreeEntries(dir), copy);

  ASSERT_TRUE(base::fs::RemoveAll(dir));
  ASSERT_TRUE(base::fs::Rename(aside, dir));
  const std::string data = base::fs::Join(dir, "t1.work.jsonl");
  const std::string held = Read(data);
  // The head still counts one record for t1. Creating the file afresh here would start a second
  // chain beneath that count, so the claim must fail and leave the file absent.
  ASSERT_TRUE(base::fs::Remove(data));
  claimed = (*st)->Claim("t1", "w1", "agent", Duration::kHour);
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(base::Is(claimed.error(), base::fs::ErrNotExist()));
  EXPECT_FALSE(base::fs::Stat(data));

  ASSERT_TRUE(base::fs::WriteFile(data, held, 0600));
  ASSERT_TRUE((*st)->Claim("t1", "w1", "agent", Duration::kHour));
  // One line for the create and one for the last claim: neither refused claim left a record
  // behind.
  EXPECT_EQ(Lines(data).size(), 2u);
}

TEST_F(FileStoreTest, OpensAppendsAndReadsOnTheFileSystemItIsGiven) {
  fsutil::testing::MemoryFileSystem fs;
  const std::string dir = "/mem/work";
  auto st = NewFileStore(dir, fs, FileStoreOptions{&clock_});
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*st)->Create(Item("w1")));
  ASSERT_TRUE((*st)->Claim("t1", "w1", "agent", Duration::kHour));
  EXPECT_TRUE((*st)->Ready());
  // The lock goes through the given file system as well, so a second writer is refused there just
  // as on a real disk.
  auto second = NewFileStore(dir, fs, FileStoreOptions{&clock_});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "work: store directory /mem/work is already open by another writer");
  auto stored = ReadStored(dir, "", fs);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[1].op, "claim");
  ASSERT_TRUE((*st)->Close());

  // The next writer sets a torn tail aside and clears a killed writer's
  // temporary head file, both on the same file system.
  const std::string data = dir + "/t1.work.jsonl";
  const std::string whole = *fs.Contents(data);
  {
    // Appends past the two committed lines, as an interrupted third record would. The scope closes
    // both handles before the next writer opens.
    auto f = fs.Open(data, base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kAppend, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(R"({"version":1,"tenant_id":"t1","seq":3,"op":"comm)"));
    auto tmp = fs.Open(dir + "/.t1.head.json.tmp-1",
                       base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kCreate, 0600);
    ASSERT_TRUE(tmp);
  }
  auto again = NewFileStore(dir, fs, FileStoreOptions{&clock_});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fs.Contents(data), whole);
  EXPECT_FALSE(fs.Contents(dir + "/.t1.head.json.tmp-1"));
  auto got = (*again)->Get("t1", "w1");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->state, WorkState::kClaimed);
  // The real temporary directory has stayed empty of the store's data file.
  EXPECT_FALSE(base::fs::Stat(dir_.Join("t1.work.jsonl")));
}

TEST_F(FileStoreTest, FailedHeadReplacementStillAppends) {
  FaultFileSystem fs;
  auto st = Open(&fs);
  ASSERT_TRUE(st->Create(Item("w1")));
  const std::string head_before = Read(Head());
  fs.Fail(Op::kRename, "", EIO, 0, 1);
  // The commit succeeds because its data line is already durable; a head left behind is
  // repairable, as the next lines show.
  ASSERT_TRUE(st->Commit("t1", "w1", 1, EffectKey{"w1", "s"}));
  EXPECT_EQ(Read(Head()), head_before);  // lags the data file
  ASSERT_TRUE(st->Close());
  // The reopen repairs it.
  {
    auto again = Open();
    ASSERT_NE(again, nullptr);
    EXPECT_NE(Read(Head()).find("\"record_count\":2"), std::string::npos);
    ASSERT_TRUE(again->Close());
  }
  // And so does the next append, without a reopen.
  FaultFileSystem fs2;
  auto third = Open(&fs2);
  fs2.Fail(Op::kRename, "", EIO, 0, 1);
  ASSERT_TRUE(third->Commit("t1", "w1", 1, EffectKey{"w1", "s2"}));
  EXPECT_NE(Read(Head()).find("\"record_count\":2"), std::string::npos);
  ASSERT_TRUE(third->Commit("t1", "w1", 1, EffectKey{"w1", "s3"}));
  EXPECT_NE(Read(Head()).find("\"record_count\":4"), std::string::npos);
}

// A failed flush is settled before it is reported: the line is cut back,
// the store goes on, and no later open finds the commit.
TEST_F(FileStoreTest, FailedFlushIsUndoneAndNotReplayed) {
  FaultFileSystem fs;
  auto st = Open(&fs);
  ASSERT_TRUE(st->Create(Item("w1")));
  const std::string before = Read(Data());
  fs.Fail(Op::kSync, Data(), ENOSPC, 0, 1);
  auto r = st->Commit("t1", "w1", 1, EffectKey{"w1", "s"});
  ASSERT_FALSE(r);
  // The cut back to the old length succeeded, so the outcome is known: the record is not stored,
  // and the store stays usable.
  EXPECT_FALSE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  EXPECT_EQ(Read(Data()), before);
  EXPECT_FALSE(*st->EffectCommitted("t1", "w1", EffectKey{"w1", "s"}));
  ASSERT_TRUE(st->Close());
  auto again = Open();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(*again->EffectCommitted("t1", "w1", EffectKey{"w1", "s"}));
  // The same key can be committed now, which shows that the failed attempt reserved nothing in
  // memory or on disk.
  ASSERT_TRUE(again->Commit("t1", "w1", 1, EffectKey{"w1", "s"}));
}

TEST_F(FileStoreTest, UncertainAppendLatchesEveryTenant) {
  FaultFileSystem fs;
  auto st = Open(&fs);
  ASSERT_TRUE(st->Create(Item("w1")));
  // The flush fails, and so does the cut that would undo the append.
  fs.Fail(Op::kSync, Data(), EIO, 0, 1);
  // With the undo failing too, the store cannot tell whether the line will be found on disk, and
  // reports that instead of an ordinary failure.
  fs.Fail(Op::kTruncate, Data(), EIO, 0, 1);
  auto r = st->Commit("t1", "w1", 1, EffectKey{"w1", "s"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  const std::string t2_before = Read(Data("t2"));
  // A different tenant's file is unaffected by the fault, yet the whole store refuses further
  // changes until it is reopened.
  auto other = st->Create(Item("w1", "t2"));
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), fsutil::ErrAppendUncertain()));
  EXPECT_EQ(Read(Data("t2")), t2_before);
  EXPECT_TRUE(base::Is(st->Ready().error(), fsutil::ErrAppendUncertain()));
  // Memory did not change for the uncertain commit.
  EXPECT_FALSE(*st->EffectCommitted("t1", "w1", EffectKey{"w1", "s"}));
  ASSERT_TRUE(st->Close());
  // The line reached the disk before the failed flush; the reopen settles it.
  auto again = Open();
  ASSERT_NE(again, nullptr);
  // A caller told that the append was uncertain may find it committed after a reopen, so the error
  // must not be read as "not stored".
  EXPECT_TRUE(*again->EffectCommitted("t1", "w1", EffectKey{"w1", "s"}));
}

TEST_F(FileStoreTest, LineBound) {
  auto st = Open();
  // The create record of an item whose title makes the line exactly the bound.
  Work w = Item("w1");
  w.title.clear();
  // The probe mirrors what Create fills in, namely revision 1 and both timestamps, so that its
  // encoded length equals the real record's without a title.
  Work probe = w;
  probe.revision = 1;
  probe.created_at = probe.updated_at = kStart;
  DiskRecord rec;
  rec.version = 1;
  rec.tenant_id = "t1";
  rec.seq = 1;
  rec.op = "create";
  rec.at = timeutil::FormatTime(kStart);
  rec.work = ToWorkJSON(probe);
  // Only the length matters here: a real hash has 64 characters as well.
  rec.hash = std::string(64, '0');
  const size_t base = EncodeRecord(rec)->size() + 1;
  // The key, colon, quotes and comma of an added title take 7 + 1 + 2 + 1 = 11 bytes, and each "x"
  // encodes as one byte, so the line with its newline comes to exactly the bound.
  w.title = std::string(kMaxLineBytes - base - 11, 'x');  // the "title":"..." key adds 11
  ASSERT_TRUE(st->Create(w));
  EXPECT_EQ(Read(Data()).size(), kMaxLineBytes);
  // One byte more, as another tenant's first record (same sequence, same empty
  // link, a tenant id as long as "t1").
  Work big = w;
  big.tenant_id = "t2";
  big.title += "x";
  auto r = st->Create(big);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find(
                "encoded work record is 1048577 bytes, over the 1048576-byte line bound"),
            std::string::npos)
      << r.error().Message();
  EXPECT_EQ(Read(Data("t2")), "<missing>");
  EXPECT_TRUE(st->Create(Item("w3")));  // nothing latched
  ASSERT_TRUE(st->Close());
  EXPECT_TRUE(ReadStored(dir_.path(), "", fsutil::RealFileSystem()));
}

// Exits 0 when the store directory `args[0]` refuses a second writer with
// the message `args[1]`.
TEVU_CHILD_ROLE(OpenSecondWriter) {
  auto other = NewFileStore(args[0], fsutil::RealFileSystem());
  // Requires the exact message, so a child refused for some other reason exits 1.
  return !other && other.error().Message() == args[1] ? 0 : 1;
}

TEST_F(FileStoreTest, OneWriterPerDirectory) {
  auto st = Open();
  const std::string want =
      "work: store directory " + dir_.path() + " is already open by another writer";
  // Checks a second writer in this process, and the next line one in another process; a lock that
  // belonged to the process as a whole would let this one through.
  EXPECT_EQ(Refusal(), want);
  EXPECT_EQ(base::testing::RunChildRole("OpenSecondWriter", {dir_.path(), want}), 0);
  EXPECT_TRUE(
      ReadStored(dir_.path(), "", fsutil::RealFileSystem()));  // a verified read takes no lock
  ASSERT_TRUE(st->Close());
  EXPECT_EQ(Refusal(), "");
}

TEST_F(FileStoreTest, MissingAndBlankDirectories) {
  // A name made of spaces alone counts as no directory.
  EXPECT_EQ(NewFileStore("  ", fsutil::RealFileSystem()).error().Message(),
            "work: file store requires a directory");
  EXPECT_EQ(ReadStored(" ", "", fsutil::RealFileSystem()).error().Message(),
            "work: reading stored records requires a directory");
  auto missing = ReadStored(dir_.Join("nope"), "", fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("work: read work directory: "));
  // Missing parents are created too. The verified read above refuses a missing directory instead
  // of creating it.
  auto made = NewFileStore(dir_.Join("a/b"), fsutil::RealFileSystem());
  ASSERT_TRUE(made);
  EXPECT_EQ(base::testing::PermissionsOf(dir_.Join("a/b")), 0700u);
}

// A child changes work items in a loop and reports each completed change on
// its output; it is killed at random moments. Every reopen must verify
// (moving a torn tail aside when there is one) and hold every reported
// change. The store is in `args[0]`, the round is `args[1]`.
TEVU_CHILD_ROLE(ChangeForever) {
  const int round = std::stoi(args[1]);
  auto st = NewFileStore(args[0], fsutil::RealFileSystem());
  if (!st) return 3;
  // Seeded with the round, so title sizes repeat from run to run; the moment of the kill does not.
  std::mt19937 rng(static_cast<unsigned>(round));
  // Titles of up to 200000 bytes make long lines, which gives a kill more chance to land inside a
  // write.
  std::uniform_int_distribution<size_t> size(10, 200000);
  for (int k = 0;; ++k) {
    const std::string id = "r" + std::to_string(round) + "-" + std::to_string(k);
    // Alternates between two tenants, one with a capital and a space in its id, so two data files
    // and two heads grow side by side.
    Work w = Item(id, k % 2 == 0 ? "t1" : "Tenant Two", 1000);
    w.title = std::string(size(rng), 'a' + static_cast<char>(k % 26));
    if (!(*st)->Create(w)) return 4;
    // Reported only after the change has returned. The last field is the revision the item must
    // then have reached: 1 after the create, 2 after the commit.
    base::testing::ReportProgress(w.tenant_id + "|" + id + "|1");
    if (!(*st)->Commit(w.tenant_id, id, 1, EffectKey{id, "s"})) return 6;
    base::testing::ReportProgress(w.tenant_id + "|" + id + "|2");
  }
}

TEST(FileStoreCrash, KilledWriterLosesNothingReported) {
  TempDir dir;
  const int rounds =
      std::getenv("TEVU_CRASH_ROUNDS") ? std::atoi(std::getenv("TEVU_CRASH_ROUNDS")) : 50;
  // A fixed seed repeats the sequence of delays, though scheduling still varies where each kill
  // lands.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> delay_us(20000, 150000);
  // Kept across rounds, so each reopen also checks the changes reported in all earlier rounds.
  std::map<std::pair<std::string, std::string>, uint64_t> reported;
  int torn = 0;
  for (int round = 0; round < rounds; ++round) {
    base::testing::ProgressPipe progress("ChangeForever", {dir.path(), std::to_string(round)});
    // The kill lands at a random moment after the child's first change.
    const bool changed = progress.Await();
    if (changed) progress.TakeFor(std::chrono::microseconds(delay_us(rng)));
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    // A child that stopped by itself fails the test, and its exit code names the step: 3 for the
    // open, 4 for the create, 6 for the commit.
    ASSERT_TRUE(exit.killed) << "child exited with " << exit.exit_code;
    ASSERT_TRUE(changed) << "round " << round << ": the child made no change";
    for (const std::string& line : progress.lines()) {
      // Splits at the first and last bar: "t1|r0-0|2" gives tenant "t1", id "r0-0" and revision 2.
      // The larger revision is kept when an item is reported twice.
      const size_t a = line.find('|'), b = line.rfind('|');
      auto& rev = reported[{line.substr(0, a), line.substr(a + 1, b - a - 1)}];
      rev = std::max<uint64_t>(rev, std::stoull(line.substr(b + 1)));
    }
    auto entries = base::fs::ReadDir(dir.path());
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      if (e.name.find(".torn-") != std::string::npos) {
        ++torn;
        ASSERT_TRUE(base::fs::Remove(dir.Join(e.name)));
      }
    }
    auto st = NewFileStore(dir.path(), fsutil::RealFileSystem());
    ASSERT_TRUE(st) << "round " << round << ": " << st.error().Message();
    for (const auto& [key, rev] : reported) {
      auto w = (*st)->Get(key.first, key.second);
      ASSERT_TRUE(w) << key.second;
      // At least, not equal: the child may have been killed after a commit became durable but
      // before reporting it, leaving revision 2 on disk where 1 was reported.
      EXPECT_GE(w->revision, rev) << key.second;
    }
    // The next round's child has to take the lock on this same directory.
    ASSERT_TRUE((*st)->Close());
  }
  EXPECT_TRUE(ReadStored(dir.path(), "", fsutil::RealFileSystem()));
  std::printf("crash rounds: %d, torn tails moved aside: %d, changes reported: %zu\n", rounds, torn,
              reported.size());
}

}  // namespace
}  // namespace tevu::work
