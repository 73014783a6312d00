// HTTPDownloader fetches one file, or a batch of files, over HTTP(S) to a
// destination path: a single stream for small or non-rangeable files, a
// segmented resumable download of byte ranges for large ones, retries with
// back-off, size and SHA-256 checks, polled progress and cancellation by id.
// The inference manager, the companion-application manager and the updater
// each build one; runtimes download through the inference manager's.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "downloader/retry.h"
#include "downloader/transport.h"
#include "logger/logger.h"
#include "types/download_progress.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::downloader {

inline constexpr std::int64_t kDefaultChunkSize = 5242880;           // 5 MiB
inline constexpr std::int64_t kDefaultParallelThreshold = 104857600;  // 100 MiB
inline constexpr int kDefaultConcurrentDownloads = 5;

struct remoteFileInfo;

// Code of the refusal to start a download whose id is already running.
inline constexpr std::string_view kAlreadyRunningCode = "download_already_running";

struct Options {
  // Range workers of one segmented download and range slots of a batch; <= 0 means 5.
  int ConcurrentDownloads = 0;
  // Retries after the first attempt; negative acts as 0.
  int MaxRetries = 0;
  // Seconds one request may take including its body; <= 0 means no limit.
  int Timeout = 0;
  // Bytes per range; <= 0 means 5 MiB where it is used.
  int ChunkSize = 0;
  // Files of at least this size that the server serves in ranges are segmented; <= 0 means 100 MiB.
  std::int64_t ParallelThreshold = 0;
  // Null means the process logger. Ignored by Reconfigure.
  std::shared_ptr<logger::Logger> Logger;
  // Checkpoint folder; empty means <tmp>/brindell/download_cache. Ignored by Reconfigure.
  std::string CacheDir;
  // Builds the HTTP client; null means the client of src/net.
  ClientFactory NewClient;
  // The pause curve of the retry loops.
  BackoffSettings Backoff;
};

// Receives Progress (a fraction) and Speed (bytes/s) of every published record.
using ProgressCallback = std::function<void(double progress, double speed)>;

// One file of a batch.
struct DownloadTask {
  // The caller's own label; not used by the downloader.
  std::string ID;
  std::string URL;
  std::string DestPath;
  std::string ExpectedSHA256;
  // <= 0 when unknown; filled in before the batch starts when it can be found.
  std::int64_t FileSize = 0;
};

using BatchProgressCallback = std::function<void(double percent, double speed)>;
using BatchBytesProgressCallback =
    std::function<void(double percent, double speed, std::int64_t downloaded, std::int64_t total)>;

// The id of a download: the first 16 lower-case hex digits of SHA-256(url + destPath).
std::string GenerateDownloadID(std::string_view url, std::string_view dest_path);

// "1023 B", "1.0 KiB", "1.5 MiB", ...
std::string formatBytes(std::int64_t n);

class HTTPDownloader {
 public:
  explicit HTTPDownloader(Options options);
  ~HTTPDownloader();
  HTTPDownloader(const HTTPDownloader&) = delete;
  HTTPDownloader& operator=(const HTTPDownloader&) = delete;

  // Applies new options to downloads that start later; running ones keep theirs.
  void Reconfigure(Options options);

  // Blocks until the file is at destPath, the download failed for good, or it
  // was cancelled. An empty sha256 skips the digest check; expected_size <= 0
  // means unknown. A second call for the same URL and path while one runs is
  // refused with kAlreadyRunningCode.
  base::Status DownloadWithContext(const base::Context& ctx, const std::string& url, const std::string& dest_path,
                                   const std::string& expected_sha256, std::int64_t expected_size,
                                   ProgressCallback callback = nullptr);

  // A copy of the id's last record; "未找到下载进度" when it has none.
  base::Result<types::DownloadProgress> GetProgress(const std::string& id) const;
  int GetRunningTasks() const;
  // Stops the download (waiting for its clean-up), removes its partial file,
  // checkpoint and record. Always succeeds.
  base::Status CancelDownload(const std::string& id);
  base::Status CancelAllDownloads();
  // Checks the whole file against a hex SHA-256 (case ignored).
  base::Status VerifyChecksum(const std::string& path, const std::string& expected_sha256) const;

  // Downloads every task at once with one aggregate progress figure; fills in
  // unknown sizes in tasks. Fails with the number of failed files.
  base::Status StartDownloadsWithProgressBytes(std::vector<DownloadTask>& tasks, BatchBytesProgressCallback callback);
  base::Status StartDownloadsWithProgress(std::vector<DownloadTask>& tasks, BatchProgressCallback callback);

  const std::string& cache_dir() const { return cache_dir_; }

 private:
  struct RuntimeOptions;
  struct DownloadControl;
  struct Segmented;

  RuntimeOptions runtimeOptions() const;
  base::Status downloadWithRuntime(const base::Context& ctx, const std::string& url, const std::string& dest_path,
                                   const std::string& sha, std::int64_t expected_size, ProgressCallback callback,
                                   const RuntimeOptions& opts);
  base::Status downloadOnceWithContext(const base::Context& ctx, const std::string& id, const std::string& url,
                                       const std::string& dest_path, const RuntimeOptions& opts,
                                       const std::string& partial, const std::string& sha, std::int64_t expected_size);
  base::Status downloadSimple(const base::Context& ctx, const std::string& id, const std::string& url,
                              const std::string& dest_path, const RuntimeOptions& opts, const std::string& partial,
                              const std::string& sha, std::int64_t size, std::int64_t start_unix);
  base::Status downloadSegmented(const base::Context& ctx, const std::string& id, const std::string& url,
                                 const std::string& dest_path, const RuntimeOptions& opts, const std::string& partial,
                                 const std::string& sha, const remoteFileInfo& probe, std::int64_t start_unix);
  void updateProgress(const types::DownloadProgress& record);
  void forgetPrinted(const std::string& id);
  void discardCheckpoint(const std::string& id, const std::string& partial);
  base::Status verifyChecksumRange(const std::string& path, const std::string& expected, std::int64_t offset) const;

  // Guards the option fields below, which are always replaced together.
  mutable std::shared_mutex config_mu_;
  std::shared_ptr<TransferClient> client_;
  int max_concurrent_ = kDefaultConcurrentDownloads;
  int max_retries_ = 0;
  int timeout_ = 0;
  int chunk_size_ = 0;
  std::int64_t parallel_threshold_ = kDefaultParallelThreshold;
  ClientFactory new_client_;
  BackoffSettings backoff_;

  const std::shared_ptr<logger::Logger> logger_;
  const std::string cache_dir_;

  // Guards the per-id tables below.
  mutable std::mutex tasks_mu_;
  std::map<std::string, types::DownloadProgress, std::less<>> progress_;
  std::map<std::string, std::shared_ptr<DownloadControl>, std::less<>> ctx_cancel_;
  std::map<std::string, bool, std::less<>> running_tasks_;
  std::map<std::string, int, std::less<>> last_printed_progress_;
  std::map<std::string, ProgressCallback, std::less<>> progress_callbacks_;
};

std::shared_ptr<HTTPDownloader> NewHTTPDownloader(Options options);

}  // namespace brindell::downloader
