#include "internal/base/fs/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/internal_stat.h"

namespace tevu::base::fs {

using internal_stat::RetryEINTR;

Result<File> File::Open(std::string_view path, int flags, uint32_t mode) {
  const std::string p(path);
  const int fd =
      RetryEINTR([&] { return ::open(p.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, p);
}

File::File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}

File::File(File&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (fd_ < 0) return PathError("read", name_, ErrClosed());
  if (n == 0) return size_t{0};
  const ssize_t r = RetryEINTR([&] { return ::read(fd_, buf, n); });
  if (r < 0) return PathError("read", name_, errno);
  return static_cast<size_t>(r);
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  if (fd_ < 0) return PathError("read", name_, ErrClosed());
  if (offset < 0) {
    static const Error negative = Error::New("negative offset");
    return PathError("readat", name_, negative);
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t r = RetryEINTR([&] {
      return ::pread(fd_, buf + done, n - done,
                     static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
    if (r < 0) return PathError("read", name_, errno);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Result<void> File::WriteAll(std::string_view data) {
  if (fd_ < 0) return PathError("write", name_, ErrClosed());
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t r =
        RetryEINTR([&] { return ::write(fd_, data.data() + done, data.size() - done); });
    if (r < 0) return PathError("write", name_, errno);
    done += static_cast<size_t>(r);
  }
  return Ok();
}

Result<void> File::Sync() {
  if (fd_ < 0) return PathError("sync", name_, ErrClosed());
  if (RetryEINTR([&] { return ::fsync(fd_); }) != 0) return PathError("sync", name_, errno);
  return Ok();
}

Result<void> File::Close() {
  if (fd_ < 0) return PathError("close", name_, ErrClosed());
  const int fd = std::exchange(fd_, -1);
  // Not retried: on Linux the descriptor is released even when close reports
  // EINTR, and a retry could close a descriptor another thread just opened.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", name_, errno);
  return Ok();
}

Result<FileInfo> File::Stat() const {
  if (fd_ < 0) return PathError("stat", name_, ErrClosed());
  struct stat st;
  if (RetryEINTR([&] { return ::fstat(fd_, &st); }) != 0) return PathError("stat", name_, errno);
  return internal_stat::FromStat(st, name_);
}

Result<void> File::Chmod(uint32_t mode) {
  if (fd_ < 0) return PathError("chmod", name_, ErrClosed());
  if (RetryEINTR([&] { return ::fchmod(fd_, static_cast<mode_t>(mode & 07777)); }) != 0) {
    return PathError("chmod", name_, errno);
  }
  return Ok();
}

Result<void> File::Truncate(int64_t size) {
  if (fd_ < 0) return PathError("truncate", name_, ErrClosed());
  if (RetryEINTR([&] { return ::ftruncate(fd_, static_cast<off_t>(size)); }) != 0) {
    return PathError("truncate", name_, errno);
  }
  return Ok();
}

Result<int64_t> File::Seek(int64_t offset, int whence) {
  if (fd_ < 0) return PathError("seek", name_, ErrClosed());
  const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (r < 0) return PathError("seek", name_, errno);
  return static_cast<int64_t>(r);
}

}  // namespace tevu::base::fs
