// The capture manager over the machine's sound server: it lists microphones
// (the sources that are not monitors) and speakers (the sinks), records each
// requested source on a thread of its own — the speaker as its sink's monitor
// — and plays PCM on a speaker.
#pragma once

#include "audio/capture/capture.h"
#include "platform/audio/audio.h"

#include <memory>

namespace brindell::audio::capture {

// A Manager that is also a Renderer. backend null: the PulseAudio client.
std::shared_ptr<Manager> NewManager(std::shared_ptr<platform::audio::Backend> backend = nullptr);

}  // namespace brindell::audio::capture
