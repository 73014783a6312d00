// The wire behaviour of whisper-server that the whisper.cpp runtime relies
// on, checked against the scripted engine that stands in for it elsewhere
// (fake-engine with tools/fake-engine/scripts/whisper_server.json) and, in
// the engine tier, against the real whisper-server built by scripts/engines
// (BRINDELL_TEST_WHISPER_SERVER) with the tiny model (BRINDELL_TEST_TINY_WHISPER)
// on the spoken clip (BRINDELL_TEST_HELLO_WAV). Where the two differ, the
// scripted engine is wrong.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "base/file.h"
#include "base/text/json.h"
#include "net/client/client.h"
#include "net/http/multipart.h"
#include "platform/process/process.h"
#include "runtime/contract/health.h"
#include "runtime/whisper_cpp/launch.h"
#include "testing/child_server.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"

namespace brindell::runtime::whisper_cpp {
namespace {

using base::Json;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// A model start's deadline on this run: it grows with the machine's load.
std::chrono::milliseconds WhisperReadyDeadline() { return testkit::Deadline(testkit::Slow::kModelStart); }

struct WhisperEngine {
  std::string name;
  bool real = false;
};

void PrintTo(const WhisperEngine& e, std::ostream* os) { *os << e.name; }

std::string WhisperEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A 16 kHz mono 16-bit WAV of a quarter second of silence.
std::string SilentWav() {
  const std::uint32_t samples = 4000;
  const std::uint32_t data = samples * 2;
  std::string w = "RIFF";
  auto u32 = [&w](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&w](std::uint16_t v) {
    w.push_back(static_cast<char>(v & 0xff));
    w.push_back(static_cast<char>(v >> 8));
  };
  u32(36 + data);
  w += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  w += "data";
  u32(data);
  w.append(data, '\0');
  return w;
}

// One whisper-server child on a loopback port, started with the runtime's
// own command line and watched by the runtime's own readiness writer.
class WhisperServerChild {
 public:
  WhisperServerChild(const fs::path& exe, const std::string& model, const std::string& language,
                     const Json& options, const fs::path& dir)
      : ready_writer_([this] { ready_ = true; }),
        child_(StartOptionsFor(exe, model, language, options, dir, port_), port_,
               [this](std::string_view data) { ready_writer_.Write(data); }) {}

  std::string URL(std::string_view path) const { return child_.URL(path); }
  std::string Log() { return child_.Log(); }
  platform::Process* proc() { return child_.proc(); }

  // Waits as the runtime does: for the line that says the server listens or
  // for its port to take connections. The real server's stdout is a pipe
  // here, so its line may sit in its buffer until it exits.
  ::testing::AssertionResult WaitReady() {
    if (!proc()) return ::testing::AssertionFailure() << "start failed: " << child_.start_error();
    auto until = std::chrono::steady_clock::now() + WhisperReadyDeadline();
    while (std::chrono::steady_clock::now() < until) {
      if (ready_) return ::testing::AssertionSuccess();
      if (proc()->TryWait()) return ::testing::AssertionFailure() << "exited before ready:\n" << Log();
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(200));
      if (CheckTCPPort(ctx, port_)) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionFailure() << "not ready within the deadline:\n" << Log();
  }

 private:
  static platform::StartOptions StartOptionsFor(const fs::path& exe, const std::string& model,
                                                const std::string& language, const Json& options,
                                                const fs::path& dir, int port) {
    platform::StartOptions opts;
    opts.executable = exe;
    opts.args = whisperServerArgs(model, port, language, options, Json::object());
    opts.dir = dir;
    return opts;
  }

  int port_ = testkit::FreeLoopbackPort();
  std::atomic<bool> ready_{false};
  whisperReadyWriter ready_writer_;
  testkit::ChildServer child_;  // last: its output reaches ready_writer_ until it is gone
};

// A form field or file of an upload.
struct FormField {
  std::string name, value;
  bool file = false;
};

class WhisperConformance : public ::testing::TestWithParam<WhisperEngine> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("whisper_conformance_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (GetParam().real) {
      exe_ = WhisperEnv("BRINDELL_TEST_WHISPER_SERVER");
      model_ = WhisperEnv("BRINDELL_TEST_TINY_WHISPER");
      const std::string wav = WhisperEnv("BRINDELL_TEST_HELLO_WAV");
      BRINDELL_SKIP_UNLESS_REAL_WHISPER(exe_, model_, wav);
      auto bytes = base::ReadFile(wav);
      ASSERT_TRUE(bytes) << bytes.error().message();
      wav_ = *bytes;
    } else {
      exe_ = dir_ / "whisper-server";
      fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe_);
      fs::copy_file(fs::path(BRINDELL_FAKE_ENGINE_SCRIPTS) / "whisper_server.json", exe_.string() + ".fake-engine.json");
      model_ = dir_ / "ggml-tiny.bin";
      std::ofstream(model_) << "lmgg";
      wav_ = SilentWav();
    }
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts the server as the runtime does for a model without options.
  WhisperServerChild& Start(const std::string& language = "", const Json& options = {{"threads", 1}}) {
    server_ = std::make_unique<WhisperServerChild>(exe_, model_.string(), language, options, dir_);
    return *server_;
  }

  // Posts a multipart form to path of the running server.
  net::FullResponse PostForm(std::string_view path, const std::vector<FormField>& fields) {
    net::MultipartWriter form;
    for (const auto& f : fields) {
      if (f.file) {
        form.AddFile(f.name, "hello.wav", "application/octet-stream", f.value);
      } else {
        form.AddField(f.name, f.value);
      }
    }
    net::ClientRequest req;
    req.method = "POST";
    req.url = server_->URL(path);
    req.header.Set("Content-Type", form.ContentType());
    req.body = form.Finish();
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
    auto r = net::DefaultClient().Do(ctx, req);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }
  net::FullResponse Transcribe(std::vector<FormField> fields) {
    fields.insert(fields.begin(), FormField{"file", wav_, true});
    return PostForm("/inference", fields);
  }
  net::FullResponse Get(std::string_view path) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(30));
    auto r = net::DefaultClient().Get(ctx, server_->URL(path));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : net::FullResponse{};
  }
  static Json Body(const net::FullResponse& r) {
    auto j = base::ParseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : Json();
  }

  fs::path dir_, exe_, model_;
  std::string wav_;
  std::unique_ptr<WhisperServerChild> server_;
};

// {"text": ...} and nothing else: what the runtime reads.
void ExpectJsonText(const net::FullResponse& r) {
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.header.Get("Content-Type"), HasSubstr("application/json"));
  auto j = base::ParseJSON(r.body);
  ASSERT_TRUE(j && j->is_object()) << r.body;
  EXPECT_EQ(j->size(), 1u) << r.body;
  EXPECT_TRUE((*j)["text"].is_string()) << r.body;
}

TEST_P(WhisperConformance, SaysItListensAnswersHealthAndEndsOnSigterm) {
  auto& s = Start();
  ASSERT_TRUE(s.WaitReady());
  auto health = Get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(Body(health), (Json{{"status", "ok"}}));

  ASSERT_TRUE(s.proc()->Signal(SIGTERM));
  auto [ctx, cancel] = base::WithTimeout(base::Context(), WhisperReadyDeadline());
  auto st = s.proc()->Wait(ctx);
  ASSERT_TRUE(st) << "still running after SIGTERM:\n" << s.Log();
  EXPECT_EQ(st->code, 0) << s.Log();
  // The phrase the runtime's watcher looks for, flushed by now at the latest.
  EXPECT_THAT(s.Log(), HasSubstr("whisper server listening at http://127.0.0.1"));
}

TEST_P(WhisperConformance, AnswersEveryResponseFormat) {
  Start();
  ASSERT_TRUE(server_->WaitReady());

  // The form exactly as the runtime sends it, and the default format.
  ExpectJsonText(Transcribe({{"response-format", "json"}, {"response_format", "json"}}));
  ExpectJsonText(Transcribe({}));

  struct Case {
    std::string format, content_type;
    std::string pattern;  // the body's start
  };
  const std::string ts_srt = R"(\d\d:\d\d:\d\d,\d{3} --> \d\d:\d\d:\d\d,\d{3}\n)";
  const std::string ts_vtt = R"(\d\d:\d\d:\d\d\.\d{3} --> \d\d:\d\d:\d\d\.\d{3}\n)";
  const std::vector<Case> cases = {
      {"text", "text/html; charset=utf-8", R"([^\n]*\n)"},
      {"srt", "application/x-subrip", "1\n" + ts_srt + R"([^\n]*\n\n)"},
      {"vtt", "text/vtt", "WEBVTT\n\n" + ts_vtt + R"([^\n]*\n\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    auto r = Transcribe({{"response_format", c.format}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), c.content_type);
    EXPECT_TRUE(std::regex_search(r.body, std::regex("^" + c.pattern))) << r.body;
  }

  auto r = Transcribe({{"response_format", "verbose_json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.header.Get("Content-Type"), HasSubstr("application/json"));
  Json v = Body(r);
  EXPECT_EQ(v["task"], "transcribe");
  EXPECT_EQ(v["language"], "english");  // the server's own default
  EXPECT_TRUE(v["duration"].is_number() && v["duration"].get<double>() > 0) << r.body;
  EXPECT_TRUE(v["text"].is_string());
  ASSERT_TRUE(v["segments"].is_array() && !v["segments"].empty()) << r.body;
  const Json& seg = v["segments"][0];
  EXPECT_EQ(seg["id"], 0);
  EXPECT_TRUE(seg["text"].is_string());
  EXPECT_TRUE(seg["start"].is_number() && seg["end"].is_number()) << seg.dump();
  EXPECT_TRUE(seg["tokens"].is_array()) << seg.dump();
  EXPECT_TRUE(v["detected_language"].is_string());
  EXPECT_TRUE(v["language_probabilities"].is_object());
}

TEST_P(WhisperConformance, LanguageAndTranslate) {
  Start();
  ASSERT_TRUE(server_->WaitReady());
  Json de = Body(Transcribe({{"response_format", "verbose_json"}, {"language", "de"}}));
  EXPECT_EQ(de["language"], "german") << de.dump();
  EXPECT_EQ(de["task"], "transcribe");
  Json tr = Body(Transcribe({{"response_format", "verbose_json"}, {"translate", "true"}}));
  EXPECT_EQ(tr["task"], "translate") << tr.dump();
  // A language with the plain JSON answer, as the runtime asks.
  ExpectJsonText(Transcribe({{"response_format", "json"}, {"language", "de"}}));
}

TEST_P(WhisperConformance, RefusesMissingAndUnreadableAudio) {
  Start();
  ASSERT_TRUE(server_->WaitReady());
  auto none = PostForm("/inference", {{"response_format", "json"}});
  EXPECT_EQ(none.status, 400) << none.body;
  auto garbage = PostForm("/inference", {{"file", "this is not audio", true}, {"response_format", "json"}});
  EXPECT_EQ(garbage.status, 400) << garbage.body;
  // WAV headers a client may make up: 4 GB of samples claimed and none
  // sent, and 65,535 channels in frames of 65,534 bytes over 3 KB of data
  // (the decoder goes by the frame size: in frames of two bytes the same
  // channel count reads as silence).
  std::string claims = wav_.substr(0, 44);
  for (int i = 0; i < 4; ++i) claims[40 + i] = static_cast<char>(0xff);
  std::string channels = wav_.substr(0, 44) + std::string(3072, '\0');
  auto put16 = [&channels](std::size_t at, std::uint16_t v) {
    channels[at] = static_cast<char>(v & 0xff);
    channels[at + 1] = static_cast<char>(v >> 8);
  };
  put16(22, 65535);  // channels
  put16(32, 65534);  // block align: two bytes a channel, as 16 bits wrap
  put16(40, 3072);   // the data chunk's size, as sent
  put16(42, 0);
  for (const auto& [what, body] : {std::pair{"a header claiming 4 GB", claims}, std::pair{"65,535 channels", channels}}) {
    auto r = PostForm("/inference", {{"file", body, true}, {"response_format", "json"}});
    EXPECT_EQ(r.status, 400) << what << ": " << r.body;
  }
  // Neither hurts the server.
  EXPECT_EQ(Get("/health").status, 200);
  ExpectJsonText(Transcribe({{"response_format", "json"}}));
}

TEST_P(WhisperConformance, LoadsAnotherModel) {
  Start();
  ASSERT_TRUE(server_->WaitReady());
  const fs::path other = dir_ / "other.bin";
  fs::copy_file(model_, other);
  // A refused load keeps the model it has. (The real server's /health then
  // answers 404 until a load succeeds: the runtime never asks it then.)
  EXPECT_EQ(PostForm("/load", {{"model", (dir_ / "absent.bin").string()}}).status, 400);
  EXPECT_EQ(PostForm("/load", {{"other", "x"}}).status, 400);
  ExpectJsonText(Transcribe({{"response_format", "json"}}));
  auto ok = PostForm("/load", {{"model", other.string()}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "Load was successful!");
  EXPECT_EQ(Get("/health").status, 200);
  ExpectJsonText(Transcribe({{"response_format", "json"}}));
}

TEST_P(WhisperConformance, TheRuntimesCommandLineStarts) {
  // Every flag the runtime can emit must be accepted together.
  Start("de", {{"threads", 1}, {"translate", true}, {"device", 0}, {"no_gpu", true}});
  ASSERT_TRUE(server_->WaitReady());
  auto r = Transcribe({{"response_format", "verbose_json"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // The scripted engine does not read its flags; the real one answers with them.
  if (GetParam().real) {
    Json v = Body(r);
    EXPECT_EQ(v["task"], "translate") << r.body;
    EXPECT_EQ(v["language"], "german") << r.body;
  }
}

INSTANTIATE_TEST_SUITE_P(Fake, WhisperConformance, ::testing::Values(WhisperEngine{"fake", false}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Engine, WhisperConformance, ::testing::Values(WhisperEngine{"real", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brindell::runtime::whisper_cpp
