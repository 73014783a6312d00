// The quick status of the storage vendor's SSD AI cache (Phison viZARIZO+):
// which SSD carries the cache firmware and which of its partitions is the
// cache. The AI-cache discovery falls back on it when its own discovery does
// not answer in time. The disk facts come from PowerShell storage cmdlets,
// which exist only on Windows; elsewhere the probe reports no cache.
#pragma once

#include "base/error/error.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::utils {

struct AICacheInfo {
  bool Exists = false;   // a usable AI-cache partition was found
  int DiskID = -1;       // disk number of the chosen SSD; -1 when none
  int PartitionID = -1;  // partition number on that disk; -1 when none
  std::string ModelName;
  std::string FWVersion;
  std::string Path;  // "\\?\HardDisk<disk>Partition<partition>"
  std::string DriveLetter;
  bool Hidden = false;      // no drive letter and marked hidden
  bool Accessible = false;  // true whenever a partition was found
};

struct aicacheDiskRow {
  int DeviceID = 0;  // JSON key "DeviceId"
  std::string FriendlyName;
  std::string FirmwareVersion;
  std::uint64_t Size = 0;
};

struct aicachePartitionRow {
  int PartitionNumber = 0;
  std::string Type;
  std::uint64_t Size = 0;
  bool IsBoot = false;
  bool IsSystem = false;
  bool IsHidden = false;
  std::string DriveLetter;
};

// True iff the trimmed firmware version starts with "EIFZ", "ELFI0Z" or "EVFZ" (case-sensitive).
bool PhisonAICacheFirmwareMatch(std::string_view firmware);

// PowerShell output as rows: a leading BOM dropped, trimmed; empty text or
// "null" gives no rows; anything but a JSON array of rows is an error.
base::Status decodePowerShellArray(std::string_view output, std::vector<aicacheDiskRow>* rows);
base::Status decodePowerShellArray(std::string_view output, std::vector<aicachePartitionRow>* rows);

// Runs one PowerShell command text (5 s limit) and returns its standard output.
using PowerShellRunner = std::function<base::Result<std::string>(const std::string& command)>;

// The runner of this system: PowerShell's storage cmdlets do not exist here,
// so it fails at once without starting anything.
base::Result<std::string> runPowerShell(const std::string& command);

// The status from the disk and partition scripts run through run; never fails.
AICacheInfo GetAICacheStatusWith(const PowerShellRunner& run);
// GetAICacheStatusWith(runPowerShell): on Linux always "no AI cache".
AICacheInfo GetAICacheStatus();

// The two scripts, the partition one for the given disk number.
std::string AICacheDiskScript();
std::string AICachePartitionScript(int disk);

}  // namespace brindell::utils
