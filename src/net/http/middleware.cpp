/*
 * Builds wrappers around a handler that check, limit, log or decorate a request. Each wrapper gets
 * the writer, the request and next, and either calls next or ends the request with its own answer,
 * so a refused request does not reach the handler. Settings are captured when the wrapper is built
 * and shared by later requests without being changed. Order matters where wrappers meet: for
 * instance, RequestLogMiddleware must sit outside RecoveryMiddleware to log a request whose
 * handler threw.
 */
#include "net/http/middleware.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "net/http/body_limit.h"
#include "net/http/hijack.h"
#include "net/http/multipart.h"

#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace brindell::net {

namespace {

std::string_view HostOfOrigin(std::string_view origin) {
  std::size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  // A bracket that is never closed makes find return npos, and npos + 1 is 0, so the host comes
  // out empty.
  if (!rest.empty() && rest.front() == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

// The bracket test comes first because an IPv6 address has colons of its own; cutting "[::1]:80"
// at the first colon would leave "[:".
std::string_view HostWithoutPort(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    std::size_t end = host.find(']');
    return end == std::string_view::npos ? host : host.substr(0, end + 1);
  }
  return host.substr(0, host.find(':'));
}

}  // namespace

bool CORSOriginAllowed(std::string_view origin, const CORSOptions& options) {
  for (const std::string& o : options.allowed_origins) {
    if (origin == o) return true;
  }
  // Configured origins must match in full, while a local host matches under any scheme and port.
  std::string_view host = HostOfOrigin(origin);
  return host == "127.0.0.1" || base::EqualFoldASCII(host, "localhost");
}

Middleware CORSMiddleware(CORSOptions options) {
  return [options = std::move(options)](ResponseWriter& w, Request& r, const Handler& next) {
    Header& h = w.Headers();
    std::string origin(base::TrimSpace(r.header.Get("Origin")));
    if (!origin.empty()) {
      // The answer depends on the Origin header, so Vary keeps a cache from serving one origin's
      // response to another. It is set even when the origin is not allowed.
      h.Set("Vary", "Origin");
      if (CORSOriginAllowed(origin, options)) h.Set("Access-Control-Allow-Origin", origin);
    } else {
      h.Set("Access-Control-Allow-Origin", "*");
    }
    h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    std::string req_headers(base::TrimSpace(r.header.Get("Access-Control-Request-Headers")));
    h.Set("Access-Control-Allow-Headers",
          req_headers.empty() ? "Authorization, Content-Type, Accept, Origin, User-Agent, Cache-Control, X-Requested-With"
                              : req_headers);
    h.Set("Access-Control-Expose-Headers", "Content-Type, Cache-Control");
    h.Set("Access-Control-Max-Age", "86400");
    // OPTIONS ends here with 204 and the headers set above, so wrappers and handlers further in do
    // not see it. The browser may keep a preflight answer for 86400 seconds, which is 24 hours,
    // though browsers may cap this lower.
    if (r.method == "OPTIONS") {
      w.WriteHeader(204);
      return;
    }
    next(w, r);
  };
}

bool IsLoopbackIP(std::string_view ip_text) {
  std::string ip(ip_text);
  // inet_pton takes no brackets, so "[::1]" is stripped to "::1" first.
  if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') ip = ip.substr(1, ip.size() - 2);
  unsigned char b[16];
  if (::inet_pton(AF_INET, ip.c_str(), b) == 1) return b[0] == 127;
  if (::inet_pton(AF_INET6, ip.c_str(), b) != 1) return false;
  static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kLoop, 16) == 0) return true;
  return std::memcmp(b, kMapped, 12) == 0 && b[12] == 127;
}

bool IsLoopbackHost(std::string_view host) {
  std::string_view name = HostWithoutPort(base::TrimSpace(host));
  if (base::EqualFoldASCII(name, "localhost")) return true;
  if (name == "[::1]") return true;
  unsigned char b[4];
  std::string n(name);
  return ::inet_pton(AF_INET, n.c_str(), b) == 1 && b[0] == 127;
}

// loopback_only is asked again for each request that names a host, so the setting can change while
// the server runs. It must not be an empty function, as calling one throws.
Middleware HostCheckMiddleware(std::function<bool()> loopback_only) {
  return [loopback_only = std::move(loopback_only)](ResponseWriter& w, Request& r, const Handler& next) {
    if (!r.host.empty() && loopback_only() && !IsLoopbackHost(r.host)) {
      WriteText(w, 403, "403 Forbidden: host not allowed");
      return;
    }
    next(w, r);
  };
}

Middleware LoopbackOnlyMiddleware() {
  return [](ResponseWriter& w, Request& r, const Handler& next) {
    if (!IsLoopbackIP(r.remote_ip)) {
      WriteJSON(w, 403, {{"error", "this route answers local requests only"}});
      return;
    }
    next(w, r);
  };
}

namespace {

base::Result<std::uint32_t> PeerUidOf(const Request& r, const OwnerCheck& check) {
  // Loopback alone admits every account of this machine; the socket's
  // owner tells the person who runs the program from the others.
  if (!IsLoopbackIP(r.remote_ip)) return base::Err("peer is not on this machine");
  return check.peer_uid ? check.peer_uid(r) : r.PeerUid();
}

std::uint32_t OwnUid(const OwnerCheck& check) {
  return check.own_uid ? check.own_uid() : static_cast<std::uint32_t>(::geteuid());
}

}  // namespace

// An unknown uid counts as not the owner: the result must hold a value before it is compared.
bool PeerIsOwner(const Request& r, const OwnerCheck& check) {
  auto uid = PeerUidOf(r, check);
  return uid && *uid == OwnUid(check);
}

// An empty refuse is replaced once at build time, so the request path can call it unchecked. The
// default answers with a JSON object holding "error".
Middleware OwnerOnlyMiddleware(RefusalWriter refuse, OwnerCheck check) {
  if (!refuse) {
    refuse = [](ResponseWriter& w, int status, std::string_view message) {
      WriteJSON(w, status, {{"error", message}});
    };
  }
  return [refuse = std::move(refuse), check = std::move(check)](ResponseWriter& w, Request& r, const Handler& next) {
    base::Result<std::uint32_t> uid = PeerUidOf(r, check);
    if (uid && *uid == OwnUid(check)) return next(w, r);
    // The log tells a foreign uid from a failed lookup; the client gets the same fixed message for
    // both.
    logger::Warnf("[OwnerOnly] refused {} {} from {} ({})", r.method, base::Quote(r.path), r.remote_addr,
                  uid ? fmt::format("uid {}", *uid) : fmt::format("uid unknown: {}", uid.error().message()));
    refuse(w, 403, kOwnerOnlyMessage);
  };
}

namespace {

bool MethodChangesState(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

// A declared length above zero or a chunked body (no length declared).
bool RequestCarriesBody(const Request& r) { return r.content_length != 0; }

// An empty list turns the type check off. With a list, a Content-Type that cannot be parsed counts
// as a wrong type.
bool IsGuardedBodyType(std::string_view content_type, const std::vector<std::string>& body_types) {
  if (body_types.empty()) return true;
  auto media = ParseMediaType(content_type);
  if (!media) return false;
  return std::find(body_types.begin(), body_types.end(), media->type) != body_types.end();
}

std::string GuardedBodyTypesText(const std::vector<std::string>& body_types) {
  std::string out;
  for (std::size_t i = 0; i < body_types.size(); ++i) {
    // The last separator differs: three types read "a, b or c", two read "a or b", and one stands
    // alone.
    if (i > 0) out += i + 1 == body_types.size() ? " or " : ", ";
    out += body_types[i];
  }
  return out;
}

}  // namespace

// Requests that change state must pass the origin check, when they carry an Origin header, and
// then the body type check. Other methods go straight to next, so handlers for them must not
// change state if they rely on this guard.
Middleware CrossSiteGuardMiddleware(CORSOptions origins, RefusalWriter refuse, std::vector<std::string> body_types) {
  if (!refuse) {
    refuse = [](ResponseWriter& w, int status, std::string_view message) {
      WriteJSON(w, status, {{"error", message}});
    };
  }
  // Built before the lambda's captures move body_types away; the text is then fixed for each
  // refusal.
  const std::string wrong_type = "Content-Type must be " + GuardedBodyTypesText(body_types);
  return [origins = std::move(origins), refuse = std::move(refuse), body_types = std::move(body_types), wrong_type](
             ResponseWriter& w, Request& r, const Handler& next) {
    if (!MethodChangesState(r.method)) return next(w, r);
    // A browser names the page's origin on every cross-site POST, PUT,
    // PATCH and DELETE; only the panel's and local pages may change state.
    if (r.header.Has("Origin")) {
      std::string origin(base::TrimSpace(r.header.Get("Origin")));
      if (!CORSOriginAllowed(origin, origins)) return refuse(w, 403, "requests from this origin are not allowed");
    }
    // A page can send text/plain, form or multipart bodies to any site
    // without asking first; a JSON body makes the browser ask (preflight).
    if (RequestCarriesBody(r) && !IsGuardedBodyType(r.header.Get("Content-Type"), body_types)) {
      return refuse(w, 415, wrong_type);
    }
    next(w, r);
  };
}

BodyRouteGuard CrossSiteRouteGuard(CORSOptions origins) {
  return [origins = std::move(origins)](RefusalWriter refuse, std::vector<std::string> body_types) {
    // origins is copied, not moved, because one guard factory can be called for many routes.
    // refuse and body_types belong to the single call.
    return CrossSiteGuardMiddleware(origins, std::move(refuse), std::move(body_types));
  };
}

namespace {

// The request's own body under a limit, kept alive as long as the limit.
class LimitedRequestBody : public BodyReader {
 public:
  // limited_ refers to *body_, so body_ must be declared first: members are built in that order
  // and destroyed in reverse.
  LimitedRequestBody(std::unique_ptr<BodyReader> body, std::uint64_t limit)
      : body_(std::move(body)), limited_(LimitBody(*body_, limit)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override { return limited_->Read(buf, n); }

 private:
  std::unique_ptr<BodyReader> body_;
  std::unique_ptr<BodyReader> limited_;
};

}  // namespace

Middleware BodyLimitMiddleware(std::uint64_t limit, RefusalWriter refuse) {
  return [limit, refuse = std::move(refuse)](ResponseWriter& w, Request& r, const Handler& next) {
    // A declared length over the limit is refused before any body byte is read here. An undeclared
    // length is -1 and skips this test, leaving the counting reader below to enforce the limit.
    if (r.content_length > 0 && static_cast<std::uint64_t>(r.content_length) > limit) {
      if (refuse) return refuse(w, 413, "request body too large");
      return WriteText(w, 413, "413 Request Entity Too Large");
    }
    // TakeBody empties the request before SetBody fills it again, so the original stream has one
    // owner, the wrapper. A handler that reads too much gets an error from Read and must answer it
    // itself.
    r.SetBody(std::make_unique<LimitedRequestBody>(r.TakeBody(), limit));
    next(w, r);
  };
}

Middleware RecoveryMiddleware() {
  return [](ResponseWriter& w, Request& r, const Handler& next) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      logger::Errorf("[Recovery] panic recovered: {} {}: {}", r.method, r.path, e.what());
      // Before the response has begun the status can still become 500. Afterwards it is too late,
      // and a normal end could make a cut-off body look complete, so the connection is reset
      // instead.
      if (!w.Written()) {
        w.WriteHeader(500);
      } else {
        AbortConnection(r);
      }
    } catch (...) {
      logger::Errorf("[Recovery] panic recovered: {} {}", r.method, r.path);
      if (!w.Written()) {
        w.WriteHeader(500);
      } else {
        AbortConnection(r);
      }
    }
  };
}

Middleware RequestLogMiddleware() {
  return [](ResponseWriter& w, Request& r, const Handler& next) {
    auto start = std::chrono::steady_clock::now();
    // The line is written after next returns, when status and duration are known; an exception
    // passing through here skips it.
    next(w, r);
    auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    logger::Infof("[HTTP] {:3d} | {:>12} | {:>15} | {:<7} {}", w.StatusCode(), base::FormatDuration(took), r.remote_ip,
                  r.method, base::Quote(r.path));
  };
}

}  // namespace brindell::net
