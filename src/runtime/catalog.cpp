// A runtime's model catalogue: the installed map the scan fills, the imported
// map the inference manager hands over, one model's record, the filtered
// list, and the notice that tells the inference manager its cache is stale.
#include <algorithm>

#include "base/text/text.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "runtime/base_runtime.h"
#include "runtime/catalog_fields.h"
#include "runtime/model_files.h"
#include "runtime/options/reasoning.h"

namespace brindell::runtime {

namespace {

// Combines the parameters of the model with those of the matched entry, the entry winning key by
// key: {"a":1,"b":2} with {"b":3} gives {"a":1,"b":3}. Only top-level keys are merged, so a nested
// object is replaced whole. A null xpu, or one without parameters, leaves those of the model.
base::Json MergedModelParameters(const manifest::ModelManifest& m, const manifest::ModelXPU* xpu) {
  base::Json merged;
  bool xpu_has = xpu != nullptr && xpu->parameters.is_object() && !xpu->parameters.empty();
  if (!xpu_has) {
    merged = m.parameters;
  } else if (!m.parameters.is_object() || m.parameters.empty()) {
    merged = xpu->parameters;
  } else {
    // Both sides are known to be non-empty objects here, which setting values by key relies on.
    merged = m.parameters;
    for (auto it = xpu->parameters.begin(); it != xpu->parameters.end(); ++it) merged[it.key()] = it.value();
  }
  // Runs after the merge, so values that came from the entry are normalized too.
  return NormalizeReasoningControlParameters(merged);
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// True when one of the sources the install reads names a file.
bool hasDownload(const std::map<std::string, std::vector<manifest::DownloadSource>>& downloads) {
  // Sources outside this list do not count, and neither does a listed source whose file list is
  // empty.
  for (auto key : kModelDownloadSourceOrder) {
    if (auto it = downloads.find(std::string(key)); it != downloads.end() && !it->second.empty()) return true;
  }
  return false;
}

}  // namespace

// Takes the size from the first source, in install order, that has a positive total. Sources are
// not added together: if the first gives no sizes and the second gives 300 and 200, the answer is
// 500. Without such a source, or with a null xpu, the file list of the manifest is summed, and 0
// means that no size is known.
std::int64_t modelDownloadFileSize(const manifest::ModelXPU* xpu, const manifest::ModelManifest& manifest) {
  if (xpu != nullptr) {
    for (auto key : kModelDownloadSourceOrder) {
      auto it = xpu->downloads.find(std::string(key));
      if (it == xpu->downloads.end()) continue;
      std::int64_t sum = 0;
      for (const auto& d : it->second) {
        if (d.file_size && *d.file_size > 0) sum += *d.file_size;
      }
      if (sum > 0) return sum;
    }
  }
  std::int64_t sum = 0;
  for (const auto& f : manifest.files) {
    if (f.size && *f.size > 0) sum += *f.size;
  }
  return sum;
}

base::Result<ModelInfo> BaseRuntime::GetModelInfo(const std::string& name) { return baseModelInfo(name); }

// Returns a copy, so the caller can keep and change the record after the lock is gone.
std::optional<ModelInfo> BaseRuntime::installedModel(const std::string& name) {
  // Has to come before the lock: the first scan takes models_mu_ exclusively and would block on a
  // shared hold of this same thread.
  awaitFirstModelScan();
  std::shared_lock lock(models_mu_);
  auto it = installed_models_.find(name);
  if (it == installed_models_.end()) return std::nullopt;
  return it->second;
}

// Does not wait for the first scan, since that fills only the installed map; imported records
// arrive through SetImportedModels.
std::optional<ModelInfo> BaseRuntime::importedModel(const std::string& name) {
  std::shared_lock lock(models_mu_);
  auto it = imported_models_.find(name);
  if (it == imported_models_.end()) return std::nullopt;
  return it->second;
}

// Builds one record, trying the imported map first, then each manifest of that name, as installed
// or as available. The same error is returned for an unknown name and for a name whose manifests
// resolve no engine for this host.
base::Result<ModelInfo> BaseRuntime::baseModelInfo(const std::string& name) {
  awaitFirstModelScan();
  {
    std::shared_lock lock(models_mu_);
    if (auto it = imported_models_.find(name); it != imported_models_.end()) {
      // A copy, so setting the engine below leaves the shared imported record as it was.
      ModelInfo info = it->second;
      info.RuntimeInfo.InferenceEngine = runtime_type_;
      return info;
    }
  }
  auto candidates = manifests_by_name_.find(name);
  if (candidates == manifests_by_name_.end()) return base::Err("Model Not Exists");
  const auto p = manifest::CurrentPlatform();
  const std::string vendor = currentPlatformVendor();
  // The first manifest that yields a record wins; a later one is tried only when the model is not
  // installed and the engines of this one do not resolve.
  for (std::size_t index : candidates->second) {
    const manifest::ModelManifest& m = model_manifests_[index];
    std::optional<ModelInfo> installed;
    {
      // The lock covers only the copy; platform matching and the filling of fields run without it.
      std::shared_lock lock(models_mu_);
      if (auto it = installed_models_.find(m.name); it != installed_models_.end()) installed = it->second;
    }
    auto match = m.MatchPlatform(p.os, p.arch, vendor);
    auto engines = m.ResolveInferenceEngine(p.os, p.arch, vendor);
    const auto& manifest_ptr = manifest_ptrs_[index];
    if (installed) {
      // For an installed model an unresolved engine is reported as an error, while for one that is
      // not installed the loop moves on to the next manifest.
      if (!engines) return tl::unexpected(engines.error());
      // Starts from the scanned record, so whatever is not overwritten below, such as Version and
      // FileSize, keeps the value found by the scan.
      ModelInfo info = std::move(*installed);
      info.Status = kInstallStatusInstalled;
      ApplyManifestIdentity(&info, m);
      info.InferenceEngines = std::move(*engines);
      // Must be set before the catalogue fields are applied, because the source type is inferred
      // partly from these parameters.
      info.Parameters = MergedModelParameters(m, match.xpu);
      info.Manifest = manifest_ptr;
      info.RuntimeInfo.InferenceEngine = runtime_type_;
      ApplyManifestCatalogFieldsForVendor(&info, info.Manifest.get(), vendor);
      return info;
    }
    const bool downloading = isModelDownloading(name);
    if (!engines) continue;
    ModelInfo info;
    ApplyManifestIdentity(&info, m);
    info.Version = m.version;
    info.InferenceEngines = std::move(*engines);
    info.Manifest = manifest_ptr;
    info.Status = downloading ? kInstallStatusDownloading : kInstallStatusUninstalled;
    info.FileSize = modelDownloadFileSize(match.xpu, m);
    // The match is tested first so that xpu is not read when no entry fits this host. A matching
    // entry without a file in the known sources also sets NoDownload.
    info.NoDownload = !match || !hasDownload(match.xpu->downloads);
    info.Parameters = MergedModelParameters(m, match.xpu);
    info.RuntimeInfo.InferenceEngine = runtime_type_;
    ApplyManifestCatalogFieldsForVendor(&info, info.Manifest.get(), vendor);
    return info;
  }
  return base::Err("Model Not Exists");
}

// Collects manifest models first and imported ones second, then sorts by name. Records are built
// for the current host; the platform in the filter only decides which manifests are listed.
base::Result<std::vector<ModelInfo>> BaseRuntime::ListModels(const base::Context&, const ModelFilter& filter) {
  // An empty platform field means this host, not every platform.
  const std::string os = filter.OS.empty() ? manifest::CurrentPlatform().os : filter.OS;
  const std::string arch = filter.Arch.empty() ? manifest::CurrentPlatform().arch : filter.Arch;
  const std::string vendor = filter.Vendor.empty() ? currentPlatformVendor() : filter.Vendor;
  const std::string engine = filter.InferenceEngineName();

  std::vector<ModelInfo> out;
  for (const auto& m : model_manifests_) {
    auto info = baseModelInfo(m.name);
    // A model without a record for this host is left out instead of failing the whole list.
    if (!info) continue;
    if (!filter.Type.empty() && filter.Type != m.type) continue;
    if (!m.MatchPlatform(os, arch, vendor)) continue;
    if (!engine.empty() && !Contains(info->InferenceEngines, engine)) continue;
    if (filter.Installed && info->Status != kInstallStatusInstalled) continue;
    if (!filter.Author.empty() && filter.Author != m.author) continue;
    // Replaces the runtime info from baseModelInfo: the engine becomes the first one the model
    // lists, not the type of this runtime, and the run status is stopped whatever is running.
    ModelRuntimeInfo ri;
    ri.Name = info->Name;
    ri.InferenceEngine = info->InferenceEngines.empty() ? std::string() : info->InferenceEngines.front();
    ri.RunStatus = kRunStatusStopped;
    ri.InstallStatus = info->Status;
    info->RuntimeInfo = std::move(ri);
    out.push_back(std::move(*info));
  }
  {
    const std::string author = std::string(base::TrimSpace(filter.Author));
    // Taken only now, because baseModelInfo in the loop above locks the same mutex. Imported
    // records are not filtered by platform, and their author is compared without regard to case or
    // outer blanks, unlike the exact comparison above.
    std::shared_lock lock(models_mu_);
    for (const auto& [name, rec] : imported_models_) {
      if (!filter.Type.empty() && filter.Type != rec.Type) continue;
      if (!engine.empty() && !Contains(rec.InferenceEngines, engine)) continue;
      if (filter.Installed && rec.Status != kInstallStatusInstalled) continue;
      if (!filter.Author.empty() && !base::EqualFold(base::TrimSpace(rec.Author), author)) continue;
      out.push_back(rec);
    }
  }
  // Records are large: order indices, then move each record once.
  std::vector<std::size_t> order(out.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Names c, a, b give the order 1, 2, 0. Being stable, the sort keeps records of equal name in
  // the order they were collected.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return out[a].Name < out[b].Name; });
  std::vector<ModelInfo> sorted;
  sorted.reserve(out.size());
  for (std::size_t i : order) sorted.push_back(std::move(out[i]));
  return sorted;
}

// The map is replaced before the notice goes out; the other way round, a listener could refill its
// cache from the old map.
void BaseRuntime::TriggerModelRefresh() {
  rescanInstalledModels();
  invalidateModelCatalog();
}

void BaseRuntime::rescanInstalledModels() {
  // Scans before locking, so lookups go on reading the old map however long the scan takes.
  auto scanned = scanInstalledModels();
  std::unique_lock lock(models_mu_);
  installed_models_ = std::move(scanned);
  // Set after the map is in place. The release store pairs with the acquire loads in
  // awaitFirstModelScan, so a thread that sees true also sees the finished scan.
  first_scan_done_.store(true, std::memory_order_release);
  std::vector<std::string> installed_names, imported_names;
  for (const auto& [name, _] : installed_models_) installed_names.push_back(name);
  for (const auto& [name, _] : imported_models_) imported_names.push_back(name);
  logr().Info(fmt::format("触发模型刷新，当前已安装模型数量: {},已安装模型列表:[{}], 导入模型数量:{},导入模型列表:[{}]",
                          installed_names.size(), base::Join(installed_names, ","), imported_names.size(),
                          base::Join(imported_names, ",")));
}

// Makes sure one scan has finished before a lookup reads the map. If two threads arrive together,
// one scans while the other waits for the mutex, and the second check sends the latter back
// without another scan. The scan itself must not call a lookup that waits here, since it would
// come back for a mutex its own thread holds.
void BaseRuntime::awaitFirstModelScan(bool from_start) {
  if (first_scan_done_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(first_scan_mu_);
  if (first_scan_done_.load(std::memory_order_acquire)) return;
  // Every lookup waits for this scan, so a scan run on a lookup's behalf has
  // nothing cached to invalidate; the start-up one tells the catalogue as before.
  if (from_start) {
    // The qualified name bypasses virtual dispatch, so an override in a derived kind is not run
    // from here.
    BaseRuntime::TriggerModelRefresh();
  } else {
    rescanInstalledModels();
  }
}

// Replaces the whole imported map, so a model missing from the new list disappears. When a name
// occurs twice, the later record wins.
void BaseRuntime::SetImportedModels(std::vector<ModelInfo> models) {
  std::map<std::string, ModelInfo> fresh;
  for (auto& m : models) {
    // Copied out first, because moving the record takes its Name along.
    std::string key = m.Name;
    fresh.insert_or_assign(std::move(key), std::move(m));
  }
  {
    std::unique_lock lock(models_mu_);
    imported_models_ = std::move(fresh);
  }
  // Sent after the lock is released, so the listener may ask this runtime for models straight
  // away.
  invalidateModelCatalog();
}

// Replaces the earlier listener; an empty function turns the notice off.
void BaseRuntime::SetModelCatalogInvalidate(ModelCatalogInvalidateFunc invalidate) {
  std::lock_guard lock(catalog_invalidate_mu_);
  catalog_invalidate_ = std::move(invalidate);
}

// Copies the listener under its mutex and calls it outside, so the listener may look up models or
// even replace itself. A listener replaced at that moment can therefore still run once more, and
// what it captures has to stay valid for that.
void BaseRuntime::invalidateModelCatalog() {
  ModelCatalogInvalidateFunc fn;
  {
    std::lock_guard lock(catalog_invalidate_mu_);
    fn = catalog_invalidate_;
  }
  if (fn) fn(runtime_type_);
}

}  // namespace brindell::runtime
