// Image starts: the capability of the start and whether the engine serves
// it, the diffusion model file of stable-diffusion.cpp starts (the user's
// custom selection, the catalogue's, or the last launch's), and whether
// weights are offloaded to system memory on this machine's adapter.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>

#include "base/text/text.h"
#include "manager/image_weights.h"
#include "manager/manager.h"
#include "manifest/records.h"
#include "service/model/capability.h"
#include "service/model/model_service.h"
#include "service/model/start_steps.h"
#include "utils/gpu/hardware.h"

namespace brindell::service::model {

namespace fs = std::filesystem;
using utils::gpu::DxGPUInfo;
using utils::gpu::GPUKind;

namespace {

constexpr std::string_view kSDCpp = runtime::kNameSDCpp;
// The order is a preference: without a request, the first entry the model supports is used. A
// model listing image-to-image and image-edit therefore starts with image-edit, because that comes
// earlier here. The list is also the full set of names a request may use.
const std::string_view kImageCapabilities[] = {"text-to-image", "image-edit", "image-to-image"};

// image-edit is left out on purpose of the three uses below: the engine check for sd-cpp and
// ComfyUI, the choice of a diffusion model file, and the hardware default for offloading.
bool IsBaseImageCapability(std::string_view c) { return c == "text-to-image" || c == "image-to-image"; }

// A kind reported by the probe is taken as it is; the heuristic is asked only for kUnknown.
// Ranking and the offload decision both go through here, so they agree on what an adapter is.
GPUKind KindOf(const DxGPUInfo& a) {
  return a.Kind == GPUKind::kUnknown ? utils::gpu::ClassifyGPUKindHeuristic(a) : a.Kind;
}

}  // namespace

// Has three outcomes: a capability, an error for a bad request, or a successful empty string.
// Empty means that the model is not an image model, whatever was requested, or that nothing was
// requested and it supports none of the known capabilities. Callers must handle empty apart from
// failure.
base::Result<std::string> resolveImageStartCapability(std::string_view requested, const runtime::ModelInfo& model) {
  if (model.Type != manifest::kModelTypeImageGeneration) return std::string();
  std::string capability(base::TrimSpace(requested));
  if (capability.empty()) {
    for (auto c : kImageCapabilities) {
      if (modelSupportsCapability(std::string(c), model)) return std::string(c);
    }
    return std::string();
  }
  // Unknown names are sorted out before the model is asked, so "inpaint" is reported as
  // unsupported in general, while "image-edit" on a model without it names the model.
  if (std::find(std::begin(kImageCapabilities), std::end(kImageCapabilities), capability) ==
      std::end(kImageCapabilities)) {
    return base::Err("unsupported image capability: {}", capability);
  }
  if (!modelSupportsCapability(capability, model)) {
    return base::Err("model {} does not support {}", model.Name, capability);
  }
  return capability;
}

// An engine not named here serves no image capability. An empty capability also gives false, so
// the caller has to skip this check when there is none.
bool imageEngineServesCapability(std::string_view engine, std::string_view capability) {
  if (engine == runtime::kNameSDCpp || engine == runtime::kNameComfyUI) return IsBaseImageCapability(capability);
  if (engine == runtime::kNameZImageOv) return capability == "text-to-image";
  return false;
}

// Cleans a path as text, without looking at the disk, and always with forward slashes: a\b/../c
// becomes a/c, and /../x becomes /x. The result is never empty; an empty input, or one that
// cancels out like a/.., gives ".".
std::string cleanSlashPath(std::string_view path) {
  const std::string text = base::ReplaceAll(path, "\\", "/");
  // Tested after the backslashes are replaced, so a path starting with a backslash counts as
  // rooted too.
  const bool rooted = !text.empty() && text.front() == '/';
  std::vector<std::string> parts;
  for (const auto& part : base::Split(text, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it only if that is a real name. In ../../x the second ".."
      // finds another ".." and is kept, since removing it would climb one level too few. At a root
      // there is nothing above, so it is dropped.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = (rooted ? "/" : "") + base::Join(parts, "/");
  return out.empty() ? "." : out;
}

// A relative path is looked up under the install folder, an absolute one as it stands. Blank,
// missing, unreadable and directory paths all give false, without an exception.
bool imageDiffusionModelOptionExists(const std::string& install_dir, std::string_view path) {
  if (base::TrimSpace(path).empty()) return false;
  fs::path p(cleanSlashPath(path));
  if (!p.is_absolute()) p = fs::path(install_dir) / p;
  std::error_code ec;
  const auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// A higher number is preferred. An adapter whose kind stays unknown even after the heuristic ranks
// below an integrated one.
int imageGPUKindPriority(const DxGPUInfo& adapter) {
  switch (KindOf(adapter)) {
    case GPUKind::kDiscrete:
    case GPUKind::kExternal:
      return 3;
    case GPUKind::kIntegrated:
      return 2;
    default:
      return 1;
  }
}

// The vendor must already be in lower case, because only the adapter's name is lowered here. Known
// vendors match by ID or by name; any other text is searched in the name, so "3050" can pick out a
// single card.
bool imageGPUVendorMatches(std::string_view vendor, const DxGPUInfo& adapter) {
  const std::string name = base::ToLowerASCII(adapter.Name);
  auto has = [&](std::string_view s) { return name.find(s) != std::string::npos; };
  if (vendor == "amd") return adapter.VendorID == utils::gpu::kVendorAMD || has("amd") || has("radeon");
  if (vendor == "intel") return adapter.VendorID == utils::gpu::kVendorIntel || has("intel") || has("arc");
  if (vendor == "nvidia") return adapter.VendorID == utils::gpu::kVendorNVIDIA || has("nvidia");
  if (vendor.empty()) return true;
  return has(vendor);
}

// Returns nothing when no hardware adapter fits the vendor. Both an empty vendor and "all", in any
// case and with spaces around it, accept every vendor.
std::optional<DxGPUInfo> preferredImageOffloadGPU(const utils::gpu::AdapterMap& adapters, std::string_view vendor_in) {
  std::string vendor = base::ToLowerASCII(base::TrimSpace(vendor_in));
  if (vendor == "all") vendor.clear();
  std::vector<const DxGPUInfo*> candidates;
  for (const auto& [name, adapter] : adapters) {
    // Software adapters are skipped however much memory they report. The pointers lead into the
    // caller's map, which stays unchanged until the winner is copied out below.
    if (!adapter.Software && imageGPUVendorMatches(vendor, adapter)) candidates.push_back(&adapter);
  }
  if (candidates.empty()) return std::nullopt;
  // Kind decides first, then dedicated memory, then the name. The last step makes the choice
  // between equal cards independent of the map's order.
  std::sort(candidates.begin(), candidates.end(), [](const DxGPUInfo* a, const DxGPUInfo* b) {
    const int pa = imageGPUKindPriority(*a), pb = imageGPUKindPriority(*b);
    if (pa != pb) return pa > pb;
    if (a->TotalDedicatedMemory != b->TotalDedicatedMemory) return a->TotalDedicatedMemory > b->TotalDedicatedMemory;
    return a->Name < b->Name;
  });
  return *candidates.front();
}

// Uses the best source available: system counters, then the video memory budget, then the plain
// total. Zero means that nothing is free, while no value means that nothing is known; the caller
// treats the two differently.
std::optional<std::uint64_t> imageGPUFreeDedicatedMemory(const DxGPUInfo& a) {
  if (a.TotalDedicatedMemory > 0 && a.SystemMemoryCountersAvailable) {
    std::uint64_t used = a.SystemDedicatedUsage;
    // A zero counter is taken as having no reading, so the next one is tried. With 16 GiB in
    // total, dedicated usage 0 and local usage 6 GiB, 10 GiB are free.
    if (used == 0) used = a.SystemLocalUsage;
    if (used == 0) used = a.SystemTotalCommitted;
    // The values are unsigned, so usage above the total has to be caught before subtracting or it
    // would wrap to a huge free amount.
    return used < a.TotalDedicatedMemory ? a.TotalDedicatedMemory - used : 0;
  }
  if (a.VideoMemoryInfoAvailable && a.LocalMemoryBudget > 0) {
    return a.LocalMemoryUsage < a.LocalMemoryBudget ? a.LocalMemoryBudget - a.LocalMemoryUsage : 0;
  }
  // With no usage figures at all, the whole dedicated memory counts as free.
  if (a.TotalDedicatedMemory > 0) return a.TotalDedicatedMemory;
  return std::nullopt;
}

// No value means that the adapters give no basis for a decision, as after a failed probe, an empty
// map or an unmatched vendor; the option then keeps what it had.
std::optional<bool> imageOffloadToCPUDefaultForAdapters(const base::Result<utils::gpu::AdapterMap>& adapters,
                                                        std::string_view vendor) {
  if (!adapters || adapters->empty()) return std::nullopt;
  auto gpu = preferredImageOffloadGPU(*adapters, vendor);
  if (!gpu) return std::nullopt;
  // Decided before memory is looked at, since an integrated adapter may report no dedicated memory
  // and would otherwise end up undecided.
  if (KindOf(*gpu) == GPUKind::kIntegrated) return true;
  auto free = imageGPUFreeDedicatedMemory(*gpu);
  if (!free) return std::nullopt;
  // Strictly less: an adapter with exactly the threshold free keeps its weights on the GPU.
  return *free < kImageOffloadThresholdBytes;
}

// The request's value wins, then the hardware default, and otherwise the record keeps the
// catalogue's value. Engines other than sd-cpp are left untouched.
void applyImageStartOffloadPreference(runtime::ImageModelOptions* options, std::string_view capability,
                                      std::string_view engine, const std::optional<startModelImageBody>& body,
                                      const std::function<std::optional<bool>()>& hardware_default) {
  if (options == nullptr || engine != kSDCpp) return;
  // Tests whether a value was sent, not whether it is true, so an explicit false also ends the
  // decision. It stands before the capability check and so counts for image-edit too.
  if (body && body->OffloadToCPU) {
    options->OffloadToCPU = *body->OffloadToCPU;
    return;
  }
  if (!IsBaseImageCapability(capability) || !hardware_default) return;
  // The callback runs only once the cases above have left the question open, so the adapters are
  // not probed for nothing.
  if (auto decided = hardware_default()) options->OffloadToCPU = *decided;
}

// ---- Service steps ----

std::optional<bool> ModelService::imageOffloadToCPUDefaultForHardware(const std::string& vendor) {
  if (!adapterProbe_) return std::nullopt;
  return imageOffloadToCPUDefaultForAdapters(adapterProbe_(), vendor);
}

// Gives the saved file only if the settings belong to this model and engine and the file still
// exists. Every other case returns no value rather than an error, so outdated settings do not
// block a start.
std::optional<std::string> ModelService::configuredImageDiffusionModel(const std::string& name,
                                                                       const std::string& engine,
                                                                       const runtime::ModelInfo& model) {
  const auto saved = launchConfigForModel(name);
  if (!launchConfigMatchesModel(saved, engine, "", model)) return std::nullopt;
  auto value = base::GetString(saved->Options, "diffusion_model");
  if (!value) return std::nullopt;
  const std::string path = cleanSlashPath(base::TrimSpace(*value));
  // A blank setting comes out of cleaning as ".", which is why that is tested as well as the empty
  // string.
  if (path.empty() || path == "." || !imageDiffusionModelOptionExists(model.InstallPath, path)) return std::nullopt;
  return path;
}

// The order matters: the catalogue's parameters fill the record first, the engine is settled next,
// and the file choice and offload preference, which both depend on the engine, may then override
// the catalogue.
base::Result<runtime::ModelStartOptions> ModelService::imageStartOptions(const runtime::ModelInfo& model,
                                                                         const startModelBody& body) {
  const std::string& name = body.Model;
  auto capability = resolveImageStartCapability(body.ImageCapability, model);
  if (!capability) return tl::unexpected(capability.error());
  auto record = std::make_shared<runtime::ImageModelOptions>(runtime::NewImageModelOptions());
  if (model.Parameters.is_object()) record->FromMap(model.Parameters);
  if (!base::TrimSpace(record->DiffusionModel).empty()) record->DiffusionModelSource = "manifest";

  std::string engine(base::TrimSpace(body.InferenceEngine));
  if (engine.empty()) {
    // Only a request without an engine is resolved; the resolved name then passes through the same
    // capability check as a requested one.
    auto resolved = resolveInferenceEngineForStart(name, "");
    if (!resolved) return tl::unexpected(resolved.error());
    engine = std::string(base::TrimSpace(*resolved));
  }

  if (engine == kSDCpp && IsBaseImageCapability(*capability)) {
    auto selection = inference_->ImageModels().GetImageCustomModelSelection(name);
    // A selection that cannot be read ends the start. Going on would silently launch a different
    // file from the one the user may have chosen.
    if (!selection) return tl::unexpected(selection.error());
    if (!base::TrimSpace(*selection).empty()) {
      // The selection is relative to the custom folder, while the option is relative to the
      // install folder: mine/z.gguf becomes custom_zimage_models/mine/z.gguf.
      record->DiffusionModel = cleanSlashPath(std::string(kCustomImageModelDir) + "/" + cleanSlashPath(*selection));
      record->DiffusionModelSource = "custom_selection";
    } else if (base::TrimSpace(record->DiffusionModel).empty()) {
      if (auto configured = configuredImageDiffusionModel(name, std::string(kSDCpp), model)) {
        record->DiffusionModel = *configured;
        record->DiffusionModelSource = "launch_config";
      }
    }
  }

  // An empty capability passes on any engine, as there is nothing to check.
  if (!capability->empty() && !imageEngineServesCapability(engine, *capability)) {
    return base::Err("runtime {} does not support {} for model {}", engine, *capability, name);
  }
  applyImageStartOffloadPreference(record.get(), *capability, engine, body.Image,
                                   [&] { return imageOffloadToCPUDefaultForHardware(model.Vendor); });
  record->ImageCapability = *capability;

  runtime::ModelStartOptions out;
  out.Options = record;
  out.ImageCapability = *capability;
  // The engine checked above is the engine launched, so a start never lands
  // on an engine that was not asked whether it serves the capability.
  out.InferenceEngine = engine;
  return out;
}

}  // namespace brindell::service::model
