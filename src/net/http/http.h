// The HTTP vocabulary every handler and client speaks: header maps, body
// readers, the server-side Request and the ResponseWriter that commits its
// status lazily. No socket library shows through; the server (server.h) and
// the client (client.h) fill these types.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::net {

// Error codes the layer attaches to its errors (test them with base::Is).
inline constexpr std::string_view kBodyTooLargeCode = "http_body_too_large";
inline constexpr std::string_view kConnectionClosedCode = "http_connection_closed";
inline constexpr std::string_view kTimeoutCode = "http_timeout";

// Header fields in arrival order; names compare case-insensitively.
class Header {
 public:
  using Entry = std::pair<std::string, std::string>;

  // The first value of name, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name by value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool empty() const { return entries_.empty(); }
  // Makes room for n fields in all.
  void Reserve(std::size_t n) { entries_.reserve(n); }
  void clear() { entries_.clear(); }
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// True iff name can go on the wire as a field name (an HTTP token).
bool ValidHeaderName(std::string_view name);
// value with CR, LF and NUL turned into blanks, so that it stays one field.
std::string CleanHeaderValue(std::string_view value);

// The standard reason phrase of an HTTP status ("Not Found"), "" if unknown.
std::string_view StatusText(int status);
// True for the success statuses 200..299.
inline bool Is2xx(int status) { return status >= 200 && status <= 299; }

// A stream of body bytes read in pieces.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to n bytes into buf; 0 means the body has ended.
  virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
  // Starts the body again from its first byte, for a request sent anew on a
  // fresh connection; false when the bytes read are gone.
  virtual bool Rewind() { return false; }
};

// Reads r to its end. More than limit bytes fail with kBodyTooLargeCode.
base::Result<std::string> ReadAll(BodyReader& r, std::size_t limit = SIZE_MAX);
// A reader over fixed bytes (a re-readable body put back after peeking).
std::unique_ptr<BodyReader> StringBody(std::string data);
// Wraps r so that reading more than limit bytes fails with kBodyTooLargeCode.
std::unique_ptr<BodyReader> LimitBody(BodyReader& r, std::uint64_t limit);

// Query strings and URL-encoded forms: name/value pairs in order.
using Values = std::vector<std::pair<std::string, std::string>>;
// Decodes "a=1&b=x+y" ("+" is a blank, %XX escapes); bad escapes are kept as written.
Values ParseQuery(std::string_view query);
std::string PercentDecode(std::string_view s, bool plus_is_space);
// Escapes s for use as one URL path segment / as a query component.
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);
// The first value of name in v, or "".
std::string ValueOf(const Values& v, std::string_view name);

namespace detail {
class Connection;
}

// One request as the server hands it to a handler. Owned by the server for
// the handler's run; the body may be read while the response is written.
class Request {
 public:
  std::string method;       // "GET", "POST", ...
  std::string target;       // as sent: "/v1/models?x=1"
  std::string path;         // decoded path without the query: "/v1/models"
  std::string raw_query;    // "x=1"
  int version = 11;         // 10 or 11
  Header header;
  std::string host;         // the Host header
  std::string remote_addr;  // peer "ip:port" ("[::1]:5000" for IPv6)
  std::string remote_ip;    // peer address without port
  std::string local_addr;   // this program's end "ip:port" ("" when not over a socket)
  bool tls = false;
  std::int64_t content_length = -1;  // -1 when not declared
  // Ends when the client goes away, when the handler returns or when the
  // server is stopped by force.
  base::Context ctx;
  // Path parameters of the matched route (":id" -> "id", "*rest" -> "rest").
  std::map<std::string, std::string, std::less<>> params;

  // The path parameter name, or "".
  std::string Param(std::string_view name) const;
  // The first query value of name, or "".
  std::string Query(std::string_view name) const;
  bool HasQuery(std::string_view name) const;
  const Values& QueryValues() const;

  // The body stream; an empty reader when the request has none.
  BodyReader& Body();
  // Puts a different body in place (e.g. the same bytes again after peeking).
  void SetBody(std::unique_ptr<BodyReader> body);
  // Takes the body stream out (to wrap it); the request is left with none.
  std::unique_ptr<BodyReader> TakeBody();
  // The whole body, at most limit bytes (kBodyTooLargeCode beyond).
  base::Result<std::string> ReadBody(std::size_t limit = SIZE_MAX);

  // The uid owning the peer's socket when the peer is on this machine
  // (peer_uid.h), looked up once per connection; an error when the peer is
  // elsewhere or has gone.
  base::Result<std::uint32_t> PeerUid() const;
  // Puts the answer of PeerUid in place, for a request that comes from
  // within the program (or a test) rather than over a socket.
  void SetPeerUid(base::Result<std::uint32_t> uid) { peer_uid_ = std::move(uid); }

  // For the server and the WebSocket upgrade only.
  detail::Connection* connection() const { return conn_; }
  void set_connection(detail::Connection* c) { conn_ = c; }

 private:
  std::unique_ptr<BodyReader> body_;
  detail::Connection* conn_ = nullptr;
  std::optional<base::Result<std::uint32_t>> peer_uid_;
  mutable bool query_parsed_ = false;
  mutable Values query_;
};

// Writes one response. The status and headers are committed on the first
// Write or Flush (or when the handler returns); until then they can change.
// A response without a declared length that is flushed, or grows large, is
// sent chunked, with Trailers() after the last chunk.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The response headers; changes after the commit are ignored.
  virtual Header& Headers() = 0;
  // Trailer fields sent after a chunked body (ignored otherwise).
  virtual Header& Trailers() = 0;
  // Sets the status; a later call replaces it until the response has begun
  // (the first Write or Flush).
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes (committing the headers first). Fails once the client is gone.
  virtual base::Status Write(std::string_view data) = 0;
  // Sends everything written so far to the client now.
  virtual base::Status Flush() = 0;
  // True iff the response has begun: Write or Flush has been called.
  virtual bool Written() const = 0;
  // The status set so far (200 when none was set).
  virtual int StatusCode() const = 0;
};

// Forwards every call to another writer; subclass it to observe a response.
class ResponseWriterWrapper : public ResponseWriter {
 public:
  explicit ResponseWriterWrapper(ResponseWriter& inner) : inner_(inner) {}
  Header& Headers() override { return inner_.Headers(); }
  Header& Trailers() override { return inner_.Trailers(); }
  void WriteHeader(int status) override { inner_.WriteHeader(status); }
  base::Status Write(std::string_view data) override { return inner_.Write(data); }
  base::Status Flush() override { return inner_.Flush(); }
  bool Written() const override { return inner_.Written(); }
  int StatusCode() const override { return inner_.StatusCode(); }
  ResponseWriter& inner() { return inner_; }

 private:
  ResponseWriter& inner_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// Small answers.
// Status, "Content-Type: application/json; charset=utf-8" and the compact JSON text.
void WriteJSON(ResponseWriter& w, int status, const nlohmann::json& body);
// Status, content type and body bytes as given.
void WriteBody(ResponseWriter& w, int status, std::string_view content_type, std::string_view body);
// Status and "text/plain; charset=utf-8".
void WriteText(ResponseWriter& w, int status, std::string_view text);

// Streams: the headers of an event stream, one event, one NDJSON line.
// Sets "Content-Type: text/event-stream", "Cache-Control: no-cache" and
// "Connection: keep-alive" unless already set.
void PrepareSSE(ResponseWriter& w);
// Writes "event: <event>\n" (when event is not empty), one "data: " line per
// line of data, an empty line, then flushes.
base::Status WriteSSE(ResponseWriter& w, std::string_view event, std::string_view data);
// Writes the JSON text of v and "\n", then flushes.
base::Status WriteNDJSON(ResponseWriter& w, const nlohmann::json& v);

}  // namespace brindell::net
