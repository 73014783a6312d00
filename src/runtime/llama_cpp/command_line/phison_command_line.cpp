/*
 * Turns JSON options, a launch description and the install context into the argument vector of a
 * server start or a tuning probe. BuildPhisonLlamaServerArgs and phisonBuildProbeCmd each write
 * their own head and then append phisonExplicitAdvancedArgs, whose error ends the build. Numbers
 * are read in two ways: phisonNumberOption ignores texts, while optionInt takes them too, so
 * moving an option from one to the other changes what it accepts. A debug-log folder that cannot
 * be prepared or a help run that fails costs its own flag and not the launch.
 */
#include "runtime/llama_cpp/command_line/phison_command_line.h"

#include "base/text/text.h"
#include "platform/fs/junction.h"
#include "runtime/llama_cpp/command_line/cache_types.h"
#include "runtime/llama_cpp/command_line/gpu_devices.h"
#include "runtime/llama_cpp/command_line/option_values.h"

#include <chrono>
#include <cmath>
#include <filesystem>

namespace brindell::runtime::llama_cpp {

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

void AppendPhisonArgs(Args& args, const Args& more) { args.insert(args.end(), more.begin(), more.end()); }

// Any value phisonNumberOption refuses gives the fallback, so the text "50" for ssd_kv_offload_gb
// ends as -1 and not as 50.
std::int64_t NumberOr(const base::Json& options, std::string_view key, std::int64_t fallback) {
  return phisonNumberOption(options, key).value_or(fallback);
}

bool IsASCIIPath(std::string_view s) {
  // The bytes are read as unsigned char because a signed char would make the bytes of a UTF-8
  // character negative, and they would pass as below 0x80.
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

base::Result<std::string> CleanAbsolute(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(path), ec);
  if (ec) return base::Err("{}: {}", path, ec.message());
  std::string s = abs.lexically_normal().string();
  // lexically_normal keeps a trailing slash, so it is cut here: "/var/log/./brindell/" ends as
  // "/var/log/brindell". The size check keeps the root "/" from becoming empty.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The option as the command line shows it, whatever its kind.
std::string NaturalText(const base::Json& v) {
  // A text is taken as it stands, without trimming; dump would put JSON quotes round it and they
  // would reach the command line.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return v.dump();
}

}  // namespace

std::optional<std::int64_t> phisonNumberOption(const base::Json& options, std::string_view key) {
  if (!options.is_object()) return std::nullopt;
  auto it = options.find(key);
  if (it == options.end()) return std::nullopt;
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    double f = std::trunc(it->get<double>());
    // trunc leaves NaN and the infinities as they are, and casting them to an integer is
    // undefined, so they count as absent.
    if (!std::isfinite(f)) return std::nullopt;
    return static_cast<std::int64_t>(f);
  }
  return std::nullopt;
}

std::vector<std::string> phisonNgramSpeculativeArgs(const base::Json& options) {
  Args args;
  // Without the switch the other n-gram options have no effect, even when spec_type is set.
  if (!optionTrue(options, "ngram_speculative_decoding")) return args;
  args = {"--spec-type", optionString(options, "spec_type").value_or("ngram-mod")};
  for (auto [key, flag] : {std::pair{"spec_ngram_size_n", "--spec-ngram-size-n"}, std::pair{"draft_min", "--draft-min"},
                           std::pair{"draft_max", "--draft-max"}}) {
    // Zero and negative sizes leave their flag out: draft_min 0 adds nothing, while the text "16"
    // for draft_max gives "--draft-max 16".
    if (auto v = optionInt(options, key); v && *v > 0) args.insert(args.end(), {flag, std::to_string(*v)});
  }
  return args;
}

base::Result<std::vector<std::string>> phisonExplicitAdvancedArgs(const base::Json& options, bool with_gpu_layers,
                                                                  const LaunchContext& launch) {
  Args args;
  std::int64_t cache_ram = NumberOr(options, "cache_ram", 0);
  // -1 passes through unchanged, while anything lower falls back to 0, so -5 gives "--cache-ram
  // 0".
  if (cache_ram < -1) cache_ram = 0;
  args.insert(args.end(), {"--cache-ram", std::to_string(cache_ram)});
  if (with_gpu_layers) args.insert(args.end(), {"--gpu-layers", std::to_string(NumberOr(options, "gpu_layers", 99))});
  auto devices = llamaCppDeviceArgs(options);
  // A device error ends the build at once, so the caller gets either a full list or an error, not
  // the flags gathered so far.
  if (!devices) return tl::unexpected(devices.error());
  AppendPhisonArgs(args, *devices);
  args.insert(args.end(), {"-np", std::to_string(NumberOr(options, "parallel", 1))});
  for (auto [key, flag] : {std::pair{"batch_size", "--batch-size"}, std::pair{"ubatch_size", "--ubatch-size"},
                           std::pair{"threads", "--threads"}, std::pair{"threads_batch", "--threads-batch"}}) {
    // A missing key leaves the flag out, but zero is kept here, unlike in the n-gram sizes:
    // batch_size 0 gives "--batch-size 0".
    if (auto v = optionInt(options, key)) args.insert(args.end(), {flag, std::to_string(*v)});
  }
  for (auto [key, flag] : {std::pair{"cache_type_k", "--cache-type-k"}, std::pair{"cache_type_v", "--cache-type-v"}}) {
    // A missing type goes in as an empty text and the flag is still written, with whatever type
    // normalizeCacheTypeForVariant settles on; if it refuses the type, the whole build fails.
    auto type = normalizeCacheTypeForVariant(optionString(options, key).value_or(""), launch.cacheTypes,
                                             launch.variantID, flag);
    if (!type) return tl::unexpected(type.error());
    args.insert(args.end(), {flag, *type});
  }
  for (auto [key, flag] : {std::pair{"no_mmap", "--no-mmap"}, std::pair{"swa_full", "--swa-full"},
                           std::pair{"cont_batching", "--cont-batching"}, std::pair{"no_kv_offload", "--no-kv-offload"}}) {
    if (optionTrue(options, key)) args.emplace_back(flag);
  }
  AppendPhisonArgs(args, phisonNgramSpeculativeArgs(options));
  if (optionTrue(options, "mtp_speculative_decoding")) AppendPhisonArgs(args, llamaCppMTPFixedArgs(options));
  return args;
}

bool phisonServerSupportsVIZarizoCachePrefixArg(const base::Context& ctx, const std::string& executable,
                                                const std::string& dir, const RunLlamaServerHelpFunc& help) {
  // Calling an empty std::function would throw, so having no help runner is answered as no
  // support.
  if (!help) return false;
  auto [bounded, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  HelpProbeResult r = help(bounded, executable, dir);
  cancel();
  // Both parts are needed: a run that failed counts as no support even when its output names the
  // flag.
  return r.status && r.output.find("--aidaptiv-cache-prefix") != std::string::npos;
}

base::Result<std::string> preparePhisonDebugLogPath(const std::string& folder, const JunctionFunc& junction) {
  std::string trimmed(base::TrimSpace(folder));
  // An empty string is a success that means no folder. The caller then leaves the flag out without
  // a warning, which it keeps for real errors.
  if (trimmed.empty()) return std::string();
  auto abs = CleanAbsolute(trimmed);
  if (!abs) return abs;
  if (IsASCIIPath(*abs)) return abs;
  // The platform call is made only when no junction was passed in. The lambda names its return
  // type because its two returns, an error and a string, have different types.
  base::Result<std::string> link = junction ? junction(*abs) : [&]() -> base::Result<std::string> {
    auto made = platform::CreateJunction(*abs);
    if (!made) return tl::unexpected(made.error());
    return made->string();
  }();
  if (!link) return base::WrapErr(link.error(), "create ASCII junction for Phison debug log path: {}");
  auto clean = CleanAbsolute(*link);
  if (!clean) return clean;
  // The link is checked again because it may itself lie under a folder with non-ASCII characters,
  // as "/tmp/映射" does, and then it is of no more use than the folder was.
  if (!IsASCIIPath(*clean)) return base::Err("Phison debug log junction path is not ASCII: {}", *clean);
  return clean;
}

base::Result<std::vector<std::string>> BuildPhisonLlamaServerArgs(const base::Context& ctx,
                                                                  const PhisonServerLaunch& model,
                                                                  const base::Json& options,
                                                                  const LaunchContext& launch,
                                                                  const PhisonLaunchServices& services) {
  const bool embedding = model.modelType == "embedding";
  const bool reranking = model.modelType == "reranking";
  Args args = {"--jinja",
               "--ssd-kv-offload-gb", std::to_string(NumberOr(options, "ssd_kv_offload_gb", -1)),
               "--dram-kv-offload-gb", std::to_string(NumberOr(options, "dram_kv_offload_gb", 0)),
               "--kv-cache-resume-policy", "1",
               "-m", model.mainGGUF,
               "--port", std::to_string(model.port)};
  // The type is asked before isMoE, so an embedding or reranking model gets no experts flags even
  // when it is marked as MoE.
  if (!embedding && !reranking && model.isMoE) {
    args.insert(args.end(), {"--vram-experts-cached-gb", std::to_string(NumberOr(options, "vram_experts_cached_gb", 32)),
                             "--dram-experts-cached-gb", std::to_string(NumberOr(options, "dram_experts_cached_gb", 0))});
  }
  auto debug = preparePhisonDebugLogPath(model.debugLogFolder, services.junction);
  // The debug log is optional: an error here is logged when there is a logger, and the build goes
  // on without the flag.
  if (!debug) {
    if (services.log != nullptr) {
      services.log->Warn("Phison debug 日志路径连接点创建失败，将省略 debug-log-path",
                         {{"debug_log_path", model.debugLogFolder}, {"error", debug.error().message()}});
    }
  } else if (!debug->empty()) {
    if (*debug != model.debugLogFolder && services.log != nullptr) {
      services.log->Info("Phison debug 日志使用 ASCII 连接点路径",
                         {{"debug_log_path", model.debugLogFolder}, {"mapped_debug_log_path", *debug}});
    }
    args.insert(args.end(), {"--debug-log-path", *debug});
  }
  const std::string exe = llamaServerExecutableForInstallPath(launch.installPath);
  // This calls the help runner on the installed executable during the build, so building the
  // arguments may wait for a process and is not a pure computation.
  if (phisonServerSupportsVIZarizoCachePrefixArg(ctx, exe, launch.installPath, services.help)) {
    args.insert(args.end(), {"--aidaptiv-cache-prefix", std::string(kPhisonCachePrefix)});
  } else if (services.log != nullptr) {
    services.log->Info("Phison llama-server does not support isolated viZARIZO cache prefixes; using legacy cache behavior",
                       {{"version", launch.version}});
  }
  if (embedding || reranking) {
    args.emplace_back(embedding ? "--embedding" : "--reranking");
  } else {
    // A type outside these two still gets a context size below, but no sampling, token limit or
    // reasoning flags.
    if (model.modelType == "text-generation" || model.modelType == "multimodal") {
      AppendPhisonArgs(args, llamaCppSamplingArgs(options));
      AppendPhisonArgs(args, llamaCppMaxTokensArgs(options));
      AppendPhisonArgs(args, llamaCppReasoningArgs(options));
    }
    std::string ctx_size = model.isMoE ? "10000" : "13000";
    // contains must come first: operator[] on a const JSON object is undefined for a missing key.
    // Both the number 4096 and the text "4096" give "4096".
    if (options.is_object() && options.contains("context_size")) ctx_size = NaturalText(options["context_size"]);
    args.insert(args.end(), {"--ctx-size", ctx_size});
    if (model.modelType == "multimodal" && !model.mmproj.empty()) args.insert(args.end(), {"--mmproj", model.mmproj});
  }
  // The second argument is false for embedding and reranking, which leaves "--gpu-layers" out of
  // their lists.
  auto explicit_args = phisonExplicitAdvancedArgs(options, !embedding && !reranking, launch);
  if (!explicit_args) return tl::unexpected(explicit_args.error());
  AppendPhisonArgs(args, *explicit_args);
  return args;
}

base::Result<std::vector<std::string>> phisonBuildProbeCmd(const std::string& gguf, int port, int context_size,
                                                           std::int64_t experts, const base::Json& options,
                                                           const LaunchContext& launch) {
  // The copy leaves the caller's options untouched. A table that is no object is replaced by an
  // empty one, since setting a key on an array, for one, would throw.
  base::Json copy = options.is_object() ? options : base::Json::object();
  // The probe's own size wins: with context_size 1 in the options and 8192 passed in, both the
  // copy and the flag carry 8192.
  copy["context_size"] = context_size;
  Args args = {"--jinja",
               "--ssd-kv-offload-gb", std::to_string(NumberOr(copy, "ssd_kv_offload_gb", -1)),
               "--dram-kv-offload-gb", std::to_string(NumberOr(copy, "dram_kv_offload_gb", 0)),
               "--kv-cache-resume-policy", "1",
               "-m", gguf,
               "--port", std::to_string(port),
               "--ctx-size", std::to_string(context_size)};
  // Zero is a real value here and is written; a negative count such as -1 leaves out both experts
  // flags, the DRAM one included.
  if (experts >= 0) {
    args.insert(args.end(), {"--vram-experts-cached-gb", std::to_string(experts), "--dram-experts-cached-gb",
                             std::to_string(NumberOr(copy, "dram_experts_cached_gb", 0))});
  }
  if (auto mmproj = optionString(copy, "mmproj")) {
    fs::path p(*mmproj);
    // A relative projector is looked for beside the model: "proj.gguf" with "/m/dir/a.gguf" gives
    // "/m/dir/proj.gguf".
    args.insert(args.end(), {"--mmproj", p.is_absolute() ? *mmproj : (fs::path(gguf).parent_path() / p).string()});
  }
  // GPU layers are on for each probe, whatever the model, since no model type is passed in.
  auto explicit_args = phisonExplicitAdvancedArgs(copy, true, launch);
  if (!explicit_args) return tl::unexpected(explicit_args.error());
  AppendPhisonArgs(args, *explicit_args);
  return args;
}

}  // namespace brindell::runtime::llama_cpp
