/*
 * Finds the AI-cache partition or disk through the machine's discovery host, then changes it
 * through the machine's disk operator. Each partition change travels as a Change holding a kind,
 * disk and partition numbers and script text, run by RunPowerShellStep or RunDiskpartStep. Hide
 * runs the storage cmdlets first and the partition id and type afterwards; show takes the opposite
 * order. Clear and copy work on files instead, below a privately mounted root or, for copy, an
 * existing mount point. No state is kept between calls: everything passes through Machine, and
 * failures come back as base::Status or base::Result.
 */
#include "aicache/operations.h"

#include "base/file.h"
#include "base/text/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace brindell::aicache {

namespace {

using platform::disk::Change;
using platform::disk::ChangeKind;

// Braced form for the -GptType argument. DiskpartRecoveryScript spells the same id without braces,
// and kBasicBraced pairs with DiskpartBasicScript in the same way. Change both spellings together,
// or the diskpart step and the type step would set different types.
constexpr std::string_view kRecoveryBraced = "{de94bba4-06d1-4d40-a16a-bfd50179d6ac}";
constexpr std::string_view kBasicBraced = "{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}";
constexpr std::uint32_t kFileAttributeSystem = 0x4;

void System(const Machine& m, std::string_view s) { m.out(fmt::format("[SYSTEM] {}\n", s)); }
void Detail(const Machine& m, std::string_view s) { m.out(fmt::format("[DETAIL] {}\n", s)); }
void Success(const Machine& m, std::string_view s) { m.out(fmt::format("[SUCCESS] {}\n", s)); }
void ErrorLine(const Machine& m, std::string_view s) { m.err(fmt::format("[ERROR] {}\n", s)); }
void Info(const Machine& m, const Logger& log, std::string_view s) {
  if (log.verbose) m.out(fmt::format("[INFO] {}\n", s));
}

// For display only, since the division goes through double: 512000000000 bytes print as 476.84.
double GiB(std::uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kOneGiB); }

// Must run before discovery or a disk change, because the operations dereference host and disk
// without looking again.
base::Status NeedMachine(const Machine& m) {
  if (!m.host) return base::Err("AI Cache discovery is not available");
  if (!m.disk) return base::Err("AI Cache disk operations are not available");
  return {};
}

// One Storage-module step (runPowerShell): the script echoed when verbose,
// the change applied, its output echoed when verbose.
base::Status RunPowerShellStep(const Machine& m, Change change, const Logger* log) {
  // A null log means quiet, the same as a log with verbose off.
  bool verbose = log != nullptr && log->verbose;
  if (verbose) m.out(fmt::format("[PS] ----- script begin -----\n{}\n[PS] ----- script end -----\n", change.script));
  auto out = m.disk->Apply(base::Context(), change);
  // The echo comes before the error test, so a failed step prints "(empty)" as its output while
  // its error text goes to the caller in the status.
  if (verbose) {
    std::string text = out ? std::string(base::TrimSpace(*out)) : std::string();
    m.out(text.empty() ? std::string("[PS] combined output: (empty)\n") : fmt::format("[PS] combined output:\n{}\n", text));
  }
  if (!out) return tl::unexpected(out.error());
  return {};
}

// Leaves drive_letter unset; ShowWithStorageCmdlets fills it in afterwards. Partition 0 is passed
// when the change concerns a whole disk.
Change MakeChange(ChangeKind kind, int disk, int partition, std::string script) {
  Change c;
  c.kind = kind;
  c.disk_number = disk;
  c.partition_number = partition;
  c.script = std::move(script);
  return c;
}

// The diskpart step: the script file lives only while the change runs, in a
// folder of its own (a fixed name in a shared temporary folder could be a
// planted link).
base::Status RunDiskpartStep(const Machine& m, Change change, const char* file_name, const char* heading,
                             const Logger* log, bool prefix_write_error) {
  std::string folder = (m.temp_dir.empty() ? fs::temp_directory_path() : m.temp_dir).string() + "/aicache-XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it works on a copy; folder keeps the
  // template for the error message.
  std::string made = folder;
  bool have_folder = mkdtemp(made.data()) != nullptr;
  fs::path script_path = fs::path(have_folder ? made : folder) / file_name;
  if (log != nullptr) {
    Detail(m, fmt::format("diskpart script path: {}", script_path.string()));
    // Only the printed copy gets plain line feeds. The script that is written and applied keeps
    // its CR LF line ends.
    Detail(m, fmt::format("{}{}", heading, base::ReplaceAll(change.script, "\r\n", "\n")));
  }
  base::Status written = have_folder ? base::WriteFileAtomic(script_path, change.script, 0644)
                                     : tl::unexpected(base::ErrnoError("mkdtemp " + folder, errno));
  if (!written) {
    std::error_code ec;
    if (have_folder) fs::remove_all(made, ec);
    // Hide asks for this extra prefix and show does not, so the flag affects only the wording of
    // the error.
    if (prefix_write_error) return base::WrapErr(written.error(), "diskpart script: {}");
    return written;
  }
  auto out = m.disk->Apply(base::Context(), change);
  std::string text = out ? std::string(base::TrimSpace(*out)) : std::string();
  if (log != nullptr && log->verbose) m.out(fmt::format("[DISKPART] stdout/stderr:\n{}\n", text));
  // Cleanup comes before the result is examined, so a failed change leaves no script folder behind
  // either. A cleanup error lands in ec and does not alter the outcome.
  std::error_code ec;
  fs::remove_all(made, ec);
  if (!out) return base::WrapErr(out.error(), "diskpart: {}");
  return {};
}

// A machine without a sleep function goes straight on, whereas an error from the sleep is handed
// back and ends the calling operation.
base::Status Pause(const Machine& m) {
  if (!m.sleep) return {};
  return m.sleep(base::Context(), std::chrono::seconds(5));
}

// The general pick among partitions labelled as the AI cache: what clear and
// copy act on.
base::Result<NativeAICache> FindLabelledGeneral(const Machine& m) {
  // Discovery settles the disk; the loop then replaces found->Partition with the first entry that
  // is both a candidate and labelled. With several such partitions, list order decides. Having
  // none is an error, so callers may use Partition without a further check.
  auto found = NativeEnumerateAICache(base::Context(), *m.host);
  if (!found) return found;
  for (const auto& p : found->Disk.Partitions) {
    if (IsAICacheCandidatePart(p) && IsLabelledAICachePart(p)) {
      found->Partition = p;
      return found;
    }
  }
  return base::Err("no AI Cache partition labelled {} on disk {}", base::Quote(kVolumeLabel), found->Disk.DiskNumber);
}

// Used where an entry may disappear between being listed and being handled: to the walk that
// deletes, an entry already gone is as good as removed.
bool Vanished(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// A destination entry the elevated copy may use: absent, or of the wanted
// kind and not a link somebody planted to send the write elsewhere.
base::Status RefuseLinkAt(const fs::path& target, bool want_dir) {
  std::error_code ec;
  auto st = fs::symlink_status(target, ec);
  if (ec && !Vanished(ec)) return base::Err("lstat {}: {}", target.string(), ec.message());
  // An absent target can show up as an error code or as a not-found status, so both are accepted
  // here.
  if (ec || !fs::exists(st)) return {};
  if (fs::is_symlink(st)) return base::Err("{} is a link; refusing to write through it", target.string());
  // With want_dir false only a folder is turned away at this point; CopyFileNoFollow tests for a
  // regular file itself once it has the target open.
  if (want_dir != fs::is_directory(st)) {
    return base::Err("{} is not a {}", target.string(), want_dir ? "folder" : "file");
  }
  return {};
}

// Copies one regular file without following a link at either end.
base::Status CopyFileNoFollow(const fs::path& from, const fs::path& to) {
  // This check gives a readable refusal, but the entry could change before it is opened.
  // O_NOFOLLOW on the open below closes that gap for the last path component, so keep both.
  if (auto s = RefuseLinkAt(to, false); !s) return s;
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return tl::unexpected(base::ErrnoError("open " + from.string(), errno));
  // An existing file is emptied and keeps its own mode; 0644, reduced by the umask, applies just
  // to a newly created one.
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) return tl::unexpected(base::ErrnoError("open " + to.string(), errno));
  struct stat st {};
  // Asks about the open descriptor rather than the path, so the answer concerns the very file that
  // will be written.
  if (::fstat(out.get(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Err("{} is not a file", to.string());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    // A signal can interrupt a read before it delivers data; that is no failure, so the read is
    // repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(base::ErrnoError("read " + from.string(), errno));
    // End of input is the one successful way out of the loop. An error part way returns with the
    // bytes written so far still in the target.
    if (n == 0) return {};
    if (auto s = base::WriteAll(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !s) return s;
  }
}

// Deletes files depth first and leaves the folders standing for RemoveDirsLongestPathFirst. The
// first error ends the whole walk, and what was deleted before it stays deleted.
base::Status ClearDir(const fs::path& dir,
                      const std::function<base::Result<bool>(const fs::path&)>& is_system) {
  std::error_code ec;
  std::vector<fs::path> entries;
  // The listing is completed before anything is removed, because whether a directory iterator
  // notices entries deleted during its walk is unspecified.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) {
    if (Vanished(ec)) return {};
    return base::Err("{}: {}", dir.string(), ec.message());
  }
  // Directory order is arbitrary; sorting makes the deletion order, and so the point where an
  // error stops it, repeatable.
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    // Looks at the link and not its target. A link to a folder therefore counts as a non-folder
    // and is itself removed, and the walk never descends through it.
    auto st = fs::symlink_status(e, ec);
    if (ec) {
      if (Vanished(ec)) continue;
      return base::Err("{}: {}", e.string(), ec.message());
    }
    // The attribute is asked for before the entry is touched, and an unreadable answer stops the
    // walk instead of being taken as "not a system file".
    auto system = is_system(e);
    if (!system) return tl::unexpected(system.error());
    if (*system) continue;  // spared, and a system folder's whole subtree with it
    if (fs::is_directory(st)) {
      if (auto s = ClearDir(e, is_system); !s) return s;
      continue;
    }
    // fs::remove returns false without an error when there was nothing to remove, so the return
    // value alone does not signal failure.
    if (!fs::remove(e, ec) && ec && !Vanished(ec)) return base::Err("remove {}: {}", e.string(), ec.message());
  }
  return {};
}

}  // namespace

// ---- scripts ----

std::string StorageHideScript(int disk, int partition) {
  // Only this first piece goes through fmt::format, which lets the PowerShell braces below stand
  // undoubled. The drive letter needs the $( ) form, since a plain variable inside a quoted string
  // would not expand its property. If setting IsHidden throws, the catch branch sets the
  // attributes directly.
  return fmt::format("$dn={}; $pn={}; ", disk, partition) +
         "$p = Get-Partition -DiskNumber $dn -PartitionNumber $pn; "
         "$p | Get-Volume | Set-Volume -NewFileSystemLabel 'AI cache'; "
         "if ($p.DriveLetter) { Remove-PartitionAccessPath -DiskNumber $dn -PartitionNumber $pn -AccessPath "
         "\"$($p.DriveLetter):\" }; "
         "try { Set-Partition -DiskNumber $dn -PartitionNumber $pn -IsHidden $true } "
         "catch { Set-Partition -DiskNumber $dn -PartitionNumber $pn -GptAttributes 0x4000000000000001 }; "
         "Update-Disk -Number $dn";
}

base::Result<std::string> StorageShowScript(int disk, int partition, const std::string& letter) {
  std::string_view l = base::TrimSpace(letter);
  // Length is counted in bytes, so a non-ASCII letter such as a two-byte UTF-8 one fails here. The
  // error quotes the caller's text untrimmed.
  bool ascii_letter = l.size() == 1 && ((l[0] >= 'a' && l[0] <= 'z') || (l[0] >= 'A' && l[0] <= 'Z'));
  if (!ascii_letter) return base::Err("invalid drive letter: {}", base::Quote(letter));
  // Clearing bit 0x20 turns a lower-case ASCII letter into upper case: 'f' is 0x66 and becomes
  // 0x46, 'F'. This holds for letters only, hence the check above.
  char c = static_cast<char>(l[0] & ~0x20);
  // The access path is looked up with a trailing backslash but added without one, as in "F:\"
  // against "F:". The lookup keeps a letter that is already assigned from being added a second
  // time.
  return fmt::format("$dn={}; $pn={}; ", disk, partition) +
         "try { Set-Partition -DiskNumber $dn -PartitionNumber $pn -IsHidden $false } catch { Set-Partition "
         "-DiskNumber $dn -PartitionNumber $pn -GptAttributes 0x0000000000000000 }; "
         "Get-Partition -DiskNumber $dn -PartitionNumber $pn | Get-Volume | Set-Volume -NewFileSystemLabel 'AI "
         "cache'; " +
         fmt::format("$ap='{}:'; ", c) +
         "if (!((Get-Partition -DiskNumber $dn -PartitionNumber $pn).AccessPaths -contains \"$ap\\\")) { "
         "Add-PartitionAccessPath -DiskNumber $dn -PartitionNumber $pn -AccessPath $ap }; "
         "Update-Disk -Number $dn";
}

// The two select lines must come first, because diskpart applies the later commands to the current
// selection.
std::string DiskpartRecoveryScript(int disk, int partition) {
  return fmt::format(
      "select disk {}\r\nselect partition {}\r\ngpt attributes=0x8000000000000001\r\nset "
      "id=de94bba4-06d1-4d40-a16a-bfd50179d6ac\r\nexit\r\n",
      disk, partition);
}

// Mirrors DiskpartRecoveryScript, with all attribute bits zero, so whatever the hide step set
// there is cleared along with the id.
std::string DiskpartBasicScript(int disk, int partition) {
  return fmt::format(
      "select disk {}\r\nselect partition {}\r\ngpt attributes=0x0000000000000000\r\nset "
      "id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\r\nexit\r\n",
      disk, partition);
}

// Sets the same type as the diskpart scripts but through the Storage module, giving hide and show
// a second route to it.
std::string GptTypeScript(int disk, int partition, bool recovery) {
  return fmt::format("Set-Partition -DiskNumber {} -PartitionNumber {} -GptType '{}'", disk, partition,
                     recovery ? kRecoveryBraced : kBasicBraced);
}

std::string InitializeDiskScript() {
  // With the preference at Stop, a failing cmdlet ends the script before later statements can
  // partition or format. The script picks its disk itself and repeats the check for large
  // partitions, so it does not rest on the earlier C++ check. Get-Partition is silenced because a
  // disk without partitions reports an error. $disk is fetched again after Initialize-Disk, as the
  // older object would still say RAW.
  const std::vector<std::string> statements = {
      "$ErrorActionPreference='Stop'",
      "$target = @(Get-PhysicalDisk | Where-Object { $_.MediaType -eq 'SSD' -and (($_.FirmwareVersion -like "
      "'EIFZ*') -or ($_.FirmwareVersion -like 'ELFI0Z*') -or ($_.FirmwareVersion -like 'EVFZ*')) } | Sort-Object "
      "Size | Select-Object -First 1)",
      "if (!$target) { throw 'no Phison AICache SSD found' }",
      "$dn = [int]$target.DeviceId",
      "$disk = Get-Disk -Number $dn -ErrorAction Stop",
      "$parts = @(Get-Partition -DiskNumber $dn -ErrorAction SilentlyContinue)",
      "$blocking = @($parts | Where-Object { -not $_.IsBoot -and -not $_.IsSystem -and $_.Size -ge 1GB })",
      "if ($blocking.Count -gt 0) { throw \"target disk $dn already has partition(s); refusing to initialize\" }",
      "if ($disk.IsOffline) { Set-Disk -Number $dn -IsOffline $false }",
      "if ($disk.IsReadOnly) { Set-Disk -Number $dn -IsReadOnly $false }",
      "if ($disk.PartitionStyle -eq 'RAW') { Initialize-Disk -Number $dn -PartitionStyle GPT }",
      "$disk = Get-Disk -Number $dn -ErrorAction Stop",
      "if ($disk.PartitionStyle -ne 'GPT') { throw \"target disk $dn partition style is $($disk.PartitionStyle), "
      "expected GPT or RAW\" }",
      "$p = New-Partition -DiskNumber $dn -UseMaximumSize -AssignDriveLetter -ErrorAction Stop",
      "Format-Volume -Partition $p -FileSystem NTFS -NewFileSystemLabel 'AI cache' -Confirm:$false -Force "
      "-ErrorAction Stop | Out-Null",
      "Update-Disk -Number $dn",
      "Write-Output \"initialized disk=$dn partition=$($p.PartitionNumber) firmware=$($target.FirmwareVersion) "
      "size=$($target.Size)\"",
  };
  // The statements end up on one line, so each vector element must be a complete statement and
  // none may hold a line comment.
  return base::Join(statements, "; ");
}

// ---- steps ----

base::Status HideWithStorageCmdlets(const Machine& m, int disk, int partition, const Logger& log) {
  return RunPowerShellStep(m, MakeChange(ChangeKind::kHideVolume, disk, partition, StorageHideScript(disk, partition)),
                           &log);
}

base::Status ShowWithStorageCmdlets(const Machine& m, int disk, int partition, const std::string& letter,
                                    const Logger& log) {
  // Building the script validates the letter, so a bad one returns before a Change exists.
  auto script = StorageShowScript(disk, partition, letter);
  if (!script) return tl::unexpected(script.error());
  Change c = MakeChange(ChangeKind::kShowVolume, disk, partition, *script);
  // Normalised the same way as inside the script, so the field and the script text name the same
  // letter: " f " gives F in both.
  c.drive_letter = base::ToUpperASCII(base::TrimSpace(letter));
  return RunPowerShellStep(m, std::move(c), &log);
}

// A null log silences the script path, the command listing and the diskpart output; the work done
// is the same.
base::Status SetGPTRecoveryAttributes(const Machine& m, int disk, int partition, const Logger* log) {
  return RunDiskpartStep(m,
                         MakeChange(ChangeKind::kSetRecoveryIdAttrs, disk, partition,
                                    DiskpartRecoveryScript(disk, partition)),
                         "hide_aicache_diskpart.txt", "diskpart commands (hide/recovery GPT):\n", log, true);
}

base::Status SetGPTBasicAttributes(const Machine& m, int disk, int partition, const Logger* log) {
  return RunDiskpartStep(m,
                         MakeChange(ChangeKind::kSetBasicIdAttrs, disk, partition, DiskpartBasicScript(disk, partition)),
                         "show_aicache_diskpart.txt", "diskpart commands (show/basic GPT):\n", log, false);
}

// ---- operations ----

base::Status HideAICache(const Machine& m, bool verbose) {
  Logger log{verbose};
  System(m, "Hide: scanning via IOCTL (PhysicalDrive + GPT layout + storage descriptor)...");
  Detail(m,
         "Rules: firmware prefix EIFZ* | ELFI0Z* | EVFZ*; smallest matching disk by reported size; prefer Basic data, "
         "otherwise require one unambiguous >1GiB non-system partition.");
  if (auto st = NeedMachine(m); !st) return base::WrapErr(st.error(), "find AI Cache to hide: {}");
  auto found = NativeFindForHide(base::Context(), *m.host);
  if (!found) return base::WrapErr(found.error(), "find AI Cache to hide: {}");
  const NativeDisk& d = found->Disk;
  const NativePart& p = found->Partition;
  // The numbers come from the chosen partition and go unchanged into each later step, so all three
  // changes hit the same target.
  int dn = p.DiskNumber, pn = p.PartitionNumber;
  Detail(m, fmt::format("Target PhysicalDrive index (disk number)={}, partition number={}", dn, pn));
  Detail(m, fmt::format("Firmware for Phison match (Get-PhysicalDisk.FirmwareVersion): {}", base::Quote(d.Firmware)));
  if (!d.FirmwareIOCTL.empty()) {
    Detail(m, fmt::format("IOCTL ProductRevision (diagnostic only): {}", base::Quote(d.FirmwareIOCTL)));
  }
  Detail(m, fmt::format("FriendlyName (PhysicalDisk): {}", base::Quote(d.FriendlyName)));
  Detail(m, fmt::format("Vendor/product (IOCTL): {}", base::Quote(d.VendorProduct)));
  Detail(m, fmt::format("Disk size (IOCTL length): {} bytes ({:.2f} GiB)", d.Size, GiB(d.Size)));
  Detail(m, fmt::format("Partition size: {} bytes ({:.2f} GiB)", p.Length, GiB(p.Length)));
  Detail(m, fmt::format("NT partition path: {}", NTPartitionPath(dn, pn)));

  System(m, "Hiding AI Cache partition (PowerShell Storage module: label, remove letter, IsHidden, Update-Disk)...");
  // A failure here ends hide before the partition id has been altered.
  if (auto st = HideWithStorageCmdlets(m, dn, pn, log); !st) return base::WrapErr(st.error(), "storage hide: {}");
  Detail(m, "Sleeping 5s after Update-Disk before diskpart...");
  // If the wait fails, hide returns with the storage step already applied and the id still
  // unchanged.
  if (auto st = Pause(m); !st) return st;
  System(m, "Setting GPT Recovery id/attributes (diskpart + Set-Partition GptType)...");
  if (auto st = SetGPTRecoveryAttributes(m, dn, pn, &log); !st) return st;
  Info(m, log, "Reinforcing recovery GptType via PowerShell...");
  // Diskpart has just set this type, so the step only repeats it: an error is printed and hide
  // still reports success.
  if (auto st = RunPowerShellStep(m, MakeChange(ChangeKind::kSetRecoveryType, dn, pn, GptTypeScript(dn, pn, true)), &log);
      !st) {
    ErrorLine(m, fmt::format("Set-Partition GptType (recovery) returned error (may be benign): {}", st.error().message()));
  }
  Success(m, "AI Cache partition hidden successfully!");
  return {};
}

base::Status ShowAICache(const Machine& m, const std::string& driveLetter, bool verbose) {
  Logger log{verbose};
  // Validation precedes the first console line and the discovery. " e " becomes "E", while blanks
  // alone trim to nothing and count as a missing letter.
  std::string letter = base::ToUpperASCII(base::TrimSpace(driveLetter));
  if (letter.empty()) return base::Err("drive letter is required");
  if (letter.size() != 1 || letter[0] < 'A' || letter[0] > 'Z') {
    return base::Err("invalid drive letter: {}", base::Quote(driveLetter));
  }
  System(m, "Show: scanning for MS Recovery\u2013type AI Cache partition...");
  if (auto st = NeedMachine(m); !st) return base::WrapErr(st.error(), "find AI Cache to show: {}");
  auto found = NativeFindForShow(base::Context(), *m.host);
  if (!found) return base::WrapErr(found.error(), "find AI Cache to show: {}");
  int dn = found->Partition.DiskNumber, pn = found->Partition.PartitionNumber;
  Detail(m, fmt::format("Target disk={} partition={}", dn, pn));
  Detail(m, fmt::format("Assign drive letter: {}:", letter));
  System(m, "Resetting GPT Basic id/attributes...");
  // Failures of this step and the next are printed and passed over. The storage step after them
  // resets the hidden state by itself, and its result decides whether show succeeds.
  if (auto st = SetGPTBasicAttributes(m, dn, pn, &log); !st) {
    ErrorLine(m, fmt::format("setGPTBasicAttributes failed: {}", st.error().message()));
  }
  if (auto st = RunPowerShellStep(m, MakeChange(ChangeKind::kSetBasicType, dn, pn, GptTypeScript(dn, pn, false)), &log);
      !st) {
    ErrorLine(m, fmt::format("Set-Partition GptType (basic) returned error: {}", st.error().message()));
  }
  if (auto st = ShowWithStorageCmdlets(m, dn, pn, letter, log); !st) return base::WrapErr(st.error(), "storage show: {}");
  Detail(m, "Sleeping 5s after show sequence...");
  if (auto st = Pause(m); !st) return st;
  Success(m, fmt::format("AI Cache partition is now visible on {}:!", letter));
  return {};
}

base::Status ClearAICache(const Machine& m, bool) {
  if (auto st = NeedMachine(m); !st) return st;
  auto found = FindLabelledGeneral(m);
  if (!found) return tl::unexpected(found.error());
  int dn = found->Partition.DiskNumber, pn = found->Partition.PartitionNumber;
  // Clearing works through a private mount, so a partition somebody already has mounted is left
  // alone. The message names the first mount point when there are several.
  if (!found->Partition.MountPoints.empty()) {
    return base::Err("AI Cache partition {} is mounted at {}; refusing to clear it", NTPartitionPath(dn, pn),
                     found->Partition.MountPoints.front());
  }
  Detail(m, fmt::format("Clear: disk={} part={} root={}", dn, pn, NTPartitionPath(dn, pn)));
  System(m, "Clearing AI Cache files (walk NT path, skip FILE_ATTRIBUTE_SYSTEM)...");
  // The last argument is the read-only flag, false here since files will be deleted. The returned
  // object stays in scope to the end of the function, covering both walks.
  auto root = m.disk->MountPrivate(base::Context(), dn, pn, false);
  if (!root) return base::WrapErr(root.error(), "clear walk: {}");
  // The machine can supply its own attribute test; without one the extended attributes are read.
  auto is_system = m.is_system_file ? m.is_system_file : HasSystemAttribute;
  if (auto st = detail::ClearNonSystemFiles((*root)->path(), is_system); !st) {
    return base::WrapErr(st.error(), "clear walk: {}");
  }
  // Must follow the file walk, since a folder can go only once it is empty. It returns nothing, so
  // a folder that stays does not turn the clear into a failure.
  detail::RemoveDirsLongestPathFirst((*root)->path());
  Success(m, "AI Cache cleared successfully!");
  return {};
}

base::Status CopyLogs(const Machine& m, const fs::path& dst, bool) {
  if (auto st = NeedMachine(m); !st) return st;
  auto found = FindLabelledGeneral(m);
  if (!found) return tl::unexpected(found.error());
  int dn = found->Partition.DiskNumber, pn = found->Partition.PartitionNumber;
  Detail(m, fmt::format("Copy: src={}\\.phison_log -> dst dir={}", NTPartitionPath(dn, pn), dst.string()));
  System(m, "Copying .phison_log tree...");
  // Declared outside the branch so that a private mount outlives it and lasts through CopyTree;
  // root is merely a path and keeps nothing mounted.
  std::unique_ptr<platform::disk::MountedRoot> mounted;
  fs::path root;
  if (!found->Partition.MountPoints.empty()) {
    // A partition that is already mounted is read where it is, with no second mount. Copying only
    // reads from it, so clear's refusal is not needed.
    root = found->Partition.MountPoints.front();
  } else {
    auto r = m.disk->MountPrivate(base::Context(), dn, pn, true);
    if (!r) return base::WrapErr(r.error(), "copy logs: {}");
    mounted = std::move(*r);
    root = mounted->path();
  }
  if (auto st = detail::CopyTree(root / ".phison_log", dst); !st) return base::WrapErr(st.error(), "copy logs: {}");
  Success(m, "Logs copied successfully!");
  return {};
}

base::Status InitializeAICacheDiskForRepair(const Machine& m, bool verbose) {
  Logger log{verbose};
  System(m, "Initializing Phison AICache disk (Get-PhysicalDisk smallest matching SSD, GPT, NTFS AI cache)...");
  if (auto st = NeedMachine(m); !st) return base::WrapErr(st.error(), "initialize AI Cache disk: {}");
  auto found = FindAICacheDisk(base::Context(), *m.host);
  if (!found) return base::WrapErr(found.error(), "initialize AI Cache disk: {}");
  const NativeDisk& target = *found;
  for (const auto& p : target.Partitions) {
    // Boot and system partitions and those under 1 GiB do not block: a reserved partition of
    // 100000000 bytes passes, a data partition of 2000000000 bytes is refused. The loop runs
    // before any change is sent.
    if (!p.IsBoot && !p.IsSystem && p.Length >= kOneGiB) {
      return base::Err("initialize AI Cache disk: target disk {} already has partition(s); refusing to initialize",
                       target.DiskNumber);
    }
  }
  // Partition 0 stands in because the partition does not exist until the script has run.
  if (auto st = RunPowerShellStep(m, MakeChange(ChangeKind::kInitializeDisk, target.DiskNumber, 0, InitializeDiskScript()),
                                  &log);
      !st) {
    return base::WrapErr(st.error(), "initialize AI Cache disk: {}");
  }
  Detail(m, "Sleeping 5s after AICache disk initialization...");
  // The result of the wait is the result of the operation, and no success line is printed here.
  return Pause(m);
}

base::Result<bool> HasSystemAttribute(const fs::path& p) {
  unsigned char buf[4] = {0, 0, 0, 0};
  // ntfs-3g offers the attributes big-endian under one name, native-endian
  // under another; the kernel's ntfs3 as "system.dos_attrib".
  ssize_t n = lgetxattr(p.c_str(), "system.ntfs_attrib_be", buf, sizeof buf);
  // Joins the bytes most significant first, so 00 00 00 26 becomes 0x26, whose 0x4 bit is set, and
  // 00 00 00 20 yields false. A reply of another length falls through to the other names.
  if (n == 4) return ((std::uint32_t(buf[0]) << 24 | buf[1] << 16 | buf[2] << 8 | buf[3]) & kFileAttributeSystem) != 0;
  for (const char* name : {"system.ntfs_attrib", "system.dos_attrib"}) {
    unsigned char v[4] = {0, 0, 0, 0};
    n = lgetxattr(p.c_str(), name, v, sizeof v);
    if (n >= 1) return (v[0] & kFileAttributeSystem) != 0;  // the low byte holds the bit either way
  }
  if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP || errno == ERANGE) return false;
  // An entry that has gone has no attribute to protect, and ClearDir accepts its absence when it
  // comes to remove it.
  if (errno == ENOENT) return false;
  return tl::unexpected(base::ErrnoError("read attributes of " + p.string(), errno));
}

namespace detail {

// Makes the file-local ClearDir reachable by callers outside this unnamed namespace.
base::Status ClearNonSystemFiles(const fs::path& root,
                                 const std::function<base::Result<bool>(const fs::path&)>& is_system) {
  return ClearDir(root, is_system);
}

void RemoveDirsLongestPathFirst(const fs::path& root) {
  std::vector<fs::path> dirs;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // Links to folders are left out, because fs::remove would delete the link itself.
    if (it->is_directory(ec) && !it->is_symlink(ec)) dirs.push_back(it->path());
  }
  // A folder's path is always shorter than the paths below it, so descending length puts children
  // first: "a/b" is removed before "a", which is then empty.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
  for (const auto& d : dirs) {
    std::error_code rec;
    fs::remove(d, rec);  // only empty folders go
  }
}

base::Status CopyTree(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  // A source that is itself a link is refused by the folder test and not followed.
  auto st = fs::symlink_status(src, ec);
  if (ec) return base::Err("lstat {}: {}", src.string(), ec.message());
  if (!fs::is_directory(st)) return base::Err("{} is not a folder", src.string());
  if (auto s = base::MakeDirs(dst, 0755); !s) return s;
  for (fs::recursive_directory_iterator it(src, ec), end; it != end; it.increment(ec)) {
    if (ec) return base::Err("walk {}: {}", src.string(), ec.message());
    // Purely textual: for src "/m/.phison_log" the entry "/m/.phison_log/sub/b.log" gives
    // "sub/b.log", which is then placed below dst.
    fs::path rel = it->path().lexically_relative(src);
    fs::path target = dst / rel;
    auto est = it->symlink_status(ec);
    if (ec) return base::Err("lstat {}: {}", it->path().string(), ec.message());
    if (fs::is_symlink(est)) {
      it.disable_recursion_pending();
      continue;
    }
    if (fs::is_directory(est)) {
      // The link check has to come before MakeDirs, since a link to a folder could pass for an
      // existing folder and carry the files below it elsewhere. The walk reaches a folder before
      // its contents.
      if (auto s = RefuseLinkAt(target, true); !s) return s;
      if (auto s = base::MakeDirs(target, 0755); !s) return s;
      continue;
    }
    // Sockets, pipes and devices are passed over without an error.
    if (!fs::is_regular_file(est)) continue;
    // The walk made and checked every folder above this file already.
    if (auto s = CopyFileNoFollow(it->path(), target); !s) return base::WrapErr(s.error(), "copy: {}");
  }
  // An iterator that fails to advance becomes equal to end, which looks like a finished walk; ec
  // tells the two apart.
  if (ec) return base::Err("walk {}: {}", src.string(), ec.message());
  return {};
}

}  // namespace detail

}  // namespace brindell::aicache
