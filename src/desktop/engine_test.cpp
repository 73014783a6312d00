// The whole product as a user runs it, on the real engines: brindell started
// headless with a home folder of its own and the llama.cpp build laid out as
// its installed runtime, the tiny model imported through the panel's model
// service, a chat with the official openai client, a Markdown file parsed
// and summarised over the summary routes, then SIGTERM and nothing
// left running; and the same for a transcription on whisper-server with the
// tiny whisper model laid out as an installed catalogue model.
#include "base/text/json.h"
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "net/http/multipart.h"
#include "runtime/contract/vendor.h"
#include "testing/common/port.h"
#include "testing/common/sse_events.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "utils/gpu/hardware.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "testing/tiny_model.h"
#include "testing/engine_tier.h"
#include "testing/fake_engine.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::BrindellProcess;
using testutil::ProductHome;
using testutil::ChildrenOf;
using testutil::kShippedLlamaVersion;
using testutil::CopyEngineBuild;
using testutil::InstallLlamaBuild;
using testutil::PanelCall;
using testutil::ProgramVendor;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Starts the program in home and waits until the boot is done; root is the
// API's address without "/v1".
void StartAndBoot(BrindellProcess& b, std::string& root, std::string& panel) {
  ASSERT_TRUE(b.Start());
  const std::string api = b.Address("api");
  panel = b.Address("panel");
  ASSERT_FALSE(api.empty());
  ASSERT_FALSE(panel.empty());
  root = api.substr(0, api.size() - 3);
  ASSERT_TRUE(testkit::Eventually([&] {
    auto snap = PanelCall(panel, "BootService", "GetBootSnapshot", nlohmann::json::array(), 10s);
    return snap && snap->value("done", false);
  }, 60s));
}

TEST(ProductEngineTest, ImportsTheTinyModelChatsThroughTheOpenAIClientAndLeavesNothingRunning) {
  const std::string exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const std::string model = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }

  // Only the port: the storage folders are the built-in ones under the data folder.
  ProductHome home;
  auto pkg = InstallLlamaBuild(home, exe);
  BrindellProcess b(home.path());
  std::string root, panel;
  ASSERT_NO_FATAL_FAILURE(StartAndBoot(b, root, panel));

  nlohmann::json import = {{"source", "gguf"},
                           {"name", "tiny-llama"},
                           {"type", "text-generation"},
                           {"main_gguf_path", model},
                           {"context_size", 4096}};  // room for the summary prompts and their instructions
  auto imported = PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ((*imported)["name"], "tiny-llama") << imported->dump();

  // The chat loads the model on demand.
  auto run = testkit::RunNode(*suite / "chat.mjs", {root, "tiny-llama", "real"}, {}, testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());
  EXPECT_FALSE(testkit::ProcessesRunning(pkg.exe).empty()) << "the chat ran without the engine";

  // The summary's stage calls ask for no output limit, so the model goes
  // again with a short one of its own: the tiny model would otherwise write
  // up to its whole context at every stage.
  auto stopped = PanelCall(panel, "ModelService", "StopModel", nlohmann::json::array({"tiny-llama"}), 60s);
  ASSERT_TRUE(stopped) << stopped.error().message();
  const nlohmann::json start = {{"model", "tiny-llama"}, {"llamacpp", {{"max_tokens", 48}, {"context_size", 4096}, {"threads", 1}}}};
  auto started = PanelCall(panel, "ModelService", "StartModel", nlohmann::json::array({start.dump()}),
                           testkit::Deadline(testkit::Slow::kModelStart));
  ASSERT_TRUE(started) << started.error().message();

  // A Markdown file parsed through the panel's stream, then its text
  // summarised on the model: every step it runs is reported, and the run
  // ends with the summary, or, where the tiny model writes nothing the
  // service can take, with an error that says so (never an empty summary
  // shown as done).
  net::Client streams(net::ClientOptions{.timeout = 600s});
  net::MultipartWriter form;
  form.AddFile("file", "notes.md", "text/markdown",
               "# Notes\n\n## Tea\n\nGreen tea is steamed. Black tea is oxidised.\n\n## Coffee\n\nBeans are roasted.\n");
  net::ClientRequest parse{"POST", root + "/api/summary/parse/stream"};
  parse.header.Set("Content-Type", form.ContentType());
  parse.body = form.Finish();
  auto parsed = streams.Do(base::Context(), parse);
  ASSERT_TRUE(parsed) << parsed.error().message();
  auto parse_events = testkit::ParseNamedEvents(parsed->body);
  ASSERT_TRUE(parse_events) << parsed->body;
  ASSERT_GE(parse_events->size(), 2u);
  ASSERT_EQ(parse_events->back().name, "done") << parsed->body;
  const nlohmann::json doc = (*parse_events)[parse_events->size() - 2].data;
  net::ClientRequest summarize{"POST", root + "/api/summary/stream"};
  summarize.header.Set("Content-Type", "application/json");
  summarize.body = nlohmann::json{{"markdown", doc["markdown"]}, {"model_name", "tiny-llama"}}.dump();
  auto summary = streams.Do(base::Context(), summarize);
  ASSERT_TRUE(summary) << summary.error().message();
  auto events = testkit::ParseNamedEvents(summary->body);
  ASSERT_TRUE(events) << summary->body;
  std::vector<std::string> steps;
  int finals = 0;
  for (const auto& e : *events) {
    if (e.name == "step_start") steps.push_back(e.data.value("step", ""));
    if (e.name == "final") ++finals;
  }
  ASSERT_FALSE(events->empty());
  ASSERT_FALSE(steps.empty()) << summary->body;
  EXPECT_EQ(steps.front(), "outline") << summary->body;
  if (finals > 0) {
    EXPECT_EQ(steps, (std::vector<std::string>{"outline", "detailed", "keywords", "citations"})) << summary->body;
    EXPECT_EQ(finals, 1) << summary->body;
    EXPECT_EQ(events->back().name, "done") << summary->body;
  } else {
    EXPECT_EQ(events->back().name, "error") << summary->body;
    EXPECT_EQ(events->back().data.value("code", ""), "summary_failed") << summary->body;
    EXPECT_NE(events->back().data.value("message", "").find("the model wrote no summary"), std::string::npos)
        << summary->body;
  }

  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, pkg.exe, "llama-server"));
}

TEST(ProductEngineTest, ThePanelImportsStartsTheTinyModelAndStopsItFromHome) {
  const std::string exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const std::string model = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, model);
  auto suite = testkit::NodeSuite("panel");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  ProductHome home;
  auto pkg = InstallLlamaBuild(home, exe);
  BrindellProcess b(home.path());
  std::string root, panel;
  ASSERT_NO_FATAL_FAILURE(StartAndBoot(b, root, panel));
  auto run = testkit::RunNode(*suite / "pages.mjs", {"engine", panel, model}, {}, testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());
  EXPECT_TRUE(testkit::ProcessesRunning(pkg.exe).empty()) << "the engine runs on after the stop";
  testutil::StopAndExpectNothingLeft(b, pkg.exe, "llama-server");
}

// The assistant's page streams a turn from llama-server with the tiny
// model and shows the engine's generation speed. Disabled: the tiny model's
// unbounded answer to the chat agent's request trips llama-server's output
// parser ("does not match the expected peg-native format"), which the page
// shows as the run's error; the start option max_tokens does not bound it.
TEST(ProductEngineTest, ThePanelChatStreamsATurnFromTheTinyModelWithItsTokensPerSecond) {
  const std::string exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const std::string tiny = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, tiny);
  auto suite = testkit::NodeSuite("panel");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  ProductHome home;
  // The chat agent asks for no answer limit, so the tiny model writes until
  // its context is full: the copy that writes whole characters, which
  // llama-server's output parser accepts (testing/tiny_model.h).
  const std::string model = (home.path() / "tiny-llama.gguf").string();
  auto copied = testkit::WriteWholeCharacterModel(tiny, model);
  ASSERT_TRUE(copied) << copied.error().message();
  auto pkg = InstallLlamaBuild(home, exe);
  BrindellProcess b(home.path());
  std::string root, panel;
  ASSERT_NO_FATAL_FAILURE(StartAndBoot(b, root, panel));
  nlohmann::json import = {{"source", "gguf"},
                           {"name", "tiny-llama"},
                           {"type", "text-generation"},
                           {"main_gguf_path", model},
                           {"context_size", 2048}};
  auto imported = PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
  ASSERT_TRUE(imported) << imported.error().message();
  const nlohmann::json start = {{"model", "tiny-llama"}, {"llamacpp", {{"context_size", 2048}, {"threads", 1}}}};
  auto started = PanelCall(panel, "ModelService", "StartModel", nlohmann::json::array({start.dump()}),
                           testkit::Deadline(testkit::Slow::kModelStart));
  ASSERT_TRUE(started) << started.error().message();
  auto run =
      testkit::RunNode(*suite / "chat.mjs", {"engine", panel, BRINDELL_TEST_ARTIFACTS_DIR}, {}, testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());
  testutil::StopAndExpectNothingLeft(b, pkg.exe, "llama-server");
}

// The work page: a turn typed there runs on llama-server with the tiny model
// and its answer shows on the page.
TEST(ProductEngineTest, ThePanelWorkPageRunsATurnOnTheTinyModelAndShowsItsAnswer) {
  const std::string exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const std::string tiny = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, tiny);
  auto suite = testkit::NodeSuite("panel");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  ProductHome home("work:\n  enabled: true\n  model: tiny-llama\n  memory:\n    enabled: true\n"
                   "    auto_extract: false\n");
  const std::string model = (home.path() / "tiny-llama.gguf").string();
  auto copied = testkit::WriteWholeCharacterModel(tiny, model);
  ASSERT_TRUE(copied) << copied.error().message();
  auto pkg = InstallLlamaBuild(home, exe);
  BrindellProcess b(home.path());
  std::string root, panel;
  ASSERT_NO_FATAL_FAILURE(StartAndBoot(b, root, panel));
  // The work agent's prompt and tools want room; the answer is kept short.
  nlohmann::json import = {{"source", "gguf"},
                           {"name", "tiny-llama"},
                           {"type", "text-generation"},
                           {"main_gguf_path", model},
                           {"context_size", 16384}};
  auto imported = PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
  ASSERT_TRUE(imported) << imported.error().message();
  const nlohmann::json start = {{"model", "tiny-llama"},
                                {"llamacpp", {{"max_tokens", 48}, {"context_size", 16384}, {"threads", 1}}}};
  auto started = PanelCall(panel, "ModelService", "StartModel", nlohmann::json::array({start.dump()}),
                           testkit::Deadline(testkit::Slow::kModelStart));
  ASSERT_TRUE(started) << started.error().message();
  auto run = testkit::RunNode(*suite / "workpages.mjs", {"engine", panel, BRINDELL_TEST_ARTIFACTS_DIR}, {},
                              testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());
  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, pkg.exe, "llama-server"));
}

TEST(ProductEngineTest, TranscribesTheSpokenClipThroughTheOpenAIClientOnWhisperServerAndLeavesNothingRunning) {
  const std::string exe = Env("BRINDELL_TEST_WHISPER_SERVER");
  const std::string model = Env("BRINDELL_TEST_TINY_WHISPER");
  const std::string wav = Env("BRINDELL_TEST_HELLO_WAV");
  BRINDELL_SKIP_UNLESS_REAL_WHISPER(exe, model, wav);
  auto suite = testkit::NodeSuite("openai");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }

  ProductHome home;
  // The build folder's server and shared libraries, links kept, as the
  // installed whisper.cpp package; the tiny model as the installed
  // catalogue model, both under the vendor the program will detect.
  const auto p = manifest::CurrentPlatform();
  const std::string vendor = ProgramVendor();
  const fs::path install = home.data() / "runtimes" / "whisper-cpp" / p.os / p.arch / vendor / "1.9.2";
  CopyEngineBuild(exe, "whisper-server", install);
  const fs::path installed_exe = install / "whisper-server";
  const fs::path model_dir = home.data() / "models" / "whisper-base" / p.os / p.arch / vendor;
  fs::create_directories(model_dir);
  fs::copy_file(model, model_dir / "ggml-base.bin");
  BrindellProcess b(home.path());
  std::string root, panel;
  ASSERT_NO_FATAL_FAILURE(StartAndBoot(b, root, panel));

  // The transcription starts the model on demand.
  auto run =
      testkit::RunNode(*suite / "transcriptions_engine.mjs", {root, "whisper-base", wav}, {}, testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());
  EXPECT_FALSE(testkit::ProcessesRunning(installed_exe).empty()) << "the transcription ran without the engine";

  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, installed_exe, "whisper-server"));
}

TEST(ProductEngineTest, AWorkTurnStreamsFromLlamaServerThroughOurAPIAndTheHistoryShowsIt) {
  const std::string exe = Env("BRINDELL_TEST_LLAMA_SERVER");
  const std::string tiny = Env("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, tiny);
  auto suite = testkit::NodeSuite("agui");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }

  // The work agent's model is the tiny one; automatic memory extraction
  // would only give the tiny model a second task after the turn.
  ProductHome home("work:\n  enabled: true\n  model: tiny-llama\n  memory:\n    enabled: true\n"
                   "    auto_extract: false\n    preload_limit: 12\n");
  // The copy that writes whole characters: llama-server refuses the random
  // model's broken bytes in an answer of any length (testing/tiny_model.h).
  const std::string model = (home.path() / "tiny-llama.gguf").string();
  auto copied = testkit::WriteWholeCharacterModel(tiny, model);
  ASSERT_TRUE(copied) << copied.error().message();
  auto pkg = InstallLlamaBuild(home, exe);
  BrindellProcess b(home.path());
  std::string root, panel;
  ASSERT_NO_FATAL_FAILURE(StartAndBoot(b, root, panel));
  auto enabled = PanelCall(panel, "WorkService", "IsEnabled", nlohmann::json::array(), 10s);
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_EQ(*enabled, true);

  // The work agent's prompt and tools want room; the answer is kept short.
  nlohmann::json import = {{"source", "gguf"},
                           {"name", "tiny-llama"},
                           {"type", "text-generation"},
                           {"main_gguf_path", model},
                           {"context_size", 16384}};
  auto imported = PanelCall(panel, "ModelService", "ImportLocalModel", nlohmann::json::array({import.dump()}), 60s);
  ASSERT_TRUE(imported) << imported.error().message();
  const nlohmann::json start = {{"model", "tiny-llama"},
                                {"llamacpp", {{"max_tokens", 48}, {"context_size", 16384}, {"threads", 1}}}};
  auto started = PanelCall(panel, "ModelService", "StartModel", nlohmann::json::array({start.dump()}),
                           testkit::Deadline(testkit::Slow::kModelStart));
  ASSERT_TRUE(started) << started.error().message();

  // The runner built at start could not find the model yet; the turn finds it.
  auto run = testkit::RunNode(*suite / "work.mjs", {root, "engine-work", "Say hello."}, {}, testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());
  EXPECT_FALSE(testkit::ProcessesRunning(pkg.exe).empty()) << "the turn ran without the engine";
  auto threads = PanelCall(panel, "WorkService", "ListWorkSessions", nlohmann::json::array(), 10s);
  ASSERT_TRUE(threads) << threads.error().message();
  ASSERT_EQ(threads->size(), 1u) << threads->dump();
  EXPECT_EQ((*threads)[0]["threadID"], "engine-work");

  ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, pkg.exe, "llama-server"));
}

}  // namespace
}  // namespace brindell::desktop
