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
