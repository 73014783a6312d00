// Installed versions, the current and latest version, variants with the
// user's preference, update checks and GetInfo.
#include <algorithm>
#include <filesystem>

#include "base/text/text.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "runtime/base_runtime.h"

namespace brindell::runtime {

namespace fs = std::filesystem;

namespace {

// An entry matches only when it names a variant itself.
bool MatchesVariant(const manifest::XPUVersion& v, std::string_view id) {
  if (base::IsBlank(v.variant_id) || base::IsBlank(id)) return false;
  return NormalizeLlamaCppVariantID(v.variant_id) == NormalizeLlamaCppVariantID(id);
}

bool IsStandard(const manifest::XPUVersion& v) { return NormalizeLlamaCppVariantID(v.variant_id) == "standard"; }

bool ListHas(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

base::Json TagsOrNull(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  return base::Json(v);
}

void SortNewestFirst(std::vector<std::string>& versions) {
  std::sort(versions.begin(), versions.end(),
            [](const std::string& a, const std::string& b) { return CompareRuntimeVersions(a, b) > 0; });
}

}  // namespace

const manifest::XPU* SelectRuntimeXPUForPlatform(const std::vector<manifest::Architecture>& archs, std::string_view os,
                                                 std::string_view arch, std::string_view vendor) {
  for (const auto& a : archs) {
    if (!base::EqualFold(a.arch, arch) || !base::EqualFold(a.os, os)) continue;
    for (const auto& x : a.xpus) {
      if (base::EqualFold(x.vendor, vendor)) return &x;
    }
    for (const auto& x : a.xpus) {
      if (base::EqualFold(x.vendor, kVendorAll)) return &x;
    }
  }
  return nullptr;
}

std::vector<manifest::XPUVersion> BaseRuntime::currentPlatformRuntimeVersions() {
  auto p = manifest::CurrentPlatform();
  const manifest::XPU* xpu =
      SelectRuntimeXPUForPlatform(runtime_manifest_.architectures, p.os, p.arch, currentPlatformVendor());
  if (xpu == nullptr) return {};
  return xpu->versions;
}

std::optional<manifest::XPUVersion> BaseRuntime::runtimeVersionForVersion(std::string_view version) {
  std::string v = base::TrimmedCopy(version);
  if (v.empty()) return std::nullopt;
  for (auto& e : currentPlatformRuntimeVersions()) {
    if (e.version == v) return e;
  }
  return std::nullopt;
}

std::string BaseRuntime::vendorDir() {
  auto p = manifest::CurrentPlatform();
  return (fs::path(RootPath()) / name_ / p.os / p.arch / currentPlatformVendor()).string();
}

std::string BaseRuntime::currentVersionDir() {
  std::string version = CurrentVersion();
  if (version.empty()) return {};
  return (fs::path(vendorDir()) / version).string();
}

std::pair<std::string, std::string> BaseRuntime::preferredRuntimeVariant() {
  auto cfg = GetConfig();
  if (!cfg) return {};
  auto text = [&](const char* key) {
    base::Json v = cfg->Get(key);
    return v.is_string() ? base::TrimmedCopy(v.get<std::string>()) : std::string();
  };
  return {text("preferred_variant"), text("preferred_version")};
}

std::string BaseRuntime::defaultInstalledVersion(const std::vector<std::string>& sorted) {
  for (const auto& v : sorted) {
    auto e = runtimeVersionForVersion(v);
    if (e && IsStandard(*e)) return v;
  }
  return sorted.empty() ? std::string() : sorted.front();
}

std::string BaseRuntime::manifestLatestVersionForCurrentPlatform() {
  auto versions = currentPlatformRuntimeVersions();
  if (versions.empty()) return {};
  auto cfg = GetConfig();
  std::string stored_variant;
  if (cfg) {
    base::Json v = cfg->Get("preferred_variant");
    if (v.is_string()) stored_variant = v.get<std::string>();
  }
  if (!stored_variant.empty()) {
    for (const auto& e : versions) {
      if (MatchesVariant(e, stored_variant) && !e.version.empty()) return e.version;
    }
    return {};
  }
  for (const auto& e : versions) {
    if (!e.manual_install && IsStandard(e) && !e.version.empty()) return e.version;
  }
  for (const auto& e : versions) {
    if (!e.manual_install && !e.version.empty()) return e.version;
  }
  return {};
}

bool BaseRuntime::isCurrentPlatformRuntimeInstallable() {
  auto versions = currentPlatformRuntimeVersions();
  if (versions.empty()) return false;
  auto [variant, version] = preferredRuntimeVariant();
  if (!variant.empty()) {
    for (const auto& e : versions) {
      if (MatchesVariant(e, variant)) return !e.manual_install && !IsPlaceholderRuntimeVersion(e);
    }
    return false;
  }
  for (const auto& e : versions) {
    if (IsStandard(e)) return !e.manual_install && !IsPlaceholderRuntimeVersion(e);
  }
  for (const auto& e : versions) {
    if (!e.manual_install && !IsPlaceholderRuntimeVersion(e)) return true;
  }
  return false;
}

void BaseRuntime::scanInstalledVersions() {
  const std::string dir = vendorDir();
  std::vector<std::string> installed;
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    fs::directory_iterator it(dir, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code e2;
      if (!it->is_directory(e2)) continue;
      // An empty folder is what a failed download leaves behind.
      fs::directory_iterator inner(it->path(), e2);
      if (!e2 && inner == fs::directory_iterator()) continue;
      installed.push_back(it->path().filename().string());
    }
    if (ec) {
      // A listing that fails part-way says nothing reliable about what is installed.
      logr().Warn("读取版本目录失败", {{"error", ec.message()}, {"runtime", name_}});
      installed.clear();
    }
  }
  SortNewestFirst(installed);
  auto [pref_variant, pref_version] = preferredRuntimeVariant();
  std::string current;
  if (!installed.empty()) {
    current = defaultInstalledVersion(installed);
    if (!pref_version.empty()) {
      if (ListHas(installed, pref_version)) {
        current = pref_version;
        if (!pref_variant.empty()) {
          logr().Info("使用首选运行时 variant 版本",
                      {{"runtime", name_}, {"variant_id", pref_variant}, {"version", pref_version}});
        }
      } else {
        logr().Warn("首选运行时版本未安装，回退到默认已安装版本",
                    {{"runtime", name_}, {"preferred_version", pref_version}, {"fallback_version", current}});
      }
    }
  }
  std::string latest = manifestLatestVersionForCurrentPlatform();
  {
    std::lock_guard lock(status_mu_);
    installed_versions_ = installed;
    if (!installed.empty()) {
      install_status_ = kInstallStatusInstalled;
      current_version_ = current;
    } else {
      install_status_ = kInstallStatusUninstalled;
    }
    latest_version_ = latest;
  }
  updateRuntimeVariantMeta();
}

void BaseRuntime::CheckInstallationStatus() {
  scanInstalledVersions();
  auto installed = InstalledVersions();
  logr().Info("检查运行时安装状态",
              {{"installedVersions", base::Join(installed, ",")}, {"status", GetInstallStatus()}});
}

void BaseRuntime::RefreshInstallState() { CheckInstallationStatus(); }

void BaseRuntime::updateRuntimeVariantMeta() {
  auto [pref_variant, pref_version] = preferredRuntimeVariant();
  auto versions = currentPlatformRuntimeVersions();
  auto installed = InstalledVersions();
  auto current_entry = runtimeVersionForVersion(CurrentVersion());

  // Which variants are listed, decided before taking the lock: the filter and the AI-cache probe run outside it.
  std::map<std::string, bool> listed;
  for (const auto& e : versions) {
    if (base::IsBlank(e.variant_id)) continue;
    std::string id = NormalizeLlamaCppVariantID(e.variant_id);
    if (!listed.count(id)) listed[id] = shouldListRuntimeVariantInUI(id);
  }
  std::map<std::string, std::size_t> newest;  // variant → index of its newest entry
  std::map<std::string, bool> variant_installed;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const auto& e = versions[i];
    if (base::IsBlank(e.variant_id)) continue;
    std::string id = NormalizeLlamaCppVariantID(e.variant_id);
    if (!listed[id]) continue;
    if (!newest.count(id) && !base::IsBlank(e.version)) newest[id] = i;
    if (ListHas(installed, e.version)) variant_installed[id] = true;
  }
  std::string pref_norm = NormalizeLlamaCppVariantID(pref_variant);
  bool matched = !pref_variant.empty() && listed.count(pref_norm) && listed[pref_norm] &&
                 pref_norm != kLlamaCppVariantPhison && newest.count(pref_norm) &&
                 versions[newest[pref_norm]].version == pref_version;

  base::Json rows = nullptr;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const auto& e = versions[i];
    if (base::IsBlank(e.variant_id)) continue;
    std::string id = NormalizeLlamaCppVariantID(e.variant_id);
    auto it = newest.find(id);
    if (it == newest.end() || it->second != i) continue;
    bool active = matched ? (id == pref_norm && pref_version == e.version) : (id == "standard");
    bool is_installed = variant_installed[id];
    bool latest_installed = ListHas(installed, e.version);
    base::Json row = base::Json::object();
    row["variant_id"] = id;
    row["version"] = e.version;
    row["display_name"] = e.display_name.empty() ? base::Json(nullptr) : base::Json(e.display_name);
    row["feature_tags"] = TagsOrNull(e.feature_tags);
    row["cache_quant_types"] = TagsOrNull(e.cache_quant_types);
    row["manual_install"] = e.manual_install;
    row["installed"] = is_installed;
    row["active"] = active;
    row["default"] = active;
    row["latest_installed"] = latest_installed;
    row["update_available"] = is_installed && !latest_installed;
    row["publish_ready"] = !IsPlaceholderRuntimeVersion(e);
    row["enabled_by_runtime_check"] = id == kLlamaCppVariantPhison ? deps_.aicache_exists() : true;
    rows.push_back(std::move(row));
  }

  std::unique_lock lock(meta_mu_);
  if (!meta_.is_object()) meta_ = base::Json::object();
  meta_["preferred_variant"] = pref_variant;
  meta_["preferred_version"] = pref_version;
  meta_["preferred_version_missing"] = !pref_version.empty() && !ListHas(installed, pref_version);
  meta_["active_variant"] = current_entry && !base::IsBlank(current_entry->variant_id)
                                ? NormalizeLlamaCppVariantID(current_entry->variant_id)
                                : std::string();
  meta_["active_cache_quant_types"] = current_entry ? TagsOrNull(current_entry->cache_quant_types) : nullptr;
  meta_["variants"] = std::move(rows);
}

RuntimeInfo BaseRuntime::GetInfo() {
  auto p = manifest::CurrentPlatform();
  std::string vendor = currentPlatformVendor();
  std::string root = RootPath();
  updateRuntimeVariantMeta();
  RuntimeInfo info;
  info.Meta = Meta();
  info.Installable = isCurrentPlatformRuntimeInstallable();
  info.Name = name_;
  info.Desc = runtime_manifest_.description;
  info.RootPath = root;
  info.Type = runtime_type_;
  info.Manifest = runtime_manifest_ptr_;
  info.Os = p.os;
  info.Arch = p.arch;
  info.Vendor = vendor;
  {
    // One snapshot: the path and the versions describe the same moment.
    std::lock_guard lock(status_mu_);
    info.Version = current_version_;
    info.PIDs = pids_;
    info.StartTime = start_time_;
    info.LastHealthCheck = last_health_check_;
    info.InstallStatus = install_status_;
    info.InstallTime = install_time_;
    info.InstalledVersions = installed_versions_;
    info.LatestVersion = latest_version_;
    info.CurrentVersion = current_version_;
  }
  if (!info.CurrentVersion.empty()) {
    info.Path = (fs::path(root) / name_ / p.os / p.arch / vendor / info.CurrentVersion).string();
    info.InstallPath = info.Path;
  }
  return info;
}

std::string BaseRuntime::currentInstallVariantID() {
  std::lock_guard lock(install_variant_mu_);
  return base::TrimmedCopy(install_variant_id_);
}

void BaseRuntime::setInstallVariantID(std::string id) {
  std::lock_guard lock(install_variant_mu_);
  install_variant_id_ = base::TrimmedCopy(id);
}

base::Status BaseRuntime::storePreference(const std::string& variant, const std::string& version) {
  auto cfg = GetConfig();
  if (!cfg) return base::Ok();
  cfg->Set("preferred_variant", variant);
  cfg->Set("preferred_version", version);
  return cfg->Save();
}

base::Status BaseRuntime::InstallVariant(const base::Context& ctx, const std::string& variant_id,
                                         InstallCallback callback) {
  std::string id = NormalizeLlamaCppVariantID(variant_id);
  setInstallVariantID(id);
  struct ClearSlot {
    BaseRuntime* rt;
    ~ClearSlot() { rt->setInstallVariantID(""); }
  } clear{this};
  if (auto st = Install(ctx, std::move(callback)); !st) return st;
  auto sel = findRuntimeVersionForCurrentPlatform(id);
  if (!sel) return tl::unexpected(sel.error());
  if (GetConfig()) {
    if (auto st = storePreference(id, sel->version.version); !st) return st;
  }
  scanInstalledVersions();
  return base::Ok();
}

base::Status BaseRuntime::ClearPreferredRuntimeVariant() {
  if (!GetConfig()) return base::Ok();
  if (auto st = storePreference("", ""); !st) return st;
  scanInstalledVersions();
  return base::Ok();
}

base::Status BaseRuntime::SelectInstalledRuntimeVariant(const std::string& variant_id) {
  std::string id = NormalizeLlamaCppVariantID(variant_id);
  if (id == "standard") return ClearPreferredRuntimeVariant();
  std::string chosen;
  for (const auto& v : InstalledVersions()) {
    auto e = runtimeVersionForVersion(v);
    if (e && MatchesVariant(*e, id)) {
      chosen = v;
      break;
    }
  }
  if (chosen.empty()) return base::Err("runtime variant {} is not installed", base::Quote(id));
  if (auto st = storePreference(id, chosen); !st) return st;
  scanInstalledVersions();
  return base::Ok();
}

base::Result<VariantUpdateCheck> BaseRuntime::CheckVariantUpdateRequired(const std::string& variant_id) {
  std::string id = NormalizeLlamaCppVariantID(variant_id);
  auto versions = currentPlatformRuntimeVersions();
  VariantUpdateCheck out;
  for (const auto& e : versions) {
    if (MatchesVariant(e, id) && !base::IsBlank(e.version)) {
      out.latest_version = e.version;
      break;
    }
  }
  if (out.latest_version.empty()) {
    return base::Err("runtime variant {} is not available for the current platform", id);
  }
  // The first installed build of the variant in manifest order is what the
  // user has; an update is due only when the latest build is not installed.
  auto installed = InstalledVersions();
  for (const auto& e : versions) {
    if (!MatchesVariant(e, id) || !ListHas(installed, e.version)) continue;
    if (out.current_version.empty()) out.current_version = e.version;
    if (e.version == out.latest_version) return out;
  }
  out.update_required = !out.current_version.empty();
  return out;
}

void BaseRuntime::logVersionCheckResult() {
  auto installed = InstalledVersions();
  std::string latest = LatestVersion();
  if (installed.empty() || latest.empty()) return;
  if (ListHas(installed, latest)) {
    logr().Info("运行时已安装清单中的最新版本", {{"runtime", name_}, {"version", latest}});
  } else {
    logr().Info("运行时非清单最新版本，将在启动模型时提示用户更新",
                {{"runtime", name_}, {"latest_manifest", latest}, {"installed", base::Join(installed, ",")}});
  }
}

}  // namespace brindell::runtime
