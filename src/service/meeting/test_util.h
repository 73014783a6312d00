// Test helpers of the meeting service: the panel events it sends and a
// capture manager whose frames the test sends itself, over the helpers of
// live transcription and of the notes.
#pragma once

#include "audio/capture/capture.h"
#include "base/sync/channel.h"
#include "base/text/json.h"
#include "service/meeting/live/test_util.h"
#include "service/meeting/notes/test_util.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace brindell::service::meeting::testutil {

namespace capture = ::brindell::audio::capture;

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

}  // namespace brindell::service::meeting::testutil
