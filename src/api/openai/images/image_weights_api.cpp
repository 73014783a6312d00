// The routes that let the panel manage the LoRA files and the custom
// diffusion models of a stable-diffusion.cpp model: list, import (copy in),
// delete, select, and show the folder in the file manager. They are thin:
// the inference manager owns the folders, the allowed file types, the
// names of imported copies and the selection file. Both families share one
// set of handlers over a table of their manager calls and error codes.
#include "api/openai/images/routes.h"
#include "api/openai/shared/body_limits.h"
#include "api/openai/shared/errors.h"
#include "base/file.h"
#include "base/text/text.h"
#include "manager/image_weights.h"
#include "manager/manager.h"
#include "net/http/body_limit.h"
#include "net/http/middleware.h"
#include "platform/fs/file_browser.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

namespace {

using manager::ImageCustomModels;
using manager::ImageWeightFileInfo;
using manager::InferenceManager;

// One family's manager calls and error codes.
struct WeightFamily {
  // Pointers to members of ImageCustomModels, so the table holds no object: a handler supplies one
  // at the call, as in (mgr->ImageModels().*f.list)(model).
  base::Result<std::vector<ImageWeightFileInfo>> (ImageCustomModels::*list)(const std::string&);
  base::Result<ImageWeightFileInfo> (ImageCustomModels::*import)(const std::string&, const std::string&,
                                                                 manager::ImportSourceCaller);
  // A Status without a value, which is why Delete answers 204 with no body while Import has a file
  // record to return.
  base::Status (ImageCustomModels::*remove)(const std::string&, const std::string&);
  base::Result<std::string> (ImageCustomModels::*dir)(const std::string&);
  // These four strings become the "code" of an error answer, but only once the request itself was
  // readable; a missing or mistyped field is answered with "invalid_request" instead.
  const char* list_failed;
  const char* import_failed;
  const char* delete_failed;
  const char* folder_failed;
};

// Filled by position: the four calls, then the four codes, in the order of the struct. The
// compiler can't tell two codes apart, so swapping lora_list_failed and lora_import_failed would
// still build.
const WeightFamily kLoras{&ImageCustomModels::ListImageLoras,  &ImageCustomModels::ImportImageLora,
                          &ImageCustomModels::DeleteImageLora, &ImageCustomModels::ImageLoraDir,
                          "lora_list_failed",                  "lora_import_failed",
                          "lora_delete_failed",                "lora_folder_failed"};
const WeightFamily kCustomModels{&ImageCustomModels::ListImageCustomModels,  &ImageCustomModels::ImportImageCustomModel,
                                 &ImageCustomModels::DeleteImageCustomModel, &ImageCustomModels::ImageCustomModelDir,
                                 "custom_model_list_failed",                 "custom_model_import_failed",
                                 "custom_model_delete_failed",               "custom_model_folder_failed"};
// Stands outside WeightFamily because only custom models have a selection; both selection handlers
// use it.
constexpr const char* kSelectionFailed = "custom_model_selection_failed";

void BadRequest(net::ResponseWriter& w, std::string_view message, std::string_view code) {
  WriteError(w, 400, message, kInvalidRequestError, code);
}

// The prefix marks faults in the request's form, so clients can tell them from the manager's own
// texts, which BadRequest passes on unchanged.
void InvalidWeightRequest(net::ResponseWriter& w, std::string_view why) {
  BadRequest(w, "Invalid request: " + std::string(why), "invalid_request");
}

// The fields of a JSON body, each a string; required ones must be non-empty.
struct BodyField {
  // The caller owns the string behind out and must keep it alive during BindBody. Handlers start
  // it empty, and that is what lets the check for required fields work.
  const char* key;
  std::string* out;
  bool required;
};

// Decodes the body into fields; the failure's text follows "Invalid request: ".
base::Status BindBody(net::Request& r, std::initializer_list<BodyField> fields) {
  // 1u << 20 is 1048576 bytes, the most read here. The route group also puts a BodyLimitMiddleware
  // with kSmallBodyLimit in front of the handlers.
  auto body = r.ReadBody(1u << 20);
  if (!body) return tl::unexpected(body.error());
  auto j = base::ParseJSON(*body);
  if (!j) return tl::unexpected(j.error());
  // An array or a bare string is valid JSON too, but has no keys to look up.
  if (!j->is_object()) return base::Err("request body must be a JSON object");
  for (const BodyField& f : fields) {
    auto it = j->find(f.key);
    // An absent key and an explicit null are treated alike: the target string keeps the value it
    // had before.
    if (it != j->end() && !it->is_null()) {
      // With {"model":"zimage","path":7} the model is stored first, then this returns "field path
      // must be a string". On failure some targets may therefore be filled already, and the
      // handlers drop them.
      if (!it->is_string()) return base::Err("field {} must be a string", f.key);
      *f.out = it->get<std::string>();
    }
    // Catches an absent key, null and "" in one test, since all three leave the string empty.
    // Fields are checked in list order and the first failure ends the loop.
    if (f.required && f.out->empty()) return base::Err("field {} is required", f.key);
  }
  return base::Ok();
}

// The query values of keys, each required.
base::Status BindQuery(net::Request& r, std::initializer_list<std::pair<const char*, std::string*>> keys) {
  // Stops at the first missing key, so a request lacking both model and path is told about model
  // only. Values are taken as they come, without the trimming that TrimmedQuery does.
  for (const auto& [key, out] : keys) {
    *out = r.Query(key);
    if (out->empty()) return base::Err("query parameter {} is required", key);
  }
  return base::Ok();
}

// Trimming comes before the callers' empty check, so "?model=%20%20" counts as no model and
// "%20zimage%20" means zimage.
std::string TrimmedQuery(net::Request& r, const char* key) { return std::string(base::TrimSpace(r.Query(key))); }

// "data": the list, or null when it holds nothing.
base::Json ListData(const std::vector<ImageWeightFileInfo>& files) {
  // Without this branch an empty folder would answer "data": [] and break clients that expect
  // null.
  if (files.empty()) return nullptr;
  base::Json list = base::Json::array();
  for (const auto& f : files) list.push_back(f);
  return list;
}

// Tells the manager's import whether the peer sits on this machine, judged by remote_ip alone; the
// handler itself makes no decision from it.
manager::ImportSourceCaller CallerOf(const net::Request& r) {
  return net::IsLoopbackIP(r.remote_ip) ? manager::ImportSourceCaller::kLoopbackClient
                                        : manager::ImportSourceCaller::kRemoteClient;
}

// Failures of the manager call are answered with 400 and the list code, be it an unsupported model
// or an unreadable folder.
void List(InferenceManager* mgr, const WeightFamily& f, net::ResponseWriter& w, net::Request& r) {
  const std::string model = TrimmedQuery(r, "model");
  if (model.empty()) return BadRequest(w, "model is required", "invalid_request");
  auto files = (mgr->ImageModels().*f.list)(model);
  if (!files) return BadRequest(w, files.error().message(), f.list_failed);
  net::WriteJSON(w, 200, {{"data", ListData(*files)}});
}

void Import(InferenceManager* mgr, const WeightFamily& f, net::ResponseWriter& w, net::Request& r) {
  std::string model, path;
  // Both strings must be declared before the call, as the field list holds their addresses. st
  // lives only inside the if, so the error text is written out there.
  if (auto st = BindBody(r, {{"model", &model, true}, {"path", &path, true}}); !st) {
    return InvalidWeightRequest(w, st.error().message());
  }
  auto file = (mgr->ImageModels().*f.import)(model, path, CallerOf(r));
  if (!file) return BadRequest(w, file.error().message(), f.import_failed);
  net::WriteJSON(w, 200, {{"data", *file}});
}

// Reads model and path from the query string and never looks at the body, so a DELETE with the two
// in JSON is refused as an invalid request.
void Delete(InferenceManager* mgr, const WeightFamily& f, net::ResponseWriter& w, net::Request& r) {
  std::string model, path;
  if (auto st = BindQuery(r, {{"model", &model}, {"path", &path}}); !st) return InvalidWeightRequest(w, st.error().message());
  if (auto st = (mgr->ImageModels().*f.remove)(model, path); !st) return BadRequest(w, st.error().message(), f.delete_failed);
  w.WriteHeader(204);
}

// Takes the ImageRoutes object besides the manager because the opening goes through
// openPathInFileManager, where the options may put another opener.
void OpenFolder(const ImageRoutes& api, InferenceManager* mgr, const WeightFamily& f, net::ResponseWriter& w,
                net::Request& r) {
  std::string model;
  if (auto st = BindBody(r, {{"model", &model, true}}); !st) return InvalidWeightRequest(w, st.error().message());
  auto dir = (mgr->ImageModels().*f.dir)(model);
  // A refusal by the manager is a 400, the client's choice of model; the two steps after it fail
  // with 500, since making and opening the folder depend on this machine. All three share
  // folder_failed.
  if (!dir) return BadRequest(w, dir.error().message(), f.folder_failed);
  // The folder may not exist before the first import, and the file manager needs something to
  // open, so it is made first.
  if (auto made = base::MakeDirs(*dir, 0755); !made) {
    return WriteError(w, 500, made.error().message(), kServerError, f.folder_failed);
  }
  if (auto opened = api.openPathInFileManager(*dir); !opened) {
    return WriteError(w, 500, opened.error().message(), kServerError, f.folder_failed);
  }
  w.WriteHeader(204);
}

// Answers 500 when the API has no manager; true when it has one.
bool HaveManager(const std::shared_ptr<InferenceManager>& mgr, net::ResponseWriter& w) {
  // Guards the raw pointer the shared handlers take: they dereference it without a check, so each
  // route method has to ask here first.
  if (mgr) return true;
  WriteError(w, 500, "inference manager is not available", kServerError, "internal_error");
  return false;
}

}  // namespace

void ImageRoutes::SetupImageWeightRoutes(net::Router& engine, const net::RouteGuard& guard) {
  // The guard is handed a writer for its refusals and returns the middleware to install. That
  // writer gives them the OpenAI error shape and derives the code from the status: 403 becomes
  // "forbidden", another status such as 415 "unsupported_media_type".
  net::RouteGroup g = engine.Group("/v1/images", {guard([](net::ResponseWriter& w, int status, std::string_view message) {
                                     WriteError(w, status, message, kInvalidRequestError,
                                                status == 403 ? "forbidden" : "unsupported_media_type");
                                   }),
                                   net::BodyLimitMiddleware(kSmallBodyLimit, [](net::ResponseWriter& w, int status,
                                                                                std::string_view) {
                                     // Ignores the middleware's own text and sends a fixed one
                                     // with the prefix used for other malformed requests.
                                     WriteError(w, status, "Invalid request: request body too large",
                                                kInvalidRequestError, "request_too_large");
                                   })});
  // The lambdas keep a plain this, so the ImageRoutes object has to outlive the router they are
  // registered in.
  auto bind = [this](void (ImageRoutes::*fn)(net::ResponseWriter&, net::Request&)) {
    return [this, fn](net::ResponseWriter& w, net::Request& r) { (this->*fn)(w, r); };
  };
  g.GET("/loras", bind(&ImageRoutes::ListImageLoras));
  g.DELETE("/loras", bind(&ImageRoutes::DeleteImageLora));
  g.POST("/loras/import", bind(&ImageRoutes::ImportImageLora));
  g.POST("/loras/open-folder", bind(&ImageRoutes::OpenImageLoraFolder));
  g.GET("/custom-models", bind(&ImageRoutes::ListImageCustomModels));
  g.DELETE("/custom-models", bind(&ImageRoutes::DeleteImageCustomModel));
  g.POST("/custom-models/import", bind(&ImageRoutes::ImportImageCustomModel));
  g.POST("/custom-models/open-folder", bind(&ImageRoutes::OpenImageCustomModelFolder));
  g.GET("/custom-models/selection", bind(&ImageRoutes::GetImageCustomModelSelection));
  g.PUT("/custom-models/selection", bind(&ImageRoutes::SetImageCustomModelSelection));
}

base::Status ImageRoutes::openPathInFileManager(const std::string& folder) const {
  // An opener set in the options replaces the platform's file browser entirely; the tests use this
  // to record folders without starting a program.
  if (ctx_.options.open_folder) return ctx_.options.open_folder(folder);
  return platform::FileBrowser().OpenFolder(folder);
}

void ImageRoutes::ListImageLoras(net::ResponseWriter& w, net::Request& r) {
  if (HaveManager(ctx_.inference_manager, w)) List(ctx_.inference_manager.get(), kLoras, w, r);
}
void ImageRoutes::ImportImageLora(net::ResponseWriter& w, net::Request& r) {
  if (HaveManager(ctx_.inference_manager, w)) Import(ctx_.inference_manager.get(), kLoras, w, r);
}
void ImageRoutes::DeleteImageLora(net::ResponseWriter& w, net::Request& r) {
  if (HaveManager(ctx_.inference_manager, w)) Delete(ctx_.inference_manager.get(), kLoras, w, r);
}
void ImageRoutes::OpenImageLoraFolder(net::ResponseWriter& w, net::Request& r) {
  if (HaveManager(ctx_.inference_manager, w)) OpenFolder(*this, ctx_.inference_manager.get(), kLoras, w, r);
}
void ImageRoutes::ListImageCustomModels(net::ResponseWriter& w, net::Request& r) {
  if (HaveManager(ctx_.inference_manager, w)) List(ctx_.inference_manager.get(), kCustomModels, w, r);
}
void ImageRoutes::ImportImageCustomModel(net::ResponseWriter& w, net::Request& r) {
  if (HaveManager(ctx_.inference_manager, w)) Import(ctx_.inference_manager.get(), kCustomModels, w, r);
}
void ImageRoutes::DeleteImageCustomModel(net::ResponseWriter& w, net::Request& r) {
  if (HaveManager(ctx_.inference_manager, w)) Delete(ctx_.inference_manager.get(), kCustomModels, w, r);
}
void ImageRoutes::OpenImageCustomModelFolder(net::ResponseWriter& w, net::Request& r) {
  if (HaveManager(ctx_.inference_manager, w)) OpenFolder(*this, ctx_.inference_manager.get(), kCustomModels, w, r);
}

// The manager is checked before the query, so without one the answer is 500 even when model is
// missing too.
void ImageRoutes::GetImageCustomModelSelection(net::ResponseWriter& w, net::Request& r) {
  if (!HaveManager(ctx_.inference_manager, w)) return;
  const std::string model = TrimmedQuery(r, "model");
  if (model.empty()) return BadRequest(w, "model is required", "invalid_request");
  auto selected = ctx_.inference_manager->ImageModels().GetImageCustomModelSelection(model);
  if (!selected) return BadRequest(w, selected.error().message(), kSelectionFailed);
  // Having no selection is no error: the path is then "" with status 200.
  net::WriteJSON(w, 200, {{"path", *selected}});
}

void ImageRoutes::SetImageCustomModelSelection(net::ResponseWriter& w, net::Request& r) {
  if (!HaveManager(ctx_.inference_manager, w)) return;
  std::string model, path;
  // path is the one optional field among these routes: absent, null and "" all reach the manager
  // as "", which clears the selection.
  if (auto st = BindBody(r, {{"model", &model, true}, {"path", &path, false}}); !st) {
    return InvalidWeightRequest(w, st.error().message());
  }
  if (auto st = ctx_.inference_manager->ImageModels().SetImageCustomModelSelection(model, path); !st) {
    return BadRequest(w, st.error().message(), kSelectionFailed);
  }
  w.WriteHeader(204);
}

}  // namespace brindell::api::openai
