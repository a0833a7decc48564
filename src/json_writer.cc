#include "json_writer.h"

#include <algorithm>

#include "utf8.h"

namespace {

// Collects encoded bytes and hands them to a sink whenever a few KiB have
// gathered, so that no encoding is ever held whole. Appends like a
// std::string, so the encoders below serve both.
class ChunkedOutput {
 public:
  explicit ChunkedOutput(const JSONSink& sink) : sink_(sink) {
    buf_.reserve(chunkSize + 16);
  }
  ~ChunkedOutput() { flush(); }
  ChunkedOutput(const ChunkedOutput&) = delete;
  ChunkedOutput& operator=(const ChunkedOutput&) = delete;

  ChunkedOutput& operator+=(char c) {
    buf_ += c;
    if (buf_.size() >= chunkSize) flush();
    return *this;
  }
  ChunkedOutput& operator+=(std::string_view s) { return append(s); }
  ChunkedOutput& append(std::string_view s) {
    if (buf_.size() + s.size() >= chunkSize) {
      flush();
      if (s.size() >= chunkSize) {
        sink_(s);
        return *this;
      }
    }
    buf_ += s;
    return *this;
  }
  void flush() {
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }

 private:
  static constexpr size_t chunkSize = 4096;
  const JSONSink& sink_;
  std::string buf_;
};

template <typename Output>
void appendString(Output& out, std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8SequenceLength(text.substr(i));
      if (n == 0) {
        out += "\\ufffd";  // only this byte; decoding resumes at the next
        ++i;
      } else if (n == 3 && c == 0xE2 && text[i + 1] == '\x80' &&
                 (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
        // U+2028 and U+2029 end lines in JavaScript source.
        out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 3;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      // Escaped so that the text is safe inside HTML.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

template <typename Output>
void appendValue(Output& out, const JSONValue& value) {
  if (!value.IsObject) {
    appendString(out, value.Text);
    return;
  }
  std::vector<const JSONMember*> sorted;
  sorted.reserve(value.Members.size());
  for (const auto& m : value.Members) sorted.push_back(&m);
  // std::string compares its bytes as unsigned char, so this is byte-wise
  // order with a prefix first.
  std::stable_sort(
      sorted.begin(), sorted.end(),
      [](const JSONMember* a, const JSONMember* b) { return a->Key < b->Key; });
  out += '{';
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += ',';
    appendString(out, sorted[i]->Key);
    out += ':';
    appendValue(out, sorted[i]->Value);
  }
  out += '}';
}

}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
  appendString(out, text);
}

std::string encodeJSONString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJSONString(out, text);
  return out;
}

std::string encodeJSON(const JSONValue& value) {
  std::string out;
  appendValue(out, value);
  return out;
}

void encodeJSONTo(const JSONValue& value, const JSONSink& sink) {
  ChunkedOutput out(sink);
  appendValue(out, value);
}
