// A log file that is moved aside when it would grow past a size limit. Old
// copies are named <stem>-<UTC time>.<ext>, kept up to a count and an age, and
// optionally gzip-compressed; that clean-up runs on the writer's own thread so
// a rotation never stalls the threads that log.
#pragma once

#include "base/error/error.h"
#include "logger/writer.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brindell::logger {

struct RotatingFileOptions {
  std::string filename;                 // the live file
  std::int64_t max_size_bytes = 100LL << 20;
  int max_backups = 0;                  // old copies kept; 0 keeps all
  int max_age_days = 0;                 // old copies older than this go; 0 keeps all
  bool compress = false;                // gzip old copies
  mode_t file_mode = 0600;              // the live file and its copies: logs are the user's alone
  mode_t dir_mode = 0700;               // the folder, when it must be created
  // The clock that names copies and judges their age; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> now;
};

class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(RotatingFileOptions options);
  // Closes the file and waits for a running clean-up to finish.
  ~RotatingFileWriter() override;

  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends data, rotating first when the file would pass the size limit. The
  // file (and its folder) is opened on the first write. Data larger than the
  // limit is refused.
  base::Status Write(std::string_view data) override;
  // Moves the current file aside now and starts a new one.
  base::Status Rotate();
  // Closes the live file; the next write opens it again.
  base::Status Close();
  // True iff the live file is open.
  bool IsOpen();
  // Blocks until the clean-up of old copies asked for so far has finished.
  void WaitIdle();

  const RotatingFileOptions& options() const { return options_; }

  // The copy name for a rotation at t: <dir>/<stem>-YYYY-MM-DDTHH-MM-SS.mmm<ext>.
  static std::string BackupName(const std::string& filename, std::chrono::system_clock::time_point t);

 private:
  std::chrono::system_clock::time_point Now() const;
  base::Status OpenExistingOrNewLocked(std::size_t write_len);
  base::Status OpenNewLocked();
  base::Status RotateLocked();
  void CloseLocked();
  void RequestMill();
  void MillLoop();
  void MillOnce();

  const RotatingFileOptions options_;

  std::mutex file_mu_;  // guards fd_ and size_
  int fd_ = -1;
  std::int64_t size_ = 0;

  // The clean-up thread runs only while there is work, so idle writers hold no thread.
  std::mutex mill_mu_;  // guards mill_requested_, mill_active_ and mill_thread_
  std::condition_variable mill_idle_cv_;
  bool mill_requested_ = false;
  bool mill_active_ = false;
  std::jthread mill_thread_;  // last member: joined first on destruction
};

}  // namespace brindell::logger
