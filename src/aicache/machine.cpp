#include "aicache/machine.h"

#include "aicache/operations.h"
#include "base/file.h"
#include "base/sync/task_group.h"
#include "base/text/text.h"
#include "platform/elevation.h"
#include "platform/fs/junction.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace brindell::aicache {

namespace {

void WriteStdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void WriteStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// The quick status's tasks. Those that outlive its deadline were told to
// stop; they are joined as later ones start, or at process exit.
base::TaskGroup& QuickStatusTasks() {
  static base::TaskGroup tasks;
  return tasks;
}

class LinuxLauncher : public Launcher {
 public:
  explicit LinuxLauncher(fs::path pkexec) : pkexec_(std::move(pkexec)) {}

  base::Result<bool> IsElevated() override { return platform::IsProcessElevated(); }

  base::Status RunElevatedAndWait(const base::Context& ctx, const fs::path& exe,
                                  const std::vector<std::string>& args) override {
    if (ctx.Done()) return ctx.Err();
    std::error_code ec;
    fs::path abs = fs::absolute(exe, ec).lexically_normal();
    if (ec) return base::Err("{}: {}", exe.string(), ec.message());
    if (!base::Exists(pkexec_)) return base::Err("elevation is not available: {} not found", pkexec_.string());
    platform::StartOptions so;
    so.executable = pkexec_;
    so.args.push_back(abs.string());
    so.args.insert(so.args.end(), args.begin(), args.end());
    so.dir = abs.parent_path();
    auto proc = platform::StartProcess(std::move(so));
    if (!proc) return tl::unexpected(proc.error());
    auto status = (*proc)->Wait(ctx);
    if (!status) {
      (*proc)->CloseJob();
      return tl::unexpected(status.error());
    }
    if (status->Success()) return {};
    return base::Err("elevated helper exited with code {}", status->code);
  }

  base::Result<platform::CommandResult> Run(const base::Context& ctx, const fs::path& exe,
                                            const std::vector<std::string>& args) override {
    platform::CommandOptions co;
    co.combine_output = true;
    return platform::RunCommand(ctx, exe, args, co);
  }

  base::Status RelaunchElevated(const std::vector<std::string>& extra) override {
    return platform::RelaunchCurrentProcessElevated(extra);
  }

 private:
  fs::path pkexec_;
};

}  // namespace

std::shared_ptr<Launcher> NewLinuxLauncher(fs::path pkexec) { return std::make_shared<LinuxLauncher>(std::move(pkexec)); }

std::shared_ptr<const Machine> DefaultMachine() {
  static const std::shared_ptr<const Machine> machine = [] {
    auto m = std::make_shared<Machine>();
    m->host = NewLinuxDiscoveryHost();
    platform::disk::LinuxOperatorOptions oo;
    // Changes only ever reach an SSD that carries the vendor's cache firmware.
    oo.accept_disk = [](const platform::disk::DiskInfo& d) {
      return PhisonAICacheFirmwareMatch(d.firmware) && !(d.rotational_known && d.rotational);
    };
    m->disk = platform::disk::NewLinuxOperator(std::move(oo));
    m->services = platform::service::NewSystemdServiceManager();
    m->launcher = NewLinuxLauncher();
    // The storage-cmdlet probe finds nothing here; a cache SSD without its
    // partition is still reported, so that the repair can initialise it.
    m->fallback_status = [host = m->host](const base::Context& ctx) {
      QuickStatus q = utils::GetAICacheStatus();
      if (q.DiskID >= 0) return q;
      if (auto d = FindAICacheDisk(ctx, *host)) {
        q.DiskID = d->DiskNumber;
        q.ModelName = !d->FriendlyName.empty() ? d->FriendlyName : d->VendorProduct;
        q.FWVersion = d->Firmware;
      }
      return q;
    };
    m->sleep = [](const base::Context& ctx, std::chrono::seconds d) { return base::SleepFor(ctx, d); };
    m->out = WriteStdout;
    m->err = WriteStderr;
    std::error_code ec;
    m->temp_dir = fs::temp_directory_path(ec);
    m->junction_maker = [](const std::string& path) -> base::Result<std::string> {
      auto link = platform::CreatePersistentJunction(path, "zezadi-zevevev");
      if (!link) return tl::unexpected(link.error());
      return link->string();
    };
    // No installed runtime has declared the digest of its service executable
    // yet; until one does, nothing is registered.
    m->ada_expected_sha256 = [](const fs::path& dir) -> base::Result<std::string> {
      return base::Err("no trusted digest is known for {}", (dir / "ada.exe").string());
    };
    m->is_system_file = HasSystemAttribute;
    // Background threads still run: end at once, as the logger's Fatal does,
    // without static destructors under them.
    m->exit_process = [](int status) {
      std::fflush(nullptr);
      std::_Exit(status);
    };
    return std::shared_ptr<const Machine>(std::move(m));
  }();
  return machine;
}

Machine TestMachine(std::function<void(std::string_view)> out, std::function<void(std::string_view)> err) {
  Machine m;
  m.fallback_status = [](const base::Context&) { return QuickStatus{}; };
  m.sleep = [](const base::Context& ctx, std::chrono::seconds) { return ctx.Err(); };
  m.out = std::move(out);
  m.err = std::move(err);
  m.junction_maker = [](const std::string&) -> base::Result<std::string> { return base::Err("no junctions in tests"); };
  m.ada_expected_sha256 = [](const fs::path&) -> base::Result<std::string> { return base::Err("no digest in tests"); };
  m.ada_require_root_owned = false;
  m.is_system_file = [](const fs::path&) -> base::Result<bool> { return false; };
  m.exit_process = [](int) {};
  return m;
}

QuickStatus DetectQuickStatus(const Machine& m, std::chrono::milliseconds timeout) {
  struct Slot {
    std::mutex mu;  // guards found and fallback
    std::condition_variable cv;
    std::optional<base::Result<AICacheInfo>> found;
    std::optional<QuickStatus> fallback;
  };
  auto slot = std::make_shared<Slot>();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // One deadline bounds the whole call. The fallback probe runs beside the
  // discovery rather than after it, so that a discovery that runs out the
  // time still leaves the probe's answer; whatever either task posts after
  // the call has returned is dropped, and both are told to stop.
  auto [ctx, cancel] = base::WithDeadline(base::Context(), deadline);
  (void)QuickStatusTasks().Spawn([slot, ctx = ctx, host = m.host] {
    auto r = host ? CheckAICache(ctx, *host) : base::Result<AICacheInfo>(base::Err("[aiCacheExist]False"));
    if (ctx.Done()) return;  // past the deadline: the caller has its answer
    std::lock_guard lock(slot->mu);
    slot->found = std::move(r);
    slot->cv.notify_all();
  });
  if (m.fallback_status) {
    (void)QuickStatusTasks().Spawn([slot, ctx = ctx, probe = m.fallback_status] {
      QuickStatus q = probe(ctx);
      if (ctx.Done()) return;
      std::lock_guard lock(slot->mu);
      slot->fallback = std::move(q);
      slot->cv.notify_all();
    });
  } else {
    slot->fallback = QuickStatus{};
  }
  // A task that cannot start leaves its answer missing; the deadline still holds.

  std::optional<base::Result<AICacheInfo>> found;
  std::optional<QuickStatus> fallback;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait_until(lock, deadline, [&] { return slot->found && (*slot->found || slot->fallback); });
    found = slot->found;
    fallback = slot->fallback;
  }
  cancel();
  if (found && *found) {
    const AICacheInfo& info = **found;
    QuickStatus q;
    q.Exists = true;
    q.DiskID = info.DiskNumber;
    q.PartitionID = info.PartitionNumber;
    q.ModelName = info.ModelName;
    q.FWVersion = info.FirmwareVersion;
    q.Path = NTPartitionPath(info.DiskNumber, info.PartitionNumber);
    q.DriveLetter = info.DriveLetter;
    q.Hidden = info.Hidden;
    q.Accessible = true;
    return q;
  }
  // A probe that did not answer in time counts as one that found nothing.
  QuickStatus q = fallback ? std::move(*fallback) : QuickStatus{};
  if (q.DiskID < 0) {
    q.DiskID = -1;
    q.PartitionID = -1;
  }
  return q;
}

EnvironmentStatus DetectEnvironmentStatus(const Machine& m) {
  QuickStatus q = DetectQuickStatus(m);
  EnvironmentStatus s;
  s.Present = q.DiskID >= 0;
  s.PartitionFound = q.Exists;
  s.DiskNumber = q.DiskID;
  s.PartitionNumber = q.PartitionID;
  s.ModelName = q.ModelName;
  s.FirmwareVersion = q.FWVersion;
  s.DriveLetter = q.DriveLetter;
  s.Path = q.Path;
  s.Hidden = q.Hidden;
  s.Accessible = q.Accessible;
  return s;
}

EnvironmentStatus DetectEnvironmentStatus() { return DetectEnvironmentStatus(*DefaultMachine()); }

}  // namespace brindell::aicache
