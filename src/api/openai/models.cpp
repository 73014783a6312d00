// The model listing routes and the accepted-but-unserved text completion route.
#include "api/openai/api.h"
#include "api/openai/shared/errors.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "manager/manager.h"
#include "service/modelstats/service.h"
#include "service/modelstats/summary.h"

#include <nlohmann/json.hpp>

namespace brindell::api::openai {

// The keys go into an ordered object, so clients get them in the order written here. nlohmann
// finds this function by argument lookup, which lets ListModels push a Model straight into an
// array.
void to_json(base::OrderedJson& j, const Model& v) {
  j = base::OrderedJson::object();
  j["id"] = v.ID;
  j["object"] = v.Object;
  j["created"] = v.Created;
  j["owned_by"] = v.OwnedBy;
  j["status"] = v.Status;
}

// Blank or unreadable text gives 0, so one bad record does not fail the whole listing.
// "1970-01-01T00:01:00Z" gives 60.
std::int64_t openAIModelCreatedAt(const runtime::ModelInfo& info) {
  std::string_view text = base::TrimSpace(info.CreatedAt);
  if (text.empty()) return 0;
  // The shared parser takes RFC 3339 with and without fractional seconds.
  auto t = base::ParseRFC3339(text);
  return t ? t->Unix() : 0;
}

// Object and OwnedBy are not set here and keep the defaults of Model.
Model modelObject(const runtime::ModelInfo& info) {
  Model m;
  m.ID = info.Name;
  m.Created = openAIModelCreatedAt(info);
  m.Status = info.RuntimeInfo.RunStatus;
  return m;
}

namespace {

void WriteJSONBytes(net::ResponseWriter& w, int status, const base::OrderedJson& j) {
  net::WriteBody(w, status, "application/json; charset=utf-8", base::EncodeJSON(j, {.escape_html = false}));
}

// A missing manager becomes an error like a failed listing, so both callers need one check and
// answer 500 either way.
base::Result<std::vector<runtime::ModelInfo>> Catalogue(manager::InferenceManager* mgr) {
  if (mgr == nullptr) return base::Err("inference manager is not available");
  return mgr->ListModels(runtime::ModelFilter{});
}

}  // namespace

void OpenAICompatibleAPI::ListModels(net::ResponseWriter& w, net::Request&) {
  auto models = Catalogue(inference_manager_.get());
  if (!models) {
    WriteError(w, 500, models.error().message(), kServerError, "internal_error");
    return;
  }
  base::OrderedJson data = base::OrderedJson::array();
  for (const auto& m : *models) {
    // This Status is the install state, while the status the client sees is RunStatus, from
    // modelObject: an installed model that is not running is still listed.
    if (m.Status == "installed") data.push_back(modelObject(m));
  }
  base::OrderedJson out = base::OrderedJson::object();
  out["object"] = "list";
  out["data"] = std::move(data);
  WriteJSONBytes(w, 200, out);
}

// A missing manager, a failed lookup and a model that is not installed all end in the same 404, so
// a model ListModels leaves out for its Status cannot be fetched here either.
void OpenAICompatibleAPI::GetModel(net::ResponseWriter& w, net::Request& r) {
  const std::string id(base::TrimSpace(r.Param("id")));
  if (inference_manager_) {
    auto info = inference_manager_->GetModelInfo(id);
    if (info && info->Status == "installed") {
      WriteJSONBytes(w, 200, base::OrderedJson(modelObject(*info)));
      return;
    }
  }
  WriteError(w, 404, "Model '" + id + "' not found", kInvalidRequestError, "model_not_found");
}

void OpenAICompatibleAPI::ListModelsLegacy(net::ResponseWriter& w, net::Request&) {
  auto models = Catalogue(inference_manager_.get());
  if (!models) {
    WriteError(w, 500, models.error().message(), kServerError, "internal_error");
    return;
  }
  base::OrderedJson out = base::OrderedJson::array();
  // Unlike ListModels, this keeps models of any Status and writes the full records into a bare
  // array.
  for (const auto& m : *models) out.push_back(m);
  WriteJSONBytes(w, 200, out);
}

void OpenAICompatibleAPI::CreateCompletion(net::ResponseWriter& w, net::Request& r) {
  // The body is not used, but it is read before answering: an answer sent
  // while the request is still arriving, or cut short, would leave the
  // connection in an unknown state.
  if (!readRequestBody(w, r)) return;
  w.WriteHeader(200);
}

void OpenAICompatibleAPI::GetModelStatsSummary(net::ResponseWriter& w, net::Request& r) {
  // The cast gives null both when stats_ is empty and when it holds another implementation, and
  // either way the empty summary below is the answer.
  if (auto store = std::dynamic_pointer_cast<service::modelstats::Service>(stats_)) {
    store->GetSummaryHTTP(w, r);
    return;
  }
  // Without a statistics store: an empty summary.
  net::WriteBody(w, 200, "application/json; charset=utf-8",
                 base::EncodeJSON(service::modelstats::ToJSON(service::modelstats::Summary{})));
}

}  // namespace brindell::api::openai
