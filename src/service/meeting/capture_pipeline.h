// The capture of a recording meeting: the record of its one running session
// and the raw PCM file each source appends to. Two capture workers fill the
// session's frame queue; one consumer task stores every frame in its file,
// mixes microphone and speaker, reports levels and problems to the panel and
// feeds the mix, and nothing else, to live transcription.
#pragma once

#include "audio/capture/capture.h"
#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "service/meeting/audio_processor.h"
#include "service/meeting/collaborators.h"
#include "service/meeting/records.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

// The one running internal capture of a meeting. Made and started by
// startCaptureLocked; whoever takes it out of activeCapture_ stops it.
struct activeCaptureSession {
  std::string meetingID;
  MeetingCaptureOptions options;  // as the caller gave them
  std::shared_ptr<capture::Session> session;
  std::shared_ptr<base::Channel<capture::PCMFrame>> frames;
  std::shared_ptr<base::Channel<capture::SourceError>> errors;  // null once it has closed
  std::shared_ptr<base::Channel<bool>> done;                    // closed when the consumer ends
  base::CancelFunc cancel;                                      // ends the consumer's context
  // What the consumer's writes to live transcription wait on: a stop that
  // finds the transcription taking no audio ends it, and the consumer's
  // last frames go to the files only.
  base::Context feed;
  base::CancelFunc feedCancel;
  bool mix = false;
  std::vector<std::string> captureSources;
  std::shared_ptr<audioProcessor> processor;  // the mixer's; null once closed
  bool dspFallback = false;
  std::map<std::string, std::int64_t> sequenceOffsets;  // added to captured sequences, by source
  std::int64_t mixNextSequence = 0;
  // The normalised request: the format the PCM files are written in, which
  // the merged recording's header must state.
  capture::Request request;
  std::atomic<std::int64_t> lastLevelMS{0};  // Unix ms of the last level event

  // The consumer runs on a task of the service that holds the record; the
  // record's last holder only tells it to end, and never waits for it.
  ~activeCaptureSession() {
    cancel();
    feedCancel();
  }
};

// When the consumer last heard from a capture source, and whether it has
// warned of its silence since.
struct sourceWatch {
  std::optional<std::chrono::steady_clock::time_point> last;
  bool warned = false;
};

// Per-frame log records are kept to the first frames and every 50th.
inline bool thinnedPCMLog(std::int64_t sequence) { return sequence < 3 || sequence % 50 == 0; }

// Appends data to <folder>/<source>.pcm, creating both as needed; the file
// is opened and closed for each call. A failure to close is not reported.
base::Status appendPCMFile(const std::string& folder, std::string_view source, std::string_view data);

// A context that has already ended: a receive with it takes what is queued
// and never waits, a wait with it gives up at once.
base::Context endedContext();

// The settings to merge a meeting's files with: the capture's format where
// one is known, the settings' own otherwise.
MeetingSettings mergeSettingsForCapture(MeetingSettings settings, const capture::Request* request);

}  // namespace brindell::service::meeting
