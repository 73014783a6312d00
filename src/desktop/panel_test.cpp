// The web panel as a user meets it: the brindell executable, headless, with
// fake-llama-server as its llama.cpp runtime, its panel driven in Chromium by
// the panel suite (tests/node/panel); the bridge names the panel's client
// calls checked against what start-up registers; and the chat's Markdown
// reader checked under node.
#include "desktop/test_util.h"
#include "manager/localmodel/gguf_writer.h"
#include "manifest/platform.h"
#include "runtime/contract/vendor.h"
#include "testing/common/port.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "utils/gpu/hardware.h"
#include "zip/writer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

namespace brindell::desktop {
namespace {

using namespace std::chrono_literals;
using testutil::BrindellProcess;

class PanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto suite = testkit::NodeSuite("panel");
    if (!suite) {
      if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
      GTEST_SKIP() << suite.error().message();
    }
    suite_ = *suite;
    if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
    webpanel_ = std::filesystem::path(BRINDELL_SOURCE_DIR) / "webpanel";
    if (!std::filesystem::exists(webpanel_ / "node_modules" / ".bin" / "tsc")) {
      GTEST_SKIP() << "the panel's packages are not installed (scripts/node-deps webpanel)";
    }
    home_ = std::filesystem::temp_directory_path() / ("brindell-panel-" + std::to_string(::getpid()));
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / ".brindell");
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    std::ofstream(home_ / ".brindell" / "config.yaml") << "api:\n  port: " << testkit::FreeLoopbackPort() << "\n";
    const auto p = manifest::CurrentPlatform();
    auto llama = testkit::InstallLlamaPackage(home_ / ".brindell" / "runtimes",
                                              std::filesystem::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                              p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                              testutil::kShippedLlamaVersion);
    llama_exe_ = llama.exe;
    // The engine dies while loading, with a line the page must show.
    std::ofstream(llama.exe.parent_path() / "fake-llama-server.json")
        << R"({"exit_log": "fake start failure: no such tensor 'blk.0.attn'", "exit_code": 1})";
    gguf_ = home_ / "models" / "tiny-llama.gguf";
    testutil::WriteTinyLlamaGGUF(gguf_);
  }
  void TearDown() override {
    if (!home_.empty()) std::filesystem::remove_all(home_);
  }

  // The panel's address once the boot is done.
  std::string StartedPanel(BrindellProcess& b) {
    if (!b.Start()) return "";
    std::string panel = b.Address("panel");
    if (panel.empty()) return "";
    testutil::BootDone(panel);
    return panel;
  }

  std::filesystem::path suite_, webpanel_, home_, gguf_, llama_exe_;
};

// The chat's Markdown reader and highlighter run under node alone: no
// program and no browser.
TEST(PanelScriptTest, MarkdownReadsPipeTablesAndColoursCode) {
  auto suite = testkit::NodeSuite("panel");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  const std::filesystem::path webpanel = std::filesystem::path(BRINDELL_SOURCE_DIR) / "webpanel";
  if (!std::filesystem::exists(webpanel / "node_modules" / "prismjs")) {
    GTEST_SKIP() << "the panel's packages are not installed (scripts/node-deps webpanel)";
  }
  auto run = testkit::RunNode(*suite / "markdown.mjs", {webpanel.string()}, {}, testkit::Scaled(120s));
  EXPECT_FALSE(run.timed_out) << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

TEST_F(PanelTest, EveryServiceAndMethodThePanelCallsIsRegistered) {
  BrindellProcess b(home_);
  std::string panel = StartedPanel(b);
  ASSERT_FALSE(panel.empty());
  auto run = testkit::RunNode(suite_ / "names.mjs", {panel, webpanel_.string()}, {}, testkit::Scaled(120s));
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

TEST_F(PanelTest, PagesRenderActAndKeepSettingsOverARestart) {
  const std::string artifacts = BRINDELL_TEST_ARTIFACTS_DIR;
  {
    BrindellProcess b(home_);
    std::string panel = StartedPanel(b);
    ASSERT_FALSE(panel.empty());
    auto run =
        testkit::RunNode(suite_ / "pages.mjs",
                         {"first", panel, (home_ / ".brindell" / "config.yaml").string(), artifacts, gguf_.string()},
                         {}, testkit::Scaled(240s));
    EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
    testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
  }
  BrindellProcess again(home_);
  std::string panel = StartedPanel(again);
  ASSERT_FALSE(panel.empty());
  auto run = testkit::RunNode(suite_ / "pages.mjs", {"restart", panel}, {}, testkit::Scaled(120s));
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(again, llama_exe_, "llama-server");
}

// The Models page at a desktop's and two phones' widths: the import beside
// the catalogue, or a button at the top that goes to it past the list.
TEST_F(PanelTest, TheModelsPageKeepsItsImportInReachAtEveryWidth) {
  BrindellProcess b(home_);
  std::string panel = StartedPanel(b);
  ASSERT_FALSE(panel.empty());
  auto run = testkit::RunNode(suite_ / "models.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR}, {}, testkit::Scaled(120s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// The assistant's page: the fake engine thinks, then answers in Markdown
// with raw HTML in it; "long story" gets an answer long enough to stop.
TEST_F(PanelTest, ChatStreamsStopsReopensAndShowsResearchImagesAndRefusals) {
  std::string long_story;
  for (int i = 0; i < 3000; ++i) long_story += "word" + std::to_string(i) + " ";
  const nlohmann::json behaviour = {
      {"reply", "Hello from the **tiny** model. <b>raw</b>\n\n```python\nprint('hi')\n```\n"},
      {"replies", {{{"when", "long story"}, {"reply", long_story}}}},
      {"reasoning", "The user greets me, so I greet back."},
      {"tokens_per_second", 40},
      {"load_delay_ms", 1500}};
  const std::filesystem::path sidecar = llama_exe_.parent_path() / "fake-llama-server.json";
  std::ofstream(sidecar) << behaviour.dump();
  BrindellProcess b(home_);
  std::string panel = StartedPanel(b);
  ASSERT_FALSE(panel.empty());
  // Imported, not started: the first turn loads it on demand.
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf_, 512);
  ASSERT_TRUE(imported) << imported.error().message();
  auto run = testkit::RunNode(suite_ / "chat.mjs", {"fake", panel, BRINDELL_TEST_ARTIFACTS_DIR, sidecar.string()}, {},
                              testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// The work agent's pages and the runtime pages in one browser session: a
// scripted endpoint model (served by the suite) asks for a shell command,
// saves an artifact and schedules a job; jobs are made, paused, run and
// deleted on the jobs page; a skill ZIP is imported; the fake engine runs a
// benchmark over the model started by hand and gives it back; the
// environment is checked.
TEST_F(PanelTest, WorkPagesRunAToolTurnImportASkillBenchmarkAndCheckTheEnvironment) {
  // The workspace is set from the start: the skill the model writes lies in
  // its "skills" folder (in the default layout no skill folder is the model's
  // to write).
  const std::filesystem::path workspace = home_ / "workspace";
  std::filesystem::create_directories(workspace);
  std::ofstream(home_ / ".brindell" / "config.yaml")
      << "api:\n  port: " << testkit::FreeLoopbackPort() << "\nwork:\n  enabled: true\n  model: tiny-llama\n"
      << "  workspace_root: " << workspace.string() << "\n"
      << "  memory:\n    enabled: true\n    auto_extract: false\n";
  // A scheduled job's run may reach the fake engine (the runner's own model)
  // or the scripted one; both answer its task alike. Each start takes a
  // moment, so that the benchmark's progress is on the page for a while.
  std::ofstream(llama_exe_.parent_path() / "fake-llama-server.json")
      << R"({"reply": "Benchmark answer.", "tokens_per_second": 400, "load_delay_ms": 1200,)"
      << R"( "replies": [{"when": "panel-job-task", "reply": "panel-job-result: the report is written"}]})";
  const std::filesystem::path zip_path = home_ / "panel-skill.zip";
  {
    auto writer = zip::ZipWriter::Create(zip_path.string());
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE((*writer)->AddBytes("panel-skill/SKILL.md",
                                    "---\nname: panel-skill\ndescription: A skill the panel imports\nmetadata:\n"
                                    "  zuduvozu: {primaryEnv: PANEL_SKILL_TOKEN, requires: {env: [PANEL_SKILL_TOKEN]}}\n"
                                    "---\nSay hello.\n"));
    ASSERT_TRUE((*writer)->Close());
  }
  BrindellProcess b(home_);
  std::string panel = StartedPanel(b);
  ASSERT_FALSE(panel.empty());
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf_, 2048);
  ASSERT_TRUE(imported) << imported.error().message();
  auto run = testkit::RunNode(suite_ / "workpages.mjs",
                              {"fake", panel, BRINDELL_TEST_ARTIFACTS_DIR, zip_path.string(), workspace.string()}, {},
                              testkit::Scaled(400s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// Every page the English panel offers, on a fresh program, in English only.
TEST_F(PanelTest, TheEnglishPanelShowsNoChineseOfItsOwnOnAnyPage) {
  BrindellProcess b(home_);
  std::string panel = StartedPanel(b);
  ASSERT_FALSE(panel.empty());
  auto run = testkit::RunNode(suite_ / "language.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR}, {}, testkit::Scaled(240s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// The first start without network: no llama.cpp installed, and every
// download goes to a proxy on a loopback port that nothing listens on, so
// nothing leaves this machine and the download fails as it does offline.
// The engine the page then gets by hand (fake-llama-server, copied where the
// page says) starts the model after a restart, still without network.
TEST_F(PanelTest, AnOfflineFirstStartSaysTheEngineIsDownloadedOnceAndWhereAHandBuiltOneGoes) {
  std::filesystem::remove_all(home_ / ".brindell" / "runtimes" / "llama.cpp");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  std::vector<std::string> offline;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    offline.push_back(std::string(name) + "=" + proxy);
  }
  auto started = [&](BrindellProcess& b) -> std::string {
    if (!b.Start({"--headless"}, offline)) return "";
    std::string panel = b.Address("panel");
    if (panel.empty()) return "";
    testutil::BootDone(panel);
    return panel;
  };
  const auto p = manifest::CurrentPlatform();
  const std::filesystem::path hand_built = home_ / ".brindell" / "runtimes" / "llama.cpp" / p.os / p.arch /
                                           runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()) /
                                           testutil::kShippedLlamaVersion / "llama-server";
  {
    BrindellProcess b(home_);
    const std::string panel = started(b);
    ASSERT_FALSE(panel.empty());
    auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf_, 512);
    ASSERT_TRUE(imported) << imported.error().message();
    const std::filesystem::path fake = std::filesystem::path(BRINDELL_TOOLS_DIR) / "fake-llama-server";
    auto run = testkit::RunNode(suite_ / "offline.mjs",
                                {"offline", panel, BRINDELL_TEST_ARTIFACTS_DIR, fake.string(), "tiny-llama"}, {},
                                testkit::Scaled(300s));
    EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
    ASSERT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
    // The folder the page named is the one the runtime reads.
    ASSERT_TRUE(std::filesystem::exists(hand_built)) << run.output;
    testutil::StopAndExpectNothingLeft(b, hand_built, "llama-server");
  }
  BrindellProcess again(home_);
  const std::string panel = started(again);
  ASSERT_FALSE(panel.empty());
  auto run = testkit::RunNode(suite_ / "offline.mjs", {"hand-built", panel, BRINDELL_TEST_ARTIFACTS_DIR, "tiny-llama"},
                              {}, testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(again, hand_built, "llama-server");
}

// The offline and refused paths at a desktop's and a phone's width: no
// engine installed and every download sent to a loopback port nothing
// listens on, the account and update servers the build's placeholders, no
// sound server. Each refusal is worded, each button that cannot work is
// disabled with its reason, and no page shows raw codes or requests.
TEST_F(PanelTest, TheOfflineAndRefusedPathsSayWhyInWordsAndDisabledButtonsGiveTheirReasons) {
  std::filesystem::remove_all(home_ / ".brindell" / "runtimes" / "llama.cpp");
  const std::string proxy = "http://127.0.0.1:" + std::to_string(testkit::FreeLoopbackPort());
  std::vector<std::string> offline;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    offline.push_back(std::string(name) + "=" + proxy);
  }
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start({"--headless"}, offline));
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(testutil::BootDone(panel)) << b.LogTail();
  auto run = testkit::RunNode(suite_ / "refusals.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR}, {}, testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// The panel's words for every code the services give the pages, in each of
// its languages; no program is needed.
TEST(PanelWordsTest, EveryServiceCodeAndFixedTextThePagesShowHasWordsInEachLanguage) {
  auto suite = testkit::NodeSuite("panel");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  auto run = testkit::RunNode(*suite / "words.mjs", {BRINDELL_SOURCE_DIR}, {}, testkit::Scaled(60s));
  EXPECT_EQ(run.exit_code, 0) << run.output;
}

// Every page from a phone's width to a desktop's, with the heavy pages
// holding something: the imported model's row, a chat turn whose answer has
// a long code line, a table and an unbroken word, and a benchmark report.
TEST_F(PanelTest, EveryPageFitsItsWindowFromPhoneToDesktopWithTheRailOrItsMenuInView) {
  const std::string long_line = "printf '%s\\n' " + std::string(180, 'x');
  const std::string reply = "Here is the **wide** answer.\n\n```sh\n" + long_line +
                            "\n```\n\n| model | tokens/s | context |\n|---|---|---|\n| tiny-llama | 400 | 2048 |\n\n" +
                            "unbroken-" + std::string(120, 'w') + "\n";
  std::ofstream(llama_exe_.parent_path() / "fake-llama-server.json")
      << nlohmann::json{{"reply", reply}, {"tokens_per_second", 400}}.dump();
  BrindellProcess b(home_);
  std::string panel = StartedPanel(b);
  ASSERT_FALSE(panel.empty());
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf_, 2048);
  ASSERT_TRUE(imported) << imported.error().message();
  auto run = testkit::RunNode(suite_ / "layout.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR, "tiny-llama"}, {},
                              testkit::Scaled(400s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// Home opened while the start-up still restores the last chat model (its
// engine slow to load) reaches the ready state with the model running, from
// the events alone; then, idle over a minute of the page's own time, it asks
// for no listing again, and Models lists the catalogue once over two visits.
TEST_F(PanelTest, HomeFollowsTheStartUpAndTheModelsByTheirEvents) {
  const std::filesystem::path engine_flags = llama_exe_.parent_path() / "fake-llama-server.json";
  std::ofstream(engine_flags) << "{}";
  {
    BrindellProcess b(home_);
    std::string panel = StartedPanel(b);
    ASSERT_FALSE(panel.empty());
    auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf_, 512);
    ASSERT_TRUE(imported) << imported.error().message();
    auto chosen =
        testutil::PanelCall(panel, "ModelService", "SetCurrentChatModel", nlohmann::json::array({"tiny-llama"}), 30s);
    ASSERT_TRUE(chosen) << chosen.error().message();
    auto started = testutil::PanelCall(panel, "ModelService", "StartModel",
                                       nlohmann::json::array({nlohmann::json{{"model", "tiny-llama"}}.dump()}),
                                       testkit::Deadline(testkit::Slow::kModelStart));
    ASSERT_TRUE(started) << started.error().message();
    // Running at the shutdown: the next start restores it.
    ASSERT_NO_FATAL_FAILURE(testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server"));
  }
  // The restored model's load goes on until the page has seen the start-up
  // and writes this file: however slowly the machine runs, Home opens while
  // the restore still waits, and nothing waits longer than that.
  const std::filesystem::path loaded = home_ / "let-the-load-end";
  std::ofstream(engine_flags) << nlohmann::json{{"load_wait_for", loaded.string()}}.dump();
  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  auto booting = testkit::RunNode(
      suite_ / "home.mjs", {"booting", panel, BRINDELL_TEST_ARTIFACTS_DIR, "tiny-llama", loaded.string()}, {},
      testkit::Scaled(240s));
  EXPECT_EQ(booting.exit_code, 0) << testutil::BrowserRunReport(booting, home_);
  auto idle = testkit::RunNode(suite_ / "home.mjs", {"idle", panel, BRINDELL_TEST_ARTIFACTS_DIR}, {},
                               testkit::Scaled(120s));
  EXPECT_EQ(idle.exit_code, 0) << testutil::BrowserRunReport(idle, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// A session store a start could not open: Home says which and where its file lies.
TEST_F(PanelTest, HomeNamesAStoreTheStartSetAsideAndWhereItsFileLies) {
  std::ofstream(home_ / ".brindell" / "config.yaml", std::ios::app) << "work:\n  enabled: true\n  model: tiny-llama\n";
  const std::filesystem::path sessions = home_ / ".brindell" / "work-store" / "work_session_v2.sqlite3";
  std::filesystem::create_directories(sessions.parent_path());
  std::ofstream(sessions) << "not a database, long enough to be read as one's header\n";
  BrindellProcess b(home_);
  std::string panel = StartedPanel(b);
  ASSERT_FALSE(panel.empty());
  nlohmann::json listed;
  ASSERT_TRUE(testkit::Eventually([&] {
    auto got = testutil::PanelCall(panel, "StoreNoticeService", "ListSetAsideStores", nlohmann::json::array(), 10s);
    if (got) listed = *got;
    return got && listed.size() == 1;
  })) << listed.dump() << b.LogTail();
  const std::string aside = listed[0].value("aside", "");
  auto run = testkit::RunNode(suite_ / "home.mjs", {"aside", panel, BRINDELL_TEST_ARTIFACTS_DIR, sessions.string(), aside},
                              {}, testkit::Scaled(120s));
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// Another program holds the configured API port when the program starts, so
// the API listens on another: Home, opened as the program starts, shows the
// port the API answers on in its address, Copy and examples, and Settings
// shows it too; a port chosen in Settings reaches Home while it stays open.
TEST_F(PanelTest, HomeShowsThePortTheAPIListensOnWhenTheConfiguredOneIsTaken) {
  const int taken = testkit::FreeLoopbackPort();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(taken));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool held = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_TRUE(held) << "port " << taken;
  std::ofstream(home_ / ".brindell" / "config.yaml") << "api:\n  port: " << taken << "\n";
  const int next = testkit::FreeLoopbackPort();
  ASSERT_NE(next, taken);

  BrindellProcess b(home_);
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  ASSERT_FALSE(panel.empty());
  auto run = testkit::RunNode(
      suite_ / "home.mjs",
      {"moved", panel, BRINDELL_TEST_ARTIFACTS_DIR, std::to_string(taken), std::to_string(next)}, {},
      testkit::Scaled(180s));
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  // The program moved where Home followed it.
  EXPECT_EQ(b.Address("api"), "http://127.0.0.1:" + std::to_string(next) + "/v1");
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

// The API port moved in Settings: the assistant, the work agent and the
// summaries reach the API where it listens now, without a restart, a
// summary run before the move included (its calls' clients are kept).
TEST_F(PanelTest, AfterTheAPIPortMovesInSettingsChatWorkAndSummariesReachItWithoutARestart) {
  std::ofstream(home_ / ".brindell" / "config.yaml")
      << "api:\n  port: " << testkit::FreeLoopbackPort() << "\nwork:\n  enabled: true\n  model: tiny-llama\n";
  const nlohmann::json outline = {
      {"one_liner", "Tea is steamed or oxidised."}, {"tldr", {"Two teas."}}, {"outline", {{{"title", "Tea"}}}}};
  const nlohmann::json section = {{"heading", "Tea"}, {"body", "Tea is steamed or oxidised."}};
  const nlohmann::json keywords = {{"keywords", {{{"term", "tea"}, {"anchor", "sec-1"}}}}};
  std::ofstream(llama_exe_.parent_path() / "fake-llama-server.json")
      << nlohmann::json{{"reply", "Hello from the moved port."},
                        {"replies",
                         {{{"when", "【目录与概要】"}, {"reply", outline.dump()}},
                          {{"when", "【关键词】"}, {"reply", keywords.dump()}},
                          {{"when", "只针对【"}, {"reply", section.dump()}}}},
                        {"tokens_per_second", 400}}
             .dump();
  BrindellProcess b(home_);
  std::string panel = StartedPanel(b);
  ASSERT_FALSE(panel.empty());
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf_, 2048);
  ASSERT_TRUE(imported) << imported.error().message();
  const int next = testkit::FreeLoopbackPort();
  auto run = testkit::RunNode(suite_ / "moved.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR, std::to_string(next)}, {},
                              testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home_);
  EXPECT_EQ(b.Address("api"), "http://127.0.0.1:" + std::to_string(next) + "/v1");
  testutil::StopAndExpectNothingLeft(b, llama_exe_, "llama-server");
}

}  // namespace
}  // namespace brindell::desktop
