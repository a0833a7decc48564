#include "websocket.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

#include "proxy.h"
#include "secure_random.h"
#include "websocket_handshake.h"

using Clock = std::chrono::steady_clock;

// ---- WebSocket --------------------------------------------------------------

Error WebSocket::open(std::string_view url, std::unique_ptr<WebSocket>* out,
                      std::chrono::milliseconds timeout,
                      const DialOptions& options) {
  auto deadline = Clock::now() + timeout;
  WebSocketURL u;
  if (Error err = parseWebSocketURL(url, &u)) return err;

  ProxySettings proxy;
  if (Error err =
          chooseProxy(u.Host, gatewayProxyVariables, options.env, &proxy)) {
    return err;
  }
  // What libcurl's or the OS's texts must never carry: the proxy's
  // credentials and the URL's query (the bot's token), whole and by value.
  std::vector<std::string> secrets = proxy.secrets();
  if (size_t q = u.Target.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(u.Target).substr(q + 1);
    secrets.emplace_back(query);
    for (size_t at = 0; at <= query.size();) {
      size_t end = std::min(query.find('&', at), query.size());
      std::string_view pair = query.substr(at, end - at);
      if (size_t eq = pair.find('='); eq != pair.npos) {
        secrets.emplace_back(pair.substr(eq + 1));
      }
      at = end + 1;
    }
  }

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Error{"connect", "curl_easy_init failed"};
  // Owns the socket until a WebSocket takes the handle.
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl, curl_easy_cleanup);

  // libcurl makes the TCP connection only, through the proxy when one
  // applies. Its URL holds host and port alone, so that none of its error
  // texts can show the query (the bot's token).
  bool v6 = u.Host.find(':') != std::string::npos;
  std::string curlURL = "http://" + (v6 ? "[" + u.Host + "]" : u.Host) + ":" +
                        std::to_string(u.Port) + "/";
  char curlError[CURL_ERROR_SIZE] = "";
  long ms = std::max<long>(1, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_URL, curlURL.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curlError);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  applyProxy(curl, proxy, options.proxyCAFile);
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    return Error{"connect",
                 scrubSecrets(curlError[0] ? curlError : curl_easy_strerror(rc),
                              secrets)};
  }
  long connectCode = 0;
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode != 0 && connectCode != 200) {
    return Error{"proxy",
                 "CONNECT answered with status " + std::to_string(connectCode)};
  }
  // Over an HTTPS proxy the socket carries TLS records: every byte goes
  // through libcurl.
  bool overTLS = proxy.Scheme == "https";
  std::unique_ptr<Transport> transport;
  if (Error err = Transport::adopt(
          handle.release(),
          overTLS ? Transport::Mode::proxyTLS : Transport::Mode::socket,
          &transport)) {
    return err;
  }

  std::string key;
  if (Error err = makeHandshakeKey(&key)) {
    return Error{"handshake", err.message()};
  }
  bool started = false;
  if (Error err =
          transport->send(buildHandshakeRequest(u, key), deadline, &started)) {
    return Error{"handshake", scrubSecrets(err.message(), secrets)};
  }
  std::string reply;
  size_t headEnd = std::string::npos;
  while (headEnd == std::string::npos) {
    if (reply.size() > maxReplyHead) {
      return Error{"bad handshake", "reply head too large"};
    }
    char buf[4096];
    size_t got = 0;
    if (Error err = transport->receive(buf, sizeof buf, deadline, &got)) {
      return Error{"handshake", scrubSecrets(err.message(), secrets)};
    }
    if (got == 0) {
      return Error{"handshake", "connection closed before the reply"};
    }
    reply.append(buf, got);
    headEnd = findHeadEnd(reply);
  }
  std::string_view head = std::string_view(reply).substr(0, headEnd);
  if (Error err = checkHandshakeReply(head, key)) return err;

  // Bytes after the head are the server's first frames.
  out->reset(new WebSocket(std::move(transport),
                           std::string_view(reply).substr(headEnd)));
  return Error{};
}

WebSocket::WebSocket(std::unique_ptr<Transport> transport,
                     std::string_view leftover)
    : transport_(std::move(transport)),
      reader_(
          [this](char* buf, size_t capacity, size_t* got) {
            return transport_->receive(buf, capacity, std::nullopt, got);
          },
          [this](uint8_t op, std::string_view payload) {
            writeReply(op, payload);
          }) {
  reader_.preload(leftover);
}

WebSocket::~WebSocket() { close(); }

void WebSocket::close() { transport_->close(); }

Error WebSocket::readMessage(uint8_t* type, uint64_t* size, std::string* data) {
  return reader_.readMessage(type, size, data);
}

Error WebSocket::recordedWriteError() {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return writeErr_;
}

Error WebSocket::recordWriteError(Error err) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  if (!writeErr_) writeErr_ = std::move(err);
  return writeErr_;
}

bool WebSocket::lockWriter(std::optional<Clock::time_point> deadline) {
  std::unique_lock<std::mutex> lock(writerMutex_);
  auto free = [this] { return !writing_; };
  if (!deadline) {
    writerFree_.wait(lock, free);
  } else if (!writerFree_.wait_until(lock, *deadline, free)) {
    return false;
  }
  writing_ = true;
  return true;
}

void WebSocket::unlockWriter() {
  {
    std::lock_guard<std::mutex> lock(writerMutex_);
    writing_ = false;
  }
  writerFree_.notify_all();
}

Error WebSocket::writeFrame(uint8_t op, bool fin, std::string_view payload,
                            FrameKind kind, bool* written) {
  *written = false;
  std::optional<Clock::time_point> deadline;
  if (kind == FrameKind::control) {
    deadline = Clock::now() + controlReplyTimeout;
  }
  if (!lockWriter(deadline)) return Error{"write", "write lock busy"};
  struct Unlock {
    WebSocket* ws;
    ~Unlock() { ws->unlockWriter(); }
  } unlock{this};
  // The write itself gets its own second.
  if (deadline) deadline = Clock::now() + controlReplyTimeout;
  if (Error err = recordedWriteError()) return err;

  std::array<uint8_t, 4> mask;
  if (Error err = secureRandom(mask.data(), mask.size())) return err;
  std::string frame = encodeFrame(op, fin, payload, mask);
  bool started = false;
  if (Error err = transport_->send(frame, deadline, &started)) {
    // A control reply that timed out before its first byte leaves the
    // stream intact and is just dropped; a frame cut short is not.
    if (kind == FrameKind::control && !started && err.cause == "timed out") {
      return err;
    }
    return recordWriteError(err);
  }
  // RFC 6455 section 5.5.1: nothing may follow a close frame.
  if (op == opcode::close) {
    (void)recordWriteError(Error{"close frame sent", ""});
  }
  *written = true;
  return Error{};
}

void WebSocket::writeReply(uint8_t op, std::string_view payload) {
  bool written = false;
  // A control reply that fails is dropped: the read goes on (ping) or fails
  // on its own account (close), and a failed write is recorded for sends.
  (void)writeFrame(op, true, payload, FrameKind::control, &written);
}

Error WebSocket::writeText(std::string_view data) {
  TextMessage message(*this);
  message.append(data);
  return message.finish();
}

void WebSocket::TextMessage::append(std::string_view bytes) {
  // A frame goes out only once a byte after it is known: the last frame
  // carries FIN.
  if (!pending_.empty()) {
    size_t take = std::min(maxFramePayload - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (bytes.empty()) return;
    sendFrame(pending_, false);
    pending_.clear();
  }
  while (!err_ && bytes.size() > maxFramePayload) {
    sendFrame(bytes.substr(0, maxFramePayload), false);
    bytes.remove_prefix(maxFramePayload);
  }
  if (!err_) pending_.assign(bytes);
}

Error WebSocket::TextMessage::finish() {
  if (!err_) sendFrame(pending_, true);
  pending_.clear();
  return err_;
}

void WebSocket::TextMessage::sendFrame(std::string_view payload, bool fin) {
  if (err_) return;
  bool written = false;
  err_ = ws_.writeFrame(first_ ? opcode::text : opcode::continuation, fin,
                        payload, FrameKind::data, &written);
  first_ = false;
}
