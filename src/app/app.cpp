/*
 * Turns the application records into JSON and builds applications from factories kept by name. The
 * serialisers write ordered_json, so keys appear in the order they are assigned, and nlohmann
 * finds each to_json by argument lookup when a record is converted. Optional fields are tested
 * first and get no key at all when they hold nothing. Create finds only what an earlier Register
 * stored.
 */
#include "app/app.h"

#include "manifest/records.h"

namespace brindell::app {

void to_json(nlohmann::ordered_json& j, const UIMode& m) {
  j = nlohmann::ordered_json::object();
  j["type"] = m.Type;
  j["label"] = m.Label;
  if (!m.Endpoint.empty()) j["endpoint"] = m.Endpoint;
}

void to_json(nlohmann::ordered_json& j, const AppInfo& info) {
  j = nlohmann::ordered_json::object();
  j["name"] = info.Name;
  j["display_name"] = info.DisplayName;
  j["description"] = info.Description;
  j["icon"] = info.Icon;
  j["homepage"] = info.Homepage;
  j["version"] = info.Version;
  // A default-constructed ordered_json is null; wrapping the list as well gives both branches of
  // the choice one type.
  j["capabilities"] = info.Capabilities.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(info.Capabilities);
  // Starting from an explicit array keeps [] when there are no modes; push_back converts each one
  // through the UIMode overload above.
  auto modes = nlohmann::ordered_json::array();
  for (const auto& m : info.UIModes) modes.push_back(m);
  j["ui_modes"] = std::move(modes);
  j["install_status"] = info.InstallStatus;
  j["run_status"] = info.RunStatus;
  j["install_path"] = info.InstallPath;
  if (!info.PIDs.empty()) j["pids"] = info.PIDs;
  if (info.StartTime) j["start_time"] = info.StartTime->FormatRFC3339Nano();
  if (info.LastHealthCheck) j["last_health_check"] = info.LastHealthCheck->FormatRFC3339Nano();
  if (info.Meta.is_object() && !info.Meta.empty()) j["meta"] = info.Meta;
}

void to_json(nlohmann::ordered_json& j, const InstallState& s) {
  // Every inner pair begins with a string, so nlohmann reads the outer list as an object and not
  // as an array of arrays.
  j = {{"status", s.Status}, {"progress", s.Progress}, {"message", s.Message}, {"stage", s.Stage}, {"speed", s.Speed}};
}

void to_json(nlohmann::ordered_json& j, const ModelEndpointConfig& c) {
  j = {{"api_base_url", c.APIBaseURL}, {"api_key", c.APIKey}};
  if (!c.ModelName.empty()) j["model_name"] = c.ModelName;
}

void FactoryManager::Register(const Name& name, AppFactory factory) { factories_[name] = std::move(factory); }

base::Result<std::shared_ptr<App>> FactoryManager::Create(const Name& name, const manifest::AppManifest& manifest,
                                                          const std::string& install_dir, const std::string& data_dir,
                                                          const std::string& log_dir) const {
  auto it = factories_.find(name);
  if (it == factories_.end()) return tl::unexpected(base::Error("app factory not found: " + name));
  return it->second(manifest, install_dir, data_dir, log_dir);
}

std::vector<Name> FactoryManager::List() const {
  std::vector<Name> out;
  // The map keeps its keys sorted, so the names come out in that order, not in order of
  // registration.
  for (const auto& [name, f] : factories_) out.push_back(name);
  return out;
}

}  // namespace brindell::app
