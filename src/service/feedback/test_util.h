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

#include "base/text/json.h"
#include "logger/logger.h"
#include "testing/fake_engine.h"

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
  RobotServer(const fs::path& dir, const std::function<void(base::Json&)>& edit) : service_(dir, "group-robot") {
    base::Json script = base::Json::parse(std::ifstream(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "group_robot.json"));
    if (edit) edit(script);
    up_ = service_.Start(std::move(script));
  }
  bool up() const { return up_; }
  std::string URL() const { return service_.URL(); }
  std::string WebhookURL() const { return URL() + "/cgi-bin/webhook/send?key=" + kRobotKey; }

  std::vector<RobotRequest> Requests() const {
    std::vector<RobotRequest> out;
    for (const auto& j : service_.Requests("POST")) {
      out.push_back({j.value("path", ""), j.value("query", ""), j["headers"].value("content-type", ""),
                     j.value("body", "")});
    }
    return out;
  }

 private:
  testkit::FakeWebService service_;
  bool up_ = false;
};

}  // namespace brindell::service::feedback::testutil
