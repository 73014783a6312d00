// The merged recording of a meeting: its PCM files turned into one
// "merged.wav" beside them, rewritten whole on every merge.
#pragma once

#include "audio/capture/capture.h"
#include "base/error/error.h"
#include "service/meeting/store/collaborators.h"
#include "service/meeting/store/records.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace brindell::service::meeting {

namespace capture = ::brindell::audio::capture;

// "mix.pcm" when it holds audio; otherwise "mic.pcm" and "speaker.pcm"
// mixed sample by sample. The header states the settings' format.
class wavMerger : public audioMerger {
 public:
  base::Result<std::string> MergePCMToWAV(const std::string& audio_dir, const MeetingSettings& settings) override;
};

// The path exists and holds at least one byte.
bool fileHasData(const std::string& path);
// Writes output through "<output>.tmp" and a rename: the file is always
// either the previous complete one or the new one. More than one input is
// mixed with saturation, sample by sample.
base::Status writeMergedWAV(const std::string& output, const std::vector<std::string>& inputs,
                            const MeetingSettings& settings);
// Header room, the inputs' PCM, then the header over the room; returns the
// data size. Missing inputs are skipped.
base::Result<std::uint64_t> writeWAVWithPlaceholder(std::FILE* out, const std::vector<std::string>& inputs,
                                                    const MeetingSettings& settings);
// The 44-byte canonical PCM header.
base::Status writeWAVHeader(std::FILE* out, std::uint64_t data_size, const MeetingSettings& settings);

// The settings to merge a meeting's files with: the capture's format where
// one is known, the settings' own otherwise.
MeetingSettings mergeSettingsForCapture(MeetingSettings settings, const capture::Request* request);

}  // namespace brindell::service::meeting
