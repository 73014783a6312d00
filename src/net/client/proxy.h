// A single-host reverse proxy for handlers that pass a client's request on
// to a child engine (streamed chat, rerank): the request body streams up,
// the answer streams back (event streams flushed piece by piece), hop-by-hop
// headers are dropped and the client's address is added to X-Forwarded-For.
#pragma once

#include "base/error/error.h"
#include "net/client/client.h"
#include "net/http/http.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::net {

struct ReverseProxyOptions {
  // Sees the engine's answer before any of it is copied: may change its
  // status and headers and replace *body (e.g. by a repairing stream; the
  // Content-Length is then dropped).
  std::function<void(ClientResponse& response, std::unique_ptr<BodyReader>* body)> modify_response;
  // Answers when the engine cannot be reached; the default writes 502 with
  // an empty body.
  std::function<void(ResponseWriter& w, Request& r, const base::Error& err)> error_handler;
  // Called when the engine's answer breaks off after it began (a reset, an
  // end before the body's own end) while the client is still there: may
  // write a last piece that says so in the answer's own format (an error
  // event), since the client would otherwise take the cut answer for a
  // whole one. Without it the answer just ends.
  std::function<void(ResponseWriter& w, const base::Error& err)> on_upstream_break;
  // The client to forward with; the default follows no redirects and has no
  // time limit beyond the request's Context.
  Client* client = nullptr;
  // The body to send in place of the request's, for a handler that has read
  // and rewritten it: sent whole with its length, where a request body
  // streams up through a thread of its own that the upload waits for.
  std::optional<std::string> body;
};

// Forwards r to target ("http://localhost:8081"): the target's scheme and
// host, r's raw path and query. Returns once the answer has been copied.
void ServeReverseProxy(ResponseWriter& w, Request& r, std::string_view target, const ReverseProxyOptions& options = {});

}  // namespace brindell::net
