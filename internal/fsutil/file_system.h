// Every file operation a store or a command makes (its writes and flushes,
// its reads, listings, stats, directory creation and removal, link resolution
// and its lock) behind one interface, every operation pure, so
// that tests can run a store on a file system of their own: one that makes
// any operation fail for real (internal/fsutil/testing/fault_file_system.h),
// one held in memory (memory_file_system.h), one that stops the process at
// a chosen step (kill_file_system.h), and check what the store does about it.
//
//   fsutil::FileSystem& fs = fsutil::RealFileSystem();
//   using base::fs::OpenFlag;
//   auto f = fs.Open(path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kTruncate, 0600);
//   if (!f) return f.error();
//   if (auto w = (*f)->Write(data); !w) return w.error();
//
// A directory is flushed (fsutil::SyncDir) by opening it through the seam
// and syncing the open file. A file system that stands for another derives
// from ForwardingFileSystem, so that an operation added here later is passed
// on rather than left to reach the disk by itself.
//
// Errors read as the operating system's errors are printed everywhere in this
// system: "open PATH: no such file or directory", "write PATH: no space left on
// device", "rename OLD NEW: permission denied".
#ifndef TEVU_INTERNAL_FSUTIL_FILE_SYSTEM_H_
#define TEVU_INTERNAL_FSUTIL_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/fs.h"

namespace tevu::fsutil {

// "EOF": the end of a file came before the bytes a read needed.
const base::Error& ErrEOF();

// An open file of a FileSystem. Not thread-safe. Close reports the close
// error; a File destroyed while still open is closed and the error dropped.
class File {
 public:
  virtual ~File() = default;

  // The path the file was opened with.
  virtual const std::string& Name() const = 0;

  // Writes all of `data` ("write PATH: reason" on failure).
  [[nodiscard]] virtual base::Result<void> Write(std::string_view data) = 0;

  // Flushes the file's data and metadata to stable storage ("sync PATH: reason").
  [[nodiscard]] virtual base::Result<void> Sync() = 0;

  // Starts writing the file's data out without waiting (base::fs::File::
  // StartFlush): a hint that a Sync will follow, with no result. The
  // default does nothing.
  virtual void StartFlush() {}

  // The open file's metadata ("stat PATH: reason").
  [[nodiscard]] virtual base::Result<base::fs::FileInfo> Stat() = 0;

  // Reads at `offset` until `n` bytes or the end of the file, without moving
  // the file position; fewer than `n` means the file ended ("read PATH: reason").
  [[nodiscard]] virtual base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) = 0;

  // Closes the file ("close PATH: reason"). Later calls fail with "close
  // PATH: file already closed".
  [[nodiscard]] virtual base::Result<void> Close() = 0;

  // Sets the file's length to `size` bytes ("truncate PATH: reason"). The
  // file must be open for writing without kAppend (on Windows an append-only
  // handle cannot change the length). A file that cannot change its length
  // (a test double that does not offer it) fails with "truncate PATH:
  // operation not supported".
  [[nodiscard]] virtual base::Result<void> Truncate(int64_t size);

  // Sets the open file's permission bits, judged by what was opened rather
  // than by its name ("chmod PATH: reason"). A file that cannot change them
  // fails with "chmod PATH: operation not supported".
  [[nodiscard]] virtual base::Result<void> Chmod(uint32_t mode);

  // Takes the exclusive lock that belongs to this open file, without waiting
  // (flock::LockExclusive): an error when another open file holds it. The
  // lock lasts until the file is closed. A file that offers no lock fails
  // with "lock PATH: operation not supported".
  [[nodiscard]] virtual base::Result<void> LockExclusive();

  // Takes a shared hold of the same lock, without waiting
  // (flock::LockShared): an error wrapping flock::ErrWouldBlock() when
  // another open file holds it exclusively. Shared holds never refuse one
  // another; one lasts until the file is closed. A file that offers no lock
  // fails with "lock PATH: operation not supported".
  [[nodiscard]] virtual base::Result<void> LockShared();

  // Takes the same lock, waiting while another open file holds it
  // (flock::LockExclusiveWait). A file that offers no lock fails with "lock
  // PATH: operation not supported".
  [[nodiscard]] virtual base::Result<void> LockExclusiveWait();
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` as base::fs::File::Open does ("open PATH: reason").
  [[nodiscard]] virtual base::Result<std::unique_ptr<File>> Open(std::string_view path,
                                                                 base::fs::OpenFlag flags,
                                                                 uint32_t mode) = 0;

  // The entry itself, a symbolic link not followed ("lstat PATH: reason").
  [[nodiscard]] virtual base::Result<base::fs::FileInfo> Lstat(std::string_view path) = 0;

  // Sets the permission bits ("chmod PATH: reason").
  [[nodiscard]] virtual base::Result<void> Chmod(std::string_view path, uint32_t mode) = 0;

  // Renames `from` over `to` ("rename FROM TO: reason").
  [[nodiscard]] virtual base::Result<void> Rename(std::string_view from, std::string_view to) = 0;

  // Renames the regular file `from` over `to` without looking at `to` first
  // (base::fs::RenameFile), for a caller that knows what stands there.
  [[nodiscard]] virtual base::Result<void> RenameFile(std::string_view from,
                                                      std::string_view to) = 0;

  // Removes a file or an empty directory ("remove PATH: reason").
  [[nodiscard]] virtual base::Result<void> Remove(std::string_view path) = 0;

  // Removes `path` and everything below it, symbolic links not followed; a
  // missing path is success (base::fs::RemoveAll).
  [[nodiscard]] virtual base::Result<void> RemoveAll(std::string_view path) = 0;

  // The file `path` names, symbolic links followed ("stat PATH: reason").
  [[nodiscard]] virtual base::Result<base::fs::FileInfo> Stat(std::string_view path) = 0;

  // The entries of a directory, sorted by name, "." and ".." left out
  // (base::fs::ReadDir: "open PATH: reason", "readdirent PATH: reason").
  [[nodiscard]] virtual base::Result<std::vector<base::fs::DirEntry>> ReadDir(
      std::string_view path) = 0;

  // Creates `path` and its missing parents (mode `mode`), each one flushed into its parent
  // before the next is made; an existing directory is success ("mkdir PATH: reason",
  // SyncDir's). A directory whose flush fails is removed again, so that a later call makes
  // and flushes it anew.
  [[nodiscard]] virtual base::Result<void> MkdirAll(std::string_view path, uint32_t mode) = 0;

  // Creates a new directory (mode 0700) in `dir` named `pattern` with its last
  // '*' replaced by a random number, and returns its path (base::fs::MkdirTemp;
  // an empty `dir` is the system's directory for temporary files).
  [[nodiscard]] virtual base::Result<std::string> MkdirTemp(std::string_view dir,
                                                            std::string_view pattern) = 0;

  // The absolute path of what `path` names, every symbolic link resolved
  // (base::fs::RealPath: "realpath PATH: reason", ErrNotExist when a part is missing).
  [[nodiscard]] virtual base::Result<std::string> RealPath(std::string_view path) = 0;

  // Opens the lock file at `path` as fsutil::OpenLockFile does: read and
  // write, created with mode 0600, never through a symbolic link, refused
  // when it is not a regular file. The caller takes the lock with
  // File::LockExclusive.
  [[nodiscard]] virtual base::Result<std::unique_ptr<File>> OpenLockFile(std::string_view path) = 0;
};

// The operating system's file system. Safe to use from any thread.
FileSystem& RealFileSystem();

// The real file system's MkdirAll with its directory flushes made through
// `flush_through`: for a test's wrapper of the real file system that must see
// each flush. Everything else calls FileSystem::MkdirAll.
[[nodiscard]] base::Result<void> MkdirAllOnDisk(std::string_view path, uint32_t mode,
                                                FileSystem& flush_through);

// An open file that passes every call on to another one: the base of a file
// that changes a few calls of the file it wraps (delays its reads, keeps its
// failures) and must pass every other one on as it is, a call added to File
// later included.
class ForwardingFile : public File {
 public:
  explicit ForwardingFile(std::unique_ptr<File> inner) : inner_(std::move(inner)) {}

  const std::string& Name() const override { return inner_->Name(); }
  base::Result<void> Write(std::string_view data) override { return inner_->Write(data); }
  base::Result<void> Sync() override { return inner_->Sync(); }
  void StartFlush() override { inner_->StartFlush(); }
  base::Result<base::fs::FileInfo> Stat() override { return inner_->Stat(); }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t offset) override {
    return inner_->ReadAt(buf, n, offset);
  }
  base::Result<void> Close() override { return inner_->Close(); }
  base::Result<void> Truncate(int64_t size) override { return inner_->Truncate(size); }
  base::Result<void> Chmod(uint32_t mode) override { return inner_->Chmod(mode); }
  base::Result<void> LockExclusive() override { return inner_->LockExclusive(); }
  base::Result<void> LockShared() override { return inner_->LockShared(); }
  base::Result<void> LockExclusiveWait() override { return inner_->LockExclusiveWait(); }

 protected:
  File& inner() { return *inner_; }

 private:
  std::unique_ptr<File> inner_;
};

// A file system that passes every call on to another one, which must
// outlive it: the base of a file system that stands for another and changes
// a few of its calls.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& inner) : inner_(inner) {}

  base::Result<std::unique_ptr<File>> Open(std::string_view path, base::fs::OpenFlag flags,
                                           uint32_t mode) override {
    return inner_.Open(path, flags, mode);
  }
  base::Result<base::fs::FileInfo> Lstat(std::string_view path) override {
    return inner_.Lstat(path);
  }
  base::Result<void> Chmod(std::string_view path, uint32_t mode) override {
    return inner_.Chmod(path, mode);
  }
  base::Result<void> Rename(std::string_view from, std::string_view to) override {
    return inner_.Rename(from, to);
  }
  base::Result<void> RenameFile(std::string_view from, std::string_view to) override {
    return inner_.RenameFile(from, to);
  }
  base::Result<void> Remove(std::string_view path) override { return inner_.Remove(path); }
  base::Result<void> RemoveAll(std::string_view path) override { return inner_.RemoveAll(path); }
  base::Result<base::fs::FileInfo> Stat(std::string_view path) override {
    return inner_.Stat(path);
  }
  base::Result<std::vector<base::fs::DirEntry>> ReadDir(std::string_view path) override {
    return inner_.ReadDir(path);
  }
  base::Result<void> MkdirAll(std::string_view path, uint32_t mode) override {
    return inner_.MkdirAll(path, mode);
  }
  base::Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) override {
    return inner_.MkdirTemp(dir, pattern);
  }
  base::Result<std::string> RealPath(std::string_view path) override {
    return inner_.RealPath(path);
  }
  base::Result<std::unique_ptr<File>> OpenLockFile(std::string_view path) override {
    return inner_.OpenLockFile(path);
  }

 protected:
  FileSystem& inner() { return inner_; }

 private:
  FileSystem& inner_;
};

}  // namespace tevu::fsutil

#endif  // TEVU_INTERNAL_FSUTIL_FILE_SYSTEM_H_
