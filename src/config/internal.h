// Helpers of the config library that its own files and tests share; not for
// use outside src/config.
#pragma once

#include "base/error/error.h"
#include "config/config.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::config::internal {

// s with the first occurrence of from (anywhere) replaced by to.
std::string ReplaceFirst(std::string_view s, std::string_view from, std::string_view to);

// Trimmed and cleaned, for exact comparison of folder names.
std::string cleanPathForCompare(std::string_view path);
// HOME/.brindell/log and HOME/.brindell/logs (and the relative forms when
// home is empty).
std::vector<std::string> legacyDefaultLogDirsForHome(std::string_view home);
// True when the log folder should become CACHE/logs: it is blank, or it is
// one of the old or the default locations (and was not named by file_path).
bool shouldUseCacheLogDir(std::string_view normalized_dir, std::string_view given_dir,
                          std::string_view given_file_path, std::string_view home);

// "config.yml" beside a ".yaml" path, or empty when the path has another extension.
std::string fallbackYMLConfigPath(std::string_view config_path);
// The registry's models folder when it is an existing absolute folder, else empty.
std::string normalizePreinstalledModelsDir(std::string_view value);

// The configuration built when no file exists, before path processing.
Config builtinConfig(std::string_view home, std::string models_dir);

// YAML form of the file: every field, in record order.
base::Result<std::string> EncodeConfigYAML(const Config& cfg);
// Decodes into an all-zero record; unknown keys are ignored, wrong types fail.
base::Result<Config> DecodeConfigYAML(std::string_view text);
// Whether the document's "work" map holds the keys "memory" and "skills".
struct WorkKeysPresent {
  bool memory = false;
  bool skills = false;
};
WorkKeysPresent configuredWorkKeys(std::string_view text);

// True iff target is source or lies below it.
bool pathContains(std::string_view source, std::string_view target);

// Writes cfg to path as Save does, running before_rename after the data is
// flushed; tests use it to die at the worst moment.
base::Status SaveWithHook(const std::string& path, const Config& cfg, const std::function<void()>& before_rename);

}  // namespace brindell::config::internal
