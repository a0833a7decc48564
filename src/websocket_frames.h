// The WebSocket wire format (RFC 6455 section 5): frame headers, masking,
// and the reader that turns a byte stream into whole messages, answering
// control frames as it goes. Pure: no sockets, no threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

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
