// DownloadProgress: the record a running or finished download publishes.
// The downloader fills it; runtimes, the inference manager and the web panel
// services poll it by download id.
#pragma once

#include <cstdint>
#include <string>

namespace brindell::types {

struct DownloadProgress {
  std::string ID;
  std::string URL;
  std::string DestPath;
  // A fraction from 0 to 1 of Downloaded to Size; 0 while the size is unknown.
  double Progress = 0;
  // Bytes per second.
  double Speed = 0;
  // Total bytes expected; 0 or -1 when unknown.
  std::int64_t Size = 0;
  std::int64_t Downloaded = 0;
  // "downloading" or "completed".
  std::string Status;
  // Always empty: a failure is the error the download call returns.
  std::string Error;
  // Unix seconds at the start of the current attempt.
  std::int64_t StartTime = 0;
  // Unix seconds when this record was made.
  std::int64_t CurrentTime = 0;
  // Always 0.
  std::int64_t EstimatedTime = 0;
};

}  // namespace brindell::types
