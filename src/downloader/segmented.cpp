// The large-file path: fixed-size byte ranges fetched by several workers into
// a partial file of full length, with a checkpoint bitmap so that a later
// attempt or run fetches only the missing ranges.
#include "base/text/number.h"
#include "base/text/text.h"
#include "downloader/checkpoint.h"
#include "downloader/downloader.h"
#include "downloader/errors.h"
#include "downloader/internal.h"
#include "downloader/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace brindell::downloader {

namespace {

using Clock = std::chrono::steady_clock;
// Small enough to stay in the CPU cache between the socket read and the
// file write; a 1 MiB buffer made every byte a trip through memory.
constexpr std::size_t kRangeBufferSize = 256 << 10;

// The finished ranges not yet in the checkpoint are recorded once they hold
// this many bytes or the oldest of them has waited kRecordInterval: each
// record waits for the disk twice (the data, then the checkpoint), which on a
// busy disk costs as much as a range's transfer.
constexpr std::int64_t kRecordBytes = 64 << 20;
constexpr auto kRecordInterval = std::chrono::seconds(1);

// The running download's handle on its checkpoint. A range is marked in the
// checkpoint only once its bytes are on the disk, so a resume never trusts
// bytes that a crash of the machine could have lost. The range workers only
// queue the ranges they finished and go on reading; one thread of the
// recorder starts their write-back at once and, by amount or time, syncs the
// partial file's data and then saves the checkpoint for every range queued
// before that sync. A range written but not yet recorded is fetched again by
// a resume after a kill, never trusted.
class checkpointRecorder {
 public:
  checkpointRecorder(std::string id, DownloadCache& cache, const CheckpointStore& store, int fd,
                     std::function<void(base::Error)> on_error)
      : id_(std::move(id)), cache_(cache), store_(store), fd_(fd), on_error_(std::move(on_error)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~checkpointRecorder() { (void)Finish(false); }
  checkpointRecorder(const checkpointRecorder&) = delete;
  checkpointRecorder& operator=(const checkpointRecorder&) = delete;

  // Queues range i (n bytes), whose bytes are written to the partial file.
  void Finished(std::int64_t i, std::int64_t n) {
    {
      std::lock_guard lock(mu_);
      if (queued_.empty() && started_.empty()) oldest_ = Clock::now();
      queued_.emplace_back(i, n);
      queued_bytes_ += n;
    }
    cv_.notify_all();
  }

  // Stops the thread once its record in progress returned; with record_rest,
  // records every range still queued. The first failed record's error.
  base::Status Finish(bool record_rest) {
    if (thread_.joinable()) {
      thread_.request_stop();
      cv_.notify_all();
      thread_.join();
    }
    if (record_rest && result_) {
      std::vector<std::pair<std::int64_t, std::int64_t>> rest;
      {
        std::lock_guard lock(mu_);
        rest = std::move(started_);
        rest.insert(rest.end(), queued_.begin(), queued_.end());
        started_.clear();
        queued_.clear();
      }
      if (!rest.empty()) result_ = record(rest);
    }
    return result_;
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    for (;;) {
      auto ready = [&] { return !queued_.empty() || due(); };
      if (started_.empty()) {
        cv_.wait(lock, stop, ready);
      } else {
        cv_.wait_until(lock, stop, oldest_ + kRecordInterval, ready);
      }
      if (stop.stop_requested()) return;
      // Start the write-back of what was queued, so that the sync of the
      // record, and the one flush at the end, find little left to write.
      std::vector<std::pair<std::int64_t, std::int64_t>> fresh = std::move(queued_);
      queued_.clear();
      lock.unlock();
      const std::int64_t chunk = cache_.ChunkSize;
      for (auto [index, bytes] : fresh) {
        (void)::sync_file_range(fd_, index * chunk, bytes, SYNC_FILE_RANGE_WRITE);
      }
      lock.lock();
      started_.insert(started_.end(), fresh.begin(), fresh.end());
      if (!due()) continue;
      std::vector<std::pair<std::int64_t, std::int64_t>> batch = std::move(started_);
      started_.clear();
      queued_bytes_ = 0;
      for (const auto& r : queued_) queued_bytes_ += r.second;
      if (!queued_.empty()) oldest_ = Clock::now();
      lock.unlock();
      base::Status st = record(batch);
      lock.lock();
      if (!st) {
        result_ = st;
        lock.unlock();
        on_error_(st.error());
        return;
      }
    }
  }

  // With mu_: whether the started ranges are due for a record.
  bool due() const {
    if (started_.empty()) return false;
    return queued_bytes_ >= kRecordBytes || Clock::now() >= oldest_ + kRecordInterval;
  }

  // Syncs the partial file's data, then marks ranges in the checkpoint and saves it.
  base::Status record(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges) {
    if (::fdatasync(fd_) != 0) return base::Err(base::ErrnoError("flush partial file", errno));
    DownloadCache next = cache_;
    for (auto [index, bytes] : ranges) {
      if (BitIsSet(next.Completed, index)) continue;
      SetBit(next.Completed, index, true);
      next.Downloaded += bytes;
    }
    next.LastModified = base::Time::Now();
    if (auto st = store_.saveCache(id_, next); !st) return st;
    cache_ = std::move(next);
    return base::Ok();
  }

  const std::string id_;
  DownloadCache& cache_;  // only the recorder's thread changes it while it runs
  const CheckpointStore& store_;
  const int fd_;
  const std::function<void(base::Error)> on_error_;

  std::mutex mu_;  // guards the queues, their byte count and oldest_
  std::condition_variable_any cv_;
  // Finished ranges whose write-back has not been started, and those whose
  // write-back has but which the checkpoint does not hold yet.
  std::vector<std::pair<std::int64_t, std::int64_t>> queued_;
  std::vector<std::pair<std::int64_t, std::int64_t>> started_;
  std::int64_t queued_bytes_ = 0;  // of both lists
  Clock::time_point oldest_ = Clock::now();
  base::Status result_ = base::Ok();  // written by the thread, read after its join
  std::jthread thread_;
};

// Closes the partial file on every way out.
struct FileCloser {
  int fd = -1;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads exactly n body bytes into fd at offset. The client copies what it
// receives straight into the buffer, and the workers of one download write
// one buffer at a time: each write holds the file's inode lock while it
// copies, and writers that meet there spin in the kernel (badly so on a busy
// virtual machine), while a user-space lock lets them sleep.
base::Status CopyRange(net::BodyReader& body, int fd, std::int64_t offset, std::int64_t n,
                       std::atomic<std::int64_t>& fresh, std::mutex& write_mu) {
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::int64_t>(n, kRangeBufferSize)));
  std::size_t filled = 0;
  auto flush = [&]() -> base::Status {
    if (filled == 0) return base::Ok();
    {
      std::lock_guard lock(write_mu);
      if (auto st = WriteAllAt(fd, buf.data(), filled, offset); !st) return st;
    }
    offset += static_cast<std::int64_t>(filled);
    fresh += static_cast<std::int64_t>(filled);
    filled = 0;
    return base::Ok();
  };
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size() - filled));
    auto got = body.Read(buf.data() + filled, want);
    if (!got) {
      (void)flush();
      return base::Err(got.error());
    }
    if (*got == 0) {
      (void)flush();
      return base::Err(NewUnexpectedEOF());
    }
    filled += *got;
    n -= static_cast<std::int64_t>(*got);
    if (filled == buf.size() || n == 0) {
      if (auto st = flush(); !st) return st;
    }
  }
  return base::Ok();
}

base::Status downloadRange(const base::Context& ctx, TransferClient& client, const std::string& url, int fd,
                           std::int64_t first, std::int64_t last, const remoteFileInfo& probe, const std::string& sha,
                           std::atomic<std::int64_t>& fresh, std::mutex& write_mu, logger::Logger& log) {
  log.Debug("download range request", {{"url", url}, {"start", first}, {"end", last}, {"ifRange", sha.empty()}});
  TransferRequest req;
  req.url = url;
  req.header.Set("Range", fmt::format("bytes={}-{}", first, last));
  bool if_range = false;
  if (sha.empty()) {
    if (!probe.etag.empty()) {
      req.header.Set("If-Range", probe.etag);
      if_range = true;
    } else if (!probe.lastModified.empty()) {
      req.header.Set("If-Range", probe.lastModified);
      if_range = true;
    }
  }
  auto resp = client.Do(ctx, req);
  if (!resp) return base::Err(resp.error());
  const std::string content_range = resp->header.Get("Content-Range");
  std::int64_t length = resp->content_length;
  if (length < 0) {
    if (auto v = base::ParseInt<std::int64_t>(base::TrimSpace(resp->header.Get("Content-Length")))) length = *v;
  }
  log.Debug("download range response", {{"url", url},
                                        {"start", first},
                                        {"end", last},
                                        {"status", resp->status},
                                        {"contentLength", length},
                                        {"contentRange", content_range},
                                        {"etag", resp->header.Get("ETag")}});
  const bool whole = resp->status == 200 && base::TrimSpace(content_range).empty();
  if (whole) {
    if (if_range) return base::Err(NewRemoteObjectChangedError(200));
    return base::Err(NewServerReturnedError(url, 200));
  }
  if (resp->status == 206 || resp->status == 200) {
    auto cr = parseContentRange(content_range);
    if (!cr || cr->first != first || cr->last != last || cr->total != probe.size || length != last - first + 1) {
      return base::Err("range request returned invalid response for bytes={}-{}: content-range={} content-length={}",
                       first, last, base::Quote(content_range), length);
    }
    if (auto st = CopyRange(*resp->body, fd, first, last - first + 1, fresh, write_mu); !st) return st;
    // Reading the end of the body lets the client keep the connection for
    // the next range; a failure here changes nothing about the range.
    char tail[512];
    for (int i = 0; i < 16; ++i) {
      auto more = resp->body->Read(tail, sizeof tail);
      if (!more || *more == 0) break;
    }
    return base::Ok();
  }
  if (resp->status == 416) {
    if (if_range) return base::Err(NewRemoteObjectChangedError(416));
    return base::Err(NewServerReturnedError(url, 416));
  }
  return base::Err(NewServerReturnedError(url, resp->status));
}

}  // namespace

base::Status HTTPDownloader::downloadSegmented(const base::Context& ctx, const std::string& id,
                                               const std::string& url, const std::string& dest_path,
                                               const RuntimeOptions& opts, const std::string& partial,
                                               const std::string& sha, const remoteFileInfo& probe,
                                               std::int64_t start_unix) {
  const std::int64_t size = probe.size;
  const std::int64_t chunk = opts.chunkSize >= 1 ? opts.chunkSize : kDefaultChunkSize;
  const std::int64_t chunk_count = ChunkCount(size, chunk);
  const CheckpointStore store(cache_dir_);

  // Prepare the checkpoint.
  DownloadCache cache;
  bool valid = false;
  {
    auto loaded = store.loadCache(id);
    if (!loaded) {
      logger_->Warn("discarding unreadable download checkpoint", {{"id", id}, {"error", loaded.error().message()}});
      discardCheckpoint(id, partial);
    } else if (loaded->has_value()) {
      struct stat st {};
      valid = validCheckpoint(**loaded, url, dest_path, sha, probe, chunk, chunk_count) &&
              ::stat(partial.c_str(), &st) == 0 && st.st_size == size;
      if (valid) cache = std::move(**loaded);
    }
  }
  if (!valid) {
    discardCheckpoint(id, partial);
    cache = DownloadCache{};
    cache.URL = url;
    cache.DestPath = dest_path;
    cache.TotalSize = size;
    cache.ExpectedSHA = sha;
    cache.LastModified = base::Time::Now();
    cache.ETag = probe.etag;
    cache.RemoteMTime = probe.lastModified;
    cache.ChunkSize = chunk;
    cache.Completed.assign(static_cast<std::size_t>((chunk_count + 7) / 8), '\0');
  }
  const std::int64_t completed = completedSize(cache.Completed, chunk, size);
  logger_->Debug("download checkpoint prepared", {{"id", id},
                                                 {"path", partial},
                                                 {"valid", valid},
                                                 {"totalSize", size},
                                                 {"chunkSize", chunk},
                                                 {"chunkCount", chunk_count},
                                                 {"completedBytes", completed}});
  FileCloser file;
  file.fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (valid ? 0 : O_TRUNC), 0644);
  if (file.fd < 0) return base::Err(base::ErrnoError("open " + partial, errno));
  if (!valid) {
    if (::ftruncate(file.fd, size) != 0) return base::Err(NewTruncateFileFailed(partial, std::strerror(errno)));
    if (auto st = store.saveCache(id, cache); !st) return st;
  }

  // Counters and the records.
  std::atomic<std::int64_t> total{completed};
  std::atomic<std::int64_t> fresh{0};
  std::mutex write_mu;  // one writer of the partial file at a time
  std::mutex progress_mu;  // serialises this download's records
  auto last_sample = Clock::now();
  std::int64_t last_fresh = 0;
  double speed = 0;
  auto publish = [&](const char* status, bool sample) {
    std::lock_guard lock(progress_mu);
    if (sample) {
      auto now = Clock::now();
      double e = std::chrono::duration<double>(now - last_sample).count();
      std::int64_t f = fresh.load();
      if (e > 0) speed = static_cast<double>(f - last_fresh) / e;
      last_fresh = f;
      last_sample = now;
    }
    types::DownloadProgress p;
    p.ID = id;
    p.URL = url;
    p.DestPath = dest_path;
    p.Progress = size > 0 ? static_cast<double>(total.load()) / static_cast<double>(size) : 0;
    p.Speed = speed;
    p.Size = size;
    p.Downloaded = total.load();
    p.Status = status;
    p.StartTime = start_unix;
    p.CurrentTime = UnixNow();
    updateProgress(p);
  };

  publish("downloading", false);
  std::optional<std::jthread> sampler;
  std::condition_variable_any sampler_cv;
  std::mutex sampler_mu;  // pairs with sampler_cv
  sampler.emplace([&](std::stop_token stop) {
    for (;;) {
      {
        std::unique_lock lock(sampler_mu);
        sampler_cv.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        if (stop.stop_requested()) return;
      }
      publish("downloading", true);
    }
  });
  auto stop_sampler = [&] {
    if (sampler) {
      sampler->request_stop();
      sampler->join();
      sampler.reset();
    }
  };
  struct SamplerGuard {
    std::function<void()> stop;
    ~SamplerGuard() { stop(); }
  } sampler_guard{stop_sampler};

  std::vector<std::int64_t> pending;
  for (std::int64_t i = 0; i < chunk_count; ++i) {
    if (!BitIsSet(cache.Completed, i)) pending.push_back(i);
  }

  if (!pending.empty()) {
    auto [work, cancel_work] = base::WithCancel(ctx);
    const int workers = std::max(1, static_cast<int>(std::min<std::int64_t>(
                                        static_cast<std::int64_t>(pending.size()), opts.maxConcurrent)));
    std::shared_ptr<SlotPool> pool = opts.rangeTokens ? opts.rangeTokens : std::make_shared<SlotPool>(workers);

    std::mutex errors_mu;  // guards errors and next
    std::vector<base::Error> errors;
    std::size_t next = 0;
    auto take = [&]() -> std::optional<std::int64_t> {
      std::lock_guard lock(errors_mu);
      if (work.Done() || next >= pending.size()) return std::nullopt;
      return pending[next++];
    };
    auto fail = [&](base::Error e) {
      {
        std::lock_guard lock(errors_mu);
        errors.push_back(std::move(e));
      }
      cancel_work();
    };

    checkpointRecorder recorder(id, cache, store, file.fd, fail);

    RetryOptions retry;
    retry.MaxRetries = opts.maxRetries;
    retry.Logger = logger_;
    retry.URL = url;
    retry.DestPath = dest_path;
    retry.Backoff = opts.backoff;

    auto worker = [&] {
      while (auto index = take()) {
        const std::int64_t i = *index;
        const std::int64_t first = i * chunk;
        const std::int64_t last = std::min(first + chunk - 1, size - 1);
        base::Status st = RetryWithBackoff(
            work,
            [&](int) -> base::Status {
              if (auto got = pool->Acquire(work); !got) return got;
              base::Status r =
                  downloadRange(work, *opts.client, url, file.fd, first, last, probe, sha, fresh, write_mu, *logger_);
              pool->Release();
              return r;
            },
            retry);
        if (!st) {
          const base::Error& err = st.error();
          // Stopped because another range failed: that range reports.
          if (base::Is(err, base::kCanceledCode) && !ctx.Done()) return;
          if (base::As<RemoteObjectChangedError>(err) != nullptr) {
            fail(NewRestartDownloadError(err));
          } else {
            fail(NewChunkRetriesExhaustedError(err, IsRetryableDownloadError(nullptr, err)));
          }
          return;
        }
        recorder.Finished(i, last - first + 1);
        total += last - first + 1;
        publish("downloading", false);
      }
    };
    {
      std::vector<std::jthread> threads;
      threads.reserve(static_cast<std::size_t>(workers));
      for (int w = 0; w < workers; ++w) threads.emplace_back(worker);
    }
    cancel_work();
    // A download that stops early records what it finished for the next
    // attempt; a finished one is flushed whole below and needs no record.
    bool all_written = !ctx.Done();
    {
      std::lock_guard lock(errors_mu);
      all_written = all_written && errors.empty();
    }
    base::Status recorded = recorder.Finish(!all_written);
    const base::Error* chosen = nullptr;
    for (const auto& e : errors) {
      if (chosen == nullptr || base::Is(*chosen, base::kCanceledCode)) chosen = &e;
      if (!base::Is(*chosen, base::kCanceledCode)) break;
    }
    if (chosen != nullptr) return base::Err(*chosen);
    if (ctx.Done()) return ctx.Err();
    if (!recorded) return recorded;
  }

  if (::fsync(file.fd) != 0) return base::Err(base::ErrnoError("flush " + partial, errno));
  int closed = ::close(file.fd);
  file.fd = -1;
  if (closed != 0) return base::Err(base::ErrnoError("close " + partial, errno));

  if (!sha.empty()) {
    if (auto st = verifyChecksumRange(partial, sha, 0); !st) {
      discardCheckpoint(id, partial);
      return st;
    }
  }
  if (::rename(partial.c_str(), dest_path.c_str()) != 0) {
    return base::Err(base::ErrnoError("rename " + partial + " " + dest_path, errno));
  }
  (void)store.deleteCache(id);
  total = size;
  stop_sampler();
  publish("completed", false);
  forgetPrinted(id);
  return base::Ok();
}

}  // namespace brindell::downloader
