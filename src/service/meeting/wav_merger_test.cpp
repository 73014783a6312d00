#include "service/meeting/wav_merger.h"

#include "net/client.h"
#include "service/meeting/audio_route.h"
#include "testing/fake_server.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brindell::service::meeting {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string, so a missing output shows up as a failed
// comparison in the calling test. Binary mode keeps the bytes unchanged on platforms that
// translate line ends.
std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
// Creates the parent folders first and replaces any earlier content. The temporary stream is
// closed at the end of the statement, so the data is on disk before the merger opens the file.
void WriteFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}
// Starts at the highest byte and shifts down to the lowest: bytes 80 3E 00 00 give 0x3E80, which
// is 16000. The cast to unsigned char stops a byte of 0x80 or more from being sign-extended into
// the upper bits.
std::uint32_t U32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
std::uint16_t U16(const std::string& s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
}
// Writes the low byte first, as 16-bit PCM in a WAV file requires: -30000 is 0x8AD0 and becomes D0
// 8A.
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
  // Must stay declared after dir_, because members are initialised in declaration order and this
  // path is built from it. The folder itself is not created here.
  fs::path folder_ = dir_.path() / "meeting" / "audio" / "meeting-1";
};

TEST_F(WAVMergerTest, ChoosesItsInputs) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::string data;
  };
  // In the second case the empty mix file is passed over for the two separate tracks: 100 + 5
  // gives 105, 30000 + 10000 is clamped to 32767, and the third microphone sample stays -30000
  // because the speaker track has ended. The last case has no input at all and still expects a
  // file with a bare header.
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
    // The cases share one folder, so inputs and output of the previous case have to go first; a
    // leftover speaker track would otherwise be mixed into "mic only".
    fs::remove_all(folder_);
    for (const auto& [name, data] : c.files) WriteFile(folder_ / name, data);
    const std::string wav = Merge();
    // An assertion that stops the test, because substr(44) below throws on a shorter string.
    ASSERT_EQ(wav.size(), 44 + c.data.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out the first 8 bytes of the file, hence 44 - 8 = 36 plus the data.
    // Three samples are 6 bytes: a file of 50 bytes with 42 in this field.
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
  // Zero settings fall back to 16000 Hz, mono, 16 bits: 2 bytes a block and 16000 * 2 = 32000
  // bytes a second. Stereo at 48000 Hz has 4-byte blocks and 192000 bytes a second. No PCM is
  // written in this test, so these merges produce headers without data.
  for (const auto& c : {Case{0, 0, 0, 16000, 32000, 1, 2, 16}, Case{48000, 2, 16, 48000, 192000, 2, 4, 16}}) {
    MeetingSettings s;
    s.SampleRate = c.rate;
    s.Channels = c.channels;
    s.BitsPerSample = c.bits;
    const std::string wav = Merge(s);
    // Format tag 1 is uncompressed PCM.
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
  // The file has to be removed first, since a directory cannot be created over a file of the same
  // name.
  fs::create_directories(folder_ / "mix.pcm" / "x");
  auto failed = wavMerger{}.MergePCMToWAV(folder_.string(), {});
  ASSERT_FALSE(failed);
  // The earlier recording must survive byte for byte, and the next check wants no temporary file
  // left beside it.
  EXPECT_EQ(FileBytes(folder_ / "merged.wav"), earlier);
  EXPECT_FALSE(fs::exists(folder_ / "merged.wav.tmp"));

  // The size field holds 36 plus the data length in 32 bits: 4294967260 + 36 is exactly 2^32, one
  // more than fits, so this is the smallest length that must be refused.
  EXPECT_EQ(writeWAVHeader(nullptr, 4294967260ULL, {}).error().message(), "pcm data too large for wav container");
}

class AudioRouteTest : public ::testing::Test {
 protected:
  // Merges 1000 bytes of PCM into a 1044-byte file that both servers then serve. The panel server
  // sends every path through the middleware, whose fallback answers "panel"; that body therefore
  // shows that a request was passed on.
  void SetUp() override {
    WriteFile(dir_.path() / "meeting" / "audio" / "meeting-1" / "mix.pcm", std::string(1000, '\x02'));
    ASSERT_TRUE(wavMerger{}.MergePCMToWAV((dir_.path() / "meeting" / "audio" / "meeting-1").string(), {}));
    api_.router().Any("/meeting-audio/:meetingID", AudioAssetHandler(dir_.path().string()));
    panel_.router().Any("/*path", [mw = AudioAssetMiddleware(dir_.path().string())](net::ResponseWriter& w,
                                                                                     net::Request& r) {
      mw(w, r, [](net::ResponseWriter& w2, net::Request&) { net::WriteText(w2, 200, "panel"); });
    });
  }
  net::FullResponse Call(testkit::FakeServer& server, const std::string& method, const std::string& path,
                         net::Header header = {}) {
    net::ClientRequest req;
    req.method = method;
    req.url = server.URL(path);
    req.header = std::move(header);
    auto resp = client_.Do(base::Context(), req);
    EXPECT_TRUE(resp) << resp.error().message();
    // On a transport error the expectation above records the failure and an empty response is
    // returned, so the caller's checks fail instead of reading a missing value.
    return resp ? *resp : net::FullResponse{};
  }
  testkit::TempDir dir_;
  testkit::FakeServer api_;
  testkit::FakeServer panel_;
  net::Client client_;
};

TEST_F(AudioRouteTest, ServesTheMergedRecording) {
  const std::string wav = FileBytes(dir_.path() / "meeting" / "audio" / "meeting-1" / "merged.wav");
  for (auto* server : {&api_, &panel_}) {
    auto got = Call(*server, "GET", "/meeting-audio/meeting-1");
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.header.Get("Content-Type"), "audio/wav");
    EXPECT_EQ(got.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(got.body, wav);
  }
  net::Header range;
  // Byte ranges include both ends, so 0-99 is 100 bytes: the 44-byte header and the first 56 bytes
  // of sound.
  range.Set("Range", "bytes=0-99");
  auto part = Call(api_, "GET", "/meeting-audio/meeting-1", range);
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, wav.substr(0, 100));
  auto head = Call(api_, "HEAD", "/meeting-audio/meeting-1");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the full length, 1044, while sending no body.
  EXPECT_EQ(head.header.Get("Content-Length"), std::to_string(wav.size()));
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(Call(panel_, "GET", "/index.html").body, "panel");
}

TEST_F(AudioRouteTest, RefusesWhatIsNoRecording) {
  struct Case {
    std::string method, path;
  };
  // The encoded paths decode to a blank, a slash and a backslash inside the ID, and meeting-2 has
  // no recording. Since the fallback would answer 200 with "panel", the 404 also shows that the
  // middleware answers these paths itself instead of passing them on.
  for (const auto& c : {Case{"POST", "/meeting-audio/meeting-1"}, Case{"DELETE", "/meeting-audio/meeting-1"},
                        Case{"GET", "/meeting-audio/1"}, Case{"GET", "/meeting-audio/"},
                        Case{"GET", "/meeting-audio/%20"}, Case{"GET", "/meeting-audio/meeting-1%2fx"},
                        Case{"GET", "/meeting-audio/meeting-1%5cx"}, Case{"GET", "/meeting-audio/meeting-2"}}) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto got = Call(panel_, c.method, c.path);
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.body, "404 page not found\n");
  }
  EXPECT_EQ(Call(api_, "POST", "/meeting-audio/meeting-1").body, "404 page not found\n");
}

}  // namespace
}  // namespace brindell::service::meeting
