/*
 * Follows captured child output from raw bytes to log records and files: line assembly in
 * LogWriter, PumpLogOutput reading pipes, a real shell child, the ring of recent lines, file
 * naming and RuntimeLog with its rotating file or its fallback logger. Where records are checked,
 * a CapturingHandler sits behind the logger, so tests compare level and message instead of
 * formatted text. Readers run on other threads, so the pipe and child tests first join or wait for
 * them, and only then look at the records. Tests that touch the disk work in a temporary folder of
 * their own.
 */
#include "runtime/server/logcapture.h"

#include "base/file.h"
#include "logger/rotating.h"
#include "config/config.h"
#include "platform/process/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <thread>

namespace brindell::runtime {
namespace {

namespace fs = std::filesystem;

// Only level and message are kept, so equality ignores whatever else a record carries.
struct SeenRecord {
  logger::Level level;
  std::string message;
  bool operator==(const SeenRecord&) const = default;
  // GoogleTest finds this through argument-dependent lookup, so a failed comparison shows level
  // and text instead of raw bytes.
  friend void PrintTo(const SeenRecord& s, std::ostream* os) {
    *os << logger::LevelName(s.level) << " " << s.message;
  }
};

// stdout and stderr are read on separate threads: compare their records by stream.
std::vector<SeenRecord> ByLevel(std::vector<SeenRecord> records) {
  // The sort must be stable: records of one level keep their order of arrival, and only the
  // interleaving of the two streams is removed. An error that arrives before an info record still
  // ends up second.
  std::stable_sort(records.begin(), records.end(),
                   [](const SeenRecord& a, const SeenRecord& b) { return a.level < b.level; });
  return records;
}

class CapturingHandler : public logger::Handler {
 public:
  // No level is filtered here, so a record missing from a test was never emitted by the code
  // before it.
  bool Enabled(logger::Level) const override { return true; }
  void Handle(const logger::Record& r) override {
    // Two pump threads may log through one handler at the same time.
    std::lock_guard lock(records_mu_);
    records_.push_back({r.level, r.message});
  }
  // Returns a copy made under the lock, so the caller can walk it while further records come in.
  std::vector<SeenRecord> records() {
    std::lock_guard lock(records_mu_);
    return records_;
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    // records() takes and releases the lock itself. Locking here as well would lock the
    // non-recursive mutex twice.
    for (const auto& r : records()) out.push_back(r.message);
    return out;
  }

 private:
  std::mutex records_mu_;
  std::vector<SeenRecord> records_;
};

class LogWriterTest : public ::testing::Test {
 protected:
  // Must stay declared before log_, whose initialiser reads it; members are initialised in
  // declaration order.
  std::shared_ptr<CapturingHandler> handler_ = std::make_shared<CapturingHandler>();
  std::shared_ptr<logger::Logger> log_ = std::make_shared<logger::Logger>(handler_);
};

TEST_F(LogWriterTest, LineAssemblyTable) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> want;  // after the writes, before Close
    // Records that come out only when Close flushes the pending text.
    std::vector<std::string> after_close;
  };
  const Case cases[] = {
      // llama-server writes its time, its level mark and the message apart.
      {"a line written in pieces is one record",
       {"0.04.157.398 ", "I ", "srv  load_model: loading model\n"},
       {"0.04.157.398 I srv  load_model: loading model"},
       {}},
      {"text without a newline waits for the end of the output", {"abc"}, {}, {"abc"}},
      {"an endless line is emitted in bounded parts",
       {std::string(LogWriter::kMaxPendingLine, 'x'), "yz"},
       {std::string(LogWriter::kMaxPendingLine, 'x')},
       {"yz"}},
      {"progress bar keeps its last state until the newline", {"10%\r20%\r30%", "\n"}, {"30%"}, {}},
      {"a write ending in CR leaves nothing pending", {"10%\r", "\n"}, {}, {}},
      {"CRLF line ends", {"line1\r\nline2\r\n"}, {"line1", "line2"}, {}},
      {"only blanks and colour codes", {"  \x1b[32m \x1b[0m\t\n"}, {}, {}},
      {"colour codes removed", {"\x1b[1;31mERROR\x1b[0m: \x1b[?25lout of memory\n"}, {"ERROR: out of memory"}, {}},
      {"an error after a progress bar survives the end of output",
       {"loading 50%\rerror: model file is corrupt"},
       {},
       {"error: model file is corrupt"}},
      {"a character cut by the pipe is put back together", {"模型\xE5\x8A", "\xA0载\n"}, {"模型加载"}, {}},
      {"invalid bytes become U+FFFD", {"bad \xFF byte\n"}, {"bad \xEF\xBF\xBD byte"}, {}},
      {"an unknown escape stays", {"a\x1b[12<b\n"}, {"a\x1b[12<b"}, {}},
  };
  for (const auto& c : cases) {
    // A fresh handler for each case keeps one case's records out of the next one's comparison.
    auto handler = std::make_shared<CapturingHandler>();
    {
      LogWriter w(std::make_shared<logger::Logger>(handler), logger::Level::kInfo);
      // Write must report the whole input as taken even when it holds the text back: "abc" returns
      // 3 though no record exists yet.
      for (const auto& s : c.writes) EXPECT_EQ(w.Write(s), s.size());
      // Checked before Close, otherwise a line emitted too early and one flushed at the end would
      // look the same.
      EXPECT_EQ(handler->messages(), c.want) << c.name;
      w.Close();
    }
    // The full list is compared again, so Close may neither repeat an earlier record nor add one.
    // The endless line gives the run of x first and "yz" second.
    std::vector<std::string> all = c.want;
    all.insert(all.end(), c.after_close.begin(), c.after_close.end());
    EXPECT_EQ(handler->messages(), all) << c.name << " (after close)";
  }
}

TEST_F(LogWriterTest, FakeChildOutputBecomesInfoAndErrorRecords) {
  auto out = std::make_shared<LogWriter>(log_, logger::Level::kInfo);
  auto err = std::make_shared<LogWriter>(log_, logger::Level::kError);
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the pipe ends out of any program started meanwhile; an inherited write end
  // would hold off the end of output.
  ASSERT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);

  // The pumps run before anything is written. They borrow the pipes and writers by reference, so
  // they must be joined before these go away. Reaching the end of output counts as success.
  std::jthread out_pump([&] { EXPECT_TRUE(PumpLogOutput(base::Context(), out_pipe[0], *out)); });
  std::jthread err_pump([&] { EXPECT_TRUE(PumpLogOutput(base::Context(), err_pipe[0], *err)); });
  // The child: a coloured banner on stdout, a progress bar on stderr, then
  // its last words without a newline.
  auto put = [](int fd, std::string_view s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); };
  put(out_pipe[1], "\x1b[32mserver is listening on http://127.0.0.1:8080\x1b[0m\n");
  // Each progress state ends in a carriage return and is replaced by what follows, so of the three
  // writes to stderr only the last becomes a record.
  put(err_pipe[1], "load 10%\r");
  put(err_pipe[1], "load 90%\r");
  put(err_pipe[1], "failed to allocate Vulkan0 buffer");
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Joining works only after both write ends are closed: until then a read can't see the end of
  // output and the join would wait forever. Once joined, no more records can arrive.
  out_pump.join();
  err_pump.join();
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);

  auto records = ByLevel(handler_->records());
  // The text on stderr has no newline and the test calls no Close, so the second record shows that
  // the pump itself flushes at the end of output.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (SeenRecord{logger::Level::kInfo, "server is listening on http://127.0.0.1:8080"}));
  EXPECT_EQ(records[1], (SeenRecord{logger::Level::kError, "failed to allocate Vulkan0 buffer"}));
}

TEST_F(LogWriterTest, RealChildThroughProcessWriters) {
  auto out = std::make_shared<LogWriter>(log_, logger::Level::kInfo);
  auto err = std::make_shared<LogWriter>(log_, logger::Level::kError);
  platform::StartOptions opts;
  opts.executable = "/bin/sh";
  // The doubled backslashes leave the escapes to the shell's printf, which turns \033 into the ESC
  // byte and \r into a carriage return.
  opts.args = {"-c", "printf '\\033[1;32mready\\033[0m\\n'; printf 'step 1/3\\rstep 3/3\\rout of memory' >&2"};
  opts.std_out = platform::Stdio::Writer(LogWriter::Sink(out));
  opts.std_err = platform::Stdio::Writer(LogWriter::Sink(err));
  auto child = platform::StartProcess(std::move(opts));
  ASSERT_TRUE(child) << child.error().message();
  // Bounds the wait, so a child that hangs fails the test instead of blocking the run.
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(60));
  auto status = (*child)->Wait(ctx);
  ASSERT_TRUE(status) << status.error().message();
  // "out of memory" ends without a newline, so the writers are closed before the records are read.
  out->Close();
  err->Close();
  cancel();
  auto records = ByLevel(handler_->records());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (SeenRecord{logger::Level::kInfo, "ready"}));
  EXPECT_EQ(records[1], (SeenRecord{logger::Level::kError, "out of memory"}));
}

TEST_F(LogWriterTest, PumpEndsWithTheContext) {
  LogWriter w(log_, logger::Level::kInfo);
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Eight bytes: three for "50%", one carriage return and four for "half". The write end stays
  // open, so only the cancel can end the pump.
  ASSERT_EQ(::write(p[1], "50%\rhalf", 8), 8);
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::jthread stopper([&] {
    // Gives the pump time to read the bytes and block on the empty pipe before the cancel comes.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto st = PumpLogOutput(ctx, p[0], w);
  // Unlike the end of output, a cancelled context is returned as an error.
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled()));
  // Pending text is flushed on cancel too, and "50%" has been replaced by then.
  EXPECT_EQ(handler_->messages(), std::vector<std::string>{"half"});
  ::close(p[0]);
  ::close(p[1]);
}

TEST(RecentLogLines, RingKeepsTheLast512InOrder) {
  RecentLogLinesBuffer ring;
  EXPECT_TRUE(ring.SnapshotLines().empty());
  for (int i = 1; i <= 600; ++i) ring.Write("line " + std::to_string(i) + "\n");
  auto lines = ring.SnapshotLines();
  ASSERT_EQ(lines.size(), 512u);
  // Of 600 lines the last 512 stay, so the oldest is 600 - 512 + 1 = 89.
  EXPECT_EQ(lines.front(), "line 89");
  EXPECT_EQ(lines.back(), "line 600");

  ring.Reset();
  EXPECT_TRUE(ring.SnapshotLines().empty());
  // "b" has no newline yet, so the snapshot shows only the finished line.
  ring.Write("a\nb");
  EXPECT_EQ(ring.SnapshotLines(), std::vector<std::string>{"a"});
  // "c" completes the pending "b" to "bc"; the line of two blanks is dropped.
  ring.Write("c\n  \n");
  EXPECT_EQ(ring.SnapshotLines(), (std::vector<std::string>{"a", "bc"}));
}

TEST(RuntimeLogFileName, Sanitised) {
  // Outer blanks are trimmed, and the colon and the star each become one underscore.
  EXPECT_EQ(SanitizeRuntimeLogFileBase("  llama:cpp*v2 "), "llama_cpp_v2");
  EXPECT_EQ(SanitizeRuntimeLogFileBase(R"(a\b/c?d"e<f>g|h)"), "a_b_c_d_e_f_g_h");
  // An all-blank name gives an empty base; the caller has to choose another name.
  EXPECT_EQ(SanitizeRuntimeLogFileBase("   "), "");
}

class RuntimeLogDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time in separate folders.
    dir_ = fs::temp_directory_path() / ("runtime_log_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run may have left. The folder is not created here, so the code under
    // test has to make it.
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::shared_ptr<CapturingHandler> fallback_handler_ = std::make_shared<CapturingHandler>();
  std::shared_ptr<logger::Logger> fallback_ = std::make_shared<logger::Logger>(fallback_handler_);
};

TEST_F(RuntimeLogDir, FileRingAndTail) {
  auto log = RuntimeLog::Create(dir_.string(), "llama.cpp", "llama:cpp*", nullptr, fallback_);
  const std::string path = (dir_ / "runtimes" / "llama.cpp" / "llama_cpp_.log").string();
  EXPECT_EQ(log->GetLogFilePath(), path);
  // The message says that the runtime file log is ready. It goes to the fallback logger, not into
  // the new log, which is why the ring below holds just two lines.
  EXPECT_EQ(fallback_handler_->messages(), std::vector<std::string>{"运行时文件日志已就绪"});

  LogWriter child_err(log->Logger(), logger::Level::kError);
  child_err.Write("\x1b[31mCUDA driver version is insufficient\x1b[0m\n");
  log->Logger()->Info("second record");
  auto lines = log->RecentRuntimeLogLines();
  ASSERT_EQ(lines.size(), 2u);
  // Searched for, not compared whole, because the line also carries the level and other
  // formatting.
  EXPECT_NE(lines[0].find("CUDA driver version is insufficient"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("ERROR"), std::string::npos) << lines[0];
  EXPECT_EQ(log->RecentRuntimeLogText(), lines[0] + "\n" + lines[1]);

  // Read while the log is still open, so records must reach the file without a close.
  auto file = base::ReadFile(path);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("CUDA driver version is insufficient"), std::string::npos);
  EXPECT_NE(file->find("second record"), std::string::npos);

  log->ResetRecentLog();
  EXPECT_EQ(log->RecentRuntimeLogText(), "");
}

TEST_F(RuntimeLogDir, RotationSettings) {
  // With an empty base name the file is named after the runtime.
  auto file = CreateRuntimeLogWriter(dir_.string(), "whisper-cpp", "", nullptr, nullptr);
  EXPECT_EQ(file.path, (dir_ / "runtimes" / "whisper-cpp" / "whisper-cpp.log").string());
  // The writer stays owned by the returned struct; this pointer is only for reading its options.
  auto* rotating = dynamic_cast<logger::RotatingFileWriter*>(file.writer.get());
  ASSERT_NE(rotating, nullptr);
  // 100 << 20 is 104857600 bytes, or 100 MiB.
  EXPECT_EQ(rotating->options().max_size_bytes, 100LL << 20);
  EXPECT_EQ(rotating->options().max_backups, 3);
  EXPECT_EQ(rotating->options().max_age_days, 30);
  EXPECT_TRUE(rotating->options().compress);

  config::LogConfig zeros;  // max_size 0 and max_backups 0 keep the defaults; compress false applies
  zeros.MaxAge = 7;
  auto file2 = CreateRuntimeLogWriter(dir_.string(), "whisper-cpp", "w", &zeros, nullptr);
  auto* r2 = dynamic_cast<logger::RotatingFileWriter*>(file2.writer.get());
  ASSERT_NE(r2, nullptr);
  EXPECT_EQ(r2->options().max_size_bytes, 100LL << 20);
  EXPECT_EQ(r2->options().max_backups, 3);
  EXPECT_EQ(r2->options().max_age_days, 7);
  EXPECT_FALSE(r2->options().compress);
}

TEST_F(RuntimeLogDir, NoFolderMeansNoFileNoRingAndTheFallbackLogger) {
  // A folder name made only of blanks counts as no folder.
  auto blank = RuntimeLog::Create("  ", "comfyui", "ComfyUI", nullptr, fallback_);
  EXPECT_EQ(blank->GetLogFilePath(), "");
  EXPECT_EQ(blank->Logger(), fallback_);
  blank->Logger()->Info("x\n");
  EXPECT_EQ(blank->RecentRuntimeLogText(), "");
  EXPECT_NE(dynamic_cast<DiscardWriter*>(blank->GetLogWriter().get()), nullptr);

  // A file where the folder should be.
  ASSERT_TRUE(base::MakeDirs(dir_));
  // A plain file named "runtimes" makes creating the subfolder fail. Its parent must exist first,
  // hence the MakeDirs above.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "runtimes", "not a folder"));
  auto broken = RuntimeLog::Create(dir_.string(), "comfyui", "ComfyUI", nullptr, fallback_);
  EXPECT_EQ(broken->GetLogFilePath(), "");
  EXPECT_EQ(broken->Logger(), fallback_);
  // The handler already holds the record logged through the blank log, so only the last message is
  // compared; it says that creating the runtime log folder failed.
  auto msgs = fallback_handler_->messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back(), "创建运行时日志目录失败");
}

}  // namespace
}  // namespace brindell::runtime
