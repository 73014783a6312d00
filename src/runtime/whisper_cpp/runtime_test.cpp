// WhisperCppRuntime over the engine fake installed as the package's
// whisper-server (steered by its script beside it), which records what the
// runtime started it with and every request it got.
#include "runtime/whisper_cpp/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/json.h"
#include "manifest/platform.h"
#include "net/http/multipart.h"
#include "platform/process/process.h"
#include "platform/process/process_util.h"
#include "runtime/contract/health.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"
#include "testing/fake_engine.h"
#include "testing/http/recorder.h"

namespace brindell::runtime::whisper_cpp {
namespace {

using base::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Eventually;

// Gives null for a start that succeeded, so ASSERT_TRUE(StartErr(st)) checks both that the start
// failed and that its error is the coded one, before Code, Message or Detail are read.
const StartModelError* StartErr(const base::Status& st) { return st ? nullptr : AsStartModelError(st.error()); }

// One recorded form part.
struct Part {
  std::string name, filename, body;
  // Lets ElementsAre and EXPECT_EQ compare whole parts, so a wrong name, file name or body in any
  // position fails the test.
  bool operator==(const Part&) const = default;
};

// Turns one recorded request back into its form parts by running it through the program's own
// multipart reader. The parts keep their order in the upload, which the tests compare too.
std::vector<Part> FormParts(const Json& request) {
  net::Request r = testkit::NewRequest("POST", "/", request.value("body", ""));
  // A body recorded as base64 takes the place of the plain one. The request is built anew here, so
  // the content type has to be set after this step or it would be lost.
  if (request.contains("body_base64"))
    r = testkit::NewRequest("POST", "/", base::Base64Decode(request["body_base64"].get<std::string>()).value());
  // The multipart boundary stands in this header; without it the reader could not split the body.
  r.header.Set("Content-Type", request["headers"].value("content-type", ""));
  std::vector<Part> out;
  auto reader = net::MultipartReader::FromRequest(r);
  EXPECT_TRUE(reader);
  if (!reader) return out;
  for (;;) {
    auto p = (*reader)->NextPart();
    EXPECT_TRUE(p);
    // A read error and the end of the form both end the loop. The error has already failed the
    // test through the EXPECT above, and the parts read so far are still returned.
    if (!p || !*p) break;
    out.push_back({(*p)->name, (*p)->filename, net::ReadAll(**p).value()});
  }
  return out;
}

// GoogleTest finds this by argument lookup and prints a part as name/filename=body in a failure
// message instead of as raw bytes.
void PrintTo(const Part& p, std::ostream* os) { *os << p.name << "/" << p.filename << "=" << p.body; }

// Gives each test its own folder tree with an installed fake server, two model folders and a
// request record. A test may call Script to change the fake's behaviour, then Build to create the
// runtime, and then starts models through StartNamed.
class WhisperRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs running at the same time out of each
    // other's folders. Servers() depends on this too, since it looks for processes by the path of
    // the installed executable.
    dir_ = fs::temp_directory_path() / fmt::format("whisper_runtime_{}_{}", ::getpid(),
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // An earlier run that was killed may have left a folder of the same name, and an old record
    // file in it would add to the event counts.
    fs::remove_all(dir_);
    auto p = manifest::CurrentPlatform();
    // The last folders must agree with Build, which registers version 1.0.0 under the same
    // runtimes root; otherwise the runtime would not find this install.
    install_ = dir_ / "runtimes" / "whisper-cpp" / p.os / p.arch / "cpu" / "1.0.0";
    fs::create_directories(install_);
    exe_ = install_ / "whisper-server";
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe_);
    record_ = dir_ / "requests.jsonl";
    // "b.bin" is written before "a.bin", so the order of creation and the order by name differ. A
    // start that takes "a.bin" has therefore chosen by name.
    for (std::string m : {"base", "small"}) {
      fs::create_directories(dir_ / "models" / m);
      std::ofstream(dir_ / "models" / m / "b.bin") << "b";
      std::ofstream(dir_ / "models" / m / "a.bin") << "ggml " << m;
    }
    Script(Json::object());
  }
  void TearDown() override {
    // The runtime goes first because its destructor ends the servers it still holds, and they run
    // from and write into the folder removed below.
    rt_.reset();
    std::error_code ec;
    // With an error code the removal does not throw, so a leftover file cannot turn a passed test
    // into a failed one.
    fs::remove_all(dir_, ec);
  }

  // The fake's behaviour: the given keys over a server that, once its port
  // is open, says so in a phrase split across two writes and streams, and
  // answers every route.
  void Script(Json extra) {
    Json script = {{"record", record_.string()},
                   {"ready_console",
                    {{{"stream", "stdout"}, {"text", "whisper Server Lis"}, {"newline", false}},
                     {{"stream", "stderr"}, {"text", "tening at http://127.0.0.1"}, {"delay_ms", 50}}}},
                   {"routes",
                    {{{"method", "POST"}, {"path", "/load"}, {"replies", {{{"body", "Load was successful!"}, {"content_type", "application/text"}}}}},
                     {{"method", "POST"},
                      {"path", "/inference"},
                      {"replies", {{{"json", {{"text", "hello"}}}}}}},
                     {{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}}}}};
    // A given key replaces the whole default value and is not merged into it. A test that passes
    // "routes" must list every route it needs: one that lists only "/health" has no "/load" or
    // "/inference" any more.
    for (auto& [k, v] : extra.items()) script[k] = v;
    // The script lies beside the executable under its name plus ".fake-engine.json". Tests may
    // write it again between two starts to give the next server another behaviour.
    ASSERT_TRUE(base::WriteFileAtomic(exe_.string() + ".fake-engine.json", script.dump()));
  }

  // Creates the runtime over the folders made in SetUp. It returns void because the ASSERT macros
  // inside need that.
  void Build() {
    auto m = testutil::HostManifest("whisper-cpp", {testutil::Version("1.0.0", "https://example.invalid/w.zip", "ab")});
    auto args = testutil::Args((dir_ / "runtimes").string(), m, "whisper-cpp");
    // "idle" is known to the catalogue but gets no model folder and is never started, which gives
    // the listing a model to report as stopped.
    for (std::string name : {"base", "small", "idle"}) {
      args.model_manifests.push_back(testutil::HostModel(name, {}, "cpu", {"whisper-cpp"}));
    }
    // Besides telling the runtime where the models are, this makes the folder one whose files a
    // network client's audio may name. The "clip.mp3" case of the transcription test rests on
    // that.
    args.storage.ModelsDir = (dir_ / "models").string();
    args.deps.log_dir = (dir_ / "logs").string();
    auto created = CreateInitializedRuntime(std::move(args), WhisperCppRuntimeBuilder());
    ASSERT_TRUE(created) << created.error().message();
    // The builder hands out the general runtime type; SetTimings and ModelRecord, which the tests
    // need, exist only on the concrete one.
    rt_ = std::dynamic_pointer_cast<WhisperCppRuntime>(*created);
    ASSERT_TRUE(rt_);
    WhisperCppTimings t;
    // A start that never gets ready fails after 10 seconds instead of the default 120, and the
    // shorter probe notices an open port sooner. The other limits keep their defaults.
    t.ready_limit = 10s;
    t.port_probe = 100ms;
    rt_->SetTimings(t);
  }

  ModelInfo Model(const std::string& name) {
    ModelInfo m;
    m.Name = name;
    m.Type = "asr";
    // The start looks for the ".bin" file in this folder, so the name must be one of the folders
    // SetUp made for the start to succeed.
    m.InstallPath = (dir_ / "models" / name).string();
    m.InferenceEngines = {"whisper-cpp"};
    return m;
  }
  // Starts with a context that has no deadline and is never cancelled; a test of cancellation
  // calls StartModel itself.
  base::Status StartNamed(const std::string& name, int port, Json options = Json::object()) {
    return rt_->StartModel(base::Context(), Model(name), port, options);
  }

  // The recorded events, optionally only those of one kind or request path.
  std::vector<Json> Events(const std::string& path = "") {
    std::vector<Json> out;
    auto text = base::ReadFile(record_);
    // Until a server has written the record there is no file, which counts as no events. Checks
    // such as Events("start").empty() after a refused start rely on this.
    if (!text) return out;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json e = Json::parse(line);
      // An empty argument takes every event. "start" is compared with the event's kind, while a
      // route such as "/load" is compared with the request's path.
      if (path.empty() || e.value("path", "") == path || (path == "start" && e.value("event", "") == "start")) {
        out.push_back(e);
      }
    }
    return out;
  }

  // The live (not zombie) processes running the installed server.
  std::vector<pid_t> Servers() {
    return testkit::ProcessesRunning(exe_);
  }

  fs::path dir_, install_, exe_, record_;
  std::shared_ptr<WhisperCppRuntime> rt_;
};

TEST_F(WhisperRuntimeTest, FirstModelLaunchesTheServerAndLaterModelsLoadIntoIt) {
  Build();
  int port = testkit::FreeLoopbackPort();
  // Both options reach the server changed: "zh-CN" is cut to "zh", and 2.9 threads become 2, as
  // the argument list below expects.
  ASSERT_TRUE(StartNamed("base", port, {{"language", "zh-CN"}, {"threads", 2.9}}));
  auto starts = Events("start");
  ASSERT_EQ(starts.size(), 1u);
  // The first ".bin" by name, the cut language; run from the install folder.
  std::string base_file = (dir_ / "models" / "base" / "a.bin").string();
  EXPECT_EQ(starts[0]["args"],
            Json({"-m", base_file, "--host", "127.0.0.1", "--port", std::to_string(port), "-l", "zh", "-t", "2"}));
  EXPECT_EQ(starts[0]["cwd"], install_.string());
  EXPECT_EQ(rt_->Status(), "running");

  // The port given here goes unused, since the running server takes the model in. The listing
  // further down therefore shows both models on the first port.
  ASSERT_TRUE(StartNamed("small", testkit::FreeLoopbackPort()));
  EXPECT_EQ(Events("start").size(), 1u);
  auto loads = Events("/load");
  ASSERT_EQ(loads.size(), 1u);
  // The load request carries the path of the model file as a plain field, not the file's content,
  // so the part has no file name.
  EXPECT_THAT(FormParts(loads[0]), ElementsAre(Part{"model", "", (dir_ / "models" / "small" / "a.bin").string()}));
  // A model already started is left as it is.
  ASSERT_TRUE(StartNamed("small", testkit::FreeLoopbackPort()));
  EXPECT_EQ(Events("/load").size(), 1u);

  auto listed = rt_->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(listed) << listed.error().message();
  std::map<std::string, std::pair<std::string, int>> seen;
  for (const auto& m : *listed) seen[m.Name] = {m.RuntimeInfo.RunStatus, m.RuntimeInfo.Port};
  EXPECT_EQ(seen["base"], std::make_pair(std::string("running"), port));
  EXPECT_EQ(seen["small"], std::make_pair(std::string("running"), port));
  EXPECT_EQ(seen["idle"].first, "stopped");
}

TEST_F(WhisperRuntimeTest, ServerThatOnlyOpensItsPortIsReady) {
  // The fake prints no phrase and delays its port by 300 ms, so the start has only the port to go
  // by and has to probe more than once at 100 ms intervals.
  Script({{"ready_console", Json::array()}, {"load_delay_ms", 300}});
  Build();
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartNamed("base", testkit::FreeLoopbackPort()));
  // Five seconds is half the ready limit set in Build, so a start that merely waited for its limit
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST_F(WhisperRuntimeTest, StartFailuresLeaveNothingBehind) {
  Build();
  // No model file: refused before anything runs.
  fs::remove(dir_ / "models" / "base" / "a.bin");
  // Both files must go: with only "a.bin" removed, the start would find "b.bin" and go ahead.
  fs::remove(dir_ / "models" / "base" / "b.bin");
  auto st = StartNamed("base", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "MODEL_FILE_MISSING");
  EXPECT_TRUE(Events("start").empty());

  // More threads than the program may use: refused before the server runs.
  st = StartNamed("small", testkit::FreeLoopbackPort(), Json{{"threads", 100000}});
  ASSERT_TRUE(StartErr(st)) << (st ? "ok" : st.error().message());
  EXPECT_EQ(StartErr(st)->Code, "INVALID_OPTIONS");
  EXPECT_THAT(StartErr(st)->Message, HasSubstr("threads must be between 0 and "));
  EXPECT_TRUE(Events("start").empty());
  // A device index the server would read past its int.
  st = StartNamed("small", testkit::FreeLoopbackPort(), Json{{"device", 5000000000}});
  ASSERT_TRUE(StartErr(st)) << (st ? "ok" : st.error().message());
  // The message repeats the asked number in full, which shows that 5000000000 was not cut down to
  // a 32-bit value before the check.
  EXPECT_EQ(StartErr(st)->Message, "device must be between -1 and 255, got 5000000000");
  EXPECT_EQ(StartErr(st)->Detail, (Json{{"field", "device"}}));
  EXPECT_TRUE(Events("start").empty());

  // An exit before readiness carries the end of the log.
  Script({{"console", {{{"text", std::string(9000, 'x') + " fatal: bad model"}}}},
          {"exit", {{"after_ms", 100}, {"code", 3}}},
          {"load_delay_ms", 60000}});
  // The fake exits with code 3 after 100 ms while its port would open only after 60 seconds, so
  // the exit is what ends this start.
  st = StartNamed("small", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st)) << (st ? "ok" : st.error().message());
  EXPECT_EQ(StartErr(st)->Code, "PROCESS_EXITED");
  std::string tail = StartErr(st)->Detail.value("recent_log_tail", "");
  // The console text is 9000 "x" and 17 more characters, 9017 in all, which is over the 8000
  // allowed. The front has to be cut off, since the reason for the exit stands at the end.
  EXPECT_LE(tail.size(), 8000u);
  EXPECT_THAT(tail, HasSubstr("fatal: bad model"));

  // Neither phrase nor port: the start times out and ends the server.
  Script({{"console", Json::array()}, {"load_delay_ms", 60000}});
  WhisperCppTimings t;
  // Half a second is enough here, because the fake would open its port only after 60 seconds.
  t.ready_limit = 500ms;
  t.port_probe = 100ms;
  rt_->SetTimings(t);
  st = StartNamed("small", testkit::FreeLoopbackPort());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "STARTUP_TIMEOUT");

  // A cancelled start ends the server too.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), 300ms);
  // The context ends after 300 ms, before the ready limit of 500 ms still in force. So the code is
  // CONTEXT_CANCELED and not STARTUP_TIMEOUT, even though it is a deadline that ends the context.
  st = rt_->StartModel(ctx, Model("small"), testkit::FreeLoopbackPort(), Json::object());
  ASSERT_TRUE(StartErr(st));
  EXPECT_EQ(StartErr(st)->Code, "CONTEXT_CANCELED");

  // Covers all the failed starts above at once: a server left over from any of them would still be
  // found by its executable. The wait allows for processes that are still ending.
  EXPECT_TRUE(Eventually([&] { return Servers().empty(); }));
  EXPECT_FALSE(rt_->ModelRecord("small"));
  EXPECT_EQ(rt_->Status(), "stopped");
}

TEST_F(WhisperRuntimeTest, TwoStartsOfOneModelLaunchOnce) {
  // The delay of 300 ms keeps the first start under way long enough for the second to meet it.
  Script({{"load_delay_ms", 300}, {"ready_console", Json::array()}});
  Build();
  int port = testkit::FreeLoopbackPort();
  // Either thread may be the one that launches. Both ask for the same port, and the test requires
  // only that both succeed and that one server was started.
  auto first = std::async(std::launch::async, [&] { return StartNamed("base", port); });
  auto second = std::async(std::launch::async, [&] { return StartNamed("base", port); });
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(Events("start").size(), 1u);
  EXPECT_EQ(Servers().size(), 1u);
}

TEST_F(WhisperRuntimeTest, TranscribeSendsTheFormAndReportsTheLanguage) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("base", port));
  // The setting stands in when a request names no language, as in the case with an empty one,
  // which sends "en". It does not stand in for "auto", which sends no language field at all.
  rt_->GetConfig()->Set("language", "en");
  fs::create_directories(dir_ / "outside");
  std::string outside = (dir_ / "outside" / "clip.wav").string();
  std::ofstream(outside) << "RIFFfile";
  std::string own = (dir_ / "models" / "clip.mp3").string();
  std::ofstream(own) << "ID3own";
  const std::string octet = "data:application/octet-stream;base64,UklGRg==";

  struct Case {
    std::string audio, filename, language;
    MediaCaller caller;
    std::vector<Part> parts;  // after the file part and the two format fields
    std::string file_name, file_body, reported;
  } cases[] = {
      {"data:audio/wav;base64,UklGRg==",
       "",
       "zh-CN",
       MediaCaller::kNetworkClient,
       {{"language", "", "zh"}},
       "audio.wav",
       "RIFF",
       "zh-cn"},
      {"data:audio/wav;base64,UklGRg==", "take.wav", "auto", MediaCaller::kNetworkClient, {}, "take.wav", "RIFF", ""},
      // A data URL of any type carries the audio itself.
      {octet, "", "", MediaCaller::kNetworkClient, {{"language", "", "en"}}, "audio.wav", "RIFF", ""},
      // Folders and files outside the program's own folders are sent as text.
      {(dir_ / "models").string(),
       "",
       "ja",
       MediaCaller::kNetworkClient,
       {{"language", "", "ja"}},
       "audio.wav",
       (dir_ / "models").string(),
       "ja"},
      {outside, "", "ja", MediaCaller::kNetworkClient, {{"language", "", "ja"}}, "audio.wav", outside, "ja"},
      {outside, "", "ja", MediaCaller::kInProcess, {{"language", "", "ja"}}, "clip.wav", "RIFFfile", "ja"},
      {own, "", "ja", MediaCaller::kNetworkClient, {{"language", "", "ja"}}, "clip.mp3", "ID3own", "ja"},
  };
  // Each case sends one transcription and compares the whole form. The reported language is the
  // asked one in lower case, "zh-CN" giving "zh-cn", although the server is sent "zh"; with "auto"
  // or no language asked it is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.audio + " " + c.language);
    ASRParams p;
    p.Audio = c.audio;
    p.AudioFilename = c.filename;
    p.Language = c.language;
    p.Caller = c.caller;
    // The record grows over all the cases, so each one checks that exactly one upload was added
    // and looks at the last.
    auto before = Events("/inference").size();
    auto r = rt_->Transcribe(base::Context(), port, p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Text, "hello");
    EXPECT_EQ(r->Language, c.reported);
    auto sent = Events("/inference");
    ASSERT_EQ(sent.size(), before + 1);
    // The format is sent under two spellings of the field name, and the language, if there is one,
    // comes after both. The comparison is by order, so moving a field fails the test.
    std::vector<Part> want = {
        {"file", c.file_name, c.file_body}, {"response-format", "", "json"}, {"response_format", "", "json"}};
    want.insert(want.end(), c.parts.begin(), c.parts.end());
    EXPECT_EQ(FormParts(sent.back()), want);
  }

  // Empty audio is refused with an error of its own instead of being uploaded as an empty file.
  ASRParams none;
  EXPECT_EQ(rt_->Transcribe(base::Context(), port, none).error().message(), "audio input is required");
}

TEST_F(WhisperRuntimeTest, TranscribeLoadsTheRequestedModelAndRefusesToSwitchABusyServer) {
  // The answer takes 800 ms, which leaves time to ask for another model while a transcription is
  // running. These routes replace the default ones, so "/load" has to be listed again.
  Script({{"routes",
           {{{"method", "POST"}, {"path", "/load"}, {"replies", {{{"body", "Load was successful!"}, {"content_type", "application/text"}}}}},
            {{"method", "POST"},
             {"path", "/inference"},
             {"replies", {{{"json", {{"text", "hello"}}}, {"delay_ms", 800}}}}}}}});
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("base", port));
  ASSERT_TRUE(StartNamed("small", testkit::FreeLoopbackPort()));  // the server now holds "small"
  ASSERT_EQ(Events("/load").size(), 1u);

  ASRParams p;
  p.Audio = "data:audio/wav;base64,UklGRg==";
  p.Model = "base";
  // The server holds "small" at this point, so the runtime must load "base" back before it uploads
  // the audio; the second "/load" is that step.
  ASSERT_TRUE(rt_->Transcribe(base::Context(), port, p));
  auto loads = Events("/load");
  ASSERT_EQ(loads.size(), 2u);
  EXPECT_THAT(FormParts(loads[1]), ElementsAre(Part{"model", "", (dir_ / "models" / "base" / "a.bin").string()}));
  // The server still holds it: no further load.
  ASSERT_TRUE(rt_->Transcribe(base::Context(), port, p));
  EXPECT_EQ(Events("/load").size(), 2u);

  auto running = std::async(std::launch::async, [&] { return rt_->Transcribe(base::Context(), port, p); });
  // Two uploads came before, so the third in the record is the one running in the other thread.
  // Asking for "small" any earlier could find the server idle and switch it.
  ASSERT_TRUE(Eventually([&] { return Events("/inference").size() == 3u; }));
  ASRParams other = p;
  other.Model = "small";
  auto refused = rt_->Transcribe(base::Context(), port, other);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("busy"));
  // The refused request must not disturb the running one, and the count below shows that no load
  // was sent to the server.
  EXPECT_TRUE(running.get());
  EXPECT_EQ(Events("/load").size(), 2u);
}

TEST_F(WhisperRuntimeTest, StopEndsAServerOnlyWhenNoModelUsesIt) {
  Build();
  int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("base", port));
  ASSERT_TRUE(StartNamed("small", testkit::FreeLoopbackPort()));
  ASSERT_EQ(Servers().size(), 1u);

  // The owner goes; the loaded model keeps the server and can still be used.
  ASSERT_TRUE(rt_->StopModel(base::Context(), "base"));
  EXPECT_EQ(Servers().size(), 1u);
  EXPECT_FALSE(rt_->ModelRecord("base"));
  // "small" was started with another port but recorded under the server's, and it keeps that port
  // when it takes the server over.
  EXPECT_EQ(rt_->ModelRecord("small")->Port, port);
  EXPECT_EQ(rt_->Status(), "running");
  ASRParams p;
  p.Audio = "data:audio/wav;base64,UklGRg==";
  p.Model = "small";
  EXPECT_TRUE(rt_->Transcribe(base::Context(), port, p));
  EXPECT_TRUE(rt_->CheckHealth());

  // No recorded model is left on the port after this, so the server is ended now.
  ASSERT_TRUE(rt_->StopModel(base::Context(), "small"));
  EXPECT_TRUE(Eventually([&] { return Servers().empty(); }));
  EXPECT_EQ(rt_->Status(), "stopped");
  // Stopping a model that was never started is no error.
  EXPECT_TRUE(rt_->StopModel(base::Context(), "unknown"));
}

TEST_F(WhisperRuntimeTest, StopSweepsStraysButSparesOtherOwners) {
  // The failing health route is what leads to two servers: after a failed check the status is
  // "error", and a server in that state is not joined by the next start.
  Script({{"routes", {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"status", 500}}}}}}}});
  Build();
  int first = testkit::FreeLoopbackPort();
  ASSERT_TRUE(StartNamed("base", first));
  ASSERT_FALSE(rt_->CheckHealth());  // "error": the next start launches a server of its own
  EXPECT_EQ(rt_->Status(), "error");
  ASSERT_TRUE(StartNamed("small", testkit::FreeLoopbackPort()));
  ASSERT_EQ(Servers().size(), 2u);

  // This process runs the same executable but was not started by the runtime, so no model's record
  // knows it.
  platform::StartOptions o;
  o.executable = exe_;
  o.args = {"--port", std::to_string(testkit::FreeLoopbackPort())};
  auto stray = platform::StartProcess(std::move(o));
  ASSERT_TRUE(stray);
  ASSERT_TRUE(Eventually([&] { return Servers().size() == 3u; }));

  ASSERT_TRUE(rt_->StopModel(base::Context(), "small"));
  // Of three servers one must remain: the server of "small" ends with its last model, the stray is
  // swept, and that of "base" still has an owner.
  EXPECT_TRUE(Eventually([&] { return Servers().size() == 1u; }));
  // The sweep signals and goes on: the stray may still be on its way out.
  EXPECT_TRUE(Eventually([&] { return RuntimeProcessExited(*stray); }));
  EXPECT_TRUE(rt_->ModelRecord("base"));
  EXPECT_NE(rt_->Status(), "stopped");
}

TEST_F(WhisperRuntimeTest, RestartReplacesTheModelsServer) {
  Script({{"routes", {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"status", 503}}}}}}}});
  Build();
  ASSERT_TRUE(StartNamed("base", testkit::FreeLoopbackPort()));
  auto health = rt_->CheckHealth();
  ASSERT_FALSE(health);
  EXPECT_THAT(health.error().message(), HasSubstr("base: health check returned status 503"));
  EXPECT_EQ(rt_->ModelRecord("base")->RunStatus, "error");
  auto before = Servers();
  ASSERT_EQ(before.size(), 1u);

  // The new start asks for another port while "base" is recorded with an error. One server with a
  // new process id shows that the old one was ended and not merely joined by a second.
  ASSERT_TRUE(StartNamed("base", testkit::FreeLoopbackPort()));
  auto after = Servers();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], before[0]);
}

TEST_F(WhisperRuntimeTest, HealthNamesAnEndedServer) {
  Build();
  EXPECT_TRUE(rt_->CheckHealth());
  EXPECT_EQ(rt_->Status(), "stopped");  // no process: the status stays
  ASSERT_TRUE(StartNamed("base", testkit::FreeLoopbackPort()));
  EXPECT_TRUE(rt_->CheckHealth());
  // Ends the server without telling the runtime, as a crash would.
  for (pid_t pid : Servers()) platform::KillProcessTree(pid);
  // The end is collected in the background: until then the probe fails instead.
  std::string failure;
  // A probe can fail with another message before the exit has been noticed, so the check repeats
  // until this exact text appears. The last message is kept outside to be shown if it never does.
  EXPECT_TRUE(Eventually([&] {
    auto st = rt_->CheckHealth();
    failure = st ? "" : st.error().message();
    return failure == "base: whisper-server process exited";
  })) << failure;
  EXPECT_EQ(rt_->Status(), "error");
  EXPECT_EQ(rt_->ModelRecord("base")->HealthError, "whisper-server process exited");
}

TEST_F(WhisperRuntimeTest, NoSpeechOutAndAFixedLanguageList) {
  Build();
  EXPECT_EQ(rt_->Synthesize(base::Context(), 1, TTSParams{}).error().message(), "whisper-cpp does not support TTS");
  // No server is running and the port is 0, so the language list has to come without asking one.
  auto info = rt_->GetAudioInfo(base::Context(), 0);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->ASRLanguages.size(), 100u);
  EXPECT_EQ(info->ASRLanguages.front(), "af");
  EXPECT_EQ(info->ASRLanguages.back(), "zh-tw");
  EXPECT_TRUE(info->TTSLanguages.empty());
}


// ---- Live transcription ----

// ms of a square wave at rate whose level is -20 dBFS (speech) or silence,
// as mono 16-bit samples.
std::string LiveSignal(bool loud, int ms, int rate = 16000) {
  // 3277 is about a tenth of the 16-bit full scale of 32768, which is the -20 dBFS named above.
  const std::int16_t amp = loud ? 3277 : 0;
  std::string out;
  // At 16000 this gives 16 samples or 32 bytes for each millisecond, which is where the factor 32
  // in the tests' byte offsets comes from.
  for (int i = 0; i < rate / 1000 * ms; ++i) {
    // The cast to unsigned keeps the bit pattern while letting the bytes be split by shifting:
    // -3277 becomes 0xF333 and is written as 0x33, then 0xF3.
    const auto u = static_cast<std::uint16_t>(i % 2 == 0 ? amp : static_cast<std::int16_t>(-amp));
    out.push_back(static_cast<char>(u & 0xff));
    out.push_back(static_cast<char>(u >> 8));
  }
  return out;
}

// The PCM of a live request in pieces of 100 ms; before the piece at pause
// (when given) it waits until resume() holds.
class LivePCM : public ByteReader {
 public:
  LivePCM(std::string pcm, std::size_t piece, std::size_t pause = 0, std::function<bool()> resume = {})
      : pcm_(std::move(pcm)), piece_(piece), pause_(pause), resume_(std::move(resume)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (pause_ > 0 && at_ >= pause_ && resume_) {
      // A condition that does not come true within 20 seconds turns into a read error, so a stuck
      // stream fails its test instead of hanging.
      if (!Eventually(resume_, 20s)) return base::Err("the stream did not go on");
      // Cleared so that the wait happens once; every later read would otherwise check the
      // condition again.
      resume_ = {};
    }
    // A read gives at most one piece, however large the buffer is. Once all bytes are out the
    // result is 0, which tells the reader that the PCM has ended.
    const std::size_t k = std::min({n, piece_, pcm_.size() - at_});
    std::memcpy(buf, pcm_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string pcm_;
  std::size_t piece_, pause_, at_ = 0;
  std::function<bool()> resume_;
};

// Collects the written stream as text. The lock is needed because a test may look at the events
// from LivePCM's resume condition while the stream is still being written.
class LiveEvents : public ByteWriter {
 public:
  base::Status Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_.append(data);
    return base::Ok();
  }
  // The JSON of each "data:" event so far.
  std::vector<Json> Events() {
    std::lock_guard lock(mu_);
    std::vector<Json> out;
    std::istringstream in(text_);
    for (std::string line; std::getline(in, line);) {
      // Other lines of the stream are passed over; 6 is the length of "data: ". Each event's JSON
      // is expected on a single line.
      if (line.rfind("data: ", 0) == 0) out.push_back(Json::parse(line.substr(6)));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

// Segment, type, text and offsets of each event.
std::vector<std::string> Brief(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const Json& e : events) {
    // A result event gives, for example, "utt-0 final 300-1700 first point"; an error event has no
    // text and shows its message there. A missing offset appears as -1, so it cannot pass for a
    // real one.
    out.push_back(fmt::format("{} {} {}-{} {}", e.value("segment_id", ""), e.value("type", ""), e.value("start_ms", -1),
                              e.value("end_ms", -1), e.contains("text") ? e.value("text", "") : e.value("message", "")));
  }
  return out;
}

// Adds to the base fixture a server that is already running "base" and the parameters of a live
// request. Answers, when used, must come before Start so that the server is launched with that
// script.
class WhisperLiveTest : public WhisperRuntimeTest {
 protected:
  // The engine's answers to the utterances in turn, the last repeating.
  void Answers(Json replies) {
    Script({{"routes",
             {{{"method", "POST"}, {"path", "/inference"}, {"replies", std::move(replies)}},
              {{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}}}}});
  }
  // Partial passes are off by default, since how many there are depends on timing; without them a
  // test can compare the full list of events.
  void Start(std::chrono::milliseconds partial_every = 0ms) {
    Build();
    WhisperCppTimings t;
    t.ready_limit = 10s;
    t.port_probe = 100ms;
    t.live_partial_every = partial_every;
    // A generous budget keeps a slow test machine from suppressing the partial passes a test waits
    // for.
    t.live_partial_budget = 60s;
    rt_->SetTimings(t);
    port_ = testkit::FreeLoopbackPort();
    ASSERT_TRUE(StartNamed("base", port_));
  }
  ASRParams Params(int rate = 16000, int channels = 1, std::string format = "s16le") {
    ASRParams p;
    p.Model = "base";
    p.Language = "auto";
    p.SampleRate = rate;
    p.Channels = channels;
    p.SampleFormat = std::move(format);
    return p;
  }
  int port_ = 0;
};

TEST_F(WhisperLiveTest, EachUtteranceGetsOneFinalOrAnErrorAndTheStreamGoesOn) {
  Answers({{{"json", {{"text", " first point\n"}}}},
           {{"status", 400}, {"body", "Invalid request"}, {"content_type", "text/plain"}},
           {{"json", {{"text", " third point\n"}}}}});
  Start();
  // Three utterances; the stream ends inside the third.
  const std::string pcm = LiveSignal(false, 500) + LiveSignal(true, 1000) + LiveSignal(false, 1000) +
                          LiveSignal(true, 600) + LiveSignal(false, 1000) + LiveSignal(true, 400);
  // 3200 bytes are 100 ms of 16 kHz mono audio with 16-bit samples.
  LivePCM in(pcm, 3200);
  LiveEvents out;
  auto r = rt_->StreamTranscribe(base::Context(), port_, Params(), in, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "text/event-stream");
  // Each utterance takes in 200 ms on either side of its speech: speech from 500 to 1500 gives
  // 300-1700, and from 2500 to 3100 gives 2300-3300. The third starts at 4100, so at 3900 with the
  // lead, and stops at 4500 because the PCM ends there. The error on the second does not stop the
  // third.
  EXPECT_EQ(Brief(out.Events()), (std::vector<std::string>{
                                     "utt-0 final 300-1700 first point",
                                     "utt-1 error 2300-3300 transcribe failed (status 400): Invalid request",
                                     "utt-2 final 3900-4500 third point",
                                 }));
  for (const Json& e : out.Events()) {
    if (e["type"] == "final") {
      EXPECT_EQ(e["mode"], "offline");
    }
  }
  // Each utterance went up alone as a 16 kHz WAV of its own audio; no
  // language is sent for "auto", the server keeps its own.
  auto sent = Events("/inference");
  ASSERT_EQ(sent.size(), 3u);
  auto parts = FormParts(sent[0]);
  // The three parts are the file and the two spellings of the format field; a language would have
  // been a fourth.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "file");
  EXPECT_EQ(parts[0].filename, "utt-0.wav");
  EXPECT_EQ(parts[0].body.substr(0, 4), "RIFF");
  // The samples begin after the 44 bytes of the WAV header. The utterance runs from 300 to 1700
  // ms, so it is the 1400 * 32 = 44800 bytes at offset 9600 of what was sent in.
  EXPECT_EQ(parts[0].body.substr(44), pcm.substr(300 * 32, 1400 * 32));
  EXPECT_EQ(parts[2].body, "json");
}

TEST_F(WhisperLiveTest, OtherLayoutsAreSentAsMono16kHz) {
  Start();
  // 48 kHz stereo floats: one second of speech between quiet.
  const std::string mono = LiveSignal(false, 500, 48000) + LiveSignal(true, 1000, 48000) + LiveSignal(false, 1000, 48000);
  std::string f32;
  for (std::size_t i = 0; i + 1 < mono.size(); i += 2) {
    // The bytes go through an unsigned type first, because a negative char would fill the upper
    // bits with its sign and spoil the joined sample.
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint8_t>(mono[i]) |
                                                                       (static_cast<std::uint8_t>(mono[i + 1]) << 8)));
    const float v = static_cast<float>(s) / 32767.0f;
    // Both channels get the same value, so mixing them down to mono keeps the level of the speech.
    for (int c = 0; c < 2; ++c) f32.append(reinterpret_cast<const char*>(&v), 4);
  }
  // A frame here is two 4-byte floats, and 4001 is 500 frames and one byte. The pieces therefore
  // end inside a sample, and the rest has to be carried over to the next read.
  LivePCM in(f32, 4001);
  LiveEvents out;
  auto r = rt_->StreamTranscribe(base::Context(), port_, Params(48000, 2, "f32le"), in, out);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(Brief(out.Events()), (std::vector<std::string>{"utt-0 final 300-1700 hello"}));
  auto sent = Events("/inference");
  ASSERT_EQ(sent.size(), 1u);
  const std::string wav = FormParts(sent[0])[0].body;
  ASSERT_GE(wav.size(), 44u);
  // The sample rate stands at offset 24 of the header, low byte first. Two of its four bytes are
  // enough for 16000, which is 128 + 62 * 256.
  EXPECT_EQ(static_cast<std::uint8_t>(wav[24]) | (static_cast<std::uint8_t>(wav[25]) << 8), 16000);
  EXPECT_EQ(wav.size() - 44, 1400u * 32) << "1.4 s at 16 kHz";

  ASRParams bad = Params();
  bad.SampleFormat = "u8";
  LivePCM none("", 1);
  EXPECT_EQ(rt_->StreamTranscribe(base::Context(), port_, bad, none, out).error().message(),
            "unsupported sample format u8");
  // The extreme rate and channel count are refused with an error before any audio is read from the
  // empty PCM.
  EXPECT_EQ(rt_->StreamTranscribe(base::Context(), port_, Params(1'000'000'000), none, out).error().message(),
            "unsupported sample rate 1000000000");
  EXPECT_EQ(rt_->StreamTranscribe(base::Context(), port_, Params(16000, 1 << 20), none, out).error().message(),
            "unsupported channel count 1048576");
}

TEST_F(WhisperLiveTest, APartialPassShowsTheOpenUtteranceBeforeItsFinal) {
  Start(1000ms);
  LiveEvents out;
  // Quiet, then speech that goes on; the audio waits after 1.5 s of speech
  // until the partial pass has been answered.
  const std::string pcm = LiveSignal(false, 500) + LiveSignal(true, 2500) + LiveSignal(false, 1000);
  // The pause is at byte 64000, which is 2.0 s into the signal: 0.5 s of quiet and 1.5 s of
  // speech. With a partial pass due after each second of audio, one can be made while the
  // utterance is still open.
  LivePCM in(pcm, 3200, 2000 * 32, [&] { return !out.Events().empty(); });
  auto r = rt_->StreamTranscribe(base::Context(), port_, Params(), in, out);
  ASSERT_TRUE(r) << r.error().message();
  auto events = out.Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["type"], "partial");
  EXPECT_EQ(events.front()["mode"], "online");
  EXPECT_EQ(events.front()["segment_id"], "utt-0");
  EXPECT_EQ(events.front()["text"], "hello");
  // The final covers the whole utterance, from 200 ms before the speech starts at 500 to 200 ms
  // after it ends at 3000.
  EXPECT_EQ(Brief({events.back()}), (std::vector<std::string>{"utt-0 final 300-3200 hello"}));
  // How many partial events arrive depends on timing, so the test requires only that everything
  // before the last event is one.
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["type"], "partial");
}

TEST_F(WhisperLiveTest, AnEndedContextEndsTheStreamWithItsError) {
  // The answer comes 3 seconds after the request, leaving the context time to end first.
  Answers({{{"json", {{"text", "late"}}}, {"delay_ms", 3000}}});
  Start();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  LiveEvents out;
  // The first utterance is with the engine when the context ends.
  const std::string pcm = LiveSignal(false, 500) + LiveSignal(true, 500) + LiveSignal(false, 1000);
  // Pausing at the full size lets all the audio through and holds back only the read that would
  // report its end. The context is cancelled there, after the closing quiet has completed the
  // utterance.
  LivePCM in(pcm, 3200, pcm.size(), [&] {
    cancel();
    return true;
  });
  auto r = rt_->StreamTranscribe(ctx, port_, Params(), in, out);
  ASSERT_FALSE(r);
  // The utterance left unanswered gets neither a final nor an error event; the caller learns of
  // the end through the returned error alone.
  EXPECT_TRUE(out.Events().empty());
}

}  // namespace
}  // namespace brindell::runtime::whisper_cpp
