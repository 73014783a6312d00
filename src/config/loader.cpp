#include "config/loader.h"

#include "base/file.h"
#include "base/text/text.h"
#include "config/internal.h"
#include "config/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <utility>

namespace brindell::config {

namespace fs = std::filesystem;

namespace internal {

// What every loader of one file in this process shares, whichever loader writes it.
struct ConfigFileState {
  // Recursive because Update runs its edit callback with the lock held: an edit that calls Save or
  // SetPortStandIn on the same thread would deadlock on a plain mutex.
  std::recursive_mutex write_mu;  // serialises writes of the file
  // The configured port and the one this run listens on instead; guarded by write_mu.
  std::optional<std::pair<std::int64_t, std::int64_t>> port_stand_in;
};

}  // namespace internal

namespace {

std::shared_ptr<internal::ConfigFileState> FileStateFor(const std::string& path) {
  static std::mutex states_mu;  // guards states
  static std::map<std::string, std::weak_ptr<internal::ConfigFileState>> states;
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  std::string key = ec ? path : CleanPath(abs.string());
  std::lock_guard guard(states_mu);
  // An unknown key gets an empty weak_ptr from operator[], whose lock() is null, so first use and
  // an expired state both go on to creation. Holding states_mu throughout keeps two threads from
  // creating two states for one file.
  if (auto existing = states[key].lock()) return existing;
  auto created = std::make_shared<internal::ConfigFileState>();
  states[key] = created;
  return created;
}

enum class Lookup { kExists, kMissing, kError };

// Only ENOENT counts as missing. Other failures, such as a denied folder, must surface as errors,
// or Load would answer with defaults while a real file exists. err is written only on failure.
Lookup Stat(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Lookup::kExists;
  *err = errno;
  return errno == ENOENT ? Lookup::kMissing : Lookup::kError;
}

std::string HomeOrEmpty() {
  auto home = UserHomeDir();
  return home ? *home : std::string();
}

// Replaces the first "~" by home; without a home the text stays as written
// rather than turning "~/x" into a folder at the file system's root.
std::string ExpandTilde(std::string_view s, std::string_view home) {
  if (home.empty()) return std::string(s);
  return internal::ReplaceFirst(s, "~", home);
}

}  // namespace

namespace internal {

// "/a/config.yaml" gives "/a/config.yml", and ".YAML" matches too. In "/a.d/config" the last dot
// lies before the last slash, so it belongs to a folder and the result is empty.
std::string fallbackYMLConfigPath(std::string_view config_path) {
  std::size_t slash = config_path.rfind('/');
  std::size_t dot = config_path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  if (base::ToLowerASCII(config_path.substr(dot)) != ".yaml") return {};
  return std::string(config_path.substr(0, dot)) + ".yml";
}

std::string normalizePreinstalledModelsDir(std::string_view value) {
  std::string_view trimmed = base::TrimSpace(value);
  if (trimmed.empty()) return {};
  std::string cleaned = CleanPath(trimmed);
  // A relative folder is refused because its meaning would change with the current directory.
  if (cleaned == "." || cleaned.front() != '/') return {};
  struct stat st;
  if (::stat(cleaned.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return ToSlash(cleaned);
}

// The "${data_dir}" placeholders stay in the result, so it needs ProcessConfigPaths before use.
// CacheDir must be set before Log.Dir, which is derived from it.
Config builtinConfig(std::string_view home, std::string models_dir) {
  Config cfg;
  cfg.General.DataDir = ToSlash(defaultDataDirForHome(home));
  cfg.General.CacheDir = ToSlash(defaultCacheDirForHome(home));
  cfg.Download = DefaultDownloadSettings();
  cfg.Storage.ModelsDir = std::move(models_dir);
  cfg.Storage.RuntimesDir = "${data_dir}/runtimes";
  cfg.Storage.AppsDir = "${data_dir}/apps";
  cfg.Storage.TempDir = "${data_dir}/tmp";
  cfg.API = DefaultAPISettings();
  cfg.Log = DefaultLogConfig();
  cfg.Log.Dir = ToSlash(defaultLogDirForCacheDir(cfg.General.CacheDir));
  cfg.Work = defaultWorkConfig();
  cfg.WebSearch = DefaultWebSearchConfig();
  return cfg;
}

base::Status SaveWithHook(const std::string& path, const Config& cfg, const std::function<void()>& before_rename) {
  fs::path parent = fs::path(path).parent_path();
  // A failure here is not reported by itself; without the folder the write below fails and returns
  // the error.
  if (!parent.empty()) (void)base::MakeDirs(parent, 0755);
  // Encoding comes before any write, so a record that can't be encoded leaves the old file
  // untouched.
  auto text = EncodeConfigYAML(cfg);
  if (!text) return base::WrapErr(text.error(), "failed to marshal config: {}");
  if (auto st = base::detail::WriteFileAtomicWithHook(path, *text, 0644, before_rename); !st) {
    return base::WrapErr(st.error(), "failed to write config file: {}");
  }
  return base::Ok();
}

}  // namespace internal

ConfigLoader::ConfigLoader(std::string config_path, std::shared_ptr<platform::Registry> registry)
    : config_path_(std::move(config_path)),
      registry_(std::move(registry)),
      file_(FileStateFor(config_path_)) {}

std::shared_ptr<ConfigLoader> NewConfigLoader(std::string config_path, std::shared_ptr<platform::Registry> registry) {
  return std::make_shared<ConfigLoader>(std::move(config_path), std::move(registry));
}

// A missing registry, a failed read and an unusable folder all end in the placeholder, which
// ProcessConfigPaths expands later.
std::string ConfigLoader::defaultModelsDirValue() const {
  std::string dir;
  if (registry_) {
    auto value = registry_->GetString(kPreinstalledModelsRegistryKey, kPreinstalledModelsRegistryValue);
    if (value) dir = internal::normalizePreinstalledModelsDir(*value);
  }
  return dir.empty() ? "${data_dir}/models" : dir;
}

Config ConfigLoader::loadDefaultConfig() const {
  auto home = UserHomeDir();
  Config cfg = internal::builtinConfig(home ? *home : "~", defaultModelsDirValue());
  ProcessConfigPaths(&cfg);
  return cfg;
}

// Reading from the ".yml" fallback does not change config_path_: a later Save writes the ".yaml"
// path, and from then on Load finds that file first.
base::Result<Config> ConfigLoader::Load() const {
  std::string path = config_path_;
  int err = 0;
  switch (Stat(path, &err)) {
    case Lookup::kExists:
      break;
    case Lookup::kError:
      return base::WrapErr(base::ErrnoError(fmt::format("stat {}", path), err), "failed to stat config file: {}");
    case Lookup::kMissing: {
      std::string fallback = internal::fallbackYMLConfigPath(path);
      if (fallback.empty()) return loadDefaultConfig();
      switch (Stat(fallback, &err)) {
        case Lookup::kExists:
          path = fallback;
          break;
        case Lookup::kMissing:
          return loadDefaultConfig();
        case Lookup::kError:
          return base::WrapErr(base::ErrnoError(fmt::format("stat {}", fallback), err),
                               "failed to stat config file: {}");
      }
      break;
    }
  }

  auto data = base::ReadFile(path);
  if (!data) return base::WrapErr(data.error(), "failed to read config file: {}");
  auto decoded = internal::DecodeConfigYAML(*data);
  if (!decoded) return base::WrapErr(decoded.error(), "failed to unmarshal config file: {}");
  Config cfg = std::move(*decoded);

  // An explicit memory or skills entry is the user's choice, even when empty;
  // the completion of an all-zero work section must not override it. The
  // memory section carries that with it, so a later completion (another
  // owner's save processes the loaded configuration again) keeps it too.
  const internal::WorkKeysPresent present = internal::configuredWorkKeys(*data);
  cfg.Work.Memory.Given = present.memory;
  const WorkSkillsConfig skills = cfg.Work.Skills;

  ProcessConfigPaths(&cfg);

  if (present.skills) cfg.Work.Skills = skills;
  return cfg;
}

// The order matters: DataDir and CacheDir are filled and expanded first, because the storage, work
// and log folders insert their final values.
void ConfigLoader::ProcessConfigPaths(Config* cfg) const {
  if (cfg == nullptr) return;
  applyWorkDefaults(&cfg->Work);
  applyWebSearchDefaults(&cfg->WebSearch);
  cfg->API.MinerUDefaultParseMode = NormalizeMinerUDefaultParseMode(cfg->API.MinerUDefaultParseMode);

  const std::string home = HomeOrEmpty();
  GeneralConfig& general = cfg->General;
  if (base::TrimSpace(general.DataDir).empty()) general.DataDir = defaultDataDirForHome(home);
  if (base::TrimSpace(general.CacheDir).empty()) general.CacheDir = defaultCacheDirForHome(home);
  general.DataDir = ExpandTilde(general.DataDir, home);
  general.CacheDir = ExpandTilde(general.CacheDir, home);

  StorageConfig& storage = cfg->Storage;
  // A file that names no storage folder gets the built-in ones: a blank
  // folder would otherwise resolve against the current directory.
  const std::pair<std::string*, std::string> defaults[] = {{&storage.ModelsDir, defaultModelsDirValue()},
                                                          {&storage.RuntimesDir, "${data_dir}/runtimes"},
                                                          {&storage.AppsDir, "${data_dir}/apps"},
                                                          {&storage.TempDir, "${data_dir}/tmp"}};
  for (const auto& [dir, fallback] : defaults) {
    // With DataDir "/d", a blank AppsDir becomes "${data_dir}/apps" and then "/d/apps".
    if (base::TrimSpace(*dir).empty()) *dir = fallback;
    *dir = internal::ReplaceFirst(*dir, "${data_dir}", general.DataDir);
  }

  WorkConfig& work = cfg->Work;
  work.WorkspaceRoot = ExpandTilde(internal::ReplaceFirst(work.WorkspaceRoot, "${data_dir}", general.DataDir), home);

  LogConfig& log = cfg->Log;
  // Both values are copied before NormalizeLegacyLogConfig, which may rewrite the record; the
  // decision below needs what was originally given.
  const std::string given_dir(base::TrimSpace(log.Dir));
  const std::string given_file_path(base::TrimSpace(log.FilePath));
  NormalizeLegacyLogConfig(&log);
  if (internal::shouldUseCacheLogDir(log.Dir, given_dir, given_file_path, home)) {
    log.Dir = ToSlash(defaultLogDirForCacheDir(general.CacheDir));
    log.FilePath.clear();
  } else if (!log.Dir.empty()) {
    std::string dir = ExpandTilde(log.Dir, home);
    dir = internal::ReplaceFirst(dir, "${data_dir}", general.DataDir);
    dir = internal::ReplaceFirst(dir, "${cache_dir}", general.CacheDir);
    log.Dir = ToSlash(CleanPath(dir));
  }

  // Failures are left to the code that later uses the folder.
  for (const std::string* dir : {&general.DataDir, &general.CacheDir, &storage.ModelsDir, &storage.RuntimesDir,
                                 &storage.AppsDir, &storage.TempDir}) {
    if (!dir->empty()) (void)base::MakeDirs(*dir, 0755);
  }
  (void)base::MakeDirs(ResolveLogDir(&log), 0755);
  EnsureWorkWorkspace(&work);
}

// The caller must hold write_mu. With the pair 8080 and 8081, a record carrying 8081 is written
// with 8080, while one carrying 9000 is written as it is. The swap is made on a copy, so the live
// record keeps the served port.
base::Status ConfigLoader::SaveLocked(const Config& cfg) const {
  if (const auto& stand_in = file_->port_stand_in; stand_in && cfg.API.Port == stand_in->second) {
    Config saved = cfg;
    saved.API.Port = stand_in->first;
    return internal::SaveWithHook(config_path_, saved, nullptr);
  }
  return internal::SaveWithHook(config_path_, cfg, nullptr);
}

base::Status ConfigLoader::Save(const Config& cfg) const {
  std::lock_guard guard(file_->write_mu);
  return SaveLocked(cfg);
}

void ConfigLoader::SetPortStandIn(std::int64_t configured, std::int64_t stand_in) const {
  std::lock_guard guard(file_->write_mu);
  // A stand-in for the stand-in still stands in for the port in the file.
  if (file_->port_stand_in && file_->port_stand_in->second == configured) configured = file_->port_stand_in->first;
  // With 8080 and 8081 stored, a call with 8081 and 8082 stores 8080 and 8082. A further call with
  // 8082 and 8080 maps back to 8080 on both sides, so nothing is left to replace.
  if (configured == stand_in) {
    file_->port_stand_in.reset();
  } else {
    file_->port_stand_in.emplace(configured, stand_in);
  }
}

void ConfigLoader::ClearPortStandIn() const {
  std::lock_guard guard(file_->write_mu);
  file_->port_stand_in.reset();
}

// The edit is applied to cfg before saving and is not undone when the save fails, so the caller's
// record can then differ from the file. An empty edit just saves.
base::Status ConfigLoader::Update(Config* cfg, const std::function<void(Config&)>& edit) const {
  if (cfg == nullptr) return base::Err("config not configured");
  std::lock_guard guard(file_->write_mu);
  if (edit) edit(*cfg);
  return SaveLocked(*cfg);
}

}  // namespace brindell::config
