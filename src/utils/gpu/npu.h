// The neural processing unit and the drivers of GPUs and NPU: the NPU answer
// that runtimes, the inference manager and the web panel read, its 5-minute
// cache with the stale rule, the vendor rules over device names, the parsers
// of the Windows device queries (CIM JSON, wmic lists, nvidia-smi's header),
// and the Linux detection from /sys/class/accel and PCI class 0x12.
#pragma once

#include "platform/hardware/gpu.h"
#include "utils/gpu/command.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindell::utils::gpu {

struct NPUInfo {
  bool Present = false;
  std::string Vendor;  // "intel", "amd", "qualcomm", "unknown"; empty when none
  std::string Name;
  std::string DriverVersion;  // "unknown" when only the driver's presence is known
  std::string Source;         // "pnp", "wmi" or "none"
  bool NPURuntimeSupported = false;  // true only for "intel"
  bool Detecting = false;
  bool Stale = false;  // an earlier positive answer the latest detection did not find again

  bool operator==(const NPUInfo&) const = default;
};
void to_json(nlohmann::json& j, const NPUInfo& info);

// The answer with nothing found: Present false, Source "none".
NPUInfo EmptyNPUInfo();

// A list of strings read from an array of strings or from one string.
struct stringList {
  std::vector<std::string> items;
};
void from_json(const nlohmann::json& j, stringList& list);

// One device row of the CIM queries; a query fills only what it selects.
struct cimNPUDevice {
  std::string DeviceName;
  std::string Name;
  std::string DriverVersion;
  std::string DeviceClass;
  std::string PNPClass;
  std::string Manufacturer;
  stringList HardwareID;
  std::string PNPDeviceID;
};
void from_json(const nlohmann::json& j, cimNPUDevice& d);

// The vendor a device text names, or nullopt (rules in order, substring tests).
std::optional<std::string> detectNPUVendorFromName(std::string_view text);
// True iff the trimmed, lower-cased vendor is "intel".
bool npuRuntimeSupportedVendor(std::string_view vendor);
bool isLikelyInputDevice(const cimNPUDevice& d);
NPUInfo npuInfoFromCIMDevice(std::string_view source, const cimNPUDevice& d);
// One object or an array of devices; empty text or "null" gives the empty answer.
NPUInfo parseNPUInfoFromCIMJSON(std::string_view output, std::string_view source);
// "DeviceName=" / "DriverVersion=" blocks of a wmic list.
NPUInfo parseNPUInfoFromWMISignedDriverOutput(std::string_view output);
NPUInfo npuInfoFromDriverProbe(std::string_view vendor, bool installed, std::string_view version);

// (installed, version) of a driver.
using DriverProbeResult = std::pair<bool, std::string>;
// The Intel NPU probe's reading of its wmic list: a name with intel and npu/ai boost.
DriverProbeResult parseIntelNPUDriverOutput(std::string_view output);
// The AMD NPU probe's reading: any device name with a version.
DriverProbeResult parseAMDNPUDriverOutput(std::string_view output);
// "Name=" / "DriverVersion=" blocks of Win32_VideoController for vendor "amd" or "intel".
DriverProbeResult parseWMIVideoController(std::string_view output, std::string_view vendor);
// The first word after "Driver Version:" on the first line holding it; empty when none.
std::string parseNvidiaSmiDriverVersion(std::string_view output);
// "nvidia", "amd", "intel" or "cpu" from an adapter name.
std::string extractVendorFromName(std::string_view name);

// The drivers the hardware report asks for.
class DriverProbes {
 public:
  virtual ~DriverProbes() = default;
  virtual DriverProbeResult detectNvidiaDriver() = 0;
  virtual DriverProbeResult detectAMDGPUDriver() = 0;
  virtual DriverProbeResult detectIntelGPUDriver() = 0;
  virtual DriverProbeResult detectIntelNPUDriver() = 0;
  virtual DriverProbeResult detectAMDNPUDriver() = 0;
};

// Linux: loaded kernel modules and their versions under <root>/sys/module;
// nvidia-smi (through runner, 5 s limit) only when the module tells nothing.
std::shared_ptr<DriverProbes> NewSysfsDriverProbes(std::filesystem::path root, std::shared_ptr<CommandRunner> runner);

// The detection of Windows hosts, every command through runner with a 5 s
// limit: the two CIM scripts ("pnp", then "wmi"), the two wmic queries, then
// the Intel and the AMD NPU driver probes. The first answer found wins.
NPUInfo detectNPUUncachedWith(CommandRunner& runner, DriverProbes& drivers);
// The wmic and nvidia-smi driver probes of Windows hosts (the registry and
// system-folder checks that follow them there are not part of this system).
std::shared_ptr<DriverProbes> NewWMIDriverProbes(std::shared_ptr<CommandRunner> runner);
// The command texts the Windows probes hand to "cmd /c".
std::string wmicSignedDriverCommand(std::string_view filter);
inline constexpr std::string_view kWMIVideoControllerCommand =
    "wmic path Win32_VideoController get Name,DriverVersion /format:list";

// Linux NPU detection: /sys/class/accel devices and PCI processing
// accelerators, read as CIM-like device rows and judged by the same rules,
// then the NPU driver probes. Names come from ids when it has them.
NPUInfo DetectNPUFromSysfs(const std::filesystem::path& root, const platform::PciIds& ids, DriverProbes& drivers);

// The cached NPU answer: one detection per 5 minutes, a positive answer kept
// (marked stale) when a later detection finds nothing.
class NPUCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit NPUCache(std::function<NPUInfo()> detect, Clock now = [] { return std::chrono::steady_clock::now(); });

  // Holds the cache lock for the whole detection; concurrent callers wait.
  NPUInfo DetectNPU();
  // Replaces the detection function (tests, other platforms).
  void SetDetector(std::function<NPUInfo()> detect);

 private:
  std::mutex mu_;  // guards everything below, held across a detection
  std::function<NPUInfo()> detect_;
  Clock now_;
  NPUInfo cached_;
  std::optional<std::chrono::steady_clock::time_point> detected_at_;
};

struct DriverInfo {
  bool Installed = false;
  std::string Version;
};
struct GPUReport {
  std::string Name;
  std::string Vendor;
  double VRAMGB = 0;
  std::string Backend;
  double BandwidthGB = 0;
  DriverInfo Driver;
};
struct NPUReport {
  bool Available = false;
  std::string Vendor;
  std::string Name;
  DriverInfo Driver;
};
struct HardwareReport {
  std::vector<GPUReport> GPU;
  std::optional<NPUReport> NPU;
};
void to_json(nlohmann::json& j, const DriverInfo& d);
void to_json(nlohmann::json& j, const GPUReport& r);
void to_json(nlohmann::json& j, const NPUReport& r);
void to_json(nlohmann::json& j, const HardwareReport& r);

}  // namespace brindell::utils::gpu
