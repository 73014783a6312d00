/*
 * Runs the downloader against a fake HTTP server and checks the bytes on disk, the requests the
 * server saw, the checkpoint, the progress record and the log. The fixture gives a test its own
 * folder and options scaled down so that a few hundred KiB are already split into ranges. Most
 * tests serve a generated body through RangeFile, put a fault or delay in front of it, call
 * DownloadWithContext and compare the outcome. Handlers run on server threads while the test
 * thread reads their records, so shared state sits behind a mutex or in atomics. Resume tests call
 * twice with the same URL and path, because the checkpoint's name derives from both.
 */
#include "downloader/downloader.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "downloader/checkpoint.h"
#include "downloader/errors.h"
#include "downloader/test_util.h"
#include "net/http/hijack.h"
#include "net/http/static.h"
#include "testing/common/wait.h"
#include "testing/http/fake_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

namespace brindell::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::Eventually;

// The production client with stall limits short enough for a test, and
// grown with the machine's load: on a busy one an answer the fake gives at
// once can take longer than 300 ms to arrive, and was taken for a stall.
// Sampled once, so that a test can name the limit in the error it expects.
std::chrono::milliseconds ShortStall() {
  static const std::chrono::milliseconds limit = testkit::Scaled(300ms);
  return limit;
}
// Usable as Options::NewClient: it overrides the two stall limits in the settings the downloader
// hands over and leaves the others as they came.
std::shared_ptr<TransferClient> ShortStallClient(ClientSettings s) {
  s.response_header_timeout = ShortStall();
  s.idle_timeout = ShortStall();
  return NewNetClient(s);
}

// The same length and seed give the same bytes, so a failure can be reproduced; different seeds
// tell two files of one test apart.
std::string Pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low byte of this generator repeats every 256 steps. With
    // it, all 64 KiB chunks would be identical and a range written at the wrong offset would still
    // compare equal.
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// The header TaggedClient sends: which download of a test a request belongs to.
constexpr std::string_view kRunHeader = "X-Test-Run";

// The production client, every request of it tagged with run: a request of an
// earlier, cancelled download that the fake serves late is told apart.
class TaggedClient : public TransferClient {
 public:
  TaggedClient(std::shared_ptr<TransferClient> base, std::string run) : base_(std::move(base)), run_(std::move(run)) {}
  base::Result<TransferResponse> Do(const base::Context& ctx, const TransferRequest& req) override {
    // The request is const here, so the tag goes on a copy and the caller's headers stay as they
    // were.
    TransferRequest tagged = req;
    tagged.header.Set(kRunHeader, run_);
    return base_->Do(ctx, tagged);
  }
  void CloseIdleConnections() override { base_->CloseIdleConnections(); }

 private:
  std::shared_ptr<TransferClient> base_;
  std::string run_;
};

// Serves one in-memory file with ranges and an ETag, records every request's
// range headers, measures how many requests overlap, and lets a test put a
// fault in front of the normal answer.
class RangeFile {
 public:
  // Return true when the fault answered the request itself.
  using Fault = std::function<bool(net::ResponseWriter&, net::Request&)>;

  // The handler keeps a pointer to this object, so it must neither move nor die while the server
  // can still call it. GET and HEAD share the handler, so a HEAD would be recorded and counted
  // too.
  RangeFile(testkit::FakeServer& fake, std::string path, std::string data)
      : path_(std::move(path)), data_(std::move(data)) {
    auto handler = [this](net::ResponseWriter& w, net::Request& r) {
      int now = ++in_flight_;
      // Raises the maximum without losing a higher value from another handler. A failed exchange
      // reloads seen: with now = 3 over a stored 2 it writes 3, but if another thread stores 4
      // first, seen becomes 4 and the loop ends without a write.
      for (int seen = max_in_flight_.load(); now > seen && !max_in_flight_.compare_exchange_weak(seen, now);) {
      }
      // Copied under the lock and used after its release, so that slow answers can overlap and
      // SetFault can replace the fault while an old copy still runs. Several handlers may run the
      // same fault at once, so counters it captures have to be atomic.
      Fault fault;
      std::string etag;
      {
        std::lock_guard lock(mu_);
        ranges_.push_back(r.header.Get("Range"));
        if_ranges_.push_back(r.header.Get("If-Range"));
        runs_.push_back(r.header.Get(kRunHeader));
        fault = fault_;
        etag = etag_;
      }
      // Sleeps after the request is recorded and while it still counts as in flight, so delayed
      // requests are visible to the test at once and overlap measurably.
      if (auto d = delay_.load(); d.count() > 0) std::this_thread::sleep_for(d);
      if (!fault || !fault(w, r)) net::ServeBytes(w, r, "model.bin", data_, etag);
      --in_flight_;
    };
    fake.Handle("GET", path_, handler);
    fake.Handle("HEAD", path_, handler);
  }

  // A null fault restores the normal answers. A request that has already taken its copy still
  // finishes with the old fault.
  void SetFault(Fault f) {
    std::lock_guard lock(mu_);
    fault_ = std::move(f);
  }
  void SetETag(std::string etag) {
    std::lock_guard lock(mu_);
    etag_ = std::move(etag);
  }
  void SetDelay(std::chrono::milliseconds d) { delay_ = d; }
  // Range headers of the requests so far, probes ("bytes=0-0") excluded;
  // given a run, only those its client tagged with it (TaggedClient).
  std::vector<std::string> RangeRequests(std::optional<std::string_view> run = std::nullopt) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < ranges_.size(); ++i) {
      if (run && runs_[i] != *run) continue;
      // Requests without a Range header are left out as well, so a plain GET shows up only in
      // AllRanges.
      if (!ranges_[i].empty() && ranges_[i] != "bytes=0-0") out.push_back(ranges_[i]);
    }
    return out;
  }
  std::vector<std::string> AllRanges() const {
    std::lock_guard lock(mu_);
    return ranges_;
  }
  std::vector<std::string> IfRanges() const {
    std::lock_guard lock(mu_);
    return if_ranges_;
  }
  // The three lists are emptied together because they are matched by index. Fault, ETag, delay and
  // the in-flight maximum stay as they are.
  void Clear() {
    std::lock_guard lock(mu_);
    ranges_.clear();
    if_ranges_.clear();
    runs_.clear();
  }
  int MaxInFlight() const { return max_in_flight_; }
  const std::string& data() const { return data_; }

 private:
  std::string path_;
  // Not changed after construction, which is why handlers read it without the lock.
  std::string data_;
  mutable std::mutex mu_;  // guards the fields below
  Fault fault_;
  std::string etag_ = "\"v1\"";
  // Index i in these three lists describes the same request; a header the request lacked is stored
  // as an empty string.
  std::vector<std::string> ranges_;
  std::vector<std::string> if_ranges_;
  std::vector<std::string> runs_;
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  std::atomic<std::chrono::milliseconds> delay_{0ms};
};

class DownloaderTest : public ::testing::Test {
 protected:
  // 64 KiB per range, so the sizes, offsets and request counts the tests expect are all multiples
  // of this.
  static constexpr int kChunk = 64 * 1024;

  // The process id and test name keep test processes running side by side apart. Leftovers under
  // the same name are removed first, since a stale checkpoint would change which ranges a test
  // sees requested.
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("dl_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // With a 256 KiB threshold and 64 KiB ranges, a rangeable file of four chunks or more is
  // segmented and a 50 KiB one is not. retries counts what follows the first try, so Opts(0)
  // allows one attempt and Opts(2) three. The 5 ms back-off keeps the retry tests short.
  Options Opts(int retries = 2) {
    Options o;
    o.ConcurrentDownloads = 4;
    o.MaxRetries = retries;
    o.ChunkSize = kChunk;
    o.ParallelThreshold = 256 * 1024;
    o.Logger = log_.logger;
    o.CacheDir = (dir_ / "cache").string();
    o.Backoff.initial = 5ms;
    return o;
  }
  // SetUp does not create the models folder, so a download has to make it; a test that plants a
  // partial file creates it itself.
  std::string Dest(const std::string& name = "out.bin") const { return (dir_ / "models" / name).string(); }
  // Mirrors the checkpoint's file name, <id>.json in the cache folder, and has to change along
  // with it.
  bool HasCheckpoint(const std::string& url, const std::string& dest) const {
    return fs::exists(dir_ / "cache" / (GenerateDownloadID(url, dest) + ".json"));
  }
  // An unreadable file yields a marker text, so a comparison fails with a readable message.
  static std::string Content(const std::string& path) {
    auto s = base::ReadFile(path);
    return s ? *s : std::string("<missing>");
  }

  // The vector holds pointers, so the returned reference and the handler's pointer stay valid when
  // a test serves a second file.
  RangeFile& Serve(std::string path, std::string data) {
    files_.push_back(std::make_unique<RangeFile>(fake_, std::move(path), std::move(data)));
    return *files_.back();
  }

  fs::path dir_;
  CapturingLogger log_;
  // Declared before the server so that the server stops first: a handler of
  // a cancelled request may still be running when a test ends.
  std::vector<std::unique_ptr<RangeFile>> files_;
  testkit::FakeServer fake_;
};

// The id also names the checkpoint file, so a different formula would leave existing checkpoints
// unfound.
TEST(DownloadIDTest, IsTheHashPrefixOfURLAndPath) {
  EXPECT_EQ(GenerateDownloadID("http://a/b", "/x/y"), base::Sha256Hex("http://a/b/x/y").substr(0, 16));
  EXPECT_EQ(GenerateDownloadID("u", "/p").size(), 16u);
  EXPECT_NE(GenerateDownloadID("u", "/p1"), GenerateDownloadID("u", "/p2"));
}

TEST(FormatBytesTest, BinaryUnits) {
  EXPECT_EQ(formatBytes(0), "0 B");
  EXPECT_EQ(formatBytes(1023), "1023 B");
  EXPECT_EQ(formatBytes(1024), "1.0 KiB");
  EXPECT_EQ(formatBytes(1536), "1.5 KiB");
  EXPECT_EQ(formatBytes(1048576), "1.0 MiB");
  // The LL suffix matters: 5 << 30 does not fit in a 32-bit int.
  EXPECT_EQ(formatBytes(5LL << 30), "5.0 GiB");
}

TEST_F(DownloaderTest, KnownSmallSizeMakesOneRequestAndNoCheckpoint) {
  RangeFile& file = Serve("/small.bin", Pattern(50 * 1024));
  auto d = NewHTTPDownloader(Opts());
  const std::string url = fake_.URL("/small.bin");
  std::vector<double> seen;
  // Passing the size makes a probe unnecessary, and the upper-case digest checks that hex case is
  // ignored.
  auto st = d->DownloadWithContext(base::Context(), url, Dest(), base::ToUpperASCII(base::Sha256Hex(file.data())),
                                   50 * 1024, [&](double p, double) { seen.push_back(p); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Content(Dest()), file.data());
  EXPECT_EQ(file.AllRanges(), std::vector<std::string>{""}) << "one GET without Range, no probe";
  EXPECT_FALSE(HasCheckpoint(url, Dest()));
  EXPECT_FALSE(fs::exists(Dest() + ".downloading"));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), 1.0);

  const std::string id = GenerateDownloadID(url, Dest());
  auto rec = d->GetProgress(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "completed");
  EXPECT_EQ(rec->Progress, 1.0);
  EXPECT_EQ(rec->Size, 50 * 1024);
  EXPECT_EQ(rec->Downloaded, 50 * 1024);
  EXPECT_EQ(d->GetRunningTasks(), 0);
  // For a finished download there is nothing to stop, so only the record goes: the next
  // GetProgress fails while the file stays in place.
  EXPECT_TRUE(d->CancelDownload(id));
  auto gone = d->GetProgress(id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "未找到下载进度");
  EXPECT_EQ(Content(Dest()), file.data()) << "cancelling a finished id keeps the file";
}

TEST_F(DownloaderTest, UnknownLengthAndOddSuccessStatusesUseASingleStream) {
  // 300 KiB is above the 256 KiB threshold, so it is the missing range support, not the size, that
  // forces the single stream.
  const std::string body = Pattern(300 * 1024);
  // Chunked answers without a length, to the probe and to the GET alike. The
  // handler keeps its own copy: the probe's answer may still be writing when
  // the test ends.
  fake_.Handle("GET", "/nolength", [body](net::ResponseWriter& w, net::Request& r) {
    // The probe sees a plain 200; the download itself a 203.
    w.WriteHeader(r.header.Has("Range") ? 200 : 203);
    // 307200 bytes go out as three writes of 100000 and one of 7200; substr shortens the last one
    // by itself.
    for (std::size_t off = 0; off < body.size(); off += 100000) {
      (void)w.Write(std::string_view(body).substr(off, 100000));
      (void)w.Flush();
    }
  });
  auto d = NewHTTPDownloader(Opts());
  const std::string url = fake_.URL("/nolength");
  ASSERT_TRUE(d->DownloadWithContext(base::Context(), url, Dest(), "", 0));
  EXPECT_EQ(Content(Dest()), body);
  auto rec = d->GetProgress(GenerateDownloadID(url, Dest()));
  ASSERT_TRUE(rec);
  // Neither the caller nor the server stated a size, so the record's Size can only come from the
  // bytes received.
  EXPECT_EQ(rec->Size, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(rec->Downloaded, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(log_.handler->Count("server does not support resumable ranges; using a single stream"), 1u);
}

TEST_F(DownloaderTest, ShortBodyFailsTheSizeCheckAndIsRetried) {
  // The answer is a complete HTTP body of 999 bytes, so the transfer itself succeeds and only the
  // comparison with the caller's 1000 can reject it.
  fake_.Respond("GET", "/short", {.status = 200, .body = std::string(999, 'x'), .content_type = "text/plain"});
  auto d = NewHTTPDownloader(Opts(2));
  auto st = d->DownloadWithContext(base::Context(), fake_.URL("/short"), Dest(), "", 1000);
  ASSERT_FALSE(st);
  const auto* size = base::As<ErrCheckFileSizeVerificationFailed>(st.error());
  ASSERT_NE(size, nullptr) << st.error().message();
  // The error names the partial file because the check comes before the move to the destination; a
  // short file never appears under its final name.
  EXPECT_EQ(size->Path, Dest() + ".downloading");
  EXPECT_EQ(size->ExpectedSize, 1000);
  EXPECT_EQ(size->ActualSize, 999);
  // One first attempt plus the two retries of Opts(2), with no probe because the size was given.
  EXPECT_EQ(fake_.CountPath("/short"), 3u);
  EXPECT_FALSE(fs::exists(Dest() + ".downloading"));
  EXPECT_FALSE(fs::exists(Dest()));
}

TEST_F(DownloaderTest, WrongDigestIsAnErrorAndLeavesNothing) {
  RangeFile& file = Serve("/f", Pattern(20000));
  auto d = NewHTTPDownloader(Opts(0));
  // 64 hex digits have the form of a real SHA-256, so the failure comes from comparing digests and
  // not from a malformed argument.
  auto st = d->DownloadWithContext(base::Context(), fake_.URL("/f"), Dest(), std::string(64, 'a'), 20000);
  ASSERT_FALSE(st);
  const auto* sum = base::As<ErrChecksumVerificationFailed>(st.error());
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(sum->ActualSHA, base::Sha256Hex(file.data()));
  EXPECT_FALSE(fs::exists(Dest()));
  EXPECT_FALSE(fs::exists(Dest() + ".downloading"));
}

TEST_F(DownloaderTest, NotFoundIsNotRetried) {
  auto d = NewHTTPDownloader(Opts(3));
  auto st = d->DownloadWithContext(base::Context(), fake_.URL("/missing"), Dest(), "", 0);
  ASSERT_FALSE(st);
  ASSERT_NE(base::As<ErrServerReturnedError>(st.error()), nullptr);
  EXPECT_EQ(base::As<ErrServerReturnedError>(st.error())->StatusCode, 404);
  // Opts(3) would allow four attempts; a single request shows that a 404 ends the download at the
  // first answer.
  EXPECT_EQ(fake_.CountPath("/missing"), 1u);
  EXPECT_EQ(log_.handler->Count("下载失败，不再重试"), 1u);
}

// A server that accepts and then goes silent, before the head or part-way
// through the body, ends the attempt with a time-out instead of holding it;
// the time-out is retried and the next, healthy answer completes the file.
TEST_F(DownloaderTest, StalledAnswersTimeOutAndAreRetried) {
  const std::string body = Pattern(50 * 1024);
  struct Case {
    std::string path;
    testkit::Reply stall;
    std::string error;
  };
  // The two cases run into different limits: a silent head hits response_header_timeout, while a
  // body that stops after 20000 of 51200 bytes hits idle_timeout.
  const Case cases[] = {
      {"/mute", {.body = body, .stall_head = true}, "timeout awaiting response headers"},
      {"/midway", {.body = body, .stall_after = 20000}, "no data received for " + base::FormatDuration(ShortStall())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    testkit::Reply healthy{.body = body, .content_type = "application/octet-stream"};
    // Replies are handed out in order. The known size avoids a probe, which would otherwise use up
    // the stalled reply before the download proper began.
    fake_.RespondSequence("GET", c.path, {c.stall, healthy});
    // A logger for each case, because the counts below would add up across cases in the fixture's
    // shared one.
    CapturingLogger log;
    Options o = Opts(1);
    o.Logger = log.logger;
    o.NewClient = ShortStallClient;
    auto d = NewHTTPDownloader(o);
    const std::string dest = Dest(c.path.substr(1));
    // Far shorter than the fake's own stall limit: an unbounded wait fails here.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
    auto st = d->DownloadWithContext(ctx, fake_.URL(c.path), dest, "", 50 * 1024);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Content(dest), body);
    EXPECT_EQ(fake_.CountPath(c.path), 2u);
    EXPECT_EQ(log.handler->Count("下载失败，将重试"), 1u);
    EXPECT_NE(log.handler->Attr("下载失败，将重试", "error").find(c.error), std::string::npos)
        << log.handler->Attr("下载失败，将重试", "error");
  }
}

// The same stall in one range of a segmented download: the range's own loop
// retries it, and the range slot it held is free again for the others.
TEST_F(DownloaderTest, StalledRangeIsRetriedByItsOwnLoop) {
  RangeFile& file = Serve("/big.bin", Pattern(8 * kChunk));
  const std::string target = fmt::format("bytes={}-{}", 2 * kChunk, 3 * kChunk - 1);
  std::atomic<int> stalls{0};
  file.SetFault([&](net::ResponseWriter& w, net::Request& r) {
    // Because of the short circuit, stalls counts only requests for the target range. The first
    // sees 0 and stalls, the second sees 1 and gets the normal answer, so the counter ends at 2.
    if (r.header.Get("Range") != target || stalls++ > 0) return false;
    testkit::SendReply(w, r,
                       {.status = 206,
                        .body = file.data().substr(2 * kChunk, kChunk),
                        .content_type = "application/octet-stream",
                        .headers = {{"Content-Range", fmt::format("bytes {}-{}/{}", 2 * kChunk, 3 * kChunk - 1,
                                                                  file.data().size())}},
                        .stall_after = kChunk / 4});
    return true;
  });
  Options o = Opts(1);
  o.NewClient = ShortStallClient;
  // With a single worker, a stall that kept its slot would block all remaining ranges until the
  // context's time limit.
  o.ConcurrentDownloads = 1;
  auto [ctx, cancel] = base::WithTimeout(base::Context(), testkit::kWaitLimit);
  auto st = NewHTTPDownloader(o)->DownloadWithContext(ctx, fake_.URL("/big.bin"), Dest(), "", 0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Content(Dest()), file.data());
  EXPECT_EQ(stalls.load(), 2);
  // A single attempt in the log shows that the range was repeated on its own and the whole
  // download was not restarted.
  EXPECT_EQ(log_.handler->Count("starting download attempt"), 1u);
}

TEST_F(DownloaderTest, LargeFileIsFetchedInRangesByBoundedWorkers) {
  // 13.5 chunks: the last range is shorter.
  RangeFile& file = Serve("/big.bin", Pattern(13 * kChunk + kChunk / 2));
  // The delay keeps requests open long enough to overlap; without it the lower bound of two in
  // flight could fail on a quick server.
  file.SetDelay(20ms);
  auto d = NewHTTPDownloader(Opts());
  const std::string url = fake_.URL("/big.bin");
  ASSERT_TRUE(d->DownloadWithContext(base::Context(), url, Dest(), "", 0));
  EXPECT_EQ(Content(Dest()), file.data());

  auto ranges = file.RangeRequests();
  EXPECT_EQ(ranges.size(), 14u);
  std::set<std::string> unique(ranges.begin(), ranges.end());
  EXPECT_EQ(unique.size(), 14u);
  // Range ends are inclusive: the short last range is bytes=851968-884735, 32768 bytes of an
  // 884736-byte file.
  EXPECT_TRUE(unique.count(fmt::format("bytes={}-{}", 13 * kChunk, 13 * kChunk + kChunk / 2 - 1)));
  // Four is the ConcurrentDownloads of Opts, the most range requests that may be open together.
  EXPECT_LE(file.MaxInFlight(), 4);
  EXPECT_GE(file.MaxInFlight(), 2);
  for (const auto& h : file.IfRanges()) {
    if (!h.empty()) {
      EXPECT_EQ(h, "\"v1\"");
    }
  }
  EXPECT_FALSE(HasCheckpoint(url, Dest()));
  auto rec = d->GetProgress(GenerateDownloadID(url, Dest()));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Status, "completed");
  EXPECT_EQ(rec->Downloaded, static_cast<std::int64_t>(file.data().size()));
  // Progress is logged at every whole percent it reaches, rising.
  EXPECT_GE(log_.handler->Count("下载进度"), 5u);
}

TEST_F(DownloaderTest, InterruptedDownloadResumesOnlyTheMissingRanges) {
  RangeFile& file = Serve("/big.bin", Pattern(10 * kChunk + 1000));
  const std::string url = fake_.URL("/big.bin");
  // Ranges from the sixth on fail for good in the first run.
  file.SetFault([&](net::ResponseWriter& w, net::Request& r) {
    std::string range = r.header.Get("Range");
    if (range == "bytes=0-0" || range.empty()) return false;
    // Skips the six characters of "bytes=", and stol stops at the dash: "bytes=327680-393215"
    // gives 327680, which is 5 * kChunk and so the first offset to fail.
    long first = std::stol(range.substr(6));
    if (first < 5 * kChunk) return false;
    net::WriteText(w, 404, "gone");
    return true;
  });
  {
    Options o = Opts(0);
    // One worker takes the ranges in order, so exactly ranges 0 to 4 are finished when the sixth
    // fails. With several, the number completed by then would vary.
    o.ConcurrentDownloads = 1;
    auto d = NewHTTPDownloader(o);
    auto st = d->DownloadWithContext(base::Context(), url, Dest(), "", 0);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("range retries exhausted: "), std::string::npos) << st.error().message();
  }
  ASSERT_TRUE(HasCheckpoint(url, Dest()));
  ASSERT_TRUE(fs::exists(Dest() + ".downloading"));
  // The partial file already has its full length with only five ranges written, so its size says
  // nothing about progress; the checkpoint does.
  EXPECT_EQ(fs::file_size(Dest() + ".downloading"), file.data().size());

  file.SetFault(nullptr);
  // Drops the first run's requests, so that the count below covers the resumed run alone.
  file.Clear();
  auto d = NewHTTPDownloader(Opts());
  std::vector<double> seen;
  ASSERT_TRUE(d->DownloadWithContext(base::Context(), url, Dest(), "", 0,
                                     [&](double p, double) { seen.push_back(p); }));
  EXPECT_EQ(Content(Dest()), file.data());
  auto ranges = file.RangeRequests();
  std::set<std::string> unique(ranges.begin(), ranges.end());
  EXPECT_EQ(unique.size(), 6u) << "ranges 5..10 only";
  EXPECT_FALSE(unique.count(fmt::format("bytes=0-{}", kChunk - 1)));
  ASSERT_FALSE(seen.empty());
  // The first report already includes the resumed bytes: 327680 of 656360, about 0.499, rather
  // than starting again from zero.
  EXPECT_DOUBLE_EQ(seen.front(), 5.0 * kChunk / static_cast<double>(file.data().size()));
  EXPECT_FALSE(HasCheckpoint(url, Dest()));
}

// The checkpoint is saved some time after the ranges it covers are written;
// a download its caller stops still records every range it finished, and the
// next run fetches none of them again.
TEST_F(DownloaderTest, StoppedDownloadRecordsEveryFinishedRange) {
  // Long enough (12 rounds of 4 delayed ranges) that the stop comes well
  // before the end, and before the first timed record.
  RangeFile& file = Serve("/big.bin", Pattern(48 * kChunk));
  file.SetDelay(100ms);
  const std::string url = fake_.URL("/big.bin");
  const std::string id = GenerateDownloadID(url, Dest());
  auto d = NewHTTPDownloader(Opts());
  auto [ctx, cancel] = base::WithCancel(base::Context());
  std::int64_t done_at_stop = 0;
  {
    std::jthread stopper([&, cancel = cancel] {
      // EXPECT, not ASSERT: even when the wait fails, the thread goes on to cancel and the
      // download does not run to its end.
      EXPECT_TRUE(Eventually([&] {
        auto rec = d->GetProgress(id);
        if (!rec || rec->Downloaded < 4 * kChunk) return false;
        done_at_stop = rec->Downloaded;
        return true;
      }));
      cancel();
    });
    auto st = d->DownloadWithContext(ctx, url, Dest(), "", 0);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kCanceledCode)) << st.error().message();
  }
  auto cp = CheckpointStore(dir_ / "cache").loadCache(id);
  ASSERT_TRUE(cp && cp->has_value());
  const DownloadCache& c = **cp;
  const auto size = static_cast<std::int64_t>(file.data().size());
  // At least, not equal: more ranges may finish between the stopper's reading and the stop.
  EXPECT_GE(completedSize(c.Completed, kChunk, size), done_at_stop);
  EXPECT_EQ(c.Downloaded, completedSize(c.Completed, kChunk, size));
  std::set<std::string> missing;
  for (std::int64_t i = 0; i < ChunkCount(size, kChunk); ++i) {
    // The file is a whole number of chunks, so the plain end offset also holds for the last range
    // and needs no clamping to the size.
    if (!BitIsSet(c.Completed, i)) missing.insert(fmt::format("bytes={}-{}", i * kChunk, (i + 1) * kChunk - 1));
  }

  // A range the stopped download asked for may still reach the fake after
  // it returned: the resumed download's requests are counted by their tag.
  file.SetDelay(0ms);
  Options resumed = Opts();
  resumed.NewClient = [](ClientSettings s) { return std::make_shared<TaggedClient>(NewNetClient(s), "resumed"); };
  ASSERT_TRUE(NewHTTPDownloader(resumed)->DownloadWithContext(base::Context(), url, Dest(), "", 0));
  EXPECT_EQ(Content(Dest()), file.data());
  auto ranges = file.RangeRequests("resumed");
  EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()), missing);
  EXPECT_EQ(ranges.size(), missing.size()) << "no range fetched twice";
}

TEST_F(DownloaderTest, ChangedETagBetweenRunsStartsOver) {
  RangeFile& file = Serve("/big.bin", Pattern(8 * kChunk));
  const std::string url = fake_.URL("/big.bin");
  file.SetFault([&](net::ResponseWriter& w, net::Request& r) {
    std::string range = r.header.Get("Range");
    // rfind with position 0 tests for a prefix. "bytes=0-" covers the first range as well as the
    // probe, so the first run finishes range 0 and fails on the next.
    if (range == "bytes=0-0" || range.rfind("bytes=0-", 0) == 0) return false;
    net::WriteText(w, 404, "gone");
    return true;
  });
  {
    Options o = Opts(0);
    o.ConcurrentDownloads = 1;
    ASSERT_FALSE(NewHTTPDownloader(o)->DownloadWithContext(base::Context(), url, Dest(), "", 0));
  }
  file.SetFault(nullptr);
  file.SetETag("\"v2\"");
  file.Clear();
  ASSERT_TRUE(NewHTTPDownloader(Opts())->DownloadWithContext(base::Context(), url, Dest(), "", 0));
  // Eight requests mean that range 0 was fetched again; a reused checkpoint would give seven. The
  // bytes are the same under both ETags, so the content check alone could not show the difference.
  EXPECT_EQ(file.RangeRequests().size(), 8u);
  EXPECT_EQ(Content(Dest()), file.data());
}

TEST_F(DownloaderTest, WithADigestAChangedETagKeepsTheCheckpointAndAMismatchDropsIt) {
  RangeFile& file = Serve("/big.bin", Pattern(8 * kChunk));
  const std::string url = fake_.URL("/big.bin");
  // The digest is wrong on purpose and the same in both runs: the second run resumes under it,
  // completes the file and then fails the final check.
  const std::string wrong = std::string(64, 'b');
  file.SetFault([&](net::ResponseWriter& w, net::Request& r) {
    std::string range = r.header.Get("Range");
    if (range == "bytes=0-0" || range.rfind("bytes=0-", 0) == 0) return false;
    net::WriteText(w, 404, "gone");
    return true;
  });
  {
    Options o = Opts(0);
    o.ConcurrentDownloads = 1;
    ASSERT_FALSE(NewHTTPDownloader(o)->DownloadWithContext(base::Context(), url, Dest(), wrong, 0));
  }
  file.SetFault(nullptr);
  file.SetETag("\"v2\"");
  file.Clear();
  // No retries, so a second attempt after the mismatch cannot add to the request count below.
  auto st = NewHTTPDownloader(Opts(0))->DownloadWithContext(base::Context(), url, Dest(), wrong, 0);
  ASSERT_FALSE(st);
  EXPECT_NE(base::As<ErrChecksumVerificationFailed>(st.error()), nullptr);
  EXPECT_EQ(file.RangeRequests().size(), 7u) << "the first range was kept";
  for (const auto& h : file.IfRanges()) EXPECT_EQ(h, "") << "no If-Range when a digest guards the result";
  // Both have to go after a mismatch: a kept checkpoint would make later calls find the same bad
  // bytes complete and fail again.
  EXPECT_FALSE(HasCheckpoint(url, Dest()));
  EXPECT_FALSE(fs::exists(Dest() + ".downloading"));
}

TEST_F(DownloaderTest, CompleteCheckpointWithoutRenameOnlyMovesTheFile) {
  RangeFile& file = Serve("/big.bin", Pattern(6 * kChunk));
  const std::string url = fake_.URL("/big.bin");
  const std::string id = GenerateDownloadID(url, Dest());
  // Builds the state left by a run that ended after its last range but before the move: a full
  // partial file and a checkpoint with every range marked. URL, path, digest, ETag and chunk size
  // match the call below.
  fs::create_directories(fs::path(Dest()).parent_path());
  ASSERT_TRUE(base::WriteFileAtomic(Dest() + ".downloading", file.data()));
  DownloadCache c;
  c.URL = url;
  c.DestPath = Dest();
  c.TotalSize = static_cast<std::int64_t>(file.data().size());
  c.ExpectedSHA = base::Sha256Hex(file.data());
  c.LastModified = base::Time::Now();
  c.ETag = "\"v1\"";
  c.ChunkSize = kChunk;
  // One bit per range, lowest bit first: 0x3f is 00111111, so ranges 0 to 5 of the six are marked
  // and the top two bits stay unused.
  c.Completed = std::string(1, '\x3f');
  ASSERT_TRUE(CheckpointStore(dir_ / "cache").saveCache(id, c));

  ASSERT_TRUE(NewHTTPDownloader(Opts())->DownloadWithContext(base::Context(), url, Dest(), c.ExpectedSHA, 0));
  EXPECT_EQ(file.AllRanges(), std::vector<std::string>{"bytes=0-0"}) << "the probe only";
  EXPECT_EQ(Content(Dest()), file.data());
  EXPECT_FALSE(HasCheckpoint(url, Dest()));
}

TEST_F(DownloaderTest, WholeFileAnswerToIfRangeFallsBackToASingleStream) {
  RangeFile& file = Serve("/big.bin", Pattern(6 * kChunk));
  file.SetFault([&](net::ResponseWriter& w, net::Request& r) {
    // HTTP lets a server answer a range request with the whole file when If-Range no longer
    // matches. Requests without If-Range pass through, so the single stream that follows gets a
    // normal answer.
    if (r.header.Get("Range") == "bytes=0-0" || r.header.Get("If-Range").empty()) return false;
    net::WriteBody(w, 200, "application/octet-stream", file.data());
    return true;
  });
  auto d = NewHTTPDownloader(Opts());
  ASSERT_TRUE(d->DownloadWithContext(base::Context(), fake_.URL("/big.bin"), Dest(), "", 0));
  EXPECT_EQ(Content(Dest()), file.data());
  EXPECT_EQ(log_.handler->Count("starting download attempt"), 1u) << "within the same attempt";
}

TEST_F(DownloaderTest, MismatchedRangeAnswerFailsWithoutRetryAndKeepsPartialData) {
  RangeFile& file = Serve("/big.bin", Pattern(6 * kChunk));
  const std::string url = fake_.URL("/big.bin");
  file.SetFault([&](net::ResponseWriter& w, net::Request& r) {
    if (r.header.Get("Range") != fmt::format("bytes={}-{}", 2 * kChunk, 3 * kChunk - 1)) return false;
    // The body has the right length for the third range, but the header places it at 0-65535.
    // Content-Range is the only sign that these bytes belong elsewhere and must not be written at
    // the requested offset.
    w.Headers().Set("Content-Range", fmt::format("bytes 0-{}/{}", kChunk - 1, file.data().size()));
    net::WriteBody(w, 206, "application/octet-stream", file.data().substr(0, kChunk));
    return true;
  });
  auto st = NewHTTPDownloader(Opts(3))->DownloadWithContext(base::Context(), url, Dest(), "", 0);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("range request returned invalid response for bytes="), std::string::npos)
      << st.error().message();
  EXPECT_EQ(log_.handler->Count("starting download attempt"), 1u);
  // The finished ranges stay usable, so a later call can continue from them even though this one
  // gave up at once despite three allowed retries.
  EXPECT_TRUE(HasCheckpoint(url, Dest()));
  EXPECT_TRUE(fs::exists(Dest() + ".downloading"));
}

TEST_F(DownloaderTest, RangeFaultsAreRetried) {
  RangeFile& file = Serve("/big.bin", Pattern(8 * kChunk));
  std::atomic<int> faults{0};
  const std::string target = fmt::format("bytes={}-{}", 3 * kChunk, 4 * kChunk - 1);
  const std::string reset = fmt::format("bytes={}-{}", 5 * kChunk, 6 * kChunk - 1);
  std::atomic<int> resets{0};
  file.SetFault([&](net::ResponseWriter& w, net::Request& r) {
    std::string range = r.header.Get("Range");
    // faults rises only for the target range: requests one and two get a 503, the third is served,
    // and the counter ends at 3.
    if (range == target && faults++ < 2) {
      net::WriteText(w, 503, "busy");
      return true;
    }
    if (range == reset && resets++ == 0) {
      // Half of the range, then a reset.
      w.Headers().Set("Content-Range", fmt::format("bytes {}-{}/{}", 5 * kChunk, 6 * kChunk - 1, file.data().size()));
      // The full 65536 bytes are announced and 32768 sent, so the client can tell a broken
      // transfer from a complete short body.
      w.Headers().Set("Content-Length", std::to_string(kChunk));
      w.WriteHeader(206);
      (void)w.Write(file.data().substr(5 * kChunk, kChunk / 2));
      (void)w.Flush();
      net::AbortConnection(r);
      return true;
    }
    return false;
  });
  ASSERT_TRUE(NewHTTPDownloader(Opts(3))->DownloadWithContext(base::Context(), fake_.URL("/big.bin"), Dest(), "", 0));
  EXPECT_EQ(Content(Dest()), file.data());
  EXPECT_EQ(faults.load(), 3);
  EXPECT_EQ(resets.load(), 2);
  EXPECT_EQ(log_.handler->Count("starting download attempt"), 1u) << "the ranges' own loops handled it";
}

TEST_F(DownloaderTest, RangeNotSatisfiableAfterIfRangeRestartsTheDownload) {
  RangeFile& file = Serve("/big.bin", Pattern(6 * kChunk));
  std::atomic<int> once{0};
  file.SetFault([&](net::ResponseWriter& w, net::Request& r) {
    // The probe is let through before once is touched, so the first real range request gets the
    // 416 and the ones after it are served normally.
    if (r.header.Get("Range") == "bytes=0-0" || once++ > 0) return false;
    w.Headers().Set("Content-Range", fmt::format("bytes */{}", file.data().size()));
    net::WriteText(w, 416, "");
    return true;
  });
  ASSERT_TRUE(NewHTTPDownloader(Opts(2))->DownloadWithContext(base::Context(), fake_.URL("/big.bin"), Dest(), "", 0));
  EXPECT_EQ(Content(Dest()), file.data());
  // Unlike the 503 and the reset, a 416 is not settled in the range's own loop: it ends the
  // attempt, and a second one completes the file.
  EXPECT_EQ(log_.handler->Count("starting download attempt"), 2u);
}

TEST_F(DownloaderTest, BadProbeAnswerFailsAtOnce) {
  fake_.Handle("GET", "/bad", [](net::ResponseWriter& w, net::Request&) {
    // The header matches the one-byte probe, but the body has two bytes. Such a contradiction
    // makes the range support unreliable, so the download stops after one request although three
    // retries are allowed.
    w.Headers().Set("Content-Range", "bytes 0-0/5000");
    net::WriteBody(w, 206, "application/octet-stream", "ab");
  });
  auto st = NewHTTPDownloader(Opts(3))->DownloadWithContext(base::Context(), fake_.URL("/bad"), Dest(), "", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "range request returned invalid probe response: content-range=\"bytes 0-0/5000\" content-length=2");
  EXPECT_EQ(fake_.CountPath("/bad"), 1u);
}

TEST_F(DownloaderTest, CancelByIdRemovesPartialDataWhileCallerCancelKeepsIt) {
  RangeFile& file = Serve("/big.bin", Pattern(16 * kChunk));
  // 16 ranges over four workers at 150 ms each take at least 600 ms, which leaves room to stop the
  // first run part-way.
  file.SetDelay(150ms);
  const std::string url = fake_.URL("/big.bin");
  const std::string id = GenerateDownloadID(url, Dest());
  auto d = NewHTTPDownloader(Opts());

  // The caller's context ends: the partial file and checkpoint stay for later.
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    std::jthread stopper([&, cancel = cancel] {
      EXPECT_TRUE(Eventually([&] { return HasCheckpoint(url, Dest()); }));
      std::this_thread::sleep_for(200ms);
      cancel();
    });
    auto st = d->DownloadWithContext(ctx, url, Dest(), "", 0);
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::Is(st.error(), base::kCanceledCode)) << st.error().message();
    EXPECT_TRUE(HasCheckpoint(url, Dest()));
    EXPECT_TRUE(fs::exists(Dest() + ".downloading"));
  }

  // CancelDownload: the running call ends and its partial data goes.
  base::Status result = base::Ok();
  std::jthread runner([&] { result = d->DownloadWithContext(base::Context(), url, Dest(), "", 0); });
  // Waits until the first call is registered; otherwise the call below could start first and be
  // the one that runs.
  ASSERT_TRUE(Eventually([&] { return d->GetRunningTasks() > 0; }));
  auto second = d->DownloadWithContext(base::Context(), url, Dest(), "", 0);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), kAlreadyRunningCode));
  std::this_thread::sleep_for(100ms);
  // Returns only after the running call has cleaned up, so nothing writes the partial file or the
  // checkpoint again once they are removed.
  EXPECT_TRUE(d->CancelDownload(id));
  // result is written by the runner thread and may be read only after this join.
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), base::kCanceledCode));
  EXPECT_EQ(d->GetRunningTasks(), 0);
  EXPECT_FALSE(HasCheckpoint(url, Dest()));
  EXPECT_FALSE(fs::exists(Dest() + ".downloading"));
  EXPECT_FALSE(d->GetProgress(id));
  // The log covers both runs, so only one of the two cancellations writes this line.
  EXPECT_EQ(log_.handler->Count("下载已取消"), 1u);
}

TEST_F(DownloaderTest, CancelAllStopsEveryRunningDownload) {
  RangeFile& a = Serve("/a.bin", Pattern(12 * kChunk, 1));
  RangeFile& b = Serve("/b.bin", Pattern(12 * kChunk, 2));
  a.SetDelay(150ms);
  b.SetDelay(150ms);
  auto d = NewHTTPDownloader(Opts());
  base::Status ra = base::Ok(), rb = base::Ok();
  std::jthread ta([&] { ra = d->DownloadWithContext(base::Context(), fake_.URL("/a.bin"), Dest("a"), "", 0); });
  std::jthread tb([&] { rb = d->DownloadWithContext(base::Context(), fake_.URL("/b.bin"), Dest("b"), "", 0); });
  // Both checkpoints must exist before the cancel, so that there are two downloads under way, each
  // with partial data to remove.
  ASSERT_TRUE(Eventually(
      [&] { return HasCheckpoint(fake_.URL("/a.bin"), Dest("a")) && HasCheckpoint(fake_.URL("/b.bin"), Dest("b")); }));
  EXPECT_TRUE(d->CancelAllDownloads());
  ta.join();
  tb.join();
  EXPECT_FALSE(ra);
  EXPECT_FALSE(rb);
  EXPECT_EQ(d->GetRunningTasks(), 0);
  for (const char* name : {"a", "b"}) {
    EXPECT_FALSE(fs::exists(Dest(name) + ".downloading")) << name;
    EXPECT_FALSE(fs::exists(Dest(name))) << name;
  }
  EXPECT_FALSE(HasCheckpoint(fake_.URL("/a.bin"), Dest("a")));
}

TEST_F(DownloaderTest, UnreadableCheckpointIsDiscardedAndTheDownloadStartsOver) {
  RangeFile& file = Serve("/big.bin", Pattern(6 * kChunk));
  const std::string url = fake_.URL("/big.bin");
  fs::create_directories(dir_ / "cache");
  // Truncated JSON under the exact name the download will look up. It must cost only the saved
  // progress: all six ranges are fetched and the call still succeeds.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "cache" / (GenerateDownloadID(url, Dest()) + ".json"), "{half"));
  ASSERT_TRUE(NewHTTPDownloader(Opts())->DownloadWithContext(base::Context(), url, Dest(), "", 0));
  EXPECT_EQ(Content(Dest()), file.data());
  EXPECT_EQ(log_.handler->Count("discarding unreadable download checkpoint"), 1u);
  EXPECT_EQ(file.RangeRequests().size(), 6u);
}

TEST_F(DownloaderTest, CancelOfAnUnknownIdIsHarmless) {
  auto d = NewHTTPDownloader(Opts());
  EXPECT_TRUE(d->CancelDownload("0123456789abcdef"));
  EXPECT_TRUE(d->CancelAllDownloads());
  // Only the cancel by id logs this; CancelAllDownloads finds nothing running and adds no second
  // line. Files that were never there must not count as failed deletions either.
  EXPECT_EQ(log_.handler->Count("取消下载"), 1u);
  EXPECT_EQ(log_.handler->Count("删除下载检查点失败"), 0u);
}

TEST_F(DownloaderTest, ReconfigureLeavesARunningDownloadOnItsOptions) {
  RangeFile& file = Serve("/big.bin", Pattern(8 * kChunk));
  file.SetDelay(50ms);
  auto d = NewHTTPDownloader(Opts());
  const std::string url = fake_.URL("/big.bin");
  base::Status result = base::Ok();
  std::jthread runner([&] { result = d->DownloadWithContext(base::Context(), url, Dest(), "", 0); });
  // Eight ranges over four workers take only about 100 ms, hence the 2 ms polling. The
  // checkpoint's presence shows that the download has already taken its options.
  ASSERT_TRUE(Eventually([&] { return HasCheckpoint(url, Dest()); }, testkit::kWaitLimit, 2ms));
  Options bigger = Opts();
  // Ranges of 256 KiB would split the 512 KiB file in two, so the eight requests counted below can
  // only come from the old options.
  bigger.ChunkSize = 4 * kChunk;
  d->Reconfigure(bigger);
  runner.join();
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(file.RangeRequests().size(), 8u) << "still 64 KiB ranges";
  EXPECT_EQ(Content(Dest()), file.data());
}

}  // namespace
}  // namespace brindell::downloader
