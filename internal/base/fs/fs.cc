#include "internal/base/fs/fs.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/internal_stat.h"
#include "internal/base/fs/internal_windows.h"

namespace tevu::base::fs {

namespace internal_stat {

std::string BaseName(std::string_view name) {
  while (name.size() > 1 && IsSeparator(name.back())) name.remove_suffix(1);
  if (name.size() > 1) {
    const size_t slash = name.find_last_of(kSeparators);
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

#ifndef _WIN32

FileInfo FromStat(const struct stat& st, std::string_view name) {
  FileInfo info;
  info.name = BaseName(name);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = static_cast<uint32_t>(st.st_mode & 0777);
  info.is_dir = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  info.is_symlink = S_ISLNK(st.st_mode);
  info.mod_time =
      Time::Unix(static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int64_t>(st.st_mtim.tv_nsec));
  info.raw_mode = static_cast<uint32_t>(st.st_mode);
  info.device = static_cast<uint64_t>(st.st_dev);
  info.inode = static_cast<uint64_t>(st.st_ino);
  return info;
}

#endif  // !_WIN32

}  // namespace internal_stat

namespace {

using internal_stat::IsSeparator;

#ifdef _WIN32
int RenameReplacing(std::string_view old_path, std::string_view new_path);
#endif

#ifndef _WIN32

using internal_stat::RetryEINTR;

// Closes a descriptor on scope exit; errors are of no interest to the
// read-only uses below.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;

 private:
  int fd_;
};

Result<FileInfo> StatWith(std::string_view op, std::string_view path, bool follow) {
  const std::string p(path);
  struct stat st;
  const int r =
      RetryEINTR([&] { return follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st); });
  if (r != 0) return PathError(op, path, errno);
  return internal_stat::FromStat(st, path);
}

// Lists the open directory `fd` ("." and ".." left out) into `out`; `fd`
// stays open and owned by the caller. Returns 0 or the errno of the failure.
int ListDir(int fd, std::vector<DirEntry>* out) {
  const int list_fd = ::dup(fd);
  if (list_fd < 0) return errno;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(list_fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    const std::string_view name(d->d_name);
    if (name == "." || name == "..") continue;
    unsigned char type = d->d_type;
    if (type == DT_UNKNOWN) {
      // Some file systems leave the type out; ask for it.
      struct stat st;
      if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        if (S_ISREG(st.st_mode)) type = DT_REG;
        if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    DirEntry e;
    e.name = std::string(name);
    e.is_dir = type == DT_DIR;
    e.is_regular = type == DT_REG;
    e.is_symlink = type == DT_LNK;
    out->push_back(std::move(e));
  }
  ::closedir(dir);
  return err;
}

// Splits `path` into the directory to open and the name to remove from it,
// as RemoveAll works: "." when there is no slash, "/" for a name at the root.
std::pair<std::string, std::string> SplitForRemove(std::string_view path) {
  while (path.size() > 1 && path[0] == '/' && path[1] == '/') path.remove_prefix(1);
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  return {slash == 0 ? std::string("/") : std::string(path.substr(0, slash)),
          std::string(path.substr(slash + 1))};
}

// Removes `name` (a path relative to the open directory `parent_fd`) and,
// for a directory, everything below it. `shown` is the path errors name.
Result<void> RemoveAllAt(int parent_fd, const std::string& name, const std::string& shown) {
  int err = RetryEINTR([&] { return ::unlinkat(parent_fd, name.c_str(), 0); });
  if (err == 0 || errno == ENOENT) return Ok();
  const int unlink_errno = errno;
  // EISDIR means a directory whose content must go first; EPERM and EACCES
  // may mean the same on some systems, so the directory is tried too.
  if (unlink_errno != EISDIR && unlink_errno != EPERM && unlink_errno != EACCES) {
    return PathError("unlinkat", shown, unlink_errno);
  }

  std::optional<Error> first_error;
  const int dir_fd = RetryEINTR([&] {
    return ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  });
  if (dir_fd < 0) {
    const int open_errno = errno;
    if (open_errno == ENOENT) return Ok();
    // Not a directory after all: the unlink failure is the real one.
    if (open_errno == ENOTDIR || open_errno == ELOOP) {
      return PathError("unlinkat", shown, unlink_errno);
    }
    first_error = PathError("openfdat", shown, open_errno);
  } else {
    FdCloser close_dir(dir_fd);
    std::vector<DirEntry> entries;
    if (const int read_errno = ListDir(dir_fd, &entries); read_errno != 0) {
      if (read_errno == ENOENT) return Ok();
      return PathError("readdirent", shown, read_errno);
    }
    for (const DirEntry& e : entries) {
      Result<void> r = RemoveAllAt(dir_fd, e.name, shown + "/" + e.name);
      if (!r && !first_error) first_error = std::move(r).error();
    }
  }

  err = RetryEINTR([&] { return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR); });
  if (err == 0 || errno == ENOENT) return Ok();
  if (first_error) return *first_error;
  return PathError("unlinkat", shown, errno);
}

// rename(2): replaces a file at `new_path`. Returns 0 or the errno.
int RenameReplacing(std::string_view old_path, std::string_view new_path) {
  const std::string o(old_path), n(new_path);
  if (RetryEINTR([&] { return ::rename(o.c_str(), n.c_str()); }) != 0) return errno;
  return 0;
}

#endif  // !_WIN32

std::string RandomDigits() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(engine()));
}

}  // namespace

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

Result<std::string> ReadFile(std::string_view path) {
  Result<File> f = File::Open(path, OpenFlag::kRead);
  if (!f) return std::move(f).error();
  std::string data;
  size_t want = 512;
  if (Result<FileInfo> info = f->Stat(); info && info->is_regular && info->size > 0) {
    // One more byte than the size, so that the end is seen in the same pass.
    want = static_cast<size_t>(info->size) + 1;
  }
  data.resize(want);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    Result<size_t> n = f->Read(data.data() + used, data.size() - used);
    if (!n) return std::move(n).error();
    if (*n == 0) break;
    used += *n;
  }
  data.resize(used);
  return data;
}

Result<void> WriteFile(std::string_view path, std::string_view data, uint32_t mode) {
  Result<File> f =
      File::Open(path, OpenFlag::kWrite | OpenFlag::kCreate | OpenFlag::kTruncate, mode);
  if (!f) return std::move(f).error();
  Result<void> w = f->WriteAll(data);
  Result<void> c = f->Close();
  if (!w) return w;
  return c;
}

#ifndef _WIN32

Result<FileInfo> Stat(std::string_view path) { return StatWith("stat", path, true); }

Result<FileInfo> Lstat(std::string_view path) { return StatWith("lstat", path, false); }

Result<void> Mkdir(std::string_view path, uint32_t mode) {
  const std::string p(path);
  if (RetryEINTR([&] { return ::mkdir(p.c_str(), static_cast<mode_t>(mode & 07777)); }) != 0) {
    return PathError("mkdir", path, errno);
  }
  return Ok();
}

#endif  // !_WIN32

Result<void> MkdirAll(std::string_view path, uint32_t mode) {
  if (Result<FileInfo> info = Stat(path)) {
    if (info->is_dir) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: the element before the last, trailing slashes
  // ignored.
  size_t i = path.size();
  while (i > 0 && IsSeparator(path[i - 1])) --i;
  size_t j = i;
  while (j > 0 && !IsSeparator(path[j - 1])) --j;
  if (j > 1) {
    Result<void> parent = MkdirAll(path.substr(0, j - 1), mode);
    if (!parent) return parent;
  }
  Result<void> made = Mkdir(path, mode);
  if (!made) {
    // "a/." and the like: the directory may exist although mkdir failed.
    if (Result<FileInfo> info = Lstat(path); info && info->is_dir) return Ok();
    return made;
  }
  return Ok();
}

#ifndef _WIN32

Result<void> Remove(std::string_view path) {
  const std::string p(path);
  if (RetryEINTR([&] { return ::unlink(p.c_str()); }) == 0) return Ok();
  int err = errno;
  if (RetryEINTR([&] { return ::rmdir(p.c_str()); }) == 0) return Ok();
  // Both failed. rmdir of a file reports ENOTDIR, which tells that the unlink
  // error is the real one; otherwise the path is a directory and rmdir's
  // error is the one that matters.
  if (errno != ENOTDIR) err = errno;
  return PathError("remove", path, err);
}

Result<void> RemoveAll(std::string_view path) {
  if (path.empty()) return Ok();
  if (path == "." || (path.size() >= 2 && path.back() == '.' && path[path.size() - 2] == '/')) {
    return PathError("RemoveAll", path, EINVAL);
  }
  Result<void> simple = Remove(path);
  if (simple || Is(simple.error(), ErrNotExist())) return Ok();

  const auto split = SplitForRemove(path);
  const std::string& parent = split.first;
  const std::string& base = split.second;
  const int parent_fd =
      RetryEINTR([&] { return ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (parent_fd < 0) {
    // Without a parent there is nothing to remove.
    if (errno == ENOENT) return Ok();
    return PathError("open", parent, errno);
  }
  FdCloser close_parent(parent_fd);
  return RemoveAllAt(parent_fd, base, parent + "/" + base);
}

#endif  // !_WIN32

Result<void> Rename(std::string_view old_path, std::string_view new_path) {
  // rename(2) would replace an empty directory; a directory in the way is
  // refused instead, unless both names are the same file (a rename that only
  // changes letter case on a case-insensitive file system).
  if (Result<FileInfo> target = Lstat(new_path); target && target->is_dir) {
    Result<FileInfo> source = Lstat(old_path);
    if (!source) {
      const ErrnoPayload* e = As<ErrnoPayload>(source.error());
      return LinkError("rename", old_path, new_path, e != nullptr ? e->errnum : EINVAL);
    }
    if (old_path == new_path || !SameFile(*target, *source)) {
      return LinkError("rename", old_path, new_path, EEXIST);
    }
  }
  if (const int err = RenameReplacing(old_path, new_path); err != 0) {
    return LinkError("rename", old_path, new_path, err);
  }
  return Ok();
}

Result<void> RenameFile(std::string_view old_path, std::string_view new_path) {
#ifdef _WIN32
  // Whether a rename there may put a file over an empty directory is the
  // file system's own: Rename's look stays.
  return Rename(old_path, new_path);
#else
  // rename(2) refuses a file over a directory (EISDIR) by itself.
  if (const int err = RenameReplacing(old_path, new_path); err != 0) {
    return LinkError("rename", old_path, new_path, err);
  }
  return Ok();
#endif
}

#ifndef _WIN32

Result<void> Chmod(std::string_view path, uint32_t mode) {
  const std::string p(path);
  if (RetryEINTR([&] { return ::chmod(p.c_str(), static_cast<mode_t>(mode & 07777)); }) != 0) {
    return PathError("chmod", path, errno);
  }
  return Ok();
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  const std::string p(path);
  const int fd = RetryEINTR([&] { return ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return PathError("open", path, errno);
  FdCloser close_dir(fd);
  std::vector<DirEntry> entries;
  if (const int err = ListDir(fd, &entries); err != 0) return PathError("readdirent", path, err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ReadLink(std::string_view path) {
  const std::string p(path);
  for (size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    const ssize_t n = RetryEINTR([&] { return ::readlink(p.c_str(), buf.data(), buf.size()); });
    if (n < 0) return PathError("readlink", path, errno);
    // A result that fills the buffer may have been cut short.
    if (static_cast<size_t>(n) < size) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
  }
}

Result<void> Symlink(std::string_view target, std::string_view new_path) {
  const std::string t(target), n(new_path);
  if (RetryEINTR([&] { return ::symlink(t.c_str(), n.c_str()); }) != 0) {
    return LinkError("symlink", target, new_path, errno);
  }
  return Ok();
}

#endif  // !_WIN32

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  std::string base_dir = dir.empty() ? TempDir() : std::string(dir);
  if (pattern.find_first_of(internal_stat::kSeparators) != std::string_view::npos) {
    static const Error has_separator = Error::New("pattern contains path separator");
    return PathError("mkdirtemp", pattern, has_separator);
  }
  std::string_view prefix = pattern;
  std::string_view suffix;
  if (const size_t star = pattern.rfind('*'); star != std::string_view::npos) {
    prefix = pattern.substr(0, star);
    suffix = pattern.substr(star + 1);
  }
  std::string full_prefix = base_dir;
  if (full_prefix.empty() || !IsSeparator(full_prefix.back())) full_prefix += '/';
  full_prefix.append(prefix);

  for (int attempt = 0;; ++attempt) {
    std::string name = full_prefix + RandomDigits();
    name.append(suffix);
    Result<void> made = Mkdir(name, 0700);
    if (made) return name;
    if (Is(made.error(), ErrExist())) {
      if (attempt + 1 < 10000) continue;
      std::string shown = base_dir + "/" + full_prefix + "*";
      shown.append(suffix);
      return PathError("mkdirtemp", shown, ErrExist());
    }
    if (Is(made.error(), ErrNotExist())) {
      // Name the missing directory rather than the name tried inside it.
      if (Result<FileInfo> d = Stat(base_dir); !d && Is(d.error(), ErrNotExist())) {
        return std::move(d).error();
      }
    }
    return std::move(made).error();
  }
}

#ifndef _WIN32

Result<void> Chdir(std::string_view dir) {
  const std::string p(dir);
  if (RetryEINTR([&] { return ::chdir(p.c_str()); }) != 0) return PathError("chdir", dir, errno);
  return Ok();
}

Result<std::string> Getwd() {
  struct stat dot;
  if (RetryEINTR([&] { return ::stat(".", &dot); }) != 0) return PathError("stat", ".", errno);
  // $PWD keeps the name the user reached the directory by (through symbolic
  // links); it is used when it still names the working directory.
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat st;
    if (::stat(pwd, &st) == 0 && st.st_dev == dot.st_dev && st.st_ino == dot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buf(256, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return SyscallError("getwd", errno);
    buf.resize(buf.size() * 2);
  }
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || dir[0] == '\0') return "/tmp";
  return dir;
}

#endif  // !_WIN32

#ifdef _WIN32

namespace {

using internal_windows::kShareAll;
using internal_windows::LastErrno;
using internal_windows::WidePath;

// The errno for a path Windows cannot spell.
int UnspellableErrno(std::string_view path) { return path.empty() ? ENOENT : EINVAL; }

// Opens the entry `wide` for looking at it: its attributes and access list,
// not its data, so that no other open's sharing stands in the way.
HANDLE OpenForStat(const std::wstring& wide, bool follow, DWORD access) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return CreateFileW(wide.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
}

Result<FileInfo> StatWith(std::string_view op, std::string_view path, bool follow) {
  std::wstring wide;
  if (!WidePath(path, wide)) return PathError(op, path, UnspellableErrno(path));
  HANDLE h = OpenForStat(wide, follow, READ_CONTROL | FILE_READ_ATTRIBUTES);
  // Without the right to read the access list, the rest is still known.
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    h = OpenForStat(wide, follow, FILE_READ_ATTRIBUTES);
  }
  if (h == INVALID_HANDLE_VALUE) {
    return PathError(op, path, internal_windows::PathErrno(wide, GetLastError()));
  }
  FileInfo info;
  const int err = internal_windows::StatHandle(h, path, !follow, info);
  CloseHandle(h);
  if (err != 0) return PathError(op, path, err);
  return info;
}

// `path` with a wildcard element for FindFirstFileW.
std::wstring Pattern(const std::wstring& dir) {
  std::wstring p = dir;
  if (!p.empty() && p.back() != L'/' && p.back() != L'\\') p += L'\\';
  p += L'*';
  return p;
}

// The entries of the directory `path` ("." and ".." left out), unsorted.
// Returns 0 or an errno value.
int ListDir(const std::wstring& wide, std::vector<DirEntry>* out) {
  WIN32_FIND_DATAW found;
  HANDLE find = FindFirstFileExW(Pattern(wide).c_str(), FindExInfoBasic, &found,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_FILE_NOT_FOUND || code == ERROR_NO_MORE_FILES ? 0 : ErrnoOfWin32(code);
  }
  int err = 0;
  do {
    const std::wstring_view name(found.cFileName);
    if (name == L"." || name == L"..") continue;
    DirEntry e;
    if (!internal_windows::Narrow(name, e.name)) {
      err = EILSEQ;
      break;
    }
    const bool reparse = (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    e.is_symlink = reparse && (found.dwReserved0 == IO_REPARSE_TAG_SYMLINK ||
                               found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT);
    e.is_dir = !e.is_symlink && (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    e.is_regular = !e.is_symlink && !e.is_dir;
    out->push_back(std::move(e));
  } while (FindNextFileW(find, &found));
  if (err == 0 && GetLastError() != ERROR_NO_MORE_FILES) err = LastErrno();
  FindClose(find);
  return err;
}

// Removes `wide`: a file, or else an empty directory. A read-only file is
// made writable first, as Linux lets the owner of the directory remove it.
// Returns 0 or the errno of the failure that matters.
int RemoveEntry(const std::wstring& wide) {
  if (DeleteFileW(wide.c_str())) return 0;
  DWORD file_code = GetLastError();
  if (file_code == ERROR_ACCESS_DENIED) {
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      if (SetFileAttributesW(wide.c_str(), attributes & ~DWORD{FILE_ATTRIBUTE_READONLY}) &&
          DeleteFileW(wide.c_str())) {
        return 0;
      }
      file_code = GetLastError();
    }
  }
  if (RemoveDirectoryW(wide.c_str())) return 0;
  const DWORD dir_code = GetLastError();
  // RemoveDirectoryW of a file reports ERROR_DIRECTORY: the file's own error
  // is the real one. Otherwise the path is a directory.
  return ErrnoOfWin32(dir_code == ERROR_DIRECTORY ? file_code : dir_code);
}

// Removes `path` and what is below it; links are removed, never followed.
Result<void> RemoveTree(const std::string& path) {
  std::wstring wide;
  if (!WidePath(path, wide)) return PathError("remove", path, UnspellableErrno(path));
  const int first = RemoveEntry(wide);
  if (first == 0 || first == ENOENT) return Ok();
  Result<FileInfo> info = Lstat(path);
  if (!info) {
    if (Is(info.error(), ErrNotExist())) return Ok();
    return std::move(info).error();
  }
  if (!info->is_dir) return PathError("remove", path, first);
  std::vector<DirEntry> entries;
  if (const int err = ListDir(wide, &entries); err != 0) {
    if (err == ENOENT) return Ok();
    return PathError("readdirent", path, err);
  }
  std::optional<Error> first_error;
  for (const DirEntry& e : entries) {
    Result<void> r = RemoveTree(path + "/" + e.name);
    if (!r && !first_error) first_error = std::move(r).error();
  }
  if (RemoveDirectoryW(wide.c_str())) return Ok();
  const int err = LastErrno();
  if (err == ENOENT) return Ok();
  if (first_error) return *first_error;
  return PathError("remove", path, err);
}

// Renames the file `from` over `to` with POSIX semantics, as rename(2) does:
// a process that holds the old `to` open keeps reading the old file. Returns
// the Win32 error; ERROR_NOT_SUPPORTED or ERROR_INVALID_PARAMETER where the
// system or the volume has no such rename.
DWORD PosixRename(const std::wstring& from, const std::wstring& to) {
  // FileRenameInfoEx (22), which MinGW's header declares only for a Windows
  // version its own guard cannot name.
  constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const size_t name_bytes = to.size() * sizeof(wchar_t);
  std::vector<unsigned char> buf(sizeof(FILE_RENAME_INFO) + name_bytes);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, to.data(), name_bytes);
  const BOOL ok = SetFileInformationByHandle(h, kFileRenameInfoEx, info,
                                             static_cast<DWORD>(buf.size()));
  const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  return err;
}

// Replaces a file at `new_path` and reaches the disk before it returns.
// Windows refuses to replace a file that another process holds open (a
// reader of the store, say), which rename(2) allows: the rename is then
// asked for again with POSIX semantics and, where the system has none, tried
// again for a while, as the reader closes the file soon.
int RenameReplacing(std::string_view old_path, std::string_view new_path) {
  std::wstring o, n;
  if (!WidePath(old_path, o)) return UnspellableErrno(old_path);
  if (!WidePath(new_path, n)) return UnspellableErrno(new_path);
  constexpr DWORD kFlags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
  if (MoveFileExW(o.c_str(), n.c_str(), kFlags)) return 0;
  DWORD err = GetLastError();
  if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) return ErrnoOfWin32(err);
  const DWORD posix = PosixRename(o, n);
  if (posix == ERROR_SUCCESS) return 0;
  if (posix != ERROR_NOT_SUPPORTED && posix != ERROR_INVALID_PARAMETER &&
      posix != ERROR_INVALID_FUNCTION && posix != ERROR_ACCESS_DENIED &&
      posix != ERROR_SHARING_VIOLATION) {
    return ErrnoOfWin32(posix);
  }
  // About two seconds in all, in steps that grow from 1 to 64 milliseconds.
  for (DWORD wait = 1, waited = 0; waited < 2000; waited += wait, wait = std::min<DWORD>(wait * 2, 64)) {
    Sleep(wait);
    if (MoveFileExW(o.c_str(), n.c_str(), kFlags)) return 0;
    err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
  }
  return ErrnoOfWin32(err);
}

// A symbolic link's reparse data, as FSCTL_GET_REPARSE_POINT returns it.
struct SymlinkReparse {
  DWORD tag;
  WORD data_length;
  WORD reserved;
  WORD substitute_offset;
  WORD substitute_length;
  WORD print_offset;
  WORD print_length;
};

// Forward slashes, as paths are spelled everywhere else in the system.
std::string Slashed(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

}  // namespace

Result<FileInfo> Stat(std::string_view path) { return StatWith("stat", path, true); }

Result<FileInfo> Lstat(std::string_view path) { return StatWith("lstat", path, false); }

Result<void> Mkdir(std::string_view path, uint32_t mode) {
  std::wstring wide;
  if (!WidePath(path, wide)) return PathError("mkdir", path, UnspellableErrno(path));
  internal_windows::CreateSecurity security;
  if (int err = security.Init(mode, true); err != 0) return PathError("mkdir", path, err);
  if (!CreateDirectoryW(wide.c_str(), security.get())) {
    return PathError("mkdir", path, internal_windows::PathErrno(wide, GetLastError()));
  }
  return Ok();
}

Result<void> Remove(std::string_view path) {
  std::wstring wide;
  if (!WidePath(path, wide)) return PathError("remove", path, UnspellableErrno(path));
  if (const int err = RemoveEntry(wide); err != 0) return PathError("remove", path, err);
  return Ok();
}

Result<void> RemoveAll(std::string_view path) {
  if (path.empty()) return Ok();
  if (path == "." ||
      (path.size() >= 2 && path.back() == '.' && IsSeparator(path[path.size() - 2]))) {
    return PathError("RemoveAll", path, EINVAL);
  }
  return RemoveTree(std::string(path));
}

Result<void> Chmod(std::string_view path, uint32_t mode) {
  std::wstring wide;
  if (!WidePath(path, wide)) return PathError("chmod", path, UnspellableErrno(path));
  HANDLE h = CreateFileW(wide.c_str(), internal_windows::kSetModeAccess, kShareAll, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return PathError("chmod", path, LastErrno());
  const int err = internal_windows::SetMode(h, mode);
  CloseHandle(h);
  if (err != 0) return PathError("chmod", path, err);
  return Ok();
}

Result<std::vector<DirEntry>> ReadDir(std::string_view path) {
  Result<FileInfo> info = Stat(path);
  if (!info) {
    const ErrnoPayload* e = As<ErrnoPayload>(info.error());
    return PathError("open", path, e != nullptr ? e->errnum : EIO);
  }
  if (!info->is_dir) return PathError("open", path, ENOTDIR);
  std::wstring wide;
  if (!WidePath(path, wide)) return PathError("open", path, UnspellableErrno(path));
  std::vector<DirEntry> entries;
  if (const int err = ListDir(wide, &entries); err != 0) return PathError("readdirent", path, err);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string> ReadLink(std::string_view path) {
  std::wstring wide;
  if (!WidePath(path, wide)) return PathError("readlink", path, UnspellableErrno(path));
  HANDLE h = OpenForStat(wide, false, FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return PathError("readlink", path, LastErrno());
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  const bool ok = DeviceIoControl(h, FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                                  static_cast<DWORD>(buf.size()), &got, nullptr);
  const DWORD code = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  // Not a reparse point at all: not a link, as readlink(2) says of a file.
  if (!ok)
    return PathError("readlink", path,
                     code == ERROR_NOT_A_REPARSE_POINT ? EINVAL : ErrnoOfWin32(code));
  SymlinkReparse head;
  if (got < sizeof head) return PathError("readlink", path, EINVAL);
  std::memcpy(&head, buf.data(), sizeof head);
  // A symbolic link has a flags word before its names; a junction does not.
  size_t names = sizeof head;
  if (head.tag == IO_REPARSE_TAG_SYMLINK) {
    names += sizeof(ULONG);
  } else if (head.tag != IO_REPARSE_TAG_MOUNT_POINT) {
    return PathError("readlink", path, EINVAL);
  }
  // The name meant for display; without one, the name the system resolves,
  // less its "\??\" prefix.
  const bool printable = head.print_length != 0;
  const size_t start = names + (printable ? head.print_offset : head.substitute_offset);
  const size_t length = printable ? head.print_length : head.substitute_length;
  if (length == 0 || start + length > got) return PathError("readlink", path, EINVAL);
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf.data() + start, length);
  if (!printable && target.starts_with(L"\\??\\")) target.erase(0, 4);
  std::string out;
  if (!internal_windows::Narrow(target, out)) return PathError("readlink", path, EILSEQ);
  return Slashed(std::move(out));
}

Result<void> Symlink(std::string_view target, std::string_view new_path) {
  std::wstring t, n;
  if (!WidePath(target, t)) return LinkError("symlink", target, new_path, UnspellableErrno(target));
  if (!WidePath(new_path, n)) {
    return LinkError("symlink", target, new_path, UnspellableErrno(new_path));
  }
  for (wchar_t& c : t) {
    if (c == L'/') c = L'\\';
  }
  // symlink(2) never replaces anything.
  if (Lstat(new_path)) return LinkError("symlink", target, new_path, EEXIST);
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // A link to a directory must say so; the target is looked up from the
  // link's own directory.
  Result<FileInfo> info = IsAbs(target) ? Stat(target) : Stat(Join(Dir(new_path), target));
  if (info && info->is_dir) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(n.c_str(), t.c_str(), flags)) {
    return LinkError("symlink", target, new_path, LastErrno());
  }
  // Some implementations report success without making the link; saying so
  // is better than a link that silently is not there.
  if (Result<FileInfo> made = Lstat(new_path); !made || !made->is_symlink) {
    return LinkError("symlink", target, new_path, EOPNOTSUPP);
  }
  return Ok();
}

Result<void> Chdir(std::string_view dir) {
  std::wstring wide;
  if (!WidePath(dir, wide)) return PathError("chdir", dir, UnspellableErrno(dir));
  if (!SetCurrentDirectoryW(wide.c_str())) {
    return PathError("chdir", dir, internal_windows::PathErrno(wide, GetLastError()));
  }
  return Ok();
}

Result<std::string> Getwd() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return SyscallError("getwd", LastErrno());
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n);
  }
  std::string out;
  if (!internal_windows::Narrow(buf, out)) return SyscallError("getwd", EILSEQ);
  return Slashed(std::move(out));
}

std::string TempDir() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  const DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
  std::string out;
  if (n == 0 || n > buf.size()) return "C:/Windows/Temp";
  buf.resize(n);
  while (buf.size() > 3 && (buf.back() == L'\\' || buf.back() == L'/')) buf.pop_back();
  if (!internal_windows::Narrow(buf, out)) return "C:/Windows/Temp";
  return Slashed(std::move(out));
}

#endif  // _WIN32

}  // namespace tevu::base::fs
