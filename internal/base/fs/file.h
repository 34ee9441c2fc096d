// File: an open file descriptor, owned and closed by the object.
//
//   Result<File> f = File::Open(path, O_RDONLY);
//   if (!f) return std::move(f).error();        // "open PATH: no such file or directory"
//   char buf[4096];
//   Result<size_t> n = f->Read(buf, sizeof buf);  // 0 at end of file
//   Result<void> c = f->Close();
//
// Every descriptor is opened close-on-exec. Errors name the operation and the
// path the file was opened with ("read PATH: is a directory"); an operation
// on a closed File fails with "op PATH: file already closed" (Is ErrClosed()).
// A File is not safe for concurrent use; move it to hand it over.
#ifndef TEVU_INTERNAL_BASE_FS_FILE_H_
#define TEVU_INTERNAL_BASE_FS_FILE_H_

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/fs.h"

namespace tevu::base::fs {

class File {
 public:
  // Opens `path` with the open(2) `flags` (O_CLOEXEC is always added) and, for
  // a created file, permission bits `mode` less the umask.
  [[nodiscard]] static Result<File> Open(std::string_view path, int flags, uint32_t mode = 0);

  // Takes ownership of an open descriptor; `name` is used in messages.
  File(int fd, std::string name);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the descriptor if still open, ignoring any error; call Close() to
  // see it.
  ~File();

  // Reads up to `n` bytes at the current offset; 0 means end of file (or n == 0).
  [[nodiscard]] Result<size_t> Read(char* buf, size_t n);

  // Reads at `offset` until `n` bytes or end of file, leaving the current
  // offset alone; fewer than `n` means the file ended. A negative offset fails
  // with "readat PATH: negative offset".
  [[nodiscard]] Result<size_t> ReadAt(char* buf, size_t n, int64_t offset);

  // Writes all of `data`, continuing after partial writes.
  [[nodiscard]] Result<void> WriteAll(std::string_view data);

  // fsync(2).
  [[nodiscard]] Result<void> Sync();

  // Closes the descriptor. A second Close fails with ErrClosed().
  [[nodiscard]] Result<void> Close();

  // Facts about the open file; `name` is the last element of its path.
  [[nodiscard]] Result<FileInfo> Stat() const;

  [[nodiscard]] Result<void> Chmod(uint32_t mode);
  [[nodiscard]] Result<void> Truncate(int64_t size);

  // lseek(2) with SEEK_SET, SEEK_CUR or SEEK_END; returns the new offset.
  [[nodiscard]] Result<int64_t> Seek(int64_t offset, int whence);

  // The descriptor, or -1 once closed. Still owned by the File.
  int fd() const { return fd_; }
  // The path the file was opened with.
  const std::string& name() const { return name_; }

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace tevu::base::fs

#endif  // TEVU_INTERNAL_BASE_FS_FILE_H_
