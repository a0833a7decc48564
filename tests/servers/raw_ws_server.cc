#include "raw_ws_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "websocket_frames.h"
#include "websocket_handshake.h"

RawServer::RawServer() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(listener_, 4) == 0 &&
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port_ = ntohs(addr.sin_port);
  }
}

RawServer::~RawServer() {
  if (client_ >= 0) close(client_);
  if (listener_ >= 0) close(listener_);
}

std::string RawServer::url(std::string_view target) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + std::string(target);
}

bool RawServer::accept(std::chrono::milliseconds limit) {
  pollfd p{listener_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
  client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string byte;
  while (request_.size() < 4 ||
         request_.compare(request_.size() - 4, 4, "\r\n\r\n") != 0) {
    if (!readExact(1, &byte, deadline)) return false;
    request_ += byte;
  }
  return true;
}

std::string RawServer::requestHeader(std::string_view name) const {
  size_t pos = request_.find("\r\n");
  while (pos != std::string::npos) {
    size_t start = pos + 2;
    size_t end = request_.find("\r\n", start);
    if (end == std::string::npos || end == start) break;
    std::string_view line(request_.data() + start, end - start);
    size_t colon = line.find(':');
    if (colon == name.size() &&
        strncasecmp(line.data(), name.data(), name.size()) == 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    pos = end;
  }
  return "";
}

void RawServer::replySwitching(std::string_view extra) {
  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      computeAcceptKey(requestHeader("Sec-WebSocket-Key")) + "\r\n\r\n";
  reply += extra;
  sendRaw(reply);
}

void RawServer::sendRaw(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n =
        send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

RawServer::Received RawServer::receiveSome(
    std::string* into, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Received::timedOut;
    pollfd p{client_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t got = recv(client_, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return Received::ended;
    into->append(buf, static_cast<size_t>(got));
    return Received::data;
  }
}

bool RawServer::readExact(size_t n, std::string* out,
                          std::chrono::steady_clock::time_point deadline) {
  while (buffered_.size() < n) {
    if (receiveSome(&buffered_, deadline) != Received::data) return false;
  }
  *out = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return true;
}

bool RawServer::readFrame(ClientFrame* out, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  ClientFrame f;
  std::string head;
  if (!readExact(2, &head, deadline)) return false;
  auto b0 = static_cast<uint8_t>(head[0]), b1 = static_cast<uint8_t>(head[1]);
  f.Raw = head;
  f.Fin = (b0 & 0x80) != 0;
  f.Rsv = b0 & 0x70;
  f.Opcode = b0 & 0x0F;
  f.Masked = (b1 & 0x80) != 0;
  f.Length = b1 & 0x7F;
  if (f.Length >= 126) {
    std::string ext;
    if (!readExact(f.Length == 126 ? 2 : 8, &ext, deadline)) return false;
    f.Raw += ext;
    f.Length = 0;
    for (char c : ext) f.Length = f.Length << 8 | static_cast<uint8_t>(c);
  }
  if (f.Masked) {
    std::string key;
    if (!readExact(4, &key, deadline)) return false;
    f.Raw += key;
    for (int i = 0; i < 4; ++i) f.Mask[i] = static_cast<uint8_t>(key[i]);
  }
  std::string payload;
  if (!readExact(f.Length, &payload, deadline)) return false;
  f.Raw += payload;
  for (size_t i = 0; i < payload.size(); ++i) {
    payload[i] = static_cast<char>(payload[i] ^ (f.Masked ? f.Mask[i % 4] : 0));
  }
  f.Payload = payload;
  *out = std::move(f);
  return true;
}

bool RawServer::waitForEnd(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    buffered_.clear();  // whatever still comes is dropped
    switch (receiveSome(&buffered_, deadline)) {
      case Received::data:
        break;
      case Received::ended:
        return true;
      case Received::timedOut:
        return false;
    }
  }
}

bool RawServer::waitForStall(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int last = -1, steady = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    int queued = 0;
    if (ioctl(client_, FIONREAD, &queued) != 0) return false;
    steady = queued > 0 && queued == last ? steady + 1 : 0;
    if (steady >= 25) return true;  // half a second without growth
    last = queued;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void RawServer::dropClient(bool reset) {
  if (client_ < 0) return;
  if (reset) {
    linger l{1, 0};
    setsockopt(client_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  close(client_);
  client_ = -1;
}

std::string serverFrame(uint8_t byte0, std::string_view payload,
                        const std::array<uint8_t, 4>* mask) {
  std::string f(1, static_cast<char>(byte0));
  uint8_t maskBit = mask ? 0x80 : 0x00;
  uint64_t n = payload.size();
  if (n <= 125) {
    f += static_cast<char>(maskBit | n);
  } else if (n <= 0xFFFF) {
    f += static_cast<char>(maskBit | 126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(maskBit | 127);
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((n >> s) & 0xFF);
  }
  std::string body(payload);
  if (mask) {
    f.append(reinterpret_cast<const char*>(mask->data()), 4);
    for (size_t i = 0; i < body.size(); ++i) {
      body[i] = static_cast<char>(body[i] ^ (*mask)[i % 4]);
    }
  }
  return f + body;
}

std::string closePayload(unsigned code, std::string_view reason) {
  std::string p;
  p += static_cast<char>(code >> 8);
  p += static_cast<char>(code & 0xFF);
  return p + std::string(reason);
}
