// llama-server's level marks: the splitter alone over writes cut anywhere,
// and a child of fake-llama-server, whose marked lines reach the log at
// their levels while its line ring keeps the text unmarked.
#include "runtime/llama_cpp/child/log_levels.h"

#include "base/text/json.h"
#include "logger/handler.h"
#include "logger/writer.h"
#include "manifest/platform.h"
#include "runtime/llama_cpp/child/child.h"
#include "testing/common/wait.h"
#include "testing/llama_package.h"
#include "utils/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace brindell::runtime::llama_cpp {
namespace {

namespace fs = std::filesystem;
using logger::Level;

// Feeds writes to a splitter and joins what comes out per line, as
// "<level letter>|<text>".
std::vector<std::string> SplitLines(const std::vector<std::string>& writes) {
  // One splitter takes all writes of a case, since what it remembers between them is under test.
  // With "W" and then " cut\n", the first write yields nothing; the second completes the mark and
  // yields "cut\n" at warn level.
  LogLevelSplitter splitter;
  std::vector<std::string> out;
  std::string line;
  Level line_level = Level::kInfo;
  for (const std::string& w : writes) {
    splitter.Write(w, [&](Level level, std::string_view text) {
      for (char c : text) {
        // A line's first character fixes its level, and every later piece of that line must agree
        // with it.
        if (line.empty()) line_level = level;
        EXPECT_EQ(level, line_level) << "a level changed inside a line";
        if (c == '\n') {
          out.push_back(std::string(logger::LevelName(line_level).substr(0, 1)) + "|" + line);
          line.clear();
          continue;
        }
        line += c;
      }
    });
  }
  // Text after the last newline is not returned, so the writes of each case must end with one.
  return out;
}

TEST(LogLevelSplitter, EachLineGetsItsMarksLevelAndLosesTheMark) {
  struct Case {
    std::string name;
    std::vector<std::string> writes;
    std::vector<std::string> want;
  } cases[] = {
      {"marks in one write",
       {"I main: loading\nW srv  warm: slow\nE srv  load: bad\nD dbg\n"},
       {"I|main: loading", "W|srv  warm: slow", "E|srv  load: bad", "D|dbg"}},
      {"the mark in a write of its own, as llama-server writes it",
       {"E ", "srv  load: bad\n", "I ", "ok\n"},
       {"E|srv  load: bad", "I|ok"}},
      {"a mark cut between its letter and its blank", {"W", " cut\n"}, {"W|cut"}},
      {"a line without a mark is info; llama-server's own early messages keep theirs",
       {"E first\nplain after\nerror: unknown argument: --x\nwarning: no usable GPU\n"},
       {"E|first", "I|plain after", "E|error: unknown argument: --x", "W|warning: no usable GPU"}},
      {"a letter without its blank is text", {"Idle slots\nE\n"}, {"I|Idle slots", "I|E"}},
      {"a line cut between writes keeps its level", {"E srv  lo", "ad: bad\n"}, {"E|srv  load: bad"}},
      {"a time stamp comes before the mark, each in a write of its own",
       {"0.04.157.398 ", "E ", "srv  load: bad\n", "0.04.158.001 ", "I ", "ok\n"},
       {"E|0.04.157.398 srv  load: bad", "I|0.04.158.001 ok"}},
      {"a number that is no time stamp is text", {"12 slots\n3.5 GB\n"}, {"I|12 slots", "I|3.5 GB"}},
      {"an early error cut in its word", {"err", "or: bad model\n"}, {"E|error: bad model"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitLines(c.writes), c.want) << c.name;
}

TEST(LlamaServerChild, ItsMarkedLinesAreLoggedAtTheirLevelsAndKeptUnmarked) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("llama_log_levels_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto p = manifest::CurrentPlatform();
  auto pkg = testkit::InstallLlamaPackage(dir / "runtimes", fs::path(BRINDELL_TOOLS_DIR) / "fake-llama-server", p.os,
                                          p.arch, "cpu");
  // The temporary streams here and below are closed at the end of their statements, so both files
  // are complete before the child starts.
  std::ofstream(dir / "tiny.gguf") << "GGUF";
  std::ofstream(pkg.install / "fake-llama-server.json")
      << base::Json{{"startup_log", "W srv  warm: slow\nE srv  load: bad\nerror: plain"}}.dump();

  auto records = std::make_shared<logger::StringWriter>();
  // The handler accepts debug records too, so a line logged at too low a level would still show up
  // in the output on failure.
  auto log = std::make_shared<logger::Logger>(
      std::make_shared<logger::JSONHandler>(records, logger::HandlerOptions{.level = Level::kDebug}));
  // The environment is passed without setting the level marks here; Start adds that entry when it
  // is absent.
  ChildSpec spec{.executable = pkg.exe.string(),
                 .args = {"-m", (dir / "tiny.gguf").string(), "--port", "0"},
                 .dir = pkg.install.string(),
                 .env = utils::env::GetMustEnvs()};
  auto child = LlamaServerChild::Start(std::move(spec), log);
  ASSERT_TRUE(child) << child.error().message();
  // The child writes in its own time, so the test polls for this line before it ends the child.
  ASSERT_TRUE(testkit::Eventually([&] { return (*child)->LogText().find("main: model loaded") != std::string::npos; }));
  (*child)->KillAndWait();

  std::vector<std::pair<std::string, std::string>> seen;  // level, msg
  // The handler's output is read as one JSON object per line; the empty piece after the final
  // newline is skipped.
  for (const std::string& line : base::Split(records->Contents(), "\n")) {
    if (line.empty()) continue;
    auto j = base::ParseJSON(line);
    ASSERT_TRUE(j) << line;
    seen.emplace_back((*j)["level"].get<std::string>(), (*j)["msg"].get<std::string>());
  }
  using ::testing::Contains;
  using ::testing::Pair;
  // Only the presence of these records is checked, so other lines from the child do no harm.
  EXPECT_THAT(seen, Contains(Pair("INFO", "main: loading model")));
  EXPECT_THAT(seen, Contains(Pair("INFO", "main: model loaded")));
  EXPECT_THAT(seen, Contains(Pair("WARN", "srv  warm: slow")));
  EXPECT_THAT(seen, Contains(Pair("ERROR", "srv  load: bad")));
  EXPECT_THAT(seen, Contains(Pair("ERROR", "error: plain")));
  // Exactly two errors are expected: "srv  load: bad" through its mark and "error: plain" through
  // its first word. A higher count would mean that ordinary lines on standard error are logged as
  // errors again.
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const auto& r) { return r.first == "ERROR"; }), 2)
      << records->Contents();
  // The line buffer belongs to the child object and not to the process, so it can still be read
  // after the kill.
  const std::string text = (*child)->LogText();
  // The newline in front proves that nothing precedes the text on its line: with the mark kept,
  // "\nI main: model loaded" would not match.
  EXPECT_THAT(text, ::testing::HasSubstr("\nmain: model loaded"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("I main:")));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindell::runtime::llama_cpp
