// The skill media bridge called in process over fake runtimes: the model
// checks, the launch of a stopped model, what reaches the runtime, and the
// artifact files (names, bytes, SHA-256, modes) in a temporary folder.
#include "api/openai/skill_media.h"
#include "api/openai/audio/routes.h"

#include "api/openai/api.h"
#include "api/openai/test_util.h"
#include "api/openai/images/images.h"
#include "base/crypto.h"
#include "base/file.h"
#include "runtime/speech/edge_tts_client.h"
#include "testing/fake_edge_service.h"
#include "testing/http/fake_server.h"
#include "testing/runtime/fake_bridge_runtime.h"
#include "testing/runtime/fake_media_runtime.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace brindell::api::openai {
namespace {

using base::Json;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Only lowercase hex, with the version digit fixed at 4 and the variant digit one of 8, 9, a or b.
// The groups add up to 32 digits and 4 hyphens, which is the length 36 the tests below expect of a
// generated RequestID.
constexpr char kUUIDPattern[] = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

// The mask drops the file type bits that stat puts in the same field and keeps the permissions
// with the setuid, setgid and sticky bits, so a stray special bit fails a comparison too. If stat
// fails, the test is marked failed and the zeroed struct gives mode 0.
mode_t ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A file that cannot be read marks the test as failed but still yields an empty string, so the
// caller's own comparison runs on and shows what it wanted.
std::string ReadAll(const fs::path& p) {
  auto data = base::ReadFile(p);
  EXPECT_TRUE(data) << p;
  return data ? *data : "";
}

TEST(SkillMediaFiles, TheWAVHeaderFollowsTheLayoutWithDefaultsBelowOne) {
  // Four bytes of audio give a file of 44 + 4 = 48 bytes, a RIFF size of 36 + 4 = 40 and a data
  // size of 4.
  const std::string pcm = "\x01\x02\x03\x04";
  // Zero and negative values both fall back to 24000 Hz, one channel and 16 bits, while values of
  // one or more are written as given.
  struct Case {
    int rate, channels, bits;
    std::uint32_t want_rate, want_channels, want_bits;
  } cases[] = {{0, 0, 0, 24000, 1, 16}, {-5, -1, -8, 24000, 1, 16}, {16000, 2, 16, 16000, 2, 16}, {8000, 1, 8, 8000, 1, 8}};
  // Reads little endian by starting at the highest byte and shifting: c0 5d 00 00 becomes 0x5dc0,
  // or 24000. The cast to unsigned char matters where char is signed, since a byte such as c0
  // would otherwise widen to a negative number and set the upper bits.
  auto u32 = [](const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
  };
  auto u16 = [](const std::string& s, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at]) | (static_cast<unsigned char>(s[at + 1]) << 8));
  };
  for (const Case& c : cases) {
    const std::string wav = pcmToWAV(pcm, c.rate, c.channels, c.bits);
    // Fatal on purpose: the checks below index up to byte 43 and take a substring from 44, which a
    // shorter result would not allow.
    ASSERT_EQ(wav.size(), 48u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(wav, 4), 40u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    EXPECT_EQ(u16(wav, 20), 1u);
    EXPECT_EQ(u16(wav, 22), c.want_channels);
    EXPECT_EQ(u32(wav, 24), c.want_rate);
    // Bytes in one sample frame over all channels. Stereo at 16 bits gives 2 * 16 / 8 = 4, so
    // 16000 Hz makes 64000 bytes a second; mono at 8 bits gives 1 and 8000.
    const std::uint32_t align = c.want_channels * c.want_bits / 8;
    EXPECT_EQ(u32(wav, 28), c.want_rate * align);
    EXPECT_EQ(u16(wav, 32), align);
    EXPECT_EQ(u16(wav, 34), c.want_bits);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(u32(wav, 40), 4u);
    EXPECT_EQ(wav.substr(44), pcm);
  }
}

TEST(SkillMediaFiles, DataURLsTypesAndExtensions) {
  // Only the first comma ends the header, so the second one belongs to the data. Without a base64
  // marker the payload comes back as written, and %20 is not decoded.
  EXPECT_EQ(*decodeDataURLBytes("data:text/plain,a%20b,c"), "a%20b,c");
  // The base64 marker is matched without regard to case.
  EXPECT_EQ(*decodeDataURLBytes("data:audio/wav;BASE64," + base::Base64Encode("RIFF")), "RIFF");
  // With no comma there is no payload to find, and this is refused before any decoding; the next
  // line has a comma but a payload that is not base64.
  EXPECT_EQ(decodeDataURLBytes("data:image/png;base64").error().message(), "invalid data URL");
  EXPECT_FALSE(decodeDataURLBytes("data:;base64,@@@"));

  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(8, '\0');
  // The WebP, Ogg and last rows pass a length to std::string. Without it the WebP and Ogg literals
  // would end at their first NUL byte, and WebP would lose the WEBP mark at offset 8 that tells it
  // from a WAV file, which also begins with RIFF. The HTML row shows that leading blanks are
  // skipped before the tag is looked for.
  struct Sniff {
    std::string data, want;
  } sniffs[] = {
      {png, "image/png"},
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {pcmToWAV("ab", 0, 0, 0), "audio/wave"},
      {"ID3\x04rest", "audio/mpeg"},
      {std::string("OggS\0rest", 9), "application/ogg"},
      {"  <html><body>", "text/html; charset=utf-8"},
      {"hello words", "text/plain; charset=utf-8"},
      {std::string("\x01\x02\x03", 3), "application/octet-stream"},
  };
  for (const Sniff& s : sniffs) EXPECT_EQ(sniffMediaType(s.data), s.want) << s.want;

  // Case and parameters are ignored, so "Audio/MPEG; bitrate=48" counts as audio/mpeg. Both
  // audio/wav, which the speech stream reports, and audio/wave, which the sniffer reports, must
  // lead to .wav. An empty or unknown type gets .bin instead of an error.
  struct Ext {
    std::string mime, want;
  } exts[] = {{"image/png", ".png"},  {"image/jpeg", ".jpeg"},          {"audio/wav", ".wav"},
              {"audio/wave", ".wav"}, {"Audio/MPEG; bitrate=48", ".mp3"}, {"audio/ogg", ".oga"},
              {"", ".bin"},           {"application/x-unknown", ".bin"}, {"text/plain; charset=utf-8", ".txt"}};
  for (const Ext& e : exts) EXPECT_EQ(skillMediaExtension(e.mime), e.want) << e.mime;
}

TEST(SkillMediaFiles, AnArtifactIsWrittenWithItsNameHashAndModes) {
  testutil::TempDir tmp;
  // Two levels deep, so the save has to create the parent folder as well as the target folder.
  const std::string out = (tmp.path() / "skill-artifacts" / "nested").string();
  const std::string png = "\x89PNG\r\n\x1a\nIMAGEDATA";
  auto a = saveSkillMedia(out, "image", "req-7", 3, "zimage", "image/png", png);
  ASSERT_TRUE(a) << a.error().message();
  // The name is kind, request id and index joined by hyphens, the index padded to two digits (3
  // becomes 03), and the extension comes from the MIME type.
  EXPECT_EQ(a->Path, (fs::path(out) / "image-req-7-03.png").string());
  EXPECT_EQ(a->MIMEType, "image/png");
  EXPECT_EQ(a->Bytes, static_cast<std::int64_t>(png.size()));
  EXPECT_EQ(a->SHA256, base::Sha256Hex(png));
  EXPECT_EQ(a->SHA256.size(), 64u);
  EXPECT_EQ(ReadAll(a->Path), png);
  // The owner reads and writes, the group reads, and others get nothing; the folder adds the
  // execute bit for owner and group so that they can enter it.
  EXPECT_EQ(ModeOf(a->Path), 0640u);
  EXPECT_EQ(ModeOf(out), 0750u);
  // Comparing dumped text pins the key names and their order as well as the values. The line after
  // it goes through the other JSON type and back, so reading and writing have to agree on every
  // field that equality looks at.
  base::OrderedJson j = *a;
  EXPECT_EQ(j.dump(), base::OrderedJson({{"path", a->Path},
                                         {"mime_type", "image/png"},
                                         {"bytes", png.size()},
                                         {"sha256", a->SHA256},
                                         {"request_id", "req-7"},
                                         {"model", "zimage"}})
                          .dump());
  EXPECT_EQ(Json(j).get<SkillMediaArtifact>(), *a);

  // A second save of the same name replaces the file.
  auto again = saveSkillMedia(out, "image", "req-7", 3, "zimage", "image/png", "\x89PNG\r\n\x1a\nB");
  ASSERT_TRUE(again);
  // The new content is 9 bytes and the old was 17, so an overwrite that did not truncate would
  // leave a tail of the old image and fail here.
  EXPECT_EQ(ReadAll(a->Path), "\x89PNG\r\n\x1a\nB");

  // Zero bytes are an error that names the kind of media; the music and image tests below get the
  // same message with their own word.
  EXPECT_EQ(saveSkillMedia(out, "speech", "id", 1, "m", "audio/wav", "").error().message(), "empty speech result");
  // The request id becomes part of a file name, so separators of either style, a parent reference
  // and blank ids are refused outright and not cleaned up into some other name.
  for (const std::string id : {"a/b", "../up", "..", "a\\b", "", "  "}) {
    EXPECT_FALSE(saveSkillMedia(out, "image", id, 1, "m", "image/png", png)) << id;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "skill-artifacts" / "image-..-01.png"));
  EXPECT_FALSE(fs::exists(tmp.path() / "skill-artifacts" / "up-01.png"));
  // Counted over the whole temporary folder and not only the target. The one file is the artifact
  // that was saved twice, so a leftover temporary file or a write outside the target would make
  // the count larger.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

TEST(SkillMediaFiles, MediaIsReadFromBase64DataURLsDownloadsAndFiles) {
  testutil::TempDir tmp;
  const std::string wav = pcmToWAV("abcd", 16000, 1, 16);
  // Base64 data takes precedence: the second argument is no usable reference, yet the read
  // succeeds. The type comes from sniffing the decoded bytes.
  auto b64 = readSkillMedia(base::Context(), base::Base64Encode(wav), "ignored");
  ASSERT_TRUE(b64);
  EXPECT_EQ(b64->Bytes, wav);
  EXPECT_EQ(b64->MIMEType, "audio/wave");
  auto data = readSkillMedia(base::Context(), "", "data:audio/mpeg;base64," + base::Base64Encode(wav));
  ASSERT_TRUE(data);
  EXPECT_EQ(data->MIMEType, "audio/wave");  // sniffed, not the URL's type
  EXPECT_FALSE(readSkillMedia(base::Context(), "@@@", ""));

  testkit::FakeServer server;
  // A download keeps the type the server sent, unlike base64 and data URLs, which are sniffed.
  // When the server sends none, the type stays empty and the caller has to choose one, as the
  // music path does with audio/wav.
  server.Respond("GET", "/typed", {.body = "xyz", .content_type = "audio/flac"});
  server.Respond("GET", "/untyped", {.body = "xyz", .content_type = ""});
  server.Respond("GET", "/missing", {.status = 404, .body = "no"});
  auto typed = readSkillMedia(base::Context(), "", server.URL("/typed"));
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->Bytes, "xyz");
  EXPECT_EQ(typed->MIMEType, "audio/flac");
  auto untyped = readSkillMedia(base::Context(), "", server.URL("/untyped"));
  ASSERT_TRUE(untyped);
  EXPECT_EQ(untyped->MIMEType, "");
  EXPECT_EQ(readSkillMedia(base::Context(), "", server.URL("/missing")).error().message(),
            "download media returned status 404");

  const fs::path file = tmp.path() / "a b.wav";
  ASSERT_TRUE(base::WriteFileAtomic(file, wav));
  const std::vector<std::string> refs = {file.string(), "file://" + (tmp.path() / "a%20b.wav").string(),
                                         "file:" + (tmp.path() / "a b.wav").string()};
  for (const std::string& ref : refs) {
    auto read = readSkillMedia(base::Context(), "", ref);
    ASSERT_TRUE(read) << ref << ": " << read.error().message();
    EXPECT_EQ(read->Bytes, wav) << ref;
    EXPECT_EQ(read->MIMEType, "audio/wave") << ref;
  }
  EXPECT_FALSE(readSkillMedia(base::Context(), "", (tmp.path() / "none.wav").string()));
}

TEST(SkillMediaFiles, ADeltaLineSplitAcrossWritesReachesTheCallbackOnceAndEveryChunkPassesOn) {
  class Collect : public runtime::ByteWriter {
   public:
    base::Status Write(std::string_view d) override {
      chunks.emplace_back(d);
      return base::Ok();
    }
    std::vector<std::string> chunks;
  } out;
  std::vector<std::string> deltas;
  transcriptDeltaWriter w(out, [&](const std::string& t) { deltas.push_back(t); });
  // The cut falls inside the key "text" and no newline has arrived yet, so the writer has to hold
  // this piece back for parsing while still passing it on at once.
  const std::string first = R"(data: {"type":"transcript.text.delta","te)";
  // Completes the held line and gives the delta "hel". The second event has a text too, but its
  // type is not the delta type, so it must not reach the callback.
  const std::string second = "xt\":\"hel\"}\n\ndata: {\"type\":\"other\",\"text\":\"x\"}\n";
  ASSERT_TRUE(w.Write(first));
  EXPECT_TRUE(deltas.empty());
  ASSERT_TRUE(w.Write(second));
  // Covers two more line forms: one that ends in \r\n, and a data line that is not JSON, which is
  // skipped without failing the write.
  ASSERT_TRUE(w.Write("data: {\"type\":\"transcript.text.delta\",\"text\":\"lo\"}\r\ndata: not json\n"));
  EXPECT_EQ(deltas, (std::vector<std::string>{"hel", "lo"}));
  // One output chunk for each write, cut where the input was cut. Buffering serves only the
  // parsing and must not delay or regroup what the client receives.
  EXPECT_EQ(out.chunks.size(), 3u);
  EXPECT_EQ(out.chunks[0], first);
  EXPECT_EQ(out.chunks[1], second);
  // Until a done event arrives the final text is the deltas joined, "hel" + "lo". The done event's
  // text then replaces that sum, since it may differ, as "Hello." does here.
  EXPECT_EQ(w.FinalText(), "hello");
  ASSERT_TRUE(w.Write("data: {\"type\":\"transcript.text.done\",\"text\":\"Hello.\"}\n"));
  EXPECT_EQ(w.FinalText(), "Hello.");

  // Without a callback the chunks still pass unchanged.
  transcriptDeltaWriter quiet(out, nullptr);
  ASSERT_TRUE(quiet.Write(first));
  EXPECT_EQ(out.chunks.back(), first);
}

// One audio runtime and one speech-only runtime under a manager.
struct AudioFixture {
  // Declared first and so destroyed last, after the api and the runtimes that were built on this
  // folder.
  testutil::TempDir dir;
  // The two fakes differ in what the runtime itself can do. The second lacks live transcription,
  // music and streaming speech, which is what the tests need to see a refusal that names the
  // runtime and not the model.
  std::shared_ptr<testkit::FakeSkillAudioRuntime> audio = std::make_shared<testkit::FakeSkillAudioRuntime>("whisper-cpp");
  std::shared_ptr<testkit::FakeAudioRuntime> plain = std::make_shared<testkit::FakeAudioRuntime>("sherpa-onnx");
  std::shared_ptr<OpenAICompatibleAPI> api;

  AudioFixture() {
    // No port is given, so this model counts as stopped and has to be launched on first use. The
    // models with a port, such as tts on 7004 and music on 7001, count as running and are called
    // there directly.
    runtime::ModelInfo asr = testutil::MediaModel("asr", "whisper-cpp", "asr");
    asr.Capabilities = {"transcription"};
    // Right type but no capability list. For transcription that is a refusal, whereas the image
    // fixture below has a model without a list that is accepted.
    runtime::ModelInfo bare_asr = testutil::MediaModel("bare-asr", "whisper-cpp", "asr");
    runtime::ModelInfo tts = testutil::MediaModel("tts", "whisper-cpp", "tts", 7004);
    tts.Capabilities = {"text-to-speech"};
    runtime::ModelInfo music = testutil::MediaModel("music", "whisper-cpp", "audio-generation", 7001);
    music.Capabilities = {"text-to-music"};
    // Type and capability both fit, so the status is the only thing left to refuse it for.
    runtime::ModelInfo absent = testutil::MediaModel("absent", "whisper-cpp", "asr");
    absent.Capabilities = {"speech-to-text"};
    absent.Status = "not_installed";
    audio->SetModels({asr, bare_asr, tts, music, absent});
    // These three models carry fitting types and capabilities, so a request for one passes the
    // model checks and fails only on what its runtime offers.
    runtime::ModelInfo plain_asr = testutil::MediaModel("plain-asr", "sherpa-onnx", "asr", 7002);
    plain_asr.Capabilities = {"speech-to-text"};
    runtime::ModelInfo plain_music = testutil::MediaModel("plain-music", "sherpa-onnx", "audio-generation", 7003);
    plain_music.Capabilities = {"audio-generation"};
    runtime::ModelInfo plain_tts = testutil::MediaModel("plain-tts", "sherpa-onnx", "tts", 7005);
    plain_tts.Capabilities = {"text-to-speech"};
    plain->SetModels({plain_asr, plain_music, plain_tts});
    api = NewOpenAICompatibleAPI(testutil::FakeRuntimesManager({audio, plain}, dir.path()));
  }
  std::string Out() const { return (dir.path() / "skill-artifacts").string(); }
};

TEST(SkillMediaAudio, TranscriptionChecksTheModelStartsItAndPassesTheRequestOn) {
  AudioFixture f;
  // The rows stop at a blank name, the lookup, the type, the capability and the installed state.
  // The last row would pass the other four checks.
  struct Refusal {
    std::string model, message;
  } refusals[] = {
      {"  ", "model is required"},
      {"nope", "model not found: nope"},
      {"tts", "model tts has type tts, requires asr"},
      {"bare-asr", "model bare-asr does not support the requested audio capability"},
      {"absent", "model absent is not installed"},
  };
  for (const Refusal& r : refusals) {
    auto got = f.api->TranscribeSkillAudio(base::Context(), {.Model = r.model, .Audio = "a.wav"});
    ASSERT_FALSE(got) << r.model;
    EXPECT_EQ(got.error().message(), r.message);
  }
  // A refused request must not have launched anything, not even for the model that exists but
  // lacks the capability.
  EXPECT_TRUE(f.audio->ModelStarts().empty());

  // The inference time is set so that the JSON check below can show it is left out of the reply.
  f.audio->SetTranscription(runtime::ASRResult{.Text = "hi", .Language = "en", .Duration = 1.5, .InferenceTime = 9});
  SkillAudioTranscriptionRequest req{.Model = "asr",
                                     .Audio = "/data/in.wav",
                                     .Language = "en",
                                     .AudioFilename = "in.wav",
                                     .AudioMIME = "audio/wav",
                                     .SampleRate = 16000,
                                     .Channels = 1,
                                     .SampleFormat = "s16le"};
  auto got = f.api->TranscribeSkillAudio(base::Context(), req);
  ASSERT_TRUE(got) << got.error().message();
  base::OrderedJson j = *got;
  EXPECT_EQ(j.dump(), R"({"text":"hi","language":"en","duration":1.5})");
  ASSERT_EQ(f.audio->ModelStarts().size(), 1u);
  auto calls = f.audio->Transcriptions();
  ASSERT_EQ(calls.size(), 1u);
  // The launch picks the port, so the test compares the call with the recorded start and not with
  // a fixed number.
  EXPECT_EQ(calls[0].port, f.audio->ModelStarts()[0].port);
  // The path and the format fields are handed to the runtime as they came in the request. The
  // caller mark is not in the request; the bridge adds it.
  const runtime::ASRParams& p = calls[0].asr;
  EXPECT_EQ(p.Model, "asr");
  EXPECT_EQ(p.Audio, "/data/in.wav");
  EXPECT_EQ(p.AudioFilename, "in.wav");
  EXPECT_EQ(p.AudioMIME, "audio/wav");
  EXPECT_EQ(p.SampleRate, 16000);
  EXPECT_EQ(p.SampleFormat, "s16le");
  EXPECT_EQ(p.Caller, runtime::MediaCaller::kInProcess);

  // A runtime failure keeps its own text behind a prefix that names the step. The model checks
  // above return their messages without such a prefix.
  f.audio->SetTranscription(base::Err("decoder crashed"));
  EXPECT_EQ(f.api->TranscribeSkillAudio(base::Context(), req).error().message(), "transcribe audio: decoder crashed");
}

// Hands out fixed PCM in small reads.
class PCMReader : public runtime::ByteReader {
 public:
  explicit PCMReader(std::string data) : data_(std::move(data)) {}
  // Gives at most three bytes a call, however large the buffer, so the consumer has to loop: ten
  // bytes arrive as 3, 3, 3, 1 and then 0, which marks the end. The offset never passes the size,
  // because k is capped by what is left, so the unsigned subtraction cannot wrap.
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, std::size_t{3}, data_.size() - at_});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string data_;
  std::size_t at_ = 0;
};

TEST(SkillMediaAudio, ALiveTranscriptionRelaysTheEventsAndGivesThePartsAndTheFinalText) {
  AudioFixture f;
  // The second delta is split in the middle of its type name, so it is found only if the pieces
  // are joined before parsing.
  f.audio->SetLiveEvents({"data: {\"type\":\"transcript.text.delta\",\"text\":\"Hel\"}\n\ndata: {\"type\":\"transcr",
                          "ipt.text.delta\",\"text\":\"lo\"}\n\n", "data: {\"type\":\"transcript.text.done\",\"text\":\"Hello\"}\n\n"});
  class Collect : public runtime::ByteWriter {
   public:
    base::Status Write(std::string_view d) override {
      all.append(d);
      return base::Ok();
    }
    std::string all;
  } out;
  std::vector<std::string> deltas;
  PCMReader pcm("0123456789");
  auto text = f.api->StreamTranscribeSkillAudio(
      base::Context(), {.Model = "asr", .Audio = "unused", .Language = "zh", .SampleRate = 16000, .Channels = 1,
                        .SampleFormat = "s16le"},
      pcm, out, [&](const std::string& d) { deltas.push_back(d); });
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "Hello");
  EXPECT_EQ(deltas, (std::vector<std::string>{"Hel", "lo"}));
  EXPECT_THAT(out.all, HasSubstr("transcript.text.done"));
  auto calls = f.audio->LiveTranscriptions();
  ASSERT_EQ(calls.size(), 1u);
  // All ten bytes arrive in order although the reader hands them out in pieces of three or fewer.
  EXPECT_EQ(calls[0].pcm, "0123456789");
  EXPECT_EQ(calls[0].asr.Audio, "");  // the audio comes from the reader
  EXPECT_EQ(calls[0].asr.Language, "zh");
  EXPECT_EQ(calls[0].asr.SampleRate, 16000);

  // The model is fit for plain transcription, so the refusal is about the runtime. The reader is
  // empty and the callback null, as neither should matter before that check.
  PCMReader none("");
  auto refused = f.api->StreamTranscribeSkillAudio(base::Context(), {.Model = "plain-asr"}, none, out, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "runtime sherpa-onnx does not support live transcription");
}

TEST(SkillMediaAudio, MusicIsGeneratedWithTheGivenOptionsAndSavedAsOneArtifact) {
  AudioFixture f;
  // Both the model and the prompt are wrong here. The message shows that the prompt is checked
  // before the model is looked up.
  EXPECT_EQ(f.api->GenerateSkillMusic(base::Context(), f.Out(), {.Model = "nope", .Prompt = " "}).error().message(),
            "music prompt is required");
  EXPECT_EQ(f.api->GenerateSkillMusic(base::Context(), f.Out(), {.Model = "plain-music", .Prompt = "jazz"})
                .error()
                .message(),
            "runtime sherpa-onnx does not support music generation");

  const std::string wav = pcmToWAV(std::string(100, '\x11'), 44100, 2, 16);
  f.audio->SetMusic(runtime::MusicGenerationResult{.AudioURL = "data:audio/wav;base64," + base::Base64Encode(wav)});
  auto a = f.api->GenerateSkillMusic(base::Context(), f.Out(),
                                     {.Model = "music", .Prompt = "jazz", .Lyrics = "la", .Duration = 12.5, .Seed = 42,
                                      .GuidanceScale = 3.5});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_THAT(fs::path(a->Path).filename().string(), MatchesRegex(std::string("music-") + kUUIDPattern + "-01\\.wav"));
  EXPECT_EQ(a->RequestID.size(), 36u);
  EXPECT_EQ(a->Model, "music");
  // The data URL says audio/wav, but the type is sniffed from the bytes, which gives audio/wave;
  // the extension is .wav for both.
  EXPECT_EQ(a->MIMEType, "audio/wave");
  EXPECT_EQ(a->SHA256, base::Sha256Hex(wav));
  EXPECT_EQ(ReadAll(a->Path), wav);
  auto calls = f.audio->MusicGenerations();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].port, 7001);
  EXPECT_TRUE(f.audio->ModelStarts().empty());
  // The request has no such field; the bridge fills in the route itself.
  EXPECT_EQ(calls[0].music.TaskRoute, "text2music");
  EXPECT_EQ(calls[0].music.DurationSeconds, 12.5);
  EXPECT_EQ(calls[0].music.Lyrics, "la");
  // Seed and guidance travel in the options map under their own keys. The comparison is of the
  // whole object, so an unset option that slipped in with a default would fail it.
  EXPECT_EQ(calls[0].music.Options, Json({{"seed", 42}, {"guidance_scale", 3.5}}));

  // A download without a type is saved as WAV; an empty one is no artifact.
  testkit::FakeServer server;
  server.Respond("GET", "/song", {.body = "RAWBYTES", .content_type = ""});
  server.Respond("GET", "/empty", {.body = "", .content_type = "audio/wav"});
  f.audio->SetMusic(runtime::MusicGenerationResult{.AudioURL = server.URL("/song")});
  auto untyped = f.api->GenerateSkillMusic(base::Context(), f.Out(), {.Model = "music", .Prompt = "jazz"});
  ASSERT_TRUE(untyped) << untyped.error().message();
  // The download came back with an empty type, which would give the extension .bin, so the music
  // path puts audio/wav in its place before saving.
  EXPECT_EQ(untyped->MIMEType, "audio/wav");
  EXPECT_EQ(fs::path(untyped->Path).extension(), ".wav");
  f.audio->SetMusic(runtime::MusicGenerationResult{.AudioURL = server.URL("/empty")});
  EXPECT_EQ(f.api->GenerateSkillMusic(base::Context(), f.Out(), {.Model = "music", .Prompt = "jazz"}).error().message(),
            "empty music result");
  f.audio->SetMusic(base::Err("out of memory"));
  EXPECT_EQ(f.api->GenerateSkillMusic(base::Context(), f.Out(), {.Model = "music", .Prompt = "jazz"}).error().message(),
            "generate music: out of memory");
}

// Sets only the two fields that the refusals and stream tests depend on, and leaves the rest at
// their defaults.
SkillAudioSpeechRequest SpeechOf(const std::string& model, const std::string& input) {
  SkillAudioSpeechRequest req;
  req.Model = model;
  req.Input = input;
  return req;
}

TEST(SkillMediaSpeech, StreamedPCMIsSavedAsAWAVFileWithItsHeaderAndHash) {
  AudioFixture f;
  const std::string pcm = std::string("\x01\x00\xff\x7f", 4) + std::string(96, '\x02');
  // The audio arrives in pieces of 10 and 90 bytes. The header states the total size, so it can be
  // right only when the whole stream has been counted.
  f.audio->SetSpeechStream({pcm.substr(0, 10), pcm.substr(10)}, "audio/pcm");
  SkillAudioSpeechRequest req = SpeechOf("tts", "Hello there");
  req.Voice = "alloy";
  req.Speaker = " ";
  req.VoiceDescription = "calm";
  req.Instructions = "slowly";
  req.RefText = "ref";
  req.Language = "en";
  req.Speed = 1.25;
  req.Frames = 3;
  auto a = f.api->SynthesizeSkillSpeechStream(base::Context(), f.Out(), req);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_THAT(fs::path(a->Path).filename().string(), MatchesRegex(std::string("speech-") + kUUIDPattern + "-01\\.wav"));
  EXPECT_EQ(fs::path(a->Path).parent_path(), fs::path(f.Out()));
  const std::string file = ReadAll(a->Path);
  // RIFF, size 36 + 100, "WAVEfmt ", 16, PCM, mono, 24000 Hz, 48000 bytes/s, align 2, 16 bits, "data", 100.
  const std::string header("RIFF\x88\x00\x00\x00WAVEfmt \x10\x00\x00\x00\x01\x00\x01\x00"
                           "\xc0\x5d\x00\x00\x80\xbb\x00\x00\x02\x00\x10\x00" "data" "\x64\x00\x00\x00",
                           44);
  // The header literal is broken before "data" because d and a are hex digits and would be read as
  // part of the \x00 escape in front of them. Its length of 44 is given because the text holds NUL
  // bytes.
  EXPECT_EQ(file, header + pcm);
  EXPECT_EQ(a->SHA256, base::Sha256Hex(header + pcm));
  EXPECT_EQ(a->Bytes, 144);
  EXPECT_EQ(a->MIMEType, "audio/wav");
  EXPECT_EQ(a->Model, "tts");
  EXPECT_EQ(a->RequestID.size(), 36u);

  auto calls = f.audio->Syntheses();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].port, 7004);
  const runtime::TTSParams& p = calls[0].tts;
  EXPECT_EQ(p.Text, "Hello there");
  EXPECT_EQ(p.Speaker, "alloy");  // a blank speaker gives way to the voice
  // The request says "calm", but the streaming path does not hand the description on. The path
  // without streaming does, as the last speech test shows.
  EXPECT_EQ(p.VoiceDescription, "");
  EXPECT_EQ(p.RefText, "ref");
  EXPECT_EQ(p.Language, "en");
  EXPECT_EQ(p.Speed, 1.25);
  EXPECT_EQ(p.Frames, 3);
  EXPECT_EQ(p.Caller, runtime::MediaCaller::kInProcess);
}

TEST(SkillMediaSpeech, TheStreamsContentTypeDecidesTheFileAndNoAudioIsNoArtifact) {
  AudioFixture f;
  // Rate and channels come from the parameters of the content type and not from the 24000 Hz mono
  // defaults. Eight bytes are two stereo frames of 16 bits.
  f.audio->SetSpeechStream({std::string(8, '\x05')}, "audio/L16; rate=16000; channels=2");
  auto l16 = f.api->SynthesizeSkillSpeechStream(base::Context(), f.Out(), SpeechOf("tts", "x"));
  ASSERT_TRUE(l16) << l16.error().message();
  const std::string wav = ReadAll(l16->Path);
  EXPECT_EQ(wav, pcmToWAV(std::string(8, '\x05'), 16000, 2, 16));

  // Audio that is already in a container or encoded is saved as it came, with no WAV header put in
  // front.
  f.audio->SetSpeechStream({"ID3\x04mp3-frames"}, "audio/mpeg");
  auto mp3 = f.api->SynthesizeSkillSpeechStream(base::Context(), f.Out(), SpeechOf("tts", "x"));
  ASSERT_TRUE(mp3) << mp3.error().message();
  EXPECT_EQ(fs::path(mp3->Path).extension(), ".mp3");
  EXPECT_EQ(mp3->MIMEType, "audio/mpeg");
  EXPECT_EQ(ReadAll(mp3->Path), "ID3\x04mp3-frames");

  // Taken after the two good saves, so the folder exists and can be listed. The two failures that
  // follow must leave this number as it is.
  const std::size_t before = std::distance(fs::directory_iterator(f.Out()), fs::directory_iterator());
  // No chunks at all is an error even though the type is known; otherwise a file with a bare
  // 44-byte header would be saved.
  f.audio->SetSpeechStream({}, "audio/pcm");
  EXPECT_EQ(f.api->SynthesizeSkillSpeechStream(base::Context(), f.Out(), SpeechOf("tts", "x")).error().message(),
            "empty speech result");
  // The stream breaks after two bytes were delivered. They are thrown away and the stream's error
  // comes back with no prefix.
  f.audio->SetSpeechStream({"\x01\x02"}, "audio/pcm", base::Error("socket closed"));
  EXPECT_EQ(f.api->SynthesizeSkillSpeechStream(base::Context(), f.Out(), SpeechOf("tts", "x")).error().message(),
            "socket closed");
  EXPECT_EQ(static_cast<std::size_t>(std::distance(fs::directory_iterator(f.Out()), fs::directory_iterator())),
            before);

  EXPECT_EQ(f.api->SynthesizeSkillSpeechStream(base::Context(), f.Out(), SpeechOf("plain-tts", "x")).error().message(),
            "runtime sherpa-onnx does not support streaming speech");
  EXPECT_EQ(f.api->SynthesizeSkillSpeechStream(base::Context(), f.Out(), SpeechOf("asr", "x")).error().message(),
            "model asr has type asr, requires tts");
}

// Image models on sd-cpp and ComfyUI; the sd-cpp model "runs" on a fake
// server that answers the child's LoRA list.
struct ImageFixture {
  testutil::TempDir dir;
  // Its port is given to the zimage model below, so that model counts as running and the LoRA
  // lookup is answered here.
  testkit::FakeServer sd_child;
  std::shared_ptr<testkit::FakeImageRuntime> sd = std::make_shared<testkit::FakeImageRuntime>("sd-cpp");
  std::shared_ptr<testkit::FakeImageRuntime> comfy = std::make_shared<testkit::FakeImageRuntime>("comfyui");
  std::shared_ptr<OpenAICompatibleAPI> api;

  ImageFixture() {
    // No capability list: an image-generation model makes images all the same.
    sd->SetModels({testutil::MediaModel("zimage", "sd-cpp", "image-generation", sd_child.port())});
    runtime::ModelInfo flux = testutil::MediaModel("flux", "comfyui", "image-generation", 7010);
    flux.Capabilities = {"text-to-image"};
    // The type alone would let it make images. A capability list that is present and lacks
    // text-to-image overrules that.
    runtime::ModelInfo upscaler = testutil::MediaModel("upscaler", "comfyui", "image-generation", 7011);
    upscaler.Capabilities = {"image-to-image"};
    comfy->SetModels({flux, upscaler});
    sd_child.Respond("GET", "/sdapi/v1/loras",
                     {.body = R"([{"name":"style","path":"style.safetensors"},{"name":"ink","path":"sub/ink.gguf"}])"});
    api = NewOpenAICompatibleAPI(testutil::FakeRuntimesManager({sd, comfy}, dir.path()));
  }
  std::string Out() const { return (dir.path() / "skill-artifacts").string(); }
  // Searches the whole temporary folder, so an image that landed outside the artifact folder but
  // below this root is counted too. Calling rfind with position 0 tests for a prefix, and other
  // files the manager may keep there are left out.
  std::size_t Files() const {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      n += e.is_regular_file() && e.path().filename().string().rfind("image-", 0) == 0;
    }
    return n;
  }
};

ImageGenerationRequest ImageRequest(const std::string& model, const std::string& prompt) {
  ImageGenerationRequest req;
  req.Model = model;
  req.Prompt = prompt;
  return req;
}

TEST(SkillMediaImages, EachImageBecomesAnArtifactInTheRuntimesOrder) {
  ImageFixture f;
  const std::string png = "\x89PNG\r\n\x1a\n" + std::string(20, 'p');
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(20, 'j');
  // One image as plain base64 and one as a data URL. The second claims PNG but holds JPEG bytes,
  // and the checks below expect the type and extension of the bytes.
  f.sd->SetImageResults(std::vector<runtime::ImageResult>{{.B64JSON = base::Base64Encode(png)},
                                                          {.URL = "data:image/png;base64," + base::Base64Encode(jpeg)}});
  ImageGenerationRequest req = ImageRequest("zimage", "a cat");
  req.RequestID = "job42";
  req.NegativePrompt = "dogs";
  req.Size = "512x512";
  req.N = 2;
  req.Steps = 8;
  // Zero is a real value and not the same as unset. The runtime gets a separate flag for it, which
  // must be true here although the number equals the usual default of a double.
  req.CfgScale = 0.0;
  req.Seed = 7;
  req.Quality = "hd";
  // The first is found by name in spite of its capital letter, and the second by path with its
  // backslash turned into a slash. What the runtime receives is the path from the child's list,
  // not the text of the request.
  req.Loras = std::vector<ImageLoraRequest>{{"Style", 0.5}, {"sub\\ink.gguf", std::nullopt}};
  auto got = f.api->GenerateSkillImage(base::Context(), f.Out(), req);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Path, (fs::path(f.Out()) / "image-job42-01.png").string());
  EXPECT_EQ((*got)[1].Path, (fs::path(f.Out()) / "image-job42-02.jpeg").string());
  EXPECT_EQ((*got)[0].MIMEType, "image/png");
  EXPECT_EQ((*got)[1].MIMEType, "image/jpeg");
  EXPECT_EQ((*got)[0].SHA256, base::Sha256Hex(png));
  EXPECT_EQ(ReadAll((*got)[1].Path), jpeg);
  EXPECT_EQ((*got)[1].RequestID, "job42");
  EXPECT_EQ((*got)[1].Model, "zimage");

  auto calls = f.sd->ImageRequests();
  // Both images come from a single runtime call with N set to 2, not from one call for each image.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].port, f.sd_child.port());
  const runtime::ImageGenerationParams& p = calls[0].params;
  EXPECT_EQ(p.RequestID, "job42");
  EXPECT_EQ(p.NegativePrompt, "dogs");
  EXPECT_EQ(p.N, 2);
  EXPECT_TRUE(p.CfgScaleSet);
  EXPECT_EQ(p.CfgScale, 0.0);
  EXPECT_TRUE(p.SeedSet);
  EXPECT_EQ(p.Seed, 7);
  ASSERT_EQ(p.Loras.size(), 2u);
  EXPECT_EQ(p.Loras[0].Path, "style.safetensors");
  EXPECT_EQ(p.Loras[0].Multiplier, 0.5);
  EXPECT_EQ(p.Loras[1].Path, "sub/ink.gguf");

  // Without a request id the images get a fresh one; none at all is an empty list.
  f.sd->SetImageResults(std::vector<runtime::ImageResult>{{.B64JSON = base::Base64Encode(png)}});
  auto fresh = f.api->GenerateSkillImage(base::Context(), f.Out(), ImageRequest("zimage", "a cat"));
  ASSERT_TRUE(fresh);
  EXPECT_THAT(fs::path((*fresh)[0].Path).filename().string(),
              MatchesRegex(std::string("image-") + kUUIDPattern + "-01\\.png"));
  // A runtime that succeeds with no images gives success and an empty list. This differs from a
  // listed result that has no data, which is an error in the next test.
  f.sd->SetImageResults(std::vector<runtime::ImageResult>{});
  auto none = f.api->GenerateSkillImage(base::Context(), f.Out(), ImageRequest("zimage", "a cat"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SkillMediaImages, RefusalsComeBeforeAnyImageIsMadeOrWritten) {
  ImageFixture f;
  // Both fakes are ready to deliver an image, so a check that came too late would show up as a
  // recorded request or a file.
  f.sd->SetImageResults(std::vector<runtime::ImageResult>{{.B64JSON = base::Base64Encode("\x89PNG\r\n\x1a\nX")}});
  f.comfy->SetImageResults(std::vector<runtime::ImageResult>{{.B64JSON = base::Base64Encode("\x89PNG\r\n\x1a\nX")}});
  // Flux runs on ComfyUI and could make the picture without the LoRA; the request is refused whole
  // instead of dropping it.
  ImageGenerationRequest lora = ImageRequest("flux", "a cat");
  lora.Loras = std::vector<ImageLoraRequest>{{"style", std::nullopt}};
  ImageGenerationRequest unknown_lora = ImageRequest("zimage", "a cat");
  unknown_lora.Loras = std::vector<ImageLoraRequest>{{"missing", std::nullopt}};
  struct Case {
    ImageGenerationRequest req;
    std::string message;
  } cases[] = {
      {ImageRequest(" ", "a cat"), "model and prompt are required"},
      {ImageRequest("zimage", "  "), "model and prompt are required"},
      {ImageRequest("nope", "a cat"), "model not found: nope"},
      {ImageRequest("upscaler", "a cat"), "model upscaler does not support text-to-image"},
      {lora, "LoRA is only supported by stable-diffusion.cpp text-to-image models"},
      {unknown_lora, "invalid lora path: missing"},
  };
  for (const Case& c : cases) {
    auto got = f.api->GenerateSkillImage(base::Context(), f.Out(), c.req);
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().message(), c.message);
  }
  // Only the failure is checked, not its text. The empty request lists below show that the id is
  // tested before the runtime is called, so no image is made that could not be saved.
  for (const std::string id : {"../escape", "a/b", "a\\b", ".."}) {
    ImageGenerationRequest req = ImageRequest("zimage", "a cat");
    req.RequestID = id;
    auto got = f.api->GenerateSkillImage(base::Context(), f.Out(), req);
    EXPECT_FALSE(got) << id;
  }
  EXPECT_TRUE(f.sd->ImageRequests().empty());
  EXPECT_TRUE(f.comfy->ImageRequests().empty());
  EXPECT_EQ(f.Files(), 0u);

  // A result that cannot be read names its place; the images before it stay on disk.
  f.sd->SetImageResults(std::vector<runtime::ImageResult>{{.B64JSON = base::Base64Encode("\x89PNG\r\n\x1a\nX")},
                                                          {.B64JSON = "@@not base64@@"}});
  // Results are saved one after another and numbered from one in the message, so the bad second
  // entry is "result 2" and the file of the first remains.
  auto broken = f.api->GenerateSkillImage(base::Context(), f.Out(), ImageRequest("zimage", "a cat"));
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("read image result 2: "));
  EXPECT_EQ(f.Files(), 1u);
  // An entry with neither base64 nor a URL. It gets the empty result message, with no place number
  // in front.
  f.sd->SetImageResults(std::vector<runtime::ImageResult>{{}});
  EXPECT_EQ(f.api->GenerateSkillImage(base::Context(), f.Out(), ImageRequest("zimage", "a cat")).error().message(),
            "empty image result");
  f.sd->SetImageResults(base::Err("sampler failed"));
  EXPECT_EQ(f.api->GenerateSkillImage(base::Context(), f.Out(), ImageRequest("zimage", "a cat")).error().message(),
            "generate image: sampler failed");
}

TEST(SkillMediaSpeech, TheEdgeVoiceNeedsNoModelAndALocalModelStartsWithTheVoice) {
  testutil::TempDir dir;
  testkit::FakeEdgeService edge;
  auto voice = std::make_shared<testkit::FakeSkillAudioRuntime>("qwen-voice-ov");
  runtime::ModelInfo tts = testutil::MediaModel("qwen3-tts", "qwen-voice-ov", "tts");
  voice->SetModels({tts});
  auto api = NewOpenAICompatibleAPI(testutil::FakeRuntimesManager({voice}, dir.path()));
  runtime::edge_tts::EdgeTTSServiceOptions edge_options;
  edge_options.endpoint = edge.Endpoint();
  // Has to be set before the first request, so that the Edge voice connects to the fake service's
  // endpoint.
  api->audio().SetEdgeTTSClients(runtime::edge_tts::NewWebSocketEdgeTTSClientFactory(edge_options));
  const std::string out = (dir.path() / "skill-artifacts").string();

  SpeechRequest req;
  // The name is matched without regard to case and with the underscore taken as a hyphen. No
  // runtime lists such a model, and the artifact carries the normal form "edge-tts".
  req.Model = "EdGe_TtS";
  req.Input = "Hello";
  req.Voice = "en-US-AriaNeural";
  auto mp3 = api->SynthesizeSkillSpeech(base::Context(), out, req);
  ASSERT_TRUE(mp3) << mp3.error().message();
  EXPECT_EQ(mp3->Model, "edge-tts");
  EXPECT_EQ(mp3->MIMEType, "audio/mpeg");
  EXPECT_THAT(fs::path(mp3->Path).filename().string(), MatchesRegex(std::string("speech-") + kUUIDPattern + "-01\\.mp3"));
  EXPECT_EQ(ReadAll(mp3->Path), testkit::FakeEdgeService::kAudio);
  EXPECT_EQ(mp3->SHA256, base::Sha256Hex(testkit::FakeEdgeService::kAudio));
  // The service now answers without sending audio, which must surface as a synthesis error and not
  // as an empty file.
  edge.SetMode(testkit::FakeEdgeService::Mode::kNoAudio);
  auto silent = api->SynthesizeSkillSpeech(base::Context(), out, req);
  ASSERT_FALSE(silent);
  EXPECT_THAT(silent.error().message(), ::testing::StartsWith("synthesize speech: "));

  // A local model: started with the voice and speed 1, its audio read back as it is.
  const std::string wav = pcmToWAV("abcdef", 24000, 1, 16);
  voice->SetSynthesis(runtime::TTSResult{.AudioURL = "data:audio/wav;base64," + base::Base64Encode(wav)});
  SpeechRequest local;
  local.Model = "qwen3-tts";
  local.Input = "Hi";
  local.Voice = "Vivian";
  local.VoiceDescription = "warm";
  local.Frames = 2;
  auto a = api->SynthesizeSkillSpeech(base::Context(), out, local);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->MIMEType, "audio/wave");
  EXPECT_EQ(fs::path(a->Path).extension(), ".wav");
  EXPECT_EQ(ReadAll(a->Path), wav);
  auto starts = voice->ModelStarts();
  // The Edge requests before this launched nothing, so the one start belongs to the local model.
  // The request left the speed unset, and the launch still gets 1.0.
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].options["speaker"], "Vivian");
  EXPECT_EQ(starts[0].options["speed"], 1.0);
  auto calls = voice->Syntheses();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].port, starts[0].port);
  EXPECT_EQ(calls[0].tts.Speaker, "Vivian");
  EXPECT_EQ(calls[0].tts.VoiceDescription, "warm");
  EXPECT_EQ(calls[0].tts.Frames, 2);

  EXPECT_EQ(api->SynthesizeSkillSpeech(base::Context(), out, SpeechRequest{.Model = "qwen3-tts", .Input = " "})
                .error()
                .message(),
            "model and input are required");
  EXPECT_EQ(api->SynthesizeSkillSpeech(base::Context(), out, SpeechRequest{.Model = "nope", .Input = "x"})
                .error()
                .message(),
            "model not found: nope");
  // A valid data URL with nothing after the comma. It decodes without error to zero bytes, so the
  // refusal comes from the check for empty media and not from the decoder.
  voice->SetSynthesis(runtime::TTSResult{.AudioURL = "data:audio/wav;base64,"});
  EXPECT_EQ(api->SynthesizeSkillSpeech(base::Context(), out, local).error().message(), "empty speech result");
}

}  // namespace
}  // namespace brindell::api::openai
