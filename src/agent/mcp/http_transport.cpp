// The HTTP transports. Streamable HTTP posts every message to one URL and
// reads the answers from the reply (JSON or an event stream), keeping the
// session the server names in "Mcp-Session-Id". The older SSE transport
// holds a GET event stream open; its first event names the URL to post
// messages to, and every answer comes over the stream.
#include "agent/mcp/transport.h"

#include "base/text/text.h"
#include "net/client/client.h"
#include "net/client/sse.h"

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

namespace brindell::agent::mcp {

using base::Json;

namespace {

// 64 << 20 is 67108864 bytes, or 64 MiB. It is the limit passed when a plain reply body is read
// whole; event streams are read event by event and do not use it.
constexpr std::size_t kMaxReplyBytes = 64u << 20;
constexpr char kSessionHeader[] = "Mcp-Session-Id";

// Marks a failure with kConnectionLostCode, the code that sets a broken connection apart from a
// server that answered with an error.
base::Error LostError(const base::Error& cause, std::string_view what) {
  return base::Wrap(cause, "{}: {}", what).WithCode(std::string(kConnectionLostCode));
}

// A batch is handed on element by element, so the receiver gets single messages; an empty array
// delivers nothing. The message is taken by value because its parts are moved out.
void DeliverAll(Json msg, const Transport::Deliver& deliver) {
  if (msg.is_array()) {
    for (auto& m : msg) deliver(std::move(m));
  } else {
    deliver(std::move(msg));
  }
}

// Whether msg, or an element of a batch, is the answer to request id. A message with a "method" is
// the server's own request and never counts, even under the same id: for id 7,
// {"id":7,"result":{}} matches and {"id":7,"method":"ping"} does not.
bool AnswersTo(const Json& msg, const Json& id) {
  if (msg.is_array()) {
    for (const auto& m : msg) {
      if (AnswersTo(m, id)) return true;
    }
    return false;
  }
  return msg.is_object() && !msg.contains("method") && msg.contains("id") && msg["id"] == id;
}

// scheme://host[:port] of url.
std::string Origin(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t path = url.find('/', scheme + 3);
  return std::string(url.substr(0, path));
}

// ref read against base the way a browser reads a link.
std::string ResolveURL(std::string_view base, std::string_view ref) {
  if (ref.find("://") != std::string_view::npos) return std::string(ref);
  if (base::HasPrefix(ref, "//")) return std::string(base.substr(0, base.find("://") + 1)) + std::string(ref);
  if (base::HasPrefix(ref, "/")) return Origin(base) + std::string(ref);
  std::string b(base.substr(0, base.find_first_of("?#")));
  std::size_t slash = b.rfind('/');
  std::size_t origin_end = Origin(b).size();
  if (slash == std::string::npos || slash < origin_end) return b + "/" + std::string(ref);
  return b.substr(0, slash + 1) + std::string(ref);
}

// The (scheme, host, port) of an absolute http(s) URL, as compared for
// "same origin": scheme and host in lower case, the scheme's port when none
// is written, user information dropped. Empty for anything else.
std::string ComparableOrigin(std::string_view url) {
  const std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string scheme = base::ToLowerASCII(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view authority = url.substr(sep + 3);
  // The authority is cut off first, so that an '@' or ':' in the path or query cannot be mistaken
  // for user information or a port.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:8080" gives host "[::1]" and port "8080". Anything but a colon after the bracket is
  // refused.
  if (base::HasPrefix(authority, "[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return "";
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return "";
      port = authority.substr(close + 2);
    }
  } else if (std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return "";
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + base::ToLowerASCII(host) + ":" + std::string(port);
}

// Has no thread of its own: answers are delivered on the thread that calls Send, before Send
// returns. The Lost callback is not kept, so a broken connection shows only in the code of the
// error Send returns.
class StreamableTransport : public Transport {
 public:
  explicit StreamableTransport(ConnectionConfig config) : config_(std::move(config)) {}
  ~StreamableTransport() override { Close(); }

  base::Status Start(const base::Context&, Deliver deliver, Lost) override {
    // Send reads deliver_ without a lock, so Start must be finished before the first Send.
    deliver_ = std::move(deliver);
    return base::Ok();
  }

  void SetProtocolVersion(std::string v) override {
    std::lock_guard lock(mu_);
    protocol_version_ = std::move(v);
  }

  base::Status Send(const base::Context& ctx, const Json& message) override {
    net::ClientRequest req;
    req.method = "POST";
    req.url = config_.server_url;
    req.body = base::EncodeJSON(message, {.escape_html = false});
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    std::string session;
    {
      // The lock covers only the copying of the shared state, not the network exchange, so that
      // concurrent calls do not wait for each other's replies.
      std::lock_guard lock(mu_);
      session = session_id_;
      if (!protocol_version_.empty()) req.header.Set("MCP-Protocol-Version", protocol_version_);
    }
    for (const auto& [k, v] : config_.headers) req.header.Set(k, v);
    // Comes after the configured headers, so that the session the server named has the last word
    // over a configured header of that name.
    if (!session.empty()) req.header.Set(kSessionHeader, session);
    auto resp = client_.Send(ctx, req);
    if (!resp) return tl::unexpected(LostError(resp.error(), "post to mcp server"));
    if (std::string id = (*resp)->header.Get(kSessionHeader); !id.empty()) {
      std::lock_guard lock(mu_);
      session_id_ = id;
    }
    int status = (*resp)->status;
    // A 404 means a forgotten session only if we sent one. Without a session it falls through to
    // the general error below, which does not carry the connection-lost code.
    if (status == 404 && !session.empty()) {
      return base::Err(base::Error("mcp server no longer knows the session", std::string(kConnectionLostCode)));
    }
    if (status >= 400) {
      auto body = (*resp)->ReadAll(64 << 10);
      return base::Err("mcp server answered {}: {}", status,
                       body ? std::string(base::TrimSpace(base::ToValidUTF8(*body))) : body.error().message());
    }
    if (status == 202 || status == 204) return base::Ok();
    std::string type = base::ToLowerASCII((*resp)->header.Get("Content-Type"));
    // Null for a notification, which has no answer to wait for; its event stream is then read to
    // the end. The pointer is into message, which outlives the loop.
    const Json* id = message.contains("id") ? &message["id"] : nullptr;
    if (base::HasPrefix(type, "text/event-stream")) {
      net::SseReader events((*resp)->Body());
      for (;;) {
        auto ev = events.Next();
        if (!ev) return tl::unexpected(LostError(ev.error(), "read mcp event stream"));
        // Three outcomes of Next are told apart: an error, the orderly end of the stream (an empty
        // value), and an event.
        if (!*ev) break;
        if ((*ev)->data.empty()) continue;
        auto msg = base::ParseJSON((*ev)->data);
        if (!msg) continue;
        // Must be worked out before the next line, which moves the message away.
        bool done = id != nullptr && AnswersTo(*msg, *id);
        DeliverAll(std::move(*msg), deliver_);
        // The server may keep the stream open for more; our answer is in.
        if (done) break;
      }
      return base::Ok();
    }
    auto body = (*resp)->ReadAll(kMaxReplyBytes);
    if (!body) return tl::unexpected(LostError(body.error(), "read mcp reply"));
    if (base::TrimSpace(*body).empty()) return base::Ok();
    auto msg = base::ParseJSON(*body);
    if (!msg) return base::WrapErr(msg.error(), "mcp reply is no JSON: {}");
    DeliverAll(std::move(*msg), deliver_);
    return base::Ok();
  }

  void Close() override {
    std::string session;
    {
      std::lock_guard lock(mu_);
      // Taking the id out under the lock means one DELETE per session: when the destructor calls
      // Close again, the id is empty and nothing is sent.
      session = std::exchange(session_id_, "");
    }
    if (session.empty()) return;
    // Ends the session on the server; a server that does not support it
    // answers 405, which is fine.
    net::ClientRequest req;
    req.method = "DELETE";
    req.url = config_.server_url;
    for (const auto& [k, v] : config_.headers) req.header.Set(k, v);
    req.header.Set(kSessionHeader, session);
    // Keeps a server that does not answer from holding up Close, and with it the destructor, for
    // long.
    req.timeout = std::chrono::seconds(2);
    (void)client_.Do(base::Context(), req, 64 << 10);
  }

 private:
  const ConnectionConfig config_;
  net::Client client_;
  Deliver deliver_;
  std::mutex mu_;  // guards session_id_ and protocol_version_
  std::string session_id_;
  std::string protocol_version_;
};

// A reader thread holds the stream open and delivers what arrives, while Send posts from the
// caller's thread. The two meet in endpoint_ and ended_, under mu_.
class SSETransport : public Transport {
 public:
  explicit SSETransport(ConnectionConfig config) : config_(std::move(config)) {}
  ~SSETransport() override { Close(); }

  base::Status Start(const base::Context& ctx, Deliver deliver, Lost lost) override {
    // The stream gets a context of its own, not the caller's, because it has to live on after
    // Start has returned; stop_ ends it.
    auto [stream_ctx, cancel] = base::WithCancel(base::Context());
    stop_ = cancel;
    reader_ = std::thread([this, stream_ctx = stream_ctx, deliver = std::move(deliver), lost = std::move(lost)] {
      base::Error why = Read(stream_ctx, deliver);
      {
        std::lock_guard lock(mu_);
        ended_ = true;
        // Only an end before the endpoint was known is a failure to start. A later one reaches the
        // owner through the lost callback.
        if (endpoint_.empty()) start_error_ = why;
      }
      cv_.notify_all();
      // An end that Close asked for is not reported as a loss.
      if (!closing_) lost(why.code() == kConnectionLostCode ? why : why.WithCode(std::string(kConnectionLostCode)));
    });
    // Wait for the endpoint event, bounded by the caller and the time-out.
    auto deadline = std::chrono::steady_clock::now() + config_.timeout;
    std::unique_lock lock(mu_);
    // The wait is cut into 50 ms slices because nothing signals cv_ when ctx is cancelled; each
    // turn looks at ctx again.
    while (endpoint_.empty() && !ended_ && !ctx.Done() && std::chrono::steady_clock::now() < deadline) {
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    if (!endpoint_.empty()) return base::Ok();
    // The reader's own reason is the most exact and comes first, then the caller's cancellation;
    // what is left is the time-out.
    base::Error err = start_error_.value_or(
        ctx.Done() ? ctx.Err().error() : base::Error("mcp server sent no endpoint event"));
    // Close joins the reader, which takes mu_ on its way out; holding the lock here would
    // deadlock.
    lock.unlock();
    Close();
    return base::Err(err);
  }

  base::Status Send(const base::Context& ctx, const Json& message) override {
    std::string endpoint;
    {
      std::lock_guard lock(mu_);
      // Answers come only over the stream, so once it has ended a post could never be answered.
      if (ended_) return base::Err(base::Error("mcp event stream ended", std::string(kConnectionLostCode)));
      endpoint = endpoint_;
    }
    net::ClientRequest req;
    req.method = "POST";
    req.url = endpoint;
    req.body = base::EncodeJSON(message, {.escape_html = false});
    req.header.Set("Content-Type", "application/json");
    for (const auto& [k, v] : config_.headers) req.header.Set(k, v);
    auto resp = client_.Do(ctx, req, 64 << 10);
    if (!resp) return tl::unexpected(LostError(resp.error(), "post to mcp server"));
    if (resp->status == 404) {
      return base::Err(base::Error("mcp server no longer knows the session", std::string(kConnectionLostCode)));
    }
    if (resp->status >= 400) {
      return base::Err("mcp server answered {}: {}", resp->status, base::TrimSpace(base::ToValidUTF8(resp->body)));
    }
    return base::Ok();
  }

  void Close() override {
    // Set before the stream is cancelled, so that the reader finds it set when its read breaks
    // off, and stays silent.
    closing_ = true;
    stop_();
    // A thread cannot join itself, so a Close that comes from within a callback on the reader
    // thread skips the join.
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

 private:
  // Reads the event stream to its end; the reason it ended.
  base::Error Read(const base::Context& ctx, const Deliver& deliver) {
    net::ClientRequest req;
    req.url = config_.server_url;
    req.header.Set("Accept", "text/event-stream");
    for (const auto& [k, v] : config_.headers) req.header.Set(k, v);
    auto resp = client_.Send(ctx, req);
    if (!resp) return LostError(resp.error(), "open mcp event stream");
    if ((*resp)->status != 200) {
      return base::Error(fmt::format("open mcp event stream: status {}", (*resp)->status));
    }
    net::SseReader events((*resp)->Body());
    for (;;) {
      auto ev = events.Next();
      if (!ev) return LostError(ev.error(), "read mcp event stream");
      if (!*ev) return base::Error("mcp event stream ended", std::string(kConnectionLostCode));
      if ((*ev)->event == "endpoint") {
        // Messages carry the configured headers (tokens, keys): they go
        // only where the stream itself came from.
        std::string endpoint = ResolveURL(config_.server_url, base::TrimSpace((*ev)->data));
        const std::string origin = ComparableOrigin(endpoint);
        if (origin.empty() || origin != ComparableOrigin(config_.server_url)) {
          return base::Error(fmt::format("mcp server named an endpoint on another origin: {}", endpoint));
        }
        {
          std::lock_guard lock(mu_);
          endpoint_ = std::move(endpoint);
        }
        cv_.notify_all();
        // The loop goes on reading; a later endpoint event passes the same check and replaces the
        // address.
        continue;
      }
      // An event without a name counts as "message", the default of the event stream format. Other
      // names are ignored.
      if (!(*ev)->event.empty() && (*ev)->event != "message") continue;
      auto msg = base::ParseJSON((*ev)->data);
      if (msg) DeliverAll(std::move(*msg), deliver);
    }
  }

  const ConnectionConfig config_;
  net::Client client_;
  std::mutex mu_;  // guards endpoint_, ended_ and start_error_
  std::condition_variable cv_;
  std::string endpoint_;
  bool ended_ = false;
  std::optional<base::Error> start_error_;
  // Atomic because the reader looks at it without holding mu_.
  std::atomic<bool> closing_{false};
  base::CancelFunc stop_;
  std::thread reader_;
};

}  // namespace

// Building a transport opens nothing; a connection is made by Start or Send.
std::unique_ptr<Transport> NewStreamableTransport(const ConnectionConfig& config) {
  return std::make_unique<StreamableTransport>(config);
}

std::unique_ptr<Transport> NewSSETransport(const ConnectionConfig& config) {
  return std::make_unique<SSETransport>(config);
}

}  // namespace brindell::agent::mcp
