// What the browser tool talks to for one profile: a driver takes a Playwright
// MCP tool name ("browser_navigate") and its argument map. The MCP driver
// sends it to the profile's own Playwright MCP server; the browser-server
// driver (server_driver.h) turns it into a request of the browser-server
// protocol. Drivers may be called from several tasks at once.
#pragma once

#include "agent/mcp/toolset.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "service/work/browser/config.h"

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::work::browser {

inline constexpr std::string_view kDriverPlaywrightMCP = "playwright_mcp";
inline constexpr std::string_view kDriverBrowserServer = "browser_server";

struct driverStatus {
  std::string State;  // "ready" or "stopped" from the MCP driver; the server's word otherwise
  int ToolCount = 0;  // MCP tools offered, or the server's tab count
};

class driver {
 public:
  virtual ~driver() = default;
  // Runs the named operation with args (a JSON object): the result as JSON.
  virtual base::Result<base::Json> Call(const base::Context& ctx, const std::string& name, const base::Json& args) = 0;
  virtual base::Result<driverStatus> Start(const base::Context& ctx) = 0;
  virtual base::Result<driverStatus> Status(const base::Context& ctx) = 0;
  virtual base::Status Stop() = 0;
};

// The 21 Playwright MCP tools a profile's MCP server may offer the agent.
const std::vector<std::string>& mcpToolNames();

// The MCP client settings of a profile: its connection, the tool filter, and
// reconnection when enabled, clamped to 1 to 10 attempts.
agent::mcp::ToolSetOptions mcpToolSetOptions(const resolvedProfile& profile);

// args in the names and values the server's tool declares in schema. The
// browser actions speak the older Playwright MCP argument names; newer
// servers call an element "target" (startTarget, endTarget), open a tab
// with "new" rather than "create", and refuse a null or an empty choice
// where their schema allows neither, which leaving the argument out means.
base::Json adaptToSchema(base::Json args, const base::Json& schema);

// Drives a profile's own Playwright MCP server; connects on Start or on the
// first Call.
class mcpProfileDriver : public driver {
 public:
  explicit mcpProfileDriver(const resolvedProfile& profile);

  base::Result<base::Json> Call(const base::Context& ctx, const std::string& name, const base::Json& args) override;
  base::Result<driverStatus> Start(const base::Context& ctx) override;
  base::Result<driverStatus> Status(const base::Context& ctx) override;
  base::Status Stop() override;

 private:
  std::shared_ptr<agent::mcp::ToolSet> tools_;
  mutable std::shared_mutex mu_;
  bool started_ = false;  // guarded by mu_
};

std::unique_ptr<mcpProfileDriver> newMCPProfileDriver(const resolvedProfile& profile);

}  // namespace brindell::service::work::browser
