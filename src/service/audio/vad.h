// The realtime audio helpers' voice-activity detector: the one the speech
// kinds share (runtime/speech/vad.h), under the names the media API uses.
#pragma once

#include "runtime/speech/vad.h"

namespace brindell::service::audio {

using runtime::speech::kSpeechStarted;
using runtime::speech::kSpeechStopped;
using runtime::speech::NewVAD;
using runtime::speech::pcmLevelDBFS;
using runtime::speech::pcmRMS;
using runtime::speech::VAD;

}  // namespace brindell::service::audio
