/*
 * Turns system error codes into lower-case reasons and, on Windows, converts strings between UTF-8
 * and UTF-16. SystemMessage relies on Narrow for its text and falls back to the bare code when no
 * usable text results.
 */
#include "internal/base/sys/internal.h"

#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tevu::base::sys::internal {

std::string ErrnoReason(int errnum) {
  char buf[256] = {};
#ifdef _WIN32
  std::string s =
      strerror_s(buf, sizeof buf, errnum) == 0 ? buf : "errno " + std::to_string(errnum);
#else
  // The GNU strerror_r returns the text, which need not be in `buf`.
  std::string s = strerror_r(errnum, buf, sizeof buf);
#endif
  // Only an ASCII capital is changed, by arithmetic and not tolower, so the result does not depend
  // on the locale.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

#ifdef _WIN32

// Asks for the length first, then converts into a string of that size. On failure `out` may be
// empty or partly filled, so use it only after true.
bool Widen(std::string_view utf8, std::wstring& out) {
  out.clear();
  // The system call rejects a length of zero, so empty input is answered here as a success.
  if (utf8.empty()) return true;
  // The system call takes its length as an int; a longer text would not survive the cast below.
  if (utf8.size() > 0x7fffffff) return false;
  const int len = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), len, out.data(), n) == n;
}

// Mirrors Widen, with the same two calls and the same limits, counting wide units on input and
// bytes on output.
bool Narrow(std::wstring_view wide, std::string& out) {
  out.clear();
  if (wide.empty()) return true;
  if (wide.size() > 0x7fffffff) return false;
  const int len = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), len, nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(), len, out.data(), n,
                             nullptr, nullptr) == n;
}

// Several codes share one errno value, so the mapping cannot be reversed: a sharing violation and
// a denied access both become EACCES.
int ErrnoOf(uint32_t code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return EINVAL;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

std::string SystemMessage(uint32_t code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the cast
  // pointer, hence the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
  // arguments are passed for them.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    std::wstring_view w(buf, n);
    // System messages usually end in a full stop and a line break, so "Access is denied.\r\n" is
    // cut to "Access is denied" before its first letter is lowered.
    while (!w.empty() &&
           (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.')) {
      w.remove_suffix(1);
    }
    if (!Narrow(w, text)) text.clear();
  }
  if (buf != nullptr) LocalFree(buf);
  if (text.empty()) return "winapi error " + std::to_string(code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

#endif  // _WIN32

}  // namespace tevu::base::sys::internal
