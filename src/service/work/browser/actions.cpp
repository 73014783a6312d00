// The handlers of the browser actions other than act.
#include "base/text/text.h"
#include "service/work/browser/arg_rules.h"
#include "service/work/browser/tool.h"
#include "service/work/octool/exec/policy.h"

#include <nlohmann/json.hpp>

namespace brindell::service::work::browser {

namespace {

using base::Json;
using operation = std::pair<std::string, Json>;


std::string stateOperation(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }
std::string storageScope(std::string_view s) { return stateOperation(s) == "session" ? "session" : "local"; }
std::string downloadOutputPath(const input& in) { return given(in.Path) ? trimmed(in.Path) : trimmed(in.Filename); }

bool hasServerSnapshotArgs(const input& in) {
  return positive(in.Limit) || given(in.Mode) || given(in.SnapshotFormat) || given(in.Refs) || in.Interactive ||
         in.Compact || positive(in.Depth) || given(in.Selector) || given(in.Frame) || in.Labels;
}

void addServerSnapshotArgs(Json& args, const input& in) {
  if (positive(in.Limit)) args["limit"] = *in.Limit;
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"mode", &in.Mode},
                            {"snapshotFormat", &in.SnapshotFormat},
                            {"refs", &in.Refs}}) {
    if (given(*value)) args[key] = trimmed(*value);
  }
  if (in.Interactive) args["interactive"] = *in.Interactive;
  if (in.Compact) args["compact"] = *in.Compact;
  if (positive(in.Depth)) args["depth"] = *in.Depth;
  if (given(in.Selector)) args["selector"] = trimmed(in.Selector);
  if (given(in.Frame)) args["frame"] = trimmed(in.Frame);
  if (in.Labels) args["labels"] = *in.Labels;
}

// A file the agent would have the browser read or write must not be a shell
// start-up or credential file: the same test the command policy makes.
base::Status checkBrowserPath(std::string_view action, const std::string& path) {
  octool::CommandRequest request;
  request.Command = path;
  if (!octool::blocksSensitivePathRequest(request)) return base::Ok();
  return base::Err(
      "browser {} blocked by safety policy: reading or modifying shell or credential files is not allowed in chat",
      action);
}

base::Status serverOnly(const std::string& kind, std::string_view message) {
  if (kind == kDriverPlaywrightMCP) return base::Err("{}", message);
  return base::Ok();
}

}  // namespace

base::Result<Result> Tool::runAction(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                     driver& d, const input& in, std::string_view action, std::string_view server_only,
                                     const std::function<base::Result<operation>()>& build, bool with_content) {
  if (auto st = selectTarget(ctx, d, in.TargetID); !st) return tl::unexpected(st.error());
  if (!server_only.empty()) {
    if (auto st = serverOnly(kind, server_only); !st) return tl::unexpected(st.error());
  }
  auto op = build();
  if (!op) return tl::unexpected(op.error());
  auto raw = d.Call(ctx, op->first, op->second);
  if (!raw) return tl::unexpected(raw.error());
  Result r = textResult(action, profile, kind, in.MaxChars, *raw);
  if (with_content) r.Content = *raw;
  return r;
}

base::Result<Result> Tool::handleStart(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                       driver& d, const input&) {
  auto st = d.Start(ctx);
  if (!st) return tl::unexpected(st.error());
  Result r = baseResult("start", profile, kind);
  r.State = st->State;
  r.ToolCount = st->ToolCount;
  return r;
}

base::Result<Result> Tool::handleStop(const base::Context&, const std::string& profile, const std::string& kind,
                                      driver& d, const input&) {
  if (auto st = d.Stop(); !st) return tl::unexpected(st.error());
  Result r = baseResult("stop", profile, kind);
  r.State = "stopped";
  return r;
}

base::Result<Result> Tool::handleTabs(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                      driver& d, const input& in) {
  return listTabs(ctx, "tabs", profile, kind, d, in.Limit);
}

base::Result<Result> Tool::handleOpen(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                      driver& d, const input& in) {
  std::string url = given(in.URL) ? trimmed(in.URL) : trimmed(in.TargetURL);
  if (auto st = navigation_.Validate(url); !st) return tl::unexpected(st.error());
  if (auto r = d.Call(ctx, "browser_tabs", Json{{"action", "create"}}); !r) return tl::unexpected(r.error());
  if (!url.empty()) {
    if (auto r = d.Call(ctx, "browser_navigate", Json{{"url", url}}); !r) return tl::unexpected(r.error());
  }
  return listTabs(ctx, "open", profile, kind, d, std::nullopt);
}

base::Result<Result> Tool::handleFocus(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                       driver& d, const input& in) {
  auto index = parseTargetID(in.TargetID);
  if (!index) return tl::unexpected(index.error());
  if (auto r = d.Call(ctx, "browser_tabs", Json{{"action", "select"}, {"index", *index}}); !r) {
    return tl::unexpected(r.error());
  }
  return listTabs(ctx, "focus", profile, kind, d, std::nullopt);
}

base::Result<Result> Tool::handleClose(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                       driver& d, const input& in) {
  Json args{{"action", "close"}};
  if (given(in.TargetID)) {
    auto index = parseTargetID(in.TargetID);
    if (!index) return tl::unexpected(index.error());
    args["index"] = *index;
  }
  if (auto r = d.Call(ctx, "browser_tabs", args); !r) return tl::unexpected(r.error());
  return listTabs(ctx, "close", profile, kind, d, std::nullopt);
}

base::Result<Result> Tool::handleSnapshot(const base::Context& ctx, const std::string& profile,
                                          const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "snapshot", "", [&]() -> base::Result<operation> {
    if (kind == kDriverPlaywrightMCP && hasServerSnapshotArgs(in)) {
      return base::Err("advanced snapshot options are only supported by the browser-server driver");
    }
    Json args = Json::object();
    if (given(in.Filename)) args["filename"] = trimmed(in.Filename);
    if (kind == kDriverBrowserServer) addServerSnapshotArgs(args, in);
    return operation{"browser_snapshot", args};
  }, true);
}

base::Result<Result> Tool::handleScreenshot(const base::Context& ctx, const std::string& profile,
                                            const std::string& kind, driver& d, const input& in) {
  if (auto st = selectTarget(ctx, d, in.TargetID); !st) return tl::unexpected(st.error());
  Json args = Json::object();
  if (in.FullPage) args["fullPage"] = *in.FullPage;
  for (auto [key, value] : {std::pair<const char*, const std::string*>{"filename", &in.Filename},
                            {"ref", &in.Ref},
                            {"element", &in.Element},
                            {"type", &in.Type}}) {
    if (given(*value)) args[key] = trimmed(*value);
  }
  auto raw = d.Call(ctx, "browser_take_screenshot", args);
  if (!raw) return tl::unexpected(raw.error());
  Result r = baseResult("screenshot", profile, kind);
  r.TargetID = trimmed(in.TargetID);
  r.Content = *raw;
  return r;
}

base::Result<Result> Tool::handleNavigate(const base::Context& ctx, const std::string& profile,
                                          const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "navigate", "", [&]() -> base::Result<operation> {
    if (!given(in.URL)) return base::Err("browser navigate requires url");
    if (auto st = navigation_.Validate(in.URL); !st) return tl::unexpected(st.error());
    return operation{"browser_navigate", Json{{"url", trimmed(in.URL)}}};
  }, false);
}

base::Result<Result> Tool::handleConsole(const base::Context& ctx, const std::string& profile,
                                         const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "console", "", [&]() -> base::Result<operation> {
    Json args = Json::object();
    if (given(in.Level)) args["level"] = trimmed(in.Level);
    if (given(in.Filename)) args["filename"] = trimmed(in.Filename);
    return operation{"browser_console_messages", args};
  }, false);
}

base::Result<Result> Tool::handleCookies(const base::Context& ctx, const std::string& profile,
                                         const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "cookies", "browser cookies are only supported by the browser-server driver",
                   [&]() -> base::Result<operation> {
                     std::string op = stateOperation(in.Operation);
                     if (op.empty() || op == "get") return operation{"browser_cookies", Json::object()};
                     if (op == "set") {
                       if (!in.Cookie.is_object() || in.Cookie.empty()) {
                         return base::Err("browser cookies set requires cookie");
                       }
                       return operation{"browser_cookies_set", Json{{"cookie", in.Cookie}}};
                     }
                     if (op == "clear") return operation{"browser_cookies_clear", Json::object()};
                     return base::Err("unsupported cookies operation {}", base::Quote(in.Operation));
                   },
                   true);
}

base::Result<Result> Tool::handleStorage(const base::Context& ctx, const std::string& profile,
                                         const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "storage", "browser storage is only supported by the browser-server driver",
                   [&]() -> base::Result<operation> {
                     Json args{{"kind", storageScope(in.Store)}};
                     if (given(in.Act.Key)) args["key"] = trimmed(in.Act.Key);
                     std::string op = stateOperation(in.Operation);
                     if (op.empty() || op == "get") return operation{"browser_storage_get", args};
                     if (op == "set") {
                       if (!given(in.Act.Key)) return base::Err("browser storage set requires key");
                       args["value"] = in.Value;
                       return operation{"browser_storage_set", args};
                     }
                     if (op == "clear") return operation{"browser_storage_clear", args};
                     return base::Err("unsupported storage operation {}", base::Quote(in.Operation));
                   },
                   true);
}

base::Result<Result> Tool::handlePDF(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                     driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "pdf", "", [&]() -> base::Result<operation> {
    Json args = Json::object();
    if (given(in.Filename)) args["filename"] = trimmed(in.Filename);
    return operation{"browser_pdf_save", args};
  }, false);
}

base::Result<Result> Tool::handleDownload(const base::Context& ctx, const std::string& profile,
                                          const std::string& kind, driver& d, const input& in) {
  std::string path = downloadOutputPath(in);
  if (auto st = checkBrowserPath("download", path); !st) return tl::unexpected(st.error());
  return runAction(ctx, profile, kind, d, in, "download", "browser download is only supported by the browser-server driver",
                   [&]() -> base::Result<operation> {
                     if (!given(in.Ref)) return base::Err("browser download requires ref");
                     Json args{{"ref", trimmed(in.Ref)}};
                     if (!path.empty()) args["path"] = path;
                     if (positive(in.TimeoutMs)) args["timeoutMs"] = *in.TimeoutMs;
                     return operation{"browser_download", args};
                   },
                   false);
}

base::Result<Result> Tool::handleWaitDownload(const base::Context& ctx, const std::string& profile,
                                              const std::string& kind, driver& d, const input& in) {
  std::string path = downloadOutputPath(in);
  if (auto st = checkBrowserPath("waitDownload", path); !st) return tl::unexpected(st.error());
  return runAction(ctx, profile, kind, d, in, "waitDownload",
                   "browser waitDownload is only supported by the browser-server driver",
                   [&]() -> base::Result<operation> {
                     Json args = Json::object();
                     if (!path.empty()) args["path"] = path;
                     if (positive(in.TimeoutMs)) args["timeoutMs"] = *in.TimeoutMs;
                     return operation{"browser_wait_download", args};
                   },
                   false);
}

base::Result<Result> Tool::handleUpload(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                        driver& d, const input& in) {
  for (const auto& p : in.Paths.value_or(std::vector<std::string>{})) {
    if (auto st = checkBrowserPath("upload", p); !st) return tl::unexpected(st.error());
  }
  if (auto st = selectTarget(ctx, d, in.TargetID); !st) return tl::unexpected(st.error());
  if (!in.Paths || in.Paths->empty()) return base::Err("browser upload requires paths");
  Json args{{"paths", *in.Paths}};
  if (given(in.InputRef)) args["inputRef"] = trimmed(in.InputRef);
  if (kind == kDriverPlaywrightMCP) {
    if (given(in.Ref) || given(in.Element)) {
      return base::Err("browser upload with ref or element is only supported by the browser-server driver");
    }
  } else {
    if (given(in.Ref)) args["ref"] = trimmed(in.Ref);
    if (given(in.Element)) args["element"] = trimmed(in.Element);
    if (positive(in.TimeoutMs)) args["timeoutMs"] = *in.TimeoutMs;
  }
  auto raw = d.Call(ctx, "browser_file_upload", args);
  if (!raw) return tl::unexpected(raw.error());
  return textResult("upload", profile, kind, in.MaxChars, *raw);
}

base::Result<Result> Tool::handleDialog(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                        driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "dialog", "", [&]() -> base::Result<operation> {
    Json args = Json::object();
    if (in.Accept) args["accept"] = *in.Accept;
    if (given(in.PromptText)) args["promptText"] = trimmed(in.PromptText);
    return operation{"browser_handle_dialog", args};
  }, false);
}

base::Result<Result> Tool::handleOffline(const base::Context& ctx, const std::string& profile,
                                         const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "offline", "browser offline is only supported by the browser-server driver",
                   [&]() -> base::Result<operation> {
                     if (!in.Offline) return base::Err("browser offline requires offline");
                     return operation{"browser_set_offline", Json{{"offline", *in.Offline}}};
                   },
                   true);
}

base::Result<Result> Tool::handleHeaders(const base::Context& ctx, const std::string& profile,
                                         const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "headers", "browser headers are only supported by the browser-server driver",
                   [&]() -> base::Result<operation> {
                     Json headers = Json::object();
                     for (const auto& [k, v] : in.Headers) headers[k] = v;
                     return operation{"browser_set_headers", Json{{"headers", headers}}};
                   },
                   true);
}

base::Result<Result> Tool::handleCredentials(const base::Context& ctx, const std::string& profile,
                                             const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "credentials",
                   "browser credentials are only supported by the browser-server driver",
                   [&]() -> base::Result<operation> {
                     if (in.Clear.value_or(false)) return operation{"browser_set_credentials", Json{{"clear", true}}};
                     if (!given(in.Username)) return base::Err("browser credentials requires username or clear");
                     return operation{"browser_set_credentials",
                                      Json{{"username", trimmed(in.Username)}, {"password", in.Password}}};
                   },
                   true);
}

base::Result<Result> Tool::handleGeolocation(const base::Context& ctx, const std::string& profile,
                                             const std::string& kind, driver& d, const input& in) {
  return runAction(ctx, profile, kind, d, in, "geolocation",
                   "browser geolocation is only supported by the browser-server driver",
                   [&]() -> base::Result<operation> {
                     Json args = Json::object();
                     if (in.Clear.value_or(false)) {
                       args["clear"] = true;
                     } else {
                       if (!in.Latitude || !in.Longitude) {
                         return base::Err("browser geolocation requires latitude and longitude");
                       }
                       args["latitude"] = *in.Latitude;
                       args["longitude"] = *in.Longitude;
                       if (in.Accuracy) args["accuracy"] = *in.Accuracy;
                     }
                     if (given(in.Origin)) args["origin"] = trimmed(in.Origin);
                     return operation{"browser_set_geolocation", args};
                   },
                   true);
}

namespace {

// An override that needs one text: its operation, argument key and messages.
struct overrideAction {
  const char* action;
  const char* op;
  const char* key;
  const char* refusal;
  const char* missing;
};

}  // namespace

#define BROWSER_OVERRIDE_HANDLER(Handler, Field, ...)                                                              \
  base::Result<Result> Tool::Handler(const base::Context& ctx, const std::string& profile, const std::string& kind, \
                                     driver& d, const input& in) {                                                 \
    static constexpr overrideAction a{__VA_ARGS__};                                                                \
    return runAction(ctx, profile, kind, d, in, a.action, a.refusal, [&]() -> base::Result<operation> {           \
      if (!given(in.Field)) return base::Err("{}", a.missing);                                                     \
      return operation{a.op, Json{{a.key, trimmed(in.Field)}}};                                                    \
    }, true);                                                                                                      \
  }

BROWSER_OVERRIDE_HANDLER(handleMedia, ColorScheme, "media", "browser_set_media", "colorScheme",
                         "browser media is only supported by the browser-server driver",
                         "browser media requires colorScheme")
BROWSER_OVERRIDE_HANDLER(handleTimezone, TimezoneID, "timezone", "browser_set_timezone", "timezoneId",
                         "browser timezone is only supported by the browser-server driver",
                         "browser timezone requires timezoneId")
BROWSER_OVERRIDE_HANDLER(handleLocale, Locale, "locale", "browser_set_locale", "locale",
                         "browser locale is only supported by the browser-server driver",
                         "browser locale requires locale")
BROWSER_OVERRIDE_HANDLER(handleDevice, Name, "device", "browser_set_device", "name",
                         "browser device is only supported by the browser-server driver",
                         "browser device requires name")

#undef BROWSER_OVERRIDE_HANDLER

}  // namespace brindell::service::work::browser
