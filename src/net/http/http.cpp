/*
 * Implements the shared HTTP types: header lookup, body readers, URL escaping, request accessors
 * and helpers that write whole answers or stream events. Headers and query values are plain
 * ordered lists searched from the front, so the first match wins and duplicates survive. A Request
 * builds its query list and its empty body on first use and keeps them. The answer helpers set
 * headers first, then the status, then write, because the first write commits the headers.
 */
#include "net/http/http.h"

#include "base/text/text.h"
#include "net/http/connection.h"
#include "net/http/peer_uid.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace brindell::net {

using base::EqualFoldASCII;

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) return v;
  }
  return {};
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : entries_) {
    if (EqualFoldASCII(k, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return EqualFoldASCII(e.first, name); });
}

// The first match keeps its place and its stored spelling and takes the new value; later
// duplicates are erased. With A:1, B:2, a:3, setting "a" to 9 leaves A:9, B:2. A name not found is
// appended.
void Header::Set(std::string_view name, std::string_view value) {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (EqualFoldASCII(it->first, name)) {
      it->second.assign(value);
      entries_.erase(std::remove_if(it + 1, entries_.end(),
                                    [&](const Entry& e) { return EqualFoldASCII(e.first, name); }),
                     entries_.end());
      return;
    }
  }
  entries_.emplace_back(std::string(name), std::string(value));
}

void Header::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualFoldASCII(e.first, name); }),
                 entries_.end());
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  // Blanks, the colon, control characters and bytes from 0x80 up are in neither the ranges nor the
  // list, so one of them anywhere rejects the name.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

std::string CleanHeaderValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

base::Result<std::string> ReadAll(BodyReader& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before the append, so out never grows past limit; a body of exactly limit bytes
    // passes.
    if (out.size() + *n > limit) {
      return tl::unexpected(base::Error("http: request body too large", std::string(kBodyTooLargeCode)));
    }
    out.append(buf, *n);
  }
}

namespace {

class StringReader : public BodyReader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // pos_ never exceeds the size, so the subtraction cannot wrap. At the end k is 0, which is the
    // end-of-body signal.
    std::size_t k = std::min(n, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Reading leaves data_ intact, so going back to the start only needs the position.
  bool Rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Holds a reference only: the wrapped reader must outlive this one. left_ is the number of bytes
// that may still be delivered.
class LimitReader : public BodyReader {
 public:
  LimitReader(BodyReader& r, std::uint64_t limit) : r_(r), left_(limit) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Read one byte past the limit so that an exact-size body still passes.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, left_ + 1));
    // For the largest 64-bit limit left_ + 1 wraps to 0. Asking for one byte instead keeps the 0
    // result from being taken for the end of the body.
    if (want == 0) want = 1;
    auto got = r_.Read(buf, want);
    if (!got) return got;
    // With left_ at 10 and a large buffer, 11 bytes are requested: up to 10 are passed on, while
    // an 11th proves the body too long and fails the read.
    if (*got > left_) {
      return tl::unexpected(base::Error("http: request body too large", std::string(kBodyTooLargeCode)));
    }
    left_ -= *got;
    return got;
  }

 private:
  BodyReader& r_;
  std::uint64_t left_;
};

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Letters, digits and "-_.~" pass unchanged in both modes. "a b+c" becomes "a%20b+c" for a path
// and "a+b%2Bc" for a query, where a bare plus would be decoded as a blank. A slash is escaped in
// both, so a path segment stays one segment.
std::string Escape(std::string_view s, bool path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (path && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$')) keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (!path && c == ' ') {
      out += '+';
    } else {
      out += '%';
      // c is unsigned, so both indexes stay within 0..15; a slash, 0x2F, gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::unique_ptr<BodyReader> StringBody(std::string data) { return std::make_unique<StringReader>(std::move(data)); }

std::unique_ptr<BodyReader> LimitBody(BodyReader& r, std::uint64_t limit) {
  return std::make_unique<LimitReader>(r, limit);
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two more characters must follow the percent sign. "%41" gives 4 * 16 + 1 = 65, the letter A;
    // "%4" and "%zz" fall through, and the percent sign is copied like any other character.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && c == '+') ? ' ' : c;
  }
  return out;
}

Values ParseQuery(std::string_view query) {
  Values out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    // query moves on before the empty-part check, so the continue for "a&&b" still makes progress.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(part, true), "");
    } else {
      // Splitting comes before decoding, so an escaped separator stays data: "a=1%262" yields the
      // value "1&2". Only the first equals sign splits, so "a=b=c" yields "b=c".
      out.emplace_back(PercentDecode(part.substr(0, eq), true), PercentDecode(part.substr(eq + 1), true));
    }
  }
  return out;
}

std::string PathEscape(std::string_view s) { return Escape(s, true); }
std::string QueryEscape(std::string_view s) { return Escape(s, false); }

std::string ValueOf(const Values& v, std::string_view name) {
  for (const auto& [k, val] : v) {
    if (k == name) return val;
  }
  return {};
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

const Values& Request::QueryValues() const {
  // Parsed once and kept: changes to raw_query after the first call are not seen. The call is
  // const but fills the cache, so first calls from two threads need outside locking.
  if (!query_parsed_) {
    query_ = ParseQuery(raw_query);
    query_parsed_ = true;
  }
  return query_;
}

std::string Request::Query(std::string_view name) const { return ValueOf(QueryValues(), name); }

bool Request::HasQuery(std::string_view name) const {
  const Values& v = QueryValues();
  return std::any_of(v.begin(), v.end(), [&](const auto& p) { return p.first == name; });
}

BodyReader& Request::Body() {
  // The empty reader is stored, so the returned reference stays valid until SetBody or TakeBody
  // replaces or removes it.
  if (!body_) body_ = StringBody("");
  return *body_;
}

void Request::SetBody(std::unique_ptr<BodyReader> body) { body_ = std::move(body); }

std::unique_ptr<BodyReader> Request::TakeBody() {
  if (!body_) return StringBody("");
  // The move leaves body_ null, so a later Body() starts a new empty reader instead of touching
  // the one given away.
  return std::move(body_);
}

base::Result<std::string> Request::ReadBody(std::size_t limit) { return ReadAll(Body(), limit); }

base::Result<std::uint32_t> Request::PeerUid() const {
  // An answer put in by SetPeerUid wins over the connection's. Only a request with neither falls
  // back to a lookup by its two addresses, which needs a local address.
  if (peer_uid_) return *peer_uid_;
  if (conn_) return conn_->PeerUid();
  if (local_addr.empty()) return base::Err("the request came over no socket");
  return LoopbackPeerUid(remote_addr, local_addr);
}

void WriteBody(ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  // An empty content_type leaves a header the handler has already set.
  if (!content_type.empty()) w.Headers().Set("Content-Type", content_type);
  w.WriteHeader(status);
  if (!body.empty()) (void)w.Write(body);
}

// The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
// throw from dump.
void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& body) {
  WriteBody(w, status, "application/json; charset=utf-8",
            body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  WriteBody(w, status, "text/plain; charset=utf-8", text);
}

void PrepareSSE(ResponseWriter& w) {
  Header& h = w.Headers();
  if (!h.Has("Content-Type")) h.Set("Content-Type", "text/event-stream");
  if (!h.Has("Cache-Control")) h.Set("Cache-Control", "no-cache");
  if (!h.Has("Connection")) h.Set("Connection", "keep-alive");
}

base::Status WriteSSE(ResponseWriter& w, std::string_view event, std::string_view data) {
  std::string out;
  out.reserve(data.size() + event.size() + 16);
  if (!event.empty()) {
    out += "event: ";
    out += event;
    out += '\n';
  }
  // Every line needs its own prefix, since an empty line would end the event early. "a\nb" becomes
  // "data: a\ndata: b\n", and empty data still gives one "data: " line.
  for (;;) {
    std::size_t nl = data.find('\n');
    out += "data: ";
    out += data.substr(0, nl);
    out += '\n';
    if (nl == std::string_view::npos) break;
    data = data.substr(nl + 1);
  }
  out += '\n';
  if (auto s = w.Write(out); !s) return s;
  return w.Flush();
}

base::Status WriteNDJSON(ResponseWriter& w, const nlohmann::json& v) {
  // Compact dump escapes newlines inside strings, so the one added below is the record's only line
  // break.
  std::string line = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line += '\n';
  if (auto s = w.Write(line); !s) return s;
  return w.Flush();
}

}  // namespace brindell::net
