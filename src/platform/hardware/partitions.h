// Disks and partitions as the AI-cache code needs them: what the volume
// manager, diskpart and the Storage module give a Windows program. Reading is
// plain files here (/sys/block, the disks' GPT, /proc/self/mountinfo); changes
// go through an Operator whose Linux form runs sgdisk by absolute path and
// only on a disk that its owner accepted.
#pragma once

#include "base/error/error.h"
#include "base/sync/context.h"
#include "platform/process/process.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindell::platform::disk {

namespace fs = std::filesystem;

// A GUID as stored on disk (GPT, Windows layout: the first three fields little-endian).
using Guid = std::array<std::uint8_t, 16>;

// Lower-case 8-4-4-4-12 text of g, fields read in the Windows layout.
std::string GuidString(const Guid& g);
// The GUID of an 8-4-4-4-12 text (either case, optional braces); nullopt when malformed.
std::optional<Guid> ParseGuid(std::string_view text);

// One used entry of a GPT partition array.
struct GptEntry {
  int number = 0;  // the entry's index + 1, as the kernel and sgdisk number partitions
  Guid type{};
  Guid unique{};
  std::uint64_t first_lba = 0;
  std::uint64_t last_lba = 0;
  std::uint64_t attributes = 0;
  std::string name;          // the partition name, UTF-8
  std::uint64_t offset = 0;  // bytes from the start of the disk
  std::uint64_t length = 0;  // bytes
};

struct GptTable {
  Guid disk_guid{};
  std::uint32_t sector_size = 512;
  std::vector<GptEntry> entries;  // in entry order
};

// Reads the primary GPT of a device or image file, read-only. nullopt when the
// disk has no GPT (MBR or blank); an error when it cannot be read or the
// header or entry array fails its checks (signature, size, CRC32).
base::Result<std::optional<GptTable>> ReadGPT(const fs::path& device, std::uint32_t sector_size = 512);

// True iff the first sector carries the 0x55AA boot signature (an MBR or a protective MBR).
base::Result<bool> HasBootSignature(const fs::path& device);

// One line of /proc/self/mountinfo.
struct Mount {
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;
  fs::path mount_point;  // octal escapes decoded
  std::string fs_type;
  std::string source;
};

// Parses mountinfo text; malformed lines are skipped.
std::vector<Mount> ParseMountInfo(std::string_view text);

// One whole disk of /sys/block (loop, RAM, device-mapper and optical devices left out).
struct DiskInfo {
  int number = 0;          // position in name order: the "physical drive" number
  std::string name;        // "sda", "nvme0n1"
  fs::path device;         // "/dev/sda"
  std::string vendor;      // trimmed; may be empty
  std::string model;       // trimmed; may be empty
  std::string firmware;    // firmware revision, trimmed; may be empty
  std::uint64_t size = 0;  // bytes; 0 when unknown
  bool rotational_known = false;
  bool rotational = false;
  std::uint32_t sector_size = 512;  // logical block size
};

// A partition as the kernel sees it.
struct PartitionInfo {
  int number = 0;
  fs::path device;                     // "/dev/sda3"
  std::string label;                   // file-system label; empty when unknown
  std::vector<fs::path> mount_points;  // where it is mounted now
};

// Reads the machine's disks. Implementations are safe to call from any thread.
class Inventory {
 public:
  virtual ~Inventory() = default;
  virtual base::Result<std::vector<DiskInfo>> ListDisks() = 0;
  // The disk's GPT (nullopt: none).
  virtual base::Result<std::optional<GptTable>> ReadPartitionTable(const DiskInfo& disk) = 0;
  // The kernel's partitions of the disk with labels and mount points.
  virtual base::Result<std::vector<PartitionInfo>> Partitions(const DiskInfo& disk) = 0;
};

// Where the Linux inventory reads; tests point these at a fake tree.
struct SysfsPaths {
  fs::path sys = "/sys";
  fs::path dev = "/dev";
  fs::path mountinfo = "/proc/self/mountinfo";
};

std::unique_ptr<Inventory> NewSysfsInventory(SysfsPaths paths = {});

// ---- changes ----

// The changes the AI-cache operations make, one kind per step they take.
enum class ChangeKind {
  kHideVolume,          // label, no drive letter, hidden attribute
  kSetRecoveryIdAttrs,  // type Microsoft Recovery, attributes no-drive-letter + platform-required
  kSetRecoveryType,     // type Microsoft Recovery
  kSetBasicIdAttrs,     // type Basic data, attributes cleared
  kSetBasicType,        // type Basic data
  kShowVolume,          // hidden attribute cleared, label, drive letter
  kInitializeDisk,      // GPT on a blank disk, one partition over the free space, NTFS "AI cache"
};

// "hide-volume", "set-recovery-id-attributes", ...
std::string_view ChangeKindName(ChangeKind kind);

// One change, as the caller decided it.
struct Change {
  ChangeKind kind = ChangeKind::kHideVolume;
  int disk_number = -1;
  int partition_number = 0;  // 0 for kInitializeDisk
  std::string drive_letter;  // kShowVolume
  std::string script;        // the Windows script that makes this change (PowerShell or diskpart)
};

// A partition's files reached through a private mount; unmounted on destruction.
class MountedRoot {
 public:
  virtual ~MountedRoot() = default;
  virtual const fs::path& path() const = 0;
};

// Makes changes to disks. Every change names its disk by number; the
// implementation finds it again and refuses it unless its owner's test accepts it.
class Operator {
 public:
  virtual ~Operator() = default;
  // Applies one change; the combined output of the tools on success.
  virtual base::Result<std::string> Apply(const base::Context& ctx, const Change& change) = 0;
  // Mounts the partition privately (refused while it is mounted anywhere).
  virtual base::Result<std::unique_ptr<MountedRoot>> MountPrivate(const base::Context& ctx, int disk_number,
                                                                  int partition_number, bool read_only) = 0;
};

// Runs one outside program to its end (platform::RunCommand in production).
using CommandRunner = std::function<base::Result<CommandResult>(const base::Context&, const fs::path&,
                                                                const std::vector<std::string>&)>;

struct LinuxOperatorOptions {
  SysfsPaths paths;
  // Only disks for which this returns true are changed (it sees the disk's firmware revision).
  std::function<bool(const DiskInfo&)> accept_disk;
  CommandRunner run;  // empty: platform::RunCommand with combined output and a 120 s time-out
  fs::path sgdisk = "/usr/sbin/sgdisk";
  fs::path wipefs = "/usr/sbin/wipefs";
  fs::path mkntfs = "/usr/sbin/mkfs.ntfs";
  fs::path mount = "/usr/bin/mount";
  fs::path umount = "/usr/bin/umount";
  fs::path mount_parent;  // where private mounts are made; empty: the system temporary folder
};

std::unique_ptr<Operator> NewLinuxOperator(LinuxOperatorOptions options);

namespace detail {
// CRC-32 (IEEE, as GPT uses it).
std::uint32_t Crc32(std::string_view data);
}  // namespace detail

}  // namespace brindell::platform::disk
