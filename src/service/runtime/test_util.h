// Shared set-up of the runtime service's tests: a temporary data folder with
// a saved "config.yaml", an inference manager over fake runtimes that holds
// that configuration, a bus whose events are kept, and the service itself.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/loader.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/manager.h"
#include "manifest/loader.h"
#include "service/runtime/runtime_service.h"
#include "testing/common/temp_dir.h"
#include "testing/runtime/fake_runtime.h"

namespace brindell::service::runtimesvc::testutil {

namespace fs = std::filesystem;

using TempDir = ::brindell::testkit::TempDir;

// Keeps every record logged through it.
class LogCapture : public logger::Handler {
 public:
  // Accepts each level, so a test can also count records that a real handler might filter out.
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // Returns a copy taken under the lock, so a test can walk it while other threads go on logging.
  std::vector<logger::Record> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Counts exact matches of the whole message, not substrings. It must not hold mu_ itself:
  // Records() locks it, and std::mutex cannot be locked twice by one thread.
  int Count(const std::string& message) {
    int n = 0;
    for (const auto& r : Records()) n += r.message == message;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

// A bus and one subscription that keeps what it received.
class EventLog {
 public:
  // bus_ is declared before sub_, so it already exists when the subscription is made from it.
  EventLog() : bus_(event::NewEventManager()), sub_(bus_->Subscribe(4096)) {}
  const std::shared_ptr<event::EventManager>& bus() const { return bus_; }
  // Moves what is waiting in the queue into seen_ and returns the whole history, so a second call
  // still includes the events of the first. seen_ has no lock, so call this and Of() from one
  // thread.
  std::vector<event::Event> All() {
    while (auto e = sub_.queue->TryReceive()) seen_.push_back(std::move(*e));
    return seen_;
  }
  // Filters the full history by exact type and keeps the order of arrival.
  std::vector<event::Event> Of(const std::string& type) {
    std::vector<event::Event> out;
    for (const auto& e : All()) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }

 private:
  std::shared_ptr<event::EventManager> bus_;
  event::Subscription sub_;
  std::vector<event::Event> seen_;
};

// The configuration of a fresh data folder: every folder under root.
inline config::Config BaseConfig(const fs::path& root) {
  config::Config c;
  c.General.DataDir = (root / "data").string();
  c.General.CacheDir = (root / "cache").string();
  c.Download = config::DefaultDownloadSettings();
  c.Storage.ModelsDir = (root / "data" / "models").string();
  c.Storage.RuntimesDir = (root / "data" / "runtimes").string();
  c.Storage.AppsDir = (root / "data" / "apps").string();
  c.Storage.TempDir = (root / "data" / "tmp").string();
  c.API = config::DefaultAPISettings();
  c.Log = config::DefaultLogConfig();
  c.Log.Dir = (root / "cache" / "logs").string();
  c.Work = config::defaultWorkConfig();
  return c;
}

// Call Build() before anything else that needs loader, mgr or svc, which are null until then. dir
// is declared first and so destroyed last, after the objects that were given paths inside it.
struct Harness {
  TempDir dir;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::shared_ptr<logger::Logger> log = std::make_shared<logger::Logger>(logs);
  EventLog events;
  std::shared_ptr<config::ConfigLoader> loader;
  std::shared_ptr<manager::InferenceManager> mgr;
  // Atomic because the service may call back from a background task while the test reads the
  // count.
  std::atomic<int> api_restarts{0};
  std::mutex downloads_mu;  // guards downloads
  std::vector<config::DownloadSettings> downloads;
  // Last: its background tasks use the members above until it is gone.
  std::shared_ptr<RuntimeService> svc;

  // Lies in the folder that BaseConfig sets as General.DataDir.
  fs::path ConfigPath() const { return dir.path() / "data" / "config.yaml"; }

  // Saves BaseConfig (after edit) as the file and the manager's live configuration.
  void Build(const std::function<void(config::Config&)>& edit = {}, manager::ManagerOptions options = {},
             RuntimeServiceOptions svc_options = {}) {
    config::Config c = BaseConfig(dir.path());
    if (edit) edit(c);
    loader = config::NewConfigLoader(ConfigPath().string());
    // A failed ASSERT leaves only Build(), not the calling test, and svc then stays null.
    ASSERT_TRUE(loader->Save(c));
    // The manager gets the configuration as read back from the file, so both start from the same
    // values, including whatever saving and loading do to them.
    auto loaded = loader->Load();
    ASSERT_TRUE(loaded) << loaded.error().message();
    // Replaces even a create_runtime given by the caller and fails for each kind, so the manager
    // cannot build a real runtime through it; tests register fakes with AddRuntime().
    options.create_runtime = [](const brindell::runtime::Name& kind,
                                const std::string&) -> base::Result<std::shared_ptr<brindell::runtime::Runtime>> {
      return base::Err("no builder for {}", kind);
    };
    // The manifest folder starts out empty, so no manifest from the machine running the tests is
    // picked up here.
    fs::create_directories(dir.path() / "manifest");
    options.manifest_loader = manifest::NewManifestLoader({(dir.path() / "manifest").string()});
    // The vendor and the specs are filled in only where the caller left them unset, which keeps
    // results independent of the host's hardware.
    if (!options.detect_vendor) options.detect_vendor = [] { return std::string("cpu"); };
    if (!options.system_specs) options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    mgr = manager::NewInferenceManager(manager::NewSharedConfig(*loaded), log, std::move(options));
    // The manager and the service publish on the same bus, so EventLog sees the events of both in
    // one sequence.
    mgr->SetEventManager(events.bus());
    if (!svc_options.probe_display_adapters) {
      svc_options.probe_display_adapters = [](const base::Context&) {
        return base::Result<std::vector<utils::gpu::DisplayAdapter>>(std::vector<utils::gpu::DisplayAdapter>{});
      };
    }
    // The callbacks capture this, so the harness has to stay in place and outlive the service.
    svc = std::make_shared<RuntimeService>(
        mgr, loader, events.bus(), log, [this] { ++api_restarts; },
        [this](const config::DownloadSettings& d) {
          std::lock_guard lock(downloads_mu);
          downloads.push_back(d);
        },
        std::move(svc_options));
  }

  // Returns the object that was registered, so a test can go on steering the fake after the
  // manager knows it.
  std::shared_ptr<testkit::FakeRuntime> AddRuntime(const std::string& type) {
    auto rt = std::make_shared<testkit::FakeRuntime>(type);
    mgr->RegisterRuntime(rt);
    return rt;
  }

  // The file as the loader reads it now.
  config::Config FileConfig() {
    // A file that cannot be loaded marks the test as failed and gives a default Config, so the
    // caller's next comparison does not dereference an error.
    auto c = loader->Load();
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : config::Config{};
  }

  std::vector<config::DownloadSettings> Downloads() {
    std::lock_guard lock(downloads_mu);
    return downloads;
  }
};

}  // namespace brindell::service::runtimesvc::testutil
