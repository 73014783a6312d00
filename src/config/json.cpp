// The configuration as JSON towards the web panel. Every field is written;
// reading takes the keys that are present and leaves the others as they are,
// so a panel may send a whole section or a part of one.
#include "config/config.h"

#include <nlohmann/json.hpp>

namespace brindell::config {

namespace {

using nlohmann::json;

void RequireObject(const json& j) {
  if (!j.is_object()) {
    throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(), &j);
  }
}

// Reads j[key] into out when present; a wrong type throws json::type_error.
template <typename T>
void Read(const json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace

void to_json(json& j, const GeneralConfig& v) { j = json{{"data_dir", v.DataDir}, {"cache_dir", v.CacheDir}}; }
void from_json(const json& j, GeneralConfig& v) {
  RequireObject(j);
  Read(j, "data_dir", v.DataDir);
  Read(j, "cache_dir", v.CacheDir);
}

void to_json(json& j, const DownloadSettings& v) {
  j = json{{"concurrent_downloads", v.ConcurrentDownloads},
           {"max_retries", v.MaxRetries},
           {"timeout", v.Timeout},
           {"chunk_size", v.ChunkSize},
           {"parallel_threshold", v.ParallelThreshold}};
}
void from_json(const json& j, DownloadSettings& v) {
  RequireObject(j);
  Read(j, "concurrent_downloads", v.ConcurrentDownloads);
  Read(j, "max_retries", v.MaxRetries);
  Read(j, "timeout", v.Timeout);
  Read(j, "chunk_size", v.ChunkSize);
  Read(j, "parallel_threshold", v.ParallelThreshold);
}

void to_json(json& j, const StorageConfig& v) {
  j = json{{"models_dir", v.ModelsDir}, {"runtimes_dir", v.RuntimesDir}, {"apps_dir", v.AppsDir}, {"temp_dir", v.TempDir}};
}
void from_json(const json& j, StorageConfig& v) {
  RequireObject(j);
  Read(j, "models_dir", v.ModelsDir);
  Read(j, "runtimes_dir", v.RuntimesDir);
  Read(j, "apps_dir", v.AppsDir);
  Read(j, "temp_dir", v.TempDir);
}

void to_json(json& j, const APISettings& v) {
  j = json{{"lan_accessible", v.LanAccessible},
           {"port", v.Port},
           {"log_request_payload", v.LogRequestPayload},
           {"mineru_default_parse_mode", v.MinerUDefaultParseMode}};
}
void from_json(const json& j, APISettings& v) {
  RequireObject(j);
  Read(j, "lan_accessible", v.LanAccessible);
  Read(j, "port", v.Port);
  Read(j, "log_request_payload", v.LogRequestPayload);
  Read(j, "mineru_default_parse_mode", v.MinerUDefaultParseMode);
}

void to_json(json& j, const LogConfig& v) {
  j = json{{"level", v.Level},       {"format", v.Format},          {"output", v.Output},
           {"dir", v.Dir},           {"file_path", v.FilePath},     {"max_size", v.MaxSize},
           {"max_backups", v.MaxBackups}, {"max_age", v.MaxAge},    {"compress", v.Compress}};
}
void from_json(const json& j, LogConfig& v) {
  RequireObject(j);
  Read(j, "level", v.Level);
  Read(j, "format", v.Format);
  Read(j, "output", v.Output);
  Read(j, "dir", v.Dir);
  Read(j, "file_path", v.FilePath);
  Read(j, "max_size", v.MaxSize);
  Read(j, "max_backups", v.MaxBackups);
  Read(j, "max_age", v.MaxAge);
  Read(j, "compress", v.Compress);
}

void to_json(json& j, const WindowConfig& v) {
  j = json{{"width", v.Width}, {"height", v.Height},         {"x", v.X},
           {"y", v.Y},         {"positioned", v.Positioned}, {"maximized", v.Maximized}};
}
void from_json(const json& j, WindowConfig& v) {
  RequireObject(j);
  Read(j, "width", v.Width);
  Read(j, "height", v.Height);
  Read(j, "x", v.X);
  Read(j, "y", v.Y);
  Read(j, "positioned", v.Positioned);
  Read(j, "maximized", v.Maximized);
}

void to_json(json& j, const WorkExecCommandConfig& v) {
  j = json{{"enabled", v.Enabled}, {"timeout_seconds", v.TimeoutSeconds}};
}
void from_json(const json& j, WorkExecCommandConfig& v) {
  RequireObject(j);
  Read(j, "enabled", v.Enabled);
  Read(j, "timeout_seconds", v.TimeoutSeconds);
}

void to_json(json& j, const WorkToolsConfig& v) {
  j = json{{"exec_command", v.ExecCommand},
           {"web_search", v.WebSearch},
           {"file", v.File},
           {"http_fetch", v.HTTPFetch},
           {"browser", v.Browser}};
}
void from_json(const json& j, WorkToolsConfig& v) {
  RequireObject(j);
  Read(j, "exec_command", v.ExecCommand);
  Read(j, "web_search", v.WebSearch);
  Read(j, "file", v.File);
  Read(j, "http_fetch", v.HTTPFetch);
  Read(j, "browser", v.Browser);
}

void to_json(json& j, const WorkMemoryConfig& v) {
  j = json{{"enabled", v.Enabled}, {"auto_extract", v.AutoExtract}, {"preload_limit", v.PreloadLimit}};
}
void from_json(const json& j, WorkMemoryConfig& v) {
  RequireObject(j);
  Read(j, "enabled", v.Enabled);
  Read(j, "auto_extract", v.AutoExtract);
  Read(j, "preload_limit", v.PreloadLimit);
}

void to_json(json& j, const WorkSkillsConfig& v) { j = json{{"enabled", v.Enabled}, {"watch", v.Watch}}; }
void from_json(const json& j, WorkSkillsConfig& v) {
  RequireObject(j);
  Read(j, "enabled", v.Enabled);
  Read(j, "watch", v.Watch);
}

void to_json(json& j, const WorkModelSchedulingConfig& v) {
  j = json{{"local_concurrency", v.LocalConcurrency},
           {"idle_delay_seconds", v.IdleDelaySeconds},
           {"cancel_grace_seconds", v.CancelGraceSeconds},
           {"max_pending_threads", v.MaxPendingThreads}};
}
void from_json(const json& j, WorkModelSchedulingConfig& v) {
  RequireObject(j);
  Read(j, "local_concurrency", v.LocalConcurrency);
  Read(j, "idle_delay_seconds", v.IdleDelaySeconds);
  Read(j, "cancel_grace_seconds", v.CancelGraceSeconds);
  Read(j, "max_pending_threads", v.MaxPendingThreads);
}

void to_json(json& j, const WorkConfig& v) {
  j = json{{"enabled", v.Enabled},
           {"model", v.Model},
           {"workspace_root", v.WorkspaceRoot},
           {"tool_profile", v.ToolProfile},
           {"tools", v.Tools},
           {"memory", v.Memory},
           {"skills", v.Skills},
           {"model_scheduling", v.ModelScheduling},
           {"max_tool_iterations", v.MaxToolIterations},
           {"max_llm_calls", v.MaxLLMCalls},
           {"post_tool_force_continue", v.PostToolForceContinue}};
}
void from_json(const json& j, WorkConfig& v) {
  RequireObject(j);
  Read(j, "enabled", v.Enabled);
  Read(j, "model", v.Model);
  Read(j, "workspace_root", v.WorkspaceRoot);
  Read(j, "tool_profile", v.ToolProfile);
  Read(j, "tools", v.Tools);
  Read(j, "memory", v.Memory);
  Read(j, "skills", v.Skills);
  Read(j, "model_scheduling", v.ModelScheduling);
  Read(j, "max_tool_iterations", v.MaxToolIterations);
  Read(j, "max_llm_calls", v.MaxLLMCalls);
  Read(j, "post_tool_force_continue", v.PostToolForceContinue);
}

void to_json(json& j, const Config& v) {
  j = json{{"general", v.General}, {"download", v.Download}, {"storage", v.Storage}, {"api", v.API},
           {"log", v.Log},         {"window", v.Window},     {"work", v.Work}};
}
void from_json(const json& j, Config& v) {
  RequireObject(j);
  Read(j, "general", v.General);
  Read(j, "download", v.Download);
  Read(j, "storage", v.Storage);
  Read(j, "api", v.API);
  Read(j, "log", v.Log);
  Read(j, "window", v.Window);
  Read(j, "work", v.Work);
}

}  // namespace brindell::config
