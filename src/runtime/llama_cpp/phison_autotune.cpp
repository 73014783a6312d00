// The SSD-offload auto-tuning: a dry run that proves the cache environment
// works, then for a mixture-of-experts model a search for the largest
// vram_experts_cached_gb that starts and stays within the machine's memory
// (a halving phase, then a measured jump and a refinement below the GPU
// ceiling), and for any other model one trial start. The result goes into
// the start options, which the caller keeps; the "tuned" marker lets a
// later start skip the search.
#include "base/text/text.h"
#include "runtime/llama_cpp/command_line/option_values.h"
#include "runtime/llama_cpp/phison_probe.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/server/start_error.h"

#include <cmath>
#include <filesystem>

namespace brindell::runtime::llama_cpp {

namespace fs = std::filesystem;

namespace {

// Fallback ceiling in GB for a value that its own bound has not already cut; see Limit.
constexpr std::int64_t kMaxExperts = 256;
// Counts probes per phase: the halving and the refinement each get this many. A range 256 wide
// closes in about 8 halvings, so the width test normally ends a phase first.
constexpr int kMaxIterations = 12;

// The search lists the cache error codes one by one because they steer it differently: 5005 means
// the value was too small and raises the lower bound, while 5201 ends the search. A generic
// pattern would hide that.
const std::vector<std::string> kSearchPatterns = {"mdw_epc_5201", "mdw_epc_5005",       "vulkan_oom",
                                                  "model_loading_error", "mdw_epc_0109", "fit_params_failed"};

// Keeps the last 8000 bytes, since the lines just before a failed start are the ones that explain
// it.
std::string AutotuneLogTail(const std::string& text) { return text.size() > 8000 ? text.substr(text.size() - 8000) : text; }

// limit: below 0 is 0; above a positive bound is the bound; else at most 256.
std::int64_t Limit(std::int64_t v, std::int64_t bound) {
  // A bound of 0 or less means no bound, so Limit(300, 0) gives 256, while Limit(20, 16) gives 16
  // and Limit(-1, 16) gives 0.
  if (v < 0) return 0;
  if (bound > 0 && v > bound) return bound;
  return std::min(v, kMaxExperts);
}

// Lies strictly between a and b when they are at least 2 apart. For neighbours such as 4 and 5
// there is nothing between, and the two corrections end on 4, which is a itself, so callers must
// test the width or the result.
std::int64_t Midpoint(std::int64_t a, std::int64_t b) {
  std::int64_t m = (a + b) / 2;
  if (m <= a) m = a + 1;
  if (m >= b) m = b - 1;
  return m;
}

// Failures that another experts count cannot cure: too little SSD space, or a model that does not
// load. The search stops on them at once.
bool Fatal(const std::string& reason) { return reason == "mdw_epc_5201" || reason == "model_loading_error"; }

}  // namespace

// Turns a probe's pattern into the start code and message the user sees. Several patterns share
// one code, so callers that need the exact cause add the pattern as a detail.
StartModelError phisonFailureError(const std::string& pattern) {
  static const std::map<std::string, std::pair<std::string_view, std::string>> table = {
      {"vulkan_oom", {kStartInsufficientVRAM, "VRAM allocation failed (Vulkan OOM)"}},
      {"mdw_epc_0109", {kStartInsufficientSystemMemory, "system DRAM insufficient (MDW-EPC-0109)"}},
      {"mdw_epc_5005", {kStartPhisonAICacheEnvError, "experts cache too small (MDW-EPC-5005)"}},
      {"mdw_epc_5201", {kStartPhisonAICacheEnvError, "SSD space insufficient (MDW-EPC-5201)"}},
      {"fit_params_failed", {kStartInsufficientVRAM, "llama.cpp could not fit Phison probe params to free device memory"}},
      {"model_loading_error", {kStartPhisonAICacheEnvError, "model loading error"}},
      {"expert_offload_stall", {kStartInsufficientVRAM, "Phison expert offload stalled before the server became ready"}},
      {"system_memory_pressure", {kStartInsufficientSystemMemory, "system memory pressure during Phison probe"}},
  };
  auto it = table.find(pattern);
  // An unlisted pattern, including the empty one of a probe that matched nothing, becomes a cache
  // environment error with the pattern appended to the text.
  if (it == table.end()) return StartModelError{std::string(kStartPhisonAICacheEnvError), "phison probe failed: " + pattern};
  return StartModelError{std::string(it->second.first), it->second.second};
}

base::Result<std::string> phisonResolveAutotuneMainGGUF(const std::string& model_dir, const base::Json& options) {
  std::string dir(base::TrimSpace(model_dir));
  if (!dir.empty()) dir = fs::path(dir).lexically_normal().string();
  // Normalizing can reduce a path such as "a/.." to ".", so the test comes after it; otherwise the
  // working directory would be scanned for models.
  if (dir.empty() || dir == "." || dir == "./") return base::Err("model path is empty for Phison auto-detection");
  // A named file wins without a look at the disk; the directory is scanned only when the option
  // gives no name.
  if (auto name = optionTrimmedString(options, "maingguf")) return (fs::path(dir) / *name).string();
  std::vector<std::string> ggufs;
  std::error_code ec;
  // The error-code overloads keep a missing or unreadable directory from throwing. An error midway
  // ends the loop too, and the check after it then rejects the partial list.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".gguf") ggufs.push_back(it->path().filename().string());
  }
  if (ec || ggufs.empty()) return base::Err("cannot find gguf file for Phison auto-detection");
  // Directory order is unspecified, so sorting makes the choice repeatable. For a model split into
  // parts named like x-00001-of-00003.gguf it also puts the first part in front.
  std::sort(ggufs.begin(), ggufs.end());
  return (fs::path(dir) / ggufs.front()).string();
}

// Takes options by reference but writes to it only after every probe step has succeeded, so a
// failed or cancelled detection leaves the caller's options as they were. The unnamed int is the
// model's own port; probes pick free ports instead.
base::Status LlamaCppRuntime::phisonAutoDetectParams(const base::Context& ctx, const std::string& model_dir, int,
                                                     base::Json& options, const LaunchContext& launch,
                                                     const ModelInfo& model) {
  if (ctx.Done()) return ctx.Err();
  const bool moe = phisonModelIsMoE(model);
  logr().Info("[phison-autotune] Starting automatic parameter detection", {{"model", model.Name}, {"isMoE", moe}});
  auto ctx_size = optionInt(options, "context_size");
  // The upper limit protects the narrowing to int further down, which the probes need.
  if (!ctx_size || *ctx_size <= 0 || *ctx_size > INT32_MAX) {
    return base::Err(NewStartModelError(std::string(kStartInvalidOptions),
                                        "Phison auto-detection requires a positive context_size"));
  }
  // Runs before the GGUF lookup and the probes, so a broken cache environment is reported as such
  // and not as a string of failed starts.
  if (auto st = phisonDryRun(ctx, launch); !st) return st;
  logr().Info("[phison-autotune] Dry-run environment check passed");
  auto gguf = phisonResolveAutotuneMainGGUF(model_dir, options);
  if (!gguf) return tl::unexpected(gguf.error());
  const int size = static_cast<int>(*ctx_size);
  std::int64_t found = 0;
  if (moe) {
    auto r = phisonBisectVramCached(ctx, *gguf, size, options, launch);
    if (!r) return tl::unexpected(r.error());
    found = *r;
  } else {
    auto r = phisonVerifyStartup(ctx, *gguf, size, options, launch);
    if (!r) return tl::unexpected(r.error());
  }
  // The value and its automatic marker are written together, so a detected number can be told from
  // one the user set. Other models have no experts count to store.
  if (moe && found > 0) {
    options["vram_experts_cached_gb"] = found;
    options["vram_experts_cached_gb_auto"] = true;
    logr().Info("[phison-autotune] Detected optimal vram_experts_cached_gb", {{"value", found}});
  }
  // A layer count already present is kept; only a missing or non-integer one is filled in and
  // marked automatic.
  if (!optionInt(options, "gpu_layers")) {
    options["gpu_layers"] = 99;
    options["gpu_layers_auto"] = true;
  }
  // The layer count may also be marked automatic by the MTP rule or the
  // hardware adaptation; only this marker says the search has run.
  options[std::string(kPhisonTunedKey)] = true;
  logr().Info("[phison-autotune] Parameter detection completed successfully");
  return base::Ok();
}

// Makes one start with -1 in place of an experts count. Only success matters: the 0 returned
// carries no value, and the caller looks at the error alone.
base::Result<int> LlamaCppRuntime::phisonVerifyStartup(const base::Context& ctx, const std::string& gguf,
                                                       int context_size, const base::Json& options,
                                                       const LaunchContext& launch) {
  phisonProbeSpec spec;
  spec.launch = launch;
  spec.timeout = phisonMachine()->probe_timeout;
  // Any cache error code will do here, because no bound has to be moved in response; the match is
  // only reported.
  spec.failurePatterns = {"mdw_epc_any", "vulkan_oom", "model_loading_error", "fit_params_failed"};
  auto port = pickFreeTCPPort();
  if (!port) return base::WrapErr(port.error(), "phison verify: pick port: {}");
  logr().Info("[phison-autotune] Non-MoE: verifying startup with default ctx_size", {{"ctx_size", context_size}});
  auto r = phisonSpawnProbe(ctx, gguf, *port, context_size, -1, options, spec);
  if (!r) return tl::unexpected(r.error());
  if (r->ready) return 0;
  // Every failed start gets the same process-exited code here, unlike in the search, where the
  // pattern selects the code. The pattern is still found in the details.
  StartModelError e{std::string(kStartProcessExited), "phison non-MoE startup failed"};
  e.WithDetail("matched_pattern", r->matchedPattern)
      .WithDetail(std::string(kDetailRecentLogTail), AutotuneLogTail(Log()->RecentRuntimeLogText()));
  return base::Err(e.ToError());
}

// The search of phisonBisectVramCached as its phases, sharing the bounds:
// experts counts in [low, high) are still open, best is the largest that
// started (-1 while none has), last the failure pattern of the latest probe.
struct LlamaCppRuntime::PhisonBisect {
  // The references borrow the arguments of phisonBisectVramCached, so the struct must not outlive
  // that call.
  LlamaCppRuntime& rt;
  const base::Context& ctx;
  const std::string& gguf;
  int context_size;
  const base::Json& options;
  std::shared_ptr<const PhisonMachine> machine;
  phisonProbeSpec spec;
  std::int64_t cap = 0;  // the safe ceiling the machine's memory allows now
  std::int64_t high = 0;
  std::int64_t low = 0;
  std::int64_t best = -1;
  // The next value to probe. The halving runs only while it lies strictly between low and high.
  std::int64_t trying = 0;
  std::string last;
  std::optional<double> total;  // the GPU's memory (GB) the first probe read

  // The machine handle is taken once and shared by all phases, while the safe cap is derived from
  // it again before later steps, because available memory can change between probes.
  PhisonBisect(LlamaCppRuntime& runtime, const base::Context& c, const std::string& model_gguf, int ctx_size,
               const base::Json& opts, const LaunchContext& launch)
      : rt(runtime), ctx(c), gguf(model_gguf), context_size(ctx_size), options(opts), machine(rt.phisonMachine()) {
    spec.launch = launch;
    spec.timeout = machine->probe_timeout;
    spec.failurePatterns = kSearchPatterns;
  }

  logger::Logger& logr() const { return rt.logr(); }

  // The start error for a probe's failure pattern, with the recent log's tail.
  tl::unexpected<base::Error> classified(const std::string& reason) const {
    StartModelError e = phisonFailureError(reason);
    e.WithDetail("matched_pattern", reason)
        .WithDetail(std::string(kDetailRecentLogTail), AutotuneLogTail(rt.Log()->RecentRuntimeLogText()));
    return base::Err(e.ToError());
  }

  // A probe at the safe cap, which is also where the search starts.
  base::Result<phisonProbeResult> firstProbe() {
    // The caller reads cap right after this probe to learn which value was tried, before
    // setCeiling may replace it.
    cap = phisonDeriveSafeExpertsCapGB(*machine);
    // With less than 1 GB allowed there is no value to try, so no process is started.
    if (cap < 1) {
      return base::Err(NewStartModelError(std::string(kStartInsufficientSystemMemory),
                                          "Phison auto-detection safe VRAM experts cap is zero; GPU or available "
                                          "system memory too low"));
    }
    auto port = pickFreeTCPPort();
    if (!port) return base::WrapErr(port.error(), "phison bisect: pick initial port: {}");
    logr().Info("[phison-autotune] MoE: initial probe",
                {{"vram_experts_cached_gb", cap}, {"safe_cap_gb", cap}, {"ctx_size", context_size}});
    return rt.phisonSpawnProbe(ctx, gguf, *port, context_size, cap, options, spec);
  }

  // The search's ceiling from the first probe's Vulkan readings, or from the machine without them.
  void setCeiling(const phisonProbeResult& first) {
    // The readings come from the probe's output lines, so even a probe that failed can supply them
    // if it got far enough to print them.
    std::optional<double> free = phisonExtractVulkanFreeGB(first.lines);
    total = phisonExtractVulkanTotalGB(first.lines);
    // Free memory stands in for the total as a budget; the starting point and the 87 percent
    // ceiling are then computed from it. Without either reading, total stays empty and the
    // measured phase is skipped.
    if (!total && free) {
      logr().Info("[phison-autotune] no Vulkan total line; using free reading as total budget", {{"free_gb", *free}});
      total = free;
    }
    // A result of 0 or less does not replace the cap the first probe used.
    if (std::int64_t k = phisonDeriveSafeExpertsCapGB(*machine); k > 0) cap = k;
    std::int64_t raw_upper = 0;
    if (free) {
      // Leaves 1 GB of the free memory unused and drops the fraction: 11.5 GB free gives 10, and
      // 0.8 GB free gives 0.
      raw_upper = static_cast<std::int64_t>(std::trunc(*free - 1));
      logr().Info("[phison-autotune] Vulkan free VRAM detected", {{"free_gb", *free}, {"raw_upper_bound", raw_upper}});
    } else {
      raw_upper = phisonDeriveVramUpperGB(*machine);
      logr().Info("[phison-autotune] No Vulkan free info, using derived upper bound", {{"raw_upper_bound", raw_upper}});
    }
    // A bound of 0 falls back to the safe cap, and the safe cap also limits a larger one: with a
    // cap of 14, a raw bound of 10 gives 10 and one of 20 gives 14.
    high = Limit(raw_upper > 0 ? raw_upper : cap, cap);
    logr().Info("[phison-autotune] experts search ceiling", {{"upper_bound", high}, {"safe_cap_gb", cap}});
  }

  // The bounds after the first probe (made at initial) and the first value to try.
  void setStart(const phisonProbeResult& first, std::int64_t initial) {
    // If the safe cap itself started, low usually meets or passes high, so the halving is skipped
    // and the search goes straight to the measurement.
    if (first.ready) {
      best = low = initial;
    } else {
      last = first.matchedPattern;
      // A retryable failure rules out the initial value and all above it. The 5005 failure means
      // too small a cache, so it rules out the values below instead.
      if (phisonRetryableFailure(last) && initial < high) high = initial;
      low = last == "mdw_epc_5005" ? initial : 0;
    }
    // Starts at half the GPU's memory, then forces the value inside the bounds. With low 0, high
    // 12 and total 16 it is 8; with total 24 it is 12, which is not below high and becomes 11.
    // With low and high both 12 it ends on 11, and the halving does not run.
    trying = total ? static_cast<std::int64_t>(std::trunc(0.5 * *total)) : high / 2;
    if (trying <= low) trying = low + 1;
    trying = Limit(trying, high);
    if (trying <= low) trying = low + 1;
    if (trying >= high) trying = high - 1;
  }

  // Halves [low, high) until a probe starts or the range closes; a fatal or unknown failure ends the search.
  base::Status halve() {
    // For example, from low 0, high 12 and trying 8: a retryable failure sets high to 8 and tries
    // 4; a 5005 there sets low to 4 and tries 6; if 6 starts, it becomes best.
    for (int iter = 0; iter < kMaxIterations && low < trying && trying < high;) {
      ++iter;
      logr().Info("[phison-autotune/bisect-A] iteration",
                  {{"iter", iter}, {"low", low}, {"high", high}, {"trying", trying}, {"safe_cap_gb", cap}});
      if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
      if (auto st = base::SleepFor(ctx, machine->pause); !st) return tl::unexpected(st.error());
      // Memory may have shrunk since the last probe, so the range is cut before the next one. With
      // high 10 and trying 8, a new cap of 6 gives high 6 and trying 5. The upper bound is never
      // raised here.
      if (std::int64_t k = phisonDeriveSafeExpertsCapGB(*machine); k > 0) {
        high = std::min(k, high);
        if (trying > high) trying = high - 1;
        cap = k;
        if (low >= trying || high - low <= 1) break;
      }
      auto p = pickFreeTCPPort();
      if (!p) return base::WrapErr(p.error(), "phison bisect: pick port: {}");
      auto r = rt.phisonSpawnProbe(ctx, gguf, *p, context_size, trying, options, spec);
      if (!r) return tl::unexpected(r.error());
      if (r->ready) {
        // Stops at the first value that starts, which need not be the largest; climbing from it is
        // left to measureAndJump.
        best = trying;
        last.clear();
        break;
      }
      if (Fatal(r->matchedPattern)) return classified(r->matchedPattern);
      if (phisonRetryableFailure(r->matchedPattern)) {
        high = trying;
      } else if (r->matchedPattern == "mdw_epc_5005") {
        low = trying;
      } else {
        // A pattern that says neither too large nor too small gives no direction to search in, so
        // it ends the search.
        return classified(r->matchedPattern);
      }
      last = r->matchedPattern;
      if (high - low <= 1) break;
      trying = Midpoint(low, high);
    }
    return base::Ok();
  }

  // The error when no probe started.
  base::Status requireSuccess() const {
    // Relies on best being -1 until a probe starts. An empty last means that no failure pattern
    // was matched, so only the general error can be given.
    if (best >= 0) return base::Ok();
    if (last.empty()) {
      return base::Err(NewStartModelError(std::string(kStartInsufficientVRAM),
                                          "binary search exhausted: no working vram_experts_cached_gb found"));
    }
    StartModelError f = phisonFailureError(last);
    // Keeps the code of the last failure, so callers still see whether VRAM, system memory or the
    // cache was the limit.
    StartModelError e{f.Code, "binary search exhausted: " + f.Message};
    e.WithDetail("last_matched", last);
    return base::Err(e.ToError());
  }

  // A probe at experts whose VRAM use is measured against the baseline taken now.
  base::Result<phisonProbeResult> measuredProbe(int port, std::int64_t experts) const {
    // The baseline is taken just before the start, so that the difference measured later is this
    // probe's own use. The function works on a copy of spec, which leaves the shared one without a
    // measurement.
    std::uint64_t baseline = phisonTakeBaselineVRAM(*machine);
    phisonProbeSpec measured = spec;
    measured.measure = [m = machine, baseline] { return phisonMeasureUsedGB(*m, baseline); };
    return rt.phisonSpawnProbe(ctx, gguf, port, context_size, experts, options, measured);
  }

  // Measures the best value's VRAM use and tries the jump that fills the GPU up to its ceiling.
  base::Status measureAndJump() {
    std::int64_t k = phisonDeriveSafeExpertsCapGB(*machine);
    // Needs total, which the caller checks. With 24 GB the ceiling is 20.88 GB.
    const double ceiling = 0.87 * *total;
    if (auto st = base::SleepFor(ctx, machine->pause); !st) return tl::unexpected(st.error());
    std::uint64_t baseline = phisonTakeBaselineVRAM(*machine);
    auto p = pickFreeTCPPort();
    if (!p) return base::WrapErr(p.error(), "phison bisect: pick measurement port: {}");
    if (k > 0) cap = k;
    phisonProbeSpec measured = spec;
    // The lambda holds its own share of the machine handle and a copy of the baseline, so it
    // depends on no local of this function.
    measured.measure = [m = machine, baseline] { return phisonMeasureUsedGB(*m, baseline); };
    auto r = rt.phisonSpawnProbe(ctx, gguf, *p, context_size, best, options, measured);
    if (!r) return tl::unexpected(r.error());
    // This value has already started once, so a failed repeat, or a missing measurement below,
    // keeps it rather than failing the tuning.
    if (!r->ready) return base::Ok();
    if (!r->measured || r->usedGB <= 0) {
      logr().Info("[phison-autotune/bisect-B] cannot measure VRAM usage; keeping first-success value", {{"best", best}});
      return base::Ok();
    }
    // Treats each further GB of experts cache as one more GB of VRAM. With a ceiling of 20.88 and
    // 15.3 in use, 5.58 remains and delta is 5; rounding down keeps the estimate under the
    // ceiling.
    const double raw = ceiling - r->usedGB;
    std::int64_t delta = 0;
    if (ceiling > 0 && r->usedGB > 0) delta = std::max<std::int64_t>(0, static_cast<std::int64_t>(std::floor(raw)));
    logr().Info("[phison-autotune/bisect-B] first success measurement",
                {{"best", best}, {"actual_used_gb", r->usedGB}, {"total_gb", *total}, {"ceiling_gb", ceiling},
                 {"safe_cap_gb", cap}, {"delta_gb_raw", raw}, {"delta_gb", delta}});
    if (delta < 1) {
      logr().Info("[phison-autotune/bisect-B] delta <= 0; keeping first-success value", {{"best", best}});
      return base::Ok();
    }
    // From best 6 and delta 5 the jump is 11, or 10 when the safe cap is 10. A cap at or below
    // best leaves nothing to gain.
    std::int64_t jump = Limit(best + delta, cap);
    if (jump <= best) {
      logr().Info("[phison-autotune/bisect-B] jump clamped by safe_cap", {{"best", best}, {"safe_cap_gb", cap}});
      return base::Ok();
    }
    return jumpTo(jump, ceiling);
  }

  // One measured probe at jump: kept when it fits the ceiling, else refined between best and jump.
  base::Status jumpTo(std::int64_t jump, double ceiling) {
    auto jp = pickFreeTCPPort();
    if (!jp) return base::WrapErr(jp.error(), "phison bisect: pick jump port: {}");
    auto j = measuredProbe(*jp, jump);
    if (!j) return tl::unexpected(j.error());
    // A start whose use could not be measured counts as fitting; only a measured excess sends it
    // to the refinement.
    if (j->ready && (!j->measured || j->usedGB <= ceiling)) {
      best = jump;
      logr().Info("[phison-autotune/bisect-B] jump succeeded", {{"value", jump}, {"used_gb", j->usedGB}});
      return base::Ok();
    }
    if (j->ready || phisonRetryableFailure(j->matchedPattern)) {
      // The jump is now a known upper limit and best a known working value, which is what the
      // refinement expects as its high and low.
      auto refined = rt.phisonRefineWithinBudget(ctx, gguf, context_size, options, best, jump, ceiling, spec);
      if (!refined) return tl::unexpected(refined.error());
      best = *refined;
      return base::Ok();
    }
    // Any other failure is returned as an error and ends the tuning, even though best had started.
    StartModelError e = phisonFailureError(j->matchedPattern);
    e.WithDetail("matched_pattern", j->matchedPattern);
    return base::Err(e.ToError());
  }
};

base::Result<std::int64_t> LlamaCppRuntime::phisonBisectVramCached(const base::Context& ctx, const std::string& gguf,
                                                                    int context_size, const base::Json& options,
                                                                    const LaunchContext& launch) {
  PhisonBisect search(*this, ctx, gguf, context_size, options, launch);
  auto first = search.firstProbe();
  if (!first) return tl::unexpected(first.error());
  // Saved before setCeiling, which may derive a new cap, because setStart needs the value that was
  // actually probed.
  const std::int64_t initial = search.cap;
  search.setCeiling(*first);
  if (Fatal(first->matchedPattern)) return search.classified(first->matchedPattern);
  search.setStart(*first, initial);
  if (auto st = search.halve(); !st) return tl::unexpected(st.error());
  if (auto st = search.requireSuccess(); !st) return tl::unexpected(st.error());
  if (search.total) {
    if (auto st = search.measureAndJump(); !st) return tl::unexpected(st.error());
  }
  // The cap may have dropped after best was found: with best 10 and a cap now at 8, the result is
  // 8.
  std::int64_t best = Limit(search.best, search.cap);
  logr().Info("[phison-autotune/bisect] Converged", {{"vram_experts_cached_gb", best}, {"safe_cap_gb", search.cap}});
  return best;
}

// Expects low to have started and high to have failed or gone over the ceiling. It returns low
// unless a larger value proves itself, so it cannot end below its starting point.
base::Result<std::int64_t> LlamaCppRuntime::phisonRefineWithinBudget(const base::Context& ctx, const std::string& gguf,
                                                                      int context_size, const base::Json& options,
                                                                      std::int64_t low, std::int64_t high,
                                                                      double ceiling, const phisonProbeSpec& spec) {
  auto machine = phisonMachine();
  std::int64_t best = low;
  std::int64_t trying = Midpoint(low, high);
  // With low 6 and high 7 the midpoint falls back to 6, so there is nothing left to probe.
  if (trying <= low || trying >= high) return best;
  for (int iter = 1; iter <= kMaxIterations; ++iter) {
    logr().Info("[phison-autotune/bisect-B-down] iteration",
                {{"iter", iter}, {"low", low}, {"high", high}, {"trying", trying}});
    if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
    if (auto st = base::SleepFor(ctx, machine->pause); !st) return tl::unexpected(st.error());
    auto p = pickFreeTCPPort();
    if (!p) return tl::unexpected(p.error());
    std::uint64_t baseline = phisonTakeBaselineVRAM(*machine);
    phisonProbeSpec probe = spec;
    probe.timeout = machine->probe_timeout;
    probe.measure = [machine, baseline] { return phisonMeasureUsedGB(*machine, baseline); };
    auto r = phisonSpawnProbe(ctx, gguf, *p, context_size, trying, options, probe);
    if (!r) return tl::unexpected(r.error());
    // A start over the ceiling is treated like a failure. From low 6 and high 11, for example: 8
    // fits, 9 fits, 10 goes over, the range closes and 9 is returned.
    if (r->ready && r->measured && r->usedGB > ceiling) {
      logr().Info("[phison-autotune/bisect-B-down] over budget, searching lower",
                  {{"value", trying}, {"used_gb", r->usedGB}, {"ceiling_gb", ceiling}});
      high = trying;
    } else if (r->ready) {
      logr().Info("[phison-autotune/bisect-B-down] within budget, raising floor", {{"value", trying}});
      // Reached also when the use could not be measured. Only here does best move; a 5005 failure
      // raises low alone, since that value did not start.
      low = best = trying;
    } else if (phisonRetryableFailure(r->matchedPattern)) {
      high = trying;
    } else if (r->matchedPattern == "mdw_epc_5005") {
      low = trying;
    } else {
      StartModelError e = phisonFailureError(r->matchedPattern);
      e.WithDetail("matched_pattern", r->matchedPattern);
      return base::Err(e.ToError());
    }
    if (high - low <= 1) break;
    trying = Midpoint(low, high);
  }
  return best;
}

}  // namespace brindell::runtime::llama_cpp
