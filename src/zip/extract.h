// The one archive extractor: runtime packages (zip, and the tar.gz of Linux
// engine builds), model archives and the portable toolchains all go through
// it (a library of its own so that each user depends on it, not on another
// user). Every entry must land inside the destination (backslashes count as
// separators; absolute names, drive letters and ".." escapes are refused),
// and no entry is written through a link already in the destination,
// whichever folder on the way it sits at. Hard links and special files are
// refused, and so are symbolic links unless the caller keeps those that stay
// inside the destination; no file or folder gets setuid, setgid or sticky
// bits or more than 0755.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace brindell::zip {

// Which step of an entry failed, for callers that report it.
enum class ZipFailure { kOpen, kUnsafeEntry, kMakeDir, kCreateFile, kOpenEntry, kCopy, kAborted };

// Why an entry was refused as unsafe (ZipFailure::kUnsafeEntry), for callers
// with messages of their own.
enum class ZipUnsafe {
  kNone,               // not an unsafe-entry failure
  kLeavesDestination,  // the name climbs out, is absolute or has a drive letter
  kThroughLink,        // a link already in the destination is on the way
  kSymbolicLink,
  kLinkLeaves,  // a symbolic link that would be kept, but its target leads out
  kHardLink,
  kSpecial,  // neither a file nor a folder (device, pipe, socket)
  kNoName,   // a file entry whose name is the destination itself
};

struct ZipExtractOptions {
  bool create_folder_entries = true;  // false: only the parents of files are made
  mode_t dir_mode = 0755;             // for folders made, the destination included; capped at 0755
  bool keep_entry_mode = true;        // false: files get file_mode
  mode_t file_mode = 0644;            // capped at 0755
  // Also reads tar archives, gzip- or bzip2-compressed or plain; zip is always read.
  bool accept_tar = false;
  // Keeps a symbolic-link entry whose target is relative and, resolved from
  // the link's own folder, stays inside the destination (the SONAME links of
  // engine libraries). Its target may climb with leading ".." only: a ".."
  // after a named element could climb out through another link.
  bool keep_inner_links = false;
  // A tar archive whose entries all sit under one top folder is extracted
  // without it, so that its programs land at the destination's top.
  bool strip_tar_top_folder = false;
  // Before entry k of n (1-based, folders included); an error stops the extraction.
  std::function<base::Status(int k, int n)> before_entry;
  // After file (or kept link) entry k of n was written.
  std::function<void(int k, int n)> after_file;
};

struct ZipExtractError {
  ZipFailure failure;
  base::Error error;
  ZipUnsafe unsafe = ZipUnsafe::kNone;
  std::string entry;  // the entry's cleaned name, when the failure concerns one that has it
};

// The relative, cleaned form of an entry name ("/"-separated, no trailing
// "/"), "" for the destination itself; an error naming the entry when it
// would leave the destination.
base::Result<std::string> SafeZipEntryPath(std::string_view name);

// Extracts archive into dest in archive order, making dest (dir_mode) when
// missing; returns the number of files (and kept links) written. The first problem stops it;
// files already written stay. A file already at an entry's place is replaced
// (never written through); a link there is refused.
tl::expected<int, ZipExtractError> ExtractZipArchive(const std::string& archive, const std::string& dest,
                                                     const ZipExtractOptions& options);

// The plain extractor of model archives: dest made 0755, folder entries not
// created, files 0644, no progress; the first error is returned.
base::Status Unzip(const std::string& archive, const std::string& dest);

}  // namespace brindell::zip
