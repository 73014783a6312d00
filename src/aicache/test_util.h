// Fakes for the AI-cache tests: a discovery host answering from tables, a
// recording disk operator and launcher, and a service manager that keeps
// its services in memory.
#pragma once

#include "aicache/machine.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brindell::aicache::testkit {

class FakeHost : public DiscoveryHost {
 public:
  // Script -> output; a script without an entry fails as if PowerShell were missing.
  std::map<std::string, base::Result<std::string>> powershell;
  std::map<int, NativeDisk> disks;  // what OpenPhysicalDisk returns
  std::map<std::pair<int, int>, std::string> letters;
  std::vector<std::string> scripts;  // every PowerShell script run
  std::function<void(const base::Context&)> on_open;  // runs before each disk open

  base::Result<std::string> PowerShell(const base::Context&, const std::string& script) override {
    scripts.push_back(script);
    auto it = powershell.find(script);
    if (it == powershell.end()) return base::Err("exec: \"powershell\": executable file not found");
    return it->second;
  }
  base::Result<NativeDisk> OpenPhysicalDisk(const base::Context& ctx, int n) override {
    if (on_open) on_open(ctx);
    auto it = disks.find(n);
    if (it == disks.end()) return base::Err("open PhysicalDrive{}: not found", n);
    return it->second;
  }
  base::Result<std::string> DriveLetterForPartition(int d, int p) override {
    auto it = letters.find({d, p});
    return it == letters.end() ? std::string() : it->second;
  }
};

class FakeMount : public platform::disk::MountedRoot {
 public:
  FakeMount(fs::path p, std::vector<std::string>* log) : path_(std::move(p)), log_(log) {}
  ~FakeMount() override { log_->push_back("unmount"); }
  const fs::path& path() const override { return path_; }

 private:
  fs::path path_;
  std::vector<std::string>* log_;
};

// Records each change as "<kind> <disk>:<partition>" and can fail chosen kinds.
class FakeOperator : public platform::disk::Operator {
 public:
  std::vector<std::string> log;
  std::vector<platform::disk::Change> changes;
  std::map<platform::disk::ChangeKind, std::string> fail;  // kind -> error text
  fs::path mount_root;                                      // what MountPrivate hands out

  base::Result<std::string> Apply(const base::Context&, const platform::disk::Change& c) override {
    log.push_back(fmt::format("{} {}:{}", platform::disk::ChangeKindName(c.kind), c.disk_number, c.partition_number));
    changes.push_back(c);
    if (auto it = fail.find(c.kind); it != fail.end()) return base::Err("{}", it->second);
    return std::string("ok");
  }
  base::Result<std::unique_ptr<platform::disk::MountedRoot>> MountPrivate(const base::Context&, int d, int p,
                                                                          bool read_only) override {
    log.push_back(fmt::format("mount {}:{}{}", d, p, read_only ? " ro" : ""));
    if (mount_root.empty()) return base::Err("mount failed");
    return std::unique_ptr<platform::disk::MountedRoot>(std::make_unique<FakeMount>(mount_root, &log));
  }
};

class FakeLauncher : public Launcher {
 public:
  base::Result<bool> elevated = true;
  std::vector<std::string> log;
  base::Status elevated_result;
  base::Result<platform::CommandResult> run_result = Exited(0);
  base::Status relaunch_result;

  static platform::CommandResult Exited(int code) {
    platform::CommandResult r;
    r.status.code = code;
    return r;
  }

  base::Result<bool> IsElevated() override { return elevated; }
  base::Status RunElevatedAndWait(const base::Context&, const fs::path& exe,
                                  const std::vector<std::string>& args) override {
    log.push_back("elevated " + Join(exe, args));
    return elevated_result;
  }
  base::Result<platform::CommandResult> Run(const base::Context&, const fs::path& exe,
                                            const std::vector<std::string>& args) override {
    log.push_back("run " + Join(exe, args));
    return run_result;
  }
  base::Status RelaunchElevated(const std::vector<std::string>& extra) override {
    log.push_back("relaunch " + std::to_string(extra.size()));
    return relaunch_result;
  }

 private:
  static std::string Join(const fs::path& exe, const std::vector<std::string>& args) {
    std::string s = exe.string();
    for (const auto& a : args) s += " " + a;
    return s;
  }
};

class FakeServices : public platform::service::ServiceManager {
 public:
  struct Service {
    std::string binary_path;
    bool running = false;
  };
  std::map<std::string, Service> services;
  std::vector<std::string> log;
  bool fail_create = false;

  base::Result<platform::service::ServiceStatus> Query(const base::Context&, const std::string& name) override {
    log.push_back("query");
    auto it = services.find(name);
    if (it == services.end()) return base::Err("service {} does not exist", name);
    return platform::service::ServiceStatus{it->second.running, it->second.binary_path};
  }
  base::Status Stop(const base::Context&, const std::string& name) override {
    log.push_back("stop");
    auto it = services.find(name);
    if (it == services.end()) return base::Err("not found");
    it->second.running = false;
    return {};
  }
  base::Status Delete(const base::Context&, const std::string& name) override {
    log.push_back("delete");
    if (services.erase(name) == 0) return base::Err("not found");
    return {};
  }
  base::Status Create(const base::Context&, const std::string& name, const std::string& binary_path,
                      bool auto_start) override {
    log.push_back("create " + binary_path + (auto_start ? " auto" : ""));
    if (fail_create) return base::Err("create failed");
    services[name] = Service{binary_path, false};
    return {};
  }
  base::Status Start(const base::Context&, const std::string& name) override {
    log.push_back("start");
    services[name].running = true;
    return {};
  }
};

// A machine of fakes whose console lands in out and err.
struct FakeMachine {
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::shared_ptr<FakeOperator> disk = std::make_shared<FakeOperator>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<std::string> out = std::make_shared<std::string>();
  std::shared_ptr<std::string> err = std::make_shared<std::string>();
  Machine m;

  FakeMachine() {
    m = TestMachine([o = out](std::string_view s) { o->append(s); }, [e = err](std::string_view s) { e->append(s); });
    m.host = host;
    m.disk = disk;
    m.launcher = launcher;
    m.services = services;
  }
};

// A partition of the native road.
inline NativePart Part(int disk, int number, GPTGUID type, std::uint64_t length, std::string label = "AI cache") {
  NativePart p;
  p.DiskNumber = disk;
  p.PartitionNumber = number;
  p.TypeGUID = type;
  p.Length = length;
  p.Label = std::move(label);
  return p;
}

inline NativeDisk Disk(int number, std::string firmware, std::uint64_t size, std::vector<NativePart> parts) {
  NativeDisk d;
  d.DiskNumber = number;
  d.FirmwareIOCTL = std::move(firmware);
  d.VendorProduct = "NVMe Phison";
  d.Size = size;
  d.Partitions = std::move(parts);
  d.SeekPenaltyKnown = true;
  return d;
}

}  // namespace brindell::aicache::testkit
