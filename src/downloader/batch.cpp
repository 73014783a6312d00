// Batches: every file of a model at once, one aggregate progress figure, and
// one pool of range slots shared by the batch's segmented downloads.
#include "base/file.h"
#include "downloader/downloader.h"
#include "downloader/errors.h"
#include "downloader/internal.h"
#include "downloader/probe.h"

#include <sys/stat.h>

#include <cmath>
#include <thread>
#include <vector>

namespace brindell::downloader {

base::Status HTTPDownloader::StartDownloadsWithProgress(std::vector<DownloadTask>& tasks,
                                                        BatchProgressCallback callback) {
  // Stays empty when the caller gave no callback, so the null check in the byte version still
  // holds. A lambda around an empty std::function would pass that check and throw when called.
  BatchBytesProgressCallback forward;
  if (callback) {
    forward = [callback = std::move(callback)](double percent, double speed, std::int64_t, std::int64_t) {
      callback(percent, speed);
    };
  }
  return StartDownloadsWithProgressBytes(tasks, std::move(forward));
}

base::Status HTTPDownloader::StartDownloadsWithProgressBytes(std::vector<DownloadTask>& tasks,
                                                             BatchBytesProgressCallback callback) {
  if (tasks.empty()) return base::Err("任务列表为空");
  RuntimeOptions opts = runtimeOptions();
  const int slots = opts.maxConcurrent > 0 ? opts.maxConcurrent : kDefaultConcurrentDownloads;
  // The pool goes into this call's own options, which every task's download receives, so the limit
  // holds for the batch as a whole and not per file.
  opts.rangeTokens = std::make_shared<SlotPool>(slots);

  const base::Context background;
  // Sizes are settled before any thread starts, because the total must not change once percentages
  // are reported. A size found here is written into the caller's list; one that stays unknown
  // counts as zero in the total.
  for (auto& task : tasks) {
    if (task.FileSize <= 0) {
      std::int64_t n = resolveFileSize(background, *opts.client, task.URL);
      if (n > 0) task.FileSize = n;
    }
  }
  std::int64_t total = 0;
  for (const auto& task : tasks) total += std::max<std::int64_t>(task.FileSize, 0);
  logger_->Info("开始批量下载", {{"tasks", tasks.size()},
                                 {"concurrency", std::min<std::size_t>(tasks.size(), static_cast<std::size_t>(slots))},
                                 {"totalSize", total}});

  std::atomic<std::int64_t> aggregate{0};
  std::mutex report_mu;  // serialises reporting and the callback
  // No real percentage is -1, so the first report gets through even at 0%.
  int last_percent = -1;
  // What each task has added to the aggregate so far. Progress arrives as a fraction of the file,
  // so only the difference is added: for 1000 bytes, 0.25 adds 250, and 0.5 then adds 500 - 250 =
  // 250. A fraction that falls back takes bytes off again.
  std::vector<std::atomic<std::int64_t>> contributed(tasks.size());
  std::mutex errors_mu;  // guards errors
  std::vector<base::Error> errors;

  auto report = [&](double speed) {
    // The callback runs with this lock held: calls never overlap, but a slow one holds up the
    // other tasks' progress.
    std::lock_guard lock(report_mu);
    double percent = total > 0 ? static_cast<double>(aggregate.load()) / static_cast<double>(total) * 100 : 0;
    int whole = static_cast<int>(std::floor(percent));
    if (whole == last_percent) return;
    last_percent = whole;
    if (callback) callback(percent, speed, aggregate.load(), total);
  };

  auto run = [&](std::size_t thread_id) {
    const DownloadTask& task = tasks[thread_id];
    const std::int64_t size = std::max<std::int64_t>(task.FileSize, 0);
    logger_->Info("线程开始任务", {{"threadID", thread_id}, {"url", task.URL}, {"destPath", task.DestPath}});
    if (base::Exists(task.DestPath)) {
      // A file that is already there is kept only when it matches what the
      // task promises; without a size or digest there is nothing to check.
      std::string mismatch;
      // Zeroed so that a failed stat puts size 0 in the message. The size is compared first, which
      // spares hashing a file of the wrong length.
      struct stat st {};
      if (task.FileSize > 0 && (::stat(task.DestPath.c_str(), &st) != 0 || st.st_size != task.FileSize)) {
        mismatch = fmt::format("size {} instead of {}", static_cast<std::int64_t>(st.st_size), task.FileSize);
      } else if (!task.ExpectedSHA256.empty()) {
        if (auto ok = VerifyChecksum(task.DestPath, task.ExpectedSHA256); !ok) mismatch = ok.error().message();
      }
      if (mismatch.empty()) {
        logger_->Info("文件已存在，跳过下载", {{"path", task.DestPath}});
        aggregate += size;
        contributed[thread_id] = size;
        report(0);
        return;
      }
      logger_->Warn("existing file does not match the task; downloading it again",
                    {{"path", task.DestPath}, {"error", mismatch}});
    }
    auto on_progress = [&, thread_id, size](double fraction, double speed) {
      auto c = static_cast<std::int64_t>(static_cast<double>(size) * fraction);
      std::int64_t before = contributed[thread_id].exchange(c);
      aggregate += c - before;
      report(speed);
    };
    base::Status st =
        downloadWithRuntime(background, task.URL, task.DestPath, task.ExpectedSHA256, task.FileSize, on_progress, opts);
    if (!st) {
      logger_->Error("任务失败", {{"url", task.URL}, {"error", st.error().message()}});
      // A failed task leaves the others running. The caller learns only the number of failures;
      // each reason is in the log.
      std::lock_guard lock(errors_mu);
      errors.push_back(st.error());
      return;
    }
    logger_->Info("线程完成任务", {{"threadID", thread_id}, {"url", task.URL}});
    // Brings the task up to its full size in case the last progress call stopped short of it.
    std::int64_t before = contributed[thread_id].exchange(size);
    aggregate += size - before;
    report(0);
  };

  {
    // Each jthread joins when this scope closes. That keeps the locals captured by reference alive
    // long enough, and lets errors be read below without its lock.
    std::vector<std::jthread> threads;
    threads.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) threads.emplace_back(run, i);
  }
  if (errors.empty()) {
    logger_->Info("批量下载完成", {{"tasks", tasks.size()}});
    return base::Ok();
  }
  return base::Err("有 {} 个任务失败", errors.size());
}

}  // namespace brindell::downloader
