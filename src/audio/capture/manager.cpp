#include "audio/capture/manager.h"

#include "base/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace brindell::audio::capture {
namespace {

namespace pa = platform::audio;

// Every packet the capture hands on is one fragment of this length.
constexpr int kFragmentMS = 10;

std::int64_t NowMS() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

pa::SampleFormat FormatOf(const Request& r) {
  return {static_cast<int>(r.SampleRate), static_cast<int>(r.Channels), static_cast<int>(r.BitsPerSample)};
}

const pa::Endpoint* FindEndpoint(const std::vector<pa::Endpoint>& list, const std::string& name) {
  for (const auto& e : list) {
    if (e.Name == name) return &e;
  }
  return nullptr;
}

// The source that hears what a sink plays.
std::string monitorOf(const pa::Endpoint& sink) {
  return sink.MonitorSource.empty() ? sink.Name + ".monitor" : sink.MonitorSource;
}

// The source that records a capture source: a microphone by its ID or the
// server's default source, or the monitor of a speaker (or of the default sink).
base::Result<std::string> selectDevice(const pa::ServerEndpoints& eps, const std::string& source, const Request& r) {
  const bool mic = source == "mic";
  const std::string& id = mic ? r.MicDeviceID : r.SpeakerID;
  const base::Error not_found("audio device not found");
  if (base::IsBlank(id)) {
    const std::string& def = mic ? eps.DefaultSource : eps.DefaultSink;
    const pa::Endpoint* e = def.empty() ? nullptr : FindEndpoint(mic ? eps.Sources : eps.Sinks, def);
    // A server without a microphone names a monitor as its default source;
    // recording that would pass the speaker off as the microphone.
    if (e == nullptr || (mic && e->IsMonitor)) {
      if (mic) return base::WrapErr(not_found, "get default microphone: {}");
      return base::WrapErr(not_found, "get default speaker: {}");
    }
    return mic ? e->Name : monitorOf(*e);
  }
  const pa::Endpoint* e = FindEndpoint(mic ? eps.Sources : eps.Sinks, id);
  if (e == nullptr) return tl::unexpected(not_found);
  return mic ? e->Name : monitorOf(*e);
}

class platformSession;

struct captureWorker {
  std::string source;
  platformSession* session;
  bool readySent = false;
};

class platformSession : public Session {
 public:
  platformSession(std::shared_ptr<pa::Backend> backend, Request req, std::shared_ptr<base::Channel<PCMFrame>> out)
      : backend_(std::move(backend)),
        req_(std::move(req)),
        out_(std::move(out)),
        ready_(std::make_shared<base::Channel<std::optional<base::Error>>>(req_.Sources.size())),
        errs_(std::make_shared<base::Channel<SourceError>>(req_.Sources.size())),
        stopped_(std::make_shared<base::Channel<bool>>(1)) {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Nothing else holds the session now; a Stop that gave up waiting left
  // its closer to join the workers.
  ~platformSession() override {
    cancel_();
    if (closer_.joinable()) {
      closer_.join();
      return;
    }
    for (auto& w : workers_) {
      if (w.joinable()) w.join();
    }
  }

  // Starts one worker per source and waits until each has reported.
  base::Status Launch() {
    for (const auto& source : req_.Sources) {
      workers_.emplace_back([this, w = captureWorker{source, this}]() mutable { run(w); });
    }
    for (std::size_t i = 0; i < req_.Sources.size(); ++i) {
      auto msg = ready_->Recv();
      if (msg && *msg) {
        (void)Stop(base::Context());
        return tl::unexpected(**msg);
      }
    }
    return base::Ok();
  }

  std::shared_ptr<base::Channel<SourceError>> Errors() override { return errs_; }

  base::Status Pause(const base::Context& ctx) override { return setState(ctx, "paused"); }
  base::Status Resume(const base::Context& ctx) override { return setState(ctx, "recording"); }

  CaptureState State() override {
    std::lock_guard lock(mu_);
    return state_;
  }

  base::Status Stop(const base::Context& ctx) override {
    {
      std::lock_guard lock(mu_);
      if (state_ == "stopped") return ctx.Err();
      state_ = "stopped";
      cancel_();
      closer_ = std::jthread([this] {
        for (auto& w : workers_) {
          if (w.joinable()) w.join();
        }
        errs_->Close();
        stopped_->Close();
      });
    }
    stopped_->Recv(ctx);
    return ctx.Err();
  }

 private:
  base::Status setState(const base::Context& ctx, const char* state) {
    if (ctx.Done()) return ctx.Err();
    std::lock_guard lock(mu_);
    if (state_ == "stopped") return base::Err("capture session is stopped");
    state_ = state;
    return base::Ok();
  }

  void run(captureWorker& w) {
    auto st = captureLoop(w);
    if (st) return;
    if (w.readySent) {
      errs_->TrySend(SourceError{w.source, st.error()});
    } else {
      ready_->TrySend(st.error());
    }
  }

  base::Status captureLoop(captureWorker& w) {
    auto eps = backend_->ListEndpoints(ctx_);
    if (!eps) return tl::unexpected(eps.error());
    auto device = selectDevice(*eps, w.source, req_);
    if (!device) return tl::unexpected(device.error());
    auto stream = backend_->OpenRecord(*device, FormatOf(req_), kFragmentMS);
    if (!stream) {
      return base::WrapErr(stream.error(), "initialize {} capture with {}Hz/{}ch/{}bit PCM: {}", w.source,
                           req_.SampleRate, req_.Channels, req_.BitsPerSample);
    }
    w.readySent = true;
    ready_->TrySend(std::nullopt);
    std::int64_t sequence = 0;
    while (!ctx_.Done()) {
      auto packet = (*stream)->Read();
      if (!packet) return base::WrapErr(packet.error(), "{} get buffer: {}", w.source);
      if (packet->Data.empty()) continue;
      if (State() != "recording") continue;  // paused: read and dropped, no number used
      PCMFrame f;
      f.Source = w.source;
      f.Data = packet->Silent ? std::string(packet->Data.size(), '\0') : std::move(packet->Data);
      f.SampleRate = req_.SampleRate;
      f.Channels = req_.Channels;
      f.BitsPerSample = req_.BitsPerSample;
      f.Sequence = sequence;
      f.TimestampMS = NowMS();
      Level level = pcmLevel(f.Data, req_.BitsPerSample);
      f.LevelPeak = level.Peak;
      f.LevelRMS = level.RMS;
      if (!out_->Send(ctx_, std::move(f))) return base::Ok();
      ++sequence;
    }
    return base::Ok();
  }

  std::shared_ptr<pa::Backend> backend_;
  Request req_;
  std::shared_ptr<base::Channel<PCMFrame>> out_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::shared_ptr<base::Channel<std::optional<base::Error>>> ready_;
  std::shared_ptr<base::Channel<SourceError>> errs_;
  std::shared_ptr<base::Channel<bool>> stopped_;  // closed once every worker has ended
  std::mutex mu_;  // guards state_ and closer_
  CaptureState state_ = "recording";
  std::vector<std::jthread> workers_;
  std::jthread closer_;
};

class platformManager : public Manager, public Renderer {
 public:
  explicit platformManager(std::shared_ptr<pa::Backend> backend) : backend_(std::move(backend)) {}

  ~platformManager() override {
    std::lock_guard lock(players_mu_);
    players_.clear();  // joins playbacks that outlived their callers
  }

  base::Result<DeviceList> ListDevices(const base::Context& ctx) override {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    auto eps = backend_->ListEndpoints(ctx);
    if (!eps) return tl::unexpected(eps.error());
    DeviceList list;
    for (const auto& s : eps->Sources) {
      if (s.IsMonitor) continue;
      list.Microphones.push_back(
          Device{s.Name, s.Description, "mic", !s.Name.empty() && s.Name == eps->DefaultSource, "active"});
    }
    for (const auto& s : eps->Sinks) {
      list.Speakers.push_back(
          Device{s.Name, s.Description, "speaker", !s.Name.empty() && s.Name == eps->DefaultSink, "active"});
    }
    list.Microphones = normalizeDeviceList(std::move(list.Microphones));
    list.Speakers = normalizeDeviceList(std::move(list.Speakers));
    return list;
  }

  base::Result<std::shared_ptr<Session>> Start(const base::Context& ctx, const Request& req,
                                               std::shared_ptr<base::Channel<PCMFrame>> out) override {
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    // Validated as given: normalising twice would turn a list left empty
    // ("mix" alone) into the default pair.
    if (auto st = ValidateRequest(req); !st) return tl::unexpected(st.error());
    auto session = std::make_shared<platformSession>(backend_, NormalizeRequest(req), std::move(out));
    if (auto st = session->Launch(); !st) return tl::unexpected(st.error());
    return std::shared_ptr<Session>(std::move(session));
  }

  base::Status PlayPCM(const base::Context& ctx, const RenderRequest& req) override {
    if (ctx.Done()) return ctx.Err();
    if (req.Data.empty() || req.SampleRate < 1 || req.Channels < 1 || req.BitsPerSample != 16) {
      return base::Err("invalid PCM playback request");
    }
    auto result = std::make_shared<base::Channel<base::Status>>(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(players_mu_);
      std::erase_if(players_, [](const player& p) { return p.done->load(); });
      players_.push_back(player{done, std::jthread([backend = backend_, ctx, req, result, done] {
                                  pa::SampleFormat f{static_cast<int>(req.SampleRate), static_cast<int>(req.Channels),
                                                     static_cast<int>(req.BitsPerSample)};
                                  result->TrySend(backend->Play(ctx, req.SpeakerID, f, req.Data));
                                  done->store(true);
                                })});
    }
    auto st = result->Recv(ctx);
    if (!st) return ctx.Err();
    return *st;
  }

 private:
  struct player {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  std::shared_ptr<pa::Backend> backend_;
  std::mutex players_mu_;  // guards players_
  std::vector<player> players_;
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<platform::audio::Backend> backend) {
  return std::make_shared<platformManager>(backend ? std::move(backend) : platform::audio::NewPulseBackend());
}

}  // namespace brindell::audio::capture
