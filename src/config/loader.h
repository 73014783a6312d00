// ConfigLoader: reads "config.yaml" into a Config, completes and expands its
// paths, and writes it back. The desktop start-up builds the one loader of the
// process and hands it to every service that saves the configuration, so that
// their writes are serialised.
#pragma once

#include "base/error/error.h"
#include "config/config.h"
#include "platform/registry.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brindell::config {

// The installer's record of a preinstalled-models folder.
inline constexpr const char* kPreinstalledModelsRegistryKey = "SOFTWARE\\KelpmoorAI\\Brindell";
inline constexpr const char* kPreinstalledModelsRegistryValue = "PreinstalledModelsDir";

// What AutoRepairSplitRuntimeStorage did; the paths are filled as soon as a
// split is found, so a failed repair still names both.
struct RuntimeStorageRepairResult {
  bool Repaired = false;  // the folder was moved (or created) and the file saved
  std::string SourceDir;  // the runtimes folder before the repair, cleaned
  std::string TargetDir;  // the folder it was moved to

  bool operator==(const RuntimeStorageRepairResult&) const = default;
};

namespace internal {
struct ConfigFileState;
}  // namespace internal

class ConfigLoader {
 public:
  // A loader of the file at config_path. registry, when given, supplies the
  // installer's preinstalled-models folder for a configuration made without a file.
  ConfigLoader(std::string config_path, std::shared_ptr<platform::Registry> registry);

  const std::string& configPath() const { return config_path_; }

  // The processed configuration: from the file, from "config.yml" beside a
  // missing ".yaml" path, or the built-in one when neither exists. Never
  // writes the file; creates the configured folders.
  base::Result<Config> Load() const;

  // Completes the work section, fills blank base folders, expands "~",
  // "${data_dir}" and "${cache_dir}", moves old default log folders to the
  // cache folder and creates every folder. Null does nothing.
  void ProcessConfigPaths(Config* cfg) const;

  // Writes the whole record to the configured path: a temporary file beside
  // it, flushed and renamed over the old one. Writers are serialised.
  base::Status Save(const Config& cfg) const;

  // Runs edit on cfg and saves the result while holding the writer lock, so
  // read-modify-write sequences of different services never interleave.
  base::Status Update(Config* cfg, const std::function<void(Config&)>& edit) const;

  // This run listens on stand_in because the configured API port is busy.
  // The live configuration carries the stand-in so that everything shows
  // the port really served; every save (by any loader of this file) writes
  // configured in its place, so a fallback never reaches the file. Cleared
  // when the user chooses a port; a stand-in for the current stand-in keeps
  // the port of the file.
  void SetPortStandIn(std::int64_t configured, std::int64_t stand_in) const;
  void ClearPortStandIn() const;

  // Moves a runtimes folder that has drifted away from the models folder's
  // parent to "runtimes" beside the models folder, and saves the new path.
  // result (may be null) is filled as far as the repair got, also on failure.
  base::Status AutoRepairSplitRuntimeStorage(Config* cfg, RuntimeStorageRepairResult* result) const;

 private:
  Config loadDefaultConfig() const;
  std::string defaultModelsDirValue() const;
  base::Status SaveLocked(const Config& cfg) const;

  std::string config_path_;
  std::shared_ptr<platform::Registry> registry_;
  // Shared by every loader of the same file in this process: guards its
  // writes and holds the port stand-in.
  std::shared_ptr<internal::ConfigFileState> file_;
};

// A loader of the file at config_path, shared by the services that save it.
std::shared_ptr<ConfigLoader> NewConfigLoader(std::string config_path,
                                              std::shared_ptr<platform::Registry> registry = nullptr);

}  // namespace brindell::config
