// The manager over the real llama.cpp runtime: its package served on
// loopback (fake-llama-server inside, or in the engine tier the real
// llama-server build) and a model folder for this host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "base/crypto.h"
#include "base/text/text.h"
#include "downloader/downloader.h"
#include "manager/contract/options.h"
#include "manager/launch.h"
#include "manager/modelrecord/modelrecord.h"
#include "manager/test_util.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "runtime/llama_cpp/runtime.h"
#include "runtime/test_util.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"
#include "testing/http/fake_server.h"
#include "testing/llama_package.h"
#include "zip/test_util.h"

namespace brindell::manager {
namespace {

using base::Json;
using ::testing::ElementsAre;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PackageOf compares against this path to tell the fake launcher, which is packed alone, from a
// real build, which brings its libraries.
const fs::path kFake = fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Binary mode keeps the bytes exact for packing. A file that can't be opened gives an empty string
// and no error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A package as the published builds are: one top folder holding the
// launcher and, for a real build, its libraries with their links.
std::string PackageOf(const fs::path& exe, const std::string& top) {
  std::vector<zip::testutil::ZipItem> items = {{top + "/", "", true}};
  // Mode 0755 keeps the launcher executable once the archive is unpacked.
  items.push_back({top + "/llama-server", ReadAll(exe), false, 0755});
  if (exe != kFake) {
    std::vector<fs::path> libs;
    for (const auto& e : fs::directory_iterator(exe.parent_path())) {
      const std::string name = e.path().filename().string();
      // Matches versioned names as well: "libx.so.1" is taken, "llama-server" is not.
      if (base::HasPrefix(name, "lib") && name.find(".so") != std::string::npos) libs.push_back(e.path());
    }
    // Directory iteration has no defined order; sorting gives the archive the same entry order on
    // each run.
    std::sort(libs.begin(), libs.end());
    for (const auto& p : libs) {
      const std::string name = top + "/" + p.filename().string();
      // A link is packed as a link, with its raw target as the content. Tested first because
      // ReadAll would follow it and pack the library's bytes a second time.
      if (fs::is_symlink(p)) {
        items.push_back({name, fs::read_symlink(p).string(), false, 0777, true});
      } else {
        items.push_back({name, ReadAll(p), false, 0644});
      }
    }
  }
  return zip::testutil::MakeTarGz(items);
}

// A chat model whose one file is file_name, on llama.cpp for this host.
Json ModelManifestJSON(const std::string& name, const std::string& file_name) {
  const auto p = manifest::CurrentPlatform();
  // The entry names the model's file; Build copies that file into the models folder itself.
  Json download = {{"url", "http://127.0.0.1:1/" + file_name}, {"sha_256", ""}, {"file_name", file_name}};
  Json xpu = {{"vendor", "cpu"},
              {"type", "cpu"},
              {"inference_engines", {"llama.cpp"}},
              {"downloads", {{"model_scope", {download}}}}};
  // An entry for an OS the host doesn't have, listed first: a Linux or macOS host gets "windows",
  // a Windows host gets "darwin". Choosing the host's files therefore takes a real platform match,
  // not just the first architecture.
  Json other = {{"arch", "amd64"}, {"os", p.os == "windows" ? "darwin" : "windows"},
                {"xpus", {{{"vendor", "all"}, {"type", "cpu"}, {"inference_engines", {"llama.cpp"}}}}},
                {"inference_engines", {"llama.cpp"}}};
  Json host = {{"arch", p.arch}, {"os", p.os}, {"xpus", {xpu}}, {"inference_engines", {"llama.cpp"}}};
  return {{"name", name}, {"version", "1"}, {"type", "text-generation"}, {"architectures", {other, host}}};
}

// Each test prepares its model file and then calls Build, which sets up the server, the folders
// and the manager in that order. Nothing is started until the test calls Start.
class LlamaManagerTest : public ::testing::Test {
 protected:
  // A manager whose llama.cpp runtime installs the package of exe from the
  // loopback server and serves model_file as the model "tiny".
  void Build(const fs::path& exe, const fs::path& model_file) {
    const auto p = manifest::CurrentPlatform();
    const std::string pkg = PackageOf(exe, "llama-b100");
    // The bytes served here are the same ones hashed and measured for the manifest below, so the
    // download agrees with its declared hash and size.
    server_.ServeBytes("/pkg/llama-b100-bin.tar.gz", "llama-b100-bin.tar.gz", pkg);
    auto version = runtime::testutil::Version("b100", server_.URL("/pkg/llama-b100-bin.tar.gz"),
                                              base::ToUpperASCII(base::Sha256Hex(pkg)), "standard");
    version.file_size = static_cast<std::int64_t>(pkg.size());
    runtime_manifest_ = runtime::testutil::HostManifest("llama.cpp", {version});

    const fs::path root = h_.dir.path();
    // The folder path carries the model name, OS, architecture and vendor. The vendor part has to
    // agree with the "cpu" that detect_vendor and the manifest give.
    const fs::path model_dir = root / "models" / "tiny" / p.os / p.arch / "cpu";
    fs::create_directories(model_dir);
    fs::copy_file(model_file, model_dir / model_file.filename());
    const Json mj = ModelManifestJSON("tiny", model_file.filename().string());
    // One JSON feeds both the manifest folder that the manager's loader reads and the parsed copy
    // handed to the runtime, so the two can't disagree.
    h_.WriteManifest(mj);
    model_manifest_ = *testutil::Manifest(mj);

    fs::create_directories(root / "cache");
    downloader::Options dl;
    dl.CacheDir = (root / "cache").string();
    // No retries, so a failing download shows up at once instead of prolonging the test.
    dl.MaxRetries = 0;
    downloader_ = std::make_shared<downloader::HTTPDownloader>(dl);

    ManagerOptions options;
    // Whisper is a fake and llama.cpp is the real runtime; any other kind is an error. The root
    // folder is captured by value because it is a local of Build, while the function lives on in
    // the manager's options.
    options.create_runtime = [this, root](const runtime::Name& kind,
                                          const std::string&) -> base::Result<std::shared_ptr<runtime::Runtime>> {
      if (kind == runtime::kNameWhisperCpp) return std::shared_ptr<runtime::Runtime>(whisper_);
      if (kind != runtime::kNameLlamaCpp) return base::Err("runtime builder not registered for {}", kind);
      auto args = runtime::testutil::Args((root / "runtimes").string(), runtime_manifest_, "llama.cpp",
                                          runtime::testutil::FakeHost("cpu"));
      args.model_manifests = {model_manifest_};
      args.storage.ModelsDir = (root / "models").string();
      args.storage.RuntimesDir = (root / "runtimes").string();
      args.deps.downloader = downloader_;
      auto rt = runtime::CreateInitializedRuntime(std::move(args), runtime::llama_cpp::LlamaCppRuntimeBuilder());
      if (!rt) return rt;
      // Keeps a typed pointer to the runtime the manager uses, so tests can ask it directly and
      // compare its answer with the manager's.
      llama_ = std::dynamic_pointer_cast<runtime::llama_cpp::LlamaCppRuntime>(*rt);
      runtime::llama_cpp::LlamaCppTimings t;
      t.ready_step = 100ms;
      t.graceful_wait = 5s;
      t.forced_wait = 5s;
      // Set before the runtime is handed to the manager, so the launches and stops of the tests
      // run with these timings.
      llama_->SetTimings(t);
      return rt;
    };
    options.manifest_loader = manifest::NewManifestLoader({(root / "manifest").string()});
    // A fixed vendor and fixed specs keep the outcome independent of the graphics hardware of the
    // machine running the tests.
    options.detect_vendor = [] { return std::string("cpu"); };
    options.system_specs = score::SystemSpecs{.RAMGB = 16, .Backend = "cpu", .CPUCores = 8};
    h_.mgr = NewInferenceManager(nullptr, std::make_shared<logger::Logger>(h_.logs), std::move(options));
    h_.mgr->SetEventManager(h_.events.bus());
    records_ = *modelrecord::NewFileRecordStore(root);
    h_.mgr->Launcher().SetRecordStore(records_);
  }

  void TearDown() override {
    // The manager is null when a test skips before Build. Otherwise the models are stopped while
    // the fixture's members and folders still exist.
    if (h_.mgr) (void)h_.mgr->StopAllRunningModels(base::Context());
  }

  // The chat completion of the model's server answers.
  bool Serves(int port) {
    // Asks the server's /health path. Only status 200 counts; a refused connection or a timeout
    // reads as false. Connecting may take 500 ms, the whole request 60 s.
    net::Client client(net::ClientOptions{.connect_timeout = 500ms});
    auto [ctx, cancel] = base::WithTimeout(base::Context(), 60s);
    auto r = client.Get(ctx, fmt::format("http://127.0.0.1:{}/health", port));
    return r && r->status == 200;
  }

  // Declared first and so destroyed last: the temporary folder and the manager outlive the members
  // below.
  testutil::Harness h_;
  std::shared_ptr<testkit::FakeRuntime> whisper_ = testutil::Fake("whisper-cpp");
  testkit::FakeServer server_;
  manifest::RuntimeManifest runtime_manifest_;
  manifest::ModelManifest model_manifest_;
  std::shared_ptr<downloader::HTTPDownloader> downloader_;
  std::shared_ptr<runtime::llama_cpp::LlamaCppRuntime> llama_;
  std::shared_ptr<modelrecord::FileRecordStore> records_;
};

TEST_F(LlamaManagerTest, StartStartsOnlyInstalledRuntimesAndALaunchInstallsLlamaFirst) {
  const fs::path model = h_.dir.path() / "tiny.gguf";
  // The temporary stream closes at the end of the statement, so the four bytes are on disk before
  // Build copies the file.
  std::ofstream(model) << "GGUF";
  Build(kFake, model);
  // With this the fake is uninstalled like llama.cpp, whose runtimes folder is still empty. That
  // makes two skipped runtimes, hence the count of 2 below.
  whisper_->SetInstallStatus("uninstalled");
  ASSERT_TRUE(h_.mgr->Start(base::Context()));
  // Neither runtime is installed yet: neither was started.
  EXPECT_EQ(whisper_->StartCalls(), 0);
  EXPECT_EQ(h_.logs->Count(logger::Level::kInfo, "运行时未安装，跳过启动"), 2);
  EXPECT_EQ(h_.mgr->GetRunningModelStatus("tiny"), "stopped");

  auto info = h_.mgr->LaunchModel(base::Context(), "tiny");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->RunStatus, "running");
  EXPECT_GT(info->Port, 0);
  EXPECT_EQ(llama_->GetInfo().InstallStatus, "installed");
  EXPECT_TRUE(Serves(info->Port));
  EXPECT_EQ(h_.mgr->GetRunningModelStatus("tiny"), "running");
  auto where = h_.mgr->GetModelRuntimeInfo("tiny");
  ASSERT_TRUE(where);
  EXPECT_EQ(where->Port, info->Port);

  // The install's events, then the model's states.
  std::vector<std::string> order;
  for (const auto& type : h_.events.Types()) {
    if (type == "runtime_installing" || type == "runtime_installed" || type == "model_state_changed") {
      // Collapses repeats in a row: installing, installing, installed, changed, changed becomes
      // three entries. A type that came back later would add a fourth and fail the check.
      if (order.empty() || order.back() != type) order.push_back(type);
    }
  }
  EXPECT_THAT(order, ElementsAre("runtime_installing", "runtime_installed", "model_state_changed"));
  auto recs = records_->GetRecordsByModel("tiny");
  ASSERT_TRUE(recs);
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].Status, "success");
  EXPECT_EQ((*recs)[0].Port, info->Port);

  // Launching again reuses the server.
  auto again = h_.mgr->LaunchModel(base::Context(), "tiny");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Port, info->Port);

  ASSERT_TRUE(h_.mgr->StopModel("tiny"));
  EXPECT_EQ(h_.mgr->GetRunningModelStatus("tiny"), "stopped");
  // Asks the runtime itself, so a manager that only changed its own status would not pass.
  EXPECT_FALSE(llama_->RunningModel("tiny"));
}

TEST_F(LlamaManagerTest, AnInstalledRuntimeIsStartedAndLaunchesWithoutAnInstall) {
  const fs::path model = h_.dir.path() / "tiny.gguf";
  std::ofstream(model) << "GGUF";
  const auto p = manifest::CurrentPlatform();
  // Placed before Build, so the package is already there when the manager creates its runtime.
  testkit::InstallLlamaPackage(h_.dir.path() / "runtimes", kFake, p.os, p.arch, "cpu");
  Build(kFake, model);
  ASSERT_TRUE(h_.mgr->Start(base::Context()));
  // The whisper fake isn't marked uninstalled here, so neither runtime may log a skip.
  EXPECT_EQ(h_.logs->Count(logger::Level::kInfo, "运行时未安装，跳过启动"), 0);
  auto info = h_.mgr->LaunchModel(base::Context(), "tiny");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_TRUE(h_.events.Of("runtime_installing").empty());
  EXPECT_TRUE(Serves(info->Port));
}

// The real llama-server, installed by a launch from its package, serves
// the tiny model on the port the manager reports.
TEST_F(LlamaManagerTest, EngineLaunchRunsTheRealServer) {
  const fs::path exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const fs::path model = Env("BRINDELL_TEST_TINY_MODEL");
  // Comes before Build, which would otherwise read and copy files from empty paths when the
  // variables are unset.
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  Build(exe, model);
  ASSERT_TRUE(h_.mgr->Start(base::Context()));
  runtime::ModelStartOptions opts;
  auto chat = std::make_shared<runtime::ChatModelOptions>(runtime::NewChatModelOptions("text-generation"));
  // A small context and a single thread keep the real engine cheap to run.
  chat->ContextSize = 512;
  chat->Threads = 1;
  opts.Options = chat;
  auto info = h_.mgr->LaunchModel(base::Context(), "tiny", &opts);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(h_.mgr->GetRunningModelStatus("tiny"), "running");
  auto where = h_.mgr->GetModelRuntimeInfo("tiny");
  ASSERT_TRUE(where);
  EXPECT_EQ(where->Port, info->Port);
  EXPECT_TRUE(Serves(info->Port));
  ASSERT_TRUE(h_.mgr->StopModel("tiny"));
}

}  // namespace
}  // namespace brindell::manager
