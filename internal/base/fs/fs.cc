#include "internal/base/fs/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <random>
#include <utility>

#include "internal/base/fs/errors.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/internal_stat.h"

namespace tevu::base::fs {

namespace internal_stat {

std::string BaseName(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name.size() > 1) {
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  }
  return std::string(name);
}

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

}  // namespace internal_stat

namespace {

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

std::string RandomDigits() {
  thread_local std::mt19937 engine{std::random_device{}()};
  return std::to_string(static_cast<uint32_t>(engine()));
}

}  // namespace

bool SameFile(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

Result<std::string> ReadFile(std::string_view path) {
  Result<File> f = File::Open(path, O_RDONLY);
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
  Result<File> f = File::Open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (!f) return std::move(f).error();
  Result<void> w = f->WriteAll(data);
  Result<void> c = f->Close();
  if (!w) return w;
  return c;
}

Result<FileInfo> Stat(std::string_view path) { return StatWith("stat", path, true); }

Result<FileInfo> Lstat(std::string_view path) { return StatWith("lstat", path, false); }

Result<void> Mkdir(std::string_view path, uint32_t mode) {
  const std::string p(path);
  if (RetryEINTR([&] { return ::mkdir(p.c_str(), static_cast<mode_t>(mode & 07777)); }) != 0) {
    return PathError("mkdir", path, errno);
  }
  return Ok();
}

Result<void> MkdirAll(std::string_view path, uint32_t mode) {
  if (Result<FileInfo> info = Stat(path)) {
    if (info->is_dir) return Ok();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Make the parent first: the element before the last, trailing slashes
  // ignored.
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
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
  const std::string o(old_path), n(new_path);
  if (RetryEINTR([&] { return ::rename(o.c_str(), n.c_str()); }) != 0) {
    return LinkError("rename", old_path, new_path, errno);
  }
  return Ok();
}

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

Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern) {
  std::string base_dir = dir.empty() ? TempDir() : std::string(dir);
  if (pattern.find('/') != std::string_view::npos) {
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
  if (full_prefix.empty() || full_prefix.back() != '/') full_prefix += '/';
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

}  // namespace tevu::base::fs
