// The assistant's research turn in Chromium through the real chat agent. The
// program runs in this process, its web search settings name
// tools/fake-search-server as every engine's site, and its llama.cpp runtime
// is fake-llama-server: each research step calls the web search for one
// query, and the written answer cites two sources. The run admits loopback
// addresses for its page reader, which only an in-process caller can do, so
// the sources' pages on the fake are really read.
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "platform/process/process.h"
#include "runtime/contract/vendor.h"
#include "testing/common/port.h"
#include "testing/common/scoped_env.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::InProcessProgram;

constexpr const char* kQuery = "When does the Fakeland harbour open";

// tools/fake-search-server as a child of the test.
class FakeSearch : public testutil::ToolServer {
 public:
  // Its pages come slowly, so that the research's live state lasts long
  // enough for the page to show it: on the fake's own pace the whole
  // research takes a few milliseconds.
  FakeSearch() : ToolServer("fake-search-server", {"--page-delay-ms", "250"}) {}
  // The targets of every request it got.
  std::vector<std::string> Requests() {
    net::Client client;
    auto r = client.Do(base::Context(), net::ClientRequest{.method = "GET", .url = URL() + "/_fake/requests"});
    if (!r || r->status != 200) return {};
    return nlohmann::json::parse(r->body)["requests"].get<std::vector<std::string>>();
  }
};

TEST(PanelResearchTest, AResearchTurnShowsItsQueriesAndSourcesLiveAndLinksItsCitations) {
  auto suite = testkit::NodeSuite("panel");
  if (!suite) {
    if (testkit::NodeSuiteRequired()) FAIL() << suite.error().message();
    GTEST_SKIP() << suite.error().message();
  }
  if (::access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "chromium is not installed";
  if (!fs::exists(fs::path(BRINDELL_SOURCE_DIR) / "webpanel" / "node_modules" / ".bin" / "tsc")) {
    GTEST_SKIP() << "the panel's packages are not installed (scripts/node-deps webpanel)";
  }
  FakeSearch search;
  ASSERT_TRUE(search.Ready());
  std::string sites;
  for (const char* key : {"bing_url", "so360_url", "sogou_url", "shenma_url", "toutiao_url", "cctv_url",
                          "chinanews_url", "zhwikipedia_url"}) {
    sites += std::string("  ") + key + ": " + search.URL() + "\n";
  }
  testutil::ProductHome home("web_search:\n" + sites);
  // The program in this process finds its folders and runtime folder through
  // these, as the executable would in the home of its own.
  testkit::ScopedEnv env_home("HOME", home.path().string());
  testkit::ScopedEnv env_run("XDG_RUNTIME_DIR", (home.path() / "run").string());
  testkit::ScopedEnv env_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");

  const auto p = manifest::CurrentPlatform();
  auto llama = testkit::InstallLlamaPackage(home.data() / "runtimes",
                                            fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os, p.arch,
                                            runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                            testutil::kShippedLlamaVersion);
  // Every request that offers tools (the research steps) searches; every
  // other one about the harbour gets the cited answer.
  const nlohmann::json behaviour = {
      {"reply", "I do not know."},
      {"replies", {{{"when", "Fakeland"}, {"reply", "The Fakeland harbour opens in May [1], with ferries from June [2]."}}}},
      {"tool_call", {{"name", "web_search"}, {"arguments", {{"queries", {kQuery}}}}}},
      {"tokens_per_second", 400}};
  std::ofstream(llama.exe.parent_path() / "fake-llama-server.json") << behaviour.dump();
  const fs::path gguf = home.path() / "models" / "tiny-llama.gguf";
  testutil::WriteTinyLlamaGGUF(gguf);

  InProcessProgram program(home.path(), false, [](std::string_view ip) { return ip == "127.0.0.1"; });
  const std::string panel = program.Address("panel");
  ASSERT_FALSE(panel.empty()) << program.Stop();
  ASSERT_TRUE(testutil::BootDone(panel));
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf, 2048);
  ASSERT_TRUE(imported) << imported.error().message();

  auto run = testkit::RunNode(*suite / "research.mjs", {panel, BRINDELL_TEST_ARTIFACTS_DIR, search.URL(), kQuery}, {},
                              testkit::Scaled(300s));
  EXPECT_FALSE(run.timed_out) << testutil::BrowserRunReport(run, home.path());
  EXPECT_EQ(run.exit_code, 0) << testutil::BrowserRunReport(run, home.path());
  if (run.exit_code != 0) {
    std::ifstream log(home.path() / ".cache" / "brindell" / "logs" / "Brindell.log");
    std::string line;
    std::vector<std::string> tail;
    while (std::getline(log, line)) {
      tail.push_back(line);
      if (tail.size() > 80) tail.erase(tail.begin());
    }
    for (const auto& l : tail) std::cerr << "program: " << l << "\n";
  }

  // The engines asked the fake's results page, and the page reader read
  // the sources' pages the results named.
  bool searched = false, read = false;
  for (const std::string& target : search.Requests()) {
    searched = searched || target.rfind("/search?q=", 0) == 0;
    read = read || target.rfind("/pages/", 0) == 0;
  }
  EXPECT_TRUE(searched);
  EXPECT_TRUE(read);
  EXPECT_EQ(program.Stop(), "");
}

}  // namespace
}  // namespace brindell::desktop
