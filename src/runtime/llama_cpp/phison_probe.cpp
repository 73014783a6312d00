// The SSD-offload build's dry run and trial launches, watched every step
// until the server answers, logs a known failure, stalls in its expert
// offload, runs the machine short of memory or times out; and the machine
// readings the tuning sizes its search by.
#include "runtime/llama_cpp/phison_probe.h"

#include "base/text/text.h"
#include "runtime/llama_cpp/child/child.h"
#include "runtime/llama_cpp/command_line/phison_command_line.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/server/start_error.h"
#include "score/specs.h"
#include "utils/gpu/hardware.h"

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <re2/re2.h>

namespace brindell::runtime::llama_cpp {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
constexpr std::size_t kTailBytes = 8000;

// The logs are the engine's, with text from the model file in them; RE2 reads
// them in linear time without recursion, so no line is too long.
const std::map<std::string, std::unique_ptr<RE2>, std::less<>>& Patterns() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::unique_ptr<RE2>, std::less<>>;
    for (const auto& [key, pattern] : std::initializer_list<std::pair<const char*, const char*>>{
             {"dry_run_pass", "Environment check successful"},
             {"vulkan_oom", "failed to allocate Vulkan0 buffer|ErrorOutOfDeviceMemory"},
             {"model_loading_error", "exiting due to model loading error"},
             {"fit_params_failed", "common_fit_params: failed to fit params to free device memory"},
             {"offloading_experts", R"(Offloading experts\.\.\.)"},
             {"mdw_epc_5201", "MDW-EPC-5201"},
             {"mdw_epc_5005", "MDW-EPC-5005"},
             {"mdw_epc_0109", "MDW-EPC-0109"},
             {"mdw_epc_any", R"(MDW-EPC-\d{4})"},
             {"slots_idle", "all slots are idle"},
             {"server_listening", R"(server is listening on https?://[^\s]+)"},
             {"vulkan_device_free", R"(Vulkan0\s*:.*?\(\s*\d+\s*MiB\s*,\s*(\d+)\s*MiB\s+free\s*\))"},
             {"vulkan_device_free_b390", R"(using device Vulkan0.*?-\s*(\d+)\s*MiB\s+free)"},
             {"vulkan_device_total", R"(Vulkan0\s*:.*?\(\s*(\d+)\s*MiB\s*,\s*\d+\s*MiB\s+free\s*\))"},
         }) {
      t->emplace(key, std::make_unique<RE2>(pattern));
    }
    return t;
  }();
  return *table;
}

std::string ProbeLogTail(std::string_view text) {
  return std::string(text.size() > kTailBytes ? text.substr(text.size() - kTailBytes) : text);
}

std::optional<double> VulkanGB(const std::vector<std::string>& lines, std::initializer_list<std::string_view> keys) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    for (std::string_view key : keys) {
      auto group = phisonLogPatternGroup(*it, key);
      if (!group) continue;
      long long mib = 0;
      auto [end, ec] = std::from_chars(group->data(), group->data() + group->size(), mib);
      if (ec != std::errc() || end != group->data() + group->size()) break;  // this line is skipped
      return static_cast<double>(mib) / 1024.0;
    }
  }
  return std::nullopt;
}

std::string FirstMatch(const std::string& text, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (phisonMatchLogPattern(text, key)) return key;
  }
  return {};
}

}  // namespace

bool phisonMatchLogPattern(std::string_view text, std::string_view key) {
  auto it = Patterns().find(key);
  if (it == Patterns().end()) return false;
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *it->second);
}

std::optional<std::string> phisonLogPatternGroup(std::string_view text, std::string_view key) {
  auto it = Patterns().find(key);
  if (it == Patterns().end()) return std::nullopt;
  std::string group;
  if (it->second->NumberOfCapturingGroups() < 1 ||
      !RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *it->second, &group)) {
    return std::nullopt;
  }
  return group;
}

bool phisonRetryableFailure(std::string_view reason) {
  return reason == "vulkan_oom" || reason == "mdw_epc_0109" || reason == "fit_params_failed" ||
         reason == "expert_offload_stall" || reason == "system_memory_pressure";
}

PhisonMachine DefaultPhisonMachine(utils::gpu::Hardware* hardware) {
  PhisonMachine m;
  m.memory_status = utils::env::GetMemoryStatus;
  if (hardware) {
    m.static_adapters = [hardware] { return hardware->GetGPUMemoryViaDXGIStatic(); };
    m.live_adapters = [hardware] { return hardware->GetGPUMemoryViaDXGI(); };
    m.system_vram_gb = [hardware] { return score::DetectCurrentSystemSpecs(*hardware).VRAMGB; };
  }
  return m;
}

std::optional<double> phisonProbeGPUBudgetGB(const PhisonMachine& m) {
  if (!m.static_adapters) return std::nullopt;
  auto adapters = m.static_adapters();
  if (!adapters || !*adapters || (*adapters)->empty()) return std::nullopt;
  for (const auto& [name, a] : **adapters) {
    if (a.Software) continue;
    double gb = 0;
    if (a.VideoMemoryInfoAvailable) {
      double free = 0;
      if (a.NonLocalMemoryUsage < a.NonLocalMemoryBudget) free += a.NonLocalMemoryBudget - a.NonLocalMemoryUsage;
      if (a.LocalMemoryUsage < a.LocalMemoryBudget) free += a.LocalMemoryBudget - a.LocalMemoryUsage;
      gb = free / kGiB;
    }
    if (gb <= 0) gb = a.TotalSharedSystemMemory / kGiB;
    if (gb <= 0) gb = a.TotalDedicatedMemory / kGiB;
    if (gb > 0) return gb;
  }
  return std::nullopt;
}

std::int64_t phisonDeriveSafeExpertsCapGB(const PhisonMachine& m) {
  auto budget = phisonProbeGPUBudgetGB(m);
  if (!budget || *budget <= 0 || !m.memory_status) return 0;
  utils::env::MemoryStatus st = m.memory_status();
  if (!st.ok) return 0;
  double x = st.available / kGiB - 4;
  if (x <= 0) return 0;
  auto cap = std::min(static_cast<std::int64_t>(std::trunc(0.87 * x)), static_cast<std::int64_t>(std::trunc(0.87 * *budget)));
  return std::clamp<std::int64_t>(cap, 0, 256);
}

bool phisonAutotuneMemoryDanger(const PhisonMachine& m) {
  if (!m.memory_status) return true;
  utils::env::MemoryStatus st = m.memory_status();
  return !st.ok || st.available / kGiB < 2;
}

std::int64_t phisonDeriveVramUpperGB(const PhisonMachine& m) {
  auto bound = [](double gb) { return std::clamp<std::int64_t>(static_cast<std::int64_t>(std::trunc(gb - 1)), 8, 256); };
  if (m.system_vram_gb) {
    if (double v = m.system_vram_gb(); v > 0) return bound(v);
  }
  if (!m.static_adapters) return 8;
  auto adapters = m.static_adapters();
  if (!adapters || !*adapters || (*adapters)->empty()) return 8;
  for (const auto& [name, a] : **adapters) {
    if (a.TotalDedicatedMemory != 0) return bound(a.TotalDedicatedMemory / kGiB);
  }
  return 8;
}

std::uint64_t phisonTakeBaselineVRAM(const PhisonMachine& m) {
  if (!m.live_adapters) return 0;
  auto adapters = m.live_adapters();
  if (!adapters) return 0;
  std::uint64_t sum = 0;
  for (const auto& [name, a] : *adapters) sum += a.SystemTotalCommitted;
  return sum;
}

std::pair<double, bool> phisonMeasureUsedGB(const PhisonMachine& m, std::uint64_t baseline) {
  std::uint64_t sum = phisonTakeBaselineVRAM(m);
  if (sum == 0) return {0, false};
  if (baseline > 0 && baseline < sum) return {(sum - baseline) / kGiB, true};
  return {sum / kGiB, true};
}

std::optional<double> phisonExtractVulkanFreeGB(const std::vector<std::string>& lines) {
  return VulkanGB(lines, {"vulkan_device_free", "vulkan_device_free_b390"});
}

std::optional<double> phisonExtractVulkanTotalGB(const std::vector<std::string>& lines) {
  return VulkanGB(lines, {"vulkan_device_total"});
}

void LlamaCppRuntime::SetPhisonMachine(PhisonMachine machine) {
  std::lock_guard lock(phison_machine_mu_);
  phison_machine_ = std::make_shared<PhisonMachine>(std::move(machine));
}

std::shared_ptr<const PhisonMachine> LlamaCppRuntime::phisonMachine() {
  std::lock_guard lock(phison_machine_mu_);
  if (!phison_machine_) phison_machine_ = std::make_shared<PhisonMachine>(DefaultPhisonMachine(Deps().hardware));
  return phison_machine_;
}

base::Status LlamaCppRuntime::phisonDryRun(const base::Context& ctx, const LaunchContext& launch) {
  Log()->ResetRecentLog();
  if (auto st = startPhisonRuntimeForInstallPath(ctx, launch.installPath); !st) return st;
  auto machine = phisonMachine();
  logr().Info("[phison-autotune] Running dry-run environment check",
              {{"executable", llamaServerExecutableAbsForInstallPath(launch.installPath)}});
  auto started = launchChild(logr(), launch.installPath, {"--dry-run"}, "[phison-autotune] dry-run command",
                             "failed to start dry-run");
  if (!started) {
    StartModelError e{std::string(kStartPhisonAICacheEnvError), "failed to start dry-run"};
    if (const StartModelError* inner = AsStartModelError(started.error()); inner && inner->Cause) e.WithCause(*inner->Cause);
    return base::Err(e.ToError());
  }
  std::unique_ptr<LlamaServerChild> child = std::move(*started);
  const pid_t pid = child->pid();
  auto passed = [&] { return phisonMatchLogPattern(child->LogText(), "dry_run_pass"); };
  auto outcome = child->WaitReady(ctx, machine->dry_run_limit, machine->watch_step, passed);
  child->KillAndWait();
  untrackChild(pid);
  const std::string text = child->LogText();
  auto fail = [&](std::string message, std::optional<base::Error> cause) {
    StartModelError e{std::string(kStartPhisonAICacheEnvError), std::move(message)};
    if (cause) e.WithCause(*cause);
    e.WithDetail(std::string(kDetailRecentLogTail), ProbeLogTail(text));
    return base::Status(base::Err(e.ToError()));
  };
  switch (outcome) {
    case LlamaServerChild::Outcome::kReady:
      return base::Ok();
    case LlamaServerChild::Outcome::kExited: {
      if (phisonMatchLogPattern(text, "dry_run_pass")) return base::Ok();
      auto exit = child->Exit();
      if (exit && !exit->Success()) return fail("dry-run failed: environment not supported", base::Error(exit->String()));
      return fail("dry-run failed: 'Environment check successful' not observed", std::nullopt);
    }
    case LlamaServerChild::Outcome::kCanceled:
      // The caller gave up: that is a cancellation, not a slow environment.
      return base::Err(ErrStartModelContext(ctx.Err().error()));
    case LlamaServerChild::Outcome::kFailed:
    case LlamaServerChild::Outcome::kTimedOut:
      break;
  }
  return fail("dry-run timeout", std::nullopt);
}

base::Result<phisonProbeResult> LlamaCppRuntime::phisonSpawnProbe(const base::Context& ctx, const std::string& gguf,
                                                                  int port, int context_size, std::int64_t experts,
                                                                  const base::Json& options,
                                                                  const phisonProbeSpec& spec) {
  Log()->ResetRecentLog();
  auto args = phisonBuildProbeCmd(gguf, port, context_size, experts, options, spec.launch);
  if (!args) return tl::unexpected(args.error());
  if (auto st = startPhisonRuntimeForInstallPath(ctx, spec.launch.installPath); !st) return tl::unexpected(st.error());
  auto machine = phisonMachine();
  auto started = launchChild(logr(), spec.launch.installPath, std::move(*args), "[phison-autotune] probe command",
                             "failed to start llama-server for Phison probe");
  if (!started) return tl::unexpected(started.error());
  std::unique_ptr<LlamaServerChild> child = std::move(*started);
  const pid_t pid = child->pid();

  phisonProbeResult result;
  std::optional<std::chrono::steady_clock::time_point> stall_since;
  auto watch = [&]() -> bool {
    if (phisonAutotuneMemoryDanger(*machine)) {
      result.matchedPattern = "system_memory_pressure";
      logr().Warn("[phison-autotune] aborting probe due to low available system memory",
                  {{"vram_experts_cached_gb", experts}});
      return true;
    }
    const std::string text = child->LogText();
    if (std::string reason = FirstMatch(text, spec.failurePatterns); !reason.empty()) {
      result.matchedPattern = reason;
      return true;
    }
    if (experts > 0 && phisonMatchLogPattern(text, "offloading_experts")) {
      auto now = std::chrono::steady_clock::now();
      if (!stall_since) {
        stall_since = now;
      } else if (machine->stall_limit.count() > 0 && now - *stall_since >= machine->stall_limit) {
        result.matchedPattern = "expert_offload_stall";
        logr().Warn("[phison-autotune] aborting probe because expert offload did not become ready",
                    {{"vram_experts_cached_gb", experts}, {"stall_time", base::FormatDuration(machine->stall_limit)}});
        return true;
      }
    }
    if (!llamaPropsHTTPReady(port)) return false;
    result.ready = true;
    if (spec.measure) std::tie(result.usedGB, result.measured) = spec.measure();
    return true;
  };
  auto outcome = child->WaitReady(ctx, spec.timeout, machine->watch_step, watch);
  // A probe never outlives its answer.
  child->KillAndWait();
  untrackChild(pid);
  result.lines = base::Split(child->LogText(), "\n");
  if (result.lines.size() == 1 && result.lines.front().empty()) result.lines.clear();
  const std::string text = base::Join(result.lines, "\n");
  switch (outcome) {
    case LlamaServerChild::Outcome::kReady:
      return result;
    case LlamaServerChild::Outcome::kExited: {
      result.matchedPattern = FirstMatch(text, spec.failurePatterns);
      if (!result.matchedPattern.empty()) return result;
      auto exit = child->Exit();
      if (exit && !exit->Success()) {
        StartModelError e{std::string(kStartProcessExited), "llama-server probe exited without a recognized failure pattern"};
        e.WithCause(base::Error(exit->String()));
        return base::Err(e.ToError());
      }
      return base::Err(NewStartModelError(std::string(kStartProcessExited), "llama-server probe exited before ready"));
    }
    case LlamaServerChild::Outcome::kCanceled:
      return tl::unexpected(ctx.Err().error());
    case LlamaServerChild::Outcome::kFailed:
    case LlamaServerChild::Outcome::kTimedOut:
      break;
  }
  StartModelError e{std::string(kStartStartupTimeout), "Phison probe timed out"};
  e.WithCause(base::ErrDeadlineExceeded());
  return base::Err(e.ToError());
}

}  // namespace brindell::runtime::llama_cpp
