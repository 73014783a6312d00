// QwenVoiceOvRuntime's speech requests over the engine fake: the bodies of
// each route, the one-slot queue, and the answers that end the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "base/crypto.h"
#include "runtime/qwen_voice_ov/runtime.h"
#include "runtime/qwen_voice_ov/test_util.h"

namespace brindell::runtime::qwen_voice_ov {
namespace {

using ::testing::HasSubstr;
using testkit::Eventually;

using QwenRequestTest = QwenFixture;

// Already a data URL, so the tests expect it in the request body unchanged.
const std::string kWav = "data:audio/wav;base64," + base::Base64Encode("RIFF....WAVE");

// The cases sit on both sides of each step: 79 and 80 characters around the first extra 30 s, 3200
// exactly on the cap, and 9000, which would come to 3960 s without it. Outer spaces must not
// count.
TEST(QwenRequestRules, TimeLimitOfASynthesisGrowsWithItsText) {
  struct {
    std::string text;
    std::chrono::seconds want;
  } cases[] = {
      {"", 600s},
      {"   \n\t ", 600s},
      {std::string(79, 'a'), 600s},
      {std::string(80, 'a'), 630s},
      {"  " + std::string(80, 'a') + "  ", 630s},
      {std::string(800, 'a'), 900s},
      {std::string(3200, 'a'), 1800s},
      {std::string(9000, 'a'), 1800s},
  };
  for (const auto& c : cases) EXPECT_EQ(qwenTTSRequestTimeout(c.text), c.want) << c.text.size();
  // Characters, not bytes: 80 three-byte characters are 80.
  std::string wide;
  // This makes 240 bytes; a count of bytes would give 600 + 3 * 30 = 690 s instead of 630 s.
  for (int i = 0; i < 80; ++i) wide += "语";
  EXPECT_EQ(qwenTTSRequestTimeout(wide), 630s);
}

// A path with and without its leading slash must end up the same, and a blank location must stay
// empty.
TEST(QwenRequestRules, AudioLocationsBecomeAbsoluteOnTheServicePort) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/files/a.wav", "http://127.0.0.1:9000/files/a.wav"},
      {"files/a.wav", "http://127.0.0.1:9000/files/a.wav"},
      {"  /files/a.wav ", "http://127.0.0.1:9000/files/a.wav"},
      {" http://host/a.wav ", "http://host/a.wav"},
      {"https://host/a.wav", "https://host/a.wav"},
      {"data:audio/wav;base64,AAAA", "data:audio/wav;base64,AAAA"},
      {"blob:xyz", "blob:xyz"},
      {"  ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(qwenServiceAudioURL(9000, c.in), c.want) << c.in;
}

TEST_F(QwenRequestTest, TranscribeSendsTheAudioItselfAndReadsTheAnswer) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", port));
  fs::create_directories(dir_ / "outside");
  std::string outside = (dir_ / "outside" / "clip.wav").string();
  // The temporary stream closes at the end of this statement, so the bytes are on disk before any
  // case reads the file.
  std::ofstream(outside) << "RIFFfile";

  struct Case {
    std::string audio, language;
    MediaCaller caller;
    Json want;  // the body besides "model_id"; null: refused before any request
  } cases[] = {
      {kWav, "zh", MediaCaller::kNetworkClient, {{"audio", kWav}, {"language", "zh"}}},
      {base::Base64Encode("RIFF"),
       "",
       MediaCaller::kNetworkClient,
       {{"audio", "data:audio/wav;base64," + base::Base64Encode("RIFF")}}},
      {outside, "", MediaCaller::kInProcess, {{"audio", "data:audio/wav;base64," + base::Base64Encode("RIFFfile")}}},
      // A client never makes the program read a file outside its own folders.
      {outside, "", MediaCaller::kNetworkClient, nullptr},
      {"ftp://host/a.wav", "", MediaCaller::kNetworkClient, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio);
    ASRParams p;
    p.Model = "asr";
    p.Audio = c.audio;
    p.Language = c.language;
    p.Caller = c.caller;
    // The fake's events add up over the loop, so each case compares with the count taken just
    // before its own call.
    auto before = Events("/asr/transcribe").size();
    auto r = rt_->Transcribe(base::Context(), port, p);
    if (c.want.is_null()) {
      EXPECT_FALSE(r);
      EXPECT_EQ(Events("/asr/transcribe").size(), before);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Text, "hello");
    EXPECT_EQ(r->Language, "en");
    EXPECT_EQ(r->Duration, 2.5);
    EXPECT_EQ(r->InferenceTime, 0.5);
    auto sent = Events("/asr/transcribe");
    ASSERT_EQ(sent.size(), before + 1);
    Json want = c.want;
    // Only one model is loaded in this test, and the fake knows it by this id.
    want["model_id"] = "m1";
    EXPECT_EQ(Body(sent.back()), want);
    EXPECT_EQ(sent.back()["headers"].value("content-type", ""), "application/json");
  }

  ASRParams other;
  // Never started here, so the missing service id refuses the call before the audio is looked at.
  other.Model = "voice";
  other.Audio = kWav;
  EXPECT_EQ(rt_->Transcribe(base::Context(), port, other).error().message(), "model voice not loaded in service");
}

// Covers the types with a route of their own, then an "asr" model whose inputs alone decide. The
// whole body is compared, so a field sent needlessly fails the case too.
TEST_F(QwenRequestTest, SynthesisPicksTheRouteByModelType) {
  Build();
  int port = testkit::FreeLoopbackPort();
  // The first start launches the service and the later ones load into it, so a single port answers
  // for all four models.
  for (std::string m : {"asr", "clone", "voice", "design"}) ASSERT_TRUE(StartNamed(m, port));
  const std::string ref = "data:audio/mpeg;base64," + base::Base64Encode("ID3ref");

  struct Case {
    std::string model;
    TTSParams p;
    std::string route;
    Json extra;  // besides "model_id" and "text"
  } cases[] = {
      {"clone", {.RefAudio = ref}, "/tts/voice_clone", {{"ref_audio", ref}, {"x_vector_only_mode", true}}},
      {"clone",
       {.RefAudio = ref, .RefText = "said", .Language = "en"},
       "/tts/voice_clone",
       {{"ref_audio", ref}, {"ref_text", "said"}, {"x_vector_only_mode", false}, {"language", "en"}}},
      {"voice", {}, "/tts/custom_voice", {{"speaker", ""}}},
      {"voice", {.Speaker = "Vivian", .VoiceDescription = "deep"}, "/tts/custom_voice", {{"speaker", "Vivian"}}},
      {"design", {}, "/tts/voice_design", {{"voice_description", "A natural, clear voice."}}},
      {"design", {.VoiceDescription = "calm"}, "/tts/voice_design", {{"voice_description", "calm"}}},
      // Another type: a description wins over a reference, a reference over nothing.
      {"asr", {.VoiceDescription = "calm", .RefAudio = ref}, "/tts/voice_design", {{"voice_description", "calm"}}},
      {"asr", {.RefAudio = ref}, "/tts/voice_clone", {{"ref_audio", ref}, {"x_vector_only_mode", true}}},
      {"asr", {.Speaker = "Ryan"}, "/tts/custom_voice", {{"speaker", "Ryan"}}},
  };
  // Taken by value, since the model and the text are filled in for each case.
  for (Case c : cases) {
    SCOPED_TRACE(c.model + " " + c.route);
    c.p.Model = c.model;
    // The outer spaces must reach the service as given; trimming applies only to the length that
    // sets the time limit.
    c.p.Text = " Hello ";
    auto before = Events(c.route).size();
    auto r = rt_->Synthesize(base::Context(), port, c.p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->AudioURL, fmt::format("http://127.0.0.1:{}/files/a.wav", port));
    EXPECT_EQ(r->SampleRate, 24000);
    EXPECT_EQ(r->Duration, 1.5);
    EXPECT_EQ(r->InferenceTime, 0.25);
    auto sent = Events(c.route);
    ASSERT_EQ(sent.size(), before + 1);
    Json want = c.extra;
    // Asked of the runtime because each load gets its own id. The "?" turns a missing id into a
    // failed comparison rather than a crash.
    want["model_id"] = rt_->getServiceModelID(c.model).value_or("?");
    want["text"] = " Hello ";
    EXPECT_EQ(Body(sent.back()), want);
  }

  // The model is loaded, so what fails is the missing reference audio, before any request goes
  // out.
  TTSParams none;
  none.Model = "clone";
  none.Text = "hi";
  EXPECT_EQ(rt_->Synthesize(base::Context(), port, none).error().message(),
            "ref_audio is required for voice clone model clone");
}

TEST_F(QwenRequestTest, RequestsPassTheSlotOneAtATimeInArrivalOrder) {
  // The 400 ms answer holds the slot long enough for the others to line up. The third request
  // waits through the second's full delay, which passes the 250 ms needed for the log line checked
  // at the end.
  Script({{"routes", {Route("POST", "/tts/custom_voice", {{{"json", {{"audio_url", "a.wav"}}}, {"delay_ms", 400}}})}}});
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("voice", port));
  auto speak = [&](std::string text, base::Context ctx = base::Context()) {
    TTSParams p;
    p.Model = "voice";
    p.Text = std::move(text);
    return rt_->Synthesize(ctx, port, p);
  };
  auto first = std::async(std::launch::async, speak, "one", base::Context());
  // The first request has to be on the service before the next thread starts, or the threads could
  // arrive in any order.
  ASSERT_TRUE(Eventually([&] { return Events("/tts/custom_voice").size() == 1u; }));
  auto second = std::async(std::launch::async, speak, "two", base::Context());
  // Waiting for the queue to grow by one after each launch fixes the arrival order without
  // sleeping for a guessed time.
  ASSERT_TRUE(Eventually([&] { return rt_->QueuedInferences() == 1u; }));
  // A waiter that gives up leaves the queue and never reaches the service.
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Placed between "two" and "three", so giving up removes a waiter from the middle of the queue
  // and the third must still get its turn.
  auto given_up = std::async(std::launch::async, speak, "gone", ctx);
  ASSERT_TRUE(Eventually([&] { return rt_->QueuedInferences() == 2u; }));
  auto third = std::async(std::launch::async, speak, "three", base::Context());
  ASSERT_TRUE(Eventually([&] { return rt_->QueuedInferences() == 3u; }));
  cancel();
  auto refused = given_up.get();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::kCanceledCode)) << refused.error().message();
  // The first is still on the service: nobody else went.
  EXPECT_EQ(Events("/tts/custom_voice").size(), 1u);

  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(third.get());
  // The texts in the order the service received them; "gone" must not be among them.
  std::vector<std::string> order;
  for (const auto& e : Events("/tts/custom_voice")) order.push_back(Body(e)["text"]);
  EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_THAT(rt_->RecentRuntimeLogText(), HasSubstr("Qwen 推理请求排队完成"));
}

// The scripted route answers 404 first and 503 next, so the same request shows both outcomes: the
// first keeps the service, the second ends it.
TEST_F(QwenRequestTest, AServerErrorEndsTheServiceAndFailsEveryModelOnIt) {
  Script({{"routes",
           {Route("POST", "/asr/transcribe",
                  {{{"status", 404}, {"body", "no such model"}}, {{"status", 503}, {"body", "overloaded"}}})}}});
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("voice", port));
  ASSERT_TRUE(StartNamed("asr", testkit::FreeLoopbackPort()));  // a guest on voice's service
  ASRParams p;
  p.Model = "asr";
  p.Audio = kWav;

  // A client error leaves the service alone.
  auto r = rt_->Transcribe(base::Context(), port, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transcribe failed (status 404): no such model");
  EXPECT_EQ(Services().size(), 1u);
  EXPECT_EQ(rt_->ModelRecord("voice")->RunStatus, "running");

  r = rt_->Transcribe(base::Context(), port, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "transcribe failed (status 503): overloaded");
  // Polled, because the fake's process may take a moment to disappear after the call has returned.
  EXPECT_TRUE(Eventually([&] { return Services().empty(); }));
  for (std::string m : {"asr", "voice"}) {
    SCOPED_TRACE(m);
    auto rec = rt_->ModelRecord(m);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->RunStatus, "error");
    EXPECT_EQ(rec->Port, 0);
    // Both records carry the same text because they share the port. It names the operation, "asr",
    // where the error given to the caller says "transcribe".
    EXPECT_EQ(rec->HealthError, "qwen asr failed with status 503: overloaded");
  }
  // No process is left after the failure, so the runtime as a whole turns to an error as well.
  EXPECT_EQ(rt_->Status(), "error");
  // The failure cleared the service id, so the call is refused without a request to the dead port.
  EXPECT_EQ(rt_->Transcribe(base::Context(), port, p).error().message(), "model asr not loaded in service");

  // A failed model starts again on a new service.
  int again = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("asr", again));
  EXPECT_EQ(rt_->ModelRecord("asr")->Port, again);
}

TEST_F(QwenRequestTest, AnUnansweredRequestTimesOutAndEndsTheService) {
  Script({{"routes", {Route("POST", "/tts/voice_design", {{{"json", Json::object()}, {"delay_ms", 5000}}})}}});
  Build();
  QwenVoiceTimings t;
  // Far below the scripted 5 s delay, so the limit ends the request and not the answer.
  t.tts_request = 300ms;
  rt_->SetTimings(t);
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("design", port));
  TTSParams p;
  p.Model = "design";
  p.Text = "hi";
  auto r = rt_->Synthesize(base::Context(), port, p);
  ASSERT_FALSE(r);
  // The caller sees a plain request failure; the words about the timeout go to the model's record.
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("request failed: "));
  EXPECT_THAT(rt_->ModelRecord("design")->HealthError,
              ::testing::StartsWith("qwen tts inference timed out after 300ms: "));
  EXPECT_TRUE(Eventually([&] { return Services().empty(); }));

  // A caller that gives up says nothing about the service.
  int again = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("design", again));
  // Here the caller's 200 ms run out long before the 10 s limit set below, so the same slow route
  // must leave the service alone.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 200ms);
  t.tts_request = 10s;
  rt_->SetTimings(t);
  r = rt_->Synthesize(ctx, again, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(rt_->ModelRecord("design")->RunStatus, "running");
  EXPECT_EQ(Services().size(), 1u);
}

// The first route answers both lists and its languages win, the second fails and gives nothing,
// and the third has empty languages, so its speakers are taken.
TEST_F(QwenRequestTest, AudioInfoKeepsWhatEachRouteAnswered) {
  Script({{"routes",
           {Route("GET", "/info/tts_supported_languages",
                  {{{"json", {{"languages", {"Chinese", "English"}}, {"speakers", {"x"}}}}}}),
            Route("GET", "/info/asr_supported_languages", {{{"status", 404}}}),
            Route("GET", "/info/supported_speakers",
                  {{{"json", {{"languages", Json::array()}, {"speakers", {"Vivian"}}}}}})}}});
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("voice", port));
  auto info = rt_->GetAudioInfo(base::Context(), port);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->TTSLanguages, (std::vector<std::string>{"Chinese", "English"}));
  EXPECT_TRUE(info->ASRLanguages.empty());
  EXPECT_EQ(info->Speakers, (std::vector<std::string>{"Vivian"}));
  // A 404 from an information route must not count against the service.
  EXPECT_EQ(rt_->ModelRecord("voice")->RunStatus, "running");
}

}  // namespace
}  // namespace brindell::runtime::qwen_voice_ov
