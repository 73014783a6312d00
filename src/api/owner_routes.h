// The API server's route families that act as the person who runs the
// program: the agents, the panel's settings and files, and every route that
// reads or writes files by path or runs commands, and the state the OpenAI
// dialect stores for its caller (conversations, stored responses). This
// table is the one place that says which they are; start-up puts
// OwnerRoutesMiddleware on the API router, so no other local account reaches
// them. The three dialects' inference routes are not here: every local
// process may use them.
#pragma once

#include "net/http/middleware.h"

#include <span>
#include <string_view>

namespace brindell::api {

// How a family writes its errors, so that a refusal reads like its others.
enum class RefusalShape {
  kPlainText,    // the message as text/plain
  kPlainLine,    // the message and a newline as text/plain
  kErrorString,  // {"error": message}
  kErrorCode,    // {"error": {"code": "forbidden", "message": message}}
  kOpenAI,       // {"error": {"message", "type": "invalid_request_error", "code": "forbidden"}}
};

struct OwnerRouteFamily {
  std::string_view prefix;  // whole path segments: "/work" covers "/work/x", not "/workx"
  RefusalShape shape;
  // The one method that stays open to every account at the prefix itself
  // (an inference route whose sub-paths are stored state); empty for none.
  std::string_view open_method = {};
};

// Every owner-only family of the API server.
std::span<const OwnerRouteFamily> OwnerRouteFamilies();

// The family whose prefix covers a request of method to path, or null.
const OwnerRouteFamily* FindOwnerRouteFamily(std::string_view method, std::string_view path);

// Writes a refusal in shape.
void WriteRefusal(net::ResponseWriter& w, RefusalShape shape, int status, std::string_view message);

// Engine middleware: a request to a path of OwnerRouteFamilies (decoded, or
// as sent) passes only net::OwnerOnlyMiddleware with check, refused in its
// family's shape; other paths pass untouched.
net::Middleware OwnerRoutesMiddleware(net::OwnerCheck check = {});

}  // namespace brindell::api
