// The model-endpoint override of BaseApp: the manifest's config overrides
// turned into settings values and configuration files in the data folder.
#include "app/base_app.h"

#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"

#include <yaml-cpp/yaml.h>

#include <filesystem>

namespace brindell::app {

namespace fs = std::filesystem;

namespace {

// The port of a URL's authority, when it is all digits; "" otherwise.
std::string PortOf(const std::string& url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  std::string_view rest = std::string_view(url).substr(scheme + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  std::size_t at = host.rfind('@');
  if (at != std::string_view::npos) host = host.substr(at + 1);
  std::size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || host.find(']', colon) != std::string_view::npos) return "";
  std::string_view port = host.substr(colon + 1);
  if (port.empty()) return "";
  for (char c : port) {
    if (c < '0' || c > '9') return "";
  }
  return std::string(port);
}

void setNestedValue(nlohmann::json& m, const std::vector<std::string>& path, std::size_t i, const std::string& value) {
  if (i + 1 == path.size()) {
    m[path[i]] = value;
    return;
  }
  auto& next = m[path[i]];
  if (next.is_null()) next = nlohmann::json::object();
  if (!next.is_object()) return;
  setNestedValue(next, path, i + 1, value);
}

nlohmann::json Nest(const std::map<std::string, std::string>& values) {
  nlohmann::json root = nlohmann::json::object();
  for (const auto& [name, value] : values) setNestedValue(root, base::Split(name, "."), 0, value);
  return root;
}

void EmitYAML(YAML::Emitter& out, const nlohmann::json& v) {
  if (v.is_object()) {
    out << YAML::BeginMap;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out << YAML::Key << it.key() << YAML::Value;
      EmitYAML(out, it.value());
    }
    out << YAML::EndMap;
    return;
  }
  // Every leaf is text; double quotes keep "8080" or "true" from reading as a number or a bool.
  out << YAML::DoubleQuoted << v.get<std::string>();
}

base::Status WriteFile(const std::string& path, std::string_view data) {
  // Endpoint files may carry the API key.
  return base::WriteFileAtomic(path, data, 0600);
}

base::Status writeJSONConfig(const std::string& path, const std::map<std::string, std::string>& values) {
  return WriteFile(path, base::EncodeJSONIndent(Nest(values)));
}

base::Status writeYAMLConfig(const std::string& path, const std::map<std::string, std::string>& values) {
  YAML::Emitter out;
  EmitYAML(out, Nest(values));
  if (!out.good()) return tl::unexpected(base::Error(fmt::format("failed to marshal YAML: {}", out.GetLastError())));
  return WriteFile(path, std::string(out.c_str()) + "\n");
}

base::Status writeDotenvConfig(const std::string& path, const std::map<std::string, std::string>& values) {
  std::string text;
  for (const auto& [name, value] : values) {
    // A line break would start a variable of its own that nobody declared.
    if (name.find_first_of("\r\n=") != std::string::npos || base::TrimSpace(name).empty()) {
      return tl::unexpected(base::Error(fmt::format("invalid dotenv name: {}", base::Quote(name))));
    }
    if (value.find_first_of("\r\n") != std::string::npos) {
      return tl::unexpected(base::Error(fmt::format("dotenv value of {} contains a line break", name)));
    }
    std::string quoted;
    for (char c : value) {
      if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
      quoted += c;
    }
    text += name + "=\"" + quoted + "\"\n";
  }
  return WriteFile(path, text);
}

}  // namespace

std::string expandTemplate(const std::string& tmpl, const std::string& api_base_url, const std::string& api_key,
                           const Config& config) {
  std::string out = base::ReplaceAll(tmpl, "{api_base_url}", api_base_url);
  out = base::ReplaceAll(out, "{api_key}", api_key);
  if (std::string port = PortOf(api_base_url); !port.empty()) out = base::ReplaceAll(out, "{api_port}", port);
  if (std::string app_port = config.GetString("app_port"); !app_port.empty()) {
    out = base::ReplaceAll(out, "{app_port}", app_port);
  }
  out = base::ReplaceAll(out, "{data_dir}", config.GetConfigDir());
  out = base::ReplaceAll(out, "{app_data_dir}", config.GetConfigDir());
  return out;
}

base::Status writeConfigFile(const std::string& data_dir, const std::string& target, const std::string& format,
                             const std::map<std::string, std::string>& mappings, const std::string& api_base_url,
                             const std::string& api_key, const Config& config) {
  fs::path dir = fs::absolute(data_dir).lexically_normal();
  fs::path path = fs::absolute(dir / target).lexically_normal();
  std::string dir_text = dir.string();
  while (dir_text.size() > 1 && dir_text.back() == '/') dir_text.pop_back();
  std::string path_text = path.string();
  if (path_text != dir_text && !base::HasPrefix(path_text, dir_text + "/")) {
    return tl::unexpected(base::Error(fmt::format("config target path escapes app data dir: {}", path_text)));
  }
  if (auto st = base::MakeDirs(path.parent_path(), 0755); !st) {
    return tl::unexpected(base::Wrap(st.error(), "failed to create config file directory: {}"));
  }
  std::map<std::string, std::string> values;
  for (const auto& [name, tmpl] : mappings) values[name] = expandTemplate(tmpl, api_base_url, api_key, config);
  if (format == "json") return writeJSONConfig(path_text, values);
  if (format == "yaml") return writeYAMLConfig(path_text, values);
  if (format == "dotenv") return writeDotenvConfig(path_text, values);
  return tl::unexpected(base::Error(fmt::format("unsupported config file format: {}", format)));
}

ModelEndpointConfig BaseApp::GetModelEndpointConfig() {
  return ModelEndpointConfig{GetConfig().GetString("model_api_base_url"), GetConfig().GetString("model_api_key"),
                             GetConfig().GetString("model_name")};
}

base::Status BaseApp::OverrideModelEndpoint(const std::string& api_base_url, const std::string& api_key) {
  Config& config = GetConfig();
  for (const auto& o : appManifest().config_overrides) {
    if (o.method == "env") {
      for (const auto& [name, tmpl] : o.mappings) {
        config.Set("env." + name, expandTemplate(tmpl, api_base_url, api_key, config));
      }
    } else if (o.method == "cli_args") {
      std::vector<std::string> items;
      for (const auto& [name, tmpl] : o.mappings) {
        items.push_back(name + "=" + expandTemplate(tmpl, api_base_url, api_key, config));
      }
      config.Set("extra_args", base::Join(items, " "));
    } else if (o.method == "config_file") {
      if (auto st = writeConfigFile(dataDir(), o.target, o.format, o.mappings, api_base_url, api_key, config); !st) {
        return st;
      }
    }
  }
  return config.Save();
}

}  // namespace brindell::app
