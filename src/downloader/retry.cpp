/*
 * Runs an operation until it succeeds or trying again is pointless, pausing longer after each
 * failure. After a failed attempt RetryWithBackoff first removes spoiled partial data, then
 * decides whether to give up, and only then sleeps for BackoffDelay. The caller's context can end
 * the loop between attempts and during a pause.
 */
#include "downloader/retry.h"

#include "base/text/text.h"
#include "downloader/errors.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <system_error>

namespace brindell::downloader {

std::chrono::nanoseconds BackoffDelay(const BackoffSettings& settings, int retry) {
  double interval = static_cast<double>(settings.initial.count());
  double cap = static_cast<double>(settings.max_interval.count());
  // Stops multiplying at the cap, so a large retry number cannot make the value run away. Retry 5
  // goes 1, 2, 4, 8, 16, 32 s and is cut to 30 s.
  for (int i = 0; i < retry && interval < cap; ++i) interval *= settings.multiplier;
  interval = std::min(interval, cap);
  // One generator per thread, so range workers can draw at the same time without a lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> dist(1 - settings.randomization, 1 + settings.randomization);
  // The random factor comes after the cap, so a pause can reach 36 s with the default settings.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(interval * dist(rng)));
}

base::Status RetryWithBackoff(const base::Context& ctx, const AttemptFunc& op, const RetryOptions& options) {
  auto log = options.Logger ? options.Logger : logger::ProcessLogger();
  const int max_retries = std::max(options.MaxRetries, 0);
  for (int attempt = 1;; ++attempt) {
    base::Status st = op(attempt);
    if (st) return st;
    const base::Error& err = st.error();

    // Done before the decisions below, so the spoiled file also goes when this was the last
    // attempt.
    if (!options.PartialPath.empty() && shouldDiscardPartialDownload(err)) {
      std::error_code ec;
      std::filesystem::remove(options.PartialPath, ec);
      // A file that is already gone is fine; other removal errors are logged and do not replace
      // the attempt's error.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        log->Warn("删除损坏的下载临时文件失败", {{"url", options.URL},
                                                 {"destPath", options.DestPath},
                                                 {"partialPath", options.PartialPath},
                                                 {"error", ec.message()}});
      }
    }
    if (!IsRetryableDownloadError(&ctx, err)) {
      log->Warn("下载失败，不再重试", {{"url", options.URL},
                                       {"destPath", options.DestPath},
                                       {"attempt", attempt},
                                       {"maxAttempts", max_retries},
                                       {"error", err.message()}});
      return st;
    }
    const int retry = attempt - 1;
    // With MaxRetries 3, attempt 4 has retry 3 and ends the loop. A finished context ends it too,
    // with the attempt's own error.
    if (retry >= max_retries || ctx.Done()) {
      log->Warn("下载重试次数已耗尽", {{"url", options.URL},
                                       {"destPath", options.DestPath},
                                       {"attempt", attempt},
                                       {"maxAttempts", max_retries},
                                       {"error", err.message()}});
      return st;
    }
    auto delay = BackoffDelay(options.Backoff, retry);
    log->Warn("下载失败，将重试", {{"url", options.URL},
                                   {"destPath", options.DestPath},
                                   {"attempt", attempt},
                                   {"maxAttempts", max_retries},
                                   {"retryIn", base::FormatDuration(delay)},
                                   {"error", err.message()}});
    // An interrupted pause returns the context's error instead of the last failure.
    if (auto slept = base::SleepFor(ctx, delay); !slept) return slept;
  }
}

}  // namespace brindell::downloader
