// File: an open file, owned and closed by the object.
//
//   Result<File> f = File::Open(path, OpenFlag::kRead);
//   if (!f) return std::move(f).error();        // "open PATH: no such file or directory"
//   char buf[4096];
//   Result<size_t> n = f->Read(buf, sizeof buf);  // 0 at end of file
//   Result<void> c = f->Close();
//
// The file is held by the system's own handle (a descriptor on Linux, a
// HANDLE on Windows), never inherited by a child process. Errors name the
// operation and the path the file was opened with ("read PATH: is a
// directory"); an operation on a closed File fails with "op PATH: file
// already closed" (Is ErrClosed()). A File is not safe for concurrent use;
// move it to hand it over.
#ifndef TEVU_INTERNAL_BASE_FS_FILE_H_
#define TEVU_INTERNAL_BASE_FS_FILE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/fs.h"

namespace tevu::base::fs {

// How File::Open opens a file: kRead, kWrite or kReadWrite, combined with any
// of the options by `|`.
enum class OpenFlag : uint32_t {
  kRead = 1u << 0,   // read access
  kWrite = 1u << 1,  // write access
  kReadWrite = kRead | kWrite,
  // Creates the file when it is missing, with the permission bits given.
  kCreate = 1u << 2,
  // With kCreate: fails with "file exists" (ErrExist()) when the name is
  // taken, by anything, a symbolic link included, which is not followed.
  kExclusive = 1u << 3,
  // Cuts an existing file to length 0 (needs write access).
  kTruncate = 1u << 4,
  // Every write goes to the end of the file.
  kAppend = 1u << 5,
  // A symbolic link at the last element is refused with "too many levels of
  // symbolic links" (ELOOP) instead of followed.
  kNoFollow = 1u << 6,
  // Opening does not wait (for a FIFO's other end, for a device); what was
  // opened is for the caller to judge.
  kNonBlock = 1u << 7,
};

constexpr OpenFlag operator|(OpenFlag a, OpenFlag b) {
  return static_cast<OpenFlag>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr OpenFlag& operator|=(OpenFlag& a, OpenFlag b) { return a = a | b; }

// Whether `flags` holds every bit of `flag`.
constexpr bool Has(OpenFlag flags, OpenFlag flag) {
  return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(flag)) ==
         static_cast<uint32_t>(flag);
}

// Where File::Seek counts its offset from.
enum class Whence { kStart, kCurrent, kEnd };

#ifdef _WIN32
using NativeHandle = void*;  // a HANDLE; nullptr once closed
#else
using NativeHandle = int;  // a descriptor; -1 once closed
#endif

class File {
 public:
  // Opens `path` as `flags` say and, for a created file, with permission bits
  // `mode` (less the umask on Linux; on Windows an owner-only mode, no group
  // or other bit, gives the file an owner-only access list). Flags without
  // kRead or kWrite fail with "open PATH: invalid argument".
  [[nodiscard]] static Result<File> Open(std::string_view path, OpenFlag flags, uint32_t mode = 0);

  // Takes ownership of an open handle; `name` is used in messages.
  File(NativeHandle handle, std::string name);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the handle if still open, ignoring any error; call Close() to see
  // it.
  ~File();

  // Reads up to `n` bytes at the current offset; 0 means end of file (or n == 0).
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n);

  // Reads at `offset` until `n` bytes or end of file, leaving the current
  // offset alone; fewer than `n` means the file ended. A negative offset fails
  // with "readat PATH: negative offset".
  [[nodiscard]] Result<size_t> ReadAt(char* buf, size_t n, int64_t offset);

  // Writes all of `data`, continuing after partial writes.
  [[nodiscard]] Result<void> WriteAll(std::string_view data);

  // Flushes the file's data and metadata to stable storage.
  [[nodiscard]] Result<void> Sync();

  // Starts writing the file's data out without waiting for it, so that a
  // Sync that follows (of this file, or of another whose flush commits the
  // same file-system journal) finds it under way. Only a hint: it may do
  // nothing (Windows), and a failure is left for the Sync to report.
  void StartFlush();

  // Closes the handle. A second Close fails with ErrClosed().
  [[nodiscard]] Result<void> Close();

  // Facts about the open file; `name` is the last element of its path.
  [[nodiscard]] Result<FileInfo> Stat() const;

  // Sets the permission bits (on Windows: the file's access list, see Chmod
  // in fs.h).
  [[nodiscard]] Result<void> Chmod(uint32_t mode);
  [[nodiscard]] Result<void> Truncate(int64_t size);

  // Moves the current offset to `offset` counted from `whence`; returns the
  // new offset.
  [[nodiscard]] Result<int64_t> Seek(int64_t offset, Whence whence);

  // The system's handle, still owned by the File; kClosed once closed.
  NativeHandle handle() const { return handle_; }
  // The path the file was opened with.
  const std::string& name() const { return name_; }

#ifdef _WIN32
  static constexpr NativeHandle kClosed = nullptr;
#else
  static constexpr NativeHandle kClosed = -1;
#endif

 private:
  NativeHandle handle_ = kClosed;
  std::string name_;
};

}  // namespace tevu::base::fs

#endif  // TEVU_INTERNAL_BASE_FS_FILE_H_
