/*
 * Tests the G.711 decoders and the resampler alone, then NormalizeRealtimeAudio, which joins them.
 * PCM and Samples translate between lists of numbers and little-endian bytes, so the tables can
 * state plain sample values. Refusals are compared with the shared error value as well as its
 * text.
 */
#include "service/audio/normalize.h"

#include "service/audio/errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace brindell::service::audio {
namespace {

std::string PCM(const std::vector<std::int16_t>& samples) {
  std::string out;
  for (std::int16_t s : samples) {
    const auto u = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// Each byte goes through uint8_t first, as a negative char would otherwise spread its sign over
// the other byte. A trailing odd byte is dropped.
std::vector<std::int16_t> Samples(std::string_view pcm) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                                                        (static_cast<std::uint8_t>(pcm[i + 1]) << 8))));
  }
  return out;
}

// Mu-law has two codes for zero, 0xFF and 0x7F; A-law has none, and its smallest values are 8 and
// -8.
TEST(G711, ExpandsTheReferenceBytes) {
  struct Case {
    bool alaw;
    std::uint8_t byte;
    std::int16_t sample;
  } cases[] = {
      {false, 0xFF, 0},      {false, 0x7F, 0},       {false, 0x00, -32124}, {false, 0x80, 32124},
      {false, 0xF0, 120},    {false, 0x70, -120},    {true, 0xD5, 8},       {true, 0x55, -8},
      {true, 0x2A, -32256},  {true, 0xAA, 32256},    {true, 0xC5, 264},     {true, 0xE5, 1056},
  };
  for (const Case& c : cases) {
    // The cast to int prints the byte as a number instead of a character.
    SCOPED_TRACE(testing::Message() << (c.alaw ? "A-law " : "mu-law ") << int(c.byte));
    EXPECT_EQ(c.alaw ? aLawDecode(c.byte) : muLawDecode(c.byte), c.sample);
  }
  // Every code stays within the laws' ranges, and the sign bit decides the sign.
  for (int b = 0; b < 256; ++b) {
    const auto u = static_cast<std::uint8_t>(b);
    EXPECT_LE(std::abs(muLawDecode(u)), 32124);
    EXPECT_GE(std::abs(aLawDecode(u)), 8);
    EXPECT_LE(std::abs(aLawDecode(u)), 32256);
    // This holds for A-law because it never yields 0 and the XOR with 0x55 leaves the top bit
    // alone. Mu-law's 0xFF has the bit set yet decodes to 0.
    EXPECT_EQ(aLawDecode(u) > 0, (b & 0x80) != 0);
  }
  EXPECT_EQ(Samples(decodeG711(std::string("\xD5\x2A", 2), true)), (std::vector<std::int16_t>{8, -32256}));
}

TEST(Resample, PicksTheEarlierInputSampleWithoutFiltering) {
  struct Case {
    std::string name;
    std::vector<std::int16_t> in;
    int from, to;
    std::vector<std::int16_t> out;
  } cases[] = {
      {"24k to 16k takes sample 3i/2", {0, 1, 2, 3, 4, 5}, 24000, 16000, {0, 1, 3, 4}},
      {"8k to 16k repeats each sample", {7, -7, 9}, 8000, 16000, {7, 7, -7, -7, 9, 9}},
      {"48k to 16k keeps every third", {1, 2, 3, 4, 5, 6}, 48000, 16000, {1, 4}},
      {"same rate is a copy", {1, 2, 3}, 16000, 16000, {1, 2, 3}},
      {"a rate of 0 is a copy", {1, 2}, 0, 16000, {1, 2}},
      {"empty stays empty", {}, 24000, 16000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Samples(resamplePCM16(PCM(c.in), c.from, c.to)), c.out);
  }
  // A trailing odd byte is not a sample.
  EXPECT_EQ(resamplePCM16(PCM({1, 2, 3}) + "x", 24000, 16000), PCM({1, 2}));
}

TEST(NormalizeRealtimeAudio, ConvertsEveryAcceptedFormatTo16kPCM) {
  std::vector<std::int16_t> ramp(240);
  for (int i = 0; i < 240; ++i) ramp[i] = static_cast<std::int16_t>(i * 10);
  const std::string ten_ms_24k = PCM(ramp);  // 480 bytes
  auto out = NormalizeRealtimeAudio(ten_ms_24k, "pcm16", 24000);
  ASSERT_TRUE(out);
  // 240 samples at 24 kHz last 10 ms, which is 160 samples or 320 bytes at 16 kHz.
  ASSERT_EQ(out->size(), 320u);
  auto samples = Samples(*out);
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i], ramp[3 * i / 2]) << i;

  // 16 kHz passes unchanged, odd length and all; rate 0 means 24 kHz for PCM.
  EXPECT_EQ(*NormalizeRealtimeAudio("abc", "", 16000), "abc");
  EXPECT_EQ(*NormalizeRealtimeAudio(ten_ms_24k, "audio/pcm", 0), *out);

  // G.711 without a rate is 8 kHz: each expanded sample is repeated.
  for (const char* name : {"g711_ulaw", "audio/pcmu"}) {
    // The explicit length keeps the zero byte, where a plain C string would end.
    auto g = NormalizeRealtimeAudio(std::string("\xFF\x00", 2), name, 0);
    ASSERT_TRUE(g) << name;
    EXPECT_EQ(Samples(*g), (std::vector<std::int16_t>{0, 0, -32124, -32124})) << name;
  }
  // Here the rate is stated and equals the G.711 default, so the one sample is doubled as well.
  for (const char* name : {"g711_alaw", "audio/pcma"}) {
    auto g = NormalizeRealtimeAudio(std::string("\xD5", 1), name, 8000);
    ASSERT_TRUE(g) << name;
    EXPECT_EQ(Samples(*g), (std::vector<std::int16_t>{8, 8})) << name;
  }
  // A stated rate wins for G.711 too.
  EXPECT_EQ(NormalizeRealtimeAudio(std::string(3, '\xFF'), "g711_ulaw", 24000)->size(), 4u);
}

TEST(NormalizeRealtimeAudio, RefusesOtherFormatNamesAndRatesWithTheSharedError) {
  // Names match exactly, so capitals or a leading space are refused. The rate is 16000, which
  // shows that the format is checked before 16 kHz input is returned early.
  for (const char* name : {"PCM16", "opus", "g711", "audio/wav", " pcm16"}) {
    auto out = NormalizeRealtimeAudio("\x01\x02", name, 16000);
    ASSERT_FALSE(out) << name;
    EXPECT_TRUE(out.error().SameAs(ErrInvalidAudioFormat())) << name;
    EXPECT_EQ(out.error().message(), "invalid audio format");
  }
  // A tiny rate would multiply the chunk by the ratio; the bounds themselves are fine.
  for (int rate : {1, 7999, 384001}) {
    auto out = NormalizeRealtimeAudio(std::string(64, '\x01'), "pcm16", rate);
    ASSERT_FALSE(out) << rate;
    EXPECT_TRUE(out.error().SameAs(ErrInvalidAudioFormat())) << rate;
  }
  // 32 samples double to 64, which is 128 bytes.
  EXPECT_EQ(NormalizeRealtimeAudio(std::string(64, '\x01'), "pcm16", 8000)->size(), 128u);
  // 384 kHz is 24 times the target rate, so 24 samples shrink to a single one.
  EXPECT_EQ(NormalizeRealtimeAudio(std::string(48, '\x01'), "pcm16", 384000)->size(), 2u);
}

}  // namespace
}  // namespace brindell::service::audio
