// Test set-up of the chat road: a recording usage Recorder, the API served
// on loopback by the API server manager, and an inference manager whose
// llama.cpp runtime is the real kind over an installed package (the fake
// engine, or in the engine tier the real llama-server) serving one model.
#pragma once

#include "api/openai/api.h"
#include "api/openai/usage.h"
#include "api/server_manager.h"
#include "base/file.h"
#include "manager/manager.h"
#include "manager/shared_config.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "net/client.h"
#include "net/middleware.h"
#include "runtime/base_test_util.h"
#include "runtime/llama_cpp/runtime.h"
#include "testing/llama_package.h"
#include "testing/port.h"
#include "testing/runtime/fake_runtime.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::api::openai::testutil {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Build compares its exe argument with this exact path to choose between the two set-ups, so a
// test that wants the fake engine passes this constant and not another spelling of the same file.
inline const fs::path kFakeLlama = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";

// A variable that is unset and one that is set but empty both come back as "". The null check is
// needed because building a std::string from a null pointer is undefined.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Owns a folder of its own for one test. The name joins the process id and a counter, so test
// binaries running side by side and several folders within one process do not collide: the first
// two made here end in "-0" and "-1".
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> n{0};
    path_ = fs::temp_directory_path() / ("brindell-chat-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    // A process id can be used again, so a folder left by an earlier run that was killed may carry
    // this very name. It is emptied first so that a test starts without old files.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload is used because a destructor must not throw: a file that cannot be
    // removed leaves the folder behind but does not end the test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Keeps every usage event it is given.
class RecordingRecorder : public Recorder {
 public:
  base::Status Record(const base::Context&, const Event& event) override {
    // Requests are recorded while the test may be reading, hence the lock. The answer is Ok in
    // every case, so recording is not what makes a request fail.
    std::lock_guard lock(mu_);
    events_.push_back(event);
    return base::Ok();
  }
  // Returns a copy taken under the lock. The caller can index it at leisure, and events recorded
  // later do not show up in it, so a test that waits has to call this again.
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<Event> events_;
};

// The API object mounted with the Host check and served on a loopback port.
class ServedAPI {
 public:
  // stats_ is declared before api_ and so is built first. That order matters, as api_ is given the
  // same recorder the test later reads through stats().
  ServedAPI(std::shared_ptr<manager::InferenceManager> mgr, APIOptions options = {})
      : stats_(std::make_shared<RecordingRecorder>()),
        api_(NewOpenAICompatibleAPI(std::move(mgr), stats_, std::move(options))) {
    // server_ is still null when this lambda is made. It is looked up through this at request
    // time, and no request can arrive before Start below.
    router_.Use(net::HostCheckMiddleware([this] { return server_->LoopbackOnly(); }));
    api_->SetupRoutes(router_);
    // The port is picked once and captured by value, so the address callback gives the same answer
    // however often the server manager asks.
    const int wanted = testkit::FreeLoopbackPort();
    server_ = std::make_unique<api::Manager>([wanted] { return std::pair<std::string, int>{"127.0.0.1", wanted}; },
                                             router_.AsHandler(), nullptr, nullptr);
    server_->Start();
  }
  // Runs before any member is destroyed, so the server stops while the router, the API object and
  // the recorder that its handlers use still exist.
  ~ServedAPI() { (void)server_->Stop(base::Context()); }

  // The port is read back from the server, so this is meant for use after Start. With no path it
  // gives the bare base address that the Node client scripts are handed.
  std::string URL(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(server_->Addr().second) + path;
  }
  OpenAICompatibleAPI& api() { return *api_; }
  RecordingRecorder& stats() { return *stats_; }

  // Only a failed exchange counts as a test failure here. An HTTP error such as 400 is returned
  // like any other answer for the caller to check, and after a failed exchange the caller gets an
  // empty response instead of a crash.
  net::FullResponse Post(const std::string& path, const base::Json& body) {
    net::Client client;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
    auto r = client.Post(ctx, URL(path), "application/json", body.dump());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }

 private:
  std::shared_ptr<RecordingRecorder> stats_;
  std::shared_ptr<OpenAICompatibleAPI> api_;
  net::Router router_;
  std::unique_ptr<api::Manager> server_;
};

// A manager whose llama.cpp runtime runs exe (fake-llama-server, or the
// real llama-server with its libraries) for the installed model "tiny".
class LlamaChat {
 public:
  // sidecar: the fake engine's behaviour (fake-llama-server.json beside it).
  void Build(const fs::path& exe, const fs::path& model_file, const base::Json& sidecar = base::Json::object()) {
    const auto p = manifest::CurrentPlatform();
    const fs::path root = dir_.path();
    fs::path source = exe;
    // The fake engine is installed from its single file. The real one needs its shared libraries
    // beside it, so those are gathered in a stage folder and the folder is what gets installed.
    if (exe != kFakeLlama) {
      source = root / "stage";
      fs::create_directories(source);
      for (const auto& e : fs::directory_iterator(exe.parent_path())) {
        const std::string name = e.path().filename().string();
        // Takes the server and names that start with "lib" and hold ".so" anywhere, so "libx.so.1"
        // passes too. Other programs in the same folder stay out of the package.
        if (name == "llama-server" || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
          // copy_symlinks keeps a versioned library link as a link instead of copying the library
          // once for each of its names.
          fs::copy(e.path(), source / name, fs::copy_options::copy_symlinks);
        }
      }
    }
    auto pkg = testkit::InstallLlamaPackage(root / "runtimes", source, p.os, p.arch, "cpu");
    install_ = pkg.install;
    // The sidecar is written before the manager exists, so the first launch already finds it. For
    // the real server the argument is ignored.
    if (exe == kFakeLlama) std::ofstream(install_ / "fake-llama-server.json") << sidecar.dump();

    // The path repeats the name, os, arch and "cpu" that the manifest below declares. Change one
    // and the other must follow, or the model no longer counts as installed.
    const fs::path model_dir = root / "models" / "tiny" / p.os / p.arch / "cpu";
    fs::create_directories(model_dir);
    fs::copy_file(model_file, model_dir / model_file.filename());
    base::Json download = {{"url", "http://127.0.0.1:1/" + model_file.filename().string()},
                           {"sha_256", ""},
                           {"file_name", model_file.filename().string()}};
    // A one-element brace list becomes a JSON array here, so "inference_engines" and "model_scope"
    // each hold a list of one.
    base::Json xpu = {{"vendor", "cpu"},
                      {"type", "cpu"},
                      {"inference_engines", {"llama.cpp"}},
                      {"downloads", {{"model_scope", {download}}}}};
    base::Json host = {{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"llama.cpp"}}};
    base::Json mj = {{"name", "tiny"}, {"version", "1"}, {"type", "text-generation"}, {"architectures", {host}}};
    const fs::path manifests = root / "manifest" / "models";
    fs::create_directories(manifests);
    // A failed ASSERT returns from Build alone, not from the calling test. mgr_ is then still
    // null, which is why the destructor checks it.
    ASSERT_TRUE(base::WriteFileAtomic(manifests / "tiny.json", mj.dump(2)));
    auto model_manifest = manifest::ModelManifestFromJSON(mj);
    ASSERT_TRUE(model_manifest) << model_manifest.error().message();

    config::Config cfg;
    cfg.General.DataDir = (root / "data").string();
    cfg.General.CacheDir = (root / "cache").string();
    cfg.Storage.ModelsDir = (root / "models").string();
    cfg.Storage.RuntimesDir = (root / "runtimes").string();
    manager::ManagerOptions options;
    const fs::path runtimes = root / "runtimes";
    // The manager keeps this function after Build has returned, so the paths and the parsed
    // manifest are captured by value. The captured this lets it fill llama_.
    options.create_runtime = [this, root, runtimes, catalogue = *model_manifest](
                                 const runtime::Name& kind,
                                 const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind != runtime::kNameLlamaCpp) return base::Err("runtime builder not registered for {}", kind);
      auto version = runtime::testutil::Version("b100", "http://127.0.0.1:1/llama.tar.gz", "AA", "standard");
      auto args = runtime::testutil::Args(runtimes.string(), runtime::testutil::HostManifest("llama.cpp", {version}),
                                          "llama.cpp", runtime::testutil::FakeHost("cpu"));
      args.model_manifests = {catalogue};
      args.storage.ModelsDir = (root / "models").string();
      args.storage.RuntimesDir = runtimes.string();
      auto rt = runtime::CreateInitializedRuntime(std::move(args), runtime::llama_cpp::LlamaCppRuntimeBuilder());
      if (!rt) return rt;
      // SetTimings belongs to the concrete runtime, hence the cast. The timings are set before the
      // manager receives the runtime, so the first launch already uses them.
      llama_ = std::dynamic_pointer_cast<runtime::llama_cpp::LlamaCppRuntime>(*rt);
      runtime::llama_cpp::LlamaCppTimings t;
      t.ready_step = 50ms;
      t.graceful_wait = 5s;
      t.forced_wait = 5s;
      llama_->SetTimings(t);
      return rt;
    };
    options.manifest_loader = manifest::NewManifestLoader({(root / "manifest").string()});
    // Vendor and machine specs are fixed, so the "cpu" package and manifest entry are chosen
    // whatever hardware the test runs on.
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    mgr_ = manager::NewInferenceManager(manager::NewSharedConfig(cfg), nullptr, std::move(options));
    // Comes last because the package, the model file and the manifest must be on disk before the
    // manager looks for them.
    ASSERT_TRUE(mgr_->Start(base::Context()));
  }
  ~LlamaChat() {
    // Stops launched servers while dir_ still exists. dir_ is declared first and so is removed
    // last, after the manager and runtime have let go of it.
    if (mgr_) (void)mgr_->StopAllRunningModels(base::Context());
  }

  // The fake engine's behaviour from now on (it reads the file at its start).
  void Behave(const base::Json& sidecar) { std::ofstream(install_ / "fake-llama-server.json") << sidecar.dump(); }

  const std::shared_ptr<manager::InferenceManager>& mgr() const { return mgr_; }
  const fs::path& root() const { return dir_.path(); }

 private:
  TempDir dir_;
  fs::path install_;
  std::shared_ptr<manager::InferenceManager> mgr_;
  std::shared_ptr<runtime::llama_cpp::LlamaCppRuntime> llama_;
};

}  // namespace brindell::api::openai::testutil
