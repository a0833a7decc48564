// A small RFC 6455 client connection for one reader thread and one writer
// thread: open (the opening handshake over a TCP connection that libcurl
// makes, through a proxy when one applies), read a whole message, send a text
// message, close. The wire format lives in websocket_frames.h, the URL and
// handshake in websocket_handshake.h, the socket's byte moving (raw, or TLS
// to an HTTPS proxy) in transport.h.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "settings.h"
#include "transport.h"
#include "websocket_frames.h"

/// One limit over name resolution, connect, proxy tunnel and handshake.
inline constexpr std::chrono::seconds handshakeTimeout{45};
/// How long a control reply written from inside a read waits for the write
/// lock, and then again how long its write may take.
inline constexpr std::chrono::seconds controlReplyTimeout{1};

/// How a connection is opened, beyond its URL and time limit.
struct DialOptions {
  /// Where the proxy variables are read.
  EnvLookup env = processEnv;
  /// A PEM file of certificates to trust for an HTTPS proxy instead of the
  /// system's; for tests.
  std::string proxyCAFile;
};

// ---- The connection ---------------------------------------------------------

/// One client connection. One thread may read while another sends: every
/// frame is written whole under the write lock. A data send waits for the
/// lock without limit; a control reply waits at most controlReplyTimeout
/// for it and as long again for its write, else it is dropped. The first
/// failed write is recorded and every later send fails at once, as does
/// every send after a close frame went out.
class WebSocket {
 public:
  /// Opens `url` within `timeout`: parse, proxy choice, TCP connect
  /// through libcurl (with TLS to an HTTPS proxy and its CONNECT tunnel),
  /// handshake. On failure returns the error; no error text holds the URL's
  /// query.
  static Error open(std::string_view url, std::unique_ptr<WebSocket>* out,
                    std::chrono::milliseconds timeout = handshakeTimeout,
                    const DialOptions& options = {});

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  /// MessageReader::readMessage on the connection. One reader thread only.
  Error readMessage(uint8_t* type, uint64_t* size, std::string* data = nullptr);

  /// Sends `data` as one text message in frames of at most maxFramePayload
  /// bytes, each with a fresh mask. No time limit. Returns the recorded
  /// write error without writing when there is one. One sender at a time.
  Error writeText(std::string_view data);

  /// One text message handed over in pieces, for a message too large to
  /// build whole. Each frame of maxFramePayload bytes goes out as soon as
  /// the pieces fill it and more bytes follow it; the last one, with FIN,
  /// at finish(). The frames are those that writeText makes of the pieces
  /// joined. Holds the write lock for each frame alone, like writeText.
  class TextMessage {
   public:
    explicit TextMessage(WebSocket& ws) : ws_(ws) {}

    /// Adds `bytes` to the message. After a failed write, does nothing.
    void append(std::string_view bytes);

    /// Sends the rest as the final frame; returns the first write error.
    Error finish();

   private:
    void sendFrame(std::string_view payload, bool fin);

    WebSocket& ws_;
    std::string pending_;  // at most maxFramePayload bytes not yet sent
    bool first_ = true;
    Error err_;
  };

  /// Closes the socket without a close frame. Only when no other thread
  /// uses the connection.
  void close();

 private:
  WebSocket(std::unique_ptr<Transport> transport, std::string_view leftover);

  enum class FrameKind { data, control };
  /// Writes one frame; for a control frame returns whether it went out whole.
  Error writeFrame(uint8_t opcode, bool fin, std::string_view payload,
                   FrameKind kind, bool* written);
  void writeReply(uint8_t opcode, std::string_view payload);
  Error recordedWriteError();
  Error recordWriteError(Error err);

  std::unique_ptr<Transport> transport_;
  MessageReader reader_;
  // The write lock, held for each whole frame. Built from a mutex and a
  // condition variable rather than std::timed_mutex, whose timed wait
  // ThreadSanitizer cannot follow.
  bool lockWriter(
      std::optional<std::chrono::steady_clock::time_point> deadline);
  void unlockWriter();
  std::mutex writerMutex_;  // guards writing_
  std::condition_variable writerFree_;
  bool writing_ = false;

  std::mutex errorMutex_;  // guards writeErr_
  Error writeErr_;
};
