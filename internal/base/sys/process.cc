#include "internal/base/sys/process.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "internal/base/sys/internal.h"
#include "internal/base/text/format.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tevu::base::sys {
namespace {

using text::Errorf;

// Appends what is read from `read_some` until it reports the end: up to
// `max_out` bytes kept, the rest read and dropped.
template <typename ReadSome>
std::string ReadBounded(ReadSome read_some, size_t max_out) {
  std::string out;
  char buf[4096];
  for (;;) {
    const long n = read_some(buf, sizeof buf);
    if (n <= 0) break;
    const size_t room = max_out - out.size();
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  return out;
}

}  // namespace

Result<std::string> WindowsCommandLine(std::span<const std::string> args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (i > 0) line += ' ';
    if (i == 0) {
      if (a.find('"') != std::string::npos) {
        return Errorf("program name %q holds a double quote", a);
      }
      const bool blank = a.empty() || a.find_first_of(" \t") != std::string::npos;
      line += blank ? "\"" + a + "\"" : a;
      continue;
    }
    if (!a.empty() && a.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += a;
      continue;
    }
    line += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

#ifdef _WIN32

namespace {

// A handle on the NUL device that child processes may inherit.
HANDLE OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

}  // namespace

Result<Captured> RunCapture(const std::string& program, std::span<const std::string> args,
                            size_t max_out) {
  auto fail = [&](std::string_view reason) { return Errorf("start %s: %s", program, reason); };
  if (args.empty()) return fail("no arguments");
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return fail("an argument holds a NUL byte");
  }
  Result<std::string> line = WindowsCommandLine(args);
  if (!line) return fail(line.error().Message());
  std::wstring wide_program, wide_line;
  if (!internal::Widen(program, wide_program) || !internal::Widen(*line, wide_line)) {
    return fail("not valid UTF-8");
  }

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &sa, 0)) {
    return fail(internal::SystemMessage(GetLastError()));
  }
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  HANDLE nul_in = OpenNul(GENERIC_READ);
  HANDLE nul_err = OpenNul(GENERIC_WRITE);
  auto close_all = [&] {
    for (HANDLE h : {read_end, write_end, nul_in, nul_err}) {
      if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
  };
  if (nul_in == INVALID_HANDLE_VALUE || nul_err == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    close_all();
    return fail(internal::SystemMessage(err));
  }

  // Only the three standard handles are inherited, whatever else the
  // process has open.
  HANDLE inherited[] = {nul_in, write_end, nul_err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    const DWORD err = GetLastError();
    close_all();
    return fail(internal::SystemMessage(err));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul_in;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = nul_err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(wide_program.c_str(), wide_line.data(), nullptr, nullptr,
                                      TRUE, EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW,
                                      nullptr, nullptr, &si.StartupInfo, &pi);
  const DWORD start_err = started ? ERROR_SUCCESS : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // The child holds its own copies; the read end sees the end of the output
  // once the child's copy of the write end is closed.
  CloseHandle(write_end);
  write_end = nullptr;
  CloseHandle(nul_in);
  nul_in = nullptr;
  CloseHandle(nul_err);
  nul_err = nullptr;
  if (!started) {
    close_all();
    return fail(internal::SystemMessage(start_err));
  }
  CloseHandle(pi.hThread);
  Captured c;
  c.out = ReadBounded(
      [&](char* buf, size_t n) -> long {
        DWORD got = 0;
        if (!ReadFile(read_end, buf, static_cast<DWORD>(n), &got, nullptr)) return -1;
        return static_cast<long>(got);
      },
      max_out);
  close_all();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  c.exit_code = GetExitCodeProcess(pi.hProcess, &code) ? static_cast<int>(code) : -1;
  CloseHandle(pi.hProcess);
  return c;
}

#else

Result<Captured> RunCapture(const std::string& program, std::span<const std::string> args,
                            size_t max_out) {
  auto fail = [&](std::string_view reason) { return Errorf("start %s: %s", program, reason); };
  if (args.empty()) return fail("no arguments");
  std::vector<char*> argv;
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return fail("an argument holds a NUL byte");
    argv.push_back(const_cast<char*>(a.c_str()));
  }
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(internal::ErrnoReason(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return fail(internal::ErrnoReason(spawned));
  }
  Captured c;
  c.out = ReadBounded(
      [&](char* buf, size_t n) -> long {
        for (;;) {
          const ssize_t got = read(pipe_fds[0], buf, n);
          if (got < 0 && errno == EINTR) continue;
          return static_cast<long>(got);
        }
      },
      max_out);
  close(pipe_fds[0]);
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  c.exit_code = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return c;
}

#endif

}  // namespace tevu::base::sys
