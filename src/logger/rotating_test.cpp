/*
 * Exercises the rotating writer on real files in a temporary folder, with a clock the tests move
 * by hand. The fixture builds options around that clock, lists and reads the copies, and removes
 * the folder afterwards. Tests with pruning or compression call WaitIdle before looking at the
 * folder, because that work runs on another thread. With a fixed clock the copy names can be
 * predicted, so many checks compare whole names.
 */
#include "logger/rotating.h"

#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

namespace brindell::logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

class RotatingFileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs that happen at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           fmt::format("rotating_test_{}_{}", ::getpid(),
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    now_ = system_clock::time_point(std::chrono::seconds(1704164645));  // 2024-01-02T03:04:05Z
  }
  void TearDown() override { fs::remove_all(dir_); }

  RotatingFileOptions Options(std::int64_t max_size) {
    RotatingFileOptions o;
    o.filename = (dir_ / "logs" / "app.log").string();
    o.max_size_bytes = max_size;
    // The callback holds the fixture's this, so writers must be gone before the fixture is. The
    // clean-up thread may call it while a test moves the clock, which is why now_ is atomic.
    o.now = [this] { return now_.load(); };
    return o;
  }

  // Names in the log folder other than the live file, sorted.
  std::vector<std::string> Backups() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
      std::string name = e.path().filename().string();
      if (name != "app.log") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // A missing file reads as "<missing>", so a comparison fails with a clear text instead of an
  // exception.
  std::string Read(const std::string& name) { return base::ReadFile(dir_ / "logs" / name).value_or("<missing>"); }

  static std::string Gunzip(const fs::path& path) {
    gzFile gz = gzopen(path.c_str(), "rb");
    if (gz == nullptr) return "<unreadable>";
    std::string out;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    gzclose(gz);
    return out;
  }

  fs::path dir_;
  std::atomic<system_clock::time_point> now_;
};

TEST_F(RotatingFileWriterTest, BackupNameUsesUtcMilliseconds) {
  auto t = system_clock::time_point(std::chrono::milliseconds(1704164645123));
  EXPECT_EQ(RotatingFileWriter::BackupName("/var/log/Brindell.log", t), "/var/log/Brindell-2024-01-02T03-04-05.123.log");
  // With neither folder nor extension, the stamp simply ends the name.
  EXPECT_EQ(RotatingFileWriter::BackupName("plain", t), "plain-2024-01-02T03-04-05.123");
}

TEST_F(RotatingFileWriterTest, CreatesFolderAndAppendsToExistingFile) {
  {
    // The inner scope destroys the first writer and so closes the file; the second must find it on
    // disk and append.
    RotatingFileWriter w(Options(1000));
    ASSERT_TRUE(w.Write("one\n"));
  }
  RotatingFileWriter w(Options(1000));
  ASSERT_TRUE(w.Write("two\n"));
  EXPECT_EQ(Read("app.log"), "one\ntwo\n");
  EXPECT_TRUE(Backups().empty());
}

TEST_F(RotatingFileWriterTest, RotatesWhenTheNextWriteWouldPassTheLimit) {
  RotatingFileWriter w(Options(10));
  ASSERT_TRUE(w.Write("12345\n"));
  ASSERT_TRUE(w.Write("1234\n"));  // exactly 11 would pass: rotate first
  w.WaitIdle();
  EXPECT_EQ(Read("app.log"), "1234\n");
  EXPECT_EQ(Backups(), std::vector<std::string>{"app-2024-01-02T03-04-05.000.log"});
  EXPECT_EQ(Read("app-2024-01-02T03-04-05.000.log"), "12345\n");

  // 11 bytes can't fit even an empty file of limit 10, so the write is refused before anything is
  // rotated.
  auto refused = w.Write(std::string(11, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "write length 11 exceeds maximum file size 10");
}

// The first writer leaves exactly 10 bytes, the limit. The second sees 10 + 4 when it opens the
// file and moves it aside. No WaitIdle is needed, as these options start no clean-up.
TEST_F(RotatingFileWriterTest, ReopeningAFullFileRotatesIt) {
  {
    RotatingFileWriter w(Options(10));
    ASSERT_TRUE(w.Write("123456789\n"));
  }
  RotatingFileWriter w(Options(10));
  ASSERT_TRUE(w.Write("new\n"));
  EXPECT_EQ(Read("app.log"), "new\n");
  EXPECT_EQ(Backups().size(), 1u);
}

TEST_F(RotatingFileWriterTest, KeepsOnlyTheNewestBackups) {
  auto o = Options(4);
  o.max_backups = 2;
  RotatingFileWriter w(o);
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(w.Write(fmt::format("{}..\n", i)));
    now_ = now_.load() + 1min;
  }
  w.WaitIdle();
  // Writes 0..4 went to copies; 3 and 4 are the newest two.
  EXPECT_EQ(Backups(), (std::vector<std::string>{"app-2024-01-02T03-08-05.000.log", "app-2024-01-02T03-09-05.000.log"}));
  EXPECT_EQ(Read("app-2024-01-02T03-08-05.000.log"), "3..\n");
  EXPECT_EQ(Read("app-2024-01-02T03-09-05.000.log"), "4..\n");
  EXPECT_EQ(Read("app.log"), "5..\n");
}

// Two 7-byte lines pass the limit of 8, so each write after the first rotates. A copy carries the
// time of the rotation: "first." was written at 03:04:05 but is stamped 03:04:06.
TEST_F(RotatingFileWriterTest, CompressesBackupsAndKeepsTheirMode) {
  auto o = Options(8);
  o.compress = true;
  o.max_backups = 3;
  o.file_mode = 0600;
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("first.\n"));
  now_ = now_.load() + 1s;
  ASSERT_TRUE(w.Write("second\n"));
  now_ = now_.load() + 1s;
  ASSERT_TRUE(w.Write("third.\n"));
  w.WaitIdle();
  EXPECT_EQ(Backups(),
            (std::vector<std::string>{"app-2024-01-02T03-04-06.000.log.gz", "app-2024-01-02T03-04-07.000.log.gz"}));
  EXPECT_EQ(Gunzip(dir_ / "logs" / "app-2024-01-02T03-04-06.000.log.gz"), "first.\n");
  EXPECT_EQ(Gunzip(dir_ / "logs" / "app-2024-01-02T03-04-07.000.log.gz"), "second\n");
  // Checks both the live file and a compressed copy, whose mode has to be carried over by the
  // compression step.
  for (const auto& name : {std::string("app.log"), Backups()[0]}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "logs" / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// Three files remain but they are two copies: the pair from 1 January shares one key, and "a.."
// adds the second. Counting files instead would exceed the limit of 2 and delete one of the pair.
TEST_F(RotatingFileWriterTest, CompressedAndPlainCopiesCountOnceTowardsBackups) {
  // A copy whose compression was interrupted leaves both forms behind.
  fs::create_directories(dir_ / "logs");
  base::WriteFileAtomic(dir_ / "logs" / "app-2024-01-01T00-00-00.000.log", "old\n");
  base::WriteFileAtomic(dir_ / "logs" / "app-2024-01-01T00-00-00.000.log.gz", "partial");
  auto o = Options(4);
  o.max_backups = 2;
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("a..\n"));
  ASSERT_TRUE(w.Write("b..\n"));
  w.WaitIdle();
  EXPECT_EQ(Backups(), (std::vector<std::string>{"app-2024-01-01T00-00-00.000.log",
                                                 "app-2024-01-01T00-00-00.000.log.gz",
                                                 "app-2024-01-02T03-04-05.000.log"}));
}

TEST_F(RotatingFileWriterTest, RemovesBackupsOlderThanTheAgeLimit) {
  auto o = Options(4);
  o.max_age_days = 30;
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("a..\n"));
  ASSERT_TRUE(w.Write("b..\n"));  // copy stamped day 0
  // On day 29 the cutoff lies one day before the first copy, so both copies stay.
  now_ = now_.load() + 29 * 24h;
  ASSERT_TRUE(w.Write("c..\n"));  // copy stamped day 29
  w.WaitIdle();
  EXPECT_EQ(Backups().size(), 2u);

  // The cutoff is now day 1. The day 0 copy goes, while those of day 29 (31 January) and day 31 (2
  // February) stay.
  now_ = now_.load() + 2 * 24h;  // day 31: the first copy is past the limit
  ASSERT_TRUE(w.Write("d..\n"));
  w.WaitIdle();
  EXPECT_EQ(Backups(), (std::vector<std::string>{"app-2024-01-31T03-04-05.000.log", "app-2024-02-02T03-04-05.000.log"}));
}

// The copies wanted the same name, so they get .000, .001 and .002. Sorted names then follow the
// write order, which lets the joined text be compared directly.
TEST_F(RotatingFileWriterTest, RotationsInOneMillisecondKeepEveryCopy) {
  RotatingFileWriter w(Options(4));  // the clock never moves
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Write(fmt::format("{}..\n", i)));
  w.WaitIdle();
  auto backups = Backups();
  ASSERT_EQ(backups.size(), 3u);
  std::string all;
  for (const auto& b : backups) all += Read(b);
  EXPECT_EQ(all, "0..\n1..\n2..\n");
}

// A line is 22 bytes, so a file takes 186 of them (4092 bytes) and 8000 lines need 44 files. Many
// rotations thus happen while four threads compete for the writer.
TEST_F(RotatingFileWriterTest, ConcurrentWritersLoseNoLines) {
  RotatingFileOptions o = Options(4096);
  o.now = nullptr;  // real clock
  RotatingFileWriter w(o);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  {
    // Leaving this scope joins the threads, so the writer is closed after their last line.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) (void)w.Write(fmt::format("t{} line {:05d} payload\n", t, i));
      });
    }
  }
  ASSERT_TRUE(w.Close());
  w.WaitIdle();
  std::size_t lines = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "logs")) {
    std::string text = base::ReadFile(e.path()).value();
    // A record is never split across files, so each file stays within the limit and ends with a
    // complete line.
    EXPECT_LE(text.size(), 4096u);
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    lines += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kLines));
}

// The old line must survive as well: the mode is changed on the opened file, which is appended to
// and not replaced.
TEST_F(RotatingFileWriterTest, ExistingLooserFileIsTightenedToTheMode) {
  fs::create_directories(dir_ / "logs");
  base::WriteFileAtomic(dir_ / "logs" / "app.log", "x\n", 0644);
  auto o = Options(100);
  o.file_mode = 0600;
  RotatingFileWriter w(o);
  ASSERT_TRUE(w.Write("y\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "logs" / "app.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Read("app.log"), "x\ny\n");
}

// Log folders may be shared more widely than they should be: links planted at
// the live file's name or at a compressed copy's name must not lead writes,
// truncation or compression into the files they point at.
TEST_F(RotatingFileWriterTest, NeverWritesThroughLinksInTheLogFolder) {
  fs::create_directories(dir_ / "logs");
  const fs::path victim = dir_ / "victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "keep\n", 0644));
  fs::create_symlink(victim, dir_ / "logs" / "app.log");
  // An old copy waiting for compression whose compressed name is taken by a link.
  const std::string old_copy = RotatingFileWriter::BackupName((dir_ / "logs" / "app.log").string(), now_.load() - 1h);
  ASSERT_TRUE(base::WriteFileAtomic(old_copy, "old\n", 0644));
  // Compression must fail to open this name and leave the plain copy as it is.
  fs::create_symlink(victim, old_copy + ".gz");

  auto o = Options(1024);
  o.compress = true;
  RotatingFileWriter w(o);
  // Opening the live name refuses the link, so the link itself is renamed to a copy name and a
  // real file is created in its place.
  EXPECT_TRUE(w.Write("first\n"));
  // The clock has not moved, so the renamed link already holds this millisecond's name and the
  // copy takes the next one.
  EXPECT_TRUE(w.Rotate());
  EXPECT_TRUE(w.Write("second\n"));
  w.WaitIdle();
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "keep\n");
  EXPECT_EQ(Read("app.log"), "second\n");
}

}  // namespace
}  // namespace brindell::logger
