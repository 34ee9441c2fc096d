// The fixture shared by the freeze store's tests: a freeze directory and a
// journal directory under one temporary directory, and readers of both.
#ifndef TEVU_INTERNAL_FREEZE_TEST_UTIL_H_
#define TEVU_INTERNAL_FREEZE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/fs/fs.h"
#include "internal/base/fs/path.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/time/time.h"
#include "internal/freeze/freeze.h"
#include "internal/journal/journal.h"

namespace tevu::freeze::testing {

inline constexpr char kTenant[] = "tenant-7";
inline constexpr char kBundle[] = "pb_0123456789abcdef";

// An RFC 3339 text as a time; the test stops on a bad text.
inline base::Time At(std::string_view text) {
  base::Result<base::Time> t = base::Parse(base::kRFC3339Nano, text);
  EXPECT_TRUE(t) << text;
  return t ? *t : base::Time();
}

inline std::string Read(const std::string& path) {
  base::Result<std::string> data = base::fs::ReadFile(path);
  return data ? *data : "<missing>";
}

inline std::string Testdata(std::string_view name) {
  const char* dir = std::getenv("TEVU_TESTDATA");
  return base::fs::Join(dir != nullptr ? dir : "internal/freeze/testdata", name);
}

// The journal a store under test seals into: forwards to the fixture's
// current journal (which a test may close and reopen under it) and can be
// told to refuse every Record after the first `records_allowed`.
class ForwardJournal final : public journal::Store {
 public:
  explicit ForwardJournal(std::unique_ptr<journal::JournalStore>& target) : target_(target) {}

  int records_allowed = -1;  // -1: no limit

  std::pair<journal::AuditRecord, bool> ByIntent(std::string_view id) override {
    return target_->ByIntent(id);
  }
  base::Result<void> Close() override { return target_->Close(); }
  base::Result<uint64_t> Head(std::string_view t) override { return target_->Head(t); }
  base::Result<std::vector<journal::Receipt>> Receipts(std::string_view t) override {
    return target_->Receipts(t);
  }
  base::Result<void> Record(journal::AuditRecord rec) override {
    if (records_allowed == 0) return base::Error::New("journal: disk quota exceeded");
    if (records_allowed > 0) --records_allowed;
    return target_->Record(std::move(rec));
  }
  base::Result<void> RecordReceipt(journal::Receipt r) override {
    return target_->RecordReceipt(std::move(r));
  }
  base::Result<std::vector<journal::AuditRecord>> Records(std::string_view t,
                                                          uint64_t from) override {
    return target_->Records(t, from);
  }
  base::Result<journal::AuditRecord> Seal(std::string_view id) override {
    return target_->Seal(id);
  }

 private:
  std::unique_ptr<journal::JournalStore>& target_;
};

// A freeze directory "freeze" and an open journal "journal" in one temporary
// directory. The store is built by Open, so that a test can choose its options.
struct Env {
  base::testing::TempDir tmp;
  std::string dir = tmp.Join("freeze");
  std::string journal_dir = tmp.Join("journal");
  std::unique_ptr<journal::JournalStore> journal;
  ForwardJournal forward{journal};
  std::unique_ptr<FileStore> store;

  Env() { OpenJournal(); }

  void OpenJournal(fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
    if (journal) (void)journal->Close();
    journal.reset();
    auto j = journal::NewFileStore(journal_dir, fs);
    ASSERT_TRUE(j) << j.error().Message();
    journal = *std::move(j);
  }

  // Builds the store over `dir` on `fs` with this journal unless the options
  // name another (or none, through `no_journal`).
  FileStore& Open(Options options = {}, bool no_journal = false,
                  fsutil::FileSystem& fs = fsutil::RealFileSystem()) {
    if (options.dir.empty()) options.dir = dir;
    if (!no_journal && options.journal == nullptr) options.journal = &forward;
    if (options.bundle_id.empty() && !no_journal) options.bundle_id = kBundle;
    auto st = NewFileStore(options, fs);
    EXPECT_TRUE(st) << st.error().Message();
    store = *std::move(st);
    return *store;
  }

  std::string File(std::string_view tenant = kTenant) const {
    return FileStore::PathFor(dir, tenant);
  }

  // The tenant's journal records as a freshly opened read-only journal sees
  // them, the open journal being closed first.
  std::vector<journal::AuditRecord> Reopened(std::string_view tenant = kTenant) {
    if (journal) (void)journal->Close();
    auto ro = journal::NewFileStoreReadOnly(journal_dir, fsutil::RealFileSystem());
    EXPECT_TRUE(ro) << ro.error().Message();
    std::vector<journal::AuditRecord> out;
    if (ro) {
      auto recs = (*ro)->Records(tenant, 0);
      EXPECT_TRUE(recs) << recs.error().Message();
      if (recs) out = *recs;
    }
    OpenJournal();
    return out;
  }

  // The intent ids and actions of Reopened(), as "action intent-id".
  std::vector<std::string> Evidence(std::string_view tenant = kTenant) {
    std::vector<std::string> out;
    for (const auto& r : Reopened(tenant))
      out.push_back(r.intent.action + " " + r.intent.intent_id);
    return out;
  }
};

}  // namespace tevu::freeze::testing

#endif  // TEVU_INTERNAL_FREEZE_TEST_UTIL_H_
