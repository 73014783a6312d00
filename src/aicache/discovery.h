// Discovery of the Phison viZARIZO+ "AI Cache": which SSD carries it, which
// GPT partition it is and what state it is in. The diagnosis, the environment
// repair, the SSD-offload chat runtime and the aicache command read it; the
// partition operations (operations.h) act on what it finds. Every call
// discovers afresh.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "base/text/json.h"
#include "platform/hardware/partitions.h"
#include "utils/aicache_status.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::aicache {

inline constexpr std::uint64_t kOneGiB = 1073741824ull;
// The text of the error by which the PowerShell road reports that it found nothing.
inline constexpr std::string_view kNotFoundSentinelText = "aicache not found by powershell script logic";
// The volume label that hide, show and initialise give the partition.
inline constexpr std::string_view kVolumeLabel = "AI cache";

// A GUID in the Windows layout.
struct GPTGUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  bool operator==(const GPTGUID&) const = default;
  // Lower-case 8-4-4-4-12 hexadecimal.
  std::string String() const;
  static GPTGUID FromDisk(const platform::disk::Guid& g);
};

inline constexpr GPTGUID kBasicDataGUID{0xebd0a0a2, 0xb9e5, 0x4433, {0x87, 0xc0, 0x68, 0xb6, 0xb7, 0x26, 0x99, 0xc7}};
inline constexpr GPTGUID kRecoveryGUID{0xde94bba4, 0x06d1, 0x4d40, {0xa1, 0x6b, 0xbf, 0xd5, 0x01, 0x79, 0xd6, 0xac}};
inline constexpr GPTGUID kEFISystemGUID{0xc12a7328, 0xf81f, 0x11d2, {0xba, 0x4b, 0x00, 0xa0, 0xc9, 0x3e, 0xc9, 0x3b}};
inline constexpr GPTGUID kMSReservedGUID{0xe3c9e316, 0x0b5c, 0x4db8, {0x81, 0x7d, 0xf9, 0x2d, 0xf0, 0x02, 0x15, 0xae}};

// One partition as discovery sees it.
struct NativePart {
  int DiskNumber = 0;
  int PartitionNumber = 0;
  GPTGUID TypeGUID;
  std::string Type;  // the Storage module's type name (PowerShell road); empty on the native road
  std::uint64_t Length = 0;
  bool IsBoot = false;
  bool IsSystem = false;
  bool IsHidden = false;
  std::string DriveLetter;
  bool IsService = false;
  // Not of the Windows record: the volume label (or, when none is known, the
  // partition name) and where the partition is mounted now.
  std::string Label;
  std::vector<std::string> MountPoints;
};

// One physical disk as discovery sees it.
struct NativeDisk {
  int DiskNumber = 0;
  std::string Firmware;       // the revision the firmware rule is applied to
  std::string FirmwareIOCTL;  // the device's own product revision (native road)
  std::string FriendlyName;
  std::string VendorProduct;
  std::uint64_t Size = 0;  // 0 when unknown
  std::vector<NativePart> Partitions;
  bool SeekPenaltyKnown = false;
  bool IncursSeekPenalty = false;
};

struct NativeAICache {
  NativeDisk Disk;
  NativePart Partition;
};

// One row of the SSD query, keyed by disk number in SSDTable.
struct PhysicalDiskPSSupplement {
  std::string FirmwareVersion;
  std::string FriendlyName;
  std::uint64_t Size = 0;
};
using SSDTable = std::map<int, PhysicalDiskPSSupplement>;

// One row of the partition query.
struct PhysicalPartitionPSSupplement {
  int PartitionNumber = 0;
  std::string Type;
  std::uint64_t Size = 0;
  bool IsBoot = false;
  bool IsSystem = false;
  bool IsHidden = false;
  std::string DriveLetter;
  std::string Label;  // "FileSystemLabel" when a row carries it
};

// The located partition.
struct AICacheInfo {
  int DiskNumber = 0;
  int PartitionNumber = 0;
  std::string ModelName;
  std::string FirmwareVersion;
  std::string DriveLetter;  // one upper-case letter or empty
  bool Hidden = false;
};

// The quick status is the record of the hardware layer's SSD-cache probe.
using QuickStatus = utils::AICacheInfo;

// The AI-cache status of the environment diagnosis and repairs.
struct EnvironmentStatus {
  bool Present = false;
  bool PartitionFound = false;
  int DiskNumber = -1;
  int PartitionNumber = -1;
  std::string ModelName;
  std::string FirmwareVersion;
  std::string DriveLetter;
  std::string Path;
  bool Hidden = false;
  bool Accessible = false;
  std::string Error;
};

// Keys in field order; empty texts left out.
base::OrderedJson ToJSON(const EnvironmentStatus& s);

// What discovery reads from the machine. The Linux host answers from
// /sys/block and the disks' GPT and has no PowerShell; tests hand in fakes.
class DiscoveryHost {
 public:
  virtual ~DiscoveryHost() = default;
  // Standard output of "powershell -NoProfile -ExecutionPolicy Bypass -Command <script>";
  // an error when it cannot run or fails.
  virtual base::Result<std::string> PowerShell(const base::Context& ctx, const std::string& script) = 0;
  // Physical drive n with what the device itself reports (FirmwareIOCTL,
  // VendorProduct, Size, seek penalty, GPT partitions); Firmware and
  // FriendlyName are filled by the caller. An error only when it cannot be opened.
  virtual base::Result<NativeDisk> OpenPhysicalDisk(const base::Context& ctx, int n) = 0;
  // The drive letter of a partition without one in its record; empty when none.
  virtual base::Result<std::string> DriveLetterForPartition(int disk_number, int partition_number) = 0;
};

// The host for this machine: the sysfs inventory, no PowerShell, no drive letters.
std::shared_ptr<DiscoveryHost> NewLinuxDiscoveryHost(platform::disk::SysfsPaths paths = {});

// The NT path "\\?\HardDisk<d>Partition<p>".
std::string NTPartitionPath(int disk_number, int partition_number);

// ---- rules and picks ----

// The firmware rule: trimmed, begins with "EIFZ", "ELFI0Z" or "EVFZ" (case-sensitive).
bool PhisonAICacheFirmwareMatch(std::string_view firmware);
bool IsAICachePhysicalCandidatePart(const NativePart& p);
bool IsAICacheCandidatePart(const NativePart& p);
bool IsBasicPart(const NativePart& p);
bool IsRecoveryPart(const NativePart& p);
// The AI cache's own mark beyond its type: the label "AI cache" (ignoring
// case). Partition changes require it.
bool IsLabelledAICachePart(const NativePart& p);
const NativePart* PickUnambiguousPhysicalCandidate(const std::vector<NativePart>& parts);
const NativePart* PickPartitionGeneral(const std::vector<NativePart>& parts);
const NativePart* PickPartitionForHide(const std::vector<NativePart>& parts);
const NativePart* PickPartitionForShow(const std::vector<NativePart>& parts);
// Orders disks by Size, ascending, 0 counting as the largest.
void SortBySizeZeroLast(std::vector<NativeDisk>& disks);

// ---- PowerShell road parsers ----

// The disk id of a row as text: numbers as decimal integers, strings trimmed.
std::string PSDeviceIDString(const base::Json& v);
// Parses the SSD query's output (array or one object) into the table.
base::Result<SSDTable> ParseSSDTable(std::string_view output);
// Parses the partition query's output; empty output gives no rows.
base::Result<std::vector<PhysicalPartitionPSSupplement>> ParsePartitionRows(std::string_view output);
std::vector<NativePart> PartsFromPowerShellRows(int disk_number, const std::vector<PhysicalPartitionPSSupplement>& rows);
std::string SSDQueryScript();
std::string PartitionQueryScript(int disk_number);

// ---- discovery ----

base::Result<SSDTable> LoadSSDPhysicalDiskSupplement(const base::Context& ctx, DiscoveryHost& host);
// Physical drive n with Firmware and FriendlyName taken from the table when it has a row.
base::Result<NativeDisk> ReadPhysicalDisk(const base::Context& ctx, DiscoveryHost& host, int n, const SSDTable* table);
base::Result<NativeAICache> NativeEnumerateAICacheFromPowerShell(const base::Context& ctx, DiscoveryHost& host);
base::Result<NativeAICache> NativeEnumerateAICacheNative(const base::Context& ctx, DiscoveryHost& host);
// The PowerShell road, then (unless it found nothing) the native road.
base::Result<NativeAICache> NativeEnumerateAICache(const base::Context& ctx, DiscoveryHost& host);
base::Result<NativeAICache> NativeFindForHide(const base::Context& ctx, DiscoveryHost& host);
base::Result<NativeAICache> NativeFindForShow(const base::Context& ctx, DiscoveryHost& host);
// The smallest SSD with the cache firmware, whether or not it holds partitions
// (the target of the disk initialisation); error "no Phison AICache SSD found".
base::Result<NativeDisk> FindAICacheDisk(const base::Context& ctx, DiscoveryHost& host);
AICacheInfo NativeToAICacheInfo(DiscoveryHost& host, const NativeAICache& found);
// The located partition; the error "[aiCacheExist]False" when discovery fails.
base::Result<AICacheInfo> CheckAICache(const base::Context& ctx, DiscoveryHost& host);
base::Result<std::string> GetAICachePath(const base::Context& ctx, DiscoveryHost& host);

// True iff err comes from the PowerShell road having found nothing.
bool IsNotFoundSentinel(const base::Error& err);

}  // namespace brindell::aicache
