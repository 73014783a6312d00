/*
 * Answers one JSON request per connection on two local sockets, and holds the client call that
 * sends such a request. Start builds a Listening and lends it to the accept loop, which polls both
 * listeners and spawns a task per accepted connection; the task reads, validates, runs the handler
 * and writes the answer. Sockets here are non-blocking, and their waits also watch an eventfd, so
 * a stop or an ended context can interrupt them. Tasks and loop hold plain pointers into Listening
 * and the Server, so Stop must join the loop, then the tasks, before Listening is freed.
 */
#include "skillcontrol/server.h"

#include "base/sync/task_group.h"
#include "platform/ipc.h"
#include "platform/process/process.h"
#include "skillcontrol/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <thread>
#include <tuple>
#include <utility>

namespace brindell::skillcontrol {
namespace {

// Marks the error of a wait cut short by the hard stop, so that ServeConnection neither answers
// nor logs it.
constexpr std::string_view kServerStoppedCode = "skill_server_stopped";
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// Adds one to the eventfd's counter, which makes it readable. Nothing here reads the counter back,
// so the descriptor stays readable and a poll that starts later wakes too.
void Signal(int fd) {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd, &one, sizeof(one));
}

// Reads the flags first, so that adding O_NONBLOCK keeps the ones already set.
base::Status SetNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    return tl::unexpected(base::ErrnoError("fcntl", errno));
  }
  return base::Ok();
}

}  // namespace

std::filesystem::path SkillSocketPath(const std::filesystem::path& data_dir) {
  return data_dir / std::string(kSkillSocketName);
}

std::filesystem::path SandboxSkillSocketPath(const std::filesystem::path& data_dir) {
  return data_dir / std::string(kSandboxSkillSocketName);
}

std::filesystem::path ClientSkillSocketPath(const std::filesystem::path& data_dir) {
  // The string_view is copied into a string because getenv needs a terminating null. An unset,
  // empty or relative value falls through to the data folder's socket.
  if (const char* named = std::getenv(std::string(kSkillSocketEnv).c_str()); named != nullptr && named[0] == '/') {
    return named;
  }
  return SkillSocketPath(data_dir);
}

// What one Start owns until its Stop: the two listeners, the two wake-ups,
// the context every request's context hangs off, and the connection tasks.
struct Server::Listening {
  platform::UniqueFd listener;          // the person's
  platform::UniqueFd sandbox_listener;  // the sandbox's
  platform::UniqueFd accept_wake;  // written once: the accept loop ends
  platform::UniqueFd hard_stop;    // written once: connections give up their reads and writes
  base::Context root;
  base::CancelFunc cancel_requests;
  base::TaskGroup connections;
  // Declared last and so destroyed first: the thread is joined before the descriptors it polls go
  // away.
  std::jthread accept_loop;
};

namespace {

// A wait on the connection that ends at the hard stop or after limit from
// now, whichever comes first; past the limit its error is what_timed_out.
StreamWait BoundedWait(int hard_stop, std::chrono::milliseconds limit, std::string what_timed_out) {
  // The limit is turned into a fixed point in time here, so it covers all the reads or writes made
  // with this wait together, not each one. The callback polls without waiting to learn which event
  // ended the wait; the hard stop wins when both have happened.
  return StreamWait{hard_stop, std::chrono::steady_clock::now() + limit, [hard_stop, what = std::move(what_timed_out)] {
                      pollfd p{hard_stop, POLLIN, 0};
                      if (::poll(&p, 1, 0) > 0) {
                        return base::Error("skill control server stopped", std::string(kServerStoppedCode));
                      }
                      return base::Error(what);
                    }};
}

// Takes the connection from its request to at most one answer. It does not close fd; the task that
// calls it does.
void ServeConnection(Handler& handler, const base::Context& root, int hard_stop, int fd, CallerKind caller,
                     const ServerOptions& options) {
  auto reply = [&](const Response& resp) {
    // A client that is gone, or reads nothing for the whole bound, misses its
    // answer; the operation's effects stay.
    auto st = WriteAllToStream(fd, EncodeDocument(resp),
                               BoundedWait(hard_stop, options.response_write_timeout, "write response: i/o timeout"));
    if (!st && !base::Is(st.error(), kServerStoppedCode)) {
      options.log->Warn("skill control answer not delivered", {{"error", st.error().message()}});
    }
  };
  // The clock for the request starts here, while the clock for the answer starts inside reply, so
  // a slow request takes nothing from the time to write.
  const StreamWait read_wait = BoundedWait(hard_stop, options.request_read_timeout, "read request: i/o timeout");
  auto text = ReadOneJSONValue(fd, kMaxRequestBytes, read_wait);
  if (!text) {
    // No request could be read, so there is no id to echo. After a hard stop nothing is sent,
    // since that write would be cut off as well.
    if (!base::Is(text.error(), kServerStoppedCode)) reply(NewErrorResponse("", kCodeInvalidRequest, text.error()));
    return;
  }
  auto req = DecodeRequest(*text);
  if (!req) {
    reply(NewErrorResponse("", kCodeInvalidRequest, req.error()));
    return;
  }
  // From here the request is decoded, so a refusal can carry its id.
  if (auto st = Validate(*req); !st) {
    reply(NewErrorResponse(req->RequestID, kCodeInvalidRequest, st.error()));
    return;
  }
  // Zero means the default: 0 gives kDefaultTimeoutSeconds, while 5 gives 5 seconds. Validate has
  // already refused values outside the permitted range.
  const std::int64_t seconds = req->TimeoutSeconds == 0 ? kDefaultTimeoutSeconds : req->TimeoutSeconds;
  // A child of root, so it ends at the request's own time-out or when Stop calls cancel_requests.
  // Time spent reading the request does not count.
  auto [ctx, cancel] = base::WithTimeout(root, std::chrono::seconds(seconds));
  Response resp;
  try {
    resp = handler.HandleCallerRequest(ctx, *req, caller);
  } catch (const std::exception& e) {
    // A handler's exception becomes the answer, so the client learns the cause and the task goes
    // on to its normal end.
    resp = NewErrorResponse(req->RequestID, "operation_failed", base::Error(e.what()));
  }
  // Set after the handler, so whatever it put in these two fields never reaches the client.
  resp.Version = kProtocolVersion;
  resp.RequestID = req->RequestID;
  reply(resp);
  cancel();
}

// Accepts one connection from listener and serves it on a task of its own
// as a caller of that kind.
void AcceptOne(Server::Listening* l, const std::shared_ptr<Handler>& handler, const ServerOptions* options,
               int listener, CallerKind caller) {
  const std::shared_ptr<logger::Logger>& log = options->log;
  // Both flags are set by the accept itself, so no child process can inherit the descriptor in
  // between, and reads can wait in poll beside the hard stop.
  platform::UniqueFd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!conn) {
    // These mean only that there is no connection to take this time; the loop polls again.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
    log->Warn("skill control accept failed", {{"error", base::ErrnoError("accept", errno).message()}});
    // With other errors, such as no free descriptors, the connection may stay queued and poll
    // would report it again at once. The pause prevents a busy loop, and waiting on accept_wake
    // lets Stop cut it short.
    pollfd wake{l->accept_wake.get(), POLLIN, 0};
    ::poll(&wake, 1, static_cast<int>(kAcceptRetryPause.count()));
    return;
  }
  uid_t peer = 0;
  // Checked before a task is spawned or a byte is read. Returning closes the connection through
  // conn.
  if (!platform::ipc::PeerIsThisUser(conn.get(), &peer)) {
    log->Warn("refused a skill control client of another user", {{"uid", static_cast<std::int64_t>(peer)}});
    return;
  }
  // The shared pointer lets the task's lambda, whose captures are const, still close the
  // descriptor.
  auto shared = std::make_shared<platform::UniqueFd>(std::move(conn));
  auto spawned = l->connections.Spawn([handler, l, shared, options, caller] {
    ServeConnection(*handler, l->root, l->hard_stop.get(), shared->get(), caller, *options);
    // Closes at once after the answer, which gives the client its end of stream.
    shared->reset();
  });
  if (!spawned) log->Warn("skill control connection not served", {{"error", spawned.error().message()}});
}

void AcceptLoop(Server::Listening* l, std::shared_ptr<Handler> handler, const ServerOptions* options) {
  const std::shared_ptr<logger::Logger>& log = options->log;
  for (;;) {
    pollfd fds[3] = {{l->accept_wake.get(), POLLIN, 0},
                     {l->listener.get(), POLLIN, 0},
                     {l->sandbox_listener.get(), POLLIN, 0}};
    // An interrupted poll falls through: the array was built afresh with no events set, so the
    // checks below do nothing and the loop polls again.
    if (::poll(fds, 3, -1) < 0 && errno != EINTR) {
      log->Warn("skill control accept failed", {{"error", base::ErrnoError("poll", errno).message()}});
      pollfd wake{l->accept_wake.get(), POLLIN, 0};
      if (::poll(&wake, 1, static_cast<int>(kAcceptRetryPause.count())) > 0) return;
      continue;
    }
    // Checked before the listeners, so at a stop the connections still queued are not accepted.
    if (fds[0].revents != 0) return;
    // The kind of caller follows from the listener alone; nothing in the request can change it.
    // Each round takes at most one connection from each listener, so a busy one cannot shut out
    // the other.
    if (fds[1].revents != 0) AcceptOne(l, handler, options, l->listener.get(), CallerKind::kPerson);
    if (fds[2].revents != 0) AcceptOne(l, handler, options, l->sandbox_listener.get(), CallerKind::kSandboxed);
  }
}

}  // namespace

Server::Server(std::shared_ptr<Handler> handler, std::filesystem::path data_dir, ServerOptions options)
    : handler_(std::move(handler)),
      socket_path_(SkillSocketPath(data_dir)),
      sandbox_socket_path_(SandboxSkillSocketPath(data_dir)),
      options_(std::move(options)) {
  // From here on log is set, so the rest of the code uses it without a check.
  if (!options_.log) options_.log = logger::ProcessLogger();
}

Server::~Server() { Stop(); }

base::Status Server::Start() {
  if (!handler_) return base::Err("skill control handler is required");
  // Held to the end, so two Starts at once cannot both bind the sockets.
  std::lock_guard lock(mu_);
  if (listening_) return base::Ok();
  auto listener = platform::ipc::ListenPrivate(socket_path_, 16, platform::ipc::SocketKind::kStream);
  if (!listener) return base::WrapErr(listener.error(), "listen skill control pipe: {}");
  auto sandbox_listener = platform::ipc::ListenPrivate(sandbox_socket_path_, 16, platform::ipc::SocketKind::kStream);
  if (!sandbox_listener) {
    ::unlink(socket_path_.c_str());
    return base::WrapErr(sandbox_listener.error(), "listen skill control pipe: {}");
  }
  auto l = std::make_unique<Listening>();
  l->listener = std::move(*listener);
  l->sandbox_listener = std::move(*sandbox_listener);
  l->accept_wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  l->hard_stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!l->accept_wake || !l->hard_stop) {
    // Taken before the unlinks, which may overwrite errno.
    auto err = base::ErrnoError("eventfd", errno);
    ::unlink(socket_path_.c_str());
    ::unlink(sandbox_socket_path_.c_str());
    return base::WrapErr(err, "listen skill control pipe: {}");
  }
  // Must be set before the thread starts, since tasks read root without a lock.
  std::tie(l->root, l->cancel_requests) = base::WithCancel(base::Context());
  // Moving l into listening_ leaves the Listening where it is, so the pointer given to the thread
  // stays valid. The pointer to options_ holds because a Server can be neither copied nor moved.
  l->accept_loop = std::jthread(AcceptLoop, l.get(), handler_, &options_);
  listening_ = std::move(l);
  return base::Ok();
}

void Server::Stop() {
  std::unique_ptr<Listening> l;
  {
    std::lock_guard lock(mu_);
    if (!listening_) return;
    // Taking ownership under the lock lets the long waits below run without it.
    l = std::move(listening_);
    // Removed under the lock, so a Start that follows binds its own files.
    ::unlink(socket_path_.c_str());
    ::unlink(sandbox_socket_path_.c_str());
  }
  // The loop must end before its listeners are closed and before the tasks are joined, or it could
  // poll a closed descriptor or spawn another task.
  Signal(l->accept_wake.get());
  l->accept_loop.join();
  l->listener.reset();
  l->sandbox_listener.reset();
  if (!l->connections.JoinFor(options_.stop_grace)) {
    options_.log->Warn("skill control requests cancelled at stop", {{"running", static_cast<std::int64_t>(l->connections.Size())}});
    // Cancelling ends the handlers' contexts, and the hard stop ends waits on the sockets. The
    // Join that follows has no limit, so a handler must return once its context is done.
    l->cancel_requests();
    Signal(l->hard_stop.get());
    l->connections.Join();
  }
  l->cancel_requests();
}

base::Result<Response> Call(const base::Context& ctx, const std::filesystem::path& data_dir, const Request& req) {
  if (auto st = Validate(req); !st) return tl::unexpected(st.error());
  constexpr std::string_view kDialPrefix = "brindell desktop process is not running or skill control is unavailable: {}";
  // Connect is not given the context, so one that has already ended is caught before dialling.
  if (auto st = ctx.Err(); !st) return base::WrapErr(st.error(), kDialPrefix);
  auto conn = platform::ipc::Connect(ClientSkillSocketPath(data_dir), platform::ipc::SocketKind::kStream);
  if (!conn) return base::WrapErr(conn.error(), kDialPrefix);
  if (auto st = SetNonBlocking(conn->get()); !st) return base::WrapErr(st.error(), kDialPrefix);

  // The context's end wakes the waits through this descriptor; the callback
  // keeps it open for as long as it may still run.
  auto wake = std::make_shared<platform::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*wake) return base::WrapErr(base::ErrnoError("eventfd", errno), kDialPrefix);
  const std::uint64_t callback = ctx.OnDone([wake] { Signal(wake->get()); });
  // Removes the callback on every way out of Call, early error returns included. An id of 0 is
  // taken to mean there is nothing to remove.
  struct Unregister {
    const base::Context& ctx;
    std::uint64_t id;
    ~Unregister() {
      if (id != 0) ctx.RemoveCallback(id);
    }
  } unregister{ctx, callback};

  // The deadline can pass before the context reports its own end. Err is then still ok, and the
  // deadline error is given in its place.
  const StreamWait wait{wake->get(), ctx.Deadline(), [&ctx] {
                          auto st = ctx.Err();
                          return st ? base::ErrDeadlineExceeded() : st.error();
                        }};
  if (auto st = WriteAllToStream(conn->get(), EncodeDocument(req), wait); !st) {
    return base::WrapErr(st.error(), "write skill control request: {}");
  }
  auto text = ReadOneJSONValue(conn->get(), kMaxResponseBytes, wait);
  if (!text) return base::WrapErr(text.error(), "read skill control response: {}");
  auto resp = DecodeResponse(*text);
  if (!resp) return base::WrapErr(resp.error(), "read skill control response: {}");
  return resp;
}

}  // namespace brindell::skillcontrol
