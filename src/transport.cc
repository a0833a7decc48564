#include "transport.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "system_error.h"

namespace {

using Clock = Transport::Clock;

// How long a TLS send pauses before it tries again when the socket takes
// bytes but TLS makes no progress (see sendTLS).
constexpr int tlsStallPauseMs = 10;

// poll's timeout for `deadline`: -1 without one, 0 once it has passed.
int pollTimeout(Transport::Deadline deadline) {
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

}  // namespace

Error Transport::adopt(void* curl, Mode mode, std::unique_ptr<Transport>* out) {
  static_assert(sizeof curlError_ == CURL_ERROR_SIZE);
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(static_cast<CURL*>(curl), CURLINFO_ACTIVESOCKET, &fd) !=
          CURLE_OK ||
      fd == CURL_SOCKET_BAD) {
    curl_easy_cleanup(static_cast<CURL*>(curl));
    return Error{"connect", "no socket"};
  }
  std::unique_ptr<Transport> t(new Transport(curl, fd, mode));
  // Raw reads block from here on. TLS calls must never block: one of them
  // holding the I/O lock would stall the other thread's.
  int flags = fcntl(fd, F_GETFL);
  int want = mode == Mode::socket ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
  if (flags < 0 || (want != flags && fcntl(fd, F_SETFL, want) < 0)) {
    return Error{"connect", errnoText(errno)};
  }
  *out = std::move(t);
  return Error{};
}

Transport::Transport(void* curl, int fd, Mode mode)
    : curl_(curl), fd_(fd), mode_(mode) {
  // The open's error buffer lives on its stack; later calls report here.
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_ERRORBUFFER, curlError_);
}

Transport::~Transport() { close(); }

void Transport::close() {
  if (curl_ != nullptr) {
    curl_easy_cleanup(static_cast<CURL*>(curl_));  // closes the socket
    curl_ = nullptr;
    fd_ = -1;
  }
}

std::string Transport::curlErrorText(int rc) {
  std::string text = curlError_[0] != '\0'
                         ? curlError_
                         : curl_easy_strerror(static_cast<CURLcode>(rc));
  curlError_[0] = '\0';
  return text;
}

Error Transport::send(std::string_view bytes, Deadline deadline,
                      bool* started) {
  *started = false;
  if (mode_ == Mode::proxyTLS) return sendTLS(bytes, deadline, started);
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL: a peer that has gone makes the write fail with EPIPE
    // instead of ending the process by SIGPIPE.
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      *started = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error{"write", errnoText(errno)};
    }
    int wait = pollTimeout(deadline);
    if (wait == 0) return Error{"write", "timed out"};
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) {
      return Error{"write", errnoText(errno)};
    }
  }
  return Error{};
}

Error Transport::receive(char* buf, size_t capacity, Deadline deadline,
                         size_t* got) {
  if (mode_ == Mode::proxyTLS) return receiveTLS(buf, capacity, deadline, got);
  if (!deadline) {
    for (;;) {
      ssize_t n = recv(fd_, buf, capacity, 0);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return Error{};
      }
      if (errno != EINTR) return Error{"read", errnoText(errno)};
    }
  }
  for (;;) {
    int wait = pollTimeout(deadline);
    if (wait == 0) return Error{"timed out", ""};
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return Error{"read", errnoText(errno)};
    if (r <= 0) continue;
    ssize_t n = recv(fd_, buf, capacity, MSG_DONTWAIT);
    if (n >= 0) {
      *got = static_cast<size_t>(n);
      return Error{};
    }
    if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error{"read", errnoText(errno)};
    }
  }
}

// Waiting on POLLIN alone is enough for a read: OpenSSL may hold decrypted
// bytes, so each round asks libcurl first and polls only after CURLE_AGAIN,
// which means it holds none. With TLS 1.3 a client's read never has to
// write (the answer to a KeyUpdate goes out with the next write), and a
// client's write never reads, so the other thread cannot pull in bytes that
// this wait would miss. A TLS 1.2 proxy that renegotiates is the exception,
// handled on the sending side below.
Error Transport::receiveTLS(char* buf, size_t capacity, Deadline deadline,
                            size_t* got) {
  for (;;) {
    size_t n = 0;
    CURLcode rc;
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      ++ioCalls_;
      rc = curl_easy_recv(static_cast<CURL*>(curl_), buf, capacity, &n);
      if (rc != CURLE_OK && rc != CURLE_AGAIN) failure = curlErrorText(rc);
    }
    if (rc == CURLE_OK) {
      *got = n;
      return Error{};
    }
    if (rc != CURLE_AGAIN) return Error{"read", failure};
    int wait = pollTimeout(deadline);
    if (wait == 0) return Error{"timed out", ""};
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) {
      return Error{"read", errnoText(errno)};
    }
  }
}

Error Transport::sendTLS(std::string_view bytes, Deadline deadline,
                         bool* started) {
  size_t sent = 0;
  bool writable = false;  // the last wait saw the socket take bytes
  while (sent < bytes.size()) {
    size_t n = 0;
    CURLcode rc;
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(ioMutex_);
      ++ioCalls_;
      rc = curl_easy_send(static_cast<CURL*>(curl_), bytes.data() + sent,
                          bytes.size() - sent, &n);
      if (rc != CURLE_OK && rc != CURLE_AGAIN) failure = curlErrorText(rc);
    }
    if (rc == CURLE_OK) {
      sent += n;
      if (n > 0) *started = true;
      writable = false;
      continue;
    }
    if (rc != CURLE_AGAIN) return Error{"write", failure};
    // OpenSSL keeps the record it could not write whole and goes on with it
    // when called again with the same bytes: they count as taken, and a
    // later write of other bytes would break the stream.
    *started = true;
    int wait = pollTimeout(deadline);
    if (wait == 0) return Error{"write", "timed out"};
    pollfd p{fd_, POLLOUT, 0};
    if (writable) {
      // libcurl reports "socket full" and "TLS must read first" alike. The
      // socket took bytes a moment ago and still no progress: TLS waits for
      // a record from the proxy (a TLS 1.2 renegotiation), which the next
      // try or the reader thread reads. Pause briefly instead of spinning;
      // not on POLLIN, which bytes that the reader thread has yet to read
      // would keep firing. POLLERR and POLLHUP still end the pause.
      p.events = 0;
      wait = wait < 0 ? tlsStallPauseMs : std::min(wait, tlsStallPauseMs);
    }
    int r = poll(&p, 1, wait);
    if (r < 0 && errno != EINTR) return Error{"write", errnoText(errno)};
    writable = r > 0 && (p.revents & POLLOUT) != 0;
  }
  return Error{};
}
