// Shared set-up of the manager's tests: manifests written to a temporary
// manifest folder, model records over them, a log that keeps its records, a
// bus subscription that keeps its events, and a manager whose runtime kinds
// are fake runtimes (every other kind fails to build).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/models/models.h"
#include "base/file.h"
#include "base/text/json.h"
#include "event/event.h"
#include "logger/logger.h"
#include "manager/contract/options.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "testing/common/temp_dir.h"
#include "testing/runtime/fake_runtime.h"

namespace brindell::manager::testutil {

namespace fs = std::filesystem;

using TempDir = ::brindell::testkit::TempDir;

// A manifest served by engines on linux and windows amd64 for every vendor.
inline base::Json ManifestJSON(const std::string& name, std::vector<std::string> engines,
                               const std::string& type = "text-generation", std::vector<std::string> aliases = {}) {
  base::Json xpu = {{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", engines}};
  base::Json archs = base::Json::array();
  for (const char* os : {"linux", "windows"}) {
    archs.push_back({{"arch", "amd64"}, {"os", os}, {"xpus", {xpu}}, {"inference_engines", engines}});
  }
  return {{"name", name}, {"aliases", aliases}, {"version", "1"}, {"type", type}, {"architectures", archs}};
}

inline std::shared_ptr<const manifest::ModelManifest> Manifest(const base::Json& j) {
  auto m = manifest::ModelManifestFromJSON(j);
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return std::make_shared<const manifest::ModelManifest>(m ? *m : manifest::ModelManifest{});
}

// A catalogue record of engine over manifest j (its name is the manifest's).
inline runtime::ModelInfo Model(const base::Json& j, const std::string& engine, bool installed = true) {
  runtime::ModelInfo m = testkit::FakeModel(j["name"].get<std::string>(), engine, installed);
  m.Manifest = Manifest(j);
  m.Type = m.Manifest->type;
  m.InferenceEngines = m.Manifest->architectures.empty() ? std::vector<std::string>{engine}
                                                          : m.Manifest->architectures[0].inference_engines;
  return m;
}

// Keeps every record logged through it.
class LogCapture : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  int Count(logger::Level level, const std::string& message) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& r : records_) n += r.level == level && r.message == message;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

// A bus and one subscription that keeps what it received.
class EventLog {
 public:
  EventLog() : bus_(event::NewEventManager()), sub_(bus_->Subscribe(4096)) {}
  const std::shared_ptr<event::EventManager>& bus() const { return bus_; }
  // Every event of that type received so far, oldest first.
  std::vector<event::Event> Of(const std::string& type) {
    while (auto e = sub_.queue->TryReceive()) seen_.push_back(std::move(*e));
    std::vector<event::Event> out;
    for (const auto& e : seen_) {
      if (e.Type == type) out.push_back(e);
    }
    return out;
  }
  // The types of every event received so far, oldest first.
  std::vector<std::string> Types() {
    Of("");
    std::vector<std::string> out;
    for (const auto& e : seen_) out.push_back(e.Type);
    return out;
  }

 private:
  std::shared_ptr<event::EventManager> bus_;
  event::Subscription sub_;
  std::vector<event::Event> seen_;
};

struct Harness {
  TempDir dir;
  std::map<runtime::Name, std::shared_ptr<testkit::FakeRuntime>> fakes;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  EventLog events;
  // The agent model list the manager keeps in step, unless the options bring one.
  std::shared_ptr<agent::models::AgentModelList> agent_models = std::make_shared<agent::models::AgentModelList>();
  std::shared_ptr<InferenceManager> mgr;

  // Writes a manifest into the manager's manifest folder.
  void WriteManifest(const base::Json& j) {
    const fs::path models = dir.path() / "manifest" / "models";
    fs::create_directories(models);
    ASSERT_TRUE(base::WriteFileAtomic(models / (manifest::sanitizeManifestFileName(j["name"].get<std::string>()) + ".json"),
                                      j.dump(2)));
  }

  // A manager over fakes, with the bus attached; not started.
  void Build(std::vector<std::shared_ptr<testkit::FakeRuntime>> runtimes, ManagerOptions options = {},
             std::shared_ptr<SharedConfig> config = nullptr) {
    for (auto& rt : runtimes) fakes[rt->GetInfo().Type] = rt;
    auto made = fakes;
    options.create_runtime = [made](const runtime::Name& kind,
                                    const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      auto it = made.find(kind);
      if (it == made.end()) return base::Err("runtime builder not registered for {}", kind);
      return std::shared_ptr<runtime::Runtime>(it->second);
    };
    options.manifest_loader = manifest::NewManifestLoader({(dir.path() / "manifest").string()});
    if (!options.detect_vendor) options.detect_vendor = [] { return std::string("cpu"); };
    if (!options.agent_models) options.agent_models = agent_models;
    if (!options.system_specs) options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    mgr = NewInferenceManager(std::move(config), std::make_shared<logger::Logger>(logs), std::move(options));
    mgr->SetEventManager(events.bus());
  }

  // Build, then registration and warm-up as Start does them, without the health watch.
  void Register(std::vector<std::shared_ptr<testkit::FakeRuntime>> runtimes, ManagerOptions options = {}) {
    Build(std::move(runtimes), std::move(options));
    ASSERT_TRUE(mgr->registerDefaultRuntimes());
  }
};

inline std::shared_ptr<testkit::FakeRuntime> Fake(const std::string& type) {
  return std::make_shared<testkit::FakeRuntime>(type);
}

}  // namespace brindell::manager::testutil
