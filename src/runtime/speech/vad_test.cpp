#include "runtime/speech/vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

namespace brindell::runtime::speech {
namespace {

using namespace std::chrono_literals;

// ms of a constant-amplitude square wave at 16 kHz whose level is db dBFS.
std::string Tone(double db, int ms) {
  const auto amp = static_cast<std::int16_t>(std::lround(32768.0 * std::pow(10.0, db / 20)));
  std::string out;
  for (int i = 0; i < 16 * ms; ++i) {
    const auto u = static_cast<std::uint16_t>(i % 2 == 0 ? amp : static_cast<std::int16_t>(-amp));
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

TEST(VAD, DefaultsAndLevels) {
  VAD v = NewVAD();
  EXPECT_EQ(v.ThresholdDBFS, -42);
  EXPECT_EQ(v.SilenceDuration, 500ms);
  EXPECT_EQ(v.PrefixPadding, 300ms);
  EXPECT_EQ(v.MaxSpeechDuration, 30s);
  EXPECT_EQ(v.SampleRate, 16000);
  EXPECT_EQ(pcmLevelDBFS(std::string(320, '\0')), -120);
  EXPECT_NEAR(pcmLevelDBFS(Tone(-30, 20)), -30, 0.01);
  EXPECT_NEAR(pcmRMS(Tone(0, 1)), 32767, 1);
}

TEST(VAD, SpeechStartsOnALoudChunkAndStopsOnTheChunkThatCompletesTheSilence) {
  VAD v = NewVAD();
  EXPECT_EQ(v.ProcessPCM16(Tone(-50, 20)), "");
  EXPECT_EQ(v.ProcessPCM16(Tone(-30, 20)), kSpeechStarted);
  EXPECT_EQ(v.ProcessPCM16(Tone(-30, 20)), "");
  // 24 quiet chunks of 20 ms are 480 ms; the 25th reaches 500 ms.
  for (int i = 0; i < 24; ++i) ASSERT_EQ(v.ProcessPCM16(Tone(-60, 20)), "") << i;
  EXPECT_EQ(v.ProcessPCM16(Tone(-60, 20)), kSpeechStopped);
  EXPECT_FALSE(v.speaking());
  // Quiet after the stop starts nothing; loud speech starts again.
  EXPECT_EQ(v.ProcessPCM16(Tone(-60, 20)), "");
  EXPECT_EQ(v.ProcessPCM16(Tone(-10, 20)), kSpeechStarted);
}

TEST(VAD, LoudChunksResetTheSilenceAndLongSpeechStopsAnyway) {
  VAD v = NewVAD();
  ASSERT_EQ(v.ProcessPCM16(Tone(-30, 100)), kSpeechStarted);
  EXPECT_EQ(v.ProcessPCM16(Tone(-60, 400)), "");
  EXPECT_EQ(v.ProcessPCM16(Tone(-30, 20)), "");  // silence counts from zero again
  EXPECT_EQ(v.ProcessPCM16(Tone(-60, 400)), "");
  EXPECT_EQ(v.ProcessPCM16(Tone(-60, 100)), kSpeechStopped);

  // 30 s of uninterrupted speech: 100 ms chunks, the 300th reaches the limit.
  ASSERT_EQ(v.ProcessPCM16(Tone(-20, 100)), kSpeechStarted);
  for (int i = 2; i < 300; ++i) ASSERT_EQ(v.ProcessPCM16(Tone(-20, 100)), "") << i;
  EXPECT_EQ(v.ProcessPCM16(Tone(-20, 100)), kSpeechStopped);
}

TEST(VAD, TinyChunksAndABadRateChangeNothing) {
  VAD v = NewVAD();
  EXPECT_EQ(v.ProcessPCM16("\x7f"), "");
  v.SampleRate = 0;
  EXPECT_EQ(v.ProcessPCM16(Tone(0, 20)), "");
  EXPECT_FALSE(v.speaking());
  // The rate sets the chunk's duration: at 8 kHz a 16 kHz-sized chunk lasts twice as long.
  v.SampleRate = 8000;
  ASSERT_EQ(v.ProcessPCM16(Tone(-30, 20)), kSpeechStarted);
  for (int i = 0; i < 12; ++i) ASSERT_EQ(v.ProcessPCM16(Tone(-60, 20)), "") << i;  // 480 ms
  EXPECT_EQ(v.ProcessPCM16(Tone(-60, 20)), kSpeechStopped);
}

}  // namespace
}  // namespace brindell::runtime::speech
