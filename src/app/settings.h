// The settings of one companion application: a flat set of named JSON
// values kept as "config.json" in the application's data folder, with
// optional key descriptions for a settings form. The file is private (0600)
// because the user may store API keys in it.
#pragma once

#include "base/error/error.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::app {

struct ConfigOption {
  nlohmann::json Value;
  std::string Label;
};

struct ConfigMeta {
  std::string Key;
  std::string Name;
  std::string Type;
  nlohmann::json DefaultValue;
  std::vector<ConfigOption> Options;
  std::string Description;
  bool Required = false;
  std::optional<double> Min;
  std::optional<double> Max;
};

void to_json(nlohmann::ordered_json& j, const ConfigMeta& m);

// True iff the key holds a secret: its name ends with "api_key".
bool IsSecretConfigKey(const std::string& key);

// Thread-safe: one lock serialises every access to the values and descriptions.
class Config {
 public:
  explicit Config(std::string data_dir) : dataDir_(std::move(data_dir)) {}

  // Stores the description; sets the default as the value only when the key has none.
  void RegisterConfig(const std::string& key, const std::string& name, const std::string& type,
                      nlohmann::json default_value, std::vector<ConfigOption> options, const std::string& description,
                      bool required, std::optional<double> min, std::optional<double> max);
  // The value, or nullopt.
  std::optional<nlohmann::json> Get(const std::string& key) const;
  // The value when it is text, else "".
  std::string GetString(const std::string& key) const;
  // An integer value, a float truncated toward zero, else 0.
  std::int64_t GetInt(const std::string& key) const;
  bool GetBool(const std::string& key) const;
  void Set(const std::string& key, nlohmann::json value);
  // Sets each member of values (an object); other keys stay. A secret
  // given back in its masked form leaves the stored secret as it is.
  void SetAll(const nlohmann::json& values);
  // Copies of the values and of the descriptions.
  nlohmann::json GetAll() const;
  // The values with every secret masked, for display.
  nlohmann::json GetAllMasked() const;
  std::map<std::string, ConfigMeta> GetMetas() const;
  std::pair<std::map<std::string, ConfigMeta>, nlohmann::json> GetAllWithMeta() const;
  const std::string& GetConfigDir() const { return dataDir_; }

  // Writes <data folder>/config.json: two-space JSON, keys sorted, mode 0600.
  base::Status Save() const;
  // Merges the file into the values; a missing file changes nothing.
  base::Status Load();

 private:
  mutable std::mutex mu_;  // guards data_ and metas_
  nlohmann::json data_ = nlohmann::json::object();
  std::map<std::string, ConfigMeta> metas_;
  std::string dataDir_;
};

}  // namespace brindell::app
