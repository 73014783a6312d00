// GET "/api/tags" and "/api/ps", POST "/api/show": the installed and the
// running models and one model's details, from the inference manager's catalogue.
#include <chrono>
#include <nlohmann/json.hpp>

#include "api/ollama/api.h"
#include "api/ollama/convert.h"
#include "api/ollama/internal.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manifest/records.h"

namespace brindell::api::ollama {

namespace {

using base::OrderedJson;

base::Result<std::vector<runtime::ModelInfo>> InstalledModels(manager::InferenceManager* mgr) {
  if (mgr == nullptr) return base::Err("the inference manager is not available");
  runtime::ModelFilter filter;
  filter.Installed = true;
  return mgr->Lookup().ListModels(filter);
}

// Endpoints and network voices answer "running" from their first start, so
// that a request may use them at once, but nothing of theirs runs here and
// they have no port: ps lists the models with a server of this machine.
bool ServedHere(const runtime::ModelInfo& m) {
  return m.RuntimeInfo.RunStatus == runtime::kRunStatusRunning && m.RuntimeInfo.Port > 0;
}

std::vector<std::string> Capabilities(const std::string& type) {
  if (type == "multimodal" || type == "visual-language") return {"completion", "vision"};
  if (type == "embedding") return {"embedding"};
  return {"completion"};
}

}  // namespace

void API::Tags(net::ResponseWriter& w, net::Request&) {
  auto models = InstalledModels(inference_manager_.get());
  if (!models) return ollamaError(w, 500, models.error().message());
  OrderedJson list = OrderedJson::array();
  for (const runtime::ModelInfo& m : *models) {
    if (m.Status == runtime::kInstallStatusInstalled) list.push_back(modelSummaryFromRuntime(m));
  }
  OrderedJson body = OrderedJson::object();
  body["models"] = std::move(list);
  writeJSON(w, 200, body);
}

void API::PS(net::ResponseWriter& w, net::Request&) {
  auto models = InstalledModels(inference_manager_.get());
  if (!models) return ollamaError(w, 500, models.error().message());
  const std::string expires = base::Time::Now().Add(std::chrono::minutes(5)).FormatRFC3339Nano();
  OrderedJson list = OrderedJson::array();
  for (const runtime::ModelInfo& m : *models) {
    if (!ServedHere(m)) continue;
    OrderedJson entry = OrderedJson::object();
    entry["name"] = m.Name;
    entry["model"] = m.Name;
    entry["size"] = m.FileSize;
    entry["digest"] = modelDigest(m);
    entry["details"] = modelDetailsFromRuntime(m);
    entry["expires_at"] = expires;
    entry["size_vram"] = 0;
    entry["context_length"] = m.RuntimeInfo.ContextSize;
    list.push_back(std::move(entry));
  }
  OrderedJson body = OrderedJson::object();
  body["models"] = std::move(list);
  writeJSON(w, 200, body);
}

void API::Show(net::ResponseWriter& w, net::Request& r) {
  auto raw = readBody(w, r);
  if (!raw) return;
  auto req = decodeShowRequest(*raw);
  if (!req) return ollamaError(w, 400, "invalid request: " + req.error().message());
  auto info = inference_manager_ ? inference_manager_->GetModelInfo(req->Model)
                                 : base::Err("the inference manager is not available");
  if (!info || info->Status != runtime::kInstallStatusInstalled) {
    return ollamaError(w, 404, "model not found: " + req->Model);
  }
  // The record a lookup finds is the catalogue's, which does not say how a
  // model runs: its running instance does (the context it was started with).
  if (auto live = inference_manager_->GetModelRuntimeInfo(info->Name);
      live && live->RunStatus == runtime::kRunStatusRunning) {
    info->RuntimeInfo = std::move(*live);
  }
  OrderedJson body = OrderedJson::object();
  body["parameters"] = parametersText(*info);
  body["license"] = info->Manifest ? info->Manifest->license : std::string();
  body["modified_at"] = modelModifiedAt(*info);
  body["details"] = modelDetailsFromRuntime(*info);
  body["template"] = stringParam(info->Parameters, "template");
  body["capabilities"] = Capabilities(info->Type);
  body["model_info"] = modelInfoMap(*info);
  writeJSON(w, 200, body);
}

}  // namespace brindell::api::ollama
