// The browser tool's configuration: the record the tool is built from (its
// profiles, the shared host, sandbox and node browser servers, the evaluate
// switch and the navigation guard's settings), and its resolution, checked
// once when the tool is built. No key of the program's configuration file
// fills it; only a profile has its own YAML form.
#pragma once

#include "base/error/error.h"
#include "net/client/guard.h"
#include "service/work/browser/navigation_guard.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::browser {

// The name a single unnamed profile gets.
inline constexpr std::string_view kUnnamedProfile = "zuduvozu";

struct reconnectConfig {
  bool Enabled = false;
  int MaxAttempts = 0;
};

// One browser profile. AuthToken is a setting: never logged or shown.
struct ProfileConfig {
  std::string Name;
  std::string Description;
  std::string AuthToken;
  std::string BrowserServerURL;
  std::string Transport;  // "stdio", "sse", "streamable" or "streamable_http"
  std::string ServerURL;
  std::map<std::string, std::string> Headers;
  std::string Command;
  std::vector<std::string> Args;
  std::chrono::nanoseconds Timeout{0};  // zero: the MCP client's own
  std::optional<reconnectConfig> Reconnect;
};

// One profile from its YAML mapping ("name", "description", "auth_token",
// "browser_server_url", "transport", "server_url", "headers", "command",
// "args", "timeout" as a duration text such as "30s", "reconnect" with
// "enabled" and "max_attempts").
base::Result<ProfileConfig> parseProfileConfig(std::string_view yaml);

// One node browser server; AuthToken is a setting.
struct NodeConfig {
  std::string ID;
  std::string Name;  // stands in for an empty ID
  std::string ServerURL;
  std::string AuthToken;
};

struct ToolConfig {
  std::string DefaultProfile;  // empty: the first profile
  std::optional<bool> EvaluateEnabled;
  std::string HostServerURL;
  std::string HostAuthToken;  // a setting
  std::string SandboxServerURL;
  std::string SandboxAuthToken;  // a setting
  std::vector<std::string> AllowedDomains;
  std::vector<std::string> BlockedDomains;
  std::optional<bool> AllowLoopback;
  std::optional<bool> AllowPrivateNet;
  std::optional<bool> AllowFileURLs;
  std::vector<NodeConfig> Nodes;
  std::vector<ProfileConfig> Profiles;
  // The navigation guard's name look-ups; empty uses the system's. Not a
  // setting: tests map names to the addresses they need.
  net::Resolver Resolver;
};

// How a profile reaches its own Playwright MCP server.
struct connectionConfig {
  std::string Transport;  // trimmed, case kept
  std::string ServerURL;  // trimmed
  std::map<std::string, std::string> Headers;
  std::string Command;  // trimmed
  std::vector<std::string> Args;
  std::chrono::nanoseconds Timeout{0};
};

// One shared browser server: "host", "sandbox" or a node's ID.
struct serverTargetConfig {
  std::string ID;
  std::string ServerURL;  // trimmed, never empty
  std::string AuthToken;  // trimmed; a setting
};

struct resolvedProfile {
  std::string Name;
  std::string Description;
  std::string BrowserServerURL;
  std::string AuthToken;
  connectionConfig Connection;
  std::optional<reconnectConfig> Reconnect;
};

struct resolvedConfig {
  std::string DefaultProfile;
  bool EvaluateEnabled = false;
  navigationPolicy Navigation;
  std::optional<serverTargetConfig> HostServer;
  std::optional<serverTargetConfig> SandboxServer;
  std::optional<std::map<std::string, serverTargetConfig>> NodeTargets;
  std::vector<resolvedProfile> Profiles;  // in configuration order
};

base::Result<resolvedConfig> resolveConfig(const ToolConfig& config);
// index counts from 0; servers: a host, sandbox or node target exists.
base::Result<resolvedProfile> resolveProfile(int index, bool servers, const ProfileConfig& profile);
// None when the trimmed URL is empty.
std::optional<serverTargetConfig> resolveServerTarget(std::string_view kind, std::string_view url,
                                                      std::string_view token);
// Keyed by ID (else name); entries without a URL or a key skipped, later ones win; none when empty.
std::optional<std::map<std::string, serverTargetConfig>> resolveNodeTargets(const std::vector<NodeConfig>& nodes);
navigationPolicy resolveNavigationPolicy(const ToolConfig& config);
base::Status validateConnection(const connectionConfig& connection);

}  // namespace brindell::service::work::browser
