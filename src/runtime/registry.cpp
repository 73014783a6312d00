/*
 * Turns the carried model manifests and the manifest of each runtime kind into a map of factories,
 * and makes runtimes from that map on request. GetRuntimeFactoryManager sets the probes, logger
 * and storage first, because registerDefaultFactories already selects models and logs with them. A
 * manifest that fails to load costs only its own model or kind, so a failed kind shows up later as
 * a missing map entry. CreateRuntime then passes the manager's storage and deps through the kind's
 * factory into CreateInitializedRuntime.
 */
#include "runtime/registry.h"

#include "base/sync/parallel.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "platform/hardware/perf.h"

#include <algorithm>
#include <optional>

namespace brindell::runtime {

namespace {

// Threads that decode the embedded model manifests at most.
constexpr std::size_t kManifestDecoders = 4;

// Whole entries are compared without regard to case, so "LLAMA.CPP" in a manifest matches the kind
// "llama.cpp"; an empty list matches nothing.
bool ContainsFold(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& e : list) {
    if (base::EqualFold(e, s)) return true;
  }
  return false;
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. A builder for a kind that is not listed here is ignored.
const std::vector<Name>& RegisteredRuntimeKinds() {
  static const std::vector<Name> kinds = {
      Name(kNameLlamaCpp), Name(kNameFunAsrNative),     Name(kNamePaddleOCR),    Name(kNameMinerU),
      Name(kNameSDCpp),    Name(kNameZImageOv),         Name(kNameQwenVoiceOv),  Name(kNameSherpaOnnx),
      Name(kNameEdgeTTS),  Name(kNameOpenAICompatible), Name(kNameBrindellFree), Name(kNameBrindellNPURuntime),
      Name(kNameComfyUI),  Name(kNameWhisperCpp),       Name(kNameOVQwenOmni),   Name(kNameAudioCpp)};
  return kinds;
}

std::vector<manifest::ModelManifest> SelectModelManifestsForKind(std::string_view kind,
                                                                 const std::vector<manifest::ModelManifest>& all,
                                                                 const RuntimeDeps& deps) {
  std::vector<manifest::ModelManifest> out;
  const auto platform = manifest::CurrentPlatform();
  // Asked before the branch on kind, so this probe must be set even when selecting for the NPU
  // kind.
  const std::string vendor = deps.detect_vendor();
  if (kind != kNameBrindellNPURuntime) {
    for (const auto& m : all) {
      auto engines = m.ResolveInferenceEngine(platform.os, platform.arch, vendor);
      // No engines for this host means the model is passed over, not an error. One model may be
      // selected for several kinds.
      if (engines && ContainsFold(*engines, kind)) out.push_back(m);
    }
    return out;
  }
  // Detected only once a model gets past npu_model_blocked; that one answer then serves all
  // remaining models of this call.
  std::optional<utils::gpu::NPUInfo> npu;
  for (const auto& m : all) {
    if (deps.npu_model_blocked(m)) continue;
    if (!npu) npu = deps.detect_npu();
    // While detection is still running the models are kept, since the factory's list is not
    // selected again afterwards. Once it has finished, the NPU must be both present and supported.
    if (!npu->Detecting && !(npu->Present && npu->NPURuntimeSupported)) continue;
    std::string npu_vendor = base::ToLowerASCII(base::TrimSpace(npu->Vendor));
    bool selected = false;
    for (const auto& a : m.architectures) {
      if (!base::EqualFold(a.arch, platform.arch) || !base::EqualFold(a.os, platform.os)) continue;
      for (const auto& x : a.xpus) {
        // An empty NPU vendor accepts an entry of any vendor, while "intel" accepts only entries
        // for intel; the engine list must name the NPU runtime in both cases.
        if ((npu_vendor.empty() || base::EqualFold(x.vendor, npu_vendor)) &&
            ContainsFold(x.inference_engines, kNameBrindellNPURuntime)) {
          // The flag ends both loops, so a model with several matching entries is added once.
          selected = true;
          break;
        }
      }
      if (selected) break;
    }
    if (selected) out.push_back(m);
  }
  return out;
}

KindRuntimeFactory::KindRuntimeFactory(Name kind, manifest::RuntimeManifest runtime_manifest,
                                       std::vector<manifest::ModelManifest> model_manifests, RuntimeBuilder builder)
    : kind_(std::move(kind)),
      runtime_manifest_(std::move(runtime_manifest)),
      model_manifests_(std::move(model_manifests)),
      builder_(std::move(builder)) {}

base::Result<std::shared_ptr<Runtime>> KindRuntimeFactory::CreateRuntime(const RuntimeCreateParams& params) {
  BaseRuntimeArgs args;
  args.kind = kind_;
  // Manifests are copied, not moved out, so the same factory can make further runtimes.
  args.model_manifests = model_manifests_;
  args.root = params.runtimes_dir;
  args.runtime_manifest = runtime_manifest_;
  args.storage = params.storage;
  args.deps = params.deps;
  return CreateInitializedRuntime(std::move(args), builder_);
}

base::Result<std::shared_ptr<Runtime>> RuntimeFactoryManager::CreateRuntime(const Name& kind,
                                                                            const std::string& runtimes_dir) const {
  auto it = factories_.find(kind);
  if (it == factories_.end()) return base::Err("runtime factory not found");
  RuntimeCreateParams params;
  params.runtimes_dir = runtimes_dir;
  params.storage = storage_config_;
  params.deps = deps_;
  return it->second->CreateRuntime(params);
}

const KindRuntimeFactory* RuntimeFactoryManager::Factory(const Name& kind) const {
  auto it = factories_.find(kind);
  return it == factories_.end() ? nullptr : it->second.get();
}

void RuntimeFactoryManager::registerDefaultFactories(const manifest::Loader& loader, const RuntimeBuilders& builders) {
  std::vector<std::string> names;
  if (auto listed = loader.ListEmbeddedModels()) {
    names = std::move(*listed);
  } else {
    // The names stay empty here, and the kinds are still registered, only without models.
    log_->Error("Failed to load default manifest models", {{"error", listed.error().message()}});
  }
  // A hundred-odd documents of JSON, 0.4 MB, decoded on the way to the first
  // answer of the API: they are decoded side by side, each into its own slot.
  std::vector<std::optional<base::Result<manifest::ModelManifest>>> decoded(names.size());
  // Each task writes only its own slot, so no lock is needed, and the results keep the order of
  // names. With 2 usable processors the limit is 2, with 16 it is 4. All slots must be filled on
  // return, as the loop below dereferences them unchecked.
  base::ParallelFor(names.size(), std::min<std::size_t>(kManifestDecoders, platform::UsableProcessorCount()),
                    [&](std::size_t i) { decoded[i] = loader.LoadEmbeddedModelManifest(names[i]); });
  std::vector<manifest::ModelManifest> models;
  for (std::size_t i = 0; i < names.size(); ++i) {
    base::Result<manifest::ModelManifest>& m = *decoded[i];
    if (!m) {
      log_->Error("Failed to load model manifest", {{"model", names[i]}, {"error", m.error().message()}});
      continue;
    }
    models.push_back(std::move(*m));
  }
  for (const auto& kind : RegisteredRuntimeKinds()) {
    auto rm = loader.LoadRuntimeManifest(kind);
    if (!rm) {
      log_->Error(fmt::format("load runtimeManifest for {} error:{}", kind, rm.error().message()));
      continue;
    }
    std::vector<manifest::ModelManifest> selected;
    // This kind gets an empty model list whatever the manifests say.
    if (kind != kNameBrindellFree) selected = SelectModelManifestsForKind(kind, models, deps_);
    auto b = builders.find(kind);
    // A kind without a builder is still registered with an empty one, so Factory finds it and the
    // failure comes only when a runtime is created.
    factories_[kind] = std::make_unique<KindRuntimeFactory>(kind, std::move(*rm), std::move(selected),
                                                            b == builders.end() ? RuntimeBuilder{} : b->second);
  }
}

std::unique_ptr<RuntimeFactoryManager> GetRuntimeFactoryManager(const manifest::Loader& loader, RuntimeDeps deps,
                                                                 config::StorageConfig storage,
                                                                 RuntimeBuilders builders) {
  auto m = std::unique_ptr<RuntimeFactoryManager>(new RuntimeFactoryManager());
  // Must come before registration, which calls the vendor and NPU probes without checking that
  // they are set.
  m->deps_ = WithMachineProbes(std::move(deps));
  m->log_ = m->deps_.logger ? m->deps_.logger : logger::ProcessLogger();
  m->storage_config_ = std::move(storage);
  m->registerDefaultFactories(loader, builders);
  return m;
}

}  // namespace brindell::runtime
