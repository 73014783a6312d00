#include "service/app/app_service.h"

#include "app/settings.h"
#include "base/error/invalid_request.h"
#include "logger/logger.h"

namespace brindell::service::app {

AppService::AppService(std::shared_ptr<manager::app::AppManager> manager, std::shared_ptr<event::EventManager> events,
                       std::shared_ptr<logger::Logger> log)
    : appManager_(std::move(manager)), events_(std::move(events)), logger_(std::move(log)) {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  installCtx_ = ctx;
  cancelInstalls_ = cancel;
}

AppService::~AppService() {
  cancelInstalls_();
  std::vector<Install> installs;
  {
    std::lock_guard lock(installs_mu_);
    installs.swap(installs_);
  }
}

base::Status AppService::check(const base::Context& ctx, const std::string& name) const {
  if (auto st = ctx.Err(); !st) return st;
  if (!appManager_) return tl::unexpected(base::Error("app manager not ready"));
  if (name.empty()) return tl::unexpected(base::Error("app name is empty", std::string(base::kInvalidRequestCode)));
  return base::Ok();
}

base::Result<std::shared_ptr<apps::App>> AppService::app(const base::Context& ctx, const std::string& name) {
  if (auto st = check(ctx, name); !st) return tl::unexpected(st.error());
  return appManager_->GetApp(name);
}

base::Result<std::vector<apps::AppInfo>> AppService::ListApps(const base::Context& ctx) {
  if (auto st = ctx.Err(); !st) return tl::unexpected(st.error());
  if (!appManager_) return tl::unexpected(base::Error("app manager not ready"));
  return appManager_->ListApps();
}

base::Status AppService::InstallApp(const base::Context& ctx, const std::string& name) {
  if (auto st = check(ctx, name); !st) return st;
  std::lock_guard lock(installs_mu_);
  // Finished installs leave their threads behind; drop those first.
  std::erase_if(installs_, [](const Install& i) { return i.done->load(); });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread t([manager = appManager_, log = logger_, ctx = installCtx_, name, done] {
    if (auto st = manager->InstallApp(ctx, name, nullptr); !st && log) {
      log->Error("应用安装失败", {{"app", name}, {"error", st.error().message()}});
    }
    done->store(true);
  });
  installs_.push_back(Install{std::move(t), done});
  return base::Ok();
}

base::Status AppService::UninstallApp(const base::Context& ctx, const std::string& name) {
  if (auto st = check(ctx, name); !st) return st;
  return appManager_->UninstallApp(ctx, name);
}

base::Status AppService::StartApp(const base::Context& ctx, const std::string& name) {
  if (auto st = check(ctx, name); !st) return st;
  return appManager_->StartApp(ctx, name);
}

base::Status AppService::StopApp(const base::Context& ctx, const std::string& name) {
  if (auto st = check(ctx, name); !st) return st;
  return appManager_->StopApp(ctx, name);
}

base::Status AppService::OpenAppUI(const base::Context& ctx, const std::string& name, const std::string& mode) {
  if (auto st = check(ctx, name); !st) return st;
  if (mode.empty()) return tl::unexpected(base::Error("ui mode is empty"));
  return appManager_->OpenAppUI(name, mode);
}

base::Status AppService::OpenAppInstallDir(const base::Context& ctx, const std::string& name) {
  if (auto st = check(ctx, name); !st) return st;
  return appManager_->OpenAppInstallDir(name);
}

base::Result<nlohmann::json> AppService::GetAppConfig(const base::Context& ctx, const std::string& name) {
  auto a = app(ctx, name);
  if (!a) return tl::unexpected(a.error());
  return (*a)->GetConfigWithMeta().second;
}

base::Status AppService::SetAppConfig(const base::Context& ctx, const std::string& name, const nlohmann::json& values) {
  auto a = app(ctx, name);
  if (!a) return tl::unexpected(a.error());
  return (*a)->SetConfig(values);
}

base::Status AppService::SaveAppConfig(const base::Context& ctx, const std::string& name) {
  auto a = app(ctx, name);
  if (!a) return tl::unexpected(a.error());
  return (*a)->SaveConfig();
}

base::Status AppService::OverrideModelConfig(const base::Context& ctx, const std::string& name,
                                             const std::string& base_url, const std::string& api_key) {
  if (auto st = check(ctx, name); !st) return st;
  return appManager_->OverrideAppModelConfig(name, base_url, api_key);
}

base::Result<std::vector<std::string>> AppService::GetAppLogs(const base::Context& ctx, const std::string& name) {
  auto a = app(ctx, name);
  if (!a) return tl::unexpected(a.error());
  return (*a)->RecentLogLines();
}

namespace {

using nlohmann::json;

std::string Arg(const json& args, const char* key) {
  if (!args.is_object()) return "";
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Result<json> Done(const base::Status& st) {
  if (!st) return tl::unexpected(st.error());
  return json();
}

}  // namespace

std::shared_ptr<shell::FrontendService> NewAppFrontendService(std::shared_ptr<AppService> service) {
  auto fs = std::make_shared<shell::FrontendService>("AppService");
  auto s = service;
  fs->AddMethod("ListApps", [s](const base::Context& ctx, const json&) -> base::Result<json> {
    auto list = s->ListApps(ctx);
    if (!list) return tl::unexpected(list.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& info : *list) out.push_back(info);
    return json::parse(out.dump());
  });
  fs->AddMethod("InstallApp", [s](const base::Context& ctx, const json& a) { return Done(s->InstallApp(ctx, Arg(a, "name"))); });
  fs->AddMethod("UninstallApp",
                [s](const base::Context& ctx, const json& a) { return Done(s->UninstallApp(ctx, Arg(a, "name"))); });
  fs->AddMethod("StartApp", [s](const base::Context& ctx, const json& a) { return Done(s->StartApp(ctx, Arg(a, "name"))); });
  fs->AddMethod("StopApp", [s](const base::Context& ctx, const json& a) { return Done(s->StopApp(ctx, Arg(a, "name"))); });
  fs->AddMethod("OpenAppUI", [s](const base::Context& ctx, const json& a) {
    return Done(s->OpenAppUI(ctx, Arg(a, "name"), Arg(a, "mode")));
  });
  fs->AddMethod("OpenAppInstallDir",
                [s](const base::Context& ctx, const json& a) { return Done(s->OpenAppInstallDir(ctx, Arg(a, "name"))); });
  fs->AddMethod("GetAppConfig", [s](const base::Context& ctx, const json& a) { return s->GetAppConfig(ctx, Arg(a, "name")); });
  fs->AddMethod("SetAppConfig", [s](const base::Context& ctx, const json& a) {
    json values = a.is_object() && a.contains("config") ? a["config"] : json::object();
    return Done(s->SetAppConfig(ctx, Arg(a, "name"), values));
  });
  fs->AddMethod("SaveAppConfig",
                [s](const base::Context& ctx, const json& a) { return Done(s->SaveAppConfig(ctx, Arg(a, "name"))); });
  fs->AddMethod("OverrideModelConfig", [s](const base::Context& ctx, const json& a) {
    return Done(s->OverrideModelConfig(ctx, Arg(a, "name"), Arg(a, "api_base_url"), Arg(a, "api_key")));
  });
  fs->AddMethod("GetAppLogs", [s](const base::Context& ctx, const json& a) -> base::Result<json> {
    auto lines = s->GetAppLogs(ctx, Arg(a, "name"));
    if (!lines) return tl::unexpected(lines.error());
    return json(*lines);
  });
  return fs;
}

}  // namespace brindell::service::app
