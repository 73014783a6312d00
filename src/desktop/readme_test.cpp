// The README as a user follows it: every example it marks runs against a
// headless brindell with fake-llama-server as its llama.cpp engine and the
// README's model imported, so that the page cannot drift from the program;
// and its set-up commands name scripts that exist.
#include "base/text/text.h"
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "platform/process/process.h"
#include "runtime/contract/vendor.h"
#include "testing/common/temp_dir.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "utils/gpu/hardware.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

extern char** environ;

namespace brindell::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The name every example asks for: the name the README's user gave the model.
constexpr char kModel[] = "my-model";
// The address the examples are written for; the test's own program takes its place.
constexpr char kReadmeRoot[] = "http://127.0.0.1:8080";
// What the fake engine answers every chat with.
constexpr char kReply[] = "Hello from the fake engine.";

struct Block {
  std::string lang;
  std::string text;
};

// The fenced blocks that follow a "<!-- marker -->" line (blank lines may
// come between), by marker; a marker given twice is reported in dupes.
std::map<std::string, Block> MarkedBlocks(const std::string& markdown, std::vector<std::string>* dupes) {
  std::map<std::string, Block> out;
  std::istringstream in(markdown);
  std::string line, marker;
  Block* open = nullptr;
  while (std::getline(in, line)) {
    const std::string trimmed = base::TrimmedCopy(line);
    if (open != nullptr) {
      if (trimmed == "```") {
        open = nullptr;
      } else {
        open->text += line + "\n";
      }
      continue;
    }
    if (trimmed.rfind("<!--", 0) == 0 && trimmed.size() >= 7 && trimmed.substr(trimmed.size() - 3) == "-->") {
      marker = base::TrimmedCopy(trimmed.substr(4, trimmed.size() - 7));
      continue;
    }
    if (trimmed.rfind("```", 0) == 0 && !marker.empty()) {
      if (out.count(marker)) dupes->push_back(marker);
      open = &out[marker];
      *open = Block{base::TrimmedCopy(trimmed.substr(3)), ""};
      marker.clear();
      continue;
    }
    if (!trimmed.empty()) marker.clear();
  }
  return out;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The environment of this process with loopback kept off any proxy, for
// the shell examples (curl honours the proxy variables).
std::vector<std::string> ShellEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = base::ToLowerASCII(entry.substr(0, entry.find('=')));
    if (name != "no_proxy") env.push_back(entry);
  }
  env.push_back("no_proxy=127.0.0.1,localhost");
  env.push_back("NO_PROXY=127.0.0.1,localhost");
  return env;
}

struct Example {
  const char* name;   // marked "<!-- example: name -->"
  const char* lang;   // "sh" runs with bash, "js" as an ES module
  const char* needs;  // sh: the program it runs; js: the client suite whose packages it imports
};

TEST(ReadmeTest, SetUpNamesRealScriptsAndEveryExampleRunsOnAHeadlessBrindell) {
  const Example examples[] = {
      {"curl-chat", "sh", "curl"},
      {"openai-chat", "js", "openai"},
      {"anthropic-messages", "js", "anthropic"},
      {"ollama-chat", "js", "ollama"},
  };
  const fs::path source = BRINDELL_SOURCE_DIR;
  std::ifstream file(source / "README.md");
  ASSERT_TRUE(file) << "no README.md in " << source;
  std::stringstream text;
  text << file.rdbuf();
  std::vector<std::string> dupes;
  const std::map<std::string, Block> blocks = MarkedBlocks(text.str(), &dupes);
  EXPECT_TRUE(dupes.empty()) << "markers given twice: " << base::Join(dupes, ", ");

  // The set-up: one command a line, each a script of the repository.
  auto setup = blocks.find("setup");
  ASSERT_NE(setup, blocks.end()) << "no block marked <!-- setup -->";
  EXPECT_EQ(setup->second.lang, "sh");
  std::set<std::string> scripts;
  std::istringstream lines(setup->second.text);
  for (std::string line; std::getline(lines, line);) {
    const std::string command = base::TrimmedCopy(line.substr(0, line.find_first_of(" \t#")));
    if (command.empty()) continue;
    scripts.insert(command);
    EXPECT_TRUE(fs::is_regular_file(source / command) && ::access((source / command).c_str(), X_OK) == 0)
        << "the set-up names " << command << ", which is no script of the repository";
  }
  EXPECT_EQ(scripts, (std::set<std::string>{"scripts/run", "scripts/test"}));

  // Every marked example has its row here, each row its block.
  std::set<std::string> known;
  for (const Example& e : examples) known.insert(std::string("example: ") + e.name);
  for (const auto& [marker, block] : blocks) {
    if (marker.rfind("example:", 0) == 0) {
      EXPECT_TRUE(known.count(marker)) << marker << " has no row in this test";
    }
  }
  std::map<std::string, fs::path> suites;
  for (const Example& e : examples) {
    auto b = blocks.find(std::string("example: ") + e.name);
    ASSERT_NE(b, blocks.end()) << "the README has no block marked <!-- example: " << e.name << " -->";
    EXPECT_EQ(b->second.lang, e.lang) << e.name;
    EXPECT_NE(b->second.text.find(kReadmeRoot), std::string::npos) << e.name << " does not call " << kReadmeRoot;
    EXPECT_NE(b->second.text.find(std::string("\"") + kModel + "\""), std::string::npos)
        << e.name << " does not ask for " << kModel;
    std::string missing;
    if (std::string(e.lang) == "js") {
      auto suite = testkit::NodeSuite(e.needs);
      if (suite) {
        suites[e.needs] = *suite;
      } else {
        missing = suite.error().message();
      }
    } else if (!platform::LookPath(e.needs)) {
      missing = std::string(e.needs) + " is not installed";
    }
    if (!missing.empty()) {
      if (testkit::NodeSuiteRequired()) FAIL() << e.name << ": " << missing;
      GTEST_SKIP() << e.name << ": " << missing;
    }
  }

  // The program as the user starts it, the model imported under the README's name.
  testutil::ProductHome home;
  const auto p = manifest::CurrentPlatform();
  auto llama = testkit::InstallLlamaPackage(home.data() / "runtimes",
                                            fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os, p.arch,
                                            runtime::VendorOfHardware(*utils::gpu::NewLinuxHardware()),
                                            testutil::kShippedLlamaVersion);
  std::ofstream(llama.exe.parent_path() / "fake-llama-server.json") << nlohmann::json{{"reply", kReply}}.dump();
  const fs::path gguf = home.path() / "models" / "tiny-llama.gguf";
  testutil::WriteTinyLlamaGGUF(gguf);
  testutil::BrindellProcess b(home.path());
  ASSERT_TRUE(b.Start());
  const std::string api = b.Address("api");
  const std::string panel = b.Address("panel");
  ASSERT_TRUE(base::HasSuffix(api, "/v1")) << api;
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(testutil::BootDone(panel));
  auto imported = testutil::ImportGGUF(panel, kModel, gguf, 2048);
  ASSERT_TRUE(imported) << imported.error().message();
  const std::string root = api.substr(0, api.size() - 3);

  testkit::TempDir work;
  for (const Example& e : examples) {
    SCOPED_TRACE(e.name);
    const std::string code = Replaced(blocks.at(std::string("example: ") + e.name).text, kReadmeRoot, root);
    int exit_code = -1;
    std::string output;
    if (std::string(e.lang) == "sh") {
      const fs::path script = work.path() / (std::string(e.name) + ".sh");
      std::ofstream(script) << code;
      auto [ctx, cancel] = base::WithTimeout(base::Context(), 120s);
      auto run = platform::RunCommand(ctx, "/bin/bash", {script.string()},
                                      {.timeout = 120s, .env = ShellEnvironment(), .dir = work.path(),
                                       .combine_output = true});
      ASSERT_TRUE(run) << run.error().message();
      exit_code = run->status.Success() ? 0 : 1;
      output = run->output + run->status.String();
    } else {
      // An ES module finds its packages in a node_modules folder beside it.
      const fs::path dir = work.path() / e.needs;
      fs::create_directories(dir);
      if (!fs::exists(dir / "node_modules")) {
        fs::create_directory_symlink(suites[e.needs] / "node_modules", dir / "node_modules");
      }
      const fs::path script = dir / (std::string(e.name) + ".mjs");
      std::ofstream(script) << code;
      auto run = testkit::RunNode(script, {}, {}, 120s);
      EXPECT_FALSE(run.timed_out) << run.output;
      exit_code = run.exit_code;
      output = run.output;
    }
    EXPECT_EQ(exit_code, 0) << code << "\n" << output;
    EXPECT_NE(output.find(kReply), std::string::npos) << code << "\n" << output;
  }
  testutil::StopAndExpectNothingLeft(b, llama.exe, "llama-server");
}

}  // namespace
}  // namespace brindell::desktop
