#include "aicache/command.h"

#include "base/file.h"

#include "aicache/ada_service.h"
#include "aicache/env_repair.h"
#include "aicache/operations.h"
#include "base/error/command.h"
#include "base/text/text.h"
#include "envfix/progress.h"
#include "platform/process/process.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <iostream>

namespace brindell::aicache {

namespace {

struct Flags {
  bool verbose = false;
  std::string drive_letter = "E";
  std::string log_path = "./";
  std::string jsonl_log;
  std::string install_path;
  bool force_restart = false;
};

// A command that only prints its help when run without a subcommand.
void HelpWhenBare(CLI::App* cmd) {
  cmd->callback([cmd] {
    if (!cmd->get_subcommands().empty()) return;
    std::string prefix;  // "brindell aicache": the usage line names the whole command path
    for (CLI::App* p = cmd->get_parent(); p != nullptr; p = p->get_parent()) {
      prefix = prefix.empty() ? p->get_name() : p->get_name() + " " + prefix;
    }
    std::cout << cmd->help(prefix) << std::flush;
  });
}

base::Status Check(const Machine& m) {
  QuickStatus q = DetectQuickStatus(m);
  if (q.Exists) {
    m.out(fmt::format("[DETAIL] disk number={} partition number={}\n", q.DiskID, q.PartitionID));
    m.out(fmt::format("[DETAIL] model/vendor string={} firmware={} driveLetter={}\n", base::Quote(q.ModelName),
                      base::Quote(q.FWVersion), base::Quote(q.DriveLetter)));
    m.out(fmt::format("[DETAIL] NT path={}\n", q.Path));
    m.out(fmt::format("[aiCacheExist]True, [MN]{}, [path]\\\\?\\HardDisk{}Partition{}, [fw]{}\n", q.ModelName, q.DiskID,
                      q.PartitionID, q.FWVersion));
    return {};
  }
  m.out("[aiCacheExist]False\n");
  m.out(
      "[DETAIL] No matching Phison AI Cache disk/partition (firmware EIFZ*/ELFI0Z*/EVFZ* prefix, >1GiB Basic or "
      "Recovery).\n");
  return base::Err("Phison AICache was not detected");
}

base::Status GetPath(const Machine& m) {
  if (!m.host) return base::Err("failed to get path: AI Cache discovery is not available");
  auto path = GetAICachePath(base::Context(), *m.host);
  if (!path) return base::WrapErr(path.error(), "failed to get path: {}");
  m.out(fmt::format("[DETAIL] result path={}\n", *path));
  m.out(*path + "\n");
  return {};
}

base::Status RepairEnv(const Machine& m, const std::string& jsonl_log) {
  std::vector<LineWriter> writers;
  writers.push_back([&m](std::string_view line) -> base::Status {
    m.out(line);
    return {};
  });
  // The elevated copy appends where an unprivileged parent pointed it: the
  // file is never followed through a link, and only in a folder no other user
  // can write, where nobody could have planted it.
  if (!jsonl_log.empty()) {
    auto file = envfix::OpenJSONLLog(jsonl_log);
    if (!file) return base::WrapErr(file.error(), "jsonl log: {}");
    writers.push_back(std::move(*file));
  }
  return RunAICacheEnvRepairPhase(m, base::Context(), writers);
}

}  // namespace

std::string DumpLayout(const Machine& m) {
  base::OrderedJson rows = base::OrderedJson::array();
  if (m.host) {
    base::Context ctx;
    auto table = LoadSSDPhysicalDiskSupplement(ctx, *m.host);
    for (int n = 0; n < 64; ++n) {
      auto d = ReadPhysicalDisk(ctx, *m.host, n, table ? &*table : nullptr);
      if (!d || d->Partitions.empty()) continue;
      base::OrderedJson row = base::OrderedJson::object();
      row["disk"] = d->DiskNumber;
      row["firmware"] = d->Firmware;
      if (!d->FirmwareIOCTL.empty()) row["firmware_ioctl_revision"] = d->FirmwareIOCTL;
      if (!d->FriendlyName.empty()) row["friendly_name"] = d->FriendlyName;
      row["vendor_product"] = d->VendorProduct;
      row["size"] = d->Size;
      row["match_firmware"] = PhisonAICacheFirmwareMatch(d->Firmware);
      base::OrderedJson parts = base::OrderedJson::array();
      for (const auto& p : d->Partitions) {
        base::OrderedJson pr = base::OrderedJson::object();
        pr["partition_number"] = p.PartitionNumber;
        pr["length_gb"] = static_cast<double>(p.Length) / static_cast<double>(kOneGiB);
        pr["is_service"] = p.IsService;
        pr["is_ai_cache_candidate"] = IsAICacheCandidatePart(p);
        parts.push_back(std::move(pr));
      }
      row["partitions"] = std::move(parts);
      rows.push_back(std::move(row));
    }
  }
  if (rows.empty()) return "null\n";
  base::EncodeOptions opts;
  opts.indent = 2;
  return base::EncodeJSON(rows, opts) + "\n";
}

CLI::App* NewAicacheRootCmd(CLI::App& parent, std::shared_ptr<const Machine> m) {
  auto flags = std::make_shared<Flags>();
  CLI::App* root = parent.add_subcommand("aicache", "AI Cache partition management");
  HelpWhenBare(root);
  auto verbose = [flags](CLI::App* cmd, const char* help = "Verbose output") {
    cmd->add_flag("--verbose", flags->verbose, help);
  };

  CLI::App* hide = root->add_subcommand("hide", "Hide AI Cache partition");
  verbose(hide);
  hide->callback(base::CommandAction([m, flags]() -> base::Status {
    if (auto st = HideAICache(*m, flags->verbose); !st) return base::WrapErr(st.error(), "failed to hide AI Cache: {}");
    return {};
  }));

  CLI::App* show = root->add_subcommand("show", "Show AI Cache partition");
  show->add_option("--drive_letter", flags->drive_letter, "Drive letter to assign")->capture_default_str();
  verbose(show);
  show->callback(base::CommandAction([m, flags]() -> base::Status {
    if (auto st = ShowAICache(*m, flags->drive_letter, flags->verbose); !st) {
      return base::WrapErr(st.error(), "failed to show AI Cache: {}");
    }
    return {};
  }));

  CLI::App* check = root->add_subcommand("check", "Check if AI Cache exists");
  verbose(check);
  check->callback(base::CommandAction([m]() { return Check(*m); }));

  CLI::App* get_path = root->add_subcommand("get_path", "Get AI Cache access path");
  get_path->callback(base::CommandAction([m]() { return GetPath(*m); }));

  CLI::App* copy = root->add_subcommand("copy", "Copy .phison_log files");
  copy->add_option("--log_path", flags->log_path, "Destination path for logs")->capture_default_str();
  verbose(copy);
  copy->callback(base::CommandAction([m, flags]() -> base::Status {
    if (auto st = CopyLogs(*m, flags->log_path, flags->verbose); !st) {
      return base::WrapErr(st.error(), "failed to copy logs: {}");
    }
    return {};
  }));

  CLI::App* clear = root->add_subcommand("clear", "Clear all files in AI Cache");
  verbose(clear);
  clear->callback(base::CommandAction([m, flags]() -> base::Status {
    if (auto st = ClearAICache(*m, flags->verbose); !st) return base::WrapErr(st.error(), "failed to clear AI Cache: {}");
    return {};
  }));

  CLI::App* dump = root->add_subcommand("dump", "Print physical disks + GPT partitions (debug)");
  verbose(dump);
  dump->callback(base::CommandAction([m]() -> base::Status {
    m->out(DumpLayout(*m));
    return {};
  }));

  CLI::App* repair = root->add_subcommand(
      "repair-env", "Hide Phison AI Cache partition for correct runtime access (requires administrator)");
  repair->add_option("--jsonl-log", flags->jsonl_log, "append JSONL lines to this file (for parent process tailing)");
  repair->callback(base::CommandAction([m, flags]() { return RepairEnv(*m, flags->jsonl_log); }));

  CLI::App* ada = root->add_subcommand("ada-service", "Manage Phison ADA Windows service");
  ada->group("");
  HelpWhenBare(ada);
  CLI::App* ensure = ada->add_subcommand("ensure", "Ensure ada_service is configured and started");
  ensure->add_option("--install-path", flags->install_path, "Phison llama.cpp runtime install path")->required();
  ensure->add_flag("--force-restart", flags->force_restart, "force stop/delete/recreate before start");
  ensure->callback(base::CommandAction([m, flags]() {
    return EnsurePhisonAdaService(*m, base::Context(), flags->install_path, flags->force_restart);
  }));
  CLI::App* remove = ada->add_subcommand("remove", "Stop and delete ada_service");
  remove->callback(base::CommandAction([m]() { return StopAndDeletePhisonAdaService(*m, base::Context()); }));
  return root;
}

}  // namespace brindell::aicache
