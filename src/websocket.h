// A small RFC 6455 client for one connection with one reader thread and one
// writer thread: open (the opening handshake over a TCP connection that
// libcurl makes, through a proxy when one applies), read a whole message,
// send a text message, close. The byte-level parts (URL, handshake, frames,
// the message reader) are pure and usable without a socket.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "settings.h"

// Frame opcodes, RFC 6455 section 5.2.
namespace opcode {
inline constexpr uint8_t continuation = 0x0;
inline constexpr uint8_t text = 0x1;
inline constexpr uint8_t binary = 0x2;
inline constexpr uint8_t close = 0x8;
inline constexpr uint8_t ping = 0x9;
inline constexpr uint8_t pong = 0xA;
}  // namespace opcode

/// The largest payload of one frame the client sends; longer messages are
/// cut into several frames.
inline constexpr size_t maxFramePayload = 4096;
/// RFC 6455 section 5.5: control frames carry at most 125 payload bytes.
inline constexpr size_t maxControlPayload = 125;
/// One limit over name resolution, connect, proxy tunnel and handshake.
inline constexpr std::chrono::seconds handshakeTimeout{45};
/// How long a control reply written from inside a read waits for the write
/// lock, and then again how long its write may take.
inline constexpr std::chrono::seconds controlReplyTimeout{1};

// ---- Frames (RFC 6455 section 5.2) ------------------------------------------
//
// Byte 0: FIN (0x80), RSV1-3 (0x70), opcode (0x0F).
// Byte 1: MASK (0x80), payload length (0x7F): 0-125 the length itself, 126 a
// 2-byte length follows, 127 an 8-byte length follows (big-endian).
// Then the 4-byte masking key when MASK is set, then the payload.

struct FrameHeader {
  bool Fin = false;
  uint8_t Rsv = 0;  // the three RSV bits, in place (0x70)
  uint8_t Opcode = 0;
  bool Masked = false;
  uint64_t Length = 0;
  std::array<uint8_t, 4> Mask{};
};

/// One whole frame: the header for `opcode`, `fin` and the length of
/// `payload`, the masking key `mask` (MASK always set: a client masks every
/// frame), and the payload masked with it. Lengths up to 65,535 use the
/// 2-byte form.
std::string encodeFrame(uint8_t opcode, bool fin, std::string_view payload,
                        const std::array<uint8_t, 4>& mask);

/// The whole length of a frame header (2 to 14 bytes), told by its second
/// byte.
size_t frameHeaderSize(char byte1);

/// Decodes the frame header at the start of `data`. Returns its length in
/// bytes (2 to 14), or 0 when `data` holds only part of it. Checks nothing
/// beyond the layout.
size_t decodeFrameHeader(std::string_view data, FrameHeader* out);

/// XORs `data` with `mask`, starting at payload position `offset`.
void maskPayload(char* data, size_t size, const std::array<uint8_t, 4>& mask,
                 uint64_t offset = 0);

/// `count` bytes from the system's secure random source.
Error secureRandom(void* out, size_t count);

// ---- URL and opening handshake (RFC 6455 section 4.1) -----------------------

struct WebSocketURL {
  std::string Host;        // to connect to: no brackets, escapes decoded
  uint16_t Port = 80;      // 80 when the URL names none
  std::string HostHeader;  // as written in the URL, port included if given
  std::string Target;      // the request target: path, then "?" and query
};

/// Parses a "ws://" URL. Everything from the first "#" on is dropped. Fails
/// on a control byte before it, a host that holds a byte needing a percent
/// escape (an escaped byte of 0x80 and above aside), a port that is empty,
/// not made of digits or above 65535, and on user information. The query is
/// kept as written. Error texts never repeat the URL's bytes.
Error parseWebSocketURL(std::string_view url, WebSocketURL* out);

/// The opening handshake request for `url` with `key` (base64 of 16 random
/// bytes): GET, Host, Upgrade, Connection, Sec-WebSocket-Key,
/// Sec-WebSocket-Version 13 and User-Agent.
std::string buildHandshakeRequest(const WebSocketURL& url,
                                  std::string_view key);

/// base64(SHA-1(key + the RFC 6455 GUID)).
std::string computeAcceptKey(std::string_view key);

/// A fresh Sec-WebSocket-Key: 16 bytes of secure random in base64.
Error makeHandshakeKey(std::string* key);

/// Checks a reply head (status line and headers, with or without the blank
/// line that ends it): status 101, "websocket" among the Upgrade tokens,
/// "upgrade" among the Connection tokens (names and tokens compared without
/// case), and Sec-WebSocket-Accept equal to computeAcceptKey(key).
Error checkHandshakeReply(std::string_view head, std::string_view key);

// ---- Proxy choice -----------------------------------------------------------

struct ProxySettings {
  std::string Proxy;    // the proxy URL for libcurl; empty: connect directly
  std::string NoProxy;  // libcurl's list of hosts reached directly
};

/// The proxy for a connection to `host` (no brackets): HTTP_PROXY, else
/// http_proxy; NO_PROXY, else no_proxy. "localhost" and loopback addresses
/// never use a proxy.
ProxySettings chooseProxy(std::string_view host, const EnvLookup& env);

// ---- The receiving half -----------------------------------------------------

/// Reads whole messages from a byte source, answering control frames through
/// `reply`: a ping with a pong of the same payload, a close with a close of
/// the same status and no reason, a protocol violation with a close of status
/// 1002. Payload bytes stream through a fixed buffer, so a message of any
/// size is read in constant memory unless the caller asks to keep it. The
/// first failed read is final: every later read returns the same error.
/// Not thread-safe: one reader.
class MessageReader {
 public:
  /// Fills up to `capacity` bytes at `buf` and sets `*got`; 0 means the end
  /// of the stream.
  using Source = std::function<Error(char* buf, size_t capacity, size_t* got)>;
  /// Writes one control frame. Its failures are the writer's business.
  using Reply = std::function<void(uint8_t opcode, std::string_view payload)>;

  MessageReader(Source source, Reply reply);

  /// Bytes already received (after the handshake reply's head): read first.
  void preload(std::string_view bytes);

  /// Reads the next whole text or binary message, all frames of a fragmented
  /// one joined, and sets `*type` (opcode::text or opcode::binary) and
  /// `*size`. Appends the payload to `*data` when `data` is not null.
  Error readMessage(uint8_t* type, uint64_t* size, std::string* data);

 private:
  Error fill(size_t need);
  Error fail(Error err);
  Error violation(std::string_view what);
  Error readClose(std::string_view payload);

  Source source_;
  Reply reply_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;  // the unread bytes are buf_[begin_, end_)
  Error readErr_;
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
  /// Opens `url` within `timeout`: parse, proxy choice (chooseProxy on the
  /// process environment), TCP connect through libcurl, handshake. On
  /// failure returns the error; no error text holds the URL's query.
  static Error open(std::string_view url, std::unique_ptr<WebSocket>* out,
                    std::chrono::milliseconds timeout = handshakeTimeout);

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  /// MessageReader::readMessage on the connection. One reader thread only.
  Error readMessage(uint8_t* type, uint64_t* size, std::string* data = nullptr);

  /// Sends `data` as one text message in frames of at most maxFramePayload
  /// bytes, each with a fresh mask. No time limit. Returns the recorded
  /// write error without writing when there is one. One sender at a time.
  Error writeText(std::string_view data);

  /// Closes the socket without a close frame. Only when no other thread
  /// uses the connection.
  void close();

 private:
  WebSocket(void* curl, int fd, std::string_view leftover);

  enum class FrameKind { data, control };
  /// Writes one frame; for a control frame returns whether it went out whole.
  Error writeFrame(uint8_t opcode, bool fin, std::string_view payload,
                   FrameKind kind, bool* written);
  void writeReply(uint8_t opcode, std::string_view payload);
  Error recordedWriteError();
  Error recordWriteError(Error err);

  void* curl_;  // the libcurl easy handle that owns the socket
  int fd_;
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
