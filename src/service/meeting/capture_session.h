// One running internal capture of a meeting: the capture backend's session,
// the queue its two workers fill, the audio processor and the one consumer
// task that stores every frame, mixes microphone and speaker, reports levels
// and silent sources and feeds the mix to live transcription. MeetingService
// starts one per capture and stops it; the session reads its time from a
// base::Clock, so its ticks, silence checks and level throttle follow a fake
// clock in tests.
#pragma once

#include "audio/capture/capture.h"
#include "base/error/error.h"
#include "base/sync/channel.h"
#include "base/sync/clock.h"
#include "base/sync/context.h"
#include "base/sync/task_group.h"
#include "base/text/json.h"
#include "service/meeting/audio/audio_processor.h"
#include "service/meeting/store/collaborators.h"
#include "service/meeting/store/records.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindell::logger {
class Logger;
}  // namespace brindell::logger

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

class pcmSoftwareMixer;

// What a capture session needs of its meeting's owner.
struct captureSessionHooks {
  std::shared_ptr<logger::Logger> logger;  // required
  std::shared_ptr<const base::Clock> clock;  // null: base::SteadyClock()
  // Sends one panel event ("meeting.audio.warning", "meeting.audio.level");
  // null drops them.
  std::function<void(const std::string& name, const base::OrderedJson& data)> emit;
  // Stores one numbered frame of the meeting and, for the mix, hands it to
  // live transcription, whose write waits on feed. Required.
  std::function<base::Status(const capture::PCMFrame& frame, const base::Context& feed)> store;
  // How long a stop waits for the capture workers, and then for the consumer.
  std::chrono::milliseconds stopWait{std::chrono::seconds(30)};
};

// What one capture starts with.
struct captureSessionStart {
  std::string meetingID;
  MeetingCaptureOptions options;  // as the caller gave them
  bool paused = false;            // start paused, dropping what came before the pause
  MeetingSettings settings;       // the audio processing switches
  // The last stored sequence of each source (absent: none), which the
  // capture's own numbering continues.
  std::map<std::string, std::int64_t> lastSequences;
};

class activeCaptureSession {
 public:
  // Sets up the audio processor, starts the capture on manager and the
  // consumer on tasks, which must outlive the consumer: a stop that gives up
  // leaves it to end on its own there. The start's failure is returned as is.
  static base::Result<std::shared_ptr<activeCaptureSession>> Start(const base::Context& ctx,
                                                                   capture::Manager& manager, base::TaskGroup& tasks,
                                                                   captureSessionStart start,
                                                                   captureSessionHooks hooks);

  // Tells the consumer to end, and never waits for it.
  ~activeCaptureSession();
  activeCaptureSession(const activeCaptureSession&) = delete;
  activeCaptureSession& operator=(const activeCaptureSession&) = delete;

  // On success every captured frame is in the files. It waits up to the
  // hooks' stopWait for the capture workers, then for the consumer, then,
  // with the consumer's transcription let go, once more; a stop that gives
  // up leaves the consumer to end on its own task. Called once.
  base::Status Stop(const base::Context& ctx);
  base::Status Pause(const base::Context& ctx);
  base::Status Resume(const base::Context& ctx);

  const std::string& meetingID() const { return meetingID_; }
  const MeetingCaptureOptions& options() const { return options_; }
  // The normalised request: the format the PCM files are written in, which
  // the merged recording's header must state.
  const capture::Request& request() const { return request_; }

 private:
  // When the consumer last heard from a capture source, and whether it has
  // warned of its silence since.
  struct sourceWatch {
    std::optional<base::Clock::TimePoint> last;
    bool warned = false;
  };

  activeCaptureSession(captureSessionStart start, captureSessionHooks hooks);
  // The processor the settings ask for, else a pass-through one.
  void setUpProcessor(const MeetingSettings& settings);
  void emit(const std::string& name, const base::OrderedJson& data) const;
  // Ends the consumer's context and its transcription feed.
  void cancelAll();

  // The consumer task and its steps; they run on the consumer only.
  void consumeFrames(const base::Context& ctx);
  void consumeFrame(const capture::PCMFrame& frame);
  void consumeMixFrames(pcmSoftwareMixer& mixer, const capture::PCMFrame& frame);
  void flushMixer(pcmSoftwareMixer* mixer, bool all);
  void warnMissingFrames(std::map<std::string, sourceWatch>& watch, base::Clock::TimePoint started,
                         base::Clock::TimePoint now);
  void maybeEmitAudioLevel(const capture::PCMFrame& frame);

  const std::string meetingID_;
  const MeetingCaptureOptions options_;
  const capture::Request request_;
  const captureSessionHooks hooks_;
  const std::shared_ptr<const base::Clock> clock_;

  std::shared_ptr<capture::Session> session_;
  std::shared_ptr<base::Channel<capture::PCMFrame>> frames_;
  std::shared_ptr<base::Channel<capture::SourceError>> errors_;  // the consumer's; null once it has closed
  std::shared_ptr<base::Channel<bool>> done_;                    // closed when the consumer ends
  base::CancelFunc cancel_;                                      // ends the consumer's context
  // What the consumer's writes to live transcription wait on: a stop that
  // finds the transcription taking no audio ends it, and the consumer's
  // last frames go to the files only.
  base::Context feed_;
  base::CancelFunc feedCancel_;
  bool mix_ = false;
  std::vector<std::string> captureSources_;
  std::shared_ptr<audioProcessor> processor_;  // the mixer's; null once closed
  bool dspFallback_ = false;
  std::map<std::string, std::int64_t> sequenceOffsets_;  // added to captured sequences, by source
  std::int64_t mixNextSequence_ = 0;
  std::optional<base::Clock::TimePoint> lastLevel_;  // the consumer's: when it last sent a level
};

}  // namespace brindell::service::meeting
