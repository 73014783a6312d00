// POST "/v1/images/generations", "/v1/images/img2img" and "/v1/images/edits":
// a local image model, started on demand, draws from a prompt (or redraws an
// input image); the pictures go to the image cache with a sidecar each, and
// the client gets cache URLs or base64. Also the LoRA conversion and the
// matching against the list a running stable-diffusion.cpp child reports.
#include "api/openai/images/images.h"

#include "api/openai/images/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/engine_refusal.h"
#include "api/openai/shared/errors.h"
#include "base/crypto.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/image/image_cache.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "net/client/client.h"
#include "runtime/options/options.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <optional>

namespace brindell::api::openai {

namespace {

// Used when a LoRA comes without a multiplier. MultiplierSet stays false then, so the engine can
// still tell this 0.8 from one the client sent.
constexpr double kDefaultLoraMultiplier = 0.8;
// The list is fetched in the middle of an image request, so a child that doesn't answer must not
// hold the client for longer than this.
constexpr auto kLoraListTimeout = std::chrono::seconds(5);

// The text from the last "." after the last separator; "" when none.
std::string_view ExtensionOf(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  std::size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: in "v1.5/style" the dot is at 2 and the
  // separator at 4, so there is no extension. "v1.5/style.gguf" gives ".gguf".
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  // Like the two helpers below, this returns a view into the argument, valid only while the
  // caller's string lives.
  return path.substr(dot);
}

std::string_view WithoutExtension(std::string_view path) {
  return path.substr(0, path.size() - ExtensionOf(path).size());
}

// Knows "/" alone, so a path has to go through SlashPath before it comes here.
std::string_view LastElement(std::string_view path) {
  std::size_t sep = path.find_last_of('/');
  return sep == std::string_view::npos ? path : path.substr(sep + 1);
}

// Brings paths from different systems to one form: " styles\anime.gguf " becomes
// "styles/anime.gguf". Letter case is kept, since the result may be handed to the engine as a
// path.
std::string SlashPath(std::string_view path) {
  return base::ReplaceAll(base::TrimSpace(path), "\\", "/");
}

// Accepts two shapes, a bare array of items or an object with the array under "data", and reads
// both with the same lambda.
base::Result<std::vector<sdCppLoraListItem>> ParseLoraList(const base::Json& j) {
  auto items = [](const base::Json& list) -> base::Result<std::vector<sdCppLoraListItem>> {
    if (!list.is_array()) return base::Err("want array, got {}", list.type_name());
    std::vector<sdCppLoraListItem> out;
    for (const auto& e : list) {
      if (!e.is_object()) return base::Err("want object, got {}", e.type_name());
      sdCppLoraListItem item;
      // Walks over pairs of key and target string, so name and path follow the same rules. The
      // pointers lead into item and are used only before it is moved into the list.
      for (auto [key, field] : {std::pair{"name", &item.Name}, std::pair{"path", &item.Path}}) {
        auto it = e.find(key);
        // An entry may lack either member; the field stays empty, and the matching later skips an
        // entry without a path.
        if (it == e.end() || it->is_null()) continue;
        // One entry of the wrong type fails the whole list, so a half-read list can't make a valid
        // LoRA look unknown.
        if (!it->is_string()) return base::Err("field {}: want string, got {}", base::Quote(key), it->type_name());
        *field = it->get<std::string>();
      }
      out.push_back(std::move(item));
    }
    return out;
  };
  if (auto direct = items(j)) return direct;
  if (!j.is_object()) return base::Err("want object, got {}", j.type_name());
  auto it = j.find("data");
  // An object without "data" counts as an empty list and not as an error. The requested LoRAs are
  // then refused one step later, as paths that aren't in the list.
  if (it == j.end() || it->is_null()) return std::vector<sdCppLoraListItem>{};
  return items(*it);
}

// The request's body decoded strictly into a record, with the decoded
// document kept for the members recorded as sent.
template <class T>
base::Result<base::Json> BindJSON(std::string_view body, T& req) {
  auto j = base::ParseJSON(body);
  if (!j) return tl::unexpected(j.error());
  // Checked separately to give a clear message of its own before the strict reader sees the
  // document.
  if (!j->is_object()) return base::Err("the body is no JSON object");
  if (auto st = base::ReadJSONStrict(*j, req); !st) return tl::unexpected(st.error());
  // The document goes back to the caller because the record alone can't show how a member was
  // sent; LorasAsSent takes the original "loras" from it for the image's sidecar.
  return std::move(*j);
}

// Returns the client's own value and not the resolved list, so the history shows what was asked
// for. An absent member is recorded as null, an empty array stays an empty array.
base::Json LorasAsSent(const base::Json& body) {
  auto it = body.find("loras");
  return it == body.end() ? base::Json(nullptr) : *it;
}

std::vector<std::string> LoraPaths(const std::vector<runtime::ImageLoraParam>& loras) {
  std::vector<std::string> out;
  for (const auto& l : loras) out.push_back(l.Path);
  return out;
}

base::Json ParamsForLog(const std::vector<runtime::ImageLoraParam>& loras) {
  base::Json out = base::Json::array();
  for (const auto& l : loras) {
    // The conversion exists for OrderedJson only, while the log payload is a base::Json. Dumping
    // and parsing again carries the value from one type to the other.
    base::OrderedJson j = l;
    out.push_back(base::Json::parse(j.dump()));
  }
  return out;
}

}  // namespace

// The JSON library finds this by argument type when WriteImageAnswer builds an OrderedJson from
// the answer, so the name and signature can't change. The ordered type keeps "created" ahead of
// "data".
void to_json(base::OrderedJson& j, const ImageGenerationResponse& v) {
  base::OrderedJson data = base::OrderedJson::array();
  for (const auto& d : v.Data) data.push_back(base::RecordToJSON(d));
  j = base::OrderedJson{{"created", v.Created}, {"data", std::move(data)}};
}

// Turns the request's LoRAs into the engine's parameters without asking whether the files exist;
// for stable-diffusion.cpp RuntimeLoras does that next.
std::vector<runtime::ImageLoraParam> imageLoraRequestsToRuntime(const std::vector<ImageLoraRequest>& loras) {
  std::vector<runtime::ImageLoraParam> out;
  for (const auto& l : loras) {
    std::string path = SlashPath(l.Path);
    // Entries with a blank path are dropped without an error, so the result may be shorter than
    // the request: paths "a.gguf" and "  " give one entry.
    if (path.empty()) continue;
    runtime::ImageLoraParam p;
    p.Path = std::move(path);
    p.Multiplier = l.Multiplier.value_or(kDefaultLoraMultiplier);
    // Keeps apart what value_or merges: no multiplier gives 0.8 with false, an explicit 0.8 gives
    // 0.8 with true, and an explicit 0 remains 0 with true.
    p.MultiplierSet = l.Multiplier.has_value();
    out.push_back(std::move(p));
  }
  return out;
}

// Carries the request over field by field. A field added to the request reaches the engine only
// when it is copied here as well.
runtime::ImageGenerationParams imageGenerationParams(const ImageGenerationRequest& req, const std::string& model,
                                                     const std::string& request_id,
                                                     std::vector<runtime::ImageLoraParam> loras) {
  runtime::ImageGenerationParams params;
  params.Model = model;
  params.RequestID = request_id;
  params.Prompt = req.Prompt;
  params.NegativePrompt = req.NegativePrompt;
  params.Size = req.Size;
  params.N = req.N;
  params.ResponseFormat = req.ResponseFormat;
  params.Steps = req.Steps;
  params.CfgScale = req.CfgScale.value_or(0);
  // A CfgScale of 0 can mean "not sent" or "sent as 0"; this flag is what separates the two. Seed
  // below works the same way, so a client can ask for seed 0.
  params.CfgScaleSet = req.CfgScale.has_value();
  params.Seed = req.Seed.value_or(0);
  params.SeedSet = req.Seed.has_value();
  params.SamplingMethod = req.SamplingMethod;
  params.Scheduler = req.Scheduler;
  params.Loras = std::move(loras);
  return params;
}

// Both sides of the matching, the child's list and the client's path, must pass through here, or
// equal files would get different keys. ".\Styles\Anime.gguf" becomes "styles/anime.gguf".
std::string normalizeSDCppLoraLookupKey(std::string_view text) {
  std::string key = SlashPath(text);
  // Runs after SlashPath so that ".\" is caught as well. One leading "./" is removed, not a
  // repeated one.
  if (base::HasPrefix(key, "./")) key.erase(0, 2);
  return base::ToLowerASCII(key);
}

// Asks the child directly over its HTTP port for each request that needs it; nothing is cached, so
// files added since the last image are seen if the child lists them.
base::Result<std::vector<sdCppLoraListItem>> fetchSDCppLoras(const base::Context& ctx, int port) {
  // Refuses zero and negative ports here, before a URL is built from them.
  if (port <= 0) return base::Err("invalid sd-cpp port");
  // The new context is made from the caller's, so the request's own context still applies and the
  // five seconds are only an additional bound.
  auto [limited, cancel] = base::WithTimeout(ctx, kLoraListTimeout);
  net::Client client;
  auto resp = client.Get(limited, fmt::format("http://127.0.0.1:{}/sdapi/v1/loras", port));
  if (!resp) return tl::unexpected(resp.error());
  // The child's answer text goes into the error, which travels through the resolver to the log and
  // to the client.
  if (resp->status != 200) return base::Err("sd-cpp lora list returned status {}: {}", resp->status, resp->body);
  auto j = base::ParseJSON(resp->body);
  if (!j) return tl::unexpected(j.error());
  return ParseLoraList(*j);
}

base::Result<std::vector<runtime::ImageLoraParam>> resolveSDCppLoraRequestPathsFromList(
    const std::vector<runtime::ImageLoraParam>& requested, const std::vector<sdCppLoraListItem>& reported) {
  // Maps each spelling a client may use to the path the child reported. For
  // "styles/Anime.safetensors" the keys are "styles/anime.safetensors", "styles/anime",
  // "anime.safetensors" and "anime", and all lead to the path with its capital A.
  std::map<std::string, std::string> table;
  for (const auto& item : reported) {
    const std::string p = SlashPath(item.Path);
    // Without a path there is nothing to hand back to the engine, so such an item gets no key, not
    // even by its name.
    if (p.empty()) continue;
    const std::string_view last = LastElement(p);
    // The keys are views into p, which lives until the end of this round; the table stores its own
    // strings.
    for (std::string_view key : {std::string_view(p), WithoutExtension(p), last, WithoutExtension(last)}) {
      // Plain assignment, so the later item wins a shared key. With "a/x.gguf" and "b/x.gguf"
      // reported in that order, "x" means b/x.gguf, while the full paths still reach each file.
      table[normalizeSDCppLoraLookupKey(key)] = p;
    }
    // The name comes after the four path keys, so it takes over a key that an earlier item derived
    // from its path. A blank name is skipped to keep an empty key out of the table.
    if (std::string_view name = base::TrimSpace(item.Name); !name.empty()) table[normalizeSDCppLoraLookupKey(name)] = p;
  }
  std::vector<runtime::ImageLoraParam> out;
  for (const auto& r : requested) {
    auto it = table.find(normalizeSDCppLoraLookupKey(r.Path));
    // One unknown LoRA refuses the whole request, since drawing without it would give a picture
    // the client didn't ask for. The message shows the path with forward slashes, as normalized
    // earlier.
    if (it == table.end()) return base::Err("invalid lora path: {}", r.Path);
    // Copies the entry first so that multiplier and flag survive, then replaces only the path.
    // Order and duplicates of the request are kept.
    runtime::ImageLoraParam p = r;
    p.Path = it->second;
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::vector<runtime::ImageLoraParam>> resolveSDCppLoraRequestPaths(
    const base::Context& ctx, int port, const std::vector<runtime::ImageLoraParam>& requested) {
  auto reported = fetchSDCppLoras(ctx, port);
  if (!reported) {
    logger::ProcessLogger()->Warn("[CreateImage] failed to fetch sd-cpp lora list",
                                  {{"port", port}, {"error", reported.error().message()}});
    // The inner error's text takes the place of "{}". RuntimeLoras later sends the result as a 400
    // with "invalid_lora_path", the same code an unknown path gets.
    return tl::unexpected(base::Wrap(reported.error(), "failed to fetch sd-cpp lora list: {}"));
  }
  return resolveSDCppLoraRequestPathsFromList(requested, *reported);
}

base::Result<std::string> decodeImageBase64(std::string_view text) { return manager::decodeImageBase64Data(text); }

namespace {

// Starts the model unless it runs and says where it runs; nullopt once an
// error answer is written.
std::optional<runtime::ModelRuntimeInfo> RunningImageModel(net::ResponseWriter& w, const base::Context& ctx,
                                                           manager::InferenceManager& mgr, const std::string& m,
                                                           runtime::ModelStartOptions* options) {
  // The options matter only for a model that has to be started. One that runs already keeps its
  // engine and settings, so a caller that needs a certain engine must check the returned
  // InferenceEngine.
  if (mgr.GetRunningModelStatus(m) != "running") {
    auto launched = mgr.LaunchModel(ctx, m, options);
    if (!launched) {
      WriteError(w, 500, "Failed to start model: " + launched.error().message(), kServerError, "model_start_failed");
      return std::nullopt;
    }
  }
  // Asked after the start and not before, because the port and the engine in use are facts of the
  // running process.
  auto where = mgr.GetModelRuntimeInfo(m);
  if (!where) {
    WriteError(w, 500, "Failed to get runtime info", kServerError, "runtime_error");
    return std::nullopt;
  }
  return std::move(*where);
}

// The engine's image generator; null once an error answer is written.
std::shared_ptr<runtime::ImageGenerator> GeneratorOf(net::ResponseWriter& w, manager::InferenceManager& mgr,
                                                     const std::string& engine, const std::string& unsupported) {
  // Two different failures: an engine that can't be found is a 500, while one that is there but
  // can't draw is a 400 with the caller's text.
  auto rt = mgr.GetRuntime(engine);
  if (!rt) {
    WriteError(w, 500, "Failed to get runtime: " + rt.error().message(), kServerError, "runtime_error");
    return nullptr;
  }
  auto generator = runtime::CapabilityOf<runtime::ImageGenerator>(*rt);
  if (!generator) WriteError(w, 400, unsupported, kInvalidRequestError, "runtime_not_supported");
  return generator;
}

// The requested LoRAs, named as the stable-diffusion.cpp child on port
// lists them when the model runs there; nullopt once an error answer is written.
std::optional<std::vector<runtime::ImageLoraParam>> RuntimeLoras(
    net::ResponseWriter& w, const base::Context& ctx, const std::string& engine, int port,
    const std::optional<std::vector<ImageLoraRequest>>& requested) {
  // An absent list is treated as an empty one, so callers needn't tell the two apart.
  auto loras = imageLoraRequestsToRuntime(requested.value_or(std::vector<ImageLoraRequest>{}));
  // The child is asked only when there is something to match, which spares image requests without
  // LoRAs the extra round trip. For another engine the paths stay as the client sent them, apart
  // from trimming and slashes.
  if (!loras.empty() && engine == runtime::kNameSDCpp) {
    auto resolved = resolveSDCppLoraRequestPaths(ctx, port, loras);
    if (!resolved) {
      WriteError(w, 400, resolved.error().message(), kInvalidRequestError, "invalid_lora_path");
      return std::nullopt;
    }
    loras = std::move(*resolved);
  }
  return loras;
}

void WriteImageAnswer(net::ResponseWriter& w, const base::Result<ImageGenerationResponse>& answer) {
  // The client learns only that caching failed; the cause held in answer is not passed on.
  if (!answer) return WriteError(w, 500, "Failed to cache image", kServerError, "cache_error");
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(base::OrderedJson(*answer)));
}

}  // namespace

// The checks run from cheap to costly: body, model, capability, and only then a start of the
// model. LoRAs come after the start, because their names are matched against the list of the
// running child.
void ImageRoutes::CreateImage(net::ResponseWriter& w, net::Request& r) {
  auto body = readRequestBody(w, r);
  if (!body) return;
  ImageGenerationRequest req;
  auto doc = BindJSON(*body, req);
  // Puts the missing prompt into doc as an error, so it shares the one answer below with the
  // decoding failures.
  if (doc && req.Prompt.empty()) doc = base::Err("prompt is required");
  if (!doc) return WriteError(w, 400, "Invalid request: " + doc.error().message(), kInvalidRequestError, "invalid_request");

  const std::string& m = req.Model;
  // Without a manager this makes an error with no text, which ends in the same 404 as an unknown
  // model. It also protects the dereference of inference_manager further down.
  auto info = ctx_.inference_manager ? ctx_.inference_manager->GetModelInfo(m) : base::Result<runtime::ModelInfo>(base::Err(""));
  if (!info) return WriteError(w, 404, "Model not found: " + m, kInvalidRequestError, "model_not_found");
  // Has to stay ahead of RunningImageModel, or a request the model can't serve would first start
  // it.
  if (!info->HasCapability("text-to-image")) {
    return WriteError(w, 400, "Model '" + m + "' does not support text-to-image generation", kInvalidRequestError,
                      "invalid_model_capability");
  }
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  // No start options: the choice of engine is left to the manager, unlike in Img2Img.
  auto where = RunningImageModel(w, r.ctx, mgr, m, nullptr);
  if (!where) return;
  const std::string engine = where->InferenceEngine;
  const int port = where->Port;
  auto generator = GeneratorOf(w, mgr, engine, "Runtime '" + engine + "' does not support image generation");
  if (!generator) return;
  // Counts the entries as sent, blank paths included. Another engine therefore refuses a list of
  // blank paths too, although RuntimeLoras would reduce it to nothing.
  const std::size_t requested_loras = req.Loras ? req.Loras->size() : 0;
  if (requested_loras > 0 && engine != runtime::kNameSDCpp) {
    return WriteError(w, 400, "LoRA is only supported by stable-diffusion.cpp text-to-image models",
                      kInvalidRequestError, "lora_runtime_not_supported");
  }
  auto resolved_loras = RuntimeLoras(w, r.ctx, engine, port, req.Loras);
  if (!resolved_loras) return;
  auto& loras = *resolved_loras;
  auto log = logger::ProcessLogger();
  // Logs both counts, since they differ when blank paths were dropped: two requested and one at
  // runtime means that one was blank.
  log->Info("[CreateImage] LoRA request", {{"model", m},
                                           {"runtime", engine},
                                           {"request_lora_count", requested_loras},
                                           {"runtime_lora_count", loras.size()},
                                           {"lora_paths", base::Join(LoraPaths(loras), ",")}});

  // The engine gets the name from the model's record, while error texts, logs and the sidecar use
  // the name the client sent.
  const runtime::ImageGenerationParams params = imageGenerationParams(req, info->Name, req.RequestID, loras);
  ctx_.logFinalRequestPayload("/v1/images/generations", m, fmt::format("{}:{}", engine, port), false,
                         base::Json{{"RequestID", params.RequestID},
                                    {"Prompt", params.Prompt},
                                    {"NegativePrompt", params.NegativePrompt},
                                    {"Size", params.Size},
                                    {"N", params.N},
                                    {"ResponseFormat", params.ResponseFormat},
                                    {"Steps", params.Steps},
                                    {"CfgScale", params.CfgScale},
                                    {"CfgScaleSet", params.CfgScaleSet},
                                    {"Seed", params.Seed},
                                    {"SeedSet", params.SeedSet},
                                    {"SamplingMethod", params.SamplingMethod},
                                    {"Scheduler", params.Scheduler},
                                    {"Loras", ParamsForLog(params.Loras)}});
  log->Info("[CreateImage] Calling runtime GenerateImage",
            {{"model", m},
             {"runtime", engine},
             {"request_id", params.RequestID},
             {"steps", params.Steps},
             {"cfg_scale_set", params.CfgScaleSet},
             {"cfg_scale", params.CfgScale},
             {"seed_set", params.SeedSet},
             {"seed", params.Seed},
             {"sampling_method", params.SamplingMethod},
             {"scheduler", params.Scheduler},
             {"negative_prompt_set", !base::TrimSpace(params.NegativePrompt).empty()},
             {"lora_count", params.Loras.size()}});

  auto results = generator->GenerateImage(r.ctx, port, params);
  if (!results) {
    // The helper is given two codes to answer with, "invalid_request" and "generation_failed";
    // Img2Img passes "invalid_image" as the first.
    return WriteEngineFailure(w, results.error(), "Image generation failed: ", "invalid_request",
                              "generation_failed");
  }
  // Built from the request and not from params, so an unset cfg_scale or seed is recorded as null
  // and not as the 0 the engine's parameters hold.
  base::Json settings = {{"request_id", req.RequestID},
                         {"negative_prompt", req.NegativePrompt},
                         {"size", req.Size},
                         {"quality", req.Quality},
                         {"response_format", req.ResponseFormat},
                         {"style", req.Style},
                         {"sampling_method", req.SamplingMethod},
                         {"scheduler", req.Scheduler},
                         {"n", req.N},
                         {"steps", req.Steps},
                         {"cfg_scale", req.CfgScale ? base::Json(*req.CfgScale) : base::Json(nullptr)},
                         {"seed", req.Seed ? base::Json(*req.Seed) : base::Json(nullptr)},
                         {"loras", LorasAsSent(*doc)}};
  // Filled by position, so the order has to follow the struct. settings is moved and must not be
  // used afterwards.
  ImageHistoryMetadata meta{req.Prompt, m, "text-to-image", req.WorkspaceID, std::move(settings), 0};
  WriteImageAnswer(w, imageResultsToOpenAIResponse(&r, *results, req.ResponseFormat, port, std::move(meta)));
}

// Differs from CreateImage in the choice of engine: the candidates for image-to-image are looked
// up first, and the engine that really runs is checked again after the start.
void ImageRoutes::Img2Img(net::ResponseWriter& w, net::Request& r) {
  auto body = readRequestBody(w, r);
  if (!body) return;
  ImageEditRequest req;
  auto doc = bindImageEditRequest(*body, req);
  if (!doc) return WriteError(w, 400, "Invalid request: " + doc.error().message(), kInvalidRequestError, "invalid_request");

  const std::string& m = req.Model;
  auto info = ctx_.inference_manager ? ctx_.inference_manager->GetModelInfo(m) : base::Result<runtime::ModelInfo>(base::Err(""));
  if (!info) return WriteError(w, 404, "Model not found: " + m, kInvalidRequestError, "model_not_found");
  if (!info->HasCapability("image-to-image")) {
    return WriteError(w, 400,
                      "Model '" + m + "' does not support image-to-image. Use models with 'image-to-image' capability.",
                      kInvalidRequestError, "invalid_model_capability");
  }
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  const std::string no_engine =
      "No compatible runtime supports image-to-image for model '" + m + "' on the current hardware";
  // Asks for the engines that can do this task with this model here; an error and an empty list
  // give the same code, the error with its cause added.
  auto engines = mgr.Lookup().GetModelSupportedEnginesForCapability(m, "image-to-image");
  if (!engines) {
    return WriteError(w, 400, no_engine + ": " + engines.error().message(), kInvalidRequestError,
                      "runtime_not_supported");
  }
  if (engines->empty()) return WriteError(w, 400, no_engine, kInvalidRequestError, "runtime_not_supported");
  // The list's first entry is the one to start, and also the one named in the advice when the
  // model runs on an unsuitable engine.
  const std::string preferred = engines->front().name;
  runtime::ModelStartOptions options;
  options.InferenceEngine = preferred;
  // Tells the start what the model is needed for; as with the engine, this has no effect on a
  // model that runs already.
  options.ImageCapability = "image-to-image";
  auto where = RunningImageModel(w, r.ctx, mgr, m, &options);
  if (!where) return;
  const std::string engine = where->InferenceEngine;
  const int port = where->Port;
  // Needed in spite of the options above: a model started earlier for another purpose may run on a
  // different engine. It isn't restarted here; the client is told to stop it and which engine to
  // use.
  if (engine != runtime::kNameSDCpp && engine != runtime::kNameComfyUI) {
    return WriteError(w, 400,
                      "Model '" + m + "' is running with runtime " + engine +
                          ", which does not support image-to-image. Stop the model and start it with a compatible "
                          "runtime such as " +
                          preferred + ".",
                      kInvalidRequestError, "runtime_not_supported");
  }
  // Comes before RuntimeLoras, which would let another engine's LoRAs through unmatched.
  if (req.Loras && !req.Loras->empty() && engine != runtime::kNameSDCpp) {
    return WriteError(w, 400, "LoRA is only supported by stable-diffusion.cpp image-to-image models",
                      kInvalidRequestError, "lora_runtime_not_supported");
  }
  auto generator = GeneratorOf(w, mgr, engine, "Runtime " + engine + " does not support image-to-image");
  if (!generator) return;
  auto resolved_loras = RuntimeLoras(w, r.ctx, engine, port, req.Loras);
  if (!resolved_loras) return;
  auto& loras = *resolved_loras;

  runtime::ImageToImageParams params;
  params.Model = info->Name;
  params.Image = req.Image;
  params.Prompt = req.Prompt;
  params.Size = req.Size;
  params.DenoisingStrength = req.DenoisingStrength;
  params.N = req.N;
  params.ResponseFormat = req.ResponseFormat;
  params.ExtraImages = req.ExtraImages;
  params.Mask = req.Mask;
  params.Steps = req.Steps;
  // Unlike in text-to-image, no flag goes along with this value, so the engine gets the number
  // alone.
  params.CfgScale = req.CfgScale;
  params.SamplingMethod = req.SamplingMethod;
  params.Loras = loras;
  // Tells the engine that the input pictures were named by a client of the API and not by this
  // program itself.
  params.Caller = runtime::MediaCaller::kNetworkClient;
  // The input images are left out of the log: they are whole pictures.
  ctx_.logFinalRequestPayload("/v1/images/img2img", m, fmt::format("{}:{}", engine, port), false,
                         base::Json{{"Prompt", params.Prompt},
                                    {"Size", params.Size},
                                    {"DenoisingStrength", params.DenoisingStrength},
                                    {"N", params.N},
                                    {"ResponseFormat", params.ResponseFormat},
                                    {"ExtraImages", params.ExtraImages.size()},
                                    {"Mask", !params.Mask.empty()},
                                    {"Steps", params.Steps},
                                    {"CfgScale", params.CfgScale},
                                    {"SamplingMethod", params.SamplingMethod},
                                    {"Loras", ParamsForLog(params.Loras)}});
  logger::ProcessLogger()->Info("[Img2Img] Calling runtime ImageToImage", {{"model", m},
                                                                          {"runtime", engine},
                                                                          {"steps", params.Steps},
                                                                          {"cfg_scale", params.CfgScale},
                                                                          {"sampling_method", params.SamplingMethod},
                                                                          {"lora_count", params.Loras.size()},
                                                                          {"size", params.Size},
                                                                          {"denoising_strength", params.DenoisingStrength}});
  auto results = generator->ImageToImage(r.ctx, port, params);
  if (!results) {
    return WriteEngineFailure(w, results.error(), "Image-to-image failed: ", "invalid_image", "generation_failed");
  }
  // Records that there was a mask and how many extra images came, not the pictures, which keeps
  // the sidecar small.
  base::Json settings = {{"size", req.Size},
                         {"response_format", req.ResponseFormat},
                         {"sampling_method", req.SamplingMethod},
                         {"n", req.N},
                         {"steps", req.Steps},
                         {"denoising_strength", req.DenoisingStrength},
                         {"cfg_scale", req.CfgScale},
                         {"loras", LorasAsSent(*doc)},
                         {"has_mask", !req.Mask.empty()},
                         {"extra_images", req.ExtraImages.size()}};
  ImageHistoryMetadata meta{req.Prompt, m, "image-to-image", req.WorkspaceID, std::move(settings), 0};
  WriteImageAnswer(w, imageResultsToOpenAIResponse(&r, *results, req.ResponseFormat, port, std::move(meta)));
}

// Reads and checks the body as Img2Img does, then answers 400 without touching a model. A
// malformed request therefore still gets "invalid_request", and only a well-formed one learns that
// the feature is unavailable.
void ImageRoutes::EditImage(net::ResponseWriter& w, net::Request& r) {
  auto body = readRequestBody(w, r);
  if (!body) return;
  ImageEditRequest req;
  auto doc = bindImageEditRequest(*body, req);
  if (!doc) return WriteError(w, 400, "Invalid request: " + doc.error().message(), kInvalidRequestError, "invalid_request");
  WriteError(w, 400, "Image editing is temporarily unavailable. Image-to-image remains available.",
             kInvalidRequestError, "feature_not_available");
}

// Shared by Img2Img and EditImage so that both refuse the same bodies with the same texts. Returns
// the parsed document for the history and fills req along the way.
base::Result<base::Json> bindImageEditRequest(std::string_view body, ImageEditRequest& req) {
  auto doc = BindJSON(body, req);
  if (!doc) return doc;
  // The image is checked before the prompt, so a body that lacks both is told about the image
  // only.
  if (req.Image.empty()) return base::Err("image is required");
  if (req.Prompt.empty()) return base::Err("prompt is required");
  return doc;
}

}  // namespace brindell::api::openai
