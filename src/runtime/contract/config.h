// Per-runtime engine settings kept in each runtime's "config.json" (not the
// application's config.yaml): current values plus the registered key
// descriptions the settings page renders. One Config per runtime, read by
// model starts and written by the panel's settings calls.
#pragma once

#include "base/error/error.h"
#include "base/text/json.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::runtime {

// "bool", "text", "number" or "select".
using ConfigType = std::string;
inline constexpr std::string_view kConfigTypeBool = "bool";
inline constexpr std::string_view kConfigTypeText = "text";
inline constexpr std::string_view kConfigTypeNumber = "number";
inline constexpr std::string_view kConfigTypeSelect = "select";

// One allowed value of a "select" key.
struct Option {
  base::Json Value;
  std::string Label;
  std::string LabelEn;
};

// One registered key. Every field is written in its JSON form; Options, Min
// and Max are null when absent.
struct ConfigMeta {
  std::string Key;
  std::string Name;
  std::string NameEn;
  std::string Description;
  std::string DescriptionEn;
  ConfigType Type;
  base::Json DefaultValue;
  bool Required = false;
  std::vector<Option> Options;
  std::optional<double> Min;
  std::optional<double> Max;
  std::string Regex;
};

// One key as the settings page shows it; Value is null when the key has none.
struct ConfigItem {
  ConfigMeta Meta;
  base::Json Value;
};

void to_json(base::OrderedJson& j, const Option& v);
void to_json(base::OrderedJson& j, const ConfigMeta& v);
void to_json(base::OrderedJson& j, const ConfigItem& v);

// The settings of one runtime. Thread-safe: readers share one lock, writers
// take it alone; GetAll and GetAllMetas return copies.
class Config {
 public:
  // Empty values and descriptions; path is the settings file.
  explicit Config(std::string path = {});

  const std::string& Path() const { return path_; }

  // Stores meta under its key (replacing an earlier one); when the key has no
  // value yet (a null value counts as one), stores the meta's default.
  void RegisterConfig(ConfigMeta meta);

  // The value, or null when absent.
  base::Json Get(const std::string& key) const;
  // Stores without any check.
  void Set(const std::string& key, base::Json value);
  // Stores each pair without any check, keeping other keys.
  void SetAll(const base::Json& values);

  // The text value, else "".
  std::string GetString(const std::string& key) const;
  // An integer, or a float truncated toward zero; else 0.
  std::int64_t GetInt(const std::string& key) const;
  // A float or an integer as a float; else 0.
  double GetFloat64(const std::string& key) const;
  // The boolean value, else false.
  bool GetBool(const std::string& key) const;

  // Copies of all values (a JSON object) and of all descriptions.
  base::Json GetAll() const;
  std::map<std::string, ConfigMeta> GetAllMetas() const;
  // Every registered key with its description and current value; values of
  // unregistered keys are left out.
  std::map<std::string, ConfigItem> GetAllWithMeta() const;
  std::optional<ConfigMeta> GetMeta(const std::string& key) const;

  // Checks value against the key's description; stores nothing.
  base::Status Validate(const std::string& key, const base::Json& value) const;

  // Writes every value, keys sorted, two-space indent, no final newline,
  // through a temporary file renamed over the old one.
  base::Status Save() const;
  // What Load does with a damaged file (content that is not a JSON object).
  enum class Damaged {
    kFail,       // "failed to unmarshal config: ..."; the file stays for the user to mend
    kMoveAside,  // start-up: rename to "<path>.bak", warn, succeed with the current values
  };
  // Merges the file's values over the current ones. A missing file or a
  // content of only null changes nothing; a damaged file leaves the values
  // unchanged and is handled as damaged says; a failed read is an error.
  base::Status Load(Damaged damaged = Damaged::kFail);

 private:
  std::string path_;
  mutable std::shared_mutex values_mu_;  // guards values_ and metas_
  base::Json values_;                    // always an object
  std::map<std::string, ConfigMeta> metas_;
};

// Registers the default keys of a kind: eleven for "llama.cpp", three for
// "whisper-cpp", none for any other kind.
void RegisterDefaultConfigs(std::string_view kind, Config& config);

}  // namespace brindell::runtime
