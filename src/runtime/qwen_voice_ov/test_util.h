// The fixture of the Qwen voice tests: the engine fake installed as the
// package's qwen3-tts-asr-api, steered by its script beside it, which records
// what the runtime started it with and every request it got.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/text/json.h"
#include "manifest/platform.h"
#include "runtime/contract/health.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "runtime/qwen_voice_ov/runtime.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"

namespace brindell::runtime::qwen_voice_ov {

using base::Json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const StartModelError* StartErr(const base::Status& st) { return st ? nullptr : AsStartModelError(st.error()); }

// A JSON route of the fake that answers the given replies in turn.
inline Json Route(std::string method, std::string path, Json replies) {
  return {{"method", std::move(method)}, {"path", std::move(path)}, {"replies", std::move(replies)}};
}

class QwenFixture : public ::testing::Test {
 protected:
  // The models of the catalogue and their "model_type" (none for "plain").
  static constexpr const char* kModels[][2] = {
      {"asr", "asr_1.7b"}, {"clone", "base"}, {"voice", "custom_voice"}, {"design", "voice_design"}, {"plain", ""}};

  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("qwen_voice_{}_{}", ::getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    auto p = manifest::CurrentPlatform();
    install_ = dir_ / "runtimes" / "qwen-voice-ov" / p.os / p.arch / "cpu" / "1.0.0";
    fs::create_directories(install_);
    exe_ = install_ / "qwen3-tts-asr-api";
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe_);
    record_ = dir_ / "requests.jsonl";
    for (const auto& m : kModels) fs::create_directories(dir_ / "models" / m[0]);
    Script(Json::object());
  }
  void TearDown() override {
    rt_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The default routes: loads answer "m1", "m2", ... in turn.
  static Json DefaultRoutes() {
    Json loads = Json::array();
    for (int i = 1; i <= 6; ++i)
      loads.push_back({{"json", {{"model_id", fmt::format("m{}", i)}, {"status", "loaded"}}}});
    Json speech = {{{"json",
                     {{"audio_filename", "a.wav"},
                      {"audio_url", "/files/a.wav"},
                      {"sample_rate", 24000},
                      {"duration", 1.5},
                      {"inference_time", 0.25},
                      {"rtf", 0.1},
                      {"model_id", "m1"},
                      {"model_type", "base"}}}}};
    return Json::array({
        Route("POST", "/model/load", loads),
        Route("POST", "/model/unload", {{{"json", {{"status", "unloaded"}}}}}),
        Route("GET", "/health", {{{"json", {{"status", "ok"}}}}}),
        Route("POST", "/asr/transcribe",
              {{{"json",
                 {{"text", "hello"},
                  {"language", "en"},
                  {"audio_duration", 2.5},
                  {"inference_time", 0.5},
                  {"rtf", 0.2},
                  {"model_id", "m1"},
                  {"model_type", "asr_1.7b"}}}}}),
        Route("POST", "/tts/voice_clone", speech),
        Route("POST", "/tts/custom_voice", speech),
        Route("POST", "/tts/voice_design", speech),
    });
  }

  // The fake's behaviour: the given keys over a service that says it is up
  // once its port is open and answers the default routes; "routes" in extra
  // are registered after the default ones, so they win.
  void Script(Json extra) {
    Json routes = DefaultRoutes();
    if (extra.contains("routes")) {
      for (auto& r : extra["routes"]) routes.push_back(r);
    }
    Json script = {
        {"record", record_.string()},
        {"ready_console", {{{"stream", "stderr"}, {"text", "INFO:     Uvicorn running on http://127.0.0.1"}}}},
        {"routes", routes}};
    for (auto& [k, v] : extra.items()) {
      if (k != "routes") script[k] = v;
    }
    ASSERT_TRUE(base::WriteFileAtomic(exe_.string() + ".fake-engine.json", script.dump()));
  }

  void Build(bool installed = true) {
    std::vector<manifest::XPUVersion> versions;
    if (installed) versions.push_back(testutil::Version("1.0.0", "https://example.invalid/q.zip", "ab"));
    auto m = testutil::HostManifest("qwen-voice-ov", versions);
    auto args = testutil::Args((dir_ / "runtimes").string(), m, "qwen-voice-ov");
    for (const auto& [name, type] : kModels) {
      auto model = testutil::HostModel(name, {}, "cpu", {"qwen-voice-ov"});
      model.type = std::string(name) == "asr" ? "asr" : "tts";
      model.parameters = std::string(type).empty() ? Json::object() : Json{{"model_type", type}};
      args.model_manifests.push_back(model);
    }
    args.storage.ModelsDir = (dir_ / "models").string();
    args.deps.log_dir = (dir_ / "logs").string();
    auto created = CreateInitializedRuntime(std::move(args), QwenVoiceOvRuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    rt_ = std::dynamic_pointer_cast<QwenVoiceOvRuntime>(*created);
    ASSERT_TRUE(rt_);
    QwenVoiceTimings t;
    t.ready_limit = 10s;
    t.port_window = 500ms;
    t.port_dial = 100ms;
    t.probe = 1s;
    t.load_request = 5s;
    t.unload_request = 2s;
    t.asr_request = 10s;
    t.tts_request = 10s;
    rt_->SetTimings(t);
  }

  ModelInfo Model(const std::string& name) {
    ModelInfo m;
    m.Name = name;
    m.InstallPath = (dir_ / "models" / name).string();
    m.InferenceEngines = {"qwen-voice-ov"};
    m.Parameters = Json::object();
    for (const auto& [n, type] : kModels) {
      if (n == name && !std::string(type).empty()) m.Parameters = {{"model_type", type}};
    }
    return m;
  }
  base::Status StartNamed(const std::string& name, int port) {
    return rt_->StartModel(base::Context(), Model(name), port, Json::object());
  }

  // The recorded events: the starts ("start") or the requests to one path.
  std::vector<Json> Events(const std::string& path) {
    std::vector<Json> out;
    auto text = base::ReadFile(record_);
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json e = Json::parse(line);
      if (e.value("path", "") == path || (path == "start" && e.value("event", "") == "start")) out.push_back(e);
    }
    return out;
  }
  static Json Body(const Json& event) { return Json::parse(event.value("body", "{}")); }

  // The live (not zombie) processes running the installed service.
  std::vector<pid_t> Services() {
    return testkit::ProcessesRunning(exe_);
  }

  fs::path dir_, install_, exe_, record_;
  std::shared_ptr<QwenVoiceOvRuntime> rt_;
};

}  // namespace brindell::runtime::qwen_voice_ov
