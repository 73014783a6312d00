// The typed form of the user's "config.yaml": one Config record with seven
// sections, its narrow read interfaces and the small normalisers other parts
// of the program call. Loading, saving and path expansion live in loader.h.
#pragma once

#include "base/error/error.h"
#include "base/stores.h"
#include "config/servers.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::config {

// Folder names under the user's home: HOME/.brindell and HOME/.cache/brindell.
inline constexpr std::string_view AppDataDirName = ".brindell";
inline constexpr std::string_view AppCacheDirName = "brindell";

// The file every command opens inside the data folder.
inline constexpr std::string_view kConfigFileName = base::stores::kSettings.path;

// Read access to the downloader settings.
class DownloadConfig {
 public:
  virtual ~DownloadConfig() = default;
  virtual std::int64_t GetChunkSize() const = 0;
  virtual std::int64_t GetConcurrentDownloads() const = 0;
  virtual std::int64_t GetMaxRetries() const = 0;
  virtual std::int64_t GetParallelThreshold() const = 0;
  // The `timeout` setting as a duration.
  virtual std::chrono::seconds GetTimeout() const = 0;

  // Holds no data; lets the records that implement it compare field by field.
  bool operator==(const DownloadConfig&) const = default;
};

// Read access to the local HTTP API settings.
class APIConfig {
 public:
  virtual ~APIConfig() = default;
  // "hybrid" or "pipeline" (see NormalizeMinerUDefaultParseMode).
  virtual std::string GetMinerUDefaultParseMode() const = 0;
  virtual std::int64_t GetPort() const = 0;
  virtual bool IsLanAccessible() const = 0;
  virtual bool ShouldLogRequestPayload() const = 0;

  // Holds no data; lets the records that implement it compare field by field.
  bool operator==(const APIConfig&) const = default;
};

struct GeneralConfig {
  std::string DataDir;
  std::string CacheDir;

  bool operator==(const GeneralConfig&) const = default;
};

struct DownloadSettings : DownloadConfig {
  std::int64_t ConcurrentDownloads = 0;
  std::int64_t MaxRetries = 0;
  std::int64_t Timeout = 0;  // seconds
  std::int64_t ChunkSize = 0;  // bytes
  std::int64_t ParallelThreshold = 0;  // bytes

  std::int64_t GetChunkSize() const override { return ChunkSize; }
  std::int64_t GetConcurrentDownloads() const override { return ConcurrentDownloads; }
  std::int64_t GetMaxRetries() const override { return MaxRetries; }
  std::int64_t GetParallelThreshold() const override { return ParallelThreshold; }
  std::chrono::seconds GetTimeout() const override { return std::chrono::seconds(Timeout); }

  bool operator==(const DownloadSettings&) const = default;
};

struct StorageConfig {
  std::string ModelsDir;
  std::string RuntimesDir;
  std::string AppsDir;
  std::string TempDir;

  bool operator==(const StorageConfig&) const = default;
};

struct APISettings : APIConfig {
  bool LanAccessible = false;
  std::int64_t Port = 0;
  bool LogRequestPayload = false;
  std::string MinerUDefaultParseMode;

  std::string GetMinerUDefaultParseMode() const override;
  std::int64_t GetPort() const override { return Port; }
  bool IsLanAccessible() const override { return LanAccessible; }
  bool ShouldLogRequestPayload() const override { return LogRequestPayload; }

  bool operator==(const APISettings&) const = default;
};

struct LogConfig {
  std::string Level;   // empty: the logger uses info
  std::string Format;  // empty: text
  std::string Output;  // kept for the file; the logger never reads it
  std::string Dir;     // the log folder (see ResolveLogDir in paths.h)
  std::string FilePath;  // legacy way of naming the log folder
  std::int64_t MaxSize = 0;     // megabytes; 0: the logger uses 100
  std::int64_t MaxBackups = 0;  // 0: the logger uses 3
  std::int64_t MaxAge = 0;      // days; 0: the logger uses 30
  bool Compress = false;

  bool operator==(const LogConfig&) const = default;
};

// The main window's last placement, written by the desktop shell.
struct WindowConfig {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t X = 0;
  std::int64_t Y = 0;
  bool Positioned = false;  // the stored size and position are set
  bool Maximized = false;

  bool operator==(const WindowConfig&) const = default;
};

struct WorkExecCommandConfig {
  bool Enabled = false;
  std::int64_t TimeoutSeconds = 0;

  bool operator==(const WorkExecCommandConfig&) const = default;
};

struct WorkToolsConfig {
  WorkExecCommandConfig ExecCommand;
  bool WebSearch = false;
  bool File = false;
  bool HTTPFetch = false;
  bool Browser = false;

  bool operator==(const WorkToolsConfig&) const = default;
};

struct WorkMemoryConfig {
  bool Enabled = false;
  bool AutoExtract = false;
  std::int64_t PreloadLimit = 0;
  // The section was written (in the file, or by the panel), so an all-false
  // one is memory switched off rather than a section never set. Not stored
  // itself, and no part of the comparison.
  bool Given = false;

  bool operator==(const WorkMemoryConfig& o) const {
    return Enabled == o.Enabled && AutoExtract == o.AutoExtract && PreloadLimit == o.PreloadLimit;
  }
};

struct WorkSkillsConfig {
  bool Enabled = false;
  bool Watch = false;

  bool operator==(const WorkSkillsConfig&) const = default;
};

struct WorkModelSchedulingConfig {
  std::int64_t LocalConcurrency = 0;
  std::int64_t IdleDelaySeconds = 0;
  std::int64_t CancelGraceSeconds = 0;
  std::int64_t MaxPendingThreads = 0;

  bool operator==(const WorkModelSchedulingConfig&) const = default;
};

// The agent workspace section, read by the work agent.
struct WorkConfig {
  bool Enabled = false;
  std::string Model;
  std::string WorkspaceRoot;  // "${data_dir}" and "~" are expanded on load
  std::string ToolProfile;    // "full", "shell_first" or "adaptive"
  WorkToolsConfig Tools;
  WorkMemoryConfig Memory;
  WorkSkillsConfig Skills;
  WorkModelSchedulingConfig ModelScheduling;
  std::int64_t MaxToolIterations = 0;
  std::int64_t MaxLLMCalls = 0;
  bool PostToolForceContinue = false;

  bool operator==(const WorkConfig&) const = default;
};

// The feedback section. The robot's URL carries its key, so the section is
// kept where the file keeps it and nowhere else; blank means the build value.
struct FeedbackConfig {
  std::string WebhookURL;

  bool operator==(const FeedbackConfig&) const = default;
};

// The IM gateway section: the base URLs of the messaging platforms' bot
// APIs that credentials and QR logins naming none of their own use. No
// address is built in: a WeChat login waits for "gateway.wechat_base_url".
struct GatewayConfig {
  std::string WechatBaseURL;
  std::string QQBaseURL;

  bool operator==(const GatewayConfig&) const = default;
};

// The web search section: the site root each search engine of the
// assistant's web research is asked at. The defaults are the engines' own
// public sites; a blank value means that default too.
struct WebSearchConfig {
  std::string BingURL;
  std::string So360URL;
  std::string SogouURL;
  std::string ShenmaURL;
  std::string ToutiaoURL;
  std::string CCTVURL;
  std::string ChinaNewsURL;
  std::string ZhWikipediaURL;

  // Engine name ("bing", "so360", ...) -> site root, for the non-blank values.
  std::map<std::string, std::string> EngineRoots() const;

  bool operator==(const WebSearchConfig&) const = default;
};

// Read access to the whole configuration; getters return the stored texts
// as they are, without expansion or cleaning.
class ConfigInterface {
 public:
  virtual ~ConfigInterface() = default;
  // The api section inside this configuration (not a copy).
  virtual const APIConfig& GetAPIConfig() const = 0;
  virtual std::string GetCacheDir() const = 0;
  virtual std::string GetDataDir() const = 0;
  // The download section inside this configuration (not a copy).
  virtual const DownloadConfig& GetDownloadConfig() const = 0;
  // The live log section, so that callers read the current values.
  virtual LogConfig* GetLogConfig() = 0;
  virtual std::string GetModelsDir() const = 0;
  virtual std::string GetRuntimesDir() const = 0;
  virtual std::string GetTempDir() const = 0;

  // Holds no data; lets the records that implement it compare field by field.
  bool operator==(const ConfigInterface&) const = default;
};

// The whole configuration. A plain value: copying copies every section.
// All fields start at zero; the defaults come from the loader.
struct Config : ConfigInterface {
  GeneralConfig General;
  DownloadSettings Download;
  StorageConfig Storage;
  APISettings API;
  LogConfig Log;
  WindowConfig Window;
  WorkConfig Work;
  FeedbackConfig Feedback;
  GatewayConfig Gateway;
  ServersConfig Servers;
  WebSearchConfig WebSearch;

  const APIConfig& GetAPIConfig() const override { return API; }
  std::string GetCacheDir() const override { return General.CacheDir; }
  std::string GetDataDir() const override { return General.DataDir; }
  const DownloadConfig& GetDownloadConfig() const override { return Download; }
  LogConfig* GetLogConfig() override { return &Log; }
  const LogConfig* GetLogConfig() const { return &Log; }
  std::string GetModelsDir() const override { return Storage.ModelsDir; }
  std::string GetRuntimesDir() const override { return Storage.RuntimesDir; }
  std::string GetTempDir() const override { return Storage.TempDir; }

  std::string GetAppsDir() const { return Storage.AppsDir; }
  // A copy of the work section.
  WorkConfig GetWorkConfig() const { return Work; }
  // An independent copy of every section.
  Config Clone() const { return *this; }

  bool operator==(const Config&) const = default;
};

// Built-in values of each section for a configuration made without a file.
DownloadSettings DefaultDownloadSettings();
APISettings DefaultAPISettings();
// The log section without its folder (Dir is filled in by the loader).
LogConfig DefaultLogConfig();
// The work section's defaults; the same whether or not a file exists.
WorkConfig defaultWorkConfig();
WorkToolsConfig defaultWorkToolsConfig();
WorkMemoryConfig defaultWorkMemoryConfig();
WorkSkillsConfig defaultWorkSkillsConfig();
// The search engines' public sites.
WebSearchConfig DefaultWebSearchConfig();
// Gives every blank site of *web its default; the loader runs it on each load.
void applyWebSearchDefaults(WebSearchConfig* web);

// "hybrid" when the trimmed value is exactly "hybrid", else "pipeline".
std::string NormalizeMinerUDefaultParseMode(std::string_view value);
// Accepts exactly "pipeline" or "hybrid" after trimming.
base::Status ValidateMinerUDefaultParseMode(std::string_view value);
// The trimmed value when it is exactly "full" or "shell_first", else "adaptive".
std::string NormalizeWorkToolProfile(std::string_view value);

// The range a numeric setting that a person may change takes, by its section
// and key as the file spells them ("download", "max_retries"; "work",
// "tools.exec_command.timeout_seconds"); nothing for a key without one.
struct SettingRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
};
std::optional<SettingRange> RangeOfSetting(std::string_view section, std::string_view key);
// An error naming section.key and its range when value lies outside it.
base::Status CheckSettingRange(std::string_view section, std::string_view key, std::int64_t value);
// Every numeric field of a work section a person sets lies in its range, and
// its tool profile, when given, is one the agent knows.
base::Status ValidateWorkSettings(const WorkConfig& work);

// Completes a partly filled work section with the defaults; null does nothing.
void applyWorkDefaults(WorkConfig* work);
// True iff every field of the section is zero, false or blank.
bool isZeroWorkConfig(const WorkConfig& work);
bool isZeroWorkToolsConfig(const WorkToolsConfig& tools);

// Creates the workspace folder (and parents, 0755) when one is set; failures
// are ignored because the later use of the folder reports them.
void EnsureWorkWorkspace(const WorkConfig* work);

// True iff the program was built in the "dev" mode.
bool IsDevMode();
// True iff mode, trimmed, equals "dev" without regard to case.
bool IsDevBuildMode(std::string_view mode);

// The fields of each section under their file keys, in file order (see
// base/text/fields.h). The YAML file and the web panel's JSON are both written from
// these lists, every field included.
template <class V>
void Fields(V& v, GeneralConfig& r) {
  v("data_dir", r.DataDir);
  v("cache_dir", r.CacheDir);
}

template <class V>
void Fields(V& v, DownloadSettings& r) {
  v("concurrent_downloads", r.ConcurrentDownloads);
  v("max_retries", r.MaxRetries);
  v("timeout", r.Timeout);
  v("chunk_size", r.ChunkSize);
  v("parallel_threshold", r.ParallelThreshold);
}

template <class V>
void Fields(V& v, StorageConfig& r) {
  v("models_dir", r.ModelsDir);
  v("runtimes_dir", r.RuntimesDir);
  v("apps_dir", r.AppsDir);
  v("temp_dir", r.TempDir);
}

template <class V>
void Fields(V& v, APISettings& r) {
  v("lan_accessible", r.LanAccessible);
  v("port", r.Port);
  v("log_request_payload", r.LogRequestPayload);
  v("mineru_default_parse_mode", r.MinerUDefaultParseMode);
}

template <class V>
void Fields(V& v, LogConfig& r) {
  v("level", r.Level);
  v("format", r.Format);
  v("output", r.Output);
  v("dir", r.Dir);
  v("file_path", r.FilePath);
  v("max_size", r.MaxSize);
  v("max_backups", r.MaxBackups);
  v("max_age", r.MaxAge);
  v("compress", r.Compress);
}

template <class V>
void Fields(V& v, WindowConfig& r) {
  v("width", r.Width);
  v("height", r.Height);
  v("x", r.X);
  v("y", r.Y);
  v("positioned", r.Positioned);
  v("maximized", r.Maximized);
}

template <class V>
void Fields(V& v, WorkExecCommandConfig& r) {
  v("enabled", r.Enabled);
  v("timeout_seconds", r.TimeoutSeconds);
}

template <class V>
void Fields(V& v, WorkToolsConfig& r) {
  v("exec_command", r.ExecCommand);
  v("web_search", r.WebSearch);
  v("file", r.File);
  v("http_fetch", r.HTTPFetch);
  v("browser", r.Browser);
}

template <class V>
void Fields(V& v, WorkMemoryConfig& r) {
  v("enabled", r.Enabled);
  v("auto_extract", r.AutoExtract);
  v("preload_limit", r.PreloadLimit);
}

template <class V>
void Fields(V& v, WorkSkillsConfig& r) {
  v("enabled", r.Enabled);
  v("watch", r.Watch);
}

template <class V>
void Fields(V& v, WorkModelSchedulingConfig& r) {
  v("local_concurrency", r.LocalConcurrency);
  v("idle_delay_seconds", r.IdleDelaySeconds);
  v("cancel_grace_seconds", r.CancelGraceSeconds);
  v("max_pending_threads", r.MaxPendingThreads);
}

template <class V>
void Fields(V& v, WorkConfig& r) {
  v("enabled", r.Enabled);
  v("model", r.Model);
  v("workspace_root", r.WorkspaceRoot);
  v("tool_profile", r.ToolProfile);
  v("tools", r.Tools);
  v("memory", r.Memory);
  v("skills", r.Skills);
  v("model_scheduling", r.ModelScheduling);
  v("max_tool_iterations", r.MaxToolIterations);
  v("max_llm_calls", r.MaxLLMCalls);
  v("post_tool_force_continue", r.PostToolForceContinue);
}

template <class V>
void Fields(V& v, FeedbackConfig& r) {
  v("webhook_url", r.WebhookURL);
}

template <class V>
void Fields(V& v, GatewayConfig& r) {
  v("wechat_base_url", r.WechatBaseURL);
  v("qq_base_url", r.QQBaseURL);
}

template <class V>
void Fields(V& v, WebSearchConfig& r) {
  v("bing_url", r.BingURL);
  v("so360_url", r.So360URL);
  v("sogou_url", r.SogouURL);
  v("shenma_url", r.ShenmaURL);
  v("toutiao_url", r.ToutiaoURL);
  v("cctv_url", r.CCTVURL);
  v("chinanews_url", r.ChinaNewsURL);
  v("zhwikipedia_url", r.ZhWikipediaURL);
}

template <class V>
void Fields(V& v, Config& r) {
  v("general", r.General);
  v("download", r.Download);
  v("storage", r.Storage);
  v("api", r.API);
  v("log", r.Log);
  v("window", r.Window);
  v("work", r.Work);
  v("feedback", r.Feedback);
  v("gateway", r.Gateway);
  v("servers", r.Servers);
  v("web_search", r.WebSearch);
}

// JSON towards the web panel: the same keys as the file, every field written
// but the feedback section (its URL carries the robot's key).
// Reading takes the keys present and leaves the others, so a panel may send a
// part of a section; a value of the wrong type throws nlohmann::json::type_error.
void to_json(nlohmann::json& j, const GeneralConfig& v);
void from_json(const nlohmann::json& j, GeneralConfig& v);
void to_json(nlohmann::json& j, const DownloadSettings& v);
void from_json(const nlohmann::json& j, DownloadSettings& v);
void to_json(nlohmann::json& j, const StorageConfig& v);
void from_json(const nlohmann::json& j, StorageConfig& v);
void to_json(nlohmann::json& j, const APISettings& v);
void from_json(const nlohmann::json& j, APISettings& v);
void to_json(nlohmann::json& j, const LogConfig& v);
void from_json(const nlohmann::json& j, LogConfig& v);
void to_json(nlohmann::json& j, const WindowConfig& v);
void from_json(const nlohmann::json& j, WindowConfig& v);
void to_json(nlohmann::json& j, const WorkExecCommandConfig& v);
void from_json(const nlohmann::json& j, WorkExecCommandConfig& v);
void to_json(nlohmann::json& j, const WorkToolsConfig& v);
void from_json(const nlohmann::json& j, WorkToolsConfig& v);
void to_json(nlohmann::json& j, const WorkMemoryConfig& v);
void from_json(const nlohmann::json& j, WorkMemoryConfig& v);
void to_json(nlohmann::json& j, const WorkSkillsConfig& v);
void from_json(const nlohmann::json& j, WorkSkillsConfig& v);
void to_json(nlohmann::json& j, const WorkModelSchedulingConfig& v);
void from_json(const nlohmann::json& j, WorkModelSchedulingConfig& v);
void to_json(nlohmann::json& j, const WorkConfig& v);
void from_json(const nlohmann::json& j, WorkConfig& v);
void to_json(nlohmann::json& j, const FeedbackConfig& v);
void from_json(const nlohmann::json& j, FeedbackConfig& v);
void to_json(nlohmann::json& j, const GatewayConfig& v);
void from_json(const nlohmann::json& j, GatewayConfig& v);
void to_json(nlohmann::json& j, const WebSearchConfig& v);
void from_json(const nlohmann::json& j, WebSearchConfig& v);
void to_json(nlohmann::json& j, const Config& v);
void from_json(const nlohmann::json& j, Config& v);

}  // namespace brindell::config
