// How one MCP session reaches its server. A transport carries JSON-RPC
// messages both ways: Send hands one to the server, and every message the
// server sends arrives through the deliver callback (over HTTP this may
// happen during Send itself). A lost connection is reported once through
// the lost callback.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::agent::mcp {

// The code of errors after which a new session may succeed: the connection
// broke, the server went away, or it no longer knows the session.
inline constexpr std::string_view kConnectionLostCode = "mcp_connection_lost";

// Where and how to reach a server.
struct ConnectionConfig {
  // "stdio", "sse", "streamable" or "streamable_http" (the same as "streamable").
  std::string transport;
  std::string server_url;                     // sse, streamable
  std::map<std::string, std::string> headers;  // sent with every HTTP request
  std::string command;                        // stdio: the program (a name is looked up on PATH)
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // stdio: set over our environment
  // How long one request may wait for its answer.
  std::chrono::milliseconds timeout{60000};
};

class Transport {
 public:
  using Deliver = std::function<void(base::Json message)>;
  using Lost = std::function<void(const base::Error& why)>;

  virtual ~Transport() = default;
  virtual base::Status Start(const base::Context& ctx, Deliver deliver, Lost lost) = 0;
  virtual base::Status Send(const base::Context& ctx, const base::Json& message) = 0;
  // The protocol version both sides agreed on (HTTP sends it on every request).
  virtual void SetProtocolVersion(std::string) {}
  // Ends the connection; the lost callback is not called for it.
  virtual void Close() = 0;
};

base::Result<std::unique_ptr<Transport>> NewTransport(const ConnectionConfig& config);

std::unique_ptr<Transport> NewStdioTransport(const ConnectionConfig& config);
std::unique_ptr<Transport> NewStreamableTransport(const ConnectionConfig& config);
std::unique_ptr<Transport> NewSSETransport(const ConnectionConfig& config);

}  // namespace brindell::agent::mcp
