#include "internal/simulate/fingerprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/fsutil/testing/fault_file_system.h"
#include "internal/simulate/source.h"

namespace tevu::simulate {
namespace {

using base::testing::TempDir;

// A journal with a file large enough for several pieces, small files before
// and after it in the fingerprint's order and an empty file, beside a
// sub-directory, a lock and a note that are not the journal's.
class FingerprintTraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i * 7 % 26);
    Write("a.head.json", "{\"head\":1}\n");
    Write("b.records.jsonl", big_);
    Write("c.receipts.jsonl", "{\"receipt\":1}\n");
    Write("d.receipts.jsonl", "");
    ASSERT_TRUE(base::fs::MkdirAll(dir_.Join("sub"), 0700));
    Write("sub/e.head.json", "deep");
    Write("store.lock", "");
    Write("notes.txt", "notes\n");
  }
  void Write(const std::string& name, const std::string& data) {
    ASSERT_TRUE(base::fs::WriteFile(dir_.Join(name), data, 0600));
  }
  std::string Whole() { return *Fingerprint(dir_.path(), fsutil::RealFileSystem()); }

  // Reads [offset, offset + n) of `name` through `fs`, as a load would.
  static std::string ReadThrough(fsutil::FileSystem& fs, const std::string& path, int64_t offset,
                                 size_t n) {
    base::Result<std::unique_ptr<fsutil::File>> f = fs.Open(path, base::fs::OpenFlag::kRead, 0);
    EXPECT_TRUE(f);
    if (!f) return "";
    std::string buf(n, '\0');
    base::Result<size_t> got = (*f)->ReadAt(buf.data(), n, offset);
    EXPECT_TRUE(got);
    (void)(*f)->Close();
    buf.resize(got ? *got : 0);
    return buf;
  }

  TempDir dir_;
  std::string big_ = std::string(9 << 20, '\0');  // more than one piece
};

// However a load reads the tree, in the fingerprint's order or not, in part
// or twice, the fingerprint taken from its reads is the one taken whole, and
// the load gets the files' bytes.
TEST_F(FingerprintTraceTest, AnyPatternOfReadsGivesTheWholeFingerprint) {
  struct Read {
    std::string name;
    int64_t offset;
    size_t n;
  };
  const size_t mib = size_t{1} << 20;
  std::vector<Read> in_order;
  in_order.push_back({"a.head.json", 0, 4096});
  in_order.push_back({"a.head.json", 11, 4096});  // its end
  for (int64_t at = 0; at <= static_cast<int64_t>(big_.size()); at += 3 * mib - 5) {
    in_order.push_back({"b.records.jsonl", at, 3 * mib - 5});
  }
  struct Case {
    const char* name;
    std::vector<Read> reads;
  } cases[] = {
      {"none", {}},
      {"in order", in_order},
      {"out of order",
       {{"c.receipts.jsonl", 0, 100}, {"a.head.json", 0, 5}, {"b.records.jsonl", 0, 64}}},
      {"ahead within a file", {{"b.records.jsonl", 5 * mib, mib}, {"b.records.jsonl", 0, 10}}},
      {"overlapping", {{"b.records.jsonl", 0, 100}, {"b.records.jsonl", 50, 100}}},
      {"a file it does not list", {{"zz-not-listed", 0, 10}, {"c.receipts.jsonl", 0, 3}}},
  };
  // The file it does not list is there only while the load reads it.
  const std::string unlisted = dir_.Join("zz-not-listed");
  const std::string want = Whole();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::unique_ptr<ReadFingerprint>> fp =
        ReadFingerprint::Start(dir_.path(), true, fsutil::RealFileSystem());
    ASSERT_TRUE(fp) << fp.error().Message();
    for (const Read& r : c.reads) {
      const std::string path = dir_.Join(r.name);
      if (r.name == "zz-not-listed") Write(r.name, "late");
      std::string got = ReadThrough((*fp)->Reads(), path, r.offset, r.n);
      std::string content = r.name == "b.records.jsonl" ? big_ : *base::fs::ReadFile(path);
      const size_t from = std::min(content.size(), static_cast<size_t>(r.offset));
      EXPECT_EQ(got, content.substr(from, r.n)) << r.name << " at " << r.offset;
      if (r.name == "zz-not-listed") {
        ASSERT_TRUE(base::fs::Remove(unlisted));
      }
    }
    base::Result<std::shared_ptr<const FingerprintTrace>> trace = (*fp)->Finish();
    ASSERT_TRUE(trace) << trace.error().Message();
    EXPECT_EQ((*trace)->fingerprint, want);
    EXPECT_GE((*trace)->items[1].pieces.size(), 2u);
  }
}

// A load that reads the files in the fingerprint's order is the only reader
// of their bytes: the fingerprint reads none of them a second time.
TEST_F(FingerprintTraceTest, ALoadInOrderIsTheOnlyReadOfTheBytes) {
  fsutil::testing::FaultFileSystem fs;
  std::mutex mu;
  std::map<std::string, int> reads;
  fs.OnCall([&](const fsutil::testing::Call& c) {
    if (c.op != fsutil::testing::Op::kReadAt) return;
    std::lock_guard<std::mutex> lock(mu);
    ++reads[std::string(c.path)];
  });
  base::Result<std::unique_ptr<ReadFingerprint>> fp = ReadFingerprint::Start(dir_.path(), true, fs);
  ASSERT_TRUE(fp);
  int load_reads = 0;
  const std::string big = dir_.Join("b.records.jsonl");
  for (int64_t at = 0;; at += 1 << 20, ++load_reads) {
    if (ReadThrough((*fp)->Reads(), big, at, 1 << 20).empty()) {
      ++load_reads;
      break;
    }
  }
  base::Result<std::shared_ptr<const FingerprintTrace>> trace = (*fp)->Finish();
  ASSERT_TRUE(trace);
  EXPECT_EQ((*trace)->fingerprint, Whole());
  EXPECT_EQ(reads[big], load_reads);
}

// Taken again after a run, the fingerprint is the one before exactly when
// the tree holds the same bytes under the same names; any change gives the
// fingerprint of the tree as it is then.
TEST_F(FingerprintTraceTest, TakenAgainItIsTheWholeFingerprintOfTheTreeAsItIsThen) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool changed;
  } cases[] = {
      {"unchanged", [] {}, false},
      {"rewritten with the same bytes", [&] { Write("b.records.jsonl", big_); }, false},
      {"a byte inside a piece",
       [&] {
         std::string b = big_;
         b[5 << 20] ^= 1;
         Write("b.records.jsonl", b);
       },
       true},
      {"a byte appended", [&] { Write("b.records.jsonl", big_ + "x"); }, true},
      {"the last byte cut", [&] { Write("b.records.jsonl", big_.substr(0, big_.size() - 1)); },
       true},
      {"the empty file filled", [&] { Write("d.receipts.jsonl", "x"); }, true},
      {"a file added", [&] { Write("new.head.json", ""); }, true},
      {"a file removed", [&] { ASSERT_TRUE(base::fs::Remove(dir_.Join("c.receipts.jsonl"))); },
       true},
      {"a file renamed",
       [&] {
         ASSERT_TRUE(
             base::fs::Rename(dir_.Join("c.receipts.jsonl"), dir_.Join("e.receipts.jsonl")));
       },
       true},
      // What lies beside the journal's files is not the journal: a writer's
      // temporary file there and gone, its lock, the user's own files.
      {"a writer's temporary file added", [&] { Write(".a.head.json.tmp-1f2e", "{}"); }, false},
      {"the lock written", [&] { Write("store.lock", "x"); }, false},
      {"a note changed", [&] { Write("notes.txt", "other"); }, false},
      {"a file in the sub-directory changed", [&] { Write("sub/e.head.json", "x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::fs::RemoveAll(dir_.path()));
    ASSERT_TRUE(base::fs::MkdirAll(dir_.path(), 0700));
    SetUp();
    base::Result<std::unique_ptr<ReadFingerprint>> fp =
        ReadFingerprint::Start(dir_.path(), true, fsutil::RealFileSystem());
    ASSERT_TRUE(fp);
    // The load reads part of the large file; the rest is the fingerprint's.
    (void)ReadThrough((*fp)->Reads(), dir_.Join("b.records.jsonl"), 0, 6 << 20);
    base::Result<std::shared_ptr<const FingerprintTrace>> before = (*fp)->Finish();
    ASSERT_TRUE(before);
    c.change();
    base::Result<std::string> after =
        FingerprintAgain(dir_.path(), **before, fsutil::RealFileSystem());
    ASSERT_TRUE(after) << after.error().Message();
    EXPECT_EQ(*after, Whole());
    EXPECT_EQ(*after != (*before)->fingerprint, c.changed);
  }
}

// A lone file is fingerprinted by its base name and content, from the load's
// reads as from its own.
TEST_F(FingerprintTraceTest, ALoneFileAsTheLoadReadsIt) {
  const std::string path = dir_.Join("b.records.jsonl");
  base::Result<std::unique_ptr<ReadFingerprint>> fp =
      ReadFingerprint::Start(path, false, fsutil::RealFileSystem());
  ASSERT_TRUE(fp);
  EXPECT_EQ(ReadThrough((*fp)->Reads(), path, 0, big_.size() + 1), big_);
  base::Result<std::shared_ptr<const FingerprintTrace>> trace = (*fp)->Finish();
  ASSERT_TRUE(trace);
  const std::string want = *Fingerprint(path, fsutil::RealFileSystem());
  EXPECT_EQ((*trace)->fingerprint, want);
  EXPECT_EQ(*FingerprintAgain(path, **trace, fsutil::RealFileSystem()), want);
  Write("b.records.jsonl", "other");
  EXPECT_EQ(*FingerprintAgain(path, **trace, fsutil::RealFileSystem()),
            *Fingerprint(path, fsutil::RealFileSystem()));
}

}  // namespace
}  // namespace tevu::simulate
