#include "testing/llama_chat/llama_chat.h"

#include "base/file.h"
#include "manager/manager.h"
#include "manager/shared_config.h"
#include "manifest/codec.h"
#include "manifest/loader.h"
#include "manifest/platform.h"
#include "runtime/base_test_util.h"
#include "runtime/llama_cpp/runtime.h"
#include "testing/llama_package.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>

namespace brindell::testkit {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

}  // namespace

fs::path FakeLlamaServer() { return fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server"; }

fs::path FakeModelFile(const fs::path& dir) {
  fs::create_directories(dir);
  const fs::path p = dir / "tiny.gguf";
  std::ofstream(p) << "GGUF";
  return p;
}

fs::path RealLlamaServer() { return Env("BRINDELL_TEST_LLAMA_SERVER"); }
fs::path TinyModel() { return Env("BRINDELL_TEST_TINY_MODEL"); }

LlamaChatModel::LlamaChatModel() {
  static std::atomic<int> n{0};
  root_ = fs::temp_directory_path() / ("brindell-llama-chat-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  fs::remove_all(root_);
  fs::create_directories(root_);
}

LlamaChatModel::~LlamaChatModel() {
  if (mgr_) (void)mgr_->StopAllRunningModels(base::Context());
  mgr_.reset();
  llama_.reset();
  std::error_code ec;
  fs::remove_all(root_, ec);
}

base::Status LlamaChatModel::Build(const fs::path& exe, const fs::path& model_file, const nlohmann::json& sidecar) {
  const auto p = manifest::CurrentPlatform();
  const bool fake = exe == FakeLlamaServer();
  fs::path source = exe;
  if (!fake) {
    // A real build needs its shared libraries beside it.
    source = root_ / "stage";
    fs::create_directories(source);
    for (const auto& e : fs::directory_iterator(exe.parent_path())) {
      const std::string name = e.path().filename().string();
      if (name == "llama-server" || (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
        fs::copy(e.path(), source / name, fs::copy_options::copy_symlinks);
      }
    }
  }
  auto pkg = InstallLlamaPackage(root_ / "runtimes", source, p.os, p.arch, "cpu");
  install_ = pkg.install;
  if (fake) Behave(sidecar);

  const fs::path model_dir = root_ / "models" / "tiny" / p.os / p.arch / "cpu";
  fs::create_directories(model_dir);
  fs::copy_file(model_file, model_dir / model_file.filename(), fs::copy_options::overwrite_existing);
  nlohmann::json download = {{"url", "http://127.0.0.1:1/" + model_file.filename().string()},
                             {"sha_256", ""},
                             {"file_name", model_file.filename().string()}};
  nlohmann::json xpu = {{"vendor", "cpu"},
                        {"type", "cpu"},
                        {"inference_engines", {"llama.cpp"}},
                        {"downloads", {{"model_scope", {download}}}}};
  nlohmann::json host = {{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"llama.cpp"}}};
  nlohmann::json mj = {{"name", "tiny"}, {"version", "1"}, {"type", "text-generation"}, {"architectures", {host}}};
  const fs::path manifests = root_ / "manifest" / "models";
  fs::create_directories(manifests);
  if (auto st = base::WriteFileAtomic(manifests / "tiny.json", mj.dump(2)); !st) return st;
  auto model_manifest = manifest::ModelManifestFromJSON(mj);
  if (!model_manifest) return tl::unexpected(model_manifest.error());

  config::Config cfg;
  cfg.General.DataDir = (root_ / "data").string();
  cfg.General.CacheDir = (root_ / "cache").string();
  cfg.Storage.ModelsDir = (root_ / "models").string();
  cfg.Storage.RuntimesDir = (root_ / "runtimes").string();
  manager::ManagerOptions options;
  const fs::path root = root_;
  const fs::path runtimes = root_ / "runtimes";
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
    llama_ = std::dynamic_pointer_cast<runtime::llama_cpp::LlamaCppRuntime>(*rt);
    runtime::llama_cpp::LlamaCppTimings t;
    t.ready_step = 50ms;
    t.graceful_wait = 5s;
    t.forced_wait = 5s;
    llama_->SetTimings(t);
    return rt;
  };
  options.manifest_loader = manifest::NewManifestLoader({(root_ / "manifest").string()});
  options.detect_vendor = [] { return std::string("cpu"); };
  options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
  mgr_ = manager::NewInferenceManager(manager::NewSharedConfig(cfg), nullptr, std::move(options));
  return mgr_->Start(base::Context());
}

base::Status LlamaChatModel::LaunchSmall() {
  if (!mgr_) return base::Err("the manager is not built");
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  chat->ContextSize = 512;
  chat->Threads = 2;
  opts.Options = chat;
  auto info = mgr_->LaunchModel(base::Context(), "tiny", &opts);
  if (!info) return tl::unexpected(info.error());
  return base::Ok();
}

void LlamaChatModel::Behave(const nlohmann::json& sidecar) {
  std::ofstream(install_ / "fake-llama-server.json") << sidecar.dump();
}

}  // namespace brindell::testkit
