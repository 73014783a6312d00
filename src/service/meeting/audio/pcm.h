// Sample-level functions of the meeting audio: the saturating mix of two
// PCM signals and the level measure the pipeline reports and decides on.
// Both read little-endian signed 16-bit samples.
#pragma once

#include <string>
#include <string_view>

namespace brindell::service::meeting {

struct pcmLevels {
  double peak = 0;
  double rms = 0;
};

// Peak and RMS on the scale sample / 32767 (so -32768 peaks just above 1); a
// trailing odd byte is ignored and fewer than 2 bytes give zeros.
pcmLevels pcm16Levels(std::string_view pcm);

// Sample by sample a + b clamped to 16 bits, as long as the longer input
// (rounded down to whole samples), a missing sample counting 0. One empty
// input gives a copy of the other, unchanged.
std::string mixPCM16LE(std::string_view a, std::string_view b);

}  // namespace brindell::service::meeting
