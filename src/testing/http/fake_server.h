// FakeServer: a loopback HTTP server for tests that stands in for an engine
// or a web service. Routes answer from scripts (fixed replies, reply
// sequences, SSE streams, files with Range/ETag) or from any handler; every
// request is recorded; replies can inject faults (delays, slow bodies,
// resets mid-body, truncated bodies, wrong Content-Length, silent stalls).
//
//   brindell::testkit::FakeServer fake;
//   fake.RespondJSON("GET", "/health", 200, {{"status", "ok"}});
//   fake.RespondSSE("POST", "/v1/chat/completions", {.events = {R"({"choices":[]})"}});
//   client.Get(fake.URL("/health"));
//   EXPECT_EQ(fake.Requests().back().path, "/health");

#pragma once

#include "base/text/json.h"
#include "net/http/http.h"
#include "net/http/router.h"
#include "net/http/websocket.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::testkit {

// One request as the fake received it. The body holds what the handler
// read plus whatever was left unread when it returned.
struct RecordedRequest {
  std::string method;
  std::string target;  // "/v1/models?x=1"
  std::string path;    // "/v1/models"
  std::string raw_query;
  net::Header header;
  std::string body;
  std::string remote_addr;

  std::string Query(std::string_view name) const;
  // The body parsed as JSON (null when it is no JSON).
  base::Json JSON() const;
};

// A scripted answer. Without faults it goes through the normal server; with
// reset_after, truncate_after or content_length the fake writes the bytes
// itself and ends the connection as told.
struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  // Wait this long before answering (ends early when the client goes away).
  std::chrono::milliseconds delay{0};
  // Send the body in pieces of this size, flushed, with chunk_delay between.
  std::size_t chunk_size = 0;
  std::chrono::milliseconds chunk_delay{0};
  // Faults: after this many body bytes, reset the connection (RST).
  std::optional<std::size_t> reset_after;
  // After this many body bytes, close cleanly while Content-Length still
  // promises the whole body.
  std::optional<std::size_t> truncate_after;
  // Declare this Content-Length whatever the body is, then close.
  std::optional<std::int64_t> content_length;
  // Stalls: the connection stays open and silent until the client gives
  // up, the server stops or kStallLimit passes, and is then closed.
  // Say nothing at all, not even a status line.
  bool stall_head = false;
  // Send the head (Content-Length promising the whole body) and this many
  // body bytes, then nothing more.
  std::optional<std::size_t> stall_after;
};

// The longest a stalled reply holds its connection.
inline constexpr std::chrono::seconds kStallLimit{60};

// Answers r with reply, faults included: for handlers of their own that
// script only some answers (one range of a file, say).
void SendReply(net::ResponseWriter& w, net::Request& r, const Reply& reply);

// A scripted server-sent event stream: each event is written as
// "data: <event>\n\n" (with "event: <name>\n" first when named) and flushed.
struct SseScript {
  std::vector<std::string> events;
  std::string event_name;
  std::chrono::milliseconds interval{0};
  bool done = true;  // end with "data: [DONE]"
  int status = 200;
  std::string content_type = "text/event-stream";
  // Reset the connection after this many events.
  std::optional<std::size_t> reset_after_events;
};

// A scripted stream of raw pieces (NDJSON lines, audio chunks), each
// written and flushed, with interval between them.
struct StreamScript {
  std::vector<std::string> chunks;
  std::string content_type = "application/x-ndjson";
  std::chrono::milliseconds interval{0};
  int status = 200;
};

class FakeServer {
 public:
  // Listens on host (loopback) at a free port at once; aborts the test binary
  // when no port can be bound.
  explicit FakeServer(std::string_view host = "127.0.0.1");
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(std::string_view path = "") const;
  // "127.0.0.1:<port>".
  std::string HostPort() const;

  // Any handler; the full router for groups and middleware. Add routes
  // only while no request is in flight (before the first one, typically).
  net::Router& router();
  void Handle(std::string_view method, std::string_view pattern, net::Handler h);

  void Respond(std::string_view method, std::string_view pattern, Reply reply);
  // The replies in turn, one per request; the last one repeats.
  void RespondSequence(std::string_view method, std::string_view pattern, std::vector<Reply> replies);
  void RespondJSON(std::string_view method, std::string_view pattern, int status, const base::Json& body);
  void RespondSSE(std::string_view method, std::string_view pattern, SseScript script);
  void RespondStream(std::string_view method, std::string_view pattern, StreamScript script);
  // A WebSocket route: the connection is upgraded (any origin) and handed to fn.
  void HandleWebSocket(std::string_view pattern, std::function<void(net::WebSocket& ws, net::Request& r)> fn);
  // Serves a file / bytes with Range, If-Range and conditional requests.
  void ServeFile(std::string_view pattern, std::filesystem::path path);
  void ServeBytes(std::string_view pattern, std::string name, std::string data, std::string etag = "\"fake-etag\"");

  // Requests received so far, in arrival order (in-flight ones included).
  std::vector<RecordedRequest> Requests() const;
  std::size_t RequestCount() const;
  // How many requests went to this path.
  std::size_t CountPath(std::string_view path) const;
  // Waits until at least n requests have been answered; false on time-out.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void ClearRequests();

  // Stops serving (also done by the destructor); running handlers are
  // cancelled after a short grace period.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindell::testkit
