// Reading and patching the system configuration: the patch's changeable keys
// go onto the file's configuration, which is saved, made live, and handed to
// the download and API callbacks when their settings changed.
#include "base/error/invalid_request.h"
#include "base/text/record_json.h"
#include "base/text/text.h"
#include "config/loader.h"
#include "config/setting_keys.h"
#include "logger/logger.h"
#include "manager/manager.h"
#include "manager/storage.h"
#include "service/runtime/runtime_service.h"

#include <exception>

namespace brindell::service::runtimesvc {

namespace {

using nlohmann::json;

constexpr const char* kConfigBusy = "配置正在更新中，请稍后再试";

// The keys the panel may change, by the path of their record in the
// configuration's JSON form. The general, storage and window sections are
// never changed here (the storage folders move through the migration).
struct PatchSection {
  std::vector<const char*> path;
  std::vector<const char*> keys;
};

const std::vector<PatchSection>& PatchTable() {
  static const std::vector<PatchSection> table = {
      {{"download"}, {"concurrent_downloads", "max_retries", "timeout", "chunk_size"}},
      {{"api"}, {"lan_accessible", "port", "log_request_payload", "mineru_default_parse_mode"}},
      {{"log"}, {"level", "format", "output", "dir", "file_path", "max_size", "max_backups", "max_age", "compress"}},
      {{"work"},
       {"enabled", "model", "workspace_root", "tool_profile", "max_tool_iterations", "max_llm_calls",
        "post_tool_force_continue"}},
      {{"work", "tools"}, {"web_search", "file", "http_fetch", "browser"}},
      {{"work", "tools", "exec_command"}, {"enabled", "timeout_seconds"}},
      {{"work", "memory"}, {"enabled", "auto_extract", "preload_limit"}},
      {{"work", "skills"}, {"enabled", "watch"}},
      {{"work", "model_scheduling"},
       {"local_concurrency", "idle_delay_seconds", "cancel_grace_seconds", "max_pending_threads"}},
  };
  return table;
}

// The object at path inside j, or null when a step is missing or not an object.
const json* ObjectAt(const json& j, const std::vector<const char*>& path) {
  const json* at = &j;
  for (const char* step : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(step);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at->is_object() ? at : nullptr;
}

// Copies each changeable key present in the patch from the decoded patch into
// the working copy. Both records go through their JSON form, which writes
// every field, so a key the patch names always has a value to take.
base::Status applySystemConfigPatchFromMap(const json& patch, const config::Config& decoded,
                                           config::Config* working) {
  json from = decoded;
  json to = *working;
  for (const auto& section : PatchTable()) {
    const json* given = ObjectAt(patch, section.path);
    if (given == nullptr) continue;
    json* src = &from;
    json* dst = &to;
    for (const char* step : section.path) {
      src = &(*src)[step];
      dst = &(*dst)[step];
    }
    for (const char* key : section.keys) {
      if (given->contains(key)) (*dst)[key] = (*src)[key];
    }
  }
  config::Config out;
  if (auto st = base::ReadJSONStrict(to, out); !st) return st;
  *working = std::move(out);
  return {};
}

// Each ranged number the patch names, as it will be saved, lies in its range.
// Only named keys are judged: a value the file already held is the file's affair.
base::Status validatePatchedRanges(const json& patch, const config::Config& working) {
  const json saved = working;
  for (const auto& section : PatchTable()) {
    const json* given = ObjectAt(patch, section.path);
    const json* value_at = ObjectAt(saved, section.path);
    if (given == nullptr || value_at == nullptr) continue;
    std::string prefix;
    for (std::size_t i = 1; i < section.path.size(); ++i) prefix += std::string(section.path[i]) + ".";
    for (const char* key : section.keys) {
      if (!given->contains(key) || !value_at->contains(key)) continue;
      auto value = base::IntOf((*value_at)[key]);
      if (!value) continue;
      if (auto st = config::CheckSettingRange(section.path[0], prefix + key, *value); !st) return st;
    }
  }
  // The agent runs nothing with no model slot or no room for a waiting thread.
  if (const json* sched = ObjectAt(patch, {"work", "model_scheduling"})) {
    const std::pair<const char*, std::int64_t> limits[] = {
        {"local_concurrency", working.Work.ModelScheduling.LocalConcurrency},
        {"max_pending_threads", working.Work.ModelScheduling.MaxPendingThreads},
    };
    for (const auto& [key, value] : limits) {
      if (!sched->contains(key) || value >= 1) continue;
      const std::string path = std::string("model_scheduling.") + key;
      auto range = config::RangeOfSetting("work", path);
      return base::Err("invalid work config: {} must be between 1 and {}", path, range ? range->max : value);
    }
  }
  if (const json* work = ObjectAt(patch, {"work"}); work != nullptr && work->contains("tool_profile")) {
    config::WorkConfig profile_only;  // the numbers were judged above
    profile_only.ToolProfile = working.Work.ToolProfile;
    return config::ValidateWorkSettings(profile_only);
  }
  return {};
}

// err, a refusal of what the page sent, marked as its mistake unless it is already.
base::Error Refused(const base::Error& err) {
  return base::ClientFaultStatus(err) != 0 ? err : base::AsClientFault(err);
}

bool HasSection(const json& patch, const char* key) {
  auto it = patch.find(key);
  return it != patch.end() && !it->is_null();
}

// The API port must name a real TCP port: 0 would let the server pick any
// port and numbers above 65535 do not exist.
base::Status validateAPIPort(const json& patch) {
  const json* api = ObjectAt(patch, {"api"});
  if (api == nullptr || !api->contains("port")) return {};
  const json& port = (*api)["port"];
  if (!port.is_null() && !port.is_number()) return {};  // the shape check names it
  auto value = port.is_null() ? std::optional<std::int64_t>(0) : base::IntOf(port);
  if (!value || *value < 1 || *value > 65535) {
    return base::Err("invalid API config: port must be between 1 and 65535");
  }
  return {};
}

// The live configuration as the page reads it: the work section is its
// owner's, the values the running agent holds. Beside it, the tool switches
// that are off but that the work section's tool profile ignores.
json ConfigAnswer(const config::Config& live, const WorkSettingsOwner& owner) {
  config::WorkConfig work = live.Work;
  if (owner.current) {
    if (auto held = owner.current()) work = *held;
  }
  json out = live;
  out["work"] = work;
  return json{{"config", std::move(out)}, {"work_tools_ignored", config::ToolSwitchesIgnoredByProfile(work)}};
}

bool HasSettingsBeyondWork(const json& patch) {
  for (const char* key : {"download", "api", "log"}) {
    if (HasSection(patch, key)) return true;
  }
  return false;
}

}  // namespace

base::Result<json> RuntimeService::GetSystemConfig(const base::Context& ctx) {
  if (auto st = ready(ctx); !st) return tl::unexpected(st.error());
  auto cfg = inference_->GetConfig();
  if (!cfg) return base::Err("config not found");
  return ConfigAnswer(*cfg, options_.work_settings);
}

base::Result<json> RuntimeService::UpdateSystemConfig(const base::Context& ctx, const json& patch) {
  const auto started = std::chrono::steady_clock::now();
  auto lg = log();
  lg->Info("system config update started", {{"has_api", HasSection(patch, "api")},
                                            {"has_download", HasSection(patch, "download")},
                                            {"has_log", HasSection(patch, "log")},
                                            {"has_work", HasSection(patch, "work")}});
  auto result = [&]() -> base::Result<json> {
    if (auto st = ready(ctx); !st) return tl::unexpected(st.error());
    if (!config_loader_) return base::Err("config loader not configured");
    // A key nothing reads (a misspelt switch, a setting of another version)
    // would be taken and change nothing: the page hears of it instead.
    if (auto st = config::CheckConfigKeys(patch); !st) return tl::unexpected(st.error());
    if (const json* api = ObjectAt(patch, {"api"}); api != nullptr && api->contains("mineru_default_parse_mode")) {
      const json& mode = (*api)["mineru_default_parse_mode"];
      if (!mode.is_string()) {
        return base::Err(Refused(base::Error("invalid API config: mineru_default_parse_mode must be a string")));
      }
      if (auto st = config::ValidateMinerUDefaultParseMode(mode.get<std::string>()); !st) {
        return base::Err(Refused(base::Wrap(st.error(), "invalid API config: {}")));
      }
    }
    if (auto st = validateAPIPort(patch); !st) return base::Err(Refused(st.error()));

    std::shared_lock lock(config_mu_, std::try_to_lock);
    // The manager's own folder moves change the same file.
    if (!lock.owns_lock() || inference_->Storage().IsStorageMigrating()) return base::Err(kConfigBusy);

    config::Config decoded;
    if (!patch.is_null() && !patch.is_object()) {
      return base::Err(base::Error(fmt::format("invalid config shape: patch must be an object, but is {}", patch.type_name()),
                                   std::string(base::kInvalidRequestCode)));
    }
    // The work part goes to its owner, after the rest was checked.
    const WorkSettingsOwner& owner = options_.work_settings;
    json rest = patch;
    std::optional<json> work_patch;
    if (owner.change && patch.is_object()) {
      if (HasSection(patch, "work")) work_patch = patch["work"];
      rest.erase("work");
    }
    // A patch of the wrong shape is the page's to correct.
    if (auto st = base::ReadJSONStrict(rest, decoded); !st) {
      return base::Err(base::AsClientFault(base::Wrap(st.error(), "invalid config shape: {}")));
    }

    auto loaded = config_loader_->Load();
    if (!loaded) return base::WrapErr(loaded.error(), "load config: {}");
    config::Config working = *loaded;
    const config::DownloadSettings read_download = loaded->Download;

    std::int64_t old_port = 0;
    bool old_lan = false;
    if (auto live = inference_->GetConfig()) {
      old_port = live->API.Port;
      old_lan = live->API.LanAccessible;
    }

    if (auto st = applySystemConfigPatchFromMap(rest, decoded, &working); !st) {
      return base::Err(base::AsClientFault(base::Wrap(st.error(), "invalid config shape: {}")));
    }
    if (auto st = validatePatchedRanges(rest, working); !st) return base::Err(Refused(st.error()));
    // The server's binding changes only where the page named it: a save of
    // other settings keeps the port this run listens on (a stand-in for a
    // busy one is written back as the configured port).
    if (old_port != 0) {
      const json* sent_api = ObjectAt(rest, {"api"});
      if (sent_api == nullptr || !sent_api->contains("port")) working.API.Port = old_port;
      if (sent_api == nullptr || !sent_api->contains("lan_accessible")) working.API.LanAccessible = old_lan;
    }

    // Path processing fills an all-zero work sub-section with the defaults;
    // a sub-section the user sent keeps exactly what was sent (false, 0).
    const config::WorkConfig sent = working.Work;
    config_loader_->ProcessConfigPaths(&working);
    if (const json* work = ObjectAt(rest, {"work"})) {
      if (work->contains("memory")) working.Work.Memory = sent.Memory;
      if (work->contains("skills")) working.Work.Skills = sent.Skills;
      if (work->contains("tools")) working.Work.Tools = sent.Tools;
      if (work->contains("model_scheduling")) working.Work.ModelScheduling = sent.ModelScheduling;
    }

    // A port the user chooses is saved as chosen, even the one this run stands in with.
    if (const json* api = ObjectAt(patch, {"api"}); api != nullptr && api->contains("port")) {
      config_loader_->ClearPortStandIn();
    }
    std::optional<WorkSettingsSaved> work_saved;
    if (work_patch) {
      auto saved = owner.change(ctx, *work_patch);
      if (!saved) return tl::unexpected(saved.error());
      work_saved = std::move(*saved);
      if (!HasSettingsBeyondWork(rest)) {
        auto live = inference_->GetConfig();
        if (!live) return base::Err("config not found");
        json answer = ConfigAnswer(*live, owner);
        answer["applies_at_next_start"] = work_saved->next_start;
        return answer;
      }
    }
    // The work section on file is its owner's: the one saved is the one the
    // file holds under the writer lock, whoever changed it meanwhile.
    auto saved = owner.change ? config_loader_->Update(&working,
                                                       [&](config::Config& c) {
                                                         if (auto fresh = config_loader_->Load()) c.Work = fresh->Work;
                                                       })
                              : config_loader_->Save(working);
    if (!saved) return tl::unexpected(saved.error());
    if (owner.current) {
      if (auto work = owner.current()) working.Work = *work;
    }
    inference_->ReplaceGlobalConfig(working);

    if (on_download_settings_changed_ && !(working.Download == read_download)) {
      on_download_settings_changed_(working.Download);
    }
    if (on_api_binding_changed_ && (working.API.Port != old_port || working.API.LanAccessible != old_lan)) {
      auto callback = on_api_binding_changed_;
      auto cb_log = lg;
      (void)tasks_.Spawn([callback, cb_log] {
        try {
          callback();
        } catch (const std::exception& e) {
          cb_log->Error("API binding change callback panicked", {{"error", e.what()}});
        } catch (...) {
          cb_log->Error("API binding change callback panicked", {{"error", "unknown exception"}});
        }
      });
    }

    auto live = inference_->GetConfig();
    if (!live) return base::Err("config not found");
    json answer = ConfigAnswer(*live, owner);
    if (work_saved) answer["applies_at_next_start"] = work_saved->next_start;
    return answer;
  }();

  const std::string duration = base::FormatDuration(std::chrono::steady_clock::now() - started);
  if (result) {
    lg->Info("system config update completed", {{"duration", duration}});
  } else {
    lg->Error("system config update failed", {{"duration", duration}, {"error", result.error().message()}});
  }
  return result;
}

}  // namespace brindell::service::runtimesvc
