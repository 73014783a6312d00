// The log of one companion application's process: its standard output and
// error appended to <log root>/apps/<name>/<name>.log, and the last 512
// complete lines kept in memory for the web panel. Every start rotates the
// file to <name>-prev.log and empties the ring, so the panel shows one run.
#pragma once

#include "base/error/error.h"

#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::app {

inline constexpr std::size_t kLogRingLines = 512;

class AppLogWriter {
 public:
  ~AppLogWriter();
  AppLogWriter(const AppLogWriter&) = delete;
  AppLogWriter& operator=(const AppLogWriter&) = delete;

  // Appends bytes to the file and stores the complete, non-blank lines
  // (trimmed) in the ring. A write error leaves the ring untouched.
  base::Status Write(std::string_view bytes);
  // Stores lines of bytes that already are in the file (the process wrote
  // them there itself) in the ring only.
  void Ingest(std::string_view bytes);
  // The stored lines, oldest first; the unfinished last line is not included.
  std::vector<std::string> RecentLines() const;
  // Full path of the open file, or "".
  std::string GetLogFilePath() const;
  // Moves the file to <name>-prev.log, opens an empty one and clears the ring.
  base::Status RotateLog();
  base::Status Close();

 private:
  friend base::Result<std::shared_ptr<AppLogWriter>> NewAppLogWriter(const std::string& log_dir,
                                                                     const std::string& app_name);
  AppLogWriter() = default;
  std::string filePath() const;
  void ingestLocked(std::string_view bytes);

  std::string logDir_;
  std::string appName_;
  mutable std::mutex mu_;  // guards everything below
  std::FILE* logFile_ = nullptr;
  std::array<std::string, kLogRingLines> ringBuffer_;
  std::size_t bufferPos_ = 0;
  bool bufferFull_ = false;
  std::string partial_;
};

// Creates <log_dir>/apps/<app_name> and opens the log file there for appending.
base::Result<std::shared_ptr<AppLogWriter>> NewAppLogWriter(const std::string& log_dir, const std::string& app_name);

}  // namespace brindell::app
