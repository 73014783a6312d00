// The work settings on the running program: a save from the settings page
// (the system configuration's work section) and a SetWorkConfig call both
// reach the next /work turn and are what both pages read back; a body that
// names a few keys changes those keys only, and limits that would stop the
// agent are refused by name.
#include "base/file.h"
#include "base/text/json.h"
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "net/client/client.h"
#include "runtime/contract/vendor.h"
#include "testing/common/wait.h"
#include "testing/llama_package.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

class WorkSettingsProgram {
 public:
  WorkSettingsProgram() {
    ws_ = home_.path() / "Projects" / "mine";
    fs::create_directories(ws_);
    std::ofstream(home_.data() / "config.yaml", std::ios::app)
        << "work:\n  enabled: true\n  model: tiny-llama\n  workspace_root: " << ws_.string()
        << "\n  tool_profile: adaptive\n  max_tool_iterations: 1\n  tools:\n    exec_command:\n      enabled: true\n"
        << "    file: true\n    http_fetch: true\n";
    const auto p = manifest::CurrentPlatform();
    llama_ = testkit::InstallLlamaPackage(home_.data() / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server",
                                          p.os, p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                          testutil::kShippedLlamaVersion);
    // Every request that offers tools asks for one command; each request is logged.
    const json behaviour = {
        {"reply", "Done."},
        {"tool_call", {{"name", "exec_command"}, {"arguments", {{"command", "echo hi"}}}}},
        {"request_log", (home_.path() / "requests.jsonl").string()},
        {"tokens_per_second", 400}};
    std::ofstream(llama_.exe.parent_path() / "fake-llama-server.json") << behaviour.dump();
    gguf_ = home_.path() / "models" / "tiny-llama.gguf";
    testutil::WriteTinyLlamaGGUF(gguf_);
  }

  // Starts the program; the model is imported on the first start.
  void Start(bool import) {
    b_ = std::make_unique<testutil::BrindellProcess>(home_.path());
    ASSERT_TRUE(b_->Start());
    panel_ = b_->Address("panel");
    api_ = b_->Address("api");
    ASSERT_FALSE(panel_.empty());
    ASSERT_TRUE(testutil::BootDone(panel_));
    if (import) {
      auto imported = testutil::ImportGGUF(panel_, "tiny-llama", gguf_, 1024);
      ASSERT_TRUE(imported) << imported.error().message();
    }
  }
  void Stop() { testutil::StopAndExpectNothingLeft(*b_, llama_.exe, "llama-server"); }

  base::Result<json> Call(const std::string& service, const std::string& method, const json& args) {
    return testutil::PanelCall(panel_, service, method, args, 60s);
  }
  // The work section as the work page and the settings page read it; the
  // two must agree.
  json Work() {
    auto work = Call("WorkService", "GetWorkConfig", json::array());
    auto system = Call("RuntimeService", "GetSystemConfig", json::array());
    EXPECT_TRUE(work && system);
    if (!work || !system) return json();
    EXPECT_EQ((*system)["config"]["work"], *work) << "the settings page reads what the agent holds";
    return *work;
  }

  // What the model was asked during one /work turn: the tool names of each request.
  std::vector<std::set<std::string>> Turn(const std::string& id) {
    const std::string log = (home_.path() / "requests.jsonl").string();
    const std::size_t before = base::ReadFile(log).value_or("").size();
    net::Client client(net::ClientOptions{.timeout = 180s});
    net::ClientRequest req{"POST", api_.substr(0, api_.size() - 3) + "/work"};
    req.header.Set("Content-Type", "application/json");
    req.body = json{{"threadId", "t-" + id},
                    {"runId", "r-" + id},
                    {"state", {{"model", "tiny-llama"}, {"workspace_root", ws_.string()}}},
                    {"messages", {{{"id", "m-" + id}, {"role", "user"}, {"content", "say hi"}}}}}
                   .dump();
    auto got = client.Send(base::Context(), req);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    const std::string events = (*got)->ReadAll().value_or("");
    EXPECT_EQ((*got)->status, 200) << events;
    EXPECT_NE(events.find("\"type\":\"RUN_FINISHED\""), std::string::npos) << events;
    std::vector<std::set<std::string>> asked;
    std::istringstream lines(base::ReadFile(log).value_or("").substr(before));
    for (std::string line; std::getline(lines, line);) {
      auto body = base::ParseJSON(line);
      if (!body || !body->is_object()) continue;
      std::set<std::string> tools;
      for (const auto& t : body->value("tools", json::array())) tools.insert(t["function"].value("name", ""));
      asked.push_back(std::move(tools));
    }
    return asked;
  }

  static bool Offered(const std::vector<std::set<std::string>>& asked, const std::string& tool) {
    return !asked.empty() && asked.front().contains(tool);
  }

 private:
  testutil::ProductHome home_;
  fs::path ws_;
  fs::path gguf_;
  testkit::InstalledLlamaPackage llama_;
  std::unique_ptr<testutil::BrindellProcess> b_;
  std::string panel_;
  std::string api_;
};

TEST(WorkSettingsTest, BothRoadsReachTheNextTurnAndBothPagesAndChangeOnlyWhatTheyName) {
  WorkSettingsProgram p;
  ASSERT_NO_FATAL_FAILURE(p.Start(true));
  const auto first = p.Turn("1");
  ASSERT_TRUE(WorkSettingsProgram::Offered(first, "exec_command"));
  ASSERT_TRUE(WorkSettingsProgram::Offered(first, "web_fetch"));

  // The settings page's save reaches the running agent.
  auto saved = p.Call("RuntimeService", "UpdateSystemConfig",
                      json::array({{{"work", {{"tools", {{"exec_command", {{"enabled", false}}}}}}}}}));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ((*saved)["config"]["work"]["tools"]["exec_command"]["enabled"], false);
  EXPECT_EQ((*saved)["applies_at_next_start"], json::array());
  EXPECT_EQ(p.Work()["tools"]["exec_command"]["enabled"], false);
  EXPECT_FALSE(WorkSettingsProgram::Offered(p.Turn("2"), "exec_command"));

  // SetWorkConfig's change is what the settings page reads.
  auto set = p.Call("WorkService", "SetWorkConfig", json::array({{{"tools", {{"exec_command", {{"enabled", true}}}}}}}));
  ASSERT_TRUE(set) << set.error().message();
  auto system = p.Call("RuntimeService", "GetSystemConfig", json::array());
  ASSERT_TRUE(system);
  EXPECT_EQ((*system)["config"]["work"]["tools"]["exec_command"]["enabled"], true);
  EXPECT_TRUE(WorkSettingsProgram::Offered(p.Turn("3"), "exec_command"));

  // Each body changes exactly the keys it names, by either road.
  struct Case {
    const char* road;  // "page" or "set"
    json body;
    const char* refused;  // the field a refusal names, or null
  };
  const Case cases[] = {
      // A call that names the agent's main settings only: the tools, the
      // scheduling and the rest stay as they are.
      {"set",
       {{"enabled", true},
        {"model", "tiny-llama"},
        {"max_tool_iterations", 3},
        {"max_llm_calls", 9},
        {"tool_profile", "adaptive"},
        {"memory", {{"enabled", true}, {"auto_extract", false}, {"preload_limit", 4}}}},
       nullptr},
      {"page", {{"tools", {{"http_fetch", false}}}}, nullptr},
      {"page", {{"memory", {{"preload_limit", 6}}}}, nullptr},
      {"set", {{"model_scheduling", {{"idle_delay_seconds", 7}}}}, nullptr},
      {"page", {{"model_scheduling", {{"local_concurrency", 2}}}, {"post_tool_force_continue", true}}, nullptr},
      {"set", {{"model_scheduling", {{"local_concurrency", 0}}}}, "model_scheduling.local_concurrency"},
      {"page", {{"model_scheduling", {{"max_pending_threads", 0}}}}, "model_scheduling.max_pending_threads"},
      {"set", {{"max_llm_calls", -9}}, "max_llm_calls"},
      {"page", {{"tools", {{"file", "yes"}}}}, "tools.file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.road) + " " + c.body.dump());
    const json before = p.Work();
    auto answer = std::string(c.road) == "page"
                      ? p.Call("RuntimeService", "UpdateSystemConfig", json::array({{{"work", c.body}}}))
                      : p.Call("WorkService", "SetWorkConfig", json::array({c.body}));
    json want = before;
    if (c.refused) {
      ASSERT_FALSE(answer);
      EXPECT_NE(answer.error().message().find(c.refused), std::string::npos) << answer.error().message();
      EXPECT_NE(answer.error().message().find("400"), std::string::npos) << answer.error().message();
    } else {
      ASSERT_TRUE(answer) << answer.error().message();
      want.merge_patch(c.body);
    }
    EXPECT_EQ(p.Work(), want);
  }
  // The larger tool budget set above is the next turn's.
  EXPECT_GT(p.Turn("4").size(), first.size());

  // What both roads saved is what the next start reads.
  const json held = p.Work();
  ASSERT_NO_FATAL_FAILURE(p.Stop());
  ASSERT_NO_FATAL_FAILURE(p.Start(false));
  EXPECT_EQ(p.Work(), held);
  const auto after_restart = p.Turn("5");
  EXPECT_TRUE(WorkSettingsProgram::Offered(after_restart, "exec_command"));
  EXPECT_FALSE(WorkSettingsProgram::Offered(after_restart, "web_fetch"));
  p.Stop();
}

}  // namespace
}  // namespace brindell::desktop
