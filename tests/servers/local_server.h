// Helper processes for tests that talk to real servers on loopback: spawning
// one and reading the port it reports, waiting for a listener, and a test
// CA with an HTTPS store server built on it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

/// A child process the test started. Move-only; the destructor kills it
/// (SIGKILL) and reaps it.
struct ChildProcess {
  pid_t pid = -1;
  int stdoutFD = -1;  // the read end of the child's standard output

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();
};

/// Starts `argv` (argv[0] a path) with its standard output on a pipe and its
/// standard error inherited. Returns a process with pid -1 when the spawn
/// failed.
ChildProcess startProcess(const std::vector<std::string>& argv);

/// Reads the child's output line by line until one starts with `prefix` and
/// returns the rest of that line; "" when the output ends or `limit` passes
/// first.
std::string readLineAfter(ChildProcess& child, std::string_view prefix,
                          std::chrono::milliseconds limit);

/// Waits until 127.0.0.1:`port` accepts a TCP connection, trying again every
/// few milliseconds up to `limit`.
bool waitForListener(int port, std::chrono::milliseconds limit);

/// A TCP port on 127.0.0.1 that was free a moment ago.
int pickFreePort();

/// A fresh directory under TMPDIR (or /tmp), removed with everything in it
/// when the object goes.
struct TempDir {
  std::string path;
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
};

/// Runs tests/servers/make-test-ca for `names` into `dir`: dir/ca.pem,
/// dir/server.pem and dir/server.key. False when it failed.
bool makeTestCA(const std::string& dir, const std::vector<std::string>& names);

/// tests/servers/store_server.py over HTTPS on 127.0.0.1 with a certificate
/// for 127.0.0.1 and localhost from a test CA made for it. Files the test
/// writes into root() are served as /file/NAME.
struct TestStoreServer {
  TempDir dir;
  int port = 0;  // 0 when the server did not come up
  ChildProcess process;

  TestStoreServer();
  std::string caFile() const { return dir.path + "/ca.pem"; }
  std::string root() const { return dir.path + "/root"; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};
