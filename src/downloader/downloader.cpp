/*
 * Runs downloads from request to finished file: each one writes to "<dest>.downloading", is
 * checked for size and digest, and is then renamed into place. A run takes a snapshot of the
 * settings, registers under an id derived from URL and destination, and repeats attempts through
 * RetryWithBackoff; each attempt picks either a single stream or the segmented path. The task maps
 * are shared by the runs, the progress queries and the cancel calls under tasks_mu_, while the
 * settings have their own lock, config_mu_. Cancelling sets a flag, ends the run's context and
 * waits for the run to sign off, so neither lock may be held during that wait.
 */
#include "downloader/downloader.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/text/text.h"
#include "downloader/checkpoint.h"
#include "downloader/errors.h"
#include "downloader/internal.h"
#include "downloader/probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace brindell::downloader {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// See kRangeBufferSize in segmented.cpp: kept cache-sized on purpose.
constexpr std::size_t kCopyBufferSize = 256 << 10;
// Keeps a fast stream from publishing a record for every buffer: at most about four a second.
constexpr auto kSimplePublishInterval = std::chrono::milliseconds(250);
// The most bytes handed to one write call. The page cache takes a write into
// folios as large as the write, and on a virtual machine that hands its free
// memory back to the host (free page reporting), the large free blocks are
// the ones handed back: a copy into them waits for the host to fault the
// memory in again. Writing 1 GiB to a fresh file there took 0.6-0.8 s in
// 16 KiB writes every time and 0.75-7 s in 256 KiB ones, nearly all of it in
// the copy into the page cache, which runs inside the file's lock that the
// range workers share. 16 KiB is also what curl writes.
constexpr std::size_t kPageCacheWrite = 16 << 10;

// A timeout of zero or less keeps the default of ClientSettings.
ClientSettings SettingsFor(int timeout) {
  ClientSettings s;
  if (timeout > 0) s.timeout = std::chrono::seconds(timeout);
  return s;
}

std::shared_ptr<TransferClient> BuildClient(const ClientFactory& factory, int timeout) {
  ClientSettings s = SettingsFor(timeout);
  return factory ? factory(s) : NewNetClient(s);
}

// The error_code overload keeps a missing or unusable temp folder from throwing; /tmp then takes
// its place.
std::string DefaultCacheDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return (tmp / "brindell" / "download_cache").string();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Tells "there was nothing to delete" from a real failure; a successful status gives false.
bool NotFound(const base::Status& st) { return !st && base::Is(st.error(), kNotFoundCode); }

}  // namespace

// Waits for a free slot or for the end of ctx, whichever comes first. Only an Ok result holds a
// slot, so the caller must call Release once after Ok and not after an error.
base::Status SlotPool::Acquire(const base::Context& ctx) {
  // The context callback only wakes the waiter; the predicate re-checks ctx.
  // It runs at once when ctx has already ended, so it is registered unlocked.
  auto id = ctx.OnDone([this] {
    // Taking the mutex closes the gap between a waiter's test of the predicate and its going to
    // sleep; a notification sent in that gap would be lost.
    std::lock_guard wake(free_mu_);
    freed_.notify_all();
  });
  // Id 0 means that nothing was registered because ctx had already ended, so there is nothing to
  // remove either.
  if (id == 0) return ctx.Err();
  base::Status result = base::Ok();
  {
    std::unique_lock lock(free_mu_);
    freed_.wait(lock, [&] { return free_ > 0 || ctx.Done(); });
    // Tested before the slot is taken: if a slot came free just as ctx ended, the slot stays in
    // the pool for another waiter.
    if (ctx.Done()) {
      result = ctx.Err();
    } else {
      --free_;
    }
  }
  // The callback holds a pointer to this pool, so it must not outlive the wait. It is removed
  // after the lock is dropped, as the callback takes the same mutex.
  ctx.RemoveCallback(id);
  return result;
}

void SlotPool::Release() {
  std::lock_guard lock(free_mu_);
  ++free_;
  freed_.notify_one();
}

// Writes all n bytes at a fixed place. pwrite leaves the descriptor's own position alone, so
// workers can share one descriptor for different ranges. A write may take fewer bytes than
// offered, hence the loop: 40 KiB goes out as 16, 16 and 8 KiB if each write is taken whole.
base::Status WriteAllAt(int fd, const char* data, std::size_t n, std::int64_t offset) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, std::min(n, kPageCacheWrite), offset);
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("write partial file", errno));
    }
    // Without this, a write that makes no progress would keep the loop turning for ever.
    if (w == 0) return base::Err(base::Error("short write", std::string(kShortWriteCode)));
    data += w;
    n -= static_cast<std::size_t>(w);
    offset += w;
  }
  return base::Ok();
}

// The counterpart of WriteAllAt for a single writer: it appends at the descriptor's current
// position, so two threads must not use it on one descriptor.
base::Status WriteAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, std::min(n, kPageCacheWrite));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Err(base::ErrnoError("write partial file", errno));
    }
    if (w == 0) return base::Err(base::Error("short write", std::string(kShortWriteCode)));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return base::Ok();
}

// Wall-clock seconds for the records shown to users. Durations are measured with the steady clock
// instead, which does not jump when the system time is set.
std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first 16 hex digits of the digest, 64 bits. The same URL and destination give the same id in
// every process, which is how a later run finds its checkpoint; another formula would leave
// existing checkpoints unfound.
std::string GenerateDownloadID(std::string_view url, std::string_view dest_path) {
  std::string joined;
  joined.reserve(url.size() + dest_path.size());
  joined.append(url).append(dest_path);
  return base::Sha256Hex(joined).substr(0, 16);
}

// Picks the largest unit that keeps the number at 1 or more. For 5242880, q starts at 5120, so one
// step raises the divisor to 1048576 and k to 1; q is then 5 and the result is "5.0 MiB". The
// bound on k keeps the index inside the six letters.
std::string formatBytes(std::int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  std::int64_t div = 1024;
  int k = 0;
  for (std::int64_t q = n / 1024; q >= 1024 && k < 5; q /= 1024) {
    div *= 1024;
    ++k;
  }
  return fmt::format("{:.1f} {}iB", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[k]);
}

// The logger and cache folder are read here, before options is moved from, and Reconfigure does
// not touch them. The rest is set by Reconfigure, so first-time and later settings get the same
// defaults.
HTTPDownloader::HTTPDownloader(Options options)
    : logger_(options.Logger ? options.Logger : logger::ProcessLogger()),
      cache_dir_(options.CacheDir.empty() ? DefaultCacheDir() : options.CacheDir) {
  Reconfigure(std::move(options));
}

// Downloads still running end with their context; their partial data stays
// for the next run to resume.
HTTPDownloader::~HTTPDownloader() {
  // The controls are copied out because a finishing run needs tasks_mu_ to unregister; waiting
  // with the mutex held would deadlock.
  std::vector<std::shared_ptr<DownloadControl>> active;
  {
    std::lock_guard lock(tasks_mu_);
    for (const auto& [id, control] : ctx_cancel_) active.push_back(control);
  }
  // All are told to stop before the first wait, so they wind down side by side. The discard flag
  // stays unset, unlike in CancelDownload.
  for (auto& control : active) control->cancel();
  for (auto& control : active) control->WaitDone();
}

std::shared_ptr<HTTPDownloader> NewHTTPDownloader(Options options) {
  return std::make_shared<HTTPDownloader>(std::move(options));
}

// Replaces the settings for downloads that start later; running ones keep their snapshot. Zero or
// negative concurrency and threshold fall back to the defaults, while retries, timeout and chunk
// size are stored as given.
void HTTPDownloader::Reconfigure(Options options) {
  const int concurrent = options.ConcurrentDownloads > 0 ? options.ConcurrentDownloads : kDefaultConcurrentDownloads;
  const std::int64_t threshold =
      options.ParallelThreshold > 0 ? options.ParallelThreshold : kDefaultParallelThreshold;
  // Built before the lock is taken, so a slow factory, or one that asks this object for something,
  // does not hold up readers.
  auto client = BuildClient(options.NewClient, options.Timeout);
  std::shared_ptr<TransferClient> previous;
  {
    std::unique_lock lock(config_mu_);
    previous = std::move(client_);
    client_ = std::move(client);
    max_concurrent_ = concurrent;
    max_retries_ = options.MaxRetries;
    timeout_ = options.Timeout;
    chunk_size_ = options.ChunkSize;
    parallel_threshold_ = threshold;
    new_client_ = std::move(options.NewClient);
    backoff_ = options.Backoff;
  }
  // Only idle connections are closed: running downloads share ownership of the old client and may
  // still be using it.
  if (previous) previous->CloseIdleConnections();
}

// Copies all settings under one shared lock, so a run cannot mix values from before and after a
// Reconfigure.
HTTPDownloader::RuntimeOptions HTTPDownloader::runtimeOptions() const {
  std::shared_lock lock(config_mu_);
  RuntimeOptions o;
  o.client = client_;
  o.maxConcurrent = max_concurrent_;
  o.maxRetries = max_retries_;
  o.timeout = timeout_;
  o.chunkSize = chunk_size_;
  o.parallelThreshold = parallel_threshold_;
  o.backoff = backoff_;
  return o;
}

// The snapshot is taken once for the whole download, so its retries use the same client and limits
// too.
base::Status HTTPDownloader::DownloadWithContext(const base::Context& ctx, const std::string& url,
                                                 const std::string& dest_path, const std::string& expected_sha256,
                                                 std::int64_t expected_size, ProgressCallback callback) {
  return downloadWithRuntime(ctx, url, dest_path, expected_sha256, expected_size, std::move(callback),
                             runtimeOptions());
}

// Owns the life of one run: folders, registration, attempts, cleanup, sign-off. After registration
// there is no early return, because a run that skipped the end of this method would block its id
// and leave cancel calls waiting.
base::Status HTTPDownloader::downloadWithRuntime(const base::Context& ctx, const std::string& url,
                                                 const std::string& dest_path, const std::string& sha,
                                                 std::int64_t expected_size, ProgressCallback callback,
                                                 const RuntimeOptions& opts) {
  const std::string id = GenerateDownloadID(url, dest_path);
  const std::string partial = dest_path + ".downloading";

  fs::path parent = fs::path(dest_path).parent_path();
  if (!parent.empty()) {
    if (auto st = base::MakeDirs(parent, 0755); !st) return base::WrapErr(st.error(), "create download directory: {}");
  }
  if (auto st = base::MakeDirs(cache_dir_, 0755); !st) {
    return base::WrapErr(st.error(), "create download cache directory: {}");
  }

  // A child context lets CancelDownload end this run alone, without touching the caller's context;
  // the end of the caller's context still reaches it.
  auto [child, cancel] = base::WithCancel(ctx);
  auto control = std::make_shared<DownloadControl>();
  control->cancel = cancel;
  {
    // Test and insertion share one lock, so of two simultaneous calls for the same id only one
    // gets through. The test comes first so that the losing call cannot replace the running
    // download's callback.
    std::lock_guard lock(tasks_mu_);
    // Two runs of one id would share the partial file and checkpoint.
    if (ctx_cancel_.count(id) != 0) {
      return base::Err(base::Error(fmt::format("download {} is already running: {} -> {}", id, url, dest_path),
                                   std::string(kAlreadyRunningCode)));
    }
    if (callback) progress_callbacks_[id] = std::move(callback);
    ctx_cancel_[id] = control;
    running_tasks_[id] = true;
  }

  logger_->Info("starting download", {{"url", url}, {"destPath", dest_path}});

  RetryOptions retry;
  retry.MaxRetries = opts.maxRetries;
  retry.Logger = logger_;
  retry.URL = url;
  retry.DestPath = dest_path;
  retry.Backoff = opts.backoff;
  base::Status result = RetryWithBackoff(
      child,
      [&](int attempt) {
        // MaxRetries counts the repeats after the first attempt: 3 means up to 4 attempts.
        logger_->Info("starting download attempt", {{"url", url},
                                                    {"destPath", dest_path},
                                                    {"attempt", attempt},
                                                    {"maxAttempts", opts.maxRetries + 1}});
        return downloadOnceWithContext(child, id, url, dest_path, opts, partial, sha, expected_size);
      },
      retry);

  cancel();
  // Set by CancelDownload. The files are removed here, when the attempts are over, so that no
  // later write brings them back. A download that finished just before the cancel has already been
  // renamed and keeps its file.
  if (control->discard.load()) {
    std::error_code ec;
    fs::remove(partial, ec);
    (void)CheckpointStore(cache_dir_).deleteCache(id);
  }
  {
    // Unregistering comes before MarkDone: whoever waited can then start the same id again at
    // once. The progress record stays, so GetProgress still answers after the end.
    std::lock_guard lock(tasks_mu_);
    auto it = ctx_cancel_.find(id);
    if (it != ctx_cancel_.end() && it->second == control) ctx_cancel_.erase(it);
    running_tasks_.erase(id);
    progress_callbacks_.erase(id);
  }
  control->MarkDone();
  return result;
}

// Chooses how one attempt fetches the file. A size known to be under the threshold goes straight
// to a single stream and saves the probe; otherwise the probe's answer decides. It runs afresh for
// each attempt, so a changed server answer can change the path taken.
base::Status HTTPDownloader::downloadOnceWithContext(const base::Context& ctx, const std::string& id,
                                                     const std::string& url, const std::string& dest_path,
                                                     const RuntimeOptions& opts, const std::string& partial,
                                                     const std::string& sha, std::int64_t expected_size) {
  const std::int64_t start = UnixNow();
  if (expected_size > 0 && expected_size < opts.parallelThreshold) {
    // A single stream rewrites the partial file from the first byte, so an old checkpoint would
    // claim ranges that are no longer there.
    discardCheckpoint(id, partial);
    return downloadSimple(ctx, id, url, dest_path, opts, partial, sha, expected_size, start);
  }
  auto probe = probeRemoteFile(ctx, *opts.client, url);
  if (!probe) return base::Err(probe.error());
  logger_->Debug("download remote probe", {{"url", url},
                                          {"size", probe->size},
                                          {"rangeable", probe->rangeable},
                                          {"etag", probe->etag},
                                          {"lastModified", probe->lastModified},
                                          {"expectedSize", expected_size},
                                          {"parallelThreshold", opts.parallelThreshold}});
  // Fails before any of the file is fetched. The comparison needs both sizes; one of zero or less
  // counts as unknown.
  if (expected_size > 0 && probe->size > 0 && expected_size != probe->size) {
    return base::Err(NewCheckFileSizeVerificationFailed(dest_path, expected_size, probe->size));
  }
  if (probe->rangeable && probe->size >= opts.parallelThreshold) {
    base::Status st = downloadSegmented(ctx, id, url, dest_path, opts, partial, sha, *probe, start);
    // Other failures, and a changed object reported with another status, go back to the retry loop
    // with the checkpoint left as downloadSegmented left it.
    const auto* changed = st ? nullptr : base::As<RemoteObjectChangedError>(st.error());
    if (changed == nullptr || changed->statusCode != 200) return st;
    // The server ignored If-Range and sent the whole file: take it in one go.
    discardCheckpoint(id, partial);
    return downloadSimple(ctx, id, url, dest_path, opts, partial, sha, expected_size, start);
  }
  // The caller's size has priority. If neither is known, downloadSimple falls back on the length
  // in the response.
  const std::int64_t size = expected_size > 0 ? expected_size : probe->size;
  logger_->Info("server does not support resumable ranges; using a single stream", {{"url", url}});
  discardCheckpoint(id, partial);
  return downloadSimple(ctx, id, url, dest_path, opts, partial, sha, size, start);
}

// Fetches the whole file in one request, always from byte 0. The order matters: copy, close, check
// length, check digest, rename. So dest_path is replaced only by a file that passed the checks,
// and a failed copy or check removes the partial file.
base::Status HTTPDownloader::downloadSimple(const base::Context& ctx, const std::string& id, const std::string& url,
                                            const std::string& dest_path, const RuntimeOptions& opts,
                                            const std::string& partial, const std::string& sha, std::int64_t size,
                                            std::int64_t start_unix) {
  const auto started = Clock::now();
  TransferRequest req;
  req.url = url;
  auto resp = opts.client->Do(ctx, req);
  if (!resp) return base::Err(resp.error());
  // Tested before the open below, which truncates: an error answer leaves an existing partial file
  // as it was.
  if (resp->status < 200 || resp->status > 299) return base::Err(NewServerReturnedError(url, resp->status));
  // With no length from any source, size stays below 1; the progress then reads 0 and the length
  // check is skipped.
  if (size < 1 && resp->content_length > 0) size = resp->content_length;

  int fd = ::open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Err(base::ErrnoError("open " + partial, errno));

  std::int64_t downloaded = 0;
  // Reads downloaded and size by reference, so each call reflects the current state. Speed is the
  // average since the start: 50 MiB of 200 MiB after 10 s gives Progress 0.25 and Speed 5242880.
  // The floor of 0.001 s avoids a division by zero in the first record.
  auto record = [&](std::string status) {
    types::DownloadProgress p;
    p.ID = id;
    p.URL = url;
    p.DestPath = dest_path;
    p.Progress = size >= 1 ? std::min(1.0, static_cast<double>(downloaded) / static_cast<double>(size)) : 0;
    p.Speed = static_cast<double>(downloaded) / std::max(Seconds(Clock::now() - started), 0.001);
    p.Size = size;
    p.Downloaded = downloaded;
    p.Status = std::move(status);
    p.StartTime = start_unix;
    p.CurrentTime = UnixNow();
    return p;
  };

  // Published before any data arrives, so GetProgress and CancelDownload know the destination from
  // the start.
  updateProgress(record("downloading"));
  auto last_publish = Clock::now();
  std::vector<char> buf(kCopyBufferSize);
  base::Status copied = base::Ok();
  for (;;) {
    auto n = resp->body->Read(buf.data(), buf.size());
    if (!n) {
      copied = base::Err(n.error());
      break;
    }
    // Zero bytes mark the end of the body; whether it came in full is decided by the length check
    // further down.
    if (*n == 0) break;
    if (auto st = WriteAll(fd, buf.data(), *n); !st) {
      copied = st;
      break;
    }
    downloaded += static_cast<std::int64_t>(*n);
    if (Clock::now() - last_publish >= kSimplePublishInterval) {
      updateProgress(record("downloading"));
      last_publish = Clock::now();
    }
  }
  // Let go now, so that the response is not held while the file is being hashed.
  resp->body.reset();
  int closed = ::close(fd);
  // Closing can report a delayed write error. It counts only if the copy went well, or it would
  // hide the first cause.
  if (copied && closed != 0) copied = base::Err(base::ErrnoError("close " + partial, errno));
  if (!copied) {
    ::unlink(partial.c_str());
    return copied;
  }
  // Catches a body that ended early or ran over: with size 1000 and 990 bytes received, the
  // attempt fails.
  if (size >= 1 && downloaded != size) {
    ::unlink(partial.c_str());
    return base::Err(NewCheckFileSizeVerificationFailed(partial, size, downloaded));
  }
  if (!sha.empty()) {
    // Reads the file back from its path, so the digest covers what was written and not just what
    // was received.
    if (auto st = verifyChecksumRange(partial, sha, 0); !st) {
      ::unlink(partial.c_str());
      return st;
    }
  }
  updateProgress(record("downloading"));
  // Both names lie in the same folder, so the rename swaps the file in as one step and readers of
  // dest_path never see half of it.
  if (::rename(partial.c_str(), dest_path.c_str()) != 0) {
    return base::Err(base::ErrnoError("rename " + partial + " " + dest_path, errno));
  }
  (void)CheckpointStore(cache_dir_).deleteCache(id);
  // Makes the last record show the real length even if it was unknown until now.
  size = downloaded;
  types::DownloadProgress done = record("completed");
  // Set by hand because an empty file has size 0, for which record() gives 0.
  done.Progress = 1;
  updateProgress(done);
  forgetPrinted(id);
  return base::Ok();
}

// Stores the record for GetProgress, logs new whole percents and calls the user's callback. The
// callback is copied under the lock and called after it, so it may query this object. It must not
// call CancelDownload for its own id, which would wait for the very run that is inside the
// callback.
void HTTPDownloader::updateProgress(const types::DownloadProgress& record) {
  ProgressCallback callback;
  int to_print = -1;
  {
    std::lock_guard lock(tasks_mu_);
    progress_[record.ID] = record;
    if (record.Status == "downloading") {
      int p = static_cast<int>(std::floor(record.Progress * 100));
      auto it = last_printed_progress_.find(record.ID);
      int last = it == last_printed_progress_.end() ? 0 : it->second;
      // Logs a percent only when it passes the highest one so far: 0.121, 0.128 and 0.135 give 12
      // and 13. A repeated attempt that starts from zero stays quiet until it gets beyond that
      // mark; 0 itself is not logged.
      if (p > last) {
        last_printed_progress_[record.ID] = p;
        to_print = p;
      }
    }
    if (auto it = progress_callbacks_.find(record.ID); it != progress_callbacks_.end()) callback = it->second;
  }
  if (to_print >= 0) {
    logger_->Info("下载进度", {{"progress", to_print},
                               {"downloaded", formatBytes(record.Downloaded)},
                               {"total", formatBytes(record.Size)},
                               {"speed", fmt::format("{:.2f} MB/s", record.Speed / 1048576)}});
  }
  if (callback) callback(record.Progress, record.Speed);
}

// Called on completion, so that a later download with the same id logs from the beginning again.
void HTTPDownloader::forgetPrinted(const std::string& id) {
  std::lock_guard lock(tasks_mu_);
  last_printed_progress_.erase(id);
}

// Partial file and checkpoint go together, as neither can be resumed without the other. Failure is
// logged and does not stop the download; a missing checkpoint is the normal case and not worth a
// warning.
void HTTPDownloader::discardCheckpoint(const std::string& id, const std::string& partial) {
  std::error_code ec;
  fs::remove(partial, ec);
  base::Status st = CheckpointStore(cache_dir_).deleteCache(id);
  if (!st && !NotFound(st)) {
    logger_->Warn("failed to discard download checkpoint", {{"id", id}, {"error", st.error().message()}});
  }
}

base::Status HTTPDownloader::VerifyChecksum(const std::string& path, const std::string& expected_sha256) const {
  return verifyChecksumRange(path, expected_sha256, 0);
}

// Hashes from offset to the end of the file and compares with expected; an offset of 0 or less
// means the whole file. Reading through one fixed buffer keeps memory use independent of the file
// size.
base::Status HTTPDownloader::verifyChecksumRange(const std::string& path, const std::string& expected,
                                                 std::int64_t offset) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(NewFileOpenFailed(path, std::strerror(errno)));
  if (offset > 0 && ::lseek(fd, offset, SEEK_SET) < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return base::Err(NewFileSeekFailed(path, std::strerror(e)));
  }
  base::Sha256 hash;
  std::vector<char> buf(kCopyBufferSize);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::Err(NewReadResponseFailed(path, std::strerror(e)));
    }
    if (n == 0) break;
    hash.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  std::string actual = hash.FinalHex();
  // Hex digests are accepted in either case.
  if (!base::EqualFoldASCII(actual, expected)) {
    return base::Err(NewChecksumVerificationFailed(path, expected, actual));
  }
  logger_->Info("校验和验证通过", {{"path", path}});
  return base::Ok();
}

// Returns a copy, so the caller needs no lock. The record of a finished or failed run stays
// available until CancelDownload erases it; an id without a record is an error.
base::Result<types::DownloadProgress> HTTPDownloader::GetProgress(const std::string& id) const {
  std::lock_guard lock(tasks_mu_);
  auto it = progress_.find(id);
  if (it == progress_.end()) return base::Err("未找到下载进度");
  return it->second;
}

int HTTPDownloader::GetRunningTasks() const {
  std::lock_guard lock(tasks_mu_);
  return static_cast<int>(running_tasks_.size());
}

// Stops a running download and removes its traces; for one that is not running it only does the
// cleanup. An unknown id is no error, so repeated calls do no harm.
base::Status HTTPDownloader::CancelDownload(const std::string& id) {
  logger_->Info("取消下载", {{"id", id}});
  std::shared_ptr<DownloadControl> control;
  std::string dest;
  {
    std::lock_guard lock(tasks_mu_);
    if (auto it = ctx_cancel_.find(id); it != ctx_cancel_.end()) control = it->second;
  }
  if (control) {
    // The flag must be set before the cancel: the run reads it once, after its attempts end, and
    // could otherwise miss it.
    control->discard = true;
    control->cancel();
    control->WaitDone();
    logger_->Info("下载已取消", {{"id", id}});
  }
  {
    std::lock_guard lock(tasks_mu_);
    // The id is a digest and cannot be turned back into a path, so the destination comes from the
    // progress record. Without a record only the checkpoint is removed.
    if (auto it = progress_.find(id); it != progress_.end()) dest = it->second.DestPath;
  }
  if (!dest.empty()) {
    std::error_code ec;
    fs::path partial = dest + ".downloading";
    // remove also returns false when there was nothing to remove, so only a set error code leads
    // to the warning.
    if (!fs::remove(partial, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      logger_->Warn("删除下载临时文件失败", {{"path", partial.string()}, {"error", ec.message()}});
    }
  }
  if (auto st = CheckpointStore(cache_dir_).deleteCache(id); !st && !NotFound(st)) {
    logger_->Warn("删除下载检查点失败", {{"id", id}, {"error", st.error().message()}});
  }
  {
    // Erased last, since a run that was still going would publish its record again.
    std::lock_guard lock(tasks_mu_);
    progress_.erase(id);
    running_tasks_.erase(id);
    last_printed_progress_.erase(id);
    progress_callbacks_.erase(id);
  }
  return base::Ok();
}

// Signals every run before waiting for the first, so the total wait is about that of the slowest
// run and not the sum of all.
base::Status HTTPDownloader::CancelAllDownloads() {
  std::vector<std::pair<std::string, std::shared_ptr<DownloadControl>>> active;
  {
    std::lock_guard lock(tasks_mu_);
    for (const auto& [id, control] : ctx_cancel_) active.emplace_back(id, control);
  }
  for (auto& [id, control] : active) {
    control->discard = true;
    control->cancel();
  }
  std::vector<std::string> errors;
  for (auto& [id, control] : active) {
    control->WaitDone();
    // The run has signed off by now, so this call clears its leftover files and its progress
    // record.
    if (auto st = CancelDownload(id); !st) errors.push_back(st.error().message());
  }
  if (errors.empty()) return base::Ok();
  return base::Err("{}", base::Join(errors, "\n"));
}

}  // namespace brindell::downloader
