#include "app/settings.h"

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "config/openrouter.h"

#include <cmath>
#include <filesystem>

namespace brindell::app {

namespace fs = std::filesystem;

void to_json(nlohmann::ordered_json& j, const ConfigMeta& m) {
  j = nlohmann::ordered_json::object();
  j["key"] = m.Key;
  j["name"] = m.Name;
  j["type"] = m.Type;
  j["default_value"] = m.DefaultValue;
  if (!m.Options.empty()) {
    auto opts = nlohmann::ordered_json::array();
    for (const auto& o : m.Options) opts.push_back({{"value", o.Value}, {"label", o.Label}});
    j["options"] = std::move(opts);
  }
  if (!m.Description.empty()) j["description"] = m.Description;
  if (m.Required) j["required"] = true;
  if (m.Min) j["min"] = *m.Min;
  if (m.Max) j["max"] = *m.Max;
}

bool IsSecretConfigKey(const std::string& key) { return base::HasSuffix(base::ToLowerASCII(key), "api_key"); }

void Config::RegisterConfig(const std::string& key, const std::string& name, const std::string& type,
                            nlohmann::json default_value, std::vector<ConfigOption> options,
                            const std::string& description, bool required, std::optional<double> min,
                            std::optional<double> max) {
  std::lock_guard lock(mu_);
  metas_[key] = ConfigMeta{key, name, type, default_value, std::move(options), description, required, min, max};
  if (!data_.contains(key)) data_[key] = std::move(default_value);
}

std::optional<nlohmann::json> Config::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return *it;
}

std::string Config::GetString(const std::string& key) const {
  auto v = Get(key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::int64_t Config::GetInt(const std::string& key) const {
  auto v = Get(key);
  if (!v || !v->is_number()) return 0;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return static_cast<std::int64_t>(std::trunc(v->get<double>()));
}

bool Config::GetBool(const std::string& key) const {
  auto v = Get(key);
  return v && v->is_boolean() && v->get<bool>();
}

void Config::Set(const std::string& key, nlohmann::json value) {
  std::lock_guard lock(mu_);
  data_[key] = std::move(value);
}

void Config::SetAll(const nlohmann::json& values) {
  if (!values.is_object()) return;
  std::lock_guard lock(mu_);
  for (auto it = values.begin(); it != values.end(); ++it) {
    // The panel shows secrets masked; saving the form hands the mask back,
    // which must not replace the real key.
    if (IsSecretConfigKey(it.key()) && it.value().is_string()) {
      auto cur = data_.find(it.key());
      if (cur != data_.end() && cur->is_string() && !cur->get<std::string>().empty() &&
          config::MaskSecret(cur->get<std::string>()) == it.value().get<std::string>()) {
        continue;
      }
    }
    data_[it.key()] = it.value();
  }
}

nlohmann::json Config::GetAll() const {
  std::lock_guard lock(mu_);
  return data_;
}

nlohmann::json Config::GetAllMasked() const {
  nlohmann::json out = GetAll();
  for (auto it = out.begin(); it != out.end(); ++it) {
    if (IsSecretConfigKey(it.key()) && it.value().is_string()) {
      it.value() = config::MaskSecret(it.value().get<std::string>());
    }
  }
  return out;
}

std::map<std::string, ConfigMeta> Config::GetMetas() const {
  std::lock_guard lock(mu_);
  return metas_;
}

std::pair<std::map<std::string, ConfigMeta>, nlohmann::json> Config::GetAllWithMeta() const {
  std::lock_guard lock(mu_);
  return {metas_, data_};
}

base::Status Config::Save() const {
  fs::path path = fs::path(dataDir_) / "config.json";
  if (auto st = base::MakeDirs(path.parent_path(), 0755); !st) {
    return tl::unexpected(base::Wrap(st.error(), "failed to create config directory: {}"));
  }
  std::string text;
  {
    std::lock_guard lock(mu_);
    text = base::EncodeJSONIndent(data_);
  }
  if (auto st = base::WriteFileAtomic(path, text, 0600); !st) {
    return tl::unexpected(base::Wrap(st.error(), "failed to write config file: {}"));
  }
  return base::Ok();
}

base::Status Config::Load() {
  fs::path path = fs::path(dataDir_) / "config.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return base::Ok();
  auto text = base::ReadFile(path);
  if (!text) return tl::unexpected(base::Wrap(text.error(), "failed to read config file: {}"));
  auto parsed = base::ParseJSON(*text);
  if (!parsed) return tl::unexpected(base::Wrap(parsed.error(), "failed to unmarshal config: {}"));
  if (!parsed->is_object()) {
    return tl::unexpected(
        base::Error(fmt::format("failed to unmarshal config: expected a JSON object, got {}", parsed->type_name())));
  }
  std::lock_guard lock(mu_);
  for (auto it = parsed->begin(); it != parsed->end(); ++it) data_[it.key()] = it.value();
  return base::Ok();
}

}  // namespace brindell::app
