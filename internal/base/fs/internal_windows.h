// Windows pieces shared by file.cc and fs.cc: paths as the wide strings of
// the system calls, the facts about an open handle, and the access lists
// that stand for permission bits.
//
// Permission bits on Windows. A file or directory created with a mode that
// has no group or other bit (0600, 0700) gets a protected access list of
// its own: full access for the current user, who is made its owner, and for
// SYSTEM, the account the system's own services run as (as root is on
// Linux); nobody else. A directory passes that list on to what is created
// in it, because Windows does not check the directories on the way to a
// file. Other modes keep the access list the file inherits. Stat reads the
// mode back from the access list: the owner's bits from what the owner is
// granted, and the group and other bits, both, from what is granted to
// anyone else but SYSTEM, so a file that another account can read shows
// 0044 and fails every "no group or other access" check. Regular files show
// no execute bits (Windows knows a program by its name) and a read-only
// file no write bits. Chmod replaces the access list with one built from
// the mode the same way: the owner, SYSTEM, the file's group for the group
// bits and Everyone for the other bits.
#ifndef TEVU_INTERNAL_BASE_FS_INTERNAL_WINDOWS_H_
#define TEVU_INTERNAL_BASE_FS_INTERNAL_WINDOWS_H_

#ifdef _WIN32

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fs/fs.h"

namespace tevu::base::fs::internal_windows {

// The sharing every handle of ours allows, so that no open of ours keeps
// another from reading, writing, renaming or removing the file, as on Linux.
inline constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// `path` as the wide string the system calls take. False for a path Windows
// cannot spell: an empty one, invalid UTF-8 or a NUL byte.
bool WidePath(std::string_view path, std::wstring& out);

// `wide` as UTF-8; false for an unpaired surrogate.
bool Narrow(std::wstring_view wide, std::string& out);

// ErrnoOfWin32(GetLastError()).
int LastErrno();

// The errno for a call on the path `wide` that failed with `code`. As on
// Linux, a missing entry below something that is not a directory is "not a
// directory" (Windows says only that the path was not found).
int PathErrno(const std::wstring& wide, DWORD code);

// Whether the open handle is a symbolic link or a junction: a reparse point
// that names another path (other reparse points, such as files kept in the
// cloud, are ordinary files).
bool IsLink(HANDLE h);

// Whether the open handle is a directory.
bool IsDirectory(HANDLE h);

// Facts about the open handle `h`; `name` is the path it was opened with,
// `as_link` says the handle is the entry itself (opened with
// FILE_FLAG_OPEN_REPARSE_POINT), so that a link reports as one. Returns 0 or
// an errno value.
int StatHandle(HANDLE h, std::string_view name, bool as_link, FileInfo& out);

// The security attributes that create a file or directory with `mode`:
// an owner-only access list when `mode` has no group or other bit, none
// (the inherited default) otherwise.
class CreateSecurity {
 public:
  // Builds the access list; returns 0 or an errno value.
  int Init(uint32_t mode, bool directory);
  // What CreateFileW or CreateDirectoryW takes; nullptr for the default.
  SECURITY_ATTRIBUTES* get() { return owner_only_ ? &attributes_ : nullptr; }

 private:
  bool owner_only_ = false;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// The access SetMode needs on a handle.
inline constexpr DWORD kSetModeAccess = READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES;

// Sets the access list of the open file or directory `h` (opened with
// kSetModeAccess) from `mode`, as described above. Returns 0 or an errno
// value.
int SetMode(HANDLE h, uint32_t mode);

}  // namespace tevu::base::fs::internal_windows

#endif  // _WIN32

#endif  // TEVU_INTERNAL_BASE_FS_INTERNAL_WINDOWS_H_
