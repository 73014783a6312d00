// Companion applications: separate desktop programs that Brindell downloads,
// installs, starts, watches, stops and removes for the user, and points at
// the local inference API. This header is what the rest of the program sees
// of them: the App contract, the records handed to the web panel, the
// optional capabilities callers test for, and the factory registry.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/time.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::downloader {
class HTTPDownloader;
class DownloadSourceSelector;
}  // namespace brindell::downloader
namespace brindell::logger {
class Logger;
}
namespace brindell::manifest {
struct AppManifest;
}

namespace brindell::app {

class Config;
struct ConfigMeta;

using Name = std::string;
using InstallStatus = std::string;
using RunStatus = std::string;
using UIType = std::string;
using ConfigType = std::string;

inline constexpr std::string_view kInstallStatusNotInstalled = "not_installed";
inline constexpr std::string_view kInstallStatusDownloading = "downloading";
inline constexpr std::string_view kInstallStatusInstalling = "installing";
inline constexpr std::string_view kInstallStatusInstalled = "installed";
inline constexpr std::string_view kInstallStatusError = "error";

inline constexpr std::string_view kRunStatusStopped = "stopped";
inline constexpr std::string_view kRunStatusStarting = "starting";
inline constexpr std::string_view kRunStatusRunning = "running";
inline constexpr std::string_view kRunStatusError = "error";

inline constexpr std::string_view kUITypeWeb = "web";
inline constexpr std::string_view kUITypeDesktop = "desktop";
inline constexpr std::string_view kUITypeCLI = "cli";

struct UIMode {
  std::string Type;
  std::map<std::string, std::string> Label;
  std::string Endpoint;  // local address of a web UI; left out when empty
  bool operator==(const UIMode&) const = default;
};

struct AppInfo {
  std::string Name;
  std::map<std::string, std::string> DisplayName;
  std::map<std::string, std::string> Description;
  std::string Icon;
  std::string Homepage;
  std::string Version;
  std::vector<std::string> Capabilities;  // null in JSON when empty
  std::vector<UIMode> UIModes;            // [] in JSON when empty
  std::string InstallStatus;
  std::string RunStatus;
  std::string InstallPath;
  std::vector<int> PIDs;
  std::optional<base::Time> StartTime;
  std::optional<base::Time> LastHealthCheck;
  nlohmann::json Meta = nlohmann::json::object();
};

struct InstallState {
  std::string Status;
  int Progress = 0;  // percent
  std::string Message;
  std::string Stage;  // "preparing", "downloading", "extracting", "configuring", "completed"
  std::int64_t Speed = 0;  // bytes per second while downloading
  bool operator==(const InstallState&) const = default;
};

// May be empty; every install step tests for that before calling it.
using InstallCallback = std::function<void(const InstallState&)>;

struct ModelEndpointConfig {
  std::string APIBaseURL;
  std::string APIKey;
  std::string ModelName;  // left out when empty
  bool operator==(const ModelEndpointConfig&) const = default;
};

struct UpdateInfo {
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string ReleaseNotes;
};

void to_json(nlohmann::ordered_json& j, const UIMode& m);
void to_json(nlohmann::ordered_json& j, const AppInfo& info);
void to_json(nlohmann::ordered_json& j, const InstallState& s);
void to_json(nlohmann::ordered_json& j, const ModelEndpointConfig& c);

// A program to run: absolute path, arguments and working folder, with
// optional receivers of its output (the log writer when they are empty).
struct Command {
  std::string Path;
  std::vector<std::string> Args;
  std::string Dir;
  std::function<void(std::string_view)> Stdout;
  std::function<void(std::string_view)> Stderr;
};

class App {
 public:
  virtual ~App() = default;
  // An error when the application is not healthy.
  virtual base::Status CheckHealth() = 0;
  virtual Config& GetConfig() = 0;
  // Key descriptions and values of the settings, with secrets masked.
  virtual std::pair<std::map<std::string, ConfigMeta>, nlohmann::json> GetConfigWithMeta() = 0;
  virtual AppInfo GetInfo() = 0;
  // Full path of the current log file; empty when none is open.
  virtual std::string GetLogFilePath() = 0;
  virtual Name GetName() const = 0;
  virtual base::Status Install(const base::Context& ctx, InstallCallback cb) = 0;
  virtual bool IsInstalled() = 0;
  virtual bool IsRunning() = 0;
  virtual base::Status LoadConfig() = 0;
  // The recent output lines of the application's process, oldest first.
  virtual std::vector<std::string> RecentLogLines() = 0;
  virtual base::Status SaveConfig() = 0;
  virtual base::Status SetConfig(const nlohmann::json& values) = 0;
  virtual base::Status Start(const base::Context& ctx) = 0;
  virtual base::Status Stop(const base::Context& ctx) = 0;
  virtual base::Status Uninstall(const base::Context& ctx) = 0;
};

// Optional capabilities; callers test an App for them with dynamic_cast.
class UIOpener {
 public:
  virtual ~UIOpener() = default;
  virtual std::vector<UIMode> ListUIModes() = 0;
  virtual base::Status OpenUI(const UIType& mode) = 0;
};

class ModelConfigOverrider {
 public:
  virtual ~ModelConfigOverrider() = default;
  // The endpoint the user stored in the settings.
  virtual ModelEndpointConfig GetModelEndpointConfig() = 0;
  // Writes the endpoint into the application as its manifest declares, then saves the settings.
  virtual base::Status OverrideModelEndpoint(const std::string& api_base_url, const std::string& api_key) = 0;
};

class InstallDirProvider {
 public:
  virtual ~InstallDirProvider() = default;
  virtual std::string GetInstallDir() = 0;
};

class Updatable {
 public:
  virtual ~Updatable() = default;
  virtual base::Result<std::optional<UpdateInfo>> CheckUpdate() = 0;
  virtual base::Status Update(const base::Context& ctx, InstallCallback cb) = 0;
};

// What the manager hands every application that takes it: the shared
// downloader, the download-source selector and the logger.
class Injector {
 public:
  virtual ~Injector() = default;
  virtual void SetDownloadSource(std::shared_ptr<downloader::DownloadSourceSelector> selector) = 0;
  virtual void SetDownloader(std::shared_ptr<downloader::HTTPDownloader> d) = 0;
  virtual void SetLogger(std::shared_ptr<logger::Logger> log) = 0;
};

// Builds an application from its manifest and its install, data and log
// folders; null when building failed (the factory logs why).
using AppFactory = std::function<std::shared_ptr<App>(const manifest::AppManifest& manifest,
                                                      const std::string& install_dir, const std::string& data_dir,
                                                      const std::string& log_dir)>;

// Factories by application name. No lock: all registrations happen during
// start-up, before any Create.
class FactoryManager {
 public:
  // Stores the factory, replacing one already under the name.
  void Register(const Name& name, AppFactory factory);
  // "app factory not found: <name>" when none is registered; otherwise the
  // factory's application, which may be null when it failed to build one.
  base::Result<std::shared_ptr<App>> Create(const Name& name, const manifest::AppManifest& manifest,
                                            const std::string& install_dir, const std::string& data_dir,
                                            const std::string& log_dir) const;
  std::vector<Name> List() const;

 private:
  std::map<Name, AppFactory> factories_;
};

}  // namespace brindell::app
