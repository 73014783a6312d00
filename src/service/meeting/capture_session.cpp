// A meeting's capture session: its start with the audio processor, the
// frame consumer, and the bounded stop.
#include "service/meeting/capture_session.h"

#include "base/text/text.h"
#include "logger/logger.h"
#include "service/meeting/audio/mixer.h"
#include "service/meeting/audio_devices.h"
#include "service/meeting/capture_pipeline.h"
#include "service/meeting/store/helpers.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>

namespace brindell::service::meeting {
namespace {

using std::chrono::milliseconds;

// Bounds how many captured frames can wait for the consumer while a store is slow.
constexpr std::size_t kCaptureFrameQueue = 64;
constexpr milliseconds kConsumerTick{50};
// Serves twice: as the grace period after the consumer starts, and as the length of silence that
// counts as missing frames.
constexpr milliseconds kMissingFramesAfter{3000};
constexpr milliseconds kLevelInterval{250};

// The -1 for a source with nothing stored makes the callers' "+ 1" come out as 0, the first number
// of a new recording. A last stored 41 gives 42 in the same way.
std::int64_t lastStored(const std::map<std::string, std::int64_t>& seqs, const std::string& source) {
  auto it = seqs.find(source);
  return it == seqs.end() ? -1 : it->second;
}

}  // namespace

// Members are initialised in the order the header declares them, and two depend on it: request_
// reads options_, since start.options has been moved from by then, and clock_ reads hooks_.
// Reordering the declarations would make them read members that do not exist yet.
activeCaptureSession::activeCaptureSession(captureSessionStart start, captureSessionHooks hooks)
    : meetingID_(std::move(start.meetingID)),
      options_(std::move(start.options)),
      request_(captureRequestFromMeetingOptions(options_)),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? hooks_.clock : base::SteadyClock()) {
  // The feed hangs from a context of its own, not from the consumer's, so Stop can release a
  // blocked transcription write while the consumer goes on storing frames.
  std::tie(feed_, feedCancel_) = base::WithCancel(base::Context());
}

// The consumer's task holds a shared_ptr to the session, so the owner letting go of its pointer
// does not bring this on while that task still runs.
activeCaptureSession::~activeCaptureSession() { cancelAll(); }

// Stop ends with this on its success and failure paths and the destructor calls it again, so both
// cancel functions must bear being called repeatedly.
void activeCaptureSession::cancelAll() {
  cancel_();
  feedCancel_();
}

// Runs on whichever thread calls it: the starter's during setUpProcessor, the consumer's
// afterwards.
void activeCaptureSession::emit(const std::string& name, const base::OrderedJson& data) const {
  if (hooks_.emit) hooks_.emit(name, data);
}

// The order matters. Processor, queue and numbering are in place before the backend starts,
// because its workers may fill the queue at once, and the consumer is spawned last, because it
// reads these fields without a lock. A failure after the backend has started stops it and closes
// the processor before the error is returned.
base::Result<std::shared_ptr<activeCaptureSession>> activeCaptureSession::Start(const base::Context& ctx,
                                                                                capture::Manager& manager,
                                                                                base::TaskGroup& tasks,
                                                                                captureSessionStart start,
                                                                                captureSessionHooks hooks) {
  // These are taken out first because start is moved into the constructor below.
  const bool paused = start.paused;
  const MeetingSettings settings = start.settings;
  const auto last = std::move(start.lastSequences);
  // Not make_shared: the constructor is the class's own.
  std::shared_ptr<activeCaptureSession> s(new activeCaptureSession(std::move(start), std::move(hooks)));
  const capture::Request& req = s->request_;
  logger::Logger& log = *s->hooks_.logger;
  // Rooted in a fresh context rather than ctx, so the consumer does not end with the call that
  // started it; cancel_ ends it.
  auto [consumer_ctx, cancel] = base::WithCancel(base::Context());
  s->cancel_ = cancel;

  s->setUpProcessor(settings);
  s->frames_ = std::make_shared<base::Channel<capture::PCMFrame>>(kCaptureFrameQueue);
  // Nothing is ever sent here; closing it is the whole signal.
  s->done_ = std::make_shared<base::Channel<bool>>(1);
  const auto requested = normalizeMeetingSources(s->options_.Sources);
  // Whether to mix is read from the sources the caller asked for, while captureSources_ below
  // holds what the backend is told to record. The mix is made here and is not a captured source.
  s->mix_ = std::find(requested.begin(), requested.end(), "mix") != requested.end();
  s->captureSources_ = req.Sources;
  // The backend's numbers are shifted to follow what is stored: with 41 stored last for a source,
  // its offset is 42 and the captured frame 3 becomes 45.
  for (const auto& src : s->captureSources_) s->sequenceOffsets_[src] = lastStored(last, src) + 1;
  // The mixer numbers its own frames from this value, so they get no offset later.
  s->mixNextSequence_ = lastStored(last, "mix") + 1;

  const std::string& meeting_id = s->meetingID_;
  // The device list only feeds the log; a failure here does not stop the capture from starting.
  if (auto devices = manager.ListDevices(ctx); !devices) {
    log.Warn("meeting audio device list failed before capture",
             {{"meeting_id", meeting_id}, {"error", devices.error().message()}});
  } else {
    log.Info("meeting audio devices before capture",
             {{"meeting_id", meeting_id},
              {"default_mic", defaultAudioDeviceLogValue(devices->Microphones)},
              {"default_speaker", defaultAudioDeviceLogValue(devices->Speakers)},
              {"mic_count", static_cast<std::int64_t>(devices->Microphones.size())},
              {"speaker_count", static_cast<std::int64_t>(devices->Speakers.size())}});
  }
  log.Info("meeting audio capture starting",
           {{"meeting_id", meeting_id},
            {"requested_sources", base::Join(s->options_.Sources, ",")},
            {"capture_sources", base::Join(s->captureSources_, ",")},
            {"mic_device_id", s->options_.MicDeviceID},
            {"speaker_device_id", s->options_.SpeakerDeviceID},
            {"sample_rate", req.SampleRate},
            {"channels", req.Channels},
            {"bits_per_sample", req.BitsPerSample},
            {"frame_duration_ms", req.FrameDurationMS},
            {"mix_enabled", s->mix_}});

  auto session = manager.Start(ctx, req, s->frames_);
  if (!session) {
    log.Warn("meeting audio capture start failed", {{"meeting_id", meeting_id}, {"error", session.error().message()}});
    (void)s->processor_->Close();
    return tl::unexpected(session.error());
  }
  s->session_ = *session;
  s->errors_ = s->session_->Errors();
  // Pause comes before the emptying of the queue. The other way round, frames arriving between the
  // two steps would be left for the consumer to store.
  if (paused) {
    // The cleanup stops the backend with a fresh context, since ctx may itself be what made the
    // pause fail.
    if (auto st = s->session_->Pause(ctx); !st) {
      (void)s->session_->Stop(base::Context());
      (void)s->processor_->Close();
      return tl::unexpected(st.error());
    }
    // What came in before the pause belongs to no recording time.
    const base::Context ended = endedContext();
    // The context has already ended, so the receive hands over what is queued and does not wait
    // for more. No consumer exists yet to take frames at the same time.
    while (s->frames_->Recv(ended)) {
    }
  }
  // The task's copy of s keeps the session alive until the consumer returns, even when Stop has
  // given up and the owner has dropped it.
  if (auto spawned = tasks.Spawn([s, consumer_ctx = consumer_ctx] { s->consumeFrames(consumer_ctx); }); !spawned) {
    (void)s->session_->Stop(base::Context());
    (void)s->processor_->Close();
    return tl::unexpected(spawned.error());
  }
  return s;
}

// On return processor_ is set in every case. An unsuitable format or no switch turned on leads
// quietly to the pass-through; only a SpeexDSP that fails to initialise also warns the panel.
void activeCaptureSession::setUpProcessor(const MeetingSettings& settings) {
  const capture::Request& req = request_;
  logger::Logger& log = *hooks_.logger;
  // Residual echo suppression is not among the switches that bring up the DSP; it is merely passed
  // along in the flags when another one does.
  const bool any_dsp = settings.EchoCancellationEnabled || settings.NoiseSuppressionEnabled ||
                       settings.AutomaticGainControlEnabled || settings.VoiceActivityDetectionEnabled;
  // Stays true for every pass-through, including the one used because no processing was asked for,
  // so dsp_fallback in the mix log does not by itself mean a failure.
  dspFallback_ = true;
  if (validateDSPFormat(req.SampleRate, req.Channels, req.BitsPerSample) && any_dsp) {
    dspFlags flags{settings.EchoCancellationEnabled, settings.ResidualEchoSuppressionEnabled,
                   settings.NoiseSuppressionEnabled, settings.AutomaticGainControlEnabled,
                   settings.VoiceActivityDetectionEnabled};
    auto dsp = newSpeexDSPProcessor(req.SampleRate, flags);
    if (dsp) {
      log.Info("meeting SpeexDSP initialized",
               {{"meeting_id", meetingID_},
                {"sample_rate", req.SampleRate},
                {"frame_duration_ms", req.FrameDurationMS},
                {"echo_cancellation", flags.echoCancellation},
                {"residual_echo_suppression", flags.residualEchoSuppression},
                {"noise_suppression", flags.noiseSuppression},
                {"automatic_gain_control", flags.automaticGainControl},
                {"voice_activity_detection", flags.voiceActivityDetection}});
      processor_ = std::move(*dsp);
      dspFallback_ = false;
    } else {
      log.Warn("meeting SpeexDSP unavailable; using passthrough audio",
               {{"meeting_id", meetingID_}, {"error", dsp.error().message()}});
      emit("meeting.audio.warning",
           {{"meeting_id", meetingID_}, {"source", "mix"}, {"error", dsp.error().message()}, {"degraded", true}});
    }
  }
  if (!processor_) processor_ = std::make_shared<passthroughAudioProcessor>(settings.VoiceActivityDetectionEnabled);
}

// Pause and Resume reach the backend alone; the consumer keeps ticking and stores whatever is
// still queued.
base::Status activeCaptureSession::Pause(const base::Context& ctx) { return session_->Pause(ctx); }
base::Status activeCaptureSession::Resume(const base::Context& ctx) { return session_->Resume(ctx); }

// Works from the source of the frames to their end: backend, queue, consumer, processor. There are
// up to three waits of stopWait, one for the workers and two for the consumer, so the default of
// 30 seconds can add up to 90.
base::Status activeCaptureSession::Stop(const base::Context& ctx) {
  logger::Logger& log = *hooks_.logger;
  log.Info("meeting audio capture stopping", {{"meeting_id", meetingID_}});
  const milliseconds stop_wait = hooks_.stopWait;
  const auto wait_ms = static_cast<std::int64_t>(stop_wait.count());
  // Neither a capture worker in a read that never returns nor a consumer
  // whose transcription takes no more audio may hold the stop, and the
  // owner's lifecycle lock with it, for longer than stopWait each. The waits
  // are the context's, as the backend's stop takes one.
  auto gave_up = [&](std::string_view what) -> base::Status {
    // Lets the abandoned consumer finish: a blocked feed write is released and the loop leaves at
    // its next look at the context.
    cancelAll();
    // When the caller's own context has ended, its error is reported instead of the timeout.
    if (ctx.Done()) return ctx.Err();
    log.Warn("meeting audio capture stop gave up", {{"meeting_id", meetingID_}, {"waiting_for", what}, {"wait_ms", wait_ms}});
    return base::Err("meeting audio capture {} did not end within {} ms", what, wait_ms);
  };
  if (session_) {
    // The bounded context ends at stop_wait or with ctx, whichever comes first, which is why the
    // error has to be sorted out below.
    auto [bounded, release] = base::WithTimeout(ctx, stop_wait);
    auto st = session_->Stop(bounded);
    release();
    if (!st) {
      // Only a deadline error while ctx is still live means that stop_wait ran out. Anything else
      // is the backend's or the caller's error and is returned unchanged.
      if (ctx.Done() || !base::Is(st.error(), base::kDeadlineExceededCode)) {
        cancelAll();
        return st;
      }
      return gave_up("workers");
    }
  }
  // Closed only now that the capture has stopped, so the consumer stores
  // every frame it was given before it ends.
  if (frames_) frames_->Close();
  if (done_) {
    auto waitDone = [&] {
      auto [bounded, release] = base::WithTimeout(ctx, stop_wait);
      // The result says nothing, as a close and a timeout both come back empty; Closed() tells
      // them apart.
      done_->Recv(bounded);
      release();
      return done_->Closed();
    };
    if (!waitDone() && !ctx.Done()) {
      // The consumer waits on a transcription that takes no audio: what is
      // left goes to the files alone.
      log.Warn("meeting ASR input closed before the last captured frames", {{"meeting_id", meetingID_}, {"wait_ms", wait_ms}});
      // Only the feed is cancelled. Ending the consumer's context too would make its loop leave
      // with frames still in the queue.
      feedCancel_();
      waitDone();
    }
    // Else the consumer may still be using the processor; it is left to the session.
    if (!done_->Closed()) return gave_up("frame consumer");
  }
  // Reached once done_ is closed, so the consumer no longer uses the processor.
  if (processor_) {
    (void)processor_->Close();
    processor_.reset();
  }
  cancelAll();
  log.Info("meeting audio capture stopped", {{"meeting_id", meetingID_}});
  // If ctx ended along the way, its error is returned even though the consumer has finished and
  // everything is closed.
  return ctx.Err();
}

void activeCaptureSession::consumeFrames(const base::Context& ctx) {
  // Declared first so that it is destroyed last: done_ closes on every way out, after the mixer is
  // gone, and Stop may then close the processor.
  struct closeDone {
    activeCaptureSession& s;
    ~closeDone() { s.done_->Close(); }
  } on_exit{*this};
  logger::Logger& log = *hooks_.logger;
  std::optional<pcmSoftwareMixer> mixer;
  if (mix_) mixer.emplace(processor_, mixNextSequence_);
  // Null when no mix was asked for, which flushMixer accepts.
  pcmSoftwareMixer* mx = mixer ? &*mixer : nullptr;

  log.Info("meeting capture frame consumer started", {{"meeting_id", meetingID_}, {"mix_enabled", mix_}});
  std::map<std::string, sourceWatch> watch;
  const auto started = clock_->Now();
  const base::Context ended = endedContext();
  auto next_tick = started + kConsumerTick;
  // The receive waits until the next tick of the session's clock; a clock
  // that moves by hand has it look again every tick of real time.
  auto tick_wait = [&] { return base::WithTimeout(ctx, next_tick - clock_->Now()); };
  auto [tick_ctx, tick_cancel] = tick_wait();

  // Each round looks in turn at cancellation, source errors, a due tick and then at most one
  // frame. The loop ends on cancellation or on a closed queue.
  for (;;) {
    if (ctx.Done()) {
      log.Info("meeting capture frame consumer context done",
               {{"meeting_id", meetingID_}, {"error", ctx.Err().error().message()}});
      // Cancellation leaves queued frames unread, but those already in the mixer are still mixed
      // and stored.
      flushMixer(mx, true);
      return;
    }
    // Takes the errors already waiting without blocking the frames. Once the channel is closed the
    // pointer is dropped, and later rounds skip this.
    while (errors_) {
      auto err = errors_->Recv(ended);
      if (!err) {
        if (errors_->Closed()) errors_.reset();
        break;
      }
      const std::string source = err->Source;
      log.Warn("meeting capture source failed", {{"meeting_id", meetingID_}, {"source", source}, {"error", err->Text()}});
      emit("meeting.audio.warning", {{"meeting_id", meetingID_}, {"source", source}, {"error", err->Text()}});
    }
    // The tick goes first once it is due, so a queue that never runs dry
    // cannot hold off the flush of unpaired frames or the silence check.
    if (const auto now = clock_->Now(); now >= next_tick) {
      tick_cancel();
      next_tick += kConsumerTick;
      // Missed ticks are skipped, not made up. With a tick due at 50 ms, a look at 60 sets the
      // next to 100, but a look at 500 sets it to 550. The next tick is thus later than now, and
      // frames get their turn.
      if (next_tick <= now) next_tick = now + kConsumerTick;
      std::tie(tick_ctx, tick_cancel) = tick_wait();
      flushMixer(mx, false);
      warnMissingFrames(watch, started, now);
      continue;
    }
    // Without a new wait the receive below would return at once on the ended context, and the loop
    // would spin until the clock moved.
    if (tick_ctx.Done()) {
      // Only a clock that is not the real one lags the wait.
      tick_cancel();
      std::tie(tick_ctx, tick_cancel) = tick_wait();
    }
    if (auto frame = frames_->Recv(tick_ctx)) {
      // Normalised before the lookup, as the offsets and the silence check go by source name.
      frame->Source = normalizeSource(frame->Source);
      auto off = sequenceOffsets_.find(frame->Source);
      frame->Sequence += off == sequenceOffsets_.end() ? 0 : off->second;
      // Clearing the warned flag lets a source that returns and falls silent again be reported
      // again.
      watch[frame->Source] = {clock_->Now(), false};
      // The captured frame is stored before any mix made from it, and the mixer sees the sequence
      // with its offset added.
      consumeFrame(*frame);
      if (mx) consumeMixFrames(*mx, *frame);
      continue;
    }
    // An empty receive can also mean that the tick wait ran out or ctx ended; those go round again
    // and are handled at the top.
    if (!ctx.Done() && frames_->Closed()) {
      log.Info("meeting capture frame channel closed", {{"meeting_id", meetingID_}});
      flushMixer(mx, true);
      return;
    }
  }
}

void activeCaptureSession::warnMissingFrames(std::map<std::string, sourceWatch>& watch,
                                             base::Clock::TimePoint started, base::Clock::TimePoint now) {
  // With a start at 0, a source last heard at 1000 ms is passed over at 3000 and reported on the
  // first tick at or after 4000.
  if (now - started < kMissingFramesAfter) return;
  for (const auto& source : captureSources_) {
    // Creates an empty entry for a source never heard from, which then counts as silent since the
    // start.
    sourceWatch& w = watch[source];
    if (w.warned || (w.last && now - *w.last < kMissingFramesAfter)) continue;
    w.warned = true;
    // elapsed_ms counts from the consumer's start, not from the source's last frame.
    hooks_.logger->Warn(
        "meeting capture source has no PCM frames",
        {{"meeting_id", meetingID_},
         {"source", source},
         {"elapsed_ms", static_cast<std::int64_t>(std::chrono::duration_cast<milliseconds>(now - started).count())}});
    emit("meeting.audio.warning",
         {{"meeting_id", meetingID_}, {"source", source}, {"error", "audio capture source has no PCM frames"}});
  }
}

// Captured and mixed frames both pass through here, so its log, store and level steps apply to the
// mix as well.
void activeCaptureSession::consumeFrame(const capture::PCMFrame& frame) {
  logger::Logger& log = *hooks_.logger;
  if (thinnedPCMLog(frame.Sequence)) {
    log.Info("meeting capture PCM frame received",
             {{"meeting_id", meetingID_},
              {"source", frame.Source},
              {"sequence", frame.Sequence},
              {"bytes", static_cast<std::int64_t>(frame.Data.size())},
              {"sample_rate", frame.SampleRate},
              {"channels", frame.Channels},
              {"bits_per_sample", frame.BitsPerSample},
              {"timestamp_ms", frame.TimestampMS},
              {"level_peak", frame.LevelPeak},
              {"level_rms", frame.LevelRMS}});
  }
  // A frame that cannot be stored is reported and given up, without a level; the consumer carries
  // on with the next.
  if (auto st = hooks_.store(frame, feed_); !st) {
    log.Warn("meeting capture PCM frame append failed", {{"meeting_id", meetingID_},
                                                          {"source", frame.Source},
                                                          {"sequence", frame.Sequence},
                                                          {"error", st.error().message()}});
    emit("meeting.audio.warning", {{"meeting_id", meetingID_}, {"source", frame.Source}, {"error", st.error().message()}});
    return;
  }
  maybeEmitAudioLevel(frame);
}

void activeCaptureSession::maybeEmitAudioLevel(const capture::PCMFrame& frame) {
  const auto now = clock_->Now();
  // One time is shared by all sources, so a level sent for one holds back the others. With a frame
  // every 100 ms, sequences 0, 3, 6 and 9 are sent, since 200 ms is too soon and 300 is enough.
  if (lastLevel_ && now - *lastLevel_ < kLevelInterval) return;
  lastLevel_ = now;
  emit("meeting.audio.level", {{"meeting_id", meetingID_},
                               {"source", frame.Source},
                               {"level_peak", frame.LevelPeak},
                               {"level_rms", frame.LevelRMS},
                               {"sequence", frame.Sequence}});
}

void activeCaptureSession::consumeMixFrames(pcmSoftwareMixer& mixer, const capture::PCMFrame& frame) {
  const auto now = clock_->Now();
  mixOutput out = mixer.Add(now, frame);
  // Measured on the session's clock, so it is 0 under a fake clock that nobody moves meanwhile.
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(clock_->Now() - now).count();
  if (!out.status) {
    hooks_.logger->Warn("meeting mix frame generation failed", {{"meeting_id", meetingID_},
                                                                {"source", frame.Source},
                                                                {"sequence", frame.Sequence},
                                                                {"error", out.status.error().message()}});
    emit("meeting.audio.warning", {{"meeting_id", meetingID_}, {"source", "mix"}, {"error", out.status.error().message()}});
  } else if (!out.frames.empty() && thinnedPCMLog(out.frames.front().Sequence)) {
    const capture::PCMFrame& first = out.frames.front();
    hooks_.logger->Info("meeting mix frames generated", {{"meeting_id", meetingID_},
                                                         {"input_source", frame.Source},
                                                         {"input_sequence", frame.Sequence},
                                                         {"mixed_count", static_cast<std::int64_t>(out.frames.size())},
                                                         {"first_mix_sequence", first.Sequence},
                                                         {"processing_us", static_cast<std::int64_t>(spent)},
                                                         {"output_peak", first.LevelPeak},
                                                         {"output_rms", first.LevelRMS},
                                                         {"voice_active", first.VoiceActive},
                                                         {"dsp_fallback", dspFallback_},
                                                         {"dsp_frame_fallback", first.DSPFallback}});
  }
  // Outputs made before an error are still real audio.
  for (const auto& f : out.frames) consumeFrame(f);
}

void activeCaptureSession::flushMixer(pcmSoftwareMixer* mixer, bool all) {
  if (!mixer) return;
  // A frame waits a while for its partner before it is mixed alone. In the test with 200 ms steps,
  // the first microphone frame enters the mixer at 200 and leaves on the tick at 400, past the 150
  // ms wait; FlushAll does not wait.
  mixOutput out = all ? mixer->FlushAll() : mixer->FlushExpired(clock_->Now());
  if (!out.status) {
    hooks_.logger->Warn("meeting mix flush failed",
                        {{"meeting_id", meetingID_}, {"all", all}, {"error", out.status.error().message()}});
    emit("meeting.audio.warning", {{"meeting_id", meetingID_}, {"source", "mix"}, {"error", out.status.error().message()}});
  } else if (!out.frames.empty()) {
    hooks_.logger->Info("meeting mix frames flushed", {{"meeting_id", meetingID_},
                                                       {"all", all},
                                                       {"mixed_count", static_cast<std::int64_t>(out.frames.size())},
                                                       {"first_mix_sequence", out.frames.front().Sequence}});
  }
  // Runs after a failed flush too, so frames mixed before the error are still stored.
  for (const auto& f : out.frames) consumeFrame(f);
}

}  // namespace brindell::service::meeting
