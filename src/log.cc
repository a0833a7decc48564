#include "log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <span>
#include <vector>

namespace {

// Guards every write to standard error, and nothing else: entries are
// rendered before it is taken.
std::mutex writeMutex;

std::time_t readWallClock() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

void appendTwoDigits(std::string& out, int value) {
  out += static_cast<char>('0' + value / 10 % 10);
  out += static_cast<char>('0' + value % 10);
}

bool isControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

// The length of `text` once escaped by appendEscaped.
size_t escapedSize(std::string_view text) {
  size_t size = text.size();
  for (char c : text) {
    if (isControl(static_cast<unsigned char>(c))) {
      size += c == '\n' || c == '\r' || c == '\t' ? 1 : 3;
    }
  }
  return size;
}

// Appends `text` with each control byte (below 0x20, and DEL) escaped, so
// that no byte of it can end the line or start a terminal sequence.
void appendEscaped(std::string& out, std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  for (char c : text) {
    unsigned char b = static_cast<unsigned char>(c);
    if (!isControl(b)) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
    }
  }
}

void emit(std::time_t when, std::string_view text) {
  logging::writeEntry(STDERR_FILENO, logging::renderEntry(when, text));
}

// A rendered format as the pieces it is made of, in order: views of the
// format, of its text arguments and of its numbers, written here. Nothing
// is copied: a text argument may be megabytes long.
struct FormatPieces {
  FormatPieces(std::string_view format, std::initializer_list<FormatArg> args);
  FormatPieces(const FormatPieces&) = delete;
  FormatPieces& operator=(const FormatPieces&) = delete;

  std::vector<std::string_view> pieces;
  std::deque<std::string> numbers;  // stays put as it grows
};

FormatPieces::FormatPieces(std::string_view format,
                           std::initializer_list<FormatArg> args) {
  // The format's own last line feed ends the entry; renderEntry adds it.
  if (format.ends_with('\n')) format.remove_suffix(1);
  const FormatArg* next = args.begin();
  size_t literal = 0;  // where the format's current run of text began
  for (size_t i = 0; i < format.size(); ++i) {
    std::string_view rest = format.substr(i);
    size_t used = 0;
    if (rest.substr(0, 2) == "%s" || rest.substr(0, 2) == "%d") {
      used = 2;
    } else if (rest.substr(0, 4) == "%.2f") {
      used = 4;
    }
    if (used == 0 || next == args.end()) continue;
    if (i > literal) pieces.push_back(format.substr(literal, i - literal));
    std::visit(
        [this](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string_view>) {
            pieces.push_back(v);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            pieces.push_back(numbers.emplace_back(std::to_string(v)));
          } else {
            pieces.push_back(numbers.emplace_back(formatFixed2(v)));
          }
        },
        next->value());
    ++next;
    i += used - 1;
    literal = i + 1;
  }
  if (format.size() > literal) pieces.push_back(format.substr(literal));
}

}  // namespace

std::string formatFixed2(double value) {
  // std::to_chars with a precision rounds the exact binary value, ties to
  // even, and ignores the locale. 340 integer digits cover every double.
  char buf[400];
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 2);
  if (ec != std::errc()) return "NaN";  // cannot happen for a finite double
  return std::string(buf, end);
}

namespace logging {

std::string renderLine(std::initializer_list<LogOperand> operands) {
  std::string out;
  bool first = true;
  for (const LogOperand& op : operands) {
    if (!first) out += ' ';
    op.appendTo(out);
    first = false;
  }
  return out;
}

std::string renderFatal(std::initializer_list<LogOperand> operands) {
  std::string out;
  const LogOperand* prev = nullptr;
  for (const LogOperand& op : operands) {
    if (prev != nullptr && !prev->isText() && !op.isText()) out += ' ';
    op.appendTo(out);
    prev = &op;
  }
  return out;
}

std::string renderFormat(std::string_view format,
                         std::initializer_list<FormatArg> args) {
  FormatPieces rendered(format, args);
  std::string out;
  for (std::string_view piece : rendered.pieces) out += piece;
  return out;
}

std::string renderEntry(std::time_t when,
                        std::span<const std::string_view> text) {
  static std::once_flag tzOnce;
  std::call_once(tzOnce, [] { tzset(); });

  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) gmtime_r(&when, &local);

  // Sized once: a text from outside may be megabytes, and growing the entry
  // by doubling would hold it twice over.
  std::string out;
  size_t size = 20 + 1;
  for (std::string_view piece : text) size += escapedSize(piece);
  out.reserve(size);
  int year = local.tm_year + 1900;
  if (year < 0) {
    out += '-';
    year = -year;
  }
  if (year < 1000) out.append(year < 10 ? 3 : year < 100 ? 2 : 1, '0');
  out += std::to_string(year);
  out += '/';
  appendTwoDigits(out, local.tm_mon + 1);
  out += '/';
  appendTwoDigits(out, local.tm_mday);
  out += ' ';
  appendTwoDigits(out, local.tm_hour);
  out += ':';
  appendTwoDigits(out, local.tm_min);
  out += ':';
  appendTwoDigits(out, local.tm_sec);
  out += ' ';
  for (std::string_view piece : text) appendEscaped(out, piece);
  out += '\n';
  return out;
}

std::string renderEntry(std::time_t when, std::string_view text) {
  return renderEntry(when, std::span<const std::string_view>(&text, 1));
}

void writeEntry(int fd, std::string_view entry) {
  std::lock_guard<std::mutex> lock(writeMutex);
  while (!entry.empty()) {
    ssize_t n = ::write(fd, entry.data(), entry.size());
    if (n > 0) {
      entry.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      ::poll(&pfd, 1, -1);
    } else {
      return;  // nowhere to report a failed log write; the entry is lost
    }
  }
}

}  // namespace logging

void logLine(std::initializer_list<LogOperand> operands) {
  std::time_t now = readWallClock();
  emit(now, logging::renderLine(operands));
}

void logFormat(std::string_view format, std::initializer_list<FormatArg> args) {
  std::time_t now = readWallClock();
  // Rendered straight into the entry: a text argument from outside may be
  // megabytes long.
  FormatPieces rendered(format, args);
  logging::writeEntry(STDERR_FILENO,
                      logging::renderEntry(now, rendered.pieces));
}

void logFatal(std::initializer_list<LogOperand> operands) {
  std::time_t now = readWallClock();
  emit(now, logging::renderFatal(operands));
  _exit(1);
}
