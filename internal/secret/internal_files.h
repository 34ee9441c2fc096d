// The custody directory on disk: per tenant "<slug>.secrets.json" (the sealed
// secrets, one JSON document replaced whole) and "<slug>.access.jsonl" (the
// access log, one JSON line per access), the store's mark ".tevu-store.json",
// and the directory's write locks, "store.lock" (every store's) with
// ".custody.lock" under it (the one the custody's writers took before); while a change is being
// made, or after one was stopped,
// "<slug>.secrets.json.pending-<offset>-<digest>", its new secrets file.
// docs/custody.md describes the formats.
#ifndef TEVU_INTERNAL_SECRET_INTERNAL_FILES_H_
#define TEVU_INTERNAL_SECRET_INTERNAL_FILES_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/time/time.h"
#include "internal/fsutil/file_system.h"
#include "internal/fsutil/fsutil.h"
#include "internal/fsutil/line_reader.h"
#include "internal/secret/secret.h"
#include "internal/types/secret_ref.h"

namespace tevu::secret::internal {

inline constexpr std::string_view kSecretsSuffix = ".secrets.json";
inline constexpr std::string_view kAccessSuffix = ".access.jsonl";
inline constexpr std::string_view kLockName = ".custody.lock";
// Between a tenant's secrets-file name and the offset and digest of a change
// waiting for its access line.
inline constexpr std::string_view kPendingInfix = ".secrets.json.pending-";
inline constexpr int64_t kFileVersion = 1;
// An access line read back must be shorter than this: the stored-line bound
// every store shares, under the name this package uses.
inline constexpr size_t kMaxLineBytes = fsutil::kMaxStoredLineBytes;

// One stored reference with its sealed value.
struct Entry {
  types::SecretRef ref;
  std::string nonce;
  std::string ciphertext;
};

// Secret reference id to entry (ordered bytewise, the file's order).
using TenantEntries = std::map<std::string, Entry, std::less<>>;
using Tenants = std::map<std::string, TenantEntries, std::less<>>;
using AccessLogs = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

// The encoded secrets file of one tenant: compact, keys in format order, no
// final newline. Fails only when a time cannot be written.
[[nodiscard]] base::Result<std::string> EncodeTenantFile(std::string_view tenant_id,
                                                         const TenantEntries& entries);

// Decodes and checks one secrets file's content (`path` names it in errors);
// returns its tenant id and entries. The tenant's slug must be `slug`, or,
// when that is empty, the file name's less ".secrets.json". Every refusal
// wraps ErrCorrupt.
struct DecodedTenant {
  std::string tenant_id;
  TenantEntries entries;
};
[[nodiscard]] base::Result<DecodedTenant> DecodeTenantFile(std::string_view path,
                                                           std::string_view content,
                                                           std::string_view slug = {});

// A change of one tenant's secrets waiting for its access line, named
// "<slug>.secrets.json.pending-<offset>-<digest>": the file holds the
// tenant's new secrets file, and the change stands once the tenant's log
// holds, at byte `offset` or after it, a whole line (its line feed written)
// whose SHA-256 begins with the 16 hex digits `digest`. Until then the
// secrets file stands as it is.
struct Pending {
  std::string slug;
  int64_t offset = 0;
  std::string digest;
  std::string name;
};
// The pending change a directory entry's name announces, or nullopt when the
// name is not one.
std::optional<Pending> ParsePending(std::string_view name);
// The first 16 hex digits of the SHA-256 of an access line (no line feed).
std::string LineDigest(std::string_view line);

// The entries of an access log, read line by line; `torn` is set when the
// last non-blank line does not decode, or when the last line has no line
// feed (decoding or not, blank or not: no append acknowledged it), and then
// `torn_offset` is where that line begins and `tail` holds the bytes from
// there to the end of the file; reading stops there without error. A log that is not a regular file
// (a FIFO, a device, a symbolic link) is refused at once with ErrCorrupt, and so is such a secrets
// file.
struct ReadLog {
  std::vector<AccessEntry> entries;
  bool torn = false;
  int64_t torn_offset = 0;
  std::string tail;
};
// Read through `fs`.
[[nodiscard]] base::Result<ReadLog> ReadAccessLog(std::string_view path, fsutil::FileSystem& fs);

// The size and modification time of one secrets file, as last read or written.
struct FileStamp {
  int64_t size = 0;
  base::Time mod_time;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// The files of one custody directory. Not synchronised: the store calls it
// under its own mutex.
class FileBacking {
 public:
  FileBacking(std::string dir, fsutil::FileSystem& fs) : dir_(std::move(dir)), fs_(fs) {}

  // Reads every secrets file and every access log. Used once, at build.
  [[nodiscard]] base::Result<void> Load(Tenants& tenants, AccessLogs& logs);
  // Re-reads every secrets file, each pending change whose access line is
  // written taking its tenant's place; writes nothing. On failure `tenants`
  // is left alone.
  [[nodiscard]] base::Result<void> Reload(Tenants& tenants);
  // Whether the secrets files differ from the stamps noted by the last read
  // or write of this backing, or a pending change is in the directory. Any
  // failure to look counts as a change.
  bool ChangedOnDisk();
  // Waits for the directory's write lock; the returned function releases it.
  // The lock file is never opened through a symbolic link, so a planted one
  // fails the write ("secret: open custody lock PATH: ...") and its target
  // is neither created nor opened.
  [[nodiscard]] base::Result<std::function<void()>> LockExclusive();
  // Under the directory's write lock, before a write re-reads the files:
  // puts in place each pending change whose access line is written (a
  // rename, then a directory flush) and removes every other one, whose
  // line never was.
  [[nodiscard]] base::Result<void> Settle();
  // Replaces the tenant's secrets file with `entries`, the change that
  // `entry` records, under the directory's write lock. The change stands
  // only once its line is written: the new file is first made durable as a
  // pending change (named after where the line will be and what it holds),
  // then the line is appended, then the pending change is renamed into
  // place. `appended` receives every line written, in order, even when the
  // call fails. Errors: a failure before the line was appended changes
  // nothing (the pending change is removed); a failed append is ErrAccessLog
  // as LogAccess reports it, and when its outcome is uncertain the pending
  // change is left for the next Settle to judge by the log. Once the line is
  // written the change stands and the call succeeds, even when the rename
  // fails: the next Settle makes it.
  [[nodiscard]] base::Result<void> Change(std::string_view tenant_id, const TenantEntries& entries,
                                          const AccessEntry& entry,
                                          std::vector<AccessEntry>& appended);
  // Appends one access entry to its tenant's log; `appended` receives every
  // line written, in order, even when the call fails. A tenant whose log
  // ended in a torn line at Load first has that line set aside, under the
  // directory's write lock: its bytes are kept in a side file beside the log
  // (fsutil::MoveTornTail), the log is cut back to its last whole line, and a
  // "set_aside" entry naming the side file (as its secret_ref_id) is appended
  // before `entry`, so the log itself shows the repair.
  [[nodiscard]] base::Result<void> LogAccess(const AccessEntry& entry,
                                             std::vector<AccessEntry>& appended);

  std::string SecretsPath(std::string_view tenant_id) const;
  std::string AccessPath(std::string_view tenant_id) const;

 private:
  struct Listed {
    std::string name;
    std::string path;
  };
  // The directory's files whose names end in `suffix`, and from the same
  // listing, when `pending` is given, its pending changes.
  [[nodiscard]] base::Result<std::vector<Listed>> ListFiles(
      std::string_view suffix, std::vector<Pending>* pending = nullptr) const;
  // Whether the pending change's access line is in its tenant's log.
  [[nodiscard]] base::Result<bool> LineWritten(const Pending& p) const;
  // Reload's one pass; `vanished` is set when a pending change it was
  // reading was renamed or removed meanwhile.
  [[nodiscard]] base::Result<void> ReloadOnce(Tenants& tenants, bool& vanished);
  void NoteStamp(const std::string& path, std::map<std::string, FileStamp>& stamps) const;
  [[nodiscard]] base::Result<std::string> EncodeLine(const AccessEntry& entry) const;
  [[nodiscard]] base::Result<void> SetAsideIfTorn(const AccessEntry& entry,
                                                  std::vector<AccessEntry>& appended);
  [[nodiscard]] base::Result<void> SetAsideTornLine(const AccessEntry& entry,
                                                    std::vector<AccessEntry>& appended);

  const std::string dir_;
  fsutil::FileSystem& fs_;
  fsutil::AppendGuard guard_;
  std::set<std::string> torn_;               // slugs whose log ended in a torn line at Load
  bool locked_ = false;                      // this backing holds the directory's write lock
  std::map<std::string, FileStamp> stamps_;  // by secrets file name
};

}  // namespace tevu::secret::internal

#endif  // TEVU_INTERNAL_SECRET_INTERNAL_FILES_H_
