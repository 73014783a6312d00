// Serving stored content: files and in-memory bytes with byte ranges
// (Range, If-Range), conditional requests (ETag / If-None-Match,
// If-Modified-Since, If-Match, If-Unmodified-Since), a built-in MIME table,
// and content stored ready compressed, sent in the coding a client accepts.
// Used by the image cache routes, the web panel assets and the test kit.
#pragma once

#include "net/http/http.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace brindell::net {

// The MIME type for a file name by its extension ("a.PNG" -> "image/png"),
// "" when the table does not know it. Text types carry "; charset=utf-8".
std::string MimeTypeByName(std::string_view name);
// The first extension, in byte order, that the same table gives the media
// type (letter case and parameters ignored): "image/jpeg" -> ".jpeg"; ""
// when it gives none.
std::string ExtensionByMimeType(std::string_view type);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Reads the same form; false on any other text.
bool ParseHTTPDate(std::string_view text, std::chrono::system_clock::time_point* out);

// Reads n bytes at offset into buf; returns the count (0 only past the end).
using ReadAtFunc = std::function<base::Result<std::size_t>(std::uint64_t offset, char* buf, std::size_t n)>;

struct ContentInfo {
  std::string name;  // for the MIME type when no Content-Type is set
  std::uint64_t size = 0;
  // Zero: no Last-Modified and no date conditions.
  std::chrono::system_clock::time_point modified{};
  // A quoted entity tag ("\"abc\"" or "W/\"abc\""); "" for none.
  std::string etag;
};

// Answers r from content: 200, 206 with Content-Range for one satisfiable
// range, 416 with "bytes */size" for an unsatisfiable one, 304/412 for the
// conditions; HEAD gets the headers only. A request with several ranges gets
// the whole content.
void ServeContent(ResponseWriter& w, const Request& r, const ContentInfo& info, const ReadAtFunc& read_at);
// ServeContent over bytes in memory.
void ServeBytes(ResponseWriter& w, const Request& r, std::string_view name, std::string_view data,
                std::string_view etag = {}, std::chrono::system_clock::time_point modified = {});
// ServeContent over a file, with an ETag made from its size and time. A
// missing file answers 404 "404 page not found", so does anything but a
// regular file (folder, FIFO, device) and a path holding a NUL; another
// failure 500. The caller keeps path inside its folder.
void ServeFile(ResponseWriter& w, const Request& r, const std::filesystem::path& path);

// One content in the forms it is stored in: its bytes as they are and,
// where the build made them, gzip and brotli forms of them ("" for a form
// that is not there).
struct EncodedForms {
  std::string_view identity;
  std::string_view gzip;
  std::string_view br;
};

// The content coding to answer with: "br", "gzip" or "" (identity), by the
// weights of accept_encoding (RFC 9110) among the forms on offer; at equal
// weight the smaller form wins (br, then gzip, then identity). No header, or
// one that accepts no form on offer, gives identity.
std::string_view NegotiateEncoding(std::string_view accept_encoding, bool have_gzip, bool have_br);

// data in the gzip format at level (zlib's 1, fastest, to 9, smallest: the
// best by default, for content made once and sent often); "" when zlib fails.
std::string GzipBytes(std::string_view data, int level = 9);

// Bodies made per answer below this size go as they are: the gzip frame and
// the work would outweigh what it saves.
inline constexpr std::size_t kCompressFromBytes = 1024;

// Writes a body made for this one answer with status and content_type,
// gzipped at the fastest level when r's Accept-Encoding takes gzip and the
// body has at least kCompressFromBytes, with Vary: Accept-Encoding whenever
// its size lets the coding depend on the request. An event stream, a body
// that w already announces as encoded (Content-Encoding set) and an answer
// to HEAD go as they are, so nothing is encoded twice.
void WriteCompressible(ResponseWriter& w, const Request& r, int status, std::string_view content_type,
                       std::string_view body);

// ServeBytes over the form r's Accept-Encoding picks, with its
// Content-Encoding, an ETag of its own per form (etag's tag with "-br" or
// "-gzip" inside the quotes, so a cache never answers one form's validator
// with the other's bytes), and Vary: Accept-Encoding whenever there is more
// than one form. cache_control, when given, goes on every answer, 304s too.
void ServeEncoded(ResponseWriter& w, const Request& r, std::string_view name, const EncodedForms& forms,
                  std::string_view etag, std::string_view cache_control = {});

}  // namespace brindell::net
