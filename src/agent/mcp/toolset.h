// The MCP tool set: the tools of one MCP server as agent tools. It connects
// on first use (initialise: connect, then list the tools page by page),
// lets through the tools its filter admits, and calls them on the server;
// a call's result is the list of content items ({"type", "text", ...}).
// Calls may run at once. When the connection is lost, a call opens a new
// session, up to the configured number of attempts, and is sent again.
#pragma once

#include "agent/mcp/transport.h"
#include "agent/tool/tool.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brindell::agent::mcp {

// Decides by a tool's name whether the set offers it.
using ToolFilter = std::function<bool(const std::string& name)>;
// A filter that admits exactly these names.
ToolFilter AllowTools(std::vector<std::string> names);

struct ToolSetOptions {
  std::string name = "mcp";  // the tool set's name
  ConnectionConfig connection;
  ToolFilter filter;  // none admits every tool
  // New sessions tried after a lost connection; 0: none.
  int max_reconnect_attempts = 0;
};

// A tool of the server as the server declares it.
struct ServerTool {
  std::string name;
  std::string description;
  base::Json input_schema;
};

class ToolSet : public tool::ToolSet, public std::enable_shared_from_this<ToolSet> {
 public:
  static std::shared_ptr<ToolSet> New(ToolSetOptions options);
  ~ToolSet() override;

  // Connects when needed and lists the server's tools again; the tools the
  // filter admits.
  base::Result<std::vector<std::shared_ptr<tool::Tool>>> Init(const base::Context& ctx);
  // The admitted tools, initialising first when needed; none when that fails.
  std::vector<std::shared_ptr<tool::Tool>> Tools(const base::Context& ctx) override;
  std::string Name() const override { return options_.name; }
  // Ends the session; a later use connects again.
  base::Status Close() override;

  // Calls the server's tool by name: the result's content items, or an error
  // (a result flagged isError becomes an error with its text).
  base::Result<base::Json> CallTool(const base::Context& ctx, const std::string& name, const base::Json& args);

 private:
  struct Impl;
  explicit ToolSet(ToolSetOptions options);
  ToolSetOptions options_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brindell::agent::mcp
