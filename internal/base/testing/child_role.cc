#include "internal/base/testing/child_role.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "internal/base/fs/fs.h"
#include "internal/base/sys/path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include <cerrno>
#endif

namespace tevu::base::testing {
namespace {

std::map<std::string, ChildRole, std::less<>>& Roles() {
  static auto* roles = new std::map<std::string, ChildRole, std::less<>>();
  return *roles;
}

}  // namespace

bool RegisterChildRole(const char* name, ChildRole role) {
  if (!Roles().emplace(name, role).second) {
    std::fprintf(stderr, "child role %s is registered twice\n", name);
    std::abort();
  }
  return true;
}

Result<sys::Child> StartChildRole(std::string_view name, const std::vector<std::string>& args) {
  const std::string self = sys::ExecutablePath();
  if (self.empty()) return Error::New("child role: the test program's own path is unknown");
  std::vector<std::string> argv = {self};
  argv.insert(argv.end(), args.begin(), args.end());
  return StartChild(self, argv,
                    {.env = {std::string(kChildRoleVariable) + "=" + std::string(name)}});
}

Result<sys::Child> StartChild(const std::string& program, std::span<const std::string> argv,
                              const sys::ChildOptions& options) {
  // A start can fail for want of what a crowded machine is short of for a
  // moment (Wine's process creation answers "internal error" then). No such
  // child ran, so starting it again, after a pause, asks the same.
  Result<sys::Child> child = sys::Child::Start(program, argv, options);
  for (int attempt = 1; !child && attempt < kStartAttempts; ++attempt) {
    std::fprintf(stderr, "%s; starting it again\n", child.error().Message().c_str());
    PauseBeforeAnotherStart(attempt);
    child = sys::Child::Start(program, argv, options);
  }
  return child;
}

void PauseBeforeAnotherStart(int attempt) {
  std::this_thread::sleep_for(std::chrono::milliseconds(100) * attempt);
}

namespace {

// RunChildRoleOnce's answer for a child that did not begin its role in time.
constexpr int kHungInItsStart = -3;

int RunChildRoleOnce(std::string_view name, const std::vector<std::string>& args,
                     std::chrono::milliseconds start_patience) {
  Result<sys::Child> child = StartChildRole(name, args);
  if (!child) {
    std::fprintf(stderr, "child role %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                 child.error().Message().c_str());
    return -2;
  }
  const auto started = std::chrono::steady_clock::now();
  const auto patience = started + std::chrono::minutes(5);
  // What it writes first is kRoleBegins; all it writes is dropped.
  bool began = false;
  while (!child->OutputEnded()) {
    const auto deadline = began ? patience : std::min(patience, started + start_patience);
    if (std::chrono::steady_clock::now() >= deadline) break;
    Result<std::string> got = child->Read(deadline);
    if (!got) break;
    began = began || !got->empty();
  }
  if (!child->OutputEnded()) {
    std::fprintf(stderr, "child role %.*s: %s, killed\n", static_cast<int>(name.size()),
                 name.data(), began ? "hung" : "hung before its role began");
    (void)child->Kill();
    (void)child->Wait();
    return began ? -2 : kHungInItsStart;
  }
  Result<sys::ChildExit> ended = child->Wait();
  if (!ended) {
    std::fprintf(stderr, "child role %.*s: %s\n", static_cast<int>(name.size()), name.data(),
                 ended.error().Message().c_str());
    return -2;
  }
  return ended->exit_code;
}

}  // namespace

bool EndedBeforeItsRole(int exit_code) {
#ifdef _WIN32
  // The loader's answer when a system library the program links fails to
  // initialise, before the program's own code runs.
  return exit_code == static_cast<int>(0xC0000142);
#else
  (void)exit_code;
  return false;
#endif
}

int RunChildRole(std::string_view name, const std::vector<std::string>& args,
                 std::chrono::milliseconds start_patience) {
  int code = RunChildRoleOnce(name, args, start_patience);
  // Such a child never began its role, so starting it again asks the same.
  for (int attempt = 1;
       (EndedBeforeItsRole(code) || code == kHungInItsStart) && attempt < kStartAttempts;
       ++attempt) {
    if (code != kHungInItsStart) {
      std::fprintf(stderr, "child role %.*s: its libraries failed to initialise; started again\n",
                   static_cast<int>(name.size()), name.data());
    }
    code = RunChildRoleOnce(name, args, start_patience);
  }
  return code == kHungInItsStart ? -2 : code;
}

void ReportProgress(std::string_view line) {
  std::string l(line);
  l += '\n';
  if (l.size() >= kMaxReport) std::_Exit(kReportFailed);
#ifdef _WIN32
  DWORD wrote = 0;
  if (!::WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), l.data(), static_cast<DWORD>(l.size()), &wrote,
                   nullptr) ||
      wrote != l.size()) {
    std::_Exit(kReportFailed);
  }
#else
  ssize_t n;
  do {
    n = ::write(STDOUT_FILENO, l.data(), l.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(l.size())) std::_Exit(kReportFailed);
#endif
}

void WaitToBeKilled() {
  for (;;) {
#ifdef _WIN32
    Sleep(INFINITE);
#else
    ::pause();
#endif
  }
}

std::optional<int> RunChildRoleIfAsked(int argc, char** argv) {
  const char* name = std::getenv(kChildRoleVariable);
  if (name == nullptr || *name == '\0') return std::nullopt;
  auto it = Roles().find(std::string_view(name));
  if (it == Roles().end()) {
    std::fprintf(stderr, "this test program has no child role %s\n", name);
    return kNoSuchRole;
  }
  // On Windows argv went through the ANSI code page: the arguments are read
  // from the wide command line instead, exactly as the parent gave them.
  Result<std::vector<std::string>> args = sys::ProgramArguments(argc, argv);
  if (!args) {
    std::fprintf(stderr, "child role %s: %s\n", name, args.error().Message().c_str());
    return kNoSuchRole;
  }
  args->erase(args->begin());
  if (const char* hang = std::getenv(kHangOnceVariable); hang != nullptr && *hang != '\0') {
    if (!fs::Stat(hang)) {
      if (Result<void> w = fs::WriteFile(hang, "", 0600); !w) {
        std::fprintf(stderr, "child role %s: %s\n", name, w.error().Message().c_str());
        std::abort();
      }
      WaitToBeKilled();
    }
  }
  ReportProgress(kRoleBegins);
  return it->second(*args);
}

}  // namespace tevu::base::testing
