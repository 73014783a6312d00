// The operations that change the AI-cache partition: hide, show, clear, copy
// the vendor's logs, initialise a blank cache SSD. The aicache commands and the
// environment repair call them; they print their own console lines. Every
// change lands only on the partition discovery identified by type and by the
// label "AI cache", through the machine's disk operator.
#pragma once

#include "aicache/machine.h"
#include "base/error/error.h"
#include "base/sync/context.h"

#include <filesystem>
#include <string>

namespace brindell::aicache {

// Verbose echoes of scripts and outputs, and the "[INFO]" lines.
struct Logger {
  bool verbose = false;
};

base::Status HideAICache(const Machine& m, bool verbose);
// Hidden -> visible with driveLetter ("e" and " E " mean E); refuses anything
// but one ASCII letter before any disk is touched.
base::Status ShowAICache(const Machine& m, const std::string& driveLetter, bool verbose);
// Deletes the partition's files, sparing system files and system folders'
// subtrees; refused while the partition is mounted.
base::Status ClearAICache(const Machine& m, bool verbose);
// Copies the partition's ".phison_log" tree into dst.
base::Status CopyLogs(const Machine& m, const std::filesystem::path& dst, bool verbose);
// One NTFS partition "AI cache" on the smallest matching SSD, which must hold
// no partition of 1 GiB or more.
base::Status InitializeAICacheDiskForRepair(const Machine& m, bool verbose);

// ---- the scripts of the steps (the Windows forms of the changes) ----
std::string StorageHideScript(int disk, int partition);
// Error "invalid drive letter: " and the letter quoted by base::Quote, unless
// letter is one ASCII letter after trimming.
base::Result<std::string> StorageShowScript(int disk, int partition, const std::string& letter);
std::string DiskpartRecoveryScript(int disk, int partition);  // CR LF line ends
std::string DiskpartBasicScript(int disk, int partition);
std::string GptTypeScript(int disk, int partition, bool recovery);
std::string InitializeDiskScript();

// ---- the steps ----
base::Status HideWithStorageCmdlets(const Machine& m, int disk, int partition, const Logger& log);
base::Status ShowWithStorageCmdlets(const Machine& m, int disk, int partition, const std::string& letter,
                                    const Logger& log);
base::Status SetGPTRecoveryAttributes(const Machine& m, int disk, int partition, const Logger* log);
base::Status SetGPTBasicAttributes(const Machine& m, int disk, int partition, const Logger* log);

// Whether a file or folder carries the Windows system attribute: from the
// NTFS attribute extended attributes; a file system without them has none.
base::Result<bool> HasSystemAttribute(const std::filesystem::path& p);

namespace detail {
// The two walks of clear over root (root itself kept).
base::Status ClearNonSystemFiles(const std::filesystem::path& root,
                                 const std::function<base::Result<bool>(const std::filesystem::path&)>& is_system);
void RemoveDirsLongestPathFirst(const std::filesystem::path& root);
// Copies the tree at src into dst (symbolic links are not followed or copied).
base::Status CopyTree(const std::filesystem::path& src, const std::filesystem::path& dst);
}  // namespace detail

}  // namespace brindell::aicache
