// Helper processes for tests that talk to real servers on loopback: child
// processes with pipes, free ports, a test CA, the HTTPS store server, the
// WebSocket gateway peer and the proxies from Debian's packages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

/// A child process with a pipe to its standard input and one from its
/// standard output; standard error goes to the test's, or nowhere when
/// `quiet`. The destructor ends it (SIGTERM, then SIGKILL) and reaps it.
class ChildProcess {
 public:
  /// Starts `argv` (argv[0] a path). running() is false when that failed.
  explicit ChildProcess(const std::vector<std::string>& argv,
                        bool quiet = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool running() const { return pid_ > 0; }

  /// The next line of its output, without the line feed. False when none
  /// came within `limit` or the output ended.
  bool readLine(std::string* line,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

  /// Reads lines until one starts with `prefix` and returns the rest of it;
  /// "" when the output ends or `limit` passes first.
  std::string readLineAfter(
      std::string_view prefix,
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  /// Writes `line` and a line feed to its standard input.
  void writeLine(std::string_view line);

  /// Waits for the child to end; true when it exited with status 0.
  bool waitSuccess();

  /// Ends the child at once with SIGKILL, giving it no chance to say
  /// goodbye to its peers, and reaps it.
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;  // output read but not yet returned
};

/// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t pickFreePort();

/// Waits until 127.0.0.1:`port` accepts a TCP connection.
bool waitForListener(
    uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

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
  uint16_t port = 0;  // 0 when the server did not come up
  std::unique_ptr<ChildProcess> process;

  TestStoreServer();
  std::string caFile() const { return dir.path + "/ca.pem"; }
  std::string root() const { return dir.path + "/root"; }
  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

/// The gateway peer (tests/servers/gateway_peer.py) on a port of its
/// choosing.
struct GatewayPeer {
  GatewayPeer();
  ChildProcess process;
  uint16_t port = 0;  // 0 when it failed to start
};

/// A private tinyproxy on 127.0.0.1 that tunnels (CONNECT) to `connectPort`
/// only, logging each CONNECT. With `user`, it asks for Basic
/// authentication with `user` and `password`.
struct Tinyproxy {
  explicit Tinyproxy(uint16_t connectPort, const std::string& user = "",
                     const std::string& password = "");
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
  /// How many CONNECT requests it has logged so far.
  int tunnels() const;

  TempDir dir;
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;  // it accepts connections
};

/// A private microsocks SOCKS5 proxy on 127.0.0.1; with `user`, it asks for
/// that user name and `password`.
struct Microsocks {
  explicit Microsocks(const std::string& user = "",
                      const std::string& password = "");
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;  // it accepts connections
};

/// An HTTPS proxy on 127.0.0.1: stunnel4 with a certificate for 127.0.0.1
/// and localhost from a test CA of its own, in front of a private tinyproxy
/// (same arguments as Tinyproxy).
struct HttpsProxy {
  explicit HttpsProxy(uint16_t connectPort, const std::string& user = "",
                      const std::string& password = "");
  std::string url() const {
    return "https://127.0.0.1:" + std::to_string(port);
  }
  std::string caFile() const { return dir.path + "/ca.pem"; }
  int tunnels() const { return inner.tunnels(); }

  TempDir dir;
  Tinyproxy inner;
  uint16_t port = 0;
  std::unique_ptr<ChildProcess> process;
  bool ready = false;  // it accepts connections
};
