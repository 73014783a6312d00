/*
 * Repairs Chinese text that was UTF-8 but was once read as GB18030, in whole bodies and in event
 * streams. Every path ends in repairMojibakeString, which encodes a suspicious string back to
 * GB18030 and keeps the result only when it is valid UTF-8 with fewer tell-tale characters. JSON
 * is repaired string by string and event streams line by line, so that the markup around the text
 * stays intact. Whole bodies enter through repairUpstreamTextResponse; live streams are wrapped in
 * a reader that repairs lines as they arrive.
 */
#include "api/openai/shared/text_repair.h"

#include "base/text/text.h"
#include "net/client/sse.h"

#include <iconv.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <map>
#include <vector>

namespace brindell::api::openai {

namespace {

// Characters that UTF-8 Chinese text turns into when read as GB18030.
constexpr char32_t kMarkers[] = {
    0xFFFD, 0x951F, 0x9239, 0x6D63, 0x72B2, 0x30BD, 0x95B2, 0x5FCF, 0x5BE5, 0x5B49, 0x95BF,
    0x71B8, 0x67BB, 0x93B7, 0x95B9, 0x95BA, 0x95BB, 0x9420, 0x941F, 0x9418, 0x9288, 0x7F01,
    0x95B8, 0x935D, 0x9413, 0x9359, 0x9369, 0x99D0, 0x705E, 0x701A, 0x93CD, 0x6D93, 0x7F02,
    0x7EEE, 0x940E, 0x6FE1, 0x8930, 0x5A08, 0x93AF, 0x95C2, 0x9355, 0x5A11, 0x5A34, 0x936B,
};

bool IsMarker(char32_t r) { return std::find(std::begin(kMarkers), std::end(kMarkers), r) != std::end(kMarkers); }

// text (UTF-8) encoded as GB18030, or nullopt when iconv cannot.
std::optional<std::string> EncodeGB18030(std::string_view text) {
  // iconv_open takes the target encoding first and the source second.
  iconv_t cd = iconv_open("GB18030", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // A two-byte UTF-8 character can need four bytes in GB18030, so twice the input covers the worst
  // growth; six bytes of text get 28.
  out.resize(text.size() * 2 + 16);
  char* in_ptr = const_cast<char*>(text.data());
  std::size_t in_left = text.size();
  char* out_ptr = out.data();
  std::size_t out_left = out.size();
  bool ok = true;
  while (in_left > 0) {
    if (iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left) == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) {
        // iconv has already moved in_ptr past what it converted, so the loop resumes there. resize
        // may move the buffer, so out_ptr is rebuilt from the number of bytes written.
        std::size_t used = out.size() - out_left;
        out.resize(out.size() * 2);
        out_ptr = out.data() + used;
        out_left = out.size() - used;
        continue;
      }
      // Any other error means a character or byte sequence iconv cannot convert; one is enough to
      // give up the whole text.
      ok = false;
      break;
    }
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(out.size() - out_left);
  return out;
}

bool IsTokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// Names are stored in lower case and the map sorts them, so a type written back may list its
// parameters in another order than it came.
struct MediaType {
  std::string type;  // "text/event-stream"
  std::map<std::string, std::string> params;
};

// Parses "type/subtype; name=value; ..." as mail and HTTP write media types.
std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType mt;
  std::size_t semi = v.find(';');
  std::string_view base = base::TrimSpace(v.substr(0, semi));
  std::size_t slash = base.find('/');
  // The split is at the first slash and a token holds none, so "a/b/c" fails on its second part.
  if (slash == std::string_view::npos || !IsToken(base.substr(0, slash)) || !IsToken(base.substr(slash + 1))) {
    return std::nullopt;
  }
  mt.type = base::ToLowerASCII(base);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  // Each turn takes one name=value and the ";" behind it. A single trailing ";" leaves nothing and
  // is accepted; a doubled one stays at the head of the next name and fails the parse.
  while (!base::TrimSpace(rest).empty()) {
    rest = base::TrimSpace(rest);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = base::TrimSpace(rest.substr(0, eq));
    if (!IsToken(name)) return std::nullopt;
    rest = base::TrimSpace(rest.substr(eq + 1));
    std::string value;
    if (!rest.empty() && rest[0] == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash gives way to the character after it, so an escaped quote joins the value and
        // does not end it.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      std::size_t end = 0;
      while (end < rest.size() && IsTokenChar(rest[end])) ++end;
      value = std::string(rest.substr(0, end));
      // An unquoted value must have at least one character; an empty one is accepted only as "".
      if (value.empty()) return std::nullopt;
      rest = rest.substr(end);
    }
    rest = base::TrimSpace(rest);
    if (!rest.empty()) {
      if (rest[0] != ';') return std::nullopt;
      rest = rest.substr(1);
    }
    // When a name comes twice, the later value stays.
    mt.params[base::ToLowerASCII(name)] = std::move(value);
  }
  return mt;
}

std::string FormatMediaType(const MediaType& mt) {
  std::string out = mt.type;
  for (const auto& [k, v] : mt.params) {
    out += "; " + k + "=";
    // An empty value is no token, so it is written as "", the form ParseMediaType reads back.
    if (IsToken(v)) {
      out += v;
    } else {
      out += '"';
      for (char c : v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

// The empty line that ends an event ("\n" or "\r\n").
bool IsBlankLine(std::string_view line) { return line == "\n" || line == "\r\n"; }

base::Error RepairLineTooLong() {
  return base::Error(fmt::format("event stream line longer than {} bytes", kMaxRepairLine),
                     std::string(net::kLineTooLongCode));
}

}  // namespace

int mojibakeScore(std::string_view text) {
  int score = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Every tell-tale character lies outside ASCII.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t size = 0;
    char32_t r = base::DecodeRune(text, i, &size);
    if (IsMarker(r)) ++score;
    // A decode that reports no size still moves on one byte, so the loop ends on every input.
    i += size == 0 ? 1 : size;
  }
  return score;
}

std::string repairMojibakeString(std::string_view text) {
  if (base::IsBlank(text)) return std::string(text);
  const int score = mojibakeScore(text);
  // These characters can also occur in genuine text, so a single one is not taken as a sign of
  // damage.
  if (score < 2) return std::string(text);
  std::optional<std::string> bytes = EncodeGB18030(text);
  // "你好" is E4 BD A0 E5 A5 BD in UTF-8; read in pairs as GB18030 it shows as "浣犲ソ". Encoding those
  // three characters back gives the six bytes again, which are valid UTF-8. Genuine Chinese
  // encoded this way seldom is, and then stays as it was.
  if (!bytes || !base::IsValidUTF8(*bytes)) return std::string(text);
  // The score must fall, not just stay level, or the original is kept.
  if (*bytes != text && mojibakeScore(*bytes) < score) return std::move(*bytes);
  return std::string(text);
}

// Rebuilds the value from the leaves up and tells whether any string or member name changed.
// repairJSONBytes relies on that flag to hand back the original bytes, so a change at any depth
// has to reach the top.
std::pair<base::Json, bool> repairJSONValue(const base::Json& value) {
  if (value.is_object()) {
    base::Json out = base::Json::object();
    bool changed = false;
    for (auto it = value.begin(); it != value.end(); ++it) {
      std::string key = repairMojibakeString(it.key());
      auto [v, c] = repairJSONValue(it.value());
      changed |= c || key != it.key();
      out[std::move(key)] = std::move(v);
    }
    return {std::move(out), changed};
  }
  if (value.is_array()) {
    base::Json out = base::Json::array();
    bool changed = false;
    for (const auto& e : value) {
      auto [v, c] = repairJSONValue(e);
      changed |= c;
      out.push_back(std::move(v));
    }
    return {std::move(out), changed};
  }
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    std::string r = repairMojibakeString(s);
    if (r == s) return {value, false};
    return {base::Json(std::move(r)), true};
  }
  return {value, false};
}

// The flag tells whether the bytes were JSON, not whether they changed; on false the callers fall
// back to repairing them as plain text.
std::pair<std::string, bool> repairJSONBytes(std::string_view bytes) {
  auto parsed = base::ParseJSON(bytes);
  if (!parsed) return {std::string(bytes), false};
  auto [value, changed] = repairJSONValue(*parsed);
  // Unchanged JSON goes back byte for byte, which keeps its spacing, member order and number
  // spelling; only a repaired value is encoded anew.
  if (!changed) return {std::string(bytes), true};
  return {base::EncodeJSON(value, {.escape_html = false}), true};
}

std::string repairSSELine(std::string_view line) {
  std::size_t lead = 0;
  while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
  std::string_view rest = line.substr(lead);
  // Other lines, such as "event:" or the blank one between events, are treated as plain text.
  if (!base::HasPrefix(rest, "data:")) return repairMojibakeString(line);
  // The 5 is the length of "data:", so the prefix keeps any blanks that stood before it.
  std::string prefix(line.substr(0, lead + 5));
  std::string_view payload = base::TrimSpace(rest.substr(5));
  if (payload.empty() || payload == "[DONE]") return std::string(line);
  // No string in the payload can reach two tell-tale characters when the
  // whole line holds fewer and no escape could spell one: it leaves as it
  // came, without the parse (nearly every event of a stream).
  if (payload.find("\\u") == std::string_view::npos && mojibakeScore(payload) < 2) {
    // The payload was trimmed, so "data:{}" leaves as "data: {}", with exactly one blank.
    prefix += ' ';
    prefix.append(payload);
    return prefix;
  }
  auto [json, ok] = repairJSONBytes(payload);
  if (ok) return prefix + " " + json;
  return prefix + " " + repairMojibakeString(payload);
}

std::string repairSSEBytes(std::string_view bytes) {
  constexpr std::size_t kMaxLine = 1 << 20;
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t nl = bytes.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? bytes.size() : nl;
    std::string_view line = bytes.substr(pos, end - pos);
    // The carriage return is not put back: "\r\n" endings leave as "\n".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One line above 1048576 bytes gives up the repair of the whole body, including lines already
    // done.
    if (line.size() > kMaxLine) return std::string(bytes);
    out += repairSSELine(line);
    out += '\n';
    pos = end + 1;
  }
  // The loop ends every line with a line feed, so "a\nb" has become "a\nb\n"; the added one is
  // taken off again.
  if (!bytes.empty() && bytes.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

bool isRepairableTextContentType(std::string_view content_type) {
  std::string t = base::ToLowerASCII(base::TrimSpace(content_type));
  // A missing type counts as text, so such a body is still repaired.
  return t.empty() || t.find("json") != std::string::npos || t.find("text/") != std::string::npos ||
         t.find("event-stream") != std::string::npos;
}

std::string repairUpstreamTextResponse(std::string_view bytes, std::string_view content_type) {
  if (bytes.empty() || !isRepairableTextContentType(content_type)) return std::string(bytes);
  // Asked before the JSON road, because an event stream holds JSON only inside its lines and would
  // fail to parse as a whole.
  if (base::ToLowerASCII(content_type).find("event-stream") != std::string::npos) return repairSSEBytes(bytes);
  auto [json, ok] = repairJSONBytes(bytes);
  if (ok) return json;
  return repairMojibakeString(bytes);
}

mojibakeRepairReadCloser::mojibakeRepairReadCloser(std::unique_ptr<net::BodyReader> src) : src_(std::move(src)) {}

// Returns the next line with its line feed, or, with eof set, whatever is left, which may be
// empty. in_start_ is where the next line begins in in_, and in_scanned_ is how many bytes from
// there are known to hold no line feed.
base::Result<std::string> mojibakeRepairReadCloser::ReadLine(bool* eof) {
  *eof = false;
  for (;;) {
    // The search starts behind the scanned part, so a long line that arrives in many reads is not
    // searched from its start each time.
    if (std::size_t nl = in_.find('\n', in_start_ + in_scanned_); nl != std::string::npos) {
      if (nl - in_start_ > kMaxRepairLine) return tl::unexpected(RepairLineTooLong());
      std::string line = in_.substr(in_start_, nl + 1 - in_start_);
      in_start_ = nl + 1;
      in_scanned_ = 0;
      return line;
    }
    in_scanned_ = in_.size() - in_start_;
    // Also checked while the line is unfinished, or a source that never sends a line feed would
    // grow the buffer without end.
    if (in_scanned_ > kMaxRepairLine) return tl::unexpected(RepairLineTooLong());
    if (src_done_ || !src_) {
      *eof = true;
      std::string rest = in_.substr(in_start_);
      in_.clear();
      in_start_ = in_scanned_ = 0;
      return rest;
    }
    // Lines already handed out go before the buffer grows, so that it holds
    // at most one line and one read.
    in_.erase(0, in_start_);
    in_start_ = 0;
    char chunk[4096];
    auto n = src_->Read(chunk, sizeof chunk);
    if (!n) return tl::unexpected(n.error());
    // A read of zero bytes is the source's end; one more turn of the loop then hands out the
    // unfinished last line.
    if (*n == 0) {
      src_done_ = true;
      continue;
    }
    in_.append(chunk, *n);
  }
}

// Only a line that had a line feed gets one back, so a body cut in mid-line stays without it.
void mojibakeRepairReadCloser::AppendRepaired(std::string line) {
  if (line.empty()) return;
  const bool had_newline = line.back() == '\n';
  if (had_newline) line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  buf_ += repairSSELine(line);
  if (had_newline) buf_ += '\n';
}

base::Result<std::size_t> mojibakeRepairReadCloser::Read(char* buf, std::size_t n) {
  // Loops until there is something to hand out, since returning 0 would tell the caller that the
  // stream is over.
  while (buf_pos_ >= buf_.size()) {
    buf_.clear();
    buf_pos_ = 0;
    bool eof = false;
    auto line = ReadLine(&eof);
    if (!line) return tl::unexpected(line.error());
    // Asked before the line is moved away in the next call.
    bool event_end = IsBlankLine(*line);
    AppendRepaired(std::move(*line));
    // The rest of the event, when it came with the same read, goes out with
    // this line, so that an event and its blank line reach the client in one
    // write; nothing more is waited for, and the next event waits its turn.
    while (!eof && !event_end && in_.find('\n', in_start_) != std::string::npos) {
      line = ReadLine(&eof);
      if (!line) return tl::unexpected(line.error());
      event_end = IsBlankLine(*line);
      AppendRepaired(std::move(*line));
    }
    // At the end with text still in buf_, that text goes out first; the following call finds
    // nothing and returns 0.
    if (eof && buf_.empty()) return 0;
    if (eof) break;
  }
  // A small caller buffer takes part of the text; buf_pos_ keeps the place, and no new line is
  // read until the rest is gone.
  std::size_t take = std::min(n, buf_.size() - buf_pos_);
  std::copy_n(buf_.data() + buf_pos_, take, buf);
  buf_pos_ += take;
  return take;
}

base::Status mojibakeRepairReadCloser::Close() {
  // Dropping the source ends its life here; src_done_ then keeps ReadLine from asking it for more.
  src_.reset();
  src_done_ = true;
  return {};
}

std::unique_ptr<net::BodyReader> wrapUpstreamTextStream(std::unique_ptr<net::BodyReader> stream,
                                                        std::string_view content_type) {
  // An empty type is not wrapped here, unlike in repairUpstreamTextResponse, where it counts as
  // text.
  if (!stream || base::ToLowerASCII(content_type).find("event-stream") == std::string::npos) return stream;
  return std::make_unique<mojibakeRepairReadCloser>(std::move(stream));
}

void ensureUTF8ContentType(net::Header* headers, std::string_view default_type) {
  if (headers == nullptr) return;
  std::string type(base::TrimSpace(headers->Get("Content-Type")));
  if (type.empty()) type = std::string(default_type);
  if (type.empty()) return;
  if (auto mt = ParseMediaType(type)) {
    // A charset already named is replaced: Text/HTML; Charset="GBK" becomes text/html;
    // charset=utf-8. Types that are not text, such as image/png, get no charset but are still
    // written in the normal form.
    if (isRepairableTextContentType(type)) mt->params["charset"] = "utf-8";
    headers->Set("Content-Type", FormatMediaType(*mt));
    return;
  }
  // A type that does not parse, such as "text" without a slash, is kept and only extended; one
  // that already names a charset is left alone.
  if (base::ToLowerASCII(type).find("charset=") == std::string::npos) {
    headers->Set("Content-Type", std::string(base::TrimSpace(type)) + "; charset=utf-8");
  }
}

}  // namespace brindell::api::openai
