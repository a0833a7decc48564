// Moving a connection's bytes: straight over its TCP socket, or through
// libcurl's TLS to an HTTPS proxy. Frames, the write lock and control
// replies are websocket.h's business.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

/// The socket of a connection that libcurl opened in connect-only mode, and
/// the way bytes cross it, chosen once when it is opened:
/// - socket: the raw TCP socket (direct, HTTP proxy, SOCKS5). Reads without
///   a deadline block in recv; writes use send with MSG_NOSIGNAL.
/// - proxyTLS: the socket carries TLS records to an HTTPS proxy, so every
///   byte goes through curl_easy_recv / curl_easy_send. Those never block;
///   each call is made under the I/O lock, which is never held while
///   waiting: waits happen in poll(2) outside it. Neither a libcurl handle
///   nor an OpenSSL connection may be used by two threads at once.
/// One thread may receive while another sends; two receivers or two senders
/// at once are not allowed.
class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  /// No value: no time limit.
  using Deadline = std::optional<Clock::time_point>;
  enum class Mode { socket, proxyTLS };

  /// Takes `curl`, an easy handle whose connect-only curl_easy_perform
  /// succeeded, and makes its socket blocking (socket) or non-blocking
  /// (proxyTLS). On failure `curl` is cleaned up, which closes the socket.
  static Error adopt(void* curl, Mode mode, std::unique_ptr<Transport>* out);

  ~Transport();  // closes
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  /// Writes all of `bytes` before `deadline`, else fails with cause "timed
  /// out". `*started` tells, also on failure, whether any of `bytes` went
  /// out or is held to go out later: when it is false the stream is as it
  /// was before the call.
  Error send(std::string_view bytes, Deadline deadline, bool* started);

  /// Reads what is available, waiting until `deadline`, else fails with
  /// text "timed out". `*got` is 0 at the end of the stream.
  Error receive(char* buf, size_t capacity, Deadline deadline, size_t* got);

  /// Closes the socket. Only when no other thread uses the transport.
  void close();

 private:
  Transport(void* curl, int fd, Mode mode);

  Error sendTLS(std::string_view bytes, Deadline deadline, bool* started);
  Error receiveTLS(char* buf, size_t capacity, Deadline deadline, size_t* got);
  /// libcurl's words for a failed call: its error buffer, else `rc`'s text.
  /// Under ioMutex_.
  std::string curlErrorText(int rc);

  void* curl_;  // the libcurl easy handle that owns the socket
  int fd_;
  Mode mode_;
  // The I/O lock (proxyTLS only): held for each curl_easy_send or
  // curl_easy_recv call alone.
  std::mutex ioMutex_;
  char curlError_[256] = "";  // CURL_ERROR_SIZE; written under ioMutex_
  // Counts the calls under ioMutex_. libcurl and OpenSSL are not built with
  // ThreadSanitizer, which cannot see two threads in one handle; it sees
  // this count, touched by every call, when a call lacks the lock.
  uint64_t ioCalls_ = 0;
};
