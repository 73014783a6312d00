#include "service/audio/realtime.h"

#include "testing/common/wait.h"
#include "testing/runtime/fake_realtime_runtime.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace brindell::service::audio {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;

// Hands out its text in pieces of at most step bytes, then fails with err
// when one is set.
class TextReader : public runtime::ByteReader {
 public:
  TextReader(std::string text, std::size_t step, std::optional<base::Error> err = std::nullopt)
      : text_(std::move(text)), step_(step), err_(std::move(err)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pos_ == text_.size()) {
      if (err_) return tl::unexpected(*err_);
      return std::size_t{0};
    }
    const std::size_t k = std::min({n, step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t step_;
  std::optional<base::Error> err_;
  std::size_t pos_ = 0;
};

void ExpectNoErrors(const std::vector<TranscriptEvent>& events) {
  for (const auto& e : events) {
    if (e.Err) ADD_FAILURE() << e.Err->message();
  }
}

std::vector<TranscriptEvent> Drain(base::Channel<TranscriptEvent>& ch) {
  std::vector<TranscriptEvent> out;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 20s);
  while (auto e = ch.Recv(ctx)) out.push_back(std::move(*e));
  EXPECT_FALSE(ctx.Done()) << "the events channel never closed";
  return out;
}

TEST(DecodeTranscriptEvent, TakesTheFirstNonBlankTextAndTheFinalMarks) {
  struct Case {
    std::string json;
    std::optional<std::string> text;
    bool final = false;
  } cases[] = {
      {R"({"type":"transcript.text.done","text":"hello"})", "hello", true},
      {R"({"delta":" hel"})", " hel", false},
      {R"({"type":"conversation.item.completed","transcript":"x"})", "x", true},
      {R"({"text":"  ","delta":"d","sentence":"s"})", "d", false},
      {R"({"result":"r","is_final":true})", "r", true},
      {R"({"sentence":"s","final":true})", "s", true},
      {R"({"text":"t","final":"true","is_final":1})", "t", false},
      {R"({"text":"   "})", std::nullopt},
      {R"({"text":5,"type":"done"})", std::nullopt},
      {R"(["text","x"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = decodeTranscriptEvent(c.json);
    ASSERT_EQ(e.has_value(), c.text.has_value());
    if (!e) continue;
    EXPECT_EQ(e->Text, *c.text);
    EXPECT_EQ(e->Final, c.final);
    EXPECT_FALSE(e->Err);
  }
}

TEST(ScanTranscriptStream, ReadsDataLinesAcrossPiecesAndSkipsTheRest) {
  const std::string stream =
      "data: {\"type\":\"transcript.text.delta\",\"delta\":\"he\"}\n\n"
      "event: ignored\n"
      ": a comment\n"
      "data:{\"text\":\"   \"}\r\n"
      "{\"delta\":\"llo\"}\n"
      "data: [DONE]\n"
      "data: {\"type\":\"transcript.text.done\",\"text\":\"hello\"}";  // no final line feed
  for (std::size_t step : {std::size_t{1}, std::size_t{7}, stream.size()}) {
    SCOPED_TRACE(step);
    TextReader in(stream, step);
    base::Channel<TranscriptEvent> ch(kTranscriptEventBuffer);
    scanTranscriptStream(base::Context(), in, ch);
    auto events = Drain(ch);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].Text, "he");
    EXPECT_EQ(events[1].Text, "llo");
    EXPECT_EQ(events[2].Text, "hello");
    EXPECT_TRUE(events[2].Final);
  }
}

TEST(ScanTranscriptStream, AReadFailureOrAnOverlongLineIsOneErrorUnlessTheContextEnded) {
  {
    TextReader in("data: {\"text\":\"a\"}\n", 64, base::Error("engine went away"));
    base::Channel<TranscriptEvent> ch(kTranscriptEventBuffer);
    scanTranscriptStream(base::Context(), in, ch);
    auto events = Drain(ch);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].Text, "a");
    ASSERT_TRUE(events[1].Err);
    EXPECT_EQ(events[1].Err->message(), "engine went away");
  }
  {
    TextReader in("data: {\"text\":\"" + std::string((2u << 20) + 10, 'x') + "\"}\n", 1u << 16);
    base::Channel<TranscriptEvent> ch(kTranscriptEventBuffer);
    scanTranscriptStream(base::Context(), in, ch);
    auto events = Drain(ch);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].Err);
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    cancel();
    TextReader in("data: {\"text\":\"a\"}\n", 64, base::Error("engine went away"));
    base::Channel<TranscriptEvent> ch(kTranscriptEventBuffer);
    scanTranscriptStream(ctx, in, ch);
    EXPECT_TRUE(Drain(ch).empty());
  }
}

runtime::ASRParams Params() {
  runtime::ASRParams p;
  p.SampleRate = 16000;
  p.Channels = 1;
  p.SampleFormat = "s16le";
  p.Model = "sherpa-zh";
  p.Language = "zh";
  return p;
}

TEST(RealtimeSession, AStreamRuntimeGetsThePCMAndItsEventsComeBackUntilItEnds) {
  auto rt = std::make_shared<testkit::FakeLiveASRRuntime>("funasr-native");
  ASSERT_TRUE(SupportsRealtime(std::shared_ptr<runtime::AudioServicer>(rt)));
  auto s = StartRealtimeSession(base::Context(), LiveTranscriptionOf(rt), 7100, Params());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->WritePCM(std::string(640, '\1')));
  ASSERT_TRUE((*s)->WritePCM(std::string(320, '\2')));
  ASSERT_TRUE((*s)->CloseInput());
  ASSERT_TRUE((*s)->CloseInput());
  auto events = Drain((*s)->Events());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Text, "heard");
  EXPECT_FALSE(events[0].Final);
  EXPECT_EQ(events[1].Text, "heard 960 bytes");
  EXPECT_TRUE(events[1].Final);
  auto calls = rt->LiveCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].port, 7100);
  EXPECT_EQ(calls[0].params.SampleRate, 16000);
  EXPECT_EQ(calls[0].params.Model, "sherpa-zh");
  // The runtime has finished: later audio has nowhere to go.
  auto late = (*s)->WritePCM("xx");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "io: read/write on closed pipe");
}

TEST(RealtimeSession, AFailingStreamEndsWithOneErrorAndACancelledOneWithNone) {
  auto rt = std::make_shared<testkit::FakeLiveASRRuntime>("funasr-native");
  rt->SetLiveFailure(base::Error("engine crashed"));
  {
    auto s = StartRealtimeSession(base::Context(), LiveTranscriptionOf(rt), 7100, Params());
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->CloseInput());
    auto events = Drain((*s)->Events());
    ASSERT_EQ(events.size(), 3u);
    ASSERT_TRUE(events[2].Err);
    EXPECT_EQ(events[2].Err->message(), "engine crashed");
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    auto s = StartRealtimeSession(ctx, LiveTranscriptionOf(rt), 7100, Params());
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->WritePCM("abcd"));
    cancel();  // the runtime sits in a read of the audio
    EXPECT_TRUE(Drain((*s)->Events()).empty());
    ASSERT_TRUE(Eventually([&] { return rt->LiveCalls().back().finished; }));
    EXPECT_TRUE(rt->LiveCalls().back().cancelled);
  }
}

TEST(RealtimeSession, AWebSocketRuntimeGetsBinaryFramesAndOneCommitClose) {
  auto rt = std::make_shared<testkit::FakeStreamingASRRuntime>("sherpa-onnx");
  rt->SetPartials(true);
  auto s = StartRealtimeSession(base::Context(), LiveTranscriptionOf(rt), 7200, Params());
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->WritePCM(std::string(640, '\1')));
  ASSERT_TRUE((*s)->WritePCM(std::string(100, '\2')));
  auto first = (*s)->Events().Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "frame 1: 640 bytes");
  ASSERT_TRUE((*s)->CloseInput());
  ASSERT_TRUE((*s)->CloseInput());
  auto rest = Drain((*s)->Events());
  ExpectNoErrors(rest);
  ASSERT_EQ(rest.size(), 1u);  // a normal close is no error
  EXPECT_EQ(rest[0].Text, "frame 2: 100 bytes");
  ASSERT_TRUE(Eventually([&] { return rt->EngineSessions().size() == 1 && rt->EngineSessions()[0].ended; }));
  auto engine = rt->EngineSessions()[0];
  EXPECT_EQ(engine.target, "/asr?model=sherpa-zh&language=zh");
  EXPECT_EQ(engine.header.Get("X-Fake-Port"), "7200");
  EXPECT_EQ(engine.frames, 2u);
  EXPECT_EQ(engine.close_code, 1000);
  EXPECT_EQ(engine.close_reason, "commit");
  EXPECT_FALSE((*s)->WritePCM("late"));
}

TEST(RealtimeSession, AnEndedContextDropsTheEngineConnection) {
  auto rt = std::make_shared<testkit::FakeStreamingASRRuntime>("sherpa-onnx");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  auto s = StartRealtimeSession(ctx, LiveTranscriptionOf(rt), 7200, Params());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->WritePCM("abcd"));
  ASSERT_TRUE(Eventually([&] { return !rt->EngineSessions().empty() && rt->EngineSessions()[0].frames == 1; }));
  cancel();
  EXPECT_TRUE(Drain((*s)->Events()).empty());
  ASSERT_TRUE(Eventually([&] { return rt->EngineSessions()[0].ended; }));
  EXPECT_EQ(rt->EngineSessions()[0].close_code, 0);
}

TEST(RealtimeSession, RefusesRuntimesWithoutLiveTranscriptionAndFailedAddresses) {
  auto plain = std::make_shared<testkit::FakeAudioRuntime>("whisper-cpp");
  EXPECT_FALSE(SupportsRealtime(std::shared_ptr<runtime::AudioServicer>(plain)));
  auto none = StartRealtimeSession(base::Context(), LiveTranscriptionOf(plain), 1, Params());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "runtime does not provide live transcription");

  auto rt = std::make_shared<testkit::FakeStreamingASRRuntime>("sherpa-onnx");
  rt->SetURLError(base::Error("model sherpa-zh does not support streaming ASR"));
  auto failed = StartRealtimeSession(base::Context(), LiveTranscriptionOf(rt), 1, Params());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "model sherpa-zh does not support streaming ASR");
  EXPECT_TRUE(rt->EngineSessions().empty());
}

}  // namespace
}  // namespace brindell::service::audio
