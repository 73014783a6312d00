/*
 * Carries browser tool calls to a browser server over HTTP and decodes its JSON replies. Call asks
 * routeFor for a method, path and payload, request sends them with the profile and token added,
 * and the reply body is parsed last. Start, Stop and Status skip the routing and go to request
 * directly, and Status reads the profile list with profileStatus. Failures come back as error
 * values, with a prefix that tells a failed exchange from an unreadable reply.
 */
#include "service/work/browser/server_driver.h"

#include "base/text/number.h"
#include "base/text/text.h"
#include "net/http/http.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

namespace brindell::service::work::browser {

namespace {

using base::Json;

net::ClientOptions exchangeOptions() {
  net::ClientOptions o;
  o.timeout = kServerExchangeTimeout;
  return o;
}

// The default text form of one argument; "<nil>" for null.
std::string argText(const Json& v) {
  // A marker that queryArgs looks for and drops. A string argument that reads "<nil>" is dropped
  // with it.
  if (v.is_null()) return "<nil>";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_float()) return base::FormatFloat(v.get<double>());
  // Arrays and objects travel in a query as their JSON text.
  return base::EncodeJSON(v);
}

// A missing argument and one of another type both read as "", so {"url": 5} opens a tab with an
// empty url and raises no error.
std::string stringArg(const Json& args, const char* key) {
  const Json* v = base::FindField(args, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The arguments are copied over the preset kind, so an argument named "kind" wins:
// browser_evaluate with {"kind": "mine"} sends kind "mine". An argument named "profile" stays
// inside "request" and leaves the driver's own profile in place.
Json actPayload(std::string_view kind, const Json& args) {
  Json request{{"kind", kind}};
  if (args.is_object()) {
    for (const auto& [k, v] : args.items()) request[k] = v;
  }
  return Json{{"request", std::move(request)}};
}

// One route of the protocol: method, path and the payload to send.
struct route {
  std::string method;
  std::string path;
  // nullopt sends the profile alone. Otherwise request() writes the entries into the query for GET
  // and DELETE, and into the JSON body for other methods.
  std::optional<Json> payload;
};

// Finds the route by name: first the two tables, then the cookie and storage tools, then
// browser_tabs by its action. An unknown name or action ends here as an error, before anything is
// sent.
base::Result<route> routeFor(const std::string& name, const Json& args) {
  static const std::map<std::string, std::string, std::less<>> posts{
      {"browser_navigate", "/navigate"},
      {"browser_snapshot", "/snapshot"},
      {"browser_take_screenshot", "/screenshot"},
      {"browser_pdf_save", "/pdf"},
      {"browser_console_messages", "/console"},
      {"browser_cookies_set", "/cookies/set"},
      {"browser_cookies_clear", "/cookies/clear"},
      {"browser_download", "/download"},
      {"browser_wait_download", "/wait/download"},
      {"browser_file_upload", "/upload"},
      {"browser_handle_dialog", "/dialog"},
      {"browser_set_offline", "/set/offline"},
      {"browser_set_headers", "/set/headers"},
      {"browser_set_credentials", "/set/credentials"},
      {"browser_set_geolocation", "/set/geolocation"},
      {"browser_set_media", "/set/media"},
      {"browser_set_timezone", "/set/timezone"},
      {"browser_set_locale", "/set/locale"},
      {"browser_set_device", "/set/device"},
  };
  // These tools share the "/act" path and are told apart by the kind in the request.
  static const std::map<std::string, std::string, std::less<>> acts{
      {"browser_click", "click"},       {"browser_type", "type"},        {"browser_press_key", "press"},
      {"browser_hover", "hover"},       {"browser_drag", "drag"},        {"browser_select_option", "select"},
      {"browser_fill_form", "fill"},    {"browser_resize", "resize"},    {"browser_wait_for", "wait"},
      {"browser_evaluate", "evaluate"}, {"browser_scroll_into_view", "scrollIntoView"},
  };
  if (auto it = posts.find(name); it != posts.end()) return route{"POST", it->second, args};
  if (auto it = acts.find(name); it != acts.end()) return route{"POST", "/act", actPayload(it->second, args)};
  // Anything but "session" means local storage, and case counts: " session " gives "session",
  // "Session" gives "local". This chooses the path alone; the kind argument is still sent as the
  // caller gave it.
  std::string scope = base::TrimSpace(stringArg(args, "kind")) == "session" ? "session" : "local";
  if (name == "browser_cookies") return route{"GET", "/cookies", args};
  if (name == "browser_storage_get") return route{"GET", "/storage/" + scope, args};
  if (name == "browser_storage_set") return route{"POST", "/storage/" + scope + "/set", args};
  if (name == "browser_storage_clear") return route{"POST", "/storage/" + scope + "/clear", args};
  if (name != "browser_tabs") return base::Err("unsupported browser server tool {}", base::Quote(name));
  std::string action = stringArg(args, "action");
  // The contains check must come first, because [] on a const object has no defined result for a
  // missing key. A missing index counts as 0, and 2.9 as 2.
  std::int64_t index = numberValue(args.is_object() && args.contains("index") ? args["index"] : Json());
  if (action == "list") return route{"GET", "/tabs", std::nullopt};
  if (action == "create") return route{"POST", "/tabs/open", Json{{"url", base::TrimmedCopy(stringArg(args, "url"))}}};
  if (action == "select") return route{"POST", "/tabs/focus", Json{{"targetId", "tab-" + std::to_string(index)}}};
  // A positive index names the tab to delete. With 0, a negative or a missing index, a close act
  // is sent that names no tab.
  if (action == "close") {
    if (index > 0) return route{"DELETE", "/tabs/" + net::PathEscape("tab-" + std::to_string(index)), std::nullopt};
    return route{"POST", "/act", Json{{"request", {{"kind", "close"}}}}};
  }
  return base::Err("unsupported browser tabs action {}", base::Quote(action));
}

// The "/profiles" reply, read as strictly as its declared shape.
base::Result<driverStatus> profileStatus(const std::string& body, const std::string& profile) {
  auto doc = base::ParseJSON(body);
  if (!doc) return tl::unexpected(doc.error());
  if (!doc->is_object()) return base::Err("the reply is not an object");
  const Json* list = base::FindField(*doc, "profiles");
  // No list, an empty list and a list without this profile are reported alike, as stopped with a
  // count of 0, and not as errors.
  if (!list || list->is_null()) return driverStatus{.State = "stopped", .ToolCount = 0};
  if (!list->is_array()) return base::Err("profiles is not a list");
  // Entries are checked in order up to the match. A malformed entry before it fails the whole
  // reply, even if it belongs to another profile, while one after it is never looked at.
  for (const auto& entry : *list) {
    if (!entry.is_object()) return base::Err("a profile entry is not an object");
    auto text = [&](const char* key) -> base::Result<std::string> {
      const Json* v = base::FindField(entry, key);
      if (!v || v->is_null()) return std::string();
      if (!v->is_string()) return base::Err("{} is not a string", key);
      return v->get<std::string>();
    };
    auto name = text("name");
    if (!name) return tl::unexpected(name.error());
    auto state = text("state");
    if (!state) return tl::unexpected(state.error());
    int tabs = 0;
    if (const Json* t = base::FindField(entry, "tabs"); t && !t->is_null()) {
      if (!t->is_number_integer() && !t->is_number_unsigned()) return base::Err("tabs is not an integer");
      tabs = t->get<int>();
    }
    // The match is exact, so "Work" is not "work", and the first of two equal names wins. The tab
    // count is handed on as ToolCount.
    if (*name == profile) return driverStatus{.State = *state, .ToolCount = tabs};
  }
  return driverStatus{.State = "stopped", .ToolCount = 0};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> queryArgs(const Json& payload) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!payload.is_object()) return out;
  for (const auto& [k, v] : payload.items()) {
    std::string text = base::TrimmedCopy(argText(v));
    if (text.empty() || text == "<nil>") continue;
    out.emplace_back(k, std::move(text));
  }
  return out;
}

std::int64_t numberValue(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
  if (v.is_number_float()) {
    double f = std::trunc(v.get<double>());
    // Converting a double outside the 64-bit range is undefined in C++, so such values become 0.
    // The bounds lie just inside that range, which ends near 9.22e18; isfinite is needed for NaN,
    // which passes both comparisons.
    if (!std::isfinite(f) || f >= 9.2e18 || f <= -9.2e18) return 0;
    return static_cast<std::int64_t>(f);
  }
  if (v.is_string()) return base::ParseInt<std::int64_t>(v.get<std::string>()).value_or(0);
  return 0;
}

// The paths passed to request begin with "/", so trailing slashes are removed here: a base ending
// in "//" followed by "/tabs" still has one slash between them.
serverProfileDriver::serverProfileDriver(std::string_view base_url, std::string_view token, std::string_view profile)
    : base_url_(base::TrimSpace(base_url)),
      token_(base::TrimSpace(token)),
      profile_(base::TrimSpace(profile)),
      client_(exchangeOptions()) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::unique_ptr<serverProfileDriver> newServerProfileDriver(std::string_view base_url, std::string_view token,
                                                            std::string_view profile) {
  return std::make_unique<serverProfileDriver>(base_url, token, profile);
}

base::Result<std::string> serverProfileDriver::request(const base::Context& ctx, std::string_view method,
                                                       std::string_view path, const std::optional<Json>& payload) {
  net::ClientRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  if (method == "GET" || method == "DELETE") {
    std::map<std::string, std::string> values;  // sorted by key, as the query is written
    // An empty profile is left out of a query, whereas a JSON body carries it as "".
    if (!profile_.empty()) values["profile"] = profile_;
    if (payload) {
      // Runs after the profile is set, so an argument named "profile" replaces the driver's. The
      // body branch below has the same order.
      for (auto& [k, v] : queryArgs(*payload)) values[k] = std::move(v);
    }
    std::string query;
    for (const auto& [k, v] : values) {
      if (!query.empty()) query += '&';
      // Keys and values are escaped because "+" and "&" have a meaning in a query: 1e+06 is sent
      // as 1e%2B06.
      query += net::QueryEscape(k) + "=" + net::QueryEscape(v);
    }
    // The "?" is added even when there are no values, so a bare request goes to "/tabs?".
    req.url += (base::Contains(req.url, "?") ? "&" : "?") + query;
  } else {
    Json body{{"profile", profile_}};
    if (payload && payload->is_object()) {
      for (const auto& [k, v] : payload->items()) body[k] = v;
    }
    // dump() throws on strings that are not valid UTF-8; the catch turns that into an error value
    // like the other failures.
    try {
      req.body = body.dump();
    } catch (const nlohmann::json::exception& e) {
      return base::Err("marshal browser server request: {}", e.what());
    }
    req.header.Set("Content-Type", "application/json");
  }
  if (!token_.empty()) req.header.Set("Authorization", "Bearer " + token_);
  auto resp = client_.Send(ctx, req);
  if (!resp) return base::WrapErr(resp.error(), "call browser server: {}");
  // Screenshots and page snapshots come back whole; nothing asked of a
  // browser server is larger than this.
  constexpr std::size_t kMaxReplyBody = 64u << 20;
  auto body = (*resp)->ReadAll(kMaxReplyBody);
  if (!body) return tl::unexpected(body.error());
  // Checked after the body is read, because the error message quotes the server's own words.
  if ((*resp)->status >= 400) {
    return base::Err("browser server {} {} failed: {}", method, path, base::TrimSpace(*body));
  }
  return std::move(*body);
}

// The reply to "/start" is not read beyond its success. The state returned comes from a second
// exchange, which can fail after the start has gone through.
base::Result<driverStatus> serverProfileDriver::Start(const base::Context& ctx) {
  if (auto r = request(ctx, "POST", "/start", std::nullopt); !r) return tl::unexpected(r.error());
  return Status(ctx);
}

base::Result<driverStatus> serverProfileDriver::Status(const base::Context& ctx) {
  auto body = request(ctx, "GET", "/profiles", std::nullopt);
  if (!body) return tl::unexpected(body.error());
  auto status = profileStatus(*body, profile_);
  if (!status) return base::WrapErr(status.error(), "decode browser server status: {}");
  return status;
}

base::Status serverProfileDriver::Stop() {
  auto r = request(base::Context(), "POST", "/stop", std::nullopt);
  if (!r) return tl::unexpected(r.error());
  return base::Ok();
}

// Returns the parsed reply whole, with its "content" still wrapped. An empty or non-JSON body is
// an error even when the status is below 400.
base::Result<Json> serverProfileDriver::Call(const base::Context& ctx, const std::string& name, const Json& args) {
  auto r = routeFor(name, args);
  if (!r) return tl::unexpected(r.error());
  auto body = request(ctx, r->method, r->path, r->payload);
  if (!body) return tl::unexpected(body.error());
  auto value = base::ParseJSON(*body);
  if (!value) return base::WrapErr(value.error(), "decode browser server payload: {}");
  return value;
}

}  // namespace brindell::service::work::browser
