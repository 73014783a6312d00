// The service's side of a meeting's capture: the one running capture
// session it starts, hands out and stops.
#include "service/meeting/capture_pipeline.h"

#include "logger/logger.h"
#include "service/meeting/audio_devices.h"
#include "service/meeting/capture_session.h"
#include "service/meeting/service.h"

#include <utility>

namespace brindell::service::meeting {

base::Context endedContext() {
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  return ctx;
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
  auto settings = store_.getSettings(ctx);
  if (!settings) return tl::unexpected(settings.error());

  auto& seqs = sequences_[meeting_id];
  for (const char* src : {"mic", "speaker", "clean_mic", "mix"}) seqs.try_emplace(src, -1);
  captureSessionHooks hooks;
  hooks.logger = logger_;
  hooks.clock = clock_;
  hooks.emit = [this](const std::string& name, const base::OrderedJson& data) { emit(name, data); };
  // The consumer runs on captureConsumers_, which the destructor joins
  // before the service goes.
  hooks.store = [this, meeting_id](const capture::PCMFrame& frame, const base::Context& feed) {
    return appendPCMFrame(base::Context(), meeting_id, frame, &feed);
  };
  hooks.stopWait = captureStopWait;
  auto session = activeCaptureSession::Start(
      ctx, *capture_, captureConsumers_,
      {.meetingID = meeting_id, .options = std::move(options), .paused = paused, .settings = *settings,
       .lastSequences = seqs},
      std::move(hooks));
  if (!session) return tl::unexpected(session.error());
  activeCapture_ = std::move(*session);
  logger_->Info("meeting audio capture started", {{"meeting_id", meeting_id}});
  return base::Ok();
}

base::Status MeetingService::stopCaptureSession(const base::Context& ctx, activeCaptureSession& capture) {
  return capture.Stop(ctx);
}

}  // namespace brindell::service::meeting
