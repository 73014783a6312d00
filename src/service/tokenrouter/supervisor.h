// The token router's child process: started on a loopback port (in a job: it
// dies with us), waited for on its "/health" route, kept alive by a
// background supervisor that restarts it with back-off, and stopped. Health
// only counts while the port's listener is our own child: a stranger on the
// port is never taken for the router. The service composes it with the
// upstream setup, which reaches the child through it.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/json.h"
#include "logger/logger.h"

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace brindell::net {
class Client;
}
namespace brindell::platform {
class Process;
}

namespace brindell::service::tokenrouter {

inline constexpr const char* kGatewayPidFile = "gateway.pid";

// The state the panel sees.
using StatusState = std::string;
inline constexpr const char* kStateStopped = "stopped";
inline constexpr const char* kStateStarting = "starting";
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateCrashed = "crashed";
inline constexpr const char* kStateExeMissing = "exe_missing";

struct ServiceStatus {
  StatusState State;
  std::string BaseURL;
  std::string HomeDir;
  std::string ExePath;    // left out of the JSON when empty
  int PID = 0;            // left out when 0
  std::string LastError;  // left out when empty
  bool Healthy = false;
};
base::OrderedJson ToJSON(const ServiceStatus& s);

// The supervisor's waits. Tests shorten them.
struct Timings {
  std::chrono::milliseconds tick{5000};
  std::chrono::milliseconds backoff_start{2000};
  std::chrono::milliseconds backoff_max{60000};
  std::chrono::milliseconds ready_deadline{30000};
  std::chrono::milliseconds ready_poll{250};
  std::chrono::milliseconds reclaim_wait{5000};
  std::chrono::milliseconds stop_wait{8000};
};

// The client of every request to the child: loopback only, no proxy.
net::Client& LoopbackClient();
// Each request to the child lasts at most its own time-out and never past
// ctx: a caller with a deadline gets its answer by then.
std::chrono::milliseconds BoundedTimeout(const base::Context& ctx, std::chrono::milliseconds timeout);

class Supervisor {
 public:
  // The router found under data_dir runs with home_dir as its home on port.
  Supervisor(std::string data_dir, std::string home_dir, int port, std::shared_ptr<logger::Logger> log, Timings t);
  // Ends the supervising thread (joined), the child and its wait task.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Brings our own child up and healthy (reclaiming the port from a stray
  // router of ours first) and starts the supervising thread.
  base::Status EnsureRunning(const base::Context& ctx);
  // Ends the supervising thread (joined) and the child; never fails.
  base::Status Stop(const base::Context& ctx);
  // The state, with a health ping of our child while it is running.
  ServiceStatus Status();

  const std::string& baseURL() const { return baseURL_; }
  int port() const { return port_; }

  // A healthy answer within timeout from our child on the port.
  bool ChildHealthy(std::chrono::milliseconds timeout, const base::Context& ctx = base::Context());
  // Refuses unless the port's listener is the child we started: setup goes to nobody else.
  base::Status OwnListener();
  // POSTs body (null: "{}") to path on the port; a status from 300 is an error.
  base::Status PostJSON(const std::string& path, const nlohmann::json* body, std::chrono::milliseconds timeout,
                        const base::Context& ctx = base::Context()) const;

 private:
  base::Status spawnServe(const std::string& exe);
  void waitChild(std::shared_ptr<platform::Process> proc);
  base::Status pingHealth(std::chrono::milliseconds timeout, const base::Context& ctx = base::Context()) const;
  // A healthy answer from a listener that is process pid.
  bool ownHealthy(pid_t pid, std::chrono::milliseconds timeout, const base::Context& ctx = base::Context()) const;
  base::Status waitHealthy(const base::Context& ctx);
  void terminateByImagePath(const std::string& exe);
  void ensureSupervisor();
  void supervise(const base::Context& ctx);
  void killOwned();
  // Kills a child taken out of the record: its process tree, then its job.
  static void killTaken(const std::shared_ptr<platform::Process>& proc, pid_t pid);
  void forceRemoveGatewayPid();
  void setState(const StatusState& state, const std::string& last_error);

  const std::string dataDir_;
  const std::string homeDir_;
  const int port_;
  const std::string baseURL_;
  const std::shared_ptr<logger::Logger> logger_;
  const Timings timings_;

  std::mutex mu_;  // guards the fields from cmd_ to pid_
  std::shared_ptr<platform::Process> cmd_;
  std::string exePath_;
  StatusState state_ = kStateStopped;
  std::string lastError_;
  pid_t pid_ = 0;

  std::atomic<bool> stopped_{false};
  std::atomic<bool> supervising_{false};

  std::mutex supMu_;  // guards cancelSup_ and supThread_
  std::optional<base::CancelFunc> cancelSup_;
  std::thread supThread_;

  // Ends the wait tasks (one per child) when the supervisor goes.
  base::Context life_;
  base::CancelFunc endLife_;
  base::TaskGroup waiters_;
};

}  // namespace brindell::service::tokenrouter
