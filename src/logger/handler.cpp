/*
 * Turns a Record into one finished line and hands it to the writer in a single Write call. Format
 * builds the line in a local string: texts pass through quoting or escaping, while flags and
 * finite numbers are written bare. The time text is cached per thread, so formatting takes no
 * lock. Handle does no level check of its own; Enabled must be asked first, as Logger::Log does.
 */
#include "logger/handler.h"

#include "base/text/text.h"
#include "base/text/time.h"

#include <cmath>
#include <iterator>

namespace brindell::logger {

namespace {

// Printable ASCII that needs no escape inside a JSON string.
bool JSONSafe(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != '\\'; }

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += base::Quote(s);
  } else {
    out.append(s);
  }
}

// Copies safe bytes and valid multi-byte characters as they are and escapes the rest, so no raw
// line break gets in and a JSON record stays on one line.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (JSONSafe(b)) {
        out += static_cast<char>(b);
      } else {
        switch (b) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out += kHex[b >> 4];
            out += kHex[b & 0xf];
        }
      }
      ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = base::DecodeRune(s, i, &size);
    // Size 1 tells an undecodable byte from a genuine U+FFFD, which takes three bytes in UTF-8 and
    // is copied below. One bad byte is replaced and the scan goes on at the next.
    if (r == 0xFFFD && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but they end lines in JavaScript.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

// Just strings can be quoted, so the text "7" and the number 7 look the same in a text record.
void AppendTextValue(std::string& out, const AttrValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendTextString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          out += base::FormatFloat(x);
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

void AppendJSONValue(std::string& out, const AttrValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendJSONString(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          if (std::isfinite(x)) {
            out += base::FormatFloatJSON(x);
          } else {
            AppendJSONString(out, base::FormatFloat(x));  // JSON has no NaN or infinities
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v);
}

// The part before the last slash, as a view into file: "a/b.cpp" gives "a", while "b.cpp" and
// "/b.cpp" both give an empty view.
std::string_view Dir(std::string_view file) {
  std::size_t slash = file.find_last_of('/');
  return slash == std::string_view::npos ? std::string_view() : file.substr(0, slash);
}

}  // namespace

Level ParseLevel(std::string_view text) {
  // The whole text must match and blanks are not trimmed, so "warning" and " warn" both end up as
  // info.
  std::string lower = base::ToLowerASCII(text);
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // JSONSafe rejects the backslash, but a text record may hold one bare, so it is exempted
      // first: C:\models stays unquoted.
      if (b != '\\' && (b == ' ' || b == '=' || !JSONSafe(b))) return true;
      ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = base::DecodeRune(s, i, &size);
    if ((r == 0xFFFD && size == 1) || base::IsSpace(r) || !base::IsPrint(r)) return true;
    i += size;
  }
  return false;
}

bool KeepSource(std::string_view file) {
  if (file.empty()) return false;
  // The package's folder and the folders below it (the set-ups in setup/).
  static const std::string_view kOwnDir = Dir(__FILE__);
  // An empty folder must skip this test: it is a prefix of every path, and the slash check would
  // then drop each absolute one.
  if (!kOwnDir.empty()) {
    std::string_view dir = Dir(file);
    // The slash check stops a sibling folder such as logger2 from matching logger. The index is in
    // range, since a prefix that is not equal leaves dir longer.
    if (dir == kOwnDir || (base::HasPrefix(dir, kOwnDir) && dir[kOwnDir.size()] == '/')) return false;
  }
  // With no slash, npos + 1 wraps to 0 and the whole text is the name.
  std::string_view name = file.substr(file.find_last_of('/') + 1);
  if (std::size_t dot = name.find_last_of('.'); dot != std::string_view::npos && dot > 0) {
    name = name.substr(0, dot);
  }
  return !base::HasSuffix(name, "log");
}

std::string FormatRecordTime(std::int64_t unix_nano) {
  // Many records share one second; keep that second's text per thread.
  thread_local std::int64_t cached_sec = INT64_MIN;
  thread_local std::string cached_text;
  // Rounds down before 1970 too, where plain division would round towards zero: -1 ns belongs to
  // second -1, not 0.
  std::int64_t sec = unix_nano >= 0 ? unix_nano / 1000000000 : (unix_nano - 999999999) / 1000000000;
  if (sec != cached_sec) {
    cached_text = base::Time::FromUnix(sec).Local().FormatRFC3339();
    cached_sec = sec;
  }
  return cached_text;
}

TextHandler::TextHandler(std::shared_ptr<Writer> out, HandlerOptions options)
    : out_(std::move(out)), options_(options) {}

std::string TextHandler::Format(const Record& r) const {
  std::string line;
  line.reserve(96 + r.message.size() + 24 * r.attrs.size());
  line += "time=";
  AppendTextString(line, FormatRecordTime(r.unix_nano));
  line += " level=";
  line += LevelName(r.level);
  if (options_.add_source && KeepSource(r.source_file)) {
    line += " source=";
    AppendTextString(line, fmt::format("{}:{}", r.source_file, r.source_line));
  }
  line += " msg=";
  AppendTextString(line, r.message);
  for (const Attr& a : r.attrs) {
    line += ' ';
    AppendTextString(line, a.key);
    line += '=';
    AppendTextValue(line, a.value);
  }
  line += '\n';
  return line;
}

void TextHandler::Handle(const Record& record) {
  // A null writer drops the record. The status of Write is discarded, so a failure does not reach
  // the code that logged.
  if (out_) (void)out_->Write(Format(record));
}

JSONHandler::JSONHandler(std::shared_ptr<Writer> out, HandlerOptions options)
    : out_(std::move(out)), options_(options) {}

std::string JSONHandler::Format(const Record& r) const {
  std::string line;
  line.reserve(96 + r.message.size() + 24 * r.attrs.size());
  line += "{\"time\":";
  AppendJSONString(line, FormatRecordTime(r.unix_nano));
  line += ",\"level\":";
  AppendJSONString(line, LevelName(r.level));
  line += ",\"msg\":";
  AppendJSONString(line, r.message);
  for (const Attr& a : r.attrs) {
    line += ',';
    AppendJSONString(line, a.key);
    line += ':';
    AppendJSONValue(line, a.value);
  }
  line += "}\n";
  return line;
}

void JSONHandler::Handle(const Record& record) {
  if (out_) (void)out_->Write(Format(record));
}

}  // namespace brindell::logger
