// SherpaOnnxRuntime's requests over the fake tools: what each tool is run
// with, what is read back, and the clean-up on every way out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/crypto.h"
#include "runtime/sherpa_onnx/runtime.h"
#include "runtime/sherpa_onnx/test_util.h"

namespace brindell::runtime::sherpa_onnx {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testkit::Eventually;

using SherpaRequestTest = SherpaFixture;

// The audio is the short text RIFF....WAVE, with no real samples in it: the fake tools answer with
// whatever Steer gave them, so the bytes only need to pass through base64.
const std::string kWav = "data:audio/wav;base64," + base::Base64Encode("RIFF....WAVE");

// Requests with a temporary folder of their own, so that what they leave
// behind is seen.
class SherpaRequestFiles : public SherpaRequestTest {
 protected:
  // The base SetUp goes first because tmp_ is made inside dir_. TMPDIR is switched before a test
  // body calls Build(), so the runtime and its requests see the private folder from the start.
  void SetUp() override {
    SherpaRequestTest::SetUp();
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because setenv may invalidate the pointer getenv returned. nullopt
    // keeps "was unset" apart from "was set to an empty string".
    old_tmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    tmp_ = dir_ / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole test process, so later tests would otherwise inherit a
    // path into this test's folder. A variable that was unset is unset again, not left empty.
    if (old_tmp_) {
      ::setenv("TMPDIR", old_tmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    SherpaRequestTest::TearDown();
  }
  // No request left a file behind.
  void ExpectClean() {
    // Names are collected first so that a failure can print one of them. left.front() is evaluated
    // only when the expectation fails, which means the list has an entry.
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp_)) left.push_back(e.path().filename().string());
    EXPECT_TRUE(left.empty()) << left.front();
  }
  fs::path tmp_;
  std::optional<std::string> old_tmp_;
};

TEST_F(SherpaRequestFiles, TranscriptionRunsTheToolOfTheTaskOnAFileOfTheAudio) {
  Build();
  ASSERT_TRUE(StartNamed("para", 1));
  // A log line precedes the JSON and the text starts with a space. The expected "你好" therefore
  // shows both that the result line is picked out of the output and that its text is trimmed.
  Steer(kOfflineASRTool, "stdout", "loading model\n{\"lang\": \"\", \"text\": \" 你好 \"}\n");
  ASRParams p;
  p.Model = "para";
  p.Audio = kWav;
  auto r = rt_->Transcribe(base::Context(), 0, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "你好");
  // The tool's lang is empty and the request names no language, so the result cannot simply echo
  // either one.
  EXPECT_EQ(r->Language, "zh");
  EXPECT_GT(r->InferenceTime, 0);
  auto args = ToolArgs(kOfflineASRTool);
  const std::string d = (dir_ / "models" / "para" / "p").string() + "/";
  ASSERT_EQ(args.size(), 8u);
  // Seven arguments are fixed and compared exactly. The eighth is the temporary audio file, whose
  // name varies, so only a part of it is checked. The "--" before it ends the options.
  EXPECT_THAT(std::vector<std::string>(args.begin(), args.begin() + 7),
              ElementsAreArray({"--paraformer=" + d + "model.onnx", "--tokens=" + d + "tokens.txt",
                                std::string("--model-type=paraformer"), std::string("--num-threads=2"),
                                std::string("--provider=cpu"), std::string("--sample-rate=16000"), std::string("--")}));
  EXPECT_THAT(args.back(), HasSubstr("brindell-sherpa-audio-"));
  ExpectClean();

  // A streaming model transcribes a file with its own tool; plain output.
  ASSERT_TRUE(StartNamed("stream", testkit::FreeLoopbackPort()));
  // This tool prints "path: text" instead of JSON, and the path must not end up in the transcript.
  Steer(kStreamingASRTool, "stdout", "/tmp/a.wav: 今天天气很好\n");
  p.Model = "stream";
  // The padded " en " has to come back as "en", and here the request's language decides the
  // result.
  p.Language = " en ";
  r = rt_->Transcribe(base::Context(), 0, p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "今天天气很好");
  EXPECT_EQ(r->Language, "en");

  // A client's file outside the program's folders is refused before any run.
  fs::remove(bin_ / (std::string(kStreamingASRTool) + ".args"));
  std::ofstream(dir_ / "clip.wav") << "RIFF";
  p.Audio = (dir_ / "clip.wav").string();
  EXPECT_FALSE(rt_->Transcribe(base::Context(), 0, p));
  EXPECT_TRUE(ToolArgs(kStreamingASRTool).empty());
  // The program's own file is used in place.
  p.Caller = MediaCaller::kInProcess;
  // The same path that was refused is now accepted, since only Caller changed. The tool must get
  // the path itself, not a temporary copy, and the file must outlive the request: clean-up covers
  // what a request created, not what it was given.
  ASSERT_TRUE(rt_->Transcribe(base::Context(), 0, p));
  EXPECT_EQ(ToolArgs(kStreamingASRTool).back(), (dir_ / "clip.wav").string());
  EXPECT_TRUE(fs::exists(dir_ / "clip.wav"));
  ExpectClean();
}

TEST_F(SherpaRequestFiles, RequestsNameTheirModelAndTask) {
  Build();
  ASSERT_TRUE(StartNamed("para", 1));
  ASSERT_TRUE(StartNamed("speech", 2));
  ASRParams asr;
  asr.Audio = kWav;
  asr.Model = "none";
  EXPECT_EQ(rt_->Transcribe(base::Context(), 0, asr).error().message(), "model none not loaded in sherpa-onnx runtime");
  // "speech" is registered, so this gets past the lookup and fails on the task, with a different
  // message from the unknown model above.
  asr.Model = "speech";
  EXPECT_EQ(rt_->Transcribe(base::Context(), 0, asr).error().message(), "model speech is not an ASR model");
  TTSParams tts;
  tts.Model = "para";
  tts.Text = "hi";
  EXPECT_EQ(rt_->Synthesize(base::Context(), 0, tts).error().message(), "model para is not a TTS model");
  asr.Model = "para";
  // "para" does transcribe files, but it has no streaming server to connect to, so being an ASR
  // model is not enough here.
  EXPECT_EQ(rt_->TranscriptionStreamURL(base::Context(), 1, asr).error().message(),
            "model para does not support streaming ASR");
  ExpectClean();
}

TEST_F(SherpaRequestFiles, AFailingToolNamesItselfAndItsErrorOutput) {
  Build();
  ASSERT_TRUE(StartNamed("para", 1));
  // The expected error joins the tool's name, its exit status and this text with the surrounding
  // blanks and line feed removed.
  Steer(kOfflineASRTool, "stderr", "  cannot open model  \n");
  Steer(kOfflineASRTool, "code", "1");
  ASRParams p;
  p.Model = "para";
  p.Audio = kWav;
  auto r = rt_->Transcribe(base::Context(), 0, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sherpa-onnx-offline failed: exit status 1: cannot open model");
  ExpectClean();
}

TEST_F(SherpaRequestFiles, CancellingARunKillsTheToolAndRemovesItsFile) {
  Build();
  ASSERT_TRUE(StartNamed("para", 1));
  // Keeps the fake tool alive long enough for the cancel to arrive in the middle of its run.
  Steer(kOfflineASRTool, "sleep", "30");
  ASRParams p;
  p.Model = "para";
  p.Audio = kWav;
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Transcribe blocks until the tool ends, so it runs on its own thread. The init-capture gives
  // the lambda its own copy of the context, while p is captured by reference and must outlive
  // running.get().
  auto running = std::async(std::launch::async, [&, ctx = ctx] { return rt_->Transcribe(ctx, 0, p); });
  // The cancel has to wait for a live tool process; sent earlier, it could end the request before
  // there was anything to kill.
  ASSERT_TRUE(Eventually([&] { return ToolPid(kOfflineASRTool) > 0 && ProcessRunning(ToolPid(kOfflineASRTool)); }));
  cancel();
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kCanceledCode)) << r.error().message();
  EXPECT_TRUE(Eventually([&] { return !ProcessRunning(ToolPid(kOfflineASRTool)); }));
  ExpectClean();
}

TEST_F(SherpaRequestFiles, SynthesisReturnsTheToolsWAV) {
  Build();
  ASSERT_TRUE(StartNamed("speech", 1));
  Steer(kTTSTool, "wav", "RIFF-speech");
  // The tails show the fallbacks: an empty, padded or named speaker gives --sid=3 and a speed of 0
  // or -1 gives --speed=1, while "5" and 1.5 are passed on as they are.
  struct Case {
    std::string speaker;
    double speed;
    std::string text;
    std::vector<std::string> tail;  // after the model's files and options
  } cases[] = {
      {"", 0, "Hello\u2026\r\n\u201Cworld\u201D", {"--sid=3", "--provider=cpu", "--speed=1"}},
      {"5", 1.5, "hi", {"--sid=5", "--provider=cpu", "--speed=1.5"}},
      {" 5", 0.8, "hi", {"--sid=3", "--provider=cpu", "--speed=0.8"}},
      {"af_maple", -1, "hi", {"--sid=3", "--provider=cpu", "--speed=1"}},
      // A text that looks like an option is still the text.
      {"", 1, "--help me", {"--sid=3", "--provider=cpu", "--speed=1"}},
  };
  const std::string v = (dir_ / "models" / "speech" / "v").string() + "/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TTSParams p;
    p.Model = "speech";
    p.Text = c.text;
    p.Speaker = c.speaker;
    p.Speed = c.speed;
    auto r = rt_->Synthesize(base::Context(), 0, p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->AudioURL, "data:audio/wav;base64," + base::Base64Encode("RIFF-speech"));
    EXPECT_EQ(r->SampleRate, 22050);
    auto args = ToolArgs(kTTSTool);
    std::vector<std::string> want = {"--vits-data-dir=" + v + "espeak-ng-data", "--vits-model=" + v + "model.onnx",
                                     "--vits-tokens=" + v + "tokens.txt", "--num-threads=2"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // The three extra arguments are the output file, "--" and the text. With four model arguments
    // and a tail of three, that makes ten.
    ASSERT_EQ(args.size(), want.size() + 3);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + want.size()), want);
    EXPECT_THAT(args[want.size()], HasSubstr("--output-filename=" + tmp_.string() + "/brindell-sherpa-tts-"));
    EXPECT_EQ(args[want.size() + 1], "--");
    // The first case must reach the tool as one line of plain punctuation: the ellipsis, the line
    // break and the curly quotes are all replaced. The other texts arrive unchanged.
    EXPECT_EQ(args.back(), c.text == "hi" || c.text == "--help me" ? c.text : "Hello. \"world\"");
  }

  // Appends each piece, so the check holds whether the WAV arrives in one write or several.
  struct Sink : ByteWriter {
    base::Status Write(std::string_view d) override {
      got += d;
      return base::Ok();
    }
    std::string got;
  } sink;
  TTSParams p;
  p.Model = "speech";
  p.Text = "hi";
  auto type = rt_->StreamSynthesize(base::Context(), 0, p, sink);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "audio/wav");
  EXPECT_EQ(sink.got, "RIFF-speech");

  // A text of nothing but blanks and line breaks counts as empty.
  p.Text = " \r\n ";
  EXPECT_EQ(rt_->Synthesize(base::Context(), 0, p).error().message(), "text is required");
  ExpectClean();
}

TEST_F(SherpaRequestFiles, AManifestSpeedIsKept) {
  Build();
  ModelInfo m = Model("speech");
  m.Parameters["sherpa_args"]["speed"] = 1.2;
  ASSERT_TRUE(rt_->StartModel(base::Context(), m, 1, Json::object()));
  Steer(kTTSTool, "wav", "RIFF");
  TTSParams p;
  p.Model = "speech";
  p.Text = "hi";
  // Competes with the manifest's 1.2, which has to win. The count below also makes sure that the
  // request's speed is not added as a second --speed option.
  p.Speed = 2;
  ASSERT_TRUE(rt_->Synthesize(base::Context(), 0, p));
  auto args = ToolArgs(kTTSTool);
  EXPECT_EQ(std::count_if(args.begin(), args.end(), [](const std::string& a) { return a.starts_with("--speed="); }), 1);
  EXPECT_THAT(args, ::testing::Contains("--speed=1.2"));
  ExpectClean();
}

TEST_F(SherpaRequestTest, StreamURLAndLanguagesCoverTheRegisteredModels) {
  Build();
  ASSERT_TRUE(StartNamed("para", 1));
  ASSERT_TRUE(StartNamed("speech", 2));
  ASSERT_TRUE(StartNamed("stream", testkit::FreeLoopbackPort()));
  ASRParams p;
  p.Model = "stream";
  // 41234 is not the port the model was started on: the URL is built from the port passed in, not
  // from the model's record.
  auto url = rt_->TranscriptionStreamURL(base::Context(), 41234, p);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->URL, "ws://127.0.0.1:41234/");
  EXPECT_TRUE(url->Headers.empty());
  auto info = rt_->GetAudioInfo(base::Context(), 0);
  ASSERT_TRUE(info);
  // Three registered models yield two entries, and "zh,en" stays one string instead of being
  // split.
  EXPECT_EQ(info->TTSLanguages, (std::vector<std::string>{"zh", "zh,en"}));
  EXPECT_EQ(info->ASRLanguages, info->TTSLanguages);
  EXPECT_TRUE(info->Speakers.empty());
}

}  // namespace
}  // namespace brindell::runtime::sherpa_onnx
