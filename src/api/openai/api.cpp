#include "api/openai/api.h"

#include "api/openai/audio/routes.h"
#include "api/openai/chat/routes.h"
#include "api/openai/documents/routes.h"
#include "api/openai/responses/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/images/images.h"
#include "api/openai/images/routes.h"
#include "api/openai/documents/mineru_compat.h"
#include "api/openai/images/paste_image.h"
#include "api/openai/shared/store/conversation_store.h"
#include "api/openai/shared/store/response_store.h"
#include "base/file.h"
#include "config/config.h"
#include "logger/logger.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "net/http/body_limit.h"

#include <filesystem>

namespace brindell::api::openai {

namespace fs = std::filesystem;

OpenAICompatibleAPI::OpenAICompatibleAPI(std::shared_ptr<manager::InferenceManager> manager,
                                         std::shared_ptr<Recorder> stats, APIOptions options)
    : ctx_{std::move(manager), std::move(options)}, stats_(std::move(stats)) {
  std::shared_ptr<const config::Config> cfg = inference_manager_ ? inference_manager_->GetConfig() : nullptr;
  if (inference_manager_) {
    const std::string cache = cfg ? cfg->General.CacheDir : std::string();
    response_store_dir_ = (fs::path(cache) / "responses").string();
    conversation_store_dir_ = (fs::path(cache) / "conversations").string();
  } else {
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    response_store_dir_ = (tmp / "brindell_responses").string();
    conversation_store_dir_ = (tmp / "brindell_conversations").string();
  }
  if (options_.paste_dir.empty()) options_.paste_dir = defaultPasteImageTempDir();
  ctx_.engines.answers = std::make_shared<net::Client>(
      net::ClientOptions{.response_header_timeout = kUpstreamTimeout, .max_idle_connections = 256, .max_redirects = 0});
  ctx_.engines.cache_builds = std::make_shared<net::Client>(net::ClientOptions{
      .response_header_timeout = kCacheBuildTimeout, .max_idle_connections = 256, .max_redirects = 0});
  response_store_ = std::make_shared<ResponseStore>(response_store_dir_);
  conversation_store_ = std::make_shared<ConversationStore>(conversation_store_dir_);
  chat_ = std::make_unique<ChatRoutes>(
      ctx_, stats_,
      ChatParts{[this](const std::string& body, const std::optional<std::map<std::string, std::string>>& metadata) {
                  storeCompletionResponse(body, metadata);
                },
                [this](std::function<void()> fn) { runInBackground(std::move(fn)); }});
  responses_ = std::make_unique<ResponsesRoutes>(ResponsesParts{
      response_store_, conversation_store_,
      [this](const base::Context& ctx, std::string body) { return ForwardOpenAIChatCompletion(ctx, std::move(body)); },
      [this](const base::Context& ctx, std::string body) { return OpenAIChatStream(ctx, std::move(body)); },
      [this](std::function<void()> fn) { runInBackground(std::move(fn)); }});
  images_ = std::make_unique<ImageRoutes>(ctx_);
  audio_ = std::make_unique<AudioRoutes>(ctx_);
  documents_ = std::make_unique<DocumentRoutes>(ctx_, mineru_compat_);
}

OpenAICompatibleAPI::~OpenAICompatibleAPI() = default;

std::shared_ptr<OpenAICompatibleAPI> NewOpenAICompatibleAPI(std::shared_ptr<manager::InferenceManager> manager,
                                                            std::shared_ptr<Recorder> stats, APIOptions options) {
  return std::make_shared<OpenAICompatibleAPI>(std::move(manager), std::move(stats), std::move(options));
}

void OpenAICompatibleAPI::SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard) {
  auto guarded = [&](std::vector<std::string> body_types) {
    std::vector<net::Middleware> mw;
    if (guard) {
      mw.push_back(guard(
          [](net::ResponseWriter& w, int status, std::string_view message) {
            WriteError(w, status, message, kInvalidRequestError,
                       status == 403 ? "forbidden" : "unsupported_media_type");
          },
          std::move(body_types)));
    }
    return engine.Group("", std::move(mw));
  };
  // JSON routes; uploads that come as a form (or JSON); the live speech
  // stream, whose body is raw audio.
  net::RouteGroup json = guarded({"application/json"});
  net::RouteGroup upload = guarded({"application/json", "multipart/form-data"});
  net::RouteGroup raw = guarded({});
  // Each body route with the limit of what it carries.
  auto limited = [](const net::RouteGroup& group, std::uint64_t limit) {
    return group.Group("", {net::BodyLimitMiddleware(limit, [](net::ResponseWriter& w, int status, std::string_view) {
                              WriteError(w, status, "Invalid request: request body too large", kInvalidRequestError,
                                         "request_too_large");
                            })});
  };
  net::RouteGroup media_json = limited(json, kInlineMediaBodyLimit);
  net::RouteGroup text_json = limited(json, kTextBodyLimit);
  net::RouteGroup small_json = limited(json, kSmallBodyLimit);
  net::RouteGroup uploads = limited(upload, kUploadBodyLimit);
  // A document form goes on to the engine as it arrives, so it may be as
  // large as MinerU's own route takes.
  net::RouteGroup document_uploads = limited(upload, static_cast<std::uint64_t>(kMinerUCompatRequestLimit));
  const RouteTable table{engine, json, upload, raw, media_json, text_json, small_json, uploads, document_uploads,
                         [this](const std::string& capability) {
                           if (capability.starts_with("image-")) {
                             return modelStatsMiddleware(capability,
                                                         [](net::Request& r) { return endpointImageStatsParams(&r); });
                           }
                           return modelStatsMiddleware(capability, endpointAudioStatsParams(capability));
                         }};
  engine.GET("/api/v1/models", [this](net::ResponseWriter& w, net::Request& r) { ListModelsLegacy(w, r); });
  engine.GET("/v1/models", [this](net::ResponseWriter& w, net::Request& r) { ListModels(w, r); });
  engine.GET("/v1/models/:id", [this](net::ResponseWriter& w, net::Request& r) { GetModel(w, r); });
  chat_->SetupRoutes(table);
  text_json.POST("/v1/completions", [this](net::ResponseWriter& w, net::Request& r) { CreateCompletion(w, r); });
  engine.GET("/v1/model-stats/summary", [this](net::ResponseWriter& w, net::Request& r) { GetModelStatsSummary(w, r); });
  responses_->SetupRoutes(table);
  audio_->SetupRoutes(table);
  documents_->SetupRoutes(table);
  // Translation.
  {
    auto stats = modelStatsMiddleware("translation", [](net::Request& r) {
      base::Json out = {{"task_type", "translation"}};
      if (r.content_length > 0) out["request_bytes"] = r.content_length;
      return out;
    });
    text_json.POST("/v1/translations", [this, stats](net::ResponseWriter& w, net::Request& r) {
      stats(w, r, [this](net::ResponseWriter& w2, net::Request& r2) { CreateTranslation(w2, r2); });
    });
  }
  images_->SetupRoutes(table);
}

bool OpenAICompatibleAPI::logsRequestPayloads() const { return ctx_.logsRequestPayloads(); }

void OpenAICompatibleAPI::RemoveStoreWriteLeftovers() {
  std::vector<fs::path> removed = conversation_store_->RemoveWriteLeftovers();
  for (const fs::path& dir : {fs::path(response_store_dir_), fs::path(imageCacheDir())}) {
    for (fs::path& p : base::RemoveAtomicWriteLeftovers(dir)) removed.push_back(std::move(p));
  }
  for (const fs::path& p : removed) logger::Infof("Removed the leftover of an interrupted write: {}", p.string());
}

void OpenAICompatibleAPI::logFinalRequestPayload(std::string_view endpoint, std::string_view model,
                                                 std::string_view target, bool stream, const Payload& payload) const {
  ctx_.logFinalRequestPayload(endpoint, model, target, stream, payload);
}

ImageSourcePolicy OpenAICompatibleAPI::imageSourcePolicy(runtime::MediaCaller caller) const {
  return ctx_.imageSourcePolicy(caller);
}

void OpenAICompatibleAPI::runInBackground(std::function<void()> fn) {
  // The task owns everything it needs but this object, which joins its
  // tasks before its stores go away.
  if (auto st = background_.Spawn(fn); !st) {
    logger::ProcessLogger()->Warn("Failed to start a background save; saving in the request",
                                  {{"error", st.error().message()}});
    fn();
  }
}

}  // namespace brindell::api::openai
