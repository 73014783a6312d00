// The speech, document and OCR endpoints over real sockets: the API is served
// on loopback in front of an inference manager whose runtimes are fakes with
// the media capabilities; the document road also goes through the MinerU
// runtime's own parse call to a fake engine server.
#include "api/openai/documents/targets.h"
#include "api/openai/documents/routes.h"
#include "api/openai/test_util.h"
#include "base/crypto.h"
#include "net/http/multipart.h"
#include "runtime/mineru/parse.h"
#include "testing/http/fake_server.h"

#include <gmock/gmock.h>

#include <fstream>

namespace brindell::api::openai {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testutil::ErrorOf;
using testutil::Form;
using testutil::MediaModel;
using testutil::PostRaw;
using testutil::ServedAPI;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every media runtime kind a test needs, the API in front, and the paste
// folder whose files clients may name.
struct MediaFixture {
  // Declared first, so it is built before paste, which derives from it, and removed after
  // everything else. served is declared last and is therefore destroyed first, while the fakes and
  // the folder are still there.
  testutil::TempDir dir;
  // A subfolder and not dir itself, so that a test can put a file in dir that exists and is
  // readable yet lies outside what clients may name.
  fs::path paste = dir.path() / "paste";
  std::shared_ptr<testkit::FakeAudioRuntime> whisper = std::make_shared<testkit::FakeAudioRuntime>("whisper-cpp");
  std::shared_ptr<testkit::FakeAudioRuntime> edge = std::make_shared<testkit::FakeAudioRuntime>("edge-tts");
  std::shared_ptr<testkit::FakeDocumentRuntime> mineru = std::make_shared<testkit::FakeDocumentRuntime>("mineru");
  std::shared_ptr<testkit::FakeOCRRuntime> paddle = std::make_shared<testkit::FakeOCRRuntime>("paddleocr");
  std::shared_ptr<testkit::FakeRuntime> llama = std::make_shared<testkit::FakeRuntime>("llama.cpp");
  std::unique_ptr<ServedAPI> served;

  // With no guard given, the API keeps its own rule for fetching client URLs, which refuses
  // loopback. A test that wants a fetch to succeed passes a guard of its own.
  explicit MediaFixture(std::optional<net::GuardOptions> guard = std::nullopt) {
    fs::create_directories(paste);
    runtime::ModelInfo not_installed = MediaModel("asr-missing", "whisper-cpp", "asr");
    // Differs from whisper-small in its name and install state, so a refusal of it can be put down
    // to the state.
    not_installed.Status = "uninstalled";
    whisper->SetModels({MediaModel("whisper-small", "whisper-cpp", "asr"), not_installed});
    edge->SetModels({MediaModel("edge-tts", "edge-tts", "tts", 7001)});
    // An OCR model on a runtime that parses documents but has no OCR capability. It passes the
    // checks on the model and is refused at the runtime.
    runtime::ModelInfo ocr_on_mineru = MediaModel("ocr-on-mineru", "mineru", "ocr");
    mineru->SetModels({MediaModel("minerU", "mineru", "ocr"), ocr_on_mineru});
    // The info is read, changed and set again so that the fields other than Version keep the
    // values the fake came with.
    runtime::RuntimeInfo info = mineru->GetInfo();
    info.Version = "2.1.0";
    mineru->SetInfo(info);
    // These two cover different refusals: ocr-paddle has an engine but not mineru, while ocr-bare,
    // with its list cleared, has no engine at all.
    runtime::ModelInfo ocr_no_mineru = MediaModel("ocr-paddle", "paddleocr", "ocr");
    runtime::ModelInfo no_engines = MediaModel("ocr-bare", "paddleocr", "ocr");
    no_engines.InferenceEngines.clear();
    paddle->SetModels({ocr_no_mineru, no_engines});
    llama->SetModels({MediaModel("chatty", "llama.cpp", "text-generation")});
    APIOptions options;
    options.paste_dir = paste.string();
    options.image_guard = std::move(guard);
    // Built last, when every fake already has its models. Tests may still change a fake
    // afterwards, since the manager shares the same objects.
    served = std::make_unique<ServedAPI>(testutil::FakeRuntimesManager({whisper, edge, mineru, paddle, llama}, dir.path()),
                                         std::move(options));
  }

  net::FullResponse Transcribe(const Form& form) {
    return PostRaw(*served, "/v1/audio/transcriptions", Form::ContentType(), form.Body());
  }
  net::FullResponse TranscribeJSON(const Json& body) {
    return PostRaw(*served, "/v1/audio/transcriptions", "application/json", body.dump());
  }
};

// ---- transcription ----

TEST(Transcription, AMultipartWAVIsAnsweredAsJSONTextOrTwoEvents) {
  MediaFixture f;
  f.whisper->SetTranscription(runtime::ASRResult{"hello <world>", "en", 1.5, 0.2});
  const std::string wav = testutil::TinyWAV();
  // fields holds the form fields a case adds to the common model and file; the other two members
  // are compared exactly.
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string content_type;
    std::string body;
  };
  // " Verbose_JSON " shows that the format is trimmed and matched without regard to case. In the
  // last case stream wins over the text format, and the answer is one delta event with the whole
  // text followed by one done event.
  const Case cases[] = {
      {{}, "application/json; charset=utf-8", R"({"text":"hello \u003cworld\u003e"})"},
      {{{"response_format", "text"}}, "text/plain; charset=utf-8", "hello <world>"},
      {{{"response_format", " Verbose_JSON "}},
       "application/json; charset=utf-8",
       R"({"duration":1.5,"language":"en","task":"transcribe","text":"hello \u003cworld\u003e"})"},
      {{{"response_format", "text"}, {"stream", "true"}},
       "text/event-stream; charset=utf-8",
       "data: {\"delta\":\"hello \\u003cworld\\u003e\",\"type\":\"transcript.text.delta\"}\n\n"
       "data: {\"text\":\"hello \\u003cworld\\u003e\",\"type\":\"transcript.text.done\"}\n\n"},
  };
  for (const Case& c : cases) {
    Form form;
    form.Field("model", "whisper-small").File("file", "hello.wav", "audio/wav", wav);
    // The extra fields come after the file, so the cases also show that the form is read to its
    // end and not just up to the upload.
    for (const auto& [k, v] : c.fields) form.Field(k, v);
    auto r = f.Transcribe(form);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header.Get("Content-Type"), c.content_type);
    EXPECT_EQ(r.body, c.body);
  }
  // The format shapes the answer alone: all four cases reach the runtime, and the first call shows
  // the upload turned into a data URL with its declared type.
  auto calls = f.whisper->Transcriptions();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].params.Model, "whisper-small");
  EXPECT_EQ(calls[0].params.Audio, "data:audio/wav;base64," + base::Base64Encode(wav));
  EXPECT_EQ(calls[0].params.AudioFilename, "hello.wav");
  EXPECT_EQ(calls[0].params.AudioMIME, "audio/wav");
  // Marks the media as coming from a network client, so the runtime can tell it from media named
  // by a local caller.
  EXPECT_EQ(calls[0].params.Caller, runtime::MediaCaller::kNetworkClient);
}

TEST(Transcription, AnUploadWinsOverTheAudioFieldAndAPartWithoutTypeIsWAV) {
  MediaFixture f;
  Form form;
  // The audio field names a path that would be refused with 400 if it were used, so the 200 below
  // shows that it was not even resolved once a file was present.
  form.Field("model", "whisper-small").Field("audio", "/etc/passwd").File("file", "clip", std::nullopt, "RIFFxyz");
  auto r = f.Transcribe(form);
  ASSERT_EQ(r.status, 200) << r.body;
  auto calls = f.whisper->Transcriptions();
  ASSERT_EQ(calls.size(), 1u);
  // The default type goes into the data URL only. AudioMIME stays empty, so the runtime can still
  // see that the client declared none.
  EXPECT_EQ(calls[0].params.Audio, "data:audio/wav;base64," + base::Base64Encode("RIFFxyz"));
  EXPECT_EQ(calls[0].params.AudioMIME, "");
}

TEST(Transcription, AStoppedModelIsLaunchedOnDemandOnce) {
  MediaFixture f;
  // A precondition: if the model were already running, the single start counted below would prove
  // nothing.
  ASSERT_EQ(f.served->api().context().inference_manager->GetRunningModelStatus("whisper-small"), "stopped");
  const Json body = {{"model", "whisper-small"}, {"audio", base::Base64Encode("RIFF")}};
  // Sends the same request twice. The first has to start the model and the second has to find it
  // running.
  for (int i = 0; i < 2; ++i) {
    auto r = f.TranscribeJSON(body);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  auto starts = f.whisper->ModelStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].model, "whisper-small");
  auto calls = f.whisper->Transcriptions();
  ASSERT_EQ(calls.size(), 2u);
  // The port is assigned at the start, so the test checks that it is positive and that both
  // transcriptions used it, instead of expecting a fixed number.
  EXPECT_GT(starts[0].port, 0);
  EXPECT_EQ(calls[0].port, starts[0].port);
  EXPECT_EQ(calls[1].port, starts[0].port);
  // Bare base64 is the client's own media and goes on as it came.
  EXPECT_EQ(calls[0].params.Audio, base::Base64Encode("RIFF"));
  auto events = f.served->stats().Events();
  ASSERT_EQ(events.size(), 2u);
  // AutoStarted is set on the request that caused the launch and not on later ones, though both
  // used the same model.
  EXPECT_TRUE(events[0].AutoStarted);
  EXPECT_FALSE(events[1].AutoStarted);
  EXPECT_EQ(events[0].Status, "succeeded");
}

TEST(Transcription, ModelNamesComeFromModelOrInputWithEdgeTTSNormalised) {
  MediaFixture f;
  // No "model" key is sent, so "input" is what names the model.
  auto by_input = f.TranscribeJSON({{"input", "whisper-small"}, {"audio", "UklGRg=="}});
  EXPECT_EQ(by_input.status, 200) << by_input.body;
  EXPECT_EQ(f.whisper->Transcriptions().size(), 1u);
  // The voice is found under its normalised name, and refused as a voice.
  auto edge = f.TranscribeJSON({{"model", "EDGE_TTS"}, {"audio", "UklGRg=="}});
  EXPECT_EQ(edge.status, 400) << edge.body;
  // The message holds "edge-tts" although the request said "EDGE_TTS". A lookup under the raw
  // spelling would have ended in a model not found answer instead.
  EXPECT_EQ(ErrorOf(edge).value("message", ""), "Model edge-tts is not a speech recognition model (type: tts)");
  EXPECT_TRUE(f.edge->Transcriptions().empty());
}

// Each case breaks one rule and otherwise names something that exists, so the expected code points
// at a single check. The fakes are examined at the end to show that no refusal came after work had
// begun.
TEST(Transcription, BadRequestsAreRefusedBeforeAnyTranscription) {
  MediaFixture f;
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    // A prefix is enough because some messages go on with the JSON library's own wording, as after
    // "Invalid request: ".
    std::string message;  // a prefix of the answer's message
    std::string code;
    int status = 400;
  };
  // A piece of JSON completed by each case: "no model" becomes an object holding just the audio,
  // so the missing name is its one fault.
  const std::string audio = "\"audio\":\"UklGRg==\"";
  // The form with granularities carries no file, yet the answer is about the granularities, so
  // that check comes before the one for missing audio. The model that is not installed shares its
  // code with the unknown one but keeps status 400.
  const Case cases[] = {
      {"json of wrong types", "application/json", R"({"model":3})", "Invalid request: ", "invalid_request"},
      {"no model", "application/json", "{" + audio + "}", "model is required", "invalid_request"},
      {"unknown format", "application/json", R"({"model":"whisper-small","response_format":"srt",)" + audio + "}",
       "response_format must be one of json, text, or verbose_json for this model", "unsupported_response_format"},
      {"json granularities", "application/json",
       R"({"model":"whisper-small","timestamp_granularities":["word"],)" + audio + "}",
       "timestamp_granularities are not supported by this runtime", "unsupported_timestamp_granularity"},
      {"form granularities", Form::ContentType(),
       Form().Field("model", "whisper-small").Field("timestamp_granularities[]", "word").Body(),
       "timestamp_granularities are not supported by this runtime", "unsupported_timestamp_granularity"},
      // An unknown model is 404, as the OpenAI API answers one.
      {"unknown model", "application/json", R"({"model":"nope",)" + audio + "}", "model not found: nope",
       "model_not_found", 404},
      {"a voice, not a recogniser", "application/json", R"({"model":"edge-tts",)" + audio + "}",
       "Model edge-tts is not a speech recognition model (type: tts)", "unsupported_model"},
      {"a chat model", "application/json", R"({"model":"chatty",)" + audio + "}",
       "Model chatty is not a speech recognition model (type: text-generation)", "unsupported_model"},
      {"not installed", "application/json", R"({"model":"asr-missing",)" + audio + "}",
       "model asr-missing is not installed", "model_not_found"},
  };
  for (const Case& c : cases) {
    auto r = PostRaw(*f.served, "/v1/audio/transcriptions", c.content_type, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // value() with a default is used so that an answer lacking a key fails the comparison for this
    // case instead of throwing and ending the loop.
    Json err = ErrorOf(r);
    EXPECT_THAT(err.value("message", ""), StartsWith(c.message)) << c.name;
    EXPECT_EQ(err.value("code", ""), c.code) << c.name;
    EXPECT_EQ(err.value("type", ""), "invalid_request_error") << c.name;
  }
  // A body any page could send without asking first is not taken at all.
  auto urlencoded = PostRaw(*f.served, "/v1/audio/transcriptions", "application/x-www-form-urlencoded",
                            "model=whisper-small");
  EXPECT_EQ(urlencoded.status, 415) << urlencoded.body;
  EXPECT_EQ(ErrorOf(urlencoded).value("code", ""), "unsupported_media_type");
  EXPECT_TRUE(f.whisper->Transcriptions().empty());
  // Refusals must not launch anything either: a start is slow and takes memory, so a bad request
  // should not be able to cause one.
  EXPECT_TRUE(f.whisper->ModelStarts().empty());
  EXPECT_TRUE(f.edge->Transcriptions().empty());
  EXPECT_TRUE(f.llama->ModelStarts().empty());
}

TEST(Transcription, FailuresOfTheStartAndOfTheRuntimeAreServerErrors) {
  MediaFixture f;
  // Results are used up one per start: the first request fails at the launch, and the second gets
  // a working start and so reaches the transcription. This also shows that a failed start is tried
  // again by the next request.
  f.whisper->SetStartModelResults({base::Err("port 1 refused"), base::Ok()});
  const Json body = {{"model", "whisper-small"}, {"audio", "UklGRg=="}};
  auto start = f.TranscribeJSON(body);
  EXPECT_EQ(start.status, 500) << start.body;
  EXPECT_EQ(ErrorOf(start)["code"], "model_start_failed");
  EXPECT_EQ(ErrorOf(start)["type"], "server_error");
  // Prefix and cause are matched separately, as the layers in between may add words of their own.
  EXPECT_THAT(ErrorOf(start)["message"].get<std::string>(),
              AllOf(StartsWith("failed to start model whisper-small: "), HasSubstr("port 1 refused")));

  // Set after the failed start, so the second request passes the launch and fails in the runtime.
  // Its code differs from the one above, which lets a client tell the two stages apart.
  f.whisper->SetTranscription(base::Err("engine said no"));
  auto failed = f.TranscribeJSON(body);
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(ErrorOf(failed)["message"], "Transcription failed: engine said no");
  EXPECT_EQ(ErrorOf(failed)["code"], "transcription_failed");
}

TEST(Transcription, ClientAudioComesOnlyFromAllowedSources) {
  MediaFixture f;
  // A server that would answer the fetch. A refusal therefore comes from the guard and not from a
  // dead address, and the list of requests it received shows whether anything got through.
  testkit::FakeServer web;
  web.Respond("GET", "/a.wav", {.status = 200, .body = "RIFF", .content_type = "audio/wav"});
  std::ofstream(f.paste / "pasted.mp3") << "ID3audio";
  // Lies next to the paste folder, inside the same temporary folder. It exists and can be read, so
  // its refusal is due to its place.
  std::ofstream(f.dir.path() / "outside.wav") << "RIFFsecret";

  // Covers a system path, an existing file outside the paste folder as a plain path and as a file
  // URL, a loopback URL and a scheme that is not HTTP.
  const std::string refused[] = {"/etc/passwd", (f.dir.path() / "outside.wav").string(),
                                 "file://" + (f.dir.path() / "outside.wav").string(), web.URL("/a.wav"),
                                 "ftp://example.com/a.wav"};
  for (const std::string& audio : refused) {
    auto r = f.TranscribeJSON({{"model", "whisper-small"}, {"audio", audio}});
    EXPECT_EQ(r.status, 400) << audio << ": " << r.body;
    EXPECT_THAT(ErrorOf(r).value("message", ""), StartsWith("Invalid audio input: ")) << audio;
    EXPECT_EQ(ErrorOf(r).value("code", ""), "invalid_audio") << audio;
  }
  EXPECT_TRUE(web.Requests().empty()) << "the guard let a loopback fetch through";
  // The audio is settled before the model is started, so a refused source costs no launch.
  EXPECT_TRUE(f.whisper->ModelStarts().empty());

  // The same kind of absolute path is accepted when it lies in the paste folder. The request
  // states no type, so audio/mpeg has to be worked out from the file.
  auto pasted = f.TranscribeJSON({{"model", "whisper-small"}, {"audio", (f.paste / "pasted.mp3").string()}});
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  ASSERT_EQ(f.whisper->Transcriptions().size(), 1u);
  EXPECT_EQ(f.whisper->Transcriptions()[0].params.Audio, "data:audio/mpeg;base64," + base::Base64Encode("ID3audio"));
}

TEST(Transcription, AnAdmittedURLIsFetchedHereAndHandedOnAsData) {
  // Loopback stands in for a public address: this guard admits every address.
  net::GuardOptions guard;
  // Replaces the address check alone; the rest of the options stay at their defaults.
  guard.allow_address = [](std::string_view) { return true; };
  MediaFixture f(guard);
  testkit::FakeServer web;
  // The type carries a parameter so that the check below can show it being dropped: "audio/ogg;
  // codecs=opus" becomes "data:audio/ogg;base64,...".
  web.Respond("GET", "/a.ogg", {.status = 200, .body = "OggS", .content_type = "audio/ogg; codecs=opus"});
  web.Respond("GET", "/gone.wav", {.status = 404, .body = "gone"});
  auto r = f.TranscribeJSON({{"model", "whisper-small"}, {"audio", web.URL("/a.ogg")}});
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(f.whisper->Transcriptions().size(), 1u);
  // The runtime receives the bytes and not the URL, so it does no fetching of its own and the
  // guard's decision holds for what is transcribed.
  EXPECT_EQ(f.whisper->Transcriptions()[0].params.Audio, "data:audio/ogg;base64," + base::Base64Encode("OggS"));

  auto gone = f.TranscribeJSON({{"model", "whisper-small"}, {"audio", web.URL("/gone.wav")}});
  // A 404 from the remote host is answered as 400, not passed through: the client named a URL that
  // gives no audio, and a 404 would read as an unknown model.
  EXPECT_EQ(gone.status, 400) << gone.body;
  EXPECT_EQ(ErrorOf(gone).value("message", ""), "Invalid audio input: download: status 404");
}

// The runtime reports a failure as text, and the status inside that text decides the answer.
// Status 400 becomes the client's 400 with the engine's "error" value lifted out of its JSON;
// status 500 stays a server error with the text kept whole.
TEST(OCR, TheEnginesRefusalOfTheImageIsTheClientsAndItsFailureTheServers) {
  MediaFixture f;
  const Json body = {{"model", "ocr-paddle"}, {"image", "aW1n"}};
  struct Case {
    std::string engine_error;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {R"(paddleocr request failed (status 400): {"error":"cannot identify image file"})", 400, "invalid_image",
       "OCR failed: the engine refused the input (status 400): cannot identify image file"},
      {"paddleocr request failed (status 500): worker died", 500, "ocr_failed",
       "OCR failed: paddleocr request failed (status 500): worker died"},
  };
  for (const auto& c : cases) {
    // One fixture serves both cases, so the canned failure is replaced before each request.
    f.paddle->SetRecognition(base::Err(base::Error(c.engine_error)));
    auto r = PostRaw(*f.served, "/v1/ocr", "application/json", body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(ErrorOf(r)["code"], c.code);
    EXPECT_EQ(ErrorOf(r)["message"], c.message);
  }
}

TEST(AudioInfo, AnswersTheLanguagesAndOnlyTwoModelsSpeakers) {
  MediaFixture f;
  // Replaces the fixture's edge models. "my-customvoice" merely contains the name of a model with
  // speakers, so it shows that the name is compared whole and not searched for.
  f.edge->SetModels({MediaModel("customvoice", "edge-tts", "tts", 7001), MediaModel("my-customvoice", "edge-tts", "tts", 7001),
                     MediaModel("edge-tts", "edge-tts", "tts", 7001)});
  // The lists are, in order, speech languages, recognition languages and speakers. Each runtime
  // leaves some empty, and the expected bodies show that an empty list is left out of the answer
  // instead of being written as [].
  f.edge->SetAudioInfo(runtime::AudioInfo{{"en", "zh"}, {}, {"Aria"}});
  f.whisper->SetAudioInfo(runtime::AudioInfo{{}, {"en", "ja"}, {}});
  net::Client client;
  // Escapes the name, so the empty one is sent as "model=" and tests an empty value, not an absent
  // parameter.
  auto get = [&](const std::string& model) {
    auto r = client.Get(base::Context(), f.served->URL("/v1/audio/info?model=" + net::QueryEscape(model)));
    EXPECT_TRUE(r);
    return r ? *r : net::FullResponse{};
  };
  struct Case {
    std::string model;
    int status;
    // The whole body for a 200, but just the error message for any other status.
    std::string body;
  };
  // All three edge models share one runtime and so one AudioInfo. The speakers in the first answer
  // and their absence in the second therefore come from the model name alone.
  const Case cases[] = {
      {"customvoice", 200, R"({"supported_speakers":["Aria"],"tts_supported_languages":["en","zh"]})"},
      {"my-customvoice", 200, R"({"tts_supported_languages":["en","zh"]})"},
      {"whisper-small", 200, R"({"asr_supported_languages":["en","ja"]})"},
      {"", 400, "model query parameter is required"},
      {"nope", 404, "Model not found: nope"},
      {"chatty", 400, "Model chatty is not an audio model (type: text-generation)"},
  };
  for (const Case& c : cases) {
    auto r = get(c.model);
    EXPECT_EQ(r.status, c.status) << c.model << ": " << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body) << c.model;
    } else {
      EXPECT_EQ(ErrorOf(r).value("message", ""), c.body) << c.model;
    }
  }
  // The install state is not looked at here: the start is asked for, and its refusal is what answers.
  auto missing = get("asr-missing");
  // Transcription answers 400 for this same model because it checks the install state first. Here
  // the refusal arrives as a failed start and so counts as a server error.
  EXPECT_EQ(missing.status, 500) << missing.body;
  EXPECT_EQ(ErrorOf(missing).value("code", ""), "model_start_failed");
  EXPECT_THAT(ErrorOf(missing).value("message", ""), AllOf(StartsWith("Failed to start model: "), HasSubstr("not installed")));
}

// ---- document parse ----

// A MinerU runtime whose parse call is the real one, aimed at the fake engine.
void ParseAtEngine(testkit::FakeDocumentRuntime& rt, testkit::FakeServer& engine) {
  // The engine is captured by reference and must outlive the last request. The port argument is
  // ignored because the fake engine has its own address, while the building and sending of the
  // request is done by the real parse function.
  rt.SetParse([&engine](const base::Context& ctx, int, const runtime::DocumentParseParams& params) {
    return runtime::mineru::parseDocumentAt(ctx, engine.URL("/v1/documents/parse"), params);
  });
}

TEST(DocumentParse, AStreamedUploadReachesTheEngineAndItsAnswerIsRelayedByteForByte) {
  MediaFixture f;
  testkit::FakeServer engine;
  // The uneven spaces are deliberate: parsing and writing the JSON again would lose them, so
  // equality below proves the body was passed on as text.
  const std::string answer = "{\"detail\" :  [{\"loc\":[\"body\",\"file\"],\"msg\":\"bad pdf\"}] }";
  // A status other than 200 shows that the engine's own status is relayed and not turned into an
  // error of the API.
  engine.Respond("POST", "/v1/documents/parse",
                 {.status = 422, .body = answer, .content_type = "application/json; charset=utf-8"});
  ParseAtEngine(*f.mineru, engine);
  // Larger than what is kept in memory, and ahead of the model field.
  std::string pdf = "%PDF-1.7\n";
  while (pdf.size() < (6u << 20)) pdf += "0123456789abcdef";
  Form form;
  // The order matters. The file comes first so that it is spooled, the blank model field must be
  // skipped for the next one, and output_dir lies beyond the point where reading for the model
  // stops, so it arrives with the unspooled rest.
  form.File("file", "report.pdf", "application/pdf", pdf)
      .Field("model", " ")
      .Field("model", "minerU")
      .Field("output_dir", "/etc/brindell-evil");

  // The second round finds the model running, which is what the single start below depends on.
  for (int i = 0; i < 2; ++i) {
    auto r = PostRaw(*f.served, "/v1/documents/parse", Form::ContentType(), form.Body());
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(r.header.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(r.body, answer);
  }
  auto starts = f.mineru->ModelStarts();
  ASSERT_EQ(starts.size(), 1u) << "the running model was launched again";
  auto parses = f.mineru->Parses();
  ASSERT_EQ(parses.size(), 2u);
  // Shows that the body was handed over as a reader. The content checks alone would pass as well
  // if the upload had been held whole.
  EXPECT_TRUE(parses[0].streamed);
  EXPECT_EQ(parses[0].model, "minerU");
  EXPECT_EQ(parses[0].port, starts[0].port);

  ASSERT_EQ(engine.Requests().size(), 2u);
  // Taken as a copy, since the reader below works on its body after the call that returned the
  // list has ended.
  const testkit::RecordedRequest got = engine.Requests()[0];
  auto media = net::ParseMediaType(got.header.Get("Content-Type"));
  // The form is rebuilt on its way, so it has to be read with the boundary of the request the
  // engine received, not with the one the client sent.
  ASSERT_TRUE(media && media->params.count("boundary"));
  auto body = net::StringBody(got.body);
  net::MultipartReader parts(*body, media->params["boundary"]);
  // Keeps a list for each name, because the checks below depend on how often a field was sent as
  // well as on its value.
  std::map<std::string, std::vector<std::string>> fields;
  for (;;) {
    auto part = parts.NextPart();
    ASSERT_TRUE(part) << part.error().message();
    // A null part is the normal end of the form, while a failed result means a damaged one. The
    // ASSERT above therefore has to come before this test.
    if (*part == nullptr) break;
    auto value = net::ReadAll(**part);
    ASSERT_TRUE(value);
    fields[(*part)->name].push_back(*value);
  }
  ASSERT_EQ(fields["file"].size(), 1u);
  // Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both 6 MiB strings on a failure.
  EXPECT_TRUE(fields["file"][0] == pdf) << "the document changed on its way";
  // Exactly one value, so the client's folder was replaced. Had a second field been added beside
  // it, the engine might have picked either.
  ASSERT_EQ(fields["output_dir"].size(), 1u);
  EXPECT_THAT(fields["output_dir"][0], HasSubstr("brindell-mineru-"));
  // The blank field skipped while looking for the model is still passed on, as the form's other
  // fields are kept as the client sent them.
  EXPECT_EQ(fields["model"], (std::vector<std::string>{" ", "minerU"}));

  // A JSON body names no folder of the client's either.
  auto json = PostRaw(*f.served, "/v1/documents/parse", "application/json",
                      R"({"model":"minerU","output_dir":"/etc/brindell-evil","file":"x"})");
  EXPECT_EQ(json.status, 422);
  ASSERT_EQ(engine.Requests().size(), 3u);
  // Index 2 is the third request the engine saw, after the two uploads above.
  const Json sent = engine.Requests()[2].JSON();
  EXPECT_THAT(sent.value("output_dir", ""), HasSubstr("brindell-mineru-"));
  EXPECT_EQ(sent.value("file", ""), "x");
}

TEST(DocumentParse, AJSONBodyGoesOnWholeAndAnAnswerWithoutTypeIsJSON) {
  MediaFixture f;
  // Echoes the model name it was given and leaves the content type empty, so one answer tests both
  // the resolved name and the default type.
  f.mineru->SetParse([](const base::Context&, int, const runtime::DocumentParseParams& p) {
    return base::Result<runtime::DocumentParseResult>(runtime::DocumentParseResult{200, "", "{\"markdown\":\"# " + p.Model + "\"}"});
  });
  // The spaces round the name are trimmed for the lookup, and the runtime is given the catalogue's
  // "minerU", as the echoed heading shows.
  const std::string body = R"({"model":" minerU ","url":"x"})";
  auto r = PostRaw(*f.served, "/v1/documents/parse", "application/json", body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"markdown\":\"# minerU\"}");
  auto parses = f.mineru->Parses();
  ASSERT_EQ(parses.size(), 1u);
  // Without a form the body is read whole to find the model, so it is passed as a string and not
  // as a reader.
  EXPECT_FALSE(parses[0].streamed);
  ASSERT_EQ(f.mineru->ModelStarts().size(), 1u);
  EXPECT_EQ(f.mineru->ModelStarts()[0].model, "minerU");
}

TEST(DocumentParse, RequestsThatNameNoUsableModelAreRefused) {
  MediaFixture f;
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string message;  // a prefix
    std::string code;
    int status = 400;
  };
  // An empty content type is treated as JSON, so the empty body fails in the parser. Of the three
  // named models that cannot be used, the unknown one alone gets 404; the others exist and get 400
  // with the same code.
  const Case cases[] = {
      {"form without boundary", "multipart/form-data", "x", "multipart boundary is required", "invalid_request"},
      {"form without model", Form::ContentType(), Form().Field("model", "  ").File("file", "a.pdf", "application/pdf", "x").Body(),
       "model is required", "invalid_request"},
      {"empty body", "", "", "invalid JSON request: ", "invalid_request"},
      {"unknown model", "application/json", R"({"model":"nope"})", "model not found: nope", "model_not_found", 404},
      {"no mineru engine", "application/json", R"({"model":"ocr-paddle"})",
       "model ocr-paddle does not support mineru runtime", "model_not_found"},
      {"not a document model", "application/json", R"({"model":"chatty"})",
       "model chatty does not support document parsing", "model_not_found"},
  };
  for (const Case& c : cases) {
    auto r = PostRaw(*f.served, "/v1/documents/parse", c.content_type, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(ErrorOf(r).value("message", ""), StartsWith(c.message)) << c.name;
    EXPECT_EQ(ErrorOf(r).value("code", ""), c.code) << c.name;
  }
  // A body that is neither JSON nor a form, which any page could send, is not taken.
  auto odd = PostRaw(*f.served, "/v1/documents/parse", "a/b; ;=", R"({"model":"minerU"})");
  EXPECT_EQ(odd.status, 415) << odd.body;
  EXPECT_TRUE(f.mineru->Parses().empty());
}

TEST(DocumentParse, FailuresOfTheStartAndOfTheRuntimeAreServerErrors) {
  MediaFixture f;
  // One failure and then a success, so that the second request below gets past the launch and can
  // fail in the parse instead.
  f.mineru->SetStartModelResults({base::Err("service exited"), base::Ok()});
  const std::string body = R"({"model":"minerU"})";
  auto start = PostRaw(*f.served, "/v1/documents/parse", "application/json", body);
  EXPECT_EQ(start.status, 500) << start.body;
  EXPECT_EQ(ErrorOf(start)["code"], "model_start_failed");
  EXPECT_THAT(ErrorOf(start)["message"].get<std::string>(), StartsWith("failed to start model minerU: "));
  ASSERT_EQ(f.mineru->ModelStarts().size(), 1u);
  EXPECT_EQ(f.mineru->ModelStarts()[0].model, "minerU");

  // The error carries no engine status that would put the blame on the document, so it is answered
  // as a server error with the runtime's text after the prefix.
  f.mineru->SetParse([](const base::Context&, int, const runtime::DocumentParseParams&) {
    return base::Result<runtime::DocumentParseResult>(base::Err("connection refused"));
  });
  auto parse = PostRaw(*f.served, "/v1/documents/parse", "application/json", body);
  EXPECT_EQ(parse.status, 500) << parse.body;
  EXPECT_EQ(ErrorOf(parse)["message"], "Document parse failed: connection refused");
  EXPECT_EQ(ErrorOf(parse)["code"], "document_parse_failed");
}

// Calls the resolver directly, with no HTTP request. The model is not running at first, so the
// positive port also shows that resolving a target starts the model.
TEST(DocumentTarget, ResolvesTheCatalogueNamePortAndVersion) {
  MediaFixture f;
  auto target = f.served->api().documents().documentTargetForModelContext(base::Context(), "  minerU ");
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->ModelName, "minerU");
  EXPECT_GT(target->Port, 0);
  // The target takes the runtime's CurrentVersion when it has one and Version otherwise. The
  // expected value is the one set in the fixture.
  EXPECT_EQ(target->RuntimeVersion, "2.1.0");
}

// ---- OCR ----

runtime::OCRResult TwoLines() {
  runtime::OCRResult res;
  res.Text = "Hello\nWorld";
  // The first line has a box of four corners, clockwise from the top left at (1,2); the second has
  // an empty one, so both ways of writing "box" are covered.
  res.Lines = {{"Hello", 0.98, {{{1, 2}}, {{30, 2}}, {{30, 12}}, {{1, 12}}}}, {"World", 0.5, {}}};
  res.ImageWidth = 64;
  res.ImageHeight = 32;
  res.ElapsedMS = 12;
  return res;
}

TEST(OCR, ReturnsTheLinesOfTheImageFromALaunchedModel) {
  MediaFixture f;
  f.paddle->SetRecognition(TwoLines());
  // Both image fields are filled with different data so that the recorded call shows which one is
  // used: image_base64 wins, and both it and the model name are trimmed.
  auto r = f.served->Post("/v1/ocr", {{"model", " ocr-paddle "}, {"image", "aW1n"}, {"image_base64", " cG5n "}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, which fixes the order of the keys and shows that a line without a box gets
  // null and not an empty list.
  EXPECT_EQ(r.body,
            R"({"text":"Hello\nWorld","lines":[{"text":"Hello","score":0.98,"box":[[1,2],[30,2],[30,12],[1,12]]},)"
            R"({"text":"World","score":0.5,"box":null}],"image_width":64,"image_height":32,"elapsed_ms":12})");
  // A blank image_base64 counts as absent, so this request falls back to the image field.
  auto second = f.served->Post("/v1/ocr", {{"model", "ocr-paddle"}, {"image", "aW1n"}, {"image_base64", " "}});
  EXPECT_EQ(second.status, 200) << second.body;

  auto starts = f.paddle->ModelStarts();
  ASSERT_EQ(starts.size(), 1u);
  auto calls = f.paddle->Recognitions();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params.Model, "ocr-paddle");
  // The first call got the image_base64 value without its spaces, the second the value of image,
  // and both went to the one launch.
  EXPECT_EQ(calls[0].params.Image, "cG5n");
  EXPECT_EQ(calls[1].params.Image, "aW1n");
  EXPECT_EQ(calls[0].port, starts[0].port);
}

TEST(OCR, RequestsWithoutImageOrUsableModelAreRefused) {
  MediaFixture f;
  struct Case {
    Json body;
    int status;
    std::string message;
    std::string code;
  };
  // The first case has a blank image and also an unknown model, and the answer is about the image,
  // so the image is checked first. The cases after the wrongly typed one carry an image and differ
  // in how far the model gets.
  const Case cases[] = {
      {{{"model", "nope"}, {"image", " "}}, 400, "image_base64 is required", "invalid_request"},
      {{{"model", 5}}, 400, "Invalid request: ", "invalid_request"},
      {{{"model", "nope"}, {"image", "aW1n"}}, 404, "model not found: nope", "model_not_found"},
      {{{"model", "chatty"}, {"image", "aW1n"}}, 400, "model chatty does not support ocr", "model_not_found"},
      {{{"model", "ocr-bare"}, {"image", "aW1n"}}, 400, "model ocr-bare has no inference engines", "model_not_found"},
      {{{"model", "ocr-on-mineru"}, {"image", "aW1n"}}, 400, "runtime mineru does not support ocr", "model_not_found"},
  };
  for (const Case& c : cases) {
    auto r = f.served->Post("/v1/ocr", c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump() << ": " << r.body;
    EXPECT_THAT(ErrorOf(r).value("message", ""), StartsWith(c.message)) << c.body.dump();
    EXPECT_EQ(ErrorOf(r).value("code", ""), c.code) << c.body.dump();
  }
  // The model of the mineru engine was started before it was found unable to read.
  ASSERT_EQ(f.mineru->ModelStarts().size(), 1u);
  EXPECT_EQ(f.mineru->ModelStarts()[0].model, "ocr-on-mineru");
  // The refusals for missing engines and wrong types happen before any start, so the paddle
  // runtime is untouched up to here.
  EXPECT_TRUE(f.paddle->ModelStarts().empty());

  // Reuses the fixture to show a model that is accepted and launched but whose engine then fails,
  // which is answered with 500 and not 400.
  f.paddle->SetRecognition(base::Err("paddleocr request failed (status 500): boom"));
  auto failed = f.served->Post("/v1/ocr", {{"model", "ocr-paddle"}, {"image", "aW1n"}});
  EXPECT_EQ(failed.status, 500) << failed.body;
  EXPECT_EQ(ErrorOf(failed)["message"], "OCR failed: paddleocr request failed (status 500): boom");
  EXPECT_EQ(ErrorOf(failed)["code"], "ocr_failed");
}

TEST(OCR, ClientImagesComeOnlyFromAllowedSources) {
  MediaFixture f;
  testkit::FakeServer web;
  web.Respond("GET", "/a.png", {.status = 200, .body = "PNG", .content_type = "image/png"});
  std::ofstream(f.paste / "shot.png") << "PNGbytes";
  // A local path and a loopback URL stand for the two ways a client can point at data it did not
  // send itself; both are refused with the same prefix.
  for (const std::string& image : {std::string("/etc/passwd"), web.URL("/a.png")}) {
    auto r = f.served->Post("/v1/ocr", {{"model", "ocr-paddle"}, {"image_base64", image}});
    EXPECT_EQ(r.status, 400) << image << ": " << r.body;
    EXPECT_THAT(ErrorOf(r).value("message", ""), StartsWith("Invalid image input: ")) << image;
  }
  EXPECT_TRUE(web.Requests().empty());
  // As with audio, the image is settled before the launch, so a refused source starts no model.
  EXPECT_TRUE(f.paddle->ModelStarts().empty());

  auto pasted = f.served->Post("/v1/ocr", {{"model", "ocr-paddle"}, {"image", (f.paste / "shot.png").string()}});
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  ASSERT_EQ(f.paddle->Recognitions().size(), 1u);
  // The file's bytes go on as bare base64, without the "data:...;base64," prefix that audio is
  // given on its way to the runtime.
  EXPECT_EQ(f.paddle->Recognitions()[0].params.Image, base::Base64Encode("PNGbytes"));
}

}  // namespace
}  // namespace brindell::api::openai
