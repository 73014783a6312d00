#include "service/work/browser/config.h"

#include "base/text/text.h"

#include <yaml-cpp/yaml.h>

#include <fmt/format.h>

namespace brindell::service::work::browser {

base::Result<ProfileConfig> parseProfileConfig(std::string_view yaml) {
  ProfileConfig p;
  try {
    YAML::Node n = YAML::Load(std::string(yaml));
    if (!n.IsDefined() || n.IsNull()) return p;
    if (!n.IsMap()) return base::Err("browser profile: expected a mapping");
    auto text = [&](const char* key, std::string& out) {
      if (n[key] && !n[key].IsNull()) out = n[key].as<std::string>();
    };
    text("name", p.Name);
    text("description", p.Description);
    text("auth_token", p.AuthToken);
    text("browser_server_url", p.BrowserServerURL);
    text("transport", p.Transport);
    text("server_url", p.ServerURL);
    text("command", p.Command);
    if (auto h = n["headers"]; h && !h.IsNull()) p.Headers = h.as<std::map<std::string, std::string>>();
    if (auto a = n["args"]; a && !a.IsNull()) p.Args = a.as<std::vector<std::string>>();
    if (auto t = n["timeout"]; t && !t.IsNull()) {
      std::string s = t.as<std::string>();
      if (!base::ParseDuration(base::TrimSpace(s), &p.Timeout)) {
        return base::Err("browser profile: invalid timeout {}", base::Quote(s));
      }
    }
    if (auto r = n["reconnect"]; r && !r.IsNull()) {
      reconnectConfig rc;
      if (r["enabled"] && !r["enabled"].IsNull()) rc.Enabled = r["enabled"].as<bool>();
      if (r["max_attempts"] && !r["max_attempts"].IsNull()) rc.MaxAttempts = r["max_attempts"].as<int>();
      p.Reconnect = rc;
    }
  } catch (const YAML::Exception& e) {
    return base::Err("browser profile: {}", e.what());
  }
  return p;
}

base::Status validateConnection(const connectionConfig& c) {
  std::string transport = base::TrimmedCopy(c.Transport);
  std::string lower = base::ToLowerASCII(transport);
  if (lower == "stdio") {
    if (base::IsBlank(c.Command)) return base::Err("stdio transport requires command");
    return base::Ok();
  }
  if (lower == "sse" || lower == "streamable" || lower == "streamable_http") {
    if (base::IsBlank(c.ServerURL)) return base::Err("network transport requires server_url");
    return base::Ok();
  }
  return base::Err("unsupported transport {}", base::Quote(transport));
}

base::Result<resolvedProfile> resolveProfile(int index, bool servers, const ProfileConfig& p) {
  resolvedProfile r;
  r.Name = base::TrimmedCopy(p.Name);
  if (r.Name.empty()) {
    if (index != 0) return base::Err("browser profile at index {} is missing name", index);
    r.Name = kUnnamedProfile;
  }
  r.Description = base::TrimmedCopy(p.Description);
  r.AuthToken = base::TrimmedCopy(p.AuthToken);
  connectionConfig c{.Transport = base::TrimmedCopy(p.Transport),
                     .ServerURL = base::TrimmedCopy(p.ServerURL),
                     .Headers = p.Headers,
                     .Command = base::TrimmedCopy(p.Command),
                     .Args = p.Args,
                     .Timeout = p.Timeout};
  if (std::string url = base::TrimmedCopy(p.BrowserServerURL); !url.empty()) {
    if (!c.Transport.empty()) return base::Err("browser profile {} cannot mix browser_server_url with transport", base::Quote(r.Name));
    r.BrowserServerURL = url;
    return r;
  }
  if (!c.Transport.empty() || !servers) {
    if (auto st = validateConnection(c); !st) return base::WrapErr(st.error(), "browser profile {}: {}", base::Quote(r.Name));
    r.Connection = std::move(c);
    r.Reconnect = p.Reconnect;
  }
  return r;
}

std::optional<serverTargetConfig> resolveServerTarget(std::string_view kind, std::string_view url,
                                                      std::string_view token) {
  std::string u = base::TrimmedCopy(url);
  if (u.empty()) return std::nullopt;
  return serverTargetConfig{.ID = std::string(kind), .ServerURL = std::move(u), .AuthToken = base::TrimmedCopy(token)};
}

std::optional<std::map<std::string, serverTargetConfig>> resolveNodeTargets(const std::vector<NodeConfig>& nodes) {
  std::map<std::string, serverTargetConfig> out;
  for (const auto& n : nodes) {
    std::string url = base::TrimmedCopy(n.ServerURL);
    if (url.empty()) continue;
    std::string key = base::TrimmedCopy(n.ID);
    if (key.empty()) key = base::TrimmedCopy(n.Name);
    if (key.empty()) continue;
    out[key] = serverTargetConfig{.ID = key, .ServerURL = std::move(url), .AuthToken = base::TrimmedCopy(n.AuthToken)};
  }
  if (out.empty()) return std::nullopt;
  return out;
}

navigationPolicy resolveNavigationPolicy(const ToolConfig& config) {
  return navigationPolicy{.AllowedDomains = normalizeDomains(config.AllowedDomains),
                          .BlockedDomains = normalizeDomains(config.BlockedDomains),
                          .AllowLoopback = config.AllowLoopback.value_or(false),
                          .AllowPrivateNet = config.AllowPrivateNet.value_or(false),
                          .AllowFileURLs = config.AllowFileURLs.value_or(false),
                          .Resolve = config.Resolver};
}

base::Result<resolvedConfig> resolveConfig(const ToolConfig& config) {
  if (config.Profiles.empty()) return base::Err("browser provider requires at least one profile");
  resolvedConfig r;
  r.DefaultProfile = base::TrimmedCopy(config.DefaultProfile);
  r.EvaluateEnabled = config.EvaluateEnabled.value_or(false);
  r.Navigation = resolveNavigationPolicy(config);
  r.HostServer = resolveServerTarget("host", config.HostServerURL, config.HostAuthToken);
  r.SandboxServer = resolveServerTarget("sandbox", config.SandboxServerURL, config.SandboxAuthToken);
  r.NodeTargets = resolveNodeTargets(config.Nodes);
  bool servers = r.HostServer || r.SandboxServer || (r.NodeTargets && !r.NodeTargets->empty());
  for (std::size_t i = 0; i < config.Profiles.size(); ++i) {
    auto p = resolveProfile(static_cast<int>(i), servers, config.Profiles[i]);
    if (!p) return tl::unexpected(p.error());
    for (const auto& earlier : r.Profiles) {
      if (earlier.Name == p->Name) return base::Err("browser profile {} is duplicated", base::Quote(p->Name));
    }
    r.Profiles.push_back(std::move(*p));
  }
  if (r.DefaultProfile.empty()) r.DefaultProfile = r.Profiles.front().Name;
  bool defined = false;
  for (const auto& p : r.Profiles) defined = defined || p.Name == r.DefaultProfile;
  if (!defined) return base::Err("browser default_profile {} is not defined", base::Quote(r.DefaultProfile));
  return r;
}

}  // namespace brindell::service::work::browser
