#include "runtime/speech/audio_input.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "net/http/http.h"
#include "testing/http/fake_server.h"

namespace brindell::runtime::speech {
namespace {

namespace fs = std::filesystem;
using testkit::FakeServer;
using testkit::Reply;

// Points the temporary folder at a folder of the test's own, so that a stray
// copy left by any path shows up (and parallel tests do not see each other's).
class AudioInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "brindell-audio-input-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tmp_ = tmpl;
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }

  static std::string Content(const std::string& path) {
    auto data = base::ReadFile(path);
    return data ? *data : "<unreadable>";
  }

  // A network client's trust, with the fake on loopback let through.
  AudioInputTrust LoopbackAllowed() const {
    AudioInputTrust t;
    t.fetch.allow_address = [](std::string_view ip) { return ip == "127.0.0.1"; };
    return t;
  }

  fs::path tmp_;
  std::optional<std::string> old_tmpdir_;
  base::Context ctx_;
};

TEST_F(AudioInputTest, InlineAudioBecomesATemporaryFile) {
  struct Case {
    std::string audio;
    std::string want_bytes;  // when it succeeds
    std::string want_error;  // substring, when it fails
  } cases[] = {
      {"  data:audio/wav;base64,UklGRg==", "RIFF", ""},
      {"data:application/octet-stream;base64,UklG\r\nRg==", "RIFF", ""},
      {"data:audio/wav;base64,", "", ""},
      {"UklG\r\nRg==\r\n", "RIFF", ""},
      {"data:audio/wav,UklGRg==", "", "unsupported data URL audio input"},
      {"data:audio/wav;base64", "", "unsupported data URL audio input"},
      {"DATA:audio/wav;base64,UklGRg==", "", "illegal base64"},
      {"UklGR", "", "illegal base64"},
      {"-_8=", "", "illegal base64"},
      {"this is no audio", "", "illegal base64"},
      {"   ", "", "audio is required"},
  };
  for (MediaCaller caller : {MediaCaller::kNetworkClient, MediaCaller::kInProcess}) {
    AudioInputTrust trust;
    trust.caller = caller;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.audio);
      auto file = materializeAudioInput(ctx_, c.audio, trust);
      if (!c.want_error.empty()) {
        ASSERT_FALSE(file.has_value());
        EXPECT_NE(file.error().message().find(c.want_error), std::string::npos) << file.error().message();
        EXPECT_TRUE(Leftovers().empty());
        continue;
      }
      ASSERT_TRUE(file.has_value()) << file.error().message();
      EXPECT_TRUE(file->temporary());
      EXPECT_EQ(fs::path(file->path()).parent_path(), tmp_);
      std::string name = fs::path(file->path()).filename().string();
      EXPECT_TRUE(name.rfind("brindell-sherpa-audio-", 0) == 0 && name.size() > 26 &&
                  name.substr(name.size() - 4) == ".wav")
          << name;
      EXPECT_EQ(Content(file->path()), c.want_bytes);
      file->Cleanup();
      EXPECT_TRUE(Leftovers().empty());
    }
  }
}

TEST_F(AudioInputTest, CopiesNeverShareAFileAndGoWithTheirOwner) {
  std::string first_path;
  {
    auto a = writeTempAudioBase64("QUFB");
    auto b = writeTempAudioBase64("QkJC");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path(), b->path());
    EXPECT_EQ(Content(a->path()), "AAA");
    EXPECT_EQ(Content(b->path()), "BBB");
    first_path = a->path();
    AudioFile moved = std::move(*a);
    EXPECT_TRUE(fs::exists(first_path));
  }
  EXPECT_TRUE(Leftovers().empty());
}

TEST_F(AudioInputTest, FilesAreReadInPlaceOnlyWhereTheCallerMayNameThem) {
  fs::path own = tmp_ / "own";
  fs::path elsewhere = tmp_ / "elsewhere";
  fs::create_directories(own);
  fs::create_directories(elsewhere);
  ASSERT_TRUE(base::WriteFileAtomic(own / "take.wav", "RIFF"));
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere / "secret.wav", "RIFF"));

  AudioInputTrust in_process;
  in_process.caller = MediaCaller::kInProcess;
  // The program's own texts come back as given (trimmed).
  {
    const fs::path p = elsewhere / "secret.wav";
    auto file = materializeAudioInput(ctx_, "  " + p.string() + " \n", in_process);
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(file->path(), p.string());
    EXPECT_FALSE(file->temporary());
    file->Cleanup();
    EXPECT_TRUE(fs::exists(p));
  }
  // But only a regular file within the bound: a folder, a FIFO nobody
  // writes (which must not hold the call), an endless device or a file
  // past the bound is refused, whoever names it.
  const fs::path fifo = elsewhere / "fifo.wav", huge = elsewhere / "huge.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  {
    std::ofstream(huge.string()).close();
    fs::resize_file(huge, kMaxAudioFileBytes + 1);  // sparse: nothing is written
  }
  for (fs::path p : {elsewhere, fifo, fs::path("/dev/zero"), huge}) {
    SCOPED_TRACE(p.string());
    auto refused = materializeAudioInput(ctx_, p.string(), in_process);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().message().find(p.string()), std::string::npos) << refused.error().message();
  }
  fs::remove(fifo);
  fs::remove(huge);

  AudioInputTrust network;
  network.own_dirs = {own.string()};
  auto inside = materializeAudioInput(ctx_, (own / "take.wav").string(), network);
  ASSERT_TRUE(inside.has_value()) << inside.error().message();
  EXPECT_EQ(inside->path(), fs::weakly_canonical(own / "take.wav").string());
  inside->Cleanup();
  EXPECT_TRUE(fs::exists(own / "take.wav"));

  for (std::string text :
       {(elsewhere / "secret.wav").string(), "file://" + (elsewhere / "secret.wav").string(),
        (own / ".." / "elsewhere" / "secret.wav").string(), std::string("ftp://example.com/a.wav")}) {
    SCOPED_TRACE(text);
    auto refused = materializeAudioInput(ctx_, text, network);
    EXPECT_FALSE(refused.has_value());
  }
  EXPECT_EQ(Leftovers().size(), 2u);  // only the two folders
}

TEST_F(AudioInputTest, DownloadsLeaveNoStrayFiles) {
  const std::string big(4096, 'x');
  FakeServer fake;
  fake.Respond("GET", "/ok.wav", Reply{.body = "RIFFdata", .content_type = "audio/wav"});
  fake.Respond("GET", "/missing.wav", Reply{.status = 404, .body = "no such file", .content_type = "text/plain"});
  fake.Respond("GET", "/empty.wav", Reply{.status = 204, .body = "", .content_type = "audio/wav"});
  fake.Respond(
      "GET", "/slow.wav",
      Reply{
          .body = big, .content_type = "audio/wav", .chunk_size = 512, .chunk_delay = std::chrono::milliseconds(400)});
  fake.Respond("GET", "/big.wav", Reply{.body = big, .content_type = "audio/wav"});
  fake.Respond("GET", "/cut.wav", Reply{.body = big, .content_type = "audio/wav", .reset_after = 1000});
  fake.Respond("GET", "/moved", Reply{.status = 302, .headers = {{"Location", "/ok.wav"}}});

  AudioInputTrust network = LoopbackAllowed();
  network.fetch.max_bytes = 2048;
  network.fetch.timeout = std::chrono::milliseconds(500);
  // The program's own callers pass on URLs they were handed: the same guard.
  AudioInputTrust in_process = network;
  in_process.caller = MediaCaller::kInProcess;

  struct Case {
    const char* name;
    const AudioInputTrust* trust;
    std::string path;
    std::string want_bytes;
    std::string want_error;  // substring or error code
  } cases[] = {
      {"network 200", &network, "/ok.wav", "RIFFdata", ""},
      {"network redirect", &network, "/moved", "RIFFdata", ""},
      {"network 404", &network, "/missing.wav", "", "download audio failed with status 404"},
      {"network 204", &network, "/empty.wav", "", ""},
      {"network slow", &network, "/slow.wav", "", std::string(base::kDeadlineExceededCode)},
      {"network oversized", &network, "/big.wav", "", std::string(net::kBodyTooLargeCode)},
      {"in-process 200", &in_process, "/ok.wav", "RIFFdata", ""},
      {"in-process oversized", &in_process, "/big.wav", "", std::string(net::kBodyTooLargeCode)},
      {"in-process slow", &in_process, "/slow.wav", "", std::string(base::kDeadlineExceededCode)},
      {"in-process 404", &in_process, "/missing.wav", "", "download audio failed with status 404"},
      {"in-process 204", &in_process, "/empty.wav", "", ""},
      {"in-process cut off", &in_process, "/cut.wav", "", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = materializeAudioInput(ctx_, " " + fake.URL(c.path) + " ", *c.trust);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(file.has_value());
      if (c.want_error != "?") {
        const base::Error& e = file.error();
        bool matches = e.message().find(c.want_error) != std::string::npos || e.code() == c.want_error ||
                       (e.cause() && e.cause()->code() == c.want_error);
        EXPECT_TRUE(matches) << e.message() << " [" << e.code() << "]";
      }
      EXPECT_TRUE(Leftovers().empty());
      continue;
    }
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_EQ(Content(file->path()), c.want_bytes);
    file->Cleanup();
    EXPECT_TRUE(Leftovers().empty());
  }
}

TEST_F(AudioInputTest, CancellingADownloadLeavesNoFile) {
  FakeServer fake;
  fake.Respond("GET", "/slow.wav",
               Reply{.body = std::string(64 << 10, 'x'),
                     .content_type = "audio/wav",
                     .chunk_size = 1024,
                     .chunk_delay = std::chrono::milliseconds(100)});
  for (MediaCaller caller : {MediaCaller::kInProcess, MediaCaller::kNetworkClient}) {
    AudioInputTrust trust = LoopbackAllowed();
    trust.caller = caller;
    auto [ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(300));
    auto file = materializeAudioInput(ctx, fake.URL("/slow.wav"), trust);
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(Leftovers().empty());
    cancel();
  }
}

TEST_F(AudioInputTest, URLsMustNotReachLocalAddressesWhoeverPassesThemOn) {
  FakeServer fake;
  fake.Respond("GET", "/ok.wav", Reply{.body = "RIFF", .content_type = "audio/wav"});
  for (MediaCaller caller : {MediaCaller::kNetworkClient, MediaCaller::kInProcess}) {
    AudioInputTrust trust;  // the default guard: public addresses only
    trust.caller = caller;
    for (std::string url : {fake.URL("/ok.wav"), "http://localhost:" + std::to_string(fake.port()) + "/ok.wav"}) {
      auto file = materializeAudioInput(ctx_, url, trust);
      ASSERT_FALSE(file.has_value());
      EXPECT_EQ(file.error().code(), net::kFetchRefusedCode) << file.error().message();
    }
  }
  EXPECT_EQ(fake.RequestCount(), 0u);
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace brindell::runtime::speech
