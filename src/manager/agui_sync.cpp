// Keeps the entries of the agent model list that mirror the manager's
// installed chat models. Every entry points at this program's own API, which
// serves local models and forwards remote ones, never at an engine directly.
#include "manager/agui_sync.h"

#include <algorithm>

#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manager/contract/categories.h"
#include "manifest/records.h"

namespace brindell::manager {

namespace agui = agent::models;

namespace {

// Catalogue entries may name their engines in any letter case, with blanks.
bool IsRemoteEngine(std::string_view e) {
  // Both steps come before the lookup, so " OpenAI-Compatible " is compared as
  // "openai-compatible".
  return runtime::IsOpenAIProxyRuntime(base::ToLowerASCII(base::TrimSpace(e)));
}

// One sign of a proxy engine is enough: the running engine, compared exactly as recorded, or an
// entry in the model's engine list. A model that runs locally but also lists a proxy engine
// therefore counts as remote, while a model with no running engine and an empty list counts as
// local.
bool IsRemoteModel(const runtime::ModelInfo& m) {
  const std::string& running = m.RuntimeInfo.InferenceEngine;
  if (runtime::IsOpenAIProxyRuntime(running)) return true;
  return std::any_of(m.InferenceEngines.begin(), m.InferenceEngines.end(), IsRemoteEngine);
}

// A text unchanged; any other value in its printed form; absent or null as "".
std::string ParamText(const base::Json& table, std::string_view key) {
  if (!table.is_object()) return "";
  auto it = table.find(key);
  if (it == table.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  // The number 8 comes back as "8", so a numeric "model_id" counts as present. The same goes for
  // false, which prints as "false" and isn't blank.
  return it->dump();
}

// Wider than aguiModelTypeQualifies: "visual-language" takes images but isn't a type the agent
// list admits.
bool IsImageType(const std::string& type) { return type == "multimodal" || type == "visual-language"; }

}  // namespace

bool aguiModelTypeQualifies(const runtime::ModelInfo& m) {
  return m.Type == "text-generation" || m.Type == "multimodal";
}

// Decides in steps: the type must take images, then an engine other than llama.cpp settles the
// matter, and what remains is llama.cpp or an unknown engine, which needs a projector file named
// somewhere in the record.
bool runtimeModelSupportsImageInput(const runtime::ModelInfo& m) {
  if (!IsImageType(m.Type)) return false;
  const std::string& running = m.RuntimeInfo.InferenceEngine;
  if (!running.empty() && running != runtime::kNameLlamaCpp) return true;
  // Reached when nothing is running or llama.cpp is. The emptiness test matters because none_of is
  // true for an empty list, which would grant image input to a model that names no engine at all.
  if (!m.InferenceEngines.empty() &&
      std::none_of(m.InferenceEngines.begin(), m.InferenceEngines.end(), [](const std::string& e) {
        return base::ToLowerASCII(base::TrimSpace(e)) == runtime::kNameLlamaCpp;
      })) {
    return true;
  }
  // Three places can name the projector: the model's parameters, the options of the running
  // instance and the path recorded at import. A blank value counts as none.
  return !base::TrimSpace(ParamText(m.Parameters, "mmproj")).empty() ||
         !base::TrimSpace(ParamText(m.RuntimeInfo.Options, "mmproj")).empty() ||
         !base::TrimSpace(m.SourceMMProjPath).empty();
}

void SetRuntimeModelImageInputCapability(runtime::ModelInfo* m) {
  if (m == nullptr) return;
  // A keyed write into a JSON array or scalar throws, so whatever isn't an object is first
  // replaced by an empty one, and its old value is dropped.
  if (!m->Parameters.is_object()) m->Parameters = base::Json::object();
  m->Parameters["supports_image_input"] = runtimeModelSupportsImageInput(*m);
}

std::optional<agui::ModelInfo> aguiModelInfoFromRuntimeModel(const std::string& base_url,
                                                            const runtime::ModelInfo& m) {
  agui::ModelInfo out;
  out.Name = m.Name;
  out.BaseURL = base_url;
  out.AgentToolTier = resolveAgentToolTier(m);
  // Remote entries return from inside this branch, so the llama.cpp variant and the cache flags
  // keep their defaults for them.
  if (IsRemoteModel(m)) {
    // The API forwards to the endpoint these name; the entry only needs to
    // know that the model can be reached.
    const base::Json params = m.Manifest ? m.Manifest->parameters : base::Json();
    // Read from the manifest, not from m.Parameters. A record without a manifest gives null
    // parameters, both texts come out as "", and the model isn't mirrored.
    if (base::TrimSpace(ParamText(params, "base_url")).empty() || base::TrimSpace(ParamText(params, "model_id")).empty()) {
      return std::nullopt;
    }
    // Agents ask this program's API for the model by its local name, so the manifest's "model_id"
    // isn't copied into the entry.
    out.ModelID = m.Name;
    out.Provider = std::string(agui::kProviderOpenAICompatible);
    // The type alone decides here; the projector rule applies to local models.
    out.SupportsImageInput = IsImageType(m.Type);
    return out;
  }
  out.Provider = std::string(agui::kProviderBrindell);
  out.SupportsImageInput = runtimeModelSupportsImageInput(m);
  out.LlamaCppVariant = m.RuntimeInfo.LlamaCppVariant;
  out.SupportsVIZarizoCacheSubfolder = m.RuntimeInfo.SupportsVIZarizoCacheSubfolder;
  out.SupportsVIZarizoCachePrefixBoundary = m.RuntimeInfo.SupportsVIZarizoCachePrefixBoundary;
  out.SupportsVIZarizoCachePromptPreflight = m.RuntimeInfo.SupportsVIZarizoCachePromptPreflight;
  return out;
}

std::string normalizeAGUIEndpoint(const std::string& endpoint) {
  std::string url(base::TrimSpace(endpoint));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Has to come before the suffix is added: "///" is reduced to "", and returning that lets the
  // caller fall back to the configured port instead of using a bare "/v1".
  if (url.empty()) return url;
  if (base::HasSuffix(base::ToLowerASCII(url), "/v1")) return url;
  return url + "/v1";
}

namespace {

// A missing configuration and a port of 0 both lead to 8080. The host is the loopback address
// whatever the configuration says.
std::string localAGUIBaseURL(const config::Config* cfg) {
  std::int64_t port = 0;
  if (cfg) port = cfg->API.Port;
  if (port == 0) port = 8080;
  return fmt::format("http://127.0.0.1:{}/v1", port);
}

}  // namespace

namespace {

// The entries of the installed chat models; nullopt when listing failed (logged under label).
std::optional<std::vector<agui::ModelInfo>> CollectEntries(ModelLookup& lookup, ManagerContext& ctx,
                                                           const std::string& base_url, std::string_view label) {
  runtime::ModelFilter filter;
  filter.Installed = true;
  auto models = lookup.ListModels(filter);
  if (!models) {
    if (ctx.log_) ctx.log_->Warn(fmt::format("{}: ListModels failed", label), {{"error", models.error().message()}});
    return std::nullopt;
  }
  // An empty vector means that the listing worked and nothing qualified. Callers must keep that
  // apart from nullopt, after which they leave the agent list alone.
  std::vector<agui::ModelInfo> out;
  for (const auto& m : *models) {
    // The install status is compared again although the filter asks for installed models, so a
    // record in another state that still gets through is dropped.
    if (!aguiModelTypeQualifies(m) || m.Status != runtime::kInstallStatusInstalled) continue;
    if (auto entry = aguiModelInfoFromRuntimeModel(base_url, m)) out.push_back(std::move(*entry));
  }
  return out;
}

// Passes an empty set on as well, so a sync that finds no chat models clears the synced entries. A
// failed listing returns before the list is touched.
void syncAGUILocalModelsWithBaseURL(ModelLookup& lookup, ManagerContext& ctx, const std::string& base_url) {
  auto entries = CollectEntries(lookup, ctx, base_url, "SyncAGUILocalModels");
  if (!entries) return;
  const auto& list = ctx.options_.agent_models;
  if (!list) return;
  if (auto st = list->ReplaceBrindellSyncedModels(*entries); !st && ctx.log_) {
    ctx.log_->Warn("SyncAGUILocalModels: ReplaceBrindellSyncedModels failed", {{"error", st.error().message()}});
  }
}

}  // namespace

// Keeps plain pointers to both arguments, so they must outlive this object.
AgentModelList::AgentModelList(ManagerContext& ctx, ModelLookup& lookup) : ctx_(&ctx), lookup_(&lookup) {}

void AgentModelList::SyncAGUILocalModels() {
  syncAGUILocalModelsWithBaseURL(*lookup_, *ctx_, localAGUIBaseURL(ctx_->GetConfig().get()));
}

void AgentModelList::SyncAGUILocalModelsWithEndpoint(const std::string& endpoint) {
  const std::string base_url = normalizeAGUIEndpoint(endpoint);
  if (base_url.empty()) {
    SyncAGUILocalModels();
    return;
  }
  syncAGUILocalModelsWithBaseURL(*lookup_, *ctx_, base_url);
}

void AgentModelList::RefreshAGUILocalModels(const base::Context& ctx) {
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    // The refresh has to precede the sync, which reads its models through the lookup.
    if (rt->IsEnabled()) ctx_->catalog_.refreshEntry(ctx, name, true);
  }
  SyncAGUILocalModels();
}

void AgentModelList::RefreshAGUILocalModelsOnMiss(const base::Context& ctx) {
  for (const auto& [name, rt] : ctx_->RuntimePairs()) {
    if (rt->IsEnabled()) ctx_->catalog_.refreshEntry(ctx, name, true);
  }
  auto entries =
      CollectEntries(*lookup_, *ctx_, localAGUIBaseURL(ctx_->GetConfig().get()), "RefreshAGUILocalModelsOnMiss");
  if (!entries) return;
  const auto& list = ctx_->options_.agent_models;
  if (!list) return;
  // Counted before anything is replaced. With 3 synced entries, an empty snapshot is discarded and
  // the 3 stay; with 0 there is nothing to protect and the replacement goes ahead. A snapshot with
  // one model still replaces all 3, since the guard looks for emptiness, not shrinkage.
  const std::size_t managed = list->SyncedModelCount();
  // A refresh that finds nothing (a catalogue still loading, a runtime
  // briefly failing) must not take every model away from the agents.
  if (entries->empty() && managed > 0) {
    if (ctx_->log_) {
      ctx_->log_->Warn("RefreshAGUILocalModelsOnMiss: skip replacing AGUI local models with empty snapshot",
                 {{"existing_managed_models", static_cast<std::int64_t>(managed)}});
    }
    return;
  }
  if (auto st = list->ReplaceBrindellSyncedModels(*entries); !st && ctx_->log_) {
    ctx_->log_->Warn("RefreshAGUILocalModelsOnMiss: ReplaceBrindellSyncedModels failed", {{"error", st.error().message()}});
  }
}

void AgentModelList::SyncSingleAGUILocalModel(const runtime::ModelInfo& model) {
  if (!aguiModelTypeQualifies(model)) return;
  auto entry = aguiModelInfoFromRuntimeModel(localAGUIBaseURL(ctx_->GetConfig().get()), model);
  // A remote model without its endpoint parameters yields no entry, and the list stays as it was.
  if (!entry) return;
  if (!ctx_->options_.agent_models) return;
  if (auto st = ctx_->options_.agent_models->AddOrReplaceBrindellModel(*entry); !st && ctx_->log_) {
    ctx_->log_->Warn("SyncSingleAGUILocalModel: AddOrReplaceBrindellModel failed",
               {{"model", model.Name}, {"error", st.error().message()}});
  }
}

void AgentModelList::RemoveSingleAGUILocalModel(const std::string& name) {
  if (ctx_->options_.agent_models) ctx_->options_.agent_models->DeleteBrindellModelByName(name);
}

}  // namespace brindell::manager
