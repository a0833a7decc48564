// The WebSocket wire format: frame headers and the message reader over bytes
// in memory.
#include "websocket_frames.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "raw_ws_server.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ---- Frames
// ----------------------------------------------------------------------

TEST(Frame, EncodesLengthFormsAndMasksPayload) {
  // Each case pairs a payload size with the expected second header byte and extended length: the
  // mask bit 0x80 plus the length up to 125, 126 plus 16 bits up to 65535, and 127 plus 64 bits
  // beyond, all big-endian; 4096 is 0x1000, so it encodes as 0xFE 0x10 0x00.
  const struct {
    size_t size;
    std::string wantLength;  // byte 1 and the extended length
  } cases[] = {
      {0, bytes({0x80})},
      {1, bytes({0x81})},
      {125, bytes({0xFD})},
      {126, bytes({0xFE, 0x00, 0x7E})},
      {4096, bytes({0xFE, 0x10, 0x00})},
      {65535, bytes({0xFE, 0xFF, 0xFF})},
      {65536, bytes({0xFF, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  const std::array<uint8_t, 4> mask{0x11, 0x22, 0x33, 0x44};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, 'a');
    std::string frame = encodeFrame(opcode::text, true, payload, mask);
    // The first byte 0x81 is the final bit with the text opcode.
    EXPECT_EQ(frame.substr(0, 1 + c.wantLength.size()), "\x81" + c.wantLength);
    // The 4 mask bytes follow the length; for size 126 they sit at bytes 4 to 7 and the payload
    // starts at 8.
    size_t at = 1 + c.wantLength.size();
    EXPECT_EQ(frame.substr(at, 4), bytes({0x11, 0x22, 0x33, 0x44}));
    ASSERT_EQ(frame.size(), at + 4 + c.size);
    for (size_t i = 0; i < c.size; ++i) {
      // Payload byte i is XORed with mask[i % 4], so byte 5 uses 0x22.
      ASSERT_EQ(static_cast<uint8_t>(frame[at + 4 + i]), 'a' ^ mask[i % 4]);
    }
    FrameHeader h;
    // decodeFrameHeader returns the number of header bytes consumed: here the length bytes plus
    // the 4-byte mask.
    EXPECT_EQ(decodeFrameHeader(frame, &h), at + 4);
    EXPECT_TRUE(h.Fin);
    EXPECT_TRUE(h.Masked);
    EXPECT_EQ(h.Opcode, opcode::text);
    EXPECT_EQ(h.Length, c.size);
    EXPECT_EQ(h.Mask, mask);
    // Every proper prefix of the header is incomplete.
    for (size_t n = 0; n < at + 4; ++n) {
      EXPECT_EQ(decodeFrameHeader(frame.substr(0, n), &h), 0u) << n;
    }
  }
}

TEST(Frame, DecodesFlagsOfUnmaskedHeader) {
  FrameHeader h;
  // 0x7A has the final bit clear, reserved bits kept in place as 0x70 and opcode 0xA; 0x05 has no
  // mask bit, so the header ends after 2 bytes with length 5.
  ASSERT_EQ(decodeFrameHeader(bytes({0x7A, 0x05}), &h), 2u);
  EXPECT_FALSE(h.Fin);
  EXPECT_EQ(h.Rsv, 0x70);
  EXPECT_EQ(h.Opcode, 0xA);
  EXPECT_FALSE(h.Masked);
  EXPECT_EQ(h.Length, 5u);
  // Length marker 127 takes 8 more bytes, making a 10-byte header; a length with its top bit set
  // is decoded as it stands, and only the reader rejects it.
  ASSERT_EQ(
      decodeFrameHeader(bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 1}), &h),
      10u);
  EXPECT_EQ(h.Length, 0x8000000000000001u);
}

// ---- URL and handshake
// --------------------------------------------------------------

// ---- MessageReader over bytes in memory
// ------------------------------------------------

// Feeds `input` to a reader `chunk` bytes at a time and records its replies.
struct ReaderFixture {
  // The source callback hands out at most `chunk` bytes per call and returns 0 bytes once the
  // input is used up, which the reader takes as the end of the stream.
  explicit ReaderFixture(std::string input, size_t chunk = 1 << 20)
      : input(std::move(input)),
        reader(
            [this, chunk](char* buf, size_t capacity, size_t* got) -> Error {
              ++sourceCalls;
              *got = std::min({capacity, chunk, this->input.size() - pos});
              std::copy_n(this->input.data() + pos, *got, buf);
              pos += *got;
              return Error{};
            },
            [this](uint8_t op, std::string_view payload) {
              // Frames the reader sends back, such as pongs and close answers, are recorded here.
              replies.push_back({op, std::string(payload)});
            }) {}

  struct Reply {
    uint8_t Opcode;
    std::string Payload;
    bool operator==(const Reply&) const = default;
  };

  std::string input;
  size_t pos = 0;
  // Counts source reads so a test can show that a final error stops further reading.
  int sourceCalls = 0;
  std::vector<Reply> replies;
  MessageReader reader;
};

TEST(MessageReader, JoinsFragmentsAndAnswersPingsInBetween) {
  // First header bytes: 0x01 starts a text message without the final bit, 0x00 and 0x80 continue
  // and finish it, and 0x89 is a ping and 0x8A a pong, both final.
  ReaderFixture f(serverFrame(0x01, "Hel") + serverFrame(0x89, "p1") +
                  serverFrame(0x00, "lo, ") + serverFrame(0x8A, "pong") +
                  serverFrame(0x80, "world") +
                  serverFrame(0x82, std::string("\x00\xff", 2)));
  uint8_t type = 0;
  uint64_t size = 0;
  std::string data;
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(type, opcode::text);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(data, "Hello, world");
  // Only the ping is answered; the received pong gets no reply, and the three fragments join to 12
  // bytes.
  EXPECT_EQ(f.replies,
            (std::vector<ReaderFixture::Reply>{{opcode::pong, "p1"}}));
  // data is cleared so the next check sees only the second message.
  data.clear();
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(type, opcode::binary);
  EXPECT_EQ(data, std::string("\x00\xff", 2));
}

TEST(MessageReader, ReadsAnyLengthFormAndChunking) {
  // Sizes straddle each length form; chunks of 1 split every header byte across calls, and 300000
  // bytes in chunks of 100000 need several reads.
  for (size_t size : {0, 125, 126, 65535, 65536, 300000}) {
    for (size_t chunk : {1, 7, 100000}) {
      SCOPED_TRACE(testing::Message() << size << " in chunks of " << chunk);
      std::string payload(size, 'q');
      // A distinct last byte catches a payload cut short or shifted by one.
      if (size > 0) payload.back() = 'z';
      ReaderFixture f(serverFrame(0x81, payload) + serverFrame(0x89, "") +
                          serverFrame(0x81, "next"),
                      chunk);
      uint8_t type = 0;
      uint64_t got = 0;
      std::string data;
      ASSERT_FALSE(f.reader.readMessage(&type, &got, &data));
      EXPECT_EQ(got, size);
      // EXPECT_TRUE avoids printing payloads of up to 300000 bytes on failure.
      EXPECT_TRUE(data == payload);
      data.clear();
      ASSERT_FALSE(f.reader.readMessage(&type, &got, &data));
      EXPECT_EQ(data, "next");
      // The empty ping between the messages gets exactly one reply.
      EXPECT_EQ(f.replies.size(), 1u);
    }
  }
}

TEST(MessageReader, ReadsPreloadedBytesFirst) {
  std::string first = serverFrame(0x81, "first");
  // The first 3 bytes of the frame are preloaded and the rest arrive 2 at a time, so both messages
  // come out right only if the preloaded bytes are read first.
  ReaderFixture f(first.substr(3) + serverFrame(0x81, "second"), 2);
  f.reader.preload(first.substr(0, 3));
  uint8_t type;
  uint64_t size;
  std::string data;
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(data, "first");
  data.clear();
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(data, "second");
}

// A close payload under 2 bytes counts as having no status and is answered with an empty close; a
// valid code is echoed without its reason; an invalid code, or a reason that is not UTF-8, is
// answered with 1002 and the reason text.
TEST(MessageReader, AnswersCloseByItsRules) {
  const struct {
    const char* name;
    std::string payload;
    std::string wantReply;
    const char* wantError;
  } cases[] = {
      {"1000 with a reason", closePayload(1000, "bye"), closePayload(1000),
       "closed by peer with status 1000: bye"},
      {"no payload", "", "", "closed by peer without a status"},
      {"one byte", "\x03", "", "closed by peer without a status"},
      {"1001", closePayload(1001), closePayload(1001), "status 1001"},
      {"1003", closePayload(1003), closePayload(1003), "status 1003"},
      {"1007", closePayload(1007), closePayload(1007), "status 1007"},
      {"1013", closePayload(1013), closePayload(1013), "status 1013"},
      {"3000", closePayload(3000), closePayload(3000), "status 3000"},
      {"4999 with UTF-8 reason", closePayload(4999, "\xc3\xa9t\xc3\xa9"),
       closePayload(4999), "status 4999: \xc3\xa9t\xc3\xa9"},
      {"1004", closePayload(1004),
       closePayload(1002, "invalid close code 1004"),
       "protocol violation: invalid close code 1004"},
      {"1005", closePayload(1005),
       closePayload(1002, "invalid close code 1005"),
       "invalid close code 1005"},
      {"1006", closePayload(1006),
       closePayload(1002, "invalid close code 1006"),
       "invalid close code 1006"},
      {"1014", closePayload(1014),
       closePayload(1002, "invalid close code 1014"),
       "invalid close code 1014"},
      {"1015", closePayload(1015),
       closePayload(1002, "invalid close code 1015"),
       "invalid close code 1015"},
      {"999", closePayload(999), closePayload(1002, "invalid close code 999"),
       "invalid close code 999"},
      {"2000", closePayload(2000),
       closePayload(1002, "invalid close code 2000"),
       "invalid close code 2000"},
      {"2999", closePayload(2999),
       closePayload(1002, "invalid close code 2999"),
       "invalid close code 2999"},
      {"5000", closePayload(5000),
       closePayload(1002, "invalid close code 5000"),
       "invalid close code 5000"},
      {"reason not UTF-8", closePayload(1000, "a\xff"),
       closePayload(1002, "close reason is not UTF-8"),
       "protocol violation: close reason is not UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The text frame before the close is read first, the close then makes the reader fail, and the
    // frame after it yields nothing.
    ReaderFixture f(serverFrame(0x81, "before") + serverFrame(0x88, c.payload) +
                    serverFrame(0x81, "never read"));
    uint8_t type;
    uint64_t size;
    ASSERT_FALSE(f.reader.readMessage(&type, &size, nullptr));
    Error err = f.reader.readMessage(&type, &size, nullptr);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.wantError));
    // The only reply is the answer to the close.
    ASSERT_EQ(f.replies.size(), 1u);
    EXPECT_EQ(f.replies[0].Opcode, opcode::close);
    EXPECT_EQ(f.replies[0].Payload, c.wantReply);
  }
}

// Each violation must fail with "protocol violation: " plus the reason and send one close with
// status 1002 and the same reason.
TEST(MessageReader, AnswersViolationsWith1002) {
  const std::array<uint8_t, 4> mask{1, 2, 3, 4};
  // A close of 126 bytes is its 2-byte code plus 124 bytes of reason, one over the 125-byte limit
  // for control frames.
  const struct {
    const char* name;
    std::string input;
    const char* wantReason;
  } cases[] = {
      {"RSV1", serverFrame(0xC1, "x"), "reserved bits set"},
      {"RSV2", serverFrame(0xA1, "x"), "reserved bits set"},
      {"RSV3 on a ping", serverFrame(0x99, "x"), "reserved bits set"},
      {"opcode 3", serverFrame(0x83, "x"), "unknown opcode 3"},
      {"opcode 7", serverFrame(0x87, "x"), "unknown opcode 7"},
      {"opcode 0xB", serverFrame(0x8B, "x"), "unknown opcode 11"},
      {"opcode 0xF", serverFrame(0x8F, ""), "unknown opcode 15"},
      {"masked text", serverFrame(0x81, "hi", &mask),
       "masked frame from server"},
      {"masked ping", serverFrame(0x89, "hi", &mask),
       "masked frame from server"},
      {"ping of 126 bytes", serverFrame(0x89, std::string(126, 'p')),
       "control frame too long"},
      {"close of 126 bytes",
       serverFrame(0x88, closePayload(1000, std::string(124, 'r'))),
       "control frame too long"},
      {"ping without FIN", serverFrame(0x09, "x"), "fragmented control frame"},
      {"text inside a fragmented message",
       serverFrame(0x01, "a") + serverFrame(0x81, "b"),
       "new message inside a fragmented one"},
      {"binary inside a fragmented message",
       serverFrame(0x01, "a") + serverFrame(0x00, "b") + serverFrame(0x02, "c"),
       "new message inside a fragmented one"},
      {"continuation without a message", serverFrame(0x80, "x"),
       "continuation frame without a message"},
      // Else every later frame, pings and closes included, would be taken as
      // payload of a message of about 2^63 bytes.
      {"64-bit length with its top bit set",
       bytes({0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 0}) + serverFrame(0x89, "p"),
       "payload length above 2^63-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReaderFixture f(c.input + serverFrame(0x81, "never read"));
    uint8_t type;
    uint64_t size;
    // The first read must already fail; the text frame appended after each case is never
    // delivered.
    Error err = f.reader.readMessage(&type, &size, nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(),
              std::string("protocol violation: ") + c.wantReason);
    ASSERT_EQ(f.replies.size(), 1u);
    EXPECT_EQ(f.replies[0].Opcode, opcode::close);
    EXPECT_EQ(f.replies[0].Payload, closePayload(1002, c.wantReason));
  }
}

TEST(MessageReader, ToleratesWhatTheRFCLeavesToTheClient) {
  // Text is not checked for UTF-8; a ping may carry 125 bytes; a control
  // frame may fall between fragments.
  ReaderFixture f(serverFrame(0x01, "\xff\xfe") +
                  serverFrame(0x89, std::string(125, 'p')) +
                  serverFrame(0x80, "\xc0"));
  uint8_t type;
  uint64_t size;
  std::string data;
  ASSERT_FALSE(f.reader.readMessage(&type, &size, &data));
  EXPECT_EQ(data, "\xff\xfe\xc0");
  ASSERT_EQ(f.replies.size(), 1u);
  // A ping of exactly 125 bytes is echoed whole.
  EXPECT_EQ(f.replies[0].Payload, std::string(125, 'p'));
}

TEST(MessageReader, EndOfStreamFailsForGood) {
  // Each cut ends the input before the frame is complete, starting from no bytes at all.
  for (size_t cut : {0, 1, 3, 7}) {
    SCOPED_TRACE(cut);
    ReaderFixture f(serverFrame(0x81, "abcdef").substr(0, cut));
    uint8_t type;
    uint64_t size;
    Error err = f.reader.readMessage(&type, &size, nullptr);
    EXPECT_EQ(err.message(), "connection ended without a close frame");
    // The error is kept: a second read repeats it without calling the source again.
    int calls = f.sourceCalls;
    EXPECT_EQ(f.reader.readMessage(&type, &size, nullptr).message(),
              err.message());
    EXPECT_EQ(f.sourceCalls, calls);
    EXPECT_TRUE(f.replies.empty());
  }
}

TEST(MessageReader, ViolationIsFinal) {
  ReaderFixture f(serverFrame(0xC1, "x") + serverFrame(0x81, "ok"));
  uint8_t type;
  uint64_t size;
  Error first = f.reader.readMessage(&type, &size, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(f.reader.readMessage(&type, &size, nullptr).message(),
            first.message());
  // No second close is sent after the first violation.
  EXPECT_EQ(f.replies.size(), 1u);
}

}  // namespace
