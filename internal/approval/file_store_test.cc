// The register on disk: its exact bytes, the open's verification of every
// line and of the head commitment, one writer at a time, and what a failed or
// interrupted write leaves behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/approval/fixture_test.h"
#include "internal/approval/internal.h"
#include "internal/base/crypto/crypto.h"
#include "internal/base/fs/fs.h"
#include "internal/base/json/codec.h"
#include "internal/base/testing/progress_pipe.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text/format.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/store_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/fsutil/testing/memory_file_system.h"

namespace tevu::approval {
namespace {

using testing::At;
using testing::kHour;
using testing::kT0;
using testing::Pending;
using types::ApprovalState;

constexpr std::string_view kGoldenHash =
    "39d4dfe4a03ac33589bb5716c7950b3acc309e1bdd1d51d5ec7a2fc96e574d89";
constexpr std::string_view kGoldenLine =
    R"({"Sequence":1,"Approval":{"ApprovalID":"apr_1","TenantID":"t1","WorkID":"w1",)"
    R"("IntentID":"i1","Approver":"","State":1,"Reason":"","PayloadHash":"ph","BundleHash":"bh",)"
    R"("EngineVersion":"e1","ExpiresAt":"2026-03-01T11:00:00Z","DecidedAt":"0001-01-01T00:00:00Z",)"
    R"("CreatedAt":"2026-03-01T10:00:00Z","Requester":"a1"},)"
    R"("Hash":"39d4dfe4a03ac33589bb5716c7950b3acc309e1bdd1d51d5ec7a2fc96e574d89"})";

// The register lines of `approvals`, sealed one after another from line
// `first` on, each stored as the store writes it.
std::string Lines(const std::vector<Approval>& approvals, uint64_t first = 1,
                  std::string prev = "") {
  std::string out;
  uint64_t seq = first;
  for (const Approval& a : approvals) {
    auto rec = internal::SealRecord(seq++, prev, a);
    EXPECT_TRUE(rec);
    prev = rec->hash;
    out += *base::json::Encode(*rec) + "\n";
  }
  return out;
}

// The Hash of every line of `lines`.
std::vector<std::string> HashesOf(const std::string& lines) {
  std::vector<std::string> out;
  size_t start = 0, nl;
  while ((nl = lines.find('\n', start)) != std::string::npos) {
    auto rec = base::json::Decode<internal::Record>(lines.substr(start, nl - start));
    EXPECT_TRUE(rec);
    out.push_back(rec->hash);
    start = nl + 1;
  }
  return out;
}

// `a` as raised at kT0 for an hour, then as decided by `approver`.
Approval Raised(std::string id) {
  Approval a = Pending(std::move(id));
  a.state = ApprovalState::kPending;
  a.created_at = kT0;
  a.expires_at = kT0.Add(kHour);
  return a;
}
Approval Decided(Approval a, ApprovalState state, std::string approver = "p1") {
  a.state = state;
  a.approver = std::move(approver);
  a.decided_at = kT0.Add(base::Duration::kMinute);
  return a;
}

// Draws every random byte as 0xab, so a store's id is known to the test.
class FixedRandom final : public base::crypto::RandomSource {
 public:
  base::Result<void> Fill(std::span<uint8_t> out) override {
    std::fill(out.begin(), out.end(), uint8_t{0xab});
    return base::Ok();
  }
};
constexpr std::string_view kFixedStoreID = "abababababababababababababababab";

class FileStoreTest : public testing::StoreTest {};

TEST_F(FileStoreTest, NewDirectoryHoldsOnlyTheLockUntilTheFirstRaise) {
  FixedRandom random;
  base::crypto::ScopedRandomSource fixed(random);
  auto st = MustOpen();
  EXPECT_TRUE(base::fs::Stat(Path("store.lock")));
  EXPECT_FALSE(base::fs::Stat(Path("approvals.jsonl")));
  EXPECT_FALSE(base::fs::Stat(Path("approvals.head.json")));

  auto a = st->Request(Pending("apr_1"), kHour);
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(Read("approvals.jsonl"), std::string(kGoldenLine) + "\n");
  EXPECT_EQ(
      Read("approvals.head.json"),
      base::text::Sprintf(R"({"version":1,"store_id":"%s","record_count":1,"record_hash":"%s"})",
                          kFixedStoreID, kGoldenHash) +
          "\n");
  auto info = base::fs::Stat(Path("approvals.jsonl"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);

  st = Reopen(st);
  ASSERT_TRUE(st);
  auto got = st->Get("t1", "apr_1");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, *a);
}

TEST_F(FileStoreTest, EveryOperationReopensVerifiedWithTheSameState) {
  actors_.AddPerson("t1", "p1");
  actors_.AddPerson("t1", "p2");
  actors_.AddPerson("t1", "p3");
  auto st = MustOpen();
  Approval managed = Pending("apr_m");
  managed.requester_managers = {testing::Manager("p1", types::ManagerRole::kAccountable)};
  managed.requester_managers_source = types::ManagerSource::kSingle;
  // Text that needs escaping, and a payload longer than a page.
  Approval odd = Pending("apr_odd");
  odd.payload_hash = std::string(9000, 'x') + "<&>\u2028\"";

  auto snapshot = [](FileStore& s) {
    std::vector<Approval> all;
    for (const char* id : {"apr_a", "apr_b", "apr_m", "apr_odd"}) {
      auto a = s.Get("t1", id);
      if (a) all.push_back(*a);
    }
    return all;
  };
  std::vector<std::function<void(FileStore&)>> steps = {
      [&](FileStore& s) { ASSERT_TRUE(s.Request(Pending("apr_a"), kHour)); },
      [&](FileStore& s) { ASSERT_TRUE(s.Request(Pending("apr_b", "i2"), kHour)); },
      [&](FileStore& s) { ASSERT_TRUE(s.Request(managed, kHour)); },
      [&](FileStore& s) { ASSERT_TRUE(s.Request(odd, kHour)); },
      [&](FileStore& s) { ASSERT_TRUE(s.Decide("t1", "apr_a", "p1", true, "")); },
      [&](FileStore& s) { ASSERT_TRUE(s.Escalate("t1", "apr_m", "p1", "p2", "away")); },
      [&](FileStore& s) { ASSERT_TRUE(s.Decide("t1", "apr_m", "p2", false, "no")); },
      [&](FileStore& s) {
        clock_.Advance(2 * kHour);
        auto [n, err] = s.Expire(clock_.Now());
        ASSERT_TRUE(err);
        EXPECT_EQ(n, 2);  // apr_b and apr_odd
      },
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    steps[i](*st);
    std::vector<Approval> before = snapshot(*st);
    st = Reopen(st);
    ASSERT_TRUE(st);
    EXPECT_EQ(snapshot(*st), before);
  }
  auto stored = ReadStored(dir_.path(), "");
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(stored->size(), 9u);  // one line per change
}

// Exits 0 when the store directory `args[0]` refuses a second writer.
TEVU_CHILD_ROLE(OpenSecondWriter) {
  auto other = NewFileStore(args[0], nullptr, fsutil::RealFileSystem());
  return !other &&
                 other.error().Message().find("already open by another writer") != std::string::npos
             ? 0
             : 1;
}

TEST_F(FileStoreTest, SecondWriterIsRefusedUntilTheFirstCloses) {
  auto first = MustOpen();
  auto second = Open();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            base::text::Sprintf("approval: store directory %s is already open by another writer",
                                dir_.path()));

  EXPECT_EQ(base::testing::RunChildRole("OpenSecondWriter", {dir_.path()}), 0);

  ASSERT_TRUE(first->Close());
  EXPECT_TRUE(first->Close());  // a second close does nothing
  EXPECT_TRUE(Open());
}

TEST_F(FileStoreTest, ConcurrentRaisesOfOneIdStoreItOnce) {
  actors_.AddPerson("t1", "p1");
  auto st = MustOpen();
  std::atomic<int> wins = 0, dups = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = st->Request(
            Pending(base::text::Sprintf("apr_%d", i), base::text::Sprintf("i%d", t)), kHour);
        if (r) {
          ++wins;
        } else if (base::Is(r.error(), ErrDuplicateApproval())) {
          ++dups;
        }
        (void)st->ListPending("t1");
        (void)st->Decide("t1", base::text::Sprintf("apr_%d", i), "p1", true, "");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wins.load(), 5);
  EXPECT_EQ(dups.load(), 25);
  st = Reopen(st);
  ASSERT_TRUE(st);
  // Each approval was raised once and granted once.
  EXPECT_EQ(ReadStored(dir_.path(), "")->size(), 10u);
}

TEST_F(FileStoreTest, RefusesABlankDirectory) {
  for (const char* dir : {"", "  \t"}) {
    auto st = NewFileStore(dir, nullptr, fsutil::RealFileSystem());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "approval: file store requires a directory");
  }
}

TEST_F(FileStoreTest, BlankLinesAreSkippedAndCarriageReturnsDropped) {
  std::string lines = Lines({Raised("apr_1"), Raised("apr_2")});
  size_t nl = lines.find('\n');
  Write("approvals.jsonl",
        "\n  \t\n" + lines.substr(0, nl) + "\r\n\n" + lines.substr(nl + 1) + "   \n");
  auto st = MustOpen();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Get("t1", "apr_2"));
  // The head counts the kept lines only.
  EXPECT_NE(Read("approvals.head.json").find(R"("record_count":2)"), std::string::npos);
}

TEST_F(FileStoreTest, OpenRefusesADamagedRegister) {
  Approval agent = Decided(Raised("apr_1"), ApprovalState::kGranted, "bot");
  agent.approver_kind = types::ApproverClass::kAgent;
  agent.approver_model_provider = "prov";
  agent.approver_model_family = "fam";
  agent.approver_model = "m";
  agent.approver_model_source = "declared";
  std::string two = Lines({Raised("apr_1"), Raised("apr_2")});
  std::string rewritten = two;
  rewritten.replace(rewritten.find(R"("PayloadHash":"ph")"), 18, R"("PayloadHash":"pX")");
  // The hashed value last, where a reader that keeps the first sees another.
  std::string repeated = two, twinned = two;
  const size_t second = two.find(R"("PayloadHash":"ph")", two.find('\n'));
  repeated.insert(second, R"("PayloadHash":"pX",)");
  twinned.insert(second, R"("payloadhash":"pX",)");
  const std::string once = "; each key may appear only once";
  struct Case {
    std::string name;
    std::string content;
    std::string want;  // the message after the sentinel's text and ": "
  };
  std::string path = Path("approvals.jsonl");
  std::vector<Case> cases = {
      {"first record is not pending", Lines({Decided(Raised("apr_1"), ApprovalState::kGranted)}),
       "approval apr_1 first appears as granted, without the request that raised it"},
      {"sequence skips", Lines({Raised("apr_1")}) + Lines({Raised("apr_2")}, 3),
       "expected sequence 2, found 3"},
      {"sequence repeats", Lines({Raised("apr_1")}) + Lines({Raised("apr_2")}, 1),
       "expected sequence 2, found 1"},
      {"record after a grant",
       Lines({Raised("apr_1"), Decided(Raised("apr_1"), ApprovalState::kGranted),
              Decided(Raised("apr_1"), ApprovalState::kRejected)}),
       "approval apr_1 was rewritten after it was granted"},
      {"record after expiry",
       Lines({Raised("apr_1"),
              [] {
                Approval a = Raised("apr_1");
                a.state = ApprovalState::kExpired;
                return a;
              }(),
              Raised("apr_1")}),
       "approval apr_1 was rewritten after it was expired"},
      {"two pending records", Lines({Raised("apr_1"), Raised("apr_1")}),
       "approval apr_1 has two pending records"},
      {"a rewritten line", rewritten, "approval apr_1 does not match the hash recorded beside it"},
      {"a line that is not a record", two + "{\"Sequence\":\"three\"}\n",
       path + " line 3 is not an approval record: json: cannot unmarshal string into Go struct "
              "field record.Sequence of type uint64"},
      {"a key named twice", repeated,
       path + " line 2 is not an approval record: json: key \"PayloadHash\" appears twice" + once},
      {"a key in two letter cases", twinned,
       path +
           " line 2 is not an approval record: json: keys \"payloadhash\" and \"PayloadHash\" "
           "fill one field" +
           once},
      {"an agent approval without a registered model", Lines({Raised("apr_1"), agent}),
       "approval apr_1 is an agent approval without a complete registered model identity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("approvals.jsonl", c.content);
    auto st = Open();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
    EXPECT_EQ(st.error().Message(),
              "approval: stored file failed integrity verification: " + c.want);
    // Never repaired: the register is left exactly as it was found.
    EXPECT_EQ(Read("approvals.jsonl"), c.content);
    // The failed open released the lock.
    Write("approvals.jsonl", "");
    EXPECT_TRUE(Open());
  }
}

#ifndef _WIN32  // Windows has no FIFOs
// A FIFO with no writer would block a read for ever: each is refused at
// once, so the test finishing is the proof that nothing waited on it.
TEST_F(FileStoreTest, SpecialFilesInTheRegisterAreRefusedOnEveryOpen) {
  const std::string fifo = dir_.Join("elsewhere.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string file;
    std::function<void(const std::string&)> plant;
  };
  auto make_fifo = [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); };
  auto link_fifo = [&](const std::string& p) { ASSERT_TRUE(base::fs::Symlink(fifo, p)); };
  auto link_device = [](const std::string& p) { ASSERT_TRUE(base::fs::Symlink("/dev/zero", p)); };
  const Case cases[] = {
      {"data file is a FIFO", "approvals.jsonl", make_fifo},
      {"data file links to a FIFO", "approvals.jsonl", link_fifo},
      {"data file links to a device", "approvals.jsonl", link_device},
      {"head file is a FIFO", "approvals.head.json", make_fifo},
      {"head file links to a FIFO", "approvals.head.json", link_fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.file);
    c.plant(path);
    const std::string want =
        "approval: stored file failed integrity verification: " + path + " is not a regular file";
    auto st = Open();
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
    EXPECT_EQ(st.error().Message(), want);
    // The migration read opens the head and the data file as the store does.
    auto stored = ReadStored(dir_.path(), "");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().Message(), want);
    auto entry = base::fs::Lstat(path);  // left as it was found
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->is_regular);
    ASSERT_TRUE(base::fs::Remove(path));
    EXPECT_TRUE(Open());  // the failed open released the lock
  }
}
#endif  // !_WIN32

// A lock file is never opened through a link: a planted one fails the open
// and its target is neither created nor written.
TEST_F(FileStoreTest, PlantedLockLinkIsRefusedAndItsTargetLeftAlone) {
  base::testing::TempDir outside;
  const std::string existing = outside.Join("existing");
  ASSERT_TRUE(base::fs::WriteFile(existing, "kept\n", 0600));
  const std::string dangling = outside.Join("created");
  const std::string lock = Path("store.lock");
  for (const std::string& target : {dangling, existing}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(base::fs::Symlink(target, lock));
    auto st = Open();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "approval: open store lock " + lock + ": open " + lock + ": not a regular file");
    ASSERT_TRUE(base::fs::Remove(lock));
  }
  EXPECT_FALSE(base::fs::Lstat(dangling));
  EXPECT_EQ(*base::fs::ReadFile(existing), "kept\n");
  EXPECT_TRUE(Open());
}

TEST_F(FileStoreTest, HeadCommitmentIsCheckedAndOnlyALaggingHeadRepaired) {
  std::string lines = Lines({Raised("apr_1"), Raised("apr_2")});
  std::vector<std::string> hashes = HashesOf(lines);
  std::string h1 = hashes[0], h2 = hashes[1];
  std::string full =
      base::text::Sprintf(R"({"version":1,"record_count":2,"record_hash":"%s"})", h2) + "\n";
  std::string reg = Path("approvals.jsonl"), head = Path("approvals.head.json");
  struct Case {
    std::string name;
    std::string lines;
    std::optional<std::string> head;
    std::string want_error;  // empty: opens
    std::optional<std::string> head_after;
  };
  std::vector<Case> cases = {
      {"matching head left alone", lines, full, "", full},
      {"head one line behind brought forward", lines,
       base::text::Sprintf(R"({"version":1,"record_count":1,"record_hash":"%s"})", h1), "", full},
      {"missing head created", lines, std::nullopt, "", full},
      {"empty register gets no head", "", std::nullopt, "", std::nullopt},
      {"head ahead is a cut tail", Lines({Raised("apr_1")}), full,
       reg + " holds 1 lines and the head commitment commits to 2; 1 approval line(s) were "
             "removed from the tail",
       full},
      {"register removed under its head", "", full,
       reg + " holds 0 lines and the head commitment commits to 2; 2 approval line(s) were "
             "removed from the tail",
       full},
      {"committed line rewritten", lines,
       base::text::Sprintf(R"({"version":1,"record_count":2,"record_hash":"%s"})", h1),
       reg + " line 2 hashes to " + h2 + " and the head commitment records " + h1 +
           "; the committed line was rewritten",
       std::nullopt},
      {"count without hash", lines, R"({"version":1,"record_count":1})",
       head + " commits to 1 line(s) and names no hash, so the line it commits to cannot be "
              "checked",
       std::nullopt},
      {"hash without count", lines,
       base::text::Sprintf(R"({"version":1,"record_count":0,"record_hash":"%s"})", h1),
       head + " commits to no lines and names a hash, which cannot both be true", std::nullopt},
      {"another format version", lines, R"({"version":2,"record_count":2})",
       head + " has head format version 2, want 1", std::nullopt},
      {"no version key", lines, R"({"record_count":2})",
       head + " has head format version 0, want 1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::fs::Remove(head);
    Write("approvals.jsonl", c.lines);
    if (c.head) Write("approvals.head.json", *c.head);
    // The migration read applies the same checks and repairs nothing.
    auto stored = ReadStored(dir_.path(), "");
    if (c.want_error.empty()) {
      ASSERT_TRUE(stored) << stored.error().Message();
      EXPECT_EQ(stored->size(), HashesOf(c.lines).size());
    } else {
      ASSERT_FALSE(stored);
      EXPECT_TRUE(base::Is(stored.error(), ErrIntegrity()));
      EXPECT_EQ(stored.error().Message(),
                "approval: stored file failed integrity verification: " + c.want_error);
      auto tenants = StoredTenants(dir_.path());
      EXPECT_FALSE(tenants);
    }
    auto untouched = base::fs::ReadFile(head);
    EXPECT_EQ(untouched ? std::optional<std::string>(*untouched) : std::nullopt, c.head);
    auto st = Open();
    if (c.want_error.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      ASSERT_TRUE((*st)->Close());
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
      EXPECT_EQ(st.error().Message(),
                "approval: stored file failed integrity verification: " + c.want_error);
    }
    auto after = base::fs::ReadFile(head);
    if (c.head_after) {
      ASSERT_TRUE(after);
      EXPECT_EQ(*after, *c.head_after);
    } else if (c.want_error.empty()) {
      EXPECT_FALSE(after);
    }
  }

  Write("approvals.head.json", "not json");
  auto st = Open();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrIntegrity()));
  EXPECT_TRUE(st.error().Message().starts_with(
      "approval: stored file failed integrity verification: " + head +
      " is not a head commitment: "))
      << st.error().Message();
}

// A last line without its line feed is what an interrupted append leaves. No
// raise was reported for it unless a head commits to it, so a writable open
// sets it aside (its bytes kept beside the register) and the register opens.
TEST_F(FileStoreTest, AnUncommittedTornLastLineIsSetAside) {
  const std::string two = Lines({Raised("apr_1"), Raised("apr_2")});
  for (const std::string& tail : {two.substr(0, 40), Lines({Raised("apr_3")}, 3)}) {
    SCOPED_TRACE(tail.size());
    std::string cut = tail;
    if (cut.back() == '\n') cut.pop_back();  // a whole record, only its line feed missing
    Write("approvals.jsonl", two + cut);
    (void)base::fs::Remove(Path("approvals.head.json"));
    auto st = MustOpen();
    ASSERT_TRUE(st);
    EXPECT_EQ(Read("approvals.jsonl"), two);
    EXPECT_FALSE(st->Get("t1", "apr_3"));
    std::string side;
    auto entries = base::fs::ReadDir(dir_.path());
    ASSERT_TRUE(entries);
    for (const auto& e : *entries) {
      if (e.name.starts_with("approvals.jsonl.torn-")) side = e.name;
    }
    ASSERT_FALSE(side.empty());
    EXPECT_EQ(Read(side), cut);
    ASSERT_TRUE(base::fs::Remove(Path(side)));
    ASSERT_TRUE(st->Request(Pending("apr_4"), kHour));
    ASSERT_TRUE(st->Close());
  }
}

// A power loss can keep an append's line feed and lose its first sector: a
// whole last line that does not decode. Beyond the head no raise was reported
// for it: a reader leaves it in place unserved and a writer sets it aside.
// One the head commits to, or that any line follows, is damage.
TEST_F(FileStoreTest, AnUncommittedUndecodableLastLineIsSetAside) {
  const std::string two = Lines({Raised("apr_1"), Raised("apr_2")});
  Approval big = Raised("apr_3");
  big.reason = std::string(6000, 'r');
  std::string third = Lines({big}, 3, HashesOf(two)[1]);
  third.replace(0, 4096, std::string(4096, '\0'));
  // A head that commits to `count` lines, the last of them `two`'s second.
  auto head = [&](int count) {
    return base::text::Sprintf(R"({"version":1,"record_count":%d,"record_hash":"%s"})", count,
                               HashesOf(two)[1]) +
           "\n";
  };
  const Decider decider{&actors_, nullptr};
  Write("approvals.jsonl", two + third);
  Write("approvals.head.json", head(2));
  {
    auto ro = OpenFileStoreReadOnly(dir_.path(), decider, &clock_, fsutil::RealFileSystem());
    ASSERT_TRUE(ro) << ro.error().Message();
    EXPECT_TRUE((*ro)->Get("t1", "apr_2"));
    EXPECT_FALSE((*ro)->Get("t1", "apr_3"));
    ASSERT_TRUE((*ro)->Close());
    EXPECT_EQ(Read("approvals.jsonl"), two + third);
    EXPECT_EQ(base::fs::ReadDir(dir_.path())->size(), 2u);
  }
  {
    auto st = MustOpen();
    ASSERT_TRUE(st);
    EXPECT_EQ(Read("approvals.jsonl"), two);
    EXPECT_EQ(Read("approvals.head.json"), head(2));
    std::string side;
    const std::vector<base::fs::DirEntry> listed = *base::fs::ReadDir(dir_.path());
    for (const auto& e : listed) {
      if (e.name.starts_with("approvals.jsonl.torn-" + std::to_string(two.size()) + "-")) {
        side = e.name;
      }
    }
    ASSERT_FALSE(side.empty());
    EXPECT_EQ(Read(side), third);
    ASSERT_TRUE(st->Request(Pending("apr_4"), kHour));
    ASSERT_TRUE(st->Close());
  }

  struct Case {
    std::string name;
    std::string content;
    int committed;
  };
  const std::string bad = "{\"Sequence\":\"three\"}\n";
  const Case cases[] = {
      {"the head commits to it", two + bad, 3},
      {"a blank line follows it", two + bad + "\n", 2},
      {"a whole line follows it", two + bad + Lines({Raised("apr_4")}, 4), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("approvals.jsonl", c.content);
    Write("approvals.head.json", head(c.committed));
    for (bool read_only : {true, false}) {
      auto st = read_only
                    ? OpenFileStoreReadOnly(dir_.path(), decider, &clock_, fsutil::RealFileSystem())
                    : Open();
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrIntegrity())) << st.error().Message();
      EXPECT_NE(st.error().Message().find(" line 3 is not an approval record"), std::string::npos)
          << st.error().Message();
    }
    EXPECT_EQ(Read("approvals.jsonl"), c.content);
  }
}

// The first raise of a register, stopped at each of its steps or cut by a
// power loss: its head of zero lines goes first, so a first line that did
// not become durable is beyond a head and set aside; a register written
// before that head existed, whose only line lost its first sector, opens
// the same way.
TEST_F(FileStoreTest, FirstRaiseStoppedAtEveryStepOpensConsistently) {
  Approval big = Raised("apr_1");
  big.payload_hash = std::string(20000, 'p');  // longer than a page
  const std::string line = Lines({big});
  const std::string head =
      base::text::Sprintf(R"({"version":1,"record_count":1,"record_hash":"%s"})",
                          HashesOf(line)[0]) +
      "\n";
  const std::string zero_head =
      base::text::Sprintf(R"({"version":1,"store_id":"%s","record_count":0})", kFixedStoreID) +
      "\n";
  std::string zeroed = line;
  zeroed.replace(0, 4096, std::string(4096, '\0'));
  struct Case {
    std::string name;
    std::string lines;
    std::optional<std::string> head;
    bool raised;
  };
  std::vector<Case> cases = {
      {"zero head only", "", zero_head, false},
      {"zero head, first sector of the line lost", zeroed, zero_head, false},
      {"no head, first sector of the only line lost", zeroed, std::nullopt, false},
      {"line whole, head not replaced", line, zero_head, true},
      {"head replaced", line, head, true},
  };
  for (size_t cut : {size_t{1}, size_t{4097}, line.size() - 1}) {
    cases.push_back({"torn at " + std::to_string(cut), line.substr(0, cut), zero_head, false});
  }
  const Decider decider{&actors_, nullptr};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("approvals.jsonl", c.lines);
    std::remove(Path("approvals.head.json").c_str());
    if (c.head) Write("approvals.head.json", *c.head);
    {
      auto ro = OpenFileStoreReadOnly(dir_.path(), decider, &clock_, fsutil::RealFileSystem());
      ASSERT_TRUE(ro) << ro.error().Message();
      EXPECT_EQ(static_cast<bool>((*ro)->Get("t1", "apr_1")), c.raised);
      ASSERT_TRUE((*ro)->Close());
      EXPECT_EQ(Read("approvals.jsonl"), c.lines);
    }
    auto st = MustOpen();
    ASSERT_TRUE(st);
    EXPECT_EQ(static_cast<bool>(st->Get("t1", "apr_1")), c.raised);
    ASSERT_TRUE(st->Request(Pending("apr_3"), kHour));
    st = Reopen(st);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Get("t1", "apr_3"));
    ASSERT_TRUE(st->Close());
  }
  // Without a head only a first line can be told from damage.
  Write("approvals.jsonl", Lines({Raised("apr_1")}) + zeroed);
  std::remove(Path("approvals.head.json").c_str());
  auto refused = Open();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrIntegrity())) << refused.error().Message();
}

TEST_F(FileStoreTest, ReadOnlyOpenWritesNothingAndRefusesEveryWrite) {
  const Decider decider{&actors_, nullptr};
  auto missing = OpenFileStoreReadOnly(Path("absent"), decider, &clock_, fsutil::RealFileSystem());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("approval: open approval directory: "),
            std::string::npos)
      << missing.error().Message();
  EXPECT_FALSE(base::fs::Stat(Path("absent")));

  // Two lines, an unacknowledged torn third and a head committing to one:
  // a writer would move the tail aside and rewrite the head.
  const std::string two = Lines({Raised("apr_1"), Raised("apr_2")});
  const std::string torn = two + Lines({Raised("apr_3")}, 3).substr(0, 30);
  Write("approvals.jsonl", torn);
  const std::string head =
      R"({"version":1,"record_count":1,"record_hash":")" + HashesOf(two)[0] + "\"}\n";
  Write("approvals.head.json", head);
  auto before = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(before);

  auto st = OpenFileStoreReadOnly(dir_.path(), decider, &clock_, fsutil::RealFileSystem());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_TRUE((*st)->Get("t1", "apr_2"));
  auto refused = (*st)->Request(Pending("apr_4"), kHour);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "approval: store " + dir_.path() + " was opened read-only");
  // A read holds no lock: a second reader opens beside it.
  EXPECT_TRUE(OpenFileStoreReadOnly(dir_.path(), decider, &clock_, fsutil::RealFileSystem()));
  ASSERT_TRUE((*st)->Close());

  auto after = base::fs::ReadDir(dir_.path());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
  EXPECT_EQ(Read("approvals.jsonl"), torn);
  EXPECT_EQ(Read("approvals.head.json"), head);
  // The next writer puts both right.
  auto writer = MustOpen();
  EXPECT_EQ(Read("approvals.jsonl"), two);
  EXPECT_NE(Read("approvals.head.json").find(R"("record_count":2)"), std::string::npos);
}

// Every file operation goes through the file system the store is given: the
// register opens, appends, locks and reads back on one held in memory, with
// no real directory.
TEST_F(FileStoreTest, OpensAppendsAndReadsOnTheFileSystemItIsGiven) {
  fsutil::testing::MemoryFileSystem fs;
  const Decider decider{&actors_, nullptr};
  const std::string dir = "/mem/approval";
  auto missing = OpenFileStoreReadOnly(dir, decider, &clock_, fs);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("approval: open approval directory: "))
      << missing.error().Message();
  EXPECT_FALSE(fs.Stat(dir));

  auto st = OpenFileStore(dir, decider, &clock_, fs);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*st)->Request(Pending("apr_1"), kHour));
  EXPECT_EQ(fs.Contents(dir + "/approvals.jsonl"), std::string(kGoldenLine) + "\n");
  EXPECT_TRUE((*st)->Ready());
  auto second = OpenFileStore(dir, decider, &clock_, fs);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(),
            "approval: store directory /mem/approval is already open by another writer");

  auto reader = OpenFileStoreReadOnly(dir, decider, &clock_, fs);
  ASSERT_TRUE(reader) << reader.error().Message();
  EXPECT_TRUE((*reader)->Get("t1", "apr_1"));
  auto stored = ReadStored(dir, "", fs);
  ASSERT_TRUE(stored) << stored.error().Message();
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].payload, kGoldenLine);
  ASSERT_TRUE((*st)->Close());

  // A torn tail is left alone by a reader and set aside by the next writer,
  // both on the same file system.
  const std::string one = std::string(kGoldenLine) + "\n";
  {
    auto f = fs.Open(dir + "/approvals.jsonl",
                     base::fs::OpenFlag::kWrite | base::fs::OpenFlag::kAppend, 0);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->Write(R"({"Sequence":2,"Appr)"));
  }
  ASSERT_TRUE(OpenFileStoreReadOnly(dir, decider, &clock_, fs));
  EXPECT_NE(fs.Contents(dir + "/approvals.jsonl"), one);
  auto again = OpenFileStore(dir, decider, &clock_, fs);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(fs.Contents(dir + "/approvals.jsonl"), one);
  EXPECT_TRUE((*again)->Request(Pending("apr_2"), kHour));
  EXPECT_FALSE(base::fs::Stat(Path("approvals.jsonl")));
}

// A head that commits to the unterminated line says a raise was reported for
// it: the line loads as it is, and the next append refuses the torn boundary.
TEST_F(FileStoreTest, ACommittedLineWithoutItsLineFeedLoadsButRefusesTheNextAppend) {
  std::string lines = Lines({Raised("apr_1"), Raised("apr_2")});
  Write("approvals.jsonl", lines);
  ASSERT_TRUE(MustOpen());  // writes the head for both lines
  lines.pop_back();
  Write("approvals.jsonl", lines);
  auto st = MustOpen();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Get("t1", "apr_2"));
  auto r = st->Request(Pending("apr_3"), kHour);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  // The latch holds: readiness and every later write report it, queries answer.
  ASSERT_FALSE(st->Ready());
  EXPECT_TRUE(base::Is(st->Ready().error(), fsutil::ErrAppendUncertain()));
  EXPECT_FALSE(st->Request(Pending("apr_4"), kHour));
  EXPECT_TRUE(st->Get("t1", "apr_1"));
  EXPECT_FALSE(st->Get("t1", "apr_3"));
  EXPECT_EQ(Read("approvals.jsonl"), lines);
}

// A flush that fails is settled before it is reported: the line is cut
// back, the store goes on, and a reopened store does not hold it. Only when
// the cut fails too is the outcome uncertain, and then the store refuses
// every write until it is reopened.
TEST_F(FileStoreTest, FailedFlushIsUndoneAndAnUndoThatFailsLatches) {
  for (int errnum : {EIO, ENOSPC}) {
    SCOPED_TRACE(errnum);
    fsutil::testing::FaultFileSystem fs;
    auto st = OpenFileStore(dir_.path(), Decider{&actors_, nullptr}, &clock_, fs);
    ASSERT_TRUE(st);
    if (!(*st)->Get("t1", "apr_1")) {
      ASSERT_TRUE((*st)->Request(Pending("apr_1"), kHour));
    }
    const std::string lines = Read("approvals.jsonl");
    fs.Fail(fsutil::testing::Op::kSync, Path("approvals.jsonl"), errnum, 0, 1);
    auto r = (*st)->Request(Pending("apr_2"), kHour);
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
    EXPECT_TRUE(r.error().Message().starts_with("approval: persist apr_2: "));
    EXPECT_FALSE((*st)->Get("t1", "apr_2"));
    EXPECT_EQ(Read("approvals.jsonl"), lines);
    ASSERT_TRUE((*st)->Close());
    auto reopened = MustOpen();
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->Get("t1", "apr_2"));
    EXPECT_TRUE(reopened->Get("t1", "apr_1"));
    ASSERT_TRUE(reopened->Close());
  }

  fsutil::testing::FaultFileSystem fs;
  auto st = OpenFileStore(dir_.path(), Decider{&actors_, nullptr}, &clock_, fs);
  ASSERT_TRUE(st);
  fs.Fail(fsutil::testing::Op::kSync, Path("approvals.jsonl"), EIO, 0, 1);
  fs.Fail(fsutil::testing::Op::kTruncate, Path("approvals.jsonl"), EIO, 0, 1);
  auto r = (*st)->Request(Pending("apr_2"), kHour);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), fsutil::ErrAppendUncertain()));
  // Memory is unchanged and every write is refused, though the file system
  // has recovered.
  EXPECT_FALSE((*st)->Get("t1", "apr_2"));
  auto again = (*st)->Request(Pending("apr_3"), kHour);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), fsutil::ErrAppendUncertain()));
  auto [n, err] = (*st)->Expire(kT0.Add(2 * kHour));
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
  EXPECT_TRUE((*st)->Get("t1", "apr_1"));
  ASSERT_TRUE((*st)->Close());
  // The reopen re-verifies and sees the line that did reach the file.
  auto reopened = MustOpen();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(reopened->Get("t1", "apr_2"));
  EXPECT_TRUE(reopened->Ready());
}

TEST_F(FileStoreTest, FailedHeadReplacementDoesNotFailTheRaise) {
  fsutil::testing::FaultFileSystem fs;
  auto st = OpenFileStore(dir_.path(), Decider{&actors_, nullptr}, &clock_, fs);
  ASSERT_TRUE(st);
  ASSERT_TRUE((*st)->Request(Pending("apr_1"), kHour));
  std::string head_before = Read("approvals.head.json");
  fs.Fail(fsutil::testing::Op::kRename, "", EIO, 0, 1);
  ASSERT_TRUE((*st)->Request(Pending("apr_2"), kHour));
  EXPECT_EQ(Read("approvals.head.json"), head_before);
  auto lag = (*st)->HeadCommitted();
  ASSERT_FALSE(lag);
  EXPECT_NE(lag.error().Message().find("approval: replace head commitment "), std::string::npos)
      << lag.error().Message();
  ASSERT_TRUE((*st)->Close());
  {
    // A read serves the durable line and leaves the lagging head alone.
    auto reader = OpenFileStoreReadOnly(dir_.path(), Decider{&actors_, nullptr}, &clock_,
                                        fsutil::RealFileSystem());
    ASSERT_TRUE(reader) << reader.error().Message();
    EXPECT_TRUE((*reader)->Get("t1", "apr_2"));
    EXPECT_EQ(Read("approvals.head.json"), head_before);
    ASSERT_TRUE((*reader)->Close());
  }
  auto reopened = MustOpen();
  ASSERT_TRUE(reopened);
  EXPECT_NE(Read("approvals.head.json").find(R"("record_count":2)"), std::string::npos);
  EXPECT_TRUE(reopened->Get("t1", "apr_2"));
}

TEST_F(FileStoreTest, RefusesToWriteALineTheOpenCouldNotReadBack) {
  auto st = MustOpen();
  Approval big = Pending("apr_big");
  big.payload_hash = std::string(internal::kMaxLineBytes, 'x');
  auto r = st->Request(big, kHour);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrInvalid()));
  EXPECT_FALSE(st->Get("t1", "apr_big"));
  EXPECT_TRUE(st->Ready());  // not latched: nothing was written
  ASSERT_TRUE(st->Request(Pending("apr_1"), kHour));
  st = Reopen(st);
  EXPECT_TRUE(st);
}

TEST_F(FileStoreTest, OverlongLineFailsTheRead) {
  std::string line = Lines({Raised("apr_1")});
  Write("approvals.jsonl", line + std::string(internal::kMaxLineBytes, ' ') + "x\n");
  auto st = Open();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "approval: read " + Path("approvals.jsonl") + ": bufio.Scanner: token too long");
}

TEST_F(FileStoreTest, ReadyReportsARemovedDirectory) {
  auto st = MustOpen();
  ASSERT_TRUE(base::fs::RemoveAll(dir_.path()));
  auto r = st->Ready();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("approval: stat store directory: "));
  EXPECT_FALSE(st->Request(Pending("apr_1"), kHour));
  ASSERT_TRUE(base::fs::MkdirAll(dir_.path(), 0700));
}

// ---- the migration read ----------------------------------------------------

TEST_F(FileStoreTest, ReadStoredVerifiesEveryTenantAndReturnsTheAskedOne) {
  Approval other = Raised("apr_x");
  other.tenant_id = "t2";
  std::string lines =
      Lines({Raised("apr_1"), other, Decided(Raised("apr_1"), ApprovalState::kGranted)});
  Write("approvals.jsonl", lines);
  auto t1 = ReadStored(dir_.path(), "t1");
  ASSERT_TRUE(t1) << t1.error().Message();
  ASSERT_EQ(t1->size(), 2u);
  EXPECT_EQ((*t1)[0].state, "pending");
  EXPECT_EQ((*t1)[1].state, "granted");
  EXPECT_EQ((*t1)[1].sequence, 3u);
  EXPECT_EQ((*t1)[0].payload + "\n", lines.substr(0, lines.find('\n') + 1));
  auto tenants = StoredTenants("  " + dir_.path() + " ");
  ASSERT_TRUE(tenants);
  EXPECT_EQ(*tenants, (std::vector<std::string>{"t1", "t2"}));

  // Damage to another tenant's line fails the read of this one.
  std::string damaged = lines;
  damaged.replace(damaged.find(R"("TenantID":"t2")"), 15, R"("TenantID":"t3")");
  Write("approvals.jsonl", damaged);
  auto r = ReadStored(dir_.path(), "t1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrIntegrity()));

  auto missing = ReadStored(dir_.Join("nowhere"), "");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  auto blank = ReadStored(" ", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "approval: reading stored records requires a directory");
}

TEST_F(FileStoreTest, LenientlyDecodedLinesOpenButAreNotCanonicalForMigration) {
  std::string line = Lines({Raised("apr_1")});
  struct Case {
    std::string name;
    std::string content;
  };
  std::string extra = line;
  extra.insert(1, R"("Note":"x",)");
  std::string cased = line;
  cased.replace(cased.find(R"("Sequence")"), 10, R"("sequence")");
  for (const Case& c : std::vector<Case>{{"extra key", extra}, {"other letter case", cased}}) {
    SCOPED_TRACE(c.name);
    Write("approvals.jsonl", c.content);
    (void)base::fs::Remove(Path("approvals.head.json"));
    auto st = Open();
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE((*st)->Close());
    auto r = ReadStored(dir_.path(), "");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "approval: stored file failed integrity verification: sequence 1 is not stored in "
              "its canonical encoding, so a copy of it would not be the bytes that were verified");
  }
  Write("approvals.jsonl", line + "[]\n");
  auto r = ReadStored(dir_.path(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "approval: stored file failed integrity verification: line 2 is not an approval "
            "record: json: cannot unmarshal array into Go value of type approval.record");
}

// ---- crashes ---------------------------------------------------------------

// Every state a kill can leave between the steps of one raise (line append,
// then head replacement) opens consistently: the raise is there when its line
// is whole, absent when it is not, and the head is repaired.
TEST_F(FileStoreTest, EveryInterruptedRaiseReopensConsistently) {
  std::string one = Lines({Raised("apr_1")});
  Approval big = Raised("apr_2");
  big.payload_hash = std::string(20000, 'p');  // longer than a page
  std::string h1 = HashesOf(one)[0];
  std::string two = one + Lines({big}, 2, h1);
  std::string head1 =
      base::text::Sprintf(R"({"version":1,"record_count":1,"record_hash":"%s"})", h1) + "\n";
  struct Case {
    std::string name;
    std::string lines;
    bool leftover_temp;
    bool raised;
  };
  std::vector<Case> cases = {
      {"before the append", one, false, false},
      {"after the append, before the head", two, false, true},
      {"with the temporary head written", two, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("approvals.jsonl", c.lines);
    Write("approvals.head.json", head1);
    if (c.leftover_temp) Write(".approvals.head.json.tmp-0123456789abcdef", "{\"vers");
    auto st = MustOpen();
    ASSERT_TRUE(st);
    EXPECT_EQ(static_cast<bool>(st->Get("t1", "apr_2")), c.raised);
    ASSERT_TRUE(st->Request(Pending("apr_3"), kHour));
    st = Reopen(st);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Get("t1", "apr_3"));
    ASSERT_TRUE(st->Close());
  }
}

// Raises approvals of round `args[1]` in the store `args[0]` until killed,
// reporting each raise's id.
TEVU_CHILD_ROLE(RaiseForever) {
  auto st = NewFileStore(args[0], nullptr, fsutil::RealFileSystem());
  if (!st) return 2;
  for (int i = 0;; ++i) {
    Approval a = Pending(base::text::Sprintf("apr_%s_%d", args[1], i));
    // Some lines span several pages.
    a.payload_hash = std::string(i % 3 == 2 ? 12000 : 40 + i % 500, 'h');
    if ((*st)->Request(a, kHour)) base::testing::ReportProgress(a.approval_id);
  }
}

// A writer killed at random moments loses no raise it reported, and every
// reopen verifies.
TEST_F(FileStoreTest, KilledWriterLosesNoReportedRaise) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    base::testing::ProgressPipe progress("RaiseForever", {dir_.path(), std::to_string(round)});
    // The kill lands some time after the writer's first raise.
    const bool raised = progress.Await();
    if (raised) progress.TakeFor(std::chrono::microseconds(100000 + round * 30000));
    progress.Kill();
    const base::sys::ChildExit exit = progress.Wait();
    ASSERT_TRUE(exit.killed) << "the writer stopped by itself: " << exit.exit_code;
    ASSERT_TRUE(raised) << "the writer raised nothing";
    // A kill inside the write of a long line can leave it torn; the open
    // sets that tail aside, and nothing reported is in it.
    auto st = Open();
    ASSERT_TRUE(st) << st.error().Message();
    for (const std::string& id : progress.lines()) {
      EXPECT_TRUE((*st)->Get("t1", id)) << id;
    }
    ASSERT_TRUE((*st)->Close());
  }
}

// An open register whose directory is swapped for a journal's copy while it
// runs, paused at the first step of a decision, writes nothing into the
// journal and refuses the decision; put back, it takes the same decision.
TEST_F(FileStoreTest, ARegisterSwappedForAJournalWhileOpenTakesNoDecision) {
  actors_.AddPerson("t1", "p1");
  base::testing::TempDir root;
  const std::string dir = root.Join("approvals");
  const std::string aside = root.Join("approvals.aside");
  fsutil::testing::FaultFileSystem fs;
  auto st = OpenFileStore(dir, Decider{&actors_, nullptr}, &clock_, fs);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE((*st)->Request(Pending("apr_a"), kHour));

  bool swapped = false;
  std::map<std::string, std::string> planted;
  fs.OnCall([&](const fsutil::testing::Call& c) {
    if (swapped || c.op != fsutil::testing::Op::kStatPath || c.path != dir) return;
    swapped = true;
    ASSERT_TRUE(base::fs::Rename(dir, aside));
    ASSERT_TRUE(base::fs::MkdirAll(dir, 0700));
    for (const char* name : {"store.lock", "t1.head.json", "t1.records.jsonl"}) {
      ASSERT_TRUE(base::fs::WriteFile(base::fs::Join(dir, name), "", 0600));
    }
    planted = base::testing::ReadTreeEntries(dir);
  });
  auto refused = (*st)->Decide("t1", "apr_a", "p1", true, "");
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), fsutil::ErrStoreDirMoved()));
  EXPECT_EQ(refused.error().Message(),
            "approval: store directory " + dir +
                " is no longer the one this writer locked (moved or replaced since it was "
                "opened); nothing was written");
  EXPECT_EQ(base::testing::ReadTreeEntries(dir), planted);
  EXPECT_EQ((*st)->Get("t1", "apr_a")->state, ApprovalState::kPending);
  fs.OnCall({});

  ASSERT_TRUE(base::fs::RemoveAll(dir));
  ASSERT_TRUE(base::fs::Rename(aside, dir));
  ASSERT_TRUE((*st)->Decide("t1", "apr_a", "p1", true, ""));
  ASSERT_TRUE((*st)->Close());
  auto reopened = OpenFileStore(dir, Decider{&actors_, nullptr}, &clock_, fs);
  ASSERT_TRUE(reopened) << reopened.error().Message();
  EXPECT_EQ((*reopened)->Get("t1", "apr_a")->state, ApprovalState::kGranted);
}

}  // namespace
}  // namespace tevu::approval
