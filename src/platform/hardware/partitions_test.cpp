/*
 * Checks partition-table parsing, mount parsing, disk listing and disk changes against a temporary
 * tree, so no real disk or tool is touched. FakeMachine lays out that tree, and its parts refer to
 * each other: device numbers in sysfs match the mount table, and the image in the fake device
 * directory holds the partition table. The operator tests put PartitionRecorder in place of the
 * command runner, so they can compare exact command lines and show that a refusal ran nothing. A
 * handler may rewrite the tree during a call, and the operator's next read then sees the change.
 */
#include "platform/hardware/partitions.h"

#include "base/file.h"
#include "platform/hardware/test_util.h"
#include "testing/common/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace brindell::platform::disk {
namespace {

namespace fs = std::filesystem;
using testkit::ImageEntry;
using testkit::WriteGptImage;

// Lower case without braces is the form GuidString returns, so tests can compare its result with
// these directly.
constexpr const char* kBasic = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
constexpr const char* kEfi = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";
constexpr std::uint64_t kMiB = 1 << 20;

using TempDir = ::brindell::testkit::TempDir;

// Replaces any earlier file, which tests use to swap a whole disk image under an existing
// operator. The stream is a temporary, so it is closed by the end of the statement and the next
// read sees the full text.
void Put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// The first three groups are stored byte-reversed: ebd0a0a2 becomes a2 a0 d0 eb, so byte 0 is a2,
// and b9e5 puts e5 at byte 4.
TEST(GuidTest, TextAndDiskLayoutRoundTrip) {
  auto g = ParseGuid(kBasic);
  ASSERT_TRUE(g);
  EXPECT_EQ((*g)[0], 0xa2);  // Data1 little-endian on disk
  EXPECT_EQ((*g)[4], 0xe5);
  EXPECT_EQ((*g)[8], 0x87);  // Data4 as written
  EXPECT_EQ(GuidString(*g), kBasic);
  EXPECT_EQ(ParseGuid("{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}"), g);
  // One digit short, then a wrong character where the first dash belongs: length and separators
  // are both checked.
  EXPECT_FALSE(ParseGuid("ebd0a0a2-b9e5-4433-87c0-68b6b72699c"));
  EXPECT_FALSE(ParseGuid("ebd0a0a2xb9e5-4433-87c0-68b6b72699c7"));
}

TEST(ReadGPTTest, ReadsUsedEntriesWithKernelNumbering) {
  TempDir dir;
  fs::path img = dir.path() / "disk.img";
  // The trailing 2 puts the second entry in slot 2 counting from zero, leaving slot 1 unused, so
  // it must read back as partition 3.
  WriteGptImage(img, 8192,
                {{kEfi, 34, 2081, 1, "EFI", 0}, {kBasic, 2082, 8000, 0x8000000000000001ull, "AI cache", 2}});
  auto t = ReadGPT(img);
  // The result has two layers: the outer one says whether reading worked, the inner one whether a
  // table was found. Both must hold before entries is touched.
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_TRUE(*t);
  ASSERT_EQ((*t)->entries.size(), 2u);
  const GptEntry& a = (*t)->entries[0];
  const GptEntry& b = (*t)->entries[1];
  EXPECT_EQ(a.number, 1);
  EXPECT_EQ(GuidString(a.type), kEfi);
  EXPECT_EQ(a.name, "EFI");
  EXPECT_EQ(a.attributes, 1u);
  EXPECT_EQ(b.number, 3);  // the empty slot between keeps its number
  EXPECT_EQ(b.name, "AI cache");
  // Sectors become bytes at 512 each, and the last sector is inclusive: 8000 - 2082 + 1 is 5919
  // sectors, or 3030528 bytes.
  EXPECT_EQ(b.offset, 2082u * 512);
  EXPECT_EQ(b.length, (8000u - 2082 + 1) * 512);
  EXPECT_EQ(b.attributes, 0x8000000000000001ull);
}

// Having no table is a success with an empty value, even for a device too short to hold a header.
// A damaged header or a missing file is an error, so callers can tell a blank disk from a broken
// one.
TEST(ReadGPTTest, NoTableCorruptTableAndTinyDevice) {
  TempDir dir;
  fs::path blank = dir.path() / "blank.img";
  Put(blank, std::string(4096, '\0'));
  auto none = ReadGPT(blank);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  fs::path tiny = dir.path() / "tiny.img";
  Put(tiny, std::string(100, '\0'));
  auto t = ReadGPT(tiny);
  ASSERT_TRUE(t);
  EXPECT_FALSE(*t);

  fs::path bad = dir.path() / "bad.img";
  WriteGptImage(bad, 4096, {{kBasic, 34, 4000, 0, "x"}}, /*corrupt_header=*/true);
  auto b = ReadGPT(bad);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message().find("checksum"), std::string::npos);

  EXPECT_FALSE(ReadGPT(dir.path() / "missing.img"));
  // An image with a GPT header carries the boot signature too, so the signature alone does not
  // mark a disk as MBR.
  EXPECT_TRUE(*HasBootSignature(bad));
  EXPECT_FALSE(*HasBootSignature(blank));
}

TEST(MountInfoTest, ParsesFieldsEscapesAndSkipsJunk) {
  // The first line has an optional field (master:1) before the lone dash and the third has none,
  // so the file system type has to be found from the dash, not by a fixed column. The octal escape
  // \040 must come back as a space.
  auto mounts = ParseMountInfo(
      "36 35 98:0 /mnt1 /mnt/AI\\040cache rw,noatime master:1 - ntfs3 /dev/sdb2 rw\n"
      "garbage line\n"
      "22 28 0:21 / /proc rw,relatime - proc proc rw\n");
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_EQ(mounts[0].major, 98u);
  EXPECT_EQ(mounts[0].minor, 0u);
  EXPECT_EQ(mounts[0].mount_point, "/mnt/AI cache");
  EXPECT_EQ(mounts[0].fs_type, "ntfs3");
  EXPECT_EQ(mounts[0].source, "/dev/sdb2");
  EXPECT_EQ(mounts[1].mount_point, "/proc");
}

// A fake /sys, /dev and mountinfo: an NVMe disk with the cache firmware and a
// virtio disk; the NVMe disk's partition 1 is labelled and mounted.
struct FakeMachine {
  TempDir dir;
  SysfsPaths paths;
  fs::path nvme;

  FakeMachine() {
    paths.sys = dir.path() / "sys";
    paths.dev = dir.path() / "dev";
    paths.mountinfo = dir.path() / "mountinfo";
    fs::path b = paths.sys / "block";
    // Sysfs counts size in 512-byte sectors, so 16384 means 8388608 bytes.
    Put(b / "nvme0n1" / "size", "16384\n");
    Put(b / "nvme0n1" / "queue" / "rotational", "0\n");
    Put(b / "nvme0n1" / "queue" / "logical_block_size", "512\n");
    // The padding around model and firmware is deliberate: the listing must return both trimmed,
    // or an exact firmware match would fail.
    Put(b / "nvme0n1" / "device" / "model", "Phison PS5021  \n");
    Put(b / "nvme0n1" / "device" / "firmware_rev", " EIFZ31.0 \n");
    Put(b / "nvme0n1" / "nvme0n1p1" / "partition", "1\n");
    // This number links partition 1 to its line in the mount table below, which also starts its
    // device field with 259:1.
    Put(b / "nvme0n1" / "nvme0n1p1" / "dev", "259:1\n");
    Put(b / "nvme0n1" / "nvme0n1p2" / "partition", "2\n");
    Put(b / "nvme0n1" / "nvme0n1p2" / "dev", "259:2\n");
    Put(b / "vda" / "size", "100\n");
    Put(b / "vda" / "queue" / "rotational", "1\n");
    Put(b / "vda" / "device" / "vendor", "0x1af4\n");
    Put(b / "loop0" / "size", "10\n");
    fs::create_directories(paths.dev / "disk" / "by-label");
    // The label uses the \x20 escape for its space. The link's target is never created, so the
    // label has to be matched through the link's text rather than by opening the device.
    fs::create_symlink("../../nvme0n1p2", paths.dev / "disk" / "by-label" / "AI\\x20cache");
    Put(paths.mountinfo, "40 28 259:1 / /media/data rw - ext4 /dev/nvme0n1p1 rw\n");
    nvme = paths.dev / "nvme0n1";
    // Entries may reach past the sparse image: only the table is ever read.
    WriteGptImage(nvme, 16384, {{kBasic, 2048, 4095, 0, "data"}, {kBasic, 4096, 4096 + 4194304, 0, "AI cache"}});
    Put(paths.dev / "vda", std::string(1024, '\0'));
  }
};

TEST(SysfsInventoryTest, ListsDisksInNameOrderWithTheirFacts) {
  FakeMachine fm;
  // Disk numbers are positions in name order after filtering: loop0 sorts before nvme0n1, yet
  // nvme0n1 is still disk 0.
  auto inv = NewSysfsInventory(fm.paths);
  auto disks = inv->ListDisks();
  ASSERT_TRUE(disks) << disks.error().message();
  ASSERT_EQ(disks->size(), 2u);  // loop0 left out
  const DiskInfo& n = (*disks)[0];
  EXPECT_EQ(n.number, 0);
  EXPECT_EQ(n.name, "nvme0n1");
  EXPECT_EQ(n.device, fm.nvme);
  EXPECT_EQ(n.model, "Phison PS5021");
  EXPECT_EQ(n.firmware, "EIFZ31.0");
  EXPECT_EQ(n.size, 16384u * 512);
  EXPECT_TRUE(n.rotational_known);
  EXPECT_FALSE(n.rotational);
  const DiskInfo& v = (*disks)[1];
  EXPECT_EQ(v.number, 1);
  EXPECT_EQ(v.vendor, "0x1af4");
  EXPECT_TRUE(v.rotational);
  EXPECT_EQ(v.firmware, "");

  auto parts = inv->Partitions(n);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].number, 1);
  EXPECT_EQ((*parts)[0].mount_points, std::vector<fs::path>{"/media/data"});
  // The table names this partition "data", but a label comes from the by-label links, and only
  // partition 2 has one.
  EXPECT_EQ((*parts)[0].label, "");
  EXPECT_EQ((*parts)[1].label, "AI cache");
  EXPECT_TRUE((*parts)[1].mount_points.empty());

  auto table = inv->ReadPartitionTable(n);
  ASSERT_TRUE(table && *table);
  EXPECT_EQ((*table)->entries.size(), 2u);
  auto none = inv->ReadPartitionTable(v);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Records every command; the handler may act like the tool would.
struct PartitionRecorder {
  // Each entry is the tool's bare file name followed by its arguments. The handler receives the
  // arguments alone, so it recognises a tool by its first option.
  std::vector<std::vector<std::string>> calls;
  std::function<CommandResult(const std::vector<std::string>&)> handler;

  // The returned function holds a pointer to this recorder, which must therefore stay in place and
  // outlive the operator using it.
  CommandRunner Runner() {
    return [this](const base::Context&, const fs::path& exe, const std::vector<std::string>& args)
               -> base::Result<CommandResult> {
      std::vector<std::string> call{exe.filename().string()};
      call.insert(call.end(), args.begin(), args.end());
      calls.push_back(call);
      CommandResult r;
      r.status.code = 0;
      // Without a handler every command succeeds with no output. The call is already recorded
      // here, so failing commands show up in calls as well.
      if (handler) r = handler(args);
      return r;
    };
  }
};

// The operator is declared last and so destroyed first, while the machine and recorder that its
// callbacks point to still exist.
struct OperatorFixture : ::testing::Test {
  FakeMachine fm;
  PartitionRecorder rec;
  bool accept = true;
  std::unique_ptr<Operator> op;

  void SetUp() override {
    LinuxOperatorOptions o;
    o.paths = fm.paths;
    // The flag is read on every call, so a test can flip it after SetUp. The virtio disk has no
    // firmware text and is refused even while the flag is true.
    o.accept_disk = [this](const DiskInfo& d) { return accept && d.firmware == "EIFZ31.0"; };
    o.run = rec.Runner();
    fs::path bin = fm.dir.path() / "bin";
    // Empty files are enough at these paths, because the recorder answers in place of running
    // them.
    for (const char* tool : {"sgdisk", "wipefs", "mkfs.ntfs", "mount", "umount"}) Put(bin / tool, "");
    o.sgdisk = bin / "sgdisk";
    o.wipefs = bin / "wipefs";
    o.mkntfs = bin / "mkfs.ntfs";
    o.mount = bin / "mount";
    o.umount = bin / "umount";
    o.mount_parent = fm.dir.path();
    op = NewLinuxOperator(std::move(o));
  }

  Change At(ChangeKind kind, int disk, int part) {
    Change c;
    c.kind = kind;
    c.disk_number = disk;
    c.partition_number = part;
    return c;
  }
};

// Hiding and showing touch only bit 62, while the two Id cases assign the whole attribute word:
// 8000000000000001 sets bits 63 and 0 and clears the rest. Where attributes and type both change,
// they must travel in a single command.
TEST_F(OperatorFixture, EachChangeBecomesOneSgdiskCall) {
  const std::string dev = fm.nvme.string();
  struct Case {
    ChangeKind kind;
    std::vector<std::string> args;
  } cases[] = {
      {ChangeKind::kHideVolume, {"--attributes=2:set:62"}},
      {ChangeKind::kSetRecoveryIdAttrs,
       {"--attributes=2:=:8000000000000001", "--typecode=2:de94bba4-06d1-4d40-a16a-bfd50179d6ac"}},
      {ChangeKind::kSetRecoveryType, {"--typecode=2:de94bba4-06d1-4d40-a16a-bfd50179d6ac"}},
      {ChangeKind::kSetBasicIdAttrs,
       {"--attributes=2:=:0000000000000000", "--typecode=2:ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"}},
      {ChangeKind::kSetBasicType, {"--typecode=2:ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"}},
      {ChangeKind::kShowVolume, {"--attributes=2:clear:62"}},
  };
  for (const auto& c : cases) {
    // One recorder serves all cases, so old calls must go before the count of one is checked.
    rec.calls.clear();
    auto r = op->Apply(base::Context(), At(c.kind, 0, 2));
    ASSERT_TRUE(r) << ChangeKindName(c.kind) << ": " << r.error().message();
    std::vector<std::string> want{"sgdisk"};
    want.insert(want.end(), c.args.begin(), c.args.end());
    want.push_back(dev);
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], want) << ChangeKindName(c.kind);
  }
}

// Each case breaks a single condition, and the empty call list shows that the checks come before
// the first command.
TEST_F(OperatorFixture, RefusesWithoutRunningAnything) {
  struct Case {
    const char* what;
    int disk, part;
    bool accept;
    const char* error;
  } cases[] = {
      {"disk not accepted", 0, 2, false, "is not an AI cache disk; refusing"},
      {"other disk", 1, 1, true, "is not an AI cache disk; refusing"},
      {"unknown disk", 7, 1, true, "disk 7 not found"},
      {"partition not in the table", 0, 5, true, "partition 5 not found"},
      {"mounted partition", 0, 1, true, "is mounted at /media/data; refusing"},
  };
  for (const auto& c : cases) {
    accept = c.accept;
    rec.calls.clear();
    auto r = op->Apply(base::Context(), At(ChangeKind::kHideVolume, c.disk, c.part));
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << c.what << ": " << r.error().message();
    EXPECT_TRUE(rec.calls.empty()) << c.what;
  }
}

// The message joins tool name, arguments, exit status and output, with the output's surrounding
// spaces and newline trimmed.
TEST_F(OperatorFixture, ToolFailureCarriesItsOutput) {
  rec.handler = [](const std::vector<std::string>&) {
    CommandResult r;
    r.status.code = 4;
    r.output = "  Could not change partition\n";
    return r;
  };
  auto r = op->Apply(base::Context(), At(ChangeKind::kHideVolume, 0, 2));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sgdisk --attributes=2:set:62 " + fm.nvme.string() + ": exit status 4: Could not change partition");
}

// Three guards are met in turn: table entries, then a boot signature without a GPT, then
// signatures reported by wipefs. Only the last needs a command.
TEST_F(OperatorFixture, InitializeRefusesDisksThatHoldData) {
  auto r = op->Apply(base::Context(), At(ChangeKind::kInitializeDisk, 0, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "target disk 0 already has partition(s); refusing to initialize");
  EXPECT_TRUE(rec.calls.empty());

  // An MBR disk (boot signature, no GPT).
  std::string mbr(16384 * 512, '\0');
  // The signature is the byte pair 55 AA at offsets 510 and 511, the end of the first sector.
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  Put(fm.nvme, mbr);
  r = op->Apply(base::Context(), At(ChangeKind::kInitializeDisk, 0, 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "target disk 0 partition style is MBR, expected GPT or RAW");

  // A blank disk whose content wipefs still recognises.
  Put(fm.nvme, std::string(16384 * 512, '\0'));
  rec.calls.clear();
  rec.handler = [](const std::vector<std::string>& args) {
    CommandResult r;
    r.status.code = 0;
    if (args[0] == "--noheadings") r.output = "ntfs\n";
    return r;
  };
  // The sysfs partition directories are still present, yet this call gets as far as wipefs, so the
  // first guard goes by the table on the disk.
  r = op->Apply(base::Context(), At(ChangeKind::kInitializeDisk, 0, 0));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("holds signatures (ntfs); refusing"), std::string::npos);
  ASSERT_EQ(rec.calls.size(), 1u);
  EXPECT_EQ(rec.calls[0][0], "wipefs");
}

TEST_F(OperatorFixture, InitializeBlankDiskMakesGptPartitionAndNtfs) {
  Put(fm.nvme, std::string(16384 * 512, '\0'));
  // The image is blank now, so the old partition directories must go as well; the handler adds the
  // new one when the partition is made.
  fs::remove_all(fm.paths.sys / "block" / "nvme0n1" / "nvme0n1p1");
  fs::remove_all(fm.paths.sys / "block" / "nvme0n1" / "nvme0n1p2");
  // The fake tools change the image as the real ones would change the disk.
  rec.handler = [this](const std::vector<std::string>& args) {
    CommandResult r;
    r.status.code = 0;
    // Each step leaves what the next one reads: first an empty table, then an entry together with
    // its sysfs directory, from which partition 1 can be found.
    if (args[0] == "--clear") WriteGptImage(fm.nvme, 16384, {});
    if (args[0] == "--new=0:0:0") {
      WriteGptImage(fm.nvme, 16384, {{kBasic, 2048, 16000, 0, "AI cache"}});
      Put(fm.paths.sys / "block" / "nvme0n1" / "nvme0n1p1" / "partition", "1\n");
    }
    return r;
  };
  auto r = op->Apply(base::Context(), At(ChangeKind::kInitializeDisk, 0, 0));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "initialized disk=0 partition=1 firmware=EIFZ31.0 size=8388608");
  const std::string dev = fm.nvme.string();
  // The order matters: wipefs has to look before anything is overwritten, and the file system
  // needs the partition to exist. The zeros in --new leave number, start and end to sgdisk.
  std::vector<std::vector<std::string>> want = {
      {"wipefs", "--noheadings", "--output", "TYPE", dev},
      {"sgdisk", "--clear", dev},
      {"sgdisk", "--new=0:0:0", "--typecode=0:ebd0a0a2-b9e5-4433-87c0-68b6b72699c7", "--change-name=0:AI cache", dev},
      {"mkfs.ntfs", "--quick", "--label", "AI cache", "--", (fm.paths.dev / "nvme0n1p1").string()},
  };
  EXPECT_EQ(rec.calls, want);
}

TEST_F(OperatorFixture, PrivateMountIsMadeAndUndone) {
  // The path is copied out because the mount handle dies with the inner block, and the checks
  // after it need the name.
  fs::path dir;
  {
    auto root = op->MountPrivate(base::Context(), 0, 2, true);
    ASSERT_TRUE(root) << root.error().message();
    dir = (*root)->path();
    EXPECT_TRUE(fs::is_directory(dir));
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], (std::vector<std::string>{"mount", "-o", "nosuid,nodev,noexec,ro", "--",
                                                      (fm.paths.dev / "nvme0n1p2").string(), dir.string()}));
  }
  // Dropping the handle is what unmounts: umount runs on the same directory, which is then
  // removed.
  ASSERT_EQ(rec.calls.size(), 2u);
  EXPECT_EQ(rec.calls[1], (std::vector<std::string>{"umount", dir.string()}));
  EXPECT_FALSE(fs::exists(dir));

  auto mounted = op->MountPrivate(base::Context(), 0, 1, false);
  ASSERT_FALSE(mounted);
  EXPECT_NE(mounted.error().message().find("is mounted at /media/data"), std::string::npos);
}

}  // namespace
}  // namespace brindell::platform::disk
