// The operations ledger: one JSON line per journalled operator command, each
// under its own request (correlation) id, recorded once.
//
//   auto ledger = operations::Ledger::Open(fs::Join(data_dir, "operations.jsonl"), fs);
//   if (!ledger) return ledger.error();
//   auto e = (*ledger)->Record({.request_id = cid, .actor_id = op, .tenant_id = t,
//                               .command = "console/work.create", .outcome = "created",
//                               .at = clock.Now().UTC()});
//   if (!e && !base::Is(e.error(), operations::ErrDuplicate())) return e.error();
//
// The file holds one compact JSON object per line, keys in the order
// "request_id", "actor_id", "tenant_id", "command", "outcome", "at", each
// line ended by one newline. Lines are only appended, durably (flushed file
// and directory), through an uncertainty latch: after an append whose outcome
// is unknown every later Record is refused until the ledger is reopened.
//
// Opening reads every line back. An unterminated last line was never
// acknowledged by Record, so it is set aside beside the file (fsutil's
// MoveTornTail) and the file cut back; any other damaged line (one that does
// not decode, fails Validate, repeats a request id or exceeds kMaxLineBytes)
// refuses the open, so that the duplicate check always covers every recorded
// id. A missing file is an empty ledger.
//
// A Ledger is safe to use from many threads. Nothing keeps a second process
// from appending to the same file.
#ifndef TEVU_INTERNAL_OPERATIONS_LEDGER_H_
#define TEVU_INTERNAL_OPERATIONS_LEDGER_H_

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/json/codec.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"

namespace tevu::operations {

// The bound on each text field of an entry, in bytes.
inline constexpr size_t kMaxFieldBytes = 256;
// The bound on one line of the file (with its newline) when it is read back:
// the stored-line bound every store shares, under the name this package uses.
inline constexpr size_t kMaxLineBytes = fsutil::kMaxStoredLineBytes;
inline constexpr int kDefaultRecentLimit = 20;
inline constexpr int kMaxRecentLimit = 100;

// "operations: request id already recorded"
const base::Error& ErrDuplicate();

// One line of the ledger.
struct Entry {
  std::string request_id;
  std::string actor_id;
  std::string tenant_id;
  std::string command;
  std::string outcome;
  base::Time at;

  // Every text field non-empty and at most kMaxFieldBytes bytes (nothing is
  // trimmed), and a non-zero time. Errors: "operations: entry field KEY is
  // required", "operations: entry field KEY exceeds 256 bytes", "operations:
  // entry timestamp is required".
  [[nodiscard]] base::Result<void> Validate() const;
};

const base::json::RecordCodec<Entry>& JsonCodec(const Entry*);

// Carried by the error of a duplicate Record (which Is ErrDuplicate()): the
// entry recorded first under that request id.
struct Duplicate : base::ErrorPayload {
  explicit Duplicate(Entry e) : first(std::move(e)) {}
  Entry first;
};

class Ledger {
 public:
  // Binds a ledger to the file at `path` and loads it (see above). Errors:
  // "operations: PATH is not a regular file", "operations: open PATH: cause",
  // "operations: read PATH: cause", "operations: PATH line N: why", and
  // "operations: set aside the torn last line N of PATH: cause".
  [[nodiscard]] static base::Result<std::unique_ptr<Ledger>> Open(std::string_view path,
                                                                  fsutil::FileSystem& fs);

  // Validates and appends `entry`, then indexes it. A request id already
  // recorded answers an error that Is ErrDuplicate() and carries the entry
  // recorded first (As<Duplicate>), and writes nothing; a validation failure
  // writes nothing. "operations: encode entry: cause", "operations: open
  // ledger: cause" (nothing was written), "operations: append entry: cause"
  // (the write failed) and "operations: sync ledger: cause" (the flush of the
  // file or of its directory failed) leave the index unchanged; the last two
  // wrap fsutil::ErrAppendUncertain(), since the line may be in the file, and
  // latch. A failure to close the file after its flush is not reported: the
  // line is already durable.
  [[nodiscard]] base::Result<Entry> Record(const Entry& entry);

  // The entry recorded under exactly `request_id`.
  std::optional<Entry> Get(std::string_view request_id) const;
  // Get, limited to `tenant_id` when it is not empty: another tenant's entry
  // is not found.
  std::optional<Entry> Query(std::string_view request_id, std::string_view tenant_id) const;
  // The newest entries first, at most `limit` of them (0 or less means
  // kDefaultRecentLimit, more than kMaxRecentLimit means kMaxRecentLimit),
  // only `tenant_id`'s when it is not empty.
  std::vector<Entry> Recent(int limit, std::string_view tenant_id) const;

  const std::string& path() const { return path_; }

 private:
  Ledger(std::string path, fsutil::FileSystem& fs) : path_(std::move(path)), fs_(fs) {}

  const std::string path_;
  fsutil::FileSystem& fs_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;                        // guarded by mu_
  std::map<std::string, size_t, std::less<>> by_id_;  // guarded by mu_; index into entries_
  // Appends `line` and a newline durably; the errors of Record. Called
  // under mu_.
  [[nodiscard]] base::Result<void> Append(std::string_view line);

  // The first failure after which the file may hold part of a line; every
  // later append answers it until the ledger is reopened.
  std::optional<base::Error> uncertain_;  // guarded by mu_
};

}  // namespace tevu::operations

#endif  // TEVU_INTERNAL_OPERATIONS_LEDGER_H_
