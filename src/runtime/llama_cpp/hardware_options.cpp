// Start options suited to this machine for a chat model: the cache types
// and GPU settings as given or defaulted, and the GPU layer count from
// llama-server itself, from the CPU-only rule, or from trial launches.
#include "base/text/text.h"
#include "platform/fs/junction.h"
#include "runtime/llama_cpp/command_line/gpu_devices.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/options/gpu_options.h"
#include "runtime/options/options.h"

#include <algorithm>
#include <filesystem>

namespace brindell::runtime::llama_cpp {

namespace fs = std::filesystem;

namespace {

// Puts the path in front of the system's message, which does not name the file on its own.
base::Error StatError(const std::string& path, const std::error_code& ec) {
  return base::Error(fmt::format("stat {}: {}", path, ec.message()));
}

}  // namespace

// The two model types treat the file name differently. A multimodal model must name its file, and
// that file must exist; a text model may leave it out or name one that is gone, and gets the first
// .gguf file in the folder.
base::Result<std::string> resolveMainGgufForHardwareBench(const std::string& model_dir, const std::string& model_type,
                                                          const std::string& main_gguf) {
  std::error_code ec;
  (void)fs::status(model_dir, ec);
  if (ec) return base::Err(StatError(model_dir, ec));
  if (model_type == "multimodal") {
    if (base::TrimSpace(main_gguf).empty()) return base::Err("multimodal model requires maingguf filename for hardware probe");
    std::string path = (fs::path(model_dir) / main_gguf).string();
    (void)fs::status(path, ec);
    // A missing file can show up as an error in ec or just as a not-found status. In the second
    // case ec is empty, so a no-such-file code is put in its place and the message still states a
    // cause.
    if (ec || !fs::exists(path, ec)) {
      return base::Err(StatError(path, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
    }
    return path;
  }
  if (model_type == "text-generation") {
    std::vector<std::string> ggufs;
    // The error_code forms keep the walk from throwing. An error part way ends the loop, and the
    // check below then rejects the incomplete list.
    for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".gguf") ggufs.push_back(it->path().filename().string());
    }
    if (ec || ggufs.empty()) return base::Err("no gguf under model path");
    // Directory order is unspecified, so sorting makes the choice repeatable. It also puts the
    // first part of a split model in front: "m-00001-of-00003.gguf" sorts before
    // "m-00002-of-00003.gguf".
    std::sort(ggufs.begin(), ggufs.end());
    std::string first = (fs::path(model_dir) / ggufs.front()).string();
    if (main_gguf.empty()) return first;
    std::string named = (fs::path(model_dir) / main_gguf).string();
    return fs::exists(named, ec) ? named : first;
  }
  return base::Err("unsupported model type for hardware probe: {}", model_type);
}

// Returns an empty string both when no name was given and when the file does not exist. A caller
// that must tell these apart has to look at mmproj itself, as the one below does.
std::string resolveMmprojForHardwareProbe(const std::string& model_dir, const std::string& mmproj) {
  std::string name(base::TrimSpace(mmproj));
  if (name.empty()) return {};
  std::string path = (fs::path(model_dir) / name).string();
  std::error_code ec;
  return fs::exists(path, ec) ? path : std::string();
}

// Rejects bad input first, then finds llama-server and the model, and settles the GPU layers last,
// because trial launches need all of these.
base::Result<base::Json> LlamaCppRuntime::SuggestHardwareAdaptedChatOptions(
    const base::Context& ctx, const ModelInfo& model, const std::string& variant, int context_size,
    const std::string& main_gguf, const std::string& mmproj, const std::string& cache_type_k,
    const std::string& cache_type_v, base::Json* options) {
  if (context_size < 1) return base::Err("context_size must be positive");
  base::Json local = base::Json::object();
  // With options given, opts is the caller's own object, so a value that is not an object is
  // replaced there too. Without options, a local object stands in.
  base::Json& opts = options != nullptr ? *options : local;
  if (!opts.is_object()) opts = base::Json::object();
  if (auto st = applyConfiguredGPUOptions(opts); !st) return tl::unexpected(st.error());

  std::string k = cache_type_k.empty() ? "f16" : cache_type_k;
  // An empty value type follows the key type: "q8_0" and "" give q8_0 for both, and two empty
  // strings give f16 for both.
  std::string v = cache_type_v.empty() ? k : cache_type_v;
  if (auto st = ValidateLlamaCppCacheQuantType(k); !st) return base::WrapErr(st.error(), "cache_type_k: {}");
  if (auto st = ValidateLlamaCppCacheQuantType(v); !st) return base::WrapErr(st.error(), "cache_type_v: {}");
  k = base::ToLowerASCII(base::TrimSpace(k));
  v = base::ToLowerASCII(base::TrimSpace(v));

  if (GetInstallStatus() != kInstallStatusInstalled) return base::Err("llama.cpp runtime not installed");
  base::Json variant_options = base::Json::object();
  if (!base::TrimSpace(variant).empty()) variant_options["llama_cpp_variant"] = variant;
  auto launch = resolveLaunchContext(variant_options);
  if (!launch) return tl::unexpected(launch.error());
  const std::string exe = llamaServerExecutableForInstallPath(launch->installPath);
  {
    std::error_code ec;
    (void)fs::status(exe, ec);
    // Checked here so that a missing program is reported with its path, before any launch is
    // tried.
    if (ec || !fs::exists(exe, ec)) {
      base::Error cause = StatError(exe, ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory));
      return base::WrapErr(cause, "llama-server not found at {}: {}", exe);
    }
  }
  std::string model_dir = model.InstallPath;
  // If no junction can be made, the install path itself is used and the work goes on.
  if (auto junction = platform::CreateJunction(model.InstallPath)) model_dir = junction->string();
  auto gguf = resolveMainGgufForHardwareBench(model_dir, model.Type, main_gguf);
  if (!gguf) return base::WrapErr(gguf.error(), "resolve gguf: {}");
  std::string projector;
  if (model.Type == "multimodal") {
    projector = resolveMmprojForHardwareProbe(model_dir, mmproj);
    // A projector that was named but not found does not stop the probe; it is logged and the probe
    // runs without one.
    if (projector.empty() && !base::TrimSpace(mmproj).empty()) {
      logr().Debug("llama.cpp 硬件适配: mmproj 路径无效，探测时不加载视觉投影", {{"mmproj", mmproj}, {"model", model.Name}});
    }
  }

  // Built without gpu_layers. The CPU exit below sets it to 0, the trial launches set it to the
  // number found, and the exit for native support leaves it out, with gpu_layers_auto already
  // true.
  base::Json result = base::Json::object();
  result["context_size"] = context_size;
  result["enable_thinking"] = false;
  result["gpu_layers_auto"] = true;
  result["cache_type_k"] = k;
  result["cache_type_k_auto"] = true;
  result["cache_type_v"] = v;
  result["cache_type_v_auto"] = true;
  for (const char* key : {"gpu_device_mode", "gpu_devices", "gpu_split_mode", "gpu_tensor_split"}) {
    // Options that are not set become empty strings, so the result has all four keys.
    auto text = base::GetString(opts, key);
    result[key] = text ? *text : std::string();
  }
  std::string mode = NormalizeLlamaCppGPUDeviceMode(base::GetString(opts, "gpu_device_mode").value_or(""));
  if (currentPlatformVendor() == kVendorCPU || mode == "cpu") {
    result["gpu_layers"] = 0;
    return result;
  }
  if (launch->variantID == "standard" && !launch->isPhison && supportsNativeGPULayersAuto(ctx, *launch, launchServices())) {
    return result;
  }
  ProbeDescription desc;
  desc.launch = *launch;
  desc.cacheTypeK = k;
  desc.cacheTypeV = v;
  // On for a model that supports it unless the option is a real boolean false. A missing option or
  // the text "false" does not turn it off.
  desc.mtp = model.SupportsMTP() && !(opts.contains("mtp_speculative_decoding") &&
                                      opts["mtp_speculative_decoding"].is_boolean() &&
                                      !opts["mtp_speculative_decoding"].get<bool>());
  auto n = probeNglByStartingLlamaServer(ctx, *gguf, context_size, projector, opts, desc);
  if (!n) return tl::unexpected(n.error());
  result["gpu_layers"] = *n;
  return result;
}

}  // namespace brindell::runtime::llama_cpp
