// Errors from the operating system, worded the way stored messages and
// operators see them: "open /no/such: no such file or directory" — the
// operation, the path and the lower-case reason for the errno.
//
//   Result<File> f = File::Open(path, OpenFlag::kRead);
//   if (!f && Is(f.error(), ErrNotExist())) { ... }
//   if (const ErrnoPayload* e = As<ErrnoPayload>(f.error())) { ... e->errnum ... }
//
// A path error is built in two layers: the outer error carries the operation
// and path (PathErrorPayload) and wraps the errno error, whose message is the
// reason alone, which carries ErrnoPayload and wraps ErrNotExist(), ErrExist()
// or ErrPermission() where the errno means one of them.
#ifndef TEVU_INTERNAL_BASE_FS_ERRORS_H_
#define TEVU_INTERNAL_BASE_FS_ERRORS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace tevu::base::fs {

// "file does not exist": wrapped by ENOENT errors.
const Error& ErrNotExist();
// "file already exists": wrapped by EEXIST and ENOTEMPTY errors.
const Error& ErrExist();
// "permission denied": wrapped by EACCES and EPERM errors.
const Error& ErrPermission();
// "file already closed": the cause of an operation on a closed File.
const Error& ErrClosed();

// The errno of a failed system call.
struct ErrnoPayload : ErrorPayload {
  explicit ErrnoPayload(int e) : errnum(e) {}
  int errnum;
};

// The operation and path of a path error.
struct PathErrorPayload : ErrorPayload {
  PathErrorPayload(std::string o, std::string p) : op(std::move(o)), path(std::move(p)) {}
  std::string op;
  std::string path;
};

// The lower-case reason for `errnum` as Linux names it ("no such file or
// directory", "permission denied", ...); "errno N" for a number without one.
// On Windows `errnum` is the C runtime's value for the same condition, and
// the text is the same.
std::string ErrnoText(int errnum);

// An error whose message is ErrnoText(errnum), carrying ErrnoPayload.
Error ErrnoError(int errnum);

// "op path: reason" for a failed system call.
Error PathError(std::string_view op, std::string_view path, int errnum);

// "op path: cause" for a failure that is not an errno (ErrClosed(), ...);
// wraps `cause`.
Error PathError(std::string_view op, std::string_view path, const Error& cause);

// "op old new: reason", for the calls that take two paths (rename, symlink).
Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                int errnum);

// "call: reason", for a failed call that names no path (getwd).
Error SyscallError(std::string_view call, int errnum);

#ifdef _WIN32
// The errno value that means what the Win32 error `code` means (ENOENT for
// ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND, EEXIST for
// ERROR_FILE_EXISTS, ...), so that a failure reads and matches the same on
// both systems; EIO for a code without a counterpart.
int ErrnoOfWin32(uint32_t code);
#endif

}  // namespace tevu::base::fs

#endif  // TEVU_INTERNAL_BASE_FS_ERRORS_H_
