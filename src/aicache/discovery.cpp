/*
 * Finds one partition on one SSD in two ways: from PowerShell's tables, or by opening drives 0 to
 * 63 through the DiscoveryHost. Both keep disks whose firmware passes the prefix rule, sort them
 * by size, take the first and let PickPartitionGeneral choose on that disk alone.
 * NativeEnumerateAICache tries PowerShell first and turns to the drives only when that fails for a
 * reason other than having found nothing, which the sentinel error marks. The hide and show
 * lookups start from the same result and then insist on the volume label. The Linux host at the
 * end always refuses PowerShell, so there the drives decide.
 */
#include "aicache/discovery.h"

#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brindell::aicache {

namespace {

// One shared error, built on first use. The PowerShell road places it beneath its "found nothing"
// errors, and IsNotFoundSentinel looks for it there.
const base::Error& NotFoundSentinel() {
  static const base::Error sentinel{std::string(kNotFoundSentinelText)};
  return sentinel;
}

// NUL, blank, tab, CR and LF off both ends: how drive letters arrive.
std::string TrimLetter(std::string_view s) {
  // The length 5 is needed because the set begins with NUL: built from the bare literal, the view
  // would stop there, be empty and trim nothing.
  constexpr std::string_view kCut("\0 \t\r\n", 5);
  auto b = s.find_first_not_of(kCut);
  // A text made only of cut characters, such as a lone NUL, counts as no letter.
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kCut);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string GPTGUID::String() const {
  // Widths are fixed and zero-padded, and the first two bytes of Data4 form the fourth group:
  // kBasicDataGUID prints as ebd0a0a2-b9e5-4433-87c0-68b6b72699c7.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", Data1, Data2, Data3,
                     Data4[0], Data4[1], Data4[2], Data4[3], Data4[4], Data4[5], Data4[6], Data4[7]);
}

GPTGUID GPTGUID::FromDisk(const platform::disk::Guid& g) {
  GPTGUID out;
  // The first three fields lie little-endian on disk, so bytes a2 a0 d0 eb become 0xebd0a0a2. Each
  // byte is made unsigned 32-bit before its shift, which keeps a top byte of 0x80 or more out of
  // signed arithmetic.
  out.Data1 = std::uint32_t(g[0]) | std::uint32_t(g[1]) << 8 | std::uint32_t(g[2]) << 16 | std::uint32_t(g[3]) << 24;
  out.Data2 = static_cast<std::uint16_t>(g[4] | g[5] << 8);
  out.Data3 = static_cast<std::uint16_t>(g[6] | g[7] << 8);
  // The last eight bytes are stored in reading order and must not be swapped.
  std::copy(g.begin() + 8, g.end(), out.Data4.begin());
  return out;
}

base::OrderedJson ToJSON(const EnvironmentStatus& s) {
  base::OrderedJson j = base::OrderedJson::object();
  // Flags and numbers are written even when nothing was found, so a reader then meets disk_number
  // -1 rather than a missing key.
  j["present"] = s.Present;
  j["partition_found"] = s.PartitionFound;
  j["disk_number"] = s.DiskNumber;
  j["partition_number"] = s.PartitionNumber;
  if (!s.ModelName.empty()) j["model_name"] = s.ModelName;
  if (!s.FirmwareVersion.empty()) j["firmware_version"] = s.FirmwareVersion;
  if (!s.DriveLetter.empty()) j["drive_letter"] = s.DriveLetter;
  if (!s.Path.empty()) j["path"] = s.Path;
  j["hidden"] = s.Hidden;
  j["accessible"] = s.Accessible;
  if (!s.Error.empty()) j["error"] = s.Error;
  return j;
}

std::string NTPartitionPath(int disk_number, int partition_number) {
  return fmt::format("\\\\?\\HardDisk{}Partition{}", disk_number, partition_number);
}

bool IsNotFoundSentinel(const base::Error& err) { return base::Is(err, NotFoundSentinel()); }

// ---- rules and picks ----

bool PhisonAICacheFirmwareMatch(std::string_view firmware) { return utils::PhisonAICacheFirmwareMatch(firmware); }

bool IsAICachePhysicalCandidatePart(const NativePart& p) {
  // The type is only used to exclude here, so a partition of an unknown type passes if it is large
  // enough. The bound is inclusive: 1073741824 bytes pass, one byte less does not.
  return !p.IsBoot && !p.IsSystem && p.Length >= kOneGiB && p.TypeGUID != kEFISystemGUID &&
         p.TypeGUID != kMSReservedGUID;
}

bool IsBasicPart(const NativePart& p) {
  // A type name, when present, settles the matter and the GUID is not consulted. Case is ignored
  // but blanks are not, so names must arrive trimmed.
  if (!p.Type.empty()) return base::EqualFoldASCII(p.Type, "basic");
  return p.TypeGUID == kBasicDataGUID;
}

bool IsRecoveryPart(const NativePart& p) {
  if (!p.Type.empty()) return base::EqualFoldASCII(p.Type, "recovery");
  return p.TypeGUID == kRecoveryGUID;
}

bool IsAICacheCandidatePart(const NativePart& p) {
  return IsAICachePhysicalCandidatePart(p) && (IsBasicPart(p) || IsRecoveryPart(p));
}

bool IsLabelledAICachePart(const NativePart& p) {
  // Blanks around the label and ASCII case do not matter: " ai CACHE " matches.
  return base::EqualFoldASCII(base::TrimSpace(p.Label), kVolumeLabel);
}

const NativePart* PickUnambiguousPhysicalCandidate(const std::vector<NativePart>& parts) {
  const NativePart* found = nullptr;
  for (const auto& p : parts) {
    if (!IsAICachePhysicalCandidatePart(p)) continue;
    // A second match makes the choice ambiguous, and the answer is then the same null as for no
    // match at all.
    if (found != nullptr) return nullptr;
    found = &p;
  }
  return found;
}

// Takes the first Basic or Recovery candidate in list order, even if more follow. Only when there
// is none may a lone partition of another type stand in. The result points into parts, so it lasts
// only as long as that vector is left unchanged.
const NativePart* PickPartitionGeneral(const std::vector<NativePart>& parts) {
  for (const auto& p : parts) {
    if (IsAICacheCandidatePart(p)) return &p;
  }
  return PickUnambiguousPhysicalCandidate(parts);
}

const NativePart* PickPartitionForHide(const std::vector<NativePart>& parts) {
  for (const auto& p : parts) {
    if (IsAICacheCandidatePart(p) && IsBasicPart(p)) return &p;
  }
  // This fallback ignores the type, so a lone Recovery partition is returned here too.
  return PickUnambiguousPhysicalCandidate(parts);
}

const NativePart* PickPartitionForShow(const std::vector<NativePart>& parts) {
  for (const auto& p : parts) {
    if (IsAICacheCandidatePart(p) && IsRecoveryPart(p)) return &p;
  }
  // There is no fallback: a partition that is not Recovery-type has nothing to be shown from.
  return nullptr;
}

void SortBySizeZeroLast(std::vector<NativeDisk>& disks) {
  // An unknown size becomes the largest key, so sizes 0, 2000, 512 sort as 512, 2000, 0. The sort
  // is stable, and both roads collect disks by rising number, so equal sizes leave the lowest
  // number in front.
  auto key = [](const NativeDisk& d) { return d.Size == 0 ? UINT64_MAX : d.Size; };
  std::stable_sort(disks.begin(), disks.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

// ---- discovery ----

base::Result<NativeDisk> ReadPhysicalDisk(const base::Context& ctx, DiscoveryHost& host, int n, const SSDTable* table) {
  auto disk = host.OpenPhysicalDisk(ctx, n);
  if (!disk) return disk;
  // The device's own revision is the starting value and any name from the host is dropped; a table
  // row may then override both.
  disk->Firmware = disk->FirmwareIOCTL;
  disk->FriendlyName.clear();
  if (table != nullptr) {
    if (auto row = table->find(n); row != table->end()) {
      disk->FriendlyName = row->second.FriendlyName;
      // An empty revision in the row leaves the device's value standing, whereas the name is taken
      // over even when empty.
      if (!row->second.FirmwareVersion.empty()) disk->Firmware = row->second.FirmwareVersion;
    }
  }
  return disk;
}

base::Result<NativeAICache> NativeEnumerateAICacheFromPowerShell(const base::Context& ctx, DiscoveryHost& host) {
  auto table = LoadSSDPhysicalDiskSupplement(ctx, host);
  // Passed on without the sentinel being added, so a failed query lets the caller go on to the
  // native road.
  if (!table) return tl::unexpected(table.error());
  std::vector<NativeDisk> candidates;
  for (const auto& [number, row] : *table) {
    if (!PhisonAICacheFirmwareMatch(row.FirmwareVersion)) continue;
    NativeDisk d;
    d.DiskNumber = number;
    d.Firmware = row.FirmwareVersion;
    d.FriendlyName = row.FriendlyName;
    d.Size = row.Size;
    candidates.push_back(std::move(d));
  }
  if (candidates.empty()) {
    // The placeholder receives the sentinel's text, and wrapping keeps the sentinel findable,
    // which ends discovery.
    return base::WrapErr(NotFoundSentinel(),
                         "{}: no AI Cache disk (Get-PhysicalDisk MediaType=SSD and firmware EIFZ*/ELFI0Z*/EVFZ* prefix)");
  }
  SortBySizeZeroLast(candidates);
  NativeDisk disk = candidates.front();
  auto out = host.PowerShell(ctx, PartitionQueryScript(disk.DiskNumber));
  if (!out) return base::WrapErr(out.error(), "Get-Partition query: {}");
  auto rows = ParsePartitionRows(*out);
  if (!rows) return tl::unexpected(rows.error());
  // The partitions are queried for the chosen disk only; if none fits, the next larger disk is not
  // tried.
  disk.Partitions = PartsFromPowerShellRows(disk.DiskNumber, *rows);
  const NativePart* pick = PickPartitionGeneral(disk.Partitions);
  if (pick == nullptr) {
    // This text needs the disk number, so it is formatted first and the sentinel is attached as
    // its cause. IsNotFoundSentinel relies on that cause, not on the wording.
    return tl::unexpected(
        base::Error(fmt::format("{}: no Basic/Recovery AI Cache partition on disk {}", kNotFoundSentinelText,
                                disk.DiskNumber))
            .WithCause(NotFoundSentinel()));
  }
  // Copied before disk is moved from, because pick points into disk.Partitions.
  NativePart part = *pick;
  return NativeAICache{std::move(disk), std::move(part)};
}

base::Result<NativeAICache> NativeEnumerateAICacheNative(const base::Context& ctx, DiscoveryHost& host) {
  auto table = LoadSSDPhysicalDiskSupplement(ctx, host);
  // The table is optional on this road: without it, each drive is judged by the revision it
  // reports itself.
  const SSDTable* t = table ? &*table : nullptr;
  std::vector<NativeDisk> candidates;
  for (int n = 0; n < 64; ++n) {
    // Checked before each drive, so a cancelled caller waits for at most the open in progress.
    if (ctx.Done()) return tl::unexpected(ctx.Err().error());
    auto disk = ReadPhysicalDisk(ctx, host, n, t);
    // Drive numbers may have gaps, so a drive that cannot be opened is passed over rather than
    // ending the scan.
    if (!disk || disk->Partitions.empty() || !PhisonAICacheFirmwareMatch(disk->Firmware)) continue;
    // Only a drive known to be rotating is dropped; one that does not report a seek penalty stays
    // in.
    if (disk->SeekPenaltyKnown && disk->IncursSeekPenalty) continue;
    candidates.push_back(std::move(*disk));
  }
  // A plain error without the sentinel: IsNotFoundSentinel is meant for the PowerShell road alone.
  if (candidates.empty()) return base::Err("no AI Cache disk (firmware EIFZ*/ELFI0Z*/EVFZ* prefix, SSD-like seek penalty)");
  SortBySizeZeroLast(candidates);
  NativeDisk disk = candidates.front();
  const NativePart* pick = PickPartitionGeneral(disk.Partitions);
  if (pick == nullptr) return base::Err("no AI Cache partition on disk {}", disk.DiskNumber);
  NativePart part = *pick;
  return NativeAICache{std::move(disk), std::move(part)};
}

base::Result<NativeAICache> NativeEnumerateAICache(const base::Context& ctx, DiscoveryHost& host) {
  auto ps = NativeEnumerateAICacheFromPowerShell(ctx, host);
  // "Found nothing" is as final as a hit. Any other error, such as PowerShell not being available,
  // leads to the native road.
  if (ps || IsNotFoundSentinel(ps.error())) return ps;
  return NativeEnumerateAICacheNative(ctx, host);
}

namespace {

// The Part's pick restricted to partitions that carry the AI cache's label:
// changes never land on a data partition that merely looks right.
base::Result<NativeAICache> FindLabelled(const base::Context& ctx, DiscoveryHost& host, bool for_show) {
  // Only the disk that general discovery settles on is searched, and its partition pick is
  // replaced below.
  auto found = NativeEnumerateAICache(ctx, host);
  if (!found) return found;
  const auto& parts = found->Disk.Partitions;
  std::vector<NativePart> labelled;
  for (const auto& p : parts) {
    if (IsLabelledAICachePart(p)) labelled.push_back(p);
  }
  const NativePart* pick = for_show ? PickPartitionForShow(labelled) : PickPartitionForHide(labelled);
  // The hide pick can fall back to a lone partition of any type, so the type is tested again: a
  // label alone does not qualify a partition for change.
  if (pick != nullptr && IsAICacheCandidatePart(*pick)) {
    found->Partition = *pick;
    return found;
  }
  // This second pick, over all partitions, only chooses the error text. It tells a partition that
  // would fit but lacks the label from having none that fits.
  const NativePart* unlabelled = for_show ? PickPartitionForShow(parts) : PickPartitionForHide(parts);
  if (unlabelled != nullptr && !IsLabelledAICachePart(*unlabelled)) {
    return base::Err("partition {} on disk {} is not labelled {}; refusing to change it", unlabelled->PartitionNumber,
                     found->Disk.DiskNumber, base::Quote(kVolumeLabel));
  }
  if (for_show) return base::Err("no hidden (Recovery-type) AI Cache partition on disk {}", found->Disk.DiskNumber);
  return base::Err("no unambiguous AI Cache partition to hide on disk {}", found->Disk.DiskNumber);
}

}  // namespace

base::Result<NativeAICache> NativeFindForHide(const base::Context& ctx, DiscoveryHost& host) {
  return FindLabelled(ctx, host, false);
}

base::Result<NativeAICache> NativeFindForShow(const base::Context& ctx, DiscoveryHost& host) {
  return FindLabelled(ctx, host, true);
}

base::Result<NativeDisk> FindAICacheDisk(const base::Context& ctx, DiscoveryHost& host) {
  auto table = LoadSSDPhysicalDiskSupplement(ctx, host);
  std::vector<NativeDisk> candidates;
  for (int n = 0; n < 64; ++n) {
    auto d = ReadPhysicalDisk(ctx, host, n, table ? &*table : nullptr);
    // Unlike the native enumeration, a disk without partitions is kept, since a blank disk is a
    // valid target for initialisation.
    if (!d || !PhisonAICacheFirmwareMatch(d->Firmware)) continue;
    if (d->SeekPenaltyKnown && d->IncursSeekPenalty) continue;
    candidates.push_back(std::move(*d));
  }
  if (candidates.empty()) return base::Err("no Phison AICache SSD found");
  SortBySizeZeroLast(candidates);
  return candidates.front();
}

AICacheInfo NativeToAICacheInfo(DiscoveryHost& host, const NativeAICache& found) {
  const NativeDisk& d = found.Disk;
  const NativePart& p = found.Partition;
  AICacheInfo info;
  // The name falls back from the table's friendly name to the device's own text and then to the
  // drive number, so it is never empty.
  info.ModelName = d.FriendlyName;
  if (info.ModelName.empty()) info.ModelName = d.VendorProduct;
  if (info.ModelName.empty()) info.ModelName = fmt::format("PhysicalDrive{}", d.DiskNumber);
  info.DriveLetter = TrimLetter(p.DriveLetter);
  if (info.DriveLetter.empty()) {
    // The host is asked only when the record holds no letter; if the lookup fails, the letter
    // stays empty.
    if (auto letter = host.DriveLetterForPartition(p.DiskNumber, p.PartitionNumber)) info.DriveLetter = *letter;
  }
  // Recovery type and no letter are both required. A record with a type name must also carry the
  // hidden flag; the native road leaves Type empty, and there the first two conditions suffice.
  info.Hidden = IsRecoveryPart(p) && info.DriveLetter.empty() && (p.Type.empty() || p.IsHidden);
  info.DiskNumber = p.DiskNumber;
  info.PartitionNumber = p.PartitionNumber;
  info.FirmwareVersion = d.Firmware;
  return info;
}

base::Result<AICacheInfo> CheckAICache(const base::Context& ctx, DiscoveryHost& host) {
  auto found = NativeEnumerateAICache(ctx, host);
  // Whatever the cause, callers get this one fixed text; GetAICachePath passes the original error
  // on instead.
  if (!found) return base::Err("[aiCacheExist]False");
  return NativeToAICacheInfo(host, *found);
}

base::Result<std::string> GetAICachePath(const base::Context& ctx, DiscoveryHost& host) {
  auto found = NativeEnumerateAICache(ctx, host);
  if (!found) return tl::unexpected(found.error());
  return NTPartitionPath(found->Partition.DiskNumber, found->Partition.PartitionNumber);
}

// ---- the Linux host ----

namespace {

// The slash in the prefix matters: "/boot/efi" counts, "/bootstrap" does not.
bool IsBootMount(const std::string& m) { return m == "/boot" || base::HasPrefix(m, "/boot/"); }

bool IsSystemMount(const std::string& m) {
  for (std::string_view s : {"/", "/usr", "/var", "/home", "/opt", "/srv", "/etc", "/root", "/tmp"}) {
    // Whole paths are compared, so "/home" counts and "/home/data" does not.
    if (m == s) return true;
  }
  return false;
}

// Answers from sysfs and the partition tables. It leaves Type empty and IsHidden false, so the
// type GUID decides what a partition is and whether it counts as hidden.
class LinuxDiscoveryHost : public DiscoveryHost {
 public:
  explicit LinuxDiscoveryHost(platform::disk::SysfsPaths paths) : inventory_(platform::disk::NewSysfsInventory(paths)) {}

  base::Result<std::string> PowerShell(const base::Context&, const std::string&) override {
    // Without the sentinel, this error sends NativeEnumerateAICache on to the native road.
    return base::Err("powershell is not available on this system");
  }

  base::Result<NativeDisk> OpenPhysicalDisk(const base::Context&, int n) override {
    // The disks are listed anew on each call and matched by their number field, not by their
    // position in the list.
    auto disks = inventory_->ListDisks();
    if (!disks) return tl::unexpected(disks.error());
    for (const auto& d : *disks) {
      if (d.number == n) return Convert(d);
    }
    return base::Err("open PhysicalDrive{}: no such disk", n);
  }

  base::Result<std::string> DriveLetterForPartition(int, int) override { return std::string(); }

 private:
  NativeDisk Convert(const platform::disk::DiskInfo& d) {
    NativeDisk out;
    out.DiskNumber = d.number;
    out.FirmwareIOCTL = d.firmware;
    std::string vp = d.vendor;
    // The blank goes in only between two non-empty parts, so a disk with just a model gets no
    // leading space.
    if (!vp.empty() && !d.model.empty()) vp += " ";
    vp += d.model;
    out.VendorProduct = std::string(base::TrimSpace(vp));
    out.Size = d.size;
    out.SeekPenaltyKnown = d.rotational_known;
    out.IncursSeekPenalty = d.rotational;
    auto table = inventory_->ReadPartitionTable(d);
    if (!table || !*table) return out;  // unreadable, MBR or blank: no partitions
    std::vector<platform::disk::PartitionInfo> kernel;
    if (auto parts = inventory_->Partitions(d)) kernel = std::move(*parts);
    // The partition table decides which partitions exist; the kernel's view only adds labels and
    // mounts to entries of the same number.
    for (const auto& e : (*table)->entries) {
      NativePart p;
      p.DiskNumber = d.number;
      p.PartitionNumber = e.number;
      p.TypeGUID = GPTGUID::FromDisk(e.type);
      p.Length = e.length;
      p.IsService = (e.attributes & 1) != 0;
      p.Label = e.name;
      for (const auto& k : kernel) {
        if (k.number != e.number) continue;
        // The volume label replaces the partition name only when there is one.
        if (!k.label.empty()) p.Label = k.label;
        for (const auto& m : k.mount_points) {
          std::string mp = m.string();
          p.MountPoints.push_back(mp);
          // One matching mount point is enough, and later ones cannot clear the flag.
          p.IsBoot = p.IsBoot || IsBootMount(mp);
          p.IsSystem = p.IsSystem || IsSystemMount(mp);
        }
      }
      out.Partitions.push_back(std::move(p));
    }
    return out;
  }

  std::unique_ptr<platform::disk::Inventory> inventory_;
};

}  // namespace

std::shared_ptr<DiscoveryHost> NewLinuxDiscoveryHost(platform::disk::SysfsPaths paths) {
  return std::make_shared<LinuxDiscoveryHost>(std::move(paths));
}

}  // namespace brindell::aicache
