// The work store on disk: one directory holding "store.lock", and per tenant
// slug + ".work.jsonl" (the tenant's sealed record lines, oldest first) and
// slug + ".head.json" (the count and last hash the tenant's file held when it
// was last committed).
//
//   auto st = work::NewFileStore("/var/lib/tevu/work", io.fs);
//   if (!st) return st.error();          // locked, unreadable or tampered
//   (*st)->Create(item);                 // one durable line, then its head
//   auto records = work::ReadStored(dir, "");  // verified, byte-exact copy
//
// Every open reads the whole directory back, re-verifies every line's
// sequence, link and seal, checks every head commitment, and replays every
// record through the rules of the live operations; a directory that fails any
// check is refused (content failures wrap ErrIntegrity) and never served in
// part. A writable open moves a torn final line, one an interrupted append
// left beyond the committed count, into a side file beside the data file
// (slug + ".work.jsonl.torn-" + its offset and digest, its bytes kept), and rewrites a
// missing or lagging head. One writing store per directory: the lock is taken
// at once or refused.
#ifndef TEVU_INTERNAL_WORK_FILE_STORE_H_
#define TEVU_INTERNAL_WORK_FILE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/clock.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/head_file.h"
#include "internal/fsutil/line_reader.h"
#include "internal/types/codec_fwd.h"
#include "internal/work/work.h"

namespace tevu::work {

// A record line with its newline may hold at most this many bytes: the
// stored-line bound every store shares, under the name this package uses.
inline constexpr size_t kMaxLineBytes = fsutil::kMaxStoredLineBytes;

// One tenant's head commitment; "record_hash" is empty exactly when
// "record_count" is 0.
inline constexpr fsutil::HeadFormat kHeadFormat{"work.fileHead", /*tenant=*/true};
using FileHead = fsutil::StoredHead<kHeadFormat>;

// One verified record line, one operation on a work item, for copying a
// store elsewhere.
struct StoredOperation {
  std::string tenant_id;
  uint64_t sequence = 0;
  std::string hash;
  base::Time at;  // UTC
  std::string op;
  std::string work_id;
  std::string effect_key;
  std::string payload;  // the stored line's bytes, without its newline
};

struct FileStoreOptions {
  // The store's clock; the system clock when null. Must outlive the store.
  const base::Clock* clock = nullptr;
};

// Opens (creating it, mode 0700, when missing) the store directory `dir` for
// writing. Refusals: "work: file store requires a directory", "work: create
// work directory: %w", "work: open store lock %s: %w", "work: store directory
// %s is already open by another writer", the load, head and replay refusals,
// and "work: repair head commitment for tenant %q: %w". A refusal releases the
// lock and returns no store. `fs` carries every file operation (reads,
// listings, the directory, the lock, appends and head replacements) and must
// outlive the store.
[[nodiscard]] base::Result<std::unique_ptr<WorkStore>> NewFileStore(
    std::string_view dir, fsutil::FileSystem& fs, const FileStoreOptions& options = {});

// Reads every record of `dir` verified as an open does, without a lock and
// without writing, and also demands that every line be stored exactly in its
// sealed encoding. An empty `tenant_id` returns every tenant's records (in the
// order of their file names, each by sequence), another only that tenant's;
// a failure of any tenant fails the read. `fs` carries every read.
[[nodiscard]] base::Result<std::vector<StoredOperation>> ReadStored(std::string_view dir,
                                                                    std::string_view tenant_id,
                                                                    fsutil::FileSystem& fs);

}  // namespace tevu::work

#endif  // TEVU_INTERNAL_WORK_FILE_STORE_H_
