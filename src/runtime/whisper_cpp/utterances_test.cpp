/*
 * Feeds synthetic 16 kHz audio to the utterance cutter and checks the offsets, the bytes and the
 * reason of each cut, then pins the exact live event strings and the helpers that clean text and
 * convert PCM. The audio is little-endian 16-bit mono, so 16 samples make a millisecond and two
 * bytes make a sample; the expected values move between these three units. No test shares state
 * with another.
 */
#include "runtime/whisper_cpp/utterances.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace brindell::runtime::whisper_cpp {
namespace {

constexpr int kRate = 16000;

// ms of a square wave at 16 kHz whose level is db dBFS; -inf gives silence.
std::string Tone(double db, int ms) {
  // A level of -20 gives 32768 * 0.1 = 3276.8, rounded to 3277. Levels have to stay below 0,
  // because 0 gives 32768, one more than an int16 holds.
  const auto amp = std::isinf(db) ? std::int16_t{0}
                                  : static_cast<std::int16_t>(std::lround(32768.0 * std::pow(10.0, db / 20)));
  std::string out;
  for (int i = 0; i < kRate / 1000 * ms; ++i) {
    // The sign flips at each sample while the magnitude stays the same, so a stretch of tone is
    // equally loud throughout. Going through uint16 lets the shift below take the high byte
    // without sign bits.
    const auto u = static_cast<std::uint16_t>(i % 2 == 0 ? amp : static_cast<std::int16_t>(-amp));
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}
std::string Quiet(int ms) { return Tone(-INFINITY, ms); }
std::string Speech(int ms) { return Tone(-20, ms); }

struct Cut {
  std::int64_t start_ms, end_ms;
  CutReason reason;
  bool operator==(const Cut&) const = default;
};

// gtest finds this through the namespace of Cut and uses it to print a failed comparison in
// milliseconds.
void PrintTo(const Cut& c, std::ostream* os) {
  *os << "[" << c.start_ms << ", " << c.end_ms << ") reason " << static_cast<int>(c.reason);
}

struct Shape {
  const char* name;
  std::string pcm;
  std::vector<Cut> cuts;
};

// The cuts of a stream fed in pieces of an odd byte count, and the final
// event written for each: its segment, its offsets and its text.
TEST(UtteranceCutterTest, CutsEachShapeOfAudioWhereItsSpeechStartsAndEnds) {
  // In the two-utterance case, speech runs from 500 to 1500 and from 2500 to 4000, so the cuts are
  // 500 - 200 = 300 to 1500 + 200 = 1700, and 2300 to 4200. Speech that begins the stream has no
  // pre-roll to take and starts at 0. The 400 ms gap in the last case is below the 600 ms that
  // ends an utterance, so both words share one cut.
  const std::vector<Shape> shapes = {
      {"silence only", Quiet(5000), {}},
      // 200 ms of pre-roll before the word, 200 ms of tail after it; the
      // cut comes 600 ms after the word.
      {"one word", Quiet(1000) + Speech(400) + Quiet(2000), {{800, 1600, CutReason::kSilence}}},
      {"two utterances with a gap",
       Quiet(500) + Speech(1000) + Quiet(1000) + Speech(1500) + Quiet(1000),
       {{300, 1700, CutReason::kSilence}, {2300, 4200, CutReason::kSilence}}},
      {"40 s of speech",
       Speech(40000),
       {{0, 15000, CutReason::kForced}, {15000, 30000, CutReason::kForced}, {30000, 40000, CutReason::kEnd}}},
      {"ends mid-utterance", Quiet(1000) + Speech(2000), {{800, 3000, CutReason::kEnd}}},
      {"a gap shorter than the trailing silence", Quiet(1000) + Speech(500) + Quiet(400) + Speech(500) + Quiet(1000),
       {{800, 2600, CutReason::kSilence}}},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    UtteranceCutter cutter;
    std::vector<Utterance> got;
    // Since 1001 is odd, every second piece begins in the middle of a sample, and the cutter has
    // to carry the spare byte over. substr shortens the last piece by itself.
    for (std::size_t at = 0; at < shape.pcm.size(); at += 1001) {
      for (auto& u : cutter.Feed(std::string_view(shape.pcm).substr(at, 1001))) got.push_back(std::move(u));
    }
    // Speech still running when the stream ends comes out only here, with reason kEnd.
    if (auto last = cutter.Finish()) got.push_back(std::move(*last));
    EXPECT_FALSE(cutter.Open());
    // The position counts samples, not bytes: 5000 ms of silence is 80000.
    EXPECT_EQ(cutter.Position(), static_cast<std::int64_t>(shape.pcm.size() / 2));

    std::vector<Cut> cuts;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const Utterance& u = got[i];
      EXPECT_EQ(u.Index, static_cast<int>(i));
      // Start and End are sample offsets, doubled here into bytes: a start at 800 ms is sample
      // 12800, byte 25600.
      EXPECT_EQ(u.PCM, shape.pcm.substr(static_cast<std::size_t>(u.Start) * 2,
                                        static_cast<std::size_t>(u.End - u.Start) * 2))
          << "utterance " << i << " holds other audio than its offsets say";
      cuts.push_back({u.Start * 1000 / kRate, u.End * 1000 / kRate, u.Reason});

      const std::string event = liveFinalEvent(u, kRate, "text " + std::to_string(i));
      // This has to stop the test on failure, because the next line cuts off the six bytes of
      // "data: " and parses the rest. The two trailing newlines are whitespace to the parser.
      ASSERT_TRUE(event.starts_with("data: ") && event.ends_with("\n\n")) << event;
      auto j = nlohmann::json::parse(event.substr(6));
      EXPECT_EQ(j["segment_id"], "utt-" + std::to_string(i));
      EXPECT_EQ(j["start_ms"], cuts.back().start_ms);
      EXPECT_EQ(j["end_ms"], cuts.back().end_ms);
      EXPECT_EQ(j["text"], "text " + std::to_string(i));
    }
    // Comparing whole lists also catches a missing or an extra cut.
    EXPECT_EQ(cuts, shape.cuts);
  }
}

TEST(UtteranceCutterTest, TheOpenUtteranceShowsItsAudioSoFar) {
  UtteranceCutter cutter;
  const std::string pcm = Quiet(1000) + Speech(3000);
  // No silence follows the speech and 3000 ms is short of the 15000 ms at which a cut is forced,
  // so nothing is finished yet.
  EXPECT_TRUE(cutter.Feed(pcm).empty());
  ASSERT_TRUE(cutter.Open());
  EXPECT_EQ(cutter.OpenIndex(), 0);
  EXPECT_EQ(cutter.OpenStart(), 800 * kRate / 1000);
  EXPECT_EQ(cutter.OpenPCM(), std::string_view(pcm).substr(800 * kRate / 1000 * 2));
}

// The vocabulary the meeting's transcript writer reads: a cumulative
// "partial" in mode "online" while the utterance is open, one "final" in mode
// "offline" for it, and an error event without text, which it passes over.
TEST(LiveEventsTest, AreTheRecognisersStreamingVocabulary) {
  Utterance u;
  u.Index = 2;
  u.Start = 12800;
  u.End = 25600;
  // Offsets go in as samples and come out as milliseconds: 12800 / 16 = 800 and 24000 / 16 = 1500.
  // Comparing the whole string also fixes the order of the keys.
  EXPECT_EQ(liveInterimEvent(2, 12800, 24000, kRate, "we agreed"),
            "data: {\"type\":\"partial\",\"mode\":\"online\",\"segment_id\":\"utt-2\",\"start_ms\":800,"
            "\"end_ms\":1500,\"text\":\"we agreed\",\"is_final\":false}\n\n");
  EXPECT_EQ(liveFinalEvent(u, kRate, "we agreed to ship it"),
            "data: {\"type\":\"final\",\"mode\":\"offline\",\"segment_id\":\"utt-2\",\"start_ms\":800,"
            "\"end_ms\":1600,\"text\":\"we agreed to ship it\",\"is_final\":true}\n\n");
  EXPECT_EQ(liveErrorEvent(u, kRate, "transcribe failed (status 400): Invalid request"),
            "data: {\"type\":\"error\",\"segment_id\":\"utt-2\",\"start_ms\":800,\"end_ms\":1600,"
            "\"message\":\"transcribe failed (status 400): Invalid request\"}\n\n");
}

TEST(LiveEventsTest, MarksOfSoundThatIsNoSpeechAreNoText) {
  // Only a mark that encloses the whole text is dropped. "[a] and [b]" starts and ends with
  // brackets too, but they are two pairs with words between them, so it stays.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" hello\n", "hello"}, {" [BLANK_AUDIO]\n", ""}, {"(music)", ""}, {"[a] and [b]", "[a] and [b]"},
      {"(laughs) yes", "(laughs) yes"}, {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(spokenText(in), want) << in;
}

TEST(LivePCMDecoderTest, AveragesChannelsAcrossPiecesThatSplitFrames) {
  auto f32 = livePCMDecoder::New("f32le", 2);
  ASSERT_TRUE(f32);
  std::string bytes;
  // The frames average to 0, 1 and 2; the last two both end at 32767, the top of the int16 range.
  for (float v : {0.5f, -0.5f, 1.0f, 1.0f, 2.0f, 2.0f}) {  // the last frame is clipped
    char b[4];
    std::memcpy(b, &v, 4);
    bytes.append(b, 4);
  }
  // A stereo float frame takes 8 bytes, so these 5 yield no output and must be kept for the next
  // call.
  std::string out = f32->Decode(bytes.substr(0, 5));  // less than one frame
  out += f32->Decode(bytes.substr(5));
  ASSERT_EQ(out.size(), 6u);
  auto at = [&](int i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint8_t>(out[2 * i]) |
                                                                (static_cast<std::uint8_t>(out[2 * i + 1]) << 8)));
  };
  EXPECT_EQ(at(0), 0);
  EXPECT_EQ(at(1), 32767);
  EXPECT_EQ(at(2), 32767);

  auto s16 = livePCMDecoder::New("s16le", 1);
  ASSERT_TRUE(s16);
  // The odd byte "c" is held back until "d" completes its sample.
  EXPECT_EQ(s16->Decode("abc"), "ab");
  EXPECT_EQ(s16->Decode("d"), "cd");

  EXPECT_FALSE(livePCMDecoder::New("u8", 1));
  EXPECT_FALSE(livePCMDecoder::New("s16le", 0));
}

TEST(LiveAudioTest, ResamplesToTheEnginesRateAndWrapsItAsWav) {
  const std::string pcm = Speech(300);
  // 300 ms is 9600 bytes; a third of that is 3200, and the / 2 * 2 keeps the size at whole
  // samples.
  EXPECT_EQ(resampleMono16(pcm, 48000, 16000).size(), pcm.size() / 3 / 2 * 2);
  EXPECT_EQ(resampleMono16(pcm, 16000, 16000), pcm);
  const std::string wav = wavFile(pcm, 16000);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.size(), 44 + pcm.size());
  EXPECT_EQ(wav.substr(44), pcm);
}

}  // namespace
}  // namespace brindell::runtime::whisper_cpp
