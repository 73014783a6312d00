#include "shell/single_instance.h"

#include "base/file.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "logger/logger.h"
#include "platform/ipc.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace brindell::shell {

namespace {

constexpr std::size_t kMaxMessage = 1u << 20;

// How long a later launch waits for the running instance to name its data
// folder; its listener answers at once unless the machine is very busy, and
// the hand-over has happened by then either way.
constexpr auto kAnswerWait = std::chrono::seconds(5);

// Sends message to the running instance and returns the connection, on which
// the instance answers.
base::Result<platform::UniqueFd> SendToFirst(const std::filesystem::path& path, const std::string& message) {
  // The first instance takes the lock a moment before it listens.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    auto fd = platform::ipc::Connect(path);
    if (fd) {
      if (::send(fd->get(), message.data(), message.size(), MSG_NOSIGNAL) < 0) {
        return base::Err(base::ErrnoError("send to the running instance", errno));
      }
      return std::move(*fd);
    }
    if (std::chrono::steady_clock::now() >= deadline) return tl::unexpected(fd.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The data folder the running instance names in its answer on conn; empty
// when it names none, answers garbage or nothing within kAnswerWait.
std::filesystem::path RunningDataDir(int conn) {
  pollfd in{conn, POLLIN, 0};
  const int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerWait).count());
  if (::poll(&in, 1, wait_ms) <= 0) return {};
  std::string buf(64 * 1024, '\0');
  ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
  if (n <= 0) return {};
  auto answer = base::ParseJSON(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  if (!answer || !answer->is_object()) return {};
  return base::GetString(*answer, "dataDir").value_or("");
}

}  // namespace

base::Result<std::filesystem::path> SingleInstanceSocketPath(const std::string& unique_id) {
  auto lock_path = platform::NamedLockPath(unique_id);
  if (!lock_path) return tl::unexpected(lock_path.error());
  auto p = *lock_path;
  p.replace_extension(".sock");
  return p;
}

base::Result<std::unique_ptr<SingleInstance>> SingleInstance::Acquire(SingleInstanceOptions options,
                                                                        std::vector<std::string> args) {
  auto socket_path = SingleInstanceSocketPath(options.UniqueID);
  if (!socket_path) return tl::unexpected(socket_path.error());
  auto lock = platform::TryAcquireNamedLock(options.UniqueID);
  if (!lock) {
    if (!base::Is(lock.error(), platform::kLockHeldCode)) return tl::unexpected(lock.error());
    std::error_code ec;
    nlohmann::json msg{{"args", args},
                       {"workingDir", std::filesystem::current_path(ec).string()},
                       {"additionalData", options.AdditionalData}};
    auto conn = SendToFirst(*socket_path, msg.dump());
    if (!conn) return base::WrapErr(conn.error(), "signal the running instance: {}");
    if (options.OnHandedOver) options.OnHandedOver(RunningDataDir(conn->get()));
    return base::Err(base::Error("another instance is running", std::string(kSecondInstanceCode))
                         .WithDetail(std::make_shared<base::ExitStatus>(options.ExitCode)));
  }

  std::unique_ptr<platform::NamedLock> data_lock;
  if (!options.DataDir.empty()) {
    auto held = platform::TryLockFile(options.DataDir / kInstanceLockFile);
    if (!held) {
      if (!base::Is(held.error(), platform::kLockHeldCode)) {
        return base::WrapErr(held.error(), "lock the data folder: {}");
      }
      // Its window is in another session: there is nothing to bring forward.
      return base::Err("another instance is running on the data folder {} (in another login session); close it first",
                       options.DataDir.string());
    }
    data_lock = std::move(*held);
  }

  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->options_ = std::move(options);
  self->lock_ = std::move(*lock);
  self->data_lock_ = std::move(data_lock);
  self->socket_path_ = *socket_path;
  // Holding the lock makes any socket file left here a dead instance's.
  auto listener = platform::ipc::ListenPrivate(self->socket_path_);
  if (!listener) return tl::unexpected(listener.error());
  self->listener_ = std::move(*listener);
  self->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!self->wake_) return base::Err(base::ErrnoError("eventfd", errno));
  SingleInstance* raw = self.get();
  self->thread_ = std::jthread([raw](std::stop_token stop) { raw->Listen(stop); });
  return self;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    thread_.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof(one));
    thread_.join();
  }
  if (!socket_path_.empty() && listener_) ::unlink(socket_path_.c_str());
}

void SingleInstance::Listen(std::stop_token stop) {
  std::string buf(kMaxMessage, '\0');
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    platform::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    uid_t peer = 0;
    if (!platform::ipc::PeerIsThisUser(conn.get(), &peer)) {
      logger::Warnf("single instance: refused a launch message from uid {}", peer);
      continue;
    }
    // A launch that connects and says nothing must not hold the listener.
    pollfd in{conn.get(), POLLIN, 0};
    if (::poll(&in, 1, 2000) <= 0) continue;
    ssize_t n = ::recv(conn.get(), buf.data(), buf.size(), 0);
    if (n <= 0) continue;
    auto msg = base::ParseJSON(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!msg || !msg->is_object()) continue;
    // The later launch tells its user which data folder is in use: its own may be another.
    const std::string answer = nlohmann::json{{"dataDir", options_.DataDir.string()}}.dump();
    (void)::send(conn.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    SecondInstanceData data;
    if (auto it = msg->find("args"); it != msg->end() && it->is_array()) {
      for (const auto& a : *it) {
        if (a.is_string()) data.Args.push_back(a.get<std::string>());
      }
    }
    data.WorkingDir = base::GetString(*msg, "workingDir").value_or("");
    if (auto it = msg->find("additionalData"); it != msg->end()) data.AdditionalData = *it;
    if (options_.OnSecondInstanceLaunch) options_.OnSecondInstanceLaunch(data);
  }
}

}  // namespace brindell::shell
