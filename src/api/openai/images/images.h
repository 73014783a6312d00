// The records and helpers of the image endpoints (generation, image-to-image,
// the image cache and its history) that other callers share: the skill media
// bridge builds the same requests in process, converts LoRAs the same way and
// answers with the same response records. The handlers are
// ImageRoutes (routes.h).
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/fields.h"
#include "base/text/json.h"
#include "runtime/contract/capabilities.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::api::openai {

// One LoRA adapter a client asks for: a path or name, and an optional weight.
struct ImageLoraRequest {
  std::string Path;
  std::optional<double> Multiplier;
};
template <class V>
void Fields(V& v, ImageLoraRequest& r) {
  v("path", r.Path);
  v("multiplier", r.Multiplier, base::kOmitEmpty);
}

// The JSON body of POST "/v1/images/generations". Optional members keep
// whether the client sent them: the runtime tells "0" from "not given".
struct ImageGenerationRequest {
  std::string RequestID;
  std::string Prompt;
  std::string NegativePrompt;
  std::string Model;
  std::string WorkspaceID;
  int N = 0;
  std::string Quality;
  std::string ResponseFormat;
  std::string Size;
  std::string Style;
  int Steps = 0;
  std::optional<double> CfgScale;
  std::optional<std::int64_t> Seed;
  std::string SamplingMethod;
  std::string Scheduler;
  // nullopt: no "loras" key (or null); the sidecar then records null.
  std::optional<std::vector<ImageLoraRequest>> Loras;
  std::string User;
};
template <class V>
void Fields(V& v, ImageGenerationRequest& r) {
  v("request_id", r.RequestID);
  v("prompt", r.Prompt);
  v("negative_prompt", r.NegativePrompt);
  v("model", r.Model);
  v("workspace_id", r.WorkspaceID);
  v("n", r.N);
  v("quality", r.Quality);
  v("response_format", r.ResponseFormat);
  v("size", r.Size);
  v("style", r.Style);
  v("steps", r.Steps);
  v("cfg_scale", r.CfgScale);
  v("seed", r.Seed);
  v("sampling_method", r.SamplingMethod);
  v("scheduler", r.Scheduler);
  v("loras", r.Loras);
  v("user", r.User);
}

// The JSON body of POST "/v1/images/img2img" and "/v1/images/edits".
struct ImageEditRequest {
  std::string Image;
  std::string Prompt;
  std::string Mask;
  std::string Model;
  std::string WorkspaceID;
  int N = 0;
  std::string Size;
  std::string ResponseFormat;
  double DenoisingStrength = 0;
  std::vector<std::string> ExtraImages;
  int Steps = 0;
  double CfgScale = 0;
  std::string SamplingMethod;
  std::optional<std::vector<ImageLoraRequest>> Loras;
};
template <class V>
void Fields(V& v, ImageEditRequest& r) {
  v("image", r.Image);
  v("prompt", r.Prompt);
  v("mask", r.Mask);
  v("model", r.Model);
  v("workspace_id", r.WorkspaceID);
  v("n", r.N);
  v("size", r.Size);
  v("response_format", r.ResponseFormat);
  v("denoising_strength", r.DenoisingStrength);
  v("extra_images", r.ExtraImages);
  v("steps", r.Steps);
  v("cfg_scale", r.CfgScale);
  v("sampling_method", r.SamplingMethod);
  v("loras", r.Loras);
}

// The body decoded into req; image and prompt must not be empty. The
// decoded document is returned for the members recorded as sent.
base::Result<base::Json> bindImageEditRequest(std::string_view body, ImageEditRequest& req);

// One generated image of an answer: exactly one of URL and B64JSON is set.
struct ImageData {
  std::string URL;
  std::string B64JSON;
  std::string RevisedPrompt;
};
template <class V>
void Fields(V& v, ImageData& r) {
  v("url", r.URL, base::kOmitEmpty);
  v("b64_json", r.B64JSON, base::kOmitEmpty);
  v("revised_prompt", r.RevisedPrompt, base::kOmitEmpty);
}

// The answer of the generation and image-to-image endpoints.
struct ImageGenerationResponse {
  std::int64_t Created = 0;  // Unix seconds
  std::vector<ImageData> Data;
};
void to_json(base::OrderedJson& j, const ImageGenerationResponse& v);

// How a cached image was made: its ".json" sidecar.
struct ImageHistoryMetadata {
  std::string Prompt;
  std::string Model;
  std::string Mode;  // "text-to-image" or "image-to-image"
  std::string WorkspaceID;
  base::Json Settings;  // an object, or null
  std::int64_t CreatedAt = 0;  // Unix milliseconds
};

// Requested LoRAs in the runtimes' form: blank paths dropped, "\" turned
// into "/", an absent weight 0.8 with MultiplierSet false.
std::vector<runtime::ImageLoraParam> imageLoraRequestsToRuntime(const std::vector<ImageLoraRequest>& loras);

// What an image generator is asked to draw for req: the model by its
// catalogue name, the files named by request_id, with the resolved LoRAs.
runtime::ImageGenerationParams imageGenerationParams(const ImageGenerationRequest& req, const std::string& model,
                                                     const std::string& request_id,
                                                     std::vector<runtime::ImageLoraParam> loras);

// One entry of the LoRA list a stable-diffusion.cpp child reports.
struct sdCppLoraListItem {
  std::string Name;
  std::string Path;
};

// Lower-cased, trimmed, "/" separators and no leading "./".
std::string normalizeSDCppLoraLookupKey(std::string_view text);

// GET "/sdapi/v1/loras" of the child at port (5 s at most): a JSON array of
// {name, path}, or an object whose "data" holds one.
base::Result<std::vector<sdCppLoraListItem>> fetchSDCppLoras(const base::Context& ctx, int port);

// Each requested LoRA replaced by the reported path it names (by path,
// stem, file name or reported name, without letter case); "invalid lora
// path: <path>" for the first one that names none.
base::Result<std::vector<runtime::ImageLoraParam>> resolveSDCppLoraRequestPathsFromList(
    const std::vector<runtime::ImageLoraParam>& requested, const std::vector<sdCppLoraListItem>& reported);

// fetchSDCppLoras, then resolveSDCppLoraRequestPathsFromList; a failed
// fetch is "failed to fetch sd-cpp lora list: <cause>".
base::Result<std::vector<runtime::ImageLoraParam>> resolveSDCppLoraRequestPaths(
    const base::Context& ctx, int port, const std::vector<runtime::ImageLoraParam>& requested);

// The bytes of base64 text; a data-URL head ("...base64,") is skipped.
// "empty image data" for blank text.
base::Result<std::string> decodeImageBase64(std::string_view text);

}  // namespace brindell::api::openai
