// The feedback service's tests: the fake engine as the group robot, with
// the requests it received, and a logger that keeps every record.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "logger/logger.h"
#include "net/client.h"
#include "platform/process.h"
#include "testing/port.h"
#include "testing/wait.h"

namespace brindell::service::feedback::testutil {

namespace fs = std::filesystem;

// A robot key of the usual form; the tests check it never leaks.
inline constexpr const char* kRobotKey = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

class LogCapture : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  std::vector<logger::Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

// One request the robot received.
struct RobotRequest {
  std::string path;
  std::string query;
  std::string content_type;
  std::string body;
};

// The fake engine with the group-robot script, which edit may change first.
class RobotServer {
 public:
  RobotServer(const fs::path& dir, const std::function<void(base::Json&)>& edit) {
    const fs::path exe = dir / "group-robot";
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe);
    base::Json script = base::Json::parse(std::ifstream(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "group_robot.json"));
    if (edit) edit(script);
    record_ = dir / "robot.jsonl";
    script["record"] = record_.string();
    std::ofstream(exe.string() + ".fake-engine.json") << script.dump();
    port_ = testkit::FreeLoopbackPort();
    platform::StartOptions o;
    o.executable = exe;
    o.args = {"--port", std::to_string(port_)};
    auto p = platform::StartProcess(std::move(o));
    if (p) proc_ = *p;
    up_ = proc_ && testkit::Eventually([&] {
      net::Client c;
      return static_cast<bool>(c.Get(base::Context(), URL() + "/ready"));
    });
  }
  bool up() const { return up_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string WebhookURL() const { return URL() + "/cgi-bin/webhook/send?key=" + kRobotKey; }

  std::vector<RobotRequest> Requests() const {
    std::vector<RobotRequest> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      auto j = base::Json::parse(line, nullptr, false);
      if (j.is_discarded() || j.value("event", "") != "request" || j.value("method", "") != "POST") continue;
      out.push_back({j.value("path", ""), j.value("query", ""), j["headers"].value("content-type", ""),
                     j.value("body", "")});
    }
    return out;
  }

 private:
  int port_ = 0;
  fs::path record_;
  std::shared_ptr<platform::Process> proc_;
  bool up_ = false;
};

}  // namespace brindell::service::feedback::testutil
