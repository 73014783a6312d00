/*
 * Checks the firmware match, the row decoder and the whole status lookup without PowerShell: a
 * fake runner returns canned JSON and records each script it is given. The recorded scripts show
 * how far a lookup went, since a disk query that yields no match must not be followed by a
 * partition query.
 */
#include "utils/aicache_status.h"

#include "base/file.h"

#include <gtest/gtest.h>

#include <map>

namespace brindell::utils {
namespace {

// An unreadable file gives an empty string, which decodes to no rows, so the fault shows up in the
// expectations that follow.
std::string Fixture(const char* name) {
  auto text = base::ReadFile(std::string(BRINDELL_TESTDATA_DIR) + "/" + name);
  return text ? *text : std::string();
}

// Answers the disk script with disks and each partition script by its disk number.
struct FakePowerShell {
  std::string disks;
  std::map<int, std::string> partitions;
  // Kept in call order, so index 0 is the disk script and index 1 the partition script.
  std::vector<std::string> scripts;

  PowerShellRunner Runner() {
    // Captures this, so the fake has to outlive the runner, and changes to its answers take effect
    // in later runs.
    return [this](const std::string& script) -> base::Result<std::string> {
      scripts.push_back(script);
      if (script.find("Get-PhysicalDisk") != std::string::npos) return disks;
      for (const auto& [disk, out] : partitions) {
        // The space after the number keeps disk 5 from matching a script for disk 50.
        if (script.find("-DiskNumber " + std::to_string(disk) + " ") != std::string::npos) return out;
      }
      // A disk without an entry fails, which is how a test simulates a broken partition script.
      return base::Err("script failed");
    };
  }
};

TEST(FirmwareMatchTest, Prefixes) {
  for (const char* yes : {"EIFZ", "EIFZ31.2", "ELFI0Z10", " EVFZ1 "}) EXPECT_TRUE(PhisonAICacheFirmwareMatch(yes)) << yes;
  // "ELFIOZ10" has the letter O where the real prefix has a zero, and "EIF" is one character
  // short.
  for (const char* no : {"eifz31", "ELFIOZ10", "EIF", "", "XEIFZ"}) EXPECT_FALSE(PhisonAICacheFirmwareMatch(no)) << no;
}

TEST(DecodePowerShellArrayTest, EmptyNullObjectAndTypes) {
  std::vector<aicacheDiskRow> disks;
  EXPECT_TRUE(decodePowerShellArray("\xEF\xBB\xBF null \r\n", &disks));
  EXPECT_TRUE(disks.empty());
  EXPECT_TRUE(decodePowerShellArray("", &disks));
  EXPECT_FALSE(decodePowerShellArray("{\"DeviceId\":1}", &disks));  // the scripts always print an array
  // The number is quoted, and the decoder does not convert strings.
  EXPECT_FALSE(decodePowerShellArray("[{\"DeviceId\":\"1\"}]", &disks));
  ASSERT_TRUE(decodePowerShellArray(Fixture("disks.json"), &disks));
  ASSERT_EQ(disks.size(), 4u);
  EXPECT_EQ(disks[1].DeviceID, 1);
  // The value does not fit in 32 bits, so this also guards the field's width.
  EXPECT_EQ(disks[1].Size, 1000204886016u);
  std::vector<aicachePartitionRow> parts;
  ASSERT_TRUE(decodePowerShellArray(Fixture("partitions_hidden.json"), &parts));
  EXPECT_TRUE(parts[2].IsHidden);
  // Decoding leaves the NUL letter as it came; only the status lookup trims it.
  EXPECT_EQ(parts[2].DriveLetter, std::string(1, '\0'));
}

TEST(AICacheStatusTest, SmallestMatchingSSDAndHiddenRecoveryPartition) {
  FakePowerShell ps;
  ps.disks = Fixture("disks.json");
  ps.partitions[2] = Fixture("partitions_hidden.json");
  AICacheInfo info = GetAICacheStatusWith(ps.Runner());
  // 512 GB beats 1 TB; of the two 512 GB disks the first listed stays chosen.
  EXPECT_EQ(info.DiskID, 2);
  EXPECT_EQ(info.ModelName, "Phison AI SSD 512GB");
  // The spaces remain: trimming serves the match alone, and the record carries the firmware text
  // as reported.
  EXPECT_EQ(info.FWVersion, " ELFI0Z10 ");
  EXPECT_TRUE(info.Exists);
  EXPECT_EQ(info.PartitionID, 3);
  EXPECT_EQ(info.Path, "\\\\?\\HardDisk2Partition3");
  EXPECT_EQ(info.DriveLetter, "");
  EXPECT_TRUE(info.Hidden);
  EXPECT_TRUE(info.Accessible);
  ASSERT_EQ(ps.scripts.size(), 2u);
  EXPECT_EQ(ps.scripts[1], AICachePartitionScript(2));
  EXPECT_NE(ps.scripts[1].find("Get-Partition -DiskNumber 2 |"), std::string::npos);
}

TEST(AICacheStatusTest, LetteredPartitionIsNotHidden) {
  FakePowerShell ps;
  ps.disks = R"([{"DeviceId":5,"FriendlyName":"AI","FirmwareVersion":"EVFZ2","Size":1}])";
  ps.partitions[5] = Fixture("partitions_lettered.json");
  AICacheInfo info = GetAICacheStatusWith(ps.Runner());
  EXPECT_TRUE(info.Exists);
  EXPECT_EQ(info.PartitionID, 4);
  EXPECT_EQ(info.DriveLetter, "E");
  EXPECT_FALSE(info.Hidden);
}

TEST(AICacheStatusTest, NothingUsable) {
  FakePowerShell ps;
  ps.disks = R"([{"DeviceId":5,"FriendlyName":"AI","FirmwareVersion":"EVFZ2","Size":1}])";
  ps.partitions[5] = Fixture("partitions_none.json");
  AICacheInfo info = GetAICacheStatusWith(ps.Runner());
  // The disk matched, so its facts stay in the record although no partition qualified.
  EXPECT_EQ(info.DiskID, 5);
  EXPECT_EQ(info.FWVersion, "EVFZ2");
  EXPECT_FALSE(info.Exists);
  EXPECT_EQ(info.PartitionID, -1);

  // The runner refers to this same fake, so clearing the map is enough to make the next lookup's
  // second script fail.
  ps.partitions.clear();  // the partition script fails
  info = GetAICacheStatusWith(ps.Runner());
  EXPECT_EQ(info.DiskID, 5);
  EXPECT_FALSE(info.Exists);

  // No text, no rows, malformed JSON and a valid disk with other firmware all have to end after
  // the one disk script.
  for (const char* disks : {"", "null", "[]", "{broken", R"([{"DeviceId":0,"FirmwareVersion":"4B2Q","Size":1}])"}) {
    FakePowerShell none;
    none.disks = disks;
    AICacheInfo empty = GetAICacheStatusWith(none.Runner());
    // The last case lists disk 0, so -1 proves that a disk failing the match leaves no trace.
    EXPECT_EQ(empty.DiskID, -1) << disks;
    EXPECT_FALSE(empty.Exists);
    EXPECT_EQ(none.scripts.size(), 1u);
  }

  // No PowerShell at all (this system's runner): the untouched record, and
  // no partition script after the failed disk script.
  int runs = 0;
  AICacheInfo none = GetAICacheStatusWith([&](const std::string&) -> base::Result<std::string> {
    ++runs;
    return base::Err("PowerShell storage cmdlets are not available on this system");
  });
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(none.Exists);
  EXPECT_EQ(none.DiskID, -1);
  EXPECT_EQ(none.PartitionID, -1);
  EXPECT_EQ(none.ModelName, "");
}

}  // namespace
}  // namespace brindell::utils
