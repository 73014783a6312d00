// RetryWithBackoff: the exponential back-off loop that runs around every
// whole download attempt and around every byte range of a segmented download.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "logger/logger.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brindell::downloader {

// The fixed back-off curve: 1 s doubling up to 30 s, each pause drawn
// between 0.8 and 1.2 times the current interval.
struct BackoffSettings {
  std::chrono::nanoseconds initial = std::chrono::seconds(1);
  double multiplier = 2;
  double randomization = 0.2;
  std::chrono::nanoseconds max_interval = std::chrono::seconds(30);
};

struct RetryOptions {
  // Retries after the first attempt; negative counts as 0.
  int MaxRetries = 0;
  // Null means the process logger.
  std::shared_ptr<logger::Logger> Logger;
  // Only for the log.
  std::string URL;
  std::string DestPath;
  // When set, removed after a failure that spoils partial data.
  std::string PartialPath;
  BackoffSettings Backoff;
};

// The attempt number starts at 1.
using AttemptFunc = std::function<base::Status(int attempt)>;

// Runs op until it succeeds, fails with an error that is not retryable, or
// the retries are used up; returns the last error, or ctx's error when ctx
// ends during a pause.
base::Status RetryWithBackoff(const base::Context& ctx, const AttemptFunc& op, const RetryOptions& options);

// The pause before retry number retry (0-based), random part included.
std::chrono::nanoseconds BackoffDelay(const BackoffSettings& settings, int retry);

}  // namespace brindell::downloader
