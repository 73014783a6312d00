/*
 * Lets an agent draw a picture with a local model and get back a URL on the program's own API. A
 * call looks the model up, starts it when it is not running, finds its runtime and port, asks for
 * one image and stores the answer through the image cache. A step that fails ends the call with a
 * JSON object holding success false and a readable reason, not with an error of the tool function.
 * The tool holds the manager weakly and locks it for the length of each call.
 */
#include "manager/image/image_tool.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "agent/tool/function_tool.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/image/image_cache.h"
#include "manager/manager.h"
#include "runtime/contract/capabilities.h"

namespace brindell::manager {

namespace {

constexpr char kToolName[] = "generate_image";

// The agent's language model reads this text to decide when to call the tool, so a change of
// wording changes behaviour.
constexpr char kToolDescription[] =
    "Generate an image from a text prompt with a local image generation model and return an image URL. Use this "
    "tool whenever the user wants a new visual, including requests to generate, create, draw, paint, design, "
    "visualize, render, or make an image. Typical scenarios include selfies, portraits, avatars, profile photos, "
    "group photos, couple photos, family photos, ID-style photos, character images, product shots, posters, covers, "
    "wallpapers, stickers, memes, illustrations, comics, concept art, logos, icons, UI mockups, scene/world images, "
    "interior or architecture views, landscapes, food photos, fashion looks, social media images, storyboards, "
    "thumbnails, and fantasy/sci-fi scenes. When the user says they want a selfie, a photo with someone, a "
    "group/couple/family picture, or any imagined picture/scene, call this tool instead of only describing it. "
    "Write a clear prompt with subject, style, composition, lighting, camera/framing, mood, background, and "
    "important constraints. Return or show the URL from the tool; do not return base64.";

constexpr char kPromptDescription[] =
    "The text prompt to generate the image from. Include subject, style, composition, lighting, camera/framing, "
    "mood, background, and constraints. Good for selfies, portraits, avatars, group/couple/family photos, product "
    "shots, posters, illustrations, logos, scene images, wallpapers, thumbnails, and other generated visuals.";

// Used for width and height alike. The argument descriptions in NewGenerateImageToolForModel
// repeat the number as text, so the two must change together.
constexpr int kDefaultSide = 1024;
constexpr int kDefaultSteps = 9;
constexpr double kDefaultCfgScale = 1.0;

base::Json Failure(std::string message) { return base::Json{{"success", false}, {"error", std::move(message)}}; }

int Side(const std::optional<std::int64_t>& v) {
  // The range is tested on the 64-bit value, before the cast: 4294967297 would narrow to 1, but
  // gives 1024 here, as do 0, negative numbers and a missing value.
  return v && *v >= 1 && *v <= std::numeric_limits<int>::max() ? static_cast<int>(*v) : kDefaultSide;
}

int StepsFrom(const base::Json& params) {
  auto v = base::GetNumber(params, "default_steps");
  // A step count must be whole: 20 passes, while 20.5, 0 and a missing key give 9. The upper bound
  // is tested before the cast, which is undefined for a value that does not fit an int.
  if (!v || *v < 1 || std::floor(*v) != *v || *v > std::numeric_limits<int>::max()) return kDefaultSteps;
  return static_cast<int>(*v);
}

double CfgScaleFrom(const base::Json& params) {
  auto v = base::GetNumber(params, "cfg_scale");
  // Fractions are kept here, unlike in the steps: 3.5 passes, while 0, a negative number or a
  // missing key gives 1.0.
  return v && *v > 0 ? *v : kDefaultCfgScale;
}

// The cache URL of a generated image; the error's text is the tool's failure.
base::Result<std::string> cachedImageURL(const base::Context& ctx, InferenceManager& mgr,
                                         const runtime::ImageResult& first, int port) {
  const auto log = logger::ProcessLogger();
  const auto cfg = mgr.GetConfig();
  std::string url;
  // The URL is preferred when the runtime fills both fields.
  if (!first.URL.empty()) {
    // The port goes along because the runtime may answer with a path on its own server, such as
    // "/outputs/a.png", which has no meaning without it.
    auto stored = CacheGeneratedImageURL(ctx, cfg.get(), first.URL, port);
    if (!stored) {
      log->Error("[generateImageTool] Failed to cache image URL", {{"url", first.URL}, {"error", stored.error().message()}});
      return base::Err("Failed to cache generated image: {}", stored.error().message());
    }
    url = BuildImageCacheURL(cfg.get(), *stored);
  } else if (!first.B64JSON.empty()) {
    auto stored = CacheGeneratedImageBase64(cfg.get(), first.B64JSON);
    if (!stored) {
      log->Error("[generateImageTool] Failed to cache base64 image", {{"error", stored.error().message()}});
      return base::Err("Failed to cache generated image: {}", stored.error().message());
    }
    url = BuildImageCacheURL(cfg.get(), *stored);
  }
  return url;
}

}  // namespace

base::Json generateImageWithModel(const base::Context& ctx, InferenceManager* mgr, const std::string& model_name,
                                  const GenerateImageRequest& args) {
  const auto log = logger::ProcessLogger();
  if (mgr == nullptr) {
    log->Error("[generateImageTool] InferenceManager not initialized");
    return Failure("Image generation service not initialized. Please ensure the application is properly configured.");
  }
  std::string name(base::TrimSpace(model_name));
  // A blank name counts as none. The tool made below has already settled its name, so this serves
  // callers that come here directly.
  if (name.empty()) name = kDefaultImageToolModel;

  auto model = mgr->GetModelInfo(name);
  if (!model) {
    log->Error("[generateImageTool] Failed to get model info", {{"model", name}, {"error", model.error().message()}});
    return Failure(fmt::format("Model {} not found. Please ensure the image generation model is installed.", name));
  }
  // The manager can know a model that is not installed, so a successful lookup is not enough.
  if (model->Status != runtime::kInstallStatusInstalled) {
    log->Warn("[generateImageTool] Model not installed", {{"model", name}});
    return Failure(fmt::format("Model {} is not installed. Please install it first.", name));
  }
  // Only the exact status "running" skips the launch. After LaunchModel returns, the code goes on
  // without waiting or polling, so it relies on the server being ready for requests by then.
  if (mgr->GetRunningModelStatus(name) != "running") {
    log->Info("[generateImageTool] Model not running, starting silently", {{"model", name}});
    auto launched = mgr->LaunchModel(ctx, name);
    if (!launched) {
      log->Error("[generateImageTool] Failed to start model", {{"error", launched.error().message()}});
      return Failure(fmt::format("Failed to start image generation model: {}", launched.error().message()));
    }
    log->Info("[generateImageTool] Model started successfully", {{"model", name}});
  }
  // Read after the launch, because the port belongs to the running server and may differ from one
  // start to the next.
  auto info = mgr->GetModelRuntimeInfo(name);
  if (!info) {
    log->Error("[generateImageTool] Failed to get runtime info", {{"error", info.error().message()}});
    return Failure("Failed to get model runtime information.");
  }
  const std::string engine = info->InferenceEngine;
  const int port = info->Port;
  auto rt = mgr->GetRuntime(engine);
  if (!rt) {
    log->Error("[generateImageTool] Failed to get runtime", {{"engine", engine}, {"error", rt.error().message()}});
    return Failure(fmt::format("Runtime {} not found.", engine));
  }
  // Image generation is an extra interface that a runtime may implement; the cast gives null for
  // one that does not. generator points into the object held by rt, so rt must stay in scope until
  // GenerateImage has returned.
  auto* generator = dynamic_cast<runtime::ImageGenerator*>(rt->get());
  if (generator == nullptr) {
    log->Error("[generateImageTool] Runtime does not support image generation", {{"engine", engine}});
    return Failure(fmt::format("Runtime {} does not support image generation.", engine));
  }

  runtime::ImageGenerationParams params;
  params.Prompt = args.Prompt;
  // Width comes first, and each side falls back on its own: a width of 512 without a height gives
  // "512x1024".
  params.Size = fmt::format("{}x{}", Side(args.Width), Side(args.Height));
  params.N = 1;
  // This is a request, not a guarantee: cachedImageURL also accepts an answer in base64.
  params.ResponseFormat = "url";
  // Steps and scale come from the model's stored parameters, not from the request, so the agent
  // cannot set them.
  params.Steps = StepsFrom(model->Parameters);
  params.CfgScale = CfgScaleFrom(model->Parameters);
  // Set also when the scale is the fallback 1.0, so the value counts as given in either case.
  params.CfgScaleSet = true;
  log->Info("[generateImageTool] Calling runtime GenerateImage",
            {{"model", name}, {"runtime", engine}, {"port", port}, {"prompt", args.Prompt}, {"size", params.Size},
             {"steps", params.Steps}});
  auto images = generator->GenerateImage(ctx, port, params);
  if (!images) {
    log->Error("[generateImageTool] Image generation failed", {{"error", images.error().message()}});
    return Failure(fmt::format("Image generation failed: {}", images.error().message()));
  }
  // A successful answer can still hold no image, and front() on an empty list is undefined.
  if (images->empty()) return Failure("No image generated.");

  auto url = cachedImageURL(ctx, *mgr, images->front(), port);
  if (!url) return Failure(url.error().message());
  log->Info("[generateImageTool] Image generated successfully", {{"url", *url}});
  // Size and model are the values really used, after the fallbacks, and may differ from what the
  // caller passed.
  return base::Json{{"success", true}, {"url", *url}, {"prompt", args.Prompt}, {"size", params.Size}, {"model", name}};
}

std::shared_ptr<agent::tool::Tool> NewGenerateImageToolForModel(std::weak_ptr<InferenceManager> mgr,
                                                                const std::string& model_name) {
  // The name is settled once and copied into the function below, so the tool stays bound to one
  // model for its whole life.
  std::string name(base::TrimSpace(model_name));
  if (name.empty()) name = kDefaultImageToolModel;
  agent::tool::FunctionToolOptions options;
  options.descriptions = {
      {"prompt", kPromptDescription},
      {"name", "The generated image name for reference (optional)"},
      {"height", "Image height in pixels (default: 1024)"},
      {"width", "Image width in pixels (default: 1024)"},
  };
  options.skip_summarization = true;
  return agent::tool::NewFunctionTool<GenerateImageRequest>(
      kToolName, kToolDescription,
      [mgr = std::move(mgr), name](const base::Context& ctx, const GenerateImageRequest& args) -> base::Result<base::Json> {
        // held keeps the manager alive until the generation ends, while the tool alone does not
        // prolong its life. When the manager is already gone, held is null and
        // generateImageWithModel answers with a failure.
        auto held = mgr.lock();
        return generateImageWithModel(ctx, held.get(), name, args);
      },
      std::move(options));
}

}  // namespace brindell::manager
