// The process-wide logger, the bot's only diagnostic output. Every entry is
// exactly one line on standard error: the local date and time, a blank, the
// text with its control bytes escaped, and one line feed. Each entry is
// handed to standard error in one write under one process-wide lock, so the
// lines of different threads never interleave. No levels, no configuration.
//
// Texts from outside (a game's name, a peer's close reason, a server's
// header) go into entries as they are, so the escaping is what keeps them
// from forging a line or driving the reader's terminal: each byte below 0x20
// and 0x7F is written as "\n", "\r", "\t" or "\x" with two lower-case hex
// digits ("\x1b" for ESC). Every other byte, backslash and UTF-8 included,
// is written unchanged, so an escape in the log is not always an escaped
// byte: the text may have held a backslash and an "n".
//
// All functions here are safe to call from any thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"

/// One operand of logLine and logFatal: a text, or an error value shown as
/// its message. The two kinds differ only in logFatal's spacing rule. An
/// operand views its argument, which must outlive the call (a temporary
/// argument does); it is rendered only after the clock has been read.
class LogOperand {
 public:
  LogOperand(std::string_view text) : text_(text) {}
  LogOperand(const char* text) : text_(text) {}
  LogOperand(const std::string& text) : text_(text) {}
  LogOperand(const Error& err) : err_(&err) {}

  bool isText() const { return err_ == nullptr; }
  void appendTo(std::string& out) const {
    if (err_ != nullptr) {
      out += err_->message();
    } else {
      out += text_;
    }
  }

 private:
  std::string_view text_;
  const Error* err_ = nullptr;
};

/// One operand of logFormat, for the conversions "%s" (a text), "%d" (a
/// signed 64-bit integer) and "%.2f" (a double). A text operand is viewed,
/// like a LogOperand.
class FormatArg {
 public:
  FormatArg(std::string_view text) : value_(text) {}
  FormatArg(const char* text) : value_(std::string_view(text)) {}
  FormatArg(const std::string& text) : value_(std::string_view(text)) {}
  FormatArg(int value) : value_(int64_t{value}) {}
  FormatArg(long value) : value_(int64_t{value}) {}
  FormatArg(long long value) : value_(int64_t{value}) {}
  FormatArg(double value) : value_(value) {}

  const std::variant<std::string_view, int64_t, double>& value() const {
    return value_;
  }

 private:
  std::variant<std::string_view, int64_t, double> value_;
};

/// Logs the operands joined by one blank each. A line feed inside or at the
/// end of an operand is text and comes out escaped.
void logLine(std::initializer_list<LogOperand> operands);

/// Logs `format` with each "%s", "%d" and "%.2f" replaced by the next
/// argument. One line feed that ends `format` itself is taken as the entry's
/// own end; every other one, an argument's last byte included, is text and
/// comes out escaped.
void logFormat(std::string_view format, std::initializer_list<FormatArg> args);

/// Logs the operands joined without separator, except for one blank between
/// two adjacent error values, then ends the process with status 1 at once,
/// running no clean-up. Also exits when the write failed.
[[noreturn]] void logFatal(std::initializer_list<LogOperand> operands);

/// "%.2f": fixed notation with two decimals, rounded from the exact binary
/// value of `value`, ties to even ("0.12" for 0.125, "100.00" for 99.995).
std::string formatFixed2(double value);

// The pieces of an entry, exposed for tests.
namespace logging {

/// The text of the entry that logLine, logFatal and logFormat make: before
/// the prefix, the escaping and the line feed that ends the entry.
std::string renderLine(std::initializer_list<LogOperand> operands);
std::string renderFatal(std::initializer_list<LogOperand> operands);
std::string renderFormat(std::string_view format,
                         std::initializer_list<FormatArg> args);

/// The whole entry for `text` logged at wall-clock second `when`:
/// "YYYY/MM/DD HH:MM:SS ", the text with its control bytes escaped (a line
/// feed at its end included), and one line feed. Local time follows TZ
/// (empty: UTC; a zone that cannot be loaded: UTC).
std::string renderEntry(std::time_t when, std::string_view text);
/// The same for a text given as consecutive pieces.
std::string renderEntry(std::time_t when,
                        std::span<const std::string_view> text);

/// Writes `entry` to `fd` whole under the logger's lock, finishing partial
/// writes, repeating interrupted ones and waiting while `fd` is not ready.
/// A failed write is dropped: the logger has nowhere to report it.
void writeEntry(int fd, std::string_view entry);

}  // namespace logging
