// What the route groups of the OpenAI-compatible API share: the inference
// manager that every request asks where a model is and how it runs, the
// options start-up set, and the request payload log. The API object
// (api/openai/api.h) owns one context and hands it to each group at
// construction; the groups read it from many request threads and never
// change it once the routes serve.
#pragma once

#include "api/openai/shared/media_source.h"
#include "api/openai/shared/payload_log.h"
#include "api/openai/shared/usage.h"
#include "base/error/error.h"
#include "net/client/guard.h"
#include "net/http/http.h"
#include "net/http/router.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::manager {
class InferenceManager;
}
namespace brindell::config {
class OpenRouterKeyStore;
}
namespace brindell::net {
class Client;
}

namespace brindell::api::openai {

// What start-up may set beside the manager and the recorder.
struct APIOptions {
  // The folder of images pasted into the panel; network clients may name its
  // files. Empty: the pasted-image staging folder (defaultPasteImageTempDir).
  std::string paste_dir;
  // The guard of web images in chat requests (tests admit loopback here).
  std::optional<net::GuardOptions> image_guard;
  // Where remote OpenRouter models find their key when their manifest has none.
  std::shared_ptr<const config::OpenRouterKeyStore> openrouter_keys;
  // Shows a folder in the desktop's file manager; empty: xdg-open through the platform layer.
  std::function<base::Status(const std::string& folder)> open_folder;
  // Image cache URLs: the peers (IP texts) whose X-Forwarded-Proto is
  // believed; none by default. And the files besides the image cache and
  // the paste folder that the local preview may show (chat attachments the
  // panel registered), asked with the link-resolved path; null: none.
  std::vector<std::string> trusted_proxies;
  std::function<bool(const std::string& resolved_path)> registered_attachment;
};

// The HTTP clients to engines, one per response-header limit, shared by
// every request so that connections to an engine are reused.
struct EngineClients {
  // Waits as long as an engine's answer may take.
  std::shared_ptr<net::Client> answers;
  // Waits as long as building an SSD-cache entry may take.
  std::shared_ptr<net::Client> cache_builds;
};

struct APIContext {
  // May be null: the routes then answer as with no model installed.
  std::shared_ptr<manager::InferenceManager> inference_manager;
  APIOptions options;
  // Set by the API object before any route serves; never null after.
  EngineClients engines;
  // Where usage events go; null: none is recorded.
  std::shared_ptr<Recorder> stats;

  // Whether final request payloads are logged: the caller then spares the
  // work of the log line when they are not.
  bool logsRequestPayloads() const;
  // Writes the "final request payload" record when the configuration asks for it.
  void logFinalRequestPayload(std::string_view endpoint, std::string_view model, std::string_view target,
                              bool stream, const Payload& payload) const;
  // Where the media of a request from this caller may be read from: the
  // paste folder, and the web through the image guard when one is set.
  ImageSourcePolicy imageSourcePolicy(runtime::MediaCaller caller) const;
};

// Where one mounting puts a group's routes: the engine itself, and groups
// that take JSON bodies, JSON or form uploads, or any body (the live speech
// stream's raw audio), each behind start-up's guard when there is one and
// then, but for json, upload and raw, behind the limit of what it carries
// (body_limits.h). Refusals come in the OpenAI error shape.
struct RouteTable {
  net::Router& engine;
  net::RouteGroup json;
  net::RouteGroup upload;
  net::RouteGroup raw;
  net::RouteGroup media_json;
  net::RouteGroup text_json;
  net::RouteGroup small_json;
  net::RouteGroup uploads;
  net::RouteGroup document_uploads;
  // Records one usage event per request of a media route of that capability
  // ("image-generation", "asr", "tts", ...) with the request's usage fields.
  std::function<net::Middleware(const std::string& capability)> media_usage;
};

}  // namespace brindell::api::openai
