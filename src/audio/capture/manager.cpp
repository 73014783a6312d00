#include "audio/capture/manager.h"

#include "base/sync/task_group.h"
#include "base/text/text.h"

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

struct captureWorker {
  std::string source;
  bool readySent = false;
};

// What a session's capture workers use. The workers share it with the
// session and keep it alive after the session is gone: a worker can sit in a
// read of the sound server, which has no time-out, long after its session
// gave up waiting for it, and no destructor may wait for that.
class sessionCore {
 public:
  sessionCore(std::shared_ptr<pa::Backend> backend, Request req, std::shared_ptr<base::Channel<PCMFrame>> out)
      : backend_(std::move(backend)),
        req_(std::move(req)),
        out_(std::move(out)),
        ready_(std::make_shared<base::Channel<std::optional<base::Error>>>(req_.Sources.size())),
        errs_(std::make_shared<base::Channel<SourceError>>(req_.Sources.size())),
        stopped_(std::make_shared<base::Channel<bool>>(1)) {
    std::tie(ctx_, cancel_) = base::WithCancel(base::Context());
  }

  const Request& request() const { return req_; }
  std::shared_ptr<base::Channel<std::optional<base::Error>>> ready() { return ready_; }
  std::shared_ptr<base::Channel<SourceError>> errors() { return errs_; }
  std::shared_ptr<base::Channel<bool>> stopped() { return stopped_; }

  // Counts the workers before any starts.
  void expectWorkers(std::size_t n) {
    std::lock_guard lock(mu_);
    workersLeft_ = n;
  }

  // One worker's whole life; the last one out after a stop closes the queues.
  void runWorker(const std::string& source) {
    captureWorker w{source};
    auto st = captureLoop(w);
    if (!st) {
      if (w.readySent) {
        errs_->TrySend(SourceError{w.source, st.error()});
      } else {
        ready_->TrySend(st.error());
      }
    }
    workerEnded();
  }
  // A worker that never started, as if it had ended at once with err.
  void workerNotStarted(const base::Error& err) {
    ready_->TrySend(err);
    workerEnded();
  }

  CaptureState State() {
    std::lock_guard lock(mu_);
    return state_;
  }
  base::Status setState(const base::Context& ctx, const char* state) {
    if (ctx.Done()) return ctx.Err();
    std::lock_guard lock(mu_);
    if (state_ == "stopped") return base::Err("capture session is stopped");
    state_ = state;
    return base::Ok();
  }

  // Ends the workers' context; true for the first call only.
  bool requestStop() {
    bool first = false;
    bool all_ended = false;
    {
      std::lock_guard lock(mu_);
      if (state_ != "stopped") {
        first = true;
        state_ = "stopped";
      }
      all_ended = workersLeft_ == 0 && !closed_;
      if (all_ended) closed_ = true;
    }
    cancel_();
    if (all_ended) closeQueues();
    return first;
  }

 private:
  void workerEnded() {
    bool close = false;
    {
      std::lock_guard lock(mu_);
      if (workersLeft_ > 0) --workersLeft_;
      close = workersLeft_ == 0 && state_ == "stopped" && !closed_;
      if (close) closed_ = true;
    }
    if (close) closeQueues();
  }
  void closeQueues() {
    errs_->Close();
    stopped_->Close();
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
  std::shared_ptr<base::Channel<bool>> stopped_;  // closed once stopped and every worker has ended
  std::mutex mu_;  // guards state_, workersLeft_ and closed_
  CaptureState state_ = "recording";
  std::size_t workersLeft_ = 0;
  bool closed_ = false;
};

class platformSession : public Session {
 public:
  explicit platformSession(std::shared_ptr<sessionCore> core) : core_(std::move(core)) {}

  // Stops without waiting: workers still running end on their own, and the
  // manager's task group joins them.
  ~platformSession() override { core_->requestStop(); }

  // Starts one worker per source on tasks and waits until each has reported.
  base::Status Launch(base::TaskGroup& tasks) {
    const auto& sources = core_->request().Sources;
    core_->expectWorkers(sources.size());
    for (const auto& source : sources) {
      auto started = tasks.Spawn([core = core_, source] { core->runWorker(source); });
      if (!started) core_->workerNotStarted(started.error());
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto msg = core_->ready()->Recv();
      if (msg && *msg) {
        (void)Stop(base::Context());
        return tl::unexpected(**msg);
      }
    }
    return base::Ok();
  }

  std::shared_ptr<base::Channel<SourceError>> Errors() override { return core_->errors(); }

  base::Status Pause(const base::Context& ctx) override { return core_->setState(ctx, "paused"); }
  base::Status Resume(const base::Context& ctx) override { return core_->setState(ctx, "recording"); }
  CaptureState State() override { return core_->State(); }

  base::Status Stop(const base::Context& ctx) override {
    if (!core_->requestStop()) return ctx.Err();
    core_->stopped()->Recv(ctx);
    return ctx.Err();
  }

 private:
  std::shared_ptr<sessionCore> core_;
};

class platformManager : public Manager, public Renderer {
 public:
  explicit platformManager(std::shared_ptr<pa::Backend> backend) : backend_(std::move(backend)) {}

  ~platformManager() override {
    {
      std::lock_guard lock(players_mu_);
      players_.clear();  // joins playbacks that outlived their callers
    }
    {
      std::lock_guard lock(sessions_mu_);
      for (auto& weak : sessions_) {
        if (auto core = weak.lock()) core->requestStop();
      }
    }
    workers_.Join();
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
    auto core = std::make_shared<sessionCore>(backend_, NormalizeRequest(req), std::move(out));
    {
      std::lock_guard lock(sessions_mu_);
      std::erase_if(sessions_, [](const std::weak_ptr<sessionCore>& w) { return w.expired(); });
      sessions_.push_back(core);
    }
    auto session = std::make_shared<platformSession>(std::move(core));
    if (auto st = session->Launch(workers_); !st) return tl::unexpected(st.error());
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
  std::mutex sessions_mu_;  // guards sessions_
  std::vector<std::weak_ptr<sessionCore>> sessions_;  // stopped when the manager goes
  base::TaskGroup workers_;  // every session's capture workers
};

}  // namespace

std::shared_ptr<Manager> NewManager(std::shared_ptr<platform::audio::Backend> backend) {
  return std::make_shared<platformManager>(backend ? std::move(backend) : platform::audio::NewPulseBackend());
}

}  // namespace brindell::audio::capture
