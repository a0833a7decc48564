#include "local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

extern char** environ;

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid(other.pid), stdoutFD(other.stdoutFD) {
  other.pid = -1;
  other.stdoutFD = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    ChildProcess gone(std::move(*this));
    pid = other.pid;
    stdoutFD = other.stdoutFD;
    other.pid = -1;
    other.stdoutFD = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  if (stdoutFD >= 0) close(stdoutFD);
}

ChildProcess startProcess(const std::vector<std::string>& argv) {
  ChildProcess child;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return child;
  }
  child.pid = pid;
  child.stdoutFD = fds[0];
  return child;
}

std::string readLineAfter(ChildProcess& child, std::string_view prefix,
                          std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0) return "";
    pollfd p{child.stdoutFD, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    if (read(child.stdoutFD, &c, 1) != 1) return "";
    if (c != '\n') {
      line += c;
    } else if (line.starts_with(prefix)) {
      return line.substr(prefix.size());
    } else {
      line.clear();
    }
  }
}

bool waitForListener(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int pickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/tarnwick-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

bool makeTestCA(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> argv{
      TARNWICK_SOURCE_DIR "/tests/servers/make-test-ca", dir};
  argv.insert(argv.end(), names.begin(), names.end());
  ChildProcess child = startProcess(argv);
  if (child.pid < 0) return false;
  int status = 0;
  pid_t pid = child.pid;
  child.pid = -1;  // reaped here
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

TestStoreServer::TestStoreServer() {
  if (dir.path.empty() || !makeTestCA(dir.path, {"127.0.0.1", "localhost"})) {
    return;
  }
  std::filesystem::create_directory(root());
  process = startProcess({"/usr/bin/python3",
                          TARNWICK_SOURCE_DIR "/tests/servers/store_server.py",
                          "--cert", dir.path + "/server.pem", "--key",
                          dir.path + "/server.key", "--root", root()});
  if (process.pid < 0) return;
  std::string text = readLineAfter(process, "port ", std::chrono::seconds(20));
  port = std::atoi(text.c_str());
}
