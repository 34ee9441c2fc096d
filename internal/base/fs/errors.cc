/*
 * Turns errno values and Win32 error codes into Error chains that can be printed and also matched
 * by meaning. ErrnoError builds the core: its message comes from ErrnoText, its payload keeps the
 * number, and it may wrap one of the shared sentinel errors. PathError, LinkError and SyscallError
 * put the operation and paths in front of that core's message and wrap it, so matching still
 * reaches the sentinel. On Windows, ErrnoOfWin32 is the step before these, giving the errno value
 * they take. Nothing here reads errno itself: the number arrives as an argument, so a caller has
 * to capture it before another call overwrites it.
 */
#include "internal/base/fs/errors.h"

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/fs/message_path.h"
#include "internal/base/sys/internal.h"
#include "internal/base/text/terminal.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tevu::base::fs {
namespace {

// The Linux errno names, lower case, indexed by number. Gaps (41, 58) have no
// name. Written out rather than taken from strerror so that the text does not
// depend on the C library or the locale.
constexpr std::array<std::string_view, 134> kErrnoTexts = {
    "",
    "operation not permitted",                            // EPERM
    "no such file or directory",                          // ENOENT
    "no such process",                                    // ESRCH
    "interrupted system call",                            // EINTR
    "input/output error",                                 // EIO
    "no such device or address",                          // ENXIO
    "argument list too long",                             // E2BIG
    "exec format error",                                  // ENOEXEC
    "bad file descriptor",                                // EBADF
    "no child processes",                                 // ECHILD
    "resource temporarily unavailable",                   // EAGAIN
    "cannot allocate memory",                             // ENOMEM
    "permission denied",                                  // EACCES
    "bad address",                                        // EFAULT
    "block device required",                              // ENOTBLK
    "device or resource busy",                            // EBUSY
    "file exists",                                        // EEXIST
    "invalid cross-device link",                          // EXDEV
    "no such device",                                     // ENODEV
    "not a directory",                                    // ENOTDIR
    "is a directory",                                     // EISDIR
    "invalid argument",                                   // EINVAL
    "too many open files in system",                      // ENFILE
    "too many open files",                                // EMFILE
    "inappropriate ioctl for device",                     // ENOTTY
    "text file busy",                                     // ETXTBSY
    "file too large",                                     // EFBIG
    "no space left on device",                            // ENOSPC
    "illegal seek",                                       // ESPIPE
    "read-only file system",                              // EROFS
    "too many links",                                     // EMLINK
    "broken pipe",                                        // EPIPE
    "numerical argument out of domain",                   // EDOM
    "numerical result out of range",                      // ERANGE
    "resource deadlock avoided",                          // EDEADLK
    "file name too long",                                 // ENAMETOOLONG
    "no locks available",                                 // ENOLCK
    "function not implemented",                           // ENOSYS
    "directory not empty",                                // ENOTEMPTY
    "too many levels of symbolic links",                  // ELOOP
    "",                                                   // 41
    "no message of desired type",                         // ENOMSG
    "identifier removed",                                 // EIDRM
    "channel number out of range",                        // ECHRNG
    "level 2 not synchronized",                           // EL2NSYNC
    "level 3 halted",                                     // EL3HLT
    "level 3 reset",                                      // EL3RST
    "link number out of range",                           // ELNRNG
    "protocol driver not attached",                       // EUNATCH
    "no CSI structure available",                         // ENOCSI
    "level 2 halted",                                     // EL2HLT
    "invalid exchange",                                   // EBADE
    "invalid request descriptor",                         // EBADR
    "exchange full",                                      // EXFULL
    "no anode",                                           // ENOANO
    "invalid request code",                               // EBADRQC
    "invalid slot",                                       // EBADSLT
    "",                                                   // 58
    "bad font file format",                               // EBFONT
    "device not a stream",                                // ENOSTR
    "no data available",                                  // ENODATA
    "timer expired",                                      // ETIME
    "out of streams resources",                           // ENOSR
    "machine is not on the network",                      // ENONET
    "package not installed",                              // ENOPKG
    "object is remote",                                   // EREMOTE
    "link has been severed",                              // ENOLINK
    "advertise error",                                    // EADV
    "srmount error",                                      // ESRMNT
    "communication error on send",                        // ECOMM
    "protocol error",                                     // EPROTO
    "multihop attempted",                                 // EMULTIHOP
    "RFS specific error",                                 // EDOTDOT
    "bad message",                                        // EBADMSG
    "value too large for defined data type",              // EOVERFLOW
    "name not unique on network",                         // ENOTUNIQ
    "file descriptor in bad state",                       // EBADFD
    "remote address changed",                             // EREMCHG
    "can not access a needed shared library",             // ELIBACC
    "accessing a corrupted shared library",               // ELIBBAD
    ".lib section in a.out corrupted",                    // ELIBSCN
    "attempting to link in too many shared libraries",    // ELIBMAX
    "cannot exec a shared library directly",              // ELIBEXEC
    "invalid or incomplete multibyte or wide character",  // EILSEQ
    "interrupted system call should be restarted",        // ERESTART
    "streams pipe error",                                 // ESTRPIPE
    "too many users",                                     // EUSERS
    "socket operation on non-socket",                     // ENOTSOCK
    "destination address required",                       // EDESTADDRREQ
    "message too long",                                   // EMSGSIZE
    "protocol wrong type for socket",                     // EPROTOTYPE
    "protocol not available",                             // ENOPROTOOPT
    "protocol not supported",                             // EPROTONOSUPPORT
    "socket type not supported",                          // ESOCKTNOSUPPORT
    "operation not supported",                            // EOPNOTSUPP
    "protocol family not supported",                      // EPFNOSUPPORT
    "address family not supported by protocol",           // EAFNOSUPPORT
    "address already in use",                             // EADDRINUSE
    "cannot assign requested address",                    // EADDRNOTAVAIL
    "network is down",                                    // ENETDOWN
    "network is unreachable",                             // ENETUNREACH
    "network dropped connection on reset",                // ENETRESET
    "software caused connection abort",                   // ECONNABORTED
    "connection reset by peer",                           // ECONNRESET
    "no buffer space available",                          // ENOBUFS
    "transport endpoint is already connected",            // EISCONN
    "transport endpoint is not connected",                // ENOTCONN
    "cannot send after transport endpoint shutdown",      // ESHUTDOWN
    "too many references: cannot splice",                 // ETOOMANYREFS
    "connection timed out",                               // ETIMEDOUT
    "connection refused",                                 // ECONNREFUSED
    "host is down",                                       // EHOSTDOWN
    "no route to host",                                   // EHOSTUNREACH
    "operation already in progress",                      // EALREADY
    "operation now in progress",                          // EINPROGRESS
    "stale NFS file handle",                              // ESTALE
    "structure needs cleaning",                           // EUCLEAN
    "not a XENIX named type file",                        // ENOTNAM
    "no XENIX semaphores available",                      // ENAVAIL
    "is a named type file",                               // EISNAM
    "remote I/O error",                                   // EREMOTEIO
    "disk quota exceeded",                                // EDQUOT
    "no medium found",                                    // ENOMEDIUM
    "wrong medium type",                                  // EMEDIUMTYPE
    "operation canceled",                                 // ECANCELED
    "required key not available",                         // ENOKEY
    "key has expired",                                    // EKEYEXPIRED
    "key has been revoked",                               // EKEYREVOKED
    "key was rejected by service",                        // EKEYREJECTED
    "owner died",                                         // EOWNERDEAD
    "state not recoverable",                              // ENOTRECOVERABLE
    "operation not possible due to RF-kill",              // ERFKILL
    "memory page has hardware error",                     // EHWPOISON
};

#ifdef _WIN32

// The Linux number of the C runtime's errno value. The Microsoft runtime,
// which MinGW follows, numbers errno values as Linux does up to ERANGE and
// differently above; the texts above are indexed by the Linux numbers.
int LinuxNumber(int errnum) {
  // Skipping this translation would pick a wrong table entry. ENOTEMPTY, for example, is 41 in the
  // Microsoft runtime, which is a nameless gap in the table, while its text sits at 39. The cases
  // use the macro names for the incoming value and plain Linux numbers for the result, because the
  // macros here expand to the runtime's own numbers.
  switch (errnum) {
    case EDEADLK:
      return 35;
    case ENAMETOOLONG:
      return 36;
    case ENOLCK:
      return 37;
    case ENOSYS:
      return 38;
    case ENOTEMPTY:
      return 39;
    case EILSEQ:
      return 84;
    case EADDRINUSE:
      return 98;
    case EADDRNOTAVAIL:
      return 99;
    case EAFNOSUPPORT:
      return 97;
    case EALREADY:
      return 114;
    case EBADMSG:
      return 74;
    case ECANCELED:
      return 125;
    case ECONNABORTED:
      return 103;
    case ECONNREFUSED:
      return 111;
    case ECONNRESET:
      return 104;
    case EDESTADDRREQ:
      return 89;
    case EHOSTUNREACH:
      return 113;
    case EIDRM:
      return 43;
    case EINPROGRESS:
      return 115;
    case EISCONN:
      return 106;
    case ELOOP:
      return 40;
    case EMSGSIZE:
      return 90;
    case ENETDOWN:
      return 100;
    case ENETRESET:
      return 102;
    case ENETUNREACH:
      return 101;
    case ENOBUFS:
      return 105;
    case ENODATA:
      return 61;
    case ENOLINK:
      return 67;
    case ENOMSG:
      return 42;
    case ENOPROTOOPT:
      return 92;
    case ENOSR:
      return 63;
    case ENOSTR:
      return 60;
    case ENOTCONN:
      return 107;
    case ENOTRECOVERABLE:
      return 131;
    case ENOTSOCK:
      return 88;
    // ENOTSUP and EOPNOTSUPP are two different values in this runtime, so both need a case. Linux
    // gives them one number, 95, and there the pair would not compile as duplicate labels; this
    // function exists only under _WIN32.
    case ENOTSUP:
      return 95;
    case EOPNOTSUPP:
      return 95;
    case EOVERFLOW:
      return 75;
    case EOWNERDEAD:
      return 130;
    case EPROTO:
      return 71;
    case EPROTONOSUPPORT:
      return 93;
    case EPROTOTYPE:
      return 91;
    case ETIME:
      return 62;
    case ETIMEDOUT:
      return 110;
    case ETXTBSY:
      return 26;
    // The runtime numbers EWOULDBLOCK apart from EAGAIN, whereas Linux uses 11 for both. EAGAIN is
    // already 11 here and passes through the default branch, so the two end with the same text.
    case EWOULDBLOCK:
      return 11;
    // Zero and negative values also pass the upper bound and come back unchanged, so a caller has
    // to treat every result of zero or less as "no name", not just -1.
    default:
      // 35 and 26 are unused by the runtime; everything else up to ERANGE
      // means the same on both.
      return errnum <= ERANGE && errnum != 26 ? errnum : -1;
  }
}

#endif  // _WIN32

}  // namespace

// Built on the first call and then shared, with initialization that C++ makes thread-safe; being
// local to the function, it is also ready for code that runs during static initialization. Callers
// match it with Is rather than by text: an ENOENT error reads "no such file or directory" and
// never shows this sentinel's own message.
const Error& ErrNotExist() {
  static const Error e = Error::New("file does not exist");
  return e;
}

// Stands for two conditions, EEXIST and ENOTEMPTY. Code that must tell an existing file from a
// non-empty directory has to look at ErrnoPayload::errnum instead.
const Error& ErrExist() {
  static const Error e = Error::New("file already exists");
  return e;
}

// The text equals the one for EACCES, but an EPERM error wraps this sentinel too and reads
// "operation not permitted", so comparing messages would miss half of the matches.
const Error& ErrPermission() {
  static const Error e = Error::New("permission denied");
  return e;
}

// No errno leads here: ErrnoError does not wrap it, not even for EBADF. It enters a chain when
// passed as the cause to PathError, and such a chain then has no ErrnoPayload to find.
const Error& ErrClosed() {
  static const Error e = Error::New("file already closed");
  return e;
}

// Gives a non-empty text for any int. A number without a name keeps its value in the text, in the
// caller's own numbering, so on Windows the fallback shows the runtime's number and not a Linux
// one.
std::string ErrnoText(int errnum) {
#ifdef _WIN32
  // The check for a positive result turns away both the -1 for unknown numbers and 0, whose table
  // entry is empty. The index stays in range because LinuxNumber returns at most 131 and the table
  // ends at 133.
  if (const int linux_number = LinuxNumber(errnum); linux_number > 0) {
    return std::string(kErrnoTexts[static_cast<size_t>(linux_number)]);
  }
  return "errno " + std::to_string(errnum);
#endif
  // The order matters: the range tests come before the table is indexed. With 134 entries the last
  // valid number is 133, so 134 falls through to "errno 134". The empty() test catches 0 and the
  // gaps 41 and 58, which would otherwise give an error with a blank reason.
  if (errnum >= 0 && static_cast<size_t>(errnum) < kErrnoTexts.size() &&
      !kErrnoTexts[errnum].empty()) {
    return std::string(kErrnoTexts[errnum]);
  }
  return "errno " + std::to_string(errnum);
}

// The cases compare against the platform's own errno macros, so `errnum` must be the C runtime's
// value and not a Linux number or a raw Win32 code. The payload stores it untranslated for the
// same reason: callers compare it with those macros.
Error ErrnoError(int errnum) {
  std::vector<Error> wrapped;
  switch (errnum) {
    case ENOENT:
      wrapped.push_back(ErrNotExist());
      break;
    // A directory that still has entries counts as "exists", so removing or replacing one that is
    // not empty matches ErrExist(), while the message still says "directory not empty".
    case EEXIST:
    case ENOTEMPTY:
      wrapped.push_back(ErrExist());
      break;
    case EACCES:
    case EPERM:
      wrapped.push_back(ErrPermission());
      break;
    // Any other errno, EISDIR or EIO for instance, wraps nothing. It is still identified by its
    // text and its payload, but matches none of the sentinels.
    default:
      break;
  }
  return Error::Typed(ErrnoText(errnum), ErrnoPayload(errnum), std::move(wrapped));
}

// Wraps the errno error as the cause, so the result has both payloads in its chain:
// PathErrorPayload outside, ErrnoPayload inside.
Error PathError(std::string_view op, std::string_view path, int errnum) {
  return PathError(op, path, ErrnoError(errnum));
}

// Prepares a path for display, keeping a long one from swamping the message. A path of exactly
// kMessagePathBytes is shown whole; one byte more and it is cut and marked with dots.
std::string MessagePath(std::string_view path) {
  if (path.size() <= kMessagePathBytes) return text::TerminalText(path);
  // The cut is made on the raw path before TerminalText runs, so the limit counts path bytes and
  // not characters of output, and the dots come on top of it. A multibyte character may be split
  // at the boundary.
  return text::TerminalText(path.substr(0, kMessagePathBytes)) + "...";
}

// The message holds the display form of the path, possibly shortened, while the payload keeps the
// path exactly as given. Code that needs to act on the path must take it from PathErrorPayload and
// not parse it out of the message.
Error PathError(std::string_view op, std::string_view path, const Error& cause) {
  std::string message(op);
  message.append(" ").append(MessagePath(path)).append(": ").append(cause.Message());
  return Error::Typed(std::move(message), PathErrorPayload(std::string(op), std::string(path)),
                      {cause});
}

// Attaches no PathErrorPayload, since that has room for one path; both paths appear in the message
// alone. The errno is still found through the wrapped cause. With "rename", "a", "b" and EXDEV the
// message is "rename a b: invalid cross-device link".
Error LinkError(std::string_view op, std::string_view old_path, std::string_view new_path,
                int errnum) {
  Error cause = ErrnoError(errnum);
  std::string message;
  message.append(op).append(" ").append(MessagePath(old_path)).append(" ");
  message.append(MessagePath(new_path)).append(": ");
  message.append(cause.Message());
  return Error::Wrap(std::move(message), {cause});
}

// The errno error is built first because its message supplies the reason and it is then wrapped
// whole, which keeps its payload and sentinel reachable: "getwd" with ENOENT reads "getwd: no such
// file or directory" and matches ErrNotExist().
Error SyscallError(std::string_view call, int errnum) {
  Error cause = ErrnoError(errnum);
  std::string message(call);
  message.append(": ").append(cause.Message());
  return Error::Wrap(std::move(message), {cause});
}

}  // namespace tevu::base::fs

#ifdef _WIN32

namespace tevu::base::fs {

// The codes the system layer maps alike are left to it; these are the ones
// only file operations meet, or that a file operation reads more closely.
int ErrnoOfWin32(uint32_t code) {
  // The choice of errno also decides which sentinel matches once the value reaches ErrnoError, so
  // changing a case here can change how callers branch and not just the wording.
  switch (code) {
    // Windows keeps a deleted file's name until its last handle closes. Reporting ENOENT makes
    // such a file look already gone, as it would after an unlink on Linux.
    case ERROR_DELETE_PENDING:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    // EACCES here and EPERM for the missing privilege below give different texts, yet both match
    // ErrPermission().
    case ERROR_INVALID_OWNER:
      return EACCES;
    case ERROR_PRIVILEGE_NOT_HELD:
      return EPERM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_FUNCTION:
      return EINVAL;
    // ERROR_NO_DATA is what a write gets when the pipe is being closed at the other end, so it
    // joins the broken pipe under EPIPE.
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_SEEK_ON_DEVICE:
      return ESPIPE;
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_NOT_SUPPORTED:
      return EOPNOTSUPP;
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    // Codes such as ERROR_FILE_NOT_FOUND have no case above and get their errno from the system
    // layer.
    default:
      return sys::internal::ErrnoOf(code);
  }
}

}  // namespace tevu::base::fs

#endif  // _WIN32
