// One initialised MCP session: JSON-RPC 2.0 requests matched to their
// answers by id, so that many calls may be outstanding at once.
#pragma once

#include "agent/mcp/transport.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace brindell::agent::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Starts the transport, sends "initialize" and "notifications/initialized".
  static base::Result<std::shared_ptr<Session>> Connect(const base::Context& ctx, const ConnectionConfig& config);
  ~Session();

  // The request's result; a JSON-RPC error answer becomes an error with its
  // message; a lost connection fails every open request with kConnectionLostCode.
  base::Result<base::Json> Request(const base::Context& ctx, std::string_view method, base::Json params);
  base::Status Notify(const base::Context& ctx, std::string_view method, base::Json params);

  // True once the connection is gone.
  bool Lost() const { return lost_.load(); }
  const base::Json& ServerInfo() const { return server_info_; }
  void Close();

 private:
  struct Pending;
  explicit Session(ConnectionConfig config, std::unique_ptr<Transport> transport);
  void OnMessage(base::Json message);
  void OnLost(const base::Error& why);

  const ConnectionConfig config_;
  std::unique_ptr<Transport> transport_;
  std::atomic<bool> lost_{false};
  std::atomic<std::int64_t> next_id_{1};
  std::mutex mu_;  // guards pending_ and lost_error_
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_;
  std::optional<base::Error> lost_error_;
  base::Json server_info_;
};

}  // namespace brindell::agent::mcp
