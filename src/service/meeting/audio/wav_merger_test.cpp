#include "service/meeting/audio/wav_merger.h"

#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
std::uint32_t U32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t U16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
std::string Samples(std::initializer_list<std::int16_t> v) {
  std::string out;
  for (auto s : v) {
    out.push_back(static_cast<char>(s & 0xff));
    out.push_back(static_cast<char>((s >> 8) & 0xff));
  }
  return out;
}

class WAVMergerTest : public ::testing::Test {
 protected:
  std::string Merge(const MeetingSettings& settings = {}) {
    auto path = wavMerger{}.MergePCMToWAV(folder_.string(), settings);
    EXPECT_TRUE(path) << path.error().message();
    EXPECT_EQ(*path, folder_.string() + "/merged.wav");
    return FileBytes(*path);
  }
  testkit::TempDir dir_;
  fs::path folder_ = dir_.path() / "meeting" / "audio" / "meeting-1";
};

TEST_F(WAVMergerTest, ChoosesItsInputs) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string data;
  };
  const std::vector<Case> cases = {
      {"mix only", {{"mix.pcm", Samples({1, 2, 3})}, {"mic.pcm", Samples({9})}}, Samples({1, 2, 3})},
      // Played together: mixed, and clamped where they add up past 16 bits.
      {"empty mix", {{"mix.pcm", ""}, {"mic.pcm", Samples({100, 30000, -30000})}, {"speaker.pcm", Samples({5, 10000})}},
       Samples({105, 32767, -30000})},
      {"mic only", {{"mic.pcm", Samples({7, 8})}}, Samples({7, 8})},
      {"nothing", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder_);
    for (const auto& [name, data] : c.files) WriteFile(folder_ / name, data);
    const std::string wav = Merge();
    ASSERT_EQ(wav.size(), 44 + c.data.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(U32(wav, 4), 36 + c.data.size());
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(U32(wav, 40), c.data.size());
    EXPECT_EQ(wav.substr(44), c.data);
  }
  EXPECT_FALSE(fs::exists(folder_ / "merged.wav.tmp"));
}

TEST_F(WAVMergerTest, HeaderStatesTheFormat) {
  struct Case {
    std::int64_t rate, channels, bits;
    std::uint32_t want_rate, byte_rate;
    std::uint16_t want_channels, block_align, want_bits;
  };
  for (const auto& c : {Case{0, 0, 0, 16000, 32000, 1, 2, 16}, Case{48000, 2, 16, 48000, 192000, 2, 4, 16}}) {
    MeetingSettings s;
    s.SampleRate = c.rate;
    s.Channels = c.channels;
    s.BitsPerSample = c.bits;
    const std::string wav = Merge(s);
    EXPECT_EQ(U16(wav, 20), 1);
    EXPECT_EQ(U16(wav, 22), c.want_channels);
    EXPECT_EQ(U32(wav, 24), c.want_rate);
    EXPECT_EQ(U32(wav, 28), c.byte_rate);
    EXPECT_EQ(U16(wav, 32), c.block_align);
    EXPECT_EQ(U16(wav, 34), c.want_bits);
  }
  // The capture's format wins over the settings'.
  capture::Request req;
  req.SampleRate = 22050;
  req.Channels = 2;
  req.BitsPerSample = 16;
  const std::string wav = Merge(mergeSettingsForCapture({}, &req));
  EXPECT_EQ(U32(wav, 24), 22050u);
  EXPECT_EQ(U16(wav, 22), 2);
}

TEST_F(WAVMergerTest, AFailedMergeKeepsTheEarlierFile) {
  WriteFile(folder_ / "mix.pcm", Samples({1}));
  const std::string earlier = Merge();
  // An input that opens but cannot be read.
  fs::remove(folder_ / "mix.pcm");
  fs::create_directories(folder_ / "mix.pcm" / "x");
  auto failed = wavMerger{}.MergePCMToWAV(folder_.string(), {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(FileBytes(folder_ / "merged.wav"), earlier);
  EXPECT_FALSE(fs::exists(folder_ / "merged.wav.tmp"));

  EXPECT_EQ(writeWAVHeader(nullptr, 4294967260ULL, {}).error().message(), "pcm data too large for wav container");
}

}  // namespace
}  // namespace brindell::service::meeting
