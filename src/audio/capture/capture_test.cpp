/*
 * Checks the request, level and device list helpers with fixed inputs and exact expected values,
 * so no sound server or thread is involved. The tests share no state and can run in any order.
 * Requests go through normalising first and through validation second, as validation judges the
 * normalised copy.
 */
#include "audio/capture/capture.h"

#include <gtest/gtest.h>

namespace brindell::audio::capture {
namespace {

using Sources = std::vector<std::string>;

TEST(CaptureRequestTest, NormalizesSourcesAndDefaults) {
  struct Case {
    Sources in;
    Sources want;
  };
  // An empty list becomes both sources, but "mix" alone ends up empty and is not given the
  // defaults. In the second case " Speaker" and "MIC" are cleaned, and the later "mic" is dropped
  // as a repeat.
  for (const auto& c : std::vector<Case>{{{}, {"mic", "speaker"}},
                                         {{" Speaker", "MIC", "mic"}, {"speaker", "mic"}},
                                         {{"mix"}, {}},
                                         {{"clean_mic", "speaker "}, {"speaker"}}}) {
    Request r;
    r.Sources = c.in;
    EXPECT_EQ(NormalizeRequest(r).Sources, c.want) << ::testing::PrintToString(c.in);
  }
  Request r;
  r.MicDeviceID = " mic-1 ";
  Request n = NormalizeRequest(r);
  EXPECT_EQ(n.SampleRate, 16000);
  EXPECT_EQ(n.Channels, 1);
  EXPECT_EQ(n.BitsPerSample, 16);
  EXPECT_EQ(n.FrameDurationMS, 100);
  // The blanks stay, because the manager compares a device ID with endpoint names exactly.
  EXPECT_EQ(n.MicDeviceID, " mic-1 ");
}

TEST(CaptureRequestTest, ValidatesTheNormalisedCopy) {
  struct Case {
    Sources sources;
    std::int64_t bits;
    std::string want;  // "" valid
  };
  // The empty list passes as both sources, so its width of 8 is what fails; a width of 0 becomes
  // 16 and is valid.
  for (const auto& c : std::vector<Case>{{{"mix"}, 16, "capture sources must include mic or speaker"},
                                         {{}, 8, "bits per sample must be 16, 24, or 32"},
                                         {{"mic"}, 0, ""},
                                         {{"speaker"}, 24, ""},
                                         {{"mic"}, 32, ""}}) {
    Request r;
    r.Sources = c.sources;
    r.BitsPerSample = c.bits;
    auto st = ValidateRequest(r);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.bits;
  }
}

TEST(CaptureLevelTest, MeasuresSamplesOfTheFramesWidth) {
  struct Case {
    std::string data;
    std::int64_t bits;
    double peak;
    double rms;
  };
  // The largest positive sample falls one step short of full scale; only the most negative one,
  // -32768, measures exactly 1.
  const double max16 = 32767.0 / 32768.0;
  // Data with zero bytes needs an explicit length, or the string would end at the first one. The
  // five-byte case at 16 bits holds 32767, 0 and a stray byte that is ignored, so the RMS is the
  // peak over the root of 2. At 24 bits, 0x400000 over 0x800000 gives 0.5.
  for (const auto& c : std::vector<Case>{
           {"", 16, 0, 0},
           {std::string("\x01", 1), 16, 0, 0},
           {std::string("\x00\x80", 2), 16, 1, 1},
           {"\xFF\x7F", 16, max16, max16},
           {std::string("\xFF\x7F\x00\x00\x05", 5), 16, max16, max16 / std::sqrt(2.0)},
           {std::string("\x00\x00\x80", 3), 24, 1, 1},
           {std::string("\x00\x00\x40\x00\x00", 5), 24, 0.5, 0.5},
           {std::string("\x00\x00\x00\x80", 4), 32, 1, 1},
           {std::string("\x00\x00\x00\x40\x00\x00\x00\x00", 8), 32, 0.5, 0.5 / std::sqrt(2.0)},
       }) {
    Level l = pcmLevel(c.data, c.bits);
    EXPECT_DOUBLE_EQ(l.Peak, c.peak) << c.bits << " " << c.data.size();
    EXPECT_DOUBLE_EQ(l.RMS, c.rms) << c.bits << " " << c.data.size();
  }
}

TEST(CaptureDeviceListTest, CleansAndPutsTheDefaultFirst) {
  // Only three of the six survive. " Mic-A " and "mic-a" are one ID once trimmed and compared
  // without case, and the first entry wins with its own spelling.
  std::vector<Device> in = {
      {" Mic-A ", "First", "mic", false, "active"},
      {"mic-a", "Same id, other case", "mic", false, "active"},
      {"mic-blank", "  ", "mic", false, "active"},
      {"mic-off", "Unplugged", "mic", false, "unplugged"},
      {"mic-b", " Second ", "mic", false, "active"},
      {"mic-c", "Default", "mic", true, "active"},
  };
  auto out = normalizeDeviceList(in);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].ID, "mic-c");
  EXPECT_EQ(out[1].ID, "Mic-A");
  EXPECT_EQ(out[1].Name, "First");
  EXPECT_EQ(out[2].Name, "Second");
}

}  // namespace
}  // namespace brindell::audio::capture
