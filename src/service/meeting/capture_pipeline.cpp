// Starting and stopping a meeting's capture session, and its frame consumer.
#include "service/meeting/capture_pipeline.h"

#include "base/text.h"
#include "logger/logger.h"
#include "service/meeting/audio_devices.h"
#include "service/meeting/helpers.h"
#include "service/meeting/service.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

namespace brindell::service::meeting {
namespace {

using std::chrono::milliseconds;
using steady = std::chrono::steady_clock;

constexpr std::size_t kCaptureFrameQueue = 64;
constexpr milliseconds kConsumerTick{50};
constexpr milliseconds kMissingFramesAfter{3000};
constexpr std::int64_t kLevelIntervalMS = 250;

std::int64_t unixMillis() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t lastStored(const std::map<std::string, std::int64_t>& seqs, const std::string& source) {
  auto it = seqs.find(source);
  return it == seqs.end() ? -1 : it->second;
}

}  // namespace

base::Context endedContext() {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  return ctx;
}

MeetingSettings mergeSettingsForCapture(MeetingSettings settings, const capture::Request* request) {
  if (request) {
    settings.SampleRate = request->SampleRate;
    settings.Channels = request->Channels;
    settings.BitsPerSample = request->BitsPerSample;
  }
  return settings;
}

std::shared_ptr<activeCaptureSession> MeetingService::takeActiveCapture() {
  std::lock_guard lock(mu_);
  return std::exchange(activeCapture_, nullptr);
}

base::Status MeetingService::startCapture(const base::Context& ctx, const std::string& meeting_id, bool paused,
                                          MeetingCaptureOptions options) {
  std::lock_guard lock(mu_);
  return startCaptureLocked(ctx, meeting_id, paused, std::move(options));
}

base::Status MeetingService::startCaptureLocked(const base::Context& ctx, const std::string& meeting_id, bool paused,
                                                MeetingCaptureOptions options) {
  if (activeCapture_) return base::Err("capture session already active");
  if (!capture_) return base::Err("audio capture is not available");
  // Sources that name neither device (only "clean_mic", say) would reach the
  // manager as an empty list, which it reads as both devices.
  if (captureSourcesFromMeetingOptions(options).empty()) {
    return base::Err("capture sources must include mic, speaker, or mix");
  }
  auto s = std::make_shared<activeCaptureSession>();
  s->meetingID = meeting_id;
  s->options = options;
  s->request = captureRequestFromMeetingOptions(options);
  const capture::Request& req = s->request;
  auto [consumer_ctx, cancel] = base::WithCancel(base::Context());
  s->cancel = cancel;
  std::tie(s->feed, s->feedCancel) = base::WithCancel(base::Context());

  auto settings = store_.getSettings(ctx);
  if (!settings) return tl::unexpected(settings.error());

  const bool any_dsp = settings->EchoCancellationEnabled || settings->NoiseSuppressionEnabled ||
                       settings->AutomaticGainControlEnabled || settings->VoiceActivityDetectionEnabled;
  s->dspFallback = true;
  if (validateDSPFormat(req.SampleRate, req.Channels, req.BitsPerSample) && any_dsp) {
    dspFlags flags{settings->EchoCancellationEnabled, settings->ResidualEchoSuppressionEnabled,
                   settings->NoiseSuppressionEnabled, settings->AutomaticGainControlEnabled,
                   settings->VoiceActivityDetectionEnabled};
    auto dsp = newSpeexDSPProcessor(req.SampleRate, flags);
    if (dsp) {
      logger_->Info("meeting SpeexDSP initialized",
                    {{"meeting_id", meeting_id},
                     {"sample_rate", req.SampleRate},
                     {"frame_duration_ms", req.FrameDurationMS},
                     {"echo_cancellation", flags.echoCancellation},
                     {"residual_echo_suppression", flags.residualEchoSuppression},
                     {"noise_suppression", flags.noiseSuppression},
                     {"automatic_gain_control", flags.automaticGainControl},
                     {"voice_activity_detection", flags.voiceActivityDetection}});
      s->processor = std::move(*dsp);
      s->dspFallback = false;
    } else {
      logger_->Warn("meeting SpeexDSP unavailable; using passthrough audio",
                    {{"meeting_id", meeting_id}, {"error", dsp.error().message()}});
      emit("meeting.audio.warning", {{"meeting_id", meeting_id},
                                     {"source", "mix"},
                                     {"error", dsp.error().message()},
                                     {"degraded", true}});
    }
  }
  if (!s->processor) s->processor = std::make_shared<passthroughAudioProcessor>(settings->VoiceActivityDetectionEnabled);

  s->frames = std::make_shared<base::Channel<capture::PCMFrame>>(kCaptureFrameQueue);
  s->done = std::make_shared<base::Channel<bool>>(1);
  const auto requested = normalizeMeetingSources(options.Sources);
  s->mix = std::find(requested.begin(), requested.end(), "mix") != requested.end();
  s->captureSources = req.Sources;

  auto& seqs = sequences_[meeting_id];
  for (const char* src : {"mic", "speaker", "clean_mic", "mix"}) seqs.try_emplace(src, -1);
  for (const auto& src : s->captureSources) s->sequenceOffsets[src] = lastStored(seqs, src) + 1;
  s->mixNextSequence = lastStored(seqs, "mix") + 1;

  if (auto devices = capture_->ListDevices(ctx); !devices) {
    logger_->Warn("meeting audio device list failed before capture",
                  {{"meeting_id", meeting_id}, {"error", devices.error().message()}});
  } else {
    logger_->Info("meeting audio devices before capture",
                  {{"meeting_id", meeting_id},
                   {"default_mic", defaultAudioDeviceLogValue(devices->Microphones)},
                   {"default_speaker", defaultAudioDeviceLogValue(devices->Speakers)},
                   {"mic_count", static_cast<std::int64_t>(devices->Microphones.size())},
                   {"speaker_count", static_cast<std::int64_t>(devices->Speakers.size())}});
  }
  logger_->Info("meeting audio capture starting",
                {{"meeting_id", meeting_id},
                 {"requested_sources", base::Join(options.Sources, ",")},
                 {"capture_sources", base::Join(s->captureSources, ",")},
                 {"mic_device_id", options.MicDeviceID},
                 {"speaker_device_id", options.SpeakerDeviceID},
                 {"sample_rate", req.SampleRate},
                 {"channels", req.Channels},
                 {"bits_per_sample", req.BitsPerSample},
                 {"frame_duration_ms", req.FrameDurationMS},
                 {"mix_enabled", s->mix}});

  auto session = capture_->Start(ctx, req, s->frames);
  if (!session) {
    logger_->Warn("meeting audio capture start failed",
                  {{"meeting_id", meeting_id}, {"error", session.error().message()}});
    (void)s->processor->Close();
    return tl::unexpected(session.error());
  }
  s->session = *session;
  s->errors = s->session->Errors();
  if (paused) {
    if (auto st = s->session->Pause(ctx); !st) {
      (void)s->session->Stop(base::Context());
      (void)s->processor->Close();
      return st;
    }
    // What came in before the pause belongs to no recording time.
    const base::Context ended = endedContext();
    while (s->frames->Recv(ended)) {
    }
  }
  if (auto spawned = captureConsumers_.Spawn([this, s, consumer_ctx = consumer_ctx] { consumeCaptureFrames(consumer_ctx, *s); });
      !spawned) {
    (void)s->session->Stop(base::Context());
    (void)s->processor->Close();
    return spawned;
  }
  activeCapture_ = s;
  logger_->Info("meeting audio capture started", {{"meeting_id", meeting_id}});
  return base::Ok();
}

base::Status MeetingService::stopCaptureSession(const base::Context& ctx, activeCaptureSession& s) {
  logger_->Info("meeting audio capture stopping", {{"meeting_id", s.meetingID}});
  const auto wait_ms = static_cast<std::int64_t>(captureStopWait.count());
  // Neither a capture worker in a read that never returns nor a consumer
  // whose transcription takes no more audio may hold the stop, and the
  // lifecycle lock with it, for longer than captureStopWait each.
  auto gave_up = [&](std::string_view what) -> base::Status {
    s.cancel();
    s.feedCancel();
    if (ctx.Done()) return ctx.Err();
    logger_->Warn("meeting audio capture stop gave up", {{"meeting_id", s.meetingID}, {"waiting_for", what}, {"wait_ms", wait_ms}});
    return base::Err("meeting audio capture {} did not end within {} ms", what, wait_ms);
  };
  if (s.session) {
    auto [bounded, release] = base::WithTimeout(ctx, captureStopWait);
    auto st = s.session->Stop(bounded);
    release();
    if (!st) {
      if (ctx.Done() || !base::Is(st.error(), base::kDeadlineExceededCode)) {
        s.cancel();
        s.feedCancel();
        return st;
      }
      return gave_up("workers");
    }
  }
  // Closed only now that the capture has stopped, so the consumer stores
  // every frame it was given before it ends.
  if (s.frames) s.frames->Close();
  if (s.done) {
    auto waitDone = [&] {
      auto [bounded, release] = base::WithTimeout(ctx, captureStopWait);
      s.done->Recv(bounded);
      release();
      return s.done->Closed();
    };
    if (!waitDone() && !ctx.Done()) {
      // The consumer waits on a transcription that takes no audio: what is
      // left goes to the files alone.
      logger_->Warn("meeting ASR input closed before the last captured frames",
                    {{"meeting_id", s.meetingID}, {"wait_ms", wait_ms}});
      s.feedCancel();
      waitDone();
    }
    // Else the consumer may still be using the processor; it is left to the record.
    if (!s.done->Closed()) return gave_up("frame consumer");
  }
  if (s.processor) {
    (void)s.processor->Close();
    s.processor.reset();
  }
  s.cancel();
  s.feedCancel();
  logger_->Info("meeting audio capture stopped", {{"meeting_id", s.meetingID}});
  return ctx.Err();
}

void MeetingService::consumeCaptureFrames(const base::Context& ctx, activeCaptureSession& s) {
  struct closeDone {
    activeCaptureSession& s;
    ~closeDone() { s.done->Close(); }
  } on_exit{s};
  std::optional<pcmSoftwareMixer> mixer;
  if (s.mix) mixer.emplace(s.processor, s.mixNextSequence);
  pcmSoftwareMixer* mx = mixer ? &*mixer : nullptr;

  logger_->Info("meeting capture frame consumer started", {{"meeting_id", s.meetingID}, {"mix_enabled", s.mix}});
  std::map<std::string, sourceWatch> watch;
  const auto started = steady::now();
  const base::Context ended = endedContext();
  auto next_tick = started + kConsumerTick;
  auto [tick_ctx, tick_cancel] = base::WithDeadline(ctx, next_tick);

  for (;;) {
    if (ctx.Done()) {
      logger_->Info("meeting capture frame consumer context done",
                    {{"meeting_id", s.meetingID}, {"error", ctx.Err().error().message()}});
      flushMixer(s, mx, true);
      return;
    }
    while (s.errors) {
      auto err = s.errors->Recv(ended);
      if (!err) {
        if (s.errors->Closed()) s.errors.reset();
        break;
      }
      const std::string source = err->Source;
      logger_->Warn("meeting capture source failed",
                    {{"meeting_id", s.meetingID}, {"source", source}, {"error", err->Text()}});
      emit("meeting.audio.warning", {{"meeting_id", s.meetingID}, {"source", source}, {"error", err->Text()}});
    }
    // The tick goes first once it is due, so a queue that never runs dry
    // cannot hold off the flush of unpaired frames or the silence check.
    if (const auto now = steady::now(); now >= next_tick) {
      tick_cancel();
      next_tick += kConsumerTick;
      if (next_tick <= now) next_tick = now + kConsumerTick;
      std::tie(tick_ctx, tick_cancel) = base::WithDeadline(ctx, next_tick);
      flushMixer(s, mx, false);
      warnMissingCaptureFrames(s, watch, started, now);
      continue;
    }
    if (auto frame = s.frames->Recv(tick_ctx)) {
      frame->Source = normalizeSource(frame->Source);
      auto off = s.sequenceOffsets.find(frame->Source);
      frame->Sequence += off == s.sequenceOffsets.end() ? 0 : off->second;
      watch[frame->Source] = {steady::now(), false};
      consumeCaptureFrame(s, *frame);
      if (mx) consumeMixFrames(s, *mx, *frame);
      continue;
    }
    if (!ctx.Done() && s.frames->Closed()) {
      logger_->Info("meeting capture frame channel closed", {{"meeting_id", s.meetingID}});
      flushMixer(s, mx, true);
      return;
    }
  }
}

void MeetingService::warnMissingCaptureFrames(activeCaptureSession& s, std::map<std::string, sourceWatch>& watch,
                                              steady::time_point started, steady::time_point now) {
  if (now - started < kMissingFramesAfter) return;
  for (const auto& source : s.captureSources) {
    sourceWatch& w = watch[source];
    if (w.warned || (w.last && now - *w.last < kMissingFramesAfter)) continue;
    w.warned = true;
    logger_->Warn("meeting capture source has no PCM frames",
                  {{"meeting_id", s.meetingID},
                   {"source", source},
                   {"elapsed_ms",
                    static_cast<std::int64_t>(std::chrono::duration_cast<milliseconds>(now - started).count())}});
    emit("meeting.audio.warning",
         {{"meeting_id", s.meetingID}, {"source", source}, {"error", "audio capture source has no PCM frames"}});
  }
}

void MeetingService::consumeCaptureFrame(activeCaptureSession& s, const capture::PCMFrame& frame) {
  if (thinnedPCMLog(frame.Sequence)) {
    logger_->Info("meeting capture PCM frame received",
                  {{"meeting_id", s.meetingID},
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
  if (auto st = appendPCMFrame(base::Context(), s.meetingID, frame, &s.feed); !st) {
    logger_->Warn("meeting capture PCM frame append failed", {{"meeting_id", s.meetingID},
                                                               {"source", frame.Source},
                                                               {"sequence", frame.Sequence},
                                                               {"error", st.error().message()}});
    emit("meeting.audio.warning",
         {{"meeting_id", s.meetingID}, {"source", frame.Source}, {"error", st.error().message()}});
    return;
  }
  maybeEmitAudioLevel(s, frame);
}

void MeetingService::maybeEmitAudioLevel(activeCaptureSession& s, const capture::PCMFrame& frame) {
  const std::int64_t now = unixMillis();
  std::int64_t last = s.lastLevelMS.load();
  if (now - last < kLevelIntervalMS) return;
  if (!s.lastLevelMS.compare_exchange_strong(last, now)) return;
  emit("meeting.audio.level", {{"meeting_id", s.meetingID},
                               {"source", frame.Source},
                               {"level_peak", frame.LevelPeak},
                               {"level_rms", frame.LevelRMS},
                               {"sequence", frame.Sequence}});
}

void MeetingService::consumeMixFrames(activeCaptureSession& s, pcmSoftwareMixer& mixer,
                                      const capture::PCMFrame& frame) {
  const auto now = mixClock::now();
  mixOutput out = mixer.Add(now, frame);
  const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(mixClock::now() - now).count();
  if (!out.status) {
    logger_->Warn("meeting mix frame generation failed", {{"meeting_id", s.meetingID},
                                                          {"source", frame.Source},
                                                          {"sequence", frame.Sequence},
                                                          {"error", out.status.error().message()}});
    emit("meeting.audio.warning",
         {{"meeting_id", s.meetingID}, {"source", "mix"}, {"error", out.status.error().message()}});
  } else if (!out.frames.empty() && thinnedPCMLog(out.frames.front().Sequence)) {
    const capture::PCMFrame& first = out.frames.front();
    logger_->Info("meeting mix frames generated", {{"meeting_id", s.meetingID},
                                                   {"input_source", frame.Source},
                                                   {"input_sequence", frame.Sequence},
                                                   {"mixed_count", static_cast<std::int64_t>(out.frames.size())},
                                                   {"first_mix_sequence", first.Sequence},
                                                   {"processing_us", static_cast<std::int64_t>(spent)},
                                                   {"output_peak", first.LevelPeak},
                                                   {"output_rms", first.LevelRMS},
                                                   {"voice_active", first.VoiceActive},
                                                   {"dsp_fallback", s.dspFallback},
                                                   {"dsp_frame_fallback", first.DSPFallback}});
  }
  // Outputs made before an error are still real audio.
  for (const auto& f : out.frames) consumeCaptureFrame(s, f);
}

void MeetingService::flushMixer(activeCaptureSession& s, pcmSoftwareMixer* mixer, bool all) {
  if (!mixer) return;
  mixOutput out = all ? mixer->FlushAll() : mixer->FlushExpired(mixClock::now());
  if (!out.status) {
    logger_->Warn("meeting mix flush failed",
                  {{"meeting_id", s.meetingID}, {"all", all}, {"error", out.status.error().message()}});
    emit("meeting.audio.warning",
         {{"meeting_id", s.meetingID}, {"source", "mix"}, {"error", out.status.error().message()}});
  } else if (!out.frames.empty()) {
    logger_->Info("meeting mix frames flushed", {{"meeting_id", s.meetingID},
                                                 {"all", all},
                                                 {"mixed_count", static_cast<std::int64_t>(out.frames.size())},
                                                 {"first_mix_sequence", out.frames.front().Sequence}});
  }
  for (const auto& f : out.frames) consumeCaptureFrame(s, f);
}

}  // namespace brindell::service::meeting
