/*
 * Runs the partition operations against a fake machine that records each change, captures console
 * text and can be told to fail a chosen kind of change. OpsFixture supplies that machine and a
 * temporary folder, and CacheDisk gives it a disk to discover. The tests then compare the recorded
 * steps, the printed lines and the error messages, so wording and step order are both pinned.
 * Clear and copy run on real files below the temporary folder, which the fake disk operator
 * presents as the mounted partition.
 */
#include "aicache/operations.h"

#include "aicache/test_util.h"
#include "base/file.h"
#include "base/text/text.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

namespace brindell::aicache {
namespace {

using platform::disk::ChangeKind;
using testkit::Disk;
using testkit::FakeMachine;
using testkit::Part;

// A decimal gigabyte, unlike the binary unit the code prints: 512 of these appear as 476.84 GiB
// and 400 as 372.53 GiB.
constexpr std::uint64_t kOperationsGB = 1000000000ull;

using TempDir = ::brindell::testkit::TempDir;

// Creates the missing parent folders and replaces the content of a file that already exists.
void Put(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

struct OpsFixture : ::testing::Test {
  FakeMachine fm;
  TempDir tmp;

  void SetUp() override {
    // Keeps the diskpart script folders inside the test's own folder, where the hide test can
    // check that nothing is left over.
    fm.m.temp_dir = tmp.path() / "tmp";
    fs::create_directories(fm.m.temp_dir);
  }
  // The cache SSD as disk 1 with an EFI partition and the cache partition 2.
  void CacheDisk(GPTGUID type, std::string label = "AI cache") {
    // The EFI partition is above 1 GiB too, so size alone does not single out the cache partition.
    // Partition 2 sits at index 1 of the list.
    NativeDisk d = Disk(1, "EIFZ31", 512 * kOperationsGB, {Part(1, 1, kEFISystemGUID, 2 * kOperationsGB, "EFI"),
                                                 Part(1, 2, type, 400 * kOperationsGB, std::move(label))});
    // Replaces disk 1 outright, so calling this again within a test also drops mount points set
    // since the last call.
    fm.host->disks[1] = d;
  }
};

// Compares whole script texts, so a change of spacing, quoting or statement order shows up here.
TEST(ScriptTest, StepScriptsAreTheWindowsOnes) {
  EXPECT_EQ(StorageHideScript(1, 2),
            "$dn=1; $pn=2; $p = Get-Partition -DiskNumber $dn -PartitionNumber $pn; $p | Get-Volume | Set-Volume "
            "-NewFileSystemLabel 'AI cache'; if ($p.DriveLetter) { Remove-PartitionAccessPath -DiskNumber $dn "
            "-PartitionNumber $pn -AccessPath \"$($p.DriveLetter):\" }; try { Set-Partition -DiskNumber $dn "
            "-PartitionNumber $pn -IsHidden $true } catch { Set-Partition -DiskNumber $dn -PartitionNumber $pn "
            "-GptAttributes 0x4000000000000001 }; Update-Disk -Number $dn");
  // The blanks around the letter are trimmed and it is raised to upper case, so the script must
  // say F.
  EXPECT_EQ(*StorageShowScript(3, 4, " f "),
            "$dn=3; $pn=4; try { Set-Partition -DiskNumber $dn -PartitionNumber $pn -IsHidden $false } catch { "
            "Set-Partition -DiskNumber $dn -PartitionNumber $pn -GptAttributes 0x0000000000000000 }; Get-Partition "
            "-DiskNumber $dn -PartitionNumber $pn | Get-Volume | Set-Volume -NewFileSystemLabel 'AI cache'; "
            "$ap='F:'; if (!((Get-Partition -DiskNumber $dn -PartitionNumber $pn).AccessPaths -contains \"$ap\\\")) "
            "{ Add-PartitionAccessPath -DiskNumber $dn -PartitionNumber $pn -AccessPath $ap }; Update-Disk -Number "
            "$dn");
  EXPECT_EQ(StorageShowScript(3, 4, "EF").error().message(), "invalid drive letter: \"EF\"");
  EXPECT_EQ(DiskpartRecoveryScript(1, 2),
            "select disk 1\r\nselect partition 2\r\ngpt attributes=0x8000000000000001\r\nset "
            "id=de94bba4-06d1-4d40-a16a-bfd50179d6ac\r\nexit\r\n");
  EXPECT_EQ(DiskpartBasicScript(1, 2),
            "select disk 1\r\nselect partition 2\r\ngpt attributes=0x0000000000000000\r\nset "
            "id=ebd0a0a2-b9e5-4433-87c0-68b6b72699c7\r\nexit\r\n");
  EXPECT_EQ(GptTypeScript(1, 2, true),
            "Set-Partition -DiskNumber 1 -PartitionNumber 2 -GptType '{de94bba4-06d1-4d40-a16a-bfd50179d6ac}'");
  // This script is long, so only its start, its end and one stretch in the middle are compared.
  // The middle piece spans three statements and so also checks the "; " that joins them.
  std::string init = InitializeDiskScript();
  EXPECT_TRUE(base::HasPrefix(init, "$ErrorActionPreference='Stop'; $target = @(Get-PhysicalDisk"));
  EXPECT_TRUE(base::HasSuffix(init, "size=$($target.Size)\""));
  EXPECT_NE(init.find("-Confirm:$false -Force -ErrorAction Stop | Out-Null; Update-Disk -Number $dn; Write-Output"),
            std::string::npos);
}

TEST_F(OpsFixture, HideIssuesItsStepsInOrderAndPrintsItsLines) {
  CacheDisk(kBasicDataGUID);
  ASSERT_TRUE(HideAICache(fm.m, false));
  // Each entry is the kind of change followed by disk:partition. The order matters: storage
  // cmdlets, then diskpart, then the type once more.
  EXPECT_EQ(fm.disk->log, (std::vector<std::string>{"hide-volume 1:2", "set-recovery-id-attributes 1:2",
                                                    "set-recovery-type 1:2"}));
  EXPECT_EQ(fm.disk->changes[0].script, StorageHideScript(1, 2));
  EXPECT_EQ(fm.disk->changes[1].script, DiskpartRecoveryScript(1, 2));
  EXPECT_EQ(fm.disk->changes[2].script, GptTypeScript(1, 2, true));
  const std::string& out = *fm.out;
  EXPECT_TRUE(base::HasPrefix(
      out, "[SYSTEM] Hide: scanning via IOCTL (PhysicalDrive + GPT layout + storage descriptor)...\n[DETAIL] Rules: "));
  // The lines are searched for one by one because the output also contains the script path, whose
  // folder name differs on each run.
  for (const char* line : {
           "[DETAIL] Target PhysicalDrive index (disk number)=1, partition number=2\n",
           "[DETAIL] Firmware for Phison match (Get-PhysicalDisk.FirmwareVersion): \"EIFZ31\"\n",
           "[DETAIL] IOCTL ProductRevision (diagnostic only): \"EIFZ31\"\n",
           "[DETAIL] FriendlyName (PhysicalDisk): \"\"\n",
           "[DETAIL] Vendor/product (IOCTL): \"NVMe Phison\"\n",
           "[DETAIL] Disk size (IOCTL length): 512000000000 bytes (476.84 GiB)\n",
           "[DETAIL] Partition size: 400000000000 bytes (372.53 GiB)\n",
           "[DETAIL] NT partition path: \\\\?\\HardDisk1Partition2\n",
           "[DETAIL] Sleeping 5s after Update-Disk before diskpart...\n",
           "[DETAIL] diskpart commands (hide/recovery GPT):\nselect disk 1\nselect partition 2\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(base::HasSuffix(out, "[SUCCESS] AI Cache partition hidden successfully!\n"));
  EXPECT_EQ(out.find("[INFO]"), std::string::npos);  // only when verbose
  EXPECT_EQ(*fm.err, "");
  // The fixture created this folder empty, so anything in it now would be a script folder that
  // RunDiskpartStep failed to remove.
  EXPECT_TRUE(fs::is_empty(fm.m.temp_dir));  // the diskpart script is gone
}

TEST_F(OpsFixture, HideStopsAtStorageFailureButNotAtTheTypeReinforcement) {
  CacheDisk(kBasicDataGUID);
  // fail maps a kind of change to the error text the fake returns for it. This kind is hide's last
  // step, whose failure is printed and not returned.
  fm.disk->fail[ChangeKind::kSetRecoveryType] = "type refused";
  ASSERT_TRUE(HideAICache(fm.m, true));
  EXPECT_EQ(*fm.err, "[ERROR] Set-Partition GptType (recovery) returned error (may be benign): type refused\n");
  EXPECT_NE(fm.out->find("[INFO] Reinforcing recovery GptType via PowerShell...\n"), std::string::npos);
  EXPECT_NE(fm.out->find("[PS] ----- script begin -----\n" + StorageHideScript(1, 2) + "\n[PS] ----- script end -----\n"),
            std::string::npos);

  // Emptied so that the comparison below sees the second run alone. The earlier type failure is
  // still set, but this run stops before reaching it.
  fm.disk->log.clear();
  fm.disk->fail[ChangeKind::kHideVolume] = "Set-Volume failed";
  auto st = HideAICache(fm.m, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "storage hide: Set-Volume failed");
  EXPECT_EQ(fm.disk->log, std::vector<std::string>{"hide-volume 1:2"});

  fm.disk->fail.clear();
  // The diskpart step, unlike the type step after it, is fatal. The first "diskpart: " in the
  // expected message is the prefix added by the step, the rest is the injected text.
  fm.disk->fail[ChangeKind::kSetRecoveryIdAttrs] = "diskpart exit 1";
  st = HideAICache(fm.m, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "diskpart: diskpart exit 1");
}

TEST_F(OpsFixture, HideRefusesWhatIsNotTheLabelledCache) {
  // The disk and partition type fit and only the label differs, so the refusal must come from the
  // label, before a change is recorded.
  CacheDisk(kBasicDataGUID, "Games");
  auto st = HideAICache(fm.m, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "find AI Cache to hide: partition 2 on disk 1 is not labelled \"AI cache\"; refusing to change it");
  EXPECT_TRUE(fm.disk->log.empty());
}

TEST_F(OpsFixture, ShowAssignsTheLetterAndKeepsGoingPastTypeSteps) {
  CacheDisk(kRecoveryGUID);
  // Makes the first of show's three steps fail. The log below still lists all of them, as the fake
  // records a change even when it fails it.
  fm.disk->fail[ChangeKind::kSetBasicIdAttrs] = "no diskpart";
  ASSERT_TRUE(ShowAICache(fm.m, " e ", false));
  EXPECT_EQ(fm.disk->log,
            (std::vector<std::string>{"set-basic-id-attributes 1:2", "set-basic-type 1:2", "show-volume 1:2"}));
  // Index 2 is the storage step, the one that carries the letter; field and script must agree on
  // the upper-case form.
  EXPECT_EQ(fm.disk->changes[2].drive_letter, "E");
  EXPECT_NE(fm.disk->changes[2].script.find("$ap='E:'"), std::string::npos);
  EXPECT_EQ(*fm.err, "[ERROR] setGPTBasicAttributes failed: diskpart: no diskpart\n");
  EXPECT_TRUE(base::HasPrefix(*fm.out, "[SYSTEM] Show: scanning for MS Recovery\u2013type AI Cache partition...\n"));
  EXPECT_NE(fm.out->find("[DETAIL] Target disk=1 partition=2\n[DETAIL] Assign drive letter: E:\n"), std::string::npos);
  EXPECT_TRUE(base::HasSuffix(*fm.out, "[SUCCESS] AI Cache partition is now visible on E:!\n"));
}

// The letters cover an empty string, blanks, two letters, a digit, a two-byte UTF-8 letter that
// fails on its length, and punctuation.
TEST_F(OpsFixture, ShowRefusesBadLettersBeforeTouchingAnyDisk) {
  CacheDisk(kRecoveryGUID);
  struct Case {
    const char* letter;
    const char* error;
  } cases[] = {
      {"", "drive letter is required"},        {"  ", "drive letter is required"},
      {"EF", "invalid drive letter: \"EF\""},  {"1", "invalid drive letter: \"1\""},
      {"\xC3\xA9", "invalid drive letter: \"\xC3\xA9\""}, {":", "invalid drive letter: \":\""},
  };
  for (const auto& c : cases) {
    auto st = ShowAICache(fm.m, c.letter, false);
    ASSERT_FALSE(st) << c.letter;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // No discovery script, no disk change and no console line: the letter is judged before any of
  // them.
  EXPECT_TRUE(fm.host->scripts.empty());
  EXPECT_TRUE(fm.disk->log.empty());
  EXPECT_EQ(*fm.out, "");
}

TEST_F(OpsFixture, ClearSparesSystemEntriesAndRemovesEmptiedFolders) {
  CacheDisk(kRecoveryGUID);
  fs::path root = tmp.path() / "cache";
  Put(root / "model.bin", "x");
  Put(root / "sys.dat", "keep");                 // a system file
  Put(root / "SystemDir" / "inner.bin", "keep");  // a system folder's subtree
  Put(root / "a" / "b" / "c.bin", "x");
  Put(root / "mixed" / "sys.dat", "keep");
  Put(root / "mixed" / "drop.bin", "x");
  fs::create_directories(root / "empty");
  // On POSIX systems deleting a file depends on the rights of its folder, so a read-only file must
  // not stop the walk.
  fs::permissions(root / "a" / "b" / "c.bin", fs::perms::owner_read);  // read-only files go too
  // The fake operator hands out this folder as the mounted partition, so the walks delete real
  // files in it.
  fm.disk->mount_root = root;
  // Marks entries as system by name, so the test does not depend on the temporary folder's file
  // system having NTFS attributes.
  fm.m.is_system_file = [](const fs::path& p) -> base::Result<bool> {
    return p.filename() == "sys.dat" || p.filename() == "SystemDir";
  };
  ASSERT_TRUE(ClearAICache(fm.m, false));
  EXPECT_TRUE(fs::exists(root / "sys.dat"));
  EXPECT_TRUE(fs::exists(root / "SystemDir" / "inner.bin"));
  EXPECT_TRUE(fs::exists(root / "mixed" / "sys.dat"));
  EXPECT_FALSE(fs::exists(root / "model.bin"));
  EXPECT_FALSE(fs::exists(root / "mixed" / "drop.bin"));
  // "a" can disappear only if "a/b" went first, which checks the longest-path-first order; "mixed"
  // stays because it still holds a spared file.
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_FALSE(fs::exists(root / "empty"));
  EXPECT_TRUE(fs::exists(root));
  // A plain "mount" is the writable form, where copying logs shows "ro". The "unmount" entry shows
  // that the mount was released by the time clear returned.
  EXPECT_EQ(fm.disk->log, (std::vector<std::string>{"mount 1:2", "unmount"}));
  EXPECT_EQ(*fm.out,
            "[DETAIL] Clear: disk=1 part=2 root=\\\\?\\HardDisk1Partition2\n[SYSTEM] Clearing AI Cache files (walk NT "
            "path, skip FILE_ATTRIBUTE_SYSTEM)...\n[SUCCESS] AI Cache cleared successfully!\n");
}

TEST_F(OpsFixture, ClearRefusesAMountedOrUnlabelledPartitionAndStopsOnAttributeErrors) {
  CacheDisk(kBasicDataGUID);
  // Index 1 is partition 2, the cache. The empty log afterwards shows that the refusal came before
  // any private mount.
  fm.host->disks[1].Partitions[1].MountPoints = {"/media/user/AI cache"};
  auto st = ClearAICache(fm.m, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "AI Cache partition \\\\?\\HardDisk1Partition2 is mounted at /media/user/AI cache; refusing to clear it");
  EXPECT_TRUE(fm.disk->log.empty());

  // An empty label on an otherwise fitting partition must not be accepted.
  CacheDisk(kBasicDataGUID, "");
  st = ClearAICache(fm.m, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no AI Cache partition labelled \"AI cache\" on disk 1");

  CacheDisk(kBasicDataGUID);
  Put(tmp.path() / "cache" / "f", "x");
  fm.disk->mount_root = tmp.path() / "cache";
  // An attribute that cannot be read must stop the clear, so the file is expected to survive.
  fm.m.is_system_file = [](const fs::path&) -> base::Result<bool> { return base::Err("getxattr: I/O error"); };
  st = ClearAICache(fm.m, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "clear walk: getxattr: I/O error");
  EXPECT_TRUE(fs::exists(tmp.path() / "cache" / "f"));
}

TEST_F(OpsFixture, CopyLogsCopiesTheTreeOrFailsWithoutIt) {
  CacheDisk(kRecoveryGUID);
  fs::path root = tmp.path() / "cache";
  Put(root / ".phison_log" / "a.log", "one");
  Put(root / ".phison_log" / "sub" / "b.log", "two");
  // A link in the source tree: the copy must neither recreate it nor bring over what it points to.
  fs::create_symlink("/etc/hostname", root / ".phison_log" / "link");
  fm.disk->mount_root = root;
  fs::path dst = tmp.path() / "out";
  // A regular file already at the destination is replaced, not refused, so "old" has to give way
  // to "one".
  Put(dst / "a.log", "old");
  ASSERT_TRUE(CopyLogs(fm.m, dst, false));
  EXPECT_EQ(*base::ReadFile(dst / "a.log"), "one");
  EXPECT_EQ(*base::ReadFile(dst / "sub" / "b.log"), "two");
  // symlink_status looks at the entry itself, so even a copied link with a missing target would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst / "link")));
  EXPECT_EQ(fm.disk->log, (std::vector<std::string>{"mount 1:2 ro", "unmount"}));
  EXPECT_TRUE(base::HasSuffix(*fm.out, "[SYSTEM] Copying .phison_log tree...\n[SUCCESS] Logs copied successfully!\n"));
  EXPECT_TRUE(base::HasPrefix(*fm.out, "[DETAIL] Copy: src=\\\\?\\HardDisk1Partition2\\.phison_log -> dst dir=" +
                                           dst.string() + "\n"));

  // Links planted in the destination are never written through, file or folder.
  fs::path victim = tmp.path() / "victim";
  Put(victim / "b.log", "keep");
  Put(tmp.path() / "victim.log", "keep");
  fs::path planted = tmp.path() / "planted";
  fs::create_directories(planted);
  // First trap: a link where a file should be written. The copy must fail and the file behind the
  // link must keep its text.
  fs::create_symlink(tmp.path() / "victim.log", planted / "a.log");
  EXPECT_FALSE(detail::CopyTree(root / ".phison_log", planted));
  EXPECT_EQ(*base::ReadFile(tmp.path() / "victim.log"), "keep");
  // Clears the first trap so that the next failure can come only from the linked folder.
  fs::remove(planted / "a.log");
  fs::create_directory_symlink(victim, planted / "sub");
  EXPECT_FALSE(detail::CopyTree(root / ".phison_log", planted));
  EXPECT_EQ(*base::ReadFile(victim / "b.log"), "keep");

  // With the log folder gone the mount still succeeds, so the error must come from CopyTree's
  // first look at the source.
  fs::remove_all(root / ".phison_log");
  auto st = CopyLogs(fm.m, dst, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "copy logs: lstat ")) << st.error().message();
}

TEST_F(OpsFixture, InitializeOnlyABlankCacheSsd) {
  // No disk has been added yet, so discovery itself must fail.
  auto st = InitializeAICacheDiskForRepair(fm.m, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "initialize AI Cache disk: no Phison AICache SSD found");

  // 2000000000 bytes is above 1 GiB and the partition is neither boot nor system, so it blocks the
  // initialization.
  fm.host->disks[0] = Disk(0, "EIFZ1", 512 * kOperationsGB, {Part(0, 1, kBasicDataGUID, 2 * kOperationsGB, "Data")});
  st = InitializeAICacheDiskForRepair(fm.m, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "initialize AI Cache disk: target disk 0 already has partition(s); refusing to initialize");
  EXPECT_TRUE(fm.disk->log.empty());

  // The 100000000-byte reserved partition is below the limit and must not block.
  fm.host->disks[0] = Disk(0, "EIFZ1", 512 * kOperationsGB, {Part(0, 1, kMSReservedGUID, 100000000, "")});
  // A second matching disk that reports size zero; the log below must still name disk 0, so zero
  // may not win as the smallest size.
  fm.host->disks[3] = Disk(3, "EIFZ1", 0, {});
  ASSERT_TRUE(InitializeAICacheDiskForRepair(fm.m, false));
  EXPECT_EQ(fm.disk->log, std::vector<std::string>{"initialize-disk 0:0"});
  EXPECT_EQ(fm.disk->changes[0].script, InitializeDiskScript());
  EXPECT_TRUE(base::HasSuffix(*fm.out, "[DETAIL] Sleeping 5s after AICache disk initialization...\n"));
}

}  // namespace
}  // namespace brindell::aicache
