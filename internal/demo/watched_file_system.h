// A FileSystem that passes every call to another one and keeps the failures
// of the calls a store's durability depends on: opening a file to write
// (an exclusive create of a name that is taken excepted), writing, flushing,
// reading an open file, cutting it back, closing it, renaming, changing mode
// and removing an entry that exists. A demo wires its journal over one,
// so that a refusal a failed write caused ("write-ahead journal unavailable;
// failing closed") is never shown as the refusal a step set out to cause.
//
//   demo::WatchedFileSystem watched(io.fs);       // over the command's own
//   auto j = journal::NewFileStore(dir, watched);
//   ...
//   for (const std::string& f : watched.TakeFailures()) ...  // "sync /d: input/output error"
#ifndef TEVU_INTERNAL_DEMO_WATCHED_FILE_SYSTEM_H_
#define TEVU_INTERNAL_DEMO_WATCHED_FILE_SYSTEM_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/fsutil/file_system.h"

namespace tevu::demo {

// Thread-safe. Files it opens must not outlive it.
class WatchedFileSystem final : public fsutil::ForwardingFileSystem {
 public:
  explicit WatchedFileSystem(fsutil::FileSystem& base) : ForwardingFileSystem(base) {}

  base::Result<std::unique_ptr<fsutil::File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                                   uint32_t mode) override;
  // A missing entry is an answer, not a failure: not kept.
  base::Result<base::fs::FileInfo> Lstat(std::string_view path) override;
  base::Result<void> Chmod(std::string_view path, uint32_t mode) override;
  base::Result<void> Rename(std::string_view from, std::string_view to) override;
  base::Result<void> RenameFile(std::string_view from, std::string_view to) override;
  base::Result<void> Remove(std::string_view path) override;

  // The error texts kept since the last call, in the order they happened.
  std::vector<std::string> TakeFailures();
  // The same, kept for the next TakeFailures.
  std::vector<std::string> Failures();
  // Keeps `err`'s text; used by the files this opens.
  void Keep(const base::Error& err);

 private:
  std::mutex mu_;
  std::vector<std::string> failures_;  // guarded by mu_
};

}  // namespace tevu::demo

#endif  // TEVU_INTERNAL_DEMO_WATCHED_FILE_SYSTEM_H_
