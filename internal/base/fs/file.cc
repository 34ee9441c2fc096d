/*
 * Opens, reads, writes, flushes and closes files through the system's own handle, in two parallel
 * implementations of File of which the preprocessor keeps one: Win32 calls first, POSIX calls
 * after the #else. Open turns the OpenFlag bits into native flags and wraps the handle it gets in
 * a File; the other operations work on that shared handle_. It holds kClosed once the file is
 * closed or moved from, so operations that can fail test it before they call the system. name_
 * serves the error messages and the name that Stat reports. Win32 failures become errno values, so
 * callers see the same errors on both systems.
 */
#include "internal/base/fs/file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/internal_stat.h"
#include "internal/base/fs/internal_windows.h"

namespace tevu::base::fs {

#ifdef _WIN32

namespace {

using internal_windows::IsDirectory;
using internal_windows::kShareAll;
using internal_windows::LastErrno;

HANDLE H(NativeHandle h) { return static_cast<HANDLE>(h); }

// The largest transfer asked of one ReadFile or WriteFile call.
constexpr size_t kMaxTransfer = size_t{1} << 30;

// The errno for a failed read or write, worded as on Linux: a handle opened
// without the access asked for is "bad file descriptor", a directory "is a
// directory".
int TransferErrno(HANDLE h, DWORD code) {
  // The code alone does not single out a directory, so the handle itself is asked; anything else
  // falls through to the general mapping.
  if (code == ERROR_INVALID_FUNCTION && IsDirectory(h)) return EISDIR;
  if (code == ERROR_ACCESS_DENIED) return EBADF;
  return ErrnoOfWin32(code);
}

// The tests run from the narrowest combination to the widest, so the order matters: kCreate with
// kTruncate and kExclusive gives CREATE_NEW, since an existing file must be refused and not
// emptied, while kCreate with kTruncate alone gives CREATE_ALWAYS.
DWORD Disposition(OpenFlag flags) {
  const bool create = Has(flags, OpenFlag::kCreate);
  const bool truncate = Has(flags, OpenFlag::kTruncate);
  if (create && Has(flags, OpenFlag::kExclusive)) return CREATE_NEW;
  if (create && truncate) return CREATE_ALWAYS;
  if (create) return OPEN_ALWAYS;
  if (truncate) return TRUNCATE_EXISTING;
  return OPEN_EXISTING;
}

}  // namespace

Result<File> File::Open(std::string_view path, OpenFlag flags, uint32_t mode) {
  const bool read = Has(flags, OpenFlag::kRead);
  const bool write = Has(flags, OpenFlag::kWrite);
  if (!read && !write) return PathError("open", path, EINVAL);
  std::wstring wide;
  if (!internal_windows::WidePath(path, wide)) {
    // An empty path is "no such file or directory", as open(2) says of one; a path that cannot be
    // converted is an invalid argument.
    return PathError("open", path, path.empty() ? ENOENT : EINVAL);
  }
  // READ_CONTROL lets Stat read the access list the mode comes from.
  DWORD access = READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (read) access |= GENERIC_READ;
  if (write) {
    // Without FILE_WRITE_DATA every write goes to the end of the file, as
    // O_APPEND makes it on Linux.
    access |= Has(flags, OpenFlag::kAppend)
                  ? FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA
                  : GENERIC_WRITE;
  }
  // Backup semantics let a directory be opened (for reading and flushing),
  // as open(2) opens one.
  DWORD attributes = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  // Without this flag the system would follow the link, and the IsLink check below would look at
  // the target, which kCreate might already have made.
  if (Has(flags, OpenFlag::kNoFollow)) attributes |= FILE_FLAG_OPEN_REPARSE_POINT;
  // Declared outside the branch because CreateFileW uses what get() returns, so it must live until
  // that call is done. The mode counts only with kCreate.
  internal_windows::CreateSecurity security;
  if (Has(flags, OpenFlag::kCreate)) {
    if (int err = security.Init(mode, false); err != 0) return PathError("open", path, err);
  }
  HANDLE h = CreateFileW(wide.c_str(), access, kShareAll, security.get(), Disposition(flags),
                         attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Taken before anything else, since the calls below may overwrite the thread's last error.
    const DWORD code = GetLastError();
    int err = internal_windows::PathErrno(wide, code);
    // Access denied can mean that the path is a directory as well as that permission is lacking.
    // The attributes tell the two apart; if they cannot be read, the first errno stands.
    if (code == ERROR_ACCESS_DENIED && write) {
      const DWORD found = GetFileAttributesW(wide.c_str());
      if (found != INVALID_FILE_ATTRIBUTES && (found & FILE_ATTRIBUTE_DIRECTORY)) err = EISDIR;
    }
    return PathError("open", path, err);
  }
  // The entry itself was opened; a link there is refused as O_NOFOLLOW
  // refuses one.
  if (Has(flags, OpenFlag::kNoFollow) && internal_windows::IsLink(h)) {
    // No File owns h yet, so each refusal from here on has to close it by hand.
    CloseHandle(h);
    return PathError("open", path, ELOOP);
  }
  // Backup semantics can let a directory open even for writing, so a successful open needs this
  // check as well as the failure branch above.
  if (write && IsDirectory(h)) {
    CloseHandle(h);
    return PathError("open", path, EISDIR);
  }
  return File(h, std::string(path));
}

File::File(NativeHandle handle, std::string name) : handle_(handle), name_(std::move(name)) {}

// The source is left with kClosed, so its destructor does not close the handle that now belongs to
// this object.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  // Without this test, assigning a File to itself would close the handle and then keep its dead
  // value.
  if (this != &other) {
    if (handle_ != kClosed) CloseHandle(H(handle_));
    handle_ = std::exchange(other.handle_, kClosed);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  if (handle_ != kClosed) CloseHandle(H(handle_));
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (handle_ == kClosed) return PathError("read", name_, ErrClosed());
  if (n == 0) return size_t{0};
  DWORD got = 0;
  // Makes one system call, so a count below n is normal and the caller must loop. The cap also
  // keeps the cast to DWORD exact: a request of 4 GiB would otherwise become 0 and look like end
  // of file.
  if (!::ReadFile(H(handle_), buf, static_cast<DWORD>(std::min(n, kMaxTransfer)), &got, nullptr)) {
    const DWORD code = GetLastError();
    // The end of a pipe whose writer is gone.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
    return PathError("read", name_, TransferErrno(H(handle_), code));
  }
  return static_cast<size_t>(got);
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  if (handle_ == kClosed) return PathError("read", name_, ErrClosed());
  if (offset < 0) {
    static const Error negative = Error::New("negative offset");
    return PathError("readat", name_, negative);
  }
  // Only a disk file has positions to read at; a pipe or console is refused with ESPIPE, as pread
  // refuses one.
  if (GetFileType(H(handle_)) != FILE_TYPE_DISK) return PathError("read", name_, ESPIPE);
  // A read at an offset moves the file pointer of a synchronous handle; it
  // is put back, so that ReadAt leaves the current offset alone as pread does.
  LARGE_INTEGER zero{};
  LARGE_INTEGER saved{};
  // Moving by zero from the current position changes nothing and reports where the pointer stands.
  if (!SetFilePointerEx(H(handle_), zero, &saved, FILE_CURRENT)) {
    return PathError("read", name_, LastErrno());
  }
  size_t done = 0;
  int err = 0;
  while (done < n) {
    const uint64_t at = static_cast<uint64_t>(offset) + done;
    OVERLAPPED ol{};
    // The 64-bit position is passed as two 32-bit halves: 5 GiB, 0x140000000, becomes Offset
    // 0x40000000 and OffsetHigh 1.
    ol.Offset = static_cast<DWORD>(at);
    ol.OffsetHigh = static_cast<DWORD>(at >> 32);
    DWORD got = 0;
    if (!::ReadFile(H(handle_), buf + done, static_cast<DWORD>(std::min(n - done, kMaxTransfer)),
                    &got, &ol)) {
      const DWORD code = GetLastError();
      // Reaching the end is no failure: err stays 0 and the bytes read so far are returned.
      if (code != ERROR_HANDLE_EOF) err = TransferErrno(H(handle_), code);
      break;
    }
    if (got == 0) break;
    done += got;
  }
  // Runs before the error return, so a failed read restores the offset too. The errno is already
  // held in err, because this call may change the last error. On failure the count is dropped,
  // even if some bytes reached buf.
  SetFilePointerEx(H(handle_), saved, nullptr, FILE_BEGIN);
  if (err != 0) return PathError("read", name_, err);
  return done;
}

// Empty data succeeds without a system call. When a later chunk fails, the earlier ones stay
// written, and the error does not say how many bytes that was.
Result<void> File::WriteAll(std::string_view data) {
  if (handle_ == kClosed) return PathError("write", name_, ErrClosed());
  size_t done = 0;
  while (done < data.size()) {
    DWORD wrote = 0;
    if (!::WriteFile(H(handle_), data.data() + done,
                     static_cast<DWORD>(std::min(data.size() - done, kMaxTransfer)), &wrote,
                     nullptr)) {
      return PathError("write", name_, TransferErrno(H(handle_), GetLastError()));
    }
    done += wrote;
  }
  return Ok();
}

void File::StartFlush() {}

Result<void> File::Sync() {
  if (handle_ == kClosed) return PathError("sync", name_, ErrClosed());
  if (FlushFileBuffers(H(handle_))) return Ok();
  const DWORD code = GetLastError();
  // A file or directory is flushed through a handle with write access, which
  // one opened for reading lacks: it is reopened for the flush, so that a
  // file opened for reading is flushed as fsync flushes it elsewhere.
  if (code == ERROR_ACCESS_DENIED) {
    // Reopening from the handle and not from name_ reaches the same file even if its path has been
    // renamed or replaced since.
    HANDLE w = ReOpenFile(H(handle_), GENERIC_WRITE, kShareAll, FILE_FLAG_BACKUP_SEMANTICS);
    if (w == INVALID_HANDLE_VALUE) return PathError("sync", name_, LastErrno());
    const bool flushed = FlushFileBuffers(w);
    // The errno is read before CloseHandle, which could overwrite it.
    const int err = flushed ? 0 : LastErrno();
    CloseHandle(w);
    if (!flushed) return PathError("sync", name_, err);
    return Ok();
  }
  return PathError("sync", name_, ErrnoOfWin32(code));
}

Result<void> File::Close() {
  if (handle_ == kClosed) return PathError("close", name_, ErrClosed());
  // handle_ is cleared before the system call, so even a failed close leaves the File closed and
  // the destructor does not try again.
  HANDLE h = H(std::exchange(handle_, kClosed));
  if (!CloseHandle(h)) return PathError("close", name_, LastErrno());
  return Ok();
}

Result<FileInfo> File::Stat() const {
  if (handle_ == kClosed) return PathError("stat", name_, ErrClosed());
  FileInfo info;
  // The false stands where Stat in fs.cc passes !follow: this describes what the handle refers to,
  // not a link.
  if (int err = internal_windows::StatHandle(H(handle_), name_, false, info); err != 0) {
    return PathError("stat", name_, err);
  }
  return info;
}

Result<void> File::Chmod(uint32_t mode) {
  if (handle_ == kClosed) return PathError("chmod", name_, ErrClosed());
  // The File's own handle has only the rights Open asked for, so a short-lived second handle to
  // the same file asks for those that SetMode needs.
  HANDLE h = ReOpenFile(H(handle_), internal_windows::kSetModeAccess, kShareAll,
                        FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) return PathError("chmod", name_, LastErrno());
  const int err = internal_windows::SetMode(h, mode);
  CloseHandle(h);
  if (err != 0) return PathError("chmod", name_, err);
  return Ok();
}

Result<void> File::Truncate(int64_t size) {
  if (handle_ == kClosed) return PathError("truncate", name_, ErrClosed());
  if (size < 0) return PathError("truncate", name_, EINVAL);
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = size;
  // Sets the length without moving the current offset. A size beyond the present end extends the
  // file.
  if (!SetFileInformationByHandle(H(handle_), FileEndOfFileInfo, &end, sizeof end)) {
    return PathError("truncate", name_, LastErrno());
  }
  return Ok();
}

Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  if (handle_ == kClosed) return PathError("seek", name_, ErrClosed());
  if (GetFileType(H(handle_)) != FILE_TYPE_DISK) return PathError("seek", name_, ESPIPE);
  const DWORD from = whence == Whence::kStart     ? FILE_BEGIN
                     : whence == Whence::kCurrent ? FILE_CURRENT
                                                  : FILE_END;
  LARGE_INTEGER distance{};
  distance.QuadPart = offset;
  LARGE_INTEGER now{};
  // The distance is signed and may be negative: -1 from the end of a 6-byte file gives offset 5.
  if (!SetFilePointerEx(H(handle_), distance, &now, from)) {
    return PathError("seek", name_, LastErrno());
  }
  return static_cast<int64_t>(now.QuadPart);
}

#else  // !_WIN32

using internal_stat::RetryEINTR;

namespace {

// The open(2) flags for `flags`, or -1 when no access is asked for. Every
// descriptor is close-on-exec, and a terminal opened here never becomes the
// process's controlling terminal.
int PosixFlags(OpenFlag flags) {
  int out;
  // Must be tested first: Has asks for both bits here, while the single-bit tests below would also
  // match kReadWrite. The POSIX access modes are alternatives, not bits to be combined, so exactly
  // one is chosen.
  if (Has(flags, OpenFlag::kReadWrite)) {
    out = O_RDWR;
  } else if (Has(flags, OpenFlag::kWrite)) {
    out = O_WRONLY;
  } else if (Has(flags, OpenFlag::kRead)) {
    out = O_RDONLY;
  } else {
    return -1;
  }
  out |= O_CLOEXEC | O_NOCTTY;
  if (Has(flags, OpenFlag::kCreate)) out |= O_CREAT;
  if (Has(flags, OpenFlag::kExclusive)) out |= O_EXCL;
  if (Has(flags, OpenFlag::kTruncate)) out |= O_TRUNC;
  if (Has(flags, OpenFlag::kAppend)) out |= O_APPEND;
  if (Has(flags, OpenFlag::kNoFollow)) out |= O_NOFOLLOW;
  if (Has(flags, OpenFlag::kNonBlock)) out |= O_NONBLOCK;
  return out;
}

}  // namespace

Result<File> File::Open(std::string_view path, OpenFlag flags, uint32_t mode) {
  const int posix = PosixFlags(flags);
  if (posix < 0) return PathError("open", path, EINVAL);
  // A string_view need not end in a null byte, which open(2) relies on, hence the copy.
  const std::string p(path);
  const int fd = RetryEINTR([&] { return ::open(p.c_str(), posix, static_cast<mode_t>(mode)); });
  if (fd < 0) return PathError("open", path, errno);
  return File(fd, p);
}

File::File(NativeHandle handle, std::string name) : handle_(handle), name_(std::move(name)) {}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, kClosed)), name_(std::move(other.name_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, kClosed);
    name_ = std::move(other.name_);
  }
  return *this;
}

File::~File() {
  // Here any negative value counts as closed, not just kClosed, so a File built around a failed
  // descriptor closes nothing and its operations report ErrClosed().
  if (handle_ >= 0) ::close(handle_);
}

Result<size_t> File::Read(char* buf, size_t n) {
  if (handle_ < 0) return PathError("read", name_, ErrClosed());
  if (n == 0) return size_t{0};
  const ssize_t r = RetryEINTR([&] { return ::read(handle_, buf, n); });
  if (r < 0) return PathError("read", name_, errno);
  return static_cast<size_t>(r);
}

Result<size_t> File::ReadAt(char* buf, size_t n, int64_t offset) {
  if (handle_ < 0) return PathError("read", name_, ErrClosed());
  if (offset < 0) {
    static const Error negative = Error::New("negative offset");
    return PathError("readat", name_, negative);
  }
  size_t done = 0;
  while (done < n) {
    const ssize_t r = RetryEINTR([&] {
      // pread takes its own position, so there is no offset to save and restore. Asking for 10
      // bytes at 10 of a 12-byte file gets 2, then asks at 12, gets 0 and stops with done at 2.
      return ::pread(handle_, buf + done, n - done,
                     static_cast<off_t>(offset + static_cast<int64_t>(done)));
    });
    if (r < 0) return PathError("read", name_, errno);
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Result<void> File::WriteAll(std::string_view data) {
  if (handle_ < 0) return PathError("write", name_, ErrClosed());
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t r =
        RetryEINTR([&] { return ::write(handle_, data.data() + done, data.size() - done); });
    if (r < 0) return PathError("write", name_, errno);
    // A write may take only part of the data: if 4 of 10 bytes go out, the next call passes the
    // remaining 6.
    done += static_cast<size_t>(r);
  }
  return Ok();
}

void File::StartFlush() {
#ifdef __linux__
  // Offset 0 with length 0 covers the file from its start to its end. This flag alone only starts
  // the write-out and commits no metadata, so it does not replace Sync.
  if (handle_ >= 0) (void)::sync_file_range(handle_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

Result<void> File::Sync() {
  if (handle_ < 0) return PathError("sync", name_, ErrClosed());
  if (RetryEINTR([&] { return ::fsync(handle_); }) != 0) return PathError("sync", name_, errno);
  return Ok();
}

Result<void> File::Close() {
  if (handle_ < 0) return PathError("close", name_, ErrClosed());
  // Cleared first, so that the destructor cannot close the number again after a failure, when it
  // may already belong to another file.
  const int fd = std::exchange(handle_, kClosed);
  // Not retried: on Linux the descriptor is released even when close reports
  // EINTR, and a retry could close a descriptor another thread just opened.
  if (::close(fd) != 0 && errno != EINTR) return PathError("close", name_, errno);
  return Ok();
}

Result<FileInfo> File::Stat() const {
  if (handle_ < 0) return PathError("stat", name_, ErrClosed());
  struct stat st;
  if (RetryEINTR([&] { return ::fstat(handle_, &st); }) != 0)
    return PathError("stat", name_, errno);
  return internal_stat::FromStat(st, name_);
}

Result<void> File::Chmod(uint32_t mode) {
  if (handle_ < 0) return PathError("chmod", name_, ErrClosed());
  // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type: a raw
  // mode of 0100644 becomes 0644.
  if (RetryEINTR([&] { return ::fchmod(handle_, static_cast<mode_t>(mode & 07777)); }) != 0) {
    return PathError("chmod", name_, errno);
  }
  return Ok();
}

Result<void> File::Truncate(int64_t size) {
  if (handle_ < 0) return PathError("truncate", name_, ErrClosed());
  // A negative size needs no test of its own here, as ftruncate itself reports EINVAL.
  if (RetryEINTR([&] { return ::ftruncate(handle_, static_cast<off_t>(size)); }) != 0) {
    return PathError("truncate", name_, errno);
  }
  return Ok();
}

Result<int64_t> File::Seek(int64_t offset, Whence whence) {
  if (handle_ < 0) return PathError("seek", name_, ErrClosed());
  const int from = whence == Whence::kStart     ? SEEK_SET
                   : whence == Whence::kCurrent ? SEEK_CUR
                                                : SEEK_END;
  // lseek reports ESPIPE for a pipe by itself, so no look at the file type comes first.
  const off_t r = ::lseek(handle_, static_cast<off_t>(offset), from);
  if (r < 0) return PathError("seek", name_, errno);
  return static_cast<int64_t>(r);
}

#endif  // _WIN32

}  // namespace tevu::base::fs
