// An engine server started as a child on a loopback port for a test: its
// output is kept as one log, and it is asked to stop (SIGTERM, then the
// group is killed) when the object goes. The engines' conformance tests use
// it for both the real server and its fake.
#pragma once

#include "platform/process/process.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace brindell::testkit {

class ChildServer {
 public:
  // Starts opts with its output kept; tee, when given, sees every piece too.
  ChildServer(platform::StartOptions opts, int port, std::function<void(std::string_view)> tee = {});
  ~ChildServer();
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;

  int port() const { return port_; }
  std::string URL(std::string_view path) const;
  // Everything the child wrote so far.
  std::string Log();
  // Null when the start failed; start_error() then says why.
  platform::Process* proc() { return proc_.get(); }
  const std::string& start_error() const { return start_error_; }
  // Waits for the child to end by itself; nullopt past the deadline.
  std::optional<platform::ExitStatus> WaitExit(std::chrono::milliseconds deadline);

 private:
  int port_;
  std::function<void(std::string_view)> tee_;
  std::shared_ptr<platform::Process> proc_;
  std::string start_error_;
  std::mutex log_mu_;  // guards log_
  std::string log_;
};

}  // namespace brindell::testkit
