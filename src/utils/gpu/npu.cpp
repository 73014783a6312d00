#include "utils/gpu/npu.h"

#include "base/text/json.h"
#include "base/text/text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace brindell::utils::gpu {

namespace {

bool ContainsAnyOf(std::string_view s, std::initializer_list<std::string_view> parts) {
  return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return base::Contains(s, p); });
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (!base::TrimSpace(v).empty()) return Trimmed(v);
  }
  return {};
}

std::string JoinBlank(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return out;
}

std::string JoinList(const stringList& l) { return base::Join(l.items, " "); }

// Reads a string field; null or absent leaves it empty, another type throws.
void GetString(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<std::string>();
}

// Walks the lines of a wmic list, calling on_pair whenever both a name (under
// name_prefix) and a version are pending; on_pair returns true to stop.
template <typename OnPair>
bool WalkNameVersionLines(std::string_view output, std::string_view name_prefix, OnPair on_pair) {
  std::string name, version;
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, name_prefix)) {
      name = std::string(line.substr(name_prefix.size()));
    } else if (base::HasPrefix(line, "DriverVersion=")) {
      version = std::string(line.substr(std::string_view("DriverVersion=").size()));
    } else {
      continue;
    }
    if (!name.empty() && !version.empty()) {
      if (on_pair(name, version)) return true;
      name.clear();
      version.clear();
    }
  }
  return false;
}

}  // namespace

NPUInfo EmptyNPUInfo() {
  NPUInfo info;
  info.Source = "none";
  return info;
}

void to_json(nlohmann::json& j, const NPUInfo& n) {
  j = nlohmann::json::object();
  j["present"] = n.Present;
  j["vendor"] = n.Vendor;
  j["name"] = n.Name;
  if (!n.DriverVersion.empty()) j["driver_version"] = n.DriverVersion;
  j["source"] = n.Source;
  j["npu_runtime_supported"] = n.NPURuntimeSupported;
  if (n.Detecting) j["detecting"] = true;
  if (n.Stale) j["stale"] = true;
}

void from_json(const nlohmann::json& j, stringList& list) {
  list.items.clear();
  if (j.is_null()) return;
  if (j.is_array()) {
    for (const auto& v : j) list.items.push_back(v.get<std::string>());
    return;
  }
  list.items.push_back(j.get<std::string>());
}

void from_json(const nlohmann::json& j, cimNPUDevice& d) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "device row is not an object", &j);
  d = cimNPUDevice{};
  GetString(j, "DeviceName", d.DeviceName);
  GetString(j, "Name", d.Name);
  GetString(j, "DriverVersion", d.DriverVersion);
  GetString(j, "DeviceClass", d.DeviceClass);
  GetString(j, "PNPClass", d.PNPClass);
  GetString(j, "Manufacturer", d.Manufacturer);
  if (auto it = j.find("HardwareID"); it != j.end()) from_json(*it, d.HardwareID);
  GetString(j, "PNPDeviceID", d.PNPDeviceID);
}

std::optional<std::string> detectNPUVendorFromName(std::string_view text) {
  std::string s = base::ToLowerASCII(base::TrimSpace(text));
  if (s.empty()) return std::nullopt;
  if (ContainsAnyOf(s, {"qualcomm", "hexagon"}) && ContainsAnyOf(s, {"npu", "neural", "hexagon"})) return "qualcomm";
  if (base::Contains(s, "intel") && ContainsAnyOf(s, {"npu", "ai boost"})) return "intel";
  if (ContainsAnyOf(s, {"amd", "advanced micro devices"}) &&
      ContainsAnyOf(s, {"ipu", "ryzen ai", "xdna", "npu", "compute accelerator"})) {
    return "amd";
  }
  if (ContainsAnyOf(s, {"ryzen ai", "xdna"})) return "amd";
  if (base::Contains(s, "ven_8086") && base::Contains(s, "dev_7d1d")) return "intel";
  if (base::Contains(s, "ven_1022") && ContainsAnyOf(s, {"npu", "computeaccelerator", "compute accelerator", "xdna"})) {
    return "amd";
  }
  if (base::Contains(s, "ven_17cb") && ContainsAnyOf(s, {"npu", "hexagon"})) return "qualcomm";
  if (ContainsAnyOf(s, {"npu", "neural"})) return "unknown";
  return std::nullopt;
}

bool npuRuntimeSupportedVendor(std::string_view vendor) {
  return base::ToLowerASCII(base::TrimSpace(vendor)) == "intel";
}

bool isLikelyInputDevice(const cimNPUDevice& d) {
  std::string text = base::ToLowerASCII(base::TrimSpace(JoinBlank(
      {d.DeviceName, d.Name, d.DeviceClass, d.PNPClass, d.Manufacturer, d.PNPDeviceID, JoinList(d.HardwareID)})));
  if (text.empty() || ContainsAnyOf(text, {"computeaccelerator", "compute accelerator"})) return false;
  return ContainsAnyOf(text, {"usb input device", "hid-compliant", "keyboard", "mouse", "\\hid", "hid\\"});
}

NPUInfo npuInfoFromCIMDevice(std::string_view source, const cimNPUDevice& d) {
  if (isLikelyInputDevice(d)) return EmptyNPUInfo();
  std::string name = FirstNonEmpty({d.DeviceName, d.Name});
  std::string cls = FirstNonEmpty({d.DeviceClass, d.PNPClass});
  bool accelerator = base::ToLowerASCII(cls) == "computeaccelerator";
  auto vendor = detectNPUVendorFromName(JoinBlank({name, d.Manufacturer, d.DeviceClass, d.PNPClass}));
  if (!vendor && accelerator) {
    vendor = detectNPUVendorFromName(
        JoinBlank({name, d.Manufacturer, JoinList(d.HardwareID), d.PNPDeviceID, d.DeviceClass, d.PNPClass}));
  }
  if (!vendor) return EmptyNPUInfo();
  NPUInfo info;
  info.Present = true;
  info.Vendor = *vendor;
  info.Name = name;
  info.DriverVersion = Trimmed(d.DriverVersion);
  info.Source = std::string(source);
  info.NPURuntimeSupported = npuRuntimeSupportedVendor(*vendor);
  return info;
}

NPUInfo parseNPUInfoFromCIMJSON(std::string_view output, std::string_view source) {
  std::string_view text = base::TrimSpace(output);
  if (text.empty() || text == "null") return EmptyNPUInfo();
  auto parsed = base::ParseJSON(text);
  if (!parsed) return EmptyNPUInfo();
  std::vector<cimNPUDevice> devices;
  try {
    if (text.front() == '[') {
      if (!parsed->is_array()) return EmptyNPUInfo();
      for (const auto& row : *parsed) devices.push_back(row.get<cimNPUDevice>());
    } else {
      devices.push_back(parsed->get<cimNPUDevice>());
    }
  } catch (const nlohmann::json::exception&) {
    return EmptyNPUInfo();
  }
  for (const cimNPUDevice& d : devices) {
    NPUInfo info = npuInfoFromCIMDevice(source, d);
    if (info.Present) return info;
  }
  return EmptyNPUInfo();
}

NPUInfo parseNPUInfoFromWMISignedDriverOutput(std::string_view output) {
  std::string name, version;
  auto flush = [&]() -> NPUInfo {
    NPUInfo info = EmptyNPUInfo();
    std::string n = Trimmed(name);
    std::string v = Trimmed(version);
    name.clear();
    version.clear();
    if (n.empty()) return info;
    auto vendor = detectNPUVendorFromName(n);
    if (!vendor) return info;
    info.Present = true;
    info.Vendor = *vendor;
    info.Name = n;
    info.DriverVersion = v;
    info.Source = "wmi";
    info.NPURuntimeSupported = npuRuntimeSupportedVendor(*vendor);
    return info;
  };
  for (const std::string& raw : base::Split(output, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    if (base::HasPrefix(line, "DeviceName=")) {
      if (!name.empty()) {
        if (NPUInfo info = flush(); info.Present) return info;
      }
      name = Trimmed(line.substr(std::string_view("DeviceName=").size()));
    } else if (base::HasPrefix(line, "DriverVersion=")) {
      version = Trimmed(line.substr(std::string_view("DriverVersion=").size()));
    } else if (line.empty()) {
      if (NPUInfo info = flush(); info.Present) return info;
    }
  }
  return flush();
}

NPUInfo npuInfoFromDriverProbe(std::string_view vendor, bool installed, std::string_view version) {
  std::string v = base::ToLowerASCII(base::TrimSpace(vendor));
  if (v.empty() || !installed) return EmptyNPUInfo();
  NPUInfo info;
  info.Present = true;
  info.Vendor = v;
  info.Name = v + " NPU";
  info.DriverVersion = std::string(version);
  info.Source = "pnp";
  info.NPURuntimeSupported = npuRuntimeSupportedVendor(v);
  return info;
}

DriverProbeResult parseIntelNPUDriverOutput(std::string_view output) {
  DriverProbeResult result{false, ""};
  WalkNameVersionLines(output, "DeviceName=", [&](const std::string& name, const std::string& version) {
    std::string n = base::ToLowerASCII(name);
    if (base::Contains(n, "intel") && ContainsAnyOf(n, {"npu", "ai boost"})) {
      result = {true, version};
      return true;
    }
    return false;
  });
  return result;
}

DriverProbeResult parseAMDNPUDriverOutput(std::string_view output) {
  DriverProbeResult result{false, ""};
  WalkNameVersionLines(output, "DeviceName=", [&](const std::string&, const std::string& version) {
    result = {true, version};
    return true;
  });
  return result;
}

DriverProbeResult parseWMIVideoController(std::string_view output, std::string_view vendor) {
  DriverProbeResult result{false, ""};
  WalkNameVersionLines(output, "Name=", [&](const std::string& name, const std::string& version) {
    std::string n = base::ToLowerASCII(name);
    bool match = false;
    if (vendor == "amd") {
      match = ContainsAnyOf(n, {"amd", "radeon", "ati"});
    } else if (vendor == "intel") {
      match = base::Contains(n, "intel");
    }
    if (match) result = {true, version};
    return match;
  });
  return result;
}

std::string parseNvidiaSmiDriverVersion(std::string_view output) {
  constexpr std::string_view kMarker = "Driver Version:";
  for (const std::string& line : base::Split(output, "\n")) {
    std::size_t at = line.find(kMarker);
    if (at == std::string::npos) continue;
    auto words = base::Fields(std::string_view(line).substr(at + kMarker.size()));
    if (!words.empty()) return std::string(words.front());
  }
  return {};
}

std::string extractVendorFromName(std::string_view name) {
  std::string n = base::ToLowerASCII(name);
  if (ContainsAnyOf(n, {"nvidia", "geforce", "rtx", "gtx"})) return "nvidia";
  if (ContainsAnyOf(n, {"amd", "radeon", "rx "})) return "amd";
  if (ContainsAnyOf(n, {"intel", "arc", "uhd", "iris"})) return "intel";
  return "cpu";
}

// ---- Windows probes ----

namespace {

constexpr const char* kCIMPnPScript =
    "$devices = @(Get-CimInstance Win32_PnPEntity | Where-Object { $_.PNPClass -eq 'ComputeAccelerator' -or "
    "$_.Name -match 'NPU|AI Boost|Neural|Hexagon|AMD IPU|Ryzen AI|XDNA' } | "
    "Select-Object Name,PNPClass,Manufacturer,PNPDeviceID); $devices | ConvertTo-Json -Compress";
constexpr const char* kCIMSignedDriverScript =
    "$devices = @(Get-CimInstance Win32_PnPSignedDriver | Where-Object { $_.DeviceClass -eq 'COMPUTEACCELERATOR' -or "
    "$_.DeviceName -match 'NPU|AI Boost|Neural|Hexagon|AMD IPU|Ryzen AI|XDNA' } | "
    "Select-Object DeviceName,DriverVersion,DeviceClass,Manufacturer,HardwareID); $devices | ConvertTo-Json -Compress";
constexpr std::string_view kWMIFilterNPU =
    "DeviceName like '%NPU%' or DeviceName like '%AI Boost%' or DeviceName like '%Neural%' or DeviceName like "
    "'%Hexagon%'";
constexpr std::string_view kWMIFilterAMD =
    "DeviceName like '%AMD IPU%' or DeviceName like '%Ryzen AI%' or DeviceName like '%XDNA%'";
constexpr std::string_view kWMIFilterIntelDriver = "DeviceName like '%NPU%' or DeviceName like '%AI Boost%'";

// A failed run (the time limit included) gives no text.
std::optional<std::string> runCommandWithTimeout(CommandRunner& runner, const std::string& program,
                                                 const std::vector<std::string>& args) {
  auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
  CommandRun run = runner.Run(ctx, program, args, true);
  cancel();
  if (!run.ok()) return std::nullopt;
  return run.output;
}

std::optional<std::string> runPowerShellWithTimeout(CommandRunner& runner, const char* script) {
  return runCommandWithTimeout(runner, "powershell.exe",
                               {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", script});
}

std::optional<std::string> runCmd(CommandRunner& runner, const std::string& command) {
  return runCommandWithTimeout(runner, "cmd", {"/c", command});
}

NPUInfo detectNPUViaCIM(CommandRunner& runner) {
  if (auto out = runPowerShellWithTimeout(runner, kCIMPnPScript)) {
    if (NPUInfo info = parseNPUInfoFromCIMJSON(*out, "pnp"); info.Present) return info;
  }
  if (auto out = runPowerShellWithTimeout(runner, kCIMSignedDriverScript)) {
    if (NPUInfo info = parseNPUInfoFromCIMJSON(*out, "wmi"); info.Present) return info;
  }
  return EmptyNPUInfo();
}

NPUInfo detectNPUViaWMI(CommandRunner& runner) {
  for (std::string_view filter : {kWMIFilterNPU, kWMIFilterAMD}) {
    if (auto out = runCmd(runner, wmicSignedDriverCommand(filter))) {
      if (NPUInfo info = parseNPUInfoFromWMISignedDriverOutput(*out); info.Present) return info;
    }
  }
  return EmptyNPUInfo();
}

class WMIDriverProbes : public DriverProbes {
 public:
  explicit WMIDriverProbes(std::shared_ptr<CommandRunner> runner) : runner_(std::move(runner)) {}

  DriverProbeResult detectNvidiaDriver() override {
    if (auto out = runCommandWithTimeout(*runner_, "nvidia-smi", {})) {
      if (std::string v = parseNvidiaSmiDriverVersion(*out); !v.empty()) return {true, v};
    }
    return {false, ""};
  }
  DriverProbeResult detectAMDGPUDriver() override { return VideoController("amd"); }
  DriverProbeResult detectIntelGPUDriver() override { return VideoController("intel"); }
  DriverProbeResult detectIntelNPUDriver() override {
    if (auto out = runCmd(*runner_, wmicSignedDriverCommand(kWMIFilterIntelDriver))) return parseIntelNPUDriverOutput(*out);
    return {false, ""};
  }
  DriverProbeResult detectAMDNPUDriver() override {
    if (auto out = runCmd(*runner_, wmicSignedDriverCommand(kWMIFilterAMD))) return parseAMDNPUDriverOutput(*out);
    return {false, ""};
  }

 private:
  DriverProbeResult VideoController(std::string_view vendor) {
    if (auto out = runCmd(*runner_, std::string(kWMIVideoControllerCommand))) return parseWMIVideoController(*out, vendor);
    return {false, ""};
  }
  std::shared_ptr<CommandRunner> runner_;
};

}  // namespace

std::string wmicSignedDriverCommand(std::string_view filter) {
  return fmt::format("wmic path Win32_PnPSignedDriver where \"{}\" get DeviceName,DriverVersion /format:list", filter);
}

NPUInfo detectNPUUncachedWith(CommandRunner& runner, DriverProbes& drivers) {
  if (NPUInfo info = detectNPUViaCIM(runner); info.Present) return info;
  if (NPUInfo info = detectNPUViaWMI(runner); info.Present) return info;
  auto [intel_installed, intel_version] = drivers.detectIntelNPUDriver();
  if (NPUInfo info = npuInfoFromDriverProbe("intel", intel_installed, intel_version); info.Present) return info;
  auto [amd_installed, amd_version] = drivers.detectAMDNPUDriver();
  if (NPUInfo info = npuInfoFromDriverProbe("amd", amd_installed, amd_version); info.Present) return info;
  return EmptyNPUInfo();
}

std::shared_ptr<DriverProbes> NewWMIDriverProbes(std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<WMIDriverProbes>(std::move(runner));
}

// ---- Linux probes ----

namespace {

class SysfsDriverProbes : public DriverProbes {
 public:
  SysfsDriverProbes(std::filesystem::path root, std::shared_ptr<CommandRunner> runner)
      : root_(std::move(root)), runner_(std::move(runner)) {}

  DriverProbeResult detectNvidiaDriver() override {
    if (std::string v = platform::ReadModuleVersion("nvidia", root_); !v.empty()) return {true, v};
    if (!platform::ModuleLoaded("nvidia", root_)) return {false, ""};
    // The module is there but says nothing: nvidia-smi's header names the driver.
    if (runner_) {
      auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::seconds(5));
      CommandRun run = runner_->Run(ctx, "nvidia-smi", {}, true);
      cancel();
      if (run.ok()) {
        if (std::string v = parseNvidiaSmiDriverVersion(run.output); !v.empty()) return {true, v};
      }
    }
    return {true, "unknown"};
  }
  DriverProbeResult detectAMDGPUDriver() override { return Module({"amdgpu"}); }
  DriverProbeResult detectIntelGPUDriver() override { return Module({"i915", "xe"}); }
  DriverProbeResult detectIntelNPUDriver() override { return Module({"intel_vpu"}); }
  DriverProbeResult detectAMDNPUDriver() override { return Module({"amdxdna"}); }

 private:
  // The first loaded module of names: its version, or "unknown" without one.
  DriverProbeResult Module(std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
      if (std::string v = platform::ReadModuleVersion(name, root_); !v.empty()) return {true, v};
      if (platform::ModuleLoaded(name, root_)) return {true, "unknown"};
    }
    return {false, ""};
  }

  std::filesystem::path root_;
  std::shared_ptr<CommandRunner> runner_;
};

std::string PnpDeviceID(const platform::PciDevice& d) {
  return fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:04X}{:04X}&REV_{:02X}", d.vendor_id, d.device_id,
                     d.subsystem_device_id, d.subsystem_vendor_id, d.revision);
}

}  // namespace

std::shared_ptr<DriverProbes> NewSysfsDriverProbes(std::filesystem::path root, std::shared_ptr<CommandRunner> runner) {
  return std::make_shared<SysfsDriverProbes>(std::move(root), std::move(runner));
}

NPUInfo DetectNPUFromSysfs(const std::filesystem::path& root, const platform::PciIds& ids, DriverProbes& drivers) {
  std::vector<platform::PciDevice> devices = platform::ListAccelDevices(root);
  for (platform::PciDevice& d : platform::ListPciDevicesOfClass(platform::kPciClassProcessingAccelerator, root)) {
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& x) { return x.address == d.address; })) {
      devices.push_back(std::move(d));
    }
  }
  for (const platform::PciDevice& d : devices) {
    cimNPUDevice row;
    row.Name = ids.DeviceName(d.vendor_id, d.device_id);
    row.Manufacturer = ids.VendorName(d.vendor_id);
    row.DeviceClass = "ComputeAccelerator";
    row.PNPDeviceID = PnpDeviceID(d);
    row.HardwareID.items = {row.PNPDeviceID};
    if (!d.driver.empty()) row.DriverVersion = platform::ReadModuleVersion(d.driver, root);
    NPUInfo info = npuInfoFromCIMDevice("pnp", row);
    if (info.Present) return info;
  }
  auto [intel_installed, intel_version] = drivers.detectIntelNPUDriver();
  if (NPUInfo info = npuInfoFromDriverProbe("intel", intel_installed, intel_version); info.Present) return info;
  auto [amd_installed, amd_version] = drivers.detectAMDNPUDriver();
  if (NPUInfo info = npuInfoFromDriverProbe("amd", amd_installed, amd_version); info.Present) return info;
  return EmptyNPUInfo();
}

NPUCache::NPUCache(std::function<NPUInfo()> detect, Clock now) : detect_(std::move(detect)), now_(std::move(now)) {}

void NPUCache::SetDetector(std::function<NPUInfo()> detect) {
  std::lock_guard lock(mu_);
  detect_ = std::move(detect);
}

NPUInfo NPUCache::DetectNPU() {
  std::lock_guard lock(mu_);
  if (detected_at_ && now_() - *detected_at_ < std::chrono::seconds(300)) return cached_;
  NPUInfo previous = cached_;
  NPUInfo fresh = detect_ ? detect_() : EmptyNPUInfo();
  fresh.Detecting = false;
  fresh.Stale = false;
  if (fresh.Present || !previous.Present) {
    cached_ = fresh;
  } else {
    cached_ = previous;
    cached_.Detecting = false;
    cached_.Stale = true;
  }
  detected_at_ = now_();
  return cached_;
}

void to_json(nlohmann::json& j, const DriverInfo& d) { j = {{"installed", d.Installed}, {"version", d.Version}}; }

void to_json(nlohmann::json& j, const GPUReport& r) {
  j = {{"name", r.Name},        {"vendor", r.Vendor}, {"vram_gb", r.VRAMGB},
       {"backend", r.Backend},  {"bandwidth_gb", r.BandwidthGB}, {"driver", r.Driver}};
}

void to_json(nlohmann::json& j, const NPUReport& r) {
  j = {{"available", r.Available}, {"vendor", r.Vendor}, {"driver", r.Driver}};
  if (!r.Name.empty()) j["name"] = r.Name;
}

void to_json(nlohmann::json& j, const HardwareReport& r) {
  j = nlohmann::json::object();
  j["gpu"] = nlohmann::json::array();
  for (const GPUReport& g : r.GPU) j["gpu"].push_back(g);
  if (r.NPU) j["npu"] = *r.NPU;
}

}  // namespace brindell::utils::gpu
