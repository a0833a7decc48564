// A WebSocket server for tests that works at the byte level: it accepts one
// client on 127.0.0.1, shows the handshake request as received, answers as
// the test tells it, sends raw bytes and parses the client's frames with code
// of its own, so that every byte the client writes can be checked.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

/// One frame as the client wrote it.
struct ClientFrame {
  std::string Raw;  // every byte of the frame as received
  bool Fin = false;
  uint8_t Rsv = 0;
  uint8_t Opcode = 0;
  bool Masked = false;
  uint64_t Length = 0;
  std::array<uint8_t, 4> Mask{};
  std::string Payload;  // unmasked
};

class RawServer {
 public:
  RawServer();  // listens on 127.0.0.1, port chosen by the system
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  uint16_t port() const { return port_; }
  /// "ws://127.0.0.1:PORT" followed by `target`.
  std::string url(std::string_view target = "/ws/bot?token=t") const;

  /// Accepts one client and reads its request head into request().
  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(10));
  const std::string& request() const { return request_; }
  /// The value of the request header `name` (case-insensitive), or "".
  std::string requestHeader(std::string_view name) const;

  /// A correct 101 reply for the request's key, then `extra` in the same
  /// write.
  void replySwitching(std::string_view extra = "");
  void sendRaw(std::string_view bytes);

  /// Reads the client's next frame. False at the end of the stream or after
  /// `limit`.
  bool readFrame(ClientFrame* out,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  /// Whether the client's stream ends (or is reset) within `limit`, reading
  /// and dropping whatever comes before.
  bool waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(10));

  /// Waits until the bytes that the client sent and the server has not read
  /// stop growing: the client's writes are then blocked.
  bool waitForStall(std::chrono::milliseconds limit = std::chrono::seconds(10));

  /// Drops the TCP connection; with `reset` the system sends RST.
  void dropClient(bool reset = false);

 private:
  enum class Received { data, ended, timedOut };
  /// Waits until `deadline` for bytes from the client and appends them to
  /// `into`; `ended` when the connection ended or failed.
  Received receiveSome(std::string* into,
                       std::chrono::steady_clock::time_point deadline);
  bool readExact(size_t n, std::string* out,
                 std::chrono::steady_clock::time_point deadline);

  int listener_ = -1, client_ = -1;
  uint16_t port_ = 0;
  std::string request_;
  std::string buffered_;  // bytes read past the request head
};

/// A server frame, unmasked unless `mask` is given: byte 0 as given (FIN,
/// RSV and opcode), then the shortest length form and the payload.
std::string serverFrame(uint8_t byte0, std::string_view payload,
                        const std::array<uint8_t, 4>* mask = nullptr);

/// A close frame's payload: the status `code` big-endian, then `reason`.
std::string closePayload(unsigned code, std::string_view reason = "");
