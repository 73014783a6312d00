// The downloader against a real web server: nginx on loopback.
#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "downloader/checkpoint.h"
#include "downloader/downloader.h"
#include "testing/common/wait.h"
#include "testing/nginx_server.h"
#include "downloader/test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>

namespace brindell::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::NginxServer;

// Writes n pseudo-random bytes to path and returns their SHA-256.
std::string WriteRandomFile(const fs::path& path, std::size_t n) {
  // The size is also the seed: two calls with the same n write identical bytes, and n + 1 gives
  // different ones, which FileChangedOnTheServerStartsOver relies on.
  std::mt19937_64 rng(n);
  std::string block(1 << 20, '\0');
  base::Sha256 hash;
  // The stream creates no directories, so the parent of path must already exist.
  std::ofstream out(path, std::ios::binary);
  for (std::size_t left = n; left > 0;) {
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      std::uint64_t v = rng();
      std::memcpy(&block[i], &v, 8);
    }
    // The last block is cut to what is left: 24 MiB + 12345 bytes takes 25 rounds, the last of
    // which writes and hashes 12345 bytes.
    std::size_t k = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(k));
    hash.Update(std::string_view(block.data(), k));
    left -= k;
  }
  return hash.FinalHex();
}

// Field i of an access-log line split at its double quotes: 1 is the Range
// header, 3 the If-Range header ("-" when absent; nginx escapes quotes).
std::string Field(const std::string& line, std::size_t i) {
  // The line GET /small.json "-" "-" 200 100000 splits into five parts; part 4, " 200 100000",
  // holds the status and the bytes sent. An index past the end gives an empty string.
  auto parts = base::Split(line, "\"");
  return i < parts.size() ? parts[i] : std::string();
}

// The Range headers of the GET lines, probes excluded. Requests of a client
// that went away are logged late and short; whole_only drops them.
std::vector<std::string> RangesOf(const std::vector<std::string>& lines, bool whole_only = false) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    std::string range = Field(l, 1);
    if (!base::HasPrefix(l, "GET ") || range == "bytes=0-0" || range == "-" || range.empty()) continue;
    if (whole_only) {
      // sent starts at -1 so that a line whose byte count cannot be parsed never matches a range
      // length. A line for bytes=0-1048575 is kept only when it reports 1048576 bytes sent.
      long long first = 0, last = 0, sent = -1;
      std::sscanf(range.c_str(), "bytes=%lld-%lld", &first, &last);
      std::sscanf(Field(l, 4).c_str(), " %*d %lld", &sent);
      if (sent != last - first + 1) continue;
    }
    out.push_back(range);
  }
  return out;
}

class NginxTest : public ::testing::Test {
 protected:
  static constexpr int kChunk = 1 << 20;

  void SetUp() override {
    // The skip returns before dir_ is set, and TearDown still runs then, which is why it tests
    // dir_ for being empty.
    if (NginxServer::Binary().empty()) GTEST_SKIP() << "nginx is not installed (Debian package nginx-light)";
    // The process id and the test name keep test processes running side by side out of each
    // other's directories.
    dir_ = fs::path(::testing::TempDir()) / ("nginx_" + std::to_string(::getpid()) + "_" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    nginx_ = std::make_unique<NginxServer>(dir_ / "nginx");
    ASSERT_TRUE(nginx_->Start()) << nginx_->why();
  }
  void TearDown() override {
    // The server object has to go first, because its own directory lies inside the tree removed
    // next.
    nginx_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Small sizes make the ranged path cheap to reach: 1 MiB ranges, and a threshold of 8 MiB
  // instead of a file of realistic size. Tests find the checkpoints under CacheDir as <download
  // id>.json.
  Options Opts() {
    Options o;
    o.ConcurrentDownloads = 5;
    o.MaxRetries = 2;
    o.ChunkSize = kChunk;
    o.ParallelThreshold = 8 * kChunk;
    o.Logger = log_.logger;
    o.CacheDir = (dir_ / "cache").string();
    return o;
  }
  std::string Dest(const std::string& name) const { return (dir_ / "models" / name).string(); }

  fs::path dir_;
  CapturingLogger log_;
  std::unique_ptr<NginxServer> nginx_;
};

TEST_F(NginxTest, LargeFileComesInRangesAndMatchesItsDigest) {
  // 24 full ranges and one of 12345 bytes, so 25 ranges; with the probe the log gets 26 lines.
  const std::size_t size = 24 * kChunk + 12345;
  const std::string sha = WriteRandomFile(nginx_->Root() / "model.gguf", size);
  auto d = NewHTTPDownloader(Opts());
  auto st = d->DownloadWithContext(base::Context(), nginx_->URL("/model.gguf"), Dest("model.gguf"), sha, 0);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*base::Sha256File(Dest("model.gguf")), sha);
  auto ranges = RangesOf(nginx_->WaitAccessLines(26));
  EXPECT_EQ(ranges.size(), 25u);
  // The count alone would accept one range fetched twice and another left out; the set shows that
  // all 25 differ.
  EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()).size(), 25u);
  for (const auto& l : nginx_->WaitAccessLines(26)) {
    // RangesOf on a single line serves as a filter here: it leaves out the probe, so the 206 check
    // covers range requests alone.
    if (RangesOf({l}).size() == 1) {
      EXPECT_NE(l.find(" 206 "), std::string::npos) << l;
    }
  }
}

// The digest is left empty on purpose: downloadRange sends If-Range only when there is no SHA-256
// to check the finished file against.
TEST_F(NginxTest, IfRangeCarriesNginxsETag) {
  const std::size_t size = 10 * kChunk;
  WriteRandomFile(nginx_->Root() / "m.bin", size);
  ASSERT_TRUE(NewHTTPDownloader(Opts())->DownloadWithContext(base::Context(), nginx_->URL("/m.bin"), Dest("m.bin"),
                                                              "", 0));
  int with_etag = 0;
  // An exact multiple of the chunk size leaves no short tail: 10 ranges plus the probe make 11
  // lines.
  for (const auto& l : nginx_->WaitAccessLines(11)) {
    if (RangesOf({l}).size() != 1) continue;
    // The ETag's opening quote is logged as the four characters \x22, so it neither splits the
    // line nor shifts the field numbers.
    EXPECT_TRUE(base::HasPrefix(Field(l, 3), "\\x22")) << l;
    with_etag += base::HasPrefix(Field(l, 3), "\\x22");
  }
  EXPECT_EQ(with_etag, 10);
}

// With the size given and below ParallelThreshold, a single plain GET is expected: no HEAD, no
// probe, and "-" for both Range and If-Range.
TEST_F(NginxTest, SmallKnownFileIsOneStream) {
  const std::string sha = WriteRandomFile(nginx_->Root() / "small.json", 100000);
  ASSERT_TRUE(NewHTTPDownloader(Opts())->DownloadWithContext(base::Context(), nginx_->URL("/small.json"),
                                                              Dest("small.json"), sha, 100000));
  auto lines = nginx_->WaitAccessLines(1);
  // This has to stop the test on failure, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(base::HasPrefix(lines[0], "GET /small.json \"-\" \"-\" 200 100000")) << lines[0];
}

TEST_F(NginxTest, MissingFileIsNotRetried) {
  auto st = NewHTTPDownloader(Opts())->DownloadWithContext(base::Context(), nginx_->URL("/nope.bin"), Dest("n"), "", 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "服务器返回错误状态码: 404");
  // MaxRetries is 2, so a 404 treated as retryable would leave further lines in the log.
  EXPECT_EQ(nginx_->WaitAccessLines(1).size(), 1u);
}

TEST_F(NginxTest, BatchFromNginx) {
  std::vector<DownloadTask> tasks;
  for (int i = 0; i < 3; ++i) {
    std::string name = "part" + std::to_string(i);
    // The sizes are 1, 7 and 13 MiB, on both sides of the 8 MiB ParallelThreshold. Being
    // different, they also seed different contents, so swapped files would fail their digests.
    std::string sha = WriteRandomFile(nginx_->Root() / name, static_cast<std::size_t>(i * 6 + 1) * kChunk);
    tasks.push_back({.URL = nginx_->URL("/" + name), .DestPath = Dest(name), .ExpectedSHA256 = sha});
  }
  double last = 0;
  ASSERT_TRUE(NewHTTPDownloader(Opts())->StartDownloadsWithProgress(tasks, [&](double p, double) { last = p; }));
  EXPECT_EQ(last, 100.0);
  for (const auto& t : tasks) {
    // The tasks were built without a FileSize, so the call must have written it back into the
    // caller's vector.
    EXPECT_EQ(t.FileSize, static_cast<std::int64_t>(fs::file_size(t.DestPath)));
    EXPECT_EQ(*base::Sha256File(t.DestPath), t.ExpectedSHA256);
  }
}

// Kills a download in its own process half-way (SIGKILL: no clean-up at all),
// then downloads again: only the ranges the checkpoint lacks are requested.
TEST_F(NginxTest, KilledDownloadResumesWithOnlyTheMissingRanges) {
  const std::int64_t chunk_size = 2 * kChunk;
  // 17 chunks: 16 of 2 MiB and a last one of 777 bytes.
  const std::size_t size = 16 * chunk_size + 777;
  const std::string sha = WriteRandomFile(nginx_->Root() / "slow" / "big.bin", size);
  const std::string url = nginx_->URL("/slow/big.bin");
  const std::string dest = Dest("big.bin");
  const std::string cache = (dir_ / "cache").string();
  // The id is derived from url and dest, so the child, this lookup and the rerun must all use
  // exactly the same two strings and the same cache directory.
  const fs::path checkpoint = fs::path(cache) / (GenerateDownloadID(url, dest) + ".json");

  std::string bin = BRINDELL_FETCH_TOOL;
  std::string chunk = std::to_string(chunk_size), workers = "5", threshold = std::to_string(8 * kChunk);
  // The same digest as the rerun: a checkpoint is only resumed for the same request.
  std::string digest = sha;
  // argv holds bare pointers into the named strings above, which must stay alive and unchanged
  // until the spawn; the null entry ends the list.
  std::vector<char*> argv = {bin.data(),   const_cast<char*>(url.c_str()), const_cast<char*>(dest.c_str()),
                             const_cast<char*>(cache.c_str()), chunk.data(), workers.data(), threshold.data(),
                             digest.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  std::int64_t done_at_kill = 0;
  bool killed = false;
  bool finished = false;
  (void)testkit::Eventually(
      [&] {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child runs. Once it returns the child's id the
        // process is reaped, and that id must not be signalled any more, so polling ends here.
        if (::waitpid(child, &status, WNOHANG) == child) return finished = true;  // before we could kill it
        auto text = base::ReadFile(checkpoint);
        // A checkpoint that does not exist yet or cannot be decoded just means polling again.
        auto c = text ? DecodeCache(*text) : base::Result<DownloadCache>(base::Err("none"));
        if (!c) return false;
        done_at_kill = completedSize(c->Completed, chunk_size, static_cast<std::int64_t>(size));
        // 30% of 33555209 bytes is 10066562. Four full chunks hold 8388608 bytes and five hold
        // 10485760, so the kill waits until at least five full chunks are recorded.
        if (done_at_kill < static_cast<std::int64_t>(size) * 3 / 10) return false;
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return killed = true;
      },
      120s, 10ms);
  // Reached with both flags false only after the timeout: the child is still running and must be
  // killed and reaped before the assertion leaves the test.
  if (!killed && !finished) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_TRUE(killed) << "the first run ended before it could be killed";
  // The final name appears only by a rename after the last range, so an interrupted run leaves
  // just the partial file.
  ASSERT_FALSE(fs::exists(dest));
  ASSERT_TRUE(fs::exists(dest + ".downloading"));

  // Let nginx log the requests the dead process left behind.
  std::this_thread::sleep_for(500ms);
  // The checkpoint is read again because the child may have saved another record between the last
  // poll and the kill; the expected ranges must come from its final state.
  auto cp = DecodeCache(*base::ReadFile(checkpoint));
  ASSERT_TRUE(cp);
  std::set<std::string> missing;
  for (std::int64_t i = 0; i < ChunkCount(static_cast<std::int64_t>(size), chunk_size); ++i) {
    if (BitIsSet(cp->Completed, i)) continue;
    std::int64_t first = i * chunk_size;
    // The end is inclusive and cut at the file size: chunk 16 starts at 33554432 and ends at
    // 33555208, which is 777 bytes.
    std::int64_t last = std::min<std::int64_t>(first + chunk_size, static_cast<std::int64_t>(size)) - 1;
    missing.insert("bytes=" + std::to_string(first) + "-" + std::to_string(last));
  }
  // Fewer than 17 shows that something was recorded, more than 0 that something is left to resume.
  ASSERT_LT(missing.size(), 17u);
  ASSERT_GT(missing.size(), 0u);
  // Taken after the pause above, so that the first run's lines stay out of what is counted below.
  const std::size_t log_offset = nginx_->AccessLogSize();

  nginx_->SetUnlimited(true);
  Options o = Opts();
  // Must equal the child's chunk size: the bits of the checkpoint count chunks of that size.
  o.ChunkSize = static_cast<int>(chunk_size);
  std::vector<double> progress;
  auto st = NewHTTPDownloader(o)->DownloadWithContext(base::Context(), url, dest, sha, 0,
                                                            [&](double p, double) { progress.push_back(p); });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(*base::Sha256File(dest), sha);
  // One line more than the ranges, for the probe. Lines of the killed run that are still logged
  // late are short and get dropped by whole_only.
  auto ranges = RangesOf(nginx_->WaitAccessLines(missing.size() + 1, log_offset), true);
  EXPECT_EQ(ranges.size(), missing.size()) << "no range fetched twice";
  EXPECT_EQ(std::set<std::string>(ranges.begin(), ranges.end()), missing);
  ASSERT_FALSE(progress.empty());
  // The first report is made before any range is fetched and already includes the recorded bytes.
  // It may exceed done_at_kill if a further record was saved just before the kill.
  EXPECT_GE(progress.front() * static_cast<double>(size), static_cast<double>(done_at_kill));
  EXPECT_FALSE(fs::exists(checkpoint));
}

// An interrupted download whose file then changes on the server (new
// ETag) starts over and still ends with the server's current bytes.
TEST_F(NginxTest, FileChangedOnTheServerStartsOver) {
  const std::size_t size = 12 * kChunk;
  WriteRandomFile(nginx_->Root() / "slow" / "m.bin", size);
  const std::string url = nginx_->URL("/slow/m.bin");
  auto d = NewHTTPDownloader(Opts());
  {
    auto [ctx, cancel] = base::WithCancel(base::Context());
    const fs::path checkpoint = dir_ / "cache" / (GenerateDownloadID(url, Dest("m.bin")) + ".json");
    // The thread is joined at the end of this block, so the cancelled run and its stopper are both
    // over before the file is replaced.
    std::jthread stopper([cancel = cancel, checkpoint] {
      // Stop once a few ranges are on disk.
      EXPECT_TRUE(testkit::Eventually(
          [&] {
            auto text = base::ReadFile(checkpoint);
            auto c = text ? DecodeCache(*text) : base::Result<DownloadCache>(base::Err("none"));
            // Downloaded grows only when the recorder saves finished ranges, so three chunks here
            // are already usable for a resume.
            return c && c->Downloaded >= 3 * kChunk;
          },
          30s, 10ms));
      // Also reached when the wait timed out, since EXPECT does not return; the download is
      // cancelled either way.
      cancel();
    });
    ASSERT_FALSE(d->DownloadWithContext(ctx, url, Dest("m.bin"), "", 0));
  }
  ASSERT_TRUE(fs::exists(Dest("m.bin") + ".downloading"));
  std::string sha = WriteRandomFile(nginx_->Root() / "slow" / "m.bin", size + 1);  // other bytes, other ETag
  const std::size_t offset = nginx_->AccessLogSize();
  ASSERT_TRUE(d->DownloadWithContext(base::Context(), url, Dest("m.bin"), "", 0));
  EXPECT_EQ(*base::Sha256File(Dest("m.bin")), sha);
  // 12 MiB + 1 byte makes 13 ranges, the last of one byte, and the probe is the 14th line. A
  // resume from the old checkpoint would have skipped at least three of them.
  EXPECT_EQ(RangesOf(nginx_->WaitAccessLines(14, offset), true).size(), 13u) << "every range again";
}

}  // namespace
}  // namespace brindell::downloader
