// The status socket: how a local program asks the running application where
// its API listens without knowing the configured port. A message socket in
// the data folder, private to this user, with two text commands: "/status"
// answers with a ServerStatus record, "/exit" ends the caller's connection.
// One client is served at a time. The API server manager reports every new
// binding through UpdateBinding; start-up sets the token router's endpoint
// and key; the shutdown stops it.
#pragma once

#include "base/error/error.h"
#include "logger/logger.h"
#include "platform/process/process.h"

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

namespace brindell::desktop {

// The socket's file name in the data folder.
inline constexpr std::string_view kStatusSocketName = "Brindell-status.sock";

// The "/status" reply.
struct ServerStatus {
  std::string AppName;
  std::string Host;
  int Port = 0;
  std::string Endpoint;
  std::string WebUIURL;
  std::string OpenAIEndpoint;
  std::string TokenRouterEndpoint;
  std::string TokenRouterAPIKey;  // left out when empty
  std::string Timestamp;
};
// Two-space JSON in the field order above, without a trailing line break.
std::string EncodeServerStatus(const ServerStatus& s);

class PipeServer {
 public:
  // host and port are the API server's bind address until the first report.
  PipeServer(std::filesystem::path socket_path, std::string host, int port,
             std::shared_ptr<logger::Logger> log = nullptr);
  ~PipeServer();
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  // Binds the socket and starts serving; a second call does nothing.
  base::Status Start();
  // Wakes the served connection, ends the listener and removes the socket file.
  void Stop();

  void UpdateBinding(const std::string& host, int port);
  void UpdateTokenRouterEndpoint(const std::string& endpoint);
  void UpdateTokenRouterAPIKey(const std::string& key);

  ServerStatus Status() const;
  const std::filesystem::path& SocketPath() const { return socket_path_; }

 private:
  void Listen(std::stop_token stop);
  // Serves one accepted connection until the client leaves, says "/exit" or the server stops.
  base::Status ServeConnection(platform::UniqueFd conn);
  bool running() const;

  std::filesystem::path socket_path_;
  std::shared_ptr<logger::Logger> log_;
  mutable std::shared_mutex mu_;  // guards the five value fields and running_
  std::string host_;
  int port_ = 0;
  std::string token_router_endpoint_;
  std::string token_router_api_key_;
  bool running_ = false;

  platform::UniqueFd listener_;
  platform::UniqueFd wake_;  // an eventfd written once on stop
  std::jthread thread_;
};

}  // namespace brindell::desktop
