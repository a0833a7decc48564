/*
 * Runs a program as a child process with an environment the test chooses and captures both output
 * streams, and adds helpers for log text, files, environment variables and byte strings.
 * runProcess connects the child's stdout and stderr to two pipes, reads both until each ends or
 * the deadline passes, then reaps the child. ScopedEnv saves each variable's old value before
 * changing it and restores it on destruction through the same setOrUnset helper.
 */
#include "test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         std::chrono::milliseconds limit) {
  ProcessResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;

  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    // dup2 leaves the close-on-exec flag off the copies on descriptors 1 and 2, so only they
    // survive execve while the original pipe ends close.
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    // execve takes args[0] as a path, with no PATH search; when it fails the child exits with 127.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // Without closing the parent's write ends, read would never return 0 and the loop would run
  // until the deadline.
  close(out[1]);
  close(err[1]);

  auto deadline = std::chrono::steady_clock::now() + limit;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.stdoutText, &result.stderrText};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

std::string stripLogPrefixes(const std::string& log) {
  // Plain ^ matches only at the start of the text, so the newline alternative catches later lines,
  // and $1 puts that newline back.
  static const std::regex prefix(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(log, prefix, "$1");
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::string& path, std::string_view body) {
  std::ofstream(path, std::ios::binary) << body;
}

namespace {

void setOrUnset(const std::string& name,
                const std::optional<std::string>& value) {
  if (value) {
    setenv(name.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name.c_str());
  }
}

}  // namespace

ScopedEnv::ScopedEnv(const Vars& vars) {
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name,
                        old ? std::optional<std::string>(old) : std::nullopt);
    setOrUnset(name, value);
  }
}

ScopedEnv::~ScopedEnv() {
  // In reverse, so that a name given twice ends with its first old value.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    setOrUnset(it->first, it->second);
  }
}

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string_view() : std::string_view(it->second);
  };
}
