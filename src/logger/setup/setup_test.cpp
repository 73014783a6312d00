/*
 * Exercises the logger set-up against real files in a temporary folder, then reads back the log
 * text, the file modes and the outputs behind the shared writer. The build mode, process logger
 * and broadcaster are process-wide, so the fixture pins the mode to "prod" before a test and
 * resets mode and logger afterwards. Tests edit the settings in log_ and choose another mode
 * before they call the set-up, since its result depends on both. Several repeat the set-up within
 * one test to see changed settings take effect.
 */
#include "logger/setup/setup.h"

#include "base/file.h"
#include "base/text/text.h"
#include "base/text/time.h"
#include "config/build_mode.h"
#include "config/config.h"
#include "logger/broadcaster.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace brindell::logger {
namespace {

namespace fs = std::filesystem;

class LoggerSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep parallel test processes apart; the removal
    // below clears what an earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() /
           fmt::format("logger_setup_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // Left uncreated on purpose: the code under test has to make the folder itself, and some tests
    // check the mode it gives it.
    log_.Dir = (dir_ / "logs").string();
    config::SetBuildModeForTesting("prod");
  }
  void TearDown() override {
    config::SetBuildModeForTesting(std::nullopt);
    // Reset before the folder is deleted, so that a later test does not start with a logger set up
    // for this one's files.
    SetProcessLogger(nullptr);
    fs::remove_all(dir_);
  }

  // A file that cannot be read counts as empty, so a missing log shows up as a failed expectation
  // on its content.
  std::string Read(std::string_view name) { return base::ReadFile(dir_ / "logs" / name).value_or(""); }
  std::vector<std::string> Lines(std::string_view name) {
    std::vector<std::string> out;
    // Splitting on the newline leaves an empty piece after the last record; dropping empty pieces
    // makes the result's size the number of records.
    for (auto& l : base::Split(Read(name), "\n")) {
      if (!l.empty()) out.push_back(l);
    }
    return out;
  }
  // Keeps the permission bits alone, without the file type. stat follows links, and a path it
  // cannot examine gives 0, which matches none of the expected modes.
  static mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
  }
  // The rotating file among the outputs of the shared writer, or null.
  static std::shared_ptr<RotatingFileWriter> SharedFile() {
    // The cast of a null pointer is null as well, so this also covers the time before a set-up.
    auto multi = std::dynamic_pointer_cast<MultiWriter>(SharedLogWriter());
    if (!multi) return nullptr;
    for (const auto& out : multi->outputs()) {
      if (auto r = std::dynamic_pointer_cast<RotatingFileWriter>(out)) return r;
    }
    return nullptr;
  }

  fs::path dir_;
  config::LogConfig log_;
};

TEST_F(LoggerSetupTest, DesktopSetUpWritesBrindellLogAndBroadcasts) {
  // Subscribed before the set-up so that the set-up's own first record is counted among the
  // broadcast ones.
  auto listener = GetLogBroadcaster()->Subscribe();
  InitLoggerWithConfig(&log_);
  Infof("model {} started on port {}", "qwen", 8081);
  ProcessLogger()->Warn("attrs", {{"port", 8081}, {"name", "a b"}});
  Debugf("hidden at info");

  auto lines = Lines("Brindell.log");
  // The set-up's own record, the Infof and the Warn; the debug message falls below the default
  // info level.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(base::HasSuffix(lines[0], " level=INFO msg=\"Logger initialized successfully with config\""));
  EXPECT_TRUE(base::HasPrefix(lines[0], "time="));
  EXPECT_TRUE(base::HasSuffix(lines[1], " level=INFO msg=\"model qwen started on port 8081\""));
  // Values are quoted when they need it: attrs stands bare, while "a b" holds a space.
  EXPECT_TRUE(base::HasSuffix(lines[2], " level=WARN msg=attrs port=8081 name=\"a b\""));

  auto multi = std::dynamic_pointer_cast<MultiWriter>(SharedLogWriter());
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->outputs().size(), 2u);  // prod: file, then broadcaster
  EXPECT_EQ(multi->outputs()[1], GetLogBroadcaster());
  EXPECT_EQ(SearchAuditPath(), (dir_ / "logs" / "gorsel-search.log").string());

  // Draining the listener must give the same three records as the file, so filtering happened
  // before the outputs.
  int received = 0;
  while (listener->TryReceive()) ++received;
  EXPECT_EQ(received, 3);
  GetLogBroadcaster()->Unsubscribe(listener);
}

TEST_F(LoggerSetupTest, ComponentLogFileNames) {
  // The cases cover a folder to strip, an extension in other letter case that stays as given, a
  // blank name, and blanks to trim: " ota " becomes "ota", then "ota.log".
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {{"C:/tmp/envfix", "envfix.log"}, {"Setup.LOG", "Setup.LOG"}, {"   ", "Brindell.log"},
               {" ota ", "ota.log"},             {"logs/envfix.log", "envfix.log"}};
  for (const auto& c : cases) {
    InitLoggerWithComponentLog(&log_, c.name);
    EXPECT_NE(Read(c.file).find("Logger initialized successfully with config"), std::string::npos) << c.name;
    // The first and last cases both end at "envfix.log"; without the removal the last would pass
    // on the first one's text.
    fs::remove(dir_ / "logs" / c.file);
  }
}

TEST_F(LoggerSetupTest, LevelAndFormatFollowTheSection) {
  log_.Level = "WARN";
  log_.Format = "json";
  InitLoggerWithConfig(&log_);
  Infof("not written");
  Warnf("written {}", 1);
  auto lines = Lines("Brindell.log");
  // Even the set-up's own info record is held back at this level, which leaves just the warning.
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "WARN");
  EXPECT_EQ(j["msg"], "written 1");
  // Key order is checked on the raw line, because the parsed object keeps its keys sorted and
  // would hide a change of order.
  EXPECT_TRUE(base::HasPrefix(lines[0], "{\"time\":\""));
  EXPECT_NE(lines[0].find("\",\"level\":\"WARN\",\"msg\":\"written 1\"}"), std::string::npos);

  // Starting from an absent file makes the count below cover the second set-up alone: its own
  // record and "text now".
  fs::remove(dir_ / "logs" / "Brindell.log");
  log_.Level = "warning";  // not a level name: info
  log_.Format = "JSON";    // not exactly "json": text
  InitLoggerWithConfig(&log_);
  Infof("text now");
  lines = Lines("Brindell.log");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(base::HasSuffix(lines[1], "level=INFO msg=\"text now\""));
}

TEST_F(LoggerSetupTest, ProdRotationComesFromTheSectionWithDefaults) {
  log_.MaxSize = 0;
  log_.MaxBackups = -2;
  log_.MaxAge = 0;
  log_.Compress = true;
  InitLoggerWithConfig(&log_);
  auto file = SharedFile();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->options().filename, (dir_ / "logs" / "Brindell.log").string());
  // Zero and negative settings fall back to defaults. The size setting counts units of 1 << 20
  // bytes, so the default 100 becomes 104857600 and the 5 set further down becomes 5242880.
  EXPECT_EQ(file->options().max_size_bytes, 100LL << 20);
  EXPECT_EQ(file->options().max_backups, 3);
  EXPECT_EQ(file->options().max_age_days, 30);
  EXPECT_TRUE(file->options().compress);

  log_.MaxSize = 5;
  log_.MaxBackups = 7;
  log_.MaxAge = 2;
  InitLoggerWithConfig(&log_);
  file = SharedFile();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->options().max_size_bytes, 5LL << 20);
  EXPECT_EQ(file->options().max_backups, 7);
  EXPECT_EQ(file->options().max_age_days, 2);
}

TEST_F(LoggerSetupTest, DevBuildWritesConsoleAndUsesFixedRotation) {
  config::SetBuildModeForTesting("dev");
  // These values differ from the fixed ones expected below, so a dev build that took its rotation
  // from the section would fail here.
  log_.MaxSize = 5;
  log_.MaxBackups = 7;
  log_.Compress = true;
  ::testing::internal::CaptureStdout();
  InitLoggerWithConfig(&log_);
  Infof("to both");
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(console.find("msg=\"to both\""), std::string::npos);
  EXPECT_NE(Read("Brindell.log").find("msg=\"to both\""), std::string::npos);
  // Records through the printf helpers carry no source position.
  EXPECT_EQ(console.find("source="), std::string::npos);

  auto multi = std::dynamic_pointer_cast<MultiWriter>(SharedLogWriter());
  ASSERT_TRUE(multi);
  ASSERT_EQ(multi->outputs().size(), 3u);
  // Comparing pointers works because StdoutWriter hands out one shared object for the whole
  // process.
  EXPECT_EQ(multi->outputs()[0], StdoutWriter());
  EXPECT_EQ(multi->outputs()[2], GetLogBroadcaster());
  auto file = SharedFile();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->options().max_size_bytes, 100LL << 20);
  EXPECT_EQ(file->options().max_backups, 3);
  EXPECT_EQ(file->options().max_age_days, 30);
  EXPECT_FALSE(file->options().compress);
}

TEST_F(LoggerSetupTest, SourcePositionsOnlyInDevTextRecords) {
  auto out = std::make_shared<StringWriter>();
  // "Dev" differs from "dev" in case alone and must count as a build without source positions, as
  // the mode is compared exactly.
  for (const char* mode : {"dev", "prod", "Dev"}) {
    config::SetBuildModeForTesting(mode);
    auto h = BuildHandler(&log_, out);
    // The record goes to the handler directly because the printf helpers would not supply a source
    // position.
    Record r;
    r.message = "x";
    r.source_file = "/src/brindell/src/runtime/llama.cpp";
    r.source_line = 3;
    h->Handle(r);
  }
  auto lines = base::Split(out->Contents(), "\n");
  // Three records give four pieces, the last one empty after the final newline.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("source=/src/brindell/src/runtime/llama.cpp:3"), std::string::npos);
  EXPECT_EQ(lines[1].find("source="), std::string::npos);
  EXPECT_EQ(lines[2].find("source="), std::string::npos);
}

TEST_F(LoggerSetupTest, UncreatableFolderInDevLogsToConsoleOnly) {
  config::SetBuildModeForTesting("dev");
  fs::create_directories(dir_);
  // A regular file where a parent folder is needed makes creation fail for every user, root
  // included, which a permission bit would not.
  base::WriteFileAtomic(dir_ / "blocker", "file");
  log_.Dir = (dir_ / "blocker" / "logs").string();
  ::testing::internal::CaptureStdout();
  InitLoggerWithConfig(&log_);
  std::string console = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(base::HasPrefix(console, "Failed to create log directory: "));
  EXPECT_NE(console.find("Logger initialized successfully with config"), std::string::npos);
  auto multi = std::dynamic_pointer_cast<MultiWriter>(SharedLogWriter());
  ASSERT_TRUE(multi);
  // One output fewer than in a normal dev set-up: the file is left out and the console stays
  // first.
  ASSERT_EQ(multi->outputs().size(), 2u);
  EXPECT_EQ(multi->outputs()[0], StdoutWriter());
}

TEST_F(LoggerSetupTest, UncreatableFolderEndsAProdProcess) {
  fs::create_directories(dir_);
  base::WriteFileAtomic(dir_ / "blocker", "file");
  log_.Dir = (dir_ / "blocker" / "logs").string();
  // The statement runs in a child process, so the exit ends the child and the test process goes on
  // to check its status and output.
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);  // let the matcher see standard output
        InitLoggerWithConfig(&log_);
      },
      ::testing::ExitedWithCode(1), "Failed to create log directory: ");
}

TEST_F(LoggerSetupTest, FatalfLogsAtErrorAndExitsWithoutAuditLine) {
  InitLoggerWithConfig(&log_);
  SharedFile()->WaitIdle();  // no clean-up thread across the fork
  EXPECT_EXIT(Fatalf("[GORSEL_SEARCH] fatal {}", 7), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(Fatal("a", 1, 2, "b"), ::testing::ExitedWithCode(1), "");
  auto lines = Lines("Brindell.log");
  // The children append to the file the parent opened, so their two records follow the set-up's
  // own.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(base::HasSuffix(lines[1], " level=ERROR msg=\"[GORSEL_SEARCH] fatal 7\""));
  // Fatal puts a space between neighbours when neither is a string: 1 and 2 are parted, while "a"
  // and "b" join directly.
  EXPECT_TRUE(base::HasSuffix(lines[2], " level=ERROR msg=\"a1 2b\""));
  EXPECT_FALSE(fs::exists(dir_ / "logs" / "gorsel-search.log"));
}

TEST_F(LoggerSetupTest, SearchMarkerMessagesReachTheAuditFile) {
  // At this level the process log drops info and debug, so any such line in the audit file came
  // through the mirror.
  log_.Level = "error";
  InitLoggerWithConfig(&log_);
  Infof("[GORSEL_SEARCH] query={} \"quoted\"\nsecond line", "上海天气");
  Debugf("[GORSEL_SEARCH] debug still mirrored");
  Errorf("no marker here");
  // The mirror hangs on the printf-style helpers; a call on the logger object goes past it even
  // with the marker.
  ProcessLogger()->Info("[GORSEL_SEARCH] direct records are not mirrored");

  auto lines = Lines("gorsel-search.log");
  // The newline inside the first message is escaped by the quoting, so it still takes one line.
  ASSERT_EQ(lines.size(), 2u);
  const std::string& first = lines[0];
  ASSERT_TRUE(base::HasPrefix(first, "time="));
  // Skips the five characters of "time=" and stops at the first space, leaving the bare timestamp.
  std::string time = first.substr(5, first.find(' ') - 5);
  EXPECT_TRUE(base::ParseRFC3339(time).has_value()) << time;
  EXPECT_EQ(time.find('.'), std::string::npos);  // whole seconds
  EXPECT_EQ(first.substr(first.find(' ')),
            " level=INFO msg=\"[GORSEL_SEARCH] query=上海天气 \\\"quoted\\\"\\nsecond line\"");
  EXPECT_TRUE(base::HasSuffix(lines[1], " level=DEBUG msg=\"[GORSEL_SEARCH] debug still mirrored\""));

  EXPECT_EQ(ModeOf(dir_ / "logs" / "gorsel-search.log"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "logs"), 0700u);
  // The process log kept its level: only the error record.
  auto main_lines = Lines("Brindell.log");
  ASSERT_EQ(main_lines.size(), 1u);
  EXPECT_NE(main_lines[0].find("no marker here"), std::string::npos);
}

// Audit lines hold user text: a link planted at the file's place must not
// carry them (or a mode change) to the file it points at.
TEST_F(LoggerSetupTest, AuditLinesNeverGoThroughALink) {
  InitLoggerWithConfig(&log_);
  const fs::path victim = dir_ / "victim";
  // Mode 0640 differs from the 0600 an audit file gets, so a mode change passed on through the
  // link would show.
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep\n", 0640));
  fs::remove(dir_ / "logs" / "gorsel-search.log");
  fs::create_symlink(victim, dir_ / "logs" / "gorsel-search.log");
  Infof("[GORSEL_SEARCH] query=x");
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep\n");
  EXPECT_EQ(ModeOf(victim), 0640u);
}

TEST_F(LoggerSetupTest, PayloadLogReusesItsWriterUntilSettingsChange) {
  log_.Level = "error";  // payload records are written whatever the process level
  LogAPIPayload(&log_, "request", {{"body", "{\"model\":\"qwen\"}"}});
  auto first = PayloadLogWriterForTesting();
  ASSERT_TRUE(first);
  LogAPIPayload(&log_, "response", {{"status", 200}});
  EXPECT_EQ(PayloadLogWriterForTesting(), first);
  EXPECT_TRUE(first->IsOpen());

  // A change to one setting is enough to replace the cached writer; the old one must be closed, as
  // both name the same file.
  log_.Compress = !log_.Compress;
  LogAPIPayload(&log_, "after change");
  auto second = PayloadLogWriterForTesting();
  EXPECT_NE(second, first);
  EXPECT_FALSE(first->IsOpen());
  EXPECT_EQ(second->options().filename, first->options().filename);

  auto lines = Lines("api-payload.log");
  // The replacement writer appends, so the two records from before the change are still there.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(base::HasSuffix(lines[0], " level=INFO msg=request body=\"{\\\"model\\\":\\\"qwen\\\"}\""));
  EXPECT_TRUE(base::HasSuffix(lines[1], " level=INFO msg=response status=200"));
  EXPECT_TRUE(base::HasSuffix(lines[2], " level=INFO msg=\"after change\""));
  EXPECT_EQ(ModeOf(dir_ / "logs" / "api-payload.log"), 0600u);
  EXPECT_EQ(ModeOf(dir_ / "logs"), 0700u);
  EXPECT_EQ(first->options().max_size_bytes, 100LL << 20);
  EXPECT_EQ(first->options().max_backups, 3);
  EXPECT_EQ(first->options().max_age_days, 30);
}

TEST_F(LoggerSetupTest, PayloadFailureIsLoggedThroughTheProcessLogger) {
  auto out = std::make_shared<StringWriter>();
  // An in-memory logger catches the report, since the log folder itself cannot be used in this
  // test.
  SetProcessLogger(std::make_shared<Logger>(std::make_shared<TextHandler>(out, HandlerOptions{})));
  fs::create_directories(dir_);
  base::WriteFileAtomic(dir_ / "blocker", "file");
  log_.Dir = (dir_ / "blocker" / "logs").string();
  LogAPIPayload(&log_, "lost");
  std::string text = out->Contents();
  EXPECT_NE(text.find("level=ERROR msg=\"failed to initialize API payload log\" error=\"create payload log directory: "),
            std::string::npos)
      << text;
}

TEST_F(LoggerSetupTest, RuntimeLoggerWritesToTheGivenWriter) {
  auto out = std::make_shared<StringWriter>();
  EXPECT_EQ(NewRuntimeFileLogger(&log_, out, "  "), nullptr);
  EXPECT_EQ(NewRuntimeFileLogger(&log_, nullptr, "/x/llama.log"), nullptr);

  auto listener = GetLogBroadcaster()->Subscribe();
  log_.Format = "json";
  // The path has to be non-blank, but the records go to out, so the folder "/x" need not exist.
  auto logger = NewRuntimeFileLogger(&log_, out, "/x/llama.log");
  ASSERT_TRUE(logger);
  logger->Info("server listening", {{"port", 8081}});
  std::string line = out->Contents();
  EXPECT_NE(line.find("\"msg\":\"server listening\",\"port\":8081}"), std::string::npos) << line;
  // The broadcaster must receive the very bytes the writer got, newline included.
  EXPECT_EQ(listener->TryReceive(), line);
  GetLogBroadcaster()->Unsubscribe(listener);
}

}  // namespace
}  // namespace brindell::logger
