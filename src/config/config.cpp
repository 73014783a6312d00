#include "config/config.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/paths.h"

namespace brindell::config {

DownloadSettings DefaultDownloadSettings() {
  DownloadSettings d;
  d.ConcurrentDownloads = 5;
  d.MaxRetries = 3;
  d.Timeout = 86400;
  d.ChunkSize = 5 * 1024 * 1024;
  d.ParallelThreshold = 100 * 1024 * 1024;
  return d;
}

APISettings DefaultAPISettings() {
  APISettings a;
  a.LanAccessible = false;
  a.Port = 8080;
  a.LogRequestPayload = false;
  a.MinerUDefaultParseMode = "pipeline";
  return a;
}

LogConfig DefaultLogConfig() {
  LogConfig l;
  l.Level = "info";
  l.Format = "text";
  l.Output = "console";
  l.MaxAge = 30;
  l.Compress = true;
  return l;
}

WorkToolsConfig defaultWorkToolsConfig() {
  WorkToolsConfig t;
  t.ExecCommand.Enabled = true;
  t.ExecCommand.TimeoutSeconds = 120;
  t.WebSearch = false;
  t.File = true;
  t.HTTPFetch = true;
  t.Browser = false;
  return t;
}

WorkMemoryConfig defaultWorkMemoryConfig() {
  WorkMemoryConfig m;
  m.Enabled = true;
  m.AutoExtract = true;
  m.PreloadLimit = 12;
  return m;
}

WorkSkillsConfig defaultWorkSkillsConfig() {
  WorkSkillsConfig s;
  s.Enabled = true;
  s.Watch = true;
  return s;
}

namespace {

WorkModelSchedulingConfig defaultWorkModelSchedulingConfig() {
  WorkModelSchedulingConfig m;
  m.LocalConcurrency = 1;
  m.IdleDelaySeconds = 8;
  m.CancelGraceSeconds = 2;
  m.MaxPendingThreads = 8;
  return m;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

WorkConfig defaultWorkConfig() {
  WorkConfig w;
  w.Enabled = true;
  w.ToolProfile = "adaptive";
  w.Tools = defaultWorkToolsConfig();
  w.Memory = defaultWorkMemoryConfig();
  w.Skills = defaultWorkSkillsConfig();
  w.ModelScheduling = defaultWorkModelSchedulingConfig();
  w.MaxToolIterations = 24;
  w.MaxLLMCalls = 30;
  w.PostToolForceContinue = true;
  return w;
}

std::string APISettings::GetMinerUDefaultParseMode() const {
  return NormalizeMinerUDefaultParseMode(MinerUDefaultParseMode);
}

std::string NormalizeMinerUDefaultParseMode(std::string_view value) {
  return base::TrimSpace(value) == "hybrid" ? "hybrid" : "pipeline";
}

base::Status ValidateMinerUDefaultParseMode(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v == "pipeline" || v == "hybrid") return base::Ok();
  return base::Err("mineru_default_parse_mode must be pipeline or hybrid");
}

std::string NormalizeWorkToolProfile(std::string_view value) {
  std::string_view v = base::TrimSpace(value);
  if (v == "full" || v == "shell_first") return std::string(v);
  return "adaptive";
}

namespace {

struct RangedSetting {
  std::string_view section;
  std::string_view key;
  SettingRange range;
};

// Negative work limits mean "no limit" to the agent, so -1 is a choice, not
// a fault; larger negatives are typing errors.
constexpr RangedSetting kRangedSettings[] = {
    {"download", "concurrent_downloads", {1, 64}},
    {"download", "max_retries", {0, 100}},
    {"download", "timeout", {1, 30 * 86400}},
    {"download", "chunk_size", {64 * 1024, std::int64_t{1} << 30}},
    {"api", "port", {1, 65535}},
    {"work", "max_tool_iterations", {-1, 10000}},
    {"work", "max_llm_calls", {-1, 10000}},
    {"work", "tools.exec_command.timeout_seconds", {0, 86400}},
    {"work", "memory.preload_limit", {0, 1000}},
    {"work", "model_scheduling.local_concurrency", {0, 64}},
    {"work", "model_scheduling.idle_delay_seconds", {0, 86400}},
    {"work", "model_scheduling.cancel_grace_seconds", {0, 3600}},
    {"work", "model_scheduling.max_pending_threads", {0, 1000}},
};

}  // namespace

std::optional<SettingRange> RangeOfSetting(std::string_view section, std::string_view key) {
  for (const auto& s : kRangedSettings) {
    if (s.section == section && s.key == key) return s.range;
  }
  return std::nullopt;
}

base::Status CheckSettingRange(std::string_view section, std::string_view key, std::int64_t value) {
  auto range = RangeOfSetting(section, key);
  if (!range || (value >= range->min && value <= range->max)) return base::Ok();
  return base::Err("invalid {} config: {} must be between {} and {}", section == "api" ? "API" : section, key,
                   range->min, range->max);
}

base::Status ValidateWorkSettings(const WorkConfig& work) {
  const std::pair<std::string_view, std::int64_t> numbers[] = {
      {"max_tool_iterations", work.MaxToolIterations},
      {"max_llm_calls", work.MaxLLMCalls},
      {"tools.exec_command.timeout_seconds", work.Tools.ExecCommand.TimeoutSeconds},
      {"memory.preload_limit", work.Memory.PreloadLimit},
      {"model_scheduling.local_concurrency", work.ModelScheduling.LocalConcurrency},
      {"model_scheduling.idle_delay_seconds", work.ModelScheduling.IdleDelaySeconds},
      {"model_scheduling.cancel_grace_seconds", work.ModelScheduling.CancelGraceSeconds},
      {"model_scheduling.max_pending_threads", work.ModelScheduling.MaxPendingThreads},
  };
  for (const auto& [key, value] : numbers) {
    if (auto st = CheckSettingRange("work", key, value); !st) return st;
  }
  std::string_view profile = base::TrimSpace(work.ToolProfile);
  if (!profile.empty() && profile != "full" && profile != "shell_first" && profile != "adaptive") {
    return base::Err("invalid work config: tool_profile must be full, shell_first or adaptive");
  }
  return base::Ok();
}

bool isZeroWorkToolsConfig(const WorkToolsConfig& tools) { return tools == WorkToolsConfig{}; }

bool isZeroWorkConfig(const WorkConfig& work) {
  return !work.Enabled && Blank(work.Model) && Blank(work.WorkspaceRoot) && Blank(work.ToolProfile) &&
         isZeroWorkToolsConfig(work.Tools) && work.Memory == WorkMemoryConfig{} &&
         work.Skills == WorkSkillsConfig{} && work.ModelScheduling == WorkModelSchedulingConfig{} &&
         work.MaxToolIterations == 0 && work.MaxLLMCalls == 0 && !work.PostToolForceContinue;
}

void applyWorkDefaults(WorkConfig* work) {
  if (work == nullptr) return;
  if (isZeroWorkConfig(*work)) {
    // A memory section that was written stands even in an otherwise empty work section.
    const WorkMemoryConfig memory = work->Memory;
    *work = defaultWorkConfig();
    if (memory.Given) {
      work->Memory = memory;
      if (work->Memory.Enabled && work->Memory.PreloadLimit <= 0) work->Memory.PreloadLimit = 12;
    }
    return;
  }
  work->ToolProfile = NormalizeWorkToolProfile(work->ToolProfile);
  if (isZeroWorkToolsConfig(work->Tools)) work->Tools = defaultWorkToolsConfig();
  if (!work->Memory.Given && work->Memory == WorkMemoryConfig{}) work->Memory = defaultWorkMemoryConfig();
  if (!work->Skills.Enabled && !work->Skills.Watch) work->Skills = defaultWorkSkillsConfig();
  if (work->Memory.Enabled && work->Memory.PreloadLimit <= 0) work->Memory.PreloadLimit = 12;

  const WorkModelSchedulingConfig d = defaultWorkModelSchedulingConfig();
  WorkModelSchedulingConfig& m = work->ModelScheduling;
  if (m.LocalConcurrency <= 0) m.LocalConcurrency = d.LocalConcurrency;
  if (m.IdleDelaySeconds <= 0) m.IdleDelaySeconds = d.IdleDelaySeconds;
  if (m.CancelGraceSeconds <= 0) m.CancelGraceSeconds = d.CancelGraceSeconds;
  if (m.MaxPendingThreads <= 0) m.MaxPendingThreads = d.MaxPendingThreads;

  // Negative limits are the user's explicit choice; only an unset 0 is completed.
  if (work->MaxToolIterations == 0) work->MaxToolIterations = 24;
  if (work->MaxLLMCalls == 0) work->MaxLLMCalls = 30;
  if (work->Tools.ExecCommand.TimeoutSeconds == 0) work->Tools.ExecCommand.TimeoutSeconds = 120;
}

void EnsureWorkWorkspace(const WorkConfig* work) {
  if (work == nullptr) return;
  std::string_view root = base::TrimSpace(work->WorkspaceRoot);
  if (root.empty()) return;
  (void)base::MakeDirs(CleanPath(root), 0755);
}

}  // namespace brindell::config
