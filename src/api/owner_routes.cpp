#include "api/owner_routes.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace brindell::api {

namespace {

using enum RefusalShape;

// Longer prefixes before the shorter ones they extend.
constexpr std::array kFamilies = {
    // The agents: AG-UI runs, their cancel and history, the work agent and
    // the files its runs made.
    OwnerRouteFamily{"/agui", kPlainText},
    OwnerRouteFamily{"/cancel", kPlainText},
    OwnerRouteFamily{"/history", kPlainText},
    OwnerRouteFamily{"/work/artifacts", kErrorString},
    OwnerRouteFamily{"/work", kPlainText},
    // Companion applications (install, start, open folders), benchmarks,
    // the OpenRouter key, document summaries (files named by path).
    OwnerRouteFamily{"/api/apps", kErrorString},
    OwnerRouteFamily{"/api/benchmarks", kErrorCode},
    OwnerRouteFamily{"/api/openrouter", kErrorString},
    OwnerRouteFamily{"/api/summary", kOpenAI},
    // Meeting recordings.
    OwnerRouteFamily{"/meeting-audio", kPlainLine},
    // Image weights (import from a path, open folders), the image history,
    // previews of local files by path and pasted images written to disk.
    OwnerRouteFamily{"/v1/images/loras", kOpenAI},
    OwnerRouteFamily{"/v1/images/custom-models", kOpenAI},
    OwnerRouteFamily{"/v1/images/history", kOpenAI},
    OwnerRouteFamily{"/v1/images/local-preview", kOpenAI},
    OwnerRouteFamily{"/v1/images/paste-temp", kOpenAI},
    // What the OpenAI dialect keeps for its caller: conversations, and the
    // stored responses (listed, read, deleted) beside POST "/v1/responses",
    // which is inference and open.
    OwnerRouteFamily{"/v1/conversations", kOpenAI},
    OwnerRouteFamily{"/v1/responses", kOpenAI, "POST"},
};

// True iff prefix is path's first whole segments.
bool Covers(std::string_view prefix, std::string_view path) {
  if (path.substr(0, prefix.size()) != prefix) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

}  // namespace

std::span<const OwnerRouteFamily> OwnerRouteFamilies() { return kFamilies; }

const OwnerRouteFamily* FindOwnerRouteFamily(std::string_view method, std::string_view path) {
  for (const OwnerRouteFamily& f : kFamilies) {
    if (!Covers(f.prefix, path)) continue;
    if (!f.open_method.empty() && path.size() == f.prefix.size() && method == f.open_method) return nullptr;
    return &f;
  }
  return nullptr;
}

void WriteRefusal(net::ResponseWriter& w, RefusalShape shape, int status, std::string_view message) {
  switch (shape) {
    case kPlainText:
      return net::WriteText(w, status, message);
    case kPlainLine:
      return net::WriteText(w, status, std::string(message) + "\n");
    case kErrorString:
      return net::WriteJSON(w, status, {{"error", message}});
    case kErrorCode:
      return net::WriteJSON(w, status, {{"error", {{"code", "forbidden"}, {"message", message}}}});
    case kOpenAI:
      return net::WriteJSON(
          w, status, {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"code", "forbidden"}}}});
  }
}

net::Middleware OwnerRoutesMiddleware(net::OwnerCheck check) {
  // One guard per shape, built once.
  std::array<net::Middleware, 5> guards;
  for (RefusalShape shape : {kPlainText, kPlainLine, kErrorString, kErrorCode, kOpenAI}) {
    guards[static_cast<std::size_t>(shape)] = net::OwnerOnlyMiddleware(
        [shape](net::ResponseWriter& w, int status, std::string_view message) {
          WriteRefusal(w, shape, status, message);
        },
        check);
  }
  return [guards = std::move(guards)](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    // The router matches the path as sent; the table is asked about that
    // and the decoded one, so that no spelling of a path slips past it.
    std::string_view sent = r.target.empty() || r.target.front() != '/' ? std::string_view(r.path)
                                                                         : std::string_view(r.target);
    sent = sent.substr(0, sent.find('?'));
    const OwnerRouteFamily* family = FindOwnerRouteFamily(r.method, r.path);
    if (!family) family = FindOwnerRouteFamily(r.method, sent);
    if (!family) return next(w, r);
    guards[static_cast<std::size_t>(family->shape)](w, r, next);
  };
}

}  // namespace brindell::api
