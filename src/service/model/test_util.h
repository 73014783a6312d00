// Set-up of the model service tests. For the catalogue, image-file and
// recommendation tests (catalogtest): an inference manager whose runtimes are
// fakes listing the records a test gives them, a manifest folder for
// imported-model manifests, a log that keeps its records, a file browser that
// records what it was asked to open, and the service over all of it. For the
// start tests (testutil): a real inference manager over fake runtimes
// (llama.cpp with variants and a scripted hardware suggestion, plus plain
// fakes for the other kinds), an in-memory launch-settings store, and a
// service over both.
#pragma once

#include "base/file.h"
#include "base/text/json.h"
#include "logger/logger.h"
#include "manager/contract/options.h"
#include "manager/launch.h"
#include "manager/lookup.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/records.h"
#include "platform/fs/file_browser.h"
#include "runtime/contract/runtime.h"
#include "runtime/server/option_bounds.h"
#include "service/model/model_service.h"
#include "testing/runtime/fake_runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::model::catalogtest {

namespace fs = std::filesystem;

// A manifest for linux and windows amd64 whose one hardware entry is given.
inline base::Json ManifestJSON(const std::string& name, const std::string& type, std::vector<std::string> engines,
                               base::Json xpu = nullptr) {
  if (xpu.is_null()) xpu = {{"vendor", "all"}, {"type", "cpu"}};
  xpu["inference_engines"] = engines;
  base::Json archs = base::Json::array();
  for (const char* os : {"linux", "windows"}) {
    archs.push_back({{"arch", "amd64"}, {"os", os}, {"xpus", {xpu}}, {"inference_engines", engines}});
  }
  return {{"name", name}, {"version", "1"}, {"type", type}, {"architectures", archs}};
}

// The catalogue record of a manifest as a runtime lists it.
inline runtime::ModelInfo Record(const base::Json& manifest_json, bool installed = true) {
  auto decoded = manifest::ModelManifestFromJSON(manifest_json);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
  auto mf = std::make_shared<const manifest::ModelManifest>(decoded ? *decoded : manifest::ModelManifest{});
  const std::string engine = mf->architectures.empty() || mf->architectures[0].inference_engines.empty()
                                 ? std::string("llama.cpp")
                                 : mf->architectures[0].inference_engines[0];
  runtime::ModelInfo m = testkit::FakeModel(mf->name, engine, installed);
  m.Manifest = mf;
  m.Type = mf->type;
  m.InferenceEngines = mf->architectures.empty() ? std::vector<std::string>{}
                                                  : mf->architectures[0].inference_engines;
  m.Capabilities = mf->capabilities;
  m.Scenarios = mf->scenarios;
  m.Tags = mf->tags;
  m.ParameterCount = mf->parameter_count;
  m.SelectionScope = mf->selection_scope;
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
  std::vector<logger::Record> Named(const std::string& message) {
    std::lock_guard lock(mu_);
    std::vector<logger::Record> out;
    for (const auto& r : records_) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

// The attribute keys of a record, in order.
inline std::vector<std::string> AttrKeys(const logger::Record& r) {
  std::vector<std::string> out;
  for (const auto& a : r.attrs) out.push_back(a.key);
  return out;
}
inline std::string AttrText(const logger::Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) {
      if (const auto* s = std::get_if<std::string>(&a.value)) return *s;
    }
  }
  return "<absent>";
}

struct Harness {
  Harness() {
    static std::atomic<int> n{0};
    root = fs::temp_directory_path() / ("brindell-modelcat-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(root);
    fs::create_directories(root / "manifest" / "models");
  }
  ~Harness() {
    service.reset();
    mgr.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Registers the fakes in a manager and builds the service over it.
  void Build(std::vector<std::shared_ptr<testkit::FakeRuntime>> runtimes, std::string vendor = "cpu") {
    std::map<runtime::Name, std::shared_ptr<testkit::FakeRuntime>> made;
    for (auto& rt : runtimes) made[rt->GetInfo().Type] = rt;
    manager::ManagerOptions options;
    options.create_runtime = [made](const runtime::Name& kind,
                                    const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      auto it = made.find(kind);
      if (it == made.end()) return base::Err("runtime builder not registered for {}", kind);
      return std::shared_ptr<runtime::Runtime>(it->second);
    };
    options.manifest_loader = manifest::NewManifestLoader({(root / "manifest").string()});
    options.detect_vendor = [vendor] { return vendor; };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    mgr = manager::NewInferenceManager(nullptr, std::make_shared<logger::Logger>(logs), std::move(options));
    ASSERT_TRUE(mgr->registerDefaultRuntimes());
    service = std::make_shared<ModelService>(mgr, nullptr, nullptr, std::make_shared<logger::Logger>(logs));
    service->SetFileBrowser(platform::FileBrowser([this](const platform::DesktopOpenCall& c) {
      std::lock_guard lock(opened_mu);
      opened.push_back(c);
      return base::Ok();
    }));
  }

  // Writes the manifest of a model imported in place into the manifest folder.
  void WriteImportedManifest(const std::string& name) {
    base::Json j = ManifestJSON(name, "text-generation", {"llama.cpp"});
    j["parameters"] = {{"origin", "imported"}};
    ASSERT_TRUE(base::WriteFileAtomic(root / "manifest" / "models" / (name + ".json"), j.dump(2)));
    mgr->Lookup().InvalidateModelManifests();
  }

  std::vector<platform::DesktopOpenCall> Opened() {
    std::lock_guard lock(opened_mu);
    return opened;
  }

  fs::path root;
  std::shared_ptr<LogCapture> logs = std::make_shared<LogCapture>();
  std::shared_ptr<manager::InferenceManager> mgr;
  std::shared_ptr<ModelService> service;
  std::mutex opened_mu;  // guards opened
  std::vector<platform::DesktopOpenCall> opened;
};

// The failure's message, or "<no error>" when r succeeded.
template <typename R>
std::string ErrorText(const R& r) {
  return r ? std::string("<no error>") : r.error().message();
}

inline std::shared_ptr<testkit::FakeRuntime> Fake(const std::string& type) {
  return std::make_shared<testkit::FakeRuntime>(type);
}

inline base::Context Cancelled() {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  return ctx;
}

}  // namespace brindell::service::model::catalogtest

namespace brindell::service::model::testutil {

namespace fs = std::filesystem;
using base::Json;

// A llama.cpp stand-in whose hardware suggestion the test sets; it keeps
// every request it answered. Like the real kind it refuses start options
// out of range: threads above kThreads.
class AdvisingLlamaRuntime : public testkit::FakeVariantRuntime,
                             public runtime::ChatHardwareAdvisor,
                             public runtime::StartOptionsChecker {
 public:
  static constexpr int kThreads = 15;
  AdvisingLlamaRuntime() : FakeVariantRuntime("llama.cpp") {}
  base::Status CheckStartOptions(const runtime::ModelInfo&, const Json& options) override {
    const runtime::OptionBound bounds[] = {{"threads", 1, kThreads}};
    return runtime::CheckOptionBounds(options, bounds);
  }
  struct Ask {
    std::string model, variant, main_gguf, mmproj, k, v;
    int context_size = 0;
    Json options;
  };
  void SetSuggestion(base::Result<Json> s) {
    std::lock_guard lock(mu_);
    suggestion_ = std::move(s);
  }
  std::vector<Ask> Asks() {
    std::lock_guard lock(mu_);
    return asks_;
  }
  base::Result<Json> SuggestHardwareAdaptedChatOptions(const base::Context&, const runtime::ModelInfo& model,
                                                       const std::string& variant, int context_size,
                                                       const std::string& main_gguf, const std::string& mmproj,
                                                       const std::string& k, const std::string& v,
                                                       Json* options) override {
    std::lock_guard lock(mu_);
    asks_.push_back({model.Name, variant, main_gguf, mmproj, k, v, context_size, options ? *options : Json()});
    return suggestion_;
  }

 private:
  std::mutex mu_;
  base::Result<Json> suggestion_ = Json();
  std::vector<Ask> asks_;
};

// Saved launch settings in memory; a set error fails every read.
class MemoryLaunchConfigStore : public manager::modelrecord::LaunchConfigStore {
 public:
  void Put(manager::modelrecord::LaunchConfig c) {
    std::lock_guard lock(mu_);
    configs_[c.ModelName] = std::move(c);
  }
  void FailReads(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    fail_ = std::move(e);
  }
  int Reads() const { return reads_; }
  base::Result<std::optional<manager::modelrecord::LaunchConfig>> GetConfig(const std::string& name) override {
    ++reads_;
    std::lock_guard lock(mu_);
    if (fail_) return tl::unexpected(*fail_);
    auto it = configs_.find(name);
    if (it == configs_.end()) return std::optional<manager::modelrecord::LaunchConfig>();
    return std::optional<manager::modelrecord::LaunchConfig>(it->second);
  }
  base::Status SaveConfig(manager::modelrecord::LaunchConfig* c) override {
    Put(*c);
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, manager::modelrecord::LaunchConfig> configs_;
  std::optional<base::Error> fail_;
  std::atomic<int> reads_{0};
};

// Keeps the messages logged through it.
class MessageLog : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    messages_.push_back(r.message);
  }
  int Count(const std::string& message) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// An installed model record of that type served by engines (the first is
// where the fake lists it).
inline runtime::ModelInfo Model(const std::string& name, const std::string& type,
                                std::vector<std::string> engines = {"llama.cpp"}) {
  runtime::ModelInfo m = testkit::FakeModel(name, engines[0]);
  m.Type = type;
  m.InferenceEngines = std::move(engines);
  m.InstallPath = "/models/" + name;
  m.Parameters = Json::object();
  return m;
}

// Gives the model a manifest with the mixture-of-experts flag and a cache recommendation.
inline void WithManifest(runtime::ModelInfo& m, bool moe, std::string kv = "") {
  auto man = std::make_shared<manifest::ModelManifest>();
  man->name = m.Name;
  man->type = m.Type;
  man->is_moe = moe;
  man->recommended_kv_quant = std::move(kv);
  m.Manifest = man;
}

struct TempDir {
  fs::path path;
  TempDir() {
    static std::atomic<int> n{0};
    path = fs::temp_directory_path() / ("brindell-modelsvc-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A manager over the llama.cpp stand-in and fakes of the other kinds, each
// listing the models given for it, and a service over it.
struct StartHarness {
  TempDir dir;
  std::shared_ptr<AdvisingLlamaRuntime> llama = std::make_shared<AdvisingLlamaRuntime>();
  std::map<std::string, std::shared_ptr<testkit::FakeRuntime>> fakes;
  std::shared_ptr<MemoryLaunchConfigStore> configs = std::make_shared<MemoryLaunchConfigStore>();
  std::shared_ptr<MessageLog> logs = std::make_shared<MessageLog>();
  std::shared_ptr<manager::InferenceManager> mgr;
  std::shared_ptr<ModelService> svc;
  std::string vendor = "cpu";
  std::atomic<int> next_port{21001};

  // models by the engine whose fake lists them; other_kinds are registered empty.
  void Build(std::map<std::string, std::vector<runtime::ModelInfo>> models, std::vector<std::string> other_kinds = {}) {
    fakes["llama.cpp"] = llama;
    for (auto& [kind, list] : models) {
      if (!fakes.count(kind)) fakes[kind] = std::make_shared<testkit::FakeRuntime>(kind);
      fakes[kind]->SetModels(list);
    }
    for (const auto& kind : other_kinds) {
      if (!fakes.count(kind)) fakes[kind] = std::make_shared<testkit::FakeRuntime>(kind);
    }
    auto made = fakes;
    manager::ManagerOptions options;
    options.create_runtime = [made](const runtime::Name& kind,
                                    const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      auto it = made.find(kind);
      if (it == made.end()) return base::Err("runtime builder not registered for {}", kind);
      return std::shared_ptr<runtime::Runtime>(it->second);
    };
    fs::create_directories(dir.path / "manifest");
    options.manifest_loader = manifest::NewManifestLoader({(dir.path / "manifest").string()});
    options.detect_vendor = [this] { return vendor; };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    options.pick_port = [this](const std::vector<int>&) -> base::Result<int> { return next_port++; };
    mgr = manager::NewInferenceManager(nullptr, std::make_shared<logger::Logger>(logs), std::move(options));
    ASSERT_TRUE(mgr->registerDefaultRuntimes());
    mgr->Launcher().SetLaunchConfigStore(configs);
    svc = std::make_shared<ModelService>(mgr, nullptr, configs, std::make_shared<logger::Logger>(logs));
    svc->SetAdapterProbe([] { return base::Result<utils::gpu::AdapterMap>(utils::gpu::AdapterMap{}); });
  }

  // Saved settings of a model's last launch.
  void Save(const std::string& model, const std::string& engine, const std::string& variant, Json options,
            const std::string& type = "") {
    manager::modelrecord::LaunchConfig c;
    c.ModelName = model;
    c.ModelType = type;
    c.InferenceEngine = engine;
    c.LlamaCppVariant = variant;
    c.Options = std::move(options);
    configs->Put(std::move(c));
  }
};

// The typed record of start options, or a failed test.
template <typename T>
const T& Record(const runtime::ModelStartOptions& o) {
  auto* r = dynamic_cast<const T*>(o.Options.get());
  EXPECT_NE(r, nullptr) << "option record of another type";
  static const T empty{};
  return r ? *r : empty;
}

}  // namespace brindell::service::model::testutil
