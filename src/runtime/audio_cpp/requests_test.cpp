// The media requests of the audio.cpp kind against the engine fake: the
// bodies the server receives and the results made of its answers.
#include "runtime/audio_cpp/runtime.h"

#include "base/crypto.h"
#include "base/file.h"
#include "net/http/http.h"
#include "runtime/audio_cpp/test_util.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace brindell::runtime::audio_cpp {
namespace {

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Gathers a streamed answer in one string, so a test can compare the whole stream however it was
// cut into chunks. Write reports success every time, so an error from a streaming call has another
// source.
class StringWriter : public ByteWriter {
 public:
  base::Status Write(std::string_view data) override {
    text += data;
    ++writes;
    return base::Ok();
  }
  std::string text;
  int writes = 0;
};

// Plays back a fixed list of pieces as input, one piece per Read. A read moves on to the next
// piece whatever n was, so pieces have to fit the caller's buffer, and an empty piece would read
// like the end of the input.
class PiecesReader : public ByteReader {
 public:
  explicit PiecesReader(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // 0 marks the end of the input, on this call and on later ones; an empty list is at its end
    // from the first read.
    if (next_ == pieces_.size()) return 0;
    const std::string& p = pieces_[next_++];
    std::size_t k = std::min(n, p.size());
    std::copy(p.data(), p.data() + k, buf);
    return k;
  }

 private:
  std::vector<std::string> pieces_;
  std::size_t next_ = 0;
};

class AudioCppRequestTest : public AudioCppFixture {
 protected:
  // Starts every model on a server of its own and returns the ports.
  void Load(const std::vector<ModelInfo>& models, Json script = AudioCppScript()) {
    InstallServer(std::move(script));
    MakeRuntime();
    for (const auto& m : models) {
      ports_[m.Name] = testkit::FreeLoopbackPort();
      // A fatal assertion leaves only the function it stands in: after a failed start Load returns
      // early and the test body still goes on.
      ASSERT_TRUE(rt_->StartModel(base::Context(), m, ports_[m.Name], Json::object()));
    }
  }
  // Parses the newest body sent to path, so it fits routes with JSON bodies; the multipart ones
  // are read as raw text. With no request recorded it notes a failure and returns a null Json,
  // which keeps back() from being called on an empty list.
  Json LastBody(const std::string& path) {
    auto reqs = Requests(path);
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? Json() : Json::parse(reqs.back()["body"].get<std::string>());
  }
  // Ports by model name. Looking up a name that was not loaded inserts port 0 rather than failing.
  std::map<std::string, int> ports_;
};

TEST_F(AudioCppRequestTest, TranscribeSendsTheFileAsAFormAndReadsTheAnswer) {
  Load({Model("Qwen3-ASR", "asr")});
  ASRParams p;
  p.Model = "Qwen3-ASR";
  p.Audio = "data:audio/wav;base64," + base::Base64Encode("RIFF1234");
  // The blanks and capitals matter: the form has to carry them as given, while the fallback
  // further down turns the same value into "zh".
  p.Language = " ZH ";
  p.AudioMIME = "audio/wav";
  auto r = rt_->Transcribe(base::Context(), ports_["Qwen3-ASR"], p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "hello world");
  EXPECT_EQ(r->Language, "en");
  EXPECT_DOUBLE_EQ(r->Duration, 12.5);  // "duration" 0 falls back to "audio_duration"
  EXPECT_DOUBLE_EQ(r->InferenceTime, 0.85);

  auto req = Requests("/v1/audio/transcriptions").at(0);
  EXPECT_THAT(req["headers"]["content-type"].get<std::string>(), StartsWith("multipart/form-data; boundary="));
  const std::string body = req["body"];
  // The form part holds the decoded bytes, RIFF1234, and not the base64 text or the data URL they
  // came in.
  EXPECT_THAT(body, HasSubstr("name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF1234\r\n"));
  EXPECT_THAT(body, HasSubstr("name=\"model\"\r\n\r\nQwen3-ASR\r\n"));
  EXPECT_THAT(body, HasSubstr("name=\"language\"\r\n\r\n ZH \r\n"));  // unchanged

  // Without a language in the answer the request's is normalised; "auto" is none.
  Load({Model("Qwen3-ASR", "asr")},
       WithRoute(AudioCppScript(), "POST", "/v1/audio/transcriptions", {{{"json", {{"text", "x"}, {"duration", 3}}}}}));
  for (auto [given, want] : {std::pair{" ZH ", "zh"}, std::pair{"auto", ""}}) {
    p.Language = given;
    auto r2 = rt_->Transcribe(base::Context(), ports_["Qwen3-ASR"], p);
    ASSERT_TRUE(r2) << r2.error().message();
    EXPECT_EQ(r2->Language, want);
    EXPECT_DOUBLE_EQ(r2->Duration, 3);
    // This answer carries no inference time, so the exact value can't be foreseen and only its
    // sign is checked.
    EXPECT_GE(r2->InferenceTime, 0);
  }
  // An empty language leaves the form field out altogether instead of sending it with an empty
  // value.
  p.Language.clear();
  ASSERT_TRUE(rt_->Transcribe(base::Context(), ports_["Qwen3-ASR"], p));
  EXPECT_THAT(Requests("/v1/audio/transcriptions").back()["body"].get<std::string>(),
              Not(HasSubstr("name=\"language\"")));
}

TEST_F(AudioCppRequestTest, RequestsAreGatedByTheLoadedModel) {
  Load({Model("Qwen3-ASR", "asr"), Model("Qwen3-TTS", "tts")});
  // Every refused call below uses this one port, so the differing messages come from the model
  // named in the parameters and not from the server addressed.
  const int asr = ports_["Qwen3-ASR"];
  ASRParams a;
  a.Model = "Missing";
  a.Audio = base::Base64Encode("RIFF");
  TTSParams t;
  t.Model = "Qwen3-ASR";
  t.Text = "hi";
  MusicGenerationParams m;
  m.Model = "Qwen3-TTS";
  // The writer and the reader only complete the calls; the streaming requests are refused on the
  // model's kind.
  StringWriter out;
  PiecesReader pcm({});
  EXPECT_EQ(rt_->Transcribe(base::Context(), asr, a).error().message(),
            "model Missing is not loaded in audio.cpp runtime");
  EXPECT_EQ(rt_->Synthesize(base::Context(), asr, t).error().message(), "model Qwen3-ASR is not a TTS model");
  EXPECT_EQ(rt_->StreamSynthesize(base::Context(), asr, t, out).error().message(),
            "model Qwen3-ASR is not a TTS model");
  EXPECT_EQ(rt_->GenerateMusic(base::Context(), asr, m).error().message(),
            "model Qwen3-TTS is not a music generation model");
  // The same parameters now name a model that is loaded but of the wrong kind, which moves the
  // refusal from "not loaded" to "not an ASR model".
  a.Model = "Qwen3-TTS";
  EXPECT_EQ(rt_->Transcribe(base::Context(), asr, a).error().message(), "model Qwen3-TTS is not an ASR model");
  EXPECT_EQ(rt_->StreamTranscribe(base::Context(), asr, a, pcm, out).error().message(),
            "model Qwen3-TTS does not support live ASR");
  EXPECT_EQ(rt_->TranscriptionStreamURL(base::Context(), asr, a).error().message(),
            "audio.cpp live ASR uses HTTP chunked PCM + SSE; use StreamTranscribe");
  // Starting the two models already sends health probes, so the request log is not expected to be
  // empty. Equal counts mean that the log holds nothing but those probes.
  EXPECT_TRUE(Records("request").size() == Requests("/health").size());  // nothing reached a server
}

TEST_F(AudioCppRequestTest, NetworkAudioFollowsTheTrustRules) {
  Load({Model("Qwen3-ASR", "asr"), Model("Qwen3-TTS", "tts")});
  // The file really exists, so a refusal can't be explained by a missing file.
  const fs::path outside = dir_ / "secret.wav";
  std::ofstream(outside) << "RIFFsecret";
  ASRParams a;
  a.Model = "Qwen3-ASR";
  TTSParams t;
  t.Model = "Qwen3-TTS";
  t.Text = "hi";
  // Caller is left at its default here. A plain path, a file URL, a loopback URL and text that is
  // not base64 are each tried both as audio to transcribe and as the reference voice.
  for (const std::string& input : {outside.string(), std::string("file://") + outside.string(),
                                   std::string("http://127.0.0.1:1/a.wav"), std::string("not audio at all!")}) {
    a.Audio = input;
    EXPECT_FALSE(rt_->Transcribe(base::Context(), ports_["Qwen3-ASR"], a)) << input;
    t.RefAudio = input;
    EXPECT_FALSE(rt_->Synthesize(base::Context(), ports_["Qwen3-TTS"], t)) << input;
  }
  // Blanks alone count as no audio at all and get their own message.
  a.Audio = "  ";
  EXPECT_EQ(rt_->Transcribe(base::Context(), ports_["Qwen3-ASR"], a).error().message(), "audio is required");
  // A data URL without the base64 marker is refused even though its media type is an audio one.
  a.Audio = "data:audio/wav,plain";
  EXPECT_EQ(rt_->Transcribe(base::Context(), ports_["Qwen3-ASR"], a).error().message(),
            "unsupported data URL audio input");
  // The refusals came before any request was sent, for transcription and for speech alike.
  EXPECT_TRUE(Requests("/v1/audio/transcriptions").empty());
  EXPECT_TRUE(Requests("/v1/audio/speech").empty());

  // The program itself may name a file; the server gets its bytes, never the path.
  a.Audio = t.RefAudio = outside.string();
  // The path is one that was refused above and only Caller changes, so the acceptance hangs on
  // this field alone.
  a.Caller = t.Caller = MediaCaller::kInProcess;
  ASSERT_TRUE(rt_->Transcribe(base::Context(), ports_["Qwen3-ASR"], a));
  EXPECT_THAT(Requests("/v1/audio/transcriptions").at(0)["body"].get<std::string>(), HasSubstr("RIFFsecret"));
  ASSERT_TRUE(rt_->Synthesize(base::Context(), ports_["Qwen3-TTS"], t));
  const Json body = LastBody("/v1/audio/speech");
  // Speech goes out as JSON, which can't hold raw bytes, so the file travels as a base64 data URL,
  // while the transcription form above carries the bytes themselves.
  const std::string want = "data:audio/wav;base64," + base::Base64Encode("RIFFsecret");
  EXPECT_EQ(body["voice_ref"], want);
  EXPECT_EQ(body["ref_audio"], want);
}

TEST_F(AudioCppRequestTest, SpeechBodiesAndAnswers) {
  Load({Model("Qwen3-TTS", "tts")});
  const int port = ports_["Qwen3-TTS"];
  TTSParams t;
  t.Model = "Qwen3-TTS";
  t.Text = "你好 <world>";
  t.Speaker = "vivian";
  t.VoiceDescription = "calm";
  t.RefText = "ref";
  t.Language = "zh";
  t.Speed = 1.25;
  // Bare base64 without a data URL prefix; the body expected below shows it sent on with an
  // audio/wav prefix.
  t.RefAudio = base::Base64Encode("RIFFref");
  auto r = rt_->Synthesize(base::Context(), port, t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AudioURL, "data:audio/wav;base64," + base::Base64Encode("RIFFfakewav"));
  EXPECT_EQ(r->SampleRate, 24000);
  // Comparing the whole object also catches an extra or a missing key. Speaker, description,
  // reference audio and reference text each go out under two names with the same value.
  EXPECT_EQ(LastBody("/v1/audio/speech"),
            (Json{{"model", "Qwen3-TTS"},
                  {"input", "你好 <world>"},
                  {"voice", "vivian"},
                  {"speaker", "vivian"},
                  {"voice_description", "calm"},
                  {"instructions", "calm"},
                  {"voice_ref", "data:audio/wav;base64," + base::Base64Encode("RIFFref")},
                  {"ref_audio", "data:audio/wav;base64," + base::Base64Encode("RIFFref")},
                  {"reference_text", "ref"},
                  {"ref_text", "ref"},
                  {"language", "zh"},
                  {"speed", 1.25},
                  {"response_format", "json"}}));

  // One scripted server answer and the result that has to be made of it.
  struct Case {
    Json reply;
    std::string url;
    int sample_rate;
    double inference_time;  // < 0: measured
  };
  // In order: a body that isn't JSON is wrapped under its own content type; a sample rate of 0
  // becomes 24000; an empty format becomes wav and a wall_ms of 500 becomes 0.5 seconds; a url
  // wins over inline audio; an answer with neither still succeeds, with an empty URL.
  const Case cases[] = {
      {{{"body", "not json"}, {"content_type", "application/octet-stream"}},
       "data:application/octet-stream;base64," + base::Base64Encode("not json"), 24000, -1},
      {{{"json", {{"audio", "QUJD"}, {"format", "mp3"}, {"sample_rate", 0}, {"inference_time", 2}}}},
       "data:audio/mp3;base64,QUJD", 24000, 2},
      {{{"json", {{"audio", "QUJD"}, {"format", ""}, {"sample_rate", 16000}, {"timing", {{"wall_ms", 500}}}}}},
       "data:audio/wav;base64,QUJD", 16000, 0.5},
      {{{"json", {{"audio", "QUJD"}, {"url", "https://x/y.wav"}}}}, "https://x/y.wav", 24000, -1},
      {{{"json", {{"sample_rate", 8000}}}}, "", 8000, -1},
  };
  for (const auto& c : cases) {
    // The answers belong to the installed script, so each case gets a fresh server and runtime,
    // and the port is looked up again afterwards.
    Load({Model("Qwen3-TTS", "tts")}, WithRoute(AudioCppScript(), "POST", "/v1/audio/speech", Json::array({c.reply})));
    TTSParams plain;
    plain.Model = "Qwen3-TTS";
    plain.Text = "x";
    auto got = rt_->Synthesize(base::Context(), ports_["Qwen3-TTS"], plain);
    ASSERT_TRUE(got) << c.reply.dump() << got.error().message();
    EXPECT_EQ(got->AudioURL, c.url) << c.reply.dump();
    EXPECT_EQ(got->SampleRate, c.sample_rate) << c.reply.dump();
    // A negative expectation stands for a measured time, which differs from run to run and can't
    // be compared.
    if (c.inference_time >= 0) {
      EXPECT_DOUBLE_EQ(got->InferenceTime, c.inference_time) << c.reply.dump();
    }
  }

  Load({Model("Qwen3-TTS", "tts")},
       WithRoute(AudioCppScript(), "POST", "/v1/audio/speech", {{{"status", 500}, {"body", "  out of memory \n"}}}));
  TTSParams plain;
  plain.Model = "Qwen3-TTS";
  auto failed = rt_->Synthesize(base::Context(), ports_["Qwen3-TTS"], plain);
  ASSERT_FALSE(failed);
  // The message holds the body without its outer blanks: "  out of memory \n" ends up as "out of
  // memory".
  EXPECT_EQ(failed.error().message(), "audio.cpp returned status 500: out of memory");
  // The typed error travels as a detail of the general one, so a caller can get at the status code
  // without parsing the message.
  ASSERT_NE(base::As<audioCppHTTPError>(failed.error()), nullptr);
  EXPECT_EQ(base::As<audioCppHTTPError>(failed.error())->StatusCode, 500);
}

TEST_F(AudioCppRequestTest, StreamedSpeechByMode) {
  Json script = WithRoute(AudioCppScript(), "POST", "/v1/audio/speech",
                          {{{"body", "PCMPCMPCM"}, {"content_type", ""}}});
  // Both models get the same scripted answer. Only the second has the offline mode in its record,
  // so the differences between the two requests below come from that mode.
  Load({Model("Qwen3-TTS", "tts"), Model("VoxCPM-offline", "tts", Json{{"audio_cpp_mode", "offline"}})}, script);
  TTSParams t;
  t.Model = "Qwen3-TTS";
  t.Text = "hi";
  StringWriter out;
  auto type = rt_->StreamSynthesize(base::Context(), ports_["Qwen3-TTS"], t, out);
  ASSERT_TRUE(type) << type.error().message();
  EXPECT_EQ(*type, "audio/pcm");  // the server named no type
  EXPECT_EQ(out.text, "PCMPCMPCM");
  Json body = LastBody("/v1/audio/speech");
  EXPECT_EQ(body["response_format"], "pcm");
  EXPECT_EQ(body["stream_format"], "audio");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["options"], (Json{{"retry_badcase", false}}));

  t.Model = "VoxCPM-offline";
  StringWriter wav;
  auto type2 = rt_->StreamSynthesize(base::Context(), ports_["VoxCPM-offline"], t, wav);
  ASSERT_TRUE(type2);
  body = LastBody("/v1/audio/speech");
  EXPECT_EQ(body["response_format"], "wav");
  // Offline mode leaves the key out entirely; a "stream" set to false would fail here.
  EXPECT_FALSE(body.contains("stream"));
  // The server named no type this time either, so the type follows the requested format: wav here,
  // pcm for the streamed call.
  EXPECT_EQ(*type2, "audio/wav");
  EXPECT_EQ(wav.text, "PCMPCMPCM");

  // A large error answer is cut to its first MiB for a stream, kept whole otherwise.
  const std::string big(5 << 20, 'e');
  Load({Model("Qwen3-TTS", "tts"), Model("Qwen3-ASR", "asr")},
       WithRoute(WithRoute(AudioCppScript(), "POST", "/v1/audio/speech", {{{"status", 503}, {"body", big}}}), "POST",
                 "/v1/audio/transcriptions", {{{"status", 503}, {"body", big}}}));
  t.Model = "Qwen3-TTS";
  auto cut = rt_->StreamSynthesize(base::Context(), ports_["Qwen3-TTS"], t, out);
  ASSERT_FALSE(cut);
  EXPECT_EQ(base::As<audioCppHTTPError>(cut.error())->Body.size(), 1u << 20);
  ASRParams a;
  a.Model = "Qwen3-ASR";
  a.Audio = base::Base64Encode("RIFF");
  auto whole = rt_->Transcribe(base::Context(), ports_["Qwen3-ASR"], a);
  ASSERT_FALSE(whole);
  EXPECT_EQ(base::As<audioCppHTTPError>(whole.error())->Body.size(), big.size());
}

TEST_F(AudioCppRequestTest, LivePCMIsRelayedAsServerSentEvents) {
  // An "asr" model started offline still has a streaming mode for requests:
  // the gate reads the model record, not the start options.
  InstallServer();
  MakeRuntime();
  ModelInfo model = Model("Qwen3-ASR", "asr");
  const int port = testkit::FreeLoopbackPort();
  // The offline mode is given in the start options only and the model record has none, which is
  // what lets the live request below through.
  ASSERT_TRUE(rt_->StartModel(base::Context(), model, port, Json{{"audio_cpp_mode", "offline"}}));

  ASRParams a;
  a.Model = model.Name;
  // The lengths are spelled out because the samples contain zero bytes, at which a string built
  // from a plain literal would end. Two pieces of 4 and 2 bytes must arrive as one body of 6.
  PiecesReader pcm({std::string("\xff\xfe\x01\x00", 4), std::string("\x80\x00", 2)});
  StringWriter out;
  auto type = rt_->StreamTranscribe(base::Context(), port, a, pcm, out);
  ASSERT_TRUE(type) << type.error().message();
  EXPECT_THAT(*type, StartsWith("text/event-stream"));
  EXPECT_EQ(out.text, "data: {\"type\":\"partial\",\"text\":\"hel\"}\n\ndata: {\"type\":\"final\",\"text\":\"hello\"}\n\n");
  auto req = Requests("/v1/audio/transcriptions/live").at(0);
  // The parameters stand in order of their names. An unset language is left out, while channels,
  // format and rate go out with their defaults of 1, s16le and 16000.
  EXPECT_EQ(req["query"], "channels=1&model=Qwen3-ASR&sample_format=s16le&sample_rate=16000");
  EXPECT_EQ(req["headers"]["content-type"], "application/octet-stream");
  EXPECT_EQ(req["headers"]["accept"], "text/event-stream");
  // The length of live audio isn't known when the request starts, so the body goes out in chunks
  // without a content length.
  EXPECT_EQ(req["headers"]["transfer-encoding"], "chunked");
  // Compared in base64 because raw samples such as 0xff 0xfe are not valid text.
  EXPECT_EQ(req["body_base64"], base::Base64Encode(std::string("\xff\xfe\x01\x00\x80\x00", 6)));

  a.SampleRate = 24000;
  a.Channels = 2;
  a.SampleFormat = "f32le";
  a.Language = "zh";
  PiecesReader more({"x"});
  ASSERT_TRUE(rt_->StreamTranscribe(base::Context(), port, a, more, out));
  // With a language set, the field takes its place between channels and model, so the order by
  // name still holds.
  EXPECT_EQ(Requests("/v1/audio/transcriptions/live").at(1)["query"],
            "channels=2&language=zh&model=Qwen3-ASR&sample_format=f32le&sample_rate=24000");
}

TEST_F(AudioCppRequestTest, MusicBodiesAndAnswers) {
  Load({Model("ACE-Step", "audio-generation")});
  const int port = ports_["ACE-Step"];
  MusicGenerationParams m;
  m.Model = "ACE-Step";
  m.Prompt = "lofi";
  auto r = rt_->GenerateMusic(base::Context(), port, m);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->AudioURL, "https://cdn.example/song.mp3");
  EXPECT_EQ(r->SampleRate, 0);  // no default for music
  EXPECT_DOUBLE_EQ(r->Duration, 30);
  EXPECT_DOUBLE_EQ(r->InferenceTime, 2.5);
  // Unset fields don't appear at all, and without a route the task is text2music.
  EXPECT_EQ(LastBody("/v1/tasks/run"), (Json{{"model", "ACE-Step"}, {"task", "text2music"}, {"text", "lofi"}}));

  m.TaskRoute = "cover";
  m.Lyrics = "la la";
  m.Audio = "data:audio/mpeg;base64," + base::Base64Encode("ID3");
  m.DurationSeconds = 12.5;
  // Two sources name the task here, "cover" in TaskRoute and "repaint" in Options. The options
  // win, and their other keys, such as seed, land at the top level of the body.
  m.Options = Json{{"task", "repaint"}, {"seed", 7}};
  ASSERT_TRUE(rt_->GenerateMusic(base::Context(), port, m));
  EXPECT_EQ(LastBody("/v1/tasks/run"), (Json{{"model", "ACE-Step"},
                                            {"task", "repaint"},
                                            {"text", "lofi"},
                                            {"lyrics", "la la"},
                                            {"audio", "data:audio/mpeg;base64," + base::Base64Encode("ID3")},
                                            {"duration_seconds", 12.5},
                                            {"seed", 7}}));
}

TEST_F(AudioCppRequestTest, AudioInfoOfTheLoadedModels) {
  InstallServer();
  MakeRuntime();
  // With nothing loaded the call succeeds with empty lists. Port 0 can't belong to a server, so
  // the answer doesn't depend on reaching one.
  auto empty = rt_->GetAudioInfo(base::Context(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ASRLanguages.empty() && empty->TTSLanguages.empty() && empty->Speakers.empty());

  Load({Model("Qwen3-ASR", "asr"), Model("Qwen3-TTS-CustomVoice", "tts")});
  auto info = rt_->GetAudioInfo(base::Context(), 0);
  ASSERT_TRUE(info);
  // The lists are compared in order, so they have to come back sorted, with "auto" among the
  // languages and "default" among the speakers.
  EXPECT_EQ(info->ASRLanguages, (std::vector<std::string>{"auto", "en", "ja", "ko", "yue", "zh"}));
  EXPECT_EQ(info->TTSLanguages,
            (std::vector<std::string>{"auto", "de", "en", "es", "fr", "it", "ja", "ko", "pt", "ru", "zh"}));
  EXPECT_EQ(info->Speakers, (std::vector<std::string>{"aiden", "default", "dylan", "eric", "ono_anna", "ryan", "serena",
                                                      "sohee", "uncle_fu", "vivian"}));
}

}  // namespace
}  // namespace brindell::runtime::audio_cpp
