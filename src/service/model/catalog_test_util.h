// Set-up of the catalogue, image-file and recommendation tests of the model
// service: an inference manager whose runtimes are fakes listing the records
// a test gives them, a manifest folder for imported-model manifests, a log
// that keeps its records, a file browser that records what it was asked to
// open, and the service over all of it.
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

#include "base/file.h"
#include "base/json.h"
#include "logger/logger.h"
#include "manager/manager.h"
#include "manager/options.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "platform/file_browser.h"
#include "service/model/model_service.h"
#include "testing/runtime/fake_runtime.h"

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
    mgr->InvalidateModelManifests();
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
