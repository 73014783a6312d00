// The fixture of the ComfyUI tests: a runtimes folder whose ComfyUI package
// holds the fake engine as its interpreter (scripted as a ComfyUI server,
// tools/fake-engine/scripts/comfyui.json), a models folder, a downloader,
// and the log records the runtime wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file.h"
#include "downloader/downloader.h"
#include "manifest/platform.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "runtime/comfyui/runtime.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

namespace brindell::runtime::comfyui {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class ComfyUITest : public ::testing::Test {
 public:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("comfyui_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto p = manifest::CurrentPlatform();
    install_ = dir_ / "runtimes" / "comfyui" / p.os / p.arch / "cpu" / "1.0.0";
    python_ = install_ / "python_embeded" / "bin" / "python3";
    record_ = dir_ / "requests.jsonl";
    fs::create_directories(python_.parent_path());
    fs::create_directories(install_ / "ComfyUI");
    std::ofstream(install_ / "ComfyUI" / "main.py") << "# ComfyUI\n";
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", python_);
    std::ifstream in(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "comfyui.json");
    script_ = json::parse(in);
  }
  void TearDown() override {
    if (rt_) (void)rt_->Uninstall(base::Context());
    rt_.reset();
    fs::remove_all(dir_);
  }

  // Builds the runtime over the folders; models are its manifests.
  void Make(std::vector<manifest::ModelManifest> models = {}) {
    WriteScript();
    auto args = runtime::testutil::Args(
        (dir_ / "runtimes").string(),
        runtime::testutil::HostManifest("comfyui",
                                        {runtime::testutil::Version("1.0.0", "https://example.invalid/c.zip", "ab")}),
        "comfyui");
    args.model_manifests = std::move(models);
    args.storage.ModelsDir = models_dir().string();
    args.deps.logger = log_;
    downloader::Options opts;
    opts.CacheDir = (dir_ / "dlcache").string();
    opts.MaxRetries = 0;
    args.deps.downloader = std::make_shared<downloader::HTTPDownloader>(opts);
    auto created = CreateInitializedRuntime(std::move(args), ComfyUIRuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    rt_ = std::dynamic_pointer_cast<ComfyUIRuntime>(*created);
    ASSERT_TRUE(rt_);
    ComfyUITimings t;
    t.ready_step = 20ms;
    t.ready_limit = 20s;
    t.poll_interval = 20ms;
    t.max_failed_polls = 5;
    t.uninstall_cancel_pause = 1ms;
    rt_->SetTimings(t);
  }
  void WriteScript() {
    json s = script_;
    s["record"] = record_.string();
    ASSERT_TRUE(base::WriteFileAtomic(python_.string() + ".fake-engine.json", s.dump()));
  }
  // The replies of the script's route for method and path.
  json& Replies(const std::string& method, const std::string& path) {
    for (auto& r : script_["routes"]) {
      if (r["method"] == method && r["path"] == path) return r["replies"];
    }
    script_["routes"].push_back({{"method", method}, {"path", path}, {"replies", json::array()}});
    return script_["routes"].back()["replies"];
  }

  ModelInfo Model(const std::string& name) {
    ModelInfo m;
    m.Name = name;
    m.Type = "image-generation";
    return m;
  }
  // Starts name on a fresh port; returns the port.
  int StartModel(const std::string& name, const json& options = json::object()) {
    int port = testkit::FreeLoopbackPort();
    auto st = rt_->StartModel(base::Context(), Model(name), port, options);
    EXPECT_TRUE(st) << st.error().message();
    return port;
  }

  std::vector<json> Records(const std::string& event, const std::string& path = "") const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      // A line the fake is still writing is read on a later call.
      json r = json::parse(line, nullptr, false);
      if (r.is_discarded()) continue;
      if (r.value("event", "") == event && (path.empty() || r.value("path", "") == path)) out.push_back(r);
    }
    return out;
  }
  // The pid of the fake's latest start.
  pid_t ServerPid() const {
    auto starts = Records("start");
    return starts.empty() ? 0 : starts.back()["pid"].get<pid_t>();
  }

  fs::path models_dir() const { return dir_ / "models"; }
  fs::path models_root() const { return models_dir() / "comfyui"; }

  fs::path dir_, install_, python_, record_;
  json script_;
  std::shared_ptr<runtime::testutil::KeepingHandler> handler_ = std::make_shared<runtime::testutil::KeepingHandler>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(handler_);
  std::shared_ptr<ComfyUIRuntime> rt_;
};

// A copy of the start error st carries; nullopt when there is none.
inline std::optional<StartModelError> StartErr(const base::Status& st) {
  const StartModelError* e = st ? nullptr : AsStartModelError(st.error());
  if (!e) return std::nullopt;
  return *e;
}
// Its code; "" when there is none.
inline std::string StartCode(const base::Status& st) {
  auto e = StartErr(st);
  return e ? e->Code : "";
}

}  // namespace brindell::runtime::comfyui
