// Manager: owns the one local HTTP server of the application. Every route of
// the inference API and every other route start-up mounts on the same engine
// is served through it. Each Start chooses the address afresh (a restart
// picks up changed settings), moves to another free port when the wanted one
// is taken, has the chosen port written back, tells the status pipe where it
// listens, and only then records the address. Stop is graceful;
// RestartAsync runs restarts one after another in the background, and the
// replies still streaming through the old address finish there.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "net/http/http.h"
#include "net/http/middleware.h"
#include "net/http/router.h"
#include "net/server.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace brindell::logger {
class Logger;
}

namespace brindell::api {

// Told the address the server actually listens on (the status pipe server).
class BindingUpdater {
 public:
  virtual ~BindingUpdater() = default;
  virtual void UpdateBinding(const std::string& host, int port) = 0;
};

// The wanted listening address: host ("127.0.0.1", or "0.0.0.0" with LAN access) and port.
using ResolveAddrFunc = std::function<std::pair<std::string, int>()>;
// Persists a port that differs from the wanted one.
using CommitListenPortFunc = std::function<base::Status(const std::string& host, int port)>;

class Manager {
 public:
  // binding, commit and log may be null (log: the process logger).
  Manager(ResolveAddrFunc resolve_addr, net::Handler handler, std::shared_ptr<BindingUpdater> binding,
          CommitListenPortFunc commit, std::shared_ptr<logger::Logger> log = nullptr,
          net::ServerOptions server_options = {});
  // Waits for running restarts, then stops the server by force.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Chooses the address, binds it and serves in the background. Every
  // failure is logged; with no free port nothing changes. Callers stop first.
  void Start();
  // The address of the last successful start ("" and 0 before one); kept after Stop.
  std::pair<std::string, int> Addr() const;
  // The port the server listens on now; 0 before the first start and from a
  // Stop to the next successful Start.
  int ListeningPort() const;
  // Told after every Start, whatever came of it, once ListeningPort and Addr
  // answer its outcome: whoever shows the address learns it moved (a busy
  // port, a port chosen in the settings). Set before the first Start.
  void SetListenObserver(std::function<void()> observer);
  // Shuts the current server down gracefully within ctx, and the ones a
  // restart left finishing their replies; ctx's error when it had to force.
  base::Status Stop(const base::Context& ctx);
  // On a background task, one restart after another: the server stops
  // accepting and gives its address up, Start listens where the settings
  // now say, and the old server's running requests (a reply streaming to
  // a chat) go on to their end, for at most kRestartDrain, before it closes.
  void RestartAsync();
  static constexpr std::chrono::minutes kRestartDrain{10};

  // True while the server listens on loopback only, or has not listened yet:
  // the engine's Host check is on then.
  bool LoopbackOnly() const;

 private:
  ResolveAddrFunc resolve_addr_;
  net::Handler handler_;
  std::shared_ptr<BindingUpdater> binding_;
  CommitListenPortFunc commit_listen_port_;
  std::shared_ptr<logger::Logger> log_;
  net::ServerOptions server_options_;

  mutable std::mutex mu_;  // guards http_server_, last_host_, last_port_, observer_
  std::function<void()> observer_;
  std::unique_ptr<net::Server> http_server_;
  std::string last_host_;
  int last_port_ = 0;

  std::mutex restart_mu_;  // makes restarts run one after another
  base::TaskGroup restarts_;

  // Guards drain_parent_, drain_cancel_ and draining_. Each server a
  // restart left finishes on a task of drains_, bounded by a context under
  // drain_parent_, which a forced Stop ends.
  std::mutex drain_mu_;
  std::condition_variable drain_cv_;
  base::Context drain_parent_;
  base::CancelFunc drain_cancel_;
  std::size_t draining_ = 0;
  base::TaskGroup drains_;

  // Start without telling the observer.
  void listen();
  // Lets server finish its running requests on a task of its own.
  void Drain(std::unique_ptr<net::Server> server);
  // Waits for the draining servers until ctx ends, then forces them; false if it had to.
  bool WaitForDrains(const base::Context& ctx);
};

// The first port from preferred (clamped to 1..65535) upward, then downward,
// that tcpListenProbe accepts; "no free TCP port on <host> in range 1-65535" otherwise.
base::Result<int> findAvailableTCPPort(const std::string& host, int preferred);
// Ok iff a TCP listener can be opened on host:port (and closed again).
base::Status tcpListenProbe(const std::string& host, int port);

// Engine middleware for management routes: while the server is reachable
// from the network (not LoopbackOnly), peers other than loopback get 403.
// manager must outlive the middleware.
net::Middleware LocalManagementMiddleware(const Manager& manager);

// The guard start-up puts before every family of management routes:
// LocalManagementMiddleware, then CrossSiteGuardMiddleware with origins (the
// panel's besides the local ones), whose refusals each family writes in its
// own error shape. manager must outlive the guard's middleware.
net::RouteGuard LocalManagementGuard(const Manager& manager, net::CORSOptions origins);

}  // namespace brindell::api
