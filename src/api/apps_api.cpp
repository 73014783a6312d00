/*
 * Turns HTTP requests under "/api/apps" into calls on the AppManager and its results into JSON
 * answers. A request passes the guard and the body cap, which leaves a body of known size in
 * memory, and then reaches a handler that reads the name from the path and, where needed, an
 * object from the body. Most handlers finish the work within the request; an install is handed to
 * a task group under a context owned by the AppAPI object. The destructor cancels that context and
 * then waits for the group.
 */
#include "api/apps_api.h"

#include "app/app.h"
#include "app/settings.h"
#include "base/text/json.h"
#include "manager/app/app_manager.h"
#include "net/http/http.h"

#include <nlohmann/json.hpp>

#include <tuple>

namespace brindell::api {

namespace {

// The bodies are small settings objects; anything this large is no such body.
constexpr std::size_t kAppsBodyLimit = 1 << 20;

// Takes OrderedJson so that members go out in the order they were added; the read routes answer
// through it.
void writeJSON(net::ResponseWriter& w, int status, const base::OrderedJson& j) {
  net::WriteBody(w, status, "application/json; charset=utf-8", base::EncodeJSON(j));
}

void writeAppsError(net::ResponseWriter& w, int status, const std::string& message) {
  net::WriteJSON(w, status, {{"error", message}});
}

void writeStatus(net::ResponseWriter& w, const char* word) { net::WriteJSON(w, 200, {{"status", word}}); }

// Every body of these routes is read whole under the cap before a route
// acts, so a route that ignores its body (install, start) still refuses an
// oversized one rather than acting and leaving the server to drain it.
void capAppRequestBody(net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
  // A length of exactly 0 has nothing to read. A declared length over the cap is refused without
  // reading: 1048576 goes on, 1048577 gets 413. Any other request goes through ReadBody, which
  // applies the same cap to the bytes that really arrive.
  if (r.content_length == 0) return next(w, r);
  if (r.content_length > static_cast<std::int64_t>(kAppsBodyLimit)) {
    return writeAppsError(w, 413, "request body too large");
  }
  auto body = r.ReadBody(kAppsBodyLimit);
  if (!body) {
    if (base::Is(body.error(), net::kBodyTooLargeCode)) return writeAppsError(w, 413, "request body too large");
    return writeAppsError(w, 400, body.error().message());
  }
  // The size has to be taken before the next line moves the string away. The request then carries
  // the real length and an in-memory copy, so that a handler can read the body again although the
  // original has been used up.
  r.content_length = static_cast<std::int64_t>(body->size());
  r.SetBody(net::StringBody(std::move(*body)));
  next(w, r);
}

// The body as a JSON object; the error is the decoder's message.
base::Result<base::Json> readObject(net::Request& r) {
  // For a request with a body this reads the copy that capAppRequestBody put in place, not the
  // connection.
  auto body = r.ReadBody(kAppsBodyLimit);
  if (!body) return tl::unexpected(body.error());
  auto j = base::ParseJSON(*body);
  if (!j) return tl::unexpected(j.error());
  // Valid JSON such as [] or 5 stops here, so callers can look up members without checking the
  // kind again.
  if (!j->is_object()) return base::Err("request body must be a JSON object");
  return std::move(*j);
}

// A text member: "" when absent or null, an error for another kind.
base::Result<std::string> textMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  // Absent and null give the same result, so a caller cannot tell them from an explicit "".
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Err("{} must be a string", key);
  return it->get<std::string>();
}

}  // namespace

AppAPI::AppAPI(std::shared_ptr<manager::app::AppManager> app_manager) : appManager_(std::move(app_manager)) {
  // The context hangs from a fresh root and not from a request, so only cancelInstalls_ ends it.
  std::tie(installCtx_, cancelInstalls_) = base::WithCancel(base::Context());
}

AppAPI::~AppAPI() {
  // Cancel first, then join: the other way round, shutdown would wait for running installs to
  // finish by themselves. The join must come before the members go, because the tasks use
  // appManager_ and installCtx_ through this.
  cancelInstalls_();
  installs_.Join();
}

void AppAPI::SetupRoutes(net::Router& engine, const net::RouteGuard& guard) {
  // The guard decides who is refused, and this callback decides how the refusal looks, so that it
  // has the same {"error": text} form as the handlers' own failures.
  net::Middleware local = guard([](net::ResponseWriter& w, int status, std::string_view message) {
    writeAppsError(w, status, std::string(message));
  });
  net::RouteGroup g = engine.Group("/api/apps", {std::move(local), &capAppRequestBody});
  g.GET("", [this](net::ResponseWriter& w, net::Request& r) { ListApps(w, r); });
  // The segment ":name" is what the handlers fetch with r.Param("name"); the two spellings have to
  // change together.
  g.GET("/:name", [this](net::ResponseWriter& w, net::Request& r) { GetApp(w, r); });
  g.POST("/:name/install", [this](net::ResponseWriter& w, net::Request& r) { InstallApp(w, r); });
  g.DELETE("/:name", [this](net::ResponseWriter& w, net::Request& r) { UninstallApp(w, r); });
  g.POST("/:name/start", [this](net::ResponseWriter& w, net::Request& r) { StartApp(w, r); });
  g.POST("/:name/stop", [this](net::ResponseWriter& w, net::Request& r) { StopApp(w, r); });
  g.POST("/:name/open-ui", [this](net::ResponseWriter& w, net::Request& r) { OpenAppUI(w, r); });
  g.POST("/:name/open-install-dir", [this](net::ResponseWriter& w, net::Request& r) { OpenAppInstallDir(w, r); });
  g.GET("/:name/config", [this](net::ResponseWriter& w, net::Request& r) { GetAppConfig(w, r); });
  g.PUT("/:name/config", [this](net::ResponseWriter& w, net::Request& r) { SetAppConfig(w, r); });
  g.GET("/:name/logs", [this](net::ResponseWriter& w, net::Request& r) { GetAppLogs(w, r); });
  g.POST("/:name/override-model", [this](net::ResponseWriter& w, net::Request& r) { OverrideModelConfig(w, r); });
}

void AppAPI::ListApps(net::ResponseWriter& w, net::Request&) {
  // Starts as an explicit array, since a default-made JSON value is null and an empty list would
  // then go out as null instead of [].
  base::OrderedJson list = base::OrderedJson::array();
  for (const auto& info : appManager_->ListApps()) list.push_back(info);
  writeJSON(w, 200, list);
}

void AppAPI::GetApp(net::ResponseWriter& w, net::Request& r) {
  auto app = appManager_->GetApp(r.Param("name"));
  if (!app) return writeAppsError(w, 404, app.error().message());
  writeJSON(w, 200, base::OrderedJson((*app)->GetInfo()));
}

void AppAPI::InstallApp(net::ResponseWriter& w, net::Request& r) {
  // A copy of its own, captured by value below, because the task goes on after the request and its
  // parameters are gone.
  const std::string name = r.Param("name");
  // The name is checked before the task starts, as this is the last point where an unknown
  // application can still be answered with 404.
  if (auto app = appManager_->GetApp(name); !app) return writeAppsError(w, 404, app.error().message());
  // The outcome goes out as the manager's events; a refusal (already
  // installed, or being installed) is dropped here.
  auto spawned = installs_.Spawn([this, name] { (void)appManager_->InstallApp(installCtx_, name, nullptr); });
  // This covers only a task that could not be started. Once it runs, the caller has "installing",
  // and a later failure no longer changes the answer.
  if (!spawned) return writeAppsError(w, 500, spawned.error().message());
  writeStatus(w, "installing");
}

void AppAPI::UninstallApp(net::ResponseWriter& w, net::Request& r) {
  // Runs to its end within the request and under the request's context, unlike an install.
  if (auto st = appManager_->UninstallApp(r.ctx, r.Param("name")); !st) return writeAppsError(w, 500, st.error().message());
  writeStatus(w, "uninstalled");
}

namespace {

// A start or stop the caller asked for in the wrong state is its fault, not ours.
int AppStartStopStatus(const base::Error& err) {
  namespace mapp = manager::app;
  if (base::Is(err, mapp::kAppNotFoundCode)) return 404;
  // Conflicts with the application's present state, such as starting one that already runs or
  // stopping one that does not, answer 409. Codes not listed here fall through to 500.
  if (base::Is(err, mapp::kAppNotInstalledCode) || base::Is(err, mapp::kAppAlreadyRunningCode) ||
      base::Is(err, mapp::kAppNotRunningCode)) {
    return 409;
  }
  return 500;
}

}  // namespace

void AppAPI::StartApp(net::ResponseWriter& w, net::Request& r) {
  if (auto st = appManager_->StartApp(r.ctx, r.Param("name")); !st) {
    return writeAppsError(w, AppStartStopStatus(st.error()), st.error().message());
  }
  writeStatus(w, "started");
}

void AppAPI::StopApp(net::ResponseWriter& w, net::Request& r) {
  if (auto st = appManager_->StopApp(r.ctx, r.Param("name")); !st) {
    return writeAppsError(w, AppStartStopStatus(st.error()), st.error().message());
  }
  writeStatus(w, "stopped");
}

void AppAPI::OpenAppUI(net::ResponseWriter& w, net::Request& r) {
  std::string mode;
  // Both errors are dropped on purpose of the default: no body, broken JSON or {"mode": 5} leaves
  // mode empty, and the next step picks the desktop. Any other text goes to the manager as it is.
  if (auto body = readObject(r)) {
    if (auto m = textMember(*body, "mode")) mode = *m;
  }
  if (mode.empty()) mode = app::kUITypeDesktop;
  if (auto st = appManager_->OpenAppUI(r.Param("name"), mode); !st) return writeAppsError(w, 500, st.error().message());
  writeStatus(w, "opened");
}

void AppAPI::OpenAppInstallDir(net::ResponseWriter& w, net::Request& r) {
  if (auto st = appManager_->OpenAppInstallDir(r.Param("name")); !st) return writeAppsError(w, 500, st.error().message());
  writeStatus(w, "opened");
}

void AppAPI::GetAppConfig(net::ResponseWriter& w, net::Request& r) {
  auto app = appManager_->GetApp(r.Param("name"));
  if (!app) return writeAppsError(w, 404, app.error().message());
  auto [metas, values] = (*app)->GetConfigWithMeta();
  base::OrderedJson meta = base::OrderedJson::object();
  // Filled key by key into an ordered object, so the settings keep the order in which
  // GetConfigWithMeta lists them.
  for (const auto& [key, m] : metas) meta[key] = m;
  writeJSON(w, 200, {{"meta", std::move(meta)}, {"values", base::OrderedJson(values)}});
}

void AppAPI::SetAppConfig(net::ResponseWriter& w, net::Request& r) {
  auto app = appManager_->GetApp(r.Param("name"));
  if (!app) return writeAppsError(w, 404, app.error().message());
  auto values = readObject(r);
  if (!values) return writeAppsError(w, 400, values.error().message());
  // Set first, then save: values that SetConfig refuses return here, before SaveConfig is called.
  if (auto st = (*app)->SetConfig(*values); !st) return writeAppsError(w, 500, st.error().message());
  if (auto st = (*app)->SaveConfig(); !st) return writeAppsError(w, 500, st.error().message());
  writeStatus(w, "saved");
}

void AppAPI::GetAppLogs(net::ResponseWriter& w, net::Request& r) {
  auto app = appManager_->GetApp(r.Param("name"));
  if (!app) return writeAppsError(w, 404, app.error().message());
  writeJSON(w, 200, {{"lines", (*app)->RecentLogLines()}});
}

void AppAPI::OverrideModelConfig(net::ResponseWriter& w, net::Request& r) {
  auto body = readObject(r);
  if (!body) return writeAppsError(w, 400, body.error().message());
  // Both members are checked before the manager is called, so a wrong kind in either one gives 400
  // and changes nothing. An absent member is passed on as "". Unlike in OpenAppUI, an unreadable
  // body is an error here.
  auto base_url = textMember(*body, "api_base_url");
  if (!base_url) return writeAppsError(w, 400, base_url.error().message());
  auto key = textMember(*body, "api_key");
  if (!key) return writeAppsError(w, 400, key.error().message());
  if (auto st = appManager_->OverrideAppModelConfig(r.Param("name"), *base_url, *key); !st) {
    return writeAppsError(w, 500, st.error().message());
  }
  writeStatus(w, "overridden");
}

}  // namespace brindell::api
