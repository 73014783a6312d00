/*
 * Answers requests for content held in memory or in a file, with conditional requests, byte ranges
 * and the choice of a compressed form. ServeFile and ServeBytes describe the content in a
 * ContentInfo and give ServeContent a function that reads at an offset; it sets the validators,
 * tests the preconditions, settles the range and then copies the body. ServeEncoded chooses among
 * ready-made forms with NegotiateEncoding and goes on through ServeBytes. WriteCompressible
 * compresses a finished body itself and bypasses ServeContent. Headers are settled before the
 * status is written, so the refusals first remove those that no longer fit.
 */
#include "net/http/static.h"

#include "base/text/number.h"
#include "base/text/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>

namespace brindell::net {

namespace {

// Built on the first call and shared afterwards. The keys are lower case and include the dot;
// their sort order decides which extension ExtensionByMimeType returns.
const std::map<std::string, std::string, std::less<>>& MimeTable() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".ico", "image/x-icon"},
      {".avif", "image/avif"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".7z", "application/x-7z-compressed"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"},
      {".flac", "audio/flac"},
      {".aac", "audio/aac"},
      {".m4a", "audio/mp4"},
      {".pcm", "audio/pcm"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".avi", "video/x-msvideo"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".gguf", "application/octet-stream"},
      {".bin", "application/octet-stream"},
  };
  return table;
}

struct Range {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// Parses "bytes=..." against size. nullopt: the header is malformed or no
// range can be satisfied (416). An empty list: no usable range.
std::optional<std::vector<Range>> ParseRange(std::string_view spec, std::uint64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!base::HasPrefix(spec, kPrefix)) return std::nullopt;
  spec.remove_prefix(kPrefix.size());
  std::vector<Range> out;
  // Set for a range that is well formed but outside the content. It matters only when no other
  // range is usable: then the answer is 416 instead of the whole content.
  bool any_bad_overlap = false;
  for (const std::string& raw : base::Split(spec, ",")) {
    std::string_view part = base::TrimSpace(raw);
    if (part.empty()) continue;
    std::size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view a = base::TrimSpace(part.substr(0, dash));
    std::string_view b = base::TrimSpace(part.substr(dash + 1));
    // Digits only; a position past 2^64 is simply past the end of any file,
    // so it saturates instead of wrapping round to a small one.
    auto num = [](std::string_view s, std::uint64_t* v) {
      if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
      *v = base::ParseInt<std::uint64_t>(s).value_or(UINT64_MAX);
      return true;
    };
    Range r;
    if (a.empty()) {  // suffix: the last n bytes
      std::uint64_t n;
      if (!num(b, &n)) return std::nullopt;
      if (n == 0) {
        any_bad_overlap = true;
        continue;
      }
      // Asking for more than there is gives everything. For size 2000, "-500" gives start 1500 and
      // length 500, and "-9999" starts at 0.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      std::uint64_t s;
      if (!num(a, &s)) return std::nullopt;
      if (s >= size) {
        any_bad_overlap = true;
        continue;
      }
      r.start = s;
      if (b.empty()) {
        r.length = size - s;
      } else {
        std::uint64_t e;
        if (!num(b, &e) || e < s) return std::nullopt;
        // Both positions are inclusive. "500-9999" of 2000 bytes is cut to e = 1999, which gives a
        // length of 1500.
        if (e >= size) e = size - 1;
        r.length = e - s + 1;
      }
    }
    out.push_back(r);
  }
  if (out.empty() && any_bad_overlap) return std::nullopt;
  return out;
}

std::vector<std::string> ETagList(std::string_view header) {
  std::vector<std::string> out;
  for (const std::string& p : base::Split(header, ",")) {
    std::string_view t = base::TrimSpace(p);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// W/"a" and "a" both give "a", which is all that a weak comparison looks at.
std::string_view Opaque(std::string_view tag) { return base::HasPrefix(tag, "W/") ? tag.substr(2) : tag; }

bool StrongMatch(std::string_view header, std::string_view etag) {
  // A weak tag of our own does not promise equal bytes, so it has no strong match.
  if (etag.empty() || base::HasPrefix(etag, "W/")) return false;
  for (const std::string& t : ETagList(header)) {
    if (t == "*" || t == etag) return true;
  }
  return false;
}

bool WeakMatch(std::string_view header, std::string_view etag) {
  if (etag.empty()) return false;
  for (const std::string& t : ETagList(header)) {
    if (t == "*" || Opaque(t) == Opaque(etag)) return true;
  }
  return false;
}

// HTTP dates carry whole seconds. A file changed at 12:00:00.7 is sent as 12:00:00, and must still
// compare equal when that date comes back.
std::int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A 304 carries the validators and caching fields of the 200 it stands for,
// but none of the body's own (RFC 9110 15.4.5).
void NotModified(ResponseWriter& w) {
  w.Headers().Del("Content-Type");
  w.Headers().Del("Content-Length");
  w.Headers().Del("Content-Encoding");
  w.WriteHeader(304);
}

// A refusal (412, 416) has no coded body, whatever form was picked for it.
void Refuse(ResponseWriter& w, int status, std::string_view text = {}) {
  w.Headers().Del("Content-Encoding");
  if (text.empty()) {
    w.WriteHeader(status);
  } else {
    WriteText(w, status, text);
  }
}

// The weight of one Accept-Encoding member's parameters: 1 without q, the
// q value in [0, 1] otherwise; nullopt for a q that is not a valid weight,
// which drops the member.
std::optional<double> Weight(std::string_view params) {
  double q = 1;
  for (const std::string& raw : base::Split(params, ";")) {
    std::string_view p = base::TrimSpace(raw);
    if (p.empty()) continue;
    std::size_t eq = p.find('=');
    if (eq == std::string_view::npos || !base::EqualFoldASCII(base::TrimSpace(p.substr(0, eq)), "q")) continue;
    std::string_view v = base::TrimSpace(p.substr(eq + 1));
    // "0", "1", "0.5", "1.000": at most three decimals (RFC 9110 12.4.2).
    if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return std::nullopt;
    // "1.5" gets past the first-digit test above and is dropped here by its value.
    auto parsed = base::ParseFloat(v);
    if (!parsed || *parsed < 0 || *parsed > 1) return std::nullopt;
    q = *parsed;
  }
  return q;
}

}  // namespace

std::string MimeTypeByName(std::string_view name) {
  std::size_t slash = name.find_last_of('/');
  std::size_t dot = name.find_last_of('.');
  // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension. Of several
  // dots the last counts, so "a.tar.gz" is ".gz".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string ext = base::ToLowerASCII(name.substr(dot));
  auto it = MimeTable().find(ext);
  return it == MimeTable().end() ? std::string() : it->second;
}

std::string ExtensionByMimeType(std::string_view type) {
  const std::string want = base::ToLowerASCII(base::TrimSpace(type.substr(0, type.find(';'))));
  if (want.empty()) return {};
  // The first key in sort order wins, so image/jpeg gives ".jpeg" and not ".jpg", and text/html
  // gives ".htm".
  for (const auto& [ext, mime] : MimeTable()) {
    if (std::string_view(mime).substr(0, mime.find(';')) == want) return ext;
  }
  return {};
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = static_cast<std::time_t>(Seconds(t));
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

bool ParseHTTPDate(std::string_view text, std::chrono::system_clock::time_point* out) {
  std::string s(base::TrimSpace(text));
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // strptime returns where it stopped, so text left over after the date is refused. out is not
  // touched on failure, and timegm reads the fields as UTC, where mktime would take local time.
  if (end == nullptr || *end != '\0') return false;
  *out = std::chrono::system_clock::from_time_t(::timegm(&tm));
  return true;
}

void ServeContent(ResponseWriter& w, const Request& r, const ContentInfo& info, const ReadAtFunc& read_at) {
  Header& h = w.Headers();
  // A time of exactly the epoch stands for "not known": no Last-Modified is sent and the date
  // conditions are not applied.
  bool has_time = info.modified.time_since_epoch().count() != 0;
  if (has_time) h.Set("Last-Modified", FormatHTTPDate(info.modified));
  if (!info.etag.empty()) h.Set("ETag", info.etag);
  bool get_or_head = r.method == "GET" || r.method == "HEAD";

  // Preconditions, in the order RFC 9110 gives them.
  std::chrono::system_clock::time_point date;
  // When If-Match is present, If-Unmodified-Since is not looked at, even if the tag matched: the
  // tag is the more exact test.
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    if (!StrongMatch(im, info.etag)) {
      Refuse(w, 412);
      return;
    }
  } else if (std::string ius = r.header.Get("If-Unmodified-Since");
             !ius.empty() && has_time && ParseHTTPDate(ius, &date) && Seconds(info.modified) > Seconds(date)) {
    Refuse(w, 412);
    return;
  }
  // The tag rules out the date here too. A change within one second can leave Last-Modified the
  // same, and a date test after a failed tag test would then wrongly answer 304.
  if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
    if (WeakMatch(inm, info.etag)) {
      if (get_or_head) {
        NotModified(w);
      } else {
        Refuse(w, 412);
      }
      return;
    }
  } else if (std::string ims = r.header.Get("If-Modified-Since");
             get_or_head && !ims.empty() && has_time && ParseHTTPDate(ims, &date) &&
             Seconds(info.modified) <= Seconds(date)) {
    NotModified(w);
    return;
  }

  std::string range_header = r.header.Get("Range");
  if (!range_header.empty()) {
    // If-Range: the range counts only while the validator still matches.
    if (std::string ir = r.header.Get("If-Range"); !ir.empty()) {
      bool ok;
      if (ir.front() == '"' || base::HasPrefix(ir, "W/")) {
        // The client will join this piece to bytes it has, so the tag must match strongly and the
        // date below must be equal, not just later.
        ok = !base::HasPrefix(ir, "W/") && ir == info.etag && !info.etag.empty();
      } else {
        ok = has_time && ParseHTTPDate(ir, &date) && Seconds(info.modified) == Seconds(date);
      }
      // A stale validator is no error: the whole content goes out with 200.
      if (!ok) range_header.clear();
    }
  }
  if (!get_or_head) range_header.clear();

  if (!h.Has("Content-Type")) {
    std::string type = MimeTypeByName(info.name);
    h.Set("Content-Type", type.empty() ? "application/octet-stream" : type);
  }
  h.Set("Accept-Ranges", "bytes");

  std::uint64_t start = 0;
  std::uint64_t length = info.size;
  int status = 200;
  if (!range_header.empty()) {
    auto ranges = ParseRange(range_header, info.size);
    if (!ranges) {
      h.Set("Content-Range", fmt::format("bytes */{}", info.size));
      Refuse(w, 416, "invalid range: failed to overlap");
      return;
    }
    // Several ranges, as in "bytes=0-1,5-6", would need a multipart body; they get the whole
    // content with 200, as does an empty list.
    if (ranges->size() == 1) {
      start = (*ranges)[0].start;
      length = (*ranges)[0].length;
      status = 206;
      h.Set("Content-Range", fmt::format("bytes {}-{}/{}", start, start + length - 1, info.size));
    }
  }
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  // HEAD has by now the same status and headers as GET, Content-Length included.
  if (r.method == "HEAD") return;
  // At most 256 KiB are held at once, and less for a shorter body; a length of 0 never enters the
  // loop.
  std::string buf(std::min<std::uint64_t>(length, 256 * 1024), '\0');
  std::uint64_t pos = start;
  std::uint64_t left = length;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    auto n = read_at(pos, buf.data(), want);
    if (!n || *n == 0) return;  // the declared length is now wrong: the server closes the connection
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    pos += *n;
    left -= *n;
  }
}

void ServeBytes(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data,
                std::string_view etag, std::chrono::system_clock::time_point modified) {
  ContentInfo info{std::string(name), data.size(), modified, std::string(etag)};
  // data is captured as a view and not copied, so its bytes must live until ServeContent returns.
  ServeContent(w, r, info, [data](std::uint64_t off, char* buf, std::size_t n) -> base::Result<std::size_t> {
    if (off >= data.size()) return 0;
    std::size_t k = std::min<std::size_t>(n, data.size() - off);
    std::memcpy(buf, data.data() + off, k);
    return k;
  });
}

std::string_view NegotiateEncoding(std::string_view accept_encoding, bool have_gzip, bool have_br) {
  accept_encoding = base::TrimSpace(accept_encoding);
  if (accept_encoding.empty()) return "";
  // Weights of the codings named, and of "*" for every coding not named.
  std::optional<double> br, gzip, identity, any;
  for (const std::string& raw : base::Split(accept_encoding, ",")) {
    std::string_view member = base::TrimSpace(raw);
    std::size_t semi = member.find(';');
    std::string_view coding = base::TrimSpace(member.substr(0, semi));
    if (coding.empty()) continue;
    auto q = Weight(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1));
    if (!q) continue;
    std::optional<double>* slot = nullptr;
    if (base::EqualFoldASCII(coding, "br")) {
      slot = &br;
    } else if (base::EqualFoldASCII(coding, "gzip") || base::EqualFoldASCII(coding, "x-gzip")) {
      slot = &gzip;
    } else if (base::EqualFoldASCII(coding, "identity")) {
      slot = &identity;
    } else if (coding == "*") {
      slot = &any;
    }
    // A coding named twice counts at its higher weight.
    if (slot != nullptr && (!*slot || **slot < *q)) *slot = *q;
  }
  // A coding named with q=0 is kept apart from one not named, which falls back to "*". With both
  // forms at hand, "gzip;q=0, *;q=0.5" gives gzip 0 and br 0.5, so gzip is not sent.
  const double w_br = have_br ? br.value_or(any.value_or(0)) : 0;
  const double w_gzip = have_gzip ? gzip.value_or(any.value_or(0)) : 0;
  // The bytes as they are win only where the client ranks them higher by
  // name or by "*"; they are also what goes out when no other form is
  // accepted, even where refused, as a 406 would help no browser.
  const double w_identity = identity.value_or(any.value_or(0));
  // On a tie br goes before gzip, and both before the plain bytes: "gzip, br" gives br. "identity,
  // gzip;q=0.5" gives the plain bytes, as 0.5 is below 1.
  if (w_br > 0 && w_br >= w_gzip && w_br >= w_identity) return "br";
  if (w_gzip > 0 && w_gzip >= w_identity) return "gzip";
  return "";
}

std::string GzipBytes(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper rather than a zlib one.
  if (deflateInit2(&zs, std::clamp(level, Z_BEST_SPEED, Z_BEST_COMPRESSION), Z_DEFLATED, 15 + 16, 9,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  // deflateBound is the largest the result can be, so a single deflate call with Z_FINISH is
  // enough.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  // An empty string means failure; it can't be mistaken for a result, since even empty data gives
  // a gzip header and trailer.
  return done == Z_STREAM_END ? out : std::string();
}

void WriteCompressible(ResponseWriter& w, const Request& r, int status, std::string_view content_type,
                       std::string_view body) {
  Header& h = w.Headers();
  const bool stream = base::HasPrefix(base::ToLowerASCII(base::TrimSpace(content_type)), "text/event-stream");
  // A body that already has a coding must not be coded twice. These cases return before Vary is
  // added, as their form does not depend on the request.
  if (stream || h.Has("Content-Encoding") || body.size() < kCompressFromBytes) {
    WriteBody(w, status, content_type, body);
    return;
  }
  // Other values of Vary are kept. The field is added even when the body goes out plain, so that a
  // cache does not hand one client's form to another.
  bool varies = false;
  for (const std::string& v : h.Values("Vary")) varies = varies || base::ToLowerASCII(v).find("accept-encoding") != std::string::npos;
  if (!varies) h.Add("Vary", "Accept-Encoding");
  std::string gzip;
  if (r.method != "HEAD" &&
      NegotiateEncoding(base::Join(r.header.Values("Accept-Encoding"), ","), true, false) == "gzip") {
    gzip = GzipBytes(body, Z_BEST_SPEED);
  }
  // zlib failing leaves the body as it is.
  if (gzip.empty()) {
    WriteBody(w, status, content_type, body);
    return;
  }
  h.Set("Content-Encoding", "gzip");
  WriteBody(w, status, content_type, gzip);
}

void ServeEncoded(ResponseWriter& w, const Request& r, std::string_view name, const EncodedForms& forms,
                  std::string_view etag, std::string_view cache_control) {
  Header& h = w.Headers();
  if (!cache_control.empty()) h.Set("Cache-Control", cache_control);
  if (!forms.gzip.empty() || !forms.br.empty()) h.Set("Vary", "Accept-Encoding");
  const std::string_view coding =
      NegotiateEncoding(base::Join(r.header.Values("Accept-Encoding"), ","), !forms.gzip.empty(), !forms.br.empty());
  std::string_view data = forms.identity;
  std::string tag(etag);
  if (!coding.empty()) {
    data = coding == "br" ? forms.br : forms.gzip;
    h.Set("Content-Encoding", coding);
    // Each form needs its own tag, or a range of the gzip bytes could be joined to the br ones.
    // With gzip, "abc" in quotes becomes "abc-gzip", the suffix going in before the closing quote;
    // an empty tag stays empty.
    if (tag.size() >= 2 && tag.back() == '"') tag.insert(tag.size() - 1, "-" + std::string(coding));
  } else {
    // Clears a coding set earlier, which would not be true of the plain bytes.
    h.Del("Content-Encoding");
  }
  ServeBytes(w, r, name, data, tag);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& path) {
  // A NUL would cut the name short in open(): serve nothing rather than a
  // different file than the one the caller checked.
  if (path.native().find('\0') != std::string::npos) {
    WriteText(w, 404, "404 page not found");
    return;
  }
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR: a part of the path that should be a directory is a file, so nothing has this name.
    if (errno == ENOENT || errno == ENOTDIR) {
      WriteText(w, 404, "404 page not found");
    } else if (errno == EACCES) {
      WriteText(w, 403, "403 Forbidden");
    } else {
      WriteText(w, 500, "500 Internal Server Error");
    }
    return;
  }
  struct stat st{};
  // Asks the open descriptor and not the path, so the file checked is the file read even if the
  // name is replaced meanwhile. Directories and FIFOs open but end here with 404.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    WriteText(w, 404, "404 page not found");
    return;
  }
  auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // The tag is the size and the modification time in nanoseconds, both in hex: 4096 bytes changed
  // one second after the epoch give "1000-3b9aca00". Unlike Last-Modified it can tell two changes
  // within one second apart.
  ContentInfo info{path.filename().string(), static_cast<std::uint64_t>(st.st_size), modified,
                   fmt::format("\"{:x}-{:x}\"", st.st_size,
                               static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ULL + st.st_mtim.tv_nsec)};
  ServeContent(w, r, info, [fd](std::uint64_t off, char* buf, std::size_t n) -> base::Result<std::size_t> {
    for (;;) {
      // pread takes its offset as an argument, so no file position has to be kept; a call broken
      // off by a signal is repeated.
      ssize_t k = ::pread(fd, buf, n, static_cast<off_t>(off));
      if (k >= 0) return static_cast<std::size_t>(k);
      if (errno != EINTR) return tl::unexpected(base::ErrnoError("read file", errno));
    }
  });
  ::close(fd);
}

}  // namespace brindell::net
