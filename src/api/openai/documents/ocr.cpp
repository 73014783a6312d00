// POST "/v1/ocr": the text, lines and boxes in one image, read by a local
// OCR model that is launched in its first engine when it is stopped.
#include "api/openai/documents/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/engine_refusal.h"
#include "api/openai/shared/errors.h"
#include "api/openai/shared/media.h"
#include "api/openai/shared/media_source.h"
#include "base/text/text.h"
#include "manager/manager.h"
#include "runtime/contract/capabilities.h"
#include "runtime/options/options.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

// A field that is absent or null stays an empty string, and CreateOCR and ocrTargetForModel treat
// that as not given.
struct OCRRequest {
  std::string Model;
  std::string Image;
  std::string ImageBase64;
};

base::Result<OCRRequest> BindOCRRequest(std::string_view body) {
  auto j = base::ParseJSON(body);
  if (!j) return tl::unexpected(j.error());
  if (!j->is_object()) return base::Err("the body is no JSON object");
  OCRRequest req;
  // Each key is paired with the member it fills, so a new string field needs only a member and an
  // entry here. Keys not listed are ignored.
  const std::pair<const char*, std::string*> fields[] = {
      {"model", &req.Model}, {"image", &req.Image}, {"image_base64", &req.ImageBase64}};
  for (const auto& [key, out] : fields) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Err("field {} must be a string", base::Quote(key));
    *out = it->get<std::string>();
  }
  return req;
}

}  // namespace

// Finds where to send the image: checks that the model is installed and can read text, starts it
// if needed, and returns its servicer and port. The checks on the model come before the launch, so
// an unknown or unsuitable one never costs a start.
base::Result<ocrTarget> DocumentRoutes::ocrTargetForModel(net::Request& r, const std::string& model) {
  const std::string name(base::TrimSpace(model));
  if (name.empty()) return base::Err("model is required");
  // Without a manager no model can be looked up, so the client gets the same answer as for an
  // unknown name.
  if (!ctx_.inference_manager) return tl::unexpected(ModelNotFoundError(name));
  manager::InferenceManager& mgr = *ctx_.inference_manager;
  auto info = mgr.GetModelInfo(name);
  if (!info) return tl::unexpected(ModelNotFoundError(name));
  if (info->Status != runtime::kInstallStatusInstalled) return base::Err("model {} is not installed", name);
  // Any one of the three marks is enough: the type, a capability or a listed scenario.
  const bool reads = info->Type == "ocr" || info->HasCapability("ocr") || containsStringFoldOpenAI(info->Scenarios, "ocr");
  if (!reads) return base::Err("model {} does not support ocr", name);
  if (info->InferenceEngines.empty()) return base::Err("model {} has no inference engines", name);
  // Only the first engine is tried; if its launch fails, the request fails without going on to the
  // next.
  const std::string engine = info->InferenceEngines.front();
  auto rt = mgr.GetRuntime(engine);
  if (!rt) return base::Err("runtime {} not found", engine);
  if (!runningModelInfoForEngine(r.ctx, name, engine)) {
    runtime::ModelStartOptions options;
    options.InferenceEngine = engine;
    auto launched = mgr.LaunchModel(r.ctx, name, &options);
    if (!launched) {
      // The code sets a failed start apart from the plain refusals above, which carry only a
      // message.
      return base::Err(base::Wrap(launched.error(), "failed to start model {}: {}", name)
                           .WithCode(std::string(kModelStartFailedCode)));
    }
  }
  // Asked again because the launch result is not used for the port. A model that is not listed as
  // running, or has no positive port, can't be called.
  auto running = runningModelInfoForEngine(r.ctx, name, engine);
  if (!running || running->Port <= 0) return base::Err("failed to get {} runtime port for model {}", engine, name);
  auto servicer = runtime::CapabilityOf<runtime::OCRServicer>(*rt);
  if (!servicer) return base::Err("runtime {} does not support ocr", engine);
  return ocrTarget{name, std::move(servicer), running->Port};
}

// Each step that fails writes its own answer and returns. The model is resolved after the image,
// so a body of "{}" is told about the missing image, not the missing model.
void DocumentRoutes::CreateOCR(net::ResponseWriter& w, net::Request& r) {
  auto body = readRequestBody(w, r);
  if (!body) return;
  auto req = BindOCRRequest(*body);
  if (!req) return WriteError(w, 400, "Invalid request: " + req.error().message(), kInvalidRequestError, "invalid_request");
  // "image_base64" wins when both fields are sent; "image" is used only if the first is empty or
  // blank. From here on both are handled alike.
  std::string image(base::TrimSpace(req->ImageBase64));
  if (image.empty()) image = std::string(base::TrimSpace(req->Image));
  if (image.empty()) return WriteError(w, 400, "image_base64 is required", kInvalidRequestError, "invalid_request");
  // The engine takes base64; a path or URL is turned into it here, under the
  // rules for client media, before any model is started.
  auto resolved = resolveClientMedia(r.ctx, image, ctx_.imageSourcePolicy(runtime::MediaCaller::kNetworkClient),
                                     "image/png", MediaForm::kBase64);
  if (!resolved) {
    return WriteError(w, 400, "Invalid image input: " + resolved.error().message(), kInvalidRequestError,
                      "invalid_image");
  }

  auto target = ocrTargetForModel(r, req->Model);
  if (!target) return writeModelResolutionError(w, target.error());
  runtime::OCRParams params;
  params.Model = target->ModelName;
  // The resolved image is moved out here, so later code must read params.Image.
  params.Image = std::move(*resolved);
  ctx_.logFinalRequestPayload("/v1/ocr", params.Model, fmt::format("runtime:{}", target->Port), false,
                         base::Json{{"Model", params.Model}, {"Image", params.Image}});
  auto result = target->Servicer->Recognize(r.ctx, target->Port, params);
  if (!result) {
    return WriteEngineFailure(w, result.error(), "OCR failed: ", "invalid_image", "ocr_failed");
  }
  // An ordered object keeps its keys as they were inserted, where nlohmann's default type would
  // sort them.
  base::OrderedJson out = *result;
  net::WriteBody(w, 200, "application/json; charset=utf-8", base::EncodeJSON(out));
}

}  // namespace brindell::api::openai
