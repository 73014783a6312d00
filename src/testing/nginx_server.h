// A real nginx for the tests that download (the downloader's, the engine
// packages'): started as the current user on a free loopback port from a
// generated configuration under a temporary prefix (pid, logs and temp
// folders inside it), serving files from www/ with ranges and ETags, and
// stopped again by the destructor.
#pragma once

#include "base/file.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace brindell::testkit {

class NginxServer {
 public:
  // The nginx binary, or "" when it is not installed.
  static std::string Binary() {
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"}) {
      if (::access(p, X_OK) == 0) return p;
    }
    return "";
  }

  // rate_limit: bytes per second of each /slow/ request. Loopback socket
  // buffers take the first megabyte or so at once, so slow ranges must be larger.
  explicit NginxServer(std::filesystem::path prefix, std::string rate_limit = "512k")
      : prefix_(std::move(prefix)), rate_(std::move(rate_limit)) {
    std::filesystem::remove_all(prefix_);
    for (const char* d : {"www/slow", "logs", "temp"}) std::filesystem::create_directories(prefix_ / d);
  }
  ~NginxServer() { Stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  // Starts nginx; false (with why()) when it does not come up.
  bool Start() {
    for (int tries = 0; tries < 5; ++tries) {
      port_ = testkit::FreeLoopbackPort();
      WriteConfig();
      std::string bin = Binary();
      std::string p = prefix_.string() + "/";
      std::string conf = (prefix_ / "nginx.conf").string();
      std::vector<char*> argv = {bin.data(), const_cast<char*>("-p"), p.data(), const_cast<char*>("-c"), conf.data(),
                                 nullptr};
      if (::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        why_ = "cannot start " + bin;
        return false;
      }
      bool exited = false;
      bool up = testkit::Eventually(
          [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
              pid_ = -1;
              return exited = true;
            }
            return Accepts();
          },
          std::chrono::seconds(10), std::chrono::milliseconds(50));
      if (up && !exited) return true;
      Stop();
      why_ = "nginx did not start: " + ErrorLog();
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // Lifts the /slow/ rate limit for requests from now on (or puts it back).
  void SetUnlimited(bool on) const {
    if (on) {
      std::ofstream(prefix_ / "www" / "unlimited") << "1";
    } else {
      std::filesystem::remove(prefix_ / "www" / "unlimited");
    }
  }

  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::filesystem::path Root() const { return prefix_ / "www"; }
  std::filesystem::path AccessLog() const { return prefix_ / "logs" / "access.log"; }
  // Access-log lines: "<method> <uri> "<Range>" "<If-Range>" <status> <bytes>".
  std::vector<std::string> AccessLines(std::size_t from_byte = 0) const {
    std::ifstream in(AccessLog());
    in.seekg(static_cast<std::streamoff>(from_byte));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // nginx writes a line after the answer has gone out: waits until at least
  // min_lines are there (at most 10 s), then a moment for stragglers.
  std::vector<std::string> WaitAccessLines(std::size_t min_lines, std::size_t from_byte = 0) const {
    (void)testkit::Eventually([&] { return AccessLines(from_byte).size() >= min_lines; }, std::chrono::seconds(10),
                              std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return AccessLines(from_byte);
  }
  std::size_t AccessLogSize() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(AccessLog(), ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  const std::string& why() const { return why_; }

 private:

  bool Accepts() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  std::string ErrorLog() const {
    auto s = base::ReadFile(prefix_ / "logs" / "error.log");
    return s ? *s : std::string();
  }

  void WriteConfig() const {
    const std::string p = prefix_.string();
    std::ostringstream c;
    // As root, nginx would hand its workers to "nobody"; keep them as us.
    if (::geteuid() == 0) {
      if (passwd* pw = ::getpwuid(::geteuid())) c << "user " << pw->pw_name << ";\n";
    }
    c << "daemon off;\nworker_processes 2;\npid " << p << "/nginx.pid;\nerror_log " << p << "/logs/error.log warn;\n"
      << "events { worker_connections 256; }\n"
      << "http {\n"
      << "  log_format ranges '$request_method $uri \"$http_range\" \"$http_if_range\" $status $body_bytes_sent';\n"
      << "  access_log " << p << "/logs/access.log ranges;\n"
      << "  client_body_temp_path " << p << "/temp/body;\n  proxy_temp_path " << p << "/temp/proxy;\n"
      << "  fastcgi_temp_path " << p << "/temp/fastcgi;\n  uwsgi_temp_path " << p << "/temp/uwsgi;\n"
      << "  scgi_temp_path " << p << "/temp/scgi;\n"
      << "  sendfile on;\n  keepalive_requests 10000;\n"
      << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << p << "/www;\n"
      << "    location /slow/ {\n      set $rate " << rate_ << ";\n"
      << "      if (-f " << p << "/www/unlimited) { set $rate 0; }\n      limit_rate $rate;\n    }\n  }\n}\n";
    std::ofstream(prefix_ / "nginx.conf") << c.str();
  }

  std::filesystem::path prefix_;
  std::string rate_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::string why_;
};

}  // namespace brindell::testkit
