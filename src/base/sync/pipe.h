// BytePipe: an in-memory byte pipe without a buffer between one writing and
// one reading side. A write returns once the reader has taken all of its
// bytes, so a slow reader holds the writer up instead of letting bytes pile
// up. Closing the write end gives the reader the end of input; closing the
// read end (with an error, or without one for the closed-pipe error) makes
// the write in progress and every later one fail. Only the first close of
// each end counts. Safe for concurrent writers, which take turns.
#pragma once

#include "base/error/error.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace brindell::base {

class BytePipe {
 public:
  BytePipe() = default;
  BytePipe(const BytePipe&) = delete;
  BytePipe& operator=(const BytePipe&) = delete;

  // Waits until the reader has taken every byte of data.
  Status Write(std::string_view data) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !writing_ || readClosed_ || writeClosed_; });
    if (auto st = writeError(); !st) return st;
    if (data.empty()) return Ok();
    writing_ = true;
    pending_ = data;
    changed_.notify_all();
    changed_.wait(lock, [&] { return pending_.empty() || readClosed_ || writeClosed_; });
    const bool taken = pending_.empty();
    pending_ = {};
    writing_ = false;
    changed_.notify_all();
    if (taken) return Ok();
    return writeError();
  }

  // Up to n bytes of the write in progress; 0 once the write end is closed
  // and nothing waits.
  Result<std::size_t> Read(char* buf, std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !pending_.empty() || writeClosed_ || readClosed_; });
    if (readClosed_) return Err("read on closed pipe");
    if (pending_.empty()) return std::size_t{0};
    const std::size_t k = std::min(n, pending_.size());
    std::memcpy(buf, pending_.data(), k);
    pending_.remove_prefix(k);
    changed_.notify_all();
    return k;
  }

  // The end of input for the reader; a write in progress fails.
  void CloseWrite() {
    std::lock_guard lock(mu_);
    writeClosed_ = true;
    changed_.notify_all();
  }

  // Every write from now on fails with err, or the closed-pipe error.
  void CloseRead(std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    if (readClosed_) return;
    readClosed_ = true;
    readError_ = std::move(err);
    changed_.notify_all();
  }

 private:
  // Why a write cannot go on, if it cannot. Called under mu_.
  Status writeError() const {
    if (readClosed_ && readError_) return tl::unexpected(*readError_);
    if (readClosed_ || writeClosed_) return Err("write on closed pipe");
    return Ok();
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::string_view pending_;  // what the write in progress has not handed over yet
  bool writing_ = false;
  bool writeClosed_ = false;
  bool readClosed_ = false;
  std::optional<Error> readError_;
};

}  // namespace brindell::base
