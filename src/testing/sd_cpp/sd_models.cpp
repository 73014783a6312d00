/*
 * Lays out a throwaway installation under the temp folder and starts an inference manager on it.
 * Build puts the fake engine, weight files and manifests in place, then gives the manager a
 * factory that makes runtimes over the same folders. The child is steered through files: Script
 * writes a script beside the executable, the script names a record file, and Requests parses that
 * file back. Script and Requests use paths that Build sets, so Build comes first.
 */
#include "testing/sd_cpp/sd_models.h"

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
#include "runtime/sd_cpp/runtime.h"

namespace brindell::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The weight files the runtime finds in a model folder on its own.
constexpr const char* kWeightFiles[] = {"z_image_turbo-Q4_K.gguf", "ae.safetensors",
                                        "Qwen3-4B-Instruct-2507-Q4_K_M.gguf"};

}  // namespace

SDModels::SDModels() {
  static std::atomic<int> n{0};
  // The process id separates test binaries that run in parallel, and the counter separates objects
  // within one: process 4321 gets brindell-sd-4321-0, then brindell-sd-4321-1. Ids get reused, so
  // a folder left by an earlier process is cleared first.
  root_ = fs::temp_directory_path() / ("brindell-sd-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(root_);
  fs::create_directories(root_);
}

SDModels::~SDModels() {
  // Models stop before the folder goes, because their children run an executable that lies in it.
  // The error_code overload below keeps a failed removal from throwing out of the destructor.
  if (mgr_) (void)mgr_->StopAllRunningModels(base::Context());
  mgr_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

base::Status SDModels::Build(const std::vector<SDModel>& models, const base::Json& routes) {
  const auto p = manifest::CurrentPlatform();
  const fs::path runtimes = root_ / "runtimes";
  // The "cpu" and "1.0.0" parts appear again in the factory below, as the fake host and the
  // package version; change them together.
  exe_ = runtimes / "sd-cpp" / p.os / p.arch / "cpu" / "1.0.0" / "sd-server";
  record_ = root_ / "sd-server.requests.jsonl";
  fs::create_directories(exe_.parent_path());
  fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe_, fs::copy_options::overwrite_existing);
  Script(routes);

  std::vector<manifest::ModelManifest> catalogue;
  const fs::path manifests = root_ / "manifest" / "models";
  fs::create_directories(manifests);
  for (const SDModel& m : models) {
    const fs::path model_dir = root_ / "models" / m.name / p.os / p.arch / "cpu";
    fs::create_directories(model_dir / "loras");
    for (const char* f : kWeightFiles) std::ofstream(model_dir / f) << "weights";
    base::Json download = {
        {"url", "http://127.0.0.1:1/" + std::string(kWeightFiles[0])}, {"sha_256", ""}, {"file_name", kWeightFiles[0]}};
    // In these brace lists a list made only of string-keyed pairs becomes an object, and any other
    // an array, so {"sd-cpp"} is a one-element array.
    base::Json xpu = {{"vendor", "cpu"},
                      {"type", "cpu"},
                      {"inference_engines", {"sd-cpp"}},
                      {"downloads", {{"model_scope", {download}}}}};
    base::Json host = {{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"sd-cpp"}}};
    base::Json mj = {{"name", m.name}, {"version", "1"}, {"type", "image-generation"}, {"architectures", {host}}};
    if (!m.capabilities.empty()) mj["capabilities"] = m.capabilities;
    // The same JSON goes to disk for the manager's manifest loader and into catalogue for the
    // runtimes, so both see the same models.
    if (auto st = base::WriteFileAtomic(manifests / (m.name + ".json"), mj.dump(2)); !st) return st;
    auto parsed = manifest::ModelManifestFromJSON(mj);
    if (!parsed) return tl::unexpected(parsed.error());
    catalogue.push_back(std::move(*parsed));
  }

  config::Config cfg;
  cfg.General.DataDir = (root_ / "data").string();
  cfg.General.CacheDir = (root_ / "cache").string();
  cfg.Storage.ModelsDir = (root_ / "models").string();
  cfg.Storage.RuntimesDir = runtimes.string();
  manager::ManagerOptions options;
  const fs::path root = root_;
  // Captures copies of the folder and the catalogue, not this object, so the factory stays valid
  // for as long as the manager keeps it.
  options.create_runtime = [root, catalogue](const runtime::Name& kind,
                                             const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
    if (kind != runtime::kNameSDCpp) return base::Err("runtime builder not registered for {}", kind);
    const fs::path runtimes = root / "runtimes";
    auto version = runtime::testutil::Version("1.0.0", "https://example.invalid/p.zip", "ab");
    auto args = runtime::testutil::Args(runtimes.string(), runtime::testutil::HostManifest("sd-cpp", {version}),
                                        "sd-cpp", runtime::testutil::FakeHost("cpu"));
    args.model_manifests = catalogue;
    args.storage.ModelsDir = (root / "models").string();
    args.storage.RuntimesDir = runtimes.string();
    args.deps.log_dir = (root / "logs").string();
    auto rt = runtime::CreateInitializedRuntime(std::move(args), runtime::sd_cpp::SDCppRuntimeBuilder());
    if (!rt) return rt;
    if (auto sd = std::dynamic_pointer_cast<runtime::sd_cpp::SDCppRuntime>(*rt)) {
      runtime::sd_cpp::SDCppTimings t;
      t.ready_step = 50ms;
      t.ready_limit = 20s;
      sd->SetTimings(t);
    }
    return rt;
  };
  options.manifest_loader = manifest::NewManifestLoader({(root_ / "manifest").string()});
  options.detect_vendor = [] { return std::string("cpu"); };
  options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
  mgr_ = manager::NewInferenceManager(manager::NewSharedConfig(cfg), nullptr, std::move(options));
  return mgr_->Start(base::Context());
}

void SDModels::Script(const base::Json& routes) {
  base::Json script = {{"port", {{"arg", "--listen-port"}}}, {"routes", routes}, {"record", record_.string()}};
  // Opening the stream truncates the file, so new routes replace the old ones entirely.
  std::ofstream(exe_.string() + ".fake-engine.json") << script.dump();
}

std::vector<base::Json> SDModels::Requests(const std::string& path) const {
  std::vector<base::Json> out;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // Parsing without exceptions turns a line that is not valid JSON, such as one still being
    // written, into a discarded value that is skipped. With no record file yet the loop never runs
    // and the result is empty.
    base::Json r = base::Json::parse(line, nullptr, false);
    if (r.is_discarded() || r.value("event", "") != "request") continue;
    if (!path.empty() && r.value("path", "") != path) continue;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace brindell::testkit
