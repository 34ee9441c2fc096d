// A source fingerprinted while it is loaded, with the guarantee of one
// fingerprinted whole before the load: each byte the load reads was hashed
// first. The fingerprint reports how far it has hashed each file; the load
// reads through a view of the file system whose reads wait until the bytes
// they ask for are hashed.
//
//   HashProgress progress;
//   HashLeadingFileSystem gated(fs, progress);
//   // one thread:  fingerprint through `fs`, reporting to `progress`, then
//   //              progress.Finish()
//   // the other:   load through `gated`
//
// A change to a file after its bytes were hashed is then seen by the
// fingerprint taken after the run, whether the load read the bytes before
// or after the change: the two fingerprints differ.
#ifndef TEVU_INTERNAL_SIMULATE_HASH_LEADING_H_
#define TEVU_INTERNAL_SIMULATE_HASH_LEADING_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/fsutil/file_system.h"

namespace tevu::simulate {

// How far a fingerprint has hashed each file it reads, by the path it opens
// the file with. Thread-safe.
class HashProgress {
 public:
  // The files the fingerprint will read, each by the path it opens it with.
  void Listed(const std::vector<std::string>& paths);
  // The first `end` bytes of `path` are hashed.
  void Hashed(const std::string& path, int64_t end);
  // Every byte of `path` is hashed.
  void Whole(const std::string& path);
  // The fingerprint is over, whole or failed: no read waits any longer.
  void Finish();

  // Waits until the first `end` bytes of `path` are hashed, or the whole
  // file is, or the fingerprint is over. A path the fingerprint does not
  // list waits for its end.
  void WaitFor(std::string_view path, int64_t end);

 private:
  // A read waiting for `end` bytes of `path`.
  using Wait = std::pair<std::string, int64_t>;

  // Whether `path` is hashed to `end`; mu_ held.
  bool Ready(std::string_view path, int64_t end) const;
  // Wakes the readers that can go on; mu_ held.
  void WakeReady();

  std::mutex mu_;
  std::condition_variable cv_;
  bool listed_ = false;
  bool finished_ = false;
  std::map<std::string, int64_t, std::less<>> hashed_;  // listed paths
  std::set<std::string, std::less<>> whole_;
  std::multiset<Wait> waits_;
};

// `fs`, with each read of a file waiting on `progress` (HashProgress::
// WaitFor) for the bytes it asks for; every other operation is `fs`'s own.
class HashLeadingFileSystem final : public fsutil::ForwardingFileSystem {
 public:
  HashLeadingFileSystem(fsutil::FileSystem& fs, HashProgress& progress)
      : ForwardingFileSystem(fs), progress_(progress) {}

  base::Result<std::unique_ptr<fsutil::File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                                   uint32_t mode) override;
  base::Result<std::unique_ptr<fsutil::File>> OpenLockFile(std::string_view path) override;

 private:
  // `f`, opened at `path`, with its reads waiting on the progress.
  base::Result<std::unique_ptr<fsutil::File>> Gated(std::string_view path,
                                                    base::Result<std::unique_ptr<fsutil::File>> f);

  HashProgress& progress_;
};

}  // namespace tevu::simulate

#endif  // TEVU_INTERNAL_SIMULATE_HASH_LEADING_H_
