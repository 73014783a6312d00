/*
 * Checks the order in which Application::Run starts services and sends the started event, without
 * a window or a real event loop. Recorder services write what happens to them into a log owned by
 * the test, and the backend's Run returns at once, so the log is complete when Application::Run
 * returns.
 */
#include "shell/application.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindell::shell {
namespace {

// A backend whose event loop ends at once: Run is the services' start-up,
// the started event and the shut-down.
class ImmediateBackend : public Backend {
 public:
  base::Result<std::shared_ptr<Window>> OpenWindow(const WindowOptions&) override { return base::Err("no window"); }
  base::Result<std::shared_ptr<Tray>> OpenTray(const TrayOptions&) override { return base::Err("no tray"); }
  std::vector<windowStateScreen> Screens() override { return {}; }
  base::Status Run() override { return base::Ok(); }
  void Quit() override {}
};

// Records its start-up, and attaches to the started event while starting.
class Recorder : public FrontendService {
 public:
  Recorder(std::string name, std::vector<std::string>* log, bool fail = false)
      : FrontendService(std::move(name)), log_(log), fail_(fail) {}
  base::Status OnStartup(const base::Context& ctx) override {
    // Logged before the failure is decided, so a refused start still leaves its line.
    log_->push_back(Name() + " started");
    if (fail_) return base::Err("refused");
    EventHub* hub = ApplicationEvents(ctx);
    if (hub == nullptr) return base::Err("no events in the start-up context");
    // The callback holds a plain this; the application's options share ownership of the service. A
    // payload other than null would add " with data" and break the expected log.
    hub->On(kApplicationStartedEvent, [this](const nlohmann::json& data) {
      log_->push_back(Name() + " heard the start" + (data.is_null() ? "" : " with data"));
    });
    return base::Ok();
  }

 private:
  std::vector<std::string>* log_;
  bool fail_;
};

base::Result<std::unique_ptr<Application>> NewApp(std::vector<std::shared_ptr<FrontendService>> services) {
  ApplicationOptions o;
  o.Name = "Brindell";
  o.Services = std::move(services);
  // Keeps Run from replacing the test process's SIGINT and SIGTERM handlers.
  o.DisableDefaultSignalHandler = true;
  o.Backend = [](Application&) -> base::Result<std::unique_ptr<Backend>> {
    return std::unique_ptr<Backend>(std::make_unique<ImmediateBackend>());
  };
  return Application::New(std::move(o));
}

TEST(ApplicationTest, TheStartedEventComesOnceAfterEveryServiceHasStarted) {
  std::vector<std::string> log;
  auto app = NewApp({std::make_shared<Recorder>("a", &log), std::make_shared<Recorder>("b", &log)});
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_TRUE((*app)->Run());
  EXPECT_EQ(log, (std::vector<std::string>{"a started", "b started", "a heard the start", "b heard the start"}));
  // A context that did not come from Run carries no event hub.
  EXPECT_EQ(ApplicationEvents(base::Context()), nullptr);
}

TEST(ApplicationTest, AFailedStartSendsNoStartedEvent) {
  std::vector<std::string> log;
  auto app = NewApp({std::make_shared<Recorder>("a", &log), std::make_shared<Recorder>("b", &log, true)});
  ASSERT_TRUE(app) << app.error().message();
  EXPECT_FALSE((*app)->Run());
  // "b" logs its attempt and fails; "a" had already subscribed, so the missing "heard" line shows
  // that the event was not sent.
  EXPECT_EQ(log, (std::vector<std::string>{"a started", "b started"}));
}

}  // namespace
}  // namespace brindell::shell
