// The log tails that go with a feedback: the last lines of the main log and
// of every runtime log, as one text file of bounded size. Each file is read
// through once with a ring of its last lines, never held whole.
#pragma once

#include "base/error/error.h"

#include <ctime>
#include <cstddef>
#include <deque>
#include <string>

namespace brindell::service::feedback {

inline constexpr std::size_t kTailLines = 3000;
inline constexpr std::size_t kMaxLineBytes = 65535;
inline constexpr std::size_t kMaxLogTextBytes = 20u << 20;
inline constexpr const char* kLogTruncatedMarker = "\n... (日志过大，已截断)\n";

// The last max_lines lines of the file (line feeds and a carriage return
// before them dropped); a line above kMaxLineBytes fails the read.
base::Result<std::deque<std::string>> readLastLines(const std::string& path, std::size_t max_lines = kTailLines);

// The sections of "Brindell.log" and of runtimes/*/*.log under log_dir,
// cut to kMaxLogTextBytes with the marker; empty when there is neither.
std::string collectLogText(const std::string& log_dir);

// "brindell-feedback-logs-YYYYMMDD-HHMMSS.txt" for that local time.
std::string feedbackLogFileName(const std::tm& local);

}  // namespace brindell::service::feedback
