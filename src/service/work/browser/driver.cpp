#include "service/work/browser/driver.h"

#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace brindell::service::work::browser {

const std::vector<std::string>& mcpToolNames() {
  static const std::vector<std::string> names{
      "browser_click",         "browser_close",          "browser_console_messages", "browser_drag",
      "browser_evaluate",      "browser_fill_form",      "browser_file_upload",      "browser_handle_dialog",
      "browser_hover",         "browser_install",        "browser_navigate",         "browser_pdf_save",
      "browser_press_key",     "browser_resize",         "browser_scroll_into_view", "browser_take_screenshot",
      "browser_select_option", "browser_snapshot",       "browser_tabs",             "browser_type",
      "browser_wait_for",
  };
  return names;
}

agent::mcp::ToolSetOptions mcpToolSetOptions(const resolvedProfile& profile) {
  agent::mcp::ToolSetOptions o;
  o.name = "browser:" + profile.Name;
  const auto& c = profile.Connection;
  o.connection.transport = c.Transport;
  o.connection.server_url = c.ServerURL;
  o.connection.headers = c.Headers;
  o.connection.command = c.Command;
  o.connection.args = c.Args;
  if (c.Timeout > std::chrono::nanoseconds::zero()) {
    o.connection.timeout = std::max(std::chrono::milliseconds(1),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(c.Timeout));
  }
  o.filter = agent::mcp::AllowTools(mcpToolNames());
  if (profile.Reconnect && profile.Reconnect->Enabled) {
    o.max_reconnect_attempts = std::clamp(profile.Reconnect->MaxAttempts, 1, 10);
  }
  return o;
}

namespace {

bool allowsValue(const base::Json& prop, const base::Json& value) {
  auto e = prop.find("enum");
  if (e == prop.end() || !e->is_array()) return true;
  return std::find(e->begin(), e->end(), value) != e->end();
}

bool allowsNull(const base::Json& prop) {
  auto t = prop.find("type");
  if (t == prop.end()) return true;
  if (t->is_string()) return *t == "null";
  return t->is_array() && std::find(t->begin(), t->end(), "null") != t->end();
}

}  // namespace

base::Json adaptToSchema(base::Json args, const base::Json& schema) {
  if (!args.is_object() || !schema.is_object()) return args;
  auto props_it = schema.find("properties");
  if (props_it == schema.end() || !props_it->is_object()) return args;
  const base::Json& props = *props_it;
  for (auto [from, to] : {std::pair{"ref", "target"}, {"startRef", "startTarget"}, {"endRef", "endTarget"}}) {
    if (args.contains(from) && !props.contains(from) && props.contains(to) && !args.contains(to)) {
      args[to] = std::move(args[from]);
      args.erase(from);
    }
  }
  for (auto it = args.begin(); it != args.end();) {
    auto prop = props.find(it.key());
    if (prop == props.end() || !prop->is_object()) {
      ++it;
      continue;
    }
    if (it->is_null() && !allowsNull(*prop)) {
      it = args.erase(it);
      continue;
    }
    if (it->is_string() && !allowsValue(*prop, *it)) {
      if (it->get<std::string>().empty()) {
        it = args.erase(it);
        continue;
      }
      if (*it == "create" && allowsValue(*prop, "new")) *it = "new";
    }
    ++it;
  }
  return args;
}

mcpProfileDriver::mcpProfileDriver(const resolvedProfile& profile)
    : tools_(agent::mcp::ToolSet::New(mcpToolSetOptions(profile))) {}

std::unique_ptr<mcpProfileDriver> newMCPProfileDriver(const resolvedProfile& profile) {
  return std::make_unique<mcpProfileDriver>(profile);
}

base::Result<driverStatus> mcpProfileDriver::Start(const base::Context& ctx) {
  auto tools = tools_->Init(ctx);
  if (!tools) return tl::unexpected(tools.error());
  std::unique_lock lock(mu_);
  started_ = true;
  return driverStatus{.State = "ready", .ToolCount = static_cast<int>(tools->size())};
}

base::Result<driverStatus> mcpProfileDriver::Status(const base::Context& ctx) {
  {
    std::shared_lock lock(mu_);
    if (!started_) return driverStatus{.State = "stopped", .ToolCount = 0};
  }
  auto tools = tools_->Init(ctx);
  if (!tools) return tl::unexpected(tools.error());
  return driverStatus{.State = "ready", .ToolCount = static_cast<int>(tools->size())};
}

base::Status mcpProfileDriver::Stop() {
  if (auto st = tools_->Close(); !st) return st;
  std::unique_lock lock(mu_);
  started_ = false;
  return base::Ok();
}

base::Result<base::Json> mcpProfileDriver::Call(const base::Context& ctx, const std::string& name,
                                               const base::Json& args) {
  // Start's work, keeping the list it fetched to look the tool up in.
  auto tools = tools_->Init(ctx);
  if (!tools) return tl::unexpected(tools.error());
  {
    std::unique_lock lock(mu_);
    started_ = true;
  }
  auto it = std::find_if(tools->begin(), tools->end(), [&](const auto& t) { return t->Declaration().name == name; });
  if (it == tools->end()) return base::Err("browser backend does not expose tool {}", base::Quote(name));
  auto* callable = dynamic_cast<agent::tool::CallableTool*>(it->get());
  if (!callable) return base::Err("browser backend tool {} is not callable", base::Quote(name));
  base::Json payload = adaptToSchema(args.is_null() ? base::Json::object() : args, (*it)->Declaration().input_schema);
  try {
    // Text the MCP server could not read (invalid UTF-8) fails here, not there.
    (void)payload.dump();
  } catch (const nlohmann::json::exception& e) {
    return base::Err("marshal browser args: {}", e.what());
  }
  return callable->Call(ctx, payload);
}

}  // namespace brindell::service::work::browser
