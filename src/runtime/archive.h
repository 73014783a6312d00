// ZIP extraction for runtime packages and model archives. Every entry must
// land inside the destination (backslashes count as separators, absolute
// names, drive letters and ".." escapes are refused); link entries and
// special files are refused; no file or folder gets setuid, setgid or sticky
// bits or more than 0755.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindell::runtime {

// Which step of an entry failed, for callers that report it.
enum class ZipFailure { kOpen, kUnsafeEntry, kMakeDir, kCreateFile, kOpenEntry, kCopy, kAborted };

struct ZipExtractOptions {
  bool create_folder_entries = true;  // false: only the parents of files are made
  mode_t dir_mode = 0755;
  bool keep_entry_mode = true;  // false: files get file_mode
  mode_t file_mode = 0644;
  // Before entry k of n (1-based, folders included); an error stops the extraction.
  std::function<base::Status(int k, int n)> before_entry;
  // After file entry k of n was written.
  std::function<void(int k, int n)> after_file;
};

struct ZipExtractError {
  ZipFailure failure;
  base::Error error;
};

// The relative, cleaned form of an entry name, "" for the destination itself;
// an error naming the entry when it would leave the destination.
base::Result<std::string> SafeZipEntryPath(std::string_view name);

// Extracts archive into dest in archive order; returns the number of files
// written. The first problem stops it; files already written stay.
tl::expected<int, ZipExtractError> ExtractZipArchive(const std::string& archive, const std::string& dest,
                                                     const ZipExtractOptions& options);

// The plain extractor of model archives: dest made 0755, folder entries not
// created, files 0644, no progress; the first error is returned.
base::Status Unzip(const std::string& archive, const std::string& dest);

}  // namespace brindell::runtime
