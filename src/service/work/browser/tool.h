// The "browser" agent tool: one tool whose "action" argument lists and
// starts profiles, manages tabs, snapshots and navigates pages, acts on
// their elements and changes browser state. A call goes to the profile's own
// driver, or to a shared host, sandbox or node browser server under the
// profile's name; every URL the agent opens passes the navigation guard.
// Calls may run at once; only the cache of shared-server drivers changes.
#pragma once

#include "agent/tool/tool.h"
#include "service/work/browser/config.h"
#include "service/work/browser/driver.h"
#include "service/work/browser/input.h"
#include "service/work/browser/result.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

namespace brindell::service::work::browser {

class Tool : public agent::tool::CallableTool {
 public:
  // Use NewTool.
  explicit Tool(resolvedConfig config);

  agent::tool::ToolDeclaration Declaration() const override;
  // The framework's contract: the result's JSON form, or the error.
  base::Result<base::Json> Call(const base::Context& ctx, const base::Json& args) override;
  // Decodes args and runs the action.
  base::Result<Result> Run(const base::Context& ctx, const base::Json& args);

  // The profile name to use and its driver.
  base::Result<std::pair<std::string, std::shared_ptr<driver>>> resolveDriver(const input& in);
  // The cached browser-server driver of a shared server for this profile
  // name, made on first use; none without a target or URL.
  std::shared_ptr<driver> serverDriverForTarget(const std::optional<serverTargetConfig>& target,
                                                const std::string& profile);
  std::string driverTypeForProfile(const std::string& profile) const;
  std::string driverTypeForInput(const std::string& profile, const input& in) const;

 private:
  using handler = base::Result<Result> (Tool::*)(const base::Context&, const std::string& profile,
                                                 const std::string& kind, driver& d, const input& in);
  struct action {
    std::string_view name;
    handler run;
  };
  static const std::vector<action>& actions();

  Result handleProfiles(const base::Context& ctx);
  std::shared_ptr<driver> statusDriver(const std::string& profile, const ProfileConfig& config);

  // Result shapes.
  Result baseResult(std::string_view action, const std::string& profile, const std::string& kind) const;
  Result textResult(std::string_view action, const std::string& profile, const std::string& kind,
                    std::optional<std::int64_t> max_chars, const base::Json& raw) const;
  Result tabsResult(const std::string& profile, const std::string& kind, const base::Json& raw,
                    std::optional<std::int64_t> limit) const;
  base::Result<Result> listTabs(const base::Context& ctx, std::string_view action, const std::string& profile,
                                const std::string& kind, driver& d, std::optional<std::int64_t> limit);

  // The common course of a handler: the tab selection, the refusal of a
  // browser-server-only action on an MCP driver (server_only names it), the
  // arguments (build fails on a missing field), one call, a text result.
  base::Result<Result> runAction(const base::Context& ctx, const std::string& profile, const std::string& kind,
                                 driver& d, const input& in, std::string_view action, std::string_view server_only,
                                 const std::function<base::Result<std::pair<std::string, base::Json>>()>& build,
                                 bool with_content);

  // The handlers (actions.cpp, act.cpp).
  base::Result<Result> handleStart(const base::Context&, const std::string&, const std::string&, driver&, const input&);
  base::Result<Result> handleStop(const base::Context&, const std::string&, const std::string&, driver&, const input&);
  base::Result<Result> handleTabs(const base::Context&, const std::string&, const std::string&, driver&, const input&);
  base::Result<Result> handleOpen(const base::Context&, const std::string&, const std::string&, driver&, const input&);
  base::Result<Result> handleFocus(const base::Context&, const std::string&, const std::string&, driver&, const input&);
  base::Result<Result> handleClose(const base::Context&, const std::string&, const std::string&, driver&, const input&);
  base::Result<Result> handleSnapshot(const base::Context&, const std::string&, const std::string&, driver&,
                                      const input&);
  base::Result<Result> handleScreenshot(const base::Context&, const std::string&, const std::string&, driver&,
                                        const input&);
  base::Result<Result> handleNavigate(const base::Context&, const std::string&, const std::string&, driver&,
                                      const input&);
  base::Result<Result> handleConsole(const base::Context&, const std::string&, const std::string&, driver&,
                                     const input&);
  base::Result<Result> handleCookies(const base::Context&, const std::string&, const std::string&, driver&,
                                     const input&);
  base::Result<Result> handleStorage(const base::Context&, const std::string&, const std::string&, driver&,
                                     const input&);
  base::Result<Result> handlePDF(const base::Context&, const std::string&, const std::string&, driver&, const input&);
  base::Result<Result> handleDownload(const base::Context&, const std::string&, const std::string&, driver&,
                                      const input&);
  base::Result<Result> handleWaitDownload(const base::Context&, const std::string&, const std::string&, driver&,
                                          const input&);
  base::Result<Result> handleUpload(const base::Context&, const std::string&, const std::string&, driver&,
                                    const input&);
  base::Result<Result> handleDialog(const base::Context&, const std::string&, const std::string&, driver&,
                                    const input&);
  base::Result<Result> handleOffline(const base::Context&, const std::string&, const std::string&, driver&,
                                     const input&);
  base::Result<Result> handleHeaders(const base::Context&, const std::string&, const std::string&, driver&,
                                     const input&);
  base::Result<Result> handleCredentials(const base::Context&, const std::string&, const std::string&, driver&,
                                         const input&);
  base::Result<Result> handleGeolocation(const base::Context&, const std::string&, const std::string&, driver&,
                                         const input&);
  base::Result<Result> handleMedia(const base::Context&, const std::string&, const std::string&, driver&,
                                   const input&);
  base::Result<Result> handleTimezone(const base::Context&, const std::string&, const std::string&, driver&,
                                      const input&);
  base::Result<Result> handleLocale(const base::Context&, const std::string&, const std::string&, driver&,
                                    const input&);
  base::Result<Result> handleDevice(const base::Context&, const std::string&, const std::string&, driver&,
                                    const input&);
  base::Result<Result> handleAct(const base::Context&, const std::string&, const std::string&, driver&, const input&);
  base::Result<base::Json> executeAct(const base::Context& ctx, driver& d, const std::string& kind,
                                      const actRequest& req);
  base::Result<base::Json> executeFill(const base::Context& ctx, driver& d, const std::string& kind,
                                       const actRequest& req);
  base::Result<base::Json> executeWait(const base::Context& ctx, driver& d, const std::string& kind,
                                       const actRequest& req);

  std::string default_profile_;
  bool evaluate_enabled_ = false;
  navigationPolicy navigation_;
  std::optional<serverTargetConfig> host_server_;
  std::optional<serverTargetConfig> sandbox_server_;
  std::optional<std::map<std::string, serverTargetConfig>> node_targets_;
  std::map<std::string, ProfileConfig> profiles_;
  std::map<std::string, std::shared_ptr<driver>> drivers_;
  std::shared_mutex server_drivers_mu_;
  std::map<std::string, std::shared_ptr<driver>> server_drivers_;  // guarded by server_drivers_mu_
};

// Builds the tool from its configuration; contacts nothing.
base::Result<std::shared_ptr<Tool>> NewTool(const ToolConfig& config);

// Fails when the target is not host, sandbox or node, or a node is named without target node.
base::Status validateTargetSelection(const input& in);
// Selects the tab of targetId (nothing when blank).
base::Status selectTarget(const base::Context& ctx, driver& d, std::string_view target_id);
// The element text sent beside a ref: "element <ref>", "element <fallback>" or "element".
std::string describeElement(std::string_view ref, std::string_view fallback);
actRequest normalizeActRequest(const input& in);

}  // namespace brindell::service::work::browser
