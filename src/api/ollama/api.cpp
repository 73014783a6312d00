/*
 * Answers Ollama's HTTP routes, with plain explanations for those it does not offer and a
 * catch-all for everything else under the prefix. A served POST passes the optional guard, then a
 * body limit, then its handler; the GET routes and the explanations skip both. Refusals at each of
 * these stages go through ollamaError and writeJSON, so clients always find a string under
 * "error". The handlers capture the API object, and the catch-all the engine, by plain pointer or
 * reference, so both must live as long as the routes are served.
 */
#include "api/ollama/api.h"

#include <nlohmann/json.hpp>

#include "api/ollama/internal.h"
#include "api/openai/shared/chat_road.h"
#include "api/openai/shared/body_limits.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "net/http/body_limit.h"

namespace brindell::api::ollama {

API::API(std::shared_ptr<manager::InferenceManager> inference_manager, std::shared_ptr<openai::ChatRoad> chat)
    : inference_manager_(std::move(inference_manager)), chat_(std::move(chat)) {}

std::shared_ptr<API> NewAPI(std::shared_ptr<manager::InferenceManager> inference_manager,
                            std::shared_ptr<openai::ChatRoad> chat) {
  return std::make_shared<API>(std::move(inference_manager), std::move(chat));
}

void API::SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard) {
  net::RouteGroup g = engine.Group(kRoutePrefix);
  std::vector<net::Middleware> mw;
  // An empty guard is allowed and adds no check. A given one receives this family's error writer
  // and the one content type it may accept.
  if (guard) mw.push_back(guard(&ollamaError, {"application/json"}));
  net::RouteGroup json = g.Group("", std::move(mw));
  // Each call makes a subgroup of `json`, so the guard runs before the limit. Routes are sorted by
  // what their bodies may carry: inline media for chat and generate, text for embed, little for
  // show.
  auto limited = [&json](std::uint64_t limit) { return json.Group("", {net::BodyLimitMiddleware(limit, &ollamaError)}); };
  net::RouteGroup media_json = limited(openai::kInlineMediaBodyLimit);
  net::RouteGroup text_json = limited(openai::kTextBodyLimit);
  net::RouteGroup small_json = limited(openai::kSmallBodyLimit);
  media_json.POST("/chat", [this](net::ResponseWriter& w, net::Request& r) { Chat(w, r); });
  media_json.POST("/generate", [this](net::ResponseWriter& w, net::Request& r) { Generate(w, r); });
  text_json.POST("/embed", [this](net::ResponseWriter& w, net::Request& r) { Embed(w, r); });
  g.GET("/tags", [this](net::ResponseWriter& w, net::Request& r) { Tags(w, r); });
  g.GET("/ps", [this](net::ResponseWriter& w, net::Request& r) { PS(w, r); });
  small_json.POST("/show", [this](net::ResponseWriter& w, net::Request& r) { Show(w, r); });
  g.GET("/version", [this](net::ResponseWriter& w, net::Request& r) { Version(w, r); });
  // Ollama's clients call these too; a bare 404 would leave their users
  // guessing, so each says what is not offered here and what to do instead.
  struct Unserved {
    const char* method;
    const char* path;
    const char* message;
  };
  static constexpr Unserved kUnserved[] = {
      {"POST", "/pull",
       "pulling models is not offered here: models are installed from the Brindell panel or with the "
       "`brindell skill models download` command"},
      {"POST", "/push", "pushing models is not offered here: Brindell's models stay on this machine"},
      {"POST", "/create", "creating models is not offered here: a GGUF file is imported from the Brindell panel"},
      {"HEAD", "/blobs/:digest",
       "uploading model files is not offered here: a GGUF file is imported from the Brindell panel"},
      {"POST", "/blobs/:digest",
       "uploading model files is not offered here: a GGUF file is imported from the Brindell panel"},
      {"POST", "/copy", "copying models is not offered here: each model has the one name /api/tags lists"},
      {"DELETE", "/delete",
       "deleting models is not offered here: models are removed from the Brindell panel or with the "
       "`brindell skill models uninstall` command"},
      {"POST", "/embeddings", "the older /api/embeddings route is not offered here: /api/embed gives embeddings"},
  };
  for (const Unserved& u : kUnserved) {
    // The message pointer is copied into the handler because `u` is gone after the loop; the
    // literal it points to lasts as long as the program.
    g.Handle(u.method, u.path,
             [message = u.message](net::ResponseWriter& w, net::Request&) { ollamaError(w, 404, message); });
  }
  // Everything else under "/api" answers in Ollama's shape too, which its
  // clients read; every route above, and the program's own routes under
  // "/api", are more specific and win over this one.
  g.Any("/*rest", [&engine](net::ResponseWriter& w, net::Request& r) {
    // Method and path come from the client and may be long or hold any bytes. They are cut to 200
    // bytes first and then made valid UTF-8, so the cut cannot leave a broken character in the
    // JSON; "..." marks a shortened text.
    constexpr std::size_t kShownBytes = 200;
    auto shown = [](std::string_view text) {
      std::string out = base::ToValidUTF8(base::TruncateBytes(text, kShownBytes));
      if (text.size() > kShownBytes) out += "...";
      return out;
    };
    // The engine is asked at request time, so routes mounted after this one count too. A GET of
    // "/api/chat" thus gets 405 with "Allow: POST", while a path that no method serves falls
    // through to the 404.
    if (auto methods = engine.MethodsServing(r); !methods.empty()) {
      const std::string allow = base::Join(methods, ", ");
      w.Headers().Set("Allow", allow);
      return ollamaError(w, 405, fmt::format("{} is not served for {}; it takes {}", shown(r.method), shown(r.path), allow));
    }
    ollamaError(w, 404, fmt::format("{} {} is not one of the Ollama routes served here (chat, generate, embed, tags, "
                                    "ps, show and version)",
                                    shown(r.method), shown(r.path)));
  });
}

void API::Version(net::ResponseWriter& w, net::Request&) {
  base::OrderedJson body = base::OrderedJson::object();
  body["version"] = BRINDELL_VERSION;
  writeJSON(w, 200, body);
}

// A status of 0 or below is sent as 500, so a caller without a code of its own still gives a valid
// answer.
void ollamaError(net::ResponseWriter& w, int status, std::string_view message) {
  base::OrderedJson body = base::OrderedJson::object();
  body["error"] = std::string(base::TrimSpace(message));
  writeJSON(w, status <= 0 ? 500 : status, body);
}

void writeJSON(net::ResponseWriter& w, int status, const base::OrderedJson& body) {
  // With HTML escaping off, "<", ">" and "&" in the text reach the client as they are.
  net::WriteBody(w, status, "application/json; charset=utf-8", base::EncodeJSON(body, {.escape_html = false}));
}

// An empty result means that the error has already been written, so the caller must return without
// writing anything more. Too large a body gives 413, any other read failure 400.
std::optional<std::string> readBody(net::ResponseWriter& w, net::Request& r) {
  auto body = r.ReadBody(openai::kMaxRequestBodyBytes);
  if (!body) {
    if (base::Is(body.error(), net::kBodyTooLargeCode)) {
      ollamaError(w, 413, "request body too large");
      return std::nullopt;
    }
    ollamaError(w, 400, "invalid request: " + body.error().message());
    return std::nullopt;
  }
  return std::move(*body);
}

std::string nowText() { return base::Time::Now().FormatRFC3339Nano(); }

}  // namespace brindell::api::ollama
