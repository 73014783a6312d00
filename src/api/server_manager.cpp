/*
 * Finds a free port by probing, binds a server there and swaps it in as the current one; a restart
 * first takes the old server out and afterwards leaves it to finish its replies on a task of its
 * own. Three locks divide the state: restart_mu_ is held across a whole restart or Stop, mu_
 * briefly for the current server and its address, drain_mu_ for the count of draining servers.
 * Where restart_mu_ is needed it is taken before the other two.
 */
#include "api/server_manager.h"

#include "logger/logger.h"
#include "net/http/middleware.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <tuple>

namespace brindell::api {

namespace {

// An empty host counts as loopback because last_host_ is empty until a first start succeeds.
bool IsLoopbackBindHost(std::string_view host) {
  return host.empty() || net::IsLoopbackIP(host) || host == "localhost";
}

}  // namespace

// Opens a real listener and closes it again, so the answer holds only for that moment; listen()
// copes with a port lost in between.
base::Status tcpListenProbe(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return base::Err("listen tcp {}: {}", host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port)
                                                                              : fmt::format("{}:{}", host, port),
                     ::gai_strerror(rc));
  }
  // An IPv6 host gets brackets: "::1" and 8080 give "[::1]:8080".
  const std::string addr =
      host.find(':') != std::string::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(res);
    return base::Err(base::ErrnoError("listen tcp " + addr, e));
  }
  // Without this, connections of an earlier listener still in TIME_WAIT would make a free port
  // look taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  base::Status st;
  // Binding alone is not enough of a test: with SO_REUSEADDR a conflict may show up only at
  // listen.
  if (::bind(fd, res->ai_addr, res->ai_addrlen) != 0 || ::listen(fd, 1) != 0) {
    st = base::Err(base::ErrnoError("listen tcp " + addr, errno));
  }
  ::freeaddrinfo(res);
  // A close error is reported only when nothing failed before it, so the first cause is kept.
  if (::close(fd) != 0 && st) st = base::Err(base::ErrnoError("close " + addr, errno));
  return st;
}

// Preferred 8080 tries 8080 to 65535, then 8079 down to 1. Values outside the range are clamped
// first: 70000 starts at 65535, -5 at 1.
base::Result<int> findAvailableTCPPort(const std::string& host, int preferred) {
  preferred = std::clamp(preferred, 1, 65535);
  for (int port = preferred; port <= 65535; ++port) {
    if (tcpListenProbe(host, port)) return port;
  }
  for (int port = preferred - 1; port >= 1; --port) {
    if (tcpListenProbe(host, port)) return port;
  }
  return base::Err("no free TCP port on {} in range 1-65535", host);
}

Manager::Manager(ResolveAddrFunc resolve_addr, net::Handler handler, std::shared_ptr<BindingUpdater> binding,
                 CommitListenPortFunc commit, std::shared_ptr<logger::Logger> log, net::ServerOptions server_options)
    : resolve_addr_(std::move(resolve_addr)),
      handler_(std::move(handler)),
      binding_(std::move(binding)),
      commit_listen_port_(std::move(commit)),
      log_(log ? std::move(log) : logger::ProcessLogger()),
      server_options_(server_options) {
  // The root of all drain timeouts: cancelling it ends every drain started under it at once.
  std::tie(drain_parent_, drain_cancel_) = base::WithCancel(base::Context());
}

Manager::~Manager() {
  // Restarts are joined first, since a running one could still install a new server or start
  // another drain.
  restarts_.Join();
  std::unique_ptr<net::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(http_server_);
  }
  // A context that has already ended makes both waits below force their servers instead of waiting
  // for replies.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  if (server) (void)server->Stop(ctx);
  (void)WaitForDrains(ctx);
  // A drain task still uses drain_mu_ and drain_cv_ when it counts itself out, so the tasks must
  // have ended before the members go.
  drains_.Join();
}

void Manager::Start() {
  listen();
  std::function<void()> observer;
  {
    std::lock_guard lock(mu_);
    // Copied out and called without mu_, because an observer may call ListeningPort or Addr, which
    // lock it.
    observer = observer_;
  }
  if (observer) observer();
}

void Manager::SetListenObserver(std::function<void()> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

void Manager::listen() {
  auto [host, wanted] = resolve_addr_ ? resolve_addr_() : std::pair<std::string, int>{"127.0.0.1", 0};
  auto server = std::make_unique<net::Server>(handler_, server_options_);
  int port = wanted;
  // The probe and the bind are apart, so another program can take the port
  // in between; then the search goes on from the next port.
  int search_from = wanted;
  for (;;) {
    auto found = findAvailableTCPPort(host, search_from);
    if (!found) {
      log_->Warn(fmt::format("API server: no available port: {}", found.error().message()));
      return;
    }
    auto bound = server->Listen(host, *found);
    if (bound) {
      port = bound->port;
      break;
    }
    log_->Warn(fmt::format("API server: {}", bound.error().message()));
    // A find below search_from means that the upward search ran out and turned down, so the loop
    // gives up. Otherwise search_from grows each round, which bounds the loop.
    if (*found >= 65535 || *found < search_from) {
      log_->Warn(fmt::format("API server: no available port: {}", bound.error().message()));
      return;
    }
    server = std::make_unique<net::Server>(handler_, server_options_);
    search_from = *found + 1;
  }
  if (port != wanted) {
    log_->Info(fmt::format("API port {} busy, using {} instead", wanted, port));
    if (commit_listen_port_) {
      if (auto st = commit_listen_port_(host, port); !st) {
        log_->Warn(fmt::format("Failed to persist API port {}: {}", port, st.error().message()));
      }
    }
  }
  if (binding_) binding_->UpdateBinding(host, port);
  const std::string addr = net::Endpoint{host, port}.String();
  // Declared outside the lock's block, so a replaced server is destroyed after mu_ is released.
  std::unique_ptr<net::Server> replaced;  // only when a caller did not stop first
  {
    std::lock_guard lock(mu_);
    replaced = std::exchange(http_server_, std::move(server));
    last_host_ = host;
    last_port_ = port;
  }
  log_->Info(fmt::format("API server listening on {}", addr));
}

std::pair<std::string, int> Manager::Addr() const {
  std::lock_guard lock(mu_);
  return {last_host_, last_port_};
}

int Manager::ListeningPort() const {
  std::lock_guard lock(mu_);
  return http_server_ ? last_port_ : 0;
}

bool Manager::LoopbackOnly() const {
  std::lock_guard lock(mu_);
  return IsLoopbackBindHost(last_host_);
}

base::Status Manager::Stop(const base::Context& ctx) {
  // A restart in its step from the old server to the new one finishes it
  // first: its old server is then draining and its new one is ours to stop.
  std::lock_guard restart(restart_mu_);
  std::unique_ptr<net::Server> server;
  {
    std::lock_guard lock(mu_);
    server = std::move(http_server_);
  }
  base::Status st;
  if (server) st = server->Stop(ctx);
  // WaitForDrains stands first in the condition so that it runs even when the current server's
  // Stop failed; that earlier error is then kept.
  if (!WaitForDrains(ctx) && st) st = ctx.Err();
  return st;
}

void Manager::RestartAsync() {
  auto spawned = restarts_.Spawn([this] {
    std::lock_guard lock(restart_mu_);
    std::unique_ptr<net::Server> old;
    {
      std::lock_guard state_lock(mu_);
      // From here until listen() records the new server, ListeningPort answers 0.
      old = std::move(http_server_);
    }
    // The address is free before Start looks for it: the same port stays
    // the same port, and a reply running on it is not cut.
    if (old) old->StopAccepting();
    Start();
    if (old) Drain(std::move(old));
  });
  if (!spawned) log_->Warn(fmt::format("API server: {}", spawned.error().message()));
}

void Manager::Drain(std::unique_ptr<net::Server> server) {
  // Shared, because finish is handed to Spawn and must still be callable here if Spawn fails.
  std::shared_ptr<net::Server> held(std::move(server));
  base::Context parent;
  {
    std::lock_guard lock(drain_mu_);
    parent = drain_parent_;
    // Counted before the task exists, so a Stop that follows cannot miss this server.
    ++draining_;
  }
  auto finish = [this, held, parent] {
    // Bounded by kRestartDrain, or sooner by a forced Stop that cancels parent.
    auto [ctx, cancel] = base::WithTimeout(parent, kRestartDrain);
    const std::string addr = held->Addr().String();
    if (auto st = held->Stop(ctx); !st) {
      log_->Warn(fmt::format("API server on {}: requests still running after the restart were cut: {}", addr,
                             st.error().message()));
    }
    cancel();
    std::lock_guard lock(drain_mu_);
    --draining_;
    drain_cv_.notify_all();
  };
  auto spawned = drains_.Spawn(finish);
  if (!spawned) {
    // No thread to wait on: the running requests finish here, holding up the next restart.
    log_->Warn(fmt::format("API server: {}", spawned.error().message()));
    finish();
  }
}

bool Manager::WaitForDrains(const base::Context& ctx) {
  // With nothing draining this returns true even if ctx has already ended.
  std::unique_lock lock(drain_mu_);
  bool forced = false;
  while (draining_ > 0) {
    if (ctx.Done()) {
      forced = true;
      drain_cancel_();
      // Restarts after this one drain under a fresh bound.
      std::tie(drain_parent_, drain_cancel_) = base::WithCancel(base::Context());
      // The wait releases drain_mu_, which the finishing tasks need to lower the count.
      drain_cv_.wait(lock, [&] { return draining_ == 0; });
      break;
    }
    // The end of ctx does not signal drain_cv_, so it is polled every 20 ms.
    drain_cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  return !forced;
}

net::Middleware LocalManagementMiddleware(const Manager& manager) {
  net::Middleware local_only = net::LoopbackOnlyMiddleware();
  return [&manager, local_only](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
    // Asked for each request, since a restart can change the host while the middleware stays
    // installed.
    if (manager.LoopbackOnly()) {
      next(w, r);
      return;
    }
    local_only(w, r, next);
  };
}

net::RouteGuard LocalManagementGuard(const Manager& manager, net::CORSOptions origins) {
  return [&manager, origins = std::move(origins)](net::RefusalWriter refuse) -> net::Middleware {
    net::Middleware local = LocalManagementMiddleware(manager);
    net::Middleware cross_site = net::CrossSiteGuardMiddleware(origins, std::move(refuse));
    return [local, cross_site](net::ResponseWriter& w, net::Request& r, const net::Handler& next) {
      // The cross-site check runs only for requests that the peer check lets through.
      local(w, r, [&](net::ResponseWriter& lw, net::Request& lr) { cross_site(lw, lr, next); });
    };
  };
}

}  // namespace brindell::api
