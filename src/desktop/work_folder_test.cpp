// The work agent's folder on the running program: a turn whose model runs a
// command leaves the person's folder with what the command wrote and nothing
// of the agent's own bookkeeping, which lives in the data folder; of the
// state an earlier build kept in the folder, what the program would trust
// stays where it was.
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

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every path below folder, relative to it and sorted.
std::vector<std::string> TreeOf(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WorkFolderTest, ATurnLeavesThePersonsFolderWithOnlyWhatItsCommandsWrote) {
  testutil::ProductHome home;
  const fs::path ws = home.path() / "Projects" / "mine";
  fs::create_directories(ws);
  ASSERT_TRUE(base::WriteFileAtomic(ws / "notes.md", "the person's notes\n"));
  // What an earlier build kept beside the person's files.
  fs::create_directories(ws / ".state");
  const std::string personas = R"({"version":1,"scopes":{}})";
  ASSERT_TRUE(base::WriteFileAtomic(ws / ".state" / "personas.json", personas));
  std::ofstream(home.data() / "config.yaml", std::ios::app)
      << "work:\n  enabled: true\n  model: tiny-llama\n  workspace_root: " << ws.string()
      << "\n  tool_profile: full\n  max_tool_iterations: 1\n  tools:\n    exec_command:\n      enabled: true\n";

  // Every request that offers tools runs one command; the one after it answers.
  const auto p = manifest::CurrentPlatform();
  auto llama = testkit::InstallLlamaPackage(home.data() / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server",
                                            p.os, p.arch, runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                            testutil::kShippedLlamaVersion);
  const nlohmann::json behaviour = {
      {"reply", "Done."},
      {"tool_call", {{"name", "exec_command"}, {"arguments", {{"command", "echo made > made-by-the-command.txt"}}}}},
      {"tokens_per_second", 400}};
  std::ofstream(llama.exe.parent_path() / "fake-llama-server.json") << behaviour.dump();
  const fs::path gguf = home.path() / "models" / "tiny-llama.gguf";
  testutil::WriteTinyLlamaGGUF(gguf);

  testutil::BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string panel = b.Address("panel");
  const std::string api = b.Address("api");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(testutil::BootDone(panel));
  auto imported = testutil::ImportGGUF(panel, "tiny-llama", gguf, 1024);
  ASSERT_TRUE(imported) << imported.error().message();

  net::Client client(net::ClientOptions{.timeout = 180s});
  net::ClientRequest req{"POST", api.substr(0, api.size() - 3) + "/work"};
  req.header.Set("Content-Type", "application/json");
  req.body = nlohmann::json{{"threadId", "w1"},
                            {"runId", "wr1"},
                            {"state", {{"model", "tiny-llama"}, {"workspace_root", ws.string()}}},
                            {"messages", {{{"id", "wm1"}, {"role", "user"}, {"content", "make a file"}}}}}
                 .dump();
  auto got = client.Send(base::Context(), req);
  ASSERT_TRUE(got) << got.error().message();
  const std::string events = (*got)->ReadAll().value_or("");
  EXPECT_EQ((*got)->status, 200) << events;
  EXPECT_NE(events.find("\"type\":\"RUN_FINISHED\""), std::string::npos) << events;
  EXPECT_NE(events.find("exec_command"), std::string::npos) << events;

  // The command ran in the person's folder; nothing else was added there.
  EXPECT_EQ(base::ReadFile(ws / "made-by-the-command.txt").value_or(""), "made\n");
  EXPECT_EQ(TreeOf(ws), (std::vector<std::string>{".state", ".state/personas.json", "made-by-the-command.txt",
                                                  "notes.md"}));
  // The agent's state is in the data folder. The personas' choice an earlier
  // build left in the workspace stays there: a command could have written it.
  const fs::path state = home.data() / "work-store" / "state";
  EXPECT_TRUE(fs::is_directory(state));
  EXPECT_EQ(base::ReadFile(ws / ".state" / "personas.json").value_or(""), personas);
  EXPECT_NE(base::ReadFile(state / "personas.json").value_or(""), personas);
  testutil::StopAndExpectNothingLeft(b, llama.exe, "llama-server");
}

}  // namespace
}  // namespace brindell::desktop
