// The "config.yaml" codec. Decoding is strict about types and lax about keys:
// a word where a number belongs fails, a key the record lacks is ignored, and
// a null value leaves the field at zero.
#include "base/text.h"
#include "config/internal.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <exception>

namespace brindell::config::internal {

namespace {

// Thrown inside the decoder and turned into an Error at its boundary.
struct DecodeError {
  std::string message;
};

[[noreturn]] void Fail(const YAML::Node& node, std::string_view into) {
  std::string kind = node.IsSequence() ? "!!seq" : node.IsMap() ? "!!map" : "!!str";
  std::string text = kind;
  if (node.IsScalar()) text += " `" + node.Scalar() + "`";
  throw DecodeError{fmt::format("line {}: cannot unmarshal {} into {}", node.Mark().line + 1, text, into)};
}

// True for a scalar written in quotes (or with an explicit tag), which YAML
// always reads as text.
bool IsQuoted(const YAML::Node& node) { return node.Tag() == "!" || node.Tag() == "tag:yaml.org,2002:str"; }

void Get(const YAML::Node& node, std::string& out) {
  if (node.IsNull()) return;
  if (!node.IsScalar()) Fail(node, "string");
  out = node.Scalar();
}

void Get(const YAML::Node& node, std::int64_t& out) {
  if (node.IsNull()) return;
  if (!node.IsScalar() || IsQuoted(node)) Fail(node, "int64");
  std::string_view s = node.Scalar();
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
  }
  if (base != 10) s.remove_prefix(2);
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || magnitude > limit) Fail(node, "int64");
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

void Get(const YAML::Node& node, bool& out) {
  if (node.IsNull()) return;
  if (!node.IsScalar() || IsQuoted(node)) Fail(node, "bool");
  static const char* const kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"};
  const std::string& s = node.Scalar();
  for (const char* t : kTrue) {
    if (s == t) {
      out = true;
      return;
    }
  }
  for (const char* f : kFalse) {
    if (s == f) {
      out = false;
      return;
    }
  }
  Fail(node, "bool");
}

// Calls field(key, value) for each entry of a map node; null leaves the record
// untouched, anything but a map fails.
template <typename F>
void ForEachField(const YAML::Node& node, std::string_view into, F&& field) {
  if (node.IsNull()) return;
  if (!node.IsMap()) Fail(node, into);
  for (const auto& entry : node) {
    if (!entry.first.IsScalar()) continue;
    field(entry.first.Scalar(), entry.second);
  }
}

void Decode(const YAML::Node& n, GeneralConfig& v) {
  ForEachField(n, "config.GeneralConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "data_dir") Get(x, v.DataDir);
    else if (k == "cache_dir") Get(x, v.CacheDir);
  });
}

void Decode(const YAML::Node& n, DownloadSettings& v) {
  ForEachField(n, "config.DownloadSettings", [&](const std::string& k, const YAML::Node& x) {
    if (k == "concurrent_downloads") Get(x, v.ConcurrentDownloads);
    else if (k == "max_retries") Get(x, v.MaxRetries);
    else if (k == "timeout") Get(x, v.Timeout);
    else if (k == "chunk_size") Get(x, v.ChunkSize);
    else if (k == "parallel_threshold") Get(x, v.ParallelThreshold);
  });
}

void Decode(const YAML::Node& n, StorageConfig& v) {
  ForEachField(n, "config.StorageConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "models_dir") Get(x, v.ModelsDir);
    else if (k == "runtimes_dir") Get(x, v.RuntimesDir);
    else if (k == "apps_dir") Get(x, v.AppsDir);
    else if (k == "temp_dir") Get(x, v.TempDir);
  });
}

void Decode(const YAML::Node& n, APISettings& v) {
  ForEachField(n, "config.APISettings", [&](const std::string& k, const YAML::Node& x) {
    if (k == "lan_accessible") Get(x, v.LanAccessible);
    else if (k == "port") Get(x, v.Port);
    else if (k == "log_request_payload") Get(x, v.LogRequestPayload);
    else if (k == "mineru_default_parse_mode") Get(x, v.MinerUDefaultParseMode);
  });
}

void Decode(const YAML::Node& n, LogConfig& v) {
  ForEachField(n, "config.LogConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "level") Get(x, v.Level);
    else if (k == "format") Get(x, v.Format);
    else if (k == "output") Get(x, v.Output);
    else if (k == "dir") Get(x, v.Dir);
    else if (k == "file_path") Get(x, v.FilePath);
    else if (k == "max_size") Get(x, v.MaxSize);
    else if (k == "max_backups") Get(x, v.MaxBackups);
    else if (k == "max_age") Get(x, v.MaxAge);
    else if (k == "compress") Get(x, v.Compress);
  });
}

void Decode(const YAML::Node& n, WindowConfig& v) {
  ForEachField(n, "config.WindowConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "width") Get(x, v.Width);
    else if (k == "height") Get(x, v.Height);
    else if (k == "x") Get(x, v.X);
    else if (k == "y") Get(x, v.Y);
    else if (k == "positioned") Get(x, v.Positioned);
    else if (k == "maximized") Get(x, v.Maximized);
  });
}

void Decode(const YAML::Node& n, WorkExecCommandConfig& v) {
  ForEachField(n, "config.WorkExecCommandConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "enabled") Get(x, v.Enabled);
    else if (k == "timeout_seconds") Get(x, v.TimeoutSeconds);
  });
}

void Decode(const YAML::Node& n, WorkToolsConfig& v) {
  ForEachField(n, "config.WorkToolsConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "exec_command") Decode(x, v.ExecCommand);
    else if (k == "web_search") Get(x, v.WebSearch);
    else if (k == "file") Get(x, v.File);
    else if (k == "http_fetch") Get(x, v.HTTPFetch);
    else if (k == "browser") Get(x, v.Browser);
  });
}

void Decode(const YAML::Node& n, WorkMemoryConfig& v) {
  ForEachField(n, "config.WorkMemoryConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "enabled") Get(x, v.Enabled);
    else if (k == "auto_extract") Get(x, v.AutoExtract);
    else if (k == "preload_limit") Get(x, v.PreloadLimit);
  });
}

void Decode(const YAML::Node& n, WorkSkillsConfig& v) {
  ForEachField(n, "config.WorkSkillsConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "enabled") Get(x, v.Enabled);
    else if (k == "watch") Get(x, v.Watch);
  });
}

void Decode(const YAML::Node& n, WorkModelSchedulingConfig& v) {
  ForEachField(n, "config.WorkModelSchedulingConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "local_concurrency") Get(x, v.LocalConcurrency);
    else if (k == "idle_delay_seconds") Get(x, v.IdleDelaySeconds);
    else if (k == "cancel_grace_seconds") Get(x, v.CancelGraceSeconds);
    else if (k == "max_pending_threads") Get(x, v.MaxPendingThreads);
  });
}

void Decode(const YAML::Node& n, WorkConfig& v) {
  ForEachField(n, "config.WorkConfig", [&](const std::string& k, const YAML::Node& x) {
    if (k == "enabled") Get(x, v.Enabled);
    else if (k == "model") Get(x, v.Model);
    else if (k == "workspace_root") Get(x, v.WorkspaceRoot);
    else if (k == "tool_profile") Get(x, v.ToolProfile);
    else if (k == "tools") Decode(x, v.Tools);
    else if (k == "memory") Decode(x, v.Memory);
    else if (k == "skills") Decode(x, v.Skills);
    else if (k == "model_scheduling") Decode(x, v.ModelScheduling);
    else if (k == "max_tool_iterations") Get(x, v.MaxToolIterations);
    else if (k == "max_llm_calls") Get(x, v.MaxLLMCalls);
    else if (k == "post_tool_force_continue") Get(x, v.PostToolForceContinue);
  });
}

void Decode(const YAML::Node& n, Config& v) {
  ForEachField(n, "config.Config", [&](const std::string& k, const YAML::Node& x) {
    if (k == "general") Decode(x, v.General);
    else if (k == "download") Decode(x, v.Download);
    else if (k == "storage") Decode(x, v.Storage);
    else if (k == "api") Decode(x, v.API);
    else if (k == "log") Decode(x, v.Log);
    else if (k == "window") Decode(x, v.Window);
    else if (k == "work") Decode(x, v.Work);
  });
}

// Writes one record as a block map, fields in declaration order.
class Writer {
 public:
  Writer() {
    out_.SetBoolFormat(YAML::TrueFalseBool);
    out_.SetBoolFormat(YAML::LowerCase);
    out_.SetIndent(2);
  }

  void Begin(std::string_view key) {
    out_ << YAML::Key << std::string(key) << YAML::Value << YAML::BeginMap;
  }
  void End() { out_ << YAML::EndMap; }
  // Quoted always, so that texts such as "~", "true" or "" read back as written.
  void Put(std::string_view key, const std::string& v) {
    out_ << YAML::Key << std::string(key) << YAML::Value << YAML::DoubleQuoted << base::ToValidUTF8(v);
  }
  void Put(std::string_view key, std::int64_t v) {
    out_ << YAML::Key << std::string(key) << YAML::Value << static_cast<long long>(v);
  }
  void Put(std::string_view key, bool v) { out_ << YAML::Key << std::string(key) << YAML::Value << v; }

  YAML::Emitter& out() { return out_; }

 private:
  YAML::Emitter out_;
};

void EncodeWork(Writer& w, const WorkConfig& v) {
  w.Begin("work");
  w.Put("enabled", v.Enabled);
  w.Put("model", v.Model);
  w.Put("workspace_root", v.WorkspaceRoot);
  w.Put("tool_profile", v.ToolProfile);
  w.Begin("tools");
  w.Begin("exec_command");
  w.Put("enabled", v.Tools.ExecCommand.Enabled);
  w.Put("timeout_seconds", v.Tools.ExecCommand.TimeoutSeconds);
  w.End();
  w.Put("web_search", v.Tools.WebSearch);
  w.Put("file", v.Tools.File);
  w.Put("http_fetch", v.Tools.HTTPFetch);
  w.Put("browser", v.Tools.Browser);
  w.End();
  w.Begin("memory");
  w.Put("enabled", v.Memory.Enabled);
  w.Put("auto_extract", v.Memory.AutoExtract);
  w.Put("preload_limit", v.Memory.PreloadLimit);
  w.End();
  w.Begin("skills");
  w.Put("enabled", v.Skills.Enabled);
  w.Put("watch", v.Skills.Watch);
  w.End();
  w.Begin("model_scheduling");
  w.Put("local_concurrency", v.ModelScheduling.LocalConcurrency);
  w.Put("idle_delay_seconds", v.ModelScheduling.IdleDelaySeconds);
  w.Put("cancel_grace_seconds", v.ModelScheduling.CancelGraceSeconds);
  w.Put("max_pending_threads", v.ModelScheduling.MaxPendingThreads);
  w.End();
  w.Put("max_tool_iterations", v.MaxToolIterations);
  w.Put("max_llm_calls", v.MaxLLMCalls);
  w.Put("post_tool_force_continue", v.PostToolForceContinue);
  w.End();
}

}  // namespace

base::Result<std::string> EncodeConfigYAML(const Config& cfg) {
  try {
    Writer w;
    w.out() << YAML::BeginMap;
    w.Begin("general");
    w.Put("data_dir", cfg.General.DataDir);
    w.Put("cache_dir", cfg.General.CacheDir);
    w.End();
    w.Begin("download");
    w.Put("concurrent_downloads", cfg.Download.ConcurrentDownloads);
    w.Put("max_retries", cfg.Download.MaxRetries);
    w.Put("timeout", cfg.Download.Timeout);
    w.Put("chunk_size", cfg.Download.ChunkSize);
    w.Put("parallel_threshold", cfg.Download.ParallelThreshold);
    w.End();
    w.Begin("storage");
    w.Put("models_dir", cfg.Storage.ModelsDir);
    w.Put("runtimes_dir", cfg.Storage.RuntimesDir);
    w.Put("apps_dir", cfg.Storage.AppsDir);
    w.Put("temp_dir", cfg.Storage.TempDir);
    w.End();
    w.Begin("api");
    w.Put("lan_accessible", cfg.API.LanAccessible);
    w.Put("port", cfg.API.Port);
    w.Put("log_request_payload", cfg.API.LogRequestPayload);
    w.Put("mineru_default_parse_mode", cfg.API.MinerUDefaultParseMode);
    w.End();
    w.Begin("log");
    w.Put("level", cfg.Log.Level);
    w.Put("format", cfg.Log.Format);
    w.Put("output", cfg.Log.Output);
    w.Put("dir", cfg.Log.Dir);
    w.Put("file_path", cfg.Log.FilePath);
    w.Put("max_size", cfg.Log.MaxSize);
    w.Put("max_backups", cfg.Log.MaxBackups);
    w.Put("max_age", cfg.Log.MaxAge);
    w.Put("compress", cfg.Log.Compress);
    w.End();
    w.Begin("window");
    w.Put("width", cfg.Window.Width);
    w.Put("height", cfg.Window.Height);
    w.Put("x", cfg.Window.X);
    w.Put("y", cfg.Window.Y);
    w.Put("positioned", cfg.Window.Positioned);
    w.Put("maximized", cfg.Window.Maximized);
    w.End();
    EncodeWork(w, cfg.Work);
    w.out() << YAML::EndMap;
    if (!w.out().good()) return base::Err("yaml: {}", w.out().GetLastError());
    std::string text = w.out().c_str();
    text += '\n';
    return text;
  } catch (const std::exception& e) {
    return base::Err("yaml: {}", e.what());
  }
}

base::Result<Config> DecodeConfigYAML(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    Config cfg;
    Decode(root, cfg);
    return cfg;
  } catch (const DecodeError& e) {
    return base::Err("yaml: unmarshal errors: {}", e.message);
  } catch (const YAML::Exception& e) {
    return base::Err("yaml: {}", e.what());
  } catch (const std::exception& e) {
    return base::Err("yaml: {}", e.what());
  }
}

WorkKeysPresent configuredWorkKeys(std::string_view text) {
  WorkKeysPresent present;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (!root.IsMap()) return present;
    for (const auto& entry : root) {
      if (!entry.first.IsScalar() || entry.first.Scalar() != "work" || !entry.second.IsMap()) continue;
      for (const auto& field : entry.second) {
        if (!field.first.IsScalar()) continue;
        if (field.first.Scalar() == "memory") present.memory = true;
        if (field.first.Scalar() == "skills") present.skills = true;
      }
    }
  } catch (const std::exception&) {
    // The strict decode already reported a broken document.
  }
  return present;
}

}  // namespace brindell::config::internal
