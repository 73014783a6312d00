/*
 * Routes one browser call from JSON arguments to a handler and shapes what comes back. Run decodes
 * and checks the input, answers profile listings itself, and otherwise resolves a profile name and
 * driver before looking the action up in a table of member functions. A driver comes either from
 * the map filled once by the constructor or from a mutex-guarded cache of shared-server drivers
 * that grows on demand. The result builders wrap page text as untrusted before it leaves the tool.
 */
#include "service/work/browser/tool.h"

#include "base/text/text.h"
#include "service/work/browser/server_driver.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace brindell::service::work::browser {

namespace {

// Gives the form in which targets are compared, so " Host " and "host" select the same target.
// Error messages quote the caller's own spelling instead.
std::string lowerTrimmedText(std::string_view s) { return base::ToLowerASCII(base::TrimSpace(s)); }

}  // namespace

// The initialisers move the other settings out of config but leave Profiles alone, because the
// body still reads it.
Tool::Tool(resolvedConfig config)
    : default_profile_(std::move(config.DefaultProfile)),
      evaluate_enabled_(config.EvaluateEnabled),
      navigation_(std::move(config.Navigation)),
      host_server_(std::move(config.HostServer)),
      sandbox_server_(std::move(config.SandboxServer)),
      node_targets_(std::move(config.NodeTargets)) {
  for (const auto& p : config.Profiles) {
    // A server URL wins over a transport when a profile has both, the same order
    // driverTypeForProfile uses. A profile with neither gets no driver here, yet is still listed,
    // and can be reached only through a shared server.
    if (!p.BrowserServerURL.empty()) {
      drivers_[p.Name] = newServerProfileDriver(p.BrowserServerURL, p.AuthToken, p.Name);
    } else if (!base::IsBlank(p.Connection.Transport)) {
      drivers_[p.Name] = newMCPProfileDriver(p);
    }
    // This copy serves listing and the choice of driver type. Command and Args stay out of it,
    // since the driver was already built from p itself.
    profiles_[p.Name] = ProfileConfig{.Name = p.Name,
                                      .Description = p.Description,
                                      .AuthToken = p.AuthToken,
                                      .BrowserServerURL = p.BrowserServerURL,
                                      .Transport = p.Connection.Transport,
                                      .ServerURL = p.Connection.ServerURL};
  }
}

// Settings are resolved before construction because the constructor has no way to report an error.
base::Result<std::shared_ptr<Tool>> NewTool(const ToolConfig& config) {
  auto resolved = resolveConfig(config);
  if (!resolved) return tl::unexpected(resolved.error());
  return std::make_shared<Tool>(std::move(*resolved));
}

agent::tool::ToolDeclaration Tool::Declaration() const {
  return {.name = "browser", .description = browserDescription(), .input_schema = browserSchema()};
}

base::Result<base::Json> Tool::Call(const base::Context& ctx, const base::Json& args) {
  auto r = Run(ctx, args);
  if (!r) return tl::unexpected(r.error());
  return toJSON(*r);
}

base::Status validateTargetSelection(const input& in) {
  std::string target = lowerTrimmedText(in.Target);
  if (!target.empty() && target != "host" && target != "sandbox" && target != "node") {
    return base::Err("unknown browser target {}", base::Quote(in.Target));
  }
  // An empty target counts as not node, so naming a node without a target is refused rather than
  // quietly run on the host.
  if (!base::IsBlank(in.Node) && target != "node") return base::Err("browser node is only valid with target=node");
  return base::Ok();
}

// A new handler is reachable only once it has a row here. "profiles" and "status" have none
// because Run answers them without a driver.
const std::vector<Tool::action>& Tool::actions() {
  // Built once, on the first call, and shared by all Tool objects; the entries hold no object, so
  // Run binds them to this.
  static const std::vector<action> table{
      {"start", &Tool::handleStart},
      {"stop", &Tool::handleStop},
      {"tabs", &Tool::handleTabs},
      {"open", &Tool::handleOpen},
      {"focus", &Tool::handleFocus},
      {"close", &Tool::handleClose},
      {"snapshot", &Tool::handleSnapshot},
      {"screenshot", &Tool::handleScreenshot},
      {"navigate", &Tool::handleNavigate},
      {"console", &Tool::handleConsole},
      {"cookies", &Tool::handleCookies},
      {"storage", &Tool::handleStorage},
      {"pdf", &Tool::handlePDF},
      {"download", &Tool::handleDownload},
      {"waitDownload", &Tool::handleWaitDownload},
      {"upload", &Tool::handleUpload},
      {"dialog", &Tool::handleDialog},
      {"offline", &Tool::handleOffline},
      {"headers", &Tool::handleHeaders},
      {"credentials", &Tool::handleCredentials},
      {"geolocation", &Tool::handleGeolocation},
      {"media", &Tool::handleMedia},
      {"timezone", &Tool::handleTimezone},
      {"locale", &Tool::handleLocale},
      {"device", &Tool::handleDevice},
      {"act", &Tool::handleAct},
  };
  return table;
}

base::Result<Result> Tool::Run(const base::Context& ctx, const base::Json& args) {
  auto in = decodeInput(args);
  if (!in) return tl::unexpected(in.error());
  std::string action(base::TrimSpace(in->Action));
  if (action.empty()) return base::Err("browser action is required");
  if (auto st = validateTargetSelection(*in); !st) return tl::unexpected(st.error());
  // These two actions return before a driver is resolved, so a profile name that is not configured
  // does not make them fail. A bad target still does, as it was checked above.
  if (base::EqualFoldASCII(action, "profiles")) return handleProfiles(ctx);
  if (base::EqualFoldASCII(action, "status")) {
    Result r = handleProfiles(ctx);
    r.Action = "status";
    return r;
  }
  auto resolved = resolveDriver(*in);
  if (!resolved) return tl::unexpected(resolved.error());
  // Both names refer into resolved, whose shared_ptr keeps the driver alive until the handler
  // returns.
  const auto& [profile, d] = *resolved;
  std::string kind = driverTypeForInput(profile, *in);
  // Names match whatever their ASCII case: "WAITDOWNLOAD" runs handleWaitDownload.
  for (const auto& a : actions()) {
    if (base::EqualFoldASCII(action, a.name)) return (this->*a.run)(ctx, profile, kind, *d, *in);
  }
  return base::Err("unsupported browser action {}", base::Quote(in->Action));
}

base::Result<std::pair<std::string, std::shared_ptr<driver>>> Tool::resolveDriver(const input& in) {
  std::string profile(base::TrimSpace(in.Profile));
  if (profile.empty()) profile = default_profile_;
  std::string target = lowerTrimmedText(in.Target);
  if (target.empty() || target == "host") {
    // A configured host server with a URL takes precedence over the profile's own driver, and then
    // the profile name need not be configured, as it is only passed on to that server.
    if (auto d = serverDriverForTarget(host_server_, profile)) return std::pair{profile, d};
    auto it = drivers_.find(profile);
    if (it == drivers_.end()) return base::Err("browser profile {} is not configured", base::Quote(profile));
    return std::pair{profile, it->second};
  }
  if (target == "sandbox") {
    auto d = serverDriverForTarget(sandbox_server_, profile);
    if (!d) return base::Err("browser sandbox target is not configured");
    return std::pair{profile, d};
  }
  if (target == "node") {
    std::string node(base::TrimSpace(in.Node));
    if (node.empty()) {
      // The node may be left out only when exactly one is configured: with one it is picked, with
      // none or two the call fails rather than guess.
      if (!node_targets_ || node_targets_->size() != 1) return base::Err("browser target=node requires node");
      node = node_targets_->begin()->first;
    }
    if (!node_targets_ || !node_targets_->count(node)) {
      return base::Err("browser node {} is not configured", base::Quote(node));
    }
    auto d = serverDriverForTarget(node_targets_->at(node), profile);
    if (!d) return base::Err("browser node {} has no server url", base::Quote(node));
    return std::pair{profile, d};
  }
  return base::Err("unknown browser target {}", base::Quote(in.Target));
}

std::shared_ptr<driver> Tool::serverDriverForTarget(const std::optional<serverTargetConfig>& target,
                                                    const std::string& profile) {
  if (!target || base::IsBlank(target->ServerURL)) return nullptr;
  // The NUL separators keep the parts apart, so URL "ab" with token "c" cannot share a key with
  // "a" and "bc". The profile is part of the key because each driver is made for one profile name.
  std::string key = target->ServerURL + '\0' + target->AuthToken + '\0' + profile;
  {
    // Hits need only the shared lock, so concurrent calls do not wait for one another once the
    // driver exists.
    std::shared_lock lock(server_drivers_mu_);
    if (auto it = server_drivers_.find(key); it != server_drivers_.end()) return it->second;
  }
  // Making a driver contacts nothing, so it is made outside the lock; a
  // racing call may have stored one meanwhile, and then that one is used.
  std::shared_ptr<driver> made = newServerProfileDriver(target->ServerURL, target->AuthToken, profile);
  std::unique_lock lock(server_drivers_mu_);
  auto [it, inserted] = server_drivers_.emplace(key, made);
  return it->second;
}

std::string Tool::driverTypeForProfile(const std::string& profile) const {
  if (auto it = profiles_.find(profile); it != profiles_.end()) {
    if (!base::IsBlank(it->second.BrowserServerURL)) return std::string(kDriverBrowserServer);
    if (!base::IsBlank(it->second.Transport)) return std::string(kDriverPlaywrightMCP);
  }
  // Reached for a name that is not configured or a profile with neither URL nor transport. Any
  // shared server setting, even just a sandbox, then makes the answer the browser server kind.
  bool servers = host_server_ || sandbox_server_ || (node_targets_ && !node_targets_->empty());
  return std::string(servers ? kDriverBrowserServer : kDriverPlaywrightMCP);
}

// Mirrors the precedence of resolveDriver, so that the kind handed to a handler fits the driver it
// gets. A change to one needs the same change in the other.
std::string Tool::driverTypeForInput(const std::string& profile, const input& in) const {
  std::string target = lowerTrimmedText(in.Target);
  if (target == "node" || target == "sandbox") return std::string(kDriverBrowserServer);
  if (host_server_) return std::string(kDriverBrowserServer);
  return driverTypeForProfile(profile);
}

// A profile with its own server URL is asked through its own driver even when a host server is
// set; the others, MCP profiles included, are asked through the host server. Null means there is
// nothing to ask.
std::shared_ptr<driver> Tool::statusDriver(const std::string& profile, const ProfileConfig& config) {
  if (base::IsBlank(config.BrowserServerURL) && host_server_) return serverDriverForTarget(host_server_, profile);
  auto it = drivers_.find(profile);
  return it == drivers_.end() ? nullptr : it->second;
}

Result Tool::handleProfiles(const base::Context& ctx) {
  Result r{.Action = "profiles",
           .DefaultProfile = default_profile_,
           .Driver = "browser",
           .EvaluateEnabled = evaluate_enabled_,
           .Supported = supportedActions()};
  for (const auto& [name, config] : profiles_) {  // a std::map: byte order
    ProfileInfo info{.Name = name,
                     .Description = config.Description,
                     .Default = name == default_profile_,
                     .Driver = driverTypeForProfile(name),
                     .Supported = supportedActions()};
    // Profiles are asked one after another, so a slow one delays the whole listing. A failed
    // status turns into "stopped" for that profile and leaves the rest intact; without a driver,
    // State is not set.
    if (auto d = statusDriver(name, config)) {
      auto st = d->Status(ctx);
      if (st) {
        info.State = st->State;
        info.ToolCount = st->ToolCount;
      } else {
        info.State = "stopped";
      }
    }
    r.Profiles.push_back(std::move(info));
  }
  return r;
}

Result Tool::baseResult(std::string_view action, const std::string& profile, const std::string& kind) const {
  return Result{.Action = std::string(action),
                .Profile = profile,
                .Driver = kind,
                .EvaluateEnabled = evaluate_enabled_,
                .Supported = supportedActions()};
}

Result Tool::textResult(std::string_view action, const std::string& profile, const std::string& kind,
                        std::optional<std::int64_t> max_chars, const base::Json& raw) const {
  Result r = baseResult(action, profile, kind);
  r.Untrusted = true;
  r.Warning = std::string(kUntrustedWarning);
  // A missing, zero or negative limit becomes 0, the value tabsResult passes too. Clamping comes
  // before the cast, so 3000000000 becomes 2147483647 instead of wrapping to a negative number.
  int limit = max_chars && *max_chars > 0 ? static_cast<int>(std::min<std::int64_t>(*max_chars, INT32_MAX)) : 0;
  r.Text = wrapUntrustedText(extractText(raw), limit);
  return r;
}

Result Tool::tabsResult(const std::string& profile, const std::string& kind, const base::Json& raw,
                        std::optional<std::int64_t> limit) const {
  Result r = baseResult("tabs", profile, kind);
  r.Untrusted = true;
  r.Warning = std::string(kUntrustedWarning);
  std::string text = extractText(raw);
  r.Text = wrapUntrustedText(text, 0);
  // Tabs are parsed from the bare text, not from the wrapped copy in r.Text.
  r.Tabs = parseTabs(text);
  // Only shrinks the list: of three tabs, limit 2 keeps two and limit 5 keeps three, where a plain
  // resize would add empty ones. The sign is tested first because a negative value would turn huge
  // as size_t. r.Text keeps the full listing.
  if (limit && *limit > 0 && static_cast<std::size_t>(*limit) < r.Tabs.size()) r.Tabs.resize(*limit);
  for (const auto& t : r.Tabs) {
    if (t.Active) {
      r.TargetID = t.TargetID;
      break;
    }
  }
  return r;
}

base::Result<Result> Tool::listTabs(const base::Context& ctx, std::string_view action, const std::string& profile,
                                    const std::string& kind, driver& d, std::optional<std::int64_t> limit) {
  auto raw = d.Call(ctx, "browser_tabs", base::Json{{"action", "list"}});
  if (!raw) return tl::unexpected(raw.error());
  Result r = tabsResult(profile, kind, *raw, limit);
  // Replaces the "tabs" set by tabsResult, so another action can answer with a tab listing under
  // its own name.
  r.Action = std::string(action);
  return r;
}

// A blank id makes no call and leaves the current tab as it is. An id that does not parse fails
// before the driver is contacted.
base::Status selectTarget(const base::Context& ctx, driver& d, std::string_view target_id) {
  if (base::IsBlank(target_id)) return base::Ok();
  auto index = parseTargetID(target_id);
  if (!index) return tl::unexpected(index.error());
  auto r = d.Call(ctx, "browser_tabs", base::Json{{"action", "select"}, {"index", *index}});
  if (!r) return tl::unexpected(r.error());
  return base::Ok();
}

}  // namespace brindell::service::work::browser
