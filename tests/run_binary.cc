#include "tests/run_binary.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/base/fs/fs.h"

namespace tevu::testing {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

std::string TevuctlPath() { return TEVUCTL_BINARY; }

Outcome RunBinary(const std::string& program, const std::vector<std::string>& args,
                  const RunOptions& options) {
  base::Result<std::string> dir = base::fs::MkdirTemp("", "tevu-e2e-*");
  if (!dir) std::abort();
  std::string in_path = *dir + "/stdin", out_path = *dir + "/stdout", err_path = *dir + "/stderr";
  std::ofstream(in_path, std::ios::binary) << options.stdin_text;
  std::string real_out = options.stdout_path.empty() ? out_path : options.stdout_path;

  pid_t pid = fork();
  if (pid == 0) {
    int in = open(in_path.c_str(), O_RDONLY);
    int out = open(real_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    if (options.address_space_limit != 0) {
      struct rlimit lim = {options.address_space_limit, options.address_space_limit};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(127);
    }
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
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
  Outcome outcome;
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    outcome.max_rss_kb = usage.ru_maxrss;
  }
  if (options.stdout_path.empty()) outcome.out = Slurp(out_path);
  outcome.err = Slurp(err_path);
  (void)base::fs::RemoveAll(*dir);
  return outcome;
}

}  // namespace tevu::testing
