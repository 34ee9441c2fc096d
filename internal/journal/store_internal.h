// The journal store's state and its sinks, shared by the write path, the
// reads and the open; not part of the package's surface.
#ifndef TEVU_INTERNAL_JOURNAL_STORE_INTERNAL_H_
#define TEVU_INTERNAL_JOURNAL_STORE_INTERNAL_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/base/sys/memory.h"
#include "internal/base/sys/parallel.h"
#include "internal/base/sys/sharded_index.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/head_file.h"
#include "internal/journal/format.h"
#include "internal/journal/journal.h"

namespace tevu::journal {

// A tenant's head commitment file.
inline constexpr fsutil::HeadFormat kHeadFormat{"journal.fileHead", /*tenant=*/true,
                                                /*receipts=*/true};
using FileHead = fsutil::StoredHead<kHeadFormat>;

// One line of a stored file as ScanLines hands it over.
struct ScannedLine {
  std::string_view text;    // without its line feed and a carriage return before it
  std::string_view raw;     // the bytes as stored, without the line feed
  uint64_t number = 0;      // from 1, blank lines counted
  int64_t offset = 0;       // where the line starts in the file
  bool terminated = false;  // ended by a line feed
};

// Hands every line of `f` to `fn` in order, through a buffer that starts at
// 64 KiB and never grows past fsutil::kMaxStoredLineBytes, so no file is ever held whole. The
// last line needs no line feed. A longer line or a read failure is "journal:
// read PATH: cause"; an error of `fn` ends the scan and is returned as it is.
[[nodiscard]] base::Result<void> ScanLines(
    fsutil::File& f, const std::string& path,
    const std::function<base::Result<void>(const ScannedLine&)>& fn);

// Opens a stored file of the journal for reading through `fs`: null when
// the name is absent or is a directory (both stand for no file); an error
// wrapping ErrIntegrity() naming the path when it is anything but a regular
// file (a symbolic link, a FIFO, a device), so that an open never blocks on
// a pipe or reads from outside the directory; the platform's error otherwise.
[[nodiscard]] base::Result<std::unique_ptr<fsutil::File>> OpenStored(fsutil::FileSystem& fs,
                                                                     const std::string& path);

[[nodiscard]] base::Result<void> WriteHead(fsutil::FileSystem& fs, std::string_view dir,
                                           std::string_view path, const FileHead& h);
// The validated head at `path`, or nullopt when there is none.
[[nodiscard]] base::Result<std::optional<FileHead>> ReadHead(std::string_view path,
                                                             fsutil::FileSystem& fs);
// Replaces `path` in `dir` through a flushed temporary file and a rename.
[[nodiscard]] base::Result<void> ReplaceFile(fsutil::FileSystem& fs, std::string_view dir,
                                             std::string_view path, std::string_view data);

// One sealed line of a batch on its way to a sink.
struct SinkLine {
  bool is_record = false;
  std::string tenant;
  std::string hash;  // the line's record_hash or receipt_hash
  std::string text;  // the stored line, without its line feed
  // Set by AppendBatch: nothing when the line and its tenant's head are
  // durable; an error wrapping ErrHeadStale() when only the head is not; any
  // other error when the line may not be durable.
  base::Result<void> outcome;
};

// Where the store persists sealed lines. Called with the store's mutex held,
// or by the one batch being committed (JournalStoreImpl), never by two
// threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  // The stored line of a sealed record or receipt, or the refusal that keeps
  // it out of the journal (a read-only store, a line too long to read back).
  virtual base::Result<std::string> RecordLine(const AuditRecord& rec) = 0;
  virtual base::Result<std::string> ReceiptLine(const Receipt& r) = 0;
  // Makes the lines durable and then commits the head of each tenant they
  // belong to, setting every line's outcome. The lines of one file go in
  // order, in one write under one flush, and share their outcome; no head
  // names a line before that line is durable.
  virtual void AppendBatch(std::span<SinkLine> lines) = 0;
  virtual base::Result<void> Close() = 0;
  virtual base::Result<void> Ready() = 0;
  // Rewrites every head commitment; sinks without heads cannot.
  virtual base::Result<void> RepairHeads();
  // Removes a tenant's retained lines and commits `head`; the memory sink
  // removes nothing.
  virtual base::Result<void> RewriteRetention(const std::string& tenant,
                                              const std::set<uint64_t>& sequences,
                                              const std::set<std::string>& receipt_ids,
                                              const FileHead& head);
};

class FileSink final : public Sink {
 public:
  FileSink(std::string dir, bool read_only, std::unique_ptr<fsutil::File> lock,
           fsutil::FileSystem& fs);
  base::Result<std::string> RecordLine(const AuditRecord& rec) override;
  base::Result<std::string> ReceiptLine(const Receipt& r) override;
  void AppendBatch(std::span<SinkLine> lines) override;
  base::Result<void> Close() override;
  base::Result<void> Ready() override;
  base::Result<void> RepairHeads() override;
  base::Result<void> RewriteRetention(const std::string& tenant,
                                      const std::set<uint64_t>& sequences,
                                      const std::set<std::string>& receipt_ids,
                                      const FileHead& head) override;

  const std::string& dir() const { return dir_; }
  bool read_only() const { return read_only_; }
  fsutil::FileSystem& fs() { return fs_; }
  std::map<std::string, FileHead>& heads() { return heads_; }
  // Tenant id -> lines in its records and receipts files, blank lines
  // included, so that a count advanced by an append names the line it wrote.
  std::map<std::string, std::pair<uint64_t, uint64_t>>& lines() { return lines_; }

 private:
  // One file of a batch: its path and the indexes of its lines.
  using BatchFile = std::pair<std::string, std::vector<size_t>>;

  template <typename T>
  base::Result<std::string> Line(std::string_view kind, std::string_view id, const T& v);
  // Whether the directory at dir_ is still the one whose lock is held
  // (fsutil::CheckLockedDir); every write of a writable sink passes it first.
  base::Result<void> CheckLocked();
  // Sets every line's outcome from its file's append (`appended`, by
  // `files`) and renames the staged head of each tenant whose lines all
  // landed into place, then flushes the directory once; a tenant with a
  // failed file gets the head of what did land written on its own.
  void CommitHeads(std::span<SinkLine> lines, const std::vector<BatchFile>& files,
                   const std::vector<base::Result<void>>& appended,
                   std::map<std::string, base::Result<fsutil::StagedReplacement>>& staged);
  // Appends one file's lines of a batch (`at` indexes `lines`) and advances
  // the tenant's head in memory; the outcome of all of them.
  base::Result<void> AppendFile(const std::string& path, std::span<SinkLine> lines,
                                const std::vector<size_t>& at);

  fsutil::AppendGuard appends_;
  // Tenants whose head file this sink has itself put in place since the
  // open: their next heads are renamed over them without a look at what
  // stands there, since no one else writes in the directory.
  std::set<std::string> placed_;
  // Whether a head created with mode 0600 gets that mode as it is, the
  // umask taking none of it (read once, at the open).
  bool head_mode_exact_ = false;
  // Runs a batch's line flush and head flushes side by side, on one thread
  // kept from the first batch to Close.
  base::sys::BesideThread beside_;
  // Set when a retention rewrite failed part-way: the files may no longer
  // match the memory, so every later write is refused until a reopen.
  std::optional<base::Error> rewrite_failed_;
  std::string dir_;
  std::map<std::string, FileHead> heads_;  // tenant id -> next head to write
  std::map<std::string, std::pair<uint64_t, uint64_t>> lines_;
  bool read_only_;
  std::unique_ptr<fsutil::File> lock_;  // the held "store.lock", while writable
  fsutil::FileSystem& fs_;
};

struct RetentionState {
  uint64_t record_lines = 0;
  uint64_t receipt_lines = 0;
  std::set<std::string> receipt_hashes;
};

using ExecutionKey = std::pair<std::string, std::string>;  // tenant, intent
// The same key in the store's indexes: views of a stored receipt's own
// tenant and intent ids, valid as long as that receipt is held.
using ExecutionRef = std::pair<std::string_view, std::string_view>;
// Hashes a pair of views of ids (tenant, intent or receipt id).
struct IdPairHash {
  size_t operator()(const std::pair<std::string_view, std::string_view>& p) const {
    const size_t a = std::hash<std::string_view>()(p.first);
    return a ^ (std::hash<std::string_view>()(p.second) + 0x9e3779b97f4a7c15 + (a << 6) + (a >> 2));
  }
};
// The store's record of each intent id, by a view of that record's own id.
using IntentIndex =
    base::sys::ShardedIndex<std::pmr::unordered_map<std::string_view, const AuditRecord*>>;

struct ExecutionState {
  std::string grant;
  bool started = false;
  bool completed = false;
};
// Each intent's execution, by tenant and intent.
using ExecutionIndex =
    base::sys::ShardedIndex<std::pmr::unordered_map<ExecutionRef, ExecutionState, IdPairHash>>;
// Tenant and receipt id of every stored receipt.
using ReceiptIdIndex = base::sys::ShardedIndex<
    std::pmr::unordered_set<std::pair<std::string_view, std::string_view>, IdPairHash>>;

// One Record or receipt append waiting for the batch that carries it.
struct PendingAppend {
  bool is_record = false;
  AuditRecord record;  // the record to seal, then as sealed
  Receipt receipt;     // the receipt to seal, then as sealed
  std::optional<base::Error> error;
  bool done = false;
};

// What a batch has taken before its lines are durable: the entries that
// later appends of the same batch build on (sequence numbers, receipt links,
// the execution index) and must not repeat (intent and receipt ids).
struct BatchView {
  std::set<std::string> intents;
  std::map<std::string, uint64_t> seq;
  std::set<std::pair<std::string, std::string>> receipt_ids;
  std::map<std::string, std::string> receipt_head;
  // nullopt: the batch removes the entry.
  std::map<ExecutionKey, std::optional<ExecutionState>> executions;
};

class JournalStoreImpl {
 public:
  std::mutex mu;
  // Signalled when a batch ends, so that the appends it carried return and
  // the next waiting append leads the next batch.
  std::condition_variable batch_done;
  std::unique_ptr<Sink> sink;           // guarded by mu
  std::map<std::string, uint64_t> seq;  // guarded by mu
  // The one copy of every record, by tenant in sequence order, and the
  // by-intent index into it. A stored record or receipt never changes and
  // never moves: snapshots share them with the store (TenantView). The
  // indexes hold no copies of ids: their keys view the stored record's or
  // receipt's own ids, so an entry is erased before the value it views goes.
  std::map<std::string, ChainLog<AuditRecord>> by_tenant;  // guarded by mu
  IntentIndex by_intent;                                   // guarded by mu
  std::map<std::string, ChainLog<Receipt>> receipts;       // guarded by mu
  ExecutionIndex executions;                               // guarded by mu
  ReceiptIdIndex receipt_ids;                              // guarded by mu
  std::map<std::string, std::string> receipt_head;         // guarded by mu
  std::map<std::string, RetentionState> retained;          // guarded by mu
  std::set<std::string, std::less<>> incomplete;           // guarded by mu
  bool closed = false;                                     // guarded by mu
  // Appends in arrival order; the first leads the batch. Guarded by mu.
  std::deque<PendingAppend*> writers;
  // A batch is writing its lines with mu released: the sink is its alone.
  bool committing = false;  // guarded by mu
  // Group commit: appends queued since the last batch ended, how many that
  // batch carried and how long its commit took; a leader waiting for the
  // last batch's callers to come back sets `gathering` and waits on
  // `arrivals`. Guarded by mu.
  size_t arrived_since_batch = 0;
  size_t last_batch = 0;
  std::chrono::steady_clock::duration last_commit{};
  bool gathering = false;
  std::condition_variable arrivals;

  // Takes mu once no batch is being written, for any use of the sink.
  std::unique_lock<std::mutex> LockIdle();
  // Queues `p` and returns once a batch has carried it (with mu held again).
  void Append(std::unique_lock<std::mutex>& lock, PendingAppend& p);
  // Seals, writes and indexes `batch` as one batch; with `lock` the sink is
  // called with mu released, without it (the caller holds mu and the sink is
  // idle) with mu held.
  void CommitBatch(std::unique_lock<std::mutex>* lock, std::span<PendingAppend* const> batch);
  base::Result<AuditRecord> PrepareRecordLocked(AuditRecord rec, BatchView& view);
  base::Result<Receipt> PrepareReceiptLocked(Receipt r, BatchView& view);

  // A reader's copy of a stored record, commitment_pending set from
  // `incomplete`.
  AuditRecord Exported(const AuditRecord& rec) const;
  // The record of `intent_id`, or null; valid until a retention rewrite.
  const AuditRecord* FindRecord(std::string_view intent_id) const;
  // Appends `rec` to its tenant's records and indexes it by intent.
  void AddRecord(AuditRecord rec);
  // Takes over one tenant file's records, in order, already indexed in
  // by_intent where they are in `group`; the entries follow any record that
  // moves.
  void AdoptRecords(std::vector<AuditRecord> group);
  // Points the by-intent index at the tenant's records again after they
  // were rebuilt; the entries of the records they replaced must have been
  // erased while those records were held.
  void ReindexTenant(const std::string& tenant);
  // The write path of Record, with mu held and the defaults already applied.
  base::Result<void> RecordLocked(AuditRecord rec);
  base::Result<void> RepairHeadsLocked();
  base::Result<void> CheckExecutionReceipt(const Receipt& r) const;
  // The same check against `e`, the intent's execution entry (null: none).
  base::Result<void> CheckExecutionReceipt(const Receipt& r, const ExecutionState* e) const;
  // Updates the execution index from `r`, a stored receipt.
  void UpdateExecution(const Receipt& r);
  void IndexReceipt(Receipt r);
  // The indexes IndexReceipt keeps, without storing the receipt: `r` is the
  // receipt as it will be held (it is not moved afterwards).
  void IndexReceiptFields(const Receipt& r);
  // Takes over one tenant file's receipts, in order, already indexed.
  void AdoptReceipts(std::vector<Receipt> group);
  // Points the index entries whose keys view `from`, a receipt about to be
  // dropped, at `to`, its stored copy.
  void RepointReceipt(const Receipt& from, const Receipt& to);
  // After a retention rewrite: the tenant's receipts become `kept` and its
  // execution and receipt-id indexes are rebuilt from them.
  void ReplaceExecutionReceipts(const std::string& tenant, std::vector<Receipt> kept);
  // Removes the tenant's records of `sequences` and receipts of
  // `receipt_ids` from the sink's files and from memory, and commits the head
  // of what remains; the sink's error as it is.
  base::Result<void> CompleteRemovalLocked(const std::string& tenant,
                                           const std::set<uint64_t>& sequences,
                                           const std::set<std::string>& receipt_ids);
  // Rebuilds every index from loaded lines, its data-parallel checks on
  // `pool`; the first integrity failure. Each group is one tenant file's
  // lines in file order; they are taken over as the store's own copies.
  base::Result<void> Restore(std::vector<std::vector<AuditRecord>> records,
                             std::vector<std::vector<Receipt>> receipts,
                             base::sys::WorkerPool& pool);
};

}  // namespace tevu::journal

#endif  // TEVU_INTERNAL_JOURNAL_STORE_INTERNAL_H_
