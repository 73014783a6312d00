// Folder change notifications over inotify. A FileWatcher watches single
// folders (not their subfolders); Wait hands out the changes one at a time:
// an event with the changed path and whether it was created (or moved in),
// or an error item (a kernel queue overflow is one, marked as such, since
// changes were lost).
#pragma once

#include "base/error/error.h"

#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace brindell::platform {

struct FileWatchItem {
  enum class Kind { kEvent, kError, kWoken, kClosed };
  Kind kind = Kind::kEvent;
  std::filesystem::path path;  // kEvent: the folder, or the entry in it that changed
  bool created = false;        // kEvent: made or moved in
  std::optional<base::Error> error;
  bool overflow = false;  // kError: the kernel dropped events
};

class FileWatcher {
 public:
  static base::Result<std::unique_ptr<FileWatcher>> New();
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches one folder. The kernel's watch limit gives an error naming it.
  base::Status Add(const std::filesystem::path& dir);
  // Stops watching; a folder whose watch went with it, or a closed watcher,
  // is no error.
  base::Status Remove(const std::filesystem::path& dir);
  // The next item, waiting at most timeout; nullopt when the time passed.
  // kWoken after Wake, kClosed after Close.
  std::optional<FileWatchItem> Wait(std::chrono::milliseconds timeout);
  // Makes a running or the next Wait return kWoken.
  void Wake();
  base::Status Close();

 private:
  FileWatcher(int inotify_fd, int wake_fd) : fd_(inotify_fd), wake_fd_(wake_fd) {}
  void ReadEvents();

  std::mutex mu_;  // guards everything below
  int fd_;
  int wake_fd_;
  bool closed_ = false;
  std::map<int, std::filesystem::path> dirs_;  // watch descriptor -> folder
  std::deque<FileWatchItem> pending_;
};

}  // namespace brindell::platform
