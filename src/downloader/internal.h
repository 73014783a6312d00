// Pieces shared by the downloader's source files: the option snapshot of one
// download, the range slot pool and the control block of a running download.
#pragma once

#include "base/sync/context.h"
#include "downloader/downloader.h"

#include <condition_variable>
#include <mutex>

namespace brindell::downloader {

// A counting pool of range-request slots; Acquire waits for a free slot or
// for ctx to end.
class SlotPool {
 public:
  explicit SlotPool(int slots) : free_(slots) {}
  base::Status Acquire(const base::Context& ctx);
  void Release();

 private:
  std::mutex free_mu_;  // guards free_
  std::condition_variable freed_;
  int free_;
};

struct HTTPDownloader::RuntimeOptions {
  std::shared_ptr<TransferClient> client;
  int maxConcurrent = kDefaultConcurrentDownloads;
  int maxRetries = 0;
  int timeout = 0;
  int chunkSize = 0;
  std::int64_t parallelThreshold = kDefaultParallelThreshold;
  BackoffSettings backoff;
  // Shared by the segmented downloads of one batch; null for a plain download.
  std::shared_ptr<SlotPool> rangeTokens;
};

struct HTTPDownloader::DownloadControl {
  base::CancelFunc cancel;
  std::atomic<bool> discard{false};

  void MarkDone() {
    std::lock_guard lock(done_mu);
    done = true;
    done_cv.notify_all();
  }
  void WaitDone() {
    std::unique_lock lock(done_mu);
    done_cv.wait(lock, [&] { return done; });
  }

  std::mutex done_mu;  // guards done
  std::condition_variable done_cv;
  bool done = false;
};

// Writes all of data at offset of fd, in pieces small enough for the page
// cache to take from memory at hand (see kPageCacheWrite).
base::Status WriteAllAt(int fd, const char* data, std::size_t n, std::int64_t offset);
// Writes all of data at the current position of fd, in the same pieces.
base::Status WriteAll(int fd, const char* data, std::size_t n);

std::int64_t UnixNow();

}  // namespace brindell::downloader
