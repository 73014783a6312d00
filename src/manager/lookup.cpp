// Model lookup by name or alias, and the choice of the engine that serves a model.
#include "manager/lookup.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/error/invalid_request.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manager/context.h"
#include "manifest/platform.h"
#include "manifest/records.h"

namespace brindell::manager {

// The model manifests by name and alias; the first manifest in the loader's
// order that carries a name keeps it.
struct ManifestIndex {
  // Names and aliases share this one map, and all keys of a model point to the same manifest
  // object.
  std::unordered_map<std::string, std::shared_ptr<const manifest::ModelManifest>> by_name;
};

// Drops the cached index so that a later lookup builds a new one. Callers still holding the old
// index keep it alive through their shared pointer.
void ModelLookup::InvalidateModelManifests() {
  std::lock_guard lock(manifest_index_mu_);
  manifest_index_.reset();
}

// Keeps a bare pointer to the context, which therefore has to outlive this object.
ModelLookup::ModelLookup(ManagerContext& ctx) : ctx_(&ctx), score_memo_(newScoreMemo()) {}

const manifest::Loader& ModelLookup::ManifestLoader() const { return ctx_->manifest_loader_; }

void ModelLookup::RefreshRuntimeModelCatalog(const base::Context& ctx, const runtime::Name& name) {
  ctx_->catalog_.refreshEntry(ctx, name, true);
}

// Returns the cached index or builds it. The manifests are read without holding the mutex, so a
// slow load does not block others that want the lock. Two threads may then build at the same time;
// each returns its own index and the later store stays cached.
std::shared_ptr<const ManifestIndex> ModelLookup::manifestIndex() {
  ManagerContext& ctx = *ctx_;
  {
    std::lock_guard lock(manifest_index_mu_);
    if (manifest_index_) return manifest_index_;
  }
  auto index = std::make_shared<ManifestIndex>();
  if (auto names = ctx.manifest_loader_.ListModels()) {
    for (const auto& id : *names) {
      auto m = ctx.manifest_loader_.LoadModelManifest(id);
      // A manifest that fails to load is left out, and the rest of the index is still built.
      if (!m) continue;
      auto shared = std::make_shared<const manifest::ModelManifest>(std::move(*m));
      // emplace does not overwrite, so the first owner of a key wins, whether by name or alias: if
      // an earlier manifest has the alias "y", a later manifest named "y" is not reachable under
      // that name.
      index->by_name.emplace(shared->name, shared);
      for (const auto& alias : shared->aliases) index->by_name.emplace(alias, shared);
    }
  }
  std::lock_guard lock(manifest_index_mu_);
  manifest_index_ = index;
  return index;
}

// Returns all runtime names with those the model's manifest resolves to for this platform and
// vendor moved to the front, plus how many those are. With sorted names {a, b, c} and resolved
// engines {c, a} the result is {a, c, b} and 2. Both groups keep the sorted order, not the
// manifest's. A blank name, an unknown model or a failed resolution gives the plain order and 0,
// meaning no preference.
std::pair<std::vector<runtime::Name>, std::size_t> ModelLookup::runtimeNamesForModelLookup(const std::string& name) {
  std::vector<runtime::Name> sorted = ctx_->SortedRuntimeNames();
  const std::string trimmed(base::TrimSpace(name));
  if (trimmed.empty()) return {sorted, 0};
  auto index = manifestIndex();
  auto it = index->by_name.find(trimmed);
  if (it == index->by_name.end()) return {sorted, 0};
  const auto platform = manifest::CurrentPlatform();
  auto engines = it->second->ResolveInferenceEngine(platform.os, platform.arch, ctx_->DetectVendor());
  if (!engines) return {sorted, 0};
  std::vector<runtime::Name> preferred;
  std::vector<runtime::Name> rest;
  for (const auto& n : sorted) {
    (std::find(engines->begin(), engines->end(), n) != engines->end() ? preferred : rest).push_back(n);
  }
  const std::size_t count = preferred.size();
  preferred.insert(preferred.end(), rest.begin(), rest.end());
  return {preferred, count};
}

namespace {

// A match that did not end the search in GetModelInfo and so waits for the ranking.
struct Candidate {
  std::shared_ptr<runtime::Runtime> rt;  // null: found only in the catalogue
  runtime::ModelInfo model;
};

// Gives 0 to 3. Being installed weighs more than being enabled, so an installed model on a
// disabled runtime (2) beats one not installed on an enabled runtime (1). A candidate without a
// runtime counts as enabled.
int PreferenceRank(const Candidate& c) {
  const bool installed = c.model.Status == runtime::kInstallStatusInstalled;
  const bool enabled = !c.rt || c.rt->IsEnabled();
  return (installed ? 2 : 0) + (enabled ? 1 : 0);
}

// Supplies the name that settles equal ranks, taken from the runtime if there is one, else from
// the catalogue entry. It may be empty, which sorts first.
std::string TieName(const Candidate& c) {
  if (c.rt) return c.rt->GetInfo().Name;
  if (!c.model.RuntimeInfo.InferenceEngine.empty()) return c.model.RuntimeInfo.InferenceEngine;
  return c.model.InferenceEngines.empty() ? std::string() : c.model.InferenceEngines.front();
}

bool Installed(const runtime::ModelInfo& m) { return m.Status == runtime::kInstallStatusInstalled; }

}  // namespace

// Searches in two passes and ranks what is left. The first pass goes through the known runtimes,
// preferred ones first, and the second through runtimes present only in the catalogue cache. An
// installed match on a preferred runtime, or in the second pass, is returned at once. All other
// matches become candidates, and the best rank wins.
base::Result<runtime::ModelInfo> ModelLookup::GetModelInfo(const std::string& name) {
  auto [order, preferred] = runtimeNamesForModelLookup(name);
  std::vector<Candidate> candidates;
  // Holds every known runtime, including those skipped below as disabled, so the second pass does
  // not bring a disabled runtime's cached models back in.
  std::set<runtime::Name, std::less<>> visited(order.begin(), order.end());
  for (std::size_t i = 0; i < order.size(); ++i) {
    auto rt = ctx_->GetRuntime(order[i]);
    if (!rt || !(*rt)->IsEnabled()) continue;
    // Only preferred runtimes are asked directly. When one knows the model, its answer replaces
    // the catalogue lookup; when it does not, the catalogue is still tried.
    if (i < preferred) {
      if (auto own = (*rt)->GetModelInfo(name)) {
        NormalizeModelName(*own);
        if (Installed(*own)) return *own;
        candidates.push_back({*rt, std::move(*own)});
        continue;
      }
    }
    ctx_->catalog_.ensureLoaded(base::Context(), order[i], *rt);
    auto found = ctx_->catalog_.findModel(order[i], name);
    if (!found) continue;
    // An installed match on a runtime that is not preferred does not end the search, as a later
    // runtime may still rank equal and win by name.
    if (i < preferred && Installed(*found)) return *found;
    candidates.push_back({*rt, std::move(*found)});
  }
  for (const auto& cached : ctx_->catalog_.cachedRuntimeNames()) {
    if (visited.contains(cached)) continue;
    auto found = ctx_->catalog_.findModel(cached, name);
    if (!found) continue;
    // Returns ahead of the ranking, even if the first pass has collected candidates.
    if (Installed(*found)) return *found;
    candidates.push_back({nullptr, std::move(*found)});
  }
  if (candidates.empty()) return base::Err(base::Error(fmt::format("can't find model [{}]", name), std::string(base::kRequestNotFoundCode)));
  std::size_t best = 0;
  int best_rank = PreferenceRank(candidates[0]);
  for (std::size_t i = 1; i < candidates.size(); ++i) {
    const int rank = PreferenceRank(candidates[i]);
    // The comparison is strict, so with equal rank and equal name the earlier candidate stays.
    // This makes the choice independent of search order wherever the names differ.
    if (rank > best_rank || (rank == best_rank && TieName(candidates[i]) < TieName(candidates[best]))) {
      best = i;
      best_rank = rank;
    }
  }
  return std::move(candidates[best].model);
}

namespace {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Returns a list instead of a bool, so a caller can test for the engine and return the narrowed
// list in one step. Empty when s is absent.
std::vector<std::string> Only(const std::vector<std::string>& list, std::string_view s) {
  std::vector<std::string> out;
  for (const auto& e : list) {
    if (e == s) out.push_back(e);
  }
  return out;
}

// Narrows the declared engines to the one favoured for the vendor, and falls back to the full list
// when that engine is not declared. For {comfyui, sd-cpp, zimage-ov}, "intel" gives {zimage-ov},
// "nvidia" and "amd" give {sd-cpp}, and other vendors keep all three. Case and surrounding spaces
// in the vendor do not matter.
std::vector<std::string> imageGenerationDeclaredForVendor(const std::vector<std::string>& declared,
                                                          std::string_view vendor_in) {
  if (declared.empty()) return {};
  const std::string vendor = base::ToLowerASCII(base::TrimSpace(vendor_in));
  if (vendor == "intel") {
    if (auto z = Only(declared, "zimage-ov"); !z.empty()) return z;
    if (auto s = Only(declared, "sd-cpp"); !s.empty()) return s;
    return declared;
  }
  if (vendor == "nvidia" || vendor == "amd") {
    if (auto s = Only(declared, "sd-cpp"); !s.empty()) return s;
  }
  return declared;
}

// An engine not named here serves nothing, so asking for a capability removes it from an image
// model's order.
bool EngineServes(std::string_view engine, std::string_view capability) {
  if (engine == "sd-cpp" || engine == "comfyui") return capability == "text-to-image" || capability == "image-to-image";
  if (engine == "zimage-ov") return capability == "text-to-image";
  return false;
}

}  // namespace

namespace {

// Decides which engines to try and in what order. Text and multimodal models use llama.cpp alone
// if they declare it, and the capability plays no part. Image models are narrowed by vendor,
// ordered, then filtered by capability: {comfyui, zimage-ov, sd-cpp} with no known vendor becomes
// {sd-cpp, zimage-ov, comfyui}, and "image-to-image" leaves {sd-cpp, comfyui}. The result may be
// empty, which callers report as an error.
std::vector<std::string> inferenceEngineResolutionOrderForCapabilityForVendor(
    const std::string& capability, const std::string& vendor, const runtime::ModelInfo& model) {
  const auto& declared = model.InferenceEngines;
  if (model.Type == "text-generation" || model.Type == "multimodal") {
    if (Contains(declared, "llama.cpp")) return {"llama.cpp"};
    return declared;
  }
  if (model.Type != "image-generation") return declared;
  const auto narrowed = imageGenerationDeclaredForVendor(declared, vendor);
  std::vector<std::string> order;
  // Skipping engines already in the list lets the loop below append all of narrowed without
  // repeating the two put in front.
  auto add = [&](const std::string& e) {
    if (!Contains(order, e)) order.push_back(e);
  };
  if (Contains(narrowed, "sd-cpp")) add("sd-cpp");
  if (Contains(narrowed, "zimage-ov")) add("zimage-ov");
  for (const auto& e : narrowed) add(e);
  if (capability.empty()) return order;
  std::vector<std::string> serving;
  for (const auto& e : order) {
    if (EngineServes(e, capability)) serving.push_back(e);
  }
  return serving;
}

}  // namespace

std::vector<std::string> ModelLookup::inferenceEngineResolutionOrderForCapability(const std::string& capability,
                                                                                  const runtime::ModelInfo& model) {
  return inferenceEngineResolutionOrderForCapabilityForVendor(capability, ctx_->DetectVendor(), model);
}

// Walks the resolution order without a capability filter and takes the first engine whose runtime
// exists and is enabled. Whether that engine is installed is not checked; the caller reads that
// separately.
base::Result<std::string> ModelLookup::pickFirstEnabledInferenceEngine(const runtime::ModelInfo& model) {
  if (model.InferenceEngines.empty()) return base::Err("model has no inference engines specified");
  const std::string vendor = ctx_->DetectVendor();
  for (const auto& engine : inferenceEngineResolutionOrderForCapabilityForVendor("", vendor, model)) {
    if (!Contains(model.InferenceEngines, engine)) continue;
    auto rt = ctx_->GetRuntime(engine);
    if (!rt) {
      if (ctx_->log_) ctx_->log_->Debug("pickFirstEnabledInferenceEngine: 运行时不存在", {{"engine", engine}});
      continue;
    }
    if ((*rt)->IsEnabled()) return engine;
    if (ctx_->log_) ctx_->log_->Debug("pickFirstEnabledInferenceEngine: 运行时未启用", {{"engine", engine}, {"vendor", vendor}});
  }
  return base::Err("no enabled inference engine available for model {} (engines=[{}], vendor={})", model.Name,
                   base::Join(model.InferenceEngines, " "), vendor);
}

namespace {

// Lists every enabled engine that fits, installed or not, with the install state as a flag. An
// empty list becomes an error, worded by whether a capability was asked for.
base::Result<std::vector<EngineInfo>> imageGenerationEngineInfos(ModelLookup& lookup, ManagerContext& ctx,
                                                                 const std::string& capability,
                                                                 const runtime::ModelInfo& model) {
  std::vector<EngineInfo> out;
  for (const auto& engine : lookup.inferenceEngineResolutionOrderForCapability(capability, model)) {
    if (!Contains(model.InferenceEngines, engine)) continue;
    auto rt = ctx.GetRuntime(engine);
    if (!rt || !(*rt)->IsEnabled()) continue;
    out.push_back({engine, (*rt)->GetInfo().InstallStatus == runtime::kInstallStatusInstalled});
  }
  if (!out.empty()) return out;
  if (!capability.empty()) {
    return base::Err("no enabled inference engine supports {} for model {}", capability, model.Name);
  }
  return base::Err("no enabled inference engine available for model {}", model.Name);
}

}  // namespace

// The empty capability turns off both the support check and the engine filter.
base::Result<std::vector<EngineInfo>> ModelLookup::GetModelSupportedEngines(const std::string& name) {
  return GetModelSupportedEnginesForCapability(name, "");
}

// Finds the model, checks the capability, then answers by type: an image model gets all its
// enabled engines, any other type just the first enabled one. If no engine can be picked, the
// declared engines are reported instead.
base::Result<std::vector<EngineInfo>> ModelLookup::GetModelSupportedEnginesForCapability(
    const std::string& name, const std::string& capability) {
  auto model = GetModelInfo(name);
  if (!model) return tl::unexpected(model.error());
  if (model->InferenceEngines.empty()) return base::Err("model [{}] has no supported engines", name);
  if (!capability.empty()) {
    // A model that lists no capabilities is taken to do text-to-image if it is an image model, and
    // nothing else. So "image-to-image" is refused for it, as is any named capability for a text
    // model without a list.
    const bool supported = model->Capabilities.empty()
                               ? model->Type == "image-generation" && capability == "text-to-image"
                               : Contains(model->Capabilities, capability);
    if (!supported) return base::Err("model {} does not support {}", name, capability);
  }
  if (model->Type == "image-generation") return imageGenerationEngineInfos(*this, *ctx_, capability, *model);
  auto engine = pickFirstEnabledInferenceEngine(*model);
  if (engine) {
    auto rt = ctx_->GetRuntime(*engine);
    if (!rt) return base::Err("inference engine not found: {}", *engine);
    const std::string status = (*rt)->GetInfo().InstallStatus;
    if (ctx_->log_) {
      ctx_->log_->Info("GetModelSupportedEngines 查询结果",
                 {{"model", name}, {"engine", *engine}, {"install_status", status}});
    }
    return std::vector<EngineInfo>{{*engine, status == runtime::kInstallStatusInstalled}};
  }
  if (ctx_->log_) {
    ctx_->log_->Warn("GetModelSupportedEngines: pickFirstEnabledInferenceEngine 失败，回退返回所有声明引擎的安装状态",
               {{"model", name},
                {"error", engine.error().message()},
                {"declared_engines", base::Join(model->InferenceEngines, ",")}});
  }
  // Here a disabled runtime is listed too, since only its existence is tested. The caller thus
  // still learns the install state when nothing is enabled.
  std::vector<EngineInfo> out;
  for (const auto& e : model->InferenceEngines) {
    auto rt = ctx_->GetRuntime(e);
    if (!rt) continue;
    out.push_back({e, (*rt)->GetInfo().InstallStatus == runtime::kInstallStatusInstalled});
  }
  // None of the declared engines has a runtime, so the error from the failed pick is the one
  // returned.
  if (out.empty()) return tl::unexpected(engine.error());
  return out;
}

}  // namespace brindell::manager
