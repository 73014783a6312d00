/*
 * Sets up a throwaway llama.cpp installation in a temp folder and runs an inference manager over
 * it. Build lays out the engine package, then a manifest and a model copy for each catalogue
 * entry, and last gives the manager a create_runtime callback that makes the llama.cpp runtime on
 * request. The callback also stores that runtime in llama_, so this object holds it too. Behave
 * writes into install_, which Build sets, so Build comes first. The destructor takes things down
 * in order: models, manager, runtime, files.
 */
#include "testing/llama/llama_models.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "config/config.h"
#include "manager/contract/options.h"
#include "manager/contract/shared_config.h"
#include "manager/manager.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "runtime/test_util.h"
#include "runtime/llama_cpp/runtime.h"
#include "testing/llama_package.h"

namespace brindell::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The real build is a folder: llama-server and the shared libraries it loads.
bool IsRealBuild(const fs::path& exe) { return exe.filename() == "llama-server"; }

}  // namespace

// The pid keeps test processes apart and the counter keeps kits in one process apart: the second
// kit of process 4242 gets brindell-llama-4242-1. A folder left by an earlier process with the
// same pid is removed first, because the copies in Build refuse to overwrite.
LlamaModels::LlamaModels() {
  static std::atomic<int> n{0};
  root_ = fs::temp_directory_path() / ("brindell-llama-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(root_);
  fs::create_directories(root_);
}

LlamaModels::~LlamaModels() {
  // mgr_ is null when Build was not called or returned early. Models stop before the folder is
  // removed, since their servers run from files under root_, and the manager goes while the
  // members its callback reaches through this still exist.
  if (mgr_) (void)mgr_->StopAllRunningModels(base::Context());
  mgr_.reset();
  llama_.reset();
  // The error_code form matters: an exception leaving a destructor would end the test process.
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// Failures come back in two ways: writing or parsing a manifest and starting the manager give a
// Status, while the std::filesystem calls throw. Call it once per object and with distinct model
// names, because copy_file throws when its target exists.
base::Status LlamaModels::Build(const fs::path& exe, const fs::path& model_file, const std::vector<LlamaModel>& models,
                                const base::Json& sidecar) {
  const auto p = manifest::CurrentPlatform();
  fs::path source = exe;
  if (IsRealBuild(exe)) {
    source = root_ / "stage";
    fs::create_directories(source);
    for (const auto& e : fs::directory_iterator(exe.parent_path())) {
      const std::string name = e.path().filename().string();
      // A build folder may hold much more than the engine, so only the server and shared libraries
      // are staged. The test is for ".so" anywhere in the name, so versioned files count:
      // libx.so.1 is taken, libx.a is not.
      if (name == "llama-server" || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
        // Library links stay links, so a versioned name and its alias do not become two full
        // copies.
        fs::copy(e.path(), source / name, fs::copy_options::copy_symlinks);
      }
    }
  }
  auto pkg = InstallLlamaPackage(root_ / "runtimes", source, p.os, p.arch, "cpu");
  install_ = pkg.install;
  if (!IsRealBuild(exe)) Behave(sidecar);

  std::vector<manifest::ModelManifest> catalogue;
  const fs::path manifests = root_ / "manifest" / "models";
  fs::create_directories(manifests);
  for (const LlamaModel& m : models) {
    // The platform folders and "cpu" here repeat the arch, os and xpu type written in the manifest
    // below; change them together.
    const fs::path model_dir = root_ / "models" / m.name / p.os / p.arch / "cpu";
    fs::create_directories(model_dir);
    fs::copy_file(model_file, model_dir / model_file.filename());
    base::Json download = {{"url", "http://127.0.0.1:1/" + model_file.filename().string()},
                           {"sha_256", ""},
                           {"file_name", model_file.filename().string()}};
    base::Json xpu = {{"vendor", "cpu"},
                      {"type", "cpu"},
                      {"inference_engines", {"llama.cpp"}},
                      {"downloads", {{"model_scope", {download}}}}};
    base::Json host = {{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"llama.cpp"}}};
    base::Json mj = {{"name", m.name}, {"version", "1"}, {"type", m.type}, {"architectures", {host}}};
    if (!m.capabilities.empty()) mj["capabilities"] = m.capabilities;
    if (!m.parameters.is_null()) mj["parameters"] = m.parameters;
    // The same JSON goes two ways: to disk for the manager's manifest_loader, and parsed into
    // catalogue for the runtime. Both therefore describe the same models.
    if (auto st = base::WriteFileAtomic(manifests / (m.name + ".json"), mj.dump(2)); !st) return st;
    auto parsed = manifest::ModelManifestFromJSON(mj);
    if (!parsed) return tl::unexpected(parsed.error());
    catalogue.push_back(std::move(*parsed));
  }

  // The storage folders here must match those given to the runtime in create_runtime, or the
  // manager and runtime would look in different places.
  config::Config cfg;
  cfg.General.DataDir = (root_ / "data").string();
  cfg.General.CacheDir = (root_ / "cache").string();
  cfg.Storage.ModelsDir = (root_ / "models").string();
  cfg.Storage.RuntimesDir = (root_ / "runtimes").string();
  manager::ManagerOptions options;
  const fs::path root = root_;
  // The callback can run after Build has returned, so root and catalogue are captured by value.
  // this is captured for llama_, which ties the callback to the life of the kit.
  options.create_runtime = [this, root, catalogue](
                               const runtime::Name& kind,
                               const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
    if (kind != runtime::kNameLlamaCpp) return base::Err("runtime builder not registered for {}", kind);
    const fs::path runtimes = root / "runtimes";
    // "b100" is also the default version of InstallLlamaPackage, and so the last folder of
    // install_.
    auto version = runtime::testutil::Version("b100", "http://127.0.0.1:1/llama.tar.gz", "AA", "standard");
    auto args = runtime::testutil::Args(runtimes.string(), runtime::testutil::HostManifest("llama.cpp", {version}),
                                        "llama.cpp", runtime::testutil::FakeHost("cpu"));
    // The engine's thread pool follows the processors the test may use, as
    // the program's does.
    args.deps.processor_limit = nullptr;
    args.model_manifests = catalogue;
    args.storage.ModelsDir = (root / "models").string();
    args.storage.RuntimesDir = runtimes.string();
    auto rt = runtime::CreateInitializedRuntime(std::move(args), runtime::llama_cpp::LlamaCppRuntimeBuilder());
    if (!rt) return rt;
    // The concrete type is needed for SetTimings. The timings are set before the runtime is
    // returned, so the manager never gets it with the default ones.
    llama_ = std::dynamic_pointer_cast<runtime::llama_cpp::LlamaCppRuntime>(*rt);
    runtime::llama_cpp::LlamaCppTimings t;
    t.ready_step = 50ms;
    t.graceful_wait = 5s;
    t.forced_wait = 5s;
    llama_->SetTimings(t);
    return rt;
  };
  // The loader gets the folder above "models", where the manifests were written.
  options.manifest_loader = manifest::NewManifestLoader({(root_ / "manifest").string()});
  // Vendor and machine figures are fixed, so they do not vary with the hardware the test runs on.
  options.detect_vendor = [] { return std::string("cpu"); };
  options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
  mgr_ = manager::NewInferenceManager(manager::NewSharedConfig(cfg), nullptr, std::move(options));
  return mgr_->Start(base::Context());
}

// Each call replaces the whole file, and the temporary stream closes at the end of the statement,
// so the text is complete on return. Before Build, install_ is empty and the name would be
// relative to the working directory.
void LlamaModels::Behave(const base::Json& sidecar) {
  std::ofstream(install_ / "fake-llama-server.json") << sidecar.dump();
}

}  // namespace brindell::testkit
