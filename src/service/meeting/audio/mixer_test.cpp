/*
 * Feeds hand-made frames of constant samples to the mixer, so each expected output is a sum that
 * can be worked out on paper. Time is passed in as a value and nothing sleeps. A scripted
 * processor stands in where the test needs to see the pieces, shape the output or force a failure;
 * a null one gives pass-through, where the mix is the plain sum. The last two tests cover the key
 * ranges and the PCM helpers on their own.
 */
#include "service/meeting/audio/mixer.h"

#include "service/meeting/audio/pcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace brindell::service::meeting {
namespace {

using capture::PCMFrame;
using namespace std::chrono_literals;

// Writes each value low byte first. The cast to unsigned keeps the shift of a negative value from
// filling with sign bits: -2 becomes fe ff.
std::string samples(std::initializer_list<std::int16_t> values) {
  std::string out;
  for (std::int16_t v : values) {
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) & 0xff));
    out.push_back(static_cast<char>(static_cast<std::uint16_t>(v) >> 8));
  }
  return out;
}

std::string constant(std::int16_t value, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += samples({value});
  return out;
}

// The halved size leaves out an odd trailing byte.
std::vector<std::int16_t> decode(const std::string& pcm) {
  std::vector<std::int16_t> out(pcm.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint8_t>(pcm[2 * i]) |
                                                                  (static_cast<std::uint8_t>(pcm[2 * i + 1]) << 8)));
  }
  return out;
}

// At the default 16000 Hz mono, 160 samples make exactly one 10 ms piece, which is why most tests
// use that count.
PCMFrame frame(const std::string& source, std::int64_t timestamp_ms, std::string data, std::int64_t rate = 16000,
               std::int64_t channels = 1, std::int64_t sequence = 0) {
  PCMFrame f;
  f.Source = source;
  f.TimestampMS = timestamp_ms;
  f.Sequence = sequence;
  f.Data = std::move(data);
  f.SampleRate = rate;
  f.Channels = channels;
  f.BitsPerSample = 16;
  return f;
}

// Scales the microphone by a gain, records its calls, and can fail.
class ScriptedProcessor : public audioProcessor {
 public:
  explicit ScriptedProcessor(double gain, bool fail = false) : gain_(gain), fail_(fail) {}
  base::Status Close() override {
    ++closes;
    return base::Ok();
  }
  base::Result<processedPiece> Process(std::string_view mic, std::string_view speaker) override {
    // Recorded before the failure check, so a failing call is counted too.
    pieces.emplace_back(std::string(mic), std::string(speaker));
    if (fail_) return base::Err("processor broke");
    std::string out;
    for (std::int16_t s : decode(std::string(mic))) out += samples({static_cast<std::int16_t>(std::lround(s * gain_))});
    // Never reports voice, so a VoiceActive seen in a test comes from the mixer's own rules.
    return processedPiece{out, false};
  }
  std::vector<std::pair<std::string, std::string>> pieces;
  int closes = 0;

 private:
  double gain_;
  bool fail_;
};

// A fixed base; only differences from it matter to the mixer.
const mixClock::time_point t0 = mixClock::time_point(1h);

TEST(Mixer, PairsFramesWhoseSlotsAreAtMostTwentyMillisecondsApart) {
  struct Case {
    // The microphone's 1'000'005 is slot 100000. The speaker at 1'000'027 is slot 100002, two
    // away, and pairs at once; at 1'000'035 it is slot 100003, three away, so both wait and the
    // flush emits each alone.
    std::int64_t speaker_ms;
    std::size_t added, flushed;
  } cases[] = {{1'000'027, 1, 0}, {1'000'035, 0, 2}};
  for (const auto& c : cases) {
    pcmSoftwareMixer mixer(nullptr, 0);
    EXPECT_TRUE(mixer.Add(t0, frame("mic", 1'000'005, constant(100, 160))).frames.empty());
    mixOutput added = mixer.Add(t0, frame("speaker", c.speaker_ms, constant(50, 160)));
    ASSERT_TRUE(added.status);
    EXPECT_EQ(added.frames.size(), c.added) << c.speaker_ms;
    EXPECT_EQ(mixer.FlushAll().frames.size(), c.flushed) << c.speaker_ms;
  }

  // A frame stamped 0 pairs by its sequence.
  pcmSoftwareMixer mixer(nullptr, 0);
  // Sequence 5 gives key 5, and so does the microphone's 50 ms.
  EXPECT_TRUE(mixer.Add(t0, frame("speaker", 0, constant(50, 160), 16000, 1, 5)).frames.empty());
  EXPECT_EQ(mixer.Add(t0, frame("mic", 50, constant(100, 160))).frames.size(), 1u);
}

TEST(Mixer, ReplacesAWaitingFrameOfItsSlotAndDropsFramesOfEmittedKeys) {
  pcmSoftwareMixer mixer(nullptr, 7);
  mixer.Add(t0, frame("mic", 1000, constant(100, 160)));
  // 1004 falls in slot 100 like 1000, and the source is normalized before it is compared, so this
  // counts as a second microphone frame.
  mixer.Add(t0, frame("MIC ", 1004, constant(200, 160)));
  mixOutput mixed = mixer.Add(t0, frame("speaker", 1000, constant(50, 160)));
  ASSERT_EQ(mixed.frames.size(), 1u);
  EXPECT_EQ(mixed.frames[0].Data, constant(250, 160)) << "the second microphone frame replaced the first";
  EXPECT_EQ(mixed.frames[0].Sequence, 7);
  EXPECT_EQ(mixed.frames[0].Source, "mix");

  // 1009 is still slot 100, which has been emitted: the frame is dropped and the status stays
  // good.
  mixOutput late = mixer.Add(t0, frame("mic", 1009, constant(100, 160)));
  EXPECT_TRUE(late.status);
  EXPECT_TRUE(late.frames.empty());
  for (const char* other : {"mix", "clean_mic", "camera"}) {
    EXPECT_TRUE(mixer.Add(t0, frame(other, 2000, constant(1, 160))).frames.empty()) << other;
  }
  EXPECT_TRUE(mixer.FlushAll().frames.empty()) << "nothing waits";
}

TEST(Mixer, RefusesFramesItCannotMix) {
  pcmSoftwareMixer mixer(nullptr, 0);
  PCMFrame wide = frame("mic", 1000, constant(1, 160));
  wide.BitsPerSample = 24;
  PCMFrame no_rate = frame("speaker", 1000, constant(1, 160), 0);
  PCMFrame odd = frame("mic", 1000, constant(1, 160) + "x");
  struct Case {
    PCMFrame f;
    std::string message;
  } cases[] = {{wide, "mix source mic must be 16-bit PCM, got 24"},
               {no_rate, "mix source speaker has invalid pcm format"},
               {odd, "mix source mic pcm data length must be even"}};
  // One mixer serves all three cases. Each frame is refused before an entry is made for it, so
  // none waits to pair with the next, though all share slot 100.
  for (const auto& c : cases) {
    mixOutput out = mixer.Add(t0, c.f);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message(), c.message);
  }
  EXPECT_TRUE(mixer.FlushAll().frames.empty()) << "refused frames are not kept";

  pcmSoftwareMixer formats(nullptr, 0);
  formats.Add(t0, frame("mic", 1000, constant(1, 160)));
  // Each frame is valid by itself, so the mismatch shows only when the pair is mixed. By then the
  // entry has been taken out, and the flush finds nothing.
  mixOutput differ = formats.Add(t0, frame("speaker", 1000, constant(1, 441), 44100));
  ASSERT_FALSE(differ.status);
  EXPECT_EQ(differ.status.error().message(), "cannot mix pcm frames with different formats");
  EXPECT_TRUE(formats.FlushAll().frames.empty()) << "the failed entry is gone";
}

TEST(Mixer, ProcessesTenMillisecondPiecesPaddedToWholePieces) {
  auto processor = std::make_shared<ScriptedProcessor>(0.5);
  pcmSoftwareMixer mixer(processor, 0);
  mixer.Add(t0, frame("mic", 1000, constant(1000, 160)));
  PCMFrame one = mixer.Add(t0, frame("speaker", 1000, constant(300, 160))).frames.at(0);
  EXPECT_EQ(processor->pieces.size(), 1u);
  // 1000 halved by the processor plus 300 from the speaker; the clean data holds the 500 alone.
  EXPECT_EQ(one.Data, constant(800, 160));
  EXPECT_EQ(one.CleanData, constant(500, 160));
  EXPECT_TRUE(one.VoiceKnown);
  // 300 / 32767 is about 0.0092. The processor said no voice, so the speaker level alone sets the
  // flag.
  EXPECT_TRUE(one.VoiceActive) << "the speaker is above RMS 0.006";
  EXPECT_FALSE(one.DSPFallback);
  EXPECT_NEAR(one.LevelPeak, 800 / 32767.0, 1e-9);

  processor->pieces.clear();
  // 240 samples are one and a half pieces: the second holds 80 real samples and 80 zeros. The
  // speaker's 160 samples end with the first piece, so its second is all zeros.
  mixer.Add(t0, frame("mic", 2000, constant(1000, 240)));
  PCMFrame two = mixer.Add(t0, frame("speaker", 2000, constant(100, 160))).frames.at(0);
  ASSERT_EQ(processor->pieces.size(), 2u);
  EXPECT_EQ(processor->pieces[1].first, constant(1000, 80) + constant(0, 80));
  EXPECT_EQ(processor->pieces[1].second, constant(0, 160));
  EXPECT_EQ(two.Data.size(), 640u);
  EXPECT_EQ(two.CleanData.size(), 640u);
  // 500 + 100 in the first piece, then the microphone's 500 alone, then the padding, which stays
  // in the output.
  EXPECT_EQ(two.Data, constant(600, 160) + constant(500, 80) + constant(0, 80));
}

TEST(Mixer, GuardsAgainstOverSuppressionAboveTheFloor) {
  struct Case {
    // 1638 scaled by 0.002 rounds to 3, about 0.0001 and below the 0.0005 limit, so the raw
    // microphone is put back. 26 scales to 0 as well, but at 0.0008 it lies under the 0.001 floor
    // and the guard leaves it silent.
    std::int16_t mic;  // RMS mic / 32767
    bool replaced;
  } cases[] = {{1638, true} /* 0.05 */, {26, false} /* 0.0008 */};
  for (const auto& c : cases) {
    pcmSoftwareMixer mixer(std::make_shared<ScriptedProcessor>(0.002), 0);  // 0.05 -> 0.0001
    mixer.Add(t0, frame("mic", 1000, constant(c.mic, 160)));
    // The silent speaker cannot set the voice flag, so only the fallback can.
    PCMFrame out = mixer.Add(t0, frame("speaker", 1000, constant(0, 160))).frames.at(0);
    EXPECT_EQ(out.DSPFallback, c.replaced) << c.mic;
    EXPECT_EQ(out.VoiceActive, c.replaced) << c.mic;
    EXPECT_EQ(out.CleanData == constant(c.mic, 160), c.replaced) << c.mic;
  }
}

TEST(Mixer, MixesLoneFramesWithTheProcessorsOutput) {
  auto processor = std::make_shared<ScriptedProcessor>(0.5);
  pcmSoftwareMixer mixer(processor, 0);
  mixer.Add(t0, frame("mic", 1000, constant(1000, 160)));
  // Slots 100 and 300 are too far apart to pair, so each entry holds one side until the flush.
  mixer.Add(t0, frame("speaker", 3000, constant(400, 160)));
  std::vector<PCMFrame> out = mixer.FlushAll().frames;
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Data, constant(500, 160)) << "the processed microphone alone";
  EXPECT_EQ(out[1].Data, constant(400, 160)) << "the speaker alone";
  EXPECT_EQ(out[1].CleanData, constant(0, 160)) << "what the processor makes of silence";
  EXPECT_EQ(out[1].TimestampMS, 3000);
}

TEST(Mixer, TakesThePlainPathForFormatsTheProcessorRefuses) {
  for (auto [rate, channels] : {std::pair<std::int64_t, std::int64_t>{22050, 1}, {16000, 2}}) {
    auto processor = std::make_shared<ScriptedProcessor>(0.5);
    pcmSoftwareMixer mixer(processor, 0);
    mixer.Add(t0, frame("mic", 1000, constant(1000, 100), rate, channels));
    PCMFrame out = mixer.Add(t0, frame("speaker", 1000, constant(30, 120), rate, channels)).frames.at(0);
    EXPECT_TRUE(processor->pieces.empty());
    // The microphone is not halved, which shows that the processor was passed by. The output is
    // 120 samples long, with no padding to whole pieces, and its last 20 are the speaker alone.
    EXPECT_EQ(out.Data, constant(1030, 100) + constant(30, 20));
    EXPECT_TRUE(out.CleanData.empty());
    EXPECT_FALSE(out.VoiceKnown);
    EXPECT_FALSE(out.VoiceActive);
    EXPECT_EQ(out.SampleRate, rate);
    EXPECT_EQ(out.Channels, channels);
  }
}

TEST(Mixer, FlushesOldEntriesInKeyOrderWithConsecutiveSequences) {
  pcmSoftwareMixer mixer(nullptr, 40);
  // Added out of key order, with the middle one 100 ms younger. At 160 ms the two microphone
  // entries have passed the 150 ms wait, and they come out by key, 2000 before 3000, not by
  // arrival.
  mixer.Add(t0, frame("mic", 3000, constant(3, 160)));
  mixer.Add(t0 + 100ms, frame("speaker", 1000, constant(1, 160)));
  mixer.Add(t0, frame("mic", 2000, constant(2, 160)));

  std::vector<PCMFrame> expired = mixer.FlushExpired(t0 + 160ms).frames;
  ASSERT_EQ(expired.size(), 2u) << "the 60 ms old entry waits";
  EXPECT_EQ(expired[0].TimestampMS, 2000);
  EXPECT_EQ(expired[1].TimestampMS, 3000);
  EXPECT_EQ(expired[0].Sequence, 40);
  EXPECT_EQ(expired[1].Sequence, 41);

  // Added last but with the lowest key, so it goes before the entry left over from the first
  // flush. The numbering carries on from 41 across calls.
  mixer.Add(t0, frame("mic", 500, constant(5, 160)));
  std::vector<PCMFrame> rest = mixer.FlushAll().frames;
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].TimestampMS, 500);
  EXPECT_EQ(rest[1].TimestampMS, 1000);
  EXPECT_EQ(rest[0].Sequence, 42);
  EXPECT_EQ(rest[1].Sequence, 43);
}

TEST(Mixer, ReplacesAFailingProcessorWithPassThroughAndProcessesThePieceAgain) {
  auto broken = std::make_shared<ScriptedProcessor>(0.5, true);
  pcmSoftwareMixer mixer(broken, 0);
  mixer.Add(t0, frame("mic", 1000, constant(1000, 160)));
  mixOutput out = mixer.Add(t0, frame("speaker", 1000, constant(300, 160)));
  ASSERT_TRUE(out.status) << out.status.error().message();
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(broken->closes, 1);
  // The broken processor saw the piece once; the second try went to its replacement. It was closed
  // once, by the mixer.
  EXPECT_EQ(broken->pieces.size(), 1u);
  EXPECT_NE(mixer.processor(), broken);
  EXPECT_EQ(out.frames[0].Data, constant(1300, 160)) << "the raw microphone with the speaker";
  EXPECT_EQ(out.frames[0].CleanData, constant(1000, 160));
  EXPECT_TRUE(out.frames[0].VoiceActive) << "pass-through without detection always hears a voice";
}

TEST(Mixer, RemembersEmittedKeysAsRanges) {
  keyRangeSet keys;
  // 5 and 7 start as separate ranges and 6 joins them, while 3 stays apart because 4 is missing.
  for (std::int64_t k : {5, 7, 6, 3, 100'000}) keys.insert(k);
  EXPECT_EQ(keys.ranges(), 3u);  // 3, 5..7, 100000
  for (std::int64_t k : {3, 5, 6, 7, 100'000}) EXPECT_TRUE(keys.contains(k)) << k;
  for (std::int64_t k : {2, 4, 8, 99'999}) EXPECT_FALSE(keys.contains(k)) << k;
  // 4 closes the gap between 3 and 5..7, leaving 3..7 and 100000.
  keys.insert(4);
  EXPECT_EQ(keys.ranges(), 2u);
}

TEST(PCMFunctions, MixSaturatesAndMeasuresOnTheMeetingScale) {
  // The sum of 40000 is held at the 16-bit limit instead of wrapping to a negative sample.
  EXPECT_EQ(decode(mixPCM16LE(samples({30000}), samples({10000}))), std::vector<std::int16_t>{32767});
  EXPECT_EQ(decode(mixPCM16LE(samples({-30000}), samples({-10000}))), std::vector<std::int16_t>{-32768});
  // The shorter input counts as silence past its end, so 200 comes through unchanged.
  EXPECT_EQ(decode(mixPCM16LE(samples({100, 200}), samples({5}))), (std::vector<std::int16_t>{105, 200}));
  EXPECT_EQ(mixPCM16LE(samples({1}) + "x", ""), samples({1}) + "x") << "one input is copied as it is";
  EXPECT_EQ(mixPCM16LE("", ""), "");

  // A single byte is no whole sample, so there is nothing to measure.
  EXPECT_EQ(pcm16Levels("x").peak, 0);
  pcmLevels low = pcm16Levels(samples({-32768}) + "x");
  // The scale divides by 32767, so the lowest sample, -32768, measures just over 1. The odd byte
  // after it is ignored.
  EXPECT_GT(low.peak, 1.0);
  EXPECT_NEAR(low.rms, 32768 / 32767.0, 1e-12);
  pcmLevels half = pcm16Levels(samples({16384, -16384, 0, 0}));
  // Two of the four samples are zero, which halves the mean square and brings in the factor
  // sqrt(0.5).
  EXPECT_NEAR(half.rms, std::sqrt(0.5) * 16384 / 32767.0, 1e-12);
}

}  // namespace
}  // namespace brindell::service::meeting
