/*
 * Assembles the OpenAI-compatible API: the constructor builds the route groups around one shared
 * context, and SetupRoutes mounts them on a router with guards, body limits and statistics
 * wrappers. The Responses routes answer through the chat routes, and chat completions are stored
 * through the Responses routes, so the two are tied together by callbacks. The model listing
 * routes and the refusals for unknown paths and wrong methods are answered here directly. Saves
 * handed to the background fall back to running in the request when no task can be started.
 */
#include "api/openai/api.h"

#include "api/openai/audio/routes.h"
#include "api/openai/chat/routes.h"
#include "api/openai/documents/mineru_compat.h"
#include "api/openai/documents/routes.h"
#include "api/openai/images/images.h"
#include "api/openai/images/paste_image.h"
#include "api/openai/images/routes.h"
#include "api/openai/responses/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/store/conversation_store.h"
#include "api/openai/shared/store/response_store.h"
#include "api/openai/translation.h"
#include "base/file.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/config.h"
#include "logger/logger.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "net/http/body_limit.h"
#include "service/modelstats/service.h"
#include "service/modelstats/summary.h"

#include <nlohmann/json.hpp>

#include <filesystem>

namespace brindell::api::openai {

namespace fs = std::filesystem;

// Builds the parts in dependency order: the context is completed first, since the route groups
// receive it, and chat comes before the Responses and translation routes that hold a reference to
// it.
OpenAICompatibleAPI::OpenAICompatibleAPI(std::shared_ptr<manager::InferenceManager> manager,
                                         std::shared_ptr<Recorder> stats, APIOptions options)
    : ctx_{std::move(manager), std::move(options)} {
  ctx_.stats = std::move(stats);
  std::shared_ptr<const config::Config> cfg = ctx_.inference_manager ? ctx_.inference_manager->GetConfig() : nullptr;
  fs::path store_root;
  if (ctx_.inference_manager) {
    // The stores live under the configured cache directory when there is a manager, and under the
    // temporary directory otherwise. There the prefix keeps the names apart from other programs'
    // files: a cache directory of /data gives /data/responses, while /tmp gives
    // /tmp/brindell_responses.
    store_root = cfg ? cfg->General.CacheDir : std::string();
  } else {
    std::error_code ec;
    store_root = fs::temp_directory_path(ec);
    if (ec) store_root = "/tmp";
  }
  const char* prefix = ctx_.inference_manager ? "" : "brindell_";
  if (ctx_.options.paste_dir.empty()) ctx_.options.paste_dir = defaultPasteImageTempDir();
  // Answers and cache builds get separate clients because they wait differently long for response
  // headers; the other settings are the same.
  ctx_.engines.answers = std::make_shared<net::Client>(
      net::ClientOptions{.response_header_timeout = kUpstreamTimeout, .max_idle_connections = 256, .max_redirects = 0});
  ctx_.engines.cache_builds = std::make_shared<net::Client>(net::ClientOptions{
      .response_header_timeout = kCacheBuildTimeout, .max_idle_connections = 256, .max_redirects = 0});
  // The callbacks capture this and not the Responses routes, which are still unbuilt at this
  // point. They may therefore run only once construction is over, as they do when a request is
  // served.
  chat_ = std::make_unique<ChatRoutes>(
      ctx_, ChatParts{[this](const std::string& body,
                             const std::optional<std::map<std::string, std::string>>& metadata) {
                        responses_->storeCompletionResponse(body, metadata);
                      },
                      [this](std::function<void()> fn) { runInBackground(std::move(fn)); }});
  // The lambdas below hold this reference, so the chat object must stay in place as long as the
  // Responses routes can call it.
  ChatRoutes& chat = *chat_;
  responses_ = std::make_unique<ResponsesRoutes>(ResponsesParts{
      std::make_shared<ResponseStore>((store_root / (std::string(prefix) + "responses")).string()),
      std::make_shared<ConversationStore>((store_root / (std::string(prefix) + "conversations")).string()),
      [&chat](const base::Context& ctx, std::string body) {
        return chat.ForwardOpenAIChatCompletion(ctx, std::move(body), runtime::MediaCaller::kNetworkClient);
      },
      [&chat](const base::Context& ctx, std::string body) {
        return chat.OpenAIChatStream(ctx, std::move(body), runtime::MediaCaller::kNetworkClient);
      },
      [this](std::function<void()> fn) { runInBackground(std::move(fn)); }});
  images_ = std::make_unique<ImageRoutes>(ctx_);
  audio_ = std::make_unique<AudioRoutes>(ctx_);
  documents_ = std::make_unique<DocumentRoutes>(ctx_, mineru_compat_);
  translation_ = std::make_unique<TranslationRoutes>(ctx_, chat);
}

// Defined here, where the route group headers are included, because deleting the groups through
// their unique pointers needs complete types.
OpenAICompatibleAPI::~OpenAICompatibleAPI() = default;

std::shared_ptr<OpenAICompatibleAPI> NewOpenAICompatibleAPI(std::shared_ptr<manager::InferenceManager> manager,
                                                            std::shared_ptr<Recorder> stats, APIOptions options) {
  return std::make_shared<OpenAICompatibleAPI>(std::move(manager), std::move(stats), std::move(options));
}

// The returned pointer addresses the chat routes but shares ownership of the whole API, so a
// holder of the road keeps the API alive. The raw address is taken before the move, which leaves
// the parameter empty. A null API gives a null road.
std::shared_ptr<ChatRoad> ChatRoadOf(std::shared_ptr<OpenAICompatibleAPI> api) {
  if (!api) return nullptr;
  ChatRoad* road = &api->chat();
  return std::shared_ptr<ChatRoad>(std::move(api), road);
}

// Builds nested groups, guard outside and body limit inside, then hands them to each route group
// in one table. The handlers capture this, so the API must outlive the router's use of them. An
// empty guard adds no middleware.
void OpenAICompatibleAPI::SetupRoutes(net::Router& engine, const net::BodyRouteGuard& guard) {
  auto guarded = [&](std::vector<std::string> body_types) {
    std::vector<net::Middleware> mw;
    if (guard) {
      // The guard decides the refusal and this callback only puts it in OpenAI's error shape: 403
      // becomes "forbidden", and every other status is reported as an unsupported media type.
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
    // Replaces the middleware's own message with a fixed one, so an oversized body gets the same
    // error shape as other refusals.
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
  // The factory at the end picks how request parameters are read for statistics: capabilities
  // starting with "image-" use the image reader, the others the audio reader built for that
  // capability.
  const RouteTable table{engine, json, upload, raw, media_json, text_json, small_json, uploads, document_uploads,
                         [this](const std::string& capability) {
                           if (capability.starts_with("image-")) {
                             return modelStatsMiddleware(chat_.get(), capability,
                                                         [](net::Request& r) { return endpointImageStatsParams(&r); });
                           }
                           return modelStatsMiddleware(chat_.get(), capability, endpointAudioStatsParams(capability));
                         }};
  engine.GET("/api/v1/models", [this](net::ResponseWriter& w, net::Request& r) { ListModelsLegacy(w, r); });
  engine.GET("/v1/models", [this](net::ResponseWriter& w, net::Request& r) { ListModels(w, r); });
  engine.GET("/v1/models/:id", [this](net::ResponseWriter& w, net::Request& r) { GetModel(w, r); });
  chat_->SetupRoutes(table);
  engine.GET("/v1/model-stats/summary", [this](net::ResponseWriter& w, net::Request& r) { GetModelStatsSummary(w, r); });
  responses_->SetupRoutes(table);
  audio_->SetupRoutes(table);
  documents_->SetupRoutes(table);
  // Translation.
  {
    // The size is recorded only when the length is positive, so a request without a known length
    // has no "request_bytes" rather than a misleading zero.
    auto stats = modelStatsMiddleware(chat_.get(), "translation", [](net::Request& r) {
      base::Json out = {{"task_type", "translation"}};
      if (r.content_length > 0) out["request_bytes"] = r.content_length;
      return out;
    });
    // The wrapper is captured by value because the handler runs long after this block's local is
    // gone.
    text_json.POST("/v1/translations", [this, stats](net::ResponseWriter& w, net::Request& r) {
      stats(w, r, [this](net::ResponseWriter& w2, net::Request& r2) { translation_->CreateTranslation(w2, r2); });
    });
  }
  images_->SetupRoutes(table);
  // Every route above, and those the other dialects and groups mount under
  // "/v1", is more specific and wins over this one.
  engine.Any("/v1/*rest", [this, &engine](net::ResponseWriter& w, net::Request& r) {
    // A route served under other methods is a wrong method, not a missing route.
    if (auto methods = engine.MethodsServing(r); !methods.empty()) {
      // For example, a DELETE to a path mounted only for GET ends here and gets 405 with "Allow:
      // GET", while a path mounted for no method falls through to the 404 below.
      AnswerWrongMethod(w, r, methods);
      return;
    }
    AnswerUnservedRoute(w, r);
  });
}

// Mounted apart from SetupRoutes, which does not call it, so that the caller can put these routes
// behind a guard of their own.
void OpenAICompatibleAPI::SetupImageWeightRoutes(net::Router& engine, const net::RouteGuard& guard) {
  images_->SetupImageWeightRoutes(engine, guard);
}

// The conversation store clears its own leftovers; the response store and the image cache are
// plain directories handled by the shared helper. The paths are gathered first and then logged one
// by one.
void OpenAICompatibleAPI::RemoveStoreWriteLeftovers() {
  std::vector<fs::path> removed = responses_->conversationStore()->RemoveWriteLeftovers();
  for (const fs::path& dir : {responses_->responseStore()->dir(), fs::path(images_->imageCacheDir())}) {
    for (fs::path& p : base::RemoveAtomicWriteLeftovers(dir)) removed.push_back(std::move(p));
  }
  for (const fs::path& p : removed) logger::Infof("Removed the leftover of an interrupted write: {}", p.string());
}

// Starts the task in the background, or runs it on the calling thread if it can't be started.
void OpenAICompatibleAPI::runInBackground(std::function<void()> fn) {
  // The task owns everything it needs but this object, which joins its
  // tasks before its stores go away.
  if (auto st = background_.Spawn(fn); !st) {
    logger::ProcessLogger()->Warn("Failed to start a background save; saving in the request",
                                  {{"error", st.error().message()}});
    // Spawn was given the function as an lvalue, not moved, so it can still be called here. The
    // save is kept at the price of a slower request.
    fn();
  }
}

// ---- The model listing routes, and the answer to a route not offered ----

void to_json(base::OrderedJson& j, const Model& v) {
  // The JSON library finds this conversion by argument-dependent lookup when a Model is put into a
  // JSON value. The ordered type keeps the keys in the sequence assigned here.
  j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["object"] = v.Object;
  j["created"] = v.Created;
  j["owned_by"] = v.OwnedBy;
  j["status"] = v.Status;
}

// Converts the record's creation time to Unix seconds, so "1970-01-02T00:00:00Z" gives 86400. A
// blank or unreadable time gives 0, and the listing goes on instead of failing for one bad record.
std::int64_t openAIModelCreatedAt(const runtime::ModelInfo& info) {
  std::string_view text = base::TrimSpace(info.CreatedAt);
  if (text.empty()) return 0;
  // The shared parser takes RFC 3339 with and without fractional seconds.
  auto t = base::ParseRFC3339(text);
  return t ? t->Unix() : 0;
}

namespace {

// Models no process of this machine runs: endpoints and the online voice.
bool ServedElsewhere(const runtime::ModelInfo& info) {
  std::string_view engine = info.RuntimeInfo.InferenceEngine;
  // A record may name no engine in its runtime info; the first of its listed engines then decides.
  // With neither, the model counts as local.
  if (engine.empty() && !info.InferenceEngines.empty()) engine = info.InferenceEngines.front();
  return runtime::IsOpenAIProxyRuntime(engine) || engine == runtime::kNameEdgeTTS;
}

}  // namespace

// Object and OwnedBy are not set here and keep the defaults of the Model type.
Model modelObject(const runtime::ModelInfo& info) {
  Model m;
  m.ID = info.Name;
  m.Created = openAIModelCreatedAt(info);
  // Their records say "running", which is no process here: they are
  // available to call, whoever serves them.
  m.Status = ServedElsewhere(info) ? "available" : info.RuntimeInfo.RunStatus;
  return m;
}

namespace {

void WriteJSONBytes(net::ResponseWriter& w, int status, const base::OrderedJson& j) {
  net::WriteBody(w, status, "application/json; charset=utf-8", base::EncodeJSON(j, {.escape_html = false}));
}

// A refusal of the route itself, in OpenAI's full error shape ("param"
// included, as the platform sends it for an unknown URL).
void WriteRouteRefusal(net::ResponseWriter& w, int status, std::string message, std::string_view code) {
  // The parameter is written as an explicit null, so clients find the key present.
  base::OrderedJson detail = base::OrderedJson::object();
  detail["message"] = std::move(message);
  detail["type"] = kInvalidRequestError;
  detail["param"] = nullptr;
  detail["code"] = code;
  base::OrderedJson out = base::OrderedJson::object();
  out["error"] = std::move(detail);
  WriteJSONBytes(w, status, out);
}

// Turns a missing manager into an error, so that both list routes have a single failure path, a
// 500. The default filter sets no condition of its own here.
base::Result<std::vector<runtime::ModelInfo>> Catalogue(manager::InferenceManager* mgr) {
  if (mgr == nullptr) return base::Err("inference manager is not available");
  return mgr->Lookup().ListModels(runtime::ModelFilter{});
}

}  // namespace

void OpenAICompatibleAPI::ListModels(net::ResponseWriter& w, net::Request&) {
  auto models = Catalogue(ctx_.inference_manager.get());
  if (!models) {
    WriteError(w, 500, models.error().message(), kServerError, "internal_error");
    return;
  }
  // Starting from an array, not a null value, makes a catalogue without installed models answer
  // "data": [].
  base::OrderedJson data = base::OrderedJson::array();
  for (const auto& m : *models) {
    if (m.Status == "installed") data.push_back(modelObject(m));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["object"] = "list";
  out["data"] = std::move(data);
  WriteJSONBytes(w, 200, out);
}

// No manager, a failed lookup and a model that is known but not installed all give the same 404;
// unlike the list routes, this one has no 500 answer. The id is trimmed before the lookup, and the
// trimmed form is what the message shows.
void OpenAICompatibleAPI::GetModel(net::ResponseWriter& w, net::Request& r) {
  const std::string id(base::TrimSpace(r.Param("id")));
  if (ctx_.inference_manager) {
    auto info = ctx_.inference_manager->GetModelInfo(id);
    if (info && info->Status == "installed") {
      WriteJSONBytes(w, 200, base::OrderedJson(modelObject(*info)));
      return;
    }
  }
  WriteError(w, 404, "Model '" + id + "' not found", kInvalidRequestError, "model_not_found");
}

// Answers a bare array of the full catalogue records, in contrast to ListModels: there is no
// "list" wrapper, and models that are not installed are included.
void OpenAICompatibleAPI::ListModelsLegacy(net::ResponseWriter& w, net::Request&) {
  auto models = Catalogue(ctx_.inference_manager.get());
  if (!models) {
    WriteError(w, 500, models.error().message(), kServerError, "internal_error");
    return;
  }
  base::OrderedJson out = base::OrderedJson::array();
  for (const auto& m : *models) out.push_back(m);
  WriteJSONBytes(w, 200, out);
}

void OpenAICompatibleAPI::AnswerUnservedRoute(net::ResponseWriter& w, net::Request& r) {
  // The path is the client's own text: a bounded piece of it is enough to
  // say which route it asked for.
  constexpr std::size_t kShownPathBytes = 200;
  // The cut counts bytes and may split a multi-byte character, so the text is made valid UTF-8
  // after cutting. A path of 250 bytes shows its first 200 and "..."; one of exactly 200 is shown
  // whole.
  std::string path = base::ToValidUTF8(std::string_view(r.path).substr(0, kShownPathBytes));
  if (r.path.size() > kShownPathBytes) path += "...";
  WriteRouteRefusal(w, 404,
                    "This server does not offer " + r.method + " " + path +
                        ": it is not one of the OpenAI-compatible routes served here (models, chat and text "
                        "completions, embeddings, rerank, Responses, conversations, images, audio, OCR and documents)",
                    "unknown_url");
}

void OpenAICompatibleAPI::AnswerWrongMethod(net::ResponseWriter& w, net::Request& r,
                                            const std::vector<std::string>& methods) {
  const std::string allow = base::Join(methods, ", ");
  // Set before the refusal is written, since headers must be in place when the response goes out.
  // Methods GET and POST give "GET, POST", the same text as in the message.
  w.Headers().Set("Allow", allow);
  WriteRouteRefusal(w, 405, fmt::format("{} is not served for this route; it takes {}", r.method, allow),
                    "method_not_allowed");
}

void OpenAICompatibleAPI::GetModelStatsSummary(net::ResponseWriter& w, net::Request& r) {
  // The context holds only the recorder interface, and just the full statistics service can
  // summarise. The cast gives null both for another recorder and for no recorder at all, and
  // either case gets the empty summary with status 200.
  if (auto store = std::dynamic_pointer_cast<service::modelstats::Service>(ctx_.stats)) {
    store->GetSummaryHTTP(w, r);
    return;
  }
  // Without a statistics store: an empty summary.
  net::WriteBody(w, 200, "application/json; charset=utf-8",
                 base::EncodeJSON(service::modelstats::ToJSON(service::modelstats::Summary{})));
}

}  // namespace brindell::api::openai
