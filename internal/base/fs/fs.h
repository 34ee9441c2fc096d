// The file system calls the rest of the code uses, on paths, with errors in
// the "op path: reason" form of errors.h. Interrupted calls are retried.
// Nothing here is durable: WriteFile does not flush; durable writes go
// through fsutil.
//
//   Result<std::string> data = ReadFile(path);
//   if (!data && Is(data.error(), ErrNotExist())) { ... }
//   Result<void> w = WriteFile(Join(dir, "a.json"), text, 0644);
#ifndef TEVU_INTERNAL_BASE_FS_FS_H_
#define TEVU_INTERNAL_BASE_FS_FS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/base/fs/errors.h"
#include "internal/base/fs/path.h"
#include "internal/base/time/time.h"

namespace tevu::base::fs {

// What stat reports about a file.
struct FileInfo {
  std::string name;         // the last element of the path given
  int64_t size = 0;         // bytes, for a regular file
  uint32_t mode = 0;        // permission bits (0777 part)
  bool is_dir = false;      // a directory
  bool is_regular = false;  // a regular file
  bool is_symlink = false;  // a symbolic link (only from Lstat)
  Time mod_time;            // last modification, UTC
  uint32_t raw_mode = 0;    // st_mode as the system gives it
  uint64_t device = 0;      // st_dev
  uint64_t inode = 0;       // st_ino
};

// Whether both describe the same file (device and inode).
bool SameFile(const FileInfo& a, const FileInfo& b);

// One entry of a directory listing.
struct DirEntry {
  std::string name;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
};

// The whole content of a file. Errors: "open PATH: ...", "read PATH: ..."
// (a directory reads as "read PATH: is a directory").
[[nodiscard]] Result<std::string> ReadFile(std::string_view path);

// Creates or truncates `path` (permission bits `mode` for a new file, less
// the umask) and writes `data`. Not durable. Errors: "open PATH: ...",
// "write PATH: ...", "close PATH: ...".
[[nodiscard]] Result<void> WriteFile(std::string_view path, std::string_view data,
                                     uint32_t mode = 0644);

// Facts about the file `path` names, following symbolic links ("stat PATH: ...").
[[nodiscard]] Result<FileInfo> Stat(std::string_view path);
// The same without following a final symbolic link ("lstat PATH: ...").
[[nodiscard]] Result<FileInfo> Lstat(std::string_view path);

// Creates one directory with permission bits `mode` less the umask
// ("mkdir PATH: ...").
[[nodiscard]] Result<void> Mkdir(std::string_view path, uint32_t mode = 0755);

// Creates `path` and any missing parents. An existing directory is success;
// an existing non-directory fails with "mkdir PATH: not a directory".
[[nodiscard]] Result<void> MkdirAll(std::string_view path, uint32_t mode = 0755);

// Removes a file or an empty directory ("remove PATH: ...").
[[nodiscard]] Result<void> Remove(std::string_view path);

// Removes `path` and everything below it, not following symbolic links. A
// missing path is success. A path ending in "." is refused
// ("RemoveAll PATH: invalid argument").
[[nodiscard]] Result<void> RemoveAll(std::string_view path);

// Renames, replacing an existing file at `new_path` ("rename OLD NEW: ...").
// An existing directory at `new_path` is refused with "file exists".
[[nodiscard]] Result<void> Rename(std::string_view old_path, std::string_view new_path);

// Rename for an `old_path` that names a regular file: the entry at
// `new_path` is not looked at first, since a file is never renamed over a
// directory (the platform refuses it). Errors as Rename's, except that a
// directory in the way reads as the platform's own refusal.
[[nodiscard]] Result<void> RenameFile(std::string_view old_path, std::string_view new_path);

// Sets the permission bits ("chmod PATH: ...").
[[nodiscard]] Result<void> Chmod(std::string_view path, uint32_t mode);

// The entries of a directory, "." and ".." left out, sorted by name. Errors:
// "open PATH: ...", "readdirent PATH: ..." (e.g. not a directory).
[[nodiscard]] Result<std::vector<DirEntry>> ReadDir(std::string_view path);

// The target of a symbolic link ("readlink PATH: ...").
[[nodiscard]] Result<std::string> ReadLink(std::string_view path);

// Creates `new_path` as a symbolic link to `target` ("symlink TARGET NEW: ...").
[[nodiscard]] Result<void> Symlink(std::string_view target, std::string_view new_path);

// Creates a new directory (mode 0700) in `dir` (TempDir() when empty) named
// `pattern` with its last '*' replaced by a random number (appended when there
// is no '*'), and returns its path. A pattern with a slash is refused
// ("mkdirtemp PATTERN: pattern contains path separator").
[[nodiscard]] Result<std::string> MkdirTemp(std::string_view dir, std::string_view pattern);

// The working directory: $PWD when it names the same directory, else the
// system's answer ("getwd: ...").
[[nodiscard]] Result<std::string> Getwd();

// Makes `dir` the process's working directory ("chdir DIR: ..."). The
// process has one: a caller that moves it runs nothing beside it that
// resolves a relative path.
[[nodiscard]] Result<void> Chdir(std::string_view dir);

// The directory for temporary files: $TMPDIR, or "/tmp" when it is empty.
// On Windows the system's own (%TMP%, else %TEMP%, else the profile's), with
// forward slashes.
std::string TempDir();

}  // namespace tevu::base::fs

#endif  // TEVU_INTERNAL_BASE_FS_FS_H_
