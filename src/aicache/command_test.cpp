#include "aicache/command.h"

#include "aicache/env_repair.h"
#include "aicache/test_util.h"
#include "base/error/command.h"
#include "base/file.h"
#include "base/text/text.h"

#include <CLI/CLI.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

namespace brindell::aicache {
namespace {

using testkit::Disk;
using testkit::FakeMachine;
using testkit::Part;

constexpr std::uint64_t kGB = 1000000000ull;

struct Outcome {
  int status = 0;
  std::string error;  // the one line the command root would print
  std::string out;
  std::string help;
};

// Runs args under a root the way the program's command root does.
Outcome Exec(FakeMachine& fm, std::vector<std::string> args) {
  auto machine = std::make_shared<Machine>(fm.m);
  CLI::App root("test", "brindell");
  NewAicacheRootCmd(root, machine);
  std::reverse(args.begin(), args.end());
  Outcome o;
  ::testing::internal::CaptureStdout();
  try {
    root.parse(args);
  } catch (const CLI::CallForHelp&) {
    o.help = root.help();
  } catch (const CLI::ParseError& e) {
    o.status = 1;
    o.error = e.what();
  } catch (const base::CommandError& e) {
    o.status = 1;
    o.error = e.error.message();
  }
  o.help += ::testing::internal::GetCapturedStdout();
  o.out = *fm.out;
  return o;
}

void CacheDisk(FakeMachine& fm, GPTGUID type) {
  fm.host->disks[1] = Disk(1, "EIFZ31", 512 * kGB, {Part(1, 1, kEFISystemGUID, 2 * kGB, "EFI"),
                                                   Part(1, 2, type, 400 * kGB)});
}

TEST(AicacheCommandTest, CheckWithoutDiskPrintsTheFalseLinesAndFails) {
  for (auto args : {std::vector<std::string>{"aicache", "check"}, {"aicache", "check", "--verbose"}}) {
    FakeMachine fm;
    Outcome o = Exec(fm, args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.error, "Phison AICache was not detected");
    EXPECT_EQ(o.out,
              "[aiCacheExist]False\n[DETAIL] No matching Phison AI Cache disk/partition (firmware EIFZ*/ELFI0Z*/EVFZ* "
              "prefix, >1GiB Basic or Recovery).\n");
  }
}

TEST(AicacheCommandTest, CheckAndGetPathWithTheCache) {
  FakeMachine fm;
  CacheDisk(fm, kRecoveryGUID);
  Outcome o = Exec(fm, {"aicache", "check"});
  EXPECT_EQ(o.status, 0) << o.error;
  EXPECT_EQ(o.out,
            "[DETAIL] disk number=1 partition number=2\n"
            "[DETAIL] model/vendor string=\"NVMe Phison\" firmware=\"EIFZ31\" driveLetter=\"\"\n"
            "[DETAIL] NT path=\\\\?\\HardDisk1Partition2\n"
            "[aiCacheExist]True, [MN]NVMe Phison, [path]\\\\?\\HardDisk1Partition2, [fw]EIFZ31\n");

  fm.out->clear();
  o = Exec(fm, {"aicache", "get_path"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "[DETAIL] result path=\\\\?\\HardDisk1Partition2\n\\\\?\\HardDisk1Partition2\n");

  FakeMachine none;
  o = Exec(none, {"aicache", "get_path"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.error,
            "failed to get path: no AI Cache disk (firmware EIFZ*/ELFI0Z*/EVFZ* prefix, SSD-like seek penalty)");
  EXPECT_EQ(o.out, "");
}

TEST(AicacheCommandTest, DumpRowsOrNull) {
  FakeMachine fm;
  Outcome o = Exec(fm, {"aicache", "dump", "--verbose"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "null\n");

  fm.host->disks[0] = Disk(0, "SAMSUNG", 0, {});  // no partitions: left out
  CacheDisk(fm, kBasicDataGUID);
  fm.out->clear();
  o = Exec(fm, {"aicache", "dump"});
  EXPECT_EQ(o.out, R"([
  {
    "disk": 1,
    "firmware": "EIFZ31",
    "firmware_ioctl_revision": "EIFZ31",
    "vendor_product": "NVMe Phison",
    "size": 512000000000,
    "match_firmware": true,
    "partitions": [
      {
        "partition_number": 1,
        "length_gb": 1.862645149230957,
        "is_service": false,
        "is_ai_cache_candidate": false
      },
      {
        "partition_number": 2,
        "length_gb": 372.5290298461914,
        "is_service": false,
        "is_ai_cache_candidate": true
      }
    ]
  }
]
)");
}

TEST(AicacheCommandTest, OperationsWrapTheirFailuresAndTakeTheirDefaults) {
  FakeMachine fm;
  CacheDisk(fm, kRecoveryGUID);
  Outcome o = Exec(fm, {"aicache", "show"});
  EXPECT_EQ(o.status, 0) << o.error;
  ASSERT_FALSE(fm.disk->changes.empty());
  EXPECT_EQ(fm.disk->changes.back().drive_letter, "E");

  o = Exec(fm, {"aicache", "show", "--drive_letter", "ZZ"});
  EXPECT_EQ(o.error, "failed to show AI Cache: invalid drive letter: \"ZZ\"");

  fm.out->clear();
  o = Exec(fm, {"aicache", "copy"});  // no private mount in this fake
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.error, "failed to copy logs: copy logs: mount failed");
  EXPECT_NE(o.out.find("-> dst dir=./\n"), std::string::npos) << o.out;

  FakeMachine none;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"aicache", "hide"},
       "failed to hide AI Cache: find AI Cache to hide: no AI Cache disk (firmware EIFZ*/ELFI0Z*/EVFZ* prefix, "
       "SSD-like seek penalty)"},
      {{"aicache", "clear"},
       "failed to clear AI Cache: no AI Cache disk (firmware EIFZ*/ELFI0Z*/EVFZ* prefix, SSD-like seek penalty)"},
      {{"aicache", "copy", "--log_path", "/tmp/x"},
       "failed to copy logs: no AI Cache disk (firmware EIFZ*/ELFI0Z*/EVFZ* prefix, SSD-like seek penalty)"},
  };
  for (const auto& c : cases) {
    Outcome r = Exec(none, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.error, c.error);
  }
  EXPECT_TRUE(none.disk->log.empty());
}

TEST(AicacheCommandTest, HelpAndTheHiddenServiceGroup) {
  FakeMachine fm;
  Outcome o = Exec(fm, {"aicache"});
  EXPECT_EQ(o.status, 0);
  EXPECT_NE(o.help.find("AI Cache partition management"), std::string::npos);
  EXPECT_NE(o.help.find("repair-env"), std::string::npos);
  EXPECT_EQ(o.help.find("ada-service"), std::string::npos);

  o = Exec(fm, {"aicache", "ada-service", "ensure"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.error.find("install-path"), std::string::npos) << o.error;
  EXPECT_TRUE(fm.services->log.empty());

  o = Exec(fm, {"aicache", "ada-service", "remove"});
  EXPECT_EQ(o.status, 0) << o.error;
  EXPECT_EQ(fm.services->log, (std::vector<std::string>{"stop", "delete"}));

  o = Exec(fm, {"aicache", "ada-service", "ensure", "--install-path", "/nonexistent/rt", "--force-restart"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(base::HasPrefix(o.error, "ada.exe not found at /nonexistent/rt/ada.exe: ")) << o.error;
}

struct RepairFixture : ::testing::Test {
  FakeMachine fm;
  fs::path dir, log;
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "aicache-repair-XXXXXX").string();
    dir = mkdtemp(t.data());
    log = dir / "progress.jsonl";
  }
  void TearDown() override { fs::remove_all(dir); }

  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& line : base::Split(*base::ReadFile(log), "\n")) {
      if (line.empty()) continue;
      out.push_back(nlohmann::json::parse(line).at("message").get<std::string>());
    }
    return out;
  }
};

TEST_F(RepairFixture, NoDiskChecksThenFailsToHideAndAppendsToTheLog) {
  ASSERT_TRUE(base::WriteFileAtomic(log, "{\"message\":\"earlier\"}\n"));
  Outcome o = Exec(fm, {"aicache", "repair-env", "--jsonl-log", log.string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.error,
            "find AI Cache to hide: no AI Cache disk (firmware EIFZ*/ELFI0Z*/EVFZ* prefix, SSD-like seek penalty)");
  EXPECT_EQ(Messages(), (std::vector<std::string>{"earlier", "aicache.envRepair.checking", "aicache.envRepair.hiding",
                                                  "aicache.envRepair.failed"}));
  auto lines = base::Split(*base::ReadFile(log), "\n");
  EXPECT_EQ(lines[1],
            R"({"message":"aicache.envRepair.checking","data":{"status":{"present":false,"partition_found":false,)"
            R"("disk_number":-1,"partition_number":-1,"hidden":false,"accessible":false}}})");
  EXPECT_TRUE(base::HasPrefix(lines[3], R"({"message":"aicache.envRepair.failed","data":{"error":"find AI Cache)"));
  // Standard output carries the JSON lines and the hide's own console lines.
  EXPECT_NE(o.out.find("[SYSTEM] Hide: scanning"), std::string::npos);
  EXPECT_NE(o.out.find(lines[1] + "\n"), std::string::npos);
}

TEST_F(RepairFixture, ReadyPartitionCompletesAndVisibleOneIsHidden) {
  fm.host->disks[1] = Disk(1, "EIFZ31", 512 * kGB, {Part(1, 2, kRecoveryGUID, 400 * kGB)});
  std::vector<std::string> lines;
  LineWriter w = [&](std::string_view l) -> base::Status {
    lines.push_back(std::string(l));
    return {};
  };
  ASSERT_TRUE(RunAICacheEnvRepairPhase(fm.m, base::Context(), {w}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(base::HasPrefix(lines[0], R"({"message":"aicache.envRepair.checking")"));
  EXPECT_EQ(lines[1], "{\"message\":\"aicache.envRepair.complete\"}\n");
  EXPECT_TRUE(fm.disk->log.empty());

  lines.clear();
  fm.host->disks[1] = Disk(1, "EIFZ31", 512 * kGB, {Part(1, 2, kBasicDataGUID, 400 * kGB)});
  ASSERT_TRUE(RunAICacheEnvRepairPhase(fm.m, base::Context(), {w}));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], "{\"message\":\"aicache.envRepair.hiding\"}\n");
  EXPECT_EQ(fm.disk->log.front(), "hide-volume 1:2");
}

TEST_F(RepairFixture, DiskWithoutPartitionIsInitialisedThenChecked) {
  fm.host->disks[0] = Disk(0, "EIFZ31", 512 * kGB, {Part(0, 1, kMSReservedGUID, 16000000, "")});
  fm.m.fallback_status = [](const base::Context&) {
    QuickStatus q;  // the probe saw the SSD but no partition
    q.DiskID = 0;
    q.FWVersion = "EIFZ31";
    return q;
  };
  std::vector<std::string> messages;
  LineWriter w = [&](std::string_view l) -> base::Status {
    messages.push_back(nlohmann::json::parse(l).at("message").get<std::string>());
    return {};
  };
  auto st = RunAICacheEnvRepairPhase(fm.m, base::Context(), {w});
  // The fake initialisation creates nothing, so the partition is still missing and the hide fails.
  ASSERT_FALSE(st);
  EXPECT_EQ(messages, (std::vector<std::string>{"aicache.envRepair.checking", "aicache.envRepair.initializing",
                                                "aicache.envRepair.checking", "aicache.envRepair.hiding",
                                                "aicache.envRepair.failed"}));
  EXPECT_EQ(fm.disk->log.front(), "initialize-disk 0:0");
}

TEST_F(RepairFixture, WithoutElevationItHandsOverToTheElevatedCopy) {
  fm.launcher->elevated = false;
  int exited = -1;
  fm.m.exit_process = [&](int s) { exited = s; };
  Outcome o = Exec(fm, {"aicache", "repair-env", "--jsonl-log", log.string()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(exited, 0);
  EXPECT_EQ(fm.launcher->log, std::vector<std::string>{"relaunch 0"});
  EXPECT_EQ(Messages(), std::vector<std::string>{"aicache.envRepair.requestingElevation"});

  fm.launcher->relaunch_result = base::Err("pkexec: dismissed");
  o = Exec(fm, {"aicache", "repair-env"});
  EXPECT_EQ(o.error, "pkexec: dismissed");
  EXPECT_NE(o.out.find(R"({"message":"aicache.envRepair.failed","data":{"error":"pkexec: dismissed"}})"),
            std::string::npos);

  fs::create_symlink(dir / "elsewhere", dir / "link.jsonl");
  o = Exec(fm, {"aicache", "repair-env", "--jsonl-log", (dir / "link.jsonl").string()});
  EXPECT_TRUE(base::HasPrefix(o.error, "jsonl log: open ")) << o.error;
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // The elevated copy appends only inside a folder no other user can write:
  // in a shared one, anybody could have planted the file it appends to.
  fs::path shared = dir / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  fm.launcher->elevated = true;
  o = Exec(fm, {"aicache", "repair-env", "--jsonl-log", (shared / "progress.jsonl").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.error.find("writable by other users"), std::string::npos) << o.error;
  EXPECT_FALSE(fs::exists(shared / "progress.jsonl"));
  EXPECT_TRUE(IsEnvRepairTerminal("aicache.envRepair.failed"));
  EXPECT_TRUE(IsEnvRepairTerminal("aicache.envRepair.complete"));
  EXPECT_FALSE(IsEnvRepairTerminal("aicache.envRepair.Complete"));
}

}  // namespace
}  // namespace brindell::aicache
