// Helper processes for the gateway tests: the Python gateway peer and the
// proxies, started and stopped by the tests themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/// A child process with a pipe to its standard input and one from its
/// standard output; standard error goes to the test's, or nowhere when
/// `quiet`. The destructor ends it (SIGTERM, then SIGKILL) and waits for it.
class ChildProcess {
 public:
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

  /// Writes `line` and a line feed to its standard input.
  void writeLine(std::string_view line);

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;  // output read but not yet returned
};

/// A port on 127.0.0.1 that was free a moment ago.
uint16_t pickFreePort();

/// Waits until something accepts connections on 127.0.0.1:`port`.
bool waitForListener(
    uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

/// The gateway peer (gateway_peer.py) on a port of its choosing.
struct GatewayPeer {
  GatewayPeer();
  ChildProcess process;
  uint16_t port = 0;  // 0 when it failed to start
};
