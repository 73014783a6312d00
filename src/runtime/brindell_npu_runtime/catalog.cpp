// The NPU kind's model catalogue: which manifest entry serves this machine,
// the records built from it, the rules that make a model installed, model
// install and uninstall, and the id under which the server knows a model.
#include <algorithm>
#include <filesystem>

#include "base/text/text.h"
#include "manifest/platform.h"
#include "runtime/brindell_npu_runtime/runtime.h"
#include "runtime/catalog_fields.h"
#include "runtime/openai_compatible/runtime.h"
#include "runtime/options/reasoning.h"

namespace brindell::runtime::brindell_npu_runtime {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCatalogKind = kNameBrindellNPURuntime;

// Compares without regard to case. An empty list gives false, so an entry that names no engine is
// not served by this kind.
bool NamesKind(const std::vector<std::string>& engines) {
  return std::any_of(engines.begin(), engines.end(), [](const std::string& e) { return base::EqualFold(e, kCatalogKind); });
}

// Lays the entry's parameters over the model's. With {"a":1,"b":2} on the model and {"b":3} on the
// entry the result is {"a":1,"b":3}. Parameters that are empty or not an object on the entry leave
// the model's as they are.
base::Json MergedParameters(const manifest::ModelManifest& m, const manifest::ModelXPU& xpu) {
  const bool xpu_has = xpu.parameters.is_object() && !xpu.parameters.empty();
  const bool m_has = m.parameters.is_object() && !m.parameters.empty();
  base::Json merged;
  if (xpu_has && m_has) {
    merged = m.parameters;
    // The merge goes one level deep: a nested object in the entry replaces the model's whole value
    // under that key.
    for (auto it = xpu.parameters.begin(); it != xpu.parameters.end(); ++it) merged[it.key()] = it.value();
  } else if (xpu_has) {
    merged = xpu.parameters;
  } else {
    merged = m.parameters;
  }
  // Normalising comes last so that it sees the values that won the merge.
  return NormalizeReasoningControlParameters(merged);
}

}  // namespace

std::string npuProvider(const manifest::ModelXPU* xpu) {
  if (xpu == nullptr) return {};
  return openai_compatible::parameterString(xpu->parameters, "npu_runtime_provider");
}

std::string modelDirOf(const manifest::ModelXPU* xpu) {
  if (xpu == nullptr) return {};
  return openai_compatible::parameterString(xpu->parameters, "model_dir");
}

// A null entry, an empty path, a plain file and a path that cannot be examined all give false; the
// error code keeps the check from throwing.
bool modelDirExists(const manifest::ModelXPU* xpu) {
  std::string dir = modelDirOf(xpu);
  std::error_code ec;
  return !dir.empty() && fs::is_directory(dir, ec);
}

// Returns pointers into m in manifest order, so m must outlive the result and stay unchanged.
// Callers take the first entry, which makes the manifest's order the preference.
std::vector<const manifest::ModelXPU*> BrindellNPURuntime::brindellNPUXPUsForCurrentPlatform(
    const manifest::ModelManifest& m) {
  if (isBlockedBrindellNPUModel(m.name)) return {};
  auto npu = Deps().detect_npu();
  // While detection is still running, entries are let through, so models are not hidden just
  // because the answer is pending. Once it has finished, the NPU must be both present and
  // supported.
  if (!npu.Detecting && !(npu.Present && npu.NPURuntimeSupported)) return {};
  const std::string vendor = base::ToLowerASCII(base::TrimSpace(npu.Vendor));
  const auto p = manifest::CurrentPlatform();
  std::vector<const manifest::ModelXPU*> out;
  for (const auto& a : m.architectures) {
    if (!base::EqualFold(a.arch, p.arch) || !base::EqualFold(a.os, p.os)) continue;
    for (const auto& x : a.xpus) {
      if (!base::EqualFold(x.type, "npu") || !brindellNPURuntimeSupportsVendor(x.vendor)) continue;
      // An empty detected vendor, possible during detection, accepts any supported vendor; a known
      // one must match.
      if (!vendor.empty() && !base::EqualFold(x.vendor, vendor)) continue;
      if (!NamesKind(x.inference_engines)) continue;
      out.push_back(&x);
    }
  }
  return out;
}

// Adds the download folder as model_dir to NPU entries of the current vendor, so that downloaded
// models and models with a fixed folder can be checked the same way afterwards. If the folder is
// not there, the copy comes back unaltered.
manifest::ModelManifest BrindellNPURuntime::modelManifestWithResolvedModelDir(const manifest::ModelManifest& m) {
  manifest::ModelManifest out = m;  // deep copy: the runtime's manifests are never changed
  auto dest = GetModelDestDir(m);
  std::error_code ec;
  if (!dest || !fs::is_directory(*dest, ec)) return out;
  const std::string vendor = CurrentPlatformVendor();
  for (auto& a : out.architectures) {
    for (auto& x : a.xpus) {
      if (!base::EqualFold(x.vendor, vendor) || !base::EqualFold(x.type, "npu")) continue;
      // A model_dir given in the manifest takes precedence over the download folder.
      if (!modelDirOf(&x).empty()) continue;
      // A key can be added only to an object, so parameters of another kind, such as null, are
      // replaced first.
      if (!x.parameters.is_object()) x.parameters = base::Json::object();
      x.parameters["model_dir"] = *dest;
    }
  }
  return out;
}

// Builds the record with a first status, which normalizeModelInfo may then raise to installed
// after looking at the model folder. Callers here pass the result through it.
ModelInfo BrindellNPURuntime::modelInfoFromBrindellNPUManifest(const manifest::ModelXPU& xpu,
                                                               const manifest::ModelManifest& m) {
  ModelInfo info;
  // An ongoing download is tested first, so a model being fetched again shows as downloading even
  // if an installed record exists.
  if (isModelDownloading(m.name)) {
    info.Status = kInstallStatusDownloading;
  } else if (auto installed = installedModel(m.name); installed && installed->Status == kInstallStatusInstalled) {
    info.Status = kInstallStatusInstalled;
  } else {
    info.Status = kInstallStatusUninstalled;
  }
  const auto p = manifest::CurrentPlatform();
  ApplyManifestIdentity(&info, m);
  info.Version = m.version;
  info.InferenceEngines = {std::string(kCatalogKind)};
  info.Arch = p.arch;
  info.OS = p.os;
  info.Vendor = xpu.vendor;
  info.Parameters = MergedParameters(m, xpu);
  info.RuntimeInfo.Name = m.name;
  info.RuntimeInfo.InferenceEngine = std::string(kCatalogKind);
  info.RuntimeInfo.InstallStatus = info.Status;
  // The record owns its own copy of the manifest and does not depend on how long m lives.
  info.Manifest = std::make_shared<const manifest::ModelManifest>(m);
  ApplyManifestCatalogFieldsForVendor(&info, info.Manifest.get(), xpu.vendor);
  return info;
}

// Completes a catalogue or imported record with the folder, install and run state. The manifest is
// resolved first because the later match reads model_dir from it.
ModelInfo BrindellNPURuntime::normalizeModelInfo(ModelInfo info) {
  if (info.Manifest) {
    info.Manifest = std::make_shared<const manifest::ModelManifest>(modelManifestWithResolvedModelDir(*info.Manifest));
  }
  info.InferenceEngines = {std::string(kCatalogKind)};
  info.RuntimeInfo.InferenceEngine = std::string(kCatalogKind);
  info.RuntimeInfo.Name = info.Name;
  info.RuntimeInfo.InstallStatus = info.Status;
  if (info.RuntimeInfo.RunStatus.empty()) info.RuntimeInfo.RunStatus = std::string(kRunStatusStopped);
  if (int port = ServerPort(); port > 0) info.RuntimeInfo.Port = port;
  // Without a manifest, or without a matching entry below, the status the record came with stands.
  if (!info.Manifest) return info;
  const auto p = manifest::CurrentPlatform();
  auto match = info.Manifest->MatchPlatform(p.os, p.arch, CurrentPlatformVendor());
  if (!match) return info;
  const std::string provider = npuProvider(match.xpu);
  // The fake provider counts as installed without a folder, even after an uninstall. For others
  // the folder must exist and the model must not be marked as uninstalled. This step only raises
  // the status; if the test fails, the earlier value stays.
  if (provider == kFakeProvider || (modelDirExists(match.xpu) && !isModelExplicitlyUninstalled(info.Name))) {
    info.Status = kInstallStatusInstalled;
    info.RuntimeInfo.InstallStatus = info.Status;
  }
  if (std::string dir = modelDirOf(match.xpu); !dir.empty()) info.InstallPath = dir;
  if (auto started = runningModelStartTime(info.Name)) {
    info.RuntimeInfo.RunStatus = std::string(kRunStatusRunning);
    info.RuntimeInfo.StartTime = *started;
    info.RuntimeInfo.LastHealthCheck = runTimes().last_health_check;
  }
  return info;
}

// The mark is set by AfterUnInstallModel and cleared by a successful InstallModel. It is needed
// because a model folder still on disk would otherwise make the model look installed again.
bool BrindellNPURuntime::isModelExplicitlyUninstalled(const std::string& name) {
  std::lock_guard lock(mu_);
  return uninstalled_models_.count(name) > 0;
}

base::Result<std::vector<ModelInfo>> BrindellNPURuntime::ListModels(const base::Context& ctx,
                                                                    const ModelFilter& filter) {
  if (ctx.Done()) return tl::unexpected(ctx.Err().error());
  const std::string engine = filter.InferenceEngineName();
  const std::string author(base::TrimSpace(filter.Author));
  std::vector<ModelInfo> out;
  for (const auto& m : ModelManifests()) {
    // Empty filter fields accept everything. The type must match exactly, while the author is
    // compared without case or surrounding blanks.
    if (!filter.Type.empty() && filter.Type != m.type) continue;
    if (!author.empty() && !base::EqualFold(author, base::TrimSpace(m.author))) continue;
    auto entries = brindellNPUXPUsForCurrentPlatform(m);
    if (entries.empty()) continue;
    ModelInfo info = modelInfoFromBrindellNPUManifest(*entries.front(), m);
    // The record names this kind as its sole engine, so a filter for another engine yields an
    // empty list, not an error.
    if (!engine.empty() && !std::any_of(info.InferenceEngines.begin(), info.InferenceEngines.end(),
                                        [&](const std::string& e) { return base::EqualFold(e, engine); })) {
      continue;
    }
    out.push_back(normalizeModelInfo(std::move(info)));
  }
  // This has to follow normalising, which settles the final status; filtering earlier would lose
  // models known only by their folder.
  if (filter.Installed) {
    std::erase_if(out, [](const ModelInfo& i) { return i.Status != kInstallStatusInstalled; });
  }
  // Names sort by bytes, so capitals come before small letters; equal names keep their manifest
  // order.
  std::stable_sort(out.begin(), out.end(), [](const ModelInfo& a, const ModelInfo& b) { return a.Name < b.Name; });
  return out;
}

base::Result<ModelInfo> BrindellNPURuntime::GetModelInfo(const std::string& name) {
  // An imported model hides a manifest of the same name.
  if (auto imported = importedModel(name)) {
    imported->RuntimeInfo.InferenceEngine = std::string(kCatalogKind);
    return normalizeModelInfo(std::move(*imported));
  }
  for (const auto& m : ModelManifests()) {
    if (m.name != name) continue;
    auto entries = brindellNPUXPUsForCurrentPlatform(m);
    // The first manifest with this name decides. If it has no entry for this machine, later ones
    // of the same name are not tried.
    if (entries.empty()) break;
    return normalizeModelInfo(modelInfoFromBrindellNPUManifest(*entries.front(), m));
  }
  return base::Err("Model Not Exists");
}

// Takes one of three routes: the fake provider succeeds at once, an entry with downloads goes to
// the base installer, and the rest must point to a folder that already exists. Failures return
// before the uninstalled mark is cleared, so a failed attempt does not bring a removed model back.
base::Status BrindellNPURuntime::InstallModel(const base::Context& ctx, const manifest::ModelManifest& model,
                                              ModelDownloadProgressFunc progress) {
  if (ctx.Done()) return ctx.Err();
  const auto p = manifest::CurrentPlatform();
  auto match = model.MatchPlatform(p.os, p.arch, CurrentPlatformVendor());
  if (!match) return base::Err("model {} has no {} XPU entry for current platform", model.name, kCatalogKind);
  const std::string provider = npuProvider(match.xpu);
  if (provider.empty()) return base::Err("model {} missing parameters.npu_runtime_provider", model.name);
  auto installed = [&] {
    std::lock_guard lock(mu_);
    uninstalled_models_.erase(model.name);
  };
  auto done = [&] {
    if (progress) progress(100, 0);
    installed();
    return base::Ok();
  };
  if (provider == kFakeProvider) return done();
  // One non-empty download list is enough; keys with empty values do not count.
  const bool has_downloads = std::any_of(match.xpu->downloads.begin(), match.xpu->downloads.end(),
                                         [](const auto& kv) { return !kv.second.empty(); });
  if (has_downloads) {
    // The callback is moved into the base call, so this route clears the mark directly and does
    // not use done(), which would need the callback again.
    if (auto st = BaseRuntime::InstallModel(ctx, model, std::move(progress)); !st) return st;
    installed();
    return base::Ok();
  }
  const std::string dir = modelDirOf(match.xpu);
  if (dir.empty()) return base::Err("model {} missing parameters.model_dir", model.name);
  std::error_code ec;
  auto st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) {
    // A path that does not exist can be reported through the status alone with ec left clear, so
    // the message falls back to the standard "no such file" text.
    std::string cause = ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    return base::Err("model_dir {} is not available: {}", dir, cause);
  }
  if (!fs::is_directory(st)) return base::Err("model_dir {} is not a directory", dir);
  return done();
}

base::Status BrindellNPURuntime::AfterUnInstallModel(const base::Context&, const ModelInfo& model) {
  {
    // The inner block releases mu_ before the refresh starts, so a refresh that reads the marks
    // cannot block on it.
    std::lock_guard lock(mu_);
    uninstalled_models_.insert(model.Name);
  }
  TriggerModelRefresh();
  return base::Ok();
}

// Lists vendors to try, best first: the record's own, the detected NPU's, the host's, then "intel"
// as a fallback. Values are trimmed, lowercased and kept once, so " Intel " on the record and
// "intel" at the end give one candidate, provided that vendor is supported.
std::vector<std::string> BrindellNPURuntime::brindellNPUModelIDVendorCandidates(const ModelInfo& model) {
  std::vector<std::string> out;
  auto add = [&](std::string_view v) {
    std::string s = base::ToLowerASCII(base::TrimSpace(v));
    if (s.empty() || !brindellNPURuntimeSupportsVendor(s)) return;
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  add(model.Vendor);
  auto npu = Deps().detect_npu();
  if (npu.Present && npu.NPURuntimeSupported) add(npu.Vendor);
  add(Deps().detect_vendor());
  add("intel");
  return out;
}

std::string BrindellNPURuntime::BrindellNPUModelIDForAPI(const ModelInfo& model) {
  if (model.Manifest) {
    const auto p = manifest::CurrentPlatform();
    for (const auto& vendor : brindellNPUModelIDVendorCandidates(model)) {
      auto match = model.Manifest->MatchPlatform(p.os, p.arch, vendor);
      if (!match) continue;
      std::string id(base::TrimSpace(match.xpu->model_id));
      if (!id.empty()) return id;
      // The first vendor with a matching entry settles the search. If that entry's model_id is
      // blank, the model's name is returned and the remaining vendors are not asked, even if one
      // of them has an id.
      break;
    }
  }
  return model.Name;
}

}  // namespace brindell::runtime::brindell_npu_runtime
