// Test helpers of the meeting feature: a log handler that keeps its records,
// the inference manager as the live engine sees it, with one running speech
// model on one runtime, a scripted inference manager for the model checks,
// a chat API that answers with scripted streams, a capture manager whose
// frames the test sends itself, and the engine fake as the FunASR runtime.
#pragma once

#include "audio/capture/capture.h"
#include "base/channel.h"
#include "base/file.h"
#include "base/json.h"
#include "logger/logger.h"
#include "manifest/platform.h"
#include "runtime/funasr_native/runtime.h"
#include "runtime/whisper_cpp/runtime.h"
#include "runtime/test_util.h"
#include "service/meeting/notes_summarizer.h"
#include "service/meeting/readiness.h"
#include "testing/port.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace brindell::service::meeting::testutil {

namespace capture = ::brindell::audio::capture;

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

// The "meeting:event" payloads a service sent, in order, as the panel gets them.
class PanelEvents {
 public:
  // The service's PanelEmit.
  std::function<void(const std::string&, const base::OrderedJson&)> Sink() {
    return [this](const std::string&, const base::OrderedJson& payload) {
      std::lock_guard lock(mu_);
      all_.push_back(nlohmann::json::parse(payload.dump()));
    };
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : all_) out.push_back(e["message"]);
    return out;
  }
  // The data of every event of that name.
  std::vector<nlohmann::json> Of(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& e : all_) {
      if (e["message"] == name) out.push_back(e["data"]);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    all_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> all_;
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

// A stream over fixed bytes, handed out a few at a time so that lines span reads.
class ScriptedStream : public ChatStreamReader {
 public:
  ScriptedStream(std::string data, std::function<void()> on_read = {})
      : data_(std::move(data)), on_read_(std::move(on_read)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (on_read_) on_read_();
    std::size_t k = std::min({n, data_.size() - at_, kPiece});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  base::Status Close() override {
    closed = true;
    return base::Ok();
  }
  bool closed = false;

 private:
  static constexpr std::size_t kPiece = 7;
  std::string data_;
  std::size_t at_ = 0;
  std::function<void()> on_read_;
};

struct ScriptedAnswer {
  int status = 200;
  std::string stream;  // the event lines
  std::string error_body;
};

// Answers each request with the next scripted answer (the last one repeats)
// and keeps every body it was sent.
class ScriptedChatClient : public ChatStreamClient {
 public:
  explicit ScriptedChatClient(std::vector<ScriptedAnswer> answers) : answers_(std::move(answers)) {}
  ChatStreamResponse OpenAIChatStream(const base::Context&, std::string body) override {
    bodies.push_back(base::Json::parse(body));
    const ScriptedAnswer& a = answers_[std::min(bodies.size() - 1, answers_.size() - 1)];
    ChatStreamResponse r;
    r.Status = a.status;
    r.ErrorBody = a.error_body;
    if (a.status == 200) r.Stream = std::make_unique<ScriptedStream>(a.stream, on_read);
    return r;
  }
  std::vector<base::Json> bodies;
  std::function<void()> on_read;

 private:
  std::vector<ScriptedAnswer> answers_;
};

// A capture session that only closes its error queue when stopped.
class ScriptedCaptureSession : public capture::Session {
 public:
  std::shared_ptr<base::Channel<capture::SourceError>> errors = std::make_shared<base::Channel<capture::SourceError>>(8);
  std::shared_ptr<base::Channel<capture::SourceError>> Errors() override { return errors; }
  base::Status Pause(const base::Context&) override {
    paused = true;
    return base::Ok();
  }
  base::Status Resume(const base::Context&) override {
    paused = false;
    return base::Ok();
  }
  capture::CaptureState State() override { return paused ? "paused" : "recording"; }
  std::atomic<bool> paused{false};
  std::function<void()> on_stop;  // runs first in Stop
  base::Status Stop(const base::Context&) override {
    if (on_stop) on_stop();
    errors->Close();
    return base::Ok();
  }
};

// A capture manager that hands the caller the frame queue of each session
// it starts, with the requests it was given; early frames are in the queue
// before Start returns.
class ScriptedCapture : public capture::Manager {
 public:
  base::Result<capture::DeviceList> ListDevices(const base::Context&) override { return capture::DeviceList{}; }
  base::Result<std::shared_ptr<capture::Session>> Start(const base::Context&, const capture::Request& req,
                                                        std::shared_ptr<base::Channel<capture::PCMFrame>> out) override {
    std::lock_guard lock(mu);
    requests.push_back(req);
    if (refusedMics.count(req.MicDeviceID)) return base::Err("audio device not found: {}", req.MicDeviceID);
    for (const auto& f : early) out->TrySend(f);
    queue = std::move(out);
    session = std::make_shared<ScriptedCaptureSession>();
    return std::shared_ptr<capture::Session>(session);
  }
  std::mutex mu;
  std::vector<capture::Request> requests;
  std::vector<capture::PCMFrame> early;
  std::set<std::string> refusedMics;  // microphones whose start fails
  std::shared_ptr<base::Channel<capture::PCMFrame>> queue;
  std::shared_ptr<ScriptedCaptureSession> session;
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
    t.ready_limit = std::chrono::seconds(60);
    t.port_probe = std::chrono::milliseconds(100);
    t.live_partial_every = std::chrono::milliseconds(0);
    whisper->SetTimings(t);
    runtime::ModelInfo model;
    model.Name = kModel;
    model.Type = "asr";
    model.InferenceEngines = {"whisper-cpp"};
    model.InstallPath = model_file.string();
    models->port = testkit::FreeLoopbackPort();
    if (auto st = whisper->StartModel(base::Context(), model, models->port, base::Json{{"threads", 2}}); !st) return st;
    models->runtime = rt;
    return base::Ok();
  }
  std::filesystem::path dir_;
};

inline std::string chunk(const std::string& content) {
  return "data: " + base::Json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

}  // namespace brindell::service::meeting::testutil
