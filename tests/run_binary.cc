#include "tests/run_binary.h"

#ifdef _WIN32
#include <windows.h>
// <psapi.h> needs what <windows.h> declares first.
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/fs/fs.h"
#include "internal/base/sys/process.h"
#include "internal/base/testing/child_role.h"

namespace tevu::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

#ifdef _WIN32

std::wstring Wide(const std::string& s) {
  if (s.empty()) return L"";
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// A handle on `path` that the child inherits.
HANDLE Inheritable(const std::string& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(Wide(path).c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Starts `program` with its standard handles on the three files, the
// environment exactly `options.env` and, when asked, a job that bounds the
// memory it may commit; waits for it and fills in how it ended. Answers
// whether it started.
bool Start(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options, const std::string& in_path, const std::string& out_path,
           const std::string& err_path, Outcome& outcome) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  base::Result<std::string> line = base::sys::WindowsCommandLine(argv);
  if (!line) return false;
  std::wstring wide_line = Wide(*line);
  std::wstring env;
  for (const auto& [k, v] : options.env) env += Wide(k + "=" + v) + L'\0';
  env += L'\0';
  HANDLE in = Inheritable(in_path, false);
  HANDLE out = Inheritable(out_path, true);
  HANDLE err = Inheritable(err_path, true);
  HANDLE job = nullptr;
  if (options.address_space_limit != 0) {
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    limit.ProcessMemoryLimit = static_cast<SIZE_T>(options.address_space_limit);
    if (job != nullptr) {
      SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
    }
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = options.close_stdout ? nullptr : out;
  si.hStdError = options.close_stderr ? nullptr : err;
  PROCESS_INFORMATION pi{};
  const bool files =
      in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE;
  const bool started =
      files &&
      CreateProcessW(Wide(program).c_str(), wide_line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED, env.data(), nullptr, &si, &pi);
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (started) {
    // In the job before its first instruction, so the bound holds from the start.
    if (job != nullptr) AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) outcome.exit_code = static_cast<int>(code);
    PROCESS_MEMORY_COUNTERS mem{};
    if (GetProcessMemoryInfo(pi.hProcess, &mem, sizeof mem)) {
      outcome.max_rss_kb = static_cast<long>(mem.PeakWorkingSetSize / 1024);
    }
    CloseHandle(pi.hProcess);
  }
  if (job != nullptr) CloseHandle(job);
  return started;
}

#else

// Starts `program` with its standard streams on the three files and the
// environment exactly `options.env`, under the address-space bound when
// asked (set in the child between fork and exec, the only place a bound on
// another program can be set before it runs); waits for it and fills in how
// it ended. Answers whether it started.
bool Start(const std::string& program, const std::vector<std::string>& args,
           const RunOptions& options, const std::string& in_path, const std::string& out_path,
           const std::string& err_path, Outcome& outcome) {
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    if (options.address_space_limit != 0) {
      struct rlimit lim = {options.address_space_limit, options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.close_stdout) close(1);
    if (options.close_stderr) close(2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.max_rss_kb = usage.ru_maxrss;
  }
  return pid > 0;
}

#endif

}  // namespace

std::string TevuctlPath() { return TEVUCTL_BINARY; }

Outcome RunBinary(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options) {
  base::Result<std::string> dir = base::fs::MkdirTemp("", "tevu-e2e-*");
  if (!dir) std::abort();
  std::string in_path = *dir + "/stdin", out_path = *dir + "/stdout", err_path = *dir + "/stderr";
  std::ofstream(in_path, std::ios::binary) << options.stdin_text;
  std::string real_out = options.stdout_path.empty() ? out_path : options.stdout_path;

  // A start that fails, or a child that ends before its own code ran, on a
  // crowded machine is tried again, as a test's child roles are.
  Outcome outcome;
  for (int attempt = 1;; ++attempt) {
    outcome = Outcome{};
    const bool started = Start(program, args, options, in_path, real_out, err_path, outcome);
    if (started && !base::testing::EndedBeforeItsRole(outcome.exit_code)) break;
    if (attempt >= base::testing::kStartAttempts) break;
    std::fprintf(stderr, "RunBinary: %s %s; starting it again\n", program.c_str(),
                 started ? "ended before it began" : "could not be started");
    base::testing::PauseBeforeAnotherStart(attempt);
  }
  if (options.stdout_path.empty()) outcome.out = Slurp(out_path);
  outcome.err = Slurp(err_path);
  (void)base::fs::RemoveAll(*dir);
  return outcome;
}

}  // namespace tevu::testing
