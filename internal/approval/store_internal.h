// The approval file store's state, shared by the write path, the decisions
// and the open; not part of the package's surface.
#ifndef TEVU_INTERNAL_APPROVAL_STORE_INTERNAL_H_
#define TEVU_INTERNAL_APPROVAL_STORE_INTERNAL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal/approval/approval.h"
#include "internal/approval/internal.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/head_file.h"
#include "internal/fsutil/store_dir.h"

namespace tevu::approval {

// The register's head commitment file.
using FileHead = fsutil::HeadCommitment;

// Where the store persists its lines. Called with the store's write lock held
// (Ready also under the read lock).
class Sink {
 public:
  virtual ~Sink() = default;
  [[nodiscard]] virtual base::Result<void> AppendRecord(const internal::Record& rec) = 0;
  [[nodiscard]] virtual base::Result<void> Ready() const = 0;
  [[nodiscard]] virtual base::Result<void> Close() = 0;
  // The last head replacement that failed after its line was durable.
  [[nodiscard]] virtual base::Result<void> HeadCommitted() const { return base::Ok(); }
};

class FileSink final : public Sink {
 public:
  FileSink(std::string dir, std::unique_ptr<fsutil::File> lock, FileHead head,
           fsutil::FileSystem& fs);
  base::Result<void> AppendRecord(const internal::Record& rec) override;
  base::Result<void> Ready() const override { return writer_.Ready(); }
  base::Result<void> Close() override { return writer_.Close(); }
  base::Result<void> HeadCommitted() const override { return writer_.HeadCommitted(); }

 private:
  fsutil::RegisterWriter writer_;
};

// Writes `head` as "approvals.head.json" in `dir` through a flushed temporary
// file and a rename, then flushes the directory.
[[nodiscard]] base::Result<void> WriteHead(fsutil::FileSystem& fs, std::string_view dir,
                                           const FileHead& head);

using ApprovalKey = std::pair<std::string, std::string>;  // tenant id, approval id
using IntentKey = std::pair<std::string, std::string>;    // tenant id, intent id

class FileStore::Impl {
 public:
  mutable std::shared_mutex mu;
  Decider decider;
  std::unique_ptr<ActorLookup> human_only;  // the adapter decider.actors may point at
  const base::Clock* clock = nullptr;       // never null once opened: the system clock by default
  std::unique_ptr<Sink> sink;               // guarded by mu
  // Every approval once, in raise order; the indexes point into it (a deque
  // keeps its elements in place as it grows).
  std::deque<Approval> order;                             // guarded by mu
  std::map<ApprovalKey, Approval*> by_id;                 // guarded by mu
  std::map<IntentKey, std::vector<Approval*>> by_intent;  // guarded by mu
  uint64_t seq = 0;                                       // guarded by mu
  std::string head;                                       // guarded by mu

  base::Time Now() const;
  // The policy an id resolves to through the decider; not found when it does
  // not resolve.
  std::pair<ApprovalPolicy, bool> PolicyFor(std::string_view id) const;
  std::pair<ActorIdentity, bool> ActorIdentityOf(std::string_view tenant,
                                                 std::string_view actor) const;

  // With mu held for writing: seals `a` as the next line and appends it;
  // seq and head advance on success, the indexes are untouched.
  [[nodiscard]] base::Result<void> Persist(const Approval& a);
  // With mu held for writing: puts a copy of `a` into the indexes.
  void Apply(const Approval& a);
  // With mu held: the stored approval, or null.
  Approval* Find(std::string_view tenant, std::string_view id) const;
};

}  // namespace tevu::approval

#endif  // TEVU_INTERNAL_APPROVAL_STORE_INTERNAL_H_
