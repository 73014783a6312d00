/*
 * Checks discovery from the rules upwards: firmware prefixes and partition picks on plain records,
 * the PowerShell parsers on literal JSON, then whole searches through a FakeHost that holds
 * scripted PowerShell answers and disks. Several tests count drive opens or compare exact error
 * texts, because these show which road ran and why it stopped. The quick-status tests let tasks
 * hang and check that the deadline holds and that the tasks are told to stop. The last test runs
 * the real Linux host over a temporary tree of sysfs files and GPT images.
 */
#include "aicache/discovery.h"

#include "aicache/machine.h"
#include "aicache/test_util.h"
#include "base/file.h"
#include "base/text/text.h"
#include "platform/hardware/test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>

namespace brindell::aicache {
namespace {

using testkit::Disk;
using testkit::FakeHost;
using testkit::FakeMachine;
using testkit::Part;

// Decimal, so one of these is less than kOneGiB (1000000000 against 1073741824). Partitions meant
// to qualify therefore use at least 2.
constexpr std::uint64_t kDiscoveryGB = 1000000000ull;

TEST(FirmwareRuleTest, PrefixesAreExactAndCaseSensitive) {
  // Blanks and tabs around the text are ignored. "ELFIOZ12" has the letter O where the rule wants
  // a zero, and "EVFZ" shows that the bare prefix is enough.
  struct Case {
    const char* fw;
    bool match;
  } cases[] = {
      {"EIFZ31.6", true},  {"  EIFZ31.6\t", true}, {"ELFI0Z12", true}, {"EVFZ", true},
      {"eifz31.6", false}, {"ELFIOZ12", false},    {"XEIFZ31", false}, {"", false},
      {"   ", false},      {"EIF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PhisonAICacheFirmwareMatch(c.fw), c.match) << c.fw;
}

TEST(PickTest, CandidateRulesAndPicks) {
  auto basic = [](int n, std::uint64_t len) { return Part(0, n, kBasicDataGUID, len); };
  // This GUID is none of the four known types, so such a partition can be picked only through the
  // lone-candidate fallback.
  auto other = [](int n, std::uint64_t len) { return Part(0, n, GPTGUID{0x12345678, 1, 2, {}}, len); };
  NativePart boot = basic(1, 100 * kDiscoveryGB);
  boot.IsBoot = true;
  NativePart system = basic(1, 100 * kDiscoveryGB);
  system.IsSystem = true;
  NativePart recovery = Part(0, 4, kRecoveryGUID, 2 * kDiscoveryGB);

  // Three picks run over each list. In "one other large partition" the Basic one has only 100
  // bytes, which leaves partition 1 as the sole candidate: general and hide fall back to it, while
  // show has no fallback and gives 0. In "reserved skipped" the hide pick reaches Recovery
  // partition 4 by that same fallback. In "recovery then basic" general takes the first in the
  // list, 4, while hide prefers the Basic 5.
  struct Case {
    const char* what;
    std::vector<NativePart> parts;
    int general, hide, show;  // picked partition numbers, 0 for none
  } cases[] = {
      {"exactly 1 GiB qualifies", {basic(1, kOneGiB)}, 1, 1, 0},
      {"one byte less does not", {basic(1, kOneGiB - 1)}, 0, 0, 0},
      {"EFI of 2 GB skipped", {Part(0, 1, kEFISystemGUID, 2 * kDiscoveryGB), basic(2, 50 * kDiscoveryGB)}, 2, 2, 0},
      {"reserved skipped", {Part(0, 1, kMSReservedGUID, 2 * kDiscoveryGB), recovery}, 4, 4, 4},
      {"one other large partition", {other(1, 10 * kDiscoveryGB), basic(2, 100)}, 1, 1, 0},
      {"two other large partitions", {other(1, 10 * kDiscoveryGB), other(2, 10 * kDiscoveryGB)}, 0, 0, 0},
      {"boot never qualifies", {boot}, 0, 0, 0},
      {"system never qualifies", {system}, 0, 0, 0},
      {"recovery then basic", {recovery, basic(5, 10 * kDiscoveryGB)}, 4, 5, 4},
  };
  // Turns a null pick into 0, which no partition in the table uses as its number.
  auto num = [](const NativePart* p) { return p ? p->PartitionNumber : 0; };
  for (const auto& c : cases) {
    EXPECT_EQ(num(PickPartitionGeneral(c.parts)), c.general) << c.what;
    EXPECT_EQ(num(PickPartitionForHide(c.parts)), c.hide) << c.what;
    EXPECT_EQ(num(PickPartitionForShow(c.parts)), c.show) << c.what;
  }

  // With a type name (PowerShell road) the name decides, not the GUID.
  NativePart named = Part(0, 1, GPTGUID{}, 10 * kDiscoveryGB);
  // The leading blank defeats the comparison, and because the name is not empty the GUID is not
  // consulted either.
  named.Type = " Recovery";
  EXPECT_FALSE(IsAICacheCandidatePart(named));  // not trimmed here: the reader trims
  // Case is ignored, so the upper-case name counts as Recovery, and that makes the partition a
  // candidate.
  named.Type = "RECOVERY";
  EXPECT_TRUE(IsRecoveryPart(named));
  EXPECT_TRUE(IsAICacheCandidatePart(named));
}

TEST(PickTest, SmallestKnownSizeWinsAndZeroCountsAsLargest) {
  // Sizes 0, 2000 and 512 GB must come out as disks 2, 1, 0, the unknown size going last although
  // it is numerically the smallest.
  std::vector<NativeDisk> disks = {Disk(0, "EIFZ", 0, {}), Disk(1, "EIFZ", 2000 * kDiscoveryGB, {}),
                                   Disk(2, "EIFZ", 512 * kDiscoveryGB, {})};
  SortBySizeZeroLast(disks);
  EXPECT_EQ(disks[0].DiskNumber, 2);
  EXPECT_EQ(disks[1].DiskNumber, 1);
  EXPECT_EQ(disks[2].DiskNumber, 0);
}

TEST(PowerShellParseTest, SSDTableRowsAndDeviceIds) {
  // Six rows give four entries. Numbers, numeric strings and padded strings all serve as ids, and
  // 1.0 becomes 1, but "disk5" and the empty id name no disk and are dropped without failing the
  // rest.
  auto table = ParseSSDTable(
      R"([{"DeviceId":2,"FirmwareVersion":" EIFZ1 ","FriendlyName":" Phison ","Size":512},)"
      R"({"DeviceId":"3","FirmwareVersion":"X","Size":1},{"DeviceId":" 4 ","Size":2},)"
      R"({"DeviceId":"disk5","Size":3},{"DeviceId":"","Size":4},{"DeviceId":1.0,"Size":5}])");
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->size(), 4u);
  EXPECT_EQ(table->at(2).FirmwareVersion, "EIFZ1");
  EXPECT_EQ(table->at(2).FriendlyName, "Phison");
  EXPECT_EQ(table->at(2).Size, 512u);
  EXPECT_EQ(table->at(3).Size, 1u);
  EXPECT_EQ(table->at(4).Size, 2u);
  EXPECT_EQ(table->at(1).Size, 5u);

  // A single result may come as a bare object instead of an array, and it must parse to the same
  // kind of table.
  auto one = ParseSSDTable(R"({"DeviceId":"7","FirmwareVersion":"EVFZ"})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->at(7).FirmwareVersion, "EVFZ");

  auto bad = ParseSSDTable("{not json");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "parse PhysicalDisk JSON: "));
  // The message has to carry a second part introduced by "(also ", not just the prefix.
  EXPECT_NE(bad.error().message().find(" (also "), std::string::npos);
  // Valid JSON is not enough: array elements that are not objects are an error.
  EXPECT_FALSE(ParseSSDTable("[1,2]"));

  // The fraction is cut off, not rounded: 2.9 gives "2", not "3".
  EXPECT_EQ(PSDeviceIDString(base::Json(2.9)), "2");
}

TEST(PowerShellParseTest, PartitionRows) {
  // Output may begin with a byte order mark and be surrounded by blanks. The drive letter here is
  // a NUL character, which must be read as no letter.
  auto rows = ParsePartitionRows(
      "\xEF\xBB\xBF [{\"PartitionNumber\":3,\"Type\":\" Recovery \",\"Size\":2147483648,\"IsBoot\":false,"
      "\"IsSystem\":false,\"IsHidden\":true,\"DriveLetter\":\"\\u0000\"}] ");
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Type, "Recovery");
  EXPECT_EQ((*rows)[0].DriveLetter, "");
  EXPECT_TRUE((*rows)[0].IsHidden);
  auto parts = PartsFromPowerShellRows(1, *rows);
  // The row has only a type name; the GUID is filled in from it, so code that looks at either one
  // agrees.
  EXPECT_EQ(parts[0].TypeGUID, kRecoveryGUID);
  EXPECT_EQ(parts[0].DiskNumber, 1);

  // Blank output means no partitions and is not a parse error, unlike the cut-off array below.
  auto empty = ParsePartitionRows("  \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto bad = ParsePartitionRows("[{");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::HasPrefix(bad.error().message(), "parse Partition JSON: "));
  // A number past int must not wrap onto another partition (2^32 + 3 is not 3).
  EXPECT_FALSE(ParsePartitionRows(R"([{"PartitionNumber":4294967299}])"));
  // The same number written as a float takes a different path through JSON, so it has to be
  // refused separately.
  EXPECT_FALSE(ParsePartitionRows(R"([{"PartitionNumber":4294967299.0}])"));
  auto huge = ParsePartitionRows(R"([{"PartitionNumber":2,"Size":1e30}])");
  ASSERT_TRUE(huge) << huge.error().message();
  // Sizes are clamped where partition numbers are refused: 1e30 becomes the largest 64-bit value.
  EXPECT_EQ((*huge)[0].Size, UINT64_MAX);

  // Sizes printed as floats or below zero; a value of the wrong type names its field.
  auto odd = ParsePartitionRows(R"([{"PartitionNumber":2.0,"Size":-5,"FileSystemLabel":"L"},{"Size":7.9}])");
  // Whole floats are accepted as numbers, a negative size becomes 0 and 7.9 is cut to 7. The
  // second row has no PartitionNumber and still parses.
  ASSERT_TRUE(odd) << odd.error().message();
  EXPECT_EQ((*odd)[0].PartitionNumber, 2);
  EXPECT_EQ((*odd)[0].Size, 0u);
  EXPECT_EQ((*odd)[0].Label, "L");
  EXPECT_EQ((*odd)[1].Size, 7u);
  auto wrong = ParsePartitionRows(R"([{"PartitionNumber":1,"IsBoot":"yes"}])");
  ASSERT_FALSE(wrong);
  // The whole text is compared, since the field's name and both types are what make the error
  // useful.
  EXPECT_EQ(wrong.error().message(), R"(parse Partition JSON: field "IsBoot": want boolean, got string)");
}

// PowerShell that knows two matching SSDs and one other.
void PowerShellWithDisks(FakeHost& h) {
  // Disks 0, 1 and 2 pass the firmware rule, with 2 TB, an unknown size and 512 GB, so disk 2
  // should win. Disk 3 has the smallest size of all but the wrong firmware.
  h.powershell.emplace(SSDQueryScript(),
                       std::string(R"([{"DeviceId":0,"FirmwareVersion":"EIFZ9","FriendlyName":"Big","Size":2000000000000},)"
                                   R"({"DeviceId":1,"FirmwareVersion":"EIFZ9","FriendlyName":"Zero","Size":0},)"
                                   R"({"DeviceId":2,"FirmwareVersion":"EVFZ1","FriendlyName":"Small","Size":512000000000},)"
                                   R"({"DeviceId":3,"FirmwareVersion":"SAMSUNG","Size":1}])"));
  // Only disk 2 has a scripted answer, so choosing another disk would not lead to these
  // partitions. Partition 1 is ruled out as a system partition and by its size, which leaves
  // Recovery partition 2.
  h.powershell.emplace(PartitionQueryScript(2),
                       std::string(R"([{"PartitionNumber":1,"Type":"System","Size":300000000,"IsSystem":true},)"
                                   R"({"PartitionNumber":2,"Type":"Recovery","Size":100000000000,"IsHidden":false,)"
                                   R"("DriveLetter":""}])"));
}

TEST(DiscoveryTest, PowerShellRoadPicksSmallestDiskAndItsPartition) {
  FakeHost h;
  PowerShellWithDisks(h);
  int opens = 0;
  // Counts drive opens; the zero expected below shows that the PowerShell road answers from its
  // two queries alone.
  h.on_open = [&](const base::Context&) { ++opens; };
  auto found = NativeEnumerateAICache(base::Context(), h);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Disk.DiskNumber, 2);
  EXPECT_EQ(found->Partition.PartitionNumber, 2);
  EXPECT_EQ(opens, 0);

  auto info = NativeToAICacheInfo(h, *found);
  // The name and revision come from the SSD table's row, as no device was read.
  EXPECT_EQ(info.ModelName, "Small");
  EXPECT_EQ(info.FirmwareVersion, "EVFZ1");
  EXPECT_FALSE(info.Hidden);  // Recovery without a letter, but Get-Partition did not report it hidden
  EXPECT_EQ(*GetAICachePath(base::Context(), h), "\\\\?\\HardDisk2Partition2");
}

TEST(DiscoveryTest, PowerShellFindingNothingEndsDiscovery) {
  FakeHost h;
  h.powershell.emplace(SSDQueryScript(), std::string(R"([{"DeviceId":0,"FirmwareVersion":"SAMSUNG"}])"));
  int opens = 0;
  h.on_open = [&](const base::Context&) { ++opens; };
  // The native road would accept this disk. It is here to prove that an empty PowerShell answer is
  // final and the drives are left alone.
  h.disks[0] = Disk(0, "EIFZ1", 10, {Part(0, 1, kBasicDataGUID, 10 * kDiscoveryGB)});
  auto found = NativeEnumerateAICache(base::Context(), h);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "aicache not found by powershell script logic: no AI Cache disk (Get-PhysicalDisk MediaType=SSD and "
            "firmware EIFZ*/ELFI0Z*/EVFZ* prefix)");
  EXPECT_TRUE(IsNotFoundSentinel(found.error()));
  EXPECT_EQ(opens, 0);

  // The old answer is erased first because emplace does not replace the value of an existing key.
  h.powershell.erase(SSDQueryScript());
  h.powershell.emplace(SSDQueryScript(), std::string(R"([{"DeviceId":2,"FirmwareVersion":"EIFZ1"}])"));
  // At 100 bytes the Basic partition misses the 1 GiB minimum, so the fallback rejects it too. The
  // failure now comes from the partition step and names the disk.
  h.powershell.emplace(PartitionQueryScript(2), std::string(R"([{"PartitionNumber":1,"Type":"Basic","Size":100}])"));
  found = NativeEnumerateAICache(base::Context(), h);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(),
            "aicache not found by powershell script logic: no Basic/Recovery AI Cache partition on disk 2");
}

TEST(DiscoveryTest, NativeRoadWhenPowerShellIsMissing) {
  FakeHost h;  // no scripts: PowerShell "missing"
  NativeDisk rotating = Disk(0, "EIFZ1", 100 * kDiscoveryGB, {Part(0, 1, kBasicDataGUID, 10 * kDiscoveryGB)});
  // The firmware and the partition would do; the seek penalty alone rules this disk out.
  rotating.IncursSeekPenalty = true;
  h.disks[0] = rotating;
  h.disks[1] = Disk(1, "EIFZ1", 900 * kDiscoveryGB, {});  // MBR or blank: no partitions
  // The smallest disk, with a usable partition, yet the firmware rule drops it before sizes are
  // compared.
  h.disks[2] = Disk(2, "SAMSUNG", 1 * kDiscoveryGB, {Part(2, 1, kBasicDataGUID, 10 * kDiscoveryGB)});
  // Numbers 3 and 4 are left empty, so the scan has to get past drives that do not exist. The 2 GB
  // partition is large enough and is skipped for its EFI type, which leaves partition 2.
  NativeDisk unknown_seek = Disk(5, "ELFI0Z2", 800 * kDiscoveryGB, {Part(5, 1, kEFISystemGUID, 2 * kDiscoveryGB),
                                                           Part(5, 2, kRecoveryGUID, 100 * kDiscoveryGB)});
  // The penalty flag is set but marked as unknown, and in that case it must not exclude the disk.
  unknown_seek.SeekPenaltyKnown = false;
  unknown_seek.IncursSeekPenalty = true;
  h.disks[5] = unknown_seek;
  h.letters[{5, 2}] = "";
  auto found = NativeEnumerateAICache(base::Context(), h);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Disk.DiskNumber, 5);
  EXPECT_EQ(found->Partition.PartitionNumber, 2);
  auto info = CheckAICache(base::Context(), h);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Hidden);  // Recovery, no letter, native road
  // With no SSD table there is no friendly name, so the device's own vendor and product text is
  // used.
  EXPECT_EQ(info->ModelName, "NVMe Phison");
  EXPECT_EQ(info->FirmwareVersion, "ELFI0Z2");

  // Each remaining disk fails a different rule, so nothing is left to find. CheckAICache then
  // reports its fixed text, while GetAICachePath lets the native road's message through.
  h.disks.erase(5);
  auto none = CheckAICache(base::Context(), h);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "[aiCacheExist]False");
  auto path = GetAICachePath(base::Context(), h);
  ASSERT_FALSE(path);
  EXPECT_EQ(path.error().message(), "no AI Cache disk (firmware EIFZ*/ELFI0Z*/EVFZ* prefix, SSD-like seek penalty)");
}

TEST(DiscoveryTest, SSDTableFirmwareAndNameWinOverTheDevice) {
  FakeHost h;
  h.powershell.emplace(SSDQueryScript(), std::string("not json"));  // the PowerShell road fails, not "nothing found"
  // The row's firmware replaces the one the device reports, which would not pass the firmware
  // rule.
  auto table = SSDTable{{3, PhysicalDiskPSSupplement{"EIFZ7", "Phison E31", 0}}};
  h.disks[3] = Disk(3, "GARBLED", 10, {Part(3, 1, kBasicDataGUID, 10 * kDiscoveryGB)});
  auto d = ReadPhysicalDisk(base::Context(), h, 3, &table);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Firmware, "EIFZ7");
  EXPECT_EQ(d->FriendlyName, "Phison E31");
  // With no table the device's revision stands and the name stays empty.
  d = ReadPhysicalDisk(base::Context(), h, 3, nullptr);
  EXPECT_EQ(d->Firmware, "GARBLED");
  EXPECT_EQ(d->FriendlyName, "");
}

TEST(DiscoveryTest, ChangesNeedTheAICacheLabel) {
  FakeHost h;
  // Partition 1 comes first and is as large as partition 2, so the general pick would take it.
  // Only the label, matched without regard to case, moves the hide pick to 2.
  h.disks[0] = Disk(0, "EIFZ1", 10, {Part(0, 1, kBasicDataGUID, 50 * kDiscoveryGB, "Data"),
                                    Part(0, 2, kBasicDataGUID, 50 * kDiscoveryGB, "ai CACHE"),
                                    Part(0, 3, kRecoveryGUID, 50 * kDiscoveryGB, "Recovery")});
  auto hide = NativeFindForHide(base::Context(), h);
  ASSERT_TRUE(hide) << hide.error().message();
  EXPECT_EQ(hide->Partition.PartitionNumber, 2);
  // The one labelled partition is Basic, so there is nothing to show among the labelled ones.
  // Recovery partition 3 would fit but for its label, and the error names it.
  auto show = NativeFindForShow(base::Context(), h);
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().message(), "partition 3 on disk 0 is not labelled \"AI cache\"; refusing to change it");

  // The lone large partition that only passes the first tests is never changed.
  h.disks[0] = Disk(0, "EIFZ1", 10, {Part(0, 1, GPTGUID{1, 2, 3, {}}, 50 * kDiscoveryGB, "")});
  hide = NativeFindForHide(base::Context(), h);
  ASSERT_FALSE(hide);
  EXPECT_EQ(hide.error().message(), "partition 1 on disk 0 is not labelled \"AI cache\"; refusing to change it");
  // The same partition with the right label: the hide pick falls back to it, but its type is
  // neither Basic nor Recovery, so it is still refused. As the label is present, the message is
  // the general one.
  h.disks[0] = Disk(0, "EIFZ1", 10, {Part(0, 1, GPTGUID{1, 2, 3, {}}, 50 * kDiscoveryGB, "AI cache")});
  hide = NativeFindForHide(base::Context(), h);
  ASSERT_FALSE(hide);
  EXPECT_EQ(hide.error().message(), "no unambiguous AI Cache partition to hide on disk 0");
  show = NativeFindForShow(base::Context(), h);
  ASSERT_FALSE(show);
  EXPECT_EQ(show.error().message(), "no hidden (Recovery-type) AI Cache partition on disk 0");
}

TEST(QuickStatusTest, FoundPartitionBecomesTheStatus) {
  FakeMachine fm;
  // A Recovery partition without a type name or drive letter, which is what makes the status
  // hidden below.
  fm.host->disks[1] = Disk(1, "EIFZ1", 10, {Part(1, 4, kRecoveryGUID, 50 * kDiscoveryGB)});
  auto q = DetectQuickStatus(fm.m);
  EXPECT_TRUE(q.Exists);
  EXPECT_EQ(q.DiskID, 1);
  EXPECT_EQ(q.PartitionID, 4);
  EXPECT_EQ(q.Path, "\\\\?\\HardDisk1Partition4");
  EXPECT_TRUE(q.Hidden);
  EXPECT_TRUE(q.Accessible);
  auto env = ToJSON(DetectEnvironmentStatus(fm.m));
  // The drive_letter and error keys are absent because their texts are empty. The path's
  // backslashes look doubled because JSON escapes them.
  EXPECT_EQ(base::EncodeJSON(env),
            R"({"present":true,"partition_found":true,"disk_number":1,"partition_number":4,"model_name":"NVMe Phison",)"
            R"("firmware_version":"EIFZ1","path":"\\\\?\\HardDisk1Partition4","hidden":true,"accessible":true})");
}

TEST(QuickStatusTest, SlowDiscoveryFallsBackAfterTheDeadline) {
  FakeMachine fm;
  // The late tasks outlive this test, so they share what they write rather
  // than pointing into this frame.
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // Opening a drive blocks for up to 30 seconds, far past the 1 second deadline given below, and
  // records whether the context had ended by the time the wait was over.
  fm.host->on_open = [stopped](const base::Context& ctx) {
    ctx.WaitFor(std::chrono::seconds(30));
    if (ctx.Done()) stopped->store(true);
  };
  fm.host->disks[0] = Disk(0, "EIFZ1", 10, {Part(0, 1, kBasicDataGUID, 50 * kDiscoveryGB)});
  auto fallbacks = std::make_shared<std::atomic<int>>(0);
  fm.m.fallback_status = [fallbacks](const base::Context&) {
    ++*fallbacks;
    QuickStatus q;
    // An odd negative disk number and a partition number, both of which must come back as -1,
    // while the model name is kept.
    q.DiskID = -7;
    q.PartitionID = 3;
    q.ModelName = "from probe";
    return q;
  };
  auto start = std::chrono::steady_clock::now();
  auto q = DetectQuickStatus(fm.m, std::chrono::seconds(1));
  // The bound is generous for slow machines but still below the 30 second wait, so a call that sat
  // out the hang would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(fallbacks->load(), 1);
  EXPECT_FALSE(q.Exists);
  EXPECT_EQ(q.DiskID, -1);
  EXPECT_EQ(q.PartitionID, -1);
  EXPECT_EQ(q.ModelName, "from probe");
  // The late task was told to stop.
  for (int i = 0; i < 1000 && !stopped->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The polling gives up after about 20 seconds, before the 30 second wait could run out by
  // itself, so the flag shows a real cancellation.
  EXPECT_TRUE(stopped->load());
}

TEST(QuickStatusTest, ASlowFallbackDoesNotStretchTheDeadline) {
  // Discovery and probe both hang until told to stop: the call still ends at
  // its deadline with the "nothing found" record, and both tasks are stopped.
  FakeMachine fm;
  // A counter rather than a flag, because the discovery task and the probe each have to report
  // that they were stopped. It is shared because both may outlive the test's frame.
  auto stopped = std::make_shared<std::atomic<int>>(0);
  auto hang = [stopped](const base::Context& ctx) {
    ctx.WaitFor(std::chrono::seconds(60));
    if (ctx.Done()) ++*stopped;
  };
  fm.host->on_open = hang;
  fm.host->disks[0] = Disk(0, "EIFZ1", 10, {Part(0, 1, kBasicDataGUID, 50 * kDiscoveryGB)});
  fm.m.fallback_status = [hang](const base::Context& ctx) {
    hang(ctx);
    QuickStatus q;
    // These values arrive after the deadline and must not show up in the result.
    q.DiskID = 4;
    q.ModelName = "too late";
    return q;
  };
  auto start = std::chrono::steady_clock::now();
  auto q = DetectQuickStatus(fm.m, std::chrono::milliseconds(300));
  // Half of the 60 second hang: waiting for either task to finish would break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_FALSE(q.Exists);
  EXPECT_EQ(q.DiskID, -1);
  EXPECT_EQ(q.PartitionID, -1);
  EXPECT_EQ(q.ModelName, "");
  // The tasks end some time after the call has returned, so the count is polled for up to about 20
  // seconds, still well short of the 60 second wait.
  for (int i = 0; i < 1000 && stopped->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(stopped->load(), 2);
}

TEST(QuickStatusTest, AFailedDiscoveryWaitsForTheProbe) {
  FakeMachine fm;  // no disks: discovery fails at once
  fm.m.fallback_status = [](const base::Context& ctx) {
    // The probe is slower than the failing discovery but far quicker than the 20 second deadline,
    // so its record must be awaited rather than given up.
    ctx.WaitFor(std::chrono::milliseconds(50));
    QuickStatus q;
    q.DiskID = 2;
    q.ModelName = "probe";
    return q;
  };
  auto q = DetectQuickStatus(fm.m, std::chrono::seconds(20));
  // An ordinary disk number from the probe is kept, unlike the negative one in the slow-discovery
  // test.
  EXPECT_EQ(q.DiskID, 2);
  EXPECT_EQ(q.PartitionID, -1);
  EXPECT_EQ(q.ModelName, "probe");
}

TEST(QuickStatusTest, NoDiskGivesMinusOnes) {
  FakeMachine fm;
  auto env = ToJSON(DetectEnvironmentStatus(fm.m));
  EXPECT_EQ(base::EncodeJSON(env),
            R"({"present":false,"partition_found":false,"disk_number":-1,"partition_number":-1,"hidden":false,)"
            R"("accessible":false})");
}

// The Linux host over a fake /sys and /dev holding GPT images.
TEST(LinuxHostTest, FindsTheCacheOnTheSsdWithTheFirmware) {
  std::string t = (fs::temp_directory_path() / "aicache-host-XXXXXX").string();
  // mkdtemp writes the final name over the X characters in place, so it needs the writable buffer
  // of t rather than a literal.
  fs::path dir = mkdtemp(t.data());
  auto put = [](const fs::path& p, const std::string& s) {
    // Parent directories are made on the way, so each call can name a file deep in the tree
    // directly.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s;
  };
  platform::disk::SysfsPaths paths{dir / "sys", dir / "dev", dir / "mountinfo"};
  fs::create_directories(paths.dev);
  fs::path b = paths.sys / "block";
  // sda: the system disk, mounted at /; nvme0n1: the cache SSD.
  put(b / "sda" / "size", "4000000\n");
  // The revision is in device/rev for this disk and in device/firmware_rev for the NVMe one; the
  // host has to read both layouts.
  put(b / "sda" / "device" / "rev", "0B2Q\n");
  put(b / "sda" / "queue" / "rotational", "0\n");
  put(b / "sda" / "sda1" / "partition", "1\n");
  // The device number 8:1 ties this partition to the mountinfo line below, which mounts it at "/".
  put(b / "sda" / "sda1" / "dev", "8:1\n");
  put(b / "nvme0n1" / "size", "1000000000\n");
  put(b / "nvme0n1" / "device" / "firmware_rev", "EIFZ31\n");
  put(b / "nvme0n1" / "device" / "model", "PS5031\n");
  put(b / "nvme0n1" / "queue" / "rotational", "0\n");
  put(paths.mountinfo, "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  const char* basic = "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7";
  platform::disk::testkit::WriteGptImage(paths.dev / "sda", 4096, {{basic, 34, 40000000, 0, "root"}});
  // The first entry is excluded by its EFI type, so the pick has to be the second.
  platform::disk::testkit::WriteGptImage(paths.dev / "nvme0n1", 4096,
                                         {{"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", 34, 5000000, 0, "EFI"},
                                          {basic, 5000001, 90000000, 0, "AI cache"}});
  auto host = NewLinuxDiscoveryHost(paths);
  // The Linux host refuses PowerShell with a plain error, so this call also exercises the switch
  // to the native road.
  auto found = NativeEnumerateAICache(base::Context(), *host);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->Disk.DiskNumber, 0);  // nvme0n1 sorts first
  // No vendor file was written, so the text is the model alone, without a leading blank.
  EXPECT_EQ(found->Disk.VendorProduct, "PS5031");
  EXPECT_EQ(found->Partition.PartitionNumber, 2);
  EXPECT_EQ(found->Partition.Label, "AI cache");
  // Disk 1 is sda. Its partition has the Basic type, and it is the mount at "/" that marks it as
  // system and keeps it from being a candidate.
  auto root = ReadPhysicalDisk(base::Context(), *host, 1, nullptr);
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->Partitions.at(0).IsSystem);
  EXPECT_FALSE(IsAICacheCandidatePart(root->Partitions.at(0)));
  // The tree holds two disks, numbered 0 and 1, so 2 must be an error and not an empty disk.
  EXPECT_FALSE(host->OpenPhysicalDisk(base::Context(), 2));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindell::aicache
