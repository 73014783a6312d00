// Test helpers of live transcription: a log handler that keeps its records,
// the inference manager as the live engine sees it, with one running speech
// model on one runtime, a scripted inference manager for the model checks,
// and the engine fake as the FunASR and the whisper.cpp runtime.
#pragma once

#include "base/file.h"
#include "base/text/json.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "platform/hardware/perf.h"
#include "runtime/funasr_native/runtime.h"
#include "runtime/whisper_cpp/runtime.h"
#include "runtime/test_util.h"
#include "service/meeting/live/readiness.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brindell::service::meeting::testutil {

class MeetingLogs : public logger::Handler {
 public:
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    std::lock_guard lock(mu_);
    records_.push_back(r);
  }
  // The records with this message (of this level, when one is given).
  std::vector<logger::Record> Of(const std::string& message, std::optional<logger::Level> level = std::nullopt) {
    std::lock_guard lock(mu_);
    std::vector<logger::Record> out;
    for (const auto& r : records_) {
      if (r.message == message && (!level || r.level == *level)) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<logger::Record> records_;
};

class RunningASRModels final : public ASRRuntimeProvider {
 public:
  std::shared_ptr<runtime::Runtime> runtime;
  int port = 4321;
  std::string engine = "funasr-native";
  // An installed model of that name on engine.
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override {
    runtime::ModelInfo model{name};
    model.Type = "asr";
    model.InferenceEngines = {engine};
    model.Status = "installed";
    return model;
  }
  base::Result<std::optional<runtime::ModelRuntimeInfo>> GetModelRuntimeInfo(const std::string& name) override {
    runtime::ModelRuntimeInfo info;
    info.Name = name;
    info.InferenceEngine = engine;
    info.RunStatus = "running";
    info.Port = port;
    return std::optional<runtime::ModelRuntimeInfo>(info);
  }
  base::Result<runtime::RunStatus> GetRunningModelStatus(const std::string&) override { return std::string("running"); }
  base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name& name) override {
    if (name != engine) return base::Err("runtime not found");
    return runtime;
  }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string&,
                                                      runtime::ModelStartOptions*) override {
    return runtime::ModelRuntimeInfo{};
  }
  base::Status StopModel(const std::string&) override { return base::Ok(); }
};

// The inference manager as the meeting feature sees it: a catalogue of
// models, their run status and a launch that sets the status it is told to.
class FakeMeetingModels final : public ASRRuntimeProvider {
 public:
  std::map<std::string, runtime::ModelInfo> models;
  std::map<std::string, std::string> status;
  std::map<std::string, runtime::ModelRuntimeInfo> runtime_infos;
  std::optional<base::Error> status_error;
  std::optional<base::Error> launch_error;
  std::string status_after_launch = "running";
  std::vector<std::string> launched;
  std::optional<runtime::ModelStartOptions> launch_options;
  std::function<void()> on_launch;  // runs inside LaunchModel, before it answers
  std::map<std::string, std::shared_ptr<runtime::Runtime>> runtimes;  // by kind; the rest are not found

  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override {
    auto it = models.find(name);
    if (it == models.end()) return base::Err("can't find model [{}]", name);
    return it->second;
  }
  // The installed ones, by name, with the run status set in status.
  base::Result<std::vector<runtime::ModelInfo>> ListInstalledModels() override {
    std::vector<runtime::ModelInfo> out;
    for (const auto& [name, m] : models) {
      if (m.Status != runtime::kInstallStatusInstalled) continue;
      out.push_back(m);
      if (auto it = status.find(name); it != status.end()) out.back().RuntimeInfo.RunStatus = it->second;
    }
    return out;
  }
  base::Result<std::optional<runtime::ModelRuntimeInfo>> GetModelRuntimeInfo(const std::string& name) override {
    auto it = runtime_infos.find(name);
    if (it == runtime_infos.end()) return std::optional<runtime::ModelRuntimeInfo>();
    return std::optional<runtime::ModelRuntimeInfo>(it->second);
  }
  base::Result<runtime::RunStatus> GetRunningModelStatus(const std::string& name) override {
    if (status_error) return tl::unexpected(*status_error);
    auto it = status.find(name);
    return it == status.end() ? std::string("stopped") : it->second;
  }
  base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name& name) override {
    auto it = runtimes.find(name);
    if (it == runtimes.end()) return base::Err("runtime not found");
    return it->second;
  }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string& name,
                                                      runtime::ModelStartOptions* options) override {
    launched.push_back(name);
    if (options) launch_options = *options;
    if (on_launch) on_launch();
    if (launch_error) return tl::unexpected(*launch_error);
    status[name] = status_after_launch;
    return runtime::ModelRuntimeInfo{};
  }
  base::Status StopModel(const std::string&) override { return base::Ok(); }
};

// The native FunASR runtime with the engine fake installed as its server,
// serving "funasr-nano" on free loopback ports with a scripted answer to the
// live route, and the inference manager that reports the model running.
class FakeFunAsr {
 public:
  static constexpr const char* kModel = "funasr-nano";
  ~FakeFunAsr() {
    if (rt) (void)rt->StopModel(base::Context(), kModel);
  }
  // Installs the fake_engine program as the server under dir and starts it;
  // live_reply is the live route's one reply.
  base::Status Start(const std::filesystem::path& fake_engine, const std::filesystem::path& dir,
                     const base::Json& live_reply) {
    namespace fs = std::filesystem;
    dir_ = dir;
    const auto p = manifest::CurrentPlatform();
    const fs::path root = dir / "runtimes";
    const fs::path exe = root / "funasr-native" / p.os / p.arch / "cpu" / "1.0.0" / "bin" /
                         std::string(runtime::funasr_native::kFunAsrServerExecutable);
    fs::create_directories(exe.parent_path());
    fs::copy_file(fake_engine, exe, fs::copy_options::overwrite_existing);
    base::Json script = {
        {"port", {{"arg", "--http-port"}}},
        {"also_listen", {"--ws-port"}},
        {"record", (dir / "requests.jsonl").string()},
        {"routes",
         {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
          {{"method", "POST"}, {"path", "/v1/audio/transcriptions/live"}, {"replies", {live_reply}}}}}};
    if (auto st = base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()); !st) return st;

    auto v = runtime::testutil::Version("1.0.0", "https://example.invalid/funasr.zip", "ab");
    auto m = runtime::testutil::HostManifest("funasr-native", {v}, "cpu");
    auto args = runtime::testutil::Args(root.string(), m, "funasr-native", runtime::testutil::FakeHost("cpu"));
    args.storage.ModelsDir = (dir / "models").string();
    args.deps.log_dir = (dir / "logs").string();
    auto created =
        runtime::CreateInitializedRuntime(std::move(args), runtime::funasr_native::FunAsrNativeRuntimeBuilder());
    if (!created) return tl::unexpected(created.error());
    rt = *created;
    auto* funasr = dynamic_cast<runtime::funasr_native::FunAsrNativeRuntime*>(rt.get());
    runtime::funasr_native::FunAsrTimings t;
    t.startup_limit = std::chrono::seconds(20);
    t.ready_step = std::chrono::milliseconds(50);
    funasr->SetTimings(t);
    runtime::ModelInfo model;
    model.Name = kModel;
    model.Type = "asr";
    model.InferenceEngines = {"funasr-native"};
    model.InstallPath = (dir / "models" / kModel).string();
    fs::create_directories(model.InstallPath);
    models->port = testkit::FreeLoopbackPortPair();
    if (auto st = funasr->StartModel(base::Context(), model, models->port, base::Json{{"enable_vad", false}}); !st) {
      return st;
    }
    models->runtime = rt;
    return base::Ok();
  }
  // The live requests the fake has recorded.
  std::vector<base::Json> LiveRequests() const {
    std::vector<base::Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      base::Json j = base::Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("path", "") == "/v1/audio/transcriptions/live") out.push_back(std::move(j));
    }
    return out;
  }

  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<RunningASRModels> models = std::make_shared<RunningASRModels>();

 private:
  std::filesystem::path dir_;
};

// The whisper.cpp runtime serving "whisper-base" on a free loopback port:
// either the engine fake installed as its whisper-server, answering
// "/inference" with the given replies in turn, or a real whisper-server
// build (its folder's server and shared libraries) with a model file; and
// the inference manager that reports the model running there.
class FakeWhisper {
 public:
  static constexpr const char* kModel = "whisper-base";
  ~FakeWhisper() {
    if (rt) (void)rt->StopModel(base::Context(), kModel);
  }
  base::Status StartFake(const std::filesystem::path& fake_engine, const std::filesystem::path& dir,
                         const base::Json& replies) {
    namespace fs = std::filesystem;
    const fs::path exe = install(dir) / std::string(runtime::whisper_cpp::kWhisperServerExecutable);
    fs::copy_file(fake_engine, exe, fs::copy_options::overwrite_existing);
    base::Json script = {
        {"record", (dir / "requests.jsonl").string()},
        {"ready_console", {{{"text", "whisper server listening at http://127.0.0.1"}}}},
        {"routes",
         {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
          {{"method", "POST"}, {"path", "/inference"}, {"replies", replies}}}}};
    if (auto st = base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()); !st) return st;
    std::ofstream(dir / "model.bin") << "ggml";
    return start(dir, dir / "model.bin");
  }
  base::Status StartReal(const std::string& server, const std::string& model_file, const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path to = install(dir);
    for (const auto& e : fs::directory_iterator(fs::path(server).parent_path())) {
      const std::string name = e.path().filename().string();
      if (name == runtime::whisper_cpp::kWhisperServerExecutable ||
          (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos)) {
        fs::copy(e.path(), to / name, fs::copy_options::copy_symlinks | fs::copy_options::overwrite_existing);
      }
    }
    return start(dir, model_file);
  }
  // The audio files the server was sent, in order (engine fake only).
  std::vector<base::Json> Inferences() const {
    std::vector<base::Json> out;
    std::ifstream in(dir_ / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      base::Json j = base::Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("path", "") == "/inference") out.push_back(std::move(j));
    }
    return out;
  }

  std::shared_ptr<runtime::Runtime> rt;
  std::shared_ptr<RunningASRModels> models = [] {
    auto m = std::make_shared<RunningASRModels>();
    m->engine = "whisper-cpp";
    return m;
  }();

 private:
  std::filesystem::path install(const std::filesystem::path& dir) {
    dir_ = dir;
    const auto p = manifest::CurrentPlatform();
    const auto to = dir / "runtimes" / "whisper-cpp" / p.os / p.arch / "cpu" / "1.0.0";
    std::filesystem::create_directories(to);
    return to;
  }
  base::Status start(const std::filesystem::path& dir, const std::filesystem::path& model_file) {
    auto v = runtime::testutil::Version("1.0.0", "https://example.invalid/whisper.zip", "ab");
    auto m = runtime::testutil::HostManifest("whisper-cpp", {v}, "cpu");
    auto args = runtime::testutil::Args((dir / "runtimes").string(), m, "whisper-cpp",
                                        runtime::testutil::FakeHost("cpu"));
    args.deps.processor_limit = nullptr;  // the engine's threads follow the test's processors
    args.storage.ModelsDir = (dir / "models").string();
    args.deps.log_dir = (dir / "logs").string();
    auto created = runtime::CreateInitializedRuntime(std::move(args), runtime::whisper_cpp::WhisperCppRuntimeBuilder());
    if (!created) return tl::unexpected(created.error());
    rt = *created;
    auto* whisper = dynamic_cast<runtime::whisper_cpp::WhisperCppRuntime*>(rt.get());
    runtime::whisper_cpp::WhisperCppTimings t;
    t.ready_limit = testkit::Deadline(testkit::Slow::kModelStart);
    t.port_probe = std::chrono::milliseconds(100);
    t.live_partial_every = std::chrono::milliseconds(0);
    whisper->SetTimings(t);
    runtime::ModelInfo model;
    model.Name = kModel;
    model.Type = "asr";
    model.InferenceEngines = {"whisper-cpp"};
    model.InstallPath = model_file.string();
    models->port = testkit::FreeLoopbackPort();
    // Two threads, or one where the test holds a single processor (more is refused).
    const int threads = platform::ProcessorLimit() == 1 ? 1 : 2;
    if (auto st = whisper->StartModel(base::Context(), model, models->port, base::Json{{"threads", threads}}); !st) {
      return st;
    }
    models->runtime = rt;
    return base::Ok();
  }
  std::filesystem::path dir_;
};

}  // namespace brindell::service::meeting::testutil
