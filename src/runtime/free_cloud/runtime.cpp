#include "runtime/free_cloud/runtime.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

#include "base/text/json.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "manifest/records.h"
#include "net/client/client.h"
#include "platform/keyring.h"
#include "runtime/catalog_fields.h"
#include "runtime/openai_compatible/runtime.h"
#include "runtime/server/start_error.h"

namespace brindell::runtime::free_cloud {

using openai_compatible::CheckEndpointTransport;
using openai_compatible::kEndpointKeyringService;
using openai_compatible::FillBuiltinRuntimeInfo;
using openai_compatible::sanitizedOpenAICompatibleParameters;
using openai_compatible::validateOpenAICompatibleModelInfo;
namespace {

constexpr std::string_view kEngine = kNameBrindellFree;
constexpr auto kClientTimeout = std::chrono::seconds(30);
// The service answers with a short list; anything far larger is not its answer.
constexpr std::size_t kMaxModelListBytes = 8u << 20;

std::string CleanBaseURL(std::string_view url) {
  std::string s = base::TrimmedCopy(url);
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::shared_ptr<net::Client> NewModelListClient() {
  net::ClientOptions options;
  options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kClientTimeout);
  return std::make_shared<net::Client>(options);
}

// The ids of the "data" list of an OpenAI model-list answer, in order.
base::Result<std::vector<std::string>> DecodeModelList(const std::string& body) {
  auto parsed = base::ParseJSON(body);
  if (!parsed || !parsed->is_object()) return base::Err("decode model list: not a JSON object");
  const base::Json& doc = *parsed;
  std::vector<std::string> ids;
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return ids;
  if (!data->is_array()) return base::Err("decode model list: \"data\" is not a list");
  for (const auto& entry : *data) {
    if (!entry.is_object()) return base::Err("decode model list: an entry is not an object");
    auto id = entry.find("id");
    if (id == entry.end() || id->is_null()) {
      ids.emplace_back();
      continue;
    }
    if (!id->is_string()) return base::Err("decode model list: an \"id\" is not text");
    ids.push_back(id->get<std::string>());
  }
  return ids;
}

bool NameLess(const ModelInfo& a, const ModelInfo& b) { return a.Name < b.Name; }

}  // namespace

BrindellFreeRuntime::BrindellFreeRuntime(BaseRuntimeArgs args, BrindellFreeSettings settings,
                                         std::shared_ptr<net::Client> client)
    : BaseRuntime(std::move(args)),
      base_url_(std::move(settings.base_url)),
      api_key_(std::move(settings.api_key)),
      client_(client ? std::move(client) : NewModelListClient()) {}

BrindellFreeRuntime::~BrindellFreeRuntime() = default;

bool BrindellFreeRuntime::IsEnabled() { return false; }

base::Status BrindellFreeRuntime::Start(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  SetInstallStatus(kInstallStatusInstalled);
  if (auto st = BaseRuntime::StartModel(ctx, ModelInfo{}, 0, base::Json()); !st) return st;
  if (auto st = refreshRemoteModels(ctx); !st) {
    logr().Warn("brindell_free model sync failed", {{"error", st.error().message()}});
  }
  return base::Ok();
}

base::Status BrindellFreeRuntime::Stop(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  SetStatus(kRunStatusStopped);
  return base::Ok();
}

base::Status BrindellFreeRuntime::StartModel(const base::Context& ctx, const ModelInfo& model, int, const base::Json&) {
  if (ctx.Done()) return tl::unexpected(ErrStartModelContext(ctx.Err().error()));
  if (auto st = validateOpenAICompatibleModelInfo(model); !st) return st;
  SetInstallStatus(kInstallStatusInstalled);
  return BaseRuntime::StartModel(ctx, model, 0, base::Json());
}

base::Status BrindellFreeRuntime::StopModel(const base::Context& ctx, const std::string&) {
  if (auto st = ctx.Err(); !st) return st;
  SetStatus(kRunStatusRunning);
  return BaseRuntime::CheckHealth();
}

base::Status BrindellFreeRuntime::CheckHealth() {
  SetStatus(kRunStatusRunning);
  SetInstallStatus(kInstallStatusInstalled);
  return BaseRuntime::CheckHealth();
}

void BrindellFreeRuntime::CheckInstallationStatus() { SetInstallStatus(kInstallStatusInstalled); }

RuntimeInfo BrindellFreeRuntime::GetInfo() {
  RuntimeInfo info = BaseRuntime::GetInfo();
  FillBuiltinRuntimeInfo(info);
  return info;
}

base::Status BrindellFreeRuntime::refreshRemoteModels(const base::Context& ctx) {
  const std::string base_url = CleanBaseURL(base_url_);
  if (base_url.empty()) return base::Err("brindell_free base_url is empty");
  const std::string key = base::TrimmedCopy(api_key_);
  if (auto st = CheckEndpointTransport("brindell_free", base_url, !key.empty()); !st) return st;

  net::ClientRequest req;
  req.method = "GET";
  req.url = base_url + "/v1/models";
  if (!key.empty()) req.header.Set("Authorization", "Bearer " + key);
  auto resp = client_->Do(ctx, req, kMaxModelListBytes);
  if (!resp) return tl::unexpected(resp.error());
  if (resp->status < 200 || resp->status > 299) return base::Err("GET /v1/models returned HTTP {}", resp->status);
  auto ids = DecodeModelList(resp->body);
  if (!ids) return tl::unexpected(ids.error());

  const RunTimes times = runTimes();
  std::vector<ModelInfo> models;
  for (const auto& raw : *ids) {
    std::string id = base::TrimmedCopy(raw);
    if (id.empty()) continue;
    models.push_back(buildModelInfo(id, base_url, key, times));
  }
  std::sort(models.begin(), models.end(), NameLess);
  {
    std::unique_lock lock(mu_);
    models_ = std::move(models);
  }
  // The list lives here, not in the models folder: a notice is enough, no rescan.
  invalidateModelCatalog();
  return base::Ok();
}

ModelInfo BrindellFreeRuntime::buildModelInfo(const std::string& id, const std::string& base_url,
                                              const std::string& key, const RunTimes& times) const {
  const auto platform = manifest::CurrentPlatform();
  auto m = std::make_shared<manifest::ModelManifest>();
  m->name = std::string(kBrindellFreeModelPrefix) + id;
  m->version = "remote";
  m->type = "text-generation";
  m->source_type = "cloud";
  m->display_name = manifest::LocalizedText{{"zh", id}, {"en", id}};
  m->description = manifest::LocalizedText{{"zh", "Brindell 免费云端模型"}, {"en", "Brindell free cloud model"}};
  m->tags = {"cloud", std::string(kEngine)};
  m->scenarios = {"chat", "writing", "coding"};
  m->author = "Brindell Free";
  m->created_at = base::Time::Now().FormatRFC3339();
  manifest::ModelXPU xpu;
  xpu.vendor = std::string(kVendorAll);
  xpu.type = "cloud";
  xpu.inference_engines = {std::string(kEngine)};
  xpu.downloads = std::map<std::string, std::vector<manifest::DownloadSource>>{};
  manifest::ModelArchitecture arch;
  arch.arch = platform.arch;
  arch.os = platform.os;
  arch.format = "openai-compatible";
  arch.inference_engines = {std::string(kEngine)};
  arch.xpus = std::vector<manifest::ModelXPU>{xpu};
  m->architectures = std::vector<manifest::ModelArchitecture>{arch};
  m->parameters = base::Json::object();
  m->parameters["provider"] = std::string(kEngine);
  m->parameters["base_url"] = base_url;
  m->parameters["model_id"] = id;
  m->parameters["api_key"] = key;
  m->parameters["api_key_configured"] = !key.empty();

  ModelInfo r;
  r.Name = m->name;
  r.Version = "remote";
  r.InferenceEngines = {std::string(kEngine)};
  r.Type = m->type;
  r.SourceType = "cloud";
  r.Origin = "remote";
  r.ImportMode = "external_ref";
  r.DisplayName = m->display_name;
  r.Description = m->description;
  r.Status = kInstallStatusInstalled;
  r.Arch = platform.arch;
  r.OS = platform.os;
  r.Vendor = "cloud";
  r.Parameters = m->parameters;
  r.Author = m->author;
  r.RuntimeInfo.Name = r.Name;
  r.RuntimeInfo.InferenceEngine = std::string(kEngine);
  r.RuntimeInfo.RunStatus = kRunStatusRunning;
  r.RuntimeInfo.InstallStatus = kInstallStatusInstalled;
  r.RuntimeInfo.StartTime = times.start;
  r.RuntimeInfo.LastHealthCheck = times.last_health_check;
  r.Manifest = m;
  ApplyManifestCatalogFieldsForVendor(&r, m.get(), Deps().detect_vendor());
  return r;
}

ModelInfo BrindellFreeRuntime::normalize(const ModelInfo& m, const RunTimes& times) const {
  ModelInfo out = m;
  const base::Time now = base::Time::Now();
  out.Status = kInstallStatusInstalled;
  if (out.Origin.empty()) out.Origin = "remote";
  if (out.ImportMode.empty()) out.ImportMode = "external_ref";
  out.InferenceEngines = {std::string(kEngine)};
  ModelRuntimeInfo ri;
  ri.Name = out.Name;
  ri.InferenceEngine = std::string(kEngine);
  ri.RunStatus = kRunStatusRunning;
  ri.InstallStatus = kInstallStatusInstalled;
  ri.StartTime = times.start.IsZero() ? now : times.start;
  ri.LastHealthCheck = times.last_health_check.IsZero() ? now : times.last_health_check;
  out.RuntimeInfo = std::move(ri);
  out.Parameters = sanitizedOpenAICompatibleParameters(out.Manifest ? out.Manifest->parameters : out.Parameters,
                                                       Deps().openrouter_settings);
  return out;
}

base::Result<std::vector<ModelInfo>> BrindellFreeRuntime::ListModels(const base::Context&, const ModelFilter& filter) {
  std::vector<ModelInfo> models;
  {
    std::shared_lock lock(mu_);
    models = models_;
  }
  const RunTimes times = runTimes();
  const std::string engine = filter.InferenceEngineName();
  const std::string author = base::TrimmedCopy(filter.Author);
  std::vector<ModelInfo> out;
  for (const auto& m : models) {
    if (!filter.Type.empty() && filter.Type != m.Type) continue;
    if (!engine.empty() && !base::EqualFold(engine, kEngine)) continue;
    if (filter.Installed && m.Status != kInstallStatusInstalled) continue;
    if (!author.empty() && !base::EqualFold(author, base::TrimSpace(m.Author))) continue;
    out.push_back(normalize(m, times));
  }
  std::sort(out.begin(), out.end(), NameLess);
  return out;
}

base::Result<ModelInfo> BrindellFreeRuntime::GetModelInfo(const std::string& name) {
  std::optional<ModelInfo> found;
  {
    std::shared_lock lock(mu_);
    for (const auto& m : models_) {
      if (m.Name == name) {
        found = m;
        break;
      }
    }
  }
  if (!found) return base::Err("Model Not Exists");
  return normalize(*found, runTimes());
}

BrindellFreeSettings BrindellFreeSettingsFromKeyring(platform::Keyring* keyring, std::string base_url) {
  BrindellFreeSettings s;
  s.base_url = std::move(base_url);
  if (keyring != nullptr) {
    if (auto key = keyring->Get(kEndpointKeyringService, kBrindellFreeKeyringAccount)) s.api_key = *key;
  }
  return s;
}

RuntimeBuilder BrindellFreeRuntimeBuilder(BrindellFreeSettings settings) {
  return [settings = std::move(settings)](BaseRuntimeArgs args) -> std::unique_ptr<BaseRuntime> {
    return std::make_unique<BrindellFreeRuntime>(std::move(args), settings);
  };
}

}  // namespace brindell::runtime::free_cloud
