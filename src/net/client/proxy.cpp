#include "net/client/proxy.h"

#include "base/text/text.h"

#include <array>

namespace brindell::net {

namespace {

constexpr std::array<std::string_view, 9> kHopByHop = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

// Copies h without hop-by-hop fields (also those that Connection names).
Header WithoutHopByHop(const Header& h) {
  std::vector<std::string> named;
  for (const std::string& v : h.Values("Connection")) {
    for (const std::string& t : base::Split(v, ",")) named.emplace_back(base::TrimSpace(t));
  }
  Header out;
  for (const auto& [k, v] : h.Entries()) {
    bool drop = std::any_of(kHopByHop.begin(), kHopByHop.end(), [&](std::string_view x) { return base::EqualFoldASCII(k, x); }) ||
                std::any_of(named.begin(), named.end(), [&](const std::string& x) { return base::EqualFoldASCII(k, x); });
    if (!drop) out.Add(k, v);
  }
  return out;
}

// Connections to an engine stay open between requests, as many as run at
// once: libcurl alone keeps four, and every stream beyond them would connect
// anew (and cost a busy engine an accept) on each request.
constexpr int kProxyIdleConnections = 256;

Client& ProxyClient() {
  static Client* client = new Client(
      {.connect_timeout = std::chrono::seconds(30), .max_idle_connections = kProxyIdleConnections, .max_redirects = 0});
  return *client;
}

// Reads the request body for the upstream; remembers a failure so that it is
// not mistaken for the engine's.
class ForwardBody : public BodyReader {
 public:
  explicit ForwardBody(BodyReader& in) : in_(in) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return in_.Read(buf, n); }
  bool Rewind() override { return in_.Rewind(); }

 private:
  BodyReader& in_;
};

}  // namespace

void ServeReverseProxy(ResponseWriter& w, Request& r, std::string_view target, const ReverseProxyOptions& options) {
  std::string base(target);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string raw_path = r.target.empty() || r.target.front() != '/' ? PathEscape(r.path) : r.target.substr(0, r.target.find('?'));
  // Keep the escaped form of the path but the (possibly rewritten) decoded
  // path decides when a handler changed it.
  if (PercentDecode(raw_path, false) != r.path) raw_path = r.path;
  // Glued to the base, a path without its leading "/" (a target such as
  // "@host") would change the authority and leave the engine.
  if (raw_path.empty() || raw_path.front() != '/') raw_path.insert(0, "/");

  ClientRequest up;
  up.method = r.method;
  up.url = base + raw_path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  up.header = WithoutHopByHop(r.header);
  up.header.Del("Host");
  up.header.Del("Content-Length");
  up.header.Del("Expect");
  std::string xff = r.header.Get("X-Forwarded-For");
  if (!r.remote_ip.empty()) up.header.Set("X-Forwarded-For", xff.empty() ? r.remote_ip : xff + ", " + r.remote_ip);
  ForwardBody body(r.Body());
  bool has_body = r.content_length != 0;
  if (options.body) {
    up.body = *options.body;
  } else if (has_body) {
    up.body_reader = &body;
    up.body_length = r.content_length;
  }

  Client& client = options.client ? *options.client : ProxyClient();
  auto resp = client.Send(r.ctx, up);
  if (!resp) {
    if (options.error_handler) {
      options.error_handler(w, r, resp.error());
    } else {
      w.WriteHeader(502);
    }
    return;
  }
  std::unique_ptr<BodyReader> replaced;
  if (options.modify_response) options.modify_response(**resp, &replaced);
  BodyReader& in = replaced ? *replaced : (*resp)->Body();

  Header out = WithoutHopByHop((*resp)->header);
  if (replaced) out.Del("Content-Length");
  for (const auto& [k, v] : out.Entries()) w.Headers().Add(k, v);
  std::string type = base::ToLowerASCII(out.Get("Content-Type"));
  bool flush_each = type.find("event-stream") != std::string::npos || !out.Has("Content-Length");
  w.WriteHeader((*resp)->status);
  if (flush_each && !w.Flush()) return;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    auto n = in.Read(buf.data(), buf.size());
    if (!n) {
      // A client that left cancelled the read itself: nobody to tell.
      if (options.on_upstream_break && !r.ctx.Done()) {
        options.on_upstream_break(w, n.error());
        (void)w.Flush();
      }
      return;
    }
    if (*n == 0) break;
    if (!w.Write(std::string_view(buf.data(), *n))) return;
    if (flush_each && !w.Flush()) return;
  }
}

}  // namespace brindell::net
