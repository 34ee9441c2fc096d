// Pieces shared by this package's sources, and by base/fs's Windows layer:
// errno texts, and on Windows the conversions between UTF-8 and the wide
// strings of the system calls and from system error codes to errno values
// and texts.
#ifndef TEVU_INTERNAL_BASE_SYS_INTERNAL_H_
#define TEVU_INTERNAL_BASE_SYS_INTERNAL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace tevu::base::sys::internal {

// The lower-case reason for an errno value ("no such file or directory").
std::string ErrnoReason(int errnum);

#ifdef _WIN32

// Strict conversions: invalid UTF-8 (or an unpaired surrogate) fails
// instead of becoming U+FFFD, so that a path is never silently changed.
bool Widen(std::string_view utf8, std::wstring& out);
bool Narrow(std::wstring_view wide, std::string& out);

// The errno value that means what the Win32 error `code` means; EIO for one
// without a counterpart.
int ErrnoOf(uint32_t code);

// The system's English text for a Win32 or Winsock error code, lower-cased
// at its first letter and without the closing full stop ("the system cannot
// find the file specified"); "winapi error N" when the system has none.
std::string SystemMessage(uint32_t code);

#endif  // _WIN32

}  // namespace tevu::base::sys::internal

#endif  // TEVU_INTERNAL_BASE_SYS_INTERNAL_H_
