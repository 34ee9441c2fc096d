#include "internal/base/sys/path.h"

#include <cerrno>

#include "internal/base/sys/internal.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#else
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace tevu::base::sys {

#ifdef _WIN32

namespace {

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring WithoutLongPrefix(std::wstring p) {
  if (p.starts_with(L"\\\\?\\UNC\\")) return L"\\" + p.substr(7);
  if (p.starts_with(L"\\\\?\\")) return p.substr(4);
  return p;
}

}  // namespace

int RealPath(const std::string& path, std::string& out) {
  std::wstring wide;
  if (path.empty() || !internal::Widen(path, wide)) return path.empty() ? ENOENT : EINVAL;
  // Backup semantics let a directory be opened; no access right is asked
  // for, so a file that refuses reading still resolves.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return internal::ErrnoOf(GetLastError());
  std::wstring final_path(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= final_path.size()) {
    final_path.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  const DWORD err = n == 0 ? GetLastError() : ERROR_SUCCESS;
  CloseHandle(h);
  if (n == 0 || n >= final_path.size()) return n == 0 ? internal::ErrnoOf(err) : EIO;
  final_path.resize(n);
  std::string narrow;
  if (!internal::Narrow(WithoutLongPrefix(final_path), narrow)) return EINVAL;
  out = std::move(narrow);
  return 0;
}

std::string ExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return "";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return "";
    buf.resize(buf.size() * 2);
  }
  std::string out;
  if (!internal::Narrow(WithoutLongPrefix(buf), out)) return "";
  return out;
}

Result<std::vector<std::string>> ProgramArguments(int argc, char** argv) {
  (void)argc;
  (void)argv;
  int n = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) {
    return Error::New("read the command line: " + internal::SystemMessage(GetLastError()));
  }
  std::vector<std::string> out;
  bool ok = true;
  for (int i = 0; i < n && ok; ++i) {
    std::string arg;
    ok = internal::Narrow(wide[i], arg);
    out.push_back(std::move(arg));
  }
  LocalFree(wide);
  if (!ok) {
    return Error::New("argument " + std::to_string(out.size() - 1) + " is not valid Unicode");
  }
  return out;
}

void UseBinaryStandardStreams() {
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

#else

int RealPath(const std::string& path, std::string& out) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return errno;
  out = buf;
  return 0;
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

Result<std::vector<std::string>> ProgramArguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + (argc > 0 ? argc : 0));
}

void UseBinaryStandardStreams() {}

#endif

}  // namespace tevu::base::sys
