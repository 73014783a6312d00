// Helpers shared by the command manager's tests.
#pragma once

#include "base/file.h"
#include "base/text/time.h"
#include "platform/process/process.h"
#include "service/work/octool/exec/manager.h"
#include "testing/common/wait.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindell::service::work::octool::testutil {

// Answers every connection with reply, as the API, the panel bridge or the
// skill socket would answer with something worth having; the attack tests
// count what reached it.
class MarkerListener {
 public:
  // A TCP listener on 127.0.0.1 with port 0, or a unix socket at unix_path.
  explicit MarkerListener(const std::string& unix_path = "",
                          std::string reply = "HTTP/1.0 200 OK\r\n\r\nMARKER-listener\n")
      : reply_(std::move(reply)) {
    if (unix_path.empty()) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    } else {
      fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", unix_path.c_str());
      bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    listen(fd_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++accepted_;
        ssize_t unused = write(c, reply_.data(), reply_.size());
        (void)unused;
        close(c);
      }
    });
  }
  ~MarkerListener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Runs this test binary again as the unprivileged account 65534 with
// gtest_filter, dropped to it by setpriv before anything starts; the
// caller skips unless it is root and setpriv is there (see CanRunAsNobody).
inline base::Result<platform::CommandResult> RunThisTestAsNobody(const std::string& gtest_filter) {
  platform::CommandOptions options;
  options.timeout = std::chrono::minutes(5);
  options.combine_output = true;
  options.dir = "/";
  return platform::RunCommand(base::Context(), "/usr/bin/setpriv",
                              {"--reuid", "65534", "--regid", "65534", "--clear-groups", "--",
                               std::filesystem::read_symlink("/proc/self/exe").string(),
                               "--gtest_filter=" + gtest_filter},
                              options);
}

// Why this test cannot drop to uid 65534 here, or "" when it can.
inline std::string WhyNotAsNobody() {
  if (getuid() != 0) return "only root can drop to uid 65534 here";
  if (access("/usr/bin/setpriv", X_OK) != 0) return "setpriv is not installed";
  return "";
}

// Writes text to path, making its folders first.
inline void PutFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The text of path, or "" when it cannot be read.
inline std::string FileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A wall clock that moves only when the test says so.
class ManualClock {
 public:
  ManualClock() : now_ns_(base::Time::Now().UnixNano()) {}
  std::function<base::Time()> Fn() {
    return [this] { return base::Time::FromUnixNano(now_ns_.load()); };
  }
  void Advance(std::chrono::nanoseconds d) { now_ns_ += d.count(); }

 private:
  std::atomic<std::int64_t> now_ns_;
};

// Exec params for a command run in the foreground.
inline execParams Foreground(std::string command) {
  execParams p;
  p.Command = std::move(command);
  p.YieldMs = 0;
  return p;
}

// Exec params for a command sent to the background at once.
inline execParams Background(std::string command) {
  execParams p;
  p.Command = std::move(command);
  p.Background = true;
  return p;
}

// Polls the session until it has exited, collecting every polled line.
inline pollResult PollUntilExited(Manager& m, const std::string& id) {
  pollResult all;
  bool first = true;
  testkit::Eventually(
      [&] {
        auto r = m.poll(id, std::nullopt);
        if (!r) return true;
        if (first) all.Offset = r->Offset;
        first = false;
        if (!r->Output.empty()) all.Output += (all.Output.empty() ? "" : "\n") + r->Output;
        all.NextOffset = r->NextOffset;
        all.Status = r->Status;
        all.ExitCode = r->ExitCode;
        return r->Status == "exited";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  return all;
}

// How many processes of this machine have arg as one of their arguments;
// pids printed inside a PID namespace mean nothing out here.
inline int CountProcessesWithArg(const std::string& arg) {
  int count = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    // A process that exits while its line is read fails the read (ESRCH);
    // it counts as gone.
    const std::string cmdline = base::ReadFile(std::string("/proc/") + e->d_name + "/cmdline").value_or("");
    std::size_t at = 0;
    while (at < cmdline.size()) {
      std::size_t end = cmdline.find('\0', at);
      if (end == std::string::npos) end = cmdline.size();
      if (cmdline.compare(at, end - at, arg) == 0) {
        ++count;
        break;
      }
      at = end + 1;
    }
  }
  closedir(proc);
  return count;
}

}  // namespace brindell::service::work::octool::testutil
