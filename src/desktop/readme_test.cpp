// The README as a user follows it: every example it marks runs as written
// against a headless brindell with the README's model imported, on
// fake-llama-server and, in the engine tier, on the real llama-server with
// the tiny model, so that the page cannot drift from the program; and its
// set-up commands name scripts that exist.
#include "base/text/text.h"
#include "desktop/test_util.h"
#include "manifest/platform.h"
#include "platform/process/process.h"
#include "testing/common/temp_dir.h"
#include "testing/common/wait.h"
#include "testing/engine_tier.h"
#include "testing/llama_package.h"
#include "testing/node.h"
#include "testing/tiny_model.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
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

constexpr Example kExamples[] = {
    {"curl-chat", "sh", "curl"},
    {"openai-chat", "js", "openai"},
    {"anthropic-messages", "js", "anthropic"},
    {"ollama-chat", "js", "ollama"},
};

// The engine tier's variable name, empty when unset.
std::string ReadmeEngineEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The README's marked blocks, checked against the table above, and the
// client suites the examples import.
class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path source = BRINDELL_SOURCE_DIR;
    std::ifstream file(source / "README.md");
    ASSERT_TRUE(file) << "no README.md in " << source;
    std::stringstream text;
    text << file.rdbuf();
    std::vector<std::string> dupes;
    blocks_ = MarkedBlocks(text.str(), &dupes);
    EXPECT_TRUE(dupes.empty()) << "markers given twice: " << base::Join(dupes, ", ");

    // Every marked example has its row here, each row its block.
    std::set<std::string> known;
    for (const Example& e : kExamples) known.insert(std::string("example: ") + e.name);
    for (const auto& [marker, block] : blocks_) {
      if (marker.rfind("example:", 0) == 0) {
        EXPECT_TRUE(known.count(marker)) << marker << " has no row in this test";
      }
    }
    for (const Example& e : kExamples) {
      auto b = blocks_.find(std::string("example: ") + e.name);
      ASSERT_NE(b, blocks_.end()) << "the README has no block marked <!-- example: " << e.name << " -->";
      EXPECT_EQ(b->second.lang, e.lang) << e.name;
      EXPECT_NE(b->second.text.find(kReadmeRoot), std::string::npos) << e.name << " does not call " << kReadmeRoot;
      EXPECT_NE(b->second.text.find(std::string("\"") + kModel + "\""), std::string::npos)
          << e.name << " does not ask for " << kModel;
      std::string missing;
      if (std::string(e.lang) == "js") {
        auto suite = testkit::NodeSuite(e.needs);
        if (suite) {
          suites_[e.needs] = *suite;
        } else {
          missing = suite.error().message();
        }
      } else if (!platform::LookPath(e.needs)) {
        missing = std::string(e.needs) + " is not installed";
      }
      if (!missing.empty() && missing_.empty()) missing_ = std::string(e.name) + ": " + missing;
    }
  }

  // Fails under CI, else skips, when a client an example needs is missing.
  void NeedEveryClient() {
    if (missing_.empty()) return;
    if (testkit::NodeSuiteRequired()) FAIL() << missing_;
    GTEST_SKIP() << missing_;
  }

  // Runs every example as written against the API at root (the address
  // without "/v1"), the README's address replaced by it; each must exit 0
  // and, when reply is given, print it.
  void RunEveryExample(const std::string& root, const std::string& reply, testutil::BrindellProcess& b) {
    testkit::TempDir work;
    for (const Example& e : kExamples) {
      SCOPED_TRACE(e.name);
      const std::string code = Replaced(blocks_.at(std::string("example: ") + e.name).text, kReadmeRoot, root);
      int exit_code = -1;
      std::string output;
      // The first example also waits for the model to start.
      const auto limit = testkit::Deadline(testkit::Slow::kModelStart);
      if (std::string(e.lang) == "sh") {
        const fs::path script = work.path() / (std::string(e.name) + ".sh");
        std::ofstream(script) << code;
        auto [ctx, cancel] = base::WithTimeout(base::Context(), limit);
        auto run = platform::RunCommand(ctx, "/bin/bash", {script.string()},
                                        {.timeout = limit, .env = ShellEnvironment(), .dir = work.path(),
                                         .combine_output = true});
        ASSERT_TRUE(run) << run.error().message();
        exit_code = run->status.Success() ? 0 : 1;
        output = run->output + run->status.String();
      } else {
        // An ES module finds its packages in a node_modules folder beside it.
        const fs::path dir = work.path() / e.needs;
        fs::create_directories(dir);
        if (!fs::exists(dir / "node_modules")) {
          fs::create_directory_symlink(suites_[e.needs] / "node_modules", dir / "node_modules");
        }
        const fs::path script = dir / (std::string(e.name) + ".mjs");
        std::ofstream(script) << code;
        auto run = testkit::RunNode(script, {}, {}, limit);
        EXPECT_FALSE(run.timed_out) << run.output;
        exit_code = run.exit_code;
        output = run.output;
      }
      EXPECT_EQ(exit_code, 0) << code << "\n" << output << "\n" << b.LogTail();
      if (!reply.empty()) EXPECT_NE(output.find(reply), std::string::npos) << code << "\n" << output;
      // A few dozen tokens, not a context's worth: the example bounds its answer.
      EXPECT_LT(output.size(), 4096u) << "the answer is not bounded:\n" << code;
      // curl exits 0 on an HTTP error too: its answer must be a completion.
      if (std::string(e.lang) == "sh") EXPECT_NE(output.find("\"choices\""), std::string::npos) << output;
    }
  }

  // Starts the program in home with the README's model imported from gguf;
  // root is the API's address without "/v1".
  void StartWithTheModel(testutil::BrindellProcess& b, const fs::path& gguf, std::string& root) {
    ASSERT_TRUE(b.Start());
    const std::string api = b.Address("api");
    const std::string panel = b.Address("panel");
    ASSERT_TRUE(base::HasSuffix(api, "/v1")) << api;
    ASSERT_FALSE(panel.empty());
    ASSERT_TRUE(testutil::BootDone(panel));
    auto imported = testutil::ImportGGUF(panel, kModel, gguf, 2048);
    ASSERT_TRUE(imported) << imported.error().message();
    root = api.substr(0, api.size() - 3);
  }

  std::map<std::string, Block> blocks_;
  std::map<std::string, fs::path> suites_;
  std::string missing_;  // the first example whose client is missing, and why
};

TEST_F(ReadmeTest, SetUpNamesRealScriptsAndEveryExampleRunsOnAHeadlessBrindell) {
  const fs::path source = BRINDELL_SOURCE_DIR;
  // The set-up: one command a line, each a script of the repository.
  auto setup = blocks_.find("setup");
  ASSERT_NE(setup, blocks_.end()) << "no block marked <!-- setup -->";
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
  NeedEveryClient();
  if (IsSkipped() || HasFatalFailure()) return;

  // The program as the user starts it, the model imported under the README's name.
  testutil::ProductHome home;
  const auto p = manifest::CurrentPlatform();
  auto llama = testkit::InstallLlamaPackage(home.data() / "runtimes",
                                            fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os, p.arch,
                                            testutil::ProgramVendor(), testutil::kShippedLlamaVersion);
  std::ofstream(llama.exe.parent_path() / "fake-llama-server.json") << nlohmann::json{{"reply", kReply}}.dump();
  const fs::path gguf = home.path() / "models" / "tiny-llama.gguf";
  testutil::WriteTinyLlamaGGUF(gguf);
  testutil::BrindellProcess b(home.path());
  std::string root;
  ASSERT_NO_FATAL_FAILURE(StartWithTheModel(b, gguf, root));
  RunEveryExample(root, kReply, b);
  testutil::StopAndExpectNothingLeft(b, llama.exe, "llama-server");
}

// The same examples on the real llama-server with the tiny model, whose
// answer runs on until its context is full unless the example bounds it.
// The copy that writes whole characters stands in for a trained model: the
// raw tiny model's stray bytes make llama-server refuse about one answer in
// twenty even at eight tokens, more at longer ones (testing/tiny_model.h).
TEST_F(ReadmeTest, EveryExampleRunsAsWrittenOnTheTinyModel) {
  const std::string exe = ReadmeEngineEnv("BRINDELL_TEST_LLAMA_SERVER");
  const std::string tiny = ReadmeEngineEnv("BRINDELL_TEST_TINY_MODEL");
  BRINDELL_SKIP_UNLESS_REAL_LLAMA(exe, tiny);
  NeedEveryClient();
  if (IsSkipped() || HasFatalFailure()) return;
  testutil::ProductHome home;
  const fs::path model = home.path() / "tiny-llama.gguf";
  auto copied = testkit::WriteWholeCharacterModel(tiny, model);
  ASSERT_TRUE(copied) << copied.error().message();
  auto llama = testutil::InstallLlamaBuild(home, exe);
  testutil::BrindellProcess b(home.path());
  std::string root;
  ASSERT_NO_FATAL_FAILURE(StartWithTheModel(b, model, root));
  RunEveryExample(root, "", b);
  testutil::StopAndExpectNothingLeft(b, llama.exe, "llama-server");
}

}  // namespace
}  // namespace brindell::desktop
