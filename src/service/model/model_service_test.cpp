// The model service's start road end to end over a real inference manager
// with fake runtimes: the start body, the checks before a launch, the
// branches of the speech, OCR, retrieval and music models, the running-model
// paths, the stop, the start-history check and the panel binding.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error/invalid_request.h"
#include "service/model/panel.h"
#include "service/model/start_steps.h"
#include "service/model/test_util.h"
#include "shell/bridge/binding.h"

namespace brindell::service::model {
namespace {

using base::Json;
using testutil::Model;
using testutil::Record;
using testutil::StartHarness;

// Used by the tests that call the inner option steps directly. A decode error is recorded as a
// non-fatal failure, and the default body returned in its place lets the caller go on without
// dereferencing a failed result.
startModelBody Body(const std::string& text) {
  auto b = DecodeStartModelBody(text);
  EXPECT_TRUE(b) << b.error().message();
  return b ? *b : startModelBody{};
}

TEST(StartBody, DecodesTypedKeysAndRefusesMistypedOnes) {
  // The decoder keeps the spaces around the model name and passes over the unknown top-level key
  // "extra". 2048.0 has no fraction, so it is taken as the integer 2048, and a null top_p reads
  // the same as a key that was not sent.
  auto b = DecodeStartModelBody(R"({"model":" m ","extra":1,"llamacpp":{"context_size":2048.0,"top_p":null},
    "asr":{"language":"en","sample_rate":8000},"tts":{"speed":1.5},"image":{"offload_to_cpu":true},
    "audio_cpp":{"backend":"cuda"}})");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->Model, " m ");
  EXPECT_EQ(b->LlamaCpp->ContextSize, 2048);
  EXPECT_FALSE(b->LlamaCpp->TopP.has_value());
  EXPECT_EQ(b->ASR->SampleRate, 8000);
  EXPECT_EQ(b->TTS->Speed, 1.5);
  EXPECT_EQ(b->Image->OffloadToCPU, true);
  EXPECT_EQ((*b->AudioCpp)["backend"], "cuda");
  auto empty = DecodeStartModelBody("{}");
  ASSERT_TRUE(empty);
  // A section that is not in the body stays unset, so later steps can tell "not sent" from a value
  // that happens to equal a default.
  EXPECT_FALSE(empty->LlamaCpp || empty->ASR || empty->TTS || empty->Image || empty->AudioCpp);

  // Unlike the top level, the sections refuse unknown keys: cache_reuse and pitch fail here while
  // "extra" passed above. The types are strict as well: 1.5 is no integer, 1 is no bool, and an
  // empty list is no section.
  for (const char* bad : {"not json", "[]", R"({"model":5})", R"({"llamacpp":{"context_size":1.5}})",
                          R"({"llamacpp":[]})", R"({"asr":{"sample_rate":"fast"}})", R"({"image":{"offload_to_cpu":1}})",
                          R"({"llamacpp":{"cache_reuse":256}})", R"({"tts":{"speed":1,"pitch":2}})"}) {
    auto r = DecodeStartModelBody(bad);
    EXPECT_FALSE(r) << bad;
    // EXPECT_FALSE does not end the test, so the error may only be read after checking that there
    // is one.
    if (!r) {
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

// One model stands for each branch of the start road. GoogleTest builds a new fixture for every
// test, so launches and saved settings in the harness do not carry over from one test to the next.
struct ServiceStart : ::testing::Test {
  StartHarness h;
  void SetUp() override {
    runtime::ModelInfo chat = Model("qwen", "text-generation");
    chat.LlamaCppVariants = {"standard"};
    runtime::ModelInfo rerank = Model("bge-rerank", "reranking");
    // The value differs from the fixed default of 10, so a test can tell which of the two won.
    rerank.Parameters = {{"top_n", 3}};
    runtime::ModelInfo embed = Model("bge", "embedding");
    runtime::ModelInfo asr = Model("sense", "asr", {"sherpa-onnx"});
    runtime::ModelInfo tts = Model("kokoro", "tts", {"sherpa-onnx"});
    runtime::ModelInfo audiocpp = Model("voxcpm", "tts", {"audio.cpp"});
    // The tests override threads and mode from the body and leave family and backend alone, so
    // both sides of the merge can be seen.
    audiocpp.Parameters = {{"audio_cpp_family", "vox"}, {"audio_cpp_task", "tts"}, {"audio_cpp_mode", "offline"},
                           {"threads", 4}, {"backend", "cpu"}};
    runtime::ModelInfo music = Model("ace", "audio-generation", {"audio.cpp"});
    // A music model listed under an engine that is not audio.cpp, which the start has to refuse.
    runtime::ModelInfo music_elsewhere = Model("stable-audio", "audio-generation", {"sherpa-onnx"});
    runtime::ModelInfo ocr = Model("paddle", "ocr", {"paddleocr"});
    runtime::ModelInfo weird = Model("odd", "video-generation", {"sherpa-onnx"});
    runtime::ModelInfo absent = Model("later", "text-generation");
    // This model is in the catalogue but cannot be started, which gives a different refusal from a
    // name the catalogue does not have.
    absent.Status = "uninstalled";
    h.Build({{"llama.cpp", {chat, rerank, embed, absent}},
             {"sherpa-onnx", {asr, tts, music_elsewhere, weird}},
             {"audio.cpp", {audiocpp, music}},
             {"paddleocr", {ocr}}});
  }
  // Stops short of a launch: it looks the model up through the manager and builds the options
  // under a default policy, so the tests can inspect the typed record before any runtime sees it.
  // The name is looked up exactly as the body has it, spaces included.
  base::Result<runtime::ModelStartOptions> Options(const std::string& body) {
    auto b = Body(body);
    auto model = h.mgr->GetModelInfo(b.Model);
    EXPECT_TRUE(model) << b.Model;
    // The EXPECT above only records the failure, and without this return the next line would
    // dereference an empty result.
    if (!model) return tl::unexpected(model.error());
    return h.svc->startOptionsForModel(base::Context(), b, *model, StartModelPolicy{});
  }
};

TEST_F(ServiceStart, RefusalsBeforeAnyLaunch) {
  struct Case {
    std::string body, error;
    bool callers = false;  // marked as the caller's mistake, which the panel answers 400
  };
  // A missing name and a blank one are different mistakes. "{}" is told that the name is required,
  // while three spaces are looked up as they stand and come back in the "not found" message, which
  // therefore ends in four spaces.
  const Case cases[] = {
      {"{}", "model name is required", true},
      {R"({"model":"   "})", "model not found:    ", true},
      {R"({"model":"nope"})", "model not found: nope", true},
      {R"({"model":"later"})", "model is not installed: later", true},
      {R"({"model":"odd"})", "unsupported model type: video-generation"},
      {R"({"model":"sense","audio_cpp":{"backend":"cpu"}})", "--audio-json is only valid for audio.cpp models"},
      {R"({"model":"stable-audio"})", "audio-generation model stable-audio requires audio.cpp"},
      {R"({"model":"bge-rerank","llama_cpp_variant":"turbo"})",
       R"(model bge-rerank does not allow llama.cpp variant "turbo")"},
  };
  for (const auto& c : cases) {
    auto got = h.svc->StartModel(base::Context(), c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message(), c.error) << c.body;
    // The flag only adds a check. Rows without it say nothing about which code their error
    // carries.
    if (c.callers) EXPECT_TRUE(base::Is(got.error(), base::kInvalidRequestCode)) << c.body;
  }
  EXPECT_FALSE(h.svc->StartModel(base::Context(), "not json"));
  // Goes over every fake, not just the one the model belongs to, so a launch sent to the wrong
  // engine would show up too.
  for (const auto& [kind, fake] : h.fakes) EXPECT_TRUE(fake->ModelStarts().empty()) << kind;
}

// A number the engine cannot take, from the body or from saved settings, is
// the caller's mistake: refused before the runtime is readied, the hardware
// asked or anything started, and refused the same by the check ahead of a
// start (which leaves a body that does not read to the start). The panel's
// binding hands the code on for the bridge's status.
TEST_F(ServiceStart, ANumberOutOfRangeIsABadRequestBeforeAnythingStarts) {
  // Makes the llama.cpp runtime look out of date, with an install scripted to succeed. A start
  // that readied the runtime before checking the numbers would then leave an entry in
  // InstalledVariants, which is checked to be empty at the end.
  h.llama->SetVariantCheck(runtime::VariantUpdateCheck{.update_required = true, .latest_version = "2"});
  h.llama->SetInstallScript({}, base::Ok());
  const std::string out_of_range = R"({"model":"qwen","llamacpp":{"threads":100000}})";
  const std::string want = "threads must be between 1 and 15, got 100000";
  // Takes a plain status so that the start, the check and the panel call can share it. The ASSERT
  // leaves only this lambda: it keeps the error from being read on a success, and the test then
  // goes on with the next case.
  auto refused = [&](const base::Status& st, const std::string& what, const std::string& text) {
    ASSERT_FALSE(st) << what;
    EXPECT_TRUE(base::Is(st.error(), base::kInvalidRequestCode)) << what;
    EXPECT_NE(st.error().message().find(text), std::string::npos) << what << ": " << st.error().message();
  };
  // Drops the details of a started model and keeps the error, to fit the status that the lambda
  // above takes.
  auto started = [&](const std::string& body) -> base::Status {
    auto got = h.svc->StartModel(base::Context(), body);
    if (!got) return tl::unexpected(got.error());
    return base::Ok();
  };
  refused(started(out_of_range), "start", want);
  refused(h.svc->CheckStartModel(base::Context(), out_of_range), "check", want);
  // This one fails while the body is being decoded, before any range is looked at, so the message
  // names the record and its field instead of a range.
  const std::string mistyped = R"({"model":"qwen","llamacpp":{"threads":"many"}})";
  refused(started(mistyped), "mistyped start", "startModelLlamaCppBody.threads");

  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(NewModelFrontendService(h.svc)));
  // The panel passes its arguments as a JSON array, here with one item: the whole body as a
  // string.
  auto called = registry.Call(base::Context(), "ModelService", "StartModel", Json::array({out_of_range}));
  // A call that went through turns into a default status, which counts as success, so the lambda
  // reports it as a missing refusal.
  refused(called ? base::Status() : tl::unexpected(called.error()), "panel", want);

  // The next two bodies name no options, so the bad number can only come from these saved
  // settings.
  h.Save("qwen", "llama.cpp", "", {{"threads", 100000}});
  refused(started(R"({"model":"qwen"})"), "saved", want);
  refused(h.svc->CheckStartModel(base::Context(), R"({"model":"qwen"})"), "saved check", want);

  // Checked once after all the refusals above, so a single install or hardware question from any
  // of them fails the test.
  EXPECT_TRUE(h.llama->InstalledVariants().empty());
  EXPECT_TRUE(h.llama->Asks().empty());
  for (const auto& [kind, fake] : h.fakes) EXPECT_TRUE(fake->ModelStarts().empty()) << kind;

  // What the check leaves to the start itself.
  EXPECT_TRUE(h.svc->CheckStartModel(base::Context(), R"({"model":"qwen","llamacpp":{"threads":15}})"));
  EXPECT_TRUE(h.svc->CheckStartModel(base::Context(), mistyped));
  // The number is out of range, but with no such model there is nothing to check it against, so
  // the start is left to report the unknown name.
  EXPECT_TRUE(h.svc->CheckStartModel(base::Context(), R"({"model":"nope","llamacpp":{"threads":100000}})"));
  EXPECT_TRUE(h.svc->CheckStartModel(base::Context(), R"({"model":"sense"})"));
}

// Every engine kind's start options: a number out of its range, including
// one the record keeps for a switch that is off, and a key nothing reads are
// the caller's mistake (400) naming the field, on the panel's start and on
// the check skill control makes before it hands out an operation.
TEST_F(ServiceStart, StartOptionsOutOfRangeOrUnknownAreBadRequestsNamingTheField) {
  // 1e6 and 2e9 are read as whole numbers, so they reach the range check and the message spells
  // them out as 1000000 and 2000000000. The image row shows that a section's keys are checked even
  // when the model is a chat model.
  struct Case {
    std::string body;
    std::string names;  // a part of the message
  } cases[] = {
      {R"({"model":"qwen","llamacpp":{"cache_reuse":-9}})", "unknown start option llamacpp.cache_reuse"},
      {R"({"model":"qwen","llamacpp":{"extra_args":["--model","/etc/passwd"]}})",
       "unknown start option llamacpp.extra_args"},
      {R"({"model":"qwen","llamacpp":{"spec_ngram_size_n":1e6}})",
       "spec_ngram_size_n must be between 0 and 1024, got 1000000"},
      {R"({"model":"qwen","llamacpp":{"draft_max":2e9}})", "draft_max must be between 0 and 1024, got 2000000000"},
      {R"({"model":"qwen","llamacpp":{"dflash_draft_min":-3}})", "dflash_draft_min must be between 0 and 1024"},
      {R"({"model":"qwen","image":{"steps":5}})", "unknown start option image.steps"},
      {R"({"model":"sense","asr":{"nano_threads":100000}})", "nano_threads must be between 0 and 1024, got 100000"},
      {R"({"model":"sense","asr":{"sample_rate":-5}})", "sample_rate must be between 1 and 384000, got -5"},
      {R"({"model":"sense","asr":{"nano_device":-7}})", "nano_device must be between -1 and 255, got -7"},
      {R"({"model":"sense","asr":{"overlap_ms":-1}})", "overlap_ms must be between 0 and 3600000, got -1"},
      {R"({"model":"sense","asr":{"threads":4}})", "unknown start option asr.threads"},
      {R"({"model":"kokoro","tts":{"sample_rate":-5}})", "sample_rate must be between 1 and 384000, got -5"},
      {R"({"model":"kokoro","tts":{"speed":-1}})", "speed must be > 0"},
      {R"({"model":"kokoro","tts":{"voice":"amy"}})", "unknown start option tts.voice"},
      // The audio.cpp map is free in shape, not in its keys.
      {R"({"model":"voxcpm","audio_cpp":{"threads":2,"thread":4}})", "unknown start option audio_cpp.thread"},
      {R"({"model":"voxcpm","audio_cpp":{"audio_cpp_load_option":{"x":1}}})",
       "unknown start option audio_cpp.audio_cpp_load_option"},
  };
  // Each body goes through both entries, and both have to give status 400 with the same text. If
  // they drifted apart, the check would let through a request that the start then refuses.
  for (const auto& c : cases) {
    auto started = h.svc->StartModel(base::Context(), c.body);
    ASSERT_FALSE(started) << c.body;
    EXPECT_EQ(base::ClientFaultStatus(started.error()), 400) << c.body;
    EXPECT_NE(started.error().message().find(c.names), std::string::npos) << c.body << ": " << started.error().message();
    auto checked = h.svc->CheckStartModel(base::Context(), c.body);
    ASSERT_FALSE(checked) << c.body;
    EXPECT_EQ(base::ClientFaultStatus(checked.error()), 400) << c.body;
    EXPECT_NE(checked.error().message().find(c.names), std::string::npos) << c.body << ": " << checked.error().message();
  }
  for (const auto& [kind, fake] : h.fakes) EXPECT_TRUE(fake->ModelStarts().empty()) << kind;
  // At the ends of their ranges the same options pass the check.
  for (const char* body : {R"({"model":"qwen","llamacpp":{"draft_max":1024,"spec_ngram_size_n":0}})",
                           R"({"model":"sense","asr":{"nano_threads":1024,"nano_device":-1,"sample_rate":384000}})"}) {
    auto checked = h.svc->CheckStartModel(base::Context(), body);
    EXPECT_TRUE(checked) << body << ": " << checked.error().message();
  }
}

TEST_F(ServiceStart, SpeechDefaultsAndBodyValues) {
  struct Case {
    std::string asr;
    std::int64_t sample_rate, nano_device, nano_threads;
    std::string language;
  };
  // The second row sends "unset" values, and they have to give the same record as sending nothing:
  // rate 0 becomes 16000, device -1 becomes 0, threads 0 becomes 4 and an empty language becomes
  // "zh". The third row shows that real values are kept.
  const Case cases[] = {
      {"", 16000, 0, 4, "zh"},
      {R"(,"asr":{"sample_rate":0,"nano_device":-1,"nano_threads":0,"language":""})", 16000, 0, 4, "zh"},
      {R"(,"asr":{"sample_rate":8000,"nano_device":2,"nano_threads":8,"language":"en"})", 8000, 2, 8, "en"},
  };
  for (const auto& c : cases) {
    // The fragment brings its own leading comma, so the empty one still leaves valid JSON with
    // only the model name.
    auto got = Options(R"({"model":"sense")" + c.asr + "}");
    ASSERT_TRUE(got) << got.error().message();
    const auto& o = Record<runtime::ASRModelOptions>(*got);
    EXPECT_EQ(got->InferenceEngine, "sherpa-onnx");
    EXPECT_EQ(o.SampleRate, c.sample_rate) << c.asr;
    EXPECT_EQ(o.NanoDevice, c.nano_device) << c.asr;
    EXPECT_EQ(o.NanoThreads, c.nano_threads) << c.asr;
    EXPECT_EQ(o.Language, c.language) << c.asr;
    // No row sets these four, so they have to hold their fixed defaults whatever else the body
    // says.
    EXPECT_EQ(o.ChunkSize, 1600);
    EXPECT_TRUE(o.EnablePunctuation);
    EXPECT_EQ(o.EndpointSilenceMS, 300);
    EXPECT_EQ(o.OverlapMS, 250);
  }
  // Each text field has its own rule: backend is trimmed to "cuda", speaker keeps its spaces, and
  // a blank vocoder_ep ends up empty. Speed 0 counts as unset and becomes 1.0.
  auto tts = Options(R"({"model":"kokoro","tts":{"speed":0,"backend":"  cuda ","speaker":" amy ","vocoder_ep":" "}})");
  ASSERT_TRUE(tts) << tts.error().message();
  const auto& t = Record<runtime::TTSModelOptions>(*tts);
  EXPECT_EQ(t.Speed, 1.0);
  EXPECT_EQ(t.Backend, "cuda");
  EXPECT_EQ(t.Speaker, " amy ");
  EXPECT_EQ(t.VocoderEP, "");
  EXPECT_EQ(t.SampleRate, 24000);
  EXPECT_EQ(t.Volume, 0.8);
  EXPECT_EQ(t.Format, "wav");
}

TEST_F(ServiceStart, AudioCppTakesParametersThenTheBodyMap) {
  // The body map is laid over the model's parameters key by key. Threads goes from 4 to 2 and mode
  // from "offline" to "streaming", while family "vox" and backend "cpu" stay because the body does
  // not name them.
  auto got = Options(R"({"model":"voxcpm","audio_cpp":{"type":"tts","threads":2,"audio_cpp_mode":"streaming"}})");
  ASSERT_TRUE(got) << got.error().message();
  const auto& o = Record<runtime::AudioCppModelOptions>(*got);
  EXPECT_EQ(got->InferenceEngine, "audio.cpp");
  EXPECT_EQ(o.Type, "tts");
  EXPECT_EQ(o.Family, "vox");
  EXPECT_EQ(o.Mode, "streaming");
  EXPECT_EQ(o.Threads, 2);
  EXPECT_EQ(o.Backend, "cpu");
  // No parameters are set for this model and the body has no map, so the type is the model's own
  // and the backend falls back to "auto".
  auto music = Options(R"({"model":"ace"})");
  ASSERT_TRUE(music) << music.error().message();
  EXPECT_EQ(Record<runtime::AudioCppModelOptions>(*music).Type, "audio-generation");
  EXPECT_EQ(Record<runtime::AudioCppModelOptions>(*music).Backend, "auto");
}

TEST_F(ServiceStart, RetrievalAndOCRRecords) {
  // The variant is trimmed before it is compared and stored, and so is the engine name in the OCR
  // case below.
  auto rerank = Options(R"({"model":"bge-rerank","llama_cpp_variant":" standard "})");
  ASSERT_TRUE(rerank) << rerank.error().message();
  const auto& r = Record<runtime::RerankModelOptions>(*rerank);
  EXPECT_EQ(r.MaxTokens, 512);
  EXPECT_EQ(r.TopN, 3);  // the parameters over the fixed 10
  EXPECT_EQ(r.BatchSize, 32);
  EXPECT_EQ(rerank->LlamaCppVariant, "standard");
  EXPECT_EQ(rerank->InferenceEngine, "llama.cpp");
  auto embed = Options(R"({"model":"bge"})");
  ASSERT_TRUE(embed) << embed.error().message();
  EXPECT_EQ(embed->Options->GetType(), "embedding");
  auto ocr = Options(R"({"model":"paddle","inference_engine":" paddleocr "})");
  ASSERT_TRUE(ocr) << ocr.error().message();
  EXPECT_EQ(ocr->InferenceEngine, "paddleocr");
  EXPECT_EQ(ocr->Options->GetType(), "ocr");
  // Called directly, because the service sends an asr model down the speech branch and would not
  // bring it here.
  runtime::ModelInfo other = Model("x", "asr");
  EXPECT_EQ(newRetrievalModelOptions(other).error().message(), "unsupported retrieval model type: asr");
}

TEST_F(ServiceStart, StartsThroughTheManagerAndReusesARunningModel) {
  auto first = h.svc->StartModel(base::Context(), R"({"model":"sense","asr":{"language":"en"}})");
  ASSERT_TRUE(first) << first.error().message();
  // This is a copy taken now, so it has to be fetched again after a later start.
  auto starts = h.fakes["sherpa-onnx"]->ModelStarts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].options["language"], "en");
  EXPECT_EQ(starts[0].options["sample_rate"], 16000);

  // A running model asked for what it runs with is the answer as it runs.
  std::vector<runtime::ModelStartProgress> seen;
  // AutoUpdateRuntime is what lets a running model be answered instead of refused. The callback
  // makes the reuse visible: a single report, already at "running" and 100.
  StartModelPolicy policy{.AutoUpdateRuntime = true,
                          .Progress = [&](const runtime::ModelStartProgress& p) { seen.push_back(p); }};
  auto again = h.svc->StartModelWithPolicy(base::Context(), R"({"model":"sense","asr":{"language":"en"}})", policy);
  ASSERT_TRUE(again) << again.error().message();
  // The same port and a start count that is still one show that the answer describes the first
  // instance and not a new launch.
  EXPECT_EQ(again->Port, first->Port);
  EXPECT_EQ(h.fakes["sherpa-onnx"]->ModelStarts().size(), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Stage, "running");
  EXPECT_EQ(seen[0].Runtime, "sherpa-onnx");
  EXPECT_EQ(seen[0].Progress, 100);

  // Without leave to update, a running model is refused whatever the body.
  auto refused = h.svc->StartModelWithPolicy(base::Context(), R"({"model":"sense","asr":{"language":"fr"}})",
                                             StartModelPolicy{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "model is already running: sense");
  EXPECT_TRUE(h.fakes["sherpa-onnx"]->ModelStops().empty());

  // Another option value starts it again with that value.
  auto french = h.svc->StartModel(base::Context(), R"({"model":"sense","asr":{"language":"fr"}})");
  ASSERT_TRUE(french) << french.error().message();
  EXPECT_EQ(h.fakes["sherpa-onnx"]->ModelStops(), std::vector<std::string>{"sense"});
  starts = h.fakes["sherpa-onnx"]->ModelStarts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].options["language"], "fr");

  ASSERT_TRUE(h.svc->StopModel(base::Context(), "sense"));
  EXPECT_EQ(h.fakes["sherpa-onnx"]->ModelStops(), (std::vector<std::string>{"sense", "sense"}));
  // Stopping goes by what is running, so a name the catalogue does not know gets the "not running"
  // message and not "not found".
  auto unknown = h.svc->StopModel(base::Context(), "nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "model [nope] is not running");
}

// The panel's start of a running chat model: a body that names option
// values the instance does not run with starts it again with them, and the
// launch settings keep them; one that names the values it runs with, or
// none, leaves it running as it is.
TEST_F(ServiceStart, StartingARunningModelWithNewOptionsRestartsItWithThem) {
  const base::Context ctx;
  ASSERT_TRUE(h.svc->StartModel(ctx, R"({"model":"qwen","llamacpp":{"context_size":2048,"threads":3}})"));
  struct Step {
    std::string body;
    bool restarts;
    int context_size;  // in force after the step
  };
  // Each step builds on the one before. 4096.0 differs from the running 2048 and restarts; 4096
  // then equals it, and a null top_p names nothing, so that step does not. The last step changes
  // only threads, from 3 to 2, and has to keep the context size of 4096 through its restart.
  const std::vector<Step> steps = {
      {R"({"model":"qwen","llamacpp":{"context_size":2048,"threads":3}})", false, 2048},
      {R"({"model":"qwen"})", false, 2048},
      {R"({"model":"qwen","llamacpp":{"context_size":4096.0}})", true, 4096},
      {R"({"model":"qwen","llamacpp":{"context_size":4096,"top_p":null}})", false, 4096},
      {R"({"model":"qwen","llamacpp":{"threads":2}})", true, 4096},
  };
  // Running totals over the whole test, with the launch before the loop already counted as one
  // start.
  std::size_t starts = 1, stops = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.body);
    auto got = h.svc->StartModel(ctx, step.body);
    ASSERT_TRUE(got) << got.error().message();
    // A restart is exactly one stop and one start, so both totals move together.
    if (step.restarts) ++starts, ++stops;
    const auto started = h.llama->ModelStarts();
    ASSERT_EQ(started.size(), starts);
    EXPECT_EQ(h.llama->ModelStops().size(), stops);
    // The options the runtime was launched with, the ones in the answer and the saved ones have to
    // agree after each step, whether or not it restarted anything.
    EXPECT_EQ(started.back().options["context_size"], step.context_size);
    EXPECT_EQ(got->Options["context_size"], step.context_size);
    auto saved = h.configs->GetConfig("qwen");
    // The first test is for a failed read, the second for a read that found no saved settings.
    ASSERT_TRUE(saved && *saved);
    EXPECT_EQ((*saved)->Options["context_size"], step.context_size);
  }
  EXPECT_EQ(h.llama->ModelStarts().back().options["threads"], 2);

  // Options the engine refuses leave the instance running.
  auto refused = h.svc->StartModel(ctx, R"({"model":"qwen","llamacpp":{"threads":100000}})");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::kInvalidRequestCode)) << refused.error().message();
  EXPECT_EQ(h.llama->ModelStops().size(), stops);
  EXPECT_EQ(h.mgr->GetRunningModelStatus("qwen"), runtime::kRunStatusRunning);
}

TEST_F(ServiceStart, ChatStartHistoryAfterARealLaunch) {
  const base::Context ctx;
  // Taken before the first question, so the count below shows whether that question read the saved
  // settings.
  const int reads = h.configs->Reads();
  auto embed = h.svc->CheckChatStartHistory(ctx, R"({"model":"bge"})");
  ASSERT_TRUE(embed) << embed.error().message();
  EXPECT_FALSE(embed->Matched || embed->FirstTimeWithParams);
  EXPECT_EQ(h.configs->Reads(), reads);  // not a chat model: the saved settings are not read

  auto first = h.svc->CheckChatStartHistory(ctx, R"({"model":"qwen"})");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->Matched);
  EXPECT_TRUE(first->FirstTimeWithParams);

  // The manager saves what it launched; the same request then repeats it.
  const std::string body = R"({"model":"qwen","llamacpp":{"context_size":2048,"threads":3}})";
  ASSERT_TRUE(h.svc->StartModel(ctx, body));
  // With the model stopped, the match below has to come from the saved settings and not from a
  // running instance.
  ASSERT_TRUE(h.svc->StopModel(ctx, "qwen"));
  auto same = h.svc->CheckChatStartHistory(ctx, body);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_TRUE(same->Matched);
  EXPECT_FALSE(same->FirstTimeWithParams);
  EXPECT_EQ(same->HistoryLlamacpp["context_size"], 2048);
  EXPECT_EQ(same->HistoryLlamacpp["threads"], 3);

  // The saved launch has a context size of 2048, so 4096 does not match it and counts as a first
  // time with these parameters.
  auto other = h.svc->CheckChatStartHistory(ctx, R"({"model":"qwen","llamacpp":{"context_size":4096}})");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(other->Matched);
  EXPECT_TRUE(other->FirstTimeWithParams);
  // The saved launch ran on llama.cpp, and a request that names another engine is still a first
  // time.
  auto elsewhere = h.svc->CheckChatStartHistory(ctx, R"({"model":"qwen","inference_engine":"openai-compatible"})");
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  EXPECT_TRUE(elsewhere->FirstTimeWithParams);

  base::OrderedJson j = *same;
  EXPECT_TRUE(j.contains("history_llamacpp"));
  base::OrderedJson k = *other;
  // The whole text is compared because the ordered JSON keeps its keys in the order they were
  // written. It also shows that the history key is left out, not sent as null, when nothing
  // matched.
  EXPECT_EQ(k.dump(), R"({"matched":false,"first_time_with_params":true})");
}

TEST_F(ServiceStart, EveryOperationHonoursAnEndedContext) {
  base::Context ctx;
  auto [child, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_FALSE(h.svc->StartModel(child, R"({"model":"sense"})"));
  EXPECT_FALSE(h.svc->StopModel(child, "sense"));
  // The same body gets an answer in the test above, so the failure here comes from the ended
  // context.
  EXPECT_FALSE(h.svc->CheckChatStartHistory(child, R"({"model":"qwen"})"));
  EXPECT_FALSE(h.svc->GetModelStartOptions(child, "qwen"));
  EXPECT_FALSE(h.svc->GetLatestSuccessfulChatLaunch(child, "qwen"));
  EXPECT_FALSE(h.svc->GetHardwareAdaptedChatOptions(child, "qwen", "llama.cpp", 0));
  EXPECT_TRUE(h.fakes["sherpa-onnx"]->ModelStarts().empty());
}

TEST_F(ServiceStart, MethodsBindForThePanel) {
  using S = ModelService;
  auto fs_owner = std::make_shared<shell::FrontendService>("ModelService");
  shell::FrontendService& fs = *fs_owner;
  // Most of what these six lines prove is that each signature can be bound at all. Only the start,
  // the history check and the start options are called through the registry below.
  shell::Bind(fs, "StartModel", h.svc, &S::StartModel);
  shell::Bind(fs, "StopModel", h.svc, &S::StopModel);
  shell::Bind(fs, "CheckChatStartHistory", h.svc, &S::CheckChatStartHistory);
  shell::Bind(fs, "GetModelStartOptions", h.svc, &S::GetModelStartOptions);
  shell::Bind(fs, "GetLatestSuccessfulChatLaunch", h.svc, &S::GetLatestSuccessfulChatLaunch);
  shell::Bind(fs, "GetHardwareAdaptedChatOptions", h.svc, &S::GetHardwareAdaptedChatOptions);

  shell::ServiceRegistry registry;
  ASSERT_TRUE(registry.Register(fs_owner));
  auto info = registry.Call(base::Context(), "ModelService", "StartModel",
                            Json::array({R"({"model":"kokoro","tts":{"speaker":"amy"}})"}));
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ((*info)["name"], "kokoro");
  // The port is picked at launch, so the test asks only that there is one.
  EXPECT_GT((*info)["port"].get<int>(), 0);
  // A single argument may also be passed bare, without the array around it that the start above
  // uses.
  auto history = registry.Call(base::Context(), "ModelService", "CheckChatStartHistory", R"({"model":"bge"})");
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_EQ(*history, (Json{{"matched", false}, {"first_time_with_params", false}}));
  auto options = registry.Call(base::Context(), "ModelService", "GetModelStartOptions", Json::array({"sense"}));
  ASSERT_TRUE(options) << options.error().message();
  // Nothing was started or saved for this model here, so the answer holds the same default
  // language that a start without options would use.
  EXPECT_EQ((*options)["asr"]["language"], "zh");
}

}  // namespace
}  // namespace brindell::service::model
