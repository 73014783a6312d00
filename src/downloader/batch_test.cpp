/*
 * Runs whole batches against a local fake server and checks the files on disk, the progress
 * reports, the log and the requests the server saw. The fixture gives each test its own folder, a
 * downloader with small limits and a recorder for progress. Bodies come from a fixed formula, so a
 * test can rebuild the expected bytes instead of storing them.
 */
#include "base/crypto.h"
#include "base/file.h"
#include "downloader/downloader.h"
#include "downloader/test_util.h"
#include "net/http/static.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brindell::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The i / 7 term keeps chunks distinguishable. With i * 31 alone the bytes would repeat every 256,
// and two swapped 32 KiB chunks would look the same; with it, bytes 32 KiB apart differ by 73 or
// 74 modulo 256.
std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 7);
  return s;
}

struct Report {
  double percent;
  std::int64_t downloaded;
  std::int64_t total;
};

class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests apart when several run at once.
    dir_ = fs::path(::testing::TempDir()) / ("batch_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The limits are low so that small bodies reach both paths: 200 KiB is over the 128 KiB
  // threshold and is fetched in chunks of 32 KiB, while a few thousand bytes stay below it. The
  // short backoff keeps failing tests quick.
  std::shared_ptr<HTTPDownloader> NewDownloader(int concurrent = 5) {
    Options o;
    o.ConcurrentDownloads = concurrent;
    o.MaxRetries = 1;
    o.ChunkSize = 32 * 1024;
    o.ParallelThreshold = 128 * 1024;
    o.Logger = log_.logger;
    o.CacheDir = (dir_ / "cache").string();
    o.Backoff.initial = 5ms;
    return NewHTTPDownloader(o);
  }
  void Serve(const std::string& path, std::string data) {
    // Both handlers share one body, which lives as long as either of them. The fixed ETag makes
    // every answer describe the same object.
    auto shared = std::make_shared<std::string>(std::move(data));
    auto h = [shared](net::ResponseWriter& w, net::Request& r) { net::ServeBytes(w, r, "f.bin", *shared, "\"e\""); };
    fake_.Handle("GET", path, h);
    fake_.Handle("HEAD", path, h);
  }
  std::string Dest(const std::string& name) const { return (dir_ / "m" / name).string(); }
  BatchBytesProgressCallback Recorder() {
    // Needs no lock: the batch serialises its callback and joins its threads before it returns.
    return [this](double p, double, std::int64_t d, std::int64_t t) { reports_.push_back({p, d, t}); };
  }

  fs::path dir_;
  CapturingLogger log_;
  std::vector<Report> reports_;
  testkit::FakeServer fake_;
};

TEST_F(BatchTest, EmptyListFails) {
  std::vector<DownloadTask> none;
  auto st = NewDownloader()->StartDownloadsWithProgressBytes(none, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "任务列表为空");
}

TEST_F(BatchTest, FilesAlreadyInPlaceAreSkippedWithoutDownloading) {
  const std::string a = Bytes(1000, 'a');
  const std::string b = Bytes(3000, 'b');
  Serve("/a", a);
  Serve("/b", b);
  fs::create_directories(dir_ / "m");
  ASSERT_TRUE(base::WriteFileAtomic(Dest("a"), a));
  ASSERT_TRUE(base::WriteFileAtomic(Dest("b"), b));
  std::vector<DownloadTask> tasks = {
      {.ID = "a", .URL = fake_.URL("/a"), .DestPath = Dest("a"), .ExpectedSHA256 = base::Sha256Hex(a), .FileSize = 1000},
      {.ID = "b", .URL = fake_.URL("/b"), .DestPath = Dest("b")},  // size found by HEAD
  };
  ASSERT_TRUE(NewDownloader()->StartDownloadsWithProgressBytes(tasks, Recorder()));
  EXPECT_EQ(tasks[1].FileSize, 3000) << "the caller's list is filled in";
  // A GET here would mean that a file already in place was fetched again.
  for (const auto& r : fake_.Requests()) EXPECT_EQ(r.method, "HEAD") << r.path;
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().percent, 100.0);
  EXPECT_EQ(reports_.back().downloaded, 4000);
  EXPECT_EQ(reports_.back().total, 4000);
  EXPECT_EQ(log_.handler->Count("文件已存在，跳过下载"), 2u);
}

TEST_F(BatchTest, ExistingFileThatDoesNotMatchIsDownloadedAgain) {
  const std::string good = Bytes(5000, 'g');
  Serve("/s", good);
  Serve("/h", good);
  fs::create_directories(dir_ / "m");
  ASSERT_TRUE(base::WriteFileAtomic(Dest("s"), "truncated"));
  // The length passes the size check, so only the digest can reject this file. The other one, 9
  // bytes instead of 5000, fails on size.
  ASSERT_TRUE(base::WriteFileAtomic(Dest("h"), Bytes(5000, 'x')));  // right size, wrong bytes
  std::vector<DownloadTask> tasks = {
      {.URL = fake_.URL("/s"), .DestPath = Dest("s"), .FileSize = 5000},
      {.URL = fake_.URL("/h"), .DestPath = Dest("h"), .ExpectedSHA256 = base::Sha256Hex(good), .FileSize = 5000},
  };
  ASSERT_TRUE(NewDownloader()->StartDownloadsWithProgressBytes(tasks, nullptr));
  EXPECT_EQ(*base::ReadFile(Dest("s")), good);
  EXPECT_EQ(*base::ReadFile(Dest("h")), good);
  EXPECT_EQ(log_.handler->Count("文件已存在，跳过下载"), 0u);
}

TEST_F(BatchTest, OneFailingFileDoesNotStopTheOthers) {
  Serve("/one", Bytes(4000, '1'));
  Serve("/three", Bytes(200 * 1024, '3'));  // segmented
  // No sizes are given, so they come from the server. The missing file's size stays unknown and
  // adds nothing to the total, which is 4000 + 204800 = 208800 bytes.
  std::vector<DownloadTask> tasks = {
      {.URL = fake_.URL("/one"), .DestPath = Dest("one")},
      {.URL = fake_.URL("/two"), .DestPath = Dest("two")},  // 404
      {.URL = fake_.URL("/three"), .DestPath = Dest("three")},
  };
  auto st = NewDownloader()->StartDownloadsWithProgressBytes(tasks, Recorder());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "有 1 个任务失败");
  EXPECT_EQ(*base::ReadFile(Dest("one")), Bytes(4000, '1'));
  EXPECT_EQ(*base::ReadFile(Dest("three")), Bytes(200 * 1024, '3'));
  EXPECT_FALSE(fs::exists(Dest("two")));
  EXPECT_EQ(log_.handler->Count("任务失败"), 1u);
  EXPECT_EQ(log_.handler->Attr("任务失败", "url"), fake_.URL("/two"));
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().downloaded, 4000 + 200 * 1024);
  // The callback fires only when the whole percentage changes.
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    // For values that are not negative the cast equals the floor used by the batch, so
    // neighbouring reports must differ in their whole part.
    EXPECT_NE(static_cast<int>(reports_[i].percent), static_cast<int>(reports_[i - 1].percent));
  }
}

TEST_F(BatchTest, FileOfUnknownSizeDownloadsWithoutMovingTheAggregate) {
  const std::string known = Bytes(2000, 'k');
  const std::string unknown = Bytes(3000, 'u');
  Serve("/known", known);
  // No length for HEAD, no ranges, a chunked body.
  // Its own copy: an answer may still be writing when the test ends.
  fake_.Handle("GET", "/unknown", [unknown](net::ResponseWriter& w, net::Request&) {
    w.WriteHeader(200);
    (void)w.Write(unknown);
    (void)w.Flush();
  });
  std::vector<DownloadTask> tasks = {
      {.URL = fake_.URL("/known"), .DestPath = Dest("known")},
      {.URL = fake_.URL("/unknown"), .DestPath = Dest("unknown")},
  };
  std::vector<double> percents;
  ASSERT_TRUE(NewDownloader()->StartDownloadsWithProgress(tasks, [&](double p, double) { percents.push_back(p); }));
  EXPECT_EQ(tasks[1].FileSize, 0);
  EXPECT_EQ(*base::ReadFile(Dest("unknown")), unknown);
  ASSERT_FALSE(percents.empty());
  // 2000 of 2000 bytes: progress on the other file is a fraction of size 0 and so adds 0.
  EXPECT_EQ(percents.back(), 100.0) << "the total is the known file alone";
}

TEST_F(BatchTest, SegmentedFilesShareTheBatchSlots) {
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  auto data = std::make_shared<std::string>(Bytes(256 * 1024, 'p'));
  auto h = [&, data](net::ResponseWriter& w, net::Request& r) {
    // Requests for the single first byte are left out, as are those without a range; only ranges
    // that carry chunks are counted.
    bool range = r.header.Get("Range") != "bytes=0-0" && r.header.Has("Range");
    if (range) {
      int now = ++in_flight;
      // Raises the peak without a lock. A failed exchange reloads seen, and the loop ends once the
      // stored peak is at least now.
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
      // Holds each range open long enough for others to overlap, so that going over the limit
      // would show in the peak.
      std::this_thread::sleep_for(20ms);
    }
    net::ServeBytes(w, r, "f.bin", *data, "\"e\"");
    if (range) --in_flight;
  };
  fake_.Handle("GET", "/*f", h);
  fake_.Handle("HEAD", "/*f", h);
  std::vector<DownloadTask> tasks;
  for (const char* name : {"x", "y", "z"}) {
    tasks.push_back({.URL = fake_.URL(std::string("/") + name), .DestPath = Dest(name), .FileSize = 256 * 1024});
  }
  // Three files of eight chunks each compete for two slots; a pool per file would allow more than
  // two ranges at once.
  ASSERT_TRUE(NewDownloader(2)->StartDownloadsWithProgressBytes(tasks, nullptr));
  EXPECT_LE(peak.load(), 2);
  for (const char* name : {"x", "y", "z"}) EXPECT_EQ(*base::ReadFile(Dest(name)), *data);
  // The handlers refer to this test's local counters, while the server belongs to the fixture and
  // outlives them, so it is stopped first.
  fake_.Stop();
}

}  // namespace
}  // namespace brindell::downloader
