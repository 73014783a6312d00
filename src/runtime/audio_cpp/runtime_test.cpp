// AudioCppRuntime's launch and supervision over the engine fake installed as
// the package's audiocpp_server.
#include "runtime/audio_cpp/runtime.h"

#include "base/file.h"
#include "platform/process/process.h"
#include "runtime/audio_cpp/test_util.h"
#include "runtime/contract/health.h"
#include "testing/common/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <future>
#include <thread>

namespace brindell::runtime::audio_cpp {
namespace {

using namespace testutil;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::Eventually;

// StartErr hands back a reference, either to the error inside st or to one static empty error, so
// d stays valid here. A successful start, a missing key and a value that is not a string all give
// "". The contains check has to come before d[key], because indexing a const Json with an absent
// key is undefined.
std::string DetailText(const base::Status& st, const char* key) {
  const Json& d = StartErr(st).Detail;
  return d.is_object() && d.contains(key) && d[key].is_string() ? d[key].get<std::string>() : "";
}

class AudioCppRuntimeTest : public AudioCppFixture {};

TEST_F(AudioCppRuntimeTest, StartsOnTheGivenPortOnceReadyAndStopKillsTheServer) {
  // The port opens late and /health keeps answering 503: an open port is ready enough.
  Json script = WithRoute(AudioCppScript(), "GET", "/health", {{{"status", 503}, {"body", "loading"}}});
  // With the fixture's 50 ms between probes, 300 ms keeps the port closed for several rounds, so
  // the start has to survive refused connections and not just a 503.
  script["load_delay_ms"] = 300;
  InstallServer(script);
  auto rt = MakeRuntime();
  ModelInfo model = Model("Qwen3-ASR-1.7B", "asr");
  const int port = testkit::FreeLoopbackPort();

  ASSERT_TRUE(rt->StartModel(base::Context(), model, port, Json{{"threads", 2}}));
  auto info = rt->LoadedModel(model.Name);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->RunStatus, "running");
  EXPECT_EQ(info->InferenceEngine, "audio.cpp");
  EXPECT_EQ(info->Port, port);
  // The parentheses around the Json value are needed: the preprocessor does not treat braces as
  // grouping and would split the macro's arguments at the comma inside them.
  EXPECT_EQ(info->Options, (Json{{"threads", 2}}));
  EXPECT_EQ(info->RuntimeInstallPath, PackageDir().string());
  EXPECT_EQ(rt->Status(), "running");

  // The server got "--config <file>" and runs from the install folder with its own folder first on PATH.
  auto starts = Records("start");
  // A fatal check, since starts[0] is indexed from here on.
  ASSERT_EQ(starts.size(), 1u);
  const std::string config = rt->ConfigFile(model.Name);
  EXPECT_EQ(starts[0]["args"], (Json{"--config", config}));
  EXPECT_EQ(starts[0]["cwd"], PackageDir().string());
  std::string path_env;
  for (const auto& e : starts[0]["env"]) {
    // rfind with position 0 matches at the start of the entry alone, so a variable such as
    // LD_LIBRARY_PATH is not mistaken for PATH.
    if (e.get<std::string>().rfind("PATH=", 0) == 0) path_env = e.get<std::string>();
  }
  EXPECT_THAT(path_env, StartsWith("PATH=" + exe_.parent_path().string() + ":"));
  auto cfg = base::ParseJSON(*base::ReadFile(config));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)["port"], port);
  EXPECT_EQ((*cfg)["threads"], 2);
  EXPECT_EQ((*cfg)["models"][0]["path"], model.InstallPath);
  const int pid = starts[0]["pid"];
  EXPECT_EQ(rt->Pids(), std::vector<int>{pid});
  // The server's console reached the runtime's log.
  EXPECT_TRUE(Eventually([&] {
    return rt->Log()->RecentRuntimeLogText().find("audiocpp_server: listening") != std::string::npos;
  }));

  // A second start of a running model changes nothing.
  ASSERT_TRUE(rt->StartModel(base::Context(), model, port, Json::object()));
  // The second call passed empty options while the server runs with threads 2. One start record
  // shows that differing options do not relaunch a running model.
  EXPECT_EQ(Records("start").size(), 1u);

  ASSERT_TRUE(rt->StopModel(base::Context(), model.Name));
  // Checked without waiting, so StopModel must not return before the process has ended.
  EXPECT_FALSE(platform::ProcessRunning(pid));
  EXPECT_FALSE(rt->LoadedModel(model.Name));
  EXPECT_TRUE(ConfigFiles().empty());
  EXPECT_EQ(rt->Status(), "stopped");
  EXPECT_TRUE(rt->Pids().empty());
  // Stopping what is not loaded is fine.
  EXPECT_TRUE(rt->StopModel(base::Context(), "nothing"));
}

// Runs a table of start failures, each on a freshly installed package, then a cancelled start. The
// runtime is still alive when leftovers are looked for, so the failed start has to clean up by
// itself and cannot lean on the destructor.
TEST_F(AudioCppRuntimeTest, FailedStartsGiveTheirCodesAndLeaveNothingBehind) {
  struct Case {
    const char* what;
    Json script;  // null: no package installed
    std::string model_type;
    Json options;
    const char* code;
    const char* log_tail;  // expected in the log tail detail
  };
  Json slow = AudioCppScript();
  // Far beyond the 800 ms startup limit set in the loop, so this server runs but does not become
  // ready in time.
  slow["load_delay_ms"] = 5000;
  // More console than the error carries: the tail keeps the latest lines.
  slow["console"] = Json::array();
  for (int i = 0; i < 40; ++i) slow["console"].push_back({{"text", "loading weights " + std::to_string(i) + std::string(300, '.')}});
  Json dying = AudioCppScript();
  dying["load_delay_ms"] = 5000;
  dying["console"] = {{{"stream", "stderr"}, {"text", "fatal: no device"}}};
  // The exit at 50 ms falls before both the 800 ms limit and the 5000 ms load delay, so the start
  // has to report the exit and not a timeout.
  dying["exit"] = {{"after_ms", 50}, {"code", 3}};
  // The names are more than labels: the loop compares against "outside", "no family" and "slow" to
  // add a parameter or extra checks, so renaming one here without changing the loop silently drops
  // them. An empty log_tail skips the log check.
  const std::vector<Case> cases = {
      {"not installed", nullptr, "asr", Json::object(), "RUNTIME_NOT_INSTALLED", ""},
      {"slow", slow, "asr", Json::object(), "STARTUP_TIMEOUT", "loading weights 39"},
      {"exits", dying, "asr", Json::object(), "PROCESS_EXITED", "fatal: no device"},
      {"no family", AudioCppScript(), "audio-generation", Json::object(), "INVALID_OPTIONS", ""},
      {"no model file", AudioCppScript(), "asr", Json{{"audio_cpp_model_path", "weights/none.gguf"}},
       "MODEL_FILE_MISSING", ""},
      {"outside", AudioCppScript(), "asr", Json::object(), "INVALID_OPTIONS", ""},
      {"a device no machine has", AudioCppScript(), "asr", Json{{"device", 1e10}}, "INVALID_OPTIONS", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Clears the package of the case before, so that "not installed" really finds none and no case
    // inherits another's script.
    fs::remove_all(root_, ec);
    if (!c.script.is_null()) InstallServer(c.script);
    auto rt = MakeRuntime();
    AudioCppTimings t;
    t.startup_limit = 800ms;
    t.ready_step = 50ms;
    rt->SetTimings(t);
    Json params = Json::object();
    // This path travels in the model's own parameters, whereas "no model file" passes its path in
    // the start options. An absolute path outside the model folder must give INVALID_OPTIONS, not
    // MODEL_FILE_MISSING.
    if (std::string(c.what) == "outside") params["audio_cpp_model_path"] = "/etc/hostname";
    ModelInfo model = Model(c.model_type == "asr" ? "Qwen3-ASR" : "Song-Maker", c.model_type, params);
    auto st = rt->StartModel(base::Context(), model, testkit::FreeLoopbackPort(), c.options);
    ASSERT_FALSE(st);
    EXPECT_EQ(StartErr(st).Code, c.code) << st.error().message();
    if (*c.log_tail) {
      EXPECT_THAT(DetailText(st, "recent_log_tail"), HasSubstr(c.log_tail));
    }
    EXPECT_FALSE(rt->LoadedModel(model.Name));
    EXPECT_TRUE(ConfigFiles().empty());
    if (!c.script.is_null()) {
      for (const auto& s : Records("start")) {
        // Cases refused before a launch have no start records, so the loop body does not run for
        // them.
        EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(s["pid"]); }));
      }
    }
    if (std::string(c.what) == "no family") {
      EXPECT_EQ(StartErr(st).Detail, (Json{{"family", ""}, {"task", "gen"}, {"mode", "offline"}}));
      EXPECT_TRUE(Records("start").empty());
    }
    if (std::string(c.what) == "slow") {
      EXPECT_EQ(StartErr(st).Message, "timeout waiting for audio.cpp server");
      EXPECT_LE(DetailText(st, "recent_log_tail").size(), 8000u);
      EXPECT_THAT(DetailText(st, "recent_log_tail"), Not(HasSubstr("loading weights 0.")));
    }
    // The record file lies beside root_, not under it, so clearing root_ leaves it alone. Without
    // this removal "no family" would see the start recorded by "exits" and fail its check for no
    // launches.
    fs::remove(Record(), ec);
  }

  // A start whose caller gives up is cancelled and its server killed.
  InstallServer(slow);
  // MakeRuntime sets the 20 s startup limit again, so the 5 s load delay leaves room to cancel
  // before a timeout could decide the code.
  auto rt = MakeRuntime();
  auto [ctx, cancel] = base::WithCancel(base::Context());
  // Cancelling waits for the start record, so there is a live server to kill. The copy c is made
  // because C++17 lambdas cannot capture a structured binding directly. If the record does not
  // appear, c() still runs and the fatal check on the records below reports it.
  std::thread canceller([&, c = cancel] {
    (void)Eventually([&] { return !Records("start").empty(); });
    c();
  });
  auto st = rt->StartModel(ctx, Model("Qwen3-ASR", "asr"), testkit::FreeLoopbackPort(), Json::object());
  // Joined before the fatal check below, which could otherwise return with the thread still
  // joinable and terminate the program.
  canceller.join();
  EXPECT_EQ(StartErr(st).Code, "CONTEXT_CANCELED");
  ASSERT_FALSE(Records("start").empty());
  EXPECT_TRUE(Eventually([&] { return !platform::ProcessRunning(Records("start")[0]["pid"]); }));
  EXPECT_TRUE(ConfigFiles().empty());
}

TEST_F(AudioCppRuntimeTest, TwoFailedHealthChecksInARowMarkTheModelFailed) {
  // The first answer serves readiness; then two failures and a recovery.
  InstallServer(WithRoute(AudioCppScript(), "GET", "/health",
                          {{{"json", {{"status", "ok"}}}},
                           {{"status", 500}, {"body", "overloaded"}},
                           {{"status", 500}, {"body", "overloaded"}},
                           {{"json", {{"status", "ok"}}}}}));
  auto rt = MakeRuntime();
  ModelInfo model = Model("Qwen3-TTS", "tts");
  ASSERT_TRUE(rt->StartModel(base::Context(), model, testkit::FreeLoopbackPort(), Json::object()));
  // A server is ready once its port answers: a probe refused a moment before
  // the fake listened is followed by the port check, which then finds it
  // listening, and leaves the readiness reply to a check of the test's own.
  if (Requests("/health").empty()) ASSERT_TRUE(rt->CheckHealth());

  EXPECT_TRUE(rt->CheckHealth());  // one failure is forgiven
  EXPECT_EQ(rt->LoadedModel(model.Name)->RunStatus, "running");
  // Takes the second 500 in a row, which moves the model from "running" to "error".
  auto st = rt->CheckHealth();
  ASSERT_FALSE(st);
  const auto* health = base::As<RuntimeHealthError>(st.error());
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->Runtime, "audio.cpp");
  EXPECT_EQ(health->Models, std::vector<std::string>{model.Name});
  auto info = rt->LoadedModel(model.Name);
  EXPECT_EQ(info->RunStatus, "error");
  EXPECT_EQ(info->HealthError, "health check returned status 500");
  EXPECT_EQ(rt->Status(), "error");
  // The fourth reply is ok: one good answer brings the same server back to "running" and clears
  // HealthError, with no restart.
  EXPECT_TRUE(rt->CheckHealth());
  EXPECT_EQ(rt->LoadedModel(model.Name)->RunStatus, "running");
  EXPECT_EQ(rt->LoadedModel(model.Name)->HealthError, "");
  EXPECT_EQ(rt->Status(), "running");
}

TEST_F(AudioCppRuntimeTest, AFailedServerIsReplacedOnTheNextStart) {
  InstallServer();
  auto rt = MakeRuntime();
  ModelInfo model = Model("Qwen3-ASR", "asr");
  const int port = testkit::FreeLoopbackPort();
  ASSERT_TRUE(rt->StartModel(base::Context(), model, port, Json::object()));
  const int first = Records("start").at(0)["pid"];
  const std::string first_config = rt->ConfigFile(model.Name);
  ::kill(first, SIGKILL);
  // SIGKILL takes effect asynchronously. A health check made too early could count as a first
  // failed probe, which is forgiven, instead of seeing an exited server.
  ASSERT_TRUE(Eventually([&] { return !platform::ProcessRunning(first); }));

  auto st = rt->CheckHealth();  // an exited server fails at once
  ASSERT_FALSE(st);
  EXPECT_EQ(rt->LoadedModel(model.Name)->HealthError, "audio.cpp server process exited");

  // Two callers start it again at once: one new server, on the same port.
  auto again = [&] { return rt->StartModel(base::Context(), model, port, Json::object()); };
  // launch::async forces real threads; the default policy may defer each call until get(), which
  // would run the two starts one after the other.
  auto a = std::async(std::launch::async, again);
  auto b = std::async(std::launch::async, again);
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  auto starts = Records("start");
  // One record from the first start plus one shared by both callers; a third would mean that each
  // caller launched its own server.
  ASSERT_EQ(starts.size(), 2u);
  const int second = starts[1]["pid"];
  EXPECT_EQ(rt->LoadedModel(model.Name)->RunStatus, "running");
  EXPECT_EQ(rt->Pids(), std::vector<int>{second});
  EXPECT_FALSE(fs::exists(first_config));
  EXPECT_EQ(ConfigFiles().size(), 1u);
}

TEST_F(AudioCppRuntimeTest, RunRecordsOverlayTheCatalogue) {
  InstallServer();
  auto rt = MakeRuntime();
  ModelInfo model = Model("Qwen3-ASR", "asr");
  ASSERT_TRUE(rt->StartModel(base::Context(), model, testkit::FreeLoopbackPort(), Json::object()));
  rt->SetImportedModels({model, Model("Other-TTS", "tts")});
  auto listed = rt->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  for (const auto& m : *listed) {
    // The model that was not started has no run record to lay over it and must read "stopped".
    EXPECT_EQ(m.RuntimeInfo.RunStatus, m.Name == model.Name ? "running" : "stopped") << m.Name;
  }
  auto one = rt->GetModelInfo(model.Name);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->RuntimeInfo.InferenceEngine, "audio.cpp");
  EXPECT_GT(one->RuntimeInfo.Port, 0);
}

TEST_F(AudioCppRuntimeTest, AnAMDRuntimeStartsFromAPersistentShortLinkThatUninstallRemoves) {
  InstallServer(AudioCppScript(), "amd");
  auto rt = MakeRuntime("amd");
  ASSERT_EQ(rt->GetInfo().Vendor, "amd");
  auto root = rt->launchRoot();
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_NE(*root, PackageDir("amd").string());
  // The two paths differ as text, yet both resolve to the same folder, which shows that the root
  // is a link and not a copy.
  EXPECT_EQ(fs::canonical(*root), fs::canonical(PackageDir("amd")));
  EXPECT_EQ(*rt->launchRoot(), *root);  // reused

  ModelInfo model = Model("Qwen3-ASR", "asr");
  ASSERT_TRUE(rt->StartModel(base::Context(), model, testkit::FreeLoopbackPort(), Json::object()));
  // Started through the link (the working folder shows as the real one).
  EXPECT_THAT(Records("start").at(0)["executable"].get<std::string>(), StartsWith(*root + "/"));
  auto cfg = base::ParseJSON(*base::ReadFile(rt->ConfigFile(model.Name)));
  EXPECT_EQ((*cfg)["backend"], "hip");
  const int pid = Records("start").at(0)["pid"];

  (void)rt->Uninstall(base::Context());
  EXPECT_FALSE(platform::ProcessRunning(pid));
  // symlink_status looks at the link itself. Plain exists(*root) follows it and would report false
  // for a link left dangling once the package is gone, hiding a link that was not removed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(*root)));
}

}  // namespace
}  // namespace brindell::runtime::audio_cpp
