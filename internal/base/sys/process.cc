#include "internal/base/sys/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string_view>
#include <vector>

#include "internal/base/sys/internal.h"
#include "internal/base/text/format.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/resource.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace tevu::base::sys {
namespace {

using text::Errorf;
using Clock = std::chrono::steady_clock;

// The most one Read returns.
constexpr size_t kReadChunk = 64 * 1024;

// The reason `args` and `env` cannot be handed to a program, or "".
std::string_view BadStart(std::span<const std::string> args, std::span<const std::string> env) {
  if (args.empty()) return "no arguments";
  for (const std::string& a : args) {
    if (a.find('\0') != std::string::npos) return "an argument holds a NUL byte";
  }
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == 0 || eq == std::string::npos || e.find('\0') != std::string::npos) {
      return "an environment entry is not NAME=value";
    }
  }
  return "";
}

// The name part of a "NAME=value" entry.
template <typename Char>
std::basic_string_view<Char> EnvName(std::basic_string_view<Char> entry) {
  // A leading '=' is part of the name (Windows keeps "=C:=C:\\dir" entries).
  const size_t eq = entry.find('=', 1);
  return entry.substr(0, eq == entry.npos ? entry.size() : eq);
}

// Milliseconds from now until `deadline`, rounded up and at most `cap`;
// `never` for the deadline that never comes.
long long MillisUntil(Clock::time_point deadline, long long cap, long long never) {
  if (deadline == Clock::time_point::max()) return never;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return std::clamp<long long>(left.count(), 0, cap);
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

// The status a program ended by Kill exits with, as shells report a
// program ended by SIGKILL.
constexpr UINT kKilledExitCode = 137;

// A handle on the NUL device that child processes may inherit.
HANDLE OpenNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                     nullptr);
}

void CloseValid(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

bool SameNameIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The caller's environment with `extra` set over it, as the block of
// NUL-terminated wide entries CreateProcessW takes.
bool EnvironmentBlock(std::span<const std::string> extra, std::wstring& block) {
  std::vector<std::wstring> set;
  for (const std::string& e : extra) {
    std::wstring w;
    if (!internal::Widen(e, w)) return false;
    set.push_back(std::move(w));
  }
  block.clear();
  wchar_t* own = GetEnvironmentStringsW();
  for (const wchar_t* p = own; p != nullptr && *p != L'\0';) {
    const std::wstring_view entry(p);
    p += entry.size() + 1;
    const bool replaced = std::any_of(set.begin(), set.end(), [&](const std::wstring& w) {
      return SameNameIgnoringCase(EnvName<wchar_t>(w), EnvName(entry));
    });
    if (replaced) continue;
    block.append(entry);
    block += L'\0';
  }
  if (own != nullptr) FreeEnvironmentStringsW(own);
  for (const std::wstring& w : set) {
    block += w;
    block += L'\0';
  }
  block += L'\0';
  return true;
}

}  // namespace

// The read end of the output is a named pipe opened for overlapped reads, so
// that a read can wait with a deadline; the write end the child inherits is
// an ordinary synchronous handle. A read that times out stays pending and the
// next Read takes its result, so no byte is ever lost to a cancelled read.
struct Child::State {
  std::string program;
  HANDLE process = nullptr;
  HANDLE out = nullptr;
  OVERLAPPED ov{};
  bool pending = false;
  bool ended = false;
  bool kill_landed = false;
  bool waited = false;
  ChildExit exit;
  std::vector<char> buf = std::vector<char>(kReadChunk);

  ~State() {
    if (pending) {
      DWORD got = 0;
      CancelIoEx(out, &ov);
      GetOverlappedResult(out, &ov, &got, TRUE);
    }
    CloseValid(out);
    CloseValid(ov.hEvent);
    CloseValid(process);
  }
};

Result<Child> Child::Start(const std::string& program, std::span<const std::string> args,
                           const ChildOptions& options) {
  auto fail = [&](std::string_view reason) { return Errorf("start %s: %s", program, reason); };
  if (std::string_view bad = BadStart(args, options.env); !bad.empty()) return fail(bad);
  Result<std::string> line = WindowsCommandLine(args);
  if (!line) return fail(line.error().Message());
  std::wstring wide_program, wide_line, env_block;
  if (!internal::Widen(program, wide_program) || !internal::Widen(*line, wide_line) ||
      !EnvironmentBlock(options.env, env_block)) {
    return fail("not valid UTF-8");
  }

  auto state = std::make_unique<State>();
  state->program = program;
  static std::atomic<unsigned> serial{0};
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\tevu-child-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
      std::to_wstring(serial++) + L"-" + std::to_wstring(GetTickCount64());
  state->out = CreateNamedPipeW(
      pipe_name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
      kReadChunk, 0, nullptr);
  if (state->out == INVALID_HANDLE_VALUE) {
    state->out = nullptr;
    return fail(internal::SystemMessage(GetLastError()));
  }
  state->ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (state->ov.hEvent == nullptr) return fail(internal::SystemMessage(GetLastError()));

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE write_end =
      CreateFileW(pipe_name.c_str(), GENERIC_WRITE, 0, &sa, OPEN_EXISTING, 0, nullptr);
  HANDLE nul_in = OpenNul(GENERIC_READ);
  HANDLE err = nullptr;
  HANDLE own_err = GetStdHandle(STD_ERROR_HANDLE);
  if (options.discard_stderr || own_err == nullptr || own_err == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own_err, GetCurrentProcess(), &err, 0, TRUE,
                       DUPLICATE_SAME_ACCESS)) {
    err = OpenNul(GENERIC_WRITE);
  }
  auto close_ends = [&] {
    for (HANDLE* h : {&write_end, &nul_in, &err}) CloseValid(*h);
  };
  if (write_end == INVALID_HANDLE_VALUE || nul_in == INVALID_HANDLE_VALUE ||
      err == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    close_ends();
    return fail(internal::SystemMessage(code));
  }

  // Only the three standard handles are inherited, whatever else the
  // process has open.
  HANDLE inherited[] = {nul_in, write_end, err};
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<unsigned char> attr_buf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size) ||
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    const DWORD code = GetLastError();
    close_ends();
    return fail(internal::SystemMessage(code));
  }
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = nul_in;
  si.StartupInfo.hStdOutput = write_end;
  si.StartupInfo.hStdError = err;
  si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  const BOOL started =
      CreateProcessW(wide_program.c_str(), wide_line.data(), nullptr, nullptr, TRUE,
                     EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT,
                     env_block.data(), nullptr, &si.StartupInfo, &pi);
  const DWORD start_err = started ? ERROR_SUCCESS : GetLastError();
  DeleteProcThreadAttributeList(attrs);
  // The child holds its own copies; the read end sees the end of the output
  // once the child's copy of the write end is closed.
  close_ends();
  if (!started) return fail(internal::SystemMessage(start_err));
  CloseHandle(pi.hThread);
  state->process = pi.hProcess;
  return Child(std::move(state));
}

Result<std::string> Child::Read(Clock::time_point deadline) {
  State& s = *state_;
  auto fail = [&](DWORD code) {
    return Errorf("read the output of %s: %s", s.program, internal::SystemMessage(code));
  };
  while (!s.ended) {
    if (!s.pending) {
      HANDLE event = s.ov.hEvent;
      s.ov = OVERLAPPED{};
      s.ov.hEvent = event;
      ResetEvent(event);
      if (!ReadFile(s.out, s.buf.data(), static_cast<DWORD>(s.buf.size()), nullptr, &s.ov)) {
        const DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE) {
          s.ended = true;
          break;
        }
        if (code != ERROR_IO_PENDING) return fail(code);
      }
      s.pending = true;
    }
    const DWORD ms = static_cast<DWORD>(MillisUntil(deadline, INFINITE - 1, INFINITE));
    const DWORD waited = WaitForSingleObject(s.ov.hEvent, ms);
    if (waited == WAIT_TIMEOUT) {
      if (Clock::now() >= deadline) return std::string();
      continue;
    }
    if (waited != WAIT_OBJECT_0) return fail(GetLastError());
    DWORD got = 0;
    const BOOL done = GetOverlappedResult(s.out, &s.ov, &got, FALSE);
    s.pending = false;
    if (!done) {
      const DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE) {
        s.ended = true;
        break;
      }
      return fail(code);
    }
    if (got > 0) return std::string(s.buf.data(), got);
  }
  return std::string();
}

Result<void> Child::Kill() {
  State& s = *state_;
  if (s.waited) return {};
  if (TerminateProcess(s.process, kKilledExitCode)) {
    s.kill_landed = true;
    return {};
  }
  const DWORD code = GetLastError();
  // Refused for a process that has already ended.
  if (WaitForSingleObject(s.process, 0) == WAIT_OBJECT_0) return {};
  return Errorf("kill %s: %s", s.program, internal::SystemMessage(code));
}

Result<ChildExit> Child::Wait() {
  State& s = *state_;
  if (s.waited) return s.exit;
  if (WaitForSingleObject(s.process, INFINITE) != WAIT_OBJECT_0) {
    return Errorf("wait for %s: %s", s.program, internal::SystemMessage(GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(s.process, &code)) {
    return Errorf("wait for %s: %s", s.program, internal::SystemMessage(GetLastError()));
  }
  s.exit.killed = s.kill_landed && code == kKilledExitCode;
  s.exit.exit_code = s.exit.killed ? -1 : static_cast<int>(code);
  s.waited = true;
  return s.exit;
}

#else

struct Child::State {
  std::string program;
  pid_t pid = -1;
  int out = -1;
  bool ended = false;
  bool waited = false;
  ChildExit exit;

  ~State() {
    if (out >= 0) ::close(out);
  }
};

Result<Child> Child::Start(const std::string& program, std::span<const std::string> args,
                           const ChildOptions& options) {
  auto fail = [&](std::string_view reason) { return Errorf("start %s: %s", program, reason); };
  if (std::string_view bad = BadStart(args, options.env); !bad.empty()) return fail(bad);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(options.env.begin(), options.env.end(), [&](const auto& s) {
      return EnvName<char>(s) == EnvName(entry);
    });
    if (!replaced) envp.push_back(*e);
  }
  for (const std::string& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(internal::ErrnoReason(errno));
  auto state = std::make_unique<State>();
  state->program = program;
  state->out = pipe_fds[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (options.discard_stderr) {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  const int spawned =
      posix_spawn(&state->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copy; the read end sees the end of the output
  // once that copy is closed.
  close(pipe_fds[1]);
  if (spawned != 0) {
    state->waited = true;  // nothing to reap
    return fail(internal::ErrnoReason(spawned));
  }
  return Child(std::move(state));
}

Result<std::string> Child::Read(Clock::time_point deadline) {
  State& s = *state_;
  auto fail = [&](int err) {
    return Errorf("read the output of %s: %s", s.program, internal::ErrnoReason(err));
  };
  while (!s.ended) {
    pollfd p{.fd = s.out, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&p, 1, static_cast<int>(MillisUntil(deadline, INT_MAX, -1)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (ready == 0) {
      if (Clock::now() >= deadline) return std::string();
      continue;
    }
    std::string got(kReadChunk, '\0');
    const ssize_t n = ::read(s.out, got.data(), got.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) {
      s.ended = true;
      break;
    }
    got.resize(static_cast<size_t>(n));
    return got;
  }
  return std::string();
}

Result<void> Child::Kill() {
  State& s = *state_;
  if (s.waited) return {};
  // An ended child that is not yet reaped still takes the signal.
  if (::kill(s.pid, SIGKILL) != 0) {
    return Errorf("kill %s: %s", s.program, internal::ErrnoReason(errno));
  }
  return {};
}

Result<ChildExit> Child::Wait() {
  State& s = *state_;
  if (s.waited) return s.exit;
  int status = 0;
  pid_t waited = 0;
  while ((waited = waitpid(s.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != s.pid) return Errorf("wait for %s: %s", s.program, internal::ErrnoReason(errno));
  if (WIFEXITED(status)) s.exit.exit_code = WEXITSTATUS(status);
  s.exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  s.waited = true;
  return s.exit;
}

#endif

Child::Child(std::unique_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    Release();
    state_ = std::move(other.state_);
  }
  return *this;
}
Child::~Child() { Release(); }

void Child::Release() {
  if (state_ != nullptr && !state_->waited) {
    (void)Kill();
    (void)Wait();
  }
  state_.reset();
}

bool Child::OutputEnded() const { return state_->ended; }

Result<Captured> RunCapture(const std::string& program, std::span<const std::string> args,
                            size_t max_out) {
  Result<Child> child = Child::Start(program, args, {.discard_stderr = true});
  if (!child) return child.error();
  Captured c;
  // Read to the end, so that the program never blocks on a full pipe.
  while (!child->OutputEnded()) {
    Result<std::string> got = child->Read(Clock::time_point::max());
    if (!got) return got.error();
    c.out.append(*got, 0, std::min(got->size(), max_out - c.out.size()));
  }
  Result<ChildExit> ended = child->Wait();
  if (!ended) return ended.error();
  c.exit_code = ended->exit_code;
  return c;
}

int64_t ProcessId() {
#ifdef _WIN32
  return static_cast<int64_t>(GetCurrentProcessId());
#else
  return static_cast<int64_t>(getpid());
#endif
}

#ifdef __linux__

Result<void> LimitAddressSpace(uint64_t headroom) {
  // The first field of statm is the size of every mapping, in pages: what
  // the limit counts. A sanitizer's reserved shadow is part of it, so the
  // limit is taken from there rather than from zero.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) {
    return text::Errorf("limit address space: read /proc/self/statm: %s",
                        internal::ErrnoReason(errno));
  }
  unsigned long long pages = 0;
  const int read = std::fscanf(statm, "%llu", &pages);
  std::fclose(statm);
  if (read != 1) return Error::New("limit address space: /proc/self/statm holds no size");
  const long page = sysconf(_SC_PAGESIZE);
  rlimit lim{};
  if (getrlimit(RLIMIT_AS, &lim) != 0) {
    return text::Errorf("limit address space: %s", internal::ErrnoReason(errno));
  }
  rlim_t want = static_cast<rlim_t>(pages) * static_cast<rlim_t>(page) + headroom;
  if (lim.rlim_max != RLIM_INFINITY && want > lim.rlim_max) want = lim.rlim_max;
  lim.rlim_cur = want;
  if (setrlimit(RLIMIT_AS, &lim) != 0) {
    return text::Errorf("limit address space: %s", internal::ErrnoReason(errno));
  }
  return {};
}

#else

Result<void> LimitAddressSpace(uint64_t) {
  return Error::New("limit address space: not supported on this system");
}

#endif

}  // namespace tevu::base::sys
