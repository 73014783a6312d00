// The capture of a recording meeting as the service keeps it: the raw PCM
// file each source appends to and the helpers the capture session
// (capture_session.h) and the service share. MeetingService starts at most
// one capture session at a time and stops it (capture_pipeline.cpp).
#pragma once

#include "audio/capture/capture.h"
#include "base/error/error.h"
#include "base/sync/context.h"
#include "service/meeting/store/records.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

// Per-frame log records are kept to the first frames and every 50th.
inline bool thinnedPCMLog(std::int64_t sequence) { return sequence < 3 || sequence % 50 == 0; }

// Appends data to <folder>/<source>.pcm, creating both as needed; the file
// is opened and closed for each call. A failure to close is not reported.
base::Status appendPCMFile(const std::string& folder, std::string_view source, std::string_view data);

// A context that has already ended: a receive with it takes what is queued
// and never waits, a wait with it gives up at once.
base::Context endedContext();

}  // namespace brindell::service::meeting
