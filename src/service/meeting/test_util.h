// Test helpers of the meeting feature: a log handler that keeps its records,
// the inference manager as the live engine sees it, with one running speech
// model on one runtime, a scripted inference manager for the model checks,
// a chat API that answers with scripted streams, and a capture manager whose
// frames the test sends itself.
#pragma once

#include "audio/capture/capture.h"
#include "base/channel.h"
#include "base/json.h"
#include "logger/logger.h"
#include "service/meeting/notes_summarizer.h"
#include "service/meeting/readiness.h"

#include <algorithm>
#include <atomic>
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

class RunningASRModels final : public ASRRuntimeProvider {
 public:
  std::shared_ptr<runtime::Runtime> runtime;
  int port = 4321;
  // An installed FunASR model of that name.
  base::Result<runtime::ModelInfo> GetModelInfo(const std::string& name) override {
    runtime::ModelInfo model{name};
    model.Type = "asr";
    model.InferenceEngines = {"funasr-native"};
    model.Status = "installed";
    return model;
  }
  base::Result<std::optional<runtime::ModelRuntimeInfo>> GetModelRuntimeInfo(const std::string& name) override {
    runtime::ModelRuntimeInfo info;
    info.Name = name;
    info.InferenceEngine = "funasr-native";
    info.RunStatus = "running";
    info.Port = port;
    return std::optional<runtime::ModelRuntimeInfo>(info);
  }
  base::Result<runtime::RunStatus> GetRunningModelStatus(const std::string&) override { return std::string("running"); }
  base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name&) override { return runtime; }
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
  base::Result<std::shared_ptr<runtime::Runtime>> GetRuntime(const runtime::Name&) override {
    return base::Err("runtime not found");
  }
  base::Result<runtime::ModelRuntimeInfo> LaunchModel(const base::Context&, const std::string& name,
                                                      runtime::ModelStartOptions* options) override {
    launched.push_back(name);
    if (options) launch_options = *options;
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
  base::Status Stop(const base::Context&) override {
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

inline std::string chunk(const std::string& content) {
  return "data: " + base::Json{{"choices", {{{"delta", {{"content", content}}}}}}}.dump() + "\n\n";
}

}  // namespace brindell::service::meeting::testutil
