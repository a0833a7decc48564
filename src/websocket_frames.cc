/*
 * Builds and parses RFC 6455 frames and turns a byte stream into whole messages. encodeFrame and
 * decodeFrameHeader share the header layout, whose size frameHeaderSize reads from the second
 * byte. MessageReader keeps its unread bytes in buf_[begin_, end_) and pulls more from its source
 * through fill, which each read step calls before it touches the buffer. Control frames met
 * between data frames are answered through the reply callback and skipped. Every error passes
 * through fail, so readErr_ makes it final for all later reads.
 */
#include "websocket_frames.h"

#include <algorithm>

#include "utf8.h"

namespace {

// RFC 6455 section 7.4: the status codes a peer may send in a close frame.
bool isValidCloseCode(unsigned code) {
  // Example: 1005 and 2000 are rejected, while 1011 and 4000 pass.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) ||
         (code >= 3000 && code <= 4999);
}

// This is only the starting size of buf_: preload may grow it, and fill never resizes it.
constexpr size_t readBufferSize = 16 * 1024;

}  // namespace

// ---- Frames -----------------------------------------------------------------

std::string encodeFrame(uint8_t opcode, bool fin, std::string_view payload,
                        const std::array<uint8_t, 4>& mask) {
  std::string frame;
  // 14 is the largest header: 2 bytes, 8 bytes of length and 4 of mask.
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>((fin ? 0x80 : 0x00) | (opcode & 0x0F));
  uint64_t n = payload.size();
  if (n <= 125) {
    frame += static_cast<char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(n >> 8);
    frame += static_cast<char>(n & 0xFF);
  } else {
    frame += static_cast<char>(0x80 | 127);
    // The length is written big-endian, most significant byte first.
    for (int shift = 56; shift >= 0; shift -= 8) {
      frame += static_cast<char>((n >> shift) & 0xFF);
    }
  }
  frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  size_t start = frame.size();
  frame.append(payload);
  // Only the payload copy is masked, from offset 0, so the header and the key stay clear.
  maskPayload(frame.data() + start, payload.size(), mask);
  return frame;
}

size_t frameHeaderSize(char byte1) {
  auto b = static_cast<uint8_t>(byte1);
  size_t size = 2;
  if ((b & 0x7F) == 126) size += 2;
  if ((b & 0x7F) == 127) size += 8;
  if (b & 0x80) size += 4;
  return size;
}

size_t decodeFrameHeader(std::string_view data, FrameHeader* out) {
  // Byte 1 must be present to know the header's size, so fewer than 2 bytes, or fewer than that
  // size, means an incomplete header.
  if (data.size() < 2 || data.size() < frameHeaderSize(data[1])) return 0;
  auto byte = [&](size_t i) { return static_cast<uint8_t>(data[i]); };
  uint8_t len7 = byte(1) & 0x7F;
  bool masked = (byte(1) & 0x80) != 0;

  out->Fin = (byte(0) & 0x80) != 0;
  out->Rsv = byte(0) & 0x70;
  out->Opcode = byte(0) & 0x0F;
  out->Masked = masked;
  size_t pos = 2;
  if (len7 < 126) {
    out->Length = len7;
  } else {
    size_t width = len7 == 126 ? 2 : 8;
    out->Length = 0;
    for (size_t i = 0; i < width; ++i) {
      // The length accumulates big-endian: bytes 01 2C give 300.
      out->Length = out->Length << 8 | byte(pos++);
    }
  }
  out->Mask = {};
  if (masked) {
    for (size_t i = 0; i < 4; ++i) out->Mask[i] = byte(pos++);
  }
  return pos;
}

void maskPayload(char* data, size_t size, const std::array<uint8_t, 4>& mask,
                 uint64_t offset) {
  for (size_t i = 0; i < size; ++i) {
    // `& 3` cycles through the key, and a nonzero offset lets a payload be masked in pieces.
    data[i] = static_cast<char>(data[i] ^ mask[(offset + i) & 3]);
  }
}

// ---- MessageReader ----------------------------------------------------------

MessageReader::MessageReader(Source source, Reply reply)
    : source_(std::move(source)),
      reply_(std::move(reply)),
      buf_(readBufferSize) {}

void MessageReader::preload(std::string_view bytes) {
  // The buffer grows only when the leftover does not fit after end_.
  if (bytes.size() > buf_.size() - end_) buf_.resize(end_ + bytes.size());
  std::copy(bytes.begin(), bytes.end(), buf_.begin() + end_);
  end_ += bytes.size();
}

Error MessageReader::fill(size_t need) {
  // An empty buffer restarts at position 0 so that the next read gets all of its room.
  if (begin_ == end_) begin_ = end_ = 0;  // read into the whole buffer
  // When need bytes would not fit after begin_, the unread bytes are moved to the front first. The
  // needs here are at most 14 (a header), 125 (a control payload) or 1 (data), far below the
  // buffer's size.
  if (begin_ + need > buf_.size()) {
    std::copy(buf_.begin() + begin_, buf_.begin() + end_, buf_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < need) {
    size_t got = 0;
    // Each read takes as much as fits, which may go past need; the extra bytes stay buffered for
    // the next frame.
    if (Error err = source_(buf_.data() + end_, buf_.size() - end_, &got)) {
      return fail(err);
    }
    if (got == 0) {
      // Only a close frame ends reading in order, so a bare end of stream is an error here.
      return fail(Error{"connection ended without a close frame", ""});
    }
    end_ += got;
  }
  return Error{};
}

Error MessageReader::fail(Error err) {
  readErr_ = std::move(err);
  return readErr_;
}

Error MessageReader::violation(std::string_view what) {
  // RFC 6455 section 7.4.1: 1002, protocol error. The reason must fit in a
  // control frame together with the status.
  std::string payload = "\x03\xEA";
  // Example: with maxControlPayload at 125, the reason is cut to 123 bytes, so status plus reason
  // stay within 125.
  payload += what.substr(0, maxControlPayload - 2);
  // The close reply goes out before the error is recorded; if the reply fails, that is left to the
  // writer.
  reply_(opcode::close, payload);
  return fail(Error{"protocol violation", std::string(what)});
}

Error MessageReader::readClose(std::string_view payload) {
  // RFC 6455 section 5.5.1: a status, when present, is the first two bytes;
  // the reply echoes it without a reason.
  if (payload.size() < 2) {
    // An empty or one-byte payload is answered with an empty close.
    reply_(opcode::close, "");
    return fail(Error{"closed by peer without a status", ""});
  }
  // The status is big-endian: bytes 03 E8 give 1000.
  unsigned code = static_cast<unsigned>(static_cast<uint8_t>(payload[0])) << 8 |
                  static_cast<uint8_t>(payload[1]);
  std::string_view reason = payload.substr(2);
  if (!isValidCloseCode(code)) {
    return violation("invalid close code " + std::to_string(code));
  }
  if (!isValidUTF8(reason)) return violation("close reason is not UTF-8");
  // Only the two status bytes are echoed, never the reason.
  reply_(opcode::close, payload.substr(0, 2));
  // A valid close also ends reading: every later readMessage returns this error.
  return fail(Error{"closed by peer with status " + std::to_string(code),
                    std::string(reason)});
}

Error MessageReader::readMessage(uint8_t* type, uint64_t* size,
                                 std::string* data) {
  if (readErr_) return readErr_;
  bool inMessage = false;
  *size = 0;
  for (;;) {
    FrameHeader h;
    // Reading is done in two steps because byte 1 must be present before frameHeaderSize can tell
    // how many header bytes are needed.
    if (Error err = fill(2)) return err;
    if (Error err = fill(frameHeaderSize(buf_[begin_ + 1]))) return err;
    size_t headerSize =
        decodeFrameHeader({buf_.data() + begin_, end_ - begin_}, &h);
    begin_ += headerSize;

    // RFC 6455 section 5.2: no extension is negotiated, so every RSV bit
    // must be clear; section 5.1: a server never masks its frames.
    if (h.Rsv != 0) return violation("reserved bits set");
    // Opcode bit 0x08 marks a control frame (close, ping or pong).
    bool control = (h.Opcode & 0x08) != 0;
    // The known opcodes are 0 to 2 and 8 to A; opcodes 3 to 7 and B to F are reserved.
    bool known = h.Opcode <= opcode::binary ||
                 (h.Opcode >= opcode::close && h.Opcode <= opcode::pong);
    if (!known) return violation("unknown opcode " + std::to_string(h.Opcode));
    if (h.Masked) return violation("masked frame from server");
    // RFC 6455 section 5.2: the most significant bit of a 64-bit length
    // must be 0.
    if (h.Length >> 63) return violation("payload length above 2^63-1");

    if (control) {
      // RFC 6455 section 5.5.
      if (h.Length > maxControlPayload)
        return violation("control frame too long");
      if (!h.Fin) return violation("fragmented control frame");
      // Length is at most 125 here, so the cast and the fill stay small.
      size_t n = static_cast<size_t>(h.Length);
      if (Error err = fill(n)) return err;
      std::string payload(buf_.data() + begin_, n);
      begin_ += n;
      if (h.Opcode == opcode::ping) {
        reply_(opcode::pong, payload);
      } else if (h.Opcode == opcode::close) {
        return readClose(payload);
      }
      // Pongs, and pings once answered, are skipped. A control frame may arrive between the
      // fragments of a message without disturbing inMessage.
      continue;
    }

    if (h.Opcode == opcode::continuation) {
      // inMessage is local, so every call starts outside a message; a continuation frame that
      // comes first is a violation.
      if (!inMessage) return violation("continuation frame without a message");
    } else {
      if (inMessage) return violation("new message inside a fragmented one");
      inMessage = true;
      *type = h.Opcode;
    }
    // Stream the payload through the buffer, keeping nothing unless asked.
    uint64_t left = h.Length;
    // The payload leaves in pieces of whatever is buffered, so memory stays at the buffer's size;
    // a zero-length frame skips this loop.
    while (left > 0) {
      if (begin_ == end_) {
        if (Error err = fill(1)) return err;
      }
      size_t take =
          static_cast<size_t>(std::min<uint64_t>(left, end_ - begin_));
      if (data != nullptr) data->append(buf_.data() + begin_, take);
      begin_ += take;
      left -= take;
      *size += take;
    }
    // Without FIN, the loop reads the next frame of the same message, adding to *size and *data.
    if (h.Fin) return Error{};
  }
}
