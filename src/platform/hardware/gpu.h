// Reads graphics and accelerator hardware the way the kernel shows it: PCI
// devices under /sys/bus/pci/devices, amdgpu memory and load files, NPUs under
// /sys/class/accel, driver module versions and the pci.ids name database.
// The GPU detection of utils/gpu builds its adapter records from these; every
// function takes the file-system root so tests read a fake tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brindell::platform {

// One PCI function as sysfs describes it.
struct PciDevice {
  std::string address;  // "0000:01:00.0"
  std::uint32_t domain = 0;
  std::uint32_t bus = 0;
  std::uint32_t slot = 0;
  std::uint32_t function = 0;
  std::uint32_t class_code = 0;  // 24 bits: base class, sub class, interface (0x030000 = VGA)
  std::uint32_t vendor_id = 0;
  std::uint32_t device_id = 0;
  std::uint32_t subsystem_vendor_id = 0;
  std::uint32_t subsystem_device_id = 0;
  std::uint32_t revision = 0;
  std::string driver;  // bound kernel driver ("amdgpu", "nvidia", "i915"); empty when none
  bool boot_vga = false;
  std::filesystem::path sysfs_path;
};

// PCI base classes the detection looks at.
inline constexpr std::uint32_t kPciClassDisplay = 0x03;
inline constexpr std::uint32_t kPciClassProcessingAccelerator = 0x12;

// Every PCI function under <root>/sys/bus/pci/devices, sorted by address.
// A missing folder gives an empty list; unreadable attributes stay 0.
std::vector<PciDevice> ListPciDevices(const std::filesystem::path& root = "/");

// The PCI functions whose base class is base_class.
std::vector<PciDevice> ListPciDevicesOfClass(std::uint32_t base_class, const std::filesystem::path& root = "/");

// Memory and load figures that a DRM driver publishes beside its PCI device
// (amdgpu: mem_info_vram_*, mem_info_gtt_*, gpu_busy_percent). Each is absent
// when the driver does not publish it.
struct DrmDeviceFigures {
  std::optional<std::uint64_t> vram_total;
  std::optional<std::uint64_t> vram_used;
  std::optional<std::uint64_t> gtt_total;
  std::optional<std::uint64_t> gtt_used;
  std::optional<double> busy_percent;

  bool HasMemory() const { return vram_total.has_value() || gtt_total.has_value(); }
};
DrmDeviceFigures ReadDrmDeviceFigures(const PciDevice& device);

// The PCI functions behind <root>/sys/class/accel/accel*, sorted by address.
std::vector<PciDevice> ListAccelDevices(const std::filesystem::path& root = "/");

// The version a loaded module reports in <root>/sys/module/<name>/version,
// trimmed; empty when the module is not loaded or has no version file.
std::string ReadModuleVersion(std::string_view module, const std::filesystem::path& root = "/");
// True iff <root>/sys/module/<name> exists (the module is loaded or built in).
bool ModuleLoaded(std::string_view module, const std::filesystem::path& root = "/");

// The names of the pci.ids database (vendor lines and their device lines).
class PciIds {
 public:
  // Parses the text of a pci.ids file; subsystem and class lines are ignored.
  static PciIds Parse(std::string_view text);
  // Loads the first of the usual locations that exists (/usr/share/misc,
  // /usr/share/hwdata); an empty database when none does.
  static PciIds LoadSystem(const std::filesystem::path& root = "/");

  // The vendor's name, or empty.
  std::string VendorName(std::uint32_t vendor_id) const;
  // The device's name, or empty.
  std::string DeviceName(std::uint32_t vendor_id, std::uint32_t device_id) const;
  bool empty() const { return vendors_.empty(); }

 private:
  std::unordered_map<std::uint32_t, std::string> vendors_;
  std::unordered_map<std::uint32_t, std::string> devices_;  // key: vendor << 16 | device
};

// Parses "0000:01:00.0" (or nvidia-smi's "00000000:01:00.0"); false when malformed.
bool ParsePciAddress(std::string_view text, PciDevice* out);

}  // namespace brindell::platform
