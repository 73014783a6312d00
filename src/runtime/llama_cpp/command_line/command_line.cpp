/*
 * Turns a model's options into the argument list for llama-server. BuildLlamaServerArgs drives it:
 * model and port first, then flags that depend on the model type, then the advanced flags, then
 * the DFlash and MTP speculative ones. The advanced step checks numeric bounds, sizes the thread
 * pools, resolves GPU devices and may drop the layer count, working on a copy so that the caller's
 * options stay as given. Small helpers add a flag only when its option is readable, so an absent
 * option usually leaves no trace on the command line. The two apply functions are different: they
 * rewrite the options object itself.
 */
#include "runtime/llama_cpp/command_line/command_line.h"

#include "base/text/text.h"
#include "platform/hardware/perf.h"
#include "runtime/llama_cpp/command_line/option_values.h"
#include "runtime/options/gpu_options.h"
#include "runtime/options/reasoning.h"
#include "runtime/server/option_bounds.h"
#include "runtime/server/start_error.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

namespace brindell::runtime::llama_cpp {

namespace {

using Args = std::vector<std::string>;

void AddFloat(Args& args, const base::Json& options, std::string_view key, const char* flag) {
  if (auto v = optionFloatString(options, key)) args.insert(args.end(), {flag, *v});
}

void AddInt(Args& args, const base::Json& options, std::string_view key, const char* flag) {
  if (auto v = optionInt(options, key)) args.insert(args.end(), {flag, std::to_string(*v)});
}

// Zero and negative values add nothing, unlike AddNonNegativeInt, which passes zero on as a real
// setting.
void AddPositiveInt(Args& args, const base::Json& options, std::string_view key, const char* flag) {
  if (auto v = optionInt(options, key); v && *v > 0) args.insert(args.end(), {flag, std::to_string(*v)});
}

void AddNonNegativeInt(Args& args, const base::Json& options, std::string_view key, const char* flag) {
  if (auto v = optionInt(options, key); v && *v >= 0) args.insert(args.end(), {flag, std::to_string(*v)});
}

void AddFlag(Args& args, const base::Json& options, std::string_view key, const char* flag) {
  if (optionTrue(options, key)) args.emplace_back(flag);
}

void Append(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

// The value as a command line shows it: texts unchanged, numbers in their
// shortest form (base::FormatFloat).
std::string DefaultText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  // Tested before is_number_integer, which is also true for unsigned values in nlohmann::json; the
  // other order would read numbers above the int64 maximum as signed.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

// Accepts a number only if it fills the whole text: "4096" gives 4096, while "4096.0", "4k", an
// empty text or a value too large for int give 0.
int AtoiOrZero(std::string_view s) {
  int n = 0;
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

}  // namespace

Args llamaCppSamplingArgs(const base::Json& options) {
  Args args;
  AddFloat(args, options, "temperature", "--temp");
  AddFloat(args, options, "top_p", "--top-p");
  // Zero is passed on, so top_k 0 becomes "--top-k 0"; a negative value adds no flag.
  AddNonNegativeInt(args, options, "top_k", "--top-k");
  AddFloat(args, options, "repeat_penalty", "--repeat-penalty");
  AddFloat(args, options, "min_p", "--min-p");
  AddFloat(args, options, "presence_penalty", "--presence-penalty");
  AddFloat(args, options, "frequency_penalty", "--frequency-penalty");
  return args;
}

Args llamaCppMaxTokensArgs(const base::Json& options) {
  Args args;
  // The bounds check admits -1 and 0 for max_tokens, but neither reaches the command line.
  AddPositiveInt(args, options, "max_tokens", "--n-predict");
  return args;
}

// The first key with a readable boolean decides, so enable_thinking beats enable_think. A value
// that cannot be read as a boolean is passed over and the next key gets its chance; if neither can
// be read, no flag is added.
Args llamaCppReasoningArgs(const base::Json& options) {
  for (const char* key : {"enable_thinking", "enable_think"}) {
    if (!options.is_object() || !options.contains(key)) continue;
    if (auto on = BoolFromAny(options[key])) return {"--reasoning", *on ? "on" : "off"};
  }
  return {};
}

void applyLlamaCppManifestMaxTokens(base::Json& options, const ModelInfo& model) {
  if (!options.is_object()) options = base::Json::object();
  // Zero, negative and oversized lengths count as not set, so they can never win the minimum
  // below.
  auto readable = [](std::optional<std::int64_t> n) -> std::optional<std::int64_t> {
    if (n && *n > 0 && *n <= kMaxLlamaCppInt) return n;
    return std::nullopt;
  };
  // The person's longest answer is the engine's default for requests that
  // set none; the manifest's length is the model's own ceiling, so the
  // shorter of the two wins, and either alone stands.
  const auto asked = readable(optionInt(options, "max_tokens"));
  const auto manifest = readable(optionInt(model.Parameters, "max_tokens"));
  // Erased before the result is written, so an unusable value does not linger. Asked 4096 with
  // manifest 2048 gives 2048; asked -1 with manifest 2048 also gives 2048; with neither usable the
  // key is gone.
  options.erase("max_tokens");
  if (asked && manifest) {
    options["max_tokens"] = std::min(*asked, *manifest);
  } else if (asked || manifest) {
    options["max_tokens"] = asked ? *asked : *manifest;
  }
}

// Translates options that are already settled into flags, with no bounds check of its own apart
// from the cache defaults. Device arguments are the only step that can fail. Launches come through
// llamaCppAdvancedArgsForLaunch, which checks and adjusts the options first.
base::Result<Args> llamaCppAdvancedArgs(const base::Json& options) {
  Args args;
  std::int64_t cache_ram = optionInt(options, "cache_ram").value_or(8192);
  // -1 and 0 are passed through as given; only values below -1 fall back to the default.
  if (cache_ram < -1) cache_ram = 8192;
  args.insert(args.end(), {"--cache-ram", std::to_string(cache_ram)});
  AddFlag(args, options, "no_mmap", "--no-mmap");
  auto devices = llamaCppDeviceArgs(options);
  if (!devices) return tl::unexpected(devices.error());
  Append(args, *devices);
  // DFlash adds its own --spec-type in llamaCppDFlashArgs, so the ngram arguments are left out
  // when both options are on.
  if (optionTrue(options, "ngram_speculative_decoding") && !optionTrue(options, "enable_dflash")) {
    Append(args, llamaCppNgramSpeculativeArgs(options));
  }
  // Passed even when the option is absent, with one slot as the default.
  args.insert(args.end(), {"-np", std::to_string(optionInt(options, "parallel").value_or(1))});
  AddInt(args, options, "gpu_layers", "-ngl");
  AddInt(args, options, "batch_size", "--batch-size");
  AddInt(args, options, "ubatch_size", "--ubatch-size");
  AddInt(args, options, "threads", "--threads");
  AddInt(args, options, "threads_batch", "--threads-batch");
  if (auto k = optionString(options, "cache_type_k")) args.insert(args.end(), {"--cache-type-k", *k});
  if (auto v = optionString(options, "cache_type_v")) args.insert(args.end(), {"--cache-type-v", *v});
  AddFlag(args, options, "cont_batching", "--cont-batching");
  AddFlag(args, options, "no_kv_offload", "--no-kv-offload");
  std::int64_t cache_reuse = optionInt(options, "cache_reuse").value_or(256);
  // Absent means 256, while an explicit 0 leaves the flag out.
  if (cache_reuse > 0) args.insert(args.end(), {"--cache-reuse", std::to_string(cache_reuse)});
  return args;
}

// A positive limit, or the lack of a processor counter, hands the decision to UsableProcessors.
// Otherwise the supplied counter is used, raised to at least 1 so that the thread bounds and the
// pool size never start from zero.
int llamaCppUsableProcessors(const LaunchServices& services) {
  const int limit = services.processor_limit ? services.processor_limit() : 0;
  if (limit > 0 || !services.online_processors) return UsableProcessors(limit);
  return std::max(1, services.online_processors());
}

std::optional<double> measureFreeProcessorsForLaunch() {
  return platform::MeasureFreeProcessors(kFreeProcessorsWindow);
}

// Sizes one pool and uses it for both counts. With 16 usable and all 16 free, most is 15, least is
// 2 and the pool is floor(12) = 12. With only 2 free, floor(1.5) = 1 is raised to 2. The model
// size can then lower the result further, even below least, but never below 1.
LlamaCppThreadCounts llamaCppDefaultThreads(const LlamaCppThreadMachine& machine) {
  const int usable = std::max(1, machine.usable);
  // One for the program itself (its HTTP relay, the panel, the desktop)
  // above four, where it costs a fifth of the speed or less.
  const int most = usable > 4 ? usable - 1 : usable;
  // With no measurement, or one that is not finite, each usable processor counts as free. Testing
  // for finite comes first because a NaN would pass through std::clamp and make the cast to int
  // undefined.
  double free = static_cast<double>(usable);
  if (machine.free && std::isfinite(*machine.free)) free = std::clamp(*machine.free, 0.0, free);
  // A pool that takes every free processor stalls on the first one that
  // other work takes back: measured, a quarter kept free costs an idle
  // machine little and saves a loaded one most of its speed. The kernel
  // shares the processors out among sessions, so the engine gets some of
  // them even when other work keeps every one busy: there, one thread per
  // six processors ran as fast as the best count and one alone slower.
  const int least = std::min(most, std::max(1, usable / 6));
  int pool = std::clamp(static_cast<int>(std::floor(free * 3 / 4)), least, most);
  // A small model's token is too short to share out: the threads would
  // spend it waiting for each other.
  if (machine.model_bytes > 0) {
    const std::uint64_t by_size = std::max<std::uint64_t>(1, machine.model_bytes / kLlamaCppBytesPerThread);
    // The minimum is taken in 64 bits, so a huge model's thread count is cut down to the pool
    // before it is narrowed to int.
    pool = static_cast<int>(std::min<std::uint64_t>(by_size, static_cast<std::uint64_t>(pool)));
  }
  return {pool, pool};
}

// Checks the options as the caller gave them, before defaults are filled in. The two thread rows
// take their ceiling from this machine, so a count accepted on one computer may be refused on a
// smaller one; the other ceilings are constants.
base::Status checkLlamaCppOptionBounds(const base::Json& options, int usable_processors) {
  // Rows without field names read as key, lowest value, highest value. The later rows name their
  // fields because they also set cut_floats or real.
  const OptionBound bounds[] = {
      {"context_size", 1, kMaxLlamaCppContextSize},
      {"parallel", 1, kMaxLlamaCppParallel},
      {"gpu_layers", -1, kMaxLlamaCppGPULayers},
      {"batch_size", 1, kMaxLlamaCppBatchSize},
      {"ubatch_size", 1, kMaxLlamaCppBatchSize},
      {"threads", 1, usable_processors},
      {"threads_batch", 1, usable_processors},
      {"max_tokens", -1, kMaxLlamaCppInt},
      {"top_k", 0, kMaxLlamaCppInt},
      {"cache_ram", -1, kMaxLlamaCppInt},
      {"cache_reuse", 0, kMaxLlamaCppContextSize},
      {"spec_ngram_size_n", 0, kMaxLlamaCppNgram},
      {"draft_min", 0, kMaxLlamaCppNgram},
      {"draft_max", 0, kMaxLlamaCppNgram},
      {"dflash_gpu_layers", 0, kMaxLlamaCppGPULayers},
      {"dflash_draft_min", 0, kMaxLlamaCppNgram},
      {"dflash_draft_max", 0, kMaxLlamaCppNgram},
      {"mtp_draft_max", 1, kMaxLlamaCppMTPDraft},
      {.key = "ssd_kv_offload_gb", .min = -1, .max = kMaxPhisonCacheGB, .cut_floats = true},
      {.key = "dram_kv_offload_gb", .min = 0, .max = kMaxPhisonCacheGB, .cut_floats = true},
      {.key = "vram_experts_cached_gb", .min = 0, .max = kMaxPhisonCacheGB, .cut_floats = true},
      {.key = "dram_experts_cached_gb", .min = 0, .max = kMaxPhisonCacheGB, .cut_floats = true},
      {.key = "temperature", .min = 0, .max = 100, .real = true},
      {.key = "top_p", .min = 0, .max = 1, .real = true},
      {.key = "min_p", .min = 0, .max = 1, .real = true},
      {.key = "repeat_penalty", .min = 0, .max = 100, .real = true},
      {.key = "presence_penalty", .min = -2, .max = 2, .real = true},
      {.key = "frequency_penalty", .min = -2, .max = 2, .real = true},
  };
  return CheckOptionBounds(options, bounds);
}

// Runs in a fixed order: bounds, thread sizing, device resolution, native layer detection, then
// translation into flags. A bounds error ends it before the processors are measured or any probe
// runs, whereas a failed device lookup or help probe is only logged and the launch goes on with
// what the options say.
base::Result<Args> llamaCppAdvancedArgsForLaunch(const base::Context& ctx, const base::Json& options,
                                                 const LaunchContext& launch, const LaunchServices& services,
                                                 const std::string& model_file) {
  // A pool of a hundred thousand threads takes the machine down before the
  // engine has read its model: the numbers are checked before anything runs.
  const int usable = llamaCppUsableProcessors(services);
  if (auto st = checkLlamaCppOptionBounds(options, usable); !st) {
    return tl::unexpected(st.error());
  }
  // An explicit threads value switches sizing off for both counts. If only threads_batch is given,
  // threads is sized and the given batch count is kept.
  const bool size_threads = !optionInt(options, "threads");
  const bool size_batch_threads = size_threads && !optionInt(options, "threads_batch");
  LlamaCppThreadCounts counts;
  if (size_threads) {
    LlamaCppThreadMachine machine{.usable = usable};
    if (services.free_processors) machine.free = services.free_processors();
    std::error_code ec;
    if (!model_file.empty()) {
      // The error_code overload does not throw; if the size cannot be read, model_bytes keeps its
      // initial value and the start continues.
      const std::uintmax_t bytes = std::filesystem::file_size(model_file, ec);
      if (!ec) machine.model_bytes = bytes;
    }
    counts = llamaCppDefaultThreads(machine);
    if (services.log != nullptr) {
      std::vector<logger::Attr> fields = {{"threads", counts.threads},
                                          {"usable_processors", usable},
                                          {"model_bytes", machine.model_bytes}};
      if (size_batch_threads) fields.emplace_back("threads_batch", counts.threads_batch);
      // Rounded to one decimal for the log only: 5.4321 is shown as 5.4, while the sizing above
      // used the full value.
      if (machine.free) fields.emplace_back("free_processors", std::round(*machine.free * 10) / 10);
      services.log->Info("llama.cpp: threads sized to the free processors and the model", std::move(fields));
    }
  }
  // Null options hold neither thread key, so both counts were sized above. The device and layer
  // steps have nothing to work on, and a small object with the two counts is enough.
  if (options.is_null()) {
    return llamaCppAdvancedArgs(base::Json{{"threads", counts.threads}, {"threads_batch", counts.threads_batch}});
  }
  std::string mode = "auto";
  if (auto m = optionTrimmedString(options, "gpu_device_mode")) mode = NormalizeLlamaCppGPUDeviceMode(*m);
  // Copied only when a step below changes something: the start records the
  // options as the caller gave them.
  const base::Json* current = &options;
  base::Json changed;
  if (mode == "selected") {
    std::string devices = NormalizedCommaList(optionTrimmedString(options, "gpu_devices").value_or(""));
    DeviceResolution r =
        resolveWindowsLlamaCppGPUDevices(ctx, launch.installPath, SplitCommaList(devices), services.list_devices);
    // The launch continues with gpu_devices as the caller wrote it.
    if (r.error) {
      if (services.log != nullptr) {
        services.log->Warn("llama.cpp GPU device placeholder resolution failed; keeping runtime auto selection",
                           {{"gpu_devices", devices}, {"variant_id", launch.variantID}, {"error", r.error->message()}});
      }
    } else if (r.replaced) {
      changed = *current;
      changed["gpu_devices"] = base::Join(r.ids, ",");
      current = &changed;
    }
  }
  // The probe stands last because it may run the server's help; the cheaper tests rule it out
  // first. An explicit layer count is dropped only when it is marked as chosen automatically, so a
  // number picked by the user stays.
  if (mode != "cpu" && optionInt(*current, "gpu_layers") && optionTrue(*current, "gpu_layers_auto") &&
      supportsNativeGPULayersAuto(ctx, launch, services)) {
    if (current != &changed) {
      changed = *current;
      current = &changed;
    }
    // Without the key, llamaCppAdvancedArgs adds no -ngl.
    changed.erase("gpu_layers");
    if (services.log != nullptr) {
      services.log->Info("llama.cpp: using native gpu-layers auto",
                         {{"variant_id", launch.variantID}, {"version", launch.version}});
    }
  }
  if (size_threads) {
    if (current != &changed) {
      changed = *current;
      current = &changed;
    }
    // Filled in after the bounds check, which is sound because the pool never exceeds the usable
    // count that serves as the ceiling.
    changed["threads"] = counts.threads;
    if (size_batch_threads) changed["threads_batch"] = counts.threads_batch;
  }
  return llamaCppAdvancedArgs(*current);
}

// Says yes only for the standard variant outside Phison launches, and only if the help text of the
// installed server shows the feature. The variant test comes first, so other builds are never
// probed.
bool supportsNativeGPULayersAuto(const base::Context& ctx, const LaunchContext& launch,
                                 const LaunchServices& services) {
  if (NormalizeLlamaCppVariantID(launch.variantID) != "standard" || launch.isPhison) return false;
  // A help function in services replaces the real run of the executable; both receive the same
  // path and install directory.
  HelpProbeResult help = services.help
                             ? services.help(ctx, llamaServerExecutableForInstallPath(launch.installPath),
                                             launch.installPath)
                             : RunLlamaServerHelp(ctx, llamaServerExecutableForInstallPath(launch.installPath),
                                                  launch.installPath);
  // A failed probe counts as no support, so the caller keeps the explicit layer count.
  if (!help.status) {
    if (services.log != nullptr) {
      services.log->Debug("llama.cpp native gpu-layers auto detection failed; falling back to explicit ngl",
                          {{"variant_id", launch.variantID},
                           {"install_path", launch.installPath},
                           {"error", help.status.error().message()}});
    }
    return false;
  }
  return llamaCppHelpSupportsNativeGPULayersAuto(help.output);
}

// A text heuristic: "auto", "all" and one spelling of the layer flag must each occur somewhere in
// the help, in any letter case and not necessarily on the same line.
bool llamaCppHelpSupportsNativeGPULayersAuto(std::string_view help) {
  std::string lower = base::ToLowerASCII(help);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  return has("auto") && has("all") && (has("--n-gpu-layers") || has("--gpu-layers") || has("-ngl"));
}

// Each known type has its own flag name for the match size, and only ngram-mod takes the draft
// limits as well. Any other spec_type is passed on with no tuning flags. Zero sizes are dropped,
// although the bounds check admits them.
Args llamaCppNgramSpeculativeArgs(const base::Json& options) {
  std::string type = optionString(options, "spec_type").value_or("ngram-mod");
  Args args = {"--spec-type", type};
  if (type == "ngram-mod") {
    AddPositiveInt(args, options, "spec_ngram_size_n", "--spec-ngram-mod-n-match");
    AddPositiveInt(args, options, "draft_min", "--spec-ngram-mod-n-min");
    AddPositiveInt(args, options, "draft_max", "--spec-ngram-mod-n-max");
  } else if (type == "ngram-map-k") {
    AddPositiveInt(args, options, "spec_ngram_size_n", "--spec-ngram-map-k-size-n");
  } else if (type == "ngram-simple") {
    AddPositiveInt(args, options, "spec_ngram_size_n", "--spec-ngram-simple-size-n");
  } else if (type == "ngram-map-k4v") {
    AddPositiveInt(args, options, "spec_ngram_size_n", "--spec-ngram-map-k4v-size-n");
  }
  return args;
}

// Gives an empty list when DFlash is off, so the caller can append the result without asking. When
// it is on, an unsupported variant, a missing file name and a missing draft file each fail the
// start instead of quietly running without DFlash.
base::Result<Args> llamaCppDFlashArgs(std::string_view model_dir, const base::Json& options) {
  if (!optionTrue(options, "enable_dflash")) return Args{};
  if (!optionTrue(options, "supports_dflash")) {
    return base::Err(NewStartModelError(std::string(kStartInvalidOptions), "dflash is not supported by this model variant"));
  }
  std::optional<std::string> name = optionTrimmedString(options, "dflash");
  if (!name) return base::Err(NewStartModelError(std::string(kStartInvalidOptions), "options missing dflash"));
  std::string path = (std::filesystem::path(std::string(model_dir)) / *name).string();
  std::error_code ec;
  // With the error_code overload, a path that cannot be examined returns false and is reported as
  // missing too, instead of throwing.
  if (!std::filesystem::exists(path, ec)) {
    return base::Err(StartModelError(std::string(kStartModelFileMissing), "dflash draft model file is missing")
                         .WithDetail("path", path)
                         .WithDetail("filename", *name)
                         .ToError());
  }
  Args args = {"--model-draft", path, "--spec-type", optionString(options, "dflash_spec_type").value_or("draft-dflash")};
  AddNonNegativeInt(args, options, "dflash_gpu_layers", "--gpu-layers-draft");
  AddNonNegativeInt(args, options, "dflash_draft_min", "--spec-draft-n-min");
  // Zero is passed on for the layers and the minimum above, but a maximum of zero adds no flag.
  AddPositiveInt(args, options, "dflash_draft_max", "--spec-draft-n-max");
  return args;
}

// Absent, below 1 or above the ceiling all give 2; the value is replaced, not clamped to the
// nearest limit.
std::int64_t llamaCppMTPDraftMax(const base::Json& options) {
  std::optional<std::int64_t> n = optionInt(options, "mtp_draft_max");
  return n && *n >= 1 && *n <= kMaxLlamaCppMTPDraft ? *n : 2;
}

// Rewrites the options for an MTP launch. Context size and layer count are filled only if missing,
// while the slot count and the other speculative modes are overridden whatever the caller chose.
// The matching "_auto" keys mark values set here rather than by the user. Anything but an object
// is left untouched.
void applyMTPForcedLaunchOptions(base::Json& options) {
  if (!options.is_object()) return;
  bool context_filled = false;
  // Zero or a negative size counts as missing. The layer count below is judged differently: any
  // readable number stays, including 0 and -1.
  if (auto n = optionInt(options, "context_size"); !n || *n <= 0) {
    options["context_size"] = 256144;
    context_filled = true;
  }
  bool layers_filled = false;
  if (!optionInt(options, "gpu_layers")) {
    options["gpu_layers"] = 99;
    layers_filled = true;
  }
  options["parallel"] = 1;
  options["parallel_auto"] = true;
  options["ngram_speculative_decoding"] = false;
  options["ngram_speculative_decoding_auto"] = true;
  options["enable_dflash"] = false;
  options["enable_dflash_auto"] = true;
  options["mtp_speculative_decoding"] = true;
  options["mtp_draft_max"] = llamaCppMTPDraftMax(options);
  // Set only when the value was filled above, so a size given by the caller is not newly marked as
  // automatic.
  if (context_filled) options["context_size_auto"] = true;
  if (layers_filled) options["gpu_layers_auto"] = true;
  // These keys tune the ngram mode that was just switched off.
  for (const char* key : {"spec_type", "spec_ngram_size_n", "draft_min", "draft_max"}) options.erase(key);
}

// Reads the draft maximum through the same function that applyMTPForcedLaunchOptions uses, so the
// flag agrees with the stored option, and it still gets a valid number if that step did not run.
Args llamaCppMTPFixedArgs(const base::Json& options) {
  return {"-fa", "on", "--spec-type", "draft-mtp", "--spec-draft-n-max", std::to_string(llamaCppMTPDraftMax(options))};
}

// Any error returns in place of the result, so a half-built argument list never reaches the
// caller. Embedding and reranking models skip sampling, reasoning, context size and projector
// flags, but still go through the advanced step with its bounds check.
base::Result<LlamaServerCommandLine> BuildLlamaServerArgs(const base::Context& ctx, const LlamaServerLaunch& model,
                                                          const base::Json& options, const LaunchContext& launch,
                                                          const LaunchServices& services) {
  LlamaServerCommandLine out;
  Args& args = out.args;
  args = {"--jinja", "-m", model.mainGGUF};
  // The engine names its model in every answer; without an alias that name
  // is the file's path (a temporary link), which clients would see.
  if (!model.modelName.empty()) args.insert(args.end(), {"--alias", model.modelName});
  args.insert(args.end(), {"--port", std::to_string(model.port)});
  if (model.modelType == "embedding") {
    args.emplace_back("--embedding");
  } else if (model.modelType == "reranking") {
    args.emplace_back("--reranking");
  } else {
    bool chat = model.modelType == "text-generation" || model.modelType == "multimodal";
    if (chat && optionTrue(options, "hardware_adapted") && services.log != nullptr) {
      services.log->Info("llama.cpp: 使用硬件适配后的启动参数", {{"model", model.modelName}, {"hardware_adapted", true}});
    }
    Append(args, llamaCppSamplingArgs(options));
    Append(args, llamaCppMaxTokensArgs(options));
    Append(args, llamaCppReasoningArgs(options));
    if (options.is_object() && options.contains("context_size")) {
      std::string text = DefaultText(options["context_size"]);
      args.insert(args.end(), {"--ctx-size", text});
      // Kept for the caller next to the flag. A text that is not a whole number is still passed to
      // --ctx-size, while contextSize records 0; with no context_size option this assignment does
      // not run.
      out.contextSize = AtoiOrZero(text);
    }
    // The projector is left out when DFlash is on, even for a multimodal model.
    if (model.modelType == "multimodal" && !model.mmproj.empty() && !optionTrue(options, "enable_dflash")) {
      args.insert(args.end(), {"--mmproj", model.mmproj});
    }
  }
  // mainGGUF is passed so that the thread pool can be sized from the length of the model file.
  auto advanced = llamaCppAdvancedArgsForLaunch(ctx, options, launch, services, model.mainGGUF);
  if (!advanced) return tl::unexpected(advanced.error());
  Append(args, *advanced);
  auto dflash = llamaCppDFlashArgs(model.modelDir, options);
  if (!dflash) return tl::unexpected(dflash.error());
  Append(args, *dflash);
  // Decided by the launch's mtp field, not by the mtp_speculative_decoding option.
  if (model.mtp) Append(args, llamaCppMTPFixedArgs(options));
  return out;
}

}  // namespace brindell::runtime::llama_cpp
