// The supervisor's tests: the fake engine installed under the name
// "token-router" as the router, on a free loopback port, and a logger that
// keeps every record.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"
#include "service/tokenrouter/service.h"
#include "testing/common/port.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/fake_engine.h"

namespace brindell::service::tokenrouter::testutil {

namespace fs = std::filesystem;

// Keeps every record logged through it.
class LogCapture : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // The text of attribute key of every record with this message, in order.
  std::vector<std::string> Values(const std::string& message, const std::string& key) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
      if (r.message != message) continue;
      for (const auto& a : r.attrs) {
        if (a.key == key) {
          if (auto* s = std::get_if<std::string>(&a.value)) out.push_back(*s);
        }
      }
    }
    return out;
  }
  // Whether any record's message or attribute text holds text.
  bool Mentions(const std::string& text) {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message.find(text) != std::string::npos) return true;
      for (const auto& a : r.attrs) {
        auto* s = std::get_if<std::string>(&a.value);
        if (s && s->find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

// The router's script: its lock file while it runs, healthy, and gone on a
// shutdown request.
inline nlohmann::json RouterScript() {
  return {{"lock", {{"dir_arg", "--home"}, {"name", kGatewayPidFile}}},
          {"routes",
           {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
            {{"method", "POST"},
             {"path", "/v1/admin/shutdown"},
             {"replies", {{{"crash", {{"code", 0}}}}}}}}}};
}

// The router's script with its stateful admin setup, starting from initial.
inline nlohmann::json SetupRouterScript(nlohmann::json initial = nlohmann::json::object()) {
  nlohmann::json script = RouterScript();
  script["setup"] = {{"home_arg", "--home"}, {"initial", std::move(initial)}};
  return script;
}

// A data folder, the fake router named by the override variable, and a
// service on a free port with the given timings.
class RouterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SetManifestForTesting(std::vector<ReleaseEntry>{});  // nothing to install: no network
    router_ = testkit::InstallFakeEngine(tmp_.path() / "engines", "token-router", kExecutableName);
    router_.Script(RouterScript());
    env_ = std::make_unique<testkit::ScopedEnv>(kOverrideEnv, router_.exe.string());
    port_ = testkit::FreeLoopbackPort();
  }
  void TearDown() override {
    if (svc_) (void)svc_->Stop(base::Context());
    SetManifestForTesting(std::nullopt);
  }
  Service& MakeService(Timings t) {
    svc_ = NewService((tmp_.path() / "data").string(), "", std::make_shared<logger::Logger>(logs_), port_, t);
    return *svc_;
  }
  static Timings Quick() {
    Timings t;
    t.tick = std::chrono::milliseconds(100);
    t.backoff_start = std::chrono::milliseconds(100);
    t.backoff_max = std::chrono::milliseconds(400);
    t.ready_deadline = std::chrono::seconds(15);
    t.ready_poll = std::chrono::milliseconds(50);
    t.reclaim_wait = std::chrono::seconds(5);
    t.stop_wait = std::chrono::seconds(5);
    return t;
  }
  std::string State() { return svc_->GetStatus(base::Context())->State; }

  testkit::TempDir tmp_;
  testkit::FakeEngineInstall router_;
  std::unique_ptr<testkit::ScopedEnv> env_;
  int port_ = 0;
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::shared_ptr<Service> svc_;
};

}  // namespace brindell::service::tokenrouter::testutil
