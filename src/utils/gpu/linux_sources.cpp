// The Linux probes behind Hardware: PCI display functions in sysfs stand in
// for the adapter enumeration, amdgpu's files for the performance counters,
// nvidia-smi for what the NVIDIA driver keeps to itself.
#include "base/file.h"
#include "base/text/number.h"
#include "base/text/text.h"
#include "utils/gpu/hardware.h"

#include <cstdlib>

namespace brindell::utils::gpu {

namespace fs = std::filesystem;

namespace {

// nvidia-smi gives memory in MiB while adapter and counter figures are in bytes: 24564 becomes
// 25757220864.
constexpr std::uint64_t kSysfsMiB = 1ULL << 20;

// Empty for text that is not a number, such as "[N/A]", so a missing reading is not taken for 0.
std::optional<std::uint64_t> ParseUintField(std::string_view s) { return base::ParseInt<std::uint64_t>(base::TrimSpace(s)); }

std::optional<double> ParseFloatField(std::string_view s) { return base::ParseFloat(base::TrimSpace(s)); }

// Compares the address alone, because a device parsed from nvidia-smi output has no ids or driver
// filled in.
bool SameAddress(const platform::PciDevice& a, const platform::PciDevice& b) {
  return a.domain == b.domain && a.bus == b.bus && a.slot == b.slot && a.function == b.function;
}

// Turns CSV output without a header into trimmed cells, skipping blank lines. "00000000:01:00.0,
// NVIDIA GeForce RTX 4090, 24564" gives three cells; checking the count is left to the two
// parsers.
std::vector<std::vector<std::string>> SplitNvidiaSmiRows(std::string_view output) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (line.empty()) continue;
    std::vector<std::string> cells;
    for (const std::string& c : base::Split(line, ",")) cells.emplace_back(base::TrimSpace(c));
    rows.push_back(std::move(cells));
  }
  return rows;
}

// An NVIDIA card bound to another driver, or to none, does not count, since nvidia-smi gets its
// answers through the nvidia driver.
bool IsNvidiaDisplay(const platform::PciDevice& d) { return d.vendor_id == kVendorNVIDIA && d.driver == "nvidia"; }

// Loaded once per root: the database does not change while we run.
const platform::PciIds& PciIdsFor(const fs::path& root) {
  // The returned reference is used after the lock is released. That works because each database
  // sits behind its own pointer and entries are neither replaced nor erased.
  static std::mutex mu;  // guards cache
  static std::map<fs::path, std::unique_ptr<platform::PciIds>> cache;
  std::lock_guard lock(mu);
  auto& slot = cache[root];
  if (!slot) slot = std::make_unique<platform::PciIds>(platform::PciIds::LoadSystem(root));
  return *slot;
}

// Lists the devices again on each enumeration, so a card that comes or goes is noticed; just the
// nvidia-smi answer is kept between calls.
class SysfsAdapterSource : public AdapterSource {
 public:
  SysfsAdapterSource(fs::path root, std::shared_ptr<CommandRunner> runner)
      : root_(std::move(root)), runner_(std::move(runner)) {}

  base::Result<std::vector<DxGPUInfo>> EnumAdapters() override {
    std::vector<platform::PciDevice> devices = platform::ListPciDevicesOfClass(platform::kPciClassDisplay, root_);
    const platform::PciIds& ids = PciIdsFor(root_);
    std::vector<NvidiaSmiGPU> nvidia;
    // Without a matching device no process is started.
    if (std::any_of(devices.begin(), devices.end(), IsNvidiaDisplay)) nvidia = NvidiaNames();
    std::vector<DxGPUInfo> out;
    for (const platform::PciDevice& d : devices) {
      DxGPUInfo info;
      info.Name = PciAdapterDescription(ids, d);
      info.VendorID = d.vendor_id;
      info.DeviceID = d.device_id;
      // The shift binds tighter than the or: 0x8882 and 0x1043 give 0x88821043.
      info.SubSysID = d.subsystem_device_id << 16 | d.subsystem_vendor_id;
      info.Revision = d.revision;
      info.AdapterLUID = PciLUID(d);
      platform::DrmDeviceFigures f = platform::ReadDrmDeviceFigures(d);
      // An unreadable size becomes 0. For NVIDIA cards nvidia-smi may supply it further down.
      info.TotalDedicatedMemory = f.vram_total.value_or(0);
      info.TotalSharedSystemMemory = f.gtt_total.value_or(0);
      // Tells figures that were read from zeros that mean "unknown". The budgets are simply the
      // full sizes.
      if (f.HasMemory()) {
        info.VideoMemoryInfoAvailable = true;
        info.LocalMemoryBudget = f.vram_total.value_or(0);
        info.LocalMemoryUsage = f.vram_used.value_or(0);
        info.NonLocalMemoryBudget = f.gtt_total.value_or(0);
        info.NonLocalMemoryUsage = f.gtt_used.value_or(0);
      }
      // Joined by PCI address, since two cards of one model share a name. A row replaces just what
      // it has, so an empty name or unknown size leaves the value from sysfs.
      for (const NvidiaSmiGPU& g : nvidia) {
        if (!SameAddress(g.address, d)) continue;
        if (!g.name.empty()) info.Name = g.name;
        if (g.memory_total_mib) info.TotalDedicatedMemory = *g.memory_total_mib * kSysfsMiB;
      }
      out.push_back(std::move(info));
    }
    return out;
  }

  // Sysfs offers no GPU preference order, so kinds have to be worked out without one.
  std::optional<AdapterOrder> PreferenceOrder() override { return std::nullopt; }

 private:
  // Names and sizes do not change while the driver stays loaded; a failed
  // query is tried again after five minutes.
  std::vector<NvidiaSmiGPU> NvidiaNames() {
    // Held while nvidia-smi runs, so callers arriving together wait for one answer instead of each
    // starting a process.
    std::lock_guard lock(nvidia_mu_);
    auto now = std::chrono::steady_clock::now();
    // After a success the stored rows are returned from then on. After a failure the stored list
    // is returned until five minutes have passed.
    if (nvidia_ok_ || (nvidia_tried_ && now - nvidia_at_ < std::chrono::minutes(5))) return nvidia_;
    // Recorded before the run, so a failure or a missing runner also starts the five-minute wait.
    nvidia_tried_ = true;
    nvidia_at_ = now;
    if (!runner_) return nvidia_;
    // Limits how long a tool that hangs can hold up an enumeration and the callers waiting on the
    // lock.
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
    CommandRun run = runner_->Run(ctx, "nvidia-smi",
                                  {"--query-gpu=pci.bus_id,name,memory.total", "--format=csv,noheader,nounits"}, false);
    cancel();
    if (run.ok()) {
      nvidia_ = parseNvidiaSmiNameQuery(run.output);
      // A run that succeeds but yields no usable row does not count as an answer, so it is
      // repeated later.
      nvidia_ok_ = !nvidia_.empty();
    } else {
      logGPUWarnChanged("gpu_nvidia_smi_adapters", "GPU adapter names via nvidia-smi failed",
                        {{"error", run.error->message()},
                         {"resolved_path", run.resolved_path},
                         {"output", trimGPUCommandOutput(run.output)}});
    }
    // Returned by value: the copy is made before the lock is released, so the caller can read it
    // freely.
    return nvidia_;
  }

  fs::path root_;
  std::shared_ptr<CommandRunner> runner_;
  std::mutex nvidia_mu_;  // guards the nvidia_* fields
  std::vector<NvidiaSmiGPU> nvidia_;
  bool nvidia_ok_ = false;
  bool nvidia_tried_ = false;
  std::chrono::steady_clock::time_point nvidia_at_{};
};

// One collection covers every adapter, as the performance counters do:
// amdgpu's files for AMD, one nvidia-smi query when an NVIDIA adapter runs
// the nvidia driver (its figures are in no file).
class SysfsCounterCollector : public CounterCollector {
 public:
  SysfsCounterCollector(fs::path root, std::shared_ptr<CommandRunner> runner)
      : root_(std::move(root)), runner_(std::move(runner)) {}

  base::Status Init() override {
    // The device list is fixed here, and Collect reads the files of these devices. A card added
    // later is not counted until Init runs again.
    devices_ = platform::ListPciDevicesOfClass(platform::kPciClassDisplay, root_);
    // Includes the runner check, which is what lets CollectNvidia use runner_ without testing it.
    nvidia_ = runner_ != nullptr && std::any_of(devices_.begin(), devices_.end(), IsNvidiaDisplay);
    return base::Ok();
  }

  base::Result<CounterReadings> Collect() override {
    CounterReadings r;
    for (const platform::PciDevice& d : devices_) {
      platform::DrmDeviceFigures f = platform::ReadDrmDeviceFigures(d);
      std::uint64_t luid = PciLUID(d);
      // Indexing r.memory creates an entry, so a device without either figure must not get that
      // far; it would look like one using 0 bytes.
      if (f.vram_used || f.gtt_used) {
        gpuPerfCounterValues& v = r.memory[luid];
        std::uint64_t vram = f.vram_used.value_or(0);
        std::uint64_t gtt = f.gtt_used.value_or(0);
        // Just the fields that were read are set, so an unreadable figure is not reported as 0.
        if (f.vram_used) {
          setGPUCounterField(v, "dedicated", vram);
          setGPUCounterField(v, "local", vram);
        }
        if (f.gtt_used) {
          setGPUCounterField(v, "shared", gtt);
          setGPUCounterField(v, "nonlocal", gtt);
        }
        // A missing part counts as 0 here: 2 GiB of vram and 100 MiB of gtt give 2 GiB + 100 MiB,
        // and vram alone gives 2 GiB.
        setGPUCounterField(v, "total", vram + gtt);
      }
      // An idle device gets no engine entry, the same as one whose load cannot be read.
      if (f.busy_percent && *f.busy_percent > 0) r.engine[luid] = *f.busy_percent;
    }
    // Runs after the files are read, so the AMD figures are already in r if nvidia-smi fails.
    if (nvidia_) CollectNvidia(r);
    return r;
  }

 private:
  void CollectNvidia(CounterReadings& r) {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
    CommandRun run = runner_->Run(
        ctx, "nvidia-smi",
        {"--query-gpu=pci.bus_id,memory.used,memory.total,utilization.gpu", "--format=csv,noheader,nounits"}, false);
    cancel();
    // The trimmed text is for the log; the parser below gets the full output.
    std::string output = trimGPUCommandOutput(run.output);
    if (!run.ok()) {
      logGPUWarnChanged("gpu_nvidia_smi_counter_exec", "GPU counters via nvidia-smi failed",
                        {{"error", run.error->message()}, {"resolved_path", run.resolved_path}, {"output", output}});
      // The error travels beside the figures already collected instead of replacing them, and an
      // earlier error is kept.
      if (!r.error) r.error = run.error;
      return;
    }
    std::vector<NvidiaSmiGPU> gpus = parseNvidiaSmiCounterQuery(run.output);
    // Logged but not stored as an error; the loop below then has nothing to add.
    if (gpus.empty()) {
      logGPUWarnChanged("gpu_nvidia_smi_counter_empty", "GPU counters via nvidia-smi returned no parseable samples",
                        {{"resolved_path", run.resolved_path}, {"output", output}});
    }
    for (const NvidiaSmiGPU& g : gpus) {
      // Must give the same number as the enumeration does for this card, or its figures find no
      // adapter: 00000000:01:00.0 gives 0x100 in both.
      std::uint64_t luid = PciLUID(g.address);
      if (g.memory_used_mib) {
        gpuPerfCounterValues& v = r.memory[luid];
        std::uint64_t used = *g.memory_used_mib * kSysfsMiB;
        setGPUCounterField(v, "dedicated", used);
        setGPUCounterField(v, "local", used);
        // The query returns no shared memory figure, so the total is the dedicated use alone.
        setGPUCounterField(v, "total", used);
      }
      // Skips a missing reading and 0 alike, as for the files above.
      if (g.utilization && *g.utilization > 0) r.engine[luid] = *g.utilization;
    }
  }

  fs::path root_;
  std::shared_ptr<CommandRunner> runner_;
  // Set once by Init, before any Collect.
  std::vector<platform::PciDevice> devices_;
  bool nvidia_ = false;
};

// The release of the running kernel, the version of drivers built with it.
std::string KernelRelease(const fs::path& root) {
  // An unreadable file gives an empty string, which leaves the driver version empty.
  auto text = base::ReadFile(root / "proc/sys/kernel/osrelease");
  return text ? std::string(base::TrimSpace(*text)) : std::string();
}

class SysfsDriverRowSource : public DriverRowSource {
 public:
  explicit SysfsDriverRowSource(fs::path root) : root_(std::move(root)) {}

  base::Result<std::vector<displayAdapterJSON>> Query(const base::Context& ctx) override {
    // Checked once at the start; the file reads that follow do not look at the context.
    if (auto st = ctx.Err(); !st) return base::Err(st.error());
    std::vector<displayAdapterJSON> rows;
    const platform::PciIds& ids = PciIdsFor(root_);
    for (const platform::PciDevice& d : platform::ListPciDevicesOfClass(platform::kPciClassDisplay, root_)) {
      displayAdapterJSON row;
      // Built by the same function as the adapter names, so a row and its adapter match by name
      // unless nvidia-smi gave the adapter a different one.
      row.Name = PciAdapterDescription(ids, d);
      // A device with no driver bound keeps an empty version instead of being given the kernel's.
      if (!d.driver.empty()) {
        row.DriverVersion = platform::ReadModuleVersion(d.driver, root_);
        if (row.DriverVersion.empty()) row.DriverVersion = KernelRelease(root_);
      }
      row.Status = "OK";
      // Mirrors a Windows PNP device id, in upper-case hex with the subsystem device before its
      // vendor.
      row.PNPDeviceID = fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}", d.vendor_id,
                                    d.device_id, d.subsystem_device_id, d.subsystem_vendor_id, d.revision);
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  fs::path root_;
};

}  // namespace

std::uint64_t PciLUID(const platform::PciDevice& d) {
  // Three bits for the function, five for the slot, then the bus. 0000:03:00.0 gives 0x300, and
  // 0001:00:02.0 gives 0x100000010. The domain is widened before the shift, which would otherwise
  // overflow 32 bits.
  return static_cast<std::uint64_t>(d.domain) << 32 | (d.bus << 8) | (d.slot << 3) | d.function;
}

std::string PciAdapterDescription(const platform::PciIds& ids, const platform::PciDevice& d) {
  std::string vendor;
  // The fixed short names are what the enumeration's vendor prefix test looks for; the database's
  // "Advanced Micro Devices, Inc. [AMD]" would not pass it.
  switch (d.vendor_id) {
    case kVendorNVIDIA: vendor = "NVIDIA"; break;
    case kVendorAMD: vendor = "AMD"; break;
    case kVendorIntel: vendor = "Intel"; break;
    default:
      vendor = ids.VendorName(d.vendor_id);
      if (vendor.empty()) vendor = fmt::format("Vendor {:04x}", d.vendor_id);
  }
  std::string device = ids.DeviceName(d.vendor_id, d.device_id);
  // pci.ids puts the marketing name in brackets: "AD102 [GeForce RTX 4090]".
  std::size_t open = device.rfind('[');
  std::size_t close = device.rfind(']');
  // Takes the last bracket pair, and just when it is in order. In the example the brackets are at
  // 6 and 23, so the 16 characters from 7 on are kept.
  if (open != std::string::npos && close != std::string::npos && open < close) {
    device = device.substr(open + 1, close - open - 1);
  }
  device = std::string(base::TrimSpace(device));
  // Reached for an unlisted id and for empty brackets; the result looks like "AMD Device 1234".
  if (device.empty()) return fmt::format("{} Device {:04x}", vendor, d.device_id);
  // Avoids a doubled vendor when the device name already begins with it, in any case.
  if (base::HasPrefix(base::ToLowerASCII(device), base::ToLowerASCII(vendor))) return device;
  return vendor + " " + device;
}

std::vector<NvidiaSmiGPU> parseNvidiaSmiNameQuery(std::string_view output) {
  std::vector<NvidiaSmiGPU> out;
  for (const auto& cells : SplitNvidiaSmiRows(output)) {
    // Messages and cut-off lines are skipped one by one, so they do not spoil the good rows. Cells
    // beyond the third are ignored.
    if (cells.size() < 3) continue;
    NvidiaSmiGPU g;
    // The address is what ties a row to a device, so a row without a valid one is dropped, while
    // an unreadable size is tolerated.
    if (!platform::ParsePciAddress(cells[0], &g.address)) continue;
    g.name = cells[1];
    g.memory_total_mib = ParseUintField(cells[2]);
    out.push_back(std::move(g));
  }
  return out;
}

std::vector<NvidiaSmiGPU> parseNvidiaSmiCounterQuery(std::string_view output) {
  std::vector<NvidiaSmiGPU> out;
  for (const auto& cells : SplitNvidiaSmiRows(output)) {
    // Needs one cell more than the name query, and ignores any extra.
    if (cells.size() < 4) continue;
    NvidiaSmiGPU g;
    if (!platform::ParsePciAddress(cells[0], &g.address)) continue;
    // Each value is parsed by itself: "[N/A], 24564, [N/A]" keeps the total and leaves use and
    // load empty.
    g.memory_used_mib = ParseUintField(cells[1]);
    g.memory_total_mib = ParseUintField(cells[2]);
    g.utilization = ParseFloatField(cells[3]);
    out.push_back(std::move(g));
  }
  return out;
}

std::shared_ptr<AdapterSource> NewSysfsAdapterSource(fs::path root, std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<SysfsAdapterSource>(std::move(root), std::move(runner));
}
std::shared_ptr<CounterCollector> NewSysfsCounterCollector(fs::path root, std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<SysfsCounterCollector>(std::move(root), std::move(runner));
}
std::shared_ptr<DriverRowSource> NewSysfsDriverRowSource(fs::path root) {
  return std::make_shared<SysfsDriverRowSource>(std::move(root));
}

HardwareProbes NewLinuxHardwareProbes(fs::path root, std::shared_ptr<CommandRunner> runner) {
  HardwareProbes p;
  // root and runner are copied into each probe, so the adapter source and the counter collector
  // share one runner.
  p.adapters = NewSysfsAdapterSource(root, runner);
  p.counter_collector = NewSysfsCounterCollector(root, runner);
  // No fallback and no on-demand source: the collector already reads every
  // source there is, so what it cannot see nothing else can.
  p.driver_rows = NewSysfsDriverRowSource(root);
  p.drivers = NewSysfsDriverProbes(root, runner);
  // A separate pointer for the lambda to capture. It keeps the driver probes alive after p is
  // moved or destroyed, and is not null because it was just created.
  auto drivers = p.drivers;
  p.detect_npu = [root, drivers] { return DetectNPUFromSysfs(root, PciIdsFor(root), *drivers); };
  return p;
}

}  // namespace brindell::utils::gpu
