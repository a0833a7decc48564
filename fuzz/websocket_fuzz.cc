// Feeds arbitrary server bytes to the message reader, in chunks whose size
// the first byte picks, and the same bytes to the handshake reply check. No
// input may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <string>

#include "websocket_frames.h"
#include "websocket_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = data[0] % 16 + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  (void)checkHandshakeReply(input, "dGhlIHNhbXBsZSBub25jZQ==");

  size_t pos = 0;
  size_t replyBytes = 0;
  MessageReader reader(
      [&](char* buf, size_t capacity, size_t* got) -> Error {
        *got = std::min({capacity, chunk, input.size() - pos});
        std::copy_n(input.data() + pos, *got, buf);
        pos += *got;
        return Error{};
      },
      [&](uint8_t op, std::string_view payload) {
        replyBytes += encodeFrame(op, true, payload, {1, 2, 3, 4}).size();
      });
  bool keep = (data[0] & 0x80) != 0;
  for (;;) {
    uint8_t type = 0;
    uint64_t messageSize = 0;
    std::string kept;
    if (reader.readMessage(&type, &messageSize, keep ? &kept : nullptr)) break;
    if (keep && kept.size() != messageSize) __builtin_trap();
  }
  return 0;
}
