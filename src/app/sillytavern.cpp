#include "app/sillytavern.h"

#include "app/uninstall.h"
#include "base/file.h"
#include "base/text/json.h"
#include "base/text/text.h"
#include "logger/logger.h"
#include "platform/process/process.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace brindell::app {

namespace fs = std::filesystem;

namespace {

// A port the system has just handed out on all interfaces.
base::Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return tl::unexpected(base::Error(fmt::format("socket: {}", std::strerror(errno))));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return tl::unexpected(base::Error(fmt::format("listen: {}", std::strerror(e))));
  }
  ::close(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace

base::Result<std::string> FindNode(const std::string& exe_dir) {
  fs::path bundled = fs::absolute(fs::path(exe_dir) / "node" / "bin" / "node");
  if (isExecutableFile(bundled.string())) return bundled.string();
  auto node = platform::LookPath("node");
  if (!node) return tl::unexpected(base::Wrap(node.error(), "Node.js not found: {}"));
  return node->string();
}

std::shared_ptr<App> NewSillyTavernApp(const manifest::AppManifest& manifest, const std::string& install_dir,
                                       const std::string& data_dir, const std::string& log_dir) {
  auto writer = NewAppLogWriter(log_dir, "sillytavern");
  if (!writer) {
    logger::ProcessLogger()->Error("failed to create SillyTavern base app",
                                   {{"error", base::Wrap(writer.error(), "failed to create log writer: {}").message()}});
    return nullptr;
  }
  auto app = std::make_shared<SillyTavernApp>("sillytavern", manifest, install_dir, data_dir, log_dir, *writer);
  app->detectExeDir();
  SillyTavernApp* raw = app.get();  // the hooks live inside the app they point at
  app->SetAfterInstallHook([raw](const base::Context&) {
    raw->detectExeDir();
    return base::Ok();
  });
  app->SetBeforeStartHook([raw](const base::Context& ctx) { return raw->beforeStart(ctx); });
  app->SetBuildStartCommandHook([raw] { return raw->buildStartCommand(); });
  app->SetCheckInstallationStatusHook([raw] { raw->stCheckInstallationStatus(); });
  app->SetGetHealthCheckURLHook([raw] { return raw->getHealthCheckURL(); });
  app->checkInstallationStatus();
  return app;
}

std::string SillyTavernApp::exeName() const {
  const manifest::AppVersion* v = currentVersion();
  if (v != nullptr && !v->executable.empty()) return fs::path(v->executable).filename().string();
  return "SillyTavern.exe";
}

std::string SillyTavernApp::exeDir() const {
  std::lock_guard lock(exe_mu_);
  return exeDir_;
}

std::string SillyTavernApp::appRoot() const {
  // The Windows portable build keeps the program under resources/app; the
  // published source tree that node runs is the program itself.
  if (base::HasSuffix(base::ToLowerASCII(exeName()), ".js")) return exeDir();
  return (fs::path(exeDir()) / "resources" / "app").string();
}

void SillyTavernApp::detectExeDir() {
  std::string install = installPath();
  std::vector<fs::path> candidates = {fs::path(install), fs::path(install) / "SillyTavern-portable"};
  // The published source archive unpacks into SillyTavern-<version>.
  if (const auto* v = currentVersion(); v != nullptr && !v->version.empty()) {
    candidates.push_back(fs::path(install) / ("SillyTavern-" + v->version));
  }
  std::string found = install;
  for (const auto& c : candidates) {
    if (isExecutableFile((c / exeName()).string())) {
      found = c.string();
      break;
    }
  }
  std::lock_guard lock(exe_mu_);
  exeDir_ = found;
}

void SillyTavernApp::stCheckInstallationStatus() {
  detectExeDir();
  if (isExecutableFile((fs::path(exeDir()) / exeName()).string())) setInstallStatus(kInstallStatusInstalled);
}

base::Status SillyTavernApp::beforeStart(const base::Context&) {
  auto port = FreePort();
  if (!port) {
    log()->Warn("SillyTavern: failed to allocate random port", {{"error", port.error().message()}});
    return base::Ok();
  }
  port_.store(*port);
  if (auto st = patchConfigYAML((fs::path(appRoot()) / "config.yaml").string()); !st) {
    log()->Warn("SillyTavern: failed to patch config.yaml", {{"error", st.error().message()}});
  }
  writeConnectionJSON();
  return base::Ok();
}

base::Status SillyTavernApp::patchConfigYAML(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return tl::unexpected(base::Wrap(text.error(), "read config.yaml: {}"));
  YAML::Node root;
  try {
    root = YAML::Load(*text);
  } catch (const std::exception& e) {
    return tl::unexpected(base::Error(fmt::format("unmarshal config.yaml: {}", e.what())));
  }
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) return tl::unexpected(base::Error("unmarshal config.yaml: not a mapping"));
  root["port"] = port();
  YAML::Node launch = root["browserLaunch"];
  if (!launch.IsDefined() || launch.IsNull()) {
    root["browserLaunch"] = YAML::Node(YAML::NodeType::Map);
  } else if (launch.IsMap()) {
    launch["enabled"] = false;
  }
  YAML::Emitter out;
  out << root;
  if (!out.good()) return tl::unexpected(base::Error(fmt::format("marshal config.yaml: {}", out.GetLastError())));
  if (auto st = base::WriteFileAtomic(path, std::string(out.c_str()) + "\n", 0644); !st) {
    return tl::unexpected(base::Wrap(st.error(), "write config.yaml: {}"));
  }
  return base::Ok();
}

void SillyTavernApp::writeConnectionJSON() {
  std::string url = GetConfig().GetString("api_base_url");
  std::string key = GetConfig().GetString("api_key");
  if (url.empty() && key.empty()) return;
  fs::path dir = fs::path(appRoot()) / "data" / "default-user";
  if (auto st = base::MakeDirs(dir, 0755); !st) {
    log()->Warn("SillyTavern: failed to create connection dir", {{"error", st.error().message()}});
    return;
  }
  nlohmann::ordered_json j = {{"api_base_url", url}, {"api_key", key}};
  // The file holds the API key: only this user may read it.
  if (auto st = base::WriteFileAtomic(dir / "brindell-connection.json", base::EncodeJSONIndent(j), 0600); !st) {
    log()->Warn("SillyTavern: failed to write connection json", {{"error", st.error().message()}});
  }
}

base::Result<Command> SillyTavernApp::buildStartCommand() {
  std::string dir = fs::absolute(exeDir()).string();
  std::string exe = (fs::path(dir) / exeName()).string();
  Command cmd;
  cmd.Dir = dir;
  if (base::HasSuffix(base::ToLowerASCII(exe), ".js")) {
    auto node = FindNode(dir);
    if (!node) return tl::unexpected(node.error());
    cmd.Path = *node;
    cmd.Args = {exe};
  } else {
    cmd.Path = exe;
  }
  return cmd;
}

std::string SillyTavernApp::getHealthCheckURL() const {
  int p = port();
  return p == 0 ? std::string() : fmt::format("http://127.0.0.1:{}/", p);
}

}  // namespace brindell::app
