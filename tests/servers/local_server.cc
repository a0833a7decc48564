/*
 * Starts and stops the helper processes the tests talk to. Each helper runs through ChildProcess,
 * which forks one program with its standard input and output on pipes and ends and reaps it in the
 * destructor. Servers that pick their own port print it on a line of output, and readLineAfter
 * pulls the number out. Proxies get a port from pickFreePort, a config written into their own
 * temporary directory, and a waitForListener check recorded in `ready`. HttpsProxy stacks a TLS
 * listener, using a test certificate from makeTestCA, in front of an inner Tinyproxy.
 */
#include "local_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test_util.h"

// Both pipes are close-on-exec, so only the ends dup2 copies onto the child's descriptors 0 and 1
// survive exec. On any failure `pid_` stays -1 and running() is false.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool quiet) {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  // The argument vector is built before fork, so the child only duplicates descriptors and execs.
  // execv does not search PATH, so argv[0] must be a path.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    if (quiet) {
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, STDERR_FILENO);
    }
    execv(args[0], args.data());
    // If exec fails, the child leaves with status 127 without running the parent's exit handlers.
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return;
  }
  in_ = in[1];
  out_ = out[0];
  pid_ = pid;
}

// Closing standard input first lets a child that reads it see end of input. After SIGTERM it gets
// 200 checks 10 ms apart, about 2 s, before SIGKILL. A `pid_` of zero or below means never started
// or already reaped.
ChildProcess::~ChildProcess() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

// A line already buffered comes back without waiting. Otherwise it waits for the time left, and a
// timeout or an interrupted poll just loops so the deadline is checked again. End of output or a
// read error gives false, and bytes after the returned line stay in `pending_`.
bool ChildProcess::readLine(std::string* line,
                            std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      *line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR)) return false;
    if (n > 0) pending_.append(buf, static_cast<size_t>(n));
  }
}

// Skips output lines until one starts with `prefix` and returns what follows it: with prefix "port
// ", the line "port 4431" gives "4431". Timeout or end of output gives "".
std::string ChildProcess::readLineAfter(std::string_view prefix,
                                        std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readLine(&line, left)) return "";
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
}

// Loops over partial writes and retries after EINTR. Any other failure drops the rest without
// reporting it.
void ChildProcess::writeLine(std::string_view line) {
  std::string data(line);
  data += '\n';
  size_t done = 0;
  while (in_ >= 0 && done < data.size()) {
    ssize_t n = write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Blocks until the child exits, and is true only for a normal exit with status 0. `pid_` is
// cleared first so the destructor neither signals nor waits for it again.
bool ChildProcess::waitSuccess() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t pid = pid_;
  pid_ = -1;  // reaped here
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Binding port 0 lets the kernel choose a port, and getsockname reads back which. The socket is
// closed before returning, so another process may take the port first. Returns 0 when binding
// fails.
uint16_t pickFreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Each attempt uses a fresh socket, with 10 ms between attempts until the deadline.
bool waitForListener(uint16_t port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Uses TMPDIR when it is set and non-empty, otherwise /tmp. mkdtemp replaces the XXXXXX in place,
// and `path` stays empty when it fails.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/tarnwick-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

// Runs the certificate script on `dir` with the names the certificate should carry. Success means
// the script exited with status 0. Its server.pem and server.key are then read from `dir`.
bool makeTestCA(const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::string> argv{
      TARNWICK_SOURCE_DIR "/tests/servers/make-test-ca", dir};
  argv.insert(argv.end(), names.begin(), names.end());
  ChildProcess child(argv);
  return child.waitSuccess();
}

TestStoreServer::TestStoreServer() {
  if (dir.path.empty() || !makeTestCA(dir.path, {"127.0.0.1", "localhost"})) {
    return;
  }
  std::filesystem::create_directory(root());
  process = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/python3", TARNWICK_SOURCE_DIR "/tests/servers/store_server.py",
      "--cert", dir.path + "/server.pem", "--key", dir.path + "/server.key",
      "--root", root()});
  // from_chars leaves `port` as it was when the text is empty or not a number.
  std::string text = process->readLineAfter("port ");
  std::from_chars(text.data(), text.data() + text.size(), port);
}

GatewayPeer::GatewayPeer()
    : process({"/usr/bin/python3",
               TARNWICK_SOURCE_DIR "/tests/servers/gateway_peer.py"}) {
  // `port` stays 0 when no "listening " line arrives in time.
  std::string text = process.readLineAfter("listening ");
  std::from_chars(text.data(), text.data() + text.size(), port);
}

Tinyproxy::Tinyproxy(uint16_t connectPort, const std::string& user,
                     const std::string& password)
    : port(pickFreePort()) {
  const std::string config = dir.path + "/tinyproxy.conf";
  std::ofstream out(config);
  // ConnectPort limits tunnels to `connectPort`. The log level records each connection so that
  // tunnels() can count them.
  out << "Port " << port << "\nListen 127.0.0.1\n"
      << "Allow 127.0.0.1\nTimeout 30\nMaxClients 20\n"
      << "ConnectPort " << connectPort << "\nLogFile \"" << dir.path
      << "/tinyproxy.log\"\nLogLevel Connect\n";
  if (!user.empty()) out << "BasicAuth " << user << " " << password << "\n";
  out.close();
  process = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", config});
  ready = waitForListener(port);
}

int Tinyproxy::tunnels() const {
  const std::string log = readFile(dir.path + "/tinyproxy.log");
  int n = 0;
  for (size_t at = 0; (at = log.find("CONNECT 127.0.0.1:", at)) != log.npos;
       ++at) {
    ++n;
  }
  return n;
}

Microsocks::Microsocks(const std::string& user, const std::string& password)
    : port(pickFreePort()) {
  std::vector<std::string> argv{"/usr/bin/microsocks", "-i", "127.0.0.1", "-p",
                                std::to_string(port)};
  // Credentials are passed only when a user is given; otherwise no authentication is set up.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  // Quiet: it logs every connection.
  process = std::make_unique<ChildProcess>(argv, /*quiet=*/true);
  ready = waitForListener(port);
}

HttpsProxy::HttpsProxy(uint16_t connectPort, const std::string& user,
                       const std::string& password)
    : inner(connectPort, user, password), port(pickFreePort()) {
  if (dir.path.empty() || !inner.ready ||
      !makeTestCA(dir.path, {"127.0.0.1", "localhost"})) {
    return;
  }
  const std::string config = dir.path + "/stunnel.conf";
  std::ofstream(config) << "foreground = yes\npid =\ndebug = 3\n"
                        << "[proxy]\naccept = 127.0.0.1:" << port
                        << "\nconnect = 127.0.0.1:" << inner.port
                        << "\ncert = " << dir.path
                        << "/server.pem\nkey = " << dir.path << "/server.key\n";
  // Quiet: it logs every connection.
  process = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/stunnel4", config}, /*quiet=*/true);
  // Ready only when the TLS front itself accepts connections.
  ready = waitForListener(port);
}
