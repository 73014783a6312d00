/*
 * Checks the format rules, the SpeexDSP processor and the pass-through processor, mostly on
 * constant or pseudo-random pieces of 160 samples, which is 10 ms at 16 kHz. The last test feeds
 * synthesised speech through the canceller and compares signal energies before and after; it is
 * skipped where the speech tools are not installed. Speex adapts over time, so the tests assert on
 * whole stretches or on equality between processors rather than on exact samples.
 */
#include "service/meeting/audio/audio_processor.h"

#include "base/sync/context.h"
#include "platform/process/process.h"
#include "service/meeting/audio/pcm.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace brindell::service::meeting {
namespace {

// Writes the low byte first, as the processors expect. The cast to unsigned makes the shift well
// defined for negative values: -200 gives 0x38, then 0xFF.
std::string constantPiece(std::int16_t value, std::size_t samples = 160) {
  std::string out;
  for (std::size_t i = 0; i < samples; ++i) {
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(value) & 0xff));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(value) >> 8));
  }
  return out;
}

// The seed is taken by reference, so successive calls continue one sequence, and equal starting
// seeds give the same noise on every run.
std::string noisePiece(std::uint32_t& seed, double amplitude, std::size_t samples = 160) {
  std::vector<std::int16_t> v(samples);
  for (auto& s : v) {
    seed = seed * 1664525u + 1013904223u;
    // The upper 24 bits are scaled to the range from 0 up to but not including 1, then to -1 up to
    // 1. With an amplitude of 12000 the samples stay well inside 16 bits.
    s = static_cast<std::int16_t>(amplitude * ((static_cast<double>(seed >> 8) / (1u << 24)) * 2 - 1));
  }
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

// Filled by position: the first field of dspFlags is echoCancellation. Reordering that struct
// would silently change what these tests switch on.
dspFlags onlyEcho(bool echo) { return {echo, false, false, false, false}; }

TEST(DSPFormat, AcceptsMonoPCM16AtWholeHundredsOfHertz) {
  for (std::int64_t rate : {8000, 16000, 44100, 48000}) EXPECT_TRUE(validateDSPFormat(rate, 1, 16)) << rate;
  struct Case {
    std::int64_t rate, channels, bits;
    std::string message;
  } refused[] = {
      {22050, 1, 16, "unsupported DSP sample rate 22050"},
      {0, 1, 16, "unsupported DSP sample rate 0"},
      {16000, 2, 16, "DSP requires mono PCM16, got 2 channels/16 bits"},
      {16000, 1, 24, "DSP requires mono PCM16, got 1 channels/24 bits"},
  };
  for (const auto& c : refused) {
    auto st = validateDSPFormat(c.rate, c.channels, c.bits);
    ASSERT_FALSE(st) << c.message;
    EXPECT_EQ(st.error().message(), c.message);
  }
  EXPECT_TRUE(speexDSPAvailable());
}

TEST(SpeexDSPProcessor, TakesOnlyTenMillisecondPiecesAndClosesOnce) {
  auto p = newSpeexDSPProcessor(16000, dspFlags{}).value();
  // 159 samples are 318 bytes, one sample short of the 320 required.
  auto wrong = p->Process(constantPiece(0, 159), constantPiece(0, 160));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "SpeexDSP requires 320-byte frames, got mic=318 speaker=320");
  auto ok = p->Process(constantPiece(100), constantPiece(0));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->pcm.size(), 320u);
  EXPECT_TRUE(p->Close());
  EXPECT_TRUE(p->Close());
  EXPECT_FALSE(p->Process(constantPiece(0), constantPiece(0)));

  EXPECT_EQ(newSpeexDSPProcessor(50, dspFlags{}).error().message(), "unsupported DSP sample rate 50");
}

TEST(SpeexDSPProcessor, VoiceFlagFollowsThePreprocessorOnlyWithDetectionOn) {
  dspFlags vad_on{false, false, false, false, true};
  dspFlags vad_off{false, false, false, false, false};
  auto on = newSpeexDSPProcessor(16000, vad_on).value();
  auto off = newSpeexDSPProcessor(16000, vad_off).value();
  std::uint32_t seed = 7;
  int on_silence_voice = 0;
  int on_loud_voice = 0;
  for (int i = 0; i < 100; ++i) {
    on_silence_voice += on->Process(constantPiece(0), constantPiece(0)).value().voice ? 1 : 0;
    // Even pure silence counts as voice when detection is off.
    EXPECT_TRUE(off->Process(constantPiece(0), constantPiece(0)).value().voice);
  }
  // The same processor has just heard 100 silent pieces, one second, so the noise stands out
  // against a quiet background.
  for (int i = 0; i < 100; ++i) {
    on_loud_voice += on->Process(noisePiece(seed, 12000), constantPiece(0)).value().voice ? 1 : 0;
  }
  EXPECT_EQ(on_silence_voice, 0);
  // Asks only for some voiced pieces, because the detector decides by its own adapting estimate
  // which ones count.
  EXPECT_GT(on_loud_voice, 0) << "the preprocessor never heard the loud stretch";
}

TEST(SpeexDSPProcessor, EchoOffIgnoresTheReferenceAndLeavesTheStatesApart) {
  auto plain_a = newSpeexDSPProcessor(16000, onlyEcho(false)).value();
  auto plain_b = newSpeexDSPProcessor(16000, onlyEcho(false)).value();
  auto echo = newSpeexDSPProcessor(16000, onlyEcho(true)).value();
  // The cast is valid because the factory builds a speexDSPProcessor and only returns it as the
  // base type.
  EXPECT_FALSE(static_cast<speexDSPProcessor&>(*plain_a).EchoStateAttached());
  EXPECT_TRUE(static_cast<speexDSPProcessor&>(*echo).EchoStateAttached());
  std::uint32_t mic_seed = 1, ref_seed = 2;
  bool echo_differs = false;
  for (int i = 0; i < 50; ++i) {
    std::string mic = noisePiece(mic_seed, 3000);
    std::string ref = noisePiece(ref_seed, 3000);
    auto a = plain_a->Process(mic, ref).value();
    // Gets the same microphone as plain_a but a silent reference. Separate processors are needed
    // because each call changes the internal state; with echo off the outputs must still match
    // byte for byte.
    auto b = plain_b->Process(mic, constantPiece(0)).value();
    ASSERT_EQ(a.pcm, b.pcm) << "piece " << i;
    // One differing piece is enough; after that the short circuit no longer runs the echo
    // processor.
    echo_differs = echo_differs || echo->Process(mic, ref).value().pcm != a.pcm;
  }
  EXPECT_TRUE(echo_differs);
}

TEST(PassthroughProcessor, CopiesTheMicrophoneAndDecidesVoiceAtRMS0006) {
  passthroughAudioProcessor vad(true);
  passthroughAudioProcessor always(false);
  // 200 / 32767 is just above 0.006, 196 / 32767 just below.
  struct Case {
    std::int16_t value;
    bool voice;
  } cases[] = {{0, false}, {196, false}, {200, true}, {-200, true}};
  for (const auto& c : cases) {
    // The loud speaker piece must affect neither the copy nor the flag. The value -200 counts as
    // voice like 200, since RMS squares the samples.
    auto out = vad.Process(constantPiece(c.value), constantPiece(9000)).value();
    EXPECT_EQ(out.pcm, constantPiece(c.value));
    EXPECT_EQ(out.voice, c.voice) << c.value;
    EXPECT_TRUE(always.Process(constantPiece(c.value), "").value().voice);
  }
  EXPECT_EQ(vad.Process("", "").value().pcm, "");
  EXPECT_TRUE(vad.Close());
}

// Speech made at run time: espeak-ng's voice resampled by sox to 16 kHz mono
// 16-bit samples.
class SpokenSignal : public ::testing::Test {
 protected:
  void SetUp() override {
    espeak_ = platform::LookPath("espeak-ng");
    sox_ = platform::LookPath("sox");
    // A skip in SetUp also keeps the test body from running, so the body may rely on both paths.
    if (!espeak_ || !sox_) GTEST_SKIP() << "espeak-ng and sox make the signals of this test";
  }

  // Goes from text to a WAV file to headerless samples. The files are named after the voice, so a
  // second call with the same voice overwrites the first. A failed tool marks the test failed but
  // does not stop it; the length assertions in the caller then catch an empty result.
  std::vector<std::int16_t> Speak(const std::string& voice, const std::string& text) {
    const std::string wav = dir_ / (voice + ".wav");
    const std::string raw = dir_ / (voice + ".raw");
    auto spoken = platform::CommandOutput(base::Context(), *espeak_, {"-v", voice, "-w", wav, text});
    EXPECT_TRUE(spoken) << spoken.error().message();
    auto converted = platform::CommandOutput(
        base::Context(), *sox_, {wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw", raw});
    EXPECT_TRUE(converted) << converted.error().message();
    std::ifstream in(raw, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
  }

  testkit::TempDir dir_;
  base::Result<std::filesystem::path> espeak_ = base::Err("unset");
  base::Result<std::filesystem::path> sox_ = base::Err("unset");
};

// Sums the squares over from up to but not including to. It is a total, not a mean, so only
// stretches of equal length can be compared. The tiny start value keeps the logarithm finite for
// silence, at -90 dB.
double energyDB(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to) {
  double e = 1e-9;
  for (std::size_t i = from; i < to; ++i) e += static_cast<double>(s[i]) * s[i];
  return 10 * std::log10(e);
}

TEST_F(SpokenSignal, EchoCancellationRemovesTheSpeakerAndKeepsTheNearVoice) {
  const std::vector<std::int16_t> far = Speak(
      "en", "The quarterly budget review starts with the marketing figures, then we move on to the hiring plan "
            "for the second half of the year and the new office.");
  const std::vector<std::int16_t> near =
      Speak("en+f3", "Thanks everyone, I have one question about the schedule for next week.");
  constexpr std::size_t kRate = 16000, kPiece = 160, kDelay = 640;  // 40 ms
  // The first three seconds, 48000 samples, are left to the canceller for adapting and are not
  // measured.
  constexpr std::size_t kAdapt = 3 * kRate;
  ASSERT_GT(far.size(), kAdapt + kRate) << "the far-end sentence is too short to measure after adapting";
  ASSERT_GT(near.size(), kRate);

  std::size_t total = far.size() + near.size();
  // Cuts at most 159 samples. The near voice is longer than 16000, so the cut falls within it and
  // all of far still fits.
  total -= total % kPiece;
  std::vector<std::int16_t> speaker(total, 0), mic(total, 0), out(total, 0);
  for (std::size_t i = 0; i < far.size(); ++i) speaker[i] = far[i];
  // The microphone hears the speaker at half level and 640 samples late, so mic[640] starts from
  // 0.5 * far[0]. The near voice begins once far has ended, which leaves a stretch of echo alone
  // to measure.
  for (std::size_t i = 0; i < total; ++i) {
    double v = (i >= kDelay && i - kDelay < far.size()) ? 0.5 * far[i - kDelay] : 0.0;
    if (i >= far.size() && i - far.size() < near.size()) v += near[i - far.size()];
    mic[i] = static_cast<std::int16_t>(v);
  }

  // Only echo cancellation is on, so noise suppression and gain control cannot shift the energies
  // compared below.
  auto p = newSpeexDSPProcessor(kRate, onlyEcho(true)).value();
  auto bytes = [](const std::vector<std::int16_t>& s, std::size_t at) {
    return std::string_view(reinterpret_cast<const char*>(s.data() + at), kPiece * 2);
  };
  // Pieces go in order and without gaps, since the canceller learns the delay from the running
  // history.
  for (std::size_t g = 0; g < total; g += kPiece) {
    auto piece = p->Process(bytes(mic, g), bytes(speaker, g));
    ASSERT_TRUE(piece) << piece.error().message();
    std::memcpy(out.data() + g, piece->pcm.data(), kPiece * 2);
  }

  const double echo_in = energyDB(mic, kAdapt, far.size());
  const double echo_out = energyDB(out, kAdapt, far.size());
  // A drop of 10 dB leaves at most a tenth of the echo's energy.
  EXPECT_LE(echo_out, echo_in - 10) << "far-end-only stretch: microphone " << echo_in << " dB, output " << echo_out;
  // The echo's 40 ms tail and the canceller's own latency end well within 100 ms.
  const std::size_t near_from = far.size() + kRate / 10;
  const double near_in = energyDB(mic, near_from, total);
  const double near_out = energyDB(out, near_from, total);
  // Guards against a canceller that passes the first check by muting everything: 3 dB allows
  // roughly half to double the near voice's energy.
  EXPECT_NEAR(near_out, near_in, 3) << "near-end stretch: microphone " << near_in << " dB, output " << near_out;
}

}  // namespace
}  // namespace brindell::service::meeting
