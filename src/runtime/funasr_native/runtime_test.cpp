// The native FunASR kind over the engine fake installed as the package's
// brindell-funasr-server, listening on both of its ports.
#include "runtime/funasr_native/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/crypto.h"
#include "base/file.h"
#include "manifest/platform.h"
#include "platform/process/process.h"
#include "runtime/contract/health.h"
#include "runtime/server/start_error.h"
#include "runtime/test_util.h"
#include "testing/common/port.h"
#include "testing/common/wait.h"

#include <nlohmann/json.hpp>

namespace brindell::runtime::funasr_native {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The script for the fake engine. It takes its HTTP port from the argument after "--http-port" and
// listens on the one after "--ws-port" too, so a wrong argument list shows up as a server that
// never gets ready. The transcription reply gives "duration" 0 beside "audio_duration" 12.5 on
// purpose: the whole-file test expects 12.5, so a reader that took the zero at face value would
// fail there. The live route sends two events, the last one marked final.
Json ServerScript() {
  return Json{
      {"port", {{"arg", "--http-port"}}},
      {"also_listen", {"--ws-port"}},
      {"routes",
       {{{"method", "GET"}, {"path", "/health"}, {"replies", {{{"json", {{"status", "ok"}}}}}}},
        {{"method", "POST"},
         {"path", "/v1/audio/transcriptions"},
         {"replies", {{{"json", {{"text", "你好"}, {"language", "zh"}, {"duration", 0}, {"audio_duration", 12.5},
                                  {"inference_time", 0.25}}}}}}},
        {{"method", "POST"},
         {"path", "/v1/audio/transcriptions/live"},
         {"replies", {{{"sse", {"{\"text\":\"a\"}", "{\"text\":\"ab\",\"final\":true}"}}}}}}}}};
}

// Gives "" for a success and also for an error that is no StartModelError. Comparing with a
// non-empty code therefore fails in both cases, but a result of "" alone does not prove that a
// start worked.
std::string Code(const base::Status& st) {
  if (st) return "";
  const StartModelError* e = AsStartModelError(st.error());
  return e ? e->Code : "";
}

// Gives each test its own folder with the package, models, logs and request record under it. A
// test that needs another vendor sets vendor_ first, then calls InstallServer and MakeRuntime,
// because both read it: one for the package folder, the other for the manifest and the host.
// Leaving out InstallServer gives a runtime whose package is not there.
class FunAsrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test programs running side by side out of each other's
    // folders. Ids come round again, so whatever an earlier run left under the same name is
    // removed before use.
    dir_ = fs::temp_directory_path() / ("funasr_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    root_ = dir_ / "runtimes";
  }
  void TearDown() override {
    // The runtime goes first, since its destructor ends a server that is still up, and that server
    // runs from and writes into the folder removed next. The error_code overload keeps a failed
    // removal from throwing out of the teardown.
    rt_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The version folder "1.0.0" must match the version MakeRuntime puts in its manifest, and
  // vendor_ the vendor there; otherwise the runtime looks elsewhere and finds no server. The reuse
  // test also compares this path with the install path in the run record.
  fs::path PackageDir() const {
    auto p = manifest::CurrentPlatform();
    return root_ / "funasr-native" / p.os / p.arch / vendor_ / "1.0.0";
  }
  fs::path Record() const { return dir_ / "requests.jsonl"; }

  // The script comes by value, so the record path is added to a private copy. It is written beside
  // the executable, under the executable's name plus ".fake-engine.json". A failed ASSERT here
  // returns only from this helper, not from the test that called it.
  void InstallServer(Json script = ServerScript()) {
    fs::path exe = PackageDir() / "bin" / std::string(kFunAsrServerExecutable);
    fs::create_directories(exe.parent_path());
    fs::copy_file(fs::path(BRINDELL_TOOLS_DIR) / "fake-engine", exe, fs::copy_options::overwrite_existing);
    script["record"] = Record().string();
    ASSERT_TRUE(base::WriteFileAtomic(exe.string() + ".fake-engine.json", script.dump()));
    exe_ = exe;
  }

  // The pointer returned is owned by rt_: it is good until the next MakeRuntime call or the
  // teardown, and must not be deleted. The tags become the feature tags of version 1.0.0, which is
  // how a test offers an "openvino" build.
  FunAsrNativeRuntime* MakeRuntime(std::vector<std::string> tags = {}) {
    auto v = runtime::testutil::Version("1.0.0", "https://example.invalid/funasr.zip", "ab");
    v.feature_tags = std::move(tags);
    auto m = runtime::testutil::HostManifest("funasr-native", {v}, vendor_);
    auto args = runtime::testutil::Args(root_.string(), m, "funasr-native", runtime::testutil::FakeHost(vendor_));
    args.storage.ModelsDir = (dir_ / "models").string();
    args.deps.log_dir = (dir_ / "logs").string();
    // The processors the program may use, whatever the machine running the test has.
    args.deps.processor_limit = [] { return 8; };
    auto created = CreateInitializedRuntime(std::move(args), FunAsrNativeRuntimeBuilder());
    EXPECT_TRUE(created) << (created ? "" : created.error().message());
    if (!created) return nullptr;
    rt_ = *created;
    // Creation hands back the general Runtime interface, while the tests need this kind's own
    // accessors, such as HTTPPort, LoadedModel and SetTimings.
    auto* rt = dynamic_cast<FunAsrNativeRuntime*>(rt_.get());
    // Only two limits change; the others keep their production defaults. A server that never
    // answers fails its start after 20 seconds instead of 300, and the 50 ms step keeps ordinary
    // starts quick.
    FunAsrTimings t;
    t.startup_limit = 20s;
    t.ready_step = 50ms;
    rt->SetTimings(t);
    return rt;
  }

  // The folder is named by the trimmed name while Name keeps its blanks, so "  FunASR-Nano " lives
  // in "models/FunASR-Nano". The folder is really created, because a start with a missing model
  // path is refused with MODEL_PATH_MISSING.
  ModelInfo Model(const std::string& name) {
    ModelInfo m;
    m.Name = name;
    m.Type = "asr";
    m.InferenceEngines = {"funasr-native"};
    m.InstallPath = (dir_ / "models" / base::TrimSpace(name)).string();
    fs::create_directories(m.InstallPath);
    return m;
  }

  // Reads the record file afresh on each call, so a later call sees what the server has added
  // since. No file yet gives an empty list.
  std::vector<Json> Records(const std::string& event) const {
    std::vector<Json> out;
    std::ifstream in(Record());
    for (std::string line; std::getline(in, line);) {
      // Parsing without exceptions turns a broken line, such as one still being written, into a
      // value that is no object. The is_object test has to come before value(), which throws on
      // anything else.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
    }
    return out;
  }
  // The path is compared whole, and the query is recorded in a field of its own. Asking for
  // "/v1/audio/transcriptions" therefore leaves out requests to the live route below it.
  std::vector<Json> Requests(const std::string& path) const {
    std::vector<Json> out;
    for (auto& r : Records("request")) {
      if (r.value("path", "") == path) out.push_back(std::move(r));
    }
    return out;
  }

  std::string vendor_ = "cpu";
  fs::path dir_;
  fs::path root_;
  fs::path exe_;
  std::shared_ptr<Runtime> rt_;
};

TEST(FunAsrOptions, ReadsWholeNumbersAndTexts) {
  struct Case {
    Json value;
    int want;
  };
  // The fallback is 4 throughout, so a 4 means the value was turned down. The odd one is 0.5: it
  // is above 0 and hence accepted, then truncated to 0, whereas a plain 0 gives 4. 2.9 becomes 2,
  // the text "2.5" is no whole number, and 1 shifted by 40 does not fit an int.
  const std::vector<Case> cases = {{" 8 ", 8}, {8, 8},     {0, 4},   {-2, 4},    {"-2", 4},
                                   {2.9, 2},   {0.5, 0},   {"x", 4}, {true, 4},  {Json(), 4},
                                   {"2.5", 4}, {int64_t{1} << 40, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(nativePortOption(Json{{"nano_threads", c.value}}, "nano_threads", 4), c.want);
  }
  EXPECT_EQ(nativePortOption(Json::object(), "nano_threads", 4), 4);
  EXPECT_EQ(nativeStringOption(Json{{"k", "  Vulkan "}}, "k", "auto"), "Vulkan");
  EXPECT_EQ(nativeStringOption(Json{{"k", "   "}}, "k", "auto"), "auto");
  EXPECT_EQ(nativeStringOption(Json{{"k", 3}}, "k", "auto"), "auto");
}

TEST(FunAsrArgs, FollowTheServedModelsAndBackend) {
  // The fields in order are Nano path, SenseVoice path, device, threads, back-end and OpenVINO
  // device. The empty second one is what yields "--disable-sensevoice".
  FunAsrServerConfig nano{"/m/nano", "", 1, 8, "openvino", "GPU"};
  EXPECT_EQ(funAsrNativeServerArgs(9000, 9001, nano),
            (std::vector<std::string>{"--http-port", "9000", "--ws-port", "9001", "--nano-model-dir", "/m/nano",
                                      "--nano-device", "1", "--nano-threads", "8", "--nano-backend", "openvino",
                                      "--openvino-device", "GPU", "--disable-sensevoice"}));
  // The configuration still holds the device "CPU", but it is passed on for the "openvino"
  // back-end only, so it must not appear here.
  FunAsrServerConfig vulkan{"/m/nano", "", 0, 4, "vulkan", "CPU"};
  EXPECT_EQ(funAsrNativeServerArgs(9000, 9001, vulkan),
            (std::vector<std::string>{"--http-port", "9000", "--ws-port", "9001", "--nano-model-dir", "/m/nano",
                                      "--nano-device", "0", "--nano-threads", "4", "--nano-backend", "vulkan",
                                      "--disable-sensevoice"}));
  FunAsrServerConfig autob{"/m/nano", "", 0, 4, "auto", "GPU"};
  EXPECT_THAT(funAsrNativeServerArgs(9000, 9001, autob), Not(Contains("--nano-backend")));
  EXPECT_THAT(funAsrNativeServerArgs(9000, 9001, autob), Not(Contains("--openvino-device")));
  FunAsrServerConfig sense{"", "/m/sense", 0, 4, "auto", "CPU"};
  EXPECT_EQ(funAsrNativeServerArgs(7, 8, sense), (std::vector<std::string>{"--http-port", "7", "--ws-port", "8",
                                                                            "--disable-nano", "--sensevoice-model-dir",
                                                                            "/m/sense"}));
  // A path of blanks counts as not served, just like an empty one, so both models end up disabled.
  FunAsrServerConfig none{"", "  ", 0, 4, "auto", "CPU"};
  EXPECT_EQ(funAsrNativeServerArgs(7, 8, none), (std::vector<std::string>{"--http-port", "7", "--ws-port", "8",
                                                                           "--disable-nano", "--disable-sensevoice"}));
}

TEST(FunAsrArgs, DefaultsFollowVendorAndVersionTags) {
  // "openvino" needs all three: the Nano name, the Intel vendor and the tag, with name and vendor
  // compared ignoring case. Each of the next three lines takes one of them away and falls back to
  // "auto".
  EXPECT_EQ(defaultNanoBackendForModel("FunASR-Nano", "Intel", true), "openvino");
  EXPECT_EQ(defaultNanoBackendForModel("funasr-nano", "intel", false), "auto");
  EXPECT_EQ(defaultNanoBackendForModel("funasr-nano", "nvidia", true), "auto");
  EXPECT_EQ(defaultNanoBackendForModel("sensevoice-small", "intel", true), "auto");
  EXPECT_EQ(defaultOpenVINODevice("OpenVINO", "intel"), "GPU");
  EXPECT_EQ(defaultOpenVINODevice("vulkan", "intel"), "CPU");
  EXPECT_EQ(defaultOpenVINODevice("openvino", "cpu"), "CPU");
  EXPECT_TRUE(nativeVersionHasFeature({"vulkan", " OpenVINO "}, "openvino"));
  EXPECT_FALSE(nativeVersionHasFeature({}, "openvino"));
}

TEST(FunAsrArgs, QuotesCommandLinesForBothShells) {
  struct Case {
    std::string arg, want;
  };
  // Backslashes matter only in front of a quote. Those inside "C:\\dir" stay single, but the last
  // one is doubled, or it would escape the closing quote. In the sixth case the backslash before
  // the inner quote is doubled and the quote gets its own, making three in a row. The last case
  // has no blank or quote, so it stays bare, trailing backslash included.
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"no\\space\\", "no\\space\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(funAsrNativeQuoteCommandArg(c.arg), c.want) << c.arg;
  EXPECT_EQ(funAsrNativeCommandLine("/opt/x server", {"--a", "b c"}), "\"/opt/x server\" --a \"b c\"");
  // PowerShell needs the call operator "&", since a quoted path alone is just a string to it.
  // Inside single quotes a quote is written twice, and an empty argument must stay visible as a
  // pair of quotes.
  EXPECT_EQ(funAsrNativePowerShellCommandLine("/opt/srv", {"it's", ""}), "& '/opt/srv' 'it''s' ''");
}

TEST_F(FunAsrTest, ReusesTheServerForTheSameConfigurationAndReplacesItOtherwise) {
  InstallServer();
  auto* rt = MakeRuntime();
  // A pair is needed because the WebSocket port defaults to the HTTP port plus one, so both must
  // be free.
  const int port = testkit::FreeLoopbackPortPair();
  ModelInfo nano = Model("funasr-nano");

  ASSERT_TRUE(rt->StartModel(base::Context(), nano, port, Json{{"nano_threads", " 8 "}}));
  auto starts = Records("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0]["args"],
            (Json{"--http-port", std::to_string(port), "--ws-port", std::to_string(port + 1), "--nano-model-dir",
                  nano.InstallPath, "--nano-device", "0", "--nano-threads", "8", "--disable-sensevoice"}));
  EXPECT_EQ(starts[0]["cwd"], exe_.parent_path().string());
  EXPECT_EQ(rt->HTTPPort(), port);
  EXPECT_EQ(rt->WSPort(), port + 1);
  EXPECT_EQ(rt->Status(), "running");
  const int first_pid = starts[0]["pid"];
  EXPECT_EQ(rt->Pids(), std::vector<int>{first_pid});
  auto rec = rt->LoadedModel("funasr-nano");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->InferenceEngine, "funasr-native");
  EXPECT_EQ(rec->RunStatus, "running");
  // The record keeps the options as they were sent, blanks included, while the server was given
  // the trimmed "8".
  EXPECT_EQ(rec->Options, (Json{{"nano_threads", " 8 "}}));
  EXPECT_EQ(rec->RuntimeInstallPath, PackageDir().string());

  // The same configuration again, asked for on another port: no second
  // process, and the record carries the live server's port.
  ASSERT_TRUE(rt->StartModel(base::Context(), nano, port + 10, Json{{"nano_threads", 8}}));
  // The text " 8 " and the number 8 both read as 8 threads, so the two configurations compare
  // equal. The requested port is no part of that comparison.
  EXPECT_EQ(Records("start").size(), 1u);
  EXPECT_EQ(rt->LoadedModel("funasr-nano")->Port, port);

  // Other Nano numbers: the old server goes, a new one comes.
  const int port2 = testkit::FreeLoopbackPortPair();
  ASSERT_TRUE(rt->StartModel(base::Context(), nano, port2, Json{{"nano_threads", 2}}));
  ASSERT_EQ(Records("start").size(), 2u);
  EXPECT_TRUE(testkit::Eventually([&] { return !ProcessRunning(first_pid); }));

  // The other model: "--disable-nano", and the Nano record is dropped.
  const int port3 = testkit::FreeLoopbackPortPair();
  ModelInfo sense = Model("sensevoice-small");
  ASSERT_TRUE(rt->StartModel(base::Context(), sense, port3, Json::object()));
  starts = Records("start");
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[2]["args"], (Json{"--http-port", std::to_string(port3), "--ws-port", std::to_string(port3 + 1),
                                      "--disable-nano", "--sensevoice-model-dir", sense.InstallPath}));
  EXPECT_FALSE(rt->LoadedModel("funasr-nano"));
  EXPECT_TRUE(rt->LoadedModel("sensevoice-small"));
  auto listed = rt->ListModels(base::Context(), ModelFilter{});
  ASSERT_TRUE(listed);

  // Stopping under any name ends the server and drops every record.
  const int last_pid = starts[2]["pid"];
  ASSERT_TRUE(rt->StopModel(base::Context(), "not-running"));
  EXPECT_FALSE(rt->HasServer());
  EXPECT_EQ(rt->TrackedModels(), 0u);
  EXPECT_EQ(rt->HTTPPort(), 0);
  EXPECT_EQ(rt->Status(), "stopped");
  EXPECT_TRUE(rt->Pids().empty());
  EXPECT_TRUE(testkit::Eventually([&] { return !ProcessRunning(last_pid); }));
}

TEST_F(FunAsrTest, ConcurrentStartsOfOneModelShareOneServer) {
  Json script = ServerScript();
  // The slow load keeps the first start under way while the second call arrives. With an instant
  // start the two could simply follow each other, and the test would show plain reuse only.
  script["load_delay_ms"] = 400;
  InstallServer(script);
  auto* rt = MakeRuntime();
  const int port = testkit::FreeLoopbackPortPair();
  ModelInfo nano = Model("funasr-nano");
  // The async policy forces a thread for each call; a deferred call would not run until its get(),
  // one after the other.
  auto a = std::async(std::launch::async, [&] { return rt->StartModel(base::Context(), nano, port, Json::object()); });
  auto b = std::async(std::launch::async, [&] { return rt->StartModel(base::Context(), nano, port, Json::object()); });
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  EXPECT_EQ(Records("start").size(), 1u);
  EXPECT_EQ(rt->TrackedModels(), 1u);
}

TEST_F(FunAsrTest, IntelWithOpenVINOBuildPassesBackendAndDevice) {
  // Must come before InstallServer and MakeRuntime, which both build on the vendor.
  vendor_ = "intel";
  InstallServer();
  auto* rt = MakeRuntime({"openvino"});
  const int port = testkit::FreeLoopbackPortPair();
  ModelInfo nano = Model("  FunASR-Nano ");
  ASSERT_TRUE(rt->StartModel(base::Context(), nano, port, Json::object()));
  auto args = Records("start").at(0)["args"];
  EXPECT_EQ(args, (Json{"--http-port", std::to_string(port), "--ws-port", std::to_string(port + 1),
                        "--nano-model-dir", nano.InstallPath, "--nano-device", "0", "--nano-threads", "4",
                        "--nano-backend", "openvino", "--openvino-device", "GPU", "--disable-sensevoice"}));
  // Vulkan asked for: the device default is CPU and no device is passed.
  ASSERT_TRUE(rt->StartModel(base::Context(), nano, testkit::FreeLoopbackPortPair(), Json{{"nano_backend", "VULKAN"}}));
  auto starts = Records("start");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_THAT(starts[1]["args"], Contains("vulkan"));
  EXPECT_THAT(starts[1]["args"], Not(Contains("--openvino-device")));
  // The unused device default is still kept in the configuration, and so takes part in the
  // comparison that decides on reuse.
  EXPECT_EQ(rt->ServerConfig().openvino_device, "CPU");
}

TEST_F(FunAsrTest, RefusedStartsGiveTheirCodes) {
  InstallServer();
  auto* rt = MakeRuntime();
  const int port = testkit::FreeLoopbackPortPair();
  ModelInfo nano = Model("funasr-nano");
  struct Case {
    const char* what;
    int port;
    Json options;
    const char* code;
  };
  // Each row breaks one rule. Port 65535 would put the default WebSocket port at 65536, past the
  // last valid one, and 9 threads is one more than the 8 processors MakeRuntime allows.
  const std::vector<Case> cases = {
      {"ws port equals http port", port, Json{{"funasr_ws_port", port}}, "INVALID_OPTIONS"},
      {"default ws port out of range", 65535, Json::object(), "INVALID_OPTIONS"},
      {"unknown backend", port, Json{{"nano_backend", "cuda"}}, "INVALID_OPTIONS"},
      {"more threads than processors", port, Json{{"nano_threads", 9}}, "INVALID_OPTIONS"},
      {"threads that are no number", port, Json{{"nano_threads", "many"}}, "INVALID_OPTIONS"},
      {"a device no machine has", port, Json{{"nano_device", 100000}}, "INVALID_OPTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Code(rt->StartModel(base::Context(), nano, c.port, c.options)), c.code);
  }
  ModelInfo gone = nano;
  gone.InstallPath = (dir_ / "nowhere").string();
  EXPECT_EQ(Code(rt->StartModel(base::Context(), gone, port, Json::object())), "MODEL_PATH_MISSING");
  auto [ctx, cancel] = base::WithCancel(base::Context());
  cancel();
  EXPECT_EQ(Code(rt->StartModel(ctx, nano, port, Json::object())), "CONTEXT_CANCELED");
  // Holds for every start above: they are refused before any process is launched, so nothing is
  // left to clean up.
  EXPECT_TRUE(Records("start").empty());
  EXPECT_EQ(rt->TrackedModels(), 0u);
}

TEST_F(FunAsrTest, NotInstalledAndExitingServersFail) {
  {
    // InstallServer has not run yet, so the package folder has no executable. The second
    // MakeRuntime below replaces this runtime, which is why the pointer is confined to its own
    // block.
    auto* rt = MakeRuntime();
    EXPECT_EQ(Code(rt->StartModel(base::Context(), Model("funasr-nano"), 9000, Json::object())),
              "RUNTIME_NOT_INSTALLED");
  }
  Json script = ServerScript();
  script["load_delay_ms"] = 5000;
  script["console"] = {{{"stream", "stderr"}, {"text", "fatal: no model"}}};
  // The exit at 50 ms falls well inside the 5000 ms load, so the server dies before it is ready.
  // The start must notice that and report PROCESS_EXITED.
  script["exit"] = {{"after_ms", 50}, {"code", 3}};
  InstallServer(script);
  auto* rt = MakeRuntime();
  base::Status st = rt->StartModel(base::Context(), Model("funasr-nano"), testkit::FreeLoopbackPortPair(), Json::object());
  ASSERT_EQ(Code(st), "PROCESS_EXITED");
  // Points into the error held by st, so st has to outlive it.
  const StartModelError* e = AsStartModelError(st.error());
  EXPECT_THAT(e->Detail.value("command", ""), HasSubstr(std::string(kFunAsrServerExecutable)));
  EXPECT_THAT(e->Detail.value("powershell_command", ""), HasSubstr("& '"));
  EXPECT_THAT(e->Detail.value("recent_log_tail", ""), HasSubstr("fatal: no model"));
  EXPECT_FALSE(rt->HasServer());
  EXPECT_EQ(rt->TrackedModels(), 0u);
}

TEST_F(FunAsrTest, HealthProbesBothPortsAndNoticesAnExitedServer) {
  InstallServer();
  auto* rt = MakeRuntime();
  EXPECT_TRUE(rt->CheckHealth());  // nothing recorded: no probe
  const int port = testkit::FreeLoopbackPortPair();
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("funasr-nano"), port, Json::object()));
  // The start itself polls /health a varying number of times, so the check below counts from here
  // and expects exactly one more.
  const std::size_t before = Requests("/health").size();
  EXPECT_TRUE(rt->CheckHealth());
  EXPECT_EQ(Requests("/health").size(), before + 1);

  const int pid = Records("start").at(0)["pid"];
  ::kill(pid, SIGKILL);
  // While it dies a probe may meet a reset connection first; once gone it is the exit.
  ASSERT_TRUE(testkit::Eventually([&] {
    base::Status st = rt->CheckHealth();
    return !st && st.error().message() == "native FunASR server process exited";
  }));
  // The next start finds no live server and launches anew.
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("funasr-nano"), port, Json::object()));
  EXPECT_EQ(Records("start").size(), 2u);
}

TEST_F(FunAsrTest, TranscribesAWholeFile) {
  InstallServer();
  auto* rt = MakeRuntime();
  const int port = testkit::FreeLoopbackPortPair();
  base::Status started = rt->StartModel(base::Context(), Model("funasr-nano"), port, Json::object());
  ASSERT_TRUE(started) << started.error().message();
  ASSERT_TRUE(Requests("/v1/audio/transcriptions").empty());

  ASRParams p;
  p.Model = "funasr-nano";
  p.Audio = "data:audio/mpeg;base64," + base::Base64Encode("ID3fakeaudio");
  p.AudioMIME = "audio/mpeg";
  auto* asr = CapabilityOf<AudioServicer>(rt_.get());
  ASSERT_NE(asr, nullptr);
  auto got = asr->Transcribe(base::Context(), port, p);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Text, "你好");
  EXPECT_EQ(got->Language, "zh");
  EXPECT_DOUBLE_EQ(got->Duration, 12.5);
  EXPECT_DOUBLE_EQ(got->InferenceTime, 0.25);
  auto reqs = Requests("/v1/audio/transcriptions");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string body = reqs[0].value("body", "");
  // The file name's extension follows the MIME type, audio/mpeg giving "mp3". The part holds the
  // decoded bytes, not the base64 text of the data URL.
  EXPECT_THAT(body, HasSubstr("name=\"file\"; filename=\"audio.mp3\""));
  EXPECT_THAT(body, HasSubstr("ID3fakeaudio"));
  EXPECT_THAT(body, HasSubstr("name=\"model\"\r\n\r\nfunasr-nano\r\n"));
  EXPECT_THAT(body, Not(HasSubstr("name=\"language\"")));

  EXPECT_EQ(asr->Synthesize(base::Context(), port, TTSParams{}).error().message(),
            "native FunASR does not support TTS");
  EXPECT_FALSE(asr->Transcribe(base::Context(), port, ASRParams{}));
}

// Hands out the text once, in pieces of at most n bytes, and then returns 0 for the end. It cannot
// be rewound, so each stream needs a new reader.
class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    n = std::min(n, s_.size() - off_);
    std::copy_n(s_.data() + off_, n, buf);
    off_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t off_ = 0;
};

class StringWriter : public ByteWriter {
 public:
  base::Status Write(std::string_view d) override {
    out += d;
    return base::Ok();
  }
  std::string out;
};

TEST_F(FunAsrTest, LiveTranscriptionSendsTheVADQueryAndRelaysEvents) {
  InstallServer();
  auto* rt = MakeRuntime();
  const int port = testkit::FreeLoopbackPortPair();
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("funasr-nano"), port, Json{{"enable_vad", false}}));
  auto* live = CapabilityOf<LiveTranscriptionServicer>(rt_.get());
  ASSERT_NE(live, nullptr);
  ASRParams p;
  p.Model = "funasr-nano";
  // 3200 bytes are 1600 samples of 16 bits, or 100 ms at the default rate of 16000.
  StringReader pcm(std::string(3200, '\x01'));
  StringWriter out;
  auto type = live->StreamTranscribe(base::Context(), port, p, pcm, out);
  ASSERT_TRUE(type) << type.error().message();
  EXPECT_THAT(*type, HasSubstr("text/event-stream"));
  EXPECT_THAT(out.out, HasSubstr("\"final\":true"));
  auto reqs = Requests("/v1/audio/transcriptions/live");
  ASSERT_EQ(reqs.size(), 1u);
  // enable_vad is not in the request parameters; it comes from the options of the model's start.
  // The query is compared as one text, so the order of its keys counts as well.
  EXPECT_EQ(reqs[0]["query"], "channels=1&enable_vad=false&model=funasr-nano&sample_format=s16le&sample_rate=16000");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "text/event-stream");

  // With VAD on, its numbers follow (defaults where unset), and the final pass can be skipped.
  ASSERT_TRUE(rt->StartModel(base::Context(), Model("funasr-nano"), port,
                             Json{{"enable_vad", true}, {"overlap_ms", "100"}, {"skip_final_infer", true}}));
  // The start just above changed no server setting, so the same server goes on and only the
  // recorded options differ. These two bytes make one 16-bit sample.
  StringReader pcm2("xx");
  p.SampleRate = 8000;
  p.Language = "zh";
  ASSERT_TRUE(live->StreamTranscribe(base::Context(), port, p, pcm2, out));
  reqs = Requests("/v1/audio/transcriptions/live");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["query"],
            "channels=1&enable_vad=true&endpoint_silence_ms=300&max_utterance_ms=16000&overlap_ms=100&"
            "short_pause_ms=160&soft_utterance_ms=8000&language=zh&model=funasr-nano&sample_format=s16le&"
            "sample_rate=8000&skip_final_infer=true");
}

TEST_F(FunAsrTest, StreamURLUsesTheWebSocketPortAndEscapesValues) {
  auto* rt = MakeRuntime();
  auto* streaming = CapabilityOf<StreamingAudioServicer>(rt_.get());
  ASSERT_NE(streaming, nullptr);
  ASRParams p;
  p.Model = "funasr-nano";
  p.Language = "zh";
  auto ep = streaming->TranscriptionStreamURL(base::Context(), 9000, p);
  ASSERT_TRUE(ep);
  // No server was installed or started: the URL is worked out from the given HTTP port alone, 9000
  // plus one.
  EXPECT_EQ(ep->URL, "ws://127.0.0.1:9001/v1/audio/transcriptions/stream?model=funasr-nano&language=zh");
  EXPECT_TRUE(ep->Headers.empty());
  p.Model = "a&b=c";
  p.Language = "zh cn";
  ep = streaming->TranscriptionStreamURL(base::Context(), 9000, p);
  // Unescaped, the "&" and "=" in the model name would split it into a further query key; the
  // blank turns into "+".
  EXPECT_EQ(ep->URL, "ws://127.0.0.1:9001/v1/audio/transcriptions/stream?model=a%26b%3Dc&language=zh+cn");
  (void)rt;
}

}  // namespace
}  // namespace brindell::runtime::funasr_native
